#include "common/heap_advice.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
// Older headers lack it; an older kernel refuses it, which changes nothing.
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif
#endif

namespace vexo {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
namespace {

// Where the heap mapping starts, read once; 0 when it cannot be found.
uintptr_t heap_start() {
  uintptr_t start = 0;
  if (FILE* f = std::fopen("/proc/self/maps", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f))
      if (std::strstr(line, "[heap]")) {
        unsigned long long a = 0;
        if (std::sscanf(line, "%llx-", &a) == 1) start = static_cast<uintptr_t>(a);
        break;
      }
    std::fclose(f);
  }
  return start;
}

}  // namespace

void advise_huge_heap() {
  constexpr uintptr_t kStep = uintptr_t{2} << 20;
  static std::mutex mu;
  // `advised`: how far the heap had the advice when last seen; `collapsed`: how far its pages
  // were ever made huge.
  static uintptr_t start = 0, advised = 0, collapsed = 0;
  static bool looked = false;
  std::lock_guard<std::mutex> lock(mu);
  if (!looked) {
    looked = true;
    start = heap_start();
    advised = collapsed = start;
  }
  if (!start) return;
  const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
  // A heap given back in part grows again without the advice.
  if (end < advised) advised = end;
  if (end < advised + kStep) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = advised & ~(page - 1), to = end & ~(page - 1);
  // A refusal (a kernel without the advice, a hole in the range) changes nothing.
  void* at = reinterpret_cast<void*>(from);
  madvise(at, to - from, MADV_HUGEPAGE);
  // The pages already in use stay small without this. Only once per part of the heap: the
  // allocator gives its top back and takes it again many times over, and making the same
  // pages huge again each time cost more than they gained.
  if (to > collapsed) {
    const uintptr_t c = std::max(from, collapsed);
    madvise(reinterpret_cast<void*>(c), to - c, MADV_COLLAPSE);
    collapsed = to;
  }
  advised = to;
}
#else
void advise_huge_heap() {}
#endif

}  // namespace vexo
