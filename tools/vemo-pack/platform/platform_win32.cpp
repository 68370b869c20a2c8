/*
 * Writes output through a temporary file and one MoveFileExA, checks where output may go, and
 * answers questions about consoles and the tool's own path. The temporary is created, written,
 * flushed and closed before the move, and a failure after its creation deletes it. AtomicFile
 * carries its handle and the Windows error of a failed step from flush to commit. Messages come
 * from lastErrorText, which reads the thread's last error, so it must run before another call
 * replaces that value.
 */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <algorithm>

#include "os/win32_loading.h"
#include "platform/platform.h"

namespace vp {

static std::string lastErrorText(const char* what, const std::string& path) {
  // Read before the strings below are built, as their allocations may change the last error.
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
  // CREATE_NEW fails if the name exists, and share mode 0 keeps other processes from opening the
  // half-written file.
  HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = lastErrorText("cannot create", temp);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    // WriteFile takes a DWORD length, so a size_t remainder goes out in chunks of at most 1 MiB.
    DWORD chunk = (DWORD)std::min<size_t>(bytes.size() - done, 1u << 20), written = 0;
    ok = WriteFile(file, bytes.data() + done, chunk, &written, nullptr) && written == chunk;
    done += written;
  }
  if (ok) ok = FlushFileBuffers(file) != 0;
  // The text is made before CloseHandle and DeleteFileA, which may set an error of their own.
  if (!ok) error = lastErrorText("cannot write", temp);
  // The handle was opened without FILE_SHARE_DELETE, so the move below would fail with a sharing
  // violation while it is open.
  CloseHandle(file);
  if (ok && !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = lastErrorText("cannot replace", path);
    ok = false;
  }
  if (!ok) DeleteFileA(temp.c_str());
  return ok;
}

AtomicFile::~AtomicFile() {
  // -1 is also the value of INVALID_HANDLE_VALUE; here it means that open did not succeed or
  // commit has finished.
  if (handle_ == -1) return;
  CloseHandle((HANDLE)handle_);
  DeleteFileA(temp_.c_str());
}

bool AtomicFile::open(const std::string& path, std::string& error) {
  path_ = path;
  temp_ = path + ".vemo-pack-" + std::to_string(GetCurrentProcessId()) + ".tmp";
  HANDLE file = CreateFileA(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = lastErrorText("cannot create", temp_);
    return false;
  }
  handle_ = (intptr_t)file;
  buffer_.reserve(kBuffer);
  return true;
}

bool AtomicFile::flush() {
  size_t done = 0;
  while (!failed_ && done < buffer_.size()) {
    DWORD chunk = (DWORD)std::min<size_t>(buffer_.size() - done, kBuffer), written = 0;
    if (!WriteFile((HANDLE)handle_, buffer_.data() + done, chunk, &written, nullptr) || written != chunk)
      failed_ = true, failure_ = GetLastError();
    done += written;
  }
  // Emptied after a failure too: failed_ already rules out a commit, so the bytes are of no more
  // use.
  buffer_.clear();
  return !failed_;
}

bool AtomicFile::commit(std::string& error) {
  bool ok = handle_ != -1 && flush();
  if (ok && !FlushFileBuffers((HANDLE)handle_)) ok = false, failure_ = GetLastError();
  if (handle_ != -1) CloseHandle((HANDLE)handle_);
  // Cleared before the move, so that the destructor does not close the handle a second time.
  handle_ = -1;
  if (ok && !MoveFileExA(temp_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = lastErrorText("cannot replace", path_);
    DeleteFileA(temp_.c_str());
    return false;
  }
  if (ok) return true;
  // lastErrorText takes its number from GetLastError, which CloseHandle may have changed since the
  // failure.
  SetLastError(failure_);
  error = lastErrorText("cannot write", temp_);
  DeleteFileA(temp_.c_str());
  return false;
}

namespace {

// The file's identity (volume and index) and what it is, through a handle
// that follows links. False when nothing is there.
bool openExisting(const std::string& path, HANDLE& h) {
  // Access 0 asks for no reading or writing, only for information about the file.
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileA open a directory, so that OutputTarget can
  // name it as one.
  h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return h != INVALID_HANDLE_VALUE;
}

// The path a link leads to; GetFinalPathNameByHandleA is looked up by name
// so that the tool still starts on systems older than Vista.
std::string finalPath(HANDLE h) {
  typedef DWORD(WINAPI * FinalPath)(HANDLE, LPSTR, DWORD, DWORD);
  FinalPath get = (FinalPath)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetFinalPathNameByHandleA");
  if (!get) return "";
  char buffer[32768];
  DWORD n = get(h, buffer, sizeof buffer, 0);
  // For a buffer that is too small the call returns the size it needs, so a value of sizeof buffer
  // or more means that no path was stored.
  if (n == 0 || n >= sizeof buffer) return "";
  std::string path(buffer, n);
  // Tested before the shorter prefix, which it also begins with. Cutting 7 characters keeps one
  // backslash and the other is added: \\?\UNC\server\share\f becomes \\server\share\f.
  if (path.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\" + path.substr(7);
  if (path.compare(0, 4, "\\\\?\\") == 0) return path.substr(4);
  return path;
}

}  // namespace

std::string OutputTarget(const std::string& path, const std::vector<KeptFile>& keep, std::string& target) {
  target = path;
  HANDLE h;
  if (!openExisting(path, h)) return "";  // nothing there yet, or the write says why
  BY_HANDLE_FILE_INFORMATION info;
  ZeroMemory(&info, sizeof info);
  DWORD type = GetFileType(h);
  bool known = GetFileInformationByHandle(h, &info) != 0;
  std::string why;
  if (type == FILE_TYPE_CHAR)
    why = path + " is a device: the uninstaller is written only to a regular file";
  else if (type == FILE_TYPE_PIPE)
    why = path + " is a pipe: the uninstaller is written only to a regular file";
  else if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    why = path + " is a directory: the uninstaller is written only to a regular file";
  else if (type != FILE_TYPE_DISK)
    why = path + " is not a regular file: the uninstaller is written only to a regular file";
  if (why.empty() && known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::string resolved = finalPath(h);
    if (!resolved.empty()) target = resolved;
  }
  CloseHandle(h);
  if (!why.empty() || !known) return why;
  for (const KeptFile& kept : keep) {
    HANDLE k;
    if (!openExisting(kept.path, k)) continue;
    BY_HANDLE_FILE_INFORMATION other;
    // Volume serial number and file index together identify a file, so another spelling or a hard
    // link still matches.
    bool same = GetFileInformationByHandle(k, &other) && other.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
                other.nFileIndexHigh == info.nFileIndexHigh && other.nFileIndexLow == info.nFileIndexLow;
    CloseHandle(k);
    if (same) return path + " is " + kept.what + " itself: write the uninstaller to another file";
  }
  return "";
}

std::string OwnExecutablePath() {
  char buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A path that does not fit is cut to the buffer size, so a full buffer counts as unknown.
  return n == 0 || n >= sizeof buffer ? "" : std::string(buffer, n);
}

bool OutputIsTerminal() {
  DWORD mode;
  // GetConsoleMode succeeds only on a console handle, so output sent to a file or pipe gives
  // false.
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool ErrorIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void UseBinaryOutput() {
  // In text mode, stdin would also turn CR LF into LF and take a Ctrl+Z byte as the end of the
  // input.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // setvbuf has to come before other operations on stdout, so this function must run before the
  // first output. With full buffering, text appears only once 64 KiB are gathered or the stream is
  // flushed.
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

void RestrictLibraryLoading() { RestrictLibrarySearch(); }

}  // namespace vp
