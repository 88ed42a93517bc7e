#include "outside/caffe/caffe2onnx.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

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

int64_t numel(const Shape& s) { return std::accumulate(s.begin(), s.end(), int64_t{1}, std::multiplies<>()); }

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

// The network is converted as it runs for inference: a layer whose rules name only the
// training phase takes no part.
bool in_test_phase(const Layer& layer) {
  for (const auto& rule : layer.exclude())
    if (rule.has_phase() && rule.phase() == vexo::caffe::TEST) return false;
  if (layer.include().empty()) return true;
  for (const auto& rule : layer.include())
    if (!rule.has_phase() || rule.phase() == vexo::caffe::TEST) return true;
  return false;
}

}  // namespace

Caffe2Onnx::Caffe2Onnx(NetParameter net, std::optional<NetParameter> model, std::string onnxname,
                       std::optional<std::string> inputname)
    : net_(std::move(net)), model_(std::move(model)), onnxname_(std::move(onnxname)), inputname_(std::move(inputname)) {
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
  weights_.clear();
  rng_.seed(0);

  layers_.clear();
  for (const Layer& l : net_.layer()) layers_.push_back(&l);
  skip_.assign(layers_.size(), false);
  skip_bn_ = SIZE_MAX;
  if (model_)
    for (const Layer& l : model_->layer()) weights_[l.name()] = &l;
  set_flags();
  add_inputs();
  for (size_t i = 0; i < layers_.size(); ++i)
    if (!skip_[i] && in_test_phase(*layers_[i])) convert(i);

  for (const std::string& t : produced_)
    if (!consumed_[t]) {
      for (const auto& [name, b] : blobs_)
        if (b.tensor == t) {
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
  return model_proto_;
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
  }
}

void Caffe2Onnx::add_inputs() {
  auto add = [&](const std::string& name, const Shape& shape) {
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
      out.push_back(top + "#" + std::to_string(k));
    } else {
      out.push_back(top);
    }
  }
  return out;
}

void Caffe2Onnx::emit_tops(const Layer& layer, const Names& outname, const Shapes& shapes) {
  for (size_t t = 0; t < outname.size() && t < static_cast<size_t>(layer.top_size()); ++t) {
    const Shape shape = t < shapes.size() ? shapes[t] : shapes.empty() ? Shape{} : shapes.front();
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

std::vector<float> Caffe2Onnx::blob(const Layer& layer, int idx, const Shape& shape, float lo, float hi) {
  const int64_t count = numel(shape);
  if (!model_) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(static_cast<size_t>(count));
    for (float& x : v) x = dist(rng_);
    return v;
  }
  auto it = weights_.find(layer.name());
  if (it == weights_.end() || idx >= it->second->blobs_size())
    VEXOLog::e(format("The caffemodel holds no blob {} for Caffe layer {}!", {std::to_string(idx), layer.name()}));
  const BlobProto& b = it->second->blobs(idx);
  std::vector<float> v;
  if (b.data_size() > 0)
    v.assign(b.data().begin(), b.data().end());
  else
    v.assign(b.double_data().begin(), b.double_data().end());
  if (static_cast<int64_t>(v.size()) != count)
    VEXOLog::e(format("The blob {} of Caffe layer {} holds {} values, not the {} of shape {}!",
                      {std::to_string(idx), layer.name(), std::to_string(v.size()), std::to_string(count),
                       shape_text(shape)}));
  return v;
}

std::string Caffe2Onnx::param(const std::string& nodename, const std::string& key, size_t pos, const Shape& dims,
                              const std::vector<float>& values) {
  const layer_table::Entry* e = layer_table::find(key);
  const std::string name = nodename + e->pname.at(pos);
  onnx::TensorProto* t = graph_->add_initializer();
  t->set_name(name);
  t->set_data_type(e->ptype.at(pos));
  for (int64_t d : dims) t->add_dims(d);
  t->set_raw_data(values.data(), values.size() * sizeof(float));
  return name;
}

std::string Caffe2Onnx::param_i64(const std::string& nodename, const std::string& key, size_t pos,
                                  const std::vector<int64_t>& values) {
  const layer_table::Entry* e = layer_table::find(key);
  const std::string name = nodename + e->pname.at(pos);
  onnx::TensorProto* t = graph_->add_initializer();
  t->set_name(name);
  t->set_data_type(e->ptype.at(pos));
  t->add_dims(static_cast<int64_t>(values.size()));
  t->set_raw_data(values.data(), values.size() * sizeof(int64_t));
  return name;
}

void Caffe2Onnx::convert(size_t index) {
  using namespace ops;
  const Layer& layer = *layers_[index];
  const std::string& type = layer.type();
  const std::string& name = layer.name();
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
    if (x.size() != 4) VEXOLog::e(format("Caffe layer {} takes a 4-D input, not {}!", {name, shape_text(x)}));
    if (s[0] == 0 || s[1] == 0) VEXOLog::e(format("Convolution Layer: {} has a zero stride!", {name}));
    const int64_t group = std::max<int64_t>(1, p.group());
    const int64_t oh = (x[2] + 2 * pads[0] - d[0] * (k[0] - 1) - 1) / s[0] + 1;
    const int64_t ow = (x[3] + 2 * pads[1] - d[1] * (k[1] - 1) - 1) / s[1] + 1;
    const Shape wshape = {p.num_output(), x[1] / group, k[0], k[1]};
    inname.push_back(param(name, "Conv", 0, wshape, blob(layer, 0, wshape, -0.2f, 0.2f)));
    if (p.bias_term())
      inname.push_back(param(name, "Conv", 1, {p.num_output()}, blob(layer, 1, {p.num_output()}, -0.1f, 0.1f)));
    finish(c2oNode(layer, name, "Conv", inname, outname, input_shape,
                   {{x[0], static_cast<int64_t>(p.num_output()), oh, ow}}, attrs));
  } else if (type == "Deconvolution") {
    const auto& p = layer.convolution_param();
    C2oNode node = createConvTranspose(layer, name, inname, outname, input_shape);
    const auto& k = node.attrs.ints("kernel_shape");
    const int64_t group = std::max<int64_t>(1, p.group());
    const Shape wshape = {item(x, 1), p.num_output() / group, k[0], k[1]};
    node.inputs.push_back(param(name, "ConvTranspose", 0, wshape, blob(layer, 0, wshape, -0.2f, 0.2f)));
    if (p.bias_term())
      node.inputs.push_back(
          param(name, "ConvTranspose", 1, {p.num_output()}, blob(layer, 1, {p.num_output()}, -0.1f, 0.1f)));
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
      const std::string flat = name + "_flatten";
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
    std::vector<float> w = blob(layer, 0, {n_out, k}, -0.2f, 0.2f);
    if (p.transpose()) {  // stored as [K, N]
      std::vector<float> t(w.size());
      for (int64_t r = 0; r < k; ++r)
        for (int64_t c = 0; c < n_out; ++c) t[c * k + r] = w[r * n_out + c];
      w.swap(t);
    }
    inname.push_back(param(name, "InnerProduct", 0, {n_out, k}, w));
    if (p.bias_term()) inname.push_back(param(name, "InnerProduct", 1, {n_out}, blob(layer, 1, {n_out}, -0.1f, 0.1f)));
    if (axis == 1) {
      finish(createGemm(layer, name, inname, outname, gemm_in, n_out));
    } else {
      // The leading axes come back around the outputs.
      const std::string rows = name + "_gemm";
      C2oNode gemm = createGemm(layer, rows, inname, {rows}, gemm_in, n_out);
      emit(gemm);
      Shape out(x.begin(), x.begin() + axis);
      out.push_back(n_out);
      finish(c2oNode(layer, name, "Reshape", {rows, param_i64(name, "Reshape", 0, out)}, outname, gemm.output_shape,
                     {out}));
    }
  } else if (type == "Pooling") {
    const bool ceil = layer.pooling_param().round_mode() == vexo::caffe::PoolingParameter::CEIL;
    C2oNode node = createPooling(layer, name, inname, outname, input_shape, ceil);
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
    inname.push_back(param(name, "PRelu", 0, sshape, blob(layer, 0, {c}, 0.0f, 0.3f)));
    finish(create_plain("PRelu", layer, name, inname, outname, input_shape));
  } else if (type == "TanH" || type == "Sigmoid" || type == "BNLL") {
    const char* op = type == "TanH" ? "Tanh" : type == "Sigmoid" ? "Sigmoid" : "Softplus";
    finish(create_plain(op, layer, name, inname, outname, input_shape));
  } else if (type == "Softmax") {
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
                           layer.top_size() == 1 && layers_[index + 1]->bottom(0) == layer.top(0) &&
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
      if (axis + static_cast<int64_t>(f.size()) < r) {
        Shape aligned = f;
        aligned.resize(static_cast<size_t>(r - axis), 1);
        const std::string shaped = name + "_aligned";
        emit(c2oNode(layer, shaped, "Reshape", {inname[1], param_i64(shaped, "Reshape", 0, aligned)}, {shaped},
                     {f}, {aligned}));
        inname[1] = shaped;
      }
      finish(c2oNode(layer, name, "Mul", inname, outname, input_shape, {x}));
      return;
    }
    const int64_t c = item(x, 1);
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
    if (node.inputs.size() > 2) {
      if (node.op_type == "Add")
        node.op_type = "Sum";
      else if (node.op_type == "Mul")
        VEXOLog::e(format("Eltwise Layer: {} product of {} inputs is not supported!",
                          {name, std::to_string(node.inputs.size())}));
    }
    finish(node);
  } else if (type == "Concat") {
    const auto& p = layer.concat_param();
    int64_t axis = p.has_axis() || !p.has_concat_dim() ? p.axis() : p.concat_dim();
    if (axis < 0) axis += static_cast<int64_t>(x.size());
    Shape out = x;
    item(out, axis) = 0;
    for (const Shape& s : input_shape) out[axis] += item(s, axis);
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
      for (int64_t i = axis; i <= end && i < r; ++i) m *= x[i];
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
        if (d == 0) d = item(x, start + i);
        if (d == -1) infer = static_cast<int64_t>(out.size());
        else known *= d;
        out.push_back(d);
      }
      for (int64_t i = end; i < r; ++i) {
        known *= x[i];
        out.push_back(x[i]);
      }
      for (int64_t i = 0; i < start; ++i) known *= x[i];
      if (infer >= 0) out[infer] = known == 0 ? 0 : numel(x) / known;
    }
    inname.push_back(param_i64(name, "Reshape", 0, out));
    finish(c2oNode(layer, name, "Reshape", inname, outname, input_shape, {out}));
  } else if (type == "Dropout") {
    finish(createDropout(layer, name, inname, outname, input_shape));
  } else if (type == "LRN") {
    finish(createLRN(layer, name, inname, outname, input_shape));
  } else if (type == "exLocNorm") {
    // Caffe's within-channel normalisation is (1 + alpha / n^2 * sum)^-beta: k plays no part.
    Attrs attrs = getLRNAttri(layer);
    attrs.set("bias", 1.0);
    finish(c2oNode(layer, name, "exLocNorm", inname, outname, input_shape, input_shape, attrs));
  } else if (type == "Upsample" || type == "Resize") {
    Layer copy = layer;
    C2oNode node = createResize(copy, name, {inname[0]}, outname, {x});
    ResizeOut r = getResizeOutShape(copy, {x});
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
    finish(node);
  } else if (type == "MaxUnpool") {
    const auto& up = layer.upsample_param();
    Shape target;
    if (up.upsample_h() != 0 && up.upsample_w() != 0) target = {up.upsample_h(), up.upsample_w()};
    finish(createUnPooling(layer, name, inname, outname, input_shape, {target, {item(x, 2) * 2, item(x, 3) * 2}}));
  } else if (type == "Crop") {
    const Shape& ref = item(input_shape, 1);
    const int64_t r = static_cast<int64_t>(x.size());
    int64_t axis = layer.crop_param().axis();
    if (axis < 0) axis += r;
    const auto& off = layer.crop_param().offset();
    if (axis < 0 || axis >= r)
      VEXOLog::e(format("Crop Layer: {} axis {} does not fit its input {}!",
                        {name, std::to_string(layer.crop_param().axis()), shape_text(x)}));
    // One offset for every cropped axis, or one for all of them.
    if (off.size() > 1 && off.size() != r - axis)
      VEXOLog::e(format("Crop Layer: {} gives {} offsets for its {} cropped axes!",
                        {name, std::to_string(off.size()), std::to_string(r - axis)}));
    std::vector<int64_t> starts, ends, axes;
    for (int64_t a = axis; a < r; ++a) {
      const int64_t o = off.empty() ? 0 : off.size() == 1 ? off.Get(0) : off.Get(static_cast<int>(a - axis));
      // A window past the end would be cut short without a word, and the declared shape lie.
      if (o + item(ref, a) > x[a])
        VEXOLog::e(format("Crop Layer: {} crops {} from offset {} of axis {}, which has {}!",
                          {name, std::to_string(item(ref, a)), std::to_string(o), std::to_string(a),
                           std::to_string(x[a])}));
      starts.push_back(o);
      ends.push_back(o + item(ref, a));
      axes.push_back(a);
    }
    C2oNode node = createCrop(layer, name, {inname[0]}, outname, input_shape);
    // The axes before the crop axis keep the first input's sizes.
    for (int64_t a = 0; a < axis && a < static_cast<int64_t>(node.output_shape[0].size()); ++a)
      node.output_shape[0][a] = x[a];
    node.inputs.push_back(param_i64(name, "Slice", 0, starts));
    node.inputs.push_back(param_i64(name, "Slice", 1, ends));
    node.inputs.push_back(param_i64(name, "Slice", 2, axes));
    finish(node);
  } else if (type == "Tile") {
    C2oNode node = createTile(layer, name, inname, outname, input_shape);
    std::vector<int64_t> repeats(x.size(), 1);
    item(repeats, layer.tile_param().axis()) = layer.tile_param().tiles();
    node.inputs.push_back(param_i64(name, "Tile", 0, repeats));
    finish(node);
  } else if (type == "ROIPooling") {
    finish(createROIPooling(layer, name, inname, outname, input_shape));
  } else if (type == "Normalize") {
    // L2 over the channels of each position, then the learnt per-channel (or shared) scale.
    if (layer.norm_param().across_spatial())
      VEXOLog::e(format("Normalize Layer: {} across_spatial is not supported!", {name}));
    const std::string normed = outname[0] + "_lp";
    C2oNode lp = createLpNormalization(layer, name + "_lp", inname, {normed}, input_shape);
    emit(lp);
    const int64_t c = layer.norm_param().channel_shared() ? 1 : item(x, 1);
    Shape wshape = {1, c};
    for (size_t i = 2; i < x.size(); ++i) wshape.push_back(1);
    const std::string w = param(name, "Normalize", 0, wshape, blob(layer, 0, {c}, 0.5f, 1.5f));
    finish(c2oNode(layer, name, "Mul", {normed, w}, outname, {x}, {x}));
  } else if (type == "Permute") {
    std::vector<int64_t> perm(layer.permute_param().order().begin(), layer.permute_param().order().end());
    // The listed axes lead; the others follow in their order.
    for (int64_t a = 0; a < static_cast<int64_t>(x.size()); ++a)
      if (std::find(perm.begin(), perm.end(), a) == perm.end()) perm.push_back(a);
    Shape out;
    for (int64_t a : perm) out.push_back(item(x, a));
    finish(c2oNode(layer, name, "Transpose", inname, outname, input_shape, {out}, Attrs{{"perm", perm}}));
  } else if (type == "HardSigmoid") {
    finish(createHardSigmoid(layer, name, inname, outname, input_shape));
  } else {
    VEXOLog::e(format("The Caffe layer {} of type {} is not supported!", {name, type}));
  }
}

}  // namespace vexo::caffe_fe
