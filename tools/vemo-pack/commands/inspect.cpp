// vemo-pack inspect: what a package holds, as text or as a manifest.
#ifdef __linux__
#include <malloc.h>
#endif

#include "commands/shared.h"
#include "manifest/manifest.h"
#include "packfile/report.h"
#include "platform/codepage.h"

namespace vp {

namespace {

const Option kOptions[] = {
    {"json", 0, OptionKind::flag, nullptr, "the package as a manifest that build takes back"},
    VEMO_CODEPAGE_OPTION("the code page the names are shown in (default " DEFAULT_CODE_PAGE ")"),
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

extern const Command kInspectCommand = {
    "inspect",
    "prints everything a package holds",
    "vemo-pack inspect FILE.exe [--json] [--codepage N]",
    "Prints everything the package of FILE.exe holds: where it sits, both\n"
    "layers, the header, each section's items in order and the registry tree\n"
    "with its flags, read exactly as the uninstaller reads them. --json prints\n"
    "it as a manifest that build takes back. A file whose package cannot be\n"
    "read is reported in words, with the uninstaller's status for it.\n",
    kOptions,
    false,
    run,
};

namespace {

int run(const Invocation& a, std::string& out, std::string& err) {
  if (a.operands.size() != 1) return Usage(err, "inspect takes one file", kInspectCommand);
#ifdef __GLIBC__
  // The package text is copied from one reader to the next, each copy let
  // go once the next holds it. glibc would raise its mmap threshold to the
  // size of the first block let go and take the later copies from the
  // heap, whose holes stay resident; held at its default, each large block
  // is a mapping of its own, given back when let go.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  PackageFile file;
  int code = ReadPackageOrSay(a.operands[0], file, err);
  if (code != kExitOk) return code;
  const PackageFacts facts = FactsOf(file);
  // The manifest is written from the model alone: for it the text goes as
  // soon as the reader holds its bytes.
  const bool json = a.Has("json");
  Decoded decoded = json ? DecodePackageTextTaking(file.text) : DecodePackageText(file.text);
  decoded.model.hasLayers = true;
  decoded.model.outer = {file.outer.step, file.outer.base};
  decoded.model.inner = {file.inner.step, file.inner.base};
  const CodePage& cp = *FindCodePage(a.codePage ? a.codePage : DefaultCodePage());
  if (!json) {
    out += InspectText(a.operands[0], file, decoded, cp, a.codePage == 0);
    return kExitOk;
  }
  std::string manifest, error;
  manifest = ManifestJson(decoded.model, cp, &facts, decoded.notes, &error);
  if (manifest.empty()) {
    err += a.operands[0] + ": " + error + "; no manifest in code page " + std::to_string(cp.number) +
           " holds these bytes (inspect without --json shows them)\n";
    return kExitManifest;
  }
  if (out.empty())
    out = std::move(manifest);  // one copy of a text that may be large
  else
    out += manifest;
  return kExitOk;
}

}  // namespace

}  // namespace vp
