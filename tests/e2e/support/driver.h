// The end-to-end driver: starts the real uninstall.exe with a package of the
// test's making, drives its windows as a user would, and reads back what it
// did to files and keys. Runs under Wine and unchanged on Windows.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "package/writer.h"

namespace e2e {

// --- where things are
std::string StubPath();                            // the bare uninstall.exe
std::string ProgramPath(const std::string& name);  // programs\<name>.exe
// A fresh, empty directory for the current test (Windows path, no
// trailing backslash); removed again at the start of the next test run.
std::string NewTestDir();
// A fresh key path under HKEY_CURRENT_USER\Software for the current test.
std::string NewTestKey();

// --- packages
// Writes stub + package to exePath.
void WriteUninstaller(const std::string& exePath, const pack::PackageSpec& pkg);
// Writes arbitrary bytes as a file.
void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadStub();

// --- processes
// A started program. A test that stops early (a failed ASSERT) must not
// leave it running, so the destructor ends a program that is still there.
struct Process {
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::string exe;
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();
};
// Starts exe with the arguments (appended to its quoted path).
Process Start(const std::string& exe, const std::string& args = "");
// Waits for the end; on timeout kills the process and returns false.
bool WaitExit(Process& p, int timeoutMs, unsigned* exitCode);
// Ends a program that is still running, and says on the test's output which
// of its windows were still open.
void Kill(Process& p);
// Starts, waits, returns the exit code; a timeout fails the test (ADD_FAILURE)
// and returns 0xFFFFFFFF.
unsigned RunToEnd(const std::string& exe, const std::string& args = "", int timeoutMs = 20000);

// A console program's exit code and output. Its standard output and error
// go to files in `dir` (Wine passes a console program's output reliably
// through files, not through a terminal); a program that does not end in
// time is ended and fails the test.
struct Captured {
  unsigned code = 0xFFFFFFFFu;
  std::string out, err;
};
Captured RunCaptured(const std::string& exe, const std::string& args, const std::string& dir, int timeoutMs = 30000);
// Whether this runs under Wine rather than on Windows.
bool UnderWine();

// --- windows
// The visible top-level window of that process with that exact title
// (nullptr on timeout). Message boxes and dialogs are class #32770.
HWND WaitWindow(const Process& p, const char* title, int timeoutMs = 10000);
// The top-level windows of the process that are visible now.
std::vector<HWND> VisibleWindows(const Process& p);
// Waits until the control shows this text.
bool WaitItemText(HWND window, int id, const std::string& text, int timeoutMs = 10000);
std::string ItemText(HWND window, int id);
bool ItemVisible(HWND window, int id);
bool ItemEnabled(HWND window, int id);
// The end of a run as its progress window shows it: Close is enabled
// first, then the Details button where something stayed, and the summary
// is written last, so only a summary's text says the window is complete.
bool SummaryShown(HWND progress);
std::string WindowText(HWND window);
// A message box's text (its static control 0xFFFF).
std::string MessageBoxText(HWND box);
// The visible message box of the process that shows this text (nullptr on
// timeout); tells a box from the progress window, which has the same title.
HWND WaitMessageBox(const Process& p, const std::string& text, int timeoutMs = 10000);
// The visible window of the process with this title that holds control `id`
// (nullptr on timeout): tells apart windows that share a title.
HWND WaitDialog(const Process& p, const char* title, int id, int timeoutMs = 10000);
// The progress window: the visible "Velmor Uninstaller" window that has the
// status text (a message box has the same title).
HWND WaitProgressWindow(const Process& p, int timeoutMs = 10000);
// Answers Yes to the confirmation for this product and returns the progress
// window (nullptr when either does not come).
HWND ConfirmAndWaitProgress(const Process& p, const std::string& productName);
// Presses a button: posted, so a button that opens a modal window does not
// block the driver.
void Click(HWND window, int id);
void PostCommand(HWND window, int id);
void CloseWindow(HWND window);  // WM_CLOSE, as the close box
void PressEscape(HWND window);  // the IDCANCEL command a dialog gets from Escape
bool WaitFor(const std::function<bool()>& condition, int timeoutMs);
bool WaitGone(HWND window, int timeoutMs = 10000);
// The visible top-level windows of a process, each with its title, class
// and the texts of its controls: what a report of a stuck run names. Never
// waits on the windows' threads.
std::string DescribeWindows(DWORD pid);

// Runs a modal loop of this thread (DialogBoxParamA and the like) while
// `user` drives its windows from another thread; `user` must end by itself.
// A loop still running after timeoutMs is ended with a quit request: the
// test fails, naming the windows that were still open, and the result is -1.
INT_PTR RunModal(const std::function<INT_PTR()>& modal, const std::function<void()>& user, int timeoutMs = 15000);

// Every test of a binary that links the driver has kTestLimitMs to end.
// Past it the test fails with the windows still open, the programs it
// started are ended and its own modal loops are asked to quit; a test that
// does not end even then ends the test binary.
const int kTestLimitMs = 100000;

// --- files and keys, for setting up and checking
void MakeDirectory(const std::string& path);
void MakeFile(const std::string& path, const std::string& bytes = "x", DWORD attributes = FILE_ATTRIBUTE_ARCHIVE);
bool FileExists(const std::string& path);
std::string ReadFileBytes(const std::string& path);
void MakeKey(HKEY root, const std::string& path);
void SetDword(HKEY root, const std::string& path, const std::string& name, DWORD value);
void SetString(HKEY root, const std::string& path, const std::string& name, const std::string& value);
bool KeyExists(HKEY root, const std::string& path);
bool ValueExists(HKEY root, const std::string& path, const std::string& name);
// The DWORD value, or 0xFFFFFFFF (and *found false) when missing.
DWORD ReadDword(HKEY root, const std::string& path, const std::string& name, bool* found = nullptr);
void DeleteKeyTree(HKEY root, const std::string& path);
void RemoveTree(const std::string& path);

// --- settings a test changes for a while
// Until RestoreKeyAccess, opening the key with write rights is refused
// (KEY_READ alone still opens it); with `readToo` KEY_READ is refused as
// well. The key is created when missing. Under Wine the DACL lives in the
// wineserver's memory only, so the server must outlive the test run.
void DenyKeyAccess(HKEY root, const std::string& path, bool readToo);
void RestoreKeyAccess();
// Under Wine: programs of this file name see this Windows version ("win98",
// "winxp", ...) from their next start on; "" gives them the default again.
void SetWineVersion(const std::string& exeName, const std::string& version);
// Under Wine: programs of this file name load `dll` in this order from
// their next start on ("native,builtin": the program's directory first, as
// Windows searches for a library that is not a known one); "" removes it.
void SetWineDllOrder(const std::string& exeName, const std::string& dll, const std::string& order);
// Under Wine: a start of Windows as far as pending renames go (wineboot -r
// carries out PendingFileRenameOperations and wininit.ini); false when
// wineboot did not end within a minute.
bool SimulateRestart();

}  // namespace e2e
