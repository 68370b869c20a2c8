// Where the package block lies in an uninstaller file.
//
// An unsigned file ends with the trailer. A signed one (its PE header names
// a certificate table in data directory 4, the security directory) ends
// with that table instead: the signing tool appends it behind everything
// the signature covers, after up to 7 zero bytes that align it to 8. There
// the package's end of file is the table's start, less that padding, so
// that the block and its trailer lie inside what the signature covers and
// nothing is ever read from the table itself.
//
// The routine reads through a callback, so that the uninstaller (the OS
// table, through its open handle) and vemo-pack (a host file, a byte string)
// share it.
#pragma once

#include "os/os.h"
#include "package/package.h"

// Reads `size` bytes at file offset `offset` into `into`. True only when
// every byte was read.
struct PackageSource {
  bool (*readAt)(void* context, u32 offset, void* into, u32 size);
  void* context;
};

// Why a file holds no block where one should be, for those who say it in
// words (vemo-pack); the uninstaller needs only the status.
enum PackagePlaceFault {
  kPlaceFine,
  kPlaceNoTrailer,       // the file is too small for the trailer (unreadable)
  kPlaceReadFailed,      // a read of the header or the trailer failed (unreadable)
  kPlaceTableOutside,    // the security directory names a table the file does not hold (corrupt)
  kPlaceTableNotAtEnd,   // bytes follow the certificate table (corrupt)
  kPlaceTableInProgram,  // the table starts inside the headers or sections (corrupt)
  kPlaceHeaderTooLarge,  // the section table lies beyond what the reader takes in (corrupt)
  kPlaceTrailerBeyond,   // the trailer points past itself (out of memory)
  // Before a table: no trailer, after up to 7 zero bytes, points past the
  // program and no further than itself (corrupt).
  kPlaceTrailerInProgram,
};

struct PackagePlace {
  PackageReadStatus status;  // kPackageOk, or the uninstaller's failure
  PackagePlaceFault fault;
  bool signedFile;  // a certificate table ends the file; the block lies in front of it
  u32 offset;       // the trailer's value: the block's first byte
  u32 blockSize;    // bytes from `offset` up to the trailer; 0 unless ok
  u32 end;          // the package's end of file: just after the trailer
  u32 tableOffset;  // the certificate table, when signedFile or a table fault
  u32 tableSize;
  u32 programEnd;  // end of the headers and of the last section's raw data, when signedFile
};

// Finds the block of a file of `fileSize` bytes: the header (one read of its
// first 4 KiB, a second only when the PE header lies beyond them), then the
// trailer. Reads nothing of the block.
PackagePlace LocatePackage(const PackageSource& source, u32 fileSize);
