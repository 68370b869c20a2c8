// What one uninstall package holds, as the tool reads and writes it: the
// header fields, the items of the four text sections, the registry tree and
// the two layers' mask parameters. All names and paths are bytes, exactly as
// the package stores them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "package/format.h"
#include "package/registry_record.h"
#include "package/writer.h"

namespace vp {

struct Backup {
  std::string backupPath;
  std::string targetPath;
  uint32_t versionMS = 0;
  uint32_t versionLS = 0;
  uint32_t writeTimeHigh = 0;
  uint32_t writeTimeLow = 0;
};

struct Layer {
  uint8_t step = 0;
  uint8_t base = 0;
};

// The registry tree held flat, at about the size of its section: every key
// in the order the section records it (a key, then each of its subkeys with
// all below it), the four roots each at the head of its own tree, and all
// names in one block. A tree of a node per key, with a name and two lists
// of its own, would cost several times that.
class RegTree {
 public:
  struct Value {
    uint32_t name;  // in the block of names
    uint32_t length;
    uint32_t flag;  // deleteValue
  };
  struct Key {
    uint32_t name;
    uint32_t length;
    uint32_t flag;    // deleteKey; a root's is 1, its name empty
    uint32_t values;  // the first of its values, which stand together
    uint32_t valueCount;
    uint32_t subkeyCount;  // the first subkey is the next key; the others follow each one's `end`
    uint32_t end;          // the key after this one and all below it
  };

  RegTree();  // the four roots, empty

  // The root record r (package order) and the other keys by their place.
  uint32_t Root(uint32_t r) const;
  const Key& key(uint32_t i) const { return keys_[i]; }
  const Value& value(uint32_t i) const { return values_[i]; }
  uint32_t KeyCount() const { return (uint32_t)keys_.size(); }
  std::string Name(const Key& k) const { return names_.substr(k.name, k.length); }
  std::string Name(const Value& v) const { return names_.substr(v.name, v.length); }
  const char* NameBytes(uint32_t at) const { return names_.data() + at; }

  // Made in the section's order: a key is opened, its values are added,
  // then its subkeys are made, and it is closed (or dropped, with all that
  // came after it). A key opened with none open is the next root.
  void Clear();  // not even the roots
  void Reserve(size_t keys, size_t values, size_t nameBytes);
  void Open(const char* name, size_t length, uint32_t flag);
  void AddValue(const char* name, size_t length, uint32_t flag);
  void Close();
  void Drop();
  // Closes what is open and adds the roots not made yet.
  void Finish();

  // As a tree of nodes, for callers that edit one.
  static RegTree FromRoots(const pack::RegRoots& roots);
  pack::RegRoots ToRoots() const;

 private:
  uint32_t addName(const char* name, size_t length);
  std::string names_;
  std::vector<Key> keys_;
  std::vector<Value> values_;
  std::vector<uint32_t> open_;
  uint32_t roots_ = 0;
};

struct Model {
  std::string productName;
  std::string preRemovalMode;
  std::string preRemovalProgram;
  std::vector<std::string> shared;
  std::vector<Backup> backups;
  std::vector<std::string> files;
  std::vector<std::string> directories;  // in package order

  // No registry at all is an empty section; otherwise four root records
  // (HKCR, HKCU, HKLM, HKU), followed by `registryTrailing`, which the
  // uninstaller never reads. A section that does not decode is kept whole
  // in `registryRaw` instead.
  bool hasRegistry = false;
  RegTree registry;
  std::string registryTrailing;
  bool isRegistryRaw = false;
  std::string registryRaw;

  bool hasLayers = false;  // otherwise the writer chooses
  Layer outer;
  Layer inner;
};

using format::kRootCount;
using format::kRootNames;

// The registry section's bytes for the model.
std::string EncodeRegistry(const Model& model);

// A registry section as the uninstaller's walk reads it, with its cursor.
struct RegistryDecode {
  // The keys down to the deepest level a key can lie at; when damaged, what
  // was read before the damage, the keys it cuts into included.
  RegTree roots;
  uint32_t end = 0;  // after the fourth record; where the damage starts when damaged
  bool damaged = false;
  std::string reason;  // of the damage, in words
  // Records nested deeper than a key can lie are passed over; the first
  // such subkey entry starts at deepAt.
  bool deepSkipped = false;
  uint32_t deepAt = 0;
  uint32_t ends[kRootCount] = {};  // where each root record ends, as far as read
  // The damaged root record, and how many records were open in it: the root
  // and, below it, the last key read at each level.
  uint32_t damagedRoot = kRootCount;  // none
  uint32_t damageDepth = 0;
};
RegistryDecode DecodeRegistry(const std::string& section);
const char* DamageText(RegistryRecordCursor::Damage damage);

// The deepest key nesting a registry holds.
using format::kMaxKeyDepth;

// The short names manifests and snapshots may give the roots, in the
// package's root order.
const char* const kShortRootNames[kRootCount] = {"HKCR", "HKCU", "HKLM", "HKU"};

// "a.b.c.d", the four 16-bit parts of a version pair.
std::string FormatVersion(uint32_t ms, uint32_t ls);
bool ParseVersion(const std::string& text, uint32_t& ms, uint32_t& ls);

// FILETIME (100 ns ticks since 1601-01-01 UTC) as "YYYY-MM-DDTHH:MM:SS[.fffffff]Z";
// empty when the year would pass 9999.
std::string FormatFileTime(uint32_t high, uint32_t low);
bool ParseFileTime(const std::string& text, uint32_t& high, uint32_t& low);

std::string ToHex(const std::string& bytes);
bool FromHex(const std::string& text, std::string& bytes);

}  // namespace vp

namespace vp {
// Whether the uninstaller starts the pre-removal program: only a mode other
// than "", "100" and "101", and only when a program is named.
bool PreRemovalRuns(const Model& model);
// Whether the mode alone asks for the program.
bool PreRemovalModeRuns(const std::string& mode);
}  // namespace vp
