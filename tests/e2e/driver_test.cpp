// The driver itself: a whole run through every window a user sees when
// nothing goes wrong, so that a driver fault shows here first.
#include <gtest/gtest.h>

#include "driver.h"

namespace {

TEST(Driver, DrivesAWholeRunFromConfirmationToClose) {
  std::string dir = e2e::NewTestDir();
  std::string exe = dir + "\\uninstall.exe";
  e2e::MakeFile(dir + "\\app\\data.txt");
  pack::PackageSpec pkg;
  pkg.productName = "Driver Demo";
  pkg.files = {dir + "\\app\\data.txt"};
  pkg.directories = {dir + "\\app"};
  e2e::WriteUninstaller(exe, pkg);

  e2e::Process p = e2e::Start(exe, "/NOREMOVE");
  HWND box = e2e::WaitWindow(p, "Velmor Uninstaller");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(e2e::MessageBoxText(box), "This will remove Driver Demo from your system, do you want to continue?");
  e2e::Click(box, IDYES);
  ASSERT_TRUE(e2e::WaitGone(box));

  HWND progress = e2e::WaitWindow(p, "Velmor Uninstaller");
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(e2e::WaitItemText(progress, 1001, "Uninstallation successful."));
  EXPECT_TRUE(e2e::WaitFor([&] { return e2e::SummaryShown(progress); }, 5000));
  EXPECT_FALSE(e2e::ItemVisible(progress, 1000));
  EXPECT_FALSE(e2e::FileExists(dir + "\\app"));
  e2e::Click(progress, 1017);
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(p, 10000, &code));
  EXPECT_EQ(code, 1u);
}

}  // namespace
