#include "text/byte_string.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

const u32 kBlockFlags = OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT;

u32 textLengthOf(const void* text, u32 textLength) {
  if (textLength != 0) return textLength;
  return text ? (u32)strlen((const char*)text) : 0;
}

ByteString* substringScratch = nullptr;

void releaseScratch() {
  if (substringScratch) {
    substringScratch->release();
    // The object itself lives in static storage; only its block was ours.
    substringScratch = nullptr;
  }
}

ByteString& scratch() {
  if (!substringScratch) {
    alignas(ByteString) static unsigned char storage[sizeof(ByteString)];
    substringScratch = new (storage) ByteString();
    atexit(releaseScratch);
  }
  return *substringScratch;
}

}  // namespace

ByteString::ByteString() : length(0), handle(nullptr), data(nullptr) {
  handle = g_os->GlobalAlloc(kBlockFlags, 0);
  if (handle) data = (uint8_t*)g_os->GlobalLock(handle);
}

ByteString::ByteString(const char* text) : ByteString() { assign(text); }

ByteString::ByteString(const ByteString& other) : ByteString() { assignBytes(other.data, other.length); }

ByteString::~ByteString() {
  if (handle) release();
}

void ByteString::release() {
  if (handle) {
    g_os->GlobalUnlock(handle);
    g_os->GlobalFree(handle);
  }
  handle = nullptr;
  data = nullptr;
  length = 0;
}

bool ByteString::resize(u32 newSize) {
  if (!handle) {
    // A string whose first allocation failed gets a second chance here.
    OsHandle fresh = g_os->GlobalAlloc(kBlockFlags, newSize);
    if (!fresh) return false;
    handle = fresh;
    data = (uint8_t*)g_os->GlobalLock(handle);
    return newSize == 0 || data != nullptr;
  }
  g_os->GlobalUnlock(handle);
  OsHandle moved = g_os->GlobalReAlloc(handle, newSize, kBlockFlags);
  if (!moved) {
    // The old block is still ours and still holds the old bytes.
    data = (uint8_t*)g_os->GlobalLock(handle);
    return false;
  }
  handle = moved;
  data = (uint8_t*)g_os->GlobalLock(handle);
  if (newSize != 0 && !data) {
    // Cannot happen for a block we just sized; keep the string usable as empty.
    length = 0;
    return false;
  }
  return true;
}

ByteString& ByteString::assignBytes(const void* bytes, u32 count) {
  if (bytes == data && count == length) return *this;
  if (count == 0) {
    if (resize(0)) length = 0;
    return *this;
  }
  // The source may lie inside this string's own block, which resize can move.
  if (bytes >= (const void*)data && bytes < (const void*)(data + length)) {
    u32 offset = (u32)((const uint8_t*)bytes - data);
    memmove(data, data + offset, count);
    if (resize(count)) length = count;
    return *this;
  }
  if (!resize(count)) return *this;
  memcpy(data, bytes, count);
  length = count;
  return *this;
}

ByteString& ByteString::assign(const char* text) { return assignBytes(text, text ? (u32)strlen(text) : 0); }

ByteString& ByteString::assign(const ByteString& other) {
  if (&other == this) return *this;
  return assignBytes(other.data, other.length);
}

ByteString& ByteString::append(const void* text, u32 textLength) {
  u32 n = textLengthOf(text, textLength);
  if (n == 0) return *this;
  if ((uint64_t)length + n > 0xFFFFFFFFu) return *this;
  u32 old = length;
  if (!resize(old + n)) return *this;
  memcpy(data + old, text, n);
  length = old + n;
  return *this;
}

ByteString& ByteString::append(const ByteString& other) {
  if (&other == this || other.length == 0) return *this;
  return append(other.data, other.length);
}

ByteString& ByteString::appendByte(uint8_t value) {
  if (!resize(length + 1)) return *this;
  data[length] = value;
  length += 1;
  return *this;
}

ByteString& ByteString::erase(u32 pos, u32 count) {
  if ((uint64_t)pos + count > length) return *this;
  u32 tail = length - pos - count;
  // An empty string has no storage at all: nothing to move, no pointer to
  // move it through.
  if (count != 0 && tail != 0) memmove(data + pos, data + pos + count, tail);
  u32 newLength = length - count;
  // The bytes have moved already. Should the block fail to shrink, it still
  // holds the new contents at its front: keep them rather than a length
  // that would show the old tail twice.
  if (resize(newLength) || data) length = newLength;
  return *this;
}

ByteString& ByteString::insert(const void* text, u32 pos, u32 textLength) {
  if (pos > length) return *this;
  u32 n = textLengthOf(text, textLength);
  if (n == 0) return *this;
  u32 old = length;
  if (!resize(old + n)) return *this;
  memmove(data + pos + n, data + pos, old - pos);
  memcpy(data + pos, text, n);
  length = old + n;
  return *this;
}

uint8_t ByteString::foldByte(uint8_t b) {
  if (b >= 0x61 && b <= 0x7A) return (uint8_t)(b - 0x20);
  if (b == 0xE5) return 0xC5;
  if (b == 0xE4) return 0xC4;
  if (b == 0xF6) return 0xD6;
  return b;
}

u32 ByteString::find(const char* needle, u32 from, bool exact) const {
  u32 n = needle ? (u32)strlen(needle) : 0;
  if (n == 0 || from >= length || n > length - from) return kNotFound;
  const uint8_t* pattern = (const uint8_t*)needle;
  u32 last = length - n;
  if (exact) {
    for (u32 p = from; p <= last;) {
      const void* hit = memchr(data + p, pattern[0], last - p + 1);
      if (!hit) return kNotFound;
      p = (u32)((const uint8_t*)hit - data);
      if (memcmp(data + p, pattern, n) == 0) return p;
      ++p;
    }
    return kNotFound;
  }
  for (u32 p = from; p <= last; ++p) {
    u32 k = 0;
    while (k < n && foldByte(data[p + k]) == foldByte(pattern[k])) ++k;
    if (k == n) return p;
  }
  return kNotFound;
}

u32 ByteString::findByte(uint8_t value, u32 from) const {
  if (from >= length) return kNotFound;
  const void* hit = memchr(data + from, value, length - from);
  return hit ? (u32)((const uint8_t*)hit - data) : kNotFound;
}

static bool sameBytes(const uint8_t* a, const uint8_t* b, u32 n, bool exact) {
  if (n == 0) return true;
  if (exact) return memcmp(a, b, n) == 0;
  for (u32 i = 0; i < n; ++i)
    if (ByteString::foldByte(a[i]) != ByteString::foldByte(b[i])) return false;
  return true;
}

bool ByteString::equals(const ByteString& other, bool exact) const {
  return length == other.length && sameBytes(data, other.data, length, exact);
}

bool ByteString::equals(const char* text, bool exact) const {
  u32 n = text ? (u32)strlen(text) : 0;
  return length == n && sameBytes(data, (const uint8_t*)text, n, exact);
}

uint8_t ByteString::byteAt(u32 pos) const { return pos < length ? data[pos] : 0xFF; }

u32 ByteString::readU32BE(u32 offset) const {
  if (length < 4 || offset > length - 4) return 0xFFFFFFFFu;
  const uint8_t* p = data + offset;
  return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}

ByteString& ByteString::nextLine(i32* cursor, ByteString& out, bool keepNuls) const {
  if (!cursor) return out.assign("Invalid param");
  i32 c = *cursor;
  if (!isIndex(c)) return out.assign("Out of bounds");
  u32 start = (u32)c;
  // The first CR that is followed by LF, scanning only what this line covers.
  u32 i = start;
  bool found = false;
  while (i + 1 < length) {
    const void* cr = memchr(data + i, '\r', length - 1 - i);
    if (!cr) break;
    i = (u32)((const uint8_t*)cr - data);
    if (data[i + 1] == '\n') {
      found = true;
      break;
    }
    ++i;
  }
  if (!found) {
    out.assign(substring(start, length - start));
    *cursor = (i32)length;
    return out;
  }
  if (keepNuls) {
    out.assign(substring(start, i - start));
  } else {
    const void* nul = memchr(data + start, 0, i - start);
    u32 n = nul ? (u32)((const uint8_t*)nul - (data + start)) : i - start;
    out.assignBytes(data + start, n);
  }
  *cursor = (i32)(i + 2);
  return out;
}

ByteString& ByteString::substring(u32 start, u32 count) const {
  ByteString& result = scratch();
  if ((uint64_t)start + count > length) return result.assignBytes(data, length);
  return result.assignBytes(data + start, count);
}

char* ByteString::cStr() {
  if (resize(length + 1)) {
    data[length] = 0;
    return (char*)data;
  }
  // Without the extra byte the contents have no terminator, and a reader
  // would run past the block: hand out an empty text instead, which names
  // no file or key.
  static char empty[1];
  empty[0] = 0;
  return empty;
}

ByteString& ByteString::toUpper() {
  for (u32 i = 0; i < length; ++i) data[i] = foldByte(data[i]);
  return *this;
}

ByteString::LoadResult ByteString::loadFile(const char* path, u32 offset, u32 maxLength) {
  OsHandle file = g_os->CreateFileA(path, OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr, OS_OPEN_EXISTING,
                                    OS_FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == OS_INVALID_HANDLE) return kLoadCannotOpen;
  u32 size = g_os->SetFilePointer(file, 0, nullptr, OS_FILE_END);
  g_os->SetFilePointer(file, (i32)offset, nullptr, OS_FILE_BEGIN);
  if (size == OS_INVALID_SET_FILE_POINTER) {
    // The size is unknown, not zero: report the file as not read whole, so
    // that no caller takes it for empty and writes over it.
    g_os->CloseHandle(file);
    if (resize(0)) length = 0;
    return kLoadedShort;
  }
  if (offset >= size) {
    g_os->CloseHandle(file);
    if (resize(0)) length = 0;
    return kLoadedNothing;
  }
  u32 n = size - offset;
  if (maxLength != 0 && n > maxLength) n = maxLength;
  // A fresh block: the old contents are not kept across a load.
  if (handle) {
    g_os->GlobalUnlock(handle);
    g_os->GlobalFree(handle);
  }
  handle = nullptr;
  data = nullptr;
  length = 0;
  if (!resize(n)) {
    g_os->CloseHandle(file);
    return kLoadedShort;
  }
  length = n;
  u32 done = 0;
  if (!g_os->ReadFile(file, data, n, &done, nullptr)) done = 0;
  g_os->CloseHandle(file);
  return done == n ? kLoadedWhole : kLoadedShort;
}

int ByteString::saveFile(const char* path) const {
  OsHandle file = g_os->CreateFileA(path, OS_GENERIC_READ | OS_GENERIC_WRITE, 0, nullptr, OS_CREATE_ALWAYS,
                                    OS_FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == OS_INVALID_HANDLE) return -3;
  u32 done = 0;
  if (length != 0 && !g_os->WriteFile(file, data, length, &done, nullptr)) done = 0xFFFFFFFFu;
  g_os->CloseHandle(file);
  return done == length ? 1 : -2;
}
