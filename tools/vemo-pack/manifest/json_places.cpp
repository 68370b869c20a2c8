#include "manifest/json_places.h"

#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace vp {

using Json = nlohmann::ordered_json;

namespace {

// Sees every character the parser reads, in order and once each, and keeps
// where the token being read began: the opening quote of a string, the
// bracket of a list or an object, the first character of a number or a
// literal. The parser reads one character past a number; that character
// (a comma, a bracket, a space) begins no value, so the start stays.
class Watcher {
 public:
  explicit Watcher(const std::string& text) {
    // A byte order mark is no part of the document (the library skips it too).
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) uncounted_ = 3;
  }

  void see(unsigned char c) {
    const size_t at = offset_++;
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

// Paths grow with the depth, so places are kept only this deep: past what
// any manifest can hold (512 levels of keys, two JSON levels each), a value
// is placed at the deepest one above it.
const size_t kDeepestPlaced = 1100;

// The keys an object has had so far: a short list for the small objects a
// manifest is made of, a hash set past it.
class KeySet {
 public:
  // False when the key was there already.
  bool insert(const std::string& key) {
    if (many_.empty()) {
      for (const std::string& k : few_)
        if (k == key) return false;
      if (few_.size() < 8) {
        few_.push_back(key);
        return true;
      }
      many_.insert(few_.begin(), few_.end());
      few_.clear();
    }
    return many_.insert(key).second;
  }

 private:
  std::vector<std::string> few_;
  std::unordered_set<std::string> many_;
};

struct Frame {
  Json* value;
  uint64_t hash;     // of the container's path
  std::string part;  // how the container is reached from its parent: "$", ".files", "[3]"
  bool array;
  size_t index = 0;
  KeySet keys;
};

// Builds the document as the library's own parser does, and the places
// beside it.
class Reader {
 public:
  Reader(const std::string& text, Json& root, JsonPlaces& places, const Watcher& watcher)
      : text_(text), root_(root), places_(places), watcher_(watcher) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v)); }
  bool binary(Json::binary_t&) { return false; }

  bool string(std::string& v) {
    std::string part;
    bool placed = begin(part);
    if (placed && watcher_.escaped()) {
      size_t start = watcher_.startOffset();
      std::string token = text_.substr(start, watcher_.stringEnd() + 1 - start);
      std::vector<std::string> escapes = controlEscapes(token);
      if (!escapes.empty()) places_.controls[pathOf(part)] = {escapes, token};
    }
    put(Json(std::move(v)));
    return true;
  }

  bool start_object(size_t) { return open(false); }
  bool start_array(size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& top = stack_.back();
    pendingPart_ = "." + k;
    pendingHash_ = PlaceTable::Extend(top.hash, pendingPart_.data(), pendingPart_.size());
    if (stack_.size() < kDeepestPlaced) places_.keys.Add(pendingHash_, watcher_.start());
    Json::object_t& members = *top.value->get_ptr<Json::object_t*>();
    if (top.keys.insert(k)) {
      // Appended without the ordered map's search, which would make an
      // object of many members quadratic.
      members.Json::object_t::Container::emplace_back(std::move(k), nullptr);
      member_ = &members.back().second;
    } else {
      places_.duplicates.push_back({pathOf(""), k, watcher_.start()});
      member_ = &members[k];  // the last one counts, as in the library's parser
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
  // The next value's path part and hash; true when it is placed.
  bool begin(std::string& part) {
    uint64_t hash;
    if (stack_.empty()) {
      part = "$";
      hash = PlaceTable::Start();
    } else if (stack_.back().array) {
      Frame& top = stack_.back();
      part = "[" + std::to_string(top.index++) + "]";
      hash = PlaceTable::Extend(top.hash, part.data(), part.size());
    } else {
      part = pendingPart_;
      hash = pendingHash_;
    }
    nextHash_ = hash;
    bool placed = stack_.size() < kDeepestPlaced;
    if (placed) places_.values.Add(hash, watcher_.start());
    return placed;
  }

  Json* put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back().value;
    if (top->is_array()) {
      Json::array_t& items = *top->get_ptr<Json::array_t*>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool scalar(Json&& v) {
    std::string part;
    begin(part);
    put(std::move(v));
    return true;
  }

  bool open(bool array) {
    std::string part;
    begin(part);
    uint64_t hash = nextHash_;
    Json* value = put(array ? Json(Json::value_t::array) : Json(Json::value_t::object));
    stack_.push_back({value, hash, std::move(part), array, 0, KeySet()});
    return true;
  }

  bool close() {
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
  Json& root_;
  JsonPlaces& places_;
  const Watcher& watcher_;
  std::vector<Frame> stack_;
  Json* member_ = nullptr;
  std::string pendingPart_;
  uint64_t pendingHash_ = 0, nextHash_ = 0;
};

}  // namespace

// FNV-1a over the path's text.
uint64_t PlaceTable::Start() { return Extend(14695981039346656037ull, "$", 1); }

uint64_t PlaceTable::Extend(uint64_t hash, const char* part, size_t size) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ (unsigned char)part[i]) * 1099511628211ull;
  return hash;
}

const PlaceTable::Entry* PlaceTable::find(const std::string& path) const {
  uint64_t hash = Extend(14695981039346656037ull, path.data(), path.size());
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), hash, [](const Entry& e, uint64_t h) { return e.hash < h; });
  return it != entries_.end() && it->hash == hash ? &*it : nullptr;
}

void PlaceTable::Seal() {
  // Entries come in the order of the text, so of equal paths the one read
  // last has the greatest place: sorted by place too, it needs no stable
  // sort (and no buffer of the table's size).
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    return a.second.line != b.second.line ? a.second.line < b.second.line : a.second.column < b.second.column;
  });
  // Of equal paths the last one read counts: it comes last of its run.
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (kept && entries_[kept - 1].hash == entries_[i].hash)
      entries_[kept - 1] = entries_[i];
    else
      entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
  entries_.shrink_to_fit();
}

Place PlaceOf(const std::string& text, size_t offset) {
  Place p{1, 1};
  size_t from = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (size_t i = from; i < offset && i < text.size(); ++i) {
    unsigned char c = (unsigned char)text[i];
    if (c == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

bool ReadJsonDocument(const std::string& text, Json& root, JsonPlaces& places, Place& errorPlace, std::string& reason) {
  Watcher watcher(text);
  Reader reader(text, root, places, watcher);
  const char* begin = text.data();
  bool ok = Json::sax_parse(WatchedIterator(begin, &watcher), WatchedIterator(begin + text.size(), &watcher), &reader);
  places.values.Seal();
  places.keys.Seal();
  if (ok) return true;
  root = Json();
  errorPlace = reader.errorPlace;
  reason = reader.reason;
  return false;
}

}  // namespace vp
