#include "phases/phases.h"

namespace {

// Lines of at most two bytes are never paths of ours.
const u32 kShortestPath = 3;

typedef int (*RemoveCall)(const char* path);

// Tries each listed path once, in order; a path that is already gone counts
// as removed, every other failure is recorded with its line.
//
// A line's text ends at its first NUL. nextLine already stops there for
// every line but the last one of the section, which it hands over whole,
// so the cut is made here once more: otherwise the length rule would count
// bytes that are no part of the path, and the NUL would go into the failure
// list, where it would end the Details text early.
void RemoveListed(const ByteString& section, RemoveCall remove, ByteString& failures) {
  PendingLines pending(failures);  // in the list when the phase returns
  ByteString line;
  i32 cursor = 0;
  while (section.isIndex(cursor)) {
    section.nextLine(&cursor, line, false);
    u32 nul = line.findByte(0, 0);
    if (nul != ByteString::kNotFound) line.erase(nul, line.length - nul);
    if (line.length < kShortestPath) continue;
    const char* path = line.cStr();
    u32 attributes = g_os->GetFileAttributesA(path);
    if (attributes != OS_INVALID_FILE_ATTRIBUTES)
      g_os->SetFileAttributesA(path, attributes & ~(u32)OS_FILE_ATTRIBUTE_READONLY);
    if (remove(path)) continue;
    u32 error = g_os->GetLastError();  // nothing may come between the call and this
    if (error == OS_ERROR_FILE_NOT_FOUND || error == OS_ERROR_PATH_NOT_FOUND) continue;
    pending.add(line.data, line.length);
  }
}

int deleteFile(const char* path) { return g_os->DeleteFileA(path); }
int removeDirectory(const char* path) { return g_os->RemoveDirectoryA(path); }

}  // namespace

void RemoveFiles(const ByteString& files) { RemoveListed(files, deleteFile, failedFiles); }

void RemoveDirectories(const ByteString& directories) {
  RemoveListed(directories, removeDirectory, failedDirectories);
}
