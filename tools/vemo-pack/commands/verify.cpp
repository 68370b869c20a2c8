// vemo-pack verify: whether the uninstaller will read a package, and, for a
// signed file, whether the signature holds and covers it.
#include "commands/shared.h"
#include "packfile/pe_image.h"
#include "packfile/signature.h"

namespace vp {

namespace {

// The value is handed to CheckSignature as it stands; nothing here opens the file or checks that
// it exists.
const Option kOptions[] = {
    {"ca", 0, OptionKind::value, "FILE",
     "also follow the signer's chain to a certificate of FILE\n(PEM), as osslsigncode verify -CAfile does"},
    {nullptr, 0, OptionKind::flag, nullptr, nullptr},
};

int run(const Invocation& a, std::string& out, std::string& err);

}  // namespace

extern const Command kVerifyCommand = {
    "verify",
    "checks that the uninstaller will read a package, and its signature",
    "vemo-pack verify FILE.exe [--ca CA.pem]",
    "Checks the trailer and both layers of FILE.exe's package as the\n"
    "uninstaller reads them (3, 4 or 5 when it could not), then its\n"
    "Authenticode signature: the file's digest computed again with the\n"
    "algorithm the signature names (all but the checksum, the security\n"
    "directory entry and the certificate table) and compared with the signed\n"
    "one, and the PKCS#7 signature over it checked; the signer is named.\n"
    "  not signed                                0, with a note\n"
    "  signed, unchanged, covering the package   0\n"
    "  changed since signing                     8\n"
    "  package outside the signature             9 (anyone can change what it deletes)\n"
    "  --ca given, the chain does not lead there 10\n",
    kOptions,
    false,
    run,
};

namespace {

// A file whose package the uninstaller cannot read may still carry one
// where a writer that ignores signatures puts it: behind the certificate
// table or inside it, where the signature does not reach.
bool packageOutsideSignature(const std::string& path, const PackageFile& file, std::string& err) {
  // Without a certificate table there is no signature for a package to lie outside of, so the
  // ordinary error applies.
  if (!file.namesTable) return false;
  InputFile f;
  std::string error;
  // A failed open is not reported here: false sends run on to ReadPackageOrSay, which does the
  // reporting.
  if (!f.Open(path, error)) return false;
  PackageFile old = ReadPackageAtFileEnd(f);
  if (old.status != ReadStatus::ok) return false;
  // The search began at the end of the file, so a table that reaches that end contains the
  // package, and one that stops earlier has it behind. A table of 1024 bytes at 4096 ends at 5120:
  // in a file of 5120 bytes the package is inside, in one of 5600 it is after. The cast makes the
  // sum 64 bits wide, so that large values cannot wrap and pick the wrong wording.
  bool inside = (uint64_t)file.tableOffset + file.tableSize == file.fileSize;
  err += path +
         ": the package lies outside what the signature covers: anyone can change what it deletes\n  a "
         "package of " +
         std::to_string(old.blockSize) + " bytes at offset " + std::to_string(old.offset) +
         (inside ? " inside the certificate table" : " after the certificate table") + " (" +
         std::to_string(file.tableSize) + " bytes at " + std::to_string(file.tableOffset) +
         "), which the signature's digest leaves out\n  build from the bare uninstall.exe, then sign (see "
         "\"Signing\" in the README)\n";
  return true;
}

// Checks the package first and the signature second, since the answer about the signature matters
// only for a package that can be read. Good results go to out and are dropped under --quiet;
// failures go to err regardless, so a quiet run that prints nothing has passed.
int run(const Invocation& a, std::string& out, std::string& err) {
  if (a.operands.size() != 1) return Usage(err, "verify takes one file", kVerifyCommand);
  const std::string& path = a.operands[0];
  PackageFile file = ReadPackageFile(path);
  if (file.status != ReadStatus::ok) {
    // Asked before the general report because it is the more telling answer: the uninstaller's
    // status alone would not say that a readable package sits where the signature does not reach.
    if (packageOutsideSignature(path, file, err)) return kExitOutsideSignature;
    // Reads the file a second time, to get the same wording and exit codes that inspect gives.
    return ReadPackageOrSay(path, file, err);
  }
  // Built once here, as the unsigned, intact and unchecked outcomes all begin with it.
  std::string package = path + ": ok: a package of " + std::to_string(file.blockSize) + " bytes at offset " +
                        std::to_string(file.offset) + "; both layers verify\n";
  // A file without a signature still passes, with a note, since signing is optional.
  if (!file.signedFile) {
    if (!a.quiet)
      out += package +
             "  not signed: nothing vouches for who wrote it (sign it after build; see \"Signing\" in the "
             "README)\n";
    return kExitOk;
  }
  InputFile f;
  std::string error;
  PeImage image;
  if (!f.Open(path, error)) {
    err += "vemo-pack: " + error + "\n";
    return kExitFile;
  }
  std::string head = ReadFileHead(f);
  // ParsePe returns null when it succeeds and otherwise a text naming the fault. The image it
  // fills is needed by CheckSignature below.
  if (const char* what = ParsePe(head, image)) {
    err += path + ": " + what + "\n";
    return kExitBadSignature;
  }
  // An empty --ca stands for no certificate file given.
  SignatureCheck check = CheckSignature(f, image, file.tableOffset, file.tableSize, a.Value("ca"));
  // Signer and digest bring their own leading space and brackets, so an unknown one vanishes from
  // the sentence without leaving a gap.
  std::string signer = check.signer.empty() ? "" : " by " + check.signer;
  std::string digest = check.digest.empty() ? "" : " (" + check.digest + ")";
  switch (check.verdict) {
    case SignatureVerdict::intact:
      if (!a.quiet)
        out += package + "  signed" + signer + digest +
               ": unchanged since signing; the signature covers the program, the package and its trailer\n  " +
               check.detail + "\n";
      return kExitOk;
    // The file itself is unchanged here; only the chain to the given certificate failed, hence a
    // code apart from the one for a changed file.
    case SignatureVerdict::untrusted:
      err += path + ": signed" + signer + digest + ", unchanged since signing, but " + check.detail + "\n";
      return kExitUntrusted;
    case SignatureVerdict::changed:
      err += path + ": changed since it was signed" + signer + ": " + check.detail +
             "\n  the uninstaller would act on a package no signature vouches for\n";
      return kExitBadSignature;
    case SignatureVerdict::unreadable:
      err += path + ": a certificate table ends the file, but " + check.detail + "\n";
      return kExitBadSignature;
    // The package line goes to err with the rest, because this outcome is not a pass even though
    // the package itself was read.
    case SignatureVerdict::notChecked:
      err += package +
             "  a certificate table ends the file and the package lies in front of it, but the "
             "signature was not checked: " +
             check.detail + "\n";
      return kExitSignatureUnchecked;
  }
  // Reached only by a verdict outside the enumerators, which then counts as a failure and not as a
  // pass.
  return kExitBadSignature;
}

}  // namespace

}  // namespace vp
