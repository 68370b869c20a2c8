// vemo-pack capture: a snapshot, the installer's run, a second snapshot and
// the manifest of their difference.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "commands/shared.h"
#include "snapshot/watch.h"

namespace vp {

namespace {

const Option kOptions[] = {
    {"product", 0, OptionKind::value, "NAME", "the product the manifest removes"},
    {"output", 'o', OptionKind::value, "FILE", "the manifest to write"},
    VEMO_WALK_OPTIONS,
    VEMO_CODEPAGE_OPTION("as for diff"),
    {"settle", 0, OptionKind::value, "S",
     "seconds after the installer's end to watch for\n"
     "changes, the second look's time among them\n"
     "(3; 0: no watch, no last look)"},
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

extern const Command kCaptureCommand = {
    "capture",
    "runs an installer between two snapshots and writes the manifest",
    "vemo-pack capture --product NAME -o manifest.json [snapshot options] -- INSTALLER [ARGS...]",
    "Takes a snapshot, runs INSTALLER with ARGS (the text after -- as typed)\n"
    "and waits for it and every process it started, takes a second snapshot\n"
    "and writes the manifest of the difference, as snapshot and diff do.\n"
    "Through the settle time it watches the places it walks: from the\n"
    "installer's end, while the second snapshot walks and as long after it as\n"
    "the settle time has left. When something there changed, or a folder\n"
    "appeared at a drive's top, it takes a third snapshot (walking such a\n"
    "folder whole). A change between the last two is a warning: something\n"
    "outside the installer is still at work. Windows (or Wine) only.\n",
    kOptions,
    true,
    run,
};

namespace {

std::string formatSeconds(double s) {
  char text[32];
  snprintf(text, sizeof text, "%g", s);
  return text;
}

// What differs between two looks at the machine after the installer, the
// folders walked only in the later one left aside.
bool settleChanges(const std::string& first, const std::string& later, const std::vector<std::string>& walkedLater,
                   std::vector<std::string>& changes, std::string& err) {
  DiffOptions options;
  options.leaveOut = walkedLater;
  DiffResult d;
  if (DiffFilesOrSay(first, later, options, d, err) != kExitOk) return false;
  changes = d.model.files;
  for (const std::string& dir : d.model.directories) changes.push_back(dir);
  for (const std::string& w : d.warnings) changes.push_back(w.substr(0, w.find(": ")));
  for (const std::string& s : d.model.shared) changes.push_back("SharedDLLs count of " + s);
  if (d.newKeys || d.newValues) changes.push_back("registry keys or values");
  if (!d.errors.empty()) changes.push_back("keys of the 64-bit registry view");
  return true;
}

// The folders a look found at the drives' tops, outside its roots: its
// first lines (folders come first) up to the first entry of another kind.
bool topFolders(const std::string& path, std::vector<std::string>& out, std::string& err) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    err += "vemo-pack: cannot open " + path + ": " + strerror(errno) + "\n";
    return false;
  }
  SnapshotReader reader(file, path, false);
  std::string error;
  bool ok = reader.open(error);
  std::vector<std::string> tops;
  for (const std::string& t : reader.topRoots) tops.push_back(FoldCase(t));
  SnapEntry e;
  while (ok && reader.next(e, error) && e.kind == SnapKind::kDir) {
    std::string folded = FoldCase(e.path);
    size_t slash = folded.find_last_of('\\');
    if (slash == std::string::npos) continue;
    std::string parent = folded.substr(0, slash == 2 ? 3 : slash);
    if (std::find(tops.begin(), tops.end(), parent) == tops.end()) continue;
    bool walked = false;
    for (const std::string& r : reader.fileRoots) walked = walked || AtOrUnder(e.path, r);
    if (!walked) out.push_back(e.path);
  }
  fclose(file);
  if (!error.empty()) err += error + "\n";
  return error.empty();
}

void progressLine(const std::string& line) {
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
}

int run(const Invocation& a, std::string& out, std::string& err) {
  if (!a.operands.empty()) return Usage(err, "the installer comes after --", kCaptureCommand);
  if (a.command.empty()) return Usage(err, "capture needs -- INSTALLER [ARGS...]", kCaptureCommand);
  if (a.Value("product").empty()) return Usage(err, "capture needs --product NAME", kCaptureCommand);
  if (a.Value("output").empty()) return Usage(err, "capture needs -o manifest.json", kCaptureCommand);
  if (!KeysAreValid(a, err)) return kExitUsage;
  double settle = 3;
  if (a.Has("settle")) {
    std::string value = a.Value("settle");
    char* end = nullptr;
    settle = strtod(value.c_str(), &end);
    if (value.empty() || *end || !(settle >= 0 && settle <= 3600))
      return Usage(err, "--settle takes seconds, 0 to 3600", kCaptureCommand);
  }
  std::string product;
  if (!ProductBytes(a, product, err)) return kExitUsage;
  if (!kCanRunInstallers) {
    err +=
        "vemo-pack: capture runs the installer on the machine it looks at: run vemo-pack.exe on Windows or "
        "under Wine\n";
    return kExitNoPreview;
  }
  // Each look goes to a file beside the manifest as soon as it is taken, so
  // that only one is in memory at a time; the diffs read them back once.
  const std::string output = a.Value("output");
  const std::string files[3] = {output + ".before.vemo-snapshot", output + ".after.vemo-snapshot",
                                output + ".later.vemo-snapshot"};
  struct Cleanup {
    const std::string* paths;
    ~Cleanup() {
      for (int i = 0; i < 3; ++i) remove(paths[i].c_str());
    }
  } cleanup{files};
  SnapshotOptions o = SnapshotOptionsOf(a);
  o.skipFiles = {output, files[0], files[1], files[2]};
  // The later looks open only the PE files that are new or changed.
  KnownVersions versions;
  o.versions = &versions;
  WatchPlaces places;          // what the first look walked, to be watched in the settle time
  uint64_t walkedFolders = 0;  // by the latest look
  auto look = [&](const std::string& path) {
    SnapshotLines s;
    if (!TakeSnapshotOrSay(o, s, err)) return kExitNoPreview;
    walkedFolders = s.directories;
    if (path == files[0]) {
      places.fileRoots = s.fileRoots, places.topRoots = s.topRoots;
      places.keyRoots = s.keyRoots, places.keyRoots64 = s.keyRoots64;
      places.excludes = s.excludes;
    }
    return StoreSnapshotOrSay(s, path, err) ? kExitOk : kExitFile;
  };
  if (int code = look(files[0])) return code;
  // The folders at the drives' tops: few, kept to find the new ones.
  std::vector<std::string> topsBefore;
  if (!places.topRoots.empty() && !topFolders(files[0], topsBefore, err)) return kExitFile;
  if (o.defaultExcludes)
    places.excludes.insert(places.excludes.end(), DefaultExcludes().begin(), DefaultExcludes().end());
  places.ownFiles = o.skipFiles;
  uint32_t code = 0;
  std::string error;
  // Capture's own findings lead the report's warnings, and its count.
  std::vector<std::string> found;
  if (!RunInstaller(a.command, code, found, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  if (code != 0) found.push_back("the installer ended with exit code " + std::to_string(code));
  // Watched from before the second look, so that a change while it walks
  // counts too: with nothing changed by the end of the settle time, the
  // second look is the last. The settle time runs from here, the look's
  // own time in it: every walked place is watched for at least that long
  // after the installer and its processes ended.
  ChangeWatch watch;
  if (settle > 0) watch.arm(places);
  if (int failed = look(files[1])) return failed;
  if (settle > 0) watch.walked(walkedFolders);
  // A folder that appeared at a drive's top is walked whole the next time;
  // in BEFORE it was a root that did not exist.
  std::vector<std::string> fresh;
  if (!places.topRoots.empty()) {
    std::vector<std::string> topsAfter;
    if (!topFolders(files[1], topsAfter, err)) return kExitFile;
    std::vector<std::string> folded;
    for (const std::string& t : topsBefore) folded.push_back(FoldCase(t));
    for (const std::string& t : topsAfter)
      if (std::find(folded.begin(), folded.end(), FoldCase(t)) == folded.end()) fresh.push_back(t);
  }
  std::string why;
  if (settle > 0) {
    watch.settle(settle);
    why = watch.changed();
  }
  if (!fresh.empty()) why = "a new folder at a drive's top, " + fresh[0];
  std::string last = files[1];
  if (!why.empty()) {
    if (!a.quiet) progressLine("capture: a last look: " + why);
    o.extraRoots = fresh;
    if (int failed = look(files[2])) return failed;
    std::vector<std::string> moved;
    if (settle > 0 && !settleChanges(files[1], files[2], fresh, moved, err)) return kExitFile;
    if (!moved.empty()) {
      std::string named;
      for (size_t i = 0; i < moved.size() && i < 5; ++i) named += (i ? ", " : "") + moved[i];
      found.push_back("the machine changed in the " + formatSeconds(settle) +
                      " seconds after the installer and every process it started had ended (" + named +
                      (moved.size() > 5 ? ", ..." : "") +
                      "): something outside the installer's processes is still at work (a service, a task, a "
                      "process started through another parent). The manifest holds what was there at the last "
                      "look; what comes later is not seen");
    }
    last = files[2];
  } else if (settle > 0 && !a.quiet) {
    progressLine("capture: nothing the looks record changed in the " + formatSeconds(settle) +
                 " seconds after the installer: the second look is the last");
  }
  DiffOptions options = DiffOptionsOf(a, product);
  options.beforeRoots = fresh;
  DiffResult result;
  if (int failed = DiffFilesOrSay(files[0], last, options, result, err)) return failed;
  result.warnings.insert(result.warnings.begin(), found.begin(), found.end());
  return WriteDiff(result, a, out, err);
}

}  // namespace

}  // namespace vp
