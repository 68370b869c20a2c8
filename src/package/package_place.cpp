#include "package/package_place.h"

#include "package/format.h"

namespace {

// What of the PE header the reader looks at, as offsets into it.
const u32 kHeadBytes = 4096;
const u32 kDosLfanew = 0x3C;
const u32 kFileHeaderBytes = 24;  // "PE\0\0" and IMAGE_FILE_HEADER
const u32 kPe32Magic = 0x10B, kPe32PlusMagic = 0x20B;
const u32 kSectionHeaderBytes = 40;
const u32 kMaxSections = 96;
const u32 kSecurityDirectory = 4;
// Signing tools align the table to 8 bytes with zeros.
const u32 kMaxTablePadding = 7;

u32 le16(const uint8_t* p) { return (u32)p[0] | ((u32)p[1] << 8); }

PackagePlace failed(PackagePlace place, PackageReadStatus status, PackagePlaceFault fault) {
  place.status = status;
  place.fault = fault;
  place.blockSize = 0;
  return place;
}

// The trailer that ends at `end` (end >= 4), read from the 4 bytes before it.
PackagePlace withTrailer(PackagePlace place, u32 end, const uint8_t* bytes) {
  format::Trailer t = format::ParseTrailer(end, bytes);
  place.end = end;
  place.offset = t.offset;
  if (t.status != format::kTrailerOk) return failed(place, kPackageOutOfMemory, kPlaceTrailerBeyond);
  place.status = kPackageOk;
  place.fault = kPlaceFine;
  place.blockSize = t.blockSize;
  return place;
}

struct Head {
  uint8_t bytes[kHeadBytes];
  u32 from;  // file offset of bytes[0]
  u32 size;  // bytes held
  // The `n` bytes at file offset `at`, or null when the buffer lacks them.
  const uint8_t* at(uint64_t at, u32 n) const {
    if (at < from || at - from > size || n > size - (at - from)) return nullptr;
    return bytes + (at - from);
  }
};

enum HeadVerdict { kNoTable, kTable, kHeadUnreadable, kHeadTooLarge };

// Reads enough of the header to know whether the file names a certificate
// table, and if it does, where the program ends. Anything that is not a
// PE image with a security directory has no table.
HeadVerdict readHead(const PackageSource& source, u32 fileSize, Head& head, u32& tableOffset, u32& tableSize,
                     u32& programEnd) {
  head.from = 0;
  head.size = fileSize < kHeadBytes ? fileSize : kHeadBytes;
  if (!source.readAt(source.context, 0, head.bytes, head.size)) return kHeadUnreadable;
  const uint8_t* dos = head.at(0, 64);
  if (!dos || dos[0] != 'M' || dos[1] != 'Z') return kNoTable;
  u32 pe = format::ReadU32LE(dos + kDosLfanew);
  if ((uint64_t)pe + kFileHeaderBytes > fileSize) return kNoTable;
  if (!head.at(pe, kFileHeaderBytes)) {
    head.from = pe;
    head.size = fileSize - pe < kHeadBytes ? fileSize - pe : kHeadBytes;
    if (!source.readAt(source.context, pe, head.bytes, head.size)) return kHeadUnreadable;
  }
  const uint8_t* file = head.at(pe, kFileHeaderBytes);
  if (!file || file[0] != 'P' || file[1] != 'E' || file[2] || file[3]) return kNoTable;
  u32 sections = le16(file + 6), optionalSize = le16(file + 20);
  uint64_t opt = (uint64_t)pe + kFileHeaderBytes;
  const uint8_t* magic = head.at(opt, 2);
  if (!magic || optionalSize < 2) return kNoTable;
  u32 fixed = le16(magic) == kPe32Magic ? 96 : le16(magic) == kPe32PlusMagic ? 112 : 0;
  if (!fixed) return kNoTable;
  // The security directory is the fifth entry after the fixed fields.
  u32 entryEnd = fixed + 8 * (kSecurityDirectory + 1);
  const uint8_t* optional = head.at(opt, entryEnd);
  if (optionalSize < entryEnd || !optional) return kNoTable;
  if (format::ReadU32LE(optional + fixed - 4) <= kSecurityDirectory) return kNoTable;
  tableOffset = format::ReadU32LE(optional + fixed + 8 * kSecurityDirectory);
  tableSize = format::ReadU32LE(optional + fixed + 8 * kSecurityDirectory + 4);
  if (!tableOffset && !tableSize) return kNoTable;

  // Where the program ends: its headers, then each section's raw data.
  const uint8_t* table =
      sections <= kMaxSections ? head.at(opt + optionalSize, sections * kSectionHeaderBytes) : nullptr;
  if (!table) return kHeadTooLarge;
  uint64_t end = format::ReadU32LE(optional + 60);  // SizeOfHeaders
  for (u32 i = 0; i < sections; ++i) {
    const uint8_t* s = table + i * kSectionHeaderBytes;
    uint64_t rawSize = format::ReadU32LE(s + 16), rawOffset = format::ReadU32LE(s + 20);
    if (rawSize && rawOffset + rawSize > end) end = rawOffset + rawSize;
  }
  programEnd = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)end;
  return kTable;
}

}  // namespace

PackagePlace LocatePackage(const PackageSource& source, u32 fileSize) {
  PackagePlace place = {kPackageUnreadable, kPlaceNoTrailer, false, 0, 0, 0, 0, 0, 0};
  // A file too small to hold the trailer leaves nothing to go on.
  if (fileSize < format::kTrailerBytes) return place;

  Head head;
  u32 tableOffset = 0, tableSize = 0, programEnd = 0;
  HeadVerdict verdict = readHead(source, fileSize, head, tableOffset, tableSize, programEnd);
  if (verdict == kHeadUnreadable) return failed(place, kPackageUnreadable, kPlaceReadFailed);
  if (verdict == kNoTable) {
    uint8_t trailer[format::kTrailerBytes];
    if (!source.readAt(source.context, fileSize - format::kTrailerBytes, trailer, format::kTrailerBytes))
      return failed(place, kPackageUnreadable, kPlaceReadFailed);
    return withTrailer(place, fileSize, trailer);
  }

  place.tableOffset = tableOffset;
  place.tableSize = tableSize;
  if (verdict == kHeadTooLarge) return failed(place, kPackageCorrupt, kPlaceHeaderTooLarge);
  uint64_t tableEnd = (uint64_t)tableOffset + tableSize;
  if (tableEnd > fileSize || tableSize < 8) return failed(place, kPackageCorrupt, kPlaceTableOutside);
  if (tableEnd != fileSize) return failed(place, kPackageCorrupt, kPlaceTableNotAtEnd);
  if (tableOffset < programEnd) return failed(place, kPackageCorrupt, kPlaceTableInProgram);
  place.signedFile = true;
  place.programEnd = programEnd;

  // The trailer and the padding that may follow it, in one read.
  const u32 span = format::kTrailerBytes + kMaxTablePadding;
  uint8_t tail[span];
  u32 got = tableOffset < span ? tableOffset : span;
  if (got < format::kTrailerBytes) return failed(place, kPackageCorrupt, kPlaceTrailerInProgram);
  if (!source.readAt(source.context, tableOffset - got, tail + span - got, got))
    return failed(place, kPackageUnreadable, kPlaceReadFailed);
  // Which bytes are padding the trailer alone cannot tell: a trailer's high
  // bytes are zero too. Each shorter guess reads the offset shifted down by
  // whole bytes, far below the end of the program, so the one trailer that
  // points past the program, no further than itself, is the true one.
  for (u32 padding = 0; padding <= kMaxTablePadding && padding + format::kTrailerBytes <= got; ++padding) {
    if (padding && tail[span - padding] != 0) break;
    u32 end = tableOffset - padding;
    PackagePlace p = withTrailer(place, end, tail + span - padding - format::kTrailerBytes);
    if (p.status == kPackageOk && p.offset >= programEnd) return p;
    if (padding == 0) {
      place.offset = p.offset;
      place.end = end;
    }
  }
  // No guess fits: whichever guess one took for the trailer, this is no file
  // a signing tool leaves from a readable uninstaller.
  return failed(place, kPackageCorrupt, kPlaceTrailerInProgram);
}
