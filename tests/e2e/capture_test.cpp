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

// --- An installer that works outside the default places (outside.nsi).

const char kOutsideEntry[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\CaptureOutside";
const char kOutsideService[] = "System\\CurrentControlSet\\Services\\CaptureOutsideSvc";

std::string readString(HKEY root, const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "";
  char data[1024] = "";
  DWORD size = sizeof data - 1;
  LONG r = RegQueryValueExA(key, name, nullptr, nullptr, (BYTE*)data, &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? data : "";
}

TEST(Capture, OutsideTheDefaultPlacesRoundTrip) {
  if (!e2e::UnderWine()) GTEST_SKIP() << "the restart needs Wine";
  std::string installer = buildDir() + "\\capture\\capture-outside.exe";
  ASSERT_TRUE(e2e::FileExists(installer)) << installer << " is built by makensis";
  std::string dir = e2e::NewTestDir();
  const std::string myDir = "C:\\My Dir", tasks = folder(CSIDL_WINDOWS) + "\\Tasks";
  e2e::RemoveTree(myDir);
  DeleteFileA((tasks + "\\CaptureOutside.job").c_str());
  e2e::DeleteKeyTree(HKEY_LOCAL_MACHINE, kOutsideEntry);
  e2e::DeleteKeyTree(HKEY_LOCAL_MACHINE, kOutsideService);
  std::string places = " --top C:\\ --root " + inQuotes(tasks) +
                       " --key HKLM\\System\\CurrentControlSet\\Services --key "
                       "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  // The plain snapshots also look into the folder, to show what is left there.
  std::string looked = places + " --root " + inQuotes(myDir);
  Output before = tool(dir, "snapshot -o " + inQuotes(dir + "\\before.txt") + looked);
  ASSERT_EQ(before.code, 0u) << before.err;

  // The folder as typed, unquoted: NSIS takes /D= to the end of the line.
  Output captured =
      tool(dir, "capture --settle 1 --product " + inQuotes("Capture Outside") + " -o " +
                    inQuotes(dir + "\\outside.json") + places + " -- " + inQuotes(installer) + " /S /D=" + myDir);
  ASSERT_EQ(captured.code, 0u) << captured.err;
  ASSERT_TRUE(e2e::FileExists(myDir + "\\app.exe")) << "the installer did not take /D=\n" << captured.err;
  Json m = readJson(dir + "\\outside.json");
  // Walked whole although only the drive's top was a root; the product's own
  // Temp, Tmp and Recent folders kept; the replacement named as it will be;
  // what the helper wrote after the installer ended.
  for (const std::string& f : {myDir + "\\app.exe", myDir + "\\late.exe", myDir + "\\uninst.exe", myDir + "\\core.dll",
                               myDir + "\\Temp\\cache.txt", myDir + "\\Tmp\\cache.txt", myDir + "\\Recent\\list.txt",
                               myDir + "\\late.txt", tasks + "\\CaptureOutside.job"})
    EXPECT_TRUE(contains(m["files"], f)) << f << " in\n" << m.dump(1) << captured.err;
  EXPECT_FALSE(contains(m["files"], myDir + "\\core.dll.new")) << "gone after the restart";
  for (const std::string& d : {myDir, myDir + "\\Temp", myDir + "\\Tmp", myDir + "\\Recent"})
    EXPECT_TRUE(contains(m["directories"], d)) << d << " in\n" << m.dump(1);
  std::string text = m.dump();
  EXPECT_NE(text.find("CaptureOutsideSvc"), std::string::npos) << "the service's key goes";
  EXPECT_NE(text.find("CaptureOutside\""), std::string::npos) << "the entry goes";
  EXPECT_EQ(countOf(captured.err, "pending until the next restart: " + myDir + "\\core.dll.new replaces " + myDir +
                                      "\\core.dll; the manifest names " + myDir + "\\core.dll"),
            1)
      << captured.err;
  EXPECT_EQ(countOf(captured.err, "a service was registered (HKLM\\" + std::string(kOutsideService) + ")"), 1)
      << captured.err;
  EXPECT_EQ(countOf(captured.err, "a scheduled task appeared (" + tasks + "\\CaptureOutside.job)"), 1) << captured.err;
  EXPECT_EQ(countOf(captured.err, "note: an Add/Remove Programs entry appeared: HKLM\\" + std::string(kOutsideEntry)),
            1)
      << captured.err;
  // The helper's process ended inside the wait: nothing changed afterwards.
  EXPECT_EQ(countOf(captured.err, "the machine changed"), 0) << captured.err;
  EXPECT_EQ(countOf(captured.err, "appeared at the top of its drive"), 0) << captured.err;

  ASSERT_TRUE(e2e::SimulateRestart()) << "wineboot -r did not end";
  ASSERT_TRUE(e2e::FileExists(myDir + "\\core.dll"));
  ASSERT_FALSE(e2e::FileExists(myDir + "\\core.dll.new"));

  std::string built = dir + "\\uninstall.exe";
  Output b = tool(dir, "build " + inQuotes(dir + "\\outside.json") + " --stub " + inQuotes(e2e::StubPath()) + " -o " +
                           inQuotes(built));
  ASSERT_EQ(b.code, 0u) << b.err;
  Output t = tool(dir, "takeover " + inQuotes(built) + " --entry CaptureOutside");
  ASSERT_EQ(t.code, 0u) << t.err;
  std::string placed = myDir + "\\uninstall.exe";
  EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, kOutsideEntry, "UninstallString"), inQuotes(placed));
  EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, kOutsideEntry, "QuietUninstallString"), inQuotes(placed) + " /SILENT");
  EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, kOutsideEntry, "Publisher"), "Nobody in particular") << "kept";
  EXPECT_EQ(e2e::ReadDword(HKEY_LOCAL_MACHINE, kOutsideEntry, "NoModify"), 1u) << "kept";
  EXPECT_EQ(countOf(t.err, "cannot remove the folder it runs from: " + myDir + " stays"), 1) << t.err;

  // What Add/Remove Programs starts: the entry's UninstallString, as a user
  // would answer it.
  std::string command = readString(HKEY_LOCAL_MACHINE, kOutsideEntry, "UninstallString");
  ASSERT_GT(command.size(), 2u);
  e2e::Process p = e2e::Start(command.substr(1, command.size() - 2));
  HWND box = e2e::WaitWindow(p, "Velmor Uninstaller");
  ASSERT_NE(box, nullptr);
  e2e::Click(box, IDYES);
  ASSERT_TRUE(e2e::WaitGone(box));
  HWND progress = e2e::WaitWindow(p, "Velmor Uninstaller");
  ASSERT_NE(progress, nullptr);
  // The folder the uninstaller runs from cannot go: the one thing it names.
  ASSERT_TRUE(
      e2e::WaitItemText(progress, 1001, "Uninstallation successful.\nSome elements couldn't be removed.", 60000))
      << e2e::ItemText(progress, 1001);
  e2e::Click(progress, 1017);
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(p, 20000, &code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(e2e::KeyExists(HKEY_LOCAL_MACHINE, kOutsideEntry));
  EXPECT_FALSE(e2e::KeyExists(HKEY_LOCAL_MACHINE, kOutsideService));
  // The uninstaller goes at the next start; its folder, which it cannot
  // remove while it runs from it, is all that stays.
  ASSERT_TRUE(e2e::SimulateRestart()) << "wineboot -r did not end";
  Output final = tool(dir, "snapshot -o " + inQuotes(dir + "\\final.txt") + looked);
  ASSERT_EQ(final.code, 0u) << final.err;
  Output left = diff(dir, "before.txt", "final.txt", "left.json");
  Json rest = readJson(dir + "\\left.json");
  EXPECT_EQ(rest["files"], Json::array()) << left.err;
  EXPECT_EQ(rest["directories"], Json({myDir})) << left.err;
  EXPECT_FALSE(rest.contains("registry")) << rest.dump(1);
  EXPECT_EQ(countOf(left.err, "deleted"), 0) << left.err;
  e2e::RemoveTree(myDir);
}

// An installer whose helper outlives it, started three ways: as its child
// (in capture's job), breaking away from the job, and with another process
// as its parent. Each time the late write is in the manifest or named in a
// warning, never missed in silence.
TEST(Capture, HelpersThatOutliveTheInstaller) {
  std::string dir = e2e::NewTestDir();
  std::string place = folder(CSIDL_PROGRAM_FILES) + "\\Capture Helpers";
  // Each helper writes DELAY ms after the installer has ended. The one
  // with a foreign parent is outside every wait: the settle look sees it.
  struct Case {
    const char* mode;
    const char* delay;
    const char* warning;  // the one warning, or "" for none
  } cases[] = {
      {"plain", "1000", ""},
      {"breakaway", "1000", "left the installer's job"},
      {"foreign", "500", "the machine changed in the 2 seconds after the installer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    e2e::RemoveTree(place);
    e2e::MakeDirectory(place);
    std::string late = place + "\\" + c.mode + ".txt";
    Output o = tool(dir, std::string("capture --settle 2 --product Helpers -o ") + inQuotes(dir + "\\helpers.json") +
                             " --root " + inQuotes(place) + " -- " + inQuotes(e2e::ProgramPath("start_late_writer")) +
                             " " + c.mode + " " + c.delay + " " + inQuotes(late));
    ASSERT_EQ(o.code, 0u) << o.err;
    EXPECT_EQ(countOf(o.err, "exit code"), 0) << "the helper started as asked\n" << o.err;
    EXPECT_EQ(countOf(o.err, "warning:"), *c.warning ? 1 : 0) << o.err;
    if (*c.warning) {
      EXPECT_EQ(countOf(o.err, c.warning), 1) << o.err;
    }
    Json m = readJson(dir + "\\helpers.json");
    EXPECT_EQ(m["files"], Json({late})) << o.err;
  }
  e2e::RemoveTree(place);
}

// The settle time is watched, not walked again: the third look comes only
// when something it would record changed. A helper with a foreign parent
// (outside every wait) writes DELAY ms after the installer has ended,
// where each case says; the looks are written beside the manifest, once
// inside the walked folder. The progress line says which way it went.
TEST(Capture, LastLookOnlyAfterAChange) {
  std::string dir = e2e::NewTestDir();
  std::string place = folder(CSIDL_PROGRAM_FILES) + "\\Capture Settle";
  std::string key = e2e::NewTestKey();
  const char kQuiet[] = "the second look is the last", kLast[] = "capture: a last look: ",
             kChanged[] = "the machine changed in the 2 seconds after the installer";
  struct Case {
    const char* name;
    const char* mode;
    std::string target;  // what the helper writes
    std::string folder;  // where the manifest (and the looks) go
    std::string options;
    const char* line;                // the progress line's part
    const char* warning;             // the one warning, or "" for none
    std::vector<std::string> files;  // the manifest's
  } cases[] = {
      {"inside the wait", "plain", place + "\\a.txt", dir, "", kQuiet, "", {place + "\\a.txt"}},
      {"looks inside the walked folder", "plain", place + "\\a.txt", place, "", kQuiet, "", {place + "\\a.txt"}},
      // In the walked folder itself: Wine reports a change only in the
      // folders a program opened since the watch began (the look opens the
      // walked ones), so the exclude, not Wine, has to leave it out.
      {"excluded file",
       "foreign",
       place + "\\late.log",
       dir,
       " --exclude " + inQuotes(place + "\\*.log"),
       kQuiet,
       "",
       {}},
      {"walked folder", "foreign", place + "\\late.txt", dir, "", kLast, kChanged, {place + "\\late.txt"}},
      {"walked subfolder", "foreign", place + "\\sub\\late.txt", dir, "", kLast, kChanged, {place + "\\sub\\late.txt"}},
      {"walked key",
       "foreign",
       "HKCU\\" + key,
       dir,
       " --key " + inQuotes("HKCU\\" + key),
       kLast,
       "(registry keys or values)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RemoveTree(place);
    e2e::MakeDirectory(place);
    e2e::MakeDirectory(place + "\\sub");
    std::string manifest = c.folder + "\\settle.json";
    e2e::DeleteKeyTree(HKEY_CURRENT_USER, key);
    e2e::SetString(HKEY_CURRENT_USER, key, "early", "there before");
    Output o = tool(dir, "capture --settle 2 --product Settle -o " + inQuotes(manifest) + " --root " + inQuotes(place) +
                             c.options + " -- " + inQuotes(e2e::ProgramPath("start_late_writer")) + " " + c.mode +
                             " 500 " + inQuotes(c.target));
    ASSERT_EQ(o.code, 0u) << o.err;
    EXPECT_EQ(countOf(o.err, c.line), 1) << o.err;
    EXPECT_EQ(countOf(o.err, "warning:"), *c.warning ? 1 : 0) << o.err;
    if (*c.warning) {
      EXPECT_EQ(countOf(o.err, c.warning), 1) << o.err;
    }
    Json m = readJson(manifest);
    EXPECT_EQ(m["files"], Json(c.files)) << o.err;
    for (const char* look : {".before", ".after", ".later"})
      EXPECT_FALSE(e2e::FileExists(manifest + look + ".vemo-snapshot")) << "the looks are removed";
  }
  e2e::RemoveTree(place);
  e2e::DeleteKeyTree(HKEY_CURRENT_USER, key);
}

// Where the system gives no change notifications to watch with (the 95
// family, as Wine's Windows 98 mode makes it for the tool), the settle
// time ends with the third look, as before the watch.
TEST(Capture, NoWatchOnThe95Family) {
  if (!e2e::UnderWine()) GTEST_SKIP() << "Windows 98 mode is Wine's";
  std::string dir = e2e::NewTestDir();
  std::string place = folder(CSIDL_PROGRAM_FILES) + "\\Capture Old";
  e2e::RemoveTree(place);
  e2e::MakeDirectory(place);
  e2e::SetWineVersion("vemo-pack.exe", "win98");
  Output o = tool(dir, "capture --settle 1 --product Old -o " + inQuotes(dir + "\\old.json") + " --root " +
                           inQuotes(place) + " -- " + inQuotes(e2e::ProgramPath("start_late_writer")) + " plain 300 " +
                           inQuotes(place + "\\a.txt"));
  e2e::SetWineVersion("vemo-pack.exe", "");
  ASSERT_EQ(o.code, 0u) << o.err;
  EXPECT_EQ(countOf(o.err, "capture: a last look: this Windows gives no change notifications to watch with"), 1)
      << o.err;
  EXPECT_EQ(countOf(o.err, "warning:"), 0) << "nothing changed in the settle time\n" << o.err;
  EXPECT_EQ(readJson(dir + "\\old.json")["files"], Json({place + "\\a.txt"})) << o.err;
  e2e::RemoveTree(place);
}

// The machine's default places, watched whole while it settles (the
// folders, each drive's top, both registry views, the shared counts and the
// pending renames): a Wine prefix with nothing running on its own stays
// quiet, and the looks beside a manifest at the drive's top do not count.
TEST(Capture, QuietMachineTakesTwoLooks) {
  std::string dir = e2e::NewTestDir();
  std::string place = folder(CSIDL_PROGRAM_FILES) + "\\Capture Quiet", manifest = "C:\\capture-quiet.json";
  e2e::RemoveTree(place);
  e2e::MakeDirectory(place);
  Output o =
      tool(dir, "capture --settle 2 --product Quiet -o " + inQuotes(manifest) + " -- " +
                    inQuotes(e2e::ProgramPath("start_late_writer")) + " plain 300 " + inQuotes(place + "\\a.txt"));
  ASSERT_EQ(o.code, 0u) << o.err;
  EXPECT_EQ(countOf(o.err, "nothing the looks record changed in the 2 seconds after the installer"), 1) << o.err;
  EXPECT_EQ(countOf(o.err, "warning:"), 0) << o.err;
  Json m = readJson(manifest);
  EXPECT_EQ(m["files"], Json({place + "\\a.txt"})) << o.err;
  EXPECT_EQ(m["directories"], Json::array()) << "the folder was there before";
  DeleteFileA(manifest.c_str());
  e2e::RemoveTree(place);
}

// SharedDLLs values as installers leave them: one of eight bytes (not a
// DWORD) before an ordinary one. Both are counted, by their first four
// bytes, as the uninstaller reads them.
TEST(Capture, SharedCountsAfterAValueThatIsNoDword) {
  std::string dir = e2e::NewTestDir();
  std::string system = folder(CSIDL_SYSTEM);
  std::string wide = system + "\\capture-a-wide.dll", plain = system + "\\capture-b-plain.dll";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSharedKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const BYTE eight[8] = {3, 0, 0, 0, 9, 9, 9, 9};
  ASSERT_EQ(RegSetValueExA(key, wide.c_str(), 0, REG_BINARY, eight, sizeof eight), ERROR_SUCCESS);
  DWORD two = 2;
  ASSERT_EQ(RegSetValueExA(key, plain.c_str(), 0, REG_DWORD, (const BYTE*)&two, 4), ERROR_SUCCESS);
  Output o = tool(dir, "snapshot -o " + inQuotes(dir + "\\shared.txt") + " --root " + inQuotes(dir + "\\none"));
  RegDeleteValueA(key, wide.c_str());
  RegDeleteValueA(key, plain.c_str());
  RegCloseKey(key);
  ASSERT_EQ(o.code, 0u) << o.err;
  std::string text = e2e::ReadFileBytes(dir + "\\shared.txt");
  EXPECT_NE(text.find("shared\t" + wide + "\t3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("shared\t" + plain + "\t2\n"), std::string::npos) << text;
}

// A value name of 200 double-byte characters: 400 bytes in code page 932,
// more than a buffer sized by the key's query in characters holds. The
// snapshot reads the value again with room for it instead of passing over
// it. Run with a Japanese locale (e2e_capture_932).
TEST(Capture, LongDoubleByteValueName) {
  if (GetACP() != 932) GTEST_SKIP() << "needs ANSI code page 932 (LANG=ja_JP.UTF-8)";
  std::string dir = e2e::NewTestDir();
  std::string path = e2e::NewTestKey();
  std::wstring name(200, L'\u3042');  // HIRAGANA LETTER A, 0x82 0xA0
  std::wstring wpath(path.begin(), path.end());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wpath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t data[] = L"x";
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, (const BYTE*)data, sizeof data), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"short", 0, REG_SZ, (const BYTE*)data, sizeof data), ERROR_SUCCESS);
  RegCloseKey(key);
  Output o = tool(dir, "snapshot -o " + inQuotes(dir + "\\long.txt") + " --key " + inQuotes("HKCU\\" + path));
  e2e::DeleteKeyTree(HKEY_CURRENT_USER, path);
  ASSERT_EQ(o.code, 0u) << o.err;
  std::string escaped;
  for (int i = 0; i < 200; ++i) escaped += "%82%A0";
  std::string text = e2e::ReadFileBytes(dir + "\\long.txt");
  EXPECT_NE(text.find("value\tHKCU\\" + path + "\t" + escaped + "\tREG_SZ\t=x\n"), std::string::npos) << text;
  EXPECT_NE(text.find("value\tHKCU\\" + path + "\tshort\tREG_SZ\t=x\n"), std::string::npos) << text;
}

}  // namespace
