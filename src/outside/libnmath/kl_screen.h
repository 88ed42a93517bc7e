// A quick estimate of one KL window's divergence, for a bound on how far it may lie from the
// value the exact search computes. calc_kl takes the exact log of every entry of a window
// only where the estimates cannot rule the window out; the windows they rule out are
// provably larger than the smallest one, so the choice and its divergence are the exact
// search's.
#pragma once

#include <cstdint>

namespace nmath_kl {

// Entries and factors outside [kTiny, kHuge] are left to the exact search: within it no
// step of either computation overflows or underflows.
constexpr double kTiny = 1e-60;
constexpr double kHuge = 1e60;
// The estimate's log is off by less than kLogError * (1 + |ln t|) for a normal positive t.
constexpr double kLogError = 1e-11;

// Sum over k < n of a_k ln t_k, with p_k = x[k] == 0 ? eps : x[k] - eps1 (the smoothing),
// a_k = p_k * inv_sp and t_k = p_k * c[k]. Every p_k and c[k] must lie in [kTiny, kHuge].
double term_sum(const double* x, const double* c, int64_t n, double eps, double eps1, double inv_sp);

}  // namespace nmath_kl
