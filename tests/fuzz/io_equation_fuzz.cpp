// The layout editor's transform equations (text the user writes) against a model's dims:
// the parser, the shape checks, both chains' parameters, and the Reshape/Transpose chain
// put next to a graph input or output, as the editor does with a model file.
//
// Input: an optional first line of the tensor's dims ("12,24,N,4"; a leading "o:" makes it
// the graph output), then the equation. Without a line of dims the tensor is an input of
// one dim of 4 per source group.
#include <charconv>
#include <string_view>

#include "common/error.h"
#include "common/onnx_proto.h"
#include "fuzz_common.h"
#include "utils/_io_remap/edit.h"
#include "utils/_io_remap/equation.h"

namespace {

namespace io = vexo::io_remap;
namespace onnx = vexo::onnx;

std::vector<io::Size> parse_dims(std::string_view line) {
  std::vector<io::Size> dims;
  while (true) {
    size_t comma = line.find(',');
    std::string_view item = line.substr(0, comma);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (ec == std::errc() && end == item.data() + item.size() && !item.empty())
      dims.emplace_back(v);
    else
      dims.emplace_back(std::string(item));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return dims;
}

onnx::ValueInfoProto value_info(const std::string& name, const std::vector<io::Size>& dims) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* t = vi.mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  auto* shape = t->mutable_shape();
  for (const auto& d : dims) {
    auto* dim = shape->add_dim();
    if (auto v = std::get_if<int64_t>(&d)) dim->set_dim_value(*v);
    else dim->set_dim_param(std::get<std::string>(d));
  }
  return vi;
}

// A model of one Identity whose input and output both have `dims`.
onnx::ModelProto identity_model(const std::vector<io::Size>& dims) {
  onnx::ModelProto model;
  auto* g = model.mutable_graph();
  auto* n = g->add_node();
  n->set_op_type("Identity");
  n->add_input("x");
  n->add_output("y");
  *g->add_input() = value_info("x", dims);
  *g->add_output() = value_info("y", dims);
  model.add_opset_import()->set_version(13);
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool is_output = false;
  std::optional<std::vector<io::Size>> dims;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    std::string_view line = text.substr(0, nl);
    if (line.substr(0, 2) == "o:") {
      is_output = true;
      line.remove_prefix(2);
    }
    dims = parse_dims(line);
    text.remove_prefix(nl + 1);
  }
  try {
    if (!dims) dims.emplace(io::parse_transform(text).src.size(), io::Size(int64_t{4}));
    onnx::ModelProto model = identity_model(*dims);
    // The shape the editor reads back from the model (a dim of 0 reads as its name).
    std::vector<io::Size> shape = io::value_info_shape(is_output ? model.graph().output(0) : model.graph().input(0));
    std::optional<io::TransformInfo> info = io::derive_transform(is_output ? "y" : "x", std::string(text), shape, is_output);
    if (!info) return 0;
    io::insert_ops_for_input_output(model, *info);
    // A data sample of the source shape reshaped by the input chain, where an array of that
    // shape could exist (a few GiB at most: the arithmetic runs in doubles).
    std::vector<int64_t> src;
    int64_t elements = 1;
    for (const auto& d : shape) {
      auto v = std::get_if<int64_t>(&d);
      if (!v || *v < 0 || __builtin_mul_overflow(elements, *v, &elements) || elements > (int64_t{1} << 32)) return 0;
      src.push_back(*v);
    }
    io::resolve_reshape(src, info->backward_params.shape_1, info->backward_params.shape_1_mapping);
  } catch (const vexo::Error&) {
  } catch (const vexo::IndexError&) {
  } catch (const vexo::KeyError&) {
  } catch (const vexo::TypeError&) {
  }
  return 0;
}
