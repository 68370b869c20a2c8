// vemo-pack takeover: the built uninstaller in the place of the installer's
// own, in its Add/Remove Programs entry.
#include "commands/shared.h"

namespace vp {

namespace {

// Neither row marks its option as required: run itself checks for --entry, and --into may be left
// out.
const Option kOptions[] = {
    {"entry", 0, OptionKind::value, "NAME", "the entry's name, or its key path as diff names it"},
    {"into", 0, OptionKind::value, "DIR", "the folder to copy the uninstaller into (default: the product folder)"},
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

extern const Command kTakeoverCommand = {
    "takeover",
    "points an Add/Remove Programs entry at the built uninstaller",
    "vemo-pack takeover UNINSTALLER --entry NAME|KEY [--into DIR]",
    "Puts the uninstaller built from a captured manifest in the place of the\n"
    "installer's own: copies UNINSTALLER into the product folder (the entry's\n"
    "InstallLocation, else the folder of the program its UninstallString\n"
    "starts) or into DIR, and points the Add/Remove Programs entry's\n"
    "UninstallString at the copy and its QuietUninstallString at the copy\n"
    "with /SILENT; every other value of the entry stays. NAME is looked for\n"
    "under HKLM, then HKCU ...\\CurrentVersion\\Uninstall; a KEY is the path\n"
    "diff names. The captured manifest deletes the entry. Windows (or Wine)\n"
    "only.\n",
    kOptions,
    false,
    run,
};

namespace {

int run(const Invocation& a, std::string& out, std::string& err) {
  if (a.operands.size() != 1) return Usage(err, "takeover takes one file, the built uninstaller", kTakeoverCommand);
  // An --entry with an empty value is refused like one not given, since Value returns an empty
  // string for both.
  if (a.Value("entry").empty()) return Usage(err, "takeover needs --entry NAME", kTakeoverCommand);
  // Comes after the usage checks, so a wrong command line is reported as such on every build, and
  // before TakeOverEntry, so a build that cannot do the work changes nothing.
  if (!kCanRunInstallers) {
    err +=
        "vemo-pack: takeover changes the registry of the machine it runs on: run vemo-pack.exe on Windows or "
        "under Wine\n";
    return kExitNoPreview;
  }
  std::string placed, error;
  // Without --into the third argument is an empty string, which leaves the choice of folder to
  // TakeOverEntry. It gives back the path of the copy in placed.
  if (!TakeOverEntry(a.operands[0], a.Value("entry"), a.Value("into"), placed, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  out += "placed " + placed + "; the entry's UninstallString runs it\n";
  size_t slash = placed.find_last_of('\\');
  // Goes to err although the command succeeded, so out carries only the result. It is printed
  // under --quiet as well, because it names something that stays behind.
  err += "note: an uninstaller cannot remove the folder it runs from: " + placed.substr(0, slash) +
         " stays, and the uninstaller in it until the next restart deletes it (--into an existing folder "
         "outside the installation leaves no folder behind)\n";
  return kExitOk;
}

}  // namespace

}  // namespace vp
