/*
 * Writes quantisation parameters from an annotation table into an ONNX graph, as named parameter
 * tensors, tensor annotations and readable text in the nodes' doc strings. `add_quant_to_ir`
 * drives the work: it edits the table first, through the caller's hooks and its own float
 * adjustments, then turns the entries into annotations and parameter tensors held outside the
 * graph, and after that updates the graph. An annotation holds short literals such as the dtype
 * directly, but refers to tensors by name, and `QuantParams` links those names back to values when
 * the text is printed. `annot_tab_from` builds the table from the simpler `QuantTab`. The order
 * matters, because later steps read what earlier ones left in the table, and the node texts need
 * the finished annotation map.
 */
#include "api/node_kit/quant_annotation.h"

#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "api/calib_kit/fake_tensor.h"
#include "base/addon_kind/float_convert.h"
#include "common/error.h"
#include "common/pytext.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {

namespace {

// ---- formal input and output names ----

using Names = std::vector<std::string>;
// A name's position is the operand's slot in the node, so reordering a list relabels the printed
// operands. Slots past the end of a list get a generic label in `get_io_type`.
struct IoPair {
  Names in, out;
};
// When `by_opset` has elements, `get_io_type` ignores `pair` and looks only in `by_opset`.
struct IoEntry {
  IoPair pair;
  // BatchNormalization only: the pairs of opsets 12 and 15.
  std::vector<std::pair<int64_t, IoPair>> by_opset;
};

// The table is a function-local static, so it is built once, on the first call, and is only read
// afterwards. Operators without a row still work: they get generic labels.
const std::unordered_map<std::string, IoEntry>& io_types() {
  static const std::unordered_map<std::string, IoEntry> table = [] {
    std::unordered_map<std::string, IoEntry> t;
    auto row = [&t](Names in, Names out, std::initializer_list<const char*> ops) {
      // Assignment by key means that a later row naming the same operator would replace the
      // earlier one without any error.
      for (const char* op : ops) t[op] = IoEntry{{in, out}, {}};
    };
    row({"input"}, {"output"},
        {"Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "Bernoulli", "Cast", "ConstantOfShape", "Cos", "Cosh",
         "DepthToSpace", "Erf", "Exp", "EyeLike", "Flatten", "Hardmax", "Identity", "Log", "LogSoftmax",
         "LpNormalization", "Multinomial", "Optional", "OptionalGetElement", "OptionalHasElement", "RandomNormalLike",
         "RandomUniformLike", "Shrink", "Sign", "Sin", "Sinh", "Softmax", "Softplus", "Softsign", "SpaceToDepth", "Tan",
         "Tanh"});
    row({"X"}, {"Y"},
        {"Abs", "AveragePool", "Ceil", "Celu", "Det", "Elu", "Floor", "GlobalAveragePool", "GlobalLpPool",
         "GlobalMaxPool", "HardSigmoid", "HardSwish", "IsInf", "IsNaN", "LeakyRelu", "LpPool", "LRN",
         "MeanVarianceNormalization", "Neg", "NonZero", "Not", "Reciprocal", "Relu", "Round", "Selu", "Sigmoid", "Sqrt",
         "StringNormalizer", "TfIdfVectorizer", "ThresholdedRelu"});
    row({"A", "B"}, {"C"},
        {"Add", "And", "Div", "Equal", "Greater", "GreaterOrEqual", "Less", "LessOrEqual", "Mod", "Mul", "Or", "Sub",
         "Xor"});
    row({"data", "axes"}, {"reduced"},
        {"ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceMax", "ReduceMean", "ReduceMin",
         "ReduceProd", "ReduceSum", "ReduceSumSquare"});
    row({}, {"output"}, {"Constant", "RandomNormal", "RandomUniform", "SequenceEmpty"});
    row({"X", "W", "B"}, {"Y"}, {"Conv", "ConvTranspose", "exStandardize"});
    row({"data", "indices"}, {"output"}, {"Gather", "GatherElements", "GatherND"});
    row({"data"}, {"reduced"}, {"ArgMax", "ArgMin"});
    row({"X", "Y"}, {"Z"}, {"BitShift", "Pow"});
    row({"A", "B", "C"}, {"Y"}, {"exDotProduct", "Gemm"});
    row({"X", "W", "R", "B", "sequence_lens", "initial_h"}, {"Y", "Y_h"}, {"GRU", "RNN"});
    row({"data", "indices", "updates"}, {"output"}, {"ScatterElements", "ScatterND"});
    row({"input", "target_type"}, {"output"}, {"CastLike"});
    row({"input", "min", "max"}, {"output"}, {"Clip"});
    row({"input", "condition"}, {"output"}, {"Compress"});
    row({"input_sequence"}, {"concat_result"}, {"ConcatFromSequence"});
    row({"x", "w", "x_zero_point", "w_zero_point"}, {"y"}, {"ConvInteger"});
    row({"x", "axis"}, {"y"}, {"CumSum"});
    row({"x", "x_scale", "x_zero_point"}, {"y"}, {"DequantizeLinear"});
    row({"data", "ratio", "training_mode"}, {"output", "mask"}, {"Dropout"});
    row({"x"}, {"y", "y_scale", "y_zero_point"}, {"DynamicQuantizeLinear"});
    row({"input", "shape"}, {"output"}, {"Expand"});
    row({"input", "scale", "B"}, {"output"}, {"InstanceNormalization"});
    row({"X", "Scale", "B"}, {"Y", "Mean", "InvStdDev"}, {"LayerNormalization"});
    row({"M", "cond", "v_initial"}, {"v_final_and_scan_outputs"}, {"Loop"});
    row({"X", "W", "R", "B", "sequence_lens", "initial_h", "initial_c", "P"}, {"Y", "Y_h", "Y_c"}, {"LSTM"});
    row({"A", "B"}, {"Y"}, {"MatMul"});
    row({"A", "B", "a_zero_point", "b_zero_point"}, {"Y"}, {"MatMulInteger"});
    row({"X"}, {"Y", "Indices"}, {"MaxPool"});
    row({"X", "rois"}, {"Y"}, {"MaxRoiPool"});
    row({"X", "I", "output_shape"}, {"output"}, {"MaxUnpool"});
    row({"input", "target", "weight"}, {"loss"}, {"NegativeLogLikelihoodLoss"});
    row({"boxes", "scores", "max_output_boxes_per_class", "iou_threshold", "score_threshold"}, {"selected_indices"},
        {"NonMaxSuppression"});
    row({"indices", "depth", "values"}, {"output"}, {"OneHot"});
    row({"data", "pads", "constant_value"}, {"output"}, {"Pad"});
    row({"X", "slope"}, {"Y"}, {"PRelu"});
    row({"x", "x_scale", "x_zero_point", "w", "w_scale", "w_zero_point", "y_scale", "y_zero_point", "B"}, {"y"},
        {"QLinearConv"});
    row({"a", "a_scale", "a_zero_point", "b", "b_scale", "b_zero_point", "y_scale", "y_zero_point"}, {"y"},
        {"QLinearMatMul"});
    row({"x", "y_scale", "y_zero_point"}, {"y"}, {"QuantizeLinear"});
    row({"start", "limit", "delta"}, {"output"}, {"Range"});
    row({"data", "shape"}, {"reshaped"}, {"Reshape"});
    row({"X", "roi", "scales", "sizes"}, {"Y"}, {"Resize"});
    row({"input", "sequence_lens"}, {"Y"}, {"ReverseSequence"});
    row({"X", "rois", "batch_indices"}, {"Y"}, {"RoiAlign"});
    row({"input_sequence", "position"}, {"tensor"}, {"SequenceAt"});
    row({"input_sequence", "position"}, {"output_sequence"}, {"SequenceErase"});
    row({"input_sequence", "tensor", "position"}, {"output_sequence"}, {"SequenceInsert"});
    row({"input_sequence"}, {"length"}, {"SequenceLength"});
    row({"data"}, {"shape"}, {"Shape"});
    row({"data"}, {"size"}, {"Size"});
    row({"data", "starts", "ends", "axes", "steps"}, {"output"}, {"Slice"});
    row({"scores", "labels", "weights"}, {"output", "log_prob"}, {"SoftmaxCrossEntropyLoss"});
    row({"data", "axes"}, {"squeezed"}, {"Squeeze"});
    row({"input", "repeats"}, {"output"}, {"Tile"});
    row({"X", "K"}, {"Values", "Indices"}, {"TopK"});
    row({"data"}, {"transposed"}, {"Transpose"});
    row({"input", "k"}, {"output"}, {"Trilu"});
    row({"X"}, {"Y", "indices", "inverse_indices", "counts"}, {"Unique"});
    row({"data", "axes"}, {"expanded"}, {"Unsqueeze"});
    row({"condition", "X", "Y"}, {"output"}, {"Where"});
    // The versions are matched exactly, not as "from this opset on". Input 3 is labelled "mean" at
    // opset 12 and "input_mean" at opset 15, while opset 13 matches neither and gets the generic
    // "X3".
    t["BatchNormalization"] = IoEntry{
        {},
        {{12, {{"X", "scale", "B", "mean", "var"}, {"Y", "mean", "var", "saved_mean", "saved_var"}}},
         {15, {{"X", "scale", "B", "input_mean", "input_var"}, {"Y", "running_mean", "running_var"}}}}};
    return t;
  }();
  return table;
}

// ---- number texts ----

// Python's "{:.7f}": glibc prints the exact binary value rounded half to even.
std::string fixed7(double v) {
  // Handled before `snprintf` because the C library may print a negative NaN as "-nan", whereas
  // Python prints "nan" whatever the sign.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The longest result is that of the most negative double: a sign, 309 digits, the point, 7
  // decimals and the terminating null, 319 characters in all, so nothing is cut off.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.7f", v);
  return buf;
}

// Element i in its ordinary text form, as Python's "{}" gives it for a NumPy scalar:
// narrow floats are widened to double first, so float16 0.1 shows as 0.0999755859375.
std::string element_text(const Tensor& t, int64_t i) {
  const auto k = static_cast<size_t>(i);
  switch (t.dtype()) {
    case DType::BOOL: return t.data<bool>()[k] ? "True" : "False";
    case DType::INT8: return std::to_string(t.data<int8_t>()[k]);
    case DType::UINT8: return std::to_string(t.data<uint8_t>()[k]);
    case DType::INT16: return std::to_string(t.data<int16_t>()[k]);
    case DType::UINT16: return std::to_string(t.data<uint16_t>()[k]);
    case DType::INT32: return std::to_string(t.data<int32_t>()[k]);
    case DType::UINT32: return std::to_string(t.data<uint32_t>()[k]);
    case DType::INT64: return std::to_string(t.data<int64_t>()[k]);
    case DType::UINT64: return std::to_string(t.data<uint64_t>()[k]);
    case DType::DOUBLE: return pytext::repr(t.data<double>()[k]);
    case DType::FLOAT: return pytext::repr(static_cast<double>(t.data<float>()[k]));
    case DType::FLOAT16: return pytext::repr(static_cast<double>(addon::half_to_float(t.data<uint16_t>()[k])));
    case DType::BFLOAT16:
      return pytext::repr(static_cast<double>(addon::bfloat16_to_float(t.data<uint16_t>()[k])));
    default: {
      // This converts the whole tensor to read one element. The cost stays bounded because
      // `first_last` asks for at most two elements.
      std::vector<double> all = addon::to_doubles(t, "a quantisation parameter");
      return pytext::repr(all[k]);
    }
  }
}

// "[first, ..., last]", "[first, last]" or "only", each element through `one`.
template <class One>
std::string first_last(int64_t n, One one) {
  // `n` must be at least 1, so callers deal with empty data before coming here. One element prints
  // bare, two print as "[a, b]", and three or more as "[a, ..., z]", with the middle ones never
  // formatted.
  if (n == 1) return one(0);
  // Built by append: GCC 12 warns (wrongly) about chains of + on temporaries.
  std::string out = "[";
  out.append(one(0)).append(", ");
  if (n > 2) out.append("..., ");
  return out.append(one(n - 1)).append("]");
}

// float32 values get seven fixed decimals and other types their ordinary text: a float32 scale of
// 0.5, 0.25, 0.125 prints as "[0.5000000, ..., 0.1250000]", and int32 zero points 0, 0 as "[0,
// 0]". An empty tensor gives empty text, which also keeps `first_last` from being called with zero
// elements.
std::string param_text(const Tensor& a) {
  if (a.numel() == 0) return "";
  if (a.dtype() == DType::FLOAT) {
    const float* v = a.data<float>();
    return first_last(a.numel(), [v](int64_t i) { return fixed7(static_cast<double>(v[static_cast<size_t>(i)])); });
  }
  return first_last(a.numel(), [&a](int64_t i) { return element_text(a, i); });
}

// The requantisation fields in the order the text shows them; qmode_mean and qmode_std
// never appear.
constexpr const char* qmode_shown[] = {"qmode",           "qmode_dtype",       "qmode_scale",  "qmode_zero_point",
                                       "qmode_op_name",   "qmode_multipliers", "qmode_shifts", "qmode_offsets"};

// ---- the table's fields ----

[[noreturn]] void missing(const char* key) { throw KeyError(key); }

// Turns an absent field into a `KeyError` carrying the field's name. The result refers to the
// tensor inside the optional, so it must not be used after that field has been assigned again.
const Tensor& need(const std::optional<Tensor>& v, const char* key) {
  if (!v) missing(key);
  return *v;
}

bool present_nonempty(const std::optional<Tensor>& v) { return v && v->numel() > 0; }

// A one-element array holding the smallest (or largest) element, the first of equals, in
// the array's own type; compared as Python's min and max compare (NaN never wins).
Tensor extreme(const Tensor& t, bool smallest) {
  // The doubles serve only for comparing; the result is copied from the original bytes, so the
  // element is never converted. `t` must have at least one element.
  std::vector<double> v = addon::to_doubles(t, "a quantisation range");
  // The search starts from element 0 and replaces it only on a strict comparison, which is what
  // keeps the first of equal values. Comparisons with NaN are false, so a NaN at a later index is
  // passed over, while one at index 0 stays.
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (smallest ? v[i] < v[best] : v[i] > v[best]) best = i;
  const size_t item = t.itemsize();
  // The offset is in bytes: element 2 of a 4-byte type starts at byte 8.
  return Tensor::from_bytes(t.dtype(), {1}, t.bytes() + best * item, item);
}

std::vector<float> floats_of(const Tensor& t, const char* what) { return addon::to_floats(t, what); }

// Every tensor name the graph uses, for making parameter names unique.
std::unordered_set<std::string> tensor_names(const IRGraph& ir) {
  std::unordered_set<std::string> names;
  for (const auto& [name, _] : ir.operands) names.insert(name);
  for (const auto& [name, _] : ir.consts) names.insert(name);
  // The proto is scanned as well as the IR's own maps, because the new parameters become graph
  // inputs and initializers, where a repeated name would refer to two different tensors.
  const onnx::GraphProto& g = *ir.graph;
  for (const auto& v : g.input()) names.insert(v.name());
  for (const auto& v : g.output()) names.insert(v.name());
  for (const auto& v : g.value_info()) names.insert(v.name());
  for (const auto& t : g.initializer()) names.insert(t.name());
  for (const auto& n : g.node()) {
    for (const auto& s : n.input()) names.insert(s);
    for (const auto& s : n.output()) names.insert(s);
  }
  return names;
}

// A pass that was switched on but has no function is an error rather than a silent skip. `name` is
// used only in the message.
void run_hook(const std::function<void(AnnotTab&)>& hook, AnnotTab& tab, const char* name) {
  if (!hook) throw Error(std::string("add_quant_to_ir: the pass '") + name + "' was not given");
  hook(tab);
}

}  // namespace

onnx::StringStringEntryProto _make_ssentry(const std::string& key, const std::string& value) {
  onnx::StringStringEntryProto entry;
  entry.set_key(key);
  entry.set_value(value);
  return entry;
}

// Registers one parameter in three places under the same name: its declaration in `iinfos`, its
// data in `ivalues` and the tensor itself in `tquant_map`. The returned entry holds only that
// name, not the value. `pname` must be new to `params`, since a repeat would overwrite the map
// element but still append a second declaration and initializer.
onnx::StringStringEntryProto _make_quant_ssentry(const std::string& name, const std::string& key,
                                                 const Tensor& tensor, QuantParams& params,
                                                 const std::optional<std::string>& param_name) {
  const std::string pname = param_name ? *param_name : pytext::format("{}_quant_{}", {name, key});
  Tensor arr;
  // 64-bit inputs are narrowed here, so the text printed later shows the stored float32 or int32
  // value and not the one in the table.
  if (tensor.dtype() == DType::DOUBLE) {
    std::vector<float> v(static_cast<size_t>(tensor.numel()));
    const double* src = tensor.data<double>();
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(src[i]);
    arr = Tensor(tensor.shape(), v);
  } else if (tensor.dtype() == DType::INT64) {
    // Low 32 bits, as NumPy's unchecked cast gives them.
    std::vector<int32_t> v(static_cast<size_t>(tensor.numel()));
    const int64_t* src = tensor.data<int64_t>();
    // For example, 4294967301, which is 2^32 + 5, is stored as 5. Values within the int32 range
    // are unchanged.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(src[i]);
    arr = Tensor(tensor.shape(), v);
  } else {
    require_supported(tensor.dtype(), "a quantisation parameter");
    arr = tensor.clone();
  }
  onnx::ValueInfoProto info;
  info.set_name(pname);
  auto* tt = info.mutable_type()->mutable_tensor_type();
  // The plain cast relies on the `DType` enumerators having the same numbers as ONNX's element
  // type codes.
  tt->set_elem_type(static_cast<int32_t>(arr.dtype()));
  auto* shape = tt->mutable_shape();  // present for a scalar too
  for (int64_t d : arr.shape()) shape->add_dim()->set_dim_value(d);
  onnx::TensorProto proto = tensor_to_proto(arr, pname, false);

  params.iinfos.push_back(std::move(info));
  params.ivalues.push_back(std::move(proto));
  // `arr` is moved last, because the declared type, the shape and the initializer above are all
  // read from it.
  params.tquant_map[pname] = std::move(arr);
  return _make_ssentry(key, pname);
}

// Gives the label printed before an operand's block. Input 1 of Conv gives "W: ". Concat has no
// row, so its inputs 0 and 2 give "X: " and "X2: ". The same fallback serves slots beyond the
// listed names, such as input 3 of Loop, which gives "X3: ".
std::string get_io_type(const std::string& op_type, bool is_input, int64_t idx, int64_t opset) {
  const auto& table = io_types();
  if (auto it = table.find(op_type); it != table.end()) {
    const IoPair* pair = &it->second.pair;
    if (!it->second.by_opset.empty()) {
      // Cleared so that an opset without its own list leads to the generic label instead of to the
      // empty `pair`.
      pair = nullptr;
      for (const auto& [version, p] : it->second.by_opset)
        if (version == opset) pair = &p;
    }
    if (pair) {
      const Names& names = is_input ? pair->in : pair->out;
      if (idx >= 0 && static_cast<size_t>(idx) < names.size()) return names[static_cast<size_t>(idx)] + ": ";
    }
  }
  return std::string(is_input ? "X" : "Y") + (idx > 0 ? std::to_string(idx) : "") + ": ";
}

// Builds the text block for one tensor: the annotation's entries in their stored order, then the
// requantisation fields.
std::string _annotation_to_string(const onnx::TensorAnnotation& annotation,
                                  const ordered_map<std::string, Tensor>& tquant_map, const AnnotPar& par) {
  std::string out = annotation.tensor_name() + " {\n";
  for (const auto& entry : annotation.quant_parameter_tensor_names()) {
    auto it = tquant_map.find(entry.value());
    // Literals and tensor references share one string field, and the lookup tells them apart: a
    // value found in `tquant_map` is printed as numbers, anything else, such as a dtype, is
    // printed as it stands.
    const std::string value = it == tquant_map.end() ? entry.value() : param_text(it->second);
    out.append("--> ").append(entry.key()).append(": ").append(value).append("\n");
  }
  // The outer loop runs over the fixed list, so the order of the text does not depend on the order
  // in which `par.qmode` was filled.
  for (const char* field : qmode_shown) {
    for (const auto& [name, value] : par.qmode) {
      if (name != field) continue;
      std::string text;
      if (const auto* s = std::get_if<std::string>(&value)) {
        text = *s;
      } else {
        const auto& nums = std::get<std::vector<double>>(value);
        // `first_last` needs at least one element, so an empty list leaves `text` empty and its
        // line is left out below. The annotation entries above differ: they keep their line even
        // when the value is empty.
        if (!nums.empty()) text = first_last(static_cast<int64_t>(nums.size()), [&nums](int64_t i) {
            return fixed7(nums[static_cast<size_t>(i)]);
          });
      }
      if (!text.empty()) out.append("--> ").append(field).append(": ").append(text).append("\n");
    }
  }
  return out + "}\n";
}

std::string _annotation_to_string(const onnx::TensorAnnotation& annotation,
                                  const ordered_map<std::string, Tensor>& tquant_map, const AnnotTab& quant_tab) {
  auto it = quant_tab.find(annotation.tensor_name());
  // The annotation's tensor must have its own entry in the table, because the requantisation
  // fields come from there and not from the annotation.
  if (it == quant_tab.end()) throw KeyError(annotation.tensor_name());
  return _annotation_to_string(annotation, tquant_map, it->second);
}

// Edits `quant_tab` in place and marks the fields it changes itself in `edited`. Fields are
// checked only when a step needs them, and a missing one throws `KeyError`. Steps 1 to 3 have
// already altered the table if a later step throws.
void add_quant_to_ir(IRGraph& ir, AnnotTab& quant_tab, const AnnotOptions& options, const AnnotHooks& hooks) {
  if (!ir.graph) throw Error("add_quant_to_ir: the graph holds no model");

  // 1. Clean-up passes at the model's inputs and outputs.
  if (options.rm_dataconvert) run_hook(hooks.remove_dataconvert, quant_tab, "_remove_dataconvert");
  if (options.rm_reshape) run_hook(hooks.remove_reshape, quant_tab, "_remove_reshape");
  if (options.clip_to_relu) run_hook(hooks.clip_to_relu, quant_tab, "_clip_to_relu");

  // 2. The compiler takes float inputs as float16, and float constants per layer.
  if (options.adjust_float) {
    const std::unordered_set<std::string> inputs(ir.inputs.begin(), ir.inputs.end());
    for (auto it = quant_tab.begin(); it != quant_tab.end(); ++it) {
      const std::string& name = it->first;
      AnnotPar& par = it.value();
      if (inputs.count(name)) {
        // The dtype is demanded only of graph inputs and constants; other entries may lack it
        // without an error in this step.
        if (!par.dtype) missing("dtype");
        if (*par.dtype == "float32") {
          par.dtype = "float16";
          par.edited |= AnnotPar::DTYPE;
        }
      }
      // The input case above does not end the iteration, so a name that is both a graph input and
      // a constant goes on with its dtype already changed to float16, which the test below
      // accepts.
      if (!ir.consts.count(name)) continue;
      if (!par.dtype) missing("dtype");
      const std::string& dt = *par.dtype;
      if (dt != "float16" && dt != "bfloat16" && dt != "tfloat32" && dt != "float32") continue;
      if (!par.qmethod) missing("qmethod");
      if (*par.qmethod != "channel") continue;
      par.qmethod = "layer";
      par.edited |= AnnotPar::QMETHOD;
      // Per-channel ranges shrink to a single range covering every channel: minima -1, -3, -2 with
      // maxima 1, 2, 4 become -3 and 4. A zero-dimensional range is already a single value and is
      // left alone.
      if (par.min && par.min->ndim() > 0 && par.min->numel() > 0) {
        Tensor lo = extreme(*par.min, true);
        // Both ends are worked out before either is stored, so a missing `max` throws while `min`
        // still has its old value.
        Tensor hi = extreme(need(par.max, "max"), false);
        par.min = std::move(lo);
        par.max = std::move(hi);
        par.edited |= AnnotPar::MIN | AnnotPar::MAX;
      }
      // The original range follows the same rule but is tested separately, since an entry may have
      // either range without the other.
      if (par.ori_min && par.ori_min->ndim() > 0 && par.ori_min->numel() > 0) {
        Tensor lo = extreme(*par.ori_min, true);
        Tensor hi = extreme(need(par.ori_max, "ori_max"), false);
        par.ori_min = std::move(lo);
        par.ori_max = std::move(hi);
        par.edited |= AnnotPar::ORI_MIN | AnnotPar::ORI_MAX;
      }
    }
  }

  // 3. Weights as integer codes.
  if (options.is_qcoeff) run_hook(hooks.qcoeff_weight, quant_tab, "qcoeff_weight");

  // 4. Annotations and parameter tensors, built aside: the graph gets all of them or none.
  QuantParams params;
  ordered_map<std::string, onnx::TensorAnnotation> tannotation_map;
  // Taken once, before any parameter is added. Names created during this run are found through
  // `params.tquant_map` instead, which is why the loop below tests both.
  std::unordered_set<std::string> taken = tensor_names(ir);
  auto param_entry = [&](const std::string& name, const char* key, const Tensor& value) {
    // A name the graph already uses would join two tensors: "+" after the tensor name
    // until free, so the "_quant_<key>" suffix stays.
    std::string base = name;
    std::string pname = pytext::format("{}_quant_{}", {base, key});
    // For tensor "w" and key "scale", "w_quant_scale" is tried first, then "w+_quant_scale", then
    // "w++_quant_scale".
    while (taken.count(pname) || params.tquant_map.count(pname)) {
      base += '+';
      pname = pytext::format("{}_quant_{}", {base, key});
    }
    return _make_quant_ssentry(name, key, value, params, pname);
  };
  // Every table entry gets an annotation, even one with neither a scale nor shapes, whose entry
  // list is then empty.
  for (auto it = quant_tab.begin(); it != quant_tab.end(); ++it) {
    const std::string& name = it->first;
    AnnotPar& par = it.value();
    std::vector<onnx::StringStringEntryProto> entries;
    // Once dtype and scale are both present, the zero point, min and max become mandatory and
    // throw if absent. Without one of the two, the whole group is left out.
    if (par.dtype && par.scale) {
      entries.push_back(_make_ssentry("dtype", *par.dtype));
      if (!par.qmethod) {
        // The method is inferred from the number of scales: 0 or 1 gives "layer", 64 gives
        // "channel". It is written back to the table because step 6 reads it there.
        par.qmethod = par.scale->numel() < 2 ? "layer" : "channel";
        par.edited |= AnnotPar::QMETHOD;
      }
      entries.push_back(_make_ssentry("qmethod", *par.qmethod));
      if (par.qcoeff) entries.push_back(_make_ssentry("qcoeff", *par.qcoeff));
      // Tensors in the order scale, zero_point, min, max; entries list min and max first.
      onnx::StringStringEntryProto e_scale = param_entry(name, "scale", *par.scale);
      onnx::StringStringEntryProto e_zp = param_entry(name, "zero_point", need(par.zero_point, "zero_point"));
      entries.push_back(param_entry(name, "min", need(par.min, "min")));
      entries.push_back(param_entry(name, "max", need(par.max, "max")));
      entries.push_back(std::move(e_scale));
      entries.push_back(std::move(e_zp));
      // The original range is optional and goes in only as a pair; if either end is absent or
      // empty, both are left out without an error.
      if (present_nonempty(par.ori_min) && present_nonempty(par.ori_max)) {
        entries.push_back(param_entry(name, "ori_min", *par.ori_min));
        entries.push_back(param_entry(name, "ori_max", *par.ori_max));
      }
    }
    // Independent of the dtype and scale test, so a tensor that has only shapes still gets this
    // entry.
    if (par.shapes) entries.push_back(param_entry(name, "shapes", *par.shapes));
    onnx::TensorAnnotation annotation;
    annotation.set_tensor_name(name);
    for (auto& e : entries) *annotation.add_quant_parameter_tensor_names() = std::move(e);
    tannotation_map[name] = std::move(annotation);
  }

  // 5. Graph update.
  onnx::GraphProto& g = *ir.graph;
  g.mutable_input()->Reserve(g.input_size() + static_cast<int>(params.iinfos.size()));
  g.mutable_initializer()->Reserve(g.initializer_size() + static_cast<int>(params.ivalues.size()));
  g.mutable_quantization_annotation()->Reserve(g.quantization_annotation_size() +
                                               static_cast<int>(tannotation_map.size()));
  // A parameter becomes both a graph input and an initializer of the same name, which in ONNX
  // makes the initializer that input's default value. Both lists can be moved from, as nothing
  // reads them afterwards.
  for (auto& v : params.iinfos) *g.add_input() = std::move(v);
  for (auto& t : params.ivalues) *g.add_initializer() = std::move(t);
  // Copied, not moved, because step 7 still prints from `tannotation_map`.
  for (auto& [_, a] : tannotation_map) *g.add_quantization_annotation() = a;

  // 6. Weights the gradient-descent quantiser left as codes become real values again, at
  // each use with that consumer's layout of scale and zero point.
  for (const onnx::NodeProto& node : *ir.node) {
    for (const std::string& inp : node.input()) {
      if (!ir.consts.count(inp)) continue;
      auto it = quant_tab.find(inp);
      // Only constants whose entry carries integer codes are converted; other inputs keep their
      // present values.
      if (it == quant_tab.end() || !it->second.w_int) continue;
      const AnnotPar& par = it->second;
      const Tensor& scale = need(par.scale, "scale");
      const Tensor& zp = need(par.zero_point, "zero_point");
      QPar qpar;
      qpar.name = inp;
      qpar.dtype = par.dtype.value_or("");
      if (!par.qmethod) missing("qmethod");
      qpar.qmethod = *par.qmethod;
      qpar.shape = par.shape;
      // The adjusted pair stays local to this use, so the table and the parameter tensors already
      // added keep the stored layout of scale and zero point.
      AdjustedScaleZp sz = _adjust_scale_zp(ShapedParam{floats_of(scale, "scale"), scale.shape()},
                                            ShapedParam{floats_of(zp, "zero_point"), zp.shape()}, qpar, inp,
                                            nullptr, &node, &ir);
      // Every use starts again from `w_int`, so a weight shared by two nodes is not scaled twice.
      ir.set_const(inp, w_from_codes(*par.w_int, sz));
    }
  }

  // 7. Node texts, all worked out before the first is appended.
  std::unordered_map<std::string, std::string> blocks;
  // Caches the block per tensor, since one tensor may be the output of one node and the input of
  // several others. The returned reference stays valid as the cache grows, because `unordered_map`
  // does not move its elements when it rehashes.
  auto block = [&](const std::string& name) -> const std::string& {
    auto it = blocks.find(name);
    if (it == blocks.end())
      it = blocks.emplace(name, _annotation_to_string(tannotation_map.at(name), params.tquant_map, quant_tab.at(name)))
               .first;
    return it->second;
  };
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(ir.node->size()));
  for (const onnx::NodeProto& node : *ir.node) {
    std::string text;
    // Tensors without an annotation are skipped but still count as slots, so a Conv with only its
    // third input annotated prints that one as "B: ".
    for (int i = 0; i < node.input_size(); ++i)
      if (tannotation_map.count(node.input(i)))
        text += get_io_type(node.op_type(), true, i, ir.opset) + block(node.input(i));
    for (const auto& attr : node.attribute()) {
      // The `rfind` call with position 0 is a prefix test. A string attribute whose name starts
      // with "q_" is treated as holding a tensor name, and its block is headed by the attribute's
      // name instead of an operand label.
      if (attr.type() != onnx::AttributeProto::STRING || attr.name().rfind("q_", 0) != 0) continue;
      if (tannotation_map.count(attr.s())) text += attr.name() + ": " + block(attr.s());
    }
    // Written for every node, even without annotated tensors, so the line always divides the input
    // part from the output part.
    text += "------------------------\n";
    for (int i = 0; i < node.output_size(); ++i)
      if (tannotation_map.count(node.output(i)))
        text += get_io_type(node.op_type(), false, i, ir.opset) + block(node.output(i));
    texts.push_back(std::move(text));
  }
  // `texts` has one string per node in node order, so index `k` matches in both. Appending keeps
  // the existing doc string, which also means a second run adds its text after the first. Since
  // all the texts already exist here, an error while building them leaves every doc string as it
  // was.
  for (int k = 0; k < ir.node->size(); ++k) ir.node->Mutable(k)->mutable_doc_string()->append(texts[static_cast<size_t>(k)]);
}

// Converts a `QuantTab` into the table that `add_quant_to_ir` edits. `shapes` and `w_int` are not
// filled in, so steps that depend on them have nothing to do unless a hook sets them.
AnnotTab annot_tab_from(const QuantTab& tab) {
  // The results are one-dimensional even for one value, with shape {1}, and an empty vector gives
  // shape {0}, not an absent field. They stay float64 and int64 here; `_make_quant_ssentry`
  // narrows them when they are written out.
  auto reals = [](const std::vector<double>& v) { return Tensor(std::vector<int64_t>{static_cast<int64_t>(v.size())}, v); };
  auto ints = [](const std::vector<int64_t>& v) { return Tensor(std::vector<int64_t>{static_cast<int64_t>(v.size())}, v); };
  AnnotTab out;
  for (const auto& [name, p] : tab) {
    AnnotPar a;
    a.dtype = p.dtype;
    a.qmethod = p.qmethod;
    // An absent flag and a false one both leave the field unset, so no "qcoeff" entry is written
    // for either.
    if (p.qcoeff && *p.qcoeff) a.qcoeff = "1";
    a.scale = reals(p.scale);
    a.zero_point = ints(p.zero_point);
    a.min = reals(p.min);
    a.max = reals(p.max);
    if (p.ori_min) a.ori_min = reals(*p.ori_min);
    if (p.ori_max) a.ori_max = reals(*p.ori_max);
    a.shape = p.shape;
    auto text = [&](const char* field, const std::optional<std::string>& v) {
      if (v) a.qmode.emplace_back(field, *v);
    };
    // Lists of any number type are stored as doubles, so whole numbers print with decimals too: a
    // shift of 3 shows as "3.0000000".
    auto list = [&](const char* field, const auto& v) {
      if (v) a.qmode.emplace_back(field, std::vector<double>(v->begin(), v->end()));
    };
    text("qmode", p.qmode);
    text("qmode_dtype", p.qmode_dtype);
    list("qmode_scale", p.qmode_scale);
    list("qmode_zero_point", p.qmode_zero_point);
    text("qmode_op_name", p.qmode_op_name);
    list("qmode_multipliers", p.qmode_multipliers);
    list("qmode_shifts", p.qmode_shifts);
    list("qmode_offsets", p.qmode_offsets);
    out.insert({name, std::move(a)});
  }
  return out;
}

}  // namespace vexo
