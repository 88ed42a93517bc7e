// The numeric kernels behind the C interface of nmath.h. Every kernel validates its
// descriptors before touching memory, honours byte strides, and reads or writes only
// inside the arrays its descriptors describe. Offsets are computed in 64 bits.
#include "outside/libnmath/nmath.h"

#include "outside/libnmath/kl_screen.h"
#include "outside/libnmath/loops.h"
#include "common/run_parts.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

using nmath_loops::FakeParams;
using nmath_loops::kLanes;
using nmath_loops::loops;

constexpr int64_t kParallelMin = 1 << 20;  // below this, threads cost more than they save

// The cores this process may run on (a CPU mask or a container limit counts), not the
// machine's: threads beyond them only queue.
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

int thread_count(int64_t n) {
  if (n < kParallelMin) return 1;
  static const unsigned hw = usable_cores();
  int64_t by_work = n / (kParallelMin / 4);
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>({by_work, hw ? hw : 1, 16})));
}

// Runs body(begin, end) over [0, n) split into contiguous chunks, one per thread: k
// threads, or as many as n elements of work are worth.
template <class F>
void parallel_for(int64_t n, F body, int k = 0) {
  if (k == 0) k = thread_count(n);
  k = static_cast<int>(std::min<int64_t>(k, n));
  if (k <= 1) {
    body(int64_t{0}, n);
    return;
  }
  const int64_t chunk = (n + k - 1) / k;
  vexo::run_parts(k, [&](int64_t t) {
    const int64_t b = std::min(n, t * chunk);
    body(b, std::min(n, b + chunk));
  });
}

size_t item_size(int dtype) {
  switch (dtype) {
    case NMATH_FLOAT32: return 4;
    case NMATH_FLOAT64: return 8;
    default: return 0;
  }
}

bool is_float(const ArrayC* a) { return item_size(a->dtype) != 0; }

// A descriptor that is internally consistent: rank in range, non-negative extents whose
// product is the element count, and a data address whenever there are elements.
bool valid(const ArrayC* a) {
  if (!a || a->ndim < 0 || a->ndim > NMATH_MAX_DIMS) return false;
  int64_t n = 1;
  for (int i = 0; i < a->ndim; ++i) {
    if (a->shape[i] < 0) return false;
    n *= a->shape[i];
    if (n > std::numeric_limits<int32_t>::max()) return false;
  }
  return n == a->size && (n == 0 || a->ptr != nullptr);
}

bool c_contiguous(const ArrayC* a) {
  int64_t expect = static_cast<int64_t>(item_size(a->dtype));
  for (int i = a->ndim - 1; i >= 0; --i) {
    if (a->shape[i] != 1 && a->strides[i] != expect) return false;
    expect *= a->shape[i];
  }
  return true;
}

bool same_shape(const ArrayC* a, const ArrayC* b) {
  if (a->ndim != b->ndim) return false;
  for (int i = 0; i < a->ndim; ++i)
    if (a->shape[i] != b->shape[i]) return false;
  return true;
}

// Byte offsets of the elements in C order, found by a counter over the extents.
class Walker {
 public:
  explicit Walker(const ArrayC* a) : a_(a) {}
  template <class F>
  void each(F f) const {
    if (a_->size == 0) return;
    int nd = a_->ndim;
    int64_t idx[NMATH_MAX_DIMS] = {};
    int64_t off = 0;
    for (int64_t k = 0; k < a_->size; ++k) {
      f(k, off);
      for (int d = nd - 1; d >= 0; --d) {
        off += a_->strides[d];
        if (++idx[d] < a_->shape[d]) break;
        off -= static_cast<int64_t>(a_->strides[d]) * a_->shape[d];
        idx[d] = 0;
      }
    }
  }

 private:
  const ArrayC* a_;
};

// Elements [start, start + n) in C order, as doubles, into out.
void gather(const ArrayC* a, int64_t start, int64_t n, double* out) {
  int nd = a->ndim;
  int64_t idx[NMATH_MAX_DIMS] = {};
  int64_t off = 0, rem = start;
  for (int d = nd - 1; d >= 0; --d) {
    idx[d] = rem % a->shape[d];
    rem /= a->shape[d];
    off += idx[d] * a->strides[d];
  }
  const char* base = static_cast<const char*>(a->ptr);
  for (int64_t k = 0; k < n; ++k) {
    if (a->dtype == NMATH_FLOAT32) {
      float x;
      std::memcpy(&x, base + off, 4);
      out[k] = x;
    } else {
      std::memcpy(&out[k], base + off, 8);
    }
    for (int d = nd - 1; d >= 0; --d) {
      off += a->strides[d];
      if (++idx[d] < a->shape[d]) break;
      off -= static_cast<int64_t>(a->strides[d]) * a->shape[d];
      idx[d] = 0;
    }
  }
}

std::vector<double> to_doubles(const ArrayC* a) {
  std::vector<double> out(static_cast<size_t>(a->size));
  if (a->size) gather(a, 0, a->size, out.data());
  return out;
}

// --- Sums of the measures. A stream of terms is cut into blocks of kBlock terms; within a
// block, term k adds into lane k % kLanes; a block's total is its lanes added in order, and
// the result the block totals added in order. Threads take whole blocks, so the result is
// the same on any number of cores and on any instruction set.

constexpr int64_t kBlock = 1 << 16;

template <int K>
struct Sums {
  double lane[K][kLanes] = {};
  int64_t count = 0;  // terms in the current block
  double grand[K] = {};

  void close() {
    for (int k = 0; k < K; ++k) {
      double t = 0;
      for (int j = 0; j < kLanes; ++j) t += lane[k][j];
      grand[k] += t;
      std::fill(lane[k], lane[k] + kLanes, 0.0);
    }
    count = 0;
  }
};

// Feeds terms [0, n) of a piece: one(i, lane) adds term i into a lane, span(i, len) adds
// len terms (a multiple of kLanes) from lane 0 on.
template <int K, class One, class Span>
void feed(Sums<K>& s, int64_t n, One one, Span span) {
  int64_t i = 0;
  while (i < n) {
    int64_t end = i + std::min(n - i, kBlock - s.count);
    for (; i < end && s.count % kLanes; ++i, ++s.count) one(i, static_cast<int>(s.count % kLanes));
    int64_t body = (end - i) / kLanes * kLanes;
    if (body) {
      span(i, body);
      i += body;
      s.count += body;
    }
    for (; i < end; ++i, ++s.count) one(i, static_cast<int>(s.count % kLanes));
    if (s.count == kBlock) s.close();
  }
}

// The K sums over all n terms of the stream, where fill(s, b, e) feeds terms [b, e).
// Blocks are split over threads when the stream is large.
template <int K, class Fill>
std::array<double, K> block_sums(int64_t n, Fill fill) {
  int64_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::array<double, K>> totals(static_cast<size_t>(blocks));
  parallel_for(
      blocks,
      [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
          Sums<K> s;
          fill(s, b * kBlock, std::min(n, (b + 1) * kBlock));
          s.close();
          std::copy(s.grand, s.grand + K, totals[static_cast<size_t>(b)].begin());
        }
      },
      thread_count(n));
  std::array<double, K> out{};
  for (const auto& t : totals)
    for (int k = 0; k < K; ++k) out[k] += t[k];
  return out;
}

// Whether two arrays can be read straight from memory: contiguous, of one type.
bool direct_pair(const ArrayC* u, const ArrayC* v) {
  return u->dtype == v->dtype && c_contiguous(u) && c_contiguous(v);
}

// Feeds terms [b, e) of two arrays: straight from memory when direct_pair, else through
// double buffers. vec_f / vec_d are the vector loops, one the term.
template <int K, class VecF, class VecD, class One>
void feed_pair(Sums<K>& s, const ArrayC* u, const ArrayC* v, bool direct, int64_t b, int64_t e, VecF vec_f,
               VecD vec_d, One one) {
  if (direct) {
    if (u->dtype == NMATH_FLOAT32) {
      const float* x = static_cast<const float*>(u->ptr) + b;
      const float* y = static_cast<const float*>(v->ptr) + b;
      feed(
          s, e - b, [&](int64_t i, int j) { one(s, x[i], y[i], j); },
          [&](int64_t i, int64_t n) { vec_f(s, x + i, y + i, n); });
    } else {
      const double* x = static_cast<const double*>(u->ptr) + b;
      const double* y = static_cast<const double*>(v->ptr) + b;
      feed(
          s, e - b, [&](int64_t i, int j) { one(s, x[i], y[i], j); },
          [&](int64_t i, int64_t n) { vec_d(s, x + i, y + i, n); });
    }
    return;
  }
  constexpr int64_t kChunk = 4096;
  thread_local std::vector<double> x(kChunk), y(kChunk);
  for (int64_t c = b; c < e; c += kChunk) {
    int64_t n = std::min(kChunk, e - c);
    gather(u, c, n, x.data());
    gather(v, c, n, y.data());
    const double* xp = x.data();
    const double* yp = y.data();
    feed(
        s, n, [&](int64_t i, int j) { one(s, xp[i], yp[i], j); },
        [&](int64_t i, int64_t m) { vec_d(s, xp + i, yp + i, m); });
  }
}

// The squared differences of u and v, fed into one sum.
void feed_sqdiff(Sums<1>& s, const ArrayC* u, const ArrayC* v, bool direct, int64_t b, int64_t e) {
  feed_pair(
      s, u, v, direct, b, e,
      [](Sums<1>& t, const float* x, const float* y, int64_t n) { loops().sqdiff_ff(x, y, n, t.lane[0]); },
      [](Sums<1>& t, const double* x, const double* y, int64_t n) { loops().sqdiff_dd(x, y, n, t.lane[0]); },
      [](Sums<1>& t, double x, double y, int j) { nmath_loops::sqdiff_one(x, y, t.lane[0][j]); });
}

// --- Reduced-precision rounding.

using RoundLoop = void (*nmath_loops::Loops::*)(const float*, float*, int64_t);

template <RoundLoop loop, float (*Round)(float)>
int round_kernel(const ArrayC* t, ArrayC* ret) {
  if (!valid(t) || !valid(ret) || !same_shape(t, ret)) return NMATH_ESHAPE;
  if (t->dtype != NMATH_FLOAT32 || ret->dtype != NMATH_FLOAT32) return NMATH_EDTYPE;
  if (c_contiguous(t) && c_contiguous(ret)) {
    const float* in = static_cast<const float*>(t->ptr);
    float* out = static_cast<float*>(ret->ptr);
    auto fn = loops().*loop;
    parallel_for(t->size, [=](int64_t b, int64_t e) { fn(in + b, out + b, e - b); });
    return NMATH_OK;
  }
  std::vector<int64_t> out_off(static_cast<size_t>(ret->size));
  Walker(ret).each([&](int64_t k, int64_t off) { out_off[static_cast<size_t>(k)] = off; });
  const char* in = static_cast<const char*>(t->ptr);
  char* out = static_cast<char*>(ret->ptr);
  Walker(t).each([&](int64_t k, int64_t off) {
    float x;
    std::memcpy(&x, in + off, 4);
    float y = Round(x);
    std::memcpy(out + out_off[static_cast<size_t>(k)], &y, 4);
  });
  return NMATH_OK;
}

float round_fp16(float x) { return nmath_loops::round_fp16(x); }
float round_bf16(float x) { return nmath_loops::round_fraction<16>(x); }
float round_tf32(float x) { return nmath_loops::round_fraction<13>(x); }

// Byte strides of `scale` laid over the tensor's axes: aligned at the last axis, 0 where
// the scale has extent 1 or no axis. False when the shapes do not broadcast.
bool broadcast_strides(const ArrayC* t, const ArrayC* s, int64_t out[NMATH_MAX_DIMS]) {
  if (s->ndim > t->ndim) {
    for (int i = 0; i < s->ndim - t->ndim; ++i)
      if (s->shape[i] != 1) return false;
  }
  for (int d = 0; d < t->ndim; ++d) {
    int sd = d - (t->ndim - s->ndim);
    out[d] = 0;
    if (sd < 0) continue;
    if (s->shape[sd] == t->shape[d]) out[d] = t->shape[d] == 1 ? 0 : s->strides[sd];
    else if (s->shape[sd] != 1) return false;
  }
  return true;
}

}  // namespace

extern "C" {

double cosine(const ArrayC* u, const ArrayC* v) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!valid(u) || !valid(v) || u->size != v->size || !is_float(u) || !is_float(v)) return nan;
  const bool direct = direct_pair(u, v);
  auto sums = block_sums<3>(u->size, [&](Sums<3>& s, int64_t b, int64_t e) {
    feed_pair(
        s, u, v, direct, b, e,
        [](Sums<3>& t, const float* x, const float* y, int64_t n) {
          loops().dots_ff(x, y, n, t.lane[0], t.lane[1], t.lane[2]);
        },
        [](Sums<3>& t, const double* x, const double* y, int64_t n) {
          loops().dots_dd(x, y, n, t.lane[0], t.lane[1], t.lane[2]);
        },
        [](Sums<3>& t, double x, double y, int j) {
          nmath_loops::dots_one(x, y, t.lane[0][j], t.lane[1][j], t.lane[2][j]);
        });
  });
  return sums[0] / (std::sqrt(sums[1]) * std::sqrt(sums[2]));
}

double mean_squared_error(const ArrayC* u, const ArrayC* v) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!valid(u) || !valid(v) || u->size != v->size || !is_float(u) || !is_float(v)) return nan;
  const bool direct = direct_pair(u, v);
  auto sums = block_sums<1>(u->size, [&](Sums<1>& s, int64_t b, int64_t e) { feed_sqdiff(s, u, v, direct, b, e); });
  return sums[0] / static_cast<double>(u->size);
}

int mean_squared_error_channel(const ArrayC* u, const ArrayC* v, ArrayC* ret) {
  if (!valid(u) || !valid(v) || !valid(ret) || !same_shape(u, v) || u->ndim < 1) return NMATH_ESHAPE;
  if (!is_float(u) || !is_float(v) || ret->dtype != NMATH_FLOAT64) return NMATH_EDTYPE;
  int axis = u->ndim == 4 ? 1 : 0;
  int64_t channels = u->shape[axis];
  if (ret->ndim != 1 || ret->size != channels) return NMATH_ESHAPE;
  // Channel c is the runs of `inner` elements at flat index (o * channels + c) * inner,
  // taken in C order as one stream.
  int64_t inner = 1, outer = 1;
  for (int d = axis + 1; d < u->ndim; ++d) inner *= u->shape[d];
  for (int d = 0; d < axis; ++d) outer *= u->shape[d];
  int64_t per_channel = outer * inner;
  const bool direct = direct_pair(u, v);
  char* out = static_cast<char*>(ret->ptr);
  parallel_for(
      channels,
      [&](int64_t c0, int64_t c1) {
        // Memory order, each channel's sum fed with its runs as they come.
        std::vector<Sums<1>> sums(static_cast<size_t>(c1 - c0));
        for (int64_t o = 0; o < outer; ++o)
          for (int64_t c = c0; c < c1; ++c) {
            int64_t b = (o * channels + c) * inner;
            feed_sqdiff(sums[static_cast<size_t>(c - c0)], u, v, direct, b, b + inner);
          }
        for (int64_t c = c0; c < c1; ++c) {
          Sums<1>& s = sums[static_cast<size_t>(c - c0)];
          s.close();
          double m = s.grand[0] / static_cast<double>(per_channel);
          std::memcpy(out + c * ret->strides[0], &m, 8);
        }
      },
      thread_count(u->size));
  return NMATH_OK;
}

int fake(const ArrayC* tensor, const ArrayC* scale, const ArrayC* zp, int d_min, int d_max, ArrayC* ret) {
  if (!valid(tensor) || !valid(scale) || !valid(zp) || !valid(ret)) return NMATH_ESHAPE;
  if (tensor->dtype != NMATH_FLOAT32 || scale->dtype != NMATH_FLOAT32 || zp->dtype != NMATH_FLOAT32 ||
      ret->dtype != NMATH_FLOAT32)
    return NMATH_EDTYPE;
  if (!same_shape(tensor, ret) || !same_shape(scale, zp) || scale->size == 0) return NMATH_ESHAPE;
  if (d_min > d_max) return NMATH_EARG;
  int64_t s_str[NMATH_MAX_DIMS], z_str[NMATH_MAX_DIMS];
  if (!broadcast_strides(tensor, scale, s_str) || !broadcast_strides(tensor, zp, z_str)) return NMATH_ESHAPE;
  if (tensor->size == 0) return NMATH_OK;
  // The clamp bounds as the code's type holds them (2147483647 becomes 2^31 in binary32).
  FakeParams p{static_cast<float>(d_min), static_cast<float>(d_max)};
  const char* sb = static_cast<const char*>(scale->ptr);
  const char* zb = static_cast<const char*>(zp->ptr);

  // Trailing axes over which scale and zp stay the same and tensor and result lie
  // contiguously form blocks that take the vector loop (the whole tensor per tensor, one
  // block per channel for a (C, 1, 1, 1) scale).
  const int nd0 = tensor->ndim;
  int64_t block = 1;
  int first = nd0;
  {
    int64_t expect = 4;
    while (first > 0) {
      int d = first - 1;
      bool flat = tensor->shape[d] == 1 ||
                  (s_str[d] == 0 && z_str[d] == 0 && tensor->strides[d] == expect && ret->strides[d] == expect);
      if (!flat) break;
      block *= tensor->shape[d];
      expect *= tensor->shape[d];
      --first;
    }
  }
  if (block >= 16) {
    const char* tb0 = static_cast<const char*>(tensor->ptr);
    char* rb0 = static_cast<char*>(ret->ptr);
    auto block_at = [&](int64_t r, int64_t& to, int64_t& ro, int64_t& so, int64_t& zo) {
      to = ro = so = zo = 0;
      for (int d = first - 1; d >= 0; --d) {
        int64_t i = r % tensor->shape[d];
        r /= tensor->shape[d];
        to += i * tensor->strides[d];
        ro += i * ret->strides[d];
        so += i * s_str[d];
        zo += i * z_str[d];
      }
    };
    // Split by element count, cutting blocks where a chunk ends.
    parallel_for(tensor->size, [&](int64_t b, int64_t e) {
      while (b < e) {
        int64_t r = b / block, in_block = b % block, n = std::min(e - b, block - in_block);
        int64_t to, ro, so, zo;
        block_at(r, to, ro, so, zo);
        float sv, zv;
        std::memcpy(&sv, sb + so, 4);
        std::memcpy(&zv, zb + zo, 4);
        loops().fake_span(reinterpret_cast<const float*>(tb0 + to) + in_block,
                          reinterpret_cast<float*>(rb0 + ro) + in_block, n, sv, zv, p);
        b += n;
      }
    });
    return NMATH_OK;
  }

  // General case: rows along the last axis, split over threads by row.
  int nd = tensor->ndim;
  int64_t row = nd ? tensor->shape[nd - 1] : 1;
  int64_t rows = row ? tensor->size / row : 0;
  const char* tb = static_cast<const char*>(tensor->ptr);
  char* rb = static_cast<char*>(ret->ptr);
  int64_t t_last = nd ? tensor->strides[nd - 1] : 0, r_last = nd ? ret->strides[nd - 1] : 0;
  int64_t s_last = nd ? s_str[nd - 1] : 0, z_last = nd ? z_str[nd - 1] : 0;
  parallel_for(rows * row, [&](int64_t b, int64_t e) {
    int64_t rb_row = (b + row - 1) / row, re_row = (e + row - 1) / row;
    for (int64_t r = rb_row; r < re_row; ++r) {
      // Offsets of the row's first element, from its multi-index over the outer axes.
      int64_t to = 0, ro = 0, so = 0, zo = 0, rem = r;
      for (int d = nd - 2; d >= 0; --d) {
        int64_t i = rem % tensor->shape[d];
        rem /= tensor->shape[d];
        to += i * tensor->strides[d];
        ro += i * ret->strides[d];
        so += i * s_str[d];
        zo += i * z_str[d];
      }
      // Contiguous rows with a scale per element (scales along the last axis) or one per
      // row take the vector loops.
      if (t_last == 4 && r_last == 4) {
        const float* x = reinterpret_cast<const float*>(tb + to);
        float* y = reinterpret_cast<float*>(rb + ro);
        if (s_last == 4 && z_last == 4) {
          loops().fake_each(x, y, row, reinterpret_cast<const float*>(sb + so), reinterpret_cast<const float*>(zb + zo),
                            p);
          continue;
        }
        if (s_last == 0 && z_last == 0) {
          float sv, zv;
          std::memcpy(&sv, sb + so, 4);
          std::memcpy(&zv, zb + zo, 4);
          loops().fake_span(x, y, row, sv, zv, p);
          continue;
        }
      }
      for (int64_t j = 0; j < row; ++j) {
        float x, s, z;
        std::memcpy(&x, tb + to + j * t_last, 4);
        std::memcpy(&s, sb + so + j * s_last, 4);
        std::memcpy(&z, zb + zo + j * z_last, 4);
        float y = nmath_loops::fake_one(x, s, z, p);
        std::memcpy(rb + ro + j * r_last, &y, 4);
      }
    }
  });
  return NMATH_OK;
}

int fake_fp16(const ArrayC* tensor, ArrayC* ret) {
  return round_kernel<&nmath_loops::Loops::round_fp16, round_fp16>(tensor, ret);
}
int fake_bfp16(const ArrayC* tensor, ArrayC* ret) {
  return round_kernel<&nmath_loops::Loops::round_bf16, round_bf16>(tensor, ret);
}
int fake_tfp32(const ArrayC* tensor, ArrayC* ret) {
  return round_kernel<&nmath_loops::Loops::round_tf32, round_tf32>(tensor, ret);
}

int exLocNorm(const ArrayC* tensor, int inWidth, int inHeight, int channels, int batch_size, float alpha, float beta,
              float bias, int local_size, ArrayC* ret) {
  if (!valid(tensor) || !valid(ret) || !same_shape(tensor, ret) || tensor->ndim != 4) return NMATH_ESHAPE;
  if (tensor->dtype != NMATH_FLOAT32 || ret->dtype != NMATH_FLOAT32) return NMATH_EDTYPE;
  if (tensor->shape[0] != batch_size || tensor->shape[1] != channels || tensor->shape[2] != inHeight ||
      tensor->shape[3] != inWidth)
    return NMATH_ESHAPE;
  if (local_size < 1) return NMATH_EARG;
  const int64_t H = inHeight, W = inWidth;
  // The window spans [h - before, h - before + local_size - 1]; centred for odd sizes,
  // one more row/column before the centre than after it for even sizes.
  const int64_t before = local_size / 2, after = local_size - 1 - before;
  const double coeff = static_cast<double>(alpha) / (static_cast<double>(local_size) * local_size);
  const char* in = static_cast<const char*>(tensor->ptr);
  char* out = static_cast<char*>(ret->ptr);
  auto at = [](const ArrayC* a, int64_t n, int64_t c, int64_t h, int64_t w) {
    return n * a->strides[0] + c * a->strides[1] + h * a->strides[2] + w * a->strides[3];
  };
  // Per plane: each row's window sums of squares, then each column's window sums of those.
  // Every sum adds up its own window only, so one huge, infinite or NaN element reaches the
  // outputs whose windows hold it and no other (a running-sum table would cancel).
  std::vector<double> rows(static_cast<size_t>(H * W)), sums(static_cast<size_t>(H * W));
  std::vector<float> plane(static_cast<size_t>(H * W));
  for (int64_t n = 0; n < batch_size; ++n)
    for (int64_t c = 0; c < channels; ++c) {
      for (int64_t h = 0; h < H; ++h)
        for (int64_t w = 0; w < W; ++w) std::memcpy(&plane[h * W + w], in + at(tensor, n, c, h, w), 4);
      for (int64_t h = 0; h < H; ++h)
        for (int64_t w = 0; w < W; ++w) {
          const int64_t w0 = std::max<int64_t>(0, w - before), w1 = std::min<int64_t>(W, w + after + 1);
          double s = 0;
          for (int64_t k = w0; k < w1; ++k) {
            const double x = plane[h * W + k];
            s += x * x;
          }
          rows[h * W + w] = s;
        }
      for (int64_t h = 0; h < H; ++h) {
        const int64_t h0 = std::max<int64_t>(0, h - before), h1 = std::min<int64_t>(H, h + after + 1);
        for (int64_t w = 0; w < W; ++w) {
          double s = 0;
          for (int64_t k = h0; k < h1; ++k) s += rows[k * W + w];
          sums[h * W + w] = s;
        }
      }
      for (int64_t h = 0; h < H; ++h)
        for (int64_t w = 0; w < W; ++w) {
          double y = plane[h * W + w] / std::pow(static_cast<double>(bias) + coeff * sums[h * W + w],
                                                 static_cast<double>(beta));
          float yf = static_cast<float>(y);
          std::memcpy(out + at(ret, n, c, h, w), &yf, 4);
        }
    }
  return NMATH_OK;
}

int savetxt(const char* path, const ArrayC* tensor) {
  if (!path || !valid(tensor)) return NMATH_ESHAPE;
  if (!is_float(tensor)) return NMATH_EDTYPE;
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return NMATH_EIO;
  // One value per line in the shortest text that reads back to the same value.
  std::vector<char> buf;
  buf.reserve(1 << 16);
  char num[64];
  bool ok = true;
  const char* base = static_cast<const char*>(tensor->ptr);
  Walker(tensor).each([&](int64_t, int64_t off) {
    std::to_chars_result r;
    if (tensor->dtype == NMATH_FLOAT32) {
      float x;
      std::memcpy(&x, base + off, 4);
      r = std::to_chars(num, num + sizeof num, x);
    } else {
      double x;
      std::memcpy(&x, base + off, 8);
      r = std::to_chars(num, num + sizeof num, x);
    }
    buf.insert(buf.end(), num, r.ptr);
    buf.push_back('\n');
    if (buf.size() > (1 << 16) - 128) {
      ok = ok && std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
      buf.clear();
    }
  });
  ok = ok && std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
  ok = (std::fclose(f) == 0) && ok;
  return ok ? NMATH_OK : NMATH_EIO;
}

int calc_kl(const ArrayC* distrib, int target_bin, ArrayC* ret) {
  // The two results are written along the first axis: a [1, 2] result has no second element there.
  if (!valid(distrib) || !valid(ret) || ret->size != 2 || ret->ndim != 1) return NMATH_ESHAPE;
  if (!is_float(distrib) || ret->dtype != NMATH_FLOAT32) return NMATH_EDTYPE;
  if (target_bin < 1) return NMATH_EARG;
  const int64_t length = distrib->size, tb = target_bin;
  if (length <= tb) return NMATH_ESHAPE;  // no clipping window to choose from
  std::vector<double> dist = to_doubles(distrib);
  // Suffix sums give every window's outlier mass; prefix sums every group's mass, and the
  // non-empty entries before each index every level's spread (a window changes only its
  // last entry, which no level's span reaches).
  std::vector<double> suffix(static_cast<size_t>(length + 1), 0.0), prefix(static_cast<size_t>(length + 1), 0.0);
  std::vector<int64_t> nonzero(static_cast<size_t>(length + 1), 0);
  for (int64_t i = length - 1; i >= 0; --i) suffix[i] = suffix[i + 1] + dist[i];
  for (int64_t i = 0; i < length; ++i) {
    prefix[i + 1] = prefix[i] + dist[i];
    nonzero[i + 1] = nonzero[i] + (dist[i] != 0 ? 1 : 0);
  }
  const int64_t windows = length - tb;
  std::vector<double> kl(static_cast<size_t>(windows));
  constexpr double eps = 0.0001;

  // Merge the window (without its outliers) into tb levels; the leftover entries that fill
  // no whole group join the last level. Each level is spread evenly over the non-empty
  // entries of its span; the last level's span stops one entry short. All levels but the
  // last depend only on the group size, which windows share tb at a time.
  struct Level {
    int64_t start, stop;
    float share;
  };
  struct Scratch {
    std::vector<double> p, q;
    std::vector<Level> levels;
    int64_t group = 0;  // the group size of the levels before the last one held in `levels`
    size_t head = 0;    // how many those are
  };
  auto add_level = [&](int64_t start, int64_t stop, double mass, std::vector<Level>& levels) {
    if (start >= stop) return;
    int64_t norm = nonzero[stop] - nonzero[start];
    if (norm == 0) return;
    levels.push_back(
        {start, stop, static_cast<float>(static_cast<double>(static_cast<int64_t>(mass)) / static_cast<double>(norm))});
  };
  auto levels_of = [&](int64_t threshold, Scratch& s) {
    const int64_t m = std::max<int64_t>(1, threshold / tb);
    if (s.group != m) {
      s.levels.clear();
      for (int64_t i = 0; i + 1 < tb; ++i) {
        int64_t start = i * m, end = std::min(threshold, start + m);
        add_level(start, std::min(start + m, threshold), prefix[end] - prefix[start], s.levels);
      }
      s.group = m;
      s.head = s.levels.size();
    }
    s.levels.resize(s.head);
    const int64_t start = (tb - 1) * m, end = std::min(threshold, start + m);
    double mass = prefix[end] - prefix[start];
    mass += prefix[threshold] - prefix[std::min(threshold, tb * m)];
    add_level(start, threshold - 1, mass, s.levels);
  };

  auto exact_window = [&](int64_t threshold, Scratch& s) {
    std::vector<double>& p = s.p;
    std::vector<double>& q = s.q;
    p.assign(dist.begin(), dist.begin() + threshold);
    p[threshold - 1] += suffix[threshold];
    q.assign(static_cast<size_t>(threshold), 0.0);
    levels_of(threshold, s);
    for (const Level& l : s.levels) std::fill(q.begin() + l.start, q.begin() + l.stop, static_cast<double>(l.share));
    // Smooth both (zeros get eps, the rest give it up evenly), normalise, divergence.
    auto smooth = [&](std::vector<double>& a) {
      int64_t zeros = 0;
      for (double x : a) zeros += x == 0;
      int64_t nonzeros = threshold - zeros;
      if (nonzeros == 0) return;
      double eps1 = eps * static_cast<double>(zeros) / static_cast<double>(nonzeros);
      for (double& x : a) x = x == 0 ? eps : x - eps1;
    };
    smooth(p);
    smooth(q);
    double sp = 0, sq = 0;
    for (int64_t k = 0; k < threshold; ++k) {
      sp += p[k];
      sq += q[k];
    }
    double d = 0;
    for (int64_t k = 0; k < threshold; ++k) {
      double pk = p[k] / sp;
      if (pk > 0) d += pk * std::log(pk / (q[k] / sq));
      else if (pk != 0 || std::isnan(pk)) d += std::numeric_limits<double>::quiet_NaN();
    }
    return d;
  };

  // A window's divergence estimated from the same smoothed entries with a quick log, and a
  // bound on its distance from exact_window's value: the rounding of either computation
  // (a few units of the last place per entry of the histogram, times the largest |ln t_k|
  // plus one, which bounds the sum of the terms' magnitudes) and the quick log's error, each
  // taken several times over. False where the estimate does not apply (nothing to smooth,
  // entries out of range): the window is then computed exactly.
  const bool estimable = std::all_of(dist.begin(), dist.end(), [](double x) { return x >= 0 && x <= nmath_kl::kHuge; });
  const double rounding = 64.0 * static_cast<double>(length) * std::ldexp(1.0, -53) + 4 * nmath_kl::kLogError;
  // The least non-zero and the largest entry before each index.
  std::vector<double> low(static_cast<size_t>(length + 1), std::numeric_limits<double>::infinity()),
      high(static_cast<size_t>(length + 1), 0.0);
  for (int64_t i = 0; i < length; ++i) {
    low[i + 1] = dist[i] != 0 && dist[i] < low[i] ? dist[i] : low[i];
    high[i + 1] = std::max(high[i], dist[i]);
  }
  auto estimate = [&](int64_t threshold, Scratch& s, double& value, double& bound) {
    if (!estimable) return false;
    levels_of(threshold, s);
    const double p_last = dist[threshold - 1] + suffix[threshold];
    const int64_t p_zeros = (threshold - 1 - nonzero[threshold - 1]) + (p_last == 0 ? 1 : 0);
    int64_t q_filled = 0;
    for (const Level& l : s.levels) q_filled += l.share != 0 ? l.stop - l.start : 0;
    const int64_t q_zeros = threshold - q_filled;
    if (p_zeros == threshold || q_zeros == threshold) return false;
    const double eps1p = eps * static_cast<double>(p_zeros) / static_cast<double>(threshold - p_zeros);
    const double eps1q = eps * static_cast<double>(q_zeros) / static_cast<double>(threshold - q_zeros);
    // The range of the smoothed entries of p (rounding keeps their order).
    const double last = p_last == 0 ? eps : p_last - eps1p;
    double p_lo = std::min(eps, last), p_hi = std::max(eps, last);
    if (nonzero[threshold - 1] > 0) {
      p_lo = std::min(p_lo, low[threshold - 1] - eps1p);
      p_hi = std::max(p_hi, high[threshold - 1] - eps1p);
    }
    if (!(p_lo >= nmath_kl::kTiny && p_hi <= nmath_kl::kHuge)) return false;
    // The smoothed entries sum to the histogram's total, and q's level by level.
    const double sp = suffix[0];
    double sq = static_cast<double>(q_zeros) * eps;
    for (const Level& l : s.levels)
      if (l.share != 0) sq += static_cast<double>(l.stop - l.start) * (static_cast<double>(l.share) - eps1q);
    if (!(sp > 0 && sq > 0 && sq <= nmath_kl::kHuge)) return false;
    const double inv_sp = 1.0 / sp;
    // t_k = p_k * c_k = (p_k / sp) / (q_k / sq).
    std::vector<double>& c = s.q;
    c.resize(static_cast<size_t>(threshold));
    const double c_empty = sq / eps * inv_sp;
    double c_lo = c_empty, c_hi = c_empty;
    int64_t at = 0;
    for (const Level& l : s.levels) {
      if (l.share == 0) continue;
      const double qv = static_cast<double>(l.share) - eps1q;
      if (!(qv >= nmath_kl::kTiny && qv <= nmath_kl::kHuge)) return false;
      const double cl = sq / qv * inv_sp;
      c_lo = std::min(c_lo, cl);
      c_hi = std::max(c_hi, cl);
      for (; at < l.start; ++at) c[at] = c_empty;
      for (; at < l.stop; ++at) c[at] = cl;
    }
    for (; at < threshold; ++at) c[at] = c_empty;
    if (!(c_lo >= nmath_kl::kTiny && c_hi <= nmath_kl::kHuge)) return false;
    value = nmath_kl::term_sum(dist.data(), c.data(), threshold - 1, eps, eps1p, inv_sp) +
            nmath_kl::term_sum(&p_last, &c[threshold - 1], 1, eps, eps1p, inv_sp);
    const double ln_max = std::max(std::fabs(std::log(p_lo * c_lo)), std::fabs(std::log(p_hi * c_hi)));
    if (!std::isfinite(value) || !std::isfinite(ln_max)) return false;
    bound = rounding * (3.0 + 2.0 * ln_max);
    return true;
  };

  // Windows are independent; large histograms are split over threads.
  std::vector<double> bound(static_cast<size_t>(windows), 0.0);
  std::vector<char> done(static_cast<size_t>(windows), 0);
  int k = std::max(1, std::min<int>(thread_count(windows * length / 2), static_cast<int>(windows)));
  vexo::run_parts(k, [&](int64_t t) {
    Scratch s;
    for (int64_t w = t; w < windows; w += k) {
      if (estimate(w + tb, s, kl[w], bound[w])) continue;
      kl[w] = exact_window(w + tb, s);
      done[w] = 1;
    }
  });

  // The smallest exact value is at most the least of the upper bounds; a window whose lower
  // bound lies above that is larger than the smallest (never chosen, ties included), and
  // only the others are computed exactly.
  double ceiling = std::numeric_limits<double>::infinity();
  for (int64_t w = 0; w < windows; ++w) {
    const double upper = done[w] ? kl[w] : kl[w] + bound[w];
    if (upper < ceiling) ceiling = upper;
  }
  Scratch s;
  for (int64_t w = 0; w < windows; ++w) {
    if (done[w]) continue;
    kl[w] = kl[w] - bound[w] <= ceiling ? exact_window(w + tb, s) : std::numeric_limits<double>::infinity();
  }

  // The first smallest value; a NaN, when there is one, wins (the first one).
  int64_t best = 0;
  for (int64_t w = 0; w < windows; ++w) {
    if (std::isnan(kl[w])) {
      best = w;
      break;
    }
    if (kl[w] < kl[best]) best = w;
  }
  float out[2] = {static_cast<float>(kl[best]), static_cast<float>(best + tb - 1)};
  char* rb = static_cast<char*>(ret->ptr);
  for (int i = 0; i < 2; ++i) std::memcpy(rb + i * static_cast<int64_t>(ret->strides[0]), &out[i], 4);
  return NMATH_OK;
}

int sum_p_n(const ArrayC* tensor, ArrayC* ret) {
  if (!valid(tensor) || !valid(ret) || ret->size != 2 || ret->ndim != 1) return NMATH_ESHAPE;
  if (!is_float(tensor) || ret->dtype != NMATH_FLOAT32) return NMATH_EDTYPE;
  auto one = [](Sums<2>& t, double x, int j) { nmath_loops::pos_neg_one(x, t.lane[0][j], t.lane[1][j]); };
  auto sums = block_sums<2>(tensor->size, [&](Sums<2>& s, int64_t b, int64_t e) {
    if (c_contiguous(tensor) && tensor->dtype == NMATH_FLOAT32) {
      const float* x = static_cast<const float*>(tensor->ptr) + b;
      feed(s, e - b, [&](int64_t i, int j) { one(s, x[i], j); },
           [&](int64_t i, int64_t n) { loops().pos_neg_f(x + i, n, s.lane[0], s.lane[1]); });
    } else if (c_contiguous(tensor)) {
      const double* x = static_cast<const double*>(tensor->ptr) + b;
      feed(s, e - b, [&](int64_t i, int j) { one(s, x[i], j); },
           [&](int64_t i, int64_t n) { loops().pos_neg_d(x + i, n, s.lane[0], s.lane[1]); });
    } else {
      std::vector<double> buf(static_cast<size_t>(e - b));
      gather(tensor, b, e - b, buf.data());
      const double* x = buf.data();
      feed(s, e - b, [&](int64_t i, int j) { one(s, x[i], j); },
           [&](int64_t i, int64_t n) { loops().pos_neg_d(x + i, n, s.lane[0], s.lane[1]); });
    }
  });
  float out[2] = {static_cast<float>(sums[0]), static_cast<float>(sums[1])};
  char* rb = static_cast<char*>(ret->ptr);
  for (int i = 0; i < 2; ++i) std::memcpy(rb + i * static_cast<int64_t>(ret->strides[0]), &out[i], 4);
  return NMATH_OK;
}

const char* nmath_simd_target(void) { return loops().name; }

}  // extern "C"
