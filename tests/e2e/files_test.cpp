// Deleting the listed files and removing the listed directories with the
// real uninstall.exe on a real prefix, and how what stays is reported.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver.h"

namespace {

const char kCaption[] = "Velmor Uninstaller";

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// Another process holding `path` open with `share` until the end of the
// scope (hold_open.exe, released through its marker file).
class Holder {
 public:
  Holder(const std::string& path, DWORD share) : marker_(path + ".holding") {
    DeleteFileA(marker_.c_str());
    process_ = e2e::Start(e2e::ProgramPath("hold_open"),
                          inQuotes(path) + " " + std::to_string(share) + " " + inQuotes(marker_));
    ready_ = e2e::WaitFor([&] { return e2e::FileExists(marker_); }, 10000);
    EXPECT_TRUE(ready_) << "hold_open did not take " << path;
  }
  ~Holder() { Release(); }
  void Release() {
    if (!process_.process) return;
    DeleteFileA(marker_.c_str());
    unsigned code = 0;
    EXPECT_TRUE(e2e::WaitExit(process_, 10000, &code)) << "hold_open did not let go";
    EXPECT_EQ(code, 0u);
  }
  bool ready() const { return ready_; }

 private:
  std::string marker_;
  e2e::Process process_;
  bool ready_ = false;
};

// The package text with the CR LF of the line before `nextMarker` taken
// away, so that the section before it ends in a line without CR LF.
std::string withoutLastLineEnd(std::string text, const std::string& nextMarker) {
  size_t at = text.find(nextMarker);
  EXPECT_TRUE(at != std::string::npos && at >= 2 && text.compare(at - 2, 2, "\r\n") == 0) << nextMarker;
  if (at != std::string::npos && at >= 2) text.erase(at - 2, 2);
  return text;
}

void writeUninstaller(const std::string& exe, const std::string& packageText) {
  e2e::WriteBytes(exe, pack::AppendPackage(e2e::ReadStub(), pack::BuildPackageBlock(packageText)));
}

TEST(FilesRun, TheListedFilesAndDirectoriesGo) {
  const std::string dir = e2e::NewTestDir();
  const std::string exe = dir + "\\uninstall.exe";
  e2e::MakeFile(dir + "\\ro.txt", "x", FILE_ATTRIBUTE_READONLY);
  e2e::MakeFile(dir + "\\hidden.txt", "x", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  e2e::MakeFile(dir + "\\ab");
  e2e::MakeFile(dir + "\\abc");
  e2e::MakeFile(dir + "\\last.txt");
  e2e::MakeDirectory(dir + "\\outer\\inner");
  e2e::MakeDirectory(dir + "\\empty");

  pack::PackageSpec pkg;
  pkg.productName = "FilesRun";
  pkg.files = {dir + "\\ro.txt", dir + "\\hidden.txt", dir + "\\missing.txt", dir + "\\nodir\\x.txt",
               // Relative, so taken from the current directory the run
               // starts with: two bytes are skipped, three are acted on.
               "ab", "abc", dir + "\\last.txt"};
  pkg.directories = {dir + "\\outer", dir + "\\outer\\inner", dir + "\\empty"};
  std::string text = pack::BuildPackageText(pkg);
  text = withoutLastLineEnd(text, "Directories:\r\n");
  text = withoutLastLineEnd(text, "Registry:\r\n");
  writeUninstaller(exe, text);

  // The uninstaller inherits our current directory.
  char previous[MAX_PATH] = {0};
  GetCurrentDirectoryA(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
  e2e::Process p = e2e::Start(exe, "/SILENT /NOREMOVE");
  SetCurrentDirectoryA(previous);
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(p, 20000, &code)) << "the run did not end";
  EXPECT_EQ(code, 1u);

  for (const char* gone : {"ro.txt", "hidden.txt", "abc", "last.txt", "outer\\inner", "empty"})
    EXPECT_FALSE(e2e::FileExists(dir + "\\" + gone)) << gone;
  // Listed before its subdirectory, it was not empty yet when its turn came.
  for (const char* kept : {"ab", "outer", "uninstall.exe"}) EXPECT_TRUE(e2e::FileExists(dir + "\\" + kept)) << kept;
}

TEST(FilesRun, WhatStaysIsListedInTheDetailsWindow) {
  const std::string dir = e2e::NewTestDir();
  const std::string exe = dir + "\\uninstall.exe";
  const std::string app = dir + "\\app";
  const std::string locked = app + "\\held\\locked.dat";
  const std::string open = app + "\\shared\\open.dat";
  e2e::MakeFile(app + "\\done.txt");
  e2e::MakeFile(app + "\\ro.txt", "x", FILE_ATTRIBUTE_READONLY);
  e2e::MakeFile(locked);
  e2e::MakeFile(open);
  e2e::MakeDirectory(app + "\\outer\\inner");

  pack::PackageSpec pkg;
  pkg.productName = "FilesDetails";
  // Gone already (2 and 3) is no failure: only what stays is listed.
  pkg.files = {app + "\\done.txt", app + "\\ro.txt", app + "\\missing.txt", app + "\\nodir\\x.txt", locked, open};
  pkg.directories = {app + "\\outer", app + "\\outer\\inner", app + "\\held", app + "\\shared", app};
  e2e::WriteUninstaller(exe, pkg);

  // One holder refuses deletion; the other allows it, so its file is
  // deleted but stays in its directory while it is held.
  Holder lockedHolder(locked, FILE_SHARE_READ | FILE_SHARE_WRITE);
  Holder openHolder(open, FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_TRUE(lockedHolder.ready() && openHolder.ready());

  e2e::Process p = e2e::Start(exe, "/NOREMOVE");
  HWND box = e2e::WaitDialog(p, kCaption, 0xFFFF);
  ASSERT_NE(box, nullptr) << "no confirmation";
  e2e::Click(box, IDYES);
  HWND progress = e2e::WaitDialog(p, kCaption, 1016);
  ASSERT_NE(progress, nullptr) << "no progress window";
  ASSERT_TRUE(e2e::WaitFor([&] { return e2e::SummaryShown(progress); }, 20000)) << "no summary";

  EXPECT_EQ(e2e::ItemText(progress, 1001), "Uninstallation successful.\nSome elements couldn't be removed.");
  EXPECT_TRUE(e2e::ItemVisible(progress, 1000));
  EXPECT_TRUE(e2e::ItemEnabled(progress, 1000));
  e2e::Click(progress, 1000);
  HWND details = e2e::WaitDialog(p, "Details", 1009);
  ASSERT_NE(details, nullptr) << "no Details window";
  EXPECT_EQ(e2e::ItemText(details, 1009), "Couldn't delete following files:\r\n" + locked + "\r\n\r\n" +
                                              "Couldn't remove following directories:\r\n" + app + "\\outer\r\n" + app +
                                              "\\held\r\n" + app + "\\shared\r\n" + app + "\r\n");
  e2e::Click(details, IDOK);
  EXPECT_TRUE(e2e::WaitGone(details));
  e2e::Click(progress, 1017);
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(p, 10000, &code)) << "Close did not end the run";
  EXPECT_EQ(code, 1u);

  EXPECT_TRUE(e2e::FileExists(locked));
  EXPECT_FALSE(e2e::FileExists(app + "\\done.txt"));
  EXPECT_FALSE(e2e::FileExists(app + "\\ro.txt"));
  EXPECT_FALSE(e2e::FileExists(app + "\\outer\\inner"));
  EXPECT_TRUE(e2e::FileExists(app + "\\outer"));
  // The deleted one goes with its last handle.
  openHolder.Release();
  EXPECT_FALSE(e2e::FileExists(open));
}

}  // namespace
