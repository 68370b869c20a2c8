// The program's entry routine: one whole uninstall run. Returns the exit
// code: 1 after a completed run, 0 after an early stop. What the run could
// not remove is left in the failure lists.
#pragma once

#include "os/os.h"
#include "phases/failure_lists.h"

int UninstallerMain(OsInstance instance);
