#include "packfile/package_file.h"

#include "package/format.h"
#include "package/package.h"
#include "phases/backups.h"
#include "phases/section_lines.h"
#include "run/run_texts.h"
#include "text/byte_string.h"

namespace vp {

const char* StatusName(ReadStatus status) {
  switch (status) {
    case ReadStatus::ok:
      return "ok";
    case ReadStatus::unreadable:
      return "unreadable";
    case ReadStatus::outOfMemory:
      return "outOfMemory";
    case ReadStatus::corrupt:
      return "corrupt";
  }
  return "?";
}

const char* UninstallerMessage(ReadStatus status) {
  switch (status) {
    case ReadStatus::ok:
      return "";
    case ReadStatus::unreadable:
      return PackageReadMessage(kPackageUnreadable);
    case ReadStatus::outOfMemory:
      return PackageReadMessage(kPackageOutOfMemory);
    case ReadStatus::corrupt:
      return PackageReadMessage(kPackageCorrupt);
  }
  return "";
}

namespace {

void toByteString(const std::string& bytes, ByteString& out) {
  out.assign((const char*)nullptr);
  if (!bytes.empty()) out.append(bytes.data(), (u32)bytes.size());
}

std::string fromByteString(const ByteString& s) { return std::string((const char*)s.data, s.length); }

// One layer off `layer`, with the real routine, noting what it held.
bool unwrap(ByteString& layer, LayerInfo& info) {
  info.size = layer.length;
  if (layer.length >= format::kLayerTailBytes) {
    info.present = true;
    info.step = layer.data[layer.length - format::kLayerTailBytes];
    info.base = layer.data[layer.length - format::kLayerTailBytes + 1];
  }
  info.sumsMatch = UnwrapLayer(layer);
  return info.sumsMatch;
}

std::string layerFailure(const char* which, const LayerInfo& info) {
  if (!info.present)
    return std::string("the ") + which + " layer is " + std::to_string(info.size) +
           " bytes long; a layer needs at least 10";
  return std::string("the ") + which + " layer's sums do not match its bytes";
}

// The lines' texts as the phases read them, each cut at its first NUL.
std::vector<std::string> lines(const ByteString& section) {
  std::vector<std::string> out;
  SectionLines reader(section, 0);
  while (reader.next()) out.push_back(std::string((const char*)reader.bytes(), reader.length()));
  return out;
}

// Short lines are passed over by every phase but the first.
std::vector<std::string> actedOn(const ByteString& section, const char* name, std::vector<std::string>& notes) {
  std::vector<std::string> out;
  int number = 0;
  for (const std::string& line : lines(section)) {
    ++number;
    if (line.size() < kShortestListedLine)
      notes.push_back(std::string(name) + " line " + std::to_string(number) + " (" + std::to_string(line.size()) +
                      " bytes) is passed over by the uninstaller and left out");
    else
      out.push_back(line);
  }
  return out;
}

bool endsWith(const std::string& s, const char* tail) {
  std::string t = tail;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// An item that ends in a marker's word (its text without the CR LF) makes
// the marker with the CR LF that ends the item's line.
bool endsWithMarker(const std::string& s, format::Section section) {
  const format::Marker& m = format::kSectionMarkers[section];
  std::string word(m.text, m.length - 2);
  return endsWith(s, word.c_str());
}

bool sameKey(const pack::RegKey& a, const pack::RegKey& b);

bool sameRoots(const pack::RegRoots& a, const pack::RegRoots& b) {
  for (uint32_t i = 0; i < kRootCount; ++i)
    if (!sameKey(a.root[i], b.root[i])) return false;
  return true;
}

bool sameKey(const pack::RegKey& a, const pack::RegKey& b) {
  if (a.deleteKey != b.deleteKey || a.name != b.name || a.values.size() != b.values.size() ||
      a.subkeys.size() != b.subkeys.size())
    return false;
  for (size_t i = 0; i < a.values.size(); ++i)
    if (a.values[i].name != b.values[i].name || a.values[i].deleteValue != b.values[i].deleteValue) return false;
  for (size_t i = 0; i < a.subkeys.size(); ++i)
    if (!sameKey(a.subkeys[i], b.subkeys[i])) return false;
  return true;
}

}  // namespace

PackageFile ReadPackageBytes(const std::string& fileBytes) {
  PackageFile f;
  f.fileSize = fileBytes.size();
  if (f.fileSize > 0xFFFFFFFFull) {
    f.reason = "the file is larger than 4 GB";
    return f;
  }
  uint32_t size = (uint32_t)fileBytes.size();
  const uint8_t* last =
      size >= format::kTrailerBytes ? (const uint8_t*)fileBytes.data() + size - format::kTrailerBytes : nullptr;
  format::Trailer trailer = format::ParseTrailer(size, last);
  if (trailer.status == format::kTrailerMissing) {
    f.reason = "the file is " + std::to_string(size) + " bytes long, too short for the 4-byte offset trailer";
    return f;
  }
  f.hasTrailer = true;
  f.offset = trailer.offset;
  if (trailer.status == format::kTrailerBeyondFile) {
    f.status = ReadStatus::outOfMemory;
    f.reason = "bad offset: the trailer gives " + std::to_string(f.offset) +
               ", but the block must start at or before " + std::to_string(size - format::kTrailerBytes) +
               " in a file of " + std::to_string(size) + " bytes";
    return f;
  }
  f.blockSize = trailer.blockSize;

  ByteString block;
  toByteString(fileBytes.substr(f.offset, f.blockSize), block);
  f.status = ReadStatus::corrupt;
  if (!unwrap(block, f.outer)) {
    f.reason = layerFailure("outer", f.outer);
    if (f.offset == 0) f.reason += " (the trailer reads 0: is a package appended at all?)";
    return f;
  }
  if (!unwrap(block, f.inner)) {
    f.reason = layerFailure("inner", f.inner);
    return f;
  }
  f.status = ReadStatus::ok;
  f.text = fromByteString(block);
  return f;
}

Decoded DecodePackageText(const std::string& text) {
  Decoded d;
  Model& m = d.model;
  ByteString t;
  toByteString(text, t);

  PackageHeader header;
  ReadPackageHeader(t, header);
  m.productName = fromByteString(header.productName);
  m.preRemovalMode = fromByteString(header.preRemovalMode);
  m.preRemovalProgram = fromByteString(header.preRemovalProgram);

  // The reader does not look for missing markers: without one, that
  // section and all later ones read as empty. Say so.
  size_t from = 0;
  for (const format::Marker& marker : format::kSectionMarkers) {
    size_t at = text.find(std::string(marker.text, marker.length), from);
    if (at == std::string::npos) {
      std::string bare(marker.text, marker.length - 2);
      d.notes.push_back("the marker \"" + bare +
                        "\" is missing: the section before it and every later one read as empty");
      break;
    }
    from = at + marker.length;
  }

  PackageSections sections;
  SplitSections(t, sections);
  m.shared = lines(sections.shared);
  for (const std::string& line : actedOn(sections.backups, "Backups", d.notes)) {
    ByteString bytes;
    toByteString(line, bytes);
    BackupRecord r;
    ParseBackupLine(bytes, r);
    Backup b;
    b.backupPath = fromByteString(r.backupPath);
    b.targetPath = fromByteString(r.targetPath);
    b.versionMS = r.versionMS;
    b.versionLS = r.versionLS;
    b.writeTimeHigh = r.writeTimeHigh;
    b.writeTimeLow = r.writeTimeLow;
    m.backups.push_back(b);
  }
  m.files = actedOn(sections.files, "Files", d.notes);
  m.directories = actedOn(sections.directories, "Directories", d.notes);

  std::string registry = fromByteString(sections.registry);
  d.registrySize = (uint32_t)registry.size();
  if (!registry.empty()) {
    RegistryDecode r = DecodeRegistry(registry);
    if (r.damaged) {
      m.isRegistryRaw = true;
      m.registryRaw = registry;
      d.notes.push_back("the registry section is damaged at byte " + std::to_string(r.end) + ": " + r.reason +
                        "; the uninstaller acts on nothing from there on, and the section is kept as raw bytes");
    } else if (r.deepSkipped) {
      m.isRegistryRaw = true;
      m.registryRaw = registry;
      d.notes.push_back("the registry section records keys more than " + std::to_string(kMaxKeyDepth) +
                        " levels below their root, from byte " + std::to_string(r.deepAt) +
                        ": the uninstaller passes over them, and the section is kept as raw bytes");
    } else {
      m.hasRegistry = true;
      m.registry = std::move(r.roots);
      m.registryTrailing = registry.substr(r.end);
      if (!m.registryTrailing.empty())
        d.notes.push_back(std::to_string(m.registryTrailing.size()) +
                          " bytes after the fourth root record of the registry section are never read");
    }
  }
  return d;
}

const char* CheckItem(Field field, const std::string& bytes) {
  if (bytes.find('\0') != std::string::npos) return "a NUL byte cannot be stored here";
  if (field == Field::registryName) return nullptr;
  if (bytes.find("\r\n") != std::string::npos) return "CR followed by LF would end the line here";
  switch (field) {
    case Field::preRemovalProgram:
      if (endsWithMarker(bytes, format::kShared))
        return "a header ending in \"Shared:\" would be read as the Shared marker";
      break;
    case Field::shared:
      if (endsWithMarker(bytes, format::kBackups))
        return "a line ending in \"Backups:\" would end the Shared section early";
      break;
    case Field::backupPath:
      if (bytes.find('\t') != std::string::npos) return "a TAB separates the fields of a backup line";
      if (bytes.empty()) return "the path is empty";
      break;
    case Field::file:
    case Field::directory:
      if (bytes.size() < kShortestListedLine) return "a path of fewer than 3 bytes is passed over by the uninstaller";
      if (field == Field::file && endsWithMarker(bytes, format::kDirectories))
        return "a line ending in \"Directories:\" would end the Files section early";
      if (field == Field::directory && endsWithMarker(bytes, format::kRegistry))
        return "a line ending in \"Registry:\" would end the Directories section early";
      break;
    default:
      break;
  }
  return nullptr;
}

bool EncodePackageText(const Model& model, std::string& text, std::string& error) {
  pack::PackageSpec contents;
  contents.productName = model.productName;
  contents.preRemovalMode = model.preRemovalMode;
  contents.preRemovalProgram = model.preRemovalProgram;
  contents.shared = model.shared;
  for (const Backup& b : model.backups)
    contents.backups.push_back(
        pack::BackupLine(b.backupPath, b.targetPath, b.versionMS, b.versionLS, b.writeTimeHigh, b.writeTimeLow));
  contents.files = model.files;
  contents.directories = model.directories;
  contents.registry = EncodeRegistry(model);
  text = pack::BuildPackageText(contents);

  // Read it back as the uninstaller will: anything that comes back other
  // than given would make the uninstaller act on something else.
  Decoded back = DecodePackageText(text);
  const Model& b = back.model;
  const char* differs = nullptr;
  if (b.productName != model.productName || b.preRemovalMode != model.preRemovalMode ||
      b.preRemovalProgram != model.preRemovalProgram)
    differs = "the header";
  else if (b.shared != model.shared)
    differs = "the Shared section";
  else if (b.backups.size() != model.backups.size())
    differs = "the Backups section";
  else if (b.files != model.files)
    differs = "the Files section";
  else if (b.directories != model.directories)
    differs = "the Directories section";
  else if (EncodeRegistry(b) != contents.registry)
    differs = "the registry section";
  for (size_t i = 0; !differs && i < b.backups.size(); ++i) {
    const Backup &x = b.backups[i], &y = model.backups[i];
    if (x.backupPath != y.backupPath || x.targetPath != y.targetPath || x.versionMS != y.versionMS ||
        x.versionLS != y.versionLS || x.writeTimeHigh != y.writeTimeHigh || x.writeTimeLow != y.writeTimeLow)
      differs = "the Backups section";
  }
  if (!differs && model.hasRegistry && !model.isRegistryRaw && !sameRoots(b.registry, model.registry))
    differs = "the registry tree";
  if (differs) {
    error = std::string(differs) + " would not read back as given";
    return false;
  }
  return true;
}

}  // namespace vp
