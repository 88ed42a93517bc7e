// vexo.api.err_calib: the MMSE quantiser `MmseQaunt2`. Its pieces work on the caller's own
// Python objects (the table's dict records, layer models, sessions), since the searches rely
// on records shared between shallow copies; the arithmetic is in the core.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "api/err_calib/err_calib.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object self_module() { return nb::module_::import_("vexo.api.err_calib"); }

// The module switches are read at every use so that a change from Python applies at once.
bool switch_on(const char* name) { return vexo::py::truthy(self_module().attr(name)); }

nb::object nmath() { return nb::module_::import_("vexo.api.libnmath").attr("nmath"); }

std::vector<double> doubles(nb::handle seq) {
  std::vector<double> out;
  for (nb::handle x : seq) out.push_back(nb::cast<double>(x));
  return out;
}

std::vector<int64_t> ints(nb::handle seq) {
  std::vector<int64_t> out;
  for (nb::handle x : seq) out.push_back(nb::cast<int64_t>(nb::module_::import_("builtins").attr("int")(x)));
  return out;
}

struct MmseQaunt2 {
  nb::object ir, param, quant_tab;
  int64_t n_iter_a = 50;
  int64_t n_iter_w = 50;
  int64_t batch_size = 0;
};

double calc_mse(nb::handle u_in, nb::handle v_in) {
  if (switch_on("use_nmath")) {
    nb::object np = nb::module_::import_("numpy");
    nb::object u = nb::borrow(u_in), v = nb::borrow(v_in);
    // The kernel reads the memory as laid out; a strided view would pair the wrong elements.
    if (!vexo::py::truthy(u.attr("flags")["C_CONTIGUOUS"])) u = np.attr("ascontiguousarray")(u);
    if (!vexo::py::truthy(v.attr("flags")["C_CONTIGUOUS"])) v = np.attr("ascontiguousarray")(v);
    return nb::cast<double>(nmath().attr("mean_squared_error")(u, v));
  }
  return vexo::err_calib::mean_squared_error(vexo::py::from_numpy(u_in), vexo::py::from_numpy(v_in));
}

double fast_cosine(nb::handle u, nb::handle v) {
  if (switch_on("use_nmath")) return nb::cast<double>(nmath().attr("cosine")(u, v));
  return vexo::err_calib::cosine(vexo::py::from_numpy(u), vexo::py::from_numpy(v));
}

nb::dict copy_node_tab(const MmseQaunt2& self, nb::handle node) {
  nb::dict out;
  for (nb::handle name : node.attr("input")) {
    if (vexo::py::contains(self.quant_tab, name)) out[name] = self.quant_tab[name].attr("copy")();
  }
  return out;
}

nb::list& default_wb_names() {
  static nb::list* names = new nb::list();  // one list for every call, as a Python default
  return *names;
}

nb::object sess_run(const MmseQaunt2& self, nb::handle sess, nb::dict inputs, nb::handle wb_names, bool quant) {
  if (quant) {
    nb::object simu = nb::module_::import_("vexo.api.calib_kit").attr("simu_symmetric");
    for (nb::handle k : nb::list(inputs.attr("keys")())) {
      if (vexo::py::contains(self.quant_tab, k)) inputs[k] = simu(inputs[k], self.ir, self.quant_tab[k], sess);
    }
  }
  if (self.batch_size == 0) return sess.attr("run")(inputs);
  nb::object np = nb::module_::import_("numpy");
  nb::list out;
  for (int64_t i = 0; i < self.batch_size; ++i) {
    nb::dict feed;
    for (auto [k, v] : inputs) feed[k] = vexo::py::contains(wb_names, k) ? nb::borrow(v) : nb::borrow(v)[nb::int_(i)];
    nb::object out_ = sess.attr("run")(feed);
    if (i == 0) {
      for (nb::handle o : out_) {
        nb::list shape;
        shape.append(self.batch_size);
        for (nb::handle d : o.attr("shape")) shape.append(d);
        out.append(np.attr("empty")(nb::tuple(shape), "dtype"_a = o.attr("dtype")));
      }
    }
    size_t k = 0;
    for (nb::handle o : out_) {
      if (k >= out.size()) throw vexo::IndexError("list index out of range");
      out[k].attr("__setitem__")(nb::int_(i), o);
      ++k;
    }
  }
  return out;
}

nb::tuple get_w_b(const MmseQaunt2& self, nb::handle model) {
  nb::object copy = nb::module_::import_("copy").attr("deepcopy")(model);
  nb::object w = nb::none(), w_np = nb::none(), w_name = nb::none();
  nb::object b = nb::none(), b_np = nb::none(), b_name = nb::none();
  nb::object nod = copy.attr("graph").attr("node")[0];
  nb::object in = nod.attr("input");
  const size_t n_in = nb::len(in);
  for (nb::handle c : copy.attr("graph").attr("initializer")) {
    nb::object name = c.attr("name");
    // Input 1 is the weight of Conv, ConvTranspose and Gemm; input 0 only when stored as a constant.
    if (name.equal(in[1]) || name.equal(in[0])) {
      w = nb::borrow(c);
      w_np = self.ir.attr("get_array")(c);
      w_name = name;
    }
    if (n_in > 2 && name.equal(in[2])) {
      b = nb::borrow(c);
      b_np = self.ir.attr("get_array")(c);
      b_name = name;
    }
  }
  return nb::make_tuple(w, w_np, w_name, b, b_np, b_name);
}

bool is_sequence(nb::handle s) {
  if (nb::isinstance<nb::list>(s) || nb::isinstance<nb::tuple>(s)) return true;
  nb::object np = nb::module_::import_("numpy");
  return nb::isinstance(s, np.attr("ndarray")) && nb::cast<int64_t>(s.attr("ndim")) > 0;
}

void update_par(nb::handle best, nb::handle par) {
  nb::object s = best["s"];
  const std::string dtype = vexo::py::text(par["dtype"]);
  vexo::err_calib::ParLists l{doubles(par["scale"]), ints(par["zero_point"]), doubles(par["min"]), doubles(par["max"])};
  if (is_sequence(s)) {
    // The entry's own lists keep their identity: only the touched elements are stored back,
    // also when a surplus factor stops the update part-way.
    const vexo::err_calib::ParLists before = l;
    auto store = [&] {
      for (size_t i = 0; i < l.scale.size() && i < before.scale.size(); ++i) {
        if (l.scale[i] == before.scale[i] && l.min[i] == before.min[i] && l.max[i] == before.max[i]) continue;
        par["scale"][nb::int_(i)] = l.scale[i];
        par["min"][nb::int_(i)] = l.min[i];
        par["max"][nb::int_(i)] = l.max[i];
      }
    };
    try {
      vexo::err_calib::update_par_each(l, doubles(s), dtype);
    } catch (...) {
      store();
      throw;
    }
    store();
    return;
  }
  const double f = nb::cast<double>(nb::module_::import_("builtins").attr("float")(s));
  if (f == 1.0) return;
  vexo::err_calib::update_par_one(l, f, dtype);
  auto to_list = [](const std::vector<double>& v) {
    nb::list out;
    for (double d : v) out.append(d);
    return out;
  };
  par["min"] = to_list(l.min);
  par["max"] = to_list(l.max);
  par["scale"] = to_list(l.scale);
}

bool can_skip(const MmseQaunt2& self, nb::handle i_name, nb::handle sesses, nb::handle sesses_id,
              nb::handle ir_layers, nb::handle next_ids) {
  if (vexo::py::contains(self.ir.attr("inputs"), i_name)) return true;
  if (nb::len(sesses) != nb::len(nb::object(next_ids[i_name]))) return true;
  for (nb::handle s : sesses) {
    if (nb::len(s.attr("get_inputs")()) > 1) return true;
  }
  nb::object keep = nb::module_::import_("vexo.api.range_align").attr("no_change_node");
  const size_t n = nb::len(sesses);
  for (size_t k = 0; k < n; ++k) {
    nb::object layer = ir_layers[sesses_id[nb::int_(k)]];
    nb::object op = layer.attr("graph").attr("node")[0].attr("op_type");
    if (!vexo::py::contains(keep, op)) return false;
  }
  return true;
}

}  // namespace

NB_MODULE(err_calib, m) {
  vexo::py::init_bridge();
  // Neighbours the driver needs are loaded with the module, so a broken install fails here.
  nb::module_::import_("vexo.api.calib_kit");
  nb::module_::import_("vexo.api.vexo_utils");
  nb::module_::import_("vexo.api.range_align");
  nb::module_::import_("vexo.api.vexo_log");

  m.attr("use_nmath") = true;
  m.attr("DEBUG_MMSE_SKIP") = false;
  m.attr("DEBUG_TQDM_MORE") = true;

  nb::class_<MmseQaunt2>(m, "MmseQaunt2", nb::dynamic_attr())
      .def(
          "__init__",
          [](MmseQaunt2* self, nb::handle ir, nb::handle param, nb::handle quant_tab) {
            nb::object copy = ir.attr("deepcopy")();
            new (self) MmseQaunt2{copy, nb::borrow(param), nb::borrow(quant_tab)};
          },
          "ir"_a, "param"_a, "quant_tab"_a)
      .def_rw("ir", &MmseQaunt2::ir)
      .def_rw("param", &MmseQaunt2::param)
      .def_rw("quant_tab", &MmseQaunt2::quant_tab)
      .def_rw("n_iter_a", &MmseQaunt2::n_iter_a)
      .def_rw("n_iter_w", &MmseQaunt2::n_iter_w)
      .def_rw("batch_size", &MmseQaunt2::batch_size)
      .def("_fast_cosine", [](const MmseQaunt2&, nb::handle u, nb::handle v) { return fast_cosine(u, v); }, "u"_a,
           "v"_a)
      .def("_calc_mse", [](const MmseQaunt2&, nb::handle u, nb::handle v) { return calc_mse(u, v); }, "u"_a, "v"_a)
      .def("_copy_node_tab", &copy_node_tab, "node"_a)
      .def(
          "_sess_run",
          [](const MmseQaunt2& self, nb::handle sess, nb::dict inputs, nb::handle wb_names, bool quant) {
            return sess_run(self, sess, inputs, wb_names.is_none() ? nb::handle(default_wb_names()) : wb_names,
                            quant);
          },
          "sess"_a, "inputs"_a, "wb_names"_a = nb::none(), "quant"_a = true)
      .def("_get_w_b", &get_w_b, "model"_a)
      .def("_update_par", [](const MmseQaunt2&, nb::handle best, nb::handle par) { update_par(best, par); }, "best"_a,
           "par"_a)
      .def("_can_skip", &can_skip, "i_name"_a, "sesses"_a, "sesses_id"_a, "ir_layers"_a, "next_ids"_a);
}
