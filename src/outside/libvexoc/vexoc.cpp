// The C entry points: every failure, of the request or of the library itself, becomes a
// negative result with its reason on standard error; nothing is thrown across the boundary.
#include "outside/libvexoc/vexoc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "outside/libvexoc/compile.h"

namespace {

// A null pointer reads as the empty string, so both builds treat a text left out and a text given
// as "" alike.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// Cuts the joined paths at each '#', and the loop runs one step past the last character so that
// the end of the text closes the final piece too. "a#b" gives {"a", "b"}, "a#" gives {"a", ""} and
// "" gives one empty path, so the list has at least one entry.
std::vector<std::string> split_paths(const std::string& joined) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= joined.size(); ++i)
    if (i == joined.size() || joined[i] == '#') {
      out.push_back(joined.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Turns the outcome of `body` into a C result: 0 when it returns, the error's own code for a
// CompileError, VEXOC_EINTERNAL for the rest. The order of the handlers matters: CompileError and
// bad_alloc both derive from std::exception, so a general handler placed first would take them and
// the request's code would be lost.
template <class F>
int guarded(F&& body) {
  try {
    body();
    return 0;
  } catch (const vexoc::CompileError& e) {
    std::fprintf(stderr, "libvexoc: error: %s\n", e.what());
    return e.code;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "libvexoc: error: out of memory\n");
    return VEXOC_EINTERNAL;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "libvexoc: error: %s\n", e.what());
    return VEXOC_EINTERNAL;
  } catch (...) {
    std::fprintf(stderr, "libvexoc: error: unknown failure\n");
    return VEXOC_EINTERNAL;
  }
}

// Fills the fields that both builds share, copying the texts into the request. onnx_paths and
// all_shapes stay unset here, and each entry point adds its own before it calls compile.
vexoc::BuildRequest request(const char* target, const char* request_type, const char* vexo_path,
                            const char* dump_dir, const char* channel_means, const char* channel_stds,
                            const char* channel_orders, const char* optimize_options, int verbose_level,
                            const char* external_data_dir, const char* model_type) {
  vexoc::BuildRequest r;
  r.target = text(target), r.request_type = text(request_type), r.vexo_path = text(vexo_path);
  r.dump_dir = text(dump_dir), r.channel_means = text(channel_means), r.channel_stds = text(channel_stds);
  r.channel_orders = text(channel_orders), r.optimize_options = text(optimize_options);
  r.verbose_level = verbose_level, r.external_data_dir = text(external_data_dir), r.model_type = text(model_type);
  return r;
}

// The limit is inclusive: a batch of 16 qualifies and one of 15 does not.
constexpr int kMinTransposedBatch = 16;

}  // namespace

extern "C" {

int VEXOCompiler_build(const char* target, const char* request_type, const char* onnx_path, const char* vexo_path,
                       const char* dump_dir, const char* channel_means, const char* channel_stds,
                       const char* channel_orders, const char* optimize_options, int verbose_level,
                       const char* external_data_dir, const char* model_type) {
  return guarded([&] {
    vexoc::BuildRequest r = request(target, request_type, vexo_path, dump_dir, channel_means, channel_stds,
                                    channel_orders, optimize_options, verbose_level, external_data_dir, model_type);
    // The path is taken whole, so a '#' in it is kept, and all_shapes stays nullopt.
    r.onnx_paths = {text(onnx_path)};
    vexoc::compile(r);
  });
}

int VEXOCompiler_build_dynshape(const char* target, const char* request_type, const char* onnx_paths,
                                const char* vexo_path, const char* dump_dir, const char* channel_means,
                                const char* channel_stds, const char* channel_orders, const char* optimize_options,
                                const char* all_shapes_str, int verbose_level, const char* external_data_dir,
                                const char* model_type) {
  return guarded([&] {
    vexoc::BuildRequest r = request(target, request_type, vexo_path, dump_dir, channel_means, channel_stds,
                                    channel_orders, optimize_options, verbose_level, external_data_dir, model_type);
    r.onnx_paths = split_paths(text(onnx_paths));
    // The optional is set even for an empty text, so a dynamic-shape request stays distinct from a
    // fixed one, where it holds nothing.
    r.all_shapes = text(all_shapes_str);
    vexoc::compile(r);
  });
}

// Our rule: a batch of 1x1 planes through a 1x1 convolution (a fully connected layer run
// as a Conv) runs one image at a time on the NPU; moved into the plane by Transposes it
// runs as one image. Below 16 images the two Transposes cost more than they save.
bool ifNeedInsertTransposeForBatchConv(const char* target, const char* conv_dtype, int* input_shape,
                                       int* output_shape, int group, int* kernel_size, int* strides, int* dilations,
                                       int* pads) {
  // conv_dtype is only tested for null; its text has no part in the answer.
  if (!target || !vexoc::target_code(target) || !conv_dtype) return false;
  if (!input_shape || !output_shape || !kernel_size || !strides || !dilations || !pads) return false;
  // The shapes are read by position, the batch first and the plane at 2 and 3. The output's plane
  // needs no test: a 1x1 input under the kernel, strides and pads required below can only give
  // 1x1.
  const bool batched = input_shape[0] >= kMinTransposedBatch && output_shape[0] == input_shape[0];
  const bool point = input_shape[2] == 1 && input_shape[3] == 1 && kernel_size[0] == 1 && kernel_size[1] == 1;
  const bool plain = group == 1 && strides[0] == 1 && strides[1] == 1 && dilations[0] == 1 && dilations[1] == 1 &&
                     pads[0] == 0 && pads[1] == 0 && pads[2] == 0 && pads[3] == 0;
  return batched && point && plain;
}

int checkConvWeightSparseType(const char* target, const char* request_type, ArrayC weight, int group) {
  (void)target, (void)request_type;
  // An answer of 0 also covers weights that cannot be judged: another rank, no data, or an element
  // type other than the two floats.
  if (weight.ndim != 4 || !weight.ptr || group < 1) return 0;
  if (weight.dtype != NMATH_FLOAT32 && weight.dtype != NMATH_FLOAT64) return 0;
  const int64_t out_c = weight.shape[0], in_c = weight.shape[1], kh = weight.shape[2], kw = weight.shape[3];
  // The input channels must divide by 4, since the scan below steps in runs of four and would read
  // past the last channel otherwise: 6 channels give 0 at once.
  if (out_c < 1 || in_c < 4 || in_c % 4 != 0 || kh < 1 || kw < 1) return 0;
  const auto* base = static_cast<const char*>(weight.ptr);
  // Strides count bytes, so views that are not contiguous are read correctly, and memcpy is used
  // because the address need not be aligned for the type. A negative zero counts as zero, a NaN
  // does not.
  auto is_zero = [&](int64_t o, int64_t i, int64_t y, int64_t x) {
    const char* p = base + o * weight.strides[0] + i * weight.strides[1] + y * weight.strides[2] + x * weight.strides[3];
    if (weight.dtype == NMATH_FLOAT32) {
      float v;
      std::memcpy(&v, p, sizeof v);
      return v == 0.0f;
    }
    double v;
    std::memcpy(&v, p, sizeof v);
    return v == 0.0;
  };
  // The first run with fewer than two zeros settles the answer: {0, 3, 0, 5} passes, while {0, 3,
  // 1, 5} ends the scan with 0.
  for (int64_t o = 0; o < out_c; ++o)
    for (int64_t y = 0; y < kh; ++y)
      for (int64_t x = 0; x < kw; ++x)
        for (int64_t i = 0; i < in_c; i += 4) {
          int zeros = 0;
          for (int64_t k = 0; k < 4; ++k) zeros += is_zero(o, i + k, y, x);
          if (zeros < 2) return 0;
        }
  return 1;
}

}  // extern "C"
