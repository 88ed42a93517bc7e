// The compile's child process in the toolkit's test mode: runs one VEXOCompiler_build in a
// process of its own, so that a compiler that hangs or crashes cannot take the toolkit
// with it. Arguments: the library path, then the build's 12 values in the C order (the
// verbose level as decimal text). The result goes to file descriptor 3 as decimal text;
// a negative result (a failed compile) ends the process with status 1 and posts nothing.
//
// VEXOC_CHILD_LIBRARY, when set, names the compiler library to load instead of the first
// argument (tests put a misbehaving compiler there).
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/own_library.h"
#include "outside/libvexoc/vexoc.h"

int main(int argc, char** argv) {
  if (argc != 14) {
    std::fprintf(stderr, "vexoc_child: expected 13 arguments, got %d\n", argc - 1);
    return 2;
  }
  const char* lib = std::getenv("VEXOC_CHILD_LIBRARY");
  if (!lib || !*lib) lib = argv[1];
  void* handle = vexo::open_own_library(lib);
  if (!handle) {
    std::fprintf(stderr, "vexoc_child: %s\n", dlerror());
    return 1;
  }
  auto build = reinterpret_cast<decltype(&VEXOCompiler_build)>(dlsym(handle, "VEXOCompiler_build"));
  if (!build) {
    std::fprintf(stderr, "vexoc_child: %s has no VEXOCompiler_build\n", lib);
    return 1;
  }
  char* end = nullptr;
  errno = 0;
  const long verbose = std::strtol(argv[11], &end, 10);
  if (errno != 0 || end == argv[11] || *end != '\0') {
    std::fprintf(stderr, "vexoc_child: '%s' is not a verbose level\n", argv[11]);
    return 2;
  }
  const int result = build(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8], argv[9], argv[10],
                           static_cast<int>(verbose), argv[12], argv[13]);
  if (result < 0) {
    std::fprintf(stderr, "VEXOCompiler_build failed. Error code: %d\n", result);
    return 1;
  }
  const std::string message = std::to_string(result);
  ssize_t n;
  do n = ::write(3, message.data(), message.size());
  while (n < 0 && errno == EINTR);
  return 0;
}
