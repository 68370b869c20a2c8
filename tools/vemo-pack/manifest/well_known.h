// What a Windows machine shares between its programs, as lint, diff and
// capture need to know it: the registry keys that every program uses (and
// the keys above them), the system and shell folders in the spellings of
// old and new Windows, the folders only administrators may change, and the
// names Windows takes for devices.
//
// Paths and key names are text whose ASCII part is ASCII (UTF-8, or the
// bytes of a code page): every name in these tables is ASCII, and letter
// case is folded for ASCII only, as a name outside ASCII never matches.
#pragma once

#include <string>
#include <vector>

namespace vp {

// --- registry

enum class KeyRole {
  own,       // a key the tables know nothing of
  shared,    // a key other programs keep values in (Environment, Run, SharedDLLs)
  parent,    // a key whose subkeys belong to one program each (Uninstall, CLSID)
  ancestor,  // a key above a shared or parent key (Software, CurrentVersion)
};

struct KeyFacts {
  KeyRole role = KeyRole::own;
  std::string holds;  // what the key holds, in words: "the user's environment variables (PATH, TEMP, TMP)"
  std::string below;  // for an ancestor: a shared key beneath it, as written in the table
};

// The role of a key: `root` in the package's order (0 HKCR, 1 HKCU, 2 HKLM,
// 3 HKU), `path` the names below the root joined by backslashes. The
// classes under HKCR, HKLM\Software\Classes and HKCU\Software\Classes are
// one place; so are a user's keys under HKCU and HKU\<user>, and the 32-bit
// view (Wow6432Node) and the native one; ControlSet001 and the like are
// CurrentControlSet.
KeyFacts ClassifyKey(int root, const std::string& path);
// How many names deep a key the tables know can lie, aliases included: a key
// deeper than that is one of the program's own, whatever its names, so that
// a deep tree need not be classified key by key.
unsigned DeepestKnownKey();

// The words for a key marked for deletion that the tables know, for lint
// and preview alike; empty for an own key. `name` is the key as it should
// be shown (root included).
std::string SharedKeyHarm(const KeyFacts& facts, const std::string& name);

// --- the file system

// Windows' reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9): the
// name a path component stands for as a device, with or without an
// extension ("nul.txt" is NUL), or empty.
std::string DeviceName(const std::string& component);

// The components of a path, split at "\" and "/" (the first of a drive path
// is "C:"; a server path gives "", "", server, share, ...).
std::vector<std::string> PathComponents(const std::string& path);

// The path with its "." and ".." components applied, as Windows applies
// them before any file system sees the path; a ".." never climbs above the
// drive or the share.
std::string ResolveDots(const std::string& path);

// What a folder is when it is one the system or the shell owns (a drive's
// root, the Windows and system folders, Program Files, Common Files, the
// profiles' folders and their known subfolders, ProgramData, the Start
// menu's Programs, the desktops), in words; empty for any other folder.
std::string SystemFolder(const std::string& path);

// Whether a file at this path lies directly in one of the Windows folders
// that other programs load files from (the Windows folder, System,
// System32, SysWOW64, drivers, Fonts, inf).
bool InWindowsSystemFolder(const std::string& path);

// Whether the path lies below a folder that only administrators may change
// on a standard installation (Program Files and Program Files (x86), the
// Windows folder except its Temp).
bool InProtectedFolder(const std::string& path);

}  // namespace vp
