// The snapshot of a Windows machine (through the ANSI functions, as the
// uninstaller sees names) and one run of an installer with all it starts.
#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>

#include "snapshot/capture.h"
#include "manifest/model.h"
#include "packfile/pe_image.h"
#include "os/win32_loading.h"

namespace vp {

namespace {

uint64_t ticks(const FILETIME& t) { return (uint64_t)t.dwHighDateTime << 32 | t.dwLowDateTime; }

const DWORD kElevationRequired = 740;  // ERROR_ELEVATION_REQUIRED, which the MinGW headers lack

const HKEY kRootKeys[kRootCount] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};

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

bool inside(const std::string& path, const std::string& root) {
  std::string p = FoldCase(path), r = FoldCase(root);
  if (!r.empty() && r.back() != '\\') r += '\\';
  return p.compare(0, r.size(), r) == 0;
}

// 64-bit Windows as this 32-bit program sees it: `system` (system32) is
// the 32-bit system folder (SysWOW64 under another name), the native one is
// reached only as the Windows folder's `Sysnative`, which no folder listing
// shows, and the native Program Files is not redirected at all.
struct Wow64 {
  bool on = false;
  std::string system, sysWow64, sysnative, programFiles64;
};

Wow64 wow64Places() {
  Wow64 w;
  typedef BOOL(WINAPI * IsWow64Proc)(HANDLE, PBOOL);
  typedef UINT(WINAPI * Wow64DirectoryProc)(LPSTR, UINT);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  // Looked up, not imported: older Windows has neither.
  IsWow64Proc isWow64 = kernel ? (IsWow64Proc)(void*)GetProcAddress(kernel, "IsWow64Process") : nullptr;
  Wow64DirectoryProc wow64Directory =
      kernel ? (Wow64DirectoryProc)(void*)GetProcAddress(kernel, "GetSystemWow64DirectoryA") : nullptr;
  BOOL wow = FALSE;
  if (!isWow64 || !wow64Directory || !isWow64(GetCurrentProcess(), &wow) || !wow) return w;
  char path[MAX_PATH];
  UINT n = GetSystemDirectoryA(path, MAX_PATH);
  if (!n || n >= MAX_PATH) return w;
  w.system = TrimSlash(path);
  n = wow64Directory(path, MAX_PATH);
  if (!n || n >= MAX_PATH) return w;
  w.sysWow64 = TrimSlash(path);
  n = GetWindowsDirectoryA(path, MAX_PATH);
  if (!n || n >= MAX_PATH) return w;
  w.sysnative = TrimSlash(path) + "\\Sysnative";
  DWORD length = GetEnvironmentVariableA("ProgramW6432", path, MAX_PATH);
  if (length && length < MAX_PATH) w.programFiles64 = TrimSlash(path);
  w.on = true;
  return w;
}

// Two paths that name one folder (the same file index on the same volume).
bool sameFolder(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION info[2];
  const std::string* paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    HANDLE h = CreateFileA(paths[i]->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BOOL ok = GetFileInformationByHandle(h, &info[i]);
    CloseHandle(h);
    if (!ok) return false;
  }
  return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

// The registry's own name of an open key ("\\REGISTRY\\MACHINE\\..."): the
// same for one key opened through either view, with Wow6432Node in it for
// a key that the 32-bit view redirects.
bool keyName(HKEY key, std::wstring& name) {
  typedef LONG(WINAPI * QueryKeyProc)(HANDLE, int, void*, ULONG, ULONG*);
  static QueryKeyProc queryKey = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll ? (QueryKeyProc)(void*)GetProcAddress(ntdll, "NtQueryKey") : nullptr;
  }();
  const int kKeyNameInformation = 3;
  if (!queryKey) return false;
  std::vector<ULONG> buffer(256);
  for (int tries = 0; tries < 2; ++tries) {
    ULONG needed = 0;
    LONG status = queryKey(key, kKeyNameInformation, buffer.data(), (ULONG)(buffer.size() * sizeof(ULONG)), &needed);
    if (status >= 0) {
      // KEY_NAME_INFORMATION: the name's length in bytes, then the name.
      name.assign((const wchar_t*)(buffer.data() + 1), std::min<size_t>(buffer[0], (buffer.size() - 1) * 4) / 2);
      return true;
    }
    buffer.resize(needed / sizeof(ULONG) + 2);
  }
  return false;
}

// Whether the key opened in the 64-bit view is the one the 32-bit view
// shows at the same path. Where that cannot be told, it is not: the key is
// recorded, and a change to it named rather than missed.
bool sharedWithView32(HKEY key64, HKEY root, const std::string& relative) {
  HKEY key32 = nullptr;
  if (RegOpenKeyExA(root, relative.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key32) != ERROR_SUCCESS) return false;
  std::wstring a, b;
  bool same = keyName(key64, a) && keyName(key32, b) && a == b;
  RegCloseKey(key32);
  return same;
}

// A path under `Sysnative` lies in a tree of its own: a walk of the Windows
// folder never reaches it.
bool reachedFrom(const std::string& path, const std::string& root, const std::string& sysnative) {
  if (!inside(path, root)) return false;
  return sysnative.empty() || !AtOrUnder(path, sysnative) || AtOrUnder(root, sysnative);
}

// Roots that lie inside another root would list their entries twice.
std::vector<std::string> outermost(const std::vector<std::string>& roots, const std::string& sysnative = "") {
  std::vector<std::string> out;
  for (size_t i = 0; i < roots.size(); ++i) {
    bool covered = false;
    for (size_t j = 0; j < roots.size() && !covered; ++j) {
      if (i == j) continue;
      bool same = FoldCase(roots[i]) == FoldCase(roots[j]);
      covered = same ? j < i : reachedFrom(roots[i], roots[j], sysnative);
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

// The tool's own reading of a file's version, on any thread; kUndecided
// leaves the file to systemVersion.
PeVersion ownVersion(SnapFile& f) {
  // Shorter than an MS-DOS header: the system takes no such file.
  if (f.size < 64) return PeVersion::kNone;
  HANDLE h = CreateFileA(f.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PeVersion::kUndecided;
  const uint64_t listed = f.size;
  // The file pointer, not an OVERLAPPED offset: under Wine a read with an
  // OVERLAPPED costs a request to the server on top (measured), the pointer
  // none.
  auto read = [h, listed](uint64_t offset, uint32_t length, std::string& bytes) {
    // Up to the size the listing gave: a read that asks past the end is
    // followed by one more that finds nothing. A file that grew since reads
    // short, and the system then judges it.
    if (offset >= listed) {
      bytes.clear();
      return true;
    }
    if (length > listed - offset) length = (uint32_t)(listed - offset);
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
  // A small file in one read: its resource tree lies in it.
  const uint64_t kWholeFile = 16384;
  uint32_t ms = 0, ls = 0;
  PeVersion found = ReadPeVersion(read, ms, ls, f.size <= kWholeFile ? (uint32_t)f.size : 4096);
  CloseHandle(h);
  f.hasVersion = found == PeVersion::kFound;
  f.versionMS = ms;
  f.versionLS = ls;
  return found;
}

// The walk's entries on their way into the snapshot, in the walk's order,
// while a few threads read the versions of the PE-named files among them.
// A version is an open, a read or two and a close, and each of those waits:
// on the disk, and under Wine on the server process, which is often on
// another CPU and asleep. With several in flight the waits overlap and the
// walk lists on meanwhile. At most kSize entries are held: the walk waits
// for the oldest when the ring is full.
//
// SRW locks and condition variables: they wait without a kernel object (under
// Wine, without a request to the server), where an event would add one to
// every hand-over.
class EntryRing {
 public:
  static constexpr size_t kSize = 64;

  struct Entry {
    bool directory = false;
    bool wantsVersion = false;  // a file whose version a thread reads
    bool done = false;
    PeVersion version = PeVersion::kNone;
    SnapFile file;              // a directory's path in file.path
    uint64_t creationTime = 0;  // a file's, from the listing
    std::string where;          // the folder, for the progress line
  };

  EntryRing() = default;
  EntryRing(const EntryRing&) = delete;
  EntryRing& operator=(const EntryRing&) = delete;

  ~EntryRing() {
    AcquireSRWLockExclusive(&lock_);
    stop_ = true;
    WakeAllConditionVariable(&work_);
    ReleaseSRWLockExclusive(&lock_);
    if (!threads_.empty()) WaitForMultipleObjects((DWORD)threads_.size(), threads_.data(), TRUE, INFINITE);
    for (HANDLE t : threads_) CloseHandle(t);
  }

  // Whether the threads run (started at the first version asked for);
  // without them the caller reads versions itself.
  bool threaded() {
    if (!started_) {
      started_ = true;
      for (int i = 0; i < kThreads; ++i) {
        HANDLE t =
            CreateThread(nullptr, 256 * 1024, &EntryRing::thread, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (t) threads_.push_back(t);
      }
    }
    return !threads_.empty();
  }

  bool full() const { return tail_ - head_ == kSize; }
  bool empty() const { return tail_ == head_; }

  // Into a ring that is not full.
  void push(Entry&& e) {
    AcquireSRWLockExclusive(&lock_);
    slots_[tail_ % kSize] = std::move(e);
    ++tail_;
    // One thread for each version to read: when they are all at work,
    // no wake-up at all.
    if (sleeping_ && !slots_[(tail_ - 1) % kSize].done) WakeConditionVariable(&work_);
    ReleaseSRWLockExclusive(&lock_);
  }

  // Until the oldest `n` entries (or all, where fewer are held) are done.
  // Waiting for several at once, not for each in turn, spares a wake-up of
  // the walk for every version read.
  void wait(size_t n) {
    AcquireSRWLockExclusive(&lock_);
    want_ = std::min(n, tail_ - head_);
    if (!doneAtHead()) {
      if (sleeping_ && next_ != tail_) WakeAllConditionVariable(&work_);
      waiting_ = true;
      while (!doneAtHead()) SleepConditionVariableSRW(&doneChanged_, &lock_, INFINITE, 0);
      waiting_ = false;
    }
    ReleaseSRWLockExclusive(&lock_);
  }

  // The oldest entry, when it is done.
  bool pop(Entry& out) {
    AcquireSRWLockExclusive(&lock_);
    bool got = head_ != tail_ && slots_[head_ % kSize].done;
    if (got) {
      out = std::move(slots_[head_ % kSize]);
      // The threads look no further back than the oldest entry held.
      if (next_ == head_) ++next_;
      ++head_;
    }
    ReleaseSRWLockExclusive(&lock_);
    return got;
  }

 private:
  // Two, as measured under Wine: with the server on another CPU two threads
  // read the versions 1.8 x as fast as the walk alone, and three or four no
  // faster; with the server on the walk's own CPU, where nothing overlaps,
  // every thread costs switches (two: 14 to 17% more a PE file, four: 17 to
  // 31%).
  static constexpr int kThreads = 2;

  static DWORD WINAPI thread(void* self) {
    static_cast<EntryRing*>(self)->run();
    return 0;
  }

  void run() {
    AcquireSRWLockExclusive(&lock_);
    for (;;) {
      // Past the entries that need nothing: done when they came in.
      while (next_ != tail_ && slots_[next_ % kSize].done) ++next_;
      if (next_ == tail_) {
        if (stop_) break;
        ++sleeping_;
        SleepConditionVariableSRW(&work_, &lock_, INFINITE, 0);
        --sleeping_;
        continue;
      }
      // The slot stays this thread's until it is marked done: the walk
      // reuses a slot only after taking its entry.
      Entry& e = slots_[next_++ % kSize];
      ReleaseSRWLockExclusive(&lock_);
      PeVersion version = ownVersion(e.file);
      AcquireSRWLockExclusive(&lock_);
      e.version = version;
      e.done = true;
      if (waiting_ && doneAtHead()) WakeConditionVariable(&doneChanged_);
    }
    ReleaseSRWLockExclusive(&lock_);
  }

  // Under the lock: whether the oldest want_ entries are done.
  bool doneAtHead() const {
    for (size_t i = 0; i < want_; ++i)
      if (!slots_[(head_ + i) % kSize].done) return false;
    return true;
  }

  Entry slots_[kSize];
  size_t head_ = 0, tail_ = 0, next_ = 0;  // counted up: the slot is the count modulo kSize
  size_t want_ = 0;                        // what the walk waits for
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE work_ = CONDITION_VARIABLE_INIT, doneChanged_ = CONDITION_VARIABLE_INIT;
  int sleeping_ = 0;
  bool waiting_ = false, stop_ = false, started_ = false;
  std::vector<HANDLE> threads_;
};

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

  Wow64 wow;

  // On 64-bit Windows, a folder listed but not entered because it is walked
  // under another name: SysWOW64 is the system folder this program sees as
  // system32, and the folders under Sysnative that are not redirected
  // (drivers\etc and the like) are the same as under system32.
  bool alias(const std::string& path) const {
    if (!wow.on) return false;
    std::string folded = FoldCase(path);
    if (folded == FoldCase(wow.sysWow64)) return true;
    if (!inside(path, wow.sysnative)) return false;
    std::string other = wow.system + path.substr(wow.sysnative.size());
    return sameFolder(path, other) && listedInParent(other);
  }

  // Whether the listing of its folder shows the path: a folder that is not
  // redirected may still lie in one that is (under Wine, drivers\etc in a
  // system32 whose 32-bit listing has no drivers), and only what a listing
  // shows is walked.
  static bool listedInParent(const std::string& path) {
    size_t slash = path.find_last_of('\\');
    if (slash == std::string::npos) return false;
    std::string name = FoldCase(path.substr(slash + 1));
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((path.substr(0, slash) + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool listed = false;
    do listed = FoldCase(found.cFileName) == name;
    while (!listed && FindNextFileA(h, &found));
    FindClose(h);
    return listed;
  }

  bool skip(const std::string& path) {
    if (!patterns.matches(path)) return false;
    ++s.excluded;
    return true;
  }
  void counted(const std::string& where) {
    if (options.progressEvery && ++entries % options.progressEvery == 0) SnapshotProgress(entries, where);
  }

  EntryRing ring;

  // Into the snapshot, as the walk met it; `where` as for add.
  void emit(EntryRing::Entry& e, const std::string& where) {
    if (e.directory) {
      s.directory(e.file.path);
    } else {
      // The system's call maps the whole file and is left to this thread.
      if (e.wantsVersion && e.version == PeVersion::kUndecided) systemVersion(e.file);
      // What could not be read (the file held open by another program, or
      // gone meanwhile) is tried again by the next look.
      if (e.wantsVersion && options.versions && (e.version != PeVersion::kUndecided || e.file.hasVersion))
        options.versions->remember(e.file, e.creationTime);
      s.file(e.file);
    }
    if (!where.empty()) counted(where);
  }

  // `where`: the folder that the progress line names; empty for an entry
  // not counted. While nothing waits in the ring, an entry goes straight in.
  void add(EntryRing::Entry&& e, const std::string& where) {
    e.done = !e.wantsVersion;
    if (ring.empty() && (!e.wantsVersion || !ring.threaded())) {
      if (e.wantsVersion) e.version = ownVersion(e.file);
      return emit(e, where);
    }
    e.where = where;
    EntryRing::Entry out;
    if (ring.full()) ring.wait(EntryRing::kSize / 4);
    while (ring.pop(out)) emit(out, out.where);
    ring.push(std::move(e));
    while (ring.pop(out)) emit(out, out.where);
  }

  // Everything the ring holds, into the snapshot.
  void flush() {
    EntryRing::Entry out;
    while (!ring.empty()) {
      ring.wait(EntryRing::kSize / 4);
      while (ring.pop(out)) emit(out, out.where);
    }
  }

  // `levels`: 0 walks the whole tree; otherwise the folders that many
  // levels down are listed but not entered. `roots` (folded) are walked on
  // their own and left out here.
  void files(const std::string& root, unsigned levels, const std::vector<std::string>& roots = {}) {
    DWORD attributes = GetFileAttributesA(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;  // not there (yet): nothing to record
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      warnings.push_back("--root " + root + " is a file, not a folder: passed over");
      return;
    }
    std::vector<std::pair<std::string, unsigned>> pending = {{root, 0}};
    while (!pending.empty()) {
      std::string dir = pending.back().first;
      unsigned depth = pending.back().second;
      pending.pop_back();
      bool enter = levels == 0 || depth + 1 < levels;
      add(directoryEntry(dir), dir);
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
          if (!roots.empty() && std::find(roots.begin(), roots.end(), FoldCase(path)) != roots.end()) continue;
          // A junction leads elsewhere, perhaps back up: it is listed, not entered.
          if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !enter || alias(path))
            add(directoryEntry(path), "");
          else
            pending.push_back({path, depth + 1});
          continue;
        }
        EntryRing::Entry e;
        e.file.path = std::move(path);
        e.file.size = (uint64_t)found.nFileSizeHigh << 32 | found.nFileSizeLow;
        e.file.writeTime = ticks(found.ftLastWriteTime);
        e.creationTime = ticks(found.ftCreationTime);
        e.wantsVersion =
            hasVersionResource(name) && !(options.versions && options.versions->find(e.file, e.creationTime));
        add(std::move(e), dir);
      } while (FindNextFileA(h, &found));
      FindClose(h);
    }
    flush();
  }

  static EntryRing::Entry directoryEntry(const std::string& path) {
    EntryRing::Entry e;
    e.directory = true;
    e.file.path = path;
    return e;
  }

  // `view64`: the 64-bit registry view (64-bit Windows), where only the
  // keys that the 32-bit view does not share are recorded, in keys64 and
  // values64.
  void keys(const std::string& rootPath, bool view64 = false) {
    const REGSAM access = KEY_READ | (view64 ? KEY_WOW64_64KEY : 0);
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
      bool own = relative.empty() && !view64;
      LONG opened = own ? (key = kRootKeys[root], ERROR_SUCCESS)
                        : RegOpenKeyExA(kRootKeys[root], relative.c_str(), 0, access, &key);
      if (opened != ERROR_SUCCESS) {
        if (opened != ERROR_FILE_NOT_FOUND)
          warnings.push_back("cannot read the key " + full + ": Windows error " + std::to_string(opened));
        continue;
      }
      // A key both views share is the 32-bit walk's; its subkeys may not be.
      bool record = !view64 || !sharedWithView32(key, kRootKeys[root], relative);
      if (record) view64 ? s.key64(full) : s.key(full);
      counted(full);
      DWORD subkeys = 0, maxSubkey = 0, values = 0, maxName = 0, maxData = 0;
      RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxName, &maxData,
                       nullptr, nullptr);
      // The counts have lines of their own.
      bool isShared = FoldCase(full) == shared && !view64;
      for (DWORD i = 0; !isShared && record; ++i) {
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
        if (!skip(full + "\\" + std::string(name.data(), nameLength))) {
          if (view64)
            s.value64(full, name.data(), nameLength, type, data.data(), dataLength);
          else
            s.value(full, name.data(), nameLength, type, data.data(), dataLength);
        }
        counted(full);
      }
      for (DWORD i = 0;; ++i) {
        name.resize(std::max<DWORD>(maxSubkey + 1, 256));
        DWORD nameLength = (DWORD)name.size();
        LONG r = RegEnumKeyExA(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (r != ERROR_SUCCESS) break;
        std::string child(name.data(), nameLength);
        // Either view's Wow6432Node is the 32-bit view again, which this
        // walk reaches under the names the 32-bit programs use.
        if ((view64 || wow.on) && FoldCase(child) == "wow6432node") continue;
        std::string childRelative = relative.empty() ? child : relative + "\\" + child;
        if (!skip(full + "\\" + child)) pending.push_back(childRelative);
      }
      if (!own) RegCloseKey(key);
    }
  }

  void sharedCounts() {
    std::string rest;
    KeyRootIndex(kSharedDllsKey, &rest);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, rest.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    std::vector<char> name(32768);
    std::vector<BYTE> data(4);  // a count's size: what is longer is read again
    for (DWORD i = 0;; ++i) {
      DWORD nameLength = (DWORD)name.size(), size = (DWORD)data.size();
      LONG r = RegEnumValueA(key, i, name.data(), &nameLength, nullptr, nullptr, data.data(), &size);
      if (r == ERROR_MORE_DATA) {
        // A value that is no DWORD (longer than four bytes) ends nothing:
        // it is read whole, and the values after it too.
        data.resize(std::max<size_t>(data.size() * 2, size));
        --i;
        continue;
      }
      if (r != ERROR_SUCCESS) break;
      // Counted as the uninstaller counts: its first four bytes.
      BYTE bytes[4] = {0, 0, 0, 0};
      memcpy(bytes, data.data(), std::min<DWORD>(size, 4));
      uint32_t count = 0;
      memcpy(&count, bytes, 4);
      std::string path(name.data(), nameLength);
      if (!skip(path)) s.sharedCount(path, count);
    }
    RegCloseKey(key);
  }

  // What waits for the next restart: the registry's list (NT) and the
  // rename section of wininit.ini (the 95 family; read wherever it is).
  // The restart is carried out by the native system: on 64-bit Windows a
  // system32 path in its list is the native system folder (measured under
  // Wine: a 32-bit program's replacement in its system32 is looked for
  // there), which this program reaches as Sysnative.
  std::string nativeName(const std::string& path) const {
    if (!wow.on || !AtOrUnder(path, wow.system)) return path;
    return wow.sysnative + path.substr(wow.system.size());
  }

  void pendingRenames() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
      for (const char* value : {"PendingFileRenameOperations", "PendingFileRenameOperations2"}) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || !size) continue;
        std::string data(size, '\0');
        if (RegQueryValueExA(key, value, nullptr, &type, (BYTE*)&data[0], &size) != ERROR_SUCCESS) continue;
        data.resize(size);
        for (SnapRename r : ParsePendingRenames(data)) {
          r.from = nativeName(r.from), r.to = nativeName(r.to);
          s.rename(r);
        }
      }
      RegCloseKey(key);
    }
    char windows[MAX_PATH] = "";
    UINT n = GetWindowsDirectoryA(windows, MAX_PATH);
    if (!n || n >= MAX_PATH) return;
    std::string ini = TrimSlash(windows) + "\\wininit.ini";
    if (GetFileAttributesA(ini.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    std::vector<char> section(32768);
    DWORD got = GetPrivateProfileSectionA("rename", section.data(), (DWORD)section.size(), ini.c_str());
    for (const SnapRename& r : ParseWininitRenames(std::string(section.data(), got))) s.rename(r);
  }
};

// The folders of this machine's system that change without any installer,
// by their full paths.
std::vector<std::string> systemExcludes() {
  std::vector<std::string> out;
  auto add = [&](const std::string& path) {
    if (path.size() < 3) return;
    std::string p = TrimSlash(path);
    for (const std::string& o : out)
      if (FoldCase(o) == FoldCase(p)) return;
    out.push_back(p);
  };
  char temp[MAX_PATH + 1] = "";
  DWORD n = GetTempPathA(sizeof temp, temp);
  if (n && n < sizeof temp) add(temp);
  for (const char* variable : {"TEMP", "TMP"}) {
    char value[MAX_PATH] = "";
    DWORD length = GetEnvironmentVariableA(variable, value, MAX_PATH);
    if (!length || length >= MAX_PATH) continue;
    char full[MAX_PATH] = "";
    DWORD made = GetFullPathNameA(value, MAX_PATH, full, nullptr);
    if (made && made < MAX_PATH) add(full);
  }
  for (int csidl : {CSIDL_RECENT, CSIDL_INTERNET_CACHE, CSIDL_COOKIES, CSIDL_HISTORY}) add(folder(csidl));
  return out;
}

// The root folder of each fixed drive.
std::vector<std::string> fixedDrives() {
  std::vector<std::string> out;
  char names[512] = "";
  DWORD n = GetLogicalDriveStringsA(sizeof names, names);
  if (!n || n >= sizeof names) return out;
  for (const char* d = names; *d; d += strlen(d) + 1)
    if (GetDriveTypeA(d) == DRIVE_FIXED) out.push_back(d);
  return out;
}

}  // namespace

bool TakeSnapshot(const SnapshotOptions& options, SnapshotLines& s, std::vector<std::string>& warnings,
                  std::string& error) {
  std::vector<std::string> fileRoots = options.fileRoots, keyRoots = options.keyRoots, shallowRoots;
  std::vector<std::string> topRoots = options.topRoots;
  const Wow64 wow = wow64Places();
  if (fileRoots.empty() && keyRoots.empty()) {
    for (int csidl : {CSIDL_PROGRAM_FILES, CSIDL_WINDOWS, CSIDL_SYSTEM, CSIDL_APPDATA, CSIDL_LOCAL_APPDATA,
                      CSIDL_COMMON_APPDATA, CSIDL_STARTMENU, CSIDL_COMMON_STARTMENU}) {
      std::string path = folder(csidl);
      if (!path.empty()) fileRoots.push_back(path);
    }
    // Installers put shortcuts on the desktop, but the folders on it are the
    // user's (under Wine the desktop is the Unix home folder): its own
    // entries and those of its folders, no deeper.
    for (int csidl : {CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY}) {
      std::string path = folder(csidl);
      if (!path.empty()) shallowRoots.push_back(FoldCase(TrimSlash(path)));
      if (!path.empty()) fileRoots.push_back(path);
    }
    keyRoots = {"HKLM\\Software", "HKCU\\Software", "HKU\\.DEFAULT\\Software", kServicesKey};
    // 64-bit Windows: the native Program Files and system folder too.
    if (wow.on && !wow.programFiles64.empty()) fileRoots.push_back(wow.programFiles64);
    if (wow.on) fileRoots.push_back(wow.sysnative);
    // A folder made at a drive's top (an installation the user chose to put
    // there) shows up as new.
    if (topRoots.empty()) topRoots = fixedDrives();
  }
  fileRoots.insert(fileRoots.end(), options.extraRoots.begin(), options.extraRoots.end());
  for (std::vector<std::string>* list : {&fileRoots, &topRoots})
    for (std::string& r : *list) {
      char full[MAX_PATH];
      DWORD n = GetFullPathNameA(r.c_str(), MAX_PATH, full, nullptr);
      if (n == 0 || n >= MAX_PATH) {
        error = "--root " + r + ": not a path Windows takes";
        return false;
      }
      r = TrimSlash(full);
      // SysWOW64 is what this program reaches as system32: one name for
      // each file, the one the 32-bit installer and uninstaller use.
      if (wow.on && AtOrUnder(r, wow.sysWow64)) r = wow.system + r.substr(wow.sysWow64.size());
    }
  for (std::string& k : keyRoots) {
    std::string normal;
    if (!NormalizeKeyPath(k, normal)) {
      error = "--key " + k + ": a key path starts with HKCR, HKCU, HKLM or HKU";
      return false;
    }
    k = normal;
  }
  s.excludes = options.excludes;
  if (options.defaultExcludes)
    for (const std::string& e : systemExcludes()) s.excludes.push_back(e);
  std::vector<std::string> patterns = s.excludes;
  if (options.defaultExcludes) patterns.insert(patterns.end(), DefaultExcludes().begin(), DefaultExcludes().end());
  Walk w{options, ExcludeList(patterns), s, warnings, 0, {}, wow, {}};
  s.fileRoots = outermost(fileRoots, wow.on ? wow.sysnative : "");
  s.keyRoots = outermost(keyRoots);
  for (const std::string& t : topRoots)
    if (std::find_if(s.topRoots.begin(), s.topRoots.end(),
                     [&](const std::string& o) { return FoldCase(o) == FoldCase(t); }) == s.topRoots.end())
      s.topRoots.push_back(t);
  for (const std::string& skip : options.skipFiles) {
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(skip.c_str(), MAX_PATH, full, nullptr);
    if (n && n < MAX_PATH) w.skipFolded.push_back(FoldCase(full));
  }
  std::vector<std::string> foldedRoots;
  for (const std::string& r : s.fileRoots) {
    w.files(r, std::find(shallowRoots.begin(), shallowRoots.end(), FoldCase(r)) != shallowRoots.end() ? 2 : 0);
    foldedRoots.push_back(FoldCase(r));
  }
  // A top folder that a root covers is walked there; a root at a top's
  // own level is left out of the top's list.
  for (const std::string& t : s.topRoots) {
    bool covered = false;
    for (const std::string& r : s.fileRoots) covered = covered || AtOrUnder(t, r);
    if (!covered) w.files(t, 1, foldedRoots);
  }
  for (const std::string& k : s.keyRoots) w.keys(k);
  if (wow.on) {
    s.keyRoots64 = s.keyRoots;
    for (const std::string& k : s.keyRoots64) w.keys(k, true);
  }
  w.sharedCounts();
  w.pendingRenames();
  return true;
}

const bool kCommandLineIsUtf8 = false;
const bool kCanRunInstallers = true;

namespace {

// Processes that left the job (started with CREATE_BREAKAWAY_FROM_JOB, by
// a process of the job or by one that left it before): found by their
// parent, waited for all the same.
struct Escapes {
  HANDLE job = nullptr;
  uint64_t since = 0;        // when the installer started: a parent's id may be reused
  std::vector<DWORD> known;  // the installer and every process found of its tree
  std::vector<HANDLE> left;  // the processes outside the job, to wait for
  std::vector<std::string>& warnings;

  bool knows(DWORD pid) const { return std::find(known.begin(), known.end(), pid) != known.end(); }

  void look() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32 e;
    e.dwSize = sizeof e;
    // A child may show up before its parent is known: look until nothing new.
    for (bool found = true; found;) {
      found = false;
      for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e)) {
        if (knows(e.th32ProcessID) || !knows(e.th32ParentProcessID)) continue;
        HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, e.th32ProcessID);
        if (!h) continue;
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(h, &created, &exited, &kernel, &user) || ticks(created) < since) {
          CloseHandle(h);  // an older process whose parent's id came round again
          continue;
        }
        known.push_back(e.th32ProcessID);
        found = true;
        BOOL inJob = FALSE;
        if (job && IsProcessInJob(h, job, &inJob) && inJob) {
          CloseHandle(h);
          continue;
        }
        warnings.push_back("process " + std::to_string(e.th32ProcessID) + " (" + e.szExeFile +
                           ") left the installer's job (it was started to break away from it): capture "
                           "waited for it as well, but what it starts in turn may run on unseen");
        left.push_back(h);
      }
    }
    CloseHandle(snap);
  }

  bool leftRunning() const {
    for (HANDLE h : left)
      if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) return true;
    return false;
  }

  ~Escapes() {
    for (HANDLE h : left) CloseHandle(h);
  }
};

DWORD activeProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
  ZeroMemory(&info, sizeof info);
  if (!job || !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
    return 0;
  return info.ActiveProcesses;
}

}  // namespace

namespace {

bool readString(HKEY key, const char* name, std::string& out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  std::string data(size + 1, '\0');
  if (RegQueryValueExA(key, name, nullptr, &type, (BYTE*)&data[0], &size) != ERROR_SUCCESS) return false;
  data.resize(strnlen(data.c_str(), size));
  if (type == REG_EXPAND_SZ) {
    char expanded[MAX_PATH * 4];
    DWORD n = ExpandEnvironmentStringsA(data.c_str(), expanded, sizeof expanded);
    if (n && n <= sizeof expanded) data = expanded;
  }
  out = data;
  return true;
}

// The program an UninstallString starts: quoted, or unquoted up to its
// ".exe" (spaces and all, as some installers write it).
std::string programOf(const std::string& command) {
  if (!command.empty() && command[0] == '"') {
    size_t end = command.find('"', 1);
    return end == std::string::npos ? "" : command.substr(1, end - 1);
  }
  std::string folded = FoldCase(command);
  size_t exe = folded.find(".exe");
  return exe == std::string::npos ? command.substr(0, command.find(' ')) : command.substr(0, exe + 4);
}

LONG setString(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, (const BYTE*)value.c_str(), (DWORD)value.size() + 1);
}

}  // namespace

bool TakeOverEntry(const std::string& uninstaller, const std::string& entry, const std::string& into,
                   std::string& placed, std::string& error) {
  const char kUninstall[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  std::vector<std::string> candidates;
  if (KeyRootIndex(entry) >= 0) {
    std::string normal;
    NormalizeKeyPath(entry, normal);
    candidates.push_back(normal);
  } else {
    for (const char* root : {"HKLM\\", "HKCU\\"}) candidates.push_back(root + std::string(kUninstall) + entry);
  }
  HKEY key = nullptr;
  std::string path;
  for (const std::string& c : candidates) {
    std::string rest;
    int root = KeyRootIndex(c, &rest);
    if (RegOpenKeyExA(kRootKeys[root], rest.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      path = c;
      break;
    }
    key = nullptr;
  }
  if (!key) {
    error = "no Add/Remove Programs entry " + entry + " (looked for " + candidates[0] +
            (candidates.size() > 1 ? " and " + candidates[1] : "") + ")";
    return false;
  }
  std::string folderPath = into, location, command;
  if (folderPath.empty() && readString(key, "InstallLocation", location) && !TrimSlash(location).empty())
    folderPath = location;
  if (folderPath.empty() && readString(key, "UninstallString", command)) {
    std::string program = programOf(command);
    size_t slash = program.find_last_of('\\');
    if (slash != std::string::npos) folderPath = program.substr(0, slash);
  }
  if (folderPath.empty()) {
    RegCloseKey(key);
    error = path + " names no InstallLocation and no program in its UninstallString: name the folder with --into DIR";
    return false;
  }
  folderPath = TrimSlash(folderPath);
  size_t slash = uninstaller.find_last_of("\\/");
  placed = folderPath + "\\" + (slash == std::string::npos ? uninstaller : uninstaller.substr(slash + 1));
  char fullSource[MAX_PATH], fullTarget[MAX_PATH];
  DWORD a = GetFullPathNameA(uninstaller.c_str(), MAX_PATH, fullSource, nullptr);
  DWORD b = GetFullPathNameA(placed.c_str(), MAX_PATH, fullTarget, nullptr);
  if (!a || a >= MAX_PATH || !b || b >= MAX_PATH) {
    RegCloseKey(key);
    error = "not a path Windows takes: " + (a && a < MAX_PATH ? placed : uninstaller);
    return false;
  }
  placed = fullTarget;
  // A 32-bit uninstaller reaches the native system folder only through
  // Sysnative, and the deletion of itself it schedules there is not carried
  // out at the restart: it would stay behind for good.
  Wow64 wow = wow64Places();
  if (wow.on && AtOrUnder(placed, wow.sysnative)) {
    RegCloseKey(key);
    error = "the uninstaller cannot remove itself from the native system folder (" + placed +
            "): name another folder with --into DIR";
    return false;
  }
  if (FoldCase(fullSource) != FoldCase(fullTarget) && !CopyFileA(fullSource, fullTarget, FALSE)) {
    DWORD e = GetLastError();
    RegCloseKey(key);
    error = "cannot copy " + std::string(fullSource) + " to " + placed + ": Windows error " + std::to_string(e);
    return false;
  }
  LONG e = setString(key, "UninstallString", "\"" + placed + "\"");
  if (e == ERROR_SUCCESS) e = setString(key, "QuietUninstallString", "\"" + placed + "\" /SILENT");
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) {
    error = "cannot change " + path + ": Windows error " + std::to_string(e);
    return false;
  }
  return true;
}

void SleepSeconds(double seconds) {
  if (seconds > 0) Sleep((DWORD)(seconds * 1000));
}

bool RunInstaller(const std::vector<std::string>& command, uint32_t& exitCode, std::vector<std::string>& warnings,
                  std::string& error) {
  // The text after `--` as it was typed, so that the installer gets its
  // arguments as they were written (NSIS reads /D= to the end of the line,
  // unquoted); quoted again only when that text cannot be told apart.
  std::string line = InstallerCommandLine(GetCommandLineA(), command);
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  // A job holds every process the installer starts, so that its helpers are
  // waited for too. Where a job cannot be had, the installer alone is. A
  // process may still break away from the job (an installer that asks for
  // it would otherwise fail where it runs without capture): such processes
  // are found by their parents and waited for as well.
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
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
  Escapes escapes{inJob ? job : nullptr, ticks(now) - 10000000, {pi.dwProcessId}, {}, warnings};
  ResumeThread(pi.hThread);
  fprintf(stderr, "capture: waiting for %s\n", command[0].c_str());
  fflush(stderr);
  // Short polls: a process that breaks away is found while its parent runs.
  while (WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) escapes.look();
  escapes.look();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  exitCode = code;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (unsigned polls = 0;; ++polls) {
    DWORD active = inJob ? activeProcesses(job) : 0;
    if (active == 0 && !escapes.leftRunning()) break;
    if (polls % 200 == 199) {
      fprintf(stderr, "capture: still waiting for %lu processes the installer started\n",
              (unsigned long)active + (unsigned long)escapes.left.size());
      fflush(stderr);
    }
    Sleep(50);
    escapes.look();
  }
  if (job) CloseHandle(job);
  return true;
}

}  // namespace vp
