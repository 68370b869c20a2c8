// Checking a manifest before anything is written: every fault that build
// refuses, and every author mistake that would make the uninstaller do
// harm or nothing, each at the place of its JSON value, as compilers
// report (FILE:LINE:COLUMN: error: ...).
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "manifest/manifest.h"

namespace vp {

struct Finding {
  std::string file;
  size_t line = 0;  // from 1; 0 when the finding has no place in the text (--codepage)
  size_t column = 0;
  bool error = false;
  bool note = false;  // the rule behind a finding, once: neither error nor warning
  std::string message;
  std::string path;  // the JSON path of the value, "$" for the whole document
};

struct LintResult {
  std::vector<Finding> findings;  // in the order of the text
  size_t errors = 0;
  size_t warnings = 0;
  size_t notes = 0;
};

// All findings of the manifest `in`. `werror` makes every warning an error.
LintResult LintManifest(const ManifestInput& in, bool werror);
// The same for a manifest read already (build reads it once for both).
// `in.text` may be gone by then when NoteEncoding has seen it.
LintResult LintManifest(const ManifestRead& read, const ManifestInput& in, bool werror);
// Keeps in `read` what lint says of the text's encoding and the text's size.
void NoteEncoding(const std::string& text, ManifestRead& read);

// One line per finding: "FILE:LINE:COLUMN: error: $.path: message" (or
// warning:, note:).
std::string FindingsText(const LintResult& result);
// The findings as a JSON list of {file, line, column, severity, message, path};
// severity is "error", "warning" or "note".
std::string FindingsJson(const LintResult& result);

// A path or name compared as Windows compares them: letter case folded
// (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic) and, for paths, "/"
// taken as "\" and a closing separator dropped. Text is UTF-8.
std::string FoldForCompare(const std::string& text, bool isPath);

}  // namespace vp
