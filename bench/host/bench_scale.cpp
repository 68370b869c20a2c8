// Host benchmark: one workload of N items, run against an OS table whose
// file and registry calls do nothing, so that what is measured is our own
// work on top of the calls. bench/run counts its instructions with callgrind
// for N and 2N and prints the ratio.
//
//   bench_scale parse N          unwrap and split a package of N files
//   bench_scale files N          RemoveFiles over N lines
//   bench_scale files-fail N     RemoveFiles where every deletion fails
//   bench_scale registry N       RemoveRegistryTree over N keys, all deleted
//   bench_scale registry-fail N  the same, every key staying (N failure lines)
//   bench_scale peak N           a whole silent run on the fake machine:
//                                prints the package size and the peak of
//                                live storage
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "os/fake.h"
#include "package/package.h"
#include "package/writer.h"
#include "phases/phases.h"
#include "run/uninstaller_main.h"

namespace {

bool keysStay = false;
bool deletesFail = false;

int okFile(const char*) {
  return deletesFail ? 0 : 1;
}
u32 attributes(const char*) { return OS_FILE_ATTRIBUTE_ARCHIVE; }
int setAttributes(const char*, u32) { return 1; }
u32 lastError() { return deletesFail ? OS_ERROR_SHARING_VIOLATION : 0; }
long openKey(OsKey, const char*, u32, u32, OsKey* out) {
  *out = (OsKey)(uintptr_t)0x1234;
  return OS_ERROR_SUCCESS;
}
long regOk(OsKey, const char*) { return OS_ERROR_SUCCESS; }
long enumKey(OsKey, u32, char*, u32*, u32*, char*, u32*, OsFileTime*) {
  return keysStay ? OS_ERROR_SUCCESS : OS_ERROR_NO_MORE_ITEMS;
}
long closeKey(OsKey) { return OS_ERROR_SUCCESS; }

OsTable noOpTable() {
  OsTable t = g_fakeOs;
  t.GetFileAttributesA = attributes;
  t.SetFileAttributesA = setAttributes;
  t.DeleteFileA = okFile;
  t.RemoveDirectoryA = okFile;
  t.GetLastError = lastError;
  t.RegOpenKeyExA = openKey;
  t.RegDeleteValueA = regOk;
  t.RegEnumKeyExA = enumKey;
  t.RegDeleteKeyA = regOk;
  t.RegCloseKey = closeKey;
  return t;
}

std::string filePath(unsigned i) {
  return "C:\\Program Files\\Big Product\\dir" + std::to_string(i / 300) + "\\file" + std::to_string(i) + ".dat";
}

std::string filesSection(unsigned n) {
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += filePath(i) + "\r\n";
  return s;
}

// N keys under HKCU\Software\Big: groups of ten subkeys with a value each.
std::string registrySection(unsigned n) {
  pack::RegRoots roots;
  pack::RegKey software;
  software.deleteKey = 0;
  software.name = "Software";
  pack::RegKey product;
  product.name = "Big";
  for (unsigned g = 0; g * 10 < n; ++g) {
    pack::RegKey group;
    group.name = "Group" + std::to_string(g);
    for (unsigned k = g * 10; k < n && k < g * 10 + 9; ++k) {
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

ByteString* fromBytes(const std::string& bytes) {
  ByteString* s = new ByteString();
  s->append(bytes.data(), (u32)bytes.size());
  return s;
}

// Kept out of line so that callgrind can count exactly this.
__attribute__((noinline)) void RunWorkload(const char* mode, ByteString& input) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_scale parse|files|files-fail|registry|registry-fail|peak N\n");
    return 2;
  }
  const char* mode = argv[1];
  unsigned n = (unsigned)strtoul(argv[2], nullptr, 10);

  if (!strcmp(mode, "peak")) {
    pack::PackageSpec spec;
    spec.productName = "Big Product";
    for (unsigned i = 0; i < n; ++i) spec.files.push_back(filePath(i));
    for (unsigned d = 0; d * 300 < n; ++d)
      spec.directories.push_back("C:\\Program Files\\Big Product\\dir" + std::to_string(d));
    spec.registry = registrySection(n / 10);
    std::string exe = pack::BuildUninstaller(std::string(4096, 'M'), spec);
    fake::Reset();
    fake::AddFile("C:\\app\\uninstall.exe", exe);
    fake::SetCommandLine("uninstall.exe /SILENT");
    fake::ResetPeakBytes();
    uint64_t before = fake::LiveBytes();
    int code = UninstallerMain(nullptr);
    printf("exit %d package %zu peak %llu\n", code, exe.size() - 4096,
           (unsigned long long)(fake::PeakBytes() - before));
    return 0;
  }

  std::string bytes;
  if (!strcmp(mode, "parse")) {
    pack::PackageSpec spec;
    spec.files.reserve(n);
    for (unsigned i = 0; i < n; ++i) spec.files.push_back(filePath(i));
    bytes = pack::BuildPackageBlock(pack::BuildPackageText(spec));
  } else if (!strncmp(mode, "files", 5)) {
    bytes = filesSection(n);
    deletesFail = !strcmp(mode, "files-fail");
  } else if (!strncmp(mode, "registry", 8)) {
    bytes = registrySection(n);
    keysStay = !strcmp(mode, "registry-fail");
  } else {
    fprintf(stderr, "bench_scale: unknown workload %s\n", mode);
    return 2;
  }
  static OsTable table = noOpTable();
  g_os = &table;
  ByteString* input = fromBytes(bytes);
  RunWorkload(mode, *input);
  printf("%s %u failures %u\n", mode, n,
         failedFiles.length + failedRegistryKeys.length);
  delete input;
  return 0;
}
