// Away from Windows there is no registry and no installer to run; the
// folder walk still serves for looking at a tree (and for measuring the
// snapshot's own cost on a large one).
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "snapshot/capture.h"

namespace vp {

bool TakeSnapshot(const SnapshotOptions& options, SnapshotLines& s, std::vector<std::string>& warnings,
                  std::string& error) {
  if (!options.keyRoots.empty() || options.fileRoots.empty() || !options.topRoots.empty()) {
    error =
        "only vemo-pack.exe on Windows (or Wine) reads the registry and knows the default places: "
        "here, name folders with --root";
    return false;
  }
  std::vector<std::string> patterns = options.excludes;
  if (options.defaultExcludes) patterns.insert(patterns.end(), DefaultExcludes().begin(), DefaultExcludes().end());
  s.excludes = options.excludes;
  ExcludeList excludes(patterns);
  uint64_t entries = 0;
  auto counted = [&](const std::string& where) {
    if (options.progressEvery && ++entries % options.progressEvery == 0) SnapshotProgress(entries, where);
  };
  for (std::string root : options.fileRoots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    s.fileRoots.push_back(root);
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // not there: nothing to record
    std::vector<std::string> pending = {root};
    while (!pending.empty()) {
      std::string dir = pending.back();
      pending.pop_back();
      s.directory(dir);
      counted(dir);
      DIR* d = opendir(dir.c_str());
      if (!d) {
        warnings.push_back("cannot read " + dir + ": " + strerror(errno));
        continue;
      }
      while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string path = dir + (dir.back() == '/' ? "" : "/") + e->d_name;
        if (std::find(options.skipFiles.begin(), options.skipFiles.end(), path) != options.skipFiles.end()) continue;
        // The patterns are written with Windows' separator.
        std::string windowsPath = path;
        std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
        if (excludes.matches(windowsPath)) {
          ++s.excluded;
          continue;
        }
        if (lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
        if (S_ISDIR(st.st_mode)) {
          pending.push_back(path);
          continue;
        }
        SnapFile f;
        f.path = path;
        f.size = (uint64_t)st.st_size;
        // Seconds since 1970 as FILETIME ticks since 1601.
        f.writeTime = ((uint64_t)st.st_mtim.tv_sec + 11644473600ull) * 10000000ull + (uint64_t)st.st_mtim.tv_nsec / 100;
        s.file(f);
        counted(dir);
      }
      closedir(d);
    }
  }
  return true;
}

const bool kCommandLineIsUtf8 = true;
const bool kCanRunInstallers = false;

bool TakeOverEntry(const std::string&, const std::string&, const std::string&, std::string&, std::string& error) {
  error = "takeover changes the registry of the machine it runs on: run vemo-pack.exe on Windows or under Wine";
  return false;
}

void SleepSeconds(double seconds) {
  if (seconds > 0) usleep((useconds_t)(seconds * 1e6));
}

bool RunInstaller(const std::vector<std::string>&, uint32_t&, std::vector<std::string>&, std::string& error) {
  error = "capture runs an installer on Windows: run vemo-pack.exe on Windows or under Wine";
  return false;
}

}  // namespace vp
