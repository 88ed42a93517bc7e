#include "common/fuse_log.h"

#include <mutex>

namespace vexo {
namespace {

std::mutex g_mutex;
std::optional<FuseLogCache> g_cache;
// When set, it stands for the record's content (g_cache is then present and empty).
std::function<FuseLogCache()> g_make;
// Per thread: a failure crosses the pass on the thread of the API call it belongs to.
thread_local int t_failures = 0;

}  // namespace

void FuseLog::begin() {
  std::lock_guard lock(g_mutex);
  g_cache = FuseLogCache{};
  g_make = nullptr;
}

void FuseLog::set(FuseLogCache cache) {
  std::lock_guard lock(g_mutex);
  g_cache = std::move(cache);
  g_make = nullptr;
}

void FuseLog::set_deferred(std::function<FuseLogCache()> make) {
  std::lock_guard lock(g_mutex);
  // A record already deferred is present and empty: the pass sets one per try.
  if (!g_make) g_cache = FuseLogCache{};
  g_make = std::move(make);
}

void FuseLog::end() {
  std::lock_guard lock(g_mutex);
  g_cache.reset();
  g_make = nullptr;
}

std::optional<FuseLogCache> FuseLog::cache() {
  std::lock_guard lock(g_mutex);
  if (g_cache && g_make) return g_make();
  return g_cache;
}

void FuseLog::note_failure() { ++t_failures; }
void FuseLog::reset_failures() { t_failures = 0; }
int FuseLog::failures() { return t_failures; }

}  // namespace vexo
