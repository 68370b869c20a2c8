// The host build looks at no Windows machine, so it has nothing to preview.
#include "commands/cli.h"
#include "preview/preview.h"

namespace vp {

int PreviewCommand(const PreviewOptions&, std::string&, std::string& err) {
  err += "vemo-pack: preview looks at the Windows machine it runs on: run vemo-pack.exe on Windows or under Wine\n";
  return kExitNoPreview;
}

}  // namespace vp
