#include "phases/path_check.h"
#include "phases/phases.h"
#include "phases/section_lines.h"

namespace {

// Tries each listed path once, in order; a path that is already gone counts
// as removed, every other failure is recorded with its line. A line that
// could not be read is not tried, and is recorded as not removed; so is a
// path that leads through a link (phases/path_check.h).
void RemoveListed(const ByteString& section, bool directories, ByteString& failures) {
  PendingLines pending(failures);  // in the list when the phase returns
  SectionLines lines(section, kShortestListedLine);
  while (lines.next()) {
    const char* path = lines.text();
    if (!path || RemoveCheckedPath(path, directories) != kRemoveDone) pending.add(lines.bytes(), lines.length());
  }
}

}  // namespace

void RemoveFiles(const ByteString& files) { RemoveListed(files, false, failedFiles); }

void RemoveDirectories(const ByteString& directories) { RemoveListed(directories, true, failedDirectories); }
