// version.dll is not one of the libraries Windows always maps from the
// system directory: imported by name, a copy beside the executable (a
// download folder, a share) would be loaded first and run its code in a
// program an administrator started. So it is never imported; its three
// functions come from the system directory's copy, by full path, and so
// does any other such library the programs need.
#include "os/win32_loading.h"

#include <windows.h>

namespace {

typedef DWORD(WINAPI* SizeProc)(LPCSTR, LPDWORD);
typedef BOOL(WINAPI* InfoProc)(LPCSTR, DWORD, DWORD, LPVOID);
typedef BOOL(WINAPI* QueryProc)(LPCVOID, LPCSTR, LPVOID*, PUINT);

struct VersionLibrary {
  bool tried;
  SizeProc size;
  InfoProc info;
  QueryProc query;
};

VersionLibrary g_version;

const VersionLibrary& Version() {
  if (g_version.tried) return g_version;
  g_version.tried = true;
  HMODULE library = (HMODULE)LoadSystemLibrary("version.dll");
  if (!library) return g_version;
  SizeProc size = (SizeProc)(void*)GetProcAddress(library, "GetFileVersionInfoSizeA");
  InfoProc info = (InfoProc)(void*)GetProcAddress(library, "GetFileVersionInfoA");
  QueryProc query = (QueryProc)(void*)GetProcAddress(library, "VerQueryValueA");
  if (size && info && query) {
    g_version.size = size;
    g_version.info = info;
    g_version.query = query;
  }
  return g_version;
}

}  // namespace

void* LoadSystemLibrary(const char* name) {
  char path[MAX_PATH];
  UINT length = GetSystemDirectoryA(path, MAX_PATH);
  int nameLength = lstrlenA(name);
  if (length == 0 || length + 1 + nameLength >= MAX_PATH) return nullptr;
  path[length] = '\\';
  lstrcpyA(path + length + 1, name);
  // The altered search path makes the library's own imports resolve from
  // its directory, the system directory, too.
  return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void RestrictLibrarySearch() {
  typedef BOOL(WINAPI * SetDefaultDllDirectoriesProc)(DWORD);
  typedef BOOL(WINAPI * SetDllDirectoryProc)(LPCSTR);
  const DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (!kernel) return;
  SetDefaultDllDirectoriesProc setDefault =
      (SetDefaultDllDirectoriesProc)(void*)GetProcAddress(kernel, "SetDefaultDllDirectories");
  if (setDefault) setDefault(kSearchSystem32);
  // An empty name removes the current directory from the search order.
  SetDllDirectoryProc setDirectory = (SetDllDirectoryProc)(void*)GetProcAddress(kernel, "SetDllDirectoryA");
  if (setDirectory) setDirectory("");
}

unsigned long LoadedGetFileVersionInfoSizeA(const char* path, unsigned long* handle) {
  const VersionLibrary& v = Version();
  if (!v.size) {
    if (handle) *handle = 0;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return v.size(path, handle);
}

int LoadedGetFileVersionInfoA(const char* path, unsigned long handle, unsigned long bytes, void* data) {
  const VersionLibrary& v = Version();
  if (!v.info) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  return v.info(path, handle, bytes, data);
}

int LoadedVerQueryValueA(const void* block, const char* sub, void** buffer, unsigned* bytes) {
  const VersionLibrary& v = Version();
  if (!v.query) return FALSE;
  return v.query(block, sub, buffer, bytes);
}

namespace {

FARPROC KernelProc(const char* name) {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  return kernel ? GetProcAddress(kernel, name) : nullptr;
}

}  // namespace

unsigned long KernelGetModuleFileNameW(void* module, unsigned short* buffer, unsigned long size) {
  typedef DWORD(WINAPI * Proc)(HMODULE, LPWSTR, DWORD);
  Proc proc = (Proc)(void*)KernelProc("GetModuleFileNameW");
  if (!proc) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  return proc((HMODULE)module, (LPWSTR)buffer, size);
}

void* KernelCreateFileW(const unsigned short* path, unsigned long access, unsigned long share, void* security,
                        unsigned long creation, unsigned long flags, void* templateFile) {
  typedef HANDLE(WINAPI * Proc)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  Proc proc = (Proc)(void*)KernelProc("CreateFileW");
  if (!proc) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
  }
  return proc((LPCWSTR)path, access, share, (LPSECURITY_ATTRIBUTES)security, creation, flags, (HANDLE)templateFile);
}

int KernelMoveFileExW(const unsigned short* from, const unsigned short* to, unsigned long flags) {
  typedef BOOL(WINAPI * Proc)(LPCWSTR, LPCWSTR, DWORD);
  Proc proc = (Proc)(void*)KernelProc("MoveFileExW");
  if (!proc) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  return proc((LPCWSTR)from, (LPCWSTR)to, flags);
}

unsigned long KernelGetFinalPathNameByHandleA(void* file, char* buffer, unsigned long size, unsigned long flags) {
  typedef DWORD(WINAPI * Proc)(HANDLE, LPSTR, DWORD, DWORD);
  Proc proc = (Proc)(void*)KernelProc("GetFinalPathNameByHandleA");
  if (!proc) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  return proc((HANDLE)file, buffer, size, flags);
}

int KernelSetFileInformationByHandle(void* file, unsigned long infoClass, void* info, unsigned long bytes) {
  typedef BOOL(WINAPI * Proc)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
  Proc proc = (Proc)(void*)KernelProc("SetFileInformationByHandle");
  if (!proc) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  return proc((HANDLE)file, (FILE_INFO_BY_HANDLE_CLASS)infoClass, info, bytes);
}
