#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <algorithm>

#include "os/win32_loading.h"
#include "platform.h"

namespace vp {

static std::string lastErrorText(const char* what, const std::string& path) {
  DWORD error = GetLastError();
  const char* words = error == ERROR_FILE_NOT_FOUND      ? " (no such file)"
                      : error == ERROR_PATH_NOT_FOUND    ? " (no such directory)"
                      : error == ERROR_ACCESS_DENIED     ? " (access denied)"
                      : error == ERROR_SHARING_VIOLATION ? " (in use by another process)"
                                                         : "";
  return std::string(what) + " " + path + ": Windows error " + std::to_string(error) + words;
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string& error) {
  std::string temp = path + ".vemo-pack-" + std::to_string(GetCurrentProcessId()) + ".tmp";
  HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = lastErrorText("cannot create", temp);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    DWORD chunk = (DWORD)std::min<size_t>(bytes.size() - done, 1u << 20), written = 0;
    ok = WriteFile(file, bytes.data() + done, chunk, &written, nullptr) && written == chunk;
    done += written;
  }
  if (ok) ok = FlushFileBuffers(file) != 0;
  if (!ok) error = lastErrorText("cannot write", temp);
  CloseHandle(file);
  if (ok && !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = lastErrorText("cannot replace", path);
    ok = false;
  }
  if (!ok) DeleteFileA(temp.c_str());
  return ok;
}

void UseBinaryOutput() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

void RestrictLibraryLoading() { RestrictLibrarySearch(); }

}  // namespace vp
