#include "os/os.h"

// Constant-initialised, so it is in force before any static constructor
// (the failure lists) allocates through it.
const OsTable* g_os = &g_win32Os;
