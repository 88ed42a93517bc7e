// Fuzz target for the Caffe readers: the first byte chooses the description reader
// (protobuf text, even byte) or the weights reader (binary, odd byte); a description that
// parses then goes through the clean-up passes, which index into what it declares.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/convertor/caffe/src/proto_io.h"
#include "common/error.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  vexo::caffe_fe::Net net;
  try {
    if (data[0] % 2 == 1) {
      vexo::caffe_fe::parse_caffemodel(body, net);
      return 0;
    }
    vexo::caffe_fe::merge_prototxt(body, net, "fuzz input");
    // No directory: a description that needs rewriting stops with the host's type error.
    vexo::caffe_fe::_prototxt_optimize(net, std::nullopt);
    vexo::caffe_fe::_remove_invalid_split(net);
  } catch (const vexo::Error&) {
  } catch (const vexo::IndexError&) {
  } catch (const vexo::TypeError&) {
  }
  return 0;
}
