#include <stdio.h>
#include <stdlib.h>

#include "snapshot/capture.h"
#include "commands/cli.h"
#include "snapshot/diff.h"
#include "platform/platform.h"

namespace vp {

const char kSnapshotHelp[] =
    "vemo-pack snapshot -o FILE [--root DIR]... [--key ROOT\\PATH]... [--top DIR]... [--exclude PATTERN]...\n"
    "                   [--no-default-excludes]\n"
    "\n"
    "Records every directory and file (size, last-write time, file version)\n"
    "under each --root, every key and value under each --key, and the\n"
    "SharedDLLs counts, in FILE (a sorted text file, see docs/snapshot.md).\n"
    "With neither --root nor --key: the Program Files folder, the Windows\n"
    "folder, the application data and Start Menu folders, the desktop folders\n"
    "two levels deep, each fixed drive's own entries, HKLM\\Software,\n"
    "HKCU\\Software, HKU\\.DEFAULT\\Software and HKLM\\System\\CurrentControlSet\\Services.\n"
    "Windows (or Wine) only for keys; the host build walks folders. Keep FILE\n"
    "outside the roots.\n"
    "\n"
    "  --top DIR              DIR's own entries, its folders listed but not entered\n"
    "  --exclude P            leave out what P matches and all beneath it\n"
    "                         (* any run, ? one character, case ignored)\n"
    "  --no-default-excludes  keep the volatile places docs/snapshot.md lists\n";

const char kDiffHelp[] =
    "vemo-pack diff BEFORE AFTER --product NAME [-o manifest.json] [--exclude PATTERN]...\n"
    "               [--no-default-excludes] [--codepage N]\n"
    "\n"
    "Writes the manifest of what appeared between two snapshots: new files,\n"
    "new directories (deepest first), new keys marked for deletion inside the\n"
    "keys that were there, new values, and raised SharedDLLs counts as shared\n"
    "files. What a manifest cannot undo (a file or value that was there and\n"
    "changed, something the installer deleted) is a warning on stderr with\n"
    "its path. Without -o the manifest goes to stdout.\n";

const char kCaptureHelp[] =
    "vemo-pack capture --product NAME -o manifest.json [snapshot options] -- INSTALLER [ARGS...]\n"
    "\n"
    "Takes a snapshot, runs INSTALLER with ARGS (the text after -- as typed)\n"
    "and waits for it and every process it started, takes a second snapshot,\n"
    "after the settle time a third (walking whole each folder that appeared at\n"
    "a drive's top), and writes the manifest of the difference, as snapshot\n"
    "and diff do. A change between the last two is a warning: something\n"
    "outside the installer is still at work. Windows (or Wine) only.\n"
    "\n"
    "  --root, --key, --top, --exclude, --no-default-excludes   as for snapshot\n"
    "  --codepage N                                             as for diff\n"
    "  --settle S                                               seconds to wait before the last look (3)\n";

const char kTakeoverHelp[] =
    "vemo-pack takeover UNINSTALLER --entry NAME|KEY [--into DIR]\n"
    "\n"
    "Puts the uninstaller built from a captured manifest in the place of the\n"
    "installer's own: copies UNINSTALLER into the product folder (the entry's\n"
    "InstallLocation, else the folder of the program its UninstallString\n"
    "starts) or into DIR, and points the Add/Remove Programs entry's\n"
    "UninstallString at the copy and its QuietUninstallString at the copy\n"
    "with /SILENT; every other value of the entry stays. NAME is looked for\n"
    "under HKLM, then HKCU ...\\CurrentVersion\\Uninstall; a KEY is the path\n"
    "diff names. The captured manifest deletes the entry. Windows (or Wine)\n"
    "only.\n";

namespace {

struct CaptureArgs {
  std::vector<std::string> positional, command;
  std::vector<std::string> roots, keys, excludes, tops;
  double settle = 3;
  bool defaultExcludes = true, help = false;
  std::string output, product, entry, into;
  unsigned codePage = 0;
  std::string error;
};

CaptureArgs parse(const std::vector<std::string>& args, bool takesCommand) {
  CaptureArgs a;
  for (size_t i = 0; i < args.size() && a.error.empty(); ++i) {
    std::string arg = args[i], value;
    bool hasValue = false;
    if (takesCommand && arg == "--") {
      a.command.assign(args.begin() + (long)i + 1, args.end());
      break;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      hasValue = true;
    }
    if (arg == "-h" || arg == "--help") {
      a.help = true;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      a.positional.push_back(arg);
      continue;
    }
    if (arg == "--no-default-excludes") {
      a.defaultExcludes = false;
      continue;
    }
    std::string spelled = arg;
    if (arg == "-o") arg = "--output";
    static const char* const kValued[] = {"--output",   "--root",   "--key", "--exclude", "--product",
                                          "--codepage", "--settle", "--top", "--entry",   "--into"};
    bool known = false;
    for (const char* k : kValued) known = known || arg == k;
    if (!known) {
      a.error = "unknown option " + spelled;
      break;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        a.error = spelled + " needs a value";
        break;
      }
      value = args[++i];
    }
    if (arg == "--output") a.output = value;
    if (arg == "--root") a.roots.push_back(value);
    if (arg == "--key") a.keys.push_back(value);
    if (arg == "--exclude") a.excludes.push_back(value);
    if (arg == "--top") a.tops.push_back(value);
    if (arg == "--entry") a.entry = value;
    if (arg == "--into") a.into = value;
    if (arg == "--settle") {
      char* end = nullptr;
      double seconds = strtod(value.c_str(), &end);
      if (value.empty() || *end || !(seconds >= 0 && seconds <= 3600)) a.error = "--settle takes seconds, 0 to 3600";
      a.settle = seconds;
    }
    if (arg == "--product") a.product = value;
    if (arg == "--codepage") {
      char* end = nullptr;
      unsigned long n = strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end || n == 0 || n > 65535 || !FindCodePage((unsigned)n))
        a.error = "--codepage takes one of " + SupportedCodePages();
      a.codePage = (unsigned)n;
    }
  }
  return a;
}

int usage(std::string& err, const std::string& message, const char* help) {
  err += "vemo-pack: " + message + "\n\n" + help;
  return kExitUsage;
}

SnapshotOptions snapshotOptions(const CaptureArgs& a) {
  SnapshotOptions o;
  o.fileRoots = a.roots;
  o.excludes = a.excludes;
  o.defaultExcludes = a.defaultExcludes;
  o.topRoots = a.tops;
  for (const std::string& k : a.keys) o.keyRoots.push_back(k);
  return o;
}

bool badKey(const CaptureArgs& a, std::string& err) {
  for (const std::string& k : a.keys) {
    std::string normal;
    if (!NormalizeKeyPath(k, normal)) {
      err += "vemo-pack: --key " + k + ": a key path starts with HKCR, HKCU, HKLM or HKU\n";
      return true;
    }
  }
  return false;
}

bool take(const SnapshotOptions& o, Snapshot& s, std::string& err, bool inFileOrder = true) {
  std::vector<std::string> warnings;
  std::string error;
  bool ok = TakeSnapshot(o, s, warnings, error);
  for (const std::string& w : warnings) err += "warning: " + w + "\n";
  if (!ok) {
    err += "vemo-pack: " + error + "\n";
    return false;
  }
  if (!inFileOrder) return true;
  // In the order of the file, so that capture writes the manifest that diff
  // would write from the two files.
  Snapshot sorted;
  if (!ReadSnapshot(WriteSnapshot(s), sorted, error)) {
    err += "vemo-pack: " + error + "\n";
    return false;
  }
  s = std::move(sorted);
  return true;
}

// The manifest to its file (or stdout), the report to stderr.
int writeDiff(const DiffResult& result, const CaptureArgs& a, std::string& out, std::string& err) {
  std::string json = DiffManifestJson(result, *FindCodePage(a.codePage ? a.codePage : DefaultCodePage()));
  err += DiffReport(result);
  if (a.output.empty()) {
    out += json;
    return kExitOk;
  }
  std::string error;
  if (!WriteFileAtomically(a.output, json, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  out += "wrote " + a.output + "\n";
  return kExitOk;
}

// The product name as the package stores it; false when the code page
// cannot write it.
bool productBytes(const CaptureArgs& a, std::string& bytes, std::string& err) {
  bytes = a.product;
  std::string error;
  if (!kCommandLineIsUtf8 ||
      TextToBytes(*FindCodePage(a.codePage ? a.codePage : DefaultCodePage()), a.product, bytes, error))
    return true;
  err += "vemo-pack: --product: " + error + "\n";
  return false;
}

std::string formatSeconds(double s) {
  char text[32];
  snprintf(text, sizeof text, "%g", s);
  return text;
}

// What differs between two looks at the machine after the installer, the
// folders walked only in the later one left aside.
std::vector<std::string> settleChanges(const Snapshot& first, const Snapshot& later,
                                       const std::vector<std::string>& walkedLater) {
  Snapshot a = first, b = later;
  auto outside = [&](const std::string& path) {
    std::string p = FoldCase(path);
    for (const std::string& w : walkedLater) {
      std::string r = FoldCase(w);
      if (p == r || p.compare(0, r.size() + 1, r + "\\") == 0) return false;
    }
    return true;
  };
  for (Snapshot* s : {&a, &b}) {
    s->fileRoots = first.fileRoots;
    std::vector<std::string> dirs;
    for (const std::string& d : s->directories)
      if (outside(d)) dirs.push_back(d);
    s->directories = dirs;
    std::vector<SnapFile> files;
    for (const SnapFile& f : s->files)
      if (outside(f.path)) files.push_back(f);
    s->files = files;
  }
  DiffOptions none;
  none.defaultExcludes = true;
  DiffResult d = DiffSnapshots(a, b, none);
  std::vector<std::string> changes = d.model.files;
  for (const std::string& dir : d.model.directories) changes.push_back(dir);
  for (const std::string& w : d.warnings) changes.push_back(w.substr(0, w.find(": ")));
  for (const std::string& s : d.model.shared) changes.push_back("SharedDLLs count of " + s);
  if (d.newKeys || d.newValues) changes.push_back("registry keys or values");
  return changes;
}

DiffOptions diffOptions(const CaptureArgs& a, const std::string& product) {
  DiffOptions d;
  d.product = product;
  d.excludes = a.excludes;
  d.defaultExcludes = a.defaultExcludes;
  return d;
}

}  // namespace

void SnapshotProgress(uint64_t entries, const std::string& where) {
  fprintf(stderr, "snapshot: %llu entries, in %s\n", (unsigned long long)entries, where.c_str());
  fflush(stderr);
}

int SnapshotCommand(const std::vector<std::string>& args, std::string& out, std::string& err) {
  CaptureArgs a = parse(args, false);
  if (a.help) return out += std::string(kSnapshotHelp), kExitOk;
  if (!a.error.empty()) return usage(err, a.error, kSnapshotHelp);
  if (!a.positional.empty()) return usage(err, "snapshot takes no file but -o FILE", kSnapshotHelp);
  if (a.output.empty()) return usage(err, "snapshot needs -o FILE", kSnapshotHelp);
  if (!a.product.empty() || a.codePage) return usage(err, "--product and --codepage belong to diff", kSnapshotHelp);
  if (a.settle != 3) return usage(err, "--settle belongs to capture", kSnapshotHelp);
  if (badKey(a, err)) return kExitUsage;
  SnapshotOptions o = snapshotOptions(a);
  o.skipFile = a.output;
  Snapshot s;
  if (!take(o, s, err, false)) return kExitNoPreview;
  std::string error;
  if (!WriteFileAtomically(a.output, WriteSnapshot(s), error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  out += "wrote " + a.output + ": " + std::to_string(s.directories.size()) + " directories, " +
         std::to_string(s.files.size()) + " files, " + std::to_string(s.keys.size()) + " keys, " +
         std::to_string(s.values.size()) + " values, " + std::to_string(s.shared.size()) + " shared counts; " +
         std::to_string(s.excluded) + " excluded\n";
  return kExitOk;
}

int DiffCommand(const std::vector<std::string>& args, std::string& out, std::string& err) {
  CaptureArgs a = parse(args, false);
  if (a.help) return out += std::string(kDiffHelp), kExitOk;
  if (!a.error.empty()) return usage(err, a.error, kDiffHelp);
  if (a.positional.size() != 2) return usage(err, "diff takes two snapshots, BEFORE and AFTER", kDiffHelp);
  if (a.product.empty()) return usage(err, "diff needs --product NAME", kDiffHelp);
  if (!a.roots.empty() || !a.keys.empty() || !a.tops.empty())
    return usage(err, "--root, --key and --top belong to snapshot", kDiffHelp);
  if (a.settle != 3) return usage(err, "--settle belongs to capture", kDiffHelp);
  std::string product;
  if (!productBytes(a, product, err)) return kExitUsage;
  Snapshot snaps[2];
  for (int i = 0; i < 2; ++i) {
    std::string text, error;
    if (!ReadWholeFile(a.positional[i], text, error)) {
      err += "vemo-pack: " + error + "\n";
      return kExitFile;
    }
    if (!ReadSnapshot(text, snaps[i], error)) {
      err += a.positional[i] + ": " + error + "\n";
      return kExitFile;
    }
  }
  return writeDiff(DiffSnapshots(snaps[0], snaps[1], diffOptions(a, product)), a, out, err);
}

int CaptureCommand(const std::vector<std::string>& args, std::string& out, std::string& err) {
  CaptureArgs a = parse(args, true);
  if (a.help) return out += std::string(kCaptureHelp), kExitOk;
  if (!a.error.empty()) return usage(err, a.error, kCaptureHelp);
  if (!a.positional.empty()) return usage(err, "the installer comes after --", kCaptureHelp);
  if (a.command.empty()) return usage(err, "capture needs -- INSTALLER [ARGS...]", kCaptureHelp);
  if (a.product.empty()) return usage(err, "capture needs --product NAME", kCaptureHelp);
  if (a.output.empty()) return usage(err, "capture needs -o manifest.json", kCaptureHelp);
  if (badKey(a, err)) return kExitUsage;
  std::string product;
  if (!productBytes(a, product, err)) return kExitUsage;
  if (!kCanRunInstallers) {
    err +=
        "vemo-pack: capture runs the installer on the machine it looks at: run vemo-pack.exe on Windows or "
        "under Wine\n";
    return kExitNoPreview;
  }
  SnapshotOptions o = snapshotOptions(a);
  o.skipFile = a.output;
  Snapshot before, after;
  if (!take(o, before, err)) return kExitNoPreview;
  uint32_t code = 0;
  std::string error;
  // Capture's own findings lead the report's warnings, and its count.
  std::vector<std::string> found;
  if (!RunInstaller(a.command, code, found, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  if (code != 0) found.push_back("the installer ended with exit code " + std::to_string(code));
  if (!take(o, after, err)) return kExitNoPreview;
  // A folder that appeared at a drive's top is walked whole the next time;
  // in BEFORE it was a root that did not exist.
  std::vector<std::string> fresh = NewTopFolders(before, after);
  if (a.settle > 0 || !fresh.empty()) {
    SleepSeconds(a.settle);
    o.extraRoots = fresh;
    Snapshot later;
    if (!take(o, later, err)) return kExitNoPreview;
    if (a.settle > 0) {
      std::vector<std::string> moved = settleChanges(after, later, fresh);
      if (!moved.empty()) {
        std::string named;
        for (size_t i = 0; i < moved.size() && i < 5; ++i) named += (i ? ", " : "") + moved[i];
        found.push_back("the machine changed in the " + formatSeconds(a.settle) +
                        " seconds after the installer and every process it started had ended (" + named +
                        (moved.size() > 5 ? ", ..." : "") +
                        "): something outside the installer's processes is still at work (a service, a task, a process "
                        "started through another parent). The manifest holds what was there at the last look; what "
                        "comes later is not seen");
      }
    }
    after = std::move(later);
    for (const std::string& f : fresh) before.fileRoots.push_back(f);
  }
  DiffResult result = DiffSnapshots(before, after, diffOptions(a, product));
  result.warnings.insert(result.warnings.begin(), found.begin(), found.end());
  return writeDiff(result, a, out, err);
}

int TakeoverCommand(const std::vector<std::string>& args, std::string& out, std::string& err) {
  CaptureArgs a = parse(args, false);
  if (a.help) return out += std::string(kTakeoverHelp), kExitOk;
  if (!a.error.empty()) return usage(err, a.error, kTakeoverHelp);
  if (a.positional.size() != 1) return usage(err, "takeover takes one file, the built uninstaller", kTakeoverHelp);
  if (a.entry.empty()) return usage(err, "takeover needs --entry NAME", kTakeoverHelp);
  if (!kCanRunInstallers) {
    err +=
        "vemo-pack: takeover changes the registry of the machine it runs on: run vemo-pack.exe on Windows or "
        "under Wine\n";
    return kExitNoPreview;
  }
  std::string placed, error;
  if (!TakeOverEntry(a.positional[0], a.entry, a.into, placed, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  out += "placed " + placed + "; the entry's UninstallString runs it\n";
  size_t slash = placed.find_last_of('\\');
  err += "note: an uninstaller cannot remove the folder it runs from: " + placed.substr(0, slash) +
         " stays, and the uninstaller in it until the next restart deletes it (--into an existing folder "
         "outside the installation leaves no folder behind)\n";
  return kExitOk;
}

}  // namespace vp
