#include "common/parallel.h"

#include "common/run_parts.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vexo {

namespace {

using Body = std::function<void(int64_t, int64_t)>;

// Chunk k of [0, n) cut into `parts`; every road below cuts the same way.
void run_chunk(const Body& f, int64_t n, int64_t parts, int64_t k) { f(n * k / parts, n * (k + 1) / parts); }

// Set on a thread while it runs a chunk of a pooled job (the caller's own chunk included).
thread_local bool t_in_job = false;

// Workers 1, 2, ... each take the chunk of their number in every job; they sleep on `wake`
// between jobs. One job at a time (`busy`); the pool only grows, to the CPUs a call may use.
struct Pool {
  std::mutex busy;
  std::mutex m;
  std::condition_variable wake, done;
  std::vector<std::thread> workers;
  uint64_t job = 0;
  const Body* f = nullptr;
  // Chunks 1 .. served-1 go to the workers; the caller runs the rest (see `run`).
  int64_t n = 0, parts = 0, served = 0, pending = 0;
  std::exception_ptr error;

  void work(int64_t k) {
    t_in_job = true;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      wake.wait(lock, [&] { return job != seen; });
      seen = job;
      if (k >= served) continue;
      const Body* body = f;
      const int64_t count = n, cut = parts;
      lock.unlock();
      std::exception_ptr err;
      try {
        run_chunk(*body, count, cut, k);
      } catch (...) {
        err = std::current_exception();
      }
      lock.lock();
      if (err && !error) error = err;
      if (--pending == 0) done.notify_one();
    }
  }

  // Chunks 1 .. parts-1 on the workers, chunk 0 here; returns once all have ended. A worker
  // the system cannot start (its limit of threads reached) leaves its chunk to this thread.
  void run(const Body& body, int64_t count, int64_t cut) {
    std::exception_ptr err;
    int64_t own_from = cut;
    {
      std::lock_guard<std::mutex> lock(m);
      while (static_cast<int64_t>(workers.size()) < cut - 1) {
        const int64_t k = static_cast<int64_t>(workers.size()) + 1;
        try {
          workers.emplace_back([this, k] { work(k); });
        } catch (const std::system_error&) {
          break;
        }
      }
      f = &body;
      n = count;
      parts = cut;
      served = std::min<int64_t>(cut, static_cast<int64_t>(workers.size()) + 1);
      own_from = served;
      pending = served - 1;
      error = nullptr;
      ++job;
    }
    wake.notify_all();
    t_in_job = true;
    try {
      run_chunk(body, count, cut, 0);
      for (int64_t k = own_from; k < cut; ++k) run_chunk(body, count, cut, k);
    } catch (...) {
      err = std::current_exception();
    }
    t_in_job = false;
    std::unique_lock<std::mutex> lock(m);
    done.wait(lock, [&] { return pending == 0; });
    f = nullptr;
    if (!err) err = error;
    error = nullptr;
    lock.unlock();
    if (err) std::rethrow_exception(err);
  }
};

// Never destroyed: workers asleep at exit keep using its mutex. A forked child has none of
// the parent's workers, so it drops the inherited pool (leaked, its locks in whatever state
// the fork left them) and starts its own on its first parallel call.
Pool* g_pool = nullptr;
std::mutex g_pool_make;

void before_fork() { g_pool_make.lock(); }
void after_fork_parent() { g_pool_make.unlock(); }
void after_fork_child() {
  g_pool = nullptr;
  g_pool_make.unlock();
}

Pool& pool() {
  std::lock_guard<std::mutex> lock(g_pool_make);
  if (!g_pool) {
    static const bool hooked = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
    (void)hooked;
    g_pool = new Pool;
  }
  return *g_pool;
}

// The old road for a call that finds the pool taken by another thread's job: threads of its own.
void run_on_new_threads(const Body& f, int64_t n, int64_t parts) {
  run_parts(parts, [&](int64_t k) { run_chunk(f, n, parts, k); });
}

}  // namespace

void for_chunks(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
  int64_t cpus = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  const int64_t parts = std::min(cpus, std::max<int64_t>(1, n / std::max<int64_t>(1, grain)));
  if (parts <= 1) {
    f(0, n);
    return;
  }
  // A call from inside a chunk runs its chunks in turn: the workers are all in the outer job.
  if (t_in_job) {
    for (int64_t k = 0; k < parts; ++k) run_chunk(f, n, parts, k);
    return;
  }
  Pool& p = pool();
  std::unique_lock<std::mutex> mine(p.busy, std::try_to_lock);
  if (!mine.owns_lock()) return run_on_new_threads(f, n, parts);
  p.run(f, n, parts);
}

}  // namespace vexo
