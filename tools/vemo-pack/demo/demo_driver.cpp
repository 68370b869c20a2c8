// The demo's stand-in for a user: starts an uninstaller and answers every
// window it opens the way a user who wants the product gone would (Yes to
// the confirmation, to each shared-file prompt and to the backup question),
// opens Details... when the summary offers it, and closes the summary.
//
//   vemo-demo-driver.exe UNINSTALLER [SHOTS]
//
// With SHOTS (a directory), it prints "shot NAME LEFT TOP WIDTH HEIGHT" for
// each new window and waits for SHOTS\NAME.done before it answers, so that
// the demo script can take the picture while the window holds still.
// Exit code: the uninstaller's, or 100 when it did not end within a minute
// (it is ended then), 101 when it could not be started.
#include <stdio.h>
#include <windows.h>

#include <set>
#include <string>

#include "ui/ids.h"

namespace {

const char kCaption[] = "Velmor Uninstaller";
const DWORD kRunLimitMs = 60000;

std::string shots;
int shotNumber = 0;

std::string text(HWND w, int id = 0) {
  char buffer[2048] = {0};
  if (id)
    GetDlgItemTextA(w, id, buffer, sizeof buffer);
  else
    GetWindowTextA(w, buffer, sizeof buffer);
  return buffer;
}

void shot(HWND w, const char* name) {
  if (shots.empty()) return;
  RECT r;
  GetWindowRect(w, &r);
  char file[64];
  snprintf(file, sizeof file, "%d-%s", ++shotNumber, name);
  printf("shot %s %ld %ld %ld %ld\n", file, r.left, r.top, r.right - r.left, r.bottom - r.top);
  std::string done = shots + "\\" + file + ".done";
  for (DWORD start = GetTickCount(); GetTickCount() - start < 10000; Sleep(20))
    if (GetFileAttributesA(done.c_str()) != INVALID_FILE_ATTRIBUTES) return;
}

void press(HWND w, int id) { PostMessageA(GetDlgItem(w, id), BM_CLICK, 0, 0); }

struct Windows {
  DWORD pid;
  std::set<HWND> visible;
};

BOOL CALLBACK collect(HWND w, LPARAM param) {
  Windows* ws = (Windows*)param;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid == ws->pid && IsWindowVisible(w)) ws->visible.insert(w);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: vemo-demo-driver UNINSTALLER [SHOTS]\n");
    return 101;
  }
  if (argc > 2) shots = argv[2];
  std::string commandLine = std::string("\"") + argv[1] + "\"";
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    fprintf(stderr, "vemo-demo-driver: cannot start %s (error %lu)\n", argv[1], GetLastError());
    return 101;
  }

  std::set<HWND> answered;
  bool summaryShown = false, detailsOpened = false, detailsSeen = false, closing = false;
  DWORD start = GetTickCount();
  while (WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
    if (GetTickCount() - start > kRunLimitMs) {
      fprintf(stderr, "vemo-demo-driver: the uninstaller did not end within a minute; ending it\n");
      TerminateProcess(pi.hProcess, 100);
      return 100;
    }
    Windows ws{pi.dwProcessId, {}};
    EnumWindows(collect, (LPARAM)&ws);
    for (HWND w : ws.visible) {
      std::string title = text(w);
      bool messageBox = GetDlgItem(w, 0xFFFF) && !GetDlgItem(w, IDC_CLOSE);
      if (answered.count(w)) continue;
      if (messageBox) {
        std::string message = text(w, 0xFFFF);
        // A box can be found before its text is set; come back for it.
        if (message.empty()) continue;
        bool question = GetDlgItem(w, IDYES) != nullptr;
        printf("%s: %s\n", title.c_str(), message.c_str());
        shot(w, message.find("backup") != std::string::npos       ? "backup-question"
                : message.compare(0, 16, "This will remove") == 0 ? "confirmation"
                                                                  : "message");
        press(w, question ? IDYES : IDOK);
        answered.insert(w);
      } else if (title == "Remove shared file") {
        if (text(w, IDC_QUESTION).empty()) continue;
        printf("%s: %s\n", title.c_str(), text(w, IDC_QUESTION).c_str());
        shot(w, "shared-file-prompt");
        press(w, IDC_ANSWER_YES);
        answered.insert(w);
      } else if (title == "Details") {
        detailsSeen = true;
        printf("Details:\n%s\n", text(w, IDC_DETAILS_TEXT).c_str());
        shot(w, "details");
        press(w, IDOK);
        answered.insert(w);
      } else if (title == kCaption && GetDlgItem(w, IDC_CLOSE)) {
        // The summary: Close enabled, and no other window of the run open.
        if (!IsWindowEnabled(GetDlgItem(w, IDC_CLOSE)) || ws.visible.size() != 1) continue;
        if (!summaryShown) {
          printf("summary: %s\n", text(w, IDC_SUMMARY).c_str());
          shot(w, "summary");
          summaryShown = true;
        }
        bool offered = IsWindowVisible(GetDlgItem(w, IDC_DETAILS)) != 0;
        if (offered && !detailsOpened) {
          detailsOpened = true;
          press(w, IDC_DETAILS);
        } else if ((!offered || detailsSeen) && !closing) {
          closing = true;
          press(w, IDC_CLOSE);
        }
      }
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  printf("the uninstaller ended with exit code %lu\n", code);
  return (int)code;
}
