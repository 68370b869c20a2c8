// What every fuzz target shares: a hard stop that libFuzzer reports as a
// crash with its input, and the count of live memory blocks.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "text/byte_string.h"

// Stops the run with the input saved as a finding.
#define FUZZ_CHECK(condition, what)                                      \
  do {                                                                   \
    if (!(condition)) {                                                  \
      fprintf(stderr, "fuzz check failed: %s (%s)\n", what, #condition); \
      abort();                                                           \
    }                                                                    \
  } while (0)

// The block count before anything of the input is made. The scratch string
// of `substring` lives to the process's end, so it is made first.
inline int FuzzBaselineBlocks() {
  static bool warmed = false;
  if (!warmed) {
    warmed = true;
    ByteString warm("x");
    warm.substring(0, 1);
  }
  return fake::LiveBlocks();
}

inline ByteString FuzzString(const uint8_t* data, size_t size) {
  ByteString s;
  if (size) s.append(data, (u32)size);
  return s;
}
