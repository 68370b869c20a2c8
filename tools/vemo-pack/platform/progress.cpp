/*
 * Redraws one stderr line after a carriage return; width_ keeps the longest line so far, which the
 * destructor blanks.
 */
#include "platform/progress.h"

#include <stdio.h>

namespace vp {

Progress::Progress(bool enabled, size_t items) : shown_(enabled && items >= kLargeWork) {}

Progress::~Progress() {
  if (!shown_ || !width_) return;
  fprintf(stderr, "\r%*s\r", (int)width_, "");
  fflush(stderr);
}

void Progress::Step(const std::string& what) {
  if (!shown_) return;
  std::string line = "vemo-pack: " + what;
  // Spaces cover the rest of a longer line: with width_ 30, a line of 22 gets 8.
  size_t pad = width_ > line.size() ? width_ - line.size() : 0;
  fprintf(stderr, "\r%s%*s", line.c_str(), (int)pad, "");
  fflush(stderr);
  if (line.size() > width_) width_ = line.size();
}

}  // namespace vp
