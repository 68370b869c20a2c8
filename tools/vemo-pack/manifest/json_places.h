// Where each value of a JSON document stands, for messages that point at
// it as compilers do (file:line:column). The document itself is parsed by
// the JSON library, whose values carry no place; this reader goes over the
// same text once more and names each value by its JSON path ("$",
// "$.files[3]", "$.registry.HKCU.keys[0].name").
#pragma once

#include <stddef.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace vp {

struct Place {
  size_t line = 0;    // from 1; 0: no place
  size_t column = 0;  // from 1, in characters
};

struct JsonPlaces {
  std::unordered_map<std::string, Place> values;  // the value's first character
  std::unordered_map<std::string, Place> keys;    // a member's key, by the member's path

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

// Reads the places of a document that the JSON library has accepted. False
// when the text does not read as JSON after all; what was found until then
// stays in `places`.
bool ReadJsonPlaces(const std::string& text, JsonPlaces& places);

// The place of a byte offset in the text.
Place PlaceOf(const std::string& text, size_t offset);

}  // namespace vp
