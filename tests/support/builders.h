// Builders that several test binaries share, on the host and under Wine
// alike: registry records for the package writer, and text cut into lines.
// Header-only, so each test binary compiles what it uses.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "package/writer.h"

namespace support {

// One key record of the Registry section.
inline pack::RegKey Key(uint32_t deleteKey, const std::string& name, std::vector<pack::RegValue> values = {},
                        std::vector<pack::RegKey> subkeys = {}) {
  pack::RegKey k;
  k.deleteKey = deleteKey;
  k.name = name;
  k.values = std::move(values);
  k.subkeys = std::move(subkeys);
  return k;
}

// A key path as the nested records the Registry section holds: every key on
// the way is kept, the last one is the record given.
inline pack::RegKey Chain(const std::string& path, pack::RegKey last) {
  size_t slash = path.find('\\');
  if (slash == std::string::npos) {
    last.name = path;
    return last;
  }
  pack::RegKey key;
  key.deleteKey = 0;
  key.name = path.substr(0, slash);
  key.subkeys = {Chain(path.substr(slash + 1), std::move(last))};
  return key;
}

// The lines of a text, each without its CR LF; a last line without one
// counts too, an empty text has none.
inline std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace support
