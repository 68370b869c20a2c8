// The readable text of inspect.
#pragma once

#include <string>

#include "platform/codepage.h"
#include "packfile/package_file.h"

namespace vp {

// Text of bytes for a terminal: the code page's characters, control bytes
// as \t, \r, \n or \xNN, and "" for an empty string.
std::string Shown(const CodePage& cp, const std::string& bytes);

// `codePageAssumed`: the code page was not given, so the text is the
// default code page's reading of the bytes, which the package cannot confirm.
std::string InspectText(const std::string& fileName, const PackageFile& file, const Decoded& decoded,
                        const CodePage& cp, bool codePageAssumed);

}  // namespace vp
