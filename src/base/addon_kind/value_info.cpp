// Value infos of models that hold extended operators: ONNX types what it has schemas for,
// and this pass completes the rest node by node, the registry's shape functions standing
// in for the missing schemas.
#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "api/ground_kit/ground_kit.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/light_model.h"
#include "api/model_net/local_inference.h"
#include "api/model_net/read_record.h"
#include "base/addon_kind/addon_kind.h"
#include "base/addon_kind/value_info.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"
#include "common/view_table.h"

namespace vexo::addon {

using onnx::ModelProto;
using onnx::NodeProto;
using onnx::TensorProto;
using onnx::TypeProto;
using onnx::ValueInfoProto;

namespace {

constexpr std::string_view kNotDynamic = "\n            The model can not be dynamic!";

std::string repr(const DimList& d) { return pytext::repr(d); }

std::string repr(const std::vector<std::optional<DimList>>& shapes) {
  std::string out = "[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i) out += ", ";
    out += shapes[i] ? repr(*shapes[i]) : "None";
  }
  return out + "]";
}

std::optional<DimList> recorded_shape(const IRGraph& ir, const std::string& name) {
  auto s = ir.get_shape(name);
  if (!s) return std::nullopt;
  DimList out;
  for (const auto& d : *s) {
    if (auto v = std::get_if<int64_t>(&d))
      out.push_back(*v);
    else
      out.push_back(std::nullopt);
  }
  return out;
}

bool type_has_shape(const TypeProto& t) {
  const auto& tt = t.tensor_type();
  if (!tt.has_shape() || tt.shape().dim_size() == 0) return false;
  return std::all_of(tt.shape().dim().begin(), tt.shape().dim().end(),
                     [](const auto& d) { return d.dim_value() > 0; });
}

ValueInfoProto make_tensor_value_info(const std::string& name, int elem_type, const DimList& shape) {
  ValueInfoProto vi;
  vi.set_name(name);
  *vi.mutable_type() = make_tensor_type_proto(elem_type, shape);
  return vi;
}

// Inference reads the values of small constants (target shapes, axes, sizes, scales);
// weights it needs by type and shape only, so their bytes stay here.
size_t payload_bytes(const TensorProto& t) {
  size_t n = t.raw_data().size() + 4 * static_cast<size_t>(t.float_data_size() + t.int32_data_size()) +
             8 * static_cast<size_t>(t.int64_data_size() + t.double_data_size() + t.uint64_data_size());
  for (const auto& s : t.string_data()) n += s.size();
  return n;
}

// A Split's part sizes are read however many there are (part_size_names).
bool values_needed(const TensorProto& t, const InitializerDat* dat, bool part_sizes) {
  if (dat && dat->count(t.name())) return false;
  if (t.data_location() == TensorProto::EXTERNAL) return false;
  DType d = static_cast<DType>(t.data_type());
  bool is_float = d == DType::FLOAT || d == DType::DOUBLE || dtype_is_bit_pattern(d);
  return payload_bytes(t) <= (is_float ? 1024u : 65536u) || (part_sizes && !is_float);
}

// The model as the whole-model inference needs it: large initializers become declarations.
ModelProto light_copy(const ModelProto& m, const InitializerDat* dat) {
  ModelProto out;
  out.set_ir_version(m.ir_version());
  *out.mutable_opset_import() = m.opset_import();
  *out.mutable_functions() = m.functions();
  const auto& g = m.graph();
  auto* og = out.mutable_graph();
  og->set_name(g.name());
  *og->mutable_node() = g.node();
  *og->mutable_input() = g.input();
  *og->mutable_output() = g.output();
  *og->mutable_value_info() = g.value_info();
  *og->mutable_sparse_initializer() = g.sparse_initializer();
  std::unordered_map<std::string, bool> declared;
  for (const auto& in : g.input()) declared[in.name()] = true;
  const std::unordered_set<std::string_view> part_sizes = part_size_names(g);
  for (const auto& t : g.initializer()) {
    if (values_needed(t, dat, part_sizes.count(t.name()) > 0)) {
      *og->add_initializer() = t;
      continue;
    }
    if (declared[t.name()]) continue;
    declared[t.name()] = true;
    DimList dims(t.dims().begin(), t.dims().end());
    *og->add_input() = make_tensor_value_info(t.name(), t.data_type(), dims);
  }
  return out;
}

void append_bytes(std::string& key, std::string_view bytes) {
  const uint64_t n = bytes.size();
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(bytes);
}

// Everything the node-inference service is given, as it is given it: the op type, the
// node's bytes, each input type with its name in the map's order, the values present for the
// node's inputs, the IR version. Its schema is looked up by op type alone.
std::string answer_key(const NodeProto& node, const TypeRefs& input_types, const DataRefs& datas, int64_t ir_version) {
  std::string key;
  key.append(reinterpret_cast<const char*>(&ir_version), sizeof ir_version);
  append_bytes(key, node.op_type());
  append_bytes(key, node.SerializeAsString());
  for (const auto& [name, t] : input_types) {
    append_bytes(key, name);
    append_bytes(key, t->SerializeAsString());
  }
  for (const auto& i : node.input()) {
    auto it = datas.find(i);
    if (it == datas.end()) {
      key.push_back('\0');
      continue;
    }
    key.push_back('\1');
    append_bytes(key, it->second->SerializeAsString());
  }
  return key;
}

// Why the last node inference of this thread gave no answer, for the error of an output left
// untyped: the standard's own reason (a rank it does not take, say) is what a user can act on.
thread_local std::string node_refusal;

TypeMap infer_standard(IRGraph& ir, const ModelProto& model, const NodeProto& node, const TypeRefs& input_types,
                       const DataRefs& in_datas) {
  TypeMap out;
  node_refusal.clear();
  try {
    DataRefs datas;
    for (const auto& [name, t] : in_datas)
      if (values_needed(*t, ir.initializer_dat.get(), reads_part_sizes(node, name))) datas.insert({name, t});
    NodeAnswers* memo = nullptr;
    if (ir.infer_memo) {
      if (!ir.infer_memo->node_answers) ir.infer_memo->node_answers = std::make_shared<NodeAnswers>();
      memo = ir.infer_memo->node_answers.get();
    }
    std::string key;
    const TypeMap* known = nullptr;
    if (memo) {
      key = answer_key(node, input_types, datas, model.ir_version());
      if (auto hit = memo->by_input.find(key); hit != memo->by_input.end()) known = &hit->second;
    }
    if (known) {
      out = *known;
    } else {
      out = Services::node_inference().infer_node_outputs(node.op_type(), node, input_types, datas, model.ir_version());
      // Only an answer is kept: a failure may be one of the moment.
      if (memo) memo->by_input.emplace(std::move(key), out);
    }
  } catch (const std::exception& e) {
    // No schema, an input without a type, a failed inference: the whole model decides.
    out.clear();
    node_refusal = e.what();
  }
  // A type for every named output is what a full answer is; omitted optional outputs (empty
  // names) may or may not appear in it.
  if (std::all_of(node.output().begin(), node.output().end(),
                  [&](const std::string& o) { return o.empty() || out.count(o); }))
    return out;

  ModelProto inferred = Services::shape_inference().infer_shapes(light_copy(model, ir.initializer_dat.get()));
  TypeMap found;
  auto take = [&](const ValueInfoProto& vi) {
    if (std::find(node.output().begin(), node.output().end(), vi.name()) != node.output().end())
      found.insert_or_assign(vi.name(), vi.type());
  };
  for (const auto& vi : inferred.graph().value_info()) take(vi);
  // A graph output is typed in the output list, not in the value infos; an entry still
  // without an element type or a shape (as the model declared it) is no answer.
  for (const auto& vi : inferred.graph().output())
    if (!found.count(vi.name()) && vi.type().has_tensor_type() && vi.type().tensor_type().elem_type() != 0 &&
        vi.type().tensor_type().has_shape())
      take(vi);
  return found;
}

int64_t known_dim(const std::optional<int64_t>& d, const char* what) {
  if (!d) throw TypeError(std::string(what) + ": an unknown dimension cannot be computed with");
  return *d;
}

ShapeInferResult infer_reshape_(IRGraph& ir, const NodeProto& node, const std::vector<DimList>& input_shapes,
                                const std::vector<DType>& input_dtypes) {
  const std::string& name = node.name();
  auto i_shape_ori = recorded_shape(ir, node.input(0));
  if (!i_shape_ori)
    throw Error(pytext::format("The Reshape of '{}': the graph knows no tensor '{}'", {name, node.input(0)}));
  const DimList& i_shape = input_shapes.at(0);
  if (i_shape.size() < i_shape_ori->size())
    throw Error(pytext::format("The Reshape of '{}': the input shape {} has fewer axes than its recorded shape {}",
                               {name, repr(i_shape), repr(*i_shape_ori)}));
  std::vector<size_t> i_axis_change;
  for (size_t i = 0; i < i_shape_ori->size(); ++i)
    if ((*i_shape_ori)[i] != i_shape[i]) i_axis_change.push_back(i);

  if (node.output_size() < 1) throw Error(pytext::format("The Reshape of '{}' has no output", {name}));
  auto o_shape_ori = recorded_shape(ir, node.output(0));
  if (!o_shape_ori)
    throw Error(pytext::format("The Reshape of '{}': the graph knows no tensor '{}'", {name, node.output(0)}));
  DimList o_shape = *o_shape_ori;
  if (i_axis_change.empty())
    VEXOLog::w(pytext::format("The Reshape of '{}' (i_shape_ori {}, i_shape {}) may be can't be dynamic!",
                              {name, repr(*i_shape_ori), repr(i_shape)}));
  // The mapping and the scaling fail on shapes not recorded in full; the message names the
  // node and its shapes, so that the user can tell which Reshape it is.
  auto where = [&] {
    return pytext::format("The Reshape of '{}' (recorded input shape {}, output shape {}; input shape {}): ",
                          {name, repr(*i_shape_ori), repr(*o_shape_ori), repr(i_shape)});
  };
  try {
    auto mapping = get_reshape_mapping(*i_shape_ori, *o_shape_ori);
    for (size_t i_axis : i_axis_change) {
      auto it = mapping.find(static_cast<int64_t>(i_axis));
      if (it == mapping.end())
        throw KeyError(pytext::format("The Reshape of '{}': the input axis {} maps to no output axis",
                                      {name, std::to_string(i_axis)}));
      if (it->second.size() > 1)
        VEXOLog::e(pytext::format(
            "The Reshape of '{}' can't be dynamic! (i_axis {}, i_shape_ori {}, i_shape = {}, o_shape_ori {})",
            {name, std::to_string(i_axis), repr(*i_shape_ori), repr(i_shape), repr(*o_shape_ori)}));
      size_t o_axis = static_cast<size_t>(it->second.front());
      // Scales the output axis as it stands, so that several changed input axes merged into
      // one output axis all count.
      int64_t num = known_dim(i_shape[i_axis], "Reshape_") * known_dim(o_shape[o_axis], "Reshape_");
      int64_t den = known_dim((*i_shape_ori)[i_axis], "Reshape_");
      if (den == 0)
        throw Error(pytext::format("The Reshape of '{}': its recorded input shape {} has a zero axis",
                                   {name, repr(*i_shape_ori)}));
      o_shape[o_axis] = static_cast<int64_t>(std::trunc(static_cast<double>(num) / static_cast<double>(den)));
    }
  } catch (const IndexError& e) {
    throw IndexError(where() + e.what());
  } catch (const TypeError& e) {
    throw TypeError(where() + e.what());
  }
  return {{o_shape}, {input_dtypes.at(0)}};
}

// One axis of a shape that a dynamic check computes with.
int64_t check_dim(const DimList& shape, size_t idx, const std::string& what, const NodeProto& node) {
  if (idx < shape.size() && shape[idx]) return *shape[idx];
  VEXOLog::e(pytext::format("The {} {} of {}('{}') has no known dimension {}!", {what, repr(shape), node.op_type(),
                                                                                 node.name(), std::to_string(idx)}) +
             std::string(kNotDynamic));
}

// Names to their types in force, as pointers into the model or the completion's own store.
// The keys view names in the model: a name whose entry is replaced is keyed anew by its
// node's output, which stays put.
// Each entry also heads the name's value infos still listed, in list order (see `chain` in
// complete_value_info), so that a retyped name finds its first one without a table of its own.
struct Typed {
  const TypeProto* type = nullptr;
  int head = -1, tail = -1;  // the first and last of them, in the completion's `vi_at`
};
using TypePtrs = ViewTable<Typed>;

void dynamic_checks(IRGraph& ir, const NodeProto& node, const TypePtrs& types) {
  auto shape_for_dyn = [&](const std::string& name) -> std::optional<DimList> {
    if (auto* t = types.find(name)) return _get_shape(*t->type);
    return recorded_shape(ir, name);
  };
  auto need_shape = [&](const std::string& name, const char* what) -> DimList {
    auto s = shape_for_dyn(name);
    if (!s)
      VEXOLog::e(pytext::format("The {} '{}' of {}('{}') has no shape!", {what, name, node.op_type(), node.name()}) +
                 std::string(kNotDynamic));
    return *s;
  };
  const std::string& op = node.op_type();
  if (op == "Conv") {
    auto* t = types.find(node.input(0));
    if (!t) throw KeyError(node.input(0));
    DimList i_shape = _get_shape(*t->type);
    // Without the attribute the kernel is the weight's: a weight of no known shape gives none.
    const AttrValue kernel_attr = ir.get_attr(node, "kernel_shape");
    if (kernel_attr.is_none())
      VEXOLog::e(pytext::format("The kernel_shape of Conv('{}') is unknown: it has no attribute, and its weight '{}' "
                                "no known shape!",
                                {node.name(), node.input_size() > 1 ? node.input(1) : std::string()}) +
                 std::string(kNotDynamic));
    IntShape kernel_shape = kernel_attr.as_ints();
    IntShape pads = ir.get_attr(node, "pads").as_ints();
    const size_t n = kernel_shape.size();
    if (pads.size() < 2 * n)
      throw IndexError(pytext::format("The pads {} of Conv('{}') are fewer than twice the kernel_shape {}",
                                      {pytext::repr(pads), node.name(), pytext::repr(kernel_shape)}));
    // SAME padding grows with the input: any size has a window.
    const AttrValue auto_pad = ir.get_attr(node, "auto_pad");
    const bool same_pad = auto_pad.kind() == AttrValue::Kind::STRING &&
                          (auto_pad.as_str() == "SAME_UPPER" || auto_pad.as_str() == "SAME_LOWER");
    for (size_t i = 0; i < n && !same_pad; ++i) {
      int64_t room = check_dim(i_shape, 2 + i, "i_shape", node) + pads[i] + pads[n + i];
      if (kernel_shape[i] > room)
        VEXOLog::e(pytext::format("The i_shape {} of Conv('{}') smaller than kernel_shape {}!",
                                  {repr(i_shape), node.name(), pytext::repr(kernel_shape)}) +
                   std::string(kNotDynamic));
    }
    int64_t group = ir.get_attr(node, "group").as_int();
    DimList w_shape = need_shape(node.input(1), "weight");
    int64_t channels = check_dim(w_shape, 1, "w_shape", node) * group;
    if (i_shape.size() < 2)
      VEXOLog::e(pytext::format("The i_shape {} of Conv('{}') has no known dimension 1!", {repr(i_shape), node.name()}) +
                 std::string(kNotDynamic));
    if (i_shape[1] != channels)
      VEXOLog::e(pytext::format("The i_shape {} of Conv('{}') does not match the w_shape {}!",
                                {repr(i_shape), node.name(), repr(w_shape)}) +
                 std::string(kNotDynamic));
  } else if (op == "Gemm") {
    DimList a = need_shape(node.input(0), "A");
    DimList b = need_shape(node.input(1), "B");
    for (auto [shape, what] : {std::pair{&a, "A"}, std::pair{&b, "B"}})
      if (shape->size() < 2)
        VEXOLog::e(pytext::format("The {} {} of Gemm('{}') has fewer than two dimensions!", {what, repr(*shape), node.name()}) +
                   std::string(kNotDynamic));
    if (ir.get_attr(node, "transA").as_int()) std::swap(a[0], a[1]);
    if (ir.get_attr(node, "transB").as_int()) std::swap(b[0], b[1]);
    if (a[1] != b[0])
      VEXOLog::e(pytext::format("The A {} and B {} of Gemm('{}') is unmatched!", {repr(a), repr(b), node.name()}) +
                 std::string(kNotDynamic));
  }
  // A Loop's scan outputs (those past its carried values) stack one slice an iteration: their
  // first axis is the trip count, which the body's condition may decide at run time.
  const int loop_carried = op == "Loop" ? std::max(node.input_size() - 2, 0) : -1;
  for (int k = 0; k < node.output_size(); ++k) {
    const std::string& o = node.output(k);
    if (o.empty()) continue;
    std::optional<DimList> shape;
    if (auto* t = types.find(o)) shape = _get_shape(*t->type);
    const size_t free_lead = loop_carried >= 0 && k >= loop_carried && shape && !shape->empty() ? 1 : 0;
    if (shape && std::all_of(shape->begin() + static_cast<std::ptrdiff_t>(free_lead), shape->end(),
                             [](const auto& d) { return d && *d > 0; }))
      continue;
    std::vector<std::optional<DimList>> in_shapes;
    for (const auto& i : node.input()) in_shapes.push_back(shape_for_dyn(i));
    // An open axis handed on as a node before made it (a converter behind a Loop's scan
    // output) is that node's, which passed its own check; one a graph input opens is refused.
    bool handed_on = false;
    if (shape && std::all_of(shape->begin(), shape->end(), [](const auto& d) { return !d || *d > 0; }))
      for (int j = 0; j < node.input_size() && !handed_on; ++j)
        handed_on = in_shapes[static_cast<size_t>(j)] == shape &&
                    !ir.is_graph_input(node.input(j));
    if (handed_on) continue;
    std::string first = shape ? pytext::format("The shape {} of '{}' for {}('{}') is invalid!", {repr(*shape), o, op, node.name()})
                              : pytext::format("Can't infer the output shape of '{}' for {}('{}')", {o, op, node.name()});
    VEXOLog::e(first + std::string(kNotDynamic) + " The inputs shape is " + repr(in_shapes));
  }
}

}  // namespace

int elem_type_of(DType dtype) {
  if (dtype == DType::STRING) return onnx::TensorProto::STRING;
  return to_tensor_type(dtype_name(dtype));
}

onnx::TypeProto make_tensor_type_proto(int elem_type, const DimList& shape) {
  TypeProto t;
  auto* tt = t.mutable_tensor_type();
  tt->set_elem_type(elem_type);
  auto* s = tt->mutable_shape();
  for (const auto& d : shape) {
    auto* dim = s->add_dim();
    if (d) dim->set_dim_value(*d);
  }
  return t;
}

DimList _get_shape(const TypeProto& type_proto) {
  DimList out;
  for (const auto& d : type_proto.tensor_type().shape().dim()) {
    if (d.dim_value() != 0)
      out.push_back(d.dim_value());
    else
      out.push_back(std::nullopt);
  }
  return out;
}

ordered_map<int64_t, std::vector<int64_t>> get_reshape_mapping(const DimList& input_shape, const DimList& output_shape) {
  if (input_shape.empty() || output_shape.empty())
    throw IndexError("get_reshape_mapping: a shape without axes has nothing to map");
  const size_t n_i = input_shape.size(), n_o = output_shape.size();
  auto known = [](const std::optional<int64_t>& d) { return known_dim(d, "get_reshape_mapping"); };
  ordered_map<int64_t, std::vector<int64_t>> mapping;
  size_t idx_i = 0, idx_o = 0, idx_i_first = 0, idx_o_first = 0;
  std::optional<int64_t> dim_remaining_i = input_shape[0], dim_remaining_o = output_shape[0];
  while (idx_i < n_i && idx_o < n_o) {
    if (dim_remaining_i == dim_remaining_o) {
      std::vector<int64_t> out_idxs;
      for (size_t k = idx_o_first; k <= idx_o; ++k)
        if (output_shape[k] != 1) out_idxs.push_back(static_cast<int64_t>(k));
      if (out_idxs.empty()) out_idxs.push_back(static_cast<int64_t>(idx_o));
      for (size_t k = idx_i_first; k <= idx_i; ++k) mapping.insert_or_assign(static_cast<int64_t>(k), out_idxs);
      ++idx_i;
      ++idx_o;
      idx_i_first = idx_i;
      idx_o_first = idx_o;
      dim_remaining_i = idx_i < n_i ? input_shape[idx_i] : 1;
      dim_remaining_o = idx_o < n_o ? output_shape[idx_o] : 1;
    } else if (known(dim_remaining_i) < known(dim_remaining_o)) {
      ++idx_i;
      dim_remaining_i = known(dim_remaining_i) * (idx_i < n_i ? known(input_shape[idx_i]) : 1);
    } else {
      ++idx_o;
      dim_remaining_o = known(dim_remaining_o) * (idx_o < n_o ? known(output_shape[idx_o]) : 1);
    }
  }
  return mapping;
}

namespace {
thread_local const DataRefs* inferring_datas = nullptr;
}  // namespace

const TensorProto* inferring_const(const std::string& name) {
  if (!inferring_datas) return nullptr;
  auto it = inferring_datas->find(name);
  return it == inferring_datas->end() ? nullptr : it->second;
}

TypeMap _infer_shape_via_type_proto(IRGraph& ir, const ModelProto& model, const NodeProto& node,
                                    const TypeRefs& input_types, const DataRefs& in_datas) {
  const std::string& op = node.op_type();
  const bool reshape_ = op == "Reshape_";
  if (!reshape_ && !has_kind(op)) return infer_standard(ir, model, node, input_types, in_datas);

  std::vector<DimList> input_shapes;
  std::vector<DType> input_dtypes;
  // An input of unknown rank is no scalar: the shape function is handed none, and what it
  // makes of it keeps the element types it gives, not a shape.
  std::optional<std::string> unranked;
  for (const auto& name : node.input()) {
    if (name.empty()) continue;
    auto it = input_types.find(name);
    if (it == input_types.end()) throw KeyError(name);
    if (!unranked && it->second->has_tensor_type() && !it->second->tensor_type().has_shape()) unranked = name;
    input_shapes.push_back(_get_shape(*it->second));
    input_dtypes.push_back(np_dtype(it->second->tensor_type().elem_type()));
  }
  if (reshape_ && input_shapes.empty()) throw Error(pytext::format("The Reshape of '{}' has no input", {node.name()}));
  ShapeInferResult r;
  struct Datas {
    const DataRefs* before = inferring_datas;
    explicit Datas(const DataRefs& d) { inferring_datas = &d; }
    ~Datas() { inferring_datas = before; }
  } datas_in_force(in_datas);
  try {
    r = reshape_ ? infer_reshape_(ir, node, input_shapes, input_dtypes)
                 : extend_shape_infer(ir, node, input_shapes, input_dtypes);
  } catch (const std::exception& e) {
    if (unranked)
      throw Error(pytext::format("Can't infer the outputs of {}('{}'), whose input '{}' has no known rank: {}",
                                 {op, node.name(), *unranked, e.what()}));
    // A shape function's own failure (a rank it does not take, an unknown size it computes
    // with) names no node: the node and the shapes it was handed are what a user can act on.
    // The Reshape route's errors name their node already.
    if (reshape_) throw;
    const std::string where =
        pytext::format("Can't infer the outputs of {}('{}') from the input shapes {}: ",
                       {op, node.name(), repr(std::vector<std::optional<DimList>>(input_shapes.begin(), input_shapes.end()))});
    if (const auto* err = dynamic_cast<const Error*>(&e)) throw Error(where + err->message());
    if (dynamic_cast<const TypeError*>(&e)) throw TypeError(where + e.what());
    if (dynamic_cast<const IndexError*>(&e)) throw IndexError(where + e.what());
    throw;
  }
  const size_t n_out = static_cast<size_t>(node.output_size());
  if (r.shapes.size() < n_out || r.dtypes.size() < n_out)
    throw Error(pytext::format("The shape function of {}('{}') gives {} shapes and {} dtypes for {} outputs",
                               {op, node.name(), std::to_string(r.shapes.size()), std::to_string(r.dtypes.size()),
                                std::to_string(n_out)}));
  TypeMap out;
  for (size_t i = 0; i < n_out; ++i) {
    // A size below 0 (a kernel or pads larger than the input allows) is no tensor's: written
    // into the model it would make it invalid, and the run would fail naming no node.
    if (std::any_of(r.shapes[i].begin(), r.shapes[i].end(), [](const auto& d) { return d && *d < 0; }))
      throw Error(pytext::format("The shape {} of '{}' for {}('{}') is invalid! The inputs shape is {}",
                                 {repr(r.shapes[i]), node.output(static_cast<int>(i)), op, node.name(),
                                  repr(std::vector<std::optional<DimList>>(input_shapes.begin(), input_shapes.end()))}));
    TypeProto t = make_tensor_type_proto(elem_type_of(r.dtypes[i]), r.shapes[i]);
    if (unranked) t.mutable_tensor_type()->clear_shape();
    out.insert_or_assign(node.output(static_cast<int>(i)), std::move(t));
  }
  return out;
}

namespace {

// Clears the node domains; true when one was set. The graph's own model is written in
// place: the record of its edits hears of each node written, as of each entry below.
bool clear_domains(const IRGraph& ir, ModelProto& model) {
  bool cleared = false;
  for (auto& n : *model.mutable_graph()->mutable_node())
    if (!n.domain().empty()) {
      if (&model == &ir.model) report_touched_node(ir, n);
      n.clear_domain();
      cleared = true;
    }
  return cleared;
}

// `model` in place; a failed inference leaves it with all its nodes.
void infer_or_fail(IRGraph& ir, ModelProto& model) {
  try {
    infer_light(model, ir.initializer_dat.get());
  } catch (const InferenceFailed& failed) {
    throw Error(failed.what());
  }
}

// ONNX types the outputs of a Split whose sizes are a run-time input with their element
// type alone. Their rank is the input's all the same, and so is every size off the split
// axis (the whole size too, with one output): a node reading such an output needs its rank,
// and without it an extended node took the output for a scalar. `t` is the answer for one
// output; the input's shape goes into it where the input has one.
void rank_split_part(const NodeProto& node, const TypeRefs& input_types, TypeProto& t) {
  if (node.op_type() != "Split" || node.input_size() == 0 || !t.has_tensor_type() || t.tensor_type().has_shape())
    return;
  auto in = input_types.find(node.input(0));
  if (in == input_types.end() || !in->second->has_tensor_type() || !in->second->tensor_type().has_shape()) return;
  const auto& shape = in->second->tensor_type().shape();
  int64_t axis = 0;
  for (const auto& a : node.attribute())
    if (a.name() == "axis") axis = a.i();
  const int64_t rank = shape.dim_size();
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return;
  auto* dims = t.mutable_tensor_type()->mutable_shape();
  *dims = shape;
  if (node.output_size() > 1) dims->mutable_dim(static_cast<int>(axis))->Clear();
}

// The node-by-node completion, in place, of a model that ONNX's inference has just typed. A
// node that throws leaves `m` with the nodes before it typed: every node is still there.
void complete_value_info(IRGraph& ir, ModelProto& m, bool dynamic) {
  auto* g = m.mutable_graph();
  // Later lists win: an output's type over its value info over its input entry. Constants
  // that are no graph inputs (as ONNX allows since IR version 4) are typed from their
  // initializers, below everything else; without that an extended node reading a weight
  // would find no type for it. The map points into the model (or into `made` for types
  // made here): entries go only where their name is typed anew, so no pointer outlives its
  // entry's use.
  std::deque<TypeProto> made;
  TypePtrs types(static_cast<size_t>(g->input_size() + g->value_info_size() + g->output_size()));
  // The value infos of each name in list order, chained through `vi_next` from the name's
  // entry: a retyped value info leaves the list without a search of it by name, and a name
  // costs no list of its own. The entry of a name whose value info goes is keyed anew by
  // `name` (a node's output, which stays put) before that value info is deleted.
  std::vector<const ValueInfoProto*> vi_at;
  std::vector<int> vi_next;
  vi_at.reserve(static_cast<size_t>(g->value_info_size()));
  vi_next.reserve(static_cast<size_t>(g->value_info_size()));
  auto chain = [&](Typed& p, const ValueInfoProto* vi) {
    const int k = static_cast<int>(vi_at.size());
    vi_at.push_back(vi);
    vi_next.push_back(-1);
    if (p.head < 0)
      p.head = k;
    else
      vi_next[static_cast<size_t>(p.tail)] = k;
    p.tail = k;
  };
  for (const auto& vi : g->input()) types[vi.name()].type = &vi.type();
  for (const auto& vi : g->value_info()) {
    Typed& t = types[vi.name()];
    t.type = &vi.type();
    chain(t, &vi);
  }
  for (const auto& vi : g->output()) types[vi.name()].type = &vi.type();
  ViewTable<const TensorProto*> datas(static_cast<size_t>(g->initializer_size()));
  for (const auto& t : g->initializer()) datas[t.name()] = &t;
  // A Constant node's value is known as an initializer's is: the sizes of a Split or the
  // shape of a Reshape it gives decide the shapes after it (without it a Split's outputs
  // were recorded as scalars).
  for (const auto& n : g->node())
    if (n.op_type() == "Constant" && n.output_size() == 1 && !n.output(0).empty() && !datas.find(n.output(0)))
      for (const auto& a : n.attribute())
        if (a.name() == "value" && a.has_t()) datas[n.output(0)] = &a.t();
  // A constant's type is made the first time a node asks for it: most are never asked for.
  auto type_of = [&](const std::string& name) -> const TypeProto* {
    if (auto* t = types.find(name)) return t->type;
    auto* c = datas.find(name);
    if (!c) return nullptr;
    const DimList dims((*c)->dims().begin(), (*c)->dims().end());
    return types[name].type = &made.emplace_back(make_tensor_type_proto((*c)->data_type(), dims));
  };
  std::unordered_map<std::string, int> out_pos;
  for (int k = 0; k < g->output_size(); ++k) out_pos.try_emplace(g->output(k).name(), k);
  auto drop_first = [&](Typed& p) {
    if (p.head < 0) return;
    const ValueInfoProto* first = vi_at[static_cast<size_t>(p.head)];
    p.head = vi_next[static_cast<size_t>(p.head)];
    auto* vis = g->mutable_value_info();
    const auto begin = vis->pointer_begin();
    const auto at = std::find(begin, begin + vis->size(), first) - begin;
    vis->DeleteSubrange(static_cast<int>(at), 1);
  };

  for (int ni = 0; ni < g->node_size(); ++ni) {
    const NodeProto& node = g->node(ni);
    // Omitted optional outputs (empty names) have nothing to type.
    bool reinfer = false;
    for (const auto& o : node.output()) {
      if (o.empty()) continue;
      const TypeProto* t = type_of(o);
      if (!t || !type_has_shape(*t)) {
        reinfer = true;
        break;
      }
    }
    if (reinfer) {
      TypeRefs input_types;
      DataRefs in_datas;
      for (const auto& i : node.input()) {
        if (const TypeProto* t = type_of(i)) input_types.insert_or_assign(i, t);
        if (auto* d = datas.find(i)) in_datas.insert_or_assign(i, *d);
      }
      node_refusal.clear();
      TypeMap out_types = _infer_shape_via_type_proto(ir, m, node, input_types, in_datas);
      for (const auto& o : node.output()) {
        if (o.empty()) continue;
        auto it = out_types.find(o);
        // Still a lookup error, but one that says which node and why: a bare name told the
        // user nothing of the node (an attribute out of range, say) that left it untyped.
        if (it == out_types.end()) {
          std::string why;
          if (!node_refusal.empty()) {
            why = node_refusal;
            why.erase(std::remove(why.begin(), why.end(), '\n'), why.end());
            why = " (" + why + ")";
          }
          throw KeyError(pytext::format("Can't infer the output '{}' of {}('{}'): its inference gives it no type{}",
                                        {o, node.op_type(), node.name(), why}));
        }
        TypeProto t = it->second;
        // The node is inferred again for another output's sake: an answer without a shape
        // (a Split whose sizes are an input) says nothing of an output typed in full, as a
        // graph output declared so, which keeps its type.
        if (const TypeProto* old = type_of(o);
            old && type_has_shape(*old) && t.has_tensor_type() && !t.tensor_type().has_shape())
          continue;
        rank_split_part(node, input_types, t);
        const TypeProto* typed = &made.emplace_back(t);
        if (auto* had = types.find(o)) {
          // The key may view the value info about to go or the output about to be replaced.
          types.rekey(o, o);
          had->type = typed;
          drop_first(*had);
        } else {
          types.try_emplace(o, Typed{typed});
        }
        // A sequence (or other non-tensor) type is written as inferred: flattening it to a
        // tensor of undefined element type would leave a value info no reader can type. So is
        // a tensor of unknown rank: no dims would declare it a scalar.
        ValueInfoProto vi;
        if (t.has_tensor_type() && t.tensor_type().has_shape()) {
          vi = make_tensor_value_info(o, t.tensor_type().elem_type(), _get_shape(t));
        } else {
          vi.set_name(o);
          *vi.mutable_type() = t;
        }
        if (&m == &ir.model) report_touched_name(ir, o);
        if (auto pos = out_pos.find(o); pos != out_pos.end()) {
          *g->mutable_output(pos->second) = std::move(vi);
        } else {
          ValueInfoProto* added = g->add_value_info();
          *added = std::move(vi);
          chain(*types.find(o), added);
        }
      }
    }
    if (dynamic) {
      // The checks look the node's own names up in the map.
      for (const auto& i : node.input()) type_of(i);
      for (const auto& o : node.output()) type_of(o);
      dynamic_checks(ir, node, types);
    }
  }
}

}  // namespace

bool update_value_info_in_place(IRGraph& ir, ModelProto& model, bool dynamic) {
  if (!model_has_addon_kind(model)) return false;
  clear_domains(ir, model);
  infer_or_fail(ir, model);
  complete_value_info(ir, model, dynamic);
  return true;
}

std::pair<ModelProto, bool> update_model_value_info(IRGraph& ir, ModelProto model, bool dynamic) {
  const bool flag = update_value_info_in_place(ir, model, dynamic);
  return {std::move(model), flag};
}

bool complete_inferred_value_info(IRGraph& ir, ModelProto& inferred, bool dynamic) {
  if (!model_has_addon_kind(inferred)) return false;
  // A second run of ONNX's inference over a model it has just typed types nothing more; only a
  // cleared domain (a node it read under another name) calls for one.
  if (clear_domains(ir, inferred)) infer_or_fail(ir, inferred);
  complete_value_info(ir, inferred, dynamic);
  return true;
}

}  // namespace vexo::addon
