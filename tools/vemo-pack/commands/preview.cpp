// vemo-pack preview: what running an uninstaller would do here, changing
// nothing.
#include "commands/shared.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "platform/progress.h"
#include "preview/preview.h"

namespace vp {

namespace {

// The parser refuses any other word for --answer, so run need not check it again.
const Option kOptions[] = {
    {"silent", 0, OptionKind::flag, nullptr, "as a run with /SILENT (no questions, no backups restored)"},
    {"noremove", 0, OptionKind::flag, nullptr, "as a run with /NOREMOVE (the uninstaller stays)"},
    {"answer", 0, OptionKind::choice, "yes|no",
     "the answer given to the backup question and to every\nshared-file prompt (default yes)"},
    {"json", 0, OptionKind::flag, nullptr, "the same as JSON"},
    VEMO_CODEPAGE_OPTION("as for inspect"),
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

extern const Command kPreviewCommand = {
    "preview",
    "shows what running an uninstaller would do here, changing nothing",
    "vemo-pack preview FILE.exe [--json] [--codepage N] [--silent] [--noremove] [--answer yes|no]",
    "Shows what running FILE.exe would do on this machine now, and changes\n"
    "nothing: the uninstaller's own removal code runs against a layer that\n"
    "reads the machine and records every change instead of making it. For\n"
    "each item: present or gone, what would happen to it and why. After a run\n"
    "it lists what is still there. Windows (or Wine) only: vemo-pack.exe.\n",
    kOptions,
    false,
    run,
};

namespace {

// Copies the options into a PreviewOptions, counts the items when progress is shown, and leaves
// the preview and its exit code to PreviewCommand.
int run(const Invocation& a, std::string& out, std::string& err) {
  if (a.operands.size() != 1) return Usage(err, "preview takes one file", kPreviewCommand);
  PreviewOptions options;
  options.file = a.operands[0];
  options.json = a.Has("json");
  options.codePage = a.codePage;
  options.silent = a.Has("silent");
  options.noRemove = a.Has("noremove");
  // Without --answer the value is an empty string, which differs from "no" and so gives the
  // default, yes.
  options.answerYes = a.Value("answer") != "no";
  // Counting the items costs a read of the package, so only a terminal,
  // where the line is shown, pays for it.
  size_t items = 0;
  if (a.progress && !a.quiet) {
    PackageFile file = ReadPackageFile(options.file);
    // A package that cannot be read leaves the count at 0 and is not reported at this point;
    // PreviewCommand is still called with the same path.
    if (file.status == ReadStatus::ok) {
      // The whole package text is decoded just to add up four lists: 2 shared files, 1 backup, 5
      // files and 3 directories make 11 items.
      const Model m = DecodePackageText(file.text).model;
      items = m.shared.size() + m.backups.size() + m.files.size() + m.directories.size();
    }
  }
  // The condition matches the one for counting, so a count of 0 that merely means "not counted"
  // goes with a Progress that was told false. The object lives until run returns and so spans the
  // whole preview.
  Progress progress(a.progress && !a.quiet, items);
  progress.Step("previewing " + std::to_string(items) + " items of " + options.file);
  return PreviewCommand(options, out, err);
}

}  // namespace

}  // namespace vp
