// The in-memory file system: paths, attributes, handles, times, versions.
#include <string.h>

#include <algorithm>

#include "os/testing/fake_internal.h"

namespace fake {

namespace {

const u32 kVersionMagic = 0x56534649;  // our own block layout: magic, then the fixed info
const u32 kFixedSignature = 0xFEEF04BD;
// The clock of the machine, as a write through a handle stamps it.
const OsFileTime kWrittenNow = {0x0ABC0000u, 0x01DB0000u};

bool isDriveRoot(const std::string& p) { return p.size() == 3 && p[1] == ':' && p[2] == '\\'; }

std::string displayName(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Node* findNode(const std::string& normalised) {
  auto it = M().nodes.find(normalised);
  return it == M().nodes.end() ? nullptr : &it->second;
}

bool parentExists(const std::string& normalised) {
  std::string parent = ParentOf(normalised);
  if (parent.empty()) return false;
  Node* p = findNode(parent);
  return p && p->directory;
}

// The error Windows gives for a path that names nothing.
u32 missingError(const std::string& normalised) {
  return parentExists(normalised) ? OS_ERROR_FILE_NOT_FOUND : OS_ERROR_PATH_NOT_FOUND;
}

bool fail(u32 error) {
  M().lastError = error;
  return false;
}

std::string quoted(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

// Whether an open with `access` and `share` can coexist with the handles
// already open on the file.
bool shareAllows(const std::string& key, u32 access, u32 share) {
  for (auto& h : M().handles) {
    const HandleObject& o = h.second;
    if (o.kind != kFileHandle || o.key != key) continue;
    if ((access & OS_GENERIC_READ) && !(o.share & OS_FILE_SHARE_READ)) return false;
    if ((access & OS_GENERIC_WRITE) && !(o.share & OS_FILE_SHARE_WRITE)) return false;
    if ((o.access & OS_GENERIC_READ) && !(share & OS_FILE_SHARE_READ)) return false;
    if ((o.access & OS_GENERIC_WRITE) && !(share & OS_FILE_SHARE_WRITE)) return false;
    if ((access & OS_DELETE) && !(o.share & OS_FILE_SHARE_DELETE)) return false;
    if ((o.access & OS_DELETE) && !(share & OS_FILE_SHARE_DELETE)) return false;
  }
  return true;
}

bool heldWithoutDeleteSharing(const std::string& key) {
  for (auto& h : M().handles)
    if (h.second.kind == kFileHandle && h.second.key == key && !(h.second.share & OS_FILE_SHARE_DELETE)) return true;
  return false;
}

bool heldOpen(const std::string& key) {
  for (auto& h : M().handles)
    if (h.second.kind == kFileHandle && h.second.key == key) return true;
  return false;
}

// Deletes the node now, or, while handles that share deletion are still
// open on it, when the last of them closes: until then it stays visible.
void removeNode(const std::string& key) {
  if (heldOpen(key))
    M().nodes[key].deletePending = true;
  else
    M().nodes.erase(key);
}

// The ANSI calls take at most MAX_PATH characters; Wine still accepts
// exactly 260 and refuses 261 with ERROR_FILENAME_EXCED_RANGE.
bool tooLong(const std::string& path) { return path.size() > OS_MAX_PATH; }

// "C:\dir\name\" where name is a file: Windows will not read the name as a
// file once a separator follows it.
bool fileWithSeparator(const std::string& path, const Node* n) {
  return n && !n->directory && !path.empty() && (path.back() == '\\' || path.back() == '/');
}

// What every call on a path checks before it looks at the node: an empty
// path, one too long, nothing at the path, a file named with a separator
// after it. Windows reports the first and the last differently from call to
// call, so those two errors are the caller's. Null (with the error set)
// when a check fails; `key` is the normalised path.
Node* lookUpPath(const char* path, u32 emptyError, u32 separatorError, std::string& key) {
  std::string p = path ? path : "";
  if (p.empty()) {
    fail(emptyError);
    return nullptr;
  }
  if (tooLong(p)) {
    fail(OS_ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  key = Resolve(NormalisePath(p), false);
  Node* n = findNode(key);
  if (!n) {
    fail(missingError(key));
    return nullptr;
  }
  if (fileWithSeparator(p, n)) {
    fail(separatorError);
    return nullptr;
  }
  return n;
}

HandleObject* fileHandle(OsHandle file) {
  auto it = M().handles.find((uintptr_t)file);
  if (it == M().handles.end() || it->second.kind != kFileHandle) return nullptr;
  return &it->second;
}

}  // namespace

// Windows matches file and key names without regard to case. The machine
// folds ASCII letters and the three accented ones the tests' names use
// (a with ring, a and o with diaeresis, in code page 1252), as the program
// folds them when it compares names itself.
std::string Fold(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    uint8_t b = (uint8_t)c;
    if ((b >= 'a' && b <= 'z') || b == 0xE5 || b == 0xE4 || b == 0xF6) b = (uint8_t)(b - 0x20);
    c = (char)b;
  }
  return out;
}

std::string NormalisePath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  bool absolute = p.size() >= 2 && p[1] == ':';
  if (!absolute) {
    std::string cwd = M().currentDirectory;
    if (!p.empty() && p[0] == '\\') {
      p = cwd.substr(0, 2) + p;
    } else {
      if (cwd.back() != '\\') cwd += '\\';
      p = cwd + p;
    }
  }
  // Resolve "." and ".." segments and doubled separators.
  std::vector<std::string> parts;
  std::string drive = p.substr(0, 2);
  size_t i = 2;
  while (i <= p.size()) {
    size_t j = p.find('\\', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = drive + "\\";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "\\" : "") + parts[k];
  out = Fold(out);
  // A short path the machine was given names its long one's file.
  for (const auto& names : M().shortPaths)
    if (Fold(names.second) == out) return names.first;
  return out;
}

std::string ParentOf(const std::string& normalised) {
  if (isDriveRoot(normalised)) return "";
  size_t slash = normalised.find_last_of('\\');
  if (slash == std::string::npos) return "";
  if (slash == 2) return normalised.substr(0, 3);
  return normalised.substr(0, slash);
}

namespace {

// The parent as the caller spelt it, so that the folders it makes keep the
// caller's letter case.
std::string spelledParent(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos || slash < 3 ? ParentOf(NormalisePath(path)) : path.substr(0, slash);
}

}  // namespace

std::string Resolve(const std::string& normalised, bool followLast) {
  std::string out = normalised.substr(0, 3);
  if (normalised.size() <= 3) return normalised;
  // A loop of links ends somewhere Windows would give up too.
  int hops = 0;
  size_t i = 3;
  while (i <= normalised.size()) {
    size_t j = normalised.find('\\', i);
    if (j == std::string::npos) j = normalised.size();
    out += (out.back() == '\\' ? "" : "\\") + normalised.substr(i, j - i);
    bool last = j == normalised.size();
    Node* n = findNode(out);
    if (n && !n->linkTarget.empty() && (!last || followLast) && ++hops < 32) out = Resolve(n->linkTarget, true);
    i = j + 1;
  }
  return out;
}

namespace {

// A key as Windows spells it back: every component as it was created.
std::string displayPath(const std::string& key) {
  std::string out = key.substr(0, 3);
  size_t i = 3;
  while (i < key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string::npos) j = key.size();
    Node* n = findNode(key.substr(0, j));
    out += (out.back() == '\\' ? "" : "\\") + (n ? n->name : key.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

void AddLink(const std::string& path, const std::string& target, bool directory) {
  std::string key = NormalisePath(path);
  std::string parent = ParentOf(key);
  if (!parent.empty()) AddDirectory(spelledParent(path));
  Node n;
  n.name = displayName(path);
  n.directory = directory;
  n.attributes =
      (directory ? OS_FILE_ATTRIBUTE_DIRECTORY : OS_FILE_ATTRIBUTE_ARCHIVE) | OS_FILE_ATTRIBUTE_REPARSE_POINT;
  n.linkTarget = NormalisePath(target);
  M().nodes[key] = n;
}

void SetFinalPathsMissing(bool missing) { M().finalPathsMissing = missing; }

void SetHandleChangesMissing(bool missing) { M().handleChangesMissing = missing; }

void DenyFileAccess(const std::string& path, u32 deniedAccess) {
  if (Node* n = findNode(NormalisePath(path))) n->deniedAccess = deniedAccess;
}

void MoveTree(const std::string& from, const std::string& to) {
  std::string src = NormalisePath(from), dst = NormalisePath(to);
  auto below = [](const std::string& key, const std::string& top) {
    return key == top || key.compare(0, top.size() + 1, top + "\\") == 0;
  };
  std::map<std::string, Node> moved;
  for (auto it = M().nodes.begin(); it != M().nodes.end();) {
    if (below(it->first, src)) {
      moved[dst + it->first.substr(src.size())] = it->second;
      it = M().nodes.erase(it);
    } else {
      ++it;
    }
  }
  if (moved.count(dst)) moved[dst].name = displayName(to);
  for (auto& m : moved) M().nodes[m.first] = m.second;
  for (auto& h : M().handles)
    if (h.second.kind == kFileHandle && below(h.second.key, src)) h.second.key = dst + h.second.key.substr(src.size());
}

void SetLeadBytes(const std::string& leadBytes) { M().leadBytes = leadBytes; }

int FakeIsDBCSLeadByte(uint8_t value) { return M().leadBytes.find((char)value) != std::string::npos; }

void ResetFiles() {
  Node root;
  root.name = "C:\\";
  root.directory = true;
  root.attributes = OS_FILE_ATTRIBUTE_DIRECTORY;
  M().nodes["C:\\"] = root;
  AddDirectory("C:\\windows");
}

void AddDirectory(const std::string& path) {
  std::string key = NormalisePath(path);
  std::vector<std::string> chain;
  for (std::string k = key; !k.empty() && !findNode(k); k = ParentOf(k)) chain.push_back(k);
  // Names as the caller spelt them, where its path has one per level.
  std::vector<std::string> spelt;
  for (size_t i = 0, j; i <= path.size(); i = j + 1) {
    j = path.find_first_of("\\/", i);
    if (j == std::string::npos) j = path.size();
    if (j > i) spelt.push_back(path.substr(i, j - i));
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Node n;
    size_t depth = (size_t)std::count(it->begin(), it->end(), '\\');
    n.name = spelt.size() == (size_t)std::count(key.begin(), key.end(), '\\') + 1 && depth < spelt.size() &&
                     Fold(spelt[depth]) == Fold(displayName(*it))
                 ? spelt[depth]
                 : displayName(*it);
    n.directory = true;
    n.attributes = OS_FILE_ATTRIBUTE_DIRECTORY;
    M().nodes[*it] = n;
  }
}

void AddFile(const std::string& path, const std::string& bytes, u32 attributes) {
  std::string key = NormalisePath(path);
  std::string parent = ParentOf(key);
  if (!parent.empty()) AddDirectory(spelledParent(path));
  Node n;
  n.name = displayName(path);
  n.bytes = bytes;
  n.attributes = attributes;
  M().nodes[key] = n;
}

void SetWriteTime(const std::string& path, OsFileTime time) {
  if (Node* n = findNode(NormalisePath(path))) n->writeTime = time;
}

OsFileTime WriteTime(const std::string& path) {
  const Node* n = findNode(NormalisePath(path));
  return n ? n->writeTime : OsFileTime{0, 0};
}

void SetVersion(const std::string& path, u32 ms, u32 ls) {
  if (Node* n = findNode(NormalisePath(path))) {
    n->hasVersion = true;
    n->versionMS = ms;
    n->versionLS = ls;
  }
}

bool Exists(const std::string& path) { return findNode(NormalisePath(path)) != nullptr; }

bool IsDirectory(const std::string& path) {
  Node* n = findNode(NormalisePath(path));
  return n && n->directory;
}

std::string FileBytes(const std::string& path) {
  Node* n = findNode(NormalisePath(path));
  return n ? n->bytes : std::string();
}

u32 Attributes(const std::string& path) {
  Node* n = findNode(NormalisePath(path));
  return n ? n->attributes : OS_INVALID_FILE_ATTRIBUTES;
}

int HoldOpen(const std::string& path, u32 shareMode) {
  Machine& m = M();
  HandleObject h;
  h.kind = kFileHandle;
  h.key = NormalisePath(path);
  if (!findNode(h.key)) return 0;  // nothing there to open
  h.access = OS_GENERIC_READ;
  h.share = shareMode;
  h.external = true;
  uintptr_t id = m.nextHandle;
  m.handles[id] = h;
  m.nextHandle += 4;
  return (int)id;
}

void ReleaseHold(int id) {
  auto& handles = M().handles;
  auto it = handles.find((uintptr_t)id);
  if (it == handles.end() || !it->second.external) return;
  std::string key = it->second.key;
  handles.erase(it);
  FinishPendingDelete(key);
}

void LimitReads(const std::string& path, u32 bytes) {
  if (Node* n = findNode(NormalisePath(path))) n->readLimit = bytes;
}

void ReleaseHolds() {
  auto& handles = M().handles;
  std::vector<std::string> released;
  for (auto it = handles.begin(); it != handles.end();) {
    if (it->second.external) {
      released.push_back(it->second.key);
      it = handles.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& key : released) FinishPendingDelete(key);
}

void FinishPendingDelete(const std::string& key) {
  Node* n = findNode(key);
  if (n && n->deletePending && !heldOpen(key)) M().nodes.erase(key);
}

std::vector<std::string> ListTree() {
  std::vector<std::string> out;
  for (auto& n : M().nodes) {
    const Node& node = n.second;
    std::string line = n.first + (node.directory ? "\\" : "") + " attr=" + std::to_string(node.attributes);
    if (!node.linkTarget.empty())
      line += " link=" + node.linkTarget;
    else if (!node.directory)
      line += " size=" + std::to_string(node.bytes.size());
    out.push_back(line);
  }
  return out;
}

// --- the calls

const u32 kOpenFlags = OS_FILE_FLAG_BACKUP_SEMANTICS | OS_FILE_FLAG_OPEN_REPARSE_POINT;

OsHandle FakeCreateFileA(const char* path, u32 access, u32 share, void* security, u32 creation, u32 flags,
                         OsHandle templateFile) {
  (void)security;
  (void)templateFile;
  return OpenFile("CreateFileA", path, access, share, creation, flags);
}

OsHandle FakeCreateFileW(const OsWideChar* path, u32 access, u32 share, void* security, u32 creation, u32 flags,
                         OsHandle templateFile) {
  (void)security;
  (void)templateFile;
  if (M().platform != OS_VER_PLATFORM_WIN32_NT) {
    Note("CreateFileW unavailable");
    fail(OS_ERROR_CALL_NOT_IMPLEMENTED);
    return OS_INVALID_HANDLE;
  }
  std::string narrow = path ? NarrowOf(path) : std::string();
  return OpenFile("CreateFileW", path ? narrow.c_str() : nullptr, access, share, creation, flags);
}

OsHandle OpenFile(const char* call, const char* path, u32 access, u32 share, u32 creation, u32 flags) {
  Machine& m = M();
  std::string p = path ? path : "";
  Note(std::string(call) + " " + quoted(path) + " access=" + std::to_string(access) +
       " share=" + std::to_string(share) + " creation=" + std::to_string(creation) +
       ((flags & kOpenFlags) ? " flags=" + std::to_string(flags & kOpenFlags) : ""));
  if (p.empty()) {
    fail(OS_ERROR_PATH_NOT_FOUND);
    return OS_INVALID_HANDLE;
  }
  if (strcmp(call, "CreateFileA") == 0 && tooLong(p)) {
    fail(OS_ERROR_FILENAME_EXCED_RANGE);
    return OS_INVALID_HANDLE;
  }
  std::string key = Resolve(NormalisePath(p), !(flags & OS_FILE_FLAG_OPEN_REPARSE_POINT));
  Node* node = findNode(key);
  // A folder opens only for backup semantics, and only as it is.
  if (node && node->directory &&
      (!(flags & OS_FILE_FLAG_BACKUP_SEMANTICS) || creation != OS_OPEN_EXISTING || (access & OS_GENERIC_WRITE))) {
    fail(OS_ERROR_ACCESS_DENIED);
    return OS_INVALID_HANDLE;
  }
  if (creation == OS_OPEN_EXISTING) {
    if (!node) {
      fail(missingError(key));
      return OS_INVALID_HANDLE;
    }
  } else if (creation == OS_CREATE_ALWAYS || creation == OS_OPEN_ALWAYS) {
    if (!node && !parentExists(key)) {
      fail(OS_ERROR_PATH_NOT_FOUND);
      return OS_INVALID_HANDLE;
    }
    // Only a file emptied anew must match the hidden and system bits; one
    // opened as it is need not.
    if (creation == OS_CREATE_ALWAYS && node &&
        (node->attributes & (OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_SYSTEM))) {
      fail(OS_ERROR_ACCESS_DENIED);
      return OS_INVALID_HANDLE;
    }
  } else {
    fail(OS_ERROR_INVALID_PARAMETER);
    return OS_INVALID_HANDLE;
  }
  if ((access & OS_GENERIC_WRITE) && node && (node->attributes & OS_FILE_ATTRIBUTE_READONLY)) {
    fail(OS_ERROR_ACCESS_DENIED);
    return OS_INVALID_HANDLE;
  }
  if (node && (access & node->deniedAccess)) {
    fail(OS_ERROR_ACCESS_DENIED);
    return OS_INVALID_HANDLE;
  }
  // Our current directory is held open without delete sharing.
  if (!shareAllows(key, access, share) || ((access & OS_DELETE) && key == NormalisePath(m.currentDirectory))) {
    fail(OS_ERROR_SHARING_VIOLATION);
    return OS_INVALID_HANDLE;
  }
  if (creation == OS_CREATE_ALWAYS || creation == OS_OPEN_ALWAYS) {
    bool existed = node != nullptr;
    if (!node) {
      Node n;
      n.name = displayName(p);
      m.nodes[key] = n;
      node = &m.nodes[key];
    }
    // Only CREATE_ALWAYS empties what was there.
    if (creation == OS_CREATE_ALWAYS) {
      node->bytes.clear();
      node->hasVersion = false;
    }
    m.lastError = existed ? OS_ERROR_ALREADY_EXISTS : 0;
  }
  HandleObject h;
  h.kind = kFileHandle;
  h.key = key;
  h.opened = p;
  h.access = access;
  h.share = share;
  uintptr_t id = m.nextHandle;
  m.nextHandle += 4;
  m.handles[id] = h;
  return (OsHandle)id;
}

u32 FakeGetFileSize(OsHandle file, u32* high) {
  HandleObject* h = fileHandle(file);
  if (!h) {
    fail(OS_ERROR_INVALID_HANDLE);
    return OS_INVALID_FILE_SIZE;
  }
  if (high) *high = 0;
  return (u32)findNode(h->key)->bytes.size();
}

u32 FakeSetFilePointer(OsHandle file, i32 distance, i32* high, u32 method) {
  HandleObject* h = fileHandle(file);
  if (!h) {
    fail(OS_ERROR_INVALID_HANDLE);
    return OS_INVALID_SET_FILE_POINTER;
  }
  int64_t move = distance;
  if (high) move = ((int64_t)*high << 32) | (u32)distance;
  int64_t origin = method == OS_FILE_BEGIN     ? 0
                   : method == OS_FILE_CURRENT ? (int64_t)h->position
                                               : (int64_t)findNode(h->key)->bytes.size();
  // Without a high part the distance is a signed 32-bit value for every
  // method: FILE_BEGIN with 0x80000000 or more is a seek before the start.
  int64_t target = origin + move;
  if (target < 0) {
    fail(OS_ERROR_NEGATIVE_SEEK);
    return OS_INVALID_SET_FILE_POINTER;
  }
  h->position = (u32)target;
  if (high) *high = (i32)(target >> 32);
  return (u32)target;
}

int FakeReadFile(OsHandle file, void* buffer, u32 bytes, u32* done, void* overlapped) {
  (void)overlapped;
  HandleObject* h = fileHandle(file);
  if (done) *done = 0;
  if (!h || !(h->access & OS_GENERIC_READ)) return fail(OS_ERROR_ACCESS_DENIED);
  const Node* node = findNode(h->key);
  const std::string& data = node->bytes;
  u32 available = h->position < data.size() ? (u32)(data.size() - h->position) : 0;
  u32 n = std::min(std::min(bytes, available), node->readLimit);
  if (n) memcpy(buffer, data.data() + h->position, n);
  h->position += n;
  M().lastReadKey = h->key;
  if (done) *done = n;
  return 1;
}

int FakeWriteFile(OsHandle file, const void* buffer, u32 bytes, u32* done, void* overlapped) {
  (void)overlapped;
  HandleObject* h = fileHandle(file);
  if (done) *done = 0;
  if (!h || !(h->access & OS_GENERIC_WRITE)) return fail(OS_ERROR_ACCESS_DENIED);
  Node* node = findNode(h->key);
  std::string& data = node->bytes;
  if (data.size() < h->position + bytes) data.resize(h->position + bytes, '\0');
  if (bytes) memcpy(&data[h->position], buffer, bytes);
  h->position += bytes;
  if (done) *done = bytes;
  node->writeTime = kWrittenNow;
  const Node* read = findNode(M().lastReadKey);
  if (read && read != node && read->bytes == data) {
    node->hasVersion = read->hasVersion;
    node->versionMS = read->versionMS;
    node->versionLS = read->versionLS;
  }
  return 1;
}

u32 FakeGetFileAttributesA(const char* path) {
  Note("GetFileAttributesA " + quoted(path));
  std::string key;
  Node* n = lookUpPath(path, OS_ERROR_PATH_NOT_FOUND, OS_ERROR_PATH_NOT_FOUND, key);
  return n ? n->attributes : OS_INVALID_FILE_ATTRIBUTES;
}

int FakeSetFileAttributesA(const char* path, u32 attributes) {
  Note("SetFileAttributesA " + quoted(path) + " " + std::to_string(attributes));
  std::string key;
  Node* n = lookUpPath(path, OS_ERROR_PATH_NOT_FOUND, OS_ERROR_INVALID_NAME, key);
  if (!n) return 0;
  if (n->deniedAccess & OS_FILE_WRITE_ATTRIBUTES) return fail(OS_ERROR_ACCESS_DENIED);
  // NORMAL stands alone; the directory bit cannot be changed.
  u32 settable = attributes & ~(u32)(OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_NORMAL);
  n->attributes = (n->attributes & OS_FILE_ATTRIBUTE_DIRECTORY) | settable;
  if (n->attributes == 0) n->attributes = n->directory ? OS_FILE_ATTRIBUTE_DIRECTORY : OS_FILE_ATTRIBUTE_NORMAL;
  return 1;
}

int FakeDeleteFileA(const char* path) {
  Note("DeleteFileA " + quoted(path));
  std::string key;
  Node* n = lookUpPath(path, OS_ERROR_PATH_NOT_FOUND, OS_ERROR_INVALID_NAME, key);
  if (!n) return 0;
  if (n->directory || (n->deniedAccess & OS_DELETE)) return fail(OS_ERROR_ACCESS_DENIED);
  if (n->deletePending) return 1;  // as Wine: the second deletion "succeeds" too
  // A handle that does not share deletion wins over the read-only bit.
  if (heldWithoutDeleteSharing(key)) return fail(OS_ERROR_SHARING_VIOLATION);
  if (n->attributes & OS_FILE_ATTRIBUTE_READONLY) return fail(OS_ERROR_ACCESS_DENIED);
  if (key == NormalisePath(M().modulePath)) return fail(OS_ERROR_ACCESS_DENIED);  // the running image
  removeNode(key);
  return 1;
}

int FakeRemoveDirectoryA(const char* path) {
  Note("RemoveDirectoryA " + quoted(path));
  std::string key;
  Node* n = lookUpPath(path, OS_ERROR_INVALID_NAME, OS_ERROR_INVALID_NAME, key);
  if (!n) return 0;
  if (!n->directory) return fail(OS_ERROR_DIRECTORY);
  if (n->deletePending) return 1;
  if (n->deniedAccess & OS_DELETE) return fail(OS_ERROR_ACCESS_DENIED);
  // Our current directory is held open without delete sharing, like any
  // other handle on the directory; both are checked before its contents.
  if (heldWithoutDeleteSharing(key) || NormalisePath(M().currentDirectory) == key)
    return fail(OS_ERROR_SHARING_VIOLATION);
  // Windows keeps the read-only bit of a directory and refuses to remove it
  // (Wine drops the bit instead).
  if (n->attributes & OS_FILE_ATTRIBUTE_READONLY) return fail(OS_ERROR_ACCESS_DENIED);
  std::string prefix = isDriveRoot(key) ? key : key + "\\";
  auto next = M().nodes.lower_bound(prefix);
  if (next != M().nodes.end() && next->first == key) ++next;  // the root is its own prefix
  if (next != M().nodes.end() && next->first.compare(0, prefix.size(), prefix) == 0)
    return fail(OS_ERROR_DIR_NOT_EMPTY);
  if (isDriveRoot(key)) return fail(OS_ERROR_ACCESS_DENIED);
  removeNode(key);
  return 1;
}

int FakeSetCurrentDirectoryA(const char* path) {
  Note("SetCurrentDirectoryA " + quoted(path));
  std::string key;
  Node* n = lookUpPath(path, OS_ERROR_INVALID_NAME, OS_ERROR_INVALID_NAME, key);
  if (!n) return 0;
  if (!n->directory) return fail(OS_ERROR_DIRECTORY);
  M().currentDirectory = key;
  return 1;
}

int FakeCopyFileA(const char* from, const char* to, int failIfExists) {
  Note("CopyFileA " + quoted(from) + " " + quoted(to) + " " + std::to_string(failIfExists));
  std::string f = from ? from : "", t = to ? to : "";
  if (f.empty() || t.empty()) return fail(OS_ERROR_PATH_NOT_FOUND);
  if (tooLong(f) || tooLong(t)) return fail(OS_ERROR_FILENAME_EXCED_RANGE);
  std::string src = Resolve(NormalisePath(f), true);
  std::string dst = Resolve(NormalisePath(t), true);
  Node* s = findNode(src);
  if (!s) return fail(missingError(src));
  if (fileWithSeparator(f, s)) return fail(OS_ERROR_INVALID_NAME);
  if (s->directory) return fail(OS_ERROR_ACCESS_DENIED);
  // Both ends are opened while the other is open: a file onto itself
  // collides with its own source handle.
  if (src == dst) return fail(OS_ERROR_SHARING_VIOLATION);
  if (!shareAllows(src, OS_GENERIC_READ, OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE))
    return fail(OS_ERROR_SHARING_VIOLATION);
  Node* d = findNode(dst);
  if (fileWithSeparator(t, d)) return fail(OS_ERROR_INVALID_NAME);
  if (d && failIfExists) return fail(OS_ERROR_FILE_EXISTS);
  // Windows refuses to overwrite a read-only or hidden file (Wine does not).
  if (d && (d->directory || (d->attributes & (OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN))))
    return fail(OS_ERROR_ACCESS_DENIED);
  if (!parentExists(dst)) return fail(OS_ERROR_PATH_NOT_FOUND);
  // Its two opens, reading the one and writing the other, as an ACL allows them.
  if ((s->deniedAccess & OS_GENERIC_READ) || (d && (d->deniedAccess & OS_GENERIC_WRITE)))
    return fail(OS_ERROR_ACCESS_DENIED);
  if (d && !shareAllows(dst, OS_GENERIC_WRITE, OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE))
    return fail(OS_ERROR_SHARING_VIOLATION);
  Node copy = *s;  // the write time and the version go with the bytes
  copy.name = displayName(t);
  copy.attributes = s->attributes | OS_FILE_ATTRIBUTE_ARCHIVE;
  copy.deletePending = false;
  M().nodes[dst] = copy;
  return 1;
}

int FakeGetFileTime(OsHandle file, OsFileTime* creation, OsFileTime* access, OsFileTime* write) {
  HandleObject* h = fileHandle(file);
  if (!h) return fail(OS_ERROR_INVALID_HANDLE);
  Node* n = findNode(h->key);
  if (creation) *creation = n->writeTime;
  if (access) *access = n->writeTime;
  if (write) *write = n->writeTime;
  return 1;
}

u32 FakeGetFinalPathNameByHandleA(OsHandle file, char* buffer, u32 size, u32 flags) {
  (void)flags;
  HandleObject* h = fileHandle(file);
  std::string final = h ? "\\\\?\\" + displayPath(h->key) : "";
  Note("GetFinalPathNameByHandleA " + (h ? quoted(final.c_str()) : std::string("bad handle")));
  if (M().finalPathsMissing) return fail(OS_ERROR_CALL_NOT_IMPLEMENTED);
  if (!h) return fail(OS_ERROR_INVALID_HANDLE);
  // Too small a buffer: the size it takes, the NUL counted, and nothing written.
  if (!buffer || size <= final.size()) return (u32) final.size() + 1;
  memcpy(buffer, final.c_str(), final.size() + 1);
  return (u32) final.size();
}

int FakeGetFileInformationByHandle(OsHandle file, OsFileInformation* info) {
  HandleObject* h = fileHandle(file);
  Note("GetFileInformationByHandle " + (h ? quoted(h->opened.c_str()) : std::string("bad handle")));
  if (!h) return fail(OS_ERROR_INVALID_HANDLE);
  const Node* n = findNode(h->key);
  if (!n) return fail(OS_ERROR_FILE_NOT_FOUND);  // gone under the handle: a fake's limit
  memset(info, 0, sizeof *info);
  info->dwFileAttributes = n->attributes;
  info->ftCreationTime = info->ftLastAccessTime = info->ftLastWriteTime = n->writeTime;
  info->nFileSizeLow = (u32)n->bytes.size();
  info->nNumberOfLinks = 1;
  return 1;
}

// The two classes the removal uses: the attributes (FileBasicInfo) and the
// deletion when the last handle closes (FileDispositionInfo), each on the
// object the handle was opened on, wherever its name has gone since.
int FakeSetFileInformationByHandle(OsHandle file, u32 infoClass, void* info, u32 bytes) {
  HandleObject* h = fileHandle(file);
  Node* n = h ? findNode(h->key) : nullptr;
  // The account names the kind of what is deleted, as the calls by path do.
  std::string what = infoClass == OS_FILE_DISPOSITION_INFO
                         ? std::string(" disposition") + (n ? (n->directory ? " folder" : " file") : "")
                     : infoClass == OS_FILE_BASIC_INFO && info && bytes >= sizeof(OsFileBasicInfo)
                         ? " basic " + std::to_string(((const OsFileBasicInfo*)info)->FileAttributes)
                     : infoClass == OS_FILE_END_OF_FILE_INFO && info && bytes >= sizeof(OsFileEndOfFileInfo)
                         ? " end " + std::to_string(((const OsFileEndOfFileInfo*)info)->EndOfFileLow)
                         : " class " + std::to_string(infoClass);
  Note("SetFileInformationByHandle " + (h ? quoted(h->opened.c_str()) : std::string("bad handle")) + what);
  if (M().finalPathsMissing || M().handleChangesMissing) return fail(OS_ERROR_CALL_NOT_IMPLEMENTED);
  if (!h) return fail(OS_ERROR_INVALID_HANDLE);
  if (!n) return fail(OS_ERROR_FILE_NOT_FOUND);
  if (infoClass == OS_FILE_BASIC_INFO) {
    if (!info || bytes < sizeof(OsFileBasicInfo)) return fail(OS_ERROR_INVALID_PARAMETER);
    if (!(h->access & OS_FILE_WRITE_ATTRIBUTES)) return fail(OS_ERROR_ACCESS_DENIED);
    const OsFileBasicInfo* basic = (const OsFileBasicInfo*)info;
    // 0 leaves the attributes as they are; NORMAL stands alone.
    if (basic->FileAttributes) {
      u32 settable = basic->FileAttributes &
                     ~(u32)(OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_NORMAL | OS_FILE_ATTRIBUTE_REPARSE_POINT);
      n->attributes = (n->attributes & (OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_REPARSE_POINT)) | settable;
      if (n->attributes == 0) n->attributes = OS_FILE_ATTRIBUTE_NORMAL;
    }
    // The fake keeps one time a file; a time of 0 leaves it.
    if (basic->LastWriteTime.dwLowDateTime || basic->LastWriteTime.dwHighDateTime) n->writeTime = basic->LastWriteTime;
    return 1;
  }
  if (infoClass == OS_FILE_END_OF_FILE_INFO) {
    if (!info || bytes < sizeof(OsFileEndOfFileInfo)) return fail(OS_ERROR_INVALID_PARAMETER);
    if (!(h->access & OS_GENERIC_WRITE) || n->directory) return fail(OS_ERROR_ACCESS_DENIED);
    const OsFileEndOfFileInfo* end = (const OsFileEndOfFileInfo*)info;
    if (end->EndOfFileHigh) return fail(OS_ERROR_INVALID_PARAMETER);  // beyond what the fake holds
    if (end->EndOfFileLow != n->bytes.size()) {
      n->bytes.resize(end->EndOfFileLow, '\0');
      n->hasVersion = false;
      n->writeTime = kWrittenNow;
    }
    return 1;
  }
  if (infoClass != OS_FILE_DISPOSITION_INFO) return fail(OS_ERROR_INVALID_PARAMETER);
  if (!info || bytes < sizeof(OsFileDispositionInfo)) return fail(OS_ERROR_INVALID_PARAMETER);
  if (!(h->access & OS_DELETE)) return fail(OS_ERROR_ACCESS_DENIED);
  if (!((const OsFileDispositionInfo*)info)->DeleteFile) {
    n->deletePending = false;
    return 1;
  }
  if (n->attributes & OS_FILE_ATTRIBUTE_READONLY) return fail(OS_ERROR_ACCESS_DENIED);
  if (isDriveRoot(h->key)) return fail(OS_ERROR_ACCESS_DENIED);
  if (h->key == NormalisePath(M().modulePath)) return fail(OS_ERROR_ACCESS_DENIED);  // the running image
  if (n->directory && n->linkTarget.empty()) {
    std::string prefix = h->key + "\\";
    auto next = M().nodes.lower_bound(prefix);
    if (next != M().nodes.end() && next->first.compare(0, prefix.size(), prefix) == 0)
      return fail(OS_ERROR_DIR_NOT_EMPTY);
  }
  // Gone when the last handle on it closes; until then still there.
  n->deletePending = true;
  return 1;
}

long FakeCompareFileTime(const OsFileTime* a, const OsFileTime* b) {
  uint64_t x = ((uint64_t)a->dwHighDateTime << 32) | a->dwLowDateTime;
  uint64_t y = ((uint64_t)b->dwHighDateTime << 32) | b->dwLowDateTime;
  return x < y ? -1 : x > y ? 1 : 0;
}

u32 FakeGetFileVersionInfoSizeA(const char* path, u32* handle) {
  if (handle) *handle = 0;
  std::string key = Resolve(NormalisePath(path ? path : ""), true);
  Node* n = findNode(key);
  Note("GetFileVersionInfoSizeA " + quoted(path));
  if (!n) {
    fail(missingError(key));
    return 0;
  }
  if (!n->hasVersion) {
    fail(OS_ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return (u32)(8 + sizeof(OsFixedFileInfo));
}

int FakeGetFileVersionInfoA(const char* path, u32 handle, u32 bytes, void* data) {
  (void)handle;
  std::string key = Resolve(NormalisePath(path ? path : ""), true);
  Node* n = findNode(key);
  if (!n) return fail(missingError(key));
  if (!n->hasVersion) return fail(OS_ERROR_RESOURCE_TYPE_NOT_FOUND);
  if (bytes < 8 + sizeof(OsFixedFileInfo)) return fail(OS_ERROR_INSUFFICIENT_BUFFER);
  OsFixedFileInfo info = {};
  info.dwSignature = kFixedSignature;
  info.dwStrucVersion = 0x10000;
  info.dwFileVersionMS = n->versionMS;
  info.dwFileVersionLS = n->versionLS;
  info.dwProductVersionMS = n->versionMS;
  info.dwProductVersionLS = n->versionLS;
  u32 header[2] = {kVersionMagic, (u32)sizeof(OsFixedFileInfo)};
  memcpy(data, header, 8);
  memcpy((uint8_t*)data + 8, &info, sizeof info);
  return 1;
}

int FakeVerQueryValueA(const void* block, const char* sub, void** buffer, unsigned* bytes) {
  u32 magic = 0;
  if (block) memcpy(&magic, block, 4);
  if (magic != kVersionMagic || !sub || strcmp(sub, "\\") != 0) {
    if (buffer) *buffer = nullptr;
    if (bytes) *bytes = 0;
    return 0;
  }
  *buffer = (uint8_t*)block + 8;
  *bytes = (unsigned)sizeof(OsFixedFileInfo);
  return 1;
}

}  // namespace fake
