// vexo.api.err_calib: the MMSE quantiser `MmseQaunt2`. Its pieces work on the caller's own
// Python objects (the table's dict records, layer models, sessions), since the searches rely
// on records shared between shallow copies; the arithmetic is in the core.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "api/err_calib/err_calib.h"
#include "api/err_calib/layer_run.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/safe_pickle.h"
#include "common/py/tensor_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The modules the searches call into at every candidate, looked up once: they stay loaded for
// the process's life, and the references are never dropped. Their attributes are read at each
// use, so a replacement from Python still applies.
nb::handle kept(PyObject*& slot, const char* name) {
  if (!slot) slot = nb::module_::import_(name).release().ptr();  // under the GIL: one thread at a time
  return slot;
}
PyObject *self_slot, *nmath_slot, *calib_slot, *np_slot;
nb::handle self_module() { return kept(self_slot, "vexo.api.err_calib"); }
nb::handle nmath_module() { return kept(nmath_slot, "vexo.api.libnmath"); }
nb::handle calib_module() { return kept(calib_slot, "vexo.api.calib_kit"); }
nb::handle np_mod() { return kept(np_slot, "numpy"); }

// The module switches are read at every use so that a change from Python applies at once.
bool switch_on(const char* name) { return vexo::py::truthy(self_module().attr(name)); }

nb::object nmath() { return nmath_module().attr("nmath"); }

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
    nb::handle np = np_mod();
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

// The shared layer-walk helpers, over this object's graph, table and batch.
namespace lr = vexo::layer_run;
nb::dict copy_node_tab(const MmseQaunt2& self, nb::handle node) { return lr::copy_node_tab(self.quant_tab, node); }

// Operators whose values for one sample do not depend on the other samples that share the
// batch: the convolution computes each image on its own, the rest element by element. With
// one engine thread they come out the same to the bit as one run per sample; with more, the
// engine may split a batch's work otherwise, which moves only the last bits of a sum.
bool per_sample_op(const std::string& op) {
  static const char* const kOps[] = {"Conv", "Relu", "Clip", "LeakyRelu", "Sigmoid", "Tanh", "HardSigmoid", "HardSwish"};
  for (const char* k : kOps)
    if (op == k) return true;
  return false;
}

// The searches try each candidate on every sample. Where the layer is of such operators and
// each sample's tensors have a batch of one, the samples go to the engine as one batch: one
// run instead of one per sample, the same values. None where that does not hold.
nb::object batched_run(const MmseQaunt2& self, nb::handle sess, nb::dict inputs, nb::handle wb_names) {
  if (self.batch_size < 2 || !nb::hasattr(sess, "model")) return nb::none();
  nb::object graph = sess.attr("model").attr("graph");
  nb::object nodes = graph.attr("node");
  for (nb::handle n : nodes) {
    const std::string op = vexo::py::text(n.attr("op_type"));
    if (!per_sample_op(op)) return nb::none();
    // A weight or bias fed per sample would be taken as one weight for the whole batch.
    if (op == "Conv") {
      nb::object in = n.attr("input");
      for (size_t s = 1; s < nb::len(in); ++s)
        if (vexo::py::contains(inputs, in[s]) && !vexo::py::contains(wb_names, in[s])) return nb::none();
    }
  }
  nb::dict feed;
  for (auto [k, v] : inputs) {
    if (vexo::py::contains(wb_names, k)) {
      feed[k] = v;
      continue;
    }
    nb::tuple shape = nb::tuple(v.attr("shape"));
    if (shape.size() < 3 || nb::cast<int64_t>(shape[0]) != self.batch_size || nb::cast<int64_t>(shape[1]) != 1)
      return nb::none();
    nb::list joined;
    joined.append(self.batch_size);
    for (size_t d = 2; d < shape.size(); ++d) joined.append(shape[d]);
    feed[k] = v.attr("reshape")(nb::tuple(joined));
  }
  nb::object outs = sess.attr("run")(feed);
  nb::list out;
  for (nb::handle o : outs) {
    nb::tuple shape = nb::tuple(o.attr("shape"));
    if (shape.size() < 1 || nb::cast<int64_t>(shape[0]) != self.batch_size) return nb::none();
    nb::list split;
    split.append(self.batch_size);
    split.append(1);
    for (size_t d = 1; d < shape.size(); ++d) split.append(shape[d]);
    out.append(o.attr("reshape")(nb::tuple(split)));
  }
  return out;
}

nb::object sess_run(const MmseQaunt2& self, nb::handle sess, nb::dict inputs, nb::handle wb_names, bool quant) {
  // The re-quantisation works on the whole stack, as on each sample.
  if (quant) lr::requantise_inputs(self.ir, self.quant_tab, sess, inputs);
  nb::object out = batched_run(self, sess, inputs, wb_names);
  if (!out.is_none()) return out;
  return lr::sess_run(self.ir, self.quant_tab, self.batch_size, sess, inputs, wb_names, false);
}
// Runs `sess` on `feed` with the weights and biases `wb` added (their names go to the run as
// the inputs given outright) and stores its outputs by name in `into`.
void run_into(const MmseQaunt2& self, nb::handle sess, nb::dict feed, nb::dict wb, nb::dict into) {
  nb::list names;
  for (auto [k, v] : wb) {
    feed[k] = v;
    names.append(k);
  }
  nb::object out = sess_run(self, sess, feed, names, true);
  nb::list onames = lr::output_names(sess);
  size_t k = 0;
  for (nb::handle o : out) into[onames[k++]] = o;
}
nb::tuple get_w_b(const MmseQaunt2& self, nb::handle model) { return lr::get_w_b(self.ir, model, false); }
bool can_skip(const MmseQaunt2& self, nb::handle i_name, nb::handle sesses, nb::handle sesses_id,
              nb::handle ir_layers, nb::handle next_ids) {
  return lr::can_skip(self.ir, i_name, sesses, sesses_id, ir_layers, next_ids, true);
}
bool update_inputs_data(const MmseQaunt2& self, nb::handle sess, nb::dict f, nb::dict q, nb::handle input_paths) {
  return lr::update_inputs_data(self.ir, self.param, self.quant_tab, self.batch_size, sess, f, q, input_paths);
}
using lr::default_wb_names;
using lr::entry_dtype;
using lr::output_names;
using lr::restore_table;

bool is_sequence(nb::handle s) {
  if (nb::isinstance<nb::list>(s) || nb::isinstance<nb::tuple>(s)) return true;
  return nb::isinstance(s, np_mod().attr("ndarray")) && nb::cast<int64_t>(s.attr("ndim")) > 0;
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

// ---- the layer walk

nb::object calib(const char* name) { return calib_module().attr(name); }
void log_w(const std::string& msg) { vexo::VEXOLog::w(msg); }

// 0.5 + (1.5 / (n - 1)) * k, in this order, as the candidates are spelt everywhere.
double factor(int64_t n, int64_t k) { return 0.5 + (1.5 / static_cast<double>(n - 1)) * static_cast<double>(k); }
int percent(int64_t k, int64_t n) { return static_cast<int>(static_cast<double>(k) / static_cast<double>(n) * 100.0); }
std::string pct2(int p) {
  std::string s = std::to_string(p);
  return s.size() < 2 ? std::string(2 - s.size(), ' ') + s : s;
}
// The searches rename the bar at every candidate; renaming and drawing it each time would cost
// as much as the runs of a small layer, so it is renamed and redrawn at the bar's own pace (its
// minimum interval), and renamed at a search's `last` candidate, so that it ends showing that.
void describe(nb::handle pbar, const std::string& text, bool last) {
  if (!switch_on("DEBUG_TQDM_MORE") || pbar.is_none()) return;
  static auto drawn = std::chrono::steady_clock::time_point{};
  const auto now = std::chrono::steady_clock::now();
  const double interval = nb::hasattr(pbar, "mininterval") ? nb::cast<double>(pbar.attr("mininterval")) : 0.0;
  const bool due = std::chrono::duration<double>(now - drawn).count() >= interval;
  if (!due && !last) return;
  pbar.attr("set_description")(text, "refresh"_a = false);
  if (due) {
    pbar.attr("refresh")();
    drawn = now;
  }
}

nb::object get_or_none(nb::handle dict, nb::handle key) {
  return vexo::py::contains(dict, key) ? nb::object(dict[key]) : nb::none();
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

nb::dict gen_best_wb(const MmseQaunt2& self, nb::handle layer, nb::handle sess, nb::handle f, nb::handle q,
                     nb::handle i_name, nb::handle i_par, nb::handle pbar) {
  nb::dict wb_feed;
  nb::object nod = layer.attr("graph").attr("node")[0];
  const std::string op = vexo::py::text(nod.attr("op_type"));
  if (op != "Conv" && op != "ConvTranspose" && op != "Gemm") return wb_feed;
  nb::tuple wb = get_w_b(self, layer);
  if (wb[0].is_none()) return wb_feed;
  nb::object w_np = wb[1], w_name = wb[2], b = wb[3], b_np = wb[4], b_name = wb[5];
  nb::object w_par = self.quant_tab[w_name];
  nb::object fake = calib("fake_tensor");
  const std::string w_dtype = vexo::py::text(w_par["dtype"]);
  const bool search = !sess.is_none() && (w_dtype == "int4" || w_dtype == "int8" || w_dtype == "int16") &&
                      !starts_with(vexo::py::text(w_par["qmethod"]), "group");
  if (search) {
    nb::object inp_q = fake(q[i_name], i_par);
    nb::dict input_feed;
    for (nb::handle d : sess.attr("get_inputs")()) {
      nb::object n = d.attr("name");
      input_feed[n] = n.equal(i_name) ? inp_q : nb::object(q[n]);
    }
    size_t ch = nb::len(nb::object(w_par["min"]));
    nb::object out0 = sess.attr("get_outputs")()[0];
    nb::object o_name = out0.attr("name");
    std::vector<int64_t> o_shape;
    for (nb::handle s : out0.attr("shape")) o_shape.push_back(nb::cast<int64_t>(s));
    if (o_shape.size() >= 2 && o_shape[o_shape.size() - 1] * o_shape[o_shape.size() - 2] < 196) ch = 1;
    nb::object ref = f[o_name];
    const size_t n_dim = nb::len(nb::object(ref.attr("shape")));
    // The kernel takes the channel axis as axis 1 of four: the axes before it are one
    // stream, in the order the per-channel slices hold them.
    const bool channel_kernel = o_shape.size() >= 3 && n_dim >= 4 && switch_on("use_nmath");
    if (ch > 1) {
      // The compared axis must hold a channel per factor; a layer whose stacked output puts
      // a shorter axis there is searched with one factor.
      nb::tuple rs = nb::tuple(ref.attr("shape"));
      int64_t axis = static_cast<int64_t>(n_dim) - (o_shape.size() >= 3 ? 3 : 1);
      if (axis < 0 || nb::cast<size_t>(rs[axis]) < ch) ch = 1;
    }
    std::vector<double> best_cos(ch, std::numeric_limits<double>::infinity()), best_s(ch, 1.0);
    nb::object mse_channel = nb::none();
    for (int64_t it = 0; it < self.n_iter_w; ++it) {
      describe(pbar, "ErrCalib (w" + pct2(percent(it, self.n_iter_w)) + "%)", it + 1 == self.n_iter_w);
      const double sw = factor(self.n_iter_w, it);
      nb::dict feeds_;
      feeds_[w_name] = fake(w_np, w_par, nod, self.ir, "a"_a = sw);
      if (!b.is_none()) {
        nb::dict q_tab = copy_node_tab(self, nod);
        q_tab[w_name]["scale"] = (np_mod().attr("array")(q_tab[w_name]["scale"]) * nb::float_(sw)).attr("tolist")();
        calib("cal_bias")(self.ir, nod, q_tab);
        feeds_[b_name] = fake(b_np, q_tab[b_name], nod, self.ir);
      }
      nb::list names;
      for (auto [k, v] : feeds_) {
        input_feed[k] = v;
        names.append(k);
      }
      nb::object cand = sess_run(self, sess, input_feed, names, true)[0];
      if (ch == 1) {
        const double e = calc_mse(ref, cand);
        if (e < best_cos[0]) best_cos[0] = e, best_s[0] = sw;
        continue;
      }
      std::vector<double> errs(ch);
      if (o_shape.size() >= 3 && channel_kernel) {
        nb::object u = ref, v = cand;
        if (!vexo::py::truthy(u.attr("flags")["C_CONTIGUOUS"])) u = np_mod().attr("ascontiguousarray")(u);
        if (!vexo::py::truthy(v.attr("flags")["C_CONTIGUOUS"])) v = np_mod().attr("ascontiguousarray")(v);
        if (n_dim > 4) {
          nb::tuple rs = nb::tuple(ref.attr("shape"));
          nb::tuple four = nb::make_tuple(-1, rs[n_dim - 3], rs[n_dim - 2], rs[n_dim - 1]);
          u = u.attr("reshape")(four);
          v = v.attr("reshape")(four);
        }
        nb::object r = nmath().attr("mean_squared_error_channel")(u, v);
        for (size_t c = 0; c < ch; ++c) errs[c] = nb::cast<double>(r[nb::int_(c)]);
      } else {
        nb::object ell = nb::module_::import_("builtins").attr("Ellipsis");
        nb::object all = nb::module_::import_("builtins").attr("slice")(nb::none());
        for (size_t c = 0; c < ch; ++c) {
          nb::tuple idx = o_shape.size() >= 3 ? nb::make_tuple(ell, c, all, all) : nb::make_tuple(ell, c);
          errs[c] = calc_mse(ref[idx], cand[idx]);
        }
      }
      for (size_t c = 0; c < ch; ++c)
        if (errs[c] < best_cos[c]) best_cos[c] = errs[c], best_s[c] = sw;
    }
    const size_t n_failed =
        static_cast<size_t>(std::count(best_cos.begin(), best_cos.end(), std::numeric_limits<double>::infinity()));
    if (n_failed)
      log_w("The MMSE search of '" + vexo::py::text(w_name) + "' measured no finite error for " +
            std::to_string(n_failed) + " of " + std::to_string(ch) +
            " channels (the outputs hold NaN or infinity for every candidate): their scales are kept.");
    nb::dict best;
    if (ch == 1) {
      best["s"] = best_s[0];
    } else {
      nb::list s;
      for (double x : best_s) s.append(x);
      best["s"] = s;
    }
    update_par(best, w_par);
    calib("cal_scale_zp")(self.ir, w_par);
  }
  wb_feed[w_name] = fake(w_np, w_par, nod, self.ir);
  if (!b.is_none()) {
    if (!sess.is_none()) calib("cal_bias")(self.ir, nod, self.quant_tab);
    wb_feed[b_name] = fake(b_np, self.quant_tab[b_name], nod, self.ir);
  }
  return wb_feed;
}

// A range search that measured no finite error keeps the calibrated range, and says so.
void no_finite_error(nb::handle i_name) {
  log_w("The MMSE search of '" + vexo::py::text(i_name) +
        "' measured no finite error (the outputs hold NaN or infinity for every candidate): its calibrated range is kept.");
}

nb::object flat_join(nb::handle f, const nb::list& names, nb::handle outputs, bool from_f) {
  nb::list parts;
  for (nb::handle n : names) parts.append((from_f ? nb::object(f[n]) : nb::object(outputs[n])).attr("ravel")());
  return np_mod().attr("hstack")(parts);
}

// The single-input form: the consumers' weights first, then the tensor's range measured on
// every consumer's outputs, on the current range and, when calibration found a wider one,
// on that as well.
void search_single(const MmseQaunt2& self, nb::handle i_name, nb::handle i_par, const nb::list& sesses,
                   const nb::list& sesses_id, nb::handle ir_layers, nb::dict f, nb::dict q, nb::handle pbar) {
  nb::list wb_feeds;
  for (size_t i = 0; i < sesses.size(); ++i)
    wb_feeds.append(gen_best_wb(self, ir_layers[sesses_id[i]], sesses[i], f, q, i_name, i_par, pbar));
  auto first = [](nb::handle l) { return nb::cast<double>(l[nb::int_(0)]); };
  const bool try_normal =
      first(i_par["max"]) - first(i_par["min"]) <= (first(i_par["ori_max"]) - first(i_par["ori_min"])) * 0.9;
  nb::dict i_par_ = nb::borrow<nb::dict>(i_par.attr("copy")());
  nb::object fake = calib("fake_tensor");
  // The consumers' outputs over all samples for one quantised form of the tensor.
  auto consumer_outputs = [&](nb::handle inp_q) {
    nb::dict outputs;
    for (size_t i = 0; i < sesses.size(); ++i) {
      nb::handle sess = sesses[i];
      nb::dict feed;
      for (nb::handle d : sess.attr("get_inputs")()) {
        nb::object n = d.attr("name");
        feed[n] = n.equal(i_name) ? nb::borrow(inp_q) : nb::object(q[n]);
      }
      run_into(self, sess, feed, nb::borrow<nb::dict>(wb_feeds[i]), outputs);
    }
    return outputs;
  };
  double best_cos = std::numeric_limits<double>::infinity();
  double best_s = 1.0;
  bool best_normal = false, found = false;
  nb::object best_inp, best_outputs;
  for (int il2 = 0; il2 < (try_normal ? 2 : 1); ++il2) {
    if (il2 == 1) {
      i_par_["min"] = i_par_["ori_min"];
      i_par_["max"] = i_par_["ori_max"];
      calib("cal_scale_zp")(self.ir, i_par_);
    }
    for (int64_t it = 0; it < self.n_iter_a; ++it) {
      describe(pbar, std::string("ErrCalib (") + (il2 == 0 ? "a" : "n") + pct2(percent(it, self.n_iter_a)) + "%)",
               it + 1 == self.n_iter_a);
      const double sa = factor(self.n_iter_a, it);
      nb::object inp_q = fake(q[i_name], i_par_, "a"_a = sa);
      nb::dict outputs = consumer_outputs(inp_q);
      nb::list keys = nb::list(outputs.attr("keys")());
      const double e = keys.size() == 1 ? calc_mse(f[keys[0]], outputs[keys[0]])
                                        : calc_mse(flat_join(f, keys, outputs, true), flat_join(f, keys, outputs, false));
      if (e < best_cos) {
        best_cos = e, best_s = sa, found = true;
        best_inp = inp_q;
        best_outputs = outputs;
        if (il2 == 1) best_normal = true;
      }
    }
  }
  if (!found) {
    // Every error was NaN or infinite: the entry stays as cal_scale_zp left it. The walk
    // counts these consumers as run, so their outputs are made here, on the entry as it is.
    no_finite_error(i_name);
    nb::object inp_q = fake(q[i_name], i_par);
    nb::dict outputs = consumer_outputs(inp_q);
    q[i_name] = inp_q;
    for (auto [k, v] : outputs) q[k] = v;
    return;
  }
  if (best_normal) {
    for (const char* k : {"min", "max", "scale", "zero_point"}) i_par[k] = i_par_[k];
  }
  nb::dict best;
  best["s"] = best_s;
  update_par(best, i_par);
  q[i_name] = best_inp;
  for (auto [k, v] : nb::borrow<nb::dict>(best_outputs)) q[k] = v;
}

void search_multi(const MmseQaunt2& self, nb::handle i_name, nb::handle i_par, nb::dict f, nb::dict q,
                  nb::handle pbar) {
  nb::object fake = calib("fake_tensor");
  double best_cos = std::numeric_limits<double>::infinity(), best_s = 1.0;
  nb::object best_inp;
  for (int64_t it = 0; it < self.n_iter_a; ++it) {
    describe(pbar, "ErrCalib (a" + pct2(percent(it, self.n_iter_a)) + "%)", it + 1 == self.n_iter_a);
    const double sa = factor(self.n_iter_a, it);
    nb::object inp_q = fake(q[i_name], i_par, "a"_a = sa);
    const double e = calc_mse(f[i_name], inp_q);
    if (e < best_cos) best_cos = e, best_s = sa, best_inp = inp_q;
  }
  if (!best_inp.is_valid()) {
    no_finite_error(i_name);
    return;
  }
  nb::dict best;
  best["s"] = best_s;
  update_par(best, i_par);
  q[i_name] = best_inp;
}

const char* kSkipFile = "check_mmse_tab.pkl";

int run_driver(MmseQaunt2& self) {
  namespace fs = std::filesystem;
  if (switch_on("DEBUG_MMSE_SKIP") && fs::exists(kSkipFile)) {
    nb::object saved = vexo::py::safe_pickle_load(kSkipFile);
    for (auto [k, v] : vexo::py::dict_arg(saved, kSkipFile)) self.quant_tab[k] = v;
    return 0;
  }
  if (const char* acc = std::getenv("DEBUG_ACCURACY_TEST"); acc && std::string(acc) == "1")
    self_module().attr("DEBUG_TQDM_MORE") = false;
  nb::object input_paths =
      nb::module_::import_("vexo.api.vexo_utils").attr("get_input_paths")(self.param["inputs_meta"]["dataset"]);
  self.batch_size = static_cast<int64_t>(nb::len(input_paths));
  nb::tuple layers = nb::tuple(self.ir.attr("create_ir_layers")("fuse_op"_a = true, "quant_tab"_a = self.quant_tab));
  nb::object ir_layers = layers[0], can_frees = layers[1], next_ids = layers[2];
  const size_t n_layers = nb::len(ir_layers);
  nb::dict f, q;
  std::vector<bool> visited(n_layers, false);
  nb::dict adjusted;
  for (nb::handle k : next_ids) adjusted[k] = false;
  log_w("The MMSE will consume a lot of memory!\n        If an error is reported due to insufficient memory, "
        "please increase the memory (For example, increase the swap partition size),\n        or reduce the number "
        "of datasets!");
  nb::object Session = nb::module_::import_("vexo.api.session").attr("Session");
  nb::object pbar = nb::module_::import_("vexo.api.progress").attr("Bar")(ir_layers, "desc"_a = "I ErrCalib         ",
                                                             "ncols"_a = 100);
  nb::object consts = self.ir.attr("consts");
  nb::object fake = calib("fake_tensor");
  nb::object last_name = nb::none();  // the tensor taken up most recently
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
    if (!(inputs.size() == 0 && visited[il])) {
      sesses[0] = Session(self.ir, layer, "forbit_release"_a = true);
      update_inputs_data(self, sesses[0], f, q, input_paths);
    }
    if (inputs.size() == 1) {
      nb::object i_name = inputs[0];
      nb::object i_par = self.quant_tab[i_name];
      last_name = i_name;
      calib("cal_scale_zp")(self.ir, i_par);
      for (nb::handle id : next_ids[i_name]) {
        if (nb::cast<size_t>(id) == il) continue;
        nb::object s = Session(self.ir, ir_layers[id], "forbit_release"_a = true);
        if (update_inputs_data(self, s, f, q, input_paths)) {
          sesses.append(s);
          sesses_id.append(id);
        }
      }
      const std::string dtype = entry_dtype(i_par);
      const bool skip = can_skip(self, i_name, sesses, sesses_id, ir_layers, next_ids);
      if ((dtype == "int8" || dtype == "int16") && !skip) {
        search_single(self, i_name, i_par, sesses, sesses_id, ir_layers, f, q, pbar);
        for (nb::handle id : sesses_id) visited[nb::cast<size_t>(id)] = true;
      }
    } else if (inputs.size() > 1) {
      for (nb::handle i_name : inputs) {
        nb::object i_par = self.quant_tab[i_name];
        last_name = nb::borrow(i_name);
        calib("cal_scale_zp")(self.ir, i_par);
        const std::string dtype = entry_dtype(i_par);
        if (dtype == "int8" || dtype == "int16") {
          search_multi(self, i_name, i_par, f, q, pbar);
          visited[il] = false;
        }
      }
    }
    for (size_t i = 0; i < sesses.size(); ++i) {
      const size_t sess_id = nb::cast<size_t>(sesses_id[i]);
      if (visited[sess_id]) continue;
      nb::handle sess = sesses[i];
      nb::dict feed;
      nb::list in_names;
      for (nb::handle d : sess.attr("get_inputs")()) {
        nb::object n = d.attr("name");
        in_names.append(n);
        feed[n] = fake(q[n], get_or_none(self.quant_tab, n));
      }
      // The weight search measures against the tensor that feeds the node's data input, with
      // that tensor's own entry; a layer without a data input gets its weights unsearched.
      nb::object data_name = nb::none();
      nb::object first_node = ir_layers[sess_id].attr("graph").attr("node")[0];
      nb::object first_inputs = first_node.attr("input");
      for (nb::handle n : first_inputs) {
        if (vexo::py::contains(in_names, n)) {
          data_name = nb::borrow(n);
          break;
        }
      }
      nb::dict wb = data_name.is_none()
                        ? gen_best_wb(self, ir_layers[sess_id], nb::none(), f, q, nb::none(), nb::none(), pbar)
                        : gen_best_wb(self, ir_layers[sess_id], sess, f, q, data_name,
                                      get_or_none(self.quant_tab, data_name), pbar);
      run_into(self, sess, feed, wb, q);
      visited[sess_id] = true;
    }
    for (nb::handle n : inputs) adjusted[n] = true;
    for (nb::handle n : can_frees[nb::int_(il)]) {
      if (vexo::py::contains(f, n)) {
        nb::del(f[n]);
        if (vexo::py::contains(q, n)) nb::del(q[n]);
      }
    }
    if (il + 1 == n_layers && switch_on("DEBUG_TQDM_MORE")) pbar.attr("set_description")("ErrCalib");
    ++il;
  }
  (void)last_name;
  for (auto [k, par] : nb::borrow<nb::dict>(self.quant_tab)) {
    if (nb::len(nb::object(par["scale"])) != 0 || nb::len(nb::object(par["zero_point"])) != 0) {
      par["scale"] = nb::list();
      par["zero_point"] = nb::list();
    }
  }
  vexo::VEXOLog::i("");
  if (switch_on("DEBUG_MMSE_SKIP")) {
    // Written whole or not at all.
    nb::bytes data = nb::borrow<nb::bytes>(nb::module_::import_("pickle").attr("dumps")(self.quant_tab));
    vexo::write_file_atomic(kSkipFile, std::string_view(data.c_str(), data.size()));
  }
  return 0;
}

void run_in_thread(nb::handle self_py) {
  nb::object deep = nb::module_::import_("copy").attr("deepcopy");
  MmseQaunt2& self = *nb::inst_ptr<MmseQaunt2>(self_py);
  vexo::py::dict_arg(self.quant_tab, "quant_tab");
  nb::dict saved = nb::borrow<nb::dict>(deep(self.quant_tab));
  const std::string failure = lr::run_on_worker([&] { self_py.attr("_run")(); });
  if (!failure.empty()) {
    // The build goes on without the refinement: the table must not be left half-updated.
    restore_table(self.quant_tab, saved);
    log_w("The MMSE refinement was skipped, the table is left as it was before it: " + failure);
  }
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
      .def("_can_skip", &can_skip, "i_name"_a, "sesses"_a, "sesses_id"_a, "ir_layers"_a, "next_ids"_a)
      .def("_update_inputs_data", &update_inputs_data, "sess"_a, "inputs_data_f"_a, "inputs_data_q"_a,
           "input_paths"_a)
      .def("_gen_best_wb", &gen_best_wb, "layer"_a, "sess"_a = nb::none(), "inputs_data_f"_a = nb::none(),
           "inputs_data_q"_a = nb::none(), "i_name"_a = nb::none(), "i_par"_a = nb::none(), "pbar"_a = nb::none())
      .def("_run", &run_driver)
      .def("run", [](nb::handle self) { run_in_thread(self); });
}
