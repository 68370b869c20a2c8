// File times and version resources as the backup restoration reads them:
// the target's last-write time through an open handle, the order of two
// FILETIMEs, CopyFileA over a target, and the fixed file information of a
// DLL with and without a version resource.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/os.h"
#include "phases/backups.h"
#include "setup.h"

namespace {

const u32 kMS = 0x00010002, kLS = 0x00030004;           // 1.2.3.4
const u32 kHighMS = 0xFFFF8000u, kHighLS = 0x00010000;  // 65535.32768.1.0
const u32 kFixedSignature = 0xFEEF04BD;

// The way the phase opens a target: shared reading, nothing else.
OsHandle openTarget(const std::string& path) {
  return g_os->CreateFileA(path.c_str(), OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr, OS_OPEN_EXISTING,
                           OS_FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The last-write time through a handle; {0, 0} when it cannot be read.
OsFileTime writeTime(const std::string& path) {
  OsFileTime t = {0, 0};
  OsHandle file = openTarget(path);
  if (file == OS_INVALID_HANDLE) return t;
  EXPECT_NE(g_os->GetFileTime(file, nullptr, nullptr, &t), 0);
  g_os->CloseHandle(file);
  return t;
}

std::string show(OsFileTime t) { return std::to_string(t.dwHighDateTime) + ":" + std::to_string(t.dwLowDateTime); }

class Versions : public ::testing::Test {
 protected:
  void SetUp() override { contract::Fresh(); }
  std::string path(const std::string& name) { return contract::Dir() + "\\" + name; }
};

TEST_F(Versions, TheWriteTimeReadsBackExactly) {
  const OsFileTime times[] = {
      {0x89ABCDEFu, 0x01C2D3E4u},
      {0x00000001u, 0x01D00000u},  // one odd 100 ns step
      {0xFFFFFFFFu, 0x01BFFFFFu},
  };
  contract::MakeFile(path("t.dll"), "bytes");
  for (const OsFileTime& t : times) {
    contract::SetWriteTime(path("t.dll"), t);
    OsFileTime read = writeTime(path("t.dll"));
    EXPECT_EQ(show(read), show(t));
    EXPECT_EQ(g_os->CompareFileTime(&read, &t), 0);
  }
}

TEST_F(Versions, CompareFileTimeOrdersHighHalfFirstUnsigned) {
  struct Case {
    OsFileTime a, b;
    long result;
  } cases[] = {
      {{5, 7}, {5, 7}, 0},
      {{5, 7}, {6, 7}, -1},
      {{6, 7}, {5, 7}, 1},
      {{0xFFFFFFFFu, 1}, {0, 2}, -1},  // the high half decides
      {{0, 2}, {0xFFFFFFFFu, 1}, 1},
      {{0x80000000u, 3}, {0x7FFFFFFFu, 3}, 1},  // halves are unsigned
      {{0, 0x80000000u}, {0, 0x7FFFFFFFu}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(g_os->CompareFileTime(&c.a, &c.b), c.result) << show(c.a) << " against " << show(c.b);
}

TEST_F(Versions, TheTargetOpensForReadingUnlessAHolderRefusesIt) {
  contract::MakeFile(path("t.dll"), "bytes", OS_FILE_ATTRIBUTE_READONLY);
  int hold = contract::HoldOpen(path("t.dll"), OS_FILE_SHARE_READ);
  ASSERT_NE(hold, 0);
  OsHandle file = openTarget(path("t.dll"));
  EXPECT_NE(file, OS_INVALID_HANDLE) << "a read-only file shared for reading opens";
  if (file != OS_INVALID_HANDLE) g_os->CloseHandle(file);
  contract::ReleaseHold(hold);

  hold = contract::HoldOpen(path("t.dll"), 0);
  ASSERT_NE(hold, 0);
  EXPECT_EQ(openTarget(path("t.dll")), OS_INVALID_HANDLE);
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_SHARING_VIOLATION);
  contract::ReleaseHold(hold);
  g_os->SetFileAttributesA(path("t.dll").c_str(), 0);
}

TEST_F(Versions, CopyFileKeepsTheWriteTimeAndTheVersion) {
  const OsFileTime installed = {0x11223344u, 0x01C55555u};
  contract::MakeVersionedDll(path("backup.dll"), kHighMS, kHighLS);
  contract::SetWriteTime(path("backup.dll"), installed);
  contract::MakeVersionedDll(path("old.dll"), kMS, kLS);
  contract::SetWriteTime(path("old.dll"), {1, 0x01D00000u});

  for (const char* target : {"new.dll", "old.dll"}) {
    SCOPED_TRACE(target);
    EXPECT_NE(g_os->CopyFileA(path("backup.dll").c_str(), path(target).c_str(), 0), 0);
    EXPECT_EQ(show(writeTime(path(target))), show(installed));
    u32 ms = 0, ls = 0;
    EXPECT_EQ(GetFileVersionPair(path(target).c_str(), &ms, &ls), 1);
    EXPECT_EQ(ms, kHighMS);
    EXPECT_EQ(ls, kHighLS);
  }
}

TEST_F(Versions, AVersionResourceGivesItsFixedFileInformation) {
  struct Case {
    const char* name;
    u32 ms, ls;
  } cases[] = {{"small.dll", kMS, kLS}, {"high.dll", kHighMS, kHighLS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    contract::MakeVersionedDll(path(c.name), c.ms, c.ls);
    u32 handle = 0xFFFF;
    u32 size = g_os->GetFileVersionInfoSizeA(path(c.name).c_str(), &handle);
    ASSERT_GT(size, (u32)sizeof(OsFixedFileInfo));
    EXPECT_EQ(handle, 0u);
    std::vector<uint8_t> block(size);
    ASSERT_NE(g_os->GetFileVersionInfoA(path(c.name).c_str(), handle, size, block.data()), 0);
    void* info = nullptr;
    unsigned bytes = 0;
    ASSERT_NE(g_os->VerQueryValueA(block.data(), "\\", &info, &bytes), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(bytes, (unsigned)sizeof(OsFixedFileInfo));
    const OsFixedFileInfo* fixed = (const OsFixedFileInfo*)info;
    EXPECT_EQ(fixed->dwSignature, kFixedSignature);
    EXPECT_EQ(fixed->dwFileVersionMS, c.ms);
    EXPECT_EQ(fixed->dwFileVersionLS, c.ls);

    u32 ms = 0, ls = 0;
    EXPECT_EQ(GetFileVersionPair(path(c.name).c_str(), &ms, &ls), 1);
    EXPECT_EQ(ms, c.ms);
    EXPECT_EQ(ls, c.ls);
  }
}

TEST_F(Versions, WithoutAVersionResourceTheSizeIsZero) {
  contract::MakeUnversionedDll(path("plain.dll"));
  contract::MakeFile(path("text.txt"), "not a program");
  struct Case {
    const char* name;
    u32 error;  // 0: any
  } cases[] = {
      {"plain.dll", 0},  // Windows says 1813, Wine 1812
      {"text.txt", 0},
      {"missing.dll", OS_ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u32 handle = 0xFFFF;
    EXPECT_EQ(g_os->GetFileVersionInfoSizeA(path(c.name).c_str(), &handle), 0u);
    u32 error = g_os->GetLastError();
    if (c.error) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_NE(error, 0u);
    }
    u32 ms = 0xAAAAAAAAu, ls = 0xBBBBBBBBu;
    EXPECT_EQ(GetFileVersionPair(path(c.name).c_str(), &ms, &ls), -1);
    EXPECT_EQ(ms, 0xAAAAAAAAu);
    EXPECT_EQ(ls, 0xBBBBBBBBu);
  }
}

// The restore's copy through handles: the target opened as it is
// (OPEN_ALWAYS tells whether it was there), emptied, written from the
// backup's handle and given the backup's write time, carries the bytes, the
// time and the version resource; a file the open made goes again when its
// deletion is set through the handle.
TEST_F(Versions, AFileWrittenThroughHandlesCarriesItsBytesTimeAndVersion) {
  const OsFileTime stamp = {0x24681357u, 0x01D10000u};
  contract::MakeVersionedDll(path("backup.dll"), kMS, kLS);
  contract::SetWriteTime(path("backup.dll"), stamp);
  for (bool there : {true, false}) {
    SCOPED_TRACE(there ? "target there" : "target missing");
    const std::string target = path(there ? "old.dll" : "new.dll");
    if (there) contract::MakeFile(target, std::string(100000, 'o'));
    OsHandle from = g_os->CreateFileA(path("backup.dll").c_str(), OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr,
                                      OS_OPEN_EXISTING, OS_FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(from, OS_INVALID_HANDLE);
    OsHandle to = g_os->CreateFileA(
        target.c_str(), OS_GENERIC_WRITE | OS_DELETE | OS_FILE_READ_ATTRIBUTES | OS_FILE_WRITE_ATTRIBUTES,
        OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE, nullptr, OS_OPEN_ALWAYS, OS_FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(to, OS_INVALID_HANDLE);
    EXPECT_EQ(g_os->GetLastError(), there ? OS_ERROR_ALREADY_EXISTS : OS_ERROR_SUCCESS);
    OsFileEndOfFileInfo empty = {0, 0};
    EXPECT_NE(g_os->SetFileInformationByHandle(to, OS_FILE_END_OF_FILE_INFO, &empty, sizeof empty), 0);
    EXPECT_EQ(g_os->GetFileSize(to, nullptr), 0u);
    char buffer[4096];
    u32 got = 0, put = 0, total = 0;
    while (g_os->ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got) {
      EXPECT_NE(g_os->WriteFile(to, buffer, got, &put, nullptr), 0);
      total += put;
    }
    EXPECT_EQ(total, g_os->GetFileSize(from, nullptr));
    OsFileBasicInfo basic = {};
    basic.LastWriteTime = stamp;
    EXPECT_NE(g_os->SetFileInformationByHandle(to, OS_FILE_BASIC_INFO, &basic, sizeof basic), 0);
    g_os->CloseHandle(to);
    g_os->CloseHandle(from);
    EXPECT_EQ(show(writeTime(target)), show(stamp));
    u32 ms = 0, ls = 0;
    EXPECT_EQ(GetFileVersionPair(target.c_str(), &ms, &ls), 1);
    EXPECT_EQ(ms, kMS);
    EXPECT_EQ(ls, kLS);
  }
  OsHandle made = g_os->CreateFileA(path("made.dll").c_str(), OS_GENERIC_WRITE | OS_DELETE, OS_FILE_SHARE_READ, nullptr,
                                    OS_OPEN_ALWAYS, OS_FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(made, OS_INVALID_HANDLE);
  OsFileDispositionInfo gone = {1};
  EXPECT_NE(g_os->SetFileInformationByHandle(made, OS_FILE_DISPOSITION_INFO, &gone, sizeof gone), 0);
  g_os->CloseHandle(made);
  EXPECT_FALSE(contract::Exists(path("made.dll")));
}

}  // namespace
