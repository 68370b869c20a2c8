// The run sequence against the in-memory Windows: the options, every early
// stop with what it shows, the single-instance lock, the confirmation, and
// the order in which the run takes its steps. What the progress window shows
// during and after the phases has its own tests (ui_run_test.cpp).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/writer.h"
#include "run/uninstaller_main.h"
#include "text/byte_string.h"

namespace {

using S = std::string;
using Lines = std::vector<S>;

// The run reads its package from this path and schedules the same path for deletion. The command
// lines and expected traces below spell it out again, so a change here must be made there too.
const char kModule[] = "C:\\app\\uninstall.exe";
const char kCaption[] = "Velmor Uninstaller";
const char kUnreadable[] = "Couldn't read uninstallation information. Aborting.";
const char kOutOfMemory[] = "Out of memory. Aborting.";
const char kCorrupt[] = "Uninstallation information corrupt. Aborting.";
const char kPrivileges[] =
    "You don't have required privileges to uninstall this software. Please have your system "
    "administrator (or other user with higher privileges) uninstall this software.";
// Seven bytes, so a package block placed right after the stub starts at offset 7.
const S kStub = "MZ stub";
OsInstance const kInstance = (OsInstance)(uintptr_t)0x400000;

// Builds the four bytes that end an uninstaller file: the offset of the package block, lowest byte
// first. For offset 7 they are 07 00 00 00.
S trailer(uint32_t offset) {
  S t;
  for (int i = 0; i < 4; ++i) t.push_back((char)(offset >> (8 * i)));
  return t;
}

// The journal lines that start with one of the prefixes, in order.
Lines trace(const std::vector<S>& prefixes) {
  Lines out;
  for (const S& line : instrument::Described())
    for (const S& p : prefixes)
      if (line.compare(0, p.size(), p) == 0) {
        out.push_back(line);
        // A line that matches two prefixes is still listed once, so the result can be compared
        // with an exact sequence.
        break;
      }
  return out;
}

// The match is on the start of the line, so "MoveFileEx" also finds an entry that begins with
// "MoveFileExW".
bool journalHas(const S& prefix) { return !trace({prefix}).empty(); }

// Gives each test an empty fake machine and checks afterwards that the run gave back its memory
// and handles. A test that loops over a table calls fresh() for each case, which also takes a new
// block count, so the final check measures from the last fresh() on.
class Run : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override {
    // The failure lists are globals that outlive the run. They are emptied before the count, or a
    // run that recorded failures would look like a leak.
    clearFailures();
    // Compared with the count from fresh() and not with zero, because the scratch string stays
    // allocated between runs.
    EXPECT_EQ(fake::LiveBlocks(), blocks_) << "strings left behind";
    EXPECT_EQ(fake::OpenHandles(), 0) << "handles left open";
  }

  // A new machine for the next run of a table.
  void fresh() {
    fake::Reset();
    clearFailures();
    ByteString("x").substring(0, 1);  // the scratch string lives from its first use on
    // Counted only after the lists are emptied and the scratch string exists, so that neither
    // shows up as a difference in TearDown.
    blocks_ = fake::LiveBlocks();
  }
  // Empties the three global lists, so that what one run failed to remove is not taken for a
  // failure of the next.
  static void clearFailures() {
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
    failedRegistryKeys.assign((const char*)nullptr);
  }

  // One file, one directory and one key with a value, all of which the run
  // can remove.
  static pack::PackageSpec installation(const S& product = "Demo") {
    // Besides returning the package, this puts the items on the current fake machine. It must
    // therefore be called after fresh(), which would wipe them.
    fake::AddFile("C:\\app\\data.txt", "d");
    fake::AddDirectory("C:\\app\\data");
    fake::SetDword(OS_HKEY_CURRENT_USER, "Software\\Demo", "Path", 1);
    pack::PackageSpec pkg;
    pkg.productName = product;
    pkg.files = {"C:\\app\\data.txt"};
    pkg.directories = {"C:\\app\\data"};
    pack::RegKey demo;
    demo.name = "Demo";
    demo.values = {{"Path", 1}};
    pack::RegKey software;
    software.name = "Software";
    // Software is only the way down to Demo and must stay; in the traces below Demo is the one key
    // deleted.
    software.deleteKey = 0;
    software.subkeys = {demo};
    pack::RegRoots roots;
    // Index 1 is HKEY_CURRENT_USER, the root under which the value was set above. The two have to
    // agree, or the run would look for the key in the wrong place.
    roots.root[1].subkeys = {software};
    pkg.registry = pack::EncodeRegistrySection(roots);
    return pkg;
  }

  // The package is written into the file's bytes here, so a test has to finish changing its spec
  // before this call.
  static void install(const pack::PackageSpec& pkg) { fake::AddFile(kModule, pack::BuildUninstaller(kStub, pkg)); }

  // Returns the exit code: 1 when the run went through its phases, even with failures, and 0 when
  // it stopped early. The default command line has no options, so the confirmation appears; with
  // no answer queued the fake answers it with yes.
  static int run(const S& commandLine = "\"C:\\app\\uninstall.exe\"") {
    fake::SetCommandLine(commandLine);
    // Started right before the run, so that calls made while a test sets up its machine stay out
    // of the traces.
    instrument::StartJournal();
    return UninstallerMain(kInstance);
  }

  // Holds only on a machine where installation() has put its items. The pending deletions count
  // too, because a run that goes through schedules its own executable there.
  static bool nothingRemoved() {
    return fake::Exists("C:\\app\\data.txt") && fake::Exists("C:\\app\\data") &&
           fake::KeyExists(OS_HKEY_CURRENT_USER, "Software\\Demo") && fake::PendingDeletions().empty();
  }

  // Leaves out the executable, which is only scheduled for deletion, and with /NOREMOVE not even
  // that.
  static bool everythingRemoved() {
    return !fake::Exists("C:\\app\\data.txt") && !fake::Exists("C:\\app\\data") &&
           !fake::KeyExists(OS_HKEY_CURRENT_USER, "Software\\Demo");
  }

  static bool showedNothing() { return fake::MessageBoxes().empty() && fake::WindowCount() == 0; }

  int blocks_ = 0;
};

// --- options

TEST_F(Run, OptionsAreFoundAnywhereInAnyCase) {
  struct Case {
    S commandLine;
    bool silent, noRemove;
  } cases[] = {
      {"uninstall.exe", false, false},
      {"uninstall.exe /SILENT", true, false},
      {"uninstall.exe /silent", true, false},
      {"uninstall.exe /Silent /noremove", true, true},
      {"uninstall.exe /NoRemove", false, true},
      {"uninstall.exe x/silentlyy", true, false},  // inside a longer word
      {"uninstall.exe /NOREMOVEX/SILENTX", true, true},
      {"\"C:\\tools /silent\\uninstall.exe\"", true, false},  // the program's own path counts
      {"uninstall.exe /SILEN T -silent /s \\SILENT", false, false},
      {"uninstall.exe /NO REMOVE", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine);
    fresh();
    install(installation());
    EXPECT_EQ(run(c.commandLine), 1);
    EXPECT_EQ(showedNothing(), c.silent);
    // The one pending deletion a run makes is that of its own executable. /NOREMOVE prevents just
    // that; the installed items go either way.
    EXPECT_EQ(fake::PendingDeletions().empty(), c.noRemove);
    EXPECT_TRUE(everythingRemoved());
  }
}

// --- the package's early stops

TEST_F(Run, AnUnusablePackageShowsItsMessageAndStopsBeforeTheLock) {
  const S block = pack::BuildPackageBlock(pack::BuildPackageText(installation()));
  const uint32_t p = (uint32_t)kStub.size();
  S outer = block;
  // One flipped bit in the first byte of the finished block damages the outer layer.
  outer[0] ^= 1;
  S inner = pack::WrapLayer(pack::BuildPackageText(installation()), 9, 9);
  // Here the bit is flipped before the outer layer is wrapped around it in the table below. The
  // outer layer is then intact, and only reading the inner one can find the damage.
  inner[inner.size() - 1] ^= 1;
  // The second row's offset points one byte past the start of the trailer, so no block can begin
  // there. That ends in the out of memory message, not the corrupt one.
  struct Case {
    const char* name;
    S file;  // "<none>": the executable cannot be opened
    const char* message;
  } cases[] = {
      {"no executable", "<none>", kUnreadable},
      {"offset beyond the trailer", kStub + block + trailer(p + (uint32_t)block.size() + 1), kOutOfMemory},
      {"outer layer damaged", kStub + outer + trailer(p), kCorrupt},
      {"inner layer damaged", kStub + pack::WrapLayer(inner, 7, 7) + trailer(p), kCorrupt},
      {"block of 19 bytes", kStub + pack::WrapLayer("123456789", 1, 1) + trailer(p), kCorrupt},
  };
  for (const Case& c : cases) {
    for (bool silent : {false, true}) {
      SCOPED_TRACE(S(c.name) + (silent ? ", silent" : ""));
      fresh();
      // Called for its effect on the machine alone. Without these items nothingRemoved() could not
      // hold.
      installation();
      if (c.file != "<none>") fake::AddFile(kModule, c.file);
      // Taken after the executable is added, so that any file or directory the run creates or
      // removes shows as a difference.
      std::vector<S> before = fake::ListTree();
      EXPECT_EQ(run(silent ? "uninstall.exe /SILENT" : "uninstall.exe"), 0);
      if (silent) {
        EXPECT_TRUE(fake::MessageBoxes().empty());
      } else {
        ASSERT_EQ(fake::MessageBoxes().size(), 1u);
        const fake::MessageBoxShown& box = fake::MessageBoxes()[0];
        EXPECT_EQ(box.text, c.message);
        EXPECT_EQ(box.caption, kCaption);
        EXPECT_EQ(box.type, OS_MB_ICONERROR);
        // No window exists this early, so the box has no owner; the privilege message further down
        // does have one.
        EXPECT_EQ(box.owner, nullptr);
      }
      EXPECT_EQ(fake::WindowCount(), 0);
      EXPECT_TRUE(fake::CreatedMutexes().empty());
      EXPECT_EQ(fake::ListTree(), before);
      EXPECT_TRUE(nothingRemoved());
    }
  }
}

// --- the single-instance lock

TEST_F(Run, TheMutexIsNamedForTheProduct) {
  // Worked through for "Demo/\Two": the slash becomes "//" and the backslash "/b", which gives
  // "Demo///bTwo". "Demo/Two" has no backslash, so it keeps its single slash and the plain "vemo_"
  // start.
  struct Case {
    S product, mutex;
  } cases[] = {
      {"Demo App", "vemo_Demo App_mutex"},
      {"", "vemo__mutex"},
      {"\xE5\xE4\xF6", "vemo_\xE5\xE4\xF6_mutex"},  // as recorded, not folded
      {"Demo/Two", "vemo_Demo/Two_mutex"},
      // A backslash would name an object namespace that does not exist, and
      // no lock would be taken: such names take a form no other name has,
      // each '/' doubled and each '\\' written "/b", so that none two meet.
      {"Demo\\Two", "vemo/Demo/bTwo_mutex"},
      {"Demo/\\Two", "vemo/Demo///bTwo_mutex"},
      {"Demo\\/Two", "vemo/Demo/b//Two_mutex"},
      {"\\", "vemo//b_mutex"},
  };
  for (const Case& c : cases) {
    fresh();
    install(installation(c.product));
    EXPECT_EQ(run("uninstall.exe /SILENT"), 1);
    // The whole list is compared, so a second mutex under another name would fail as well.
    EXPECT_EQ(fake::CreatedMutexes(), Lines{c.mutex}) << c.product;
  }
}

TEST_F(Run, ASecondRunEndsQuietlyAfterReadingThePackage) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "with windows");
    fresh();
    install(installation());
    fake::HoldMutex("vemo_Demo_mutex");
    EXPECT_EQ(run(silent ? "uninstall.exe /SILENT" : "uninstall.exe"), 0);
    EXPECT_TRUE(showedNothing());
    EXPECT_TRUE(nothingRemoved());
    EXPECT_TRUE(fake::ProcessStarts().empty());
    // The executable is opened first because the lock's name contains the product name, which is
    // known only once the package has been read.
    EXPECT_EQ(trace({"CreateFileW", "CreateMutexA"}),
              (Lines{"CreateFileW \"C:\\app\\uninstall.exe\" access=2147483648 share=1 creation=3",
                     "CreateMutexA \"vemo_Demo_mutex\""}));
  }
  // A package that cannot be read says so even then: the lock comes later.
  fresh();
  // Offset 0 points at the stub instead of a package block, so what is read there fails as
  // corrupt.
  fake::AddFile(kModule, kStub + trailer(0));
  fake::HoldMutex("vemo_Demo_mutex");
  EXPECT_EQ(run("uninstall.exe"), 0);
  ASSERT_EQ(fake::MessageBoxes().size(), 1u);
  EXPECT_EQ(fake::MessageBoxes()[0].text, kCorrupt);
}

TEST_F(Run, AMutexThatCannotBeCreatedDoesNotStopTheRun) {
  install(installation());
  instrument::Install();
  instrument::Arm(instrument::kCreateMutexA, 1, OS_ERROR_ACCESS_DENIED);
  EXPECT_EQ(run("uninstall.exe /SILENT"), 1);
  // Shows that the fault was really hit; without it the test would also pass if the run never
  // asked for the mutex.
  EXPECT_EQ(instrument::Armed().fired, 1u);
  instrument::Uninstall();
  EXPECT_TRUE(everythingRemoved());
}

TEST_F(Run, AProductNameWithABackslashStillTakesTheLock) {
  install(installation("Demo\\Two"));
  // This must be the exact name the run forms for the product. Under any other spelling the run
  // would not meet the held lock and would go on to remove things.
  fake::HoldMutex("vemo/Demo/bTwo_mutex");
  EXPECT_EQ(run("uninstall.exe"), 0);
  EXPECT_TRUE(showedNothing());
  EXPECT_TRUE(nothingRemoved());
}

// Without memory for the lock's name the run would take another lock, or
// with "" none at all: it stops before anything is changed.
TEST_F(Run, NoMemoryForTheLocksNameStopsTheRun) {
  // The memory calls that build the name come right before the lock: each
  // of the last ones failing alone.
  install(installation("Demo"));
  instrument::Install();
  run("uninstall.exe /SILENT");
  // After the loop beforeLock is the number of the last reallocation before the mutex. If the
  // mutex comes after the 12th, it is 12, and calls 10, 11 and 12 are failed in turn below.
  u32 reallocs = 0, beforeLock = 0;
  for (const instrument::Entry& e : instrument::Journal()) {
    if (e.call == instrument::kGlobalReAlloc) ++reallocs;
    if (e.call == instrument::kCreateMutexA) beforeLock = reallocs;
  }
  instrument::Uninstall();
  // With fewer than three, beforeLock - 2 would be 0 or wrap around, as the type is unsigned.
  ASSERT_GE(beforeLock, 3u);
  for (u32 nth = beforeLock - 2; nth <= beforeLock; ++nth) {
    SCOPED_TRACE(nth);
    fresh();
    install(installation("Demo"));
    instrument::Install();
    instrument::Arm(instrument::kGlobalReAlloc, nth, OS_ERROR_NOT_ENOUGH_MEMORY);
    // Run with windows so that the message can be checked, while the counting run was silent. The
    // numbering relies on both making the same reallocations up to the lock.
    int code = run("uninstall.exe");
    EXPECT_EQ(instrument::Armed().fired, 1u);
    instrument::Uninstall();
    EXPECT_EQ(code, 0);
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(fake::CreatedMutexes().empty()) << fake::CreatedMutexes().front();
    ASSERT_EQ(fake::MessageBoxes().size(), 1u);
    EXPECT_EQ(fake::MessageBoxes()[0].text, kOutOfMemory);
    EXPECT_TRUE(nothingRemoved());
  }
}

// --- the confirmation

TEST_F(Run, OnlyTheAnswerNoToTheConfirmationStopsTheRun) {
  struct Case {
    int answer;
    int exitCode;
  } cases[] = {
      {OS_IDNO, 0}, {OS_IDYES, 1}, {OS_IDCANCEL, 1}, {0, 1},  // the box could not be shown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    fresh();
    install(installation("Demo App"));
    // Queued before the run, for the first box it shows, which is the confirmation.
    fake::QueueMessageBoxAnswer(c.answer);
    EXPECT_EQ(run(), c.exitCode);
    ASSERT_GE(fake::MessageBoxes().size(), 1u);
    const fake::MessageBoxShown& box = fake::MessageBoxes()[0];
    EXPECT_EQ(box.text, "This will remove Demo App from your system, do you want to continue?");
    EXPECT_EQ(box.caption, kCaption);
    EXPECT_EQ(box.type, OS_MB_ICONQUESTION | OS_MB_YESNO);
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(fake::MessageBoxes().size(), 1u);
    // The question comes before the progress window is created, so after a no there is neither a
    // window nor a change.
    if (c.answer == OS_IDNO) {
      EXPECT_EQ(fake::WindowCount(), 0);
      EXPECT_TRUE(nothingRemoved());
    } else {
      EXPECT_TRUE(everythingRemoved());
    }
  }
}

// --- the pre-removal program

TEST_F(Run, APreRemovalProgramThatEndsWithZeroStopsTheRunAlsoInSilence) {
  // The program's exit code decides: 0 stops the run with exit code 0, while 3 lets it go on to 1.
  // /SILENT changes neither.
  struct Case {
    bool silent;
    u32 programExit;
    int exitCode;
  } cases[] = {{false, 0, 0}, {true, 0, 0}, {false, 3, 1}, {true, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.programExit) + (c.silent ? " silent" : ""));
    fresh();
    pack::PackageSpec pkg = installation();
    pkg.preRemovalMode = "1";
    pkg.preRemovalProgram = "C:\\app\\pre.exe";
    fake::AddProgram("C:\\app\\pre.exe", c.programExit);
    install(pkg);
    EXPECT_EQ(run(c.silent ? "uninstall.exe /SILENT" : "uninstall.exe"), c.exitCode);
    // Counted in every case, since a program that was never started could not have stopped the
    // run.
    EXPECT_EQ(fake::ProcessStarts().size(), 1u);
    if (c.exitCode == 0) {
      EXPECT_TRUE(nothingRemoved());
      EXPECT_EQ(fake::WindowCount(), 0);
    } else {
      EXPECT_TRUE(everythingRemoved());
    }
  }
}

// --- the privilege check

TEST_F(Run, AKeyTheUserMayNotChangeStopsTheRunOverTheProgressWindow) {
  install(installation());
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Software\\Demo", 0x6);  // KEY_SET_VALUE | KEY_CREATE_SUB_KEY
  EXPECT_EQ(run(), 0);
  // The first box is the confirmation, the second the refusal.
  ASSERT_EQ(fake::MessageBoxes().size(), 2u);
  const fake::MessageBoxShown& box = fake::MessageBoxes()[1];
  EXPECT_EQ(box.text, kPrivileges);
  EXPECT_EQ(box.caption, kCaption);
  EXPECT_EQ(box.type, OS_MB_OK);
  // The check comes after the progress window is created, so this box has an owner.
  EXPECT_NE(box.owner, nullptr);
  ASSERT_EQ(fake::WindowCount(), 1);
  EXPECT_EQ(fake::FindControl(0, 1016)->text, "Removing Demo from your system...");
  // A full run shows these controls one after another as it goes through its phases. All still
  // hidden means that none of those steps was reached.
  for (int id : {1014, 1013, 1012, 1011, 1010}) EXPECT_FALSE(fake::FindControl(0, id)->visible) << id;
  EXPECT_TRUE(nothingRemoved());

  fresh();
  install(installation());
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Software\\Demo", 0x6);
  EXPECT_EQ(run("uninstall.exe /SILENT"), 0);
  EXPECT_TRUE(showedNothing());
  EXPECT_TRUE(nothingRemoved());

  // The Windows 95 family has no such check; the run goes on.
  fresh();
  install(installation());
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Software\\Demo", 0x6);
  fake::SetPlatform(OS_VER_PLATFORM_WIN32_WINDOWS);
  EXPECT_EQ(run("uninstall.exe /SILENT"), 1);
  // The key is still denied on this machine, so the file alone is checked to show that the run
  // went on.
  EXPECT_FALSE(fake::Exists("C:\\app\\data.txt"));
}

// --- the order of the steps

const std::vector<S> kSteps = {"CreateFileW \"C:\\app\\uninstall.exe\"",
                               "CreateFileA \"C:\\app\\uninstall.exe\" access=128", "CreateMutexA", "MessageBoxA",
                               "CreateProcessA", "CreateDialogParamA", "SetDlgItemTextA", "GetVersionExA", "ShowWindow",
                               "DeleteFileA",
                               // a deletion through the checked handle (Vista and later)
                               "SetFileInformationByHandle \"", "SetCurrentDirectoryA", "RemoveDirectoryA",
                               "RegDeleteKeyA", "MoveFileExW", "WaitMessage"};

// Adds a pre-removal program that ends with 1. Any code but 0 would do, since 0 would stop the run
// before most of the steps to be traced.
pack::PackageSpec withProgram(pack::PackageSpec pkg) {
  pkg.preRemovalMode = "1";
  pkg.preRemovalProgram = "C:\\app\\pre.exe";
  fake::AddProgram("C:\\app\\pre.exe", 1);
  return pkg;
}

TEST_F(Run, TakesItsStepsInOrder) {
  install(withProgram(installation()));
  EXPECT_EQ(run(), 1);
  // The filtered journal must match line for line, so an extra call that starts like one of kSteps
  // fails too. In the numbers, type 36 is MB_YESNO (4) plus MB_ICONQUESTION (32), answer 6 is
  // IDYES, and the 4 after MoveFileExW delays the deletion until the next restart.
  EXPECT_EQ(trace(kSteps),
            (Lines{
                "CreateFileW \"C:\\app\\uninstall.exe\" access=2147483648 share=1 creation=3",
                "CreateMutexA \"vemo_Demo_mutex\"",
                "MessageBoxA \"This will remove Demo from your system, do you want to continue?\" type=36 = 6",
                "CreateProcessA \"C:\\app\\pre.exe\"",
                "CreateDialogParamA 102",
                "SetDlgItemTextA 1016 \"Removing Demo from your system...\"",
                "GetVersionExA size=148",
                "ShowWindow 1014 1",
                "ShowWindow 1013 1",
                "ShowWindow 1012 1",
                "SetFileInformationByHandle \"C:\\app\\data.txt\" disposition file",
                "ShowWindow 1011 1",
                "SetCurrentDirectoryA \"c:\\\"",
                "SetFileInformationByHandle \"C:\\app\\data\" disposition folder",
                "ShowWindow 1010 1",
                "RegDeleteKeyA HKEY_CURRENT_USER\\SOFTWARE \"Demo\" = 0",
                // the own path, checked for links at the moment it is scheduled
                "CreateFileA \"C:\\app\\uninstall.exe\" access=128 share=7 creation=3 flags=35651584",
                "MoveFileExW \"C:\\app\\uninstall.exe\" null 4",
                "SetDlgItemTextA 1001 \"Uninstallation successful.\"",
                "WaitMessage",
            }));
  // The run moves to the root before it removes directories and does not move back. Windows does
  // not remove a directory that is a process's current one.
  EXPECT_EQ(fake::CurrentDirectory(), "C:\\");
}

TEST_F(Run, ASilentRunTakesTheSameStepsWithoutWindowsAndEndsAfterThem) {
  install(withProgram(installation()));
  fake::AddDirectory("C:\\work");
  ASSERT_TRUE(g_os->SetCurrentDirectoryA("C:\\work"));
  EXPECT_EQ(run("uninstall.exe /SILENT"), 1);
  // The list of the test above without the confirmation, the dialog and its texts, the ShowWindow
  // calls and the final wait.
  EXPECT_EQ(trace(kSteps), (Lines{
                               "CreateFileW \"C:\\app\\uninstall.exe\" access=2147483648 share=1 creation=3",
                               "CreateMutexA \"vemo_Demo_mutex\"",
                               "CreateProcessA \"C:\\app\\pre.exe\"",
                               "GetVersionExA size=148",
                               "SetFileInformationByHandle \"C:\\app\\data.txt\" disposition file",
                               "SetCurrentDirectoryA \"c:\\\"",
                               "SetFileInformationByHandle \"C:\\app\\data\" disposition folder",
                               "RegDeleteKeyA HKEY_CURRENT_USER\\SOFTWARE \"Demo\" = 0",
                               // the own path, checked for links at the moment it is scheduled
                               "CreateFileA \"C:\\app\\uninstall.exe\" access=128 share=7 creation=3 flags=35651584",
                               "MoveFileExW \"C:\\app\\uninstall.exe\" null 4",
                           }));
  EXPECT_EQ(fake::CurrentDirectory(), "C:\\");
  EXPECT_FALSE(journalHas("GetMessageA"));
}

TEST_F(Run, ASilentRunWithFailuresStillEndsWithOne) {
  install(installation());
  // One obstacle for each kind of item: the file is held open without sharing, the directory holds
  // a file the package does not list, and the key has a subkey it does not list. Each must leave
  // an entry in its own failure list.
  fake::HoldOpen("C:\\app\\data.txt", 0);
  fake::AddFile("C:\\app\\data\\unlisted.txt");
  fake::AddKey(OS_HKEY_CURRENT_USER, "Software\\Demo\\Unlisted");
  EXPECT_EQ(run("uninstall.exe /SILENT"), 1);
  EXPECT_TRUE(showedNothing());
  EXPECT_NE(failedFiles.length, 0u);
  EXPECT_NE(failedDirectories.length, 0u);
  EXPECT_NE(failedRegistryKeys.length, 0u);
  // Let go here, before TearDown counts the open handles.
  fake::ReleaseHolds();
}

TEST_F(Run, WithNoRemoveTheExecutableStaysAndTheRunStillEndsWithOne) {
  install(installation());
  EXPECT_EQ(run("uninstall.exe /NOREMOVE"), 1);
  EXPECT_TRUE(fake::PendingDeletions().empty());
  // The prefix covers the A and W forms alike, so neither way of scheduling the deletion goes
  // unnoticed.
  EXPECT_FALSE(journalHas("MoveFileEx"));
  EXPECT_TRUE(fake::Exists(kModule));
  EXPECT_TRUE(everythingRemoved());
}

// --- how the run ends

TEST_F(Run, WithoutAProgressWindowTheRunEndsAfterThePhases) {
  // No display: the window cannot be created, so no one could ever close it.
  install(installation());
  fake::SetCreateDialogFails(true);
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(everythingRemoved());
  // A normal run waits at the end until its window is closed; without a window that wait would
  // never end.
  EXPECT_EQ(fake::WaitMessageCalls(), 0);
  EXPECT_FALSE(journalHas("GetMessageA"));
}

TEST_F(Run, AQuitRequestTakenInAnEarlierRunDoesNotEndTheNextOne) {
  install(installation());
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Software\\Demo", 0x6);
  // The window is closed at once; the run then stops at the privilege check.
  fake::SetHook([](const S& event) {
    // The first 20 characters are exactly "SetDlgItemTextA 1016", the text set before the
    // privilege check. The quit request is thus waiting when the denied key ends the run.
    if (event.compare(0, 20, "SetDlgItemTextA 1016") == 0) fake::PostThreadMessage(OS_WM_QUIT, 1);
  });
  EXPECT_EQ(run(), 0);

  fresh();
  install(installation());
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(journalHas("SetDlgItemTextA 1001 \"Uninstallation successful.\""));
  // One wait, as in the full trace above: the second run stays open for the user. A quit request
  // remembered from the first run would have ended it without waiting.
  EXPECT_EQ(fake::WaitMessageCalls(), 1);
}

}  // namespace
