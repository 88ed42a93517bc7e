"""The build's QAT road on Quantize/Dequantize models: the model builds from its own trained
ranges, with no Q/DQ node left, and the simulator's result follows the QDQ model."""
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto

from build_models import SHAPE, build_qat, conv_bn_relu
from onnx_models import make_model, run_ort, run_qdq
from qdq_models import SHAPE as CNN_SHAPE, cnn_qdq, cosine, static_qdq
from vexo.api.simulator import Simulator


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def conv_relu(seed=0):
    rng = np.random.default_rng(seed)
    from onnx import helper, numpy_helper
    inits = [numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w"),
             numpy_helper.from_array(rng.standard_normal(4).astype(np.float32), "b")]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["y"], name="relu")]
    return make_model(nodes, [("x", SHAPE)], [("y", [1, 4, 8, 8])], inits)


def assert_float_graph_with_borders(ir):
    g = ir.model.graph
    assert not [n.op_type for n in g.node if n.op_type in ("QuantizeLinear", "DequantizeLinear")]
    for n in g.node:
        if n.op_type == "exDataConvert":
            # The build may widen a border at the model's edge to float32.
            i_dtype, o_dtype = sorted(a.s.decode() for a in n.attribute if a.name in ("i_dtype", "o_dtype"))
            assert i_dtype in ("float16", "float32") and o_dtype == "int8"
    for vi in list(g.input) + list(g.output):
        if vi.name not in {t.name for t in g.initializer}:
            assert vi.type.tensor_type.elem_type == TensorProto.FLOAT, vi.name


def test_helper_made_qdq_model_builds_from_its_own_ranges(cwd, logs):
    model = cnn_qdq()
    api = build_qat(str(cwd), model)
    assert_float_graph_with_borders(api.base.ir)
    tab = api.base.quantizer.quant_tab
    # The table holds the nodes' own constants: the uint8 input's zero point 128 as int8 0.
    assert tab["x"]["scale"] == pytest.approx([0.02]) and tab["x"]["zero_point"] == [0]
    assert tab["y"]["scale"] == pytest.approx([0.04]) and tab["y"]["zero_point"] == [3]
    w_scales = onnx.numpy_helper.to_array(next(t for t in model.graph.initializer if t.name == "w_s"))
    assert tab["w"]["scale"] == pytest.approx(w_scales.tolist())

    x = np.random.default_rng(3).standard_normal(CNN_SHAPE).astype(np.float32)
    # The QDQ model's meaning, not onnxruntime's fused int8 kernels, whose results vary by CPU.
    ref = run_qdq(model, {"x": x})[0]
    out = Simulator(api.base, log=False).inference([x], ["nchw"], [0])[0]
    # Within one quantisation step of the output.
    assert np.abs(out - ref).max() <= 0.04 + 1e-6


@pytest.mark.parametrize("float_model, same_as_qdq", [(conv_relu, True), (conv_bn_relu, False)])
def test_statically_quantised_model_builds_and_follows_its_float_model(cwd, logs, float_model, same_as_qdq):
    qdq = static_qdq(str(cwd), float_model())
    api = build_qat(str(cwd), qdq)
    assert_float_graph_with_borders(api.base.ir)

    x = np.random.default_rng(3).standard_normal(SHAPE).astype(np.float32)
    out = Simulator(api.base, log=False).inference([x], ["nchw"], [0])[0]
    assert cosine(out, run_ort(float_model(), {"x": x})[0]) >= 0.99
    if same_as_qdq:
        # Without a BatchNormalization to fold, the build keeps every trained range.
        step = api.base.quantizer.quant_tab["y"]["scale"][0]
        assert np.abs(out - run_qdq(qdq, {"x": x})[0]).max() <= step * 1.001


def negated_scales(model, names):
    for t in model.graph.initializer:
        if t.name in names:
            t.CopyFrom(onnx.numpy_helper.from_array(-onnx.numpy_helper.to_array(t), t.name))
    return model


def sigmoid_behind_a_pair(in_scale):
    from onnx import helper
    from qdq_models import QDQ
    m = QDQ()
    m.pair("x", "a", in_scale, np.int8(4))
    m.node("Sigmoid", ["a"], ["sg"])
    m.pair("sg", "y", 1 / 256, np.int8(-128))
    return make_model(m.nodes, [("x", CNN_SHAPE)], [("y", CNN_SHAPE)], m.inits)


@pytest.mark.parametrize("model", [
    negated_scales(cnn_qdq(), {"w_s"}),                 # per-channel weight, read by constant folding
    negated_scales(cnn_qdq(), {"w_s", "cq_s", "xq_s"}),
    sigmoid_behind_a_pair(-0.05),                       # the graph input's pair
], ids=["weight", "weight-and-activations", "input"])
def test_negative_scales_build_to_the_values_they_stand_for(cwd, logs, model):
    # They gave reversed ranges, which the table replaced by default ones.
    api = build_qat(str(cwd), model)
    x = (np.random.default_rng(3).standard_normal(CNN_SHAPE) * 3).astype(np.float32)
    out = Simulator(api.base, log=False).inference([x], ["nchw"], [0])[0]
    assert np.abs(out - run_qdq(model, {"x": x})[0]).max() <= 1e-6
    for rec in api.base.quantizer.quant_tab.values():
        assert rec["min"] <= rec["max"], rec


# ---- graph outputs next to the Quantize/Dequantize nodes ----

def qat_conv_act_conv(act, extra):
    """x -> [pair] -> Conv -> [pair] -> act -> r -> [pair] -> Conv -> [pair] -> y, as a
    quantisation-aware-trained model comes, with `extra` (r, or the float tensor cq in front
    of the activation) a graph output beside y."""
    from onnx import helper
    from onnx_models import init
    from qdq_models import QDQ
    rng = np.random.default_rng(0)
    m = QDQ()
    m.pair("x", "xq", 0.02, np.int8(0))
    m.weight("w1", rng.integers(-127, 128, (4, 3, 3, 3)), rng.uniform(0.005, 0.02, 4))
    m.node("Conv", ["xq", "w1"], ["c"], pads=[1, 1, 1, 1])
    m.pair("c", "cq", 0.04, np.int8(3))
    if act == "Relu":
        m.node("Relu", ["cq"], ["r"])
    else:
        m.inits += [init("lo", np.float32(0)), init("hi", np.float32(6))]
        m.node("Clip", ["cq", "lo", "hi"], ["r"])
    m.pair("r", "rq", 0.03, np.int8(-128))
    m.weight("w2", rng.integers(-127, 128, (2, 4, 1, 1)), rng.uniform(0.005, 0.02, 2))
    m.node("Conv", ["rq", "w2"], ["y0"])
    m.pair("y0", "y", 0.02, np.int8(0))
    return make_model(m.nodes, [("x", SHAPE)], [("y", [1, 2, 8, 8]), (extra, [1, 4, 8, 8])], m.inits)


def conv_feature_then(reader):
    """x -> Conv -> feat (a graph output) -> `reader` -> Conv -> y, to be quantised statically."""
    from onnx import helper, numpy_helper
    rng = np.random.default_rng(1)
    inits = [numpy_helper.from_array(rng.standard_normal(s).astype(np.float32), n)
             for n, s in (("w1", (4, 3, 3, 3)), ("b1", (4,)), ("w2", (2, 4, 1, 1)))]
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["feat"], name="conv1", pads=[1, 1, 1, 1]),
             helper.make_node(reader, ["feat"], ["r"], name="reader"),
             helper.make_node("Conv", ["r", "w2"], ["y"], name="conv2")]
    outputs = [("y", [1, 2, 1, 1] if reader == "GlobalAveragePool" else [1, 2, 8, 8]), ("feat", [1, 4, 8, 8])]
    if reader == "Relu":
        # a second reader of the Conv's output, with an output of its own
        nodes.append(helper.make_node("Sigmoid", ["feat"], ["s"], name="sig"))
        outputs.append(("s", [1, 4, 8, 8]))
    return make_model(nodes, [("x", SHAPE)], outputs, inits)


def step_of(qdq, name):
    """The quantisation step of a tensor of the QDQ model: the scale of the Dequantize node
    that writes it, or of the Quantize node that reads it."""
    scales = {t.name: onnx.numpy_helper.to_array(t) for t in qdq.graph.initializer}
    for n in qdq.graph.node:
        if (n.op_type == "DequantizeLinear" and n.output[0] == name) or \
                (n.op_type == "QuantizeLinear" and n.input[0] == name):
            return float(scales[n.input[1]].max())
    raise KeyError(name)


@pytest.mark.parametrize("make", [
    lambda cwd: qat_conv_act_conv("Relu", "r"),
    lambda cwd: qat_conv_act_conv("Clip", "r"),
    lambda cwd: qat_conv_act_conv("Relu", "cq"),
    lambda cwd: static_qdq(str(cwd), conv_feature_then("GlobalAveragePool"), per_channel=False),
    lambda cwd: static_qdq(str(cwd), conv_feature_then("Relu"), per_channel=False),
], ids=["qat-relu-output", "qat-clip-output", "qat-output-in-front", "static-pool-reader", "static-two-readers"])
def test_graph_outputs_next_to_the_pairs_survive_the_build_with_the_qdq_models_values(cwd, logs, make):
    qdq = make(cwd)
    names = [o.name for o in qdq.graph.output]
    api = build_qat(str(cwd), qdq)
    assert api.base.ir.outputs == names
    assert api.init_runtime() == 0
    x = np.random.default_rng(3).standard_normal(SHAPE).astype(np.float32)
    got = api.inference([x], "nchw")
    want = run_qdq(qdq, {"x": x})
    assert len(got) == len(names)
    for name, g, w in zip(names, got, want):
        # float16 and int8 roundings of the built model: within one step of the output
        assert np.abs(g - w).max() <= step_of(qdq, name) * 1.001, name


def test_an_int8_graph_output_is_declared_float_and_keeps_its_name(cwd, logs):
    # The model ends in a Quantize node: the float graph gives its codes' values as float32.
    model = cnn_qdq()
    dq = model.graph.node.pop()
    model.graph.output[0].name = dq.input[0]
    model.graph.output[0].type.tensor_type.elem_type = TensorProto.INT8
    api = build_qat(str(cwd), model)
    (out,) = api.base.ir.model.graph.output
    assert out.name == dq.input[0] and out.type.tensor_type.elem_type == TensorProto.FLOAT


def per_channel_weight_model(shape, axis, movers, reader, extra=()):
    """x -> [pair] -> reader(DQ(codes, per `axis`) -> movers -> W) -> [pair] -> y: a trained
    weight (or table) quantised per channel, reaching its reader through the `movers`."""
    from onnx import helper, numpy_helper
    rng = np.random.default_rng(7)
    n = shape[axis]
    inits = [numpy_helper.from_array(rng.integers(-127, 128, shape).astype(np.int8), "codes"),
             numpy_helper.from_array(np.linspace(0.01, 0.05, n).astype(np.float32), "ws"),
             numpy_helper.from_array(np.zeros(n, np.int8), "wz")] + [numpy_helper.from_array(v, k) for k, v in extra]
    for name, s in (("xs", 0.02), ("ys", 0.1)):
        inits += [numpy_helper.from_array(np.float32(s), name), numpy_helper.from_array(np.int8(0), name[0] + "z")]
    nodes = [helper.make_node("DequantizeLinear", ["codes", "ws", "wz"], ["w0"], axis=axis, name="wdq")]
    for k, (op, ins, attrs) in enumerate(movers):
        nodes.append(helper.make_node(op, [f"w{k}"] + ins, [f"w{k + 1}"], name=op.lower(), **attrs))
    w = f"w{len(movers)}"
    if reader == "Gather":
        x = ("x", [1, 6], TensorProto.INT64)
        nodes.append(helper.make_node("Gather", [w, "x"], ["r"], name="gather"))
    else:
        x = ("x", [2, 16])
        nodes += [helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
                  helper.make_node("DequantizeLinear", ["xq", "xs", "xz"], ["xd"]),
                  helper.make_node("MatMul", ["xd", w], ["r"], name="matmul")]
    nodes += [helper.make_node("QuantizeLinear", ["r", "ys", "yz"], ["rq"]),
              helper.make_node("DequantizeLinear", ["rq", "ys", "yz"], ["y"])]
    return make_model(nodes, [x], [("y", None)], inits)


I64 = lambda *v: np.array(v, np.int64)


@pytest.mark.parametrize("shape, axis, movers, reader, extra, refusal", [
    ((8, 16), 0, [("Transpose", [], {"perm": [1, 0]})], "MatMul", (), None),
    ((2, 8, 8), 2, [("Reshape", ["sh"], {})], "MatMul", [("sh", I64(16, 8))], None),
    ((20, 8), 1, [("Slice", ["st", "en", "ax"], {})], "MatMul", [("st", I64(0)), ("en", I64(16)), ("ax", I64(0))],
     None),
    ((8, 16), 0, [("Reshape", ["sh"], {})], "MatMul", [("sh", I64(16, 8))],
     "The quantization parameters of the DequantizeLinear 'wdq' run along axis 0 of 'codes', which the Reshape "
     "'reshape' does not keep whole"),
    ((16, 8), 1, [("Transpose", [], {"perm": [1, 0]}), ("Transpose", [], {"perm": [1, 0]}),
                  ("Transpose", [], {"perm": [1, 0]})], "MatMul", (), "the MatMul 'matmul' takes its channels on axis 1"),
    ((16, 10), 1, [("Slice", ["st", "en", "ax"], {})], "MatMul", [("st", I64(0)), ("en", I64(8)), ("ax", I64(1))],
     "which the Slice 'slice' does not keep whole"),
    # An embedding table quantised per row, or per column behind the lookup.
    ((50, 16), 0, [], "Gather", (), "which the Gather 'gather' does not keep whole"),
    ((50, 16), 1, [], "Gather", (), "a Gather takes no per-channel quantization parameters"),
], ids=["transposed", "rows_merged_in_front", "other_rows_sliced", "rows_mixed", "transposed_three_times",
        "channels_sliced", "table_per_row", "table_per_column"])
def test_a_per_channel_weight_builds_only_where_its_channels_reach_the_reader_whole(cwd, logs, shape, axis, movers,
                                                                                    reader, extra, refusal):
    from vexo.api.vexo_api import VEXO
    model = per_channel_weight_model(shape, axis, movers, reader, extra)
    onnx.save(model, "qat.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900") == 0 and api.load_onnx("qat.onnx") == 0
    if refusal:
        with pytest.raises(ValueError, match=re.escape(refusal)):
            api.build(do_quantization=False)
        return
    assert api.build(do_quantization=False) == 0 and api.init_runtime() == 0
    x = np.random.default_rng(3).standard_normal([2, 16]).astype(np.float32)
    (got,), (want,) = api.inference([x], "nchw"), run_qdq(model, {"x": x})
    assert np.abs(got.reshape(want.shape) - want).max() <= 0.1 * 1.001


def test_an_outer_product_with_a_weight_quantised_per_channel_follows_the_qdq_model(cwd, logs):
    # MatMul [1, 4, 1] x [1, 6]: a product over one element, which was made a Mul, and a Mul
    # refuses the per-channel weight that onnxruntime's own quantisation gives it.
    from onnx import helper, numpy_helper
    rng = np.random.default_rng(5)
    w = rng.standard_normal((1, 6)).astype(np.float32)
    w[0, 2] *= 10
    inits = [numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "cw"),
             numpy_helper.from_array(np.array([1, 4, 1], np.int64), "shp"), numpy_helper.from_array(w, "w")]
    nodes = [helper.make_node("Conv", ["x", "cw"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("ReduceMean", ["c"], ["m"], name="mean", axes=[2, 3], keepdims=0),
             helper.make_node("Reshape", ["m", "shp"], ["r"], name="reshape"),
             helper.make_node("MatMul", ["r", "w"], ["y"], name="mm")]
    qdq = static_qdq(str(cwd), make_model(nodes, [("x", [1, 3, 4, 4])], [("y", [1, 4, 6])], inits), per_channel=True)
    assert any(n.op_type == "DequantizeLinear" and any(a.name == "axis" and a.i == 1 for a in n.attribute)
               for n in qdq.graph.node)
    api = build_qat(str(cwd), qdq)
    x = rng.standard_normal((1, 3, 4, 4)).astype(np.float32)
    got = Simulator(api.base, log=False).inference([x], ["nchw"], [0])[0]
    np.testing.assert_allclose(got, run_ort(qdq, {"x": x})[0], rtol=1e-5, atol=1e-6)


def qat_conv_model(op, group, c_in, c_out, stride, axis, bias):
    """x -> [pair] -> Conv or ConvTranspose (weight behind a DequantizeLinear per `axis`,
    zero points not all 0) -> [pair] -> y."""
    from onnx import helper, numpy_helper
    rng = np.random.default_rng(11)
    shape = (c_in, c_out // group, 4, 4) if op == "ConvTranspose" else (c_out, c_in // group, 3, 3)
    n = shape[axis]
    inits = [numpy_helper.from_array(rng.integers(-127, 128, shape).astype(np.int8), "codes"),
             numpy_helper.from_array(rng.uniform(0.002, 0.01, n).astype(np.float32), "ws"),
             numpy_helper.from_array(rng.integers(-3, 4, n).astype(np.int8), "wz")]
    for name, s in (("xs", 0.02), ("ys", 0.05)):
        inits += [numpy_helper.from_array(np.float32(s), name), numpy_helper.from_array(np.int8(0), name[0] + "z")]
    ins = ["xd", "w"]
    if bias:
        inits.append(numpy_helper.from_array((rng.standard_normal(c_out) * 0.3).astype(np.float32), "b"))
        ins.append("b")
    nodes = [helper.make_node("DequantizeLinear", ["codes", "ws", "wz"], ["w"], axis=axis, name="wdq"),
             helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "xs", "xz"], ["xd"]),
             helper.make_node(op, ins, ["r"], name="conv", strides=[stride, stride], pads=[1, 1, 1, 1], group=group),
             helper.make_node("QuantizeLinear", ["r", "ys", "yz"], ["rq"]),
             helper.make_node("DequantizeLinear", ["rq", "ys", "yz"], ["y"])]
    return make_model(nodes, [("x", [1, c_in, 5, 6])], [("y", None)], inits)


@pytest.mark.parametrize("op, group, c_in, c_out, stride, axis, bias, target", [
    ("ConvTranspose", 1, 4, 6, 2, 1, False, "sx900"),
    ("ConvTranspose", 2, 4, 6, 1, 1, True, "sx900"),
    ("ConvTranspose", 2, 4, 6, 2, 1, False, "sx610"),
    # one group per input channel
    ("ConvTranspose", 4, 4, 8, 1, 1, False, "sx900"),
    ("ConvTranspose", 4, 4, 8, 2, 1, True, "sx900"),
    ("Conv", 2, 4, 6, 1, 0, True, "sx900"),
    ("Conv", 4, 4, 8, 2, 0, False, "sx900"),
])
def test_a_per_channel_convolution_weight_follows_the_qdq_model_for_every_group(cwd, logs, op, group, c_in, c_out,
                                                                                 stride, axis, bias, target):
    # A grouped ConvTranspose's trained weight has C_out / group scales; the build used to
    # keep them so and fail at inference on reshaping them.
    from vexo.api.vexo_api import VEXO
    model = qat_conv_model(op, group, c_in, c_out, stride, axis, bias)
    onnx.save(model, "qat.onnx")
    api = VEXO()
    assert api.config(target_platform=target) == 0 and api.load_onnx("qat.onnx") == 0
    assert api.build(do_quantization=False) == 0 and api.init_runtime() == 0
    x = np.random.default_rng(3).standard_normal([1, c_in, 5, 6]).astype(np.float32)
    (got,), (want,) = api.inference([x], "nchw"), run_qdq(model, {"x": x})
    assert np.abs(got.reshape(want.shape) - want).max() <= 0.05 * 1.001


@pytest.mark.parametrize("group, c_in", [(1, 4), (2, 4), (2, 6)])
def test_a_convtranspose_weight_quantized_per_input_channel_is_refused(cwd, logs, group, c_in):
    # With 6 input channels the 6 scales used to be taken for the 2 x 3 output channels.
    from vexo.api.vexo_api import VEXO
    onnx.save(qat_conv_model("ConvTranspose", group, c_in, 6, 2, 0, False), "qat.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900") == 0 and api.load_onnx("qat.onnx") == 0
    with pytest.raises(ValueError, match=re.escape("run along axis 0 of 'codes', which reach 'w' along its axis 0: "
                                                   "the ConvTranspose 'conv' takes its channels on axis 1")):
        api.build(do_quantization=False)


def test_a_residual_conv_keeps_its_saturated_result_at_level_two(cwd, logs):
    # x + Conv(x), with the Conv's result rounded and saturated at +-5 before the Add: folding
    # the Add into the Conv's weight would add x to the unsaturated result.
    from qdq_models import QDQ
    rng = np.random.default_rng(0)
    m = QDQ()
    m.pair("x", "xq", 0.02, np.int8(0))
    m.weight("w", rng.integers(-127, 128, (3, 3, 3, 3)), rng.uniform(0.01, 0.02, 3))
    m.node("Conv", ["xq", "w"], ["c"], pads=[1, 1, 1, 1])
    m.pair("c", "cq", 0.04, np.int8(0))
    m.node("Add", ["cq", "xq"], ["a"])
    m.pair("a", "y", 0.06, np.int8(0))
    model = make_model(m.nodes, [("x", CNN_SHAPE)], [("y", CNN_SHAPE)], m.inits)
    api = build_qat(str(cwd), model, optimization_level=2)
    x = np.random.default_rng(3).uniform(-2.5, 2.5, CNN_SHAPE).astype(np.float32)
    ref = run_qdq(model, {"x": x})[0]
    out = Simulator(api.base, log=False).inference([x], ["nchw"], [0])[0]
    assert np.abs(out - ref).max() <= 0.06 + 1e-6


@pytest.mark.parametrize("level", [2, 3])
def test_a_float_batchnorm_behind_a_quantised_conv_builds_at_every_level(cwd, logs, level):
    # Input and weight quantised, Conv -> BatchNormalization -> Relu left in float, the next
    # layer's input quantised: at level 3 the normalisation is folded into the float Conv,
    # which stays float between its converters.
    from onnx_models import init
    from qdq_models import QDQ
    rng = np.random.default_rng(0)
    m = QDQ()
    m.pair("x", "xq", 0.02, np.int8(0))
    m.weight("w", rng.integers(-127, 128, (4, 3, 3, 3)), rng.uniform(0.005, 0.02, 4))
    m.inits += [init("g", rng.uniform(0.5, 1.5, 4).astype(np.float32)), init("b", rng.normal(0, 0.1, 4).astype(np.float32)),
                init("mu", rng.normal(0, 0.1, 4).astype(np.float32)), init("var", rng.uniform(0.5, 2, 4).astype(np.float32))]
    m.node("Conv", ["xq", "w"], ["c"], pads=[1, 1, 1, 1])
    m.node("BatchNormalization", ["c", "g", "b", "mu", "var"], ["n"])
    m.node("Relu", ["n"], ["r"])
    m.pair("r", "rq", 0.05, np.int8(0))
    m.weight("w2", rng.integers(-127, 128, (2, 4, 1, 1)), rng.uniform(0.005, 0.02, 2))
    m.node("Conv", ["rq", "w2"], ["y0"])
    m.pair("y0", "y", 0.02, np.int8(0))
    model = make_model(m.nodes, [("x", SHAPE)], [("y", [1, 2, 8, 8])], m.inits)
    api = build_qat(str(cwd), model, optimization_level=level)
    x = np.random.default_rng(3).standard_normal(SHAPE).astype(np.float32)
    out = Simulator(api.base, log=False).inference([x], ["nchw"], [0])[0]
    # float16 and int8 roundings of the built model: within one step of the output
    assert np.abs(out - run_qdq(model, {"x": x})[0]).max() <= 0.02 + 1e-6


@pytest.mark.parametrize("sets", [[[[1, 4, 8, 8]]], [[[1, 4, 8, 8]], [[1, 4, 6, 5]]]], ids=["one_set", "two_sets"])
@pytest.mark.parametrize("trans_a", [0, 1])
@pytest.mark.parametrize("codes_bias", [False, True], ids=["float_bias", "int32_bias"])
def test_a_gemm_of_a_constant_a_takes_its_bias_by_rows(cwd, logs, codes_bias, trans_a, sets):
    # A [6, 4] per row times the positions [4, h * w], plus C [6, 1]: the bias's channels
    # are the output's rows. Kept as a Gemm under two sets, its bias scales were laid along
    # the columns, and a bias quantised along its rows was refused.
    from onnx import helper
    from onnx_models import init
    from qdq_models import QDQ
    from vexo.api.vexo_api import VEXO
    rng = np.random.default_rng(4)
    m = QDQ()
    m.inits += [init("a_i8", rng.integers(-127, 128, (4, 6) if trans_a else (6, 4)).astype(np.int8)),
                init("a_s", rng.uniform(0.002, 0.01, 6).astype(np.float32)), init("a_z", np.zeros(6, np.int8)),
                init("s", np.int64([4, -1]))]
    m.nodes.append(helper.make_node("DequantizeLinear", ["a_i8", "a_s", "a_z"], ["a"], name="a_dq", axis=trans_a))
    m.node("Reshape", ["x", "s"], ["p"])
    m.pair("p", "pq", 0.02, np.int8(0))
    if codes_bias:
        m.inits += [init("c_i32", rng.integers(-500, 500, (6, 1)).astype(np.int32)),
                    init("c_s", rng.uniform(4e-5, 2e-4, 6).astype(np.float32)), init("c_z", np.zeros(6, np.int32))]
        m.nodes.append(helper.make_node("DequantizeLinear", ["c_i32", "c_s", "c_z"], ["c"], name="c_dq", axis=0))
    else:
        m.inits.append(init("c", (rng.standard_normal((6, 1)) * 0.3).astype(np.float32)))
    m.node("Gemm", ["a", "pq", "c"], ["g"], transA=trans_a)
    m.pair("g", "y", 0.05, np.int8(0))
    model = make_model(m.nodes, [("x", [1, 4, "h", "w"])], [("y", None)], m.inits)
    onnx.save(model, "qat.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=sets) == 0 and api.load_onnx("qat.onnx") == 0
    assert api.build(do_quantization=False) == 0 and api.init_runtime() == 0
    for (shape,) in sets:
        x = np.random.default_rng(3).standard_normal(shape).astype(np.float32)
        (got,), (want,) = api.inference([x], "nchw"), run_qdq(model, {"x": x})
        # float16 and int8 roundings of the built model: within one step of the output
        assert np.abs(got.reshape(want.shape) - want).max() <= 0.05 * 1.001, shape
    assert not logs.errors
