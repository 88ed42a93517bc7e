/*
 * Runs Python source in a fresh namespace and caches one object from it.
 */
#include "common/py/embedded_source.h"

#include <nanobind/eval.h>

namespace vexo::py {

namespace nb = nanobind;

nb::handle defined_once(PyObject*& slot, const char* source, const char* name) {
  if (!slot) {
    nb::dict scope;
    scope["__builtins__"] = nb::module_::import_("builtins");
    nb::exec(nb::str(source), scope);
    // The slot owns the released reference; an earlier throw leaves it null, so the next call
    // retries.
    slot = nb::object(scope[name]).release().ptr();
  }
  return nb::handle(slot);
}

}  // namespace vexo::py
