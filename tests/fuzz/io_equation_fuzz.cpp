// The layout editor's transform equations (text the user writes): the parser, then the
// shape check and the chain parameters for a tensor of one known size per source group.
#include <string_view>

#include "common/error.h"
#include "fuzz_common.h"
#include "utils/_io_remap/equation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  namespace io = vexo::io_remap;
  try {
    io::ParsedEquation eq = io::parse_transform(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<io::Size> shape(eq.src.size(), io::Size(int64_t{4}));
    io::SizeDict dict = eq.assign;
    if (!io::check_symbol_with_shape(eq.src, shape, dict)) return 0;
    io::check_symbol_dyn_valid(eq.src, dict);
    io::OpParams params = io::get_transfrom_op_params(eq.src, eq.target, dict, false);
    std::vector<int64_t> src(eq.src.size(), 4);
    io::resolve_reshape(src, params.shape_1, params.shape_1_mapping);
  } catch (const vexo::Error&) {
  }
  return 0;
}
