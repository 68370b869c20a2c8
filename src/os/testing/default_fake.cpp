#include "os/os.h"

// Host builds run against the in-memory Windows; constant-initialised, so
// the failure lists made by static constructors already use it.
const OsTable* g_os = &g_fakeOs;
