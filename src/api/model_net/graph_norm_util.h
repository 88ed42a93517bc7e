// What the normalisation files share: walking the nodes of a model at every depth, keeping
// the graph's node references valid when its model object is replaced, and the element
// reads that the float conversion and the set comparison need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"

namespace vexo::norm {

// Moves the entries of `list` not at the positions `gone` (ascending) forward, in their
// order, and returns how many stay: the caller cuts or releases the rest at the end. One
// pass, where a deletion per entry would shift the rest of the list each time.
int keep_in_order(google::protobuf::RepeatedPtrField<onnx::NodeProto>& list, const std::vector<int>& gone);

// The nodes of `model`: each main-graph node, followed by the nodes of the graphs in its
// attributes (If branches, Loop and Scan bodies), depth first at any depth.
std::vector<onnx::NodeProto*> all_nodes(onnx::ModelProto& model);

// The names the nodes of `n`'s sub-graphs (If branches, Loop and Scan bodies, at any depth)
// read from the graphs around them, as node inputs or as results handed on as they are: what
// a sub-graph declares itself (its inputs, its initializers, its nodes' outputs) is left out.
// Each name once, in the order first read.
std::vector<std::string> outer_reads(const onnx::NodeProto& n);

// Whether `g` declares `name` itself (an input, an initializer, a node's output): there and
// in the graphs below it the name is not the outer tensor.
bool declares(const onnx::GraphProto& g, const std::string& name);
// Whether a graph nested in `n` (If branches, Loop and Scan bodies, at any depth) reads the
// outer tensor `name`: a node's input or a graph's result naming it, where no graph on the
// way declares it.
bool body_reads(const onnx::NodeProto& n, const std::string& name);
// Whether every such read of `from` can become a read of `to`: false where a graph on the way
// to one declares `to` itself, which would take the read.
bool body_can_read(const onnx::NodeProto& n, const std::string& from, const std::string& to);
// Every such read of `from` becomes a read of `to` (node inputs, graph results, and the
// graphs' records of the tensor); whether any did. Ask body_can_read first.
bool rename_body_reads(onnx::NodeProto& n, const std::string& from, const std::string& to);

// After `ir.model` was replaced by a model with the same nodes (inference adds value infos,
// a backup copy holds the same list), points `graph`, `node` and the node references of the
// operands and of the change record at the new model's nodes. `before` is all_nodes() of the
// replaced model, taken while it still existed; its pointers are only compared, never read.
void repoint_nodes(IRGraph& ir, const std::vector<onnx::NodeProto*>& before);

// Writes `shape` into the tensor type of `inf`: sizes as dim_value, symbolic names as
// dim_param, so a recorded shape with symbolic dimensions reads back as it was recorded.
void set_inf_shape(onnx::ValueInfoProto& inf, const Shape& shape);

// The elements as doubles; nullopt for a type with no real value (complex, float8, strings).
std::optional<std::vector<double>> as_doubles(const Tensor& t);

// numpy's astype(float32): float16 widens exactly, double rounds to nearest (and beyond
// the float32 range to an infinity).
Tensor to_float32(const Tensor& t);

// The integer at element `i` of an integer or float tensor; TypeError for other types.
int64_t int_at(const Tensor& t, int64_t i);
// Writes `v` at element `i`, converted to the tensor's type.
void set_int_at(Tensor& t, int64_t i, int64_t v);

// numpy's any(a != b) for arrays of one shape (a shape difference counts as a difference).
bool values_differ(const Tensor& a, const Tensor& b);

}  // namespace vexo::norm
