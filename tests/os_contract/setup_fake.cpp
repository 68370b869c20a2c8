#include "os/testing/fake.h"
#include "setup.h"

namespace contract {

void Fresh() {
  fake::Reset();
  fake::AddDirectory(Dir());
  fake::AddKey(OS_HKEY_CURRENT_USER, ScratchKey());
}

std::string Dir() { return "C:\\contract"; }
std::string ScratchKey() { return "Software\\VemoContract"; }

void MakeDirectory(const std::string& path) { fake::AddDirectory(path); }
void MakeFile(const std::string& path, const std::string& bytes, u32 attributes) {
  fake::AddFile(path, bytes, attributes);
}
bool Exists(const std::string& path) { return fake::Exists(path); }

int HoldOpen(const std::string& path, u32 shareMode) { return fake::HoldOpen(path, shareMode); }
void ReleaseHold(int id) { fake::ReleaseHold(id); }
bool UnderWine() { return false; }

void SetWriteTime(const std::string& path, OsFileTime time) { fake::SetWriteTime(path, time); }
void MakeVersionedDll(const std::string& path, u32 ms, u32 ls) {
  fake::AddFile(path, "MZ versioned");
  fake::SetVersion(path, ms, ls);
}
void MakeUnversionedDll(const std::string& path) { fake::AddFile(path, "MZ plain"); }
std::string MakeProgram(const std::string& name, u32 exitCode) {
  std::string path = Dir() + "\\" + name + "_" + std::to_string((i32)exitCode) + ".exe";
  fake::AddProgram(path, exitCode);
  return path;
}

void MakeKey(OsKey root, const std::string& path) { fake::AddKey(root, path); }
void SetDword(OsKey root, const std::string& path, const std::string& name, u32 value) {
  fake::SetDword(root, path, name, value);
}
void SetValue(OsKey root, const std::string& path, const std::string& name, u32 type, const std::string& data) {
  fake::SetValue(root, path, name, type, data);
}
bool KeyExists(OsKey root, const std::string& path) { return fake::KeyExists(root, path); }
void DeleteKeyTree(OsKey, const std::string&) {}  // Fresh() resets the whole fake registry
void DenyKeyAccess(OsKey root, const std::string& path, bool readToo) {
  // The bits Windows checks: KEY_SET_VALUE and KEY_CREATE_SUB_KEY are what
  // KEY_WRITE holds beyond KEY_READ.
  fake::DenyKey(root, path, readToo ? OS_KEY_ALL_ACCESS : OS_KEY_WRITE & ~OS_KEY_READ);
}

}  // namespace contract
