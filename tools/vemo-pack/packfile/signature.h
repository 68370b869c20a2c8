// Signed uninstallers. Authenticode's hash leaves out the checksum, the
// security directory entry and the certificate table, so a package placed
// inside that table, behind the signature, keeps a signed stub's signature
// valid while the file still ends with the trailer the uninstaller reads.
// Signing after the build does the opposite: the signature lands behind the
// trailer and the uninstaller finds no package.
#pragma once

#include <stdint.h>

#include <string>

#include "packfile/package_file.h"
#include "packfile/pe_image.h"

namespace vp {

struct SignatureInfo {
  bool present = false;  // the security directory names a certificate table
  std::string problem;   // when the table cannot be walked: why
  uint32_t tableOffset = 0, tableSize = 0;
  uint32_t entryOffset = 0;   // the last WIN_CERTIFICATE of the table
  uint32_t signatureEnd = 0;  // end of that entry's PKCS#7 blob
};
SignatureInfo ReadSignature(const std::string& bytes, const PeImage& image);

// The uninstaller from a signed stub: the stub, zero padding that keeps the
// table a multiple of 8 bytes long, the block and its trailer, with the
// table's length in the security directory and in the last WIN_CERTIFICATE
// grown to the end of the file, and the checksum redone when the stub had
// one. False, with the reason, when the stub's table cannot take it.
bool PackInsideSignature(const std::string& stub, const PeImage& image, const SignatureInfo& sig,
                         const std::string& block, std::string& out, uint32_t& blockOffset, std::string& error);

// Where the program ends and anything appended to it begins: the end of the
// signature's entry, padded, for a signed file; the end of the last section
// otherwise.
uint64_t ProgramEnd(const PeImage& image, const SignatureInfo& sig);

// The file without what follows ProgramEnd: for a signed file, with the
// table's lengths cut back to the signature and the checksum redone.
std::string BareProgram(const std::string& file, const PeImage& image, const SignatureInfo& sig);

// Where the package of a readable file lies with respect to a signature.
enum class Placement { unsigned_, insideSignature, outsideSignature };
Placement PackagePlacement(const std::string& bytes, const PackageFile& package);

// True when a signature follows a readable package (signed after the build):
// the package as it stood before the signature goes to `before`.
bool PackageBeforeSignature(const std::string& bytes, PackageFile& before);

// For a file whose package cannot be read: why it holds none at all, in
// words, or "" when it looks like a damaged package rather than none.
std::string NoPackageReason(const std::string& bytes, const PackageFile& package);

}  // namespace vp
