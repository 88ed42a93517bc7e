// MMSE refinement of a quantisation table: the error measure the searches minimise and the
// folding of a chosen scale factor into a table entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo::err_calib {

// Mean of the squared differences of paired elements in row-major order, summed in double.
// The path taken when the native kernel library is switched off. Error when the element
// counts differ.
double mean_squared_error(const Tensor& u, const Tensor& v);
// Cosine similarity of two vectors in double (1 for parallel ones); the counterpart of the
// native kernel's.
double cosine(const Tensor& u, const Tensor& v);

// One entry's lists as the parameter update reads and writes them.
struct ParLists {
  std::vector<double> scale;
  std::vector<int64_t> zero_point;
  std::vector<double> min;
  std::vector<double> max;
};

// A factor per element: element i is scaled by factors[i] unless that factor is 1 or 0 or the
// element's range is empty; its range becomes the code range times the new scale, in double.
// IndexError at the first surplus factor that would change something (earlier elements keep
// their new values).
void update_par_each(ParLists& par, const std::vector<double>& factors, const std::string& dtype);
// One factor for the whole entry, in float32 as NumPy computes it: scale = f32(scale) * f32(s),
// min/max = int32(code - zp) * that scale in double. Nothing changes for s == 1.
void update_par_one(ParLists& par, double s, const std::string& dtype);

}  // namespace vexo::err_calib
