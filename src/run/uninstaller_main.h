// The program's entry routine: one whole uninstall run. Returns the exit
// code: 1 after a completed run, 0 after an early stop.
#pragma once

#include "os/os.h"

int UninstallerMain(OsInstance instance);
