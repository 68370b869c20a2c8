// 64-bit Windows, where the 32-bit tool and uninstaller see a redirected
// system folder and registry: a 64-bit program and a 32-bit NSIS installer
// install into the native system folder, the native Program Files and the
// 64-bit registry view. The manifest reaches the files through Sysnative
// and as they are, names each 64-bit key it cannot remove in an error, and
// the uninstaller built from it removes every file; a file a 32-bit
// installer put in its system32 is listed once. Runs in a 64-bit prefix.
#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>
#include <string>

#include "driver.h"

namespace {

using Json = nlohmann::ordered_json;

std::string buildDir() {
  std::string stub = e2e::StubPath();
  return stub.substr(0, stub.find_last_of('\\'));
}
std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

bool onWow64() {
  BOOL wow = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow) && wow;
}

std::string windowsDir() {
  char path[MAX_PATH] = "";
  GetWindowsDirectoryA(path, MAX_PATH);
  return path;
}

bool keyExists64(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

e2e::Captured tool(const std::string& dir, const std::string& args) {
  return e2e::RunCaptured(buildDir() + "\\vemo-pack.exe", args, dir, 60000);
}

Json readJson(const std::string& path) {
  Json j = Json::parse(e2e::ReadFileBytes(path), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path;
  return j;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Places {
  std::string windows = windowsDir();
  std::string sysnative = windows + "\\Sysnative";
  std::string system32 = windows + "\\system32";
  std::string syswow64 = windows + "\\syswow64";
  std::string writer = buildDir() + "\\wow64\\write_native.exe";
  std::string nsis = buildDir() + "\\wow64\\wow64-nsis.exe";
};

// Where the two installers write, named the ways a 32-bit program can:
// system32 and syswow64 are one folder to it, and the native system folder
// is Sysnative.
std::string roots(const Places& p) {
  std::string args;
  for (const std::string& r : {std::string("C:\\Program Files\\Wow64 Test"),
                               std::string("C:\\Program Files\\Wow64 NSIS"), p.sysnative, p.system32, p.syswow64})
    args += " --root " + inQuotes(r);
  for (const char* k : {"HKLM\\Software\\Wow64 Test", "HKLM\\Software\\Wow64 NSIS", "HKLM\\Software\\Wow64 NSIS 32",
                        "HKCU\\Software\\Wow64 Test"})
    args += " --key " + inQuotes(k);
  return args;
}

void snapshot(const std::string& dir, const Places& p, const std::string& file) {
  e2e::Captured o = tool(dir, "snapshot -o " + inQuotes(dir + "\\" + file) + roots(p));
  ASSERT_EQ(o.code, 0u) << o.err;
}

void removeAll(const Places& p) {
  ASSERT_EQ(e2e::RunToEnd(p.writer, "remove", 30000), 0u);
  for (const char* f : {"\\wow64-nsis.txt", "\\wow64-nsis-native.txt", "\\wow64-core.new"}) {
    DeleteFileA((p.system32 + f).c_str());
    DeleteFileA((p.sysnative + f).c_str());
  }
  e2e::RemoveTree("C:\\Program Files\\Wow64 NSIS");
  e2e::DeleteKeyTree(HKEY_LOCAL_MACHINE, "Software\\Wow64 NSIS 32");
  HKEY session = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_SET_VALUE,
                    &session) == ERROR_SUCCESS) {
    RegDeleteValueA(session, "PendingFileRenameOperations");
    RegCloseKey(session);
  }
}

// Builds the manifest into an uninstaller and runs it silently.
void uninstall(const std::string& dir, const std::string& manifest) {
  std::string exe = dir + "\\" + manifest + ".exe";
  e2e::Captured built = tool(dir, "build " + inQuotes(dir + "\\" + manifest) + " --stub " + inQuotes(e2e::StubPath()) +
                                      " -o " + inQuotes(exe));
  ASSERT_EQ(built.code, 0u) << built.err;
  ASSERT_EQ(e2e::RunToEnd(exe, "/SILENT", 60000), 1u);
}

class Wow64 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onWow64()) GTEST_SKIP() << "not 64-bit Windows: nothing is redirected here";
    ASSERT_TRUE(e2e::FileExists(p.writer)) << p.writer << " is built with the x86-64 compiler";
    removeAll(p);
  }
  void TearDown() override {
    if (onWow64()) removeAll(p);
  }
  Places p;
};

TEST_F(Wow64, NativeWriterRoundTrip) {
  std::string dir = e2e::NewTestDir();
  snapshot(dir, p, "before.txt");
  ASSERT_EQ(e2e::RunToEnd(p.writer, "", 30000), 0u);
  ASSERT_TRUE(e2e::FileExists(p.sysnative + "\\wow64-native.txt")) << "the writer is no 64-bit program";
  ASSERT_FALSE(e2e::FileExists(p.system32 + "\\wow64-native.txt"));
  snapshot(dir, p, "after.txt");

  e2e::Captured made = tool(dir, "diff " + inQuotes(dir + "\\before.txt") + " " + inQuotes(dir + "\\after.txt") +
                                     " --product \"Wow64 Test\" -o " + inQuotes(dir + "\\manifest.json"));
  EXPECT_EQ(made.code, 2u) << "the 64-bit key stays behind: an error\n" << made.err;
  Json m = readJson(dir + "\\manifest.json");
  EXPECT_EQ(m["files"], Json({"C:\\Program Files\\Wow64 Test\\native.txt", p.sysnative + "\\wow64-native.txt"}))
      << m.dump(1);
  EXPECT_EQ(m["directories"], Json({"C:\\Program Files\\Wow64 Test"}));
  EXPECT_EQ(countOf(made.err, "error: "), 1) << made.err;
  EXPECT_EQ(countOf(made.err,
                    "error: the key HKLM\\Software\\Wow64 Test appeared in the 64-bit registry view "
                    "(with 1 key and 2 values beneath it)"),
            1)
      << made.err;
  EXPECT_EQ(countOf(made.err, "warning:"), 0) << made.err;
  // HKCU\Software is one key in both views: the uninstaller reaches it.
  const Json& hkcu = m["registry"]["HKEY_CURRENT_USER"]["keys"][0]["keys"][0];
  EXPECT_EQ(hkcu["name"], "Wow64 Test") << m.dump(1);
  EXPECT_EQ(hkcu["delete"], true);
  EXPECT_FALSE(m["registry"]["HKEY_LOCAL_MACHINE"].contains("keys")) << m.dump(1);

  uninstall(dir, "manifest.json");
  EXPECT_FALSE(e2e::FileExists(p.sysnative + "\\wow64-native.txt"));
  EXPECT_FALSE(e2e::FileExists("C:\\Program Files\\Wow64 Test"));
  EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, "Software\\Wow64 Test"));
  EXPECT_TRUE(keyExists64("Software\\Wow64 Test")) << "out of the uninstaller's reach, as the error said";

  snapshot(dir, p, "final.txt");
  e2e::Captured left = tool(dir, "diff " + inQuotes(dir + "\\before.txt") + " " + inQuotes(dir + "\\final.txt") +
                                     " --product \"Wow64 Test\" -o " + inQuotes(dir + "\\left.json"));
  Json l = readJson(dir + "\\left.json");
  EXPECT_EQ(l["files"], Json::array()) << left.err;
  EXPECT_EQ(l["directories"], Json::array()) << left.err;
  EXPECT_FALSE(l.contains("registry")) << l.dump(1);
  EXPECT_EQ(countOf(left.err, "error: the key HKLM\\Software\\Wow64 Test appeared"), 1) << left.err;
}

TEST_F(Wow64, NsisInstallerRoundTrip) {
  ASSERT_TRUE(e2e::FileExists(p.nsis)) << p.nsis << " is built by makensis";
  std::string dir = e2e::NewTestDir();
  snapshot(dir, p, "before.txt");
  e2e::Captured captured =
      tool(dir, "capture --settle 0 --product \"Wow64 NSIS\" -o " + inQuotes(dir + "\\captured.json") + roots(p) +
                    " -- " + inQuotes(p.nsis) + " /S");
  EXPECT_EQ(captured.code, 2u) << captured.err;
  ASSERT_TRUE(e2e::FileExists("C:\\Program Files\\Wow64 NSIS\\app.txt")) << "the installer did not install";
  ASSERT_TRUE(e2e::FileExists(p.syswow64 + "\\wow64-nsis.txt")) << "$SYSDIR is redirected";
  ASSERT_TRUE(e2e::FileExists(p.sysnative + "\\wow64-nsis-native.txt"));

  Json m = readJson(dir + "\\captured.json");
  // The redirected system32 file once, under the name the installer used,
  // though it was walked as system32 and as syswow64.
  // The replacement waits for the native system, to which the installer's
  // system32 is the native system folder: the new file stays where the
  // installer put it, the replaced one is named as the restart sees it.
  EXPECT_EQ(m["files"],
            Json({"C:\\Program Files\\Wow64 NSIS\\app.txt", p.sysnative + "\\wow64-nsis-native.txt",
                  p.system32 + "\\wow64-core.new", p.system32 + "\\wow64-nsis.txt", p.sysnative + "\\wow64-core.dll"}))
      << m.dump(1);
  EXPECT_EQ(countOf(captured.err, "warning: pending until the next restart: " + p.sysnative +
                                      "\\wow64-core.new replaces " + p.sysnative + "\\wow64-core.dll"),
            1)
      << captured.err;
  EXPECT_EQ(m["directories"], Json({"C:\\Program Files\\Wow64 NSIS"}));
  EXPECT_EQ(countOf(captured.err, "error: "), 1) << captured.err;
  EXPECT_EQ(countOf(captured.err,
                    "error: the key HKLM\\Software\\Wow64 NSIS appeared in the 64-bit registry view "
                    "(with 0 keys and 1 value beneath it)"),
            1)
      << captured.err;
  const Json& hklm = m["registry"]["HKEY_LOCAL_MACHINE"]["keys"][0]["keys"];
  ASSERT_EQ(hklm.size(), 1u) << m.dump(1);
  EXPECT_EQ(hklm[0]["name"], "Wow64 NSIS 32");

  uninstall(dir, "captured.json");
  for (const std::string& f :
       {std::string("C:\\Program Files\\Wow64 NSIS"), p.sysnative + "\\wow64-nsis-native.txt",
        p.system32 + "\\wow64-nsis.txt", p.syswow64 + "\\wow64-nsis.txt", p.system32 + "\\wow64-core.new"})
    EXPECT_FALSE(e2e::FileExists(f)) << f;
  EXPECT_FALSE(e2e::KeyExists(HKEY_LOCAL_MACHINE, "Software\\Wow64 NSIS 32"));
  EXPECT_TRUE(keyExists64("Software\\Wow64 NSIS"));
}

// The snapshot's own places on 64-bit Windows: both Program Files, the
// native system folder, the 64-bit registry view; SysWOW64, which is
// system32 to this program, listed and not entered; no Wow6432Node key,
// which is the 32-bit view again.
TEST_F(Wow64, DefaultPlaces) {
  std::string dir = e2e::NewTestDir();
  e2e::Captured o = tool(dir, "snapshot -q -o " + inQuotes(dir + "\\defaults.txt"));
  ASSERT_EQ(o.code, 0u) << o.err;
  auto lower = [](std::string s) {
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
  };
  std::string text = lower(e2e::ReadFileBytes(dir + "\\defaults.txt"));
  for (const std::string& line :
       {std::string("root-dir\tc:\\program files\n"), std::string("root-dir\tc:\\program files (x86)\n"),
        "root-dir\t" + p.sysnative + "\n", std::string("root-key64\thklm\\software\n")})
    EXPECT_EQ(countOf(text, lower(line)), 1) << line;
  const std::string wow = lower(p.syswow64), native = lower(p.sysnative);
  int nativeFiles = 0, wowEntries = 0, wow6432 = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find('\t') == std::string::npos) continue;
    std::string kind = line.substr(0, line.find('\t')), path = line.substr(kind.size() + 1);
    path = path.substr(0, path.find('\t'));
    if ((kind == "dir" || kind == "file") && path.compare(0, wow.size() + 1, wow + "\\") == 0) ++wowEntries;
    if (kind == "file" && path.compare(0, native.size() + 1, native + "\\") == 0) ++nativeFiles;
    if ((kind == "key" || kind == "key64") && path.find("\\wow6432node") != std::string::npos) ++wow6432;
  }
  EXPECT_EQ(wowEntries, 0);
  EXPECT_GT(nativeFiles, 10) << "the native system folder";
  EXPECT_EQ(wow6432, 0);
  EXPECT_EQ(countOf(text, "dir\t" + wow + "\n"), 1);
}

// capture's settle watch covers the 64-bit registry view too: a process
// outside every wait writes a key root there after the installer ended,
// and capture looks a third time and names the key in an error.
TEST_F(Wow64, SettleWatchSeesThe64BitView) {
  std::string dir = e2e::NewTestDir(), empty = dir + "\\empty";
  e2e::MakeDirectory(empty);
  const char kKey[] = "Software\\Wow64 Settle";
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  RegSetValueExA(key, "early", 0, REG_SZ, (const BYTE*)"x", 2);
  RegDeleteValueA(key, "late");
  RegCloseKey(key);
  e2e::Captured o = tool(dir, "capture --settle 2 --product \"Wow64 Settle\" -o " + inQuotes(dir + "\\settle.json") +
                                  " --root " + inQuotes(empty) + " --key " + inQuotes("HKLM\\" + std::string(kKey)) +
                                  " -- " + inQuotes(e2e::ProgramPath("start_late_writer")) + " foreign 500 " +
                                  inQuotes("HKLM64\\" + std::string(kKey)));
  RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kKey, KEY_WOW64_64KEY, 0);
  EXPECT_EQ(o.code, 2u) << o.err;
  EXPECT_EQ(countOf(o.err, "capture: a last look: a change beneath HKLM\\" + std::string(kKey) + " (64-bit view)"), 1)
      << o.err;
  EXPECT_EQ(countOf(o.err, "error: "), 1) << o.err;
  EXPECT_EQ(countOf(o.err, "the machine changed in the 2 seconds"), 1) << o.err;
}

// The self-removal scheduled through Sysnative is not carried out, so
// takeover puts no uninstaller there and leaves the entry as it was.
TEST_F(Wow64, TakeoverRefusesTheNativeSystemFolder) {
  std::string dir = e2e::NewTestDir();
  std::string stubName = e2e::StubPath().substr(e2e::StubPath().find_last_of('\\') + 1);
  DeleteFileA((p.sysnative + "\\" + stubName).c_str());  // a run of an older tool may have left it
  const char kEntry[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Wow64 Takeover";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEntry, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::string before = "\"C:\\Program Files\\Wow64 Takeover\\old-uninstall.exe\"";
  RegSetValueExA(key, "UninstallString", 0, REG_SZ, (const BYTE*)before.c_str(), (DWORD)before.size() + 1);
  RegCloseKey(key);
  for (const std::string& into :
       {p.sysnative, p.sysnative + "\\Wow64 Takeover", p.windows + "\\system32\\..\\Sysnative"}) {
    e2e::Captured o =
        tool(dir, "takeover " + inQuotes(e2e::StubPath()) + " --entry \"Wow64 Takeover\" --into " + inQuotes(into));
    EXPECT_EQ(o.code, 6u) << into << ": " << o.err;
    EXPECT_NE(o.err.find("cannot remove itself from the native system folder"), std::string::npos) << o.err;
  }
  EXPECT_FALSE(e2e::FileExists(p.sysnative + "\\" + stubName));
  char value[MAX_PATH] = "";
  DWORD size = sizeof value;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEntry, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key, "UninstallString", nullptr, nullptr, (BYTE*)value, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(std::string(value), before);
  e2e::DeleteKeyTree(HKEY_LOCAL_MACHINE, kEntry);
}

}  // namespace
