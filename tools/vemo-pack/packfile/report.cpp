/*
 * Turns a package that was read and decoded into one string: a summary, the item lists, the
 * registry tree and the notes. InspectText drives the work and appends to a single buffer, which
 * list and key extend in place. Text taken from the package goes through Shown before it is
 * measured or printed, so padding follows the characters displayed. The sums are reported as
 * matching without a test here, so the text holds only for a package whose status is ok.
 */
#include "packfile/report.h"

#include <stdio.h>

namespace vp {

std::string Shown(const CodePage& cp, const std::string& bytes) { return TerminalText(cp, bytes); }

namespace {

std::string hexByte(uint8_t b) {
  char text[8];
  snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// Only 1 deletes a value. Other numbers keep it, and a nonzero one is shown: 2 gives "keep (flag
// 2)".
std::string valueFlag(uint32_t flag) {
  if (flag == 1) return "delete";
  return flag == 0 ? "keep" : "keep (flag " + std::to_string(flag) + ")";
}

// Unlike valueFlag, an unexpected number counts as deletion here: 2 gives "delete when empty (flag
// 2)".
std::string keyFlag(uint32_t flag) {
  if (flag == 0) return "keep";
  return flag == 1 ? "delete when empty" : "delete when empty (flag " + std::to_string(flag) + ")";
}

// Columns count characters, not bytes: the text is UTF-8, and a name with
// accents takes fewer columns than it has bytes.
size_t columns(const std::string& text) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character, so an e with an acute accent, C3 A9, counts
  // once.
  for (unsigned char b : text)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

// A line already at or past the width still gets two spaces, so that the flag never runs into the
// name.
void pad(std::string& line, size_t width) {
  size_t used = columns(line);
  if (used < width)
    line.append(width - used, ' ');
  else
    line += "  ";
}

// Item numbers right-aligned to the widest one, so that the items after
// them start in one column however long the list is.
std::string number(size_t n, size_t count) {
  // n must not have more digits than count, or the subtraction below wraps. With 120 items, 7 gets
  // two leading spaces.
  std::string text = std::to_string(n);
  return std::string(std::to_string(count).size() - text.size(), ' ') + text;
}

void key(std::string& out, const RegTree& t, uint32_t at, const CodePage& cp, int depth) {
  const RegTree::Key& k = t.key(at);
  std::string indent((size_t)depth * 2, ' ');
  for (uint32_t i = 0; i < k.valueCount; ++i) {
    const RegTree::Value& v = t.value(k.values + i);
    std::string line = indent + "value " + (v.length == 0 ? std::string("(default)") : Shown(cp, t.Name(v)));
    pad(line, 48);
    out += line + valueFlag(v.flag) + "\n";
  }
  // Keys lie parent first: the first subkey directly follows its key, and a subkey's end is the
  // index where its next sibling starts, past all its descendants.
  uint32_t child = at + 1;
  for (uint32_t i = 0; i < k.subkeyCount; child = t.key(child).end, ++i) {
    const RegTree::Key& sub = t.key(child);
    std::string line = indent + Shown(cp, t.Name(sub)) + "\\";
    pad(line, 48);
    out += line + keyFlag(sub.flag) + "\n";
    key(out, t, child, cp, depth + 1);
  }
}

void list(std::string& out, const char* title, const TextList& items, const CodePage& cp) {
  out += std::string(title) + " (" + std::to_string(items.size()) + "):\n";
  for (size_t i = 0; i < items.size(); ++i)
    out += "  " + number(i + 1, items.size()) + "  " + Shown(cp, items[i]) + "\n";
}

}  // namespace

std::string InspectText(const std::string& fileName, const PackageFile& f, const Decoded& d, const CodePage& cp,
                        bool codePageAssumed) {
  const Model& m = d.model;
  std::string out;
  out += "uninstaller  " + fileName + " (" + std::to_string(f.fileSize) + " bytes)\n";
  out += "package      offset " + std::to_string(f.offset) + ", block " + std::to_string(f.blockSize) +
         " bytes, text " + std::to_string(f.text.size()) + " bytes\n";
  if (f.signedFile)
    out += "signature    a certificate table of " + std::to_string(f.tableSize) + " bytes at " +
           std::to_string(f.tableOffset) + " ends the file; the package lies in front of it (verify checks it)\n";
  out += "layers       outer step " + hexByte(f.outer.step) + " base " + hexByte(f.outer.base) + ", inner step " +
         hexByte(f.inner.step) + " base " + hexByte(f.inner.base) + "; both sums match\n";
  out += "product      " + Shown(cp, m.productName) + "\n";
  out += "pre-removal  mode " + Shown(cp, m.preRemovalMode) + ", program " + Shown(cp, m.preRemovalProgram) + "\n";
  out += PreRemovalRuns(m) ? "             the program runs first; its exit code 0 stops the uninstallation\n"
                           : "             no program runs first\n";
  out += "code page    " + std::to_string(cp.number) +
         (codePageAssumed ? " (assumed; the package does not record it)" : "") + "\n\n";

  list(out, "Shared files", m.shared, cp);
  out += "Backups (" + std::to_string(m.backups.size()) + "):\n";
  for (size_t i = 0; i < m.backups.size(); ++i) {
    const Backup& b = m.backups[i];
    std::string time = FormatFileTime(b.writeTimeHigh, b.writeTimeLow);
    // As wide as the "  N  " before the backup path, so the detail lines start under it: 12
    // backups give 2 + 2 + 2 = 6 spaces.
    std::string indent(2 + std::to_string(m.backups.size()).size() + 2, ' ');
    out += "  " + number(i + 1, m.backups.size()) + "  " + Shown(cp, b.backupPath) + "\n";
    out += indent + "restores " + Shown(cp, b.targetPath) + "\n";
    // An empty time means that FormatFileTime gave no text; the two raw halves are then printed,
    // high first.
    out += indent + "when the target still has version " + FormatVersion(b.versionMS, b.versionLS) +
           " and was last written " +
           (time.empty() ? "at FILETIME " + std::to_string(b.writeTimeHigh) + ":" + std::to_string(b.writeTimeLow)
                         : time) +
           "\n";
  }
  list(out, "Files", m.files, cp);
  list(out, "Directories, removed in this order", m.directories, cp);

  out += "Registry (" + std::to_string(d.registrySize) + " bytes):\n";
  // Tested before hasRegistry, so raw bytes are reported as such whatever that flag says, and the
  // tree is not walked.
  if (m.isRegistryRaw) {
    out += "  not readable as a tree; kept as raw bytes\n";
  } else if (!m.hasRegistry) {
    out += "  nothing recorded\n";
  } else {
    for (uint32_t r = 0; r < kRootCount; ++r) {
      uint32_t root = m.registry.Root(r);
      // Roots without values and subkeys get no line; if that holds for all of them, only the
      // heading with the size remains.
      if (m.registry.key(root).valueCount == 0 && m.registry.key(root).subkeyCount == 0) continue;
      out += std::string("  ") + kRootNames[r] + "\n";
      key(out, m.registry, root, cp, 2);
    }
  }
  if (!d.notes.empty()) {
    out += "\nNotes:\n";
    for (const std::string& n : d.notes) out += "  " + n + "\n";
  }
  return out;
}

}  // namespace vp
