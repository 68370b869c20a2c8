// The dry run's registry: values and keys deleted, counts written, and
// what later reads and enumerations see after that.
#include <string.h>

#include <map>
#include <set>

#include "preview/dry_run_layer.h"
#include "package/format.h"

namespace vp {
namespace dry {

namespace {

// Windows limits a key name to 255 characters, so a buffer of this size holds any name the
// enumeration returns.
const u32 kNameBytes = 1024;

// The two flags are not both true at once: setting a value clears deleted, and deleting it clears
// hasDword.
struct ValueState {
  bool deleted = false;
  bool hasDword = false;
  u32 dword = 0;
};

// Kept for each handle because the later calls get only the handle, while the events and the
// overlay go by path.
struct KeyInfo {
  std::string path;  // as the walk names it: root, then each name
  u32 access;
};

// The overlay: the keys and values the run has deleted or set, and the
// keys it holds open.
struct Registry {
  // Holds just the keys deleted themselves; keyDeleted finds what lies below them by climbing.
  std::set<std::string> deletedKeys;         // folded key paths
  // The NUL keeps key and name apart, as a name may itself contain a backslash.
  std::map<std::string, ValueState> values;  // folded key path, NUL, folded name
  std::map<OsKey, KeyInfo> keys;
};

Registry& R() {
  static Registry* registry = new Registry();
  return *registry;
}

// The predefined roots are compared first, as no open call puts them in the map. Any other handle
// the map lacks gives "?".
std::string keyPath(OsKey key) {
  for (u32 r = 0; r < format::kRootCount; ++r)
    if (key == format::RootKey(r)) return format::kRootNames[r];
  auto it = R().keys.find(key);
  return it == R().keys.end() ? "?" : it->second.path;
}

// A handle that was not opened through the dry run, such as a root, counts as having full access.
u32 keyAccess(OsKey key) {
  auto it = R().keys.find(key);
  return it == R().keys.end() ? OS_KEY_ALL_ACCESS : it->second.access;
}

std::string join(const std::string& parent, const char* sub) { return sub && *sub ? parent + "\\" + sub : parent; }

// True when the key or any key above it was deleted. With a\b in the set, a\b\c is not found
// itself, is cut to a\b and is found there; a path without a backslash left ends the search.
bool keyDeleted(const std::string& path) {
  std::string f = Folded(path);
  for (;;) {
    if (R().deletedKeys.count(f)) return true;
    size_t slash = f.find_last_of('\\');
    if (slash == std::string::npos) return false;
    f.resize(slash);
  }
}

// A null name and an empty one give the same entry: both mean the key's default value.
std::string valueKey(const std::string& keyPathText, const char* name) {
  return Folded(keyPathText) + '\0' + Folded(Text(name));
}

// The index-th subkey of the open key that the run has not deleted.
long enumerateLeft(OsKey key, const std::string& path, u32 index, std::string& found) {
  char name[kNameBytes];
  u32 left = 0;
  // i counts the machine's subkeys and left those that survive. With A, B, C on the machine, B
  // deleted and index 1, A raises left to 1, B is skipped and C is the answer.
  for (u32 i = 0;; ++i) {
    // Set anew on each pass, because the call overwrites it with the length of the name it
    // returned.
    u32 bytes = kNameBytes;
    long r = L().base->RegEnumKeyExA(key, i, name, &bytes, nullptr, nullptr, nullptr, nullptr);
    if (r != OS_ERROR_SUCCESS) return r == OS_ERROR_NO_MORE_ITEMS ? (long)OS_ERROR_NO_MORE_ITEMS : r;
    std::string n(name, bytes);
    if (R().deletedKeys.count(Folded(path + "\\" + n))) continue;
    if (left++ == index) {
      found = n;
      return OS_ERROR_SUCCESS;
    }
  }
}

long DryRegOpenKeyExA(OsKey key, const char* sub, u32 options, u32 access, OsKey* result) {
  std::string path = join(keyPath(key), sub);
  long r;
  // The machine still holds a key the run deleted, so the real call would succeed; the overlay has
  // to answer first.
  if (keyDeleted(path)) {
    r = OS_ERROR_FILE_NOT_FOUND;
  } else {
    L().ownError = false;
    r = L().base->RegOpenKeyExA(key, sub, options, access, result);
  }
  // The handle is a real one, opened with the access asked for, so a denial here is the machine's
  // own. Assigning replaces what an earlier handle of the same number left behind.
  if (r == OS_ERROR_SUCCESS) R().keys[*result] = KeyInfo{path, access};
  Record(Event::kOpenKey, path, "", r, access);
  return r;
}

long DryRegCloseKey(OsKey key) {
  auto it = R().keys.find(key);
  if (it == R().keys.end()) return L().base->RegCloseKey(key);
  Record(Event::kCloseKey, it->second.path, "", 0);
  // Forgotten before the real close, after which Windows may give the same handle to another key.
  R().keys.erase(it);
  return L().base->RegCloseKey(key);
}

long DryRegQueryValueExA(OsKey key, const char* name, u32* reserved, u32* type, uint8_t* data, u32* bytes) {
  std::string path = keyPath(key);
  auto it = R().values.find(valueKey(path, name));
  long r;
  // The overlay goes before the machine, which still has the old value.
  if (it != R().values.end() && (it->second.deleted || it->second.hasDword)) {
    if (it->second.deleted) {
      r = OS_ERROR_FILE_NOT_FOUND;
    } else {
      if (type) *type = OS_REG_DWORD;
      r = OS_ERROR_SUCCESS;
      // As in Windows, a null buffer asks for the size alone and succeeds, while one under 4 bytes
      // gets OS_ERROR_MORE_DATA.
      if (data && bytes && *bytes >= 4)
        memcpy(data, &it->second.dword, 4);
      else if (data)
        r = OS_ERROR_MORE_DATA;
      // Written last, since the test above needs the caller's own size.
      if (bytes) *bytes = 4;
    }
  } else {
    r = L().base->RegQueryValueExA(key, name, reserved, type, data, bytes);
  }
  u32 read = 0;
  if (r == OS_ERROR_SUCCESS && data && bytes && *bytes >= 4) memcpy(&read, data, 4);
  Record(Event::kQueryValue, path, Text(name), r, read);
  return r;
}

long DryRegSetValueExA(OsKey key, const char* name, u32, u32 type, const uint8_t* data, u32 bytes) {
  std::string path = keyPath(key);
  u32 dword = 0;
  if (data && bytes >= 4) memcpy(&dword, data, 4);
  // No real write is tried: the access the key was opened with decides, and success goes into the
  // overlay.
  long r = keyAccess(key) & OS_KEY_SET_VALUE ? OS_ERROR_SUCCESS : OS_ERROR_ACCESS_DENIED;
  if (r == OS_ERROR_SUCCESS) {
    ValueState& v = R().values[valueKey(path, name)];
    v.deleted = false;
    v.hasDword = type == OS_REG_DWORD && bytes == 4;
    v.dword = dword;
  }
  Record(Event::kSetValue, path, Text(name), r, dword);
  return r;
}

long DryRegDeleteValueA(OsKey key, const char* name) {
  std::string path = keyPath(key);
  std::string vk = valueKey(path, name);
  auto it = R().values.find(vk);
  long r;
  if (!(keyAccess(key) & OS_KEY_SET_VALUE)) {
    r = OS_ERROR_ACCESS_DENIED;
  } else if (it != R().values.end() && it->second.deleted) {
    r = OS_ERROR_FILE_NOT_FOUND;
  } else if (it != R().values.end() && it->second.hasDword) {
    r = OS_ERROR_SUCCESS;
  } else {
    // Asks for the size only, to learn whether the machine has the value; nothing is read or
    // deleted.
    u32 size = 0;
    r = L().base->RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size);
    if (r == OS_ERROR_MORE_DATA) r = OS_ERROR_SUCCESS;
  }
  if (r == OS_ERROR_SUCCESS) {
    ValueState& v = R().values[vk];
    v.deleted = true;
    v.hasDword = false;
  }
  Record(Event::kDeleteValue, path, Text(name), r);
  return r;
}

long DryRegEnumKeyExA(OsKey key, u32 index, char* name, u32* nameBytes, u32*, char*, u32*, OsFileTime*) {
  std::string path = keyPath(key);
  std::string found;
  long r = enumerateLeft(key, path, index, found);
  if (r == OS_ERROR_SUCCESS) {
    // The name needs room for its closing NUL: five characters take a buffer of at least 6.
    if (!nameBytes || *nameBytes <= found.size()) {
      r = OS_ERROR_MORE_DATA;
    } else {
      memcpy(name, found.c_str(), found.size() + 1);
      *nameBytes = (u32)found.size();
    }
  }
  Record(Event::kEnumKey, path, found, r);
  return r;
}

long DryRegDeleteKeyA(OsKey key, const char* sub) {
  std::string path = join(keyPath(key), sub);
  long r;
  if (keyDeleted(path)) {
    r = OS_ERROR_FILE_NOT_FOUND;
  } else {
    OsKey probe = nullptr;
    // Goes straight to the real table, so the probe leaves no event and no entry in the handle
    // map. Asking for delete access brings out the refusal a real deletion would meet.
    r = L().base->RegOpenKeyExA(key, sub, 0, kAccessDelete | OS_KEY_ENUMERATE_SUB_KEYS, &probe);
    if (r == OS_ERROR_SUCCESS) {
      // Subkeys the run has already deleted do not count, so a tree deleted from the bottom up
      // succeeds at each level.
      std::string left;
      // Windows NT deletes only a key without subkeys.
      if (enumerateLeft(probe, path, 0, left) == OS_ERROR_SUCCESS) r = OS_ERROR_ACCESS_DENIED;
      L().base->RegCloseKey(probe);
    }
  }
  if (r == OS_ERROR_SUCCESS) R().deletedKeys.insert(Folded(path));
  Record(Event::kDeleteKey, path, "", r);
  return r;
}

}  // namespace

void InstallRegistryCalls(OsTable& t) {
  // Handles and deletions of an earlier run must not show in this one.
  R() = Registry();
  t.RegOpenKeyExA = DryRegOpenKeyExA;
  t.RegCloseKey = DryRegCloseKey;
  t.RegQueryValueExA = DryRegQueryValueExA;
  t.RegSetValueExA = DryRegSetValueExA;
  t.RegDeleteValueA = DryRegDeleteValueA;
  t.RegEnumKeyExA = DryRegEnumKeyExA;
  t.RegDeleteKeyA = DryRegDeleteKeyA;
}

}  // namespace dry
}  // namespace vp
