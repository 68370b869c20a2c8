/*
 * Drives the step that runs a program before removal, on a fake system that records process
 * starts, waits and windows. The first tests call RunAndWait and RunPreRemovalStep directly:
 * RunAndWait gives 0 for exit code zero or a quit message, -1 when the program cannot start and 1
 * otherwise, and the step turns 0 into false. The order of system calls is read back from a
 * journal, which has to be started before the call under test. The last tests build a whole
 * uninstaller and check that the same results stop or continue a full run.
 */
#include "run/pre_removal.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/journal_calls.h"
#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/writer.h"
#include "run/uninstaller_main.h"

namespace {

const char kProgram[] = "C:\\Program Files\\Tool\\before removal.exe";

// The calls of the wait, in order, without the rest of the journal.
std::string waitTrace() {
  // No kind is the beginning of another, so a journal line is taken at most once. The wait's line
  // is cut at " mask=", leaving the bare name; the message calls keep their numbers, as in
  // "GetMessageA 1024 0".
  std::string out;
  const char* kinds[] = {"MsgWaitForMultipleObjects", "GetMessageA", "DispatchMessageA", "Sleep", "GetExitCodeProcess"};
  for (const std::string& line : instrument::Described())
    for (const char* kind : kinds)
      if (line.compare(0, strlen(kind), kind) == 0) {
        size_t space = line.find(" mask=");
        out += (out.empty() ? "" : ", ") + (space == std::string::npos ? line : line.substr(0, space));
      }
  return out;
}

class PreRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    // The scratch string behind substring lives from its first use on.
    ByteString("x").substring(0, 1);
    blocks = fake::LiveBlocks();
  }
  // Runs after the test body's locals are gone, so the strings of each PackageHeader must have
  // freed their blocks by then.
  void TearDown() override {
    EXPECT_EQ(fake::OpenHandles(), 0) << "process or thread handle left open";
    EXPECT_EQ(fake::LiveBlocks(), blocks) << "strings left behind";
  }
  int blocks = 0;
};

// The program ends with 1, so the step returns true whether it ran or not; the number of starts
// tells the cases apart. An unset mode and the exact texts 100 and 101 hold the program back,
// while "0100" and "100 " start it: the mode is compared as text, not as a number.
TEST_F(PreRemoval, TheModeDecidesWhetherTheProgramStarts) {
  struct Case {
    std::string mode;
    std::string program;
    bool started;
  };
  const Case cases[] = {
      {"", kProgram, false},    {"100", kProgram, false}, {"101", kProgram, false}, {"0100", kProgram, true},
      {"1", kProgram, true},    {"100 ", kProgram, true}, {" 101", kProgram, true}, {"10", kProgram, true},
      {"1000", kProgram, true}, {"102", kProgram, true},  {"run", kProgram, true},  {"0100", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode '" + c.mode + "', program '" + c.program + "'");
    fake::Reset();
    fake::AddProgram(kProgram, 1);
    PackageHeader header;
    if (!c.mode.empty()) header.preRemovalMode.assign(c.mode.c_str());
    if (!c.program.empty()) header.preRemovalProgram.assign(c.program.c_str());
    EXPECT_TRUE(RunPreRemovalStep(header));
    EXPECT_EQ(fake::ProcessStarts().size(), c.started ? 1u : 0u);
  }
}

TEST_F(PreRemoval, ExitCodeZeroStopsTheRunAnyOtherLetsItGoOn) {
  const struct {
    u32 exitCode;
    int result;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {0xFFFFFFFFu, 1}, {OS_STILL_ACTIVE, 1}};
  // 0xFFFFFFFF comes back as 1, not as -1, which is kept for a program that did not start.
  // OS_STILL_ACTIVE as a real exit code counts as plain nonzero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitCode);
    fake::Reset();
    fake::AddProgram(kProgram, c.exitCode);
    EXPECT_EQ(RunAndWait(kProgram), c.result);
    PackageHeader header;
    header.preRemovalMode.assign("1");
    header.preRemovalProgram.assign(kProgram);
    EXPECT_EQ(RunPreRemovalStep(header), c.result != 0);
  }
}

TEST_F(PreRemoval, StartsTheFileByItsNameAloneWithAnEmptyEnvironment) {
  fake::AddProgram(kProgram, 1);
  instrument::StartJournal();
  EXPECT_EQ(RunAndWait(kProgram), 1);
  ASSERT_EQ(fake::ProcessStarts().size(), 1u);
  const fake::ProcessStart& s = fake::ProcessStarts()[0];
  EXPECT_EQ(s.application, kProgram);  // unquoted, though it holds spaces
  EXPECT_TRUE(s.commandLineNull);
  EXPECT_TRUE(s.securityNull);
  EXPECT_EQ(s.inheritHandles, 0);
  EXPECT_EQ(s.flags, OS_CREATE_DEFAULT_ERROR_MODE);
  // The length is given because the text is two NUL bytes, an ANSI environment block with no
  // variables; without it the string would be empty.
  EXPECT_EQ(s.environment, std::string("\0\0", 2));
  EXPECT_TRUE(s.directoryNull);
  EXPECT_EQ(s.startupCb, 68u);
  EXPECT_TRUE(s.startupRestZero);

  ASSERT_EQ(fake::WaitCalls().size(), 1u);
  const fake::WaitCall& w = fake::WaitCalls()[0];
  EXPECT_EQ(w.count, 1u);
  EXPECT_TRUE(w.processHandle);
  // Zero lets either the process or a message end the wait; with wait-all set, the process's end
  // alone would not.
  EXPECT_EQ(w.waitAll, 0);
  EXPECT_EQ(w.milliseconds, OS_INFINITE);
  EXPECT_EQ(w.wakeMask, 0xFFu);
  EXPECT_EQ(waitTrace(), "MsgWaitForMultipleObjects, Sleep 50, GetExitCodeProcess");
}

TEST_F(PreRemoval, AProgramThatCannotStartGivesMinusOneAndTheRunGoesOn) {
  fake::AddFile("C:\\tools\\readme.txt", "text");
  fake::AddDirectory("C:\\tools\\folder.exe");
  const char* paths[] = {"C:\\tools\\missing.exe", "C:\\nowhere\\missing.exe", "C:\\tools\\readme.txt",
                         "C:\\tools\\folder.exe"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    instrument::StartJournal();
    EXPECT_EQ(RunAndWait(path), -1);
    // No wait, pause or exit code read follows a failed start, as there is no process to ask.
    EXPECT_EQ(waitTrace(), "");
    PackageHeader header;
    header.preRemovalMode.assign("1");
    header.preRemovalProgram.assign(path);
    EXPECT_TRUE(RunPreRemovalStep(header));
  }
  EXPECT_TRUE(fake::MessageBoxes().empty());
}

TEST_F(PreRemoval, EachWakeUpHandlesOneMessage) {
  fake::AddProgram(kProgram, 1);
  // Two messages at one wake-up, then a wake-up that finds nothing new.
  fake::QueueWakeDuringWait({OS_WM_USER, OS_WM_USER + 1});
  fake::QueueWakeDuringWait({});
  instrument::StartJournal();
  EXPECT_EQ(RunAndWait(kProgram), 1);
  // The first wake-up brings both messages, but just 1024 is taken. The second brings nothing new,
  // yet 1025 is still queued and gets handled. The third wait ends with the process.
  EXPECT_EQ(waitTrace(),
            "MsgWaitForMultipleObjects, GetMessageA 1024 0, DispatchMessageA 1024, "
            "MsgWaitForMultipleObjects, GetMessageA 1025 0, DispatchMessageA 1025, "
            "MsgWaitForMultipleObjects, Sleep 50, GetExitCodeProcess");
}

TEST_F(PreRemoval, AWakeUpWithNothingWaitingWaitsAgain) {
  fake::AddProgram(kProgram, 1);
  fake::QueueWakeDuringWait({});
  instrument::StartJournal();
  // A GetMessageA here would block on a real queue; the fake answers it
  // with WM_QUIT, which would turn the result into 0.
  EXPECT_EQ(RunAndWait(kProgram), 1);
  EXPECT_EQ(waitTrace(), "MsgWaitForMultipleObjects, MsgWaitForMultipleObjects, Sleep 50, GetExitCodeProcess");
}

// The result is 0 though the program would have ended with 1, so a quit counts like exit code
// zero. "GetMessageA 18 7" is the quit message with its parameter; no dispatch, pause or exit code
// read follows it.
TEST_F(PreRemoval, QuitDuringTheWaitStopsAtOnce) {
  fake::AddProgram(kProgram, 1);
  fake::QueueMessageDuringWait(OS_WM_USER);
  fake::QueueMessageDuringWait(OS_WM_QUIT, 7);
  instrument::StartJournal();
  EXPECT_EQ(RunAndWait(kProgram), 0);
  EXPECT_EQ(waitTrace(),
            "MsgWaitForMultipleObjects, GetMessageA 1024 0, DispatchMessageA 1024, "
            "MsgWaitForMultipleObjects, GetMessageA 18 7");
}

TEST_F(PreRemoval, EachMessageOfTheWaitIsTranslatedThenDispatched) {
  fake::AddProgram(kProgram, 1);
  fake::QueueMessageDuringWait(OS_WM_USER);
  fake::QueueMessageDuringWait(OS_WM_USER + 1);
  ASSERT_TRUE(instrument::Install());
  instrument::StartJournal();
  EXPECT_EQ(RunAndWait(kProgram), 1);
  // waitTrace leaves out TranslateMessage, so the order is read from the instrumented calls
  // instead, and copied out before the instrumentation is removed.
  std::vector<std::string> calls =
      JournalCalls({instrument::kGetMessageA, instrument::kTranslateMessage, instrument::kDispatchMessageA});
  instrument::Uninstall();
  EXPECT_EQ(calls, (std::vector<std::string>{"GetMessageA", "TranslateMessage", "DispatchMessageA", "GetMessageA",
                                             "TranslateMessage", "DispatchMessageA"}));
}

TEST_F(PreRemoval, AFailedWaitReadsTheExitCodeAfterThePause) {
  // The program is still running when the wait fails: STILL_ACTIVE, so 1
  // even for a program that would have ended with 0.
  fake::AddProgram(kProgram, 0);
  fake::SetWaitFails(true);
  instrument::StartJournal();
  EXPECT_EQ(RunAndWait(kProgram), 1);
  EXPECT_EQ(waitTrace(), "MsgWaitForMultipleObjects, Sleep 50, GetExitCodeProcess");
}

// The program's code of 0 would stop the run; since it cannot be read, the result is 1 instead.
TEST_F(PreRemoval, AnExitCodeThatCannotBeReadLetsTheRunGoOn) {
  fake::AddProgram(kProgram, 0);
  fake::SetGetExitCodeFails(true);
  EXPECT_EQ(RunAndWait(kProgram), 1);
}

// --- the step inside a whole run

const char kModule[] = "C:\\app\\uninstall.exe";
const char kInstalled[] = "C:\\app\\data.bin";

class PreRemovalRun : public PreRemoval {
 protected:
  // Puts an uninstaller carrying the package at kModule, next to the one file it lists. With
  // programThere false the program's path stays unregistered, so the start fails and exitCode is
  // unused.
  void install(const std::string& commandLine, u32 exitCode, bool programThere = true) {
    pack::PackageSpec pkg;
    pkg.productName = "Tool";
    pkg.preRemovalMode = "1";
    pkg.preRemovalProgram = kProgram;
    pkg.files = {kInstalled};
    fake::SetCommandLine(commandLine);
    fake::AddFile(kModule, pack::BuildUninstaller("MZ-stub", pkg));
    fake::AddFile(kInstalled, "data");
    if (programThere) fake::AddProgram(kProgram, exitCode);
  }
};

TEST_F(PreRemovalRun, ExitCodeZeroEndsTheRunQuietlyWithNothingRemoved) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "with windows");
    fake::Reset();
    install(silent ? "uninstall.exe /silent" : "uninstall.exe", 0);
    // Taken after install and before the run, so the comparisons below cover the uninstaller and
    // the installed file alike.
    std::vector<std::string> tree = fake::ListTree();
    std::vector<std::string> registry = fake::DumpRegistry();
    EXPECT_EQ(UninstallerMain(nullptr), 0);
    EXPECT_EQ(fake::ProcessStarts().size(), 1u);
    EXPECT_EQ(fake::ListTree(), tree);
    EXPECT_EQ(fake::DumpRegistry(), registry);
    EXPECT_TRUE(fake::PendingDeletions().empty());
    EXPECT_EQ(fake::WindowCount(), 0);
    // Only the confirmation question of a run with windows.
    EXPECT_EQ(fake::MessageBoxes().size(), silent ? 0u : 1u);
  }
}

TEST_F(PreRemovalRun, OtherResultsLetTheRunGoOnWithoutAWord) {
  const struct {
    const char* name;
    bool silent;
    u32 exitCode;
    bool programThere;
  } cases[] = {{"exit 1", true, 1, true},
               {"exit -1", true, 0xFFFFFFFFu, true},
               {"missing program", true, 0, false},
               {"exit 2 with windows", false, 2, true},
               {"missing program with windows", false, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    install(c.silent ? "uninstall.exe /SILENT" : "uninstall.exe", c.exitCode, c.programThere);
    EXPECT_EQ(UninstallerMain(nullptr), 1);
    // One start is counted even when the program is absent, so the fake records attempts, not
    // successes.
    EXPECT_EQ(fake::ProcessStarts().size(), 1u);
    EXPECT_FALSE(fake::Exists(kInstalled));
    EXPECT_EQ(fake::PendingDeletions(), std::vector<std::string>{kModule});
    // Nothing but the confirmation question; the progress window follows.
    EXPECT_EQ(fake::MessageBoxes().size(), c.silent ? 0u : 1u);
    EXPECT_EQ(fake::WindowCount(), c.silent ? 0 : 1);
  }
}

}  // namespace
