// Reading an uninstaller file the way the uninstaller reads itself: the
// trailer, the block, both layers; then the header and the sections, cut
// and read line by line with the uninstaller's own routines.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "manifest/model.h"
#include "platform/platform.h"

namespace vp {

// The uninstaller's three read failures, and success.
enum class ReadStatus { ok, unreadable, outOfMemory, corrupt };

// "ok", "unreadable", "outOfMemory", "corrupt".
const char* StatusName(ReadStatus status);
// The message the uninstaller shows for a failed read.
const char* UninstallerMessage(ReadStatus status);

struct LayerInfo {
  bool present = false;  // reached and at least 10 bytes long
  bool sumsMatch = false;
  uint8_t step = 0;
  uint8_t base = 0;
  uint32_t size = 0;  // bytes of the layer, parameters and sums included
};

struct PackageFile {
  ReadStatus status = ReadStatus::unreadable;
  std::string reason;  // what went wrong, in words; empty when ok
  uint64_t fileSize = 0;
  bool hasTrailer = false;
  uint32_t offset = 0;  // the trailer's value
  uint32_t blockSize = 0;
  uint32_t end = 0;  // just after the trailer: the file's end, or a signed file's table less its padding
  // The certificate table the security directory names (also when it is
  // what makes the file unreadable), and where the program ends before it.
  bool signedFile = false;  // a table ends the file and the package lies in front of it
  bool namesTable = false;
  uint32_t tableOffset = 0, tableSize = 0, programEnd = 0;
  LayerInfo outer;
  LayerInfo inner;
  std::string text;  // the package text, when ok
};

// Reads the package out of the file's bytes, as the uninstaller does.
PackageFile ReadPackageBytes(const std::string& fileBytes);

// The same from a file on disk, reading only the header, the trailer and
// the block. A file of 4 GiB or more is refused before anything is read.
PackageFile ReadPackageFile(const std::string& path);

// The package that the file's last 4 bytes point at, whatever its header
// says: where a writer that ignores signatures puts it, behind or inside
// the certificate table. Only for telling what such a file holds.
PackageFile ReadPackageAtFileEnd(InputFile& file);

// The first bytes of a file, enough for its PE header (at most 64 KiB).
std::string ReadFileHead(InputFile& file);

// For a file whose package cannot be read: why it holds none at all, in
// words, or "" when it looks like a damaged package rather than none.
// `head` is the file's first bytes (ReadFileHead).
std::string NoPackageReason(const std::string& head, const PackageFile& package);

// The items of a package text as the uninstaller takes them, and notes on
// what it would pass over (short lines, a missing marker, registry damage).
struct Decoded {
  Model model;
  uint32_t registrySize = 0;
  std::vector<std::string> notes;
};
Decoded DecodePackageText(const std::string& text);
// The same, emptying `text` as soon as its bytes are read in: for a caller
// that needs the text no more.
Decoded DecodePackageTextTaking(std::string& text);

// The places an item can stand in; each has its own rules.
enum class Field { header, preRemovalProgram, shared, backupPath, file, directory, registryName };
// Null when the bytes can stand in that place and be read back as they are;
// otherwise the reason, in words.
const char* CheckItem(Field field, const std::string& bytes);

// The package text of a model: the header line, the markers, the sections.
// False, with the reason, when an item could not be written so that the
// uninstaller reads it back as given.
bool EncodePackageText(const Model& model, std::string& text, std::string& error);

}  // namespace vp
