// What a whole run does with its progress window, against the in-memory
// Windows: when the window opens, the pump after each mark, the summary
// state, and the end of the run, also when the window is closed while the
// phases run.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/journal_calls.h"
#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/writer.h"
#include "support/builders.h"
#include "run/uninstaller_main.h"
#include "text/byte_string.h"
#include "ui/pump.h"

namespace {

const char kModule[] = "C:\\app\\uninstall.exe";
const unsigned kPing = OS_WM_USER + 7;  // a message only the tests post

// The journal lines of the window and its queue, in order.
std::vector<std::string> windowTrace() {
  const char* kinds[] = {"CreateDialogParamA", "SetDlgItemTextA",  "ShowWindow",  "EnableWindow", "SendDlgItemMessageA",
                         "SetFocus",           "DispatchMessageA", "GetMessageA", "WaitMessage"};
  std::vector<std::string> out;
  for (const std::string& line : instrument::Described())
    for (const char* kind : kinds)
      if (line.compare(0, strlen(kind), kind) == 0 && (line.size() == strlen(kind) || line[strlen(kind)] == ' '))
        out.push_back(line);
  return out;
}

bool journalHas(const std::string& prefix) {
  for (const std::string& line : instrument::Described())
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

class RunWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    clearFailures();
    ByteString("x").substring(0, 1);  // the scratch string lives from its first use on
    blocks = fake::LiveBlocks();
  }
  void TearDown() override {
    clearFailures();
    EXPECT_EQ(fake::LiveBlocks(), blocks) << "strings left behind";
  }
  static void clearFailures() {
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
    failedRegistryKeys.assign((const char*)nullptr);
  }

  // An installation of one file in one directory and one key.
  static pack::PackageSpec installation() {
    fake::AddFile("C:\\app\\data.txt", "d");
    fake::AddKey(OS_HKEY_CURRENT_USER, "Software\\Demo");
    pack::PackageSpec pkg;
    pkg.productName = "Demo";
    pkg.files = {"C:\\app\\data.txt"};
    pkg.directories = {"C:\\app\\data"};
    fake::AddDirectory("C:\\app\\data");
    pack::RegRoots roots;
    roots.root[1].subkeys = {support::Chain("Software\\Demo", pack::RegKey())};
    pkg.registry = pack::EncodeRegistrySection(roots);
    return pkg;
  }

  static int run(const pack::PackageSpec& pkg) {
    fake::AddFile(kModule, pack::BuildUninstaller("MZ stub", pkg));
    return UninstallerMain(nullptr);
  }

  static const fake::Control& item(int id) {
    const fake::Control* c = fake::FindControl(0, id);
    EXPECT_NE(c, nullptr) << "control " << id;
    static const fake::Control none = {0, "", false, false, false};
    return c ? *c : none;
  }

  int blocks = 0;
};

TEST_F(RunWindow, OpensWithTheStatusTextAndPumpsAfterItAndAfterEachMark) {
  pack::PackageSpec pkg = installation();
  // A message waits each time the run should let the window breathe.
  fake::SetHook([](const std::string& event) {
    if (event.compare(0, 11, "ShowWindow ") == 0 || event.compare(0, 20, "SetDlgItemTextA 1016") == 0)
      fake::PostThreadMessage(kPing);
  });
  EXPECT_EQ(run(pkg), 1);

  // A pump takes the waiting message and dispatches it.
  const std::vector<std::string> pump = {"GetMessageA " + std::to_string(kPing) + " 0",
                                         "DispatchMessageA " + std::to_string(kPing)};
  std::vector<std::string> expected = {"CreateDialogParamA 102",
                                       "SetDlgItemTextA 1016 \"Removing Demo from your system...\""};
  expected.insert(expected.end(), pump.begin(), pump.end());
  for (int id : {1014, 1013, 1012, 1011, 1010}) {
    expected.push_back("ShowWindow " + std::to_string(id) + " 1");
    expected.insert(expected.end(), pump.begin(), pump.end());
  }
  for (const char* line : {
           "EnableWindow 1017 1",
           "SendDlgItemMessageA 1017 244 1 1",  // BM_SETSTYLE BS_DEFPUSHBUTTON, redraw
           "SetFocus 1017", "SetDlgItemTextA 1001 \"Uninstallation successful.\"", "WaitMessage",
           "GetMessageA 18 1",  // the quit request, code 1
       })
    expected.push_back(line);
  EXPECT_EQ(windowTrace(), expected);
  ASSERT_EQ(fake::WindowCount(), 1);
  EXPECT_EQ(fake::WindowAt(0).owner, nullptr);
}

TEST_F(RunWindow, TheSummaryOffersDetailsWhenAnythingOfAnyKindStayed) {
  struct Case {
    const char* what;
    void (*spoil)();  // makes one item of the installation stay
    const char* summary;
  };
  const Case cases[] = {
      {"nothing", [] {}, "Uninstallation successful."},
      {"a file", [] { fake::HoldOpen("C:\\app\\data.txt", OS_FILE_SHARE_READ); },
       "Uninstallation successful.\nSome elements couldn't be removed."},
      {"a directory", [] { fake::AddFile("C:\\app\\data\\unlisted.txt"); },
       "Uninstallation successful.\nSome elements couldn't be removed."},
      {"a key", [] { fake::AddKey(OS_HKEY_CURRENT_USER, "Software\\Demo\\Unlisted"); },
       "Uninstallation successful.\nSome elements couldn't be removed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    clearFailures();
    pack::PackageSpec pkg = installation();
    c.spoil();
    EXPECT_EQ(run(pkg), 1);
    ASSERT_EQ(fake::WindowCount(), 1);
    bool failed = strcmp(c.what, "nothing") != 0;
    EXPECT_EQ(item(1001).text, c.summary);
    for (int id : {1014, 1013, 1012, 1011, 1010}) EXPECT_TRUE(item(id).visible) << "marker " << id;
    EXPECT_TRUE(item(1017).enabled);
    EXPECT_TRUE(item(1017).defaultButton);
    EXPECT_EQ(fake::WindowAt(0).focusId, 1017);
    EXPECT_EQ(item(1000).visible, failed);
    EXPECT_EQ(item(1000).enabled, failed);
    fake::ReleaseHolds();
  }
}

TEST_F(RunWindow, ASilentRunOpensNoWindowAtAll) {
  pack::PackageSpec pkg = installation();
  fake::AddFile("C:\\app\\data\\unlisted.txt");  // something stays: still no window
  fake::SetCommandLine("uninstall.exe /SILENT");
  EXPECT_EQ(run(pkg), 1);
  EXPECT_EQ(fake::WindowCount(), 0);
  EXPECT_EQ(windowTrace(), std::vector<std::string>{});
}

// The close box works while the phases run. Its quit request is taken out of
// the queue by the next pump; the phases still run to their end and the
// program ends with the request's code, without a summary nobody would see.
TEST_F(RunWindow, ClosingTheWindowWhileThePhasesRunEndsTheRunAfterThem) {
  const char* moments[] = {"SetDlgItemTextA 1016", "ShowWindow 1014 1", "ShowWindow 1013 1",
                           "ShowWindow 1012 1",    "ShowWindow 1011 1", "ShowWindow 1010 1"};
  for (const char* moment : moments) {
    SCOPED_TRACE(moment);
    fake::Reset();
    pack::PackageSpec pkg = installation();
    std::string when = moment;
    fake::SetHook([when](const std::string& event) {
      if (event.compare(0, when.size(), when) == 0) fake::PostThreadMessage(OS_WM_QUIT, 1);
    });
    EXPECT_EQ(run(pkg), 1);
    EXPECT_FALSE(fake::Exists("C:\\app\\data.txt"));
    EXPECT_FALSE(fake::Exists("C:\\app\\data"));
    EXPECT_FALSE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Software\\Demo"));
    EXPECT_FALSE(journalHas("SetDlgItemTextA 1001")) << "a summary after the window was closed";
    EXPECT_EQ(fake::WaitMessageCalls(), 0) << "waited for a quit request that was already taken";
  }
}

TEST_F(RunWindow, AQuitRequestAfterTheLastPumpEndsTheFinalLoop) {
  pack::PackageSpec pkg = installation();
  // The close arrives while the registry phase works, after the last mark.
  fake::SetHook([](const std::string& event) {
    if (event.compare(0, 13, "RegDeleteKeyA") == 0) fake::PostThreadMessage(OS_WM_QUIT, 1);
  });
  EXPECT_EQ(run(pkg), 1);
  EXPECT_TRUE(journalHas("SetDlgItemTextA 1001 \"Uninstallation successful.\""));
  EXPECT_EQ(fake::WaitMessageCalls(), 0);
}

// The final loop hands the progress window what is its own and translates
// everything else before dispatching it.
TEST_F(RunWindow, TheFinalLoopTranslatesEachMessageBeforeDispatchingIt) {
  pack::PackageSpec pkg = installation();
  // One message arrives while the summary waits for the user.
  fake::SetHook([](const std::string& event) {
    static bool posted = false;
    if (event == "WaitMessage" && !posted) {
      posted = true;
      fake::PostThreadMessage(kPing);
    }
  });
  ASSERT_TRUE(instrument::Install());
  instrument::StartJournal();
  EXPECT_EQ(run(pkg), 1);
  std::vector<std::string> calls = JournalCalls({instrument::kGetMessageA, instrument::kIsDialogMessageA,
                                                 instrument::kTranslateMessage, instrument::kDispatchMessageA},
                                                JournalFind(instrument::kWaitMessage));
  instrument::Uninstall();
  EXPECT_EQ(calls, (std::vector<std::string>{"GetMessageA", "IsDialogMessageA", "TranslateMessage", "DispatchMessageA",
                                             "GetMessageA"}));
}

class Pump : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    uintptr_t code;
    TakePumpedQuit(&code);  // forget what an earlier test left
  }
};

TEST_F(Pump, ReturnsAtOnceWhenNothingWaits) {
  PumpMessages();
  EXPECT_EQ(instrument::Described(), std::vector<std::string>{});
  EXPECT_EQ(fake::WaitMessageCalls(), 0);
  uintptr_t code = 0;
  EXPECT_FALSE(TakePumpedQuit(&code));
}

TEST_F(Pump, DispatchesWhatWaitsAndStopsAtAQuitRequestWhichItTakesOut) {
  fake::PostThreadMessage(OS_WM_USER + 1);
  fake::PostThreadMessage(OS_WM_USER + 2);
  fake::PostThreadMessage(OS_WM_QUIT, 1);
  fake::PostThreadMessage(OS_WM_USER + 3);
  PumpMessages();
  EXPECT_EQ(windowTrace(),
            (std::vector<std::string>{"GetMessageA 1025 0", "DispatchMessageA 1025", "GetMessageA 1026 0",
                                      "DispatchMessageA 1026", "GetMessageA 18 1"}));
  // What came after the request is still waiting; the request itself is gone.
  OsMsg msg;
  ASSERT_TRUE(g_os->PeekMessageA(&msg, nullptr, 0, 0, OS_PM_REMOVE));
  EXPECT_EQ(msg.message, OS_WM_USER + 3);
  EXPECT_FALSE(g_os->PeekMessageA(&msg, nullptr, 0, 0, OS_PM_REMOVE));

  uintptr_t code = 0;
  EXPECT_TRUE(TakePumpedQuit(&code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(TakePumpedQuit(&code)) << "reported once";
}

// Keyboard input reaches the windows as characters only through
// TranslateMessage: each message is translated, then dispatched.
TEST_F(Pump, TranslatesEachMessageBeforeDispatchingIt) {
  fake::PostThreadMessage(OS_WM_USER + 1);
  fake::PostThreadMessage(OS_WM_USER + 2);
  fake::PostThreadMessage(OS_WM_QUIT, 1);
  ASSERT_TRUE(instrument::Install());
  instrument::StartJournal();
  PumpMessages();
  std::vector<std::string> calls =
      JournalCalls({instrument::kGetMessageA, instrument::kTranslateMessage, instrument::kDispatchMessageA});
  instrument::Uninstall();
  EXPECT_EQ(calls, (std::vector<std::string>{"GetMessageA", "TranslateMessage", "DispatchMessageA", "GetMessageA",
                                             "TranslateMessage", "DispatchMessageA", "GetMessageA"}));
  uintptr_t code = 0;
  EXPECT_TRUE(TakePumpedQuit(&code));
}

}  // namespace
