// The dry run's answers: every question and prompt answered as the
// preview was asked to, the pre-removal program never started, and no
// window opened.
#include "preview/dry_run_layer.h"
#include "ui/ids.h"

namespace vp {
namespace dry {

namespace {

int DryCreateProcessA(const char* application, char*, void*, void*, int, u32, void*, const char*, OsStartupInfo*,
                      OsProcessInfo*) {
  // Never started: the run goes on as after a program that could not start.
  Record(Event::kStartProcess, Text(application), "", 0);
  return Fail(OS_ERROR_ACCESS_DENIED);
}

int DryMessageBoxA(OsWindow, const char* message, const char*, unsigned type) {
  int answer = (type & 0xF) == OS_MB_YESNO ? (L().answerYes ? (int)OS_IDYES : (int)OS_IDNO) : (int)OS_IDOK;
  Record(Event::kMessageBox, "", Text(message), 0, (u32)answer);
  return answer;
}

intptr_t DryDialogBoxParamA(OsInstance, const char*, OsWindow, OsDialogProc, intptr_t param) {
  int answer = L().answerYes ? IDC_ANSWER_YES : IDC_ANSWER_NO;
  Record(Event::kPrompt, "", Text((const char*)param), 0, (u32)answer);
  return answer;
}

OsWindow DryCreateDialogParamA(OsInstance, const char*, OsWindow, OsDialogProc, intptr_t) { return nullptr; }

}  // namespace

void InstallAnswers(OsTable& t) {
  t.CreateProcessA = DryCreateProcessA;
  t.MessageBoxA = DryMessageBoxA;
  t.DialogBoxParamA = DryDialogBoxParamA;
  t.CreateDialogParamA = DryCreateDialogParamA;
}

}  // namespace dry
}  // namespace vp
