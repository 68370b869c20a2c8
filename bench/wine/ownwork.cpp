// Our own work on top of the Windows calls, timed under Wine: the scale
// workloads of ../workloads.h against the real memory calls (GlobalAlloc,
// GlobalReAlloc, ...) with file and registry calls that do nothing. The
// failure lists grow by one exact-size re-allocation per append here, as
// they do in the uninstaller.
//
//   ownwork WORKLOAD N   prints the seconds the workload took
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "../workloads.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* mode = argv[1];
  unsigned n = (unsigned)strtoul(argv[2], nullptr, 10);
  std::string bytes;
  if (!bench::WorkloadInput(mode, n, bytes)) return 2;
  static OsTable table = bench::NoOpTable(g_win32Os);
  g_os = &table;
  ByteString input;
  input.append(bytes.data(), (u32)bytes.size());

  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  bench::RunWorkload(mode, input);
  QueryPerformanceCounter(&end);
  setvbuf(stdout, nullptr, _IONBF, 0);
  printf("%.6f %u\n", (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart,
         failedFiles.length + failedRegistryKeys.length);
  return 0;
}
