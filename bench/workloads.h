// The scale workloads, shared by the host benchmark (counted with callgrind
// against the fake machine's memory) and the Win32 one (timed under Wine
// against the real memory calls). The file and registry calls do nothing,
// so what is measured is our own work on top of them.
//
//   parse N          unwrap and split a package of N files
//   files N          RemoveFiles over N lines
//   files-fail N     RemoveFiles where every deletion fails (N failure lines)
//   registry N       RemoveRegistryTree over N keys, all deleted
//   registry-fail N  the same, every key staying (N failure lines, de-duplicated)
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>

#include "package/package.h"
#include "package/writer.h"
#include "phases/phases.h"

namespace bench {

inline bool& keysStay() {
  static bool value = false;
  return value;
}
inline bool& deletesFail() {
  static bool value = false;
  return value;
}

inline int okFile(const char*) { return deletesFail() ? 0 : 1; }
inline u32 attributes(const char*) { return OS_FILE_ATTRIBUTE_ARCHIVE; }
inline int setAttributes(const char*, u32) { return 1; }
inline u32 lastError() { return deletesFail() ? OS_ERROR_SHARING_VIOLATION : 0; }
inline long openKey(OsKey, const char*, u32, u32, OsKey* out) {
  *out = (OsKey)(uintptr_t)0x1234;
  return OS_ERROR_SUCCESS;
}
inline long regOk(OsKey, const char*) { return OS_ERROR_SUCCESS; }
inline long enumKey(OsKey, u32, char*, u32*, u32*, char*, u32*, OsFileTime*) {
  return keysStay() ? OS_ERROR_SUCCESS : OS_ERROR_NO_MORE_ITEMS;
}
inline long closeKey(OsKey) { return OS_ERROR_SUCCESS; }

// The check for links: every open succeeds and every path is its own real
// path, so the check is made whole on each line.
inline std::string& lastOpened() {
  static std::string path;
  return path;
}
inline OsHandle openFile(const char* path, u32, u32, void*, u32, u32, OsHandle) {
  lastOpened() = path;
  return (OsHandle)(uintptr_t)0x5678;
}
inline u32 finalPath(OsHandle, char* buffer, u32 size, u32) {
  std::string real = "\\\\?\\" + lastOpened();
  if (real.size() >= size) return (u32)real.size() + 1;
  memcpy(buffer, real.c_str(), real.size() + 1);
  return (u32)real.size();
}
inline int closeHandle(OsHandle) { return 1; }
// The changes through the checked handle: a plain file, whose deletion
// succeeds, or fails as the calls by path fail.
inline int fileInformation(OsHandle, OsFileInformation* info) {
  memset(info, 0, sizeof *info);
  info->dwFileAttributes = OS_FILE_ATTRIBUTE_ARCHIVE;
  return 1;
}
inline int setInformation(OsHandle file, u32, void*, u32) {
  // The probe for the call, on no handle, finds it there.
  return file != OS_INVALID_HANDLE && !deletesFail();
}

// `base` with every file and registry call the workloads make replaced by
// one that does nothing; the memory calls stay those of `base`.
inline OsTable NoOpTable(const OsTable& base) {
  OsTable t = base;
  t.GetFileAttributesA = attributes;
  t.SetFileAttributesA = setAttributes;
  t.DeleteFileA = okFile;
  t.CreateFileA = openFile;
  t.GetFinalPathNameByHandleA = finalPath;
  t.CloseHandle = closeHandle;
  t.GetFileInformationByHandle = fileInformation;
  t.SetFileInformationByHandle = setInformation;
  t.RemoveDirectoryA = okFile;
  t.GetLastError = lastError;
  t.RegOpenKeyExA = openKey;
  t.RegDeleteValueA = regOk;
  t.RegEnumKeyExA = enumKey;
  t.RegDeleteKeyA = regOk;
  t.RegCloseKey = closeKey;
  return t;
}

inline std::string FilePath(unsigned i) {
  return "C:\\Program Files\\Big Product\\dir" + std::to_string(i / 300) + "\\file" + std::to_string(i) + ".dat";
}

inline std::string FilesSection(unsigned n) {
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += FilePath(i) + "\r\n";
  return s;
}

// The path under HKEY_CURRENT_USER of key k of RegistrySection.
inline std::string RegistryKeyPath(unsigned k) {
  return "Software\\Big\\Group" + std::to_string(k / 10) + "\\Key" + std::to_string(k);
}

// N keys under HKCU\Software\Big: groups of up to ten subkeys with a value
// each, every group and key marked for deletion.
inline std::string RegistrySection(unsigned n) {
  pack::RegRoots roots;
  pack::RegKey software;
  software.deleteKey = 0;
  software.name = "Software";
  pack::RegKey product;
  product.name = "Big";
  for (unsigned g = 0; g * 10 < n; ++g) {
    pack::RegKey group;
    group.name = "Group" + std::to_string(g);
    for (unsigned k = g * 10; k < n && k < g * 10 + 10; ++k) {
      pack::RegKey key;
      key.name = "Key" + std::to_string(k);
      key.values.push_back({"Value", 1});
      group.subkeys.push_back(key);
    }
    product.subkeys.push_back(group);
  }
  software.subkeys.push_back(product);
  roots.root[1].subkeys.push_back(software);
  return pack::EncodeRegistrySection(roots);
}

// The input of a workload; false for a name that is none. Sets the no-op
// calls' answers for it.
inline bool WorkloadInput(const char* mode, unsigned n, std::string& bytes) {
  deletesFail() = !strcmp(mode, "files-fail");
  keysStay() = !strcmp(mode, "registry-fail");
  if (!strcmp(mode, "parse")) {
    pack::PackageSpec pkg;
    pkg.files.reserve(n);
    for (unsigned i = 0; i < n; ++i) pkg.files.push_back(FilePath(i));
    bytes = pack::BuildPackageBlock(pack::BuildPackageText(pkg));
  } else if (!strcmp(mode, "files") || !strcmp(mode, "files-fail")) {
    bytes = FilesSection(n);
  } else if (!strcmp(mode, "registry") || !strcmp(mode, "registry-fail")) {
    bytes = RegistrySection(n);
  } else {
    return false;
  }
  return true;
}

// Kept out of line so that callgrind can count exactly this.
__attribute__((noinline)) inline void RunWorkload(const char* mode, ByteString& input) {
  if (!strcmp(mode, "parse")) {
    UnwrapLayer(input);
    UnwrapLayer(input);
    PackageSections sections;
    SplitSections(input, sections);
  } else if (!strncmp(mode, "files", 5)) {
    RemoveFiles(input);
  } else if (!strncmp(mode, "registry", 8)) {
    RemoveRegistryTree(input);
  }
}

}  // namespace bench
