// ByteString: the program's one string and buffer type.
//
// A counted run of bytes (NULs allowed) in one movable, zero-filled global
// memory block that holds exactly `length` bytes and stays locked for the
// string's whole life. `cStr` is the one exception to the exact size: it adds
// a NUL byte behind the contents, which the next change of size drops again.
// Any change of size may move the block, so a pointer into a string is good
// only until the next operation that re-sizes that same string.
//
// Positions and counts are unsigned 32-bit; searches that find nothing give
// kNotFound (0xFFFFFFFF). Allocation failures are not reported: the string
// keeps its previous contents.
#pragma once

#include "os/os.h"

class ByteString {
 public:
  static constexpr u32 kNotFound = 0xFFFFFFFFu;

  ByteString();
  explicit ByteString(const char* text);
  ByteString(const ByteString& other);
  ByteString& operator=(const ByteString&) = delete;  // copies are explicit: assign
  ~ByteString();                                      // releases the block if `release` has not been called

  ByteString& assign(const char* text);  // null empties the string
  ByteString& assign(const ByteString& other);
  // textLength 0 means the NUL-terminated length of text, never "nothing".
  ByteString& append(const void* text, u32 textLength = 0);
  ByteString& append(const ByteString& other);
  ByteString& appendByte(uint8_t value);
  ByteString& erase(u32 pos, u32 count);                              // no change unless pos + count <= length
  ByteString& insert(const void* text, u32 pos, u32 textLength = 0);  // no change if pos > length

  u32 find(const char* needle, u32 from, bool exact) const;
  u32 findByte(uint8_t value, u32 from) const;
  bool equals(const ByteString& other, bool exact) const;
  bool equals(const char* text, bool exact) const;
  uint8_t byteAt(u32 pos) const;    // 0xFF outside the string
  u32 readU32BE(u32 offset) const;  // 0xFFFFFFFF unless all four bytes lie inside
  bool isIndex(i32 pos) const { return pos >= 0 && (u32)pos < length; }

  // Reads the CR LF line that begins at *cursor into `out` and moves the
  // cursor past it. With keepNuls false a line ends at its first NUL.
  ByteString& nextLine(i32* cursor, ByteString& out, bool keepNuls) const;

  // Bytes [start, start + count) in the process-wide scratch string, or the
  // whole string when the range does not fit. Overwritten by the next call
  // (nextLine included): copy it at once.
  ByteString& substring(u32 start, u32 count) const;

  // Contents followed by a NUL; `length` unchanged. When the block cannot
  // grow by that byte, an empty text that is not the string's storage.
  char* cStr();
  ByteString& toUpper();

  enum LoadResult {
    kLoadedWhole = 1,
    kLoadedShort = -1,     // tail zero; empty when even the size could not be read
    kLoadedNothing = -2,   // nothing at or after offset: the string is empty
    kLoadCannotOpen = -3,  // the string is unchanged
  };
  LoadResult loadFile(const char* path, u32 offset, u32 maxLength);
  // 1 written, -2 short write, -3 cannot create.
  int saveFile(const char* path) const;

  void release();

  // The case folding that `toUpper` and the inexact comparisons share.
  static uint8_t foldByte(uint8_t value);

  u32 length;
  OsHandle handle;
  uint8_t* data;

 private:
  bool resize(u32 newSize);  // block to exactly newSize bytes; false leaves it as it was
  ByteString& assignBytes(const void* bytes, u32 count);
};
