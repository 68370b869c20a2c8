// The program's entry routine: one whole uninstall run. Returns the exit
// code: 1 after a completed run, 0 after an early stop. What the run could
// not remove is left in the failure lists.
#pragma once

#include "os/os.h"
#include "phases/failure_lists.h"

// The dialog procedures the run hands to Windows with its two dialog
// templates. The entry point passes the user interface's own; host tests
// pass none, as the in-memory Windows answers dialogs from its script.
struct DialogProcs {
  OsDialogProc progress = nullptr;
  OsDialogProc sharedFilePrompt = nullptr;
};

int UninstallerMain(OsInstance instance, DialogProcs procs = DialogProcs());
