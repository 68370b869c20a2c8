// The writer side of the package format, shared by vemo-pack and every test
// that needs a package. Not linked into the uninstaller itself.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "package/format.h"

namespace pack {

// One layer around `content`: masked bytes, step, base, eight sums.
std::string WrapLayer(const std::string& content, uint8_t step, uint8_t base);
// The same around the bytes of `s` from `from` on, where they stand: a large
// package is then never held twice.
void WrapLayerInPlace(std::string& s, size_t from, uint8_t step, uint8_t base);

// A registry value or subkey entry as the Registry section records it.
struct RegValue {
  std::string name;
  uint32_t deleteValue = 1;  // exactly 1 deletes
};

struct RegKey {
  uint32_t deleteKey = 1;  // non-zero deletes once empty
  std::string name;
  std::vector<RegValue> values;
  std::vector<RegKey> subkeys;
};

// The record of one key: its values, then its subkeys with their records.
std::string EncodeKeyRecord(const std::vector<RegValue>& values, const std::vector<RegKey>& subkeys);

// The four root records in section order: HKCR, HKCU, HKLM, HKU.
struct RegRoots {
  RegKey root[format::kRootCount];
};
std::string EncodeRegistrySection(const RegRoots& roots);

std::string BackupLine(const std::string& backupPath, const std::string& targetPath, uint32_t versionMS,
                       uint32_t versionLS, uint32_t writeTimeHigh, uint32_t writeTimeLow);

struct PackageSpec {
  std::string productName;
  std::string preRemovalMode;
  std::string preRemovalProgram;
  std::vector<std::string> shared;
  std::vector<std::string> backups;  // whole lines, see BackupLine
  std::vector<std::string> files;
  std::vector<std::string> directories;
  std::string registry;  // raw section bytes, see EncodeRegistrySection
};

// Header line, markers and sections; every line gets its CR LF.
std::string BuildPackageText(const PackageSpec& pkg);

struct LayerKeys {
  uint8_t innerStep = 0x3B, innerBase = 0xA7, outerStep = 0x91, outerBase = 0x1D;
};

// Both layers around the text.
std::string BuildPackageBlock(const std::string& text, const LayerKeys& keys = LayerKeys());

// The stub's bytes, the block and the trailer with the block's offset.
std::string AppendPackage(const std::string& stub, const std::string& block);

// The whole executable in one call.
std::string BuildUninstaller(const std::string& stub, const PackageSpec& pkg, const LayerKeys& keys = LayerKeys());

}  // namespace pack
