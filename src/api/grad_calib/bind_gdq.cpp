// The GDQ driver's Python face: `GdqQuant(ir, param, quant_tab)` over the caller's graph,
// configuration dict and table dict. The table is read when a step needs it and written
// back into the caller's dict after a successful run, so a failed run leaves it as it was.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>

#include "api/grad_calib/decoupleq.h"
#include "api/grad_calib/gdq_quant.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_param_bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/py/tensor_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::grad_calib::GdqQuant;

namespace {

// A missing key, or a `d` that is no dict, gives an invalid object and not an exception, so the
// caller tests `is_valid()`; a key that holds None counts as present. PyDict_GetItemString returns
// a borrowed reference, which `nb::borrow` turns into an owned one.
nb::object item(nb::handle d, const char* key) {
  if (!nb::isinstance<nb::dict>(d)) return nb::object();
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return v ? nb::borrow(v) : nb::object();
}

using vexo::py::reals;

// The configuration keys GDQ reads: `qmethod`, `dtype_w` and the input metadata.
vexo::QuantParam gdq_param(nb::handle param) {
  // Tested ahead of the conversion, so a default QuantParam stands in for the one not read yet. A
  // `param` that is no dict takes this branch too.
  if (!item(param, "inputs_meta").is_valid()) vexo::missing_param_key(vexo::QuantParam{}, "inputs_meta");
  return vexo::py::quant_param(param);
}

// Members are built in declaration order, and `gdq` is handed `param` and `tab`, so it has to stay
// last. The table starts empty: `run` and `quantize` fill it from `tab_py`. The two Python objects
// are kept so that the properties return the caller's own objects and the write-back reaches the
// caller's dict.
struct PyGdqQuant {
  PyGdqQuant(nb::handle ir_obj, nb::handle param_obj, nb::handle tab_obj)
      : param_py(nb::borrow(param_obj)), tab_py(nb::borrow(tab_obj)), param(gdq_param(param_obj)),
        gdq(nb::cast<vexo::IRGraph&>(ir_obj), param, tab) {}
  nb::object param_py, tab_py;
  vexo::QuantParam param;
  vexo::QuantTab tab;
  GdqQuant gdq;
};

vexo::grad_calib::GdqTensorMap tensor_map_from(nb::handle d) {
  vexo::grad_calib::GdqTensorMap m;
  for (auto [k, v] : vexo::py::dict_arg(d, "inputs_data_f")) {
    std::string key = vexo::py::key_arg(k, "inputs_data_f");
    m[std::move(key)] = vexo::py::from_numpy(v);
  }
  return m;
}

// Entries the step added or replaced go into the caller's dict.
void tensor_map_store(nb::handle d, const vexo::grad_calib::GdqTensorMap& before,
                      const vexo::grad_calib::GdqTensorMap& after) {
  // `before` is a copy of the map taken ahead of the step, and an entry still sharing storage with
  // it was not replaced. With {x} going in and {x, y} coming out, only y is converted and stored,
  // and x stays the caller's own array. A name the step dropped is not removed from the dict.
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    if (it != before.end() && it->second.shares_storage(v)) continue;
    d[vexo::py::py_str(k)] = vexo::py::to_numpy(v);
  }
}

// The layer model a Session was made over.
vexo::onnx::ModelProto session_model(nb::handle sess) {
  return vexo::py::from_py_message<vexo::onnx::ModelProto>(sess.attr("model"), "sess.model");
}

// `numpy.array` copies by default, so the caller gets an array of its own, not a view of the
// tensor's memory.
nb::object codes_array(const vexo::Tensor& t) { return nb::module_::import_("numpy").attr("array")(vexo::py::to_numpy(t)); }

nb::object floats_array(const std::vector<float>& v) {
  vexo::Tensor t(vexo::DType::FLOAT, {static_cast<int64_t>(v.size())}, v);
  return codes_array(t);
}

}  // namespace

void bind_gdq(nb::module_& m) {
  // The constructor casts its argument to IRGraph, which is not registered in this function.
  // nanobind can make that cast only once some module has registered the type.
  vexo::py::require_module("vexo.api.model_net");
  nb::class_<PyGdqQuant>(m, "GdqQuant")
      .def(
          "__init__",
          [](PyGdqQuant* self, nb::handle ir, nb::handle param, nb::handle quant_tab) {
            // nanobind has already allocated the storage when `__init__` runs, so the object is
            // constructed in place.
            new (self) PyGdqQuant(ir, param, quant_tab);
          },
          "ir"_a, "param"_a, "quant_tab"_a)
      .def_prop_ro(
          "ir", [](PyGdqQuant& s) -> vexo::IRGraph& { return *s.gdq.ir; }, nb::rv_policy::reference_internal)
      .def_prop_ro("param", [](PyGdqQuant& s) { return s.param_py; })
      .def_prop_ro("quant_tab", [](PyGdqQuant& s) { return s.tab_py; })
      .def_prop_ro("input_paths", [](PyGdqQuant& s) {
        // Built afresh at each access, so edits to the returned lists do not reach `gdq`.
        nb::list out;
        for (const auto& line : s.gdq.input_paths) {
          nb::list l;
          for (const auto& p : line) l.append(vexo::py::py_str(p));
          out.append(l);
        }
        return out;
      })
      .def("run", [](PyGdqQuant& s) {
        // Three states are needed for the write-back: the dict's entries as the caller had them,
        // the table as read (`was`), and the table after the run. Both snapshots must be taken
        // before `run`, which works on `s.tab`.
        const nb::dict before = vexo::py::caller_entries(s.tab_py);
        s.tab = vexo::py::quant_tab_from_py(s.tab_py);
        const vexo::QuantTab was = s.tab;
        int rc;
        {
          // Python objects are read before this block and written after it, because neither may
          // happen without the GIL. An exception from `run` skips the write-back, while the value
          // of `rc` is only passed on.
          nb::gil_scoped_release release;
          rc = s.gdq.run();
        }
        // The entries of the weights searched; the others stay the caller's own.
        vexo::py::assign_changed(s.tab_py, s.tab, was, before);
        return rc;
      })
      .def(
          "quantize",
          [](PyGdqQuant& s, vexo::grad_calib::Layer& layer, nb::handle inp, const std::string& w_name,
             nb::dict quantizers, nb::handle /*dev: the CPU here*/, bool print_log) {
            // The table is read again for each call, so edits made to the dict since the last step
            // count. Nothing is written back to it here: the result goes into `quantizers`.
            s.tab = vexo::py::quant_tab_from_py(s.tab_py);
            vexo::grad_calib::GdqResults res;
            const vexo::Tensor x = vexo::py::from_numpy(inp);
            {
              nb::gil_scoped_release release;
              s.gdq.quantize(layer, x, w_name, res, "cpu", print_log);
            }
            // `at` throws if the step left no record under `w_name`, and `quantizers` is then
            // unchanged.
            const auto& r = res.at(w_name);
            nb::dict rec;
            rec["scales"] = floats_array(r.scales);
            rec["zeros"] = floats_array(r.zeros);
            rec["weights"] = codes_array(r.weights);
            // The losses stay float64, while the scales and zeros above are handed out as float32.
            vexo::Tensor loss(vexo::DType::DOUBLE, {static_cast<int64_t>(r.loss.size())}, r.loss);
            rec["loss"] = codes_array(loss);
            rec["groupsize"] = r.groupsize;
            rec["sym"] = r.sym;
            quantizers[vexo::py::py_str(w_name)] = rec;
          },
          "layer"_a, "inp"_a, "w_name"_a, "quantizers"_a, "dev"_a.none(), "print_log"_a = false)
      .def(
          "_sess_input",
          [](PyGdqQuant& s, nb::handle sess, nb::dict inputs_data_f) {
            const vexo::onnx::ModelProto model = session_model(sess);
            auto data = tensor_map_from(inputs_data_f);
            // Copied before the step, which edits `data` in place; afterwards the two maps are
            // compared to find what to store.
            const auto before = data;
            s.gdq._sess_input(vexo::grad_calib::gdq_session(model), data);
            tensor_map_store(inputs_data_f, before, data);
          },
          "sess"_a, "inputs_data_f"_a)
      .def(
          "_sess_run",
          [](PyGdqQuant& s, nb::handle sess, nb::dict inputs_data_f) {
            const vexo::onnx::ModelProto model = session_model(sess);
            auto data = tensor_map_from(inputs_data_f);
            const auto before = data;
            {
              // The model and the arrays are converted by now, so the session can run without the
              // GIL; storing the results needs it again.
              nb::gil_scoped_release release;
              s.gdq._sess_run(vexo::grad_calib::gdq_session(model), data);
            }
            tensor_map_store(inputs_data_f, before, data);
          },
          "sess"_a, "inputs_data_f"_a)
      .def(
          "_get_w_b",
          [](PyGdqQuant& s, nb::handle model) {
            // The records come from a private copy of the layer model, the arrays are copies.
            nb::object copy = nb::module_::import_("copy").attr("deepcopy")(model);
            const auto m = vexo::py::from_py_message<vexo::onnx::ModelProto>(copy, "model");
            const vexo::grad_calib::GdqWeights wb = s.gdq._get_w_b(m);
            // Finds the initializer with this name in the copied model. None is returned both for
            // an absent name and for one no initializer has, and if names repeat the last match
            // wins.
            auto record = [&](const std::optional<std::string>& name) -> nb::object {
              if (!name) return nb::none();
              nb::object found = nb::none();
              nb::object graph = copy.attr("graph");
              nb::object inits = graph.attr("initializer");
              for (nb::handle c : inits)
                if (nb::cast<std::string>(c.attr("name")) == *name) found = nb::borrow(c);
              return found;
            };
            auto arr = [](const std::optional<vexo::Tensor>& t) { return t ? vexo::py::to_numpy(*t) : nb::none(); };
            auto str = [](const std::optional<std::string>& v) {
              return v ? nb::object(vexo::py::py_str(*v)) : nb::none();
            };
            // The order is weight record, array and name, then the same three for the bias. An
            // empty optional becomes None, so a layer without a bias name has None for its bias
            // record and name.
            return nb::make_tuple(record(wb.w_name), arr(wb.w_np), str(wb.w_name), record(wb.b_name), arr(wb.b_np),
                                  str(wb.b_name));
          },
          "model"_a);
}
