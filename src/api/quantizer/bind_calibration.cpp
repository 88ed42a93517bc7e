// The calibration driver's Python face: the Quantizer object over a graph and a configuration
// dict, and the table of unquantised inputs. The table crosses as a dict; configuration keys
// are read when the object is made, so a step finds a missing key as it would in the dict.
#include <cmath>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "api/model_net/binding.h"
#include "api/model_net/graph_fingerprint.h"
#include "api/quantizer/no_quant.h"
#include "api/quantizer/custom_pairs_py.h"
#include "api/quantizer/quantizer.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/quant_param_bridge.h"
#include "common/py/hybrid_doc_bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/services.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using vexo::IRGraph;

nb::object item(nb::handle d, const char* key) {
  if (!nb::isinstance<nb::dict>(d)) return nb::object();
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return v ? nb::borrow(v) : nb::object();
}


using vexo::py::reals;

// Zero points of a QAT record: integers, or reals holding a whole number as importers of
// float-typed parameters write them; anything else is named with its record.
std::vector<int64_t> zero_points(nb::handle seq, nb::handle key) {
  std::vector<int64_t> out;
  for (nb::handle x : seq) {
    if (PyIndex_Check(x.ptr())) {
      out.push_back(vexo::py::to_int64(x));
      continue;
    }
    const double d = PyFloat_AsDouble(x.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      out.push_back(static_cast<int64_t>(d));
      continue;
    }
    throw vexo::TypeError("qat_inf[" + vexo::py::text(nb::repr(key)) + "]['zero_point'] holds " +
                          vexo::py::text(nb::repr(x)) + ", which is no integer");
  }
  return out;
}


vexo::QuantParam param_of(nb::handle param) { return vexo::py::quant_param(param); }

// The QAT records; each keeps its caller's `qcoeff` mark as written.
vexo::QatInf qat_of(nb::handle qat_inf) {
  vexo::QatInf out;
  for (auto [k, rec] : vexo::py::dict_arg(qat_inf, "qat_inf")) {
    std::string key = vexo::py::key_arg(k, "qat_inf");
    // A record of another kind would be read as one without fields.
    if (!nb::isinstance<nb::dict>(rec))
      throw vexo::TypeError("qat_inf['" + key + "'] must be a dict, not " +
                            vexo::py::text(rec.type().attr("__name__")));
    vexo::QatRecord r;
    if (nb::object v = item(rec, "dtype"); v.is_valid()) r.dtype = vexo::py::text(v);
    if (nb::object v = item(rec, "min"); v.is_valid()) r.min = reals(v);
    if (nb::object v = item(rec, "max"); v.is_valid()) r.max = reals(v);
    if (nb::object v = item(rec, "scale"); v.is_valid()) r.scale = reals(v);
    if (nb::object v = item(rec, "zero_point"); v.is_valid()) r.zero_point = zero_points(v, k);
    if (nb::object v = item(rec, "narrow_range"); v.is_valid()) r.narrow_range = vexo::py::truthy(v);
    if (nb::object v = item(rec, "qmethod"); v.is_valid()) r.qmethod = vexo::py::text(v);
    if (nb::object v = item(rec, "qcoeff"); v.is_valid()) {
      r.qcoeff = vexo::py::truthy(v);
      r.qcoeff_raw = vexo::py::hold_py(v);
    }
    out.insert({std::move(key), std::move(r)});
  }
  return out;
}

// Removes from the caller's dict the records the import consumed.
void drop_consumed(nb::handle qat_inf, const vexo::QatInf& left) {
  nb::list keys;
  for (auto [k, v] : nb::borrow<nb::dict>(qat_inf)) keys.append(k);
  for (nb::handle k : keys)
    if (!left.count(nb::cast<std::string>(k))) PyDict_DelItem(qat_inf.ptr(), k.ptr());
}

nb::object entropy_py(const std::optional<vexo::ordered_map<std::string, double>>& e) {
  if (!e) return nb::none();
  nb::dict d;
  for (const auto& [k, v] : *e) d[vexo::py::py_str(k)] = v;
  return d;
}

// `input_meta['attrs']` as the float16 islands read it; None gives no boundary tensors.
vexo::IoMetas io_metas_of(nb::handle input_meta) {
  vexo::IoMetas out;
  if (input_meta.is_none()) return out;
  nb::object attrs = vexo::py::keyed(input_meta, nb::str("attrs"), "The input_meta argument",
                                     "the attributes of each model input and output (dtype, is_output ...)");
  for (nb::handle kv : attrs.attr("items")()) {
    nb::object rec = kv[1];
    // A record without `is_output` is an input's, as the optimiser reads the same records.
    out.push_back({vexo::py::text(kv[0]), vexo::py::truthy(rec.attr("get")("is_output", false)),
                   vexo::py::text(vexo::py::keyed(rec, nb::str("dtype"),
                                                  "input_meta['attrs'][" + vexo::py::text(nb::repr(kv[0])) + "]",
                                                  "the element type of that tensor"))});
  }
  return out;
}

// The MMSE search of vexo.api.err_calib, on the caller's own graph object and configuration,
// over the table as a dict.
class PyMmseSearch : public vexo::MmseSearch {
 public:
  void run(IRGraph& ir, const std::shared_ptr<void>& param, vexo::QuantTab& quant_tab) override {
    nb::gil_scoped_acquire gil;
    nb::object ir_obj = nb::cast(&ir, nb::rv_policy::reference);
    nb::object param_obj = param ? nb::borrow(static_cast<PyObject*>(param.get())) : nb::none();
    nb::dict tab = vexo::py::quant_tab_to_py(quant_tab);
    nb::module_::import_("vexo.api.err_calib").attr("MmseQaunt2")(ir_obj, param_obj, tab).attr("run")();
    quant_tab = vexo::py::quant_tab_from_py(tab);
  }
};

// The Python object: the core object plus the Python graph and configuration it was made
// from, so `ir` and `param` read back as the caller's own objects.
struct PyQuantizer {
  PyQuantizer(nb::handle ir_obj, nb::handle param_obj, bool cal_entropy)
      : ir(nb::borrow(ir_obj)),
        param(nb::borrow(param_obj)),
        q(ir_obj.is_none() ? no_graph() : nb::cast<IRGraph&>(ir_obj), param_of(param_obj), cal_entropy) {}
  // A quantiser made only to hold a table read from a model file has no graph (ir None);
  // its native half then works over an empty one, kept for the process's life.
  static IRGraph& no_graph() {
    static IRGraph* empty = [] {
      vexo::onnx::ModelProto m;
      m.add_opset_import()->set_version(13);
      m.mutable_graph();
      return new IRGraph(std::move(m));
    }();
    return *empty;
  }
  nb::object ir, param;
  vexo::Quantizer q;
};

}  // namespace

void bind_calibration(nb::module_& m) {
  vexo::Services::set_mmse_search(std::make_shared<PyMmseSearch>());
  // Calibration's sample runners call the session from threads of their own: the caller
  // lets go of the interpreter while it waits for them (where it holds it at all).
  vexo::set_calib_unlocked([](const std::function<void()>& work) {
    if (!PyGILState_Check()) return work();
    nb::gil_scoped_release unlocked;
    work();
  });
  m.def(
      "get_want_need_fp16",
      [](IRGraph& ir) {
        auto [want, need] = vexo::get_want_need_fp16(ir);
        return nb::make_tuple(vexo::model_net_py::names_to_py(want), vexo::model_net_py::names_to_py(need));
      },
      "ir"_a);
  m.def(
      "skip_no_quant",
      [](IRGraph& ir, nb::handle node, int64_t i) {
        vexo::model_net_py::NodeArg arg(ir, node);
        if (i < 0 || i >= arg.get().input_size()) throw vexo::IndexError("list index out of range");
        return vexo::skip_no_quant(ir, arg.get(), static_cast<size_t>(i));
      },
      "ir"_a, "node"_a, "i"_a);
  {
    nb::dict tab;
    for (const auto& [op, pos] : vexo::tab_input_no_quant()) {
      nb::list l;
      for (int64_t p : pos) l.append(p);
      tab[vexo::py::py_str(op)] = l;
    }
    m.attr("tab_input_no_quant") = tab;
  }

  nb::class_<PyQuantizer>(m, "Quantizer")
      .def(
          "__init__",
          [](PyQuantizer* self, nb::handle ir, nb::handle param, nb::handle cal_entropy) {
            new (self) PyQuantizer(ir, param, vexo::py::truthy(cal_entropy));
          },
          "ir"_a.none(), "param"_a.none(), "cal_entropy"_a.none() = false)
      .def_prop_ro("ir", [](PyQuantizer& s) { return s.ir; })
      .def_prop_ro("param", [](PyQuantizer& s) { return s.param; })
      .def_prop_rw(
          "quant_tab", [](PyQuantizer& s) { return vexo::py::quant_tab_to_py(s.q.quant_tab); },
          [](PyQuantizer& s, nb::handle tab) { s.q.quant_tab = vexo::py::quant_tab_from_py(tab); })
      // A cheap check of the table for callers that keep work made from it (the simulator):
      // reading `quant_tab` converts every entry.
      .def("quant_tab_fingerprint", [](PyQuantizer& s) { return vexo::quant_tab_fingerprint(s.q.quant_tab); })
      .def_prop_ro("entropy", [](PyQuantizer& s) { return entropy_py(s.q.entropy); })
      .def_prop_ro("entropy_w", [](PyQuantizer& s) { return entropy_py(s.q.entropy_w); })
      .def(
          "run",
          [](PyQuantizer& s, nb::handle input_meta, nb::handle disable_fp16_hybrid) {
            const bool disable = vexo::py::truthy(disable_fp16_hybrid);
            return s.q.run(disable ? vexo::IoMetas{} : io_metas_of(input_meta), disable);
          },
          "input_meta"_a.none(), "disable_fp16_hybrid"_a.none() = false)
      .def(
          "load_qat_inf",
          [](PyQuantizer& s, nb::handle qat_inf, nb::handle input_meta) {
            vexo::QatInf qat = qat_of(qat_inf);
            const vexo::IoMetas metas = io_metas_of(input_meta);
            try {
              s.q.load_qat_inf(qat, metas);
            } catch (...) {
              drop_consumed(qat_inf, qat);
              throw;
            }
            drop_consumed(qat_inf, qat);
            return 0;
          },
          "qat_inf"_a, "input_meta"_a.none())
      .def(
          "_update_quant_tab",
          [](PyQuantizer& s, nb::handle quant_tab, const std::string& name, nb::handle tensor) {
            std::vector<vexo::Tensor> arrays;
            const bool is_list = nb::isinstance<nb::list>(tensor);
            if (is_list)
              for (nb::handle a : tensor) arrays.push_back(vexo::model_net_py::tensor_from_py(a));
            else
              arrays.push_back(vexo::model_net_py::tensor_from_py(tensor));
            // Only the entry of `name` is written: the others stay the caller's own.
            const nb::dict before = vexo::py::caller_entries(quant_tab);
            vexo::QuantTab tab = vexo::py::quant_tab_from_py(quant_tab);
            s.q._update_quant_tab(tab, name, arrays, is_list);
            vexo::py::assign_written(quant_tab, tab, {name}, before);
          },
          "quant_tab"_a, "name"_a, "tensor"_a)
      .def("_get_layer_range", [](PyQuantizer& s) { return s.q._get_layer_range(); })
      .def(
          "_get_const_quant_dtype",
          [](PyQuantizer& s, nb::handle node) {
            vexo::model_net_py::NodeArg arg(s.q.ir, node);
            return s.q._get_const_quant_dtype(arg.get());
          },
          "node"_a)
      .def(
          "_get_const_range", [](PyQuantizer& s, nb::handle calc) { return s.q._get_const_range(vexo::py::truthy(calc)); },
          "calc_range"_a.none() = true)
      .def(
          "_gen_quant_tab",
          [](PyQuantizer& s, nb::handle qat_inf) {
            vexo::QatInf qat = qat_of(qat_inf);
            try {
              s.q._gen_quant_tab(qat);
            } catch (...) {
              drop_consumed(qat_inf, qat);
              throw;
            }
            drop_consumed(qat_inf, qat);
          },
          "qat_inf"_a)
      .def("_optimize_param", [](PyQuantizer& s) { return s.q._optimize_param(); })
      .def(
          "_set_fp16_hybrid",
          [](PyQuantizer& s, nb::handle input_meta) { return s.q._set_fp16_hybrid(io_metas_of(input_meta)); },
          "input_meta"_a.none())
      .def("_hybrid_default",
           [](PyQuantizer& s) -> nb::object {
             std::optional<vexo::LayerMap> m = s.q._hybrid_default();
             if (!m) return nb::dict();
             return vexo::py::layer_map_to_py(*m);
           })
      .def(
          "_hybrid_custom",
          [](PyQuantizer& s, nb::handle path, nb::handle custom_hybrid) {
            return vexo::py::layer_map_to_py(s.q._hybrid_custom(vexo::py::text(path), vexo::py::custom_pairs_of(custom_hybrid)));
          },
          "path"_a.none(), "custom_hybrid"_a.none())
      .def(
          "save_hybrid_cfg",
          [](PyQuantizer& s, nb::handle path, nb::handle proposal, int64_t size, nb::handle custom_hybrid) {
            return vexo::py::hybrid_doc_to_py(s.q.save_hybrid_cfg(vexo::py::fspath(path), vexo::py::truthy(proposal),
                                                                  size, vexo::py::custom_pairs_of(custom_hybrid)));
          },
          "path"_a, "proposal"_a.none() = false, "proposal_dataset_size"_a = 1, "custom_hybrid"_a.none() = nb::none())
      .def(
          "load_hybrid_cfg",
          [](PyQuantizer& s, nb::handle cfg) {
            if (PyUnicode_Check(cfg.ptr()))
              s.q.load_hybrid_cfg(vexo::py::fspath(cfg));
            else if (vexo::py::is_mapping(cfg))
              s.q.load_hybrid_cfg(vexo::py::hybrid_doc_from_py(cfg));
            else
              vexo::vexoLog::e("Meet unexpected error");
          },
          "cfg"_a.none())
      .def("_gen_float_tab", [](PyQuantizer& s) { return s.q._gen_float_tab(); })
      .def(
          "_opt_two_conv",
          [](PyQuantizer& s, nb::handle node, nb::handle inputs_data) {
            vexo::model_net_py::NodeArg arg(s.q.ir, node);
            // Only the batches of the node's data input are read: the other entries (a
            // calibration's whole record, perhaps) are neither converted nor judged.
            const std::string wanted = arg.get().input_size() ? arg.get().input(0) : std::string();
            vexo::ordered_map<std::string, std::vector<vexo::Tensor>> data;
            for (auto [k, v] : vexo::py::dict_arg(inputs_data, "inputs_data")) {
              std::string key = vexo::py::key_arg(k, "inputs_data");
              if (key != wanted || arg.get().input_size() == 0) continue;
              std::vector<vexo::Tensor> batches;
              // Read-only: the arrays are never changed.
              for (nb::handle a : v) batches.push_back(vexo::model_net_py::tensor_from_py(a));
              data.insert({std::move(key), std::move(batches)});
            }
            s.q._opt_two_conv(arg.get(), data);
          },
          "node"_a, "inputs_data"_a);
}
