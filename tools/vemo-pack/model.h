// What one uninstall package holds, as the tool reads and writes it: the
// header fields, the items of the four text sections, the registry tree and
// the two layers' mask parameters. All names and paths are bytes, exactly as
// the package stores them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "package/writer.h"

namespace vp {

struct Backup {
  std::string backupPath;
  std::string targetPath;
  uint32_t versionMS = 0;
  uint32_t versionLS = 0;
  uint32_t writeTimeHigh = 0;
  uint32_t writeTimeLow = 0;
};

struct Layer {
  uint8_t step = 0;
  uint8_t base = 0;
};

struct Model {
  std::string productName;
  std::string preRemovalMode;
  std::string preRemovalProgram;
  std::vector<std::string> shared;
  std::vector<Backup> backups;
  std::vector<std::string> files;
  std::vector<std::string> directories;  // in package order

  // No registry at all is an empty section; otherwise four root records
  // (HKCR, HKCU, HKLM, HKU), followed by `registryTrailing`, which the
  // uninstaller never reads. A section that does not decode is kept whole
  // in `registryRaw` instead.
  bool hasRegistry = false;
  pack::RegRoots registry;
  std::string registryTrailing;
  bool isRegistryRaw = false;
  std::string registryRaw;

  bool hasLayers = false;  // otherwise the writer chooses
  Layer outer;
  Layer inner;
};

extern const char* const kRootNames[4];

// The registry section's bytes for the model.
std::string EncodeRegistry(const Model& model);

// Decodes a registry section the way the uninstaller's walk reads it. False
// when the walk would stop early (a record cut short, a count that cannot
// fit in what is left) or the tree is deeper than a registry can be; then
// `reason` and `offset` say where.
bool DecodeRegistry(const std::string& section, pack::RegRoots& roots, uint32_t& end, std::string& reason,
                    uint32_t& offset);

// The deepest key nesting a registry holds.
const unsigned kMaxKeyDepth = 512;

// "a.b.c.d", the four 16-bit parts of a version pair.
std::string FormatVersion(uint32_t ms, uint32_t ls);
bool ParseVersion(const std::string& text, uint32_t& ms, uint32_t& ls);

// FILETIME (100 ns ticks since 1601-01-01 UTC) as "YYYY-MM-DDTHH:MM:SS[.fffffff]Z";
// empty when the year would pass 9999.
std::string FormatFileTime(uint32_t high, uint32_t low);
bool ParseFileTime(const std::string& text, uint32_t& high, uint32_t& low);

std::string ToHex(const std::string& bytes);
bool FromHex(const std::string& text, std::string& bytes);

}  // namespace vp

namespace vp {
// Whether the uninstaller starts the pre-removal program: only a mode other
// than "", "100" and "101", and only when a program is named.
bool PreRemovalRuns(const Model& model);
}  // namespace vp
