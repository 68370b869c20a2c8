// Self-removal's wininit.ini editing, which needs no system at all.
#pragma once

#include "text/byte_string.h"

// Makes `entry` (with its CR LF) the first line of the last "[Rename]"
// section, appending such a section when there is none. An entry already
// present after the first header is not added again. False when memory ran
// out on the way: the contents may be half edited and are not to be saved.
bool AddRenameEntry(ByteString& contents, const ByteString& entry);
