// Backup restoration's own routines: the line format and the version test.
#pragma once

#include "text/byte_string.h"

struct BackupRecord {
  ByteString backupPath;
  ByteString targetPath;
  u32 versionMS = 0;
  u32 versionLS = 0;
  u32 writeTimeHigh = 0;
  u32 writeTimeLow = 0;
};

// Six TAB-separated fields; with fewer TABs, every field after the last one
// repeats what is left of the line. Numbers wrap modulo 2^32. False when a
// path could not be copied for want of memory: the record is then not this
// line's.
bool ParseBackupLine(const ByteString& line, BackupRecord& record);

// The decimal reading of one number field.
u32 ParseBackupNumber(const ByteString& field);

// 1 with the file's version pair written; -1 no version resource (or the
// file cannot be read), -2 no memory, -3 the resource cannot be read, -4 it
// holds no fixed information. The outputs are written only on 1.
int GetFileVersionPair(const char* path, u32* outMS, u32* outLS);

// The second pair compared with the first, by 16-bit parts, most
// significant first: -1 smaller, 0 equal, 1 larger.
int CompareVersions(u32 firstMS, u32 firstLS, u32 secondMS, u32 secondLS);
