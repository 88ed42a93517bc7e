// ONNX model bytes to the model graph: construction (clean-up, weights moved out, the
// indexes), a rebuild with sorting and cleaning, and the re-export.
#include <exception>

#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  vexo::fuzz::stand_in_services();
  vexo::onnx::ModelProto model;
  if (!model.ParseFromArray(data, static_cast<int>(size))) return 0;
  try {
    vexo::IRGraphArgs args;
    args.initializer_dat = std::make_shared<vexo::InitializerDat>();
    vexo::IRGraph g(std::move(model), std::move(args));
    g.rebuild(true, true, nullptr, true);
    g.make_model(*g.graph, g.opset > 0 ? g.opset : 12);
  } catch (const vexo::Error&) {
  } catch (const vexo::KeyError&) {
  } catch (const vexo::IndexError&) {
  } catch (const vexo::TypeError&) {
  }
  return 0;
}
