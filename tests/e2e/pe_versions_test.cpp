// The tool's own reading of a file version (headers and resource directory,
// a few small reads) held against GetFileVersionInfoA for every PE image in
// the prefix: the system folders, Program Files, and the test's DLLs built
// with known versions. Where the reader declines to decide, the snapshot
// asks the system: those are counted, and must stay rare.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "driver.h"
#include "packfile/pe_image.h"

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

}  // namespace
