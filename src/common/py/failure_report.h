// The failure report put around the API object's public methods: what the fusion pass
// was doing, the failing line's values, a hint, then the traceback through the logger's
// error method, which raises ValueError for the caller.
#pragma once

#include <string>

#include "common/fuse_log.h"
#include "common/py/bridge.h"

namespace vexo::py {

// The callable that error_catch_decorator returns: it holds the wrapped method and
// nothing else. It is a class of its own, not a native function with a captured object,
// so that the collector can see (and break) the cycle object -> wrapper -> bound method.
// Hidden like nanobind's own types, which it holds.
struct NB_HIDDEN ErrorCatchWrapper {
  nb::object func;

  nb::object operator()(nb::args args, nb::kwargs kwargs) const;
};

// Type slots the class binding needs so that the collector traverses `func`.
PyType_Slot* error_catch_wrapper_slots();

ErrorCatchWrapper error_catch_decorator(nb::object func);

// Prints the rule reports, the variable dump and the hint for the caught exception `e`.
// The rule reports follow the fusion pass's failure count of this thread, which the
// wrapper resets at each call.
void catch_error_in_traceback(nb::handle e);

// The rule report of one fusion cache in its Python form:
// [rule name, node, ..., node, {tensor name: shape}].
std::string cache_to_message(nb::handle cache);

// The fusion pass's record in that Python form; nodes become onnx.NodeProto objects.
nb::object fuse_cache_to_py(const FuseLogCache& cache);

}  // namespace vexo::py
