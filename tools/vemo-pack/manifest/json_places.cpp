#include "manifest/json_places.h"

#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

namespace vp {

namespace {

// Walks the text forward only, counting lines and characters as it goes,
// so that a whole document costs one pass however long its lines are.
class Cursor {
 public:
  explicit Cursor(const std::string& text) : text_(text) {
    // A byte order mark is no part of the document (the library skips it too).
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) at_ = counted_ = 3;
  }
  bool done() const { return at_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[at_]; }
  size_t offset() const { return at_; }
  void skip(size_t n) { seek(at_ + n); }
  void seek(size_t offset) {
    if (offset > at_) at_ = offset > text_.size() ? text_.size() : offset;
  }
  void skipSpace() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  Place place() {
    for (; counted_ < at_; ++counted_) {
      unsigned char c = (unsigned char)text_[counted_];
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column_;
      }
    }
    return {line_, column_};
  }
  // A string token from its opening quote to its closing one, both included.
  bool stringToken(std::string& token) {
    size_t start = at_;
    for (size_t i = at_ + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        token = text_.substr(start, i + 1 - start);
        at_ = i + 1;
        return true;
      }
    }
    return false;
  }
  // A number or a literal: everything up to the next delimiter.
  bool scalarToken() {
    size_t start = at_;
    while (!done() && std::string(" \t\r\n,]}:").find(peek()) == std::string::npos) ++at_;
    return at_ > start;
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
  size_t counted_ = 0;
  size_t line_ = 1;
  size_t column_ = 1;
};

// The control-character escapes of a string token, as written.
std::vector<std::string> controlEscapes(const std::string& token) {
  std::vector<std::string> found;
  for (size_t i = 1; i + 1 < token.size(); ++i) {
    if (token[i] != '\\') continue;
    char e = token[i + 1];
    if (e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      found.push_back(token.substr(i, 2));
    } else if (e == 'u' && i + 5 < token.size()) {
      unsigned long code = strtoul(token.substr(i + 2, 4).c_str(), nullptr, 16);
      if (code < 0x20 || code == 0x7F) found.push_back(token.substr(i, 6));
    }
    ++i;
  }
  return found;
}

std::string keyText(const std::string& token) {
  if (token.find('\\') == std::string::npos) return token.substr(1, token.size() - 2);
  nlohmann::json decoded = nlohmann::json::parse(token, nullptr, false);
  return decoded.is_string() ? decoded.get<std::string>() : token;
}

// Paths grow with the depth, so places are kept only this deep: past what
// any manifest can hold (512 levels of keys, two JSON levels each), a value
// is placed at the deepest one above it.
const size_t kDeepestPlaced = 1100;

struct Frame {
  std::string path;
  bool array;
  size_t index = 0;
  std::unordered_set<std::string> keys;
};

}  // namespace

Place PlaceOf(const std::string& text, size_t offset) {
  Cursor c(text);
  c.seek(offset);
  return c.place();
}

bool ReadJsonPlaces(const std::string& text, JsonPlaces& places) {
  Cursor c(text);
  std::vector<Frame> stack;
  std::string path = "$";  // of the value expected next
  bool wantValue = true;
  for (;;) {
    c.skipSpace();
    if (wantValue) {
      if (c.done()) return false;
      bool placed = stack.size() < kDeepestPlaced;
      if (placed) places.values[path] = c.place();
      char first = c.peek();
      if (first == '{' || first == '[') {
        c.skip(1);
        stack.push_back({placed ? path : std::string(), first == '[', 0, {}});
        c.skipSpace();
        if (c.peek() == (first == '[' ? ']' : '}')) {
          c.skip(1);
          stack.pop_back();
          wantValue = false;
          continue;
        }
        if (first == '[') {
          path = stack.back().path + "[0]";
          continue;
        }
        // The first key of an object: read below, as after a comma.
      } else if (first == '"') {
        std::string token;
        if (!c.stringToken(token)) return false;
        std::vector<std::string> escapes = controlEscapes(token);
        if (!escapes.empty() && placed) places.controls[path] = {escapes, token};
        wantValue = false;
        continue;
      } else {
        if (!c.scalarToken()) return false;
        wantValue = false;
        continue;
      }
    } else {
      if (stack.empty()) return true;  // the document is whole; the library judged the rest
      Frame& top = stack.back();
      char next = c.peek();
      if (next == (top.array ? ']' : '}')) {
        c.skip(1);
        stack.pop_back();
        continue;
      }
      if (next != ',') return false;
      c.skip(1);
      c.skipSpace();
      if (top.array) {
        path = top.path + "[" + std::to_string(++top.index) + "]";
        wantValue = true;
        continue;
      }
    }
    // A key, its colon, then its value.
    Frame& object = stack.back();
    Place at = c.place();
    std::string token;
    if (c.peek() != '"' || !c.stringToken(token)) return false;
    std::string key = keyText(token);
    bool placed = stack.size() < kDeepestPlaced;
    path = placed ? object.path + "." + key : std::string();
    if (placed) places.keys[path] = at;
    if (!object.keys.insert(key).second) places.duplicates.push_back({object.path, key, at});
    c.skipSpace();
    if (c.peek() != ':') return false;
    c.skip(1);
    wantValue = true;
  }
}

}  // namespace vp
