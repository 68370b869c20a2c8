// preview on the machine the tool runs on: the real table below the dry
// run, and probes that look at the machine through Windows itself.
#include <windows.h>

#include "preview/preview.h"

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

bool samePath(const std::string& a, const std::string& b) {
  if (lstrcmpiA(a.c_str(), b.c_str()) == 0) return true;
  char longA[MAX_PATH * 2], longB[MAX_PATH * 2];
  DWORD na = GetLongPathNameA(a.c_str(), longA, sizeof longA), nb = GetLongPathNameA(b.c_str(), longB, sizeof longB);
  return na && na < sizeof longA && nb && nb < sizeof longB && lstrcmpiA(longA, longB) == 0;
}

// MoveFileExA keeps its delayed requests under Session Manager as pairs of
// names: the file as "\??\" + its path, then the new name, empty for a
// deletion. The pairs hold empty strings, so the list is read to its byte
// length, not to its first empty string.
bool deletionPending(const char* path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS)
    return false;
  const char kValue[] = "PendingFileRenameOperations";
  DWORD type = 0, bytes = 0;
  std::string data;
  if (RegQueryValueExA(key, kValue, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
    data.resize(bytes);
    if (RegQueryValueExA(key, kValue, nullptr, &type, (BYTE*)&data[0], &bytes) != ERROR_SUCCESS) bytes = 0;
    data.resize(bytes < data.size() ? bytes : data.size());
  }
  RegCloseKey(key);
  std::vector<std::string> names;
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find('\0', at);
    if (end == std::string::npos) end = data.size();
    names.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  const std::string kPrefix = "\\??\\";
  for (size_t i = 0; i + 1 < names.size(); i += 2) {
    std::string from = names[i];
    if (from.compare(0, kPrefix.size(), kPrefix) == 0) from = from.substr(kPrefix.size());
    if (!from.empty() && names[i + 1].empty() && samePath(from, path)) return true;
  }
  return false;
}

bool listValues(const char* keyPath, std::vector<std::string>& names) {
  static const struct {
    const char* name;
    HKEY key;
  } kRoots[] = {{"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                {"HKEY_USERS", HKEY_USERS}};
  std::string path = keyPath;
  std::string rootName = path.substr(0, path.find('\\'));
  std::string sub = path.size() > rootName.size() ? path.substr(rootName.size() + 1) : std::string();
  for (const auto& r : kRoots) {
    if (lstrcmpiA(rootName.c_str(), r.name) != 0) continue;
    HKEY key;
    if (RegOpenKeyExA(r.key, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    // Value names take up to 16383 characters, and a double-byte code page
    // two bytes for each.
    std::vector<char> name(32768);
    for (DWORD i = 0;; ++i) {
      DWORD length = (DWORD)name.size();
      LONG r = RegEnumValueA(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (r != ERROR_SUCCESS) break;
      names.push_back(std::string(name.data(), length));
    }
    RegCloseKey(key);
    return true;
  }
  return false;
}

}  // namespace

int PreviewCommand(const PreviewOptions& options, std::string& out, std::string& err) {
  Probes probes = {absolutePath, listDirectory, tryOpen, canScheduleDeletion, mutexHeld, deletionPending, listValues};
  return RunPreview(options, &g_win32Os, probes, out, err);
}

}  // namespace vp
