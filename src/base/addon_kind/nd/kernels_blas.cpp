// float32 products on OpenBLAS's sgemm (the scipy-openblas32 package: its header, its shared
// library, every symbol prefixed scipy_). Its GEMM is faster per core than Eigen's on the
// products of transformer blocks. Compiled alone: only this source sees the package's headers.
//
// The library is opened at the first product, not linked: loading it starts its thread pool,
// which spins for most of a CPU-second in every process that loads the core, multiplying or
// not. Opened here, its pool is sized to one thread (the callers split large products over
// threads of their own), and a process that never multiplies never starts it.
#include <cblas.h>
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/addon_kind/nd/kernels.h"
#include "common/own_library.h"

namespace vexo::addon::nd::kernels {

namespace {

using Sgemm = void (*)(enum CBLAS_ORDER, enum CBLAS_TRANSPOSE, enum CBLAS_TRANSPOSE, blasint, blasint, blasint,
                       float, const float*, blasint, const float*, blasint, float, float*, blasint);
using SetThreads = void (*)(int);

Sgemm sgemm = nullptr;

// The Eigen product of the table OpenBLAS was put in front of, for sizes beyond sgemm's 32-bit
// ones.
void (*fallback_f32)(const float*, bool, const float*, bool, float*, int64_t, int64_t, int64_t, int64_t,
                     int64_t) = nullptr;

void sgemm_rows(const float* a, bool ta, const float* b, bool tb, float* out, int64_t m, int64_t k, int64_t n,
                int64_t r0, int64_t r1) {
  const int64_t rows = r1 - r0;
  if (rows <= 0 || n <= 0) return;
  if (m > INT_MAX || k > INT_MAX || n > INT_MAX) {
    fallback_f32(a, ta, b, tb, out, m, k, n, r0, r1);
    return;
  }
  // Rows r0.. of op(A): columns r0.. of the stored [k, m] A, or its rows r0.. when stored [m, k].
  sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, static_cast<blasint>(rows),
        static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, ta ? a + r0 : a + r0 * k,
        static_cast<blasint>(ta ? m : k), b, static_cast<blasint>(tb ? k : n), 0.0f, out + r0 * n,
        static_cast<blasint>(n));
}

// Where the library lies: installed, the package sits beside ours in site-packages (this
// library is site-packages/vexo/api/lib/linux-x86_64/); in the build tree, where CMake found it.
void* open_library() {
  const char* const file = "libscipy_openblas.so";
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&open_library), &self) && self.dli_fname) {
    const std::filesystem::path beside =
        std::filesystem::path(self.dli_fname).parent_path() / "../../../../scipy_openblas32/lib" / file;
    if (void* h = vexo::open_own_library(beside.c_str())) return h;
  }
  return vexo::open_own_library((std::string(VEXO_OPENBLAS_LIB_DIR) + "/" + file).c_str());
}

// The pool is sized from the environment as the library loads; the setting is put back at once.
void* open_with_one_thread() {
  const char* const var = "OPENBLAS_NUM_THREADS";
  const char* given = std::getenv(var);
  const std::string kept = given ? given : "";
  setenv(var, "1", 1);
  void* h = open_library();
  if (given)
    setenv(var, kept.c_str(), 1);
  else
    unsetenv(var);
  return h;
}

}  // namespace

Table with_blas(const Table& eigen) {
  Table out = eigen;
  void* h = open_with_one_thread();
  if (!h) return out;  // no OpenBLAS where it should be: Eigen's products, same results within rounding
  sgemm = reinterpret_cast<Sgemm>(dlsym(h, "scipy_cblas_sgemm"));
  auto set_threads = reinterpret_cast<SetThreads>(dlsym(h, "scipy_openblas_set_num_threads"));
  if (!sgemm) return out;
  if (set_threads) set_threads(1);
  fallback_f32 = eigen.f32.product_rows;
  out.f32.product_rows = &sgemm_rows;
  return out;
}

}  // namespace vexo::addon::nd::kernels
