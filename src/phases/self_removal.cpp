#include "phases/self_removal.h"

#include <string.h>

#include "phases/phases.h"

namespace {}  // namespace

bool AddRenameEntry(ByteString& contents, const ByteString& entry) {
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
  // An edit that found no memory changed nothing; say so, so that the
  // caller does not write out a file that lost its shape.
  u32 before = contents.length;
  if (!headerFound) {
    contents.append("\r\n[Rename]\r\n");
    if (contents.length == before) return false;
    insertAt = contents.length;
  }
  if (present) return true;
  // A header on the file's last line without a line end: give it one, or
  // the entry would be joined to it.
  if (insertAt == contents.length && insertAt >= 1 &&
      !(insertAt >= 2 && contents.data[insertAt - 2] == '\r' && contents.data[insertAt - 1] == '\n')) {
    before = contents.length;
    contents.append("\r\n");
    if (contents.length == before) return false;
    insertAt = contents.length;
  }
  before = contents.length;
  contents.insert(entry.data, insertAt, entry.length);
  return contents.length == before + entry.length;
}

void ScheduleSelfRemoval(const ByteString& modulePath, bool noRemove) {
  if (noRemove) return;
  ByteString path(modulePath);
  if (g_os->MoveFileExA(path.cStr(), nullptr, OS_MOVEFILE_DELAY_UNTIL_REBOOT)) return;

  char windows[OS_MAX_PATH] = {0};
  g_os->GetWindowsDirectoryA(windows, OS_MAX_PATH);
  windows[OS_MAX_PATH - 1] = 0;
  // Without the Windows directory the path would name a wininit.ini in the
  // root of the current drive, a file nobody asked us to write.
  if (windows[0] == 0) return;
  ByteString iniPath(windows);
  u32 dirLength = (u32)strlen(windows);
  if (iniPath.length == 0 || iniPath.data[iniPath.length - 1] != '\\') iniPath.appendByte('\\');
  iniPath.append("wininit.ini");
  if (iniPath.length != dirLength + (windows[dirLength - 1] == '\\' ? 0 : 1) + 11) return;  // no memory

  char shortPath[OS_MAX_PATH] = {0};
  g_os->GetShortPathNameA(path.cStr(), shortPath, OS_MAX_PATH);
  shortPath[OS_MAX_PATH - 1] = 0;

  ByteString contents;
  ByteString::LoadResult loaded = contents.loadFile(iniPath.cStr(), 0, 0);
  if (loaded == ByteString::kLoadedShort) {
    // Only part of the file could be read: writing that part back would
    // lose the rest. Leave the file alone; the executable stays.
    return;
  }
  if (loaded == ByteString::kLoadCannotOpen && g_os->GetFileAttributesA(iniPath.cStr()) != OS_INVALID_FILE_ATTRIBUTES) {
    // The file is there but could not be opened (held by another program,
    // say). A fresh file written over it would drop the other programs'
    // pending renames, so leave it as it is.
    return;
  }
  if (loaded != ByteString::kLoadedWhole) {
    // Missing or empty: nothing of anybody else's to keep.
    contents.assign("[Rename]\r\nNUL=");
    contents.append(shortPath);
    contents.saveFile(iniPath.cStr());
    return;
  }
  ByteString entry("NUL=");
  entry.append(shortPath).append("\r\n");
  // An entry short of its line end would be joined to the line after it.
  if (entry.length != 4 + strlen(shortPath) + 2) return;
  ByteString original(contents);
  if (original.length != contents.length) return;
  if (!AddRenameEntry(contents, entry)) return;
  // CREATE_ALWAYS has emptied the file before a write fails: put the old
  // contents back rather than leave the other programs' entries lost.
  if (contents.saveFile(iniPath.cStr()) == -2) original.saveFile(iniPath.cStr());
}
