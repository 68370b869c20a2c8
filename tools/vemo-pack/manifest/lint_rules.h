// The checks of lint that know what the uninstaller's rules do to a
// machine: each takes one item of the manifest as text (UTF-8) with its
// JSON path and adds what it finds, so that they hold whatever reads the
// manifest into items.
#pragma once

#include <string>
#include <vector>

#include "manifest/manifest.h"

namespace vp {

enum class PathKind { shared, file, directory, backupCopy, backupTarget };

// A path that Windows reads otherwise than it is written: a "." or ".."
// component, a reserved device name in any component, a trailing backslash
// on anything but a directory, a name ending in a dot or a space. Errors;
// true when one was found.
bool CheckPathComponents(const std::string& jsonPath, const std::string& text, PathKind kind,
                         std::vector<Problem>& out);

// A directory that is a system or shell folder: an error.
bool CheckDirectoryNotSystem(const std::string& jsonPath, const std::string& text, std::vector<Problem>& out);

// A file in the folders of Windows that other programs load files from: a
// warning, as it is deleted outright.
void CheckWindowsFile(const std::string& jsonPath, const std::string& text, std::vector<Problem>& out);

// A file that an elevated run trusts (a backup copy, the pre-removal
// program, the uninstaller) outside the folders only administrators may
// change: a warning naming what a user could make the run do.
enum class TrustedFile { backupCopy, preRemovalProgram, uninstaller };
void CheckProtectedPlace(const std::string& jsonPath, const std::string& text, TrustedFile what,
                         const std::string& target, std::vector<Problem>& out);

// The pre-removal program: a full path of a program Windows starts by its
// name alone, and no arguments. An error; true when found.
bool CheckPreRemovalProgram(const std::string& jsonPath, const std::string& text, std::vector<Problem>& out);

// The product's name: the single-instance lock is named after it.
void CheckProductName(const std::string& jsonPath, const std::string& text, std::vector<Problem>& out);

// One registry key record: `root` in the package's order, `below` the key's
// names below the root joined by backslashes (its own name last), `depth`
// 1 for a key directly under its root, `flag` its delete flag (1 deletes,
// 0 keeps, -1 unknown).
struct KeyAt {
  const std::string& jsonPath;  // of the key's record; its name and flag are ".name" and ".delete"
  int root = 0;
  std::string below;
  std::string name;
  unsigned depth = 1;
  int flag = -1;
};
// A key name that repeats a root, a "/" in a name, a key other programs
// share marked for deletion. False when the key's place in the registry is
// not what the manifest seems to say (its subkeys are then not judged).
bool CheckKey(const KeyAt& key, std::vector<Problem>& out);

// The note lint gives once for a manifest that marks keys for deletion.
extern const char kKeyDeletionNote[];

}  // namespace vp
