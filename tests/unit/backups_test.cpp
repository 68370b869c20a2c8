// Backup restoration: the line format, the version order, reading a file's
// version, and which targets the phase copies back.
#include "phases/backups.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/writer.h"
#include "phases/phases.h"
#include "support/byte_text.h"

namespace {

using support::Text;

using instrument::Call;

ByteString text(const std::string& bytes) {
  ByteString s;
  if (!bytes.empty()) s.append(bytes.data(), (u32)bytes.size());
  return s;
}

std::string dump(const BackupRecord& r) {
  return "[" + Text(r.backupPath) + "] [" + Text(r.targetPath) + "] " + std::to_string(r.versionMS) + " " +
         std::to_string(r.versionLS) + " " + std::to_string(r.writeTimeHigh) + " " + std::to_string(r.writeTimeLow);
}

TEST(ParseBackupLine, SplitsSixFieldsAtTheFirstFiveTabs) {
  struct Case {
    std::string line;
    std::string fields;
  } cases[] = {
      {"C:\\b\\x.dll\tC:\\w\\x.dll\t65538\t196612\t29544677\t2309737967",
       "[C:\\b\\x.dll] [C:\\w\\x.dll] 65538 196612 29544677 2309737967"},
      // Field 6 is the rest of the line, TABs and all.
      {"b\tt\t1\t2\t3\t4\t5\t6", "[b] [t] 1 2 3 4"},
      // Four TABs: field 5 takes what is left and leaves it, so field 6 repeats it.
      {"b\tt\t1\t2\t3", "[b] [t] 1 2 3 3"},
      {"b\tt\t7", "[b] [t] 7 7 7 7"},
      {"b\tt", "[b] [t] 0 0 0 0"},
      // No TAB at all: backup and target are the same path.
      {"C:\\x.dll", "[C:\\x.dll] [C:\\x.dll] 0 0 0 0"},
      {"b\tt\t\t\t\t", "[b] [t] 0 0 0 0"},
      {"\t\t1\t2\t3\t4", "[] [] 1 2 3 4"},
      {"b\t\t\t9\t\t", "[b] [] 0 9 0 0"},
      {"with space\tand\\back slash \t 1\t 2 \t3x\t-1", "[with space] [and\\back slash ] 1 2 3 4294967295"},
  };
  for (const Case& c : cases) {
    ByteString line = text(c.line);
    BackupRecord record;
    ParseBackupLine(line, record);
    EXPECT_EQ(dump(record), c.fields) << "line: " << c.line;
    EXPECT_EQ(Text(line), c.line) << "the line itself is not changed";
  }
}

TEST(ParseBackupLine, ReplacesEveryFieldOfAReusedRecord) {
  BackupRecord record;
  ByteString full = text("long backup\tlong target\t1\t2\t3\t4");
  ParseBackupLine(full, record);
  ByteString shorter = text("a\tb");
  ParseBackupLine(shorter, record);
  EXPECT_EQ(dump(record), "[a] [b] 0 0 0 0");
}

TEST(ParseBackupNumber, ReadsDecimalModulo2To32) {
  struct Case {
    std::string field;
    u32 value;
  } cases[] = {
      {"0", 0},
      {"123", 123},
      {"", 0},
      {"abc", 0},
      {"12abc", 12},
      {"1 2", 1},
      {"0x10", 0},
      {"  42", 42},
      {std::string("\x09\x0a\x0b\x0c\x0d 7", 7), 7},
      {"\x0e"
       "7",
       0},  // not white space
      {"+5", 5},
      {"-1", 0xFFFFFFFFu},
      {"-0", 0},
      {" -2", 0xFFFFFFFEu},
      {"--1", 0},
      {"+-1", 0},
      {"- 1", 0},
      {"-", 0},
      {"4294967295", 0xFFFFFFFFu},
      {"4294967296", 0},
      {"4294967297", 1},
      {"99999999999", 1215752191u},
      {"-4294967295", 1},
      {"007", 7},
      {std::string("5\0"
                   "9",
                   3),
       5},
  };
  for (const Case& c : cases) {
    ByteString field = text(c.field);
    EXPECT_EQ(ParseBackupNumber(field), c.value) << "field: '" << c.field << "'";
  }
}

u32 ms(u32 a, u32 b) { return a << 16 | b; }

TEST(CompareVersions, ComparesTheSecondPairWithTheFirstWordByWord) {
  struct Case {
    const char* name;
    u32 firstMS, firstLS, secondMS, secondLS;
    int result;
  } cases[] = {
      {"1.2.3.4 then 1.2.3.5", ms(1, 2), ms(3, 4), ms(1, 2), ms(3, 5), 1},
      {"1.2.3.5 then 1.2.3.4", ms(1, 2), ms(3, 5), ms(1, 2), ms(3, 4), -1},
      {"a pair with itself", ms(1, 2), ms(3, 4), ms(1, 2), ms(3, 4), 0},
      {"2.0.0.0 then 1.9.9.9", ms(2, 0), 0, ms(1, 9), ms(9, 9), -1},
      {"first word decides over the rest", ms(1, 0), 0, ms(0, 0xFFFF), 0xFFFFFFFFu, -1},
      {"second word decides over LS", ms(0, 2), 0, ms(0, 1), 0xFFFFFFFFu, -1},
      {"third word decides over the fourth", 0, ms(2, 0), 0, ms(1, 0xFFFF), -1},
      {"second word larger", ms(1, 1), 0, ms(1, 2), 0, 1},
      {"third word larger", 0, ms(1, 9), 0, ms(2, 0), 1},
      {"words are unsigned", ms(0x7FFF, 0), 0, ms(0x8000, 0), 0, 1},
      {"low words are unsigned", 0, ms(0, 0x7FFF), 0, ms(0, 0x8000), 1},
      {"all bits set, equal", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
      {"zero and zero", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompareVersions(c.firstMS, c.firstLS, c.secondMS, c.secondLS), c.result) << c.name;
}

// A copy of the table in force with some calls replaced, for one scope.
struct Wrapped {
  Wrapped() : saved(g_os), table(*g_os) { g_os = &table; }
  ~Wrapped() { g_os = saved; }
  const OsTable* saved;
  OsTable table;
};

OsHandle noMemory(u32, u32) { return nullptr; }
int unreadableInfo(const char*, u32, u32, void*) { return 0; }
int noFixedInfo(const void*, const char*, void**, unsigned*) { return 0; }
int noFileTime(OsHandle, OsFileTime*, OsFileTime*, OsFileTime*) { return 0; }

TEST(GetFileVersionPair, GivesThePairOrOneOfFourFailures) {
  enum Fault { kNone, kAlloc, kInfo, kQuery };
  struct Case {
    const char* name;
    const char* path;
    Fault fault;
    int result;
  } cases[] = {
      {"versioned", "C:\\v.dll", kNone, 1},
      {"no version resource", "C:\\plain.dll", kNone, -1},
      {"missing file", "C:\\missing.dll", kNone, -1},
      {"no memory", "C:\\v.dll", kAlloc, -2},
      {"resource unreadable", "C:\\v.dll", kInfo, -3},
      {"no fixed info", "C:\\v.dll", kQuery, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::AddFile("C:\\v.dll", "MZ");
    fake::SetVersion("C:\\v.dll", ms(0xFFFF, 2), ms(3, 0x8004));
    fake::AddFile("C:\\plain.dll", "MZ");
    int blocks = fake::LiveBlocks();
    u32 outMS = 0xAAAAAAAAu, outLS = 0xBBBBBBBBu;
    int result;
    {
      Wrapped w;
      if (c.fault == kAlloc) w.table.GlobalAlloc = noMemory;
      if (c.fault == kInfo) w.table.GetFileVersionInfoA = unreadableInfo;
      if (c.fault == kQuery) w.table.VerQueryValueA = noFixedInfo;
      result = GetFileVersionPair(c.path, &outMS, &outLS);
    }
    EXPECT_EQ(result, c.result);
    if (c.result == 1) {
      EXPECT_EQ(outMS, ms(0xFFFF, 2));
      EXPECT_EQ(outLS, ms(3, 0x8004));
    } else {
      // Nothing written on failure.
      EXPECT_EQ(outMS, 0xAAAAAAAAu);
      EXPECT_EQ(outLS, 0xBBBBBBBBu);
    }
    EXPECT_EQ(fake::LiveBlocks(), blocks) << "the version buffer is not freed";
  }
}

// The restore decisions, one backup line at a time.
const char kBackup[] = "C:\\install\\backup\\a.dll";
const char kTarget[] = "C:\\windows\\system\\a.dll";
const OsFileTime kInstalled = {0x89ABCDEFu, 0x01C2D3E4u};
const u32 kMS = ms(1, 2), kLS = ms(3, 4);
const OsWindow kOwner = (OsWindow)(uintptr_t)0x7070;
const char kQuestion[] =
    "Velmor Installer has taken backup copies of DLL, VxD, drv and other system files during installation. "
    "Do you want to restore these backups? (This is recommended if the program has caused malicious "
    "functionality.)";

std::vector<std::string> calls(const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& line : instrument::Described())
    // The opens that check a path for links (FILE_FLAG_BACKUP_SEMANTICS)
    // have tests of their own.
    if (line.compare(0, name.size() + 1, name + " ") == 0 && line.find(" flags=") == std::string::npos)
      out.push_back(line);
  return out;
}

// The restores the phase made: each open of a target for writing (through
// handles, Vista and later: OPEN_ALWAYS) or each CopyFileA (by path).
std::vector<std::string> copies() {
  std::vector<std::string> out;
  for (const std::string& line : instrument::Described())
    if ((line.compare(0, 12, "CreateFileA ") == 0 && line.find(" creation=4") != std::string::npos) ||
        line.compare(0, 10, "CopyFileA ") == 0)
      out.push_back(line);
  return out;
}

class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    fake::AddFile(kBackup, "backup copy");
    fake::SetVersion(kBackup, ms(1, 0), 0);
    fake::AddDirectory("C:\\windows\\system");
  }
  void installTarget(bool versioned) {
    fake::AddFile(kTarget, "installed");
    fake::SetWriteTime(kTarget, kInstalled);
    if (versioned) fake::SetVersion(kTarget, kMS, kLS);
  }
  void run(const std::string& section, bool silent) {
    ByteString backups = text(section);
    instrument::StartJournal();
    RestoreBackups(backups, silent, kOwner);
    EXPECT_EQ(fake::OpenHandles(), 0);
    EXPECT_EQ(failedFiles.length + failedDirectories.length + failedRegistryKeys.length, 0u);
    // The backup copy itself is never changed.
    EXPECT_EQ(fake::FileBytes(kBackup), "backup copy");
  }
  bool restored() { return fake::Exists(kTarget) && fake::FileBytes(kTarget) == "backup copy"; }
};

TEST_F(Backups, RestoresOnlyTargetsAsTheInstallationLeftThem) {
  struct Case {
    const char* name;
    bool target;  // present
    bool versioned;
    u32 recordMS, recordLS, recordHigh, recordLow;
    bool restore;
    bool versionRead;
  } cases[] = {
      {"target missing", false, true, kMS, kLS, kInstalled.dwHighDateTime, kInstalled.dwLowDateTime, true, false},
      {"same time, same version", true, true, kMS, kLS, kInstalled.dwHighDateTime, kInstalled.dwLowDateTime, true,
       true},
      {"low time word differs", true, true, kMS, kLS, kInstalled.dwHighDateTime, kInstalled.dwLowDateTime + 1, false,
       false},
      {"high time word differs", true, true, kMS, kLS, kInstalled.dwHighDateTime - 1, kInstalled.dwLowDateTime, false,
       false},
      {"time recorded as zero", true, true, kMS, kLS, 0, 0, false, false},
      {"first version word differs", true, true, ms(2, 2), kLS, kInstalled.dwHighDateTime, kInstalled.dwLowDateTime,
       false, true},
      {"second version word differs", true, true, ms(1, 3), kLS, kInstalled.dwHighDateTime, kInstalled.dwLowDateTime,
       false, true},
      {"third version word differs", true, true, kMS, ms(4, 4), kInstalled.dwHighDateTime, kInstalled.dwLowDateTime,
       false, true},
      {"fourth version word differs", true, true, kMS, ms(3, 3), kInstalled.dwHighDateTime, kInstalled.dwLowDateTime,
       false, true},
      {"recorded 0.0.0.0, target versioned", true, true, 0, 0, kInstalled.dwHighDateTime, kInstalled.dwLowDateTime,
       false, true},
      // A target without a version resource counts as 0.0.0.0.
      {"no version resource, recorded 0.0.0.0", true, false, 0, 0, kInstalled.dwHighDateTime, kInstalled.dwLowDateTime,
       true, true},
      {"no version resource, recorded 1.2.3.4", true, false, kMS, kLS, kInstalled.dwHighDateTime,
       kInstalled.dwLowDateTime, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.target) installTarget(c.versioned);
    run(pack::BackupLine(kBackup, kTarget, c.recordMS, c.recordLS, c.recordHigh, c.recordLow) + "\r\n", false);
    EXPECT_EQ(restored(), c.restore);
    if (!c.restore) {
      EXPECT_EQ(fake::FileBytes(kTarget), "installed");
    }
    EXPECT_EQ(copies().size(), c.restore ? 1u : 0u);
    EXPECT_EQ(calls("GetFileVersionInfoSizeA").size(), c.versionRead ? 1u : 0u);
  }
}

// The decision reads the target by path; the copy goes through two
// handles where the system can change a file through one, else it is
// CopyFileA, as before Vista and in the tool's dry run.
TEST_F(Backups, OpensTheTargetForSharedReadingAndCopiesOverIt) {
  struct Case {
    const char* what;
    bool byPath;
    std::vector<std::string> copy;
  } cases[] = {
      {"through handles",
       false,
       {std::string("CreateFileA \"") + kBackup + "\" access=2147483648 share=1 creation=3 flags=2097152",
        // GENERIC_WRITE, DELETE, FILE_READ_ATTRIBUTES, FILE_WRITE_ATTRIBUTES
        std::string("CreateFileA \"") + kTarget + "\" access=1073807744 share=3 creation=4 flags=2097152"}},
      {"by path", true, {std::string("CopyFileA \"") + kBackup + "\" \"" + kTarget + "\" 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake::SetHandleChangesMissing(c.byPath);
    installTarget(true);
    run(pack::BackupLine(kBackup, kTarget, kMS, kLS, kInstalled.dwHighDateTime, kInstalled.dwLowDateTime), false);
    EXPECT_EQ(calls("CreateFileA"), std::vector<std::string>{std::string("CreateFileA \"") + kTarget +
                                                             "\" access=2147483648 share=1 creation=3"});
    std::vector<std::string> copy;
    for (const std::string& line : instrument::Described())
      if ((line.compare(0, 12, "CreateFileA ") == 0 && line.find(" flags=2097152") != std::string::npos) ||
          line.compare(0, 10, "CopyFileA ") == 0)
        copy.push_back(line);
    EXPECT_EQ(copy, c.copy);
    EXPECT_TRUE(restored());
  }
}

TEST_F(Backups, ATargetThatCannotBeOpenedIsRestoredWherePossible) {
  struct Case {
    const char* name;
    const char* target;
    bool hold;
  } cases[] = {
      // Held without read sharing: unreadable, and the copy fails as well.
      {"locked target", kTarget, true},
      {"directory gone", "C:\\gone\\a.dll", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    installTarget(true);
    if (c.hold) fake::HoldOpen(kTarget, 0);
    run(pack::BackupLine(kBackup, c.target, 9, 9, 9, 9) + "\r\n", false);
    EXPECT_FALSE(copies().empty()) << "the restore is tried";
    EXPECT_TRUE(calls("GetFileVersionInfoSizeA").empty());
    EXPECT_EQ(fake::FileBytes(kTarget), "installed");
    if (std::string(c.target) != kTarget) {
      EXPECT_FALSE(fake::Exists(c.target));
    }
    fake::ReleaseHolds();
  }
}

// When the write time of an opened target cannot be read there is no telling
// whether it changed since the installation: it is left alone.
TEST_F(Backups, ATargetWithoutReadableTimeIsLeftAlone) {
  installTarget(true);
  {
    Wrapped w;
    w.table.GetFileTime = noFileTime;
    run(pack::BackupLine(kBackup, kTarget, kMS, kLS, kInstalled.dwHighDateTime, kInstalled.dwLowDateTime), false);
  }
  EXPECT_FALSE(restored());
  EXPECT_TRUE(copies().empty());
}

TEST_F(Backups, AsksOnceOwnedByTheProgressWindow) {
  std::string line = pack::BackupLine(kBackup, kTarget, kMS, kLS, 1, 2);
  run(line + "\r\n" + line + "\r\n", false);
  ASSERT_EQ(fake::MessageBoxes().size(), 1u);
  const fake::MessageBoxShown& box = fake::MessageBoxes()[0];
  EXPECT_EQ(box.owner, kOwner);
  EXPECT_EQ(box.text, kQuestion);
  EXPECT_EQ(box.caption, "Velmor Uninstaller");
  EXPECT_EQ(box.type, OS_MB_YESNO);
  EXPECT_EQ(calls("CreateFileA").size(), 2u);
}

TEST_F(Backups, RestoresNothingWithoutAYes) {
  struct Case {
    const char* name;
    std::string section;
    bool silent;
    int answer;
    bool asked;
  } cases[] = {
      {"answer No", pack::BackupLine(kBackup, kTarget, 0, 0, 0, 0), false, (int)OS_IDNO, true},
      {"the box cannot be shown", pack::BackupLine(kBackup, kTarget, 0, 0, 0, 0), false, 0, true},
      {"silent run", pack::BackupLine(kBackup, kTarget, 0, 0, 0, 0), true, (int)OS_IDYES, false},
      {"a lone CR LF", "\r\n", false, (int)OS_IDYES, false},
      {"two bytes", "ab", false, (int)OS_IDYES, false},
      {"empty", "", false, (int)OS_IDYES, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake::QueueMessageBoxAnswer(c.answer);
    run(c.section, c.silent);
    EXPECT_EQ(fake::MessageBoxes().size(), c.asked ? 1u : 0u);
    EXPECT_TRUE(calls("CreateFileA").empty());
    EXPECT_TRUE(copies().empty());
    EXPECT_FALSE(fake::Exists(kTarget));
  }
}

TEST_F(Backups, ReadsEveryLineOfThreeBytesOrMore) {
  installTarget(true);
  fake::AddFile("C:\\b2.dll", "second backup");
  // A three-byte section is enough for the question.
  run("abc", false);
  EXPECT_EQ(fake::MessageBoxes().size(), 1u);
  EXPECT_EQ(calls("CreateFileA"), std::vector<std::string>{"CreateFileA \"abc\" access=2147483648 share=1 creation=3"});

  SetUp();
  installTarget(true);
  fake::AddFile("C:\\b2.dll", "second backup");
  std::string first = pack::BackupLine(kBackup, kTarget, kMS, kLS, kInstalled.dwHighDateTime, kInstalled.dwLowDateTime);
  std::string second = pack::BackupLine("C:\\b2.dll", "C:\\t2.dll", 0, 0, 0, 0);
  // Empty and two-byte lines are passed over; the last line needs no CR LF.
  run(first + "\r\n\r\nab\r\n\t\r\n" + second, false);
  EXPECT_TRUE(restored());
  EXPECT_EQ(fake::FileBytes("C:\\t2.dll"), "second backup");
  EXPECT_EQ(calls("CreateFileA").size(), 2u);
}

// A line's text ends at its first NUL, the section's last line included, as
// in the other sections: a line reads the same wherever it stands.
TEST_F(Backups, ALineEndsAtItsFirstNulWhereverItStands) {
  const std::string restore = pack::BackupLine(kBackup, kTarget, 0, 0, 0, 0);
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> opened;  // CreateFileA calls
  } cases[] = {
      {"two bytes before the NUL are passed over", std::string("ab") + '\0' + "\t" + restore, {}},
      {"a NUL before the first TAB leaves one field",
       std::string(kBackup) + '\0' + "\t" + kTarget + "\t0\t0\t0\t0",
       {std::string("CreateFileA \"") + kBackup + "\" access=2147483648 share=1 creation=3"}},
  };
  for (const Case& c : cases) {
    for (bool last : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (last ? ", last line" : ", line with CR LF"));
      SetUp();
      run(last ? c.line : c.line + "\r\n", false);
      EXPECT_EQ(calls("CreateFileA"), c.opened);
      EXPECT_TRUE(copies().empty());
      EXPECT_FALSE(fake::Exists(kTarget));
    }
  }
}

// Through handles the restore leaves every target as CopyFileA(backup,
// target, FALSE) leaves it: the same refusals (a read-only or hidden
// target, a folder, a target held without write sharing or denied writing,
// a backup copy onto itself), and a written target with the backup's
// bytes, attributes (with the archive bit), last-write time and version.
TEST_F(Backups, ThroughHandlesEachTargetEndsAsCopyFileLeavesIt) {
  const u32 ro = OS_FILE_ATTRIBUTE_READONLY, hidden = OS_FILE_ATTRIBUTE_HIDDEN, sys = OS_FILE_ATTRIBUTE_SYSTEM;
  const OsFileTime backupTime = {0x13572468u, 0x01D10000u};
  static const char kSelf[] = "C:\\install\\backup\\self.dll";
  struct Case {
    const char* what;
    std::function<void()> plant;  // after the backup copy and the target's folder
    std::string line;             // "": kBackup over kTarget, as installed
  } cases[] = {
      {"target missing", [] {}, ""},
      {"target as installed", [] { fake::AddFile(kTarget, "installed"); }, ""},
      {"read-only target", [=] { fake::AddFile(kTarget, "installed", ro); }, ""},
      {"hidden target", [=] { fake::AddFile(kTarget, "installed", hidden); }, ""},
      {"system target", [=] { fake::AddFile(kTarget, "installed", sys); }, ""},
      {"read-only backup", [=] { g_os->SetFileAttributesA(kBackup, ro); }, ""},
      {"hidden system backup", [=] { g_os->SetFileAttributesA(kBackup, hidden | sys); }, ""},
      {"target's folder gone", [] {}, pack::BackupLine(kBackup, "C:\\gone\\a.dll", 0, 0, 0, 0)},
      {"a folder at the target's path", [] { fake::AddDirectory(kTarget); }, ""},
      {"backup copy missing", [] {}, pack::BackupLine("C:\\install\\backup\\lost.dll", kTarget, 0, 0, 0, 0)},
      // A line without a TAB names one path twice.
      {"backup copy onto itself", [] { fake::AddFile(kSelf, "self"); }, kSelf},
      {"target held without write sharing",
       [] {
         fake::AddFile(kTarget, "installed");
         fake::HoldOpen(kTarget, OS_FILE_SHARE_READ);
       },
       ""},
      {"target held sharing writing, not deletion",
       [] {
         fake::AddFile(kTarget, "installed");
         fake::HoldOpen(kTarget, OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE);
       },
       ""},
      {"target denied writing",
       [] {
         fake::AddFile(kTarget, "installed");
         fake::DenyFileAccess(kTarget, OS_GENERIC_WRITE);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string outcome[2];
    for (int byPath = 0; byPath < 2; ++byPath) {
      SetUp();
      fake::SetHandleChangesMissing(byPath == 1);
      fake::SetWriteTime(kBackup, backupTime);
      c.plant();
      for (const char* target : {kTarget, kSelf})
        if (fake::Exists(target)) fake::SetWriteTime(target, {0, 0});  // as recorded
      run((c.line.empty() ? pack::BackupLine(kBackup, kTarget, 0, 0, 0, 0) : c.line) + "\r\n", false);
      // The route under test: writes through a handle, or CopyFileA.
      EXPECT_EQ(calls("CopyFileA").empty(), byPath == 0);
      u32 versionMS = 0, versionLS = 0;
      int versioned = GetFileVersionPair(kTarget, &versionMS, &versionLS);
      OsFileTime written = fake::WriteTime(kTarget);
      outcome[byPath] = fake::FileBytes(kTarget) + " " + fake::FileBytes(kSelf) + " time " +
                        std::to_string(written.dwHighDateTime) + ":" + std::to_string(written.dwLowDateTime) +
                        " version " + std::to_string(versioned) + " " + std::to_string(versionMS) + "\n";
      for (const std::string& line : fake::ListTree()) outcome[byPath] += line + "\n";
      fake::ReleaseHolds();
    }
    EXPECT_EQ(outcome[0], outcome[1]);
  }
}

// A copy that fails part way (a full disk, a read error) does not leave
// part of the backup, nor an empty file, where the target was: the target
// is deleted through its handle, as Windows' CopyFileA deletes what it could
// not finish (Wine's leaves the short file). A failure before the first
// byte changes leaves the target as it was.
TEST_F(Backups, ACopyThatFailsPartWayLeavesNoPartOfIt) {
  struct Case {
    const char* what;
    bool targetThere;
    Call call;
    u32 nth, error;
    const char* after;  // the target's bytes; null: gone
  } cases[] = {
      {"the disk full at the first write", true, instrument::kWriteFile, 1, OS_ERROR_DISK_FULL, nullptr},
      {"the disk full, the target new", false, instrument::kWriteFile, 1, OS_ERROR_DISK_FULL, nullptr},
      {"the backup unreadable", true, instrument::kReadFile, 1, OS_ERROR_ACCESS_DENIED, nullptr},
      // The first is the look whether the system has the call at all.
      {"the target cannot be emptied", true, instrument::kSetFileInformationByHandle, 2, OS_ERROR_ACCESS_DENIED,
       "installed"},
      {"its time and attributes refused", true, instrument::kSetFileInformationByHandle, 3, OS_ERROR_ACCESS_DENIED,
       "backup copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.targetThere) {
      fake::AddFile(kTarget, "installed");
      fake::SetWriteTime(kTarget, {0, 0});
    }
    instrument::Install();
    instrument::Arm(c.call, c.nth, c.error);
    run(pack::BackupLine(kBackup, kTarget, 0, 0, 0, 0), false);
    EXPECT_EQ(instrument::Armed().fired, 1u);
    instrument::Disarm();
    instrument::Uninstall();
    EXPECT_EQ(fake::Exists(kTarget), c.after != nullptr);
    if (c.after) {
      EXPECT_EQ(fake::FileBytes(kTarget), c.after);
    }
  }
}

}  // namespace
