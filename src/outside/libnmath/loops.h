// The hot loops of the numeric kernels: plain scalar C++ that the compiler vectorises, built
// once per instruction set (loops.cpp) and picked at run time. Every loop computes exactly the
// same values on every instruction set: no reciprocal for a division, no fused multiply-add
// (the library is compiled without contraction), ties to even, and the same order of
// additions, so a result never depends on the machine it is computed on.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace nmath_loops {

#define NMATH_INLINE inline __attribute__((always_inline))

// Partial sums of the measures: term k of a stream goes to lane k % kLanes and each lane
// adds in stream order. Fixed, so the vector and the scalar loops sum alike.
constexpr int kLanes = 16;

struct FakeParams {
  float lo, hi;
};

// --- One element. Branch-free (selects on masks), so that the loops vectorise even on the
// baseline instruction set; the kernels' strided paths call the same functions.

NMATH_INLINE uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}
NMATH_INLINE float float_of(uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}
NMATH_INLINE uint32_t select(bool c, uint32_t a, uint32_t b) {
  uint32_t m = -static_cast<uint32_t>(c);
  return (a & m) | (b & ~m);
}

// Ties-to-even rounding to an integer with the addition trick, exact for |r| < 2^23 (all
// larger binary32 values are integers already); NaN and infinities pass unchanged.
NMATH_INLINE float rint_even(float r) {
  constexpr float big = 8388608.0f;
  float a = std::fabs(r);
  float y = std::copysign((a + big) - big, r);
  return float_of(select(a < big, bits_of(y), bits_of(r)));
}

// (clamp(rint(x / s) + z, lo, hi) - z) * s. The comparisons in this operand order keep a
// NaN code NaN, as a clip does.
NMATH_INLINE float fake_one(float x, float s, float z, FakeParams p) {
  float q = rint_even(x / s) + z;
  q = q < p.lo ? p.lo : q;
  q = p.hi < q ? p.hi : q;
  return (q - z) * s;
}

// Drops the low `drop` fraction bits, to nearest with ties to even; a carry moves into the
// exponent (and up to infinity) as the format requires. NaN becomes a quiet NaN.
template <int drop>
NMATH_INLINE float round_fraction(float x) {
  constexpr uint32_t half = (1u << (drop - 1)) - 1u;
  constexpr uint32_t mask = ~((1u << drop) - 1u);
  uint32_t b = bits_of(x);
  uint32_t r = (b + half + ((b >> drop) & 1u)) & mask;
  return float_of(select((b & 0x7FFFFFFFu) > 0x7F800000u, b | 0x00400000u, r));
}

// The value a binary32 -> binary16 conversion gives, as binary32.
NMATH_INLINE float round_fp16(float x) {
  uint32_t b = bits_of(x), a = b & 0x7FFFFFFFu, sign = b & 0x80000000u;
  uint32_t r = bits_of(round_fraction<13>(x));
  // Below the smallest normal binary16 the spacing is 2^-24: scale, round, scale back
  // (each step exact in binary32).
  float m = rint_even(std::fabs(x) * 16777216.0f) * (1.0f / 16777216.0f);
  r = select(a < 0x38800000u, bits_of(m) | sign, r);
  r = select(a >= 0x477FF000u, sign | 0x7F800000u, r);  // 65520 and up overflow
  r = select(a > 0x7F800000u, b | 0x00400000u, r);
  return float_of(r);
}

// The terms of the measures, in double.
NMATH_INLINE void dots_one(double x, double y, double& uv, double& uu, double& vv) {
  uv += x * y;
  uu += x * x;
  vv += y * y;
}
NMATH_INLINE void sqdiff_one(double x, double y, double& acc) {
  double d = x - y;
  acc += d * d;
}
// NaN and zeros add nothing to either sum.
NMATH_INLINE void pos_neg_one(double x, double& pos, double& neg) {
  pos += x > 0 ? x : 0.0;
  neg += x < 0 ? x : 0.0;
}

// One table of loops per instruction set. Loops over measures take a count that is a
// multiple of kLanes and add into lanes[kLanes] (per sum) from lane 0.
struct Loops {
  const char* name;
  // out = fake(in) under one scale and zero point / under one per element.
  void (*fake_span)(const float* in, float* out, int64_t n, float s, float z, FakeParams p);
  void (*fake_each)(const float* in, float* out, int64_t n, const float* s, const float* z, FakeParams p);
  void (*round_fp16)(const float* in, float* out, int64_t n);
  void (*round_bf16)(const float* in, float* out, int64_t n);
  void (*round_tf32)(const float* in, float* out, int64_t n);
  // uv, uu, vv of the cosine.
  void (*dots_ff)(const float* u, const float* v, int64_t n, double* uv, double* uu, double* vv);
  void (*dots_dd)(const double* u, const double* v, int64_t n, double* uv, double* uu, double* vv);
  // Sum of (u - v)^2.
  void (*sqdiff_ff)(const float* u, const float* v, int64_t n, double* acc);
  void (*sqdiff_dd)(const double* u, const double* v, int64_t n, double* acc);
  // Sums of the positive and of the negative elements.
  void (*pos_neg_f)(const float* x, int64_t n, double* pos, double* neg);
  void (*pos_neg_d)(const double* x, int64_t n, double* pos, double* neg);
};

// The table for this CPU, chosen at the first call: the widest instruction set the CPU
// has, or the narrower road VEXO_NMATH_ROAD names ("baseline" also when VEXO_NMATH_BASELINE
// is "1").
const Loops& loops();

// The one place the road switches are read (by the table above and by other code that keeps
// roads of its own): 0 for "baseline", 1 for "avx2", 2 for the widest (no switch, "avx512").
// VEXO_NMATH_ROAD names a road so that one machine can run and benchmark each road it has;
// VEXO_NMATH_BASELINE=1 is the older name for "baseline".
inline int wanted_road() {
  const char* road = std::getenv("VEXO_NMATH_ROAD");
  const char* force = std::getenv("VEXO_NMATH_BASELINE");
  if ((road && std::strcmp(road, "baseline") == 0) || (force && std::strcmp(force, "1") == 0)) return 0;
  return road && std::strcmp(road, "avx2") == 0 ? 1 : 2;
}

}  // namespace nmath_loops
