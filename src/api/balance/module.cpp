// vexo.api._balance: the two equalisation classes over the core's one implementation;
// vexo.api.flow_balance and vexo.api.kernel_balance hand them out at their package paths.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <thread>
#include <vector>

#include "api/balance/balance.h"
#include "api/model_net/binding.h"
#include "api/model_net/const_restore.h"
#include "api/quantizer/kl_search.h"
#include "common/error.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/quant_param_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using vexo::IRGraph;
using vexo::Tensor;
using vexo::balance::Balance;
using vexo::balance::Direction;
using vexo::model_net_py::NodeArg;
using vexo::model_net_py::NodeArgs;
using vexo::model_net_py::tensor_from_py;
using vexo::model_net_py::tensor_to_py;

// The position ties each name to the `Reduce` enum, whose value is the index plus one: index 1,
// ABSOLUTE_MEAN, is published as the tuple (2,) and matched to `Reduce::AbsoluteMean` = 2. Module
// setup and `reduce_by_axis` both index this array, so its order and the enum's values must change
// together.
const char* const kTokens[] = {"ABSOLUTE_MAX", "ABSOLUTE_MEAN", "SQUARE_MAX", "SQUARE_MEAN"};

// A read of the caller's configuration from the worker: the GIL is taken for it, and a
// Python failure leaves as the core's error of the same kind.
template <class F>
auto with_gil(F&& f) {
  // Declared outside the try block so that the GIL is still held while a caught `python_error`,
  // which owns Python references, is read and destroyed.
  nb::gil_scoped_acquire gil;
  // Just `python_error` is converted. A `vexo::KeyError` already raised by `entry` inside `f`
  // passes through with its fuller message intact.
  try {
    return f();
  } catch (nb::python_error& e) {
    const std::string msg = vexo::py::text(e.value());
    if (e.matches(PyExc_KeyError)) throw vexo::KeyError(msg);
    if (e.matches(PyExc_IndexError)) throw vexo::IndexError(msg);
    if (e.matches(PyExc_TypeError)) throw vexo::TypeError(msg);
    // Kinds without a counterpart above, a ValueError for example, become the general error and
    // keep just their text.
    throw vexo::Error(msg);
  }
}

using vexo::py::reals;

// `map[key]`; a missing key is a key error that says where it was looked for and what
// should have put it there (the bare key alone names neither).
nb::object entry(nb::handle map, nb::handle key, const std::string& where, const std::string& what) {
  // `map[key]` is a lazy accessor, and the lookup happens when it is converted to the returned
  // object. That conversion belongs to the return statement, so a missing key is still caught
  // here.
  try {
    return map[key];
  } catch (nb::python_error& e) {
    // Other failures, such as a `map` that cannot be subscripted, go on unchanged, and `with_gil`
    // gives them their own kind.
    if (!e.matches(PyExc_KeyError)) throw;
    // For a param without the algorithm the text begins "The param of the equalisation has no
    // 'qalgorithm': the calibration algorithm".
    throw vexo::KeyError(where + " has no " + vexo::py::text(nb::repr(key)) + ": " + what);
  }
}

nb::object inputs_meta(nb::handle param) {
  return entry(param, nb::str("inputs_meta"), "The param of the equalisation",
               "the input metadata (the dataset list under 'dataset', each model input's attributes under "
               "'attrs') that the build puts in the quantiser's configuration, which the activation ranges are "
               "measured with");
}

// Nothing is looked up here. Each callback holds its own reference to `param` and reads it when
// the core asks, so a missing key surfaces during the run and not at construction, and edits made
// to the dict in between are seen. Copying or destroying the callbacks changes Python reference
// counts and therefore needs the GIL.
vexo::balance::RangeParam range_param(nb::object param) {
  vexo::balance::RangeParam p;
  p.dataset = [param] {
    return with_gil([&] {
      return vexo::py::text(entry(inputs_meta(param), nb::str("dataset"), "param['inputs_meta']",
                                  "the path of the calibration dataset list, which the build stores there"));
    });
  };
  p.qalgorithm = [param] {
    return with_gil([&] {
      return vexo::py::text(entry(param, nb::str("qalgorithm"), "The param of the equalisation",
                                  "the calibration algorithm of the quantiser's configuration"));
    });
  };
  // Walks param, 'inputs_meta', 'attrs' and then the input's name, with a separate message for
  // each level, so the error tells which level lacks its key.
  p.input_attrs = [param](const std::string& name) {
    return with_gil([&] {
      nb::object attrs = entry(inputs_meta(param), nb::str("attrs"), "param['inputs_meta']",
                               "the attributes of each model input (idx, layout, rgb2bgr, mean, std, dtype)");
      nb::object attr = entry(attrs, vexo::py::py_str(name), "param['inputs_meta']['attrs']",
                              "the attributes of that model input, which its calibration samples are read with");
      return vexo::py::calib_input_attrs(attr, true, name);
    });
  };
  return p;
}

// The graph the object rescales: anything else (a model, a path) is refused by name.
IRGraph& graph_arg(nb::handle ir) {
  // The constructor binding lets None through to this check, so it too gets this message, ending
  // in "not NoneType". The check depends on `IRGraph` being registered with nanobind, which is why
  // module setup imports vexo.api.model_net.
  if (!nb::isinstance<IRGraph>(ir))
    throw vexo::TypeError("ir must be an IRGraph, not " + vexo::py::text(ir.type().attr("__name__")));
  return nb::cast<IRGraph&>(ir);
}

// Joins the Python objects a script passed in with the core that works on them. The core refers to
// the graph inside `ir` without owning it, so the reference held here keeps that graph alive. `ir`
// is declared before `core` and is thus destroyed after it; keep that order.
struct PyBalance {
  PyBalance(nb::handle ir_, nb::handle param_, nb::handle tab_, Direction dir)
      : ir(nb::borrow(ir_)), param(nb::borrow(param_)), quant_tab(nb::borrow(tab_)), core(graph_arg(ir_), dir) {
    core.param = range_param(param);
  }
  nb::object ir, param, quant_tab;
  Balance core;
};
// Adds nothing to its base. nanobind maps one C++ type to one Python class, so each direction
// needs a type of its own; the direction itself is supplied by `bind_common`.
struct FlowBalance : PyBalance {
  using PyBalance::PyBalance;
};
struct KernelBalance : PyBalance {
  using PyBalance::PyBalance;
};

// A blocked search gives (None, None), which a script can tell from a search that succeeded and
// found nothing.
nb::object found_py(const std::optional<vexo::balance::Found>& f) {
  if (!f) return nb::make_tuple(nb::none(), nb::none());
  return nb::make_tuple(vexo::model_net_py::nodes_to_py(f->nodes), vexo::model_net_py::names_to_py(f->names));
}

// Builds a new dict of cloned tensors on each read. Changing an entry or an array of the result
// leaves the core untouched; to change the statistics, a script assigns a whole dict to `act`.
nb::dict act_py(const Balance& b) {
  nb::dict d;
  for (const auto& [k, v] : b.act) d[vexo::py::py_str(k)] = v ? tensor_to_py(v->clone()) : nb::none();
  return d;
}

// Runs `_run` on one worker thread while the caller waits without the GIL. A failure does not
// stop the build, but it must not leave the graph half-rescaled: every constant the run
// replaced is put back, and the warning says so.
void run_in_thread(nb::handle self_py, PyBalance& self, const char* what) {
  vexo::ConstRestore guard(self.core.ir);
  self.core.guard = &guard;
  // Cleared on every way out: a thread that could not start leaves by an exception, and the
  // core must not keep the address of this frame's guard.
  struct Unset {
    vexo::ConstRestore*& p;
    ~Unset() { p = nullptr; }
  } unset{self.core.guard};
  // Written by the worker and read after the join, so it needs no lock. It stays empty when the
  // worker ends without an exception.
  std::string failure;
  {
    // The GIL has to be given up before the join: the worker starts by acquiring it, and waiting
    // here while holding it would deadlock. The inner scope ends after the join, so the code below
    // holds the GIL again.
    nb::gil_scoped_release release;
    std::thread worker([&] {
      nb::gil_scoped_acquire gil;
      try {
        // Goes through the Python attribute, so an override of `_run` in a subclass or on the
        // instance is used. The bound `_run` releases the GIL while the core computes, and
        // `with_gil` takes it back for each configuration read. Errors the core throws have by
        // then been translated to Python exceptions and arrive in the first handler.
        self_py.attr("_run")();
      } catch (nb::python_error& e) {
        // The type name is put in front because the message alone may not tell the kind: a
        // `ZeroDivision` from the core reads "ZeroDivisionError: " and then its text.
        failure = vexo::py::text(nb::handle(e.type()).attr("__name__")) + ": " + vexo::py::text(e.value());
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    worker.join();
  }
  // `Unset` would do this at return, which is after the release or the restore below; clearing it
  // here detaches the core from the guard first.
  self.core.guard = nullptr;
  if (failure.empty()) {
    // Success: the rescaled constants are to stay, so the guard gives up the values it kept.
    guard.release();
    return;
  }
  guard.restore();
  // The failure ends as a warning and `run` returns normally, so a caller cannot learn of it from
  // an exception.
  vexo::VEXOLog::w(std::string(what) + " was skipped, the weights are left as they were before it: " + failure);
}

// Binds what both classes share and returns the class object so that the caller can add to it.
// `what` is captured as a bare pointer by the `run` binding, so it must outlive the module; both
// callers pass string literals.
template <class T>
nb::class_<T> bind_common(nb::module_& m, const char* name, Direction dir, const char* what) {
  // `dynamic_attr` gives instances a `__dict__`, so scripts may attach attributes of their own.
  nb::class_<T> cls(m, name, nb::dynamic_attr());
  cls.def(
         "__init__",
         [dir](T* self, nb::handle ir, nb::handle param, nb::handle quant_tab) {
           // nanobind has already allocated the storage, and `__init__` constructs the object in
           // place. A refused `ir` throws from here, before the object is complete.
           new (self) T(ir, param, quant_tab, dir);
         },
         "ir"_a.none(), "param"_a, "quant_tab"_a)
      .def_prop_ro("ir", [](T& s) { return s.ir; })
      .def_prop_ro("param", [](T& s) { return s.param; })
      .def_prop_ro("quant_tab", [](T& s) { return s.quant_tab; })
      .def_prop_rw(
          "act", [](T& s) { return act_py(s.core); },
          [](T& s, nb::handle d) {
            // Filled aside and moved in at the end, so a bad key or value raises while the
            // previous statistics are still in place.
            vexo::ordered_map<std::string, std::optional<Tensor>> act;
            for (auto [k, v] : vexo::py::dict_arg(d, "act")) {
              // The slot is made before the value is looked at, so a None value leaves the key
              // present without a statistic. The clone gives the core its own data, independent of
              // later writes to the script's array.
              std::optional<Tensor>& slot = act[vexo::py::key_arg(k, "act")];
              if (!v.is_none()) slot = tensor_from_py(v).clone();
            }
            s.core.act = std::move(act);
          })
      .def_prop_rw(
          "optimize_level", [](T& s) { return s.core.optimize_level; },
          [](T& s, int64_t v) { s.core.optimize_level = v; })
      .def_prop_rw(
          "iterations", [](T& s) { return s.core.iterations; }, [](T& s, int64_t v) { s.core.iterations = v; })
      .def_prop_rw(
          "entropy",
          [](T& s) -> nb::object {
            // None means that no entropy has been set, which is distinct from an empty dict.
            if (!s.core.entropy) return nb::none();
            nb::dict d;
            for (const auto& [k, v] : *s.core.entropy) d[vexo::py::py_str(k)] = v;
            return d;
          },
          [](T& s, nb::handle d) {
            if (d.is_none()) {
              s.core.entropy.reset();
              return;
            }
            vexo::ordered_map<std::string, double> e;
            for (auto [k, v] : vexo::py::dict_arg(d, "entropy"))
              e[vexo::py::key_arg(k, "entropy")] = nb::cast<double>(nb::float_(v));
            // Replaces the old values once every entry has converted. Values go through Python's
            // float conversion, so an int 1 is stored as 1.0.
            s.core.entropy = std::move(e);
          },
          nb::arg("value").none())
      .def(
          "cal_entropy",
          [](T&, nb::handle tensors) {
            std::vector<Tensor> arrays;
            // A list is taken as several tensors. Anything else, a tuple included, is converted as
            // one tensor and goes to the single-tensor function.
            if (nb::isinstance<nb::list>(tensors)) {
              for (nb::handle a : tensors) arrays.push_back(tensor_from_py(a));
              return Balance::cal_entropy(arrays);
            }
            return vexo::_cal_entropy(tensor_from_py(tensors));
          },
          "tensors"_a)
      .def(
          "get_layer_range", [](T& s) { return s.core.get_layer_range(); }, nb::call_guard<nb::gil_scoped_release>())
      .def(
          "find_down_node",
          [](T& s, nb::handle cur_node) {
            NodeArg node(s.core.ir, cur_node);
            return found_py(s.core.find_down_node(node.get()));
          },
          "cur_node"_a)
      .def(
          "find_up_node",
          [](T& s, nb::handle downstream_nodes) {
            NodeArgs nodes(s.core.ir, downstream_nodes);
            return found_py(s.core.find_up_node(nodes.ptrs()));
          },
          "downstream_nodes"_a)
      .def(
          "key_value_from_upstream",
          [](T& s, nb::handle op, nb::handle including_bias, nb::handle including_act, double bias_multiplier,
             double act_multiplier) {
            // The flags are judged by Python truth, so None counts as false. Flags and multipliers
            // come from this call's arguments, not from the properties of the same names on the
            // object.
            NodeArg node(s.core.ir, op);
            return tensor_to_py(s.core.key_value_from_upstream(node.get(), vexo::py::truthy(including_bias),
                                                               vexo::py::truthy(including_act), bias_multiplier,
                                                               act_multiplier));
          },
          "op"_a, "including_bias"_a.none() = false, "including_act"_a.none() = false, "bias_multiplier"_a = 0.5,
          "act_multiplier"_a = 0.5)
      .def(
          "key_value_from_downstream",
          [](T& s, nb::handle op) {
            NodeArg node(s.core.ir, op);
            return tensor_to_py(s.core.key_value_from_downstream(node.get()));
          },
          "op"_a)
      .def(
          "reduce_by_axis",
          [](T&, nb::handle params, nb::handle method, int64_t axis) {
            std::vector<Tensor> arrays;
            for (nb::handle a : params) arrays.push_back(tensor_from_py(a));
            // The tokens are told apart by identity: an equal tuple is no token.
            nb::object mod = nb::module_::import_("vexo.api._balance");
            // Stays empty when `method` is none of the four module objects, and the core then
            // refuses it using the text passed along. A match at k = 2, SQUARE_MAX, gives `Reduce`
            // value 3, `SquareMax`.
            std::optional<vexo::balance::Reduce> which;
            for (int k = 0; k < 4; ++k)
              if (method.is(mod.attr(kTokens[k]))) which = static_cast<vexo::balance::Reduce>(k + 1);
            return tensor_to_py(Balance::reduce_by_axis(arrays, which, axis, vexo::py::text(method)));
          },
          "params"_a, "method"_a.none(), "axis"_a = 1)
      .def(
          "scale_to_upstream",
          [](T& s, nb::handle op, nb::handle scale_factor) {
            // Changes the graph's constants in place. Called directly rather than within `run`,
            // the core has no guard set, so nothing is kept for putting the old values back. The
            // same holds for `scale_to_downstream` and for a direct call of `_run`.
            NodeArg node(s.core.ir, op);
            s.core.scale_to_upstream(node.get(), tensor_from_py(scale_factor));
          },
          "op"_a, "scale_factor"_a.none())
      .def(
          "scale_to_downstream",
          [](T& s, nb::handle op, nb::handle scale_factor) {
            NodeArg node(s.core.ir, op);
            s.core.scale_to_downstream(node.get(), tensor_from_py(scale_factor));
          },
          "op"_a, "scale_factor"_a.none())
      .def(
          "calculate_scale",
          [](T& s, nb::handle u, nb::handle d, nb::handle t, double c) {
            return tensor_to_py(s.core.calculate_scale(tensor_from_py(u), tensor_from_py(d), tensor_from_py(t), c));
          },
          "upstream_key_values"_a.none(), "downstream_key_values"_a.none(), "value_threshold"_a.none(),
          "scale_clip_value"_a = 10.0)
      .def("_run", [](T& s) { return s.core._run(); }, nb::call_guard<nb::gil_scoped_release>())
      .def("run", [what](nb::handle self) { run_in_thread(self, nb::cast<T&>(self), what); });
  return cls;
}

}  // namespace

NB_MODULE(_balance, m) {
  vexo::py::init_bridge();
  // The graph class and the neighbours the range collection calls.
  nb::module_::import_("vexo.api.model_net");
  nb::module_::import_("vexo.api.calib_kit");
  nb::module_::import_("vexo.api.vexo_utils");
  nb::module_::import_("vexo.api.range_align");

  // Both types derive from `std::runtime_error`, so without this translator they would reach
  // Python as RuntimeError. An exception of another type leaves the rethrow uncaught, and nanobind
  // passes it to the next translator.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const vexo::balance::NotImplemented& e) {
      PyErr_SetString(PyExc_NotImplementedError, e.what());
    } catch (const vexo::balance::ZeroDivision& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    }
  });

  nb::set eq;
  eq.add(nb::str("Conv"));
  eq.add(nb::str("ConvTranspose"));
  m.attr("EQUALIZATION_OPERATION_TYPE") = eq;
  nb::dict levels;
  for (int level : {1, 2}) {
    // Each level gets a set of its own, so changing one from a script does not alter the other.
    // Level 2 holds the eight types of level 1 plus Add and Sub.
    nb::set ops;
    for (const char* op : {"Relu", "MaxPool", "GlobalMaxPool", "PRelu", "AveragePool", "GlobalAveragePool",
                           "LeakyRelu", "Identity"})
      ops.add(nb::str(op));
    if (level == 2) {
      ops.add(nb::str("Add"));
      ops.add(nb::str("Sub"));
    }
    levels[nb::int_(level)] = ops;
  }
  m.attr("OPTIMIZATION_LAYERTYPE_CONFIG") = levels;
  // These tuple objects are themselves the tokens: `reduce_by_axis` compares by identity, so a
  // script must pass the module attribute, and a tuple (1,) it builds itself is not accepted.
  for (int k = 0; k < 4; ++k) m.attr(kTokens[k]) = nb::make_tuple(k + 1);

  bind_common<FlowBalance>(m, "Flow_Balance", Direction::Flow, "The activation equalisation (Flow Balance)");
  // The settings chained on here exist for this class alone. Because instances take free
  // attributes, setting `value_threshold` on a `Flow_Balance` object raises no error but stays on
  // the Python side and does not reach the core.
  bind_common<KernelBalance>(m, "Kernel_Balance", Direction::Kernel,
                             "The layer-wise equalisation (Kernel Balance)")
      .def_prop_rw(
          "including_bias", [](KernelBalance& s) { return s.core.including_bias; },
          [](KernelBalance& s, nb::handle v) { s.core.including_bias = vexo::py::truthy(v); })
      .def_prop_rw(
          "including_act", [](KernelBalance& s) { return s.core.including_act; },
          [](KernelBalance& s, nb::handle v) { s.core.including_act = vexo::py::truthy(v); })
      .def_prop_rw(
          "bias_multiplier", [](KernelBalance& s) { return s.core.bias_multiplier; },
          [](KernelBalance& s, double v) { s.core.bias_multiplier = v; })
      .def_prop_rw(
          "act_multiplier", [](KernelBalance& s) { return s.core.act_multiplier; },
          [](KernelBalance& s, double v) { s.core.act_multiplier = v; })
      .def_prop_rw(
          "value_threshold", [](KernelBalance& s) { return s.core.value_threshold; },
          [](KernelBalance& s, double v) { s.core.value_threshold = v; });
}
