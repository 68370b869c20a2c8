/*
 * Holds the steps that several commands have in common, each joining a library call to the tool's
 * messages and exit codes. A function that can fail appends its reason to err and returns a code
 * or false, so that the caller only has to pass the failure on. For a snapshot the order is
 * KeysAreValid, SnapshotOptionsOf, TakeSnapshotOrSay, then StoreSnapshotOrSay, which empties the
 * lines it is given. For a diff, DiffFilesOrSay fills the result that WriteDiff turns into a
 * manifest and a report.
 */
#include "commands/shared.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform/codepage.h"
#include "platform/platform.h"

namespace vp {

namespace {

// The switch has no default, so a compiler can warn when a status is added without a case. The
// return behind it covers a value outside the enumerators.
int exitFor(ReadStatus status) {
  switch (status) {
    case ReadStatus::ok:
      return kExitOk;
    case ReadStatus::unreadable:
      return kExitUnreadable;
    case ReadStatus::outOfMemory:
      return kExitBadOffset;
    case ReadStatus::corrupt:
      return kExitCorrupt;
  }
  return kExitCorrupt;
}

}  // namespace

// On failure file still holds what was read, with its status and reason.
int ReadPackageOrSay(const std::string& path, PackageFile& file, std::string& err) {
  file = ReadPackageFile(path);
  if (file.status == ReadStatus::ok) return kExitOk;
  std::string status = std::string(StatusName(file.status)) + ": " + file.reason;
  std::string none;
  // With a trailer present, the head of the file is read as well to look for a plainer reason. If
  // the file cannot be opened again, none stays empty and the status alone is reported.
  if (file.hasTrailer) {
    InputFile f;
    std::string error;
    if (f.Open(path, error)) none = NoPackageReason(ReadFileHead(f), file);
  }
  if (!none.empty())
    err += path + ": no uninstall package: " + none + "\n  uninstaller status: " + status;
  else
    err += path + ": " + status;
  err += std::string("\n  the uninstaller would stop with \"") + UninstallerMessage(file.status) + "\"\n";
  return exitFor(file.status);
}

int CheckManifest(const Invocation& a, bool werror, ManifestInput& in, ManifestRead& read, LintResult& findings,
                  std::string& err) {
  const bool fromStdin = a.operands[0] == "-";
  in.fileName = fromStdin ? "<stdin>" : a.operands[0];
  in.codePage = a.codePage;
  std::string error;
  // Made at the file's size, the text is read in place: read in growing
  // steps and cut back, it would stand in memory twice over.
  InputFile sized;
  // The reservation only saves memory, so a failed open is passed over here and left for
  // ReadWholeFile to report. The limit keeps a size from being cut short where size_t has 32 bits.
  if (!fromStdin && sized.Open(in.fileName, error) && sized.Size() < 0xFFFFFFFFull) in.text.reserve(sized.Size());
  // Drops the text a failed open may have left, so that the message below comes from the read
  // itself.
  error.clear();
  if (!(fromStdin ? ReadStandardInput(in.text, error) : ReadWholeFile(in.fileName, in.text, error))) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  in.text.shrink_to_fit();  // from standard input, read in growing steps: up to twice its size until now
  // What lint needs of the text itself is taken first; then the document
  // holds the text.
  NoteEncoding(in.text, read);
  ReadManifestTakingText(in, read);
  findings = LintManifest(read, in, werror);
  // Warnings alone give kExitOk; werror has been handed to LintManifest, and only its error count
  // decides here.
  return findings.errors ? kExitManifest : kExitOk;
}

SnapshotOptions SnapshotOptionsOf(const Invocation& a) {
  SnapshotOptions o;
  o.fileRoots = a.Values("root");
  o.keyRoots = a.Values("key");
  o.topRoots = a.Values("top");
  o.excludes = a.Values("exclude");
  o.defaultExcludes = !a.Has("no-default-excludes");
  // Without --quiet the field keeps the default of SnapshotOptions.
  if (a.quiet) o.progressEvery = 0;
  return o;
}

// The normalized path is thrown away: this is only a check, made before a walk that may take long.
// It stops at the first bad key.
bool KeysAreValid(const Invocation& a, std::string& err) {
  for (const std::string& k : a.Values("key")) {
    std::string normal;
    if (!NormalizeKeyPath(k, normal)) {
      err += "vemo-pack: --key " + k + ": a key path starts with HKCR, HKCU, HKLM or HKU\n";
      return false;
    }
  }
  return true;
}

bool TakeSnapshotOrSay(const SnapshotOptions& o, SnapshotLines& s, std::string& err) {
  std::vector<std::string> warnings;
  std::string error;
  bool ok = TakeSnapshot(o, s, warnings, error);
  // Warnings are printed whether or not the snapshot succeeded, and before the error.
  for (const std::string& w : warnings) err += "warning: " + w + "\n";
  if (!ok) err += "vemo-pack: " + error + "\n";
  return ok;
}

bool StoreSnapshotOrSay(SnapshotLines& s, const std::string& path, std::string& err) {
  AtomicFile file;
  std::string error;
  // Each step runs only if the one before it succeeded, so a failed write is never committed. A
  // failed put leaves error empty, which is why the message below has a text of its own.
  bool ok =
      file.open(path, error) && s.write([&](const char* p, size_t n) { return file.put(p, n); }) && file.commit(error);
  // The lines are let go on failure too, so a caller cannot try again with the same snapshot.
  s.clear();
  if (!ok) err += "vemo-pack: " + (error.empty() ? "cannot write " + path : error) + "\n";
  return ok;
}

int DiffFilesOrSay(const std::string& beforePath, const std::string& afterPath, const DiffOptions& options,
                   DiffResult& result, std::string& err) {
  FILE* files[2] = {fopen(beforePath.c_str(), "rb"), fopen(afterPath.c_str(), "rb")};
  for (int i = 0; i < 2; ++i)
    if (!files[i]) {
      err += "vemo-pack: cannot open " + std::string(i ? afterPath : beforePath) + ": " + strerror(errno) + "\n";
      // When one file fails to open, the other may be open already and has to be closed before
      // leaving.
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

int WriteDiff(const DiffResult& result, const Invocation& a, std::string& out, std::string& err) {
  std::string json = DiffManifestJson(result, *FindCodePage(a.codePage ? a.codePage : DefaultCodePage()));
  std::string report = DiffReport(result);
  // The warnings stay under --quiet: they name what the manifest cannot undo.
  if (a.quiet) report = report.substr(report.find('\n') + 1);
  err += report;
  const std::string output = a.Value("output");
  // The manifest is written all the same: it removes what it can reach.
  const int done = result.errors.empty() ? kExitOk : kExitManifest;
  if (output.empty()) {
    out += json;
    return done;
  }
  std::string error;
  if (!WriteFileAtomically(output, json, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  if (!a.quiet) out += "wrote " + output + "\n";
  return done;
}

bool ProductBytes(const Invocation& a, std::string& bytes, std::string& err) {
  const std::string product = a.Value("product");
  bytes = product;
  std::string error;
  // Where the command line is not UTF-8, the bytes are used as they came. Otherwise they are
  // converted to the chosen code page, and a name it cannot hold is an error.
  if (!kCommandLineIsUtf8 ||
      TextToBytes(*FindCodePage(a.codePage ? a.codePage : DefaultCodePage()), product, bytes, error))
    return true;
  err += "vemo-pack: --product: " + error + "\n";
  return false;
}

// The product is a parameter and is not read from --product here, so a caller can pass the bytes
// that ProductBytes made.
DiffOptions DiffOptionsOf(const Invocation& a, const std::string& product) {
  DiffOptions d;
  d.product = product;
  d.excludes = a.Values("exclude");
  d.defaultExcludes = !a.Has("no-default-excludes");
  return d;
}

}  // namespace vp
