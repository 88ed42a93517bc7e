// The input metadata record handed on with the compiler's graph, shared by the graph
// description and the compiler's normalisation lists so that both describe the same input.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/node_kit/model_meta.h"

namespace vexo::node_kit_py {

namespace nb = nanobind;

inline bool handed_numbers(nb::handle values, nb::list& objects, std::vector<double>& out) {
  if (values.is_none()) return true;
  objects = nb::list(values);
  for (nb::handle v : objects) {
    nb::object f = nb::steal(PyNumber_Float(v.ptr()));
    if (!f.is_valid()) {
      PyErr_Clear();
      return false;
    }
    out.push_back(PyFloat_AS_DOUBLE(f.ptr()));
  }
  return true;
}

// `rec`, the metadata of input `name` of the API object `base`, as the graph `ir` handed to
// the compiler takes that input: where the boundary clean-up removed the input's Reshape, a
// copy with the shape the model takes and a mean and std per channel of it; else `rec`.
inline nb::object handed_input_record(nb::handle base, const IRGraph& ir, const std::string& name, nb::handle rec) {
  nb::object api_obj = nb::getattr(base, "ir", nb::none());
  if (!nb::isinstance<IRGraph>(api_obj) || !PyDict_Check(rec.ptr())) return nb::borrow(rec);
  IRGraph& api_ir = nb::cast<IRGraph&>(api_obj);
  if (&api_ir == &ir) return nb::borrow(rec);
  nb::dict d = nb::borrow<nb::dict>(rec);
  nb::list mean_obj, std_obj;
  std::vector<double> mean, stdv;
  if (!handed_numbers(d.get("mean", nb::none()), mean_obj, mean) || !handed_numbers(d.get("std", nb::none()), std_obj, stdv))
    return nb::borrow(rec);
  nb::object layout = d.get("layout", nb::none());
  bool folded = false;
  nb::object quantizer = nb::getattr(base, "quantizer", nb::none());
  nb::object tab = quantizer.is_none() ? nb::none() : nb::getattr(quantizer, "quant_tab", nb::none());
  if (PyDict_Check(tab.ptr())) {
    nb::object entry = nb::borrow<nb::dict>(tab).get(nb::str(name.c_str(), name.size()), nb::none());
    if (PyDict_Check(entry.ptr()))
      folded = nb::borrow<nb::dict>(entry).get("qmode", nb::none()).equal(nb::str("fuse_mean_std"));
  }
  std::optional<ReshapedInput> r =
      reshaped_input(api_ir, ir, name, nb::isinstance<nb::str>(layout) ? nb::cast<std::string>(layout) : "", mean,
                     stdv, folded);
  if (!r) return nb::borrow(rec);
  nb::dict out = nb::borrow<nb::dict>(d.attr("copy")());
  nb::list shape, m, s;
  for (const ShapeDim& dim : r->shape) {
    if (const auto* v = std::get_if<int64_t>(&dim)) shape.append(nb::int_(*v));
    else shape.append(nb::str(std::get<std::string>(dim).c_str()));
  }
  for (int64_t c : r->channel) {
    const auto k = static_cast<size_t>(c);
    m.append(c >= 0 && k < mean_obj.size() ? nb::object(mean_obj[k]) : nb::object(nb::float_(0.0)));
    s.append(c >= 0 && k < std_obj.size() ? nb::object(std_obj[k]) : nb::object(nb::float_(1.0)));
  }
  out["shape"] = shape;
  out["mean"] = m;
  out["std"] = s;
  return out;
}

}  // namespace vexo::node_kit_py
