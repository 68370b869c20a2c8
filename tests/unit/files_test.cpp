// Deleting the listed files and removing the listed directories: which
// lines are acted on, what each outcome leaves in the failure lists, and
// where the run puts the two phases.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/writer.h"
#include "phases/phases.h"
#include "run/uninstaller_main.h"
#include "text/byte_string.h"
#include "support/byte_text.h"
#include "support/removal_calls.h"

namespace {

using support::Text;

// Drives RemoveFiles and RemoveDirectories against a fake operating system and checks what they
// call, what stays on the fake disk and which paths end up in the failure lists. A test resets the
// fake, sets up files, directories and holds, passes a section of CR LF separated paths to a
// phase, then reads the journal, the tree and the lists. Those lists are globals that a phase
// appends to, so they are emptied between cases as well as between tests. Many cases run twice,
// with deletion by path and through a handle, and must give the same outcome. The last test runs
// the whole uninstaller to check the order around the two phases.
ByteString text(const std::string& bytes) {
  ByteString s;
  if (!bytes.empty()) s.append(bytes.data(), (u32)bytes.size());
  return s;
}

// The two texts with a NUL between them.
std::string withNul(const std::string& before, const std::string& after) { return before + '\0' + after; }

// The journal lines of one call, without the call's name.
std::vector<std::string> calls(const std::string& name) {
  std::vector<std::string> out;
  // The space after the name keeps a call whose name merely starts with this one from matching.
  // The name and space are then cut off, which leaves the arguments as the journal prints them,
  // quotes included.
  std::string prefix = name + " ";
  for (const std::string& line : instrument::Described())
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

// The file and directory calls, in order, as the fake describes them.
std::vector<std::string> fileCalls() {
  std::vector<std::string> out;
  for (const std::string& line : instrument::Described())
    for (const char* name :
         {"GetFileAttributesA ", "SetFileAttributesA ", "DeleteFileA ", "RemoveDirectoryA ", "SetCurrentDirectoryA "})
      if (line.compare(0, strlen(name), name) == 0) out.push_back(line);
  return out;
}

// Gives each test a fresh fake and empty failure lists. The helpers hand a section to its phase
// and also check that the phase left the section's bytes alone.
class FilesPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    // Assigning a null pointer empties the list. Resetting the fake is not relied on for this,
    // because the lists belong to the program and would carry one test's failures into the next.
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
    failedRegistryKeys.assign((const char*)nullptr);
  }
  void TearDown() override {
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
    failedRegistryKeys.assign((const char*)nullptr);
  }
  void removeFiles(const std::string& section) {
    // The section is built with an explicit length, so a NUL inside it reaches the phase instead
    // of cutting the text short.
    ByteString s = text(section);
    RemoveFiles(s);
    EXPECT_EQ(Text(s), section) << "the section is read, not changed";
  }
  void removeDirectories(const std::string& section) {
    ByteString s = text(section);
    RemoveDirectories(s);
    EXPECT_EQ(Text(s), section) << "the section is read, not changed";
  }
};

// Runs sections that differ in line ends, length and NULs, and compares the paths passed to
// DeleteFileA. A line ends at a CR LF pair, its text stops at the first NUL, and it is acted on
// from 3 bytes up. So "ab\r\nx\r\nabc\r\nde" gives one call, for "abc". The length counts after
// the NUL has cut the line: "ab", NUL, "cdef" is 7 bytes in the section but 2 bytes of path, and
// is skipped.
TEST_F(FilesPhase, WhichLinesAreActedOn) {
  struct Case {
    const char* what;
    std::string section;
    std::vector<std::string> deleted;  // the paths DeleteFileA is called with, in order
  } cases[] = {
      {"empty section", "", {}},
      {"a last CR LF makes no extra line", "C:\\a.txt\r\n", {"\"C:\\a.txt\""}},
      {"the last line needs no CR LF", "C:\\a.txt\r\nC:\\b.txt", {"\"C:\\a.txt\"", "\"C:\\b.txt\""}},
      {"blank lines are skipped", "\r\nC:\\a.txt\r\n\r\n\r\nC:\\b.txt\r\n", {"\"C:\\a.txt\"", "\"C:\\b.txt\""}},
      {"2 bytes are skipped, 3 acted on", "ab\r\nx\r\nabc\r\nde", {"\"abc\""}},
      {"a lone CR or LF is part of the line", "C:\\a\rb\nc\r\r\n", {"\"C:\\a\rb\nc\r\""}},
      {"a NUL ends a line's text", withNul("C:\\a.txt", "junk\r\nC:\\b.txt"), {"\"C:\\a.txt\"", "\"C:\\b.txt\""}},
      {"a NUL ends the last line's text too",
       withNul("C:\\a.txt\r\nC:\\b.txt", "junk"),
       {"\"C:\\a.txt\"", "\"C:\\b.txt\""}},
      {"what is left before a NUL must still be 3 bytes", withNul("ab", "cdef\r\n") + withNul("ab", "cdef"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The journal has to start empty for each case, or the deletions of earlier cases would be
    // counted in this one.
    fake::Reset();
    // The calls by path, as before Vista: through a handle, a file that is
    // not there gets no deletion call at all.
    fake::SetFinalPathsMissing(true);
    failedFiles.assign((const char*)nullptr);
    // None of the listed files was added to the fake, so the deletions find nothing. A missing
    // file is no failure, which is why the list must still be empty afterwards.
    removeFiles(c.section);
    EXPECT_EQ(calls("DeleteFileA"), c.deleted);
    // Skipped lines make no call at all; none of these files exist.
    EXPECT_EQ(calls("GetFileAttributesA").size(), c.deleted.size());
    EXPECT_EQ(Text(failedFiles), "");
  }
}

TEST_F(FilesPhase, OneLineMakesItsCallsInOrder) {
  fake::SetFinalPathsMissing(true);  // by path, as before Vista; the handle's calls: path_check_test
  // Read-only is 1 and hidden is 2, so the file starts with 3 and the expected write is 2: the
  // read-only bit is taken off and the rest kept. This has to come before the deletion, since
  // Windows refuses to delete a read-only file.
  fake::AddFile("C:\\app\\f.txt", "x", OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN);
  removeFiles("C:\\app\\f.txt");
  EXPECT_EQ(fileCalls(),
            (std::vector<std::string>{"GetFileAttributesA \"C:\\app\\f.txt\"",
                                      "SetFileAttributesA \"C:\\app\\f.txt\" 2", "DeleteFileA \"C:\\app\\f.txt\""}));
  // Attributes that cannot be read are not written; the deletion is tried.
  instrument::StartJournal();
  removeFiles("C:\\app\\gone.txt");
  EXPECT_EQ(fileCalls(), (std::vector<std::string>{"GetFileAttributesA \"C:\\app\\gone.txt\"",
                                                   "DeleteFileA \"C:\\app\\gone.txt\""}));
}

// Puts the file in a different state for each case and checks three results apart: whether the
// path is recorded, whether the file is still there, and with which attributes. Recorded and
// remaining do not always go together. A file held with delete sharing remains but is not
// recorded, and the overlong path is recorded though no such file exists. The numbers in the case
// names are Windows error codes.
TEST_F(FilesPhase, WhatEachOutcomeLeaves) {
  const u32 hiddenSystem = OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_SYSTEM;
  // 7 bytes of directory and 300 of name make 307, well over the 260 of MAX_PATH.
  const std::string longPath = "C:\\app\\" + std::string(300, 'x');
  struct Case {
    const char* what;
    std::string path;
    std::function<void()> setUp;
    bool recorded;
    bool remains;
    u32 attributesAfter;  // when it remains
  } cases[] = {
      {"a plain file", "C:\\app\\plain.txt", [] { fake::AddFile("C:\\app\\plain.txt"); }, false, false, 0},
      {"a read-only file", "C:\\app\\ro.txt", [] { fake::AddFile("C:\\app\\ro.txt", "x", OS_FILE_ATTRIBUTE_READONLY); },
       false, false, 0},
      {"a hidden system file", "C:\\app\\hs.txt", [=] { fake::AddFile("C:\\app\\hs.txt", "x", hiddenSystem); }, false,
       false, 0},
      {"a missing file (2)", "C:\\app\\missing.txt", [] { fake::AddDirectory("C:\\app"); }, false, false, 0},
      {"a missing directory (3)", "C:\\nodir\\missing.txt", [] {}, false, false, 0},
      {"held open without delete sharing (32)", "C:\\app\\held.txt",
       [] {
         // The file starts read-only and hidden but is expected to end as hidden alone: the
         // read-only bit is cleared before the deletion is tried, and is not put back when that
         // fails.
         fake::AddFile("C:\\app\\held.txt", "x", OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN);
         fake::HoldOpen("C:\\app\\held.txt", OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE);
       },
       true, true, OS_FILE_ATTRIBUTE_HIDDEN},
      {"held open with delete sharing", "C:\\app\\shared.txt",
       [] {
         fake::AddFile("C:\\app\\shared.txt");
         // With delete sharing the deletion is accepted, but the file goes away when the last
         // handle to it closes. It therefore still exists here without counting as a failure.
         fake::HoldOpen("C:\\app\\shared.txt", OS_FILE_SHARE_READ | OS_FILE_SHARE_DELETE);
       },
       false, true, OS_FILE_ATTRIBUTE_ARCHIVE},
      {"a directory (5)", "C:\\app\\dir", [] { fake::AddDirectory("C:\\app\\dir"); }, true, true,
       OS_FILE_ATTRIBUTE_DIRECTORY},
      {"the running uninstaller (5)", "C:\\app\\uninstall.exe", [] { fake::AddFile("C:\\app\\uninstall.exe"); }, true,
       true, OS_FILE_ATTRIBUTE_ARCHIVE},
      {"a path longer than MAX_PATH (206)", longPath, [] {}, true, false, 0},
  };
  // Through the checked handle (Vista and later) each outcome is the one
  // the calls by path give.
  for (bool beforeVista : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (beforeVista ? ", before Vista" : ""));
      fake::Reset();
      fake::SetFinalPathsMissing(beforeVista);
      failedFiles.assign((const char*)nullptr);
      c.setUp();
      // The first line names a file that does not exist, so the case's path is handled as a later
      // line of the section. The missing file must add nothing to the list.
      removeFiles("C:\\first.txt\r\n" + c.path + "\r\n");
      EXPECT_EQ(Text(failedFiles), c.recorded ? c.path + "\r\n" : "");
      EXPECT_EQ(fake::Exists(c.path), c.remains);
      // A file that is gone has no attributes to compare; the table's 0 is a filler in those rows.
      if (c.remains) {
        EXPECT_EQ(fake::Attributes(c.path), c.attributesAfter);
      }
      EXPECT_EQ(Text(failedDirectories), "");
    }
    // A hidden file keeps its other bits on the way out.
    fake::Reset();
    fake::SetFinalPathsMissing(beforeVista);
    // Hidden, system and read-only together are 2 + 4 + 1 = 7, and the one expected write is 6.
    // The plain hidden system file above has no read-only bit, so this case shows that clearing
    // the bit leaves the other two.
    fake::AddFile("C:\\app\\hs.txt", "x", hiddenSystem | OS_FILE_ATTRIBUTE_READONLY);
    removeFiles("C:\\app\\hs.txt");
    EXPECT_EQ(RemovalChanges("SetFileAttributesA"),
              std::vector<std::string>{"\"C:\\app\\hs.txt\" " + std::to_string(hiddenSystem)});
  }
}

TEST_F(FilesPhase, EveryLineIsTriedOnceAndNothingIsDeduplicated) {
  fake::AddFile("C:\\app\\twice.txt");
  fake::AddFile("C:\\app\\held.txt");
  // A share mode of 0 lets nobody else open or delete the file, so both of its lines fail.
  fake::HoldOpen("C:\\app\\held.txt", 0);
  fake::SetFinalPathsMissing(true);  // each line's DeleteFileA counted; the outcome holds on both
  removeFiles("C:\\app\\twice.txt\r\nC:\\app\\held.txt\r\nC:\\app\\twice.txt\r\nC:\\app\\held.txt\r\n");
  // Deleted the first time, gone (2) the second; the held one fails twice.
  EXPECT_EQ(calls("DeleteFileA").size(), 4u);
  EXPECT_FALSE(fake::Exists("C:\\app\\twice.txt"));
  EXPECT_EQ(Text(failedFiles), "C:\\app\\held.txt\r\nC:\\app\\held.txt\r\n");
  // The lists only grow: a second phase run appends.
  removeFiles("C:\\app\\held.txt");
  EXPECT_EQ(Text(failedFiles), "C:\\app\\held.txt\r\nC:\\app\\held.txt\r\nC:\\app\\held.txt\r\n");
}

TEST_F(FilesPhase, TheRecordIsTheLineAsListed) {
  // Case and form as the package has them, not as the file system would.
  fake::AddFile("C:\\App\\Held.txt");
  fake::HoldOpen("C:\\App\\Held.txt", 0);
  // The listed path differs from the file's own in case, slashes and a "." step, yet reaches the
  // same held file. The record keeps that spelling, stops at the NUL, and gets a CR LF although
  // the line had none.
  removeFiles(withNul("c:/app/./HELD.TXT", "tail"));
  EXPECT_EQ(Text(failedFiles), "c:/app/./HELD.TXT\r\n");
}

// Checks one pass over the directory section in listed order, with no sorting and no second try.
// With C:\app before C:\app\sub, the outer one is refused and recorded while sub is still inside
// it; sub is then removed, and C:\app stays behind empty. Directories that are already missing are
// not recorded.
TEST_F(FilesPhase, DirectoriesInSectionOrder) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::string section;
    std::string recorded;
    std::vector<std::string> remaining;
  } cases[] = {
      {"inner before outer", [] { fake::AddDirectory("C:\\app\\sub"); }, "C:\\app\\sub\r\nC:\\app\r\n", "", {}},
      // Listed before its subdirectory: not empty yet, and not tried again.
      {"outer before inner (145)",
       [] { fake::AddDirectory("C:\\app\\sub"); },
       "C:\\app\r\nC:\\app\\sub",
       "C:\\app\r\n",
       {"C:\\app"}},
      {"a file nobody listed (145)",
       [] { fake::AddFile("C:\\app\\extra.txt"); },
       "C:\\app\r\n",
       "C:\\app\r\n",
       {"C:\\app", "C:\\app\\extra.txt"}},
      {"missing (2) and below a missing one (3)",
       [] { fake::AddDirectory("C:\\app"); },
       "C:\\app\\gone\r\nC:\\nodir\\gone\r\n",
       "",
       {"C:\\app"}},
      {"read-only and hidden directories",
       [] {
         fake::AddDirectory("C:\\app\\ro");
         fake::AddDirectory("C:\\app\\hidden");
         // The attributes are set in a separate call after the directory is added. Both
         // directories must go like plain ones, or C:\app, listed last, would not be empty.
         g_os->SetFileAttributesA("C:\\app\\ro", OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_READONLY);
         g_os->SetFileAttributesA("C:\\app\\hidden", OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_HIDDEN);
       },
       "C:\\app\\ro\r\nC:\\app\\hidden\r\nC:\\app\r\n",
       "",
       {}},
      {"a file where a directory is listed (267)",
       [] { fake::AddFile("C:\\app\\f.txt"); },
       "C:\\app\\f.txt",
       "C:\\app\\f.txt\r\n",
       {"C:\\app", "C:\\app\\f.txt"}},
      {"our current directory (32)",
       [] {
         fake::AddDirectory("C:\\app\\cwd");
         // A process's current directory cannot be removed, and this phase does not step out of it
         // by itself; the run does that beforehand. The "ab" line after it is under 3 bytes and is
         // skipped, so it adds no second record.
         g_os->SetCurrentDirectoryA("C:\\app\\cwd");
       },
       "C:\\app\\cwd\r\nab\r\n",
       "C:\\app\\cwd\r\n",
       {"C:\\app", "C:\\app\\cwd"}},
      {"held by another process (32)",
       [] {
         fake::AddDirectory("C:\\app\\held");
         fake::HoldOpen("C:\\app\\held", OS_FILE_SHARE_READ);
       },
       "C:\\app\\held",
       "C:\\app\\held\r\n",
       {"C:\\app", "C:\\app\\held"}},
      {"listed twice: gone the second time",
       [] { fake::AddDirectory("C:\\app\\d"); },
       "C:\\app\\d\r\nC:\\app\\d\r\n",
       "",
       {"C:\\app"}},
  };
  for (const Case& c : cases)
    for (bool beforeVista : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (beforeVista ? ", before Vista" : ""));
      fake::Reset();
      fake::SetFinalPathsMissing(beforeVista);
      failedDirectories.assign((const char*)nullptr);
      c.setUp();
      removeDirectories(c.section);
      EXPECT_EQ(Text(failedDirectories), c.recorded);
      std::vector<std::string> remaining;
      // Compares the whole tree under C:\app, so a directory removed by mistake shows up as well
      // as one left behind. A listed line is cut at its first space, so the paths in the table
      // must not contain spaces.
      for (const std::string& line : fake::ListTree())
        if (line.compare(0, 7, "C:\\APP\\") == 0)  // C:\app itself and all below it
          remaining.push_back(line.substr(0, line.find(' ')));
      std::vector<std::string> expected;
      for (const std::string& p : c.remaining) {
        std::string upper = p;
        for (char& ch : upper) ch = (char)ByteString::foldByte((uint8_t)ch);
        expected.push_back(upper + (fake::IsDirectory(p) ? "\\" : ""));
      }
      EXPECT_EQ(remaining, expected);
      EXPECT_EQ(Text(failedFiles), "");
    }
}

// Runs both phases in sequence, as a real removal does. One file that cannot be deleted and one
// whose deletion is still pending keep C:\app\data from being empty, and data in turn keeps
// C:\app. Two directories are recorded but only one file, since the pending deletion counts as
// done.
TEST_F(FilesPhase, AFileThatStaysKeepsItsDirectory) {
  fake::AddFile("C:\\app\\data\\locked.dat");
  fake::AddFile("C:\\app\\data\\open.dat");
  fake::AddFile("C:\\app\\readme.txt");
  fake::HoldOpen("C:\\app\\data\\locked.dat", OS_FILE_SHARE_READ);
  // Deletion shared: the deletion succeeds, but the file still fills the
  // directory while the other program has it open.
  fake::HoldOpen("C:\\app\\data\\open.dat", OS_FILE_SHARE_READ | OS_FILE_SHARE_DELETE);
  removeFiles("C:\\app\\data\\locked.dat\r\nC:\\app\\data\\open.dat\r\nC:\\app\\readme.txt\r\n");
  removeDirectories("C:\\app\\data\r\nC:\\app\r\n");
  EXPECT_EQ(Text(failedFiles), "C:\\app\\data\\locked.dat\r\n");
  EXPECT_EQ(Text(failedDirectories), "C:\\app\\data\r\nC:\\app\r\n");
  EXPECT_FALSE(fake::Exists("C:\\app\\readme.txt"));

  // Once the holders let go, the same sections go through.
  fake::ReleaseHolds();
  EXPECT_FALSE(fake::Exists("C:\\app\\data\\open.dat"));
  // The phases append, so the first round's records have to be cleared to see what the second
  // round adds. In that round open.dat and readme.txt are already gone, which is no failure.
  failedFiles.assign((const char*)nullptr);
  failedDirectories.assign((const char*)nullptr);
  removeFiles("C:\\app\\data\\locked.dat\r\nC:\\app\\data\\open.dat\r\nC:\\app\\readme.txt\r\n");
  removeDirectories("C:\\app\\data\r\nC:\\app\r\n");
  EXPECT_EQ(Text(failedFiles) + Text(failedDirectories), "");
  EXPECT_FALSE(fake::Exists("C:\\app"));
}

// --- the run around the two phases

pack::PackageSpec packageWithFiles() {
  // C:\app itself is not listed, so the run tries two directories: cwd, which is empty, and data,
  // which the test fills with an unlisted file.
  pack::PackageSpec pkg;
  pkg.productName = "Files";
  pkg.files = {"C:\\app\\f.txt"};
  pkg.directories = {"C:\\app\\cwd", "C:\\app\\data"};
  return pkg;
}

TEST_F(FilesPhase, TheRunLeavesTheCurrentDirectoryBeforeRemovingDirectories) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "with windows");
    fake::Reset();
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
    fake::SetCommandLine(silent ? "uninstall.exe /SILENT /NOREMOVE" : "uninstall.exe /NOREMOVE");
    fake::AddFile("C:\\app\\uninstall.exe", pack::BuildUninstaller("MZ stub", packageWithFiles()));
    fake::AddFile("C:\\app\\f.txt");
    fake::AddFile("C:\\app\\data\\kept.txt");
    fake::AddDirectory("C:\\app\\cwd");
    // Started from the directory it is about to remove.
    ASSERT_NE(g_os->SetCurrentDirectoryA("C:\\app\\cwd"), 0);
    // Starts the journal after the setup, so that the test's own SetCurrentDirectoryA call is not
    // taken for one made by the run.
    instrument::StartJournal();

    // The result is 1 even though one directory could not be removed; that failure shows in the
    // list, not in the return value.
    EXPECT_EQ(UninstallerMain(nullptr), 1);

    const std::set<std::string> markers = {"ShowWindow 1012 1", "ShowWindow 1011 1", "ShowWindow 1010 1"};
    std::vector<std::string> order;
    for (const std::string& line : instrument::Described()) {
      // Deletions by path and through a handle are journaled under different names. Both are
      // mapped to the by-path name, so one expected order serves either way. Attempts count
      // whether or not they succeed, which is why two RemoveDirectoryA entries are expected
      // although data stays.
      std::string name = line.substr(0, line.find(' '));
      // A deletion through the handle names what it deletes.
      bool handle = name == "SetFileInformationByHandle";
      if (name == "DeleteFileA" || (handle && line.find(" disposition file") != std::string::npos))
        order.push_back("DeleteFileA");
      else if (name == "RemoveDirectoryA" || (handle && line.find(" disposition folder") != std::string::npos))
        order.push_back("RemoveDirectoryA");
      else if (name == "SetCurrentDirectoryA" || markers.count(line))
        order.push_back(line);
    }
    std::vector<std::string> expected = {
        "ShowWindow 1012 1", "DeleteFileA",      "ShowWindow 1011 1", "SetCurrentDirectoryA \"c:\\\"",
        "RemoveDirectoryA",  "RemoveDirectoryA", "ShowWindow 1010 1"};
    if (silent) expected = {"DeleteFileA", "SetCurrentDirectoryA \"c:\\\"", "RemoveDirectoryA", "RemoveDirectoryA"};
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(fake::Exists("C:\\app\\cwd"));
    EXPECT_FALSE(fake::Exists("C:\\app\\f.txt"));
    EXPECT_EQ(Text(failedFiles), "");
    EXPECT_EQ(Text(failedDirectories), "C:\\app\\data\r\n");
  }
}

}  // namespace
