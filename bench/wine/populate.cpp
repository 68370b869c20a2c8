// Creates the installation of a benchmark list: directories, files, shared
// files with their SharedDLLs counts, keys with values. Not timed.
#include <windows.h>

#include "bench_list.h"

int main(int argc, char** argv) {
  BenchList list;
  if (argc != 2 || !ReadBenchList(argv[1], list)) return 2;
  for (size_t i = list.directories.size(); i-- > 0;) CreateDirectoryA(list.directories[i].c_str(), nullptr);
  auto makeFile = [](const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD done;
    WriteFile(h, "data", 4, &done, nullptr);
    CloseHandle(h);
  };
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
    for (int v = 0; v < k.values; ++v) {
      std::string name = "v" + std::to_string(v);
      RegSetValueExA(key, name.c_str(), 0, REG_SZ, (const BYTE*)"x", 2);
    }
    open.push_back(key);
  }
  while (open.size() > 1) {
    RegCloseKey(open.back());
    open.pop_back();
  }
  return 0;
}
