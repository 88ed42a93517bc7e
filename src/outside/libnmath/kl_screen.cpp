// The estimate of kl_screen.h four entries at a time, built for the portable road and for
// AVX2 (which the AVX-512 road takes too), chosen by the road the other loops run on.
#include "outside/libnmath/kl_screen.h"

#include <cstring>

#include "outside/libnmath/loops.h"

namespace nmath_kl {
namespace {

typedef double quad_d __attribute__((vector_size(4 * sizeof(double))));
typedef float quad_f __attribute__((vector_size(4 * sizeof(float))));
typedef int64_t quad_i __attribute__((vector_size(4 * sizeof(int64_t))));
typedef uint64_t quad_u __attribute__((vector_size(4 * sizeof(uint64_t))));

constexpr double kSqrt2 = 1.4142135623730951;
// ln 2 in two parts; the first has its low bits clear, so e * kLn2Hi is exact for |e| < 2^11.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;

// ln x = e ln 2 + ln m with x = 2^e m, m in [sqrt(1/2), sqrt(2)); ln m = 2 atanh(s) with
// s = (m - 1) / (m + 1), |s| < 0.1716, as its series up to s^13 (what is left out stays
// below 5e-13). Only positive normal lanes are meaningful. Vectors cross the helpers by
// reference: by value they would change the calling convention between instruction sets.
NMATH_INLINE void log_quad(const quad_d& x, quad_d& out) {
  const quad_u bits = (quad_u)x;
  quad_d m = (quad_d)((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
  const quad_i over = m > kSqrt2;
  m = over ? m * 0.5 : m;
  // The biased exponent (0..2047) as a double: 2^52 + it, less 2^52.
  const quad_d biased = (quad_d)((bits >> 52) | 0x4330000000000000ULL) - 4503599627370496.0;
  const quad_d one = {1.0, 1.0, 1.0, 1.0};
  const quad_d e = (biased - 1023.0) + (quad_d)(over & (quad_i)one);
  const quad_d f = m - 1.0;
  // s through a float32 quotient and a Newton step (to about 2^-46): the double divider
  // would take longer than the rest of the log.
  const quad_d d = f + 2.0;
  const quad_f y32 = 1.0f / __builtin_convertvector(d, quad_f);
  quad_d y = __builtin_convertvector(y32, quad_d);
  y = y * (2.0 - d * y);
  const quad_d s = f * y;
  const quad_d z = s * s, z2 = z * z;
  // 2/3 + 2/5 z + ... + 2/13 z^5, in halves.
  const quad_d r = ((z * (2.0 / 5) + 2.0 / 3) + z2 * (z * (2.0 / 9) + 2.0 / 7)) +
                   (z2 * z2) * (z * (2.0 / 13) + 2.0 / 11);
  const quad_d ln_m = (s + s) + s * (z * r);
  out = e * kLn2Hi + (e * kLn2Lo + ln_m);
}

// acc += a_k ln t_k on four entries; a lane off in `take` adds +0.
NMATH_INLINE void term_quad(const double* x, const double* c, const quad_i& take, double eps, double eps1,
                            double inv_sp, quad_d& acc) {
  quad_d xv, cv;
  std::memcpy(&xv, x, sizeof xv);
  std::memcpy(&cv, c, sizeof cv);
  const quad_d eps_v = {eps, eps, eps, eps};
  const quad_d p = xv == 0 ? eps_v : xv - eps1;
  const quad_d a = (quad_d)((quad_i)(p * inv_sp) & take);
  quad_d ln_t;
  log_quad(p * cv, ln_t);
  acc += a * ln_t;
}

NMATH_INLINE double term_sum_body(const double* x, const double* c, int64_t n, double eps, double eps1,
                                  double inv_sp) {
  // Two quads at a time into sums of their own: the log's chain of operations is long.
  quad_d acc = {}, acc2 = {};
  const quad_i all = {-1, -1, -1, -1};
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    term_quad(x + k, c + k, all, eps, eps1, inv_sp, acc);
    term_quad(x + k + 4, c + k + 4, all, eps, eps1, inv_sp, acc2);
  }
  acc += acc2;
  for (; k + 4 <= n; k += 4) term_quad(x + k, c + k, all, eps, eps1, inv_sp, acc);
  if (k < n) {
    // The last few entries, the others of the quad taken as 1 (a log of 1, times 0).
    double xt[4] = {1, 1, 1, 1}, ct[4] = {1, 1, 1, 1};
    quad_i take = {};
    for (int j = 0; k + j < n; ++j) xt[j] = x[k + j], ct[j] = c[k + j], take[j] = -1;
    term_quad(xt, ct, take, eps, eps1, inv_sp, acc);
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

double term_sum_portable(const double* x, const double* c, int64_t n, double eps, double eps1, double inv_sp) {
  return term_sum_body(x, c, n, eps, eps1, inv_sp);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) double term_sum_avx2(const double* x, const double* c, int64_t n, double eps,
                                                     double eps1, double inv_sp) {
  return term_sum_body(x, c, n, eps, eps1, inv_sp);
}
#endif

using TermSumFn = double (*)(const double*, const double*, int64_t, double, double, double);

TermSumFn pick() {
#if defined(__x86_64__)
  if (std::strcmp(nmath_loops::loops().name, "baseline") != 0) return term_sum_avx2;
#endif
  return term_sum_portable;
}

}  // namespace

double term_sum(const double* x, const double* c, int64_t n, double eps, double eps1, double inv_sp) {
  static const TermSumFn fn = pick();
  return fn(x, c, n, eps, eps1, inv_sp);
}

}  // namespace nmath_kl
