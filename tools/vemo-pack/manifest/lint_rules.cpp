/*
 * Judges manifest items one at a time against what Windows and the uninstaller would make of them.
 * Each check receives an item's text with its JSON path and appends its problems to the caller's
 * list, marked as error or warning by two small helpers. The checks share no changing state and do
 * not call one another, so their order is the caller's choice. Most of the answers that come back
 * as a bool mean "found something", but the registry check answers the other way round: false
 * tells the caller not to judge what lies below that key.
 */
#include "manifest/lint_rules.h"

#include "manifest/model.h"
#include "manifest/well_known.h"

namespace vp {

// The extern declaration in the header, read before this definition, gives the array external
// linkage. A const at namespace scope would otherwise be private to this file and other users of
// the note would not link.
const char kKeyDeletionNote[] =
    "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no subkeys "
    "left (preview shows which values a machine holds)";

namespace {

// Folds ASCII letters alone. The bytes of longer UTF-8 sequences all lie above 0x7F and pass
// unchanged, which is enough for comparing file extensions.
std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = (char)(c + 0x20);
  return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test must come first: with a tail longer than the text, the unsigned subtraction
  // would wrap and compare would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void error(std::vector<Problem>& out, const std::string& path, const std::string& message) {
  out.push_back({path, message, true});
}
void warn(std::vector<Problem>& out, const std::string& path, const std::string& message) {
  out.push_back({path, message, false});
}

// What the uninstaller does with a path of this kind.
const char* act(PathKind kind) {
  switch (kind) {
    case PathKind::shared:
      return "would release and may delete";
    case PathKind::file:
      return "would delete";
    case PathKind::directory:
      return "would remove once it is empty";
    case PathKind::backupCopy:
      return "would copy back";
    case PathKind::backupTarget:
      return "would copy the backup over";
  }
  // Reached only by a value outside the enum. A new PathKind needs its own case above, or its
  // message will lack the verb.
  return "";
}

const char kProtected[] = "lies outside the folders only administrators may change (Program Files, the Windows folder)";

}  // namespace

bool CheckPathComponents(const std::string& jsonPath, const std::string& text, PathKind kind,
                         std::vector<Problem>& out) {
  // A \\?\ path reaches the file system as it stands.
  if (text.compare(0, 4, "\\\\?\\") == 0) return false;
  // The split must keep empty parts, as the tests below read them: "\\server\share\dir" gives "",
  // "", "server", "share", "dir" and is judged from index 4, while "C:\App\x" is judged from index
  // 1, behind the drive.
  std::vector<std::string> parts = PathComponents(text);
  size_t first = parts.size() >= 4 && parts[0].empty() && parts[1].empty() ? 4 : 1;
  for (size_t i = first; i < parts.size(); ++i)
    if (parts[i] == "." || parts[i] == "..") {
      error(out, jsonPath,
            "a \"" + parts[i] + "\" component: Windows applies it before any file system sees the path, so this is " +
                ResolveDots(text) + ", which the uninstaller " + act(kind) + "; write the path itself");
      return true;
    }
  // Every component counts here, not just the last, since a device name in the middle of a path
  // spoils it too. This loop runs after the one for dots, so a path with both faults is reported
  // for its dots.
  for (size_t i = first; i < parts.size(); ++i) {
    std::string device = DeviceName(parts[i]);
    if (device.empty()) continue;
    error(out, jsonPath,
          "\"" + parts[i] + "\" is the device " + device +
              " to Windows, with or without an extension: no file or folder of that name can be made or removed "
              "through the paths the uninstaller uses, so the run fails on it; rename it");
    return true;
  }
  // A directory may end in a backslash. The size test passes over an empty last part that still
  // belongs to the skipped prefix, as in "\\server\".
  if (kind != PathKind::directory && !parts.empty() && parts.back().empty() && parts.size() > first) {
    error(out, jsonPath,
          "ends in a backslash: Windows then looks for a folder and finds no file, so the uninstaller counts it as "
          "already gone, the file stays and nothing says so; drop the backslash");
    return true;
  }
  // Must stay behind the first loop: "." and ".." end in a dot as well and would be reported here
  // with the wrong reason. Empty parts, from doubled or closing backslashes, are skipped so that
  // back() has a character to read.
  for (size_t i = first; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.empty() || (p.back() != '.' && p.back() != ' ')) continue;
    // Dots and spaces are stripped in any mixture, so "data. ." is reported as "data", while the
    // message names the kind of the very last character.
    std::string trimmed = p;
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
    error(out, jsonPath,
          "the name \"" + p + "\" ends in " + (p.back() == '.' ? "a dot" : "a space") +
              ": Windows drops a closing dot or space, so the uninstaller acts on \"" + trimmed +
              "\" instead; write the name as the file system holds it");
    return true;
  }
  return false;
}

bool CheckDirectoryNotSystem(const std::string& jsonPath, const std::string& text, std::vector<Problem>& out) {
  // The text returned serves twice: empty means an ordinary folder, anything else is the
  // description put into the message.
  std::string what = SystemFolder(text);
  if (what.empty()) return false;
  error(out, jsonPath,
        text + " is " + what +
            ": the uninstaller removes a listed directory as soon as it is empty, and Windows and other programs "
            "count on this one; leave it out and list only the folders the installation made inside it");
  return true;
}

void CheckWindowsFile(const std::string& jsonPath, const std::string& text, std::vector<Problem>& out) {
  if (!InWindowsSystemFolder(text)) return;
  warn(out, jsonPath,
       "lies in a folder of Windows that other programs load files from: the uninstaller deletes it outright, "
       "whatever other programs have come to need it since; a file they may share belongs under \"shared\", with "
       "its count");
}

// The target is used in the message for a backup copy alone; the other two kinds ignore it. The
// result is a warning in each case, so it does not by itself refuse the manifest.
void CheckProtectedPlace(const std::string& jsonPath, const std::string& text, TrustedFile what,
                         const std::string& target, std::vector<Problem>& out) {
  if (InProtectedFolder(text)) return;
  switch (what) {
    case TrustedFile::backupCopy:
      warn(out, jsonPath,
           std::string(kProtected) +
               ": a user can replace it before an elevated run, which then copies the user's "
               "file over " +
               target);
      break;
    case TrustedFile::preRemovalProgram:
      warn(out, jsonPath,
           std::string(kProtected) +
               ": a user can replace it before an elevated run, which then starts the user's program with its rights");
      break;
    case TrustedFile::uninstaller:
      warn(out, jsonPath,
           std::string(kProtected) +
               ": a user can replace it before an administrator runs it, or swap its folder before its deletion at "
               "the next start of Windows, which then removes what lies there instead");
      break;
  }
}

bool CheckPreRemovalProgram(const std::string& jsonPath, const std::string& text, std::vector<Problem>& out) {
  // Folded once, so that "SETUP.EXE" passes like "setup.exe"; the messages do not need the
  // original text.
  const std::string folded = lower(text);
  // The ending is tested before the inside of the text. "C:\old.exe files\run.exe" is therefore
  // accepted, although the search below would find ".exe " in it.
  for (const char* ext : {".exe", ".com", ".bat", ".cmd"})
    if (endsWith(folded, ext)) return false;
  // An extension followed by a space or a quote shows a command line: "C:\App\clean.exe /s" ends
  // in no known extension but holds ".exe ". Text with neither sign falls through to the more
  // general error.
  for (const char* ext : {".exe ", ".com ", ".bat ", ".cmd ", ".exe\"", ".com\"", ".bat\"", ".cmd\""})
    if (folded.find(ext) != std::string::npos) {
      error(out, jsonPath,
            "a program with arguments or quotes: the uninstaller takes the whole text as the program's file name "
            "and passes no arguments, so no program starts and the removal goes on without it; give the path alone");
      return true;
    }
  error(out, jsonPath,
        "not the full path of a program Windows starts by its name (an .exe, .com, .bat or .cmd file): the "
        "uninstaller starts it as it stands, with no arguments, and goes on without a word when it does not start");
  return true;
}

void CheckProductName(const std::string& jsonPath, const std::string& text, std::vector<Problem>& out) {
  if (text.find('\\') == std::string::npos) return;
  // The uninstaller of this version takes its lock under a substitute name,
  // so the harm is only that of a stub from before that mend.
  warn(out, jsonPath,
       "a backslash in the product name: Windows refuses a lock name with a backslash, so this uninstaller takes "
       "its single-instance lock under a substitute name, and an older stub given with --stub takes none and lets "
       "two runs open at once; a name without one avoids both");
}

bool CheckKey(const KeyAt& key, std::vector<Problem>& out) {
  // Built only for a finding: the path is as long as the key lies deep.
  auto namePath = [&] { return key.jsonPath + ".name"; };
  // A root's name can be repeated by mistake only at the top, so deeper keys skip this. The name
  // may itself hold several keys joined by backslashes; the part before the first is compared, or
  // the whole name when there is none.
  if (key.depth == 1) {
    std::string head = key.name.substr(0, key.name.find('\\'));
    std::string upper = head;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = (char)(c - 0x20);
    for (int r = 0; r < 4; ++r)
      if (upper == kRootNames[r] || upper == kShortRootNames[r]) {
        error(out, namePath(),
              "begins with the name of a root (" + head + "): under " + kRootNames[key.root] +
                  " the uninstaller looks for a key of that name, finds none, and removes nothing below it without "
                  "a word; give the path below the root");
        // The key does not lie where the manifest suggests, so neither the later checks nor its
        // subkeys would be judged at their true place.
        return false;
      }
  }
  // A warning that does not end the check, since a slash is legal in a key name. The message
  // quotes the last component only: for "Vendor\a/b" it names "a/b".
  if (key.name.find('/') != std::string::npos)
    warn(out, namePath(),
         "a \"/\" is part of a key's name to the registry, not a separator: the uninstaller looks for a key named \"" +
             key.name.substr(key.name.rfind('\\') == std::string::npos ? 0 : key.name.rfind('\\') + 1) +
             "\", and where there is none it removes nothing and says nothing; write \"\\\\\" between keys");
  // Flag 0 keeps the key and -1 is unknown, so neither is judged. The depth bound spares very deep
  // keys a classification that could find nothing.
  if (key.flag > 0 && key.depth <= DeepestKnownKey()) {
    KeyFacts facts = ClassifyKey(key.root, key.below);
    if (facts.role != KeyRole::own)
      error(out, key.jsonPath + ".delete", SharedKeyHarm(facts, std::string(kRootNames[key.root]) + "\\" + key.below));
  }
  // True even after a deletion error: the key's place is as written, so its subkeys can still be
  // judged.
  return true;
}

}  // namespace vp
