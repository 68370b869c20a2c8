#include "phases/backups.h"

#include <string.h>

#include "phases/path_check.h"
#include "phases/phases.h"
#include "phases/section_lines.h"

namespace {

bool isSpace(uint8_t b) { return b == ' ' || (b >= 9 && b <= 13); }

u32 parseNumber(const uint8_t* text, u32 n) {
  u32 i = 0;
  while (i < n && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  u32 value = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10u + (u32)(text[i] - '0');
  return negative ? 0u - value : value;
}

// Whether the target is still the copy the installation left: same
// last-write time and same version. A target we cannot open is restored.
bool shouldRestore(const BackupRecord& record, const char* target) {
  OsHandle file = g_os->CreateFileA(target, OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr, OS_OPEN_EXISTING,
                                    OS_FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == OS_INVALID_HANDLE) return true;
  OsFileTime written = {0, 0};
  bool gotTime = g_os->GetFileTime(file, nullptr, nullptr, &written) != 0;
  g_os->CloseHandle(file);
  // Without its time we cannot tell whether the file changed since; leave it.
  if (!gotTime) return false;
  OsFileTime recorded = {record.writeTimeLow, record.writeTimeHigh};
  if (g_os->CompareFileTime(&written, &recorded) != 0) return false;
  // A file without a readable version resource counts as version 0.0.0.0:
  // it matches a record that says the same, and no other.
  u32 currentMS = 0, currentLS = 0;
  GetFileVersionPair(target, &currentMS, &currentLS);
  return CompareVersions(currentMS, currentLS, record.versionMS, record.versionLS) == 0;
}

const u32 kCopyChunk = 16384;

enum CopyResult {
  kCopyDone,
  kCopyUntouched,  // refused before a byte of the target changed
  kCopyPartial,    // failed part way: the target holds part of the copy, or nothing
};

// The bytes of `from` in place of those of `to`, which is emptied first
// unless it is empty already (one this restore created). A short read is
// no failure; an empty one is the end.
CopyResult copyBytes(OsHandle from, OsHandle to, const OsFileInformation& target) {
  OsFileEndOfFileInfo empty = {0, 0};
  if ((target.nFileSizeLow || target.nFileSizeHigh) &&
      !g_os->SetFileInformationByHandle(to, OS_FILE_END_OF_FILE_INFO, &empty, sizeof empty))
    return kCopyUntouched;
  uint8_t buffer[kCopyChunk];
  for (;;) {
    u32 got = 0, put = 0;
    if (!g_os->ReadFile(from, buffer, sizeof buffer, &got, nullptr)) return kCopyPartial;
    if (got == 0) return kCopyDone;
    if (!g_os->WriteFile(to, buffer, got, &put, nullptr) || put != got) return kCopyPartial;
  }
}

// The target's side of the copy. It is opened without being emptied or
// created anew (OPEN_ALWAYS), so that a path that turns out to lead
// elsewhere loses nothing before its check; what this open created is
// deleted again through the handle. Then as CopyFileA(backup, target,
// FALSE) on Windows: an existing target that is read-only or hidden is
// refused (CopyFileA gives 5), the target takes the backup's attributes
// with the archive bit and its last-write time (and, as Wine's CopyFileA
// gives it, its last-access time). A copy that fails part way deletes the
// target rather than leave part of it (Wine's CopyFileA leaves the short
// file). Streams other than the file's data and extended attributes are
// not copied.
void writeTarget(OsHandle from, const OsFileInformation& source, const char* target) {
  u32 access = OS_GENERIC_WRITE | OS_DELETE | OS_FILE_READ_ATTRIBUTES | OS_FILE_WRITE_ATTRIBUTES;
  const u32 share = OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE;
  OsHandle to =
      g_os->CreateFileA(target, access, share, nullptr, OS_OPEN_ALWAYS, OS_FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  u32 opened = g_os->GetLastError();  // ERROR_ALREADY_EXISTS: it was there before
  if (to == OS_INVALID_HANDLE && opened == OS_ERROR_SHARING_VIOLATION) {
    // Held by a program that shares writing but not deletion: CopyFileA
    // writes such a target all the same.
    access &= ~OS_DELETE;
    to = g_os->CreateFileA(target, access, share, nullptr, OS_OPEN_ALWAYS, OS_FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    opened = g_os->GetLastError();
  }
  if (to == OS_INVALID_HANDLE) return;
  bool created = opened != OS_ERROR_ALREADY_EXISTS;
  OsFileInformation info;
  bool ours = HoldsListedObject(target, to) && g_os->GetFileInformationByHandle(to, &info) &&
              !(info.dwFileAttributes & (OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_REPARSE_POINT)) &&
              (created || !(info.dwFileAttributes & (OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN)));
  CopyResult copied = ours ? copyBytes(from, to, info) : kCopyUntouched;
  if (copied == kCopyDone) {
    OsFileBasicInfo basic;
    memset(&basic, 0, sizeof basic);  // the creation and change times stay
    basic.LastWriteTime = source.ftLastWriteTime;
    basic.LastAccessTime = source.ftLastAccessTime;
    basic.FileAttributes =
        (source.dwFileAttributes & (OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_SYSTEM)) |
        OS_FILE_ATTRIBUTE_ARCHIVE;
    g_os->SetFileInformationByHandle(to, OS_FILE_BASIC_INFO, &basic, sizeof basic);
  } else if ((created || copied == kCopyPartial) && (access & OS_DELETE)) {
    OsFileDispositionInfo disposition = {1};
    g_os->SetFileInformationByHandle(to, OS_FILE_DISPOSITION_INFO, &disposition, sizeof disposition);
  }
  g_os->CloseHandle(to);
}

// The copy through two handles whose real paths were checked, where the
// system has the calls: a folder of either path swapped for a link after
// its check leads the copy nowhere, since the bytes go from the object
// that was checked to the object that was checked. A backup copy that is
// itself a link is not read.
void restoreThroughHandles(const char* backup, const char* target) {
  OsHandle from = g_os->CreateFileA(backup, OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr, OS_OPEN_EXISTING,
                                    OS_FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (from == OS_INVALID_HANDLE) return;
  OsFileInformation source;
  if (HoldsListedObject(backup, from) && g_os->GetFileInformationByHandle(from, &source) &&
      !(source.dwFileAttributes & (OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_REPARSE_POINT)))
    writeTarget(from, source, target);
  g_os->CloseHandle(from);
}

}  // namespace

u32 ParseBackupNumber(const ByteString& field) { return parseNumber(field.data, field.length); }

bool ParseBackupLine(const ByteString& line, BackupRecord& record) {
  // The fields are read where the line holds them; only the two paths are
  // copied out.
  u32 start[6], count[6];
  u32 from = 0;
  // An empty line may have no storage at all.
  const uint8_t* bytes = line.length ? line.data : (const uint8_t*)"";
  for (int f = 0; f < 5; ++f) {
    u32 tab = line.findByte(9, from);
    start[f] = from;
    count[f] = (tab == ByteString::kNotFound ? line.length : tab) - from;
    if (tab != ByteString::kNotFound) from = tab + 1;
  }
  start[5] = from;
  count[5] = line.length - from;
  record.versionMS = parseNumber(bytes + start[2], count[2]);
  record.versionLS = parseNumber(bytes + start[3], count[3]);
  record.writeTimeHigh = parseNumber(bytes + start[4], count[4]);
  record.writeTimeLow = parseNumber(bytes + start[5], count[5]);
  bool whole = true;
  ByteString* paths[2] = {&record.backupPath, &record.targetPath};
  for (int f = 0; f < 2; ++f) {
    paths[f]->assign(line.substring(start[f], count[f]));
    whole = HoldsBytes(*paths[f], bytes + start[f], count[f]) && whole;
  }
  return whole;
}

int GetFileVersionPair(const char* path, u32* outMS, u32* outLS) {
  u32 handle = 0;
  u32 size = g_os->GetFileVersionInfoSizeA(path, &handle);
  if (size == 0) return -1;
  OsHandle block = g_os->GlobalAlloc(OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT, size);
  if (!block) return -2;
  void* buffer = g_os->GlobalLock(block);
  // A block that cannot be locked is as good as one that was never allocated.
  int result = buffer ? -3 : -2;
  if (buffer && g_os->GetFileVersionInfoA(path, handle, size, buffer)) {
    void* info = nullptr;
    unsigned infoBytes = 0;
    result = -4;
    if (g_os->VerQueryValueA(buffer, "\\", &info, &infoBytes) && info && infoBytes >= sizeof(OsFixedFileInfo)) {
      const OsFixedFileInfo* fixed = (const OsFixedFileInfo*)info;
      *outMS = fixed->dwFileVersionMS;
      *outLS = fixed->dwFileVersionLS;
      result = 1;
    }
  }
  g_os->GlobalUnlock(block);
  g_os->GlobalFree(block);
  return result;
}

int CompareVersions(u32 firstMS, u32 firstLS, u32 secondMS, u32 secondLS) {
  u32 first[4] = {firstMS >> 16, firstMS & 0xFFFF, firstLS >> 16, firstLS & 0xFFFF};
  u32 second[4] = {secondMS >> 16, secondMS & 0xFFFF, secondLS >> 16, secondLS & 0xFFFF};
  for (int i = 0; i < 4; ++i)
    if (first[i] != second[i]) return second[i] < first[i] ? -1 : 1;
  return 0;
}

void RestoreBackups(const ByteString& backups, bool silent, OsWindow owner) {
  if (backups.length <= 2) return;
  if (silent) return;
  if (g_os->MessageBoxA(owner,
                        "Velmor Installer has taken backup copies of DLL, VxD, drv and other system "
                        "files during installation. Do you want to restore these backups? (This is "
                        "recommended if the program has caused malicious functionality.)",
                        "Velmor Uninstaller", OS_MB_YESNO) != OS_IDYES)
    return;

  // A line, or a path of it, that could not be had for want of memory is
  // passed over: its target stays as it is, and no other line's backup is
  // copied in its place.
  SectionLines lines(backups, kShortestListedLine);
  BackupRecord record;
  while (lines.next()) {
    if (!lines.text() || !ParseBackupLine(lines.line(), record)) continue;
    const char* target = TextOf(record.targetPath);
    if (!target || !shouldRestore(record, target)) continue;
    const char* backup = TextOf(record.backupPath);
    if (!backup) continue;
    if (HandleChangesAvailable()) {
      restoreThroughHandles(backup, target);
      continue;
    }
    // Before Vista, and in the tool's dry run, by path after the checks: a
    // backup copy reached through a link may be anybody's file; a target
    // that is a link, or lies under one in the installation's folders,
    // would have the copy written over whatever it leads to.
    if (CheckPath(backup) == kPathRefused || CheckPath(target) == kPathRefused) continue;
    u32 attributes = g_os->GetFileAttributesA(target);
    if (attributes != OS_INVALID_FILE_ATTRIBUTES && (attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    g_os->CopyFileA(backup, target, 0);
  }
}
