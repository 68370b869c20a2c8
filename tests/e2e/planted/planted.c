/* A stand-in for version.dll that someone left beside a program. Being
   loaded leaves the marker "planted-version-dll-loaded" in its own
   directory; a call of one of the ANSI version functions, the ones our
   programs use, leaves "planted-version-dll-called". Every function fails,
   so a program that used it would read no versions either. The wide
   functions are there for Wine's own user32, which imports them by name. */
#include <windows.h>

static HINSTANCE g_self;

static void leaveMarker(const char* name) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(g_self, path, MAX_PATH);
  while (length > 0 && path[length - 1] != '\\') --length;
  if (length == 0 || length + lstrlenA(name) >= MAX_PATH) return;
  lstrcpyA(path + length, name);
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    g_self = self;
    leaveMarker("planted-version-dll-loaded");
  }
  return TRUE;
}

/* Exported under the system library's names by planted.def. */
DWORD WINAPI PlantedSizeA(LPCSTR path, LPDWORD handle) {
  (void)path;
  leaveMarker("planted-version-dll-called");
  if (handle) *handle = 0;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return 0;
}

BOOL WINAPI PlantedInfoA(LPCSTR path, DWORD handle, DWORD bytes, LPVOID data) {
  (void)path, (void)handle, (void)bytes, (void)data;
  leaveMarker("planted-version-dll-called");
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}

BOOL WINAPI PlantedQueryA(LPCVOID block, LPCSTR sub, LPVOID* buffer, PUINT bytes) {
  (void)block, (void)sub, (void)buffer, (void)bytes;
  leaveMarker("planted-version-dll-called");
  return FALSE;
}

DWORD WINAPI PlantedSizeW(LPCWSTR path, LPDWORD handle) {
  (void)path;
  if (handle) *handle = 0;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return 0;
}

BOOL WINAPI PlantedInfoW(LPCWSTR path, DWORD handle, DWORD bytes, LPVOID data) {
  (void)path, (void)handle, (void)bytes, (void)data;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}

BOOL WINAPI PlantedQueryW(LPCVOID block, LPCWSTR sub, LPVOID* buffer, PUINT bytes) {
  (void)block, (void)sub, (void)buffer, (void)bytes;
  return FALSE;
}
