// What several commands share: reading a package or a manifest with the
// tool's messages and exit codes, and the snapshot options of snapshot, diff
// and capture.
#pragma once

#include <string>

#include "commands/command.h"
#include "manifest/lint.h"
#include "packfile/package_file.h"
#include "snapshot/capture.h"
#include "snapshot/diff.h"

namespace vp {

// The option rows of the walk, for snapshot and capture alike; the excludes
// also for diff.
#define VEMO_EXCLUDE_OPTIONS                                                                               \
  {"exclude", 0, OptionKind::list, "P",                                                                    \
   "leave out what P matches and all beneath it\n(* any run, ? one character, case ignored)"},             \
  {                                                                                                        \
    "no-default-excludes", 0, OptionKind::flag, nullptr, "keep the volatile places docs/snapshot.md lists" \
  }
#define VEMO_WALK_OPTIONS                                                                           \
  {"root", 0, OptionKind::list, "DIR", "a directory to walk, as often as wanted"},                  \
      {"key", 0, OptionKind::list, "ROOT\\PATH", "a registry key to walk, as often as wanted"},     \
      {"top", 0, OptionKind::list, "DIR", "DIR's own entries, its folders listed but not entered"}, \
      VEMO_EXCLUDE_OPTIONS

// Reads the file's package (its header, trailer and block, never the whole
// file); on failure says why on `err` and gives the exit code.
int ReadPackageOrSay(const std::string& path, PackageFile& file, std::string& err);

// Reads the manifest (a file, or standard input for -) once and checks it;
// on failure says why on `err` and gives the exit code.
int CheckManifest(const Invocation& a, bool werror, ManifestInput& in, ManifestRead& read, LintResult& findings,
                  std::string& err);

// --root, --key, --exclude and --no-default-excludes, as snapshot and capture take them.
SnapshotOptions SnapshotOptionsOf(const Invocation& a);
// False, having said why, when a --key names no root.
bool KeysAreValid(const Invocation& a, std::string& err);
// Takes a snapshot, its warnings on `err`.
bool TakeSnapshotOrSay(const SnapshotOptions& o, SnapshotLines& s, std::string& err);
// The snapshot into its file, its memory given back.
bool StoreSnapshotOrSay(SnapshotLines& s, const std::string& path, std::string& err);
// The diff of two snapshot files, each read once; the exit code.
int DiffFilesOrSay(const std::string& beforePath, const std::string& afterPath, const DiffOptions& options,
                   DiffResult& result, std::string& err);
// The product name as the package stores it; false when the code page
// cannot write it.
bool ProductBytes(const Invocation& a, std::string& bytes, std::string& err);
DiffOptions DiffOptionsOf(const Invocation& a, const std::string& product);
// The manifest to its file (or stdout), the report to stderr.
int WriteDiff(const DiffResult& result, const Invocation& a, std::string& out, std::string& err);

}  // namespace vp
