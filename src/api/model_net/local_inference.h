// Shape inference of what changed: a rebuild that follows a few edits sends onnx only the
// nodes whose inference can give something other than what the model already holds, and
// takes the rest as it stands. The result is the whole inference's, byte for byte: where
// that cannot be shown for a model, the caller runs the whole one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/onnx_proto.h"

namespace vexo {

struct InferScratch;
class IRGraph;
class TouchGenerations;
namespace addon {
struct NodeAnswers;
}

// The shape of a type's tensor, through sequences, optionals and maps; null where none is given.
const onnx::TensorShapeProto* type_shape(const onnx::TypeProto& t);

// A model made to infer part of a graph holds the graph's own nodes, entries and
// initializers, lent, not copied (they serialize as their copies would); the lists let go of
// them before that model goes, on every way out.
class LentGraph {
 public:
  explicit LentGraph(onnx::GraphProto& g) : g_(g) {}
  ~LentGraph() {
    release(*g_.mutable_node());
    release(*g_.mutable_value_info());
    release(*g_.mutable_output());
    release(*g_.mutable_initializer());
  }
  LentGraph(const LentGraph&) = delete;
  LentGraph& operator=(const LentGraph&) = delete;

  // Without an arena this only adds the pointer; the lists start empty, so they hold no
  // cleared elements the addition could delete.
  template <class T>
  static void add(google::protobuf::RepeatedPtrField<T>& list, const T& m) {
    list.UnsafeArenaAddAllocated(const_cast<T*>(&m));
  }

 private:
  template <class T>
  static void release(google::protobuf::RepeatedPtrField<T>& list) {
    while (!list.empty()) (void)list.UnsafeArenaReleaseLast();
  }
  onnx::GraphProto& g_;
};

// What the last inference of a graph left, keyed by content (nodes are freed and made
// again between rebuilds): one digest per node of everything its inference reads (its own
// bytes, the types and values of its inputs) and of its outputs' entries as they came out.
// A node whose digest is among them is a fixed point of the inference.
struct InferMemo {
  struct Digest {
    uint64_t a = 0, b = 0;
    bool operator==(const Digest&) const = default;
  };
  struct DigestHash {
    size_t operator()(const Digest& d) const { return static_cast<size_t>(d.a ^ (d.b * 0x9e3779b97f4a7c15ull)); }
  };
  std::unordered_set<Digest, DigestHash> fixed;
  // The model's own fields the inference of every node reads (IR version, opset imports).
  std::string model_key;
  // The local inference's index storage, reused.
  std::shared_ptr<InferScratch> scratch;
  // The record of the edits of `gens_of`'s model, while a pass keeps one: each message's
  // digest is kept, by its place in its list, while the message stays there and the
  // generation of its node (or its name) stands. Only an inference of that model reads it.
  TouchGenerations* gens = nullptr;
  const onnx::ModelProto* gens_of = nullptr;
  // The names whose entries the last local inference wrote in place, for the graph's record
  // of its edits.
  std::vector<std::string> written;
  // The extended nodes' completion's answers from the per-node inference (value_info.h).
  std::shared_ptr<addon::NodeAnswers> node_answers;
};

// The audit of the kept digests found one that no longer holds: the record of the graph's
// edits missed a write. Not a failure of the inference, which the whole one would stand in
// for: it leaves every inference.
class KeptDigestStale : public Error {
 public:
  using Error::Error;
};

// Runs onnx over the nodes of `model` (as infer_light sends it: light initializers with
// values, the others declared as inputs) whose digests `memo` does not hold, and over their
// readers while their outputs change, then writes the results into `model`. False, with
// `model` unchanged, when the memo holds nothing for it or the local run cannot be shown to
// give the whole one's result.
bool infer_local(onnx::ModelProto& model, InferMemo& memo);
// Records in `memo` the digests of `model` as an inference left it (or clears it when the
// model is of a kind infer_local refuses).
void remember_inferred(const onnx::ModelProto& model, InferMemo& memo);

// The check mode: every local inference, and every one made in runs, is run whole too, and
// the first difference stops it with an error. Off unless VEXO_CHECK_LOCAL_INFERENCE is set
// (read once) or a test turns it on.
bool local_inference_check();
// Returns the mode it replaces.
bool set_local_inference_check(bool on);
// How many inferences went local and whole (fallbacks included) since the process started,
// and how many nodes the local ones sent; how many went in runs (chunk_inference.h).
struct LocalInferenceCounts {
  int64_t local = 0, whole = 0, nodes_sent = 0, chunked = 0;
};
LocalInferenceCounts local_inference_counts();
void count_whole_inference();
void count_chunked_inference();

// The fields of a serialized message as they stand on the wire (the whole field, tag
// included, and its payload): onnx's replies are read off their bytes, and only what came
// back other than it was sent is parsed.
namespace wire {
struct WireField {
  uint64_t number = 0;
  std::string_view whole, payload;
};
// False for bytes that are no well-formed message or hold groups (never written by onnx).
bool split_fields(std::string_view bytes, std::vector<WireField>& out);
std::vector<std::string_view> payloads_of(const std::vector<WireField>& fields, uint64_t number);
}  // namespace wire

}  // namespace vexo
