// The registry of the toolkit's own (extended) operator types. ONNX has no schema for them,
// so each type brings the two functions that stand in for one: a shape function, which
// types a node's outputs from its inputs' shapes and element types, and a reference
// compute, which gives the output arrays in floating point. Around the registry: the two
// dispatchers, the fake quantisation that lets a compute mimic the NPU's precision, and the
// value-info inference of models that hold extended operators.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"
#include "common/tensor/tensor.h"

namespace vexo {

class IRGraph;

namespace addon {

// A shape list: one entry per dimension, nullopt for an unknown one; empty for a scalar or
// a tensor without a shape.
using DimList = std::vector<std::optional<int64_t>>;

// Item i describes output i; the lists may be longer than the node's outputs.
struct ShapeInferResult {
  std::vector<DimList> shapes;
  std::vector<DType> dtypes;
};

// An intermediate a compute hands to fake_quant while the running inference collects them.
struct InterRecord {
  Tensor tensor;
  std::optional<std::string> dtype;
  std::optional<std::string> qtype;
};
using Inters = ordered_map<std::string, InterRecord>;

// (ir, node, in_shapes, in_dtypes): one shape and dtype per non-empty input name.
using ShapeInferFn = std::function<ShapeInferResult(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>&,
                                                    const std::vector<DType>&)>;
// (ir, node, inputs, inters, quant_tab): inters is null when intermediates are not being
// collected; quant_tab is null or empty when the run is not quantised.
using InferFn = std::function<std::vector<Tensor>(IRGraph&, const onnx::NodeProto&, const std::vector<Tensor>&,
                                                  Inters*, const QuantTab*)>;

// Entries may share function objects; a null function is a key the entry lacks.
struct AddonKindEntry {
  std::shared_ptr<ShapeInferFn> shape_infer;
  std::shared_ptr<InferFn> infer;
};
using Registry = ordered_map<std::string, AddonKindEntry>;

// The one registry of the process: the built-in kinds in their fixed order, then the kinds
// added at run time in the order they came. Nothing is ever removed or replaced.
const Registry& addon_kinds();
// Adds the entry when `op_type` is not a key yet; false (and nothing changed) otherwise.
bool add_addon_kind(const std::string& op_type, AddonKindEntry entry);
// Set-up only: puts the real functions into a built-in entry in place of its placeholder.
// The function objects are filled in place, so entries that share them keep sharing them.
void set_functions(const std::string& op_type, ShapeInferFn shape_infer, InferFn infer);

bool has_kind(std::string_view op_type);
// A registered type, or "Reshape_" (the op type the dynamic-shape passes give Reshape).
bool is_addon_kind(std::string_view op_type);
bool model_has_addon_kind(const onnx::ModelProto& model);

// The function of the node's op type, called with the same arguments. vexo::KeyError with
// the op type when it is no key, with "shape_infer" / "infer" when its entry lacks that.
ShapeInferResult extend_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                    const std::vector<DType>& in_dtypes);
std::vector<Tensor> extend_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                 Inters* inters, const QuantTab* quant_tab);

// The tensor name `node` keeps in its attribute "q_" + `attr` (`attr` may carry the prefix),
// under which fake_quant looks its table entry up; none where the node keeps none.
std::optional<std::string> fake_quant_key(const IRGraph& ir, const onnx::NodeProto& node, const std::string& attr);

// Records the intermediate `tensor` of `node` under a tensor name the node keeps in its
// attribute "q_" + `attr` (when `inters` is given), and gives it back fake-quantised with
// the table's entry under that name (when the table has one).
Tensor fake_quant(const Tensor& tensor, std::string attr, IRGraph& ir, const onnx::NodeProto& node, Inters* inters,
                  const QuantTab* quant_tab, std::optional<std::string> dtype = std::nullopt,
                  std::optional<std::string> qtype = std::nullopt);

// A host run's quantisation table, read once for the whole run. While one made on this
// thread lives, a binding on it handed the caller's object the table stands for (known by
// identity; the binding keeps the object alive meanwhile) takes this table instead of
// reading the whole object again at every extended node. The table is read at its first
// use, where the binding would have read it; the caller's edits show from the next run on.
class RunTable {
 public:
  explicit RunTable(const void* source);
  ~RunTable();
  RunTable(const RunTable&) = delete;
  RunTable& operator=(const RunTable&) = delete;

  // The live table of this thread that stands for `source`, or null.
  static RunTable* of(const void* source);
  std::optional<QuantTab> tab;

 private:
  const void* source_;
  std::thread::id thread_;
};

// ---- value infos of models with extended operators ----

using TypeMap = ordered_map<std::string, onnx::TypeProto>;
using TypeRefs = ordered_map<std::string, const onnx::TypeProto*>;
using DataRefs = ordered_map<std::string, const onnx::TensorProto*>;

// (model, flag): the flag says whether the model holds an extended operator. Without one
// the model comes back as given; with one, node domains are cleared and the model that
// ONNX's inference gives is completed node by node. With `dynamic`, Conv, Gemm and every
// output shape are checked and the first inconsistency ends the pass with an error.
std::pair<onnx::ModelProto, bool> update_model_value_info(IRGraph& ir, onnx::ModelProto model, bool dynamic = false);

// The output types of one node: ONNX's per-node inference for a standard op type (the whole
// model's inference when that falls short), the shape function for an extended one, the
// axis mapping for "Reshape_".
TypeMap _infer_shape_via_type_proto(IRGraph& ir, const onnx::ModelProto& model, const onnx::NodeProto& node,
                                    const TypeRefs& input_types, const DataRefs& in_datas);

// A constant input of the node whose shapes _infer_shape_via_type_proto is inferring, as
// that call was handed it (null outside such a call, or for a name it holds no value of):
// the graph's own index of constants is not yet made while a model is first typed.
const onnx::TensorProto* inferring_const(const std::string& name);

// The dimensions of a type; a dimension without a non-zero value is unknown.
DimList _get_shape(const onnx::TypeProto& type_proto);

// Input axis -> output axes (ascending) of a Reshape, by groups of axes with equal element
// counts; axes of a group share one list, trailing input axes may have no entry.
ordered_map<int64_t, std::vector<int64_t>> get_reshape_mapping(const DimList& input_shape, const DimList& output_shape);

// The element type number of an array dtype (vexo::KeyError for one without).
int elem_type_of(DType dtype);
// A tensor type of that element type and shape (unknown dimensions hold neither value nor name).
onnx::TypeProto make_tensor_type_proto(int elem_type, const DimList& shape);

}  // namespace addon
}  // namespace vexo
