#include "api/vexo_utils/broadcast.h"

#include <algorithm>

#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

bool can_broadcast_to(const Dims& from_shape, const Dims& to_shape) {
  if (from_shape.empty() || to_shape.empty() || from_shape.size() > to_shape.size()) return false;
  for (size_t i = 0; i < from_shape.size(); ++i) {
    int64_t d = from_shape[from_shape.size() - 1 - i];
    if (d != 1 && d != to_shape[to_shape.size() - 1 - i]) return false;
  }
  return true;
}

std::pair<Dims, Dims> squeeze_broadcast_dims(const Dims& shape_1, const Dims& shape_2) {
  auto refuse = [&] {
    vexoLog::e(pytext::format("The two input shape {} and {} can not be broadcast!",
                              {pytext::repr(shape_1), pytext::repr(shape_2)}));
  };
  // Positions are paired from the front, so shapes of different ranks have no pairing
  // that keeps every dim: refused rather than cut short.
  if (shape_1.size() != shape_2.size()) refuse();
  for (size_t i = 0; i < shape_1.size(); ++i)
    if (shape_1[i] != shape_2[i] && shape_1[i] != 1 && shape_2[i] != 1) refuse();

  Dims squeezed_1, squeezed_2, cache_1, cache_2;
  auto close = [&] {
    squeezed_1.push_back(dims_prod(cache_1));
    squeezed_2.push_back(dims_prod(cache_2));
    cache_1.clear();
    cache_2.clear();
  };
  int last_type = 3;
  for (size_t i = 0; i < shape_1.size(); ++i) {
    int64_t d1 = shape_1[i], d2 = shape_2[i];
    // The side holding the 1 is the one that broadcasts: comparing the sizes would take a
    // 0 for a 1 and merge a zero-size position into a run of the other kind.
    int type = d1 == d2 ? (d1 != 1 ? 0 : 3) : (d2 == 1 ? 1 : 2);
    if (type == 3 || last_type == 3) type = last_type = std::min(type, last_type);
    if (type != last_type) close();
    cache_1.push_back(d1);
    cache_2.push_back(d2);
    last_type = type;
    if (i == shape_1.size() - 1) close();
  }
  return {squeezed_1, squeezed_2};
}

}  // namespace vexo
