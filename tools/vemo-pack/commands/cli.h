// The command line of vemo-pack. The whole tool behind one call, so that
// tests can run it in-process: `out` and `err` receive what main prints.
#pragma once

#include <string>
#include <vector>

namespace vp {

enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,       // unknown command or option, missing argument
  kExitManifest = 2,    // the manifest is not valid
  kExitUnreadable = 3,  // the package cannot be read: no such file, no trailer
  kExitBadOffset = 4,   // the trailer points past the end (the uninstaller says "Out of memory")
  kExitCorrupt = 5,     // a layer is too short or its sums do not match
  kExitFile =
      6,  // a file cannot be read or written, the output is no regular file, or the stub is not a bare uninstaller
  kExitNoPreview = 7,  // preview needs Windows (or Wine)
  // verify, of a signed file:
  kExitBadSignature = 8,         // changed since signing, or no signature that can be read
  kExitOutsideSignature = 9,     // the package lies outside what the signature covers
  kExitUntrusted = 10,           // the signer's chain does not lead to the CA given
  kExitSignatureUnchecked = 11,  // the signature could not be checked (no crypto library)
};

// Which of the tool's streams are terminals: long work shows its progress
// on a terminal stderr, and no program is written to a terminal stdout.
struct Terminals {
  bool out = false;
  bool err = false;
};

// args excludes the program name.
int VemoPack(const std::vector<std::string>& args, std::string& out, std::string& err,
             Terminals terminals = Terminals());

}  // namespace vp
