// A node attribute's value as the graph hands it out: the kinds an ONNX attribute holds,
// plus none (no value) and an array (the one default of the attribute table that is one).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/onnx_proto.h"
#include "common/tensor/tensor.h"

namespace vexo {

class AttrValue {
 public:
  enum class Kind { NONE, INT, FLOAT, STRING, INTS, FLOATS, STRINGS, TENSOR, GRAPH, TENSORS, GRAPHS, ARRAY, OTHER };
  using TensorRef = std::shared_ptr<const onnx::TensorProto>;
  using GraphRef = std::shared_ptr<const onnx::GraphProto>;
  using OtherRef = std::shared_ptr<const onnx::AttributeProto>;

  AttrValue() = default;
  AttrValue(std::nullptr_t) {}
  // Out of line: instantiating the variant's converting constructor for each kind took a
  // third of a second in every source that includes this header.
  AttrValue(int v);
  AttrValue(int64_t v);
  AttrValue(bool v);
  AttrValue(double v);
  AttrValue(const char* v);
  AttrValue(std::string v);
  AttrValue(std::vector<int64_t> v);
  AttrValue(std::vector<double> v);
  AttrValue(std::vector<std::string> v);
  AttrValue(onnx::TensorProto v);
  AttrValue(onnx::GraphProto v);
  AttrValue(TensorRef v);
  AttrValue(GraphRef v);
  AttrValue(std::vector<TensorRef> v);
  AttrValue(std::vector<GraphRef> v);
  AttrValue(Tensor v);
  AttrValue(OtherRef v);

  // The value of an attribute as the onnx helper decodes it. TENSOR and GRAPH values
  // (and their lists) refer to the messages inside `attr` without copying; they stay
  // valid as long as the attribute does. A STRING is the raw bytes.
  static AttrValue from_attribute(const onnx::AttributeProto& attr);
  // The attribute the onnx helper makes from a value: the type follows the kind. Throws
  // vexo::TypeError for none, an array and an empty list (no type can be inferred).
  onnx::AttributeProto make_attribute(const std::string& name) const;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::NONE; }
  // An empty list of any kind counts as empty, as does none.
  bool is_empty_list() const;

  // Typed reads; each throws vexo::TypeError naming the kind it found. as_float also
  // takes an INT, as_floats also INTS.
  int64_t as_int() const;
  double as_float() const;
  const std::string& as_str() const;
  const std::vector<int64_t>& as_ints() const;
  std::vector<double> as_floats() const;
  const std::vector<std::string>& as_strings() const;
  const onnx::TensorProto& tensor() const;
  const onnx::GraphProto& graph() const;
  const std::vector<TensorRef>& tensors() const;
  const std::vector<GraphRef>& graphs() const;
  const Tensor& array() const;
  const onnx::AttributeProto& other() const;

  // The host's value equality: 1 equals 1.0, lists element by element, messages and
  // arrays by content.
  bool operator==(const AttrValue& o) const;

  // The value in the host's notation, for messages ("[1, 1]", "'NOTSET'", "None").
  std::string repr() const;

  static const char* kind_name(Kind k);

 private:
  std::variant<std::monostate, int64_t, double, std::string, std::vector<int64_t>, std::vector<double>,
               std::vector<std::string>, TensorRef, GraphRef, std::vector<TensorRef>, std::vector<GraphRef>, Tensor,
               OtherRef>
      v_;
};

// The wrong-kind refusal of an attribute read from `node`, with the attribute and the node
// named: the bare words say neither, and a model may hold many nodes of one type.
bool is_kind_refusal(const std::exception& e);
[[noreturn]] void attr_kind_refused(const std::exception& e, const onnx::NodeProto& node, const std::string& name);

// `read(value)` with that refusal in place of a bare wrong-kind error.
template <class F>
decltype(auto) read_attr(const AttrValue& value, const onnx::NodeProto& node, const std::string& name, F&& read) {
  try {
    return read(value);
  } catch (const std::runtime_error& e) {
    if (!is_kind_refusal(e)) throw;
    attr_kind_refused(e, node, name);
  }
}

}  // namespace vexo
