// The QAT records cross as the caller's dict of dicts; the pass's edits are written back into
// that dict, also when it stops half-way (its edits so far stay, as the graph's do).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "api/node_kit/qdq_elim.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_param_bridge.h"
#include "common/py/quant_tab_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using vexo::py::reals;

std::vector<int64_t> ints(nb::handle seq) {
  std::vector<int64_t> out;
  for (nb::handle x : seq) out.push_back(vexo::py::to_int64(x));
  return out;
}

vexo::QatTab qat_from_py(nb::handle obj) {
  vexo::QatTab tab;
  // None stands for no records: the pass runs on an empty table and nothing is written back.
  if (obj.is_none()) return tab;
  if (!nb::isinstance<nb::dict>(obj)) throw vexo::TypeError("qat_inf must be a dict");
  for (auto [k, d] : nb::borrow<nb::dict>(obj)) {
    if (!nb::isinstance<nb::str>(k))
      throw vexo::TypeError("qat_inf keys must be tensor names (str), got " + vexo::py::text(nb::repr(k)));
    const std::string key = nb::cast<std::string>(k);
    if (!nb::isinstance<nb::dict>(d)) throw vexo::TypeError("qat_inf['" + key + "'] must be a dict");
    vexo::QatRec r;
    for (auto [f, v] : nb::borrow<nb::dict>(d)) {
      if (!nb::isinstance<nb::str>(f))
        throw vexo::TypeError("qat_inf['" + key + "'] has a field name that is no str: " + vexo::py::text(nb::repr(f)));
      const std::string field = nb::cast<std::string>(f);
      // Every field name is noted in the caller's order, "node" included, for rec_to_py to rebuild
      // that order.
      r.key_order.push_back(field);
      if (field == "name")
        r.name = vexo::py::text(v);
      else if (field == "dtype")
        r.dtype = vexo::py::text(v);
      else if (field == "scale")
        r.scale = reals(v);
      else if (field == "zero_point")
        r.zero_point = ints(v);
      else if (field == "min")
        r.min = reals(v);
      else if (field == "max")
        r.max = reals(v);
      else if (field != "node") {
        // is_inter is read for the pass and also kept among the extras, so the caller's own value
        // goes back. "node" is kept in neither place and is absent from the rebuilt record.
        if (field == "is_inter") r.is_inter = vexo::py::truthy(v);
        r.extra.push_back({field, vexo::py::hold_py(v)});
      }
    }
    tab.insert({key, std::move(r)});
  }
  return tab;
}

template <class T>
nb::list list_of(const std::vector<T>& v) {
  nb::list l;
  for (const T& x : v) l.append(x);
  return l;
}

nb::dict rec_to_py(const vexo::QatRec& r) {
  nb::dict d;
  if (r.name) d["name"] = *r.name;
  if (r.dtype) d["dtype"] = *r.dtype;
  if (r.scale) d["scale"] = list_of(*r.scale);
  if (r.zero_point) d["zero_point"] = list_of(*r.zero_point);
  if (r.min) d["min"] = list_of(*r.min);
  if (r.max) d["max"] = list_of(*r.max);
  for (const auto& x : r.extra) {
    // The handle only borrows the held object; storing it in the dict adds the dict's own
    // reference.
    nb::handle v(static_cast<PyObject*>(x.value.get()));
    d[vexo::py::py_str(x.key)] = v;
  }
  // The caller's field order first, then the fields the pass added, in the record's order.
  nb::dict ordered;
  // With the caller's order scale, name and a dtype added by the pass, the result is scale, name,
  // dtype. A noted field that has no value now is passed over.
  for (const std::string& k : r.key_order) {
    nb::str key = vexo::py::py_str(k);
    if (PyObject* v = PyDict_GetItem(d.ptr(), key.ptr())) ordered[key] = nb::handle(v);
  }
  for (auto [k, v] : d)
    if (!PyDict_Contains(ordered.ptr(), k.ptr())) ordered[k] = v;
  return ordered;
}

void qat_assign_py(nb::handle target, const vexo::QatTab& tab) {
  if (target.is_none()) return;
  // The same dict object is emptied and refilled, so the caller's references to it see the result.
  // The entry dicts inside are new, and references to the old ones no longer follow the table.
  PyDict_Clear(target.ptr());
  for (const auto& [k, r] : tab) target[vexo::py::py_str(k)] = rec_to_py(r);
}

// The pass is a template argument, so both bindings share this conversion and write-back.
template <int (*Pass)(vexo::IRGraph&, vexo::QatTab&)>
int run(vexo::IRGraph& ir, nb::handle qat_inf) {
  // Stands outside the try: a malformed table raises before the dict is cleared, which leaves it
  // untouched.
  vexo::QatTab tab = qat_from_py(qat_inf);
  try {
    Pass(ir, tab);
  } catch (...) {
    qat_assign_py(qat_inf, tab);
    throw;
  }
  qat_assign_py(qat_inf, tab);
  // Python receives 0 whatever number the pass returned.
  return 0;
}

}  // namespace

void bind_qdq(nb::module_& m) {
  m.def("elimate_quant_node", &run<&vexo::elimate_quant_node>, "ir"_a, "qat_inf"_a);
  m.def("elimate_quant_node2", &run<&vexo::elimate_quant_node2>, "ir"_a, "qat_inf"_a);
}
