// Shape inference of a large graph holding sub-graphs, in runs of consecutive nodes. onnx
// gives each sub-graph it infers a copy of every name its outer graph holds, so one whole run
// over a graph of many If or Loop nodes costs the square of its size; sent a run of nodes at
// a time, each with what it reads declared, a sub-graph sees only a run's names. The result
// is the whole inference's, byte for byte: where that cannot be shown for a model, the caller
// runs the whole one.
#pragma once

#include "common/onnx_proto.h"

namespace vexo {

// Infers `model` (as infer_light sends it: light initializers with values, the others
// declared as inputs) run by run and writes the results into it. False, with `model`
// unchanged, for a model whose whole run costs little or whose runs cannot be shown to give
// the whole run's result. Given `unchunked` (the check mode), every model holding sub-graphs
// that the runs serve goes in runs, and `unchunked` receives the model as it came, for the
// caller to infer whole and compare.
bool infer_chunked(onnx::ModelProto& model, onnx::ModelProto* unchunked = nullptr);

}  // namespace vexo
