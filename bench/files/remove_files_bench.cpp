// RemoveFiles over a Files section of N lines, against a table whose file
// calls do nothing but answer: the instructions counted are those of the
// phase itself (line reading, the length rule, recording), not of a file
// system. Memory blocks stay the in-memory Windows' ones.
//
//   bench_remove_files <lines> gone|failing
// gone: every file is already gone (error 2), nothing is recorded;
// failing: every deletion fails with a sharing violation, so every line is
// appended to the failure list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "os/os.h"
#include "phases/phases.h"
#include "text/byte_string.h"

namespace {

u32 lastError = 0;
u32 deleteError = OS_ERROR_FILE_NOT_FOUND;

u32 getFileAttributes(const char*) { return OS_FILE_ATTRIBUTE_ARCHIVE; }
int setFileAttributes(const char*, u32) { return 1; }
int deleteFile(const char*) {
  lastError = deleteError;
  return 0;
}
u32 getLastError() { return lastError; }

// The check and the deletion through its handle (Vista and later): a file
// already gone is seen so at its open; a failing one opens, is its own real
// path, and its deletion fails.
char opened[1024];
OsHandle createFile(const char* path, u32, u32, void*, u32, u32, OsHandle) {
  if (deleteError == OS_ERROR_FILE_NOT_FOUND) {
    lastError = deleteError;
    return OS_INVALID_HANDLE;
  }
  snprintf(opened, sizeof opened, "\\\\?\\%s", path);
  return (OsHandle)(uintptr_t)0x5678;
}
u32 finalPath(OsHandle, char* buffer, u32 size, u32) {
  u32 n = (u32)strlen(opened);
  if (n >= size) return n + 1;
  memcpy(buffer, opened, n + 1);
  return n;
}
int fileInformation(OsHandle, OsFileInformation* info) {
  memset(info, 0, sizeof *info);
  info->dwFileAttributes = OS_FILE_ATTRIBUTE_ARCHIVE;
  return 1;
}
int setInformation(OsHandle, u32, void*, u32) {
  lastError = deleteError;
  return 0;
}
int closeHandle(OsHandle) { return 1; }

OsTable table;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_remove_files <lines> gone|failing\n");
    return 2;
  }
  long lines = strtol(argv[1], nullptr, 10);
  if (strcmp(argv[2], "failing") == 0) deleteError = OS_ERROR_SHARING_VIOLATION;

  table = g_fakeOs;
  table.GetFileAttributesA = getFileAttributes;
  table.SetFileAttributesA = setFileAttributes;
  table.DeleteFileA = deleteFile;
  table.GetLastError = getLastError;
  table.CreateFileA = createFile;
  table.GetFinalPathNameByHandleA = finalPath;
  table.GetFileInformationByHandle = fileInformation;
  table.SetFileInformationByHandle = setInformation;
  table.CloseHandle = closeHandle;
  g_os = &table;

  // Paths of realistic length, all different.
  ByteString section;
  char line[64];
  for (long i = 0; i < lines; ++i) {
    int n = snprintf(line, sizeof line, "C:\\Program Files\\Velmor\\data\\file%07ld.dat\r\n", i);
    section.append(line, (u32)n);
  }
  RemoveFiles(section);
  printf("%ld lines, %u bytes, %u bytes recorded\n", lines, section.length, failedFiles.length);
  return 0;
}
