// The operator lists other modules import, and the default attribute table: what an
// attribute is worth when a node leaves it out, per op type and, where ONNX changed a
// default or added an attribute, per opset version it applies from.
#include <initializer_list>
#include <utility>

#include "api/model_net/ir_graph.h"

namespace vexo {

// ReduceSum belongs to this list like the rest, though its defaults change at another opset than
// those of the other nine and so have an entry of their own in the table. These vectors are filled
// by dynamic initialisation, so a static initialiser in another source file must not read them:
// the order between files is not fixed.
const std::vector<std::string> REDUCE_OPS = {"ReduceSum", "ReduceMean", "ReduceMax",    "ReduceMin",
                                             "ReduceProd", "ReduceL1",  "ReduceL2",     "ReduceLogSum",
                                             "ReduceLogSumExp", "ReduceSumSquare"};

// Only the four arithmetic operators are members. Pow, Max and Min also broadcast element by
// element in ONNX, but a membership test here answers no for them.
const std::vector<std::string> ELEMENTWISE_ALU_OPS = {"Add", "Sub", "Mul", "Div"};

// HardSwish and Mish stand twice; importers only test membership.
const std::vector<std::string> ACTIVATION_OPS = {
    "Relu",     "LeakyRelu", "Sigmoid",  "Tanh",  "Clip",      "PRelu",          "Erf",        "HardSigmoid",
    "Elu",      "Selu",      "Softplus", "Softsign", "HardSwish", "Mish",         "Swish",      "Gelu",
    "Mish",     "HardMish",  "HardSwish", "exHardSelfGate", "exSoftGate", "exSelfGate", "exGelu", "exNonlinear"};

namespace {

using Ints = std::vector<int64_t>;
using Strs = std::vector<std::string>;
using Item = std::pair<const char*, AttrValue>;

// The single-precision 1e-5 of the extended normalisation operators, widened to double.
constexpr double kEpsF32 = 9.999999747378752e-6;

// The list's elements are const, so each value is copied into the set, not moved. That is
// affordable because the table is built once.
AttrSet attrs(std::initializer_list<Item> items) {
  AttrSet s;
  for (const auto& [name, value] : items) s.insert({name, value});
  return s;
}

// The later set repeats the earlier one and adds to it.
AttrSet extend(const AttrSet& base, std::initializer_list<Item> items) {
  // Works on a copy, so the caller can still use `base` for the earlier version, as the entries
  // below do. Each call in this file adds only names that `base` lacks; an insert is not a way to
  // change a default that `base` already holds.
  AttrSet s = base;
  for (const auto& [name, value] : items) s.insert({name, value});
  return s;
}

// Together with `versioned` this keeps the rule that an entry fills one of its two members: here
// the plain set, with a null version table, for defaults that do not depend on the opset.
DefAttrEntry flat(AttrSet s) { return DefAttrEntry{std::move(s), nullptr}; }

// The counterpart of `flat`: no plain set, only the version table. The table is held as shared and
// const, so copies of the entry refer to the same one and cannot alter it.
DefAttrEntry versioned(VersionedAttrs v) {
  return DefAttrEntry{std::nullopt, std::make_shared<const VersionedAttrs>(std::move(v))};
}

// The list lengths are those of one spatial axis, since the table cannot know a node's rank: one
// dilation, one stride, and a begin and an end pad. A 2-D convolution written out in full would
// have strides {1, 1} and pads {0, 0, 0, 0}. `kernel_shape` is named but has an empty value,
// because ONNX takes a missing one from the weight's shape.
AttrSet conv_attrs() {
  return attrs({{"auto_pad", "NOTSET"},
                {"dilations", Ints{1}},
                {"group", 1},
                {"pads", Ints{0, 0}},
                {"strides", Ints{1}},
                {"kernel_shape", AttrValue()}});
}

// Attributes that ONNX requires, such as the `kernel_shape` of a pooling node or the `axis` of
// Concat, have no default and so do not appear.
ordered_map<std::string, DefAttrEntry> build_def_attr() {
  ordered_map<std::string, DefAttrEntry> t;
  // Each op type is added once, so nothing here depends on what an insert does with a key already
  // present. An operator whose defaults differ by opset needs all its versions in one `versioned`
  // entry, not a second `add`.
  auto add = [&](const char* op, DefAttrEntry e) { t.insert({op, std::move(e)}); };

  add("ArgMax", flat(attrs({{"axis", 0}, {"keepdims", 1}, {"select_last_index", 0}})));
  add("ArgMin", flat(attrs({{"axis", 0}, {"keepdims", 1}, {"select_last_index", 0}})));
  {
    // Every version holds a complete set, not a difference. At opset 13 the set from 11 applies,
    // without `dilations`; from 19 on the extended one does, and it must still carry the pads and
    // strides.
    AttrSet v11 = attrs({{"auto_pad", "NOTSET"},
                         {"ceil_mode", 0},
                         {"count_include_pad", 0},
                         {"pads", Ints{0, 0}},
                         {"strides", Ints{1}}});
    add("AveragePool", versioned({{11, v11}, {19, extend(v11, {{"dilations", Ints{1}}})}}));
  }
  {
    // This 1e-5 is the double literal, which is not equal to kEpsF32. An exact comparison between
    // the epsilon of this operator and that of an extended normalisation operator fails.
    AttrSet v9 = attrs({{"epsilon", 1e-5}, {"momentum", 0.9}});
    add("BatchNormalization", versioned({{9, v9}, {14, extend(v9, {{"training_mode", 0}})}}));
  }
  // Versioned although it has a single set: `saturate` exists from opset 19, and a flat entry
  // would give it to older Cast nodes too.
  add("Cast", versioned({{19, attrs({{"saturate", 1}})}}));
  add("CastLike", versioned({{19, attrs({{"saturate", 1}})}}));
  add("Celu", flat(attrs({{"alpha", 1.0}})));
  add("ConcatFromSequence", flat(attrs({{"new_axis", 0}})));
  // The element type matters as much as the value: a node without `value` produces float32, not an
  // integer type.
  add("ConstantOfShape", flat(attrs({{"value", Tensor(DType::FLOAT, {})}})));
  add("Conv", flat(conv_attrs()));
  add("exStripFilter", flat(attrs({{"dilations", Ints{1}},
                                   {"group", 1},
                                   {"pads", Ints{0, 0}},
                                   {"strides", Ints{1}},
                                   {"kernel_shape", AttrValue()}})));
  add("ConvInteger", flat(conv_attrs()));
  add("ConvTranspose", flat(attrs({{"auto_pad", "NOTSET"},
                                   {"dilations", Ints{1}},
                                   {"group", 1},
                                   {"pads", Ints{0, 0}},
                                   {"strides", Ints{1}},
                                   {"output_padding", Ints{0}},
                                   {"kernel_shape", AttrValue()}})));
  add("exUpFilterPad", flat(conv_attrs()));
  add("CumSum", flat(attrs({{"exclusive", 0}, {"reverse", 0}})));
  add("DeformConv", flat(attrs({{"dilations", Ints{1}}, {"group", 1}, {"offset_group", 1}})));
  add("DepthToSpace", flat(attrs({{"mode", "DCR"}})));
  add("Elu", flat(attrs({{"alpha", 1.0}})));
  add("exIRfftn", flat(attrs({{"dim", Ints{}}, {"norm", "ortho"}})));
  add("exLaneNorm", flat(attrs({{"elementwise_affine", 1}, {"eps", kEpsF32}, {"normalized_shape", Ints{}}})));
  add("exZScoreNormalization", flat(attrs({{"elementwise_affine", 0}, {"eps", kEpsF32}})));
  add("exQuadNorm", flat(attrs({{"eps", kEpsF32}})));
  add("exStandardize", flat(attrs({{"eps", kEpsF32}, {"axes", Ints{1}}})));
  add("exRfftn", flat(attrs({{"s", Ints{}}, {"dim", Ints{}}, {"norm", "ortho"}})));
  add("EyeLike", flat(attrs({{"k", 0}})));
  add("Flatten", flat(attrs({{"axis", 1}})));
  add("Gather", flat(attrs({{"axis", 0}})));
  add("GatherElements", flat(attrs({{"axis", 0}})));
  add("GatherND", flat(attrs({{"batch_dims", 0}})));
  add("Gemm", flat(attrs({{"alpha", 1.0}, {"beta", 1.0}, {"transA", 0}, {"transB", 0}})));
  add("GlobalLpPool", flat(attrs({{"p", 2}})));
  {
    AttrSet v7 = attrs({{"direction", "forward"}, {"linear_before_reset", 0}});
    add("GRU", versioned({{7, v7}, {14, extend(v7, {{"layout", 0}})}}));
  }
  add("exGRU", flat(attrs({{"direction", "forward"}, {"linear_before_reset", 0}})));
  add("exGate", flat(attrs({{"axis", 0}})));
  add("exDotAttend", flat(attrs({{"scale", 1.0}})));
  // The change at 13 alters results, not just notation. For an input of shape {2, 3, 4}, axis 1 in
  // the older form flattens to 2 x 12 and works over 12 values, while axis -1 works over the last
  // 4. LogSoftmax and Softmax below change in the same way.
  add("Hardmax", versioned({{11, attrs({{"axis", 1}})}, {13, attrs({{"axis", -1}})}}));
  add("HardSigmoid", flat(attrs({{"alpha", 0.2}, {"beta", 0.5}})));
  add("InstanceNormalization", flat(attrs({{"epsilon", 1e-5}})));
  add("IsInf", flat(attrs({{"detect_negative", 1}, {"detect_positive", 1}})));
  add("LeakyRelu", flat(attrs({{"alpha", 0.01}})));
  add("LogSoftmax", versioned({{11, attrs({{"axis", 1}})}, {13, attrs({{"axis", -1}})}}));
  add("LpNormalization", flat(attrs({{"axis", -1}, {"p", 2}})));
  {
    AttrSet v11 = attrs({{"auto_pad", "NOTSET"}, {"p", 2}, {"pads", Ints{0, 0}}, {"strides", Ints{1}}});
    add("LpPool", versioned({{11, v11}, {18, extend(v11, {{"ceil_mode", 0}, {"dilations", Ints{1}}})}}));
  }
  add("LRN", flat(attrs({{"alpha", 0.0001}, {"beta", 0.75}, {"bias", 1.0}})));
  {
    AttrSet v7 = attrs({{"direction", "forward"}, {"input_forget", 0}});
    add("LSTM", versioned({{7, v7}, {14, extend(v7, {{"layout", 0}})}}));
  }
  add("exLSTM", flat(attrs({{"direction", "forward"},
                            {"input_forget", 0},
                            {"input_layout", "snc"},
                            {"output_layout", "sbnc"},
                            {"has_projections", 0},
                            {"proj_size", 0}})));
  add("MaxPool", flat(attrs({{"auto_pad", "NOTSET"},
                             {"ceil_mode", 0},
                             {"dilations", Ints{1}},
                             {"pads", Ints{0, 0}},
                             {"storage_order", 0},
                             {"strides", Ints{1}}})));
  add("MaxRoiPool", flat(attrs({{"spatial_scale", 1.0}})));
  add("MaxUnpool", flat(attrs({{"pads", Ints{0, 0}}, {"strides", Ints{1}}})));
  add("exDotProduct", flat(attrs({{"c_type", "add"}})));
  add("MeanVarianceNormalization", flat(attrs({{"axes", Ints{0, 2, 3}}})));
  add("Mod", flat(attrs({{"fmod", 0}})));
  add("Multinomial", flat(attrs({{"dtype", 6}, {"sample_size", 1}})));
  add("NegativeLogLikelihoodLoss", flat(attrs({{"reduction", "mean"}})));
  add("NonMaxSuppression", flat(attrs({{"center_point_box", 0}})));
  add("OneHot", flat(attrs({{"axis", -1}})));
  {
    AttrSet v11 = attrs({{"mode", "constant"}});
    add("Pad", versioned({{11, v11}, {18, extend(v11, {{"axes", Ints{}}})}}));
  }
  add("QLinearConv", flat(conv_attrs()));
  add("QuantizeLinear", versioned({{19, attrs({{"saturate", 1}})}}));
  add("RandomNormal", flat(attrs({{"dtype", 1}, {"mean", 0.0}, {"scale", 1.0}})));
  // No `dtype` here, unlike RandomNormal: when it is missing, ONNX takes the type from the input
  // tensor, so there is no fixed default to record.
  add("RandomNormalLike", flat(attrs({{"mean", 0.0}, {"scale", 1.0}})));
  add("RandomUniform", flat(attrs({{"dtype", 1}, {"high", 1.0}, {"low", 0.0}})));
  add("RandomUniformLike", flat(attrs({{"high", 1.0}, {"low", 0.0}})));
  // These nine copy the shared pointer, not the table, so they all refer to the single object that
  // `reduce_attr` owns.
  for (const char* op : {"ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceMax", "ReduceMean",
                         "ReduceMin", "ReduceProd", "ReduceSumSquare"})
    add(op, DefAttrEntry{std::nullopt, reduce_attr()});
  // Kept out of the loop above because ONNX turned the `axes` of ReduceSum from an attribute into
  // an input at opset 13, but those of the other reductions at 18. At opset 13, ReduceMean
  // therefore still has an `axes` default and ReduceSum has none.
  add("ReduceSum", versioned({{11, attrs({{"axes", Ints{}}, {"keepdims", 1}})},
                              {13, attrs({{"keepdims", 1}, {"noop_with_empty_axes", 0}})}}));
  add("Reshape", versioned({{19, attrs({{"allowzero", 0}})}}));
  add("Upsample", flat(attrs({{"mode", "nearest"}})));
  add("Resize", flat(attrs({{"coordinate_transformation_mode", "half_pixel"},
                            {"cubic_coeff_a", -0.75},
                            {"exclude_outside", 0},
                            {"extrapolation_value", 0},
                            {"mode", "nearest"},
                            {"nearest_mode", "round_prefer_floor"}})));
  add("ReverseSequence", flat(attrs({{"batch_axis", 1}, {"time_axis", 0}})));
  {
    // Two activation names cover a bidirectional node, one for each direction; a forward node
    // needs only the first.
    AttrSet v7 = attrs({{"activations", Strs{"Tanh", "Tanh"}}, {"direction", "forward"}});
    add("RNN", versioned({{7, v7}, {14, extend(v7, {{"layout", 0}})}}));
  }
  {
    AttrSet v10 = attrs({{"mode", "avg"},
                         {"output_height", 1},
                         {"output_width", 1},
                         {"sampling_ratio", 0},
                         {"spatial_scale", 1.0}});
    add("RoiAlign", versioned({{10, v10}, {16, extend(v10, {{"coordinate_transformation_mode", "half_pixel"}})}}));
  }
  add("ScatterElements", flat(attrs({{"axis", 0}})));
  add("ScatterND", flat(attrs({{"reduction", "none"}})));
  add("Selu", flat(attrs({{"alpha", 1.67326}, {"gamma", 1.0507}})));
  add("Shape", versioned({{15, attrs({{"start", 0}})}}));
  add("Shrink", flat(attrs({{"bias", 0.0}, {"lambd", 0.5}})));
  add("Softmax", versioned({{11, attrs({{"axis", 1}})}, {13, attrs({{"axis", -1}})}}));
  // Flat on purpose of its meaning: the axis is -1 at any opset, whereas a plain Softmax at opset
  // 11 or 12 defaults to 1.
  add("exSoftmax13", flat(attrs({{"axis", -1}})));
  add("SoftmaxCrossEntropyLoss", flat(attrs({{"reduction", "mean"}})));
  // `split` is dropped from 13 on, where ONNX passes the sizes as an input instead.
  add("Split", versioned({{11, attrs({{"axis", 0}, {"split", Ints{}}})},
                          {13, attrs({{"axis", 0}})},
                          {18, attrs({{"axis", 0}})}}));
  add("SplitToSequence", flat(attrs({{"axis", 0}, {"keepdims", 1}})));
  add("StringNormalizer", flat(attrs({{"case_change_action", "NONE"}, {"is_case_sensitive", 0}})));
  add("exSelfGate", flat(attrs({{"beta", 1.0}, {"gamma", 0}})));
  add("ThresholdedRelu", flat(attrs({{"alpha", 1.0}})));
  add("TopK", flat(attrs({{"axis", -1}, {"largest", 1}, {"sorted", 1}})));
  // The real default depends on the rank: ONNX reverses the axes, so {2, 3, 4} becomes {4, 3, 2}.
  // The empty list stands for that case and is not itself a permutation to apply.
  add("Transpose", flat(attrs({{"perm", Ints{}}})));
  add("Trilu", versioned({{14, attrs({{"upper", 1}})}}));
  add("Unique", flat(attrs({{"sorted", 1}})));
  return t;
}

}  // namespace

// Built on the first call, which may come from within the building of the main table. It must not
// call `def_attr` in turn, since re-entering a static's initialisation is undefined behaviour.
const std::shared_ptr<const VersionedAttrs>& reduce_attr() {
  static const std::shared_ptr<const VersionedAttrs> table = std::make_shared<const VersionedAttrs>(
      VersionedAttrs{{11, attrs({{"axes", Ints{}}, {"keepdims", 1}})},
                     {18, attrs({{"keepdims", 1}, {"noop_with_empty_axes", 0}})}});
  return table;
}

// The first call builds the table and later ones return the same object; the language makes that
// first initialisation safe between threads. Being local, it is also ready for a static
// initialiser elsewhere that calls this.
const ordered_map<std::string, DefAttrEntry>& def_attr() {
  static const ordered_map<std::string, DefAttrEntry> table = build_def_attr();
  return table;
}

}  // namespace vexo
