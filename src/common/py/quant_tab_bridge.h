// The quantisation table to and from the Python dict of dicts that files, reports, tests
// and user code see.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "common/quant_tab.h"

namespace vexo::py {

namespace nb = nanobind;

// From a dict name -> entry dict; None gives an empty table. Numbers may be NumPy scalars.
// An entry missing one of the eight fixed keys, or a value of the wrong kind, is a
// vexo::TypeError naming the tensor and the key.
QuantTab quant_tab_from_py(nb::handle obj);
QPar qpar_from_py(nb::handle obj, const std::string& key);
// A new dict; optional fields appear only when set, after the eight fixed keys.
nb::dict quant_tab_to_py(const QuantTab& tab);
nb::dict qpar_to_py(const QPar& par);
// Keeps a Python object in a core record (an entry's extra field); the last copy to go drops
// the reference under the GIL.
std::shared_ptr<void> hold_py(nb::handle v);
// Makes the Python dict `target` hold `tab` (cleared, then refilled in order), so a caller
// that passed a dict sees the edits as if they had been made in place.
void quant_tab_assign_py(nb::handle target, const QuantTab& tab);

}  // namespace vexo::py
