// The Darknet check's reference run: the network as OpenCV's dnn module reads and runs
// it, so the converted graph is compared with an implementation other than our own.
#pragma once

#include <string>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo::darknet_ref {

// Reads the network from the cfg and weights files, sets each of `inputs` in turn as the
// network's default input (so with several, the last one stands), and runs it to its
// output layers: the unconnected ones, a "Region" layer (a detection head) replaced by the
// layer two ids earlier, whose output the converted graph gives. One tensor per output
// layer in OpenCV's order, with the shape and element type OpenCV gives it (an empty blob
// as a tensor of no elements). OpenCV's failures (unreadable files, a layer id outside
// the network, inputs it cannot take) throw vexo::Error with OpenCV's message. With
// `layer_names`, the names of the layers whose outputs come back, in the same order.
std::vector<Tensor> run(const std::string& cfg_path, const std::string& weights_path,
                        const std::vector<Tensor>& inputs, std::vector<std::string>* layer_names = nullptr);

}  // namespace vexo::darknet_ref
