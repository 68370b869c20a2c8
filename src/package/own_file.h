// The program's own executable: its path as the system gives it, and the
// package read from it.
//
// Where the system has the wide-character calls (the NT family) the file is
// named by its UTF-16 path, so that a folder the ANSI code page cannot write
// (a Hangul folder on a Western machine, a user name in another script)
// still names the file; the 95 family has ANSI calls only. The package's own
// names stay ANSI bytes either way.
#pragma once

#include "package/package.h"

enum OwnPathStatus {
  kOwnPathOk = 1,
  kOwnPathUnreadable = -1,   // no path, or one the buffer cut short
  kOwnPathOutOfMemory = -2,  // no memory to hold it
};

struct OwnPath {
  // UTF-16 units with their terminator; empty where the system has no wide
  // calls.
  ByteString wide;
  // The ANSI bytes, no terminator. Where `wide` is there they are exact
  // only when `ansiExact` says so: a character the code page cannot write
  // comes out as the default character, which names another file or none.
  ByteString ansi;
  bool ansiExact = false;

  bool hasWide() const { return wide.length != 0; }
  const OsWideChar* widePath() const { return (const OsWideChar*)wide.data; }
};

// Reads the path from the system into `path` (which must be empty). A path
// that fills the buffer of MAX_PATH characters has been cut, and a cut path
// names another file (a shorter name a user may have planted there): it is
// unreadable, as is a count the buffer does not bear out.
OwnPathStatus ReadOwnPath(OwnPath& path);

// ReadPackage on the own file, opened through the path's best form.
PackageReadStatus ReadOwnPackage(OwnPath& path, ByteString& text);
