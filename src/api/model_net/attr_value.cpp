/*
 * Converts node attributes between the protobuf form and a variant of plain values, and reads,
 * compares and prints those values. from_attribute brings a protobuf attribute in and
 * make_attribute builds a new one from the value held. In between, callers branch on kind() or use
 * the typed reads, which check the kind before touching the variant. kind() is the variant's index
 * cast to the enum, so the enumerators and the variant's alternatives must stay in the same order.
 * Messages sit behind shared pointers that either own a copy or merely point into a living
 * attribute, and the value itself does not tell which.
 */
#include "api/model_net/attr_value.h"

#include <cstring>

#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

using onnx::AttributeProto;

namespace {

// Points into an attribute the caller keeps alive, without a copy.
template <class T>
std::shared_ptr<const T> alias(const T& member) {
  // The owner given here is empty, so the result is non-null but counts no references. Copying the
  // AttrValue that holds it does not keep the message alive.
  return std::shared_ptr<const T>(std::shared_ptr<const void>(), &member);
}

template <class T>
bool list_equal(const std::vector<T>& a, const std::vector<T>& b) {
  return a == b;
}

template <class M>
bool msg_equal(const std::shared_ptr<const M>& a, const std::shared_ptr<const M>& b) {
  // The same message needs no serializing, which matters for large tensors and graphs. Two null
  // pointers also end here; otherwise both must be non-null, as they are dereferenced next.
  if (a.get() == b.get()) return true;
  return a->SerializeAsString() == b->SerializeAsString();
}

template <class M>
bool msgs_equal(const std::vector<std::shared_ptr<const M>>& a, const std::vector<std::shared_ptr<const M>>& b) {
  // The loop indexes b by a's length, so the sizes must match first.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!msg_equal(a[i], b[i])) return false;
  return true;
}

// Being noreturn, it lets each typed read go straight on to std::get after its check. as_int on a
// string gives "expected an int attribute value, found string".
[[noreturn]] void wrong_kind(const char* wanted, AttrValue::Kind found) {
  throw TypeError(std::string("expected ") + wanted + " attribute value, found " + AttrValue::kind_name(found));
}

}  // namespace

AttrValue::AttrValue(int v) : v_(static_cast<int64_t>(v)) {}
AttrValue::AttrValue(int64_t v) : v_(v) {}
// The variant has no bool alternative: true is stored as 1, has kind INT and is written out as an
// INT attribute.
AttrValue::AttrValue(bool v) : v_(static_cast<int64_t>(v)) {}
AttrValue::AttrValue(double v) : v_(v) {}
// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion and outranks the one to std::string. The pointer must not be null.
AttrValue::AttrValue(const char* v) : v_(std::string(v)) {}
AttrValue::AttrValue(std::string v) : v_(std::move(v)) {}
AttrValue::AttrValue(std::vector<int64_t> v) : v_(std::move(v)) {}
AttrValue::AttrValue(std::vector<double> v) : v_(std::move(v)) {}
AttrValue::AttrValue(std::vector<std::string> v) : v_(std::move(v)) {}
// A message passed by value is moved to the heap and owned, unlike the pointers from alias().
// Copies of the AttrValue then share that one message.
AttrValue::AttrValue(onnx::TensorProto v) : v_(std::make_shared<const onnx::TensorProto>(std::move(v))) {}
AttrValue::AttrValue(onnx::GraphProto v) : v_(std::make_shared<const onnx::GraphProto>(std::move(v))) {}
AttrValue::AttrValue(TensorRef v) : v_(std::move(v)) {}
AttrValue::AttrValue(GraphRef v) : v_(std::move(v)) {}
AttrValue::AttrValue(std::vector<TensorRef> v) : v_(std::move(v)) {}
AttrValue::AttrValue(std::vector<GraphRef> v) : v_(std::move(v)) {}
AttrValue::AttrValue(Tensor v) : v_(std::move(v)) {}
AttrValue::AttrValue(OtherRef v) : v_(std::move(v)) {}

AttrValue AttrValue::from_attribute(const AttributeProto& a) {
  // A reference attribute only names an attribute of the enclosing function and carries no value
  // of its own, so it is refused before its type is looked at.
  if (!a.ref_attr_name().empty())
    throw Error(pytext::format("Cannot get value of reference attribute {}", {pytext::repr(a.name())}));
  switch (a.type()) {
    // Widening is exact but shows the float's rounding: a stored 0.1 reads as about 0.10000000149.
    case AttributeProto::FLOAT: return AttrValue(static_cast<double>(a.f()));
    case AttributeProto::INT: return AttrValue(static_cast<int64_t>(a.i()));
    case AttributeProto::STRING: return AttrValue(a.s());
    case AttributeProto::TENSOR: return AttrValue(alias(a.t()));
    case AttributeProto::GRAPH: return AttrValue(alias(a.g()));
    case AttributeProto::FLOATS: {
      std::vector<double> v(a.floats().begin(), a.floats().end());
      return AttrValue(std::move(v));
    }
    case AttributeProto::INTS: return AttrValue(std::vector<int64_t>(a.ints().begin(), a.ints().end()));
    case AttributeProto::STRINGS: return AttrValue(std::vector<std::string>(a.strings().begin(), a.strings().end()));
    case AttributeProto::TENSORS: {
      std::vector<TensorRef> v;
      for (const auto& t : a.tensors()) v.push_back(alias(t));
      return AttrValue(std::move(v));
    }
    case AttributeProto::GRAPHS: {
      std::vector<GraphRef> v;
      for (const auto& g : a.graphs()) v.push_back(alias(g));
      return AttrValue(std::move(v));
    }
    case AttributeProto::SPARSE_TENSOR:
    case AttributeProto::TYPE_PROTO:
    case AttributeProto::SPARSE_TENSORS:
    // These types have no alternative of their own, so the whole attribute is kept, name and type
    // included. It is a pointer into `a`, with the same lifetime rule as a tensor.
    case AttributeProto::TYPE_PROTOS: return AttrValue(alias(a));
    case AttributeProto::UNDEFINED: return AttrValue();
    default:
      throw Error(pytext::format("Unsupported ONNX attribute type {} of {}",
                                 {std::to_string(static_cast<int>(a.type())), pytext::repr(a.name())}));
  }
}

AttributeProto AttrValue::make_attribute(const std::string& name) const {
  AttributeProto a;
  a.set_name(name);
  switch (kind()) {
    case Kind::INT:
      a.set_i(std::get<int64_t>(v_));
      a.set_type(AttributeProto::INT);
      break;
    case Kind::FLOAT:
      // ONNX floats are 32-bit, so a double loses precision here: 0.1 does not compare equal to
      // itself after a round trip through an attribute.
      a.set_f(static_cast<float>(std::get<double>(v_)));
      a.set_type(AttributeProto::FLOAT);
      break;
    case Kind::STRING:
      a.set_s(std::get<std::string>(v_));
      a.set_type(AttributeProto::STRING);
      break;
    case Kind::TENSOR:
      *a.mutable_t() = tensor();
      a.set_type(AttributeProto::TENSOR);
      break;
    case Kind::GRAPH:
      *a.mutable_g() = graph();
      a.set_type(AttributeProto::GRAPH);
      break;
    case Kind::INTS:
    case Kind::FLOATS:
    case Kind::STRINGS:
    case Kind::TENSORS:
    case Kind::GRAPHS:
      // An attribute that holds an empty INTS list can be read by from_attribute, but its value
      // cannot be turned back into an attribute here.
      if (is_empty_list())
        throw TypeError(pytext::format("Could not infer attribute {} type from empty iterator", {pytext::repr(name)}));
      if (kind() == Kind::INTS) {
        for (int64_t v : as_ints()) a.add_ints(v);
        a.set_type(AttributeProto::INTS);
      } else if (kind() == Kind::FLOATS) {
        for (double v : std::get<std::vector<double>>(v_)) a.add_floats(static_cast<float>(v));
        a.set_type(AttributeProto::FLOATS);
      } else if (kind() == Kind::STRINGS) {
        for (const auto& v : as_strings()) a.add_strings(v);
        a.set_type(AttributeProto::STRINGS);
      } else if (kind() == Kind::TENSORS) {
        for (const auto& t : tensors()) *a.add_tensors() = *t;
        a.set_type(AttributeProto::TENSORS);
      } else {
        for (const auto& g : graphs()) *a.add_graphs() = *g;
        a.set_type(AttributeProto::GRAPHS);
      }
      break;
    case Kind::OTHER:
      a = other();
      // The copy still bears the name it was read under, so the requested one replaces it; its
      // type and its other fields stay as they were.
      a.set_name(name);
      break;
    case Kind::NONE:
    case Kind::ARRAY:
      throw TypeError(pytext::format("{} is not an accepted attribute value for {}", {repr(), pytext::repr(name)}));
  }
  return a;
}

bool AttrValue::is_empty_list() const {
  switch (kind()) {
    case Kind::NONE: return true;
    case Kind::INTS: return std::get<std::vector<int64_t>>(v_).empty();
    case Kind::FLOATS: return std::get<std::vector<double>>(v_).empty();
    case Kind::STRINGS: return std::get<std::vector<std::string>>(v_).empty();
    case Kind::TENSORS: return std::get<std::vector<TensorRef>>(v_).empty();
    case Kind::GRAPHS: return std::get<std::vector<GraphRef>>(v_).empty();
    // Scalars, messages and arrays are not lists, so even an empty string gives false.
    default: return false;
  }
}

int64_t AttrValue::as_int() const {
  if (kind() != Kind::INT) wrong_kind("an int", kind());
  return std::get<int64_t>(v_);
}

double AttrValue::as_float() const {
  // Integers beyond 2^53 in magnitude may be rounded by this conversion.
  if (kind() == Kind::INT) return static_cast<double>(std::get<int64_t>(v_));
  if (kind() != Kind::FLOAT) wrong_kind("a float", kind());
  return std::get<double>(v_);
}

const std::string& AttrValue::as_str() const {
  if (kind() != Kind::STRING) wrong_kind("a string", kind());
  return std::get<std::string>(v_);
}

const std::vector<int64_t>& AttrValue::as_ints() const {
  if (kind() != Kind::INTS) wrong_kind("an ints", kind());
  return std::get<std::vector<int64_t>>(v_);
}

// Returned by value because INTS needs a new vector; the other list reads return references into
// this object.
std::vector<double> AttrValue::as_floats() const {
  if (kind() == Kind::INTS) {
    const auto& ints = std::get<std::vector<int64_t>>(v_);
    return std::vector<double>(ints.begin(), ints.end());
  }
  if (kind() != Kind::FLOATS) wrong_kind("a floats", kind());
  return std::get<std::vector<double>>(v_);
}

const std::vector<std::string>& AttrValue::as_strings() const {
  if (kind() != Kind::STRINGS) wrong_kind("a strings", kind());
  return std::get<std::vector<std::string>>(v_);
}

const onnx::TensorProto& AttrValue::tensor() const {
  if (kind() != Kind::TENSOR) wrong_kind("a tensor", kind());
  // Dereferenced unchecked, so a value built from a TensorRef needs a non-null one. The same holds
  // for graph() and other().
  return *std::get<TensorRef>(v_);
}

const onnx::GraphProto& AttrValue::graph() const {
  if (kind() != Kind::GRAPH) wrong_kind("a graph", kind());
  return *std::get<GraphRef>(v_);
}

const std::vector<AttrValue::TensorRef>& AttrValue::tensors() const {
  if (kind() != Kind::TENSORS) wrong_kind("a tensors", kind());
  return std::get<std::vector<TensorRef>>(v_);
}

const std::vector<AttrValue::GraphRef>& AttrValue::graphs() const {
  if (kind() != Kind::GRAPHS) wrong_kind("a graphs", kind());
  return std::get<std::vector<GraphRef>>(v_);
}

const Tensor& AttrValue::array() const {
  if (kind() != Kind::ARRAY) wrong_kind("an array", kind());
  return std::get<Tensor>(v_);
}

const onnx::AttributeProto& AttrValue::other() const {
  if (kind() != Kind::OTHER) wrong_kind("an other", kind());
  return *std::get<OtherRef>(v_);
}

bool AttrValue::operator==(const AttrValue& o) const {
  const Kind a = kind(), b = o.kind();
  // Numbers compare by value across int and float, as do lists of them.
  if ((a == Kind::INT || a == Kind::FLOAT) && (b == Kind::INT || b == Kind::FLOAT)) {
    // Two ints are compared as int64: as doubles, 2^53 and 2^53 + 1 would come out equal. Only a
    // mixed or float pair goes through double, where NaN differs from itself.
    if (a == Kind::INT && b == Kind::INT) return as_int() == o.as_int();
    return as_float() == o.as_float();
  }
  if ((a == Kind::INTS || a == Kind::FLOATS) && (b == Kind::INTS || b == Kind::FLOATS)) {
    if (a == Kind::INTS && b == Kind::INTS) return as_ints() == o.as_ints();
    // Two empty lists are equal whatever their element kind.
    return as_floats() == o.as_floats();
  }
  // Reached when at least one side is not a number list, such as empty STRINGS against empty INTS.
  // is_empty_list also counts none as empty, so none is excluded here to keep it unequal to an
  // empty list.
  if (is_empty_list() && o.is_empty_list() && a != Kind::NONE && b != Kind::NONE) return true;
  // From here on both sides have the same kind, so the reads from `o` below cannot throw for a
  // wrong kind.
  if (a != b) return false;
  switch (a) {
    case Kind::NONE: return true;
    case Kind::STRING: return as_str() == o.as_str();
    case Kind::STRINGS: return list_equal(as_strings(), o.as_strings());
    case Kind::TENSOR: return msg_equal(std::get<TensorRef>(v_), std::get<TensorRef>(o.v_));
    case Kind::GRAPH: return msg_equal(std::get<GraphRef>(v_), std::get<GraphRef>(o.v_));
    case Kind::TENSORS: return msgs_equal(tensors(), o.tensors());
    case Kind::GRAPHS: return msgs_equal(graphs(), o.graphs());
    case Kind::OTHER: {
      AttributeProto x = other(), y = o.other();
      // The name belongs to the attribute, not to its value, so it is cleared on both copies;
      // otherwise equal values under two names would differ.
      x.clear_name();
      y.clear_name();
      return x.SerializeAsString() == y.SerializeAsString();
    }
    case Kind::ARRAY: {
      const Tensor& x = array();
      const Tensor& y = o.array();
      // Equal dtype and shape imply equal byte counts, so one length serves both, and memcmp is
      // skipped when there are no bytes to point at. The test is bitwise: 0.0 and -0.0 differ and
      // identical NaNs match, the reverse of the FLOAT kinds.
      return x.dtype() == y.dtype() && x.shape() == y.shape() &&
             (x.nbytes() == 0 || std::memcmp(x.bytes(), y.bytes(), x.nbytes()) == 0);
    }
    // Only the number kinds and their lists could get here, and they have already returned above.
    default: return false;
  }
}

std::string AttrValue::repr() const {
  switch (kind()) {
    case Kind::NONE: return "None";
    case Kind::INT: return pytext::repr(std::get<int64_t>(v_));
    case Kind::FLOAT: return pytext::repr(std::get<double>(v_));
    case Kind::STRING: return pytext::repr(std::get<std::string>(v_));
    case Kind::INTS: return pytext::repr(std::get<std::vector<int64_t>>(v_));
    case Kind::FLOATS: return pytext::repr(std::get<std::vector<double>>(v_));
    case Kind::STRINGS: return pytext::repr(std::get<std::vector<std::string>>(v_));
    // Messages are shown by name and lists of them by count, such as "[2 TensorProto]", which
    // keeps tensor data out of error texts.
    case Kind::TENSOR: return "TensorProto(" + pytext::repr(tensor().name()) + ")";
    case Kind::GRAPH: return "GraphProto(" + pytext::repr(graph().name()) + ")";
    // Appended, not chained with +: GCC 12 warns (wrongly) about those chains.
    case Kind::TENSORS: return std::string("[").append(std::to_string(tensors().size())).append(" TensorProto]");
    case Kind::GRAPHS: return std::string("[").append(std::to_string(graphs().size())).append(" GraphProto]");
    case Kind::ARRAY:
      return "array(dtype=" + dtype_name(array().dtype()) + ", shape=" + shape_to_string(array().shape()) + ")";
    case Kind::OTHER: return "AttributeProto(" + pytext::repr(other().name()) + ")";
  }
  return "None";
}

const char* AttrValue::kind_name(Kind k) {
  switch (k) {
    case Kind::NONE: return "none";
    case Kind::INT: return "int";
    case Kind::FLOAT: return "float";
    case Kind::STRING: return "string";
    case Kind::INTS: return "ints";
    case Kind::FLOATS: return "floats";
    case Kind::STRINGS: return "strings";
    case Kind::TENSOR: return "tensor";
    case Kind::GRAPH: return "graph";
    case Kind::TENSORS: return "tensors";
    case Kind::GRAPHS: return "graphs";
    case Kind::ARRAY: return "array";
    case Kind::OTHER: return "other";
  }
  // Each enumerator returns above; this is left for an index outside the enum, as when an
  // exception has left the variant valueless.
  return "unknown";
}

// Goes by exception type alone, so a TypeError thrown by the callback given to read_attr for
// another reason counts as well.
bool is_kind_refusal(const std::exception& e) { return dynamic_cast<const TypeError*>(&e) != nullptr; }

// Puts the old text first and adds the place, for example "expected an int attribute value, found
// string, for the attribute 'axis' of the Concat node 'c1'". The result is again a TypeError, so
// handlers for that type still catch it.
void attr_kind_refused(const std::exception& e, const onnx::NodeProto& node, const std::string& name) {
  throw TypeError(pytext::format("{}, for the attribute {} of the {} node {}",
                                 {e.what(), pytext::repr(name), node.op_type(), pytext::repr(node.name())}));
}

}  // namespace vexo
