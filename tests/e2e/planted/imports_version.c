/* The control for the planting test: a program that imports version.dll by
   name, as the uninstaller once did. Beside a planted copy it loads that
   copy, which shows the test's set-up really plants. */
#include <windows.h>

int main(int argc, char** argv) {
  DWORD handle = 0;
  return GetFileVersionInfoSizeA(argc > 1 ? argv[1] : argv[0], &handle) ? 0 : 1;
}
