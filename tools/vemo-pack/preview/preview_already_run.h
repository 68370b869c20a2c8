// Whether the uninstaller has already run on this machine. A completed run
// schedules its own executable for deletion at the next start of Windows,
// so a request to delete it that is already there marks a run before this
// one. A second run would lower the shared counts once more.
#pragma once

#include <string>

#include "preview/dry_run.h"
#include "preview/preview_items.h"

namespace vp {

// Looks, through `base`, at the two places the self-removal writes to: the
// system's list of pending deletions and the "[Rename]" section of
// wininit.ini. `file` is the uninstaller's absolute path.
Scheduled FindScheduledSelfRemoval(const OsTable* base, const Probes& probes, const std::string& file);

}  // namespace vp
