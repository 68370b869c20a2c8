// Backup restoration end to end: targets with real version resources and
// exact last-write times, the one question, and runs that restore nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver.h"

namespace {

const char kProduct[] = "Backup Demo";
const char kQuestion[] =
    "Velmor Installer has taken backup copies of DLL, VxD, drv and other system files during installation. "
    "Do you want to restore these backups? (This is recommended if the program has caused malicious "
    "functionality.)";
const int kSummary = 1001, kClose = 1017;
const DWORD kMS = 0x00010002, kLS = 0x00030004;  // ver-1-2-3-4.dll
const FILETIME kInstalled = {0x89ABCDEFu, 0x01C2D3E4u};

// The libraries with chosen versions that the build leaves beside the stub.
std::string library(const std::string& name) {
  std::string stub = e2e::StubPath();
  return stub.substr(0, stub.find_last_of('\\')) + "\\versioned\\" + name;
}

void setWriteTime(const std::string& path, FILETIME time) {
  HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time)) << path;
  CloseHandle(file);
}

// A copy of one of the libraries with the given last-write time.
void install(const std::string& libraryName, const std::string& path, FILETIME time) {
  e2e::MakeDirectory(path.substr(0, path.find_last_of('\\')));
  ASSERT_TRUE(CopyFileA(library(libraryName).c_str(), path.c_str(), FALSE)) << libraryName << " -> " << path;
  setWriteTime(path, time);
}

// What a target holds now, by name rather than by its bytes: "missing",
// "backup", "installed" (the copy of ver-1-2-3-4.dll or nover.dll made by
// install) or "changed".
std::string state(const std::string& path, const std::string& backupBytes) {
  if (!e2e::FileExists(path)) return "missing";
  std::string bytes = e2e::ReadFileBytes(path);
  if (bytes == backupBytes) return "backup";
  for (const char* name : {"ver-1-2-3-4.dll", "nover.dll"})
    if (bytes == e2e::ReadFileBytes(library(name))) return "installed";
  return "changed";
}

std::string line(const std::string& backup, const std::string& target, DWORD ms, DWORD ls, FILETIME time) {
  return pack::BackupLine(backup, target, ms, ls, time.dwHighDateTime, time.dwLowDateTime);
}

class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = e2e::NewTestDir();
    exe = dir + "\\uninstall.exe";
    backup = dir + "\\backup\\saved.dll";
    install("ver-65535-32768-1-0.dll", backup, {1, 0x01C00000u});
    backupBytes = e2e::ReadFileBytes(backup);
    ASSERT_FALSE(backupBytes.empty());
    ASSERT_TRUE(backupBytes != e2e::ReadFileBytes(library("ver-1-2-3-4.dll")));
  }
  void writePackage(const std::vector<std::string>& lines) {
    pack::PackageSpec pkg;
    pkg.productName = kProduct;
    pkg.backups = lines;
    e2e::WriteUninstaller(exe, pkg);
  }
  // A GUI run up to the point where the backups are decided: returns the
  // progress window after answering the confirmation.
  HWND startConfirmed(e2e::Process& p) {
    p = e2e::Start(exe, "/NOREMOVE");
    return e2e::ConfirmAndWaitProgress(p, kProduct);
  }
  void answerQuestion(e2e::Process& p, HWND progress, int answer) {
    HWND box = e2e::WaitMessageBox(p, kQuestion);
    ASSERT_NE(box, nullptr) << "no backup question";
    EXPECT_EQ(GetWindow(box, GW_OWNER), progress);
    EXPECT_EQ(e2e::WindowText(box), "Velmor Uninstaller");
    // MB_YESNO: Yes and No, nothing else to press.
    EXPECT_NE(GetDlgItem(box, IDYES), nullptr);
    EXPECT_NE(GetDlgItem(box, IDNO), nullptr);
    EXPECT_EQ(GetDlgItem(box, IDOK), nullptr);
    EXPECT_EQ(GetDlgItem(box, IDCANCEL), nullptr);
    e2e::Click(box, answer);
  }
  void finish(e2e::Process& p, HWND progress) {
    EXPECT_TRUE(e2e::WaitItemText(progress, kSummary, "Uninstallation successful."));
    e2e::Click(progress, kClose);
    unsigned code = 0;
    ASSERT_TRUE(e2e::WaitExit(p, 10000, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(state(backup, backupBytes), "backup") << "the backup copy changed";
  }

  std::string dir, exe, backup, backupBytes;
};

TEST_F(Backups, RestoresOnlyTargetsThatAreMissingOrAsInstalled) {
  FILETIME laterLow = kInstalled, earlierHigh = kInstalled;
  laterLow.dwLowDateTime += 1;  // one 100 ns step
  earlierHigh.dwHighDateTime -= 1;
  struct Case {
    const char* name;
    const char* library;  // nullptr: no target at all
    DWORD ms, ls;
    FILETIME recorded;
    bool restored;
  } cases[] = {
      {"missing", nullptr, kMS, kLS, kInstalled, true},
      {"same-time-same-version", "ver-1-2-3-4.dll", kMS, kLS, kInstalled, true},
      {"time-one-step-later", "ver-1-2-3-4.dll", kMS, kLS, laterLow, false},
      {"time-high-half-differs", "ver-1-2-3-4.dll", kMS, kLS, earlierHigh, false},
      {"version-2.2.3.4", "ver-1-2-3-4.dll", 0x00020002, kLS, kInstalled, false},
      {"version-1.3.3.4", "ver-1-2-3-4.dll", 0x00010003, kLS, kInstalled, false},
      {"version-1.2.4.4", "ver-1-2-3-4.dll", kMS, 0x00040004, kInstalled, false},
      {"version-1.2.3.5", "ver-1-2-3-4.dll", kMS, 0x00030005, kInstalled, false},
      {"product-version-recorded", "ver-1-2-3-4.dll", 0x00070007, 0x00070007, kInstalled, false},
      // A target without a version resource counts as 0.0.0.0.
      {"unversioned-recorded-zero", "nover.dll", 0, 0, kInstalled, true},
      {"unversioned-recorded-1.2.3.4", "nover.dll", kMS, kLS, kInstalled, false},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    std::string target = dir + "\\system\\" + c.name + ".dll";
    if (c.library) install(c.library, target, kInstalled);
    lines.push_back(line(backup, target, c.ms, c.ls, c.recorded));
  }
  // Restoring into a directory that is gone fails without a word.
  std::string nowhere = dir + "\\gone\\x.dll";
  lines.push_back(line(backup, nowhere, 0, 0, kInstalled));
  writePackage(lines);

  e2e::Process p;
  HWND progress = startConfirmed(p);
  ASSERT_NE(progress, nullptr);
  answerQuestion(p, progress, IDYES);
  finish(p, progress);

  for (const Case& c : cases)
    EXPECT_EQ(state(dir + "\\system\\" + c.name + ".dll", backupBytes), c.restored ? "backup" : "installed") << c.name;
  EXPECT_FALSE(e2e::FileExists(dir + "\\gone"));
}

// A target another program holds without read sharing cannot be opened:
// the copy is tried, fails, and the target stays as it was.
TEST_F(Backups, ALockedTargetIsLeftUnharmed) {
  std::string target = dir + "\\system\\locked.dll";
  install("ver-1-2-3-4.dll", target, kInstalled);
  HANDLE hold = CreateFileA(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  writePackage({line(backup, target, kMS, kLS, kInstalled)});
  e2e::Process p;
  HWND progress = startConfirmed(p);
  ASSERT_NE(progress, nullptr);
  answerQuestion(p, progress, IDYES);
  finish(p, progress);
  CloseHandle(hold);
  EXPECT_EQ(state(target, backupBytes), "installed");
}

TEST_F(Backups, TheAnswerNoRestoresNothing) {
  std::string missing = dir + "\\system\\missing.dll";
  std::string same = dir + "\\system\\same.dll";
  install("ver-1-2-3-4.dll", same, kInstalled);
  writePackage({line(backup, missing, kMS, kLS, kInstalled), line(backup, same, kMS, kLS, kInstalled)});
  e2e::Process p;
  HWND progress = startConfirmed(p);
  ASSERT_NE(progress, nullptr);
  answerQuestion(p, progress, IDNO);
  finish(p, progress);
  EXPECT_EQ(state(missing, backupBytes), "missing");
  EXPECT_EQ(state(same, backupBytes), "installed");
}

// No question in a silent run, and no restore: a question would hold the
// run until the timeout.
TEST_F(Backups, ASilentRunRestoresNothing) {
  std::string missing = dir + "\\system\\missing.dll";
  std::string same = dir + "\\system\\same.dll";
  install("ver-1-2-3-4.dll", same, kInstalled);
  writePackage({line(backup, missing, kMS, kLS, kInstalled), line(backup, same, kMS, kLS, kInstalled)});
  EXPECT_EQ(e2e::RunToEnd(exe, "/SILENT /NOREMOVE"), 1u);
  EXPECT_EQ(state(missing, backupBytes), "missing");
  EXPECT_EQ(state(same, backupBytes), "installed");
  EXPECT_EQ(state(backup, backupBytes), "backup");
}

// A section that is only a line end asks nothing: the run goes straight on
// to the summary.
TEST_F(Backups, ALoneLineEndAsksNothing) {
  writePackage({""});
  e2e::Process p;
  HWND progress = startConfirmed(p);
  ASSERT_NE(progress, nullptr);
  finish(p, progress);
}

// A version.dll left beside the uninstaller (and beside vemo-pack.exe) is
// never the one that reads versions: both take the library from the system
// directory. An override makes Wine search for version.dll as Windows
// searches for a library that is not a known one, the program's directory
// first (set for the three programs of this test alone); the control program, which imports version.dll by name, shows
// the plant is live. Under Wine the planted copy is still mapped into every window-using program, ours too, because
// Wine's own user32 imports version.dll by name; on Windows nothing loads it at all.
class PlantedVersionLibrary : public Backups {
 protected:
  void SetUp() override {
    Backups::SetUp();
    std::string top = e2e::StubPath().substr(0, e2e::StubPath().find_last_of('\\'));
    for (const char* name : {"version.dll", "imports_version.exe"})
      ASSERT_TRUE(CopyFileA((top + "\\planted\\" + name).c_str(), (dir + "\\" + name).c_str(), FALSE)) << name;
    tool = dir + "\\vemo-pack.exe";
    ASSERT_TRUE(CopyFileA((top + "\\vemo-pack.exe").c_str(), tool.c_str(), FALSE));
    for (const char* program : kPrograms) e2e::SetWineDllOrder(program, "version", "native,builtin");
  }
  void TearDown() override {
    for (const char* program : kPrograms) e2e::SetWineDllOrder(program, "version", "");
  }
  bool called() { return e2e::FileExists(dir + "\\planted-version-dll-called"); }
  bool loaded() { return e2e::FileExists(dir + "\\planted-version-dll-loaded"); }
  void forgetMarkers() {
    DeleteFileA((dir + "\\planted-version-dll-called").c_str());
    DeleteFileA((dir + "\\planted-version-dll-loaded").c_str());
  }

  static constexpr const char* kPrograms[] = {"imports_version.exe", "uninstall.exe", "vemo-pack.exe"};
  std::string tool;
};

TEST_F(PlantedVersionLibrary, IsNeverUsedAndTheRestoreStillComparesVersions) {
  EXPECT_EQ(e2e::RunToEnd(dir + "\\imports_version.exe", "\"" + library("ver-1-2-3-4.dll") + "\""), 1u);
  ASSERT_TRUE(called()) << "the planted library is not live: a program importing version.dll did not use it";
  forgetMarkers();

  // Restored only when the target's version really reads as 1.2.3.4: with
  // the planted functions every target would read as unversioned.
  std::string same = dir + "\\system\\same.dll", newer = dir + "\\system\\newer.dll";
  install("ver-1-2-3-4.dll", same, kInstalled);
  install("ver-1-2-3-4.dll", newer, kInstalled);
  writePackage({line(backup, same, kMS, kLS, kInstalled), line(backup, newer, kMS, 0x00030005, kInstalled)});

  e2e::Captured preview = e2e::RunCaptured(tool, "preview --answer yes --json \"" + exe + "\"", dir);
  EXPECT_EQ(preview.code, 0u) << preview.err;
  EXPECT_FALSE(called()) << "vemo-pack.exe read versions through the planted library";
  if (!e2e::UnderWine()) {
    EXPECT_FALSE(loaded()) << "vemo-pack.exe loaded the planted library";
  }
  forgetMarkers();

  e2e::Process p;
  HWND progress = startConfirmed(p);
  ASSERT_NE(progress, nullptr);
  answerQuestion(p, progress, IDYES);
  finish(p, progress);
  EXPECT_EQ(state(same, backupBytes), "backup");
  EXPECT_EQ(state(newer, backupBytes), "installed");
  EXPECT_FALSE(called()) << "the uninstaller read versions through the planted library";
  if (!e2e::UnderWine()) {
    EXPECT_FALSE(loaded()) << "the uninstaller loaded the planted library";
  }
}

}  // namespace
