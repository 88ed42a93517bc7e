// Writing the quantisation table into the model the native compiler reads: one
// TensorAnnotation per table entry, the numeric parameters as constants of the model
// (declared as graph inputs too), and a readable account of each node's quantisation
// appended to its doc_string.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/onnx_proto.h"
#include "common/quant_tab.h"
#include "common/ordered_map.h"
#include "common/tensor/tensor.h"

namespace vexo {

// A requantisation field as the text form shows it: text, or a list of numbers.
using QmodeValue = std::variant<std::string, std::vector<double>>;

// One table entry as the annotation reads and writes it. Every field may be missing: the
// annotation of an entry without `dtype` or `scale` is empty, and missing fields that a
// step needs are the table's KeyError. Numeric values are arrays with the element type
// NumPy infers for the caller's value (float64 for real numbers, int64 for whole ones).
struct AnnotPar {
  std::optional<std::string> dtype, qmethod, qcoeff;
  std::optional<Tensor> scale, zero_point, min, max, ori_min, ori_max, shapes;
  std::optional<Tensor> w_int;                 // a weight left as integer codes
  std::optional<std::vector<int64_t>> shape;   // the weight's shape, for reshaping scales
  // The requantisation fields present in the record, any order.
  std::vector<std::pair<std::string, QmodeValue>> qmode;

  // Which fields the run changed, so a caller holding the table in another form writes
  // back only those.
  enum Field : unsigned { DTYPE = 1, QMETHOD = 2, MIN = 4, MAX = 8, ORI_MIN = 16, ORI_MAX = 32 };
  unsigned edited = 0;
};
using AnnotTab = ordered_map<std::string, AnnotPar>;

// The collections of one annotation pass: value infos and tensors in creation order, and
// the stored array of each parameter tensor by name.
struct QuantParams {
  std::vector<onnx::ValueInfoProto> iinfos;
  std::vector<onnx::TensorProto> ivalues;
  ordered_map<std::string, Tensor> tquant_map;
};

onnx::StringStringEntryProto _make_ssentry(const std::string& key, const std::string& value);

// Stores `tensor` (float64 narrowed to float32, int64 to int32) as the parameter tensor
// "{name}_quant_{key}" with its value info, and returns the entry naming it. `param_name`
// replaces that name where the caller had to make it unique. Nothing is added on failure.
onnx::StringStringEntryProto _make_quant_ssentry(const std::string& name, const std::string& key,
                                                 const Tensor& tensor, QuantParams& params,
                                                 const std::optional<std::string>& param_name = std::nullopt);

// The label of a node's input or output position in the node texts: the operator schema's
// formal name ("W: "), or "X3: " / "Y: " where the table names none. `opset` is read only
// for BatchNormalization, whose names differ between opsets 12 and 15.
std::string get_io_type(const std::string& op_type, bool is_input, int64_t idx, int64_t opset);

// The text block of one tensor's annotation; `par` is the tensor's table entry, of which
// only the requantisation fields are read.
std::string _annotation_to_string(const onnx::TensorAnnotation& annotation,
                                  const ordered_map<std::string, Tensor>& tquant_map, const AnnotPar& par);
// The same, looking the tensor's entry up in `quant_tab` (KeyError when it has none).
std::string _annotation_to_string(const onnx::TensorAnnotation& annotation,
                                  const ordered_map<std::string, Tensor>& tquant_map, const AnnotTab& quant_tab);

struct AnnotOptions {
  bool rm_dataconvert = true;
  bool rm_reshape = false;
  bool adjust_float = true;
  bool is_qcoeff = false;
  bool clip_to_relu = false;  // the configuration prefers SRAM or network buffers
};

// The passes that edit the table in the caller's own form; each leaves the table it is
// given up to date with its edits.
struct AnnotHooks {
  std::function<void(AnnotTab&)> remove_dataconvert, remove_reshape, clip_to_relu, qcoeff_weight;
};

// Clean-up passes, float normalisation, integer codes, then the annotations and parameter
// tensors (all reach the graph at once, or none does), weights held as codes restored to
// real values, and the node texts. Parameter tensor names already taken in the graph get
// "+" after the tensor name, keeping the "_quant_<key>" suffix other stages look for.
void add_quant_to_ir(IRGraph& ir, AnnotTab& quant_tab, const AnnotOptions& options, const AnnotHooks& hooks);

// The annotation's form of the core's table, for callers in C++: numbers as float64 arrays,
// zero points as int64, the qcoeff mark as "1".
AnnotTab annot_tab_from(const QuantTab& tab);

}  // namespace vexo
