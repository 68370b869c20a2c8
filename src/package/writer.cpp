#include "package/writer.h"

#include "package/format.h"

namespace pack {

void WrapLayerInPlace(std::string& s, size_t from, uint8_t step, uint8_t base) {
  if (s.capacity() < s.size() + 10) s.reserve(s.size() + 10);
  uint8_t mask = (uint8_t)(step + base);
  for (size_t i = from; i < s.size(); ++i) {
    s[i] = (char)(uint8_t)((uint8_t)s[i] + mask);
    mask = (uint8_t)(mask + step);
  }
  s.push_back((char)step);
  s.push_back((char)base);
  uint8_t sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = from; i < s.size(); ++i) sums[(i - from) & 7] = (uint8_t)(sums[(i - from) & 7] + (uint8_t)s[i]);
  s.append((const char*)sums, 8);
}

std::string WrapLayer(const std::string& content, uint8_t step, uint8_t base) {
  std::string layer;
  layer.reserve(content.size() + 10);
  layer = content;
  WrapLayerInPlace(layer, 0, step, base);
  return layer;
}

static void putU32BE(std::string& out, uint32_t v) {
  out.push_back((char)(v >> 24));
  out.push_back((char)(v >> 16));
  out.push_back((char)(v >> 8));
  out.push_back((char)v);
}

static void putName(std::string& out, const std::string& name) {
  out.append(name);
  out.push_back('\0');
}

std::string EncodeKeyRecord(const std::vector<RegValue>& values, const std::vector<RegKey>& subkeys) {
  std::string out;
  putU32BE(out, (uint32_t)values.size());
  for (const RegValue& v : values) {
    putName(out, v.name);
    putU32BE(out, v.deleteValue);
  }
  putU32BE(out, (uint32_t)subkeys.size());
  for (const RegKey& k : subkeys) {
    putU32BE(out, k.deleteKey);
    putName(out, k.name);
    out += EncodeKeyRecord(k.values, k.subkeys);
  }
  return out;
}

std::string EncodeRegistrySection(const RegRoots& roots) {
  std::string out;
  for (const RegKey& r : roots.root) out += EncodeKeyRecord(r.values, r.subkeys);
  return out;
}

std::string BackupLine(const std::string& backupPath, const std::string& targetPath, uint32_t versionMS,
                       uint32_t versionLS, uint32_t writeTimeHigh, uint32_t writeTimeLow) {
  return backupPath + "\t" + targetPath + "\t" + std::to_string(versionMS) + "\t" + std::to_string(versionLS) + "\t" +
         std::to_string(writeTimeHigh) + "\t" + std::to_string(writeTimeLow);
}

static void putLines(std::string& out, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    out += line;
    out += "\r\n";
  }
}

std::string BuildPackageText(const PackageSpec& pkg) {
  std::string text = pkg.productName;
  text.push_back('\0');
  text += pkg.preRemovalMode;
  text.push_back('\0');
  text += pkg.preRemovalProgram;
  text += "\r\n";
  const std::vector<std::string>* sections[4] = {&pkg.shared, &pkg.backups, &pkg.files, &pkg.directories};
  for (int k = 0; k < 5; ++k) {
    text += format::kSectionMarkers[k].text;
    if (k < 4)
      putLines(text, *sections[k]);
    else
      text += pkg.registry;
  }
  return text;
}

std::string BuildPackageBlock(const std::string& text, const LayerKeys& keys) {
  return WrapLayer(WrapLayer(text, keys.innerStep, keys.innerBase), keys.outerStep, keys.outerBase);
}

std::string AppendPackage(const std::string& stub, const std::string& block) {
  std::string out;
  // Made at its size: grown for the trailer, the file would stand in memory
  // twice over.
  out.reserve(stub.size() + block.size() + format::kTrailerBytes);
  out = stub;
  out += block;
  uint32_t offset = (uint32_t)stub.size();
  for (u32 i = 0; i < format::kTrailerBytes; ++i) out.push_back((char)(offset >> (8 * i)));
  return out;
}

std::string BuildUninstaller(const std::string& stub, const PackageSpec& pkg, const LayerKeys& keys) {
  return AppendPackage(stub, BuildPackageBlock(BuildPackageText(pkg), keys));
}

}  // namespace pack
