/*
 * Turns a command's arguments into an Invocation and writes the help and usage texts, both driven
 * by the same tables of Option rows. ParseOptions looks up each argument in the common rows and
 * then in the command's own, checks its value by the row's kind and records it in inv.given. Has,
 * Value and Values read that record afterwards, so they answer only for what has been parsed. Help
 * text comes from the same rows, so a new row is parsed and documented at once. Every table has to
 * end in a row with a null name.
 */
#include <string.h>

#include "commands/command.h"

namespace vp {

// These rows are searched before a command's own, so a command row with the same long name or
// letter would never be reached.
const Option kCommonOptions[] = {
    {"quiet", 'q', OptionKind::flag, nullptr, "no notes, no progress"},
    {"help", 'h', OptionKind::flag, nullptr, "this help"},
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

// CommandHelp appends this text to every command's help, so a change to an exit code has to be
// made here too.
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
    "  7  preview, capture, takeover, or a snapshot of keys, of the default\n"
    "     places or of a drive's top was asked of a build that cannot look at\n"
    "     a Windows machine\n"
    "  8  verify: the file was changed since it was signed, or its signature\n"
    "     cannot be read\n"
    "  9  verify: the package lies outside what the signature covers: anyone\n"
    "     can change what it deletes\n"
    " 10  verify --ca: the signer's chain does not lead to the CA given\n"
    " 11  verify: the signature could not be checked (vemo-pack.exe without\n"
    "     the system's crypto libraries)\n";

namespace {

// Values returns a reference, so an option that was not given needs an empty list that outlives
// the call.
const std::vector<std::string> kNone;

// Looks by long name when there is one, otherwise by letter. Rows without a letter hold 0, so a
// shortName of 0 must match nothing: for "--=x" both the name and the letter are empty, and the
// result is null.
const Option* findOption(const Option* options, const std::string& longName, char shortName) {
  for (const Option* o = options; o && o->name; ++o)
    if (longName.empty() ? (shortName && o->shortName == shortName) : longName == o->name) return o;
  return nullptr;
}

const Option* findOption(const Command& command, const std::string& longName, char shortName) {
  const Option* o = findOption(kCommonOptions, longName, shortName);
  return o ? o : findOption(command.options, longName, shortName);
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& words, const char* last) {
  std::string text;
  // With two words the second is already the last, so "yes" and "no" joined by "or" give "yes or
  // no" without a comma.
  for (size_t i = 0; i < words.size(); ++i)
    text += (i == 0 ? "" : i + 1 == words.size() ? std::string(" ") + last + " " : ", ") + words[i];
  return text;
}

// Gives at least one part, an empty one for null or empty text, so optionLines can count on
// lines[0]. Neighbouring separators give empty parts.
std::vector<std::string> split(const char* text, char by) {
  std::vector<std::string> parts(1);
  for (const char* p = text; p && *p; ++p)
    if (*p == by)
      parts.emplace_back();
    else
      parts.back() += *p;
  return parts;
}

// Names the commands that do take an unknown option, when some do: a
// mistyped command line often carries one command's option to another.
std::string unknownOption(const std::string& spelled, const std::string& longName, char shortName,
                          const Command& command, const Command* const* others) {
  // Only the commands' own rows are searched, since a common option belongs to no single command.
  std::vector<std::string> owners;
  for (const Command* const* c = others; c && *c; ++c)
    if (*c != &command && findOption((*c)->options, longName, shortName)) owners.push_back((*c)->name);
  std::string message = "unknown option " + spelled;
  if (!owners.empty()) message += ": it is one of the options that belong to " + listed(owners, "and");
  return message;
}

// Five digits at most keep the sum at 99999 or below, so it cannot overflow before the check
// against 65535. Zero is refused because a codePage of 0 means that none was given. A number such
// as 70000 fails but has already been stored in out.
bool parseCodePage(const std::string& text, unsigned& out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = 0;
  for (char c : text) out = out * 10 + (unsigned)(c - '0');
  return out != 0 && out <= 65535;
}

}  // namespace

bool Invocation::Has(const char* name) const {
  for (const auto& g : given)
    if (g.first == name) return true;
  return false;
}

// Gives the last value, or an empty string both for an option not given and for one given an empty
// value; Has tells the two apart.
std::string Invocation::Value(const char* name) const {
  const std::vector<std::string>& v = Values(name);
  return v.empty() ? std::string() : v.back();
}

// The reference points into given and holds only until given is changed.
const std::vector<std::string>& Invocation::Values(const char* name) const {
  for (const auto& g : given)
    if (g.first == name) return g.second;
  return kNone;
}

// Fills inv as it goes, so after a false return it holds the arguments before the faulty one, and
// error says what was wrong.
bool ParseOptions(const Command& command, const std::vector<std::string>& args, const Command* const* others,
                  Invocation& inv, std::string& error) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and so counts as an operand, which is how lint's
    // name for standard input gets through.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      inv.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // For a command that runs another one, all words behind "--" are copied unparsed, so their
      // dashes are not taken for options here. For the others they become operands.
      if (command.takesCommand) {
        inv.command.assign(args.begin() + (long)i + 1, args.end());
        break;
      }
      optionsEnded = true;
      continue;
    }
    // --name, --name=value, -x, -xVALUE
    std::string longName, spelled, value;
    char shortName = 0;
    bool hasValue = false;
    if (arg[1] == '-') {
      // "--codepage=1252" gives the name "codepage" and the value "1252". Without "=", eq is npos
      // and substr keeps the whole argument. "--answer=" counts as having a value, an empty one.
      size_t eq = arg.find('=');
      spelled = arg.substr(0, eq);
      longName = spelled.substr(2);
      if (eq != std::string::npos) value = arg.substr(eq + 1), hasValue = true;
    } else {
      shortName = arg[1];
      spelled = arg.substr(0, 2);
      if (arg.size() > 2) value = arg.substr(2), hasValue = true;
    }
    const Option* o = findOption(command, longName, shortName);
    // Letters of flags cannot be run together: in "-qh" the h would be a value for q, so the whole
    // argument is reported as unknown.
    if (!o || (shortName && hasValue && o->kind == OptionKind::flag)) {
      error = unknownOption(o ? arg : spelled, longName, shortName, command, others);
      return false;
    }
    if (o->kind == OptionKind::flag) {
      if (hasValue) {
        error = spelled + " takes no value";
        return false;
      }
    } else if (!hasValue) {
      if (i + 1 >= args.size()) {
        error = spelled + " needs a value";
        return false;
      }
      // The next argument is taken as the value even when it starts with a dash, and stepping i
      // keeps it from being parsed again.
      value = args[++i];
    }
    if (o->kind == OptionKind::codePage && !parseCodePage(value, inv.codePage)) {
      error = spelled + " takes a code page number";
      return false;
    }
    if (o->kind == OptionKind::choice) {
      // For a choice, the placeholder shown in the help is also the list of accepted words, as in
      // "yes|no".
      std::vector<std::string> words = split(o->value, '|');
      bool known = false;
      for (const std::string& w : words) known = known || w == value;
      if (!known) {
        error = spelled + " takes " + listed(words, "or");
        return false;
      }
    }
    if (!strcmp(o->name, "help")) inv.help = true;
    if (!strcmp(o->name, "quiet")) inv.quiet = true;
    // Each option has one entry however often it is given, so a repeat finds the entry made the
    // first time.
    std::vector<std::string>* values = nullptr;
    for (auto& g : inv.given)
      if (g.first == o->name) values = &g.second;
    if (!values) {
      inv.given.emplace_back(o->name, std::vector<std::string>());
      values = &inv.given.back().second;
    }
    // A flag's entry keeps an empty list: Has sees it, while Value gives an empty string.
    if (o->kind == OptionKind::flag) continue;
    // Clearing first makes the last value win for all kinds but list, which gathers them.
    if (o->kind != OptionKind::list) values->clear();
    values->push_back(value);
  }
  return true;
}

namespace {

// The column where an option's help begins.
const size_t kHelpColumn = 26;

void optionLines(const Option* options, std::string& text) {
  for (const Option* o = options; o && o->name; ++o) {
    if (!strcmp(o->name, "help")) continue;
    std::string left =
        std::string("  ") + (o->shortName ? std::string("-") + o->shortName + ", " : "") + "--" + o->name;
    if (o->value) left += std::string(" ") + o->value;
    std::vector<std::string> lines = split(o->help, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
      // "  -q, --quiet" has 13 characters, so 13 spaces bring the help to column 26. A left part
      // of 26 or more gets a line of its own, and the help starts on the next one.
      if (i == 0 && left.size() < kHelpColumn) {
        text += left + std::string(kHelpColumn - left.size(), ' ') + lines[0] + "\n";
        continue;
      }
      if (i == 0) text += left + "\n";
      text += std::string(kHelpColumn, ' ') + lines[i] + "\n";
    }
  }
}

}  // namespace

std::string CommandText(const Command& command) {
  std::string text = std::string(command.synopsis) + "\n";
  // The description is expected to end in a newline of its own; the one added below then makes the
  // blank line before the options.
  if (command.description && *command.description) text += std::string("\n") + command.description;
  text += "\n";
  optionLines(command.options, text);
  optionLines(kCommonOptions, text);
  return text;
}

std::string CommandHelp(const Command& command) { return CommandText(command) + "\n" + kExitCodes; }

// Returns the exit code so that a caller can report and leave in one statement.
int Usage(std::string& err, const std::string& message, const std::string& help) {
  err += "vemo-pack: " + message + "\n\n" + help;
  return kExitUsage;
}

}  // namespace vp
