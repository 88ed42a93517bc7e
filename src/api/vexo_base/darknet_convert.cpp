// The converter keeps one record per layer (tensor name and C, H, W) because Darknet layers
// refer to earlier ones by index, relative or absolute.
#include "api/vexo_base/darknet_convert.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::darknet {
namespace {

using pytext::format;

// Strips blanks and line ends at both ends, so a cfg with CRLF line ends parses like one with
// plain LF. Text made only of blanks gives an empty string.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Read access to the options of one section. It holds a reference, so the section list must
// outlive it. `index` is the position in that list, where the net section is 0. The lookups rely
// on VEXOLog::e not returning: `num` has no return after it, and `nums` dereferences its pointer
// right after reporting a missing key.
struct Options {
  const Section& sec;
  size_t index;

  // A linear search in file order, so the first entry wins when a key is given twice in a section.
  const std::string* find(const std::string& key) const {
    for (const auto& [k, v] : sec.options)
      if (k == key) return &v;
    return nullptr;
  }
  std::string where() const { return format("[{}] (section {})", {sec.type, std::to_string(index)}); }
  // `dflt` stands in only for an absent key. A key that is present must be a whole 64-bit integer:
  // "3.5" stops the parse after one character and is refused, as are an empty value and one out of
  // range.
  int64_t num(const std::string& key, int64_t dflt) const {
    const std::string* v = find(key);
    if (!v) return dflt;
    try {
      size_t used = 0;
      int64_t n = std::stoll(*v, &used);
      if (used == v->size()) return n;
    } catch (const std::exception&) {
    }
    VEXOLog::e(format("Invalid value {} of '{}' in darknet layer {}!", {pytext::repr(*v), key, where()}));
  }
  std::string text(const std::string& key, const std::string& dflt) const {
    const std::string* v = find(key);
    return v ? *v : dflt;
  }
  // Reads a comma-separated list, so "-1, 8" gives {-1, 8}. An empty item between commas is
  // refused because stoll throws on it. An empty value yields no items and returns an empty list,
  // which the caller has to check for.
  std::vector<int64_t> nums(const std::string& key) const {
    const std::string* v = find(key);
    if (!v) VEXOLog::e(format("Missing '{}' in darknet layer {}!", {key, where()}));
    std::vector<int64_t> out;
    std::stringstream ss(*v);
    std::string item;
    while (std::getline(ss, item, ',')) {
      item = trim(item);
      try {
        size_t used = 0;
        out.push_back(std::stoll(item, &used));
        // The number was stored before this check. That does no harm, since an item with trailing
        // text ends in the error below and the list is never returned.
        if (used == item.size()) continue;
      } catch (const std::exception&) {
      }
      VEXOLog::e(format("Invalid value {} of '{}' in darknet layer {}!", {pytext::repr(*v), key, where()}));
    }
    return out;
  }
};

// An option of a supported layer that changes what it computes, which the conversion does
// not carry: any value but the one the conversion assumes is refused, not dropped.
void refuse_option(const Options& o, const std::string& key, double assumed) {
  const std::string* v = o.find(key);
  if (!v) return;
  try {
    size_t used = 0;
    // Compares as numbers rather than as text, so "1", "1.0" and "01" all match an assumed 1.
    if (std::stod(*v, &used) == assumed && used == v->size()) return;
  } catch (const std::exception&) {
  }
  VEXOLog::e(format("Unsupported option '{}={}' in darknet layer {}!", {key, *v, o.where()}));
}

// Sizes derived from the file's numbers, refused where they leave 64 bits.
int64_t checked_mul(int64_t a, int64_t b, const Options& o, const char* what) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    VEXOLog::e(format("The {} of darknet layer {} is too large!", {what, o.where()}));
  return r;
}

int64_t checked_add(int64_t a, int64_t b, const Options& o, const char* what) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    VEXOLog::e(format("The {} of darknet layer {} is too large!", {what, o.where()}));
  return r;
}

// `tensor` names the graph value that holds the layer's result. It can differ from the layer's own
// name: an activation adds a suffix, and a plain route reuses an earlier tensor. The sizes leave
// out the batch dimension and are kept above 0 by the checks of each layer method, which the later
// divisions and shape arithmetic build on.
struct Layer {
  std::string tensor;
  int64_t c, h, w;
};

// Turns sections into graph nodes while reading the weights front to back. `pos_` is shared by all
// layers, so sections must be handled in file order and each must consume exactly its own values;
// one float too many or too few would shift the weights of every layer after it. The weights
// string is held by reference and must outlive the builder.
class Builder {
 public:
  explicit Builder(const std::string& weights) : weights_(weights) {}

  // To be called once per builder, because it moves the model out at the end and leaves `pos_`
  // behind the values read. `build_onnx` makes a fresh builder for each conversion.
  Converted run(const std::vector<Section>& sections) {
    if (sections.empty() || (sections[0].type != "net" && sections[0].type != "network"))
      VEXOLog::e("The darknet cfg must begin with a [net] section!");
    Options net{sections[0], 0};
    Layer in{"000_net", net.num("channels", 3), net.num("height", 416), net.num("width", 416)};
    if (in.c <= 0 || in.h <= 0 || in.w <= 0)
      VEXOLog::e(format("Invalid input size {} in darknet [net] section!",
                        {pytext::repr(std::vector<int64_t>{in.c, in.h, in.w})}));
    // The header has to be consumed before the first convolution, so that `pos_` stands on the
    // first weight.
    read_header();
    auto* graph = model_.mutable_graph();
    graph->set_name("darknet");
    add_value_info(graph->add_input(), in);

    std::vector<Layer> layers;
    std::vector<Layer> outputs;
    // Each accepted section adds exactly one record, so section i becomes layers[i - 1]. Routes
    // and shortcuts count on this: layer 0 is the first section after the net one. A new layer
    // type must also push one record, even if it emits no node.
    for (size_t i = 1; i < sections.size(); ++i) {
      Options o{sections[i], i};
      const std::string& t = sections[i].type;
      // This reference points into `layers`, which may reallocate on push_back. It stays valid for
      // long enough because the layer method returns its new record before push_back runs.
      const Layer& prev = layers.empty() ? in : layers.back();
      // The section number keeps node and tensor names unique even where types repeat, as in
      // "001_convolutional" and "003_convolutional".
      std::string name = format("{}_{}", {pad3(i), t});
      if (t == "convolutional") {
        layers.push_back(conv(o, prev, name));
      } else if (t == "maxpool") {
        layers.push_back(maxpool(o, prev, name));
      } else if (t == "route") {
        layers.push_back(route(o, layers, name));
      } else if (t == "shortcut") {
        layers.push_back(shortcut(o, layers, name));
      } else if (t == "upsample") {
        layers.push_back(upsample(o, prev, name));
      } else if (t == "yolo") {
        // Without this check a leading yolo section would mark the network input itself as an
        // output, since `prev` falls back to `in`.
        if (layers.empty()) VEXOLog::e(format("The darknet layer {} has no input layer!", {o.where()}));
        Layer marked = prev;  // an output marker: later layers may still refer to it
        outputs.push_back(marked);
        layers.push_back(marked);
      } else {
        VEXOLog::e(format("Unsupported darknet layer type '{}' in section {}!", {t, std::to_string(i)}));
      }
    }
    if (layers.empty()) VEXOLog::e("The darknet cfg has no layers!");
    // A cfg without yolo sections still needs a graph output, so the last layer serves.
    if (outputs.empty()) outputs.push_back(layers.back());
    for (const Layer& l : outputs) add_value_info(graph->add_output(), l);
    model_.set_ir_version(8);
    model_.set_producer_name("vexo.darknet");
    auto* op = model_.add_opset_import();
    op->set_domain("");
    // The nodes are written for this opset: Slice takes its starts, ends and axes as input tensors
    // here, where early opsets took them as attributes. Changing the number means checking the
    // form of every node emitted.
    op->set_version(13);
    Converted out;
    out.model = std::move(model_);
    return out;
  }

 private:
  const std::string& weights_;
  size_t pos_ = 0;
  onnx::ModelProto model_;

  // Pads to three digits: 7 becomes "007", while 1234 stays as it is.
  static std::string pad3(size_t i) {
    std::string s = std::to_string(i);
    return s.size() < 3 ? std::string(3 - s.size(), '0') + s : s;
  }

  template <typename T>
  T read_scalar() {
    // `pos_` never passes the end of the weights, so the unsigned subtraction cannot wrap. Both
    // readers check before they advance, which keeps that true.
    if (weights_.size() - pos_ < sizeof(T)) short_weights();
    T v;
    // Copied byte by byte because the position in the string need not be aligned for T. The bytes
    // are taken in the host's order.
    std::memcpy(&v, weights_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  [[noreturn]] void short_weights() const {
    VEXOLog::e(format("The darknet weights file is too short for the cfg: it holds {} bytes!",
                      {std::to_string(weights_.size())}));
  }

  // major, minor, revision, then the count of images seen (64 bits from version 0.2 on).
  void read_header() {
    // Widened to 64 bits so that major * 10 cannot overflow on an odd header. Version 0.1 gives 1
    // and reads a 32-bit count, a header of 16 bytes; 0.2 gives 2 and reads a 64-bit count, a
    // header of 20 bytes.
    int64_t major = read_scalar<int32_t>();
    int64_t minor = read_scalar<int32_t>();
    read_scalar<int32_t>();
    if (major * 10 + minor >= 2 && major < 1000 && minor < 1000)
      read_scalar<int64_t>();
    else
      read_scalar<int32_t>();
  }

  std::vector<float> read_floats(int64_t n) {
    // Divides the bytes left instead of multiplying `n`, which could overflow. A negative count
    // turns into a huge unsigned one and is refused too. The check comes before the allocation, so
    // a large kernel in the cfg cannot request memory the file has no data for.
    if (static_cast<uint64_t>(weights_.size() - pos_) / sizeof(float) < static_cast<uint64_t>(n)) short_weights();
    std::vector<float> v(static_cast<size_t>(n));
    std::memcpy(v.data(), weights_.data() + pos_, v.size() * sizeof(float));
    pos_ += v.size() * sizeof(float);
    return v;
  }

  // The product of `dims` must equal the number of floats, as nothing here compares them. ONNX
  // defines raw_data as little-endian, and the bytes are copied as they lie in memory.
  void add_init(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& data) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) t->add_dims(d);
    t->set_raw_data(std::string(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float)));
  }

  void add_i64_init(const std::string& name, const std::vector<int64_t>& data) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(static_cast<int64_t>(data.size()));
    t->set_raw_data(std::string(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(int64_t)));
  }

  // Appends a node and returns it, still owned by the graph, so that the caller can add
  // attributes. ONNX wants nodes in topological order; this holds because each layer names only
  // tensors of earlier layers or of nodes it has just added. An empty input name stands for an
  // omitted optional input.
  onnx::NodeProto* node(const std::string& op, const std::string& name, std::vector<std::string> ins,
                        const std::string& out) {
    auto* n = model_.mutable_graph()->add_node();
    n->set_op_type(op);
    n->set_name(name);
    for (auto& i : ins) n->add_input(i);
    n->add_output(out);
    return n;
  }

  static void ints(onnx::NodeProto* n, const std::string& name, const std::vector<int64_t>& v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t x : v) a->add_ints(x);
  }
  static void one_int(onnx::NodeProto* n, const std::string& name, int64_t v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
  static void one_float(onnx::NodeProto* n, const std::string& name, float v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(v);
  }
  static void one_text(onnx::NodeProto* n, const std::string& name, const std::string& v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(v);
  }

  static void add_value_info(onnx::ValueInfoProto* vi, const Layer& l) {
    vi->set_name(l.tensor);
    auto* tt = vi->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    // The batch size is fixed at 1, giving the order 1, C, H, W.
    for (int64_t d : {int64_t{1}, l.c, l.h, l.w}) tt->mutable_shape()->add_dim()->set_dim_value(d);
  }

  // Applies the layer's activation to `x` (`dflt` where the layer names none); returns the
  // tensor holding the result.
  std::string activation(const Options& o, const std::string& x, const std::string& name, const char* dflt) {
    std::string act = o.text("activation", dflt);
    // Linear adds no node, so the result stays in the tensor passed in. The other activations
    // return a new name, which is why callers must store the returned string and not `name`.
    if (act == "linear") return x;
    std::string out = name + "_" + act;
    if (act == "leaky") {
      // Alpha has to be written out, since the ONNX default for LeakyRelu is 0.01.
      one_float(node("LeakyRelu", out, {x}, out), "alpha", 0.1f);
    } else if (act == "relu") {
      node("Relu", out, {x}, out);
    } else if (act == "logistic") {
      node("Sigmoid", out, {x}, out);
    } else if (act == "tanh") {
      node("Tanh", out, {x}, out);
    } else if (act == "swish") {
      // Swish has no operator in this opset, so it is built as x * sigmoid(x). Mish below is
      // likewise x * tanh(softplus(x)). The helper tensors take suffixes of `out` to stay unique.
      node("Sigmoid", out + "_sigmoid", {x}, out + "_sigmoid");
      node("Mul", out, {x, out + "_sigmoid"}, out);
    } else if (act == "mish") {
      node("Softplus", out + "_softplus", {x}, out + "_softplus");
      node("Tanh", out + "_tanh", {out + "_softplus"}, out + "_tanh");
      node("Mul", out, {x, out + "_tanh"}, out);
    } else {
      VEXOLog::e(format("Unsupported activation '{}' in darknet layer {}!", {act, o.where()}));
    }
    return out;
  }

  // Checks the options, works out the output size, then reads the weights and emits Conv, an
  // optional BatchNormalization and the activation. The order of the reads is fixed by the file
  // and does not follow the order in which the initializers are added.
  Layer conv(const Options& o, const Layer& in, const std::string& name) {
    int64_t filters = o.num("filters", 1), size = o.num("size", 1), stride = o.num("stride", 1);
    int64_t groups = o.num("groups", 1);
    // A nonzero `pad` is a switch, not an amount: it selects half the kernel, 1 for size 3, and
    // makes `padding` ignored. Only without it does `padding` count, in pixels per side.
    int64_t pad = o.num("pad", 0) ? size / 2 : o.num("padding", 0);
    for (const char* key : {"stride_x", "stride_y"}) refuse_option(o, key, static_cast<double>(stride));
    refuse_option(o, "dilation", 1);
    for (const char* key : {"antialiasing", "binary", "xnor"}) refuse_option(o, key, 0);
    // A layer sharing another's weights reads none of its own from the file.
    if (o.find("share_index")) VEXOLog::e(format("Unsupported option 'share_index' in darknet layer {}!", {o.where()}));
    // The sign tests come first so that the remainders are never taken with `groups` at 0. This
    // must also precede the output size, which divides by `stride`.
    if (filters <= 0 || size <= 0 || stride <= 0 || groups <= 0 || pad < 0 || in.c % groups != 0 ||
        filters % groups != 0)
      VEXOLog::e(format("Invalid convolution parameters in darknet layer {}!", {o.where()}));
    const int64_t padded_h = checked_add(in.h, checked_mul(2, pad, o, "padding"), o, "padded height");
    const int64_t padded_w = checked_add(in.w, checked_mul(2, pad, o, "padding"), o, "padded width");
    // Rounds down as a convolution does: height 416 with size 3, stride 2 and pad 1 gives (418 -
    // 3) / 2 + 1 = 208. A kernel larger than the padded input could still yield a plausible
    // number, so the check below refuses it before the result is used.
    int64_t oh = (padded_h - size) / stride + 1, ow = (padded_w - size) / stride + 1;
    if (padded_h < size || padded_w < size)
      VEXOLog::e(format("The kernel of darknet layer {} is larger than its input!", {o.where()}));
    bool bn = o.num("batch_normalize", 0) != 0;
    // File order: biases, then with batch normalisation scales, means and variances, then the kernel.
    std::vector<float> bias = read_floats(filters);
    std::vector<float> scale, mean, var;
    if (bn) {
      scale = read_floats(filters);
      mean = read_floats(filters);
      var = read_floats(filters);
    }
    std::vector<int64_t> wdims{filters, in.c / groups, size, size};
    // The number of floats to read, with each product checked: 32 filters of size 3 over 3
    // channels take 32 * 3 * 9 = 864. With groups, each filter sees only in.c / groups channels.
    int64_t kernel = checked_mul(checked_mul(filters, in.c / groups, o, "kernel size"),
                                 checked_mul(size, size, o, "kernel size"), o, "kernel size");
    // The kernel comes last in the file, so this read must stay after the biases and the
    // normalisation values. The file's layout already matches the filter, channel, row, column
    // order ONNX expects, so nothing is transposed.
    add_init(name + "_conv_weights", wdims, read_floats(kernel));
    std::vector<std::string> ins{in.tensor, name + "_conv_weights"};
    // With normalisation the biases belong after it, so they become the bias input of
    // BatchNormalization and Conv gets none. Adding them to Conv as well would apply them twice.
    if (!bn) {
      add_init(name + "_conv_bias", {filters}, bias);
      ins.push_back(name + "_conv_bias");
    }
    std::string y = bn ? name + "_conv" : name;
    auto* n = node("Conv", y, ins, y);
    ints(n, "kernel_shape", {size, size});
    ints(n, "strides", {stride, stride});
    ints(n, "pads", {pad, pad, pad, pad});
    ints(n, "dilations", {1, 1});
    one_int(n, "group", groups);
    if (bn) {
      add_init(name + "_bn_scale", {filters}, scale);
      add_init(name + "_bn_bias", {filters}, bias);
      add_init(name + "_bn_mean", {filters}, mean);
      add_init(name + "_bn_var", {filters}, var);
      auto* b = node("BatchNormalization", name + "_bn",
                     {y, name + "_bn_scale", name + "_bn_bias", name + "_bn_mean", name + "_bn_var"}, name + "_bn");
      one_float(b, "epsilon", 1e-5f);
      y = name + "_bn";
    }
    // Darknet's convolution is logistic unless the layer says otherwise.
    return {activation(o, y, name, "logistic"), filters, oh, ow};
  }

  Layer maxpool(const Options& o, const Layer& in, const std::string& name) {
    // Darknet's defaults: a stride of 1, a size of the stride.
    int64_t stride = o.num("stride", 1), size = o.num("size", stride);
    // The default of size - 1 keeps the input size at stride 1: 13 with size 2 gives (13 + 1 - 2)
    // / 1 + 1 = 13. At size 2 and stride 2, 416 gives 415 / 2 + 1 = 208.
    int64_t padding = o.num("padding", size > 0 ? size - 1 : 0);  // size is refused below when not above 0
    for (const char* key : {"stride_x", "stride_y"}) refuse_option(o, key, static_cast<double>(stride));
    for (const char* key : {"maxpool_depth", "antialiasing"}) refuse_option(o, key, 0);
    if (size <= 0 || stride <= 0 || padding < 0)
      VEXOLog::e(format("Invalid maxpool parameters in darknet layer {}!", {o.where()}));
    const int64_t padded_h = checked_add(in.h, padding, o, "padded height");
    const int64_t padded_w = checked_add(in.w, padding, o, "padded width");
    if (padded_h < size || padded_w < size)
      VEXOLog::e(format("Invalid maxpool parameters in darknet layer {}!", {o.where()}));
    // Darknet pads by `padding` in total, the smaller half before.
    int64_t before = padding / 2, after = padding - before;
    auto* n = node("MaxPool", name, {in.tensor}, name);
    ints(n, "kernel_shape", {size, size});
    ints(n, "strides", {stride, stride});
    // ONNX lists all the begins, then all the ends. For size 2 the total of 1 splits into 0 before
    // and 1 after, so the extra row and column go at the bottom and right.
    ints(n, "pads", {before, before, after, after});
    return {name, in.c, (padded_h - size) / stride + 1, (padded_w - size) / stride + 1};
  }

  // Resolves a layer number against the layers built so far. With 10 of them, -1 is layer 9, -4 is
  // layer 6 and 8 is layer 8. Forward references fail because `layers` holds no later ones. The
  // result points into `layers` and must not be kept across a push_back.
  const Layer& ref(const Options& o, const std::vector<Layer>& layers, int64_t k, const std::string& key) {
    int64_t n = static_cast<int64_t>(layers.size());
    int64_t idx = k < 0 ? n + k : k;
    if (idx < 0 || idx >= n)
      VEXOLog::e(format("The {}={} of darknet layer {} refers to no earlier layer!",
                        {key, std::to_string(k), o.where()}));
    return layers[static_cast<size_t>(idx)];
  }

  // With one source and one group this emits no node and returns a copy of the source's record, so
  // later layers read the earlier tensor directly. Otherwise it adds a Slice per source, a Concat,
  // or both.
  Layer route(const Options& o, const std::vector<Layer>& layers, const std::string& name) {
    // Copies, because the group step below rewrites tensor and channel count, and the records of
    // the earlier layers must stay as they were.
    std::vector<Layer> srcs;
    for (int64_t k : o.nums("layers")) srcs.push_back(ref(o, layers, k, "layers"));
    if (srcs.empty()) VEXOLog::e(format("Missing 'layers' in darknet layer {}!", {o.where()}));
    int64_t groups = o.num("groups", 1), group_id = o.num("group_id", 0);
    if (groups != 1) {
      bool bad = groups <= 0 || group_id < 0 || group_id >= groups;
      for (const Layer& l : srcs) bad = bad || l.c % groups != 0;
      if (bad) VEXOLog::e(format("Invalid groups or group_id in darknet layer {}!", {o.where()}));
    }
    // Darknet takes the group of each routed layer, then joins them: with several layers
    // that is not the group of the joined channels.
    for (size_t i = 0; i < srcs.size() && groups != 1; ++i) {
      Layer& l = srcs[i];
      // Exact, as the channel count was checked to divide evenly. With 64 channels, groups=2 and
      // group_id=1, the share is 32 and the slice runs from 32 up to but not including 64 on axis
      // 1, the channels.
      int64_t share = l.c / groups;
      std::string sname = srcs.size() > 1 ? format("{}_slice{}", {name, std::to_string(i)}) : name + "_slice";
      add_i64_init(sname + "_starts", {group_id * share});
      add_i64_init(sname + "_ends", {(group_id + 1) * share});
      add_i64_init(sname + "_axes", {1});
      node("Slice", sname, {l.tensor, sname + "_starts", sname + "_ends", sname + "_axes"}, sname);
      l.tensor = sname;
      l.c = share;
    }
    Layer out = srcs[0];
    if (srcs.size() > 1) {
      std::vector<std::string> ins;
      out.c = 0;
      for (const Layer& l : srcs) {
        // Concat joins along channels only, so the other dimensions have to agree.
        if (l.h != srcs[0].h || l.w != srcs[0].w)
          VEXOLog::e(format("The layers routed by darknet layer {} differ in height or width!", {o.where()}));
        ins.push_back(l.tensor);
        out.c = checked_add(out.c, l.c, o, "channel count");
      }
      one_int(node("Concat", name, ins, name), "axis", 1);
      out.tensor = name;
    }
    return out;
  }

  // Adds the previous layer and the one named by `from`, then applies the activation. With 5
  // layers built, from=-3 adds layers 4 and 2.
  Layer shortcut(const Options& o, const std::vector<Layer>& layers, const std::string& name) {
    if (layers.empty()) VEXOLog::e(format("The darknet layer {} has no input layer!", {o.where()}));
    // Weighted sums read weights of their own, which would shift every later layer's.
    if (const std::string wt = o.text("weights_type", "none"); wt != "none")
      VEXOLog::e(format("Unsupported option 'weights_type={}' in darknet layer {}!", {wt, o.where()}));
    const Layer& a = layers.back();
    const Layer& b = ref(o, layers, o.num("from", -1), "from");
    // ONNX Add would broadcast some unequal shapes, such as one channel against many, so the
    // shapes are compared here instead of being left to the operator.
    if (a.c != b.c || a.h != b.h || a.w != b.w)
      VEXOLog::e(format("The shapes added by darknet layer {} differ!", {o.where()}));
    node("Add", name, {a.tensor, b.tensor}, name);
    return {activation(o, name, name, "linear"), a.c, a.h, a.w};
  }

  Layer upsample(const Options& o, const Layer& in, const std::string& name) {
    int64_t s = o.num("stride", 2);
    if (s <= 0) VEXOLog::e(format("Invalid stride in darknet layer {}!", {o.where()}));
    refuse_option(o, "scale", 1);
    // Resize takes one factor per dimension: batch and channels keep theirs, height and width grow
    // by `s`. A 13 x 13 input with stride 2 becomes 26 x 26. The empty second input is the
    // optional region, which is left out.
    add_init(name + "_scales", {4}, {1.f, 1.f, static_cast<float>(s), static_cast<float>(s)});
    auto* n = node("Resize", name, {in.tensor, "", name + "_scales"}, name);
    one_text(n, "mode", "nearest");
    return {name, in.c, checked_mul(in.h, s, o, "output height"), checked_mul(in.w, s, o, "output width")};
  }
};

std::string read_file(const std::string& path, const char* what) {
  refuse_non_regular_file(path);  // a FIFO would hang the read
  // A directory opens as a stream that reads nothing, which would pass for an empty file.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    VEXOLog::e(format("Cannot read the darknet {} {}: it is a directory!", {what, pytext::repr(path)}));
  std::ifstream f(path, std::ios::binary);
  if (!f) VEXOLog::e(format("Cannot read the darknet {} {}!", {what, pytext::repr(path)}));
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// Splits the text into sections, keeping their order and that of their options, since layers are
// found by position. Values stay as text and are interpreted only when a layer asks for them.
std::vector<Section> parse_cfg_text(const std::string& content) {
  std::vector<Section> out;
  std::stringstream ss(content);
  std::string line;
  size_t lineno = 0;
  while (std::getline(ss, line)) {
    ++lineno;
    line = trim(line);
    // Comments count only at the start of a line. In "size=3 # note" the note becomes part of the
    // value, and `num` then refuses it.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // The length test refuses "[]", which would give a section without a type.
      if (line.back() != ']' || line.size() < 3)
        VEXOLog::e(format("Invalid section header {} at line {} of the darknet cfg!",
                          {pytext::repr(line), std::to_string(lineno)}));
      out.push_back({trim(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    size_t eq = line.find('=');
    // Options before the first header are refused too, as there is no section to attach them to.
    if (eq == std::string::npos || out.empty())
      VEXOLog::e(format("Invalid line {} at line {} of the darknet cfg!", {pytext::repr(line), std::to_string(lineno)}));
    // Splits at the first '=', so a value may itself contain that character.
    out.back().options.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return out;
}

std::vector<Section> parse_cfg_file(const std::string& path) { return parse_cfg_text(read_file(path, "cfg file")); }

Converted build_onnx(const std::vector<Section>& sections, const std::string& weights) {
  return Builder(weights).run(sections);
}

Converted build_onnx_from_file(const std::vector<Section>& sections, const std::string& weights_path) {
  // The string returned by `read_file` is a temporary that lives until this whole call ends, which
  // covers the reference the builder keeps. The finished model holds its own copies of the
  // weights.
  return build_onnx(sections, read_file(weights_path, "weights file"));
}

}  // namespace vexo::darknet
