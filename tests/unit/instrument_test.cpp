/*
 * Tests the layer that Install puts in g_os, between the caller and the fake system. A test arms
 * at most one fault or effect at a time, chosen by call and by its number counted from 1, makes
 * calls through g_os and then compares what the caller saw with Armed, the counts, the journal and
 * the fake's files. The layer is shared state, so the fixture installs it over a freshly reset
 * fake and takes it away again after each of its tests.
 */
#include "os/testing/instrument.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "os/testing/fake.h"

namespace {

using namespace instrument;

class Instrument : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    for (const char* p : {"C:\\t\\a", "C:\\t\\b", "C:\\t\\c", "C:\\t\\d"}) fake::AddFile(p, "x");
    ASSERT_TRUE(Install());
  }
  void TearDown() override { Uninstall(); }
};

TEST_F(Instrument, TheNthCallFailsOnceWithItsError) {
  // Calls count from 1, so a goes through, b is the second and fails, and c goes through again
  // because the fault is spent after firing once.
  ASSERT_TRUE(Arm(kDeleteFileA, 2, OS_ERROR_SHARING_VIOLATION));
  EXPECT_EQ(g_os->DeleteFileA("C:\\t\\a"), 1);
  EXPECT_EQ(g_os->DeleteFileA("C:\\t\\b"), 0);
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_SHARING_VIOLATION);
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_SHARING_VIOLATION) << "read twice, same answer";
  EXPECT_EQ(g_os->DeleteFileA("C:\\t\\c"), 1);
  EXPECT_TRUE(fake::Exists("C:\\t\\b")) << "a failed call does nothing";
  EXPECT_EQ(Armed().fired, 1u);
  // The two GetLastError calls in between are not in this count, which covers the armed call
  // alone: a, b and c.
  EXPECT_EQ(Armed().seen, 3u);
  // The next call that goes through reports its own error again.
  EXPECT_EQ(g_os->DeleteFileA("C:\\t\\missing"), 0);
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_FILE_NOT_FOUND);
}

TEST_F(Instrument, APersistentFaultFailsEveryLaterCall) {
  // The last argument keeps the fault in force from call 2 on, so calls 2, 3 and 4 fail and fired
  // ends at 3.
  ASSERT_TRUE(Arm(kDeleteFileA, 2, OS_ERROR_ACCESS_DENIED, true));
  int results[4];
  const char* paths[4] = {"C:\\t\\a", "C:\\t\\b", "C:\\t\\c", "C:\\t\\d"};
  for (int i = 0; i < 4; ++i) results[i] = g_os->DeleteFileA(paths[i]);
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1] + results[2] + results[3], 0);
  EXPECT_EQ(Armed().fired, 3u);
}

TEST_F(Instrument, RegistryCallsReturnTheErrorAndClearTheirHandle) {
  fake::AddKey(OS_HKEY_CURRENT_USER, "Software\\T");
  ASSERT_TRUE(Arm(kRegOpenKeyExA, 1, OS_ERROR_ACCESS_DENIED));
  // A junk value that is not null, so that the null below must have been written by the failing
  // call.
  OsKey key = (OsKey)(uintptr_t)0x1234;
  EXPECT_EQ(g_os->RegOpenKeyExA(OS_HKEY_CURRENT_USER, "Software\\T", 0, OS_KEY_READ, &key),
            (long)OS_ERROR_ACCESS_DENIED);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(fake::OpenKeys(), 0);
  EXPECT_EQ(g_os->RegOpenKeyExA(OS_HKEY_CURRENT_USER, "Software\\T", 0, OS_KEY_READ, &key), 0);
  g_os->RegCloseKey(key);
}

TEST_F(Instrument, AnUnreachedFaultNeverFires) {
  ASSERT_TRUE(Arm(kDeleteFileA, 9, OS_ERROR_ACCESS_DENIED));
  g_os->DeleteFileA("C:\\t\\a");
  EXPECT_EQ(Armed().fired, 0u);
  EXPECT_FALSE(Arm(kGlobalLock, 1, 8)) << "kinds the list marks NOFAULT are never failed";
  EXPECT_FALSE(Arm(kDeleteFileA, 0, 5));
  // A refused Arm leaves nothing armed: the fault set above for the ninth delete is gone as well,
  // and kCallCount stands for no call.
  EXPECT_EQ(Armed().call, kCallCount);
}

TEST_F(Instrument, CountsAndJournalSeeEveryCall) {
  StartJournal();
  ASSERT_TRUE(Arm(kGetFileAttributesA, 1, OS_ERROR_ACCESS_DENIED));
  g_os->GetFileAttributesA("C:\\t\\a");
  g_os->DeleteFileA("C:\\t\\a");
  g_os->GetLastError();
  StopJournal();
  g_os->DeleteFileA("C:\\t\\b");
  // Counting does not depend on the journal: the delete of b comes after StopJournal and still
  // makes 2 deletes, and 4 calls in all with the GetLastError, while the journal stays at 3
  // entries.
  EXPECT_EQ(Count(kDeleteFileA), 2u);
  EXPECT_EQ(Count(kGetFileAttributesA), 1u);
  EXPECT_EQ(TotalCalls(), 4u);
  const std::vector<Entry>& j = Journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].call, kGetFileAttributesA);
  EXPECT_TRUE(j[0].faulted);
  EXPECT_EQ(j[0].result, (long long)OS_INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(j[1].text, " \"C:\\t\\a\"");
  EXPECT_EQ(j[1].result, 1);
  EXPECT_FALSE(j[1].faulted);
  EXPECT_EQ(j[2].call, kGetLastError);
  EXPECT_EQ(std::string(CallName(j[2].call)), "GetLastError");
  EXPECT_EQ(FindCall("RegDeleteKeyA"), kRegDeleteKeyA);
  EXPECT_TRUE(ReturnsError(kRegDeleteKeyA));
  EXPECT_FALSE(ReturnsError(kDeleteFileA));
}

// One journal: a call through the layer is one entry holding both the
// layer's record and the fake's account; a call that reaches the fake
// without the layer is still journaled, as the fake's account alone.
TEST_F(Instrument, TheFakesAccountJoinsTheLayersEntry) {
  StartJournal();
  g_os->DeleteFileA("C:\\t\\a");
  g_fakeOs.DeleteFileA("C:\\t\\b");  // past the layer
  g_os->GlobalFree(nullptr);         // the fake gives no account of this one
  const std::vector<Entry>& j = Journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].ordinal, 1u);
  EXPECT_EQ(j[0].text, " \"C:\\t\\a\"");
  EXPECT_EQ(j[0].detail, "DeleteFileA \"C:\\t\\a\"");
  EXPECT_EQ(j[1].call, kDeleteFileA);
  // Ordinals are handed out by the layer from 1, so 0 marks an entry the layer had no part in.
  EXPECT_EQ(j[1].ordinal, 0u);
  EXPECT_EQ(j[1].detail, "DeleteFileA \"C:\\t\\b\"");
  EXPECT_EQ(j[2].detail, "");
  // Described lists just the entries that have a detail, so the GlobalFree one is left out: 2
  // lines for 3 entries.
  EXPECT_EQ(Described(), (std::vector<std::string>{"DeleteFileA \"C:\\t\\a\"", "DeleteFileA \"C:\\t\\b\""}));

  Uninstall();
  fake::Reset();  // starts the journal afresh, with no layer in place
  fake::AddFile("C:\\t\\c", "x");
  g_os->DeleteFileA("C:\\t\\c");
  EXPECT_EQ(Described(), std::vector<std::string>{"DeleteFileA \"C:\\t\\c\""});
  StopJournal();
  g_os->DeleteFileA("C:\\t\\c");
  EXPECT_EQ(Described().size(), 1u) << "nothing is journaled once the journal stops";
}

TEST(InstrumentInstall, UninstallPutsTheTableBack) {
  const OsTable* before = g_os;
  ASSERT_TRUE(Install());
  EXPECT_NE(g_os, before);
  EXPECT_FALSE(Install()) << "one layer at a time";
  Uninstall();
  EXPECT_EQ(g_os, before);
  EXPECT_FALSE(Installed());
}

}  // namespace

namespace {

TEST_F(Instrument, AShortReadSucceedsWithHalfTheBytes) {
  fake::AddFile("C:\\t\\ten", "0123456789");
  OsHandle f = g_os->CreateFileA("C:\\t\\ten", OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr, OS_OPEN_EXISTING,
                                 OS_FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, OS_INVALID_HANDLE);
  ASSERT_TRUE(ArmEffect(kReadFile, 1, kShortRead));
  char buffer[16] = {0};
  u32 done = 99;
  EXPECT_EQ(g_os->ReadFile(f, buffer, 10, &done, nullptr), 1) << "the read succeeds";
  // Half of the 10 bytes asked for. The file position moves by those 5 as well, so the next read
  // of 10 finds only the other 5.
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(std::string(buffer, 5), "01234");
  EXPECT_EQ(g_os->ReadFile(f, buffer, 10, &done, nullptr), 1);
  EXPECT_EQ(done, 5u) << "the next read is whole again: what is left";
  EXPECT_EQ(Armed().fired, 1u);
  g_os->CloseHandle(f);
}

TEST_F(Instrument, AnUnterminatedTextKeepsItsCountAndLosesEveryTerminator) {
  fake::SetModulePath("C:\\app\\u.exe");
  ASSERT_TRUE(ArmEffect(kGetModuleFileNameA, 1, kUnterminated));
  char buffer[32];
  EXPECT_EQ(g_os->GetModuleFileNameA(nullptr, buffer, sizeof buffer), 12u);
  EXPECT_EQ(std::string(buffer, 12), "C:\\app\\u.exe");
  // The search covers all 32 bytes, not just the one after the 12 characters, so a reader that
  // runs on finds no zero anywhere in the buffer.
  EXPECT_EQ(memchr(buffer, 0, sizeof buffer), nullptr);
  // A path the buffer cuts: the count is the buffer's, and no terminator.
  ASSERT_TRUE(ArmEffect(kGetModuleFileNameW, 1, kUnterminated));
  OsWideChar wide[5];
  EXPECT_EQ(g_os->GetModuleFileNameW(nullptr, wide, 5), 5u);
  for (OsWideChar c : wide) EXPECT_NE(c, 0);
}

TEST_F(Instrument, EachEffectArmsOnlyTheCallsItFits) {
  EXPECT_FALSE(ArmEffect(kDeleteFileA, 1, kShortRead));
  EXPECT_EQ(Armed().call, kCallCount) << "nothing armed";
  EXPECT_FALSE(ArmEffect(kReadFile, 1, kUnterminated));
  EXPECT_FALSE(ArmEffect(kGetModuleFileNameA, 0, kUnterminated)) << "the first call is number 1";
  EXPECT_TRUE(CanAlter(kGetShortPathNameA, kUnterminated));
  EXPECT_TRUE(CanAlter(kGetWindowsDirectoryA, kUnterminated));
  EXPECT_FALSE(CanAlter(kGetLastError, kFails));
}

}  // namespace
