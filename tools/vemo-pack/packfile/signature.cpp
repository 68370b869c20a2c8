#include "packfile/signature.h"

#include "package/writer.h"

namespace vp {

namespace {

uint32_t round8(uint64_t n) { return (uint32_t)((n + 7) & ~7ull); }

// Where the signature's entry ends once padded: entries are aligned from the
// start of the table.
uint64_t paddedSignatureEnd(const SignatureInfo& sig) {
  return (uint64_t)sig.entryOffset + round8(sig.signatureEnd - sig.entryOffset);
}

// The end of a DER value that starts at `at`, or 0.
uint64_t derEnd(const std::string& b, uint64_t at, uint64_t limit) {
  if (at + 2 > limit || (unsigned char)b[at] != 0x30) return 0;
  unsigned first = (unsigned char)b[at + 1];
  uint64_t length = first, header = 2;
  if (first & 0x80) {
    unsigned count = first & 0x7F;
    if (count == 0 || count > 4 || at + 2 + count > limit) return 0;
    length = 0;
    for (unsigned i = 0; i < count; ++i) length = (length << 8) | (unsigned char)b[at + 2 + i];
    header += count;
  }
  uint64_t end = at + header + length;
  return end <= limit ? end : 0;
}

std::string number(uint64_t n) { return std::to_string(n); }

}  // namespace

SignatureInfo ReadSignature(const std::string& b, const PeImage& image) {
  SignatureInfo sig;
  if (!image.securityEntryAt || (!image.certOffset && !image.certSize)) return sig;
  sig.present = true;
  sig.tableOffset = image.certOffset;
  sig.tableSize = image.certSize;
  uint64_t end = (uint64_t)sig.tableOffset + sig.tableSize;
  if (sig.tableSize < 8 || end > b.size()) {
    sig.problem = "the security directory gives a certificate table of " + number(sig.tableSize) + " bytes at " +
                  number(sig.tableOffset) + ", which the file of " + number(b.size()) + " bytes does not hold";
    return sig;
  }
  // WIN_CERTIFICATE entries: dwLength, wRevision, wCertificateType, then the
  // blob; each entry starts on an 8-byte boundary.
  uint64_t at = sig.tableOffset;
  while (at + 8 <= end) {
    uint32_t length = ReadLe32(b, at);
    if (length < 8 || at + length > end) {
      sig.problem = "the certificate table's entry at " + number(at) + " claims " + number(length) + " bytes";
      return sig;
    }
    sig.entryOffset = (uint32_t)at;
    uint64_t next = at + round8(length);
    if (next >= end) break;
    at = next;
  }
  uint64_t blobEnd = derEnd(b, (uint64_t)sig.entryOffset + 8, end);
  if (!blobEnd) {
    sig.problem = "the certificate table's last entry holds no PKCS#7 signature";
    return sig;
  }
  sig.signatureEnd = (uint32_t)blobEnd;
  return sig;
}

bool PackInsideSignature(const std::string& stub, const PeImage& image, const SignatureInfo& sig,
                         const std::string& block, std::string& out, uint32_t& blockOffset, std::string& error) {
  if (!sig.problem.empty()) {
    error = "the stub's signature cannot be read: " + sig.problem;
    return false;
  }
  uint64_t tableEnd = (uint64_t)sig.tableOffset + sig.tableSize;
  if (tableEnd != stub.size()) {
    error = "the stub has " + number(stub.size() - tableEnd) +
            " bytes after its certificate table; a signed stub must end with its signature";
    return false;
  }
  uint64_t tail = stub.size() - sig.tableOffset + block.size() + 4;
  size_t padding = (size_t)((8 - tail % 8) % 8);
  if ((uint64_t)stub.size() + padding + block.size() + 4 > 0xFFFFFFFFull) {
    error = "the uninstaller would pass 4 GB";
    return false;
  }
  out = pack::AppendPackage(stub + std::string(padding, '\0'), block);
  blockOffset = (uint32_t)(stub.size() + padding);
  uint32_t fileEnd = (uint32_t)out.size();
  WriteLe32(out, sig.entryOffset, fileEnd - sig.entryOffset);
  WriteLe32(out, image.securityEntryAt + 4, fileEnd - sig.tableOffset);
  if (image.checksum) WriteLe32(out, image.checksumAt, PeChecksum(out, image.checksumAt));
  return true;
}

Placement PackagePlacement(const std::string& b, const PackageFile& package) {
  PeImage image;
  if (ParsePe(b, image)) return Placement::unsigned_;
  SignatureInfo sig = ReadSignature(b, image);
  if (!sig.present) return Placement::unsigned_;
  uint64_t tableEnd = (uint64_t)sig.tableOffset + sig.tableSize;
  bool inside = sig.problem.empty() && package.offset >= sig.signatureEnd && tableEnd == b.size();
  return inside ? Placement::insideSignature : Placement::outsideSignature;
}

uint64_t ProgramEnd(const PeImage& image, const SignatureInfo& sig) {
  return sig.present && sig.problem.empty() ? paddedSignatureEnd(sig) : image.imageEnd;
}

std::string BareProgram(const std::string& file, const PeImage& image, const SignatureInfo& sig) {
  uint64_t end = ProgramEnd(image, sig);
  std::string bare = file.substr(0, end < file.size() ? (size_t)end : file.size());
  if (!sig.present || !sig.problem.empty() || end > file.size()) return bare;
  WriteLe32(bare, sig.entryOffset, (uint32_t)(end - sig.entryOffset));
  WriteLe32(bare, image.securityEntryAt + 4, (uint32_t)(end - sig.tableOffset));
  if (image.checksum) WriteLe32(bare, image.checksumAt, PeChecksum(bare, image.checksumAt));
  return bare;
}

bool PackageBeforeSignature(const std::string& b, PackageFile& before) {
  PeImage image;
  if (ParsePe(b, image)) return false;
  SignatureInfo sig = ReadSignature(b, image);
  if (!sig.present || sig.tableOffset < 4 || sig.tableOffset > b.size()) return false;
  // Signing tools pad the file to 8 bytes with zeros before the table.
  for (uint32_t cut = sig.tableOffset; cut + 8 > sig.tableOffset && cut >= 4; --cut) {
    before = ReadPackageBytes(b.substr(0, cut));
    if (before.status == ReadStatus::ok) return true;
    if (b[cut - 1] != '\0') break;
  }
  return false;
}

std::string NoPackageReason(const std::string& b, const PackageFile& package) {
  if (package.status == ReadStatus::ok || !package.hasTrailer) return "";
  PeImage image;
  if (const char* what = ParsePe(b, image)) return std::string("the file is ") + what;
  SignatureInfo sig = ReadSignature(b, image);
  uint64_t tableEnd = (uint64_t)sig.tableOffset + sig.tableSize;
  bool signedToEnd = sig.present && sig.problem.empty() && tableEnd == b.size();
  // Where a package would begin: after the program, or after the signature.
  uint64_t start = signedToEnd ? sig.signatureEnd : image.imageEnd;
  std::string what = DescribePe(image);
  if (package.offset <= b.size() - 4 && package.offset < start)
    return what + " whose last 4 bytes point back into the program" + (signedToEnd ? " or its signature" : "") +
           " (offset " + number(package.offset) + "), not at a package after it";
  bool nothingAfter = signedToEnd ? paddedSignatureEnd(sig) >= b.size() : image.imageEnd >= b.size();
  if (nothingAfter)
    return what + (signedToEnd ? ", signed, with nothing after its signature" : " with nothing appended to it");
  return "";
}

}  // namespace vp
