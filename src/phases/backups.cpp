#include "phases/backups.h"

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
    // A backup copy reached through a link may be anybody's file; a target
    // that is a link, or lies under one in the installation's folders,
    // would have the copy written over whatever it leads to.
    if (!backup || CheckPath(backup) == kPathRefused || CheckPath(target) == kPathRefused) continue;
    u32 attributes = g_os->GetFileAttributesA(target);
    if (attributes != OS_INVALID_FILE_ATTRIBUTES && (attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    g_os->CopyFileA(backup, target, 0);
  }
}
