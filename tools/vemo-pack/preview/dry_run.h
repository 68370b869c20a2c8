// A dry run: an OS table over any other table that passes reads through and
// records every change instead of making it.
//
// The layer keeps an overlay of what it has "removed", "created" or "set",
// so that later reads (an emptied directory, an emptied key, a lowered
// count) see the machine as it would be by then. Whether a change would
// succeed is worked out from what the machine shows now, the way Windows
// decides it: a missing file gives 2 or 3, a read-only file 5, a file or
// directory that another process holds 32, a directory with something left
// in it 145, a value deleted through a read-only key handle 5.
//
// Not for the product: the books are std::string and std::vector.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "os/os.h"

namespace vp {

// What the layer asks of the machine beyond the table's own calls; each of
// these only looks.
struct Probes {
  // The path made absolute as the system would resolve it now.
  std::string (*absolutePath)(const char* path);
  // The names inside a directory (without "." and ".."); false when it
  // cannot be listed.
  bool (*listDirectory)(const char* path, std::vector<std::string>& names);
  // 0 when the path could be opened now with `access` while sharing
  // everything; otherwise the Windows error. Tells a file or directory that
  // another process holds (32) from one that can go.
  u32 (*tryOpen)(const char* path, u32 access, bool directory);
  // Whether MoveFileExA(path, NULL, MOVEFILE_DELAY_UNTIL_REBOOT) would succeed.
  bool (*canScheduleDeletion)();
  // Whether another process holds the named mutex.
  bool (*mutexHeld)(const char* name);
  // Whether the system already holds a request to delete the file at the
  // next start (MoveFileExA with MOVEFILE_DELAY_UNTIL_REBOOT); null: never.
  bool (*deletionPending)(const char* path);
  // The names of the values the key holds now ("HKEY_CURRENT_USER\\..."),
  // the default value as ""; false when the key cannot be read.
  bool (*listValues)(const char* key, std::vector<std::string>& names);
};

constexpr u32 kAccessDelete = OS_DELETE;

struct Event {
  enum Kind {
    kOpenKey,          // path: the key; number: access; result
    kCloseKey,         // path
    kQueryValue,       // path, name; result; number: the 32-bit data read
    kSetValue,         // path, name; result; number: the DWORD written
    kDeleteValue,      // path, name; result
    kEnumKey,          // path; name: the subkey found; result
    kDeleteKey,        // path: the key deleted; result
    kSetAttributes,    // path; number: attributes; result
    kDeleteFile,       // path; result
    kRemoveDirectory,  // path; result
    kCopyFile,         // path: from; name: to; result
    kOpenFile,         // path; result (opens for reading)
    kCheckPath,        // path: an item opened to check it for links; result
    kFileTime,         // number: high, number2: low (the target's last write)
    kCompareTime,      // result: CompareFileTime's value
    kVersion,          // result 0 with number (MS) and number2 (LS), or the error
    kWriteFile,        // path; name: every byte written before the close; result of the open
    kMoveFileEx,       // path; result
    kStartProcess,     // path: the program
    kMessageBox,       // name: the text; number: the answer
    kPrompt,           // name: the file the prompt names; number: the answer
  };
  Kind kind;
  int phase;
  std::string path;
  std::string name;
  long result = 0;  // 0 or the Windows error the call would give
  u32 number = 0;
  u32 number2 = 0;
};

// Puts the layer in g_os in front of `base`. `modulePath` is the uninstaller
// that would run: its running image cannot be deleted. `answerYes` answers
// the message boxes (IDYES or IDNO) and the shared-file prompts (Yes or No).
void DryRunBegin(const OsTable* base, const Probes& probes, const std::string& modulePath, bool answerYes);
// Tags the events from here on.
void DryRunPhase(int phase);
// Puts `base` back; the events stay until the next DryRunBegin.
void DryRunEnd();
const std::vector<Event>& DryRunEvents();

// The uninstaller's case folding applied to a whole path or name.
std::string Folded(const std::string& text);

}  // namespace vp
