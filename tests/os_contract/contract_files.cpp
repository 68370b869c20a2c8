// Attributes, deleting files, removing directories, the current directory
// and copying: what the removal phases and the backup restore rely on.
//
// Attribute checks look only at the bits that carry meaning here (read-only,
// hidden, system, directory): Wine reports ARCHIVE on every file and Windows
// reports NORMAL for a file without other bits, so the rest varies.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "os/os.h"
#include "setup.h"
#include "text/byte_string.h"

namespace {

const u32 kMeaningful =
    OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_SYSTEM | OS_FILE_ATTRIBUTE_DIRECTORY;

// A result and the error that went with it, read at once.
struct Outcome {
  u32 result;
  u32 error;
};

std::string readAll(const std::string& path) {
  OsHandle f = g_os->CreateFileA(path.c_str(), OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr, OS_OPEN_EXISTING,
                                 OS_FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == OS_INVALID_HANDLE) return "<cannot open>";
  u32 size = g_os->GetFileSize(f, nullptr);
  std::string bytes(size, '\0');
  u32 done = 0;
  if (size) g_os->ReadFile(f, &bytes[0], size, &done, nullptr);
  g_os->CloseHandle(f);
  return bytes.substr(0, done);
}

u32 meaningful(const std::string& path) {
  u32 a = g_os->GetFileAttributesA(path.c_str());
  return a == OS_INVALID_FILE_ATTRIBUTES ? a : a & kMeaningful;
}

Outcome deleteFile(const std::string& path) {
  u32 r = (u32)g_os->DeleteFileA(path.c_str());
  return {r, r ? 0 : g_os->GetLastError()};
}

Outcome removeDirectory(const std::string& path) {
  u32 r = (u32)g_os->RemoveDirectoryA(path.c_str());
  return {r, r ? 0 : g_os->GetLastError()};
}

Outcome copyFile(const std::string& from, const std::string& to, bool failIfExists) {
  u32 r = (u32)g_os->CopyFileA(from.c_str(), to.c_str(), failIfExists);
  return {r, r ? 0 : g_os->GetLastError()};
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override { contract::Fresh(); }
  void TearDown() override { g_os->SetCurrentDirectoryA("c:\\"); }
  std::string path(const std::string& name) { return contract::Dir() + "\\" + name; }
};

TEST_F(Files, AttributesReadBackAsSet) {
  contract::MakeFile(path("f.txt"), "abc");
  contract::MakeDirectory(path("sub"));
  EXPECT_EQ(meaningful(path("f.txt")), 0u);
  EXPECT_EQ(meaningful(path("sub")), OS_FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(meaningful("c:\\"), OS_FILE_ATTRIBUTE_DIRECTORY);

  const u32 hiddenReadOnly = OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_SYSTEM;
  EXPECT_NE(g_os->SetFileAttributesA(path("f.txt").c_str(), hiddenReadOnly | OS_FILE_ATTRIBUTE_ARCHIVE), 0);
  EXPECT_EQ(meaningful(path("f.txt")), hiddenReadOnly);
  // Clearing only the read-only bit keeps the others, the way the removal
  // hands the attributes back.
  u32 all = g_os->GetFileAttributesA(path("f.txt").c_str());
  EXPECT_NE(g_os->SetFileAttributesA(path("f.txt").c_str(), all & ~OS_FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_EQ(meaningful(path("f.txt")), OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_SYSTEM);
  // 0 asks for a plain file; the directory bit cannot be set on a file.
  EXPECT_NE(g_os->SetFileAttributesA(path("f.txt").c_str(), 0), 0);
  EXPECT_EQ(meaningful(path("f.txt")), 0u);
  EXPECT_NE(g_os->SetFileAttributesA(path("f.txt").c_str(), OS_FILE_ATTRIBUTE_DIRECTORY), 0);
  EXPECT_EQ(meaningful(path("f.txt")), 0u);
  // ...nor cleared on a directory.
  EXPECT_NE(g_os->SetFileAttributesA(path("sub").c_str(), 0), 0);
  EXPECT_EQ(meaningful(path("sub")), OS_FILE_ATTRIBUTE_DIRECTORY);
}

// What each call says about a path that does not name what it wants.
TEST_F(Files, PathsThatNameNothingUsable) {
  contract::MakeFile(path("f.txt"), "abc");
  std::string longPath = path("");
  longPath.append(300 - longPath.size(), 'a');
  const u32 kOk = 0;
  struct Case {
    const char* what;
    std::string path;
    u32 getAttributes, setAttributes, deleteFile, removeDirectory, setCurrentDirectory;
  } cases[] = {
      {"missing, parent there", path("missing"), 2, 2, 2, 2, 2},
      {"missing parent", path("nodir\\missing"), 3, 3, 3, 3, 3},
      {"below a file", path("f.txt\\x"), 3, 3, 3, 3, 3},
      {"missing, trailing backslash", path("missing\\"), 2, 2, 2, 2, 2},
      {"empty", "", 3, 3, 3, 123, 123},
      {"longer than MAX_PATH", longPath, 206, 206, 206, 206, 206},
      {"a file with a trailing backslash", path("f.txt\\"), 3, 123, 123, 123, 123},
      {"a file where a directory is wanted", path("f.txt"), kOk, kOk, kOk, 267, 267},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* p = c.path.c_str();
    if (c.getAttributes != kOk) {
      EXPECT_EQ(g_os->GetFileAttributesA(p), OS_INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(g_os->GetLastError(), c.getAttributes);
    }
    if (c.setAttributes != kOk) {
      EXPECT_EQ(g_os->SetFileAttributesA(p, OS_FILE_ATTRIBUTE_ARCHIVE), 0);
      EXPECT_EQ(g_os->GetLastError(), c.setAttributes);
    }
    if (c.deleteFile != kOk) {
      Outcome o = deleteFile(c.path);
      EXPECT_EQ(o.result, 0u);
      EXPECT_EQ(o.error, c.deleteFile);
    }
    Outcome o = removeDirectory(c.path);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.error, c.removeDirectory);
    EXPECT_EQ(g_os->SetCurrentDirectoryA(p), 0);
    EXPECT_EQ(g_os->GetLastError(), c.setCurrentDirectory);
  }
  EXPECT_EQ(readAll(path("f.txt")), "abc");
}

TEST_F(Files, AMissingDriveCountsAsGone) {
  // Windows says 3, Wine 2: either way the removal counts it as removed.
  Outcome o = deleteFile("Q:\\vemo\\x.txt");
  EXPECT_EQ(o.result, 0u);
  EXPECT_TRUE(o.error == OS_ERROR_FILE_NOT_FOUND || o.error == OS_ERROR_PATH_NOT_FOUND) << o.error;
}

TEST_F(Files, DeleteFileRefusesReadOnlyFilesAndDirectories) {
  contract::MakeFile(path("ro.txt"), "abc", OS_FILE_ATTRIBUTE_READONLY);
  contract::MakeDirectory(path("sub"));
  Outcome o = deleteFile(path("ro.txt"));
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.error, OS_ERROR_ACCESS_DENIED);
  EXPECT_EQ(meaningful(path("ro.txt")), OS_FILE_ATTRIBUTE_READONLY);
  for (const char* dir : {"sub", "sub\\"}) {
    o = deleteFile(path(dir));
    EXPECT_EQ(o.result, 0u) << dir;
    EXPECT_EQ(o.error, OS_ERROR_ACCESS_DENIED) << dir;
  }
  EXPECT_TRUE(contract::Exists(path("sub")));

  EXPECT_NE(g_os->SetFileAttributesA(path("ro.txt").c_str(), 0), 0);
  EXPECT_EQ(deleteFile(path("ro.txt")).result, 1u);
  EXPECT_FALSE(contract::Exists(path("ro.txt")));
}

TEST_F(Files, DeleteFileTakesHiddenSystemFilesAndAnyPathForm) {
  contract::MakeFile(path("hs.txt"), "abc", OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_SYSTEM);
  contract::MakeFile(path("sub\\slash.txt"));
  contract::MakeFile(path("dots.txt"));
  contract::MakeFile(path("Case.txt"));
  contract::MakeFile(path("rel.txt"));
  EXPECT_EQ(deleteFile(path("hs.txt")).result, 1u);
  EXPECT_EQ(deleteFile(contract::Dir() + "/sub/slash.txt").result, 1u);
  EXPECT_EQ(deleteFile(path("sub\\..\\.\\dots.txt")).result, 1u);
  EXPECT_EQ(deleteFile(path("CASE.TXT")).result, 1u);
  // A relative path is taken from the current directory.
  ASSERT_NE(g_os->SetCurrentDirectoryA(contract::Dir().c_str()), 0);
  EXPECT_EQ(deleteFile("rel.txt").result, 1u);
  for (const char* name : {"hs.txt", "sub\\slash.txt", "dots.txt", "Case.txt", "rel.txt"})
    EXPECT_FALSE(contract::Exists(path(name))) << name;
  // The second time there is nothing left to delete.
  Outcome o = deleteFile(path("hs.txt"));
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.error, OS_ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, AnOpenFileIsDeletedOnlyWhenItsHandleSharesDeletion) {
  contract::MakeFile(path("sub\\held.txt"), "abc");
  int hold = contract::HoldOpen(path("sub\\held.txt"), OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE);
  ASSERT_NE(hold, 0);
  Outcome o = deleteFile(path("sub\\held.txt"));
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.error, OS_ERROR_SHARING_VIOLATION);
  // Its attributes can still be changed: the removal clears read-only first.
  EXPECT_NE(g_os->SetFileAttributesA(path("sub\\held.txt").c_str(), OS_FILE_ATTRIBUTE_HIDDEN), 0);
  EXPECT_EQ(meaningful(path("sub\\held.txt")), OS_FILE_ATTRIBUTE_HIDDEN);
  contract::ReleaseHold(hold);
  EXPECT_EQ(deleteFile(path("sub\\held.txt")).result, 1u);

  // With delete sharing the deletion succeeds, but the file stays in its
  // directory until the holder lets go.
  contract::MakeFile(path("sub\\shared.txt"), "abc");
  hold = contract::HoldOpen(path("sub\\shared.txt"), OS_FILE_SHARE_READ | OS_FILE_SHARE_DELETE);
  ASSERT_NE(hold, 0);
  EXPECT_EQ(deleteFile(path("sub\\shared.txt")).result, 1u);
  EXPECT_TRUE(contract::Exists(path("sub\\shared.txt")));
  o = removeDirectory(path("sub"));
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.error, OS_ERROR_DIR_NOT_EMPTY);
  contract::ReleaseHold(hold);
  EXPECT_FALSE(contract::Exists(path("sub\\shared.txt")));
  EXPECT_EQ(removeDirectory(path("sub")).result, 1u);
}

TEST_F(Files, RemoveDirectoryTakesOnlyEmptyDirectories) {
  contract::MakeFile(path("full\\f.txt"));
  contract::MakeDirectory(path("outer\\inner"));
  contract::MakeDirectory(path("slash"));
  contract::MakeDirectory(path("hs"));
  EXPECT_NE(g_os->SetFileAttributesA(path("hs").c_str(), OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_SYSTEM), 0);

  for (const char* dir : {"full", "outer"}) {
    Outcome o = removeDirectory(path(dir));
    EXPECT_EQ(o.result, 0u) << dir;
    EXPECT_EQ(o.error, OS_ERROR_DIR_NOT_EMPTY) << dir;
  }
  // Inner first, then the outer one is empty.
  EXPECT_EQ(removeDirectory(path("outer\\inner")).result, 1u);
  EXPECT_EQ(removeDirectory(path("outer")).result, 1u);
  EXPECT_EQ(removeDirectory(path("slash\\")).result, 1u);
  EXPECT_EQ(removeDirectory(path("hs")).result, 1u);
  for (const char* dir : {"outer", "slash", "hs"}) EXPECT_FALSE(contract::Exists(path(dir))) << dir;
  EXPECT_TRUE(contract::Exists(path("full\\f.txt")));

  // A drive root is never empty here (and not our current directory now).
  ASSERT_NE(g_os->SetCurrentDirectoryA(contract::Dir().c_str()), 0);
  Outcome o = removeDirectory("c:\\");
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.error, OS_ERROR_DIR_NOT_EMPTY);
}

TEST_F(Files, TheCurrentDirectoryAndHeldDirectoriesStay) {
  contract::MakeDirectory(path("cwd"));
  contract::MakeFile(path("busy\\f.txt"));
  ASSERT_NE(g_os->SetCurrentDirectoryA(path("cwd").c_str()), 0);
  Outcome o = removeDirectory(path("cwd"));
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.error, OS_ERROR_SHARING_VIOLATION);
  // Being the current directory is found before being non-empty.
  ASSERT_NE(g_os->SetCurrentDirectoryA(path("busy").c_str()), 0);
  o = removeDirectory(path("busy"));
  EXPECT_EQ(o.error, OS_ERROR_SHARING_VIOLATION);
  // Relative to the current directory, and the parent of it is just full.
  ASSERT_NE(g_os->SetCurrentDirectoryA(contract::Dir().c_str()), 0);
  EXPECT_EQ(removeDirectory("cwd").result, 1u);
  ASSERT_NE(g_os->SetCurrentDirectoryA(path("busy").c_str()), 0);
  o = removeDirectory(contract::Dir());
  EXPECT_EQ(o.error, OS_ERROR_DIR_NOT_EMPTY);
  // Moving away frees it, as the run does before removing directories.
  EXPECT_NE(g_os->SetCurrentDirectoryA("c:\\"), 0);
  EXPECT_EQ(deleteFile(path("busy\\f.txt")).result, 1u);
  EXPECT_EQ(removeDirectory(path("busy")).result, 1u);

  contract::MakeDirectory(path("held"));
  int hold = contract::HoldOpen(path("held"), OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE);
  ASSERT_NE(hold, 0);
  o = removeDirectory(path("held"));
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.error, OS_ERROR_SHARING_VIOLATION);
  contract::ReleaseHold(hold);
  hold = contract::HoldOpen(path("held"), OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE | OS_FILE_SHARE_DELETE);
  ASSERT_NE(hold, 0);
  EXPECT_EQ(removeDirectory(path("held")).result, 1u);
  contract::ReleaseHold(hold);
  EXPECT_FALSE(contract::Exists(path("held")));
}

TEST_F(Files, AReadOnlyDirectoryIsRemovedOnceTheBitIsCleared) {
  contract::MakeDirectory(path("ro"));
  EXPECT_NE(g_os->SetFileAttributesA(path("ro").c_str(), OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_READONLY), 0);
  if (contract::UnderWine()) {
    // Wine drops the bit on directories, so nothing stands in the way.
    EXPECT_EQ(meaningful(path("ro")), OS_FILE_ATTRIBUTE_DIRECTORY);
  } else {
    EXPECT_EQ(meaningful(path("ro")), OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_READONLY);
    Outcome o = removeDirectory(path("ro"));
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.error, OS_ERROR_ACCESS_DENIED);
  }
  u32 attributes = g_os->GetFileAttributesA(path("ro").c_str());
  EXPECT_NE(g_os->SetFileAttributesA(path("ro").c_str(), attributes & ~OS_FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_EQ(removeDirectory(path("ro")).result, 1u);
}

TEST_F(Files, CopyFileCopiesBytesAndAttributes) {
  contract::MakeFile(path("src.txt"), std::string("a\0b", 3), OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN);
  contract::MakeFile(path("old.txt"), "old");
  EXPECT_EQ(copyFile(path("src.txt"), path("new.txt"), true).result, 1u);
  EXPECT_EQ(readAll(path("new.txt")), std::string("a\0b", 3));
  EXPECT_EQ(meaningful(path("new.txt")), OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(readAll(path("src.txt")), std::string("a\0b", 3));

  Outcome o = copyFile(path("src.txt"), path("old.txt"), true);
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.error, OS_ERROR_FILE_EXISTS);
  EXPECT_EQ(readAll(path("old.txt")), "old");
  EXPECT_EQ(copyFile(path("src.txt"), path("old.txt"), false).result, 1u);
  EXPECT_EQ(readAll(path("old.txt")), std::string("a\0b", 3));
}

TEST_F(Files, CopyFileFailures) {
  contract::MakeFile(path("src.txt"), "new");
  contract::MakeFile(path("dst.txt"), "old");
  contract::MakeDirectory(path("sub"));
  struct Case {
    const char* what;
    std::string from, to;
    u32 error;
  } cases[] = {
      {"missing source", path("missing.txt"), path("x.txt"), 2},
      {"source in a missing directory", path("nodir\\missing.txt"), path("x.txt"), 3},
      {"target in a missing directory", path("src.txt"), path("nodir\\x.txt"), 3},
      {"source is a directory", path("sub"), path("x.txt"), 5},
      {"target is a directory", path("src.txt"), path("sub"), 5},
      {"onto itself", path("src.txt"), path("src.txt"), 32},
  };
  for (const Case& c : cases) {
    Outcome o = copyFile(c.from, c.to, false);
    EXPECT_EQ(o.result, 0u) << c.what;
    EXPECT_EQ(o.error, c.error) << c.what;
  }
  EXPECT_FALSE(contract::Exists(path("x.txt")));
  EXPECT_FALSE(contract::Exists(path("nodir")));
  EXPECT_EQ(readAll(path("src.txt")), "new");

  // A holder that does not share writing keeps the target; one that does
  // not share reading keeps the source.
  int hold = contract::HoldOpen(path("dst.txt"), OS_FILE_SHARE_READ);
  Outcome o = copyFile(path("src.txt"), path("dst.txt"), false);
  EXPECT_EQ(o.error, OS_ERROR_SHARING_VIOLATION);
  contract::ReleaseHold(hold);
  hold = contract::HoldOpen(path("dst.txt"), OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE);
  EXPECT_EQ(copyFile(path("src.txt"), path("dst.txt"), false).result, 1u);
  contract::ReleaseHold(hold);
  hold = contract::HoldOpen(path("src.txt"), 0);
  o = copyFile(path("src.txt"), path("x.txt"), false);
  EXPECT_EQ(o.error, OS_ERROR_SHARING_VIOLATION);
  contract::ReleaseHold(hold);
  EXPECT_EQ(readAll(path("dst.txt")), "new");
}

TEST_F(Files, CopyFileOverReadOnlyOrHiddenTargets) {
  contract::MakeFile(path("src.txt"), "new");
  for (u32 attribute : {OS_FILE_ATTRIBUTE_READONLY, OS_FILE_ATTRIBUTE_HIDDEN}) {
    SCOPED_TRACE(attribute);
    contract::MakeFile(path("dst.txt"), "old", attribute);
    Outcome o = copyFile(path("src.txt"), path("dst.txt"), false);
    if (contract::UnderWine()) {
      // Wine overwrites the bytes and keeps the target's attribute.
      EXPECT_EQ(o.result, 1u);
      EXPECT_EQ(readAll(path("dst.txt")), "new");
    } else {
      EXPECT_EQ(o.result, 0u);
      EXPECT_EQ(o.error, OS_ERROR_ACCESS_DENIED);
      EXPECT_EQ(readAll(path("dst.txt")), "old");
    }
    EXPECT_EQ(meaningful(path("dst.txt")), attribute);
    g_os->SetFileAttributesA(path("dst.txt").c_str(), 0);
  }
}

}  // namespace

namespace {

std::string folded(std::string s) {
  for (char& c : s) c = (char)ByteString::foldByte((uint8_t)c);
  return s;
}

// What the check for links relies on: an unlinked file or folder, opened
// without following a link in its last component, gives its own path back
// as its real path; a folder opens only with backup semantics; a handle
// that is none is refused as such, not taken for a system without the call.
TEST_F(Files, TheRealPathOfAnUnlinkedFileOrFolderIsItsOwn) {
  const std::string folder = contract::Dir() + "\\Sub";
  const std::string file = folder + "\\Real.txt";
  contract::MakeFile(file, "x");
  const u32 share = OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE | OS_FILE_SHARE_DELETE;
  for (const std::string& path : {file, folder}) {
    SCOPED_TRACE(path);
    OsHandle h = g_os->CreateFileA(path.c_str(), OS_FILE_READ_ATTRIBUTES, share, nullptr, OS_OPEN_EXISTING,
                                   OS_FILE_FLAG_BACKUP_SEMANTICS | OS_FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, OS_INVALID_HANDLE) << g_os->GetLastError();
    char buffer[600] = {0};
    u32 n = g_os->GetFinalPathNameByHandleA(h, buffer, sizeof buffer, OS_FILE_NAME_NORMALIZED);
    EXPECT_EQ(folded(std::string(buffer, n)), folded("\\\\?\\" + path));
    char tiny[4];
    // Too small a buffer: the size it takes, the NUL counted (Wine leaves
    // the NUL out); either way no smaller than the path.
    EXPECT_EQ(g_os->GetFinalPathNameByHandleA(h, tiny, sizeof tiny, OS_FILE_NAME_NORMALIZED),
              contract::UnderWine() ? n : n + 1);
    g_os->CloseHandle(h);
  }
  OsHandle plain = g_os->CreateFileA(folder.c_str(), OS_FILE_READ_ATTRIBUTES, share, nullptr, OS_OPEN_EXISTING,
                                     OS_FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(plain, OS_INVALID_HANDLE) << "a folder without backup semantics";
  if (plain == OS_INVALID_HANDLE) {
    EXPECT_EQ(g_os->GetLastError(), OS_ERROR_ACCESS_DENIED);
  } else {
    g_os->CloseHandle(plain);
  }
  char buffer[8];
  EXPECT_EQ(g_os->GetFinalPathNameByHandleA(OS_INVALID_HANDLE, buffer, sizeof buffer, OS_FILE_NAME_NORMALIZED), 0u);
  EXPECT_NE(g_os->GetLastError(), OS_ERROR_CALL_NOT_IMPLEMENTED);
}

// What the removal's changes through a handle rely on: an open that asks
// for the deletion fails where DeleteFileA and RemoveDirectoryA fail for
// sharing (a holder without delete sharing, the current directory); once
// open, the deletion is refused for a read-only file and a folder not
// empty, and otherwise takes place when the handle closes, or when the
// last holder that shares deletion lets go. Measured under Wine 8.0: all
// as on Windows.
TEST_F(Files, DeletingThroughAHandle) {
  const u32 share = OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE | OS_FILE_SHARE_DELETE;
  const u32 access = OS_DELETE | OS_FILE_READ_ATTRIBUTES | OS_FILE_WRITE_ATTRIBUTES;
  const std::string d = contract::Dir();
  struct Case {
    const char* what;
    std::string path;
    std::function<int()> plant;  // returns a hold to release afterwards, or 0
    u32 openError;               // 0: it opens
    u32 deletionError;           // of the disposition, once open
    bool goneAtClose;
  } cases[] = {
      {"a file", d + "\\f.txt", [&] { return contract::MakeFile(d + "\\f.txt", "x"), 0; }, 0, 0, true},
      {"a read-only file", d + "\\ro.txt",
       [&] { return contract::MakeFile(d + "\\ro.txt", "x", OS_FILE_ATTRIBUTE_READONLY), 0; }, 0, 5, false},
      {"held without delete sharing", d + "\\held.txt",
       [&] {
         contract::MakeFile(d + "\\held.txt", "x");
         return contract::HoldOpen(d + "\\held.txt", OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE);
       },
       32, 0, false},
      {"held with delete sharing", d + "\\shared.txt",
       [&] {
         contract::MakeFile(d + "\\shared.txt", "x");
         return contract::HoldOpen(d + "\\shared.txt", share);
       },
       0, 0, false},
      {"an empty folder", d + "\\empty", [&] { return contract::MakeDirectory(d + "\\empty"), 0; }, 0, 0, true},
      {"a folder not empty", d + "\\full", [&] { return contract::MakeFile(d + "\\full\\x.txt", "x"), 0; }, 0, 145,
       false},
      {"the current directory", d + "\\cwd",
       [&] {
         contract::MakeDirectory(d + "\\cwd");
         g_os->SetCurrentDirectoryA((d + "\\cwd").c_str());
         return 0;
       },
       32, 0, false},
      {"missing", d + "\\missing.txt", [] { return 0; }, 2, 0, false},
      {"its folder missing", d + "\\nodir\\missing.txt", [] { return 0; }, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int hold = c.plant();
    OsHandle h = g_os->CreateFileA(c.path.c_str(), access, share, nullptr, OS_OPEN_EXISTING,
                                   OS_FILE_FLAG_BACKUP_SEMANTICS | OS_FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    u32 openError = h == OS_INVALID_HANDLE ? g_os->GetLastError() : 0;
    EXPECT_EQ(openError, c.openError);
    if (h != OS_INVALID_HANDLE) {
      OsFileDispositionInfo disposition = {1};
      int ok = g_os->SetFileInformationByHandle(h, OS_FILE_DISPOSITION_INFO, &disposition, sizeof disposition);
      EXPECT_EQ(ok ? 0u : g_os->GetLastError(), c.deletionError);
      EXPECT_TRUE(contract::Exists(c.path)) << "gone before the handle closed";
      g_os->CloseHandle(h);
    }
    EXPECT_EQ(contract::Exists(c.path), !c.goneAtClose && c.openError != 2 && c.openError != 3);
    if (hold) {
      contract::ReleaseHold(hold);
      // A deletion that waited for the holder is done once it lets go.
      EXPECT_EQ(contract::Exists(c.path), c.openError != 0);
    }
    g_os->SetCurrentDirectoryA("c:\\");
  }
}

// The attribute change through a handle: FileBasicInfo's attributes replace
// the file's, 0 leaves them as they are; GetFileInformationByHandle reads
// them back, a folder's with its directory bit.
TEST_F(Files, AttributesThroughAHandle) {
  const std::string file = contract::Dir() + "\\a.txt";
  contract::MakeFile(file, "x", OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN);
  const u32 share = OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE | OS_FILE_SHARE_DELETE;
  OsHandle h =
      g_os->CreateFileA(file.c_str(), OS_FILE_READ_ATTRIBUTES | OS_FILE_WRITE_ATTRIBUTES, share, nullptr,
                        OS_OPEN_EXISTING, OS_FILE_FLAG_BACKUP_SEMANTICS | OS_FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, OS_INVALID_HANDLE) << g_os->GetLastError();
  OsFileInformation info;
  ASSERT_NE(g_os->GetFileInformationByHandle(h, &info), 0);
  EXPECT_EQ(info.dwFileAttributes & kMeaningful, (u32)(OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN));
  OsFileBasicInfo basic;
  memset(&basic, 0, sizeof basic);
  EXPECT_NE(g_os->SetFileInformationByHandle(h, OS_FILE_BASIC_INFO, &basic, sizeof basic), 0);
  EXPECT_EQ(meaningful(file), (u32)(OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN)) << "0 changed them";
  basic.FileAttributes = OS_FILE_ATTRIBUTE_HIDDEN;
  EXPECT_NE(g_os->SetFileInformationByHandle(h, OS_FILE_BASIC_INFO, &basic, sizeof basic), 0);
  EXPECT_EQ(meaningful(file), (u32)OS_FILE_ATTRIBUTE_HIDDEN);
  basic.FileAttributes = OS_FILE_ATTRIBUTE_NORMAL;
  EXPECT_NE(g_os->SetFileInformationByHandle(h, OS_FILE_BASIC_INFO, &basic, sizeof basic), 0);
  EXPECT_EQ(meaningful(file), 0u);
  g_os->CloseHandle(h);

  h = g_os->CreateFileA(contract::Dir().c_str(), OS_FILE_READ_ATTRIBUTES, share, nullptr, OS_OPEN_EXISTING,
                        OS_FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, OS_INVALID_HANDLE);
  ASSERT_NE(g_os->GetFileInformationByHandle(h, &info), 0);
  EXPECT_EQ(info.dwFileAttributes & kMeaningful, (u32)OS_FILE_ATTRIBUTE_DIRECTORY);
  // Without the right to write attributes, Windows refuses the change;
  // Wine 8.0 makes it (measured), so the removal asks for the right itself.
  basic.FileAttributes = OS_FILE_ATTRIBUTE_HIDDEN;
  if (!contract::UnderWine()) {
    EXPECT_EQ(g_os->SetFileInformationByHandle(h, OS_FILE_BASIC_INFO, &basic, sizeof basic), 0);
    EXPECT_EQ(g_os->GetLastError(), OS_ERROR_ACCESS_DENIED);
  }
  g_os->CloseHandle(h);
  // The call is there (Vista and later, and Wine): a handle that is none
  // is refused as such.
  OsFileDispositionInfo keep = {0};
  EXPECT_EQ(g_os->SetFileInformationByHandle(OS_INVALID_HANDLE, OS_FILE_DISPOSITION_INFO, &keep, sizeof keep), 0);
  EXPECT_NE(g_os->GetLastError(), OS_ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace
