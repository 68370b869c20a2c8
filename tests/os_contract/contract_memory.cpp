// Movable global memory as ByteString uses it: every block is allocated
// moveable and zero-filled, locked for its whole life, and unlocked around
// each re-size. Zero-size blocks are "discarded": they have a handle but no
// storage to lock.
#include <gtest/gtest.h>

#include <string.h>

#include "os/os.h"
#include "setup.h"

namespace {

const u32 kFlags = OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT;

bool allZero(const void* p, size_t n) {
  const uint8_t* b = (const uint8_t*)p;
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Re-sizes as ByteString does: unlock, re-allocate, lock again.
void* resize(OsHandle& mem, u32 bytes) {
  g_os->GlobalUnlock(mem);
  OsHandle moved = g_os->GlobalReAlloc(mem, bytes, kFlags);
  EXPECT_NE(moved, nullptr) << "re-size to " << bytes;
  if (moved) mem = moved;
  return g_os->GlobalLock(mem);
}

class Memory : public ::testing::Test {
 protected:
  void SetUp() override { contract::Fresh(); }
};

TEST_F(Memory, ZeroSizeBlockHasAHandleButNothingToLock) {
  OsHandle mem = g_os->GlobalAlloc(kFlags, 0);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(g_os->GlobalLock(mem), nullptr);
  EXPECT_EQ(g_os->GlobalFree(mem), nullptr);
}

TEST_F(Memory, NewBlockIsZeroFilledAndLockable) {
  OsHandle mem = g_os->GlobalAlloc(kFlags, 37);
  ASSERT_NE(mem, nullptr);
  uint8_t* p = (uint8_t*)g_os->GlobalLock(mem);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(allZero(p, 37));
  memset(p, 0xAB, 37);
  g_os->GlobalUnlock(mem);
  EXPECT_EQ(g_os->GlobalFree(mem), nullptr);
}

TEST_F(Memory, GrowingKeepsTheBytesAndZeroFillsTheRest) {
  OsHandle mem = g_os->GlobalAlloc(kFlags, 16);
  uint8_t* p = (uint8_t*)g_os->GlobalLock(mem);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) p[i] = (uint8_t)(i + 1);
  p = (uint8_t*)resize(mem, 4096);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], i + 1) << "byte " << i;
  EXPECT_TRUE(allZero(p + 16, 4096 - 16));
  g_os->GlobalUnlock(mem);
  g_os->GlobalFree(mem);
}

TEST_F(Memory, BytesCutOffByShrinkingComeBackAsZero) {
  OsHandle mem = g_os->GlobalAlloc(kFlags, 16);
  uint8_t* p = (uint8_t*)g_os->GlobalLock(mem);
  memset(p, 0xEE, 16);
  p = (uint8_t*)resize(mem, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[3], 0xEE);
  p = (uint8_t*)resize(mem, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0xEE);
  EXPECT_EQ(p[3], 0xEE);
  EXPECT_TRUE(allZero(p + 4, 12));
  g_os->GlobalUnlock(mem);
  g_os->GlobalFree(mem);
}

TEST_F(Memory, ShrinkingToZeroDiscardsAndGrowingRevivesZeroFilled) {
  OsHandle mem = g_os->GlobalAlloc(kFlags, 8);
  uint8_t* p = (uint8_t*)g_os->GlobalLock(mem);
  memset(p, 0x55, 8);
  EXPECT_EQ(resize(mem, 0), nullptr);  // discarded: no storage to lock
  p = (uint8_t*)resize(mem, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(allZero(p, 8));
  g_os->GlobalUnlock(mem);
  EXPECT_EQ(g_os->GlobalFree(mem), nullptr);
}

TEST_F(Memory, BlockBornEmptyGrowsZeroFilled) {
  // Every ByteString starts this way: GlobalAlloc of 0, then its first re-size.
  OsHandle mem = g_os->GlobalAlloc(kFlags, 0);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(g_os->GlobalLock(mem), nullptr);
  uint8_t* p = (uint8_t*)resize(mem, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(allZero(p, 100));
  EXPECT_EQ(resize(mem, 0), nullptr);
  EXPECT_EQ(resize(mem, 0), nullptr);  // a discarded block may be "re-sized" to 0 again
  g_os->GlobalUnlock(mem);
  EXPECT_EQ(g_os->GlobalFree(mem), nullptr);
}

TEST_F(Memory, UnlockReportsWhetherTheBlockIsStillLocked) {
  OsHandle mem = g_os->GlobalAlloc(kFlags, 8);
  ASSERT_NE(g_os->GlobalLock(mem), nullptr);
  ASSERT_NE(g_os->GlobalLock(mem), nullptr);
  EXPECT_NE(g_os->GlobalUnlock(mem), 0);  // one lock left
  EXPECT_EQ(g_os->GlobalUnlock(mem), 0);  // now unlocked
  g_os->GlobalFree(mem);
}

TEST_F(Memory, ALockedBlockMayGrowButNotBeDiscarded) {
  OsHandle mem = g_os->GlobalAlloc(kFlags, 8);
  uint8_t* p = (uint8_t*)g_os->GlobalLock(mem);
  ASSERT_NE(p, nullptr);
  memset(p, 0x77, 8);
  // A moveable block keeps its handle when it moves, locked or not.
  EXPECT_EQ(g_os->GlobalReAlloc(mem, 64, kFlags), mem);
  p = (uint8_t*)g_os->GlobalLock(mem);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[7], 0x77);
  EXPECT_TRUE(allZero(p + 8, 56));
  EXPECT_EQ(g_os->GlobalReAlloc(mem, 0, kFlags), nullptr);
  p = (uint8_t*)g_os->GlobalLock(mem);
  ASSERT_NE(p, nullptr);  // still there, still 64 bytes
  EXPECT_EQ(p[0], 0x77);
  g_os->GlobalUnlock(mem);
  g_os->GlobalUnlock(mem);
  g_os->GlobalUnlock(mem);
  EXPECT_EQ(g_os->GlobalFree(mem), nullptr);
}

}  // namespace
