// What one uninstall package holds, as the tool reads and writes it: the
// header fields, the items of the four text sections, the registry tree and
// the two layers' mask parameters. All names and paths are bytes, exactly as
// the package stores them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <iterator>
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

// A list of byte strings in one block of bytes, at 8 bytes an item beside
// its text: a list of a string each would cost 32 bytes and a block of the
// heap an item, more than the paths themselves. Read, an item is a copy.
class TextList {
 public:
  TextList() = default;
  TextList(std::initializer_list<std::string> items);
  TextList(const std::vector<std::string>& items);  // NOLINT: a list given as strings
  TextList& operator=(const std::vector<std::string>& items);
  TextList& operator=(std::initializer_list<std::string> items) { return *this = TextList(items); }
  operator std::vector<std::string>() const;  // NOLINT: for callers that edit a list of strings

  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  size_t length(size_t i) const { return spans_[i].length; }
  const char* data(size_t i) const { return bytes_.data() + spans_[i].at; }
  std::string operator[](size_t i) const { return std::string(data(i), length(i)); }
  // An item to read or to replace.
  class Item {
   public:
    Item& operator=(const std::string& text) {
      list_->set(i_, text);
      return *this;
    }
    operator std::string() const { return (*(const TextList*)list_)[i_]; }  // NOLINT

   private:
    friend class TextList;
    Item(TextList* list, size_t i) : list_(list), i_(i) {}
    TextList* list_;
    size_t i_;
  };
  Item operator[](size_t i) { return Item(this, i); }

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = ptrdiff_t;
    using pointer = const std::string*;
    using reference = std::string;
    std::string operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator+(ptrdiff_t n) const { return const_iterator(list_, i_ + (size_t)n); }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    friend class TextList;
    const_iterator(const TextList* list, size_t i) : list_(list), i_(i) {}
    const TextList* list_;
    size_t i_;
  };
  using iterator = const_iterator;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  void reserve(size_t items, size_t bytes = 0);
  void push_back(const std::string& text) { push_back(text.data(), text.size()); }
  void push_back(const char* text, size_t length);
  void set(size_t i, const std::string& text);  // the old bytes stay unused in the block
  void erase(const_iterator at);
  void pop_back() { spans_.pop_back(); }
  void clear();
  size_t bytes() const;  // of all items

  bool operator==(const TextList& other) const;
  bool operator!=(const TextList& other) const { return !(*this == other); }
  friend bool operator==(const TextList& a, const std::vector<std::string>& b);
  friend bool operator==(const std::vector<std::string>& a, const TextList& b) { return b == a; }

 private:
  struct Span {
    uint32_t at;
    uint32_t length;
  };
  std::string bytes_;
  std::vector<Span> spans_;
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
  TextList shared;
  std::vector<Backup> backups;
  TextList files;
  TextList directories;  // in package order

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

// The registry section's bytes for the model, handed to `put` a piece at a
// time, so that a writer needs no copy of the section; without recursion (a
// tree may nest deeper than a stack of calls should).
template <class Put>
void PutRegistry(const Model& model, Put& put) {
  if (model.isRegistryRaw) {
    put(model.registryRaw.data(), model.registryRaw.size());
    return;
  }
  if (!model.hasRegistry) return;
  auto number = [&](uint32_t v) {
    const char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    put(b, 4);
  };
  // The tree lists its keys in the section's order: each one's flag and
  // name (none for a root), its values, and the count of its subkeys,
  // whose records follow.
  const RegTree& t = model.registry;
  auto name = [&](uint32_t at, uint32_t length) {
    put(t.NameBytes(at), length);
    put("", 1);
  };
  uint32_t nextRoot = 0;
  for (uint32_t i = 0; i < t.KeyCount(); ++i) {
    const RegTree::Key& k = t.key(i);
    if (i == nextRoot) {
      nextRoot = k.end;
    } else {
      number(k.flag);
      name(k.name, k.length);
    }
    number(k.valueCount);
    for (uint32_t v = 0; v < k.valueCount; ++v) {
      const RegTree::Value& value = t.value(k.values + v);
      name(value.name, value.length);
      number(value.flag);
    }
    number(k.subkeyCount);
  }
  put(model.registryTrailing.data(), model.registryTrailing.size());
}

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
