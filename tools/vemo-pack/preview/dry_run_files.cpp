// The dry run's files: deletions, attributes, copies, writes and the
// delayed deletion, decided from what the disk shows now and what the run
// has done to it so far.
#include <string.h>

#include <map>

#include "preview/dry_run_layer.h"

namespace vp {
namespace dry {

namespace {

struct FileState {
  bool removed = false;
  bool created = false;  // copied in by the run; absent from the machine
  bool hasAttributes = false;
  u32 attributes = 0;
};

struct PendingWrite {
  std::string path;
  std::string bytes;
};

// The overlay: what the run has removed, created or changed on disk, and
// the files it is writing.
struct Files {
  std::map<std::string, FileState> files;  // by folded absolute path
  std::map<OsHandle, PendingWrite> writes;
  uintptr_t nextWrite = 0x7E000000u;
};

Files& F() {
  static Files* files = new Files();
  return *files;
}

std::string absoluteFolded(const char* path) { return Folded(L().probes.absolutePath(path)); }

std::string parentOf(const std::string& folded) {
  size_t slash = folded.find_last_of('\\');
  if (slash == std::string::npos) return "";
  if (slash == 2 && folded.size() > 3) return folded.substr(0, 3);  // "C:\"
  if (slash + 1 == folded.size()) return "";
  return folded.substr(0, slash);
}

// 0 when nothing on the way to the path was removed by the run; else the
// error Windows gives: 2 for the path itself, 3 for a directory above it.
u32 removedError(const std::string& folded) {
  std::string p = folded;
  for (bool self = true; !p.empty(); self = false) {
    auto it = F().files.find(p);
    if (it != F().files.end()) {
      if (it->second.removed) return self ? OS_ERROR_FILE_NOT_FOUND : OS_ERROR_PATH_NOT_FOUND;
      if (it->second.created) return 0;
    }
    std::string up = parentOf(p);
    if (up == p) break;
    p = up;
  }
  return 0;
}

// The attributes as the run would find them; INVALID with `error` set.
u32 attributesNow(const char* path, u32& error) {
  std::string f = absoluteFolded(path);
  error = removedError(f);
  if (error) return OS_INVALID_FILE_ATTRIBUTES;
  auto it = F().files.find(f);
  if (it != F().files.end() && it->second.created) return it->second.attributes;
  u32 a = L().base->GetFileAttributesA(path);
  if (a == OS_INVALID_FILE_ATTRIBUTES) {
    error = L().base->GetLastError();
    return a;
  }
  if (it != F().files.end() && it->second.hasAttributes)
    a = (a & OS_FILE_ATTRIBUTE_DIRECTORY) | (it->second.attributes & ~(u32)OS_FILE_ATTRIBUTE_DIRECTORY);
  return a;
}

bool isDriveRoot(const std::string& folded) { return folded.size() == 3 && folded[1] == ':' && folded[2] == '\\'; }

// A path that Windows resolves to a device (C:\\App\\NUL.txt is \\\\.\\NUL):
// there are attributes to read, but no file to delete or folder to remove.
// The errors are the ones the real calls give there (measured under Wine:
// DeleteFileA 6 for the console, 87 for the others; RemoveDirectoryA 6).
u32 deviceError(const std::string& folded, bool directory) {
  if (folded.compare(0, 4, "\\\\.\\") != 0) return 0;
  if (directory) return OS_ERROR_INVALID_HANDLE;
  std::string device = folded.substr(4);
  return device == "CON" || device == "CONIN$" || device == "CONOUT$" ? OS_ERROR_INVALID_HANDLE
                                                                      : OS_ERROR_INVALID_PARAMETER;
}

// Whether anything the run has not removed is left in the directory.
bool holdsAnything(const char* path, const std::string& folded) {
  std::vector<std::string> names;
  if (L().probes.listDirectory(path, names)) {
    std::string prefix = isDriveRoot(folded) ? folded : folded + "\\";
    for (const std::string& n : names)
      if (!removedError(prefix + Folded(n))) return true;
  }
  for (auto& f : F().files)
    if (f.second.created && !f.second.removed && parentOf(f.first) == folded) return true;
  return false;
}

u32 DryGetFileAttributesA(const char* path) {
  u32 error = 0;
  u32 a = attributesNow(path, error);
  if (a == OS_INVALID_FILE_ATTRIBUTES)
    Fail(error);
  else
    Succeed();
  return a;
}

int DrySetFileAttributesA(const char* path, u32 attributes) {
  u32 error = 0;
  if (attributesNow(path, error) == OS_INVALID_FILE_ATTRIBUTES) {
    Record(Event::kSetAttributes, Text(path), "", error, attributes);
    return Fail(error);
  }
  FileState& f = F().files[absoluteFolded(path)];
  f.hasAttributes = true;
  u32 settable = attributes & ~(u32)(OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_NORMAL);
  f.attributes = settable ? settable : OS_FILE_ATTRIBUTE_NORMAL;
  Record(Event::kSetAttributes, Text(path), "", 0, attributes);
  return Succeed();
}

int DryDeleteFileA(const char* path) {
  u32 error = 0;
  u32 a = attributesNow(path, error);
  std::string f = absoluteFolded(path);
  if (a != OS_INVALID_FILE_ATTRIBUTES) {
    if (deviceError(f, false))
      error = deviceError(f, false);
    else if (a & (OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_READONLY))
      error = OS_ERROR_ACCESS_DENIED;
    else if (f == L().module)
      error = OS_ERROR_ACCESS_DENIED;  // the uninstaller's own running image
    else if (!F().files[f].created)
      error = L().probes.tryOpen(path, kAccessDelete, false);
  }
  Record(Event::kDeleteFile, Text(path), "", error);
  if (error) return Fail(error);
  FileState& st = F().files[f];
  st.removed = true;
  st.created = false;
  return Succeed();
}

int DryRemoveDirectoryA(const char* path) {
  u32 error = 0;
  u32 a = attributesNow(path, error);
  std::string f = absoluteFolded(path);
  if (a != OS_INVALID_FILE_ATTRIBUTES) {
    if (deviceError(f, true))
      error = deviceError(f, true);
    else if (!(a & OS_FILE_ATTRIBUTE_DIRECTORY))
      error = OS_ERROR_DIRECTORY;
    else if (isDriveRoot(f))
      error = OS_ERROR_ACCESS_DENIED;
    else if (holdsAnything(path, f))
      error = OS_ERROR_DIR_NOT_EMPTY;
    else if (absoluteFolded(".") == f)
      error = OS_ERROR_SHARING_VIOLATION;  // our own current directory
    else
      error = L().probes.tryOpen(path, kAccessDelete, true);
  }
  Record(Event::kRemoveDirectory, Text(path), "", error);
  if (error) return Fail(error);
  F().files[f].removed = true;
  return Succeed();
}

int DryCopyFileA(const char* from, const char* to, int failIfExists) {
  u32 error = 0;
  u32 source = attributesNow(from, error);
  if (source != OS_INVALID_FILE_ATTRIBUTES && (source & OS_FILE_ATTRIBUTE_DIRECTORY)) error = OS_ERROR_ACCESS_DENIED;
  std::string target = absoluteFolded(to);
  if (!error) {
    u32 ignored = 0;
    u32 existing = attributesNow(to, ignored);
    std::string parent = parentOf(target);
    u32 parentAttributes = parent.empty() ? OS_INVALID_FILE_ATTRIBUTES : attributesNow(parent.c_str(), ignored);
    if (existing != OS_INVALID_FILE_ATTRIBUTES) {
      if (failIfExists)
        error = OS_ERROR_FILE_EXISTS;
      else if (existing & (OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_READONLY))
        error = OS_ERROR_ACCESS_DENIED;
      else if (!F().files[target].created)
        error = L().probes.tryOpen(to, OS_GENERIC_WRITE, false);
    } else if (parentAttributes == OS_INVALID_FILE_ATTRIBUTES || !(parentAttributes & OS_FILE_ATTRIBUTE_DIRECTORY)) {
      error = OS_ERROR_PATH_NOT_FOUND;
    }
  }
  Record(Event::kCopyFile, Text(from), Text(to), error);
  if (error) return Fail(error);
  FileState& st = F().files[target];
  st.removed = false;
  st.created = true;
  st.attributes = (source & ~(u32)OS_FILE_ATTRIBUTE_NORMAL) | OS_FILE_ATTRIBUTE_ARCHIVE;
  return Succeed();
}

OsHandle DryCreateFileA(const char* path, u32 access, u32 share, void* security, u32 creation, u32 flags,
                        OsHandle templateFile) {
  bool writes = (access & OS_GENERIC_WRITE) || creation != OS_OPEN_EXISTING;
  if (!writes && (flags & OS_FILE_FLAG_BACKUP_SEMANTICS)) {
    // A path's check for links (phases/path_check.h): it changes nothing,
    // and reads what the run has left of the path.
    u32 error = removedError(absoluteFolded(path));
    OsHandle h =
        error ? OS_INVALID_HANDLE : L().base->CreateFileA(path, access, share, security, creation, flags, templateFile);
    if (!error && h == OS_INVALID_HANDLE) error = L().base->GetLastError();
    // The item's own open (the folder above is opened following links).
    if (flags & OS_FILE_FLAG_OPEN_REPARSE_POINT) Record(Event::kCheckPath, Text(path), "", error);
    if (error)
      Fail(error);
    else
      Succeed();
    return h;
  }
  if (!writes) {
    u32 error = removedError(absoluteFolded(path));
    OsHandle h =
        error ? OS_INVALID_HANDLE : L().base->CreateFileA(path, access, share, security, creation, flags, templateFile);
    if (!error && h == OS_INVALID_HANDLE) error = L().base->GetLastError();
    Record(Event::kOpenFile, Text(path), "", error);
    if (error)
      Fail(error);
    else
      Succeed();
    return h;
  }
  u32 error = 0;
  u32 existing = attributesNow(path, error);
  std::string parent = parentOf(absoluteFolded(path));
  u32 ignored = 0;
  if (existing != OS_INVALID_FILE_ATTRIBUTES) {
    error = existing & (OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_READONLY)
                ? OS_ERROR_ACCESS_DENIED
                : L().probes.tryOpen(path, OS_GENERIC_WRITE, false);
  } else if (creation == OS_OPEN_EXISTING) {
    // error as found
  } else if (parent.empty() || attributesNow(parent.c_str(), ignored) == OS_INVALID_FILE_ATTRIBUTES) {
    error = OS_ERROR_PATH_NOT_FOUND;
  } else {
    error = 0;
  }
  if (error) {
    Record(Event::kWriteFile, Text(path), "", error);
    Fail(error);
    return OS_INVALID_HANDLE;
  }
  OsHandle h = (OsHandle)F().nextWrite;
  F().nextWrite += 4;
  F().writes[h] = PendingWrite{Text(path), std::string()};
  Succeed();
  return h;
}

int DryWriteFile(OsHandle file, const void* buffer, u32 bytes, u32* done, void* overlapped) {
  auto it = F().writes.find(file);
  if (it == F().writes.end()) {
    L().ownError = false;
    return L().base->WriteFile(file, buffer, bytes, done, overlapped);
  }
  if (bytes) it->second.bytes.append((const char*)buffer, bytes);
  if (done) *done = bytes;
  return Succeed();
}

int DryCloseHandle(OsHandle object) {
  auto it = F().writes.find(object);
  if (it == F().writes.end()) {
    L().ownError = false;
    return L().base->CloseHandle(object);
  }
  Record(Event::kWriteFile, it->second.path, it->second.bytes, 0);
  F().writes.erase(it);
  return Succeed();
}

// Reads on a handle of ours: there is nothing to read back.
template <typename R>
bool ours(OsHandle h, R& result, R failure) {
  if (!F().writes.count(h)) return false;
  Fail(OS_ERROR_INVALID_HANDLE);
  result = failure;
  return true;
}

u32 DryGetFileSize(OsHandle file, u32* high) {
  u32 r;
  if (ours(file, r, OS_INVALID_FILE_SIZE)) return r;
  L().ownError = false;
  return L().base->GetFileSize(file, high);
}

int DryReadFile(OsHandle file, void* buffer, u32 bytes, u32* done, void* overlapped) {
  int r;
  if (ours(file, r, 0)) return r;
  L().ownError = false;
  return L().base->ReadFile(file, buffer, bytes, done, overlapped);
}

int DryGetFileTime(OsHandle file, OsFileTime* creation, OsFileTime* access, OsFileTime* write) {
  int r;
  if (ours(file, r, 0)) return r;
  L().ownError = false;
  r = L().base->GetFileTime(file, creation, access, write);
  if (r && write) Record(Event::kFileTime, "", "", 0, write->dwHighDateTime, write->dwLowDateTime);
  return r;
}

long DryCompareFileTime(const OsFileTime* a, const OsFileTime* b) {
  long r = L().base->CompareFileTime(a, b);
  Record(Event::kCompareTime, "", "", r);
  return r;
}

u32 DryGetFileVersionInfoSizeA(const char* path, u32* handle) {
  L().ownError = false;
  u32 r = L().base->GetFileVersionInfoSizeA(path, handle);
  if (!r) Record(Event::kVersion, Text(path), "", (long)L().base->GetLastError());
  return r;
}

int DryVerQueryValueA(const void* block, const char* sub, void** buffer, unsigned* bytes) {
  L().ownError = false;
  int r = L().base->VerQueryValueA(block, sub, buffer, bytes);
  if (r && sub && strcmp(sub, "\\") == 0 && buffer && *buffer && bytes && *bytes >= sizeof(OsFixedFileInfo)) {
    const OsFixedFileInfo* info = (const OsFixedFileInfo*)*buffer;
    Record(Event::kVersion, "", "", 0, info->dwFileVersionMS, info->dwFileVersionLS);
  }
  return r;
}

int DryMoveFileExA(const char* from, const char* to, u32 flags) {
  bool ok = !to && (flags & OS_MOVEFILE_DELAY_UNTIL_REBOOT) && L().probes.canScheduleDeletion();
  Record(Event::kMoveFileEx, Text(from), "", ok ? 0 : OS_ERROR_ACCESS_DENIED);
  return ok ? Succeed() : Fail(OS_ERROR_ACCESS_DENIED);
}

// Preview hands the removal an ANSI path only; should a wide one come, the
// machine still must not be told to delete anything.
int DryMoveFileExW(const OsWideChar*, const OsWideChar*, u32) { return Fail(OS_ERROR_CALL_NOT_IMPLEMENTED); }

// A change through a handle would reach the machine: the run is told the
// system lacks the call, and acts by path, which the calls above play.
int DrySetFileInformationByHandle(OsHandle, u32, void*, u32) { return Fail(OS_ERROR_CALL_NOT_IMPLEMENTED); }

}  // namespace

void InstallFileCalls(OsTable& t) {
  F() = Files();
  t.GetFileAttributesA = DryGetFileAttributesA;
  t.SetFileAttributesA = DrySetFileAttributesA;
  t.DeleteFileA = DryDeleteFileA;
  t.RemoveDirectoryA = DryRemoveDirectoryA;
  t.CopyFileA = DryCopyFileA;
  t.CreateFileA = DryCreateFileA;
  t.WriteFile = DryWriteFile;
  t.CloseHandle = DryCloseHandle;
  t.GetFileSize = DryGetFileSize;
  t.ReadFile = DryReadFile;
  t.GetFileTime = DryGetFileTime;
  t.CompareFileTime = DryCompareFileTime;
  t.GetFileVersionInfoSizeA = DryGetFileVersionInfoSizeA;
  t.VerQueryValueA = DryVerQueryValueA;
  t.MoveFileExA = DryMoveFileExA;
  t.MoveFileExW = DryMoveFileExW;
  t.SetFileInformationByHandle = DrySetFileInformationByHandle;
}

}  // namespace dry
}  // namespace vp
