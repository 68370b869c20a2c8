// The manifest's JSON read once: the document as the JSON library's own
// parser reads it, each value's place, and the keys given twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "manifest/json_places.h"

namespace {

using Json = nlohmann::ordered_json;

// The outcome of one read, kept together because the values looked up later come from doc; error
// is looked at only when ok is false.
struct Read {
  bool ok;
  vp::JsonDocument doc;
  vp::Place error;
  std::string reason;
};

Read read(const std::string& text) {
  Read r;
  r.ok = r.doc.Read(text, r.error, r.reason);
  return r;
}

// The document as the JSON library holds one, to compare with what its own
// parser makes of the text.
Json library(const vp::JsonValue& v) {
  if (v.is_null()) return nullptr;
  if (v.is_boolean()) return v.boolean();
  // Tested ahead of is_number, so that only the other numbers, such as -1.5e3, reach the next
  // line, where the library parses the token itself and picks its own number type.
  if (v.is_number_unsigned()) return v.number();
  if (v.is_number()) return Json::parse(v.token());
  if (v.is_string()) return v.str();
  Json j = v.is_array() ? Json::array() : Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (v.is_array())
      j.push_back(library(*it));
    else
      j[it.key()] = library(it.value());
  }
  return j;
}

std::string repeated(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

std::string text(const vp::Place& p) { return std::to_string(p.line) + ":" + std::to_string(p.column); }

std::string placeOf(const Read& r, const std::string& path) {
  vp::JsonValue v = r.doc.Find(path);
  return v.exists() ? text(v.place()) : "none";
}

// The place of the key of the member at `path` ("$.a.b": the key "b").
std::string keyPlaceOf(const Read& r, const std::string& path) {
  // The last dot splits the path: "$.a.b" gives the object "$.a" and the key "b". A key with a dot
  // in it, or a path ending in an index, cannot be asked for this way.
  size_t cut = path.rfind('.');
  vp::Place p;
  return r.doc.FindKey(path.substr(0, cut), path.substr(cut + 1), p) ? text(p) : "none";
}

TEST(JsonPlaces, EachValueAndKeyAtItsFirstCharacter) {
  const struct {
    const char* what;
    std::string text;
    const char* path;
    // Both numbers count from 1, and columns count whole characters: in the "characters, not
    // bytes" row the four-byte character at column 10 takes one column, so the 5 comes at 14. A
    // byte order mark takes none.
    const char* value;  // line:column
    // "none" skips the key check, for paths that end in an index or are the document itself.
    const char* key;
  } cases[] = {
      {"the document", "  {}", "$", "1:3", "none"},
      {"a number before a brace", "{\"a\": 12}", "$.a", "1:7", "1:2"},
      {"a number before a bracket", "[1, 23]", "$[1]", "1:5", "none"},
      {"a negative number and a fraction", "[-1.5e3,\n  -0]", "$[1]", "2:3", "none"},
      {"a literal", "{\"a\":true,\"b\":null}", "$.b", "1:15", "1:11"},
      {"a string with a quote inside", "[\"x\\\"y\", \"z\"]", "$[1]", "1:10", "none"},
      {"a key with an escape", "{\"k\\u0065y\": [0, {\"n\": 1}]}", "$.key[1].n", "1:24", "1:19"},
      {"a key ending in an escaped quote and backslash", "{\"q\\\"\\\\\": {\"n\": 2}}", "$.q\"\\", "1:11", "1:2"},
      {"a value right after its colon", "{\"a\":{\"b\":\"\\\"\"}}", "$.a.b", "1:11", "1:7"},
      {"characters, not bytes", "{\"é€\": [\"𝄞\", 5]}", "$.é€[1]", "1:14", "none"},
      {"after a byte order mark", "\xEF\xBB\xBF{\"a\": 1}", "$.a", "1:7", "1:2"},
      {"on later lines", "{\n  \"files\": [\n    \"a\",\n    \"b\"\n  ]\n}", "$.files[1]", "4:5", "none"},
      {"a list's place", "{\n  \"files\": [\n    \"a\"]}", "$.files", "2:12", "2:3"},
      {"characters before it over kilobytes", "[ \"" + repeated("\xC3\xA9", 3000) + "\", 5]", "$[1]", "1:3007", "none"},
      {"lines before it over kilobytes", std::string(9000, '\n') + "{\"a\": {\"b\": 1}}", "$.a.b", "9001:13", "9001:8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = read(c.text);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(placeOf(r, c.path), c.value);
    if (std::string(c.key) != "none") {
      EXPECT_EQ(keyPlaceOf(r, c.path), c.key);
    }
    EXPECT_EQ(library(r.doc.root()), Json::parse(c.text)) << "the library's own parser reads the same document";
  }
}

TEST(JsonPlaces, KeysGivenTwiceAreFoundInAnyObjectAndTheLastOneCounts) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  wide += "\"k7\": \"again\"}";
  Read r = read("{\"a\": {\"b\": [" + wide + "]},\n \"a\": 2}");
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_EQ(r.doc.duplicates.size(), 2u);
  EXPECT_EQ(r.doc.duplicates[0].path, "$.a.b[0]") << "past the short list of keys";
  EXPECT_EQ(r.doc.duplicates[0].key, "k7");
  EXPECT_EQ(r.doc.duplicates[1].path, "$");
  EXPECT_EQ(r.doc.duplicates[1].key, "a");
  EXPECT_EQ(r.doc.duplicates[1].place.line, 2u);
  EXPECT_EQ(r.doc.duplicates[1].place.column, 2u);
  EXPECT_EQ(library(r.doc.root()["a"]), 2) << "as the library's parser keeps it";
  EXPECT_EQ(r.doc.root().size(), 1u);
  EXPECT_EQ(placeOf(r, "$.a"), "2:7") << "the value that counts";
  EXPECT_EQ(keyPlaceOf(r, "$.a"), "2:2");
  Read flatRead = read(wide);
  vp::JsonValue flat = flatRead.doc.root();
  // The text writes 41 members, but the second k7 replaces the first one's value rather than
  // adding a member.
  EXPECT_EQ(flat.size(), 40u);
  EXPECT_TRUE(flat["k7"] == "again");
  EXPECT_EQ(flat.begin().key(), "k0") << "members keep their order";
  EXPECT_EQ(placeOf(flatRead, "$.k7"), "1:" + std::to_string(wide.rfind("\"again\"") + 1));
  // The searched text is 7 characters long, so the value starts at find + 7, and counting columns
  // from 1 makes it find + 8.
  EXPECT_EQ(placeOf(flatRead, "$.k39"), "1:" + std::to_string(wide.find("\"k39\": ") + 8)) << "a large object, indexed";
}

TEST(JsonPlaces, ControlEscapesAreKeptWithTheStringAsWritten) {
  Read r = read("{\"a\": [\"x\\\\n\", \"C:\\new\\u0009\", \"\\u0041\"]}");
  ASSERT_TRUE(r.ok) << r.reason;
  // Works on the token, the string as written with its quotes, because after decoding a newline no
  // longer shows that it was written as an escape.
  auto escapes = [&](const char* path) { return vp::ControlEscapes(r.doc.Find(path).token()); };
  EXPECT_TRUE(escapes("$.a[0]").empty()) << "an escaped backslash before n";
  EXPECT_TRUE(escapes("$.a[2]").empty()) << "a letter written as a number";
  EXPECT_EQ(escapes("$.a[1]"), (std::vector<std::string>{"\\n", "\\u0009"}));
  EXPECT_EQ(r.doc.Find("$.a[1]").token(), "\"C:\\new\\u0009\"");
  EXPECT_EQ(r.doc.Find("$.a[1]").str(), "C:\new\t");
  EXPECT_EQ(r.doc.Find("$.a[2]").str(), "A");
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
  EXPECT_EQ(s.doc.root().size(), 50000u);
  EXPECT_EQ(m.doc.root().size(), 50000u);
  EXPECT_TRUE(m.doc.duplicates.empty());
  // The last "true" in the text belongs to object 49999; rfind counts from 0 and columns from 1.
  EXPECT_EQ(placeOf(s, "$[49999].delete"), "1:" + std::to_string(siblings.rfind("true") + 1));
  std::string deepest = "$";
  // The first bracket is "$" and each "[0]" goes one bracket deeper, so 1099 steps reach bracket
  // 1100, at column 1100. The document is 1200 deep and still reads, but one step further has no
  // place to give.
  for (int i = 0; i < 1099; ++i) deepest += "[0]";
  EXPECT_EQ(placeOf(d, deepest), "1:1100");
  EXPECT_EQ(placeOf(d, deepest + "[0]"), "none") << "the deepest placed level";
}

}  // namespace
