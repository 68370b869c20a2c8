// The real table: each entry hands its arguments to the Windows function of
// the same name, converting only the handle types. No logic lives here.
#include <windows.h>

#include <stddef.h>

#include "os/os.h"
#include "os/win32_loading.h"

static_assert(sizeof(OsFileTime) == sizeof(FILETIME), "FILETIME layout");
static_assert(sizeof(OsVersionInfo) == sizeof(OSVERSIONINFOA), "OSVERSIONINFOA layout");
static_assert(sizeof(OsFixedFileInfo) == sizeof(VS_FIXEDFILEINFO), "VS_FIXEDFILEINFO layout");
static_assert(sizeof(OsStartupInfo) == sizeof(STARTUPINFOA), "STARTUPINFOA layout");
static_assert(offsetof(OsStartupInfo, hStdError) == offsetof(STARTUPINFOA, hStdError), "STARTUPINFOA layout");
static_assert(sizeof(OsProcessInfo) == sizeof(PROCESS_INFORMATION), "PROCESS_INFORMATION layout");
static_assert(sizeof(OsMsg) == sizeof(MSG), "MSG layout");
static_assert(sizeof(OsFileInformation) == sizeof(BY_HANDLE_FILE_INFORMATION), "BY_HANDLE_FILE_INFORMATION layout");
static_assert(offsetof(OsFileInformation, nFileIndexLow) == offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexLow),
              "BY_HANDLE_FILE_INFORMATION layout");
static_assert(sizeof(OsFileBasicInfo) == sizeof(FILE_BASIC_INFO), "FILE_BASIC_INFO layout");
static_assert(offsetof(OsFileBasicInfo, ChangeTime) == offsetof(FILE_BASIC_INFO, ChangeTime), "FILE_BASIC_INFO layout");
static_assert(offsetof(OsFileBasicInfo, FileAttributes) == offsetof(FILE_BASIC_INFO, FileAttributes),
              "FILE_BASIC_INFO layout");
static_assert(sizeof(OsFileDispositionInfo) == sizeof(FILE_DISPOSITION_INFO), "FILE_DISPOSITION_INFO layout");
static_assert(sizeof(OsFileEndOfFileInfo) == sizeof(FILE_END_OF_FILE_INFO), "FILE_END_OF_FILE_INFO layout");
static_assert(offsetof(OsMsg, time) == offsetof(MSG, time), "MSG layout");

// Every number os.h spells for the portable code is the Windows one. (The
// handle values, OS_INVALID_HANDLE and the OS_HKEY_ roots, are pointers,
// which a constant expression cannot compare.) QS_ALLINPUT without
// QS_RAWINPUT is spelled out: QS_ALLINPUT itself depends on the Windows
// version the headers target.
static_assert(OS_ERROR_SUCCESS == ERROR_SUCCESS, "ERROR_SUCCESS");
static_assert(OS_ERROR_FILE_NOT_FOUND == ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND");
static_assert(OS_ERROR_PATH_NOT_FOUND == ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND");
static_assert(OS_ERROR_ACCESS_DENIED == ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED");
static_assert(OS_ERROR_INVALID_HANDLE == ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE");
static_assert(OS_ERROR_NOT_ENOUGH_MEMORY == ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY");
static_assert(OS_ERROR_SHARING_VIOLATION == ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION");
static_assert(OS_ERROR_FILE_EXISTS == ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS");
static_assert(OS_ERROR_INVALID_PARAMETER == ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER");
static_assert(OS_ERROR_DISK_FULL == ERROR_DISK_FULL, "ERROR_DISK_FULL");
static_assert(OS_ERROR_CALL_NOT_IMPLEMENTED == ERROR_CALL_NOT_IMPLEMENTED, "ERROR_CALL_NOT_IMPLEMENTED");
static_assert(OS_ERROR_INSUFFICIENT_BUFFER == ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER");
static_assert(OS_ERROR_INVALID_NAME == ERROR_INVALID_NAME, "ERROR_INVALID_NAME");
static_assert(OS_ERROR_NEGATIVE_SEEK == ERROR_NEGATIVE_SEEK, "ERROR_NEGATIVE_SEEK");
static_assert(OS_ERROR_DIR_NOT_EMPTY == ERROR_DIR_NOT_EMPTY, "ERROR_DIR_NOT_EMPTY");
static_assert(OS_ERROR_BAD_PATHNAME == ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME");
static_assert(OS_ERROR_ALREADY_EXISTS == ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS");
static_assert(OS_ERROR_BAD_EXE_FORMAT == ERROR_BAD_EXE_FORMAT, "ERROR_BAD_EXE_FORMAT");
static_assert(OS_ERROR_FILENAME_EXCED_RANGE == ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE");
static_assert(OS_ERROR_MORE_DATA == ERROR_MORE_DATA, "ERROR_MORE_DATA");
static_assert(OS_ERROR_NO_MORE_ITEMS == ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS");
static_assert(OS_ERROR_DIRECTORY == ERROR_DIRECTORY, "ERROR_DIRECTORY");
static_assert(OS_ERROR_KEY_DELETED == ERROR_KEY_DELETED, "ERROR_KEY_DELETED");
static_assert(OS_ERROR_INVALID_WINDOW_HANDLE == ERROR_INVALID_WINDOW_HANDLE, "ERROR_INVALID_WINDOW_HANDLE");
static_assert(OS_ERROR_RESOURCE_TYPE_NOT_FOUND == ERROR_RESOURCE_TYPE_NOT_FOUND, "ERROR_RESOURCE_TYPE_NOT_FOUND");
static_assert(OS_GMEM_MOVEABLE == GMEM_MOVEABLE, "GMEM_MOVEABLE");
static_assert(OS_GMEM_ZEROINIT == GMEM_ZEROINIT, "GMEM_ZEROINIT");
static_assert(OS_GENERIC_READ == GENERIC_READ, "GENERIC_READ");
static_assert(OS_GENERIC_WRITE == GENERIC_WRITE, "GENERIC_WRITE");
static_assert(OS_FILE_SHARE_READ == FILE_SHARE_READ, "FILE_SHARE_READ");
static_assert(OS_FILE_SHARE_WRITE == FILE_SHARE_WRITE, "FILE_SHARE_WRITE");
static_assert(OS_FILE_SHARE_DELETE == FILE_SHARE_DELETE, "FILE_SHARE_DELETE");
static_assert(OS_CREATE_ALWAYS == CREATE_ALWAYS, "CREATE_ALWAYS");
static_assert(OS_OPEN_EXISTING == OPEN_EXISTING, "OPEN_EXISTING");
static_assert(OS_OPEN_ALWAYS == OPEN_ALWAYS, "OPEN_ALWAYS");
static_assert(OS_FILE_BEGIN == FILE_BEGIN, "FILE_BEGIN");
static_assert(OS_FILE_CURRENT == FILE_CURRENT, "FILE_CURRENT");
static_assert(OS_FILE_END == FILE_END, "FILE_END");
static_assert(OS_INVALID_SET_FILE_POINTER == INVALID_SET_FILE_POINTER, "INVALID_SET_FILE_POINTER");
static_assert(OS_INVALID_FILE_SIZE == INVALID_FILE_SIZE, "INVALID_FILE_SIZE");
static_assert(OS_FILE_ATTRIBUTE_READONLY == FILE_ATTRIBUTE_READONLY, "FILE_ATTRIBUTE_READONLY");
static_assert(OS_FILE_ATTRIBUTE_HIDDEN == FILE_ATTRIBUTE_HIDDEN, "FILE_ATTRIBUTE_HIDDEN");
static_assert(OS_FILE_ATTRIBUTE_SYSTEM == FILE_ATTRIBUTE_SYSTEM, "FILE_ATTRIBUTE_SYSTEM");
static_assert(OS_FILE_ATTRIBUTE_DIRECTORY == FILE_ATTRIBUTE_DIRECTORY, "FILE_ATTRIBUTE_DIRECTORY");
static_assert(OS_FILE_ATTRIBUTE_ARCHIVE == FILE_ATTRIBUTE_ARCHIVE, "FILE_ATTRIBUTE_ARCHIVE");
static_assert(OS_FILE_ATTRIBUTE_NORMAL == FILE_ATTRIBUTE_NORMAL, "FILE_ATTRIBUTE_NORMAL");
static_assert(OS_INVALID_FILE_ATTRIBUTES == INVALID_FILE_ATTRIBUTES, "INVALID_FILE_ATTRIBUTES");
static_assert(OS_MOVEFILE_DELAY_UNTIL_REBOOT == MOVEFILE_DELAY_UNTIL_REBOOT, "MOVEFILE_DELAY_UNTIL_REBOOT");
static_assert(OS_MAX_PATH == MAX_PATH, "MAX_PATH");
static_assert(OS_CP_ACP == CP_ACP, "CP_ACP");
static_assert(sizeof(OsWideChar) == sizeof(WCHAR), "WCHAR");
static_assert(OS_DELETE == DELETE, "DELETE");
static_assert(OS_KEY_QUERY_VALUE == KEY_QUERY_VALUE, "KEY_QUERY_VALUE");
static_assert(OS_KEY_SET_VALUE == KEY_SET_VALUE, "KEY_SET_VALUE");
static_assert(OS_KEY_ENUMERATE_SUB_KEYS == KEY_ENUMERATE_SUB_KEYS, "KEY_ENUMERATE_SUB_KEYS");
static_assert(OS_KEY_READ == KEY_READ, "KEY_READ");
static_assert(OS_KEY_WRITE == KEY_WRITE, "KEY_WRITE");
static_assert(OS_KEY_ALL_ACCESS == KEY_ALL_ACCESS, "KEY_ALL_ACCESS");
static_assert(OS_REG_SZ == REG_SZ, "REG_SZ");
static_assert(OS_REG_BINARY == REG_BINARY, "REG_BINARY");
static_assert(OS_REG_DWORD == REG_DWORD, "REG_DWORD");
static_assert(OS_VER_PLATFORM_WIN32_WINDOWS == VER_PLATFORM_WIN32_WINDOWS, "VER_PLATFORM_WIN32_WINDOWS");
static_assert(OS_VER_PLATFORM_WIN32_NT == VER_PLATFORM_WIN32_NT, "VER_PLATFORM_WIN32_NT");
static_assert(OS_CREATE_DEFAULT_ERROR_MODE == CREATE_DEFAULT_ERROR_MODE, "CREATE_DEFAULT_ERROR_MODE");
static_assert(OS_STILL_ACTIVE == STILL_ACTIVE, "STILL_ACTIVE");
static_assert(OS_INFINITE == INFINITE, "INFINITE");
static_assert(OS_WAIT_OBJECT_0 == WAIT_OBJECT_0, "WAIT_OBJECT_0");
static_assert(OS_WAIT_FAILED == WAIT_FAILED, "WAIT_FAILED");
static_assert(OS_QS_ALLINPUT_NO_RAW == (QS_KEY | QS_MOUSEMOVE | QS_MOUSEBUTTON | QS_POSTMESSAGE | QS_TIMER | QS_PAINT |
                                        QS_SENDMESSAGE | QS_HOTKEY),
              "QS_ALLINPUT_NO_RAW");
static_assert(OS_MB_OK == MB_OK, "MB_OK");
static_assert(OS_MB_YESNO == MB_YESNO, "MB_YESNO");
static_assert(OS_MB_ICONERROR == MB_ICONERROR, "MB_ICONERROR");
static_assert(OS_MB_ICONQUESTION == MB_ICONQUESTION, "MB_ICONQUESTION");
static_assert(OS_IDOK == IDOK, "IDOK");
static_assert(OS_IDCANCEL == IDCANCEL, "IDCANCEL");
static_assert(OS_IDYES == IDYES, "IDYES");
static_assert(OS_IDNO == IDNO, "IDNO");
static_assert(OS_PM_NOREMOVE == PM_NOREMOVE, "PM_NOREMOVE");
static_assert(OS_PM_REMOVE == PM_REMOVE, "PM_REMOVE");
static_assert(OS_SW_HIDE == SW_HIDE, "SW_HIDE");
static_assert(OS_SW_SHOWNORMAL == SW_SHOWNORMAL, "SW_SHOWNORMAL");
static_assert(OS_WM_CLOSE == WM_CLOSE, "WM_CLOSE");
static_assert(OS_WM_QUIT == WM_QUIT, "WM_QUIT");
static_assert(OS_WM_COMMAND == WM_COMMAND, "WM_COMMAND");
static_assert(OS_WM_USER == WM_USER, "WM_USER");
static_assert(OS_BM_SETSTYLE == BM_SETSTYLE, "BM_SETSTYLE");
static_assert(OS_BS_DEFPUSHBUTTON == BS_DEFPUSHBUTTON, "BS_DEFPUSHBUTTON");
static_assert(OS_FILE_READ_ATTRIBUTES == FILE_READ_ATTRIBUTES, "FILE_READ_ATTRIBUTES");
static_assert(OS_FILE_WRITE_ATTRIBUTES == FILE_WRITE_ATTRIBUTES, "FILE_WRITE_ATTRIBUTES");
static_assert(OS_FILE_BASIC_INFO == FileBasicInfo, "FileBasicInfo");
static_assert(OS_FILE_DISPOSITION_INFO == FileDispositionInfo, "FileDispositionInfo");
static_assert(OS_FILE_END_OF_FILE_INFO == FileEndOfFileInfo, "FileEndOfFileInfo");
static_assert(OS_FILE_FLAG_BACKUP_SEMANTICS == FILE_FLAG_BACKUP_SEMANTICS, "FILE_FLAG_BACKUP_SEMANTICS");
static_assert(OS_FILE_FLAG_OPEN_REPARSE_POINT == FILE_FLAG_OPEN_REPARSE_POINT, "FILE_FLAG_OPEN_REPARSE_POINT");
static_assert(OS_FILE_ATTRIBUTE_REPARSE_POINT == FILE_ATTRIBUTE_REPARSE_POINT, "FILE_ATTRIBUTE_REPARSE_POINT");
static_assert(OS_FILE_NAME_NORMALIZED == FILE_NAME_NORMALIZED, "FILE_NAME_NORMALIZED");

namespace {

OsHandle W32GlobalAlloc(u32 flags, u32 bytes) { return GlobalAlloc(flags, bytes); }
OsHandle W32GlobalReAlloc(OsHandle mem, u32 bytes, u32 flags) { return GlobalReAlloc(mem, bytes, flags); }
void* W32GlobalLock(OsHandle mem) { return GlobalLock(mem); }
int W32GlobalUnlock(OsHandle mem) { return GlobalUnlock(mem); }
OsHandle W32GlobalFree(OsHandle mem) { return GlobalFree(mem); }

OsHandle W32CreateFileA(const char* path, u32 access, u32 share, void* security, u32 creation, u32 flags,
                        OsHandle templateFile) {
  return CreateFileA(path, access, share, (LPSECURITY_ATTRIBUTES)security, creation, flags, templateFile);
}
u32 W32GetFileSize(OsHandle file, u32* high) { return GetFileSize(file, (DWORD*)high); }
u32 W32SetFilePointer(OsHandle file, i32 distance, i32* high, u32 method) {
  return SetFilePointer(file, distance, (LONG*)high, method);
}
int W32ReadFile(OsHandle file, void* buffer, u32 bytes, u32* done, void* overlapped) {
  return ReadFile(file, buffer, bytes, (DWORD*)done, (LPOVERLAPPED)overlapped);
}
int W32WriteFile(OsHandle file, const void* buffer, u32 bytes, u32* done, void* overlapped) {
  return WriteFile(file, buffer, bytes, (DWORD*)done, (LPOVERLAPPED)overlapped);
}
int W32CloseHandle(OsHandle object) { return CloseHandle(object); }
u32 W32GetFileAttributesA(const char* path) { return GetFileAttributesA(path); }
int W32SetFileAttributesA(const char* path, u32 attributes) { return SetFileAttributesA(path, attributes); }
int W32DeleteFileA(const char* path) { return DeleteFileA(path); }
int W32RemoveDirectoryA(const char* path) { return RemoveDirectoryA(path); }
int W32SetCurrentDirectoryA(const char* path) { return SetCurrentDirectoryA(path); }
int W32CopyFileA(const char* from, const char* to, int failIfExists) { return CopyFileA(from, to, failIfExists); }
u32 W32GetLastError() { return GetLastError(); }
int W32IsDBCSLeadByte(uint8_t value) { return IsDBCSLeadByte(value); }
int W32GetFileInformationByHandle(OsHandle file, OsFileInformation* info) {
  return GetFileInformationByHandle(file, (BY_HANDLE_FILE_INFORMATION*)info);
}
u32 W32GetFinalPathNameByHandleA(OsHandle file, char* buffer, u32 size, u32 flags) {
  return KernelGetFinalPathNameByHandleA(file, buffer, size, flags);
}
int W32SetFileInformationByHandle(OsHandle file, u32 infoClass, void* info, u32 bytes) {
  return KernelSetFileInformationByHandle(file, infoClass, info, bytes);
}

int W32GetFileTime(OsHandle file, OsFileTime* creation, OsFileTime* access, OsFileTime* write) {
  return GetFileTime(file, (FILETIME*)creation, (FILETIME*)access, (FILETIME*)write);
}
long W32CompareFileTime(const OsFileTime* a, const OsFileTime* b) {
  return CompareFileTime((const FILETIME*)a, (const FILETIME*)b);
}
u32 W32GetFileVersionInfoSizeA(const char* path, u32* handle) {
  return LoadedGetFileVersionInfoSizeA(path, (unsigned long*)handle);
}
int W32GetFileVersionInfoA(const char* path, u32 handle, u32 bytes, void* data) {
  return LoadedGetFileVersionInfoA(path, handle, bytes, data);
}
int W32VerQueryValueA(const void* block, const char* sub, void** buffer, unsigned* bytes) {
  return LoadedVerQueryValueA(block, sub, buffer, bytes);
}

const char* W32GetCommandLineA() { return GetCommandLineA(); }
u32 W32GetModuleFileNameA(OsInstance module, char* buffer, u32 size) {
  return GetModuleFileNameA((HMODULE)module, buffer, size);
}
int W32GetVersionExA(OsVersionInfo* info) { return GetVersionExA((OSVERSIONINFOA*)info); }
unsigned W32GetWindowsDirectoryA(char* buffer, unsigned size) { return GetWindowsDirectoryA(buffer, size); }
u32 W32GetShortPathNameA(const char* path, char* buffer, u32 size) { return GetShortPathNameA(path, buffer, size); }
int W32MoveFileExA(const char* from, const char* to, u32 flags) { return MoveFileExA(from, to, flags); }
u32 W32GetModuleFileNameW(OsInstance module, OsWideChar* buffer, u32 size) {
  return KernelGetModuleFileNameW(module, buffer, size);
}
OsHandle W32CreateFileW(const OsWideChar* path, u32 access, u32 share, void* security, u32 creation, u32 flags,
                        OsHandle templateFile) {
  return KernelCreateFileW(path, access, share, security, creation, flags, templateFile);
}
int W32MoveFileExW(const OsWideChar* from, const OsWideChar* to, u32 flags) {
  return KernelMoveFileExW(from, to, flags);
}
int W32MultiByteToWideChar(u32 codePage, u32 flags, const char* text, int bytes, OsWideChar* wide, int units) {
  return MultiByteToWideChar(codePage, flags, text, bytes, (LPWSTR)wide, units);
}

OsHandle W32CreateMutexA(void* security, int initialOwner, const char* name) {
  return CreateMutexA((LPSECURITY_ATTRIBUTES)security, initialOwner, name);
}
int W32CreateProcessA(const char* application, char* commandLine, void* processSecurity, void* threadSecurity,
                      int inheritHandles, u32 flags, void* environment, const char* directory, OsStartupInfo* startup,
                      OsProcessInfo* process) {
  return CreateProcessA(application, commandLine, (LPSECURITY_ATTRIBUTES)processSecurity,
                        (LPSECURITY_ATTRIBUTES)threadSecurity, inheritHandles, flags, environment, directory,
                        (STARTUPINFOA*)startup, (PROCESS_INFORMATION*)process);
}
u32 W32MsgWaitForMultipleObjects(u32 count, const OsHandle* handles, int waitAll, u32 milliseconds, u32 wakeMask) {
  return MsgWaitForMultipleObjects(count, (const HANDLE*)handles, waitAll, milliseconds, wakeMask);
}
int W32GetExitCodeProcess(OsHandle process, u32* code) { return GetExitCodeProcess(process, (DWORD*)code); }
void W32Sleep(u32 milliseconds) { Sleep(milliseconds); }

long W32RegOpenKeyExA(OsKey key, const char* sub, u32 options, u32 access, OsKey* result) {
  return RegOpenKeyExA((HKEY)key, sub, options, access, (HKEY*)result);
}
long W32RegQueryValueExA(OsKey key, const char* name, u32* reserved, u32* type, uint8_t* data, u32* bytes) {
  return RegQueryValueExA((HKEY)key, name, (DWORD*)reserved, (DWORD*)type, data, (DWORD*)bytes);
}
long W32RegSetValueExA(OsKey key, const char* name, u32 reserved, u32 type, const uint8_t* data, u32 bytes) {
  return RegSetValueExA((HKEY)key, name, reserved, type, data, bytes);
}
long W32RegDeleteValueA(OsKey key, const char* name) { return RegDeleteValueA((HKEY)key, name); }
long W32RegEnumKeyExA(OsKey key, u32 index, char* name, u32* nameBytes, u32* reserved, char* className, u32* classBytes,
                      OsFileTime* written) {
  return RegEnumKeyExA((HKEY)key, index, name, (DWORD*)nameBytes, (DWORD*)reserved, className, (DWORD*)classBytes,
                       (FILETIME*)written);
}
long W32RegDeleteKeyA(OsKey key, const char* sub) { return RegDeleteKeyA((HKEY)key, sub); }
long W32RegCloseKey(OsKey key) { return RegCloseKey((HKEY)key); }

int W32MessageBoxA(OsWindow owner, const char* text, const char* caption, unsigned type) {
  return MessageBoxA((HWND)owner, text, caption, type);
}
OsWindow W32CreateDialogParamA(OsInstance instance, const char* name, OsWindow owner, OsDialogProc proc,
                               intptr_t param) {
  return (OsWindow)CreateDialogParamA((HINSTANCE)instance, name, (HWND)owner, (DLGPROC)proc, param);
}
intptr_t W32DialogBoxParamA(OsInstance instance, const char* name, OsWindow owner, OsDialogProc proc, intptr_t param) {
  return DialogBoxParamA((HINSTANCE)instance, name, (HWND)owner, (DLGPROC)proc, param);
}
int W32SetDlgItemTextA(OsWindow window, int id, const char* text) { return SetDlgItemTextA((HWND)window, id, text); }
OsWindow W32GetDlgItem(OsWindow window, int id) { return (OsWindow)GetDlgItem((HWND)window, id); }
int W32ShowWindow(OsWindow window, int command) { return ShowWindow((HWND)window, command); }
int W32EnableWindow(OsWindow window, int enable) { return EnableWindow((HWND)window, enable); }
intptr_t W32SendDlgItemMessageA(OsWindow window, int id, unsigned message, uintptr_t wParam, intptr_t lParam) {
  return SendDlgItemMessageA((HWND)window, id, message, wParam, lParam);
}
OsWindow W32SetFocus(OsWindow window) { return (OsWindow)SetFocus((HWND)window); }
int W32PeekMessageA(OsMsg* msg, OsWindow window, unsigned first, unsigned last, unsigned how) {
  return PeekMessageA((MSG*)msg, (HWND)window, first, last, how);
}
int W32GetMessageA(OsMsg* msg, OsWindow window, unsigned first, unsigned last) {
  return GetMessageA((MSG*)msg, (HWND)window, first, last);
}
int W32TranslateMessage(const OsMsg* msg) { return TranslateMessage((const MSG*)msg); }
intptr_t W32DispatchMessageA(const OsMsg* msg) { return DispatchMessageA((const MSG*)msg); }
int W32IsDialogMessageA(OsWindow window, OsMsg* msg) { return IsDialogMessageA((HWND)window, (MSG*)msg); }
int W32WaitMessage() { return WaitMessage(); }

}  // namespace

#define W32_ENTRY(ret, name, params, args, fault) W32##name,
const OsTable g_win32Os = {OS_CALLS(W32_ENTRY, 0)};
#undef W32_ENTRY
