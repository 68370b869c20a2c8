// Small PE32 images for the tool's tests: the headers, one .rsrc section
// and a resource tree with the resources asked for, so that stub checks,
// signing and the package's placement can be tried on the host without the
// real uninstall.exe.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pefixture {

inline void put16(std::string& b, size_t at, uint32_t v) {
  b[at] = (char)v;
  b[at + 1] = (char)(v >> 8);
}
inline void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

struct Options {
  std::vector<std::pair<uint32_t, uint32_t>> resources;  // (type, id)
  bool dll = false;
  uint16_t subsystem = 2;
  std::map<std::pair<uint32_t, uint32_t>, std::string> data;  // a resource's bytes, where not "data"
  uint32_t resourcesAt = 0x200;                               // the file offset of the .rsrc section
};

// The resource section's bytes for resources that start at RVA `rva`.
inline std::string ResourceSection(const std::vector<std::pair<uint32_t, uint32_t>>& resources, uint32_t rva,
                                   const std::map<std::pair<uint32_t, uint32_t>, std::string>& data = {}) {
  std::map<uint32_t, std::set<uint32_t>> tree;
  for (const auto& r : resources) tree[r.first].insert(r.second);
  size_t count = 0;
  for (const auto& t : tree) count += t.second.size();
  // Layout: the root, one directory per type, one language directory per
  // resource, the data entries, then the data.
  size_t typeDirs = 16 + 8 * tree.size();
  size_t idDirs = 0;
  for (const auto& t : tree) idDirs += 16 + 8 * t.second.size();
  size_t languageDirs = 24 * count;
  size_t dataEntries = 16 * count;
  std::string s(typeDirs + idDirs + languageDirs + dataEntries + 4 * count, '\0');
  put16(s, 14, (uint32_t)tree.size());
  size_t typeAt = typeDirs, languageAt = typeDirs + idDirs, entryAt = languageAt + languageDirs,
         dataAt = entryAt + dataEntries;
  size_t i = 0;
  for (const auto& t : tree) {
    put32(s, 16 + 8 * i, t.first);
    put32(s, 20 + 8 * i, 0x80000000u | (uint32_t)typeAt);
    put16(s, typeAt + 14, (uint32_t)t.second.size());
    size_t j = 0;
    for (uint32_t id : t.second) {
      put32(s, typeAt + 16 + 8 * j, id);
      put32(s, typeAt + 20 + 8 * j, 0x80000000u | (uint32_t)languageAt);
      put16(s, languageAt + 14, 1);
      put32(s, languageAt + 16, 0x409);
      put32(s, languageAt + 20, (uint32_t)entryAt);
      auto own = data.find({t.first, id});
      if (own != data.end()) {
        // Its own bytes after the rest, on a 4-byte boundary.
        s.resize((s.size() + 3) & ~(size_t)3, '\0');
        put32(s, entryAt, rva + (uint32_t)s.size());
        put32(s, entryAt + 4, (uint32_t)own->second.size());
        s += own->second;
      } else {
        put32(s, entryAt, rva + (uint32_t)dataAt);
        put32(s, entryAt + 4, 4);
        s.replace(dataAt, 4, "data");
      }
      languageAt += 24;
      entryAt += 16;
      dataAt += 4;
      ++j;
    }
    typeAt += 16 + 8 * t.second.size();
    ++i;
  }
  return s;
}

inline std::string Image(const Options& o) {
  const uint32_t kHeaders = 0x200, kRva = 0x1000;
  std::string rsrc = ResourceSection(o.resources, kRva, o.data);
  uint32_t raw = (uint32_t)((rsrc.size() + 0x1FF) & ~0x1FFu);
  std::string b(o.resourcesAt + raw, '\0');
  b.replace(0, 2, "MZ");
  put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  put16(b, 0x44, 0x14C);  // i386
  put16(b, 0x46, 1);      // one section
  put16(b, 0x54, 0xE0);
  put16(b, 0x56, 0x0102 | (o.dll ? 0x2000 : 0));
  const size_t opt = 0x58;
  put16(b, opt, 0x10B);
  put32(b, opt + 16, kRva);      // entry point
  put32(b, opt + 28, 0x400000);  // image base
  put32(b, opt + 32, 0x1000);
  put32(b, opt + 36, 0x200);
  put16(b, opt + 40, 4);
  put16(b, opt + 48, 4);
  put32(b, opt + 56, kRva + ((raw + 0xFFF) & ~0xFFFu));
  put32(b, opt + 60, kHeaders);
  put16(b, opt + 68, o.subsystem);
  put32(b, opt + 92, 16);
  put32(b, opt + 96 + 16, kRva);  // the resource directory
  put32(b, opt + 96 + 20, (uint32_t)rsrc.size());
  const size_t section = opt + 0xE0;
  b.replace(section, 5, ".rsrc");
  put32(b, section + 8, (uint32_t)rsrc.size());
  put32(b, section + 12, kRva);
  put32(b, section + 16, raw);
  put32(b, section + 20, o.resourcesAt);
  put32(b, section + 36, 0x40000040);
  b.replace(o.resourcesAt, rsrc.size(), rsrc);
  return b;
}

// A VS_VERSIONINFO block as a version resource holds it: the key, then the
// VS_FIXEDFILEINFO with file version ms.ls, no strings.
inline std::string VersionBlock(uint32_t ms, uint32_t ls, uint32_t signature = 0xFEEF04BDu) {
  std::string b(40 + 52, '\0');
  put16(b, 0, (uint32_t)b.size());
  put16(b, 2, 52);
  const char key[] = "VS_VERSION_INFO";
  for (size_t i = 0; i < sizeof key; ++i) put16(b, 6 + 2 * i, (unsigned char)key[i]);
  put32(b, 40, signature);
  put32(b, 44, 0x10000);
  put32(b, 48, ms);
  put32(b, 52, ls);
  put32(b, 56, ms);
  put32(b, 60, ls);
  return b;
}

// The uninstaller's own set: dialogs 102, 103, 105 and bitmap 113 (and an icon).
inline std::string UninstallerStub() {
  Options o;
  o.resources = {{5, 102}, {5, 103}, {5, 105}, {2, 113}, {3, 1}};
  return Image(o);
}

}  // namespace pefixture
