// The readable text of inspect.
#pragma once

#include <string>

#include "codepage.h"
#include "package_file.h"

namespace vp {

// Text of bytes for a terminal: the code page's characters, control bytes
// as \t, \r, \n or \xNN, and "" for an empty string.
std::string Shown(const CodePage& cp, const std::string& bytes);

std::string InspectText(const std::string& fileName, const PackageFile& file, const Decoded& decoded,
                        const CodePage& cp);

}  // namespace vp
