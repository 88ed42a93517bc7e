#include "api/vexo_base/graph_create.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/graph_norm_util.h"
#include "api/model_net/light_model.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {
namespace {

using pytext::format;
using pytext::repr;

std::string shape_text(const Shape& s) { return repr(s); }
std::string shape_text(const IntShape& s) { return repr(s); }

// The elements of set `i`; a count past 64 bits is refused, naming the shape.
int64_t set_size(const DynSet& set, size_t i) {
  int64_t total = 0;
  for (size_t j = 0; j < set.size(); ++j) {
    int64_t n = 1;
    bool over = false;
    for (int64_t d : set[j].shape) over = over || __builtin_mul_overflow(n, d, &n);
    if (over || __builtin_add_overflow(total, n, &total))
      VEXOLog::e(format("The dynamic_input[{}][{}]={} has more elements than a 64-bit count holds!",
                        {repr(static_cast<int64_t>(i)), repr(static_cast<int64_t>(j)), shape_text(set[j].shape)}));
  }
  return total;
}

bool is_fixed(const ShapeDim& d) { return std::holds_alternative<int64_t>(d) && std::get<int64_t>(d) > 0; }

bool same_shape(const Shape& a, const Shape& b) { return a == b; }

// The extension as the path's last component ends: from its last dot on.
std::string extension(const std::optional<std::string>& path) {
  if (!path) return {};
  std::string name = std::filesystem::path(*path).filename().string();
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

constexpr size_t kMaxNormChannels = size_t{1} << 24;

// mean or std of one input: the configured entry at idx, or `fill` per channel. `channels_from`
// says where the channel count comes from, for the refusal of an entry of another length.
std::vector<double> normalisation(const std::optional<std::vector<std::vector<double>>>& option, const char* what,
                                  const char* fill_word, double fill, int64_t idx, size_t channels,
                                  const std::string& dtype, const std::string& channels_from) {
  const std::vector<double> filled(channels, fill);
  const bool float_input = dtype == "float32";
  const std::string i = repr(idx);
  if (option && option->size() > static_cast<size_t>(idx)) {
    const std::vector<double>& entry = (*option)[idx];
    if (entry.empty()) {
      if (float_input)
        VEXOLog::w(format("The {} for input {} is empty, {} will be set!", {what, i, fill_word}));
      return filled;
    }
    if (entry.size() != channels)
      VEXOLog::e(format("The len of {} ({}) for input {} is wrong, expect {}!",
                        {what, repr(entry), i, repr(static_cast<int64_t>(channels))}) +
                 channels_from);
    if (!float_input) {
      if (entry != filled) VEXOLog::w(format("Input dtype is '{}', the {} for input {} are ignored!", {dtype, what, i}));
      return filled;
    }
    // The input is divided by each standard deviation: a zero (or a value that is not a
    // number) would make every later range infinite, and the error name a tensor instead.
    if (fill == 1.0)
      for (double v : entry)
        if (v == 0.0 || !std::isfinite(v))
          VEXOLog::e(format("The {} ({}) for input {} holds {}: the input is divided by each value, which must be "
                            "a finite number other than 0!",
                            {what, repr(entry), i, repr(v)}));
    return entry;
  }
  if (float_input) VEXOLog::w(format("The config.{} is None, {} will be set for input {}!", {what, fill_word, i}));
  return filled;
}

void yuv_checks(const std::string& name, const MetaRecord& rec, const std::vector<YuvEntry>& fmt,
                const std::string& fmt_text, size_t n_inputs) {
  if (fmt.size() != n_inputs) {
    VEXOLog::e(format("Model has {} inputs, but {} lenght is {}, NOT EQUAL",
                      {repr(static_cast<int64_t>(n_inputs)), fmt_text, repr(static_cast<int64_t>(fmt.size()))}));
  }
  const YuvEntry& f = fmt.at(rec.idx);
  if (!f.allowed) VEXOLog::e(format("Inputs_yuv_fmt only available in [\"nv12\",\"nv21\"], but got {}", {f.printed}));
  const Shape& s = *rec.shape;
  if (s.size() != 4) VEXOLog::e(format("Inputs_yuv_fmt require inputs shape has 4 dim(nchw), but got {}", {shape_text(s)}));
  auto dim = [&](size_t k) { return std::holds_alternative<int64_t>(s[k]) ? std::get<int64_t>(s[k]) : -1; };
  if (!std::holds_alternative<int64_t>(s[1]) || dim(1) != 3)
    VEXOLog::e(format("Inputs_yuv_fmt require inputs channel as 3,but got {}", {shape_text(s)}));
  // The Y and UV inputs carry one picture: a larger batch would leave the outputs declaring
  // a batch the model no longer computes.
  if (std::holds_alternative<int64_t>(s[0]) && dim(0) != 1)
    VEXOLog::e(format("Inputs_yuv_fmt require inputs batch as 1, but got {}", {shape_text(s)}));
  if (!std::holds_alternative<int64_t>(s[2]) || !std::holds_alternative<int64_t>(s[3]) || dim(2) % 4 != 0 ||
      dim(3) % 4 != 0)
    VEXOLog::e(format("To using yuv preprocess,HW must be divisible by 4. But we got {} for {}", {shape_text(s), name}));
}

// The per-input checks of the configured sets, the NCHW permutation of NHWC source models,
// and the shape of an input with variable dimensions taken from the largest set.
// `shape_recorded` is false for an input whose type holds no shape, which reads as rank 0.
void dynamic_input_for(const std::string& name, MetaRecord& rec, const MetaOptions& opt, std::vector<DynSet>& dyn,
                       bool shape_recorded) {
  const Shape graph_shape = rec.shape.value_or(Shape{});
  const size_t rank = graph_shape.size();
  const std::string ext = extension(opt.ori_model_path);
  const bool permute =
      rank == 4 && (opt.ori_input_is_nhwc || (!opt.source_layout_kept && (ext == ".pb" || ext == ".tflite")));
  const size_t idx = static_cast<size_t>(rec.idx);
  for (size_t i = 0; i < dyn.size(); ++i) {
    DynEntry& e = dyn[i].at(idx);
    if (e.shape.size() != rank)
      // An array is the input's data, whose shape is the array's: a shape written as an
      // array reads as data of one dimension, which the bare count does not explain.
      VEXOLog::e(format("The len(dynamic_input[{}][{}]={}) is {}, expect {}!",
                        {repr(static_cast<int64_t>(i)), repr(rec.idx), shape_text(e.shape),
                         repr(static_cast<int64_t>(e.shape.size())), repr(static_cast<int64_t>(rank))}) +
                 (e.is_array ? "\n  An array in dynamic_input is the input's data, of the array's shape; give a "
                               "shape as a list of integers!"
                             : "") +
                 // The sets cannot stand in for a shape the model lacks: the graph reads the
                 // input as a scalar, and the rank 0 asked for is no fault of the set.
                 (shape_recorded ? ""
                                 : format("\n  The model records no shape for input '{}', so it reads as a scalar: "
                                          "export the model with the input's shape, naming the dimensions that vary!",
                                          {name})));
    if (permute && !opt.input_is_nhwc) {
      std::rotate(e.shape.begin() + 1, e.shape.end() - 1, e.shape.end());
      e.to_nchw = true;
    }
    if (rec.origin_dynamic)
      for (size_t k = 0; k < rank; ++k)
        if (is_fixed(graph_shape[k]) && std::get<int64_t>(graph_shape[k]) != e.shape[k]) {
          VEXOLog::e(format("The shape {} in config.dynamic_input is not match with {}!",
                            {shape_text(e.shape), shape_text(graph_shape)}));
        }
  }
  if (rec.origin_dynamic) {
    // Arrays give the input's data per set: with a shape in some set, that set would have none.
    for (const DynSet& set : dyn)
      if (set.at(idx).is_array != dyn[0].at(idx).is_array)
        VEXOLog::e(format("The entries of input {} in config.dynamic_input mix arrays and shapes: give an array in "
                          "every set, or a shape in every set!",
                          {repr(name)}));
    if (dyn[0].at(idx).is_array) {
      rec.has_values = true;
      for (DynSet& set : dyn) set.at(idx).is_array = false;  // the host keeps the arrays in `values`
    }
    rec.shape = to_shape(dyn[0].at(idx).shape);
  }
}

// Whether the sets give input `idx` shapes of more than one size, each a shape (no array).
bool sets_size_apart(const std::vector<DynSet>& dyn, int64_t idx) {
  const size_t i = static_cast<size_t>(idx);
  bool apart = false;
  for (const DynSet& set : dyn) {
    if (set.at(i).is_array) return false;
    apart = apart || set.at(i).shape != dyn[0].at(i).shape;
  }
  return apart;
}

// Why a Reshape to the constant `target` cannot take an input of shape `data`; empty when
// it can. Shape inference takes the target as given.
std::string reshape_misfit_of(const onnx::NodeProto& n, const IntShape& data, const IntShape& target) {
  bool allowzero = false;
  for (const auto& a : n.attribute())
    if (a.name() == "allowzero") allowzero = a.i() != 0;
  int64_t count = 1, product = 1;
  for (int64_t d : data) count *= d;
  bool free_dim = false, fits = true;
  IntShape wanted;
  for (size_t i = 0; i < target.size(); ++i) {
    int64_t v = target[i];
    wanted.push_back(v);
    if (v == 0 && !allowzero) {
      if (static_cast<size_t>(i) >= data.size()) fits = false;
      else v = data[static_cast<size_t>(i)];
    }
    if (v == -1) free_dim = true;
    else product *= v;
  }
  if (fits) fits = free_dim ? (product == 0 ? count == 0 : count % product == 0) : product == count;
  if (fits) return {};
  return format("the Reshape '{}' gives the fixed shape {} to its input '{}' of shape {}!",
                {n.name(), shape_text(wanted), n.input(0), shape_text(data)});
}

std::string reshape_misfit_of(const onnx::NodeProto& n, const IntShape& data, const Tensor& target) {
  IntShape values;
  for (int64_t i = 0; i < target.numel(); ++i) values.push_back(norm::int_at(target, i));
  return reshape_misfit_of(n, data, values);
}

std::optional<IntShape> known_dims(const Shape& s) {
  IntShape out;
  for (const ShapeDim& d : s) {
    if (!std::holds_alternative<int64_t>(d) || std::get<int64_t>(d) < 0) return std::nullopt;
    out.push_back(std::get<int64_t>(d));
  }
  return out;
}

std::optional<Tensor> reshape_target(IRGraph& ir, const std::string& name) {
  std::optional<Tensor> t = ir.get_const(name, false);
  return t ? t : ir.get_constant(name);
}

using Infos = std::unordered_map<std::string_view, const onnx::ValueInfoProto*>;

Infos infos_of(const onnx::ModelProto& model) {
  const auto& g = model.graph();
  Infos infos;
  for (const auto* list : {&g.input(), &g.value_info(), &g.output()})
    for (const auto& vi : *list) infos.emplace(vi.name(), &vi);
  return infos;
}

// The sizes inference gave `name`; nullopt where one is not known.
std::optional<IntShape> inferred_dims(const Infos& infos, const std::string& name) {
  auto it = infos.find(name);
  if (it == infos.end() || !it->second->type().tensor_type().has_shape()) return std::nullopt;
  IntShape dims;
  for (const auto& d : it->second->type().tensor_type().shape().dim()) {
    if (!d.has_dim_value() || d.dim_value() < 0) return std::nullopt;
    dims.push_back(d.dim_value());
  }
  return dims;
}

// The values of a short integer vector that the graph computes from shapes, as an exporter
// writes a Reshape target from its input's Shape joined to sizes it folded at the model's own
// size (`repeat` and `upsample` lowered to Tile and Reshape): the inference types such a
// target but leaves its values, so the Reshape went unchecked. Shape, Cast, Identity, Slice,
// Gather, Concat, the rank changes of a vector and whole-number ConstantOfShape, Add, Sub,
// Mul, Equal and Where are followed; nullopt past any other step or where a shape is not known.
class ShapeValues {
 public:
  ShapeValues(IRGraph& ir, const onnx::ModelProto& model, const Infos& infos) : ir_(ir), infos_(infos) {
    for (const auto& n : model.graph().node())
      for (const auto& o : n.output()) producer_.emplace(o, &n);
  }

  std::optional<IntShape> of(const std::string& name, int depth = 0) {
    if (auto it = memo_.find(name); it != memo_.end()) return it->second;
    std::optional<IntShape> v = depth > 32 ? std::nullopt : compute(name, depth);
    memo_.emplace(name, v);
    return v;
  }

 private:
  static int64_t attr_int(const onnx::NodeProto& n, const char* name, int64_t fallback) {
    for (const auto& a : n.attribute())
      if (a.name() == name) return a.i();
    return fallback;
  }

  std::optional<IntShape> compute(const std::string& name, int depth) {
    if (name.empty()) return std::nullopt;
    if (std::optional<Tensor> t = reshape_target(ir_, name)) {
      if (t->numel() > 64) return std::nullopt;
      IntShape v;
      for (int64_t i = 0; i < t->numel(); ++i) v.push_back(norm::int_at(*t, i));
      return v;
    }
    auto p = producer_.find(name);
    if (p == producer_.end()) return std::nullopt;
    const onnx::NodeProto& n = *p->second;
    const std::string& op = n.op_type();
    auto in = [&](int k) { return k < n.input_size() ? of(n.input(k), depth + 1) : std::nullopt; };
    if (op == "Shape") {
      std::optional<IntShape> dims = n.input_size() ? inferred_dims(infos_, n.input(0)) : std::nullopt;
      if (!dims) return std::nullopt;
      const auto r = static_cast<int64_t>(dims->size());
      auto clamp = [r](int64_t v) { return std::clamp(v < 0 ? v + r : v, int64_t{0}, r); };
      const int64_t b = clamp(attr_int(n, "start", 0)), e = clamp(attr_int(n, "end", r));
      return b < e ? IntShape(dims->begin() + b, dims->begin() + e) : IntShape{};
    }
    if (op == "Cast" || op == "Identity" || op == "Squeeze" || op == "Unsqueeze") {
      if (op == "Cast" && attr_int(n, "to", 0) == onnx::TensorProto::BOOL) return std::nullopt;
      return in(0);
    }
    if (op == "Concat") {
      IntShape all;
      for (int k = 0; k < n.input_size(); ++k) {
        std::optional<IntShape> part = in(k);
        if (!part) return std::nullopt;
        all.insert(all.end(), part->begin(), part->end());
      }
      return all;
    }
    if (op == "Gather") {
      std::optional<IntShape> data = in(0), idx = in(1);
      if (!data || !idx || attr_int(n, "axis", 0) != 0) return std::nullopt;
      IntShape out;
      const auto r = static_cast<int64_t>(data->size());
      for (int64_t i : *idx) {
        if (i < 0) i += r;
        if (i < 0 || i >= r) return std::nullopt;
        out.push_back((*data)[static_cast<size_t>(i)]);
      }
      return out;
    }
    if (op == "Slice" && n.input_size() >= 3) {
      std::optional<IntShape> data = in(0), starts = in(1), ends = in(2);
      if (!data || !starts || !ends || starts->size() != 1 || ends->size() != 1) return std::nullopt;
      if (n.input_size() > 3 && !n.input(3).empty()) {
        std::optional<IntShape> axes = in(3);
        if (!axes || axes->size() != 1 || ((*axes)[0] != 0 && (*axes)[0] != -1)) return std::nullopt;
      }
      int64_t step = 1;
      if (n.input_size() > 4 && !n.input(4).empty()) {
        std::optional<IntShape> steps = in(4);
        if (!steps || steps->size() != 1 || (*steps)[0] == 0) return std::nullopt;
        step = (*steps)[0];
      }
      const auto r = static_cast<int64_t>(data->size());
      int64_t b = (*starts)[0], e = (*ends)[0];
      if (b < 0) b += r;
      if (e < 0) e += r;
      IntShape out;
      if (step > 0) {
        b = std::clamp(b, int64_t{0}, r), e = std::clamp(e, int64_t{0}, r);
        for (int64_t i = b; i < e; i += step) out.push_back((*data)[static_cast<size_t>(i)]);
      } else {
        b = std::clamp(b, int64_t{-1}, r - 1), e = std::clamp(e, int64_t{-1}, r - 1);
        for (int64_t i = b; i > e; i += step) out.push_back((*data)[static_cast<size_t>(i)]);
      }
      return out;
    }
    // The exporter writes `expand(n, -1, -1)` as Where(Equal(sizes, ConstantOfShape * -1),
    // ConstantOfShape, sizes): a size computed from constants, that only a run gives.
    if (op == "ConstantOfShape") {
      std::optional<IntShape> dims = in(0);
      if (!dims || dims->size() != 1 || (*dims)[0] < 0 || (*dims)[0] > 64) return std::nullopt;
      int64_t fill = 0;
      for (const auto& a : n.attribute())
        if (a.name() == "value") {
          if (!a.has_t()) return std::nullopt;
          const Tensor t = tensor_from_proto(a.t());
          if (!integral(t.dtype()) || t.numel() != 1) return std::nullopt;
          fill = norm::int_at(t, 0);
        }
      return IntShape(static_cast<size_t>((*dims)[0]), fill);
    }
    if (op == "Add" || op == "Sub" || op == "Mul" || op == "Equal" || op == "Where") {
      std::vector<IntShape> args;
      size_t len = 1;
      for (int k = 0; k < n.input_size(); ++k) {
        std::optional<IntShape> v = int_values(n.input(k), depth + 1);
        if (!v || v->empty()) return std::nullopt;
        if (v->size() != 1 && len != 1 && v->size() != len) return std::nullopt;
        len = std::max(len, v->size());
        args.push_back(std::move(*v));
      }
      if (args.size() != (op == "Where" ? 3u : 2u)) return std::nullopt;
      auto at = [&](size_t a, size_t i) { return args[a][args[a].size() == 1 ? 0 : i]; };
      IntShape out;
      for (size_t i = 0; i < len; ++i) {
        if (op == "Add") out.push_back(at(0, i) + at(1, i));
        if (op == "Sub") out.push_back(at(0, i) - at(1, i));
        if (op == "Mul") out.push_back(at(0, i) * at(1, i));
        if (op == "Equal") out.push_back(at(0, i) == at(1, i) ? 1 : 0);
        if (op == "Where") out.push_back(at(0, i) != 0 ? at(1, i) : at(2, i));
      }
      return out;
    }
    return std::nullopt;
  }

  static bool integral(DType t) {
    switch (t) {
      case DType::INT8: case DType::INT16: case DType::INT32: case DType::INT64:
      case DType::UINT8: case DType::UINT16: case DType::UINT32: case DType::UINT64: case DType::BOOL:
        return true;
      default:
        return false;
    }
  }

  // The values of `name` where they are whole numbers: a stored constant of a float type,
  // truncated, would compare or compute otherwise than the graph does.
  std::optional<IntShape> int_values(const std::string& name, int depth) {
    if (name.empty()) return std::nullopt;
    if (std::optional<Tensor> t = reshape_target(ir_, name); t && !integral(t->dtype())) return std::nullopt;
    return of(name, depth);
  }

  IRGraph& ir_;
  const Infos& infos_;
  std::unordered_map<std::string_view, const onnx::NodeProto*> producer_;
  std::unordered_map<std::string, std::optional<IntShape>> memo_;
};

// The first Reshape of `model` (its shapes inferred) whose target, a constant or computed
// from shapes, does not hold its input's element count.
std::string reshape_misfit(IRGraph& ir, const onnx::ModelProto& model, const Infos& infos) {
  ShapeValues values(ir, model, infos);
  for (const auto& n : model.graph().node()) {
    if (n.op_type() != "Reshape" || n.input_size() < 2) continue;
    std::optional<IntShape> data = inferred_dims(infos, n.input(0));
    if (!data) continue;
    std::optional<IntShape> target = values.of(n.input(1));
    if (!target) continue;
    if (std::string why = reshape_misfit_of(n, *data, *target); !why.empty()) return why;
  }
  return {};
}

// The sizes of the constants stored in a model (initializers and Constant nodes' values):
// these stay the same in every set.
using StoredDims = std::unordered_map<std::string_view, IntShape>;

StoredDims stored_dims(const onnx::ModelProto& model) {
  StoredDims dims;
  for (const auto& t : model.graph().initializer()) dims.emplace(t.name(), IntShape(t.dims().begin(), t.dims().end()));
  for (const auto& n : model.graph().node())
    if (n.op_type() == "Constant" && n.output_size() == 1)
      for (const auto& a : n.attribute())
        if (a.name() == "value" && a.has_t()) dims.emplace(n.output(0), IntShape(a.t().dims().begin(), a.t().dims().end()));
  return dims;
}

// Each input's sizes: a stored constant's own, else the inferred ones; nullopt where unknown.
std::vector<std::optional<IntShape>> input_dims(const onnx::NodeProto& n, const StoredDims& constants,
                                                const Infos& infos) {
  std::vector<std::optional<IntShape>> dims;
  for (const auto& in : n.input()) {
    auto it = constants.find(in);
    dims.push_back(it != constants.end() ? std::optional<IntShape>(it->second) : inferred_dims(infos, in));
  }
  return dims;
}

// The first element-wise node of `model` (its shapes inferred) that meets a stored constant
// its other input cannot broadcast with: a table sized at export, as a position table sliced
// to the model's own length. The inference leaves such a node untyped rather than failing,
// and the build would stop later on a name the user never wrote. With `stored_only` false,
// any element-wise node whose inputs' sizes are known: a table computed from constants (a
// position table interpolated to the export's own patch grid) met by tokens that follow the set.
std::string broadcast_misfit(const onnx::ModelProto& model, const StoredDims& constants, const Infos& infos,
                             bool stored_only = true) {
  static const std::unordered_set<std::string_view> kBroadcast = {
      "Add", "Sub", "Mul", "Div", "Pow", "Mod", "And", "Or", "Xor", "Equal", "Greater", "GreaterOrEqual",
      "Less", "LessOrEqual", "Max", "Min", "Sum", "Mean", "Where", "BitShift"};
  for (const auto& n : model.graph().node()) {
    if (!kBroadcast.count(n.op_type()) || n.input_size() < 2) continue;
    const bool stored = std::any_of(n.input().begin(), n.input().end(),
                                    [&](const std::string& in) { return constants.count(in) > 0; });
    if (stored_only && !stored) continue;
    const std::vector<std::optional<IntShape>> dims = input_dims(n, constants, infos);
    if (std::any_of(dims.begin(), dims.end(), [](const auto& d) { return !d; })) continue;
    size_t rank = 0;
    for (const auto& d : dims) rank = std::max(rank, d->size());
    for (size_t k = 1; k <= rank; ++k) {
      int64_t size = 1;
      bool fits = true;
      for (const auto& d : dims) {
        if (d->size() < k) continue;
        const int64_t v = (*d)[d->size() - k];
        if (v == 1) continue;
        if (size != 1 && v != size) fits = false;
        size = v;
      }
      if (fits) continue;
      std::string shapes;
      for (int i = 0; i < n.input_size(); ++i)
        shapes += format("{}'{}' of shape {}", {i == 0 ? "" : i + 1 == n.input_size() ? " and " : ", ", n.input(i),
                                                  shape_text(*dims[static_cast<size_t>(i)])});
      return format("the {} '{}' cannot broadcast its inputs {}!", {n.op_type(), n.name(), shapes});
    }
  }
  return {};
}

// The first Concat of `model` (its shapes inferred) whose inputs differ off its axis: a map
// resized to the model's own size joined to a skip that follows the set, as a decoder exported
// at a fixed size. The inference leaves the Concat untyped rather than failing, and the build
// stopped later on a node past it, a name the user never wrote.
std::string concat_misfit(const onnx::ModelProto& model, const StoredDims& constants, const Infos& infos) {
  for (const auto& n : model.graph().node()) {
    if (n.op_type() != "Concat" || n.input_size() < 2) continue;
    int64_t axis = 0;
    for (const auto& a : n.attribute())
      if (a.name() == "axis") axis = a.i();
    const std::vector<std::optional<IntShape>> dims = input_dims(n, constants, infos);
    if (std::any_of(dims.begin(), dims.end(), [&](const auto& d) { return !d || d->size() != dims[0]->size(); }))
      continue;
    const int64_t rank = static_cast<int64_t>(dims[0]->size());
    if (axis < -rank || axis >= rank) continue;
    const size_t along = static_cast<size_t>(axis < 0 ? axis + rank : axis);
    for (size_t i = 1; i < dims.size(); ++i)
      for (size_t k = 0; k < dims[i]->size(); ++k)
        if (k != along && (*dims[i])[k] != (*dims[0])[k])
          return format("the Concat '{}' joins its inputs '{}' of shape {} and '{}' of shape {} along axis {}, and "
                        "they differ at dimension {}!",
                        {n.name(), n.input(0), shape_text(*dims[0]), n.input(static_cast<int>(i)),
                         shape_text(*dims[i]), repr(static_cast<int64_t>(along)), repr(static_cast<int64_t>(k))});
  }
  return {};
}

// `retyped` into the model's value infos, each replacing one of its name; true where any came.
bool put_value_infos(onnx::ModelProto& model, std::vector<onnx::ValueInfoProto> retyped) {
  auto* g = model.mutable_graph();
  for (auto& vi : retyped) {
    bool put = false;
    for (auto& have : *g->mutable_value_info())
      if (have.name() == vi.name()) have = vi, put = true;
    if (!put) *g->add_value_info() = std::move(vi);
  }
  return !retyped.empty();
}

// Types the outputs of Reshapes back to a tensor's own shape (Reshape(y, Shape(x)), as an
// exported GroupNorm ends), which the inference leaves untyped for want of the Shape's value:
// everything after one would go unchecked. True where it typed one, for another inference.
bool shape_fed_reshapes(onnx::ModelProto& model) {
  const Infos infos = infos_of(model);
  std::unordered_map<std::string_view, const onnx::NodeProto*> shape_nodes;
  for (const auto& n : model.graph().node())
    if (n.op_type() == "Shape" && n.attribute_size() == 0 && n.input_size() == 1 && n.output_size() == 1)
      shape_nodes.emplace(n.output(0), &n);
  std::vector<onnx::ValueInfoProto> retyped;
  for (const auto& n : model.graph().node()) {
    if (n.op_type() != "Reshape" || n.input_size() < 2 || n.output_size() != 1) continue;
    auto from = shape_nodes.find(n.input(1));
    if (from == shape_nodes.end() || (infos.count(n.output(0)) && inferred_dims(infos, n.output(0)))) continue;
    const std::optional<IntShape> data = inferred_dims(infos, n.input(0));
    const std::optional<IntShape> like = inferred_dims(infos, from->second->input(0));
    if (!data || !like) continue;
    if (std::accumulate(data->begin(), data->end(), int64_t{1}, std::multiplies<>()) !=
        std::accumulate(like->begin(), like->end(), int64_t{1}, std::multiplies<>()))
      continue;
    onnx::ValueInfoProto vi = *infos.at(n.input(0));
    vi.set_name(n.output(0));
    Shape dims(like->begin(), like->end());
    norm::set_inf_shape(vi, dims);
    retyped.push_back(std::move(vi));
  }
  return put_value_infos(model, std::move(retyped));
}

// An Expand's output sizes: its input broadcast with the sizes; nullopt where they do not meet.
std::optional<IntShape> expanded_dims(const IntShape& data, const IntShape& sizes) {
  const size_t rank = std::max(data.size(), sizes.size());
  IntShape out(rank);
  for (size_t k = 1; k <= rank; ++k) {
    const int64_t a = k <= data.size() ? data[data.size() - k] : 1;
    const int64_t b = k <= sizes.size() ? sizes[sizes.size() - k] : 1;
    if ((a != b && a != 1 && b != 1) || b < 0) return std::nullopt;
    out[rank - k] = b == 1 ? a : b;
  }
  return out;
}

// A Reshape's output sizes: a 0 copies the input's size there (unless `allowzero`), one -1
// takes what is left; nullopt where the target cannot hold the input's element count (the
// check of the target names that).
std::optional<IntShape> reshaped_dims(const onnx::NodeProto& n, const IntShape& data, const IntShape& target) {
  bool allowzero = false;
  for (const auto& a : n.attribute())
    if (a.name() == "allowzero") allowzero = a.i() != 0;
  const int64_t count = std::accumulate(data.begin(), data.end(), int64_t{1}, std::multiplies<>());
  IntShape out;
  int64_t known = 1;
  std::optional<size_t> free;
  for (size_t k = 0; k < target.size(); ++k) {
    int64_t v = target[k];
    if (v == 0 && !allowzero) {
      if (k >= data.size()) return std::nullopt;
      v = data[k];
    }
    if (v == -1) {
      if (free) return std::nullopt;
      free = k;
    } else if (v < 0) {
      return std::nullopt;
    } else {
      known *= v;
    }
    out.push_back(v);
  }
  if (free) {
    if (known == 0 || count % known != 0) return std::nullopt;
    out[*free] = count / known;
  } else if (known != count) {
    return std::nullopt;
  }
  return out;
}

// Types the outputs of Expands and Reshapes whose sizes ShapeValues computes (a class token
// expanded to the batch through sizes made of constants; a flatten to the batch and channels
// read from the Shape, which the inference of an older opset leaves unsized): the tokens
// joined to them, and everything after, would go unchecked. True where it typed one, for
// another inference.
bool computed_size_outputs(IRGraph& ir, onnx::ModelProto& model) {
  const Infos infos = infos_of(model);
  const StoredDims constants = stored_dims(model);
  ShapeValues values(ir, model, infos);
  std::vector<onnx::ValueInfoProto> retyped;
  for (const auto& n : model.graph().node()) {
    const bool expand = n.op_type() == "Expand";
    if ((!expand && n.op_type() != "Reshape") || n.input_size() < 2 || n.output_size() != 1) continue;
    if (infos.count(n.output(0)) && inferred_dims(infos, n.output(0))) continue;
    std::optional<IntShape> data = inferred_dims(infos, n.input(0));
    if (auto c = constants.find(n.input(0)); !data && c != constants.end()) data = c->second;
    const std::optional<IntShape> sizes = values.of(n.input(1));
    if (!data || !sizes) continue;
    std::optional<IntShape> out = expand ? expanded_dims(*data, *sizes) : reshaped_dims(n, *data, *sizes);
    if (!out) continue;
    int32_t elem = 0;
    if (auto it = infos.find(n.input(0)); it != infos.end()) elem = it->second->type().tensor_type().elem_type();
    for (const auto& t : model.graph().initializer())
      if (!elem && t.name() == n.input(0)) elem = t.data_type();
    if (!elem) continue;
    onnx::ValueInfoProto vi;
    vi.set_name(n.output(0));
    vi.mutable_type()->mutable_tensor_type()->set_elem_type(elem);
    norm::set_inf_shape(vi, Shape(out->begin(), out->end()));
    retyped.push_back(std::move(vi));
  }
  return put_value_infos(model, std::move(retyped));
}

// Sizes, from an inference that carries the values of shape computations, for the tensors
// the plain one left without them: a Reshape to a size computed from a tensor's shape (a
// flatten as exported) is left untyped, and everything after it would go unchecked. Where
// that inference fails, the plain one's sizes stand.
void take_computed_sizes(IRGraph& ir, onnx::ModelProto& model) {
  onnx::ModelProto carried;
  try {
    carried = infer_with_values(model, ir.initializer_dat.get());
  } catch (const std::exception&) {
    return;
  }
  const Infos have = infos_of(model);
  std::unordered_map<std::string, const onnx::ValueInfoProto*> wanted;
  // Computed tensors only: the result declares the large initializers as inputs.
  for (const auto* list : {&carried.graph().value_info(), &carried.graph().output()})
    for (const auto& vi : *list) {
      const Infos one = {{vi.name(), &vi}};
      if (inferred_dims(one, vi.name()) && !inferred_dims(have, vi.name())) wanted.emplace(vi.name(), &vi);
    }
  if (wanted.empty()) return;
  auto* g = model.mutable_graph();
  for (auto* list : {g->mutable_value_info(), g->mutable_output()})
    for (auto& vi : *list)
      if (auto it = wanted.find(vi.name()); it != wanted.end()) {
        *vi.mutable_type() = it->second->type();
        wanted.erase(it);
      }
  for (const auto& [name, vi] : wanted) *g->add_value_info() = *vi;
}

// A dimension of a fixed input that a shape set changes: its place counted from the last
// dimension, the model's own size there, and the input's rank (a tensor of another rank, such
// as a shape vector, holds no image of the input's dimensions).
struct ChangedDim {
  size_t from_end;
  int64_t size;
  size_t rank;
};

// The first node of `model` (its shapes inferred under a shape set) whose constant input
// fixes a size of its output that the set changes, which the build would keep in every set:
// a Slice whose output keeps a size along an axis on which its input's size changed, a
// Resize whose sizes give a constant one to such an axis, or an Expand, Tile or ConstantOfShape whose output keeps, at the place of a
// changed input dimension, that dimension's own size in the model. Sizes of 1 are left
// alone: a read of the first or last step takes one element of any length.
std::string held_size_misfit(IRGraph& ir, const onnx::ModelProto& model, const Infos& infos,
                             const std::vector<ChangedDim>& changed) {
  auto constant_at = [&](const onnx::NodeProto& n, int k) {
    return k < n.input_size() && !n.input(k).empty() && reshape_target(ir, n.input(k)).has_value();
  };
  auto fixed_dims = [&](const std::string& name) -> std::optional<IntShape> {
    std::optional<Shape> s = ir.get_shape(name, false);
    return s ? known_dims(*s) : std::nullopt;
  };
  std::unordered_map<std::string_view, const onnx::NodeProto*> producer;
  for (const auto& n : model.graph().node())
    for (const auto& o : n.output()) producer.emplace(o, &n);
  // The entries of a one-dimensional size input that constants give, nullopt for the others:
  // the exporter writes a size computed from the input's own (`size=(h * 2, w * 2)`) as a
  // constant joined to a slice of the input's Shape. Empty where the input is neither.
  auto size_entries = [&](const std::string& name) {
    std::vector<std::optional<int64_t>> entries;
    auto add_constant = [&](const std::string& part) {
      std::optional<Tensor> t = reshape_target(ir, part);
      if (!t) return false;
      for (int64_t i = 0; i < t->numel(); ++i) entries.push_back(norm::int_at(*t, i));
      return true;
    };
    if (add_constant(name)) return entries;
    auto p = producer.find(name);
    if (p == producer.end() || p->second->op_type() != "Concat") return entries;
    for (const auto& part : p->second->input()) {
      if (add_constant(part)) continue;
      std::optional<IntShape> s = inferred_dims(infos, part);
      if (!s || s->size() != 1) return std::vector<std::optional<int64_t>>{};
      entries.insert(entries.end(), static_cast<size_t>((*s)[0]), std::nullopt);
    }
    return entries;
  };
  for (const auto& n : model.graph().node()) {
    const std::string& op = n.op_type();
    const bool follows_data = op == "Slice";
    if (n.output_size() < 1) continue;
    if (op == "Resize") {
      if (n.input_size() < 4 || n.input(3).empty()) continue;
      std::optional<IntShape> in_set = inferred_dims(infos, n.input(0)), in_fixed = fixed_dims(n.input(0));
      if (!in_set || !in_fixed || in_set->size() != in_fixed->size()) continue;
      const std::vector<std::optional<int64_t>> sizes = size_entries(n.input(3));
      if (sizes.size() != in_set->size()) continue;
      for (size_t k = 0; k < sizes.size(); ++k)
        if (sizes[k] && *sizes[k] > 1 && (*in_set)[k] != (*in_fixed)[k])
          return format("the Resize '{}' gives dimension {} of its output '{}' the fixed size {}, whatever the size "
                        "of its input '{}' of shape {}!",
                        {n.name(), repr(static_cast<int64_t>(k)), n.output(0), repr(*sizes[k]), n.input(0),
                         shape_text(*in_set)});
      continue;
    }
    if (op == "Slice") {
      if (n.input_size() >= 3 ? !constant_at(n, 1) || !constant_at(n, 2) : n.input_size() != 1) continue;
    } else if (op == "Expand" || op == "Tile") {
      if (!constant_at(n, 1)) continue;
    } else if (op == "ConstantOfShape") {
      if (!constant_at(n, 0)) continue;
    } else {
      continue;
    }
    std::optional<IntShape> out_set = inferred_dims(infos, n.output(0));
    std::optional<IntShape> out_fixed = fixed_dims(n.output(0));
    if (!out_fixed) continue;
    const bool reached = out_set.has_value();
    if (!out_set && (op == "Tile" || op == "Expand")) {
      // The set's inference may not reach the output (an input shaped by a computation, as
      // the exporter writes `repeat` and `expand` with); where the constant alone gives an
      // output size (repeats of an axis of one element, or an Expand of one), that size is
      // the output's in every set.
      std::vector<std::optional<int64_t>> entries = size_entries(n.input(1));
      if (entries.size() > out_fixed->size()) continue;
      entries.insert(entries.begin(), out_fixed->size() - entries.size(), std::nullopt);
      IntShape kept = *out_fixed;
      for (size_t k = 0; k < kept.size(); ++k)
        if (!entries[k] || *entries[k] != kept[k]) kept[k] = 0;
      out_set = kept;
    }
    if (!out_set || out_set->size() != out_fixed->size()) continue;
    const size_t rank = out_set->size();
    std::optional<IntShape> in_set, in_fixed;
    if (op != "ConstantOfShape") {
      in_set = inferred_dims(infos, n.input(0));
      in_fixed = fixed_dims(n.input(0));
      if (in_set && in_fixed && in_set->size() != in_fixed->size()) in_set.reset();
    }
    for (size_t k = 0; k < rank; ++k) {
      const int64_t held = (*out_set)[k];
      if (held <= 1 || held != (*out_fixed)[k]) continue;
      // The input's dimension at the same place from the end (an Expand broadcasts so).
      bool input_changed = false;
      if (in_set && in_fixed && in_set->size() + k >= rank) {
        const size_t j = in_set->size() + k - rank;
        input_changed = (*in_set)[j] != (*in_fixed)[j];
        if (input_changed)
          return follows_data
                     ? format("the {} '{}' gives dimension {} of its output '{}' the fixed size {}, whatever the size "
                              "of its input '{}' of shape {}!",
                              {op, n.name(), repr(static_cast<int64_t>(k)), n.output(0), repr(held), n.input(0),
                               shape_text(*in_set)})
                     : format("the {} '{}' gives its output '{}' the fixed shape {} from its input '{}' of shape {}!",
                              {op, n.name(), n.output(0), shape_text(*out_set), n.input(0), shape_text(*in_set)});
      }
      if (follows_data) continue;
      for (const ChangedDim& c : changed)
        if (c.rank == rank && c.from_end == rank - 1 - k && c.size == held)
          return format("the {} '{}' gives its output '{}' the fixed shape {}, sized as the model's own input!",
                        {op, n.name(), n.output(0), shape_text(reached ? *out_set : *out_fixed)});
    }
  }
  return {};
}

// An input whose graph shape is fixed keeps the graph's shape and takes each set's shape only
// when a set's model is made. A model whose constants follow that shape (a Reshape target
// folded at export) cannot run a set of another size: infer each such set with its input
// shapes and refuse it here, before the build writes a model that fails when run. One whose
// Slice bounds, Resize, Expand or Tile sizes keep the model's own sizes runs with them in every
// set: the user is warned by node.
void fixed_inputs_take_sets(IRGraph& ir, const InputsMeta& meta, const std::vector<DynSet>& dyn) {
  for (size_t i = 0; i < dyn.size(); ++i) {
    std::string name;
    size_t dim = 0;
    Shape graph_shape;
    std::vector<ChangedDim> changed;
    for (const auto& [n, rec] : meta) {
      if (rec.origin_dynamic || !rec.shape) continue;
      const IntShape& want = dyn[i].at(static_cast<size_t>(rec.idx)).shape;
      for (size_t k = 0; k < rec.shape->size() && k < want.size(); ++k)
        if (const int64_t own = std::get<int64_t>((*rec.shape)[k]); own != want[k]) {
          if (name.empty()) name = n, dim = k, graph_shape = *rec.shape;
          changed.push_back({rec.shape->size() - 1 - k, own, rec.shape->size()});
        }
    }
    if (name.empty()) continue;
    onnx::ModelProto work = ir.model;
    auto* g = work.mutable_graph();
    for (auto& in : *g->mutable_input())
      if (auto it = meta.find(in.name()); it != meta.end())
        norm::set_inf_shape(in, to_shape(dyn[i].at(static_cast<size_t>(it->second.idx)).shape));
    g->clear_value_info();
    for (auto& o : *g->mutable_output())
      if (o.type().has_tensor_type()) o.mutable_type()->mutable_tensor_type()->clear_shape();
    std::string why, held;
    try {
      onnx::ModelProto inferred = ir.infer_shapes(std::move(work), true, true);
      for (int round = 0; round < 16; ++round) {
        const bool reshaped = shape_fed_reshapes(inferred);
        if (!computed_size_outputs(ir, inferred) && !reshaped) break;
        inferred = ir.infer_shapes(std::move(inferred), true, true);
      }
      take_computed_sizes(ir, inferred);
      const Infos infos = infos_of(inferred);
      why = reshape_misfit(ir, inferred, infos);
      const StoredDims constants = stored_dims(inferred);
      if (why.empty()) why = broadcast_misfit(inferred, constants, infos);
      if (why.empty()) why = concat_misfit(inferred, constants, infos);
      if (why.empty()) held = held_size_misfit(ir, inferred, infos, changed);
      // A size a constant keeps is warned of above, and may be meant; past that, computed
      // tensors that cannot meet are the set's misfit.
      if (why.empty() && held.empty()) why = broadcast_misfit(inferred, constants, infos, false);
    } catch (const std::exception& e) {
      why = e.what();
    }
    const IntShape& want = dyn[i].at(static_cast<size_t>(meta.find(name)->second.idx)).shape;
    // A size kept by a constant runs in every set, and may be what the model means (a Resize
    // to a fixed size, a crop): the user is told, not refused.
    if (!held.empty())
      VEXOLog::w(format("The shape {} of input '{}' in config.dynamic_input[{}] differs from the model's fixed shape {} "
                        "at dimension {}, and {} Every set's model keeps that size: export the model with that "
                        "dimension dynamic if the size should follow the input!",
                        {shape_text(want), name, repr(static_cast<int64_t>(i)), shape_text(graph_shape),
                         repr(static_cast<int64_t>(dim)), held}));
    if (why.empty()) continue;
    VEXOLog::e(format("The shape {} of input '{}' in config.dynamic_input[{}] differs from the model's fixed shape {} "
                      "at dimension {}, and the model cannot take it: {}\n  Export the model with that dimension "
                      "dynamic, or give only shapes that fit the model!",
                      {shape_text(want), name, repr(static_cast<int64_t>(i)), shape_text(graph_shape),
                       repr(static_cast<int64_t>(dim)), why}));
  }
}

}  // namespace

std::vector<size_t> prepare_graph(IRGraph& ir, int64_t optimization_level, std::vector<DynSet>* dyn) {
  std::vector<size_t> order;
  if (ir.convert_to_fp32())
    VEXOLog::w("Please note that some float16/float64 data types in the model have been modified to float32!");
  if (dyn && !dyn->empty()) {
    const size_t n_inputs = ir.inputs.size();
    for (size_t i = 0; i < dyn->size(); ++i)
      if ((*dyn)[i].size() != n_inputs)
        VEXOLog::e(format("The len of config.dynamic_input[{}] is {}, expect {}!",
                          {repr(static_cast<int64_t>(i)), repr(static_cast<int64_t>((*dyn)[i].size())),
                           repr(static_cast<int64_t>(n_inputs))}));
    std::vector<int64_t> sizes;
    for (size_t i = 0; i < dyn->size(); ++i) sizes.push_back(set_size((*dyn)[i], i));
    order.resize(dyn->size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    std::vector<DynSet> sorted;
    for (size_t k : order) sorted.push_back(std::move((*dyn)[k]));
    *dyn = std::move(sorted);
  }
  if (ir.qat && optimization_level == 3)
    VEXOLog::w("The QAT model is loaded, but the config.optimization_level = 3, and some performance optimization "
               "passes will affect the accuracy.\n" +
               std::string(30, ' ') +
               "If you need more consistent accuracy, you can try changing config.optimization_level to 2.");
  return order;
}

InputsMeta derive_inputs_meta(IRGraph& ir, const MetaOptions& opt, std::vector<DynSet>* dyn) {
  const bool has_sets = dyn && !dyn->empty();
  InputsMeta meta;
  for (const std::string& name : ir.inputs) meta[name] = MetaRecord{};
  // Each input's place in the list it is given by, the first where a name repeats: looked up
  // by name, as a model of thousands of inputs asks for each.
  const std::vector<std::string>& order = opt.inputs ? *opt.inputs : ir.inputs;
  std::unordered_map<std::string_view, int64_t> place;
  for (size_t i = order.size(); i-- > 0;) place[order[i]] = static_cast<int64_t>(i);
  // Inputs whose type holds no shape at all, told apart from scalars for the sets' checks.
  std::unordered_set<std::string_view> shapeless;
  if (has_sets)
    for (const auto& in : ir.model.graph().input())
      if (!in.type().has_tensor_type() || !in.type().tensor_type().has_shape()) shapeless.insert(in.name());
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    const std::string& name = it->first;
    MetaRecord& rec = it.value();
    auto pos = place.find(name);
    if (opt.inputs && pos == place.end())
      throw Error(format("The graph input {} is not in inputs={}", {repr(name), repr(*opt.inputs)}));
    rec.idx = pos == place.end() ? static_cast<int64_t>(order.size()) : pos->second;
    rec.shape = ir.get_shape(name).value_or(Shape{});
    if (opt.input_size_list) {
      if (static_cast<size_t>(rec.idx) >= opt.input_size_list->size())
        throw IndexError(format("input_size_list={} has no entry for input {} (index {})",
                                {repr(*opt.input_size_list), repr(name), repr(rec.idx)}));
      const Shape& want = (*opt.input_size_list)[rec.idx];
      if (!same_shape(*rec.shape, want))
        VEXOLog::e(format("Invalid shape = {} for input '{}', it's conflict with input_size_list = {}!",
                          {shape_text(*rec.shape), name, shape_text(want)}));
    }
    rec.origin_dynamic =
        !rec.shape->empty() && std::any_of(rec.shape->begin(), rec.shape->end(), [](const ShapeDim& d) { return !is_fixed(d); });
    if (has_sets) {
      dynamic_input_for(name, rec, opt, *dyn, !shapeless.count(name));
      // The crop pins an input at the one size it is given: one that the sets size apart
      // stays dynamic, so that the folding follows each set. Folded at the crop's size,
      // every size computed from the input held it in every set's model.
      if (opt.crop_sizes && !opt.sets_from_files && !rec.origin_dynamic && sets_size_apart(*dyn, rec.idx)) {
        rec.origin_dynamic = true;
        rec.shape = to_shape((*dyn)[0].at(static_cast<size_t>(rec.idx)).shape);
      }
    } else if (rec.origin_dynamic) {
      VEXOLog::e(format("The input shape {} of '{}' is not support!\n", {shape_text(*rec.shape), name}) +
                 std::string(30, ' ') +
                 (opt.sizes_without_inputs
                      ? "The 'input_size_list' of 'vexo.load_onnx' applies only with 'inputs': please give "
                        "'inputs' (the input names, in the order of the sizes) with it, or set the "
                        "'dynamic_input' parameter of 'vexo.config' to fix the input shape!"
                      : "Please set the 'inputs' / 'input_size_list' parameters of 'vexo.load_onnx', or set the "
                        "'dynamic_input' parameter of 'vexo.config' to fix the input shape!"));
    }
    auto dt = ir.get_dtype(name);
    rec.dtype = dt ? dtype_name(*dt) : "None";
    if (opt.input_is_nhwc) rec.layout = "nhwc";
    if (opt.ori_input_is_nhwc) rec.layout_ori = "nhwc";
    size_t channels = 1;
    if (rec.shape->size() >= 2) {
      const ShapeDim& c = (*rec.shape)[1];
      channels = std::holds_alternative<int64_t>(c) && std::get<int64_t>(c) > 0 ? std::get<int64_t>(c) : 0;
      if (!std::holds_alternative<int64_t>(c))
        throw TypeError(format("The channel dimension of input {} is {}, not a size", {repr(name), repr(c)}));
      // The mean and std lists hold one entry per channel; the count is the model's word only.
      if (channels > kMaxNormChannels)
        VEXOLog::e(format("The channel dimension of input {} is {}, more than the {} channels mean_values and "
                          "std_values are kept for!",
                          {repr(name), repr(c), repr(static_cast<int64_t>(kMaxNormChannels))}));
    }
    // A shape given without its batch puts another dimension where the channels are read.
    std::string channels_from;
    if (rec.shape->size() >= 2) {
      channels_from = format(" The channels are dimension 1 of input '{}', whose shape is {}.",
                             {name, shape_text(*rec.shape)});
      if (opt.sizes_given) {
        Shape batched{int64_t{1}};
        batched.insert(batched.end(), rec.shape->begin(), rec.shape->end());
        channels_from += format(" If that shape lacks the batch dimension, give {} in input_size_list!",
                                {shape_text(batched)});
      }
    }
    rec.mean = normalisation(opt.mean_values, "mean_values", "zeros", 0.0, rec.idx, channels, rec.dtype, channels_from);
    rec.std = normalisation(opt.std_values, "std_values", "ones", 1.0, rec.idx, channels, rec.dtype, channels_from);
    if (opt.n_rgb2bgr > static_cast<size_t>(rec.idx)) rec.rgb2bgr_from = rec.idx;
    if (opt.inputs_yuv_fmt) yuv_checks(name, rec, *opt.inputs_yuv_fmt, opt.inputs_yuv_fmt_text, ir.inputs.size());
    if (opt.n_check_data) {
      if (static_cast<size_t>(rec.idx) >= *opt.n_check_data)
        throw IndexError(format("check_data has no entry for input {} (index {})", {repr(name), repr(rec.idx)}));
      rec.has_check_data = true;
    }
  }
  if (has_sets) {
    DynamicShapes shapes;
    for (const auto& [name, rec] : meta) {
      std::vector<Shape> per_set;
      for (const DynSet& set : *dyn) per_set.push_back(to_shape(set.at(rec.idx).shape));
      shapes[name] = std::move(per_set);
    }
    if (!opt.sets_from_files) fixed_inputs_take_sets(ir, meta, *dyn);
    ir.update_dynamic_shapes(&shapes);
  }
  for (size_t i = 0; i < ir.outputs.size(); ++i) {
    const std::string& name = ir.outputs[i];
    MetaRecord rec;
    rec.is_output = true;
    rec.idx = static_cast<int64_t>(i);
    rec.shape = ir.get_shape(name);
    auto dt = ir.get_dtype(name);
    rec.dtype = dt ? dtype_name(*dt) : "None";
    rec.layout = opt.input_is_nhwc ? "nhwc" : "nchw";
    meta[name] = std::move(rec);
  }
  return meta;
}

void built_sets_fit(IRGraph& ir) {
  if (!ir.dynamic_shapes || ir.n_dynamic <= 0) return;
  const DynamicShapes& shapes = *ir.dynamic_shapes;
  for (const auto& n : ir.model.graph().node()) {
    if (n.op_type() != "Reshape" || n.input_size() < 2) continue;
    auto data = shapes.find(n.input(0));
    if (data == shapes.end()) continue;
    const std::vector<Tensor>* per_set = nullptr;
    if (ir.dynamic_diff)
      if (auto d = ir.dynamic_diff->find(n.input(1)); d != ir.dynamic_diff->end()) per_set = &d->second;
    std::optional<Tensor> target = per_set ? std::nullopt : reshape_target(ir, n.input(1));
    if (!per_set && !target) continue;
    for (size_t i = 0; i < data->second.size(); ++i) {
      std::optional<IntShape> dims = known_dims(data->second[i]);
      if (!dims || (per_set && i >= per_set->size())) continue;
      const std::string why = reshape_misfit_of(n, *dims, per_set ? (*per_set)[i] : *target);
      if (why.empty()) continue;
      std::string set_text, fixed_text;
      for (const auto& name : ir.inputs) {
        auto s = shapes.find(name);
        if (s == shapes.end() || i >= s->second.size()) continue;
        const Shape& want = s->second[i];
        set_text += (set_text.empty() ? "" : ", ") + format("'{}': {}", {name, shape_text(want)});
        // A fixed input the set gives another size: what the build fitted its constants to.
        const std::optional<Shape> own = ir.get_shape(name, false);
        if (!fixed_text.empty() || !own || !known_dims(*own) || own->size() != want.size()) continue;
        for (size_t k = 0; k < want.size(); ++k)
          if (own->at(k) != want[k]) {
            fixed_text = format(" The input '{}' has the fixed shape {} in the model, and the set differs at "
                                "dimension {}.",
                                {name, shape_text(*own), repr(static_cast<int64_t>(k))});
            break;
          }
      }
      VEXOLog::e(format("The model built cannot run the shape set config.dynamic_input[{}] ({}): {}{}\n  Export the "
                        "model with the dimensions that differ between the sets dynamic!",
                        {repr(static_cast<int64_t>(i)), set_text, why, fixed_text}));
    }
  }
}

}  // namespace vexo
