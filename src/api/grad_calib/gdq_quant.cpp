#include "api/grad_calib/gdq_quant.h"

#include <Eigen/Core>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "api/calib_kit/calib_kit.h"
#include "api/grad_calib/decoupleq.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/ir_layers.h"
#include "api/vexo_utils/dataset.h"
#include "api/vexo_utils/input_loading.h"
#include "api/vexo_utils/preprocess.h"
#include "common/error.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo::grad_calib {

namespace {


// Row `i` of a stacked array, over the array's own memory.
Tensor row_of(const Tensor& stacked, int64_t i) {
  Tensor::Shape shape(stacked.shape().begin() + 1, stacked.shape().end());
  auto owner = std::make_shared<Tensor>(stacked);
  const int64_t n = stacked.shape()[0];
  const size_t row_bytes = n ? stacked.nbytes() / static_cast<size_t>(n) : 0;
  return Tensor::from_external(stacked.dtype(), std::move(shape), owner->bytes() + row_bytes * static_cast<size_t>(i),
                               owner);
}

std::vector<double> doubles_of(const Tensor& t, const std::string& what) {
  const int64_t n = t.numel();
  std::vector<double> out(static_cast<size_t>(n));
  if (t.dtype() == DType::FLOAT) {
    const float* p = t.data<float>();
    for (int64_t k = 0; k < n; ++k) out[static_cast<size_t>(k)] = p[k];
  } else if (t.dtype() == DType::DOUBLE) {
    const double* p = t.data<double>();
    std::copy(p, p + n, out.begin());
  } else {
    throw TypeError("GdqQuant: " + what + " must be float32 or float64");
  }
  return out;
}

// The Conv's attributes as the layer solver takes them: kernel from `kernel_shape` (the
// weight's own sizes when the node leaves it out, as ONNX allows), begin pads only.
struct ConvAttrs {
  std::optional<std::vector<int64_t>> kernel;
  std::vector<int64_t> stride{1, 1}, padding{0, 0}, dilation{1, 1};
  int64_t group = 1;
};

ConvAttrs conv_attrs(const onnx::NodeProto& node) {
  ConvAttrs a;
  auto ints = [](const onnx::AttributeProto& at) { return std::vector<int64_t>(at.ints().begin(), at.ints().end()); };
  for (const auto& at : node.attribute()) {
    if (at.name() == "kernel_shape") a.kernel = ints(at);
    else if (at.name() == "strides") a.stride = ints(at);
    else if (at.name() == "pads") {
      auto p = ints(at);
      a.padding.assign(p.begin(), p.begin() + std::min<size_t>(2, p.size()));
    } else if (at.name() == "dilations") a.dilation = ints(at);
    else if (at.name() == "group") a.group = at.i();
  }
  return a;
}

std::array<int64_t, 2> pair_of(const std::vector<int64_t>& v, const char* what, const std::string& node) {
  if (v.size() != 2)
    throw Error(pytext::format("GdqQuant: the {} of Conv '{}' must have two entries, got {}",
                               {what, node, pytext::repr(static_cast<int64_t>(v.size()))}));
  return {v[0], v[1]};
}

}  // namespace

GdqSession gdq_session(const onnx::ModelProto& model) {
  GdqSession s;
  s.model = &model;
  std::unordered_set<std::string> inits;
  for (const auto& t : model.graph().initializer()) inits.insert(t.name());
  for (const auto& in : model.graph().input())
    if (!inits.count(in.name())) s.inputs.push_back(in.name());
  for (const auto& out : model.graph().output()) s.outputs.push_back(out.name());
  return s;
}

GdqQuant::GdqQuant(IRGraph& ir_, const QuantParam& param_, QuantTab& quant_tab_)
    : ir(ir_.deepcopy()), param(param_), quant_tab(quant_tab_) {
  input_paths = get_input_paths(need_param(param, param.dataset, "dataset"));
}

GdqQuant::~GdqQuant() = default;

void GdqQuant::_sess_input(const GdqSession& sess, GdqTensorMap& inputs_data_f) {
  const std::unordered_set<std::string> graph_inputs(ir->inputs.begin(), ir->inputs.end());
  for (const std::string& name : sess.inputs) {
    if (inputs_data_f.count(name)) continue;
    if (!graph_inputs.count(name)) continue;  // an intermediate tensor, made by an earlier layer
    const int64_t n = static_cast<int64_t>(input_paths.size());
    if (n == 0) continue;
    if (!param.input_attrs || !param.input_meta) missing_param_key(param, "attrs");
    const CalibInputAttrs a = param.input_attrs(name);
    const std::vector<int64_t> shape = param.input_meta(name).shape;
    const Tensor mean(DType::DOUBLE, {static_cast<int64_t>(a.mean.size())}, a.mean);
    const Tensor stdv(DType::DOUBLE, {static_cast<int64_t>(a.std.size())}, a.std);
    const DType dtype = dtype_from_name(a.dtype);
    // One array for all samples, sized from the first; filled row by row.
    Tensor all;
    size_t row_bytes = 0;
    for (int64_t si = 0; si < n; ++si) {
      const auto& line = input_paths[static_cast<size_t>(si)];
      if (a.idx < 0 || a.idx >= static_cast<int64_t>(line.size())) throw IndexError("list index out of range");
      Tensor img = get_input_img(line[static_cast<size_t>(a.idx)], "nchw", shape, a.layout, a.rgb2bgr);
      Tensor img_f = preprocess_input(img, a.layout, mean, stdv, dtype);
      if (si == 0) {
        Tensor::Shape s{n};
        s.insert(s.end(), img_f.shape().begin(), img_f.shape().end());
        all = Tensor(img_f.dtype(), s);
        row_bytes = img_f.nbytes();
      }
      if (img_f.nbytes() != row_bytes || img_f.dtype() != all.dtype())
        throw Error(pytext::format("GdqQuant: sample {} of input '{}' differs in shape or type from sample 0",
                                   {pytext::repr(si), name}));
      std::memcpy(all.bytes() + row_bytes * static_cast<size_t>(si), img_f.bytes(), row_bytes);
    }
    inputs_data_f[name] = std::move(all);
  }
}

void GdqQuant::_sess_run(const GdqSession& sess, GdqTensorMap& inputs_data_f) {
  const int64_t n = static_cast<int64_t>(input_paths.size());
  if (n == 0) return;
  std::vector<InferenceFeed> feeds(static_cast<size_t>(n));
  for (const std::string& name : sess.inputs) {
    auto it = inputs_data_f.find(name);
    if (it == inputs_data_f.end()) throw KeyError("'" + name + "'");
    for (int64_t i = 0; i < n; ++i) feeds[static_cast<size_t>(i)].push_back({name, row_of(it->second, i)});
  }
  std::vector<std::vector<std::optional<Tensor>>> outs =
      Services::inference().run(*ir, sess.model->SerializeAsString(), feeds);
  feeds.clear();
  if (outs.size() != static_cast<size_t>(n)) throw Error("GdqQuant: the session gave results for too few samples");
  for (size_t k = 0; k < sess.outputs.size(); ++k) {
    const std::optional<Tensor>& first = k < outs[0].size() ? outs[0][k] : std::nullopt;
    if (!first) continue;  // not a tensor: nothing a Conv can read
    Tensor::Shape s{n};
    s.insert(s.end(), first->shape().begin(), first->shape().end());
    Tensor all(first->dtype(), s);
    const size_t row_bytes = first->nbytes();
    for (int64_t i = 0; i < n; ++i) {
      auto& o = outs[static_cast<size_t>(i)];
      if (k >= o.size() || !o[k] || o[k]->nbytes() != row_bytes || o[k]->dtype() != first->dtype())
        throw Error(pytext::format("GdqQuant: output '{}' of sample {} differs in shape or type from sample 0",
                                   {sess.outputs[k], pytext::repr(static_cast<int64_t>(i))}));
      std::memcpy(all.bytes() + row_bytes * static_cast<size_t>(i), o[k]->bytes(), row_bytes);
      o[k].reset();
    }
    inputs_data_f[sess.outputs[k]] = std::move(all);
  }
}

GdqWeights GdqQuant::_get_w_b(const onnx::ModelProto& model) const {
  GdqWeights r;
  if (model.graph().node_size() == 0) return r;
  const onnx::NodeProto& nod = model.graph().node(0);
  for (const auto& c : model.graph().initializer()) {
    // A later match wins, as the stored order has it.
    if ((nod.input_size() > 1 && c.name() == nod.input(1)) || (nod.input_size() > 0 && c.name() == nod.input(0))) {
      r.w_np = ir->get_array(&c, false);
      r.w_name = c.name();
    }
    if (nod.input_size() >= 3 && c.name() == nod.input(2)) {
      r.b_np = ir->get_array(&c, false);
      r.b_name = c.name();
    }
  }
  return r;
}

void GdqQuant::quantize(Layer& layer, const Tensor& inp, const std::string& w_name, GdqResults& quantizers,
                        const std::string& dev, bool print_log) {
  (void)dev;  // everything runs on the CPU here
  // A group covers N input channels with all their kernel taps; it must divide the row.
  int64_t groupsize = -1;
  const std::string& qmethod = need_param(param, param.qmethod, "qmethod");
  if (qmethod.rfind("group", 0) == 0) {
    const std::string digits = qmethod.substr(5);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || std::stoll(digits) <= 0)
      throw Error(pytext::format("GdqQuant: the group size of qmethod {} is not a positive integer",
                                 {pytext::repr(qmethod)}));
    // The group counts whole kernels: one of no taps would divide by zero.
    if (layer.kernel[0] < 1 || layer.kernel[1] < 1)
      throw Error(pytext::format("GdqQuant: the kernel_shape of the layer of weight '{}' must be at least 1, got [{}, {}]",
                                 {w_name, std::to_string(layer.kernel[0]), std::to_string(layer.kernel[1])}));
    groupsize = std::stoll(digits) * layer.kernel[0] * layer.kernel[1];
    int64_t row = 1;
    for (size_t d = 1; d < layer.shape.size(); ++d) row *= layer.shape[d];
    if (row % groupsize != 0) groupsize = -1;
  }
  auto entry = quant_tab.find(w_name);
  if (entry == quant_tab.end())
    throw KeyError("The quant_tab has no entry for the weight '" + w_name +
                   "': the constant ranges make one for every quantised weight, which GdqQuant refines");
  const bool is_sym = (entry->second.qtype && *entry->second.qtype == "sym") || groupsize != -1;
  const std::string& dtype_w = need_param(param, param.dtype_w, "dtype_w");
  // The codes are stored as int8, so only the integer types of at most 8 bits can be solved
  // for; the last character alone read "int16" as 6 bits and stored 6-bit codes as int16.
  if (dtype_w != "int4" && dtype_w != "int8")
    throw Error(pytext::format("GdqQuant: dtype_w {} is no weight type GDQ quantises to; it takes 'int4' or 'int8'",
                               {pytext::repr(dtype_w)}));
  const int bits = dtype_w == "int4" ? 4 : 8;

  // A non-finite weight has no scale to solve for: the symmetric road would hand NaN scales
  // and meaningless codes to the table, the asymmetric one an error naming nothing.
  for (double v : layer.weight)
    if (!std::isfinite(v))
      throw Error(pytext::format("GdqQuant: the weight '{}' holds NaN or infinite values", {w_name}));

  const auto t0 = std::chrono::steady_clock::now();
  decoupleQ solver(layer, w_name, print_log);
  auto quantizer = std::make_shared<Quantizer>();
  quantizer->configure(bits, true, is_sym);
  solver.quantizer = quantizer;
  // All samples and batches in one Hessian update: (samples x batch, C, H, W).
  std::vector<int64_t> shape(inp.shape().begin(), inp.shape().end());
  if (shape.size() >= 2) {
    shape[1] *= shape[0];
    shape.erase(shape.begin());
  }
  {
    const std::vector<double> x = doubles_of(inp, "the input of layer '" + w_name + "'");
    // NaN is the solver's own case (it skips the batch and says so); an infinite value would
    // turn the Hessian into NaN and leave every loss NaN behind a result that looks solved.
    for (double v : x)
      if (std::isinf(v))
        throw Error(pytext::format("GdqQuant: the calibration input of the layer of weight '{}' holds infinite values",
                                   {w_name}));
    solver.add_batch(x.data(), shape);
  }
  StartquantResult res = solver.startquant(static_cast<int>(groupsize), is_sym, 4, 50, 50, 0.001, true, "gptq");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (print_log) {
    print_line(w_name + ", time cost " + pytext::repr(secs) + ", loss is " + pytext::repr(res.err.mean()));
    print_line("");
  }

  GdqRecord rec;
  const Eigen::Index rows = res.scale_out.rows(), groups = res.scale_out.cols();
  for (Eigen::Index g = 0; g < groups; ++g)
    for (Eigen::Index r = 0; r < rows; ++r) {
      rec.scales.push_back(static_cast<float>(res.scale_out(r, g)));
      rec.zeros.push_back(static_cast<float>(res.zero_out(r, g)));
    }
  rec.weights = Tensor(DType::INT8, Tensor::Shape(layer.shape.begin(), layer.shape.end()));
  std::memcpy(rec.weights.bytes(), res.w_int.data(), res.w_int.size());
  rec.loss.assign(res.err.data(), res.err.data() + res.err.size());
  rec.groupsize = groupsize;
  rec.sym = is_sym;
  quantizers[w_name] = std::move(rec);
  solver.free();
}

void gdq_write_back(QuantTab& quant_tab, const GdqResults& quantizers) {
  for (const auto& [name, rec] : quantizers) {
    auto it = quant_tab.find(name);
    if (it == quant_tab.end()) continue;
    QPar& entry = it.value();
    entry.scale.assign(rec.scales.begin(), rec.scales.end());
    // Offset form (scale * q + offset) to zero-point form (scale * (q - zp)), in float32 as
    // the record holds it; halves to even. A zero scale has no zero point but 0.
    entry.zero_point.assign(rec.scales.size(), 0);
    for (size_t j = 0; j < rec.scales.size(); ++j) {
      const float q = -rec.zeros[j] / rec.scales[j];
      if (rec.scales[j] == 0.0f || !std::isfinite(q)) continue;
      entry.zero_point[j] = static_cast<int32_t>(std::nearbyint(q));
    }
    entry.qtype = rec.sym ? "sym" : "asym";
    auto [lo, hi] = get_min_max_from_scale_zp(entry.scale, entry.zero_point, entry.dtype, entry.qtype);
    entry.min = std::move(lo);
    entry.max = std::move(hi);
    entry.w_int = rec.weights;
    // The typed codes replace a caller's own field of that name.
    std::erase_if(entry.extra, [](const QPar::Extra& x) { return x.key == "w_int"; });
    if (entry.qmethod.rfind("group", 0) == 0 && rec.groupsize == -1) entry.qmethod = "channel";
  }
}

int GdqQuant::run() {
  IRLayers made = create_ir_layers(*ir);
  GdqResults quantizers;
  GdqTensorMap inputs_data_f;
  const std::string dev = "cpu";  // no accelerator on this host
  // Process-wide and not restored: the thread settings the numeric libraries read.
  setenv("OMP_NUM_THREADS", "8", 1);
  setenv("MKL_NUM_THREADS", "8", 1);
  Eigen::setNbThreads(8);
  auto bar = Services::progress_bar(static_cast<int64_t>(made.ir_layers.size()), "I GdqQuant ", 100);
  for (size_t i = 0; i < made.ir_layers.size(); ++i) {
    // The layer model leaves the list as its session is made.
    const onnx::ModelProto layer = std::move(made.ir_layers[i]);
    made.ir_layers[i] = onnx::ModelProto();
    const GdqSession sess = gdq_session(layer);
    _sess_input(sess, inputs_data_f);
    const onnx::NodeProto& node = layer.graph().node(0);
    if (node.op_type() == "Conv") {
      GdqWeights wb = _get_w_b(layer);
      const ConvAttrs a = conv_attrs(node);
      // Only single-group 2-D convolutions of a constant weight are solved; the others keep
      // their calibrated entries (a computed weight is quantised as the activation it is).
      if (wb.w_np && a.group == 1 && wb.w_np->ndim() == 4) {
        Layer l;
        l.kind = Layer::Kind::Conv2d;
        l.shape.assign(wb.w_np->shape().begin(), wb.w_np->shape().end());
        l.weight = doubles_of(*wb.w_np, "the weight of Conv '" + node.name() + "'");
        l.kernel = pair_of(a.kernel.value_or(std::vector<int64_t>{l.shape[2], l.shape[3]}), "kernel_shape", node.name());
        l.stride = pair_of(a.stride, "strides", node.name());
        l.padding = pair_of(a.padding, "pads", node.name());
        l.dilation = pair_of(a.dilation, "dilations", node.name());
        l.groups = a.group;
        auto in = inputs_data_f.find(node.input(0));
        if (in == inputs_data_f.end())
          throw Error(pytext::format("GdqQuant: no calibration values of '{}', the input of Conv '{}'",
                                     {node.input(0), node.name()}));
        quantize(l, in->second, node.input(1), quantizers, dev, false);
      }
    }
    _sess_run(sess, inputs_data_f);
    if (i < made.ir_can_frees.size())
      for (const std::string& name : made.ir_can_frees[i]) inputs_data_f.erase(name);
    bar->update(1);
  }
  bar.reset();
  gdq_write_back(quant_tab, quantizers);
  return 0;
}

}  // namespace vexo::grad_calib
