#include <windows.h>

#include "os/win32_loading.h"
#include "run/uninstaller_main.h"
#include "ui/dialogs.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  RestrictLibrarySearch();
  DialogProcs procs;
  procs.progress = (OsDialogProc)ProgressDialogProc;
  procs.sharedFilePrompt = (OsDialogProc)SharedFilePromptProc;
  return UninstallerMain(instance, procs);
}
