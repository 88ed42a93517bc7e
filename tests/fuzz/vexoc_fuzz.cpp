// The model compiler's inputs: the first byte picks the shapes text of a dynamic-shape
// build, the "external_data" property's JSON, or a whole ONNX file compiled with a fixed
// request (checks, weights, annotations, cost, the model file written and removed).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "outside/libvexoc/compile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (data[0] % 3 == 0) {
      (void)vexoc::parse_all_shapes(rest);
    } else if (data[0] % 3 == 1) {
      (void)vexoc::parse_string_map(rest);
    } else {
      static const std::string dir = [] {
        char tmpl[] = "/tmp/vexoc_fuzz_XXXXXX";
        return std::string(mkdtemp(tmpl));
      }();
      const std::string onnx = dir + "/m.onnx", out = dir + "/m.vexo";
      if (FILE* f = std::fopen(onnx.c_str(), "wb")) {
        std::fwrite(rest.data(), 1, rest.size(), f);
        std::fclose(f);
      }
      vexoc::BuildRequest r;
      r.target = "DEVED t4", r.request_type = "int8", r.vexo_path = out, r.model_type = "full";
      r.external_data_dir = dir, r.onnx_paths = {onnx};
      vexoc::compile(r);
      ::unlink(out.c_str());
    }
  } catch (const vexoc::CompileError&) {
  }
  return 0;
}
