// The loops of loops.h, instantiated once per instruction set from the same source: each
// body is an always-inline template, so the compiler vectorises it for the target of the
// wrapper it lands in. The portable baseline is the plain x86-64 (or other) build.
#include "outside/libnmath/loops.h"

#include <cstdlib>
#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace nmath_loops {
namespace {

// How many elements the element-wise loops take one by one before the result reaches a
// 64-byte line: a 64-byte vector off the line splits every load and store over two lines, and
// NumPy's large arrays start 16 bytes past a page. None on the narrower roads (there half the
// accesses split at most), for a result not even on a 4-byte boundary, or for a short run
// (a block of a scale per group), where the one-by-one head and the tail it leaves would cost
// more than the split accesses.
NMATH_INLINE int64_t no_head(const float*, int64_t) { return 0; }
NMATH_INLINE int64_t line_head(const float* out, int64_t n) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(out);
  return (a & 3u) || n < 1024 ? 0 : static_cast<int64_t>((0u - a) & 63u) / 4;
}

template <int64_t (*Head)(const float*, int64_t)>
NMATH_INLINE void fake_span_body(const float* __restrict in, float* __restrict out, int64_t n, float s, float z,
                                 FakeParams p) {
  const int64_t h = Head(out, n);
  for (int64_t i = 0; i < h; ++i) out[i] = fake_one(in[i], s, z, p);
  for (int64_t i = h; i < n; ++i) out[i] = fake_one(in[i], s, z, p);
}

template <int64_t (*Head)(const float*, int64_t)>
NMATH_INLINE void fake_each_body(const float* __restrict in, float* __restrict out, int64_t n,
                                 const float* __restrict s, const float* __restrict z, FakeParams p) {
  const int64_t h = Head(out, n);
  for (int64_t i = 0; i < h; ++i) out[i] = fake_one(in[i], s[i], z[i], p);
  for (int64_t i = h; i < n; ++i) out[i] = fake_one(in[i], s[i], z[i], p);
}

template <float (*Round)(float), int64_t (*Head)(const float*, int64_t)>
NMATH_INLINE void round_body(const float* __restrict in, float* __restrict out, int64_t n) {
  const int64_t h = Head(out, n);
  for (int64_t i = 0; i < h; ++i) out[i] = Round(in[i]);
  for (int64_t i = h; i < n; ++i) out[i] = Round(in[i]);
}

NMATH_INLINE float round_fp16_fn(float x) { return round_fp16(x); }
NMATH_INLINE float round_bf16_fn(float x) { return round_fraction<16>(x); }
NMATH_INLINE float round_tf32_fn(float x) { return round_fraction<13>(x); }

// The measures hold their kLanes partial sums in vectors (GCC's vector types, which the
// compiler splits into the target's registers), so that lane j adds exactly the terms j,
// j + kLanes, ... in order, as the scalar code does.
typedef double quad_d __attribute__((vector_size(4 * sizeof(double))));
typedef float quad_f __attribute__((vector_size(4 * sizeof(float))));
typedef int64_t quad_i __attribute__((vector_size(4 * sizeof(int64_t))));
typedef double oct_d __attribute__((vector_size(8 * sizeof(double))));

// Vectors cross these helpers by reference: by value they would change the calling
// convention between instruction sets.
NMATH_INLINE void load(quad_d& v, const double* p) { std::memcpy(&v, p, sizeof v); }
NMATH_INLINE void load(quad_d& v, const float* p) {
  quad_f f;
  std::memcpy(&f, p, sizeof f);
  v = __builtin_convertvector(f, quad_d);
}
// Eight-wide vectors are the AVX-512 road's alone. GCC 12 widens eight floats to doubles in
// two halves (extract, convert, insert); the instruction converts them at once. (Not
// always_inline: the bodies it lands in carry no target until they are inlined themselves.
// The zero-masking form, as the plain one starts from an undefined register GCC warns of.)
NMATH_INLINE void load(oct_d& v, const double* p) { std::memcpy(&v, p, sizeof v); }
#if defined(__x86_64__)
__attribute__((target("avx512f"))) inline void load(oct_d& v, const float* p) {
  v = reinterpret_cast<oct_d>(_mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p)));
}
#endif

// How a body reads its terms: through the helpers above, or, on the AVX2 road, four floats
// widened straight from memory by one conversion (GCC 12 reads them as two halves, with two
// conversions and an insert).
struct PlainLoads {
  template <class V, class T>
  static NMATH_INLINE void get(V& v, const T* p) {
    load(v, p);
  }
};
#if defined(__x86_64__)
__attribute__((target("avx2"))) inline void load_avx2(quad_d& v, const float* p) {
  v = reinterpret_cast<quad_d>(_mm256_cvtps_pd(_mm_loadu_ps(p)));
}
struct Avx2Loads {
  static NMATH_INLINE void get(quad_d& v, const double* p) { load(v, p); }
  static NMATH_INLINE void get(quad_d& v, const float* p) { load_avx2(v, p); }
};
#endif

// Sixteen lanes of three sums need 48 doubles of registers: more than SSE2's sixteen
// registers of two hold, and spilled accumulators made those loops slower than the data's
// own speed. So the lanes are taken Q vectors V at a time, over a stretch of kStretch terms
// that stays in the first-level cache for the next vectors' pass. Each lane still adds its
// own terms in stream order: the same sums, bit for bit, for every Q and V. AVX2's sixteen
// registers of four just hold all twelve accumulators and the three vectors a step needs,
// once each load widens in one instruction (Q = 4, one pass); AVX-512's thirty-two of eight
// hold them easily (Q = 2 vectors of eight). A single vector of all sixteen lanes is no help,
// as GCC keeps a vector wider than a register in memory, and every addition then waits on a
// store.
constexpr int64_t kStretch = 1024;
static_assert(kLanes % 8 == 0 && kStretch % kLanes == 0);

template <int Q, class V = quad_d, class L = PlainLoads, class T>
NMATH_INLINE void dots_body(const T* u, const T* v, int64_t n, double* uv, double* uu, double* vv) {
  constexpr int W = sizeof(V) / sizeof(double);
  for (int64_t s = 0; s < n; s += kStretch) {
    const int64_t e = s + (n - s < kStretch ? n - s : kStretch);
    for (int q0 = 0; q0 < kLanes / W; q0 += Q) {
      V a[Q], b[Q], c[Q], x, y;
      for (int k = 0; k < Q; ++k) load(a[k], uv + W * (q0 + k)), load(b[k], uu + W * (q0 + k)), load(c[k], vv + W * (q0 + k));
      for (int64_t i = s; i < e; i += kLanes)
        for (int k = 0; k < Q; ++k) {
          L::get(x, u + i + W * (q0 + k)), L::get(y, v + i + W * (q0 + k));
          a[k] += x * y;
          b[k] += x * x;
          c[k] += y * y;
        }
      for (int k = 0; k < Q; ++k) {
        std::memcpy(uv + W * (q0 + k), &a[k], sizeof a[k]);
        std::memcpy(uu + W * (q0 + k), &b[k], sizeof b[k]);
        std::memcpy(vv + W * (q0 + k), &c[k], sizeof c[k]);
      }
    }
  }
}

template <int Q, class V = quad_d, class L = PlainLoads, class T>
NMATH_INLINE void sqdiff_body(const T* u, const T* v, int64_t n, double* acc) {
  constexpr int W = sizeof(V) / sizeof(double);
  for (int64_t s = 0; s < n; s += kStretch) {
    const int64_t e = s + (n - s < kStretch ? n - s : kStretch);
    for (int q0 = 0; q0 < kLanes / W; q0 += Q) {
      V a[Q], x, y;
      for (int k = 0; k < Q; ++k) load(a[k], acc + W * (q0 + k));
      for (int64_t i = s; i < e; i += kLanes)
        for (int k = 0; k < Q; ++k) {
          L::get(x, u + i + W * (q0 + k)), L::get(y, v + i + W * (q0 + k));
          V d = x - y;
          a[k] += d * d;
        }
      for (int k = 0; k < Q; ++k) std::memcpy(acc + W * (q0 + k), &a[k], sizeof a[k]);
    }
  }
}

// Comparisons on vectors of all kLanes lanes make GCC 12 fail, so this one takes the lanes
// four at a time, with masks: a lane that is not taken adds +0.
template <class T>
NMATH_INLINE void pos_neg_body(const T* x, int64_t n, double* pos, double* neg) {
  constexpr int kQuads = kLanes / 4;
  quad_d a[kQuads], b[kQuads];
  for (int q = 0; q < kQuads; ++q) load(a[q], pos + 4 * q), load(b[q], neg + 4 * q);
  const quad_d zero = {};
  for (int64_t i = 0; i < n; i += kLanes)
    for (int q = 0; q < kQuads; ++q) {
      quad_d v;
      load(v, x + i + 4 * q);
      quad_i bits = (quad_i)v;  // a vector cast keeps the bits
      a[q] += (quad_d)(bits & (v > zero));
      b[q] += (quad_d)(bits & (v < zero));
    }
  for (int q = 0; q < kQuads; ++q) {
    std::memcpy(pos + 4 * q, &a[q], sizeof a[q]);
    std::memcpy(neg + 4 * q, &b[q], sizeof b[q]);
  }
}

#if defined(__x86_64__)
// binary32 -> binary16 -> binary32 through the F16C conversions, which round to nearest with
// ties to even, go to infinity from 65520 up and make binary16 subnormals exactly as
// round_fp16 does, eight at a time; only a NaN differs (the conversion drops the low
// payload bits), so NaNs take round_fp16's quiet NaN instead.
__attribute__((target("avx2,f16c"))) void round_fp16_f16c(const float* in, float* out, int64_t n) {
  const __m256 quiet = _mm256_castsi256_ps(_mm256_set1_epi32(0x00400000));
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 x = _mm256_loadu_ps(in + i);
    __m256 r = _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    _mm256_storeu_ps(out + i, _mm256_blendv_ps(r, _mm256_or_ps(x, quiet), nan));
  }
  for (; i < n; ++i) out[i] = round_fp16_fn(in[i]);
}

// The same through AVX-512F's sixteen-wide forms of the two conversions (which round and
// make subnormals as the eight-wide ones do), NaNs again fixed up; the head up to the
// result's 64-byte line and the tail go under a mask.
#define NMATH_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))
NMATH_AVX512 NMATH_INLINE void round_fp16_16(const float* in, float* out, __mmask16 m) {
  const __m512i quiet = _mm512_set1_epi32(0x00400000);
  __m512 x = _mm512_maskz_loadu_ps(m, in);
  // The zero-masking forms: the plain ones start from an undefined register, which GCC warns of.
  __m512 r = _mm512_maskz_cvtph_ps(m, _mm512_maskz_cvtps_ph(m, x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  r = _mm512_castsi512_ps(_mm512_mask_or_epi32(_mm512_castps_si512(r), nan, _mm512_castps_si512(x), quiet));
  _mm512_mask_storeu_ps(out, m, r);
}
NMATH_AVX512 void round_fp16_wide(const float* in, float* out, int64_t n) {
  int64_t i = line_head(out, n);
  if (i) round_fp16_16(in, out, static_cast<__mmask16>((1u << i) - 1u));
  for (; i + 16 <= n; i += 16) round_fp16_16(in + i, out + i, 0xFFFF);
  if (i < n) round_fp16_16(in + i, out + i, static_cast<__mmask16>((1u << (n - i)) - 1u));
}
#endif

// One table per target: each entry a wrapper compiled for that target around the body.
#define NMATH_LOOPS(ns, attr, label, HEAD, DOTS, SQDIFF, FP16)                                                      \
  namespace ns {                                                                                                   \
  attr void fake_span(const float* in, float* out, int64_t n, float s, float z, FakeParams p) {                   \
    fake_span_body<HEAD>(in, out, n, s, z, p);                                                                     \
  }                                                                                                                \
  attr void fake_each(const float* in, float* out, int64_t n, const float* s, const float* z, FakeParams p) {     \
    fake_each_body<HEAD>(in, out, n, s, z, p);                                                                     \
  }                                                                                                                \
  attr void round_fp16(const float* in, float* out, int64_t n) { FP16(in, out, n); }                              \
  attr void round_bf16(const float* in, float* out, int64_t n) { round_body<round_bf16_fn, HEAD>(in, out, n); }   \
  attr void round_tf32(const float* in, float* out, int64_t n) { round_body<round_tf32_fn, HEAD>(in, out, n); }   \
  attr void dots_ff(const float* u, const float* v, int64_t n, double* uv, double* uu, double* vv) {              \
    DOTS(u, v, n, uv, uu, vv);                                                                                     \
  }                                                                                                                \
  attr void dots_dd(const double* u, const double* v, int64_t n, double* uv, double* uu, double* vv) {            \
    DOTS(u, v, n, uv, uu, vv);                                                                                     \
  }                                                                                                                \
  attr void sqdiff_ff(const float* u, const float* v, int64_t n, double* acc) { SQDIFF(u, v, n, acc); }           \
  attr void sqdiff_dd(const double* u, const double* v, int64_t n, double* acc) { SQDIFF(u, v, n, acc); }         \
  attr void pos_neg_f(const float* x, int64_t n, double* pos, double* neg) { pos_neg_body(x, n, pos, neg); }      \
  attr void pos_neg_d(const double* x, int64_t n, double* pos, double* neg) { pos_neg_body(x, n, pos, neg); }     \
  const Loops table{label,     fake_span, fake_each, round_fp16, round_bf16, round_tf32,                           \
                    dots_ff,   dots_dd,   sqdiff_ff, sqdiff_dd,  pos_neg_f,  pos_neg_d};                           \
  }

NMATH_LOOPS(baseline, , "baseline", no_head, dots_body<1>, sqdiff_body<2>, (round_body<round_fp16_fn, no_head>))
#if defined(__x86_64__)
NMATH_LOOPS(avx2, __attribute__((target("avx2"))), "avx2", no_head, (dots_body<4, quad_d, Avx2Loads>),
            (sqdiff_body<4, quad_d, Avx2Loads>), round_fp16_f16c)
NMATH_LOOPS(avx512, NMATH_AVX512, "avx512", line_head, (dots_body<2, oct_d>), (sqdiff_body<2, oct_d>),
            round_fp16_wide)
#endif
#undef NMATH_LOOPS
#undef NMATH_AVX512

#if defined(__x86_64__)
// F16C from CPUID itself: not every compiler's __builtin_cpu_supports knows its name.
bool has_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}
#endif

const Loops& pick() {
  // A road wider than the CPU's is not taken (its widest is).
  const int want = wanted_road();
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (want >= 2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
    return avx512::table;
  if (want >= 1 && __builtin_cpu_supports("avx2") && has_f16c()) return avx2::table;
#endif
  (void)want;
  return baseline::table;
}

}  // namespace

const Loops& loops() {
  static const Loops& chosen = pick();
  return chosen;
}

}  // namespace nmath_loops
