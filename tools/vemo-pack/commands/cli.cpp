#include "commands/cli.h"

#include <stdlib.h>

#include "packfile/build.h"
#include "snapshot/capture.h"
#include "manifest/lint.h"
#include "manifest/manifest.h"
#include "packfile/package_file.h"
#include "platform/platform.h"
#include "preview/preview.h"
#include "platform/progress.h"
#include "packfile/report.h"
#include "packfile/signature.h"
#include "platform/version.h"

namespace vp {

namespace {

#ifdef _WIN32
#define DEFAULT_CODE_PAGE "this machine's ANSI code page"
#else
#define DEFAULT_CODE_PAGE "1252"
#endif

const char kExitCodes[] =
    "exit codes:\n"
    "  0  done\n"
    "  1  the command line is wrong\n"
    "  2  the manifest is not valid (the message names the place)\n"
    "  3  the package cannot be read: no such file, or no room for the trailer\n"
    "     (the uninstaller would say \"Couldn't read uninstallation information.\")\n"
    "  4  bad offset: the trailer points past the end of the file\n"
    "     (the uninstaller would say \"Out of memory.\")\n"
    "  5  a layer is too short or its sums do not match\n"
    "     (the uninstaller would say \"Uninstallation information corrupt.\")\n"
    "  6  a file cannot be read or written, the output is not a regular file,\n"
    "     or the stub is not a bare uninstaller\n"
    "  7  preview, capture, or a snapshot of keys or of the default places was\n"
    "     asked of a build that cannot look at a Windows machine\n"
    "  8  verify: the file was changed since it was signed, or its signature\n"
    "     cannot be read\n"
    "  9  verify: the package lies outside what the signature covers: anyone\n"
    "     can change what it deletes\n"
    " 10  verify --ca: the signer's chain does not lead to the CA given\n"
    " 11  verify: the signature could not be checked (vemo-pack.exe without\n"
    "     the system's crypto libraries)\n";

const char kOverview[] =
    "vemo-pack: writes, inspects and verifies the packages of uninstall.exe\n"
    "\n"
    "usage:\n"
    "  vemo-pack build MANIFEST [--stub uninstall.exe] -o OUT.exe [--codepage N] [--werror]\n"
    "  vemo-pack lint MANIFEST [--json] [--codepage N] [--werror]\n"
    "  vemo-pack inspect FILE.exe [--json] [--codepage N]\n"
    "  vemo-pack verify FILE.exe [--ca CA.pem]\n"
    "  vemo-pack preview FILE.exe [--json] [--codepage N] [--silent] [--noremove] [--answer yes|no]\n"
    "  vemo-pack snapshot -o FILE [--root DIR]... [--key ROOT\\PATH]... [--exclude PATTERN]...\n"
    "  vemo-pack diff BEFORE AFTER --product NAME [-o manifest.json] [--exclude PATTERN]...\n"
    "  vemo-pack capture --product NAME -o manifest.json [--root DIR]... -- INSTALLER [ARGS...]\n"
    "  vemo-pack help [COMMAND]      also: vemo-pack COMMAND --help\n"
    "  vemo-pack --version\n"
    "\n"
    "Every command takes --quiet (-q): no notes, no progress. Progress of long\n"
    "work is shown only when stderr is a terminal.\n"
    "\n"
    "Names and paths are bytes in the ANSI code page of the machine that runs\n"
    "the uninstaller; the manifest and the JSON output give them as text in\n"
    "the code page --codepage N names (any Windows ANSI or OEM code page,\n"
    "932, 936, 949 and 950 included; by default " DEFAULT_CODE_PAGE
    ").\n"
    "\n";

const char kBuildHelp[] =
    "vemo-pack build MANIFEST [--stub uninstall.exe] -o OUT.exe [--codepage N] [--werror]\n"
    "\n"
    "Writes OUT.exe: a copy of the bare uninstaller with the package that the\n"
    "manifest (JSON, see docs/manifest.md) describes appended to it. The\n"
    "manifest is checked first, as lint checks it: each finding is printed\n"
    "with its place (file:line:column), and after an error nothing is written.\n"
    "OUT.exe is written to a temporary file first and then renamed, so it is\n"
    "never left half written; it must be a regular file (a symbolic link is\n"
    "followed), never the stub or the manifest. Sign OUT.exe afterwards: its\n"
    "length is a multiple of 8, so the signing tool appends its signature\n"
    "directly after the package, and the signature covers it. A signed stub\n"
    "is refused.\n"
    "\n"
    "  MANIFEST        the manifest; - reads it from standard input\n"
    "  --stub FILE     the bare uninstall.exe (with no package of its own);\n"
    "                  by default the one installed with the tool\n"
    "                  (../share/vemo/uninstall.exe, or beside the tool)\n"
    "  --replace-package  a stub that carries a package is taken without it\n"
    "                  (never a signed one)\n"
    "  -o, --output F  the uninstaller to write; - writes it to standard output\n"
    "  --codepage N    the code page of the manifest's texts (default the\n"
    "                  manifest's own \"codepage\", else " DEFAULT_CODE_PAGE
    ")\n"
    "  --werror        a warning stops the build as an error does\n";

const char kLintHelp[] =
    "vemo-pack lint MANIFEST [--json] [--codepage N] [--werror]\n"
    "\n"
    "Checks a manifest and writes nothing: every fault that build refuses and\n"
    "every mistake that would make the uninstaller do harm or nothing, one per\n"
    "line, as FILE:LINE:COLUMN: error: ... or ...: warning: ..., at the JSON\n"
    "value concerned (its JSON path begins the message). Exit code 2 when\n"
    "there is an error, otherwise 0. A manifest named - is read from standard\n"
    "input.\n"
    "\n"
    "  --json          the findings as a JSON list of {file, line, column,\n"
    "                  severity, message, path}\n"
    "  --codepage N    as for build\n"
    "  --werror        warnings count as errors\n";

const char kInspectHelp[] =
    "vemo-pack inspect FILE.exe [--json] [--codepage N]\n"
    "\n"
    "Prints everything the package of FILE.exe holds: where it sits, both\n"
    "layers, the header, each section's items in order and the registry tree\n"
    "with its flags, read exactly as the uninstaller reads them. --json prints\n"
    "it as a manifest that build takes back. A file whose package cannot be\n"
    "read is reported in words, with the uninstaller's status for it.\n";

const char kVerifyHelp[] =
    "vemo-pack verify FILE.exe [--ca CA.pem]\n"
    "\n"
    "Checks the trailer and both layers of FILE.exe's package as the\n"
    "uninstaller reads them (3, 4 or 5 when it could not), then its\n"
    "Authenticode signature: the file's digest computed again with the\n"
    "algorithm the signature names (all but the checksum, the security\n"
    "directory entry and the certificate table) and compared with the signed\n"
    "one, and the PKCS#7 signature over it checked; the signer is named.\n"
    "  not signed                         0, with a note\n"
    "  signed, unchanged, covering the package   0\n"
    "  changed since signing              8\n"
    "  package outside the signature      9 (anyone can change what it deletes)\n"
    "\n"
    "  --ca FILE       also follow the signer's chain to a certificate of FILE\n"
    "                  (PEM), as osslsigncode verify -CAfile does; 10 when it\n"
    "                  does not lead there\n";

const char kPreviewHelp[] =
    "vemo-pack preview FILE.exe [--json] [--codepage N] [--silent] [--noremove] [--answer yes|no]\n"
    "\n"
    "Shows what running FILE.exe would do on this machine now, and changes\n"
    "nothing: the uninstaller's own removal code runs against a layer that\n"
    "reads the machine and records every change instead of making it. For\n"
    "each item: present or gone, what would happen to it and why. After a run\n"
    "it lists what is still there. Windows (or Wine) only: vemo-pack.exe.\n"
    "\n"
    "  --silent        as a run with /SILENT (no questions, no backups restored)\n"
    "  --noremove      as a run with /NOREMOVE (the uninstaller stays)\n"
    "  --answer yes|no the answer given to the backup question and to every\n"
    "                  shared-file prompt (default yes)\n"
    "  --json          the same as JSON\n";

struct Args {
  std::vector<std::string> positional;
  bool json = false, help = false, silent = false, noRemove = false, quiet = false, replacePackage = false;
  bool werror = false;
  bool progress = false;       // stderr is a terminal
  bool outIsTerminal = false;  // and stdout
  std::string stub, output, answer, ca;
  unsigned codePage = 0;
  std::string error;
};

bool parseCodePage(const std::string& text, unsigned& out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = (unsigned)atoi(text.c_str());
  return out != 0;
}

Args parse(const std::vector<std::string>& args, size_t from, const char* const* allowed) {
  Args a;
  auto isAllowed = [&](const std::string& opt) {
    for (const char* const* p = allowed; *p; ++p)
      if (opt == *p) return true;
    return false;
  };
  for (size_t i = from; i < args.size() && a.error.empty(); ++i) {
    std::string arg = args[i];
    std::string spelled;  // as the user wrote it, for the messages
    std::string value;
    bool hasValue = false;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      hasValue = true;
    }
    if (arg == "-h" || arg == "--help") {
      a.help = true;
      continue;
    }
    if (arg == "--quiet" || arg == "-q") {
      a.quiet = true;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      a.positional.push_back(arg);
      continue;
    }
    spelled = arg;
    if (arg == "-o") arg = "--output";
    if (!isAllowed(arg)) {
      a.error = "unknown option " + spelled;
      break;
    }
    bool takesValue = arg == "--stub" || arg == "--output" || arg == "--codepage" || arg == "--answer" || arg == "--ca";
    if (takesValue && !hasValue) {
      if (i + 1 >= args.size()) {
        a.error = spelled + " needs a value";
        break;
      }
      value = args[++i];
    } else if (!takesValue && hasValue) {
      a.error = spelled + " takes no value";
      break;
    }
    if (arg == "--json") a.json = true;
    if (arg == "--werror") a.werror = true;
    if (arg == "--silent") a.silent = true;
    if (arg == "--noremove") a.noRemove = true;
    if (arg == "--replace-package") a.replacePackage = true;
    if (arg == "--stub") a.stub = value;
    if (arg == "--output") a.output = value;
    if (arg == "--ca") a.ca = value;
    if (arg == "--answer") {
      if (value != "yes" && value != "no") a.error = "--answer takes yes or no";
      a.answer = value;
    }
    if (arg == "--codepage" && !parseCodePage(value, a.codePage)) a.error = "--codepage takes a code page number";
  }
  return a;
}

int usage(std::string& err, const std::string& message, const char* help) {
  err += "vemo-pack: " + message + "\n\n" + help;
  return kExitUsage;
}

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

// Reads the file's package (the header, the trailer and the block, never
// the whole file); on failure says why on `err` and gives the exit code.
int readPackage(const std::string& path, PackageFile& file, std::string& err) {
  file = ReadPackageFile(path);
  if (file.status == ReadStatus::ok) return kExitOk;
  std::string status = std::string(StatusName(file.status)) + ": " + file.reason;
  std::string none;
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

// Reads the manifest (a file, or standard input for -) and checks it; on
// failure says why on `err` and gives the exit code.
int checkManifest(const Args& a, ManifestInput& in, LintResult& findings, std::string& err) {
  const bool fromStdin = a.positional[0] == "-";
  in.fileName = fromStdin ? "<stdin>" : a.positional[0];
  in.codePage = a.codePage;
  std::string error;
  if (!(fromStdin ? ReadStandardInput(in.text, error) : ReadWholeFile(in.fileName, in.text, error))) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  findings = LintManifest(in, a.werror);
  return findings.errors ? kExitManifest : kExitOk;
}

// The stub build takes when none is given: the one installed with the tool,
// in ../share/vemo beside bin/, or beside the tool itself (vemo-pack.exe sits
// with uninstall.exe).
std::string installedStub(std::string& looked) {
  std::string self = OwnExecutablePath();
  size_t slash = self.find_last_of("/\\");
  if (slash == std::string::npos) return "";
  std::string dir = self.substr(0, slash), sep = self.substr(slash, 1);
  const std::string candidates[] = {dir + sep + ".." + sep + "share" + sep + "vemo" + sep + "uninstall.exe",
                                    dir + sep + "uninstall.exe"};
  for (const std::string& c : candidates) {
    looked += (looked.empty() ? "" : " or ") + c;
    FILE* f = fopen(c.c_str(), "rb");
    if (f) {
      fclose(f);
      return c;
    }
  }
  return "";
}

int build(const Args& a, std::string& out, std::string& err) {
  if (a.positional.size() != 1) return usage(err, "build takes one manifest", kBuildHelp);
  if (a.output.empty()) return usage(err, "build needs -o OUT.exe", kBuildHelp);
  std::string stubPath = a.stub;
  if (stubPath.empty()) {
    std::string looked;
    stubPath = installedStub(looked);
    if (stubPath.empty())
      return usage(err, "build needs --stub: no installed uninstall.exe was found (looked for " + looked + ")",
                   kBuildHelp);
    if (!a.quiet) err += "vemo-pack: using the stub " + stubPath + "\n";
  }
  const bool toStdout = a.output == "-";
  if (toStdout && a.outIsTerminal) {
    err +=
        "vemo-pack: standard output is a terminal: the uninstaller is written only to a file or a pipe "
        "(-o - > uninstall.exe)\n";
    return kExitFile;
  }
  ManifestInput in;
  LintResult findings;
  int checked = checkManifest(a, in, findings, err);
  // Findings are printed under --quiet too: they are the author's to read.
  err += FindingsText(findings);
  if (checked != kExitOk) return checked;
  std::string error;
  // Until the manifest is parsed its size stands in for its items: an item
  // takes 16 bytes of JSON or more.
  Progress progress(a.progress && !a.quiet, in.text.size() / 16);
  progress.Step("reading the manifest");
  ManifestOutput manifest;
  if (!ParseManifest(in, manifest)) {
    err += manifest.error + "\n";
    return kExitManifest;
  }
  std::string file, stub;
  if (!ReadWholeFile(stubPath, file, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  std::string why = PrepareStub(file, a.replacePackage, stub);
  if (!why.empty()) {
    err += "vemo-pack: " + stubPath + ": " + why + "\n";
    return kExitFile;
  }
  std::string target;
  if (!toStdout) {
    std::vector<KeptFile> keep = {{stubPath, "the stub"}};
    if (a.positional[0] != "-") keep.push_back({a.positional[0], "the manifest"});
    why = OutputTarget(a.output, keep, target);
    if (!why.empty()) {
      err += "vemo-pack: " + why + "; nothing written\n";
      return kExitFile;
    }
  }
  const Model& m = manifest.model;
  progress.Step("encoding " +
                std::to_string(m.shared.size() + m.backups.size() + m.files.size() + m.directories.size()) + " items");
  std::string exe;
  BuildInfo info;
  if (!BuildUninstallerFile(stub, manifest.model, exe, error, &info)) {
    err += in.fileName + ": " + error + "\n";
    return kExitManifest;
  }
  std::string summary = std::to_string(exe.size()) + " bytes, a package of " + std::to_string(info.blockSize) +
                        " bytes at offset " + std::to_string(info.blockOffset) + "\n";
  if (toStdout) {
    out += exe;
    if (!a.quiet) err += "vemo-pack: wrote the uninstaller to standard output: " + summary;
    return kExitOk;
  }
  progress.Step("writing " + a.output);
  if (!WriteFileAtomically(target, exe, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  if (!a.quiet) out += "wrote " + a.output + ": " + summary;
  return kExitOk;
}

int lint(const Args& a, std::string& out, std::string& err) {
  if (a.positional.size() != 1) return usage(err, "lint takes one manifest", kLintHelp);
  ManifestInput in;
  LintResult findings;
  int checked = checkManifest(a, in, findings, err);
  if (checked != kExitFile) out += a.json ? FindingsJson(findings) : FindingsText(findings);
  return checked;
}

int inspect(const Args& a, std::string& out, std::string& err) {
  if (a.positional.size() != 1) return usage(err, "inspect takes one file", kInspectHelp);
  PackageFile file;
  int code = readPackage(a.positional[0], file, err);
  if (code != kExitOk) return code;
  Decoded decoded = DecodePackageText(file.text);
  decoded.model.hasLayers = true;
  decoded.model.outer = {file.outer.step, file.outer.base};
  decoded.model.inner = {file.inner.step, file.inner.base};
  const CodePage& cp = *FindCodePage(a.codePage ? a.codePage : DefaultCodePage());
  if (!a.json) {
    out += InspectText(a.positional[0], file, decoded, cp, a.codePage == 0);
    return kExitOk;
  }
  std::string json, error;
  json = ManifestJson(decoded.model, cp, &file, decoded.notes, &error);
  if (json.empty()) {
    err += a.positional[0] + ": " + error + "; no manifest in code page " + std::to_string(cp.number) +
           " holds these bytes (inspect without --json shows them)\n";
    return kExitManifest;
  }
  out += json;
  return kExitOk;
}

// A file whose package the uninstaller cannot read may still carry one
// where a writer that ignores signatures puts it: behind the certificate
// table or inside it, where the signature does not reach.
bool packageOutsideSignature(const std::string& path, const PackageFile& file, std::string& err) {
  if (!file.namesTable) return false;
  InputFile f;
  std::string error;
  if (!f.Open(path, error)) return false;
  PackageFile old = ReadPackageAtFileEnd(f);
  if (old.status != ReadStatus::ok) return false;
  bool inside = (uint64_t)file.tableOffset + file.tableSize == file.fileSize;
  err += path +
         ": the package lies outside what the signature covers: anyone can change what it deletes\n  a "
         "package of " +
         std::to_string(old.blockSize) + " bytes at offset " + std::to_string(old.offset) +
         (inside ? " inside the certificate table" : " after the certificate table") + " (" +
         std::to_string(file.tableSize) + " bytes at " + std::to_string(file.tableOffset) +
         "), which the signature's digest leaves out\n  build from the bare uninstall.exe, then sign (see "
         "\"Signing\" in the README)\n";
  return true;
}

int verify(const Args& a, std::string& out, std::string& err) {
  if (a.positional.size() != 1) return usage(err, "verify takes one file", kVerifyHelp);
  const std::string& path = a.positional[0];
  PackageFile file = ReadPackageFile(path);
  if (file.status != ReadStatus::ok) {
    if (packageOutsideSignature(path, file, err)) return kExitOutsideSignature;
    return readPackage(path, file, err);
  }
  std::string package = path + ": ok: a package of " + std::to_string(file.blockSize) + " bytes at offset " +
                        std::to_string(file.offset) + "; both layers verify\n";
  if (!file.signedFile) {
    if (!a.quiet)
      out += package +
             "  not signed: nothing vouches for who wrote it (sign it after build; see \"Signing\" in the "
             "README)\n";
    return kExitOk;
  }
  InputFile f;
  std::string error;
  PeImage image;
  if (!f.Open(path, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  std::string head = ReadFileHead(f);
  if (const char* what = ParsePe(head, image)) {
    err += path + ": " + what + "\n";
    return kExitBadSignature;
  }
  SignatureCheck check = CheckSignature(f, image, file.tableOffset, file.tableSize, a.ca);
  std::string signer = check.signer.empty() ? "" : " by " + check.signer;
  std::string digest = check.digest.empty() ? "" : " (" + check.digest + ")";
  switch (check.verdict) {
    case SignatureVerdict::intact:
      if (!a.quiet)
        out += package + "  signed" + signer + digest +
               ": unchanged since signing; the signature covers the program, the package and its trailer\n  " +
               check.detail + "\n";
      return kExitOk;
    case SignatureVerdict::untrusted:
      err += path + ": signed" + signer + digest + ", unchanged since signing, but " + check.detail + "\n";
      return kExitUntrusted;
    case SignatureVerdict::changed:
      err += path + ": changed since it was signed" + signer + ": " + check.detail +
             "\n  the uninstaller would act on a package no signature vouches for\n";
      return kExitBadSignature;
    case SignatureVerdict::unreadable:
      err += path + ": a certificate table ends the file, but " + check.detail + "\n";
      return kExitBadSignature;
    case SignatureVerdict::notChecked:
      err += package +
             "  a certificate table ends the file and the package lies in front of it, but the "
             "signature was not checked: " +
             check.detail + "\n";
      return kExitSignatureUnchecked;
  }
  return kExitBadSignature;
}

int preview(const Args& a, std::string& out, std::string& err) {
  if (a.positional.size() != 1) return usage(err, "preview takes one file", kPreviewHelp);
  PreviewOptions options;
  options.file = a.positional[0];
  options.json = a.json;
  options.codePage = a.codePage;
  options.silent = a.silent;
  options.noRemove = a.noRemove;
  options.answerYes = a.answer != "no";
  // Counting the items costs a read of the package, so only a terminal,
  // where the line is shown, pays for it.
  size_t items = 0;
  if (a.progress && !a.quiet) {
    PackageFile file = ReadPackageFile(options.file);
    if (file.status == ReadStatus::ok) {
      const Model m = DecodePackageText(file.text).model;
      items = m.shared.size() + m.backups.size() + m.files.size() + m.directories.size();
    }
  }
  Progress progress(a.progress && !a.quiet, items);
  progress.Step("previewing " + std::to_string(items) + " items of " + options.file);
  return PreviewCommand(options, out, err);
}

}  // namespace

int VemoPack(const std::vector<std::string>& args, std::string& out, std::string& err, Terminals terminals) {
  std::string help = std::string(kOverview) + kExitCodes;
  if (args.empty()) {
    err += help;
    return kExitUsage;
  }
  const std::string& command = args[0];
  if (command == "--version") {
    out += std::string("vemo-pack ") + kToolVersion + "\nwrites uninstall packages of format " + kPackageFormat + "\n";
    return kExitOk;
  }
  if (command == "help" || command == "--help" || command == "-h") {
    std::string topic = args.size() > 1 ? args[1] : "";
    const char* text = topic == "build"      ? kBuildHelp
                       : topic == "lint"     ? kLintHelp
                       : topic == "inspect"  ? kInspectHelp
                       : topic == "verify"   ? kVerifyHelp
                       : topic == "preview"  ? kPreviewHelp
                       : topic == "snapshot" ? kSnapshotHelp
                       : topic == "diff"     ? kDiffHelp
                       : topic == "capture"  ? kCaptureHelp
                                             : nullptr;
    if (!topic.empty() && !text) return usage(err, "no command " + topic, help.c_str());
    out += text ? std::string(text) + "\n" + kExitCodes : help;
    return kExitOk;
  }
  static const char* const kBuildOptions[] = {"--stub",   "--output", "--codepage", "--replace-package",
                                              "--werror", nullptr};
  static const char* const kLintOptions[] = {"--json", "--codepage", "--werror", nullptr};
  static const char* const kInspectOptions[] = {"--json", "--codepage", nullptr};
  static const char* const kVerifyOptions[] = {"--ca", nullptr};
  static const char* const kPreviewOptions[] = {"--json", "--codepage", "--silent", "--noremove", "--answer", nullptr};
  struct Command {
    const char* name;
    const char* const* options;
    const char* help;
    int (*run)(const Args&, std::string&, std::string&);
  };
  static const Command kCommands[] = {{"build", kBuildOptions, kBuildHelp, build},
                                      {"lint", kLintOptions, kLintHelp, lint},
                                      {"inspect", kInspectOptions, kInspectHelp, inspect},
                                      {"verify", kVerifyOptions, kVerifyHelp, verify},
                                      {"preview", kPreviewOptions, kPreviewHelp, preview}};
  // These parse their own options: repeated roots and the installer's command line.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "snapshot") return SnapshotCommand(rest, out, err);
  if (command == "diff") return DiffCommand(rest, out, err);
  if (command == "capture") return CaptureCommand(rest, out, err);
  for (const Command& c : kCommands) {
    if (command != c.name) continue;
    Args a = parse(args, 1, c.options);
    a.progress = terminals.err;
    a.outIsTerminal = terminals.out;
    if (a.help) {
      out += std::string(c.help) + "\n" + kExitCodes;
      return kExitOk;
    }
    if (!a.error.empty()) return usage(err, a.error, c.help);
    // The list is the answer here; the whole help would bury it.
    if (a.codePage && !FindCodePage(a.codePage)) {
      err += "vemo-pack: no table for code page " + std::to_string(a.codePage) + " (known: " + SupportedCodePages() +
             ")\n";
      return kExitUsage;
    }
    return c.run(a, out, err);
  }
  return usage(err, "unknown command " + command, help.c_str());
}

}  // namespace vp
