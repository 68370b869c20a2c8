/*
 * Renders one finished Report in two independent ways: PreviewJson builds an ordered JSON tree,
 * PreviewText a page for a reader. Neither changes the report or looks at the machine, so the
 * events must already have been turned into items. Paths and names arrive as bytes in the
 * package's code page and pass through BytesToText for JSON or Shown for text. Both renderings
 * share the warning wording and the Leftover test, so a change to either shows in both outputs.
 */
#include "preview/preview_report.h"

#include <nlohmann/json.hpp>

#include "packfile/report.h"

namespace vp {

using Json = nlohmann::ordered_json;

namespace {

// A bare clause with no capital or full stop, because PreviewText sets it after a colon and adds
// the stop itself; JSON carries it alone as alreadyRunNote.
const char kSecondRunHarm[] =
    "a second run lowers the shared counts again and can delete a DLL that other programs still use";

// These two explanations appear only in the text; JSON gives the same facts as the boolean
// outsideProtectedFolders.
const char kUnprotectedCopy[] =
    "the copy lies outside the folders only administrators may change (Program Files, the Windows folder): a user "
    "can replace it before an elevated run, which then copies the user's file over the target";
const char kUnprotectedProgram[] =
    "it lies outside the folders only administrators may change (Program Files, the Windows folder): a user can "
    "replace it before an elevated run, which then starts the user's program";

// Anything but pendingList reads as wininit.ini, even Scheduled::no, so the caller must rule out
// no first.
std::string scheduledWhere(Scheduled s) {
  return s == Scheduled::pendingList ? "the pending rename list (PendingFileRenameOperations)" : "wininit.ini";
}

// A registry value is named as its key, a backslash and the value name. An empty value name means
// the key's default value, so key K yields K\(default).
std::string itemName(const CodePage& cp, const Item& it) {
  if (!it.isValue) return Shown(cp, it.path);
  return Shown(cp, it.path + "\\") + (it.valueName.empty() ? "(default)" : Shown(cp, it.valueName));
}

// The section string decides which fields an item gets, so callers must pass the exact names
// compared here. A misspelt one would silently drop the section's own fields.
Json itemsJson(const std::vector<Item>& items, const CodePage& cp, const std::string& section) {
  Json list = Json::array();
  for (const Item& it : items) {
    Json j = Json::object();
    // Tested before the section, so a registry value gets both key and value while a whole key
    // gets only key. The default value keeps its empty name here, without the "(default)" of the
    // text.
    if (it.isValue) {
      j["key"] = BytesToText(cp, it.path);
      j["value"] = BytesToText(cp, it.valueName);
    } else if (section == "registry") {
      j["key"] = BytesToText(cp, it.path);
    } else {
      j[section == "backups" ? "backup" : "path"] = BytesToText(cp, it.path);
    }
    if (section == "backups") j["target"] = BytesToText(cp, it.target);
    j["present"] = it.present;
    if (section == "backups") j["targetPresent"] = it.targetPresent;
    if (section == "backups") j["outsideProtectedFolders"] = it.unprotected;
    j["outcome"] = it.outcome;
    // Left out when zero, so a reader must take a missing error as no code recorded.
    if (it.error) j["error"] = it.error;
    if (section == "shared") {
      // Null tells a file without a count from one whose count is 0. Both arms are wrapped in Json
      // because the conditional needs one common type.
      j["count"] = it.hasValue ? Json(it.count) : Json(nullptr);
      j["offered"] = it.offered;
      // Depends on countWritten, not on the number, so a newCount of 0 is still reported.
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

void textItems(std::string& out, const char* title, const std::vector<Item>& items, const CodePage& cp,
               const std::string& note) {
  out += std::string(title) + " (" + std::to_string(items.size()) + ")\n";
  if (!note.empty()) out += "  " + note + "\n";
  for (const Item& it : items) {
    std::string name = itemName(cp, it);
    std::string state = it.present ? "present, " : "not there, ";
    // Only a backup fills target, so a non-empty one marks the item as a backup, and the plain
    // state is replaced by one that covers both the copy and the target.
    if (!it.target.empty()) {
      name += " -> " + Shown(cp, it.target);
      state = std::string("copy ") + (it.present ? "present" : "not there") + ", target " +
              (it.targetPresent ? "present" : "not there") + ", ";
    }
    out += "  " + name + "\n      " + state + it.outcome + (it.detail.empty() ? "" : ": " + it.detail) + "\n";
    if (it.unprotected) out += std::string("      ") + kUnprotectedCopy + "\n";
  }
}

// The summary as the window shows it: its LF is a line break there.
std::string summaryLines(const std::string& summary, const CodePage& cp) {
  std::string out;
  // The bound is <= so that an empty last line is kept: "a\n" has size 2, gives "a" from 0, then
  // an empty line from 2, and stops at 3. An empty summary likewise gives one blank indented line.
  for (size_t at = 0; at <= summary.size();) {
    size_t end = summary.find('\n', at);
    if (end == std::string::npos) end = summary.size();
    out += "  " + Shown(cp, summary.substr(at, end - at)) + "\n";
    at = end + 1;
  }
  return out;
}

}  // namespace

// ordered_json keeps insertion order, so the order of the assignments below is the order of the
// fields in the output.
std::string PreviewJson(const Report& r, const CodePage& cp) {
  Json j = Json::object();
  j["file"] = BytesToText(cp, r.file);
  j["product"] = BytesToText(cp, r.product);
  j["codepage"] = cp.number;
  j["anotherRunActive"] = r.anotherRun;
  j["alreadyRun"] = r.alreadyRun != Scheduled::no;
  if (r.alreadyRun != Scheduled::no) {
    j["alreadyRunSeenIn"] = r.alreadyRun == Scheduled::pendingList ? "PendingFileRenameOperations" : "wininit.ini";
    j["alreadyRunNote"] = kSecondRunHarm;
  }
  j["preRemoval"] = {{"runs", r.programRuns}, {"program", BytesToText(cp, r.program)}, {"present", r.programPresent}};
  if (r.programRuns) j["preRemoval"]["outsideProtectedFolders"] = r.programUnprotected;
  j["privilegeCheck"] = {{"passes", r.checkPasses}, {"deniedKey", BytesToText(cp, r.deniedKey)}};
  // Counts only the two stops the report can tell. A program that runs first could also stop the
  // run by its exit code, which is not counted here. The sections below are written either way.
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
  // Takes the section name along because leftovers from four lists end up in one array. Backups
  // are not passed in: they are copied over their targets, not removed.
  auto add = [&](const std::vector<Item>& items, const char* section) {
    for (const Item& it : items) {
      if (!Leftover(it)) continue;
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
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw and lose the whole report.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string PreviewText(const Report& r, const CodePage& cp) {
  std::string out;
  out += "Preview of " + Shown(cp, r.file) + " (" + Shown(cp, r.product) + ") on this machine; nothing is changed.\n\n";
  if (r.alreadyRun != Scheduled::no)
    out += "Warning: this uninstaller has already run on this machine: its own deletion is already scheduled in " +
           scheduledWhere(r.alreadyRun) + ". Running it again is not harmless: " + kSecondRunHarm + ".\n\n";
  // Does not return early: the sections that follow are still printed, as what the run would do if
  // it got that far.
  out += r.anotherRun ? "Another run for this product is active: this run would end at once, removing nothing.\n"
                      : "No other run for this product is active.\n";
  if (r.programRuns)
    out += "The program " + Shown(cp, r.program) + (r.programPresent ? "" : " (not found: it would not start)") +
           (r.programUnprotected ? std::string(" (") + kUnprotectedProgram + ")" : std::string()) +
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
  out += "\nThe summary would read:\n" + summaryLines(r.summary, cp);
  // A copy, since the report is const; the three failure lists are joined as files, directories,
  // then registry keys, and the heading is left out if all are empty.
  std::vector<std::string> details = r.failedFiles;
  details.insert(details.end(), r.failedDirectories.begin(), r.failedDirectories.end());
  details.insert(details.end(), r.failedRegistryKeys.begin(), r.failedRegistryKeys.end());
  if (!details.empty()) {
    out += "Details would list:\n";
    for (const std::string& d : details) out += "  " + Shown(cp, d) + "\n";
  }
  // Collected before anything is printed, because the count stands on the line ahead of the names.
  std::string left;
  size_t n = 0;
  for (const std::vector<Item>* items : {&r.shared, &r.files, &r.directories, &r.registry})
    for (const Item& it : *items)
      if (Leftover(it)) {
        left += "  " + itemName(cp, it) + "\n";
        ++n;
      }
  // With n = 0 the line ends after the number; with n = 2 the number is followed by a line break
  // and the two indented names.
  out += "\nOf what this run would remove, still there now: " + std::to_string(n) + (n ? "\n" + left : "\n");
  return out;
}

}  // namespace vp
