/*
 * Turns per-anchor scores and box deltas into a fixed number of region proposals per image. For
 * each image it shifts the base anchors over the feature grid, applies the deltas, clips the boxes
 * to the image and drops the small ones. The survivors are sorted by score, cut to `pre_nms_topn`
 * and thinned by greedy non-maximum suppression. Every image owns `post_nms_topn` output rows
 * whatever it yields, which is what lets shape inference give the row count without seeing any
 * data.
 */
#include "outside/addon_kind/proposal/proposal.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/float_convert.h"
#include "outside/addon_kind/op_inputs.h"

namespace vexo::addon {

namespace {

// These values stand for any attribute the node does not set.
struct ProposalAttrs {
  int64_t feat_stride = 16;
  int64_t pre_nms_topn = 6000;
  int64_t post_nms_topn = 300;
  float nms_thresh = 0.7f;
  float min_size = 16.0f;
};

[[noreturn]] void fail(const onnx::NodeProto& node, const std::string& what) {
  throw Error("exProposal '" + node.name() + "': " + what);
}

ProposalAttrs read_attrs(const IRGraph& ir, const onnx::NodeProto& node) {
  ProposalAttrs a;
  auto get = [&](const char* name) { return ir.get_attr(node, name, false); };
  if (auto v = get("feat_stride"); !v.is_none()) a.feat_stride = v.as_int();
  if (auto v = get("pre_nms_topn"); !v.is_none()) a.pre_nms_topn = v.as_int();
  if (auto v = get("post_nms_topn"); !v.is_none()) a.post_nms_topn = v.as_int();
  if (auto v = get("nms_thresh"); !v.is_none()) a.nms_thresh = static_cast<float>(v.as_float());
  if (auto v = get("min_size"); !v.is_none()) a.min_size = static_cast<float>(v.as_float());
  // The value sizes the output of every image, so zero or less cannot be honoured.
  if (a.post_nms_topn < 1) fail(node, "post_nms_topn must be at least 1, not " + std::to_string(a.post_nms_topn));
  return a;
}

// Which input slot holds the base anchors.
size_t anchors_slot(const onnx::NodeProto& node) {
  const std::string suffix = "_anchors";
  // The first input whose name ends in the suffix wins.
  for (int i = 0; i < node.input_size(); ++i) {
    const std::string& n = node.input(i);
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      return static_cast<size_t>(i);
  }
  // No name matched, so the fourth input is assumed; `required_input` throws if the node has none
  // there.
  return 3;
}

struct Box {
  float x1, y1, x2, y2, score;
};

float iou(const Box& a, const Box& b) {
  // Corners are inclusive pixels, so 0 to 9 is 10 wide. Boxes spanning x 0 to 9 and 5 to 14 over
  // the same 10 rows share 5 * 10 = 50 of 100 + 100 - 50 = 150, an overlap of 0.33. Disjoint boxes
  // clamp to 0.
  float w = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1.0f);
  float h = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1.0f);
  float inter = w * h;
  float area_a = (a.x2 - a.x1 + 1.0f) * (a.y2 - a.y1 + 1.0f), area_b = (b.x2 - b.x1 + 1.0f) * (b.y2 - b.y1 + 1.0f);
  return inter / (area_a + area_b - inter);
}

}  // namespace

ShapeInferResult proposal_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<DType>& in_dtypes) {
  ProposalAttrs a = read_attrs(ir, node);
  if (in_shapes.empty() || in_dtypes.empty()) fail(node, "has no scores input");
  std::optional<int64_t> n = in_shapes[0].empty() ? std::optional<int64_t>(1) : in_shapes[0][0];
  // Two images at 300 proposals give 600 rows, however many boxes survive.
  std::optional<int64_t> rows = n ? std::optional<int64_t>(*n * a.post_nms_topn) : std::nullopt;
  // The boxes keep the scores' floating type; other scores give float32 boxes, as the compute does.
  return {{{rows, 5}}, {float_result(in_dtypes[0], DType::FLOAT)}};
}

std::vector<Tensor> proposal_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Inters*,
                                   const QuantTab*) {
  ProposalAttrs a = read_attrs(ir, node);
  auto slots = inputs_by_slot(node, inputs);
  const Tensor& scores_t = required_input(slots, 0, node, "scores");
  const Tensor& deltas_t = required_input(slots, 1, node, "box deltas");
  const Tensor& info_t = required_input(slots, 2, node, "image info");
  const Tensor& anchors_t = required_input(slots, anchors_slot(node), node, "anchors");
  if (scores_t.ndim() != 4) fail(node, "the scores have shape " + shape_to_string(scores_t.shape()));
  const int64_t N = scores_t.shape()[0], A2 = scores_t.shape()[1], H = scores_t.shape()[2], W = scores_t.shape()[3];
  const int64_t A = A2 / 2;
  // The channels hold two scores per anchor, so an odd count cannot be split, and there must be
  // exactly one base anchor for each pair.
  if (A2 % 2 || anchors_t.shape() != std::vector<int64_t>{A, 4})
    fail(node, "the anchors have shape " + shape_to_string(anchors_t.shape()) + " for scores of shape " +
                   shape_to_string(scores_t.shape()));
  if (deltas_t.shape() != std::vector<int64_t>{N, 4 * A, H, W})
    fail(node, "the box deltas have shape " + shape_to_string(deltas_t.shape()));
  if (info_t.numel() < 3 * N) fail(node, "the image info has shape " + shape_to_string(info_t.shape()));

  const std::vector<float> scores = to_floats(scores_t, "exProposal"), deltas = to_floats(deltas_t, "exProposal"),
                           info = to_floats(info_t, "exProposal"), anchors = to_floats(anchors_t, "exProposal");
  const int64_t post = a.post_nms_topn;
  // Rows that no kept box fills stay zero in all five columns.
  std::vector<float> out(static_cast<size_t>(N * post * 5), 0.0f);
  const int64_t HW = H * W;
  for (int64_t n = 0; n < N; ++n) {
    const float im_h = info[static_cast<size_t>(n * 3)], im_w = info[static_cast<size_t>(n * 3 + 1)];
    // The third info value scales the threshold: `min_size` 16 with a value of 1.5 asks for sides
    // of at least 24.
    const float min_side = a.min_size * info[static_cast<size_t>(n * 3 + 2)];
    std::vector<Box> boxes;
    boxes.reserve(static_cast<size_t>(HW * A));
    // Proposals in the order (y, x, anchor).
    for (int64_t y = 0; y < H; ++y)
      for (int64_t x = 0; x < W; ++x)
        for (int64_t k = 0; k < A; ++k) {
          // Grid cell to image pixels: at stride 16, cell x = 3, y = 2 moves the anchor by 48 and
          // 32.
          const float sx = static_cast<float>(x * a.feat_stride), sy = static_cast<float>(y * a.feat_stride);
          const float* an = anchors.data() + k * 4;
          const float ax1 = an[0] + sx, ay1 = an[1] + sy, ax2 = an[2] + sx, ay2 = an[3] + sy;
          // Flat index into [N, 4 * A, H, W]: anchor k owns the four consecutive channels from 4 *
          // k.
          auto delta = [&](int64_t j) { return deltas[static_cast<size_t>(((n * 4 * A + k * 4 + j) * H + y) * W + x)]; };
          const float w = ax2 - ax1 + 1.0f, h = ay2 - ay1 + 1.0f;
          const float cx = ax1 + 0.5f * w, cy = ay1 + 0.5f * h;
          // The centre moves in units of the anchor's size, and the sides scale by an exponential,
          // which keeps them positive. A delta of 0.5 on a 16-wide anchor shifts the centre by 8.
          const float pcx = delta(0) * w + cx, pcy = delta(1) * h + cy;
          const float pw = std::exp(delta(2)) * w, ph = std::exp(delta(3)) * h;
          // The score comes from channel A + k, in the second half of the channels; the first half
          // is not read.
          Box b{pcx - 0.5f * pw, pcy - 0.5f * ph, pcx + 0.5f * pw, pcy + 0.5f * ph,
                scores[static_cast<size_t>(((n * A2 + A + k) * H + y) * W + x)]};
          b.x1 = std::min(std::max(b.x1, 0.0f), im_w - 1.0f);
          b.x2 = std::min(std::max(b.x2, 0.0f), im_w - 1.0f);
          b.y1 = std::min(std::max(b.y1, 0.0f), im_h - 1.0f);
          b.y2 = std::min(std::max(b.y2, 0.0f), im_h - 1.0f);
          // The size test follows the clipping, so a large box lying mostly outside the image is
          // judged by the part that remains.
          if (b.x2 - b.x1 + 1.0f >= min_side && b.y2 - b.y1 + 1.0f >= min_side) boxes.push_back(b);
        }
    // Ties keep the proposal order, so the result does not depend on the sort.
    std::stable_sort(boxes.begin(), boxes.end(), [](const Box& p, const Box& q) { return p.score > q.score; });
    // The cut must come after the sort to keep the best boxes. Zero or a negative limit keeps them
    // all.
    if (a.pre_nms_topn > 0 && static_cast<int64_t>(boxes.size()) > a.pre_nms_topn)
      boxes.resize(static_cast<size_t>(a.pre_nms_topn));
    std::vector<Box> kept;
    std::vector<bool> suppressed(boxes.size(), false);
    // Boxes are visited by falling score, so a kept box only ever suppresses ones that score no
    // higher. The walk ends once `post` boxes are kept.
    for (size_t i = 0; i < boxes.size() && static_cast<int64_t>(kept.size()) < post; ++i) {
      if (suppressed[i]) continue;
      kept.push_back(boxes[i]);
      for (size_t j = i + 1; j < boxes.size(); ++j)
        if (!suppressed[j] && iou(boxes[i], boxes[j]) > a.nms_thresh) suppressed[j] = true;
    }
    for (size_t i = 0; i < kept.size(); ++i) {
      // Image 1 with `post` 300 starts at row 300, which is element 1500.
      float* row = out.data() + (n * post + static_cast<int64_t>(i)) * 5;
      // Column 0 ties the row to its image; the score only ranks the boxes and is not written out.
      row[0] = static_cast<float>(n);
      row[1] = kept[i].x1, row[2] = kept[i].y1, row[3] = kept[i].x2, row[4] = kept[i].y2;
    }
  }
  DType dtype = is_float_dtype(scores_t.dtype()) ? scores_t.dtype() : DType::FLOAT;
  return {from_floats(out, {N * post, 5}, dtype)};
}

}  // namespace vexo::addon
