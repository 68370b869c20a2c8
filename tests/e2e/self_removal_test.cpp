// The uninstaller's own executable: deleted at the next start of Windows,
// through the system's pending list or, when the system refuses, through
// wininit.ini. Under Wine, `wineboot -r` stands in for that start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver.h"

#include <sddl.h>  // after windows.h, which driver.h brings

namespace {

// Relative to HKEY_LOCAL_MACHINE. pendingDeletions reads its value from this key, and
// SessionManagerDenied closes the same key to writes.
const char kSessionManager[] = "System\\CurrentControlSet\\Control\\Session Manager";

// Only Wine's ntdll.dll exports wine_get_version, so finding the export answers the question.
bool underWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

std::string lower(std::string s) {
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

std::string windowsFile(const char* name) {
  char dir[MAX_PATH] = {0};
  GetWindowsDirectoryA(dir, MAX_PATH);
  return std::string(dir) + "\\" + name;
}

// The file must exist: GetShortPathNameA fails on a missing one and the zeroed buffer then gives
// an empty string. The test therefore takes these names before the restart deletes anything.
std::string shortPath(const std::string& path) {
  char buffer[MAX_PATH] = {0};
  GetShortPathNameA(path.c_str(), buffer, MAX_PATH);
  return buffer;
}

// The files the system will delete at the next start: the sources of the
// PendingFileRenameOperations pairs whose target is empty, without "\??\".
std::vector<std::string> pendingDeletions() {
  std::vector<std::string> out;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return out;
  DWORD type = 0, size = 0;
  std::string data;
  // The first call only asks for the size. A missing value means nothing is pending, so data stays
  // empty and so does the result.
  if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    data.resize(size);
    RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, &type, (BYTE*)&data[0], &size);
    data.resize(size);
    EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
  }
  RegCloseKey(key);
  std::vector<std::string> strings;
  for (size_t i = 0; i < data.size();) {
    size_t end = data.find('\0', i);
    if (end == std::string::npos) end = data.size();
    strings.push_back(data.substr(i, end - i));
    i = end + 1;
  }
  // Steps by two to keep source and target together. In the example above the pair at 0 yields
  // c:\a, and the third string, left by the list's own terminator, has no partner and is passed
  // over.
  for (size_t i = 0; i + 1 < strings.size(); i += 2)
    if (strings[i + 1].empty() && strings[i].compare(0, 4, "\\??\\") == 0) out.push_back(lower(strings[i].substr(4)));
  return out;
}

// Both sides are compared in lower case, since Windows paths ignore case and the system may record
// another spelling.
bool pendingDeletion(const std::string& path) {
  for (const std::string& p : pendingDeletions())
    if (p == lower(path)) return true;
  return false;
}

std::string demoUninstaller(const std::string& dir) {
  std::string exe = dir + "\\uninstall.exe";
  pack::PackageSpec pkg;
  pkg.productName = "Self Removal Demo";
  e2e::WriteUninstaller(exe, pkg);
  return exe;
}

TEST(SelfRemoval, ARunLeavesItsExecutableToTheNextStart) {
  std::string exe = demoUninstaller(e2e::NewTestDir());
  e2e::Process p = e2e::Start(exe);
  HWND box = e2e::WaitWindow(p, "Velmor Uninstaller");
  ASSERT_NE(box, nullptr);
  e2e::Click(box, IDYES);
  // The confirmation and the progress window share one title. Without this wait the next
  // WaitWindow could return the confirmation again.
  ASSERT_TRUE(e2e::WaitGone(box));
  HWND progress = e2e::WaitWindow(p, "Velmor Uninstaller");
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(e2e::WaitItemText(progress, 1001, "Uninstallation successful."));
  // Recorded before the summary is shown, while the program still runs.
  EXPECT_TRUE(pendingDeletion(exe));
  e2e::Click(progress, 1017);
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(p, 10000, &code));
  EXPECT_EQ(code, 1u);
  // The pending entry acts only at a restart, so the file must outlive the process.
  EXPECT_TRUE(e2e::FileExists(exe));

  if (!underWine()) GTEST_SKIP() << "the restart needs Wine";
  ASSERT_TRUE(e2e::SimulateRestart()) << "wineboot -r did not end";
  EXPECT_FALSE(e2e::FileExists(exe));
  EXPECT_FALSE(pendingDeletion(exe));
}

TEST(SelfRemoval, NoRemoveLeavesTheExecutable) {
  std::string exe = demoUninstaller(e2e::NewTestDir());
  // A missing file reads as empty both before and after the run, so the comparison also catches a
  // wininit.ini that the run created with content.
  std::string ini = e2e::ReadFileBytes(windowsFile("wininit.ini"));
  EXPECT_EQ(e2e::RunToEnd(exe, "/SILENT /NOREMOVE"), 1u);
  EXPECT_FALSE(pendingDeletion(exe));
  EXPECT_EQ(e2e::ReadFileBytes(windowsFile("wininit.ini")), ini);
}

// Denies setting values on the Session Manager key, so that MoveFileExA
// cannot record a pending deletion; puts the old access back when done.
class SessionManagerDenied {
 public:
  // The handle is opened with WRITE_DAC before the access list changes and keeps that right
  // afterwards, which is what lets Restore undo the change. A step that fails leaves applied_
  // false, and the test asserts on it.
  SessionManagerDenied() {
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, READ_CONTROL | WRITE_DAC, &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD size = 0;
    RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, nullptr, &size);
    saved_.resize(size);
    if (RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, saved_.data(), &size) != ERROR_SUCCESS) return;
    PSECURITY_DESCRIPTOR deny = nullptr;
    // Entries are checked in order, so the denial has to precede the grant. 0x6 joins
    // KEY_SET_VALUE (2) and KEY_CREATE_SUB_KEY (4); reading stays allowed for everyone.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(D;;0x6;;;WD)(A;;KA;;;WD)", SDDL_REVISION_1, &deny,
                                                              nullptr))
      return;
    applied_ = RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, deny) == ERROR_SUCCESS;
    LocalFree(deny);
  }
  ~SessionManagerDenied() { Restore(); }
  bool applied() const { return applied_; }
  // May run twice: the test calls it early and the destructor calls it again, finding applied_
  // false and key_ null. The destructor's call matters when an ASSERT leaves the test first.
  void Restore() {
    if (applied_) RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, saved_.data());
    applied_ = false;
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
  std::vector<BYTE> saved_;
  bool applied_ = false;
};

// Keeps the machine's wininit.ini (and the .bak a restart leaves) out of
// the test and puts them back afterwards.
class WininitSetAside {
 public:
  // had_ is kept apart from the bytes so that an empty file comes back as an empty file and a
  // missing one stays missing.
  WininitSetAside() {
    for (int i = 0; i < 2; ++i) {
      had_[i] = e2e::FileExists(paths_[i]);
      if (had_[i]) bytes_[i] = e2e::ReadFileBytes(paths_[i]);
      DeleteFileA(paths_[i].c_str());
    }
  }
  ~WininitSetAside() {
    for (int i = 0; i < 2; ++i) {
      DeleteFileA(paths_[i].c_str());
      if (had_[i]) e2e::WriteBytes(paths_[i], bytes_[i]);
    }
  }

 private:
  std::string paths_[2] = {windowsFile("wininit.ini"), windowsFile("wininit.bak")};
  bool had_[2] = {false, false};
  std::string bytes_[2];
};

TEST(SelfRemoval, WhenTheSystemRefusesWininitCarriesTheDeletion) {
  struct Case {
    const char* name;
    bool existing;  // another program already has a section there
  };
  for (const Case& c : {Case{"no wininit.ini", false}, Case{"wininit.ini with a section", true}}) {
    SCOPED_TRACE(c.name);
    std::string dir = e2e::NewTestDir();
    std::string exe = demoUninstaller(dir);
    std::string other = dir + "\\other program.dat";
    e2e::MakeFile(other);
    WininitSetAside aside;
    std::string ini = windowsFile("wininit.ini");
    std::string before = "[boot]\r\nx=1\r\n[rename]\r\nNUL=" + shortPath(other) + "\r\n";
    if (c.existing) e2e::WriteBytes(ini, before);

    SessionManagerDenied denied;
    ASSERT_TRUE(denied.applied());
    // Proves that the denial works before the run relies on it. If this call succeeded, the run
    // could take the pending list and the checks on wininit.ini would mean nothing.
    ASSERT_FALSE(MoveFileExA(other.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) << "the key still takes writes";
    EXPECT_EQ(e2e::RunToEnd(exe, "/SILENT"), 1u);
    denied.Restore();

    EXPECT_FALSE(pendingDeletion(exe));
    std::string entry = "NUL=" + shortPath(exe);
    // In an existing section the new entry goes directly below the header, ahead of the other
    // program's line, and the header keeps its spelling. A new file ends without a line break.
    EXPECT_EQ(e2e::ReadFileBytes(ini),
              c.existing ? "[boot]\r\nx=1\r\n[rename]\r\n" + entry + "\r\nNUL=" + shortPath(other) + "\r\n"
                         : "[Rename]\r\n" + entry);

    if (!underWine()) GTEST_SKIP() << "the restart needs Wine";
    ASSERT_TRUE(e2e::SimulateRestart()) << "wineboot -r did not end";
    EXPECT_FALSE(e2e::FileExists(exe));
    // The other file was named only in the prepared wininit.ini, so it goes in the second case and
    // stays in the first.
    EXPECT_EQ(e2e::FileExists(other), !c.existing);
    EXPECT_FALSE(e2e::FileExists(ini));
  }
}

}  // namespace
