// Host benchmark: one workload of N items (see ../workloads.h), run against
// the fake machine's memory with file and registry calls that do nothing.
// bench/run counts its instructions with callgrind for N and 2N and prints
// the ratio.
//
//   bench_scale WORKLOAD N   parse, files, files-fail, registry, registry-fail
//   bench_scale peak N       a whole silent run on the fake machine over a
//                            package of N files: prints the package size and
//                            the peak of live storage
//   bench_scale peak-fail N  the same where every item fails
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../workloads.h"
#include "os/testing/fake.h"
#include "run/uninstaller_main.h"

namespace {

// A whole silent run over a package of N files, N / 300 directories and
// N / 10 keys; with `fail`, every file is a directory that is not empty and
// every key holds a subkey the package does not name, so that nothing can
// be removed and every item ends in a failure list.
int Peak(unsigned n, bool fail) {
  pack::PackageSpec pkg;
  pkg.productName = "Big Product";
  for (unsigned i = 0; i < n; ++i) pkg.files.push_back(bench::FilePath(i));
  for (unsigned d = 0; d * 300 < n; ++d)
    pkg.directories.push_back("C:\\Program Files\\Big Product\\dir" + std::to_string(d));
  unsigned keys = n / 10;
  pkg.registry = bench::RegistrySection(keys);
  std::string exe = pack::BuildUninstaller(std::string(4096, 'M'), pkg);
  fake::Reset();
  fake::AddFile("C:\\app\\uninstall.exe", exe);
  fake::SetCommandLine("uninstall.exe /SILENT");
  if (fail) {
    for (const std::string& f : pkg.files) fake::AddDirectory(f + "\\x");
    for (unsigned k = 0; k < keys; ++k) fake::AddKey(OS_HKEY_CURRENT_USER, bench::RegistryKeyPath(k) + "\\unlisted");
  }
  fake::ResetPeakBytes();
  uint64_t before = fake::LiveBytes();
  int code = UninstallerMain(nullptr);
  u32 failures = failedFiles.length + failedDirectories.length + failedRegistryKeys.length;
  printf("exit %d package %zu peak %llu failures %u\n", code, exe.size() - 4096,
         (unsigned long long)(fake::PeakBytes() - before), failures);
  // A run that did not get through, or a failure run without failures, has
  // measured something else.
  return code == 1 && (failures != 0) == fail ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_scale parse|files|files-fail|registry|registry-fail|peak|peak-fail N\n");
    return 2;
  }
  const char* mode = argv[1];
  unsigned n = (unsigned)strtoul(argv[2], nullptr, 10);
  if (!strcmp(mode, "peak") || !strcmp(mode, "peak-fail")) return Peak(n, mode[4] != 0);

  std::string bytes;
  if (!bench::WorkloadInput(mode, n, bytes)) {
    fprintf(stderr, "bench_scale: unknown workload %s\n", mode);
    return 2;
  }
  static OsTable table = bench::NoOpTable(g_fakeOs);
  g_os = &table;
  ByteString* input = new ByteString();
  input->append(bytes.data(), (u32)bytes.size());
  bench::RunWorkload(mode, *input);
  printf("%s %u failures %u\n", mode, n, failedFiles.length + failedRegistryKeys.length);
  delete input;
  return 0;
}
