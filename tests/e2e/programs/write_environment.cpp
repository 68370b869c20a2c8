// A program for the pre-removal step: writes what it was started with to
// "<its path>.txt" and exits with 1, so that the run goes on. The file
// holds its current directory on the first line, then every variable of
// its environment block, one per line, as the block gives them.
#include <windows.h>

#include <string.h>

int main() {
  char path[MAX_PATH] = {0};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  char out[MAX_PATH + 8] = {0};
  strcpy(out, path);
  strcat(out, ".txt");
  HANDLE file = CreateFileA(out, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  DWORD done = 0;
  char directory[MAX_PATH] = {0};
  GetCurrentDirectoryA(MAX_PATH, directory);
  WriteFile(file, directory, (DWORD)strlen(directory), &done, nullptr);
  WriteFile(file, "\r\n", 2, &done, nullptr);
  char* block = GetEnvironmentStringsA();
  for (const char* v = block; v && *v; v += strlen(v) + 1) {
    WriteFile(file, v, (DWORD)strlen(v), &done, nullptr);
    WriteFile(file, "\r\n", 2, &done, nullptr);
  }
  if (block) FreeEnvironmentStringsA(block);
  CloseHandle(file);
  return 1;
}
