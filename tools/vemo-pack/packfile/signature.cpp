/*
 * Works out which bytes of a signed program are hashed and takes the signature blob out of its
 * certificate table, on plain offsets and bytes without any cryptography.
 */
#include "packfile/signature.h"

namespace vp {

std::vector<ByteRange> AuthenticodeRanges(const PeImage& image, uint64_t fileSize, uint32_t tableOffset,
                                          uint32_t tableSize) {
  std::vector<ByteRange> out;
  // Added in 64 bits, so that a large offset and size cannot wrap.
  uint64_t tableEnd = (uint64_t)tableOffset + tableSize;
  // The two header fields always lie before the table.
  const uint64_t cuts[][2] = {{image.checksumAt, (uint64_t)image.checksumAt + 4},
                              {image.securityEntryAt, (uint64_t)image.securityEntryAt + 8},
                              {tableOffset, tableEnd < fileSize ? tableEnd : fileSize}};
  // Everything before `at` is dealt with, so the cuts must ascend. Cuts at 216, 280 and 5000 to
  // the end give 0-216, 220-280 and 288-5000.
  uint64_t at = 0;
  for (const auto& cut : cuts) {
    if (cut[0] > at) out.push_back({at, cut[0]});
    if (cut[1] > at) at = cut[1];
  }
  if (at < fileSize) out.push_back({at, fileSize});
  return out;
}

bool FirstSignature(const std::string& table, std::string& blob, std::string& why) {
  // WIN_CERTIFICATE: dwLength, wRevision, wCertificateType, the blob;
  // each entry starts on an 8-byte boundary of the table.
  uint64_t at = 0;
  while (at + 8 <= table.size()) {
    uint32_t length = ReadLe32(table, (size_t)at);
    uint32_t type = (unsigned char)table[at + 6] | ((unsigned char)table[at + 7] << 8);
    // A length under 8 would wrap the blob's size below, and 0 would never advance the loop.
    if (length < 8 || length > table.size() - at) {
      why = "the certificate table's entry at byte " + std::to_string(at) + " of the table claims " +
            std::to_string(length) + " bytes";
      return false;
    }
    if (type == 2) {
      blob = table.substr((size_t)at + 8, length - 8);
      return true;
    }
    // Rounds up to the next entry's boundary: length 13 advances by 16.
    at += (length + 7ull) & ~7ull;
  }
  why = "the certificate table holds no PKCS#7 signature";
  return false;
}

}  // namespace vp
