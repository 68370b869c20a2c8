/*
 * Turns the dry run's list of events into the report's items, one function for each part of the
 * run. Each function walks the whole list, takes the events of its own phase and builds items from
 * their order: an event that opens or queries something starts an item, and those after it fill in
 * the last one. The machine is read through the base table, which the dry run has not changed, so
 * an item's presence is that before the removal. Outcomes and details are set from the event
 * results, and a later event may replace what an earlier one set.
 */
#include "preview/preview_items.h"

#include <map>
#include <set>

#include "manifest/well_known.h"

#include "phases/registry_tree.h"

namespace vp {

namespace {

std::string errorWords(long error) {
  std::string n = "error " + std::to_string(error);
  switch (error) {
    case OS_ERROR_FILE_NOT_FOUND:
      return n + ", not found";
    case OS_ERROR_PATH_NOT_FOUND:
      return n + ", path not found";
    case OS_ERROR_ACCESS_DENIED:
      return n + ", access denied";
    case OS_ERROR_SHARING_VIOLATION:
      return n + ", in use by another process";
    case OS_ERROR_FILE_EXISTS:
      return n + ", already exists";
    case OS_ERROR_DIR_NOT_EMPTY:
      return n + ", not empty";
    case OS_ERROR_DIRECTORY:
      return n + ", not a directory";
    default:
      return n;
  }
}

// Either the last name or a folder above it is missing; in both cases there is nothing left to
// remove.
bool gone(long error) { return error == OS_ERROR_FILE_NOT_FOUND || error == OS_ERROR_PATH_NOT_FOUND; }

// Asks the real table and not the overlay, so a file the dry run has deleted still counts as
// present.
bool existsNow(const OsTable* base, const std::string& path) {
  return base->GetFileAttributesA(path.c_str()) != OS_INVALID_FILE_ATTRIBUTES;
}

void beforeRemoval(Report& r, const std::vector<Event>& events, const OsTable* base) {
  for (const Event& e : events) {
    // The dry run records this event without starting anything, so the event itself, not its
    // result, says that a program would run.
    if (e.phase == kPreRemovalStep && e.kind == Event::kStartProcess) {
      r.programRuns = true;
      r.program = e.path;
      r.programPresent = existsNow(base, e.path);
      r.programUnprotected = !InProtectedFolder(e.path);
    }
    if (e.phase == kPrivilegeCheckStep && e.kind == Event::kOpenKey && e.result == OS_ERROR_ACCESS_DENIED)
      r.deniedKey = e.path;
  }
}

// Works in two passes. The first gathers the events of each file, which starts at the query of its
// count; the second derives the outcome, once it is known whether a prompt, a write or a deletion
// followed.
void sharedItems(Report& r, const Model& model, const std::vector<Event>& events, const OsTable* base) {
  for (const Event& e : events) {
    if (e.phase != kStepSharedFiles) continue;
    // With the key closed to the run there are no queries to build items from, so the files come
    // from the package's own list.
    if (e.kind == Event::kOpenKey && e.result != 0) {
      r.sharedNote = "the SharedDLLs key cannot be opened (" + errorWords(e.result) + "): the phase does nothing";
      for (const std::string& path : model.shared) {
        Item it;
        it.path = path;
        it.present = existsNow(base, path);
        it.outcome = "kept";
        it.detail = "not looked at";
        r.shared.push_back(it);
      }
      return;
    }
    if (e.kind == Event::kQueryValue) {
      Item it;
      it.path = e.name;
      it.present = existsNow(base, e.name);
      it.hasValue = e.result == 0;
      it.count = e.result == 0 ? e.number : 0;
      r.shared.push_back(it);
      continue;
    }
    // What comes before the first query belongs to no file.
    if (r.shared.empty()) continue;
    Item& it = r.shared.back();
    if (e.kind == Event::kPrompt) it.offered = true;
    if (e.kind == Event::kSetValue) {
      it.countWritten = true;
      it.newCount = e.number;
    }
    // An error stays on the item even when it only says that the file is gone; the second pass
    // tells the two apart.
    if (e.kind == Event::kDeleteFile) it.error = e.result;
  }
  for (Item& it : r.shared) {
    std::string count = it.hasValue ? "count " + std::to_string(it.count) : "no count";
    // A file with no count at all is taken as no program's: it goes, in a
    // silent run without a question, whatever it is.
    if (!it.hasValue && !it.countWritten && !(it.error && !gone(it.error))) {
      it.outcome = "removed";
      it.detail = std::string("no count: deleted") + (it.offered ? " after the prompt" : " without asking") +
                  (it.present ? "" : "; the file is already gone");
      continue;
    }
    // A count of 3 that the run rewrote as 2 reads "count 3, lowered to 2".
    if (it.count > 1) {
      it.outcome = "lowered";
      it.detail = count + ", lowered to " + std::to_string(it.newCount) + "; other programs still use the file";
    } else if (it.countWritten) {
      // Here the count was at most 1 or missing, yet a count was written back: the file was not
      // given up.
      it.outcome = "kept";
      it.detail = count + (it.offered ? ", offered for deletion and kept" : ", kept without asking") +
                  "; the count is set to 0";
    } else {
      std::string how = it.offered ? ", offered for deletion and removed" : ", removed without asking";
      // Also reached by a file without a count whose deletion failed. A file that is merely gone
      // takes the other branch and counts as removed.
      if (it.error && !gone(it.error)) {
        it.outcome = "fails";
        it.detail = count + how + ": the count goes, but the file cannot be deleted (" + errorWords(it.error) +
                    "); this is not reported";
      } else {
        it.outcome = "removed";
        it.detail = count + how + (it.present ? "" : "; the file is already gone");
      }
    }
  }
}

// A backup line as the machine holds it now: the copy and its target.
Item backupItem(const Backup& b, const OsTable* base) {
  Item it;
  it.path = b.backupPath;
  it.target = b.targetPath;
  it.present = existsNow(base, b.backupPath);
  it.targetPresent = existsNow(base, b.targetPath);
  it.unprotected = !InProtectedFolder(b.backupPath);
  // Stands until a copy event says otherwise.
  it.outcome = "not restored";
  return it;
}

// Without a Yes to the question each backup line is listed with one common reason. After a Yes,
// the events are matched to the package's backup lines by order, as they carry no line number.
void backupItems(Report& r, const Model& model, const std::vector<Event>& events, const OsTable* base, bool silent,
                 u32 sectionBytes) {
  bool asked = false, declined = false;
  for (const Event& e : events)
    if (e.phase == kStepBackups && e.kind == Event::kMessageBox) {
      asked = true;
      declined = e.number != OS_IDYES;
    }
  if (!asked || declined) {
    if (declined)
      r.backupsNote = "the answer No to the backup question: nothing is restored";
    else if (sectionBytes > 2)
      r.backupsNote = silent ? "a silent run never restores backups" : "";
    for (const Backup& b : model.backups) {
      Item it = backupItem(b, base);
      it.detail = declined ? "the answer No" : r.backupsNote;
      r.backups.push_back(it);
    }
    return;
  }
  // Each line the phase takes opens its target first.
  size_t next = 0;
  // The compare event holds only its result, so the time shown in the detail is remembered from
  // the file-time event before it.
  u32 timeHigh = 0, timeLow = 0;
  bool hasTime = false;
  // A line the phase chose to restore but made no copy for: its backup
  // copy did not pass the check for links (phases/path_check.h).
  bool keep = false, copied = false;
  auto settle = [&] {
    if (r.backups.empty() || keep || copied) return;
    Item& it = r.backups.back();
    it.detail = (it.detail.empty() ? "" : it.detail + "; ") +
                std::string(
                    "the backup copy is reached through a link, or its path could not be checked: it is not "
                    "copied");
  };
  for (const Event& e : events) {
    if (e.phase != kStepBackups) continue;
    if (e.kind == Event::kOpenFile) {
      // More opens than backup lines cannot be matched, so the walk ends; the last item is still
      // settled below.
      if (next >= model.backups.size()) break;
      // Only the next open shows that the previous line got no copy. This must come before the
      // flags are reset and the new item is added, as it reads both.
      settle();
      keep = copied = false;
      Item it = backupItem(model.backups[next++], base);
      if (e.result) it.detail = "the target cannot be opened (" + errorWords(e.result) + ")";
      hasTime = false;
      r.backups.push_back(it);
      continue;
    }
    if (r.backups.empty()) continue;
    Item& it = r.backups.back();
    // An item exists only after an open has advanced next, so next - 1 is a valid index.
    const Backup& b = model.backups[next - 1];
    if (e.kind == Event::kFileTime) {
      hasTime = true;
      timeHigh = e.number;
      timeLow = e.number2;
    }
    if (e.kind == Event::kCompareTime && e.result != 0) {
      // Marks the line as explained, so that settle does not blame a link for the missing copy.
      keep = true;
      std::string now = hasTime ? FormatFileTime(timeHigh, timeLow) : "";
      it.detail =
          "the target's last-write time is not the recorded one: " + (now.empty() ? std::string("another") : now) +
          ", recorded " + FormatFileTime(b.writeTimeHigh, b.writeTimeLow);
    }
    if (e.kind == Event::kVersion) {
      std::string recorded = FormatVersion(b.versionMS, b.versionLS);
      if (e.result == 0 && (e.number != b.versionMS || e.number2 != b.versionLS)) {
        keep = true;
        it.detail = "the target has version " + FormatVersion(e.number, e.number2) + ", recorded " + recorded;
      } else if (e.result != 0 && (b.versionMS || b.versionLS)) {
        keep = true;
        it.detail = "the target has no version resource (read as 0.0.0.0), recorded " + recorded;
      }
    }
    if (e.kind == Event::kCopyFile) {
      copied = true;
      it.error = e.result;
      // An empty detail means that neither the time nor the version differed.
      if (it.detail.empty()) it.detail = "the target is as the installation left it";
      if (e.result == 0) {
        it.outcome = "restored";
      } else {
        it.outcome = "fails";
        it.detail += "; the copy fails (" + errorWords(e.result) + "); this is not reported";
      }
    }
  }
  // The last line has no open after it to settle it.
  settle();
}

// The last name of a path.
std::string lastName(const std::string& path) {
  // A path that ends in a separator gives an empty name.
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Serves files and directories alike: step picks the phase and kind the event that counts as the
// removal. A check waits in pending until either that event or another check follows.
void pathItems(std::vector<Item>& items, const std::vector<Event>& events, RemovalStep step, Event::Kind kind,
               const OsTable* base) {
  // A path checked for links and then not acted on was refused: it stays,
  // and the run lists it under Details.
  std::string checked;
  bool pending = false;
  auto settle = [&] {
    if (!pending) return;
    pending = false;
    Item it;
    it.path = checked;
    it.present = true;
    it.outcome = "fails";
    it.detail = "reached through a link, or its path could not be checked: left alone; listed under Details";
    items.push_back(it);
  };
  for (const Event& e : events) {
    if (e.phase != step) continue;
    if (e.kind == Event::kCheckPath) {
      // Two checks in a row mean that the first path was not acted on.
      settle();
      checked = e.path;
      pending = true;
      continue;
    }
    if (e.kind != kind) continue;
    // The removal was tried, so the check before it was passed and needs no item of its own.
    pending = false;
    Item it;
    it.path = e.path;
    it.error = e.result;
    it.present = !gone(e.result);
    std::string device = DeviceName(lastName(e.path));
    if (e.result == 0) {
      it.outcome = "removed";
    } else if (gone(e.result)) {
      it.outcome = "gone";
      it.detail = "already gone";
      // A file named with a closing backslash is looked for as a folder.
      std::string file = e.path;
      while (!file.empty() && file.back() == '\\') file.pop_back();
      if (kind == Event::kDeleteFile && file.size() < e.path.size() && !file.empty() && existsNow(base, file)) {
        it.present = true;
        it.detail = "counted as already gone, as the path ends in a backslash and names no folder: the file " + file +
                    " stays and nothing says so";
      }
    } else {
      it.outcome = "fails";
      it.detail = (device.empty() ? "" : "the device " + device + " to Windows, not a file: ") + errorWords(e.result) +
                  "; listed under Details";
    }
    // Windows applies "." and ".." before any file system sees the path.
    std::string resolved = ResolveDots(e.path);
    // Both tests are needed: a name such as a..b holds two dots without changing the path, and a
    // lone "." is not worth a note.
    if (Folded(resolved) != Folded(e.path) && e.path.find("..") != std::string::npos)
      it.detail += std::string(it.detail.empty() ? "" : "; ") + "the path is " + resolved;
    items.push_back(it);
  }
  // A check at the very end of the phase has no later event to settle it.
  settle();
}

// A key the run deletes takes every value it holds: the ones the run does
// not delete one by one are listed after it.
void valuesWithKey(Report& r, const Probes& probes, const std::string& key, const std::set<std::string>& deleted) {
  std::vector<std::string> names;
  // The probe may be unset or fail; the key is then listed without its further values.
  if (!probes.listValues || !probes.listValues(key.c_str(), names)) return;
  for (const std::string& n : names) {
    // Must be built just as registryItems builds its set, or values already listed would appear
    // twice.
    if (deleted.count(Folded(key) + '\0' + Folded(n))) continue;
    Item it;
    it.isValue = true;
    it.path = key;
    it.valueName = n;
    it.present = true;
    it.outcome = "deleted with the key";
    it.detail = "a key marked for deletion goes with every value it holds, listed or not";
    r.registry.push_back(it);
  }
}

// Replays the walk over the keys. The maps hold indexes into r.registry and not references,
// because values are added to the same vector while a key is still in hand, and growth may move
// its items.
void registryItems(Report& r, const std::vector<Event>& events, const Probes& probes) {
  std::set<std::string> deletedValues;  // folded key, NUL, folded name
  struct Open {
    size_t item;
    bool enumerated = false;
  };
  std::map<std::string, Open> open;  // by folded path: the key in hand at that path
  // By folded path, the newest item of each key. Unlike open it survives the close, so a deletion
  // that comes after the close still finds its item.
  std::map<std::string, size_t> lastKey;
  for (const Event& e : events) {
    if (e.phase != kStepRegistry) continue;
    std::string f = Folded(e.path);
    switch (e.kind) {
      case Event::kOpenKey: {
        // A later open with less is the walk going on through a read-only handle.
        if (e.number == kRegistryWalkAccess || !lastKey.count(f)) {
          // A first try with full walk access makes the item; if that is denied and a read-only
          // open follows, the same item goes from "denied" to "kept" and is not listed twice.
          Item it;
          it.path = e.path;
          r.registry.push_back(it);
          lastKey[f] = r.registry.size() - 1;
        }
        // Taken only after the push above, which may move the items.
        Item& it = r.registry[lastKey[f]];
        it.error = e.result;
        it.present = !gone(e.result);
        if (e.result == 0) {
          it.readOnly = e.number != kRegistryWalkAccess;
          it.outcome = "kept";
          it.detail = std::string(it.readOnly ? "opened for reading only, as writing is denied; " : "") +
                      "not marked for deletion";
          // From here on, enumerations at this path speak of this item, until the close.
          open[f] = Open{lastKey[f]};
        } else if (e.result == OS_ERROR_ACCESS_DENIED) {
          it.outcome = "denied";
          it.detail = "access denied: the key and everything below it are left alone, and this is not reported";
        } else if (gone(e.result)) {
          it.outcome = "gone";
          it.detail = "already gone";
        } else {
          it.outcome = "skipped";
          it.detail = "cannot be opened (" + errorWords(e.result) + "): left alone";
        }
        break;
      }
      case Event::kDeleteValue: {
        Item it;
        it.isValue = true;
        it.path = e.path;
        it.valueName = e.name;
        it.error = e.result;
        it.present = !gone(e.result);
        it.outcome = e.result == 0 ? "deleted" : gone(e.result) ? "gone" : "fails";
        // Remembered so that valuesWithKey leaves out what already has an item.
        if (e.result == 0) deletedValues.insert(f + '\0' + Folded(e.name));
        if (e.result && !gone(e.result)) it.detail = errorWords(e.result) + "; this is not reported";
        r.registry.push_back(it);
        break;
      }
      case Event::kEnumKey: {
        auto o = open.find(f);
        // An enumeration counts only for a key that opened and is still in hand.
        if (o == open.end()) break;
        o->second.enumerated = true;
        Item& it = r.registry[o->second.item];
        std::string how = it.readOnly ? "opened for reading only, as writing is denied" : "";
        if (e.result == 0) {
          // A subkey that is left keeps its parent, as Windows deletes only keys without subkeys.
          it.outcome = "stays";
          it.detail = (how.empty() ? "" : how + "; ") + "it still holds the subkey " + e.name +
                      ", which the package does not remove; listed under Details";
        } else {
          // Holds for now: no subkey was found, and a deletion that fails later turns it into
          // "stays".
          it.outcome = "deleted";
          it.detail = how;
        }
        break;
      }
      case Event::kCloseKey:
        open.erase(f);
        break;
      case Event::kDeleteKey: {
        auto k = lastKey.find(f);
        if (k == lastKey.end()) break;
        Item& it = r.registry[k->second];
        it.error = e.result;
        if (e.result == 0) {
          it.outcome = "deleted";
          // Adds items to r.registry and may move them, so the reference to this key's item must
          // not be used after the call.
          valuesWithKey(r, probes, e.path, deletedValues);
        } else {
          it.outcome = "stays";
          it.detail = "it cannot be deleted (" + errorWords(e.result) + "); listed under Details";
        }
        break;
      }
      default:
        break;
    }
  }
}

// Starts from the outcome of a run that never tries, and lets each event of the phase replace it;
// the last one wins.
void selfRemoval(Report& r, const std::vector<Event>& events) {
  r.selfOutcome = "kept";
  r.selfDetail = "left in place: the run has /NOREMOVE";
  for (const Event& e : events) {
    if (e.phase != kStepSelfRemoval) continue;
    if (e.kind == Event::kCheckPath) {
      // So it stays unless a scheduling follows.
      r.selfDetail =
          "left in place: its own path is reached through a link, or could not be checked; listed under Details";
    }
    if (e.kind == Event::kMoveFileEx && e.result == 0) {
      r.selfOutcome = "scheduled";
      r.selfDetail = "deleted at the next start of Windows (MoveFileEx)";
    } else if (e.kind == Event::kMoveFileEx) {
      // Not final: a successful write that follows replaces it with the wininit outcome.
      r.selfOutcome = "fails";
      r.selfDetail = "MoveFileEx would fail, and wininit.ini cannot be written: the uninstaller stays";
    } else if (e.kind == Event::kWriteFile && e.result == 0) {
      r.selfOutcome = "wininit";
      r.selfDetail = "deleted at the next start of Windows through " + e.path;
      // A write event carries the bytes written in its name field, so this is the text that would
      // go into the file.
      r.wininit = e.name;
    }
  }
}

}  // namespace

// The report's item lists must come in empty, as the shared and backup parts take the last item in
// them to be their own. The dry run has to be over, since the walks look ahead to a phase's last
// event.
void ReportFromEvents(Report& r, const Model& model, const std::vector<Event>& events, const OsTable* base,
                      const Probes& probes, bool silent, u32 backupsBytes) {
  beforeRemoval(r, events, base);
  sharedItems(r, model, events, base);
  backupItems(r, model, events, base, silent, backupsBytes);
  pathItems(r.files, events, kStepFiles, Event::kDeleteFile, base);
  pathItems(r.directories, events, kStepDirectories, Event::kRemoveDirectory, base);
  registryItems(r, events, probes);
  selfRemoval(r, events);
}

// True for what is on the machine now and is not left there on purpose. As the preview removes
// nothing, a file whose outcome is "removed" counts too while it is present, just like one that
// fails or is denied.
bool Leftover(const Item& it) {
  return it.present && it.outcome != "kept" && it.outcome != "lowered" && it.outcome != "not restored" &&
         it.outcome != "restored" && it.outcome != "deleted with the key";
}

}  // namespace vp
