// A Resize of a 1x1 feature map only repeats its one pixel: a chain of Tiles does that.
#include "api/rules/dims/dims_rules.h"

#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Greedy, largest factor first: 216 gives [8, 3, 3, 3] although 6 * 6 * 6 would do.
std::vector<int64_t> _1x1_resize_to_tile_size(int64_t x, int64_t MAX_FM_SIZE, int64_t MAX_KERNEL_SIZE) {
  if (x > MAX_FM_SIZE) return {};
  if (x <= MAX_KERNEL_SIZE) return {x};
  std::vector<int64_t> tiles;
  while (x > MAX_KERNEL_SIZE) {
    int64_t k = MAX_KERNEL_SIZE;
    while (k >= 2 && x % k != 0) --k;
    if (k < 2) return {};
    tiles.push_back(k);
    const int64_t tile_x = x / k;
    if (tile_x <= MAX_KERNEL_SIZE) tiles.push_back(tile_x);
    x = tile_x;
  }
  return tiles;
}

// Before:  X[N, C, 1, 1] -> Resize -> Y[N, C, OH, OW]
// After:   X -> Tile([1, 1, h0, w0]) -> Tile([1, 1, h1, w1]) ... -> Y     (one to three Tiles)
// One Tile repeats an axis at most 8 times, so the sizes are split into factors of at most 8.
RuleResult _p_convert_1x1_resize_to_tile(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  constexpr int64_t MAX_KERNEL_SIZE = 8;
  constexpr int64_t MAX_FM_SIZE = 512;
  NodeProto* resize = nodes[0];
  const std::optional<IntShape> i_shape = known_ishape(ir, resize->input(0));
  const std::optional<IntShape> o_shape = known_ishape(ir, resize->output(0));
  if (!i_shape || !o_shape) return {};
  if (i_shape->size() != 4 || (*i_shape)[2] != 1 || (*i_shape)[3] != 1) return {};
  // The Tiles repeat the plane only: a Resize that also scales batch or channels is no 1x1 map's.
  if (o_shape->size() != 4 || (*o_shape)[0] != (*i_shape)[0] || (*o_shape)[1] != (*i_shape)[1]) return {};
  const int64_t scale_x = o_shape->back();
  const int64_t scale_y = (*o_shape)[o_shape->size() - 2];
  if (scale_x > MAX_FM_SIZE || scale_y > MAX_FM_SIZE) return {};
  // No repeat count makes an empty or unknown size.
  if (scale_x < 1 || scale_y < 1) return {};
  const std::string name = resize->name() + "_2tile";
  std::vector<int64_t> h_tiles = _1x1_resize_to_tile_size(scale_y, MAX_FM_SIZE, MAX_KERNEL_SIZE);
  std::vector<int64_t> w_tiles = _1x1_resize_to_tile_size(scale_x, MAX_FM_SIZE, MAX_KERNEL_SIZE);
  const size_t h_tile_num = h_tiles.size(), w_tile_num = w_tiles.size();
  if (h_tile_num == 0 || w_tile_num == 0 || h_tile_num > 3 || w_tile_num > 3) return {};
  // Scales or sizes fed at run time would lose their reader.
  if (leaves_graph_input_unread(ir, {resize}, {resize->input(0)})) return {};
  if (h_tile_num < w_tile_num) {
    h_tiles.resize(w_tile_num, 1);
  } else {
    w_tiles.resize(h_tile_num, 1);
  }

  const size_t n = h_tiles.size();
  RuleResult res;
  std::string data = resize->input(0);
  for (size_t k = 0; k < n; ++k) {
    const std::string idx = std::to_string(k);
    // A constant of that name may already serve other nodes: it keeps its value.
    const std::string repeats_name = new_const_name(ir, name, "_repeats_" + idx);
    ir.set_const(repeats_name, Tensor(Tensor::Shape{4}, std::vector<int64_t>{1, 1, h_tiles[k], w_tiles[k]}));
    auto tile = std::make_unique<NodeProto>();
    tile->set_op_type("Tile");
    // A node of that name elsewhere would make the chain impossible to insert.
    tile->set_name(oper_name_join(ir, name, n == 1 ? "" : "_tile_" + idx));
    tile->add_input(data);
    tile->add_input(repeats_name);
    data = k + 1 == n ? resize->output(0) : oper_name_join(ir, name, "_tile_out_" + idx);
    tile->add_output(data);
    res.nodes_add.push_back(std::move(tile));
  }
  res.nodes_rm = {resize};
  return res;
}

}  // namespace vexo::rules_dims
