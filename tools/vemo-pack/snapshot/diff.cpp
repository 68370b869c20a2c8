#include "snapshot/diff.h"

#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "manifest/manifest.h"
#include "manifest/well_known.h"

namespace vp {

namespace {

using Json = nlohmann::ordered_json;

const char kCannotRestoreFile[] =
    ": it was there before and the installer changed it; an uninstall cannot give the old file back (save a copy "
    "and name it under \"backups\" to have the uninstaller restore it)";
const char kCannotRestoreValue[] =
    ": it was there before and the installer changed its data; an uninstall cannot give the old data back, so the "
    "value is not listed and stays as the installer left it";

std::string valueName(const std::string& key, const std::string& name) { return key + " value \"" + name + "\""; }

// The registry part of the manifest: a tree per root, keys that appeared
// marked for deletion, the keys around them that were there kept.
class RegistryTree {
 public:
  // `added`: the folded paths of the keys that appeared.
  explicit RegistryTree(const std::unordered_set<std::string>& added) : added_(added) { nodes_.resize(kRootCount); }

  // The node of a key, made with its parents as needed. `own`: whether the
  // key itself is its program's own, where the caller knows.
  size_t node(const std::string& keyPath, const bool* own = nullptr) {
    std::string rest;
    int root = KeyRootIndex(keyPath, &rest);
    size_t at = (size_t)root;
    std::string prefix = kShortRootNames[root];
    size_t start = 0;
    while (start < rest.size()) {
      size_t slash = rest.find('\\', start);
      if (slash == std::string::npos) slash = rest.size();
      std::string name = rest.substr(start, slash - start);
      prefix += "\\" + name;
      std::string folded = FoldCase(prefix);
      auto found = index_.find(folded);
      if (found != index_.end()) {
        at = found->second;
      } else {
        Node n;
        n.name = name;
        n.remove = added_.count(folded) != 0 &&
                   (own && slash == rest.size() ? *own : ClassifyKey(root, rest.substr(0, slash)).role == KeyRole::own);
        nodes_.push_back(n);
        size_t made = nodes_.size() - 1;
        nodes_[at].children.push_back(made);
        index_.emplace(folded, made);
        at = made;
      }
      start = slash + 1;
    }
    return at;
  }

  void addValue(const std::string& keyPath, const std::string& name) {
    pack::RegValue v;
    v.name = name;
    v.deleteValue = 1;
    nodes_[node(keyPath)].values.push_back(v);
  }

  bool empty() const {
    for (uint32_t r = 0; r < kRootCount; ++r)
      if (!nodes_[r].children.empty() || !nodes_[r].values.empty()) return false;
    return true;
  }

  void into(pack::RegRoots& roots) const {
    for (uint32_t r = 0; r < kRootCount; ++r) fill(nodes_[r], roots.root[r]);
  }

 private:
  struct Node {
    std::string name;
    bool remove = false;
    std::vector<pack::RegValue> values;
    std::vector<size_t> children;
  };

  void fill(const Node& n, pack::RegKey& key) const {
    key.name = n.name;
    key.deleteKey = n.remove ? 1 : 0;
    key.values = n.values;
    key.subkeys.resize(n.children.size());
    for (size_t i = 0; i < n.children.size(); ++i) fill(nodes_[n.children[i]], key.subkeys[i]);
  }

  const std::unordered_set<std::string>& added_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, size_t> index_;
};

void compareRoots(const std::vector<std::string>& a, const std::vector<std::string>& b, const char* what,
                  const char* aName, const char* bName, std::vector<std::string>& warnings) {
  std::unordered_set<std::string> inB;
  for (const std::string& r : b) inB.insert(FoldCase(r));
  for (const std::string& r : a)
    if (!inB.count(FoldCase(r)))
      warnings.push_back(std::string(aName) + " looked at the " + what + " " + r + " and " + bName +
                         " did not: what lies there is compared against nothing");
}

// The parent folder of a path, as a root names it ("C:\\" for a drive's top).
std::string parentFolder(const std::string& path) {
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return "";
  return slash == 2 && path[1] == ':' ? path.substr(0, 3) : path.substr(0, slash);
}

bool isUninstallParent(const std::string& key) {
  return MatchPattern("HK??\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", key) ||
         MatchPattern("HK??\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", key);
}

// Whether a "." or ".." stands between separators ('\\' or '/') or the
// path's ends. Each dot is looked at where it lies: most paths have a few,
// in names like "a.dll", and no folder made of dots.
bool hasDots(const std::string& path) {
  const char* p = path.data();
  size_t n = path.size();
  auto edge = [&](size_t i) { return i == n || p[i] == '\\' || p[i] == '/'; };
  for (const char* dot = (const char*)memchr(p, '.', n); dot;
       dot = (const char*)memchr(dot + 1, '.', n - (size_t)(dot + 1 - p))) {
    size_t i = (size_t)(dot - p);
    if (i > 0 && !edge(i - 1)) continue;
    if (edge(i + 1) || (p[i + 1] == '.' && edge(i + 2))) return true;
  }
  return false;
}

bool equalFolded(const std::string& text, const std::string& folded) {
  if (text.size() != folded.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c) != folded[i]) return false;
  }
  return true;
}

// A path's hash, letter case folded, eight bytes at a time.
uint64_t pathHash(const std::string& path) {
  const uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t h = path.size() * kMultiplier;
  auto mix = [&](uint64_t w) {
    h = (h ^ FoldWord(w)) * kMultiplier;
    h ^= h >> 29;
  };
  size_t i = 0;
  for (; i + 8 <= path.size(); i += 8) {
    uint64_t w;
    memcpy(&w, path.data() + i, 8);
    mix(w);
  }
  if (i < path.size()) {
    uint64_t w = 0;
    memcpy(&w, path.data() + i, path.size() - i);
    mix(w);
  }
  return h;
}

// Whether the excludes cover a path, for paths that come sorted: a path
// is covered when it or a parent matches, and what the last paths shared
// with this one has been looked at already. (A parent is the path up to a
// backslash.)
class CoverCache {
 public:
  explicit CoverCache(const ExcludeList& list) : list_(list) {}
  bool covers(const std::string& path) {
    const char* p = path.data();
    size_t n = path.size();
    if (hasCovered_ && n > covered_.size() && p[covered_.size()] == '\\' &&
        memcmp(p, covered_.data(), covered_.size()) == 0)
      return true;
    // The parents that `clear_` shares with the path match nothing: `clear_`
    // and every parent of it were looked at and found clear.
    size_t known = 0;
    if (hasClear_) {
      size_t c = CommonPrefix(p, clear_.data(), std::min(n, clear_.size()));
      if (c == n && c == clear_.size()) return false;
      // The longest shared parent: up to a backslash of both, or all of
      // `clear_` where the path goes on beneath it.
      if (c == clear_.size() && p[c] == '\\') {
        known = c;
      } else {
        while (c > 0 && p[c - 1] != '\\') --c;
        known = c > 0 ? c - 1 : 0;
      }
    }
    // Each parent beneath the known one, and the path itself.
    for (size_t end = known + 1; end <= n;) {
      const char* slash = (const char*)memchr(p + end, '\\', n - end);
      end = slash ? (size_t)(slash - p) : n;
      if (list_.matches(p, end)) {
        covered_.assign(p, end);
        hasCovered_ = true;
        return true;
      }
      ++end;
    }
    clear_ = path;
    hasClear_ = true;
    return false;
  }

 private:
  const ExcludeList& list_;
  std::string covered_, clear_;  // a path the excludes cover; one they do not
  bool hasCovered_ = false, hasClear_ = false;
};

bool isRegistry(SnapKind kind) {
  return kind == SnapKind::kKey || kind == SnapKind::kValue || kind == SnapKind::kKey64 || kind == SnapKind::kValue64;
}

// One entry as the diff keeps it: what it names, its key in the short form.
struct Kept {
  SnapEntry e;
  std::string key;  // keys and values: the key path with its short root
  bool paired = false;
  size_t count = 0;  // a new count: its place among the counts of AFTER
};

std::string foldedIdentity(const Kept& k) {
  std::string id = std::to_string((int)k.e.kind) + '\t';
  SnapKind kind = k.e.kind;
  id += FoldCase(isRegistry(kind) ? k.key : k.e.path);
  if (kind == SnapKind::kValue || kind == SnapKind::kValue64) id += '\t' + FoldCase(k.e.name);
  return id;
}

// The merge's side of the diff: each entry once, with its counterpart in
// the other snapshot when there is one. Only what changed is kept, so that
// memory follows the size of the change, not of the machine.
class Merge {
 public:
  // What either walk left out (the machine's temp folders among them) is
  // left out of both.
  Merge(const DiffOptions& options, const SnapshotReader& before, const SnapshotReader& after, DiffResult& result)
      : excludes_(patterns(options, before, after)),
        caches_{CoverCache(excludes_), CoverCache(excludes_)},
        r_(result),
        leaveOut_(options.leaveOut) {}

  // An entry of BEFORE, of AFTER, or of both (the same identity; `same`
  // when their lines are alike too); the other side null.
  void entry(const SnapEntry* before, const SnapEntry* after, bool same) {
    const SnapEntry& e = before ? *before : *after;
    // The system's list of renames pending a restart: few, kept whole.
    if (e.kind == SnapKind::kRename) {
      if (before) renamesBefore_.push_back({before->path, before->name});
      if (after) renamesAfter_.push_back({after->path, after->name});
      return;
    }
    if (!leaveOut_.empty() && (e.kind == SnapKind::kDir || e.kind == SnapKind::kFile))
      for (const std::string& root : leaveOut_)
        if (AtOrUnder(e.path, root)) return;
    // A line that lies outside what the snapshot says it looked at, or that
    // climbs out of it, is no record of that place: it is left out. (A
    // strict reader has refused the first kind already.)
    if (e.kind != SnapKind::kRename && hasDots(e.path)) {
      if (before) ++strayBefore_;
      if (after) ++strayAfter_;
      return;
    }
    if (before && !before->inRoots) ++strayBefore_;
    if (after && !after->inRoots) ++strayAfter_;
    if ((before && !before->inRoots) || (after && !after->inRoots)) {
      if (before && after && before->inRoots) entry(before, nullptr, false);
      if (before && after && after->inRoots) entry(nullptr, after, false);
      return;
    }
    const std::string* path = subject(e);
    if (!path) return;
    // The same path on both sides: both excluded.
    if (caches_[before ? 0 : 1].covers(*path)) {
      if (before) ++r_.excludedBefore;
      if (after) ++r_.excludedAfter;
      return;
    }
    if (e.kind == SnapKind::kFile && before) fileHashes_.push_back(pathHash(before->path));
    if (before && after) {
      if (!same) compare(*before, *after);
      return;
    }
    Kept k;
    k.e = e;
    if (isRegistry(e.kind)) k.key = *keyOf_;
    if (after && e.kind == SnapKind::kShared) {
      k.count = sharedAfter_.size();
      sharedAfter_.push_back({e.path, e.count, 0, false});
    }
    (before ? removed_ : added_)[(int)e.kind].push_back(std::move(k));
  }

  void finish(const SnapshotReader& before, const SnapshotReader& after, const std::string& product);

 private:
  static std::vector<std::string> patterns(const DiffOptions& options, const SnapshotReader& before,
                                           const SnapshotReader& after) {
    std::vector<std::string> p = options.excludes;
    if (options.defaultExcludes) p.insert(p.end(), DefaultExcludes().begin(), DefaultExcludes().end());
    for (const SnapshotReader* s : {&before, &after}) p.insert(p.end(), s->excludes.begin(), s->excludes.end());
    return p;
  }

  // The path the excludes look at; null for an entry diff passes over.
  const std::string* subject(const SnapEntry& e) {
    bool key = e.kind == SnapKind::kKey || e.kind == SnapKind::kKey64;
    if (!key && e.kind != SnapKind::kValue && e.kind != SnapKind::kValue64) return &e.path;
    // The walk writes keys in the short form: those need no copy.
    if (ShortKeyForm(e.path))
      keyOf_ = &e.path;
    else if (NormalizeKeyPath(e.path, key_))
      keyOf_ = &key_;
    else
      return nullptr;
    if (key) return keyOf_;
    // The counts have entries of their own; their values would only repeat them.
    if (equalFolded(*keyOf_, sharedKey_)) return nullptr;
    valuePath_.assign(*keyOf_);
    valuePath_ += '\\';
    valuePath_ += e.name;
    return &valuePath_;
  }

  // Two entries that name the same thing.
  void compare(const SnapEntry& b, const SnapEntry& a) {
    switch (a.kind) {
      case SnapKind::kFile:
        // The write time alone is a change too: the installer rewrote the file.
        if (b.size != a.size || b.writeTime != a.writeTime || b.hasVersion != a.hasVersion ||
            b.versionMS != a.versionMS || b.versionLS != a.versionLS)
          changedFiles_.push_back("changed file " + a.path + kCannotRestoreFile);
        break;
      case SnapKind::kValue:
        if (b.type != a.type || b.data != a.data)
          changedValues_.push_back("changed " + valueName(*keyOf_, a.name) + kCannotRestoreValue);
        break;
      case SnapKind::kValue64:
        if (b.type != a.type || b.data != a.data)
          changedValues64_.push_back("changed " + valueName(*keyOf_, a.name) + " in the 64-bit registry view" +
                                     kCannotRestoreValue);
        break;
      case SnapKind::kShared:
        if (b.count != a.count) sharedAfter_.push_back({a.path, a.count, b.count, true});
        break;
      default:
        break;
    }
  }

  // Entries that differ in letter case alone (or a key's root spelled
  // long) are one entry: they are paired here, after the merge.
  void pairUp(int kind);

  struct Count {
    std::string path;
    uint32_t count, was;
    bool hadCount;
  };

  ExcludeList excludes_;
  CoverCache caches_[2];
  DiffResult& r_;
  const std::string sharedKey_ = FoldCase(kSharedDllsKey);
  // The key of the last key or value looked at, in the short form: its
  // path, or key_ made from it.
  std::string key_, valuePath_;
  const std::string* keyOf_ = &key_;
  // What only the whole change shows, after the merge.
  void pendingRenames(const SnapshotReader& after);
  void servicesAndTasks();
  void newTopFolders(const SnapshotReader& after);
  void uninstallEntries();
  void view64(const SnapshotReader& before, const SnapshotReader& after);
  // Sorted at the first question: few diffs ask any.
  bool wasFile(const std::string& path) {
    if (!hashesSorted_) std::sort(fileHashes_.begin(), fileHashes_.end());
    hashesSorted_ = true;
    return std::binary_search(fileHashes_.begin(), fileHashes_.end(), pathHash(path));
  }

  std::vector<Kept> added_[kSnapKinds], removed_[kSnapKinds];
  std::vector<SnapRename> renamesBefore_, renamesAfter_;
  std::vector<std::string> leaveOut_;
  uint64_t strayBefore_ = 0, strayAfter_ = 0;
  std::vector<std::string> changedValues64_;
  std::vector<uint64_t> fileHashes_;  // every file of BEFORE
  bool hashesSorted_ = false;
  std::vector<std::string> changedFiles_, changedValues_;
  std::vector<Count> sharedAfter_;  // raised, lowered and new counts, in AFTER's order
};

void Merge::pairUp(int kind) {
  std::unordered_map<std::string, size_t> gone;
  for (size_t i = 0; i < removed_[kind].size(); ++i) gone.emplace(foldedIdentity(removed_[kind][i]), i);
  if (gone.empty()) return;
  for (Kept& a : added_[kind]) {
    auto found = gone.find(foldedIdentity(a));
    if (found == gone.end() || removed_[kind][found->second].paired) continue;
    Kept& b = removed_[kind][found->second];
    a.paired = b.paired = true;
    keyOf_ = &a.key;
    if (kind == (int)SnapKind::kShared) {
      sharedAfter_[a.count].was = b.e.count;
      sharedAfter_[a.count].hadCount = true;
    } else {
      compare(b.e, a.e);
    }
  }
}

void Merge::finish(const SnapshotReader& before, const SnapshotReader& after, const std::string& product) {
  r_.excludedBefore += before.excluded;
  r_.excludedAfter += after.excluded;
  std::vector<std::string>& warn = r_.warnings;
  auto kept = [&](const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    for (const std::string& r : roots) {
      bool left = false;
      for (const std::string& l : leaveOut_) left = left || AtOrUnder(r, l);
      if (!left) out.push_back(r);
    }
    return out;
  };
  std::vector<std::string> beforeRoots = kept(before.fileRoots), afterRoots = kept(after.fileRoots);
  compareRoots(beforeRoots, afterRoots, "folder", "BEFORE", "AFTER", warn);
  compareRoots(afterRoots, beforeRoots, "folder", "AFTER", "BEFORE", warn);
  compareRoots(before.keyRoots, after.keyRoots, "key", "BEFORE", "AFTER", warn);
  compareRoots(after.keyRoots, before.keyRoots, "key", "AFTER", "BEFORE", warn);
  compareRoots(before.topRoots, after.topRoots, "drive top", "BEFORE", "AFTER", warn);
  compareRoots(after.topRoots, before.topRoots, "drive top", "AFTER", "BEFORE", warn);
  for (int side = 0; side < 2; ++side)
    if (uint64_t stray = side ? strayAfter_ : strayBefore_)
      warn.push_back(std::to_string(stray) + " entries of " + (side ? "AFTER" : "BEFORE") +
                     " lie outside the folders and keys it recorded, or name a \".\" or \"..\" folder: left out, "
                     "as no uninstall may act on them");
  for (int kind = 0; kind < kSnapKinds; ++kind) pairUp(kind);

  // Shared counts first: a file the installer registered is released
  // through its count, not deleted outright.
  const int kShared = (int)SnapKind::kShared;
  std::unordered_set<std::string> sharedPaths;
  for (const Count& h : sharedAfter_) {
    if (h.count == h.was) continue;
    std::string what = "SharedDLLs count of " + h.path;
    if (h.count < h.was) {
      warn.push_back(what + " fell from " + std::to_string(h.was) + " to " + std::to_string(h.count) +
                     ": an uninstall cannot raise it back");
      continue;
    }
    if (!h.hadCount && wasFile(h.path)) {
      // The uninstaller deletes a shared file whose count it finds at 1:
      // here that would take away a file that was there before.
      warn.push_back(what +
                     " appeared, but the file was there before: not listed under \"shared\", so the "
                     "uninstaller leaves the file and its count alone");
      continue;
    }
    if (h.count - h.was > 1)
      warn.push_back(what + " rose by " + std::to_string(h.count - h.was) +
                     ": listed once under \"shared\", and the uninstaller lowers it by one");
    r_.model.shared.push_back(h.path);
    sharedPaths.insert(FoldCase(h.path));
  }
  for (const Kept& h : removed_[kShared])
    if (!h.paired) warn.push_back("SharedDLLs count of " + h.e.path + " was deleted by the installer");

  // Files.
  for (const Kept& f : added_[(int)SnapKind::kFile])
    if (!f.paired && !sharedPaths.count(FoldCase(f.e.path))) r_.model.files.push_back(f.e.path);
  warn.insert(warn.end(), changedFiles_.begin(), changedFiles_.end());
  for (const Kept& f : removed_[(int)SnapKind::kFile])
    if (!f.paired) warn.push_back("file deleted by the installer: " + f.e.path);

  // Directories.
  std::vector<std::string> newDirs;
  // A folder of the system or the shell that an installer made first is
  // still not the installation's to remove.
  for (const Kept& d : added_[(int)SnapKind::kDir])
    if (!d.paired && SystemFolder(d.e.path).empty()) newDirs.push_back(d.e.path);
  r_.model.directories = DeepestFirst(newDirs);
  for (const Kept& d : removed_[(int)SnapKind::kDir])
    if (!d.paired) warn.push_back("directory deleted by the installer: " + d.e.path);

  // Keys and values.
  std::unordered_set<std::string> newKeys, deletedKeys;
  for (const Kept& k : added_[(int)SnapKind::kKey])
    if (!k.paired) newKeys.insert(FoldCase(k.key));
  RegistryTree tree(newKeys);
  // The counts' key belongs to every program that counts on a shared file:
  // an installer that made it first does not own it.
  // Nor is a key that other programs share (Environment, Run, Uninstall,
  // Classes\Installer ...): its values are listed one by one instead.
  for (const Kept& k : added_[(int)SnapKind::kKey]) {
    if (k.paired || equalFolded(k.key, sharedKey_)) continue;
    std::string rest;
    int root = KeyRootIndex(k.key, &rest);
    const bool own = root < 0 || ClassifyKey(root, rest).role == KeyRole::own;
    if (!own) continue;
    tree.node(k.key, &own);
    ++r_.newKeys;
  }
  for (const Kept& k : removed_[(int)SnapKind::kKey])
    if (!k.paired) {
      warn.push_back("key deleted by the installer: " + k.e.path);
      deletedKeys.insert(FoldCase(k.key));
    }
  for (const Kept& v : added_[(int)SnapKind::kValue])
    if (!v.paired) {
      tree.addValue(v.key, v.e.name);
      ++r_.newValues;
    }
  warn.insert(warn.end(), changedValues_.begin(), changedValues_.end());
  // A value of a deleted key has been named with its key.
  for (const Kept& v : removed_[(int)SnapKind::kValue])
    if (!v.paired && !deletedKeys.count(FoldCase(v.key)))
      warn.push_back(valueName(v.key, v.e.name) + " deleted by the installer");
  if (!tree.empty()) {
    r_.model.hasRegistry = true;
    pack::RegRoots roots;
    tree.into(roots);
    r_.model.registry = RegTree::FromRoots(roots);
  }
  r_.model.productName = product;
  pendingRenames(after);
  servicesAndTasks();
  newTopFolders(after);
  uninstallEntries();
  view64(before, after);
}

// The 64-bit registry view (64-bit Windows). The uninstaller is a 32-bit
// program whose registry calls reach the 32-bit view only, so what the
// installer added here stays behind: each new key (with all beneath it) and
// each key that gained values is an error, for the author to know before
// shipping. What changed or went is a warning, as in the 32-bit view.
void Merge::view64(const SnapshotReader& before, const SnapshotReader& after) {
  compareRoots(before.keyRoots64, after.keyRoots64, "64-bit view key", "BEFORE", "AFTER", r_.warnings);
  compareRoots(after.keyRoots64, before.keyRoots64, "64-bit view key", "AFTER", "BEFORE", r_.warnings);
  r_.warnings.insert(r_.warnings.end(), changedValues64_.begin(), changedValues64_.end());
  std::unordered_set<std::string> newKeys, goneKeys;
  for (const Kept& k : added_[(int)SnapKind::kKey64])
    if (!k.paired) newKeys.insert(FoldCase(k.key));
  for (const Kept& k : removed_[(int)SnapKind::kKey64])
    if (!k.paired) goneKeys.insert(FoldCase(k.key));
  // Each new key's topmost new ancestor, and what lies beneath each such top.
  std::unordered_map<std::string, size_t> topIndex;
  std::vector<std::string> tops;
  std::vector<std::pair<uint64_t, uint64_t>> beneath;  // keys, values
  auto topOf = [&](const std::string& key) {
    std::string top = key;
    for (std::string up = parentFolder(key); !up.empty() && newKeys.count(FoldCase(up)); up = parentFolder(up))
      top = up;
    return top;
  };
  for (const Kept& k : added_[(int)SnapKind::kKey64]) {
    if (k.paired) continue;
    std::string top = topOf(k.key);
    auto made = topIndex.emplace(FoldCase(top), tops.size());
    if (made.second) tops.push_back(top), beneath.push_back({0, 0});
    if (FoldCase(top) != FoldCase(k.key)) ++beneath[made.first->second].first;
  }
  std::vector<std::string> gainedKeys;  // keys that were there and gained values
  std::unordered_map<std::string, std::vector<std::string>> gained;
  for (const Kept& v : added_[(int)SnapKind::kValue64]) {
    if (v.paired) continue;
    if (newKeys.count(FoldCase(v.key))) {
      auto top = topIndex.find(FoldCase(topOf(v.key)));
      if (top != topIndex.end()) ++beneath[top->second].second;
      continue;
    }
    auto& names = gained[FoldCase(v.key)];
    if (names.empty()) gainedKeys.push_back(v.key);
    names.push_back("\"" + v.e.name + "\"");
  }
  const char kUnreachable[] =
      ": the uninstaller, a 32-bit program, reaches the 32-bit registry view only, so the manifest cannot remove "
      "it and it stays behind after the uninstall";
  for (size_t i = 0; i < tops.size(); ++i) {
    auto counted = [](uint64_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    std::string what = beneath[i].first || beneath[i].second ? " (with " + counted(beneath[i].first, "key") + " and " +
                                                                   counted(beneath[i].second, "value") + " beneath it)"
                                                             : "";
    r_.errors.push_back("the key " + tops[i] + " appeared in the 64-bit registry view" + what + kUnreachable);
  }
  for (const std::string& k : gainedKeys) {
    std::string names;
    for (const std::string& n : gained[FoldCase(k)]) names += (names.empty() ? "" : ", ") + n;
    r_.errors.push_back("the key " + k + " of the 64-bit registry view gained the values " + names + kUnreachable);
  }
  for (const Kept& k : removed_[(int)SnapKind::kKey64])
    if (!k.paired) r_.warnings.push_back("key deleted by the installer in the 64-bit registry view: " + k.e.path);
  for (const Kept& v : removed_[(int)SnapKind::kValue64])
    if (!v.paired && !goneKeys.count(FoldCase(v.key)))
      r_.warnings.push_back(valueName(v.key, v.e.name) + " deleted by the installer in the 64-bit registry view");
}

// Replacements and deletions that wait for a restart: the manifest names
// the files as they will be after it, since that is what the uninstaller
// will find.
void Merge::pendingRenames(const SnapshotReader& after) {
  std::unordered_set<std::string> old;
  for (const SnapRename& p : renamesBefore_) old.insert(FoldCase(p.from) + '\t' + FoldCase(p.to));
  // Whether AFTER looked at the place of a path: beneath a root, or in the
  // top folder of a drive.
  auto lookedAt = [&](const std::string& path) {
    for (const std::string& r : after.fileRoots)
      if (AtOrUnder(path, r)) return true;
    for (const std::string& t : after.topRoots)
      if (FoldCase(parentFolder(path)) == FoldCase(t)) return true;
    return false;
  };
  TextList& files = r_.model.files;
  auto listed = [&](const std::string& path) {
    for (size_t i = 0; i < files.size(); ++i)
      if (FoldCase(files[i]) == FoldCase(path)) return (long)i;
    return -1L;
  };
  for (const SnapRename& p : renamesAfter_) {
    if (old.count(FoldCase(p.from) + '\t' + FoldCase(p.to))) continue;
    // The system's list holds the whole machine's: what lies outside the
    // snapshots' places is not this installation's.
    if (!lookedAt(p.from) && (p.to.empty() || !lookedAt(p.to))) continue;
    long at = listed(p.from);
    if (p.to.empty()) {
      if (at >= 0) files.erase(files.begin() + at);
      r_.warnings.push_back("pending until the next restart: " + p.from + " is deleted then" +
                            (at >= 0           ? "; not listed, as it will be gone"
                             : wasFile(p.from) ? "; it was there before, and an uninstall cannot give it back"
                                               : ""));
      continue;
    }
    std::string what = "pending until the next restart: " + p.from + " replaces " + p.to;
    if (at >= 0) files.erase(files.begin() + at);
    if (wasFile(p.to)) {
      r_.warnings.push_back(what + "; " + p.to + " was there before, and an uninstall cannot give the old file back");
    } else {
      if (listed(p.to) < 0) files.push_back(p.to);
      r_.warnings.push_back(what + "; the manifest names " + p.to +
                            " as it will be after the restart: restart before testing the uninstaller");
    }
    if (at < 0 && wasFile(p.from))
      r_.warnings.push_back(p.from + " was there before and goes at the restart: an uninstall cannot give it back");
  }
}

// Services and scheduled tasks run on their own, after the capture: what
// they do then is in no snapshot.
void Merge::servicesAndTasks() {
  std::string services = FoldCase(kServicesKey) + "\\";
  for (const Kept& k : added_[(int)SnapKind::kKey]) {
    if (k.paired) continue;
    std::string folded = FoldCase(k.key);
    if (folded.compare(0, services.size(), services) != 0 || folded.find('\\', services.size()) != std::string::npos)
      continue;
    r_.warnings.push_back("a service was registered (" + k.key +
                          "): the manifest deletes its key, but what the service does later, on its own, was not "
                          "seen, and the uninstaller neither stops it nor removes what it makes");
  }
  for (const Kept& f : added_[(int)SnapKind::kFile]) {
    if (f.paired) continue;
    std::string folded = FoldCase(f.e.path);
    if (MatchPattern("?:\\windows\\Tasks\\*", folded) || MatchPattern("?:\\windows\\system32\\Tasks\\*", folded))
      r_.warnings.push_back("a scheduled task appeared (" + f.e.path +
                            "): what it does when it runs later was not seen");
  }
}

// The folders the top of AFTER's drives holds that BEFORE's did not, and
// that no root of AFTER walks.
void Merge::newTopFolders(const SnapshotReader& after) {
  std::unordered_set<std::string> tops;
  for (const std::string& t : after.topRoots) tops.insert(FoldCase(t));
  if (tops.empty()) return;
  for (const Kept& d : added_[(int)SnapKind::kDir]) {
    if (d.paired || !tops.count(FoldCase(parentFolder(d.e.path)))) continue;
    bool walked = false;
    for (const std::string& root : after.fileRoots) walked = walked || AtOrUnder(d.e.path, root);
    if (walked) continue;
    r_.newTopFolders.push_back(d.e.path);
    r_.warnings.push_back("the folder " + d.e.path +
                          " appeared at the top of its drive, outside the roots: its contents were not looked at "
                          "(take both snapshots again with --root \"" +
                          d.e.path + "\", or use capture, which walks it)");
  }
}

// Add/Remove Programs: the entry the installer made still runs the
// installer's own uninstaller, which the built one deletes.
void Merge::uninstallEntries() {
  for (const Kept& k : added_[(int)SnapKind::kKey]) {
    if (k.paired || !isUninstallParent(parentFolder(k.key))) continue;
    r_.uninstallEntries.push_back(k.key);
    r_.notes.push_back("an Add/Remove Programs entry appeared: " + k.key +
                       " (the manifest deletes it); after build, `vemo-pack.exe takeover UNINSTALLER --entry \"" +
                       k.key + "\"` makes it run the built uninstaller");
  }
}

}  // namespace

bool DiffStreams(SnapshotReader& before, SnapshotReader& after, const DiffOptions& options, DiffResult& result,
                 std::string& error) {
  result = DiffResult();
  if (!before.open(error) || !after.open(error)) return false;
  before.pair(after);
  after.pair(before);
  before.fileRoots.insert(before.fileRoots.end(), options.beforeRoots.begin(), options.beforeRoots.end());
  Merge merge(options, before, after, result);
  SnapEntry b, a;
  bool hasBefore = before.next(b, error);
  if (!error.empty()) return false;
  bool hasAfter = after.next(a, error, hasBefore ? &b : nullptr);
  if (!error.empty()) return false;
  while (hasBefore || hasAfter) {
    // Each side reads its next line against the other's entry, so that a
    // line both hold (the usual case) is read once; a flag of the side
    // read last is all the pair's comparing then costs.
    bool same = hasBefore && hasAfter && (a.twin || b.twin);
    int order = !hasBefore ? 1 : !hasAfter ? -1 : 0;
    if (hasBefore && hasAfter && !same) {
      order = memcmp(b.text, a.text, std::min(b.identity, a.identity));
      if (order == 0) order = b.identity < a.identity ? -1 : b.identity > a.identity ? 1 : 0;
      same = order == 0 && b.length == a.length && memcmp(b.text, a.text, a.length) == 0;
    }
    if (order <= 0 && !before.describe(b, error)) return false;
    if (order >= 0 && !same && !after.describe(a, error)) return false;
    merge.entry(order <= 0 ? &b : nullptr, order >= 0 ? &a : nullptr, same);
    // A side that moves alone reads against the other's entry; when both
    // move, AFTER reads against BEFORE's new one.
    if (order <= 0) {
      hasBefore = before.next(b, error, order < 0 && hasAfter ? &a : nullptr);
      if (!error.empty()) return false;
      if (order < 0) a.twin = false;
    }
    if (order >= 0) {
      hasAfter = after.next(a, error, hasBefore ? &b : nullptr);
      if (!error.empty()) return false;
      b.twin = false;
    }
  }
  merge.finish(before, after, options.product);
  return true;
}

DiffResult DiffSnapshots(const Snapshot& before, const Snapshot& after, const DiffOptions& options) {
  // Written, the entries come sorted as a snapshot file has them.
  std::string texts[2] = {WriteSnapshot(before), WriteSnapshot(after)};
  SnapshotReader readers[2] = {SnapshotReader(texts[0], false), SnapshotReader(texts[1], false)};
  DiffResult result;
  std::string error;
  DiffStreams(readers[0], readers[1], options, result, error);
  return result;
}

std::vector<std::string> NewTopFolders(const Snapshot& before, const Snapshot& after) {
  DiffOptions options;
  options.defaultExcludes = false;
  return DiffSnapshots(before, after, options).newTopFolders;
}

std::string DiffManifestJson(const DiffResult& result, const CodePage& cp) {
  Json j = Json::parse(ManifestJson(result.model, cp, nullptr, {}));
  // The writer chooses the layers; the directories are deepest first already.
  j.erase("layers");
  j["directories"] = j["directories"]["paths"];
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string DiffReport(const DiffResult& r) {
  std::string out = std::to_string(r.model.files.size()) + " files, " + std::to_string(r.model.directories.size()) +
                    " directories, " + std::to_string(r.newKeys) + " keys, " + std::to_string(r.newValues) +
                    " values, " + std::to_string(r.model.shared.size()) + " shared files appeared; " +
                    std::to_string(r.warnings.size()) + " warnings" +
                    (r.errors.empty() ? "" : ", " + std::to_string(r.errors.size()) + " errors") +
                    "; excluded: " + std::to_string(r.excludedBefore) + " entries of BEFORE, " +
                    std::to_string(r.excludedAfter) + " of AFTER\n";
  for (const std::string& e : r.errors) out += "error: " + e + "\n";
  for (const std::string& w : r.warnings) out += "warning: " + w + "\n";
  for (const std::string& n : r.notes) out += "note: " + n + "\n";
  return out;
}

}  // namespace vp
