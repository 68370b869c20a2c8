/*
 * Turns the effect of an installer into a manifest, through three commands: one records folders
 * and registry keys in a snapshot file, one compares two such files, and one does both around a
 * run of the installer. Each command reads its arguments with parse, turns down wrong combinations
 * before any work starts, then goes through the shared helpers take, store, diffFiles and
 * writeDiff. Results and messages are appended to the out and err strings and the return value is
 * the exit code, while progress goes straight to stderr. Capture also passes its snapshots through
 * files, so it compares them exactly as diff does.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "snapshot/capture.h"
#include "commands/cli.h"
#include "snapshot/diff.h"
#include "platform/platform.h"

namespace vp {

const char kSnapshotHelp[] =
    "vemo-pack snapshot -o FILE [--root DIR]... [--key ROOT\\PATH]... [--exclude PATTERN]...\n"
    "                   [--no-default-excludes]\n"
    "\n"
    "Records every directory and file (size, last-write time, file version)\n"
    "under each --root, every key and value under each --key, and the\n"
    "SharedDLLs counts, in FILE (a sorted text file, see docs/snapshot.md).\n"
    "With neither --root nor --key: the Program Files folder, the Windows\n"
    "folder, the application data and Start Menu folders, the desktop folders'\n"
    "own entries, and HKLM\\Software, HKCU\\Software and HKU\\.DEFAULT\\Software.\n"
    "Windows (or Wine) only for keys; the host build walks folders. Keep FILE\n"
    "outside the roots.\n"
    "\n"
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
    "Takes a snapshot, runs INSTALLER with ARGS and waits for it and every\n"
    "process it started, takes a second snapshot and writes the manifest of\n"
    "the difference, as snapshot and diff do. Windows (or Wine) only.\n"
    "\n"
    "  --root, --key, --exclude, --no-default-excludes   as for snapshot\n"
    "  --codepage N                                      as for diff\n";

namespace {

// Shared by the three commands, so a field may be filled that the command at hand has no use for.
// A codePage of 0 means the option was not given. A non-empty error means parsing stopped there
// and the other fields are incomplete.
struct CaptureArgs {
  std::vector<std::string> positional, command;
  std::vector<std::string> roots, keys, excludes;
  bool defaultExcludes = true, help = false;
  std::string output, product;
  unsigned codePage = 0;
  std::string error;
};

// Reads from left to right and stops at the first error. It accepts the options of all three
// commands; refusing the foreign ones is left to the callers. Help does not stop the loop and
// callers test it first, so "--help --bogus" prints the help, while "--bogus --help" reports the
// unknown option.
CaptureArgs parse(const std::vector<std::string>& args, bool takesCommand) {
  CaptureArgs a;
  for (size_t i = 0; i < args.size() && a.error.empty(); ++i) {
    std::string arg = args[i], value;
    bool hasValue = false;
    // What follows belongs to the installer and is copied unread, so its own --root or -o is not
    // taken for one of ours. For snapshot and diff a bare "--" falls through and ends as an
    // unknown option.
    if (takesCommand && arg == "--") {
      a.command.assign(args.begin() + (long)i + 1, args.end());
      break;
    }
    // Splits at the first '=', so "--root=C:\a=b" gives "--root" and "C:\a=b". Only the long form
    // is split: "-o=x" stays whole and is reported as unknown.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      hasValue = true;
    }
    if (arg == "-h" || arg == "--help") {
      a.help = true;
      continue;
    }
    // A lone "-" and an empty argument are too short to be options and count as positional.
    if (arg.size() < 2 || arg[0] != '-') {
      a.positional.push_back(arg);
      continue;
    }
    if (arg == "--no-default-excludes") {
      a.defaultExcludes = false;
      continue;
    }
    // Kept for the messages, so that a user who typed -o reads "-o needs a value" and not
    // "--output needs a value".
    std::string spelled = arg;
    if (arg == "-o") arg = "--output";
    static const char* const kValued[] = {"--output", "--root", "--key", "--exclude", "--product", "--codepage"};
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
      // The next argument is the value whatever it looks like, even one with a leading dash; the
      // increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    // Roots, keys and excludes accumulate; for the others the last one given counts.
    if (arg == "--output") a.output = value;
    if (arg == "--root") a.roots.push_back(value);
    if (arg == "--key") a.keys.push_back(value);
    if (arg == "--exclude") a.excludes.push_back(value);
    if (arg == "--product") a.product = value;
    if (arg == "--codepage") {
      char* end = nullptr;
      unsigned long n = strtoul(value.c_str(), &end, 10);
      // Testing *end refuses trailing characters such as "1252x", and 0 is refused because it
      // stands for "not given". The range is checked before the cast narrows the number. writeDiff
      // and productBytes dereference what FindCodePage returns for this page, so a page without a
      // table must be stopped here.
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

// Leaves skipFiles to the caller, since the files to pass over depend on which ones the command
// itself writes.
SnapshotOptions snapshotOptions(const CaptureArgs& a) {
  SnapshotOptions o;
  o.fileRoots = a.roots;
  o.excludes = a.excludes;
  o.defaultExcludes = a.defaultExcludes;
  for (const std::string& k : a.keys) o.keyRoots.push_back(k);
  return o;
}

// Returns true when a key is wrong, with the message already in err. The normalized path serves
// only as a test and is dropped: snapshotOptions passes the keys on as typed.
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

bool take(const SnapshotOptions& o, SnapshotLines& s, std::string& err) {
  std::vector<std::string> warnings;
  std::string error;
  bool ok = TakeSnapshot(o, s, warnings, error);
  // Warnings are reported on failure too, ahead of the error they may help to explain.
  for (const std::string& w : warnings) err += "warning: " + w + "\n";
  if (!ok) err += "vemo-pack: " + error + "\n";
  return ok;
}

// The snapshot into its file, its memory given back.
bool store(SnapshotLines& s, const std::string& path, std::string& err) {
  // The && chain below stops at the first failure, so commit is reached only after the open and
  // the whole write have succeeded.
  AtomicFile file;
  std::string error;
  bool ok =
      file.open(path, error) && s.write([&](const char* p, size_t n) { return file.put(p, n); }) && file.commit(error);
  // Done on failure as well. In capture this frees the first snapshot before the installer runs
  // and the second is taken.
  s.clear();
  // A write that fails inside the callback leaves no text in error, hence the message built from
  // the path.
  if (!ok) err += "vemo-pack: " + (error.empty() ? "cannot write " + path : error) + "\n";
  return ok;
}

// The diff of two snapshot files, each read once.
int diffFiles(const std::string& beforePath, const std::string& afterPath, const DiffOptions& options,
              DiffResult& result, std::string& err) {
  // Binary mode keeps Windows from translating line ends.
  FILE* files[2] = {fopen(beforePath.c_str(), "rb"), fopen(afterPath.c_str(), "rb")};
  for (int i = 0; i < 2; ++i)
    if (!files[i]) {
      err += "vemo-pack: cannot open " + std::string(i ? afterPath : beforePath) + ": " + strerror(errno) + "\n";
      // The other file may be open already and must be closed before leaving. If neither opened,
      // only the first is reported.
      if (files[1 - i]) fclose(files[1 - i]);
      return kExitFile;
    }
  SnapshotReader before(files[0], beforePath, true), after(files[1], afterPath, true);
  std::string error;
  bool ok = DiffStreams(before, after, options, result, error);
  fclose(files[0]);
  fclose(files[1]);
  if (!ok) {
    err += error + "\n";
    return kExitFile;
  }
  return kExitOk;
}

// The manifest to its file (or stdout), the report to stderr.
int writeDiff(const DiffResult& result, const CaptureArgs& a, std::string& out, std::string& err) {
  std::string json = DiffManifestJson(result, *FindCodePage(a.codePage ? a.codePage : DefaultCodePage()));
  // The report comes before the manifest is written, so its warnings reach the user even if the
  // write fails.
  err += DiffReport(result);
  if (a.output.empty()) {
    // Without -o the output holds the JSON and no "wrote" line, so it can be redirected into a
    // file as it is.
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
  // When the command line is not UTF-8 the test ends here and the name stays byte for byte as it
  // was given; otherwise it is converted to the chosen or default code page.
  if (!kCommandLineIsUtf8 ||
      TextToBytes(*FindCodePage(a.codePage ? a.codePage : DefaultCodePage()), a.product, bytes, error))
    return true;
  err += "vemo-pack: --product: " + error + "\n";
  return false;
}

// Takes the product separately because it must be the converted bytes from productBytes, not
// a.product.
DiffOptions diffOptions(const CaptureArgs& a, const std::string& product) {
  DiffOptions d;
  d.product = product;
  d.excludes = a.excludes;
  d.defaultExcludes = a.defaultExcludes;
  return d;
}

}  // namespace

// Writes to stderr directly, since text appended to err would be seen only after the command had
// returned. The cast matches %llu on platforms where uint64_t is another type.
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
  if (badKey(a, err)) return kExitUsage;
  SnapshotOptions o = snapshotOptions(a);
  // Names the output file, so that it is not recorded in its own snapshot when it lies beneath a
  // root.
  o.skipFiles = {a.output};
  SnapshotLines s;
  if (!take(o, s, err)) return kExitNoPreview;
  if (!store(s, a.output, err)) return kExitFile;
  out += "wrote " + a.output + ": " + std::to_string(s.directories) + " directories, " + std::to_string(s.files) +
         " files, " + std::to_string(s.keys) + " keys, " + std::to_string(s.values) + " values, " +
         std::to_string(s.shared) + " shared counts; " + std::to_string(s.excluded) + " excluded\n";
  return kExitOk;
}

int DiffCommand(const std::vector<std::string>& args, std::string& out, std::string& err) {
  CaptureArgs a = parse(args, false);
  if (a.help) return out += std::string(kDiffHelp), kExitOk;
  if (!a.error.empty()) return usage(err, a.error, kDiffHelp);
  if (a.positional.size() != 2) return usage(err, "diff takes two snapshots, BEFORE and AFTER", kDiffHelp);
  if (a.product.empty()) return usage(err, "diff needs --product NAME", kDiffHelp);
  if (!a.roots.empty() || !a.keys.empty()) return usage(err, "--root and --key belong to snapshot", kDiffHelp);
  std::string product;
  // Converted before either file is opened, so a name the code page cannot hold is reported
  // without reading the snapshots.
  if (!productBytes(a, product, err)) return kExitUsage;
  DiffResult result;
  int code = diffFiles(a.positional[0], a.positional[1], diffOptions(a, product), result, err);
  return code != kExitOk ? code : writeDiff(result, a, out, err);
}

// Runs in a fixed order: argument checks, first snapshot, installer, second snapshot, diff. The
// checks come first because the installer changes the machine, and a mistake found afterwards
// would waste that run.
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
  // Each snapshot goes to a file beside the manifest as soon as it is taken,
  // so that only one is in memory at a time; the diff reads both back once.
  std::string snapshots[2] = {a.output + ".before.vemo-snapshot", a.output + ".after.vemo-snapshot"};
  SnapshotOptions o = snapshotOptions(a);
  // Both snapshots must pass over the files this command writes; otherwise the first snapshot's
  // file would show up in the second as something the installer added.
  o.skipFiles = {a.output, snapshots[0], snapshots[1]};
  // Removes both files on every return below, early ones included; removing one that was not
  // created just fails, and the result is ignored. It points into the snapshots array, which is
  // declared earlier and therefore outlives it.
  struct Cleanup {
    const std::string* paths;
    ~Cleanup() {
      remove(paths[0].c_str());
      remove(paths[1].c_str());
    }
  } cleanup{snapshots};
  SnapshotLines before;
  if (!take(o, before, err)) return kExitNoPreview;
  if (!store(before, snapshots[0], err)) return kExitFile;
  uint32_t code = 0;
  std::string error;
  if (!RunInstaller(a.command, code, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  // Only a warning, and the capture goes on: a nonzero code need not mean failure, as with Windows
  // Installer's 3010 for a restart that is needed.
  if (code != 0) err += "warning: the installer ended with exit code " + std::to_string(code) + "\n";
  SnapshotLines after;
  // Uses the same options as the first snapshot, so that a difference does not come from looking
  // in other places.
  if (!take(o, after, err)) return kExitNoPreview;
  if (!store(after, snapshots[1], err)) return kExitFile;
  DiffResult result;
  int diffCode = diffFiles(snapshots[0], snapshots[1], diffOptions(a, product), result, err);
  return diffCode != kExitOk ? diffCode : writeDiff(result, a, out, err);
}

}  // namespace vp
