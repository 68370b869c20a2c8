// Reading and writing whole files as the package reader and ByteString's
// loadFile/saveFile do, and the named mutex of the single-instance lock.
#include <gtest/gtest.h>

#include <string>

#include "os/os.h"
#include "setup.h"

namespace {

OsHandle openRead(const std::string& path, u32 share = OS_FILE_SHARE_READ) {
  return g_os->CreateFileA(path.c_str(), OS_GENERIC_READ, share, nullptr, OS_OPEN_EXISTING, OS_FILE_ATTRIBUTE_NORMAL,
                           nullptr);
}

OsHandle create(const std::string& path, u32 access = OS_GENERIC_READ | OS_GENERIC_WRITE) {
  return g_os->CreateFileA(path.c_str(), access, 0, nullptr, OS_CREATE_ALWAYS, OS_FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string readAll(const std::string& path) {
  OsHandle f = openRead(path);
  if (f == OS_INVALID_HANDLE) return "<cannot open>";
  u32 size = g_os->GetFileSize(f, nullptr);
  std::string bytes(size, '\0');
  u32 done = 0;
  if (size) g_os->ReadFile(f, &bytes[0], size, &done, nullptr);
  g_os->CloseHandle(f);
  return bytes.substr(0, done);
}

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override { contract::Fresh(); }
  std::string path(const std::string& name) { return contract::Dir() + "\\" + name; }
};

TEST_F(FileIo, OpeningWhatIsNotThereFails) {
  contract::MakeDirectory(path("sub"));
  struct Case {
    std::string path;
    u32 error;
  } cases[] = {
      {path("missing.bin"), OS_ERROR_FILE_NOT_FOUND},
      {path("nodir\\missing.bin"), OS_ERROR_PATH_NOT_FOUND},
      {path("sub"), OS_ERROR_ACCESS_DENIED},  // a directory is no file
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openRead(c.path), OS_INVALID_HANDLE) << c.path;
    EXPECT_EQ(g_os->GetLastError(), c.error) << c.path;
  }
}

TEST_F(FileIo, SizeSeeksAndReads) {
  std::string content = "0123456789ab";
  content[5] = '\0';
  contract::MakeFile(path("f.bin"), content);
  OsHandle f = openRead(path("f.bin"));
  ASSERT_NE(f, OS_INVALID_HANDLE);
  u32 high = 77;
  EXPECT_EQ(g_os->GetFileSize(f, &high), 12u);
  EXPECT_EQ(high, 0u);

  // The trailer read: four bytes before the end.
  EXPECT_EQ(g_os->SetFilePointer(f, -4, nullptr, OS_FILE_END), 8u);
  char tail[8] = {0};
  u32 done = 0;
  EXPECT_TRUE(g_os->ReadFile(f, tail, 4, &done, nullptr));
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(std::string(tail, 4), "89ab");

  // The size query of loadFile: a move of 0 from the end.
  EXPECT_EQ(g_os->SetFilePointer(f, 0, nullptr, OS_FILE_END), 12u);

  // Reading more than is left is a short read, not a failure; at the end it
  // reads nothing.
  EXPECT_EQ(g_os->SetFilePointer(f, 3, nullptr, OS_FILE_BEGIN), 3u);
  char buffer[32] = {0};
  EXPECT_TRUE(g_os->ReadFile(f, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(done, 9u);
  EXPECT_EQ(std::string(buffer, 9), content.substr(3));
  EXPECT_TRUE(g_os->ReadFile(f, buffer, 4, &done, nullptr));
  EXPECT_EQ(done, 0u);

  // A position past the end is allowed; reading there gives nothing.
  EXPECT_EQ(g_os->SetFilePointer(f, 100, nullptr, OS_FILE_BEGIN), 100u);
  done = 5;
  EXPECT_TRUE(g_os->ReadFile(f, buffer, 4, &done, nullptr));
  EXPECT_EQ(done, 0u);
  g_os->CloseHandle(f);
}

TEST_F(FileIo, SeekBeforeTheStartFailsAndKeepsThePosition) {
  contract::MakeFile(path("f.bin"), "abcdef");
  OsHandle f = openRead(path("f.bin"));
  ASSERT_NE(f, OS_INVALID_HANDLE);
  // A 4-byte trailer read of a 2-byte file would seek here.
  EXPECT_EQ(g_os->SetFilePointer(f, 2, nullptr, OS_FILE_BEGIN), 2u);
  EXPECT_EQ(g_os->SetFilePointer(f, -10, nullptr, OS_FILE_END), OS_INVALID_SET_FILE_POINTER);
  EXPECT_EQ(g_os->GetLastError(), 131u);  // ERROR_NEGATIVE_SEEK
  // Without a high part the distance is signed, for FILE_BEGIN as well.
  EXPECT_EQ(g_os->SetFilePointer(f, (i32)0x80000000u, nullptr, OS_FILE_BEGIN), OS_INVALID_SET_FILE_POINTER);
  EXPECT_EQ(g_os->GetLastError(), 131u);
  char c = 0;
  u32 done = 0;
  EXPECT_TRUE(g_os->ReadFile(f, &c, 1, &done, nullptr));
  EXPECT_EQ(c, 'c');
  g_os->CloseHandle(f);
}

TEST_F(FileIo, HandlesDoOnlyWhatTheyWereOpenedFor) {
  contract::MakeFile(path("f.bin"), "abc");
  OsHandle r = openRead(path("f.bin"));
  ASSERT_NE(r, OS_INVALID_HANDLE);
  u32 done = 9;
  EXPECT_FALSE(g_os->WriteFile(r, "x", 1, &done, nullptr));
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_ACCESS_DENIED);
  EXPECT_EQ(done, 0u);
  g_os->CloseHandle(r);

  OsHandle w = g_os->CreateFileA(path("f.bin").c_str(), OS_GENERIC_WRITE, 0, nullptr, OS_OPEN_EXISTING,
                                 OS_FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(w, OS_INVALID_HANDLE);
  char c = 0;
  done = 9;
  EXPECT_FALSE(g_os->ReadFile(w, &c, 1, &done, nullptr));
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_ACCESS_DENIED);
  EXPECT_EQ(done, 0u);
  g_os->CloseHandle(w);
}

TEST_F(FileIo, CreateAlwaysReplacesAndSaysWhetherTheFileExisted) {
  OsHandle f = create(path("new.bin"));
  ASSERT_NE(f, OS_INVALID_HANDLE);
  EXPECT_EQ(g_os->GetLastError(), 0u);
  u32 done = 0;
  EXPECT_TRUE(g_os->WriteFile(f, "hello", 5, &done, nullptr));
  EXPECT_EQ(done, 5u);
  g_os->CloseHandle(f);
  EXPECT_EQ(readAll(path("new.bin")), "hello");

  f = create(path("new.bin"));
  ASSERT_NE(f, OS_INVALID_HANDLE);
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(g_os->GetFileSize(f, nullptr), 0u);  // truncated at once
  EXPECT_TRUE(g_os->WriteFile(f, "xy", 2, &done, nullptr));
  EXPECT_EQ(done, 2u);
  EXPECT_TRUE(g_os->WriteFile(f, "", 0, &done, nullptr));
  EXPECT_EQ(done, 0u);
  g_os->CloseHandle(f);
  EXPECT_EQ(readAll(path("new.bin")), "xy");
}

TEST_F(FileIo, CreateAlwaysRefusesWhatItMayNotReplace) {
  contract::MakeFile(path("ro.bin"), "keep", OS_FILE_ATTRIBUTE_READONLY);
  contract::MakeFile(path("hidden.bin"), "keep", OS_FILE_ATTRIBUTE_HIDDEN);
  contract::MakeDirectory(path("sub"));
  struct Case {
    std::string path;
    u32 error;
    bool wineReplaces;  // Wine running as root replaces it all the same
  } cases[] = {
      {path("ro.bin"), OS_ERROR_ACCESS_DENIED, true},
      // Replacing a hidden file needs FILE_ATTRIBUTE_HIDDEN in the request.
      {path("hidden.bin"), OS_ERROR_ACCESS_DENIED, true},
      {path("sub"), OS_ERROR_ACCESS_DENIED, false},
      {path("nodir\\x.bin"), OS_ERROR_PATH_NOT_FOUND, false},
  };
  for (const Case& c : cases) {
    if (c.wineReplaces && contract::UnderWine()) continue;
    OsHandle f = create(c.path);
    EXPECT_EQ(f, OS_INVALID_HANDLE) << c.path;
    EXPECT_EQ(g_os->GetLastError(), c.error) << c.path;
    if (f != OS_INVALID_HANDLE) g_os->CloseHandle(f);
    if (c.wineReplaces) {
      EXPECT_EQ(readAll(c.path), "keep") << c.path;
    }
  }
}

TEST_F(FileIo, SharingDecidesWhoMayOpen) {
  contract::MakeFile(path("f.bin"), "abc");
  int hold = contract::HoldOpen(path("f.bin"), 0);
  EXPECT_EQ(openRead(path("f.bin")), OS_INVALID_HANDLE);
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_SHARING_VIOLATION);
  contract::ReleaseHold(hold);

  // A reader that shares reading lets loadFile and the package reader in,
  // but not saveFile, which shares nothing.
  hold = contract::HoldOpen(path("f.bin"), OS_FILE_SHARE_READ);
  OsHandle r = openRead(path("f.bin"));
  EXPECT_NE(r, OS_INVALID_HANDLE);
  g_os->CloseHandle(r);
  EXPECT_EQ(create(path("f.bin")), OS_INVALID_HANDLE);
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_SHARING_VIOLATION);
  contract::ReleaseHold(hold);
  EXPECT_EQ(readAll(path("f.bin")), "abc");
}

TEST_F(FileIo, ASecondCreateOfANamedMutexReportsThatItExists) {
  // A name of this check's own: the scratch directory is unique per run.
  std::string name = "vemo_" + contract::Dir() + "_mutex";
  for (char& c : name)
    if (c == '\\' || c == ':') c = '_';
  OsHandle first = g_os->CreateMutexA(nullptr, 1, name.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(g_os->GetLastError(), 0u);
  OsHandle second = g_os->CreateMutexA(nullptr, 1, name.c_str());
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_ALREADY_EXISTS);
  // The name of a product without a name is still a valid mutex name.
  OsHandle bare = g_os->CreateMutexA(nullptr, 1, (name + "_").c_str());
  EXPECT_NE(bare, nullptr);
  EXPECT_EQ(g_os->GetLastError(), 0u);
  // A backslash in the name (a product name may hold one) names a
  // namespace that does not exist.
  OsHandle slashed = g_os->CreateMutexA(nullptr, 1, (name.substr(0, name.size() - 6) + "\\x_mutex").c_str());
  EXPECT_EQ(slashed, nullptr);
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_PATH_NOT_FOUND);
}

}  // namespace
