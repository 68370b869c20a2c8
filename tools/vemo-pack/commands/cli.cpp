/*
 * Sends a command line to the command it names: VemoPack looks the first word up in kCommands,
 * lets ParseOptions read the rest by that command's row, and calls the row's run function. The
 * general help is built from the same table, so a row listed there can be both found and shown.
 * Help is itself such a row.
 */
#include "commands/cli.h"

#include "commands/command.h"
#include "platform/codepage.h"
#include "platform/version.h"

namespace vp {

// One row per command, each in its own file.
extern const Command kBuildCommand, kLintCommand, kInspectCommand, kVerifyCommand, kPreviewCommand;
extern const Command kSnapshotCommand, kDiffCommand, kCaptureCommand, kTakeoverCommand;

namespace {

// Declared ahead because the table and help() refer to the row, while the row needs help().
extern const Command kHelpCommand;

// The order here is the order in the help. The loops below have no count and stop at the null
// entry, so it must stay last.
const Command* const kCommands[] = {
    &kBuildCommand, &kLintCommand,    &kInspectCommand,  &kVerifyCommand, &kPreviewCommand, &kSnapshotCommand,
    &kDiffCommand,  &kCaptureCommand, &kTakeoverCommand, &kHelpCommand,   nullptr,
};

const Command* findCommand(const std::string& name) {
  for (const Command* const* c = kCommands; *c; ++c)
    if (name == (*c)->name) return *c;
  return nullptr;
}

std::string overview() {
  std::string text =
      "vemo-pack: writes, inspects and verifies the packages of uninstall.exe\n"
      "\n"
      "commands:\n";
  for (const Command* const* c = kCommands; *c; ++c) {
    std::string name = (*c)->name;
    // Pads the name to ten columns: "diff" gets six spaces. A name of ten or more gets one, which
    // also keeps the unsigned subtraction from wrapping.
    text += "  " + name + std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') + (*c)->summary + "\n";
  }
  text += "\nusage:\n";
  for (const Command* const* c = kCommands; *c; ++c) {
    std::string synopsis = (*c)->synopsis;
    // Shows only the first line of a synopsis; without a line break find gives npos and substr
    // takes it whole.
    text += "  " + synopsis.substr(0, synopsis.find('\n')) + "\n";
  }
  text +=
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
  return text + kExitCodes;
}

int unknownCommand(const std::string& name, std::string& err) {
  return Usage(err, "unknown command " + name, overview());
}

// Holds just the closing row, as help has no options of its own.
const Option kHelpOptions[] = {
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

int help(const Invocation& a, std::string& out, std::string& err) {
  if (a.operands.size() > 1) return Usage(err, "help takes one command", kHelpCommand);
  if (a.operands.empty()) {
    out += overview();
    return kExitOk;
  }
  const Command* c = findCommand(a.operands[0]);
  if (!c) return unknownCommand(a.operands[0], err);
  out += CommandHelp(*c);
  return kExitOk;
}

const Command kHelpCommand = {
    "help",
    "the list of commands, or one command's help",
    "vemo-pack help [COMMAND]      also: vemo-pack COMMAND --help",
    "Without COMMAND: the commands, how each is called, and the exit codes.\n",
    kHelpOptions,
    false,
    help,
};

}  // namespace

int VemoPack(const std::vector<std::string>& args, std::string& out, std::string& err, Terminals terminals) {
  if (args.empty()) {
    // Calling without arguments is a usage error, so the text goes to err; "help" puts the same
    // text in out and succeeds.
    err += overview();
    return kExitUsage;
  }
  std::string name = args[0];
  if (name == "--version") {
    out += std::string("vemo-pack ") + kToolVersion + "\nwrites uninstall packages of format " + kPackageFormat + "\n";
    return kExitOk;
  }
  // Only the name is replaced, so "--help diff" works like "help diff".
  if (name == "--help" || name == "-h") name = "help";
  const Command* command = findCommand(name);
  if (!command) return unknownCommand(name, err);
  Invocation a;
  a.progress = terminals.err;
  a.outIsTerminal = terminals.out;
  std::string error;
  bool parsed = ParseOptions(*command, std::vector<std::string>(args.begin() + 1, args.end()), kCommands, a, error);
  // Tested before the parse result, so a request for help that was read wins over an error in the
  // same line.
  if (a.help) {
    out += CommandHelp(*command);
    return kExitOk;
  }
  if (!parsed) return Usage(err, error, *command);
  // The list is the answer here; the whole help would bury it.
  if (a.codePage && !FindCodePage(a.codePage)) {
    err +=
        "vemo-pack: no table for code page " + std::to_string(a.codePage) + " (known: " + SupportedCodePages() + ")\n";
    return kExitUsage;
  }
  return command->run(a, out, err);
}

}  // namespace vp
