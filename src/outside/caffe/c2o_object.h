// The Caffe converter's node builder: one node of the ONNX graph being built, as the
// layer converters describe it (names, shapes, attributes in insertion order). The
// converter turns these into ONNX nodes, initialisers and value infos.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "vexo_caffe/caffe.pb.h"

namespace vexo::caffe_fe {

using Layer = vexo::caffe::LayerParameter;
using Shape = std::vector<int64_t>;
using Shapes = std::vector<Shape>;
using Names = std::vector<std::string>;

using AttrValue = std::variant<int64_t, double, bool, std::string, std::vector<int64_t>>;

// An attribute dictionary: keys in insertion order, as the converters build them.
class Attrs {
 public:
  Attrs() = default;
  Attrs(std::initializer_list<std::pair<std::string, AttrValue>> items) : items_(items) {}

  void set(const std::string& key, AttrValue v);
  bool has(const std::string& key) const;
  // The value under `key`; KeyError when there is none.
  const AttrValue& at(const std::string& key) const;
  AttrValue& at(const std::string& key);
  const std::vector<int64_t>& ints(const std::string& key) const;
  std::vector<int64_t>& ints(const std::string& key);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, AttrValue>>& items() const { return items_; }
  bool operator==(const Attrs&) const = default;

 private:
  std::vector<std::pair<std::string, AttrValue>> items_;
};

struct C2oNode {
  std::string layer_name;
  std::string layer_type;
  std::string name;
  std::string op_type;
  Names inputs;
  Names outputs;
  Shapes input_shape;
  Shapes output_shape;
  Attrs attrs;  // empty when the builder got no dictionary
};

// c2oNode(layer, nodename, op_type, inname, outname, input_shape, output_shape, dict=None)
C2oNode c2oNode(const Layer& layer, const std::string& nodename, const std::string& op_type, const Names& inname,
                const Names& outname, const Shapes& input_shape, const Shapes& output_shape, const Attrs& dict = {});

[[noreturn]] void throw_index_error();

// Size arithmetic on what a description or weights file declares: a result past int64 or
// a negative dimension is refused instead of wrapping. The converter names the layer.
class SizeError : public Error {
 public:
  using Error::Error;
};
int64_t checked_add(int64_t a, int64_t b);
int64_t checked_mul(int64_t a, int64_t b);
// The element count of a shape (1 for none); negative dimensions are refused.
int64_t checked_numel(const Shape& s);

// Checked element access with the host's error for a list index out of range.
template <class V>
auto& item(V& v, int64_t i) {
  const int64_t n = static_cast<int64_t>(v.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw_index_error();
  return v[static_cast<size_t>(i)];
}

}  // namespace vexo::caffe_fe
