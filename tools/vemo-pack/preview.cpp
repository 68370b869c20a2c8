#include "preview.h"

#include <map>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "codepage.h"
#include "package/package.h"
#include "package_file.h"
#include "phases/phases.h"
#include "report.h"
#include "run/pre_removal.h"
#include "text/byte_string.h"

namespace vp {

using Json = nlohmann::ordered_json;

namespace {

// The steps of a run, in its order; events are tagged with them.
enum Phase { kPreRemoval, kCheck, kShared, kBackups, kFiles, kDirectories, kRegistry, kSelfRemoval };

const u32 kFirstOpen = OS_KEY_READ | OS_KEY_WRITE;

std::string bytesOf(const ByteString& s) { return std::string((const char*)s.data, s.length); }

std::vector<std::string> linesOf(const ByteString& list) {
  std::vector<std::string> out;
  ByteString line;
  i32 cursor = 0;
  while (list.isIndex(cursor)) {
    list.nextLine(&cursor, line, false);
    out.push_back(bytesOf(line));
  }
  return out;
}

std::string errorWords(long error) {
  std::string n = "error " + std::to_string(error);
  switch (error) {
    case 2:
      return n + ", not found";
    case 3:
      return n + ", path not found";
    case 5:
      return n + ", access denied";
    case 32:
      return n + ", in use by another process";
    case 80:
      return n + ", already exists";
    case 145:
      return n + ", not empty";
    case 267:
      return n + ", not a directory";
    default:
      return n;
  }
}

bool gone(long error) { return error == OS_ERROR_FILE_NOT_FOUND || error == OS_ERROR_PATH_NOT_FOUND; }

// One line of a section, or one registry key or value, and what the run
// would do with it.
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
  // backups
  std::string target;
  // registry
  bool isValue = false;
  bool readOnly = false;  // opened for reading only
  std::string valueName;
};

struct Report {
  std::string file;
  std::string product;
  bool anotherRun = false;
  bool programRuns = false;
  std::string program;
  bool programPresent = false;
  bool checkPasses = true;
  std::string deniedKey;
  std::string backupsNote;
  std::string sharedNote;
  std::vector<Item> shared, backups, files, directories, registry;
  std::string selfOutcome, selfDetail, wininit;
  std::vector<std::string> failedFiles, failedDirectories, failedRegistryKeys;
  std::string summary;
};

bool existsNow(const OsTable* base, const std::string& path) {
  return base->GetFileAttributesA(path.c_str()) != OS_INVALID_FILE_ATTRIBUTES;
}

void sharedItems(Report& r, const Model& model, const std::vector<Event>& events, const OsTable* base) {
  for (const Event& e : events) {
    if (e.phase != kShared) continue;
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
    if (r.shared.empty()) continue;
    Item& it = r.shared.back();
    if (e.kind == Event::kPrompt) it.offered = true;
    if (e.kind == Event::kSetValue) {
      it.countWritten = true;
      it.newCount = e.number;
    }
    if (e.kind == Event::kDeleteFile) it.error = e.result;
  }
  for (Item& it : r.shared) {
    std::string count = it.hasValue ? "count " + std::to_string(it.count) : "no count";
    if (it.count > 1) {
      it.outcome = "lowered";
      it.detail = count + ", lowered to " + std::to_string(it.newCount) + "; other programs still use the file";
    } else if (it.countWritten) {
      it.outcome = "kept";
      it.detail = count + (it.offered ? ", offered for deletion and kept" : ", kept without asking") +
                  "; the count is set to 0";
    } else {
      std::string how = it.offered ? ", offered for deletion and removed" : ", removed without asking";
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

void backupItems(Report& r, const Model& model, const std::vector<Event>& events, const PreviewOptions& o,
                 u32 sectionBytes) {
  bool asked = false, declined = false;
  for (const Event& e : events)
    if (e.phase == kBackups && e.kind == Event::kMessageBox) {
      asked = true;
      declined = e.number != OS_IDYES;
    }
  if (!asked) {
    if (sectionBytes > 2) r.backupsNote = o.silent ? "a silent run never restores backups" : "";
    for (const Backup& b : model.backups) {
      Item it;
      it.path = b.backupPath;
      it.target = b.targetPath;
      it.outcome = "not restored";
      it.detail = r.backupsNote;
      r.backups.push_back(it);
    }
    return;
  }
  if (declined) {
    r.backupsNote = "the answer No to the backup question: nothing is restored";
    for (const Backup& b : model.backups) {
      Item it;
      it.path = b.backupPath;
      it.target = b.targetPath;
      it.outcome = "not restored";
      it.detail = "the answer No";
      r.backups.push_back(it);
    }
    return;
  }
  // Each line the phase takes opens its target first.
  size_t next = 0;
  u32 timeHigh = 0, timeLow = 0;
  bool hasTime = false;
  for (const Event& e : events) {
    if (e.phase != kBackups) continue;
    if (e.kind == Event::kOpenFile) {
      if (next >= model.backups.size()) break;
      const Backup& b = model.backups[next++];
      Item it;
      it.path = b.backupPath;
      it.target = b.targetPath;
      it.present = e.result == 0;
      it.outcome = "not restored";
      if (e.result) it.detail = "the target cannot be opened (" + errorWords(e.result) + ")";
      hasTime = false;
      r.backups.push_back(it);
      continue;
    }
    if (r.backups.empty()) continue;
    Item& it = r.backups.back();
    const Backup& b = model.backups[next - 1];
    if (e.kind == Event::kFileTime) {
      hasTime = true;
      timeHigh = e.number;
      timeLow = e.number2;
    }
    if (e.kind == Event::kCompareTime && e.result != 0) {
      std::string now = hasTime ? FormatFileTime(timeHigh, timeLow) : "";
      it.detail =
          "the target's last-write time is not the recorded one: " + (now.empty() ? std::string("another") : now) +
          ", recorded " + FormatFileTime(b.writeTimeHigh, b.writeTimeLow);
    }
    if (e.kind == Event::kVersion) {
      std::string recorded = FormatVersion(b.versionMS, b.versionLS);
      if (e.result == 0 && (e.number != b.versionMS || e.number2 != b.versionLS))
        it.detail = "the target has version " + FormatVersion(e.number, e.number2) + ", recorded " + recorded;
      else if (e.result != 0 && (b.versionMS || b.versionLS))
        it.detail = "the target has no version resource (read as 0.0.0.0), recorded " + recorded;
    }
    if (e.kind == Event::kCopyFile) {
      it.error = e.result;
      if (it.detail.empty()) it.detail = "the target is as the installation left it";
      if (e.result == 0) {
        it.outcome = "restored";
      } else {
        it.outcome = "fails";
        it.detail += "; the copy fails (" + errorWords(e.result) + "); this is not reported";
      }
    }
  }
}

void pathItems(std::vector<Item>& items, const std::vector<Event>& events, Phase phase, Event::Kind kind) {
  for (const Event& e : events) {
    if (e.phase != phase || e.kind != kind) continue;
    Item it;
    it.path = e.path;
    it.error = e.result;
    it.present = !gone(e.result);
    if (e.result == 0) {
      it.outcome = "removed";
    } else if (gone(e.result)) {
      it.outcome = "gone";
      it.detail = "already gone";
    } else {
      it.outcome = "fails";
      it.detail = errorWords(e.result) + "; listed under Details";
    }
    items.push_back(it);
  }
}

void registryItems(Report& r, const std::vector<Event>& events) {
  struct Open {
    size_t item;
    bool enumerated = false;
  };
  std::map<std::string, Open> open;  // by folded path: the key in hand at that path
  std::map<std::string, size_t> lastKey;
  for (const Event& e : events) {
    if (e.phase != kRegistry) continue;
    std::string f = Folded(e.path);
    switch (e.kind) {
      case Event::kOpenKey: {
        if (e.number == kFirstOpen || !lastKey.count(f)) {
          Item it;
          it.path = e.path;
          r.registry.push_back(it);
          lastKey[f] = r.registry.size() - 1;
        }
        Item& it = r.registry[lastKey[f]];
        it.error = e.result;
        it.present = !gone(e.result);
        if (e.result == 0) {
          it.readOnly = e.number != kFirstOpen;
          it.outcome = "kept";
          it.detail = std::string(it.readOnly ? "opened for reading only, as writing is denied; " : "") +
                      "not marked for deletion";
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
        if (e.result && !gone(e.result)) it.detail = errorWords(e.result) + "; this is not reported";
        r.registry.push_back(it);
        break;
      }
      case Event::kEnumKey: {
        auto o = open.find(f);
        if (o == open.end()) break;
        o->second.enumerated = true;
        Item& it = r.registry[o->second.item];
        std::string how = it.readOnly ? "opened for reading only, as writing is denied" : "";
        if (e.result == 0) {
          it.outcome = "stays";
          it.detail = (how.empty() ? "" : how + "; ") + "it still holds the subkey " + e.name +
                      ", which the package does not remove; listed under Details";
        } else {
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

void selfRemoval(Report& r, const std::vector<Event>& events) {
  r.selfOutcome = "kept";
  r.selfDetail = "left in place: the run has /NOREMOVE";
  for (const Event& e : events) {
    if (e.phase != kSelfRemoval) continue;
    if (e.kind == Event::kMoveFileEx && e.result == 0) {
      r.selfOutcome = "scheduled";
      r.selfDetail = "deleted at the next start of Windows (MoveFileExA)";
    } else if (e.kind == Event::kMoveFileEx) {
      r.selfOutcome = "fails";
      r.selfDetail = "MoveFileExA would fail, and wininit.ini cannot be written: the uninstaller stays";
    } else if (e.kind == Event::kWriteFile && e.result == 0) {
      r.selfOutcome = "wininit";
      r.selfDetail = "deleted at the next start of Windows through " + e.path;
      r.wininit = e.name;
    }
  }
}

bool leftover(const Item& it) {
  return it.present && it.outcome != "kept" && it.outcome != "lowered" && it.outcome != "not restored" &&
         it.outcome != "restored";
}

std::string itemName(const CodePage& cp, const Item& it) {
  if (!it.isValue) return Shown(cp, it.path);
  return Shown(cp, it.path + "\\") + (it.valueName.empty() ? "(default)" : Shown(cp, it.valueName));
}

// --- output

Json itemsJson(const std::vector<Item>& items, const CodePage& cp, const char* section) {
  Json list = Json::array();
  for (const Item& it : items) {
    Json j = Json::object();
    if (it.isValue) {
      j["key"] = BytesToText(cp, it.path);
      j["value"] = BytesToText(cp, it.valueName);
    } else if (std::string(section) == "registry") {
      j["key"] = BytesToText(cp, it.path);
    } else {
      j[std::string(section) == "backups" ? "backup" : "path"] = BytesToText(cp, it.path);
    }
    if (std::string(section) == "backups") j["target"] = BytesToText(cp, it.target);
    j["present"] = it.present;
    j["outcome"] = it.outcome;
    if (it.error) j["error"] = it.error;
    if (std::string(section) == "shared") {
      j["count"] = it.hasValue ? Json(it.count) : Json(nullptr);
      j["offered"] = it.offered;
      if (it.countWritten) j["newCount"] = it.newCount;
    }
    if (!it.detail.empty()) j["detail"] = it.detail;
    list.push_back(j);
  }
  return list;
}

Json textList(const std::vector<std::string>& lines, const CodePage& cp) {
  Json list = Json::array();
  for (const std::string& l : lines) list.push_back(BytesToText(cp, l));
  return list;
}

std::string reportJson(const Report& r, const CodePage& cp) {
  Json j = Json::object();
  j["file"] = BytesToText(cp, r.file);
  j["product"] = BytesToText(cp, r.product);
  j["codepage"] = cp.number;
  j["anotherRunActive"] = r.anotherRun;
  j["preRemoval"] = {{"runs", r.programRuns}, {"program", BytesToText(cp, r.program)}, {"present", r.programPresent}};
  j["privilegeCheck"] = {{"passes", r.checkPasses}, {"deniedKey", BytesToText(cp, r.deniedKey)}};
  j["stopsBeforeRemoval"] = r.anotherRun || !r.checkPasses;
  j["shared"] = itemsJson(r.shared, cp, "shared");
  if (!r.sharedNote.empty()) j["sharedNote"] = r.sharedNote;
  j["backups"] = itemsJson(r.backups, cp, "backups");
  if (!r.backupsNote.empty()) j["backupsNote"] = r.backupsNote;
  j["files"] = itemsJson(r.files, cp, "files");
  j["directories"] = itemsJson(r.directories, cp, "directories");
  j["registry"] = itemsJson(r.registry, cp, "registry");
  j["selfRemoval"] = {{"outcome", r.selfOutcome}, {"detail", BytesToText(cp, r.selfDetail)}};
  if (!r.wininit.empty()) j["selfRemoval"]["wininit"] = BytesToText(cp, r.wininit);
  j["failedFiles"] = textList(r.failedFiles, cp);
  j["failedDirectories"] = textList(r.failedDirectories, cp);
  j["failedRegistryKeys"] = textList(r.failedRegistryKeys, cp);
  j["summary"] = r.summary;
  Json left = Json::array();
  auto add = [&](const std::vector<Item>& items, const char* section) {
    for (const Item& it : items) {
      if (!leftover(it)) continue;
      Json l = {{"section", section}};
      if (it.isValue) {
        l["key"] = BytesToText(cp, it.path);
        l["value"] = BytesToText(cp, it.valueName);
      } else {
        l[std::string(section) == "registry" ? "key" : "path"] = BytesToText(cp, it.path);
      }
      left.push_back(l);
    }
  };
  add(r.shared, "shared");
  add(r.files, "files");
  add(r.directories, "directories");
  add(r.registry, "registry");
  j["leftovers"] = left;
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void textItems(std::string& out, const char* title, const std::vector<Item>& items, const CodePage& cp,
               const std::string& note) {
  out += std::string(title) + " (" + std::to_string(items.size()) + ")\n";
  if (!note.empty()) out += "  " + note + "\n";
  for (const Item& it : items) {
    std::string name = itemName(cp, it);
    if (!it.target.empty()) name += " -> " + Shown(cp, it.target);
    out += "  " + name + "\n      " + (it.present ? "present, " : "not there, ") + it.outcome +
           (it.detail.empty() ? "" : ": " + it.detail) + "\n";
  }
}

std::string reportText(const Report& r, const CodePage& cp) {
  std::string out;
  out += "Preview of " + Shown(cp, r.file) + " (" + Shown(cp, r.product) + ") on this machine; nothing is changed.\n\n";
  out += r.anotherRun ? "Another run for this product is active: this run would end at once, removing nothing.\n"
                      : "No other run for this product is active.\n";
  if (r.programRuns)
    out += "The program " + Shown(cp, r.program) + (r.programPresent ? "" : " (not found: it would not start)") +
           " runs first; its exit code 0 would stop the run.\n";
  else
    out += "No program runs before the removal.\n";
  if (r.checkPasses)
    out += "The privilege check passes.\n\n";
  else
    out += "The run stops at the privilege check: " + Shown(cp, r.deniedKey) +
           " refuses the access the removal needs. Nothing below would happen.\n\n";
  textItems(out, "Shared files", r.shared, cp, r.sharedNote);
  textItems(out, "Backups", r.backups, cp, r.backupsNote);
  textItems(out, "Files", r.files, cp, "");
  textItems(out, "Directories", r.directories, cp, "");
  textItems(out, "Registry", r.registry, cp, "");
  out += "Self-removal\n  " + Shown(cp, r.file) + ": " + r.selfDetail + "\n";
  out += "\nThe summary would read: " + Shown(cp, r.summary) + "\n";
  std::vector<std::string> details = r.failedFiles;
  details.insert(details.end(), r.failedDirectories.begin(), r.failedDirectories.end());
  details.insert(details.end(), r.failedRegistryKeys.begin(), r.failedRegistryKeys.end());
  if (!details.empty()) {
    out += "Details would list:\n";
    for (const std::string& d : details) out += "  " + Shown(cp, d) + "\n";
  }
  std::string left;
  size_t n = 0;
  for (const std::vector<Item>* items : {&r.shared, &r.files, &r.directories, &r.registry})
    for (const Item& it : *items)
      if (leftover(it)) {
        left += "  " + itemName(cp, it) + "\n";
        ++n;
      }
  out += "\nOf what this run would remove, still there now: " + std::to_string(n) + (n ? "\n" + left : "\n");
  return out;
}

}  // namespace

int RunPreview(const PreviewOptions& o, const OsTable* base, const Probes& probes, std::string& out, std::string& err) {
  const CodePage& cp = *FindCodePage(o.codePage ? o.codePage : kDefaultCodePage);
  const OsTable* saved = g_os;
  g_os = base;

  Report r;
  r.file = probes.absolutePath(o.file.c_str());
  ByteString modulePath(r.file.c_str());
  ByteString text;
  PackageReadStatus status = ReadPackage(modulePath.cStr(), text);
  if (status != kPackageOk) {
    g_os = saved;
    ReadStatus s = status == kPackageUnreadable    ? ReadStatus::unreadable
                   : status == kPackageOutOfMemory ? ReadStatus::outOfMemory
                                                   : ReadStatus::corrupt;
    err += o.file + ": " + StatusName(s) + ": the uninstaller would stop with \"" + UninstallerMessage(s) + "\"\n";
    return s == ReadStatus::unreadable ? kExitUnreadable : s == ReadStatus::outOfMemory ? kExitBadOffset : kExitCorrupt;
  }
  Decoded decoded = DecodePackageText(bytesOf(text));
  PackageHeader header;
  ReadPackageHeader(text, header);
  r.product = bytesOf(header.productName);
  ByteString mutex("vemo_");
  mutex.append(header.productName).append("_mutex");
  r.anotherRun = probes.mutexHeld(mutex.cStr());

  // The failure lists are the process's own; the phases below fill them.
  failedFiles.assign((const char*)nullptr);
  failedDirectories.assign((const char*)nullptr);
  failedRegistryKeys.assign((const char*)nullptr);

  // The run's steps from the pre-removal program on, in the run's order and
  // with the run's own routines, against the dry run.
  DryRunBegin(base, probes, r.file, o.answerYes);
  DryRunPhase(kPreRemoval);
  RunPreRemovalStep(header);
  PackageSections sections;
  SplitSections(text, sections);
  DryRunPhase(kCheck);
  r.checkPasses = CheckRegistryAccess(sections.registry);
  DryRunPhase(kShared);
  ReleaseSharedFiles(sections.shared, o.silent, nullptr, nullptr, nullptr);
  DryRunPhase(kBackups);
  RestoreBackups(sections.backups, o.silent, nullptr);
  DryRunPhase(kFiles);
  RemoveFiles(sections.files);
  DryRunPhase(kDirectories);
  g_os->SetCurrentDirectoryA("c:\\");
  RemoveDirectories(sections.directories);
  DryRunPhase(kRegistry);
  RemoveRegistryTree(sections.registry);
  DryRunPhase(kSelfRemoval);
  ScheduleSelfRemoval(modulePath, o.noRemove);
  DryRunEnd();

  const std::vector<Event>& events = DryRunEvents();
  for (const Event& e : events) {
    if (e.phase == kPreRemoval && e.kind == Event::kStartProcess) {
      r.programRuns = true;
      r.program = e.path;
      r.programPresent = existsNow(base, e.path);
    }
    if (e.phase == kCheck && e.kind == Event::kOpenKey && e.result == OS_ERROR_ACCESS_DENIED) r.deniedKey = e.path;
  }
  sharedItems(r, decoded.model, events, base);
  backupItems(r, decoded.model, events, o, sections.backups.length);
  pathItems(r.files, events, kFiles, Event::kDeleteFile);
  pathItems(r.directories, events, kDirectories, Event::kRemoveDirectory);
  registryItems(r, events);
  selfRemoval(r, events);
  r.failedFiles = linesOf(failedFiles);
  r.failedDirectories = linesOf(failedDirectories);
  r.failedRegistryKeys = linesOf(failedRegistryKeys);
  r.summary = "Uninstallation successful.";
  if (failedFiles.length || failedDirectories.length || failedRegistryKeys.length)
    r.summary += "\nSome elements couldn't be removed.";
  failedFiles.assign((const char*)nullptr);
  failedDirectories.assign((const char*)nullptr);
  failedRegistryKeys.assign((const char*)nullptr);
  g_os = saved;

  out += o.json ? reportJson(r, cp) : reportText(r, cp);
  return kExitOk;
}

}  // namespace vp
