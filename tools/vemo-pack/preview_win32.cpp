// preview on the machine the tool runs on: the real table below the dry
// run, and probes that look at the machine through Windows itself.
#include <windows.h>

#include "preview.h"

namespace vp {

namespace {

std::string absolutePath(const char* path) {
  char full[MAX_PATH * 2];
  DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
  return n && n < sizeof full ? std::string(full, n) : std::string(path);
}

bool listDirectory(const char* path, std::vector<std::string>& names) {
  std::string pattern = path;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    std::string n = data.cFileName;
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return true;
}

u32 tryOpen(const char* path, u32 access, bool directory) {
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         directory ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(h);
  return 0;
}

// A delayed deletion is recorded under this key, so it takes the right to
// write there.
bool canScheduleDeletion() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_SET_VALUE,
                    &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

bool mutexHeld(const char* name) {
  HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name);
  if (!h) return false;
  CloseHandle(h);
  return true;
}

}  // namespace

int PreviewCommand(const PreviewOptions& options, std::string& out, std::string& err) {
  Probes probes = {absolutePath, listDirectory, tryOpen, canScheduleDeletion, mutexHeld};
  return RunPreview(options, &g_win32Os, probes, out, err);
}

}  // namespace vp
