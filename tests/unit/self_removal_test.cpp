/*
 * Checks how a running uninstaller arranges its own deletion: through MoveFileExA or, when that
 * call fails, through a NUL= line in the [Rename] section of wininit.ini. AddRenameEntry is tested
 * alone on byte strings; the fixture then runs ScheduleSelfRemoval on a fake machine and judges it
 * by the journal of system calls, the pending deletions and the bytes left in the ini file. A case
 * resets the machine before it sets failures, holds or files, because the reset would wipe them.
 */
#include "phases/self_removal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "phases/phases.h"
#include "support/byte_text.h"

namespace {

using support::Text;

// Control bytes spelled out, so a failing case shows where a line end went.
std::string shown(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

std::vector<std::string> journalLines(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : instrument::Described())
    // The own path's check for links opens it with FILE_FLAG_BACKUP_SEMANTICS;
    // the tests of wininit.ini look at the other opens.
    if (line.compare(0, prefix.size(), prefix) == 0 && line.find(" flags=") == std::string::npos) out.push_back(line);
  return out;
}

// The same text as the macro E, kept as an array for sizeof: without the terminator it is 25
// bytes, which the case with an embedded NUL adds to its own 14. Change the two together.
const char kEntry[] = "NUL=C:\\APP\\UNINST~1.EXE\r\n";
#define E "NUL=C:\\APP\\UNINST~1.EXE\r\n"

struct RenameCase {
  const char* name;
  std::string before;
  std::string after;
};

// The two searches differ. The entry counts as present if it stands as a whole line, in the same
// letter case, anywhere after the first [Rename]; otherwise it goes right below the last [Rename].
// With no header a CR LF comes first, then a new section: after "x=1" that CR LF closes the line,
// after a closed line it leaves a blank one.
TEST(AddRenameEntry, PlacesTheEntryAsTheFirstLineOfTheLastSection) {
  const RenameCase cases[] = {
      {"empty contents", "", "\r\n[Rename]\r\n" E},
      {"no header, last line ended", "[boot]\r\nx=1\r\n", "[boot]\r\nx=1\r\n\r\n[Rename]\r\n" E},
      {"no header, last line open", "[boot]\r\nx=1", "[boot]\r\nx=1\r\n[Rename]\r\n" E},
      {"header followed by entries", "[Rename]\r\nNUL=C:\\OLD.EXE\r\nC:\\A.DLL=C:\\A.NEW\r\n",
       "[Rename]\r\n" E "NUL=C:\\OLD.EXE\r\nC:\\A.DLL=C:\\A.NEW\r\n"},
      {"header after another section", "[boot]\r\nx=1\r\n[Rename]\r\nNUL=C:\\OLD.EXE\r\n",
       "[boot]\r\nx=1\r\n[Rename]\r\n" E "NUL=C:\\OLD.EXE\r\n"},
      {"header in lower case", "[rename]\r\n", "[rename]\r\n" E},
      {"header in upper case", "[RENAME]\r\nNUL=C:\\OLD.EXE\r\n", "[RENAME]\r\n" E "NUL=C:\\OLD.EXE\r\n"},
      {"space before the header is no header", " [Rename]\r\n", " [Rename]\r\n\r\n[Rename]\r\n" E},
      {"space after the header is no header", "[Rename] \r\n", "[Rename] \r\n\r\n[Rename]\r\n" E},
      {"a lone LF is no line end", "[Rename]\nNUL=C:\\OLD.EXE\r\n", "[Rename]\nNUL=C:\\OLD.EXE\r\n\r\n[Rename]\r\n" E},
      {"a NUL ends the line", std::string("[Rename]\0old\r\n", 14),
       std::string("[Rename]\0old\r\n" E, 14 + sizeof kEntry - 1)},
      {"two headers: after the second", "[Rename]\r\nNUL=C:\\A\r\n[x]\r\n[Rename]\r\nNUL=C:\\B\r\n",
       "[Rename]\r\nNUL=C:\\A\r\n[x]\r\n[Rename]\r\n" E "NUL=C:\\B\r\n"},
      {"already present", "[Rename]\r\nNUL=C:\\OLD.EXE\r\n" E, "[Rename]\r\nNUL=C:\\OLD.EXE\r\n" E},
      {"present in a later section after the first header", "[Rename]\r\n[other]\r\n" E "[Rename]\r\n",
       "[Rename]\r\n[other]\r\n" E "[Rename]\r\n"},
      {"present as the open last line", "[Rename]\r\nNUL=C:\\APP\\UNINST~1.EXE",
       "[Rename]\r\nNUL=C:\\APP\\UNINST~1.EXE"},
      {"present only before the first header", E "[Rename]\r\nNUL=C:\\OLD.EXE\r\n",
       E "[Rename]\r\n" E "NUL=C:\\OLD.EXE\r\n"},
      {"present in other letter case", "[Rename]\r\nnul=c:\\app\\uninst~1.exe\r\n",
       "[Rename]\r\n" E "nul=c:\\app\\uninst~1.exe\r\n"},
      {"a longer line is not the entry", "[Rename]\r\nNUL=C:\\APP\\UNINST~1.EXE.OLD\r\n",
       "[Rename]\r\n" E "NUL=C:\\APP\\UNINST~1.EXE.OLD\r\n"},
      {"header last without line end", "[Rename]", "[Rename]\r\n" E},
      {"header last without line end after entries", "x=1\r\n[Rename]\r\nNUL=C:\\A\r\n[rename]",
       "x=1\r\n[Rename]\r\nNUL=C:\\A\r\n[rename]\r\n" E},
      {"open last header, entry present before it", "[Rename]\r\n" E "[Rename]", "[Rename]\r\n" E "[Rename]"},
  };
  ByteString entry(kEntry);
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteString contents;
    if (!c.before.empty()) contents.append(c.before.data(), (u32)c.before.size());
    // True also when the entry was there already, so the result does not tell whether a line was
    // added.
    EXPECT_TRUE(AddRenameEntry(contents, entry));
    EXPECT_EQ(shown(Text(contents)), shown(c.after));
  }
}

TEST(AddRenameEntry, EmptyShortPathGivesABareEntry) {
  ByteString entry("NUL=\r\n");
  ByteString contents("[Rename]\r\nNUL=C:\\A\r\n");
  AddRenameEntry(contents, entry);
  EXPECT_EQ(shown(Text(contents)), shown("[Rename]\r\nNUL=\r\nNUL=C:\\A\r\n"));
  // ... and a bare "NUL=" line already there is that entry.
  ByteString again("[Rename]\r\nNUL=C:\\A\r\nNUL=\r\n");
  // The match is by whole line: "NUL=C:\A" starts with "NUL=" but does not count, while the bare
  // line below it does. The entry found is not moved to the top.
  AddRenameEntry(again, entry);
  EXPECT_EQ(shown(Text(again)), shown("[Rename]\r\nNUL=C:\\A\r\nNUL=\r\n"));
}

#undef E

// --- the whole self-removal against the fake machine

const char kModule[] = "C:\\Program Files\\Velmor App\\uninstall.exe";
const char kShort[] = "C:\\PROGRA~1\\VELMOR~1\\UNINST~1.EXE";
const char kIni[] = "C:\\windows\\wininit.ini";

class SelfRemoval : public ::testing::Test {
 protected:
  void SetUp() override { freshMachine(); }
  void freshMachine() {
    fake::Reset();
    fake::SetModulePath(kModule);
    fake::AddFile(kModule, "MZ");
    fake::SetShortPath(kModule, kShort);
    // The scratch string behind substring lives from its first use on.
    ByteString("x").substring(0, 1);
    // Taken after the scratch string exists; with an earlier baseline TearDown would report that
    // string as a leak. Tests that loop call freshMachine again, so TearDown compares with the
    // last case's baseline.
    blocks = fake::LiveBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(fake::LiveBlocks(), blocks) << "strings left behind";
    EXPECT_EQ(fake::OpenHandles(), 0);
  }
  // The own path as the 95 family gives it: ANSI only.
  static void ansiPath(OwnPath& own, const char* path) {
    own.ansi.assign(path);
    own.ansiExact = true;
  }
  void schedule(bool noRemove) {
    OwnPath own;
    ansiPath(own, kModule);
    instrument::StartJournal();
    ScheduleSelfRemoval(own, noRemove);
  }
  int blocks = 0;
};

// A failing MoveFileExA and an existing ini file leave the second route open, so a run that
// ignored noRemove would show in the journal or the tree.
TEST_F(SelfRemoval, NoRemoveTouchesNothing) {
  fake::SetMoveFileExFails(true);
  fake::AddFile(kIni, "[Rename]\r\n");
  std::vector<std::string> tree = fake::ListTree();
  schedule(true);
  EXPECT_TRUE(instrument::Described().empty()) << instrument::Described().front();
  EXPECT_TRUE(fake::PendingDeletions().empty());
  EXPECT_EQ(fake::ListTree(), tree);
}

TEST_F(SelfRemoval, TheSystemRecordsTheDeletionAndWininitIsLeftAlone) {
  fake::AddFile(kIni, "[Rename]\r\nNUL=C:\\OLD.EXE\r\n");
  schedule(false);
  // 4 is MOVEFILE_DELAY_UNTIL_REBOOT, and a null target makes that a deletion at the next start.
  ASSERT_EQ(journalLines("MoveFileExA"),
            std::vector<std::string>{std::string("MoveFileExA \"") + kModule + "\" null 4"});
  EXPECT_EQ(fake::PendingDeletions(), std::vector<std::string>{kModule});
  EXPECT_TRUE(journalLines("CreateFileA").empty());
  EXPECT_EQ(fake::FileBytes(kIni), "[Rename]\r\nNUL=C:\\OLD.EXE\r\n");
}

struct RouteCase {
  const char* name;
  const char* windowsDirectory;
  const char* ini;
  bool exists;
  std::string before;
  std::string after;
};

// An absent or empty file gets just the section, with no blank line before it and no line end
// after the entry, unlike AddRenameEntry on empty contents. A file with text follows the placement
// tested above.
TEST_F(SelfRemoval, WithoutTheSystemTheEntryGoesIntoWininit) {
  const std::string entry = std::string("NUL=") + kShort;
  const RouteCase cases[] = {
      {"no file", "C:\\windows", kIni, false, "", "[Rename]\r\n" + entry},
      {"empty file", "C:\\windows", kIni, true, "", "[Rename]\r\n" + entry},
      {"file without a section", "C:\\windows", kIni, true, "[boot]\r\nx=1\r\n",
       "[boot]\r\nx=1\r\n\r\n[Rename]\r\n" + entry + "\r\n"},
      {"file with a section", "C:\\windows", kIni, true, "[Rename]\r\nNUL=C:\\OLD.EXE\r\n",
       "[Rename]\r\n" + entry + "\r\nNUL=C:\\OLD.EXE\r\n"},
      {"entry already there", "C:\\windows", kIni, true, "[Rename]\r\n" + entry + "\r\n",
       "[Rename]\r\n" + entry + "\r\n"},
      {"directory ending in a backslash", "C:\\", "C:\\wininit.ini", false, "", "[Rename]\r\n" + entry},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    freshMachine();
    fake::SetMoveFileExFails(true);
    fake::SetWindowsDirectory(c.windowsDirectory);
    const std::string ini = c.ini;
    if (c.exists) fake::AddFile(ini, c.before);
    schedule(false);
    EXPECT_TRUE(fake::PendingDeletions().empty());
    EXPECT_EQ(shown(fake::FileBytes(ini)), shown(c.after));
    // Read once with read sharing, then replaced whole.
    std::vector<std::string> opens = journalLines("CreateFileA");
    // Two opens are expected even when the entry is already there: the same bytes are then written
    // again.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0], "CreateFileA \"" + ini + "\" access=2147483648 share=1 creation=3");
    // GENERIC_READ | GENERIC_WRITE, no sharing, CREATE_ALWAYS: this open empties the file, so the
    // old text must have been read in full before it.
    EXPECT_EQ(opens[1], "CreateFileA \"" + ini + "\" access=3221225472 share=0 creation=2");
  }
}

TEST_F(SelfRemoval, WithoutAShortPathTheEntryIsBare) {
  fake::SetMoveFileExFails(true);
  fake::SetModulePath("C:\\gone\\uninstall.exe");  // GetShortPathNameA fails for it
  OwnPath module;
  ansiPath(module, "C:\\gone\\uninstall.exe");
  ScheduleSelfRemoval(module, false);
  EXPECT_EQ(shown(fake::FileBytes(kIni)), shown("[Rename]\r\nNUL="));

  fake::AddFile(kIni, "[Rename]\r\nNUL=C:\\OLD.EXE\r\n");
  ScheduleSelfRemoval(module, false);
  EXPECT_EQ(shown(fake::FileBytes(kIni)), shown("[Rename]\r\nNUL=\r\nNUL=C:\\OLD.EXE\r\n"));
}

TEST_F(SelfRemoval, AFileReadOnlyInPartIsNotReplaced) {
  const std::string before = "[boot]\r\nx=1\r\n[Rename]\r\nNUL=C:\\OLD.EXE\r\n";
  fake::SetMoveFileExFails(true);
  fake::AddFile(kIni, before);
  // Less than the file's 39 bytes, so the load comes up short. Writing back what it got would lose
  // the rest; the run has to stop with the file as it was.
  fake::LimitReads(kIni, 10);
  schedule(false);
  EXPECT_EQ(fake::FileBytes(kIni), before);
  std::vector<std::string> opens = journalLines("CreateFileA");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_NE(opens[0].find("creation=3"), std::string::npos);
}

TEST_F(SelfRemoval, AFileThatIsThereButCannotBeOpenedIsNotReplaced) {
  // Another program holds the file while it is loaded and lets go before
  // the write: a fresh file would drop its pending renames.
  const std::string before = "[Rename]\r\nC:\\DRV.SYS=C:\\DRV.NEW\r\n";
  fake::SetMoveFileExFails(true);
  fake::AddFile(kIni, before);
  // Sharing 0 makes the load's open fail although the file exists, which must not be taken for a
  // missing file.
  fake::HoldOpen(kIni, 0);
  bool loading = false;
  // The first open of the ini file sets the flag and the next event frees the file. A later write
  // would therefore succeed and show up, so unchanged bytes prove that none was made.
  fake::SetHook([&loading](const std::string& event) {
    if (loading) fake::ReleaseHolds();  // whatever comes after the failed open
    if (event.compare(0, 11, "CreateFileA") == 0 && event.find(" flags=") == std::string::npos) loading = true;
  });
  schedule(false);
  // The hook refers to the local variable loading, so it is removed before that goes out of scope.
  fake::SetHook(nullptr);
  EXPECT_EQ(shown(fake::FileBytes(kIni)), shown(before));
  EXPECT_EQ(journalLines("CreateFileA").size(), 1u);
}

}  // namespace

// Without memory for the path's copy or its terminator the text would be
// "": the system (or wininit.ini) must never be asked to delete that.
TEST_F(SelfRemoval, APathMemoryCouldNotBeHadForIsNeverScheduled) {
  // 48 runs: two routes, two allocation calls and the first twelve uses of each. An nth beyond the
  // last use lets the run finish normally, and the same checks must hold.
  for (bool systemWorks : {true, false}) {
    for (instrument::Call call : {instrument::kGlobalAlloc, instrument::kGlobalReAlloc}) {
      for (u32 nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(std::string(instrument::CallName(call)) + " #" + std::to_string(nth) +
                     (systemWorks ? "" : ", through wininit.ini"));
        freshMachine();
        fake::SetMoveFileExFails(!systemWorks);
        OwnPath own;
        ansiPath(own, kModule);
        instrument::Install();
        instrument::StartJournal();
        instrument::Arm(call, nth, OS_ERROR_NOT_ENOUGH_MEMORY);
        ScheduleSelfRemoval(own, false);
        instrument::Uninstall();
        for (const std::string& line : journalLines("MoveFileExA"))
          EXPECT_EQ(line, std::string("MoveFileExA \"") + kModule + "\" null 4");
        for (const std::string& p : fake::PendingDeletions()) EXPECT_EQ(p, kModule);
        std::string ini = fake::FileBytes(kIni);
        // Nothing or the complete entry: a cut or bare NUL= line fails here, though a bare one is
        // expected when the system has no short path to give.
        EXPECT_TRUE(ini.empty() || ini == std::string("[Rename]\r\nNUL=") + kShort) << ini;
      }
    }
  }
}
