// State shared by the fake OS's source files. Tests use os/fake.h instead.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "os/testing/fake.h"

namespace fake {

struct Node {
  std::string name;  // as first created
  bool directory = false;
  u32 attributes = OS_FILE_ATTRIBUTE_ARCHIVE;
  std::string bytes;
  OsFileTime writeTime = {0x5B3A0000u, 0x01D00000u};
  bool hasVersion = false;
  u32 versionMS = 0, versionLS = 0;
  bool program = false;
  u32 exitCode = 0;
  u32 readLimit = 0xFFFFFFFFu;  // most bytes one ReadFile delivers
  // Deleted while handles that share deletion were open: still visible
  // (and still filling its directory) until the last of them closes.
  bool deletePending = false;
  // A symbolic link or junction: the normalised path it points to. Its own
  // attributes carry FILE_ATTRIBUTE_REPARSE_POINT.
  std::string linkTarget;
  // Access rights an open of it is refused (5), as an ACL would refuse them.
  u32 deniedAccess = 0;
};

enum HandleKind { kFileHandle, kMutexHandle, kProcessHandle, kThreadHandle };

struct HandleObject {
  HandleKind kind;
  std::string key;     // file: normalised path; mutex: name; process: program
  std::string opened;  // file: the path as the caller gave it
  u32 access = 0;
  u32 share = 0;
  u32 position = 0;
  bool external = false;  // held by "another process"
  u32 exitCode = 0;
};

struct RegValueData {
  std::string name;
  u32 type = OS_REG_SZ;
  std::string data;
};

struct RegNode {
  std::string name;
  std::map<std::string, RegValueData> values;               // by folded name
  std::map<std::string, std::unique_ptr<RegNode>> subkeys;  // by folded name
  u32 denied = 0;
};

struct RegHandle {
  int root;
  std::string path;  // folded, without root
  u32 access;
};

struct WindowState {
  Window window;
};

struct Machine {
  // system
  std::string commandLine;
  std::string modulePath;
  std::u16string modulePathWide;  // empty: the ANSI path widened
  u32 platform = OS_VER_PLATFORM_WIN32_NT;
  bool versionFails = false;
  std::string windowsDirectory;
  std::map<std::string, std::string> shortPaths;
  bool moveFileFails = false;
  u32 moveFileError = OS_ERROR_ACCESS_DENIED;
  std::vector<std::string> pending;
  std::string currentDirectory;
  std::set<std::string> heldMutexes;
  std::vector<std::string> createdMutexes;
  u32 lastError = 0;
  bool finalPathsMissing = false;
  bool handleChangesMissing = false;  // SetFileInformationByHandle alone
  std::string
      leadBytes;  // the ANSI code page's lead bytes; none in 1252  // as before Vista: no GetFinalPathNameByHandleA

  // files
  std::map<std::string, Node> nodes;  // by normalised path
  // The file a ReadFile read last: a file written to the very same bytes
  // takes its version resource, which in a real file lies in the bytes.
  std::string lastReadKey;
  std::map<uintptr_t, HandleObject> handles;
  uintptr_t nextHandle = 0x1000;

  // processes
  std::vector<ProcessStart> starts;
  std::deque<std::vector<OsMsg>> waitWakes;  // what each wake-up brings
  bool waitFails = false;
  bool exitCodeFails = false;
  std::vector<WaitCall> waits;

  // registry
  RegNode roots[4];
  std::map<uintptr_t, RegHandle> keys;
  uintptr_t nextKey = 0x10000;

  // user interface
  std::deque<int> boxAnswers;
  std::vector<MessageBoxShown> boxes;
  std::deque<intptr_t> dialogAnswers;
  std::vector<DialogShown> dialogs;
  std::vector<Window> windows;
  bool createDialogFails = false;
  std::deque<OsMsg> queue;
  uintptr_t closeCode = 1;
  int waitMessageCalls = 0;
  std::function<void(const std::string&)> hook;
};

Machine& M();

// Normalised form of a path: absolute, backslashes, upper case, no trailing
// backslash except on a drive root ("C:\").
std::string NormalisePath(const std::string& path);
std::string ParentOf(const std::string& normalised);
std::string Fold(const std::string& text);
// The key a normalised path reaches: every link on the way is followed, the
// last component's only when `followLast`.
std::string Resolve(const std::string& normalised, bool followLast);

void Note(const std::string& line);  // the call's account: to the journal and the hook

// The fake's code page: bytes 0 to 255 are the first 256 UTF-16 units, as in
// Latin-1. A wide path names the file whose ANSI path is its narrow form:
// each unit below 256 as its byte, any other as its UTF-8 bytes, so a
// folder the code page cannot write still has a name in the file system.
std::string NarrowOf(const OsWideChar* wide);
std::u16string WidenOf(const std::string& ansi);

// CreateFileA's work, its account given under `call`.
OsHandle OpenFile(const char* call, const char* path, u32 access, u32 share, u32 creation, u32 flags);

// After a file handle has gone: drops the node if its deletion was waiting
// for the last handle.
void FinishPendingDelete(const std::string& key);

// The table's entries, one family per file.
#define FAKE_DECLARE(ret, name, params, args, fault) ret Fake##name params;
OS_CALLS(FAKE_DECLARE, 0)
#undef FAKE_DECLARE

void ResetFiles();
void ResetRegistry();
void ResetUi();

}  // namespace fake
