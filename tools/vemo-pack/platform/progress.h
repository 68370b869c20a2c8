// Progress of long work on the terminal: one line on stderr, rewritten in
// place, and gone again at the end. Silent unless stderr is a terminal and
// the work is large, so that logs and pipes receive nothing from it.
#pragma once

#include <stddef.h>

#include <string>

namespace vp {

class Progress {
 public:
  // Shown when `enabled` (a terminal, no --quiet) and the work covers at
  // least kLargeWork items.
  Progress(bool enabled, size_t items);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Step(const std::string& what);

  static const size_t kLargeWork = 10000;

 private:
  bool shown_;
  size_t width_ = 0;
};

}  // namespace vp
