// The five removal phases and the self-removal, in the order the run calls
// them. Each gets only its section and flags; failures go to the
// process-wide failure lists (phases/failure_lists.h).
#pragma once

#include "package/own_file.h"
#include "phases/failure_lists.h"
#include "text/byte_string.h"

// Phase 1: gives up this installation's SharedDLLs references, offering to
// delete files that no program uses any more; `prompt` is the dialog
// procedure of the question.
void ReleaseSharedFiles(const ByteString& shared, bool silent, OsWindow owner, OsInstance instance,
                        OsDialogProc prompt);

// Phase 2: after one question, copies backups back over targets that are
// missing or still as the installation left them.
void RestoreBackups(const ByteString& backups, bool silent, OsWindow owner);

// Phases 3 and 4: delete the listed files, remove the listed directories.
void RemoveFiles(const ByteString& files);
void RemoveDirectories(const ByteString& directories);

// The privilege pre-check (NT only) and phase 5. The section is not changed
// in content; both take its NUL-terminated view.
bool CheckRegistryAccess(ByteString& registry);
void RemoveRegistryTree(ByteString& registry);

// Schedules the deletion of the running executable at the next start:
// through its wide path where it has one, else, and for the wininit.ini
// route, through its ANSI path when that names the same file.
void ScheduleSelfRemoval(const OwnPath& ownPath, bool noRemove);
