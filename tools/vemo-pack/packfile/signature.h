// The Authenticode signature of an uninstaller, checked for real: the
// file's digest computed again and compared with the one the signature
// holds, the PKCS#7 signature over it checked, and the signer's chain
// followed to a given CA. The cryptography is a library's: OpenSSL's
// libcrypto on the host, the Windows crypto API in vemo-pack.exe.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "packfile/pe_image.h"
#include "platform/platform.h"

namespace vp {

enum class SignatureVerdict {
  intact,      // the digest matches and the signature over it verifies (the chain too, with a CA)
  changed,     // the file is not what was signed, or the signature does not verify
  untrusted,   // intact, but the signer's chain does not lead to the CA given
  unreadable,  // the table holds no signature this tool can read
  notChecked,  // this build cannot check signatures
};

struct SignatureCheck {
  SignatureVerdict verdict = SignatureVerdict::unreadable;
  std::string signer;  // the signing certificate's subject, when the signature could be read
  std::string digest;  // the digest algorithm the signature names ("SHA-256")
  std::string detail;  // what was found, in words
};

// The table must end the file (tableOffset + tableSize = the file's size).
// `caFile` (PEM) empty: the chain is not followed, and the detail says so.
SignatureCheck CheckSignature(InputFile& file, const PeImage& image, uint32_t tableOffset, uint32_t tableSize,
                              const std::string& caFile);

// What Authenticode hashes, in file order: every byte but the checksum
// field, the security directory entry and the certificate table.
struct ByteRange {
  uint64_t from, to;
};
std::vector<ByteRange> AuthenticodeRanges(const PeImage& image, uint64_t fileSize, uint32_t tableOffset,
                                          uint32_t tableSize);

// The PKCS#7 blob of the table's first WIN_CERTIFICATE of type
// WIN_CERT_TYPE_PKCS_SIGNED_DATA, or why there is none.
bool FirstSignature(const std::string& table, std::string& blob, std::string& why);

}  // namespace vp
