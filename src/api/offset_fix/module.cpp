// vexo.api.offset_fix: bias correction `IBC`. Each Conv, ConvTranspose and Gemm layer whose
// input is quantised to an integer type is run twice on the calibration samples, in float and
// with fake-quantised input, weight and bias; the mean difference of each output channel is
// added to that channel's float bias. Like the MMSE walk, it works on the caller's own Python
// objects (table records, layer models, sessions) through the shared layer-walk helpers.
#include <nanobind/nanobind.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/err_calib/layer_run.h"
#include "api/model_net/const_restore.h"
#include "api/model_net/ir_graph.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace lr = vexo::layer_run;

namespace {

struct IBC {
  nb::object ir_orig, ir, param, quant_tab;
  int64_t batch_size = 0;
  bool is_layer = false;
};

nb::object self_module() { return nb::module_::import_("vexo.api.offset_fix"); }
nb::object calib(const char* name) { return nb::module_::import_("vexo.api.calib_kit").attr(name); }

nb::object sess_run(const IBC& self, nb::handle sess, nb::dict inputs, nb::handle wb_names, bool quant) {
  return lr::sess_run(self.ir, self.quant_tab, self.batch_size, sess, inputs, wb_names, quant);
}

bool update_inputs_data(const IBC& self, nb::handle sess, nb::dict f, nb::dict q, nb::handle input_paths) {
  return lr::update_inputs_data(self.ir, self.param, self.quant_tab, self.batch_size, sess, f, q, input_paths);
}

nb::tuple get_w_b(const IBC& self, nb::handle model) { return lr::get_w_b(self.ir, model, /*bias_copy=*/true); }

nb::dict gen_best_wb(const IBC& self, nb::handle layer) {
  nb::dict wb_feed;
  nb::object nod = layer.attr("graph").attr("node")[0];
  const std::string op = vexo::py::text(nod.attr("op_type"));
  if (op != "Conv" && op != "ConvTranspose" && op != "Gemm") return wb_feed;
  nb::tuple wb = get_w_b(self, layer);
  if (wb[0].is_none()) return wb_feed;
  nb::object fake = calib("fake_tensor");
  wb_feed[wb[2]] = fake(wb[1], self.quant_tab[wb[2]], nod, self.ir);
  if (wb[3].is_none()) return wb_feed;
  wb_feed[wb[5]] = fake(wb[4], self.quant_tab[wb[5]], nod, self.ir);
  return wb_feed;
}

// Adds to element k of `b_np` the mean of channel k of `diff_out` (axis 1 of the layer's own
// output; the stacked per-sample form carries the sample axis in front of it). The bias is
// taken element by element in its stored order: a Gemm's bias is [1, N] once the model's
// corrections have run. A bias without one element per channel is left as it is.
bool add_channel_means(const IBC& self, nb::handle diff_out, nb::handle b_np, nb::handle b_name) {
  nb::object np = nb::module_::import_("numpy");
  const int64_t axis = self.batch_size == 0 ? 1 : 2;
  const int64_t n_ch = vexo::py::to_int64(nb::tuple(diff_out.attr("shape"))[axis]);
  if (vexo::py::to_int64(b_np.attr("size")) != n_ch) {
    vexo::VEXOLog::w(vexo::pytext::format(
        "The bias correction left the bias {} as it was: it holds {} values for {} output channels",
        {vexo::pytext::repr(vexo::py::text(b_name)), std::to_string(vexo::py::to_int64(b_np.attr("size"))),
         std::to_string(n_ch)}));
    return false;
  }
  nb::object flat = np.attr("array")(b_np).attr("reshape")(-1);
  std::vector<int64_t> left;
  for (int64_t k = 0; k < n_ch; ++k) {
    nb::object mean = np.attr("mean")(np.attr("take")(diff_out, k, "axis"_a = axis));
    nb::int_ kk(k);
    // A channel whose outputs overflow has no mean error to correct: its bias would become NaN.
    if (!vexo::py::truthy(np.attr("isfinite")(mean))) {
      left.push_back(k);
      continue;
    }
    nb::object sum = nb::object(flat[kk]) + mean;
    if (PyObject_SetItem(flat.ptr(), kk.ptr(), sum.ptr()) != 0) throw nb::python_error();
  }
  np.attr("copyto")(b_np, flat.attr("reshape")(b_np.attr("shape")));
  if (!left.empty())
    vexo::VEXOLog::w(vexo::pytext::format("The bias correction left the bias {} as it was in the channels {}: "
                                          "their outputs are not finite numbers",
                                          {vexo::pytext::repr(vexo::py::text(b_name)), vexo::pytext::repr(left)}));
  return true;
}

// How many nodes read each name, counted once per run over the list and the graphs its nodes
// hold: a bias that several layers share would take the correction of whichever came last.
using ReaderCounts = std::unordered_map<std::string, int64_t>;

void count_readers(const vexo::onnx::NodeProto& n, ReaderCounts& counts) {
  std::unordered_set<std::string> seen(n.input().begin(), n.input().end());
  for (const std::string& name : seen)
    if (!name.empty()) ++counts[name];
  for (const vexo::onnx::AttributeProto& a : n.attribute()) {
    if (a.has_g())
      for (const vexo::onnx::NodeProto& m : a.g().node()) count_readers(m, counts);
    for (const vexo::onnx::GraphProto& g : a.graphs())
      for (const vexo::onnx::NodeProto& m : g.node()) count_readers(m, counts);
  }
}

ReaderCounts reader_counts(const vexo::IRGraph& ir) {
  ReaderCounts counts;
  for (const vexo::onnx::NodeProto& n : *ir.node) count_readers(n, counts);
  return counts;
}

// Corrects the bias of one member of a group over the quantised input `i_name`.
void correct_member(IBC& self, vexo::ConstRestore& orig_guard, const ReaderCounts& readers,
                    std::unordered_set<std::string>& shared_told, nb::handle sess,
                    nb::handle sess_layer, nb::handle i_name, nb::handle i_par, nb::dict f, nb::dict q) {
  nb::object nod = sess_layer.attr("graph").attr("node")[0];
  const std::string op = vexo::py::text(nod.attr("op_type"));
  if (op != "Conv" && op != "ConvTranspose" && op != "Gemm") return;
  nb::tuple wb = get_w_b(self, sess_layer);
  nb::object w = wb[0], w_np = wb[1], w_name = wb[2], b = wb[3], b_np = wb[4], b_name = wb[5];
  if (!vexo::py::truthy(w) || !vexo::py::truthy(b) || !vexo::py::truthy(sess)) return;
  if (auto it = readers.find(vexo::py::text(b_name)); it != readers.end() && it->second > 1) {
    if (shared_told.insert(it->first).second)
      vexo::VEXOLog::w(vexo::pytext::format(
          "The bias correction left the bias {} as it was: {} nodes read it, and each layer needs its own correction",
          {vexo::pytext::repr(it->first), std::to_string(it->second)}));
    return;
  }
  nb::object w_par = self.quant_tab[w_name];
  nb::object fake = calib("fake_tensor");

  nb::object inp_q = fake(q[i_name], i_par);
  nb::dict input_feed, input_feed_f;
  for (nb::handle d : sess.attr("get_inputs")()) {
    nb::object n = d.attr("name");
    input_feed[n] = n.equal(i_name) ? inp_q : nb::object(q[n]);
    input_feed_f[n] = self.is_layer ? nb::object(f[n]) : nb::object(input_feed[n]);
  }
  nb::object out_f = sess_run(self, sess, input_feed_f, lr::default_wb_names(), false);

  nb::dict wb_feeds_;
  wb_feeds_[w_name] = fake(w_np, w_par, nod, self.ir);
  nb::dict q_tab = lr::copy_node_tab(self.quant_tab, nod);
  calib("cal_bias")(self.ir, nod, q_tab);
  wb_feeds_[b_name] = fake(b_np, q_tab[b_name], nod, self.ir);
  input_feed.attr("update")(wb_feeds_);
  nb::object out = sess_run(self, sess, input_feed, nb::list(wb_feeds_.attr("keys")()), true);

  // Only the first output enters the correction.
  nb::object diff_out = nb::object(out_f[nb::int_(0)]) - nb::object(out[nb::int_(0)]);
  if (!add_channel_means(self, diff_out, b_np, b_name)) return;
  const std::string name = vexo::py::text(b_name);
  orig_guard.keep(name);
  self.ir_orig.attr("set_const")(b_name, b_np);
  if (self.is_layer) self.ir.attr("set_const")(b_name, b_np);
}

void forward_group(IBC& self, const nb::list& sesses, const nb::list& sesses_id, nb::handle ir_layers,
                   std::vector<bool>& visited, nb::dict q) {
  for (size_t i = 0; i < sesses.size(); ++i) {
    const size_t sess_id = nb::cast<size_t>(sesses_id[i]);
    if (visited[sess_id]) continue;
    nb::handle sess = sesses[i];
    nb::dict feed;
    for (nb::handle d : sess.attr("get_inputs")()) {
      nb::object n = d.attr("name");
      feed[n] = q[n];
    }
    nb::dict wb = gen_best_wb(self, ir_layers[sess_id]);
    feed.attr("update")(wb);
    nb::object out = sess_run(self, sess, feed, nb::list(wb.attr("keys")()), true);
    nb::list names = lr::output_names(sess);
    size_t k = 0;
    for (nb::handle o : out) q[names[k++]] = o;
    visited[sess_id] = true;
  }
}

void layer_loop(IBC& self, vexo::ConstRestore& orig_guard) {
  nb::object input_paths =
      nb::module_::import_("vexo.api.vexo_utils").attr("get_input_paths")(self.param["inputs_meta"]["dataset"]);
  const int64_t n_lines = static_cast<int64_t>(nb::len(input_paths));
  if (!vexo::py::truthy(self.ir.attr("expand_batch")(n_lines))) self.batch_size = n_lines;
  nb::tuple layers = nb::tuple(self.ir.attr("create_ir_layers")("fuse_op"_a = true, "quant_tab"_a = self.quant_tab));
  nb::object ir_layers = layers[0], can_frees = layers[1], next_ids = layers[2];
  const ReaderCounts readers = reader_counts(nb::cast<vexo::IRGraph&>(self.ir));
  std::unordered_set<std::string> shared_told;
  const size_t n_layers = nb::len(ir_layers);
  nb::dict f, q;
  std::vector<bool> visited(n_layers, false);
  nb::dict adjusted;
  for (nb::handle k : next_ids) adjusted[k] = false;

  nb::object pbar = nb::module_::import_("vexo.api.progress").attr("Bar")(ir_layers, "desc"_a = "I IBC       ", "ncols"_a = 100);
  nb::object session = self_module().attr("Session");
  nb::object consts = self.ir.attr("consts");
  size_t il = 0;
  for (nb::handle layer : pbar) {
    nb::object node = layer.attr("graph").attr("node")[0];
    nb::list inputs;
    for (nb::handle n : node.attr("input")) {
      if (vexo::py::contains(consts, n) || !vexo::py::contains(self.quant_tab, n)) continue;
      if (!vexo::py::truthy(adjusted[n])) inputs.append(n);
    }
    nb::list sesses, sesses_id;
    sesses.append(nb::none());
    sesses_id.append(il);
    if (inputs.size() != 0 || !visited[il]) {
      sesses[0] = session(self.ir, layer);
      update_inputs_data(self, sesses[0], f, q, input_paths);
    }
    if (inputs.size() == 1) {
      nb::object i_name = inputs[0];
      nb::object i_par = self.quant_tab[i_name];
      for (nb::handle id : next_ids[i_name]) {
        if (nb::cast<size_t>(id) == il) continue;
        nb::object s = session(self.ir, ir_layers[id]);
        if (update_inputs_data(self, s, f, q, input_paths)) {
          sesses.append(s);
          sesses_id.append(id);
        }
      }
      const std::string dtype = lr::entry_dtype(i_par);
      const bool skip = lr::can_skip(self.ir, i_name, sesses, sesses_id, ir_layers, next_ids, false);
      if ((dtype == "int4" || dtype == "int8" || dtype == "int16") && !skip) {
        for (size_t i = 0; i < sesses.size(); ++i)
          correct_member(self, orig_guard, readers, shared_told, sesses[i], ir_layers[sesses_id[i]], i_name, i_par, f, q);
      }
    }
    forward_group(self, sesses, sesses_id, ir_layers, visited, q);
    for (nb::handle n : inputs) adjusted[n] = true;
    for (nb::handle n : can_frees[nb::int_(il)]) {
      if (vexo::py::contains(f, n)) {
        nb::del(f[n]);
        if (vexo::py::contains(q, n)) nb::del(q[n]);
      }
    }
    if (il + 1 == n_layers) pbar.attr("set_description")("IBC");
    ++il;
  }
  for (auto [k, par] : nb::borrow<nb::dict>(self.quant_tab)) {
    if (vexo::py::truthy(par["scale"]) || vexo::py::truthy(par["zero_point"])) {
      par["scale"] = nb::list();
      par["zero_point"] = nb::list();
    }
  }
}

// The layer loop with what it changes outside the object put back when it fails: the biases
// written into the caller's graph and the table's records.
int run_guarded(IBC& self) {
  nb::dict saved = nb::borrow<nb::dict>(nb::module_::import_("copy").attr("deepcopy")(self.quant_tab));
  vexo::ConstRestore orig_guard(nb::cast<vexo::IRGraph&>(self.ir_orig));
  try {
    layer_loop(self, orig_guard);
  } catch (...) {
    orig_guard.restore();
    lr::restore_table(self.quant_tab, saved);
    throw;
  }
  orig_guard.release();
  return 0;
}

void run_in_thread(IBC& self) {
  vexo::py::dict_arg(self.quant_tab, "quant_tab");
  const std::string failure = lr::run_on_worker([&] { run_guarded(self); });
  // The build goes on without the correction, over the graph and table as they were.
  if (!failure.empty())
    vexo::VEXOLog::w("The bias correction was skipped, the graph and the table are left as they were before it: " +
                     failure);
}

}  // namespace

NB_MODULE(offset_fix, m) {
  vexo::py::init_bridge();
  // Neighbours the walk needs are loaded with the module, so a broken install fails here.
  nb::module_::import_("vexo.api.model_net");
  nb::module_::import_("vexo.api.calib_kit");
  nb::module_::import_("vexo.api.vexo_utils");
  nb::module_::import_("vexo.api.range_align");
  nb::module_::import_("vexo.api.vexo_log");
  // Looked up here at each run, so a replacement set on this module is the one used.
  m.attr("Session") = nb::module_::import_("vexo.api.session").attr("Session");

  nb::class_<IBC>(m, "IBC", nb::dynamic_attr())
      .def(
          "__init__",
          [](IBC* self, nb::handle ir, nb::handle param, nb::handle quant_tab, bool is_layer) {
            nb::object copy = ir.attr("deepcopy")();
            new (self) IBC{nb::borrow(ir), copy, nb::borrow(param), nb::borrow(quant_tab), 0, is_layer};
          },
          "ir"_a, "param"_a, "quant_tab"_a, "is_layer"_a = false)
      .def_rw("ir_orig", &IBC::ir_orig)
      .def_rw("ir", &IBC::ir)
      .def_rw("param", &IBC::param)
      .def_rw("quant_tab", &IBC::quant_tab)
      .def_rw("batch_size", &IBC::batch_size)
      .def_rw("is_layer", &IBC::is_layer)
      .def("_copy_node_tab", [](const IBC& self, nb::handle node) { return lr::copy_node_tab(self.quant_tab, node); },
           "node"_a)
      .def(
          "_sess_run",
          [](const IBC& self, nb::handle sess, nb::dict inputs, nb::handle wb_names, bool quant) {
            return sess_run(self, sess, inputs, wb_names.is_none() ? nb::handle(lr::default_wb_names()) : wb_names,
                            quant);
          },
          "sess"_a, "inputs"_a, "wb_names"_a = nb::none(), "quant"_a = true)
      .def(
          "_can_skip",
          [](const IBC& self, nb::handle i_name, nb::handle sesses, nb::handle sesses_id, nb::handle ir_layers,
             nb::handle next_ids) { return lr::can_skip(self.ir, i_name, sesses, sesses_id, ir_layers, next_ids, false); },
          "i_name"_a, "sesses"_a, "sesses_id"_a, "ir_layers"_a, "next_ids"_a)
      .def("_update_inputs_data", &update_inputs_data, "sess"_a, "inputs_data_f"_a, "inputs_data_q"_a,
           "input_paths"_a)
      .def("_get_w_b", &get_w_b, "model"_a)
      .def("_gen_best_wb", &gen_best_wb, "layer"_a)
      .def("_run", &run_guarded)
      .def("run", &run_in_thread);
}
