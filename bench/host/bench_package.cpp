// Writes the uninstaller for a benchmark list: stub + package naming the
// list's items (SharedDLLs files, files, directories, the key tree with all
// values and keys marked for deletion).
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../wine/bench_list.h"
#include "package/writer.h"

namespace {

pack::RegKey buildKey(const BenchList& list, size_t& i) {
  const BenchKey& k = list.keys[i++];
  pack::RegKey key;
  key.name = k.name;
  for (int v = 0; v < k.values; ++v) key.values.push_back({"v" + std::to_string(v), 1});
  while (i < list.keys.size() && list.keys[i].depth == k.depth + 1) key.subkeys.push_back(buildKey(list, i));
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_package LIST STUB OUT\n");
    return 2;
  }
  BenchList list;
  if (!ReadBenchList(argv[1], list)) return 2;
  std::ifstream stubFile(argv[2], std::ios::binary);
  std::stringstream stub;
  stub << stubFile.rdbuf();

  pack::PackageSpec pkg;
  pkg.productName = "Bench Product";
  pkg.shared = list.shared;
  pkg.files = list.files;
  pkg.directories = list.directories;
  pack::RegRoots roots;
  size_t i = 0;
  while (i < list.keys.size()) roots.root[1].subkeys.push_back(buildKey(list, i));
  pkg.registry = pack::EncodeRegistrySection(roots);

  std::ofstream out(argv[3], std::ios::binary);
  out << pack::BuildUninstaller(stub.str(), pkg);
  return out.good() ? 0 : 1;
}
