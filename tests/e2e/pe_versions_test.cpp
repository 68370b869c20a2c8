// The tool's own reading of a file version (headers and resource directory,
// a few small reads) held against GetFileVersionInfoA for every PE image in
// the prefix: the system folders, Program Files, and the test's DLLs built
// with known versions. Where the reader declines to decide, the snapshot
// asks the system: those are counted, and must stay rare.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver.h"
#include "manifest/model.h"
#include "packfile/pe_image.h"
#include "snapshot/capture.h"

namespace {

struct SystemVersion {
  bool has = false;
  uint32_t ms = 0, ls = 0;
};

SystemVersion systemVersion(const std::string& path) {
  SystemVersion v;
  DWORD handle = 0, size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (!size) return v;
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return v;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\", (void**)&info, &length) || !info || length < sizeof *info) return v;
  v.has = true;
  v.ms = info->dwFileVersionMS;
  v.ls = info->dwFileVersionLS;
  return v;
}

vp::PeVersion ownVersion(const std::string& path, uint32_t& ms, uint32_t& ls, unsigned& reads) {
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return vp::PeVersion::kUndecided;
  auto read = [&](uint64_t offset, uint32_t length, std::string& bytes) {
    ++reads;
    LONG high = (LONG)(offset >> 32);
    SetFilePointer(h, (LONG)(uint32_t)offset, &high, FILE_BEGIN);
    bytes.resize(length);
    DWORD got = 0;
    if (!ReadFile(h, &bytes[0], length, &got, nullptr)) return false;
    bytes.resize(got);
    return true;
  };
  vp::PeVersion r = vp::ReadPeVersion(read, ms, ls);
  CloseHandle(h);
  return r;
}

bool isPe(const std::string& path) {
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::string headers(4096, '\0');
  DWORD got = 0;
  bool ok = ReadFile(h, &headers[0], 4096, &got, nullptr);
  CloseHandle(h);
  headers.resize(ok ? got : 0);
  vp::PeImage image;
  return vp::ParsePe(headers, image) == nullptr;
}

bool startsWithMz(const std::string& path) {
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char mz[2] = {0, 0};
  DWORD got = 0;
  bool yes = ReadFile(h, mz, 2, &got, nullptr) && got == 2 && mz[0] == 'M' && mz[1] == 'Z';
  CloseHandle(h);
  return yes;
}

void walk(const std::string& root, std::vector<std::string>& images) {
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    std::string dir = pending.back();
    pending.pop_back();
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string path = dir + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) pending.push_back(path);
      } else if (startsWithMz(path)) {
        images.push_back(path);
      }
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
}

std::string versionText(bool has, uint32_t ms, uint32_t ls) {
  if (!has) return "none";
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
         std::to_string(ls & 0xFFFF);
}

TEST(PeVersions, TheToolsReaderAgreesWithTheSystemOnEveryImageOfThePrefix) {
  std::vector<std::string> images;
  char windows[MAX_PATH] = "";
  GetWindowsDirectoryA(windows, MAX_PATH);
  walk(windows, images);
  for (const char* more : {"C:\\Program Files", "C:\\Program Files (x86)"}) walk(more, images);
  std::string stub = e2e::StubPath();
  std::string build = stub.substr(0, stub.find_last_of('\\'));
  walk(build + "\\versioned", images);
  images.push_back(stub);
  ASSERT_GT(images.size(), 200u) << "the prefix holds hundreds of programs and DLLs";

  size_t found = 0, none = 0, undecided = 0, undecidedPe = 0, known = 0;
  unsigned reads = 0;
  for (const std::string& path : images) {
    SCOPED_TRACE(path);
    uint32_t ms = 0, ls = 0;
    vp::PeVersion own = ownVersion(path, ms, ls, reads);
    SystemVersion sys = systemVersion(path);
    if (own == vp::PeVersion::kUndecided) {
      // 16-bit programs (NE) are the system's to read; among PE images the
      // undecided must stay the exception.
      if (isPe(path)) {
        printf("left to the system: %s (%s)\n", path.c_str(), versionText(sys.has, sys.ms, sys.ls).c_str());
        ++undecidedPe;
      }
      ++undecided;
      continue;
    }
    (own == vp::PeVersion::kFound ? found : none)++;
    EXPECT_EQ(versionText(own == vp::PeVersion::kFound, ms, ls), versionText(sys.has, sys.ms, sys.ls));
    if (path.find("\\versioned\\ver-1-2-3-4.dll") != std::string::npos) {
      EXPECT_EQ(versionText(own == vp::PeVersion::kFound, ms, ls), "1.2.3.4");
      ++known;
    }
    if (path.find("\\versioned\\ver-65535-32768-1-0.dll") != std::string::npos) {
      EXPECT_EQ(versionText(own == vp::PeVersion::kFound, ms, ls), "65535.32768.1.0");
      ++known;
    }
  }
  EXPECT_EQ(known, 2u) << "the DLLs of known versions were looked at";
  printf("%zu images: %zu with a version, %zu without, %zu left to the system (%zu of them PE); %.1f reads an image\n",
         images.size(), found, none, undecided, undecidedPe, (double)reads / (double)images.size());
  EXPECT_GT(found, 100u) << "the prefix's own programs carry versions";
  EXPECT_LE(undecidedPe * 100, images.size()) << "the system's call is for the rare PE image, not the rule";
  EXPECT_LE(reads, images.size() * 4) << "a few small reads an image";
}

// The bytes of a built DLL with its fixed file version set to ms.ls: each
// file of a walk then carries a version of its own.
std::string withVersion(std::string dll, uint32_t ms, uint32_t ls) {
  static const char kSignature[] = "\xBD\x04\xEF\xFE";
  size_t at = dll.find(std::string(kSignature, 4));
  if (at == std::string::npos || at + 16 > dll.size()) return "";
  vp::WriteLe32(dll, at + 8, ms);
  vp::WriteLe32(dll, at + 12, ls);
  return dll;
}

// The same image with its PE headers moved to the end of the file, past the
// page the tool's reader looks at: the system still finds the version.
std::string headersAtTheEnd(std::string dll) {
  uint32_t pe = vp::ReadLe32(dll, 0x3C);
  uint32_t optionalSize = (unsigned char)dll[pe + 20] | (unsigned char)dll[pe + 21] << 8;
  uint32_t sections = (unsigned char)dll[pe + 6] | (unsigned char)dll[pe + 7] << 8;
  std::string headers = dll.substr(pe, 24 + optionalSize + 40 * sections);
  dll.resize((dll.size() + 4095) / 4096 * 4096 + 8, '\0');
  vp::WriteLe32(dll, 0x3C, (uint32_t)dll.size());
  return dll + headers;
}

// Every file of a walk of several folders, hundreds of files of every kind
// side by side, carries the version the system gives it, PE-named or not,
// read by the tool or left to the system; each file once.
TEST(PeVersions, EachFileOfASnapshotCarriesItsOwnVersion) {
  std::string stub = e2e::StubPath();
  std::string versioned = stub.substr(0, stub.find_last_of('\\')) + "\\versioned";
  std::string dll = e2e::ReadFileBytes(versioned + "\\ver-1-2-3-4.dll");
  std::string nover = e2e::ReadFileBytes(versioned + "\\nover.dll");
  ASSERT_FALSE(withVersion(dll, 1, 1).empty()) << "ver-1-2-3-4.dll has a VS_FIXEDFILEINFO";
  std::string root = e2e::NewTestDir();
  std::vector<std::string> folders = {root, root + "\\a", root + "\\a\\b", root + "\\c"};
  for (size_t i = 1; i < folders.size(); ++i) e2e::MakeDirectory(folders[i]);

  struct Made {
    std::string path, version;  // version: what the snapshot is to record, "-" for none
  };
  std::vector<Made> made;
  for (size_t d = 0; d < folders.size(); ++d) {
    for (uint32_t i = 0; i < 40; ++i) {
      std::string at = folders[d] + "\\";
      uint32_t ms = (uint32_t)(d + 1) << 16 | i, ls = (i * 7) << 16 | (uint32_t)d;
      std::string own = vp::FormatVersion(ms, ls);
      std::string small = withVersion(dll, ms, ls), big = withVersion(dll, ms + 1, ls);
      big.resize(big.size() + 40000, '\0');  // past what is read whole
      const struct {
        std::string name, bytes, version;
      } kinds[] = {
          {"v" + std::to_string(i) + ".dll", small, own},
          {"big" + std::to_string(i) + ".OCX", big, vp::FormatVersion(ms + 1, ls)},
          {"nover" + std::to_string(i) + ".dll", nover, "-"},
          {"text" + std::to_string(i) + ".dll", std::string(100, 't'), "-"},
          {"tiny" + std::to_string(i) + ".exe", "MZ", "-"},
          {"dos" + std::to_string(i) + ".exe", "MZ" + std::string(300, '\0'), "-"},
          // Not named as a program: its version is not looked for.
          {"copy" + std::to_string(i) + ".bin", small, "-"},
          {"far" + std::to_string(i) + ".dll", headersAtTheEnd(small), "system"},
          {"note" + std::to_string(i) + ".txt", "plain", "-"},
      };
      for (const auto& k : kinds) {
        e2e::WriteBytes(at + k.name, k.bytes);
        made.push_back({at + k.name, k.version});
      }
    }
  }
  // Where the system decides, its answer; a moved header must not have
  // hidden the version from it, or the case would prove nothing.
  size_t systemFound = 0;
  for (Made& m : made) {
    if (m.version != "system") continue;
    SystemVersion sys = systemVersion(m.path);
    m.version = sys.has ? vp::FormatVersion(sys.ms, sys.ls) : "-";
    systemFound += sys.has;
  }
  EXPECT_GT(systemFound, 0u) << "the system reads a version whose headers lie past the first page";

  vp::SnapshotOptions options;
  options.fileRoots = {root};
  options.defaultExcludes = false;
  options.progressEvery = 0;
  vp::SnapshotLines lines;
  std::vector<std::string> warnings;
  std::string error;
  ASSERT_TRUE(vp::TakeSnapshot(options, lines, warnings, error)) << error;
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  std::string text = lines.text();
  std::map<std::string, std::vector<std::string>> recorded;  // path: the versions of its lines
  size_t directories = 0;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.compare(0, 4, "dir\t") == 0) ++directories;
    if (line.compare(0, 5, "file\t") != 0) continue;
    size_t pathEnd = line.find('\t', 5);
    recorded[line.substr(5, pathEnd - 5)].push_back(line.substr(line.find_last_of('\t') + 1));
  }
  EXPECT_EQ(directories, folders.size());
  EXPECT_EQ(recorded.size(), made.size());
  for (const Made& m : made) {
    SCOPED_TRACE(m.path);
    auto found = recorded.find(m.path);
    ASSERT_NE(found, recorded.end());
    EXPECT_EQ(found->second, std::vector<std::string>{m.version});
  }
  e2e::RemoveTree(root);
}

}  // namespace

namespace {

uint64_t ticks(const FILETIME& t) { return (uint64_t)t.dwHighDateTime << 32 | t.dwLowDateTime; }
FILETIME fileTime(uint64_t t) { return {(DWORD)t, (DWORD)(t >> 32)}; }

// The listing's fields of a file, as the walk sees them.
struct Listed {
  uint64_t size = 0, written = 0;
};

Listed listed(const std::string& path) {
  Listed l;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(path.c_str(), &found);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  if (h == INVALID_HANDLE_VALUE) return l;
  FindClose(h);
  l.size = (uint64_t)found.nFileSizeHigh << 32 | found.nFileSizeLow;
  l.written = ticks(found.ftLastWriteTime);
  return l;
}

// Writes `bytes` over the file, then sets its write time to `written`.
void rewrite(const std::string& path, const std::string& bytes, uint64_t written) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD put = 0;
  EXPECT_TRUE(WriteFile(h, bytes.data(), (DWORD)bytes.size(), &put, nullptr));
  FILETIME t = fileTime(written);
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
  CloseHandle(h);
}

// The version each look records of `path`, as the snapshot's line gives it.
std::string lookedVersion(const std::string& root, const std::string& path, vp::KnownVersions* known) {
  vp::SnapshotOptions o;
  o.fileRoots = {root};
  o.defaultExcludes = false;
  o.progressEvery = 0;
  o.versions = known;
  vp::SnapshotLines lines;
  std::vector<std::string> warnings;
  std::string error;
  EXPECT_TRUE(vp::TakeSnapshot(o, lines, warnings, error)) << error;
  vp::Snapshot s;
  EXPECT_TRUE(vp::ReadSnapshot(lines.text(), s, error)) << error;
  for (const vp::SnapFile& f : s.files)
    if (f.path == path) return versionText(f.hasVersion, f.versionMS, f.versionLS);
  return "not listed";
}

// A capture's later looks take the version an earlier one read for a file
// whose path, size, write time and creation time are unchanged, without
// opening it (held open by another program without sharing, it could not
// be read); a size or write time changed, or a new file, is read again.
// (Wine 8 gives the write time as the creation time, and takes none set:
// a creation time of its own is Windows' alone.)
TEST(PeVersions, LaterLooksReadOnlyTheFilesThatChanged) {
  std::string stub = e2e::StubPath();
  std::string versioned = stub.substr(0, stub.find_last_of('\\')) + "\\versioned\\";
  const std::string v1234 = e2e::ReadFileBytes(versioned + "ver-1-2-3-4.dll");
  const std::string vBig = e2e::ReadFileBytes(versioned + "ver-65535-32768-1-0.dll");
  const std::string none = e2e::ReadFileBytes(versioned + "nover.dll");
  ASSERT_EQ(v1234.size(), vBig.size()) << "the fixture: two versions of one size";
  ASSERT_NE(v1234.size(), none.size());
  const uint64_t kSecond = 10000000;
  struct Case {
    const char* name;
    // Done to the file between the looks; `first` is how it was listed.
    std::function<void(const std::string& path, const Listed& first)> change;
    const char* later;  // what the later look records
    bool taken;         // from the first look, the file not opened
  } cases[] = {
      {"unchanged and held open without sharing", nullptr, "1.2.3.4", true},
      {"another version of the same size, written later",
       [&](const std::string& p, const Listed& first) { rewrite(p, vBig, first.written + kSecond); }, "65535.32768.1.0",
       false},
      {"another size, the write time set back",
       [&](const std::string& p, const Listed& first) { rewrite(p, none, first.written); }, "none", false},
      // The version is the same, but a write alone makes the file one to read.
      {"the same bytes written again later",
       [&](const std::string& p, const Listed& first) { rewrite(p, v1234, first.written + kSecond); }, "1.2.3.4",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = e2e::NewTestDir(), path = root + "\\lib.dll", added = root + "\\added.dll";
    e2e::MakeFile(path, v1234);
    vp::KnownVersions known;
    ASSERT_EQ(lookedVersion(root, path, &known), "1.2.3.4");
    Listed first = listed(path);
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.change) {
      c.change(path, first);
    } else {
      held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
      EXPECT_EQ(lookedVersion(root, path, nullptr), "none") << "a look that opens it cannot read it";
    }
    e2e::MakeFile(added, vBig);
    uint64_t reusedBefore = known.reused;
    EXPECT_EQ(lookedVersion(root, path, &known), c.later);
    EXPECT_EQ(lookedVersion(root, added, &known), "65535.32768.1.0") << "a new file, then the same known";
    // The second look takes lib.dll where it is unchanged; the third both,
    // each known by then.
    EXPECT_EQ(known.reused - reusedBefore, (c.taken ? 1u : 0u) + 2u);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    e2e::RemoveTree(root);
  }
}

}  // namespace
