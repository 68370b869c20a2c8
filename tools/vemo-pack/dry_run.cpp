#include "dry_run.h"

#include <string.h>

#include <map>
#include <set>

#include "package/format.h"
#include "text/byte_string.h"

namespace vp {

std::string Folded(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = (char)ByteString::foldByte((uint8_t)c);
  return out;
}

namespace {

const u32 kKeySetValue = 0x0002;   // KEY_SET_VALUE
const u32 kKeyEnumerate = 0x0008;  // KEY_ENUMERATE_SUB_KEYS
const u32 kNameBytes = 1024;

struct FileState {
  bool removed = false;
  bool created = false;  // copied in by the run; absent from the machine
  bool hasAttributes = false;
  u32 attributes = 0;
};

struct ValueState {
  bool deleted = false;
  bool hasDword = false;
  u32 dword = 0;
};

struct KeyInfo {
  std::string path;  // as the walk names it: root, then each name
  u32 access;
};

struct PendingWrite {
  std::string path;
  std::string bytes;
};

struct State {
  const OsTable* base = nullptr;
  Probes probes{};
  std::string module;  // folded absolute path
  bool answerYes = true;
  int phase = 0;
  std::vector<Event> events;
  std::map<std::string, FileState> files;    // by folded absolute path
  std::set<std::string> deletedKeys;         // folded key paths
  std::map<std::string, ValueState> values;  // folded key path, NUL, folded name
  std::map<OsKey, KeyInfo> keys;
  std::map<OsHandle, PendingWrite> writes;
  uintptr_t nextWrite = 0x7E000000u;
  bool ownError = false;
  u32 error = 0;
};

State& S() {
  static State* state = new State();
  return *state;
}

OsTable g_dryRunTable;

// --- helpers

void record(Event::Kind kind, const std::string& path, const std::string& name, long result, u32 number = 0,
            u32 number2 = 0) {
  Event e;
  e.kind = kind;
  e.phase = S().phase;
  e.path = path;
  e.name = name;
  e.result = result;
  e.number = number;
  e.number2 = number2;
  S().events.push_back(e);
}

// A simulated call's outcome: what GetLastError will report next.
int fail(u32 error) {
  S().ownError = true;
  S().error = error;
  return 0;
}
int succeed() {
  S().ownError = true;
  S().error = 0;
  return 1;
}

std::string text(const char* s) { return s ? s : ""; }

std::string absoluteFolded(const char* path) { return Folded(S().probes.absolutePath(path)); }

std::string parentOf(const std::string& folded) {
  size_t slash = folded.find_last_of('\\');
  if (slash == std::string::npos) return "";
  if (slash == 2 && folded.size() > 3) return folded.substr(0, 3);  // "C:\"
  if (slash + 1 == folded.size()) return "";
  return folded.substr(0, slash);
}

// 0 when nothing on the way to the path was removed by the run; else the
// error Windows gives: 2 for the path itself, 3 for a directory above it.
u32 removedError(const std::string& folded) {
  std::string p = folded;
  for (bool self = true; !p.empty(); self = false) {
    auto it = S().files.find(p);
    if (it != S().files.end()) {
      if (it->second.removed) return self ? OS_ERROR_FILE_NOT_FOUND : OS_ERROR_PATH_NOT_FOUND;
      if (it->second.created) return 0;
    }
    std::string up = parentOf(p);
    if (up == p) break;
    p = up;
  }
  return 0;
}

// The attributes as the run would find them; INVALID with `error` set.
u32 attributesNow(const char* path, u32& error) {
  std::string f = absoluteFolded(path);
  error = removedError(f);
  if (error) return OS_INVALID_FILE_ATTRIBUTES;
  auto it = S().files.find(f);
  if (it != S().files.end() && it->second.created) return it->second.attributes;
  u32 a = S().base->GetFileAttributesA(path);
  if (a == OS_INVALID_FILE_ATTRIBUTES) {
    error = S().base->GetLastError();
    return a;
  }
  if (it != S().files.end() && it->second.hasAttributes)
    a = (a & OS_FILE_ATTRIBUTE_DIRECTORY) | (it->second.attributes & ~(u32)OS_FILE_ATTRIBUTE_DIRECTORY);
  return a;
}

bool isDriveRoot(const std::string& folded) { return folded.size() == 3 && folded[1] == ':' && folded[2] == '\\'; }

// Whether anything the run has not removed is left in the directory.
bool holdsAnything(const char* path, const std::string& folded) {
  std::vector<std::string> names;
  if (S().probes.listDirectory(path, names)) {
    std::string prefix = isDriveRoot(folded) ? folded : folded + "\\";
    for (const std::string& n : names)
      if (!removedError(prefix + Folded(n))) return true;
  }
  for (auto& f : S().files)
    if (f.second.created && !f.second.removed && parentOf(f.first) == folded) return true;
  return false;
}

// --- the registry

std::string keyPath(OsKey key) {
  for (u32 r = 0; r < format::kRootCount; ++r)
    if (key == format::RootKey(r)) return format::kRootNames[r];
  auto it = S().keys.find(key);
  return it == S().keys.end() ? "?" : it->second.path;
}

u32 keyAccess(OsKey key) {
  auto it = S().keys.find(key);
  return it == S().keys.end() ? OS_KEY_ALL_ACCESS : it->second.access;
}

std::string join(const std::string& parent, const char* sub) { return sub && *sub ? parent + "\\" + sub : parent; }

bool keyDeleted(const std::string& path) {
  std::string f = Folded(path);
  for (;;) {
    if (S().deletedKeys.count(f)) return true;
    size_t slash = f.find_last_of('\\');
    if (slash == std::string::npos) return false;
    f.resize(slash);
  }
}

std::string valueKey(const std::string& keyPathText, const char* name) {
  return Folded(keyPathText) + '\0' + Folded(text(name));
}

// The index-th subkey of the open key that the run has not deleted.
long enumerateLeft(OsKey key, const std::string& path, u32 index, std::string& found) {
  char name[kNameBytes];
  u32 left = 0;
  for (u32 i = 0;; ++i) {
    u32 bytes = kNameBytes;
    long r = S().base->RegEnumKeyExA(key, i, name, &bytes, nullptr, nullptr, nullptr, nullptr);
    if (r != OS_ERROR_SUCCESS) return r == OS_ERROR_NO_MORE_ITEMS ? (long)OS_ERROR_NO_MORE_ITEMS : r;
    std::string n(name, bytes);
    if (S().deletedKeys.count(Folded(path + "\\" + n))) continue;
    if (left++ == index) {
      found = n;
      return OS_ERROR_SUCCESS;
    }
  }
}

// --- the calls that change something

u32 DryGetLastError() { return S().ownError ? S().error : S().base->GetLastError(); }

u32 DryGetFileAttributesA(const char* path) {
  u32 error = 0;
  u32 a = attributesNow(path, error);
  if (a == OS_INVALID_FILE_ATTRIBUTES)
    fail(error);
  else
    succeed();
  return a;
}

int DrySetFileAttributesA(const char* path, u32 attributes) {
  u32 error = 0;
  if (attributesNow(path, error) == OS_INVALID_FILE_ATTRIBUTES) {
    record(Event::kSetAttributes, text(path), "", error, attributes);
    return fail(error);
  }
  FileState& f = S().files[absoluteFolded(path)];
  f.hasAttributes = true;
  u32 settable = attributes & ~(u32)(OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_NORMAL);
  f.attributes = settable ? settable : OS_FILE_ATTRIBUTE_NORMAL;
  record(Event::kSetAttributes, text(path), "", 0, attributes);
  return succeed();
}

int DryDeleteFileA(const char* path) {
  u32 error = 0;
  u32 a = attributesNow(path, error);
  std::string f = absoluteFolded(path);
  if (a != OS_INVALID_FILE_ATTRIBUTES) {
    if (a & (OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_READONLY))
      error = OS_ERROR_ACCESS_DENIED;
    else if (f == S().module)
      error = OS_ERROR_ACCESS_DENIED;  // the uninstaller's own running image
    else if (!S().files[f].created)
      error = S().probes.tryOpen(path, kAccessDelete, false);
  }
  record(Event::kDeleteFile, text(path), "", error);
  if (error) return fail(error);
  FileState& st = S().files[f];
  st.removed = true;
  st.created = false;
  return succeed();
}

int DryRemoveDirectoryA(const char* path) {
  u32 error = 0;
  u32 a = attributesNow(path, error);
  std::string f = absoluteFolded(path);
  if (a != OS_INVALID_FILE_ATTRIBUTES) {
    if (!(a & OS_FILE_ATTRIBUTE_DIRECTORY))
      error = OS_ERROR_DIRECTORY;
    else if (isDriveRoot(f))
      error = OS_ERROR_ACCESS_DENIED;
    else if (holdsAnything(path, f))
      error = OS_ERROR_DIR_NOT_EMPTY;
    else if (absoluteFolded(".") == f)
      error = OS_ERROR_SHARING_VIOLATION;  // our own current directory
    else
      error = S().probes.tryOpen(path, kAccessDelete, true);
  }
  record(Event::kRemoveDirectory, text(path), "", error);
  if (error) return fail(error);
  S().files[f].removed = true;
  return succeed();
}

int DryCopyFileA(const char* from, const char* to, int failIfExists) {
  u32 error = 0;
  u32 source = attributesNow(from, error);
  if (source != OS_INVALID_FILE_ATTRIBUTES && (source & OS_FILE_ATTRIBUTE_DIRECTORY)) error = OS_ERROR_ACCESS_DENIED;
  std::string target = absoluteFolded(to);
  if (!error) {
    u32 ignored = 0;
    u32 existing = attributesNow(to, ignored);
    std::string parent = parentOf(target);
    u32 parentAttributes = parent.empty() ? OS_INVALID_FILE_ATTRIBUTES : attributesNow(parent.c_str(), ignored);
    if (existing != OS_INVALID_FILE_ATTRIBUTES) {
      if (failIfExists)
        error = OS_ERROR_FILE_EXISTS;
      else if (existing & (OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_READONLY))
        error = OS_ERROR_ACCESS_DENIED;
      else if (!S().files[target].created)
        error = S().probes.tryOpen(to, OS_GENERIC_WRITE, false);
    } else if (parentAttributes == OS_INVALID_FILE_ATTRIBUTES || !(parentAttributes & OS_FILE_ATTRIBUTE_DIRECTORY)) {
      error = OS_ERROR_PATH_NOT_FOUND;
    }
  }
  record(Event::kCopyFile, text(from), text(to), error);
  if (error) return fail(error);
  FileState& st = S().files[target];
  st.removed = false;
  st.created = true;
  st.attributes = (source & ~(u32)OS_FILE_ATTRIBUTE_NORMAL) | OS_FILE_ATTRIBUTE_ARCHIVE;
  return succeed();
}

OsHandle DryCreateFileA(const char* path, u32 access, u32 share, void* security, u32 creation, u32 flags,
                        OsHandle templateFile) {
  bool writes = (access & OS_GENERIC_WRITE) || creation != OS_OPEN_EXISTING;
  if (!writes) {
    u32 error = removedError(absoluteFolded(path));
    OsHandle h =
        error ? OS_INVALID_HANDLE : S().base->CreateFileA(path, access, share, security, creation, flags, templateFile);
    if (!error && h == OS_INVALID_HANDLE) error = S().base->GetLastError();
    record(Event::kOpenFile, text(path), "", error);
    if (error)
      fail(error);
    else
      succeed();
    return h;
  }
  u32 error = 0;
  u32 existing = attributesNow(path, error);
  std::string parent = parentOf(absoluteFolded(path));
  u32 ignored = 0;
  if (existing != OS_INVALID_FILE_ATTRIBUTES) {
    error = existing & (OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_READONLY)
                ? OS_ERROR_ACCESS_DENIED
                : S().probes.tryOpen(path, OS_GENERIC_WRITE, false);
  } else if (creation == OS_OPEN_EXISTING) {
    // error as found
  } else if (parent.empty() || attributesNow(parent.c_str(), ignored) == OS_INVALID_FILE_ATTRIBUTES) {
    error = OS_ERROR_PATH_NOT_FOUND;
  } else {
    error = 0;
  }
  if (error) {
    record(Event::kWriteFile, text(path), "", error);
    fail(error);
    return OS_INVALID_HANDLE;
  }
  OsHandle h = (OsHandle)S().nextWrite;
  S().nextWrite += 4;
  S().writes[h] = PendingWrite{text(path), std::string()};
  succeed();
  return h;
}

int DryWriteFile(OsHandle file, const void* buffer, u32 bytes, u32* done, void* overlapped) {
  auto it = S().writes.find(file);
  if (it == S().writes.end()) {
    S().ownError = false;
    return S().base->WriteFile(file, buffer, bytes, done, overlapped);
  }
  if (bytes) it->second.bytes.append((const char*)buffer, bytes);
  if (done) *done = bytes;
  return succeed();
}

int DryCloseHandle(OsHandle object) {
  auto it = S().writes.find(object);
  if (it == S().writes.end()) {
    S().ownError = false;
    return S().base->CloseHandle(object);
  }
  record(Event::kWriteFile, it->second.path, it->second.bytes, 0);
  S().writes.erase(it);
  return succeed();
}

// Reads on a handle of ours: there is nothing to read back.
template <typename R>
bool ours(OsHandle h, R& result, R failure) {
  if (!S().writes.count(h)) return false;
  fail(OS_ERROR_INVALID_HANDLE);
  result = failure;
  return true;
}

u32 DryGetFileSize(OsHandle file, u32* high) {
  u32 r;
  if (ours(file, r, OS_INVALID_FILE_SIZE)) return r;
  S().ownError = false;
  return S().base->GetFileSize(file, high);
}

int DryReadFile(OsHandle file, void* buffer, u32 bytes, u32* done, void* overlapped) {
  int r;
  if (ours(file, r, 0)) return r;
  S().ownError = false;
  return S().base->ReadFile(file, buffer, bytes, done, overlapped);
}

int DryGetFileTime(OsHandle file, OsFileTime* creation, OsFileTime* access, OsFileTime* write) {
  int r;
  if (ours(file, r, 0)) return r;
  S().ownError = false;
  r = S().base->GetFileTime(file, creation, access, write);
  if (r && write) record(Event::kFileTime, "", "", 0, write->dwHighDateTime, write->dwLowDateTime);
  return r;
}

long DryCompareFileTime(const OsFileTime* a, const OsFileTime* b) {
  long r = S().base->CompareFileTime(a, b);
  record(Event::kCompareTime, "", "", r);
  return r;
}

u32 DryGetFileVersionInfoSizeA(const char* path, u32* handle) {
  S().ownError = false;
  u32 r = S().base->GetFileVersionInfoSizeA(path, handle);
  if (!r) record(Event::kVersion, text(path), "", (long)S().base->GetLastError());
  return r;
}

int DryVerQueryValueA(const void* block, const char* sub, void** buffer, unsigned* bytes) {
  S().ownError = false;
  int r = S().base->VerQueryValueA(block, sub, buffer, bytes);
  if (r && sub && strcmp(sub, "\\") == 0 && buffer && *buffer && bytes && *bytes >= sizeof(OsFixedFileInfo)) {
    const OsFixedFileInfo* info = (const OsFixedFileInfo*)*buffer;
    record(Event::kVersion, "", "", 0, info->dwFileVersionMS, info->dwFileVersionLS);
  }
  return r;
}

int DryMoveFileExA(const char* from, const char* to, u32 flags) {
  bool ok = !to && (flags & OS_MOVEFILE_DELAY_UNTIL_REBOOT) && S().probes.canScheduleDeletion();
  record(Event::kMoveFileEx, text(from), "", ok ? 0 : OS_ERROR_ACCESS_DENIED);
  return ok ? succeed() : fail(OS_ERROR_ACCESS_DENIED);
}

int DryCreateProcessA(const char* application, char*, void*, void*, int, u32, void*, const char*, OsStartupInfo*,
                      OsProcessInfo*) {
  // Never started: the run goes on as after a program that could not start.
  record(Event::kStartProcess, text(application), "", 0);
  return fail(OS_ERROR_ACCESS_DENIED);
}

int DryMessageBoxA(OsWindow, const char* message, const char*, unsigned type) {
  int answer = (type & 0xF) == OS_MB_YESNO ? (S().answerYes ? (int)OS_IDYES : (int)OS_IDNO) : (int)OS_IDOK;
  record(Event::kMessageBox, "", text(message), 0, (u32)answer);
  return answer;
}

intptr_t DryDialogBoxParamA(OsInstance, const char*, OsWindow, OsDialogProc, intptr_t param) {
  const int kYes = 1005, kNo = 1006;  // the shared-file prompt's answers
  int answer = S().answerYes ? kYes : kNo;
  record(Event::kPrompt, "", text((const char*)param), 0, (u32)answer);
  return answer;
}

OsWindow DryCreateDialogParamA(OsInstance, const char*, OsWindow, OsDialogProc, intptr_t) { return nullptr; }

long DryRegOpenKeyExA(OsKey key, const char* sub, u32 options, u32 access, OsKey* result) {
  std::string path = join(keyPath(key), sub);
  long r;
  if (keyDeleted(path)) {
    r = OS_ERROR_FILE_NOT_FOUND;
  } else {
    S().ownError = false;
    r = S().base->RegOpenKeyExA(key, sub, options, access, result);
  }
  if (r == OS_ERROR_SUCCESS) S().keys[*result] = KeyInfo{path, access};
  record(Event::kOpenKey, path, "", r, access);
  return r;
}

long DryRegCloseKey(OsKey key) {
  auto it = S().keys.find(key);
  if (it == S().keys.end()) return S().base->RegCloseKey(key);
  record(Event::kCloseKey, it->second.path, "", 0);
  S().keys.erase(it);
  return S().base->RegCloseKey(key);
}

long DryRegQueryValueExA(OsKey key, const char* name, u32* reserved, u32* type, uint8_t* data, u32* bytes) {
  std::string path = keyPath(key);
  auto it = S().values.find(valueKey(path, name));
  long r;
  if (it != S().values.end() && (it->second.deleted || it->second.hasDword)) {
    if (it->second.deleted) {
      r = OS_ERROR_FILE_NOT_FOUND;
    } else {
      if (type) *type = OS_REG_DWORD;
      r = OS_ERROR_SUCCESS;
      if (data && bytes && *bytes >= 4)
        memcpy(data, &it->second.dword, 4);
      else if (data)
        r = OS_ERROR_MORE_DATA;
      if (bytes) *bytes = 4;
    }
  } else {
    r = S().base->RegQueryValueExA(key, name, reserved, type, data, bytes);
  }
  u32 read = 0;
  if (r == OS_ERROR_SUCCESS && data && bytes && *bytes >= 4) memcpy(&read, data, 4);
  record(Event::kQueryValue, path, text(name), r, read);
  return r;
}

long DryRegSetValueExA(OsKey key, const char* name, u32, u32 type, const uint8_t* data, u32 bytes) {
  std::string path = keyPath(key);
  u32 dword = 0;
  if (data && bytes >= 4) memcpy(&dword, data, 4);
  long r = keyAccess(key) & kKeySetValue ? OS_ERROR_SUCCESS : OS_ERROR_ACCESS_DENIED;
  if (r == OS_ERROR_SUCCESS) {
    ValueState& v = S().values[valueKey(path, name)];
    v.deleted = false;
    v.hasDword = type == OS_REG_DWORD && bytes == 4;
    v.dword = dword;
  }
  record(Event::kSetValue, path, text(name), r, dword);
  return r;
}

long DryRegDeleteValueA(OsKey key, const char* name) {
  std::string path = keyPath(key);
  std::string vk = valueKey(path, name);
  auto it = S().values.find(vk);
  long r;
  if (!(keyAccess(key) & kKeySetValue)) {
    r = OS_ERROR_ACCESS_DENIED;
  } else if (it != S().values.end() && it->second.deleted) {
    r = OS_ERROR_FILE_NOT_FOUND;
  } else if (it != S().values.end() && it->second.hasDword) {
    r = OS_ERROR_SUCCESS;
  } else {
    u32 size = 0;
    r = S().base->RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size);
    if (r == OS_ERROR_MORE_DATA) r = OS_ERROR_SUCCESS;
  }
  if (r == OS_ERROR_SUCCESS) {
    ValueState& v = S().values[vk];
    v.deleted = true;
    v.hasDword = false;
  }
  record(Event::kDeleteValue, path, text(name), r);
  return r;
}

long DryRegEnumKeyExA(OsKey key, u32 index, char* name, u32* nameBytes, u32*, char*, u32*, OsFileTime*) {
  std::string path = keyPath(key);
  std::string found;
  long r = enumerateLeft(key, path, index, found);
  if (r == OS_ERROR_SUCCESS) {
    if (!nameBytes || *nameBytes <= found.size()) {
      r = OS_ERROR_MORE_DATA;
    } else {
      memcpy(name, found.c_str(), found.size() + 1);
      *nameBytes = (u32)found.size();
    }
  }
  record(Event::kEnumKey, path, found, r);
  return r;
}

long DryRegDeleteKeyA(OsKey key, const char* sub) {
  std::string path = join(keyPath(key), sub);
  long r;
  if (keyDeleted(path)) {
    r = OS_ERROR_FILE_NOT_FOUND;
  } else {
    OsKey probe = nullptr;
    r = S().base->RegOpenKeyExA(key, sub, 0, kAccessDelete | kKeyEnumerate, &probe);
    if (r == OS_ERROR_SUCCESS) {
      std::string left;
      // Windows NT deletes only a key without subkeys.
      if (enumerateLeft(probe, path, 0, left) == OS_ERROR_SUCCESS) r = OS_ERROR_ACCESS_DENIED;
      S().base->RegCloseKey(probe);
    }
  }
  if (r == OS_ERROR_SUCCESS) S().deletedKeys.insert(Folded(path));
  record(Event::kDeleteKey, path, "", r);
  return r;
}

// Every other call goes through untouched; each clears the error that a
// simulated call left for GetLastError.
#define DRY_FORWARD(ret, name, params, args, fault) \
  ret Forward##name params {                        \
    S().ownError = false;                           \
    return S().base->name args;                     \
  }
OS_CALLS(DRY_FORWARD, 0)
#undef DRY_FORWARD

}  // namespace

void DryRunBegin(const OsTable* base, const Probes& probes, const std::string& modulePath, bool answerYes) {
  State& s = S();
  s = State();
  s.base = base;
  s.probes = probes;
  s.module = Folded(probes.absolutePath(modulePath.c_str()));
  s.answerYes = answerYes;

  OsTable& t = g_dryRunTable;
#define DRY_ENTRY(ret, name, params, args, fault) t.name = Forward##name;
  OS_CALLS(DRY_ENTRY, 0)
#undef DRY_ENTRY
  t.progressDialogProc = base->progressDialogProc;
  t.sharedFilePromptProc = base->sharedFilePromptProc;
  t.GetLastError = DryGetLastError;
  t.GetFileAttributesA = DryGetFileAttributesA;
  t.SetFileAttributesA = DrySetFileAttributesA;
  t.DeleteFileA = DryDeleteFileA;
  t.RemoveDirectoryA = DryRemoveDirectoryA;
  t.CopyFileA = DryCopyFileA;
  t.CreateFileA = DryCreateFileA;
  t.WriteFile = DryWriteFile;
  t.CloseHandle = DryCloseHandle;
  t.GetFileSize = DryGetFileSize;
  t.ReadFile = DryReadFile;
  t.GetFileTime = DryGetFileTime;
  t.CompareFileTime = DryCompareFileTime;
  t.GetFileVersionInfoSizeA = DryGetFileVersionInfoSizeA;
  t.VerQueryValueA = DryVerQueryValueA;
  t.MoveFileExA = DryMoveFileExA;
  t.CreateProcessA = DryCreateProcessA;
  t.MessageBoxA = DryMessageBoxA;
  t.DialogBoxParamA = DryDialogBoxParamA;
  t.CreateDialogParamA = DryCreateDialogParamA;
  t.RegOpenKeyExA = DryRegOpenKeyExA;
  t.RegCloseKey = DryRegCloseKey;
  t.RegQueryValueExA = DryRegQueryValueExA;
  t.RegSetValueExA = DryRegSetValueExA;
  t.RegDeleteValueA = DryRegDeleteValueA;
  t.RegEnumKeyExA = DryRegEnumKeyExA;
  t.RegDeleteKeyA = DryRegDeleteKeyA;
  g_os = &t;
}

void DryRunPhase(int phase) { S().phase = phase; }

void DryRunEnd() {
  if (g_os == &g_dryRunTable) g_os = S().base;
}

const std::vector<Event>& DryRunEvents() { return S().events; }

}  // namespace vp
