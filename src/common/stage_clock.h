// Marks at the build's stage boundaries, for the build benchmark's stage shares. Off unless
// a caller switches it on; a mark then costs one clock read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexo::stage_clock {

// Switches the marks on or off; either way the marks so far are dropped.
void enable(bool on);
// The stage that starts now (nothing when off).
void mark(const char* stage);
// The marks since the clock was switched on: (stage, seconds on a steady clock).
std::vector<std::pair<std::string, double>> marks();

// Seconds spent inside a step that runs within the stages (a rebuild, shape inference), summed
// while the clock is on; a call made inside another of the same step counts once.
class Tally {
 public:
  explicit Tally(const char* step);
  ~Tally();
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

 private:
  const char* step_;
  double start_ = -1;
};
struct StepTotal {
  std::string step;
  double seconds = 0;
  int64_t calls = 0;
};
// The sums since the clock was switched on, per step, in the order the steps first ran.
std::vector<StepTotal> tallies();

}  // namespace vexo::stage_clock
