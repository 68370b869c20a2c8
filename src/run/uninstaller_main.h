// The program's entry routine: one whole uninstall run. Returns the exit
// code: 1 after a completed run, 0 after an early stop.
#pragma once

#include "os/os.h"

// The dialog procedures the run hands to Windows with its two dialog
// templates. The entry point passes the user interface's own; host tests
// pass none, as the in-memory Windows answers dialogs from its script.
struct DialogProcs {
  OsDialogProc progress = nullptr;
  OsDialogProc sharedFilePrompt = nullptr;
};

int UninstallerMain(OsInstance instance, DialogProcs procs = DialogProcs());
