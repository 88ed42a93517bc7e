// Helpers both forms of the Quantize/Dequantize elimination share word for word: the nodes'
// records, the integer constants turned into floats, the records normalised, the borders,
// the float graph's inputs and outputs, its float16 layers and the final tidy-up.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/compute_param.h"
#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_norm_util.h"
#include "api/node_kit/node_kit.h"
#include "api/node_kit/qdq_elim.h"
#include "api/node_kit/quant_annotation.h"
#include "api/node_kit/weight_axes.h"
#include "api/quantizer/no_quant.h"
#include "api/quantizer/quantizer.h"
#include "api/range_align/range_align_lists.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::qdq {

using onnx::NodeProto;

template <class T>
const T& need(const std::optional<T>& v, const std::string& name, const char* field) {
  if (!v) throw KeyError("the QAT record of '" + name + "' has no '" + field + "'");
  return *v;
}

inline QatRec& rec_at(QatTab& tab, const std::string& name) {
  auto it = tab.find(name);
  if (it == tab.end()) throw KeyError("'" + name + "' has no QAT record");
  return it.value();
}

inline const std::string& dtype_of(const QatRec& r, const std::string& name) { return need(r.dtype, name, "dtype"); }

inline bool same_range(const QatRec& a, const std::string& an, const QatRec& b, const std::string& bn) {
  return need(a.min, an, "min") == need(b.min, bn, "min") && need(a.max, an, "max") == need(b.max, bn, "max");
}

// Element values of an integer or real tensor, in row-major order.
template <class Out>
std::vector<Out> values_of(const Tensor& t) {
  std::vector<Out> out(static_cast<size_t>(t.numel()));
  auto fill = [&](const auto* p) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<Out>(p[i]);
  };
  switch (t.dtype()) {
    case DType::FLOAT: fill(t.data<float>()); break;
    case DType::DOUBLE: fill(t.data<double>()); break;
    case DType::INT8: fill(t.data<int8_t>()); break;
    case DType::UINT8: fill(t.data<uint8_t>()); break;
    case DType::INT16: fill(t.data<int16_t>()); break;
    case DType::UINT16: fill(t.data<uint16_t>()); break;
    case DType::INT32: fill(t.data<int32_t>()); break;
    case DType::UINT32: fill(t.data<uint32_t>()); break;
    case DType::INT64: fill(t.data<int64_t>()); break;
    case DType::UINT64: fill(t.data<uint64_t>()); break;
    case DType::BOOL: fill(t.data<bool>()); break;
    // bfloat16 and float16 (the scale of a float16 model's Quantize nodes) by their float32
    // values, as constant folding reads them.
    case DType::BFLOAT16:
    case DType::FLOAT16: fill(norm::to_float32(t).template data<float>()); break;
    default: throw TypeError("a constant of element type " + std::to_string(static_cast<int>(t.dtype())) +
                             " cannot be read as numbers");
  }
  return out;
}

inline Tensor const_of(const IRGraph& ir, const std::string& name) {
  auto t = ir.get_const(name);
  if (!t) throw KeyError("'" + name + "' is no constant of the graph");
  return *t;
}

// (codes - offset - zero_point) * scale with the lists applied along axis `axis` of the
// data's shape (one element: to all), as float32; integer differences are exact, products
// in double.
inline Tensor dequantise_along(const Tensor& data, const std::vector<double>& scale, const std::vector<int64_t>& zp,
                               size_t axis, const std::string& name, int64_t offset = 0,
                               std::string where = {}) {
  const Tensor::Shape& shape = data.shape();
  const int64_t n = data.numel();
  int64_t axis_len = 1, inner = 1;
  if (!shape.empty()) {
    axis_len = shape[axis];
    for (size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
  }
  if (where.empty())
    where = axis == 0 ? "first axis" : axis + 1 == shape.size() ? "last axis" : "axis " + std::to_string(axis);
  for (size_t len : {scale.size(), zp.size()})
    if (len != 1 && static_cast<int64_t>(len) != axis_len)
      throw Error("The quantization parameters of '" + name + "' (" + std::to_string(len) +
                  " elements) do not fit its " + where + " (" + std::to_string(axis_len) + ")");
  const std::vector<int64_t> codes = values_of<int64_t>(data);
  std::vector<float> out(static_cast<size_t>(n));
  for (int64_t e = 0; e < n; ++e) {
    const int64_t j = axis_len == 1 ? 0 : (e / inner) % axis_len;
    const double s = scale.size() == 1 ? scale[0] : scale[static_cast<size_t>(j)];
    const int64_t z = zp.size() == 1 ? zp[0] : zp[static_cast<size_t>(j)];
    out[static_cast<size_t>(e)] =
        static_cast<float>(static_cast<double>(codes[static_cast<size_t>(e)] - offset - z) * s);
  }
  return Tensor(shape, out);
}

inline Tensor dequantise(const Tensor& data, const std::vector<double>& scale, const std::vector<int64_t>& zp,
                         bool first_axis, const std::string& name) {
  const size_t rank = data.shape().size();
  return dequantise_along(data, scale, zp, first_axis || rank == 0 ? 0 : rank - 1, name, 0,
                          first_axis ? "first axis" : "last axis");
}

inline bool is_q(const NodeProto& n) { return n.op_type() == "QuantizeLinear"; }
inline bool is_dq(const NodeProto& n) { return n.op_type() == "DequantizeLinear"; }

inline void set_min_max(QatRec& r, std::pair<std::vector<double>, std::vector<double>> mm) {
  r.min = std::move(mm.first);
  r.max = std::move(mm.second);
}

// ---- the record helpers ----

inline QatRec get_q_par(const IRGraph& ir, const NodeProto& nod, const std::string& name) {
  if (nod.input_size() < 2 || nod.input(1).empty())
    throw Error("The node '" + nod.name() + "' (" + nod.op_type() + ") needs constant scale and zero point inputs");
  QatRec r;
  r.name = name;
  r.dtype = "int8";
  r.scale = values_of<double>(const_of(ir, nod.input(1)));
  // A NaN or infinite scale makes every value NaN: no range stands for it, and the table
  // entry it gave was refused only later, on reload, as modified.
  const auto refuse_non_finite = [&](const std::vector<double>& vals, const char* what) {
    for (double v : vals)
      if (!std::isfinite(v))
        throw Error("The " + nod.op_type() + " '" + nod.name() + "' gives '" + name + "' the " + what + " " +
                    pytext::repr(v) + ", which is not a finite number");
  };
  refuse_non_finite(*r.scale, "scale");
  // Quantising divides by the scale: a zero one leaves the codes undefined (0 / 0 for a zero
  // value), and the range [0, 0] it gave was replaced by a neighbour's, which the values the
  // pair stands for do not follow. A Dequantize node alone only multiplies by it.
  if (is_q(nod))
    for (double v : *r.scale)
      if (v == 0.0)
        throw Error("The QuantizeLinear '" + nod.name() + "' gives '" + name +
                    "' the scale 0, by which it cannot divide");
  std::vector<int64_t> z;
  if (nod.input_size() < 3 || nod.input(2).empty()) {
    // A left-out zero point is ONNX's default, 0 in the codes' type for every scale: a
    // Quantize node then makes uint8 codes, a Dequantize node reads its input's.
    const bool int8_codes = is_dq(nod) && ir.get_dtype(nod.input(0)) == DType::INT8;
    z.assign(r.scale->size(), int8_codes ? 0 : -128);
  } else {
    const Tensor zp = const_of(ir, nod.input(2));
    // A floating zero point is read as integers below, where NaN has no value.
    refuse_non_finite(values_of<double>(zp), "zero point");
    z = values_of<int64_t>(zp);
    if (zp.dtype() == DType::UINT8)
      for (int64_t& v : z) v -= 128;
  }
  // Taken as it comes, a negative scale gave a reversed range, which the table replaced by
  // a default one; mirrored, it stands for the same values.
  mirror_negative_scales(*r.scale, z, "int8");
  r.zero_point = std::move(z);
  set_min_max(r, get_min_max_from_scale_zp(*r.scale, *r.zero_point, "int8", std::nullopt, name));
  return r;
}

// The record of the node's quantised tensor, made anew.

// Whether the node holds a nested graph (an If branch, a Loop or Scan body).
inline bool holds_graph(const NodeProto& n) {
  for (const onnx::AttributeProto& a : n.attribute())
    if (a.has_g() || a.graphs_size() > 0) return true;
  return false;
}

// Whether a node of the list holds one: the questions about reads inside them, each a walk
// of the list, have no subject otherwise.
inline bool holds_graphs(const IRGraph& ir) {
  for (const NodeProto& n : *ir.node)
    if (holds_graph(n)) return true;
  return false;
}

inline std::vector<NodeProto*> node_list(IRGraph& ir) {
  std::vector<NodeProto*> out;
  for (NodeProto& n : *ir.node) out.push_back(&n);
  return out;
}

// ---- integer Gather tables ----

// Whether a Gather's table holds integer codes that the records below it can dequantise: a
// float or bool table holds values of its own, which reading them as codes would truncate.
inline bool holds_codes(IRGraph& ir, const std::string& table) {
  const onnx::TensorProto* t = ir.get_const_proto(table);
  if (!t) return false;
  switch (t->data_type()) {
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::UINT16:
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::UINT32:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::UINT64:
    case onnx::TensorProto::INT64:
      return true;
    default:
      return false;
  }
}

// The axis of a Gather's integer table that the records below the Gather run along. A
// DequantizeLinear reading one of `names` names an axis of the Gather's output: one before
// the Gather's own axis is the table's, one after the indices' axes is the table's axis
// shifted back by the indices' rank less one. Records that no such node reads keep the
// first axis. A one-element list runs along none.
inline size_t gather_table_axis(IRGraph& ir, const NodeProto& gather, const std::vector<std::string>& names,
                                size_t list_len) {
  const std::string& data = gather.input(0);
  const int64_t rank = static_cast<int64_t>(const_of(ir, data).shape().size());
  if (list_len == 1 || rank == 0) return 0;
  std::vector<std::pair<int64_t, std::string>> named;
  for (const std::string& k : names)
    for (const NodeProto* r : ir.next_nodes(k)) {
      if (!is_dq(*r) || r->input(0) != k) continue;
      const AttrValue a = ir.get_attr(*r, "axis", false);
      named.emplace_back(a.is_none() ? 1 : a.as_int(), k);
    }
  if (named.empty()) return 0;
  const std::optional<Shape> ishape = ir.get_shape(gather.input(1));
  if (!ishape)
    throw Error("The Gather '" + gather.name() + "' reads indices of unknown rank: the axis of its table '" + data +
                "' that the quantization parameters of '" + named[0].second + "' run along is unknown");
  const int64_t r = static_cast<int64_t>(ishape->size());
  const int64_t out_rank = rank - 1 + r;
  for (auto& [axis, k] : named) {
    const int64_t given = axis;
    if (axis < 0) axis += out_rank;
    if (axis < 0 || axis >= out_rank)
      throw Error("The quantization parameters of '" + k + "' run along axis " + std::to_string(given) +
                  ", which its rank " + std::to_string(out_rank) + " does not have");
    if (axis != named[0].first) VEXOLog::e("The q-par is different between " + named[0].second + " and " + k + "!");
  }
  const AttrValue ga = ir.get_attr(gather, "axis", false);
  int64_t g = ga.is_none() ? 0 : ga.as_int();
  if (g < 0) g += rank;
  const int64_t a = named[0].first;
  if (a < g) return static_cast<size_t>(a);
  if (a >= g + r) return static_cast<size_t>(a - r + 1);
  throw Error("The quantization parameters of '" + named[0].second + "' run along axis " + std::to_string(a) +
              ", which the indices of the Gather '" + gather.name() + "' make: its table '" + data +
              "' cannot hold them");
}

// The float values of a Gather's integer table, from the record of the tensors below it.
// Records hold uint8 zero points shifted into the int8 range, so uint8 codes are shifted
// alike.
inline Tensor gather_table_values(IRGraph& ir, const NodeProto& gather, const std::vector<std::string>& names,
                                  const std::vector<double>& scale, const std::vector<int64_t>& zp) {
  const std::string& data = gather.input(0);
  const Tensor w = const_of(ir, data);
  const size_t axis = gather_table_axis(ir, gather, names, std::max(scale.size(), zp.size()));
  return dequantise_along(w, scale, zp, axis, data, w.dtype() == DType::UINT8 ? 128 : 0);
}

// The constant a Gather's integer table takes its float values under: the table itself,
// unless something else reads its integers (a node that is no Gather reading it as its
// table, a nested graph, the graph's outputs); the Gather then reads a float copy of its
// own and the other readers keep the codes.
inline std::string gather_float_table(IRGraph& ir, NodeProto& gather) {
  const std::string data = gather.input(0);
  bool raw = ir.is_graph_output(data);
  for (const NodeProto* r : every_reader(ir, data)) {
    if (raw) break;
    raw = r->op_type() != "Gather" || r->input(0) != data || norm::body_reads(*r, data);
    for (int i = 1; i < r->input_size() && !raw; ++i) raw = r->input(i) == data;
  }
  return raw ? own_const_input(ir, gather, 0, "_float") : data;
}

// The tensors a dequantised Gather table flows into hold floats now: their declarations of
// the table's integer type become float, or the engine refuses the model (float_io mends
// the 8-bit types only). The flow follows the range-keeping operators both walks cross.
inline void float_gathered(IRGraph& ir, const NodeProto& gather, int32_t table_elem) {
  static const std::vector<std::string> also = {"AveragePool", "GlobalAveragePool", "Relu", "Clip", "Split", "Concat"};
  auto carries = [&](const NodeProto& n, const std::string& t) {
    if (n.op_type() == "Concat") return true;
    if (n.input_size() == 0 || n.input(0) != t) return false;
    const std::vector<std::string>& keep = no_change_node();
    return std::find(also.begin(), also.end(), n.op_type()) != also.end() ||
           std::find(keep.begin(), keep.end(), n.op_type()) != keep.end();
  };
  std::vector<std::string> todo(gather.output().begin(), gather.output().begin() + std::min(1, gather.output_size()));
  std::vector<std::string> seen;
  while (!todo.empty()) {
    const std::string t = todo.back();
    todo.pop_back();
    if (t.empty() || std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    bool other_type = false;
    for (auto* list : {ir.graph->mutable_value_info(), ir.graph->mutable_output()})
      for (onnx::ValueInfoProto& v : *list) {
        if (v.name() != t || !v.type().has_tensor_type()) continue;
        auto* tt = v.mutable_type()->mutable_tensor_type();
        if (tt->elem_type() == table_elem)
          tt->set_elem_type(onnx::TensorProto::FLOAT);
        else if (tt->elem_type() != onnx::TensorProto::FLOAT && tt->elem_type() != 0)
          other_type = true;
      }
    // A tensor declared of yet another type is no longer the table's values.
    if (other_type) continue;
    if (auto it = ir.operands.find(t); it != ir.operands.end()) it.value().dtype = DType::FLOAT;
    for (NodeProto* r : ir.next_nodes(t))
      if (carries(*r, t))
        for (const std::string& o : r->output()) todo.push_back(o);
  }
}

// ---- stages ----

// A Cast to the element type its input already has, between equal shapes, is dropped; its

// Every quantised constant input gets a record: float16, or int8 with its own range when it
// holds one value; the bias of Conv, ConvTranspose and Gemm is left to the finishing.
inline void seed_consts(IRGraph& ir, QatTab& tab) {
  for (NodeProto* nod : node_list(ir)) {
    for (int i = 0; i < nod->input_size(); ++i) {
      const std::string& inp = nod->input(i);
      if (!ir.consts.count(inp) || skip_no_quant(ir, *nod, static_cast<size_t>(i)) || tab.count(inp)) continue;
      const std::string& op = nod->op_type();
      if ((op == "Conv" || op == "ConvTranspose" || op == "Gemm") && i == 2) continue;
      QatRec r;
      r.name = inp;
      r.dtype = "float16";
      r.node = nod->name();
      if (ir.get_size(inp) == 1) {
        const std::vector<double> v = values_of<double>(const_of(ir, inp));
        r.dtype = "int8";
        r.scale = std::vector<double>{};
        r.zero_point = std::vector<int64_t>{};
        r.min = std::vector<double>{*std::min_element(v.begin(), v.end())};
        r.max = std::vector<double>{*std::max_element(v.begin(), v.end())};
      }
      tab.insert({inp, std::move(r)});
    }
  }
}

inline void dequantise_int_consts(IRGraph& ir, QatTab& tab) {
  std::vector<std::string> names;
  for (const auto& [k, v] : ir.consts) names.push_back(k);
  for (const std::string& c : names) {
    auto it = tab.find(c);
    if (it == tab.end()) continue;
    const Tensor data = const_of(ir, c);
    // Only integer codes are dequantised: a float16 or float64 constant holds real values
    // already, which read as codes would lose their fractions.
    if (data.dtype() == DType::FLOAT || data.dtype() == DType::FLOAT16 || data.dtype() == DType::DOUBLE ||
        data.dtype() == DType::BFLOAT16)
      continue;
    const QatRec& par = it->second;
    const std::string& dt = dtype_of(par, c);
    if (dt != "int8" && dt != "uint8") continue;
    ir.set_const(c, dequantise(data, need(par.scale, c, "scale"), need(par.zero_point, c, "zero_point"), false, c));
  }
}

// A DequantizeLinear of an integer constant (a QAT export's weight) stands for the float
// weight it gives. The constant becomes that weight, as ONNX computes it along the node's
// axis: the readers the node's removal hands the constant to compute with the weight, not
// its codes, and the node's record (made from it later) still says how it is quantised.
// Codes that another node reads, or that two nodes dequantise differently, hold no one
// weight: refused.
inline void dequantise_dq_consts(IRGraph& ir) {
  // The readers of every constant a DequantizeLinear reads, by position in the list, and the
  // nodes holding nested graphs, gathered once: a scan of the list per weight would cost the
  // square of a QAT graph's size.
  std::unordered_map<std::string, std::vector<int>> readers;
  std::vector<int> holders;
  for (const NodeProto& n : *ir.node)
    if (is_dq(n) && n.input_size() > 0 && ir.consts.count(n.input(0))) readers[n.input(0)];
  for (int i = 0; i < ir.node->size(); ++i) {
    const NodeProto& n = ir.node->Get(i);
    for (const std::string& in : n.input())
      if (auto it = readers.find(in); it != readers.end() && (it->second.empty() || it->second.back() != i))
        it->second.push_back(i);
    for (const onnx::AttributeProto& a : n.attribute())
      if (a.has_g() || a.graphs_size() > 0) {
        holders.push_back(i);
        break;
      }
  }
  for (NodeProto* nod : node_list(ir)) {
    if (!is_dq(*nod) || !ir.consts.count(nod->input(0))) continue;
    const std::string c = nod->input(0);
    const Tensor data = const_of(ir, c);
    if (data.dtype() == DType::FLOAT) continue;
    auto params = [&](const NodeProto& n) {
      std::vector<std::string> p(n.input().begin() + 1, n.input().end());
      const AttrValue a = ir.get_attr(n, "axis", false);
      p.push_back(a.is_none() ? "1" : std::to_string(a.as_int()));
      return p;
    };
    std::vector<int> near = readers[c];
    near.insert(near.end(), holders.begin(), holders.end());
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());
    for (int i : near) {
      const NodeProto& r = ir.node->Get(i);
      if (&r != nod && ((std::find(r.input().begin(), r.input().end(), c) != r.input().end() &&
                         (!is_dq(r) || r.input(0) != c || params(r) != params(*nod))) ||
                        norm::body_reads(r, c)))
        throw Error("The integer constant '" + c + "' behind the DequantizeLinear '" + nod->name() +
                    "' is read otherwise by '" + r.name() + "': it holds no single float weight");
    }
    if (nod->input_size() < 2 || nod->input(1).empty() || !ir.consts.count(nod->input(1)))
      throw Error("The node '" + nod->name() + "' (DequantizeLinear) needs a constant scale input");
    const std::vector<double> scale = values_of<double>(const_of(ir, nod->input(1)));
    std::vector<int64_t> zp{0};
    if (nod->input_size() > 2 && !nod->input(2).empty()) {
      if (!ir.consts.count(nod->input(2)))
        throw Error("The node '" + nod->name() + "' (DequantizeLinear) needs a constant zero point input");
      zp = values_of<int64_t>(const_of(ir, nod->input(2)));
    }
    const int64_t rank = static_cast<int64_t>(data.shape().size());
    int64_t axis = 0;
    if (scale.size() > 1 || zp.size() > 1) {
      const AttrValue a = ir.get_attr(*nod, "axis", false);
      axis = a.is_none() ? 1 : a.as_int();
      if (axis < 0) axis += rank;
      if (axis < 0 || axis >= rank)
        throw Error("The DequantizeLinear '" + nod->name() + "' runs along an axis its input '" + c +
                    "' of rank " + std::to_string(rank) + " does not have");
    }
    ir.set_const(c, dequantise_along(data, scale, zp, static_cast<size_t>(axis), c));
  }
}

inline void normalise(QatTab& tab) {
  for (auto it = tab.begin(); it != tab.end(); ++it) {
    const std::string& k = it->first;
    QatRec& v = it.value();
    if (dtype_of(v, k) == "uint8") {
      v.dtype = "int8";
      need(v.zero_point, k, "zero_point");
      for (int64_t& z : *v.zero_point) z -= 128;
    }
    if (!v.min || !v.max)
      set_min_max(v, get_min_max_from_scale_zp(need(v.scale, k, "scale"), need(v.zero_point, k, "zero_point"),
                                               *v.dtype, std::nullopt, k));
  }
}

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Whether a node reading a tensor takes its values: a Shape or Size takes only its shape,
// which no range changes.
inline bool takes_values(const NodeProto& r) { return r.op_type() != "Shape" && r.op_type() != "Size"; }

// Whether something besides Quantize nodes reads the Quantize node `q`'s input raw: a graph
// output, a nested graph at any depth, another node that takes its values. `nested`: whether
// the list holds a nested graph (holds_graphs, asked once by the caller: each question about
// the bodies walks the list).
inline bool input_read_besides(IRGraph& ir, const NodeProto& q, bool nested) {
  const std::string& in = q.input(0);
  if (ir.is_graph_output(in) || (nested && read_in_body(ir, in))) return true;
  const std::vector<NodeProto*>& readers = ir.next_nodes(in);
  return std::any_of(readers.begin(), readers.end(), [&](const NodeProto* r) {
    return r != &q && r->op_type() != "QuantizeLinear" && takes_values(*r);
  });
}

// Whether tensor `k` of a walk up from the node `from` (`walk`, the names it reached; it
// starts at the node's inputs) is read by anything off that walk: a graph output, a nested
// graph, or a node besides `from` that takes its values and makes none of the walk's
// tensors.
inline bool read_off(IRGraph& ir, const NodeProto& from, const std::vector<std::string>& walk, const std::string& k,
                     bool nested) {
  if (ir.is_graph_output(k) || (nested && read_in_body(ir, k))) return true;
  auto on_walk = [&](const std::string& o) {
    return std::find(from.input().begin(), from.input().end(), o) != from.input().end() || contains(walk, o);
  };
  const std::vector<NodeProto*>& readers = ir.next_nodes(k);
  return std::any_of(readers.begin(), readers.end(), [&](const NodeProto* r) {
    return r != &from && takes_values(*r) && std::none_of(r->output().begin(), r->output().end(), on_walk);
  });
}

// Whether tensor `k`, which the walk up from the Quantize node `q` reached (`walk`, the
// names it reached), is read by anything off that walk: a graph output, a nested graph, or
// a node that makes none of the walk's tensors. The range reaches `k` across operators that
// change values (a Relu, a Clip, a pool): such a reader needs `k`'s own values, not the
// clamped range. The node's own input is the walk's start; where something else reads the
// start raw (input_read_besides), that reader takes the unclipped values the node clips,
// and the values made from every tensor above it: the start and all of them count as read
// off the walk.
inline bool read_off_walk(IRGraph& ir, const NodeProto& q, const std::vector<std::string>& walk,
                          const std::string& k, bool nested) {
  if (input_read_besides(ir, q, nested)) return true;
  if (k == q.input(0)) return false;
  return read_off(ir, q, walk, k, nested);
}

// Whether a range can go up across `n` from its output to its input: an averaging pool
// with more than one element in its window makes averages, which fit a narrower range than
// the values they average. A window of one element passes values on (and padding zeros).
inline bool passes_range_up(const IRGraph& ir, const NodeProto& n) {
  if (n.op_type() == "AveragePool") {
    const AttrValue k = ir.get_attr(n, "kernel_shape", false);
    if (k.is_none()) return false;
    const std::vector<int64_t>& dims = k.as_ints();
    return std::all_of(dims.begin(), dims.end(), [](int64_t d) { return d == 1; });
  }
  if (n.op_type() == "GlobalAveragePool") {
    if (n.input_size() == 0) return false;
    const std::optional<Shape> s = ir.get_shape(n.input(0));
    if (!s || s->size() < 3 || !is_int_shape(*s)) return false;
    const IntShape dims = int_shape(*s);
    return std::all_of(dims.begin() + 2, dims.end(), [](int64_t d) { return d == 1; });
  }
  return true;
}

// The tensors of `reached` (a walk up from the tensors `starts`) that the walk reaches
// without going up across an averaging pool that passes no range up (passes_range_up).
inline std::vector<std::string> up_to_pools(const IRGraph& ir, const std::vector<std::string>& starts,
                                            const std::vector<std::string>& reached) {
  std::vector<std::string> kept;
  for (const std::string& k : reached)
    if (contains(starts, k)) kept.push_back(k);
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::vector<NodeProto*> pre = ir.pre_nodes(kept[i]);
    if (pre.size() != 1 || !passes_range_up(ir, *pre[0])) continue;
    for (const auto* names : {&pre[0]->input(), &pre[0]->output()})
      for (const std::string& t : *names)
        if (contains(reached, t) && !contains(kept, t)) kept.push_back(t);
  }
  std::vector<std::string> out;
  for (const std::string& k : reached)
    if (contains(kept, k)) out.push_back(k);
  return out;
}

// The tensors of `reached` (the walk from a range [lo, hi]) but those a Clip makes whose
// constant bounds leave the range (its min above hi, its max below lo: every value it makes
// lies outside) or whose bound is fed at run time (it may lie anywhere), those a Relu makes
// of a range wholly below zero (its zeros lie above it), and those made from them.
inline std::vector<std::string> within_clamps(IRGraph& ir, const std::vector<std::string>& reached, double lo,
                                              double hi) {
  auto fed_bound = [&](const NodeProto& c) {
    for (int slot = 1; slot < std::min(c.input_size(), 3); ++slot)
      if (!c.input(slot).empty() && !ir.consts.count(c.input(slot))) return true;
    return false;
  };
  auto bound = [&](const NodeProto& c, int slot, const char* attr) -> std::optional<double> {
    if (c.input_size() > slot) {
      const std::string& b = c.input(slot);
      if (b.empty() || !ir.consts.count(b)) return std::nullopt;
      const std::vector<double> v = values_of<double>(const_of(ir, b));
      return v.empty() ? std::nullopt : std::optional<double>(v[0]);
    }
    const AttrValue a = ir.get_attr(c, attr, false);
    return a.is_none() ? std::nullopt : std::optional<double>(a.as_float());
  };
  std::vector<std::string> outside;
  for (bool grew = true; grew;) {
    grew = false;
    for (const std::string& k : reached) {
      if (std::find(outside.begin(), outside.end(), k) != outside.end()) continue;
      const std::vector<NodeProto*> pre = ir.pre_nodes(k);
      if (pre.size() != 1) continue;
      const NodeProto& p = *pre[0];
      bool leaves = std::any_of(p.input().begin(), p.input().end(), [&](const std::string& i) {
        return std::find(outside.begin(), outside.end(), i) != outside.end();
      });
      if (!leaves && p.op_type() == "Clip") {
        const std::optional<double> mn = bound(p, 1, "min"), mx = bound(p, 2, "max");
        leaves = (mn && *mn > hi) || (mx && *mx < lo) || fed_bound(p);
      }
      if (!leaves && p.op_type() == "Relu") leaves = hi < 0;
      if (leaves) {
        outside.push_back(k);
        grew = true;
      }
    }
  }
  std::vector<std::string> out;
  for (const std::string& k : reached)
    if (std::find(outside.begin(), outside.end(), k) == outside.end()) out.push_back(k);
  return out;
}

// ---- clamps the quantisation stands for ----

// Whether `name` cannot be negative whatever the input: a constant without negative
// values, the output of an operator that is never below zero, or of one that passes on,
// sums or multiplies tensors that cannot be. Anything else (a graph input, a Conv) can be.
inline bool never_negative(IRGraph& ir, const std::string& name, std::unordered_map<std::string, bool>& memo) {
  if (auto it = memo.find(name); it != memo.end()) return it->second;
  memo[name] = false;  // a cycle or an unknown producer proves nothing
  bool ok = false;
  const std::vector<NodeProto*> pre = ir.consts.count(name) ? std::vector<NodeProto*>{} : ir.pre_nodes(name);
  if (ir.consts.count(name)) {
    const std::vector<double> v = values_of<double>(const_of(ir, name));
    ok = std::all_of(v.begin(), v.end(), [](double e) { return e >= 0; });
  } else if (pre.size() == 1) {
    const NodeProto& p = *pre[0];
    const std::string& op = p.op_type();
    auto data_inputs_never_negative = [&](int first, int last) {
      for (int i = first; i < std::min(last, p.input_size()); ++i)
        if (!p.input(i).empty() && !never_negative(ir, p.input(i), memo)) return false;
      return true;
    };
    static const std::vector<std::string> non_negative = {"Relu", "Sigmoid", "HardSigmoid", "Softmax", "Abs", "Exp"};
    // Cubic resizing and padding with a negative value can leave the input's range.
    static const std::vector<std::string> keeping = {
        "Dropout", "MaxPool", "GlobalMaxPool", "AveragePool", "GlobalAveragePool", "Reshape", "Flatten",
        "Slice", "Transpose", "Squeeze", "Unsqueeze", "SpaceToDepth", "DepthToSpace", "Identity", "Gather",
        "Tile", "Expand", "Split"};
    if (contains(non_negative, op)) {
      ok = true;
    } else if (is_dq(p)) {
      const QatRec r = get_q_par(ir, p, p.input(0));
      ok = std::all_of(r.min->begin(), r.min->end(), [](double e) { return e >= 0; });
    } else if (op == "Clip") {
      std::optional<double> lo;
      if (p.input_size() > 1 && !p.input(1).empty()) {
        if (ir.consts.count(p.input(1))) lo = values_of<double>(const_of(ir, p.input(1))).at(0);
      } else {
        const AttrValue a = ir.get_attr(p, "min", false);
        if (!a.is_none()) lo = a.as_float();
      }
      ok = (lo && *lo >= 0) || data_inputs_never_negative(0, 1);
    } else if (contains(keeping, op)) {
      ok = data_inputs_never_negative(0, 1);
    } else if (op == "Concat" || op == "Max" || op == "Mul" || op == "Add") {
      ok = data_inputs_never_negative(0, p.input_size());
    }
  }
  memo[name] = ok;
  return ok;
}

// A QuantizeLinear whose range starts at zero clamps what its input makes below zero (a
// Relu the quantiser dropped in its favour). Once the node is gone that clamp would live
// only in the tensor's record, and a later fold across the tensor (an Add or Mul taken into
// the Conv before it) would lose it: a Relu in front of the node keeps it in the graph.
// Inputs that cannot be negative need none.
inline void keep_zero_clamps(IRGraph& ir) {
  std::unordered_map<std::string, bool> memo;
  std::vector<std::pair<NodeProto*, std::string>> todo;
  for (NodeProto* nod : node_list(ir)) {
    if (!is_q(*nod)) continue;
    const std::string& x = nod->input(0);
    if (ir.consts.count(x) || ir.is_graph_input(x)) continue;
    const QatRec r = get_q_par(ir, *nod, nod->output(0));
    if (!std::all_of(r.min->begin(), r.min->end(), [](double e) { return e == 0.0; })) continue;
    // The new tensor needs the element type and shape of the one it clamps.
    if (ir.get_dtype(x) != DType::FLOAT || !ir.get_shape(x)) continue;
    if (never_negative(ir, x, memo)) continue;
    todo.emplace_back(nod, x);
  }
  if (todo.empty()) return;
  for (auto& [q, x] : todo) {
    const std::string y = node_name_join(ir, x, "_clamp");
    NodeProto relu;
    relu.set_op_type("Relu");
    relu.set_name(y);
    relu.add_input(x);
    relu.add_output(y);
    // Declared before the node exists, so that it is a new tensor to the graph.
    ir.set_shape(y, *ir.get_shape(x), false, false, DType::FLOAT);
    q->set_input(0, y);
    ir.insert_node(ir.index(*q), relu);
  }
  ir.rebuild();
}

// The float side of a Quantize or Dequantize node (its input, or its output) got its record
// when the pass seeded the float32 tensors; one without is a tensor whose element type the
// graph does not know, such as what a node of another domain than ONNX's writes.
inline void need_float_side(const QatTab& tab, const NodeProto& nod, const std::string& name) {
  if (tab.count(name)) return;
  const std::string& dom = nod.domain();
  std::string why = "the graph knows no float32 element type for it";
  if (!dom.empty() && dom != "ai.onnx")
    why += " (the Quantize/Dequantize nodes of the domain '" + dom +
           "' are not read: export the model with those of the ONNX domain)";
  throw Error("The " + nod.op_type() + " '" + nod.name() + "' " + (is_q(nod) ? "reads" : "writes") + " '" + name +
              "', which has no QAT record, since " + why);
}

inline NodeProto make_convert(const NodeProto& nod, const std::string& i_dtype, const std::string& o_dtype) {
  NodeProto cvt;
  cvt.set_op_type("exDataConvert");
  cvt.set_name(nod.name());
  cvt.add_input(nod.input(0));
  for (const std::string& o : nod.output()) cvt.add_output(o);
  for (const auto& [k, v] : {std::pair{"i_dtype", i_dtype}, std::pair{"o_dtype", o_dtype}}) {
    onnx::AttributeProto* a = cvt.add_attribute();
    a->set_name(k);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(v);
  }
  return cvt;
}


// The tensors that still hold 8-bit integers: the 8-bit constants left as they are and what
// the graph makes of them (a Split of one), what a Cast to an 8-bit type makes, and an 8-bit
// graph input no Quantize or Dequantize node reads (plain integers, not codes). A node whose
// nested graph reads such a tensor makes its outputs of it too. Codes the removed nodes or
// the converters made are floats now, and so is a graph input in `codes` (one that a pair
// read when the pass began, though the node reading it may have gone since).
inline std::unordered_set<std::string> int8_made(IRGraph& ir, const std::unordered_set<std::string>& codes) {
  auto eight = [](int32_t t) { return t == onnx::TensorProto::INT8 || t == onnx::TensorProto::UINT8; };
  auto border = [](const NodeProto& n) {
    const std::string& op = n.op_type();
    return op == "exDataConvert" || op == "QuantizeLinear" || op == "DequantizeLinear";
  };
  std::unordered_set<std::string> made;
  for (const auto& [k, v] : ir.consts)
    if (const auto* c = ir.get_const_proto(k); c && eight(c->data_type())) made.insert(k);
  for (const onnx::ValueInfoProto& v : ir.graph->input()) {
    if (ir.consts.count(v.name()) || !eight(v.type().tensor_type().elem_type()) || codes.count(v.name())) continue;
    const bool read_as_codes = std::any_of(ir.node->begin(), ir.node->end(), [&](const NodeProto& n) {
      return border(n) && std::find(n.input().begin(), n.input().end(), v.name()) != n.input().end();
    });
    if (!read_as_codes) made.insert(v.name());
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (NodeProto* n : node_list(ir)) {
      const std::string& op = n->op_type();
      if (border(*n)) continue;
      bool ints = false;
      if (op == "Cast") {
        for (const auto& a : n->attribute())
          if (a.name() == "to") ints = eight(static_cast<int32_t>(a.i()));
      } else {
        // Only a node that holds a graph can read a tensor through one: asking every node
        // with attributes about every such tensor grew with both.
        ints = std::any_of(n->input().begin(), n->input().end(), [&](const std::string& i) { return made.count(i) > 0; }) ||
               (holds_graph(*n) &&
                std::any_of(made.begin(), made.end(), [&](const std::string& t) { return norm::body_reads(*n, t); }));
      }
      if (!ints) continue;
      for (const std::string& o : n->output())
        if (!o.empty() && made.insert(o).second) grew = true;
    }
  }
  return made;
}

// The graph inputs a Quantize or Dequantize node reads: what float_io is to take for codes
// after the passes have removed some of those nodes (a Dequantize node that changes no range
// goes, and its reader then reads the input itself).
inline std::unordered_set<std::string> code_inputs(const IRGraph& ir) {
  const std::unordered_set<std::string> inputs(ir.inputs.begin(), ir.inputs.end());
  std::unordered_set<std::string> out;
  for (const NodeProto& n : *ir.node)
    if (n.op_type() == "QuantizeLinear" || n.op_type() == "DequantizeLinear")
      for (const std::string& i : n.input())
        if (inputs.count(i)) out.insert(i);
  return out;
}

inline void float_io(IRGraph& ir, const std::unordered_set<std::string>& codes) {
  bool changed = false;
  const std::unordered_set<std::string> ints = int8_made(ir, codes);
  for (auto* list : {ir.graph->mutable_input(), ir.graph->mutable_output()})
    for (onnx::ValueInfoProto& v : *list) {
      // A constant's declaration must keep its data's type (the zero points the removed
      // nodes read are still listed); only tensors become float, and of those not what the
      // graph still makes as 8-bit integers.
      if (ir.consts.count(v.name()) || ints.count(v.name())) continue;
      auto* tt = v.mutable_type()->mutable_tensor_type();
      if (tt->elem_type() == onnx::TensorProto::INT8 || tt->elem_type() == onnx::TensorProto::UINT8) {
        tt->set_elem_type(onnx::TensorProto::FLOAT);
        changed = true;
      }
    }
  // The removed nodes' integer tensors are float tensors now; their old element type would
  // contradict what the float operators that read them infer.
  for (onnx::ValueInfoProto& v : *ir.graph->mutable_value_info()) {
    if (ints.count(v.name())) continue;
    auto* tt = v.mutable_type()->mutable_tensor_type();
    if (tt->elem_type() == onnx::TensorProto::INT8 || tt->elem_type() == onnx::TensorProto::UINT8)
      tt->set_elem_type(onnx::TensorProto::FLOAT);
  }
  ir.rebuild(changed);
}

inline QuantTab as_quant_tab(const QatTab& tab) {
  QuantTab qt;
  for (const auto& [k, v] : tab) {
    QPar p;
    p.name = k;
    p.dtype = v.dtype.value_or("");
    if (p.dtype != "float16") p.qtype = "asym";
    p.min = v.min.value_or(std::vector<double>{});
    p.max = v.max.value_or(std::vector<double>{});
    p.scale = v.scale.value_or(std::vector<double>{});
    p.zero_point = v.zero_point.value_or(std::vector<int64_t>{});
    if (!p.scale.empty()) p.qmethod = p.scale.size() < 2 ? "layer" : "channel";
    qt.insert({k, std::move(p)});
  }
  return qt;
}

// The tensors kept in higher precision run their layers in float16: the producer of each,
// the reader of each such constant listed among the graph inputs, and every reader of one.
inline void float16_layers(IRGraph& ir, QatTab& tab) {
  HybridCfg cfg;
  auto name = [&](const std::string& t) {
    if (!cfg.custom_quantize_layers.count(t)) cfg.custom_quantize_layers.insert({t, "float16"});
  };
  for (const auto& [k, v] : tab) {
    if (dtype_of(v, k) != "float16") continue;
    if (!ir.inputs_with_const.count(k)) {
      name(k);
    } else if (v.node) {
      const int64_t i = ir.index(*v.node);
      if (i >= 0 && ir.node->Get(static_cast<int>(i)).output_size() > 0) name(ir.node->Get(static_cast<int>(i)).output(0));
    }
    if (!ir.operands.count(k)) continue;
    for (const NodeProto* c : ir.next_nodes(k))
      for (const std::string& o : c->output())
        if (tab.count(o)) name(o);
  }
  if (cfg.custom_quantize_layers.empty()) return;

  // The hybrid machinery works on a quantisation table: the records cross as entries and
  // what it changes (dtypes, new border tensors) comes back.
  QuantTab qt = as_quant_tab(tab);
  apply_hybrid_cfg(ir, qt, cfg, false, "normal", false, true, hybrid_hooks(ir));
  for (const auto& [k, p] : qt) {
    auto it = tab.find(k);
    if (it != tab.end()) {
      it.value().dtype = p.dtype;
      continue;
    }
    QatRec r;
    r.name = k;
    r.dtype = p.dtype;
    r.scale = p.scale;
    r.zero_point = p.zero_point;
    r.min = p.min;
    r.max = p.max;
    tab.insert({k, std::move(r)});
  }
}

// The table without the records of `gone`, the others in their order. One pass: an erase
// from the ordered table moves every record behind it.
inline void erase_records(QatTab& tab, const std::unordered_set<std::string>& gone) {
  if (gone.empty()) return;
  QatTab kept;
  kept.reserve(tab.size());
  for (auto it = tab.begin(); it != tab.end(); ++it)
    if (!gone.count(it->first)) kept.insert({it->first, std::move(it.value())});
  tab = std::move(kept);
}

inline void tidy(QatTab& tab) {
  std::unordered_set<std::string> gone;
  for (auto it = tab.begin(); it != tab.end(); ++it) {
    QatRec& v = it.value();
    v.node.reset();
    if (dtype_of(v, it->first) == "float16" && !v.scale && !v.min) gone.insert(it->first);
  }
  erase_records(tab, gone);
}


// The annotated copy the check flag asks for.
inline void write_check_copy(const IRGraph& ir, const QatTab& qat_inf) {
  std::unique_ptr<IRGraph> ir2 = ir.deepcopy();
  AnnotTab annot = annot_tab_from(as_quant_tab(qat_inf));
  AnnotOptions opt;
  opt.rm_dataconvert = false;
  opt.adjust_float = false;
  add_quant_to_ir(*ir2, annot, opt, AnnotHooks{});
  ir2->save_onnx("check2.5_elimate_quant.onnx");
}

}  // namespace vexo::qdq
