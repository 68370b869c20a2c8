// A JSON document read once, with where each of its values stands, for
// messages that point at it as compilers do (file:line:column). One pass of
// the JSON library's own parser builds the document; the reader beside it
// watches the same characters go by, so that each value is named by its JSON
// path ("$", "$.files[3]", "$.registry.HKCU.keys[0].name") at its place, and
// a key given twice in one object is found as it is read. Time and memory
// grow with the text, whatever its shape.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <deque>
#include <unordered_map>
#include <vector>

namespace vp {

struct Place {
  uint32_t line = 0;    // from 1; 0: no place
  uint32_t column = 0;  // from 1, in characters
};

// Places by JSON path. A path is kept as a 64-bit hash of its text, so that
// a table costs 16 bytes a value however deep the value lies; looked up as
// a map is (`find`, `end`, `->second`). The entries are kept in blocks, not
// one vector grown by doubling, so that the table never holds twice its
// size while it grows.
class PlaceTable {
 public:
  struct Entry {
    uint64_t hash;
    Place second;
  };
  const Entry* find(const std::string& path) const;
  const Entry* end() const { return nullptr; }
  size_t count(const std::string& path) const { return find(path) ? 1 : 0; }
  size_t size() const { return entries_.size(); }

  // For the reader: a path's hash grows with the path, one part at a time.
  static uint64_t Start();
  static uint64_t Extend(uint64_t hash, const char* part, size_t size);
  void Add(uint64_t hash, Place place) { entries_.push_back({hash, place}); }
  // Orders the table for `find`; of a path given twice the last place counts.
  void Seal();

 private:
  std::deque<Entry> entries_;
};

struct JsonPlaces {
  PlaceTable values;  // the value's first character
  PlaceTable keys;    // a member's key, by the member's path

  // Strings that hold a control character written as an escape (\n, \t,
  // \u0001...): the escapes as written, in order, and the whole string as
  // written, quotes included.
  struct Escapes {
    std::vector<std::string> written;
    std::string token;
  };
  std::unordered_map<std::string, Escapes> controls;

  // A key given a second time in one object: the object's path, the key,
  // and where it stands the second time.
  struct Duplicate {
    std::string path;
    std::string key;
    Place place;
  };
  std::vector<Duplicate> duplicates;
};

// Reads `text` into `root` and `places` in one pass. False on text that is
// no JSON document, with the place and the reason ("not valid JSON: ...");
// what was read until then stays in `places`.
bool ReadJsonDocument(const std::string& text, nlohmann::ordered_json& root, JsonPlaces& places, Place& errorPlace,
                      std::string& reason);

// The place of a byte offset in the text.
Place PlaceOf(const std::string& text, size_t offset);

}  // namespace vp
