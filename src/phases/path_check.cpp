#include "phases/path_check.h"

#include <string.h>

namespace {

// Longer paths than this fail in every ANSI call anyway (206), so refusing
// them records exactly what acting on them would have recorded.
const u32 kPathBytes = 1024;
const u32 kMostComponents = 128;

// --- the listed folders: their lexical forms in a hash set, folded

struct FolderSet {
  OsHandle storeBlock = nullptr, slotBlock = nullptr;
  char* store = nullptr;  // the lexical forms, one after the other
  u32* slots = nullptr;   // pairs: offset + 1 (0: empty), length
  u32 capacity = 0;       // a power of two
  bool set = false;
};

FolderSet g_folders;

// What the run that set the folders has learnt, in a block of its own (a
// buffer in the program's data would cost its size in the file).
struct Learnt {
  // The real path of the last folder opened as a base, so that the items
  // of one folder ask for it once.
  char baseKey[kPathBytes];    // its lexical form; empty: none
  char baseFinal[kPathBytes];  // its real path, as the system spells it
  // The ANSI code page's lead bytes: 0 not yet asked, 1 a lead byte, 2 not.
  uint8_t lead[256];
};
OsHandle g_learntBlock;
Learnt* g_learnt;       // null: nothing is kept, every answer asked afresh
int g_finalPaths = -1;  // -1 not yet asked, 0 the system lacks the call, 1 it has it
// Whether the system can change a file through a handle (Vista and later),
// asked once per run as well.
int g_handleCalls = -1;

uint8_t fold(char c) { return ByteString::foldByte((uint8_t)c); }

bool sameFolded(const char* a, u32 na, const char* b, u32 nb) {
  if (na != nb) return false;
  for (u32 i = 0; i < na; ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

const u32 kHashStart = 2166136261u;
u32 hashStep(u32 h, char c) { return (h ^ fold(c)) * 16777619u; }
u32 hashOf(const char* s, u32 n) {
  u32 h = kHashStart;
  for (u32 i = 0; i < n; ++i) h = hashStep(h, s[i]);
  return h;
}

void* lockedBlock(OsHandle& block, u32 bytes) {
  block = g_os->GlobalAlloc(OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT, bytes ? bytes : 1);
  if (!block) return nullptr;
  void* p = g_os->GlobalLock(block);
  if (!p) {
    g_os->GlobalFree(block);
    block = nullptr;
  }
  return p;
}

void freeBlock(OsHandle& block) {
  if (!block) return;
  g_os->GlobalUnlock(block);
  g_os->GlobalFree(block);
  block = nullptr;
}

// Calls visit(form, length) with the lexical form of each line of the
// section that is long enough to be a path, as the phases read lines.
template <typename Visit>
void forEachFolder(const ByteString& section, Visit visit) {
  const uint8_t* d = section.data;
  u32 n = section.length, at = 0;
  char line[kPathBytes], form[kPathBytes];
  while (at < n) {
    u32 end = at;
    while (end + 1 < n && !(d[end] == '\r' && d[end + 1] == '\n')) ++end;
    if (end + 1 >= n) end = n;  // the last line needs no CR LF
    const void* nul = memchr(d + at, 0, end - at);
    u32 len = nul ? (u32)((const uint8_t*)nul - (d + at)) : end - at;
    if (len >= 3 && len < kPathBytes) {
      memcpy(line, d + at, len);
      line[len] = 0;
      if (NormaliseListedPath(line, form, kPathBytes)) visit(form, (u32)strlen(form));
    }
    at = end + 2;
  }
}

// A double-byte character's second byte may be 0x5C, the backslash, and
// is then no separator (code pages 932 to 950).
bool isLead(char c) {
  uint8_t b = (uint8_t)c;
  if (b < 0x80) return false;
  if (!g_learnt) return g_os->IsDBCSLeadByte(b) != 0;
  if (!g_learnt->lead[b]) g_learnt->lead[b] = g_os->IsDBCSLeadByte(b) ? 1 : 2;
  return g_learnt->lead[b] == 1;
}

// at[i]: whether s[i] is a separator, read character by character.
void markSeparators(const char* s, u32 n, bool* at) {
  for (u32 i = 0; i < n; ++i) {
    if (isLead(s[i]) && i + 1 < n) {
      at[i] = at[i + 1] = false;
      ++i;
    } else {
      at[i] = s[i] == '\\';
    }
  }
}

// The length of a lexical form's root: "C:\" 3, "\\server\share\" to its
// end, "\" 1, a relative path 0.
u32 rootLength(const char* s, u32 n, const bool* at) {
  if (n >= 3 && s[1] == ':' && s[2] == '\\') return 3;
  if (n >= 2 && s[0] == '\\' && s[1] == '\\') {
    u32 i = 2, parts = 0;
    while (i < n && parts < 2) {
      while (i < n && !at[i]) ++i;
      ++parts;
      if (i < n) ++i;
    }
    return i;
  }
  if (n >= 1 && s[0] == '\\') return 1;
  return 0;
}

// The topmost listed folder that holds (or is) the lexical form: its length,
// 0 when there is none.
u32 topmostFolder(const char* form, u32 n, const bool* at, u32 root) {
  if (!g_folders.set) return 0;
  if (g_folders.capacity) {
    u32 mask = g_folders.capacity - 1;
    u32 h = kHashStart;
    for (u32 i = 0; i < n; ++i) {
      h = hashStep(h, form[i]);
      u32 len = i + 1;
      if (len <= root && len != n) continue;
      if (len != n && !at[i + 1]) continue;
      for (u32 s = h & mask; g_folders.slots[2 * s]; s = (s + 1) & mask)
        if (sameFolded(g_folders.store + g_folders.slots[2 * s] - 1, g_folders.slots[2 * s + 1], form, len)) return len;
    }
    return 0;
  }
  return 0;
}

// The real path in `handle`'s hands, without the "\\?\" the system puts in
// front ("\\?\UNC\" becomes "\\"); false when it cannot be had.
bool finalPathOf(OsHandle handle, char* out) {
  char buffer[kPathBytes];
  u32 n = g_os->GetFinalPathNameByHandleA(handle, buffer, kPathBytes, OS_FILE_NAME_NORMALIZED);
  if (n == 0 || n >= kPathBytes) return false;
  buffer[n] = 0;
  const char* p = buffer;
  if (strncmp(p, "\\\\?\\UNC\\", 8) == 0) {
    out[0] = '\\';
    strcpy(out + 1, p + 7);
    return true;
  }
  if (strncmp(p, "\\\\?\\", 4) == 0) p += 4;
  strcpy(out, p);
  return true;
}

PathVerdict openError() {
  u32 error = g_os->GetLastError();
  return error == OS_ERROR_FILE_NOT_FOUND || error == OS_ERROR_PATH_NOT_FOUND ? kPathGone : kPathRefused;
}

const u32 kShareAll = OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE | OS_FILE_SHARE_DELETE;

// The real path of the base folder into `out`, from what the run learnt or
// from the system. A base is opened following links: it lies above the
// installation.
PathVerdict baseFinal(const char* base, char* out) {
  if (g_learnt && g_learnt->baseKey[0] &&
      sameFolded(g_learnt->baseKey, (u32)strlen(g_learnt->baseKey), base, (u32)strlen(base))) {
    strcpy(out, g_learnt->baseFinal);
    return kPathOurs;
  }
  if (g_learnt) g_learnt->baseKey[0] = 0;
  OsHandle h = g_os->CreateFileA(base, OS_FILE_READ_ATTRIBUTES, kShareAll, nullptr, OS_OPEN_EXISTING,
                                 OS_FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == OS_INVALID_HANDLE) return openError();
  bool got = finalPathOf(h, out);
  g_os->CloseHandle(h);
  if (!got) return kPathRefused;
  if (g_learnt) {
    strcpy(g_learnt->baseFinal, out);
    strcpy(g_learnt->baseKey, base);
  }
  return kPathOurs;
}

struct Piece {
  const char* at;
  u32 length;
};

// The components of `s` after `skip` bytes; false when there are too many.
bool split(const char* s, u32 skip, Piece* pieces, u32* count) {
  u32 n = (u32)strlen(s), k = 0, i = skip;
  bool at[kPathBytes];
  markSeparators(s, n, at);
  while (i < n) {
    while (i < n && at[i]) ++i;
    if (i >= n) break;
    u32 start = i;
    while (i < n && !at[i]) ++i;
    if (k == kMostComponents) return false;
    pieces[k++] = Piece{s + start, i - start};
  }
  *count = k;
  return true;
}

// Whether the item's real path is the base's real path followed by the
// listed rest, component by component, where a listed component may also
// be the short (8.3) name of the real one, as old packages recorded them.
bool matchesWithShortNames(const char* baseReal, const char* final, const char* rest) {
  char shortFinal[kPathBytes] = {0};
  u32 n = g_os->GetShortPathNameA(final, shortFinal, kPathBytes);
  if (n == 0 || n >= kPathBytes) return false;
  Piece want[kMostComponents], base[kMostComponents], real[kMostComponents], shortReal[kMostComponents];
  u32 nWant, nBase, nReal, nShort;
  if (!split(rest, 0, want, &nWant) || !split(baseReal, 0, base, &nBase) || !split(final, 0, real, &nReal) ||
      !split(shortFinal, 0, shortReal, &nShort))
    return false;
  if (nReal != nShort || nReal != nBase + nWant) return false;
  for (u32 i = 0; i < nBase; ++i)
    if (!sameFolded(base[i].at, base[i].length, real[i].at, real[i].length)) return false;
  for (u32 i = 0; i < nWant; ++i) {
    const Piece& w = want[i];
    const Piece& r = real[nBase + i];
    const Piece& s = shortReal[nBase + i];
    if (!sameFolded(w.at, w.length, r.at, r.length) && !sameFolded(w.at, w.length, s.at, s.length)) return false;
  }
  return true;
}

// Before Vista: the folders from the topmost listed one down to the item's
// own may not be reparse points. One that cannot be read is left to the
// call that acts on the item.
PathVerdict checkByAttributes(const char* form, u32 n, const bool* at, u32 top) {
  if (!top) return kPathOurs;
  char prefix[kPathBytes];
  for (u32 len = top; len < n; ++len) {
    if (len != top && !at[len]) continue;
    memcpy(prefix, form, len);
    prefix[len] = 0;
    u32 a = g_os->GetFileAttributesA(prefix);
    if (a != OS_INVALID_FILE_ATTRIBUTES && (a & OS_FILE_ATTRIBUTE_REPARSE_POINT)) return kPathRefused;
  }
  return kPathOurs;
}

bool finalPathsAvailable() {
  if (g_finalPaths < 0 || !g_learnt) {
    // Asked once with a handle that is none: the system either lacks the
    // call (120) or refuses the handle.
    char probe[4];
    u32 n = g_os->GetFinalPathNameByHandleA(OS_INVALID_HANDLE, probe, sizeof probe, OS_FILE_NAME_NORMALIZED);
    g_finalPaths = n == 0 && g_os->GetLastError() == OS_ERROR_CALL_NOT_IMPLEMENTED ? 0 : 1;
  }
  return g_finalPaths == 1;
}

}  // namespace

bool NormaliseListedPath(const char* path, char* out, u32 size) {
  u32 n = (u32)strlen(path);
  if (n + 1 > size || n >= kPathBytes) return false;
  char* s = out;
  for (u32 i = 0; i <= n; ++i) s[i] = path[i] == '/' ? '\\' : path[i];
  bool at[kPathBytes];
  markSeparators(s, n, at);
  u32 root = rootLength(s, n, at);
  // Components after the root, rebuilt in place: "." dropped, ".." takes
  // the one before it back (never the root), empty ones dropped.
  u32 starts[kPathBytes / 2];
  u32 depth = 0, w = root, r = root;
  while (r < n) {
    while (r < n && at[r]) ++r;
    if (r >= n) break;
    u32 start = r;
    while (r < n && !at[r]) ++r;
    u32 len = r - start;
    if (len == 1 && s[start] == '.') continue;
    if (len == 2 && s[start] == '.' && s[start + 1] == '.') {
      if (depth) w = starts[--depth];
      continue;
    }
    if (r >= n)  // the last name loses its trailing dots and spaces
      while (len && (s[start + len - 1] == '.' || s[start + len - 1] == ' ')) --len;
    if (len == 0) continue;
    starts[depth++] = w;
    if (w > root) s[w++] = '\\';
    memmove(s + w, s + start, len);
    w += len;
  }
  s[w] = 0;
  return true;
}

void SetInstallationFolders(const ByteString& directories) {
  ForgetInstallationFolders();
  g_folders.set = true;
  // Zero-filled: nothing learnt yet. Without it every answer is asked afresh.
  g_learnt = (Learnt*)lockedBlock(g_learntBlock, sizeof(Learnt));
  u32 count = 0, bytes = 0;
  forEachFolder(directories, [&](const char*, u32 len) {
    ++count;
    bytes += len;
  });
  u32 capacity = 8;
  while (capacity < 2 * count) capacity *= 2;
  g_folders.store = (char*)lockedBlock(g_folders.storeBlock, bytes);
  g_folders.slots = (u32*)lockedBlock(g_folders.slotBlock, capacity * 8);
  if (!g_folders.store || !g_folders.slots) {
    // Without the index no folder is known to be ours: every path is
    // checked from its own folder down (the item alone).
    freeBlock(g_folders.storeBlock);
    freeBlock(g_folders.slotBlock);
    g_folders.store = nullptr;
    g_folders.slots = nullptr;
    return;
  }
  g_folders.capacity = capacity;
  u32 at = 0;
  forEachFolder(directories, [&](const char* form, u32 len) {
    u32 mask = capacity - 1;
    u32 s = hashOf(form, len) & mask;
    for (; g_folders.slots[2 * s]; s = (s + 1) & mask)
      if (sameFolded(g_folders.store + g_folders.slots[2 * s] - 1, g_folders.slots[2 * s + 1], form, len)) return;
    memcpy(g_folders.store + at, form, len);
    g_folders.slots[2 * s] = at + 1;
    g_folders.slots[2 * s + 1] = len;
    at += len;
  });
}

void ForgetInstallationFolders() {
  freeBlock(g_folders.storeBlock);
  freeBlock(g_folders.slotBlock);
  g_folders = FolderSet();
  freeBlock(g_learntBlock);
  g_learnt = nullptr;
  g_finalPaths = -1;
  g_handleCalls = -1;
}

namespace {

bool handleCallsAvailable() {
  if (!finalPathsAvailable()) return false;
  if (g_handleCalls < 0 || !g_learnt) {
    OsFileDispositionInfo keep = {0};
    int r = g_os->SetFileInformationByHandle(OS_INVALID_HANDLE, OS_FILE_DISPOSITION_INFO, &keep, sizeof keep);
    g_handleCalls = r == 0 && g_os->GetLastError() == OS_ERROR_CALL_NOT_IMPLEMENTED ? 0 : 1;
  }
  return g_handleCalls == 1;
}

// What the item's real path must be: the real path of the folder the check
// starts from, and the listed rest after it.
struct Expected {
  bool byAttributes;  // before Vista: the verdict was had from the folders' attributes
  char base[kPathBytes];
  char baseReal[kPathBytes];
  char rest[kPathBytes];
};

// The check up to the item's own open. kPathOurs: go on and open the item
// (unless `x->byAttributes`, where the verdict is final). Without
// `openBase` the base's real path is left to be asked (baseFinal).
PathVerdict prepareCheck(const char* path, bool ownFolder, Expected* x, bool openBase = true) {
  x->byAttributes = false;
  char form[kPathBytes];
  if (!path || !NormaliseListedPath(path, form, kPathBytes)) return kPathRefused;
  u32 n = (u32)strlen(form);
  bool at[kPathBytes];
  markSeparators(form, n, at);
  u32 root = rootLength(form, n, at);
  u32 top = topmostFolder(form, n, at, root);
  if (!top && ownFolder) {
    u32 cut = n;
    while (cut > root && !at[cut - 1]) --cut;
    if (cut > root) top = cut - 1;
  }
  if (!finalPathsAvailable()) {
    x->byAttributes = true;
    return checkByAttributes(form, n, at, top);
  }

  // The base: the folder above the topmost listed one, else the item's own.
  u32 from = top ? top : n;
  u32 cut = from;
  while (cut > root && !at[cut - 1]) --cut;
  char* base = x->base;
  u32 baseLength = cut > root ? cut - 1 : cut;  // "C:\App\x" -> "C:\App"; "C:\x" -> "C:\"
  if (baseLength == 0) {
    strcpy(base, ".");  // a relative path, resolved against the current directory
  } else {
    memcpy(base, form, baseLength);
    base[baseLength] = 0;
  }
  const char* rest = form + baseLength;
  while (*rest == '\\') ++rest;
  strcpy(x->rest, rest);
  return openBase ? baseFinal(base, x->baseReal) : kPathOurs;
}

// Whether the object `h` holds is the one the listed path names.
bool isExpected(OsHandle h, const Expected& x) {
  char final[kPathBytes];
  if (!finalPathOf(h, final)) return false;
  char expected[kPathBytes];
  u32 bn = (u32)strlen(x.baseReal), rn = (u32)strlen(x.rest);
  if (bn + 1 + rn + 1 > kPathBytes) return false;
  memcpy(expected, x.baseReal, bn);
  u32 e = bn;
  bool baseAt[kPathBytes];
  markSeparators(x.baseReal, bn, baseAt);
  if (rn && (e == 0 || !baseAt[e - 1])) expected[e++] = '\\';
  memcpy(expected + e, x.rest, rn + 1);
  if (sameFolded(expected, (u32)strlen(expected), final, (u32)strlen(final))) return true;
  return strchr(x.rest, '~') && matchesWithShortNames(x.baseReal, final, x.rest);
}

const u32 kItemFlags = OS_FILE_FLAG_BACKUP_SEMANTICS | OS_FILE_FLAG_OPEN_REPARSE_POINT;

OsHandle openItem(const char* path, u32 access) {
  return g_os->CreateFileA(path, access, kShareAll, nullptr, OS_OPEN_EXISTING, kItemFlags, nullptr);
}

bool isGoneError(u32 error) { return error == OS_ERROR_FILE_NOT_FOUND || error == OS_ERROR_PATH_NOT_FOUND; }

// Before Vista: the check, then the calls by path, as they always were.
RemoveResult removeByPath(const char* path, bool directory) {
  // A path with nothing there is still tried: the call's own error tells
  // whether it is gone, as it always did.
  if (CheckPath(path) == kPathRefused) return kRemoveRefused;
  u32 attributes = g_os->GetFileAttributesA(path);
  // A listed link goes as the link; its attributes are left alone, since
  // a change could reach its target.
  if (attributes != OS_INVALID_FILE_ATTRIBUTES && !(attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT))
    g_os->SetFileAttributesA(path, attributes & ~(u32)OS_FILE_ATTRIBUTE_READONLY);
  if (directory ? g_os->RemoveDirectoryA(path) : g_os->DeleteFileA(path)) return kRemoveDone;
  u32 error = g_os->GetLastError();  // nothing may come between the call and this
  return isGoneError(error) ? kRemoveDone : kRemoveFailed;
}

}  // namespace

PathVerdict CheckPath(const char* path, bool ownFolder) {
  Expected x;
  PathVerdict verdict = prepareCheck(path, ownFolder, &x);
  if (verdict != kPathOurs || x.byAttributes) return verdict;
  OsHandle h = openItem(path, OS_FILE_READ_ATTRIBUTES);
  if (h == OS_INVALID_HANDLE) return isGoneError(g_os->GetLastError()) ? kPathGone : kPathRefused;
  verdict = isExpected(h, x) ? kPathOurs : kPathRefused;
  g_os->CloseHandle(h);
  return verdict;
}

RemoveResult RemoveCheckedPath(const char* path, bool directory) {
  if (!handleCallsAvailable()) return removeByPath(path, directory);
  // The handle that is checked is the one the changes go through, so a
  // folder swapped for a link after the check leads nowhere: the object
  // changed is the one whose real path was compared. The open asks what
  // DeleteFileA and RemoveDirectoryA ask (the deletion, with every kind of
  // sharing), so it fails where they fail, with their errors; the attribute
  // change before it is then still made, as the calls by path make it.
  Expected x;
  // The item is opened first: one already gone then costs its open alone,
  // and its error is the one the call by path would give.
  if (prepareCheck(path, false, &x, false) == kPathRefused) return kRemoveRefused;
  u32 access = OS_DELETE | OS_FILE_READ_ATTRIBUTES | OS_FILE_WRITE_ATTRIBUTES;
  OsHandle h = openItem(path, access);
  u32 refusal = 0;  // why the deletion cannot be had, in the calls' own terms
  if (h == OS_INVALID_HANDLE) {
    refusal = g_os->GetLastError();
    // Granted the deletion but not the attributes (an ACL may say so): the
    // call by path would still delete it.
    if (refusal == OS_ERROR_ACCESS_DENIED) {
      access = OS_DELETE | OS_FILE_READ_ATTRIBUTES;
      h = openItem(path, access);
      refusal = h != OS_INVALID_HANDLE ? 0 : g_os->GetLastError();
    }
    if (h == OS_INVALID_HANDLE && !isGoneError(refusal)) {
      access = OS_FILE_READ_ATTRIBUTES | OS_FILE_WRITE_ATTRIBUTES;
      h = openItem(path, access);
    }
    if (h == OS_INVALID_HANDLE) return isGoneError(refusal) ? kRemoveDone : kRemoveFailed;
  }
  RemoveResult result = kRemoveFailed;
  if (baseFinal(x.base, x.baseReal) != kPathOurs || !isExpected(h, x)) {
    result = kRemoveRefused;
  } else {
    OsFileInformation info;
    bool known = g_os->GetFileInformationByHandle(h, &info) != 0;
    u32 attributes = known ? info.dwFileAttributes : 0;
    // A listed link goes as the link; its attributes are left alone. Only
    // the read-only bit stands in a deletion's way.
    if ((attributes & OS_FILE_ATTRIBUTE_READONLY) && !(attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT) &&
        (access & OS_FILE_WRITE_ATTRIBUTES)) {
      OsFileBasicInfo basic;
      memset(&basic, 0, sizeof basic);  // times of 0 stay as they are
      u32 left = attributes &
                 ~(u32)(OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_DIRECTORY | OS_FILE_ATTRIBUTE_REPARSE_POINT);
      basic.FileAttributes = left ? left : OS_FILE_ATTRIBUTE_NORMAL;  // 0 would change nothing
      g_os->SetFileInformationByHandle(h, OS_FILE_BASIC_INFO, &basic, sizeof basic);
    }
    // DeleteFileA refuses a folder (5) and RemoveDirectoryA a file (267);
    // one whose kind cannot be told is left as well.
    bool rightKind = known && ((attributes & OS_FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
    OsFileDispositionInfo disposition = {1};
    if (!refusal && rightKind &&
        (g_os->SetFileInformationByHandle(h, OS_FILE_DISPOSITION_INFO, &disposition, sizeof disposition) ||
         isGoneError(g_os->GetLastError())))
      result = kRemoveDone;
  }
  // A deletion takes place as the handle closes.
  g_os->CloseHandle(h);
  return result;
}

bool HandleChangesAvailable() { return handleCallsAvailable(); }

bool HoldsListedObject(const char* path, OsHandle handle) {
  // Without the real path (before Vista) the check is by attributes, which
  // says nothing of a handle.
  Expected x;
  if (prepareCheck(path, false, &x, false) != kPathOurs || x.byAttributes) return false;
  return baseFinal(x.base, x.baseReal) == kPathOurs && isExpected(handle, x);
}
