// The check of each path for links before the removal acts on it, against
// the in-memory Windows with links in its file system: where a link lies
// (above, at or below the installation's listed folders, or the item
// itself), with and without GetFinalPathNameByHandleA, and what each phase
// then leaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/writer.h"
#include "phases/path_check.h"
#include "package/own_file.h"
#include "phases/phases.h"
#include "text/byte_string.h"
#include "support/removal_calls.h"

namespace {

ByteString text(const std::string& bytes) {
  ByteString s;
  if (!bytes.empty()) s.append(bytes.data(), (u32)bytes.size());
  return s;
}

std::string str(const ByteString& s) { return std::string((const char*)s.data, s.length); }

std::vector<std::string> described(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : instrument::Described())
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

class PathCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    clear();
  }
  void TearDown() override {
    ForgetInstallationFolders();
    clear();
    EXPECT_EQ(fake::OpenHandles(), 0);
  }
  static void clear() {
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
  }
  // A read-only file and one already gone, both in a listed folder, removed
  // with the calls journaled: the two routes' journals are then compared.
  static std::vector<std::string> removeAReadOnlyFileAndAGoneOne() {
    fake::AddFile("C:\\App\\data\\a.txt", "a", OS_FILE_ATTRIBUTE_READONLY);
    ByteString directories = text("C:\\App\\data\r\nC:\\App\r\n");
    SetInstallationFolders(directories);
    instrument::StartJournal();
    RemoveFiles(text("C:\\App\\data\\a.txt\r\nC:\\App\\data\\gone.txt\r\n"));
    return instrument::Described();
  }
};

struct Case {
  const char* what;
  std::function<void()> plant;  // the machine besides the victim's file
  std::string file;             // the listed file
  std::vector<std::string> folders;
  bool removed;           // the listed file's own object is gone afterwards
  bool listed;            // in failedFiles
  const char* untouched;  // a file outside that must stay, or null
};

TEST_F(PathCheck, WhereALinkLiesDecidesWhetherTheFileIsTouched) {
  const Case cases[] = {
      {"no link at all: removed as before",
       [] { fake::AddFile("C:\\App\\data\\a.txt", "a"); },
       "C:\\App\\data\\a.txt",
       {"C:\\App\\data", "C:\\App"},
       true,
       false,
       nullptr},
      {"a link below the listed folders (the listed data folder swapped)",
       [] {
         fake::AddDirectory("C:\\App");
         fake::AddLink("C:\\App\\data", "C:\\victim2", true);
       },
       "C:\\App\\data\\victim.txt",
       {"C:\\App\\data", "C:\\App"},
       false,
       true,
       "C:\\victim2\\victim.txt"},
      {"a link in the middle that no folder lists, below a listed one",
       [] { fake::AddLink("C:\\App\\sub", "C:\\victim2", true); },
       "C:\\App\\sub\\victim.txt",
       {"C:\\App"},
       false,
       true,
       "C:\\victim2\\victim.txt"},
      {"the topmost listed folder itself is a link",
       [] { fake::AddLink("C:\\App", "C:\\victim2", true); },
       "C:\\App\\victim.txt",
       {"C:\\App"},
       false,
       true,
       "C:\\victim2\\victim.txt"},
      {"a system junction above the listed folders",
       [] {
         fake::AddFile("C:\\Users\\joe\\AppData\\Roaming\\App\\a.txt", "a");
         fake::AddLink("C:\\Documents and Settings", "C:\\Users", true);
         fake::AddLink("C:\\Users\\joe\\Application Data", "C:\\Users\\joe\\AppData\\Roaming", true);
       },
       "C:\\Documents and Settings\\joe\\Application Data\\App\\a.txt",
       {"C:\\Documents and Settings\\joe\\Application Data\\App"},
       true,
       false,
       nullptr},
      {"a system junction above and a planted link below",
       [] {
         fake::AddDirectory("C:\\Users\\joe\\App");
         fake::AddLink("C:\\Documents and Settings", "C:\\Users", true);
         fake::AddLink("C:\\Users\\joe\\App\\data", "C:\\victim2", true);
       },
       "C:\\Documents and Settings\\joe\\App\\data\\victim.txt",
       {"C:\\Documents and Settings\\joe\\App"},
       false,
       true,
       "C:\\victim2\\victim.txt"},
      {"the listed file itself is a link: the link goes, its target stays",
       [] { fake::AddLink("C:\\App\\link.txt", "C:\\victim2\\victim.txt", false); },
       "C:\\App\\link.txt",
       {"C:\\App"},
       true,
       false,
       "C:\\victim2\\victim.txt"},
      {"no listed folder: only the item is checked, its folder is taken as it is",
       [] { fake::AddLink("C:\\App", "C:\\victim2", true); },
       "C:\\App\\victim.txt",
       {},
       true,
       false,
       nullptr},
      {"a short name in the listed path is the same file",
       [] {
         fake::AddFile("C:\\App\\Long File Name.txt", "a");
         fake::SetShortPath("C:\\App\\Long File Name.txt", "C:\\App\\LONGFI~1.TXT");
       },
       "C:\\App\\LONGFI~1.TXT",
       {"C:\\App"},
       true,
       false,
       nullptr},
      {"a path spelt with slashes and dots is the same file",
       [] { fake::AddFile("C:\\App\\data\\a.txt", "a"); },
       "C:/App/./x/../data//a.txt",
       {"C:\\App"},
       true,
       false,
       nullptr},
  };
  for (bool finalPaths : {true, false}) {
    for (const Case& c : cases) {
      // Before Vista short names and spellings need no final path, and the
      // folders' attributes tell the links apart.
      SCOPED_TRACE(std::string(c.what) + (finalPaths ? "" : ", without GetFinalPathNameByHandleA"));
      fake::Reset();
      clear();
      fake::SetFinalPathsMissing(!finalPaths);
      fake::AddFile("C:\\victim2\\victim.txt", "victim");
      c.plant();
      std::string folders;
      for (const std::string& f : c.folders) folders += f + "\r\n";
      ByteString directories = text(folders);
      SetInstallationFolders(directories);
      RemoveFiles(text(c.file + "\r\n"));
      ForgetInstallationFolders();
      if (c.untouched) {
        EXPECT_EQ(fake::FileBytes(c.untouched), "victim");
        EXPECT_EQ(fake::Attributes(c.untouched), (u32)OS_FILE_ATTRIBUTE_ARCHIVE);
      }
      EXPECT_EQ(str(failedFiles), c.listed ? c.file + "\r\n" : "");
      bool acted = !RemovalChanges("DeleteFileA").empty();
      EXPECT_EQ(acted, !c.listed) << "a refused item gets no changing call";
      if (c.removed) {
        EXPECT_FALSE(fake::Exists(c.file));
      }
    }
  }
}

TEST_F(PathCheck, AnUnlinkedFileGetsTodaysCallsAfterItsCheck) {
  // A system that cannot change a file through a handle (the tool's dry
  // run says so of itself) acts by path after the check.
  fake::SetHandleChangesMissing(true);
  EXPECT_EQ(removeAReadOnlyFileAndAGoneOne(),
            (std::vector<std::string>{
                "GetFinalPathNameByHandleA bad handle",  // is the call there at all
                "SetFileInformationByHandle bad handle disposition",
                "CreateFileA \"C:\\\" access=128 share=7 creation=3 flags=33554432",
                "GetFinalPathNameByHandleA \"\\\\?\\C:\\\"",
                "CreateFileA \"C:\\App\\data\\a.txt\" access=128 share=7 creation=3 flags=35651584",
                "GetFinalPathNameByHandleA \"\\\\?\\C:\\App\\data\\a.txt\"",
                "GetFileAttributesA \"C:\\App\\data\\a.txt\"",
                "SetFileAttributesA \"C:\\App\\data\\a.txt\" 0",
                "DeleteFileA \"C:\\App\\data\\a.txt\"",
                // the folder's real path is asked once; a file already gone
                // is still tried, and its own error tells
                "CreateFileA \"C:\\App\\data\\gone.txt\" access=128 share=7 creation=3 flags=35651584",
                "GetFileAttributesA \"C:\\App\\data\\gone.txt\"",
                "DeleteFileA \"C:\\App\\data\\gone.txt\"",
            }));
  EXPECT_EQ(str(failedFiles), "");
}

TEST_F(PathCheck, ThroughTheHandleAnItemCostsNoMoreCallsThanByPath) {
  EXPECT_EQ(removeAReadOnlyFileAndAGoneOne(),
            (std::vector<std::string>{
                "GetFinalPathNameByHandleA bad handle",  // are the calls there at all
                "SetFileInformationByHandle bad handle disposition",
                // opened with the deletion and the attributes; the folder the
                // check starts from (once a run), then checked, changed, closed
                "CreateFileA \"C:\\App\\data\\a.txt\" access=65920 share=7 creation=3 flags=35651584",
                "CreateFileA \"C:\\\" access=128 share=7 creation=3 flags=33554432",
                "GetFinalPathNameByHandleA \"\\\\?\\C:\\\"",
                "GetFinalPathNameByHandleA \"\\\\?\\C:\\App\\data\\a.txt\"",
                "GetFileInformationByHandle \"C:\\App\\data\\a.txt\"",
                "SetFileInformationByHandle \"C:\\App\\data\\a.txt\" basic 128",
                "SetFileInformationByHandle \"C:\\App\\data\\a.txt\" disposition file",
                // a file already gone: its open alone tells, as DeleteFileA would
                "CreateFileA \"C:\\App\\data\\gone.txt\" access=65920 share=7 creation=3 flags=35651584",
            }));
  EXPECT_FALSE(fake::Exists("C:\\App\\data\\a.txt"));
  EXPECT_EQ(str(failedFiles), "");
}

// The race the handle closes: the item passes its check, then someone who
// may write in the installation's folders moves its folder away and puts a
// link to a victim's folder in its place, before the change is made.
TEST_F(PathCheck, AFolderSwappedAfterTheCheckLeadsTheChangeNowhere) {
  struct Case {
    const char* what;
    bool directory;    // the listed item is a folder
    bool heldOpen;     // held without delete sharing: only its attributes change
    std::string item;  // listed, below C:\App\data
    std::string moved;
    std::string victim;
  } cases[] = {
      {"a file deleted", false, false, "C:\\App\\data\\victim.txt", "C:\\App\\moved\\victim.txt",
       "C:\\victim2\\victim.txt"},
      {"a folder removed", true, false, "C:\\App\\data\\inner", "C:\\App\\moved\\inner", "C:\\victim2\\inner"},
      {"a read-only bit cleared", false, true, "C:\\App\\data\\victim.txt", "C:\\App\\moved\\victim.txt",
       "C:\\victim2\\victim.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    clear();
    const u32 readOnly = OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_ARCHIVE;
    if (c.directory) {
      fake::AddDirectory(c.item);
      fake::AddDirectory(c.victim);
    } else {
      fake::AddFile(c.item, "ours", readOnly);
      fake::AddFile(c.victim, "victim", readOnly);
    }
    int hold = c.heldOpen ? fake::HoldOpen(c.item, OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE) : 0;
    bool swapped = false;
    fake::SetHook([&](const std::string& event) {
      if (swapped || event != "GetFinalPathNameByHandleA \"\\\\?\\" + c.item + "\"") return;
      swapped = true;
      fake::MoveTree("C:\\App\\data", "C:\\App\\moved");
      fake::AddLink("C:\\App\\data", "C:\\victim2", true);
    });
    ByteString directories = text("C:\\App\\data\r\nC:\\App\r\n");
    SetInstallationFolders(directories);
    if (c.directory)
      RemoveDirectories(text(c.item + "\r\n"));
    else
      RemoveFiles(text(c.item + "\r\n"));
    ForgetInstallationFolders();
    fake::SetHook(nullptr);
    ASSERT_TRUE(swapped) << "the item was never checked";
    // What the link points to is as it was; the change reached the object
    // that was checked, under its new name.
    ASSERT_TRUE(fake::Exists(c.victim));
    if (!c.directory) {
      EXPECT_EQ(fake::FileBytes(c.victim), "victim");
      EXPECT_EQ(fake::Attributes(c.victim), readOnly);
    }
    if (c.heldOpen) {
      EXPECT_EQ(fake::Attributes(c.moved), (u32)OS_FILE_ATTRIBUTE_ARCHIVE);
      EXPECT_EQ(str(failedFiles), c.item + "\r\n");
      fake::ReleaseHold(hold);
    } else {
      EXPECT_FALSE(fake::Exists(c.moved));
      EXPECT_EQ(str(failedFiles) + str(failedDirectories), "");
    }
  }
}

// Through the handle, every outcome is the one the calls by path give: the
// same items listed, the same files, folders and attributes left, also
// where the open that asks for the deletion fails and the calls by path
// would not all have failed (attributes refused, a file in use).
TEST_F(PathCheck, ThroughTheHandleEachOutcomeIsTheOneByPath) {
  const u32 ro = OS_FILE_ATTRIBUTE_READONLY, hidden = OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_SYSTEM;
  struct Case {
    const char* what;
    bool directory;
    std::string path;
    std::function<void()> plant;
  } cases[] = {
      {"a plain file", false, "C:\\App\\f.txt", [] { fake::AddFile("C:\\App\\f.txt"); }},
      {"a read-only hidden system file", false, "C:\\App\\f.txt",
       [=] { fake::AddFile("C:\\App\\f.txt", "x", ro | hidden); }},
      {"held without delete sharing", false, "C:\\App\\f.txt",
       [=] {
         fake::AddFile("C:\\App\\f.txt", "x", ro | hidden);
         fake::HoldOpen("C:\\App\\f.txt", OS_FILE_SHARE_READ);
       }},
      {"held with delete sharing", false, "C:\\App\\f.txt",
       [] {
         fake::AddFile("C:\\App\\f.txt");
         fake::HoldOpen("C:\\App\\f.txt", OS_FILE_SHARE_READ | OS_FILE_SHARE_DELETE);
       }},
      {"attributes refused, deletion granted", false, "C:\\App\\f.txt",
       [=] {
         fake::AddFile("C:\\App\\f.txt", "x", hidden);
         fake::DenyFileAccess("C:\\App\\f.txt", OS_FILE_WRITE_ATTRIBUTES);
       }},
      {"attributes refused on a read-only file", false, "C:\\App\\f.txt",
       [=] {
         fake::AddFile("C:\\App\\f.txt", "x", ro);
         fake::DenyFileAccess("C:\\App\\f.txt", OS_FILE_WRITE_ATTRIBUTES);
       }},
      {"deletion refused", false, "C:\\App\\f.txt",
       [=] {
         fake::AddFile("C:\\App\\f.txt", "x", ro);
         fake::DenyFileAccess("C:\\App\\f.txt", OS_DELETE);
       }},
      {"a folder listed as a file", false, "C:\\App\\d", [] { fake::AddDirectory("C:\\App\\d"); }},
      {"the running program", false, "C:\\app\\uninstall.exe", [] { fake::AddFile("C:\\app\\uninstall.exe"); }},
      {"a file already gone", false, "C:\\App\\gone.txt", [] { fake::AddDirectory("C:\\App"); }},
      {"a folder already gone", false, "C:\\App\\nodir\\f.txt", [] { fake::AddDirectory("C:\\App"); }},
      {"a path too long", false, "C:\\App\\" + std::string(300, 'x'), [] { fake::AddDirectory("C:\\App"); }},
      {"an empty folder", true, "C:\\App\\d", [] { fake::AddDirectory("C:\\App\\d"); }},
      {"a read-only folder", true, "C:\\App\\d",
       [] {
         fake::AddDirectory("C:\\App\\d");
         g_os->SetFileAttributesA("C:\\App\\d", OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_READONLY);
       }},
      {"a folder not empty", true, "C:\\App\\d", [] { fake::AddFile("C:\\App\\d\\x.txt"); }},
      {"a file listed as a folder", true, "C:\\App\\f.txt", [] { fake::AddFile("C:\\App\\f.txt"); }},
      {"the current directory", true, "C:\\App\\d",
       [] {
         fake::AddDirectory("C:\\App\\d");
         g_os->SetCurrentDirectoryA("C:\\App\\d");
       }},
      {"a folder held open", true, "C:\\App\\d",
       [] {
         fake::AddDirectory("C:\\App\\d");
         fake::HoldOpen("C:\\App\\d", OS_FILE_SHARE_READ);
       }},
      {"a folder whose deletion is refused", true, "C:\\App\\d",
       [] {
         fake::AddDirectory("C:\\App\\d");
         fake::DenyFileAccess("C:\\App\\d", OS_DELETE);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string outcome[2];
    for (int byPath = 0; byPath < 2; ++byPath) {
      fake::Reset();
      clear();
      fake::SetHandleChangesMissing(byPath == 1);
      c.plant();
      ByteString directories = text("C:\\App\r\n");
      SetInstallationFolders(directories);
      ByteString section = text(c.path + "\r\n");
      if (c.directory)
        RemoveDirectories(section);
      else
        RemoveFiles(section);
      ForgetInstallationFolders();
      // The route under test: an open that asks for the deletion, or none.
      bool askedToDelete = false;
      for (const std::string& line : described("CreateFileA \"" + c.path + "\""))
        askedToDelete = askedToDelete || (std::stoul(line.substr(line.find("access=") + 7)) & OS_DELETE);
      EXPECT_EQ(askedToDelete, byPath == 0);
      outcome[byPath] = "files: " + str(failedFiles) + " folders: " + str(failedDirectories) + "\n";
      for (const std::string& line : fake::ListTree()) outcome[byPath] += line + "\n";
      fake::ReleaseHolds();
      g_os->SetCurrentDirectoryA("C:\\");
    }
    EXPECT_EQ(outcome[0], outcome[1]);
  }
}

TEST_F(PathCheck, DirectoriesFollowTheSameRule) {
  fake::AddDirectory("C:\\App\\empty");
  fake::AddDirectory("C:\\victim2\\inner");
  fake::AddLink("C:\\App\\data", "C:\\victim2", true);
  ByteString directories = text("C:\\App\\data\\inner\r\nC:\\App\\data\r\nC:\\App\\empty\r\nC:\\App\r\n");
  SetInstallationFolders(directories);
  RemoveDirectories(directories);
  EXPECT_TRUE(fake::IsDirectory("C:\\victim2\\inner")) << "nothing removed through the link";
  EXPECT_FALSE(fake::Exists("C:\\App\\empty"));
  // The listed link goes as the link; its folder is then empty.
  EXPECT_TRUE(fake::IsDirectory("C:\\victim2"));
  EXPECT_FALSE(fake::Exists("C:\\App\\data"));
  EXPECT_FALSE(fake::Exists("C:\\App"));
  EXPECT_EQ(str(failedDirectories), "C:\\App\\data\\inner\r\n");
}

TEST_F(PathCheck, ABackupCopyReachedThroughALinkIsNotCopied) {
  fake::AddFile("C:\\App2\\real\\sys.dll", "user's file");
  fake::AddLink("C:\\App2\\backup", "C:\\App2\\real", true);
  fake::AddFile("C:\\App\\backup\\ok.dll", "our backup");
  fake::AddDirectory("C:\\windows\\system");
  ByteString directories = text("C:\\App2\\backup\r\nC:\\App2\r\nC:\\App\\backup\r\nC:\\App\r\n");
  SetInstallationFolders(directories);
  ByteString backups =
      text(pack::BackupLine("C:\\App2\\backup\\sys.dll", "C:\\windows\\system\\sys.dll", 0, 0, 0, 0) + "\r\n" +
           pack::BackupLine("C:\\App\\backup\\ok.dll", "C:\\windows\\system\\ok.dll", 0, 0, 0, 0));
  RestoreBackups(backups, false, nullptr);
  EXPECT_FALSE(fake::Exists("C:\\windows\\system\\sys.dll"));
  EXPECT_EQ(fake::FileBytes("C:\\windows\\system\\ok.dll"), "our backup");
}

// The copy is written over what its target path leads to: a target that
// is a link, or lies under one in the installation's folders, is left.
TEST_F(PathCheck, ABackupTargetThatLeadsThroughALinkIsNotWritten) {
  fake::AddFile("C:\\App\\backup\\a.dll", "our backup");
  fake::AddFile("C:\\victim\\v.dll", "victim");
  fake::AddFile("C:\\victim2\\b.dll", "victim2");
  // As the installation left its own files, so that only the links decide.
  for (const char* victim : {"C:\\victim\\v.dll", "C:\\victim2\\b.dll"}) fake::SetWriteTime(victim, {0, 0});
  fake::AddDirectory("C:\\App\\lib");
  fake::AddLink("C:\\App\\bin\\a.dll", "C:\\victim\\v.dll", false);
  fake::AddLink("C:\\App\\plugins", "C:\\victim2", true);
  SetInstallationFolders(text("C:\\App\\backup\r\nC:\\App\\bin\r\nC:\\App\\plugins\r\nC:\\App\\lib\r\nC:\\App\r\n"));
  ByteString backups = text(pack::BackupLine("C:\\App\\backup\\a.dll", "C:\\App\\bin\\a.dll", 0, 0, 0, 0) + "\r\n" +
                            pack::BackupLine("C:\\App\\backup\\a.dll", "C:\\App\\plugins\\b.dll", 0, 0, 0, 0) + "\r\n" +
                            pack::BackupLine("C:\\App\\backup\\a.dll", "C:\\App\\lib\\c.dll", 0, 0, 0, 0));
  RestoreBackups(backups, false, nullptr);
  EXPECT_EQ(fake::FileBytes("C:\\victim\\v.dll"), "victim");
  EXPECT_EQ(fake::FileBytes("C:\\victim2\\b.dll"), "victim2");
  EXPECT_EQ(fake::FileBytes("C:\\App\\lib\\c.dll"), "our backup") << "a target with no link is restored";
}

// The same race for a restore: the backup copy or the target passes its
// check, then its folder is moved away and a link to a victim's folder put
// in its place, before a byte is copied. The bytes go between the objects
// that were checked, so the victim's folder keeps what it held, times and
// attributes included; a copy by path after the check would write over the
// victim (or copy the victim's file to the target).
TEST_F(PathCheck, AFolderSwappedAfterARestoresCheckLeadsTheCopyNowhere) {
  const std::string backup = "C:\\App\\backup\\a.dll", target = "C:\\App\\bin\\a.dll";
  const OsFileTime backupTime = {0x33333333u, 0x01D10000u}, victimTime = {0x44444444u, 0x01D20000u};
  const u32 victimAttributes = OS_FILE_ATTRIBUTE_ARCHIVE | OS_FILE_ATTRIBUTE_SYSTEM;
  struct Case {
    const char* what;
    std::string swapped;  // the item whose folder goes once its real path is told
    bool targetThere;
    std::string copied;  // where the backup's bytes must land
  } cases[] = {
      {"the target's folder, the target there", target, true, "C:\\App\\moved\\a.dll"},
      {"the target's folder, the target missing", target, false, "C:\\App\\moved\\a.dll"},
      {"the backup copy's folder", backup, true, target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    clear();
    fake::AddFile(backup, "our backup");
    fake::SetWriteTime(backup, backupTime);
    if (c.targetThere) {
      fake::AddFile(target, "installed");
      fake::SetWriteTime(target, {0, 0});  // as recorded: only the links decide
    } else {
      fake::AddDirectory("C:\\App\\bin");
    }
    fake::AddFile("C:\\victim\\a.dll", "victim's", victimAttributes);
    fake::SetWriteTime("C:\\victim\\a.dll", victimTime);
    auto victimFolder = [] {
      std::vector<std::string> out;
      for (const std::string& line : fake::ListTree())
        if (line.compare(0, 10, "C:\\VICTIM\\") == 0) out.push_back(line);
      return out;
    };
    const std::vector<std::string> victimBefore = victimFolder();
    const std::string folder = c.swapped.substr(0, c.swapped.rfind('\\'));
    bool swapped = false;
    fake::SetHook([&](const std::string& event) {
      if (swapped || event != "GetFinalPathNameByHandleA \"\\\\?\\" + c.swapped + "\"") return;
      swapped = true;
      fake::MoveTree(folder, "C:\\App\\moved");
      fake::AddLink(folder, "C:\\victim", true);
    });
    SetInstallationFolders(text("C:\\App\\backup\r\nC:\\App\\bin\r\nC:\\App\r\n"));
    RestoreBackups(text(pack::BackupLine(backup, target, 0, 0, 0, 0)), false, nullptr);
    ForgetInstallationFolders();
    fake::SetHook(nullptr);
    ASSERT_TRUE(swapped) << "the item was never checked";
    EXPECT_EQ(fake::FileBytes("C:\\victim\\a.dll"), "victim's");
    EXPECT_EQ(fake::Attributes("C:\\victim\\a.dll"), victimAttributes);
    EXPECT_EQ(fake::WriteTime("C:\\victim\\a.dll").dwLowDateTime, victimTime.dwLowDateTime);
    EXPECT_EQ(victimFolder(), victimBefore) << "a file was made or changed in the victim's folder";
    EXPECT_EQ(fake::FileBytes(c.copied), "our backup");
    EXPECT_EQ(fake::WriteTime(c.copied).dwLowDateTime, backupTime.dwLowDateTime);
  }
}

TEST_F(PathCheck, TheProgramsOwnFolderSwappedForALinkIsNotScheduled) {
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "as installed");
    fake::Reset();
    clear();
    fake::AddFile("C:\\other\\uninstall.exe", "someone else's");
    if (swapped)
      fake::AddLink("C:\\SR", "C:\\other", true);
    else
      fake::AddFile("C:\\SR\\uninstall.exe", "MZ");
    OwnPath module;  // as the 95 family gives it, and the wide path's ANSI twin
    module.ansi.assign("C:\\SR\\uninstall.exe");
    module.ansiExact = true;
    ScheduleSelfRemoval(module, false);  // no listed folder: its own counts
    EXPECT_EQ(fake::PendingDeletions().empty(), swapped);
    EXPECT_EQ(str(failedFiles), swapped ? "C:\\SR\\uninstall.exe\r\n" : "");
  }
}

TEST(NormaliseListedPath, SpellsThePathAsWindowsReadsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\App\\x.txt", "C:\\App\\x.txt"},
      {"C:/App//x.txt", "C:\\App\\x.txt"},
      {"C:\\App\\.\\sub\\..\\x.txt", "C:\\App\\x.txt"},
      {"C:\\..\\..\\x.txt", "C:\\x.txt"},
      {"C:\\App\\x.txt. .", "C:\\App\\x.txt"},
      {"C:\\App\\x\\..", "C:\\App"},
      {"C:\\App\\x\\.", "C:\\App\\x"},
      {"C:\\App\\", "C:\\App"},
      {"\\\\server\\share\\App\\..\\x", "\\\\server\\share\\x"},
      {"rel\\x", "rel\\x"},
  };
  for (const auto& c : cases) {
    char out[64];
    ASSERT_TRUE(NormaliseListedPath(c.first, out, sizeof out));
    EXPECT_STREQ(out, c.second) << c.first;
  }
  char tiny[4];
  EXPECT_FALSE(NormaliseListedPath("C:\\App", tiny, sizeof tiny));
}

TEST(NormaliseListedPath, ASecondByteThatIsABackslashIsNoSeparator) {
  // Code page 932: 0x95 0x5C is one character, whose second byte is '\'.
  fake::Reset();
  fake::SetLeadBytes("\x95");
  char out[64];
  ASSERT_TRUE(NormaliseListedPath("C:\\App\\\x95\\", out, sizeof out));
  EXPECT_STREQ(out, "C:\\App\\\x95\\");
  ASSERT_TRUE(NormaliseListedPath("C:\\App\\\x95\\\\x\\..", out, sizeof out));
  EXPECT_STREQ(out, "C:\\App\\\x95\\");
  fake::Reset();  // 1252: the same bytes are a name and a separator
  ASSERT_TRUE(NormaliseListedPath("C:\\App\\\x95\\", out, sizeof out));
  EXPECT_STREQ(out, "C:\\App\\\x95");
}

}  // namespace
