// The installation a benchmark removes, as a list that every contender is
// built from. One item a line:
//   S <path>                      a shared file with a SharedDLLs count of 1
//   F <path>                      a file
//   D <path>                      a directory (listed deepest first)
//   K <depth> <values> <name>     a key under HKEY_CURRENT_USER, in pre-order;
//                                 depth 1 is a child of the root; each key
//                                 holds <values> values named v0, v1, ...
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

struct BenchKey {
  int depth;
  int values;
  std::string name;
};

struct BenchList {
  std::vector<std::string> shared, files, directories;
  std::vector<BenchKey> keys;
};

inline bool ReadBenchList(const char* path, BenchList& list) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    if (n < 3) continue;
    std::string rest = line + 2;
    switch (line[0]) {
      case 'S':
        list.shared.push_back(rest);
        break;
      case 'F':
        list.files.push_back(rest);
        break;
      case 'D':
        list.directories.push_back(rest);
        break;
      case 'K': {
        BenchKey k;
        int used = 0;
        if (sscanf(rest.c_str(), "%d %d %n", &k.depth, &k.values, &used) >= 2) {
          k.name = rest.substr(used);
          list.keys.push_back(k);
        }
        break;
      }
    }
  }
  fclose(f);
  return true;
}

inline const char* kSharedDlls = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
