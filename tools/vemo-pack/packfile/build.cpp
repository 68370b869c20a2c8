#include "packfile/build.h"

#include <algorithm>

#include "package/writer.h"
#include "packfile/package_file.h"
#include "packfile/pe_image.h"
#include "package/format.h"
#include "ui/ids.h"

namespace vp {

void ChooseLayers(const std::string& text, Layer& outer, Layer& inner) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  inner.step = (uint8_t)((h & 0xFF) | 1);
  inner.base = (uint8_t)(h >> 8);
  outer.step = (uint8_t)(((h >> 16) & 0xFF) | 1);
  outer.base = (uint8_t)(h >> 24);
}

namespace {

const uint32_t kResourceBitmap = 2;  // RT_BITMAP
const uint32_t kResourceDialog = 5;  // RT_DIALOG

// The uninstaller's windows and picture: what no other program carries.
const struct {
  uint32_t type, id;
} kNeeded[] = {
    {kResourceDialog, IDD_PROGRESS},
    {kResourceDialog, IDD_DETAILS},
    {kResourceDialog, IDD_SHARED_FILE},
    {kResourceBitmap, IDB_PICTURE},
};

std::string resourceName(uint32_t type, uint32_t id) {
  return std::string(type == kResourceDialog ? "dialog " : "bitmap ") + std::to_string(id);
}

// "dialogs 102, 103, 105 and bitmap 113"
std::string neededResources() {
  std::string dialogs, bitmaps;
  for (const auto& r : kNeeded) {
    std::string& list = r.type == kResourceDialog ? dialogs : bitmaps;
    list += (list.empty() ? "" : ", ") + std::to_string(r.id);
  }
  return "dialogs " + dialogs + " and bitmap " + bitmaps;
}

std::string missingResources(const std::string& bytes, const PeImage& image) {
  std::string missing;
  size_t count = 0;
  for (const auto& r : kNeeded) {
    if (HasResource(bytes, image, r.type, r.id)) continue;
    missing += (missing.empty() ? "" : ", ") + resourceName(r.type, r.id);
    ++count;
  }
  if (count == 0) return "";
  return count == sizeof kNeeded / sizeof kNeeded[0] ? "it has none of them" : "it lacks " + missing;
}

}  // namespace

std::string PrepareStub(const std::string& file, bool replacePackage, std::string& stub) {
  stub.clear();
  PeImage image;
  if (const char* what = ParsePe(file, image)) return std::string("the stub is ") + what;
  if (image.dll || image.pe32plus || image.machine != 0x14C)
    return "the stub is " + DescribePe(image) + ", not the 32-bit uninstaller";
  if (image.imageEnd > file.size())
    return "the stub is cut short: its sections reach byte " + std::to_string(image.imageEnd) + " of a file of " +
           std::to_string(file.size());
  std::string missing = missingResources(file, image);
  if (!missing.empty())
    return "the stub is " + DescribePe(image) + " without the uninstaller's " + neededResources() + " (" + missing +
           ")";
  if ((uint64_t)file.size() > 0xFFFFFFFFull - 4) return "the stub is too large";
  if (image.certOffset || image.certSize)
    return replacePackage
               ? "the file is signed: its signature covers the package it carries, and another package would lie "
                 "outside it; build from the bare uninstall.exe and sign the result (see \"Signing\" in the README)"
               : "the stub is signed: a package added to it would lie outside the signature; build from the bare "
                 "uninstall.exe and sign the uninstaller that build writes (see \"Signing\" in the README)";
  // The uninstaller reads the last package of its file: anything between
  // the program and a new package, an old package above all, would ride
  // along unseen.
  uint64_t appended = file.size() - image.imageEnd;
  if (appended && !replacePackage) {
    bool packaged = ReadPackageBytes(file).status == ReadStatus::ok;
    return packaged ? "the stub already carries a package: give the bare uninstall.exe, or --replace-package to "
                      "build from its bare part"
                    : "the stub has " + std::to_string(appended) +
                          " bytes appended to the program (a damaged package?): give the bare uninstall.exe, or "
                          "--replace-package to build from its bare part";
  }
  stub = file.substr(0, image.imageEnd);
  return "";
}

bool BuildUninstallerFile(const std::string& stub, const Model& model, std::string& out, std::string& error,
                          BuildInfo* info) {
  std::string text;
  if (!EncodePackageText(model, text, error)) return false;
  Layer outer = model.outer, inner = model.inner;
  if (!model.hasLayers) ChooseLayers(text, outer, inner);
  BuildInfo built;
  built.blockSize = (uint32_t)std::min<uint64_t>(text.size() + 2 * format::kLayerTailBytes, 0xFFFFFFFFull);
  built.padding =
      (uint32_t)((8 - (stub.size() + text.size() + 2 * format::kLayerTailBytes + format::kTrailerBytes) % 8) % 8);
  if ((uint64_t)stub.size() + built.padding + text.size() + 2 * format::kLayerTailBytes + format::kTrailerBytes >
      0xFFFFFFFFull) {
    error = "the uninstaller would pass 4 GB";
    return false;
  }
  built.blockOffset = (uint32_t)(stub.size() + built.padding);
  // The file is made at its size, and the layers are put on where the text
  // stands in it: the text, a layer or the block is never held twice.
  out.clear();
  out.reserve((size_t)built.blockOffset + built.blockSize + format::kTrailerBytes);
  out += stub;
  out.append(built.padding, '\0');
  out += text;
  std::string().swap(text);
  pack::WrapLayerInPlace(out, built.blockOffset, inner.step, inner.base);
  pack::WrapLayerInPlace(out, built.blockOffset, outer.step, outer.base);
  for (uint32_t i = 0; i < format::kTrailerBytes; ++i) out.push_back((char)(built.blockOffset >> (8 * i)));
  // A stub that carries a checksum keeps a true one; a signing tool redoes
  // it anyway, but an unsigned uninstaller is shipped as it is.
  PeImage image;
  if (!ParsePe(out, image) && image.checksum) WriteLe32(out, image.checksumAt, PeChecksum(out, image.checksumAt));
  if (info) *info = built;
  return true;
}

}  // namespace vp
