// What the tool needs from the system it runs on, one file per system.
#pragma once

#include <string>

namespace vp {

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error);

// Writes a temporary file beside `path`, then puts it in place with one
// rename, so that `path` holds either its old contents or all of the new.
bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string& error);

// stdout and stderr pass bytes as they are (no CR added before LF).
void UseBinaryOutput();

// On Windows: libraries load from the system directory only, never from
// beside the tool or the current directory (preview and capture run on the
// target machine, often from a download folder). Elsewhere nothing.
void RestrictLibraryLoading();

}  // namespace vp
