#include "snapshot/diff.h"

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

// The parts of a snapshot that the excludes leave, with every key path in
// its short form so that both sides compare alike.
struct Filtered {
  std::vector<const std::string*> directories;
  std::vector<const SnapFile*> files;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, const SnapValue*>> values;  // normalised key, value
  std::vector<const SnapShared*> shared;
  uint64_t excluded = 0;
  uint64_t stray = 0;  // entries outside the places the snapshot recorded, or with a "." or ".." name
};

bool lookedAt(const Snapshot& s, const std::string& path);

// Whether `path` is one of `roots` or lies below one (folded alike).
bool underRoots(const std::vector<std::string>& roots, const std::string& path) {
  std::string p = FoldCase(path);
  for (const std::string& r : roots) {
    std::string root = FoldCase(r);
    while (root.size() > 3 && root.back() == '\\') root.pop_back();
    if (p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                      (p[root.size()] == '\\' || root.back() == '\\')))
      return true;
  }
  return false;
}

bool hasDots(const std::string& path) {
  for (const std::string& part : PathComponents(path))
    if (part == "." || part == "..") return true;
  return false;
}

Filtered filter(const Snapshot& s, const ExcludeList& patterns) {
  Filtered f;
  auto keep = [&](const std::string& path) {
    if (!patterns.covers(path)) return true;
    ++f.excluded;
    return false;
  };
  // A line that lies outside what the snapshot says it looked at, or that
  // climbs out of it, is no record of that place: it is left out.
  const bool anyPlace = s.fileRoots.empty() && s.topRoots.empty();
  auto placed = [&](const std::string& path) {
    if (!hasDots(path) && (anyPlace || lookedAt(s, path))) return true;
    ++f.stray;
    return false;
  };
  std::vector<std::string> keyRoots;
  for (const std::string& r : s.keyRoots) {
    std::string normal;
    if (NormalizeKeyPath(r, normal)) keyRoots.push_back(normal);
  }
  for (const std::string& d : s.directories)
    if (placed(d) && keep(d)) f.directories.push_back(&d);
  for (const SnapFile& file : s.files)
    if (placed(file.path) && keep(file.path)) f.files.push_back(&file);
  std::string key;
  for (const std::string& k : s.keys)
    if (NormalizeKeyPath(k, key) && (keyRoots.empty() || underRoots(keyRoots, key) || (++f.stray, false)) && keep(key))
      f.keys.push_back(key);
  const std::string sharedKey = FoldCase(kSharedDllsKey);
  for (const SnapValue& v : s.values) {
    if (!NormalizeKeyPath(v.key, key)) continue;
    // The counts have entries of their own; their values would only repeat them.
    if (FoldCase(key) == sharedKey) continue;
    if (!keyRoots.empty() && !underRoots(keyRoots, key)) {
      ++f.stray;
      continue;
    }
    if (keep(key + "\\" + v.name)) f.values.push_back({key, &v});
  }
  for (const SnapShared& h : s.shared)
    if (!hasDots(h.path) && keep(h.path)) f.shared.push_back(&h);
  return f;
}

// The registry part of the manifest: a tree per root, keys that appeared
// marked for deletion, the keys around them that were there kept.
class RegistryTree {
 public:
  RegistryTree(const std::unordered_set<std::string>& before, const std::unordered_set<std::string>& after)
      : before_(before), after_(after) {
    nodes_.resize(kRootCount);
  }

  // The node of a key, made with its parents as needed.
  size_t node(const std::string& keyPath) {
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
        n.remove = after_.count(folded) && !before_.count(folded) &&
                   ClassifyKey(root, rest.substr(0, slash)).role == KeyRole::own;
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

  const std::unordered_set<std::string>& before_;
  const std::unordered_set<std::string>& after_;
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

bool under(const std::string& path, const std::string& root) {
  std::string p = FoldCase(path), r = FoldCase(root);
  if (p == r) return true;
  if (!r.empty() && r.back() != '\\') r += '\\';
  return p.compare(0, r.size(), r) == 0;
}

std::unordered_set<std::string> foldedFiles(const Snapshot& s) {
  std::unordered_set<std::string> out;
  for (const SnapFile& f : s.files) out.insert(FoldCase(f.path));
  return out;
}

// Whether a snapshot looked at the place of a path: beneath a root, or in
// the top folder of a drive.
bool lookedAt(const Snapshot& s, const std::string& path) {
  for (const std::string& r : s.fileRoots)
    if (under(path, r)) return true;
  for (const std::string& t : s.topRoots)
    if (FoldCase(parentFolder(path)) == FoldCase(t)) return true;
  return false;
}

// Replacements and deletions that wait for a restart: the manifest names
// the files as they will be after it, since that is what the uninstaller
// will find.
void applyPendingRenames(const Snapshot& before, const Snapshot& after, DiffResult& r) {
  std::unordered_set<std::string> old;
  for (const SnapRename& p : before.renames) old.insert(FoldCase(p.from) + '\t' + FoldCase(p.to));
  std::unordered_set<std::string> there;  // files of BEFORE, read only when needed
  bool thereRead = false;
  auto wasThere = [&](const std::string& path) {
    if (!thereRead) there = foldedFiles(before), thereRead = true;
    return there.count(FoldCase(path)) > 0;
  };
  auto listed = [&](const std::string& path) {
    for (size_t i = 0; i < r.model.files.size(); ++i)
      if (FoldCase(r.model.files[i]) == FoldCase(path)) return (long)i;
    return -1L;
  };
  for (const SnapRename& p : after.renames) {
    if (old.count(FoldCase(p.from) + '\t' + FoldCase(p.to))) continue;
    // The system's list holds the whole machine's: what lies outside the
    // snapshots' places is not this installation's.
    if (!lookedAt(after, p.from) && (p.to.empty() || !lookedAt(after, p.to))) continue;
    long at = listed(p.from);
    if (p.to.empty()) {
      if (at >= 0) r.model.files.erase(r.model.files.begin() + at);
      r.warnings.push_back("pending until the next restart: " + p.from + " is deleted then" +
                           (at >= 0            ? "; not listed, as it will be gone"
                            : wasThere(p.from) ? "; it was there before, and an uninstall cannot give it back"
                                               : ""));
      continue;
    }
    std::string what = "pending until the next restart: " + p.from + " replaces " + p.to;
    if (at >= 0) r.model.files.erase(r.model.files.begin() + at);
    if (wasThere(p.to)) {
      r.warnings.push_back(what + "; " + p.to + " was there before, and an uninstall cannot give the old file back");
    } else {
      if (listed(p.to) < 0) r.model.files.push_back(p.to);
      r.warnings.push_back(what + "; the manifest names " + p.to +
                           " as it will be after the restart: restart before testing the uninstaller");
    }
    if (at < 0 && wasThere(p.from))
      r.warnings.push_back(p.from + " was there before and goes at the restart: an uninstall cannot give it back");
  }
}

std::vector<std::string> newKeysUnder(const Snapshot& before, const Snapshot& after, const std::string& parent,
                                      bool childrenOnly) {
  std::unordered_set<std::string> old;
  std::string key;
  for (const std::string& k : before.keys)
    if (NormalizeKeyPath(k, key)) old.insert(FoldCase(key));
  std::vector<std::string> out;
  std::string prefix = FoldCase(parent) + "\\";
  for (const std::string& k : after.keys) {
    if (!NormalizeKeyPath(k, key)) continue;
    std::string folded = FoldCase(key);
    if (folded.compare(0, prefix.size(), prefix) != 0 || old.count(folded)) continue;
    if (childrenOnly && folded.find('\\', prefix.size()) != std::string::npos) continue;
    out.push_back(key);
  }
  return out;
}

// Services and scheduled tasks run on their own, after the capture: what
// they do then is in no snapshot.
void warnServicesAndTasks(const Snapshot& before, const Snapshot& after, DiffResult& r) {
  for (const std::string& k : newKeysUnder(before, after, kServicesKey, true))
    r.warnings.push_back("a service was registered (" + k +
                         "): the manifest deletes its key, but what the service does later, on its own, was not "
                         "seen, and the uninstaller neither stops it nor removes what it makes");
  std::unordered_set<std::string> old = foldedFiles(before);
  for (const SnapFile& f : after.files) {
    std::string folded = FoldCase(f.path);
    if (old.count(folded)) continue;
    bool task =
        MatchPattern("?:\\windows\\Tasks\\*", folded) || MatchPattern("?:\\windows\\system32\\Tasks\\*", folded);
    if (task)
      r.warnings.push_back("a scheduled task appeared (" + f.path + "): what it does when it runs later was not seen");
  }
}

bool isUninstallParent(const std::string& key) {
  return MatchPattern("HK??\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", key) ||
         MatchPattern("HK??\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", key);
}

// Add/Remove Programs: the entry the installer made still runs the
// installer's own uninstaller, which the built one deletes.
void reportUninstallEntries(const Snapshot& before, const Snapshot& after, DiffResult& r) {
  std::unordered_set<std::string> parents;
  std::string key;
  for (const std::string& k : after.keys)
    if (FoldCase(k).find("\\windows\\currentversion\\uninstall\\") != std::string::npos && NormalizeKeyPath(k, key) &&
        isUninstallParent(parentFolder(key)))
      parents.insert(parentFolder(key));
  for (const std::string& parent : parents)
    for (const std::string& entry : newKeysUnder(before, after, parent, true)) {
      r.uninstallEntries.push_back(entry);
      r.notes.push_back("an Add/Remove Programs entry appeared: " + entry +
                        " (the manifest deletes it); after build, `vemo-pack.exe takeover UNINSTALLER --entry \"" +
                        entry + "\"` makes it run the built uninstaller");
    }
}

void warnNewTopFolders(const Snapshot& before, const Snapshot& after, DiffResult& r) {
  for (const std::string& d : NewTopFolders(before, after))
    r.warnings.push_back("the folder " + d +
                         " appeared at the top of its drive, outside the roots: its contents were not looked at "
                         "(take both snapshots again with --root \"" +
                         d + "\", or use capture, which walks it)");
}

// The 64-bit registry view (64-bit Windows). The uninstaller is a 32-bit
// program whose registry calls reach the 32-bit view only, so what the
// installer added here stays behind: each new key (with all beneath it) and
// each key that gained values is an error, for the author to know before
// shipping. What changed or went is a warning, as in the 32-bit view.
void reportView64(const Snapshot& before, const Snapshot& after, const ExcludeList& excludes, DiffResult& r) {
  compareRoots(before.keyRoots64, after.keyRoots64, "64-bit view key", "BEFORE", "AFTER", r.warnings);
  compareRoots(after.keyRoots64, before.keyRoots64, "64-bit view key", "AFTER", "BEFORE", r.warnings);
  auto keyOf = [](const std::string& path) {
    std::string normal;
    return NormalizeKeyPath(path, normal) ? normal : path;
  };
  std::unordered_set<std::string> keysBefore, keysAfter;
  for (const std::string& k : before.keys64) keysBefore.insert(FoldCase(keyOf(k)));
  for (const std::string& k : after.keys64) keysAfter.insert(FoldCase(keyOf(k)));
  // Each new key's topmost new ancestor, and what lies beneath each such top.
  std::unordered_map<std::string, size_t> topIndex;
  std::vector<std::string> tops;
  std::vector<std::pair<uint64_t, uint64_t>> beneath;  // keys, values
  auto topOf = [&](const std::string& key) {
    std::string top = key;
    for (std::string up = parentFolder(key);
         !up.empty() && keysAfter.count(FoldCase(up)) && !keysBefore.count(FoldCase(up)); up = parentFolder(up))
      top = up;
    return top;
  };
  for (const std::string& raw : after.keys64) {
    std::string k = keyOf(raw), folded = FoldCase(k);
    if (keysBefore.count(folded) || excludes.covers(k)) continue;
    std::string top = topOf(k);
    auto made = topIndex.emplace(FoldCase(top), tops.size());
    if (made.second) tops.push_back(top), beneath.push_back({0, 0});
    if (FoldCase(top) != folded) ++beneath[made.first->second].first;
  }
  std::unordered_map<std::string, const SnapValue*> valuesBefore;
  for (const SnapValue& v : before.values64) valuesBefore.emplace(FoldCase(keyOf(v.key)) + '\t' + FoldCase(v.name), &v);
  std::unordered_set<std::string> valuesAfter;
  std::vector<std::string> gainedKeys;  // keys that were there and gained values
  std::unordered_map<std::string, std::vector<std::string>> gained;
  for (const SnapValue& v : after.values64) {
    std::string k = keyOf(v.key), id = FoldCase(k) + '\t' + FoldCase(v.name);
    valuesAfter.insert(id);
    if (excludes.covers(k + "\\" + v.name)) continue;
    auto old = valuesBefore.find(id);
    if (old != valuesBefore.end()) {
      if (old->second->type != v.type || old->second->data != v.data)
        r.warnings.push_back("changed " + valueName(k, v.name) + " in the 64-bit registry view" + kCannotRestoreValue);
      continue;
    }
    if (!keysBefore.count(FoldCase(k))) {
      auto top = topIndex.find(FoldCase(topOf(k)));
      if (top != topIndex.end()) ++beneath[top->second].second;
      continue;
    }
    auto& names = gained[FoldCase(k)];
    if (names.empty()) gainedKeys.push_back(k);
    names.push_back("\"" + v.name + "\"");
  }
  const char kUnreachable[] =
      ": the uninstaller, a 32-bit program, reaches the 32-bit registry view only, so the manifest cannot remove "
      "it and it stays behind after the uninstall";
  for (size_t i = 0; i < tops.size(); ++i) {
    auto counted = [](uint64_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    std::string what = beneath[i].first || beneath[i].second ? " (with " + counted(beneath[i].first, "key") + " and " +
                                                                   counted(beneath[i].second, "value") + " beneath it)"
                                                             : "";
    r.errors.push_back("the key " + tops[i] + " appeared in the 64-bit registry view" + what + kUnreachable);
  }
  for (const std::string& k : gainedKeys) {
    std::string names;
    for (const std::string& n : gained[FoldCase(k)]) names += (names.empty() ? "" : ", ") + n;
    r.errors.push_back("the key " + k + " of the 64-bit registry view gained the values " + names + kUnreachable);
  }
  for (const std::string& k : before.keys64)
    if (!keysAfter.count(FoldCase(keyOf(k))) && !excludes.covers(keyOf(k)))
      r.warnings.push_back("key deleted by the installer in the 64-bit registry view: " + k);
  for (const SnapValue& v : before.values64) {
    std::string k = keyOf(v.key);
    if (!valuesAfter.count(FoldCase(k) + '\t' + FoldCase(v.name)) && keysAfter.count(FoldCase(k)) &&
        !excludes.covers(k + "\\" + v.name))
      r.warnings.push_back(valueName(k, v.name) + " deleted by the installer in the 64-bit registry view");
  }
}

}  // namespace

std::vector<std::string> NewTopFolders(const Snapshot& before, const Snapshot& after) {
  std::unordered_set<std::string> tops, old;
  for (const std::string& t : after.topRoots) tops.insert(FoldCase(t));
  for (const std::string& d : before.directories) old.insert(FoldCase(d));
  std::vector<std::string> out;
  if (tops.empty()) return out;
  for (const std::string& d : after.directories) {
    if (old.count(FoldCase(d)) || !tops.count(FoldCase(parentFolder(d)))) continue;
    bool walked = false;
    for (const std::string& root : after.fileRoots) walked = walked || under(d, root);
    if (!walked) out.push_back(d);
  }
  return out;
}

DiffResult DiffSnapshots(const Snapshot& beforeSnap, const Snapshot& afterSnap, const DiffOptions& options) {
  DiffResult r;
  std::vector<std::string> patterns = options.excludes;
  if (options.defaultExcludes) patterns.insert(patterns.end(), DefaultExcludes().begin(), DefaultExcludes().end());
  // What either walk left out (the machine's temp folders among them) is
  // left out of both.
  for (const Snapshot* s : {&beforeSnap, &afterSnap})
    patterns.insert(patterns.end(), s->excludes.begin(), s->excludes.end());
  ExcludeList excludes(patterns);
  Filtered before = filter(beforeSnap, excludes), after = filter(afterSnap, excludes);
  r.excludedBefore = beforeSnap.excluded + before.excluded;
  r.excludedAfter = afterSnap.excluded + after.excluded;
  std::vector<std::string>& warn = r.warnings;
  compareRoots(beforeSnap.fileRoots, afterSnap.fileRoots, "folder", "BEFORE", "AFTER", warn);
  compareRoots(afterSnap.fileRoots, beforeSnap.fileRoots, "folder", "AFTER", "BEFORE", warn);
  compareRoots(beforeSnap.keyRoots, afterSnap.keyRoots, "key", "BEFORE", "AFTER", warn);
  compareRoots(afterSnap.keyRoots, beforeSnap.keyRoots, "key", "AFTER", "BEFORE", warn);
  compareRoots(beforeSnap.topRoots, afterSnap.topRoots, "drive top", "BEFORE", "AFTER", warn);
  compareRoots(afterSnap.topRoots, beforeSnap.topRoots, "drive top", "AFTER", "BEFORE", warn);
  for (const Filtered* f : {&before, &after})
    if (f->stray)
      warn.push_back(std::to_string(f->stray) + " entries of " + (f == &before ? "BEFORE" : "AFTER") +
                     " lie outside the folders and keys it recorded, or name a \".\" or \"..\" folder: left out, "
                     "as no uninstall may act on them");

  // Shared counts first: a file the installer registered is released
  // through its count, not deleted outright.
  std::unordered_map<std::string, const SnapFile*> filesBefore;
  for (const SnapFile* f : before.files) filesBefore.emplace(FoldCase(f->path), f);
  std::unordered_map<std::string, uint32_t> countsBefore;
  for (const SnapShared* h : before.shared) countsBefore.emplace(FoldCase(h->path), h->count);
  std::unordered_set<std::string> sharedPaths, countsAfter;
  for (const SnapShared* h : after.shared) {
    std::string folded = FoldCase(h->path);
    countsAfter.insert(folded);
    auto old = countsBefore.find(folded);
    uint32_t was = old == countsBefore.end() ? 0 : old->second;
    if (h->count == was) continue;
    std::string what = "SharedDLLs count of " + h->path;
    if (h->count < was) {
      warn.push_back(what + " fell from " + std::to_string(was) + " to " + std::to_string(h->count) +
                     ": an uninstall cannot raise it back");
      continue;
    }
    if (old == countsBefore.end() && filesBefore.count(folded)) {
      // The uninstaller deletes a shared file whose count it finds at 1:
      // here that would take away a file that was there before.
      warn.push_back(what +
                     " appeared, but the file was there before: not listed under \"shared\", so the "
                     "uninstaller leaves the file and its count alone");
      continue;
    }
    if (h->count - was > 1)
      warn.push_back(what + " rose by " + std::to_string(h->count - was) +
                     ": listed once under \"shared\", and the uninstaller lowers it by one");
    r.model.shared.push_back(h->path);
    sharedPaths.insert(folded);
  }
  for (const SnapShared* h : before.shared)
    if (!countsAfter.count(FoldCase(h->path)))
      warn.push_back("SharedDLLs count of " + h->path + " was deleted by the installer");

  // Files.
  std::unordered_set<std::string> filesAfter;
  for (const SnapFile* f : after.files) {
    std::string folded = FoldCase(f->path);
    filesAfter.insert(folded);
    auto old = filesBefore.find(folded);
    if (old == filesBefore.end()) {
      if (!sharedPaths.count(folded)) r.model.files.push_back(f->path);
      continue;
    }
    const SnapFile& b = *old->second;
    if (b.size != f->size || b.writeTime != f->writeTime || b.hasVersion != f->hasVersion ||
        b.versionMS != f->versionMS || b.versionLS != f->versionLS)
      warn.push_back("changed file " + f->path + kCannotRestoreFile);
  }
  for (const SnapFile* f : before.files)
    if (!filesAfter.count(FoldCase(f->path))) warn.push_back("file deleted by the installer: " + f->path);

  // Directories.
  std::unordered_set<std::string> dirsBefore, dirsAfter;
  for (const std::string* d : before.directories) dirsBefore.insert(FoldCase(*d));
  std::vector<std::string> newDirs;
  for (const std::string* d : after.directories) {
    std::string folded = FoldCase(*d);
    dirsAfter.insert(folded);
    // A folder of the system or the shell that an installer made first is
    // still not the installation's to remove.
    if (!dirsBefore.count(folded) && SystemFolder(*d).empty()) newDirs.push_back(*d);
  }
  r.model.directories = DeepestFirst(newDirs);
  for (const std::string* d : before.directories)
    if (!dirsAfter.count(FoldCase(*d))) warn.push_back("directory deleted by the installer: " + *d);

  // Keys and values.
  std::unordered_set<std::string> keysBefore, keysAfter;
  for (const std::string& k : before.keys) keysBefore.insert(FoldCase(k));
  for (const std::string& k : after.keys) keysAfter.insert(FoldCase(k));
  RegistryTree tree(keysBefore, keysAfter);
  // The counts' key belongs to every program that counts on a shared file:
  // an installer that made it first does not own it.
  const std::string sharedKey = FoldCase(kSharedDllsKey);
  // Nor is a key that other programs share (Environment, Run, Uninstall,
  // Classes\Installer ...): its values are listed one by one instead.
  auto sharedByOthers = [](const std::string& k) {
    std::string rest;
    int root = KeyRootIndex(k, &rest);
    return root >= 0 && ClassifyKey(root, rest).role != KeyRole::own;
  };
  for (const std::string& k : after.keys)
    if (!keysBefore.count(FoldCase(k)) && FoldCase(k) != sharedKey && !sharedByOthers(k)) {
      tree.node(k);
      ++r.newKeys;
    }
  for (const std::string& k : before.keys)
    if (!keysAfter.count(FoldCase(k))) warn.push_back("key deleted by the installer: " + k);
  std::unordered_map<std::string, const SnapValue*> valuesBefore;
  for (const auto& v : before.values)
    valuesBefore.emplace(FoldCase(v.first) + '\t' + FoldCase(v.second->name), v.second);
  std::unordered_set<std::string> valuesAfter;
  for (const auto& v : after.values) {
    std::string id = FoldCase(v.first) + '\t' + FoldCase(v.second->name);
    valuesAfter.insert(id);
    auto old = valuesBefore.find(id);
    if (old == valuesBefore.end()) {
      tree.addValue(v.first, v.second->name);
      ++r.newValues;
    } else if (old->second->type != v.second->type || old->second->data != v.second->data) {
      warn.push_back("changed " + valueName(v.first, v.second->name) + kCannotRestoreValue);
    }
  }
  for (const auto& v : before.values) {
    std::string id = FoldCase(v.first) + '\t' + FoldCase(v.second->name);
    // A value of a deleted key has been named with its key.
    if (!valuesAfter.count(id) && keysAfter.count(FoldCase(v.first)))
      warn.push_back(valueName(v.first, v.second->name) + " deleted by the installer");
  }
  if (!tree.empty()) {
    r.model.hasRegistry = true;
    tree.into(r.model.registry);
  }
  r.model.productName = options.product;
  applyPendingRenames(beforeSnap, afterSnap, r);
  warnServicesAndTasks(beforeSnap, afterSnap, r);
  warnNewTopFolders(beforeSnap, afterSnap, r);
  reportUninstallEntries(beforeSnap, afterSnap, r);
  reportView64(beforeSnap, afterSnap, excludes, r);
  return r;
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
