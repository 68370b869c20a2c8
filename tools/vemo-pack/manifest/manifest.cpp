/*
 * Turns the JSON manifest into the package model and a model back into JSON. Reading goes from the
 * text to a parsed document and then through one parser object, which settles the code page first,
 * because no other text can be converted without it, and then fills the model part by part while
 * collecting faults. The verdict comes from the collected problems, not from the results of the
 * single parts. Writing runs the same printer twice over the model, once to measure and to find
 * text that cannot be converted, once to fill a string of the measured size.
 */
#include "manifest/manifest.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vp {

using Json = JsonValue;

namespace {

// One pass over a manifest. A method that answers false has recorded a fault through fail(), but
// true does not prove the absence of one, as object() shows. The members are set by position in
// ReadManifestJson, so their order matters.
struct Parser {
  // Null until codePage() succeeds. bytes() dereferences it without a test, so codePage() has to
  // run before any part that holds text.
  const CodePage* cp = nullptr;
  ManifestOutput& out;
  std::string file;
  bool keep = true;  // the model's items are kept, not only checked

  // Every fault is kept, so that one pass names them all; `error` keeps
  // the first, as it always read.
  bool fail(const std::string& path, const std::string& message) {
    if (out.error.empty()) out.error = file + ": " + path + ": " + message;
    out.problems.push_back({path, message, true});
    // False in every case, so that a caller can return the result directly or assign it to its own
    // verdict.
    return false;
  }
  // Warnings go into the same list of problems with the error mark off, which keeps their order
  // among the faults; ReadManifestJson passes over them when it decides.
  void warn(const std::string& path, const std::string& message) {
    out.warnings.push_back(file + ": " + path + ": " + message);
    out.problems.push_back({path, message, false});
  }

  static const char* typeName(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "true or false";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "a list";
    return "an object";
  }

  // False means that the value is no object or lacks a required key, so the caller must not look
  // its members up. An unknown key is recorded but leaves the result true: {"name": "a", "delete":
  // true, "x": 1} reads on as a good record while the manifest as a whole is refused.
  bool object(const Json& v, const std::string& path, std::initializer_list<const char*> allowed,
              std::initializer_list<const char*> required = {}) {
    if (!v.is_object()) return fail(path, std::string("expected an object, found ") + typeName(v));
    // An unknown key is a fault of its own; the known ones are still read.
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool known = false;
      for (const char* a : allowed) known = known || it.key() == a;
      if (!known) {
        std::string list;
        for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
        fail(path, "unknown key \"" + it.key() + "\" (known here: " + list + ")");
      }
    }
    // The loop does not stop at the first missing key, so each one gets its own message.
    bool complete = true;
    for (const char* r : required)
      if (!v.contains(r)) complete = fail(path, std::string("the key \"") + r + "\" is missing");
    return complete;
  }

  bool list(const Json& v, const std::string& path) {
    if (!v.is_array()) return fail(path, std::string("expected a list, found ") + typeName(v));
    return true;
  }

  // Three gates in turn: the JSON type, the conversion to the code page, and the rules for this
  // field. The last one judges the converted bytes, so the result may have been written although
  // the answer is false; use it only after true.
  bool bytes(const Json& v, const std::string& path, Field field, std::string& result) {
    if (!v.is_string()) return fail(path, std::string("expected a string, found ") + typeName(v));
    std::string error;
    if (!TextToBytes(*cp, v.str(), result, error)) return fail(path, error);
    if (const char* why = CheckItem(field, result)) return fail(path, why);
    return true;
  }

  bool u32(const Json& v, const std::string& path, uint32_t limit, uint32_t& result) {
    // The limit is tested on the wide number before the cast, so narrowing loses nothing: with a
    // limit of 255, 256 is refused and not cut to 0.
    if (!v.is_number_unsigned() || v.number() > limit)
      return fail(path, "expected a whole number from 0 to " + std::to_string(limit));
    result = (uint32_t)v.number();
    return true;
  }

  // A flag: true is 1, false is 0, or the stored number itself.
  bool flag(const Json& v, const std::string& path, uint32_t& result) {
    if (v.is_boolean()) {
      result = v.boolean() ? 1 : 0;
      return true;
    }
    if (v.is_number_unsigned()) return u32(v, path, 0xFFFFFFFFu, result);
    return fail(path, std::string("expected true, false or a number, found ") + typeName(v));
  }

  // The list is made at its size: its strings as written (quotes and
  // escapes included) take at least the bytes they stand for.
  static void reserveFor(const Json& list, TextList& result) {
    size_t bytes = 0;
    for (const Json item : list)
      if (item.is_string()) bytes += item.token().size();
    result.reserve(result.size() + list.size(), result.bytes() + bytes);
  }

  bool strings(const Json& root, const char* key, Field field, TextList& result) {
    // A missing list is no fault and leaves the result as it was.
    if (!root.contains(key)) return true;
    const Json v = root[key];
    std::string path = std::string("$.") + key;
    if (!list(v, path)) return false;
    if (keep) reserveFor(v, result);
    bool ok = true;
    size_t i = 0;
    // The index moves on for refused items too, so a message names the position in the JSON and
    // not the one in the kept list.
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
      std::string item;
      if (!bytes(*it, path + "[" + std::to_string(i) + "]", field, item))
        ok = false;
      else if (keep)
        result.push_back(item);
    }
    return ok;
  }

  bool backups(const Json& root) {
    if (!root.contains("backups")) return true;
    const Json v = root["backups"];
    if (!list(v, "$.backups")) return false;
    bool all = true;
    size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
      std::string path = "$.backups[" + std::to_string(i) + "]";
      const Json b = *it;
      if (!object(b, path, {"backup", "target", "version", "writeTime"},
                  {"backup", "target", "version", "writeTime"})) {
        all = false;
        // Without all four keys the lookups below have nothing to read, so the entry is given up
        // and the next one is tried.
        continue;
      }
      Backup item;
      bool ok = bytes(b["backup"], path + ".backup", Field::backupPath, item.backupPath);
      // The call stands left of the && on purpose: with the old verdict first, a fault in the
      // backup path would skip this check and hide a second fault. The same order is used wherever
      // verdicts are joined in this parser.
      ok = bytes(b["target"], path + ".target", Field::backupPath, item.targetPath) && ok;
      const Json version = b["version"];
      if (!version.is_string() || !ParseVersion(version.str(), item.versionMS, item.versionLS))
        ok = fail(path + ".version", "expected \"a.b.c.d\", four numbers from 0 to 65535");
      const Json time = b["writeTime"];
      // Two forms are accepted, because a stored time may have no text form; ManifestWriter then
      // writes the two halves as numbers, and they must read back unchanged.
      if (time.is_string()) {
        if (!ParseFileTime(time.str(), item.writeTimeHigh, item.writeTimeLow))
          ok = fail(path + ".writeTime",
                    "expected a UTC time \"YYYY-MM-DDTHH:MM:SS[.fffffff]Z\" from the year 1601 to 9999");
      } else if (time.is_object()) {
        // Here the chain is meant to stop early: the halves are looked up only once object() has
        // confirmed that both are there.
        if (!object(time, path + ".writeTime", {"high", "low"}, {"high", "low"}) ||
            !u32(time["high"], path + ".writeTime.high", 0xFFFFFFFFu, item.writeTimeHigh) ||
            !u32(time["low"], path + ".writeTime.low", 0xFFFFFFFFu, item.writeTimeLow))
          ok = false;
      } else {
        ok = fail(path + ".writeTime", "expected a time string or {\"high\": n, \"low\": n}");
      }
      // An entry is kept whole or not at all, so no half-filled backup reaches the model.
      if (ok && keep) out.model.backups.push_back(item);
      all = all && ok;
    }
    return all;
  }

  // Accepts a plain list or an object with "paths" and an optional "order". Without an order the
  // paths are sorted deepest first, since a directory can be removed only once it is empty:
  // "C:\A\B" has to go before "C:\A".
  bool directories(const Json& root) {
    if (!root.contains("directories")) return true;
    const Json v = root["directories"];
    std::vector<std::string> paths;
    bool given = false;
    Json items = v;
    std::string path = "$.directories";
    if (v.is_object()) {
      if (!object(v, path, {"order", "paths"}, {"paths"})) return false;
      if (v.contains("order")) {
        const Json order = v["order"];
        if (!order.is_string() || (order != "given" && order != "deepest-first"))
          return fail(path + ".order", "expected \"given\" or \"deepest-first\"");
        given = order == "given";
      }
      // From here both forms are read alike; the path grows with the value so that messages still
      // point at the right place.
      items = v["paths"];
      path += ".paths";
    }
    if (!list(items, path)) return false;
    bool ok = true;
    size_t i = 0;
    for (auto it = items.begin(); it != items.end(); ++it, ++i) {
      std::string item;
      if (!bytes(*it, path + "[" + std::to_string(i) + "]", Field::directory, item))
        ok = false;
      else if (keep)
        paths.push_back(std::move(item));
    }
    // "given" leaves the sequence untouched, which is what ManifestWriter asks for, so a printed
    // manifest keeps the order of its model. When nothing is kept, the list assigned here is
    // empty.
    out.model.directories = given ? std::move(paths) : DeepestFirst(paths);
    return ok;
  }

  // How many keys and values lie in a key's lists, down to the deepest
  // level a key can lie at, so that the tree is made at its size.
  static void count(const Json& key, unsigned depth, size_t& keys, size_t& values) {
    if (key.contains("values") && key["values"].is_array()) values += key["values"].size();
    // The depth is that of the subkeys, 1 when the key is a root. The bound is the same one
    // subkeys() applies, so the recursion does not follow nesting that will be refused anyway.
    if (depth > kMaxKeyDepth || !key.contains("keys") || !key["keys"].is_array()) return;
    for (const Json sub : key["keys"]) {
      // Counted before its type is known. Malformed records make the reservation too large, never
      // too small.
      ++keys;
      if (sub.is_object()) count(sub, depth + 1, keys, values);
    }
  }

  // The values of `key` go to the key open in the tree. `path` is the
  // key's; each part is added to it and cut off again, so that a key deep
  // in the tree costs no copy of its path.
  bool values(const Json& key, std::string& path, RegTree& tree) {
    if (!key.contains("values")) return true;
    const Json v = key["values"];
    // Three lengths mark the places to cut back to: the key's own path, the path with ".values",
    // and the path with the index, as in "...values[3]". Each suffix is added behind one of them.
    const size_t base = path.size();
    path += ".values";
    const size_t list = path.size();
    bool all = this->list(v, path);
    size_t i = 0;
    // When the value is no list, the loop starts at its end and runs zero times, leaving just the
    // fault already recorded.
    for (auto it = all ? v.begin() : v.end(); it != v.end(); ++it, ++i) {
      path.resize(list);
      path += "[" + std::to_string(i) + "]";
      const size_t at = path.size();
      std::string name;
      uint32_t deleteValue = 1;
      const Json record = *it;
      bool ok = object(record, path, {"name", "delete"}, {"name", "delete"});
      if (ok) {
        path += ".name";
        ok = bytes(record["name"], path, Field::registryName, name);
        path.resize(at);
        path += ".delete";
        ok = flag(record["delete"], path, deleteValue) && ok;
      }
      // Goes to whichever key is open in the tree, so the values must be added before subkeys()
      // opens another one.
      if (ok && keep) tree.AddValue(name.data(), name.size(), deleteValue);
      all = all && ok;
    }
    // The caller goes on using the same string, so it must come back as it was handed in, whatever
    // suffix the last record left on it.
    path.resize(base);
    return all;
  }

  // The subkeys of `key`, each made below the key open in the tree (and
  // dropped again when it does not read whole).
  bool subkeys(const Json& key, std::string& path, unsigned depth, RegTree& tree) {
    if (!key.contains("keys")) return true;
    const Json v = key["keys"];
    const size_t base = path.size();
    path += ".keys";
    const size_t list = path.size();
    bool all = this->list(v, path);
    // An empty list is allowed at any depth, as it adds no key. Otherwise the fault clears the
    // verdict, the loop is skipped, and the recursion ends here.
    if (all && depth > kMaxKeyDepth && !v.empty()) all = fail(path, "the keys nest deeper than a registry can");
    size_t i = 0;
    for (auto it = all ? v.begin() : v.end(); it != v.end(); ++it, ++i) {
      path.resize(list);
      path += "[" + std::to_string(i) + "]";
      const size_t at = path.size();
      const Json record = *it;
      bool ok = object(record, path, {"name", "delete", "values", "keys"}, {"name", "delete"});
      if (ok) {
        std::string name;
        uint32_t deleteKey = 1;
        path += ".name";
        ok = bytes(record["name"], path, Field::registryName, name);
        path.resize(at);
        path += ".delete";
        ok = flag(record["delete"], path, deleteKey) && ok;
        path.resize(at);
        // Opened even if the name or flag was refused, because the values and subkeys are still
        // read for their faults and need an open key to go to. The key is dropped afterwards.
        if (keep) tree.Open(name.data(), name.size(), deleteKey);
        ok = values(record, path, tree) && ok;
        // A fault deep down makes each key above it fail as well, up to the root: a bad name in
        // keys[0].keys[2] drops the whole of keys[0], while keys[1] stays.
        ok = subkeys(record, path, depth + 1, tree) && ok;
        if (keep) {
          if (ok)
            tree.Close();
          else
            tree.Drop();
        }
      }
      all = all && ok;
    }
    path.resize(base);
    return all;
  }

  bool registry(const Json& root) {
    if (!root.contains("registry")) return true;
    const Json v = root["registry"];
    Model& m = out.model;
    if (!object(v, "$.registry",
                {kRootNames[0], kRootNames[1], kRootNames[2], kRootNames[3], kShortRootNames[0], kShortRootNames[1],
                 kShortRootNames[2], kShortRootNames[3], "trailing", "raw"}))
      return false;
    if (v.contains("raw")) {
      // The raw form replaces the structured one completely, so neither a root nor "trailing" may
      // stand beside it. It returns before hasRegistry is set, and the tree stays unused.
      if (v.size() != 1) return fail("$.registry", "\"raw\" stands alone: it is the whole section");
      if (!v["raw"].is_string() || !FromHex(v["raw"].str(), m.registryRaw))
        return fail("$.registry.raw", "expected the section's bytes as hexadecimal digits");
      m.isRegistryRaw = true;
      return true;
    }
    m.hasRegistry = true;
    const char* const* kShort = kShortRootNames;
    RegTree& tree = m.registry;
    if (keep) {
      // Starts at the number of roots, as each root is opened as a key of the tree too. The long
      // and the short name are both looked up, since either may hold the record.
      size_t keys = kRootCount, values = 0;
      for (uint32_t r = 0; r < kRootCount; ++r)
        for (const char* name : {kRootNames[r], kShort[r]})
          if (v.contains(name) && v[name].is_object()) count(v[name], 1, keys, values);
      tree.Clear();
      tree.Reserve(keys, values, 0);
    }
    bool ok = true;
    // Each root is opened and closed, even one the manifest leaves out or one that fails, so that
    // a root's index in the tree equals its index in kRootNames; ManifestWriter relies on that.
    for (uint32_t r = 0; r < kRootCount; ++r) {
      if (keep) tree.Open("", 0, 1);
      ok = rootRecord(v, r) && ok;
      if (keep) tree.Close();
    }
    if (keep) tree.Finish();
    if (v.contains("trailing") && (!v["trailing"].is_string() || !FromHex(v["trailing"].str(), m.registryTrailing)))
      ok = fail("$.registry.trailing", "expected bytes as hexadecimal digits");
    return ok;
  }

  // The record of root r, into the root open in the tree.
  bool rootRecord(const Json& v, uint32_t r) {
    const char* const* kShort = kShortRootNames;
    // The long name wins if present. When both are given nothing of either is read, as there is no
    // telling which was meant.
    const char* name = v.contains(kRootNames[r]) ? kRootNames[r] : kShort[r];
    if (v.contains(kRootNames[r]) && v.contains(kShort[r]))
      return fail("$.registry", std::string(kRootNames[r]) + " is given twice, also as " + kShort[r]);
    // A root that is not mentioned is valid and stays empty.
    if (!v.contains(name)) return true;
    std::string path = std::string("$.registry.") + name;
    const Json record = v[name];
    if (!object(record, path, {"values", "keys"})) return false;
    bool ok = values(record, path, out.model.registry);
    // The root's own subkeys lie at depth 1. They are read after the values, while the root is
    // still the open key, and are checked even if the values had faults.
    return subkeys(record, path, 1, out.model.registry) && ok;
  }

  bool layer(const Json& layers, const char* name, Layer& result) {
    std::string path = std::string("$.layers.") + name;
    // Left without values on purpose: the chain below goes on only when both have been read. The
    // limit of 255 makes the later casts to a byte lossless, and a failed layer leaves the result
    // untouched.
    uint32_t step, base;
    if (!object(layers[name], path, {"step", "base"}, {"step", "base"}) ||
        !u32(layers[name]["step"], path + ".step", 255, step) || !u32(layers[name]["base"], path + ".base", 255, base))
      return false;
    result.step = (uint8_t)step;
    result.base = (uint8_t)base;
    return true;
  }

  bool header(const Json& root) {
    Model& m = out.model;
    // A missing product is no fault here, because ReadManifestJson already demands the key.
    bool ok = !root.contains("product") || bytes(root["product"], "$.product", Field::header, m.productName);
    if (root.contains("preRemoval")) {
      const Json p = root["preRemoval"];
      if (!object(p, "$.preRemoval", {"mode", "program"})) return false;
      if (p.contains("program") &&
          !bytes(p["program"], "$.preRemoval.program", Field::preRemovalProgram, m.preRemovalProgram))
        return false;
      if (p.contains("mode")) {
        // A mode that is given is kept as it stands, even if it contradicts the program. Only a
        // program without a mode gets one filled in.
        if (!bytes(p["mode"], "$.preRemoval.mode", Field::header, m.preRemovalMode)) return false;
      } else if (!m.preRemovalProgram.empty()) {
        m.preRemovalMode = "1";  // any mode but "", "100" and "101" runs the program
      }
      // The two settings can disagree in two ways, and both are mere warnings because the package
      // can still be built: a program under mode "100" is never started, and a running mode
      // without a program starts nothing.
      bool runs = PreRemovalModeRuns(m.preRemovalMode);
      if (!runs && !m.preRemovalProgram.empty())
        warn("$.preRemoval", "the mode \"" + m.preRemovalMode + "\" runs no program: the program is never started");
      if (runs && m.preRemovalProgram.empty())
        warn("$.preRemoval", "the mode asks for a program, but none is named: nothing is started");
    }
    return ok;
  }

  bool codePage(const Json& root, unsigned given) {
    // The number passed in is 0 when the caller names none. With 0 and 1250 in the file the result
    // is 1250; with 1252 and 1250 the two contradict each other and it is a fault; with neither,
    // the default applies.
    unsigned number = given;
    if (root.contains("codepage")) {
      uint32_t inFile = 0;
      if (!u32(root["codepage"], "$.codepage", 0xFFFF, inFile)) return false;
      if (given && given != inFile)
        return fail("$.codepage", "the manifest is written in code page " + std::to_string(inFile) +
                                      ", but --codepage says " + std::to_string(given));
      number = inFile;
    }
    if (!number) number = DefaultCodePage();
    cp = FindCodePage(number);
    if (!cp)
      return fail(root.contains("codepage") ? "$.codepage" : "--codepage",
                  "no table for code page " + std::to_string(number) + " (known: " + SupportedCodePages() + ")");
    // Set only after a table was found, so a failed lookup leaves the output's code page as it
    // was.
    out.codePage = number;
    return true;
  }
};

}  // namespace

void ReadManifest(const ManifestInput& in, ManifestRead& read) {
  read.isJson = read.document.Read(in.text, read.syntaxPlace, read.syntaxReason);
  // A syntax error stops before the parser runs, so the output holds no problems then and the
  // caller has to look at the syntax place and reason. Duplicate keys are not judged here either;
  // they stay in the document's own list.
  read.complete = read.isJson && ReadManifestJson(read.document.root(), in, read.output, read.keepModel);
}

void ReadManifestTakingText(ManifestInput& in, ManifestRead& read) {
  // For large manifests: the text is handed over instead of copied. The file name and code page of
  // the input are still needed on the next lines, so the text alone is given up.
  read.isJson = read.document.Read(std::move(in.text), read.syntaxPlace, read.syntaxReason);
  // A string that was moved from may still hold a buffer; swapping it with an empty temporary
  // releases that.
  std::string().swap(in.text);
  read.complete = read.isJson && ReadManifestJson(read.document.root(), in, read.output, read.keepModel);
}

bool ParseManifest(const ManifestInput& in, ManifestOutput& out) {
  ManifestRead read;
  ReadManifest(in, read);
  // Moved before the tests below, so that problems and warnings reach the caller on failure too.
  // Those tests then replace the error text in the output; the document is not touched by the
  // move.
  out = std::move(read.output);
  if (!read.isJson) {
    out.error = in.fileName + ":" + std::to_string(read.syntaxPlace.line) + ":" +
                std::to_string(read.syntaxPlace.column) + ": " + read.syntaxReason;
    return false;
  }
  // A repeated key refuses the manifest even when everything else read well, and its message takes
  // the place of an earlier one. Only the first repetition is named.
  if (!read.document.duplicates.empty()) {
    out.error = in.fileName + ": the key \"" + read.document.duplicates[0].key + "\" is given twice in one object";
    return false;
  }
  return read.complete;
}

bool ReadManifestJson(const JsonValue& root, const ManifestInput& in, ManifestOutput& out, bool keepModel) {
  Parser p{nullptr, out, in.fileName, keepModel};
  // Each part is read even after a fault in another, so that one pass
  // names every fault; only without a code page can no text be read.
  if (!p.object(root, "$",
                {"codepage", "product", "preRemoval", "shared", "backups", "files", "directories", "registry", "layers",
                 "uninstaller", "package", "notes"},
                {"product"}) &&
      !root.is_object())
    return false;
  if (!p.codePage(root, in.codePage)) return false;
  // The results of these calls are dropped on purpose; the faults they record are judged together
  // at the end.
  p.header(root);
  p.strings(root, "shared", Field::shared, out.model.shared);
  p.backups(root);
  p.strings(root, "files", Field::file, out.model.files);
  p.directories(root);
  p.registry(root);
  if (root.contains("layers")) {
    const Json l = root["layers"];
    if (p.object(l, "$.layers", {"outer", "inner"}, {"outer", "inner"})) {
      bool ok = p.layer(l, "outer", out.model.outer);
      // Both layers are read before the verdict, so each can report its own faults, but hasLayers
      // is set only when both are good.
      out.model.hasLayers = p.layer(l, "inner", out.model.inner) && ok;
    }
  }
  if (root.contains("uninstaller")) {
    // Where the installer puts the uninstaller: only the checks read it.
    std::string ignored;
    p.bytes(root["uninstaller"], "$.uninstaller", Field::file, ignored);
  }
  // Decides for the whole manifest. Looking through the problems also catches faults that left a
  // method's result true, such as an unknown key.
  for (const Problem& problem : out.problems)
    if (problem.error) return false;
  return true;
}

namespace {

// Whether the JSON library takes the bytes as UTF-8 text (and so writes them
// as they are); it writes other bytes as U+FFFD.
bool isUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The number of bytes that must follow the lead byte. Zero stands for a byte that cannot lead:
    // a stray continuation byte, 0xC0 and 0xC1, which would begin overlong forms, and anything
    // above 0xF4.
    size_t more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    // Refuses a sequence cut off by the end of the text before the loop below can read past it.
    if (!more || i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k)
      if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
    // Four lead bytes narrow the range of the second byte: 0xE0 and 0xF0 to shut out overlong
    // forms, 0xED for the surrogates, 0xF4 for code points above U+10FFFF. ED A0 80, which would
    // be U+D800, is refused here.
    unsigned char d = (unsigned char)s[i + 1];
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
      return false;
    i += more + 1;
  }
  return true;
}

// Containers this deep are written on one line: two spaces a level would
// make the text of a deep key tree grow as the square of its depth (a
// registry key 500 levels down would stand behind 2,000 spaces). Registry
// keys about 14 levels below their root are the first written so.
const size_t kDeepestIndented = 32;

// The manifest of a package written straight from the model, laid out as
// the JSON library dumps a document with an indent of two, down to
// kDeepestIndented. It runs twice: first it only counts, so that the text is
// then written into a string of its exact size (a string grown by doubling
// holds up to twice the text while it grows). The first bytes no text
// gives back are kept, with their place, and the manifest is not printed:
// build would turn a stand-in into other bytes.
class ManifestWriter {
 public:
  // With a null string the writer only counts; with a string it appends and leaves size() at 0.
  ManifestWriter(const CodePage& cp, std::string* out) : cp_(cp), out_(out) {}

  size_t size() const { return size_; }
  const std::string& error() const { return error_; }

  void write(const Model& m, const PackageFacts* package, const std::vector<std::string>& notes) {
    open('{');
    member("codepage");
    number(cp_.number);
    member("product");
    // The path is passed as a function, so its string is built only if the conversion fails.
    text(m.productName, [] { return std::string("$.product"); });
    member("preRemoval");
    open('{');
    member("mode");
    text(m.preRemovalMode, [] { return std::string("$.preRemoval.mode"); });
    member("program");
    text(m.preRemovalProgram, [] { return std::string("$.preRemoval.program"); });
    close();
    member("shared");
    texts(m.shared, "$.shared");
    member("backups");
    // Written directly, because open() and close() would leave line breaks between the brackets of
    // an empty list.
    if (m.backups.empty())
      put("[]");
    else {
      open('[');
      for (size_t i = 0; i < m.backups.size(); ++i) {
        const Backup& b = m.backups[i];
        item();
        open('{');
        member("backup");
        text(b.backupPath, [&] { return indexed("$.backups", i) + ".backup"; });
        member("target");
        text(b.targetPath, [&] { return indexed("$.backups", i) + ".target"; });
        member("version");
        quoted(FormatVersion(b.versionMS, b.versionLS));
        member("writeTime");
        std::string time = FormatFileTime(b.writeTimeHigh, b.writeTimeLow);
        // An empty text means that the stored time cannot be written as a date; the two halves are
        // then written as numbers, a form the parser reads back.
        if (!time.empty()) {
          quoted(time);
        } else {
          open('{');
          member("high");
          number(b.writeTimeHigh);
          member("low");
          number(b.writeTimeLow);
          close();
        }
        close();
      }
      close();
    }
    member("files");
    texts(m.files, "$.files");
    member("directories");
    open('{');
    member("order");
    quoted("given");
    member("paths");
    texts(m.directories, "$.directories.paths");
    close();
    // The raw section is written alone, as the parser accepts nothing beside it. A model with
    // neither form gets no "registry" member at all.
    if (m.isRegistryRaw) {
      member("registry");
      open('{');
      member("raw");
      quoted(ToHex(m.registryRaw));
      close();
    } else if (m.hasRegistry) {
      member("registry");
      open('{');
      for (uint32_t r = 0; r < kRootCount; ++r) {
        member(kRootNames[r]);
        // Set before key() runs, since keyPath() takes the root's name from it.
        root_ = r;
        key(m.registry, m.registry.Root(r), true);
      }
      if (!m.registryTrailing.empty()) {
        member("trailing");
        quoted(ToHex(m.registryTrailing));
      }
      close();
    }
    member("layers");
    open('{');
    const Layer* layers[] = {&m.outer, &m.inner};
    for (const Layer* l : layers) {
      member(l == &m.outer ? "outer" : "inner");
      open('{');
      member("step");
      number(l->step);
      member("base");
      number(l->base);
      close();
    }
    close();
    // The parser allows this member and "notes" but reads neither, so they inform a reader without
    // changing what is built.
    if (package) {
      member("package");
      open('{');
      member("fileSize");
      number(package->fileSize);
      member("offset");
      number(package->offset);
      member("blockSize");
      number(package->blockSize);
      member("textSize");
      number(package->textSize);
      close();
    }
    if (!notes.empty()) {
      member("notes");
      open('[');
      for (const std::string& note : notes) {
        item();
        // Notes go out as they are, without the conversion from the code page that the model's
        // strings need.
        quoted(note);
      }
      close();
    }
    close();
    put("\n");
  }

 private:
  // One per open bracket: the number of brackets around it, whether it is written on one line,
  // whether an item is still to come first, and the bracket that will close it.
  struct Frame {
    size_t level;
    bool compact;
    bool first;
    char close;
  };

  void put(const char* p, size_t n) {
    // Together with spaces() this is the only place where the two passes differ. Output that went
    // round them would make the measured size wrong.
    if (out_)
      out_->append(p, n);
    else
      size_ += n;
  }
  void put(const char* p) { put(p, strlen(p)); }
  void spaces(size_t n) {
    if (out_)
      out_->append(n, ' ');
    else
      size_ += n;
  }

  void open(char bracket) {
    // Taken before the new frame is pushed, so the outermost bracket has level 0 and levels 0 to
    // 31 are indented.
    size_t level = frames_.size();
    bool compact = level >= kDeepestIndented;
    frames_.push_back({level, compact, true, bracket == '{' ? '}' : ']'});
    put(&bracket, 1);
    if (!compact) put("\n", 1);
  }

  void close() {
    const Frame& f = frames_.back();
    if (!f.compact) {
      put("\n", 1);
      spaces(f.level * 2);
    }
    put(&f.close, 1);
    // Last, because f refers to this very frame.
    frames_.pop_back();
  }

  // What comes before a list's item: the comma, the line and the indent.
  void item() {
    // Each item writes the separator before itself, so no comma is left over behind the last one.
    // At level 0 the indent is two spaces, at level 1 four.
    Frame& f = frames_.back();
    if (!f.first) put(f.compact ? "," : ",\n");
    f.first = false;
    if (!f.compact) spaces((f.level + 1) * 2);
  }

  void member(const char* name) {
    item();
    quoted(name);
    put(frames_.back().compact ? ":" : ": ");
  }

  void number(uint64_t n) {
    // Room for the 20 digits of the largest 64-bit number and the closing zero.
    char digits[24];
    int size = snprintf(digits, sizeof digits, "%llu", (unsigned long long)n);
    put(digits, (size_t)size);
  }

  // 0 is false, 1 true, any other flag its number.
  void flag(uint32_t f) {
    // Mirrors the parser's flag(), so a stored number such as 2 comes back as the same number.
    if (f > 1)
      number(f);
    else
      put(f ? "true" : "false");
  }

  // As the JSON library writes a string with its error handler `replace`.
  void quoted(const std::string& s) {
    // Bytes that are no UTF-8 are left to the library, whose replacement rules need not be rebuilt
    // here.
    if (!isUtf8(s)) {
      std::string dumped =
          nlohmann::ordered_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      put(dumped.data(), dumped.size());
      return;
    }
    put("\"", 1);
    // Start of the run not yet written. Runs that need no escape are put out in one piece: for a"b
    // the quote at index 1 writes "a", then its escape, and the final put writes "b".
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = (unsigned char)s[i];
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      put(s.data() + from, i - from);
      from = i + 1;
      char escape[8];
      switch (c) {
        case '"':
          put("\\\"");
          break;
        case '\\':
          put("\\\\");
          break;
        case '\b':
          put("\\b");
          break;
        case '\t':
          put("\\t");
          break;
        case '\n':
          put("\\n");
          break;
        case '\f':
          put("\\f");
          break;
        case '\r':
          put("\\r");
          break;
        default:
          snprintf(escape, sizeof escape, "\\u%04x", c);
          put(escape, 6);
      }
    }
    put(s.data() + from, s.size() - from);
    put("\"", 1);
  }
  void quoted(const char* s) { quoted(std::string(s)); }

  // Bytes as the manifest's text; `path` names them when they read as none.
  template <typename Path>
  void text(const std::string& bytes, const Path& path) {
    std::string t, why;
    // Only the first failure is kept. Writing goes on so that the structure stays whole, and
    // ManifestJson throws the result away.
    if (!BytesToText(cp_, bytes, t, why) && error_.empty()) error_ = path() + ": " + why;
    quoted(t);
  }

  void texts(const TextList& items, const char* path) {
    if (items.empty()) {
      put("[]", 2);
      return;
    }
    open('[');
    for (size_t i = 0; i < items.size(); ++i) {
      item();
      text(items[i], [&] { return indexed(path, i); });
    }
    close();
  }

  static std::string indexed(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

  // The JSON path of the key being written: built only for a message, as
  // a path per key would cost the depth of the tree at every key.
  std::string keyPath() const {
    std::string path = std::string("$.registry.") + kRootNames[root_];
    // Each entry of below_ is one step down: with 0 and 2 the path ends in ".keys[0].keys[2]", the
    // same form the parser uses in its messages.
    for (size_t i : below_) path = indexed(path + ".keys", i);
    return path;
  }

  void key(const RegTree& t, uint32_t at, bool root) {
    const RegTree::Key& k = t.key(at);
    // Only a root can be empty, since other keys have at least a name and a flag. Roots have
    // neither in the manifest, and the parser would report them as unknown.
    if (root && k.valueCount == 0 && k.subkeyCount == 0) {
      put("{}", 2);
      return;
    }
    open('{');
    if (!root) {
      member("name");
      text(t.Name(k), [&] { return keyPath() + ".name"; });
      member("delete");
      flag(k.flag);
    }
    if (k.valueCount) {
      member("values");
      open('[');
      for (size_t i = 0; i < k.valueCount; ++i) {
        // A key's values lie side by side in the tree, from k.values on, so the index in the list
        // is added to that start.
        const RegTree::Value& v = t.value(k.values + (uint32_t)i);
        item();
        open('{');
        member("name");
        text(t.Name(v), [&] { return indexed(keyPath() + ".values", i) + ".name"; });
        member("delete");
        flag(v.flag);
        close();
      }
      close();
    }
    if (k.subkeyCount) {
      member("keys");
      open('[');
      // Keys are stored with each parent ahead of its whole subtree. The first subkey is therefore
      // the next entry, and the end of one subkey is the start of its sibling: if the key is 5 and
      // its first subkey 6 ends at 9, the second is 9.
      uint32_t child = at + 1;
      for (size_t i = 0; i < k.subkeyCount; child = t.key(child).end, ++i) {
        item();
        // Pushed before and popped after the call, so that keyPath() names the key being written
        // at whatever depth a conversion fails.
        below_.push_back(i);
        key(t, child, false);
        below_.pop_back();
      }
      close();
    }
    close();
  }

  const CodePage& cp_;
  std::string* out_;
  size_t size_ = 0;
  std::string error_;
  std::vector<Frame> frames_;
  uint32_t root_ = 0;
  std::vector<size_t> below_;
};

}  // namespace

PackageFacts FactsOf(const PackageFile& file) {
  PackageFacts facts;
  facts.fileSize = file.fileSize;
  facts.offset = file.offset;
  facts.blockSize = file.blockSize;
  facts.textSize = file.text.size();
  return facts;
}

std::string ManifestJson(const Model& m, const CodePage& cp, const PackageFacts* package,
                         const std::vector<std::string>& notes, std::string* error) {
  // The counting pass also finds the text that cannot be converted, so a failure costs no output
  // buffer. The error is optional, and on success it is left as it was; an empty result signals
  // the failure.
  ManifestWriter count(cp, nullptr);
  count.write(m, package, notes);
  if (!count.error().empty()) {
    if (error) *error = count.error();
    return std::string();
  }
  std::string text;
  text.reserve(count.size());
  // Must get the same arguments as the first pass, or the reserved size no longer fits. Its own
  // error needs no test, as the same conversions have just succeeded.
  ManifestWriter(cp, &text).write(m, package, notes);
  return text;
}

std::vector<std::string> DeepestFirst(const std::vector<std::string>& paths) {
  auto depth = [](const std::string& p) {
    // Closing separators are not counted, so "C:\A\B\" and "C:\A\B" both have depth 2 and sort
    // alike.
    size_t end = p.size();
    while (end > 0 && (p[end - 1] == '\\' || p[end - 1] == '/')) --end;
    size_t n = 0;
    for (size_t i = 0; i < end; ++i) n += p[i] == '\\' || p[i] == '/';
    return n;
  };
  std::vector<std::string> out = paths;
  // Stable, so that directories of equal depth keep the order the manifest gave them.
  std::stable_sort(out.begin(), out.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return out;
}

}  // namespace vp
