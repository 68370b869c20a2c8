// The one seam between the program and the operating system.
//
// Every call the portable code makes to Windows goes through the table
// `g_os`. Each entry mirrors the Windows function of the same name: same
// arguments, same success value, the same Windows error numbers (as plain
// integers, read back with GetLastError or returned by the Reg* calls).
// Two tables fill it: os/win32.cpp with the real calls and os/testing/fake.cpp with
// an in-memory Windows for host tests. Layers such as fault injection wrap a
// table instead of forking it (os/testing/instrument.h).
//
// The records below copy the 32-bit Windows layouts field for field, so that
// the real table can hand them to Windows as they are (os/win32.cpp checks
// the sizes and offsets at compile time).
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint32_t u32;
typedef int32_t i32;

typedef void* OsHandle;                // HANDLE, HGLOBAL
typedef struct OsKeyTag* OsKey;        // HKEY
typedef struct OsWindowTag* OsWindow;  // HWND
typedef void* OsInstance;              // HINSTANCE
typedef uint16_t OsWideChar;           // WCHAR: one UTF-16 unit

#if defined(_WIN32) && defined(__i386__)
#define OS_STDCALL __attribute__((stdcall))
#else
#define OS_STDCALL
#endif

typedef intptr_t(OS_STDCALL* OsDialogProc)(OsWindow window, unsigned message, uintptr_t wParam, intptr_t lParam);

#define OS_INVALID_HANDLE ((OsHandle)(intptr_t)-1)
#define OS_MAKEINTRESOURCE(id) ((const char*)(uintptr_t)(id))

#define OS_HKEY_CLASSES_ROOT ((OsKey)(uintptr_t)0x80000000u)
#define OS_HKEY_CURRENT_USER ((OsKey)(uintptr_t)0x80000001u)
#define OS_HKEY_LOCAL_MACHINE ((OsKey)(uintptr_t)0x80000002u)
#define OS_HKEY_USERS ((OsKey)(uintptr_t)0x80000003u)

// Windows constants, under their own names, for the portable code.
constexpr u32 OS_ERROR_SUCCESS = 0;
constexpr u32 OS_ERROR_FILE_NOT_FOUND = 2;
constexpr u32 OS_ERROR_PATH_NOT_FOUND = 3;
constexpr u32 OS_ERROR_ACCESS_DENIED = 5;
constexpr u32 OS_ERROR_INVALID_HANDLE = 6;
constexpr u32 OS_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr u32 OS_ERROR_SHARING_VIOLATION = 32;
constexpr u32 OS_ERROR_FILE_EXISTS = 80;
constexpr u32 OS_ERROR_INVALID_PARAMETER = 87;
constexpr u32 OS_ERROR_DISK_FULL = 112;
constexpr u32 OS_ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr u32 OS_ERROR_INSUFFICIENT_BUFFER = 122;
constexpr u32 OS_ERROR_INVALID_NAME = 123;
constexpr u32 OS_ERROR_NEGATIVE_SEEK = 131;
constexpr u32 OS_ERROR_DIR_NOT_EMPTY = 145;
constexpr u32 OS_ERROR_BAD_PATHNAME = 161;
constexpr u32 OS_ERROR_ALREADY_EXISTS = 183;
constexpr u32 OS_ERROR_BAD_EXE_FORMAT = 193;
constexpr u32 OS_ERROR_FILENAME_EXCED_RANGE = 206;
constexpr u32 OS_ERROR_MORE_DATA = 234;
constexpr u32 OS_ERROR_NO_MORE_ITEMS = 259;
constexpr u32 OS_ERROR_DIRECTORY = 267;
constexpr u32 OS_ERROR_KEY_DELETED = 1018;
constexpr u32 OS_ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr u32 OS_ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

constexpr u32 OS_GMEM_MOVEABLE = 0x0002;
constexpr u32 OS_GMEM_ZEROINIT = 0x0040;

constexpr u32 OS_GENERIC_READ = 0x80000000u;
constexpr u32 OS_GENERIC_WRITE = 0x40000000u;
constexpr u32 OS_FILE_SHARE_READ = 0x1;
constexpr u32 OS_FILE_SHARE_WRITE = 0x2;
constexpr u32 OS_FILE_SHARE_DELETE = 0x4;
constexpr u32 OS_CREATE_ALWAYS = 2;
constexpr u32 OS_OPEN_EXISTING = 3;
constexpr u32 OS_OPEN_ALWAYS = 4;
constexpr u32 OS_FILE_READ_ATTRIBUTES = 0x80;
constexpr u32 OS_FILE_WRITE_ATTRIBUTES = 0x100;
constexpr u32 OS_FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr u32 OS_FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
constexpr u32 OS_FILE_NAME_NORMALIZED = 0x0;  // with VOLUME_NAME_DOS (0): "\\?\C:\..."
constexpr u32 OS_FILE_BEGIN = 0;
constexpr u32 OS_FILE_CURRENT = 1;
constexpr u32 OS_FILE_END = 2;
constexpr u32 OS_INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr u32 OS_INVALID_FILE_SIZE = 0xFFFFFFFFu;

constexpr u32 OS_FILE_ATTRIBUTE_READONLY = 0x01;
constexpr u32 OS_FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr u32 OS_FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr u32 OS_FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr u32 OS_FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr u32 OS_FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr u32 OS_FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr u32 OS_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// FILE_INFO_BY_HANDLE_CLASS values SetFileInformationByHandle takes.
constexpr u32 OS_FILE_BASIC_INFO = 0;
constexpr u32 OS_FILE_DISPOSITION_INFO = 4;
constexpr u32 OS_FILE_END_OF_FILE_INFO = 6;

constexpr u32 OS_MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
constexpr u32 OS_CP_ACP = 0;
// MAX_PATH: the ANSI calls take a path of at most 259 bytes and its NUL.
constexpr u32 OS_MAX_PATH = 260;

constexpr u32 OS_DELETE = 0x00010000;
constexpr u32 OS_KEY_QUERY_VALUE = 0x0001;
constexpr u32 OS_KEY_SET_VALUE = 0x0002;
constexpr u32 OS_KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr u32 OS_KEY_READ = 0x20019;
constexpr u32 OS_KEY_WRITE = 0x20006;
constexpr u32 OS_KEY_ALL_ACCESS = 0xF003F;
constexpr u32 OS_REG_SZ = 1;
constexpr u32 OS_REG_BINARY = 3;
constexpr u32 OS_REG_DWORD = 4;

constexpr u32 OS_VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr u32 OS_VER_PLATFORM_WIN32_NT = 2;

constexpr u32 OS_CREATE_DEFAULT_ERROR_MODE = 0x04000000;
constexpr u32 OS_STILL_ACTIVE = 259;
constexpr u32 OS_INFINITE = 0xFFFFFFFFu;
constexpr u32 OS_WAIT_OBJECT_0 = 0;
constexpr u32 OS_WAIT_FAILED = 0xFFFFFFFFu;
constexpr u32 OS_QS_ALLINPUT_NO_RAW = 0xFF;

constexpr u32 OS_MB_OK = 0x0;
constexpr u32 OS_MB_YESNO = 0x4;
constexpr u32 OS_MB_ICONERROR = 0x10;
constexpr u32 OS_MB_ICONQUESTION = 0x20;
constexpr u32 OS_IDOK = 1;
constexpr u32 OS_IDCANCEL = 2;
constexpr u32 OS_IDYES = 6;
constexpr u32 OS_IDNO = 7;

constexpr u32 OS_PM_NOREMOVE = 0;
constexpr u32 OS_PM_REMOVE = 1;
constexpr u32 OS_SW_HIDE = 0;
constexpr u32 OS_SW_SHOWNORMAL = 1;
constexpr u32 OS_WM_CLOSE = 0x0010;
constexpr u32 OS_WM_QUIT = 0x0012;
constexpr u32 OS_WM_COMMAND = 0x0111;
constexpr u32 OS_WM_USER = 0x0400;
constexpr u32 OS_BM_SETSTYLE = 0x00F4;
constexpr u32 OS_BS_DEFPUSHBUTTON = 0x1;

// FILETIME
struct OsFileTime {
  u32 dwLowDateTime;
  u32 dwHighDateTime;
};

// BY_HANDLE_FILE_INFORMATION: 52 bytes.
struct OsFileInformation {
  u32 dwFileAttributes;
  OsFileTime ftCreationTime;
  OsFileTime ftLastAccessTime;
  OsFileTime ftLastWriteTime;
  u32 dwVolumeSerialNumber;
  u32 nFileSizeHigh;
  u32 nFileSizeLow;
  u32 nNumberOfLinks;
  u32 nFileIndexHigh;
  u32 nFileIndexLow;
};

// FILE_BASIC_INFO: four LARGE_INTEGER times (0: leave as it is), the
// attributes (0: leave as they are) and the padding to 8 bytes.
struct OsFileBasicInfo {
  OsFileTime CreationTime;
  OsFileTime LastAccessTime;
  OsFileTime LastWriteTime;
  OsFileTime ChangeTime;
  u32 FileAttributes;
  u32 padding;
};
static_assert(sizeof(OsFileBasicInfo) == 40, "FILE_BASIC_INFO is 40 bytes");

// FILE_DISPOSITION_INFO: a BOOLEAN.
struct OsFileDispositionInfo {
  uint8_t DeleteFile;
};

// FILE_END_OF_FILE_INFO: the new size, a LARGE_INTEGER.
struct OsFileEndOfFileInfo {
  u32 EndOfFileLow;
  u32 EndOfFileHigh;
};
static_assert(sizeof(OsFileEndOfFileInfo) == 8, "FILE_END_OF_FILE_INFO is 8 bytes");

// OSVERSIONINFOA: 148 bytes.
struct OsVersionInfo {
  u32 dwOSVersionInfoSize;
  u32 dwMajorVersion;
  u32 dwMinorVersion;
  u32 dwBuildNumber;
  u32 dwPlatformId;
  char szCSDVersion[128];
};
static_assert(sizeof(OsVersionInfo) == 148, "OSVERSIONINFOA is 148 bytes");

// VS_FIXEDFILEINFO
struct OsFixedFileInfo {
  u32 dwSignature;
  u32 dwStrucVersion;
  u32 dwFileVersionMS;
  u32 dwFileVersionLS;
  u32 dwProductVersionMS;
  u32 dwProductVersionLS;
  u32 dwFileFlagsMask;
  u32 dwFileFlags;
  u32 dwFileOS;
  u32 dwFileType;
  u32 dwFileSubtype;
  u32 dwFileDateMS;
  u32 dwFileDateLS;
};

// STARTUPINFOA: 68 bytes on 32-bit Windows.
struct OsStartupInfo {
  u32 cb;
  char* lpReserved;
  char* lpDesktop;
  char* lpTitle;
  u32 dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  uint16_t wShowWindow;
  uint16_t cbReserved2;
  uint8_t* lpReserved2;
  OsHandle hStdInput;
  OsHandle hStdOutput;
  OsHandle hStdError;
};

// PROCESS_INFORMATION
struct OsProcessInfo {
  OsHandle hProcess;
  OsHandle hThread;
  u32 dwProcessId;
  u32 dwThreadId;
};

// MSG
struct OsMsg {
  OsWindow hwnd;
  unsigned message;
  uintptr_t wParam;
  intptr_t lParam;
  u32 time;
  int32_t ptX;
  int32_t ptY;
};

// The table, as one list: X(result, name, parameters, arguments, fault)
// where `fault` is the value a failing call returns, or NOFAULT for calls
// that fault injection never touches (they cannot fail in a way the
// program looks at, or failing them would only stop the test itself).
// Each layer (struct fields, fault wrappers, journals) expands the same
// list, so adding a call is a one-line change here plus its real and fake
// bodies.
#define OS_CALLS(X, NOFAULT)                                                                                           \
  /* memory blocks */                                                                                                  \
  X(OsHandle, GlobalAlloc, (u32 flags, u32 bytes), (flags, bytes), nullptr)                                            \
  X(OsHandle, GlobalReAlloc, (OsHandle mem, u32 bytes, u32 flags), (mem, bytes, flags), nullptr)                       \
  X(void*, GlobalLock, (OsHandle mem), (mem), NOFAULT)                                                                 \
  X(int, GlobalUnlock, (OsHandle mem), (mem), NOFAULT)                                                                 \
  X(OsHandle, GlobalFree, (OsHandle mem), (mem), NOFAULT)                                                              \
  /* files and attributes */                                                                                           \
  X(OsHandle, CreateFileA,                                                                                             \
    (const char* path, u32 access, u32 share, void* security, u32 creation, u32 flags, OsHandle templateFile),         \
    (path, access, share, security, creation, flags, templateFile), OS_INVALID_HANDLE)                                 \
  X(u32, GetFileSize, (OsHandle file, u32 * high), (file, high), OS_INVALID_FILE_SIZE)                                 \
  X(u32, SetFilePointer, (OsHandle file, i32 distance, i32 * high, u32 method), (file, distance, high, method),        \
    OS_INVALID_SET_FILE_POINTER)                                                                                       \
  X(int, ReadFile, (OsHandle file, void* buffer, u32 bytes, u32* done, void* overlapped),                              \
    (file, buffer, bytes, done, overlapped), 0)                                                                        \
  X(int, WriteFile, (OsHandle file, const void* buffer, u32 bytes, u32* done, void* overlapped),                       \
    (file, buffer, bytes, done, overlapped), 0)                                                                        \
  X(int, CloseHandle, (OsHandle object), (object), NOFAULT)                                                            \
  X(u32, GetFileAttributesA, (const char* path), (path), OS_INVALID_FILE_ATTRIBUTES)                                   \
  X(int, SetFileAttributesA, (const char* path, u32 attributes), (path, attributes), 0)                                \
  X(int, DeleteFileA, (const char* path), (path), 0)                                                                   \
  X(int, RemoveDirectoryA, (const char* path), (path), 0)                                                              \
  X(int, SetCurrentDirectoryA, (const char* path), (path), 0)                                                          \
  X(int, CopyFileA, (const char* from, const char* to, int failIfExists), (from, to, failIfExists), 0)                 \
  X(u32, GetLastError, (void), (), NOFAULT)                                                                            \
  X(int, IsDBCSLeadByte, (uint8_t value), (value), NOFAULT)                                                            \
  X(int, GetFileInformationByHandle, (OsHandle file, OsFileInformation * info), (file, info), 0)                       \
  /* Vista and later; elsewhere they fail with ERROR_CALL_NOT_IMPLEMENTED */                                           \
  X(u32, GetFinalPathNameByHandleA, (OsHandle file, char* buffer, u32 size, u32 flags), (file, buffer, size, flags),   \
    0)                                                                                                                 \
  X(int, SetFileInformationByHandle, (OsHandle file, u32 infoClass, void* info, u32 bytes),                            \
    (file, infoClass, info, bytes), 0)                                                                                 \
  /* file times and versions */                                                                                        \
  X(int, GetFileTime, (OsHandle file, OsFileTime * creation, OsFileTime * access, OsFileTime * write),                 \
    (file, creation, access, write), 0)                                                                                \
  X(long, CompareFileTime, (const OsFileTime* a, const OsFileTime* b), (a, b), NOFAULT)                                \
  X(u32, GetFileVersionInfoSizeA, (const char* path, u32* handle), (path, handle), 0)                                  \
  X(int, GetFileVersionInfoA, (const char* path, u32 handle, u32 bytes, void* data), (path, handle, bytes, data), 0)   \
  X(int, VerQueryValueA, (const void* block, const char* sub, void** buffer, unsigned* bytes),                         \
    (block, sub, buffer, bytes), 0)                                                                                    \
  /* system */                                                                                                         \
  X(const char*, GetCommandLineA, (void), (), NOFAULT)                                                                 \
  X(u32, GetModuleFileNameA, (OsInstance module, char* buffer, u32 size), (module, buffer, size), 0)                   \
  X(int, GetVersionExA, (OsVersionInfo * info), (info), 0)                                                             \
  X(unsigned, GetWindowsDirectoryA, (char* buffer, unsigned size), (buffer, size), 0)                                  \
  X(u32, GetShortPathNameA, (const char* path, char* buffer, u32 size), (path, buffer, size), 0)                       \
  X(int, MoveFileExA, (const char* from, const char* to, u32 flags), (from, to, flags), 0)                             \
  /* the program's own file by its wide-character path, where the system has the calls (the NT family; the 95          \
     family's stubs fail with ERROR_CALL_NOT_IMPLEMENTED) */                                                           \
  X(u32, GetModuleFileNameW, (OsInstance module, OsWideChar * buffer, u32 size), (module, buffer, size), 0)            \
  X(OsHandle, CreateFileW,                                                                                             \
    (const OsWideChar* path, u32 access, u32 share, void* security, u32 creation, u32 flags, OsHandle templateFile),   \
    (path, access, share, security, creation, flags, templateFile), OS_INVALID_HANDLE)                                 \
  X(int, MoveFileExW, (const OsWideChar* from, const OsWideChar* to, u32 flags), (from, to, flags), 0)                 \
  X(int, MultiByteToWideChar, (u32 codePage, u32 flags, const char* text, int bytes, OsWideChar* wide, int units),     \
    (codePage, flags, text, bytes, wide, units), 0)                                                                    \
  /* processes and mutexes */                                                                                          \
  X(OsHandle, CreateMutexA, (void* security, int initialOwner, const char* name), (security, initialOwner, name),      \
    nullptr)                                                                                                           \
  X(int, CreateProcessA,                                                                                               \
    (const char* application, char* commandLine, void* processSecurity, void* threadSecurity, int inheritHandles,      \
     u32 flags, void* environment, const char* directory, OsStartupInfo* startup, OsProcessInfo* process),             \
    (application, commandLine, processSecurity, threadSecurity, inheritHandles, flags, environment, directory,         \
     startup, process),                                                                                                \
    0)                                                                                                                 \
  X(u32, MsgWaitForMultipleObjects, (u32 count, const OsHandle* handles, int waitAll, u32 milliseconds, u32 wakeMask), \
    (count, handles, waitAll, milliseconds, wakeMask), OS_WAIT_FAILED)                                                 \
  X(int, GetExitCodeProcess, (OsHandle process, u32 * code), (process, code), 0)                                       \
  X(void, Sleep, (u32 milliseconds), (milliseconds), NOFAULT)                                                          \
  /* the registry */                                                                                                   \
  X(long, RegOpenKeyExA, (OsKey key, const char* sub, u32 options, u32 access, OsKey* result),                         \
    (key, sub, options, access, result), FAULT_ERROR)                                                                  \
  X(long, RegQueryValueExA, (OsKey key, const char* name, u32* reserved, u32* type, uint8_t* data, u32* bytes),        \
    (key, name, reserved, type, data, bytes), FAULT_ERROR)                                                             \
  X(long, RegSetValueExA, (OsKey key, const char* name, u32 reserved, u32 type, const uint8_t* data, u32 bytes),       \
    (key, name, reserved, type, data, bytes), FAULT_ERROR)                                                             \
  X(long, RegDeleteValueA, (OsKey key, const char* name), (key, name), FAULT_ERROR)                                    \
  X(long, RegEnumKeyExA,                                                                                               \
    (OsKey key, u32 index, char* name, u32* nameBytes, u32* reserved, char* className, u32* classBytes,                \
     OsFileTime* written),                                                                                             \
    (key, index, name, nameBytes, reserved, className, classBytes, written), FAULT_ERROR)                              \
  X(long, RegDeleteKeyA, (OsKey key, const char* sub), (key, sub), FAULT_ERROR)                                        \
  X(long, RegCloseKey, (OsKey key), (key), NOFAULT)                                                                    \
  /* message boxes, dialogs and the message queue */                                                                   \
  X(int, MessageBoxA, (OsWindow owner, const char* text, const char* caption, unsigned type),                          \
    (owner, text, caption, type), 0)                                                                                   \
  X(OsWindow, CreateDialogParamA,                                                                                      \
    (OsInstance instance, const char* name, OsWindow owner, OsDialogProc proc, intptr_t param),                        \
    (instance, name, owner, proc, param), nullptr)                                                                     \
  X(intptr_t, DialogBoxParamA,                                                                                         \
    (OsInstance instance, const char* name, OsWindow owner, OsDialogProc proc, intptr_t param),                        \
    (instance, name, owner, proc, param), -1)                                                                          \
  X(int, SetDlgItemTextA, (OsWindow window, int id, const char* text), (window, id, text), NOFAULT)                    \
  X(OsWindow, GetDlgItem, (OsWindow window, int id), (window, id), NOFAULT)                                            \
  X(int, ShowWindow, (OsWindow window, int command), (window, command), NOFAULT)                                       \
  X(int, EnableWindow, (OsWindow window, int enable), (window, enable), NOFAULT)                                       \
  X(intptr_t, SendDlgItemMessageA, (OsWindow window, int id, unsigned message, uintptr_t wParam, intptr_t lParam),     \
    (window, id, message, wParam, lParam), NOFAULT)                                                                    \
  X(OsWindow, SetFocus, (OsWindow window), (window), NOFAULT)                                                          \
  X(int, PeekMessageA, (OsMsg * msg, OsWindow window, unsigned first, unsigned last, unsigned how),                    \
    (msg, window, first, last, how), NOFAULT)                                                                          \
  X(int, GetMessageA, (OsMsg * msg, OsWindow window, unsigned first, unsigned last), (msg, window, first, last),       \
    NOFAULT)                                                                                                           \
  X(int, TranslateMessage, (const OsMsg* msg), (msg), NOFAULT)                                                         \
  X(intptr_t, DispatchMessageA, (const OsMsg* msg), (msg), NOFAULT)                                                    \
  X(int, IsDialogMessageA, (OsWindow window, OsMsg * msg), (window, msg), NOFAULT)                                     \
  X(int, WaitMessage, (void), (), NOFAULT)

struct OsTable {
#define OS_FIELD(ret, name, params, args, fault) ret(*name) params;
  OS_CALLS(OS_FIELD, 0)
#undef OS_FIELD
};

// The table in force. Set before anything else runs (static initialisation
// in the product, the test main on the host); never null.
extern const OsTable* g_os;

// The real Windows table (os/win32.cpp) and the in-memory one (os/testing/fake.cpp).
extern const OsTable g_win32Os;
extern const OsTable g_fakeOs;
