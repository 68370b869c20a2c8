// The round trip with an installer nobody here wrote: an NSIS installer runs
// between two snapshots, diff makes its manifest, the real uninstaller built
// from it removes the installation, and a third snapshot shows that nothing
// the installer added is left and nothing that was there before is gone.
// The same for an MSI that msiexec installs, with capture around the run.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver.h"

namespace {

using Json = nlohmann::ordered_json;

const char kProduct[] = "Capture Test";
const char kSharedKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
const char kControlKey[] = "Software\\Capture Control";

std::string buildDir() {
  std::string stub = e2e::StubPath();
  return stub.substr(0, stub.find_last_of('\\'));
}
std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

std::string folder(int csidl) {
  char path[MAX_PATH] = "";
  EXPECT_EQ(SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << csidl;
  return path;
}

struct Places {
  std::string programFiles = folder(CSIDL_PROGRAM_FILES);
  std::string system = folder(CSIDL_SYSTEM);
  std::string startMenu = folder(CSIDL_PROGRAMS) + "\\Capture Test";
  std::string installDir = programFiles + "\\Capture Test";
  std::string controlDir = programFiles + "\\Capture Control";
  std::string sharedDll = system + "\\capture-shared.dll";
  std::string newDll = system + "\\capture-new.dll";
  std::string systemFile = system + "\\capture-test.txt";
};

using Output = e2e::Captured;

// vemo-pack.exe with its output in files, which Wine passes on reliably.
Output tool(const std::string& dir, const std::string& args, int timeoutMs = 90000) {
  return e2e::RunCaptured(buildDir() + "\\vemo-pack.exe", args, dir, timeoutMs);
}

// What the installer touches, and a control area beside it, so that a
// snapshot takes seconds; the SharedDLLs counts come with every snapshot.
std::string roots(const Places& p) {
  std::string args;
  for (const std::string& r : {p.installDir, p.controlDir, p.system, p.startMenu}) args += " --root " + inQuotes(r);
  for (const char* k :
       {"HKLM\\Software\\Capture Test", "HKCU\\Software\\Capture Test", "HKCU\\Software\\Capture Control",
        "HKLM\\Software\\Classes\\.capturetest", "HKLM\\Software\\Classes\\CaptureTest.File"})
    args += " --key " + inQuotes(k);
  return args;
}

void snapshot(const std::string& dir, const Places& p, const std::string& file) {
  Output o = tool(dir, "snapshot -o " + inQuotes(dir + "\\" + file) + roots(p));
  ASSERT_EQ(o.code, 0u) << o.err;
}

// The manifest of BEFORE against AFTER, and the report.
Output diff(const std::string& dir, const std::string& before, const std::string& after, const std::string& manifest) {
  Output o = tool(dir, "diff " + inQuotes(dir + "\\" + before) + " " + inQuotes(dir + "\\" + after) + " --product " +
                           inQuotes(kProduct) + " -o " + inQuotes(dir + "\\" + manifest));
  EXPECT_EQ(o.code, 0u) << o.err;
  return o;
}

Json readJson(const std::string& path) {
  std::string text = e2e::ReadFileBytes(path);
  Json j = Json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path << ":\n" << text;
  return j;
}

// Whatever an earlier, interrupted run left, and the things that were there
// before the installer: a control folder, a shared DLL with its count, a
// key with two values.
void prepare(const Places& p) {
  e2e::RemoveTree(p.installDir);
  e2e::RemoveTree(p.startMenu);
  e2e::RemoveTree(p.controlDir);
  DeleteFileA(p.newDll.c_str());
  DeleteFileA(p.systemFile.c_str());
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) e2e::DeleteKeyTree(root, "Software\\Capture Test");
  e2e::DeleteKeyTree(HKEY_CURRENT_USER, kControlKey);
  e2e::DeleteKeyTree(HKEY_LOCAL_MACHINE, "Software\\Classes\\.capturetest");
  e2e::DeleteKeyTree(HKEY_LOCAL_MACHINE, "Software\\Classes\\CaptureTest.File");
  HKEY shared = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSharedKey, 0, KEY_SET_VALUE, &shared) == ERROR_SUCCESS) {
    RegDeleteValueA(shared, p.newDll.c_str());
    RegCloseKey(shared);
  }

  e2e::MakeDirectory(p.controlDir);
  e2e::MakeFile(p.controlDir + "\\keep.txt", "kept");
  ASSERT_TRUE(CopyFileA((buildDir() + "\\versioned\\nover.dll").c_str(), p.sharedDll.c_str(), FALSE)) << p.sharedDll;
  e2e::SetDword(HKEY_LOCAL_MACHINE, kSharedKey, p.sharedDll, 1);
  e2e::SetString(HKEY_CURRENT_USER, kControlKey, "Kept", "as it was");
  e2e::SetString(HKEY_CURRENT_USER, kControlKey, "Changed", "before");
}

bool contains(const Json& list, const std::string& item) {
  for (const Json& j : list)
    if (j == item) return true;
  return false;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// lint's findings on a captured manifest: no error, and only the warnings
// the author should read (given as parts of their text, in order).
void expectLint(const std::string& dir, const std::string& manifest, const std::vector<std::string>& warnings) {
  Output o = tool(dir, "lint --json " + inQuotes(dir + "\\" + manifest));
  EXPECT_EQ(o.code, 0u) << o.out << o.err;
  Json findings = Json::parse(o.out, nullptr, false);
  ASSERT_TRUE(findings.is_array()) << o.out;
  std::vector<std::string> seen;
  for (const Json& f : findings) {
    EXPECT_NE(f["severity"], "error") << f.dump();
    if (f["severity"] == "warning")
      seen.push_back(f["path"].get<std::string>() + ": " + f["message"].get<std::string>());
  }
  ASSERT_EQ(seen.size(), warnings.size()) << findings.dump(1);
  for (size_t i = 0; i < warnings.size(); ++i) EXPECT_NE(seen[i].find(warnings[i]), std::string::npos) << seen[i];
}

// The diff of the first snapshot against the machine after the uninstaller:
// nothing appeared, nothing went, and what changed is only what the
// installer changed among the things that were there.
void expectBackAsBefore(const std::string& dir, const Places& p, const std::string& final) {
  Output o = diff(dir, "before.txt", final, final + ".json");
  Json left = readJson(dir + "\\" + final + ".json");
  EXPECT_EQ(left["files"], Json::array()) << o.err;
  EXPECT_EQ(left["directories"], Json::array()) << o.err;
  EXPECT_EQ(left["shared"], Json::array()) << o.err;
  EXPECT_FALSE(left.contains("registry")) << left.dump(1);
  EXPECT_EQ(countOf(o.err, "deleted"), 0) << o.err;
  EXPECT_EQ(countOf(o.err, "fell"), 0) << o.err;
  EXPECT_EQ(countOf(o.err, "warning:"), 2) << o.err;
  EXPECT_EQ(countOf(o.err, "changed file " + p.sharedDll), 1) << o.err;
  EXPECT_EQ(countOf(o.err, "changed HKCU\\Software\\Capture Control value \"Changed\""), 1) << o.err;
  EXPECT_TRUE(e2e::FileExists(p.controlDir + "\\keep.txt"));
  EXPECT_TRUE(e2e::FileExists(p.sharedDll)) << "another program still counts on it";
  EXPECT_EQ(e2e::ReadDword(HKEY_LOCAL_MACHINE, kSharedKey, p.sharedDll), 1u);
  EXPECT_TRUE(e2e::ValueExists(HKEY_CURRENT_USER, kControlKey, "Kept"));
}

TEST(Capture, NsisInstallerRoundTrip) {
  std::string installer = buildDir() + "\\capture\\capture-nsis.exe";
  ASSERT_TRUE(e2e::FileExists(installer)) << installer << " is built by makensis (scripts/bootstrap installs nsis)";
  Places p;
  std::string dir = e2e::NewTestDir();
  prepare(p);
  snapshot(dir, p, "before.txt");
  ASSERT_EQ(e2e::RunToEnd(installer, "/S", 60000), 0u);
  ASSERT_TRUE(e2e::FileExists(p.installDir + "\\app.exe")) << "the installer did not install";
  snapshot(dir, p, "after.txt");

  Output made = diff(dir, "before.txt", "after.txt", "manifest.json");
  Json m = readJson(dir + "\\manifest.json");
  for (const std::string& f :
       {p.installDir + "\\app.exe", p.installDir + "\\docs\\readme.txt", p.installDir + "\\data\\images\\readme.txt",
        p.systemFile, p.startMenu + "\\Capture Test.lnk"})
    EXPECT_TRUE(contains(m["files"], f)) << f << " in\n" << m.dump(1);
  EXPECT_EQ(m["files"].size(), 5u) << m.dump(1);
  EXPECT_EQ(m["shared"], Json({p.newDll, p.sharedDll})) << "raised counts, sorted as the snapshot is";
  EXPECT_EQ(m["directories"], Json({p.startMenu, p.installDir + "\\data\\images", p.installDir + "\\data",
                                    p.installDir + "\\docs", p.installDir}))
      << "deepest first";
  // The installer changed two things it found: each is named once.
  EXPECT_EQ(countOf(made.err, "warning:"), 2) << made.err;
  EXPECT_EQ(countOf(made.err, "changed file " + p.sharedDll + ": it was there before"), 1) << made.err;
  EXPECT_EQ(countOf(made.err, "changed HKCU\\Software\\Capture Control value \"Changed\": it was there before"), 1)
      << made.err;
  // The one thing lint says of it: the installer put a file of its own
  // in the system folder, and the uninstaller deletes it outright.
  size_t systemFile = 0;
  while (systemFile < m["files"].size() && m["files"][systemFile] != p.systemFile) ++systemFile;
  expectLint(
      dir, "manifest.json",
      {"$.files[" + std::to_string(systemFile) + "]: lies in a folder of Windows that other programs load files"});
  const Json& hkcu = m["registry"]["HKEY_CURRENT_USER"]["keys"][0];
  EXPECT_EQ(hkcu["name"], "Software");
  EXPECT_EQ(hkcu["delete"], false);

  std::string uninstaller = dir + "\\uninstall.exe";
  Output built = tool(dir, "build " + inQuotes(dir + "\\manifest.json") + " --stub " + inQuotes(e2e::StubPath()) +
                               " -o " + inQuotes(uninstaller));
  ASSERT_EQ(built.code, 0u) << built.err;
  ASSERT_EQ(e2e::RunToEnd(uninstaller, "/SILENT", 60000), 1u);
  snapshot(dir, p, "final.txt");
  expectBackAsBefore(dir, p, "final.txt");

  // capture does the same around one run: the same manifest, and its
  // uninstaller leaves the machine as it was again.
  Output captured = tool(dir, "capture --product " + inQuotes(kProduct) + " -o " + inQuotes(dir + "\\captured.json") +
                                  roots(p) + " -- " + inQuotes(installer) + " /S");
  ASSERT_EQ(captured.code, 0u) << captured.err;
  EXPECT_EQ(e2e::ReadFileBytes(dir + "\\captured.json"), e2e::ReadFileBytes(dir + "\\manifest.json"));
  // This time the DLL and the value already hold what the installer writes.
  EXPECT_EQ(countOf(captured.err, "warning:"), 0) << captured.err;
  built = tool(dir, "build " + inQuotes(dir + "\\captured.json") + " --stub " + inQuotes(e2e::StubPath()) + " -o " +
                        inQuotes(uninstaller + ".2.exe"));
  ASSERT_EQ(built.code, 0u) << built.err;
  ASSERT_EQ(e2e::RunToEnd(uninstaller + ".2.exe", "/SILENT", 60000), 1u);
  snapshot(dir, p, "final2.txt");
  expectBackAsBefore(dir, p, "final2.txt");

  e2e::RemoveTree(p.controlDir);
  e2e::DeleteKeyTree(HKEY_CURRENT_USER, kControlKey);
}

const char kMsiProduct[] = "Capture MSI";
const char kMsiCode[] = "{6F1E2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B}";

// Where msiexec puts the installation and its own record of it.
std::string msiRoots(const Places& p) {
  std::string args = " --root " + inQuotes(p.programFiles + "\\Capture MSI") + " --root " +
                     inQuotes(folder(CSIDL_WINDOWS) + "\\Installer");
  for (const char* k :
       {"HKLM\\Software\\Capture MSI", "HKCU\\Software\\Capture MSI", "HKLM\\Software\\Classes\\Installer",
        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer",
        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "HKCU\\Software\\Microsoft\\Installer"})
    args += " --key " + inQuotes(k);
  return args;
}

TEST(Capture, MsiexecRoundTrip) {
  std::string msi = buildDir() + "\\capture\\capture-msi.msi";
  ASSERT_TRUE(e2e::FileExists(msi)) << msi << " is built by wixl (scripts/bootstrap installs it)";
  Places p;
  std::string dir = e2e::NewTestDir();
  std::string installDir = p.programFiles + "\\Capture MSI";
  // What an interrupted earlier run may have left installed.
  std::string msiexec = p.system + "\\msiexec.exe";
  e2e::RunToEnd(msiexec, std::string("/x ") + kMsiCode + " /qn", 60000);
  e2e::RemoveTree(installDir);
  e2e::DeleteKeyTree(HKEY_CURRENT_USER, "Software\\Capture MSI");
  e2e::DeleteKeyTree(HKEY_LOCAL_MACHINE, "Software\\Capture MSI");

  Output before = tool(dir, "snapshot -o " + inQuotes(dir + "\\msi-before.txt") + msiRoots(p));
  ASSERT_EQ(before.code, 0u) << before.err;
  Output captured = tool(dir,
                         "capture --product " + inQuotes(kMsiProduct) + " -o " + inQuotes(dir + "\\msi.json") +
                             msiRoots(p) + " -- " + inQuotes(msiexec) + " /i " + inQuotes(msi) + " /qn",
                         120000);
  ASSERT_EQ(captured.code, 0u) << captured.err;
  EXPECT_EQ(countOf(captured.err, "warning:"), 0) << captured.err;
  ASSERT_TRUE(e2e::FileExists(installDir + "\\app.exe")) << "msiexec did not install";
  Json m = readJson(dir + "\\msi.json");
  EXPECT_TRUE(contains(m["files"], installDir + "\\app.exe")) << m.dump(1);
  EXPECT_TRUE(contains(m["files"], installDir + "\\docs\\readme.txt")) << m.dump(1);
  EXPECT_TRUE(contains(m["directories"], installDir)) << m.dump(1);
  std::string text = m.dump();
  EXPECT_NE(text.find(kMsiCode), std::string::npos) << "msiexec's own record of the product goes too";
  expectLint(dir, "msi.json", {});

  std::string uninstaller = dir + "\\uninstall-msi.exe";
  Output built = tool(dir, "build " + inQuotes(dir + "\\msi.json") + " --stub " + inQuotes(e2e::StubPath()) + " -o " +
                               inQuotes(uninstaller));
  ASSERT_EQ(built.code, 0u) << built.err;
  ASSERT_EQ(e2e::RunToEnd(uninstaller, "/SILENT", 60000), 1u);
  Output after = tool(dir, "snapshot -o " + inQuotes(dir + "\\msi-final.txt") + msiRoots(p));
  ASSERT_EQ(after.code, 0u) << after.err;
  Output left = tool(dir, "diff " + inQuotes(dir + "\\msi-before.txt") + " " + inQuotes(dir + "\\msi-final.txt") +
                              " --product x -o " + inQuotes(dir + "\\msi-left.json"));
  ASSERT_EQ(left.code, 0u) << left.err;
  Json rest = readJson(dir + "\\msi-left.json");
  EXPECT_EQ(rest["files"], Json::array()) << left.err;
  EXPECT_EQ(rest["directories"], Json::array()) << left.err;
  EXPECT_FALSE(rest.contains("registry")) << rest.dump(1);
  EXPECT_EQ(countOf(left.err, "warning:"), 0) << left.err;
  EXPECT_FALSE(e2e::KeyExists(HKEY_LOCAL_MACHINE, "Software\\Capture MSI"));
}

}  // namespace
