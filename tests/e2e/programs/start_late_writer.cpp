// An installer's helper that outlives it, the way bootstrappers and
// installers that hand work to another process behave:
//   start_late_writer.exe MODE DELAY_MS FILE
// starts a copy of itself that waits for it to end, then DELAY_MS more,
// and then writes FILE; it ends at once without waiting for the copy. MODE says how the copy is started:
//   plain      an ordinary child
//   breakaway  with CREATE_BREAKAWAY_FROM_JOB, outside the job it runs in
//   foreign    with another process (explorer.exe, else services.exe) as
//              its parent
// Exit code 0 when the copy was started, else the Windows error.
//   start_late_writer.exe write DELAY_MS FILE [PID]
// is the copy itself (PID: the process to wait for first). A FILE of
// HKCU\KEY or HKLM64\KEY (the 64-bit registry view) names a key instead,
// given a value "late".
#define _WIN32_WINNT 0x0600
#include <windows.h>
#include <tlhelp32.h>

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

DWORD findProcess(const char* name) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 e;
  e.dwSize = sizeof e;
  DWORD pid = 0;
  for (BOOL more = Process32First(snap, &e); more && !pid; more = Process32Next(snap, &e))
    if (lstrcmpiA(e.szExeFile, name) == 0) pid = e.th32ProcessID;
  CloseHandle(snap);
  return pid;
}

int write(DWORD delay, const char* file, DWORD starter) {
  HANDLE h = starter ? OpenProcess(SYNCHRONIZE, FALSE, starter) : nullptr;
  if (h) {
    WaitForSingleObject(h, 60000);
    CloseHandle(h);
  }
  Sleep(delay);
  // A key: HKCU\PATH, or HKLM64\PATH in the 64-bit registry view.
  bool user = _strnicmp(file, "HKCU\\", 5) == 0, native = _strnicmp(file, "HKLM64\\", 7) == 0;
  if (user || native) {
    HKEY key = nullptr;
    LONG r = RegCreateKeyExA(user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, file + (user ? 5 : 7), 0, nullptr, 0,
                             KEY_SET_VALUE | (native ? KEY_WOW64_64KEY : 0), nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return (int)r;
    r = RegSetValueExA(key, "late", 0, REG_SZ, (const BYTE*)"written late", 13);
    RegCloseKey(key);
    return (int)r;
  }
  h = CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return (int)GetLastError();
  DWORD written = 0;
  WriteFile(h, "written late\r\n", 14, &written, nullptr);
  CloseHandle(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 87;
  std::string mode = argv[1];
  DWORD delay = (DWORD)strtoul(argv[2], nullptr, 10);
  if (mode == "write") return write(delay, argv[3], argc == 5 ? (DWORD)strtoul(argv[4], nullptr, 10) : 0);

  char self[MAX_PATH] = {0};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string line = std::string("\"") + self + "\" write " + argv[2] + " \"" + argv[3] + "\" " +
                     std::to_string(GetCurrentProcessId());
  STARTUPINFOEXA si;
  ZeroMemory(&si, sizeof si);
  si.StartupInfo.cb = sizeof si;
  DWORD flags = 0;
  HANDLE parent = nullptr;
  std::string attributes;
  if (mode == "breakaway") {
    flags |= CREATE_BREAKAWAY_FROM_JOB;
  } else if (mode == "foreign") {
    DWORD pid = findProcess("explorer.exe");
    if (!pid) pid = findProcess("services.exe");
    parent = pid ? OpenProcess(PROCESS_CREATE_PROCESS, FALSE, pid) : nullptr;
    if (!parent) return (int)(GetLastError() ? GetLastError() : ERROR_NOT_FOUND);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    si.lpAttributeList = (LPPROC_THREAD_ATTRIBUTE_LIST)&attributes[0];
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof parent,
                                   nullptr, nullptr))
      return (int)GetLastError();
    si.StartupInfo.cb = sizeof si;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else if (mode != "plain") {
    return 87;
  }
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si.StartupInfo, &pi))
    return (int)GetLastError();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}
