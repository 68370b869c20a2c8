#include "phases/path_check.h"
#include "phases/phases.h"
#include "phases/section_lines.h"
#include "ui/ids.h"

namespace {

const char kSharedDlls[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";

// A count that could not be lowered keeps this installation's reference:
// nothing lists shared files, but the summary must hear of it.
void writeCount(OsKey key, const char* name, u32 count) {
  if (g_os->RegSetValueExA(key, name, 0, OS_REG_DWORD, (const uint8_t*)&count, 4) != (long)OS_ERROR_SUCCESS)
    NoteUnlistedFailure();
}

// Drops the reference, then clears the read-only bit and deletes the file.
// A file that stays is not reported (another program may hold it, and the
// count no longer names us); a reference that stays is.
void removeShared(OsKey key, const char* path) {
  long rc = g_os->RegDeleteValueA(key, path);
  if (rc != (long)OS_ERROR_SUCCESS && rc != (long)OS_ERROR_FILE_NOT_FOUND) NoteUnlistedFailure();
  // A path that leads through a link stays, like any shared file that
  // cannot be deleted (phases/path_check.h).
  RemoveCheckedPath(path, false);
}

}  // namespace

void ReleaseSharedFiles(const ByteString& shared, bool silent, OsWindow owner, OsInstance instance,
                        OsDialogProc prompt) {
  if (shared.length == 0) return;
  bool yesToAll = silent;
  bool noToAll = false;
  OsKey key = nullptr;
  long rc = g_os->RegOpenKeyExA(OS_HKEY_LOCAL_MACHINE, kSharedDlls, 0, OS_KEY_READ | OS_KEY_WRITE, &key);
  if (rc != OS_ERROR_SUCCESS) {
    // Without the key there are no counts to give up; a key we may not
    // change keeps every one of them.
    if (rc != (long)OS_ERROR_FILE_NOT_FOUND) NoteUnlistedFailure();
    return;
  }

  // Every line is a path, an empty one included. A line that could not be
  // read keeps its count and its file: nothing else is known of it, but
  // the summary hears that something stayed.
  SectionLines lines(shared, 0);
  while (lines.next()) {
    const char* path = lines.text();
    if (!path) {
      NoteUnlistedFailure();
      continue;
    }
    u32 count = 0;
    u32 size = 4;
    // A value too long for a count tells us nothing about who still uses the
    // file, and the buffer's contents are undefined then: reading that as
    // "no users left" could delete a file other programs need. Leave both
    // the value and the file as they are.
    if (g_os->RegQueryValueExA(key, path, nullptr, nullptr, (uint8_t*)&count, &size) == (long)OS_ERROR_MORE_DATA)
      continue;
    if (count > 1) {
      writeCount(key, path, count - 1);
      continue;
    }
    if (noToAll) {
      writeCount(key, path, 0);
      continue;
    }
    if (!yesToAll) {
      intptr_t answer =
          g_os->DialogBoxParamA(instance, OS_MAKEINTRESOURCE(IDD_SHARED_FILE), owner, prompt, (intptr_t)path);
      if (answer == IDC_ANSWER_NO || answer == IDC_ANSWER_NO_TO_ALL) {
        writeCount(key, path, 0);
        if (answer == IDC_ANSWER_NO_TO_ALL) noToAll = true;
        continue;
      }
      // Yes, Yes to all, and a prompt that could not be shown all remove.
      if (answer == IDC_ANSWER_YES_TO_ALL) yesToAll = true;
    }
    removeShared(key, path);
  }
  g_os->RegCloseKey(key);
}
