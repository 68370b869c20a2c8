// SplitSections and the line readers over arbitrary text. A text that holds
// the five markers in order is cut so that the pieces and the markers put
// back together give the text again; reading any section line by line, NULs
// kept, gives its bytes back with the CR LFs between the lines.
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "package/format.h"
#include "package/package.h"
#include "support/byte_text.h"

namespace {

using support::Text;

// The lines of `text` read as every phase reads them, checked against the
// bytes they came from.
void readLines(const ByteString& text) {
  for (int keep = 0; keep < 2; ++keep) {
    std::string rebuilt;
    ByteString line;
    i32 cursor = 0;
    while (text.isIndex(cursor)) {
      i32 before = cursor;
      text.nextLine(&cursor, line, keep != 0);
      FUZZ_CHECK(cursor > before && (u32)cursor <= text.length, "the cursor moves forward inside the text");
      std::string raw((const char*)text.data + before, (size_t)(cursor - before));
      if (keep) {
        FUZZ_CHECK(raw == Text(line) || raw == Text(line) + "\r\n", "a line is its bytes");
        FUZZ_CHECK(Text(line).find("\r\n") == std::string::npos, "no CR LF inside a line");
        rebuilt += raw;
      } else {
        bool ended = raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\r\n") == 0;
        // A line with its CR LF ends at its first NUL; the last line without
        // one comes whole, NULs and all.
        if (ended) {
          std::string upToNul = raw.substr(0, raw.size() - 2);
          upToNul = upToNul.substr(0, upToNul.find('\0'));
          FUZZ_CHECK(Text(line) == upToNul, "a line ends at its first NUL");
        } else {
          FUZZ_CHECK(Text(line) == raw, "the last line comes whole");
        }
      }
    }
    if (keep) FUZZ_CHECK(rebuilt == Text(text), "the lines cover the text");
  }
  ByteString probe;
  i32 past = (i32)text.length;
  text.nextLine(&past, probe, false);
  FUZZ_CHECK(past == (i32)text.length && Text(probe) == "Out of bounds", "reading past the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int baseline = FuzzBaselineBlocks();
  {
    std::string original((const char*)data, size);
    ByteString text = FuzzString(data, size);
    PackageHeader header;
    ReadPackageHeader(text, header);
    FUZZ_CHECK(Text(text) == original, "the header is read without changing the text");
    std::string first = original.substr(0, original.find("\r\n"));
    FUZZ_CHECK(first.compare(0, header.productName.length, Text(header.productName)) == 0,
               "the name opens the first line");

    PackageSections sections;
    SplitSections(text, sections);
    ByteString* parts[5] = {&sections.shared, &sections.backups, &sections.files, &sections.directories,
                            &sections.registry};
    // Where every marker is found after the one before, the cut is exact.
    size_t at = 0;
    bool complete = true;
    std::string rebuilt;
    for (int k = 0; k < 5 && complete; ++k) {
      size_t p = original.find(format::kSectionMarkers[k].text, at);
      if (p == std::string::npos) {
        complete = false;
        break;
      }
      at = p + strlen(format::kSectionMarkers[k].text);
    }
    if (complete) {
      size_t p = original.find(format::kSectionMarkers[0].text);
      rebuilt = original.substr(0, p) + format::kSectionMarkers[0].text;
      for (int k = 0; k < 5; ++k) {
        rebuilt += Text(*parts[k]);
        if (k < 4) rebuilt += format::kSectionMarkers[k + 1].text;
      }
      FUZZ_CHECK(rebuilt == original, "sections and markers give the text back");
    }
    for (int k = 0; k < 4; ++k) readLines(*parts[k]);
    readLines(text);
  }
  FUZZ_CHECK(fake::LiveBlocks() == baseline, "every block released");
  return 0;
}
