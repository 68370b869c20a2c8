#include <windows.h>

#include <map>

#include "driver.h"
#include "setup.h"

namespace contract {

namespace {

int serial = 0;
std::string dir;
std::map<int, HANDLE> holds;

}  // namespace

void Fresh() {
  for (auto& h : holds) CloseHandle(h.second);
  holds.clear();
  e2e::RestoreKeyAccess();
  SetCurrentDirectoryA("C:\\");
  if (!dir.empty()) e2e::RemoveTree(dir);
  DeleteKeyTree((OsKey)HKEY_CURRENT_USER, ScratchKey());
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string base = std::string(temp) + "vemo-contract-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(base.c_str(), nullptr);
  dir = base + "\\" + std::to_string(++serial);
  CreateDirectoryA(dir.c_str(), nullptr);
  MakeKey((OsKey)HKEY_CURRENT_USER, ScratchKey());
}

std::string Dir() { return dir; }
std::string ScratchKey() { return "Software\\VemoContract" + std::to_string(GetCurrentProcessId()); }

void MakeDirectory(const std::string& path) { e2e::MakeDirectory(path); }

void MakeFile(const std::string& path, const std::string& bytes, u32 attributes) {
  e2e::MakeFile(path, bytes, attributes);
}

bool Exists(const std::string& path) { return e2e::FileExists(path); }

int HoldOpen(const std::string& path, u32 shareMode) {
  // A handle of this process blocks deletion as another process's would:
  // sharing is checked per handle. Backup semantics let a directory be held.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, shareMode, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  static int lastHold = 0;
  holds[++lastHold] = h;
  return lastHold;
}

void SetWriteTime(const std::string& path, OsFileTime time) {
  HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILETIME t = {time.dwLowDateTime, time.dwHighDateTime};
  SetFileTime(file, nullptr, nullptr, &t);
  CloseHandle(file);
}

namespace {

// The build leaves the version libraries in versioned\ at the top of the
// tree, one level above the directory of the test binaries.
std::string versionedLibrary(const std::string& name) {
  char self[MAX_PATH] = {0};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string p = self;
  p = p.substr(0, p.find_last_of('\\'));
  return p.substr(0, p.find_last_of('\\')) + "\\versioned\\" + name;
}

void copyLibrary(const std::string& name, const std::string& path) {
  size_t slash = path.find_last_of('\\');
  if (slash != std::string::npos) MakeDirectory(path.substr(0, slash));
  CopyFileA(versionedLibrary(name).c_str(), path.c_str(), FALSE);
}

}  // namespace

void MakeVersionedDll(const std::string& path, u32 ms, u32 ls) {
  std::string name = "ver-" + std::to_string(ms >> 16) + "-" + std::to_string(ms & 0xFFFF) + "-" +
                     std::to_string(ls >> 16) + "-" + std::to_string(ls & 0xFFFF) + ".dll";
  copyLibrary(name, path);
}

void MakeUnversionedDll(const std::string& path) { copyLibrary("nover.dll", path); }

std::string MakeProgram(const std::string& name, u32 exitCode) {
  std::string path = dir + "\\" + name + "_" + std::to_string((i32)exitCode) + ".exe";
  // The test programs sit in programs\ at the top of the tree, beside versioned\.
  std::string library = versionedLibrary("");
  std::string top = library.substr(0, library.find_last_of('\\', library.size() - 2));
  CopyFileA((top + "\\programs\\exit_by_name.exe").c_str(), path.c_str(), FALSE);
  return path;
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

void ReleaseHold(int id) {
  auto it = holds.find(id);
  if (it == holds.end()) return;
  CloseHandle(it->second);
  holds.erase(it);
}

void MakeKey(OsKey root, const std::string& path) { e2e::MakeKey((HKEY)root, path); }

void SetDword(OsKey root, const std::string& path, const std::string& name, u32 value) {
  e2e::SetDword((HKEY)root, path, name, value);
}

void SetValue(OsKey root, const std::string& path, const std::string& name, u32 type, const std::string& data) {
  HKEY key;
  if (RegCreateKeyExA((HKEY)root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExA(key, name.c_str(), 0, type, (const BYTE*)data.data(), (DWORD)data.size());
  RegCloseKey(key);
}

bool KeyExists(OsKey root, const std::string& path) { return e2e::KeyExists((HKEY)root, path); }

void DeleteKeyTree(OsKey root, const std::string& path) { e2e::DeleteKeyTree((HKEY)root, path); }

void DenyKeyAccess(OsKey root, const std::string& path, bool readToo) { e2e::DenyKeyAccess((HKEY)root, path, readToo); }

}  // namespace contract
