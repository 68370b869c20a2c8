// Another process that keeps a file or directory open:
//   hold_open.exe <path> <share mode> <marker>
// opens <path> for reading with the given share mode (a number: 1 read,
// 2 write, 4 delete), creates <marker> once the handle is open, and holds the
// handle until <marker> is deleted, it is killed, or a minute has passed, so
// that a test that dies never leaves it behind for long.
// Exit code 0 after a release, 2 when the path could not be opened, 3 when
// the marker could not be made, 1 for wrong arguments.
#include <windows.h>

#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 4) return 1;
  DWORD share = (DWORD)strtoul(argv[2], nullptr, 0);
  // Backup semantics let a directory be opened too.
  HANDLE held = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 2;
  HANDLE marker = CreateFileA(argv[3], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 3;
  CloseHandle(marker);
  DWORD start = GetTickCount();
  while (GetFileAttributesA(argv[3]) != INVALID_FILE_ATTRIBUTES && GetTickCount() - start < 60000) Sleep(20);
  CloseHandle(held);
  return 0;
}
