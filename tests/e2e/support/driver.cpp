/*
 * Runs programs as child processes for the end-to-end tests, works their windows from outside, and
 * prepares and inspects the files and registry keys they touch. A test typically makes a
 * directory, writes an uninstaller there, starts it, polls for windows or texts, posts clicks and
 * collects the exit code. A Process owns its handle until WaitExit or Kill closes it. Programs
 * begun with Start are entered in a locked list, which a watchdog thread reads when a test
 * outlasts its limit. Access taken away by DenyKeyAccess stays away until RestoreKeyAccess is
 * called.
 */
#include "driver.h"

#include <sddl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace e2e {

namespace {

std::string moduleDir() {
  char path[MAX_PATH] = {0};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p = path;
  return p.substr(0, p.find_last_of('\\'));
}

// The test binaries live in e2e\ beside the stub and programs\.
std::string buildDir() {
  // For C:\build\e2e\spine.exe, moduleDir gives C:\build\e2e and the second cut gives C:\build.
  std::string d = moduleDir();
  return d.substr(0, d.find_last_of('\\'));
}

// The name becomes part of a directory and of a registry key, so characters such as the slash in a
// parameterized test's name turn into underscores. Outside a running test it is "none".
std::string testName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  for (char& c : name)
    if (!isalnum((unsigned char)c) && c != '.' && c != '_') c = '_';
  return name;
}

// Keeps apart the directories and keys that one process makes, even within one test; the process
// id in the names keeps parallel binaries apart.
int counter = 0;

// A null title accepts windows of any title.
struct FindContext {
  DWORD pid;
  const char* title;
  std::vector<HWND> found;
};

// Returns TRUE on each path so that the enumeration goes on to the last window. GetWindowTextA
// sends no message to another process's window, so a stuck program cannot hold it up.
BOOL CALLBACK collect(HWND window, LPARAM param) {
  FindContext* ctx = (FindContext*)param;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != ctx->pid || !IsWindowVisible(window)) return TRUE;
  if (ctx->title) {
    char text[512] = {0};
    GetWindowTextA(window, text, sizeof text);
    if (std::string(text) != ctx->title) return TRUE;
  }
  ctx->found.push_back(window);
  return TRUE;
}

// The programs the tests started that have not been seen to end, for the
// watchdog: it names their windows and ends them.
std::mutex liveLock;
// Guarded by liveLock, because the test's thread changes the list while the watchdog may be
// copying it.
std::vector<std::pair<DWORD, std::string>> live;

void noteStarted(DWORD pid, const std::string& exe) {
  std::lock_guard<std::mutex> hold(liveLock);
  live.push_back({pid, exe});
}

// An ended program has to leave the list: Windows may give its id to another process, which the
// watchdog would then terminate. The loop returns right after the erase, which has shifted the
// later entries.
void noteEnded(DWORD pid) {
  std::lock_guard<std::mutex> hold(liveLock);
  for (size_t i = 0; i < live.size(); ++i)
    if (live[i].first == pid) {
      live.erase(live.begin() + i);
      return;
    }
}

// A window's own text, read without a message: a window whose thread is
// stuck cannot answer one.
std::string ownText(HWND window) {
  WCHAR wide[256];
  int n = InternalGetWindowText(window, wide, 256);
  // An icon or bitmap control holds its resource number, 0xFF (or 0xFFFF)
  // and the id: nothing to read.
  if (n > 0 && (wide[0] == 0xFF || wide[0] == 0xFFFF)) return std::string();
  char narrow[512];
  // With an explicit length the output has no terminator, so the string is built from the returned
  // count. A failed conversion returns 0 and gives an empty text.
  int m = n > 0 ? WideCharToMultiByte(CP_ACP, 0, wide, n, narrow, sizeof narrow, nullptr, nullptr) : 0;
  return std::string(narrow, m > 0 ? m : 0);
}

BOOL CALLBACK collectTexts(HWND child, LPARAM param) {
  std::vector<std::string>* texts = (std::vector<std::string>*)param;
  std::string text = ownText(child);
  // Twelve texts of at most 120 bytes each keep a report readable when a window has many controls.
  if (!text.empty() && texts->size() < 12) texts->push_back(text.substr(0, 120));
  return TRUE;
}

// A modal loop that a quit request ended passes it on: the thread would
// end every later modal loop at once. Nothing else asks our threads to quit.
void dropQuitRequests() {
  // Works on the calling thread's queue and takes out WM_QUIT alone; the other messages stay for
  // their windows.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

// Ends the test binary's test that has run too long, in three steps: a
// failure that names what was still open, then the programs it started
// and its own modal loops are ended, and should even that not end it, the
// binary itself.
class TestWatchdog : public ::testing::EmptyTestEventListener {
 public:
  // Runs on the thread that runs the test, so the id stored here is where a quit request must go.
  // The event has to exist before the watcher starts waiting on it, and it is manual-reset so that
  // it stays signalled for either of the two waits.
  void OnTestStart(const ::testing::TestInfo& info) override {
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    thread_ = GetCurrentThreadId();
    done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    watcher_ = std::thread([this] { watch(); });
  }
  // The join comes before the handle is closed, because the watcher may still be waiting on it,
  // and before fired_ is read, because the watcher writes it.
  void OnTestEnd(const ::testing::TestInfo&) override {
    SetEvent(done_);
    watcher_.join();
    CloseHandle(done_);
    if (fired_) dropQuitRequests();
    fired_ = false;
  }

 private:
  void watch() {
    if (WaitForSingleObject(done_, kTestLimitMs) == WAIT_OBJECT_0) return;
    std::vector<std::pair<DWORD, std::string>> programs;
    {
      // Works on a copy so that the lock is not held while windows are described and programs
      // ended, when the test's thread may need it in noteStarted or noteEnded.
      std::lock_guard<std::mutex> hold(liveLock);
      programs = live;
    }
    std::string report;
    // The windows are described before anything is ended, since they vanish with their process.
    for (const auto& program : programs) report += program.second + ": " + DescribeWindows(program.first) + "; ";
    report += "this test binary: " + DescribeWindows(GetCurrentProcessId());
    ADD_FAILURE() << name_ << " did not end within " << kTestLimitMs / 1000 << " s. Still open: " << report;
    fflush(stdout);
    for (const auto& program : programs) {
      // The handle in the test's Process is out of reach here, so the program is opened by id.
      // Ending it also wakes a test that is waiting on that handle.
      HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, program.first);
      if (process) {
        TerminateProcess(process, 99);
        CloseHandle(process);
      }
    }
    fired_ = true;
    // Gets the test's thread out of a modal loop of its own. The 15 seconds that follow are its
    // chance to fail normally and reach OnTestEnd.
    PostThreadMessageA(thread_, WM_QUIT, 0, 0);
    if (WaitForSingleObject(done_, 15000) == WAIT_OBJECT_0) return;
    printf("driver: %s is still stuck; ending the test binary\n", name_.c_str());
    fflush(stdout);
    // A normal exit would run cleanup while the test's thread is still stuck. This ends the
    // process at once, which is why the output is flushed by hand just before.
    TerminateProcess(GetCurrentProcess(), 1);
  }

  std::string name_;
  DWORD thread_ = 0;
  HANDLE done_ = nullptr;
  bool fired_ = false;
  std::thread watcher_;
};

// Every binary that links the driver gets the watchdog.
struct WatchdogInstaller {
  // The constructor of this global runs before main, so the listener is in place before the first
  // test. Append takes ownership, so nothing here deletes it.
  WatchdogInstaller() { ::testing::UnitTest::GetInstance()->listeners().Append(new TestWatchdog); }
} watchdogInstaller;

}  // namespace

std::string StubPath() { return buildDir() + "\\uninstall.exe"; }
std::string ProgramPath(const std::string& name) { return buildDir() + "\\programs\\" + name + ".exe"; }

std::string NewTestDir() {
  char temp[MAX_PATH] = {0};
  GetTempPathA(MAX_PATH, temp);
  std::string base = std::string(temp) + "vemo-e2e";
  CreateDirectoryA(base.c_str(), nullptr);
  std::string dir =
      base + "\\" + testName() + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
  // Process ids come round again, so a directory left by an earlier run may have the same name;
  // its content must not leak into this test.
  RemoveTree(dir);
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

// Returns a name whose key does not exist yet: a leftover is deleted, and nothing is created until
// the test writes there.
std::string NewTestKey() {
  std::string key = "Software\\VemoE2E\\" + testName() + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(++counter);
  DeleteKeyTree(HKEY_CURRENT_USER, key);
  return key;
}

// An ASSERT in a helper returns from the helper alone: the failure is recorded, but the calling
// test goes on. Empty input skips the write and leaves done at 0, which matches its size.
void WriteBytes(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot create " << path;
  DWORD done = 0;
  if (!bytes.empty()) WriteFile(file, bytes.data(), (DWORD)bytes.size(), &done, nullptr);
  CloseHandle(file);
  ASSERT_EQ(done, bytes.size()) << "short write to " << path;
}

std::string ReadStub() {
  std::string stub = ReadFileBytes(StubPath());
  EXPECT_FALSE(stub.empty()) << "no stub at " << StubPath();
  return stub;
}

void WriteUninstaller(const std::string& exePath, const pack::PackageSpec& pkg) {
  WriteBytes(exePath, pack::BuildUninstaller(ReadStub(), pkg));
}

// The source gives up its handle, so its destructor does not kill the program that has just
// changed owner.
Process::Process(Process&& other) noexcept : process(other.process), pid(other.pid), exe(other.exe) {
  other.process = nullptr;
}

// A program the target still holds is ended first, so reusing a Process variable leaves nothing
// running. Without the self check the object would kill its own program.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Kill(*this);
    process = other.process;
    pid = other.pid;
    exe = other.exe;
    other.process = nullptr;
  }
  return *this;
}

// A test that leaves early through a failed ASSERT thus ends its program as well.
Process::~Process() { Kill(*this); }

Process Start(const std::string& exe, const std::string& args) {
  Process p;
  p.exe = exe;
  std::string commandLine = "\"" + exe + "\"";
  if (!args.empty()) commandLine += " " + args;
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  ZeroMemory(&info, sizeof info);
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back(0);
  if (!CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start " << exe << ": error " << GetLastError();
    // The handle is still null here, and WaitExit and Kill both return at once on a null handle.
    return p;
  }
  // The thread handle is not needed; the process handle now belongs to p.
  CloseHandle(info.hThread);
  p.process = info.hProcess;
  p.pid = info.dwProcessId;
  noteStarted(p.pid, exe);
  // Let the program's windows be found by the time the caller looks.
  WaitForInputIdle(info.hProcess, 5000);
  return p;
}

// Whatever the outcome, p no longer holds a handle afterwards. On a timeout the program is killed,
// false is returned and *exitCode keeps the caller's value.
bool WaitExit(Process& p, int timeoutMs, unsigned* exitCode) {
  if (!p.process) return false;
  if (WaitForSingleObject(p.process, timeoutMs) != WAIT_OBJECT_0) {
    Kill(p);
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(p.process, &code);
  if (exitCode) *exitCode = code;
  CloseHandle(p.process);
  p.process = nullptr;
  noteEnded(p.pid);
  return true;
}

void Kill(Process& p) {
  if (!p.process) return;
  // A wait of zero asks whether the program is still running. Only then is there something to
  // report, and it must be gathered before the program is ended.
  if (WaitForSingleObject(p.process, 0) != WAIT_OBJECT_0) {
    std::string open = DescribeWindows(p.pid);
    printf("driver: %s was still running; ended it. Windows still open: %s\n", p.exe.c_str(),
           open.empty() ? "none" : open.c_str());
    fflush(stdout);
  }
  TerminateProcess(p.process, 99);
  WaitForSingleObject(p.process, 5000);
  CloseHandle(p.process);
  p.process = nullptr;
  noteEnded(p.pid);
}

unsigned RunToEnd(const std::string& exe, const std::string& args, int timeoutMs) {
  Process p = Start(exe, args);
  unsigned code = 0xFFFFFFFFu;
  // Also taken when the start failed, because WaitExit returns false for a null handle. The caller
  // gets 0xFFFFFFFF together with a recorded failure.
  if (!WaitExit(p, timeoutMs, &code)) {
    ADD_FAILURE() << exe << " " << args << " did not end within " << timeoutMs << " ms";
    return 0xFFFFFFFFu;
  }
  return code;
}

// Output goes to files rather than pipes, so a program that writes a lot cannot block on a full
// pipe. The handles must be inheritable for the child to receive them. Each run overwrites the
// captured files in dir.
Captured RunCaptured(const std::string& exe, const std::string& args, const std::string& dir, int timeoutMs) {
  Captured c;
  std::string outPath = dir + "\\captured.out", errPath = dir + "\\captured.err";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi;
  std::string commandLine = "\"" + exe + "\" " + args;
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back(0);
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(out);
  CloseHandle(err);
  EXPECT_TRUE(started) << "cannot start " << exe;
  if (!started) return c;
  // After a timeout the function goes on, so the caller still gets whatever was written before the
  // program was ended.
  if (WaitForSingleObject(pi.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
    ADD_FAILURE() << exe << " " << args << " did not end within " << timeoutMs << " ms";
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  c.code = code;
  c.out = ReadFileBytes(outPath);
  c.err = ReadFileBytes(errPath);
  return c;
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The condition is tried at least once, even with a limit of 0. The unsigned subtraction survives
// the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    if (condition()) return true;
    if ((int)(GetTickCount() - start) > timeoutMs) return false;
    Sleep(20);
  }
}

std::vector<HWND> VisibleWindows(const Process& p) {
  FindContext ctx = {p.pid, nullptr, {}};
  EnumWindows(collect, (LPARAM)&ctx);
  return ctx.found;
}

// Returns the first match in the enumeration, or null on a timeout.
HWND WaitWindow(const Process& p, const char* title, int timeoutMs) {
  HWND found = nullptr;
  WaitFor(
      [&] {
        FindContext ctx = {p.pid, title, {}};
        EnumWindows(collect, (LPARAM)&ctx);
        if (ctx.found.empty()) return false;
        found = ctx.found.front();
        return true;
      },
      timeoutMs);
  return found;
}

std::string WindowText(HWND window) {
  // WM_GETTEXT is copied across processes whole (unlike LB_GETTEXT). A
  // window whose thread does not answer reads as empty rather than holding
  // the test.
  DWORD_PTR n = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &n)) return std::string();
  std::string text(n + 1, '\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXT, n + 1, (LPARAM)&text[0], SMTO_ABORTIFHUNG, 5000, &copied))
    return std::string();
  // Cuts at the first NUL, which drops the terminator and anything behind it if the text became
  // shorter between the two messages.
  text.resize(strlen(text.c_str()));
  return text;
}

std::string ItemText(HWND window, int id) {
  HWND item = GetDlgItem(window, id);
  return item ? WindowText(item) : std::string();
}

// A missing control reads as empty, so waiting for an empty text succeeds even when the control
// does not exist.
bool WaitItemText(HWND window, int id, const std::string& text, int timeoutMs) {
  return WaitFor([&] { return ItemText(window, id) == text; }, timeoutMs);
}

// Looks at the control's own style bit. IsWindowVisible would also require its parents to be
// visible.
bool ItemVisible(HWND window, int id) {
  HWND item = GetDlgItem(window, id);
  return item && (GetWindowLongA(item, GWL_STYLE) & WS_VISIBLE);
}

bool ItemEnabled(HWND window, int id) {
  HWND item = GetDlgItem(window, id);
  return item && IsWindowEnabled(item);
}

bool SummaryShown(HWND progress) {
  const int kSummary = 1001, kClose = 1017;
  return ItemEnabled(progress, kClose) && !ItemText(progress, kSummary).empty();
}

// A standard message box gives its text control the id 0xFFFF.
std::string MessageBoxText(HWND box) { return ItemText(box, 0xFFFF); }

HWND WaitMessageBox(const Process& p, const std::string& text, int timeoutMs) {
  HWND found = nullptr;
  WaitFor(
      [&] {
        for (HWND w : VisibleWindows(p))
          if (MessageBoxText(w) == text) {
            found = w;
            return true;
          }
        return false;
      },
      timeoutMs);
  return found;
}

// Posted rather than sent, because a click may open a modal window and a sent message would not
// return until that closed. A missing control is ignored and shows up in the test's next wait.
void Click(HWND window, int id) {
  HWND item = GetDlgItem(window, id);
  if (item) PostMessageA(item, BM_CLICK, 0, 0);
}

// Goes straight to the window procedure, so the control need not be enabled or even exist.
void PostCommand(HWND window, int id) { PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

void CloseWindow(HWND window) { PostMessageA(window, WM_CLOSE, 0, 0); }

// A dialog turns the Escape key into this same IDCANCEL command; posting it needs no keyboard
// focus.
void PressEscape(HWND window) { PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0); }

// A window that is hidden but not destroyed counts as gone.
bool WaitGone(HWND window, int timeoutMs) {
  return WaitFor([&] { return !IsWindow(window) || !IsWindowVisible(window); }, timeoutMs);
}

// Reads texts through ownText, so a stuck program can be described too. Each window reads like
// "Title" (class) "child text", and the result is empty when no window is visible.
std::string DescribeWindows(DWORD pid) {
  FindContext ctx = {pid, nullptr, {}};
  EnumWindows(collect, (LPARAM)&ctx);
  std::string out;
  for (HWND window : ctx.found) {
    char className[64] = {0};
    GetClassNameA(window, className, sizeof className);
    if (!out.empty()) out += ", ";
    out += "\"" + ownText(window) + "\" (" + className + ")";
    std::vector<std::string> texts;
    EnumChildWindows(window, collectTexts, (LPARAM)&texts);
    for (const std::string& t : texts) out += " \"" + t + "\"";
  }
  return out;
}

// The modal call stays on the calling thread, where its message loop runs, while user plays the
// person on a second thread and a third watches the time. user must return by itself, since it is
// joined without a limit.
INT_PTR RunModal(const std::function<INT_PTR()>& modal, const std::function<void()>& user, int timeoutMs) {
  DWORD asker = GetCurrentThreadId();
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::string stillOpen;
  bool ended = false;
  std::thread watchdog([&] {
    if (WaitForSingleObject(done, timeoutMs) == WAIT_OBJECT_0) return;
    stillOpen = DescribeWindows(GetCurrentProcessId());
    ended = true;
    // A modal loop ends at a quit request (and passes it on to the loop
    // around it, which here is none).
    PostThreadMessageA(asker, WM_QUIT, 0, 0);
  });
  std::thread driver(user);
  INT_PTR result = modal();
  // The watchdog has to be released before it is joined. Its two variables are read only after the
  // join, so they need no lock.
  SetEvent(done);
  watchdog.join();
  driver.join();
  CloseHandle(done);
  // Done even when the window ended in time: a quit request posted at the last moment would
  // otherwise end the next modal loop.
  dropQuitRequests();
  if (!ended) return result;
  ADD_FAILURE() << "a modal window did not end within " << timeoutMs
                << " ms; still open: " << (stillOpen.empty() ? "none" : stillOpen);
  return -1;
}

void MakeDirectory(const std::string& path) {
  // Starts behind the drive's "C:\". For C:\a\b it creates C:\a at i = 4 and C:\a\b at i = 6.
  // Directories that already exist make the call fail, which is ignored.
  for (size_t i = 3; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '\\') CreateDirectoryA(path.substr(0, i).c_str(), nullptr);
}

void MakeFile(const std::string& path, const std::string& bytes, DWORD attributes) {
  size_t slash = path.find_last_of('\\');
  if (slash != std::string::npos) MakeDirectory(path.substr(0, slash));
  // Windows refuses to overwrite an existing read-only or hidden file this way, so the attributes
  // are cleared first and the wanted ones are set after the write.
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  WriteBytes(path, bytes);
  SetFileAttributesA(path.c_str(), attributes);
}

// True for directories as well.
bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Shares every kind of access, so a file that another program has open can usually still be read.
// A missing file and an empty one both give an empty string.
std::string ReadFileBytes(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  DWORD size = GetFileSize(file, nullptr);
  std::string bytes(size, '\0');
  DWORD done = 0;
  if (size) ReadFile(file, &bytes[0], size, &done, nullptr);
  CloseHandle(file);
  bytes.resize(done);
  return bytes;
}

void MakeKey(HKEY root, const std::string& path) {
  HKEY key;
  if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS)
    RegCloseKey(key);
}

// Creates the key with any missing parents, so callers need not call MakeKey first.
static void setValue(HKEY root, const std::string& path, const std::string& name, DWORD type, const void* data,
                     DWORD bytes) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS)
      << path;
  RegSetValueExA(key, name.c_str(), 0, type, (const BYTE*)data, bytes);
  RegCloseKey(key);
}

void SetDword(HKEY root, const std::string& path, const std::string& name, DWORD value) {
  setValue(root, path, name, REG_DWORD, &value, 4);
}

void SetString(HKEY root, const std::string& path, const std::string& name, const std::string& value) {
  // The size of a REG_SZ value includes its terminator.
  setValue(root, path, name, REG_SZ, value.c_str(), (DWORD)value.size() + 1);
}

bool KeyExists(HKEY root, const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool ValueExists(HKEY root, const std::string& path, const std::string& name) {
  HKEY key;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// 0xFFFFFFFF is also a possible stored value, so only found separates it from a failure. A value
// longer than four bytes does not fit and counts as not found.
DWORD ReadDword(HKEY root, const std::string& path, const std::string& name, bool* found) {
  if (found) *found = false;
  HKEY key;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xFFFFFFFFu;
  DWORD value = 0, size = 4;
  LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, (BYTE*)&value, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return 0xFFFFFFFFu;
  if (found) *found = true;
  return value;
}

// RegDeleteKeyA refuses a key that has subkeys, so the children go first. Index 0 is asked for
// each time, because every deletion moves the remaining ones up.
void DeleteKeyTree(HKEY root, const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  char name[260];
  for (;;) {
    // The call overwrites n with the length of the name, so it must be set again for each round.
    DWORD n = sizeof name;
    if (RegEnumKeyExA(key, 0, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::string child = path + "\\" + name;
    DeleteKeyTree(root, child);
    if (KeyExists(root, child)) break;  // a key we may not delete: do not spin on it
  }
  // Closed before the deletion, because a deleted key lingers until its last handle is closed.
  RegCloseKey(key);
  RegDeleteKeyA(root, path.c_str());
}

// Read-only files cannot be deleted, so attributes are cleared first. The search is closed before
// its directory is removed, as an open search would hold on to it. A path that does not exist is
// harmless.
void RemoveTree(const std::string& path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string child = path + "\\" + name;
      SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(child);
      else
        DeleteFileA(child.c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(path.c_str());
}

namespace {

// Keys whose DACL a test changed, each with a handle that may still write
// it: a key that refuses even READ_CONTROL could not be opened to give it back.
std::vector<HKEY> deniedKeys;

bool setDacl(HKEY key, const char* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  LONG rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
  LocalFree(sd);
  return rc == ERROR_SUCCESS;
}

}  // namespace

// The handle is opened while access is still granted and keeps WRITE_DAC, so RestoreKeyAccess can
// use it later. With readToo everything is refused; otherwise only setting values and creating
// subkeys are.
void DenyKeyAccess(HKEY root, const std::string& path, bool readToo) {
  MakeKey(root, path);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(root, path.c_str(), 0, READ_CONTROL | WRITE_DAC, &key), ERROR_SUCCESS) << path;
  // Never deny KW alone: it holds READ_CONTROL, which refuses KEY_READ too.
  bool set = setDacl(key, readToo ? "D:(D;;KA;;;WD)" : "D:(D;;0x6;;;WD)(A;;KA;;;WD)");
  // Must come before the assertion, which returns on failure and would leave the handle open.
  if (!set) RegCloseKey(key);
  ASSERT_TRUE(set) << "cannot deny access to " << path;
  deniedKeys.push_back(key);
}

// Gives everyone full access instead of putting back the earlier list, so it suits keys that
// belong to the tests. Calling it with nothing denied does nothing.
void RestoreKeyAccess() {
  for (HKEY key : deniedKeys) {
    setDacl(key, "D:(A;;KA;;;WD)");
    RegCloseKey(key);
  }
  deniedKeys.clear();
}

// An empty version deletes the program's whole key, including any DllOverrides that
// SetWineDllOrder put below it.
void SetWineVersion(const std::string& exeName, const std::string& version) {
  std::string key = "Software\\Wine\\AppDefaults\\" + exeName;
  if (version.empty())
    DeleteKeyTree(HKEY_CURRENT_USER, key);
  else
    SetString(HKEY_CURRENT_USER, key, "Version", version);
}

// An empty order removes the overrides of all DLLs for this program, not just the one named.
void SetWineDllOrder(const std::string& exeName, const std::string& dll, const std::string& order) {
  std::string key = "Software\\Wine\\AppDefaults\\" + exeName + "\\DllOverrides";
  if (order.empty())
    DeleteKeyTree(HKEY_CURRENT_USER, key);
  else
    SetString(HKEY_CURRENT_USER, key, dll, order);
}

HWND WaitDialog(const Process& p, const char* title, int id, int timeoutMs) {
  HWND found = nullptr;
  WaitFor(
      [&] {
        for (HWND w : VisibleWindows(p))
          if (WindowText(w) == title && GetDlgItem(w, id)) {
            found = w;
            return true;
          }
        return false;
      },
      timeoutMs);
  return found;
}

// The confirmation has the same title, so the presence of control 1016 is what identifies the
// progress window.
HWND WaitProgressWindow(const Process& p, int timeoutMs) {
  return WaitDialog(p, "Velmor Uninstaller", 1016, timeoutMs);
}

// Returns null when either window fails to appear. The product name must match the package's
// exactly, since the whole question is compared.
HWND ConfirmAndWaitProgress(const Process& p, const std::string& productName) {
  HWND box = WaitMessageBox(p, "This will remove " + productName + " from your system, do you want to continue?");
  if (!box) return nullptr;
  Click(box, IDYES);
  return WaitProgressWindow(p);
}

bool SimulateRestart() {
  char system[MAX_PATH] = {0};
  GetSystemDirectoryA(system, MAX_PATH);
  Process p = Start(std::string(system) + "\\wineboot.exe", "-r");
  unsigned code = 0;
  // Only says whether wineboot ended within 60 seconds; its exit code is not judged.
  return WaitExit(p, 60000, &code);
}

}  // namespace e2e
