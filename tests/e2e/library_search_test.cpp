// Where the uninstaller's process takes the libraries the system loads for
// it after the start: from the system directory, never from the folder the
// uninstaller sits in (a download folder, a share), where anyone may have
// left a library of the same name.
//
// Measured under Wine 8: the theme library (uxtheme.dll) is loaded when the
// first window opens, by name. With "native,builtin" for it Wine searches
// as Windows does for a library that is not a known one, the program's own
// folder first; a program that leaves the search order as it is (the
// control) then loads a copy planted beside it, while the uninstaller,
// which restricts the search to the system directory first thing, loads
// the system's. Without that restriction it loads the plant.
#include <gtest/gtest.h>

#include <string>

#include "driver.h"

namespace {

class LibrarySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = e2e::NewTestDir();
    std::string top = e2e::StubPath().substr(0, e2e::StubPath().find_last_of('\\'));
    // The planted library marks its loading in its own folder.
    ASSERT_TRUE(CopyFileA((top + "\\planted\\version.dll").c_str(), (dir + "\\uxtheme.dll").c_str(), FALSE));
    pack::PackageSpec pkg;
    pkg.productName = "Library Search";
    e2e::WriteUninstaller(dir + "\\uninstall.exe", pkg);
    ASSERT_TRUE(CopyFileA(e2e::ProgramPath("opens_window").c_str(), (dir + "\\opens_window.exe").c_str(), FALSE));
    for (const char* program : kPrograms) e2e::SetWineDllOrder(program, "uxtheme", "native,builtin");
  }
  void TearDown() override {
    for (const char* program : kPrograms) e2e::SetWineDllOrder(program, "uxtheme", "");
  }
  bool plantLoaded() { return e2e::FileExists(dir + "\\planted-version-dll-loaded"); }

  static constexpr const char* kPrograms[] = {"uninstall.exe", "opens_window.exe"};
  std::string dir;
};

TEST_F(LibrarySearch, ALibraryBesideTheUninstallerIsNotLoadedWhenItsWindowsOpen) {
  EXPECT_EQ(e2e::RunToEnd(dir + "\\opens_window.exe"), 0u);
  if (!plantLoaded()) GTEST_SKIP() << "this system loads no theme library by name beside a program";
  ASSERT_TRUE(DeleteFileA((dir + "\\planted-version-dll-loaded").c_str()));

  // The confirmation is a window, so the theme library; No ends the run.
  e2e::Process p = e2e::Start(dir + "\\uninstall.exe");
  HWND box = e2e::WaitMessageBox(p, "This will remove Library Search from your system, do you want to continue?");
  ASSERT_NE(box, nullptr) << e2e::DescribeWindows(p.pid);
  PostMessageA(box, WM_COMMAND, IDNO, 0);
  unsigned code = 99;
  ASSERT_TRUE(e2e::WaitExit(p, 30000, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(plantLoaded()) << "the uninstaller loaded the library planted beside it";
}

}  // namespace
