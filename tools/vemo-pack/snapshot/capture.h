// snapshot, diff and capture: what the system the tool runs on has to give
// for them (capture_win32.cpp on Windows; on other systems capture_posix.cpp
// walks folders only).
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "snapshot/snapshot.h"

namespace vp {

// The versions of the PE files that a capture's looks read, for the looks
// after: a file listed with the same path, size, write time and creation
// time as when its version was read keeps that version and is not opened
// again. Reading a version is most of a look at PE files (an open under
// Wine is a request to the server); the listing gives these fields for
// nothing. Kept by the path's hash (two of them, 16 bytes), not the path:
// a machine has a few hundred thousand PE files.
class KnownVersions {
 public:
  // Fills f's version where the file as listed now is the one read before.
  bool find(SnapFile& f, uint64_t creationTime);
  // A version read from the file as listed in f; a later one replaces it.
  void remember(const SnapFile& f, uint64_t creationTime);
  uint64_t reused = 0;  // the files find() answered, over every look

 private:
  struct Known {
    uint64_t check;  // the path's second hash
    uint64_t size, writeTime, creationTime;
    uint32_t versionMS, versionLS;
    bool hasVersion;
  };
  std::unordered_map<uint64_t, Known> known_;
};

struct SnapshotOptions {
  std::vector<std::string> fileRoots, keyRoots;  // both empty: the defaults of the system
  // Folders recorded with their own entries only, their folders listed but
  // not entered; with the defaults, each fixed drive's top folder.
  std::vector<std::string> topRoots;
  // Walked whole beside the roots above (the defaults too): the folders
  // capture found new at a drive's top.
  std::vector<std::string> extraRoots;
  std::vector<std::string> excludes;  // on top of DefaultExcludes() unless defaultExcludes is false
  bool defaultExcludes = true;
  std::vector<std::string> skipFiles;  // the tool's own output, never an entry
  uint64_t progressEvery = 20000;      // a line on stderr every so many entries; 0: none
  // capture's later looks: the versions an earlier look read, taken where
  // a file is unchanged; this look's readings go in too.
  KnownVersions* versions = nullptr;
};

// Walks the roots into `s` (empty before); `warnings` names what could not
// be read.
bool TakeSnapshot(const SnapshotOptions& options, SnapshotLines& s, std::vector<std::string>& warnings,
                  std::string& error);

// False where the tool cannot run an installer (away from Windows).
extern const bool kCanRunInstallers;
// Whether the command line comes as UTF-8 text (elsewhere) or as bytes in
// the ANSI code page, as the manifest's names are (Windows).
extern const bool kCommandLineIsUtf8;

// Runs the installer and waits for it and every process it started; false
// when it cannot be started. `warnings` names the processes that left the
// installer's job (and were waited for all the same).
bool RunInstaller(const std::vector<std::string>& command, uint32_t& exitCode, std::vector<std::string>& warnings,
                  std::string& error);

// Copies the built uninstaller into the product folder (the entry's
// InstallLocation, else the folder of its UninstallString's program) or
// `into`, and points the Add/Remove Programs entry's UninstallString and
// QuietUninstallString at it; every other value stays. `entry` is a key
// path ("HKLM\\...\\Uninstall\\NAME") or the entry's name. `placed` is the copy.
bool TakeOverEntry(const std::string& uninstaller, const std::string& entry, const std::string& into,
                   std::string& placed, std::string& error);

// Waits, for capture's settle time.
void SleepSeconds(double seconds);

// Entries walked so far, for the progress line.
void SnapshotProgress(uint64_t entries, const std::string& where);

}  // namespace vp
