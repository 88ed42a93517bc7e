// Parts of one job on threads of their own; header-only, so that libraries linking nothing
// of ours use it too.
#pragma once

#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace vexo {

// part(k) for k in [0, parts): part 0 on the calling thread, the others on threads started
// for them. A thread the system cannot start (its limit of threads or processes reached)
// leaves its part, and the later ones, to the calling thread after its own: the job ends as
// it would, only later, where a failed start used to end the process (running threads
// destroyed unjoined) or the call. An exception of a part reaches the caller once every
// part has ended; the first part's in part order.
template <class F>
void run_parts(int64_t parts, F&& part) {
  if (parts <= 1) {
    if (parts == 1) part(int64_t{0});
    return;
  }
  std::vector<std::exception_ptr> errors(static_cast<size_t>(parts));
  auto guarded = [&](int64_t k) {
    try {
      part(k);
    } catch (...) {
      errors[static_cast<size_t>(k)] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(parts - 1));
  int64_t started = 1;
  for (; started < parts; ++started) {
    try {
      threads.emplace_back(guarded, started);
    } catch (const std::system_error&) {
      break;
    }
  }
  guarded(0);
  for (int64_t k = started; k < parts; ++k) guarded(k);
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace vexo
