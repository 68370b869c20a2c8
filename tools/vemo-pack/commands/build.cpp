// vemo-pack build: the manifest and the bare stub into an uninstaller.
#include <stdio.h>

#include "commands/shared.h"
#include "manifest/manifest.h"
#include "packfile/build.h"
#include "platform/platform.h"
#include "platform/progress.h"

namespace vp {

namespace {

const Option kOptions[] = {
    {"stub", 0, OptionKind::value, "FILE",
     "the bare uninstall.exe (with no package of its own);\nby default the one installed with the tool\n"
     "(../share/vemo/uninstall.exe, or beside the tool)"},
    {"replace-package", 0, OptionKind::flag, nullptr,
     "a stub that carries a package is taken without it\n(never a signed one)"},
    {"output", 'o', OptionKind::value, "FILE", "the uninstaller to write; - writes it to standard output"},
    VEMO_CODEPAGE_OPTION(
        "the code page of the manifest's texts (default the\nmanifest's own \"codepage\", else " DEFAULT_CODE_PAGE ")"),
    {"werror", 0, OptionKind::flag, nullptr, "a warning stops the build as an error does"},
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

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

int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

extern const Command kBuildCommand = {
    "build",
    "writes an uninstaller: the bare stub with the manifest's package",
    "vemo-pack build MANIFEST [--stub uninstall.exe] -o OUT.exe [--codepage N] [--werror]",
    "Writes OUT.exe: a copy of the bare uninstaller with the package that the\n"
    "manifest (JSON, see docs/manifest.md) describes appended to it. The\n"
    "manifest is checked first, as lint checks it: each finding is printed\n"
    "with its place (file:line:column), and after an error nothing is written.\n"
    "OUT.exe is written to a temporary file first and then renamed, so it is\n"
    "never left half written; it must be a regular file (a symbolic link is\n"
    "followed), never the stub or the manifest. Sign OUT.exe afterwards: its\n"
    "length is a multiple of 8, so the signing tool appends its signature\n"
    "directly after the package, and the signature covers it. A signed stub\n"
    "is refused. A manifest named - is read from standard input.\n",
    kOptions,
    false,
    run,
};

namespace {

int run(const Invocation& a, std::string& out, std::string& err) {
  const std::string output = a.Value("output");
  if (a.operands.size() != 1) return Usage(err, "build takes one manifest", kBuildCommand);
  if (output.empty()) return Usage(err, "build needs -o OUT.exe", kBuildCommand);
  std::string stubPath = a.Value("stub");
  if (stubPath.empty()) {
    std::string looked;
    stubPath = installedStub(looked);
    if (stubPath.empty())
      return Usage(err, "build needs --stub: no installed uninstall.exe was found (looked for " + looked + ")",
                   kBuildCommand);
    if (!a.quiet) err += "vemo-pack: using the stub " + stubPath + "\n";
  }
  const bool toStdout = output == "-";
  if (toStdout && a.outIsTerminal) {
    err +=
        "vemo-pack: standard output is a terminal: the uninstaller is written only to a file or a pipe "
        "(-o - > uninstall.exe)\n";
    return kExitFile;
  }
  ManifestInput in;
  ManifestRead read;
  // The checks first, with no model beside their tables; the model is read
  // once they have passed and gone.
  read.keepModel = false;
  LintResult findings;
  int checked = CheckManifest(a, a.Has("werror"), in, read, findings, err);
  // Findings are printed under --quiet too: they are the author's to read.
  err += FindingsText(findings);
  if (checked != kExitOk) return checked;
  if (!read.complete) {
    // Lint passes only what reads whole; this is the belt to its braces.
    err += read.output.error + "\n";
    return kExitManifest;
  }
  std::string error;
  // The text's size stands in for the items: an item takes 16 bytes of
  // JSON or more.
  Progress progress(a.progress && !a.quiet, read.textSize / 16);
  progress.Step("reading the manifest");
  ManifestOutput manifest;
  if (!ReadManifestJson(read.document.root(), in, manifest)) {
    err += manifest.error + "\n";
    return kExitManifest;
  }
  // The document and its text have served: only the model goes on.
  read.document.Clear();
  std::string file, stub;
  if (!ReadWholeFile(stubPath, file, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  std::string why = PrepareStub(file, a.Has("replace-package"), stub);
  if (!why.empty()) {
    err += "vemo-pack: " + stubPath + ": " + why + "\n";
    return kExitFile;
  }
  std::string target;
  if (!toStdout) {
    std::vector<KeptFile> keep = {{stubPath, "the stub"}};
    if (a.operands[0] != "-") keep.push_back({a.operands[0], "the manifest"});
    why = OutputTarget(output, keep, target);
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
  progress.Step("writing " + output);
  if (!WriteFileAtomically(target, exe, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  if (!a.quiet) out += "wrote " + output + ": " + summary;
  return kExitOk;
}

}  // namespace

}  // namespace vp
