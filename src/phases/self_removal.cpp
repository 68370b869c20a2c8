#include "phases/self_removal.h"

#include "phases/phases.h"

namespace {

const u32 kPathBytes = 260;

}  // namespace

void AddRenameEntry(ByteString& contents, const ByteString& entry) {
  ByteString bare(entry);  // the entry without its line end, as lines are read
  if (bare.length >= 2 && bare.data[bare.length - 2] == '\r' && bare.data[bare.length - 1] == '\n')
    bare.erase(bare.length - 2, 2);

  ByteString line;
  i32 cursor = 0;
  bool headerFound = false;
  bool present = false;
  u32 insertAt = 0;
  while (contents.isIndex(cursor)) {
    contents.nextLine(&cursor, line, false);
    if (line.equals("[Rename]", false)) {
      headerFound = true;
      insertAt = (u32)cursor;
    }
    if (headerFound && line.equals(bare, true)) present = true;
  }
  if (!headerFound) {
    contents.append("\r\n[Rename]\r\n");
    insertAt = contents.length;
  }
  if (present) return;
  // A header on the file's last line without a line end: give it one, or
  // the entry would be joined to it.
  if (insertAt == contents.length && insertAt >= 1 &&
      !(insertAt >= 2 && contents.data[insertAt - 2] == '\r' && contents.data[insertAt - 1] == '\n')) {
    contents.append("\r\n");
    insertAt = contents.length;
  }
  contents.insert(entry.data, insertAt, entry.length);
}

void ScheduleSelfRemoval(const ByteString& modulePath, bool noRemove) {
  if (noRemove) return;
  ByteString path(modulePath);
  if (g_os->MoveFileExA(path.cStr(), nullptr, OS_MOVEFILE_DELAY_UNTIL_REBOOT)) return;

  char windows[kPathBytes] = {0};
  g_os->GetWindowsDirectoryA(windows, kPathBytes);
  windows[kPathBytes - 1] = 0;
  ByteString iniPath(windows);
  if (iniPath.length == 0 || iniPath.data[iniPath.length - 1] != '\\') iniPath.appendByte('\\');
  iniPath.append("wininit.ini");

  char shortPath[kPathBytes] = {0};
  g_os->GetShortPathNameA(path.cStr(), shortPath, kPathBytes);
  shortPath[kPathBytes - 1] = 0;

  ByteString contents;
  int loaded = contents.loadFile(iniPath.cStr(), 0, 0);
  if (loaded == -1) {
    // Only part of the file could be read: writing that part back would
    // lose the rest. Leave the file alone; the executable stays.
    return;
  }
  if (loaded == 1) {
    ByteString entry("NUL=");
    entry.append(shortPath).append("\r\n");
    AddRenameEntry(contents, entry);
  } else {
    contents.assign("[Rename]\r\nNUL=");
    contents.append(shortPath);
  }
  contents.saveFile(iniPath.cStr());
}
