// The in-memory registry: four roots, keys, values, handles, denial.
#include <string.h>

#include <algorithm>

#include "os/testing/fake_internal.h"
#include "package/format.h"

namespace fake {

namespace {

using format::kRootNames;

int rootIndex(OsKey key) {
  uintptr_t v = (uintptr_t)key;
  if (v >= 0x80000000u && v <= 0x80000003u) return (int)(v - 0x80000000u);
  return -1;
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\\" + b;
}

RegNode* walk(int root, const std::string& path, bool create) {
  RegNode* node = &M().roots[root];
  std::vector<std::string> parts = split(path);
  if (root == 0) {
    // HKEY_CLASSES_ROOT is HKLM\Software\Classes, which always exists
    // (Wine does not merge HKCU\Software\Classes into it).
    node = &M().roots[2];
    for (const char* part : {"Software", "Classes"}) {
      std::unique_ptr<RegNode>& child = node->subkeys[Fold(part)];
      if (!child) {
        child = std::make_unique<RegNode>();
        child->name = part;
      }
      node = child.get();
    }
  }
  for (const std::string& part : parts) {
    std::string folded = Fold(part);
    auto it = node->subkeys.find(folded);
    if (it == node->subkeys.end()) {
      if (!create) return nullptr;
      auto child = std::make_unique<RegNode>();
      child->name = part;
      RegNode* raw = child.get();
      node->subkeys[folded] = std::move(child);
      node = raw;
    } else {
      node = it->second.get();
    }
  }
  return node;
}

// The key a handle stands for, with the access it was opened with.
bool resolve(OsKey key, int* root, std::string* path, u32* access) {
  int r = rootIndex(key);
  if (r >= 0) {
    *root = r;
    path->clear();
    *access = OS_KEY_ALL_ACCESS;
    return true;
  }
  auto it = M().keys.find((uintptr_t)key);
  if (it == M().keys.end()) return false;
  *root = it->second.root;
  *path = it->second.path;
  *access = it->second.access;
  return true;
}

// The key behind an open handle, for a call that needs `right` on it: its
// node, or null with the error the call returns (a handle of a key that
// was deleted meanwhile still resolves, but to nothing).
RegNode* openedKey(OsKey key, u32 right, long* error) {
  int root;
  std::string path;
  u32 access;
  if (!resolve(key, &root, &path, &access)) {
    *error = OS_ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (!(access & right)) {
    *error = OS_ERROR_ACCESS_DENIED;
    return nullptr;
  }
  RegNode* node = walk(root, path, false);
  if (!node) *error = OS_ERROR_KEY_DELETED;
  return node;
}

std::string show(OsKey key) {
  int r = rootIndex(key);
  if (r >= 0) return kRootNames[r];
  auto it = M().keys.find((uintptr_t)key);
  if (it == M().keys.end()) return "?";
  return std::string(kRootNames[it->second.root]) + "\\" + it->second.path;
}

std::string quoted(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

long noted(const std::string& what, long result) {
  Note(what + " = " + std::to_string(result));
  return result;
}

void dump(const RegNode& node, const std::string& path, std::vector<std::string>& out) {
  out.push_back(path + "\\");
  for (auto& v : node.values) {
    std::string hex;
    for (unsigned char c : v.second.data) {
      char b[4];
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    out.push_back(path + "\\\"" + v.second.name + "\" type=" + std::to_string(v.second.type) + " " + hex);
  }
  for (auto& k : node.subkeys) dump(*k.second, path + "\\" + k.second->name, out);
}

}  // namespace

void ResetRegistry() {
  for (int r = 0; r < 4; ++r) {
    M().roots[r].name = kRootNames[r];
    M().roots[r].values.clear();
    M().roots[r].subkeys.clear();
  }
  M().keys.clear();
}

void AddKey(OsKey root, const std::string& path) { walk(rootIndex(root), path, true); }

void SetValue(OsKey root, const std::string& path, const std::string& name, u32 type, const std::string& data) {
  RegNode* node = walk(rootIndex(root), path, true);
  RegValueData v;
  v.name = name;
  v.type = type;
  v.data = data;
  node->values[Fold(name)] = v;
}

void SetDword(OsKey root, const std::string& path, const std::string& name, u32 value) {
  SetValue(root, path, name, OS_REG_DWORD, std::string((const char*)&value, 4));
}

bool KeyExists(OsKey root, const std::string& path) { return walk(rootIndex(root), path, false) != nullptr; }

bool ValueExists(OsKey root, const std::string& path, const std::string& name) {
  RegNode* node = walk(rootIndex(root), path, false);
  return node && node->values.count(Fold(name));
}

std::string ValueData(OsKey root, const std::string& path, const std::string& name) {
  RegNode* node = walk(rootIndex(root), path, false);
  if (!node) return "";
  auto it = node->values.find(Fold(name));
  return it == node->values.end() ? "" : it->second.data;
}

u32 ValueDword(OsKey root, const std::string& path, const std::string& name) {
  std::string d = ValueData(root, path, name);
  u32 v = 0;
  memcpy(&v, d.data(), std::min<size_t>(4, d.size()));
  return v;
}

void DenyKey(OsKey root, const std::string& path, u32 deniedAccess) {
  walk(rootIndex(root), path, true)->denied = deniedAccess;
}

std::vector<std::string> DumpRegistry() {
  std::vector<std::string> out;
  // HKEY_CLASSES_ROOT's keys show under HKEY_LOCAL_MACHINE\Software\Classes.
  for (int r = 1; r < 4; ++r) dump(M().roots[r], kRootNames[r], out);
  return out;
}

// --- the calls

long FakeRegOpenKeyExA(OsKey key, const char* sub, u32 options, u32 access, OsKey* result) {
  (void)options;
  std::string what = "RegOpenKeyExA " + show(key) + " " + quoted(sub) + " " + std::to_string(access);
  int root;
  std::string base;
  u32 baseAccess;
  if (!resolve(key, &root, &base, &baseAccess)) return noted(what, OS_ERROR_INVALID_HANDLE);
  if (sub && sub[0] == '\\') return noted(what, (long)OS_ERROR_BAD_PATHNAME);
  std::string path = join(base, Fold(sub ? sub : ""));
  // Keys are stored by folded names; the path is kept folded as well.
  std::string folded;
  for (const std::string& part : split(path)) folded = join(folded, part);
  RegNode* node = walk(root, folded, false);
  if (!node) return noted(what, OS_ERROR_FILE_NOT_FOUND);
  if (node->denied & access) return noted(what, OS_ERROR_ACCESS_DENIED);
  uintptr_t id = M().nextKey;
  M().nextKey += 4;
  RegHandle h;
  h.root = root;
  h.path = folded;
  h.access = access;
  M().keys[id] = h;
  *result = (OsKey)id;
  return noted(what, OS_ERROR_SUCCESS);
}

long FakeRegQueryValueExA(OsKey key, const char* name, u32* reserved, u32* type, uint8_t* data, u32* bytes) {
  (void)reserved;
  std::string what = "RegQueryValueExA " + show(key) + " " + quoted(name);
  long error;
  RegNode* node = openedKey(key, OS_KEY_QUERY_VALUE, &error);
  if (!node) return noted(what, error);
  auto it = node->values.find(Fold(name ? name : ""));
  if (it == node->values.end()) return noted(what, OS_ERROR_FILE_NOT_FOUND);
  const RegValueData& v = it->second;
  if (type) *type = v.type;
  if (!bytes) return noted(what, data ? OS_ERROR_INVALID_PARAMETER : OS_ERROR_SUCCESS);
  u32 need = (u32)v.data.size();
  if (!data) {
    *bytes = need;
    return noted(what, OS_ERROR_SUCCESS);
  }
  if (*bytes < need) {
    *bytes = need;
    return noted(what, OS_ERROR_MORE_DATA);
  }
  memcpy(data, v.data.data(), need);
  *bytes = need;
  return noted(what, OS_ERROR_SUCCESS);
}

long FakeRegSetValueExA(OsKey key, const char* name, u32 reserved, u32 type, const uint8_t* data, u32 bytes) {
  (void)reserved;
  std::string what = "RegSetValueExA " + show(key) + " " + quoted(name) + " type=" + std::to_string(type);
  if (type == OS_REG_DWORD && bytes == 4 && data) {
    u32 v;
    memcpy(&v, data, 4);
    what += " " + std::to_string(v);
  }
  long error;
  RegNode* node = openedKey(key, OS_KEY_SET_VALUE, &error);
  if (!node) return noted(what, error);
  RegValueData v;
  v.name = name ? name : "";
  v.type = type;
  v.data.assign((const char*)data, data ? bytes : 0);
  std::string folded = Fold(v.name);
  auto it = node->values.find(folded);
  if (it != node->values.end()) v.name = it->second.name;
  node->values[folded] = v;
  return noted(what, OS_ERROR_SUCCESS);
}

long FakeRegDeleteValueA(OsKey key, const char* name) {
  std::string what = "RegDeleteValueA " + show(key) + " " + quoted(name);
  long error;
  RegNode* node = openedKey(key, OS_KEY_SET_VALUE, &error);
  if (!node) return noted(what, error);
  if (!node->values.erase(Fold(name ? name : ""))) return noted(what, OS_ERROR_FILE_NOT_FOUND);
  return noted(what, OS_ERROR_SUCCESS);
}

long FakeRegEnumKeyExA(OsKey key, u32 index, char* name, u32* nameBytes, u32* reserved, char* className,
                       u32* classBytes, OsFileTime* written) {
  (void)reserved;
  (void)className;
  (void)classBytes;
  (void)written;
  std::string what = "RegEnumKeyExA " + show(key) + " " + std::to_string(index);
  long error;
  RegNode* node = openedKey(key, OS_KEY_ENUMERATE_SUB_KEYS, &error);
  if (!node) return noted(what, error);
  if (index >= node->subkeys.size()) return noted(what, OS_ERROR_NO_MORE_ITEMS);
  auto it = node->subkeys.begin();
  std::advance(it, index);
  const std::string& n = it->second->name;
  if (!nameBytes || *nameBytes <= n.size()) return noted(what, OS_ERROR_MORE_DATA);
  memcpy(name, n.c_str(), n.size() + 1);
  *nameBytes = (u32)n.size();
  return noted(what, OS_ERROR_SUCCESS);
}

long FakeRegDeleteKeyA(OsKey key, const char* sub) {
  std::string what = "RegDeleteKeyA " + show(key) + " " + quoted(sub);
  int root;
  std::string base;
  u32 access;
  if (!resolve(key, &root, &base, &access)) return noted(what, OS_ERROR_INVALID_HANDLE);
  if (!sub) return noted(what, OS_ERROR_INVALID_PARAMETER);
  if (sub[0] == '\\') return noted(what, (long)OS_ERROR_BAD_PATHNAME);
  // The key is opened by its name first and then deleted, so an empty name
  // deletes the key of the handle itself; a root key refuses.
  std::vector<std::string> parts = split(join(base, Fold(sub)));
  if (parts.empty()) return noted(what, OS_ERROR_ACCESS_DENIED);
  std::string leaf = parts.back();
  parts.pop_back();
  std::string parentPath;
  for (const std::string& p : parts) parentPath = join(parentPath, p);
  RegNode* parent = walk(root, parentPath, false);
  if (!parent) return noted(what, OS_ERROR_FILE_NOT_FOUND);
  auto it = parent->subkeys.find(leaf);
  if (it == parent->subkeys.end()) return noted(what, OS_ERROR_FILE_NOT_FOUND);
  // Windows NT refuses a key that still has subkeys; the 95 family deletes
  // the whole tree.
  if (!it->second->subkeys.empty() && M().platform == OS_VER_PLATFORM_WIN32_NT)
    return noted(what, OS_ERROR_ACCESS_DENIED);
  parent->subkeys.erase(it);
  return noted(what, OS_ERROR_SUCCESS);
}

long FakeRegCloseKey(OsKey key) {
  if (rootIndex(key) >= 0) return OS_ERROR_SUCCESS;
  std::string what = "RegCloseKey " + show(key);
  if (!M().keys.erase((uintptr_t)key)) return noted(what, OS_ERROR_INVALID_HANDLE);
  return noted(what, OS_ERROR_SUCCESS);
}

int OpenKeys() { return (int)M().keys.size(); }

}  // namespace fake
