#include "ui/pump.h"

namespace {
bool quitTaken = false;
uintptr_t quitCode = 0;
}  // namespace

void PumpMessages() {
  OsMsg msg;
  while (g_os->PeekMessageA(&msg, nullptr, 0, 0, OS_PM_NOREMOVE)) {
    if (!g_os->GetMessageA(&msg, nullptr, 0, 0)) {
      // Nobody else will see this request again; remember it so that the
      // run can still end the way the user asked.
      quitTaken = true;
      quitCode = msg.wParam;
      return;
    }
    g_os->TranslateMessage(&msg);
    g_os->DispatchMessageA(&msg);
  }
}

bool TakePumpedQuit(uintptr_t* code) {
  if (quitTaken && code) *code = quitCode;
  bool taken = quitTaken;
  quitTaken = false;
  return taken;
}
