// vemo-pack capture: a snapshot, the installer's run, a second snapshot and
// the manifest of their difference.
#include "commands/shared.h"

namespace vp {

namespace {

const Option kOptions[] = {
    {"product", 0, OptionKind::value, "NAME", "the product the manifest removes"},
    {"output", 'o', OptionKind::value, "FILE", "the manifest to write"},
    VEMO_WALK_OPTIONS,
    VEMO_CODEPAGE_OPTION("as for diff"),
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

extern const Command kCaptureCommand = {
    "capture",
    "runs an installer between two snapshots and writes the manifest",
    "vemo-pack capture --product NAME -o manifest.json [snapshot options] -- INSTALLER [ARGS...]",
    "Takes a snapshot, runs INSTALLER with ARGS and waits for it and every\n"
    "process it started, takes a second snapshot and writes the manifest of\n"
    "the difference, as snapshot and diff do. Windows (or Wine) only.\n",
    kOptions,
    true,
    run,
};

namespace {

int run(const Invocation& a, std::string& out, std::string& err) {
  if (!a.operands.empty()) return Usage(err, "the installer comes after --", kCaptureCommand);
  if (a.command.empty()) return Usage(err, "capture needs -- INSTALLER [ARGS...]", kCaptureCommand);
  if (a.Value("product").empty()) return Usage(err, "capture needs --product NAME", kCaptureCommand);
  if (a.Value("output").empty()) return Usage(err, "capture needs -o manifest.json", kCaptureCommand);
  if (!KeysAreValid(a, err)) return kExitUsage;
  std::string product;
  if (!ProductBytes(a, product, err)) return kExitUsage;
  if (!kCanRunInstallers) {
    err +=
        "vemo-pack: capture runs the installer on the machine it looks at: run vemo-pack.exe on Windows or "
        "under Wine\n";
    return kExitNoPreview;
  }
  SnapshotOptions o = SnapshotOptionsOf(a);
  o.skipFile = a.Value("output");
  Snapshot before, after;
  if (!TakeSnapshotOrSay(o, before, err)) return kExitNoPreview;
  uint32_t code = 0;
  std::string error;
  if (!RunInstaller(a.command, code, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  if (code != 0) err += "warning: the installer ended with exit code " + std::to_string(code) + "\n";
  if (!TakeSnapshotOrSay(o, after, err)) return kExitNoPreview;
  return WriteDiff(DiffSnapshots(before, after, DiffOptionsOf(a, product)), a, out, err);
}

}  // namespace

}  // namespace vp
