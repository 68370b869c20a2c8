// vemo-pack snapshot: the directories, files, keys and values under the
// roots, in a sorted text file.
#include "commands/shared.h"
#include "platform/platform.h"

namespace vp {

namespace {

// VEMO_WALK_OPTIONS stands for five rows: root, key, top, exclude and no-default-excludes.
// SnapshotOptionsOf looks them up by these names, so a renamed row would be accepted and then
// ignored.
const Option kOptions[] = {
    {"output", 'o', OptionKind::value, "FILE", "the snapshot to write"},
    VEMO_WALK_OPTIONS,
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

extern const Command kSnapshotCommand = {
    "snapshot",
    "records the files and keys of this machine in a text file",
    "vemo-pack snapshot -o FILE [--root DIR]... [--key ROOT\\PATH]... [--top DIR]... [--exclude PATTERN]...\n"
    "                   [--no-default-excludes]",
    "Records every directory and file (size, last-write time, file version)\n"
    "under each --root, every key and value under each --key, and the\n"
    "SharedDLLs counts, in FILE (a sorted text file, see docs/snapshot.md).\n"
    "With neither --root nor --key: the Program Files folder, the Windows\n"
    "folder, the application data and Start Menu folders, the desktop folders\n"
    "two levels deep, each fixed drive's own entries, HKLM\\Software,\n"
    "HKCU\\Software, HKU\\.DEFAULT\\Software and HKLM\\System\\CurrentControlSet\\Services,\n"
    "and the file operations pending until the next restart; on 64-bit\n"
    "Windows also the native Program Files, the native system folder (as\n"
    "C:\\Windows\\Sysnative) and the 64-bit registry view.\n"
    "Windows (or Wine) only for keys; the host build walks folders. Keep FILE\n"
    "outside the roots.\n",
    kOptions,
    false,
    run,
};

namespace {

int run(const Invocation& a, std::string& out, std::string& err) {
  const std::string output = a.Value("output");
  // A bare file name is refused, not taken as the output, so a forgotten -o cannot overwrite a
  // file.
  if (!a.operands.empty()) return Usage(err, "snapshot takes no file but -o FILE", kSnapshotCommand);
  if (output.empty()) return Usage(err, "snapshot needs -o FILE", kSnapshotCommand);
  // A bad key is a mistake on the command line and ends the run before any walking. KeysAreValid
  // has given the reason, so no help text follows.
  if (!KeysAreValid(a, err)) return kExitUsage;
  SnapshotOptions o = SnapshotOptionsOf(a);
  // The snapshot may lie under one of the roots; naming it here keeps a file from an earlier run
  // out of the new list.
  o.skipFiles = {output};
  SnapshotLines s;
  // Nothing has been written at this point, so a failed walk leaves an existing output file as it
  // was.
  if (!TakeSnapshotOrSay(o, s, err)) return kExitNoPreview;
  if (!StoreSnapshotOrSay(s, output, err)) return kExitFile;
  if (a.quiet) return kExitOk;
  // The counts are read after StoreSnapshotOrSay has cleared the lines, so they rely on clear()
  // leaving them alone. The part about the 64-bit registry view appears only when such roots were
  // walked; otherwise an empty string takes its place and the sentence still reads on.
  out += "wrote " + output + ": " + std::to_string(s.directories) + " directories, " + std::to_string(s.files) +
         " files, " + std::to_string(s.keys) + " keys, " + std::to_string(s.values) + " values, " +
         std::to_string(s.shared) + " shared counts; " +
         (s.keyRoots64.empty() ? ""
                               : std::to_string(s.keys64) + " keys and " + std::to_string(s.values64) +
                                     " values of the 64-bit registry view; ") +
         std::to_string(s.excluded) + " excluded\n";
  return kExitOk;
}

}  // namespace

}  // namespace vp
