// The machine under an OS contract check: the fake on the host, the real
// Wine prefix in the Win32 tree. Every check in contract_*.cpp sets up its
// files and keys through these routines and then calls g_os, so the same
// source holds the fake to Windows' behaviour.
#pragma once

#include <stdint.h>

#include <string>

#include "os/os.h"

namespace contract {

// A fresh, empty scratch area for the current check: on the fake the whole
// machine is reset; under Wine a new directory and a new registry key.
void Fresh();
// The scratch directory (a Windows path, no trailing backslash).
std::string Dir();
// The scratch key's path under HKEY_CURRENT_USER (no leading backslash).
std::string ScratchKey();

void MakeDirectory(const std::string& path);
void MakeFile(const std::string& path, const std::string& bytes = "", u32 attributes = OS_FILE_ATTRIBUTE_ARCHIVE);
bool Exists(const std::string& path);
// Holds the file or directory open for reading with this share mode until
// ReleaseHold; returns an id, 0 when it cannot be opened.
int HoldOpen(const std::string& path, u32 shareMode);
void ReleaseHold(int id);
// The file's last-write time, exact to the 100 ns.
void SetWriteTime(const std::string& path, OsFileTime time);
// A DLL whose version resource gives this file version (dwFileVersionMS,
// dwFileVersionLS). Under Wine a copy of one of the libraries the build
// makes, so only 1.2.3.4 and 65535.32768.1.0 exist there.
void MakeVersionedDll(const std::string& path, u32 ms, u32 ls);
// A DLL without any version resource.
void MakeUnversionedDll(const std::string& path);
// A program in Dir() that ends at once with this exit code; returns its
// path. Under Wine a copy of the test program that reads the code from its
// own name, which is therefore `name` + "_" + the code + ".exe".
std::string MakeProgram(const std::string& name, u32 exitCode);
// True on Wine, for the few checks where Wine is known to differ from
// Windows; the fake plays Windows.
bool UnderWine();

void MakeKey(OsKey root, const std::string& path);
void SetDword(OsKey root, const std::string& path, const std::string& name, u32 value);
// A value of any type holding exactly these bytes.
void SetValue(OsKey root, const std::string& path, const std::string& name, u32 type, const std::string& data);
bool KeyExists(OsKey root, const std::string& path);
void DeleteKeyTree(OsKey root, const std::string& path);
// Until the next Fresh(), opening the key with write rights is refused
// (KEY_READ alone still opens it); with `readToo` KEY_READ is refused as
// well. The key itself is created when missing.
void DenyKeyAccess(OsKey root, const std::string& path, bool readToo);

}  // namespace contract
