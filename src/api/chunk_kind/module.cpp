// vexo.api.chunk_kind: the stream conversion driver Chunk_kind_optimizer, a class that is
// never instantiated: its table cvt_dict and two static methods.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "api/chunk_kind/chunk_kind_check.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct ChunkKindOptimizerPy {};

// The caller's map as requests: a text is its own type, a dict names it under "type"; the
// printed forms are what the messages show.
std::string kind_name(nb::handle obj) { return vexo::py::text(obj.type().attr("__name__")); }

std::vector<vexo::StreamRequest> requests(nb::handle stream_dict) {
  if (!nb::isinstance<nb::dict>(stream_dict))
    throw vexo::TypeError("stream_dict must be a dict, not " + kind_name(stream_dict));
  std::vector<vexo::StreamRequest> out;
  for (auto [key, value] : nb::borrow<nb::dict>(stream_dict)) {
    vexo::StreamRequest r{vexo::py::text(nb::str(key)), std::nullopt, false, {}};
    // Stays invalid unless the value is a text or a dict holding "type". For {"type": 3} the
    // request gets type "3" with type_is_text false, so cvt_dict_check returns false and cvt
    // throws TypeError.
    nb::object type;
    if (PyUnicode_Check(value.ptr()))
      type = nb::borrow(value);
    else if (PyDict_Check(value.ptr()) && nb::cast<nb::dict>(value).contains("type"))
      type = nb::cast<nb::dict>(value)["type"];
    if (type.is_valid()) {
      r.type = vexo::py::text(nb::str(type));
      r.type_is_text = PyUnicode_Check(type.ptr());
    } else if (PyDict_Check(value.ptr())) {
      r.why_no_type = "the request has no 'type'";
    } else {
      r.why_no_type = "the request must be a streaming op type name or a dict with a 'type', not " +
                      kind_name(value);
    }
    // Keys that differ in Python can print alike, such as 1 and "1". Both are kept here in dict
    // order, and in cvt the later one replaces the earlier.
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

NB_MODULE(chunk_kind, m) {
  vexo::py::init_bridge();
  m.attr("vexoLog") = vexo::py::require_module("vexo.api.vexo_log").attr("VEXOLog");
  // The isinstance check and the cast in cvt below work only once IRGraph is registered with
  // nanobind.
  vexo::py::require_module("vexo.api.model_net");
  auto cls = nb::class_<ChunkKindOptimizerPy>(m, "Chunk_kind_optimizer");
  // Python gets a copy, so editing this dict changes neither the check nor the conversion, which
  // read the C++ table.
  nb::dict table;
  for (const auto& [src, dst] : vexo::ChunkKindOptimizer::cvt_dict()) table[src.c_str()] = dst.c_str();
  cls.attr("cvt_dict") = table;
  cls.def_static("cvt_dict_check", [](nb::handle stream_dict) {
    return vexo::ChunkKindOptimizer::cvt_dict_check(requests(stream_dict));
  }, "stream_dict"_a);
  cls.def_static("cvt", [](nb::handle ir, nb::handle stream_dict) {
    if (!nb::isinstance<vexo::IRGraph>(ir)) throw vexo::TypeError("ir must be an IRGraph, not " + kind_name(ir));
    // The cast yields a reference, so the caller's own graph is changed; the same Python object is
    // then returned, not a new one.
    vexo::ChunkKindOptimizer::cvt(nb::cast<vexo::IRGraph&>(ir), requests(stream_dict));
    return nb::borrow(ir);
  }, "ir"_a, "stream_dict"_a);
}
