// Shared files end to end: real SharedDLLs counts under HKEY_LOCAL_MACHINE,
// silent runs, and the prompt answered button by button.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver.h"

namespace {

const char kSharedKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
const char kPromptTitle[] = "Remove shared file";
const char kProduct[] = "Shared Demo";
const int kQuestionId = 1003;
const int kYes = 1005, kNo = 1006, kYesToAll = 1007, kNoToAll = 1008;
const int kSummary = 1001, kClose = 1017;

std::string question(const std::string& path) {
  return "Shared file " + path + " doesn't seem to be used by any programs. Do you want to remove this file?";
}

void deleteCount(const std::string& name) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSharedKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, name.c_str());
  RegCloseKey(key);
}

// "missing", or the count.
std::string count(const std::string& name) {
  bool found = false;
  DWORD value = e2e::ReadDword(HKEY_LOCAL_MACHINE, kSharedKey, name, &found);
  return found ? std::to_string(value) : "missing";
}

class SharedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = e2e::NewTestDir();
    exe = dir + "\\uninstall.exe";
  }
  void TearDown() override {
    for (const std::string& name : names) deleteCount(name);
  }
  // A shared file of this installation, with its count (or none).
  std::string sharedFile(const std::string& name, bool hasCount, DWORD value,
                         DWORD attributes = FILE_ATTRIBUTE_ARCHIVE) {
    std::string path = dir + "\\system\\" + name;
    e2e::MakeFile(path, "shared " + name, attributes);
    names.push_back(path);
    if (hasCount) e2e::SetDword(HKEY_LOCAL_MACHINE, kSharedKey, path, value);
    return path;
  }
  void writePackage(const std::vector<std::string>& shared) {
    pack::PackageSpec pkg;
    pkg.productName = kProduct;
    pkg.shared = shared;
    e2e::WriteUninstaller(exe, pkg);
  }
  // Starts a GUI run and answers the confirmation; returns the progress window.
  HWND startConfirmed(e2e::Process& p) {
    p = e2e::Start(exe, "/NOREMOVE");
    return e2e::ConfirmAndWaitProgress(p, kProduct);
  }
  // The prompt that asks about this path.
  HWND waitPrompt(const e2e::Process& p, const std::string& path) {
    HWND found = nullptr;
    e2e::WaitFor(
        [&] {
          for (HWND w : e2e::VisibleWindows(p))
            if (e2e::WindowText(w) == kPromptTitle && e2e::ItemText(w, kQuestionId) == question(path)) found = w;
          return found != nullptr;
        },
        10000);
    return found;
  }
  // The summary appears only once no prompt is waiting any more.
  void finish(e2e::Process& p, HWND progress) {
    EXPECT_TRUE(e2e::WaitItemText(progress, kSummary, "Uninstallation successful.")) << "a prompt is still open?";
    e2e::Click(progress, kClose);
    unsigned code = 0;
    ASSERT_TRUE(e2e::WaitExit(p, 10000, &code));
    EXPECT_EQ(code, 1u);
  }

  std::string dir, exe;
  std::vector<std::string> names;
};

TEST_F(SharedFiles, ASilentRunLowersCountsAndRemovesUnusedFiles) {
  std::string five = sharedFile("five.dll", true, 5);
  std::string two = sharedFile("two.dll", true, 2);
  std::string one = sharedFile("one.dll", true, 1);
  std::string zero = sharedFile("zero.dll", true, 0);
  std::string none = sharedFile("none.dll", false, 0);
  std::string readOnly = sharedFile("readonly.dll", true, 1, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  std::string largest = sharedFile("largest.dll", true, 0xFFFFFFFFu);
  std::string twice = sharedFile("twice.dll", true, 3);
  writePackage({five, two, one, zero, none, readOnly, largest, twice, twice});

  EXPECT_EQ(e2e::RunToEnd(exe, "/SILENT /NOREMOVE"), 1u);

  EXPECT_EQ(count(five), "4");
  EXPECT_EQ(count(two), "1");
  EXPECT_EQ(count(largest), "4294967294");
  EXPECT_EQ(count(twice), "1");
  for (const std::string& kept : {five, two, largest, twice}) EXPECT_TRUE(e2e::FileExists(kept)) << kept;
  for (const std::string& gone : {one, zero, none, readOnly}) {
    EXPECT_FALSE(e2e::FileExists(gone)) << gone;
    EXPECT_EQ(count(gone), "missing") << gone;
  }
}

// Two unused files, a.dll with count 1 and b.dll without a value: the first
// answer decides a.dll and whether b.dll is asked about at all.
TEST_F(SharedFiles, EachButtonOfThePromptEndsItWithItsAnswer) {
  struct Case {
    const char* button;
    int id;
    bool aKept;
    int secondAnswer;  // 0: b.dll must not be asked about
    bool bKept;
  } cases[] = {
      {"Yes", kYes, false, kNo, true},
      {"No", kNo, true, kYes, false},
      {"Yes to all", kYesToAll, false, 0, false},
      {"No to all", kNoToAll, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    SetUp();
    std::string a = sharedFile("a.dll", true, 1);
    std::string b = sharedFile("b.dll", false, 0);
    writePackage({a, b});

    e2e::Process p;
    HWND progress = startConfirmed(p);
    ASSERT_NE(progress, nullptr);
    HWND prompt = waitPrompt(p, a);
    ASSERT_NE(prompt, nullptr) << "no prompt for " << a;
    EXPECT_EQ(GetWindow(prompt, GW_OWNER), progress);
    EXPECT_FALSE(IsWindowEnabled(progress)) << "the prompt is modal";
    EXPECT_EQ(e2e::ItemText(prompt, c.id), c.button);
    e2e::Click(prompt, c.id);

    if (c.secondAnswer) {
      HWND next = waitPrompt(p, b);
      ASSERT_NE(next, nullptr) << "no prompt for " << b;
      e2e::Click(next, c.secondAnswer);
    }
    finish(p, progress);

    EXPECT_EQ(e2e::FileExists(a), c.aKept);
    EXPECT_EQ(count(a), c.aKept ? "0" : "missing");
    EXPECT_EQ(e2e::FileExists(b), c.bKept);
    EXPECT_EQ(count(b), c.bKept ? "0" : "missing");
    TearDown();
    names.clear();
  }
}

// Escape, the close box and the system menu's Close all arrive before the
// answer No; had any of them ended the prompt, its result would have
// removed the file.
TEST_F(SharedFiles, EscapeAndTheCloseBoxLeaveThePromptOpen) {
  std::string a = sharedFile("a.dll", true, 1);
  writePackage({a});
  e2e::Process p;
  HWND progress = startConfirmed(p);
  ASSERT_NE(progress, nullptr);
  HWND prompt = waitPrompt(p, a);
  ASSERT_NE(prompt, nullptr);
  e2e::PressEscape(prompt);
  e2e::CloseWindow(prompt);
  PostMessageA(prompt, WM_SYSCOMMAND, SC_CLOSE, 0);
  e2e::Click(prompt, kNo);
  finish(p, progress);
  EXPECT_TRUE(e2e::FileExists(a));
  EXPECT_EQ(count(a), "0");
}

TEST_F(SharedFiles, CountsAboveOneAreLoweredWithoutAPrompt) {
  std::string five = sharedFile("five.dll", true, 5);
  std::string two = sharedFile("two.dll", true, 2);
  writePackage({five, two, two});
  e2e::Process p;
  HWND progress = startConfirmed(p);
  ASSERT_NE(progress, nullptr);
  // The second line for two.dll finds 1 and asks.
  HWND prompt = waitPrompt(p, two);
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(count(five), "4");
  EXPECT_EQ(count(two), "1");
  e2e::Click(prompt, kNo);
  finish(p, progress);
  EXPECT_EQ(count(two), "0");
  EXPECT_TRUE(e2e::FileExists(five));
  EXPECT_TRUE(e2e::FileExists(two));
}

// An empty line is a path too: the prompt names an empty file, and No
// writes the count under the empty name, the key's default value.
TEST_F(SharedFiles, AnEmptyLineIsAskedAboutAsAnEmptyPath) {
  bool hadDefault = false;
  e2e::ReadDword(HKEY_LOCAL_MACHINE, kSharedKey, "", &hadDefault);
  ASSERT_FALSE(hadDefault) << "the SharedDLLs key has a default value of its own";
  names.push_back("");
  writePackage({""});
  e2e::Process p;
  HWND progress = startConfirmed(p);
  ASSERT_NE(progress, nullptr);
  HWND prompt = waitPrompt(p, "");
  ASSERT_NE(prompt, nullptr);
  e2e::Click(prompt, kNo);
  finish(p, progress);
  EXPECT_EQ(count(""), "0");
}

}  // namespace
