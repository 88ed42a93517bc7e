// The runtime client's reply reader: one frame as the board server sends it, then every
// reply layout the client decodes, read from the same payload.
#include <cstring>
#include <string>
#include <vector>

#include "outside/vexo_rt/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  // The socket's stand-in: all n bytes or a failure, as the client's own read loop.
  auto read = [&](char* p, size_t n) {
    if (n > size - at) return false;
    std::memcpy(p, data + at, n);
    at += n;
    return true;
  };
  std::string body;
  if (!vexo::rt::read_frame(read, &body)) return 0;
  int32_t code = 0;
  std::string rest;
  if (!vexo::rt::split_reply(body, &code, &rest)) return 0;

  vexo::rt::Reader handle{rest};
  (void)handle.get<uint64_t>();
  vexo::rt::Reader text{rest};
  (void)text.bytes();
  uint64_t frame = 0;
  std::vector<std::string> bufs;
  // The caller's output count comes from the code's low bits, so both sides of the
  // count check are reached.
  (void)vexo::rt::read_outputs(rest, static_cast<uint32_t>(code) & 7u, &frame, &bufs);
  std::string api, drv;
  (void)vexo::rt::read_versions(rest, &api, &drv);
  (void)vexo::rt::read_reason(rest);
  return 0;
}
