#include "packfile/pe_image.h"

#include <algorithm>

namespace vp {

namespace {

uint16_t le16(const std::string& b, size_t at) {
  return (uint16_t)((unsigned char)b[at] | ((unsigned char)b[at + 1] << 8));
}

bool fits(const std::string& b, uint64_t at, uint64_t size) { return at <= b.size() && size <= b.size() - at; }

// The file offset of an RVA inside a section's raw data, or -1.
int64_t fileOffset(const PeImage& image, uint32_t rva, uint32_t size) {
  for (const PeSection& s : image.sections) {
    uint32_t extent = s.rawSize;
    if (rva >= s.virtualAddress && (uint64_t)rva - s.virtualAddress + size <= extent)
      return (int64_t)s.rawOffset + (rva - s.virtualAddress);
  }
  return -1;
}

// One level of the resource tree: the entry with this numeric id, as the
// offset (from the start of the resource section) it points to.
bool findEntry(const std::string& b, uint64_t base, uint64_t limit, uint32_t dir, uint32_t id, bool wantDirectory,
               uint32_t& target) {
  uint64_t at = base + dir;
  if (dir > limit || !fits(b, at, 16) || at + 16 > base + limit) return false;
  uint32_t named = le16(b, at + 12), ids = le16(b, at + 14);
  uint64_t entries = at + 16;
  for (uint32_t i = 0; i < named + ids; ++i) {
    uint64_t e = entries + 8ull * i;
    if (!fits(b, e, 8) || e + 8 > base + limit) return false;
    uint32_t name = ReadLe32(b, e), offset = ReadLe32(b, e + 4);
    // Any language will do at the third level: id 0xFFFFFFFF stands for it.
    bool match = id == 0xFFFFFFFFu ? true : (i >= named && name == id);
    if (!match) continue;
    if (((offset & 0x80000000u) != 0) != wantDirectory) continue;
    target = offset & 0x7FFFFFFFu;
    return true;
  }
  return false;
}

}  // namespace

uint32_t ReadLe32(const std::string& b, size_t at) {
  return (uint32_t)(unsigned char)b[at] | ((uint32_t)(unsigned char)b[at + 1] << 8) |
         ((uint32_t)(unsigned char)b[at + 2] << 16) | ((uint32_t)(unsigned char)b[at + 3] << 24);
}

void WriteLe32(std::string& b, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + i] = (char)(value >> (8 * i));
}

const char* ParsePe(const std::string& b, PeImage& image) {
  image = PeImage();
  if (b.size() < 64 || b.compare(0, 2, "MZ") != 0) return "not a Windows program (it does not start with \"MZ\")";
  uint32_t pe = ReadLe32(b, 0x3C);
  if (!fits(b, pe, 24) || b.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
    return "not a Windows program: an MS-DOS program without a PE header";
  image.machine = le16(b, pe + 4);
  uint32_t sectionCount = le16(b, pe + 6);
  uint32_t optionalSize = le16(b, pe + 20);
  image.dll = (le16(b, pe + 22) & 0x2000) != 0;
  uint32_t opt = pe + 24;
  if (optionalSize < 2 || !fits(b, opt, optionalSize)) return "not a Windows program: its PE header is cut short";
  uint16_t magic = le16(b, opt);
  if (magic != 0x10B && magic != 0x20B) return "not a Windows program: its optional header is neither PE32 nor PE32+";
  image.pe32plus = magic == 0x20B;
  // Offsets inside the optional header: the data directories follow the
  // 96 (PE32) or 112 (PE32+) bytes of fixed fields.
  uint32_t fixed = image.pe32plus ? 112 : 96;
  if (optionalSize < fixed) return "not a Windows program: its optional header is cut short";
  image.checksumAt = opt + 64;
  image.checksum = ReadLe32(b, image.checksumAt);
  image.subsystem = le16(b, opt + 68);
  uint32_t sizeOfHeaders = ReadLe32(b, opt + 60);
  uint32_t directories = ReadLe32(b, opt + fixed - 4);
  if (directories > (optionalSize - fixed) / 8) directories = (optionalSize - fixed) / 8;
  if (directories > 2) {
    image.resourceRva = ReadLe32(b, opt + fixed + 16);
    image.resourceSize = ReadLe32(b, opt + fixed + 20);
  }
  if (directories > 4) {
    image.securityEntryAt = opt + fixed + 32;
    image.certOffset = ReadLe32(b, image.securityEntryAt);
    image.certSize = ReadLe32(b, image.securityEntryAt + 4);
  }
  uint64_t table = (uint64_t)opt + optionalSize;
  if (sectionCount > 96 || !fits(b, table, 40ull * sectionCount))
    return "not a Windows program: its section table is cut short";
  uint64_t end = sizeOfHeaders < b.size() ? sizeOfHeaders : table + 40ull * sectionCount;
  for (uint32_t i = 0; i < sectionCount; ++i) {
    uint64_t s = table + 40ull * i;
    PeSection section;
    section.virtualSize = ReadLe32(b, s + 8);
    section.virtualAddress = ReadLe32(b, s + 12);
    section.rawSize = ReadLe32(b, s + 16);
    section.rawOffset = ReadLe32(b, s + 20);
    if (section.rawSize && (uint64_t)section.rawOffset + section.rawSize > end)
      end = (uint64_t)section.rawOffset + section.rawSize;
    image.sections.push_back(section);
  }
  image.imageEnd = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)end;
  return nullptr;
}

bool HasResource(const std::string& b, const PeImage& image, uint32_t type, uint32_t id) {
  if (!image.resourceRva || !image.resourceSize) return false;
  int64_t base = fileOffset(image, image.resourceRva, 16);
  if (base < 0) return false;
  // The tree may not reach past its section's raw data.
  uint64_t limit = 0;
  for (const PeSection& s : image.sections)
    if (image.resourceRva >= s.virtualAddress && image.resourceRva - s.virtualAddress < s.rawSize)
      limit = s.rawSize - (image.resourceRva - s.virtualAddress);
  uint32_t names = 0, languages = 0, data = 0;
  if (!findEntry(b, (uint64_t)base, limit, 0, type, true, names)) return false;
  if (!findEntry(b, (uint64_t)base, limit, names, id, true, languages)) return false;
  if (!findEntry(b, (uint64_t)base, limit, languages, 0xFFFFFFFFu, false, data)) return false;
  if (data + 16ull > limit || !fits(b, (uint64_t)base + data, 16)) return false;
  uint32_t rva = ReadLe32(b, base + data), size = ReadLe32(b, base + data + 4);
  return size > 0 && fileOffset(image, rva, size) >= 0;
}

namespace {

// The file in pieces of a page or more, the few pieces read kept.
class Pieces {
 public:
  // `first`: the bytes at the file's start, read already.
  Pieces(const std::function<bool(uint64_t, uint32_t, std::string&)>& read, std::string&& first) : read_(read) {
    pieces_.push_back({0, std::move(first)});
  }
  // The `n` bytes at `at`, or null when the file does not have them.
  const char* at(uint64_t at, uint32_t n) {
    for (const auto& p : pieces_)
      if (at >= p.first && at - p.first + n <= p.second.size()) return p.second.data() + (at - p.first);
    if (pieces_.size() >= 9) return nullptr;  // more than a version needs: a malformed tree
    uint64_t start = at & ~(uint64_t)0xFFF;
    uint64_t length = ((at + n + 0xFFF) & ~(uint64_t)0xFFF) - start;
    std::string bytes;
    if (length > (1u << 20) || !read_(start, (uint32_t)length, bytes)) return nullptr;
    pieces_.push_back({start, std::move(bytes)});
    const auto& p = pieces_.back();
    return at - p.first + n <= p.second.size() ? p.second.data() + (at - p.first) : nullptr;
  }

 private:
  const std::function<bool(uint64_t, uint32_t, std::string&)>& read_;
  std::vector<std::pair<uint64_t, std::string>> pieces_;
};

uint32_t get16(const char* p) { return (uint32_t)(unsigned char)p[0] | (uint32_t)(unsigned char)p[1] << 8; }
uint32_t get32(const char* p) { return get16(p) | get16(p + 2) << 16; }

}  // namespace

PeVersion ReadPeVersion(const std::function<bool(uint64_t, uint32_t, std::string&)>& read, uint32_t& ms, uint32_t& ls,
                        uint32_t firstRead) {
  std::string headers;
  if (!read(0, std::max<uint32_t>(std::min<uint32_t>(firstRead, 1u << 20), 4096), headers))
    return PeVersion::kUndecided;
  // Without "MZ" the system's loader takes no file: no version.
  if (headers.size() < 64 || headers.compare(0, 2, "MZ") != 0) return PeVersion::kNone;
  PeImage image;
  // A 16-bit program, or headers past the first page: ParsePe reads only
  // what the system's loader would find in the first page's worth.
  if (ParsePe(headers.size() > 4096 ? headers.substr(0, 4096) : headers, image)) return PeVersion::kUndecided;
  if (!image.resourceRva || !image.resourceSize) return PeVersion::kNone;
  int64_t base = fileOffset(image, image.resourceRva, 16);
  if (base < 0) return PeVersion::kUndecided;
  uint64_t limit = 0;
  for (const PeSection& s : image.sections)
    if (image.resourceRva >= s.virtualAddress && image.resourceRva - s.virtualAddress < s.rawSize)
      limit = s.rawSize - (image.resourceRva - s.virtualAddress);
  Pieces file(read, std::move(headers));
  // One directory of the tree: its entries, as (name or id, offset) pairs.
  auto directory = [&](uint32_t offset, uint32_t& named, uint32_t& ids) -> const char* {
    if ((uint64_t)offset + 16 > limit) return nullptr;
    const char* d = file.at((uint64_t)base + offset, 16);
    if (!d) return nullptr;
    named = get16(d + 12), ids = get16(d + 14);
    if ((uint64_t)offset + 16 + 8ull * (named + ids) > limit) return nullptr;
    return file.at((uint64_t)base + offset + 16, 8 * (named + ids));
  };
  // The subdirectory of entry `id` at one level: 0 none, -1 malformed.
  auto find = [&](uint32_t offset, uint32_t id, uint32_t& found) -> int {
    uint32_t named = 0, ids = 0;
    const char* e = directory(offset, named, ids);
    if (!e) return -1;
    for (uint32_t i = named; i < named + ids; ++i)
      if (get32(e + 8 * i) == id) {
        uint32_t to = get32(e + 8 * i + 4);
        if (!(to & 0x80000000u)) return -1;
        found = to & 0x7FFFFFFFu;
        return 1;
      }
    return 0;
  };
  uint32_t names = 0, languages = 0;
  int r = find(0, 16, names);  // RT_VERSION
  if (r <= 0) return r < 0 ? PeVersion::kUndecided : PeVersion::kNone;
  if (find(names, 1, languages) <= 0) return PeVersion::kUndecided;  // VS_VERSION_INFO
  uint32_t named = 0, ids = 0;
  const char* e = directory(languages, named, ids);
  // Which of several languages the system takes depends on the user's: its call decides.
  if (!e || named + ids != 1) return PeVersion::kUndecided;
  uint32_t entry = get32(e + 4);
  if ((entry & 0x80000000u) || (uint64_t)entry + 16 > limit) return PeVersion::kUndecided;
  const char* data = file.at((uint64_t)base + entry, 16);
  if (!data) return PeVersion::kUndecided;
  uint32_t rva = get32(data), size = get32(data + 4);
  // The block: wLength, wValueLength, wType, L"VS_VERSION_INFO", padding to
  // four bytes, then the VS_FIXEDFILEINFO.
  const uint32_t kFixedAt = 40, kFixedSize = 52;
  if (size < kFixedAt + kFixedSize) return PeVersion::kUndecided;
  int64_t at = fileOffset(image, rva, kFixedAt + kFixedSize);
  const char* block = at < 0 ? nullptr : file.at((uint64_t)at, kFixedAt + kFixedSize);
  if (!block) return PeVersion::kUndecided;
  static const char kKey[] = "VS_VERSION_INFO";
  for (size_t i = 0; i < sizeof kKey; ++i)
    if (get16(block + 6 + 2 * i) != (unsigned char)kKey[i]) return PeVersion::kUndecided;
  uint32_t length = get16(block), valueLength = get16(block + 2);
  if (length > size || length < kFixedAt + kFixedSize || valueLength < kFixedSize ||
      get32(block + kFixedAt) != 0xFEEF04BDu)
    return PeVersion::kUndecided;
  ms = get32(block + kFixedAt + 8);
  ls = get32(block + kFixedAt + 12);
  return PeVersion::kFound;
}

uint32_t PeChecksum(const std::string& b, uint32_t checksumAt) {
  auto byteAt = [&](size_t i) -> uint32_t {
    return i >= checksumAt && i < (size_t)checksumAt + 4 ? 0u : (unsigned char)b[i];
  };
  uint64_t sum = 0;
  size_t n = b.size();
  for (size_t i = 0; i < n; i += 2) {
    sum += byteAt(i) | (i + 1 < n ? byteAt(i + 1) << 8 : 0u);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint32_t)(sum + n);
}

std::string DescribePe(const PeImage& image) {
  if (image.dll) return image.pe32plus ? "a 64-bit DLL" : "a DLL";
  std::string kind = image.subsystem == 2 ? " GUI program" : image.subsystem == 3 ? " console program" : " program";
  return (image.pe32plus ? "a 64-bit (PE32+)" : "a PE32") + kind;
}

}  // namespace vp
