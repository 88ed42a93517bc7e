#include "common/stage_clock.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace vexo::stage_clock {

namespace {

std::atomic<bool> on_{false};
std::mutex mu_;
std::vector<std::pair<std::string, double>> marks_;

}  // namespace

void enable(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  marks_.clear();
  on_ = on;
}

void mark(const char* stage) {
  if (!on_.load(std::memory_order_relaxed)) return;
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> lock(mu_);
  marks_.emplace_back(stage, t);
}

std::vector<std::pair<std::string, double>> marks() {
  std::lock_guard<std::mutex> lock(mu_);
  return marks_;
}

}  // namespace vexo::stage_clock
