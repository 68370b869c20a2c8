// A snapshot: what one machine held under chosen folders and registry keys
// at one moment, as a sorted text file with one entry a line (see
// docs/snapshot.md). Two snapshots around an installer run say what the
// installer did; diff.h turns that into a manifest.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vp {

struct SnapFile {
  std::string path;
  uint64_t size = 0;
  uint64_t writeTime = 0;  // FILETIME ticks, UTC
  bool hasVersion = false;
  uint32_t versionMS = 0, versionLS = 0;
};

struct SnapValue {
  std::string key;  // "HKLM\\Software\\App"
  std::string name;
  uint32_t type = 0;  // REG_SZ = 1, ...
  std::string data;   // the bytes as the registry holds them
};

struct SnapShared {
  std::string path;  // also the value name under SharedDLLs
  uint32_t count = 0;
};

// A file operation Windows carries out at the next restart: FROM renamed
// to TO, or deleted where TO is empty.
struct SnapRename {
  std::string from, to;
};

struct Snapshot {
  std::vector<std::string> fileRoots, keyRoots, excludes;  // what was looked at
  std::vector<std::string> topRoots;  // folders recorded with their own entries only (each fixed drive's top)
  uint64_t excluded = 0;              // entries passed over by an exclude
  std::vector<std::string> directories;
  std::vector<SnapFile> files;
  std::vector<std::string> keys;
  std::vector<SnapValue> values;
  std::vector<SnapShared> shared;
  std::vector<SnapRename> renames;  // pending until the next restart, in the system's order
  // 64-bit Windows: the keys of the 64-bit registry view that the 32-bit
  // view does not show (the keys both views share are in `keys` already).
  std::vector<std::string> keyRoots64, keys64;
  std::vector<SnapValue> values64;
};

extern const char kSnapshotHeader[];  // "vemo-snapshot 1"
extern const char kSharedDllsKey[];   // "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs"
extern const char kServicesKey[];     // "HKLM\\System\\CurrentControlSet\\Services", a default root

std::string WriteSnapshot(const Snapshot& s);
// False with "line N: ..." in `error` for text that is not a snapshot of a
// version this tool reads.
bool ReadSnapshot(const std::string& text, Snapshot& s, std::string& error);

// One field of a line: '%', control bytes, bytes from 0x7F on and a
// trailing space become %XX, so a line is plain ASCII without TABs.
std::string EscapeField(const std::string& bytes);
bool UnescapeField(const std::string& field, std::string& bytes);

// Registry key paths start with a root: HKCR, HKCU, HKLM, HKU, or the long
// HKEY_... names. The index follows the package's root order (HKCR, HKCU,
// HKLM, HKU); -1 for anything else. `rest` is what follows the root's
// backslash (empty for the root itself).
int KeyRootIndex(const std::string& keyPath, std::string* rest = nullptr);
// "HKEY_LOCAL_MACHINE\\x" -> "HKLM\\x"; false when the root is not known.
bool NormalizeKeyPath(const std::string& keyPath, std::string& out);

// ASCII letters folded to lower case: Windows compares names that way.
std::string FoldCase(const std::string& s);

// Exclude patterns: `*` matches any run of bytes (backslashes too), `?`
// one byte, letter case is ignored. A pattern that matches a path also
// covers everything beneath it.
bool MatchPattern(const std::string& pattern, const std::string& text);
bool Excluded(const std::vector<std::string>& patterns, const std::string& path);

// The same patterns, prepared once for many paths: each folded, its literal
// start kept apart, so that most patterns are ruled out by a few bytes.
class ExcludeList {
 public:
  explicit ExcludeList(const std::vector<std::string>& patterns);
  // The path itself (for a walk, which does not enter what it leaves out).
  bool matches(const std::string& path) const;
  // The path or one of its parents.
  bool covers(const std::string& path) const;

 private:
  struct Pattern {
    std::string folded;
    size_t head = 0;      // bytes before the first wildcard
    bool suffix = false;  // "*" and then no other wildcard
    bool fixed = false;   // no "*": it matches text of its own length only
  };
  bool match(const Pattern& p, const char* text, size_t length) const;
  std::vector<Pattern> patterns_;
};
// Volatile places that change without any installer (docs/snapshot.md):
// each a full path (the drive a `?`), never a folder's name wherever it
// lies, so that a product's own Temp folder is recorded. The snapshot adds
// the folders this machine's system names (its temp folders, the user's
// Recent folder) and records them as `exclude` lines.
const std::vector<std::string>& DefaultExcludes();

// The registry's list of operations pending a restart
// (PendingFileRenameOperations, REG_MULTI_SZ: pairs of `\??\FROM`, `TO`
// or "" for a deletion, a `!` before TO allowing it to replace a file).
std::vector<SnapRename> ParsePendingRenames(const std::string& multiString);
// The `[rename]` section of wininit.ini (the 95 family), as
// GetPrivateProfileSection gives it: `TO=FROM` lines, TO `NUL` for a
// deletion, each NUL-terminated.
std::vector<SnapRename> ParseWininitRenames(const std::string& section);

// The text after ` -- ` in a command line that the C runtime split into
// `..., "--", command...`, when that text splits into exactly `command`:
// what the installer is to get as typed (NSIS takes `/D=C:\My Dir`
// unquoted, to the end of the line). Otherwise `command` quoted the usual
// way, each argument coming apart again as it is.
std::string InstallerCommandLine(const std::string& ownCommandLine, const std::vector<std::string>& command);
// `args` joined and quoted for the C runtime's splitting.
std::string QuoteCommandLine(const std::vector<std::string>& args);

const char* RegTypeName(uint32_t type);  // "REG_SZ", ...; null for others

}  // namespace vp
