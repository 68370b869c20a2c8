// The program's own path as the module-name calls give it: whole, or cut to
// the buffer with the buffer's size as the count. Windows from Vista on
// terminates the cut text and sets ERROR_INSUFFICIENT_BUFFER; Windows XP
// and, measured, Wine 8 leave it without terminator and the last error as
// it was. The fake plays the newer Windows, the fault layer's unterminated
// results the other two. The own-path reader goes by the count alone.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "setup.h"

namespace {

TEST(ContractModulePath, AWholePathComesWithItsLengthAndATerminator) {
  char ansi[260];
  memset(ansi, 'X', sizeof ansi);
  u32 n = g_os->GetModuleFileNameA(nullptr, ansi, sizeof ansi);
  ASSERT_GT(n, 3u);
  ASSERT_LT(n, 260u);
  EXPECT_EQ(strlen(ansi), n);
  EXPECT_EQ(ansi[1], ':');

  OsWideChar wide[260];
  for (OsWideChar& c : wide) c = 'X';
  u32 units = g_os->GetModuleFileNameW(nullptr, wide, 260);
  EXPECT_EQ(units, n) << "an ASCII path has as many units as bytes";
  EXPECT_EQ(wide[units], 0);
  for (u32 i = 0; i < units && i < n; ++i) EXPECT_EQ(wide[i], (OsWideChar)(uint8_t)ansi[i]) << i;
}

TEST(ContractModulePath, APathThatDoesNotFitGivesTheBuffersSize) {
  char ansi[6];
  memset(ansi, 'X', sizeof ansi);
  EXPECT_EQ(g_os->GetModuleFileNameA(nullptr, ansi, 5), 5u);
  EXPECT_EQ(ansi[5], 'X') << "nothing written past the buffer";
  if (contract::UnderWine()) {
    EXPECT_NE(ansi[4], 0) << "five characters, no terminator";
  } else {
    EXPECT_EQ(ansi[4], 0) << "cut to four characters and terminated";
    EXPECT_EQ(g_os->GetLastError(), OS_ERROR_INSUFFICIENT_BUFFER);
  }

  OsWideChar wide[6];
  for (OsWideChar& c : wide) c = 'X';
  EXPECT_EQ(g_os->GetModuleFileNameW(nullptr, wide, 5), 5u);
  EXPECT_EQ(wide[5], 'X');
  if (contract::UnderWine()) {
    EXPECT_NE(wide[4], 0);
  } else {
    EXPECT_EQ(wide[4], 0);
    EXPECT_EQ(g_os->GetLastError(), OS_ERROR_INSUFFICIENT_BUFFER);
  }
}

TEST(ContractModulePath, TheCodePageTurnsBytesIntoUnits) {
  OsWideChar wide[8];
  EXPECT_EQ(g_os->MultiByteToWideChar(OS_CP_ACP, 0, "C:\\ab", 5, wide, 8), 5);
  EXPECT_EQ(wide[0], 'C');
  EXPECT_EQ(wide[4], 'b');
  EXPECT_EQ(g_os->MultiByteToWideChar(OS_CP_ACP, 0, "C:\\ab", 5, wide, 4), 0) << "too small a buffer";
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
