// The YUV input block. Per declared input: Y [1,1,H,W] and UV [1,1,H/2,W] inputs, two
// tiling convolutions and a Concat into 24 channels at H/4 x W/4 (16 luma pixels of a 4x4
// tile, then its four chroma pairs, U before V), a 1x1 convolution with the BT.601
// limited-range matrix per pixel, and a ConvTranspose that scatters the tile back to
// 3 x H x W with the channel swap and the mean/std normalisation folded into it.
#include "api/node_kit/yuv_preprocess.h"

#include <algorithm>
#include <cmath>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/fake_quant.h"
#include "api/node_kit/node_kit.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

using onnx::NodeProto;

namespace {

// Side of the square luma tile: 4 x 4 = 16 luma channels, and 3 x 16 = 48 channels once each pixel
// has three colours.
constexpr int64_t TILING_HW = 4;

// `channel_in` rounded up to the next multiple of 16 (floored division, so negatives give 0).
int64_t up_to_til(double channel_in) {
  // Example: 24 gives q = 1 and rem = 8, hence 32, while 48 gives rem = 0 and stays 48.
  const double q = std::floor(channel_in / 16.0);
  const double rem = channel_in - q * 16.0;
  return static_cast<int64_t>(16.0 * (q + (rem != 0.0 ? 1.0 : 0.0)));
}

void add_attr(NodeProto& node, const std::string& name, const AttrValue& v) {
  *node.add_attribute() = v.make_attribute(name);
}

NodeProto make_node(const std::string& op_type, const std::vector<std::string>& inputs, const std::string& output,
                    const std::string& name) {
  NodeProto n;
  n.set_op_type(op_type);
  for (const auto& i : inputs) n.add_input(i);
  n.add_output(output);
  n.set_name(name);
  return n;
}

// The node takes its output's name as its own. Callers pass a kernel equal to the stride, and the
// pads are zero, so neighbouring tiles neither overlap nor leave gaps.
NodeProto make_conv(const std::string& op_type, const std::vector<std::string>& inputs, const std::string& output,
                    std::vector<int64_t> kernel, std::vector<int64_t> strides) {
  NodeProto n = make_node(op_type, inputs, output, output);
  // Both branches set the same three attributes and differ only in the order they are added.
  if (op_type == "Conv") {
    add_attr(n, "kernel_shape", kernel);
    add_attr(n, "dilations", std::vector<int64_t>{1, 1});
    add_attr(n, "strides", strides);
  } else {
    add_attr(n, "dilations", std::vector<int64_t>{1, 1});
    add_attr(n, "strides", strides);
    add_attr(n, "kernel_shape", kernel);
  }
  add_attr(n, "pads", std::vector<int64_t>{0, 0, 0, 0});
  add_attr(n, "group", int64_t{1});
  return n;
}

onnx::ValueInfoProto make_value_info(const std::string& name, DType dtype, const IntShape& shape) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  // The cast relies on DType using the numbers of the ONNX element types.
  tt->set_elem_type(static_cast<int32_t>(dtype));
  for (int64_t d : shape) tt->mutable_shape()->add_dim()->set_dim_value(d);
  return vi;
}

// Looks the node up by name at the time of the call, which is why Block records names and input
// positions for its constants rather than node pointers.
NodeProto& graph_node(IRGraph& ir, const std::string& name) {
  return *ir.graph->mutable_node(static_cast<int>(ir.index(name)));
}

// Record of a tensor holding pixel values 0 to 255: with scale 1 and zero point -128, 0 is stored
// as -128 and 255 as 127, which fills int8 exactly.
QPar yuv_entry(const std::string& name) {
  QPar p;
  p.name = name;
  p.dtype = "int8";
  p.qmethod = "layer";
  p.qtype = "asym";
  p.min = {0.0};
  p.max = {255.0};
  p.scale = {1.0};
  p.zero_point = {-128};
  p.ori_min = std::vector<double>{0.0};
  p.ori_max = std::vector<double>{255.0};
  return p;
}

// `dst` takes every field that `src` holds; fields `src` lacks keep their value in `dst`.
void update_entry(QPar& dst, const QPar& src) {
  // The whole of src is copied first and the gaps are then filled from the old record. The name is
  // overwritten too, so a caller that updates another tensor's record must set it again.
  QPar old = dst;
  dst = src;
#define VEXO_KEEP(f) \
  if (!dst.f && old.f) dst.f = old.f;
  VEXO_KEEP(ori_min) VEXO_KEEP(ori_max) VEXO_KEEP(ori_scale) VEXO_KEEP(shape) VEXO_KEEP(sparse)
  VEXO_KEEP(narrow_range) VEXO_KEEP(qcoeff) VEXO_KEEP(is_inter) VEXO_KEEP(fake_convert) VEXO_KEEP(custom)
  VEXO_KEEP(s) VEXO_KEEP(qmode) VEXO_KEEP(qmode_dtype) VEXO_KEEP(qmode_scale) VEXO_KEEP(qmode_zero_point)
  VEXO_KEEP(qmode_mean) VEXO_KEEP(qmode_std) VEXO_KEEP(qmode_multipliers) VEXO_KEEP(qmode_shifts)
  VEXO_KEEP(qmode_offsets) VEXO_KEEP(qmode_op_name) VEXO_KEEP(dtype_fix)
#undef VEXO_KEEP
  if (!dst.qtype && old.qtype) dst.qtype = old.qtype;
  // Extras are merged by key: where both records hold a key, the value from src wins.
  for (const auto& e : old.extra) {
    const bool has = std::any_of(dst.extra.begin(), dst.extra.end(), [&](const QPar::Extra& x) { return x.key == e.key; });
    if (!has) dst.extra.push_back(e);
  }
  if (!dst.qcoeff_raw) dst.qcoeff_raw = old.qcoeff_raw;
}

// Raises KeyError for a name without a record, where operator[] on the table would quietly add an
// empty one.
const QPar& entry_of(const QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  if (it == tab.end()) throw KeyError(pytext::repr(name));
  return it->second;
}

std::string shape_text(const IntShape& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// Counts UTF-8 characters, not bytes.
size_t char_count(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character and is
  // counted.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string char_prefix(const std::string& s, size_t n) {
  size_t seen = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of character n + 1, so the last kept character retains all its
      // continuation bytes. A text of n characters or fewer is returned whole.
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

// The per-input stages share these values.
struct Block {
  // rgb is the name of the original input. It lives on as the output of the final ConvTranspose,
  // so the nodes that read it need no rewiring to see the new block.
  std::string rgb, y_name, uv_name, concat_name;
  IntShape i_shape, y_shape, uv_shape;
  onnx::ValueInfoProto y_tensor, uv_tensor;
  // Activations made by the block; finish_block gives each the fixed 0 to 255 record of yuv_entry.
  std::vector<std::string> tensor_need_qtable;
  std::vector<std::pair<std::string, int>> const_need_qtable;  // node name, input position
  std::vector<NodeProto> op_need_insert;
};

// For a 224 x 224 input, Y [1,1,224,224] becomes [1,16,56,56] and UV [1,1,112,224] becomes
// [1,8,56,56]; equal heights and widths are what lets the Concat join them to 24 channels.
void build_tiling(IRGraph& ir, Block& b, const std::string& fmt) {
  const int64_t H = b.i_shape.at(2), W = b.i_shape.at(3);
  // Made names are kept while free: a node or tensor of the model may bear one already.
  b.y_name = node_name_join(ir, b.rgb, "_y_channel");
  b.uv_name = node_name_join(ir, b.rgb, "_uv_channel");
  b.y_shape = {1, 1, H, W};
  b.uv_shape = {1, 1, static_cast<int64_t>(static_cast<double>(H) / 2.0), W};
  // The planes feed the tiling convolutions, whose weights are float32: float32 planes, as
  // their metadata records say, also for an input of another type (uint8 frames), which would
  // otherwise leave a convolution of mixed types.
  b.y_tensor = make_value_info(b.y_name, DType::FLOAT, b.y_shape);
  b.uv_tensor = make_value_info(b.uv_name, DType::FLOAT, b.uv_shape);
  b.tensor_need_qtable.push_back(b.y_name);
  b.tensor_need_qtable.push_back(b.uv_name);

  // Y: output channel 4r + s copies pixel (r, s) of the 4x4 tile.
  const std::string y_conv = node_name_join(ir, b.y_name, "_tiling");
  {
    std::vector<float> w(16 * 16, 0.0f);
    // The flat index inside a 4x4 kernel is row * 4 + column, so the single one of channel 6 sits
    // at row 1, column 2.
    for (int c = 0; c < 16; ++c) w[c * 16 + c] = 1.0f;
    const std::string y_w = node_name_join(ir, y_conv, "_w");
    ir.set_const(y_w, Tensor({16, 1, 4, 4}, w));
    b.op_need_insert.push_back(make_conv("Conv", {b.y_name, y_w}, y_conv, {4, 4}, {4, 4}));
    b.const_need_qtable.push_back({y_conv, 1});
    b.tensor_need_qtable.push_back(y_conv);
  }
  // UV: output channel 4r + s reads chroma row r, column s; NV21 reads the pair's other
  // sample so that U comes before V in both formats.
  const std::string uv_conv = node_name_join(ir, b.uv_name, "_tiling");
  {
    std::vector<float> w(8 * 8, 0.0f);
    // k ^ 1 exchanges the neighbours 0 and 1, 2 and 3, and so on. NV21 stores V first, so channel
    // 0 then reads column 1, which holds U.
    for (int k = 0; k < 8; ++k) w[k * 8 + (fmt == "nv21" ? (k ^ 1) : k)] = 1.0f;
    const std::string uv_w = node_name_join(ir, uv_conv, "_w");
    ir.set_const(uv_w, Tensor({8, 1, 2, 4}, w));
    b.op_need_insert.push_back(make_conv("Conv", {b.uv_name, uv_w}, uv_conv, {2, 4}, {2, 4}));
    b.const_need_qtable.push_back({uv_conv, 1});
    b.tensor_need_qtable.push_back(uv_conv);
  }
  b.concat_name = node_name_join(ir, b.rgb, "_yuv_concat");
  // Luma must come first: build_conversion looks for luma in channels 0 to 15 and for chroma from
  // channel 16 on.
  NodeProto concat = make_node("Concat", {y_conv, uv_conv}, b.concat_name, b.concat_name);
  add_attr(concat, "axis", int64_t{1});
  b.op_need_insert.push_back(std::move(concat));
  b.tensor_need_qtable.push_back(b.concat_name);
}

// real_cout must be at least 48, because the loops below fill rows 0 to 47 without a check.
// Channels beyond these keep zero weights and zero bias, and the inverse tile ignores them.
void build_conversion(IRGraph& ir, Block& b, int64_t real_cout, int64_t in_index, const YuvOptions& opt) {
  constexpr int64_t basic_cout = 3 * TILING_HW * TILING_HW;
  // BT.601 limited range; rows R, G, B; columns Y, U, V.
  static const float kWeight[3][3] = {{1.1640000343322754f, 0.0f, 1.5959999561309814f},
                                      {1.1640000343322754f, -0.3919999897480011f, -0.8130000233650208f},
                                      {1.1640000343322754f, 2.0169999599456787f, 0.0f}};
  // The offsets of the three planes are folded into one constant per row. For R: -1.164 * 16 -
  // 1.596 * 128 = -222.912, so Y = 16 with U = V = 128 comes out as 0.
  static const float kBias[3] = {-222.9119873046875f, 135.61599731445312f, -276.79998779296875f};
  const std::string conv_name = node_name_join(ir, b.rgb, "yuv2rgb");
  const std::string w_name = node_name_join(ir, conv_name, "_wBT601_l");
  const std::string b_name = node_name_join(ir, conv_name, "_bBT601_l");
  std::vector<float> w(static_cast<size_t>(real_cout) * 24, 0.0f), bias(static_cast<size_t>(real_cout), 0.0f);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < TILING_HW; ++j)
      for (int k = 0; k < TILING_HW; ++k) {
        const int o = i * 16 + j * 4 + k;
        // Each 2x2 group of pixels shares a chroma pair. Pixel (3, 2) reads luma channel 14, and u
        // = 16 + 2 * (2 + 1) = 22, so its U is channel 22 and its V channel 23.
        const int u = 16 + 2 * (2 * (j / 2) + k / 2);
        w[o * 24 + j * 4 + k] = kWeight[i][0];
        w[o * 24 + u] = kWeight[i][1];
        w[o * 24 + u + 1] = kWeight[i][2];
        bias[o] = kBias[i];
      }
  ir.set_const(w_name, Tensor({real_cout, 24, 1, 1}, w));
  ir.set_const(b_name, Tensor({real_cout}, bias));
  b.op_need_insert.push_back(make_conv("Conv", {b.concat_name, w_name, b_name}, conv_name, {1, 1}, {1, 1}));
  // The weight is listed before the bias, an order finish_block depends on when it computes the
  // bias record.
  b.const_need_qtable.push_back({conv_name, 1});
  b.const_need_qtable.push_back({conv_name, 2});
  b.tensor_need_qtable.push_back(conv_name);

  // Inverse tile: input channel c*16 + r*4 + s goes to output channel c at pixel (r, s).
  const std::string deconv_name = node_name_join(ir, conv_name, "_inverse_tile");
  std::vector<float> dw(static_cast<size_t>(real_cout) * 3 * 16, 0.0f);
  // An rgb2bgr list shorter than the inputs means no swap for the remaining ones.
  const bool swap = in_index < static_cast<int64_t>(opt.rgb2bgr.size()) && opt.rgb2bgr[in_index];
  for (int o = 0; o < basic_cout; ++o) {
    int c = o / 16;
    // 2 - c exchanges the first and last colour and leaves the middle one in place.
    if (swap) c = 2 - c;
    // The layout is [input channel, output channel, row, column]. Input channel 37 has c = 2 and
    // cell 5, so it lands in output channel 2 at pixel (1, 1), or in channel 0 with the swap.
    dw[(o * 3 + c) * 16 + o % 16] = 1.0f;
  }
  std::vector<float> db(3, 0.0f);
  for (int c = 0; c < 3; ++c) {
    // (x - mean) / std is split into a weight of 1 / std and a bias of -mean / std; with both at
    // 127.5, the bias is -1. Here c counts output channels after the swap, so the values follow
    // the channel order the model reads.
    if (!opt.std_values.empty()) {
      const double s = opt.std_values.at(in_index).at(c);
      for (int64_t o = 0; o < real_cout; ++o)
        for (int p = 0; p < 16; ++p) {
          float& v = dw[(o * 3 + c) * 16 + p];
          v = static_cast<float>(v / s);
        }
      if (!opt.mean_values.empty()) db[c] = static_cast<float>(-opt.mean_values.at(in_index).at(c) / s);
    } else if (!opt.mean_values.empty()) {
      db[c] = static_cast<float>(-opt.mean_values.at(in_index).at(c));
    }
  }
  const std::string std_name = node_name_join(ir, b.rgb, "_std");
  const std::string mean_name = node_name_join(ir, b.rgb, "_mean_div_by_std");
  ir.set_const(std_name, Tensor({real_cout, 3, 4, 4}, dw));
  ir.set_const(mean_name, Tensor({3}, db));
  // Writing to the old input name puts the block in front of the existing consumers. The node
  // itself is renamed on the next line, since make_conv would leave it named after that tensor.
  NodeProto deconv = make_conv("ConvTranspose", {conv_name, std_name, mean_name}, b.rgb, {4, 4}, {4, 4});
  deconv.set_name(deconv_name);
  b.op_need_insert.push_back(std::move(deconv));
  b.const_need_qtable.push_back({deconv_name, 1});
  b.const_need_qtable.push_back({deconv_name, 2});
}

// Puts the block into the graph, then builds the quantisation records, and last adapts the
// consumers of the RGB tensor. New records gather in temp and reach quant_tab only at the end.
void finish_block(IRGraph& ir, QuantTab& quant_tab, Block& b,
                  const std::function<void(const YuvMetaChange&)>& edit_meta, std::vector<std::string>* touched) {
  // The Y input takes the RGB input's place, the UV input follows it.
  auto* inputs = ir.model.mutable_graph()->mutable_input();
  for (int p = 0; p < inputs->size(); ++p) {
    if (inputs->Get(p).name() != b.rgb) continue;
    *inputs->Mutable(p) = b.y_tensor;
    *inputs->Add() = b.uv_tensor;
    // Add() appends, so the UV input is moved down by swaps: [Y, a, b, UV] becomes [Y, a, UV, b],
    // then [Y, UV, a, b]. The other inputs keep their order.
    for (int q = inputs->size() - 1; q > p + 1; --q) inputs->SwapElements(q, q - 1);
    break;
  }
  std::vector<NodeProto*> ptrs;
  for (NodeProto& n : b.op_need_insert) ptrs.push_back(&n);
  ir.insert_nodes(ptrs);
  // The rebuild comes before the lookups below, which have to find the inserted nodes by name and
  // by tensor.
  ir.rebuild();

  if (edit_meta) edit_meta({b.rgb, b.y_name, b.uv_name, b.y_shape, b.uv_shape});

  QuantTab temp;
  // Filled before the constants, because cal_bias is handed temp and by then it must hold the
  // node's input record.
  for (const std::string& t : b.tensor_need_qtable) temp[t] = yuv_entry(t);
  for (const auto& [node_name, idx] : b.const_need_qtable) {
    NodeProto& node = graph_node(ir, node_name);
    const std::string const_name = node.input(idx);
    ConstRange r = get_const_min_max(ir, node, const_name, "layer");
    QPar p;
    p.name = const_name;
    // Position 1 is a weight, kept in int8; position 2 is a bias, kept in int32.
    p.dtype = idx <= 1 ? "int8" : "int32";
    p.qmethod = "layer";
    p.qtype = "asym";
    p.min = r.min_v;
    p.max = r.max_v;
    p.ori_min = r.min_v;
    p.ori_max = r.max_v;
    temp[const_name] = std::move(p);
    // Works on the entry in temp, so the range must be stored there first. A bias then goes
    // through cal_bias as well, with its weight's record already present.
    cal_scale_zp(ir, temp[const_name]);
    if (idx > 1) cal_bias(ir, node, temp);
  }

  const std::vector<NodeProto*> next_layers = ir.next_nodes(b.rgb);
  std::vector<NodeProto*> remove_ops;
  std::vector<NodeProto> converters;
  // The reserve keeps the elements from moving: the address of each converter is handed to
  // insert_nodes while later ones are still being appended.
  converters.reserve(next_layers.size());
  for (NodeProto* nl : next_layers) {
    // The model may already convert its input. The RGB tensor now comes out of the block, so such
    // a converter is bypassed and its output's record passes to the RGB tensor.
    if (nl->op_type() == "exDataConvert") {
      const std::vector<NodeProto*> exdc_next = ir.next_nodes(*nl);
      if (exdc_next.empty()) continue;
      const std::string out = nl->output(0);
      // A converter that writes a model output stays, as one without readers does:
      // removing it would drop that output.
      if (std::find(ir.outputs.begin(), ir.outputs.end(), out) != ir.outputs.end()) continue;
      // Every position that read the bypassed converter reads the converted tensor now.
      for (NodeProto* r : exdc_next)
        for (int i = 0; i < r->input_size(); ++i)
          if (r->input(i) == out) r->set_input(i, b.rgb);
      // Called only for its KeyError: without it, the operator[] below would create a record for
      // an unknown tensor.
      entry_of(quant_tab, b.rgb);
      const QPar src = entry_of(quant_tab, out);
      QPar& rgb_par = quant_tab[b.rgb];
      update_entry(rgb_par, src);
      // update_entry has copied the name of the converter's output, so the tensor's own name is
      // put back.
      rgb_par.name = b.rgb;
      if (touched) touched->push_back(b.rgb);
      // A node that occurs twice among the consumers must be listed for removal once.
      if (std::find(remove_ops.begin(), remove_ops.end(), nl) == remove_ops.end()) remove_ops.push_back(nl);
      continue;
    }
    if (nl->output_size() == 0) continue;
    // The record of the consumer's first output decides: an int8 consumer reads the RGB tensor
    // directly, and a missing record raises KeyError.
    if (entry_of(quant_tab, nl->output(0)).dtype == "int8") continue;
    // Each consumer kept in float gets its own int8-to-float16 converter; the first one
    // has the plain name.
    const std::string exdc_name = node_name_join(ir, b.rgb, "_fp");
    NodeProto exdc = make_node("exDataConvert", {b.rgb}, exdc_name, exdc_name);
    add_attr(exdc, "i_dtype", std::string("int8"));
    add_attr(exdc, "o_dtype", std::string("float16"));
    converters.push_back(std::move(exdc));
    NodeProto* one[] = {&converters.back()};
    // Inserted at once rather than after the loop, so that the next call of node_name_join can see
    // this name is taken.
    ir.insert_nodes(one);
    for (int i = 0; i < nl->input_size(); ++i)
      if (nl->input(i) == b.rgb) nl->set_input(i, exdc_name);
    QPar fp;
    fp.name = exdc_name;
    fp.dtype = "float16";
    fp.qmethod = "";
    // The original ranges are set but empty, as opposed to absent: the float tensor has a record
    // without a measured range.
    fp.ori_min = std::vector<double>{};
    fp.ori_max = std::vector<double>{};
    temp[exdc_name] = std::move(fp);
  }
  // Removal waits until the loop is over, since next_layers still points at these nodes.
  ir.remove_nodes(remove_ops);
  ir.rebuild();
  for (auto& [name, par] : temp) {
    // A new record replaces one already stored under the same name. A null touched is allowed and
    // only skips the reporting of names.
    quant_tab[name] = par;
    if (touched) touched->push_back(name);
  }
}

void report_inputs(const IRGraph& ir, const std::vector<std::string>& origin_inputs,
                   const std::vector<Shape>& origin_shape) {
  auto line = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    return " " + yuv_report_cell(a) + " " + yuv_report_cell(b) + " " + yuv_report_cell(c) + " " + yuv_report_cell(d);
  };
  VEXOLog::w("After insert yuv2rgb block. Model input info has changed.");
  VEXOLog::w(line("Origin Input", "Shape", "New Input", "Shape"));
  // Rows pair old and new inputs by position, not by origin. With [img, aux] and img converted,
  // aux stands beside the UV input, and the new aux gets a row with blank origin cells.
  for (size_t i = 0; i < ir.inputs.size(); ++i) {
    const bool has = i < origin_inputs.size();
    // A symbolic dimension is shown by its name, as the graph holds it.
    const std::optional<Shape> now = ir.get_shape(ir.inputs[i]);
    VEXOLog::w(line(has ? origin_inputs[i] : "", has ? pytext::repr(origin_shape[i]) : "", ir.inputs[i],
                    now ? pytext::repr(*now) : "None"));
  }
}

}  // namespace

std::string yuv_report_cell(const std::string& text) {
  constexpr size_t strlen_ = 20;
  const size_t n = char_count(text);
  // Up to 17 characters are padded to 20; longer texts keep 17 and gain three dots, so a cell is
  // always 20 characters wide and the columns line up.
  if (n > strlen_ - 3) return char_prefix(text, strlen_ - 3) + "...";
  return text + std::string(strlen_ - n, ' ');
}

// Estimates the sizes of the block's tensors and of the consumers' outputs, with channels rounded
// up to 16, and widens the conversion output where that may help memory reuse. For positive sizes
// the result is a multiple of 16 and at least 48.
int64_t yuv_conversion_channels(const IRGraph& ir, const IntShape& i_shape, const std::string& rgb_name,
                                const std::vector<NodeProto*>& next_layers) {
  constexpr int64_t basic_cout = 3 * TILING_HW * TILING_HW;
  int64_t real_cout = basic_cout;
  std::vector<NodeProto*> consumers = next_layers;
  // A lone converter is looked through, as the outputs that matter are those of the nodes behind
  // it.
  if (consumers.size() == 1 && consumers.front()->op_type() == "exDataConvert")
    consumers = ir.next_nodes(*consumers.front());
  double mem_collect = 0;
  for (const NodeProto* node : consumers)
    for (const std::string& t : node->output()) {
      // An output of unknown shape (or of a symbolic size) has nothing to measure.
      std::optional<IntShape> s;
      try {
        s = ir.get_ishape(t);
      } catch (const TypeError&) {
        continue;
      }
      if (s && s->size() == 4)
        mem_collect += static_cast<double>((*s)[0] * up_to_til(static_cast<double>((*s)[1])) * (*s)[2] * (*s)[3]);
    }
  const double N = static_cast<double>(i_shape.at(0)), C = static_cast<double>(i_shape.at(1)),
               H = static_cast<double>(i_shape.at(2)), W = static_cast<double>(i_shape.at(3)), T = TILING_HW;
  const double h = H / T, w = W / T;
  // For three channels this is 1.5 * H * W, the size of the Y plane plus the half-height UV plane.
  double total = N * C * H * W / 2;
  total += N * static_cast<double>(up_to_til(T * T)) * H / T * W / T;
  total += N * static_cast<double>(up_to_til(T * T / 2)) * H / T * W / T;
  const double yuv_use = N * static_cast<double>(up_to_til(T * T * 1.5)) * H / T * W / T;
  double R = total;
  total += yuv_use;
  const double before_c16 = total;
  double c16 = N * static_cast<double>(up_to_til(static_cast<double>(real_cout))) * H / T * W / T;
  // R is the size counted as reusable so far. If 48 channels do not fit in it, the conversion
  // output is added on top of the total.
  if (c16 > R) {
    R = total;
    total += c16;
  } else if (R + yuv_use < mem_collect) {
    // Example: a 1x3x224x224 input whose consumer makes 64 x 112 x 112, in units of H * W:
    // mem_collect is 16, R 3.5 and yuv_use 2. The missing 10.5 equal 168 channels, rounded to 176.
    real_cout = up_to_til((mem_collect - R - yuv_use) / h / w);
    while (N * static_cast<double>(real_cout) * h * w < R) real_cout = up_to_til(static_cast<double>(real_cout) + 1);
    c16 = N * static_cast<double>(real_cout) * h * w;
    R = total;
    total += c16;
  }
  const double full_rgb = N * static_cast<double>(up_to_til(3)) * H * W;
  bool reuse = false;
  // The full-size RGB tensor counts as 16 channels. It either extends the total or fits into R,
  // and reuse remembers which for the peak comparison below.
  if (full_rgb > R) {
    R = total;
    total += full_rgb;
  } else {
    R = total - full_rgb;
    reuse = true;
  }
  if (R < mem_collect) {
    real_cout = up_to_til((mem_collect - before_c16) / h / w);
    if (real_cout > basic_cout) {
      const double default_peak = reuse ? total + mem_collect - R : total + mem_collect;
      const double new_peak = 2 * mem_collect;
      // The wider output is kept only if twice the consumers' size does not exceed the peak of the
      // default layout; otherwise the count returns to 48.
      if (new_peak <= default_peak)
        VEXOLog::d(pytext::format("For optimize memory reuse, {} use channel {} instead of {}",
                                  {rgb_name + "yuv2rgb", std::to_string(real_cout), std::to_string(basic_cout)}));
      else
        real_cout = basic_cout;
    } else {
      real_cout = basic_cout;
    }
  }
  return real_cout;
}

void insert_yuv_preprocess(IRGraph& ir, QuantTab& quant_tab, const std::function<void(const YuvMetaChange&)>& edit_meta,
                           const YuvOptions& opt, std::vector<std::string>* touched) {
  if (opt.inputs_yuv_fmt.empty()) return;
  // A copy, because finish_block changes the graph's inputs while the entries of opt keep counting
  // by the original positions.
  const std::vector<std::string> origin_inputs = ir.inputs;
  // Inputs that are not converted may have symbolic dimensions: only the report reads these.
  std::vector<Shape> origin_shape;
  for (const std::string& name : origin_inputs) origin_shape.push_back(ir.get_shape(name).value_or(Shape{}));

  for (size_t in_index = 0; in_index < opt.inputs_yuv_fmt.size(); ++in_index) {
    const std::optional<std::string>& fmt = opt.inputs_yuv_fmt[in_index];
    // An entry without a format leaves its input unconverted but still takes up its index.
    if (!fmt) continue;
    if (in_index >= origin_inputs.size())
      VEXOLog::e(pytext::format("The inputs_yuv_fmt has {} entries, but the model has only {} inputs!",
                                {std::to_string(opt.inputs_yuv_fmt.size()), std::to_string(origin_inputs.size())}));
    Block b;
    b.rgb = origin_inputs[in_index];
    // An unknown shape becomes an empty one, which the 4-D test below then reports.
    b.i_shape = ir.get_ishape(b.rgb).value_or(IntShape{});
    const std::vector<NodeProto*> next_layers = ir.next_nodes(b.rgb);
    if (*fmt == "nv12" || *fmt == "nv21") {
      if (b.i_shape.size() != 4)
        VEXOLog::e(pytext::format("The input '{}' declared as {} must be 4-D, got {}!",
                                  {b.rgb, *fmt, shape_text(b.i_shape)}));
      // Checked before anything of this input is built, so that a refusal leaves it whole.
      for (const auto& [what, values] : {std::pair{"mean_values", &opt.mean_values},
                                         std::pair{"std_values", &opt.std_values}})
        if (!values->empty() && (in_index >= values->size() || (*values)[in_index].size() < 3))
          VEXOLog::e(pytext::format("The {} has no three channel values for the input '{}' (entry {})!",
                                    {what, b.rgb, std::to_string(in_index)}));
      build_tiling(ir, b, *fmt);
    } else if (*fmt == "uv420") {
      VEXOLog::e(pytext::format("{} is not implement now", {*fmt}));
    } else {
      VEXOLog::e(pytext::format("The '{}' in inputs_yuv_fmt is invalid! expect in ['nv12', 'nv21', None, False]!",
                                {*fmt}));
    }
    // Measured before the block's nodes are inserted, while the consumers still hang directly on
    // the model input.
    const int64_t real_cout = yuv_conversion_channels(ir, b.i_shape, b.rgb, next_layers);
    build_conversion(ir, b, real_cout, static_cast<int64_t>(in_index), opt);
    finish_block(ir, quant_tab, b, edit_meta, touched);
  }
  report_inputs(ir, origin_inputs, origin_shape);
}

}  // namespace vexo
