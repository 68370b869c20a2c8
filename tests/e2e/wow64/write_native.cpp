// A 64-bit program (built with the x86-64 compiler) that installs where a
// 32-bit program does not look by itself: a read-only file in the native
// system folder, a folder in the native Program Files, a key in the 64-bit
// registry view, and a key under HKCU\Software, which both views share.
// "remove" takes all of that away again, and the 64-bit key of the NSIS
// installer too (the tests' clean-up, in the view that holds them).
#include <windows.h>
#include <string.h>

#include <string>

namespace {

const char kSystemFile[] = "C:\\windows\\system32\\wow64-native.txt";
const char kFolder[] = "C:\\Program Files\\Wow64 Test";
const char kFile[] = "C:\\Program Files\\Wow64 Test\\native.txt";
const char kKey[] = "Software\\Wow64 Test";
const char kNsisKey[] = "Software\\Wow64 NSIS";

bool writeFile(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(h, "native\r\n", 8, &n, nullptr);
  CloseHandle(h);
  return ok && n == 8;
}

bool setString(HKEY root, const char* key, const char* name, const char* value) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS) return false;
  LONG e = RegSetValueExA(k, name, 0, REG_SZ, (const BYTE*)value, (DWORD)strlen(value) + 1);
  RegCloseKey(k);
  return e == ERROR_SUCCESS;
}

void deleteTree(HKEY root, const char* key) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, key, 0, KEY_READ | KEY_WRITE, &k) != ERROR_SUCCESS) return;
  char name[256];
  for (;;) {
    DWORD length = sizeof name;
    if (RegEnumKeyExA(k, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::string child = std::string(key) + "\\" + name;
    deleteTree(root, child.c_str());
  }
  RegCloseKey(k);
  RegDeleteKeyA(root, key);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "remove") == 0) {
    SetFileAttributesA(kSystemFile, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(kSystemFile);
    DeleteFileA(kFile);
    RemoveDirectoryA(kFolder);
    for (const char* key : {kKey, kNsisKey}) deleteTree(HKEY_LOCAL_MACHINE, key);
    deleteTree(HKEY_CURRENT_USER, kKey);
    return 0;
  }
  CreateDirectoryA(kFolder, nullptr);
  // Read-only: the uninstaller clears the attribute through Sysnative too.
  bool ok = writeFile(kSystemFile) && SetFileAttributesA(kSystemFile, FILE_ATTRIBUTE_READONLY) && writeFile(kFile) &&
            setString(HKEY_LOCAL_MACHINE, kKey, "Path", kFolder) &&
            setString(HKEY_LOCAL_MACHINE, "Software\\Wow64 Test\\Parts", "Native", "1") &&
            setString(HKEY_CURRENT_USER, kKey, "Shared", "both views");
  return ok ? 0 : 2;
}
