#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <random>
#include <vector>

#include "api/quantizer/kl_search.h"
#include "common/error.h"

namespace vexo {
namespace {

Tensor normal_values(size_t n) {
  std::mt19937 gen(5);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return Tensor({static_cast<int64_t>(n)}, v);
}

// The quantiser driver calls the fast search from C++; the kernel comes from whoever set
// its source (the module at import, here the library opened by hand).
TEST(KlSearch, FastSearchFromCoreCallers) {
  Tensor t = normal_values(50000);
  set_calc_kl_kernel_source(nullptr);
  EXPECT_THROW(_threshold_distribution_opt(t, -4.0, 4.0, 1024), Error);
  void* lib = dlopen("libnmath.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto kernel = reinterpret_cast<CalcKlKernel>(dlsym(lib, "calc_kl"));
  set_calc_kl_kernel_source([kernel] { return kernel; });
  const float* v = t.data<float>();
  float lo = v[0], hi = v[0];
  for (int64_t i = 0; i < t.numel(); ++i) lo = std::min(lo, v[i]), hi = std::max(hi, v[i]);
  const float first = v[0];
  ThresholdRange r = _threshold_distribution_opt(t, lo, hi, 1024, 8, /*tesor_can_write=*/true);
  EXPECT_TRUE(r.narrowed);
  EXPECT_EQ(r.min_val, -r.max_val);
  EXPECT_GT(r.min_val, lo);
  EXPECT_LT(r.max_val, hi);
  EXPECT_EQ(t.data<float>()[0], std::fabs(first));  // the caller's private copy became magnitudes
  set_calc_kl_kernel_source(nullptr);
}

}  // namespace
}  // namespace vexo
