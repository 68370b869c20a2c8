// Reading a section line by line, as every line loop of the removal does.
//
// A line is what nextLine reads, its text ending at its first NUL (nextLine
// stops there for every line but the last of a section, which it hands
// over whole, so the cut is made here once more); a line whose text is
// shorter than the loop's shortest length is passed over.
//
// A copy of a line can fail for want of memory, and the string then keeps
// what it held before: the previous line. Such a line must never be acted
// on as that other line, nor, when the terminator cannot be added, as the
// empty path: `text` is null for it, and the loop leaves its item alone.
// Its bytes are still at hand, in the section itself, for a failure list.
#pragma once

#include "text/byte_string.h"

// Lines shorter than this are never paths of ours: every loop but the
// shared files' passes them over.
const u32 kShortestListedLine = 3;

class SectionLines {
 public:
  // Lines whose text is shorter than `shortest` bytes are passed over.
  SectionLines(const ByteString& section, u32 shortest) : section_(section), shortest_(shortest) {}
  SectionLines(const SectionLines&) = delete;
  SectionLines& operator=(const SectionLines&) = delete;

  // Moves to the next line that is long enough; false after the last one.
  bool next();

  // The line's NUL-terminated text, or null when it could not be had.
  const char* text() const { return text_; }
  // The line (valid while `text` is not null).
  const ByteString& line() const { return line_; }
  // The line's text as the section holds it, up to its first NUL: always
  // valid, read or not, until the section changes.
  const uint8_t* bytes() const { return section_.data + start_; }
  u32 length() const { return length_; }

 private:
  const ByteString& section_;
  u32 shortest_;
  i32 cursor_ = 0;
  ByteString line_;
  const char* text_ = nullptr;
  u32 start_ = 0;
  u32 length_ = 0;
};

// Whether `s` holds exactly these n bytes: how a copy that may have failed
// for want of memory is told from one that worked.
bool HoldsBytes(const ByteString& s, const uint8_t* bytes, u32 n);

// The NUL-terminated text of `s`, or null when the terminator could not be
// added (cStr then gives an empty text that names nothing of ours).
const char* TextOf(ByteString& s);
