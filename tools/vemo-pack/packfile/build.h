// Writing an uninstaller: a bare stub, then the package of a model.
#pragma once

#include <stdint.h>

#include <string>

#include "manifest/model.h"

namespace vp {

// The layers' mask parameters the writer chooses when the manifest gives
// none: taken from the package text, so that one manifest always gives the
// same bytes, and with odd steps, so that no byte is stored unmasked.
void ChooseLayers(const std::string& text, Layer& outer, Layer& inner);

// Takes the bytes given as the stub. Empty when they are this project's
// uninstaller (a 32-bit Windows program with its dialogs 102, 103, 105 and
// bitmap 113) without a package, and `stub` is a copy of them; otherwise
// what they are instead. A stub that carries a package is refused unless
// `replacePackage`: then `stub` is its bare part. A signed stub is refused
// whatever the options: a package added to it lies outside the signature.
std::string PrepareStub(const std::string& file, bool replacePackage, std::string& stub);

struct BuildInfo {
  uint32_t blockOffset = 0;
  uint32_t blockSize = 0;
  uint32_t padding = 0;  // zero bytes between the stub and the block
};

// Stub, zero padding, block, trailer: the padding makes the file a
// multiple of 8 bytes long, so that a signing tool appends its table
// directly after the trailer. False, with the reason, when an item cannot
// be written as given or the file would pass 4 GiB.
bool BuildUninstallerFile(const std::string& stub, const Model& model, std::string& out, std::string& error,
                          BuildInfo* info = nullptr);

}  // namespace vp
