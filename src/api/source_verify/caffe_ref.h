// The Caffe check's reference run: the network as OpenCV's dnn module reads and runs it
// from the description and weights files, in the role of the platform's own Caffe build.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo::caffe_ref {

// Whether OpenCV's layer registry holds a layer of this Caffe type ("Input" is read by
// the importer itself and counts as held).
bool supports_layer(const std::string& type);

// The layer types of the description at `prototxt` that OpenCV cannot run, in first
// appearance order; a description that does not parse throws vexo::Error.
std::vector<std::string> unsupported_types(const std::string& prototxt);

// Reads the network, sets each named input and runs it to the listed layers: one tensor
// per name, with OpenCV's shape and element type. OpenCV's failures throw vexo::Error with
// OpenCV's message.
std::vector<Tensor> run(const std::string& prototxt, const std::string& caffemodel,
                        const std::vector<std::pair<std::string, Tensor>>& inputs,
                        const std::vector<std::string>& output_layers);

}  // namespace vexo::caffe_ref
