// The two floors the uninstaller is measured against.
//   floor onecall LIST    one deletion call per item (a key's values go
//                         with the key): the least this work can cost here
//   floor required LIST   per item exactly the calls the uninstaller must
//                         make (attributes read and written before each
//                         deletion, the SharedDLLs count, the registry
//                         pre-check walk, the open/enumerate/close per key,
//                         and the check of each path for links: the item
//                         opened without following its last component and
//                         its real path asked for, the folder above the
//                         installation's once), after loading the system
//                         DLLs it imports
#include <windows.h>

#include "bench_list.h"

namespace {

// The keys' full paths, children before parents.
void postOrder(const std::vector<BenchKey>& keys, std::vector<std::string>& out) {
  std::vector<std::string> stack;
  std::vector<std::string> pending;
  for (const BenchKey& k : keys) {
    while ((int)stack.size() >= k.depth) {
      out.push_back(stack.back());
      stack.pop_back();
    }
    stack.push_back(stack.empty() ? k.name : stack.back() + "\\" + k.name);
  }
  while (!stack.empty()) {
    out.push_back(stack.back());
    stack.pop_back();
  }
}

typedef DWORD(WINAPI* FinalPathProc)(HANDLE, LPSTR, DWORD, DWORD);
FinalPathProc g_finalPath;

// The real path of what `path` opens; the item's last component is not followed.
void finalPath(const char* path, DWORD flags) {
  HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    GetLastError();
    return;
  }
  char buffer[1024];
  if (g_finalPath) g_finalPath(h, buffer, sizeof buffer, 0);
  CloseHandle(h);
}

void checkLinks(const std::string& path) {
  finalPath(path.c_str(), FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

void removeFile(const std::string& path) {
  checkLinks(path);
  DWORD a = GetFileAttributesA(path.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) SetFileAttributesA(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if (!DeleteFileA(path.c_str())) GetLastError();
}

void removeDirectory(const std::string& path) {
  checkLinks(path);
  DWORD a = GetFileAttributesA(path.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) SetFileAttributesA(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if (!RemoveDirectoryA(path.c_str())) GetLastError();
}

// One level of the key walk, as the uninstaller makes it: open, the values,
// then the subkeys, then (delete mode) enumerate, close, delete.
size_t walk(HKEY parent, const std::vector<BenchKey>& keys, size_t i, int depth, bool check) {
  while (i < keys.size() && keys[i].depth == depth) {
    const BenchKey& k = keys[i];
    HKEY key;
    if (RegOpenKeyExA(parent, k.name.c_str(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) {
      // A key that cannot be opened is passed over with all it holds.
      for (++i; i < keys.size() && keys[i].depth > depth; ++i) {
      }
      continue;
    }
    if (!check)
      for (int v = 0; v < k.values; ++v) RegDeleteValueA(key, ("v" + std::to_string(v)).c_str());
    i = walk(key, keys, i + 1, depth + 1, check);
    if (check) {
      RegCloseKey(key);
      continue;
    }
    char name[260];
    DWORD n = sizeof name;
    LONG left = RegEnumKeyExA(key, 0, name, &n, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (left != ERROR_SUCCESS) RegDeleteKeyA(parent, k.name.c_str());
  }
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  BenchList list;
  if (argc != 3 || !ReadBenchList(argv[2], list)) return 2;
  bool required = !strcmp(argv[1], "required");

  if (!required) {
    HKEY shared;
    if (!list.shared.empty() &&
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSharedDlls, 0, KEY_SET_VALUE, &shared) == ERROR_SUCCESS) {
      for (const std::string& f : list.shared) RegDeleteValueA(shared, f.c_str());
      RegCloseKey(shared);
    }
    for (const std::string& f : list.shared) DeleteFileA(f.c_str());
    for (const std::string& f : list.files) DeleteFileA(f.c_str());
    for (const std::string& d : list.directories) RemoveDirectoryA(d.c_str());
    std::vector<std::string> keys;
    postOrder(list.keys, keys);
    for (const std::string& k : keys) RegDeleteKeyA(HKEY_CURRENT_USER, k.c_str());
    return 0;
  }

  // The uninstaller is a window program and loads these at its start,
  // silent or not: the floor pays for them as well.
  for (const char* dll : {"user32.dll", "gdi32.dll", "version.dll"}) LoadLibraryA(dll);
  g_finalPath = (FinalPathProc)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetFinalPathNameByHandleA");
  // The folder above the installation's: its real path is asked once.
  if (!list.directories.empty()) {
    std::string top = list.directories.back();
    finalPath(top.substr(0, top.find_last_of('\\')).c_str(), FILE_FLAG_BACKUP_SEMANTICS);
  }

  OSVERSIONINFOA version;
  ZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  if (version.dwPlatformId == VER_PLATFORM_WIN32_NT) walk(HKEY_CURRENT_USER, list.keys, 0, 1, true);

  HKEY shared;
  if (!list.shared.empty() &&
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSharedDlls, 0, KEY_READ | KEY_WRITE, &shared) == ERROR_SUCCESS) {
    for (const std::string& f : list.shared) {
      DWORD count = 0, size = 4;
      RegQueryValueExA(shared, f.c_str(), nullptr, nullptr, (BYTE*)&count, &size);
      RegDeleteValueA(shared, f.c_str());
      removeFile(f);
    }
    RegCloseKey(shared);
  }
  for (const std::string& f : list.files) removeFile(f);
  SetCurrentDirectoryA("c:\\");
  for (const std::string& d : list.directories) removeDirectory(d);
  walk(HKEY_CURRENT_USER, list.keys, 0, 1, false);
  return 0;
}
