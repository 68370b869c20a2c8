// The texts the windows show, built where host tests can reach them.
#pragma once

#include "phases/failure_lists.h"
#include "text/byte_string.h"

// The Details window's text: each non-empty failure list under its heading,
// groups separated by an empty line.
void BuildDetailsText(ByteString& text);

// The shared-file prompt's question for one path.
void BuildSharedFileQuestion(const char* path, ByteString& question);
