// Tensors by name: shapes, sizes and dtypes, constants as arrays (read, written, created),
// Constant nodes, shape writing, optional constant inputs and quantisation annotations.
#include <algorithm>
#include <cstring>
#include <limits>

#include "api/model_net/constant_value.h"
#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/read_record.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {

using onnx::NodeProto;
using onnx::TensorProto;
using onnx::ValueInfoProto;

namespace {

// Arrays above this many bytes stay out of the message, in initializer_dat.
constexpr size_t kDatThreshold = 1048576;

template <class T>
const T& slot(const std::vector<T>& slots, int64_t k, const std::string& name, const char* store) {
  if (k < 0 || k >= static_cast<int64_t>(slots.size()))
    throw IndexError(pytext::format("shape set {} is out of range for the {} entry of {} ({} sets)",
                                    {std::to_string(k), store, pytext::repr(name), std::to_string(slots.size())}));
  return slots[static_cast<size_t>(k)];
}

void check_set_index(int64_t k, int64_t n_sets) {
  if (k < 0 || k >= n_sets)
    throw IndexError(
        pytext::format("shape set {} is out of range ({} sets)", {std::to_string(k), std::to_string(n_sets)}));
}

Shape tensor_shape(const Tensor& t) { return to_shape(t.shape()); }

IntShape proto_dims(const TensorProto& t) { return IntShape(t.dims().begin(), t.dims().end()); }

Shape proto_shape(const TensorProto& t) { return to_shape(proto_dims(t)); }

// The element count of a shape; -1 (undetermined) at the first entry that is no size.
int64_t shape_size(const Shape& shape) {
  int64_t size = 1;
  for (const auto& d : shape) {
    auto v = std::get_if<int64_t>(&d);
    if (!v) return -1;
    if (__builtin_mul_overflow(size, *v, &size))
      throw Error(pytext::format("the shape {} holds more elements than 64 bits count", {pytext::repr(shape)}));
  }
  return size;
}

// Whether the array can go into the initializer as it stands: the same dims and the same
// element type. Types the array table widens (bfloat16 and float8 read as float32, the
// 4-bit types as 8-bit) are matched on the message's own type, so that no value of
// another width is ever written into their data.
bool array_fits(const TensorProto& t, const Tensor& arr) {
  np_dtype(t.data_type());  // an element type the table lacks fails here, before any change
  if (static_cast<DType>(t.data_type()) != arr.dtype()) return false;
  return proto_dims(t) == arr.shape();
}

// Replaces the values where the initializer already keeps them; false when it keeps none.
bool write_values(TensorProto& t, const Tensor& arr) {
  enum class Field { FLOAT, DOUBLE, INT32, INT64, RAW, NONE };
  Field f = t.float_data_size()    ? Field::FLOAT
            : t.double_data_size() ? Field::DOUBLE
            : t.int32_data_size()  ? Field::INT32
            : t.int64_data_size()  ? Field::INT64
            : !t.raw_data().empty() ? Field::RAW
                                    : Field::NONE;
  if (f == Field::NONE) return false;
  if (f == Field::RAW) {
    t.set_raw_data(std::string(reinterpret_cast<const char*>(arr.bytes()), arr.nbytes()));
    return true;
  }
  // The typed field the element type belongs in, with the entries ONNX writes there
  // (float16 and the like as bit patterns); values in any other field are a message
  // this cannot rewrite faithfully.
  TensorProto fresh = tensor_to_proto(arr, t.name(), false);
  const bool same_field = (f == Field::FLOAT && fresh.float_data_size() == t.float_data_size()) ||
                          (f == Field::DOUBLE && fresh.double_data_size() == t.double_data_size()) ||
                          (f == Field::INT32 && fresh.int32_data_size() == t.int32_data_size()) ||
                          (f == Field::INT64 && fresh.int64_data_size() == t.int64_data_size());
  if (!same_field) vexoLog::e("Unsupport const data type!");
  switch (f) {
    case Field::FLOAT: t.mutable_float_data()->Swap(fresh.mutable_float_data()); break;
    case Field::DOUBLE: t.mutable_double_data()->Swap(fresh.mutable_double_data()); break;
    case Field::INT32: t.mutable_int32_data()->Swap(fresh.mutable_int32_data()); break;
    default: t.mutable_int64_data()->Swap(fresh.mutable_int64_data()); break;
  }
  return true;
}

ValueInfoProto tensor_value_info(const std::string& name, int elem_type, const Shape& shape) {
  ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem_type);
  auto* s = tt->mutable_shape();
  for (const auto& d : shape) {
    auto* dim = s->add_dim();
    if (auto v = std::get_if<int64_t>(&d))
      dim->set_dim_value(*v);
    else
      dim->set_dim_param(std::get<std::string>(d));
  }
  return vi;
}

TensorProto constant_tensor(const NodeProto& n) {
  if (n.attribute_size() == 0)
    throw IndexError(
        pytext::format("The Constant {} has no attribute holding its value", {pytext::repr(constant_label(n))}));
  std::optional<TensorProto> t = constant_value(n);
  if (!t)
    throw TypeError(pytext::format("The Constant {} holds its value in {}, not in a tensor: only tensor values are "
                                   "supported",
                                   {pytext::repr(constant_label(n)), pytext::repr(n.attribute(0).name())}));
  return std::move(*t);
}

Tensor arange(DType dtype, int64_t n) {
  if (n < 0) n = 0;
  if (dtype == DType::INT32) {
    std::vector<int32_t> v;
    for (int64_t i = 0; i < n; ++i) v.push_back(static_cast<int32_t>(i));
    return Tensor({n}, v);
  }
  std::vector<int64_t> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(i);
  return Tensor({n}, v);
}

template <class T>
Tensor scalar(T v) {
  return Tensor(Tensor::Shape{}, std::vector<T>{v});
}

template <class T>
std::pair<Tensor, Tensor> limits_of() {
  return {scalar<T>(std::numeric_limits<T>::lowest()), scalar<T>(std::numeric_limits<T>::max())};
}

// The lowest and highest finite values of a type, as 0-d arrays of that type.
std::pair<Tensor, Tensor> type_limits(DType t, const std::string& input) {
  switch (t) {
    case DType::FLOAT: return limits_of<float>();
    case DType::DOUBLE: return limits_of<double>();
    case DType::FLOAT16:
      return {Tensor(DType::FLOAT16, {}, std::vector<uint16_t>{0xFBFF}),
              Tensor(DType::FLOAT16, {}, std::vector<uint16_t>{0x7BFF})};
    case DType::BFLOAT16:
      return {Tensor(DType::BFLOAT16, {}, std::vector<uint16_t>{0xFF7F}),
              Tensor(DType::BFLOAT16, {}, std::vector<uint16_t>{0x7F7F})};
    case DType::INT8: return limits_of<int8_t>();
    case DType::UINT8: return limits_of<uint8_t>();
    case DType::INT16: return limits_of<int16_t>();
    case DType::UINT16: return limits_of<uint16_t>();
    case DType::INT32: return limits_of<int32_t>();
    case DType::UINT32: return limits_of<uint32_t>();
    case DType::INT64: return limits_of<int64_t>();
    case DType::UINT64: return limits_of<uint64_t>();
    default:
      throw TypeError(pytext::format("The Clip input {} is of type {}, which has no numeric limits",
                                     {pytext::repr(input), dtype_name(t)}));
  }
}

bool truthy(const AttrValue& v) {
  switch (v.kind()) {
    case AttrValue::Kind::NONE: return false;
    case AttrValue::Kind::INT: return v.as_int() != 0;
    case AttrValue::Kind::FLOAT: return v.as_float() != 0.0;
    case AttrValue::Kind::STRING: return !v.as_str().empty();
    default: return !v.is_empty_list();
  }
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The initializer the constant index names. While the model is handed to shape inference
// the index outlives it: a position it no longer holds, or that holds another tensor, is no
// constant of this model.
const TensorProto* initializer_at(const onnx::ModelProto& model, const ordered_map<std::string, int64_t>& consts,
                                  const std::string& name) {
  auto it = consts.find(name);
  if (it == consts.end() || it->second < 0 || it->second >= model.graph().initializer_size()) return nullptr;
  const TensorProto& t = model.graph().initializer(static_cast<int>(it->second));
  return t.name() == name ? &t : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shapes, sizes, dtypes

std::optional<Shape> IRGraph::get_shape(const std::string& name, bool from_set) const {
  note_read_name(*this, name);
  if (dynamic_idx) {
    const int64_t k = *dynamic_idx;
    if (from_set) {
      if (auto it = dynamic_shapes_set.find(name); it != dynamic_shapes_set.end())
        if (const auto& s = slot(it->second, k, name, "dynamic_shapes_set")) return *s;
      if (auto it = dynamic_diff_set.find(name); it != dynamic_diff_set.end())
        if (const auto& a = slot(it->second, k, name, "dynamic_diff_set")) return tensor_shape(*a);
    }
    if (dynamic_shapes)
      if (auto it = dynamic_shapes->find(name); it != dynamic_shapes->end())
        return slot(it->second, k, name, "dynamic_shapes");
    if (dynamic_diff)
      if (auto it = dynamic_diff->find(name); it != dynamic_diff->end())
        return tensor_shape(slot(it->second, k, name, "dynamic_diff"));
  }
  if (auto it = operands.find(name); it != operands.end()) return it->second.shape;
  if (const TensorProto* t = initializer_at(model, consts, name)) return proto_shape(*t);
  return std::nullopt;
}

std::optional<IntShape> IRGraph::get_ishape(const std::string& name, bool from_set) const {
  auto s = get_shape(name, from_set);
  if (!s) return std::nullopt;
  return int_shape(*s, "the shape of '" + name + "'");
}

std::optional<int64_t> IRGraph::get_size(const std::string& name) const {
  auto s = get_ishape(name);
  if (!s) return std::nullopt;
  int64_t size = 1;
  for (int64_t d : *s)
    if (__builtin_mul_overflow(size, d, &size))
      throw Error(pytext::format("the size of {} does not fit 64 bits: its shape is {}",
                                 {pytext::repr(name), pytext::repr(to_shape(*s))}));
  return size;
}

void refuse_oversized_tensor(const IRGraph& ir, const std::string& name) {
  const std::optional<Shape> s = ir.get_shape(name);
  if (!s) return;
  int64_t size = 1;
  bool over = false;
  for (const ShapeDim& d : *s) {
    const int64_t* v = std::get_if<int64_t>(&d);
    if (!v || *v < 0) return;  // a size not known before the run
    over = over || __builtin_mul_overflow(size, *v, &size);
  }
  if (over || size > kMaxRunElements)
    throw Error(pytext::format("The tensor {} would hold {} elements (shape {}) in a run of the model, more than "
                               "the {} a run takes!",
                               {pytext::repr(name), over ? "more than 2^63" : std::to_string(size),
                                pytext::repr(*s), std::to_string(kMaxRunElements)}));
}

void refuse_oversized_tensors(const IRGraph& ir) {
  for (const auto& [name, op] : ir.operands) refuse_oversized_tensor(ir, name);
}

std::optional<DType> IRGraph::get_dtype(const std::string& name) const {
  note_read_name(*this, name);
  if (auto it = operands.find(name); it != operands.end()) {
    if (it->second.dtype) return it->second.dtype;
    // A tensor a rule made within this sweep is registered without its type, which the rule
    // wrote into the value infos when it set the tensor's shape.
    if (const int at = first_value_info(*this, name); at >= 0) {
      const auto& t = model.graph().value_info(at).type().tensor_type();
      if (t.elem_type() != 0) {
        try {
          return np_dtype(t.elem_type());
        } catch (const std::exception&) {  // a type the tables lack is as unknown as none
        }
      }
    }
    return std::nullopt;
  }
  if (const TensorProto* t = initializer_at(model, consts, name)) return np_dtype(t->data_type());
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Initializer arrays

namespace {

// A scalar kept in raw_data needs an element type the table knows.
void check_scalar_type(const TensorProto& t) {
  if (t.dims_size() == 0 && t.has_raw_data()) np_dtype(t.data_type());
}

}  // namespace

std::optional<Tensor> IRGraph::get_array(const TensorProto* t, bool ref) const {
  if (!t) return std::nullopt;
  if (initializer_dat)
    if (auto it = initializer_dat->find(t->name()); it != initializer_dat->end())
      return ref ? it->second : it->second.clone();
  // Every conversion below makes a new array, so `ref` has nothing to share.
  check_scalar_type(*t);
  return tensor_from_proto(*t);
}

namespace {

// Values held in the message itself; external data is not read from here.
bool carries_values(const TensorProto& t) {
  if (t.data_location() == TensorProto::EXTERNAL) return false;
  return t.has_raw_data() || t.float_data_size() || t.int32_data_size() || t.string_data_size() ||
         t.int64_data_size() || t.double_data_size() || t.uint64_data_size();
}

template <class Field>
bool same_field(const Field& a, const Field& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool same_values(const TensorProto& a, const TensorProto& b) {
  return a.has_raw_data() == b.has_raw_data() && a.raw_data() == b.raw_data() &&
         same_field(a.float_data(), b.float_data()) && same_field(a.int32_data(), b.int32_data()) &&
         same_field(a.string_data(), b.string_data()) && same_field(a.int64_data(), b.int64_data()) &&
         same_field(a.double_data(), b.double_data()) && same_field(a.uint64_data(), b.uint64_data());
}

}  // namespace

// The graph's initializer of the message's name, type and dims, or null.
const TensorProto* IRGraph::initializer_like(const TensorProto& t) const {
  const TensorProto* own = initializer_at(model, consts, t.name());
  if (own && (own->data_type() != t.data_type() || !same_field(own->dims(), t.dims()))) return nullptr;
  return own;
}

std::optional<Tensor> IRGraph::get_array_for_record(const TensorProto& t, bool ref) const {
  const TensorProto* own = initializer_like(t);
  return get_array(own ? own : &t, ref);
}

std::optional<Tensor> IRGraph::get_array_of_message(const TensorProto& t, bool ref) const {
  const TensorProto* own = initializer_like(t);
  if (own && (!carries_values(t) || same_values(*own, t))) return get_array(own, ref);
  // Values of their own are the message's, whatever the graph keeps under that name.
  if (carries_values(t)) {
    check_scalar_type(t);
    return tensor_from_proto(t);
  }
  return get_array(&t, ref);
}

bool IRGraph::set_array(TensorProto& t, const Tensor& arr, bool ref) {
  if (!array_fits(t, arr)) return false;
  report_touched_name(*this, t.name());
  if (initializer_dat)
    if (auto it = initializer_dat->find(t.name()); it != initializer_dat->end()) {
      it.value() = ref ? arr : arr.clone();
      return true;
    }
  if (!write_values(t, arr)) vexoLog::e("Unsupport const data type!");
  return true;
}

bool IRGraph::set_array_of_message(TensorProto& t, const Tensor& arr) {
  if (!array_fits(t, arr)) return false;
  if (!write_values(t, arr)) vexoLog::e("Unsupport const data type!");
  return true;
}

std::optional<Tensor> IRGraph::get_const_set_value(const std::string& name, bool from_set) const {
  note_read_name(*this, name);
  if (!dynamic_idx) return std::nullopt;
  const int64_t k = *dynamic_idx;
  if (from_set)
    if (auto it = dynamic_diff_set.find(name); it != dynamic_diff_set.end())
      if (const auto& a = slot(it->second, k, name, "dynamic_diff_set")) return *a;
  if (dynamic_diff)
    if (auto it = dynamic_diff->find(name); it != dynamic_diff->end()) return slot(it->second, k, name, "dynamic_diff");
  return std::nullopt;
}

std::optional<Tensor> IRGraph::get_const(const std::string& name, bool ref, bool from_set) const {
  if (auto v = get_const_set_value(name, from_set)) return v;
  const TensorProto* t = initializer_at(model, consts, name);
  if (!t) return std::nullopt;
  return get_array(t, ref);
}

std::optional<int64_t> IRGraph::const_numel(const std::string& name) const {
  if (auto v = get_const_set_value(name)) return v->numel();
  const TensorProto* found = initializer_at(model, consts, name);
  if (!found) return std::nullopt;
  const TensorProto& t = *found;
  if (initializer_dat)
    if (auto d = initializer_dat->find(t.name()); d != initializer_dat->end()) return d->second.numel();
  check_scalar_type(t);
  return checked_proto_numel(t);
}

TensorProto* IRGraph::get_const_proto(const std::string& name) {
  note_read_name(*this, name);
  auto it = consts.find(name);
  if (it == consts.end()) return nullptr;
  return model.mutable_graph()->mutable_initializer(static_cast<int>(it->second));
}

// ---------------------------------------------------------------------------------------
// Initializer creation and replacement

void IRGraph::set_const(const std::string& name, const Tensor& arr, bool ref, onnx::ModelProto* model_in) {
  const bool own = model_in == nullptr;
  if (own) walk_memo_touched(*this, name);
  onnx::GraphProto& g = *(own ? model : *model_in).mutable_graph();

  if (dynamic_idx && own) {
    const int64_t k = *dynamic_idx;
    check_set_index(k, n_dynamic);
    auto it = dynamic_diff_set.find(name);
    if (it == dynamic_diff_set.end())
      it = dynamic_diff_set.insert({name, std::vector<std::optional<Tensor>>(static_cast<size_t>(n_dynamic))}).first;
    auto& slots = it.value();
    slot(slots, k, name, "dynamic_diff_set");
    slots[static_cast<size_t>(k)] = arr;
    return;
  }

  // A foreign model is a copy of ours in the same order; a position that names another
  // tensor there would make us overwrite the wrong constant.
  auto check_name = [&](const std::string& found, const char* list, int64_t pos) {
    if (found != name)
      throw Error(pytext::format("set_const: {} is at position {} of our {}, but the given model holds {} there",
                                 {pytext::repr(name), std::to_string(pos), list, pytext::repr(found)}));
  };

  std::optional<int> idx;
  if (auto it = consts.find(name); it != consts.end()) {
    if (it->second >= g.initializer_size())
      throw IndexError(pytext::format("set_const: the model holds no initializer at position {} for {}",
                                      {std::to_string(it->second), pytext::repr(name)}));
    idx = static_cast<int>(it->second);
    TensorProto& old = *g.mutable_initializer(*idx);
    if (!own) check_name(old.name(), "initializers", *idx);
    // A constant of no elements in the array's dims and type already holds it: its message
    // keeps values in no field, where set_array refuses to write.
    const bool held = own && initializer_dat && initializer_dat->count(name);
    if (!held && arr.numel() == 0 && array_fits(old, arr)) return;
    // A foreign model keeps no data of ours in initializer_dat: it is written in the
    // message, or the message is replaced by one that carries the values.
    if (own ? set_array(old, arr, ref) : (array_fits(old, arr) && write_values(old, arr))) return;
  }

  const int elem_type = to_tensor_type(dtype_name(arr.dtype()));
  const bool use_dat = own && initializer_dat && (initializer_dat->count(name) || arr.nbytes() > kDatThreshold);
  TensorProto t;
  if (use_dat) {
    t.set_name(name);
    t.set_data_type(elem_type);
    for (int64_t d : arr.shape()) t.add_dims(d);
  } else {
    t = tensor_to_proto(arr, name, false);
  }
  ValueInfoProto vi = tensor_value_info(name, elem_type, to_shape(arr.shape()));

  if (idx) {
    // A constant that is not listed among the graph inputs (allowed since IR version 4)
    // keeps no input entry; it is replaced as an initializer only.
    std::optional<int> in_idx;
    if (auto it = inputs_with_const.find(name); it != inputs_with_const.end()) {
      if (it->second >= g.input_size())
        throw IndexError(pytext::format("set_const: the model holds no graph input at position {} for {}",
                                        {std::to_string(it->second), pytext::repr(name)}));
      in_idx = static_cast<int>(it->second);
      if (!own) check_name(g.input(*in_idx).name(), "graph inputs", *in_idx);
    }
    if (use_dat) initializer_dat->insert_or_assign(name, ref ? arr : arr.clone());
    *g.mutable_initializer(*idx) = std::move(t);
    if (in_idx) *g.mutable_input(*in_idx) = std::move(vi);
    return;
  }

  // A name that already is a graph input keeps its one entry, which now describes the
  // constant: a second entry of the name is a model the checker refuses.
  std::optional<int> as_input;
  if (auto it = inputs_with_const.find(name); it != inputs_with_const.end() && it->second < g.input_size())
    if (g.input(static_cast<int>(it->second)).name() == name) as_input = static_cast<int>(it->second);
  if (use_dat) initializer_dat->insert_or_assign(name, ref ? arr : arr.clone());
  *g.add_initializer() = std::move(t);
  if (as_input)
    *g.mutable_input(*as_input) = std::move(vi);
  else
    *g.add_input() = std::move(vi);
  if (own) {
    // Where the entries now stand: a writer that added to the lists without the indexes (the
    // annotation's tensors) leaves them longer than the indexes count.
    if (!as_input) inputs_with_const[name] = g.input_size() - 1;
    consts[name] = g.initializer_size() - 1;
  }
}

// ---------------------------------------------------------------------------------------
// Constant nodes

std::optional<TensorProto> constant_value(const NodeProto& n) {
  const onnx::AttributeProto& a = n.attribute(0);
  TensorProto t;
  switch (a.type()) {
    case onnx::AttributeProto::TENSOR: return a.t();
    case onnx::AttributeProto::FLOAT:
      t.set_data_type(TensorProto::FLOAT);
      t.add_float_data(a.f());
      break;
    case onnx::AttributeProto::FLOATS:
      t.set_data_type(TensorProto::FLOAT);
      t.add_dims(a.floats_size());
      *t.mutable_float_data() = a.floats();
      break;
    case onnx::AttributeProto::INT:
      t.set_data_type(TensorProto::INT64);
      t.add_int64_data(a.i());
      break;
    case onnx::AttributeProto::INTS:
      t.set_data_type(TensorProto::INT64);
      t.add_dims(a.ints_size());
      *t.mutable_int64_data() = a.ints();
      break;
    case onnx::AttributeProto::STRING:
      t.set_data_type(TensorProto::STRING);
      t.add_string_data(a.s());
      break;
    case onnx::AttributeProto::STRINGS:
      t.set_data_type(TensorProto::STRING);
      t.add_dims(a.strings_size());
      *t.mutable_string_data() = a.strings();
      break;
    default: return std::nullopt;
  }
  return t;
}

std::optional<Tensor> IRGraph::get_constant(const std::string& name) {
  auto producers = pre_nodes(name);
  if (producers.empty()) return std::nullopt;
  const NodeProto& n = *producers.front();
  if (n.op_type() != "Constant") return std::nullopt;
  return tensor_from_proto(constant_tensor(n));
}

void IRGraph::constant_to_initializer() {
  auto* g = model.mutable_graph();
  std::vector<std::string> output_names;
  for (const auto& o : g->output()) output_names.push_back(o.name());

  // Every Constant is checked before the first one is converted, so a refused call leaves
  // the model as it was.
  std::vector<int> positions;
  for (int i = 0; i < g->node_size(); ++i) {
    const NodeProto& n = g->node(i);
    if (n.op_type() != "Constant") continue;
    if (n.output_size() == 0)
      throw IndexError(pytext::format("The Constant {} has no output", {pytext::repr(n.name())}));
    if (contains(output_names, n.output(0))) continue;
    constant_tensor(n);
    positions.push_back(i);
  }
  if (positions.empty()) return;

  for (int i : positions) {
    NodeProto& n = *g->mutable_node(i);
    // A tensor attribute is moved out: the node goes.
    TensorProto t = n.attribute(0).type() == onnx::AttributeProto::TENSOR
                        ? std::move(*n.mutable_attribute(0)->mutable_t())
                        : constant_tensor(n);
    t.set_name(n.output(0));
    *g->add_input() = tensor_value_info(t.name(), t.data_type(), proto_shape(t));
    *g->add_initializer() = std::move(t);
  }
  // The kept nodes close the gaps in one pass, then one cut at the end.
  auto* list = g->mutable_node();
  const int kept = norm::keep_in_order(*list, positions);
  list->DeleteSubrange(kept, list->size() - kept);
  rebuild();
}

// ---------------------------------------------------------------------------------------
// Shape writing

bool IRGraph::set_shape(const std::string& name, const Shape& shape, bool check_size, bool update_operands,
                        std::optional<DType> dtype) {
  walk_memo_touched(*this, name);
  if (dynamic_idx) {
    const int64_t k = *dynamic_idx;
    check_set_index(k, n_dynamic);
    const auto n = static_cast<size_t>(n_dynamic);
    if (consts.count(name) && !dynamic_diff_set.count(name))
      dynamic_diff_set.insert({name, std::vector<std::optional<Tensor>>(n)});
    if (auto it = dynamic_diff_set.find(name); it != dynamic_diff_set.end()) {
      std::optional<Tensor> arr = slot(it->second, k, name, "dynamic_diff_set");
      if (!arr) arr = get_const(name);
      if (!arr)
        throw TypeError(
            pytext::format("{} has no array to reshape for shape set {}", {pytext::repr(name), std::to_string(k)}));
      Tensor reshaped = arr->reshape(int_shape(shape, "the shape of '" + name + "'"));
      it.value()[static_cast<size_t>(k)] = std::move(reshaped);
      return true;
    }
    auto sit = dynamic_shapes_set.find(name);
    if (sit == dynamic_shapes_set.end()) {
      sit = dynamic_shapes_set.insert({name, std::vector<std::optional<Shape>>(n)}).first;
      dynamic_dtypes_set.insert_or_assign(name, std::vector<std::optional<DType>>(n));
    }
    slot(sit->second, k, name, "dynamic_shapes_set");
    sit.value()[static_cast<size_t>(k)] = shape;
    // A rule that changes a tensor's size (moving a Gather behind an element-wise op, say)
    // asks for no count check; the shape is written without one when the sets end.
    if (!check_size) dynamic_unchecked_set.insert(name);
    auto dit = dynamic_dtypes_set.find(name);
    if (dit == dynamic_dtypes_set.end())
      dit = dynamic_dtypes_set.insert({name, std::vector<std::optional<DType>>(n)}).first;
    slot(dit->second, k, name, "dynamic_dtypes_set");
    dit.value()[static_cast<size_t>(k)] = dtype;
    return true;
  }

  auto* g = model.mutable_graph();
  ValueInfoProto* vi = nullptr;
  ValueInfoProto* also = nullptr;
  TensorProto* init = nullptr;
  std::optional<Shape> old;
  auto no_shape = [&](const char* where) {
    return TypeError(pytext::format("{}: set shape = {} needs the current shape, but {} has none {}",
                                    {name, pytext::repr(shape), pytext::repr(name), where}));
  };
  if (auto c = consts.find(name); c != consts.end()) {
    auto in = inputs_with_const.find(name);
    if (in == inputs_with_const.end())
      throw KeyError(pytext::format("The constant {} is not listed among the graph inputs", {pytext::repr(name)}));
    vi = g->mutable_input(static_cast<int>(in->second));
    init = g->mutable_initializer(static_cast<int>(c->second));
    old = proto_shape(*init);
  } else if (auto o = std::find(outputs.begin(), outputs.end(), name); o != outputs.end()) {
    vi = g->mutable_output(static_cast<int>(o - outputs.begin()));
    old = get_shape(name);
    if (!old) throw no_shape("as a graph output");
    // A graph input handed straight out: its input entry is what inference starts from.
    if (contains(inputs, name))
      if (const int at = first_graph_input(*this, name); at >= 0) also = g->mutable_input(at);
  } else if (contains(inputs, name)) {
    if (const int at = first_graph_input(*this, name); at >= 0) vi = g->mutable_input(at);
    if (!vi)
      throw KeyError(pytext::format("The graph input {} has no entry in the model's inputs", {pytext::repr(name)}));
    old = get_shape(name);
    if (!old) throw no_shape("as a graph input");
  } else if (operands.count(name)) {
    if (const int at = first_value_info(*this, name); at >= 0) vi = g->mutable_value_info(at);
    if (!vi) throw no_shape("in the model's value infos");
    old = get_shape(name);
  } else {
    if (!dtype)
      throw KeyError(
          pytext::format("set_shape of the new tensor {} needs a dtype for its value info", {pytext::repr(name)}));
    *g->add_value_info() = tensor_value_info(name, to_tensor_type(dtype_name(*dtype)), shape);
    return true;
  }

  const int64_t size = shape_size(*old);
  Shape resolved = shape;
  auto last = std::find(resolved.rbegin(), resolved.rend(), ShapeDim(int64_t{-1}));
  if (last != resolved.rend()) {
    int64_t other = 1;
    for (const auto& d : resolved) {
      auto v = std::get_if<int64_t>(&d);
      if (!v)
        throw TypeError(pytext::format("{}: set shape = {} has the entry {} beside -1, which is no size",
                                       {name, pytext::repr(shape), pytext::repr(d)}));
      if (*v != -1) other *= *v;
    }
    if (other == 0)
      throw Error(pytext::format("{}: set shape = {} cannot resolve -1 beside a 0", {name, pytext::repr(shape)}));
    *last = size / other;
  }
  if (resolved == *old && (!also || inf_shape(*also) == resolved)) return true;
  if (check_size && shape_size(resolved) != size)
    vexoLog::e(
        pytext::format("{}: set shape = {} fail, ori_shape = {}", {name, pytext::repr(resolved), pytext::repr(*old)}));

  // A constant's dims must keep describing the values it holds: without the size check a
  // new count (or a -1 left unresolved) would leave an initializer nothing can read.
  if (init && shape_size(resolved) != size)
    throw Error(pytext::format("{}: set shape = {} would change the element count of the constant, ori_shape = {}",
                               {name, pytext::repr(resolved), pytext::repr(*old)}));
  // Everything that can refuse the shape is tried before the first store is written.
  IntShape dims = int_shape(resolved, "the shape of '" + name + "'");
  std::optional<Tensor> reshaped;
  auto dat = initializer_dat ? initializer_dat->find(name) : InitializerDat::iterator();
  const bool in_dat = initializer_dat && dat != initializer_dat->end();
  if (in_dat) reshaped = dat->second.reshape(dims);

  if (init) {
    init->clear_dims();
    for (int64_t d : dims) init->add_dims(d);
  }
  inf_shape_set(*vi, dims);
  if (also) inf_shape_set(*also, dims);
  if (in_dat) dat.value() = std::move(*reshaped);
  if (update_operands)
    if (auto op = operands.find(name); op != operands.end()) op.value().shape = resolved;
  return true;
}

// ---------------------------------------------------------------------------------------
// Optional constant inputs

std::optional<Tensor> IRGraph::get_const_optional(const NodeProto& node, size_t idx, bool ref) const {
  const std::string name = idx < static_cast<size_t>(node.input_size()) ? node.input(static_cast<int>(idx)) : "";
  // A computed input gets the default as a left-out one does.
  if (!name.empty())
    if (auto c = get_const(name, ref)) return c;

  const std::string& op = node.op_type();
  const std::string node_name = pytext::repr(node.name());
  auto input = [&](int i) -> const std::string& {
    if (i >= node.input_size())
      throw IndexError(pytext::format("The {} node {} has no input {}", {op, node_name, std::to_string(i)}));
    return node.input(i);
  };
  auto rank = [&](int i) {
    auto s = get_shape(input(i));
    if (!s) throw TypeError(pytext::format("The input {} of {} has no shape", {pytext::repr(input(i)), node_name}));
    return static_cast<int64_t>(s->size());
  };

  if (op == "Slice") {
    auto starts = get_ishape(input(1));
    if (!starts)
      throw TypeError(pytext::format("The starts {} of {} have no shape", {pytext::repr(input(1)), node_name}));
    if (starts->empty())
      throw IndexError(
          pytext::format("The starts {} of {} are a scalar, not a list", {pytext::repr(input(1)), node_name}));
    const int64_t n = (*starts)[0];
    // Slice takes starts, ends, axes and steps of one index type.
    const DType index_type = get_dtype(input(1)) == DType::INT32 ? DType::INT32 : DType::INT64;
    if (idx == 3) return arange(index_type, n);
    if (idx == 4) {
      Tensor steps = arange(index_type, n);
      if (index_type == DType::INT32) std::fill_n(steps.data<int32_t>(), n, 1);
      else std::fill_n(steps.data<int64_t>(), n, 1);
      return steps;
    }
    return std::nullopt;
  }
  if (std::find(REDUCE_OPS.begin(), REDUCE_OPS.end(), op) != REDUCE_OPS.end()) {
    if (idx != 1) return std::nullopt;
    // Empty axes with noop_with_empty_axes set: the node passes its input through. Axes
    // are int64 in every Reduce, so the empty list is one too.
    if (truthy(get_attr(node, "noop_with_empty_axes"))) return Tensor(DType::INT64, {0});
    return arange(DType::INT64, rank(0));
  }
  if (op == "Split") {
    if (idx == 1) return Tensor(DType::INT64, {0});
    return std::nullopt;
  }
  if (op == "Pad") {
    if (idx == 2) {
      // The pad value has the data's type; int64 stands in while that type is unknown.
      auto t = get_dtype(input(0));
      return Tensor(t && dtype_supported(*t) ? *t : DType::INT64, {});
    }
    if (idx == 3) return arange(DType::INT64, rank(0));
    return std::nullopt;
  }
  if (op == "Clip") {
    auto t = get_dtype(input(0));
    // Without a known type there are no limits to give; the caller sees no default.
    if (!t) return std::nullopt;
    auto [lowest, highest] = type_limits(*t, input(0));
    if (idx == 1) return lowest;
    if (idx == 2) return highest;
    return std::nullopt;
  }
  if (op == "Dropout") {
    if (idx == 1) return scalar<double>(0.5);
    if (idx == 2) return scalar<bool>(false);
    return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Quantisation annotations

std::string IRGraph::get_quant_ann(const std::string& name, const std::string& attr_name) const {
  for (const auto& ann : model.graph().quantization_annotation()) {
    if (ann.tensor_name() != name) continue;
    for (const auto& kv : ann.quant_parameter_tensor_names())
      if (kv.key() == attr_name) return kv.value();
  }
  return "";
}

}  // namespace vexo
