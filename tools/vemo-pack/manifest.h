// The manifest: a package as JSON text, for people to write and for inspect
// to print. Names and paths are text in a code page (Windows-1252 unless
// told otherwise) and become that code page's bytes.
#pragma once

#include <string>
#include <vector>

#include "codepage.h"
#include "model.h"
#include "package_file.h"

namespace vp {

struct ManifestInput {
  std::string text;
  std::string fileName;   // for the messages
  unsigned codePage = 0;  // from the command line; 0 when not given
};

struct ManifestOutput {
  Model model;
  unsigned codePage = 0;  // the one the texts were read in
  std::vector<std::string> warnings;  // things the uninstaller will not do as one might expect
  std::string error;                  // the first fault, with its place: "file:line:col: ..." or "file: $.path: ..."
};

bool ParseManifest(const ManifestInput& in, ManifestOutput& out);

// The manifest of a package, as inspect --json prints it; `file` (may be
// null) adds the "package" facts that build ignores. Empty, with the place
// and the reason in `error`, when some bytes read as no text in the code
// page that gives them back.
std::string ManifestJson(const Model& model, const CodePage& cp, const PackageFile* file,
                         const std::vector<std::string>& notes, std::string* error = nullptr);

// Directories ordered so that each comes after every directory inside it:
// deepest first, ties in the given order.
std::vector<std::string> DeepestFirst(const std::vector<std::string>& paths);

}  // namespace vp
