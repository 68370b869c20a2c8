// The manifest: a package as JSON text, for people to write and for inspect
// to print. Names and paths are text in a code page (Windows-1252 unless
// told otherwise) and become that code page's bytes.
#pragma once

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "manifest/json_places.h"
#include "manifest/model.h"
#include "packfile/package_file.h"

namespace vp {

struct ManifestInput {
  std::string text;
  std::string fileName;   // for the messages
  unsigned codePage = 0;  // from the command line; 0 when not given
};

// One fault or warning, at a JSON path ("$.files[3]"; "--codepage" for the
// command line's code page).
struct Problem {
  std::string path;
  std::string message;
  bool error;
};

struct ManifestOutput {
  Model model;
  unsigned codePage = 0;              // the one the texts were read in
  std::vector<std::string> warnings;  // things the uninstaller will not do as one might expect
  std::string error;                  // the first fault, with its place: "file:line:col: ..." or "file: $.path: ..."
  std::vector<Problem> problems;      // every fault and warning, in the order read
};

// The manifest read once, for lint and build alike: the JSON document
// (which holds the text, and knows the place of each value and the keys
// given twice), and what build takes from it, with every fault and warning
// of the schema.
struct ManifestRead {
  JsonDocument document;
  bool isJson = false;  // false: the text is no JSON document, for the reason at the place below
  Place syntaxPlace;
  std::string syntaxReason;
  bool keepModel = true;  // false: the items are checked and not kept (lint needs no model)
  ManifestOutput output;  // read from the document; complete when `complete`
  bool complete = false;
  // What lint needs of the text itself (NoteEncoding in lint.h fills it).
  size_t textSize = 0;
  bool encodingNoted = false;
  bool badEncoding = false;  // the text is not UTF-8: the message below, at the place of its first wrong byte
  Place encodingPlace;
  std::string encodingMessage;
};
void ReadManifest(const ManifestInput& in, ManifestRead& read);
// The same, handing `in.text` to the document rather than copying it.
void ReadManifestTakingText(ManifestInput& in, ManifestRead& read);

// The model alone, as build takes it: false, with the first fault in
// `out.error`, when the manifest is not valid.
bool ParseManifest(const ManifestInput& in, ManifestOutput& out);
// Reads the model from a document already parsed (`in.text` is not read).
// Reads on past a fault, so that `problems` holds all of them; `model` is only
// complete when it returns true, and only kept with `keepModel`.
bool ReadManifestJson(const JsonValue& root, const ManifestInput& in, ManifestOutput& out, bool keepModel = true);

// Where a package sits in its file, as inspect --json prints it; build
// ignores it.
struct PackageFacts {
  uint64_t fileSize = 0;
  uint32_t offset = 0;
  uint32_t blockSize = 0;
  uint64_t textSize = 0;
};
PackageFacts FactsOf(const PackageFile& file);

// The manifest of a package, as inspect --json prints it; `package` (may be
// null) adds the "package" facts. Empty, with the place and the reason in
// `error`, when some bytes read as no text in the code page that gives them
// back.
std::string ManifestJson(const Model& model, const CodePage& cp, const PackageFacts* package,
                         const std::vector<std::string>& notes, std::string* error = nullptr);

// Directories ordered so that each comes after every directory inside it:
// deepest first, ties in the given order.
std::vector<std::string> DeepestFirst(const std::vector<std::string>& paths);

}  // namespace vp
