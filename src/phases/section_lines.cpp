#include "phases/section_lines.h"

#include <string.h>

bool SectionLines::next() {
  while (section_.isIndex(cursor_)) {
    u32 start = (u32)cursor_;
    section_.nextLine(&cursor_, line_, false);
    // Where the line ends in the section: before its CR LF, or at the
    // section's end for a last line without one.
    u32 end = (u32)cursor_;
    if (end - start >= 2 && section_.data[end - 2] == '\r' && section_.data[end - 1] == '\n') end -= 2;
    const void* nul = memchr(section_.data + start, 0, end - start);
    start_ = start;
    length_ = nul ? (u32)((const uint8_t*)nul - section_.data) - start : end - start;
    if (length_ < shortest_) continue;
    if (line_.length > length_) line_.erase(length_, line_.length - length_);
    text_ = HoldsBytes(line_, bytes(), length_) ? TextOf(line_) : nullptr;
    return true;
  }
  text_ = nullptr;
  return false;
}

bool HoldsBytes(const ByteString& s, const uint8_t* bytes, u32 n) {
  return s.length == n && (n == 0 || memcmp(s.data, bytes, n) == 0);
}

const char* TextOf(ByteString& s) {
  char* text = s.cStr();
  // The text of an empty string is empty whichever storage holds it.
  if (s.length != 0 && text != (char*)s.data) return nullptr;
  return text;
}
