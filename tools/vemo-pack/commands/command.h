// The shape of a vemo-pack command: a row {name, one-line help, synopsis,
// description, options, function}, and the one option parser that reads
// every command's line from its options. Each command's row lives in its own
// file (commands/build.cpp, ...) beside its help text; commands/cli.cpp holds
// the table of them. An option is one row of its command's Option list, read
// back by its long name.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "commands/cli.h"

namespace vp {

#ifdef _WIN32
#define DEFAULT_CODE_PAGE "this machine's ANSI code page"
#else
#define DEFAULT_CODE_PAGE "1252"
#endif

enum class OptionKind {
  flag,      // --json
  value,     // --stub FILE, --stub=FILE; given twice, the last one counts
  list,      // --root DIR, as often as wanted
  codePage,  // --codepage N: a number, and a table for it
  choice,    // --answer yes|no: one of the words `value` lists, split by '|'
};

struct Option {
  const char* name;  // long name without the dashes: "output"
  char shortName;    // 'o', or 0
  OptionKind kind;
  const char* value;  // what the help shows after the option: "FILE"; for a choice the words, "yes|no"
  const char* help;   // lines for the help; '\n' breaks them
};

// One command line, read.
struct Invocation {
  std::vector<std::string> operands;  // the words that are no option, those after "--" included
  std::vector<std::string> command;   // after "--", for a command whose row takes one (capture)
  bool help = false;
  bool quiet = false;          // -q, --quiet: no notes, no progress
  unsigned codePage = 0;       // --codepage, 0 when not given
  bool progress = false;       // stderr is a terminal
  bool outIsTerminal = false;  // and stdout

  bool Has(const char* name) const;
  // The last value given, or "".
  std::string Value(const char* name) const;
  const std::vector<std::string>& Values(const char* name) const;

  // Filled by the parser: each option given, by its long name, with its values.
  std::vector<std::pair<std::string, std::vector<std::string>>> given;
};

struct Command {
  const char* name;
  const char* summary;      // one line, for the overview's list
  const char* synopsis;     // "vemo-pack build MANIFEST [--stub uninstall.exe] -o OUT.exe ..."
  const char* description;  // the paragraphs between the synopsis and the options
  const Option* options;    // ends with a row whose name is null
  // When set, what follows "--" is a program to run ("INSTALLER [ARGS...]"),
  // kept in Invocation::command; otherwise it is more operands.
  bool takesCommand;
  int (*run)(const Invocation&, std::string& out, std::string& err);
};

// The options every command takes, before its own.
extern const Option kCommonOptions[];
// The same --codepage row for every command that has texts to read or write.
#define VEMO_CODEPAGE_OPTION(help) \
  { "codepage", 0, OptionKind::codePage, "N", help }

// Reads args (after the command's name) by the command's options. False with
// the message in `error` when an option is unknown or wrongly given; the
// same wording for every command. `others` are all the commands, so that an
// option of another one is named as such.
bool ParseOptions(const Command& command, const std::vector<std::string>& args, const Command* const* others,
                  Invocation& invocation, std::string& error);

// The command's synopsis, description and options; CommandHelp adds the
// exit codes, as `help X` and `X --help` print it.
std::string CommandText(const Command& command);
std::string CommandHelp(const Command& command);

extern const char kExitCodes[];

// "vemo-pack: MESSAGE", a blank line and `help` on `err`; the usage exit code.
int Usage(std::string& err, const std::string& message, const std::string& help);
inline int Usage(std::string& err, const std::string& message, const Command& command) {
  return Usage(err, message, CommandText(command));
}

}  // namespace vp
