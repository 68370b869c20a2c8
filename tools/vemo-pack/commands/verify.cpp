// vemo-pack verify: whether the uninstaller will read a package, and the
// package's place against the file's signature.
#include "commands/shared.h"
#include "packfile/signature.h"

namespace vp {

namespace {

const Option kOptions[] = {
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

extern const Command kVerifyCommand = {
    "verify",
    "checks that the uninstaller will read a package",
    "vemo-pack verify FILE.exe",
    "Checks the trailer and both layers of FILE.exe's package, and says\n"
    "whether the file is signed and the package lies inside the signature.\n"
    "Exit code 0 when the uninstaller will read it, otherwise 3, 4 or 5 with\n"
    "the reason (a file signed after the build is one of them).\n",
    kOptions,
    false,
    run,
};

namespace {

int run(const Invocation& a, std::string& out, std::string& err) {
  if (a.operands.size() != 1) return Usage(err, "verify takes one file", kVerifyCommand);
  PackageFile file;
  std::string bytes;
  int code = ReadPackageOrSay(a.operands[0], file, bytes, err);
  if (code != kExitOk) return code;
  Placement placement = PackagePlacement(bytes, file);
  if (placement == Placement::outsideSignature)
    err += "warning: " + a.operands[0] +
           " is signed, but the package lies outside the signature area: the signature no longer matches the "
           "file\n";
  if (a.quiet) return kExitOk;
  out += a.operands[0] + ": ok: a package of " + std::to_string(file.blockSize) + " bytes at offset " +
         std::to_string(file.offset) + "; both layers verify\n";
  switch (placement) {
    case Placement::unsigned_:
      out += "  not signed\n";
      break;
    case Placement::insideSignature:
      out += "  signed: the package lies inside the signature area (the certificate table), after the signature\n";
      break;
    case Placement::outsideSignature:
      out += "  signed, with the package outside the signature area\n";
      break;
  }
  return kExitOk;
}

}  // namespace

}  // namespace vp
