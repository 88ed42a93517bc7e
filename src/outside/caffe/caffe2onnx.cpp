#include "outside/caffe/caffe2onnx.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <set>

#include "api/model_net/light_model.h"
#include "api/source_verify/caffe_ref.h"
#include "base/convertor/caffe/src/OPs/ops.h"
#include "base/convertor/caffe/src/layer_table.h"
#include "base/convertor/caffe/src/proto_io.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::caffe_fe {

using pytext::format;
using vexo::caffe::BlobProto;
using vexo::caffe::NetParameter;

namespace {

int64_t numel(const Shape& s) { return checked_numel(s); }

std::string shape_text(const Shape& s) { return pytext::repr(s); }

void set_attr(onnx::NodeProto* node, const std::string& key, const AttrValue& v) {
  onnx::AttributeProto* a = node->add_attribute();
  a->set_name(key);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool>) {
          a->set_type(onnx::AttributeProto::INT);
          a->set_i(static_cast<int64_t>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          a->set_type(onnx::AttributeProto::FLOAT);
          a->set_f(static_cast<float>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          a->set_type(onnx::AttributeProto::STRING);
          a->set_s(x);
        } else {
          a->set_type(onnx::AttributeProto::INTS);
          for (int64_t i : x) a->add_ints(i);
        }
      },
      v);
}

void set_value_info(onnx::ValueInfoProto* vi, const std::string& name, const Shape& shape) {
  vi->set_name(name);
  auto* t = vi->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  auto* s = t->mutable_shape();
  for (int64_t d : shape) s->add_dim()->set_dim_value(d);
}

// Layer types the platform's own Caffe build runs: the format's standard layers.
const std::set<std::string>& standard_types() {
  static const std::set<std::string> types = {
      "Input", "Convolution", "Deconvolution", "Pooling", "ReLU", "PReLU", "TanH", "Sigmoid", "BNLL",
      "Softmax", "InnerProduct", "BatchNorm", "Scale", "Eltwise", "Concat", "Flatten", "Reshape", "Dropout",
      "LRN", "exLocNorm", "Split", "Crop", "Tile", "Silence"};
  return types;
}

// The layer types the converter builds.
const std::set<std::string>& converted_types() {
  static const std::set<std::string> types = {
      "Silence", "Split", "Convolution", "Deconvolution", "InnerProduct", "Pooling", "ReLU", "PReLU", "TanH",
      "Sigmoid", "BNLL", "Softmax", "BatchNorm", "Scale", "Eltwise", "Concat", "Flatten", "Reshape", "Dropout",
      "LRN", "exLocNorm", "Upsample", "Resize", "MaxUnpool", "Crop", "Tile", "ROIPooling", "Normalize", "Permute",
      "HardSigmoid", "Power", "Python", "HardSwishHK"};
  return types;
}

int min_bottoms(const std::string& type) {
  if (type == "Silence") return 0;
  if (type == "Crop" || type == "ROIPooling" || type == "MaxUnpool" || type == "Eltwise") return 2;
  if (type == "Python") return 3;
  return 1;
}

// The region-proposal layer of the two-stage detectors, run as a Python layer.
bool is_proposal_layer(const vexo::caffe::PythonParameter& p) {
  const std::string& module = p.module();
  const size_t dot = module.rfind('.');
  return p.layer() == "ProposalLayer" || module.substr(dot == std::string::npos ? 0 : dot + 1) == "proposal_layer";
}

struct ProposalParams {
  int64_t feat_stride = 16;
  double base_size = 16;
  std::vector<double> ratios = {0.5, 1, 2};
  std::vector<double> scales = {8, 16, 32};
};

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The proposal layer's param_str, a YAML mapping as that layer reads it: 'key': value
// entries on lines or between commas, in braces or not; a value is a number, or a list or
// tuple of numbers. Throws Error with the reason.
ProposalParams parse_proposal_params(const std::string& text) {
  ProposalParams out;
  std::string t = trim(text);
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
  std::vector<std::string> entries(1);
  int depth = 0;
  for (char ch : t) {
    if (ch == '[' || ch == '(') ++depth;
    if (ch == ']' || ch == ')') --depth;
    if (depth == 0 && (ch == ',' || ch == '\n'))
      entries.emplace_back();
    else
      entries.back() += ch;
  }
  auto number = [](const std::string& v) {
    const std::string s = trim(v);
    char* end = nullptr;
    const double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !std::isfinite(d) || d <= 0) throw Error("'" + s + "' is no positive number");
    return d;
  };
  for (const std::string& raw : entries) {
    const std::string e = trim(raw);
    if (e.empty()) continue;
    const size_t colon = e.find(':');
    if (colon == std::string::npos) throw Error("'" + e + "' is no 'key': value entry");
    std::string key = trim(e.substr(0, colon));
    if (key.size() >= 2 && (key.front() == '\'' || key.front() == '"') && key.back() == key.front())
      key = key.substr(1, key.size() - 2);
    std::string value = trim(e.substr(colon + 1));
    if (value.starts_with("!!python/tuple")) value = trim(value.substr(14));
    std::vector<double> values;
    if (!value.empty() && (value.front() == '[' || value.front() == '(')) {
      const char close = value.front() == '[' ? ']' : ')';
      if (value.back() != close) throw Error("'" + value + "' is not closed");
      std::string item;
      for (char ch : value.substr(1, value.size() - 2) + ",") {
        if (ch != ',') {
          item += ch;
        } else if (!trim(item).empty()) {
          values.push_back(number(item));
          item.clear();
        }
      }
      if (values.empty()) throw Error("'" + key + "' lists no values");
    } else {
      values.push_back(number(value));
    }
    if (key == "feat_stride" && values.size() == 1 && values[0] == std::floor(values[0]) && values[0] < 1e9)
      out.feat_stride = static_cast<int64_t>(values[0]);
    else if (key == "base_size" && values.size() == 1)
      out.base_size = values[0];
    else if (key == "ratios")
      out.ratios = values;
    else if (key == "scales")
      out.scales = values;
    else
      throw Error("'" + key + ": " + value + "' is not a parameter of the proposal layer");
  }
  return out;
}

// The proposal layer's anchors: for each ratio (the outer order) and scale, a box of about
// base_size^2 / ratio width squared, centred on the base box [0, 0, base - 1, base - 1];
// sides rounded half to even, as that layer's NumPy code does. Rows (x1, y1, x2, y2).
std::vector<float> proposal_anchors(const ProposalParams& p) {
  std::vector<float> out;
  const double w = p.base_size, h = p.base_size;
  const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1);
  for (double r : p.ratios) {
    const double ws = std::nearbyint(std::sqrt(w * h / r));
    const double hs = std::nearbyint(ws * r);
    for (double s : p.scales) {
      const double aw = ws * s, ah = hs * s;
      for (double v : {cx - 0.5 * (aw - 1), cy - 0.5 * (ah - 1), cx + 0.5 * (aw - 1), cy + 0.5 * (ah - 1)})
        out.push_back(static_cast<float>(v));
    }
  }
  return out;
}

}  // namespace

Caffe2Onnx::Caffe2Onnx(NetParameter net, std::optional<NetParameter> model, std::string onnxname,
                       std::optional<std::string> inputname, std::vector<std::string> removed_tops)
    : net_(std::move(net)),
      model_(std::move(model)),
      onnxname_(std::move(onnxname)),
      inputname_(std::move(inputname)),
      removed_tops_(removed_tops.begin(), removed_tops.end()) {
  stand_in_cap = kMaxRandomFillBytes;
  // Legacy descriptions and weights are read in the current form.
  upgrade_legacy_layers(net_);
  if (model_) upgrade_legacy_layers(*model_);
}

onnx::ModelProto Caffe2Onnx::createOnnxModel() {
  model_proto_ = onnx::ModelProto();
  graph_ = model_proto_.mutable_graph();
  graph_->set_name(net_.name().empty() ? "caffe" : net_.name());
  blobs_.clear();
  renames_.clear();
  produced_.clear();
  consumed_.clear();
  mask_planes_.clear();
  weights_.clear();
  rng_.seed(0);

  layers_.clear();
  for (const Layer& l : net_.layer()) layers_.push_back(&l);
  {
    // Weights are found by layer name: a second layer of one name would take the first
    // one's blobs. Only the layers that run count (train and test variants share names).
    std::set<std::string> seen;
    for (const Layer* l : layers_)
      if (in_test_phase(*l) && !seen.insert(l->name()).second)
        VEXOLog::e(format("The Caffe network has two layers named {}!", {l->name()}));
  }
  // Names made for parameters and inner steps never take one the description gives.
  names_.clear();
  names_.insert(net_.input().begin(), net_.input().end());
  for (const Layer* l : layers_) {
    names_.insert(l->name());
    names_.insert(l->top().begin(), l->top().end());
    names_.insert(l->bottom().begin(), l->bottom().end());
  }
  skip_.assign(layers_.size(), false);
  skip_bn_ = SIZE_MAX;
  if (model_)
    for (const Layer& l : model_->layer()) weights_[l.name()] = &l;
  set_flags();
  add_inputs();
  if (inputname_ && !inputname_->empty()) {
    std::vector<std::string> inputs;
    for (const auto& vi : graph_->input()) inputs.push_back(vi.name());
    if (std::find(inputs.begin(), inputs.end(), *inputname_) == inputs.end())
      VEXOLog::e(format("The input name {} names no input of the Caffe network; its inputs are {}!",
                        {pytext::repr(*inputname_), pytext::repr(inputs)}));
  }
  std::set<std::string> removed = removed_tops_;
  std::vector<std::string> left_out;
  for (size_t i = 0; i < layers_.size(); ++i) {
    if (skip_[i] || !in_test_phase(*layers_[i])) continue;
    const Layer& l = *layers_[i];
    // What reads a blob the clean-up took away (SSD's DetectionOutput reads the removed
    // priors) cannot be built; the graph ends before it.
    if (std::any_of(l.bottom().begin(), l.bottom().end(), [&](const std::string& b) { return removed.count(b) > 0; })) {
      left_out.push_back(l.name());
      removed.insert(l.top().begin(), l.top().end());
      continue;
    }
    try {
      convert(i);
    } catch (const SizeError& e) {
      VEXOLog::e(format("Caffe layer {} of type {}: {}!", {l.name(), l.type(), e.what()}));
    }
  }
  if (!left_out.empty()) {
    std::string names;
    for (const std::string& n : left_out) names += (names.empty() ? "" : ", ") + n;
    VEXOLog::w(format("The Caffe layers {} read what the PriorBox clean-up removed and are left out: the graph ends "
                      "before them.",
                      {names}));
  }

  for (const std::string& t : produced_)
    if (!consumed_[t]) {
      for (const auto& [name, b] : blobs_)
        if (b.tensor == t) {
          mask_output(t);
          set_value_info(graph_->add_output(), t, b.shape);
          break;
        }
    }
  if (graph_->output_size() == 0) VEXOLog::e("The Caffe network has no output!");
  model_proto_.set_ir_version(8);
  model_proto_.set_producer_name("vexo.caffe");
  auto* op = model_proto_.add_opset_import();
  op->set_domain("");
  op->set_version(13);
  graph_ = nullptr;
  return std::move(model_proto_);
}

void Caffe2Onnx::set_flags() {
  infer_by_qzcaffe = true;
  infer_by_opencv = true;
  for (const Layer* l : layers_) {
    if (!in_test_phase(*l)) continue;
    if (!standard_types().count(l->type())) infer_by_qzcaffe = false;
    // A within-channel LRN is still an LRN layer to OpenCV; the two-bottom Upsample has no
    // counterpart there.
    const std::string type = l->type() == "exLocNorm" ? "LRN" : l->type();
    if (type == "MaxUnpool" || !caffe_ref::supports_layer(type)) infer_by_opencv = false;
    // OpenCV's layer of that name is another one. Nor does its Caffe reader know these
    // parameter messages: one on any layer stops its reading of the whole description.
    if (type == "Resize" || l->has_resize_param() || l->has_hardsigmoid_param() || l->has_upsample_param() ||
        l->has_continuation_indicator_param())
      infer_by_opencv = false;
    // Its reader knows no rounding field: the description would not parse.
    if (l->has_pooling_param() && l->pooling_param().has_round_mode()) infer_by_opencv = false;
    // It takes pad_h and pad_w only as a pair: one alone pads nothing there.
    if (type == "Convolution" || type == "Deconvolution") {
      const auto& p = l->convolution_param();
      if (p.has_pad_h() != p.has_pad_w()) infer_by_opencv = false;
    }
    if (type == "Pooling" && l->pooling_param().has_pad_h() != l->pooling_param().has_pad_w()) infer_by_opencv = false;
    // OpenCV runs a deconvolution as if it had no dilation: its outputs are no reference.
    if (type == "Deconvolution")
      for (uint32_t d : l->convolution_param().dilation())
        if (d != 1) infer_by_opencv = false;
    // Nor is its run of a Scale by a second bottom with a learnt bias Caffe's.
    if (type == "Scale" && l->bottom_size() > 1 && l->scale_param().bias_term()) infer_by_opencv = false;
    // It reads an InnerProduct's weights as [outputs, inputs] whatever `transpose` says.
    if (type == "InnerProduct" && l->inner_product_param().transpose()) infer_by_opencv = false;
    // And it fails on a Scale or Reshape counting its axis from the end.
    if ((type == "Scale" && l->scale_param().axis() < 0) || (type == "Reshape" && l->reshape_param().axis() < 0))
      infer_by_opencv = false;
  }
}

void Caffe2Onnx::add_inputs() {
  auto add = [&](const std::string& name, const Shape& shape) {
    try {
      checked_numel(shape);
    } catch (const SizeError& e) {
      VEXOLog::e(format("The Caffe input {}: {}!", {name, e.what()}));
    }
    set_value_info(graph_->add_input(), name, shape);
    blobs_[name] = Blob{name, shape};
  };
  for (int i = 0; i < net_.input_size(); ++i) {
    Shape shape;
    if (i < net_.input_shape_size()) {
      shape.assign(net_.input_shape(i).dim().begin(), net_.input_shape(i).dim().end());
    } else if (net_.input_dim_size() >= 4 * (i + 1)) {
      for (int k = 0; k < 4; ++k) shape.push_back(net_.input_dim(4 * i + k));
    } else {
      VEXOLog::e(format("The Caffe input {} has no shape!", {net_.input(i)}));
    }
    add(net_.input(i), shape);
  }
  for (size_t i = 0; i < layers_.size(); ++i) {
    const Layer& l = *layers_[i];
    if (l.type() != "Input") continue;
    skip_[i] = true;
    const auto& shapes = l.input_param().shape();
    for (int t = 0; t < l.top_size(); ++t) {
      if (shapes.empty()) VEXOLog::e(format("The Caffe input layer {} declares no shape!", {l.name()}));
      const auto& s = shapes.Get(std::min(t, shapes.size() - 1));
      add(l.top(t), Shape(s.dim().begin(), s.dim().end()));
    }
  }
  if (graph_->input_size() == 0) VEXOLog::e("The Caffe network declares no input!");
}

const Caffe2Onnx::Blob& Caffe2Onnx::bottom(const Layer& layer, int i) {
  if (i >= layer.bottom_size()) VEXOLog::e(format("Caffe layer {} lacks its input {}!", {layer.name(), std::to_string(i)}));
  auto it = blobs_.find(layer.bottom(i));
  if (it == blobs_.end())
    VEXOLog::e(format("The input {} of Caffe layer {} is made by no earlier layer!", {layer.bottom(i), layer.name()}));
  consumed_[it->second.tensor] = true;
  return it->second;
}

// A top that names an existing blob (an in-place layer) becomes "blob#k".
Names Caffe2Onnx::top_names(const Layer& layer) {
  Names out;
  for (const std::string& top : layer.top()) {
    if (blobs_.count(top)) {
      int k = ++renames_[top];
      out.push_back(fresh(top + "#" + std::to_string(k)));
    } else {
      out.push_back(top);
    }
  }
  return out;
}

void Caffe2Onnx::emit_tops(const Layer& layer, const Names& outname, const Shapes& shapes) {
  for (size_t t = 0; t < outname.size() && t < static_cast<size_t>(layer.top_size()); ++t) {
    const Shape shape = t < shapes.size() ? shapes[t] : shapes.empty() ? Shape{} : shapes.front();
    // A size the description's values made negative or past int64 is refused here.
    checked_numel(shape);
    blobs_[layer.top(static_cast<int>(t))] = Blob{outname[t], shape};
    produced_.push_back(outname[t]);
  }
}

void Caffe2Onnx::emit(const C2oNode& node) {
  onnx::NodeProto* n = graph_->add_node();
  n->set_name(node.name);
  n->set_op_type(node.op_type);
  for (const std::string& i : node.inputs) n->add_input(i);
  for (const std::string& o : node.outputs) n->add_output(o);
  for (const auto& [k, v] : node.attrs.items()) set_attr(n, k, v);
}

void Caffe2Onnx::check_stand_in(const Layer& layer, int idx, const Shape& shape) {
  const int64_t bytes = checked_mul(numel(shape), static_cast<int64_t>(sizeof(float)));
  // Nothing vouches for sizes without a weights file: the ONNX road's cap on random stand-ins.
  if (static_cast<uint64_t>(bytes) > stand_in_cap)
    VEXOLog::e(format("Caffe layer {} needs a blob {} of shape {} ({} bytes) and there are no weights to load; no "
                      "random stand-in is made for more than {} MiB!",
                      {layer.name(), std::to_string(idx), shape_text(shape), std::to_string(bytes),
                       std::to_string(stand_in_cap >> 20)}));
}

const BlobProto& Caffe2Onnx::weight_blob(const Layer& layer, int idx, const Shape& shape) {
  const int64_t count = numel(shape);
  auto it = weights_.find(layer.name());
  if (it == weights_.end() || idx >= it->second->blobs_size())
    VEXOLog::e(format("The caffemodel holds no blob {} for Caffe layer {}!", {std::to_string(idx), layer.name()}));
  const BlobProto& b = it->second->blobs(idx);
  const int64_t held = b.data_size() > 0 ? b.data_size() : b.double_data_size();
  if (held != count)
    VEXOLog::e(format("The blob {} of Caffe layer {} holds {} values, not the {} of shape {}!",
                      {std::to_string(idx), layer.name(), std::to_string(held), std::to_string(count),
                       shape_text(shape)}));
  return b;
}

void Caffe2Onnx::check_blob(const Layer& layer, int idx, const Shape& shape) {
  if (model_)
    weight_blob(layer, idx, shape);
  else
    check_stand_in(layer, idx, shape);
}

void Caffe2Onnx::fill_blob(const Layer& layer, int idx, const Shape& shape, float lo, float hi, float* out) {
  if (!model_) {
    check_stand_in(layer, idx, shape);
    std::uniform_real_distribution<float> dist(lo, hi);
    const int64_t count = numel(shape);
    for (int64_t i = 0; i < count; ++i) out[i] = dist(rng_);
    return;
  }
  const BlobProto& b = weight_blob(layer, idx, shape);
  if (b.data_size() > 0)
    std::copy(b.data().begin(), b.data().end(), out);
  else
    std::transform(b.double_data().begin(), b.double_data().end(), out, [](double v) { return static_cast<float>(v); });
}

std::vector<float> Caffe2Onnx::blob(const Layer& layer, int idx, const Shape& shape, float lo, float hi) {
  // Checked before the buffer is made.
  check_blob(layer, idx, shape);
  std::vector<float> v(static_cast<size_t>(numel(shape)));
  fill_blob(layer, idx, shape, lo, hi, v.data());
  return v;
}

onnx::TensorProto* Caffe2Onnx::new_param(const std::string& nodename, const std::string& key, size_t pos,
                                         const Shape& dims) {
  const layer_table::Entry* e = layer_table::find(key);
  onnx::TensorProto* t = graph_->add_initializer();
  t->set_name(fresh(nodename + e->pname.at(pos)));
  t->set_data_type(e->ptype.at(pos));
  for (int64_t d : dims) t->add_dims(d);
  return t;
}

std::string Caffe2Onnx::param_blob(const std::string& nodename, const std::string& key, size_t pos, const Shape& dims,
                                   const Layer& layer, int idx, const Shape& blob_shape, float lo, float hi) {
  const int64_t count = numel(blob_shape);
  if (count != numel(dims)) throw SizeError("the blob shape " + shape_text(blob_shape) + " does not fill " + shape_text(dims));
  // Checked before the buffer is made; the values are drawn or copied straight into the tensor.
  check_blob(layer, idx, blob_shape);
  onnx::TensorProto* t = new_param(nodename, key, pos, dims);
  std::string* raw = t->mutable_raw_data();
  raw->resize(static_cast<size_t>(count) * sizeof(float));
  fill_blob(layer, idx, blob_shape, lo, hi, reinterpret_cast<float*>(raw->data()));
  return t->name();
}

std::string Caffe2Onnx::param(const std::string& nodename, const std::string& key, size_t pos, const Shape& dims,
                              const std::vector<float>& values) {
  onnx::TensorProto* t = new_param(nodename, key, pos, dims);
  t->set_raw_data(values.data(), values.size() * sizeof(float));
  return t->name();
}

std::string Caffe2Onnx::param_i64(const std::string& nodename, const std::string& key, size_t pos,
                                  const std::vector<int64_t>& values) {
  const layer_table::Entry* e = layer_table::find(key);
  const std::string name = fresh(nodename + e->pname.at(pos));
  onnx::TensorProto* t = graph_->add_initializer();
  t->set_name(name);
  t->set_data_type(e->ptype.at(pos));
  t->add_dims(static_cast<int64_t>(values.size()));
  t->set_raw_data(values.data(), values.size() * sizeof(int64_t));
  return name;
}

namespace {

// An axis Caffe accepts for a blob of rank r: -r to r - 1.
void check_axis(const char* kind, const std::string& name, int64_t axis, const Shape& x) {
  const int64_t r = static_cast<int64_t>(x.size());
  if (axis < -r || axis >= r)
    VEXOLog::e(format("{} Layer: {} axis {} does not fit its input {}!", {kind, name, std::to_string(axis), shape_text(x)}));
}

void need_4d(const std::string& name, const Shape& x) {
  if (x.size() != 4) VEXOLog::e(format("Caffe layer {} takes a 4-D input, not {}!", {name, shape_text(x)}));
}

// What Caffe's convolution and deconvolution refuse at set-up: an empty window or step, and
// groups that do not split both the input channels and the outputs.
void check_conv(const std::string& kind, const Layer& layer, const Attrs& attrs, const Shape& x) {
  const std::string& name = layer.name();
  need_4d(name, x);
  auto has_zero = [](const std::vector<int64_t>& v) { return std::find(v.begin(), v.end(), 0) != v.end(); };
  if (has_zero(attrs.ints("strides"))) VEXOLog::e(format("{} Layer: {} has a zero stride!", {kind, name}));
  if (has_zero(attrs.ints("kernel_shape"))) VEXOLog::e(format("{} Layer: {} has a zero kernel size!", {kind, name}));
  if (has_zero(attrs.ints("dilations"))) VEXOLog::e(format("{} Layer: {} has a zero dilation!", {kind, name}));
  const int64_t group = std::max<int64_t>(1, layer.convolution_param().group());
  const int64_t n_out = layer.convolution_param().num_output();
  if (x[1] % group != 0 || n_out % group != 0)
    VEXOLog::e(format("{} Layer: {} group {} does not divide its {} input channels and {} outputs!",
                      {kind, name, std::to_string(group), std::to_string(x[1]), std::to_string(n_out)}));
}

// Caffe's window is centred on the channel or position: an even size has no centre.
void check_lrn_size(const Layer& layer) {
  if (layer.lrn_param().local_size() % 2 == 0)
    VEXOLog::e(format("LRN Layer: {} local_size {} is not odd!",
                      {layer.name(), std::to_string(layer.lrn_param().local_size())}));
}

}  // namespace

void Caffe2Onnx::convert(size_t index) {
  using namespace ops;
  const Layer& layer = *layers_[index];
  const std::string& type = layer.type();
  const std::string& name = layer.name();
  if (!converted_types().count(type)) VEXOLog::e(format("The Caffe layer {} of type {} is not supported!", {name, type}));
  if (type != "Silence" && type != "Split" && layer.top_size() == 0)
    VEXOLog::e(format("Caffe layer {} of type {} has no top!", {name, type}));
  // Every other converted layer gives one top, as its node gives one output; a second top
  // (a Convolution's for a second bottom) would be an output its operator does not have.
  if (type != "Split" && type != "Pooling" && type != "Python" && type != "Silence" && layer.top_size() > 1)
    VEXOLog::e(format("Caffe layer {} of type {} has {} tops, it gives 1!",
                      {name, type, std::to_string(layer.top_size())}));
  const int need = min_bottoms(type);
  if (layer.bottom_size() < need)
    VEXOLog::e(format("Caffe layer {} of type {} has {} bottoms, it needs {}!",
                      {name, type, std::to_string(layer.bottom_size()), std::to_string(need)}));
  if (type == "Silence") {
    // What it swallows is read, so it is no output of the network.
    for (int i = 0; i < layer.bottom_size(); ++i) bottom(layer, i);
    return;
  }

  Names inname;
  Shapes input_shape;
  auto take_bottoms = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const Blob& b = bottom(layer, i);
      inname.push_back(b.tensor);
      input_shape.push_back(b.shape);
    }
  };
  auto finish = [&](const C2oNode& node) {
    emit(node);
    emit_tops(layer, node.outputs, node.output_shape);
  };

  if (type == "Split") {
    const Blob b = bottom(layer, 0);
    for (const std::string& top : layer.top()) blobs_[top] = b;
    return;
  }
  take_bottoms(layer.bottom_size());
  Names outname = top_names(layer);
  const Shape& x = input_shape.empty() ? Shape{} : input_shape[0];

  if (type == "Convolution") {
    const auto& p = layer.convolution_param();
    Attrs attrs = getConvTransposeAttri(layer);
    const auto& d = attrs.ints("dilations");
    const auto& k = attrs.ints("kernel_shape");
    const auto& pads = attrs.ints("pads");
    const auto& s = attrs.ints("strides");
    check_conv("Convolution", layer, attrs, x);
    const int64_t group = std::max<int64_t>(1, p.group());
    // (i + 2p - d(k - 1) - 1) / s + 1 on the declared sizes, checked.
    auto out_size = [](int64_t i, int64_t p, int64_t d, int64_t k, int64_t s) {
      return checked_add(checked_add(checked_add(i, checked_mul(2, p)), -checked_add(checked_mul(d, k - 1), 1)) / s, 1);
    };
    const int64_t oh = out_size(x[2], pads[0], d[0], k[0], s[0]);
    const int64_t ow = out_size(x[3], pads[1], d[1], k[1], s[1]);
    const Shape wshape = {p.num_output(), x[1] / group, k[0], k[1]};
    inname.push_back(param_blob(name, "Conv", 0, wshape, layer, 0, wshape, -0.2f, 0.2f));
    if (p.bias_term())
      inname.push_back(param_blob(name, "Conv", 1, {p.num_output()}, layer, 1, {p.num_output()}, -0.1f, 0.1f));
    finish(c2oNode(layer, name, "Conv", inname, outname, input_shape,
                   {{x[0], static_cast<int64_t>(p.num_output()), oh, ow}}, attrs));
  } else if (type == "Deconvolution") {
    const auto& p = layer.convolution_param();
    check_conv("Deconvolution", layer, getConvTransposeAttri(layer), x);
    C2oNode node = createConvTranspose(layer, name, inname, outname, input_shape);
    const auto& k = node.attrs.ints("kernel_shape");
    const int64_t group = std::max<int64_t>(1, p.group());
    const Shape wshape = {item(x, 1), p.num_output() / group, k[0], k[1]};
    node.inputs.push_back(param_blob(name, "ConvTranspose", 0, wshape, layer, 0, wshape, -0.2f, 0.2f));
    if (p.bias_term())
      node.inputs.push_back(
          param_blob(name, "ConvTranspose", 1, {p.num_output()}, layer, 1, {p.num_output()}, -0.1f, 0.1f));
    finish(node);
  } else if (type == "InnerProduct") {
    const auto& p = layer.inner_product_param();
    const int64_t n_out = p.num_output();
    Shapes gemm_in = input_shape;
    const int64_t r = static_cast<int64_t>(x.size());
    const int64_t axis = p.axis() < 0 ? p.axis() + r : p.axis();
    if (axis < 0 || axis >= r)
      VEXOLog::e(format("InnerProduct Layer: {} axis {} does not fit its input {}!",
                        {name, std::to_string(p.axis()), shape_text(x)}));
    if (r != 2 || axis != 1) {
      // Gemm takes a matrix: the axes before `axis` make its rows, the others one row each.
      const std::string flat = fresh(name + "_flatten");
      const Shape lead(x.begin(), x.begin() + axis);
      const int64_t rows = numel(lead);
      const Shape flat_shape = {rows, rows == 0 ? 0 : numel(x) / rows};
      {
        C2oNode f = c2oNode(layer, flat, "Flatten", {inname[0]}, {flat}, {x}, {flat_shape}, Attrs{{"axis", axis}});
        emit(f);
        inname[0] = flat;
        gemm_in[0] = flat_shape;
      }
    }
    const int64_t k = gemm_in[0][1];
    if (p.transpose()) {  // stored as [K, N]
      std::vector<float> w = blob(layer, 0, {n_out, k}, -0.2f, 0.2f);
      std::vector<float> t(w.size());
      for (int64_t r = 0; r < k; ++r)
        for (int64_t c = 0; c < n_out; ++c) t[c * k + r] = w[r * n_out + c];
      inname.push_back(param(name, "InnerProduct", 0, {n_out, k}, t));
    } else {
      inname.push_back(param_blob(name, "InnerProduct", 0, {n_out, k}, layer, 0, {n_out, k}, -0.2f, 0.2f));
    }
    if (p.bias_term()) inname.push_back(param_blob(name, "InnerProduct", 1, {n_out}, layer, 1, {n_out}, -0.1f, 0.1f));
    if (axis == 1) {
      finish(createGemm(layer, name, inname, outname, gemm_in, n_out));
    } else {
      // The leading axes come back around the outputs.
      const std::string rows = fresh(name + "_gemm");
      C2oNode gemm = createGemm(layer, rows, inname, {rows}, gemm_in, n_out);
      emit(gemm);
      Shape out(x.begin(), x.begin() + axis);
      out.push_back(n_out);
      finish(c2oNode(layer, name, "Reshape", {rows, param_i64(name, "Reshape", 0, out)}, outname, gemm.output_shape,
                     {out}));
    }
  } else if (type == "Pooling") {
    const bool ceil = layer.pooling_param().round_mode() == vexo::caffe::PoolingParameter::CEIL;
    {
      // Refused as Caffe refuses them at set-up: no ONNX pooling takes a zero window or step.
      need_4d(name, x);
      Attrs a = getPoolingAttri(layer, ceil);
      const auto& k = a.ints("kernel_shape");
      const auto& st = a.ints("strides");
      const auto& pd = a.ints("pads");
      if (std::find(st.begin(), st.end(), 0) != st.end())
        VEXOLog::e(format("Pooling Layer: {} has a zero stride!", {name}));
      const auto& pp = layer.pooling_param();
      // Caffe's own limits: a max pooling's second top is its mask; other poolings have none.
      if (pp.pool() == vexo::caffe::PoolingParameter::AVE && layer.top_size() > 1)
        VEXOLog::e(format("Pooling Layer: {} gives {} tops, an average pooling gives 1!",
                          {name, std::to_string(layer.top_size())}));
      if (pp.pool() == vexo::caffe::PoolingParameter::MAX && layer.top_size() > 2)
        VEXOLog::e(format("Pooling Layer: {} gives {} tops, a max pooling gives at most 2!",
                          {name, std::to_string(layer.top_size())}));
      // A global pool's node takes the whole plane; the shape would follow the kernel.
      if (pp.global_pooling() && (!pp.kernel_size().empty() || pp.kernel_h() != 0 || pp.kernel_w() != 0))
        VEXOLog::e(format("Pooling Layer: {} gives a kernel {} with global_pooling!", {name, shape_text(k)}));
      if (!pp.global_pooling()) {
        if (std::find(k.begin(), k.end(), 0) != k.end())
          VEXOLog::e(format("Pooling Layer: {} has a zero kernel size!", {name}));
        if (pd[0] >= k[0] || pd[1] >= k[1])
          VEXOLog::e(format("Pooling Layer: {} pads {} are not smaller than its kernel {}!",
                            {name, shape_text(pd), shape_text(k)}));
      }
    }
    C2oNode node = createPooling(layer, name, inname, outname, input_shape, ceil);
    // The plane a mask top counts its positions in, should the network give it out.
    if (node.outputs.size() == 2) mask_planes_[node.outputs[1]] = checked_mul(item(x, 2), item(x, 3));
    if (node.op_type == "GlobalMaxPool" && node.outputs.size() == 2) {
      // A global pool has no indices output; a max pool over the whole plane has.
      node.op_type = "MaxPool";
      node.attrs = Attrs{{"kernel_shape", std::vector<int64_t>{item(x, 2), item(x, 3)}},
                         {"strides", std::vector<int64_t>{1, 1}},
                         {"pads", std::vector<int64_t>{0, 0, 0, 0}}};
    }
    if (!layer.pooling_param().global_pooling()) {
      // Without padding Caffe keeps a rounded-up window that starts past the input: it pools
      // nothing there and gives -FLT_MAX or NaN, which no ONNX pool can give.
      const Attrs a = getPoolingAttri(layer, ceil);
      const auto& k = a.ints("kernel_shape");
      const auto& st = a.ints("strides");
      const auto& pd = a.ints("pads");
      const Shape& out = item(node.output_shape, 0);
      for (int i = 0; i < 2; ++i)
        if (checked_add(checked_mul(item(out, 2 + i) - 1, item(st, i)), -item(pd, i)) >= item(x, 2 + i) && k[i] > 0)
          VEXOLog::e(format("Pooling Layer: {} rounds up to a last window past its input {}, which pools nothing!",
                            {name, shape_text(x)}));
    }
    if (node.op_type == "AveragePool" && node.attrs.ints("pads") != getPoolingAttri(layer, ceil).ints("pads")) {
      // Caffe divides a window that runs past the padded input by the part inside it; an
      // enlarged end pad would count the rest too. The engine's own ceil rounding divides
      // as Caffe does.
      node.attrs.set("pads", getPoolingAttri(layer, ceil).ints("pads"));
      node.attrs.set("ceil_mode", int64_t{1});
    }
    finish(node);
  } else if (type == "ReLU") {
    finish(createRelu(layer, name, inname, outname, input_shape));
  } else if (type == "PReLU") {
    const int64_t c = layer.prelu_param().channel_shared() ? 1 : item(x, 1);
    Shape sshape = {c};
    for (size_t i = 2; i < x.size(); ++i) sshape.push_back(1);
    inname.push_back(param_blob(name, "PRelu", 0, sshape, layer, 0, {c}, 0.0f, 0.3f));
    finish(create_plain("PRelu", layer, name, inname, outname, input_shape));
  } else if (type == "TanH" || type == "Sigmoid" || type == "BNLL") {
    const char* op = type == "TanH" ? "Tanh" : type == "Sigmoid" ? "Sigmoid" : "Softplus";
    finish(create_plain(op, layer, name, inname, outname, input_shape));
  } else if (type == "Softmax") {
    check_axis("Softmax", name, layer.softmax_param().axis(), x);
    finish(c2oNode(layer, name, "Softmax", inname, outname, input_shape, {x},
                   Attrs{{"axis", static_cast<int64_t>(layer.softmax_param().axis())}}));
  } else if (type == "BatchNorm" || type == "Scale") {
    // A BatchNorm followed by the Scale that reads it becomes one node at the Scale.
    // Fused only where nothing but that Scale reads the normalised blob.
    auto read_elsewhere = [&](const std::string& blob) {
      for (size_t j = index + 2; j < layers_.size(); ++j)
        for (const std::string& b : layers_[j]->bottom())
          if (b == blob) return true;
      return false;
    };
    const bool fuse_next = type == "BatchNorm" && index + 1 < layers_.size() &&
                           layers_[index + 1]->type() == "Scale" && layers_[index + 1]->bottom_size() == 1 &&
                           layers_[index + 1]->top_size() > 0 && layer.top_size() == 1 &&
                           layers_[index + 1]->bottom(0) == layer.top(0) &&
                           (layer.top(0) == layers_[index + 1]->top(0) || !read_elsewhere(layer.top(0)));
    const Layer* bn = nullptr;
    const Layer* scale = nullptr;
    if (type == "BatchNorm") bn = &layer;
    if (type == "Scale") {
      scale = &layer;
      // The BatchNorm before it was folded into this layer when it left no node of its own.
      if (index > 0 && skip_bn_ == index - 1) bn = layers_[index - 1];
    }
    if (fuse_next) {
      skip_bn_ = index;
      // The Scale's conversion takes this layer's input; its top stands for that input.
      for (const std::string& top : layer.top()) blobs_[top] = Blob{inname[0], x};
      renames_[layer.top(0)] -= static_cast<int>(layer.top(0) == layer.bottom(0));
      consumed_[inname[0]] = false;
      return;
    }
    if (scale && layer.bottom_size() == 2) {
      // The factors line up with the input from `axis` on; trailing ones let the
      // right-aligned broadcast of Mul put them there.
      const int64_t r = static_cast<int64_t>(x.size());
      int64_t axis = layer.scale_param().axis();
      if (axis < 0) axis += r;
      const Shape& f = input_shape[1];
      if (axis < 0 || axis + static_cast<int64_t>(f.size()) > r)
        VEXOLog::e(format("Scale Layer: {} factors {} do not fit its input {} at axis {}!",
                          {name, shape_text(f), shape_text(x), std::to_string(layer.scale_param().axis())}));
      Shape aligned = f;
      aligned.resize(static_cast<size_t>(r - axis), 1);
      if (aligned.size() > f.size()) {
        const std::string shaped = fresh(name + "_aligned");
        emit(c2oNode(layer, shaped, "Reshape", {inname[1], param_i64(shaped, "Reshape", 0, aligned)}, {shaped},
                     {f}, {aligned}));
        inname[1] = shaped;
      }
      if (!layer.scale_param().bias_term()) {
        finish(c2oNode(layer, name, "Mul", inname, outname, input_shape, {x}));
        return;
      }
      // The learnt bias, the layer's only blob here, has the factors' shape and lines up
      // as they do.
      const std::string scaled = fresh(name + "_scaled");
      emit(c2oNode(layer, scaled, "Mul", inname, {scaled}, input_shape, {x}));
      const std::string bias = param_blob(name, "Scale", 1, aligned, layer, 0, f, -0.2f, 0.2f);
      finish(c2oNode(layer, name, "Add", {scaled, bias}, outname, {x, aligned}, {x}));
      return;
    }
    if (scale) {
      // One factor per channel is what the node takes; a Scale over other axes (Caffe's
      // axis and num_axes) would be applied to the wrong ones.
      const auto& sp = scale->scale_param();
      const int64_t r = static_cast<int64_t>(x.size());
      const int64_t axis = sp.axis() < 0 ? sp.axis() + r : sp.axis();
      const int64_t end = sp.num_axes() == -1 ? r : axis + sp.num_axes();
      if (axis < 0 || axis >= r || end < axis || end > r)
        VEXOLog::e(format("Scale Layer: {} axis {} with num_axes {} does not fit its input {}!",
                          {scale->name(), std::to_string(sp.axis()), std::to_string(sp.num_axes()), shape_text(x)}));
      if (axis != 1 || end != 2)
        VEXOLog::e(format("Scale Layer: {} axis {} with num_axes {} gives its input {} factors other than one per "
                          "channel, which is not supported!",
                          {scale->name(), std::to_string(sp.axis()), std::to_string(sp.num_axes()), shape_text(x)}));
    }
    const int64_t c = item(x, 1);
    // The channel count is the description's: held against the weights (or the stand-in
    // cap) before anything of that size is made.
    check_blob(bn ? *bn : *scale, 0, {c});
    std::vector<float> gamma(c, 1.0f), beta(c, 0.0f), mean(c, 0.0f), var(c, 1.0f);
    if (bn) {
      mean = blob(*bn, 0, {c}, -0.2f, 0.2f);
      var = blob(*bn, 1, {c}, 0.5f, 1.5f);
      float factor = model_ ? blob(*bn, 2, {1}, 1.0f, 1.0f)[0] : 1.0f;
      // The stored statistics are sums scaled by the moving-average factor.
      const float inv = factor == 0 ? 0.0f : 1.0f / factor;
      for (int64_t i = 0; i < c; ++i) {
        mean[i] *= inv;
        var[i] *= inv;
      }
    }
    if (scale) {
      gamma = blob(*scale, 0, {c}, 0.5f, 1.5f);
      if (scale->scale_param().bias_term()) beta = blob(*scale, 1, {c}, -0.2f, 0.2f);
    }
    Names in = {inname[0], param(name, "Scale", 0, {c}, gamma), param(name, "Scale", 1, {c}, beta),
                param(name, "BatchNorm", 0, {c}, mean), param(name, "BatchNorm", 1, {c}, var)};
    if (bn) {
      finish(createBN(layers_, name, in, outname, {x}, static_cast<int64_t>(index)));
    } else {
      // A Scale alone: x * gamma + beta exactly.
      finish(c2oNode(layer, name, "BatchNormalization", in, outname, {x}, {x}, Attrs{{"epsilon", 0.0}}));
    }
  } else if (type == "Eltwise") {
    C2oNode node = createEltwise(layer, name, inname, outname, input_shape);
    {
      // The node declares one input's shape: every input must fit it as the graph runs it
      // (Caffe itself takes equal shapes only).
      const Shape& out = node.output_shape.at(0);
      for (const Shape& s : input_shape) {
        bool fits = s.size() <= out.size();
        for (size_t a = 0; fits && a < s.size(); ++a) {
          const int64_t d = s[s.size() - 1 - a];
          fits = d == out[out.size() - 1 - a] || d == 1;
        }
        if (!fits)
          VEXOLog::e(format("Eltwise Layer: {} input {} does not fit its output {}!", {name, shape_text(s), shape_text(out)}));
      }
    }
    if (node.inputs.size() > 2 && node.op_type == "Add") node.op_type = "Sum";
    if (node.inputs.size() > 2 && node.op_type == "Mul") {
      // A product of n inputs: a chain of two-input products, the last one the layer's node.
      std::string acc = inname[0];
      Shape acc_shape = x;
      for (size_t i = 1; i + 1 < inname.size(); ++i) {
        const std::string step = fresh(name + "_prod" + std::to_string(i));
        C2oNode m = eltwise_mul(layer, step, {acc, inname[i]}, {step}, {acc_shape, input_shape[i]});
        emit(m);
        acc = step;
        acc_shape = m.output_shape[0];
      }
      finish(eltwise_mul(layer, name, {acc, inname.back()}, outname, {acc_shape, input_shape.back()}));
      return;
    }
    finish(node);
  } else if (type == "Concat") {
    const auto& p = layer.concat_param();
    // Each read on its own: a signed axis and the unsigned legacy field would meet as unsigned.
    int64_t axis = p.has_axis() || !p.has_concat_dim() ? static_cast<int64_t>(p.axis())
                                                      : static_cast<int64_t>(p.concat_dim());
    check_axis("Concat", name, axis, x);
    if (axis < 0) axis += static_cast<int64_t>(x.size());
    Shape out = x;
    item(out, axis) = 0;
    for (const Shape& s : input_shape) {
      bool fits = s.size() == x.size();
      for (size_t a = 0; fits && a < x.size(); ++a) fits = static_cast<int64_t>(a) == axis || s[a] == x[a];
      if (!fits)
        VEXOLog::e(format("Concat Layer: {} inputs {} and {} differ outside axis {}!",
                          {name, shape_text(x), shape_text(s), std::to_string(axis)}));
      out[axis] = checked_add(out[axis], s[axis]);
    }
    finish(c2oNode(layer, name, "Concat", inname, outname, input_shape, {out}, Attrs{{"axis", axis}}));
  } else if (type == "Flatten" || type == "Reshape") {
    Shape out;
    if (type == "Flatten") {
      int64_t axis = layer.flatten_param().axis(), end = layer.flatten_param().end_axis();
      const int64_t r = static_cast<int64_t>(x.size());
      if (axis < 0) axis += r;
      if (end < 0) end += r;
      if (axis < 0 || axis >= r || end < 0 || end >= r)
        VEXOLog::e(format("Flatten Layer: {} axis {} or end_axis {} does not fit its input {}!",
                          {name, std::to_string(layer.flatten_param().axis()),
                           std::to_string(layer.flatten_param().end_axis()), shape_text(x)}));
      for (int64_t i = 0; i < axis; ++i) out.push_back(x[i]);
      int64_t m = 1;
      for (int64_t i = axis; i <= end && i < r; ++i) m = checked_mul(m, x[i]);
      out.push_back(m);
      for (int64_t i = end + 1; i < r; ++i) out.push_back(x[i]);
    } else {
      // The listed dimensions replace the input's axes [axis, axis + num_axes); the axes
      // around them stay.
      const auto& rp = layer.reshape_param();
      const auto& dims = rp.shape().dim();
      const int64_t r = static_cast<int64_t>(x.size());
      const int64_t start = rp.axis() >= 0 ? rp.axis() : r + rp.axis() + 1;
      const int64_t end = rp.num_axes() == -1 ? r : start + rp.num_axes();
      if (start < 0 || start > r || end < start || end > r)
        VEXOLog::e(format("Reshape Layer: {} axis {} with num_axes {} does not fit its input {}!",
                          {name, std::to_string(rp.axis()), std::to_string(rp.num_axes()), shape_text(x)}));
      for (int64_t i = 0; i < start; ++i) out.push_back(x[i]);
      int64_t infer = -1, known = 1;
      for (int i = 0; i < dims.size(); ++i) {
        int64_t d = dims.Get(i);
        if (d == 0) {
          if (start + i >= r)
            VEXOLog::e(format("Reshape Layer: {} copies axis {} of its input {}, which has no such axis!",
                              {name, std::to_string(start + i), shape_text(x)}));
          d = x[start + i];
        }
        if (d == -1) infer = static_cast<int64_t>(out.size());
        else known = checked_mul(known, d);
        out.push_back(d);
      }
      for (int64_t i = end; i < r; ++i) {
        known = checked_mul(known, x[i]);
        out.push_back(x[i]);
      }
      for (int64_t i = 0; i < start; ++i) known = checked_mul(known, x[i]);
      if (infer >= 0) out[infer] = known == 0 ? 0 : numel(x) / known;
      if (numel(out) != numel(x))
        VEXOLog::e(format("Reshape Layer: {} gives its input {} the shape {}, which holds another number of values!",
                          {name, shape_text(x), shape_text(out)}));
    }
    inname.push_back(param_i64(name, "Reshape", 0, out));
    finish(c2oNode(layer, name, "Reshape", inname, outname, input_shape, {out}));
  } else if (type == "Dropout") {
    const auto& dp = layer.dropout_param();
    // Without scale_train, Caffe keeps the training outputs unscaled and scales at test
    // time instead: x * (1 - ratio), which a Dropout node (identity at inference) loses.
    if (!dp.scale_train() && dp.dropout_ratio() != 0.0f)
      finish(c2oNode(layer, name, "Mul", {inname[0], constant(name + "_keep", 1.0f - dp.dropout_ratio())}, outname,
                     {x, {1}}, {x}));
    else
      finish(createDropout(layer, name, inname, outname, input_shape));
  } else if (type == "LRN") {
    need_4d(name, x);
    check_lrn_size(layer);
    finish(createLRN(layer, name, inname, outname, input_shape));
  } else if (type == "exLocNorm") {
    need_4d(name, x);
    check_lrn_size(layer);
    // Caffe's within-channel normalisation is (1 + alpha / n^2 * sum)^-beta: k plays no part.
    Attrs attrs = getLRNAttri(layer);
    attrs.set("bias", 1.0);
    finish(c2oNode(layer, name, "exLocNorm", inname, outname, input_shape, input_shape, attrs));
  } else if (type == "Upsample" || type == "Resize") {
    need_4d(name, x);
    Layer copy = layer;
    C2oNode node = createResize(copy, name, {inname[0]}, outname, {x});
    ResizeOut r = getResizeOutShape(copy, {x});
    // Caffe's own size: upsample_h/w when both are given, else the input times the scale of
    // each axis, one less where pad_out asks. One less is the repeat by the next whole factor
    // cut short: exact, where a target size has the engine find each source row through a
    // float scale, which misses on large planes.
    Shape cut;
    if (type == "Upsample" && !r.sizes) {
      const auto& up = layer.upsample_param();
      Shape own;
      if (up.upsample_h() != 0 && up.upsample_w() != 0) {
        own = {up.upsample_h(), up.upsample_w()};
      } else {
        const int64_t sh = up.has_scale_h() ? up.scale_h() : up.scale();
        const int64_t sw = up.has_scale_w() ? up.scale_w() : up.scale();
        own = {checked_mul(item(x, 2), sh) - (up.pad_out_h() ? 1 : 0),
               checked_mul(item(x, 3), sw) - (up.pad_out_w() ? 1 : 0)};
      }
      if (own != Shape{r.output_shape[2], r.output_shape[3]}) {
        if (own[0] < 1 || own[1] < 1)
          VEXOLog::e(format("Upsample Layer: {} output {} x {} is empty!",
                            {name, std::to_string(own[0]), std::to_string(own[1])}));
        Shape made = {item(x, 0), item(x, 1), 0, 0};
        for (int a = 0; a < 2; ++a) {
          const int64_t in = x[2 + a], k = in > 0 ? own[a] / in + (own[a] % in != 0) : 0;
          // A repeat cut by more than one row or column is no nearest rendering Caffe's
          // readings agree on.
          if (k == 0 || checked_mul(in, k) - own[a] > 1)
            VEXOLog::e(format("Upsample Layer: {} output {} x {} is not a whole multiple of its input {} x {} on "
                              "each axis, nor one less!",
                              {name, std::to_string(own[0]), std::to_string(own[1]), std::to_string(x[2]),
                               std::to_string(x[3])}));
          r.scale_param[2 + a] = static_cast<double>(k);
          made[2 + a] = checked_mul(in, k);
        }
        node.output_shape = {made};
        if (made[2] != own[0] || made[3] != own[1]) cut = own;
      }
    }
    if (!r.sizes && !(r.scale_param[2] > 0 && r.scale_param[3] > 0))
      VEXOLog::e(format("{} Layer: {} scales {} and {} are not both positive!",
                        {type, name, pytext::repr(r.scale_param[2]), pytext::repr(r.scale_param[3])}));
    // The original size of each output element is found by flooring (a nearest repeat
    // for whole scale factors).
    if (type == "Upsample") node.attrs.set("nearest_mode", std::string("floor"));
    node.inputs.push_back(param(name, "Resize", 0, {0}, {}));
    if (r.sizes) {
      node.inputs.push_back("");
      node.inputs.push_back(param_i64(name, "Resize", 2, r.output_shape));
    } else {
      std::vector<float> scales(r.scale_param.begin(), r.scale_param.end());
      node.inputs.push_back(param(name, "Resize", 1, {4}, scales));
    }
    if (cut.empty()) {
      finish(node);
    } else {
      // The repeat is an inner step; the layer's name and top go to the cut.
      const Shape repeated = node.output_shape[0];
      node.name = fresh(name + "_repeat");
      node.outputs = {fresh(name + "_repeated")};
      emit(node);
      C2oNode slice = c2oNode(layer, name, "Slice", node.outputs, outname, {repeated},
                              {{x[0], x[1], cut[0], cut[1]}}, Attrs{});
      slice.inputs.push_back(param_i64(name, "Slice", 0, {0, 0}));
      slice.inputs.push_back(param_i64(name, "Slice", 1, cut));
      slice.inputs.push_back(param_i64(name, "Slice", 2, {2, 3}));
      finish(slice);
    }
  } else if (type == "MaxUnpool") {
    need_4d(name, x);
    const auto& up = layer.upsample_param();
    Shape target;
    const Shape doubled = {checked_mul(item(x, 2), 2), checked_mul(item(x, 3), 2)};
    if (up.upsample_h() != 0 && up.upsample_w() != 0) {
      target = {up.upsample_h(), up.upsample_w()};
    } else {
      // Without a size Caffe takes the input times the scale of each axis, one less where
      // pad_out asks (an odd plane pooled with ceil): a size other than twice the input's
      // is a target, not the doubled default.
      const int64_t sh = up.has_scale_h() ? up.scale_h() : up.scale();
      const int64_t sw = up.has_scale_w() ? up.scale_w() : up.scale();
      const Shape own = {checked_mul(item(x, 2), sh) - (up.pad_out_h() ? 1 : 0),
                         checked_mul(item(x, 3), sw) - (up.pad_out_w() ? 1 : 0)};
      if (own[0] < 1 || own[1] < 1)
        VEXOLog::e(format("UnPooling Layer: {} output {} x {} from its scales is empty!",
                          {name, std::to_string(own[0]), std::to_string(own[1])}));
      if (own != doubled) target = own;
    }
    // Caffe puts each maximum at its mask position within its own plane; the pool's indices
    // count over the whole input, in planes of the pool's input size. On an output plane of
    // another size (an odd input pooled with ceil, unpooled to twice the size) they are
    // recounted in planes of the output's size, or the maxima would cross into other channels.
    const auto pooled = mask_planes_.find(inname[1]);
    const Shape& out_hw = target.empty() ? doubled : target;
    const int64_t out_plane = checked_mul(item(out_hw, 0), item(out_hw, 1));
    if (pooled != mask_planes_.end() && pooled->second != out_plane) {
      const Shape& mask_shape = item(input_shape, 1);
      auto scalar = [&](const std::string& wanted, int64_t v) {
        onnx::TensorProto* c = graph_->add_initializer();
        c->set_name(fresh(wanted));
        c->set_data_type(onnx::TensorProto::INT64);
        c->set_raw_data(&v, sizeof v);
        return c->name();
      };
      const std::string plane_no = fresh(name + "_mask_plane_no"), shift = fresh(name + "_mask_shift"),
                        recounted = fresh(name + "_mask_recounted");
      emit(c2oNode(layer, plane_no, "Div", {inname[1], scalar(name + "_mask_in_plane", pooled->second)}, {plane_no},
                   {mask_shape, {}}, {mask_shape}));
      emit(c2oNode(layer, shift, "Mul", {plane_no, scalar(name + "_mask_plane_gap", out_plane - pooled->second)},
                   {shift}, {mask_shape, {}}, {mask_shape}));
      emit(c2oNode(layer, recounted, "Add", {inname[1], shift}, {recounted}, {mask_shape, mask_shape}, {mask_shape}));
      inname[1] = recounted;
    }
    finish(createUnPooling(layer, name, inname, outname, input_shape, {target, doubled}));
  } else if (type == "Crop") {
    const Shape& ref = item(input_shape, 1);
    const int64_t r = static_cast<int64_t>(x.size());
    int64_t axis = layer.crop_param().axis();
    if (axis < 0) axis += r;
    const auto& off = layer.crop_param().offset();
    if (axis < 0 || axis >= r)
      VEXOLog::e(format("Crop Layer: {} axis {} does not fit its input {}!",
                        {name, std::to_string(layer.crop_param().axis()), shape_text(x)}));
    // The reference gives the sizes of the cropped axes: it needs each of them.
    if (static_cast<int64_t>(ref.size()) < r)
      VEXOLog::e(format("Crop Layer: {} reference {} has fewer axes than its input {}!",
                        {name, shape_text(ref), shape_text(x)}));
    // One offset for every cropped axis, or one for all of them.
    if (off.size() > 1 && off.size() != r - axis)
      VEXOLog::e(format("Crop Layer: {} gives {} offsets for its {} cropped axes!",
                        {name, std::to_string(off.size()), std::to_string(r - axis)}));
    std::vector<int64_t> starts, ends, axes;
    for (int64_t a = axis; a < r; ++a) {
      const int64_t o = off.empty() ? 0 : off.size() == 1 ? off.Get(0) : off.Get(static_cast<int>(a - axis));
      // A window past the end would be cut short without a word, and the declared shape lie.
      if (checked_add(o, item(ref, a)) > x[a])
        VEXOLog::e(format("Crop Layer: {} crops {} from offset {} of axis {}, which has {}!",
                          {name, std::to_string(item(ref, a)), std::to_string(o), std::to_string(a),
                           std::to_string(x[a])}));
      starts.push_back(o);
      ends.push_back(o + item(ref, a));
      axes.push_back(a);
    }
    C2oNode node = createCrop(layer, name, {inname[0]}, outname, input_shape);
    // The output has the input's rank; a reference's further axes are not cropped.
    if (!node.output_shape.empty() && static_cast<int64_t>(node.output_shape[0].size()) > r)
      node.output_shape[0].resize(static_cast<size_t>(r));
    // The axes before the crop axis keep the first input's sizes.
    for (int64_t a = 0; a < axis && a < static_cast<int64_t>(node.output_shape[0].size()); ++a)
      node.output_shape[0][a] = x[a];
    node.inputs.push_back(param_i64(name, "Slice", 0, starts));
    node.inputs.push_back(param_i64(name, "Slice", 1, ends));
    node.inputs.push_back(param_i64(name, "Slice", 2, axes));
    finish(node);
  } else if (type == "Tile") {
    check_axis("Tile", name, layer.tile_param().axis(), x);
    C2oNode node = createTile(layer, name, inname, outname, input_shape);
    std::vector<int64_t> repeats(x.size(), 1);
    item(repeats, layer.tile_param().axis()) = layer.tile_param().tiles();
    node.inputs.push_back(param_i64(name, "Tile", 0, repeats));
    finish(node);
  } else if (type == "ROIPooling") {
    need_4d(name, x);
    const auto& rp = layer.roi_pooling_param();
    if (rp.pooled_h() == 0 || rp.pooled_w() == 0)
      VEXOLog::e(format("ROIPooling Layer: {} pools to {} x {}, which is empty!",
                        {name, std::to_string(rp.pooled_h()), std::to_string(rp.pooled_w())}));
    // Caffe reads the 5 values of each region after its index on the first axis, so regions
    // may come as [R, 5, 1, 1]; the ONNX node takes them as a [R, 5] matrix only.
    const Shape rois = item(input_shape, 1);
    if (rois.size() > 2 && numel(Shape(rois.begin() + 1, rois.end())) == 5) {
      const std::string flat = fresh(name + "_rois");
      const Shape flat_shape = {rois[0], 5};
      emit(c2oNode(layer, flat, "Flatten", {inname[1]}, {flat}, {rois}, {flat_shape}, Attrs{{"axis", int64_t{1}}}));
      inname[1] = flat;
      input_shape[1] = flat_shape;
    }
    finish(createROIPooling(layer, name, inname, outname, input_shape));
  } else if (type == "Normalize") {
    convert_normalize(layer, inname, outname, x);
  } else if (type == "Power") {
    const auto& pp = layer.power_param();
    // (shift + scale * x) ^ power: a node for each step that changes something.
    struct Step {
      const char* op;
      const char* constant;
      const char* tensor;
      float value;
    };
    std::vector<Step> steps;
    if (pp.scale() != 1.0f) steps.push_back({"Mul", "_scale", "_scaled", pp.scale()});
    if (pp.shift() != 0.0f) steps.push_back({"Add", "_shift", "_shifted", pp.shift()});
    if (pp.power() != 1.0f) steps.push_back({"Pow", "_power", "_powered", pp.power()});
    if (steps.empty()) steps.push_back({"Mul", "_scale", "_scaled", 1.0f});
    std::string cur = inname[0];
    for (size_t i = 0; i < steps.size(); ++i) {
      const bool last = i + 1 == steps.size();
      const std::string node = last ? name : fresh(name + steps[i].tensor);
      C2oNode n = c2oNode(layer, node, steps[i].op, {cur, constant(name + steps[i].constant, steps[i].value)},
                          last ? outname : Names{node}, {x, {1}}, {x});
      if (last) finish(n);
      else emit(n);
      cur = node;
    }
  } else if (type == "Python") {
    const auto& pp = layer.python_param();
    if (!is_proposal_layer(pp))
      VEXOLog::e(format("Python Layer: {} runs the Python layer {} of module {}, which is not supported!",
                        {name, pp.layer(), pp.module()}));
    convert_proposal(layer, inname, outname, input_shape);
  } else if (type == "Permute") {
    std::vector<int64_t> perm(layer.permute_param().order().begin(), layer.permute_param().order().end());
    std::vector<int64_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
        (!sorted.empty() && (sorted.front() < 0 || sorted.back() >= static_cast<int64_t>(x.size()))))
      VEXOLog::e(format("Permute Layer: {} order {} is no order of the axes of its input {}!",
                        {name, shape_text(perm), shape_text(x)}));
    // The listed axes lead; the others follow in their order. OpenCV takes only whole orders.
    if (!perm.empty() && perm.size() < x.size()) infer_by_opencv = false;
    for (int64_t a = 0; a < static_cast<int64_t>(x.size()); ++a)
      if (std::find(perm.begin(), perm.end(), a) == perm.end()) perm.push_back(a);
    Shape out;
    for (int64_t a : perm) out.push_back(item(x, a));
    finish(c2oNode(layer, name, "Transpose", inname, outname, input_shape, {out}, Attrs{{"perm", perm}}));
  } else if (type == "HardSigmoid") {
    finish(createHardSigmoid(layer, name, inname, outname, input_shape));
  } else if (type == "HardSwishHK") {
    // The toolkit's own activation node, named by the layer's type.
    finish(createActivation(layer, name, inname, outname, input_shape));
  } else {
    VEXOLog::e(format("The Caffe layer {} of type {} is not supported!", {name, type}));
  }
}

// A max pool's second top that the network gives out is Caffe's mask: each maximum's
// position in its own input plane (h * W + w), as float. The node's indices count over the
// whole input instead, as int64: the plane's offset is taken off and the type made float.
void Caffe2Onnx::mask_output(const std::string& t) {
  auto mask = mask_planes_.find(t);
  if (mask == mask_planes_.end()) return;
  for (onnx::NodeProto& n : *graph_->mutable_node()) {
    if (n.op_type() != "MaxPool" || n.output_size() < 2 || n.output(1) != t) continue;
    const std::string indices = fresh(t + "_indices");
    n.set_output(1, indices);
    const int64_t plane = mask->second;
    const std::string size = fresh(n.name() + "_plane");
    onnx::TensorProto* c = graph_->add_initializer();
    c->set_name(size);
    c->set_data_type(onnx::TensorProto::INT64);
    c->set_raw_data(&plane, sizeof plane);
    const std::string within = fresh(t + "_in_plane");
    onnx::NodeProto* mod = graph_->add_node();
    mod->set_name(fresh(n.name() + "_mask_mod"));
    mod->set_op_type("Mod");
    mod->add_input(indices);
    mod->add_input(size);
    mod->add_output(within);
    onnx::NodeProto* cast = graph_->add_node();
    cast->set_name(fresh(n.name() + "_mask"));
    cast->set_op_type("Cast");
    cast->add_input(within);
    cast->add_output(t);
    onnx::AttributeProto* to = cast->add_attribute();
    to->set_name("to");
    to->set_type(onnx::AttributeProto::INT);
    to->set_i(onnx::TensorProto::FLOAT);
    return;
  }
}

std::string Caffe2Onnx::fresh(const std::string& wanted) {
  std::string name = wanted;
  for (int k = 1; !names_.insert(name).second; ++k) name = wanted + "_" + std::to_string(k);
  return name;
}

std::string Caffe2Onnx::constant(const std::string& wanted, float value) {
  const std::string name = fresh(wanted);
  onnx::TensorProto* t = graph_->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  t->add_dims(1);
  t->set_raw_data(&value, sizeof value);
  return name;
}

void Caffe2Onnx::convert_normalize(const Layer& layer, const Names& inname, const Names& outname, const Shape& x) {
  const std::string& name = layer.name();
  const auto& np = layer.norm_param();
  if (x.size() < 2) VEXOLog::e(format("Normalize Layer: {} takes an input with channels, not {}!", {name, shape_text(x)}));
  // x / sqrt(sum of x^2) over the channels of each position, or over the whole of each
  // sample across spatial; then the learnt scale, one per channel or one shared.
  const std::string normed = fresh(outname[0] + "_lp");
  const std::string lp_node = fresh(name + "_lp");
  if (np.across_spatial()) {
    const Shape flat = {x[0], x[0] == 0 ? 0 : numel(x) / x[0]};
    const std::string f = fresh(name + "_flat"), lp = fresh(name + "_lpflat");
    emit(c2oNode(layer, f, "Reshape", {inname[0], param_i64(f, "Reshape", 0, flat)}, {f}, {x}, {flat}));
    emit(c2oNode(layer, lp, "LpNormalization", {f}, {lp}, {flat}, {flat},
                 Attrs{{"axis", int64_t{1}}, {"p", int64_t{2}}}));
    emit(c2oNode(layer, lp_node, "Reshape", {lp, param_i64(lp_node, "Reshape", 0, x)}, {normed}, {flat},
                 {x}));
  } else {
    emit(ops::createLpNormalization(layer, lp_node, {inname[0]}, {normed}, {x}));
  }
  const int64_t c = np.channel_shared() ? 1 : x[1];
  Shape wshape = {1, c};
  for (size_t i = 2; i < x.size(); ++i) wshape.push_back(1);
  const std::string w = param_blob(name, "Normalize", 0, wshape, layer, 0, {c}, 0.5f, 1.5f);
  C2oNode mul = c2oNode(layer, name, "Mul", {normed, w}, outname, {x, wshape}, {x});
  emit(mul);
  emit_tops(layer, mul.outputs, mul.output_shape);
}

void Caffe2Onnx::convert_proposal(const Layer& layer, Names inname, const Names& outname, const Shapes& input_shape) {
  const std::string& name = layer.name();
  if (layer.bottom_size() != 3)
    VEXOLog::e(format("Python Layer: {} the proposal layer takes 3 bottoms (scores, box deltas, image info), not {}!",
                      {name, std::to_string(layer.bottom_size())}));
  if (layer.top_size() != 1)
    VEXOLog::e(format("Python Layer: {} the proposal layer gives its rois only, not {} tops!",
                      {name, std::to_string(layer.top_size())}));
  ProposalParams prm;
  try {
    prm = parse_proposal_params(layer.python_param().param_str());
  } catch (const Error& e) {
    VEXOLog::e(format("Python Layer: {} param_str {} does not read as the proposal layer's parameters: {}!",
                      {name, pytext::repr(layer.python_param().param_str()), e.what()}));
  }
  const std::vector<float> anchors = proposal_anchors(prm);
  const int64_t a = static_cast<int64_t>(anchors.size() / 4);
  const Shape& scores = input_shape[0];
  const Shape& deltas = input_shape[1];
  if (scores.size() != 4 || scores[1] != 2 * a || deltas.size() != 4 || deltas[1] != 4 * a ||
      deltas[2] != scores[2] || deltas[3] != scores[3])
    VEXOLog::e(format("Python Layer: {} the proposal layer's {} anchors need scores [N, {}, H, W] and box deltas [N, "
                      "{}, H, W], not {} and {}!",
                      {name, std::to_string(a), std::to_string(2 * a), std::to_string(4 * a), shape_text(scores),
                       shape_text(deltas)}));
  if (input_shape[2].size() != 2 || input_shape[2][1] < 3)
    VEXOLog::e(format("Python Layer: {} the proposal layer's image info is [N, 3], not {}!",
                      {name, shape_text(input_shape[2])}));
  inname.push_back(param(name, "exProposal", 0, {a, 4}, anchors));
  // The layer's test-time settings: 6000 boxes into NMS at 0.7, 300 kept, sides of at
  // least 16 pixels at the image's scale.
  const int64_t post = 300;
  Attrs attrs{{"feat_stride", prm.feat_stride}, {"pre_nms_topn", int64_t{6000}}, {"post_nms_topn", post},
              {"nms_thresh", 0.7}, {"min_size", 16.0}};
  C2oNode node = c2oNode(layer, name, "exProposal", inname, outname, input_shape, {{checked_mul(scores[0], post), 5}},
                         attrs);
  emit(node);
  emit_tops(layer, node.outputs, node.output_shape);
}

}  // namespace vexo::caffe_fe
