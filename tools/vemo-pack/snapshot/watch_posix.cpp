// Away from Windows capture runs no installer, so there is no settle time
// to watch: every place counts as changed, and the last look is taken.
#include <time.h>
#include <unistd.h>

#include "snapshot/watch.h"

namespace vp {

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

}  // namespace

struct ChangeWatch::State {
  double armed = 0;
};

ChangeWatch::ChangeWatch() : state_(new State) {}
ChangeWatch::~ChangeWatch() = default;

void ChangeWatch::arm(const WatchPlaces&) { state_->armed = now(); }

void ChangeWatch::walked(uint64_t) {}

void ChangeWatch::wait(double seconds) {
  if (seconds > 0) usleep((useconds_t)(seconds * 1e6));
}

double ChangeWatch::settle(double seconds) {
  double left = state_->armed + seconds - now();
  if (left <= 0) return 0;
  wait(left);
  return left;
}

std::string ChangeWatch::changed() { return "nothing is watched on this system"; }

}  // namespace vp
