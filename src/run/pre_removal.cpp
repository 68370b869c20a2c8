#include "run/pre_removal.h"

#include <string.h>

#include "package/format.h"

int RunAndWait(const char* programPath) {
  OsStartupInfo startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = 68;
  OsProcessInfo process;
  memset(&process, 0, sizeof process);
  // Two zero bytes: the program starts with no variables at all, where NULL
  // would hand it a copy of ours.
  char emptyEnvironment[2] = {0, 0};
  if (!g_os->CreateProcessA(programPath, nullptr, nullptr, nullptr, 0, OS_CREATE_DEFAULT_ERROR_MODE, emptyEnvironment,
                            nullptr, &startup, &process))
    return -1;

  for (;;) {
    u32 w = g_os->MsgWaitForMultipleObjects(1, &process.hProcess, 0, OS_INFINITE, OS_QS_ALLINPUT_NO_RAW);
    if (w != OS_WAIT_OBJECT_0 + 1) break;  // ended, or the wait failed
    OsMsg msg;
    if (!g_os->PeekMessageA(&msg, nullptr, 0, 0, OS_PM_NOREMOVE)) continue;
    if (!g_os->GetMessageA(&msg, nullptr, 0, 0)) {
      // WM_QUIT: stop waiting at once. The program runs on alone; closing
      // our handles to it does not end it.
      g_os->CloseHandle(process.hThread);
      g_os->CloseHandle(process.hProcess);
      return 0;
    }
    g_os->TranslateMessage(&msg);
    g_os->DispatchMessageA(&msg);
  }

  g_os->Sleep(50);
  u32 exitCode = 1;
  g_os->GetExitCodeProcess(process.hProcess, &exitCode);
  g_os->CloseHandle(process.hThread);
  g_os->CloseHandle(process.hProcess);
  return exitCode != 0 ? 1 : 0;
}

bool RunPreRemovalStep(PackageHeader& header) {
  const ByteString& mode = header.preRemovalMode;
  if (!format::PreRemovalModeRuns(mode.data, mode.length)) return true;
  if (header.preRemovalProgram.length == 0) return true;
  return RunAndWait(header.preRemovalProgram.cStr()) != 0;
}
