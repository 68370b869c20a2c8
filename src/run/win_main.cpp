#include <windows.h>

#include "run/uninstaller_main.h"
#include "ui/dialogs.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  DialogProcs procs;
  procs.progress = (OsDialogProc)ProgressDialogProc;
  procs.sharedFilePrompt = (OsDialogProc)SharedFilePromptProc;
  return UninstallerMain(instance, procs);
}
