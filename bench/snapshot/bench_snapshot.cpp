// bench_snapshot N: builds a folder tree of N files (100 to a folder, the
// folders two levels deep) in a temporary folder, measures a snapshot of it,
// grows it to 2N files and measures again, each time in a child process of
// its own, so that its peak memory is its own. Steps: the walk, writing the
// text (with as many registry keys and values as files added, as a walk of
// the registry would give them), reading it back, and the diff of that
// against a second snapshot with 1% more files, keys and values. The walk is measured with the tree in the system's
// cache (after one walk that is not measured). Prints a Markdown table and the 2N/N ratios.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "snapshot/capture.h"
#include "snapshot/diff.h"

namespace {

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

std::string folderOf(const std::string& base, long i) {
  long folder = i / 100;
  return base + "/g" + std::to_string(folder / 100) + "/f" + std::to_string(folder);
}

void makeFiles(const std::string& base, long from, long to) {
  for (long i = from; i < to; ++i) {
    std::string dir = folderOf(base, i);
    if (i % 100 == 0 || i == from) {
      mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
      mkdir(dir.c_str(), 0755);
    }
    std::string path = dir + "/component-" + std::to_string(i) + ".dll";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "MZ", 2) != 2) {
      perror(path.c_str());
      exit(1);
    }
    close(fd);
  }
}

struct Row {
  long files = 0;
  double walk = 0, write = 0, read = 0, diff = 0, total = 0;
  long peakKb = 0;
  long textBytes = 0;
};

// One measurement, in a child; the row comes back through a pipe.
Row measure(const std::string& base, long files) {
  int fds[2];
  if (pipe(fds) != 0) exit(1);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Row r;
    r.files = files;
    vp::SnapshotOptions o;
    o.fileRoots = {base};
    o.progressEvery = 0;
    std::vector<std::string> warnings;
    std::string error;
    // One walk first, unmeasured, so that both sizes are measured with the
    // folders in the system's cache rather than half of them.
    {
      vp::SnapshotLines warm;
      if (!vp::TakeSnapshot(o, warm, warnings, error)) _exit(1);
    }
    vp::SnapshotLines s;
    double t0 = cpuSeconds();
    if (!vp::TakeSnapshot(o, s, warnings, error)) _exit(1);
    double t1 = cpuSeconds();
    // As many keys as files, each with one value, as a registry walk would
    // give them: the rest of the steps then handle 2N entries of each kind.
    for (long i = 0; i < files; ++i) {
      std::string key = "HKLM\\Software\\Bench\\g" + std::to_string(i / 100) + "\\k" + std::to_string(i);
      s.key(key);
      s.value(
          {key, "Path", 1, "C:\\Program Files\\Bench\\component-" + std::to_string(i) + ".dll" + std::string(1, '\0')});
    }
    double t1b = cpuSeconds();
    std::string text = s.text();
    s.clear();
    double t2 = cpuSeconds();
    vp::Snapshot back;
    if (!vp::ReadSnapshot(text, back, error)) _exit(1);
    double t3 = cpuSeconds();
    // The after side: the same entries and 1% more files, keys and values.
    vp::Snapshot after = back;
    for (long i = 0; i < files / 100; ++i) {
      vp::SnapFile f = after.files[(size_t)i];
      f.path += ".new";
      after.files.push_back(f);
      after.keys.push_back(after.keys[(size_t)i] + "\\New");
      after.values.push_back({after.keys.back(), "Added", 4, std::string(4, '\1')});
    }
    double t4 = cpuSeconds();
    vp::DiffOptions d;
    d.product = "Bench";
    vp::DiffResult result = vp::DiffSnapshots(back, after, d);
    double t5 = cpuSeconds();
    if ((long)result.model.files.size() != files / 100 || (long)result.newKeys != files / 100) _exit(1);
    r.walk = t1 - t0, r.write = t2 - t1b, r.read = t3 - t2, r.diff = t5 - t4;
    r.total = r.walk + r.write + r.read + r.diff;
    r.textBytes = (long)text.size();
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    r.peakKb = u.ru_maxrss;
    if (write(fds[1], &r, sizeof r) != (ssize_t)sizeof r) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Row r;
  ssize_t got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != (ssize_t)sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "bench_snapshot: the measurement of %ld files failed\n", files);
    exit(1);
  }
  return r;
}

void print(const Row& r) {
  printf("| %ld | %.3f | %.3f | %.3f | %.3f | %.3f | %.1f | %.1f |\n", r.files, r.walk, r.write, r.read, r.diff,
         r.total, (double)r.peakKb / 1024, (double)r.textBytes / 1048576);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? strtol(argv[1], nullptr, 10) : 100000;
  if (n < 100) {
    fprintf(stderr, "usage: bench_snapshot N (at least 100)\n");
    return 2;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "vemo-bench-snapshot-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (!mkdtemp(name.data())) {
    perror("mkdtemp");
    return 1;
  }
  std::string base = name.data();
  fprintf(stderr, "bench_snapshot: %ld files in %s\n", n, base.c_str());
  makeFiles(base, 0, n);
  Row small = measure(base, n);
  fprintf(stderr, "bench_snapshot: %ld files\n", 2 * n);
  makeFiles(base, n, 2 * n);
  Row large = measure(base, 2 * n);
  std::string remove = "rm -rf '" + base + "'";
  if (system(remove.c_str()) != 0) fprintf(stderr, "bench_snapshot: could not remove %s\n", base.c_str());

  printf(
      "Snapshot of a folder tree of N files, and N keys with a value each (host folder walk; CPU seconds; peak "
      "resident MB; snapshot text MB)\n\n");
  printf("| files | walk | write | read | diff | total | peak MB | text MB |\n");
  printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  print(small);
  print(large);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  printf("| 2N/N | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", ratio(large.walk, small.walk),
         ratio(large.write, small.write), ratio(large.read, small.read), ratio(large.diff, small.diff),
         ratio(large.total, small.total), ratio((double)large.peakKb, (double)small.peakKb),
         ratio((double)large.textBytes, (double)small.textBytes));
  bool linear = ratio(large.total, small.total) <= 2.5 && ratio((double)large.peakKb, (double)small.peakKb) <= 2.5;
  if (!linear) fprintf(stderr, "bench_snapshot: not linear\n");
  return linear ? 0 : 1;
}
