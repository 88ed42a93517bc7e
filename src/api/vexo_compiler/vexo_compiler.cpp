/*
 * Loads the model compiler's shared library once per process and turns typed C++ requests into its
 * C calls. Structured values such as normalisation lists, shape sets and model paths are flattened
 * into separator-joined texts, while convolution shapes are narrowed to 32-bit arrays. Every
 * operation obtains the shared entry points through opened(), which loads the library if nobody
 * has done so. Both builds turn a negative result into BuildFailed; the two convolution queries
 * hand the library's answer back as it is.
 */
#include "api/vexo_compiler/vexo_compiler.h"

#include <dlfcn.h>

#include <limits>
#include <memory>
#include <mutex>

#include "api/rules/matmul/compiler_query.h"
#include "api/vexo_platform/host_platform.h"
#include "common/error.h"
#include "common/own_library.h"
#include "common/pytext.h"
#include "common/tensor/tensor.h"
#include "outside/libvexoc/vexoc.h"

namespace vexo::compiler {

namespace {

// The slot types are taken from the library header's declarations, so a changed prototype there
// makes a mismatched call fail to compile. A null handle marks the library as not opened.
struct Library {
  std::string path;
  void* handle = nullptr;
  decltype(&::VEXOCompiler_build) build = nullptr;
  decltype(&::VEXOCompiler_build_dynshape) build_dynshape = nullptr;
  decltype(&::ifNeedInsertTransposeForBatchConv) need_transpose = nullptr;
  decltype(&::checkConvWeightSparseType) sparse_type = nullptr;
};

// A function-local static is created on first use, so code that runs during static initialisation
// of another source file can still reach it.
Library& lib() {
  static Library l;
  return l;
}
std::mutex& lib_mutex() {
  static std::mutex m;
  return m;
}

template <class F>
void resolve(void* handle, const char* name, F& slot) {
  // dlsym can return null for a symbol that exists, so failure is recognised by dlerror. This
  // first call clears any older error, which would otherwise be taken for this lookup's.
  dlerror();
  void* sym = dlsym(handle, name);
  if (const char* err = dlerror()) throw Error(err);
  slot = reinterpret_cast<F>(sym);
}

// Callers that run without the binding module (the quantiser's own tests) open the
// package's library on first use.
const Library& opened() {
  if (!lib().handle) open_library(platform::get_vexo_lib_path("libvexoc"));
  return lib();
}

// The matrix-multiplication rules' question, answered by the library.
class LibraryQuery : public rules_matmul::VEXOCompiler {
 public:
  bool if_insert_tp_for_conv(const rules_matmul::VEXOConvShape& c) const override {
    // The two shape types are separate structs, and this initialisation is positional: reordering
    // the fields of either one would mix up the values without a type error among the lists.
    VEXOConvShape shape{c.target, c.conv_dtype, c.input_shape, c.output_shape, c.group,
                        c.kernel_size, c.strides, c.dilations, c.pads};
    // The compiler:: qualifier is needed: inside this class plain VEXOCompiler means the base
    // class, not the wrapper around the library.
    return compiler::VEXOCompiler::if_insert_tp_for_conv(shape);
  }
};

// Narrows to the ints the C side expects. `need` is a minimum, so longer lists pass and are copied
// whole. The library receives bare pointers without a length, so a short list must be refused
// before the call.
std::vector<int> int32_list(const std::vector<int64_t>& values, size_t need, const char* field) {
  if (values.size() < need)
    throw Error(pytext::format("VEXOConvShape.{} needs {} entries, got {}",
                               {field, std::to_string(need), std::to_string(values.size())}));
  std::vector<int> out;
  for (int64_t v : values) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      throw Error(pytext::format("VEXOConvShape.{} holds {}, which does not fit 32 bits", {field, std::to_string(v)}));
    out.push_back(static_cast<int>(v));
  }
  return out;
}

void check_result(const char* fn, int result) {
  // Zero and positive results count as success. A result of -1 from build gives
  // "VEXOCompiler_build failed. Error code: -1".
  if (result < 0) throw BuildFailed(pytext::format("{} failed. Error code: {}", {fn, std::to_string(result)}));
}

}  // namespace

VEXONormalize::VEXONormalize(const NormLists& means, const NormLists& stds, const NormLists& orders)
    : channel_means(serializeToString(means)),
      channel_stds(serializeToString(stds)),
      channel_orders(serializeToString(orders)) {}

// Joins the values of an entry with ',' and the entries with '#': {{1, 2}, {3}} becomes "1,2#3".
// Empty entries keep their separator, so {{}, {3}} becomes "#3". Texts are inserted unchanged,
// without escaping either separator.
std::string VEXONormalize::serializeToString(const NormLists& channel_values) {
  std::string out;
  for (size_t i = 0; i < channel_values.size(); ++i) {
    if (i) out += '#';
    for (size_t j = 0; j < channel_values[i].size(); ++j) {
      if (j) out += ',';
      const NormNumber& v = channel_values[i][j];
      out += std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
             : std::holds_alternative<int64_t>(v)   ? pytext::repr(std::get<int64_t>(v))
                                                    : pytext::repr(std::get<double>(v));
    }
  }
  return out;
}

void open_library(const std::string& path) {
  std::lock_guard<std::mutex> hold(lib_mutex());
  // The first successful open wins: later calls return here whatever path they name.
  if (lib().handle) return;
  void* handle = open_own_library(path.c_str());
  if (!handle) throw Error(dlerror());
  // The record is filled locally and published only after all four symbols resolve. If one is
  // missing, the shared record keeps its null handle, so a later call tries again instead of using
  // a half-filled table.
  Library l;
  l.path = path;
  l.handle = handle;
  resolve(handle, "VEXOCompiler_build", l.build);
  resolve(handle, "VEXOCompiler_build_dynshape", l.build_dynshape);
  resolve(handle, "ifNeedInsertTransposeForBatchConv", l.need_transpose);
  resolve(handle, "checkConvWeightSparseType", l.sparse_type);
  lib() = l;
  // Installed last, when the entry points it depends on are in place. From then on the
  // matrix-multiplication rules get their answers from this library.
  rules_matmul::VEXOCompiler::install_default(std::make_shared<LibraryQuery>());
}

// Before open_library has succeeded, the path is empty and the handle null; neither accessor opens
// the library.
const std::string& vexoc_lib_path() { return lib().path; }
void* vexoc_handle() { return lib().handle; }

// Three separators nest: '#' between inputs, '@' between an input's shape sets, ',' between
// dimensions. Two inputs with two sets each, {{{1,3},{1,6}}, {{2},{4}}}, give "1,3@1,6#2@4".
std::string shapes_text(const ShapeRange& dyn_shape_range) {
  std::string out;
  for (size_t i = 0; i < dyn_shape_range.size(); ++i) {
    if (i) out += '#';
    for (size_t s = 0; s < dyn_shape_range[i].size(); ++s) {
      if (s) out += '@';
      for (size_t d = 0; d < dyn_shape_range[i][s].size(); ++d) {
        if (d) out += ',';
        out += std::to_string(dyn_shape_range[i][s][d]);
      }
    }
  }
  return out;
}

ArrayC describe(const Tensor& tensor) {
  static const std::pair<DType, int32_t> numpy_numbers[] = {
      {DType::BOOL, 0},   {DType::INT8, 1},    {DType::UINT8, 2},  {DType::INT16, 3},   {DType::UINT16, 4},
      {DType::INT32, 5},  {DType::UINT32, 6},  {DType::INT64, 7},  {DType::UINT64, 8},  {DType::FLOAT, 11},
      {DType::DOUBLE, 12}, {DType::FLOAT16, 23}};
  ArrayC c{};
  // Must come before the loop below, which writes into the descriptor's fixed-size shape and
  // stride arrays.
  if (tensor.ndim() > NMATH_MAX_DIMS) throw IndexError("an array of more than 20 dimensions cannot be described");
  c.ndim = static_cast<int32_t>(tensor.ndim());
  // A dtype that the table does not list keeps -1.
  c.dtype = -1;
  for (const auto& [dtype, number] : numpy_numbers)
    if (dtype == tensor.dtype()) c.dtype = number;
  // Strides are in bytes for a contiguous row-major layout, built from the last dimension
  // outwards: shape [2, 3, 4] with 4-byte items gives [48, 16, 4]. Both factors are checked to fit
  // 32 bits before they are multiplied, so the 64-bit product cannot overflow.
  int64_t stride = static_cast<int64_t>(tensor.itemsize());
  for (int64_t i = c.ndim - 1; i >= 0; --i) {
    const int64_t extent = tensor.shape()[static_cast<size_t>(i)];
    if (extent > std::numeric_limits<int32_t>::max() || stride > std::numeric_limits<int32_t>::max())
      throw Error("a weight too large for the compiler's sparse query");
    c.shape[i] = static_cast<int32_t>(extent);
    c.strides[i] = static_cast<int32_t>(stride);
    stride *= extent;
  }
  // The element count needs its own check: shape [65536, 65536] of one-byte items has extents and
  // strides that fit, yet holds 2^32 elements.
  if (tensor.numel() > std::numeric_limits<int32_t>::max()) throw Error("a weight too large for the compiler's sparse query");
  c.size = static_cast<int32_t>(tensor.numel());
  // The descriptor borrows the tensor's memory, so the tensor must outlive it. The cast only
  // satisfies the struct's non-const pointer type.
  c.ptr = const_cast<std::byte*>(tensor.bytes());
  return c;
}

int VEXOCompiler::build(const std::string& onnx_path, const VEXOConfig& config, const VEXONormalize& normalize,
                        const std::string& vexo_path) {
  const Library& l = opened();
  // Most arguments are plain C strings, so the compiler would not notice two of them swapped; the
  // order has to follow the library's prototype. The pointers stay valid because the strings
  // belong to the caller for the whole call.
  const int result = l.build(config.target.c_str(), config.request_type.c_str(), onnx_path.c_str(), vexo_path.c_str(),
                             config.dump_dir.c_str(), normalize.channel_means.c_str(), normalize.channel_stds.c_str(),
                             normalize.channel_orders.c_str(), config.optimize_options.c_str(), config.verbose_level,
                             config.external_data_dir.c_str(), config.model_type.c_str());
  check_result("VEXOCompiler_build", result);
  return result;
}

int VEXOCompiler::build_dynshape(const ShapeRange& dyn_shape_range, const std::vector<std::string>& onnx_paths,
                                 const VEXOConfig& config, const VEXONormalize& normalize,
                                 const std::string& vexo_path) {
  std::string paths;
  for (size_t i = 0; i < onnx_paths.size(); ++i) {
    // The library splits the list at '#': such a path would open other files, paired with the
    // wrong shape sets.
    if (onnx_paths[i].find('#') != std::string::npos)
      throw Error(pytext::format("the model path {} of shape set {} holds '#', which separates the paths for the "
                                 "model compiler; give its model a path without '#'",
                                 {pytext::repr(onnx_paths[i]), std::to_string(i)}));
    // {"a.onnx", "b.onnx"} becomes "a.onnx#b.onnx", with the separator placed before each path but
    // the first.
    paths += (i ? "#" : "") + onnx_paths[i];
  }
  const std::string shapes = shapes_text(dyn_shape_range);
  const Library& l = opened();
  const int result = l.build_dynshape(
      config.target.c_str(), config.request_type.c_str(), paths.c_str(), vexo_path.c_str(), config.dump_dir.c_str(),
      normalize.channel_means.c_str(), normalize.channel_stds.c_str(), normalize.channel_orders.c_str(),
      config.optimize_options.c_str(), shapes.c_str(), config.verbose_level, config.external_data_dir.c_str(),
      config.model_type.c_str());
  check_result("VEXOCompiler_build_dynshape", result);
  return result;
}

bool VEXOCompiler::if_insert_tp_for_conv(const VEXOConvShape& c) {
  // Activations need four entries, as do the pads; kernel, strides and dilations need two. The
  // vectors are named locals so that their data stays alive during the call below.
  std::vector<int> input = int32_list(c.input_shape, 4, "input_shape");
  std::vector<int> output = int32_list(c.output_shape, 4, "output_shape");
  // Wrapped in a one-element list just to reuse the range check; the library then takes the value
  // itself, not a pointer.
  std::vector<int> group = int32_list({c.group}, 1, "group");
  std::vector<int> kernel = int32_list(c.kernel_size, 2, "kernel_size");
  std::vector<int> strides = int32_list(c.strides, 2, "strides");
  std::vector<int> dilations = int32_list(c.dilations, 2, "dilations");
  std::vector<int> pads = int32_list(c.pads, 4, "pads");
  return opened().need_transpose(c.target.c_str(), c.conv_dtype.c_str(), input.data(), output.data(), group[0],
                                 kernel.data(), strides.data(), dilations.data(), pads.data());
}

int VEXOCompiler::if_sparse_infer_for_conv(const std::string& target, const std::string& request_type,
                                           const ArrayC& weight, int group) {
  // The result goes back to the caller without check_result, so a negative value does not throw
  // here.
  return opened().sparse_type(target.c_str(), request_type.c_str(), weight, group);
}

}  // namespace vexo::compiler
