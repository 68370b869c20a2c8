/*
 * Classifies registry keys and folders by whether Windows or several programs share them. Key
 * lookups run through ClassifyKey: canonical() folds the aliases of a key into one scope and a
 * list of upper-case names, which are then held against kKeys, and SharedKeyHarm turns the
 * resulting KeyFacts into a warning. Folder lookups run through folderNames(), which reduces a
 * path to upper-case names with "?:" in front, and then through a FolderTable or a few direct
 * comparisons. The lookup tables are built on first use and only read afterwards. Input and tables
 * must be folded by the same upper(), or nothing matches.
 */
#include "manifest/well_known.h"

#include <ctype.h>
#include <stddef.h>

#include <algorithm>
#include <unordered_map>

namespace vp {

namespace {

// Folds the letters a to z by hand rather than with toupper, so the result does not depend on the
// locale and bytes of 0x80 and above stay as they are.
std::string upper(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = (char)(c - 0x20);
  return out;
}

// Yields at least one part: an empty string gives one empty part, and a separator at the end gives
// an empty last part, so "a\" becomes "a" and "". Registry callers pass false for slashToo because
// "/" is an ordinary character in a key name.
std::vector<std::string> split(const std::string& s, bool slashToo) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs one step past the last character, so that the end of the string closes the last
  // part just as a separator would.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\\' || (slashToo && s[i] == '/')) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Joins the half-open range from `from` to `to`; a `to` beyond the end is cut back, and an empty
// range gives an empty string.
std::string join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < parts.size(); ++i) out += (i > from ? "\\" : "") + parts[i];
  return out;
}

// --- registry

// Where a key lives once the aliases are taken away.
enum Scope { kUser, kMachine, kBoth, kClasses };

struct KeyEntry {
  Scope scope;
  const char* path;  // below the scope, as Windows spells it
  KeyRole role;
  // A noun phrase, since SharedKeyHarm sets it straight after "<key> holds ".
  const char* holds;
};

const char kStartsAtLogon[] = "the programs Windows starts at logon, an entry for each";
const char kStartsOnce[] = "the programs Windows starts once at the next logon";
const char kUninstall[] = "the Add or Remove Programs entry of every installed program";
const char kFileType[] = "a file type of Windows' own";
const char kProgram[] = "a class the shell itself uses";
const char kInstaller[] = "Windows Installer's record of every product it installed";

// The order counts for keys above several entries: ClassifyKey names the first entry it finds
// below such a key. An entry may itself lie above another, as Installer does above
// Installer\Products, and still keeps its own role because exact matches are looked for first.
const KeyEntry kKeys[] = {
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", KeyRole::shared, kStartsAtLogon},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", KeyRole::shared, kStartsOnce},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\RunEx", KeyRole::shared, kStartsAtLogon},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx", KeyRole::shared, kStartsOnce},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices", KeyRole::shared,
     "the services Windows 95, 98 and Me start"},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\RunServicesOnce", KeyRole::shared,
     "the services Windows 95, 98 and Me start once"},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs", KeyRole::shared,
     "the reference counts of every program's shared files"},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", KeyRole::parent, kUninstall},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths", KeyRole::parent,
     "the App Paths entry of every installed program"},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies", KeyRole::parent,
     "the policies Windows and every program read"},
    {kBoth, "Software\\Policies", KeyRole::parent, "the policies Windows and every program read"},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", KeyRole::shared,
     "where the shell's folders lie"},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", KeyRole::shared,
     "where the shell's folders lie"},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects", KeyRole::parent,
     "the browser add-ons of every program"},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\Fonts", KeyRole::shared, "the installed fonts"},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\Installer", KeyRole::parent, kInstaller},
    {kBoth, "Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData", KeyRole::parent, kInstaller},
    {kBoth, "Software\\Microsoft\\Installer", KeyRole::parent, kInstaller},
    {kBoth, "Software\\Microsoft\\Installer\\Products", KeyRole::parent, kInstaller},
    {kBoth, "Software\\Microsoft\\Installer\\Features", KeyRole::parent, kInstaller},
    {kBoth, "Software\\Microsoft\\Installer\\UpgradeCodes", KeyRole::parent, kInstaller},
    {kClasses, "Installer", KeyRole::parent, kInstaller},
    {kClasses, "Installer\\Products", KeyRole::parent, kInstaller},
    {kClasses, "Installer\\Features", KeyRole::parent, kInstaller},
    {kClasses, "Installer\\Components", KeyRole::parent, kInstaller},
    {kClasses, "Installer\\UpgradeCodes", KeyRole::parent, kInstaller},
    {kClasses, "Installer\\Patches", KeyRole::parent, kInstaller},
    {kBoth, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", KeyRole::shared, "the installed fonts"},
    {kBoth, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", KeyRole::shared,
     "the logon settings (the shell Windows starts among them)"},
    {kBoth, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options", KeyRole::parent,
     "the start options of every program"},
    {kBoth, "Software\\Microsoft\\Active Setup\\Installed Components", KeyRole::parent,
     "the per-user setup entry of every component"},
    {kUser, "Environment", KeyRole::shared, "the user's environment variables (PATH, TEMP and TMP among them)"},
    {kUser, "Control Panel", KeyRole::shared, "the user's settings of Windows"},
    {kUser, "Console", KeyRole::shared, "the user's console settings"},
    {kUser, "AppEvents", KeyRole::shared, "the sounds of every program"},
    {kUser, "Keyboard Layout", KeyRole::shared, "the user's keyboard layouts"},
    {kUser, "Printers", KeyRole::shared, "the user's printers"},
    {kUser, "Network", KeyRole::shared, "the user's network drives"},
    {kUser, "Volatile Environment", KeyRole::shared, "the variables of the user's logon session"},
    {kMachine, "System\\CurrentControlSet\\Control\\Session Manager\\Environment", KeyRole::shared,
     "the machine's environment variables (Path, TEMP and windir among them)"},
    {kMachine, "System\\CurrentControlSet\\Services", KeyRole::parent, "every service and driver of the machine"},
    {kClasses, "", KeyRole::parent, "every file type and COM class of the machine"},
    {kClasses, "CLSID", KeyRole::parent, "every COM class, one subkey each"},
    {kClasses, "Interface", KeyRole::parent, "every COM interface, one subkey each"},
    {kClasses, "TypeLib", KeyRole::parent, "every type library, one subkey each"},
    {kClasses, "AppID", KeyRole::parent, "every COM application, one subkey each"},
    {kClasses, "MIME", KeyRole::parent, "the content types of every program"},
    {kClasses, "SystemFileAssociations", KeyRole::parent, "the shell's handlers for kinds of files"},
    {kClasses, "Applications", KeyRole::parent, "the Open With entry of every program"},
    {kClasses, "*", KeyRole::shared, "the handlers every program adds for all files"},
    {kClasses, "AllFilesystemObjects", KeyRole::shared, "the handlers every program adds for files and folders"},
    {kClasses, "Directory", KeyRole::shared, "the handlers every program adds for folders"},
    {kClasses, "Folder", KeyRole::shared, "the handlers every program adds for folders"},
    {kClasses, "Drive", KeyRole::shared, "the handlers every program adds for drives"},
    {kClasses, "exefile", KeyRole::shared, kFileType},
    {kClasses, "dllfile", KeyRole::shared, kFileType},
    {kClasses, "txtfile", KeyRole::shared, kFileType},
    {kClasses, "batfile", KeyRole::shared, kFileType},
    {kClasses, "cmdfile", KeyRole::shared, kFileType},
    {kClasses, "comfile", KeyRole::shared, kFileType},
    {kClasses, "inifile", KeyRole::shared, kFileType},
    {kClasses, "inffile", KeyRole::shared, kFileType},
    {kClasses, "regfile", KeyRole::shared, kFileType},
    {kClasses, "lnkfile", KeyRole::shared, kFileType},
    {kClasses, "htmlfile", KeyRole::shared, kFileType},
    {kClasses, "jpegfile", KeyRole::shared, kFileType},
    {kClasses, "pngfile", KeyRole::shared, kFileType},
    {kClasses, "giffile", KeyRole::shared, kFileType},
    {kClasses, "Paint.Picture", KeyRole::shared, kFileType},
    {kClasses, "VBSFile", KeyRole::shared, kFileType},
    {kClasses, "JSFile", KeyRole::shared, kFileType},
    {kClasses, "WSFFile", KeyRole::shared, kFileType},
    {kClasses, "InternetShortcut", KeyRole::shared, kFileType},
    {kClasses, "CompressedFolder", KeyRole::shared, kFileType},
    {kClasses, "Microsoft.PowerShellScript.1", KeyRole::shared, kFileType},
    {kClasses, "Unknown", KeyRole::shared, kProgram},
    {kClasses, "http", KeyRole::shared, kProgram},
    {kClasses, "https", KeyRole::shared, kProgram},
    {kClasses, "ftp", KeyRole::shared, kProgram},
    {kClasses, "mailto", KeyRole::shared, kProgram},
    {kClasses, "file", KeyRole::shared, kProgram},
};

// File types that more than one program on a machine opens.
const char* const kExtensions[] = {
    ".txt",  ".exe",  ".dll", ".com",  ".bat", ".cmd",  ".ini", ".inf", ".reg", ".lnk",  ".url",  ".htm",
    ".html", ".xml",  ".jpg", ".jpeg", ".png", ".gif",  ".bmp", ".ico", ".tif", ".tiff", ".zip",  ".cab",
    ".doc",  ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".pdf", ".rtf", ".js",  ".vbs",  ".wsf",  ".ps1",
    ".msi",  ".sys",  ".log", ".csv",  ".mp3", ".wav",  ".wma", ".avi", ".mp4", ".mpg",  ".mpeg", ".wmv",
    ".chm",  ".hlp",  ".scr", ".cpl",  ".ocx", ".drv",  ".ttf", ".fon", ".css", ".dat",  ".tmp",  ".cur",
    ".ani",  ".json", ".7z",  ".rar",  ".iso", ".svg",  ".mid", ".wri",
};

// Indexed by the root number that ClassifyKey takes, so the order must stay 0 to 3 as listed.
const char* const kRootLongNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

// Expects a name already in upper case. The length of 13 is ten letters and three digits:
// "CONTROLSET001" passes, "CONTROLSET1" and "CURRENTCONTROLSET" do not.
bool controlSet(const std::string& name) {
  return name.size() == 13 && name.compare(0, 10, "CONTROLSET") == 0 && isdigit((unsigned char)name[10]) &&
         isdigit((unsigned char)name[11]) && isdigit((unsigned char)name[12]);
}

// The key without its aliases: its scope and its names (upper case).
bool canonical(int root, const std::string& path, Scope& scope, std::vector<std::string>& names, bool& wholeUser) {
  wholeUser = false;
  // split() would turn an empty path into one empty name; the root itself has to have no names at
  // all, as the tests on names.empty() and the empty joined path in ClassifyKey rely on it.
  names = path.empty() ? std::vector<std::string>() : split(upper(path), false);
  if (root == 3) {
    // The first name is the user (or the user's classes, "S-1-5-..._Classes").
    if (names.empty()) return false;
    // A copy, because the erase that follows removes the element from the list.
    std::string user = names[0];
    names.erase(names.begin());
    wholeUser = names.empty();
    const std::string classes = "_CLASSES";
    // The size test comes first so that the subtraction cannot wrap around on a short name.
    // "S-1-5-21-7_CLASSES" is taken as classes, "S-1-5-21-7" as an ordinary user.
    bool ofClasses =
        user.size() > classes.size() && user.compare(user.size() - classes.size(), classes.size(), classes) == 0;
    scope = ofClasses ? kClasses : kUser;
  } else {
    // Whatever is not 0 or 1 ends up as the machine here, so the caller has to check the range of
    // root beforehand. The scope set by this function is never kBoth, which belongs to table
    // entries only.
    scope = root == 0 ? kClasses : root == 1 ? kUser : kMachine;
  }
  // The order of these steps matters. Wow6432Node has to go before the test for Software\Classes,
  // since it can stand between the two names. "SOFTWARE\WOW6432NODE\CLASSES\CLSID" first becomes
  // "SOFTWARE\CLASSES\CLSID" and then, in the classes scope, just "CLSID".
  if (scope != kClasses && names.size() >= 2 && names[0] == "SOFTWARE" && names[1] == "WOW6432NODE")
    names.erase(names.begin() + 1);
  if (scope != kClasses && names.size() >= 2 && names[0] == "SOFTWARE" && names[1] == "CLASSES") {
    names.erase(names.begin(), names.begin() + 2);
    scope = kClasses;
  }
  // Runs after the scope may have changed to kClasses, so it catches the node both directly under
  // HKCR and under Software\Classes: "SOFTWARE\CLASSES\WOW6432NODE\CLSID" also ends as "CLSID".
  if (scope == kClasses && !names.empty() && names[0] == "WOW6432NODE") names.erase(names.begin());
  if (scope == kMachine && names.size() >= 2 && names[0] == "SYSTEM" && controlSet(names[1]))
    names[1] = "CURRENTCONTROLSET";
  return true;
}

// The two arguments are not interchangeable: a kBoth entry covers user and machine keys but not
// classes, and the key's scope is a single place.
bool inScope(Scope entry, Scope key) { return entry == key || (entry == kBoth && (key == kUser || key == kMachine)); }

// Puts the entry into words for a message, in the table's own spelling rather than the folded one.
// An entry for both scopes has no root of its own, so the root being classified decides: 1 shows
// HKEY_CURRENT_USER, 2 shows HKEY_LOCAL_MACHINE.
std::string shownEntry(const KeyEntry& e, int root) {
  const char* prefix = e.scope == kClasses   ? "HKEY_CLASSES_ROOT"
                       : e.scope == kUser    ? "HKEY_CURRENT_USER"
                       : e.scope == kMachine ? "HKEY_LOCAL_MACHINE"
                                             : kRootLongNames[root == 1 ? 1 : 2];
  return std::string(prefix) + (*e.path ? "\\" : "") + e.path;
}

// --- folders

// A folder pattern: "?:" stands for any drive, "*" for any one name.
struct FolderEntry {
  // Must be in upper case and use backslashes: find() compares it byte for byte with folded names,
  // and add() splits it at backslashes only.
  const char* pattern;
  const char* what;
};

const char kSystemFolder[] = "a folder of Windows itself";
const char kProfileFolder[] = "a known folder of a user's profile";

// The name after "?:" has to be a literal one, because FolderTable files patterns under it; "*"
// may stand from the third name on.
const FolderEntry kFolders[] = {
    {"?:", "a drive's root"},
    {"?:\\WINDOWS", "the Windows folder"},
    {"?:\\WINNT", "the Windows folder"},
    {"?:\\PROGRAM FILES", "Program Files"},
    {"?:\\PROGRAM FILES (X86)", "Program Files (x86)"},
    {"?:\\PROGRAM FILES\\COMMON FILES", "Common Files"},
    {"?:\\PROGRAM FILES (X86)\\COMMON FILES", "Common Files"},
    {"?:\\USERS", "the folder of the users' profiles"},
    {"?:\\DOCUMENTS AND SETTINGS", "the folder of the users' profiles"},
    {"?:\\USERS\\*", "a user's profile folder (Public and Default among them)"},
    {"?:\\DOCUMENTS AND SETTINGS\\*", "a user's profile folder (All Users and Default User among them)"},
    {"?:\\WINDOWS\\PROFILES", "the folder of the users' profiles"},
    {"?:\\WINDOWS\\PROFILES\\*", "a user's profile folder"},
    {"?:\\WINDOWS\\ALL USERS", "the profile all users share"},
    {"?:\\PROGRAMDATA", "ProgramData, the data every program shares"},
    {"?:\\MY DOCUMENTS", "the Documents of Windows 95, 98 and Me"},
    {"?:\\TEMP", "a temporary folder every program uses"},
};

// Below the Windows folder (either spelling).
const char* const kWindowsSubfolders[] = {
    "SYSTEM",
    "SYSTEM32",
    "SYSWOW64",
    "SYSNATIVE",
    "SYSTEM32\\DRIVERS",
    "SYSTEM32\\DRIVERS\\ETC",
    "SYSTEM32\\CONFIG",
    "FONTS",
    "INF",
    "HELP",
    "TEMP",
    "INSTALLER",
    "WINSXS",
    "ASSEMBLY",
    "COMMAND",
    "TASKS",
    "MICROSOFT.NET",
};

// The folders Windows puts in a profile, in the spellings of every version.
const char* const kProfileSubfolders[] = {
    "DESKTOP",
    "DOCUMENTS",
    "DOWNLOADS",
    "MUSIC",
    "PICTURES",
    "VIDEOS",
    "FAVORITES",
    "LINKS",
    "CONTACTS",
    "SAVED GAMES",
    "SEARCHES",
    "3D OBJECTS",
    "TEMPLATES",
    "SENDTO",
    "RECENT",
    "NETHOOD",
    "PRINTHOOD",
    "COOKIES",
    "APPDATA",
    "APPDATA\\ROAMING",
    "APPDATA\\LOCAL",
    "APPDATA\\LOCALLOW",
    "APPDATA\\LOCAL\\TEMP",
    "APPDATA\\LOCAL\\PROGRAMS",
    "APPDATA\\LOCAL\\MICROSOFT",
    "APPDATA\\LOCAL\\MICROSOFT\\WINDOWS",
    "APPDATA\\ROAMING\\MICROSOFT",
    "APPDATA\\ROAMING\\MICROSOFT\\WINDOWS",
    "APPDATA\\ROAMING\\MICROSOFT\\WINDOWS\\START MENU",
    "APPDATA\\ROAMING\\MICROSOFT\\WINDOWS\\START MENU\\PROGRAMS",
    "APPDATA\\ROAMING\\MICROSOFT\\WINDOWS\\START MENU\\PROGRAMS\\STARTUP",
    "APPDATA\\ROAMING\\MICROSOFT\\WINDOWS\\START MENU\\PROGRAMS\\ACCESSORIES",
    "APPDATA\\ROAMING\\MICROSOFT\\WINDOWS\\SENDTO",
    "APPDATA\\ROAMING\\MICROSOFT\\WINDOWS\\RECENT",
    "APPDATA\\ROAMING\\MICROSOFT\\WINDOWS\\TEMPLATES",
    "APPDATA\\ROAMING\\MICROSOFT\\INTERNET EXPLORER\\QUICK LAUNCH",
    "MY DOCUMENTS",
    "MY DOCUMENTS\\MY MUSIC",
    "MY DOCUMENTS\\MY PICTURES",
    "MY DOCUMENTS\\MY VIDEOS",
    "SHARED DOCUMENTS",
    "APPLICATION DATA",
    "APPLICATION DATA\\MICROSOFT",
    "APPLICATION DATA\\MICROSOFT\\INTERNET EXPLORER\\QUICK LAUNCH",
    "LOCAL SETTINGS",
    "LOCAL SETTINGS\\APPLICATION DATA",
    "LOCAL SETTINGS\\TEMP",
    "LOCAL SETTINGS\\HISTORY",
    "LOCAL SETTINGS\\TEMPORARY INTERNET FILES",
    "START MENU",
    "START MENU\\PROGRAMS",
    "START MENU\\PROGRAMS\\STARTUP",
    "START MENU\\PROGRAMS\\ACCESSORIES",
};

// Where a profile's folders lie: the profiles of each version, the shell
// folders of Windows 95, 98 and Me in the Windows folder itself, and the
// machine's own in ProgramData.
const char* const kProfileBases[] = {
    "?:\\USERS\\*",
    "?:\\DOCUMENTS AND SETTINGS\\*",
    "?:\\WINDOWS\\PROFILES\\*",
    "?:\\WINDOWS",
    "?:\\WINDOWS\\ALL USERS",
    "?:\\PROGRAMDATA",
    "?:\\PROGRAMDATA\\MICROSOFT\\WINDOWS",
};

// The folder's names in upper case, its drive or share as "?:"; false for a
// path with neither.
bool folderNames(const std::string& path, std::vector<std::string>& names) {
  std::string p = path;
  if (p.compare(0, 4, "\\\\?\\") == 0 || p.compare(0, 4, "\\\\.\\") == 0) p = p.substr(4);
  // Splits at both kinds of slash; the empty names left by separators at the end are then dropped,
  // so "C:\Windows\" and "c:/windows" give the same two names. The loop leaves at least one name,
  // which keeps the tests below within bounds.
  names = split(upper(p), true);
  while (names.size() > 1 && names.back().empty()) names.pop_back();
  if (names.size() >= 2 && names[0].empty() && names[1].empty()) {
    // \\server\share: the share is the drive.
    if (names.size() < 4 || names[2].empty() || names[3].empty()) return false;
    // Server and share, with the two empty names before them, shrink to one "?:", so
    // "\\srv\data\Temp" becomes "?:", "TEMP" and matches the same pattern as "C:\Temp". A caller
    // that must tell shares from drives has to look before calling this.
    names.erase(names.begin(), names.begin() + 4);
    names.insert(names.begin(), "?:");
    return true;
  }
  // Turns away relative paths and those that start at the current drive's root, such as
  // "\Windows". Only the colon is checked, not the character before it.
  if (names.empty() || names[0].size() != 2 || names[0][1] != ':') return false;
  names[0] = "?:";
  return true;
}

struct Pattern {
  std::vector<std::string> names;
  // Kept as a pointer, not copied, so the text has to outlive the table; the literals and constant
  // arrays passed to add() do.
  const char* what;
};

// Every folder pattern, split once and filed by its length and its top
// folder (never a wildcard), so that a path is held against a few only.
class FolderTable {
 public:
  void add(const std::string& pattern, const char* what) {
    Pattern p{split(pattern, false), what};
    byKey_[key(p.names)].push_back(p);
  }
  // Returns the text of the first pattern added that fits the whole path, or null. A match is
  // exact in depth: neither a folder's parent nor its contents match its pattern.
  const char* find(const std::vector<std::string>& names) const {
    auto it = byKey_.find(key(names));
    if (it == byKey_.end()) return nullptr;
    for (const Pattern& p : it->second) {
      bool same = true;
      // Indexing p.names with i is within bounds because the key contains the number of names, so
      // the patterns in this bucket are as long as the path.
      for (size_t i = 0; i < names.size() && same; ++i) same = p.names[i] == "*" || p.names[i] == names[i];
      if (same) return p.what;
    }
    return nullptr;
  }

 private:
  // The pattern "?:\USERS\*" is filed under "3|USERS", and the path "C:\Users\x" looks under that
  // same key; a drive's root is "1|". A wildcard as second name would be filed under "*", where
  // ordinary paths do not look.
  static std::string key(const std::vector<std::string>& names) {
    return std::to_string(names.size()) + "|" + (names.size() > 1 ? names[1] : std::string());
  }
  std::unordered_map<std::string, std::vector<Pattern>> byKey_;
};

const FolderTable& systemFolders() {
  // Built by the first call, with the language guarding the initialization of a local static
  // against concurrent calls. The table is never deleted, so it stays usable while other statics
  // are being destroyed at exit.
  static const FolderTable* table = [] {
    FolderTable* t = new FolderTable();
    for (const FolderEntry& f : kFolders) t->add(f.pattern, f.what);
    for (const char* windows : {"?:\\WINDOWS", "?:\\WINNT"})
      for (const char* sub : kWindowsSubfolders) t->add(std::string(windows) + "\\" + sub, kSystemFolder);
    // Pairs each base with each subfolder, so one new line in either list adds a whole row of
    // patterns. "?:\USERS\*" with "DESKTOP" gives "?:\USERS\*\DESKTOP", which "C:\Users\x\Desktop"
    // then matches.
    for (const char* base : kProfileBases)
      for (const char* sub : kProfileSubfolders) t->add(std::string(base) + "\\" + sub, kProfileFolder);
    return t;
  }();
  return *table;
}

// The folders a file directly in which other programs may load.
const FolderTable& windowsFolders() {
  static const FolderTable* table = [] {
    FolderTable* t = new FolderTable();
    for (const char* windows : {"?:\\WINDOWS", "?:\\WINNT"}) {
      // Only the match matters in this table: InWindowsSystemFolder tests the returned pointer
      // against null and does not read the text.
      t->add(windows, "");
      for (const char* sub : {"SYSTEM", "SYSTEM32", "SYSWOW64", "SYSNATIVE", "SYSTEM32\\DRIVERS", "FONTS", "INF"})
        t->add(std::string(windows) + "\\" + sub, "");
    }
    return t;
  }();
  return *table;
}

}  // namespace

// Gives an upper bound, not an exact depth. The deepest table paths, such as
// Software\Microsoft\Windows\CurrentVersion\Installer\UserData, have 6 names; with the 5 that
// aliases can add the result is 11. If canonical() learns to strip another alias, the 5 has to
// grow, or callers that stop at this depth would pass over known keys.
unsigned DeepestKnownKey() {
  static const unsigned deepest = [] {
    unsigned most = 1;
    for (const KeyEntry& e : kKeys) {
      unsigned names = 1;
      for (const char* c = e.path; *c; ++c) names += *c == '\\';
      most = std::max(most, names);
    }
    // The names canonical() takes away: the user under HKU,
    // Software\Classes and Wow6432Node (twice).
    return most + 5;
  }();
  return deepest;
}

// The table's paths in upper case, made once: a manifest may hold a great
// many keys to classify.
static const std::vector<std::string>& upperKeys() {
  // Runs parallel to kKeys: ClassifyKey uses one index for both, so entries must be neither sorted
  // nor left out here.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> v;
    for (const KeyEntry& e : kKeys) v.push_back(upper(e.path));
    return v;
  }();
  return keys;
}

// Tries the most specific answer first: a user's whole hive, an exact table entry, a file
// extension, a key above an entry, and last the top-level keys Windows keeps. Each stage returns
// on a hit, and a key that passes them all keeps the default role own.
KeyFacts ClassifyKey(int root, const std::string& path) {
  KeyFacts facts;
  if (root < 0 || root > 3) return facts;
  Scope scope;
  std::vector<std::string> names;
  bool wholeUser = false;
  if (!canonical(root, path, scope, names, wholeUser)) return facts;
  // Has to come before the table is searched. With the user's name taken off no names are left,
  // and the empty path would otherwise be treated like the root of HKCU or HKCR.
  if (wholeUser) {
    facts.role = KeyRole::shared;
    facts.holds = "a user's whole registry";
    return facts;
  }
  std::string joined = join(names, 0, names.size());
  const std::vector<std::string>& entries = upperKeys();
  // Goes through the whole table before the ancestor search below starts.
  // HKLM\Software\Microsoft\Installer is an entry and also lies above Installer\Products; a single
  // combined loop could report it as an ancestor if the entries were reordered.
  for (size_t i = 0; i < entries.size(); ++i) {
    const KeyEntry& e = kKeys[i];
    if (!inScope(e.scope, scope)) continue;
    const std::string& entry = entries[i];
    if (entry == joined) {
      facts.role = e.role;
      facts.holds = e.holds;
      return facts;
    }
  }
  // Applies to the extension key alone, directly under the classes: ".txt" is shared, while
  // ".txt\ShellNew" goes on to the later tests.
  if (scope == kClasses && names.size() == 1)
    for (const char* ext : kExtensions)
      if (upper(ext) == names[0]) {
        facts.role = KeyRole::shared;
        facts.holds = std::string("the file type of every ") + ext + " file";
        return facts;
      }
  for (size_t i = 0; i < entries.size(); ++i) {
    const KeyEntry& e = kKeys[i];
    if (!inScope(e.scope, scope)) continue;
    const std::string& entry = entries[i];
    // The backslash after the matching part makes sure that whole names match:
    // "SOFTWARE\MICROSOFT" lies above an entry, "SOFTWARE\MICRO" does not. An empty path is let
    // through separately, as the root lies above the entries in its scope but no backslash follows
    // it.
    if (entry.size() > joined.size() && entry.compare(0, joined.size(), joined) == 0 &&
        (joined.empty() || entry[joined.size()] == '\\')) {
      facts.role = KeyRole::ancestor;
      // The first hit in table order is reported. For HKCU\Software that is
      // HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run.
      facts.below = shownEntry(e, root);
      return facts;
    }
  }
  // The top of the machine's and a user's registry is Windows' own.
  if (names.size() == 1 && scope == kMachine) {
    // Reached by keys such as HKLM\SAM or HKLM\Hardware. HKLM\Software and HKLM\System have
    // already been reported as ancestors, because entries lie below them.
    facts.role = KeyRole::shared;
    facts.holds = "a part of the machine's registry that Windows itself keeps";
  } else if (names.size() == 1 && scope == kUser &&
             (names[0] == "SYSTEM" || names[0] == "IDENTITIES" || names[0] == "EUDC" ||
              names[0] == "SESSIONINFORMATION")) {
    // Under a user only the four names listed count, so that a key a program made directly under
    // HKCU stays its own.
    facts.role = KeyRole::shared;
    facts.holds = "a part of the user's registry that Windows itself keeps";
  }
  return facts;
}

// Reads facts.holds for shared and parent keys and facts.below for ancestors, which are the fields
// ClassifyKey fills for those roles.
std::string SharedKeyHarm(const KeyFacts& facts, const std::string& name) {
  const std::string goes =
      ": marked for deletion, it goes with every value it holds, listed or not, once it has no subkeys left";
  switch (facts.role) {
    case KeyRole::shared:
      return name + " holds " + facts.holds + ", which other programs share" + goes +
             "; keep it (\"delete\": false) and delete only the product's own values";
    case KeyRole::parent:
      return name + " holds " + facts.holds + goes +
             "; keep it (\"delete\": false) and mark only the product's own key below it";
    case KeyRole::ancestor:
      return name + " lies above " + facts.below + ", which other programs share" + goes +
             "; keep it (\"delete\": false)";
    // Named instead of covered by a default, so that a compiler that checks switches over enums
    // can point here when KeyRole gains a value.
    case KeyRole::own:
      break;
  }
  return std::string();
}

std::string DeviceName(const std::string& component) {
  // Cuts at the first dot, not the last, so "nul.tar.gz" gives "NUL"; without a dot, find returns
  // npos and the whole component is taken. Spaces before the dot are then dropped, so "con .txt"
  // gives "CON".
  std::string stem = upper(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return stem;
  // Exactly four characters with a digit from 1 to 9: "COM1" and "LPT9" are devices, "COM0" and
  // "COM10" are not.
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
      stem[3] <= '9')
    return stem;
  return std::string();
}

std::vector<std::string> PathComponents(const std::string& path) { return split(path, true); }

// Meant for a full path, as the first part is kept whatever it is. The result is joined with
// backslashes, even where the input had forward slashes; InProtectedFolder relies on this to
// recognize a share.
std::string ResolveDots(const std::string& path) {
  std::vector<std::string> parts = split(path, true);
  // The part no ".." climbs above: "C:", or "", "", server, share.
  size_t fixed = parts.size() >= 4 && parts[0].empty() && parts[1].empty() ? 4 : 1;
  if (fixed > parts.size()) return path;
  // The fixed part is copied first, and ".." only removes what was added after it.
  // "C:\a\..\..\Windows\.\Fonts" drops "a", ignores the second "..", skips the "." and gives
  // "C:\Windows\Fonts".
  std::vector<std::string> out(parts.begin(), parts.begin() + fixed);
  for (size_t i = fixed; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    if (parts[i] == "..") {
      if (out.size() > fixed) out.pop_back();
      continue;
    }
    out.push_back(parts[i]);
  }
  std::string joined = join(out, 0, out.size());
  // When "C:\a\.." leaves only "C:", the backslash is put back, because a bare "C:" means the
  // current directory of that drive and not its root.
  return out.size() == 1 && fixed == 1 ? joined + "\\" : joined;
}

std::string SystemFolder(const std::string& path) {
  std::vector<std::string> names;
  if (!folderNames(path, names)) return std::string();
  const char* what = systemFolders().find(names);
  // find() returns null for an unknown folder, and a std::string must not be built from null.
  return what ? what : std::string();
}

// The path is that of a file: its last name is removed and the rest has to be one of the listed
// folders exactly. "C:\Windows\System32\a.dll" qualifies, "C:\Windows\System32\sub\a.dll" does
// not. Fewer than three names means no folder stands between drive and file.
bool InWindowsSystemFolder(const std::string& path) {
  std::vector<std::string> names;
  if (!folderNames(path, names) || names.size() < 3) return false;
  names.pop_back();  // the file
  return windowsFolders().find(names) != nullptr;
}

bool InProtectedFolder(const std::string& path) {
  std::vector<std::string> names;
  std::string resolved = ResolveDots(path);
  // The dots are resolved first, so "C:\Program Files\..\Tools\a" is judged as "C:\Tools\a". The
  // test for two leading backslashes must come before folderNames(), which would make a share look
  // like a drive. With fewer than three names the path is a top folder or a drive, not something
  // below one.
  if (resolved.compare(0, 2, "\\\\") == 0 || !folderNames(resolved, names) || names.size() < 3) return false;
  const std::string& top = names[1];
  if (top == "PROGRAM FILES" || top == "PROGRAM FILES (X86)") return true;
  // Only the name right below the Windows folder is looked at, so Temp and its whole contents are
  // left out, while "C:\Windows\a.ini" counts as protected.
  if (top == "WINDOWS" || top == "WINNT") return names[2] != "TEMP";
  return false;
}

}  // namespace vp
