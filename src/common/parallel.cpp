#include "common/parallel.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace vexo {

void for_chunks(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
  int64_t cpus = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  const int64_t parts = std::min(cpus, std::max<int64_t>(1, n / std::max<int64_t>(1, grain)));
  if (parts <= 1) {
    f(0, n);
    return;
  }
  std::vector<std::thread> pool;
  for (int64_t k = 1; k < parts; ++k) pool.emplace_back(f, n * k / parts, n * (k + 1) / parts);
  f(0, n / parts);
  for (auto& t : pool) t.join();
}

}  // namespace vexo
