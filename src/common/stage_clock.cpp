/*
 * Collects stage marks and per-step time sums in process-wide lists under one mutex. An atomic
 * switch lets marks and tallies return early without the lock while the clock is off. A Tally
 * measures from construction to destruction and then adds its time to its step's sum.
 */
#include "common/stage_clock.h"

#include "common/heap_advice.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>

namespace vexo::stage_clock {

namespace {

std::atomic<bool> on_{false};
std::mutex mu_;
std::vector<std::pair<std::string, double>> marks_;
std::vector<StepTotal> tallies_;
// The steps running on this thread, for the outermost call's count.
thread_local std::vector<const char*> open_steps_;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

void enable(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  marks_.clear();
  tallies_.clear();
  on_ = on;
}

// The heap advice is given even when the clock is off. The time is read before locking, so waiting
// for the mutex does not shift the mark.
void mark(const char* stage) {
  advise_huge_heap();
  if (!on_.load(std::memory_order_relaxed)) return;
  const double t = now();
  std::lock_guard<std::mutex> lock(mu_);
  marks_.emplace_back(stage, t);
}

std::vector<std::pair<std::string, double>> marks() {
  std::lock_guard<std::mutex> lock(mu_);
  return marks_;
}

// When off or nested in the same step, `start_` stays -1 and the destructor adds nothing.
Tally::Tally(const char* step) : step_(step) {
  if (!on_.load(std::memory_order_relaxed)) return;
  for (const char* s : open_steps_)
    if (std::string_view(s) == step) return;
  open_steps_.push_back(step);
  start_ = now();
}

Tally::~Tally() {
  if (start_ < 0) return;
  const double t = now() - start_;
  // Removes this step only because tallies on a thread end in reverse order, as scoped objects do.
  open_steps_.pop_back();
  std::lock_guard<std::mutex> lock(mu_);
  for (StepTotal& s : tallies_)
    if (s.step == step_) {
      s.seconds += t;
      ++s.calls;
      return;
    }
  tallies_.push_back({step_, t, 1});
}

std::vector<StepTotal> tallies() {
  std::lock_guard<std::mutex> lock(mu_);
  return tallies_;
}

}  // namespace vexo::stage_clock
