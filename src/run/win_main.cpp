#include <windows.h>

#include "os/win32_loading.h"
#include "run/uninstaller_main.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  RestrictLibrarySearch();
  return UninstallerMain(instance);
}
