// AddRenameEntry over arbitrary wininit.ini contents. The first input line
// (up to CR LF or NUL) is the entry's path, the rest is the file. Whatever
// the file holds, every line it had is still a line afterwards, the entry
// stands in a "[Rename]" section, and a second call changes nothing.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "phases/self_removal.h"
#include "support/builders.h"
#include "support/byte_text.h"

namespace {

using support::Text;

// A line as the edit compares it: up to its first NUL, except the last line
// when it has no CR LF, which nextLine hands over whole.
std::string compared(const std::string& line, bool terminated) {
  return terminated ? line.substr(0, line.find('\0')) : line;
}

bool isHeader(std::string line) {
  if (line.size() != 8) return false;
  for (char& c : line) c = (char)ByteString::foldByte((uint8_t)c);
  return line == "[RENAME]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int baseline = FuzzBaselineBlocks();
  {
    std::string input((const char*)data, size);
    size_t cut = input.find("\r\n");
    std::string path = input.substr(0, cut);
    path = path.substr(0, path.find('\0'));
    std::string file = cut == std::string::npos ? "" : input.substr(cut + 2);
    std::string entryLine = "NUL=" + path;

    ByteString contents;
    if (!file.empty()) contents.append(file.data(), (u32)file.size());
    ByteString entry(entryLine.c_str());
    entry.append("\r\n");

    FUZZ_CHECK(AddRenameEntry(contents, entry), "the edit completes with memory to spare");
    std::string after = Text(contents);

    std::map<std::string, int> before;
    for (const std::string& line : support::CrLfLines(file)) before[line]++;
    std::map<std::string, int> have;
    std::vector<std::string> afterLines = support::CrLfLines(after);
    for (const std::string& line : afterLines) have[line]++;
    for (auto& kv : before) FUZZ_CHECK(have[kv.first] >= kv.second, "no line of the file is lost");

    // The entry is a line of its own below a header.
    bool underHeader = false, found = false;
    bool endsWithLineEnd = after.size() >= 2 && after.compare(after.size() - 2, 2, "\r\n") == 0;
    for (size_t i = 0; i < afterLines.size(); ++i) {
      std::string line = compared(afterLines[i], i + 1 < afterLines.size() || endsWithLineEnd);
      if (isHeader(line)) underHeader = true;
      if (underHeader && line == entryLine) found = true;
    }
    FUZZ_CHECK(found, "the entry stands in a [Rename] section");

    FUZZ_CHECK(AddRenameEntry(contents, entry), "the second edit completes");
    FUZZ_CHECK(Text(contents) == after, "an entry already there is not added again");
  }
  FUZZ_CHECK(fake::LiveBlocks() == baseline, "every block released");
  return 0;
}
