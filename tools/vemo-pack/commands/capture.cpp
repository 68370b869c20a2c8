// vemo-pack capture: a snapshot, the installer's run, a second snapshot and
// the manifest of their difference.
#include <stdio.h>
#include <stdlib.h>

#include "commands/shared.h"

namespace vp {

namespace {

const Option kOptions[] = {
    {"product", 0, OptionKind::value, "NAME", "the product the manifest removes"},
    {"output", 'o', OptionKind::value, "FILE", "the manifest to write"},
    VEMO_WALK_OPTIONS,
    VEMO_CODEPAGE_OPTION("as for diff"),
    {"settle", 0, OptionKind::value, "S", "seconds to wait before the last look (3; 0: no last look)"},
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

extern const Command kCaptureCommand = {
    "capture",
    "runs an installer between two snapshots and writes the manifest",
    "vemo-pack capture --product NAME -o manifest.json [snapshot options] -- INSTALLER [ARGS...]",
    "Takes a snapshot, runs INSTALLER with ARGS (the text after -- as typed)\n"
    "and waits for it and every process it started, takes a second snapshot,\n"
    "after the settle time a third (walking whole each folder that appeared at\n"
    "a drive's top), and writes the manifest of the difference, as snapshot\n"
    "and diff do. A change between the last two is a warning: something\n"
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
  bool tops = false;  // whether the looks record the drives' top folders
  auto look = [&](const std::string& path) {
    SnapshotLines s;
    if (!TakeSnapshotOrSay(o, s, err)) return kExitNoPreview;
    tops = !s.topRoots.empty();
    return StoreSnapshotOrSay(s, path, err) ? kExitOk : kExitFile;
  };
  if (int code = look(files[0])) return code;
  uint32_t code = 0;
  std::string error;
  // Capture's own findings lead the report's warnings, and its count.
  std::vector<std::string> found;
  if (!RunInstaller(a.command, code, found, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  if (code != 0) found.push_back("the installer ended with exit code " + std::to_string(code));
  if (int failed = look(files[1])) return failed;
  // A folder that appeared at a drive's top is walked whole the next time;
  // in BEFORE it was a root that did not exist.
  std::vector<std::string> fresh;
  if (tops) {
    DiffOptions all;
    all.defaultExcludes = false;
    DiffResult firstLook;
    if (int failed = DiffFilesOrSay(files[0], files[1], all, firstLook, err)) return failed;
    fresh = firstLook.newTopFolders;
  }
  std::string last = files[1];
  if (settle > 0 || !fresh.empty()) {
    SleepSeconds(settle);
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
