// The enumeration floor of a snapshot: exactly the calls that walking the
// same folders and keys needs (FindFirstFileA/FindNextFileA per folder;
// RegOpenKeyExA, RegQueryInfoKeyA, RegEnumValueA, RegEnumKeyExA per key),
// nothing kept, nothing written. Prints the number of entries.
// With --open, each file listed is also opened, its first 4 KiB read and
// closed: the least that reading anything of a file's contents costs, which
// is what a version taken from the file itself is measured against.
//   snapfloor [--open] [--root DIR]... [--key HKCU\PATH|HKLM\PATH]...
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

unsigned long long entries = 0;
bool opening = false;

void openOne(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  static char buffer[4096];
  DWORD got = 0;
  ReadFile(h, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(h);
}

void files(const std::string& root) {
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    std::string dir = pending.back();
    pending.pop_back();
    ++entries;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      if (!strcmp(found.cFileName, ".") || !strcmp(found.cFileName, "..")) continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        pending.push_back(dir + "\\" + found.cFileName);
        continue;
      }
      ++entries;
      if (opening) openOne(dir + "\\" + found.cFileName);
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
}

void keys(HKEY root, const std::string& path) {
  std::vector<std::string> pending = {path};
  std::vector<char> name(256), data(1024);
  while (!pending.empty()) {
    std::string relative = pending.back();
    pending.pop_back();
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, relative.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    ++entries;
    DWORD maxSubkey = 0, maxName = 0, maxData = 0;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, &maxSubkey, nullptr, nullptr, &maxName, &maxData, nullptr,
                     nullptr);
    if (name.size() < maxName + 1u || name.size() < maxSubkey + 1u) name.resize(std::max(maxName, maxSubkey) + 1);
    if (data.size() < maxData) data.resize(maxData);
    for (DWORD i = 0;; ++i) {
      DWORD nameLength = (DWORD)name.size(), dataLength = (DWORD)data.size(), type = 0;
      if (RegEnumValueA(key, i, name.data(), &nameLength, nullptr, &type, (BYTE*)data.data(), &dataLength) !=
          ERROR_SUCCESS)
        break;
      ++entries;
    }
    for (DWORD i = 0;; ++i) {
      DWORD nameLength = (DWORD)name.size();
      if (RegEnumKeyExA(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      pending.push_back(relative + "\\" + std::string(name.data(), nameLength));
    }
    RegCloseKey(key);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && !strcmp(argv[1], "--open")) opening = true, first = 2;
  for (int i = first; i + 1 < argc; i += 2) {
    std::string what = argv[i], path = argv[i + 1];
    if (what == "--root") {
      files(path);
    } else if (what == "--key") {
      HKEY root = path.compare(0, 4, "HKLM") == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
      keys(root, path.substr(5));
    }
  }
  printf("%llu\n", entries);
  return 0;
}
