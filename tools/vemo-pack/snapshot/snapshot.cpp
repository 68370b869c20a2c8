#include "snapshot/snapshot.h"

#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "manifest/model.h"
#include "package/format.h"
#include "snapshot/capture.h"

namespace vp {

const char kSnapshotHeader[] = "vemo-snapshot 1";
const char kSharedDllsKey[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
const char kServicesKey[] = "HKLM\\System\\CurrentControlSet\\Services";

namespace {

const char kHex[] = "0123456789ABCDEF";

char foldByte(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parseU64(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = 0;
  for (char c : text) {
    uint64_t next = out * 10 + (uint64_t)(c - '0');
    if (next / 10 != out) return false;
    out = next;
  }
  return true;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool isTextType(uint32_t type) { return type == 1 || type == 2 || type == 7; }

// Text values as text (their last NUL implied), everything else in hex.
std::string dataField(const SnapValue& v) {
  if (isTextType(v.type) && !v.data.empty() && v.data.back() == '\0')
    return "=" + EscapeField(v.data.substr(0, v.data.size() - 1));
  return "x" + ToHex(v.data);
}

bool parseData(const std::string& field, std::string& data) {
  if (!field.empty() && field[0] == '=') {
    if (!UnescapeField(field.substr(1), data)) return false;
    data.push_back('\0');
    return true;
  }
  return !field.empty() && field[0] == 'x' && FromHex(field.substr(1), data);
}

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

bool parseType(const std::string& field, uint32_t& type) {
  for (uint32_t i = 0; i < sizeof kTypeNames / sizeof *kTypeNames; ++i)
    if (field == kTypeNames[i]) return type = i, true;
  uint64_t n = 0;
  if (!parseU64(field, n) || n > 0xFFFFFFFFu) return false;
  type = (uint32_t)n;
  return true;
}

}  // namespace

const char* RegTypeName(uint32_t type) {
  return type < sizeof kTypeNames / sizeof *kTypeNames ? kTypeNames[type] : nullptr;
}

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

std::string FoldCase(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return out;
}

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
    p.head = std::min(p.folded.find_first_of("*?"), p.folded.size());
    p.suffix = p.folded.size() > 1 && p.head == 0 && p.folded[0] == '*' &&
               p.folded.find_first_of("*?", 1) == std::string::npos;
    p.fixed = p.folded.find('*') == std::string::npos;
    patterns_.push_back(std::move(p));
  }
}

bool ExcludeList::match(const Pattern& p, const char* text, size_t length) const {
  if (p.suffix) {
    size_t n = p.folded.size() - 1;
    if (length < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (p.folded[1 + i] != foldByte(text[length - n + i])) return false;
    return true;
  }
  if (length < p.head) return false;
  for (size_t i = 0; i < p.head; ++i)
    if (p.folded[i] != foldByte(text[i])) return false;
  return glob(p.folded, text, length);
}

bool ExcludeList::matches(const std::string& path) const {
  for (const Pattern& p : patterns_)
    if (match(p, path.data(), path.size())) return true;
  return false;
}

bool ExcludeList::covers(const std::string& path) const {
  if (patterns_.empty()) return false;
  // Where the path and each of its parents end.
  std::vector<size_t> ends;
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
      if (n <= path.size() && (n == path.size() || path[n] == '\\') && n > 0 && match(p, path.data(), n)) return true;
      continue;
    }
    for (size_t end : ends)
      if (match(p, path.data(), end)) return true;
  }
  return false;
}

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

std::vector<SnapRename> ParseWininitRenames(const std::string& section) {
  std::vector<SnapRename> out;
  size_t start = 0;
  while (start < section.size()) {
    size_t end = section.find('\0', start);
    if (end == std::string::npos) end = section.size();
    std::string line = section.substr(start, end - start);
    start = end + 1;
    size_t equals = line.find('=');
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
      if (i < n && (quoted || !blank(i))) t.text += line[i++];
    }
    tokens.push_back(t);
  }
  return tokens;
}

}  // namespace

std::string InstallerCommandLine(const std::string& ownCommandLine, const std::vector<std::string>& command) {
  std::vector<Token> tokens = splitCommandLine(ownCommandLine);
  size_t n = command.size();
  // The `--` that has exactly the installer's words after it.
  if (n > 0 && tokens.size() > n + 1) {
    size_t dashes = tokens.size() - n - 1;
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

std::string WriteSnapshot(const Snapshot& s) {
  std::string out = std::string(kSnapshotHeader) + "\n";
  for (const std::string& r : s.fileRoots) out += "root-dir\t" + EscapeField(r) + "\n";
  for (const std::string& r : s.keyRoots) out += "root-key\t" + EscapeField(r) + "\n";
  for (const std::string& r : s.topRoots) out += "root-top\t" + EscapeField(r) + "\n";
  for (const std::string& r : s.keyRoots64) out += "root-key64\t" + EscapeField(r) + "\n";
  for (const std::string& e : s.excludes) out += "exclude\t" + EscapeField(e) + "\n";
  out += "excluded\t" + std::to_string(s.excluded) + "\n";

  std::vector<std::string> lines;
  lines.reserve(s.directories.size() + s.files.size() + s.keys.size() + s.values.size() + s.shared.size());
  for (const std::string& d : s.directories) lines.push_back("dir\t" + EscapeField(d));
  for (const SnapFile& f : s.files)
    lines.push_back("file\t" + EscapeField(f.path) + "\t" + std::to_string(f.size) + "\t" + timeField(f.writeTime) +
                    "\t" + (f.hasVersion ? FormatVersion(f.versionMS, f.versionLS) : "-"));
  for (const std::string& k : s.keys) lines.push_back("key\t" + EscapeField(k));
  for (const SnapValue& v : s.values)
    lines.push_back("value\t" + EscapeField(v.key) + "\t" + EscapeField(v.name) + "\t" + typeField(v.type) + "\t" +
                    dataField(v));
  for (const std::string& k : s.keys64) lines.push_back("key64\t" + EscapeField(k));
  for (const SnapValue& v : s.values64)
    lines.push_back("value64\t" + EscapeField(v.key) + "\t" + EscapeField(v.name) + "\t" + typeField(v.type) + "\t" +
                    dataField(v));
  for (const SnapShared& h : s.shared)
    lines.push_back("shared\t" + EscapeField(h.path) + "\t" + std::to_string(h.count));
  // Numbered, so that the sort keeps the system's order.
  for (size_t i = 0; i < s.renames.size(); ++i) {
    std::string number = std::to_string(i);
    lines.push_back("rename\t" + std::string(number.size() < 8 ? 8 - number.size() : 0, '0') + number + "\t" +
                    EscapeField(s.renames[i].from) + "\t" + EscapeField(s.renames[i].to));
  }
  std::sort(lines.begin(), lines.end());
  size_t total = out.size();
  for (const std::string& l : lines) total += l.size() + 1;
  out.reserve(total);
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

bool ReadSnapshot(const std::string& text, Snapshot& s, std::string& error) {
  s = Snapshot();
  size_t pos = 0, number = 0;
  std::string line, a, b;
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    line.assign(text, pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // edited on Windows
    if (number == 1) {
      if (line.compare(0, 14, "vemo-snapshot ") != 0) return fail("not a snapshot (no \"vemo-snapshot 1\" line)");
      if (line != kSnapshotHeader) return fail("snapshot format " + line.substr(14) + " is not known to this tool");
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string> f = splitTabs(line);
    const std::string& kind = f[0];
    auto fields = [&](size_t n) { return f.size() == n; };
    auto path = [&](size_t i, std::string& out) { return UnescapeField(f[i], out); };
    if (kind == "dir" && fields(2) && path(1, a)) {
      s.directories.push_back(a);
    } else if (kind == "file" && fields(5) && path(1, a)) {
      SnapFile file;
      file.path = a;
      if (!parseU64(f[2], file.size)) return fail("bad size " + f[2]);
      if (!parseTime(f[3], file.writeTime)) return fail("bad time " + f[3]);
      file.hasVersion = f[4] != "-";
      if (file.hasVersion && !ParseVersion(f[4], file.versionMS, file.versionLS)) return fail("bad version " + f[4]);
      s.files.push_back(std::move(file));
    } else if (kind == "key" && fields(2) && path(1, a)) {
      s.keys.push_back(a);
    } else if ((kind == "value" || kind == "value64") && fields(5) && path(1, a) && path(2, b)) {
      SnapValue v;
      v.key = a;
      v.name = b;
      if (!parseType(f[3], v.type)) return fail("bad type " + f[3]);
      if (!parseData(f[4], v.data)) return fail("bad data " + f[4]);
      (kind == "value" ? s.values : s.values64).push_back(std::move(v));
    } else if (kind == "key64" && fields(2) && path(1, a)) {
      s.keys64.push_back(a);
    } else if (kind == "root-key64" && fields(2) && path(1, a)) {
      s.keyRoots64.push_back(a);
    } else if (kind == "shared" && fields(3) && path(1, a)) {
      uint64_t count = 0;
      if (!parseU64(f[2], count) || count > 0xFFFFFFFFu) return fail("bad count " + f[2]);
      s.shared.push_back({a, (uint32_t)count});
    } else if (kind == "root-dir" && fields(2) && path(1, a)) {
      s.fileRoots.push_back(a);
    } else if (kind == "root-key" && fields(2) && path(1, a)) {
      s.keyRoots.push_back(a);
    } else if (kind == "root-top" && fields(2) && path(1, a)) {
      s.topRoots.push_back(a);
    } else if (kind == "rename" && fields(4) && path(2, a) && path(3, b)) {
      uint64_t index = 0;
      if (!parseU64(f[1], index) || index != s.renames.size()) return fail("bad rename number " + f[1]);
      s.renames.push_back({a, b});
    } else if (kind == "exclude" && fields(2) && path(1, a)) {
      s.excludes.push_back(a);
    } else if (kind == "excluded" && fields(2)) {
      if (!parseU64(f[1], s.excluded)) return fail("bad count " + f[1]);
    } else {
      return fail("not an entry: " + line.substr(0, 80));
    }
  }
  if (number == 0) return fail("empty file, not a snapshot");
  return true;
}

void SnapshotProgress(uint64_t entries, const std::string& where) {
  fprintf(stderr, "snapshot: %llu entries, in %s\n", (unsigned long long)entries, where.c_str());
  fflush(stderr);
}

}  // namespace vp
