#include "phases/self_removal.h"

#include <string.h>

#include "phases/path_check.h"
#include "phases/phases.h"
#include "phases/section_lines.h"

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

// Whether the program's own path still reaches the program, checked as the
// phases check theirs (phases/path_check.h). A folder swapped for a link
// since the start would have the next start of Windows delete whatever the
// link points to: the program then stays where it is, and Details says so.
bool OwnPathIsOurs(const ByteString& modulePath) {
  ByteString path(modulePath);
  const char* text = TextOf(path);
  PathVerdict verdict =
      text && HoldsBytes(path, modulePath.data, modulePath.length) ? CheckPath(text, true) : kPathRefused;
  if (verdict != kPathRefused) return true;
  failedFiles.append(modulePath).append("\r\n");
  return false;
}

void ScheduleSelfRemoval(const OwnPath& ownPath, bool noRemove) {
  if (noRemove) return;
  // The check reads the ANSI path; one that names another file or none (a
  // name the code page cannot write) is not checked.
  if ((!ownPath.hasWide() || ownPath.ansiExact) && !OwnPathIsOurs(ownPath.ansi)) return;
  if (ownPath.hasWide() && g_os->MoveFileExW(ownPath.widePath(), nullptr, OS_MOVEFILE_DELAY_UNTIL_REBOOT)) return;
  // wininit.ini names files by ANSI paths: one that is not this file's, or
  // none at all (an empty path, a copy without memory), must not go there,
  // nor to MoveFileExA, which takes "" for a file of its own.
  if (ownPath.hasWide() && !ownPath.ansiExact) return;
  const ByteString& modulePath = ownPath.ansi;
  ByteString path(modulePath);
  // Each cStr may fail on its own: the texts are taken once and kept.
  const char* pathText = path.length == modulePath.length ? TextOf(path) : nullptr;
  if (!pathText || !pathText[0]) return;
  if (!ownPath.hasWide() && g_os->MoveFileExA(pathText, nullptr, OS_MOVEFILE_DELAY_UNTIL_REBOOT)) return;

  // The counts, not terminators, end the two paths: a system that leaves a
  // text unterminated would put bytes from past its end into wininit.ini.
  char windows[OS_MAX_PATH] = {0};
  unsigned windowsLength = g_os->GetWindowsDirectoryA(windows, OS_MAX_PATH);
  windows[windowsLength < OS_MAX_PATH ? windowsLength : 0] = 0;
  // Without the Windows directory the path would name a wininit.ini in the
  // root of the current drive, a file nobody asked us to write.
  if (windows[0] == 0) return;
  ByteString iniPath(windows);
  u32 dirLength = (u32)strlen(windows);
  if (iniPath.length == 0 || iniPath.data[iniPath.length - 1] != '\\') iniPath.appendByte('\\');
  iniPath.append("wininit.ini");
  if (iniPath.length != dirLength + (windows[dirLength - 1] == '\\' ? 0 : 1) + 11) return;  // no memory
  const char* ini = TextOf(iniPath);
  if (!ini) return;

  char shortPath[OS_MAX_PATH] = {0};
  u32 shortLength = g_os->GetShortPathNameA(pathText, shortPath, OS_MAX_PATH);
  shortPath[shortLength < OS_MAX_PATH ? shortLength : 0] = 0;

  ByteString contents;
  ByteString::LoadResult loaded = contents.loadFile(ini, 0, 0);
  if (loaded == ByteString::kLoadedShort) {
    // Only part of the file could be read: writing that part back would
    // lose the rest. Leave the file alone; the executable stays.
    return;
  }
  if (loaded == ByteString::kLoadCannotOpen && g_os->GetFileAttributesA(ini) != OS_INVALID_FILE_ATTRIBUTES) {
    // The file is there but could not be opened (held by another program,
    // say). A fresh file written over it would drop the other programs'
    // pending renames, so leave it as it is.
    return;
  }
  if (loaded != ByteString::kLoadedWhole) {
    // Missing or empty: nothing of anybody else's to keep.
    contents.assign("[Rename]\r\nNUL=");
    contents.append(shortPath);
    // Short of memory the text would be a file of a path alone, or an entry
    // that names nothing.
    if (contents.length == 14 + strlen(shortPath)) contents.saveFile(ini);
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
  if (contents.saveFile(ini) == -2) original.saveFile(ini);
}
