// The snapshot of a Windows machine (through the ANSI functions, as the
// uninstaller sees names) and one run of an installer with all it starts.
#include <windows.h>
#include <shlobj.h>

#include <algorithm>

#include "snapshot/capture.h"
#include "manifest/model.h"
#include "packfile/pe_image.h"
#include "os/win32_loading.h"

namespace vp {

namespace {

const DWORD kElevationRequired = 740;  // ERROR_ELEVATION_REQUIRED, which the MinGW headers lack

const HKEY kRootKeys[4] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};

// shell32 comes from the system directory, never from beside the tool.
std::string folder(int csidl) {
  typedef HRESULT(WINAPI * FolderPathProc)(HWND, int, HANDLE, DWORD, LPSTR);
  static FolderPathProc folderPath = [] {
    HMODULE shell = (HMODULE)LoadSystemLibrary("shell32.dll");
    return shell ? (FolderPathProc)(void*)GetProcAddress(shell, "SHGetFolderPathA") : nullptr;
  }();
  char path[MAX_PATH] = "";
  if (!folderPath || folderPath(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return "";
  return path;
}

std::string trimSlash(std::string p) {
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

bool inside(const std::string& path, const std::string& root) {
  std::string p = FoldCase(path), r = FoldCase(root);
  if (!r.empty() && r.back() != '\\') r += '\\';
  return p.compare(0, r.size(), r) == 0;
}

// Roots that lie inside another root would list their entries twice.
std::vector<std::string> outermost(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (size_t i = 0; i < roots.size(); ++i) {
    bool covered = false;
    for (size_t j = 0; j < roots.size() && !covered; ++j) {
      if (i == j) continue;
      bool same = FoldCase(roots[i]) == FoldCase(roots[j]);
      covered = same ? j < i : inside(roots[i], roots[j]);
    }
    if (!covered) out.push_back(roots[i]);
  }
  return out;
}

bool hasVersionResource(const std::string& name) {
  // Reading a version opens the file: only where one is to be expected.
  static const char* const kExtensions[] = {".exe", ".dll", ".ocx", ".sys", ".drv", ".cpl", ".scr", ".ax", ".acm"};
  std::string folded = FoldCase(name);
  for (const char* e : kExtensions) {
    size_t n = strlen(e);
    if (folded.size() > n && folded.compare(folded.size() - n, n, e) == 0) return true;
  }
  return false;
}

// The system's answer, which maps the whole file: only where the tool's
// own reader cannot decide.
void systemVersion(SnapFile& f) {
  unsigned long handle = 0, size = LoadedGetFileVersionInfoSizeA(f.path.c_str(), &handle);
  if (!size) return;
  std::string block(size, '\0');
  if (!LoadedGetFileVersionInfoA(f.path.c_str(), 0, size, &block[0])) return;
  VS_FIXEDFILEINFO* info = nullptr;
  unsigned length = 0;
  if (!LoadedVerQueryValueA(&block[0], "\\", (void**)&info, &length) || !info || length < sizeof *info) return;
  f.hasVersion = true;
  f.versionMS = info->dwFileVersionMS;
  f.versionLS = info->dwFileVersionLS;
}

void readVersion(SnapFile& f) {
  // Shorter than an MS-DOS header: the system takes no such file.
  if (f.size < 64) return;
  HANDLE h = CreateFileA(f.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return systemVersion(f);
  auto read = [h](uint64_t offset, uint32_t length, std::string& bytes) {
    LONG high = (LONG)(offset >> 32);
    if (SetFilePointer(h, (LONG)(uint32_t)offset, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR)
      return false;
    bytes.resize(length);
    DWORD got = 0;
    if (!ReadFile(h, &bytes[0], length, &got, nullptr)) return false;
    bytes.resize(got);
    return true;
  };
  uint32_t ms = 0, ls = 0;
  PeVersion found = ReadPeVersion(read, ms, ls);
  CloseHandle(h);
  if (found == PeVersion::kUndecided) return systemVersion(f);
  f.hasVersion = found == PeVersion::kFound;
  f.versionMS = ms;
  f.versionLS = ls;
}

struct Walk {
  const SnapshotOptions& options;
  ExcludeList patterns;
  SnapshotLines& s;
  std::vector<std::string>& warnings;
  uint64_t entries = 0;
  std::vector<std::string> skipFolded;  // the tool's own files, in full, folded

  bool own(const std::string& path) const {
    for (const std::string& f : skipFolded)
      if (f.size() == path.size() && FoldCase(path) == f) return true;
    return false;
  }

  bool skip(const std::string& path) {
    if (!patterns.matches(path)) return false;
    ++s.excluded;
    return true;
  }
  void counted(const std::string& where) {
    if (options.progressEvery && ++entries % options.progressEvery == 0) SnapshotProgress(entries, where);
  }

  // `shallow`: the root's own entries only, its folders listed but not entered.
  void files(const std::string& root, bool shallow) {
    DWORD attributes = GetFileAttributesA(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;  // not there (yet): nothing to record
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      warnings.push_back("--root " + root + " is a file, not a folder: passed over");
      return;
    }
    std::vector<std::string> pending = {root};
    while (!pending.empty()) {
      std::string dir = pending.back();
      pending.pop_back();
      bool enter = !shallow || dir.size() == root.size();
      s.directory(dir);
      counted(dir);
      std::string prefix = dir.back() == '\\' ? dir : dir + "\\";
      WIN32_FIND_DATAA found;
      HANDLE h = FindFirstFileA((prefix + "*").c_str(), &found);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_NO_MORE_FILES)
          warnings.push_back("cannot read the folder " + dir + ": Windows error " + std::to_string(e));
        continue;
      }
      do {
        std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        std::string path = prefix + name;
        if (own(path)) continue;
        if (skip(path)) continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          // A junction leads elsewhere, perhaps back up: it is listed, not entered.
          if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !enter)
            s.directory(path);
          else
            pending.push_back(path);
          continue;
        }
        SnapFile f;
        f.path = path;
        f.size = (uint64_t)found.nFileSizeHigh << 32 | found.nFileSizeLow;
        f.writeTime = (uint64_t)found.ftLastWriteTime.dwHighDateTime << 32 | found.ftLastWriteTime.dwLowDateTime;
        if (hasVersionResource(name)) readVersion(f);
        s.file(f);
        counted(dir);
      } while (FindNextFileA(h, &found));
      FindClose(h);
    }
  }

  void keys(const std::string& rootPath) {
    std::string rest;
    int root = KeyRootIndex(rootPath, &rest);
    const std::string shared = FoldCase(kSharedDllsKey);
    std::vector<std::string> pending = {rest};
    std::vector<char> name, data;
    while (!pending.empty()) {
      std::string relative = pending.back();
      pending.pop_back();
      std::string full = std::string(kShortRootNames[root]) + (relative.empty() ? "" : "\\" + relative);
      HKEY key = nullptr;
      LONG opened = relative.empty() ? (key = kRootKeys[root], ERROR_SUCCESS)
                                     : RegOpenKeyExA(kRootKeys[root], relative.c_str(), 0, KEY_READ, &key);
      if (opened != ERROR_SUCCESS) {
        if (opened != ERROR_FILE_NOT_FOUND)
          warnings.push_back("cannot read the key " + full + ": Windows error " + std::to_string(opened));
        continue;
      }
      s.key(full);
      counted(full);
      DWORD subkeys = 0, maxSubkey = 0, values = 0, maxName = 0, maxData = 0;
      RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxName, &maxData,
                       nullptr, nullptr);
      // The counts have lines of their own.
      bool isShared = FoldCase(full) == shared;
      for (DWORD i = 0; !isShared; ++i) {
        name.resize(std::max<DWORD>(maxName + 1, 256));
        data.resize(std::max<DWORD>(maxData, 1));
        DWORD nameLength = (DWORD)name.size(), dataLength = (DWORD)data.size(), type = 0;
        LONG r = RegEnumValueA(key, i, name.data(), &nameLength, nullptr, &type, (BYTE*)data.data(), &dataLength);
        if (r == ERROR_MORE_DATA) {  // grew since the query
          RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                           nullptr, nullptr);
          maxName = std::max<DWORD>(maxName, nameLength) * 2, maxData = std::max<DWORD>(maxData, dataLength) * 2;
          --i;
          continue;
        }
        if (r != ERROR_SUCCESS) break;
        if (!skip(full + "\\" + std::string(name.data(), nameLength)))
          s.value(full, name.data(), nameLength, type, data.data(), dataLength);
        counted(full);
      }
      for (DWORD i = 0;; ++i) {
        name.resize(std::max<DWORD>(maxSubkey + 1, 256));
        DWORD nameLength = (DWORD)name.size();
        LONG r = RegEnumKeyExA(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (r != ERROR_SUCCESS) break;
        std::string child(name.data(), nameLength);
        std::string childRelative = relative.empty() ? child : relative + "\\" + child;
        if (!skip(full + "\\" + child)) pending.push_back(childRelative);
      }
      if (!relative.empty()) RegCloseKey(key);
    }
  }

  void sharedCounts() {
    std::string rest;
    KeyRootIndex(kSharedDllsKey, &rest);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, rest.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    std::vector<char> name(32768);
    for (DWORD i = 0;; ++i) {
      DWORD nameLength = (DWORD)name.size(), count = 0, size = 4;
      BYTE bytes[4] = {0, 0, 0, 0};
      LONG r = RegEnumValueA(key, i, name.data(), &nameLength, nullptr, nullptr, bytes, &size);
      // Read as the uninstaller reads a count: its first four bytes.
      if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) break;
      memcpy(&count, bytes, 4);
      std::string path(name.data(), nameLength);
      if (!skip(path)) s.sharedCount(path, count);
    }
    RegCloseKey(key);
  }
};

}  // namespace

bool TakeSnapshot(const SnapshotOptions& options, SnapshotLines& s, std::vector<std::string>& warnings,
                  std::string& error) {
  std::vector<std::string> fileRoots = options.fileRoots, keyRoots = options.keyRoots, shallowRoots;
  if (fileRoots.empty() && keyRoots.empty()) {
    for (int csidl : {CSIDL_PROGRAM_FILES, CSIDL_WINDOWS, CSIDL_SYSTEM, CSIDL_APPDATA, CSIDL_LOCAL_APPDATA,
                      CSIDL_COMMON_APPDATA, CSIDL_STARTMENU, CSIDL_COMMON_STARTMENU}) {
      std::string path = folder(csidl);
      if (!path.empty()) fileRoots.push_back(path);
    }
    // Installers put shortcuts on the desktop, but the folders on it are the
    // user's (under Wine the desktop is the Unix home folder): its own
    // entries only.
    for (int csidl : {CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY}) {
      std::string path = folder(csidl);
      if (!path.empty()) shallowRoots.push_back(FoldCase(trimSlash(path)));
      if (!path.empty()) fileRoots.push_back(path);
    }
    keyRoots = {"HKLM\\Software", "HKCU\\Software", "HKU\\.DEFAULT\\Software"};
  }
  for (std::string& r : fileRoots) {
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(r.c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) {
      error = "--root " + r + ": not a path Windows takes";
      return false;
    }
    r = trimSlash(full);
  }
  for (std::string& k : keyRoots) {
    std::string normal;
    if (!NormalizeKeyPath(k, normal)) {
      error = "--key " + k + ": a key path starts with HKCR, HKCU, HKLM or HKU";
      return false;
    }
    k = normal;
  }
  std::vector<std::string> patterns = options.excludes;
  if (options.defaultExcludes) patterns.insert(patterns.end(), DefaultExcludes().begin(), DefaultExcludes().end());
  Walk w{options, ExcludeList(patterns), s, warnings, 0, {}};
  s.excludes = options.excludes;
  s.fileRoots = outermost(fileRoots);
  s.keyRoots = outermost(keyRoots);
  for (const std::string& skip : options.skipFiles) {
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(skip.c_str(), MAX_PATH, full, nullptr);
    if (n && n < MAX_PATH) w.skipFolded.push_back(FoldCase(full));
  }
  for (const std::string& r : s.fileRoots)
    w.files(r, std::find(shallowRoots.begin(), shallowRoots.end(), FoldCase(r)) != shallowRoots.end());
  for (const std::string& k : s.keyRoots) w.keys(k);
  w.sharedCounts();
  return true;
}

const bool kCommandLineIsUtf8 = false;
const bool kCanRunInstallers = true;

bool RunInstaller(const std::vector<std::string>& command, uint32_t& exitCode, std::string& error) {
  // The usual quoting, which the C runtime of the installer takes apart again.
  std::string line;
  for (const std::string& arg : command) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, '\\');
    line += '"';
  }
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  // A job holds every process the installer starts, so that its helpers are
  // waited for too. Where a job cannot be had, the installer alone is.
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    DWORD e = GetLastError();
    error = "cannot start " + command[0] + ": Windows error " + std::to_string(e) +
            (e == ERROR_FILE_NOT_FOUND   ? " (no such file)"
             : e == ERROR_BAD_EXE_FORMAT ? " (not a Windows program)"
             : e == kElevationRequired   ? " (it asks for administrator rights: run capture from an elevated prompt)"
                                         : "");
    if (job) CloseHandle(job);
    return false;
  }
  bool inJob = job && AssignProcessToJobObject(job, pi.hProcess);
  if (!inJob) {
    // Older Windows cannot nest jobs, and vemo-pack may run inside one.
    fprintf(stderr,
            "warning: cannot hold the installer in a job (Windows error %lu): waiting for the installer "
            "alone, not for the processes it starts\n",
            (unsigned long)GetLastError());
  }
  ResumeThread(pi.hThread);
  fprintf(stderr, "capture: waiting for %s\n", command[0].c_str());
  fflush(stderr);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  exitCode = code;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (unsigned polls = 0; inJob; ++polls) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
    ZeroMemory(&info, sizeof info);
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) ||
        info.ActiveProcesses == 0)
      break;
    if (polls % 100 == 99) {
      fprintf(stderr, "capture: still waiting for %lu processes the installer started\n",
              (unsigned long)info.ActiveProcesses);
      fflush(stderr);
    }
    Sleep(100);
  }
  if (job) CloseHandle(job);
  return true;
}

}  // namespace vp
