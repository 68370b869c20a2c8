// The registry phase and the privilege pre-check of a real uninstall.exe on
// Wine's real registry, with keys that refuse access for real (their DACL).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "driver.h"
#include "support/builders.h"

namespace {

using pack::RegKey;
using pack::RegValue;
using support::Key;

const char kCaption[] = "Velmor Uninstaller";
const char kPrivileges[] =
    "You don't have required privileges to uninstall this software. Please have your system administrator (or "
    "other user with higher privileges) uninstall this software.";
const int kMarkers[] = {1014, 1013, 1012, 1011, 1010};

// The records down to `path` (every key on the way kept), with `inside` as
// the subkeys of its last key.
std::vector<RegKey> Below(const std::string& path, std::vector<RegKey> inside) {
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t end = path.find('\\', start);
    names.push_back(path.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<RegKey> level = std::move(inside);
  for (size_t i = names.size(); i-- > 0;) level = {Key(0, names[i], {}, level)};
  return level;
}

// The visible window of the process with this title that holds control id.
HWND WaitDialog(const e2e::Process& p, int id) {
  HWND found = nullptr;
  e2e::WaitFor(
      [&] {
        for (HWND w : e2e::VisibleWindows(p))
          if (e2e::WindowText(w) == kCaption && GetDlgItem(w, id)) {
            found = w;
            return true;
          }
        return false;
      },
      10000);
  return found;
}

// Ends the program when a test stops early.
struct Running {
  e2e::Process p;
  ~Running() { e2e::Kill(p); }
};

class RegistryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = e2e::NewTestDir();
    base_ = e2e::NewTestKey();
  }
  void TearDown() override {
    e2e::RestoreKeyAccess();
    e2e::DeleteKeyTree(HKEY_CURRENT_USER, base_);
  }
  std::string key(const std::string& name) const { return base_ + "\\" + name; }
  std::string line(const std::string& name) const { return "HKEY_CURRENT_USER\\" + base_ + "\\" + name + "\r\n"; }

  std::string dir_, base_;
};

TEST_F(RegistryRun, RemovesTheTreeAndListsTheKeysThatStay) {
  const std::string exe = dir_ + "\\uninstall.exe";
  e2e::SetString(HKEY_CURRENT_USER, key("App"), "Path", "C:\\app");
  e2e::SetString(HKEY_CURRENT_USER, key("App"), "Keep", "k");
  e2e::SetString(HKEY_CURRENT_USER, key("App"), "", "default");
  e2e::SetDword(HKEY_CURRENT_USER, key("App\\Clean"), "X", 1);
  e2e::MakeKey(HKEY_CURRENT_USER, key("App\\Sub\\Stray"));
  // The same tree under HKEY_LOCAL_MACHINE, a root walked later.
  const std::string machine = "Software\\VemoE2E\\" + base_.substr(base_.find_last_of('\\') + 1);
  e2e::SetDword(HKEY_LOCAL_MACHINE, machine + "\\Machine", "V", 1);

  pack::RegRoots roots;
  roots.root[1].subkeys =
      Below(base_, {Key(1, "Missing", {{"Path", 1}}, {Key(1, "App", {{"Keep", 1}})}),
                    Key(1, "App", {{"Path", 1}, {"Keep", 0}, {"", 1}}, {Key(1, "Clean", {{"X", 1}}), Key(1, "Sub")}),
                    Key(2, "APP", {}, {Key(1, "SUB")})});  // the same path again: no second line
  roots.root[2].subkeys = Below(machine, {Key(1, "Machine", {{"V", 1}})});
  pack::PackageSpec pkg;
  pkg.productName = "RegistryRun";
  pkg.registry = pack::EncodeRegistrySection(roots);
  e2e::WriteUninstaller(exe, pkg);

  Running run{e2e::Start(exe, "/NOREMOVE")};
  HWND box = WaitDialog(run.p, 0xFFFF);
  ASSERT_NE(box, nullptr) << "no confirmation";
  e2e::Click(box, IDYES);
  HWND progress = WaitDialog(run.p, 1016);
  ASSERT_NE(progress, nullptr) << "no progress window";
  ASSERT_TRUE(e2e::WaitFor([&] { return e2e::SummaryShown(progress); }, 20000)) << "no summary";
  EXPECT_EQ(e2e::ItemText(progress, 1001), "Uninstallation successful.\nSome elements couldn't be removed.");
  e2e::Click(progress, 1000);
  HWND details = e2e::WaitWindow(run.p, "Details");
  ASSERT_NE(details, nullptr) << "no Details window";
  EXPECT_EQ(e2e::ItemText(details, 1009),
            "Couldn't delete following registry keys:\r\n" + line("App\\Sub") + line("App"));
  e2e::Click(details, IDOK);
  EXPECT_TRUE(e2e::WaitGone(details));
  e2e::Click(progress, 1017);
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(run.p, 10000, &code));
  EXPECT_EQ(code, 1u);

  EXPECT_FALSE(e2e::ValueExists(HKEY_CURRENT_USER, key("App"), "Path"));
  EXPECT_FALSE(e2e::ValueExists(HKEY_CURRENT_USER, key("App"), ""));
  EXPECT_TRUE(e2e::ValueExists(HKEY_CURRENT_USER, key("App"), "Keep"));
  EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, key("App\\Clean")));
  EXPECT_TRUE(e2e::KeyExists(HKEY_CURRENT_USER, key("App\\Sub\\Stray")));
  EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, key("Missing")));
  EXPECT_FALSE(e2e::KeyExists(HKEY_LOCAL_MACHINE, machine + "\\Machine"));
  EXPECT_TRUE(e2e::KeyExists(HKEY_LOCAL_MACHINE, machine));
  e2e::DeleteKeyTree(HKEY_LOCAL_MACHINE, machine);
}

TEST_F(RegistryRun, AKeyThatCannotBeChangedStopsTheRunBeforeAnything) {
  struct Case {
    const char* what;
    bool readToo;
    std::vector<RegValue> listed;  // the locked key's values in the package
  } cases[] = {
      {"write refused, a value listed", false, {{"Setting", 0}}},
      {"everything refused", true, {}},
  };
  for (const Case& c : cases) {
    for (bool silent : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (silent ? ", silent" : ""));
      const std::string file = dir_ + "\\installed.txt";
      e2e::MakeFile(file);
      e2e::SetDword(HKEY_CURRENT_USER, key("Open"), "V", 1);
      e2e::DenyKeyAccess(HKEY_CURRENT_USER, key("Locked"), c.readToo);
      pack::RegRoots roots;
      roots.root[1].subkeys = Below(base_, {Key(1, "Open", {{"V", 1}}), Key(1, "Locked", c.listed)});
      pack::PackageSpec pkg;
      pkg.productName = "RegistryLocked";
      pkg.files = {file};
      pkg.registry = pack::EncodeRegistrySection(roots);
      const std::string exe = dir_ + "\\uninstall.exe";
      e2e::WriteUninstaller(exe, pkg);

      Running run{e2e::Start(exe, silent ? "/SILENT /NOREMOVE" : "/NOREMOVE")};
      if (!silent) {
        HWND box = WaitDialog(run.p, 0xFFFF);
        ASSERT_NE(box, nullptr) << "no confirmation";
        e2e::Click(box, IDYES);
        ASSERT_TRUE(e2e::WaitGone(box));
        HWND progress = WaitDialog(run.p, 1016);
        ASSERT_NE(progress, nullptr) << "no progress window";
        HWND message = nullptr;
        ASSERT_TRUE(e2e::WaitFor(
            [&] {
              for (HWND w : e2e::VisibleWindows(run.p))
                if (w != progress && GetDlgItem(w, 0xFFFF)) message = w;
              return message != nullptr;
            },
            10000))
            << "no privilege message";
        EXPECT_EQ(e2e::MessageBoxText(message), kPrivileges);
        EXPECT_EQ(e2e::WindowText(message), kCaption);
        EXPECT_EQ(GetWindow(message, GW_OWNER), progress);
        EXPECT_EQ(e2e::ItemText(progress, 1016), "Removing RegistryLocked from your system...");
        for (int marker : kMarkers) EXPECT_FALSE(e2e::ItemVisible(progress, marker)) << marker;
        e2e::Click(message, IDOK);
      }
      unsigned code = 99;
      ASSERT_TRUE(e2e::WaitExit(run.p, 20000, &code)) << "the run did not end";
      EXPECT_EQ(code, 0u);
      EXPECT_TRUE(e2e::FileExists(file));
      EXPECT_TRUE(e2e::ValueExists(HKEY_CURRENT_USER, key("Open"), "V"));
      e2e::RestoreKeyAccess();
    }
  }
}

TEST_F(RegistryRun, ARefusedKeyWhoseEntryEndsADamagedSectionStillStopsTheRun) {
  // The section ends right after the refused key's name, or inside it: the
  // key can still be named and opened, and refuses.
  for (bool withNul : {true, false}) {
    SCOPED_TRACE(withNul ? "the section ends after the name" : "the name has no NUL");
    const std::string file = dir_ + "\\installed.txt";
    e2e::MakeFile(file);
    e2e::DenyKeyAccess(HKEY_CURRENT_USER, key("Lk"), true);
    pack::RegRoots roots;
    roots.root[1].subkeys = Below(base_, {Key(1, "Lk")});
    std::string section = pack::EncodeRegistrySection(roots);
    pack::PackageSpec pkg;
    pkg.productName = "RegistryCut";
    pkg.files = {file};
    pkg.registry = section.substr(0, section.rfind(std::string("Lk\0", 3)) + (withNul ? 3 : 2));
    const std::string exe = dir_ + "\\uninstall.exe";
    e2e::WriteUninstaller(exe, pkg);

    EXPECT_EQ(e2e::RunToEnd(exe, "/SILENT /NOREMOVE"), 0u) << "the check let the run go on";
    EXPECT_TRUE(e2e::FileExists(file));
    e2e::RestoreKeyAccess();
  }
}

TEST_F(RegistryRun, AKeyThatOnlyRefusesWritingIsGoneThroughReadOnly) {
  e2e::SetDword(HKEY_CURRENT_USER, key("ReadOnly\\Inner"), "V", 1);
  e2e::DenyKeyAccess(HKEY_CURRENT_USER, key("ReadOnly"), false);
  pack::RegRoots roots;
  roots.root[1].subkeys = Below(base_, {Key(1, "ReadOnly", {}, {Key(1, "Inner", {{"V", 1}})})});
  pack::PackageSpec pkg;
  pkg.productName = "RegistryReadOnly";
  pkg.registry = pack::EncodeRegistrySection(roots);
  const std::string exe = dir_ + "\\uninstall.exe";
  e2e::WriteUninstaller(exe, pkg);

  // Exit code 1: the check passed and the run went to its end.
  EXPECT_EQ(e2e::RunToEnd(exe, "/SILENT /NOREMOVE"), 1u);
  EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, key("ReadOnly\\Inner")));
  // Emptied, it is deleted through its parent's handle.
  EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, key("ReadOnly")));
}

TEST_F(RegistryRun, TheWindows95FamilyMakesNoCheck) {
  // Wine's version setting goes by file name: a name of this test's own
  // keeps other uninstallers running meanwhile on Windows NT.
  const std::string name = "regwin98.exe";
  const std::string exe = dir_ + "\\" + name;
  const std::string file = dir_ + "\\installed.txt";
  e2e::MakeFile(file);
  e2e::SetDword(HKEY_CURRENT_USER, key("Open"), "V", 1);
  e2e::DenyKeyAccess(HKEY_CURRENT_USER, key("Locked"), true);
  pack::RegRoots roots;
  roots.root[1].subkeys = Below(base_, {Key(1, "Open", {{"V", 1}}), Key(1, "Locked")});
  pack::PackageSpec pkg;
  pkg.productName = "RegistryWin98";
  pkg.files = {file};
  pkg.registry = pack::EncodeRegistrySection(roots);
  e2e::WriteUninstaller(exe, pkg);

  e2e::SetWineVersion(name, "win98");
  unsigned code = e2e::RunToEnd(exe, "/SILENT /NOREMOVE");
  e2e::SetWineVersion(name, "");
  EXPECT_EQ(code, 1u) << "the run stopped at a check";
  EXPECT_FALSE(e2e::FileExists(file));
  EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, key("Open")));
  e2e::RestoreKeyAccess();  // to see it
  EXPECT_TRUE(e2e::KeyExists(HKEY_CURRENT_USER, key("Locked")));
}

}  // namespace
