/*
 * Looks for a request to delete the uninstaller that is already on the machine, first through the
 * pending-deletion probe and then in wininit.ini. The first hit decides.
 */
#include "preview/preview_already_run.h"

#include "text/byte_string.h"

namespace vp {

namespace {

// The line the self-removal's fallback writes, "NUL=" + the short path,
// in a "[Rename]" section. Windows reads the section without regard to
// case, and so does this.
bool inWininit(const OsTable* base, const std::string& file) {
  char windows[OS_MAX_PATH] = {0};
  base->GetWindowsDirectoryA(windows, OS_MAX_PATH);
  windows[OS_MAX_PATH - 1] = 0;
  char shortPath[OS_MAX_PATH] = {0};
  base->GetShortPathNameA(file.c_str(), shortPath, OS_MAX_PATH);
  shortPath[OS_MAX_PATH - 1] = 0;
  // Without a short path the entry would be a bare "NUL=", which names no file.
  if (!windows[0] || !shortPath[0]) return false;
  std::string iniPath = windows;
  if (iniPath.back() != '\\') iniPath += '\\';
  iniPath += "wininit.ini";

  // g_os stands at the given table while the file is loaded, and is put back on the one way out.
  const OsTable* saved = g_os;
  g_os = base;
  bool found = false;
  {
    ByteString contents;
    ByteString entry("NUL=");
    entry.append(shortPath);
    if (contents.loadFile(iniPath.c_str(), 0, 0) == ByteString::kLoadedWhole) {
      ByteString line;
      bool inSection = false;
      i32 cursor = 0;
      while (contents.isIndex(cursor) && !found) {
        contents.nextLine(&cursor, line, false);
        // Each header line decides anew, so an entry under another section does not match.
        if (line.length && line.data[0] == '[') inSection = line.equals("[Rename]", false);
        found = inSection && line.equals(entry, false);
      }
    }
  }
  g_os = saved;
  return found;
}

}  // namespace

Scheduled FindScheduledSelfRemoval(const OsTable* base, const Probes& probes, const std::string& file) {
  // The probe may be unset; the search then rests on wininit.ini alone.
  if (probes.deletionPending && probes.deletionPending(file.c_str())) return Scheduled::pendingList;
  if (inWininit(base, file)) return Scheduled::wininit;
  return Scheduled::no;
}

}  // namespace vp
