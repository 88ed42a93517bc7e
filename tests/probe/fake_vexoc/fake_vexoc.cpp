// A model compiler that misbehaves on request, for the supervised compile's tests: the
// environment variable FAKE_VEXOC_MODE picks how VEXOCompiler_build ends.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "outside/libvexoc/vexoc.h"

extern "C" {

int VEXOCompiler_build(const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                       const char*, const char*, int, const char*, const char*) {
  // An unset variable gives a null pointer, which std::string must not be built from. A mode that
  // matches none of the names below ends in the normal return of 5.
  const char* env = std::getenv("FAKE_VEXOC_MODE");
  const std::string mode = env ? env : "";
  // This mode only delays: if nobody kills the process within 120 seconds, it falls through and
  // returns 5.
  if (mode == "sleep") ::sleep(120);
  if (mode == "segv") ::raise(SIGSEGV);
  if (mode == "fpe") ::raise(SIGFPE);
  if (mode == "abort") std::abort();
  if (mode == "exit7") ::_exit(7);
  // _exit ends the whole process with status 0 and without returning, so a zero exit status alone
  // does not show that the build call came back.
  if (mode == "silent") ::_exit(0);
  if (mode == "fail") return -3;
  return 5;
}

int VEXOCompiler_build_dynshape(const char*, const char*, const char*, const char*, const char*, const char*,
                                const char*, const char*, const char*, const char*, int, const char*, const char*) {
  return -1;
}

bool ifNeedInsertTransposeForBatchConv(const char*, const char*, int*, int*, int, int*, int*, int*, int*) {
  return false;
}

int checkConvWeightSparseType(const char*, const char*, ArrayC, int) { return 0; }
}
