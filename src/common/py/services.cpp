// Python-backed implementations of the core's service interfaces.
#include <nanobind/nanobind.h>

#include "common/py/bridge.h"

#include <nanobind/stl/string.h>
#include <google/protobuf/arena.h>
#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/addon_kind.h"
#include "common/py/quant_tab_bridge.h"
#include "common/py/tensor_bridge.h"
#include "common/services.h"

namespace vexo::py {
namespace {

onnx::ModelProto model_from_bytes(nb::handle data) {
  onnx::ModelProto model;
  parse_message(data, model, "model");
  return model;
}

// Turns the message of a Python failure inside an onnx call into a reported failure.
template <class F>
auto guarded(const char* what, F&& f) {
  try {
    return f();
  } catch (nb::python_error& e) {
    throw vexo::Error(std::string(what) + ": " + text(e.value()));
  }
}

class PyShapeInference : public ShapeInference {
 public:
  onnx::ModelProto infer_shapes(const onnx::ModelProto& model, bool check_type, bool strict_mode,
                                bool data_prop) override {
    nb::gil_scoped_acquire gil;
    return guarded("shape inference failed", [&] {
      // The native entry takes and returns bytes, so the model is not parsed in Python.
      nb::object native = nb::module_::import_("onnx.onnx_cpp2py_export.shape_inference");
      nb::object out = native.attr("infer_shapes")(to_bytes(model), check_type, strict_mode, data_prop);
      return model_from_bytes(out);
    });
  }
  std::string infer_shapes_bytes(const std::string& model) override {
    nb::gil_scoped_acquire gil;
    return guarded("shape inference failed", [&] {
      nb::object native = nb::module_::import_("onnx.onnx_cpp2py_export.shape_inference");
      nb::object out = native.attr("infer_shapes")(nb::bytes(model.data(), model.size()), false, false, false);
      if (!PyBytes_Check(out.ptr())) throw vexo::TypeError("shape inference gave no bytes");
      return std::string(PyBytes_AS_STRING(out.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(out.ptr())));
    });
  }
};

class PyModelChecker : public ModelChecker {
 public:
  void check_model(const onnx::ModelProto& model, bool full_check) override {
    nb::gil_scoped_acquire gil;
    nb::module_ checker = nb::module_::import_("onnx.checker");
    try {
      checker.attr("check_model")(to_bytes(model), full_check);
    } catch (nb::python_error& e) {
      // The checker's message unchanged; its own error type comes back at the boundary.
      if (e.matches(checker.attr("ValidationError"))) throw vexo::CheckerError(text(e.value()));
      throw vexo::Error(text(e.value()));
    }
  }
};

// onnx's own per-node inference, called as its wrapper calls it (a node input without a type
// fails as it does there; the node's inputs come first, then the other types, which also
// serve as the outer scope's), with the messages as bytes: no Python message is made, so a
// rebuild that types many nodes this way leaves the garbage collector nothing to track.
class PyNodeInference : public NodeInference {
 public:
  ordered_map<std::string, onnx::TypeProto> infer_node_outputs(
      const std::string& op_type, const onnx::NodeProto& node,
      const ordered_map<std::string, const onnx::TypeProto*>& input_types,
      const ordered_map<std::string, const onnx::TensorProto*>& in_datas, int64_t ir_version) override {
    nb::gil_scoped_acquire gil;
    return guarded("node inference failed", [&] {
      nb::object schema = nb::module_::import_("onnx.defs").attr("get_schema")(op_type);
      nb::dict types, datas;
      for (const auto& i : node.input()) {
        if (i.empty()) continue;
        auto it = input_types.find(i);
        if (it == input_types.end()) throw vexo::KeyError(i);
        types[nb::str(i.c_str(), i.size())] = to_bytes(*it->second);
      }
      for (const auto& [name, t] : input_types) {
        nb::str key(name.c_str(), name.size());
        if (!types.contains(key)) types[key] = to_bytes(*t);
      }
      for (const auto& i : node.input())
        if (auto it = in_datas.find(i); it != in_datas.end()) datas[nb::str(i.c_str(), i.size())] = to_bytes(*it->second);
      nb::object out = schema.attr("_infer_node_outputs")(to_bytes(node), types, datas, nb::dict(), nb::dict(),
                                                          ir_version);
      ordered_map<std::string, onnx::TypeProto> result;
      for (auto [key, value] : nb::cast<nb::dict>(out)) {
        onnx::TypeProto t;
        parse_message(value, t, "a type");
        result.insert({nb::cast<std::string>(key), std::move(t)});
      }
      return result;
    });
  }

  std::optional<InputArity> input_arity(const std::string& op_type, int64_t opset) override {
    nb::gil_scoped_acquire gil;  // also guards the memo
    const auto key = std::make_pair(op_type, opset);
    if (auto hit = arity_memo_.find(key); hit != arity_memo_.end()) return hit->second;
    std::optional<InputArity> out;
    nb::object defs = nb::module_::import_("onnx.defs");
    nb::object schema;
    try {
      schema = defs.attr("get_schema")(op_type, opset, "");
    } catch (nb::python_error&) {
      schema = nb::none();  // no such operator in the default domain at that opset
    }
    if (!schema.is_none()) {
      nb::object optional = defs.attr("OpSchema").attr("FormalParameterOption").attr("Optional");
      InputArity arity;
      arity.min_inputs = nb::cast<int>(schema.attr("min_input"));
      nb::object inputs = schema.attr("inputs");
      for (nb::handle formal : inputs) arity.required.push_back(!formal.attr("option").equal(optional));
      out = std::move(arity);
    }
    arity_memo_.emplace(key, out);
    return out;
  }

 private:
  std::map<std::pair<std::string, int64_t>, std::optional<InputArity>> arity_memo_;
};

class PyVersionConverter : public VersionConverter {
 public:
  onnx::ModelProto convert_version(const onnx::ModelProto& model, int64_t target) override {
    nb::gil_scoped_acquire gil;
    return guarded("version conversion failed", [&] {
      nb::object native = nb::module_::import_("onnx.onnx_cpp2py_export.version_converter");
      return model_from_bytes(native.attr("convert_version")(to_bytes(model), target));
    });
  }
};

// Looked up at each call, so the library may be absent (the caller decides what that means).
class PyOnnxOptimizer : public OnnxOptimizer {
 public:
  onnx::ModelProto optimize(const onnx::ModelProto& model, const std::vector<std::string>& passes) override {
    nb::gil_scoped_acquire gil;
    return guarded("onnx-optimizer failed", [&] {
      nb::object optimize = nb::module_::import_("onnxoptimizer").attr("optimize");
      nb::list names;
      for (const auto& p : passes) names.append(nb::str(p.c_str(), p.size()));
      return model_from_bytes(optimize(to_py_message(model, "ModelProto"), names));
    });
  }
};

// The package's bar (vexo.api.progress.Bar, over tqdm), one update per step. A bar left by
// an exception is closed where it stands; otherwise it ends at its total.
class PyProgressBar : public ProgressBar {
 public:
  explicit PyProgressBar(nb::object bar) : bar_(std::move(bar)), exceptions_(std::uncaught_exceptions()) {}
  ~PyProgressBar() override {
    nb::gil_scoped_acquire gil;
    try {
      bar_.attr(std::uncaught_exceptions() > exceptions_ ? "stop" : "close")();
    } catch (nb::python_error&) {
      // Closing a bar must not take down the step it reported on.
    }
    bar_.reset();
  }
  void update(int64_t n) override {
    nb::gil_scoped_acquire gil;
    bar_.attr("update")(n);
  }
  void set_position(int64_t n) override {
    nb::gil_scoped_acquire gil;
    nb::setattr(bar_, "n", nb::int_(n));
    bar_.attr("refresh")();
  }
  void set_description(const std::string& desc) override {
    nb::gil_scoped_acquire gil;
    bar_.attr("set_description")(desc);
  }
  void newline() override {
    nb::gil_scoped_acquire gil;
    bar_.attr("next_line")();
  }

 private:
  nb::object bar_;
  int exceptions_;
};

class PyProgress : public Progress {
 public:
  std::unique_ptr<ProgressBar> bar(int64_t total, const std::string& desc, int ncols) override {
    nb::gil_scoped_acquire gil;
    // Looked up at each bar, so a caller may replace the class.
    nb::object cls = nb::module_::import_("vexo.api.progress").attr("Bar");
    nb::dict kw;
    kw["total"] = total;
    kw["desc"] = desc;
    kw["ncols"] = ncols;
    return std::make_unique<PyProgressBar>(cls(**kw));
  }
};

// Each session runs a few times on small data: threads and graph rewrites do not pay.
nb::handle layer_engine_options() {
  // Made once and copied per session (each session may change its own); kept for the
  // process's life like the type above.
  static PyObject* made = [] {
    nb::object ort = nb::module_::import_("onnxruntime");
    nb::dict options;
    options["intra_op_num_threads"] = 1;
    options["inter_op_num_threads"] = 1;
    options["graph_optimization_level"] = ort.attr("GraphOptimizationLevel").attr("ORT_DISABLE_ALL");
    // A failure reaches the caller as an exception; the engine's own log line would be a
    // second report of it (or a false one, where the caller recovers).
    options["log_severity_level"] = 4;
    return options.release().ptr();
  }();
  return made;
}

void set_engine_options(nb::handle sess) {
  PyObject* options = PyDict_Copy(layer_engine_options().ptr());
  if (!options) throw nb::python_error();
  sess.attr("engine_options") = nb::steal(options);
}

std::vector<std::optional<Tensor>> run_session(nb::handle sess, const InferenceFeed& feed) {
  nb::handle ndarray = ndarray_type();
  nb::dict d;
  for (const auto& [name, t] : feed) d[nb::str(name.data(), name.size())] = to_numpy(t, true);
  nb::object outs = sess.attr("run")(d);
  std::vector<std::optional<Tensor>> row;
  for (nb::handle o : outs) {
    if (PyObject_IsInstance(o.ptr(), ndarray.ptr()) == 1) row.push_back(from_numpy(o));
    else row.push_back(std::nullopt);
  }
  return row;
}

// True when the serialized layer model holds a node of the toolkit's own operator types.
bool layer_has_addon_kind(const std::string& model) {
  onnx::ModelProto m;
  if (!m.ParseFromString(model)) return true;  // let the session report it
  return addon::model_has_addon_kind(m);
}

std::string text_or_empty(nb::handle v) { return v.is_none() ? std::string() : nb::cast<std::string>(nb::str(v)); }

// The session's record (name -> {"tensors", "dtype", "qtype"}) into the caller's, in order.
void read_inters(nb::dict py_inters, InferenceInters& inters) {
  for (auto [key, value] : py_inters) {
    InferenceInter& rec = inters[nb::cast<std::string>(key)];
    nb::dict d = nb::cast<nb::dict>(value);
    for (nb::handle t : d["tensors"]) rec.tensors.push_back(from_numpy(t));
    nb::object dtype = d["dtype"], qtype = d["qtype"];
    rec.dtype = text_or_empty(dtype);
    rec.qtype = text_or_empty(qtype);
  }
}

// One run's record (name -> {"tensor", "dtype", "qtype"}) appended to the caller's.
void read_run_inters(nb::dict rec, InferenceInters& inters) {
  for (auto [key, value] : rec) {
    InferenceInter& kept = inters[nb::cast<std::string>(key)];
    nb::dict d = nb::cast<nb::dict>(value);
    kept.tensors.push_back(from_numpy(d["tensor"]));
    kept.dtype = d.contains("dtype") ? text_or_empty(d["dtype"]) : std::string();
    kept.qtype = d.contains("qtype") ? text_or_empty(d["qtype"]) : std::string();
  }
}

// The session module as loaded (sys.modules first: the proposal opens sessions by the
// dozen, and the import statement's machinery costs more than a look-up there).
nb::object session_module() {
  static PyObject* name = PyUnicode_InternFromString("vexo.api.session");
  PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
  if (loaded && PyModule_Check(loaded)) return nb::borrow(loaded);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::module_::import_("vexo.api.session");
}

nb::object new_session(const IRGraph& ir, const std::string& model, bool forbit_release) {
  nb::object ir_obj = nb::cast(const_cast<IRGraph*>(&ir), nb::rv_policy::reference);
  nb::object cls = session_module().attr("Session");
  // The session (and its subclasses) takes the bytes, which its engine may use as they
  // stand; a stand-in gets the message.
  nb::object data = nb::bytes(model.data(), model.size());
  nb::object py_model = nb::hasattr(cls, "_takes_serialized")
                            ? data
                            : nb::module_::import_("onnx").attr("ModelProto").attr("FromString")(data);
  // The two-argument form unless asked: callers (and stand-ins) know it as a keyword only.
  nb::object sess = forbit_release ? cls(ir_obj, py_model, nb::arg("forbit_release") = true) : cls(ir_obj, py_model);
  set_engine_options(sess);
  return sess;
}

// Whether `sess` runs as the package's Session does: the class that gives it `run` gives
// it `_engine_road` too. A subclass or stand-in with a `run` of its own gets every run
// (the module's `Session` itself may be such a subclass while a caller records the runs).
bool runs_as_session(nb::handle sess) {
  nb::object mro = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(sess.ptr()))).attr("__mro__");
  for (nb::handle klass : mro) {
    nb::object own = klass.attr("__dict__");
    if (PyMapping_HasKeyString(own.ptr(), "run")) return PyMapping_HasKeyString(own.ptr(), "_engine_road");
  }
  return false;
}

// One Session held for its owner's life; the Session takes its own copy of the constants.
// Once the session runs its model as given, feeds of its inputs at their fixed shapes go to
// the engine's run directly (see Session._engine_road): a layer run is a few engine
// microseconds, and the session's checks of each feed would cost as much again.
class PySession : public InferenceSession {
 public:
  explicit PySession(nb::object sess) : sess_(std::move(sess)) {
    for (nb::handle d : sess_.attr("get_inputs")()) inputs_.push_back(nb::cast<std::string>(d.attr("name")));
    for (nb::handle d : sess_.attr("get_outputs")()) outputs_.push_back(nb::cast<std::string>(d.attr("name")));
    road_open_ = runs_as_session(sess_);
  }
  ~PySession() override {
    nb::gil_scoped_acquire gil;
    engine_run_.reset();
    road_keys_.clear();
    out_names_.reset();
    out_dtypes_.reset();
    sess_.reset();
  }
  const std::vector<std::string>& input_names() const override { return inputs_; }
  const std::vector<std::string>& output_names() const override { return outputs_; }
  std::string node0_name() const override {
    // The session's model is its own copy: its first node stays what it was.
    if (!node0_) {
      nb::gil_scoped_acquire gil;
      node0_ = nb::cast<std::string>(sess_.attr("get_node0_name")());
    }
    return *node0_;
  }
  std::vector<std::optional<Tensor>> run(const InferenceFeed& feed) override {
    nb::gil_scoped_acquire gil;
    if (road_open_ && !prepared_) {
      // The engine built before the first run, so that this run takes the road as well.
      prepared_ = true;
      if (nb::hasattr(sess_, "_prepare_road")) sess_.attr("_prepare_road")();
      take_road();
    }
    if (engine_run_.is_valid() && fits_road(feed)) return run_engine(feed);
    std::vector<std::optional<Tensor>> row = run_session(sess_, feed);
    if (road_open_ && !engine_run_.is_valid()) take_road();
    return row;
  }

 private:
  void take_road() {
    nb::object road = sess_.attr("_engine_road")();
    if (road.is_none()) return;  // asked again after the next run
    road_open_ = false;
    if (!PyTuple_Check(road.ptr())) return;
    nb::object names = road[1], dtypes = road[3];
    for (nb::handle item : road[2]) {
      road_names_.push_back(nb::cast<std::string>(item[0]));
      road_keys_.push_back(nb::str(road_names_.back().data(), road_names_.back().size()));
      std::vector<int64_t> dims;
      for (nb::handle d : item[1]) dims.push_back(nb::cast<int64_t>(d));
      road_dims_.push_back(std::move(dims));
    }
    out_names_ = names;
    out_dtypes_ = dtypes;
    engine_run_ = road[0];
  }
  bool fits_road(const InferenceFeed& feed) const {
    if (feed.size() != road_names_.size()) return false;
    for (size_t i = 0; i < feed.size(); ++i)
      if (feed[i].first != road_names_[i] || feed[i].second.shape() != road_dims_[i]) return false;
    return true;
  }
  std::vector<std::optional<Tensor>> run_engine(const InferenceFeed& feed) {
    // The feed fits the road: its names are the road's, whose keys are made once.
    nb::dict d;
    for (size_t i = 0; i < feed.size(); ++i) d[road_keys_[i]] = to_numpy(feed[i].second, true);
    nb::object outs = engine_run_(out_names_, d);
    // The session's own typing where an output comes back at another type than declared.
    size_t k = 0;
    for (nb::handle o : outs) {
      // Owned: a sequence may make its items as they are asked for.
      nb::object want = k < nb::len(out_dtypes_) ? nb::object(out_dtypes_[k]) : nb::none();
      ++k;
      if (want.is_none()) continue;
      nb::object have = nb::getattr(o, "dtype", nb::none());
      if (!have.is(want) && !have.equal(want)) {
        outs = sess_.attr("_engine_outputs")(outs);
        break;
      }
    }
    std::vector<std::optional<Tensor>> row;
    for (nb::handle o : outs) {
      if (PyObject_IsInstance(o.ptr(), ndarray_type().ptr()) == 1) row.push_back(from_numpy(o));
      else row.push_back(std::nullopt);
    }
    return row;
  }

  nb::object sess_;
  std::vector<std::string> inputs_, outputs_;
  mutable std::optional<std::string> node0_;
  bool road_open_ = false;
  bool prepared_ = false;
  nb::object engine_run_, out_names_, out_dtypes_;
  std::vector<std::string> road_names_;
  std::vector<nb::object> road_keys_;
  std::vector<std::vector<int64_t>> road_dims_;
};

// Element types whose raw bytes the session reads as they stand (session._PROTO_NP).
bool raw_readable(int elem) { return elem >= 1 && elem <= 13 && elem != onnx::TensorProto::STRING; }

// What a layer session needs where the package's Session would hand the model's bytes to
// its engine as they stand and do nothing around the engine's runs: standard nodes only,
// every input and output a tensor of a known element type, every output made by a node
// (Session._whole_fits), every constant carried in the bytes as the session computes with
// it (_carried_array, the value read as the graph's get_array reads it) and no constant
// listed as an input, every input's dimensions fixed.
struct BareFit {
  std::vector<std::string> inputs, outputs;
  std::vector<std::vector<int64_t>> dims;
  std::vector<int> out_elems;
  std::string node0;
};

std::optional<BareFit> bare_fit(const IRGraph& ir, const onnx::ModelProto& m) {
  if (m.ir_version() < 4) return std::nullopt;
  const onnx::GraphProto& g = m.graph();
  // The session asks the graph for each constant: a constant of the graph under the same
  // name, type and dims stands for the layer's, any other is read from the layer's record.
  std::unordered_set<std::string> consts;
  for (const onnx::TensorProto& t : g.initializer()) {
    consts.insert(t.name());
    if (!raw_readable(t.data_type()) || t.data_location() == onnx::TensorProto::EXTERNAL || t.raw_data().empty())
      return std::nullopt;
    const std::optional<Tensor> arr = ir.get_array_for_record(t);
    if (!arr || static_cast<int>(arr->dtype()) != t.data_type() ||
        !std::equal(arr->shape().begin(), arr->shape().end(), t.dims().begin(), t.dims().end()) ||
        arr->nbytes() != t.raw_data().size() || std::memcmp(arr->bytes(), t.raw_data().data(), arr->nbytes()) != 0)
      return std::nullopt;
  }
  auto elem_of = [](const onnx::ValueInfoProto& v) {
    return v.type().value_case() == onnx::TypeProto::kTensorType ? v.type().tensor_type().elem_type() : 0;
  };
  BareFit fit;
  for (const onnx::ValueInfoProto& v : g.input()) {
    if (consts.count(v.name()) || !elem_of(v)) return std::nullopt;
    std::vector<int64_t> dims;
    for (const auto& d : v.type().tensor_type().shape().dim()) {
      if (d.value_case() != onnx::TensorShapeProto::Dimension::kDimValue) return std::nullopt;
      dims.push_back(d.dim_value());
    }
    fit.inputs.push_back(v.name());
    fit.dims.push_back(std::move(dims));
  }
  if (g.output_size() == 0) return std::nullopt;
  std::unordered_set<std::string> made;
  for (const onnx::NodeProto& n : g.node()) {
    if (addon::is_addon_kind(n.op_type())) return std::nullopt;
    made.insert(n.output().begin(), n.output().end());
  }
  for (const onnx::ValueInfoProto& v : g.output()) {
    if (!raw_readable(elem_of(v)) || !made.count(v.name())) return std::nullopt;
    fit.outputs.push_back(v.name());
    fit.out_elems.push_back(elem_of(v));
  }
  fit.node0 = g.node(0).name();
  return fit;
}

// A Session over bytes whose constants were checked as carried (see `BareFit`), made when a
// feed comes that its bare engine does not take; it reads the constants from the bytes.
nb::object carried_session(const std::string& model) {
  nb::object sess = session_module().attr("_carried_session")(nb::bytes(model.data(), model.size()));
  set_engine_options(sess);
  return sess;
}

// A layer session that is the engine alone (see `BareFit`): the package's Session would
// only hand each feed of its inputs at their fixed shapes to the engine, so the engine is
// made here and nothing else is. Another feed goes to a Session over the same bytes.
class BareSession : public InferenceSession {
 public:
  BareSession(BareFit fit, nb::object run, bool takes_options, std::string model)
      : fit_(std::move(fit)), run_(std::move(run)), takes_options_(takes_options), model_(std::move(model)) {
    for (const std::string& name : fit_.inputs) keys_.push_back(nb::str(name.data(), name.size()));
    nb::list names;
    for (const std::string& name : fit_.outputs) names.append(nb::str(name.data(), name.size()));
    out_names_ = std::move(names);
  }
  ~BareSession() override {
    nb::gil_scoped_acquire gil;
    fallback_.reset();
    run_.reset();
    out_names_.reset();
    keys_.clear();
  }
  const std::vector<std::string>& input_names() const override { return fit_.inputs; }
  const std::vector<std::string>& output_names() const override { return fit_.outputs; }
  std::string node0_name() const override { return fit_.node0; }
  // A feed the engine takes runs on it alone; another goes to a Session made at its first run.
  bool runs_side_by_side(const InferenceFeed& feed) const override { return fits(feed); }
  std::vector<std::optional<Tensor>> run(const InferenceFeed& feed) override {
    nb::gil_scoped_acquire gil;
    if (!fits(feed)) {
      if (!fallback_) {
        auto made = std::make_unique<PySession>(carried_session(model_));
        // Made once: another thread may have made it while this one ran Python.
        if (!fallback_) fallback_ = std::move(made);
      }
      return fallback_->run(feed);
    }
    nb::dict d;
    for (size_t i = 0; i < feed.size(); ++i) d[keys_[i]] = to_numpy(feed[i].second, true);
    nb::object outs = takes_options_ ? run_(out_names_, d, nb::none()) : run_(out_names_, d);
    std::vector<std::optional<Tensor>> row;
    size_t k = 0;
    for (nb::handle o : outs) {
      const int elem = k < fit_.out_elems.size() ? fit_.out_elems[k] : 0;
      ++k;
      if (PyObject_IsInstance(o.ptr(), ndarray_type().ptr()) != 1) {
        row.push_back(std::nullopt);
        continue;
      }
      Tensor t = from_numpy(o);
      // The declared type, as the session gives an output the engine hands back otherwise.
      if (elem && static_cast<int>(t.dtype()) != elem)
        t = from_numpy(o.attr("astype")(session_module().attr("_PROTO_NP")[nb::int_(elem)]));
      row.push_back(std::move(t));
    }
    return row;
  }

 private:
  bool fits(const InferenceFeed& feed) const {
    if (feed.size() != fit_.inputs.size()) return false;
    for (size_t i = 0; i < feed.size(); ++i)
      if (feed[i].first != fit_.inputs[i] || feed[i].second.shape() != fit_.dims[i]) return false;
    return true;
  }

  BareFit fit_;
  nb::object run_, out_names_;
  bool takes_options_;
  std::vector<nb::object> keys_;
  std::string model_;
  std::unique_ptr<PySession> fallback_;
};

// The bare session over a layer model where it fits (see `BareFit`) and the module's
// Session is its own class (a caller that put another in its place sees every session).
std::unique_ptr<InferenceSession> open_bare(const IRGraph& ir, const std::string& model) {
  nb::object mod = session_module();
  if (!nb::hasattr(mod, "_BARE_CLASS") || !mod.attr("Session").is(mod.attr("_BARE_CLASS"))) return nullptr;
  std::optional<BareFit> fit;
  try {
    // Read once and dropped: on an arena, the message's parts are neither allocated nor
    // freed one by one.
    google::protobuf::Arena arena;
    auto* m = google::protobuf::Arena::Create<onnx::ModelProto>(&arena);
    if (!m->ParseFromString(model)) return nullptr;
    fit = bare_fit(ir, *m);
  } catch (const std::exception&) {
    return nullptr;  // the Session reports what it makes of the model
  }
  if (!fit) return nullptr;
  // The layer sessions' options do not change (their thread count is set): made once.
  static PyObject* opts = nb::object(mod.attr("_bare_options")(layer_engine_options())).release().ptr();
  nb::object engine = mod.attr("_bare_engine")(nb::bytes(model.data(), model.size()), nb::handle(opts));
  if (engine.is(nb::handle(Py_False))) return nullptr;
  return std::make_unique<BareSession>(std::move(*fit), engine[0], nb::cast<bool>(engine[1]), model);
}

// One vexo.api.session.Session per call, run once per feed. The graph travels as the
// caller's own Python object, through which the session reads the weights held apart.
// Python errors pass unchanged: the caller reports them as they are.
class PyInference : public Inference {
 public:
  std::vector<std::vector<std::optional<Tensor>>> run(const IRGraph& ir, const std::string& model,
                                                      const std::vector<InferenceFeed>& feeds) override {
    return run_with(ir, model, feeds, nullptr, nullptr);
  }
  std::vector<std::vector<std::optional<Tensor>>> run_with(const IRGraph& ir, const std::string& model,
                                                           const std::vector<InferenceFeed>& feeds,
                                                           InferenceInters* inters,
                                                           const QuantTab* quant_tab) override {
    nb::gil_scoped_acquire gil;
    nb::object sess = new_session(ir, model, false);
    // The session lives for this call only, while its outputs (one per feed, all held by
    // the caller) outlive it: an engine arena would only grow fresh memory for them and
    // give it back with the session, so every call paid the kernel to map and zero it
    // again. Plain allocations reuse what the previous layer's values freed.
    nb::cast<nb::dict>(sess.attr("engine_options"))["enable_cpu_mem_arena"] = false;
    nb::handle ndarray = ndarray_type();
    nb::list py_feeds;
    for (const InferenceFeed& feed : feeds) {
      nb::dict d;
      for (const auto& [name, t] : feed) d[nb::str(name.data(), name.size())] = to_numpy(t, true);
      py_feeds.append(d);
    }
    nb::object py_inters = inters ? nb::object(nb::dict()) : nb::none();
    nb::object py_tab = nb::none();
    // Only the extended operators read the table: a layer without one is spared the copy.
    if (quant_tab && !quant_tab->empty() && layer_has_addon_kind(model)) py_tab = quant_tab_to_py(*quant_tab);
    nb::object runs;
    if (nb::hasattr(sess, "_run_feeds")) {
      // All feeds in one call, so the session may run them side by side.
      runs = sess.attr("_run_feeds")(py_feeds, py_inters, py_tab);
      if (inters) read_inters(nb::cast<nb::dict>(py_inters), *inters);
    } else {
      // A stand-in that knows only the session's `run`: one call per feed, the table and
      // a record of its own only when the caller has them.
      nb::list rows;
      for (nb::handle feed : py_feeds) {
        if (!inters && py_tab.is_none()) {
          rows.append(sess.attr("run")(feed));
          continue;
        }
        nb::object rec = inters ? nb::object(nb::dict()) : nb::none();
        rows.append(sess.attr("run")(feed, rec, py_tab));
        if (inters) read_run_inters(nb::cast<nb::dict>(rec), *inters);
      }
      runs = rows;
    }
    std::vector<std::vector<std::optional<Tensor>>> results;
    results.reserve(feeds.size());
    for (nb::handle outs : runs) {
      std::vector<std::optional<Tensor>> row;
      for (nb::handle o : outs) {
        if (PyObject_IsInstance(o.ptr(), ndarray.ptr()) == 1) row.push_back(from_numpy(o));
        else row.push_back(std::nullopt);
      }
      results.push_back(std::move(row));
    }
    return results;
  }
  std::unique_ptr<InferenceSession> open(const IRGraph& ir, const std::string& model, bool forbit_release) override {
    nb::gil_scoped_acquire gil;
    if (std::unique_ptr<InferenceSession> bare = open_bare(ir, model)) return bare;
    return std::make_unique<PySession>(new_session(ir, model, forbit_release));
  }
};

}  // namespace

void install_hybrid_yaml();

void install_services() {
  install_hybrid_yaml();
  Services::set_inference(std::make_shared<PyInference>());
  Services::set_shape_inference(std::make_shared<PyShapeInference>());
  Services::set_model_checker(std::make_shared<PyModelChecker>());
  Services::set_progress(std::make_shared<PyProgress>());
  Services::set_node_inference(std::make_shared<PyNodeInference>());
  Services::set_version_converter(std::make_shared<PyVersionConverter>());
  Services::set_onnx_optimizer(std::make_shared<PyOnnxOptimizer>());
}

}  // namespace vexo::py
