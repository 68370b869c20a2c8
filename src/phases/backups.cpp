#include "phases/backups.h"

#include "phases/phases.h"

namespace {

const u32 kShortestLine = 3;

bool isSpace(uint8_t b) { return b == ' ' || (b >= 9 && b <= 13); }

// Whether the target is still the copy the installation left: same
// last-write time and same version. A target we cannot open is restored.
bool shouldRestore(const BackupRecord& record, const char* target) {
  OsHandle file = g_os->CreateFileA(target, OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr,
                                    OS_OPEN_EXISTING, OS_FILE_ATTRIBUTE_NORMAL, nullptr);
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

u32 ParseBackupNumber(const ByteString& field) {
  u32 i = 0;
  while (i < field.length && isSpace(field.data[i])) ++i;
  bool negative = false;
  if (i < field.length && (field.data[i] == '+' || field.data[i] == '-')) {
    negative = field.data[i] == '-';
    ++i;
  }
  u32 value = 0;
  for (; i < field.length && field.data[i] >= '0' && field.data[i] <= '9'; ++i)
    value = value * 10u + (u32)(field.data[i] - '0');
  return negative ? 0u - value : value;
}

void ParseBackupLine(const ByteString& line, BackupRecord& record) {
  ByteString rest(line);
  ByteString fields[4];
  ByteString* targets[6] = {&record.backupPath, &record.targetPath, &fields[0],
                            &fields[1], &fields[2], &fields[3]};
  for (int f = 0; f < 5; ++f) {
    u32 tab = rest.findByte(9, 0);
    targets[f]->assign(rest.substring(0, tab));
    if (tab != ByteString::kNotFound) rest.erase(0, tab + 1);
  }
  targets[5]->assign(rest);
  record.versionMS = ParseBackupNumber(fields[0]);
  record.versionLS = ParseBackupNumber(fields[1]);
  record.writeTimeHigh = ParseBackupNumber(fields[2]);
  record.writeTimeLow = ParseBackupNumber(fields[3]);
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
    if (g_os->VerQueryValueA(buffer, "\\", &info, &infoBytes) && info &&
        infoBytes >= sizeof(OsFixedFileInfo)) {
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

  ByteString line;
  BackupRecord record;
  i32 cursor = 0;
  while (backups.isIndex(cursor)) {
    backups.nextLine(&cursor, line, false);
    if (line.length < kShortestLine) continue;
    ParseBackupLine(line, record);
    const char* target = record.targetPath.cStr();
    if (shouldRestore(record, target)) g_os->CopyFileA(record.backupPath.cStr(), target, 0);
  }
}
