// The bytes of the uninstall package, defined once for the uninstaller, the
// package writer and vemo-pack.
//
//   uninstaller program | package block (outer layer) | u32 LE offset of the block
//
// A layer is its masked content followed by a tail: step, base and eight
// position-indexed sums. The outer layer's content is the inner layer, the
// inner layer's content the package text: the header line, then each section
// after its marker. The registry section is four key records, one per root:
//
//   record       = valueCount, valueCount x (name NUL, deleteValue),
//                  subkeyCount, subkeyCount x (deleteKey, name NUL, record)
//
// with every number an unsigned 32-bit big-endian integer.
#pragma once

#include "os/os.h"

namespace format {

// --- the trailer

const u32 kTrailerBytes = 4;

// The trailer's verdict on a file of `fileSize` bytes whose last four bytes
// are `trailer`. A file too small for the trailer has none; an offset past
// the trailer's start points at no block (the uninstaller reports it as out
// of memory, the size it would have to allocate being nonsense).
enum TrailerStatus { kTrailerOk, kTrailerMissing, kTrailerBeyondFile };

struct Trailer {
  TrailerStatus status;
  u32 offset;     // the block's first byte, as the trailer gives it
  u32 blockSize;  // bytes from `offset` up to the trailer; 0 unless ok
};

inline u32 ReadU32LE(const uint8_t* bytes) {
  return (u32)bytes[0] | ((u32)bytes[1] << 8) | ((u32)bytes[2] << 16) | ((u32)bytes[3] << 24);
}

// `trailer` may be null when fileSize is below kTrailerBytes.
inline Trailer ParseTrailer(u32 fileSize, const uint8_t* trailer) {
  Trailer t = {kTrailerMissing, 0, 0};
  if (fileSize < kTrailerBytes || !trailer) return t;
  t.offset = ReadU32LE(trailer);
  if (t.offset > fileSize - kTrailerBytes) {
    t.status = kTrailerBeyondFile;
    return t;
  }
  t.status = kTrailerOk;
  t.blockSize = fileSize - kTrailerBytes - t.offset;
  return t;
}

// --- the layers

const u32 kLayerSums = 8;
const u32 kLayerTailBytes = 2 + kLayerSums;  // step, base, the sums
static_assert(kLayerTailBytes == 10, "a layer's tail is step, base and eight sums");
const u32 kLayerCount = 2;  // outer and inner
const u32 kMinBlockBytes = kLayerCount * kLayerTailBytes;

// --- the package text

struct Marker {
  const char* text;
  u32 length;
};

#define VEMO_MARKER(text) \
  { text, (u32)sizeof(text) - 1 }
constexpr Marker kSectionMarkers[5] = {VEMO_MARKER("Shared:\r\n"), VEMO_MARKER("Backups:\r\n"),
                                       VEMO_MARKER("Files:\r\n"), VEMO_MARKER("Directories:\r\n"),
                                       VEMO_MARKER("Registry:\r\n")};
#undef VEMO_MARKER
static_assert(kSectionMarkers[0].length == 9 && kSectionMarkers[1].length == 10 && kSectionMarkers[2].length == 8 &&
                  kSectionMarkers[3].length == 14 && kSectionMarkers[4].length == 11,
              "each marker is its word, a colon and CR LF");

enum Section { kShared, kBackups, kFiles, kDirectories, kRegistry };

// Lines shorter than this are passed over by every section's phase but the
// shared files'.
const u32 kMinItemLineBytes = 3;

// Whether the header's mode asks for the pre-removal program: every mode
// but "", "100" and "101". (The program also has to be named to run.)
inline bool PreRemovalModeRuns(const uint8_t* mode, u32 length) {
  if (length == 0) return false;
  if (length != 3) return true;
  return !(mode[0] == '1' && mode[1] == '0' && (mode[2] == '0' || mode[2] == '1'));
}

// --- the registry section

const u32 kRootCount = 4;
const char* const kRootNames[kRootCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                            "HKEY_USERS"};
// The predefined handles, in section order.
inline OsKey RootKey(u32 index) {
  static const OsKey roots[kRootCount] = {OS_HKEY_CLASSES_ROOT, OS_HKEY_CURRENT_USER, OS_HKEY_LOCAL_MACHINE,
                                          OS_HKEY_USERS};
  return index < kRootCount ? roots[index] : nullptr;
}

const u32 kNumberBytes = 4;
// The least bytes each piece can take: a record is two empty counts; a
// value is an empty name and its flag; a subkey is its flag, an empty name
// and an empty record.
const u32 kMinRecordBytes = 2 * kNumberBytes;
const u32 kMinValueEntryBytes = 1 + kNumberBytes;
const u32 kMinSubkeyEntryBytes = kNumberBytes + 1 + kMinRecordBytes;
static_assert(kMinRecordBytes == 8 && kMinValueEntryBytes == 5 && kMinSubkeyEntryBytes == 13,
              "the smallest record and entries");
// Enough of a subkey entry to name the key: its flag and a name's first byte.
const u32 kMinSubkeyNameBytes = kNumberBytes + 1;

// A key lies at most this many levels below its root. A record nested
// deeper describes no key that can exist: the uninstaller passes it over.
const u32 kMaxKeyDepth = 512;

// deleteValue: exactly 1 deletes; deleteKey: anything but 0 deletes once empty.
inline bool DeletesValue(u32 flag) { return flag == 1; }
inline bool DeletesKey(u32 flag) { return flag != 0; }

}  // namespace format
