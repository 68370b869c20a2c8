// A program for the pre-removal step, which starts it without arguments:
// it takes its exit code from its own file name, the number after the last
// '_' ("stop_0.exe" exits with 0, "go_-1.exe" with -1), and leaves
// "<its path>.ran" behind so that a test can tell it was started.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

int main() {
  char path[MAX_PATH] = {0};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  char marker[MAX_PATH + 8] = {0};
  strcpy(marker, path);
  strcat(marker, ".ran");
  HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);

  const char* underscore = strrchr(path, '_');
  long code = underscore ? strtol(underscore + 1, nullptr, 10) : 1;
  ExitProcess((UINT)code);
}
