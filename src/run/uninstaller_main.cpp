// One whole uninstall run, from the command line to the final window.
//
// The steps below come in the order the user meets them. Every string the
// run creates is a member of Run or a local, so each is released on every
// way out, early stops included. Nothing is removed before the phases.
#include "run/uninstaller_main.h"

#include <string.h>

#include "package/own_file.h"
#include "package/package.h"
#include "phases/phases.h"
#include "run/pre_removal.h"
#include "run/removal.h"
#include "run/run_texts.h"
#include "ui/ids.h"
#include "phases/section_lines.h"
#include "ui/pump.h"

namespace {

const char kCaption[] = "Velmor Uninstaller";

struct Run {
  OsInstance instance = nullptr;
  DialogProcs procs;
  bool silent = false;
  bool noRemove = false;
  OwnPath ownPath;
  ByteString text;  // the package text; becomes the registry section
  PackageHeader header;
  PackageSections sections;
  OsWindow progress = nullptr;

  void readOptions();
  bool readPackage();
  bool takeSingleInstanceLock();
  bool stopOutOfMemory(OsWindow owner);
  bool splitSections();
  bool confirm();
  void openProgressWindow();
  bool checkPrivileges();
  void showMarker(int id);
  void removeInstallation();
  int finish();
};

// The upper-case option anywhere in the line, compared folded byte by byte.
bool holdsOption(const char* line, const char* option) {
  for (; *line; ++line) {
    u32 k = 0;
    while (option[k] && ByteString::foldByte((uint8_t)line[k]) == (uint8_t)option[k]) ++k;
    if (!option[k]) return true;
  }
  return false;
}

void Run::readOptions() {
  const char* raw = g_os->GetCommandLineA();
  ByteString commandLine(raw);
  if (raw && commandLine.length != strlen(raw)) {
    // No memory for the copy: read the line in place, for a silent run
    // must not show a box because memory is short.
    silent = holdsOption(raw, "/SILENT");
    noRemove = holdsOption(raw, "/NOREMOVE");
    return;
  }
  commandLine.toUpper();
  silent = commandLine.find("/SILENT", 0, true) != ByteString::kNotFound;
  noRemove = commandLine.find("/NOREMOVE", 0, true) != ByteString::kNotFound;
}

bool Run::readPackage() {
  OwnPathStatus pathStatus = ReadOwnPath(ownPath);
  PackageReadStatus status = pathStatus == kOwnPathOk            ? ReadOwnPackage(ownPath, text)
                             : pathStatus == kOwnPathOutOfMemory ? kPackageOutOfMemory
                                                                 : kPackageUnreadable;
  if (status == kPackageOk) {
    ReadPackageHeader(text, header);
    return true;
  }
  if (!silent) g_os->MessageBoxA(nullptr, PackageReadMessage(status), kCaption, OS_MB_ICONERROR);
  return false;
}

bool Run::takeSingleInstanceLock() {
  ByteString name;
  // A name short of the product's (no memory for it) would take another
  // lock, or with "" none at all, and two runs would remove at once.
  const char* text = BuildMutexName(header.productName, name) ? TextOf(name) : nullptr;
  if (!text) return stopOutOfMemory(nullptr);
  // The handle is never closed: the name stays taken until the process ends.
  g_os->CreateMutexA(nullptr, 1, text);
  return g_os->GetLastError() != OS_ERROR_ALREADY_EXISTS;
}

bool Run::stopOutOfMemory(OsWindow owner) {
  if (!silent) g_os->MessageBoxA(owner, PackageReadMessage(kPackageOutOfMemory), kCaption, OS_MB_ICONERROR);
  return false;
}

bool Run::splitSections() { return SplitSections(text, sections) || stopOutOfMemory(progress); }

bool Run::confirm() {
  if (silent) return true;
  ByteString question("This will remove ");
  question.append(header.productName).append(" from your system, do you want to continue?");
  return g_os->MessageBoxA(nullptr, question.cStr(), kCaption, OS_MB_ICONQUESTION | OS_MB_YESNO) != OS_IDNO;
}

void Run::openProgressWindow() {
  if (silent) return;
  progress = g_os->CreateDialogParamA(instance, OS_MAKEINTRESOURCE(IDD_PROGRESS), nullptr, procs.progress, 0);
  ByteString status("Removing ");
  status.append(header.productName).append(" from your system...");
  g_os->SetDlgItemTextA(progress, IDC_STATUS, status.cStr());
  PumpMessages();
}

bool Run::checkPrivileges() {
  if (CheckRegistryAccess(sections.registry)) return true;
  if (!silent)
    g_os->MessageBoxA(progress,
                      "You don't have required privileges to uninstall this software. Please have "
                      "your system administrator (or other user with higher privileges) uninstall "
                      "this software.",
                      kCaption, OS_MB_OK);
  return false;
}

void Run::showMarker(int id) {
  if (silent || !id) return;
  g_os->ShowWindow(g_os->GetDlgItem(progress, id), OS_SW_SHOWNORMAL);
  PumpMessages();
}

void showStepMarker(void* run, RemovalStep, int marker) { static_cast<Run*>(run)->showMarker(marker); }

void Run::removeInstallation() {
  Removal removal = {&sections, &ownPath, silent, noRemove, progress, instance, procs.sharedFilePrompt};
  RemoveInstallation(removal, showStepMarker, this);
}

// The summary and the final loop; returns the code of the quit request.
int Run::finish() {
  uintptr_t code = 0;
  if (TakePumpedQuit(&code)) {
    // The user closed the window while the phases ran: the window is gone
    // and its quit request was taken out of the queue on the way, so no
    // final loop would ever end. End as the close asked.
    return (int)code;
  }
  ByteString summary(kSummaryDone);
  g_os->EnableWindow(g_os->GetDlgItem(progress, IDC_CLOSE), 1);
  g_os->SendDlgItemMessageA(progress, IDC_CLOSE, OS_BM_SETSTYLE, OS_BS_DEFPUSHBUTTON, 1);
  g_os->SetFocus(g_os->GetDlgItem(progress, IDC_CLOSE));
  if (RemovalLeftFailures()) {
    summary.append(kSummaryNotAllRemoved);
    g_os->EnableWindow(g_os->GetDlgItem(progress, IDC_DETAILS), 1);
    g_os->ShowWindow(g_os->GetDlgItem(progress, IDC_DETAILS), OS_SW_SHOWNORMAL);
  }
  g_os->SetDlgItemTextA(progress, IDC_SUMMARY, summary.cStr());

  OsMsg msg;
  for (;;) {
    if (!g_os->PeekMessageA(&msg, nullptr, 0, 0, OS_PM_NOREMOVE)) {
      g_os->WaitMessage();
      continue;
    }
    if (!g_os->GetMessageA(&msg, nullptr, 0, 0)) break;
    if (!g_os->IsDialogMessageA(progress, &msg)) {
      g_os->TranslateMessage(&msg);
      g_os->DispatchMessageA(&msg);
    }
  }
  return (int)msg.wParam;
}

}  // namespace

int UninstallerMain(OsInstance instance, DialogProcs procs) {
  // A quit request that an earlier run's pump took out of the queue belongs
  // to that run (several runs share a process only under test).
  TakePumpedQuit(nullptr);
  ForgetUnlistedFailures();
  Run run;
  run.instance = instance;
  run.procs = procs;
  run.readOptions();
  if (!run.readPackage()) return 0;
  if (!run.takeSingleInstanceLock()) return 0;
  if (!run.confirm()) return 0;
  if (!RunPreRemovalStep(run.header)) return 0;
  run.openProgressWindow();
  if (!run.splitSections()) return 0;
  if (!run.checkPrivileges()) return 0;
  run.removeInstallation();
  // Without a progress window (it could not be created) nothing would ever
  // post the quit request the final loop waits for: end as a silent run.
  if (run.silent || !run.progress) return 1;
  return run.finish();
}
