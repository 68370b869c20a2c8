// A JSON document read once, with where each of its values stands, for
// messages that point at it as compilers do (file:line:column). One pass of
// the JSON library's own parser checks the text; the reader beside it
// watches the same characters go by and keeps, for each value, only where
// it starts in the text, which the document holds. A
// string is read out of the text when asked for, a place is counted from
// the nearest of the points kept every few kilobytes, and a key given twice
// in one object is found as it is read. Time and memory grow with the
// text, whatever its shape: the document costs 8 bytes a value beside the
// text itself (a member's key is found in the text before its value).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vp {

struct Place {
  uint32_t line = 0;    // from 1; 0: no place
  uint32_t column = 0;  // from 1, in characters
};

class JsonDocument;

// One value of a document, or none (a member that is not there): a handle,
// cheap to copy, good while its document lives. None is of no kind.
class JsonValue {
 public:
  JsonValue() = default;
  bool exists() const { return doc_ != nullptr; }
  bool is_null() const;
  bool is_boolean() const;
  bool is_number() const;
  bool is_number_unsigned() const;
  bool is_string() const;
  bool is_array() const;
  bool is_object() const;

  bool boolean() const;     // of true or false
  uint64_t number() const;  // of an unsigned number
  std::string str() const;  // of a string, its escapes read
  // A string of just this text.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }

  // The items of a list or the members of an object (a key given twice
  // counts once).
  size_t size() const;
  bool empty() const;
  bool contains(const char* key) const;
  // The member's value, the last one given when the key is given twice; none
  // when there is no such member.
  JsonValue operator[](const char* key) const;

  Place place() const;        // of its first character
  std::string token() const;  // a string or a number as written (a string's quotes included)

  // The items of a list, or the members of an object in the order given.
  class Iterator {
   public:
    JsonValue operator*() const;  // the item, or the member's value
    JsonValue value() const { return **this; }
    std::string key() const;  // a member's
    Place keyPlace() const;
    Iterator& operator++();
    bool operator!=(const Iterator& other) const { return node_ != other.node_; }

   private:
    friend class JsonValue;
    Iterator(const JsonDocument* doc, uint32_t node, uint32_t end, bool members)
        : doc_(doc), node_(node), end_(end), members_(members) {}
    void settle();
    const JsonDocument* doc_;
    uint32_t node_;  // the item, or the member's value
    uint32_t end_;
    bool members_;
  };
  Iterator begin() const;
  Iterator end() const;

 private:
  friend class JsonDocument;
  JsonValue(const JsonDocument* doc, uint32_t node) : doc_(doc), node_(node) {}
  char first() const;
  uint32_t aux() const;
  const JsonDocument* doc_ = nullptr;
  uint32_t node_ = 0;
};

class JsonDocument {
 public:
  JsonDocument();
  ~JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;

  // Reads `text`, which the document keeps. False on text that is no JSON
  // document, with the place and the reason ("not valid JSON: ..."), and on
  // 4 GiB of text or more (the places are 32-bit offsets); the document is
  // then empty, but the keys given twice until then are kept.
  bool Read(std::string text, Place& errorPlace, std::string& reason);

  JsonValue root() const;
  const std::string& text() const { return text_; }
  // The text goes; nothing of the document may be read after.
  void Clear();

  // The value at a JSON path ("$", "$.files[3]",
  // "$.registry.HKCU.keys[0].name"), and the key of the member at a path;
  // none when nothing stands there, or when it lies deeper than places are
  // kept (past any manifest: such a value is placed at the deepest one above
  // it).
  JsonValue Find(const std::string& path) const;
  bool FindKey(const std::string& objectPath, const std::string& key, Place& place) const;
  // The place of a byte of the text.
  Place PlaceAt(uint32_t offset) const;

  // A key given a second time in one object: the object's path, the key,
  // and where it stands the second time.
  struct Duplicate {
    std::string path;
    std::string key;
    Place place;
  };
  std::vector<Duplicate> duplicates;

  // Storage of the value records, out of sight.
  struct Node {
    uint32_t at;   // where the value starts in the text
    uint32_t aux;  // a list's or object's end (the record after its last), a number's kind; the top bit: a
                   // member whose key is given again later
  };
  struct Nodes;

 private:
  friend class JsonValue;
  friend class JsonValue::Iterator;
  const Node& node(uint32_t i) const;
  // The record after a value and all it holds.
  uint32_t after(uint32_t value) const;
  // The value of the member `key`, or 0 (the root is no member's).
  uint32_t member(uint32_t object, const char* key, size_t size) const;
  uint32_t item(uint32_t list, size_t index) const;
  // Where the key of a member's value starts: it has no record of its own.
  uint32_t keyAt(uint32_t value) const;
  // Whether the string at `at` is `key`.
  bool keyIs(uint32_t at, const char* key, size_t size) const;
  bool walk(const std::string& path, uint32_t& value, uint32_t& key) const;

  std::string text_;
  std::unique_ptr<Nodes> nodes_;
  std::vector<Place> marks_;  // the place of every kMarkBytes-th byte
  uint32_t uncounted_ = 0;    // a byte order mark
  // The items of large lists and the members of large objects that a path
  // has been looked up in, so that a message for each of many items costs
  // no walk along its list.
  mutable std::unordered_map<uint32_t, std::vector<uint32_t>> lists_;
  mutable std::unordered_map<uint32_t, std::unordered_map<std::string, uint32_t>> objects_;
};

// The control-character escapes (\n, \t, \u0001...) of a string as written,
// quotes included, in order.
std::vector<std::string> ControlEscapes(const std::string& token);

// The place of a byte offset in the text.
Place PlaceOf(const std::string& text, size_t offset);

}  // namespace vp
