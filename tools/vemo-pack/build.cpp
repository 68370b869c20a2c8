#include "build.h"

#include "package_file.h"

namespace vp {

void ChooseLayers(const std::string& text, Layer& outer, Layer& inner) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  inner.step = (uint8_t)((h & 0xFF) | 1);
  inner.base = (uint8_t)(h >> 8);
  outer.step = (uint8_t)(((h >> 16) & 0xFF) | 1);
  outer.base = (uint8_t)(h >> 24);
}

const char* CheckStub(const std::string& stub) {
  if (stub.size() < 64 || stub.compare(0, 2, "MZ") != 0) return "the stub is not a Windows program";
  // The uninstaller reads the last package of its file; one appended to an
  // uninstaller that already has one would work, but would carry the old
  // package along unseen.
  if (ReadPackageBytes(stub).status == ReadStatus::ok)
    return "the stub already carries a package: give the bare uninstall.exe";
  uint64_t size = stub.size();
  if (size > 0xFFFFFFFFull - 4) return "the stub is too large";
  return nullptr;
}

bool BuildUninstallerFile(const std::string& stub, const Model& model, std::string& out, std::string& error) {
  std::string text;
  if (!EncodePackageText(model, text, error)) return false;
  Layer outer = model.outer, inner = model.inner;
  if (!model.hasLayers) ChooseLayers(text, outer, inner);
  pack::LayerKeys keys;
  keys.innerStep = inner.step;
  keys.innerBase = inner.base;
  keys.outerStep = outer.step;
  keys.outerBase = outer.base;
  std::string block = pack::BuildPackageBlock(text, keys);
  if ((uint64_t)stub.size() + block.size() + 4 > 0xFFFFFFFFull) {
    error = "the uninstaller would pass 4 GB";
    return false;
  }
  out = pack::AppendPackage(stub, block);
  return true;
}

}  // namespace vp
