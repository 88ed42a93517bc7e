/*
 * Backs the converter's nodes with an insertion-ordered attribute list, overflow-checked size
 * arithmetic and the builder that copies a layer's fields together. Attribute lookups scan
 * linearly and throw KeyError or TypeError; size failures throw SizeError, which createOnnxModel
 * catches to name the layer.
 */
#include "outside/caffe/c2o_object.h"

#include "common/error.h"
#include "common/pytext.h"

namespace vexo::caffe_fe {

void throw_index_error() { throw IndexError("list index out of range"); }

int64_t checked_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    throw SizeError(std::to_string(a) + " + " + std::to_string(b) + " overflows int64");
  return r;
}

int64_t checked_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    throw SizeError(std::to_string(a) + " * " + std::to_string(b) + " overflows int64");
  return r;
}

int64_t checked_numel(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) {
    if (d < 0) throw SizeError("the shape " + pytext::repr(s) + " has a negative dimension");
    // Checked at each step: {2^62, 4, 0} is refused at the 4, though the full product is 0.
    n = checked_mul(n, d);
  }
  return n;
}

void Attrs::set(const std::string& key, AttrValue v) {
  for (auto& [k, val] : items_)
    if (k == key) {
      // A replaced value keeps its key's original position.
      val = std::move(v);
      return;
    }
  // Appending may reallocate items_, so references from at() or ints() do not survive a new key.
  items_.emplace_back(key, std::move(v));
}

bool Attrs::has(const std::string& key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return true;
  return false;
}

const AttrValue& Attrs::at(const std::string& key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  throw KeyError("'" + key + "'");
}

// as_const selects the const overload; without it this would call itself forever.
AttrValue& Attrs::at(const std::string& key) { return const_cast<AttrValue&>(std::as_const(*this).at(key)); }

const std::vector<int64_t>& Attrs::ints(const std::string& key) const {
  const AttrValue& v = at(key);
  // A lone int64_t is not widened to a one-element list.
  if (const auto* p = std::get_if<std::vector<int64_t>>(&v)) return *p;
  throw TypeError("attribute '" + key + "' is not a list of integers");
}

std::vector<int64_t>& Attrs::ints(const std::string& key) {
  return const_cast<std::vector<int64_t>&>(std::as_const(*this).ints(key));
}

C2oNode c2oNode(const Layer& layer, const std::string& nodename, const std::string& op_type, const Names& inname,
                const Names& outname, const Shapes& input_shape, const Shapes& output_shape, const Attrs& dict) {
  // Positional: the order must match C2oNode's fields, since swapped strings would still compile.
  return C2oNode{layer.name(), layer.type(), nodename,     op_type, inname,
                 outname,      input_shape,  output_shape, dict};
}

}  // namespace vexo::caffe_fe
