/*
 * Builds, converts and compares the data a package model holds, and turns registry sections,
 * versions, file times and hex into text or bytes and back. Text lists and the registry tree share
 * one design: names go into a single growing block, and records refer to them by offset and
 * length. A registry tree is made strictly in order, with a key opened, its values added, its
 * subkeys made and the key closed, because ranges and counts are derived from that order. Decoding
 * drives the same calls from the cursor's entries, while encoding walks the finished flat list.
 * The parsers report bad input by returning false.
 */
#include "manifest/model.h"

#include <stdio.h>
#include <string.h>

namespace vp {

TextList::TextList(std::initializer_list<std::string> items) {
  for (const std::string& item : items) push_back(item);
}

TextList::TextList(const std::vector<std::string>& items) { *this = items; }

// Sums the lengths first so that the block and the span list are both reserved at their final size
// before anything is copied.
TextList& TextList::operator=(const std::vector<std::string>& items) {
  clear();
  size_t total = 0;
  for (const std::string& item : items) total += item.size();
  reserve(items.size(), total);
  for (const std::string& item : items) push_back(item);
  return *this;
}

TextList::operator std::vector<std::string>() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

void TextList::reserve(size_t items, size_t bytes) {
  spans_.reserve(items);
  bytes_.reserve(bytes);
}

// The span is recorded before the bytes are appended, because the block's size at that moment is
// where the item will start.
void TextList::push_back(const char* text, size_t length) {
  spans_.push_back({(uint32_t)bytes_.size(), (uint32_t)length});
  bytes_.append(text, length);
}

void TextList::set(size_t i, const std::string& text) {
  spans_[i] = {(uint32_t)bytes_.size(), (uint32_t)text.size()};
  bytes_ += text;
}

// Removes the span alone. The item's bytes stay in the block, so the offsets of the other items
// remain valid.
void TextList::erase(const_iterator at) { spans_.erase(spans_.begin() + (ptrdiff_t)at.i_); }

// Swapping with empty temporaries gives the memory back, which clear() on the members need not do.
void TextList::clear() {
  std::string().swap(bytes_);
  std::vector<Span>().swap(spans_);
}

// Adds up the spans rather than taking the block's size, which also counts bytes left behind by
// set, erase and pop_back.
size_t TextList::bytes() const {
  size_t total = 0;
  for (const Span& s : spans_) total += s.length;
  return total;
}

// Compares item by item, since equal lists can have different blocks: one that went through set
// still carries the replaced text.
bool TextList::operator==(const TextList& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i)
    if (length(i) != other.length(i) || memcmp(data(i), other.data(i), length(i)) != 0) return false;
  return true;
}

bool operator==(const TextList& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a.length(i) != b[i].size() || memcmp(a.data(i), b[i].data(), b[i].size()) != 0) return false;
  return true;
}

RegTree::RegTree() { Finish(); }

// Hops from root to root through `end`, so the roots before r must be closed; an open key's `end`
// is still 0.
uint32_t RegTree::Root(uint32_t r) const {
  uint32_t at = 0;
  for (uint32_t i = 0; i < r; ++i) at = keys_[at].end;
  return at;
}

void RegTree::Clear() {
  std::string().swap(names_);
  std::vector<Key>().swap(keys_);
  std::vector<Value>().swap(values_);
  open_.clear();
  roots_ = 0;
}

void RegTree::Reserve(size_t keys, size_t values, size_t nameBytes) {
  keys_.reserve(keys);
  values_.reserve(values);
  names_.reserve(nameBytes);
}

uint32_t RegTree::addName(const char* name, size_t length) {
  uint32_t at = (uint32_t)names_.size();
  names_.append(name, length);
  return at;
}

// `values` is fixed here, before any value exists. The key's values stand together only if they
// are all added before its first subkey is opened, as a subkey's values go to the same list.
void RegTree::Open(const char* name, size_t length, uint32_t flag) {
  if (open_.empty()) ++roots_;
  Key k;
  k.name = addName(name, length);
  k.length = (uint32_t)length;
  k.flag = flag;
  k.values = (uint32_t)values_.size();
  k.valueCount = 0;
  k.subkeyCount = 0;
  k.end = 0;
  open_.push_back((uint32_t)keys_.size());
  keys_.push_back(k);
}

// The value is credited to the innermost open key, so at least one key must be open.
void RegTree::AddValue(const char* name, size_t length, uint32_t flag) {
  Value v;
  v.name = addName(name, length);
  v.length = (uint32_t)length;
  v.flag = flag;
  values_.push_back(v);
  ++keys_[open_.back()].valueCount;
}

// Everything added since the key was opened lies below it, so the present key count is its `end`.
// The parent counts the subkey here and not in Open, which lets Drop discard a key without
// correcting the parent.
void RegTree::Close() {
  uint32_t k = open_.back();
  open_.pop_back();
  keys_[k].end = (uint32_t)keys_.size();
  if (!open_.empty()) ++keys_[open_.back()].subkeyCount;
}

void RegTree::Drop() {
  // A copy, because the next line destroys the key while its `values` and `name` are still needed.
  // Cutting the three lists back to where the key began removes it with all below it, since
  // nothing else was added after it.
  const Key k = keys_[open_.back()];
  keys_.resize(open_.back());
  values_.resize(k.values);
  names_.resize(k.name);
  open_.pop_back();
  if (open_.empty()) --roots_;
}

// Closing comes first: with a key still open, Open would make a subkey instead of a root.
void RegTree::Finish() {
  while (!open_.empty()) Close();
  while (roots_ < format::kRootCount) {
    Open("", 0, 1);
    Close();
  }
}

namespace {

void addKey(RegTree& tree, const pack::RegKey& key) {
  tree.Open(key.name.data(), key.name.size(), key.deleteKey);
  for (const pack::RegValue& v : key.values) tree.AddValue(v.name.data(), v.name.size(), v.deleteValue);
  for (const pack::RegKey& sub : key.subkeys) addKey(tree, sub);
  tree.Close();
}

void fillKey(const RegTree& tree, uint32_t at, pack::RegKey& key) {
  const RegTree::Key& k = tree.key(at);
  key.name = tree.Name(k);
  key.deleteKey = k.flag;
  key.values.resize(k.valueCount);
  for (uint32_t i = 0; i < k.valueCount; ++i) {
    const RegTree::Value& v = tree.value(k.values + i);
    key.values[i].name = tree.Name(v);
    key.values[i].deleteValue = v.flag;
  }
  key.subkeys.resize(k.subkeyCount);
  uint32_t child = at + 1;
  // The first child directly follows its parent, and the next one is at the previous child's
  // `end`. With children at 1 and 3, key 1 has `end` 3 because key 2 lies below it.
  for (uint32_t i = 0; i < k.subkeyCount; child = tree.key(child).end, ++i) fillKey(tree, child, key.subkeys[i]);
}

}  // namespace

RegTree RegTree::FromRoots(const pack::RegRoots& roots) {
  RegTree tree;
  // The constructor has already made the empty roots; without clearing them, the given ones would
  // be added after them.
  tree.Clear();
  for (const pack::RegKey& root : roots.root) addKey(tree, root);
  tree.Finish();
  return tree;
}

pack::RegRoots RegTree::ToRoots() const {
  pack::RegRoots roots;
  for (uint32_t r = 0; r < format::kRootCount; ++r) fillKey(*this, Root(r), roots.root[r]);
  return roots;
}

std::string EncodeRegistry(const Model& model) {
  std::string out;
  auto append = [&out](const char* bytes, size_t n) { out.append(bytes, n); };
  PutRegistry(model, append);
  return out;
}

const char* DamageText(RegistryRecordCursor::Damage damage) {
  switch (damage) {
    case RegistryRecordCursor::kIntact:
      return "";
    case RegistryRecordCursor::kCutInNumber:
      return "the section ends inside a number";
    case RegistryRecordCursor::kCutInName:
      return "the section ends inside a name";
    case RegistryRecordCursor::kCountTooLarge:
      return "a count promises more entries than the section can hold";
    case RegistryRecordCursor::kNoMemory:
      return "the nesting could not be followed for want of memory";
  }
  return "";
}

// With the uninstaller's own cursor, and without recursion: a section can
// nest far deeper than a stack of calls should. The section is read twice:
// once to count the keys, values and name bytes, so that the tree is made
// at its size (grown by doubling, its lists would stand at up to twice
// their items), then for the tree.
RegistryDecode DecodeRegistry(const std::string& section) {
  RegistryDecode d;
  const uint8_t* bytes = (const uint8_t*)section.data();
  const char* text = section.data();
  uint32_t size = (uint32_t)section.size();
  size_t keys = 0, values = 0, nameBytes = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass starts from a fresh result, so nothing noted while counting is left in the one
    // returned. Both passes must take the same branches, or the reserved sizes would not fit the
    // tree.
    d = RegistryDecode();
    RegTree& tree = d.roots;
    tree.Clear();
    if (pass == 1) tree.Reserve(keys, values, nameBytes);
    uint32_t pos = 0;
    for (uint32_t r = 0; r < format::kRootCount; ++r) {
      RegistryRecordCursor in(bytes, size, pos);
      // Starts at 1 because a root has no subkey entry to announce it; the kEnd that brings the
      // count to 0 is the root's own.
      uint32_t open = 1;  // the records open: the root and the keys below it
      if (pass == 0)
        ++keys;
      else
        tree.Open("", 0, 1);
      RegistryRecordCursor::Entry e;
      while (open > 0) {
        RegistryRecordCursor::Kind kind = in.next(e);
        if (kind == RegistryRecordCursor::kDamage) {
          d.damaged = true;
          d.reason = DamageText(in.damage());
          d.end = d.ends[r] = in.position();
          d.damagedRoot = r;
          // Damage in a key directly below the root gives 2: the root and that key.
          d.damageDepth = open;
          break;
        }
        if (kind == RegistryRecordCursor::kEnd) {
          --open;
          if (pass == 1) tree.Close();
          continue;
        }
        if (kind == RegistryRecordCursor::kValue) {
          if (pass == 0) {
            ++values;
            nameBytes += e.nameLength;
          } else {
            tree.AddValue(text + e.name, e.nameLength, e.flag);
          }
          continue;
        }
        if (e.depth > format::kMaxKeyDepth) {
          // A subkey entry begins with its flag number, so its start is that many bytes before the
          // name. Only the first such entry is noted.
          if (!d.deepSkipped) d.deepAt = e.name - format::kNumberBytes;
          d.deepSkipped = true;
          // The record is passed over whole, so `open` is not raised and no key is made for it.
          in.skip();
          continue;
        }
        ++open;
        if (pass == 0) {
          ++keys;
          nameBytes += e.nameLength;
        } else {
          tree.Open(text + e.name, e.nameLength, e.flag);
        }
      }
      // A root record starts where the previous one ended, so after damage the later roots have no
      // known start and their `ends` stay 0.
      if (d.damaged) break;
      pos = d.ends[r] = in.position();
    }
    if (!d.damaged) d.end = pos;
    // The keys the damage cut into are closed, and the roots it kept from
    // being read are added, empty.
    tree.Finish();
  }
  return d;
}

std::string FormatVersion(uint32_t ms, uint32_t ls) {
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  return text;
}

// Reads exactly four decimal parts and sets the outputs only on success. "6.1.7601.0" gives ms
// 0x00060001 and ls 0x1DB10000. At most five digits are taken per part, so the sum cannot
// overflow; 65536 fails the range test, and a sixth digit fails where a dot or the end is due.
bool ParseVersion(const std::string& text, uint32_t& ms, uint32_t& ls) {
  uint32_t parts[4];
  size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    uint32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 5)
      v = v * 10 + (uint32_t)(text[i++] - '0');
    if (i == start || v > 0xFFFF) return false;
    parts[k] = v;
  }
  if (i != text.size()) return false;
  ms = (parts[0] << 16) | parts[1];
  ls = (parts[2] << 16) | parts[3];
  return true;
}

namespace {

const uint64_t kTicksPerSecond = 10000000ull;
const int64_t kDays1601To1970 = 134774;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0, so 10 and 11 are January and February, which belong to the
  // next civil year; the last line adds that year back. Day 59 gives doy 0 and mp 0, hence
  // 1970-03-01.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = (int64_t)yoe + era * 400 + (m <= 2);
}

// Accepts digits alone, with no sign or space. On failure `out` may already hold part of the
// number.
bool digits(const std::string& s, size_t at, size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (unsigned)(s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatFileTime(uint32_t high, uint32_t low) {
  uint64_t ticks = ((uint64_t)high << 32) | low;
  uint64_t seconds = ticks / kTicksPerSecond;
  unsigned fraction = (unsigned)(ticks % kTicksPerSecond);
  int64_t days = (int64_t)(seconds / 86400) - kDays1601To1970;
  unsigned inDay = (unsigned)(seconds % 86400);
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  if (y > 9999) return std::string();
  char text[48];
  int n = snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u", (int)y, m, d, inDay / 3600, inDay / 60 % 60,
                   inDay % 60);
  // Padded to seven places and then stripped of trailing zeros: 5000000 ticks become ".5" and 1200
  // become ".00012". A whole second gets no fraction at all.
  if (fraction) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%07u", fraction);
    size_t len = strlen(frac);
    while (len > 1 && frac[len - 1] == '0') frac[--len] = 0;
    snprintf(text + n, sizeof text - (size_t)n, "%s", frac);
  }
  return std::string(text) + "Z";
}

bool ParseFileTime(const std::string& s, uint32_t& high, uint32_t& low) {
  unsigned y, mo, d, h, mi, se;
  // The length is tested before s[4] is read; 20 is the shortest valid form, 19 characters and the
  // "Z". The outputs are set only once every check has passed.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return false;
  size_t i = 19;
  unsigned fraction = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    if (n == 0 || n > 7) return false;
    digits(s, start, n, fraction);
    // Scales the digits to ticks: ".5" is read as 5 and becomes 5000000.
    for (size_t k = n; k < 7; ++k) fraction *= 10;
  }
  if (i + 1 != s.size() || s[i] != 'Z') return false;
  // February is given 29 days here; the leap test below refuses the 29th in other years.
  static const unsigned kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // No year before 1601 is let through, so the day count below cannot be negative when it is cast
  // to unsigned.
  if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59)
    return false;
  int64_t days = daysFromCivil(y, mo, d) + kDays1601To1970;
  uint64_t ticks = ((uint64_t)days * 86400 + h * 3600 + mi * 60 + se) * kTicksPerSecond + fraction;
  high = (uint32_t)(ticks >> 32);
  low = (uint32_t)ticks;
  return true;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned, since a negative char would index outside the digit table.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Takes digits of either case. Odd length leaves `bytes` empty, while a wrong digit leaves the
// bytes decoded before it, so the result counts only when true is returned.
bool FromHex(const std::string& text, std::string& bytes) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.clear();
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back((char)(hi * 16 + lo));
  }
  return true;
}

}  // namespace vp

namespace vp {
bool PreRemovalModeRuns(const std::string& mode) {
  return format::PreRemovalModeRuns((const uint8_t*)mode.data(), (u32)mode.size());
}

bool PreRemovalRuns(const Model& m) { return PreRemovalModeRuns(m.preRemovalMode) && !m.preRemovalProgram.empty(); }
}  // namespace vp
