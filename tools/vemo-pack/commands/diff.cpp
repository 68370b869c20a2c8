// vemo-pack diff: the manifest of what appeared between two snapshots.
#include "commands/shared.h"
#include "platform/platform.h"

namespace vp {

namespace {

// run reads these back by long name, as in a.Value("product"), so renaming a row means changing
// that lookup too. The row with the null name ends the list.
const Option kOptions[] = {
    {"product", 0, OptionKind::value, "NAME", "the product the manifest removes"},
    {"output", 'o', OptionKind::value, "FILE", "the manifest to write (default standard output)"},
    VEMO_EXCLUDE_OPTIONS,
    VEMO_CODEPAGE_OPTION("the code page of the manifest's texts (default " DEFAULT_CODE_PAGE ")"),
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

// Declared ahead because the row below stores its address, while its body passes that row to
// Usage.
int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

// The extern is needed: a const object at namespace scope is otherwise local to its file, and the
// command table in cli.cpp could not link to it.
extern const Command kDiffCommand = {
    "diff",
    "writes the manifest of what appeared between two snapshots",
    "vemo-pack diff BEFORE AFTER --product NAME [-o manifest.json] [--exclude PATTERN]...\n"
    "               [--no-default-excludes] [--codepage N]",
    "Writes the manifest of what appeared between two snapshots: new files,\n"
    "new directories (deepest first), new keys marked for deletion inside the\n"
    "keys that were there, new values, and raised SharedDLLs counts as shared\n"
    "files. What a manifest cannot undo (a file or value that was there and\n"
    "changed, something the installer deleted) is a warning on stderr with\n"
    "its path. A change the uninstaller cannot reach (the 64-bit registry\n"
    "view) is an error: the manifest is written, and the exit code is 2.\n"
    "Without -o the manifest goes to stdout.\n",
    kOptions,
    false,
    run,
};

namespace {

int run(const Invocation& a, std::string& out, std::string& err) {
  if (a.operands.size() != 2) return Usage(err, "diff takes two snapshots, BEFORE and AFTER", kDiffCommand);
  // Value gives "" for an option that was not given, so a missing product and an empty one are
  // refused alike.
  if (a.Value("product").empty()) return Usage(err, "diff needs --product NAME", kDiffCommand);
  std::string product;
  // Comes before the snapshots are read, so an unusable name fails early.
  if (!ProductBytes(a, product, err)) return kExitUsage;
  DiffResult result;
  int code = DiffFilesOrSay(a.operands[0], a.operands[1], DiffOptionsOf(a, product), result, err);
  // If the comparison fails its code is returned as it is and no manifest is written.
  return code != kExitOk ? code : WriteDiff(result, a, out, err);
}

}  // namespace

}  // namespace vp
