// The uninstall package appended to the uninstaller's executable.
//
// File layout: program bytes, then the package block, then a 4-byte
// little-endian trailer holding the block's start offset; in a signed file,
// then zero padding and the certificate table. The block is two
// nested layers (see UnwrapLayer); the inner layer's content is the package text:
// a header line, then the five sections, each after its marker.
#pragma once

#include "text/byte_string.h"

enum PackageReadStatus {
  kPackageOk = 1,
  kPackageUnreadable = -1,
  kPackageOutOfMemory = -2,
  kPackageCorrupt = -3,
};

// Reads and unwraps the package of the executable at `path` into `text`
// (which must be empty). The file is closed before this returns. A signed
// file's package lies in front of its certificate table (package_place.h).
PackageReadStatus ReadPackage(const char* path, ByteString& text);

// The same from a file already open for reading, whose handle it closes.
PackageReadStatus ReadPackageFrom(OsHandle file, ByteString& text);

// Removes one layer in place. False when the string is under 10 bytes
// (unchanged) or its sums do not match (already unmasked and shortened).
bool UnwrapLayer(ByteString& layer);

struct PackageHeader {
  ByteString productName;
  ByteString preRemovalMode;
  ByteString preRemovalProgram;
};

// Fills the three fields from the text's first line; the text is unchanged.
void ReadPackageHeader(const ByteString& text, PackageHeader& header);

struct PackageSections {
  ByteString shared;
  ByteString backups;
  ByteString files;
  ByteString directories;
  ByteString registry;
};

// Cuts the text at the markers. The text is consumed: what follows the
// last marker ends up in `registry` and `text` is left empty. False when
// memory ran out on the way: the sections are then not the package's.
bool SplitSections(ByteString& text, PackageSections& sections);
