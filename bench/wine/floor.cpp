// The two floors the uninstaller is measured against.
//   floor onecall LIST    one deletion call per item (a key's values go
//                         with the key): the least this work can cost here
//   floor required LIST   per item exactly the calls the uninstaller must
//                         make (the SharedDLLs count, the registry
//                         pre-check walk, the open/enumerate/close per key,
//                         and each file and folder removed through the
//                         handle its check for links opened: the item
//                         opened with the deletion and attribute rights
//                         without following its last component, its real
//                         path asked for, its attributes read, the
//                         read-only bit cleared where set, the deletion
//                         asked and the handle closed; the folder above the
//                         installation's real path once), after loading the
//                         system DLLs it imports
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
typedef BOOL(WINAPI* SetInfoProc)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
FinalPathProc g_finalPath;
SetInfoProc g_setInfo;

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The real path of the folder above the installation, opened following links.
void finalPath(const char* path) {
  HANDLE h =
      CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    GetLastError();
    return;
  }
  char buffer[1024];
  if (g_finalPath) g_finalPath(h, buffer, sizeof buffer, 0);
  CloseHandle(h);
}

HANDLE openItem(const char* path, DWORD access) {
  return CreateFileA(path, access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A file or folder, checked and removed through one handle. An item whose
// deletion cannot be had still gets its read-only bit cleared, through a
// handle that asks for the attributes alone.
void removeItem(const std::string& path, bool directory) {
  DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  HANDLE h = openItem(path.c_str(), access);
  bool deletable = true;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    h = openItem(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) return;
    deletable = false;
  }
  char buffer[1024];
  if (g_finalPath) g_finalPath(h, buffer, sizeof buffer, 0);
  BY_HANDLE_FILE_INFORMATION info;
  DWORD a = GetFileInformationByHandle(h, &info) ? info.dwFileAttributes : 0;
  if (a & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic;
    ZeroMemory(&basic, sizeof basic);
    DWORD left = a & ~(DWORD)(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
    basic.FileAttributes = left ? left : FILE_ATTRIBUTE_NORMAL;
    g_setInfo(h, FileBasicInfo, &basic, sizeof basic);
  }
  if (deletable && ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (!g_setInfo(h, FileDispositionInfo, &disposition, sizeof disposition)) GetLastError();
  }
  CloseHandle(h);
}

void removeFile(const std::string& path) { removeItem(path, false); }
void removeDirectory(const std::string& path) { removeItem(path, true); }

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
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  g_finalPath = (FinalPathProc)(void*)GetProcAddress(kernel, "GetFinalPathNameByHandleA");
  g_setInfo = (SetInfoProc)(void*)GetProcAddress(kernel, "SetFileInformationByHandle");
  if (!g_setInfo) return 2;  // the floor of the system without it is the calls by path
  // The folder above the installation's: its real path is asked once.
  if (!list.directories.empty()) {
    std::string top = list.directories.back();
    finalPath(top.substr(0, top.find_last_of('\\')).c_str());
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
