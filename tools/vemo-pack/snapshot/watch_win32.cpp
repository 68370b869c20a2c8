// Change notifications for capture's settle time. Folders through
// ReadDirectoryChangesW, which names each change, so that the tool's own
// files and the excluded places can be told apart from a change a look
// would record; registry keys through RegNotifyChangeKeyValue, which only
// says that something changed beneath a key.
#include <windows.h>

#include <stddef.h>

#include <algorithm>

#include "package/format.h"
#include "snapshot/snapshot.h"
#include "snapshot/watch.h"

namespace vp {

namespace {

const HKEY kRootKeys[format::kRootCount] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};

// What a look records of a file: its name, size and write time (a version
// only changes with a write). Of a folder, its name alone.
const DWORD kFolderChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                             FILE_NOTIFY_CHANGE_LAST_WRITE;
const DWORD kNotifyBytes = 64 * 1024;

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  if (slash == std::string::npos) return "";
  return slash == 2 && path[1] == ':' ? path.substr(0, 3) : path.substr(0, slash);
}

std::string fullPath(const std::string& path) {
  char full[MAX_PATH];
  DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
  return n && n < MAX_PATH ? TrimSlash(full) : TrimSlash(path);
}

std::string errorText(DWORD e) { return "Windows error " + std::to_string(e); }

struct FolderWatch {
  std::string folder;  // as the look names it
  bool subtree = false;
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped;
  std::vector<DWORD> buffer;  // FILE_NOTIFY_INFORMATION wants DWORD alignment
  bool pending = false;       // a read is under way, into `buffer`
};

struct KeyWatch {
  std::string key;
  HKEY handle = nullptr;
  HANDLE event = nullptr;
};

}  // namespace

struct ChangeWatch::State {
  std::vector<std::string> fileRoots, topRoots, own;  // folded
  std::string wininit;                                // folded
  ExcludeList excludes{std::vector<std::string>()};
  std::vector<std::unique_ptr<FolderWatch>> folders;  // the system holds their addresses
  std::vector<KeyWatch> keys;
  std::string change;
  DWORD armed = 0;  // GetTickCount() once every place was watched

  ~State() {
    for (std::unique_ptr<FolderWatch>& f : folders) {
      CancelIo(f->handle);
      DWORD ignored = 0;
      if (f->pending) GetOverlappedResult(f->handle, &f->overlapped, &ignored, TRUE);
      if (f->overlapped.hEvent) CloseHandle(f->overlapped.hEvent);
      CloseHandle(f->handle);
    }
    for (KeyWatch& k : keys) {
      if (k.handle) RegCloseKey(k.handle);
      if (k.event) CloseHandle(k.event);
    }
  }

  void found(const std::string& what) {
    if (change.empty()) change = what;
  }

  bool coveredBySubtree(const std::string& folded) const {
    for (const std::unique_ptr<FolderWatch>& f : folders)
      if (f->subtree && AtOrUnder(folded, f->folder)) return true;
    return false;
  }

  // A folder that is not there yet is watched through the nearest one that
  // is: the first folder made on the way to it is the change.
  void watchFolder(const std::string& place, bool subtree) {
    std::string folder = place;
    for (;;) {
      DWORD attributes = GetFileAttributesA(folder.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) break;
      if (attributes != INVALID_FILE_ATTRIBUTES) return found(folder + " is a file: it is not watched");
      std::string parent = parentOf(folder);
      if (parent.empty() || parent == folder) return found("nothing to watch on the way to " + place);
      folder = parent, subtree = false;
    }
    if (coveredBySubtree(FoldCase(folder))) return;
    std::unique_ptr<FolderWatch> f(new FolderWatch);
    f->folder = folder;
    f->subtree = subtree;
    f->buffer.resize(kNotifyBytes / sizeof(DWORD));
    ZeroMemory(&f->overlapped, sizeof f->overlapped);
    f->handle = CreateFileA(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (f->handle == INVALID_HANDLE_VALUE)
      return found("the folder " + folder + " could not be watched (" + errorText(GetLastError()) + ")");
    f->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    folders.push_back(std::move(f));
    if (!folders.back()->overlapped.hEvent) return found("no event for watching " + folder);
    readChanges(*folders.back());
  }

  void readChanges(FolderWatch& f) {
    ResetEvent(f.overlapped.hEvent);
    f.pending = ReadDirectoryChangesW(f.handle, f.buffer.data(), kNotifyBytes, f.subtree, kFolderChanges, nullptr,
                                      &f.overlapped, nullptr);
    if (!f.pending) found("the folder " + f.folder + " could not be watched (" + errorText(GetLastError()) + ")");
  }

  // Whether a look would record the change of `path` (named by the system
  // in UTF-16; `modified` for a change of size or write time).
  bool matters(const std::string& path, bool modified) const {
    std::string folded = FoldCase(path);
    for (const std::string& o : own) {
      // Each look is written through a temporary file beside it.
      if (folded == o || (folded.compare(0, o.size(), o) == 0 && folded.compare(o.size(), 11, ".vemo-pack-") == 0))
        return false;
    }
    if (excludes.covers(path)) return false;
    if (modified) {
      DWORD attributes = GetFileAttributesA(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    }
    if (folded == wininit) return true;
    for (const std::string& r : fileRoots)
      if (AtOrUnder(folded, r) || AtOrUnder(r, folded)) return true;
    std::string parent = parentOf(folded);
    for (const std::string& t : topRoots)
      if (parent == t) return true;
    return false;
  }

  void take(FolderWatch& f) {
    if (!change.empty() || !f.pending) return;
    DWORD bytes = 0;
    if (!GetOverlappedResult(f.handle, &f.overlapped, &bytes, FALSE)) {
      DWORD e = GetLastError();
      if (e == ERROR_IO_INCOMPLETE) return;
      f.pending = false;
      if (e == ERROR_NOTIFY_ENUM_DIR) return found("more changes under " + f.folder + " than the notifications hold");
      return found("the watch on " + f.folder + " ended (" + errorText(e) + ")");
    }
    f.pending = false;
    // The system's own buffer overflowed: what changed is no longer known.
    if (bytes == 0) return found("more changes under " + f.folder + " than the notifications hold");
    const char* at = (const char*)f.buffer.data();
    const char* end = at + std::min<DWORD>(bytes, kNotifyBytes);
    const size_t head = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    while ((size_t)(end - at) >= head) {
      const FILE_NOTIFY_INFORMATION* n = (const FILE_NOTIFY_INFORMATION*)at;
      if (n->FileNameLength > (size_t)(end - at) - head) return found("a change under " + f.folder);
      int length = (int)(n->FileNameLength / sizeof(WCHAR));
      // At most three bytes a UTF-16 unit in any ANSI code page.
      std::string name(length * 3 + 1, '\0');
      BOOL lossy = FALSE;
      // UTF-8 (an ANSI code page since Windows 10) spells every name and
      // takes no question about a default character.
      BOOL* asked = GetACP() == CP_UTF8 ? nullptr : &lossy;
      int made =
          length ? WideCharToMultiByte(CP_ACP, 0, n->FileName, length, &name[0], (int)name.size(), nullptr, asked) : 0;
      // A name the ANSI code page cannot spell: the look cannot either, but
      // what it makes of it is not known here.
      if (made <= 0 || lossy) return found("a change under " + f.folder);
      name.resize(made);
      std::string path = f.folder + (f.folder.back() == '\\' ? "" : "\\") + name;
      if (matters(path, n->Action == FILE_ACTION_MODIFIED)) return found("a change of " + path);
      if (!n->NextEntryOffset) break;
      at += n->NextEntryOffset;
    }
    readChanges(f);
  }

  void watchKey(const std::string& place, bool view64, bool subtree, DWORD filter) {
    std::string rest;
    int root = KeyRootIndex(place, &rest);
    if (root < 0) return found("the key " + place + " could not be watched");
    const REGSAM access = KEY_NOTIFY | (view64 ? KEY_WOW64_64KEY : 0);
    HKEY key = nullptr;
    // A key that is not there yet: its nearest parent, for the subkey that
    // leads to it.
    for (;;) {
      LONG opened = RegOpenKeyExA(kRootKeys[root], rest.empty() ? nullptr : rest.c_str(), 0, access, &key);
      if (opened == ERROR_SUCCESS) break;
      if (opened != ERROR_FILE_NOT_FOUND || rest.empty())
        return found("the key " + place + " could not be watched (" + errorText(opened) + ")");
      size_t slash = rest.find_last_of('\\');
      rest = slash == std::string::npos ? "" : rest.substr(0, slash);
      subtree = false, filter = REG_NOTIFY_CHANGE_NAME;
    }
    KeyWatch k;
    k.key = view64 ? place + " (64-bit view)" : place;
    k.handle = key;
    k.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    keys.push_back(k);
    if (!k.event) return found("no event for watching " + place);
    LONG armed = RegNotifyChangeKeyValue(key, subtree, filter, k.event, TRUE);
    if (armed != ERROR_SUCCESS) found("the key " + place + " could not be watched (" + errorText(armed) + ")");
  }

  void takeKeys() {
    for (const KeyWatch& k : keys)
      if (change.empty() && k.event && WaitForSingleObject(k.event, 0) == WAIT_OBJECT_0)
        found("a change beneath " + k.key);
  }

  void takeAll() {
    for (std::unique_ptr<FolderWatch>& f : folders) take(*f);
    takeKeys();
  }
};

ChangeWatch::ChangeWatch() : state_(new State) {}
ChangeWatch::~ChangeWatch() = default;

void ChangeWatch::arm(const WatchPlaces& places) {
  State& s = *state_;
  // Where nothing can be watched the settle time still runs from here: the
  // last look comes after it.
  s.armed = GetTickCount();
  OSVERSIONINFOA version;
  ZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  // The 95 family has neither kind of notification that says where.
  if (!GetVersionExA(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT)
    return s.found("this Windows gives no change notifications to watch with");
  for (const std::string& r : places.fileRoots) s.fileRoots.push_back(FoldCase(TrimSlash(r)));
  for (const std::string& t : places.topRoots) s.topRoots.push_back(FoldCase(TrimSlash(t)));
  for (const std::string& o : places.ownFiles) s.own.push_back(FoldCase(fullPath(o)));
  s.excludes = ExcludeList(places.excludes);
  char windows[MAX_PATH] = "";
  UINT n = GetWindowsDirectoryA(windows, MAX_PATH);
  std::string windowsFolder = n && n < MAX_PATH ? TrimSlash(windows) : "";

  for (const std::string& r : places.fileRoots) s.watchFolder(TrimSlash(r), true);
  for (const std::string& t : places.topRoots) s.watchFolder(TrimSlash(t), false);
  // The 95 family's list of renames at the next restart.
  if (!windowsFolder.empty()) {
    s.wininit = FoldCase(windowsFolder + "\\wininit.ini");
    s.watchFolder(windowsFolder, false);
  }
  const DWORD all = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
  for (const std::string& k : places.keyRoots) s.watchKey(k, false, true, all);
  for (const std::string& k : places.keyRoots64) s.watchKey(k, true, true, all);
  // Read by every look whatever its roots: the shared counts and the
  // renames pending a restart.
  auto coveredKey = [&](const std::string& key) {
    for (const std::string& k : places.keyRoots)
      if (AtOrUnder(key, k)) return true;
    return false;
  };
  for (const char* key : {kSharedDllsKey, "HKLM\\System\\CurrentControlSet\\Control\\Session Manager"})
    if (!coveredKey(key)) s.watchKey(key, false, false, REG_NOTIFY_CHANGE_LAST_SET);
  s.armed = GetTickCount();
}

void ChangeWatch::walked(uint64_t folders) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return;
  // Wine opens a Unix path written after this prefix, whatever its drives
  // are mapped to.
  HANDLE h = CreateFileA("\\\\?\\unix\\proc\\sys\\fs\\inotify\\max_user_watches", GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  char text[32] = "";
  DWORD got = 0;
  if (h != INVALID_HANDLE_VALUE) {
    if (!ReadFile(h, text, sizeof text - 1, &got, nullptr)) got = 0;
    CloseHandle(h);
  }
  std::string shortfall = WatchLimitShortfall(folders, std::string(text, got));
  if (!shortfall.empty()) state_->found(shortfall);
}

namespace {

// Until `seconds` after `start` (GetTickCount, which wraps: differences only).
void waitFrom(ChangeWatch::State& s, DWORD start, double seconds) {
  DWORD total = seconds > 0 ? (DWORD)(seconds * 1000) : 0;
  for (;;) {
    s.takeAll();
    DWORD passed = GetTickCount() - start;
    if (passed >= total) break;
    Sleep(std::min<DWORD>(total - passed, 100));
  }
}

}  // namespace

void ChangeWatch::wait(double seconds) { waitFrom(*state_, GetTickCount(), seconds); }

double ChangeWatch::settle(double seconds) {
  DWORD start = GetTickCount();
  waitFrom(*state_, state_->armed, seconds);
  return (GetTickCount() - start) / 1000.0;
}

std::string ChangeWatch::changed() {
  state_->takeAll();
  return state_->change;
}

}  // namespace vp
