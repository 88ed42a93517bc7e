// The TFLite model schema's verifier (generated from tflite_schema.fbs) and the index checks
// the schema cannot state: what TensorFlow Lite's interpreter follows without checking.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>
#include <string>

#include "api/vexo_base/tflite_densify.h"
#include "api/vexo_base/tflite_schema_generated.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo::tflite {

namespace {

using pytext::format;
namespace fb = vexo_tflite;

std::string num(uint64_t v) { return std::to_string(v); }

[[noreturn]] void malformed(size_t bytes, const std::string& what) {
  throw Error(format("The TFLite model of {} bytes is malformed: {}!", {num(bytes), what}));
}

// Data kept after the flatbuffer, at an offset from the file's start (offsets 0 and 1 mean
// none).
void check_span(size_t bytes, uint64_t offset, uint64_t size, const std::string& what) {
  // Returning early also ignores size, so a size without an offset is not judged. Comparing bytes
  // - offset with size, after the offset itself, avoids an overflowing sum.
  if (offset <= 1) return;
  if (offset > bytes || bytes - offset < size)
    malformed(bytes, format("{} lies outside the file ({} bytes at offset {})", {what, num(size), num(offset)}));
}

// FlatBuffers returns a null pointer for an absent vector; counting it as 0 makes any index into
// it fail the range checks below.
template <class Vec>
uint64_t length(const Vec* v) {
  return v ? v->size() : 0;
}

// Checks a list of signed tensor indices against the number of tensors in the same subgraph. With
// optional set, -1 passes as TFLite's mark for an omitted tensor; other negative values are
// refused in either case. With 5 tensors, the indices 0 to 4 pass and 5 is refused.
void check_tensor_indices(size_t bytes, const flatbuffers::Vector<int32_t>* list, uint64_t tensors, bool optional,
                          const std::string& what) {
  if (!list) return;
  for (uint32_t i = 0; i < list->size(); ++i) {
    const int64_t t = list->Get(i);
    if ((optional && t == -1) || (t >= 0 && static_cast<uint64_t>(t) < tensors)) continue;
    malformed(bytes, format("{} names the tensor {} of {}", {what, std::to_string(t), num(tensors)}));
  }
}

}  // namespace

// Runs in two stages that must keep their order: the verifier first proves the layout, and only
// then are the generated accessors used to compare indices, since these accessors follow offsets
// without testing them. The first fault found throws, so later ones are not reported.
void verify_model(std::span<const uint8_t> model) {
  const size_t bytes = model.size();
  if (bytes < 8) malformed(bytes, "it is too short to hold a model");
  // The flatbuffer itself lies within its 2 GiB of 32-bit offsets; buffers stored after it
  // are checked against the whole file below.
  const size_t flat = std::min<size_t>(bytes, FLATBUFFERS_MAX_BUFFER_SIZE - 1);
  flatbuffers::Verifier::Options options;
  options.max_tables = 100000000;  // big models hold millions of tensors and buffers
  flatbuffers::Verifier verifier(model.data(), flat, options);
  // The null argument means that no file identifier is demanded, only a well-formed Model as the
  // root table.
  if (!verifier.VerifyBuffer<fb::Model>(nullptr))
    malformed(bytes, "its tables, vectors or strings do not lie whole within the file as the TFLite schema lays them out");
  const fb::Model* m = flatbuffers::GetRoot<fb::Model>(model.data());

  // The counts are taken as 0 for absent vectors, so a reference into a missing list is reported
  // like any other index out of range.
  const uint64_t n_buffers = length(m->buffers());
  if (m->buffers())
    for (uint32_t b = 0; b < m->buffers()->size(); ++b) {
      const fb::Buffer* buf = m->buffers()->Get(b);
      // Only data placed after the flatbuffer needs this test; inline data is a vector that the
      // verifier has already covered. The whole file size is used because such data may lie beyond
      // the part given to the verifier.
      if (buf) check_span(bytes, buf->offset(), buf->size(), format("buffer {}", {num(b)}));
    }
  const uint64_t n_codes = length(m->operator_codes());
  const uint64_t n_subgraphs = length(m->subgraphs());
  if (m->subgraphs())
    for (uint32_t g = 0; g < m->subgraphs()->size(); ++g) {
      const fb::SubGraph* sg = m->subgraphs()->Get(g);
      const std::string where = format("subgraph {}", {num(g)});
      const uint64_t n_tensors = length(sg->tensors());
      if (sg->tensors())
        for (uint32_t t = 0; t < sg->tensors()->size(); ++t) {
          const uint32_t buffer = sg->tensors()->Get(t)->buffer();
          // Index 0 passes even when the model has no buffers, since TFLite uses it for tensors
          // without constant data.
          if (buffer != 0 && buffer >= n_buffers)
            malformed(bytes, format("tensor {} of {} names the buffer {} of {}",
                                    {num(t), where, num(buffer), num(n_buffers)}));
        }
      // A subgraph's own inputs and outputs must name real tensors, so -1 is not accepted here,
      // unlike in the operator lists below.
      check_tensor_indices(bytes, sg->inputs(), n_tensors, false, "an input of " + where);
      check_tensor_indices(bytes, sg->outputs(), n_tensors, false, "an output of " + where);
      if (sg->operators())
        for (uint32_t o = 0; o < sg->operators()->size(); ++o) {
          const fb::Operator* op = sg->operators()->Get(o);
          const std::string what = format("operator {} of {}", {num(o), where});
          // With no operator codes the count is 0, so every operator is refused, including one
          // whose index is left at its default of 0.
          if (op->opcode_index() >= n_codes)
            malformed(bytes, format("{} names the operator code {} of {}", {what, num(op->opcode_index()), num(n_codes)}));
          check_tensor_indices(bytes, op->inputs(), n_tensors, true, "an input of " + what);
          check_tensor_indices(bytes, op->outputs(), n_tensors, true, "an output of " + what);
          check_tensor_indices(bytes, op->intermediates(), n_tensors, true, "an intermediate of " + what);
          // These options can be stored after the flatbuffer like buffer data, so they are held to
          // the same rule.
          check_span(bytes, op->large_custom_options_offset(), op->large_custom_options_size(),
                     "the custom options of " + what);
        }
    }
  // Unlike for tensors, buffer 0 gets no exception: a metadata entry needs a buffer that exists.
  if (m->metadata())
    for (uint32_t i = 0; i < m->metadata()->size(); ++i)
      if (m->metadata()->Get(i)->buffer() >= n_buffers)
        malformed(bytes, format("metadata {} names the buffer {} of {}",
                                {num(i), num(m->metadata()->Get(i)->buffer()), num(n_buffers)}));
  if (m->signature_defs())
    for (uint32_t s = 0; s < m->signature_defs()->size(); ++s) {
      const fb::SignatureDef* sig = m->signature_defs()->Get(s);
      // This has to come before the tensor count is taken: it proves that the subgraph list is
      // present and that the index lies within it, which the lookup after it relies on.
      if (sig->subgraph_index() >= n_subgraphs)
        malformed(bytes, format("signature {} names the subgraph {} of {}",
                                {num(s), num(sig->subgraph_index()), num(n_subgraphs)}));
      // A signature's tensor indices refer to the subgraph it names, so the limit is that
      // subgraph's count. If it has 3 tensors, index 3 is refused even when another subgraph has
      // more.
      const uint64_t n_tensors = length(m->subgraphs()->Get(sig->subgraph_index())->tensors());
      for (const auto* maps : {sig->inputs(), sig->outputs()})
        if (maps)
          for (uint32_t i = 0; i < maps->size(); ++i)
            if (maps->Get(i)->tensor_index() >= n_tensors)
              malformed(bytes, format("signature {} names the tensor {} of {}",
                                      {num(s), num(maps->Get(i)->tensor_index()), num(n_tensors)}));
    }
}

}  // namespace vexo::tflite
