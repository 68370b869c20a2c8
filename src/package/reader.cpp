#include "package/format.h"
#include "package/package.h"

namespace {

PackageReadStatus closeWith(OsHandle file, PackageReadStatus status) {
  g_os->CloseHandle(file);
  return status;
}

}  // namespace

PackageReadStatus ReadPackageFrom(OsHandle file, ByteString& text) {
  if (file == OS_INVALID_HANDLE) return kPackageUnreadable;

  u32 fileSize = g_os->GetFileSize(file, nullptr);
  // A file too small to hold the trailer, or a trailer we cannot read whole,
  // leaves nothing to go on: the package cannot be read.
  if (fileSize == OS_INVALID_FILE_SIZE || fileSize < format::kTrailerBytes) return closeWith(file, kPackageUnreadable);
  g_os->SetFilePointer(file, -(i32)format::kTrailerBytes, nullptr, OS_FILE_END);
  uint8_t bytes4[format::kTrailerBytes] = {0, 0, 0, 0};
  u32 got = 0;
  if (!g_os->ReadFile(file, bytes4, format::kTrailerBytes, &got, nullptr) || got != format::kTrailerBytes)
    return closeWith(file, kPackageUnreadable);
  format::Trailer trailer = format::ParseTrailer(fileSize, bytes4);
  if (trailer.status != format::kTrailerOk) return closeWith(file, kPackageOutOfMemory);
  g_os->SetFilePointer(file, (i32)trailer.offset, nullptr, OS_FILE_BEGIN);

  u32 blockSize = trailer.blockSize;
  OsHandle buffer = g_os->GlobalAlloc(OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT, blockSize);
  if (!buffer) return closeWith(file, kPackageOutOfMemory);
  void* bytes = g_os->GlobalLock(buffer);
  if (blockSize != 0 && !bytes) {
    g_os->GlobalFree(buffer);
    return closeWith(file, kPackageOutOfMemory);
  }
  got = 0;
  bool read = blockSize == 0 || (g_os->ReadFile(file, bytes, blockSize, &got, nullptr) && got == blockSize);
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
