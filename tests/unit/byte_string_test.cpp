#include "text/byte_string.h"

#include <gtest/gtest.h>

#include <string>

#include "os/fake.h"

namespace {

std::string bytes(const ByteString& s) { return std::string((const char*)s.data, s.length); }

TEST(ByteString, AppendTakesTheTerminatedLengthForZero) {
  ByteString s;
  s.append("abc", 0);
  EXPECT_EQ(bytes(s), "abc");
  s.append("a\0b\0c", 5);
  EXPECT_EQ(bytes(s), std::string("abca\0b\0c", 8));
}

}  // namespace
