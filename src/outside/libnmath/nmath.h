// C interface of the numeric-kernel library libnmath.so. Every array crosses as an
// ArrayC that borrows the caller's memory for the one call; results go into arrays the
// caller allocated, always the last argument. The int results are status codes:
// NMATH_OK or one of the NMATH_E* values below.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NMATH_MAX_DIMS 20

// One n-dimensional array exactly as it lies in memory: extents outermost first, byte
// strides (negative for reversed views, 0 for broadcast axes), NumPy's type number.
typedef struct ArrayC {
  int32_t ndim;
  int32_t shape[NMATH_MAX_DIMS];
  int32_t size;
  int32_t dtype;
  int32_t strides[NMATH_MAX_DIMS];
  void* ptr;
} ArrayC;

// NumPy type numbers the kernels accept.
#define NMATH_FLOAT32 11
#define NMATH_FLOAT64 12

// Status codes.
#define NMATH_OK 0
#define NMATH_EDTYPE 1  // an element type the kernel does not take
#define NMATH_ESHAPE 2  // shapes or counts that do not fit together, or a bad descriptor
#define NMATH_EARG 3    // a scalar argument out of range
#define NMATH_EIO 4     // the file could not be written

#if defined(_WIN32)
#define NMATH_API __declspec(dllexport)
#else
#define NMATH_API __attribute__((visibility("default")))
#endif

// Cosine similarity over all elements; NaN when either array has no non-zero element or
// the arrays do not match.
NMATH_API double cosine(const ArrayC* u, const ArrayC* v);
// Mean of the squared differences over all elements in memory order; NaN on a mismatch.
NMATH_API double mean_squared_error(const ArrayC* u, const ArrayC* v);
// float64 ret: for 4-D (N, C, H, W) one error per channel (axis 1), else per index of axis 0.
NMATH_API int mean_squared_error_channel(const ArrayC* u, const ArrayC* v, ArrayC* ret);
// ret = (clamp(round_half_even(x / s) + z, d_min, d_max) - z) * s in float32; scale and
// zp broadcast against the tensor from the last axis.
NMATH_API int fake(const ArrayC* tensor, const ArrayC* scale, const ArrayC* zp, int d_min, int d_max, ArrayC* ret);
// Rounding to binary16 (as a float32 -> float16 cast), bfloat16 and TensorFloat-32, each
// to nearest with ties to even, read back in the tensor's type.
NMATH_API int fake_fp16(const ArrayC* tensor, ArrayC* ret);
NMATH_API int fake_bfp16(const ArrayC* tensor, ArrayC* ret);
NMATH_API int fake_tfp32(const ArrayC* tensor, ArrayC* ret);
// Local response normalisation within each channel of an NCHW float32 tensor:
// y = x / (bias + alpha / local_size^2 * S)^beta, S the sum of squares over the
// local_size x local_size window centred on the element (outside the plane counts 0).
NMATH_API int exLocNorm(const ArrayC* tensor, int inWidth, int inHeight, int channels, int batch_size, float alpha,
                        float beta, float bias, int local_size, ArrayC* ret);
// Writes the values as text, one per line, into the file at path (UTF-8), replacing it.
NMATH_API int savetxt(const char* path, const ArrayC* tensor);
// KL search over a histogram: float32 ret[0] the smallest divergence, ret[1] the index of
// the last bin of the window where it occurs.
NMATH_API int calc_kl(const ArrayC* distrib, int target_bin, ArrayC* ret);
// float32 ret[0] the sum of the positive elements, ret[1] the sum of the negative ones.
NMATH_API int sum_p_n(const ArrayC* tensor, ArrayC* ret);
// The instruction set the kernels' loops run on: "avx512", "avx2" or "baseline" (the
// portable build), the widest the CPU has up to the road VEXO_NMATH_ROAD names
// ("baseline" also when VEXO_NMATH_BASELINE is "1"). Results are the same on each.
NMATH_API const char* nmath_simd_target(void);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(ArrayC) == 184, "ArrayC layout is shared with the binding and the compiler library");
#endif
