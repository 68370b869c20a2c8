// Names between bytes and text through the platform's converter: built for
// the host (iconv) and for Win32, where it runs under Wine against the
// Windows code page functions, and must hold the same in both.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codepage.h"

namespace {

std::vector<unsigned> supported() {
  std::vector<unsigned> numbers;
  std::stringstream list(vp::SupportedCodePages());
  for (std::string n; std::getline(list, n, ',');) numbers.push_back((unsigned)std::stoul(n));
  return numbers;
}

TEST(CodePages, EveryByteSurvivesTextAndBack) {
  for (unsigned number :
       {437u, 850u, 852u, 866u, 874u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u, 1257u, 1258u}) {
    const vp::CodePage* cp = vp::FindCodePage(number);
    ASSERT_NE(cp, nullptr) << number;
    std::set<std::string> texts;
    for (int b = 0; b < 256; ++b) {
      std::string one(1, (char)b), back, error;
      std::string text = vp::BytesToText(*cp, one);
      texts.insert(text);
      ASSERT_TRUE(vp::TextToBytes(*cp, text, back, error)) << number << " byte " << b << ": " << error;
      EXPECT_EQ(back, one) << number << " byte " << b;
    }
    EXPECT_EQ(texts.size(), 256u) << "two bytes of code page " << number << " share a character";
  }
  // The holes of 1252 read as the C1 characters, as Windows reads them.
  EXPECT_EQ(vp::BytesToText(*vp::FindCodePage(1252), "\x81\x80"), "\xC2\x81\xE2\x82\xAC");
}

TEST(CodePages, TheWindowsCodePagesAreOffered) {
  std::vector<unsigned> numbers = supported();
  for (unsigned n : {437u, 850u, 852u, 866u, 874u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u,
                     1256u, 1257u, 1258u})
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), n), numbers.end()) << n << " in " << vp::SupportedCodePages();
  for (unsigned n : numbers) EXPECT_NE(vp::FindCodePage(n), nullptr) << n;
  // Not ASCII underneath (EBCDIC, UTF-8, Johab's won sign at 0x5C): never.
  for (unsigned n : {37u, 500u, 65001u, 1361u, 0u}) EXPECT_EQ(vp::FindCodePage(n), nullptr) << n;
  EXPECT_NE(vp::FindCodePage(vp::DefaultCodePage()), nullptr);
}

// Every byte and every pair of bytes of every code page either reads as
// text that writes back the same bytes, or is refused at its own place,
// never replaced.
TEST(CodePages, EverySequenceRoundTripsOrIsRefusedAtItsPlace) {
  for (unsigned number : supported()) {
    SCOPED_TRACE(number);
    const vp::CodePage& cp = *vp::FindCodePage(number);
    size_t refused = 0;
    for (unsigned first = 0; first < 256; ++first) {
      std::vector<std::string> sequences = {std::string(1, (char)first)};
      if (cp.single[first] == vp::kLeadByte)
        for (unsigned second = 0; second < 256; ++second)
          sequences.push_back(std::string(1, (char)first) + (char)second);
      for (const std::string& s : sequences) {
        // After an ASCII letter, so that the place counts.
        std::string bytes = "a" + s, text, error, back;
        size_t at = 99;
        if (!vp::BytesToText(cp, bytes, text, error, &at)) {
          ++refused;
          ASSERT_EQ(at, 1u) << error;
          ASSERT_NE(error.find("at byte 1"), std::string::npos) << error;
          ASSERT_NE(vp::BytesToText(cp, bytes).find("\xEF\xBF\xBD"), std::string::npos);
          continue;
        }
        ASSERT_TRUE(vp::TextToBytes(cp, text, back, error)) << error;
        ASSERT_EQ(back, bytes) << "0x" << std::hex << first;
      }
    }
    if (!cp.doubleByte) {
      // The only bytes without text are holes whose own character the code
      // page has at another byte.
      for (unsigned b = 0x80; b < 256; ++b) {
        std::string text, error, own, bytes(1, (char)b);
        if (vp::BytesToText(cp, bytes, text, error)) continue;
        std::string c1 = b < 0xC0 ? std::string{'\xC2', (char)b} : std::string{'\xC3', (char)(b - 0x40)};
        ASSERT_TRUE(vp::TextToBytes(cp, c1, own, error)) << "0x" << std::hex << b;
        EXPECT_NE(own, bytes);
      }
      EXPECT_LE(refused, 6u);
    }
  }
}

TEST(CodePages, EastAsianNamesAsWindowsWritesThem) {
  const struct {
    unsigned cp;
    const char* bytes;
    const char* text;
  } cases[] = {
      // The trail bytes 0x5C of 表 and ソ are no backslashes; 0x5C alone is.
      {932, "C:\\\x95\x5C\x8E\xA6\\\x83\x74\x83\x40\x83\x43\x83\x8B.txt", "C:\\表示\\ファイル.txt"},
      {932, "\x83\x5C\x83\x74\x83\x67\\~", "ソフト\\~"},
      {932, "\xB1\xB2", "ｱｲ"},  // half-width katakana, one byte each
      {936, "\xD6\xD0\xCE\xC4\\\x80", "中文\\€"},
      {949, "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
      {950, "\xA4\xA4\xA4\xE5\\\xA5\x5C", "中文\\功"},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const vp::CodePage* cp = vp::FindCodePage(c.cp);
    ASSERT_NE(cp, nullptr);
    std::string text, bytes, error;
    ASSERT_TRUE(vp::BytesToText(*cp, c.bytes, text, error)) << error;
    EXPECT_EQ(text, c.text);
    ASSERT_TRUE(vp::TextToBytes(*cp, c.text, bytes, error)) << error;
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(CodePages, WhatCannotBeWrittenOrReadSaysWhere) {
  const vp::CodePage& sjis = *vp::FindCodePage(932);
  const struct {
    const char* bytes;
    size_t at;
    const char* says;
  } unreadable[] = {
      {"ab\x95", 2, "the lead byte 0x95 at byte 2 ends the text without its trail byte"},
      {"a\x95 b", 1, "the lead byte 0x95 at byte 1 has no valid trail byte in code page 932 (0x20 follows it)"},
      {"\x80", 0, "the byte 0x80 at byte 0 is no character of code page 932"},
      // NEC's copy of an IBM character: Windows writes U+7E8A as 0xFA 0x5C.
      {"x\\\xED\x40", 2, "the bytes 0xED 0x40 at byte 2 read as U+7E8A, which code page 932 writes as 0xFA 0x5C"},
  };
  for (const auto& c : unreadable) {
    std::string text, error;
    size_t at = 99;
    EXPECT_FALSE(vp::BytesToText(sjis, c.bytes, text, error, &at)) << c.says;
    EXPECT_EQ(at, c.at) << c.says;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // Shown to a person: the character where there is one, the bytes where not.
  EXPECT_EQ(vp::TerminalText(sjis, "\x95\x5C\t\x95 \x80"), "表\\t\\x95 \\x80");
  EXPECT_EQ(vp::BytesToText(sjis, "\x95\x5C\x95"), "表\xEF\xBF\xBD");

  const struct {
    unsigned cp;
    const char* text;
    size_t at;
    const char* says;
  } unwritable[] = {
      {1252, "C:\\中x", 3, "the character U+4E2D has no byte in code page 1252"},
      // No look-alikes: the yen and the overline are not the backslash and
      // the tilde, whatever a best fit would make of them.
      {932, "C:\\¥", 3, "the character U+00A5 has no byte in code page 932"},
      {932, "表‾", 3, "the character U+203E has no byte in code page 932"},
      {932, "a\xEF\xBF\xBD", 1, "U+FFFD has no byte"},
      {949, "ab\xE4\xB8", 2, "not valid UTF-8"},
      {1252, "\xC2\x81\xC2\x80", 2, "the character U+0080 has no byte in code page 1252"},
  };
  for (const auto& c : unwritable) {
    std::string bytes, error;
    size_t at = 99;
    EXPECT_FALSE(vp::TextToBytes(*vp::FindCodePage(c.cp), c.text, bytes, error, &at)) << c.says;
    EXPECT_EQ(at, c.at) << c.says;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

}  // namespace
