#include "phases/path_check.h"
#include "phases/phases.h"
#include "phases/section_lines.h"

namespace {

typedef int (*RemoveCall)(const char* path);

// Tries each listed path once, in order; a path that is already gone counts
// as removed, every other failure is recorded with its line. A line that
// could not be read is not tried, and is recorded as not removed; so is a
// path that leads through a link (phases/path_check.h).
void RemoveListed(const ByteString& section, RemoveCall remove, ByteString& failures) {
  PendingLines pending(failures);  // in the list when the phase returns
  SectionLines lines(section, kShortestListedLine);
  while (lines.next()) {
    const char* path = lines.text();
    if (!path) {
      pending.add(lines.bytes(), lines.length());
      continue;
    }
    // A path with nothing there is still tried: the call's own error tells
    // whether it is gone, as it always did.
    if (CheckPath(path) == kPathRefused) {
      pending.add(lines.bytes(), lines.length());
      continue;
    }
    u32 attributes = g_os->GetFileAttributesA(path);
    // A listed link goes as the link; its attributes are left alone, since
    // a change could reach its target.
    if (attributes != OS_INVALID_FILE_ATTRIBUTES && !(attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT))
      g_os->SetFileAttributesA(path, attributes & ~(u32)OS_FILE_ATTRIBUTE_READONLY);
    if (remove(path)) continue;
    u32 error = g_os->GetLastError();  // nothing may come between the call and this
    if (error == OS_ERROR_FILE_NOT_FOUND || error == OS_ERROR_PATH_NOT_FOUND) continue;
    pending.add(lines.bytes(), lines.length());
  }
}

int deleteFile(const char* path) { return g_os->DeleteFileA(path); }
int removeDirectory(const char* path) { return g_os->RemoveDirectoryA(path); }

}  // namespace

void RemoveFiles(const ByteString& files) { RemoveListed(files, deleteFile, failedFiles); }

void RemoveDirectories(const ByteString& directories) { RemoveListed(directories, removeDirectory, failedDirectories); }
