// The manifest's JSON read once: the document as the JSON library's own
// parser gives it, each value's place, and the keys given twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "manifest/json_places.h"

namespace {

using Json = nlohmann::ordered_json;

struct Read {
  bool ok;
  Json root;
  vp::JsonPlaces places;
  vp::Place error;
  std::string reason;
};

Read read(const std::string& text) {
  Read r;
  r.ok = vp::ReadJsonDocument(text, r.root, r.places, r.error, r.reason);
  return r;
}

std::string placeOf(const vp::PlaceTable& table, const std::string& path) {
  auto it = table.find(path);
  return it == table.end() ? "none" : std::to_string(it->second.line) + ":" + std::to_string(it->second.column);
}

TEST(JsonPlaces, EachValueAndKeyAtItsFirstCharacter) {
  const struct {
    const char* what;
    std::string text;
    const char* path;
    const char* value;  // line:column
    const char* key;
  } cases[] = {
      {"the document", "  {}", "$", "1:3", "none"},
      {"a number before a brace", "{\"a\": 12}", "$.a", "1:7", "1:2"},
      {"a number before a bracket", "[1, 23]", "$[1]", "1:5", "none"},
      {"a negative number and a fraction", "[-1.5e3,\n  -0]", "$[1]", "2:3", "none"},
      {"a literal", "{\"a\":true,\"b\":null}", "$.b", "1:15", "1:11"},
      {"a string with a quote inside", "[\"x\\\"y\", \"z\"]", "$[1]", "1:10", "none"},
      {"a key with an escape", "{\"k\\u0065y\": [0, {\"n\": 1}]}", "$.key[1].n", "1:24", "1:19"},
      {"characters, not bytes", "{\"é€\": [\"𝄞\", 5]}", "$.é€[1]", "1:14", "none"},
      {"after a byte order mark", "\xEF\xBB\xBF{\"a\": 1}", "$.a", "1:7", "1:2"},
      {"on later lines", "{\n  \"files\": [\n    \"a\",\n    \"b\"\n  ]\n}", "$.files[1]", "4:5", "none"},
      {"a list's place", "{\n  \"files\": [\n    \"a\"]}", "$.files", "2:12", "2:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = read(c.text);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(placeOf(r.places.values, c.path), c.value);
    if (std::string(c.key) != "none") {
      EXPECT_EQ(placeOf(r.places.keys, c.path), c.key);
    }
    EXPECT_EQ(r.root, Json::parse(c.text)) << "the library's own parser reads the same document";
  }
}

TEST(JsonPlaces, KeysGivenTwiceAreFoundInAnyObjectAndTheLastOneCounts) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  wide += "\"k7\": \"again\"}";
  Read r = read("{\"a\": {\"b\": [" + wide + "]},\n \"a\": 2}");
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_EQ(r.places.duplicates.size(), 2u);
  EXPECT_EQ(r.places.duplicates[0].path, "$.a.b[0]") << "past the short list of keys";
  EXPECT_EQ(r.places.duplicates[0].key, "k7");
  EXPECT_EQ(r.places.duplicates[1].path, "$");
  EXPECT_EQ(r.places.duplicates[1].key, "a");
  EXPECT_EQ(r.places.duplicates[1].place.line, 2u);
  EXPECT_EQ(r.places.duplicates[1].place.column, 2u);
  EXPECT_EQ(r.root["a"], 2) << "as the library's parser keeps it";
  EXPECT_EQ(placeOf(r.places.values, "$.a"), "2:7") << "the value that counts";
  Json flat = read(wide).root;
  EXPECT_EQ(flat.size(), 40u);
  EXPECT_EQ(flat["k7"], "again");
  EXPECT_EQ(flat.begin().key(), "k0") << "members keep their order";
}

TEST(JsonPlaces, ControlEscapesAreKeptWithTheStringAsWritten) {
  Read r = read("{\"a\": [\"x\\\\n\", \"C:\\new\\u0009\", \"\\u0041\"]}");
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.places.controls.count("$.a[0]"), 0u) << "an escaped backslash before n";
  EXPECT_EQ(r.places.controls.count("$.a[2]"), 0u) << "a letter written as a number";
  ASSERT_EQ(r.places.controls.count("$.a[1]"), 1u);
  const vp::JsonPlaces::Escapes& e = r.places.controls.at("$.a[1]");
  EXPECT_EQ(e.written, (std::vector<std::string>{"\\n", "\\u0009"}));
  EXPECT_EQ(e.token, "\"C:\\new\\u0009\"");
}

TEST(JsonPlaces, TextThatIsNoDocumentIsRefusedAtItsPlace) {
  const struct {
    std::string text;
    const char* place;
    const char* says;
  } cases[] = {
      {"{\n  \"files\": [\"a\" \"b\"]\n}", "2:19", "not valid JSON: syntax error"},
      {"{\"a\": 1} x", "1:10", "not valid JSON: syntax error"},
      {"{\"p\": 1,\n  \"layers\": 1e999}", "2:13", "not valid JSON: the number 1e999 is too large"},
      {"", "1:1", "not valid JSON"},
  };
  for (const auto& c : cases) {
    Read r = read(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(std::to_string(r.error.line) + ":" + std::to_string(r.error.column), c.place) << c.text;
    EXPECT_EQ(r.reason.find(c.says), 0u) << r.reason;
  }
}

TEST(JsonPlaces, ManySiblingsAndDeepNestingReadInOnePass) {
  // Of the shapes that made the old reader quadratic: many objects side by
  // side, many members in one object, and depth.
  std::string siblings = "[", members = "{", deep;
  for (int i = 0; i < 50000; ++i) siblings += std::string(i ? "," : "") + "{\"name\":\"k\",\"delete\":true}";
  for (int i = 0; i < 50000; ++i) members += std::string(i ? "," : "") + "\"m" + std::to_string(i) + "\":0";
  for (int i = 0; i < 1200; ++i) deep += "[";
  deep += "7";
  for (int i = 0; i < 1200; ++i) deep += "]";
  Read s = read(siblings + "]"), m = read(members + "}"), d = read(deep);
  ASSERT_TRUE(s.ok && m.ok && d.ok);
  EXPECT_EQ(s.root.size(), 50000u);
  EXPECT_EQ(m.root.size(), 50000u);
  EXPECT_TRUE(m.places.duplicates.empty());
  EXPECT_EQ(placeOf(s.places.values, "$[49999].delete"), "1:" + std::to_string(siblings.rfind("true") + 1));
  std::string deepest = "$";
  for (int i = 0; i < 1099; ++i) deepest += "[0]";
  EXPECT_EQ(placeOf(d.places.values, deepest), "1:1100");
  EXPECT_EQ(placeOf(d.places.values, deepest + "[0]"), "none") << "the deepest placed level";
}

}  // namespace
