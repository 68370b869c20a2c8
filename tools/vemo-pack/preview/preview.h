// preview: what the uninstaller would do on this machine now.
#pragma once

#include <string>

#include "preview/dry_run.h"

namespace vp {

struct PreviewOptions {
  std::string file;
  bool json = false;
  unsigned codePage = 0;  // 0: the default
  bool silent = false;    // as a /SILENT run
  bool noRemove = false;  // as a /NOREMOVE run
  bool answerYes = true;  // the answer to the backup question and the shared-file prompts
};

// Runs the preview of the machine the tool runs on; returns the exit code.
int PreviewCommand(const PreviewOptions& options, std::string& out, std::string& err);

// The preview over any OS table: reads the uninstaller at options.file through
// `base`, runs the uninstaller's own steps and phases in a dry run over it,
// and prints the report (text or JSON) to `out`.
int RunPreview(const PreviewOptions& options, const OsTable* base, const Probes& probes, std::string& out,
               std::string& err);

}  // namespace vp
