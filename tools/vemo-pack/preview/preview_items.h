// What the dry run recorded, turned into the items of preview's report:
// each line of a section, or each registry key or value, with what the run
// would do with it and why.
#pragma once

#include <string>
#include <vector>

#include "preview/dry_run.h"
#include "manifest/model.h"
#include "run/removal.h"

namespace vp {

// What the dry run's events are tagged with: the removal's own steps, then
// the two steps the run takes before it.
enum PreviewStep { kPreRemovalStep = kRemovalSteps, kPrivilegeCheckStep };

struct Item {
  std::string path;  // bytes
  bool present = false;
  std::string outcome;
  std::string detail;
  long error = 0;
  // shared files
  bool hasValue = false;
  u32 count = 0;
  bool offered = false;
  bool countWritten = false;
  u32 newCount = 0;
  // backups: `path` is the copy, `target` what it would be copied over
  std::string target;
  bool targetPresent = false;
  bool unprotected = false;  // the copy lies where a user may replace it
  // registry
  bool isValue = false;
  bool readOnly = false;  // opened for reading only
  std::string valueName;
};

// Where this uninstaller's own deletion is already scheduled, if it is.
enum class Scheduled { no, pendingList, wininit };

struct Report {
  std::string file;
  std::string product;
  bool anotherRun = false;
  Scheduled alreadyRun = Scheduled::no;
  bool programRuns = false;
  std::string program;
  bool programPresent = false;
  bool programUnprotected = false;  // outside the folders only administrators may change
  bool checkPasses = true;
  std::string deniedKey;
  std::string backupsNote;
  std::string sharedNote;
  std::vector<Item> shared, backups, files, directories, registry;
  std::string selfOutcome, selfDetail, wininit;
  std::vector<std::string> failedFiles, failedDirectories, failedRegistryKeys;
  std::string summary;
};

// Fills the report's steps and items from the events of one dry run over
// `base` (the machine as it is now), for the package's `model`.
// `backupsBytes` is the size of the backups section as the run cut it.
void ReportFromEvents(Report& r, const Model& model, const std::vector<Event>& events, const OsTable* base,
                      const Probes& probes, bool silent, u32 backupsBytes);

// Whether the item is one this run would remove and that is there now.
bool Leftover(const Item& it);

}  // namespace vp
