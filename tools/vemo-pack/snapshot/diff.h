// Two snapshots taken around an installer run, turned into the manifest of
// what appeared, with warnings for what a manifest cannot undo.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "manifest/model.h"
#include "snapshot/snapshot.h"

namespace vp {

struct DiffOptions {
  std::string product;
  std::vector<std::string> excludes;  // on top of DefaultExcludes() unless defaultExcludes is false
  bool defaultExcludes = true;
};

struct DiffResult {
  Model model;
  std::vector<std::string> warnings;
  uint64_t excludedBefore = 0, excludedAfter = 0;  // entries each snapshot lost to the excludes
  uint64_t newKeys = 0, newValues = 0;
};

// The two snapshots read once each, side by side: their entries come sorted
// alike, so a merge pairs them up, and only what changed is kept. False
// with the reader's "line N: ..." when either is no snapshot or (read
// strictly) its lines are out of order, repeated or outside its roots.
bool DiffStreams(SnapshotReader& before, SnapshotReader& after, const DiffOptions& options, DiffResult& result,
                 std::string& error);
// The same for snapshots in memory (taken in any order).
DiffResult DiffSnapshots(const Snapshot& before, const Snapshot& after, const DiffOptions& options);

// The manifest as build takes it, texts in `cp`.
std::string DiffManifestJson(const DiffResult& result, const CodePage& cp);

// What the manifest holds, the excluded counts and each warning, one a line.
std::string DiffReport(const DiffResult& result);

}  // namespace vp
