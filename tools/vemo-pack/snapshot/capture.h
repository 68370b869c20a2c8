// snapshot, diff and capture: the command line, and what the system the tool
// runs on has to give for them (capture_win32.cpp on Windows; on other
// systems capture_posix.cpp walks folders only).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "snapshot/snapshot.h"

namespace vp {

struct SnapshotOptions {
  std::vector<std::string> fileRoots, keyRoots;  // both empty: the defaults of the system
  std::vector<std::string> excludes;             // on top of DefaultExcludes() unless defaultExcludes is false
  bool defaultExcludes = true;
  std::vector<std::string> skipFiles;  // the tool's own output, never an entry
  uint64_t progressEvery = 20000;      // a line on stderr every so many entries; 0: none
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
// when it cannot be started.
bool RunInstaller(const std::vector<std::string>& command, uint32_t& exitCode, std::string& error);

// Entries walked so far, for the progress line.
void SnapshotProgress(uint64_t entries, const std::string& where);

// The commands; args start after the command's name.
int SnapshotCommand(const std::vector<std::string>& args, std::string& out, std::string& err);
int DiffCommand(const std::vector<std::string>& args, std::string& out, std::string& err);
int CaptureCommand(const std::vector<std::string>& args, std::string& out, std::string& err);

extern const char kSnapshotHelp[];
extern const char kDiffHelp[];
extern const char kCaptureHelp[];

}  // namespace vp
