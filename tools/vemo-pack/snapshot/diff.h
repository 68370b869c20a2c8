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
  // Folders walked in only one of the two looks (capture's settle): their
  // folders and files are compared on neither side, nor are they roots.
  std::vector<std::string> leaveOut;
  // Roots that only AFTER walked, where BEFORE had nothing (a folder new at
  // a drive's top, walked whole by capture): BEFORE counts as having looked.
  std::vector<std::string> beforeRoots;
};

struct DiffResult {
  Model model;
  std::vector<std::string> warnings;
  // What the installer did that the uninstaller cannot reach (the 64-bit
  // registry view): the manifest does not remove it.
  std::vector<std::string> errors;
  std::vector<std::string> notes;  // what the manifest covers but the author should know
  std::vector<std::string>
      uninstallEntries;                    // Add/Remove Programs entries that appeared ("HKLM\\...\\Uninstall\\NAME")
  std::vector<std::string> newTopFolders;  // as NewTopFolders gives them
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

// The folders the top of AFTER's drives holds that BEFORE's did not, and
// that no root of AFTER walks: what capture looks at whole in its second
// snapshot.
std::vector<std::string> NewTopFolders(const Snapshot& before, const Snapshot& after);

// The manifest as build takes it, texts in `cp`.
std::string DiffManifestJson(const DiffResult& result, const CodePage& cp);

// What the manifest holds, the excluded counts and each warning, one a line.
std::string DiffReport(const DiffResult& result);

}  // namespace vp
