/*
 * Keeps the process-wide table from operator type to a shape function and a compute, and sends
 * nodes to them. The table is built with the built-in kinds on first use and can only grow
 * afterwards. Both dispatchers look the node's op type up, take their own hold on the function
 * object and call it with the arguments unchanged; an unknown type ends in a KeyError. The second
 * half keeps a mutex-guarded list of the live run tables, which they join on construction and
 * leave on destruction, so that a lookup can find the innermost one of the calling thread.
 */
#include "base/addon_kind/addon_kind.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/addon_kind/activation/activation.h"
#include "base/addon_kind/dtype_cast/dtype_cast.h"
#include "base/addon_kind/exDotAttend/exDotAttend.h"
#include "base/addon_kind/exDotProduct/exDotProduct.h"
#include "base/addon_kind/exHardSelfGate/exHardSelfGate.h"
#include "base/addon_kind/exMaskedExpNorm/exMaskedExpNorm.h"
#include "base/addon_kind/exQuadNorm/exQuadNorm.h"
#include "base/addon_kind/exSelfGate/exSelfGate.h"
#include "base/addon_kind/exStandardize/exStandardize.h"
#include "base/addon_kind/exStripFilter/exStripFilter.h"
#include "base/addon_kind/exTaper/exTaper.h"
#include "base/addon_kind/exUpFilterPad/exUpFilterPad.h"
#include "base/addon_kind/exZScoreNorm/exZScoreNorm.h"
#include "base/addon_kind/exgate/exgate.h"
#include "base/addon_kind/exlanenorm/exlanenorm.h"
#include "base/addon_kind/exlocnorm/exlocnorm.h"
#include "base/addon_kind/exsoftgate/exsoftgate.h"
#include "base/addon_kind/irfftn/irfftn.h"
#include "base/addon_kind/reorg/reorg.h"
#include "base/addon_kind/rfftn/rfftn.h"
#include "base/addon_kind/roialign/roialign.h"
#include "base/addon_kind/softmax13/softmax13.h"
#include "common/error.h"
#include "outside/addon_kind/exFcclipNonzero/exFcclipNonzero.h"
#include "outside/addon_kind/gelu/gelu.h"
#include "outside/addon_kind/lstm/lstm.h"
#include "outside/addon_kind/proposal/proposal.h"

namespace vexo::addon {

namespace {

using ShapePtr = std::shared_ptr<ShapeInferFn>;
using InferPtr = std::shared_ptr<InferFn>;

// Puts the function on the heap behind a shared pointer, so that copies of an entry refer to one
// function object and a later set_functions on one of them reaches the others.
ShapePtr shape_fn(ShapeInferFn fn) { return std::make_shared<ShapeInferFn>(std::move(fn)); }
InferPtr infer_fn(InferFn fn) { return std::make_shared<InferFn>(std::move(fn)); }

// A core built with VEXO_NO_OPERATOR_COMPUTE (the fuzz smoke's small core: its targets parse,
// type and rewrite graphs, and none computes an operator) registers every kind's compute as
// one that stops the process, naming the kind: its link then leaves the computes, and the
// kernels and arithmetic only they call, out.
#ifdef VEXO_NO_OPERATOR_COMPUTE
std::vector<Tensor> no_compute(IRGraph&, const onnx::NodeProto& node, const std::vector<Tensor>&, Inters*,
                               const QuantTab*) {
  // stderr is unbuffered, so the message is out before abort, which flushes nothing and cannot be
  // caught as an exception.
  std::fprintf(stderr, "%s: this core was built without the operators' computes\n", node.op_type().c_str());
  std::abort();
}
// The argument is dropped by the preprocessor, so the real compute is never referenced from here;
// the shape functions are still registered as usual.
#define VEXO_COMPUTE(fn) infer_fn(no_compute)
#else
#define VEXO_COMPUTE(fn) infer_fn(fn)
#endif

// Insertion order is the order in which the map is walked, so moving a line changes what callers
// iterating addon_kinds() see. A key inserted twice would keep its first entry.
Registry build_registry() {
  Registry r;
  // exSoftmax13 and exLogSoftmax13 share one shape function, exLSTM and exGRU both functions.
  ShapePtr softmax13_shape = shape_fn(softmax13_shape_infer);
  // Copying this entry copies two pointers, not two functions: both keys below end up with the
  // same pair of objects.
  AddonKindEntry lstm{shape_fn(lstm_shape_infer), VEXO_COMPUTE(lstm_infer)};

  r.insert({"exProposal", {shape_fn(proposal_shape_infer), VEXO_COMPUTE(proposal_infer)}});
  r.insert({"exDataConvert", {shape_fn(dtype_cast_shape_infer), VEXO_COMPUTE(dtype_cast_infer)}});
  r.insert({"exReorg", {shape_fn(reorg_shape_infer), VEXO_COMPUTE(reorg_infer)}});
  r.insert({"exRoiAlign", {shape_fn(roialign_shape_infer), VEXO_COMPUTE(roialign_infer)}});
  r.insert({"exLocNorm", {shape_fn(exlocnorm_shape_infer), VEXO_COMPUTE(exlocnorm_infer)}});
  r.insert({"exNonlinear", {shape_fn(activation_shape_infer), VEXO_COMPUTE(activation_infer)}});
  // Only the shape object is shared with the next entry. Calling set_functions on either type
  // therefore replaces the shape function of both, but the compute of that type alone.
  r.insert({"exSoftmax13", {softmax13_shape, VEXO_COMPUTE(softmax13_infer)}});
  r.insert({"exLogSoftmax13", {softmax13_shape, VEXO_COMPUTE(logsoftmax13_infer)}});
  r.insert({"exLSTM", lstm});
  r.insert({"exGRU", lstm});
  r.insert({"exHardSelfGate", {shape_fn(exHardSelfGate_shape_infer), VEXO_COMPUTE(exHardSelfGate_infer)}});
  r.insert({"exLaneNorm", {shape_fn(exlanenorm_shape_infer), VEXO_COMPUTE(exlanenorm_infer)}});
  r.insert({"exSelfGate", {shape_fn(exSelfGate_shape_infer), VEXO_COMPUTE(exSelfGate_infer)}});
  r.insert({"exSoftGate", {shape_fn(exSoftGate_shape_infer), VEXO_COMPUTE(exSoftGate_infer)}});
  r.insert({"exRfftn", {shape_fn(rfftn_shape_infer), VEXO_COMPUTE(rfftn_infer)}});
  r.insert({"exIRfftn", {shape_fn(irfftn_shape_infer), VEXO_COMPUTE(irfftn_infer)}});
  r.insert({"exGelu", {shape_fn(gelu_shape_infer), VEXO_COMPUTE(gelu_infer)}});
  r.insert({"exUpFilterPad", {shape_fn(exUpFilterPad_shape_infer), VEXO_COMPUTE(exUpFilterPad_infer)}});
  r.insert({"exQuadNorm", {shape_fn(exQuadNorm_shape_infer), VEXO_COMPUTE(exQuadNorm_infer)}});
  r.insert({"exMaskedExpNorm", {shape_fn(exMaskedExpNorm_shape_infer), VEXO_COMPUTE(exMaskedExpNorm_infer)}});
  r.insert({"exGate", {shape_fn(exGate_shape_infer), VEXO_COMPUTE(exGate_infer)}});
  r.insert({"exZScoreNormalization", {shape_fn(exZScoreNorm_shape_infer), VEXO_COMPUTE(exZScoreNorm_infer)}});
  r.insert({"exDotAttend", {shape_fn(exDotAttend_shape_infer), VEXO_COMPUTE(exDotAttend_infer)}});
  r.insert({"exDotProduct", {shape_fn(exDotProduct_shape_infer), VEXO_COMPUTE(exDotProduct_infer)}});
  r.insert({"exStandardize", {shape_fn(exStandardize_shape_infer), VEXO_COMPUTE(exStandardize_infer)}});
  r.insert({"exTaper", {shape_fn(exTaper_shape_infer), VEXO_COMPUTE(exTaper_infer)}});
  r.insert({"exStripFilter", {shape_fn(exStripFilter_shape_infer), VEXO_COMPUTE(exStripFilter_infer)}});
  r.insert({"exFcclipNonzero", {shape_fn(exFcclipNonzero_shape_infer), VEXO_COMPUTE(exFcclipNonzero_infer)}});
  return r;
}
#undef VEXO_COMPUTE

// A function-local static is initialised once, even when threads race to the first call, and does
// not depend on the initialisation order of other globals. That guarantee ends with the
// construction: later insertions and lookups take no lock here.
Registry& registry() {
  static Registry r = build_registry();
  return r;
}

// The reference points into the registry and holds only until the next insertion, so callers copy
// the pointer they need straight away.
const AddonKindEntry& entry_of(const onnx::NodeProto& node) {
  const Registry& r = registry();
  auto it = r.find(node.op_type());
  if (it == r.end()) throw KeyError(node.op_type());
  return it->second;
}

}  // namespace

const Registry& addon_kinds() { return registry(); }

// insert leaves an existing entry untouched and reports false in its second member, which is the
// result handed back.
bool add_addon_kind(const std::string& op_type, AddonKindEntry entry) {
  return registry().insert({op_type, std::move(entry)}).second;
}

// Assigns through the shared pointers instead of replacing them, which is why the entry must
// already hold both function objects. Setting exLSTM, for instance, changes exGRU as well.
void set_functions(const std::string& op_type, ShapeInferFn shape_infer, InferFn infer) {
  Registry& r = registry();
  auto it = r.find(op_type);
  if (it == r.end()) throw KeyError(op_type);
  *it.value().shape_infer = std::move(shape_infer);
  *it.value().infer = std::move(infer);
}

// The map is keyed by std::string, so the view is copied into one for the lookup.
bool has_kind(std::string_view op_type) {
  const Registry& r = registry();
  return r.find(std::string(op_type)) != r.end();
}

// "Reshape_" counts as extended without a built-in registry entry, so a true result here does not
// mean that entry_of will find the type.
bool is_addon_kind(std::string_view op_type) { return op_type == "Reshape_" || has_kind(op_type); }

// Stops at the first match; a graph without nodes gives false.
bool model_has_addon_kind(const onnx::ModelProto& model) {
  for (const auto& n : model.graph().node())
    if (is_addon_kind(n.op_type())) return true;
  return false;
}

ShapeInferResult extend_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                    const std::vector<DType>& in_dtypes) {
  // Held here: the function may register kinds, which moves the registry's entries.
  std::shared_ptr<ShapeInferFn> fn = entry_of(node).shape_infer;
  // This tests the pointer, not the std::function behind it: an entry holding an empty function
  // passes and the call then throws std::bad_function_call.
  if (!fn) throw KeyError("shape_infer");
  return (*fn)(ir, node, in_shapes, in_dtypes);
}

std::vector<Tensor> extend_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                 Inters* inters, const QuantTab* quant_tab) {
  // Copied for the same reason as in extend_shape_infer: the compute stays alive and in place even
  // if the registry's storage moves during the call.
  std::shared_ptr<InferFn> fn = entry_of(node).infer;
  if (!fn) throw KeyError("infer");
  return (*fn)(ir, node, inputs, inters, quant_tab);
}

namespace {
// Innermost last. One list for every thread, each entry knowing its own: a table is dropped
// on whichever thread lets go of it last.
std::mutex live_run_tables_mutex;
// Plain pointers without ownership. None dangles, because the destructor takes its table out
// before the object is gone; copying is deleted, so each address stands for one registration.
std::vector<RunTable*> live_run_tables;
}  // namespace

// The thread is fixed here, at construction, and stays the one the table answers to, wherever it
// is later destroyed.
RunTable::RunTable(const void* source) : source_(source), thread_(std::this_thread::get_id()) {
  std::lock_guard<std::mutex> lock(live_run_tables_mutex);
  live_run_tables.push_back(this);
}

RunTable::~RunTable() {
  std::lock_guard<std::mutex> lock(live_run_tables_mutex);
  // Searched from the back, since the table going away is usually the latest one; matching by
  // address also handles tables that end out of order.
  auto it = std::find(live_run_tables.rbegin(), live_run_tables.rend(), this);
  // A reverse iterator's base() points one element past it, so it is advanced first. With [a, b,
  // c] and it at b, it.base() is c, while next(it).base() is b, the element to erase.
  if (it != live_run_tables.rend()) live_run_tables.erase(std::next(it).base());
}

RunTable* RunTable::of(const void* source) {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(live_run_tables_mutex);
  // Walking backwards makes the innermost table win when two on this thread stand for the same
  // source. Tables of other threads are skipped even if their source matches.
  for (auto it = live_run_tables.rbegin(); it != live_run_tables.rend(); ++it)
    if ((*it)->source_ == source && (*it)->thread_ == me) return *it;
  return nullptr;
}

}  // namespace vexo::addon
