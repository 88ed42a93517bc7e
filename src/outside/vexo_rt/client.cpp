// The host-proxy runtime library: every call of the runtime's C interface becomes one
// request to the board server over the abstract Unix socket that the adb forward (or the
// transfer proxy) provides. Frames are a little-endian u32 length and the payload; a
// request payload starts with the u32 operation, a reply with the i32 return code.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/vexo_runtime/records.h"
#include "outside/vexo_rt/reply.h"

namespace {

enum Op : uint32_t {
  kInit = 1, kDestroy, kQuery, kInputsSet, kRun, kOutputsGet, kCoreMask, kOutputNum, kOutputSize, kGetOutput,
  kRunTime, kText, kSetInputShapes, kSdkVersion,
};
enum Text : uint32_t { kPerf = 0, kMemory = 1, kDump = 2, kPrecompile = 3 };

constexpr int kDeviceUnavailable = -3;
constexpr int kFail = -1;
constexpr int kParamInvalid = -5;

struct Writer {
  std::string buf;
  template <class T>
  Writer& put(T v) {
    buf.append(reinterpret_cast<const char*>(&v), sizeof(v));
    return *this;
  }
  Writer& bytes(const void* p, size_t n) {
    put(static_cast<uint64_t>(n));
    buf.append(static_cast<const char*>(p), n);
    return *this;
  }
};

using vexo::rt::Reader;

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
bool read_all(int fd, char* p, size_t n) {
  while (n) {
    ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// `wait`: try for a while, for a server just (re)started that may not listen yet.
int connect_server(bool wait) {
  const char* env = std::getenv("VEXO_TRANSFER_SOCKET");
  std::string name = env && *env ? env : "transfer_proxy";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract namespace
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // Ours is a Python process, which on a loaded host takes seconds to come up (two were too
  // few under a parallel test run). Only a new context waits: any other request names a
  // context of a server that was listening, and if none listens now that server is gone with
  // its contexts, so waiting would only stall the caller (a release after the board went away
  // took ten seconds).
  const int attempts = wait ? 100 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    ::close(fd);
    if (attempt + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// Why the last failed call of this thread failed: the board server's reason, or what was
// missing from its reply; empty when nothing was said or the last call succeeded.
thread_local std::string last_error;

// One request and its reply; the reply's code, or -3 when the server cannot be reached.
int call(const Writer& req, std::string* reply, bool wait = false) {
  last_error.clear();
  // The frame's length goes in 32 bits: a longer request would arrive cut to a wrapped length.
  if (req.buf.size() > UINT32_MAX) {
    last_error = "the request is " + std::to_string(req.buf.size()) + " bytes, more than a frame carries";
    return kParamInvalid;
  }
  int fd = connect_server(wait);
  if (fd < 0) return kDeviceUnavailable;
  auto n = static_cast<uint32_t>(req.buf.size());
  std::string head(reinterpret_cast<const char*>(&n), 4);
  bool ok = write_all(fd, head.data(), 4) && write_all(fd, req.buf.data(), req.buf.size());
  std::string body;
  if (ok) ok = vexo::rt::read_frame([fd](char* p, size_t len) { return read_all(fd, p, len); }, &body);
  ::close(fd);
  int32_t ret = 0;
  std::string rest;
  if (!ok || !vexo::rt::split_reply(body, &ret, &rest)) return kDeviceUnavailable;
  // A refusal may carry its reason after the code.
  if (ret < 0) {
    std::string reason = vexo::rt::read_reason(rest);
    if (!reason.empty()) last_error = "the board says: " + reason;
  }
  if (reply) *reply = std::move(rest);
  return ret;
}

// A reply that lacks what the call must hand back: the call fails and says what was short,
// instead of handing back zeros or part of a record as a success.
int short_reply(const std::string& what, size_t got, size_t want) {
  last_error = "the reply to " + what + " is short: " + std::to_string(got) + " of " + std::to_string(want) + " bytes";
  return kFail;
}
int malformed_reply(const std::string& what) {
  last_error = "the reply to " + what + " is short: it ends inside its fields";
  return kFail;
}

const char* text_name(Text kind) {
  switch (kind) {
    case kPerf: return "the performance detail query";
    case kMemory: return "the memory detail query";
    case kDump: return "the dump path query";
    default: return "the precompiled model query";
  }
}

Writer op(Op o, vexo_context ctx) {
  Writer w;
  w.put(static_cast<uint32_t>(o)).put(static_cast<uint64_t>(ctx));
  return w;
}

// Output buffers handed out by vexo_outputs_get, kept until vexo_outputs_release.
std::mutex outputs_mutex;
std::map<vexo_context, std::vector<std::string>> held_outputs;
// Per-layer texts handed out by the performance query, kept until the context goes.
std::map<vexo_context, std::string> held_perf;

int init_common(vexo_context* ctx, void* model, unsigned int size, unsigned int flags, VEXORtInitExtend* ext,
                const char* device_id) {
  if (!ctx || (!model && size)) return kParamInvalid;
  Writer w = op(kInit, 0);
  w.put(flags).put(ext ? ext->model_split_size : 0u);
  std::string id = device_id ? device_id : "";
  w.bytes(id.data(), id.size()).bytes(model, size);
  std::string reply;
  int ret = call(w, &reply, true);
  if (ret < 0) return ret;
  Reader r{reply};
  auto handle = r.get<uint64_t>();
  if (!r.ok) return short_reply("the model load (its context handle)", reply.size(), sizeof(uint64_t));
  *ctx = handle;
  return ret;
}

long text_len(vexo_context ctx, Text kind) {
  Writer w = op(kText, ctx);
  w.put(static_cast<uint32_t>(kind));
  std::string reply;
  int ret = call(w, &reply);
  if (ret < 0) return ret;
  Reader r{reply};
  std::string text = r.bytes();
  if (!r.ok) return malformed_reply(text_name(kind));
  return static_cast<long>(text.size());
}

int text_get(vexo_context ctx, Text kind, char* buf, long len) {
  Writer w = op(kText, ctx);
  w.put(static_cast<uint32_t>(kind));
  std::string reply;
  int ret = call(w, &reply);
  if (ret < 0) return ret;
  if (len < 0 || (!buf && len > 0)) return kParamInvalid;
  Reader r{reply};
  std::string text = r.bytes();
  if (!r.ok) return malformed_reply(text_name(kind));
  // A text buffer is room for the text: a shorter text leaves the rest as the caller set it.
  if (len > 0) std::memcpy(buf, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(len)));
  return ret;
}

}  // namespace

#define VEXO_EXPORT extern "C" __attribute__((visibility("default")))

// Why the last failed call of this thread failed, "" when no reason is known: the text
// stays valid until the thread's next call.
VEXO_EXPORT const char* vexo_last_error(void) { return last_error.c_str(); }
VEXO_EXPORT int vexo_init(vexo_context* ctx, void* model, unsigned int size, unsigned int flags, VEXORtInitExtend* ext) {
  return init_common(ctx, model, size, flags, ext, nullptr);
}
VEXO_EXPORT int vexo_init2(vexo_context* ctx, void* model, unsigned int size, unsigned int flags, VEXORtInitExtend* ext,
                           VEXODevInitExtend* dev) {
  return init_common(ctx, model, size, flags, ext, dev ? dev->device_id : nullptr);
}
VEXO_EXPORT int vexo_destroy(vexo_context ctx) {
  {
    std::lock_guard<std::mutex> lock(outputs_mutex);
    held_outputs.erase(ctx);
    held_perf.erase(ctx);
  }
  return call(op(kDestroy, ctx), nullptr);
}
VEXO_EXPORT int vexo_query(vexo_context ctx, int cmd, void* rec, unsigned int rec_size) {
  if (!rec) return kParamInvalid;
  if (cmd == VEXO_QUERY_PERF_DETAIL) {
    // The answer points into the library's memory: the text is fetched and held here.
    if (rec_size != sizeof(VEXOPerfDetail)) return kParamInvalid;
    Writer w = op(kText, ctx);
    w.put(static_cast<uint32_t>(kPerf));
    std::string reply;
    int ret = call(w, &reply);
    if (ret < 0) return ret;
    Reader r{reply};
    std::string got = r.bytes();
    if (!r.ok) return malformed_reply("the performance detail query");
    std::lock_guard<std::mutex> lock(outputs_mutex);
    std::string& text = held_perf[ctx];
    text = std::move(got);
    auto* detail = static_cast<VEXOPerfDetail*>(rec);
    detail->perf_data = text.data();
    detail->data_len = text.size();
    return ret;
  }
  Writer w = op(kQuery, ctx);
  w.put(static_cast<int32_t>(cmd)).bytes(rec, rec_size);
  std::string reply;
  int ret = call(w, &reply);
  if (ret < 0) return ret;
  Reader r{reply};
  std::string out = r.bytes();
  const std::string what = "query " + std::to_string(cmd);
  if (!r.ok) return malformed_reply(what);
  if (out.size() < rec_size) return short_reply(what, out.size(), rec_size);
  if (out.size() != rec_size) {
    last_error = "the reply to " + what + " holds " + std::to_string(out.size()) + " bytes, the record " +
                 std::to_string(rec_size);
    return kFail;
  }
  std::memcpy(rec, out.data(), rec_size);
  return ret;
}
VEXO_EXPORT int vexo_inputs_set(vexo_context ctx, unsigned int n, VEXOInput* inputs) {
  if (n && !inputs) return kParamInvalid;
  // An input without data but with a size would send whatever lies at address 0 onwards.
  for (unsigned int i = 0; i < n; ++i)
    if (!inputs[i].buf && inputs[i].size) return kParamInvalid;
  Writer w = op(kInputsSet, ctx);
  w.put(n);
  for (unsigned int i = 0; i < n; ++i) {
    const VEXOInput& in = inputs[i];
    w.put(in.index).put(in.pass_through).put(in.type).put(in.fmt).bytes(in.buf, in.size);
  }
  return call(w, nullptr);
}
VEXO_EXPORT int vexo_set_input_shapes(vexo_context ctx, unsigned int n, VEXOTensorAttr* attrs) {
  if (n && !attrs) return kParamInvalid;
  Writer w = op(kSetInputShapes, ctx);
  w.put(n);
  for (unsigned int i = 0; i < n; ++i) w.bytes(&attrs[i], sizeof(VEXOTensorAttr));
  return call(w, nullptr);
}
VEXO_EXPORT int vexo_run(vexo_context ctx, VEXORunExtend* ext) {
  Writer w = op(kRun, ctx);
  w.put(static_cast<int32_t>(ext ? ext->timeout_ms : 0));
  std::string reply;
  int ret = call(w, &reply);
  if (ret < 0) return ret;
  Reader r{reply};
  auto frame = r.get<uint64_t>();
  if (!r.ok) return short_reply("the run (its frame id)", reply.size(), sizeof(uint64_t));
  if (ext) ext->frame_id = frame;
  return ret;
}
VEXO_EXPORT int vexo_outputs_get(vexo_context ctx, unsigned int n, VEXOOutput* outputs, VEXOOutputExtend* ext) {
  if (n && !outputs) return kParamInvalid;
  Writer w = op(kOutputsGet, ctx);
  w.put(n);
  std::string reply;
  int ret = call(w, &reply);
  if (ret < 0) return ret;
  uint64_t frame = 0;
  std::vector<std::string> bufs;
  if (!vexo::rt::read_outputs(reply, n, &frame, &bufs)) return malformed_reply("the outputs request");
  std::lock_guard<std::mutex> lock(outputs_mutex);
  auto& held = held_outputs[ctx];
  held = std::move(bufs);
  for (unsigned int i = 0; i < n; ++i) {
    // The library's own float32 buffer replaces the caller's, valid until release.
    outputs[i].buf = held[outputs[i].index < held.size() ? outputs[i].index : i].data();
    outputs[i].size = static_cast<unsigned int>(held[outputs[i].index < held.size() ? outputs[i].index : i].size());
  }
  if (ext) ext->frame_id = frame;
  return ret;
}
VEXO_EXPORT int vexo_outputs_release(vexo_context ctx, unsigned int, VEXOOutput*) {
  std::lock_guard<std::mutex> lock(outputs_mutex);
  held_outputs.erase(ctx);
  return 0;
}
VEXO_EXPORT int vexo_set_core_mask(vexo_context ctx, unsigned int mask) {
  Writer w = op(kCoreMask, ctx);
  w.put(mask);
  return call(w, nullptr);
}
VEXO_EXPORT int vexo_get_output_num(vexo_context ctx) { return call(op(kOutputNum, ctx), nullptr); }
VEXO_EXPORT int vexo_query_output_size(vexo_context ctx, int index) {
  Writer w = op(kOutputSize, ctx);
  w.put(static_cast<int32_t>(index));
  return call(w, nullptr);
}
VEXO_EXPORT int vexo_get_output(vexo_context ctx, int index, char* buf, int size) {
  if (!buf || size < 0) return kParamInvalid;
  Writer w = op(kGetOutput, ctx);
  w.put(static_cast<int32_t>(index));
  std::string reply;
  int ret = call(w, &reply);
  if (ret < 0) return ret;
  Reader r{reply};
  std::string data = r.bytes();
  const std::string what = "the request for output " + std::to_string(index);
  if (!r.ok) return malformed_reply(what);
  // An output buffer is the output's elements: fewer would leave the rest unset.
  if (data.size() < static_cast<size_t>(size)) return short_reply(what, data.size(), static_cast<size_t>(size));
  std::memcpy(buf, data.data(), static_cast<size_t>(size));
  return ret;
}
VEXO_EXPORT long vexo_get_run_time(vexo_context ctx) {
  std::string reply;
  int ret = call(op(kRunTime, ctx), &reply);
  if (ret < 0) return ret;
  Reader r{reply};
  auto us = r.get<int64_t>();
  if (!r.ok) return short_reply("the run time query", reply.size(), sizeof(int64_t));
  return static_cast<long>(us);
}
VEXO_EXPORT long vexo_get_run_perf_detail_len(vexo_context ctx) { return text_len(ctx, kPerf); }
VEXO_EXPORT int vexo_get_run_perf_detail(vexo_context ctx, char* buf, long len) { return text_get(ctx, kPerf, buf, len); }
VEXO_EXPORT long vexo_get_memory_detail_len(vexo_context ctx) { return text_len(ctx, kMemory); }
VEXO_EXPORT int vexo_get_memory_detail(vexo_context ctx, char* buf, long len) { return text_get(ctx, kMemory, buf, len); }
VEXO_EXPORT long vexo_get_dump_path_len(vexo_context ctx) { return text_len(ctx, kDump); }
VEXO_EXPORT int vexo_get_vexo_dump_path(vexo_context ctx, char* buf, long len) { return text_get(ctx, kDump, buf, len); }
VEXO_EXPORT long vexo_get_vexo_precompile_len(vexo_context ctx) { return text_len(ctx, kPrecompile); }
VEXO_EXPORT int vexo_get_vexo_precompile(vexo_context ctx, char* buf, long len) {
  return text_get(ctx, kPrecompile, buf, len);
}
VEXO_EXPORT int vexo_get_sdk_version(vexo_context ctx, char* api, int* api_len, char* drv, int* drv_len) {
  if (!api || !api_len || !drv || !drv_len) return kParamInvalid;
  std::string reply;
  int ret = call(op(kSdkVersion, ctx), &reply);
  if (ret < 0) return ret;
  std::string a, d;
  if (!vexo::rt::read_versions(reply, &a, &d)) return malformed_reply("the SDK version query");
  // The lengths are outputs only: callers hand buffers of 256 bytes, the version texts' limit.
  a.resize(std::min<size_t>(a.size(), 256));
  d.resize(std::min<size_t>(d.size(), 256));
  std::memcpy(api, a.data(), a.size());
  std::memcpy(drv, d.data(), d.size());
  *api_len = static_cast<int>(a.size());
  *drv_len = static_cast<int>(d.size());
  return ret;
}
