// The program a package may name to run before anything is removed.
#pragma once

#include "package/package.h"

// Starts the program and waits for its end while serving the thread's queue.
// -1 not started; 0 it ended with exit code 0 or WM_QUIT arrived; 1 otherwise.
int RunAndWait(const char* programPath);

// The pre-removal step of the run: false when the run is to stop.
bool RunPreRemovalStep(PackageHeader& header);
