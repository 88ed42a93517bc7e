/*
 * Runs one-layer sessions over the calibration samples and passes tensors between layers through
 * two dicts keyed by tensor name, the float stream `f` and the quantised stream `q`.
 * update_inputs_data builds a session's feed from `f`, loads graph inputs on first need, runs
 * through sess_run and writes the outputs back to `f`, so a layer's producers have to be walked
 * before it. Feeds, streams and table records belong to the caller and are edited in place, and
 * the Python calls need the GIL. restore_table and run_on_worker let a caller run such a walk on
 * another thread and undo its table edits if it fails.
 */
#include "api/err_calib/layer_run.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/vexo_utils/dataset.h"
#include "common/error.h"
#include "common/py/bridge.h"

namespace vexo::layer_run {

using namespace nb::literals;

namespace {
nb::object np_mod() { return nb::module_::import_("numpy"); }
nb::object get_or_none(nb::handle dict, nb::handle key) {
  return vexo::py::contains(dict, key) ? nb::object(dict[key]) : nb::none();
}
}  // namespace

nb::list& default_wb_names() {
  // A static list object would be destroyed at process exit, when the interpreter may already be
  // gone; a plain pointer has no destructor to run.
  static nb::list* names = new nb::list();  // never freed: it lives as long as a module default
  return *names;
}

nb::dict copy_node_tab(nb::handle quant_tab, nb::handle node) {
  nb::dict out;
  for (nb::handle name : node.attr("input")) {
    // Rebinding a key of a copied record leaves the table alone, but writing into one of its lists
    // changes both. Inputs without an entry are left out.
    if (vexo::py::contains(quant_tab, name)) out[name] = quant_tab[name].attr("copy")();
  }
  return out;
}

void requantise_inputs(nb::handle ir, nb::handle quant_tab, nb::handle sess, nb::dict inputs) {
  nb::object simu = nb::module_::import_("vexo.api.calib_kit").attr("simu_symmetric");
  for (nb::handle k : nb::list(inputs.attr("keys")())) {
    if (!vexo::py::contains(quant_tab, k)) continue;
    // Only a symmetric-mode entry can change the tensor; the others hand it back as it is.
    nb::object par = quant_tab[k];
    if (!vexo::py::contains(par, nb::str("qmode")) || !nb::object(par["qmode"]).equal(nb::str("symmetric"))) continue;
    inputs[k] = simu(inputs[k], ir, par, sess);
  }
}

nb::object sess_run(nb::handle ir, nb::handle quant_tab, int64_t batch_size, nb::handle sess, nb::dict inputs,
                    nb::handle wb_names, bool quant) {
  // Has to come before the feed is collected below, so that the samples are sliced from the
  // replaced tensors.
  if (quant) requantise_inputs(ir, quant_tab, sess, inputs);
  if (batch_size == 0) return sess.attr("run")(inputs);
  nb::object np = np_mod();
  nb::object run = sess.attr("run");
  // Keys and the whole-fed flags are fixed for the call; the per-sample loop only slices.
  std::vector<std::pair<nb::object, nb::object>> items;
  std::vector<bool> whole;
  for (auto [k, v] : inputs) {
    items.emplace_back(nb::borrow(k), nb::borrow(v));
    whole.push_back(vexo::py::contains(wb_names, k));
  }
  nb::list out;
  for (int64_t i = 0; i < batch_size; ++i) {
    nb::int_ row(i);
    nb::dict feed;
    // Indexing with an integer drops the first axis: a stack of shape (8, 1, 3, 4, 4) feeds (1, 3,
    // 4, 4) to each run.
    for (size_t j = 0; j < items.size(); ++j) feed[items[j].first] = whole[j] ? items[j].second : items[j].second[row];
    nb::object out_ = run(feed);
    // The first run fixes the shape and dtype of each stack: with 8 samples an output of (1, 10)
    // gets (8, 1, 10). The memory starts uninitialised, and each run then fills its own row.
    if (i == 0) {
      for (nb::handle o : out_) {
        nb::list shape;
        shape.append(batch_size);
        for (nb::handle d : o.attr("shape")) shape.append(d);
        out.append(np.attr("empty")(nb::tuple(shape), "dtype"_a = o.attr("dtype")));
      }
    }
    size_t k = 0;
    for (nb::handle o : out_) {
      if (k >= out.size()) throw vexo::IndexError("list index out of range");
      if (PyObject_SetItem(out[k].ptr(), row.ptr(), o.ptr()) != 0) throw nb::python_error();
      ++k;
    }
  }
  return out;
}

bool can_skip(nb::handle ir, nb::handle i_name, nb::handle sesses, nb::handle sesses_id, nb::handle ir_layers,
              nb::handle next_ids, bool multi_input_skips) {
  if (vexo::py::contains(ir.attr("inputs"), i_name)) return true;
  // Fewer sessions than consumers means that the caller left out one whose inputs were not
  // available yet.
  if (nb::len(sesses) != nb::len(nb::object(next_ids[i_name]))) return true;
  if (multi_input_skips) {
    for (nb::handle s : sesses) {
      if (nb::len(s.attr("get_inputs")()) > 1) return true;
    }
  }
  nb::object keep = nb::module_::import_("vexo.api.range_align").attr("no_change_node");
  const size_t n = nb::len(sesses);
  for (size_t k = 0; k < n; ++k) {
    // `sesses_id` runs parallel to `sesses` and gives each session's index in `ir_layers`. Only
    // the layer's first node is judged, and one operator outside the keep list is enough to stop
    // the skip.
    nb::object layer = ir_layers[sesses_id[nb::int_(k)]];
    nb::object op = layer.attr("graph").attr("node")[0].attr("op_type");
    if (!vexo::py::contains(keep, op)) return false;
  }
  return true;
}

nb::tuple get_w_b(nb::handle ir, nb::handle model, bool bias_copy) {
  // The `w` and `b` handed back belong to this copy, so changing them does not touch `model`.
  nb::object copy = nb::module_::import_("copy").attr("deepcopy")(model);
  nb::object w = nb::none(), w_np = nb::none(), w_name = nb::none();
  nb::object b = nb::none(), b_np = nb::none(), b_name = nb::none();
  nb::object graph = copy.attr("graph");
  nb::object nod = graph.attr("node")[0];
  nb::object in = nod.attr("input");
  const size_t n_in = nb::len(in);
  nb::object inits = graph.attr("initializer");
  // Input 1 is read for the first constant already, so a node whose model holds constants needs at
  // least two inputs. Without constants the result is six nones.
  for (nb::handle c : inits) {
    nb::object name = c.attr("name");
    // Input 1 is the weight of Conv, ConvTranspose and Gemm; input 0 only when stored as a constant.
    if (name.equal(in[1]) || name.equal(in[0])) {
      w = nb::borrow(c);
      w_np = ir.attr("_record_array")(c);
      w_name = name;
    }
    // The bias is an optional third input; the count is tested first because reading input 2 of a
    // two-input node would raise.
    if (n_in > 2 && name.equal(in[2])) {
      b = nb::borrow(c);
      b_np = bias_copy ? ir.attr("_record_array")(c, "ref"_a = false) : ir.attr("_record_array")(c);
      b_name = name;
    }
  }
  return nb::make_tuple(w, w_np, w_name, b, b_np, b_name);
}

std::string entry_dtype(nb::handle par) {
  if (vexo::py::contains(par, nb::str("qmode")) && vexo::py::text(par["qmode"]) == "replace")
    return vexo::py::text(par["qmode_dtype"]);
  return vexo::py::text(par["dtype"]);
}

nb::list output_names(nb::handle sess) {
  nb::list names;
  // Keeps the session's output order, since run results are matched to these names by position.
  for (nb::handle d : sess.attr("get_outputs")()) names.append(d.attr("name"));
  return names;
}

bool update_inputs_data(nb::handle ir, nb::handle param, nb::handle quant_tab, int64_t batch_size, nb::handle sess,
                        nb::dict f, nb::dict q, nb::handle input_paths) {
  const size_t n = nb::len(input_paths);
  nb::dict feed;
  nb::object utils = nb::module_::import_("vexo.api.vexo_utils");
  nb::object np = np_mod();
  for (nb::handle d : sess.attr("get_inputs")()) {
    nb::object name = d.attr("name");
    nb::object par = get_or_none(quant_tab, name);
    if (!vexo::py::contains(f, name)) {
      // Graph inputs loaded earlier in this call stay in both streams, so a later call for the
      // same session finds them and does not load them again.
      if (!vexo::py::contains(ir.attr("inputs"), name)) return false;
      nb::object meta = param["inputs_meta"];
      nb::object attr = meta["attrs"][name];
      if (n == 0)
        throw vexo::Error("the dataset list '" + vexo::py::text(meta["dataset"]) + "' holds no sample for input '" +
                          vexo::py::text(name) + "'");
      for (size_t i = 0; i < n; ++i) {
        // A short line would fail on a bare index error: it is named, with the file number
        // the input needs.
        nb::list line = vexo::py::as_list(input_paths[nb::int_(i)]);
        const int64_t idx = vexo::py::to_int64(attr["idx"]);
        if (idx < 0 || idx >= static_cast<int64_t>(line.size())) {
          std::vector<std::string> files;
          for (nb::handle p : line) files.push_back(vexo::py::text(nb::str(p)));
          vexo::sample_file(files, idx);
        }
        nb::object img = utils.attr("get_input_img")(line[static_cast<size_t>(idx)], "nchw", attr["shape"],
                                                     attr["layout"], attr["rgb2bgr"]);
        nb::object img_f =
            utils.attr("preprocess_input")(img, attr["layout"], attr["mean"], attr["std"], attr["dtype"]);
        // The same image is prepared a second time with the table entry (none if the tensor has no
        // entry); this form goes to `q`, the one above to `f`.
        nb::object img_q =
            utils.attr("preprocess_input")(img, attr["layout"], attr["mean"], attr["std"], attr["dtype"], par);
        if (i == 0) {
          nb::list shape;
          shape.append(n);
          bool first = true;
          for (nb::handle s : img_f.attr("shape")) {
            // With 4 samples of shape (1, 3, 8, 8), a nonzero batch_size keeps the leading axis
            // and gives (4, 1, 3, 8, 8); batch_size 0 drops it and gives (4, 3, 8, 8), which is
            // fed in one run.
            if (!(first && batch_size == 0)) shape.append(s);
            first = false;
          }
          f[name] = np.attr("empty")(nb::tuple(shape), "dtype"_a = img_f.attr("dtype"));
          // Takes its shape from the float image and only its dtype from the quantised one, so
          // both forms must agree in shape.
          q[name] = np.attr("empty")(nb::tuple(shape), "dtype"_a = img_q.attr("dtype"));
        }
        if (batch_size != 0) {
          f[name].attr("__setitem__")(nb::int_(i), img_f);
          q[name].attr("__setitem__")(nb::int_(i), img_q);
        } else {
          f[name].attr("__setitem__")(nb::int_(i), img_f[nb::int_(0)]);
          q[name].attr("__setitem__")(nb::int_(i), img_q[nb::int_(0)]);
        }
      }
    }
    feed[name] = f[name];
  }
  // The default name list is empty, so no input is fed whole: each one is sliced per sample.
  nb::object out = sess_run(ir, quant_tab, batch_size, sess, feed, default_wb_names(), false);
  nb::list names = output_names(sess);
  size_t k = 0;
  for (nb::handle o : out) f[names[k++]] = o;
  return true;
}

void restore_table(nb::handle tab, nb::dict saved) {
  // The keys are copied to a list first because deleting from a dict while iterating over it
  // raises.
  for (nb::handle k : nb::list(tab.attr("keys")())) {
    if (!vexo::py::contains(saved, k)) nb::del(tab[k]);
  }
  for (auto [k, v] : saved) {
    if (vexo::py::contains(tab, k) && nb::isinstance<nb::dict>(tab[k]) && nb::isinstance<nb::dict>(v)) {
      nb::object rec = tab[k];
      // Cleared first, since update alone would leave keys that were added after the save. The
      // record then shares its inner lists with `saved`.
      rec.attr("clear")();
      rec.attr("update")(v);
    } else {
      tab[k] = v;
    }
  }
}

std::string run_on_worker(const std::function<void()>& fn) {
  std::string failure;
  // The worker needs the GIL to start its work; if the caller kept it while blocked in join,
  // neither thread could go on.
  nb::gil_scoped_release release;
  std::thread worker([&] {
    nb::gil_scoped_acquire gil;
    bool failed = true;
    // An exception that leaves a thread's function ends the process, so each kind is turned into
    // text here, while the worker still holds the GIL.
    try {
      fn();
      failed = false;
    } catch (nb::python_error& e) {
      failure = vexo::py::text(nb::handle(e.type()).attr("__name__")) + ": " + vexo::py::text(e.value());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    // Callers read an empty string as success, so an exception with an empty message needs a text
    // of its own.
    if (failed && failure.empty()) failure = "error without a message";
  });
  worker.join();
  return failure;
}

}  // namespace vexo::layer_run
