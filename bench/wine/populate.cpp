// Creates the installation of a benchmark list, or reports what is left of
// it. Not timed.
//   populate LIST         directories, files, shared files with their
//                         SharedDLLs counts, keys with values
//   populate LIST fail    the same, and every key gets a subkey that the
//                         list does not name, so that no key can be deleted
//   populate check LIST   prints how many listed keys, values and SharedDLLs
//                         values still exist
#include <windows.h>

#include "bench_list.h"

namespace {

const char kExtraSubkey[] = "unlisted";

void makeFile(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD done;
  WriteFile(h, "data", 4, &done, nullptr);
  CloseHandle(h);
}

std::string valueName(int v) { return "v" + std::to_string(v); }

void populate(const BenchList& list, bool keysStay) {
  for (size_t i = list.directories.size(); i-- > 0;) CreateDirectoryA(list.directories[i].c_str(), nullptr);
  for (const std::string& f : list.files) makeFile(f);
  HKEY shared;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSharedDlls, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &shared, nullptr);
  for (const std::string& f : list.shared) {
    makeFile(f);
    DWORD one = 1;
    RegSetValueExA(shared, f.c_str(), 0, REG_DWORD, (const BYTE*)&one, 4);
  }
  RegCloseKey(shared);
  std::vector<HKEY> open = {HKEY_CURRENT_USER};
  for (const BenchKey& k : list.keys) {
    while ((int)open.size() > k.depth) {
      RegCloseKey(open.back());
      open.pop_back();
    }
    HKEY key;
    RegCreateKeyExA(open.back(), k.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    for (int v = 0; v < k.values; ++v) RegSetValueExA(key, valueName(v).c_str(), 0, REG_SZ, (const BYTE*)"x", 2);
    if (keysStay) {
      HKEY extra;
      RegCreateKeyExA(key, kExtraSubkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &extra, nullptr);
      RegCloseKey(extra);
    }
    open.push_back(key);
  }
  while (open.size() > 1) {
    RegCloseKey(open.back());
    open.pop_back();
  }
}

void check(const BenchList& list) {
  unsigned keys = 0, values = 0, shared = 0;
  std::vector<std::string> path;
  for (const BenchKey& k : list.keys) {
    path.resize(k.depth - 1);
    path.push_back(k.name);
    std::string full;
    for (const std::string& p : path) full += (full.empty() ? "" : "\\") + p;
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, full.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    ++keys;
    for (int v = 0; v < k.values; ++v)
      if (RegQueryValueExA(key, valueName(v).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) ++values;
    RegCloseKey(key);
  }
  HKEY dlls;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSharedDlls, 0, KEY_READ, &dlls) == ERROR_SUCCESS) {
    for (const std::string& f : list.shared)
      if (RegQueryValueExA(dlls, f.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) ++shared;
    RegCloseKey(dlls);
  }
  printf("keys %u values %u shared %u\n", keys, values, shared);
}

}  // namespace

int main(int argc, char** argv) {
  BenchList list;
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 3 && !strcmp(argv[1], "check")) {
    if (!ReadBenchList(argv[2], list)) return 2;
    check(list);
    return 0;
  }
  if (argc < 2 || argc > 3 || !ReadBenchList(argv[1], list)) return 2;
  populate(list, argc == 3 && !strcmp(argv[2], "fail"));
  return 0;
}
