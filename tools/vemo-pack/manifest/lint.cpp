#include "manifest/lint.h"

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "manifest/lint_rules.h"
#include "manifest/well_known.h"
#include "os/os.h"

namespace vp {

using Json = JsonValue;

namespace {

// What the registry takes (its limits are in characters).
const size_t kMaxKeyNameChars = 255;
const size_t kMaxValueNameChars = 16383;

// UTF-8 that the JSON library has already validated.
uint32_t nextCode(const std::string& s, size_t& i) {
  unsigned char c = (unsigned char)s[i++];
  int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  uint32_t code = more == 3 ? c & 0x07 : more == 2 ? c & 0x0F : more == 1 ? c & 0x1F : c;
  for (; more > 0 && i < s.size(); --more) code = (code << 6) | ((unsigned char)s[i++] & 0x3F);
  return code;
}

// Upper case as Windows folds names, for the scripts of the single-byte
// code pages; other characters stand for themselves.
uint32_t upper(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~1u;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

size_t characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first byte at which `text` stops being UTF-8, or npos.
size_t firstNonUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = (unsigned char)text[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    if (!more || i + more >= text.size()) return i;
    for (size_t k = 1; k <= more; ++k)
      if (((unsigned char)text[i + k] & 0xC0) != 0x80) return i;
    unsigned char d = (unsigned char)text[i + 1];
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
      return i;
    i += more + 1;
  }
  return std::string::npos;
}

// A manifest that is not UTF-8 text, named for what it seems to be, with
// the place of its first offending byte and what to do.
bool encodingFault(const std::string& text, size_t& offset, std::string& message) {
  const char kSave[] =
      "save the file as UTF-8 (Notepad: Save As, Encoding UTF-8; PowerShell: Set-Content -Encoding utf8); the "
      "manifest's \"codepage\" names the code page of the package, not of the file";
  bool bom = text.size() >= 2 && (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0);
  size_t nul = text.find('\0');
  if (bom || nul != std::string::npos) {
    offset = bom ? 0 : nul;
    message = std::string(bom ? "a UTF-16 byte order mark" : "a NUL byte") +
              ": the manifest is UTF-16 (two bytes a character), and vemo-pack reads manifests as UTF-8; " + kSave;
    return true;
  }
  offset = firstNonUtf8(text);
  if (offset == std::string::npos) return false;
  char hex[8];
  snprintf(hex, sizeof hex, "0x%02X", (unsigned char)text[offset]);
  message = std::string("the byte ") + hex +
            " is not UTF-8: the manifest seems written in a single-byte code page (1252 or another), and vemo-pack "
            "reads manifests as UTF-8; " +
            kSave;
  return true;
}

std::string placeText(const Place& p) { return std::to_string(p.line) + ":" + std::to_string(p.column); }

bool isFullPath(const std::string& t) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  bool drive = t.size() >= 3 && ((t[0] | 0x20) >= 'a' && (t[0] | 0x20) <= 'z') && t[1] == ':' && sep(t[2]);
  bool server = t.size() >= 3 && sep(t[0]) && sep(t[1]) && !sep(t[2]);
  return drive || server;
}

// The first %NAME% in the text, or empty.
std::string variable(const std::string& t) {
  for (size_t start = t.find('%'); start != std::string::npos; start = t.find('%', start + 1)) {
    size_t end = t.find('%', start + 1);
    if (end == std::string::npos) return std::string();
    std::string name = t.substr(start + 1, end - start - 1);
    bool word = !name.empty();
    for (char c : name) word = word && (isalnum((unsigned char)c) || c == '_' || c == '(' || c == ')');
    if (word) return t.substr(start, end - start + 1);
  }
  return std::string();
}

// The folder a folded path stands in, or empty for a path with no folder
// that could be removed (a drive or a share).
std::string folderOf(const std::string& folded) {
  size_t cut = folded.rfind('\\');
  if (cut == std::string::npos) return std::string();
  std::string folder = folded.substr(0, cut);
  if (folder.size() <= 2 || (folder.compare(0, 2, "\\\\") == 0 && std::count(folder.begin(), folder.end(), '\\') < 4))
    return std::string();
  return folder;
}

// The control-character escapes of a string, as written, and the string
// itself as written.
struct Escapes {
  std::vector<std::string> written;
  std::string token;
};

std::string describeEscapes(const Escapes& e) {
  std::string what;
  bool lettersOnly = true;
  for (size_t i = 0; i < e.written.size(); ++i) {
    const std::string& w = e.written[i];
    char k = w[1];
    if (k == 'u') {
      // The escapes with a letter of their own, written as numbers.
      unsigned long code = strtoul(w.substr(2).c_str(), nullptr, 16);
      k = code == 8 ? 'b' : code == 9 ? 't' : code == 10 ? 'n' : code == 12 ? 'f' : code == 13 ? 'r' : 'u';
    }
    const char* name = k == 'n'   ? "a line break"
                       : k == 'r' ? "a carriage return"
                       : k == 't' ? "a TAB"
                       : k == 'b' ? "a backspace"
                       : k == 'f' ? "a form feed"
                                  : "a control character";
    lettersOnly = lettersOnly && w[1] != 'u';
    if (i) what += i + 1 == e.written.size() ? " and " : ", ";
    what += "\"" + w + "\" is " + name;
  }
  std::string message = what + " (the JSON escape, not a backslash)";
  if (lettersOnly) {
    std::string fixed;
    for (size_t i = 0; i < e.token.size(); ++i) {
      if (e.token[i] == '\\' && i + 1 < e.token.size()) {
        char k = e.token[i + 1];
        fixed += std::string("btnfr").find(k) != std::string::npos ? "\\\\" : "\\";
        fixed.push_back(k);
        ++i;
      } else {
        fixed.push_back(e.token[i]);
      }
    }
    message += ": write a backslash as \"\\\\\": " + fixed;
  }
  return message;
}

int keyFlag(const Json& v) {
  if (v.is_boolean()) return v.boolean() ? 1 : 0;
  if (v.is_number_unsigned()) return v.number() > 0xFFFFFFFFull ? -1 : (int)(v.number() != 0);
  return -1;
}

int valueFlag(const Json& v) {
  if (v.is_boolean()) return v.boolean() ? 1 : 0;
  if (v.is_number_unsigned()) return v.number() == 1 ? 1 : 0;
  return -1;
}

// FNV-1a.
uint64_t hashOf(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// The items of a list, or none.
std::vector<JsonValue> items(const JsonValue& list) {
  std::vector<JsonValue> found;
  if (!list.is_array()) return found;
  found.reserve(list.size());
  for (JsonValue item : list) found.push_back(item);
  return found;
}

// A path of the manifest. Its text is read again from the document when
// needed, so that a list of long paths is not held a second and a third
// time (as given and folded) beside the text.
struct PathItem {
  // The JSON path is made when a message needs it: held for each of many
  // items, the paths would outweigh the texts.
  const char* list;  // "$.files", or the whole path of a single value
  uint32_t index;    // in the list; kNoIndex for a single value
  uint32_t field;    // after the index: kNoField, kBackupField or kTargetField
  JsonValue value;
  uint64_t hash;  // of the folded text

  static const uint32_t kNoIndex = 0xFFFFFFFFu;
  enum { kNoField, kBackupField, kTargetField };
  std::string path() const {
    static const char* const fields[] = {"", ".backup", ".target"};
    if (index == kNoIndex) return list;
    return std::string(list) + "[" + std::to_string(index) + "]" + fields[field];
  }
  std::string text() const { return value.str(); }
  std::string folded() const { return FoldForCompare(value.str(), true); }
};

// The items of a list by their folded text, kept as hashes (16 bytes an
// item, where a table of the texts would hold each once more); the items
// of one hash are folded again and compared whole.
class FoldedIndex {
 public:
  explicit FoldedIndex(const std::vector<PathItem>& items) : items_(items) {
    entries_.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) entries_.push_back({items[i].hash, (uint32_t)i});
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.hash != b.hash ? a.hash < b.hash : a.index < b.index; });
  }

  // Each item whose folded text is `folded`, in the list's order, while
  // `f` returns true.
  template <typename F>
  void each(const std::string& folded, F f) const {
    uint64_t hash = hashOf(folded);
    auto it =
        std::lower_bound(entries_.begin(), entries_.end(), hash, [](const Entry& e, uint64_t h) { return e.hash < h; });
    for (; it != entries_.end() && it->hash == hash; ++it)
      if (items_[it->index].folded() == folded && !f(items_[it->index])) return;
  }

  // The first one, or null.
  const PathItem* first(const std::string& folded) const {
    const PathItem* found = nullptr;
    each(folded, [&](const PathItem& item) {
      found = &item;
      return false;
    });
    return found;
  }

 private:
  struct Entry {
    uint64_t hash;
    uint32_t index;
  };
  const std::vector<PathItem>& items_;
  std::vector<Entry> entries_;
};

struct Checker {
  const JsonDocument& doc;
  const Json root;
  const CodePage* cp;
  std::unordered_set<std::string> faulty;  // values the reader refused already
  std::vector<Problem> problems;
  std::string firstDeleted;  // the flag of the first key marked for deletion

  void error(const std::string& path, const std::string& message) { problems.push_back({path, message, true}); }
  // Whether the reader or a check before found the value wrong (looked up
  // only when something was: a path is as long as its value lies deep).
  bool refused(const std::string& path) const { return !faulty.empty() && faulty.count(path) > 0; }
  bool refused(const PathItem& item) const { return !faulty.empty() && faulty.count(item.path()) > 0; }
  void warn(const std::string& path, const std::string& message) { problems.push_back({path, message, false}); }

  std::string at(const std::string& path) const {
    JsonValue v = doc.Find(path);
    return v.exists() ? "line " + placeText(v.place()) : path;
  }

  // A string with control characters written as escapes (\n, \t,
  // \u0001...), which a path or a name holds only by mistake.
  bool controls(const Json& v, const std::string& path) {
    Escapes e;
    e.token = v.token();
    if (e.token.find('\\') == std::string::npos) return false;
    e.written = ControlEscapes(e.token);
    if (e.written.empty()) return false;
    error(path, describeEscapes(e));
    return true;
  }

  // The checks every path of the file system gets. A path found wrong
  // takes no part in the comparisons after them.
  void checkPath(const PathItem& item, const std::string& text) {
    if (refused(item)) return;
    size_t before = problems.size();
    std::string var = variable(text);
    if (controls(item.value, item.path())) {
      // Not a path at all until the escapes are mended.
    } else if (!var.empty())
      error(item.path(),
            var + " is not expanded: the uninstaller takes paths as they stand; write the folder it stands for");
    else if (!isFullPath(text))
      error(item.path(),
            "a relative path: the uninstaller would take it from whatever folder it runs in; give the full path, from "
            "its drive (C:\\...) or server (\\\\server\\share\\...)");
    std::string bytes, ignored;
    if (cp && TextToBytes(*cp, text, bytes, ignored) && bytes.size() >= OS_MAX_PATH)
      error(item.path(), std::to_string(bytes.size()) + " bytes in code page " + std::to_string(cp->number) +
                             ": Windows takes paths of at most 259 bytes (MAX_PATH, 260 with the closing NUL)");
    if (problems.size() > before) faulty.insert(item.path());
  }

  void dropFaulty(std::vector<PathItem>& items) {
    items.erase(std::remove_if(items.begin(), items.end(), [&](const PathItem& i) { return refused(i); }), items.end());
  }

  bool stringAt(const Json& v, const char* list, uint32_t index, uint32_t field, std::vector<PathItem>& into) {
    PathItem item = {list, index, field, v, 0};
    if (!v.is_string() || refused(item)) return false;
    item.hash = hashOf(FoldForCompare(v.str(), true));
    into.push_back(item);
    return true;
  }
  bool stringAt(const Json& v, const char* path, std::vector<PathItem>& into) {
    return stringAt(v, path, PathItem::kNoIndex, PathItem::kNoField, into);
  }

  // `list` is the list's JSON path ("$.files").
  void list(const Json& v, const char* list, std::vector<PathItem>& into) {
    if (!v.is_array()) return;
    into.reserve(v.size());  // grown by doubling, the table would stand at up to twice its items
    uint32_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) stringAt(*it, list, i, PathItem::kNoField, into);
  }

  // Two records of the same list that name one thing.
  void twice(const std::vector<PathItem>& items, const std::string& consequence) {
    FoldedIndex index(items);
    for (const PathItem& item : items) {
      const PathItem* first = index.first(item.folded());
      if (first != &item) warn(item.path(), "listed twice (also at " + at(first->path()) + ")" + consequence);
    }
  }

  void keyName(const Json& name, const std::string& path, int flag) {
    if (!name.is_string() || refused(path)) return;
    controls(name, path);
    std::string text = name.str();
    if (text.empty()) {
      error(path, "an empty key name: it names the key around it, not a key of its own");
      return;
    }
    size_t longest = 0;
    bool emptyPart = false;
    for (size_t start = 0;;) {
      size_t end = text.find('\\', start);
      std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      emptyPart = emptyPart || part.empty();
      longest = std::max(longest, characters(part));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (emptyPart)
      error(path, "an empty key name between backslashes: the registry has no key without a name");
    else if (longest > kMaxKeyNameChars)
      error(path, "a key name of " + std::to_string(longest) + " characters: the registry takes at most 255");
    else if (text.find('\\') != std::string::npos && flag != 0)
      warn(path, "a backslash in a key name makes it a path: the uninstaller deletes only its last key, \"" +
                     text.substr(text.rfind('\\') + 1) +
                     "\", and leaves the keys above it; give each key a record of its own");
  }

  void valueName(const Json& name, const std::string& path) {
    if (!name.is_string() || refused(path)) return;
    controls(name, path);
    size_t n = characters(name.str());
    if (n > kMaxValueNameChars)
      error(path, "a value name of " + std::to_string(n) + " characters: the registry takes at most 16383");
  }

  // One registry record: its values and its subkeys, and the subkeys' own.
  // `below` is the key's path below its root; `placed` is false under a key
  // whose name does not say where it lies. `path` is the record's; each part
  // is added to it and cut off again, so that a key deep in the tree costs
  // no copy of its path.
  void record(const Json& key, std::string& path, unsigned depth, int rootIndex, const std::string& below,
              bool placed) {
    if (!key.is_object() || depth > kMaxKeyDepth) return;
    const size_t base = path.size();
    if (key.contains("values") && key["values"].is_array()) {
      std::vector<Json> values = items(key["values"]);
      std::vector<int32_t> again = repeated(values, valueFlag);
      for (size_t i = 0; i < values.size(); ++i) {
        const Json v = values[i];
        if (!v.is_object() || !v.contains("name") || !v.contains("delete")) continue;
        path.resize(base);
        path += ".values[" + std::to_string(i) + "].name";
        valueName(v["name"], path);
        if (again[i] >= 0)
          sibling(path, path.substr(0, base) + ".values[" + std::to_string(again[i]) + "].name", "value");
      }
      path.resize(base);
    }
    if (key.contains("keys") && key["keys"].is_array()) {
      std::vector<Json> keys = items(key["keys"]);
      std::vector<int32_t> again = repeated(keys, keyFlag);
      for (size_t i = 0; i < keys.size(); ++i) {
        const Json k = keys[i];
        if (!k.is_object() || !k.contains("name") || !k.contains("delete")) continue;
        path.resize(base);
        path += ".keys[" + std::to_string(i) + "]";
        const size_t at = path.size();
        int flag = keyFlag(k["delete"]);
        if (flag > 0 && firstDeleted.empty()) firstDeleted = path + ".delete";
        bool here = placed;
        std::string name = k["name"].is_string() ? k["name"].str() : std::string();
        // Past the depth of every key the tables know, the path below the
        // root is not needed, and building it would cost the depth per key.
        std::string under;
        if (depth <= DeepestKnownKey()) under = below.empty() ? name : below + "\\" + name;
        // A name that does not say where the key lies is judged for that alone.
        path += ".name";
        if (k["name"].is_string() && !refused(path) && !name.empty()) {
          path.resize(at);
          here = CheckKey({path, rootIndex, under, name, depth, placed ? flag : -1}, problems) && placed;
          path += ".name";
          if (!here && placed) faulty.insert(path);
        }
        keyName(k["name"], path, flag);
        if (again[i] >= 0) sibling(path, path.substr(0, base) + ".keys[" + std::to_string(again[i]) + "].name", "key");
        path.resize(at);
        record(k, path, depth + 1, rootIndex, under, here);
      }
      path.resize(base);
    }
  }

  // For each record of a list of values or keys, the first one before it
  // with the same name to the registry (which ignores case) and another
  // delete flag, or -1. One sorted pass over 16 bytes a record (a hash of
  // the folded name), so that a list of many siblings costs neither a table
  // per name nor a path per record; names of one hash are compared whole.
  template <typename Flag>
  static std::vector<int32_t> repeated(const std::vector<Json>& list, Flag flagOf) {
    struct Named {
      uint64_t hash;
      uint32_t index;
      int32_t flag;
    };
    auto named = [&](size_t i, int& flag) -> Json {
      const Json& r = list[i];
      if (!r.is_object() || !r.contains("name") || !r.contains("delete") || !r["name"].is_string()) return Json();
      flag = flagOf(r["delete"]);
      return flag >= 0 ? r["name"] : Json();
    };
    std::vector<Named> names;
    size_t count = 0;
    int flag = 0;
    for (size_t i = 0; i < list.size(); ++i) count += named(i, flag).exists();
    names.reserve(count);
    for (size_t i = 0; i < list.size(); ++i) {
      Json name = named(i, flag);
      if (!name.exists()) continue;
      std::string folded = FoldForCompare(name.str(), false);
      names.push_back({hashOf(folded), (uint32_t)i, flag});
    }
    std::sort(names.begin(), names.end(),
              [](const Named& a, const Named& b) { return a.hash != b.hash ? a.hash < b.hash : a.index < b.index; });
    std::vector<int32_t> again(list.size(), -1);
    for (size_t run = 0; run < names.size();) {
      size_t end = run + 1;
      while (end < names.size() && names[end].hash == names[run].hash) ++end;
      if (end - run == 1) {
        run = end;
        continue;
      }
      // A run of one hash, in the order of the list: each record against the
      // first of its name.
      std::vector<std::string> folded;
      for (size_t k = run; k < end; ++k) {
        folded.push_back(FoldForCompare(named(names[k].index, flag).str(), false));
      }
      for (size_t k = run + 1; k < end; ++k)
        for (size_t f = run; f < k; ++f)
          if (folded[f - run] == folded[k - run]) {
            if (names[f].flag != names[k].flag) again[names[k].index] = (int32_t)names[f].index;
            break;
          }
      run = end;
    }
    return again;
  }

  void sibling(const std::string& path, const std::string& firstPath, const char* what) {
    warn(path, std::string("to the registry, which ignores case, this is the ") + what + " of " + at(firstPath) +
                   " again, with another delete flag: one record deletes what the other keeps");
  }

  void run() {
    if (root.contains("product") && root["product"].is_string() && !refused("$.product")) {
      controls(root["product"], "$.product");
      if (root["product"].str().empty())
        error("$.product",
              "the product name is empty: the confirmation, the progress window and the single-instance lock would "
              "name no product");
      CheckProductName("$.product", root["product"].str(), problems);
    }

    std::vector<PathItem> shared, files, directories, backupCopies, targets, programs;
    if (root.contains("shared")) list(root["shared"], "$.shared", shared);
    if (root.contains("files")) list(root["files"], "$.files", files);
    bool givenOrder = false;
    if (root.contains("directories")) {
      const Json d = root["directories"];
      const char* path = "$.directories";
      Json paths = d;
      if (d.is_object() && d.contains("paths")) {
        givenOrder = d.contains("order") && d["order"] == "given";
        paths = d["paths"];
        path = "$.directories.paths";
      }
      list(paths, path, directories);
    }
    if (root.contains("backups") && root["backups"].is_array()) {
      uint32_t i = 0;
      for (const Json b : root["backups"]) {
        uint32_t at = i++;
        if (!b.is_object()) continue;
        if (b.contains("backup")) stringAt(b["backup"], "$.backups", at, PathItem::kBackupField, backupCopies);
        if (b.contains("target")) stringAt(b["target"], "$.backups", at, PathItem::kTargetField, targets);
      }
    }
    if (root.contains("preRemoval") && root["preRemoval"].is_object() && root["preRemoval"].contains("program") &&
        root["preRemoval"]["program"] != "")
      stringAt(root["preRemoval"]["program"], "$.preRemoval.program", programs);
    std::vector<PathItem> uninstaller;
    if (root.contains("uninstaller")) stringAt(root["uninstaller"], "$.uninstaller", uninstaller);

    for (const PathItem& item : shared)
      if (item.value == "")
        warn(item.path(),
             "an empty path: the uninstaller still takes the line as a shared file, and the SharedDLLs key's unnamed "
             "value as its count");
    // Where Windows would take a path elsewhere than it reads, or to a
    // place the run must not touch; a path found so takes no part in the
    // comparisons below.
    const struct {
      std::vector<PathItem>* items;
      PathKind kind;
    } kinds[] = {{&shared, PathKind::shared},
                 {&backupCopies, PathKind::backupCopy},
                 {&targets, PathKind::backupTarget},
                 {&files, PathKind::file},
                 {&directories, PathKind::directory}};
    for (std::vector<PathItem>* group :
         {&shared, &backupCopies, &targets, &programs, &files, &directories, &uninstaller}) {
      for (const PathItem& item : *group) {
        if (group == &shared && item.value == "") continue;
        const std::string text = item.text();
        checkPath(item, text);
        if (refused(item)) continue;
        bool wrong = false;
        for (const auto& k : kinds)
          if (k.items == group) wrong = CheckPathComponents(item.path(), text, k.kind, problems);
        if (!wrong && group == &directories) wrong = CheckDirectoryNotSystem(item.path(), text, problems);
        if (!wrong && group == &programs) wrong = CheckPreRemovalProgram(item.path(), text, problems);
        if (wrong) faulty.insert(item.path());
      }
      dropFaulty(*group);
    }
    for (const PathItem& f : files) CheckWindowsFile(f.path(), f.text(), problems);
    for (const PathItem& p : programs)
      CheckProtectedPlace(p.path(), p.text(), TrustedFile::preRemovalProgram, "", problems);
    for (const PathItem& u : uninstaller)
      CheckProtectedPlace(u.path(), u.text(), TrustedFile::uninstaller, "", problems);
    for (const PathItem& b : backupCopies) {
      std::string target;
      for (const PathItem& t : targets)
        if (t.index == b.index) target = t.text();
      CheckProtectedPlace(b.path(), b.text(), TrustedFile::backupCopy, target.empty() ? "its target" : target,
                          problems);
    }

    twice(shared, ": the uninstaller lowers its count once for each line, taking references other programs hold");
    twice(files, ": the second line finds it gone");
    twice(directories, "");

    const FoldedIndex sharedPaths(shared), copies(backupCopies), listedDirs(directories);
    // The uninstaller's folder and those around it stay in any case: listed,
    // they only add failure lines (below).
    std::unordered_set<std::string> unlisted;
    if (!uninstaller.empty())
      for (std::string folder = folderOf(uninstaller[0].folded()); !folder.empty(); folder = folderOf(folder))
        unlisted.insert(folder);
    for (const PathItem& f : files) {
      const std::string folded = f.folded();
      if (const PathItem* s = sharedPaths.first(folded))
        warn(f.path(), "also a shared file (" + at(s->path()) +
                           "): it is deleted here even when other programs still count on it or the user chose to keep "
                           "it");
      if (const PathItem* b = copies.first(folded))
        warn(f.path(), "a backup copy (" + at(b->path()) +
                           "): a run that restores nothing (/SILENT, or No to the question) still deletes it, and the "
                           "original is lost");
      // A folder of the system or the shell stays in any case, and one of
      // the Windows folders has a warning of its own.
      std::string folder = folderOf(folded);
      if (!folder.empty() && !listedDirs.first(folder) && SystemFolder(folder).empty() &&
          !InWindowsSystemFolder(folded) && unlisted.insert(folder).second)
        warn(f.path(), "its folder " + f.text().substr(0, folder.size()) +
                           " is not among the directories: it stays when its files are gone");
    }

    // A target restored by the Backups phase is deleted by the Files phase
    // after it; one listed as shared may be deleted by the Shared phase,
    // and a silent run restores nothing.
    const FoldedIndex listedFiles(files);
    for (const PathItem& t : targets) {
      const std::string folded = t.folded();
      listedFiles.each(folded, [&](const PathItem& f) {
        error(f.path(), "the target of a backup (" + at(t.path()) +
                            "): the Backups phase restores it and the Files phase after it deletes it, so the "
                            "original is lost; leave it out of the files");
        return true;
      });
      sharedPaths.each(folded, [&](const PathItem& sh) {
        error(sh.path(), "the target of a backup (" + at(t.path()) +
                             "): the Shared phase deletes it when it finds no count or the last one, and a silent "
                             "run restores no backup, so the original is lost; leave it out of the shared files");
        return true;
      });
    }

    // The directories phase removes in list order and only empty ones: a
    // directory before one inside it is never removed. (Left in a plain
    // list, the writer puts them deepest first.)
    if (givenOrder) {
      std::unordered_map<std::string, size_t> index;
      for (size_t i = 0; i < directories.size(); ++i) index.emplace(directories[i].folded(), i);
      std::unordered_set<size_t> reported;
      for (size_t j = 0; j < directories.size(); ++j) {
        const std::string d = directories[j].folded();
        for (size_t cut = d.find('\\'); cut != std::string::npos; cut = d.find('\\', cut + 1)) {
          auto parent = index.find(d.substr(0, cut));
          if (parent == index.end() || parent->second >= j || !reported.insert(parent->second).second) continue;
          warn(directories[parent->second].path(), "comes before " + directories[j].text() + " (" +
                                                       at(directories[j].path()) +
                                                       "), which is inside it: directories are removed in list order "
                                                       "and only when empty, so this one stays");
        }
      }
    }

    // The running uninstaller is deleted at the next start of Windows, so
    // neither it nor a folder around it goes in the run.
    if (!uninstaller.empty()) {
      const std::string self = uninstaller[0].folded();
      for (const PathItem& d : directories) {
        const std::string folder = d.folded();
        if (self.size() > folder.size() && self.compare(0, folder.size(), folder) == 0 && self[folder.size()] == '\\')
          warn(d.path(),
               "holds the uninstaller, which is deleted only at the next start of Windows: the directory stays and "
               "the run ends with a failure line for it");
      }
      listedFiles.each(self, [&](const PathItem& f) {
        warn(f.path(),
             "the uninstaller itself: its running file cannot be deleted, so the run ends with a failure line for "
             "it (it deletes itself at the next start of Windows)");
        return true;
      });
    }

    if (root.contains("registry") && root["registry"].is_object())
      for (auto it = root["registry"].begin(); it != root["registry"].end(); ++it)
        for (int r = 0; r < 4; ++r)
          if (it.key() == kRootNames[r] || it.key() == kShortRootNames[r]) {
            std::string path = "$.registry." + it.key();
            record(it.value(), path, 1, r, "", true);
          }
  }
};

// The place of a problem: its value's, or for an unknown key that key's;
// else that of the nearest value around it.
Place placeOf(const JsonDocument& doc, const Problem& p) {
  const std::string unknown = "unknown key \"";
  if (p.message.compare(0, unknown.size(), unknown) == 0) {
    std::string key = p.message.substr(unknown.size(), p.message.find("\" (known") - unknown.size());
    Place place;
    if (doc.FindKey(p.path, key, place)) return place;
  }
  std::string path = p.path;
  while (!path.empty()) {
    JsonValue v = doc.Find(path);
    if (v.exists()) return v.place();
    size_t cut = path.find_last_of(".[");
    if (cut == std::string::npos || cut == 0) break;
    path = path.substr(0, cut);
  }
  return Place();
}

}  // namespace

std::string FoldForCompare(const std::string& text, bool isPath) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = (unsigned char)text[i];
    if (b < 0x80) {
      // ASCII, which most paths and names are, folds byte by byte.
      out.push_back(b >= 'a' && b <= 'z' ? (char)(b - 0x20) : isPath && b == '/' ? '\\' : (char)b);
      ++i;
      continue;
    }
    uint32_t c = nextCode(text, i);
    AppendUtf8(out, upper(c));
  }
  if (isPath)
    while (out.size() > 3 && out.back() == '\\') out.pop_back();
  return out;
}

void NoteEncoding(const std::string& text, ManifestRead& read) {
  size_t offending = 0;
  read.textSize = text.size();
  read.encodingNoted = true;
  read.badEncoding = encodingFault(text, offending, read.encodingMessage);
  if (read.badEncoding) read.encodingPlace = PlaceOf(text, offending);
}

LintResult LintManifest(const ManifestInput& in, bool werror) {
  ManifestRead read;
  ReadManifest(in, read);
  return LintManifest(read, in, werror);
}

LintResult LintManifest(const ManifestRead& read, const ManifestInput& in, bool werror) {
  LintResult result;
  auto add = [&](const Place& place, bool error, const std::string& message, const std::string& path) {
    Finding f;
    f.file = in.fileName;
    f.line = place.line;
    f.column = place.column;
    f.error = error || werror;
    f.message = message;
    f.path = path;
    result.findings.push_back(f);
  };

  const JsonDocument& doc = read.document;
  const Json root = doc.root();
  ManifestRead noted;
  if (!read.encodingNoted) NoteEncoding(in.text, noted);
  const ManifestRead& encoding = read.encodingNoted ? read : noted;
  if (encoding.badEncoding) {
    add(encoding.encodingPlace, true, encoding.encodingMessage, "");
  } else if (!read.isJson) {
    add(read.syntaxPlace, true, read.syntaxReason, "");
  } else {
    for (const JsonDocument::Duplicate& d : doc.duplicates)
      add(d.place, true, "the key \"" + d.key + "\" is given twice in one object", d.path);

    Checker checker{doc, root, FindCodePage(read.output.codePage), {}, {}, {}};
    for (const Problem& p : read.output.problems) {
      add(placeOf(doc, p), p.error, p.message, p.path);
      if (p.error) checker.faulty.insert(p.path);
      if (p.error && (p.path == "$.codepage" || p.path == "--codepage")) checker.cp = nullptr;
    }
    if (root.is_object()) checker.run();
    // A manifest that inspect wrote describes a package that exists: it is
    // built again as it stands, and what would be a mistake in a new one is
    // only pointed out.
    bool fromPackage = root.is_object() && root.contains("package");
    for (const Problem& p : checker.problems)
      add(placeOf(doc, p), p.error && !fromPackage,
          p.error && fromPackage ? p.message + " (kept as it is: the manifest was read out of a package)" : p.message,
          p.path);
    if (!checker.firstDeleted.empty()) {
      Finding f;
      f.file = in.fileName;
      Place place = placeOf(doc, {checker.firstDeleted, "", false});
      f.line = place.line;
      f.column = place.column;
      f.note = true;
      f.message = kKeyDeletionNote;
      f.path = checker.firstDeleted;
      result.findings.push_back(f);
    }
  }

  std::stable_sort(result.findings.begin(), result.findings.end(), [](const Finding& a, const Finding& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  for (const Finding& f : result.findings) ++(f.note ? result.notes : f.error ? result.errors : result.warnings);
  return result;
}

std::string FindingsText(const LintResult& result) {
  std::string out;
  for (const Finding& f : result.findings) {
    out += f.file;
    if (f.line) out += ":" + std::to_string(f.line) + ":" + std::to_string(f.column);
    out += f.note ? ": note: " : f.error ? ": error: " : ": warning: ";
    if (!f.path.empty()) out += f.path + ": ";
    out += f.message + "\n";
  }
  return out;
}

std::string FindingsJson(const LintResult& result) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Finding& f : result.findings)
    list.push_back({{"file", f.file},
                    {"line", f.line},
                    {"column", f.column},
                    {"severity", f.note    ? "note"
                                 : f.error ? "error"
                                           : "warning"},
                    {"message", f.message},
                    {"path", f.path}});
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace vp
