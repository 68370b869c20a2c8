// The texts of a run that vemo-pack's preview also gives, so that both say
// the same.
#pragma once

#include "package/package.h"

// What the run shows, unless silent, before it stops on a failed read.
const char* PackageReadMessage(PackageReadStatus status);

// "vemo_" + productName + "_mutex": the name another run of the same
// product holds. A product name with a backslash, which no lock name may
// hold, gets a name of another form. False when memory ran out: the name
// is then not the product's.
bool BuildMutexName(const ByteString& productName, ByteString& name);

// The summary: the first text, and what is appended to it when the
// removal left something behind (a single LF breaks the line in the
// window's static control).
extern const char kSummaryDone[];
extern const char kSummaryNotAllRemoved[];
// Whether any failure list holds a line, or something stayed unlisted.
bool RemovalLeftFailures();
