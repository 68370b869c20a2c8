/*
 * Turns a snapshot's folders, files and registry entries into sorted lines of text and back, next
 * to the path, pattern and command-line helpers that go with them. SnapshotLines gathers a
 * tab-separated line per entry in memory, and write() puts the roots and excludes first, then the
 * entries sorted by their bytes. SnapshotReader goes the other way: open() takes the header lines
 * and the first entry, next() gives one entry at a time, and describe() decodes the fields next()
 * left alone. An entry points into the reader's buffer, so it must be described before another
 * line is read. WriteSnapshot and ReadSnapshot do the same for a whole Snapshot in memory.
 */
#include "snapshot/snapshot.h"

#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "manifest/model.h"
#include "package/format.h"
#include "snapshot/capture.h"

namespace vp {

// open() tests the first 14 bytes, up to and with the blank, apart from the number, so that
// another format number gets its own message.
const char kSnapshotHeader[] = "vemo-snapshot 1";
const char kSharedDllsKey[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
const char kServicesKey[] = "HKLM\\System\\CurrentControlSet\\Services";

namespace {

const char kHex[] = "0123456789ABCDEF";

// Folds ASCII letters and leaves bytes from 0x80 up as they are, so the result does not depend on
// a code page or locale.
char foldByte(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// Whether `text` folded is `folded` (folded already), for their first n bytes.
bool foldedEquals(const char* text, const char* folded, size_t n) {
  // Eight bytes at a time while a full word is left, through memcpy because neither pointer need
  // be aligned; the loop after it takes the last zero to seven bytes.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    memcpy(&a, text + i, 8);
    memcpy(&b, folded + i, 8);
    if (FoldWord(a) != b) return false;
  }
  for (; i < n; ++i)
    if (foldByte(text[i]) != folded[i]) return false;
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Digits alone, leading zeros allowed, so a rename's "00000007" reads as 7. 20 digits is the
// length of the largest 64-bit number. On failure `out` may hold a part of the number.
bool parseU64(const char* text, size_t n, uint64_t& out) {
  if (n == 0 || n > 20) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t next = out * 10 + (uint64_t)(text[i] - '0');
    // Dividing back shows a sum that wrapped: 1844674407370955161 followed by a 6 wraps to 0, and
    // 0 / 10 is not the number before it.
    if (next / 10 != out) return false;
    out = next;
  }
  return true;
}

bool parseU64(const std::string& text, uint64_t& out) { return parseU64(text.data(), text.size(), out); }

// The numbers are places in kTypeNames: REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ.
bool isTextType(uint32_t type) { return type == 1 || type == 2 || type == 7; }

// A '%' must have two hex digits after it, in either letter case: "%25" gives '%', while "%2" at
// the end or "%zz" fails the whole field. Without any '%' the bytes are copied in one go.
bool unescapeInto(const char* p, size_t n, std::string& out) {
  if (!memchr(p, '%', n)) {
    out.assign(p, n);
    return true;
  }
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    int high = i + 2 < n ? hexDigit(p[i + 1]) : -1;
    int low = high >= 0 ? hexDigit(p[i + 2]) : -1;
    if (low < 0) return false;
    out += (char)(high * 16 + low);
    i += 2;
  }
  return true;
}

// A value's data field: "=" and the text (escaped, its NUL added back) or
// "x" and the bytes in hex.
bool parseData(const char* p, size_t n, std::string& data) {
  // "=abc" gives four bytes, the NUL included, and "=" alone gives a single NUL; "x" alone gives
  // no bytes at all. appendData writes the matching forms.
  if (n && p[0] == '=') {
    if (!unescapeInto(p + 1, n - 1, data)) return false;
    data.push_back('\0');
    return true;
  }
  if (!n || p[0] != 'x' || (n - 1) % 2) return false;
  data.resize((n - 1) / 2);
  for (size_t i = 0; i < data.size(); ++i) {
    int high = hexDigit(p[1 + 2 * i]), low = hexDigit(p[2 + 2 * i]);
    if (high < 0 || low < 0) return false;
    data[i] = (char)(high * 16 + low);
  }
  return true;
}

// A time that FormatFileTime gives no text for is kept as '#' and the raw number, which parseTime
// reads back unchanged.
std::string timeField(uint64_t t) {
  std::string iso = FormatFileTime((uint32_t)(t >> 32), (uint32_t)t);
  return iso.empty() ? "#" + std::to_string(t) : iso;
}

bool parseTime(const std::string& field, uint64_t& t) {
  if (!field.empty() && field[0] == '#') return parseU64(field.substr(1), t);
  uint32_t high = 0, low = 0;
  if (!ParseFileTime(field, high, low)) return false;
  t = (uint64_t)high << 32 | low;
  return true;
}

// A name's place is its type number. RegTypeName and parseType both count on that, so a new name
// can go only at the end, at its own number.
const char* const kTypeNames[] = {"REG_NONE",
                                  "REG_SZ",
                                  "REG_EXPAND_SZ",
                                  "REG_BINARY",
                                  "REG_DWORD",
                                  "REG_DWORD_BIG_ENDIAN",
                                  "REG_LINK",
                                  "REG_MULTI_SZ",
                                  "REG_RESOURCE_LIST",
                                  "REG_FULL_RESOURCE_DESCRIPTOR",
                                  "REG_RESOURCE_REQUIREMENTS_LIST",
                                  "REG_QWORD"};

std::string typeField(uint32_t type) {
  const char* name = RegTypeName(type);
  return name ? name : std::to_string(type);
}

// A plain number is taken too, for types beyond the table and for those in it: "4" and "REG_DWORD"
// both give 4. Above 32 bits it is refused.
bool parseType(const char* field, size_t length, uint32_t& type) {
  for (uint32_t i = 0; i < sizeof kTypeNames / sizeof *kTypeNames; ++i)
    if (strlen(kTypeNames[i]) == length && memcmp(field, kTypeNames[i], length) == 0) return type = i, true;
  uint64_t n = 0;
  if (!parseU64(field, length, n) || n > 0xFFFFFFFFu) return false;
  type = (uint32_t)n;
  return true;
}

}  // namespace

const char* RegTypeName(uint32_t type) {
  return type < sizeof kTypeNames / sizeof *kTypeNames ? kTypeNames[type] : nullptr;
}

// TAB and line ends are escaped, so a field can never break up its line, and '%' is escaped so
// that it reads back as itself. Blanks stay except a last one: "a b " becomes "a b%20", and the
// byte 0xE9 becomes "%E9".
std::string EscapeField(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = (unsigned char)bytes[i];
    bool trailingSpace = c == ' ' && i + 1 == bytes.size();
    if (c < 0x20 || c >= 0x7F || c == '%' || trailingSpace) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += (char)c;
    }
  }
  return out;
}

// Strict in the same way as unescapeInto. On failure `bytes` holds what was decoded up to the bad
// '%'.
bool UnescapeField(const std::string& field, std::string& bytes) {
  bytes.clear();
  bytes.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      bytes += field[i];
      continue;
    }
    int high = i + 2 < field.size() ? hexDigit(field[i + 1]) : -1;
    int low = high >= 0 ? hexDigit(field[i + 2]) : -1;
    if (low < 0) return false;
    bytes += (char)(high * 16 + low);
    i += 2;
  }
  return true;
}

uint64_t FoldWord(uint64_t w) {
  // Each byte's low seven bits are held against 'A' and 'Z' by additions
  // that cannot carry into the next byte.
  const uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  uint64_t low = w & ~high;
  // For 'A' (0x41) fromA is 0x80 and pastZ 0x66, so the top bit is left, and shifted down by two
  // it is 0x20, which turns 0x41 into 0x61. For the byte after 'Z' pastZ reaches 0x80 and cancels
  // it. The largest sum, 0x7F + 0x3F, stays below 0x100. `~w` keeps bytes from 0x80 up out of it.
  uint64_t fromA = low + ones * (0x80 - 'A'), pastZ = low + ones * (0x80 - 'Z' - 1);
  return w | ((fromA & ~pastZ & ~w & high) >> 2);
}

// Returns n where the two agree throughout; neither is read past n bytes. take() uses the result
// both for the order of two lines and for whether they name the same entry.
size_t CommonPrefix(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    // Little-endian: the lowest set bit lies in the first byte that differs.
    if (x != y) return i + (size_t)(__builtin_ctzll(x ^ y) >> 3);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::string FoldCase(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return out;
}

// The backslash is added before the comparison so that "C:\App" holds "C:\App\x" but not
// "C:\Apple". A root that ends in one, such as "C:\", is used as it is, and an empty root holds
// every path.
bool AtOrUnder(const std::string& path, const std::string& root) {
  std::string p = FoldCase(path), r = FoldCase(root);
  if (p == r) return true;
  if (!r.empty() && r.back() != '\\') r += '\\';
  return p.compare(0, r.size(), r) == 0;
}

// Three characters are always left, so "C:\" keeps the backslash that makes it the drive's top.
std::string TrimSlash(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// Takes a root's short or long name in any letter case; the two tables must list the roots in the
// same order, as one index serves both. `rest` may be null, and is left untouched when no root
// fits and -1 is returned.
int KeyRootIndex(const std::string& keyPath, std::string* rest) {
  size_t slash = keyPath.find('\\');
  size_t length = slash == std::string::npos ? keyPath.size() : slash;
  auto is = [&](const char* name) {
    if (strlen(name) != length) return false;
    for (size_t i = 0; i < length; ++i)
      if (foldByte(keyPath[i]) != foldByte(name[i])) return false;
    return true;
  };
  for (int i = 0; i < (int)kRootCount; ++i) {
    if (!is(kShortRootNames[i]) && !is(format::kRootNames[i])) continue;
    if (rest) *rest = slash == std::string::npos ? "" : keyPath.substr(slash + 1);
    return i;
  }
  return -1;
}

// Gives the root its short name and drops backslashes at the end, so one key has one spelling of
// its root. The rest keeps its letter case; comparing without case is left to the caller.
bool NormalizeKeyPath(const std::string& keyPath, std::string& out) {
  std::string rest;
  int root = KeyRootIndex(keyPath, &rest);
  if (root < 0) return false;
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  out = kShortRootNames[root];
  if (!rest.empty()) out += "\\" + rest;
  return true;
}

namespace {

// The usual linear-backtracking glob over a folded pattern: on a mismatch,
// let the last `*` swallow one more byte.
bool glob(const std::string& pattern, const char* text, size_t length) {
  // `star` is the place of the last '*' and `resume` the text it has been tried up to. With "a*c"
  // on "abcc" the star first takes "b", the first "c" fits but text is left over, so the star
  // takes "bc" and the second "c" ends both. Wildcards stop at nothing: '*' and '?' match a
  // backslash too.
  size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < length) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == foldByte(text[t]))) {
      ++p, ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

ExcludeList::ExcludeList(const std::vector<std::string>& patterns) {
  for (const std::string& text : patterns) {
    Pattern p;
    p.folded = FoldCase(text);
    // The literal bytes before the first wildcard, or the whole pattern where it has none. They
    // are compared first, which rules out most of the work glob() would do.
    p.head = std::min(p.folded.find_first_of("*?"), p.folded.size());
    // A single leading '*' and plain text after it, like "*.tmp", needs just the end compared. A
    // lone "*" is left to glob().
    p.suffix = p.folded.size() > 1 && p.head == 0 && p.folded[0] == '*' &&
               p.folded.find_first_of("*?", 1) == std::string::npos;
    // '?' stands for exactly one byte, so a pattern without '*' has one possible length even when
    // it has a '?'.
    p.fixed = p.folded.find('*') == std::string::npos;
    patterns_.push_back(std::move(p));
  }
  for (uint32_t i = 0; i < patterns_.size(); ++i) {
    if (patterns_[i].fixed)
      fixed_.push_back({(uint32_t)patterns_[i].folded.size(), i});
    else
      loose_.push_back(i);
  }
  // Sorted by length so that matches() can find the patterns of the text's own length by binary
  // search.
  std::sort(fixed_.begin(), fixed_.end(), [](const Fixed& a, const Fixed& b) { return a.length < b.length; });
}

bool ExcludeList::match(const Pattern& p, const char* text, size_t length) const {
  if (p.suffix) {
    // The length of the pattern without its '*'. Text of just that length matches too, as the star
    // may take nothing.
    size_t n = p.folded.size() - 1;
    if (length < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (p.folded[1 + i] != foldByte(text[length - n + i])) return false;
    return true;
  }
  // Without a `*` a pattern matches text of its own length only.
  if (length < p.head || (p.fixed && length != p.folded.size())) return false;
  for (size_t i = 0; i < p.head; ++i)
    if (p.folded[i] != foldByte(text[i])) return false;
  return glob(p.folded, text, length);
}

// Tests the path as a whole, not its parents; covers() does that.
bool ExcludeList::matches(const char* path, size_t length) const {
  for (uint32_t i : loose_)
    if (match(patterns_[i], path, length)) return true;
  // The first fixed pattern of this length. The loop then runs over its equals and stops at a
  // longer one.
  auto fits =
      std::lower_bound(fixed_.begin(), fixed_.end(), length, [](const Fixed& f, size_t n) { return f.length < n; });
  for (; fits != fixed_.end() && fits->length == length; ++fits)
    if (match(patterns_[fits->index], path, length)) return true;
  return false;
}

// True where a pattern matches the path or a folder or key above it, so excluding a folder takes
// in all it holds.
bool ExcludeList::covers(const std::string& path) const {
  if (patterns_.empty()) return false;
  // Where the path and each of its parents end.
  std::vector<size_t> ends;
  // For "C:\windows\Temp\a.txt" the ends are 21, 15, 10 and 2: the path itself, then each parent
  // without its backslash.
  for (size_t end = path.size(); end > 0;) {
    ends.push_back(end);
    size_t slash = path.rfind('\\', end - 1);
    if (slash == std::string::npos) break;
    end = slash;
  }
  for (const Pattern& p : patterns_) {
    // Every parent starts as the path does: a literal start that differs
    // rules the pattern out for all of them at once.
    size_t head = std::min(p.head, path.size());
    bool startFits = true;
    for (size_t i = 0; i < head && startFits; ++i) startFits = p.folded[i] == foldByte(path[i]);
    if (!startFits) continue;
    if (p.fixed) {
      // Without a `*` only the parent of the pattern's own length can match.
      size_t n = p.folded.size();
      // "?:\windows\Temp" is 15 bytes long, and byte 15 of "C:\windows\Temp\a.txt" is a backslash,
      // so those 15 bytes are a parent and are matched. In "C:\windows\Temporary" that byte is an
      // 'o' and the pattern is passed over.
      if (n <= path.size() && (n == path.size() || path[n] == '\\') && n > 0 && match(p, path.data(), n)) return true;
      continue;
    }
    for (size_t end : ends)
      if (match(p, path.data(), end)) return true;
  }
  return false;
}

// Builds a list of one for each call, and Excluded() builds a whole one; code that tests many
// paths should keep an ExcludeList.
bool MatchPattern(const std::string& pattern, const std::string& text) { return ExcludeList({pattern}).matches(text); }

bool Excluded(const std::vector<std::string>& patterns, const std::string& path) {
  return ExcludeList(patterns).covers(path);
}

const std::vector<std::string>& DefaultExcludes() {
  static const std::vector<std::string> kDefaults = {
      // The system's own scratch and log folders. The user's temp folders
      // and Recent folder lie where this machine says: the snapshot adds
      // them by their full paths.
      "?:\\windows\\Temp",
      "?:\\windows\\Prefetch",
      "?:\\windows\\Logs",
      // Most-recently-used lists and shell view state, rewritten by Explorer.
      "HK??\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs",
      "HK??\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RunMRU",
      "HK??\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ComDlg32",
      "HK??\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\UserAssist",
      "HK??\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo",
      "HK??\\Software\\Microsoft\\Windows\\ShellNoRoam",
      "HK??\\Software\\Microsoft\\Windows\\Shell\\Bags",
      "HK??\\Software\\Microsoft\\Windows\\Shell\\BagMRU",
      "HKU\\.DEFAULT\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs",
      // Rewritten at every boot or by the system on its own.
      "HKLM\\Software\\Microsoft\\Cryptography\\RNG",
      "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Prefetcher",
      "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\State",
      // Wine's own settings and caches.
      "HK??\\Software\\Wine",
      "HKU\\.DEFAULT\\Software\\Wine",
  };
  return kDefaults;
}

namespace {

// "\\??\\C:\\x" -> "C:\\x": the registry's list names files in the
// kernel's form.
std::string dosPath(std::string p) {
  if (!p.empty() && p[0] == '!') p.erase(0, 1);
  if (p.compare(0, 4, "\\??\\") == 0) p.erase(0, 4);
  return p;
}

}  // namespace

std::vector<SnapRename> ParsePendingRenames(const std::string& multiString) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < multiString.size()) {
    size_t end = multiString.find('\0', start);
    // Data without a closing NUL still gives its last part.
    if (end == std::string::npos) end = multiString.size();
    parts.push_back(multiString.substr(start, end - start));
    start = end + 1;
  }
  // The list ends with an empty string; a pair's second part may be empty
  // too (a deletion), so only pairs are read, and a source is never empty.
  std::vector<SnapRename> out;
  for (size_t i = 0; i < parts.size(); i += 2) {
    if (parts[i].empty()) break;
    out.push_back({dosPath(parts[i]), i + 1 < parts.size() ? dosPath(parts[i + 1]) : ""});
  }
  return out;
}

// Lines are "target=source", the other way round from the registry's list, and each ends with a
// NUL. "NUL=C:\a.tmp" gives a deletion: from "C:\a.tmp", with `to` empty, as ParsePendingRenames
// has it.
std::vector<SnapRename> ParseWininitRenames(const std::string& section) {
  std::vector<SnapRename> out;
  size_t start = 0;
  while (start < section.size()) {
    size_t end = section.find('\0', start);
    if (end == std::string::npos) end = section.size();
    std::string line = section.substr(start, end - start);
    start = end + 1;
    size_t equals = line.find('=');
    // Lines without '=' or with no source after it name no file to move and are skipped.
    if (equals == std::string::npos || equals + 1 == line.size()) continue;
    std::string to = line.substr(0, equals);
    if (FoldCase(to) == "nul") to.clear();
    out.push_back({line.substr(equals + 1), to});
  }
  return out;
}

std::string QuoteCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    // An empty argument must be quoted as well, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Backslashes count as escapes only before a quote. There n of them become 2n + 1, the odd
      // one for the quote itself, so \" becomes \\\"; before another character they stay as they
      // are.
      line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, '\\');
    line += '"';
  }
  return line;
}

namespace {

// `start` is where the word begins in the line as typed, its opening quote included, so the rest
// of the line can be cut from there unchanged.
struct Token {
  std::string text;
  size_t start = 0;
};

// The C runtime's splitting: the program's name up to the next quote or
// blank, then arguments with 2n backslashes before a quote giving n and a
// quote that opens or closes, 2n+1 giving n and a literal quote.
std::vector<Token> splitCommandLine(const std::string& line) {
  std::vector<Token> tokens;
  size_t i = 0, n = line.size();
  auto blank = [&](size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  // The program's name.
  {
    Token t;
    t.start = 0;
    bool quoted = false;
    // A backslash is an ordinary character in the program's name, unlike in the arguments. This
    // token is added even when it is empty, so tokens[0] is always the program.
    for (; i < n && (quoted || !blank(i)); ++i) {
      if (line[i] == '"') {
        quoted = !quoted;
        continue;
      }
      t.text += line[i];
    }
    tokens.push_back(t);
  }
  for (;;) {
    while (i < n && blank(i)) ++i;
    if (i >= n) break;
    Token t;
    t.start = i;
    bool quoted = false;
    while (i < n && (quoted || !blank(i))) {
      size_t slashes = 0;
      while (i < n && line[i] == '\\') ++slashes, ++i;
      if (i < n && line[i] == '"') {
        // Half the backslashes stay. With an even count the quote opens or closes and is dropped:
        // a\\"b c" gives the one word a\b c.
        t.text.append(slashes / 2, '\\');
        if (slashes % 2) {
          t.text += '"';
          ++i;
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          t.text += '"';  // "" inside quotes: a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      t.text.append(slashes, '\\');
      // The character that stopped the run of backslashes is taken here, unless it is the blank
      // that ends the word.
      if (i < n && (quoted || !blank(i))) t.text += line[i++];
    }
    tokens.push_back(t);
  }
  return tokens;
}

}  // namespace

// Returns the installer's part of the line just as it was typed, quoting included, because
// splitting and quoting again may spell it differently. Where the line does not split into the
// same words, QuoteCommandLine builds one.
std::string InstallerCommandLine(const std::string& ownCommandLine, const std::vector<std::string>& command) {
  std::vector<Token> tokens = splitCommandLine(ownCommandLine);
  size_t n = command.size();
  // The `--` that has exactly the installer's words after it.
  if (n > 0 && tokens.size() > n + 1) {
    // Counted from the end, so an earlier `--` does not mislead. "tool capture -- setup.exe /S"
    // has five tokens and the command two, which puts the dashes at 5 - 2 - 1 = 2. The test above
    // makes this at least 1, never the program's name.
    size_t dashes = tokens.size() - n - 1;
    // The second comparison looks at the typed text: a "--" in quotes splits to the same word but
    // does not count as the separator.
    bool same = tokens[dashes].text == "--" && ownCommandLine.compare(tokens[dashes].start, 2, "--") == 0;
    for (size_t i = 0; i < n && same; ++i) same = tokens[dashes + 1 + i].text == command[i];
    if (same) {
      std::string tail = ownCommandLine.substr(tokens[dashes + 1].start);
      while (!tail.empty() && (tail.back() == ' ' || tail.back() == '\t')) tail.pop_back();
      return tail;
    }
  }
  return QuoteCommandLine(command);
}

namespace {

// EscapeField's rule, added straight to the line being built without a string in between. The two
// must stay the same, and the reader must be able to undo both.
void appendEscaped(std::string& out, const char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)bytes[i];
    if (c < 0x20 || c >= 0x7F || c == '%' || (c == ' ' && i + 1 == n)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += (char)c;
    }
  }
}

void appendEscaped(std::string& out, const std::string& bytes) { appendEscaped(out, bytes.data(), bytes.size()); }

void appendNumber(std::string& out, uint64_t n) {
  // A 64-bit number has 20 digits at most, so this holds it and its NUL.
  char digits[24];
  int length = snprintf(digits, sizeof digits, "%llu", (unsigned long long)n);
  out.append(digits, (size_t)length);
}

// Text values as text (their last NUL implied), everything else in hex.
void appendData(std::string& out, uint32_t type, const char* data, size_t n) {
  // A text value that lacks its last NUL goes out in hex, so the exact bytes come back: "abc" with
  // the NUL is "=abc", without it "x616263".
  if (isTextType(type) && n > 0 && data[n - 1] == '\0') {
    out += '=';
    appendEscaped(out, data, n - 1);
    return;
  }
  static const char kLower[] = "0123456789abcdef";
  out += 'x';
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = (unsigned char)data[i];
    out += kLower[b >> 4];
    out += kLower[b & 15];
  }
}

// One mebibyte: the size of a block of lines, the amount write() hands on at a time, and the
// reader's first buffer.
const size_t kChunk = 1 << 20;

}  // namespace

// Copies the finished line, NUL included, into a block. Blocks are added and never resized, so the
// pointers in lines_ stay good as more lines come. Escaping turns a zero byte into "%00", so the
// line's only NUL is the one at its end.
void SnapshotLines::keep() {
  size_t need = line_.size() + 1;
  if (chunks_.empty() || chunkSize_ - chunkUsed_ < need) {
    // A line longer than a block gets one of its own size. What was left in the block before is
    // not used again.
    chunkSize_ = std::max(kChunk, need);
    chunks_.push_back(new char[chunkSize_]);
    chunkUsed_ = 0;
  }
  char* at = chunks_.back() + chunkUsed_;
  memcpy(at, line_.c_str(), need);
  chunkUsed_ += need;
  lines_.push_back(at);
}

// line_ is cleared by assignment and used again for each entry, so its memory is allocated once
// and not per line.
void SnapshotLines::pathLine(const char* kind, const std::string& path) {
  line_ = kind;
  line_ += '\t';
  appendEscaped(line_, path);
  keep();
}

void SnapshotLines::directory(const std::string& path) {
  pathLine("dir", path);
  ++directories;
}

void SnapshotLines::file(const SnapFile& f) {
  line_ = "file\t";
  appendEscaped(line_, f.path);
  line_ += '\t';
  appendNumber(line_, f.size);
  line_ += '\t';
  line_ += timeField(f.writeTime);
  line_ += '\t';
  // "-" stands for a file without version information, which differs from a version of all zeros.
  line_ += f.hasVersion ? FormatVersion(f.versionMS, f.versionLS) : "-";
  keep();
  ++files;
}

void SnapshotLines::key(const std::string& path) {
  pathLine("key", path);
  ++keys;
}

// Shared by both registry views, which differ in the kind's name and their counters. The name is
// taken with its length, so a zero byte within it survives as "%00".
void SnapshotLines::valueLine(const char* kind, const std::string& key, const char* name, size_t nameLength,
                              uint32_t type, const char* data, size_t dataLength) {
  line_ = kind;
  line_ += '\t';
  appendEscaped(line_, key);
  line_ += '\t';
  appendEscaped(line_, name, nameLength);
  line_ += '\t';
  line_ += typeField(type);
  line_ += '\t';
  appendData(line_, type, data, dataLength);
  keep();
}

void SnapshotLines::value(const std::string& key, const char* name, size_t nameLength, uint32_t type, const char* data,
                          size_t dataLength) {
  valueLine("value", key, name, nameLength, type, data, dataLength);
  ++values;
}

void SnapshotLines::key64(const std::string& path) {
  pathLine("key64", path);
  ++keys64;
}

void SnapshotLines::value64(const std::string& key, const char* name, size_t nameLength, uint32_t type,
                            const char* data, size_t dataLength) {
  valueLine("value64", key, name, nameLength, type, data, dataLength);
  ++values64;
}

void SnapshotLines::sharedCount(const std::string& path, uint32_t count) {
  line_ = "shared\t";
  appendEscaped(line_, path);
  line_ += '\t';
  appendNumber(line_, count);
  keep();
  ++shared;
}

void SnapshotLines::rename(const SnapRename& r) {
  // Numbered, so that the sort keeps the system's order.
  char number[16];
  // Padded to eight digits because lines are sorted as text, where a bare 10 would come before 2.
  // `renames` counts from 0, and ReadSnapshot requires the numbers to run on in that way.
  snprintf(number, sizeof number, "%08llu", (unsigned long long)renames);
  line_ = "rename\t";
  line_ += number;
  line_ += '\t';
  appendEscaped(line_, r.from);
  line_ += '\t';
  appendEscaped(line_, r.to);
  keep();
  ++renames;
}

// `put` gets the text in pieces that need not end with the header or any given entry; when it
// returns false, writing stops and so does this. The root and exclude lines keep the order they
// were given in.
bool SnapshotLines::write(const std::function<bool(const char*, size_t)>& put) {
  std::string out = std::string(kSnapshotHeader) + "\n";
  auto header = [&](const char* kind, const std::string& text) {
    out += kind;
    out += '\t';
    appendEscaped(out, text);
    out += '\n';
  };
  for (const std::string& r : fileRoots) header("root-dir", r);
  for (const std::string& r : keyRoots) header("root-key", r);
  for (const std::string& r : topRoots) header("root-top", r);
  for (const std::string& r : keyRoots64) header("root-key64", r);
  for (const std::string& e : excludes) header("exclude", e);
  out += "excluded\t";
  appendNumber(out, excluded);
  out += '\n';
  // strcmp compares bytes as unsigned, the same order take() demands when it reads strictly.
  // Changing one without the other would make the reader refuse what is written here.
  std::sort(lines_.begin(), lines_.end(), [](const char* a, const char* b) { return strcmp(a, b) < 0; });
  // The space beyond a block is for the line that takes the text over the limit, so an ordinary
  // one does not make the string grow.
  out.reserve(kChunk + 4096);
  for (const char* l : lines_) {
    out += l;
    out += '\n';
    if (out.size() >= kChunk) {
      if (!put(out.data(), out.size())) return false;
      out.clear();
    }
  }
  // Nothing is left where the last line happened to fill a block; `put` is then not called with
  // zero bytes.
  return out.empty() || put(out.data(), out.size());
}

std::string SnapshotLines::text() {
  std::string all;
  write([&](const char* p, size_t n) { return all.append(p, n), true; });
  return all;
}

// Swapping with empty ones gives the memory back, which clear() on a vector need not do. lines_
// points into the blocks, so both go together. The roots and counters are kept.
void SnapshotLines::clear() {
  for (char* c : chunks_) delete[] c;
  std::vector<char*>().swap(chunks_);
  std::vector<const char*>().swap(lines_);
  std::string().swap(line_);
  chunkUsed_ = chunkSize_ = 0;
}

// The entries may come in any order, as write() sorts them. Renames alone keep theirs, through the
// number each gets as it is added.
std::string WriteSnapshot(const Snapshot& s) {
  SnapshotLines lines;
  lines.fileRoots = s.fileRoots;
  lines.keyRoots = s.keyRoots;
  lines.topRoots = s.topRoots;
  lines.keyRoots64 = s.keyRoots64;
  lines.excludes = s.excludes;
  lines.excluded = s.excluded;
  for (const std::string& d : s.directories) lines.directory(d);
  for (const SnapFile& f : s.files) lines.file(f);
  for (const std::string& k : s.keys) lines.key(k);
  for (const SnapValue& v : s.values) lines.value(v);
  for (const SnapShared& h : s.shared) lines.sharedCount(h.path, h.count);
  for (const SnapRename& r : s.renames) lines.rename(r);
  for (const std::string& k : s.keys64) lines.key64(k);
  for (const SnapValue& v : s.values64)
    lines.value64(v.key, v.name.data(), v.name.size(), v.type, v.data.data(), v.data.size());
  return lines.text();
}

namespace {

// Whether `path` is `root` or lies beneath it, letter case aside; `root`
// folded already. Folders part with either separator (the host walk's '/').
bool underRoot(const std::string& path, const std::string& root, bool slashToo) {
  // Compared in place without folding into a new string, as this runs for entry after entry while
  // reading.
  if (path.size() < root.size() || !foldedEquals(path.data(), root.data(), root.size())) return false;
  if (path.size() == root.size() || root.empty()) return true;
  // Bytes alone are not enough: under "c:\app" the next one must be a separator, so "C:\Apple" is
  // not taken for something inside it. A root that ends in its separator has settled that already.
  char last = root.back(), next = path[root.size()];
  if (last == '\\' || (slashToo && last == '/')) return true;
  return next == '\\' || (slashToo && next == '/');
}

}  // namespace

// Tells whether NormalizeKeyPath would return the key unchanged, so inRoots() can do without
// building that string. Letter case has to be exact here, and a backslash at the end fails because
// normalizing would remove it.
bool ShortKeyForm(const std::string& key) {
  size_t n = key.size();
  if (n == 0 || key[n - 1] == '\\') return false;
  // A root's name (none holds a backslash) up to the first backslash.
  for (const char* root : kShortRootNames) {
    size_t length = strlen(root);
    if (n >= length && memcmp(key.data(), root, length) == 0 && (n == length || key[length] == '\\')) return true;
  }
  return false;
}

SnapshotReader::SnapshotReader(FILE* file, const std::string& name, bool strict)
    : file_(file), name_(name), strict_(strict), buffer_(kChunk) {}

// Keeps the address of `text` and not a copy, so the string must outlive the reader and the
// entries it gives.
SnapshotReader::SnapshotReader(const std::string& text, bool strict) : text_(&text), strict_(strict) {}

// Gives the next line without its '\n' but with a '\r' before it, which parse() drops. `p` points
// into the buffer or the text, and for a file the following call may move those bytes.
bool SnapshotReader::getLine(const char*& p, size_t& n, const SnapEntry* expect) {
  // The other snapshot's line, where this one repeats it, is found without
  // a search for its end: the same bytes, then the end of a line.
  size_t limit = text_ ? text_->size() : end_;
  if (expect && begin_ < limit) {
    const char* at = (text_ ? text_->data() : buffer_.data()) + begin_;
    size_t left = limit - begin_, length = expect->length, ending = 0;
    // The line's end must come right after the expected bytes, or a longer line that merely starts
    // the same would be taken for a repeat. A last line without '\n' goes the ordinary way below.
    if (left > length && at[length] == '\n')
      ending = 1;
    else if (left > length + 1 && at[length] == '\r' && at[length + 1] == '\n')
      ending = 2;
    if (ending && memcmp(at, expect->text, length) == 0) {
      p = at;
      n = length + ending - 1;
      begin_ += length + ending;
      return true;
    }
  }
  if (text_) {
    if (begin_ >= text_->size()) return false;
    const char* at = text_->data() + begin_;
    const char* nl = (const char*)memchr(at, '\n', text_->size() - begin_);
    n = nl ? (size_t)(nl - at) : text_->size() - begin_;
    p = at;
    // After a last line without '\n' this is one past the end, which the test at the top of the
    // branch allows for.
    begin_ += n + 1;
    return true;
  }
  for (;;) {
    const char* at = buffer_.data() + begin_;
    const char* nl = (const char*)memchr(at, '\n', end_ - begin_);
    // At the end of the file, what is left without '\n' still counts as a line.
    if (nl || (eof_ && end_ > begin_)) {
      n = nl ? (size_t)(nl - at) : end_ - begin_;
      p = at;
      begin_ += nl ? n + 1 : n;
      return true;
    }
    if (eof_) return false;
    // The last entry's line and the rest of this one to the front, the
    // buffer doubled where they fill it.
    size_t from = previousLine_ ? keptAt_ : begin_;
    memmove(buffer_.data(), buffer_.data() + from, end_ - from);
    end_ -= from;
    begin_ -= from;
    keptAt_ -= std::min(keptAt_, from);
    // After the move a full buffer means one line, or the kept one and this, fills it. Without the
    // growth fread would be asked for zero bytes, return 0, and look like the end of the file.
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    size_t got = fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    end_ += got;
    // A read error ends up here as well; open() and next() ask ferror() to tell the two apart.
    if (got == 0) eof_ = true;
  }
}

// Always returns false, so a caller can report and return in one statement.
bool SnapshotReader::failAt(size_t line, std::string& error, const std::string& why) const {
  error = (name_.empty() ? "" : name_ + ": ") + "line " + std::to_string(line) + ": " + why;
  return false;
}

// Reads on to the first entry, so the roots above it are known before pair() or next() is called.
// A snapshot with no entries opens without an error, and next() then finds the end.
bool SnapshotReader::open(std::string& error) {
  const char* p = nullptr;
  size_t n = 0;
  if (!getLine(p, n)) {
    if (file_ && ferror(file_)) return fail(error, "cannot read the file");
    return fail(error, "empty file, not a snapshot");
  }
  number_ = 1;
  if (n && p[n - 1] == '\r') --n;
  std::string line(p, n);
  if (line.compare(0, 14, "vemo-snapshot ") != 0) return fail(error, "not a snapshot (no \"vemo-snapshot 1\" line)");
  if (line != kSnapshotHeader) return fail(error, "snapshot format " + line.substr(14) + " is not known to this tool");
  while (getLine(p, n)) {
    ++number_;
    int r = parse(p, n, first_, error);
    if (r < 0) return false;
    if (r > 0) {
      // The first entry is already parsed and its line consumed, so it is held for the first call
      // of next().
      pending_ = true;
      break;
    }
  }
  if (file_ && ferror(file_)) return fail(error, "cannot read the file");
  return true;
}

// Call it after both readers are open, when their roots are filled. Equal roots, in the same order
// and letter case aside, let parse() take over the other reader's verdict for a repeated line.
// Both must be strict, as a lenient reader may still meet a root further down.
void SnapshotReader::pair(const SnapshotReader& other) {
  pairedRoots_ = strict_ && other.strict_ && foldedDirRoots_ == other.foldedDirRoots_ &&
                 foldedTopRoots_ == other.foldedTopRoots_ && foldedKeyRoots_ == other.foldedKeyRoots_ &&
                 foldedKeyRoots64_ == other.foldedKeyRoots64_;
}

// False means the end when `error` is empty and a failure otherwise, which is why it is cleared
// first. `other` is an entry of the other reader whose line this one may repeat; it speeds up
// reading and does not change what is returned.
bool SnapshotReader::next(SnapEntry& e, std::string& error, const SnapEntry* other) {
  error.clear();
  if (pending_) {
    pending_ = false;
    // A swap instead of a copy; the text it points at is still in place, because no line was read
    // since open().
    std::swap(e, first_);
    e.twin = false;
    return true;
  }
  const char* p = nullptr;
  size_t n = 0;
  while (getLine(p, n, other)) {
    ++number_;
    int r = parse(p, n, e, error, other);
    if (r < 0) return false;
    if (r > 0) return true;
  }
  if (file_ && ferror(file_)) return fail(error, "cannot read the file");
  return false;
}

bool SnapshotReader::inRoots(const SnapEntry& e) const {
  // Counts and pending renames are the whole machine's.
  if (e.kind == SnapKind::kShared || e.kind == SnapKind::kRename) return true;
  if (e.kind == SnapKind::kDir || e.kind == SnapKind::kFile) {
    // A lenient snapshot that names no roots accepts everything. In a strict one the lack of roots
    // means no folder or file can lie inside.
    if (!strict_ && foldedDirRoots_.empty() && foldedTopRoots_.empty()) return true;
    for (const std::string& r : foldedDirRoots_)
      if (underRoot(e.path, r, true)) return true;
    for (const std::string& r : foldedTopRoots_)
      if (underRoot(e.path, r, true)) return true;
    return false;
  }
  std::string normal;
  const std::string* key = &e.path;
  // A key whose root is not known cannot be inside any root, even in a lenient snapshot without
  // key roots.
  if (!ShortKeyForm(e.path)) {
    if (!NormalizeKeyPath(e.path, normal)) return false;
    key = &normal;
  }
  // The two registry views have separate root lists, so a key64 line is not let in by a root-key
  // line.
  bool view64 = e.kind == SnapKind::kKey64 || e.kind == SnapKind::kValue64;
  if (!strict_ && (view64 ? foldedKeyRoots64_ : foldedKeyRoots_).empty()) return true;
  for (const std::string& r : view64 ? foldedKeyRoots64_ : foldedKeyRoots_)
    if (underRoot(*key, r, false)) return true;
  return false;
}

// Returns 1 for an entry, 0 for a blank line or a header, and -1 with `error` set. Paths and names
// are unescaped here; sizes, times, types and data are left as offsets for describe().
int SnapshotReader::parse(const char* p, size_t n, SnapEntry& e, std::string& error, const SnapEntry* other) {
  if (n && p[n - 1] == '\r') --n;  // edited on Windows
  if (n == 0) return 0;
  e.twin = other && other->length == n && memcmp(other->text, p, n) == 0;
  if (e.twin) {
    // The same bytes make the same fields: only what hangs on this file
    // is left to check.
    e.kind = other->kind;
    e.path = other->path;
    if (e.kind == SnapKind::kValue || e.kind == SnapKind::kValue64 || e.kind == SnapKind::kRename) e.name = other->name;
    // The offsets count from the start of the line and not of the buffer, so they hold for this
    // reader's copy too.
    memcpy(e.fieldStart, other->fieldStart, sizeof e.fieldStart);
    memcpy(e.fieldEnd, other->fieldEnd, sizeof e.fieldEnd);
    // The other's verdict on the roots is passed on only if pair() found them equal; with `false`
    // take() checks for itself. Order and repeats are checked against this file's own lines either
    // way.
    return take(p, n, e, other->identity, pairedRoots_ && other->inRoots, error);
  }
  // Where each field starts and ends, in one look at the line, eight bytes
  // at a time: a byte of v is zero where the line has a TAB. (The usual
  // test can also flag a 0x08 byte just above a TAB: each hit is looked at.)
  uint32_t starts[8], ends[8];
  size_t count = 1;
  starts[0] = 0;
  auto tab = [&](size_t i) {
    if (count == 8) {
      // No kind has more than five fields, so 9 matches none of them and the line ends up in
      // notAnEntry(). It also stops the scan before the arrays overflow.
      count = 9;  // more fields than any kind has
      return false;
    }
    ends[count - 1] = (uint32_t)i;
    starts[count++] = (uint32_t)i + 1;
    return true;
  };
  size_t i = 0;
  bool more = true;
  // The same look says whether the line has a '%' anywhere: without one,
  // no field needs unescaping.
  uint64_t percents = 0;
  for (; more && i + 8 <= n; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, 8);
    uint64_t v = word ^ 0x0909090909090909ull, w = word ^ 0x2525252525252525ull;
    // With a TAB followed by 0x08 the bytes of v are 00 and 01; the borrow from the first makes
    // the second look like zero as well, so two bits are set for one TAB.
    uint64_t hits = (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
    // A false hit does no harm here: the fields then go through unescapeInto(), which copies them
    // as they are when it finds no '%'.
    percents |= (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
    while (hits && more) {
      size_t at = i + (size_t)(__builtin_ctzll(hits) >> 3);
      if (p[at] == '\t') more = tab(at);
      // Clears the lowest bit set, so the TABs come from left to right and the fields in order.
      hits &= hits - 1;
    }
  }
  for (; more && i < n; ++i) {
    if (p[i] == '\t') more = tab(i);
    if (p[i] == '%') percents = 1;
  }
  if (count <= 8) ends[count - 1] = (uint32_t)n;
  // The count of fields is part of the test: a "dir" line with a third field is not an entry,
  // rather than one with something ignored.
  auto is = [&](const char* kind, size_t length, size_t fields) {
    return count == fields && ends[0] == length && memcmp(p, kind, length) == 0;
  };
  auto text = [&](size_t i) { return std::string(p + starts[i], ends[i] - starts[i]); };
  auto path = [&](size_t i, std::string& out) {
    if (percents) return unescapeInto(p + starts[i], ends[i] - starts[i], out);
    out.assign(p + starts[i], ends[i] - starts[i]);
    return true;
  };
  auto notAnEntry = [&]() {
    fail(error, "not an entry: " + std::string(p, std::min<size_t>(n, 80)));
    return -1;
  };
  auto header = [&](std::vector<std::string>* into) {
    // A root or exclude that came late could change the verdict on entries already given out.
    // previousLine_ is 0 until the first entry.
    if (strict_ && previousLine_)
      return fail(error, "\"" + text(0) + "\" after the entries: the lines are not in a snapshot's order"), -1;
    if (!into) {
      if (!parseU64(text(1), excluded)) return fail(error, "bad count " + text(1)), -1;
      return 0;
    }
    if (!path(1, scratch_)) return notAnEntry();
    into->push_back(scratch_);
    if (into == &fileRoots) foldedDirRoots_.push_back(FoldCase(scratch_));
    if (into == &topRoots) foldedTopRoots_.push_back(FoldCase(scratch_));
    if (into == &keyRoots || into == &keyRoots64) {
      // Key roots are brought to the short form because inRoots() compares them with keys in that
      // form. A root of unknown name is kept just folded.
      std::string normal;
      (into == &keyRoots ? foldedKeyRoots_ : foldedKeyRoots64_)
          .push_back(FoldCase(NormalizeKeyPath(scratch_, normal) ? normal : scratch_));
    }
    return 0;
  };
  // How many fields name the entry: the kind and the path, or for a value its name too, and for a
  // rename its number. "dir" TAB "C:\a" thus has an identity of 3 + 1 + 4 = 8 bytes.
  size_t identityFields = 2;
  // A bad escape makes path() fail, and as no later kind fits the same line, it falls through to
  // notAnEntry().
  if (is("dir", 3, 2) && path(1, e.path)) {
    e.kind = SnapKind::kDir;
  } else if (is("file", 4, 5) && path(1, e.path)) {
    e.kind = SnapKind::kFile;
  } else if (is("key", 3, 2) && path(1, e.path)) {
    e.kind = SnapKind::kKey;
  } else if (is("value", 5, 5) && path(1, e.path) && path(2, e.name)) {
    e.kind = SnapKind::kValue;
    identityFields = 3;
  } else if (is("key64", 5, 2) && path(1, e.path)) {
    e.kind = SnapKind::kKey64;
  } else if (is("value64", 7, 5) && path(1, e.path) && path(2, e.name)) {
    e.kind = SnapKind::kValue64;
    identityFields = 3;
  } else if (is("shared", 6, 3) && path(1, e.path)) {
    e.kind = SnapKind::kShared;
  } else if (is("rename", 6, 4) && path(2, e.path) && path(3, e.name)) {
    e.kind = SnapKind::kRename;
  } else if (is("root-dir", 8, 2)) {
    return header(&fileRoots);
  } else if (is("root-key", 8, 2)) {
    return header(&keyRoots);
  } else if (is("root-top", 8, 2)) {
    return header(&topRoots);
  } else if (is("root-key64", 10, 2)) {
    return header(&keyRoots64);
  } else if (is("exclude", 7, 2)) {
    return header(&excludes);
  } else if (is("excluded", 8, 2)) {
    return header(nullptr);
  } else {
    return notAnEntry();
  }
  for (size_t i = 0; i < count && i < 5; ++i) e.fieldStart[i] = starts[i], e.fieldEnd[i] = ends[i];
  return take(p, n, e, ends[identityFields - 1], false, error);
}

// Ties the entry to its line and, when strict, checks it against the line before and the roots.
// `inside` says the roots are already known to hold it.
int SnapshotReader::take(const char* p, size_t n, SnapEntry& e, size_t identity, bool inside, std::string& error) {
  e.line = number_;
  const char* base = text_ ? text_->data() : buffer_.data();
  const char* previous = base + keptAt_;
  const size_t previousLength = keptLength_;
  e.text = p;
  e.length = n;
  e.described = false;
  e.identity = identity;
  if (strict_) {
    if (previousLine_) {
      // Where the line parts from the one before: its order, and whether
      // it names the same entry.
      size_t most = std::min(n, previousLength), common = CommonPrefix(p, previous, most);
      int order = n < previousLength ? -1 : n > previousLength ? 1 : 0;
      // The first byte that differs decides, as unsigned; where one line is the start of the
      // other, the shorter comes first, as set above.
      if (common < most) order = (unsigned char)p[common] < (unsigned char)previous[common] ? -1 : 1;
      if (order < 0)
        return fail(error, "out of order: it sorts before line " + std::to_string(previousLine_) +
                               " (a snapshot's entries are sorted by their bytes)"),
               -1;
      if (order == 0) return fail(error, "repeats line " + std::to_string(previousLine_)), -1;
      // The same file with sizes 1 and 2 gives two lines that differ and are in order, yet share
      // all bytes up to the end of the path. Looking one line back is enough, since the sort puts
      // lines with the same start together.
      if (e.kind == previousKind_ && identity == previousIdentity_ && common >= identity)
        return fail(error, "names the same entry as line " + std::to_string(previousLine_)), -1;
    }
    if (!inside && !inRoots(e)) return fail(error, e.path + " lies outside the roots the snapshot names"), -1;
    e.inRoots = true;
    previousKind_ = e.kind;
    previousIdentity_ = identity;
  } else {
    e.inRoots = inRoots(e);
  }
  // Kept for lenient readers as well: getLine() goes by previousLine_ to decide which bytes have
  // to survive a refill.
  previousLine_ = number_;
  keptAt_ = (size_t)(p - base);
  keptLength_ = n;
  return 1;
}

// Decodes what next() left, so entries whose details nobody asks for cost nothing. Further calls
// for the same entry return at once, and an error names the entry's own line, not the one the
// reader has reached.
bool SnapshotReader::describe(SnapEntry& e, std::string& error) const {
  if (e.described) return true;
  const char* p = e.text;
  auto field = [&](size_t i) -> const std::string& {
    // One string serves all calls, so a field's text lasts until the next call of field().
    field_.assign(p + e.fieldStart[i], e.fieldEnd[i] - e.fieldStart[i]);
    return field_;
  };
  auto bad = [&](const char* what, size_t i) { return failAt(e.line, error, std::string(what) + field(i)); };
  switch (e.kind) {
    case SnapKind::kFile: {
      if (!parseU64(p + e.fieldStart[2], e.fieldEnd[2] - e.fieldStart[2], e.size)) return bad("bad size ", 2);
      if (!parseTime(field(3), e.writeTime)) return bad("bad time ", 3);
      // A single '-' means no version. The numbers are set to 0 then, as the entry is used again
      // and would still hold those of an earlier file.
      e.hasVersion = !(e.fieldEnd[4] - e.fieldStart[4] == 1 && p[e.fieldStart[4]] == '-');
      e.versionMS = e.versionLS = 0;
      if (e.hasVersion && !ParseVersion(field(4), e.versionMS, e.versionLS)) return bad("bad version ", 4);
      break;
    }
    case SnapKind::kValue:
    case SnapKind::kValue64:
      if (!parseType(p + e.fieldStart[3], e.fieldEnd[3] - e.fieldStart[3], e.type)) return bad("bad type ", 3);
      if (!parseData(p + e.fieldStart[4], e.fieldEnd[4] - e.fieldStart[4], e.data)) return bad("bad data ", 4);
      break;
    case SnapKind::kShared: {
      uint64_t c = 0;
      if (!parseU64(field(2), c) || c > 0xFFFFFFFFu) return bad("bad count ", 2);
      e.count = (uint32_t)c;
      break;
    }
    case SnapKind::kRename: {
      uint64_t c = 0;
      if (!parseU64(field(1), c) || c > 0xFFFFFFFFu) return bad("bad rename number ", 1);
      e.count = (uint32_t)c;
      break;
    }
    default:
      break;
  }
  e.described = true;
  return true;
}

// Reads leniently: the lines may be in any order, and entries outside the roots are kept. After a
// failure `s` holds what was read up to then.
bool ReadSnapshot(const std::string& text, Snapshot& s, std::string& error) {
  s = Snapshot();
  SnapshotReader reader(text, false);
  if (!reader.open(error)) return false;
  SnapEntry e;
  while (reader.next(e, error)) {
    if (!reader.describe(e, error)) return false;
    switch (e.kind) {
      case SnapKind::kDir:
        s.directories.push_back(e.path);
        break;
      case SnapKind::kFile: {
        SnapFile f;
        f.path = e.path;
        f.size = e.size;
        f.writeTime = e.writeTime;
        f.hasVersion = e.hasVersion;
        f.versionMS = e.versionMS;
        f.versionLS = e.versionLS;
        s.files.push_back(std::move(f));
        break;
      }
      case SnapKind::kKey:
        s.keys.push_back(e.path);
        break;
      case SnapKind::kValue:
      case SnapKind::kValue64:
        (e.kind == SnapKind::kValue ? s.values : s.values64).push_back({e.path, e.name, e.type, e.data});
        break;
      case SnapKind::kKey64:
        s.keys64.push_back(e.path);
        break;
      case SnapKind::kShared:
        s.shared.push_back({e.path, e.count});
        break;
      case SnapKind::kRename:
        // The numbers must be 0, 1, 2 and so on in the file's order, so a rename that is lost,
        // repeated or moved is an error even here, where other entries may come as they like.
        if (e.count != s.renames.size())
          return reader.failAt(e.line, error, "bad rename number " + std::to_string(e.count));
        s.renames.push_back({e.path, e.name});
        break;
    }
  }
  // The loop ends alike on the last line and on a failure, and the text of the error tells which
  // it was.
  if (!error.empty()) return false;
  // Copied last, because in a lenient snapshot header lines may stand after entries.
  s.fileRoots = reader.fileRoots;
  s.keyRoots = reader.keyRoots;
  s.topRoots = reader.topRoots;
  s.keyRoots64 = reader.keyRoots64;
  s.excludes = reader.excludes;
  s.excluded = reader.excluded;
  return true;
}

namespace {

// Two unrelated 64-bit hashes of a path's bytes (FNV-1a, and a multiply
// and rotate over eight bytes at a time): a file is known by both.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

uint64_t mixHash(const std::string& s) {
  // The length goes in first because the tail is padded with zeros: "a" and "a" with a NUL after
  // it would otherwise give the same words.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (uint64_t)s.size();
  size_t i = 0;
  auto step = [&h](uint64_t w) {
    h ^= w * 0xff51afd7ed558ccdull;
    h = (h << 31 | h >> 33) * 0xc4ceb9fe1a85ec53ull;
  };
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    memcpy(&w, s.data() + i, 8);
    step(w);
  }
  uint64_t tail = 0;
  // The last zero to seven bytes. A length that divides by eight still gets a step, with a word of
  // zero.
  memcpy(&tail, s.data() + i, s.size() - i);
  step(tail);
  return h ^ h >> 29;
}

}  // namespace

bool KnownVersions::find(SnapFile& f, uint64_t creationTime) {
  auto at = known_.find(fnv1a(f.path));
  if (at == known_.end()) return false;
  const Known& k = at->second;
  // The second hash catches a different path that shares the first. The size and both times must
  // agree too, so a file that was changed or replaced is not given an old version. On a miss `f`
  // is left as it was.
  if (k.check != mixHash(f.path) || k.size != f.size || k.writeTime != f.writeTime || k.creationTime != creationTime)
    return false;
  f.hasVersion = k.hasVersion;
  f.versionMS = k.versionMS;
  f.versionLS = k.versionLS;
  ++reused;
  return true;
}

void KnownVersions::remember(const SnapFile& f, uint64_t creationTime) {
  // An entry with the same first hash is overwritten. If it was for another path, find() later
  // misses on the second hash for that one and does not return a wrong version. The path's bytes
  // are hashed unfolded, so its letter case counts.
  known_[fnv1a(f.path)] = {mixHash(f.path), f.size, f.writeTime, creationTime, f.versionMS, f.versionLS, f.hasVersion};
}

void SnapshotProgress(uint64_t entries, const std::string& where) {
  fprintf(stderr, "snapshot: %llu entries, in %s\n", (unsigned long long)entries, where.c_str());
  // Flushed so that the line shows while the walk goes on, even where the stream is buffered.
  fflush(stderr);
}

}  // namespace vp
