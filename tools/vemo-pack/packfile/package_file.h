// Reading an uninstaller file the way the uninstaller reads itself: the
// trailer, the block, both layers; then the header and the sections, cut
// and read line by line with the uninstaller's own routines.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "manifest/model.h"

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
  LayerInfo outer;
  LayerInfo inner;
  std::string text;  // the package text, when ok
};

// Reads the package out of the file's bytes.
PackageFile ReadPackageBytes(const std::string& fileBytes);

// The items of a package text as the uninstaller takes them, and notes on
// what it would pass over (short lines, a missing marker, registry damage).
struct Decoded {
  Model model;
  uint32_t registrySize = 0;
  std::vector<std::string> notes;
};
Decoded DecodePackageText(const std::string& text);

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
