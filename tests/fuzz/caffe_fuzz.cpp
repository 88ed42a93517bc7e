// Fuzz target for the Caffe readers and converter: the first byte chooses the description
// reader (protobuf text, even byte) or the weights reader (binary, odd byte); a description
// that parses then goes through the clean-up passes, which index into what it declares, and
// the converter, which does size arithmetic on it and draws stand-in weights.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/convertor/caffe/src/proto_io.h"
#include "common/error.h"
#include "fuzz_common.h"
#include "outside/caffe/caffe2onnx.h"

namespace {

// Where the clean-up rewrites a description with network-level inputs ("tmp.prototxt"):
// one scratch directory per process, removed at exit.
struct ScratchDir {
  ScratchDir() {
    char name[] = "/tmp/vexo-caffe-fuzz-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    path = name;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string path;
};

const std::string& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  vexo::caffe_fe::Net net;
  try {
    if (data[0] % 2 == 1) {
      if (vexo::caffe_fe::parse_caffemodel(body, net)) vexo::caffe_fe::upgrade_legacy_layers(net);
      return 0;
    }
    vexo::caffe_fe::merge_prototxt(body, net, "fuzz input");
    vexo::caffe_fe::_prototxt_optimize(net, scratch_dir());
    vexo::caffe_fe::Net split = net;
    vexo::caffe_fe::_remove_invalid_split(split);
    vexo::caffe_fe::Caffe2Onnx converter(std::move(net), std::nullopt, "fuzz.onnx");
    // A user's run caps each stand-in at 256 MiB; the fuzz limits hold several at 1 MiB.
    converter.stand_in_cap = size_t{1} << 20;
    converter.createOnnxModel();
  } catch (const vexo::Error&) {
  } catch (const vexo::IndexError&) {
  } catch (const vexo::TypeError&) {
  } catch (const vexo::KeyError&) {
  } catch (const vexo::UnboundLocalError&) {
  }
  return 0;
}
