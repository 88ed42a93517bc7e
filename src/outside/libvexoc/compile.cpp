/*
 * Turns a build request for one or more ONNX models into a single model file. Each model is read,
 * checked and given all its weight data, and only then are its annotations, cost figures and
 * serialised bytes taken, so those steps can rely on complete initializers. The results go into
 * one FlatBuffers buffer, written behind a small binary head. The first model supplies the
 * described inputs, outputs and metadata; every model supplies a graph with its cost. Errors found
 * along the way are thrown as CompileError with a status code, and the target file is replaced
 * only by the last step.
 */
#include "outside/libvexoc/compile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "base/from_compiler/vexo/fbs/model_generated.h"
#include "common/onnx_proto.h"
#include "common/pyjson.h"
#include "common/tensor/tensor.h"
#include "common/tensor/tensor_proto.h"
#include "api/vexo_utils/npy_reader.h"
#include "api/vexo_utils/numeric.h"
#include "outside/libvexoc/model_file.h"
#include "outside/libvexoc/vexoc.h"

namespace vexoc {

namespace fbs = ::vexo_fbs;
namespace onnx = ::vexo::onnx;
using vexo::DType;

namespace {

// Stored in the model file as its version field, so changing it changes the bytes of every file
// written.
constexpr const char* kCompilerVersion = "vexoc 1.0.0";
// 2 GiB less 64 MiB, that is 2080374784 bytes. It also stays below INT32_MAX, which the cast to
// int in compile() relies on when it calls SerializeToArray.
constexpr uint64_t kMaxModelBytes = (uint64_t{1} << 31) - (uint64_t{64} << 20);

// Marked noreturn, so code after a failed check may use the checked value without another branch.
// The calls in catch blocks turn library exceptions into a CompileError that names the tensor or
// file concerned.
[[noreturn]] void fail(int code, const std::string& what) { throw CompileError(code, what); }

// Keeps empty pieces: "a,,b" gives three pieces and an empty text gives one empty piece. Callers
// must therefore deal with empty strings themselves, as parse_all_shapes does.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final piece just
  // as a separator would.
  for (size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == sep) {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

onnx::ModelProto read_model(const std::string& path) {
  // Read in one piece into a buffer of the file's size (and a byte, to meet the end): a
  // stream's growing copies would cost as much again as the read for a model of the
  // weights' size.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(VEXOC_EREAD, "cannot open the ONNX file '" + path + "': " + std::strerror(errno));
  struct stat st {};
  // Anything that is not a regular file, such as a pipe, has no useful size, so it starts with 64
  // KiB and grows in the loop.
  std::string bytes(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 1 << 16, '\0');
  size_t got = 0;
  bool ok = true;
  while (true) {
    // A read into zero free bytes returns 0, which the loop would take for the end of the file, so
    // there must be room before each read.
    if (got == bytes.size()) bytes.resize(2 * bytes.size());  // grown since it was measured
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A read may deliver less than was asked for, so the count is added up until a read returns 0.
    // EINTR means a signal arrived before any data, and the loop simply tries again.
    if (n > 0) got += static_cast<size_t>(n);
    else if (n == 0) break;
    else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) fail(VEXOC_EREAD, "cannot read the ONNX file '" + path + "'");
  // Cuts off the unused tail. Left in place, its zero bytes would be parsed as part of the
  // protobuf message.
  bytes.resize(got);
  onnx::ModelProto model;
  if (!model.ParseFromString(bytes) || !model.has_graph()) fail(VEXOC_EREAD, "'" + path + "' is not an ONNX model");
  return model;
}

// The names are copied, so the set stays valid even if the graph is changed later.
std::set<std::string> initializer_names(const onnx::GraphProto& g) {
  std::set<std::string> names;
  for (const auto& t : g.initializer()) names.insert(t.name());
  return names;
}

// The graph inputs that are fed, not constants.
std::vector<const onnx::ValueInfoProto*> data_inputs(const onnx::GraphProto& g) {
  // ONNX lets a graph list its initializers among its inputs too, so those names are filtered out.
  // The pointers returned point into g, in declaration order, and hold only while g lives and its
  // inputs are unchanged.
  const std::set<std::string> consts = initializer_names(g);
  std::vector<const onnx::ValueInfoProto*> out;
  for (const auto& vi : g.input())
    if (!consts.count(vi.name())) out.push_back(&vi);
  return out;
}

// elem_type 0 is ONNX's UNDEFINED, so it counts as no type. Inputs must also have a shape, though
// its dimensions may be symbolic; outputs may go without one.
void check_typed(const onnx::ValueInfoProto& vi, const char* what, bool need_shape, const std::string& path) {
  const bool typed = vi.type().has_tensor_type() && vi.type().tensor_type().elem_type() != 0;
  if (!typed) fail(VEXOC_ECHECK, std::string(what) + " '" + vi.name() + "' of '" + path + "' has no tensor type");
  if (need_shape && !vi.type().tensor_type().has_shape())
    fail(VEXOC_ECHECK, std::string(what) + " '" + vi.name() + "' of '" + path + "' has no shape");
}

void check_structure(const onnx::ModelProto& model, const std::string& path) {
  // Stays 0 when no import is of the standard domain, which ONNX spells either as an empty string
  // or as "ai.onnx". If several match, the last one counts.
  int64_t opset = 0;
  for (const auto& op : model.opset_import())
    if (op.domain().empty() || op.domain() == "ai.onnx") opset = op.version();
  if (opset < 1) fail(VEXOC_ECHECK, "'" + path + "' imports no opset of the standard domain");
  const onnx::GraphProto& g = model.graph();
  const auto inputs = data_inputs(g);
  if (inputs.empty()) fail(VEXOC_ECHECK, "'" + path + "' has no graph input");
  if (g.output_size() == 0) fail(VEXOC_ECHECK, "'" + path + "' has no graph output");
  for (const auto* vi : inputs) check_typed(*vi, "input", true, path);
  for (const auto& vi : g.output()) check_typed(vi, "output", false, path);
}

// A missing key and a key with an empty value look the same to the caller: both give an empty
// string. Of repeated keys the first wins.
std::string property(const onnx::ModelProto& model, std::string_view key) {
  for (const auto& p : model.metadata_props())
    if (p.key() == key) return p.value();
  return "";
}

// A weight file name from the model: a plain name inside the external data directory.
bool plain_file_name(const std::string& name) {
  // The name is appended to a directory with a slash, so a slash or ".." in it would lead out of
  // that directory. A NUL byte would end the path early once it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Every initializer ends up holding its data: a weight the toolkit wrote beside the model
// is read from the external data directory now, since that directory is removed right
// after the compile.
void complete_weights(onnx::ModelProto& model, const std::string& path, const std::string& external_dir) {
  // Maps an initializer's name to its weight file name. If the property repeats a name, the later
  // entry replaces the earlier one.
  std::map<std::string, std::string> external;
  const std::string map_text = property(model, "external_data");
  // An absent property means no weights beside the model. The guard is needed because
  // parse_string_map rejects empty text, which has no opening brace.
  if (!map_text.empty())
    for (auto& [name, file] : parse_string_map(map_text)) external[name] = file;
  for (onnx::TensorProto& t : *model.mutable_graph()->mutable_initializer()) {
    if (t.data_location() == onnx::TensorProto::EXTERNAL)
      fail(VEXOC_ECHECK, "initializer '" + t.name() + "' of '" + path + "' refers to ONNX external data");
    int64_t numel = 0;
    try {
      numel = vexo::proto_numel(t);
    } catch (const std::exception& e) {
      fail(VEXOC_ECHECK, e.what());
    }
    // ONNX's data_type number is used directly as a DType, so the two numberings have to agree for
    // the width below to be right.
    const DType dtype = static_cast<DType>(t.data_type());
    const size_t width = vexo::dtype_size(dtype);
    if (t.has_raw_data() && width != 0) {
      // Raw data must fill the dims exactly: a float32 tensor of dims 2 x 3 needs 6 * 4 = 24
      // bytes. Data that passes is kept, and an entry for the same name in the external map is
      // then not consulted.
      if (t.raw_data().size() != static_cast<size_t>(numel) * width)
        fail(VEXOC_ECHECK, "initializer '" + t.name() + "' of '" + path + "' holds " +
                               std::to_string(t.raw_data().size()) + " bytes for " + std::to_string(numel) +
                               " elements");
      continue;
    }
    // A tensor with a zero dimension has no elements, so having no data is correct and no file is
    // looked up.
    if (numel == 0) continue;
    auto ext = external.find(t.name());
    if (ext == external.end()) {
      // Reached with raw data only when the element type has no byte width here, so its length
      // cannot be checked and the tensor is passed on as it is.
      if (t.has_raw_data()) continue;
      try {
        (void)vexo::tensor_from_proto(t);  // the typed field must fill the dims
      } catch (const std::exception& e) {
        fail(VEXOC_ECHECK, "initializer '" + t.name() + "' of '" + path + "' has no usable data: " + e.what());
      }
      continue;
    }
    if (!plain_file_name(ext->second))
      fail(VEXOC_ECHECK, "the weight file '" + ext->second + "' of '" + t.name() + "' is not a plain file name");
    const std::string file = external_dir + "/" + ext->second;
    std::optional<vexo::Tensor> arr;
    try {
      arr = vexo::read_npy(file);
    } catch (const std::exception& e) {
      fail(VEXOC_ECHECK, "the weight file of '" + t.name() + "' cannot be read: " + e.what());
    }
    if (!arr) fail(VEXOC_ECHECK, "the weight file '" + file + "' holds no single array");
    std::vector<int64_t> dims(t.dims().begin(), t.dims().end());
    // Both type and dims have to agree, because only the bytes are taken over below. A transposed
    // array of the same size would otherwise be read in the wrong order.
    if (arr->dtype() != dtype || arr->shape() != dims)
      fail(VEXOC_ECHECK, "the weight file '" + file + "' does not match initializer '" + t.name() + "'");
    vexo::onnx::TensorProto filled = vexo::tensor_to_proto(*arr, t.name());
    // The typed fields are emptied before raw_data is set, since a TensorProto should hold its
    // values in one field only. The name, dims and data type stay those of the model.
    t.clear_float_data(), t.clear_int32_data(), t.clear_int64_data(), t.clear_double_data();
    t.clear_uint64_data();
    t.set_raw_data(filled.raw_data());
  }
}

using Annotations = std::map<std::string, std::map<std::string, std::string>>;

// The parameters the toolkit stores as initializers; other keys are inline text.
const std::set<std::string>& tensor_keys() {
  static const std::set<std::string> keys = {"scale", "zero_point", "min", "max", "ori_min", "ori_max"};
  return keys;
}

// Returns, per tensor name, its parameter keys and their text. For the keys in tensor_keys() the
// text is the name of an initializer, checked here to exist; for others, such as "dtype", it is
// the value itself. Several annotations of one tensor are merged, and a repeated key takes the
// later value.
Annotations read_annotations(const onnx::GraphProto& g, const std::string& path) {
  const std::set<std::string> consts = initializer_names(g);
  Annotations out;
  for (const auto& a : g.quantization_annotation()) {
    auto& entry = out[a.tensor_name()];
    for (const auto& kv : a.quant_parameter_tensor_names()) {
      if (tensor_keys().count(kv.key()) && !consts.count(kv.value()))
        fail(VEXOC_ECHECK, "the annotation of '" + a.tensor_name() + "' in '" + path + "' names '" + kv.value() +
                               "', which the model does not hold");
      entry[kv.key()] = kv.value();
    }
  }
  return out;
}

// The graph's initializers by name, the first of a name where several share it: a model of
// thousands of outputs asks it for each one's parameters.
using Initializers = std::unordered_map<std::string_view, const onnx::TensorProto*>;

// The keys are views of the names inside the graph and the values point at its tensors, so the
// graph must outlive the map and its initializers must not be changed meanwhile. emplace leaves an
// existing entry alone, which is what makes the first of a repeated name win.
Initializers initializers_of(const onnx::GraphProto& g) {
  Initializers out;
  out.reserve(static_cast<size_t>(g.initializer_size()));
  for (const auto& t : g.initializer()) out.emplace(t.name(), &t);
  return out;
}

const onnx::TensorProto* find_initializer(const Initializers& inits, const std::string& name) {
  auto it = inits.find(name);
  return it == inits.end() ? nullptr : it->second;
}

// Decodes the tensor whatever its stored type and flattens it, so a per-tensor scale gives one
// value and a per-channel scale gives one per channel. Decoding errors come out as exceptions,
// which tensor_info reports with the tensor's name.
std::vector<double> as_doubles(const onnx::TensorProto& t) {
  vexo::Tensor v = vexo::utils_num::astype(vexo::tensor_from_proto(t), DType::DOUBLE);
  const double* p = v.data<double>();
  return std::vector<double>(p, p + v.numel());
}

std::vector<int64_t> as_int64(const onnx::TensorProto& t) {
  vexo::Tensor v = vexo::utils_num::astype(vexo::tensor_from_proto(t), DType::INT64);
  const int64_t* p = v.data<int64_t>();
  return std::vector<int64_t>(p, p + v.numel());
}

// Gives -1 for a symbolic dimension and for one above INT32_MAX, as the file stores 32-bit dims. A
// declared N x 3 x 224 x 224 becomes -1, 3, 224, 224.
std::vector<int32_t> declared_dims(const onnx::ValueInfoProto& vi) {
  std::vector<int32_t> dims;
  for (const auto& d : vi.type().tensor_type().shape().dim())
    dims.push_back(d.has_dim_value() && d.dim_value() <= INT32_MAX ? static_cast<int32_t>(d.dim_value()) : -1);
  return dims;
}

// Bits per element of a dtype name ("int4" 4, "float16" 16); 0 when unknown.
int dtype_bits(const std::string& name) {
  static const std::map<std::string, int> bits = {
      {"int4", 4},     {"uint4", 4},     {"int8", 8},     {"uint8", 8},     {"int16", 16},
      {"uint16", 16},  {"float16", 16},  {"bfloat16", 16}, {"int32", 32},   {"uint32", 32},
      {"float32", 32}, {"int64", 64},   {"uint64", 64},   {"float64", 64}, {"bool", 8}};
  auto it = bits.find(name);
  return it == bits.end() ? 0 : it->second;
}

// Known shapes of the graph: declarations, value infos, initializers.
std::map<std::string, std::vector<int64_t>> known_shapes(const onnx::GraphProto& g) {
  std::map<std::string, std::vector<int64_t>> shapes;
  // Records a shape only when every dimension is a known, non-negative number; one symbolic
  // dimension leaves the tensor out altogether. A shape with no dimensions is a scalar and is
  // recorded as an empty list.
  auto take = [&](const onnx::ValueInfoProto& vi) {
    if (!vi.type().has_tensor_type() || !vi.type().tensor_type().has_shape()) return;
    std::vector<int64_t> dims;
    for (const auto& d : vi.type().tensor_type().shape().dim()) {
      if (!d.has_dim_value() || d.dim_value() < 0) return;
      dims.push_back(d.dim_value());
    }
    shapes[vi.name()] = dims;
  };
  for (const auto& vi : g.input()) take(vi);
  for (const auto& vi : g.value_info()) take(vi);
  for (const auto& vi : g.output()) take(vi);
  // Taken last, so an initializer's real dims replace whatever was declared for the same name.
  for (const auto& t : g.initializer()) shapes[t.name()] = std::vector<int64_t>(t.dims().begin(), t.dims().end());
  return shapes;
}

// Saturating: a cost estimate must not wrap on absurd declared shapes.
uint64_t mul_sat(uint64_t a, uint64_t b) {
  // Tests by division before multiplying, since an unsigned product wraps silently. The test for a
  // != 0 keeps the division defined.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
uint64_t add_sat(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The product of the dims from axis `from` on. With nothing to multiply it is 1, which is right
// for a scalar.
uint64_t numel_of(const std::vector<int64_t>& dims, size_t from = 0) {
  uint64_t n = 1;
  for (size_t i = from; i < dims.size(); ++i) n = mul_sat(n, static_cast<uint64_t>(dims[i]));
  return n;
}

// Estimates for one graph: multiply-accumulates, bytes of initializers and bytes of the other
// declared tensors. Each figure stops at UINT64_MAX instead of wrapping.
struct CostFigures {
  uint64_t macs = 0, weight_bytes = 0, activation_bytes = 0;
};

CostFigures estimate_cost(const onnx::GraphProto& g, const Annotations& ann) {
  const auto shapes = known_shapes(g);
  auto shape_of = [&](const std::string& name) -> const std::vector<int64_t>* {
    auto it = shapes.find(name);
    return it == shapes.end() ? nullptr : &it->second;
  };
  CostFigures c;
  for (const auto& node : g.node()) {
    const std::string& op = node.op_type();
    const std::vector<int64_t>* out = node.output_size() ? shape_of(node.output(0)) : nullptr;
    const std::vector<int64_t>* a = node.input_size() > 0 ? shape_of(node.input(0)) : nullptr;
    const std::vector<int64_t>* w = node.input_size() > 1 ? shape_of(node.input(1)) : nullptr;
    // A node is costed only when the shapes of its first two inputs and its first output are all
    // known; otherwise it adds nothing, so the total can be lower than the real work.
    if (!a || !w || !out) continue;
    uint64_t macs = 0;
    if (op == "Conv" && w->size() >= 2) {
      // Each output element needs one multiply per weight of its filter, which is the weight shape
      // without axis 0. Output 1 x 64 x 56 x 56 with weight 64 x 3 x 7 x 7 gives 200704 * 147 =
      // 29503488. Grouped convolutions come out right as well, because axis 1 of the weight is
      // already the channels per group.
      macs = mul_sat(numel_of(*out), numel_of(*w, 1));
    } else if (op == "ConvTranspose" && w->size() >= 2) {
      // Here each input element is spread over a filter, so the count starts from the input's
      // elements rather than the output's.
      macs = mul_sat(numel_of(*a), numel_of(*w, 1));
    } else if (op == "Gemm" && a->size() == 2) {
      int64_t trans_a = 0;
      for (const auto& at : node.attribute())
        if (at.name() == "transA") trans_a = at.i();
      // The dimension summed over is the columns of A, or its rows when transA is set. For A of 8
      // x 512 and an output of 8 x 10 the cost is 80 * 512 = 40960.
      macs = mul_sat(numel_of(*out), static_cast<uint64_t>((*a)[trans_a ? 0 : 1]));
    } else if ((op == "MatMul" || op == "exDotProduct") && !a->empty()) {
      // The last axis of the first operand is the one summed over, once for each output element.
      // Batch axes are already counted in the output.
      macs = mul_sat(numel_of(*out), static_cast<uint64_t>(a->back()));
    }
    c.macs = add_sat(c.macs, macs);
  }
  // The annotated dtype decides the width, so a float32 tensor annotated "int4" counts 4 bits per
  // element. An unknown dtype name gives 0 bits and falls back to the ONNX element type.
  auto bits_of = [&](const std::string& name, int32_t elem_type) {
    auto it = ann.find(name);
    if (it != ann.end()) {
      auto d = it->second.find("dtype");
      if (d != it->second.end() && dtype_bits(d->second)) return dtype_bits(d->second);
    }
    return static_cast<int>(vexo::dtype_size(static_cast<DType>(elem_type)) * 8);
  };
  std::set<std::string> consts;
  for (const auto& t : g.initializer()) {
    consts.insert(t.name());
    const uint64_t bits = mul_sat(numel_of(std::vector<int64_t>(t.dims().begin(), t.dims().end())),
                                  static_cast<uint64_t>(bits_of(t.name(), t.data_type())));
    // Rounds each tensor up to whole bytes: 7 elements of int4 are 28 bits, and (28 + 7) / 8 = 4
    // bytes.
    c.weight_bytes = add_sat(c.weight_bytes, (bits + 7) / 8);
  }
  std::set<std::string> counted;
  auto count = [&](const onnx::ValueInfoProto& vi) {
    // Initializers may also be listed as graph inputs, and one tensor may appear both in
    // value_info and as an output. Both checks keep it from being counted twice.
    if (consts.count(vi.name()) || !counted.insert(vi.name()).second) return;
    const auto* dims = shape_of(vi.name());
    if (!dims || !vi.type().has_tensor_type()) return;
    const uint64_t bits =
        mul_sat(numel_of(*dims), static_cast<uint64_t>(bits_of(vi.name(), vi.type().tensor_type().elem_type())));
    c.activation_bytes = add_sat(c.activation_bytes, (bits + 7) / 8);
  };
  for (const auto& vi : g.input()) count(vi);
  for (const auto& vi : g.value_info()) count(vi);
  for (const auto& vi : g.output()) count(vi);
  return c;
}

flatbuffers::Offset<fbs::TensorInfo> tensor_info(flatbuffers::FlatBufferBuilder& b, const Initializers& g,
                                                 const onnx::ValueInfoProto& vi, const Annotations& ann) {
  const int32_t elem_type = vi.type().tensor_type().elem_type();
  std::string dtype = vexo::dtype_name(static_cast<DType>(elem_type));
  std::optional<std::vector<double>> scale;
  std::optional<std::vector<int64_t>> zero_point;
  auto it = ann.find(vi.name());
  if (it != ann.end()) {
    // The annotation replaces only the dtype name; elem_type is still stored as the model declares
    // it, so the file carries both.
    if (auto d = it->second.find("dtype"); d != it->second.end()) dtype = d->second;
    try {
      if (auto s = it->second.find("scale"); s != it->second.end())
        if (const auto* t = find_initializer(g, s->second)) scale = as_doubles(*t);
      if (auto z = it->second.find("zero_point"); z != it->second.end())
        if (const auto* t = find_initializer(g, z->second)) zero_point = as_int64(*t);
    } catch (const std::exception& e) {
      fail(VEXOC_ECHECK, "the quantisation parameters of '" + vi.name() + "' cannot be read: " + e.what());
    }
  }
  // FlatBuffers cannot nest objects under construction, so the strings and vectors are finished
  // before the table that refers to them is begun. A zero offset for scale or zero point leaves
  // that field out of the table, which keeps "none" distinct from an empty vector.
  auto name = b.CreateString(vi.name());
  auto dtype_off = b.CreateString(dtype);
  auto shape = fbs::CreateShape(b, b.CreateVector(declared_dims(vi)));
  auto scale_off = scale ? b.CreateVector(*scale) : 0;
  auto zp_off = zero_point ? b.CreateVector(*zero_point) : 0;
  return fbs::CreateTensorInfo(b, name, dtype_off, elem_type, shape, scale_off, zp_off);
}

// The set's shapes must be the ones its model declares wherever it declares a size.
void check_shape_sets(const std::vector<onnx::ModelProto>& models, const std::vector<std::string>& paths,
                      const std::vector<std::vector<std::vector<int64_t>>>& sets) {
  // The sets are indexed by input first and model second: sets[i][s] is the shape of input i in
  // model s.
  for (size_t s = 0; s < models.size(); ++s) {
    const auto inputs = data_inputs(models[s].graph());
    if (inputs.size() != sets.size())
      fail(VEXOC_ESHAPES, "the shapes text describes " + std::to_string(sets.size()) + " inputs, '" + paths[s] +
                              "' has " + std::to_string(inputs.size()));
    for (size_t i = 0; i < sets.size(); ++i) {
      if (sets[i].size() != models.size())
        fail(VEXOC_ESHAPES, "input '" + inputs[i]->name() + "' has " + std::to_string(sets[i].size()) +
                                " shapes for " + std::to_string(models.size()) + " models");
      const auto& want = sets[i][s];
      const auto& dims = inputs[i]->type().tensor_type().shape().dim();
      bool fits = static_cast<int>(want.size()) == dims.size();
      // The rank must match before dimensions are compared, which also keeps want[d] in range. A
      // symbolic dimension accepts any size: a declared N x 3 x 224 x 224 takes 4,3,224,224 but
      // not 4,3,112,112.
      for (int d = 0; fits && d < dims.size(); ++d)
        if (dims[d].has_dim_value() && dims[d].dim_value() != want[d]) fits = false;
      if (!fits)
        fail(VEXOC_ESHAPES, "input '" + inputs[i]->name() + "' of '" + paths[s] +
                                "' does not have the shape of its set in the shapes text");
    }
  }
}

std::string batch_size_text(const onnx::ModelProto& model) {
  const std::string b = property(model, "batch_size");
  // At most 18 digits always fit a 64-bit integer, so stoll cannot overflow. Missing or
  // non-numeric text gives "1", as do 0 and 1, and leading zeros go: "008" becomes "8".
  if (b.empty() || b.size() > 18 || b.find_first_not_of("0123456789") != std::string::npos) return "1";
  return std::stoll(b) > 1 ? std::to_string(std::stoll(b)) : "1";
}

// What comes ahead of the FlatBuffers model `fb_size` bytes long in the file: the header
// and, in the mini format, the export block's head.
std::string file_head(const std::string& request_model_type, size_t fb_size, const onnx::ModelProto& m0) {
  std::string block;
  const bool mini = request_model_type == "mini";
  if (mini) {
    const std::string config = base64(vexo::pyjson::object({
        {"description", vexo::pyjson::quote(m0.graph().doc_string())},
        {"target_platform", vexo::pyjson::quote(property(m0, "target_platform"))},
    }));
    size_t model_offset = kMiniConfigOffset + config.size();
    // Rounds up to a multiple of 8 so that the model starts aligned within the block: 45 becomes
    // 52 / 8 * 8 = 48. The gap after the config stays zero from the assign below.
    model_offset = (model_offset + 7) / 8 * 8;
    block.assign(model_offset, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
      // Writes the low byte first whatever the host's byte order: 0x130 is stored as 30 01 00 00.
      for (int i = 0; i < 4; ++i) block[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // Checked before the casts below, which would silently drop the high bits of a larger size or
    // offset.
    if (config.size() > UINT32_MAX || model_offset > UINT32_MAX || fb_size > UINT32_MAX)
      fail(VEXOC_EWRITE, "the model is too large for the mini runtime format");
    put32(0, static_cast<uint32_t>(config.size()));
    put32(4, static_cast<uint32_t>(model_offset));
    put32(8, static_cast<uint32_t>(fb_size));
    block.replace(kMiniConfigOffset, config.size(), config);
  }
  std::string out(kBodyOffset, '\0');
  std::memcpy(out.data(), kMagic, sizeof(kMagic));
  auto put64 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put64(8, mini ? kMiniFormatFlag + kFormatVersion : kFormatVersion);
  // The length of everything after the first kBodyOffset bytes: the export block, empty in the
  // full format, plus the model that write_atomically puts behind it.
  put64(16, block.size() + fb_size);
  return out + block;
}

// Written under a temporary name beside the target, then renamed: the file at `path` is
// either the previous one or the whole new one.
// The file's bytes are the pieces in turn (not joined first: the model is of the weights' size).
void write_atomically(const std::string& path, std::initializer_list<std::string_view> pieces) {
  std::string tmpl = path + ".XXXXXX";
  // mkstemp replaces the six X's in tmpl with the name it picked, so tmpl is the real path from
  // here on. Being in the target's directory keeps both on one file system, which rename requires.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) fail(VEXOC_EWRITE, "cannot create '" + tmpl + "': " + std::strerror(errno));
  for (std::string_view bytes : pieces) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take only part of the data, so it goes on from `done` until the piece is
      // finished.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first, because close and unlink may set errno themselves and the message would
        // then give the wrong cause.
        const int err = errno;
        ::close(fd), ::unlink(tmpl.c_str());
        fail(VEXOC_EWRITE, "cannot write '" + path + "': " + std::strerror(err));
      }
      done += static_cast<size_t>(n);
    }
  }
  ::fchmod(fd, 0644);
  // The data is forced to disk before the rename. Otherwise a crash could leave the new name
  // pointing at a file whose contents never arrived. close is checked too, as some file systems
  // report write errors only there.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    fail(VEXOC_EWRITE, "cannot write '" + path + "': " + std::strerror(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    fail(VEXOC_EWRITE, "cannot write '" + path + "': " + std::strerror(err));
  }
}

}  // namespace

// Returns the part after the prefix when it is one of the listed codes: "DEVED t4" gives "t4". The
// match is exact, so other letter case or extra spaces give nullopt.
std::optional<std::string> target_code(std::string_view target) {
  static const std::set<std::string, std::less<>> codes = {"lite", "v2", "t3", "t4", "f2", "f3", "w1", "w2"};
  constexpr std::string_view prefix = "DEVED ";
  if (!target.starts_with(prefix)) return std::nullopt;
  std::string_view code = target.substr(prefix.size());
  if (!codes.count(code)) return std::nullopt;
  return std::string(code);
}

// '#' separates inputs, '@' the shapes of one input (one per model) and ',' the dimensions.
// "1,3,224,224@1,3,112,112#1,10@1,10" describes two inputs with two shapes each.
std::vector<std::vector<std::vector<int64_t>>> parse_all_shapes(std::string_view text) {
  std::vector<std::vector<std::vector<int64_t>>> inputs;
  if (text.empty()) return inputs;
  for (const std::string& input : split(text, '#')) {
    auto& sets = inputs.emplace_back();
    for (const std::string& shape : split(input, '@')) {
      auto& dims = sets.emplace_back();
      // An empty shape stays in the list as a shape without dimensions, a scalar, so the later
      // shapes keep their model index.
      if (shape.empty()) continue;
      for (const std::string& d : split(shape, ',')) {
        // The length limit comes before stoll, so the conversion cannot overflow: ten digits
        // always fit a long long. The value is then held to INT32_MAX, since compile() narrows the
        // dims to 32 bits; 2147483648 is refused.
        if (d.empty() || d.size() > 10 || d.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(d) > INT32_MAX)
          fail(VEXOC_ESHAPES, "'" + d + "' in the shapes text is not a dimension");
        dims.push_back(std::stoll(d));
      }
    }
  }
  return inputs;
}

// Parses one flat JSON object whose values are all strings and returns its pairs in order,
// repeated keys included. The lambdas share the position i, and each leaves it just after what it
// consumed. Anything else, such as numbers, nested objects or trailing commas, is an error.
std::vector<std::pair<std::string, std::string>> parse_string_map(std::string_view json) {
  size_t i = 0;
  // Always throws, so the code after a failed check runs only when the check has passed, though
  // the compiler cannot tell this from the lambda's type.
  auto bad = [&]() -> void { fail(VEXOC_ECHECK, "the \"external_data\" property is not an object of names"); };
  auto ws = [&] {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\n' || json[i] == '\t' || json[i] == '\r')) ++i;
  };
  auto hex4 = [&]() -> uint32_t {
    if (i + 4 > json.size()) bad();
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = json[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else bad();
    }
    return v;
  };
  // Appends a code point as one to four bytes, six bits in each continuation byte: 0xE9 becomes C3
  // A9.
  auto utf8 = [](std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6)), out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12)), out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18)), out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  auto string = [&]() -> std::string {
    if (i >= json.size() || json[i] != '"') bad();
    ++i;
    std::string out;
    while (true) {
      if (i >= json.size()) bad();
      const char c = json[i++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= json.size()) bad();
      const char e = json[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= json.size() && json[i] == '\\' && json[i + 1] == 'u') {
            i += 2;
            const uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) bad();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8(out, cp);
          break;
        }
        default: bad();
      }
    }
  };
  std::vector<std::pair<std::string, std::string>> out;
  ws();
  if (i >= json.size() || json[i] != '{') bad();
  ++i, ws();
  // The empty object is handled apart because the loop below demands a key at once. That same
  // demand is what rejects a comma directly before the closing brace.
  if (i < json.size() && json[i] == '}') {
    ++i;
  } else {
    while (true) {
      ws();
      std::string key = string();
      ws();
      if (i >= json.size() || json[i] != ':') bad();
      ++i, ws();
      std::string value = string();
      out.emplace_back(std::move(key), std::move(value));
      ws();
      if (i < json.size() && json[i] == ',') {
        ++i;
        continue;
      }
      if (i < json.size() && json[i] == '}') {
        ++i;
        break;
      }
      bad();
    }
  }
  ws();
  // Only whitespace may follow the closing brace; any other text makes the whole property invalid.
  if (i != json.size()) bad();
  return out;
}

std::string base64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63], out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63], out += alphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes left give three and "=". The byte for
  // "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63], out += alphabet[(v >> 12) & 63], out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63], out += alphabet[(v >> 12) & 63], out += alphabet[(v >> 6) & 63], out += '=';
  }
  return out;
}

void compile(const BuildRequest& req) {
  // The request's own fields are checked before any model is read, so a wrong argument fails
  // without the cost of loading the weights.
  if (!target_code(req.target)) fail(VEXOC_EARG, "unknown target '" + req.target + "'");
  if (req.model_type != "full" && req.model_type != "mini")
    fail(VEXOC_EARG, "unknown model type '" + req.model_type + "'");
  if (req.request_type.empty()) fail(VEXOC_EARG, "no request type");
  if (req.vexo_path.empty()) fail(VEXOC_EARG, "no model file path");
  if (req.onnx_paths.empty() || (req.onnx_paths.size() == 1 && req.onnx_paths[0].empty()))
    fail(VEXOC_EARG, "no ONNX model to compile");

  std::vector<onnx::ModelProto> models;
  std::vector<Annotations> annotations;
  for (const std::string& path : req.onnx_paths) {
    onnx::ModelProto m = read_model(path);
    check_structure(m, path);
    // Has to come before the sizes are added up and the models serialised, because it may add
    // weight data to the model. annotations and models are filled together and share one index.
    complete_weights(m, path, req.external_data_dir);
    annotations.push_back(read_annotations(m.graph(), path));
    models.push_back(std::move(m));
  }
  std::optional<std::vector<std::vector<std::vector<int64_t>>>> sets;
  if (req.all_shapes) {
    sets = parse_all_shapes(*req.all_shapes);
    check_shape_sets(models, req.onnx_paths, *sets);
  }

  // A FlatBuffers buffer addresses at most 2 GiB; the headroom covers the tables around
  // the models.
  uint64_t total = 0;
  for (const auto& m : models) total += m.ByteSizeLong();
  if (total > kMaxModelBytes)
    fail(VEXOC_EWRITE, "the models hold " + std::to_string(total) + " bytes, more than a model file carries (" +
                           std::to_string(kMaxModelBytes) + ")");

  // References into the vector, which must not grow from here on.
  const onnx::ModelProto& m0 = models.front();
  const onnx::GraphProto& g0 = m0.graph();
  // Room for the models and the tables around them from the start: growing by doubling
  // would copy what the buffer holds at each step.
  flatbuffers::FlatBufferBuilder b(static_cast<size_t>(total) + (size_t{1} << 16));
  std::vector<flatbuffers::Offset<fbs::Graph>> graphs;
  for (size_t s = 0; s < models.size(); ++s) {
    const size_t size = models[s].ByteSizeLong();
    const CostFigures c = estimate_cost(models[s].graph(), annotations[s]);
    // Serialised in place, into the vector the builder holds for it.
    uint8_t* at = nullptr;
    // The pointer it sets leads into the builder's buffer, which may move on the next allocation.
    // So the model is serialised before CreateCost adds anything.
    auto onnx_off = b.CreateUninitializedVector<uint8_t>(size, &at);
    if (size && !models[s].SerializeToArray(at, static_cast<int>(size)))
      fail(VEXOC_EWRITE, "the model of '" + req.onnx_paths[s] + "' is too large to serialise");
    graphs.push_back(fbs::CreateGraph(b, onnx_off, fbs::CreateCost(b, c.macs, c.weight_bytes, c.activation_bytes)));
  }
  std::vector<flatbuffers::Offset<fbs::TensorInfo>> inputs, outputs;
  const Initializers inits0 = initializers_of(g0);
  for (const auto* vi : data_inputs(g0)) inputs.push_back(tensor_info(b, inits0, *vi, annotations[0]));
  for (const auto& vi : g0.output()) outputs.push_back(tensor_info(b, inits0, vi, annotations[0]));
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::DimBounds>>> bounds_off = 0;
  if (sets) {
    // One DimBounds per input, holding one Shape per model, in the order of the shapes text.
    // Without that text the field is left out.
    std::vector<flatbuffers::Offset<fbs::DimBounds>> bounds;
    for (const auto& input : *sets) {
      std::vector<flatbuffers::Offset<fbs::Shape>> shapes;
      for (const auto& dims : input)
        shapes.push_back(fbs::CreateShape(b, b.CreateVector(std::vector<int32_t>(dims.begin(), dims.end()))));
      bounds.push_back(fbs::CreateDimBounds(b, b.CreateVector(shapes)));
    }
    bounds_off = b.CreateVector(bounds);
  }
  auto str = [&](const std::string& s) { return b.CreateString(s); };
  auto desc = str(g0.doc_string()), platform = str(property(m0, "target_platform")), batch = str(batch_size_text(m0));
  auto model_type = str(req.model_type), target = str(req.target), request_type = str(req.request_type);
  auto in_off = b.CreateVector(inputs), out_off = b.CreateVector(outputs);
  auto graphs_off = b.CreateVector(graphs);
  auto means = str(req.channel_means), stds = str(req.channel_stds), orders = str(req.channel_orders);
  auto options = str(req.optimize_options), in_info = str(property(m0, "input_info"));
  auto out_info = str(property(m0, "output_info")), version = str(kCompilerVersion);
  // All strings and vectors above exist by now, as the root table stores only offsets to them.
  auto root = fbs::CreateModel(b, desc, platform, batch, model_type, target, request_type, in_off, out_off,
                               graphs_off, bounds_off, means, stds, orders, options, in_info, out_info, version);
  fbs::FinishModelBuffer(b, root);
  // A view into the builder, valid while b lives and is not changed. The bytes may be read only
  // after FinishModelBuffer, and their size is needed for the head.
  const std::string_view fb(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  write_atomically(req.vexo_path, {file_head(req.model_type, fb.size(), m0), fb});
  if (req.verbose_level >= 3)
    std::fprintf(stderr, "libvexoc: wrote '%s' (%zu shape set(s))\n", req.vexo_path.c_str(), models.size());
}

}  // namespace vexoc
