// The loops of loops.h, instantiated once per instruction set from the same source: each
// body is an always-inline template, so the compiler vectorises it for the target of the
// wrapper it lands in. The portable baseline is the plain x86-64 (or other) build.
#include "outside/libnmath/loops.h"

#include <cstdlib>
#include <cstring>

namespace nmath_loops {
namespace {

NMATH_INLINE void fake_span_body(const float* __restrict in, float* __restrict out, int64_t n, float s, float z,
                                 FakeParams p) {
  for (int64_t i = 0; i < n; ++i) out[i] = fake_one(in[i], s, z, p);
}

NMATH_INLINE void fake_each_body(const float* __restrict in, float* __restrict out, int64_t n,
                                 const float* __restrict s, const float* __restrict z, FakeParams p) {
  for (int64_t i = 0; i < n; ++i) out[i] = fake_one(in[i], s[i], z[i], p);
}

template <float (*Round)(float)>
NMATH_INLINE void round_body(const float* __restrict in, float* __restrict out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = Round(in[i]);
}

NMATH_INLINE float round_fp16_fn(float x) { return round_fp16(x); }
NMATH_INLINE float round_bf16_fn(float x) { return round_fraction<16>(x); }
NMATH_INLINE float round_tf32_fn(float x) { return round_fraction<13>(x); }

// The measures hold their kLanes partial sums in one vector each (GCC's vector types, which
// the compiler splits into the target's registers), so that lane j adds exactly the terms
// j, j + kLanes, ... in order, as the scalar code does.
typedef double lanes_d __attribute__((vector_size(kLanes * sizeof(double))));
typedef float lanes_f __attribute__((vector_size(kLanes * sizeof(float))));

// Vectors cross these helpers by reference: by value they would change the calling
// convention between instruction sets.
NMATH_INLINE void load(lanes_d& v, const double* p) { std::memcpy(&v, p, sizeof v); }
NMATH_INLINE void load(lanes_d& v, const float* p) {
  lanes_f f;
  std::memcpy(&f, p, sizeof f);
  v = __builtin_convertvector(f, lanes_d);
}

template <class T>
NMATH_INLINE void dots_body(const T* u, const T* v, int64_t n, double* uv, double* uu, double* vv) {
  lanes_d a, b, c, x, y;
  load(a, uv), load(b, uu), load(c, vv);
  for (int64_t i = 0; i < n; i += kLanes) {
    load(x, u + i), load(y, v + i);
    a += x * y;
    b += x * x;
    c += y * y;
  }
  std::memcpy(uv, &a, sizeof a), std::memcpy(uu, &b, sizeof b), std::memcpy(vv, &c, sizeof c);
}

template <class T>
NMATH_INLINE void sqdiff_body(const T* u, const T* v, int64_t n, double* acc) {
  lanes_d a, x, y;
  load(a, acc);
  for (int64_t i = 0; i < n; i += kLanes) {
    load(x, u + i), load(y, v + i);
    lanes_d d = x - y;
    a += d * d;
  }
  std::memcpy(acc, &a, sizeof a);
}

// Comparisons on vectors of all kLanes lanes make GCC 12 fail, so this one takes the lanes
// four at a time, with masks: a lane that is not taken adds +0.
typedef double quad_d __attribute__((vector_size(4 * sizeof(double))));
typedef float quad_f __attribute__((vector_size(4 * sizeof(float))));
typedef int64_t quad_i __attribute__((vector_size(4 * sizeof(int64_t))));

NMATH_INLINE void load(quad_d& v, const double* p) { std::memcpy(&v, p, sizeof v); }
NMATH_INLINE void load(quad_d& v, const float* p) {
  quad_f f;
  std::memcpy(&f, p, sizeof f);
  v = __builtin_convertvector(f, quad_d);
}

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

// One table per target: each entry a wrapper compiled for that target around the body.
#define NMATH_LOOPS(ns, attr, label)                                                                                \
  namespace ns {                                                                                                   \
  attr void fake_span(const float* in, float* out, int64_t n, float s, float z, FakeParams p) {                   \
    fake_span_body(in, out, n, s, z, p);                                                                           \
  }                                                                                                                \
  attr void fake_each(const float* in, float* out, int64_t n, const float* s, const float* z, FakeParams p) {     \
    fake_each_body(in, out, n, s, z, p);                                                                           \
  }                                                                                                                \
  attr void round_fp16(const float* in, float* out, int64_t n) { round_body<round_fp16_fn>(in, out, n); }         \
  attr void round_bf16(const float* in, float* out, int64_t n) { round_body<round_bf16_fn>(in, out, n); }         \
  attr void round_tf32(const float* in, float* out, int64_t n) { round_body<round_tf32_fn>(in, out, n); }         \
  attr void dots_ff(const float* u, const float* v, int64_t n, double* uv, double* uu, double* vv) {              \
    dots_body(u, v, n, uv, uu, vv);                                                                                \
  }                                                                                                                \
  attr void dots_dd(const double* u, const double* v, int64_t n, double* uv, double* uu, double* vv) {            \
    dots_body(u, v, n, uv, uu, vv);                                                                                \
  }                                                                                                                \
  attr void sqdiff_ff(const float* u, const float* v, int64_t n, double* acc) { sqdiff_body(u, v, n, acc); }      \
  attr void sqdiff_dd(const double* u, const double* v, int64_t n, double* acc) { sqdiff_body(u, v, n, acc); }    \
  attr void pos_neg_f(const float* x, int64_t n, double* pos, double* neg) { pos_neg_body(x, n, pos, neg); }      \
  attr void pos_neg_d(const double* x, int64_t n, double* pos, double* neg) { pos_neg_body(x, n, pos, neg); }     \
  const Loops table{label,     fake_span, fake_each, round_fp16, round_bf16, round_tf32,                           \
                    dots_ff,   dots_dd,   sqdiff_ff, sqdiff_dd,  pos_neg_f,  pos_neg_d};                           \
  }

NMATH_LOOPS(baseline, , "baseline")
#if defined(__x86_64__)
NMATH_LOOPS(avx2, __attribute__((target("avx2"))), "avx2")
NMATH_LOOPS(avx512, __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))), "avx512")
#endif
#undef NMATH_LOOPS

const Loops& pick() {
  // The one place the switch is read: tests run every kernel on both paths with it.
  const char* force = std::getenv("VEXO_NMATH_BASELINE");
  if (force && std::strcmp(force, "1") == 0) return baseline::table;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
    return avx512::table;
  if (__builtin_cpu_supports("avx2")) return avx2::table;
#endif
  return baseline::table;
}

}  // namespace

const Loops& loops() {
  static const Loops& chosen = pick();
  return chosen;
}

}  // namespace nmath_loops
