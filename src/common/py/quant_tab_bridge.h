// The quantisation table to and from the Python dict of dicts that files, reports, tests
// and user code see.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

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
// that passed a dict sees the edits as if they had been made in place. Every entry comes
// back converted; a binding handing a caller's table back uses assign_written instead.
void quant_tab_assign_py(nb::handle target, const QuantTab& tab);

// The caller's entries as the caller holds them, taken before a call writes its table: a
// shallow copy of the dict (empty for None).
nb::dict caller_entries(nb::handle target);
// Makes the caller's dict `target` hold `tab`, in its order: an entry the call wrote (named
// in `written`) or made is converted from the core's record; every other one is the caller's
// own object from `before` (caller_entries), so it keeps its values as they were (NumPy
// arrays, integers, tuples), not their float copies. Nothing happens for None.
void assign_written(nb::handle target, const QuantTab& tab, const std::vector<std::string>& written,
                    const nb::dict& before);
// assign_written for a call that cannot tell what it wrote: an entry is written where its
// record in `tab` is not the same entry as in `was`, the table read from `before`.
void assign_changed(nb::handle target, const QuantTab& tab, const QuantTab& was, const nb::dict& before);

// Runs `fn` on the table read from the caller's dict (None: an empty one) and hands the
// table back as assign_changed does, also when `fn` fails: its edits so far stay, as the
// graph's do.
template <class Fn>
void edit_caller_tab(nb::handle target, Fn&& fn) {
  const nb::dict before = caller_entries(target);
  QuantTab tab = quant_tab_from_py(target);
  const QuantTab was = tab;
  try {
    fn(tab);
  } catch (...) {
    assign_changed(target, tab, was, before);
    throw;
  }
  assign_changed(target, tab, was, before);
}

}  // namespace vexo::py
