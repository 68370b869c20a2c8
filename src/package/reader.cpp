#include "package/format.h"
#include "package/package.h"
#include "package/package_place.h"

namespace {

PackageReadStatus closeWith(OsHandle file, PackageReadStatus status) {
  g_os->CloseHandle(file);
  return status;
}

// Reads through the handle already open; the high part makes offsets of
// 2 GiB and more plain positions rather than seeks before the start.
bool readAt(void* context, u32 offset, void* into, u32 size) {
  OsHandle file = (OsHandle)context;
  i32 high = 0;
  if (g_os->SetFilePointer(file, (i32)offset, &high, OS_FILE_BEGIN) != offset || high != 0) return false;
  u32 got = 0;
  return size == 0 || (g_os->ReadFile(file, into, size, &got, nullptr) && got == size);
}

}  // namespace

PackageReadStatus ReadPackageFrom(OsHandle file, ByteString& text) {
  if (file == OS_INVALID_HANDLE) return kPackageUnreadable;
  // Offsets are 32 bits: a file of 4 GiB or more cannot be this program's.
  u32 high = 0;
  u32 fileSize = g_os->GetFileSize(file, &high);
  if (fileSize == OS_INVALID_FILE_SIZE || high != 0) return closeWith(file, kPackageUnreadable);
  PackageSource source = {readAt, file};
  PackagePlace place = LocatePackage(source, fileSize);
  if (place.status != kPackageOk) return closeWith(file, place.status);

  u32 blockSize = place.blockSize;
  OsHandle buffer = g_os->GlobalAlloc(OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT, blockSize);
  if (!buffer) return closeWith(file, kPackageOutOfMemory);
  void* bytes = g_os->GlobalLock(buffer);
  if (blockSize != 0 && !bytes) {
    g_os->GlobalFree(buffer);
    return closeWith(file, kPackageOutOfMemory);
  }
  bool read = readAt(file, place.offset, bytes, blockSize);
  g_os->CloseHandle(file);
  if (read && blockSize != 0) text.append(bytes, blockSize);
  g_os->GlobalUnlock(buffer);
  g_os->GlobalFree(buffer);
  // A block that could not be read whole would fail its sums anyway; say so
  // plainly instead of calling a damaged disk a damaged package.
  if (!read) return kPackageUnreadable;
  if (text.length != blockSize) return kPackageOutOfMemory;

  if (!UnwrapLayer(text)) return kPackageCorrupt;
  if (!UnwrapLayer(text)) return kPackageCorrupt;
  return kPackageOk;
}

PackageReadStatus ReadPackage(const char* path, ByteString& text) {
  return ReadPackageFrom(g_os->CreateFileA(path, OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr, OS_OPEN_EXISTING,
                                           OS_FILE_ATTRIBUTE_NORMAL, nullptr),
                         text);
}
