// vemo-pack lint: the manifest's findings, nothing written.
#include "commands/shared.h"

namespace vp {

namespace {

// The row with a null name ends the table: findOption and optionLines walk until they meet it and
// take no length.
const Option kOptions[] = {
    {"json", 0, OptionKind::flag, nullptr,
     "the findings as a JSON list of {file, line, column,\nseverity, message, path}"},
    VEMO_CODEPAGE_OPTION("as for build"),
    {"werror", 0, OptionKind::flag, nullptr, "warnings count as errors"},
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

// Declared ahead of its body because the command below stores its address, while the body in turn
// names the command for its usage message.
int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

// A const at namespace scope is private to its file by default; extern lets other files refer to
// this one.
extern const Command kLintCommand = {
    "lint",
    "checks a manifest and writes nothing",
    "vemo-pack lint MANIFEST [--json] [--codepage N] [--werror]",
    "Checks a manifest and writes nothing: every fault that build refuses and\n"
    "every mistake that would make the uninstaller do harm or nothing, one per\n"
    "line, as FILE:LINE:COLUMN: error: ... or ...: warning: ..., at the JSON\n"
    "value concerned (its JSON path begins the message). A note: line gives\n"
    "the rule behind what the uninstaller will do (once: a key marked for\n"
    "deletion goes with every value it holds). Exit code 2 when there is an\n"
    "error, otherwise 0. A manifest named - is read from standard input.\n",
    kOptions,
    false,
    run,
};

namespace {

int run(const Invocation& a, std::string& out, std::string& err) {
  if (a.operands.size() != 1) return Usage(err, "lint takes one manifest", kLintCommand);
  ManifestInput in;
  ManifestRead read;
  read.keepModel = false;  // the findings are all lint gives
  LintResult findings;
  // Faults in the manifest still leave findings to print. Only kExitFile means that no text was
  // read, so nothing was checked: CheckManifest has then put the reason on err, and printing an
  // empty list would look like a manifest without faults.
  int checked = CheckManifest(a, a.Has("werror"), in, read, findings, err);
  if (checked != kExitFile) out += a.Has("json") ? FindingsJson(findings) : FindingsText(findings);
  return checked;
}

}  // namespace

}  // namespace vp
