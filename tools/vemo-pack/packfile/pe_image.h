// The parts of a Windows program that the tool looks at: what kind of
// program it is, which resources it carries, and where its checksum and
// its certificate table (the Authenticode signature) sit. Read from the
// file's bytes alone, on every host.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace vp {

struct PeSection {
  uint32_t virtualAddress = 0, virtualSize = 0, rawOffset = 0, rawSize = 0;
};

struct PeImage {
  bool pe32plus = false;  // a 64-bit image
  bool dll = false;
  uint16_t machine = 0;
  uint16_t subsystem = 0;   // 2 GUI, 3 console
  uint32_t checksumAt = 0;  // file offset of the optional header's CheckSum
  uint32_t checksum = 0;
  uint32_t securityEntryAt = 0;  // file offset of the security directory entry; 0 when there is none
  uint32_t certOffset = 0;       // the certificate table as that entry gives it (a file offset)
  uint32_t certSize = 0;
  uint32_t resourceRva = 0, resourceSize = 0;
  uint32_t imageEnd = 0;  // end of the headers and of the last section's raw data
  std::vector<PeSection> sections;
};

// Null when the bytes are a PE image the tool can read; otherwise what they
// are instead, in words ("not a Windows program: ...").
const char* ParsePe(const std::string& bytes, PeImage& image);

// Whether the resource directory holds resource `id` of `type` (numbers, as
// RT_DIALOG 5 and RT_BITMAP 2) with at least one language's data in the file.
bool HasResource(const std::string& bytes, const PeImage& image, uint32_t type, uint32_t id);

// A file's version as GetFileVersionInfoA gives it (the file version of
// the VS_FIXEDFILEINFO in resource RT_VERSION 1), read from the headers and
// the resource directory alone: a few small reads through `read` (offset,
// length, the bytes; fewer bytes at the end of the file, false when it
// cannot be read). kUndecided where the system may answer otherwise than
// this reader knows: not a PE image (a 16-bit program), several languages,
// a block of unusual shape. There the system's call is the judge.
// The first read asks for `firstRead` bytes at the start (at least the 4 KB
// the headers need): a caller that knows the file small asks for all of it,
// and the one read serves the resource tree too.
enum class PeVersion { kFound, kNone, kUndecided };
PeVersion ReadPeVersion(const std::function<bool(uint64_t, uint32_t, std::string&)>& read, uint32_t& ms, uint32_t& ls,
                        uint32_t firstRead = 4096);

// The image's checksum as the loader and the linkers compute it: 16-bit
// words summed with end-around carry, the CheckSum field counted as zero,
// plus the file size.
uint32_t PeChecksum(const std::string& bytes, uint32_t checksumAt);

// "a PE32 GUI program", "a DLL", "a 64-bit (PE32+) console program", ...
std::string DescribePe(const PeImage& image);

uint32_t ReadLe32(const std::string& bytes, size_t at);
void WriteLe32(std::string& bytes, size_t at, uint32_t value);

}  // namespace vp
