// vemo-pack.exe does not check signatures: it says so, and names the tools
// that do.
#include "packfile/signature.h"

namespace vp {

SignatureCheck CheckSignature(InputFile&, const PeImage&, uint32_t, uint32_t, const std::string&) {
  SignatureCheck check;
  check.verdict = SignatureVerdict::notChecked;
  check.detail =
      "this build of vemo-pack cannot check signatures; check it with vemo-pack verify on Linux, "
      "osslsigncode verify, or signtool verify /pa";
  return check;
}

}  // namespace vp
