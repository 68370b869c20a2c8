#include "packfile/package_file.h"

#include <string.h>

#include <algorithm>

#include "package/format.h"
#include "package/package.h"
#include "package/package_place.h"
#include "packfile/pe_image.h"
#include "phases/backups.h"
#include "phases/section_lines.h"
#include "package/registry_record.h"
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

// The lines' texts as the phases read them, each cut at its first NUL,
// those shorter than `shortest` left out. The section is read twice, so
// that the list is made at its size.
TextList lines(const ByteString& section, u32 shortest = 0) {
  size_t items = 0, bytes = 0;
  {
    SectionLines reader(section, 0);
    while (reader.next())
      if (reader.length() >= shortest) {
        ++items;
        bytes += reader.length();
      }
  }
  TextList out;
  out.reserve(items, bytes);
  SectionLines reader(section, 0);
  while (reader.next())
    if (reader.length() >= shortest) out.push_back((const char*)reader.bytes(), reader.length());
  return out;
}

// Short lines are passed over by every phase but the first.
TextList actedOn(const ByteString& section, const char* name, std::vector<std::string>& notes) {
  SectionLines reader(section, 0);
  for (size_t i = 0; reader.next(); ++i)
    if (reader.length() < kShortestListedLine)
      notes.push_back(std::string(name) + " line " + std::to_string(i + 1) + " (" + std::to_string(reader.length()) +
                      " bytes) is passed over by the uninstaller and left out");
  return lines(section, kShortestListedLine);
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

}  // namespace

namespace {

bool readString(void* context, u32 offset, void* into, u32 size) {
  const std::string& b = *(const std::string*)context;
  if (offset > b.size() || size > b.size() - offset) return false;
  if (size) memcpy(into, b.data() + offset, size);
  return true;
}

bool readInputFile(void* context, u32 offset, void* into, u32 size) {
  return ((InputFile*)context)->ReadAt(offset, into, size);
}

std::string n(uint64_t v) { return std::to_string(v); }

std::string placeFailure(const PackagePlace& p, uint64_t size) {
  std::string table = "the certificate table (" + n(p.tableSize) + " bytes at " + n(p.tableOffset) + ")";
  switch (p.fault) {
    case kPlaceFine:
      return "";
    case kPlaceNoTrailer:
      return "the file is " + n(size) + " bytes long, too short for the 4-byte offset trailer";
    case kPlaceReadFailed:
      return "the file cannot be read";
    case kPlaceTableOutside:
      return "the security directory names " + table + ", which the file of " + n(size) + " bytes does not hold";
    case kPlaceTableNotAtEnd:
      return n(size - ((uint64_t)p.tableOffset + p.tableSize)) + " bytes follow " + table +
             ": a signed uninstaller ends with its signature";
    case kPlaceTableInProgram:
      return table + " starts inside the program, which runs to byte " + n(p.programEnd);
    case kPlaceHeaderTooLarge:
      return "the file names " + table +
             ", but its section table lies beyond the 4 KiB of header the "
             "uninstaller reads";
    case kPlaceTrailerBeyond:
      return "bad offset: the trailer gives " + n(p.offset) + ", but the block must start at or before " +
             n(p.end - format::kTrailerBytes) +
             (p.end == size ? " in a file of " + n(size) + " bytes" : " in front of " + table);
    case kPlaceTrailerInProgram:
      return "no trailer in front of " + table + " points past the program (which ends at " + n(p.programEnd) +
             ") and no further than itself, with or without up to 7 zero bytes of padding (the 4 bytes "
             "before the table read " +
             n(p.offset) + ")";
  }
  return "";
}

ReadStatus statusOf(PackageReadStatus s) {
  switch (s) {
    case kPackageOk:
      return ReadStatus::ok;
    case kPackageOutOfMemory:
      return ReadStatus::outOfMemory;
    case kPackageCorrupt:
      return ReadStatus::corrupt;
    default:
      return ReadStatus::unreadable;
  }
}

// The block at the place found, read and unwrapped with the real routine.
void readBlock(const PackageSource& source, PackageFile& f) {
  std::string bytes(f.blockSize, '\0');
  if (!source.readAt(source.context, f.offset, &bytes[0], f.blockSize)) {
    f.status = ReadStatus::unreadable;
    f.reason = "the block (" + n(f.blockSize) + " bytes at " + n(f.offset) + ") cannot be read";
    return;
  }
  ByteString block;
  toByteString(bytes, block);
  std::string().swap(bytes);
  f.status = ReadStatus::corrupt;
  if (!unwrap(block, f.outer)) {
    f.reason = layerFailure("outer", f.outer);
    if (f.offset == 0) f.reason += " (the trailer reads 0: is a package appended at all?)";
    return;
  }
  if (!unwrap(block, f.inner)) {
    f.reason = layerFailure("inner", f.inner);
    return;
  }
  f.status = ReadStatus::ok;
  f.text = fromByteString(block);
}

PackageFile readFrom(const PackageSource& source, uint64_t size) {
  PackageFile f;
  f.fileSize = size;
  if (size > 0xFFFFFFFFull) {
    f.reason = "the file is " + n(size) + " bytes long, larger than the 4 GiB a package's offsets can address";
    return f;
  }
  PackagePlace place = LocatePackage(source, (u32)size);
  f.hasTrailer = place.fault != kPlaceNoTrailer && place.fault != kPlaceReadFailed;
  f.offset = place.offset;
  f.end = place.end;
  f.signedFile = place.signedFile;
  f.namesTable = place.signedFile || place.tableOffset || place.tableSize;
  f.tableOffset = place.tableOffset;
  f.tableSize = place.tableSize;
  f.programEnd = place.programEnd;
  if (place.status != kPackageOk) {
    f.status = statusOf(place.status);
    f.reason = placeFailure(place, size);
    return f;
  }
  f.blockSize = place.blockSize;
  readBlock(source, f);
  return f;
}

}  // namespace

PackageFile ReadPackageBytes(const std::string& fileBytes) {
  PackageSource source = {readString, (void*)&fileBytes};
  return readFrom(source, fileBytes.size());
}

PackageFile ReadPackageFile(const std::string& path) {
  InputFile file;
  PackageFile f;
  if (!file.Open(path, f.reason)) return f;
  PackageSource source = {readInputFile, &file};
  return readFrom(source, file.Size());
}

PackageFile ReadPackageAtFileEnd(InputFile& file) {
  PackageFile f;
  f.fileSize = file.Size();
  uint8_t last[format::kTrailerBytes];
  if (f.fileSize > 0xFFFFFFFFull || f.fileSize < format::kTrailerBytes ||
      !file.ReadAt(f.fileSize - format::kTrailerBytes, last, sizeof last))
    return f;
  format::Trailer t = format::ParseTrailer((u32)f.fileSize, last);
  f.hasTrailer = true;
  f.offset = t.offset;
  f.end = (u32)f.fileSize;
  if (t.status != format::kTrailerOk) {
    f.status = ReadStatus::outOfMemory;
    return f;
  }
  f.blockSize = t.blockSize;
  PackageSource source = {readInputFile, &file};
  readBlock(source, f);
  return f;
}

std::string ReadFileHead(InputFile& file) {
  std::string head((size_t)std::min<uint64_t>(file.Size(), 1 << 16), '\0');
  if (!file.ReadAt(0, &head[0], head.size())) head.clear();
  return head;
}

std::string NoPackageReason(const std::string& head, const PackageFile& package) {
  if (package.status == ReadStatus::ok || !package.hasTrailer) return "";
  PeImage image;
  if (const char* what = ParsePe(head, image)) return std::string("the file is ") + what;
  std::string what = DescribePe(image);
  uint64_t size = package.fileSize;
  if (package.namesTable && !package.signedFile) return "";  // the table's own fault says it
  // Where a package would begin: after the program.
  uint64_t start = package.signedFile ? package.programEnd : image.imageEnd;
  uint64_t end = package.signedFile ? package.tableOffset : size;
  if (!package.signedFile && package.offset <= size - format::kTrailerBytes && package.offset < start)
    return what + " whose last 4 bytes point back into the program (offset " + n(package.offset) +
           "), not at a package after it";
  if (package.signedFile && end <= start + 7)
    return what + ", signed, with nothing between the program and its signature";
  if (end <= start) return what + " with nothing appended to it";
  return "";
}

namespace {

// `taken`, when given, is the string `text` names: it is emptied as soon as
// the reader holds its bytes, so that a large text is not held twice over.
Decoded decodeText(const std::string& text, std::string* taken) {
  Decoded d;
  Model& m = d.model;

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

  ByteString t;
  toByteString(text, t);
  if (taken) std::string().swap(*taken);  // `text` is empty from here on

  PackageHeader header;
  ReadPackageHeader(t, header);
  m.productName = fromByteString(header.productName);
  m.preRemovalMode = fromByteString(header.preRemovalMode);
  m.preRemovalProgram = fromByteString(header.preRemovalProgram);

  PackageSections sections;
  SplitSections(t, sections);
  // Each section goes once its items are read.
  m.shared = lines(sections.shared);
  sections.shared.release();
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
  sections.backups.release();
  m.files = actedOn(sections.files, "Files", d.notes);
  sections.files.release();
  m.directories = actedOn(sections.directories, "Directories", d.notes);
  sections.directories.release();

  std::string registry = fromByteString(sections.registry);
  sections.registry.release();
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

}  // namespace

Decoded DecodePackageText(const std::string& text) { return decodeText(text, nullptr); }

Decoded DecodePackageTextTaking(std::string& text) { return decodeText(text, &text); }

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

namespace {

struct Appender {
  std::string& out;
  void operator()(const char* bytes, size_t n) { out.append(bytes, n); }
};

struct Counter {
  size_t n = 0;
  void operator()(const char*, size_t more) { n += more; }
};

// Whether the section's bytes are the ones given, a piece at a time.
struct Matcher {
  const uint8_t* at;
  size_t left;
  bool same = true;
  void operator()(const char* bytes, size_t n) {
    if (!same) return;
    if (n > left || (n && memcmp(at, bytes, n) != 0)) {
      same = false;
      return;
    }
    at += n;
    left -= n;
  }
};

bool holds(const ByteString& s, const std::string& bytes) {
  return HoldsBytes(s, (const uint8_t*)bytes.data(), (u32)bytes.size());
}

// Whether the section's lines, as the phases read them (those of at least
// `shortest` bytes, each up to its first NUL), are the items.
bool linesAre(const ByteString& section, u32 shortest, const TextList& items) {
  SectionLines reader(section, shortest);
  size_t i = 0;
  for (; reader.next(); ++i)
    if (i == items.size() || items.length(i) != reader.length() ||
        (reader.length() && memcmp(items.data(i), reader.bytes(), reader.length()) != 0))
      return false;
  return i == items.size();
}

// Whether the uninstaller's walk of the section meets the model's keys and
// values, and nothing else: no damage, no key too deep for it to act on.
bool treeReadsBack(const ByteString& section, const RegTree& tree) {
  struct Open {
    uint32_t key;
    uint32_t values, subkeys;  // met so far
    uint32_t child;            // the next subkey to meet
  };
  std::vector<Open> open;
  u32 pos = 0;
  uint32_t root = 0;
  for (uint32_t r = 0; r < kRootCount; ++r) {
    // A root reads back unnamed, with the flag 1.
    if (tree.key(root).length != 0 || tree.key(root).flag != 1) return false;
    RegistryRecordCursor in(section.data, section.length, pos);
    open.assign(1, Open{root, 0, 0, root + 1});
    RegistryRecordCursor::Entry e;
    while (!open.empty()) {
      RegistryRecordCursor::Kind kind = in.next(e);
      Open& o = open.back();
      const RegTree::Key& k = tree.key(o.key);
      if (kind == RegistryRecordCursor::kDamage) return false;
      if (kind == RegistryRecordCursor::kEnd) {
        if (o.values != k.valueCount || o.subkeys != k.subkeyCount) return false;
        open.pop_back();
        continue;
      }
      auto sameName = [&](uint32_t at, uint32_t length) {
        return !e.nameCut && length == e.nameLength &&
               (length == 0 || memcmp(tree.NameBytes(at), section.data + e.name, length) == 0);
      };
      if (kind == RegistryRecordCursor::kValue) {
        if (o.values == k.valueCount) return false;
        const RegTree::Value& v = tree.value(k.values + o.values++);
        if (v.flag != e.flag || !sameName(v.name, v.length)) return false;
        continue;
      }
      if (e.depth > kMaxKeyDepth || o.subkeys == k.subkeyCount) return false;
      uint32_t at = o.child;
      const RegTree::Key& sub = tree.key(at);
      ++o.subkeys;
      o.child = sub.end;
      if (sub.flag != e.flag || !sameName(sub.name, sub.length)) return false;
      open.push_back(Open{at, 0, 0, at + 1});
    }
    pos = in.position();
    root = tree.key(root).end;
  }
  return true;
}

// The package text of the model, written straight from it at its exact
// size: a copy of the lists or of the registry section, or a text grown by
// doubling, would stand in memory beside the model.
void writeText(const Model& model, std::string& text) {
  TextList backupLines;
  backupLines.reserve(model.backups.size());
  for (const Backup& b : model.backups)
    backupLines.push_back(
        pack::BackupLine(b.backupPath, b.targetPath, b.versionMS, b.versionLS, b.writeTimeHigh, b.writeTimeLow));
  const TextList* sections[4] = {&model.shared, &backupLines, &model.files, &model.directories};
  Counter registrySize;
  PutRegistry(model, registrySize);
  size_t size =
      model.productName.size() + model.preRemovalMode.size() + model.preRemovalProgram.size() + 4 + registrySize.n;
  for (const format::Marker& marker : format::kSectionMarkers) size += marker.length;
  for (const TextList* lines : sections) size += lines->bytes() + 2 * lines->size();
  text.clear();
  text.reserve(size);
  text += model.productName;
  text.push_back('\0');
  text += model.preRemovalMode;
  text.push_back('\0');
  text += model.preRemovalProgram;
  text += "\r\n";
  for (int k = 0; k < 4; ++k) {
    text.append(format::kSectionMarkers[k].text, format::kSectionMarkers[k].length);
    const TextList& lines = *sections[k];
    for (size_t i = 0; i < lines.size(); ++i) {
      text.append(lines.data(i), lines.length(i));
      text += "\r\n";
    }
  }
  text.append(format::kSectionMarkers[4].text, format::kSectionMarkers[4].length);
  Appender append{text};
  PutRegistry(model, append);
}

// Null when the text, read as the uninstaller reads it (`t` is consumed),
// gives back the model; otherwise the part of the package that does not.
const char* differsOnReading(const Model& model, ByteString& t) {
  PackageHeader header;
  ReadPackageHeader(t, header);
  PackageSections read;
  SplitSections(t, read);

  size_t backupCount = 0;
  bool backupsSame = true;
  {
    SectionLines reader(read.backups, kShortestListedLine);
    for (; reader.next(); ++backupCount) {
      if (backupCount >= model.backups.size()) continue;
      ByteString bytes;
      bytes.append(reader.bytes(), reader.length());
      BackupRecord r;
      ParseBackupLine(bytes, r);
      const Backup& y = model.backups[backupCount];
      if (!holds(r.backupPath, y.backupPath) || !holds(r.targetPath, y.targetPath) || r.versionMS != y.versionMS ||
          r.versionLS != y.versionLS || r.writeTimeHigh != y.writeTimeHigh || r.writeTimeLow != y.writeTimeLow)
        backupsSame = false;
    }
  }
  Matcher registryBytes{read.registry.data, read.registry.length};
  auto registrySame = [&] {
    PutRegistry(model, registryBytes);
    return registryBytes.same && registryBytes.left == 0;
  };

  const char* differs = nullptr;
  if (!holds(header.productName, model.productName) || !holds(header.preRemovalMode, model.preRemovalMode) ||
      !holds(header.preRemovalProgram, model.preRemovalProgram))
    differs = "the header";
  else if (!linesAre(read.shared, 0, model.shared))
    differs = "the Shared section";
  else if (backupCount != model.backups.size())
    differs = "the Backups section";
  else if (!linesAre(read.files, kShortestListedLine, model.files))
    differs = "the Files section";
  else if (!linesAre(read.directories, kShortestListedLine, model.directories))
    differs = "the Directories section";
  else if (!registrySame())
    differs = "the registry section";
  else if (!backupsSame)
    differs = "the Backups section";
  else if (model.hasRegistry && !model.isRegistryRaw && !treeReadsBack(read.registry, model.registry))
    differs = "the registry tree";
  return differs;
}

}  // namespace

bool EncodePackageText(const Model& model, std::string& text, std::string& error) {
  // Read it back as the uninstaller will, with its own routines, and held
  // against the model as it is read: anything that comes back other than
  // given would make the uninstaller act on something else.
  const char* differs;
  {
    ByteString t;
    {
      std::string first;
      writeText(model, first);
      toByteString(first, t);
    }
    differs = differsOnReading(model, t);
  }
  // Written once more for the caller, the same bytes: held beside the
  // reader's copy and its sections, it would stand in memory twice over.
  writeText(model, text);
  if (differs) {
    error = std::string(differs) + " would not read back as given";
    return false;
  }
  return true;
}

}  // namespace vp
