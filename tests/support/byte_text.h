// A ByteString's bytes as a std::string, for comparing and printing in
// tests: the one copy of them every test binary shares.
#pragma once

#include <string>

#include "text/byte_string.h"

namespace support {

inline std::string Text(const ByteString& s) {
  return s.length ? std::string((const char*)s.data, s.length) : std::string();
}

}  // namespace support
