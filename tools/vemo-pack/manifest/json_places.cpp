#include "manifest/json_places.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

namespace vp {

using Json = nlohmann::ordered_json;

// The records in blocks of a fixed size, not one vector grown by doubling,
// so that they never stand twice in memory while they grow.
struct JsonDocument::Nodes {
  static const uint32_t kBlock = 1u << 15;
  std::vector<std::unique_ptr<Node[]>> blocks;
  uint32_t count = 0;

  Node& operator[](uint32_t i) { return blocks[i / kBlock][i % kBlock]; }
  const Node& operator[](uint32_t i) const { return blocks[i / kBlock][i % kBlock]; }
  uint32_t add(uint32_t at, uint32_t aux) {
    if (count % kBlock == 0) blocks.emplace_back(new Node[kBlock]);
    (*this)[count] = {at, aux};
    return count++;
  }
};

namespace {

// The place after one more byte: a column is a character, so the
// continuation bytes of UTF-8 take none.
void step(Place& p, unsigned char c) {
  if (c == '\n') {
    ++p.line;
    p.column = 1;
  } else if ((c & 0xC0) != 0x80) {
    ++p.column;
  }
}

// The place of every this many bytes is kept, so that a place is counted
// from at most this far back.
const uint32_t kMarkBytes = 4096;

// A number's kind, as the library's parser tells it.
enum : uint32_t { kUnsigned = 1, kInteger = 2, kFloat = 3 };

// Set on a member's value when its key is given again later in the object:
// the last one counts.
const uint32_t kGivenAgain = 0x80000000u;

// Sees every character the parser reads, in order and once each, and keeps
// where the token being read began: the opening quote of a string, the
// bracket of a list or an object, the first character of a number or a
// literal. The parser reads one character past a number; that character
// (a comma, a bracket, a space) begins no value, so the start stays.
class Watcher {
 public:
  Watcher(const std::string& text, std::vector<Place>& marks) : marks_(marks) {
    // A byte order mark is no part of the document (the library skips it too).
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) uncounted_ = 3;
  }

  void see(unsigned char c) {
    const size_t at = offset_++;
    if (at % kMarkBytes == 0) marks_.push_back({line_, column_});
    if (at < uncounted_) return;
    if (inString_) {
      if (escape_)
        escape_ = false;
      else if (c == '\\')
        escape_ = escaped_ = true;
      else if (c == '"')
        inString_ = false, stringEnd_ = at;
    } else if (c == '"') {
      inString_ = true;
      escaped_ = false;
      mark(at);
      scalar_ = false;
    } else if (c == '{' || c == '[') {
      mark(at);
      scalar_ = false;
    } else {
      bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
                  c == '-';
      if (part && !scalar_) mark(at);
      scalar_ = part;
    }
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column_;
    }
  }

  Place start() const { return startPlace_; }
  size_t startOffset() const { return start_; }
  // The string just read: whether it holds an escape, and where it ends.
  bool escaped() const { return escaped_; }
  size_t stringEnd() const { return stringEnd_; }

 private:
  void mark(size_t at) {
    start_ = at;
    startPlace_ = {line_, column_};
  }

  std::vector<Place>& marks_;
  size_t offset_ = 0, uncounted_ = 0;
  uint32_t line_ = 1, column_ = 1;
  bool inString_ = false, escape_ = false, escaped_ = false, scalar_ = false;
  size_t start_ = 0, stringEnd_ = 0;
  Place startPlace_;
};

// The text's characters, shown to the watcher as the parser takes them.
class WatchedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  WatchedIterator(const char* at, Watcher* watcher) : at_(at), watcher_(watcher) {}
  reference operator*() const { return *at_; }
  WatchedIterator& operator++() {
    watcher_->see((unsigned char)*at_);
    ++at_;
    return *this;
  }
  bool operator==(const WatchedIterator& other) const { return at_ == other.at_; }
  bool operator!=(const WatchedIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  Watcher* watcher_;
};

// Paths grow with the depth, so places are kept only this deep: past what
// any manifest can hold (512 levels of keys, two JSON levels each), a value
// is placed at the deepest one above it.
const size_t kDeepestPlaced = 1100;

// The keys an object has had so far, each with the record of its value: a
// short list for the small objects a manifest is made of, a hash table
// past it.
class KeySet {
 public:
  // The record of the value the key had before, or 0 when it is new.
  uint32_t insert(const std::string& key, uint32_t node) {
    if (many_.empty()) {
      for (auto& k : few_)
        if (k.first == key) {
          uint32_t before = k.second;
          k.second = node;
          return before;
        }
      if (few_.size() < 8) {
        few_.emplace_back(key, node);
        return 0;
      }
      many_.insert(few_.begin(), few_.end());
      few_.clear();
    }
    auto it = many_.emplace(key, node);
    if (it.second) return 0;
    uint32_t before = it.first->second;
    it.first->second = node;
    return before;
  }

 private:
  std::vector<std::pair<std::string, uint32_t>> few_;
  std::unordered_map<std::string, uint32_t> many_;
};

struct Frame {
  uint32_t node;
  std::string part;  // how the container is reached from its parent: "$", ".files", "[3]"
  bool array;
  size_t index = 0;
  KeySet keys;
};

// Keeps where each value and key starts, as the library's parser reads them.
class Reader {
 public:
  Reader(const std::string& text, JsonDocument::Nodes& nodes, std::vector<JsonDocument::Duplicate>& duplicates,
         const Watcher& watcher)
      : text_(text), nodes_(nodes), duplicates_(duplicates), watcher_(watcher) {}

  bool null() { return scalar(0); }
  bool boolean(bool) { return scalar(0); }
  bool number_integer(Json::number_integer_t) { return scalar(kInteger); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(kUnsigned); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(kFloat); }
  bool binary(Json::binary_t&) { return false; }
  bool string(std::string&) { return scalar(0); }

  bool start_object(size_t) { return open(false); }
  bool start_array(size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A key has no record of its own: it stands in the text just before its
  // value, which is the next record.
  bool key(std::string& k) {
    Frame& top = stack_.back();
    pendingPart_ = "." + k;
    if (uint32_t before = top.keys.insert(k, nodes_.count)) {
      duplicates_.push_back({pathOf(""), k, watcher_.start()});
      nodes_[before].aux |= kGivenAgain;  // the last one counts, as in the library's parser
    }
    return true;
  }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    if (e.id == 406) {
      // A number past what a double holds ("1e999"): the library names it.
      size_t open = what.find('\''), close = what.rfind('\'');
      std::string number = open < close ? what.substr(open + 1, close - open - 1) : std::string();
      reason = "not valid JSON: the number " + number + " is too large";
      errorPlace = watcher_.start();
      return false;
    }
    // The library's message starts with its own idea of the place; ours
    // counts characters, not bytes.
    size_t cut = what.find("syntax error");
    if (cut == std::string::npos) cut = what.find("] ") == std::string::npos ? 0 : what.find("] ") + 2;
    reason = "not valid JSON: " + what.substr(cut);
    errorPlace = PlaceOf(text_, position ? position - 1 : 0);
    return false;
  }

  std::string reason;
  Place errorPlace;

 private:
  // The next value's path part, for the containers (only a key given twice
  // names a path).
  std::string part() {
    if (stack_.empty()) return "$";
    Frame& top = stack_.back();
    if (top.array) return "[" + std::to_string(top.index++) + "]";
    return std::move(pendingPart_);
  }

  bool scalar(uint32_t kind) {
    if (!stack_.empty() && stack_.back().array) ++stack_.back().index;
    nodes_.add((uint32_t)watcher_.startOffset(), kind);
    return true;
  }

  bool open(bool array) {
    std::string p = part();
    uint32_t node = nodes_.add((uint32_t)watcher_.startOffset(), 0);
    stack_.push_back({node, std::move(p), array, 0, KeySet()});
    return true;
  }

  bool close() {
    JsonDocument::Node& open = nodes_[stack_.back().node];
    open.aux = (open.aux & kGivenAgain) | nodes_.count;
    stack_.pop_back();
    return true;
  }

  // The path of the open container, then `last`.
  std::string pathOf(const std::string& last) const {
    std::string path;
    for (const Frame& f : stack_) path += f.part;
    return path + last;
  }

  const std::string& text_;
  JsonDocument::Nodes& nodes_;
  std::vector<JsonDocument::Duplicate>& duplicates_;
  const Watcher& watcher_;
  std::vector<Frame> stack_;
  std::string pendingPart_;
};

void AppendUtf8Code(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += (char)c;
  } else if (c < 0x800) {
    out += (char)(0xC0 | (c >> 6));
    out += (char)(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += (char)(0xE0 | (c >> 12));
    out += (char)(0x80 | ((c >> 6) & 0x3F));
    out += (char)(0x80 | (c & 0x3F));
  } else {
    out += (char)(0xF0 | (c >> 18));
    out += (char)(0x80 | ((c >> 12) & 0x3F));
    out += (char)(0x80 | ((c >> 6) & 0x3F));
    out += (char)(0x80 | (c & 0x3F));
  }
}

// A string token's text with its escapes read (the parser has checked them).
std::string readString(const char* p) {
  std::string out;
  ++p;  // the opening quote
  for (;;) {
    const char* run = p;
    while (*p != '"' && *p != '\\') ++p;
    out.append(run, (size_t)(p - run));
    if (*p == '"') return out;
    char e = p[1];
    p += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t code = (uint32_t)strtoul(std::string(p, 4).c_str(), nullptr, 16);
        p += 4;
        if (code >= 0xD800 && code <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
          uint32_t low = (uint32_t)strtoul(std::string(p + 2, 4).c_str(), nullptr, 16);
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        }
        AppendUtf8Code(out, code);
        break;
      }
      default:
        out += e;  // " \\ /
    }
  }
}

// Where a string token ends: just after its closing quote.
const char* stringEnd(const char* p) {
  for (++p; *p != '"'; ++p)
    if (*p == '\\') ++p;
  return p + 1;
}

}  // namespace

std::vector<std::string> ControlEscapes(const std::string& token) {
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

// Values.

char JsonValue::first() const { return doc_ ? doc_->text_[doc_->node(node_).at] : 0; }
uint32_t JsonValue::aux() const { return doc_->node(node_).aux & ~kGivenAgain; }

bool JsonValue::is_null() const { return first() == 'n'; }
bool JsonValue::is_boolean() const { return first() == 't' || first() == 'f'; }
bool JsonValue::is_number() const {
  char c = first();
  return c == '-' || (c >= '0' && c <= '9');
}
bool JsonValue::is_number_unsigned() const { return is_number() && aux() == kUnsigned; }
bool JsonValue::is_string() const { return first() == '"'; }
bool JsonValue::is_array() const { return first() == '['; }
bool JsonValue::is_object() const { return first() == '{'; }

bool JsonValue::boolean() const { return first() == 't'; }
uint64_t JsonValue::number() const {
  return is_number_unsigned() ? strtoull(doc_->text_.c_str() + doc_->node(node_).at, nullptr, 10) : 0;
}
std::string JsonValue::str() const {
  return is_string() ? readString(doc_->text_.c_str() + doc_->node(node_).at) : std::string();
}
bool JsonValue::operator==(const char* text) const {
  if (!is_string()) return false;
  return doc_->keyIs(doc_->node(node_).at, text, strlen(text));
}

std::string JsonValue::token() const {
  if (!is_string() && !is_number()) return std::string();
  const char* p = doc_->text_.c_str() + doc_->node(node_).at;
  if (is_string()) return std::string(p, (size_t)(stringEnd(p) - p));
  size_t n = strspn(p, "+-.0123456789eE");
  return std::string(p, n);
}

size_t JsonValue::size() const {
  size_t n = 0;
  for (Iterator it = begin(), e = end(); it != e; ++it) ++n;
  return n;
}
bool JsonValue::empty() const { return !(begin() != end()); }

bool JsonValue::contains(const char* key) const { return is_object() && doc_->member(node_, key, strlen(key)); }

JsonValue JsonValue::operator[](const char* key) const {
  uint32_t v = is_object() ? doc_->member(node_, key, strlen(key)) : 0;
  return v ? JsonValue(doc_, v) : JsonValue();
}

Place JsonValue::place() const { return doc_ ? doc_->PlaceAt(doc_->node(node_).at) : Place(); }

JsonValue::Iterator JsonValue::begin() const {
  if (!is_array() && !is_object()) return end();
  Iterator it(doc_, node_ + 1, aux(), is_object());
  it.settle();
  return it;
}

JsonValue::Iterator JsonValue::end() const {
  bool container = is_array() || is_object();
  return Iterator(doc_, container ? aux() : 0, container ? aux() : 0, is_object());
}

JsonValue JsonValue::Iterator::operator*() const { return JsonValue(doc_, node_); }
std::string JsonValue::Iterator::key() const { return readString(doc_->text_.c_str() + doc_->keyAt(node_)); }
Place JsonValue::Iterator::keyPlace() const { return doc_->PlaceAt(doc_->keyAt(node_)); }

JsonValue::Iterator& JsonValue::Iterator::operator++() {
  node_ = doc_->after(node_);
  settle();
  return *this;
}

// A key given again later counts only at its last place.
void JsonValue::Iterator::settle() {
  while (members_ && node_ < end_ && (doc_->node(node_).aux & kGivenAgain)) node_ = doc_->after(node_);
}

// The document.

JsonDocument::JsonDocument() : nodes_(new Nodes) {}
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;

const JsonDocument::Node& JsonDocument::node(uint32_t i) const { return (*nodes_)[i]; }

uint32_t JsonDocument::after(uint32_t value) const {
  char c = text_[node(value).at];
  return c == '{' || c == '[' ? node(value).aux & ~kGivenAgain : value + 1;
}

JsonValue JsonDocument::root() const { return nodes_->count ? JsonValue(this, 0) : JsonValue(); }

void JsonDocument::Clear() {
  // A string moved onto another keeps the other's buffer when it is short
  // itself: swapped, the text goes.
  std::string().swap(text_);
  *this = JsonDocument();
}

uint32_t JsonDocument::keyAt(uint32_t value) const {
  const char* t = text_.c_str();
  uint32_t i = node(value).at;
  // Back over the colon and the blanks to the key's closing quote, then to
  // the first quote before it that no backslash escapes.
  while (t[--i] != '"') {
  }
  for (;;) {
    if (t[--i] != '"') continue;
    uint32_t backslashes = 0;
    while (t[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return i;
  }
}

bool JsonDocument::keyIs(uint32_t at, const char* key, size_t size) const {
  const char* p = text_.c_str() + at + 1;
  // Most keys are written without an escape, and compare as they stand.
  if (strncmp(p, key, size) == 0 && p[size] == '"') return true;
  if (!memchr(p, '\\', (size_t)(stringEnd(p - 1) - p))) return false;
  std::string text = readString(p - 1);
  return text.size() == size && memcmp(text.data(), key, size) == 0;
}

uint32_t JsonDocument::member(uint32_t object, const char* key, size_t size) const {
  auto cached = objects_.find(object);
  if (cached != objects_.end()) {
    auto it = cached->second.find(std::string(key, size));
    return it == cached->second.end() ? 0 : it->second;
  }
  for (uint32_t v = object + 1, end = node(object).aux & ~kGivenAgain; v < end; v = after(v))
    if (!(node(v).aux & kGivenAgain) && keyIs(keyAt(v), key, size)) return v;
  return 0;
}

uint32_t JsonDocument::item(uint32_t list, size_t index) const {
  auto cached = lists_.find(list);
  if (cached != lists_.end()) return index < cached->second.size() ? cached->second[index] : 0;
  uint32_t i = list + 1, end = node(list).aux & ~kGivenAgain;
  for (size_t n = 0; n < index && i < end; ++n) i = after(i);
  return i < end ? i : 0;
}

// Containers with more than this many records are indexed the first time a
// path is looked up in them.
const uint32_t kIndexedPast = 64;

bool JsonDocument::walk(const std::string& path, uint32_t& value, uint32_t& key) const {
  if (!nodes_->count || path.compare(0, 1, "$") != 0) return false;
  value = 0;
  key = 0;
  size_t depth = 0;
  for (size_t i = 1; i < path.size();) {
    if (++depth >= kDeepestPlaced) return false;
    const uint32_t last = node(value).aux & ~kGivenAgain;  // the record after the container
    const char c = text_[node(value).at];
    const bool large = last - value > kIndexedPast;
    if (path[i] == '.') {
      size_t stop = path.find_first_of(".[", i + 1);
      if (stop == std::string::npos) stop = path.size();
      if (c != '{') return false;
      if (large && !objects_.count(value)) {
        std::unordered_map<std::string, uint32_t>& index = objects_[value];
        for (uint32_t v = value + 1; v < last; v = after(v))
          if (!(node(v).aux & kGivenAgain)) index[readString(text_.c_str() + keyAt(v))] = v;
      }
      value = member(value, path.data() + i + 1, stop - i - 1);
      if (!value) return false;
      key = keyAt(value);
      i = stop;
    } else if (path[i] == '[') {
      size_t stop = path.find(']', i);
      if (c != '[' || stop == std::string::npos) return false;
      if (large && !lists_.count(value)) {
        std::vector<uint32_t>& index = lists_[value];
        for (uint32_t v = value + 1; v < last; v = after(v)) index.push_back(v);
      }
      char* digitsEnd = nullptr;
      unsigned long long n = strtoull(path.c_str() + i + 1, &digitsEnd, 10);
      if (digitsEnd != path.c_str() + stop) return false;
      value = item(value, (size_t)n);
      key = 0;
      if (!value) return false;
      i = stop + 1;
    } else {
      return false;
    }
  }
  return true;
}

JsonValue JsonDocument::Find(const std::string& path) const {
  uint32_t value, key;
  return walk(path, value, key) ? JsonValue(this, value) : JsonValue();
}

bool JsonDocument::FindKey(const std::string& objectPath, const std::string& key, Place& place) const {
  uint32_t value, ignored;
  if (!walk(objectPath, value, ignored) || text_[node(value).at] != '{') return false;
  // The member's value lies one level below the object.
  size_t depth = 1;
  for (char c : objectPath) depth += c == '.' || c == '[';
  if (depth >= kDeepestPlaced) return false;
  uint32_t v = member(value, key.data(), key.size());
  if (!v) return false;
  place = PlaceAt(keyAt(v));
  return true;
}

Place JsonDocument::PlaceAt(uint32_t offset) const {
  if (marks_.empty()) return Place();
  size_t mark = std::min<size_t>(offset / kMarkBytes, marks_.size() - 1);
  Place p = marks_[mark];
  for (size_t i = std::max<size_t>(mark * kMarkBytes, uncounted_); i < offset && i < text_.size(); ++i) {
    step(p, (unsigned char)text_[i]);
  }
  return p;
}

bool JsonDocument::Read(std::string text, Place& errorPlace, std::string& reason) {
  *this = JsonDocument();
  text_ = std::move(text);
  if (text_.size() >= 0xFFFFFFFFu) {
    errorPlace = {1, 1};
    reason = "a manifest of 4 GiB or more, more than the tool reads";
    text_.clear();
    return false;
  }
  if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) uncounted_ = 3;
  Watcher watcher(text_, marks_);
  Reader reader(text_, *nodes_, duplicates, watcher);
  const char* begin = text_.data();
  bool ok = Json::sax_parse(WatchedIterator(begin, &watcher), WatchedIterator(begin + text_.size(), &watcher), &reader);
  if (ok) return true;
  std::vector<Duplicate> found = std::move(duplicates);
  *this = JsonDocument();
  duplicates = std::move(found);
  errorPlace = reader.errorPlace;
  reason = reader.reason;
  return false;
}

Place PlaceOf(const std::string& text, size_t offset) {
  Place p{1, 1};
  size_t from = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (size_t i = from; i < offset && i < text.size(); ++i) {
    step(p, (unsigned char)text[i]);
  }
  return p;
}

}  // namespace vp
