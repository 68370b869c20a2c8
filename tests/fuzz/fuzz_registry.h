// Two registries for the fuzz targets of the registry walk, each a table of
// OS calls over the in-memory Windows: the walk's memory blocks stay the
// fake's (and so are counted), its registry calls are answered here without
// allocating anything, so that one input costs microseconds, not the
// milliseconds the fake's general registry takes per walk under the
// sanitizers.
//
// SmallRegistry: keys with one-letter names (A, B, C) down to three levels
// under each root, values named "", A, B and C, per-key access denial, handles,
// the NT rules the walk relies on. Its whole state is one plain record, saved
// and restored by copying.
//
// RecordingRegistry: every key exists and every call succeeds; the calls are
// written down as text, so that the walk says which keys, values and
// deletions it read out of the section.
#pragma once

#include <string.h>

#include <string>

#include "os/testing/fake.h"
#include "os/os.h"

namespace fuzzreg {

const long kKeyDeleted = OS_ERROR_KEY_DELETED;
const long kBadPathname = OS_ERROR_BAD_PATHNAME;
const u32 kKeySetValue = 0x2, kKeyEnumerate = 0x8;
const int kRoots = 4, kNodes = 64, kHandles = 1024;

// A node is its path of up to three letters, two bits each (0: none).
inline int Depth(int id) { return (id & 3 ? 1 : 0) + (id & 12 ? 1 : 0) + (id & 48 ? 1 : 0); }
inline int Letter(char c) {
  c = (char)(c & ~0x20);
  return c == 'A' ? 1 : c == 'B' ? 2 : c == 'C' ? 3 : 0;
}
inline int Child(int id, int letter) { return id | (letter << (2 * Depth(id))); }

struct State {
  uint8_t exists[kRoots][kNodes];
  uint8_t values[kRoots][kNodes];  // bit 0: the default value, bits 1..3: A, B, C
  u32 denied[kRoots][kNodes];
};

struct Handle {
  bool used;
  int root, node;
  u32 access;
};

struct Small {
  State state;
  Handle handles[kHandles];
  int freeSlots[kHandles];  // a stack of the slots not in use
  int open, mostOpen;
  int calls[8];  // open, delete value, enumerate, delete key, close, other
  int deletesOfKeysWithSubkeys;
  u32 enumBufferBytes;  // the length passed in by the last RegEnumKeyExA
};

inline Small& S() {
  static Small s;
  return s;
}

inline int RootOf(OsKey key) {
  uintptr_t v = (uintptr_t)key;
  return v >= 0x80000000u && v <= 0x80000003u ? (int)(v - 0x80000000u) : -1;
}

// The key a handle stands for; false for a handle that is not open.
inline bool Resolve(OsKey key, int& root, int& node, u32& access) {
  int r = RootOf(key);
  if (r >= 0) {
    root = r, node = 0, access = OS_KEY_ALL_ACCESS;
    return true;
  }
  uintptr_t i = (uintptr_t)key;
  if (i < 16 || i >= 16 + kHandles || !S().handles[i - 16].used) return false;
  const Handle& h = S().handles[i - 16];
  root = h.root, node = h.node, access = h.access;
  return true;
}

// Follows a relative path; -1 when it names a key that cannot be here.
// Empty parts are passed over, as Windows does.
inline int Follow(int node, const char* sub) {
  for (const char* p = sub ? sub : ""; *p;) {
    if (*p == '\\') {
      ++p;
      continue;
    }
    const char* end = strchr(p, '\\');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    int letter = n == 1 ? Letter(*p) : 0;
    if (!letter || Depth(node) == 3) return -1;
    node = Child(node, letter);
    p += n;
  }
  return node;
}

inline bool HasSubkey(int root, int node) {
  if (Depth(node) == 3) return false;
  for (int l = 1; l <= 3; ++l)
    if (S().state.exists[root][Child(node, l)]) return true;
  return false;
}

inline long SmallOpen(OsKey key, const char* sub, u32, u32 access, OsKey* result) {
  S().calls[0]++;
  *result = nullptr;
  int root, node;
  u32 baseAccess;
  if (!Resolve(key, root, node, baseAccess)) return OS_ERROR_INVALID_HANDLE;
  if (sub && sub[0] == '\\') return kBadPathname;
  node = Follow(node, sub);
  if (node < 0 || !S().state.exists[root][node]) return OS_ERROR_FILE_NOT_FOUND;
  if (S().state.denied[root][node] & access) return OS_ERROR_ACCESS_DENIED;
  Small& s = S();
  if (s.open == kHandles) return OS_ERROR_NOT_ENOUGH_MEMORY;
  int i = s.freeSlots[kHandles - 1 - s.open];
  s.handles[i] = {true, root, node, access};
  if (++s.open > s.mostOpen) s.mostOpen = s.open;
  *result = (OsKey)(uintptr_t)(16 + i);
  return OS_ERROR_SUCCESS;
}

inline long SmallDeleteValue(OsKey key, const char* name) {
  S().calls[1]++;
  int root, node;
  u32 access;
  if (!Resolve(key, root, node, access)) return OS_ERROR_INVALID_HANDLE;
  if (!(access & kKeySetValue)) return OS_ERROR_ACCESS_DENIED;
  if (!S().state.exists[root][node]) return kKeyDeleted;
  int bit = !name || !name[0] ? 0 : name[1] ? -1 : Letter(name[0]) ? Letter(name[0]) : -1;
  if (bit < 0 || !(S().state.values[root][node] & (1 << bit))) return OS_ERROR_FILE_NOT_FOUND;
  S().state.values[root][node] &= (uint8_t) ~(1 << bit);
  return OS_ERROR_SUCCESS;
}

inline long SmallEnum(OsKey key, u32 index, char* name, u32* nameBytes, u32*, char*, u32*, OsFileTime*) {
  S().calls[2]++;
  S().enumBufferBytes = nameBytes ? *nameBytes : 0;
  int root, node;
  u32 access;
  if (!Resolve(key, root, node, access)) return OS_ERROR_INVALID_HANDLE;
  if (!(access & kKeyEnumerate)) return OS_ERROR_ACCESS_DENIED;
  if (!S().state.exists[root][node]) return kKeyDeleted;
  u32 seen = 0;
  for (int l = 1; l <= 3 && Depth(node) < 3; ++l) {
    if (!S().state.exists[root][Child(node, l)] || seen++ != index) continue;
    if (!nameBytes || *nameBytes < 2) return OS_ERROR_MORE_DATA;
    name[0] = (char)('A' + l - 1);
    name[1] = 0;
    *nameBytes = 1;
    return OS_ERROR_SUCCESS;
  }
  return OS_ERROR_NO_MORE_ITEMS;
}

inline long SmallDeleteKey(OsKey key, const char* sub) {
  S().calls[3]++;
  int root, node;
  u32 access;
  if (!Resolve(key, root, node, access)) return OS_ERROR_INVALID_HANDLE;
  if (!sub) return OS_ERROR_INVALID_PARAMETER;
  if (sub[0] == '\\') return kBadPathname;
  node = Follow(node, sub);
  if (node == 0) return OS_ERROR_ACCESS_DENIED;  // a root key refuses
  if (node < 0 || !S().state.exists[root][node]) return OS_ERROR_FILE_NOT_FOUND;
  if (HasSubkey(root, node)) {
    S().deletesOfKeysWithSubkeys++;
    return OS_ERROR_ACCESS_DENIED;  // NT keeps a key that has subkeys
  }
  S().state.exists[root][node] = 0;
  S().state.values[root][node] = 0;
  return OS_ERROR_SUCCESS;
}

inline long SmallClose(OsKey key) {
  S().calls[4]++;
  if (RootOf(key) >= 0) return OS_ERROR_SUCCESS;
  uintptr_t i = (uintptr_t)key;
  if (i < 16 || i >= 16 + kHandles || !S().handles[i - 16].used) return OS_ERROR_INVALID_HANDLE;
  Small& s = S();
  s.handles[i - 16].used = false;
  s.freeSlots[kHandles - s.open] = (int)(i - 16);
  s.open--;
  return OS_ERROR_SUCCESS;
}

inline OsTable SmallTable() {
  OsTable t = g_fakeOs;
  t.RegOpenKeyExA = SmallOpen;
  t.RegDeleteValueA = SmallDeleteValue;
  t.RegEnumKeyExA = SmallEnum;
  t.RegDeleteKeyA = SmallDeleteKey;
  t.RegCloseKey = SmallClose;
  return t;
}

// The machine the walk meets: HKCR, HKCU and HKLM alike, some keys refusing.
inline const State& Machine() {
  static State m;
  static bool built = false;
  if (built) return m;
  built = true;
  memset(&m, 0, sizeof m);
  auto id = [](const char* path) { return Follow(0, path); };
  for (int r = 0; r < kRoots; ++r) m.exists[r][0] = 1;
  for (int r = 0; r < 3; ++r) {
    for (const char* k : {"A", "A\\B", "A\\B\\C", "A\\C", "B", "B\\A", "C", "C\\A"}) m.exists[r][id(k)] = 1;
    m.values[r][id("A")] = 1 | 2;  // the default value and A
    m.values[r][id("A\\B")] = 4;
    m.values[r][id("B")] = 2;
  }
  m.denied[1][id("B")] = OS_KEY_WRITE & ~OS_KEY_READ;
  m.denied[1][id("C")] = OS_KEY_ALL_ACCESS;
  m.denied[2][id("A\\B")] = OS_KEY_WRITE & ~OS_KEY_READ;
  return m;
}

// A fresh machine with nothing open and nothing counted.
inline void Reset() {
  Small& s = S();
  s.state = Machine();
  // Every key of the last walk was closed (the targets check it), so the
  // slots are all free; only their order may differ.
  if (s.open != 0 || !s.freeSlots[0]) {
    memset(s.handles, 0, sizeof s.handles);
    for (int i = 0; i < kHandles; ++i) s.freeSlots[i] = kHandles - 1 - i;
  }
  s.open = s.mostOpen = 0;
  memset(s.calls, 0, sizeof s.calls);
  s.deletesOfKeysWithSubkeys = 0;
  s.enumBufferBytes = 0;
}

inline bool SameState(const State& a, const State& b) { return memcmp(&a, &b, sizeof a) == 0; }

// --- the recording registry

struct Recorder {
  std::string trace;
  uintptr_t next = 16;
  int open = 0, mostOpen = 0;
};

inline Recorder& R() {
  static Recorder r;
  return r;
}

// One call: its kind, the key's number and the name, if any. Compact, as
// the fuzzer writes and compares these for every input.
inline void Line(std::string& t, char what, uintptr_t key, const char* name, size_t nameLength) {
  t += what;
  t.append((const char*)&key, sizeof key);
  if (name) t.append(name, nameLength);
  t += '\0';
}

inline void Note(char what, OsKey key, const char* name) {
  Line(R().trace, what, (uintptr_t)key, name, name ? strlen(name) : 0);
}

inline long RecordOpen(OsKey key, const char* sub, u32, u32, OsKey* result) {
  *result = (OsKey)R().next++;
  if (++R().open > R().mostOpen) R().mostOpen = R().open;
  Note('o', key, sub);
  return OS_ERROR_SUCCESS;
}
inline long RecordDeleteValue(OsKey key, const char* name) {
  Note('v', key, name);
  return OS_ERROR_SUCCESS;
}
inline long RecordEnum(OsKey key, u32, char*, u32* nameBytes, u32*, char*, u32*, OsFileTime*) {
  Note(nameBytes && *nameBytes == OS_MAX_PATH ? 'e' : '?', key, nullptr);
  return OS_ERROR_NO_MORE_ITEMS;
}
inline long RecordDeleteKey(OsKey key, const char* sub) {
  Note('d', key, sub);
  return OS_ERROR_SUCCESS;
}
inline long RecordClose(OsKey key) {
  R().open--;
  Note('c', key, nullptr);
  return OS_ERROR_SUCCESS;
}

inline OsTable RecordingTable() {
  OsTable t = g_fakeOs;
  t.RegOpenKeyExA = RecordOpen;
  t.RegDeleteValueA = RecordDeleteValue;
  t.RegEnumKeyExA = RecordEnum;
  t.RegDeleteKeyA = RecordDeleteKey;
  t.RegCloseKey = RecordClose;
  return t;
}

inline void ResetRecorder() {
  R().trace.clear();
  R().next = 16;
  R().open = R().mostOpen = 0;
}

}  // namespace fuzzreg
