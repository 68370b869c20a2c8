// Away from Windows capture runs no installer, so there is no settle time
// to watch: every place counts as changed, and the last look is taken.
#include <unistd.h>

#include "snapshot/watch.h"

namespace vp {

struct ChangeWatch::State {};

ChangeWatch::ChangeWatch() : state_(new State) {}
ChangeWatch::~ChangeWatch() = default;

void ChangeWatch::arm(const WatchPlaces&) {}

void ChangeWatch::walked(uint64_t) {}

void ChangeWatch::wait(double seconds) {
  if (seconds > 0) usleep((useconds_t)(seconds * 1e6));
}

std::string ChangeWatch::changed() { return "nothing is watched on this system"; }

}  // namespace vp
