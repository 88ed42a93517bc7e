// A model file's description (the text of a Python literal, read on load) into the
// quantisation table it carries: the literal reader, then the table bridge both ways, as
// load_vexo sets the quantiser's table from it. Python's own exceptions and the bridge's
// refusals are the clear errors a bad description gets; running out of memory is a fault.
#include "common/py/literal.h"
#include "common/py/quant_tab_bridge.h"
#include "fuzz_python.h"

namespace nb = nanobind;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexo::fuzz::start_python("vexo_fuzz_description");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader reads the description as UTF-8 text first; other bytes never reach the reader.
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size), "strict");
  if (!text) {
    PyErr_Clear();
    return 0;
  }
  Py_DECREF(text);
  vexo::fuzz::run_checked([&] {
    nb::object desc = vexo::py::read_literal(std::string(reinterpret_cast<const char*>(data), size));
    if (!nb::isinstance<nb::dict>(desc)) return;
    PyObject* tab_obj = PyDict_GetItemString(desc.ptr(), "quant_tab");
    if (!tab_obj) return;
    vexo::QuantTab tab = vexo::py::quant_tab_from_py(tab_obj);
    // What the core hands back must read in again as the same table.
    vexo::QuantTab again = vexo::py::quant_tab_from_py(vexo::py::quant_tab_to_py(tab));
    if (again.size() != tab.size()) std::abort();
    for (const auto& [key, entry] : tab) {
      const vexo::QPar& other = again.at(key);
      if (other.name != entry.name || other.zero_point != entry.zero_point || other.shape != entry.shape ||
          other.sparse != entry.sparse)
        std::abort();
    }
  });
  return 0;
}
