// A snapshot: what one machine held under chosen folders and registry keys
// at one moment, as a sorted text file with one entry a line (see
// docs/snapshot.md). Two snapshots around an installer run say what the
// installer did; diff.h turns that into a manifest.
#pragma once

#include <stdint.h>

#include <stdio.h>

#include <functional>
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

// The lines of one snapshot as a walk finds them: each entry becomes its
// line at once, kept in one arena (no object per entry), sorted once and
// written out in pieces. A machine's snapshot costs about its file's size.
class SnapshotLines {
 public:
  std::vector<std::string> fileRoots, keyRoots, excludes;  // what was looked at
  std::vector<std::string> topRoots, keyRoots64;           // as in Snapshot
  uint64_t excluded = 0;                                   // entries passed over by an exclude
  uint64_t directories = 0, files = 0, keys = 0, values = 0, shared = 0, renames = 0, keys64 = 0, values64 = 0;

  SnapshotLines() = default;
  SnapshotLines(const SnapshotLines&) = delete;
  SnapshotLines& operator=(const SnapshotLines&) = delete;
  ~SnapshotLines() { clear(); }

  void directory(const std::string& path);
  void file(const SnapFile& f);
  void key(const std::string& path);
  void value(const std::string& key, const char* name, size_t nameLength, uint32_t type, const char* data,
             size_t dataLength);
  void value(const SnapValue& v) { value(v.key, v.name.data(), v.name.size(), v.type, v.data.data(), v.data.size()); }
  void sharedCount(const std::string& path, uint32_t count);
  void rename(const SnapRename& r);  // in the system's order
  // The 64-bit registry view's own keys and values (64-bit Windows).
  void key64(const std::string& path);
  void value64(const std::string& key, const char* name, size_t nameLength, uint32_t type, const char* data,
               size_t dataLength);

  // The whole file, header and sorted entries, handed to `put` in pieces
  // of up to about a megabyte; false as soon as `put` is.
  bool write(const std::function<bool(const char*, size_t)>& put);
  std::string text();
  // The memory back; the counts and the header stay.
  void clear();

 private:
  // A value line of either view: `kind` is "value" or "value64".
  void pathLine(const char* kind, const std::string& path);  // "KIND\tPATH"
  void valueLine(const char* kind, const std::string& key, const char* name, size_t nameLength, uint32_t type,
                 const char* data, size_t dataLength);
  void keep();  // line_ into the arena
  std::string line_;
  std::vector<char*> chunks_;
  size_t chunkUsed_ = 0, chunkSize_ = 0;
  std::vector<const char*> lines_;  // NUL-terminated, in the arena
};

std::string WriteSnapshot(const Snapshot& s);
// False with "line N: ..." in `error` for text that is not a snapshot of a
// version this tool reads. Takes the entries in any order (for snapshots
// made by hand); diff reads through SnapshotReader, which does not.
bool ReadSnapshot(const std::string& text, Snapshot& s, std::string& error);

// Their order in the file.
enum class SnapKind { kDir, kFile, kKey, kKey64, kRename, kShared, kValue, kValue64 };
const int kSnapKinds = 8;

// One entry line, its fields read. The fields of another kind keep what
// they held.
struct SnapEntry {
  SnapKind kind = SnapKind::kDir;
  std::string path;  // dir, file, key, shared: the path; value: its key; rename: from
  std::string name;  // value: the value's name; rename: to (empty: deleted)
  uint64_t size = 0, writeTime = 0;
  bool hasVersion = false;
  uint32_t versionMS = 0, versionLS = 0;
  uint32_t type = 0;
  std::string data;
  uint32_t count = 0;  // shared: the count; rename: its number
  size_t line = 0;     // its line number
  // Inside the roots its snapshot names (a strict reader refuses the rest;
  // without roots of its kind, anything is).
  bool inRoots = true;
  // The line, in the reader's keeping until its next entry.
  const char* text = nullptr;
  size_t length = 0;
  // What names the entry: the line's first bytes, up to the fields that
  // describe it (kind and path; and the name of a value). Two snapshots'
  // entries compare by it, in the order of the file.
  size_t identity = 0;
  // The fields after the identity are read on demand (describe()): where
  // two lines are the same, one reading does for both.
  bool described = false;
  uint32_t fieldStart[5] = {}, fieldEnd[5] = {};
  // Its line is byte for byte the line of the entry next() was handed: the
  // reading was taken over from that one, not made again.
  bool twin = false;
};

// A snapshot read one line at a time, from a file or a text, in a buffer of
// its own size. Strict (for diff): the entries in the order the writer
// gives them, none twice, each inside a root the header names; a fault says
// "line N: ...".
class SnapshotReader {
 public:
  SnapshotReader(FILE* file, const std::string& name, bool strict);
  SnapshotReader(const std::string& text, bool strict);
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;

  // Reads up to the first entry: the header lines.
  bool open(std::string& error);
  // The two readers of a merge, both open: where both are strict and name
  // the same roots, a line of the same bytes as the other's entry lies
  // inside them as that one does, and is not looked at again.
  void pair(const SnapshotReader& other);
  std::vector<std::string> fileRoots, keyRoots, excludes, topRoots, keyRoots64;
  uint64_t excluded = 0;

  // The next entry, its path (and a value's name) read; false at the end
  // (error empty) or on a fault. `other`, when given, is the entry the
  // other snapshot of a merge holds: a line of the same bytes (the usual
  // case) takes over its reading, and is checked here only for what
  // depends on this file (its order, repeats and roots).
  bool next(SnapEntry& e, std::string& error, const SnapEntry* other = nullptr);
  // The rest of its fields; false with "line N: ..." for one that is bad.
  bool describe(SnapEntry& e, std::string& error) const;
  bool failAt(size_t line, std::string& error, const std::string& why) const;

 private:
  // `expect`: a line this one may repeat.
  bool getLine(const char*& p, size_t& n, const SnapEntry* expect = nullptr);
  bool fail(std::string& error, const std::string& why) const { return failAt(number_, error, why); }
  // 1: an entry in `e`; 0: a header line taken; -1: a fault.
  int parse(const char* p, size_t n, SnapEntry& e, std::string& error, const SnapEntry* other = nullptr);
  // The checks and keeping of an entry whose fields are read.
  // `inside`: known to lie inside the roots.
  int take(const char* p, size_t n, SnapEntry& e, size_t identity, bool inside, std::string& error);
  bool inRoots(const SnapEntry& e) const;

  FILE* file_ = nullptr;
  const std::string* text_ = nullptr;
  std::string name_;
  bool strict_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  size_t number_ = 0;
  std::vector<std::string> fields_;
  std::string scratch_;
  bool pending_ = false;  // open() read the first entry already
  SnapEntry first_;
  // The line of the last entry (the one the caller holds), where it lies
  // in the text or the buffer: a refill keeps it, for the next line's order.
  size_t keptAt_ = 0, keptLength_ = 0;
  size_t previousLine_ = 0;
  SnapKind previousKind_ = SnapKind::kDir;
  size_t previousIdentity_ = 0;  // bytes of the last entry's line that name it
  mutable std::string field_;
  std::vector<std::string> foldedDirRoots_, foldedKeyRoots_, foldedTopRoots_, foldedKeyRoots64_;
  bool pairedRoots_ = false;  // pair(): the other reader's roots are these
};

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
// Whether a key path is in that form already (as the walk writes them).
bool ShortKeyForm(const std::string& keyPath);

// ASCII letters folded to lower case: Windows compares names that way.
std::string FoldCase(const std::string& s);
// Whether `path` is `root` or lies beneath it, letter case aside.
bool AtOrUnder(const std::string& path, const std::string& root);
// A path without the separators at its end; a drive's top keeps its own
// ("C:\").
std::string TrimSlash(std::string path);
// The same for the eight bytes of a word, all at once.
uint64_t FoldWord(uint64_t w);
// How many of their first n bytes two texts share at their start.
size_t CommonPrefix(const char* a, const char* b, size_t n);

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
  bool matches(const std::string& path) const { return matches(path.data(), path.size()); }
  bool matches(const char* path, size_t length) const;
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
  // Most patterns have no `*` and match text of their own length alone:
  // those are found by the length, the rest (loose_) are each tried.
  struct Fixed {
    uint32_t length, index;
  };
  std::vector<Fixed> fixed_;  // by length
  std::vector<uint32_t> loose_;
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
