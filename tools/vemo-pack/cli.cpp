#include "cli.h"

#include <stdlib.h>

#include "build.h"
#include "capture.h"
#include "manifest.h"
#include "package_file.h"
#include "platform.h"
#include "preview.h"
#include "report.h"

namespace vp {

namespace {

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
    "  6  a file cannot be read or written, or the stub is not a bare uninstaller\n"
    "  7  preview was asked of a build that cannot look at a Windows machine\n";

const char kOverview[] =
    "vemo-pack: writes, inspects and verifies the packages of uninstall.exe\n"
    "\n"
    "usage:\n"
    "  vemo-pack build MANIFEST --stub uninstall.exe -o OUT.exe [--codepage N]\n"
    "  vemo-pack inspect FILE.exe [--json] [--codepage N]\n"
    "  vemo-pack verify FILE.exe\n"
    "  vemo-pack preview FILE.exe [--json] [--codepage N] [--silent] [--noremove] [--answer yes|no]\n"
    "  vemo-pack snapshot -o FILE [--root DIR]... [--key ROOT\\PATH]... [--exclude PATTERN]...\n"
    "  vemo-pack diff BEFORE AFTER --product NAME [-o manifest.json] [--exclude PATTERN]...\n"
    "  vemo-pack capture --product NAME -o manifest.json [--root DIR]... -- INSTALLER [ARGS...]\n"
    "  vemo-pack help [COMMAND]      also: vemo-pack COMMAND --help\n"
    "\n"
    "Names and paths are bytes in the ANSI code page of the machine that runs\n"
    "the uninstaller; the manifest and the JSON output give them as text in\n"
    "Windows-1252 unless --codepage N names another single-byte code page.\n"
    "\n";

const char kBuildHelp[] =
    "vemo-pack build MANIFEST --stub uninstall.exe -o OUT.exe [--codepage N]\n"
    "\n"
    "Writes OUT.exe: a copy of the bare uninstaller with the package that the\n"
    "manifest (JSON, see docs/manifest.md) describes appended to it. A bad\n"
    "manifest is reported with its place (file:line:column, or the JSON path)\n"
    "and nothing is written. OUT.exe is written to a temporary file first and\n"
    "then renamed, so it is never left half written.\n"
    "\n"
    "  --stub FILE     the bare uninstall.exe (with no package of its own)\n"
    "  -o, --output F  the uninstaller to write\n"
    "  --codepage N    the code page of the manifest's texts (default 1252,\n"
    "                  or the manifest's own \"codepage\")\n";

const char kInspectHelp[] =
    "vemo-pack inspect FILE.exe [--json] [--codepage N]\n"
    "\n"
    "Prints everything the package of FILE.exe holds: where it sits, both\n"
    "layers, the header, each section's items in order and the registry tree\n"
    "with its flags, read exactly as the uninstaller reads them. --json prints\n"
    "it as a manifest that build takes back. A file whose package cannot be\n"
    "read is reported in words, with the uninstaller's status for it.\n";

const char kVerifyHelp[] =
    "vemo-pack verify FILE.exe\n"
    "\n"
    "Checks the trailer and both layers of FILE.exe's package. Exit code 0\n"
    "when the uninstaller will read it, otherwise 3, 4 or 5 with the reason.\n";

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
  bool json = false, help = false, silent = false, noRemove = false;
  std::string stub, output, answer;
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
    bool takesValue = arg == "--stub" || arg == "--output" || arg == "--codepage" || arg == "--answer";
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
    if (arg == "--silent") a.silent = true;
    if (arg == "--noremove") a.noRemove = true;
    if (arg == "--stub") a.stub = value;
    if (arg == "--output") a.output = value;
    if (arg == "--answer") {
      if (value != "yes" && value != "no") a.error = "--answer takes yes or no";
      a.answer = value;
    }
    if (arg == "--codepage" && !parseCodePage(value, a.codePage)) a.error = "--codepage takes a code page number";
  }
  if (a.error.empty() && a.codePage && !FindCodePage(a.codePage))
    a.error = "no table for code page " + std::to_string(a.codePage) + " (known: " + SupportedCodePages() + ")";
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

// Reads the file's package; on failure says why on `err` and gives the exit code.
int readPackage(const std::string& path, PackageFile& file, std::string& err) {
  std::string bytes, error;
  if (!ReadWholeFile(path, bytes, error)) {
    file = PackageFile();
    file.reason = error;
  } else {
    file = ReadPackageBytes(bytes);
  }
  if (file.status == ReadStatus::ok) return kExitOk;
  err += path + ": " + StatusName(file.status) + ": " + file.reason + "\n  the uninstaller would stop with \"" +
         UninstallerMessage(file.status) + "\"\n";
  return exitFor(file.status);
}

int build(const Args& a, std::string& out, std::string& err) {
  if (a.positional.size() != 1) return usage(err, "build takes one manifest", kBuildHelp);
  if (a.stub.empty()) return usage(err, "build needs --stub", kBuildHelp);
  if (a.output.empty()) return usage(err, "build needs -o OUT.exe", kBuildHelp);
  ManifestInput in;
  in.fileName = a.positional[0];
  in.codePage = a.codePage;
  std::string error;
  if (!ReadWholeFile(in.fileName, in.text, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  ManifestOutput manifest;
  if (!ParseManifest(in, manifest)) {
    err += manifest.error + "\n";
    return kExitManifest;
  }
  for (const std::string& w : manifest.warnings) err += "warning: " + w + "\n";
  std::string stub;
  if (!ReadWholeFile(a.stub, stub, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  if (const char* why = CheckStub(stub)) {
    err += "vemo-pack: " + a.stub + ": " + why + "\n";
    return kExitFile;
  }
  std::string exe;
  if (!BuildUninstallerFile(stub, manifest.model, exe, error)) {
    err += in.fileName + ": " + error + "\n";
    return kExitManifest;
  }
  if (!WriteFileAtomically(a.output, exe, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  out += "wrote " + a.output + ": " + std::to_string(exe.size()) + " bytes, a package of " +
         std::to_string(exe.size() - stub.size() - 4) + " bytes at offset " + std::to_string(stub.size()) + "\n";
  return kExitOk;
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
  const CodePage& cp = *FindCodePage(a.codePage ? a.codePage : kDefaultCodePage);
  out +=
      a.json ? ManifestJson(decoded.model, cp, &file, decoded.notes) : InspectText(a.positional[0], file, decoded, cp);
  return kExitOk;
}

int verify(const Args& a, std::string& out, std::string& err) {
  if (a.positional.size() != 1) return usage(err, "verify takes one file", kVerifyHelp);
  PackageFile file;
  int code = readPackage(a.positional[0], file, err);
  if (code != kExitOk) return code;
  out += a.positional[0] + ": ok: a package of " + std::to_string(file.blockSize) + " bytes at offset " +
         std::to_string(file.offset) + "; both layers verify\n";
  return kExitOk;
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
  return PreviewCommand(options, out, err);
}

}  // namespace

int VemoPack(const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::string help = std::string(kOverview) + kExitCodes;
  if (args.empty()) {
    err += help;
    return kExitUsage;
  }
  const std::string& command = args[0];
  if (command == "help" || command == "--help" || command == "-h") {
    std::string topic = args.size() > 1 ? args[1] : "";
    const char* text = topic == "build"     ? kBuildHelp
                       : topic == "inspect" ? kInspectHelp
                       : topic == "verify"  ? kVerifyHelp
                       : topic == "preview" ? kPreviewHelp
                       : topic == "snapshot" ? kSnapshotHelp
                       : topic == "diff"     ? kDiffHelp
                       : topic == "capture"  ? kCaptureHelp
                                            : nullptr;
    if (!topic.empty() && !text) return usage(err, "no command " + topic, help.c_str());
    out += text ? std::string(text) + "\n" + kExitCodes : help;
    return kExitOk;
  }
  static const char* const kBuildOptions[] = {"--stub", "--output", "--codepage", nullptr};
  static const char* const kInspectOptions[] = {"--json", "--codepage", nullptr};
  static const char* const kVerifyOptions[] = {nullptr};
  static const char* const kPreviewOptions[] = {"--json", "--codepage", "--silent", "--noremove", "--answer", nullptr};
  struct Command {
    const char* name;
    const char* const* options;
    const char* help;
    int (*run)(const Args&, std::string&, std::string&);
  };
  static const Command kCommands[] = {{"build", kBuildOptions, kBuildHelp, build},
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
    if (a.help) {
      out += std::string(c.help) + "\n" + kExitCodes;
      return kExitOk;
    }
    if (!a.error.empty()) return usage(err, a.error, c.help);
    return c.run(a, out, err);
  }
  return usage(err, "unknown command " + command, help.c_str());
}

}  // namespace vp
