// Marks at the build's stage boundaries, for the build benchmark's stage shares. Off unless
// a caller switches it on; a mark then costs one clock read.
#pragma once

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

}  // namespace vexo::stage_clock
