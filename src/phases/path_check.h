// What the removal makes sure of before it deletes a path of the package,
// changes its attributes, copies from it or schedules it for deletion: that
// the path reaches the object it names. The removal runs elevated; an
// account that may write inside the installation's folders could put a
// link (junction, symbolic link, mount point) in the way, and the removal
// would then act on whatever the link points to.
//
// The rule: from the topmost of the installation's own folders (the
// Directories section's lines) that holds the path, down to the path
// itself, no component may lead elsewhere. Above that folder the path is
// the system's: C:\Documents and Settings and Application Data are
// junctions on Vista and later, old packages name paths through them, and
// they are taken as the system resolves them. A path that no listed folder
// holds is checked from its own folder down: only the item itself.
//
// How: the folder just above that topmost one is opened, following links,
// and the system tells its real path (GetFinalPathNameByHandleA); the item
// is opened without following a link in its last component
// (FILE_FLAG_OPEN_REPARSE_POINT) and must have that real path with the rest
// of the listed path after it. A link that the installation listed as an
// item is then the link itself, and matches: the phase removes the link.
// A link at a listed folder or in the middle does not match. Where the
// system has no GetFinalPathNameByHandleA (before Vista), every folder from
// the topmost listed one down to the item's own is asked for its
// attributes instead, and a reparse point among them refuses the item; the
// 95 family and NT 4 have no reparse points.
#pragma once

#include "text/byte_string.h"

enum PathVerdict {
  kPathOurs,     // the path reaches what it names: act on it
  kPathGone,     // nothing there (errors 2 and 3): the action's own call tells
  kPathRefused,  // it leads elsewhere, or that could not be told: leave it
};

// The installation's folders for the checks that follow; the section must
// stay as it is until ForgetInstallationFolders. Without a call, no folder
// is the installation's and only items themselves are checked.
void SetInstallationFolders(const ByteString& directories);
void ForgetInstallationFolders();

// `ownFolder`: the path's own folder is the installation's even when no
// listed folder holds it (the program's own, which it was started from).
PathVerdict CheckPath(const char* path, bool ownFolder = false);

enum RemoveResult {
  kRemoveDone,     // removed, or nothing was there (errors 2 and 3)
  kRemoveFailed,   // the system refused, as DeleteFileA or RemoveDirectoryA would
  kRemoveRefused,  // CheckPath refused it: not touched
};

// Removes a listed file (or, with `directory`, an empty folder) once
// CheckPath lets it, with its read-only bit cleared first (a listed link's
// attributes are left alone). Where the system has SetFileInformationByHandle
// (Vista and later) the check, the attribute change and the deletion go
// through one handle, opened with the rights the deletion needs: a link put
// in the way after the check cannot redirect them. The result and the
// failures are then those of the calls by path (a file in use, a folder
// that is not empty, a file where a folder is listed). Elsewhere the calls
// are made by path after the check, as before; the race between the two
// stays there.
RemoveResult RemoveCheckedPath(const char* path, bool directory);

// Whether the system can change a file through the handle that was checked
// (SetFileInformationByHandle, Vista and later); asked once a run. The
// tool's dry run says it cannot, so that nothing it does reaches the disk.
bool HandleChangesAvailable();

// Whether `handle`, which the caller opened on the listed `path` (the last
// component not followed: FILE_FLAG_OPEN_REPARSE_POINT), holds the object
// the path names, by CheckPath's rule. False where it cannot be told
// (before Vista among them).
bool HoldsListedObject(const char* path, OsHandle handle);

// The pure part, for tests: the listed path in its lexical form (slashes
// turned, "." and ".." and doubled separators resolved, the last
// component's trailing dots and spaces dropped, as Windows reads a path);
// false when it does not fit in `size` bytes with its NUL.
bool NormaliseListedPath(const char* path, char* out, u32 size);
