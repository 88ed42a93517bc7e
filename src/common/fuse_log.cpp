#include "common/fuse_log.h"

#include <mutex>

namespace vexo {
namespace {

std::mutex g_mutex;
std::optional<FuseLogCache> g_cache;
// Per thread: a failure crosses the pass on the thread of the API call it belongs to.
thread_local int t_failures = 0;

}  // namespace

void FuseLog::begin() {
  std::lock_guard lock(g_mutex);
  g_cache = FuseLogCache{};
}

void FuseLog::set(FuseLogCache cache) {
  std::lock_guard lock(g_mutex);
  g_cache = std::move(cache);
}

void FuseLog::end() {
  std::lock_guard lock(g_mutex);
  g_cache.reset();
}

std::optional<FuseLogCache> FuseLog::cache() {
  std::lock_guard lock(g_mutex);
  return g_cache;
}

void FuseLog::note_failure() { ++t_failures; }
void FuseLog::reset_failures() { t_failures = 0; }
int FuseLog::failures() { return t_failures; }

}  // namespace vexo
