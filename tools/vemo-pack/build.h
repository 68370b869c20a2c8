// Writing an uninstaller: a bare stub, then the package of a model.
#pragma once

#include <string>

#include "model.h"

namespace vp {

// The layers' mask parameters the writer chooses when the manifest gives
// none: taken from the package text, so that one manifest always gives the
// same bytes, and with odd steps, so that no byte is stored unmasked.
void ChooseLayers(const std::string& text, Layer& outer, Layer& inner);

// Null when the bytes can serve as the stub: a Windows program without a
// package of its own. Otherwise the reason.
const char* CheckStub(const std::string& stub);

// Stub + block + trailer. False, with the reason, when an item cannot be
// written as given. The stub must have passed CheckStub.
bool BuildUninstallerFile(const std::string& stub, const Model& model, std::string& out, std::string& error);

}  // namespace vp
