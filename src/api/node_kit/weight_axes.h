// The per-channel weights of a quantisation-aware-trained graph: their channels must reach
// each reader along the axis it lays them out on.
#pragma once

namespace vexo {

class IRGraph;

// Refuses (naming the node) a per-channel DequantizeLinear of a constant whose channels a
// range-carrying node moves, cuts or mixes, or reach a weighted reader on another axis.
void check_weight_axes(IRGraph& ir);

}  // namespace vexo
