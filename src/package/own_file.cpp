#include "package/own_file.h"

#include <string.h>

namespace {

const u32 kPathUnits = OS_MAX_PATH;

// The path's length from a module-name call's count; 0 when the call failed
// or the buffer cut the path short. Windows from Vista on terminates a cut
// path and gives the buffer's size, Windows XP gives the same count and no
// terminator: only the count tells, never a terminator. A NUL inside the
// count is no path Windows gives.
template <class C>
u32 pathLength(const C* buffer, u32 count) {
  if (count == 0 || count >= kPathUnits) return 0;
  for (u32 i = 0; i < count; ++i)
    if (buffer[i] == 0) return 0;
  return count;
}

// Whether the ANSI bytes read back as the wide path.
bool sameAsWide(const char* ansi, u32 length, const OwnPath& path) {
  OsWideChar back[kPathUnits];
  int units = g_os->MultiByteToWideChar(OS_CP_ACP, 0, ansi, (int)length, back, (int)kPathUnits);
  return units > 0 && (u32)units * 2 + 2 == path.wide.length && memcmp(back, path.wide.data, (size_t)units * 2) == 0;
}

}  // namespace

OwnPathStatus ReadOwnPath(OwnPath& path) {
  OsWideChar wide[kPathUnits];
  u32 count = g_os->GetModuleFileNameW(nullptr, wide, kPathUnits);
  bool wideCalls = count != 0 || g_os->GetLastError() != OS_ERROR_CALL_NOT_IMPLEMENTED;
  if (wideCalls) {
    u32 length = pathLength(wide, count);
    if (!length) return kOwnPathUnreadable;
    wide[length] = 0;
    u32 bytes = (length + 1) * (u32)sizeof(OsWideChar);
    path.wide.append(wide, bytes);
    if (path.wide.length != bytes) return kOwnPathOutOfMemory;
  }

  char ansi[kPathUnits];
  count = g_os->GetModuleFileNameA(nullptr, ansi, kPathUnits);
  u32 length = pathLength(ansi, count);
  if (!length) {
    // A path of double-byte characters can take more bytes than the
    // buffer holds: the wide path still reads the file, and only the ANSI
    // routes (wininit.ini) are closed.
    return wideCalls ? kOwnPathOk : kOwnPathUnreadable;
  }
  path.ansi.append(ansi, length);
  if (path.ansi.length != length) return kOwnPathOutOfMemory;
  path.ansiExact = !wideCalls || sameAsWide(ansi, length, path);
  return kOwnPathOk;
}

PackageReadStatus ReadOwnPackage(OwnPath& path, ByteString& text) {
  if (path.hasWide()) {
    OsHandle file = g_os->CreateFileW(path.widePath(), OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr, OS_OPEN_EXISTING,
                                      OS_FILE_ATTRIBUTE_NORMAL, nullptr);
    // A system that names the module in wide characters but opens files by
    // ANSI paths only (a stub that is not implemented) still has the ANSI
    // path, when that one names the file.
    if (file != OS_INVALID_HANDLE || !path.ansiExact || g_os->GetLastError() != OS_ERROR_CALL_NOT_IMPLEMENTED)
      return ReadPackageFrom(file, text);
  }
  const char* ansi = path.ansi.cStr();
  if (path.ansi.length == 0 || ansi != (const char*)path.ansi.data) return kPackageOutOfMemory;
  return ReadPackage(ansi, text);
}
