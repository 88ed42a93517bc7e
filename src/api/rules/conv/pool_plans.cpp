// Stage plans for a global pooling over one long axis: each stage's kernel within the
// compiler's limit and equal to its stride, the axis padded where it does not factor.
#include "api/rules/conv/conv_rules.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::rules_conv {

std::array<int64_t, 4> _global_avgpool_to_conv_tile(int64_t x) {
  if (x > 343) return {0, 0, 0, 0};
  const int64_t MAX_KERNEL_SIZE = 7;
  const int64_t oldx = x;
  int64_t tilex = 0, tiley = 0, tilez = 0, pad = 0;
  if (x <= MAX_KERNEL_SIZE) return {x, 1, 1, 0};
  if (x <= MAX_KERNEL_SIZE * MAX_KERNEL_SIZE) {
    // Two stages: the smallest first kernel that splits the extent.
    while (tilex == 0) {
      for (int64_t i = 1; i <= MAX_KERNEL_SIZE; ++i)
        if (x % i == 0 && x / i <= MAX_KERNEL_SIZE) {
          tilex = i;
          tiley = x / i;
          pad = x - oldx;
          break;
        }
      ++x;
    }
    return {tilex, tiley, 1, pad};
  }
  // Three stages: the largest first kernel that splits the extent, then the smallest second.
  while (tilex == 0) {
    for (int64_t i = 1; i <= MAX_KERNEL_SIZE; ++i) {
      if (x % i != 0 || x / i > MAX_KERNEL_SIZE * MAX_KERNEL_SIZE) continue;
      const int64_t y = x / i;
      for (int64_t j = 1; j <= MAX_KERNEL_SIZE; ++j)
        if (y % j == 0 && y / j <= MAX_KERNEL_SIZE) {
          tilex = i;
          tiley = j;
          tilez = y / j;
          pad = x - oldx;
          break;
        }
    }
    ++x;
  }
  return {tilex, tiley, tilez, pad};
}

std::pair<std::vector<int64_t>, std::vector<int64_t>> _global_maxpooling_to_tile(int64_t x, int64_t MAX_FM_SIZE,
                                                                                 int64_t MAX_KERNEL_SIZE,
                                                                                 int64_t MAX_PAD_SIZE) {
  if (x > MAX_FM_SIZE) return {};
  if (x <= MAX_KERNEL_SIZE) return {{x}, {0}};
  // A kernel of 1 never shrinks the extent, and 0 or less cannot divide it.
  if (MAX_KERNEL_SIZE < 2)
    VEXOLog::e(pytext::format("_global_maxpooling_to_tile: MAX_KERNEL_SIZE({}) must be at least 2!",
                              {std::to_string(MAX_KERNEL_SIZE)}));
  std::vector<int64_t> tiles, pads;
  while (x > MAX_KERNEL_SIZE) {
    int64_t ksize = MAX_KERNEL_SIZE;
    // The ceiling without x + MAX_KERNEL_SIZE - 1, which overflows near the type's top.
    int64_t tile_x = x / MAX_KERNEL_SIZE + (x % MAX_KERNEL_SIZE != 0);
    if (tile_x < MAX_KERNEL_SIZE)
      for (int64_t k = MAX_KERNEL_SIZE; k >= 1; --k)
        if (x % k == 0 && k * tile_x == x) {
          ksize = k;
          tile_x = x / k;
          break;
        }
    const int64_t pad = tile_x * ksize - x;
    if (pad > MAX_PAD_SIZE)
      VEXOLog::e(pytext::format("Get pad size({}) > MAX_PAD_SIZE({})!",
                                {std::to_string(pad), std::to_string(MAX_PAD_SIZE)}));
    tiles.push_back(ksize);
    pads.push_back(pad);
    x = tile_x;
  }
  tiles.push_back(x);
  pads.push_back(0);
  return {tiles, pads};
}

}  // namespace vexo::rules_conv
