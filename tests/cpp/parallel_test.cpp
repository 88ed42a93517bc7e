// for_chunks on its pool of workers: every element once, cut the same way on every road,
// errors back to the caller, nested and concurrent calls, and a forked child.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "common/run_parts.h"

namespace vexo {
namespace {

int64_t usable_cpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The chunks one call hands out, sorted, and whether they tile [0, n) with every element once.
std::vector<std::pair<int64_t, int64_t>> chunks_of(int64_t n, int64_t grain) {
  std::mutex m;
  std::vector<std::pair<int64_t, int64_t>> got;
  for_chunks(n, grain, [&](int64_t lo, int64_t hi) {
    std::lock_guard<std::mutex> lock(m);
    got.emplace_back(lo, hi);
  });
  std::sort(got.begin(), got.end());
  return got;
}

std::vector<std::pair<int64_t, int64_t>> expected_cut(int64_t n, int64_t grain) {
  const int64_t parts = std::min(usable_cpus(), std::max<int64_t>(1, n / std::max<int64_t>(1, grain)));
  std::vector<std::pair<int64_t, int64_t>> want;
  for (int64_t k = 0; k < parts; ++k) want.emplace_back(n * k / parts, n * (k + 1) / parts);
  return want;
}

TEST(ForChunks, CutsTheRangeTheSameWayOnEveryCall) {
  for (const auto& [n, grain] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 1}, {1, 1}, {7, 1}, {7, 3}, {100, 0}, {1 << 20, 1 << 16}, {1000003, 4}, {5, 100}}) {
    const auto want = expected_cut(n, grain);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(chunks_of(n, grain), want) << n << " / " << grain;
  }
  // Each element written by exactly one chunk, over many calls in a row on the same workers.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::atomic<int>> hits(4099);
    for_chunks(4099, 1, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) hits[i]++;
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
}

TEST(ForChunks, AnErrorInAnyChunkReachesTheCallerAndThePoolGoesOn) {
  if (usable_cpus() < 2) GTEST_SKIP() << "one CPU: no workers to test";
  for (const int64_t bad : {int64_t{0}, int64_t{999}}) {  // the caller's chunk, a worker's chunk
    EXPECT_THROW(for_chunks(1000, 1,
                            [&](int64_t lo, int64_t hi) {
                              if (lo <= bad && bad < hi) throw std::runtime_error("chunk failed");
                            }),
                 std::runtime_error);
  }
  EXPECT_EQ(chunks_of(1000, 1), expected_cut(1000, 1));
}

TEST(ForChunks, NestedAndConcurrentCallsFinish) {
  std::atomic<int64_t> total{0};
  for_chunks(64, 1, [&](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; ++i)
      for_chunks(100, 1, [&](int64_t a, int64_t b) { total += b - a; });
  });
  EXPECT_EQ(total.load(), 6400);

  std::vector<std::thread> callers;
  std::vector<int64_t> sums(6, 0);
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        std::atomic<int64_t> s{0};
        for_chunks(10000, 1, [&](int64_t lo, int64_t hi) {
          int64_t part = 0;
          for (int64_t i = lo; i < hi; ++i) part += i;
          s += part;
        });
        sums[c] += s.load();
      }
    });
  for (auto& t : callers) t.join();
  for (const int64_t s : sums) EXPECT_EQ(s, 50 * (int64_t{9999} * 10000 / 2));
}

// The child has none of the parent's workers: it must start its own rather than wait on the
// inherited ones, also when the fork comes while the parent's pool is at work.
TEST(ForChunks, AForkedChildRunsItsOwnWorkers) {
  if (usable_cpus() < 2) GTEST_SKIP() << "one CPU: no workers to test";
  EXPECT_EQ(chunks_of(1000, 1), expected_cut(1000, 1));  // the parent's pool is running
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) for_chunks(1 << 12, 1, [](int64_t, int64_t) {});
  });
  for (int round = 0; round < 4; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<int64_t> seen{0};
      for (int k = 0; k < 20; ++k)
        for_chunks(1000, 1, [&](int64_t lo, int64_t hi) { seen += hi - lo; });
      _exit(seen.load() == 20000 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  stop = true;
  busy.join();
}

// Where the system starts no more threads (a process or container at its limit), the calling
// thread runs the chunks the workers could not take: before, a failed start ended the call
// with "Resource temporarily unavailable", or the process, its running threads unjoined.
TEST(ForChunks, WhereNoThreadCanStartTheCallerRunsEveryChunk) {
  if (usable_cpus() < 2) GTEST_SKIP() << "one CPU: no workers to test";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit holds for the real user; root passes it, so the child runs as nobody.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(77);
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(77);
    try {
      std::thread probe([] {});
      probe.join();
      _exit(77);  // threads still start here: nothing to test
    } catch (const std::system_error&) {
    }
    std::atomic<int64_t> seen{0};
    for (int k = 0; k < 3; ++k) for_chunks(1000, 1, [&](int64_t lo, int64_t hi) { seen += hi - lo; });
    std::vector<int> parts(5, 0);
    run_parts(5, [&](int64_t k) { ++parts[static_cast<size_t>(k)]; });
    bool failed_part = false;
    try {
      run_parts(3, [](int64_t k) {
        if (k == 2) throw std::runtime_error("part 2");
      });
    } catch (const std::runtime_error&) {
      failed_part = true;
    }
    const bool ok = seen.load() == 3000 && std::all_of(parts.begin(), parts.end(), [](int c) { return c == 1; });
    _exit(ok && failed_part ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot hold this process to its threads here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vexo
