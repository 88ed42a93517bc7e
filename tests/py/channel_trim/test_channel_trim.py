"""Channel pruning: models whose chosen channels are zero in weight and bias lose exactly
those channels, and onnxruntime gives the same outputs before and after."""
import logging

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, run_ort
from vexo.api import channel_trim as ct
from vexo.api.model_net import IRGraph

RNG = np.random.default_rng(0)
X = [1, 3, 8, 8]


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def conv_w(oc, ic, k=1, zero=()):
    w = rand(oc, ic, k, k)
    w[list(zero)] = 0
    return w


def bias(n, zero=()):
    b = rand(n)
    b[list(zero)] = 0
    return b


def conv(x, w, y, b=None, **kw):
    k = kw.pop("k", 1)
    pads = [k // 2] * 4
    return helper.make_node("Conv", [x, w] + ([b] if b else []), [y], pads=pads, **kw)


def trim(model, tmp_path):
    """(result, pruned model, the graph) after channel_trim on a graph of `model`."""
    ir = IRGraph(model, initializer_dat={})
    result = ct.channel_trim(ir)
    path = str(tmp_path / "pruned.onnx")
    ir.save_onnx(path)
    return result, onnx.load(path), ir


def same_outputs(before, after, seed=1):
    feeds = {i.name: np.random.default_rng(seed).standard_normal(
        [d.dim_value for d in i.type.tensor_type.shape.dim]).astype(np.float32)
        for i in before.graph.input if i.name not in {t.name for t in before.graph.initializer}}
    for got, want in zip(run_ort(after, feeds), run_ort(before, feeds)):
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-5)


def consts(model):
    return {t.name: onnx.numpy_helper.to_array(t) for t in model.graph.initializer}


# ---- the models of the end condition: (model, expected shapes of named constants) ----

def conv_relu_concat_conv(axis=1):
    # Concat of a pruned activation and a constant whose channel 1 is zero; the first input
    # keeps whole alignment units (four channels here).
    c = rand(1, 2, 8, 8)
    c[:, 1] = 0
    nodes = [conv("x", "w1", "c1", "b1", k=3), helper.make_node("Relu", ["c1"], ["r"]),
             helper.make_node("Concat", ["r", "k"], ["cat"], axis=axis), conv("cat", "w2", "y")]
    inits = [init("w1", conv_w(8, 3, 3, zero=[0, 2, 5, 6])), init("b1", bias(8, zero=[0, 2, 5, 6])), init("k", c),
             init("w2", conv_w(4, 10))]
    return make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])], inits), {
        "w1": (4, 3, 3, 3), "b1": (4,), "k": (1, 1, 8, 8), "w2": (4, 5, 1, 1)}


def conv_split(axis=1):
    nodes = [conv("x", "w1", "c1"), helper.make_node("Split", ["c1", "s"], ["p", "q"], axis=axis),
             conv("p", "wp", "yp"), conv("q", "wq", "yq")]
    inits = [init("w1", conv_w(12, 3, zero=[0, 1, 2, 3, 9])), init("s", np.array([8, 4], np.int64)),
             init("wp", conv_w(2, 8)), init("wq", conv_w(2, 4))]
    # The first part keeps whole alignment units: its four zero channels go, its others stay.
    return make_model(nodes, [("x", X)], [("yp", [1, 2, 8, 8]), ("yq", [1, 2, 8, 8])], inits), {
        "w1": (7, 3, 1, 1), "s": (2,), "wp": (2, 4, 1, 1), "wq": (2, 3, 1, 1)}


def conv_split_across(axis):
    """A Split along another axis (none: the default, the batch) gives each part every
    channel: the parts lose the producer's zero channels, the sizes stay."""
    kw, sizes, x = ({}, [1, 1], [2, 3, 8, 8]) if axis is None else ({"axis": axis}, [3, 5], X)
    nodes = [conv("x", "w1", "c1"), helper.make_node("Split", ["c1", "s"], ["p", "q"], **kw),
             conv("p", "wp", "yp"), conv("q", "wq", "yq")]
    inits = [init("w1", conv_w(12, 3, zero=[0, 1, 2, 3, 9])), init("s", np.array(sizes, np.int64)),
             init("wp", conv_w(2, 12)), init("wq", conv_w(2, 12))]
    model = make_model(nodes, [("x", x)], [("yp", None), ("yq", None)], inits)
    return model, {"w1": (7, 3, 1, 1), "wp": (2, 7, 1, 1), "wq": (2, 7, 1, 1)}


def single_input_concats():
    """A single-input Concat whose input has another reader, and one whose output is a model
    output with a reader of its own: neither bypass may leave a reader or an output unwritten."""
    cat = lambda i, o: helper.make_node("Concat", [i], [o], axis=1)
    nodes = [conv("x", "w1", "c1"), conv("c1", "w2", "y"), cat("c1", "dead"),
             helper.make_node("Relu", ["x"], ["r"]), cat("r", "cat"), conv("cat", "w3", "y2")]
    inits = [init("w1", conv_w(8, 3, zero=[1, 2])), init("w2", conv_w(4, 8)), init("w3", conv_w(2, 3))]
    model = make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8]), ("cat", X), ("y2", [1, 2, 8, 8])], inits)
    return model, {"w1": (6, 3, 1, 1), "w2": (4, 6, 1, 1)}


def single_input_concat_whose_input_a_branch_reads():
    """A single-input Concat writes a model output; its input is read only by an If branch:
    the producer may not take the output's name, or the branch reads a name nobody writes."""
    f = onnx.TensorProto.FLOAT
    then = helper.make_graph([helper.make_node("Neg", ["r"], ["t"])], "then", [], [helper.make_tensor_value_info("t", f, X)])
    other = helper.make_graph([helper.make_node("Relu", ["r"], ["e"])], "else", [],
                              [helper.make_tensor_value_info("e", f, X)])
    nodes = [conv("x", "w1", "c1"), conv("c1", "w2", "y"), helper.make_node("Relu", ["x"], ["r"]),
             helper.make_node("Concat", ["r"], ["cat"], axis=1),
             helper.make_node("If", ["cond"], ["z"], then_branch=then, else_branch=other)]
    inits = [init("w1", conv_w(8, 3, zero=[1, 2])), init("w2", conv_w(4, 8)), init("cond", np.array(True))]
    model = make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8]), ("cat", X), ("z", X)], inits)
    return model, {"w1": (6, 3, 1, 1), "w2": (4, 6, 1, 1)}


def single_input_concat_whose_output_a_body_reads():
    """A single-input Concat read by a node and by a Loop body: the body is pointed at the
    Concat's input along with the node, or it reads a name nobody writes."""
    f, b = onnx.TensorProto.FLOAT, onnx.TensorProto.BOOL
    body = helper.make_graph(
        [helper.make_node("Add", ["acc", "cat"], ["acc_out"]), helper.make_node("Identity", ["c"], ["c_out"])], "body",
        [helper.make_tensor_value_info("i", onnx.TensorProto.INT64, []), helper.make_tensor_value_info("c", b, []),
         helper.make_tensor_value_info("acc", f, X)],
        [helper.make_tensor_value_info("c_out", b, []), helper.make_tensor_value_info("acc_out", f, X)])
    nodes = [conv("x", "w1", "c1"), conv("c1", "w2", "y"), helper.make_node("Relu", ["x"], ["r"]),
             helper.make_node("Concat", ["r"], ["cat"], axis=1), helper.make_node("Neg", ["cat"], ["y2"]),
             helper.make_node("Loop", ["n", "", "acc0"], ["z"], body=body)]
    inits = [init("w1", conv_w(8, 3, zero=[1, 2])), init("w2", conv_w(4, 8)), init("n", np.array(2, np.int64)),
             init("acc0", np.zeros(X, np.float32))]
    model = make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8]), ("y2", X), ("z", X)], inits)
    return model, {"w1": (6, 3, 1, 1), "w2": (4, 6, 1, 1)}


def zero_outputs_beside_unused_inputs():
    """Channels 0 and 3 of c1 are zero; a normalisation makes 0 non-zero again, and the
    depthwise convolution after it leaves 2 and 3 unused: the two findings do not nest."""
    bn = helper.make_node("BatchNormalization", ["c1", "sc", "bb", "mn", "vr"], ["n"])
    nodes = [conv("x", "w1", "c1"), bn, conv("n", "wd", "d", "bd", k=3, group=4), conv("d", "w2", "y"),
             conv("c1", "w3", "y2")]
    inits = [init("w1", conv_w(4, 3, zero=[0, 3])), init("sc", rand(4)), init("bb", rand(4)), init("mn", rand(4)),
             init("vr", np.abs(rand(4)) + 1), init("wd", conv_w(4, 1, 3, zero=[2, 3])), init("bd", bias(4, zero=[2, 3])),
             init("w2", conv_w(2, 4)), init("w3", conv_w(2, 4))]
    return make_model(nodes, [("x", X)], [("y", [1, 2, 8, 8]), ("y2", [1, 2, 8, 8])], inits), None


def split_part_all_zero():
    """Every channel of the second part is zero: the part keeps them, since an empty tensor
    cannot be padded or pooled."""
    nodes = [conv("x", "w1", "c1"), helper.make_node("Split", ["c1", "s"], ["p", "q"], axis=1),
             conv("p", "wp", "yp"), helper.make_node("Pad", ["q", "pp"], ["qp"], mode="edge"),
             helper.make_node("MaxPool", ["qp"], ["m"], kernel_shape=[3, 3]), conv("m", "wq", "yq")]
    inits = [init("w1", conv_w(8, 3, zero=[0, 1, 2, 3, 6, 7])), init("s", np.array([6, 2], np.int64)),
             init("wp", conv_w(2, 6)), init("pp", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)),
             init("wq", conv_w(2, 2))]
    model = make_model(nodes, [("x", X)], [("yp", None), ("yq", None)], inits)
    return model, {"w1": (4, 3, 1, 1), "s": (2,), "wp": (2, 2, 1, 1)}


def concat_of_a_zero_constant():
    """A Concat pads the channels with a constant of zeros: the constant keeps them, since a
    constant without elements is no tensor to concatenate, while the producer still loses its
    own zero channels."""
    nodes = [conv("x", "w1", "c1"), helper.make_node("Concat", ["c1", "k"], ["cat"], axis=1), conv("cat", "w2", "y")]
    inits = [init("w1", conv_w(32, 3, zero=range(16))), init("k", np.zeros((1, 4, 8, 8), np.float32)),
             init("w2", conv_w(4, 36))]
    return make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])], inits), {
        "w1": (16, 3, 1, 1), "k": (1, 4, 8, 8), "w2": (4, 20, 1, 1)}


def conv_bn_relu_conv():
    scale, b, mean, var = rand(8), rand(8), rand(8), np.abs(rand(8)) + 0.5
    b[[1, 3]] = 0
    mean[1] = 0
    scale[3] = 0
    nodes = [conv("x", "w1", "c1"), helper.make_node("BatchNormalization", ["c1", "sc", "bb", "mn", "vr"], ["n"]),
             helper.make_node("Relu", ["n"], ["r"]), conv("r", "w2", "y")]
    inits = [init("w1", conv_w(8, 3, zero=[1, 3, 6])), init("sc", scale), init("bb", b), init("mn", mean),
             init("vr", var), init("w2", conv_w(4, 8))]
    # Channel 6 is zero before the normalisation but not after it (its offset is not zero).
    return make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])], inits), {
        "w1": (6, 3, 1, 1), "sc": (6,), "bb": (6,), "mn": (6,), "vr": (6,), "w2": (4, 6, 1, 1)}


def conv_prelu_conv():
    nodes = [conv("x", "w1", "c1"), helper.make_node("PRelu", ["c1", "sl"], ["p"]), conv("p", "w2", "y")]
    inits = [init("w1", conv_w(8, 3, zero=[2])), init("sl", rand(8, 1, 1)), init("w2", conv_w(4, 8))]
    return make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])], inits), {
        "w1": (7, 3, 1, 1), "sl": (7, 1, 1), "w2": (4, 7, 1, 1)}


def conv_depthwise_conv():
    nodes = [conv("x", "w1", "c1"), conv("c1", "wd", "d", "bd", k=3, group=8), conv("d", "w2", "y")]
    # The depthwise bias is not zero at channel 5: that channel is no longer zero after it.
    inits = [init("w1", conv_w(8, 3, zero=[2, 5])), init("wd", conv_w(8, 1, 3)), init("bd", bias(8, zero=[2])),
             init("w2", conv_w(4, 8))]
    return make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])], inits), None


def conv_grouped_conv():
    # Input channels 0 to 3 (the whole first group) and output channels 0 to 3 are zero.
    wg = conv_w(8, 4, zero=[0, 1, 2, 3])
    nodes = [conv("x", "w1", "c1"), conv("c1", "wg", "g", group=2), conv("g", "w2", "y")]
    inits = [init("w1", conv_w(8, 3, zero=[0, 1, 2, 3])), init("wg", wg), init("w2", conv_w(4, 8))]
    return make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])], inits), {"w1": (4, 3, 1, 1), "w2": (4, 4, 1, 1)}


def conv_mul_add_conv():
    # A product keeps a channel that is zero in both operands, a sum one zero in both.
    k, a = rand(1, 8, 1, 1), rand(1, 8, 1, 1)
    k[0, [2, 5, 7]] = 0
    a[0, [2, 5]] = 0
    nodes = [conv("x", "w1", "c1"), helper.make_node("Mul", ["c1", "k"], ["m"]),
             helper.make_node("Add", ["a", "m"], ["s"]), conv("s", "w2", "y")]
    inits = [init("w1", conv_w(8, 3, zero=[2, 5, 7])), init("k", k), init("a", a), init("w2", conv_w(4, 8))]
    # Channel 7 is zero after the product but not after the sum.
    return make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])], inits), {
        "w1": (6, 3, 1, 1), "k": (1, 6, 1, 1), "a": (1, 6, 1, 1), "w2": (4, 6, 1, 1)}


def convtranspose_relu_conv():
    wt = rand(3, 8, 2, 2)
    wt[:, [1, 4]] = 0
    nodes = [helper.make_node("ConvTranspose", ["x", "wt", "bt"], ["t"], strides=[2, 2]),
             helper.make_node("Relu", ["t"], ["r"]), conv("r", "w2", "y")]
    inits = [init("wt", wt), init("bt", bias(8, zero=[1, 4])), init("w2", conv_w(4, 8))]
    return make_model(nodes, [("x", X)], [("y", [1, 4, 16, 16])], inits), {
        "wt": (3, 6, 2, 2), "bt": (6,), "w2": (4, 6, 1, 1)}


@pytest.mark.parametrize("build", [conv_relu_concat_conv, conv_split, conv_bn_relu_conv, conv_prelu_conv,
                                   conv_depthwise_conv, conv_grouped_conv, conv_mul_add_conv,
                                   convtranspose_relu_conv,
                                   pytest.param(lambda: conv_split_across(2), id="split_along_h"),
                                   pytest.param(lambda: conv_split_across(None), id="split_along_batch"),
                                   # -3 of a 4-D tensor is its channel axis.
                                   pytest.param(lambda: conv_split(-3), id="split_axis_minus_3"),
                                   pytest.param(lambda: conv_relu_concat_conv(-3), id="concat_axis_minus_3"),
                                   single_input_concats, single_input_concat_whose_input_a_branch_reads,
                                   single_input_concat_whose_output_a_body_reads,
                                   zero_outputs_beside_unused_inputs, split_part_all_zero,
                                   concat_of_a_zero_constant])
def test_zero_channels_are_deleted_and_the_outputs_stay(build, tmp_path, logs):
    model, shapes = build()
    result, pruned, ir = trim(model, tmp_path)
    assert result is True
    if shapes:
        got = consts(pruned)
        assert {k: got[k].shape for k in shapes} == shapes
    onnx.checker.check_model(pruned, full_check=True)
    same_outputs(model, pruned)


@pytest.mark.parametrize("build, sizes", [
    (conv_split, [4, 3]),
    pytest.param(lambda: conv_split(-3), [4, 3], id="axis_minus_3"),
    pytest.param(lambda: conv_split_across(2), [3, 5], id="along_h"),
    pytest.param(lambda: conv_split_across(None), [1, 1], id="along_batch"),
])
def test_split_sizes_follow_the_pruned_parts(build, sizes, tmp_path, logs):
    model, _ = build()
    _, pruned, _ = trim(model, tmp_path)
    assert consts(pruned)["s"].tolist() == sizes


def split_along(axis):
    model, _ = conv_split()
    model.graph.node[1].attribute[0].i = axis
    for o, c in (("p", 8), ("q", 4)):
        model.graph.value_info.append(helper.make_tensor_value_info(o, TensorProto.FLOAT, [1, c, 8, 8]))
    return model, "p", "c1"


def grouped_then_split_by_fed_sizes(axis):
    """A grouped Conv the pass converts, then a Split of sizes fed at run time, which the
    sweeps pass over: the axis is refused before the conversion is written."""
    model, _ = grouped_model(8, 2, [0, 1, 2], [6, 7], False)
    model.graph.node.append(helper.make_node("Split", ["y", "sz"], ["p", "q"], axis=axis, name="sp"))
    model.graph.input.append(helper.make_tensor_value_info("sz", TensorProto.INT64, [2]))
    model.graph.output.extend([helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in "pq"])
    return model, "sp", "y"


@pytest.mark.parametrize("build", [split_along, grouped_then_split_by_fed_sizes])
@pytest.mark.parametrize("axis", [4, -5, 1 << 40])
def test_a_split_along_an_axis_its_input_lacks_is_refused_by_name(build, axis, tmp_path, logs):
    model, name, data = build(axis)
    ir = IRGraph(model, initializer_dat={})
    before = ir.model.SerializeToString()
    with pytest.raises(ValueError, match=rf"the axis {axis} of the Split '{name}' is outside the 4 dimensions of its "
                                         rf"input '{data}'!$"):
        ct.channel_trim(ir)
    assert ir.model.SerializeToString() == before


def test_depthwise_conv_keeps_a_channel_its_bias_fills(tmp_path, logs):
    model, _ = conv_depthwise_conv()
    _, pruned, _ = trim(model, tmp_path)
    c = consts(pruned)
    # Channel 2 goes everywhere; channel 5 leaves the first conv only through the dense form.
    assert c["w2"].shape[1] in (7, 8) and c["bd"].shape[0] == c["w2"].shape[1]
    same_outputs(model, pruned)


def test_the_report_agrees_with_the_parameter_count(tmp_path, logs):
    from vexo.api.vexo_log import VEXOLog
    model, _ = conv_relu_concat_conv()
    ir = IRGraph(model, initializer_dat={})
    params, tflops = ir.calc_params_tflops()
    old = VEXOLog.logger.level
    VEXOLog.logger.setLevel(logging.DEBUG)
    try:
        assert ct.channel_trim(ir) is True
    finally:
        VEXOLog.logger.setLevel(old)
    params_2, tflops_2 = ir.calc_params_tflops()
    texts = [t for _, t in logs]
    i = next(k for k, t in enumerate(texts) if "channel_trim results:" in t)
    d = params_2 - params
    assert f"Weight: {d:.5f} MB ({d * 100 / params:.1f}%)" in texts[i + 1]
    g = tflops_2 - tflops
    assert f"GFLOPs: {g * 1000:.5f}    ({g * 100 / tflops:.1f}%)" in texts[i + 2]
    n_before = sum(np.prod(t.dims) for t in model.graph.initializer)
    assert params_2 == pytest.approx(params - 4 * (n_before - sum(a.size for a in consts_of(ir).values())) / 2**20)


def consts_of(ir):
    return {n: ir.get_const(n) for n in ir.consts}


def test_a_graph_without_zero_channels_is_left_alone(tmp_path, capfd, logs):
    nodes = [conv("x", "w1", "c1", "b1"), helper.make_node("Relu", ["c1"], ["r"]), conv("r", "w2", "y")]
    model = make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])],
                       [init("w1", conv_w(8, 3)), init("b1", bias(8)), init("w2", conv_w(4, 8))])
    ir = IRGraph(model, initializer_dat={})
    before = {n: ir.get_const(n).copy() for n in ir.consts}
    assert ct.channel_trim(ir) is False
    assert {n: ir.get_const(n).tolist() for n in ir.consts} == {n: a.tolist() for n, a in before.items()}
    assert capfd.readouterr().out == ""


# ---- regressions: operators that do not carry zeros, broadcast operands, shared constants ----

def scalar_after_zero_channel(op, value):
    nodes = [conv("x", "w1", "c1"), helper.make_node(op, ["c1", "v"], ["t"]), conv("t", "w2", "y")]
    inits = [init("w1", conv_w(8, 3, zero=[2])), init("v", np.array(value, np.float32)), init("w2", conv_w(4, 8))]
    return make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])], inits)


@pytest.mark.parametrize("op, value", [("Add", 5.0), ("Pow", 0.0), ("Max", 0.5), ("Div", 2.0), ("Mul", np.inf)])
def test_an_operator_that_makes_zeros_non_zero_keeps_the_channel(op, value, tmp_path, logs):
    model = scalar_after_zero_channel(op, value)
    _, pruned, _ = trim(model, tmp_path)
    assert consts(pruned)["w2"].shape == (4, 8, 1, 1)
    same_outputs(model, pruned)


def inf_at(w, *index):
    w[index] = np.inf
    return w


# The zero channel 2 of c1 meets an infinite weight in the next convolution (0 * inf is NaN):
# it stays, and channel 5, where the weight is finite, still goes.
@pytest.mark.parametrize("nodes, inits, shapes", [
    pytest.param([conv("c1", "w2", "y")], [init("w2", inf_at(conv_w(4, 8), 1, 2))], {"w1": (7, 3, 1, 1)}, id="dense"),
    pytest.param([helper.make_node("Relu", ["c1"], ["r"]), conv("r", "w2", "y")],
                 [init("w2", inf_at(conv_w(4, 8), 3, 2, 0, 0))], {"w1": (7, 3, 1, 1)}, id="through_relu"),
    pytest.param([conv("c1", "wd", "d", k=3, group=8), conv("d", "w2", "y")],
                 [init("wd", inf_at(conv_w(8, 1, 3), 2, 0, 1, 1)), init("w2", conv_w(4, 8))], {"wd": (7, 1, 3, 3)},
                 id="depthwise"),
    pytest.param([helper.make_node("ConvTranspose", ["c1", "wt"], ["y"])], [init("wt", inf_at(rand(8, 4, 1, 1), 2, 1))],
                 {"wt": (7, 4, 1, 1)}, id="conv_transpose"),
])
def test_a_zero_channel_read_through_an_infinite_weight_stays(nodes, inits, shapes, tmp_path, logs):
    model = make_model([conv("x", "w1", "c1")] + nodes, [("x", X)], [("y", [1, 4, 8, 8])],
                       [init("w1", conv_w(8, 3, zero=[2, 5]))] + inits)
    _, pruned, _ = trim(model, tmp_path)
    got = consts(pruned)
    assert {k: got[k].shape for k in shapes} == shapes
    same_outputs(model, pruned)


I64 = lambda *v: np.array(v, np.int64)


# A single-input node between two convolutions: (nodes from c1 to t, constants, opset, whether
# channel 2 may still go). Equal channel counts do not make each channel its own.
@pytest.mark.parametrize("nodes, inits, opset, prunes", [
    pytest.param([helper.make_node("Pad", ["c1", "p", "v"], ["t"])], [init("p", I64(0, 0, 1, 1, 0, 0, 1, 1)),
                 init("v", np.array(1.0, np.float32))], 13, False, id="pad_with_ones"),
    pytest.param([helper.make_node("Pad", ["c1", "p"], ["t"])], [init("p", I64(0, 0, 1, 1, 0, 0, 1, 1))], 13, True,
                 id="pad_with_zeros"),
    pytest.param([helper.make_node("Pad", ["c1", "p"], ["t0"]), helper.make_node("Slice", ["t0", "s", "e", "a"], ["t"])],
                 [init("p", I64(0, 1, 0, 0, 0, -1, 0, 0)), init("s", I64(0)), init("e", I64(8)), init("a", I64(2))], 13,
                 False, id="pad_shifting_the_channels"),
    pytest.param([helper.make_node("Pad", ["c1"], ["t"], pads=[0, 0, 1, 1, 0, 0, 1, 1], value=1.0)], [], 10, False,
                 id="pad_attribute_with_ones"),
    pytest.param([helper.make_node("Clip", ["c1"], ["t"], min=0.5, max=6.0)], [], 10, False, id="clip_attributes"),
    pytest.param([helper.make_node("Reshape", ["c1", "r1"], ["t0"]), helper.make_node("Reshape", ["t0", "r2"], ["t"])],
                 [init("r1", I64(1, 8, 64)), init("r2", I64(1, 8, 8, 8))], 13, False, id="reshape_fixing_the_count"),
    pytest.param([helper.make_node("Reshape", ["c1", "r1"], ["t0"]), helper.make_node("Reshape", ["t0", "r2"], ["t"])],
                 [init("r1", I64(1, 0, 64)), init("r2", I64(1, -1, 8, 8))], 13, True, id="reshape_keeping_the_count"),
    pytest.param([helper.make_node("Gather", ["c1", "i"], ["t"], axis=1)], [init("i", I64(7, 6, 5, 4, 3, 2, 1, 0))],
                 13, False, id="gather_along_the_channels"),
    pytest.param([helper.make_node("Slice", ["c1", "s", "e", "a", "st"], ["t"])],
                 [init("s", I64(-1)), init("e", I64(-9)), init("a", I64(-3)), init("st", I64(-1))], 13, False,
                 id="slice_reversing_the_channels"),
    # The batch axis squeezed away: the channels move to axis 0, and a 1-D convolution reads
    # the rows as its channels.
    pytest.param([helper.make_node("Squeeze", ["c1", "a"], ["t"])], [init("a", I64(0)), init("w2", rand(4, 8, 1))],
                 13, False, id="squeeze_of_the_batch"),
    pytest.param([helper.make_node("Resize", ["c1", "roi", "sc"], ["t0"]), helper.make_node("MaxPool", ["t0"], ["t"],
                 kernel_shape=[1, 2], strides=[1, 2])], [init("sc", np.array([1, 2, 1, 2], np.float32)),
                 init("roi", np.zeros(0, np.float32)),
                 init("w2", rand(4, 16, 1, 1))], 13, False, id="resize_of_the_channels"),
    pytest.param([helper.make_node("Unsqueeze", ["c1", "a"], ["t0"]), helper.make_node("Squeeze", ["t0", "a"], ["t"])],
                 [init("a", I64(4))], 13, True, id="squeeze_after_the_channels"),
])
def test_a_single_input_operator_passes_only_channels_it_keeps_apart(nodes, inits, opset, prunes, tmp_path, logs):
    nodes = [conv("x", "w1", "c1")] + nodes + [helper.make_node("Conv", ["t", "w2"], ["y"])]
    inits = [init("w1", conv_w(8, 3, zero=[2]))] + inits
    if not any(t.name == "w2" for t in inits):
        inits.append(init("w2", conv_w(4, 8)))
    model = make_model(nodes, [("x", X)], [("y", None)], inits, opset=opset)
    _, pruned, _ = trim(model, tmp_path)
    assert consts(pruned)["w1"].shape[0] == (7 if prunes else 8)
    same_outputs(model, pruned)


# A single-input node whose attributes or constants decide whether a zero stays zero: (nodes
# from c1 to t, constants, whether channel 2 may still go).
def q_dq(q_zp, dq_zp):
    return ([helper.make_node("QuantizeLinear", ["c1", "s", "qz"], ["t0"]),
             helper.make_node("DequantizeLinear", ["t0", "s", "dz"], ["t"])],
            [init("s", np.float32(0.05)), init("qz", np.int8(q_zp)), init("dz", np.int8(dq_zp))])


@pytest.mark.parametrize("nodes, inits, prunes", [
    pytest.param([helper.make_node("Shrink", ["c1"], ["t"], lambd=-0.5, bias=1.0)], [], False, id="shrink_lambd_below_0"),
    pytest.param([helper.make_node("Shrink", ["c1"], ["t"], lambd=-0.5)], [], True, id="shrink_lambd_below_0_no_bias"),
    pytest.param([helper.make_node("Shrink", ["c1"], ["t"], bias=1.0)], [], True, id="shrink_default_lambd"),
    pytest.param([helper.make_node("Shrink", ["c1"], ["t"], lambd=0.0, bias=2.0)], [], True, id="shrink_lambd_0"),
    pytest.param([helper.make_node("Reciprocal", ["c1"], ["t"])], [], False, id="reciprocal"),
    pytest.param(*q_dq(3, 0), False, id="quantize_zero_point"),
    pytest.param(*q_dq(0, 3), False, id="dequantize_zero_point"),
    pytest.param(*q_dq(0, 0), True, id="zero_points_0"),
    pytest.param([helper.make_node("Resize", ["c1", "roi", "sc"], ["t"], coordinate_transformation_mode="tf_crop_and_resize",
                                   extrapolation_value=2.0)],
                 [init("roi", np.array([0, 0, -0.5, -0.5, 1, 1, 1.5, 1.5], np.float32)),
                  init("sc", np.ones(4, np.float32))], False, id="resize_extrapolating"),
    pytest.param([helper.make_node("Resize", ["c1", "roi", "sc"], ["t"], coordinate_transformation_mode="tf_crop_and_resize")],
                 [init("roi", np.array([0, 0, -0.5, -0.5, 1, 1, 1.5, 1.5], np.float32)),
                  init("sc", np.ones(4, np.float32))], True, id="resize_extrapolating_zeros"),
    pytest.param([helper.make_node("ScatterND", ["c1", "i", "u"], ["t"])], [init("i", I64(0)[None]),
                 init("u", np.ones((1, 8, 8, 8), np.float32))], False, id="scatter_of_ones"),
    pytest.param([helper.make_node("ScatterND", ["c1", "i", "u"], ["t"])], [init("i", I64(0)[None]),
                 init("u", np.zeros((1, 8, 8, 8), np.float32))], False, id="scatter_of_zeros"),
    pytest.param([helper.make_node("LeakyRelu", ["c1"], ["t"], alpha=-2.0)], [], True, id="leaky_relu"),
    pytest.param([helper.make_node("Elu", ["c1"], ["t"], alpha=3.0)], [], True, id="elu"),
    pytest.param([helper.make_node("Selu", ["c1"], ["t"], alpha=2.0, gamma=3.0)], [], True, id="selu"),
    pytest.param([helper.make_node("Celu", ["c1"], ["t"], alpha=0.5)], [], True, id="celu"),
    pytest.param([helper.make_node("HardSigmoid", ["c1"], ["t"], beta=0.25)], [], False, id="hard_sigmoid"),
    pytest.param([helper.make_node("Softplus", ["c1"], ["t"])], [], False, id="softplus"),
    pytest.param([helper.make_node("ThresholdedRelu", ["c1"], ["t"], alpha=-1.0)], [], False, id="thresholded_relu"),
    pytest.param([helper.make_node("Cast", ["c1"], ["t0"], to=TensorProto.BOOL),
                  helper.make_node("Cast", ["t0"], ["t"], to=TensorProto.FLOAT)], [], True, id="cast_to_bool"),
])
def test_an_operator_passes_zero_channels_only_where_its_attributes_keep_zeros(nodes, inits, prunes, tmp_path, logs):
    nodes = [conv("x", "w1", "c1")] + nodes + [helper.make_node("Conv", ["t", "w2"], ["y"])]
    model = make_model(nodes, [("x", X)], [("y", None)], [init("w1", conv_w(8, 3, zero=[2])),
                                                         init("w2", conv_w(4, 8))] + inits, opset=13)
    _, pruned, _ = trim(model, tmp_path)
    assert consts(pruned)["w1"].shape[0] == (7 if prunes else 8)
    same_outputs(model, pruned)


@pytest.mark.parametrize("op, zero_in", [("MaxPool", False), ("ScatterND", True), ("BatchNormalization", False),
                                         ("Dropout", False), ("GatherElements", False), ("QuantizeLinear", False)])
def test_an_operator_with_channels_beside_its_data_keeps_them(op, zero_in, tmp_path, logs):
    """A MaxPool's indices count the channels in front of each value; a Scatter's updates hold
    channels of their own; a normalisation in training mode gives its running statistics, one
    per channel, and a Dropout its mask, as model outputs; a GatherElements' indices and a
    per-channel scale hold one entry per channel. Channel 2 is zero in w1 (and after the normalisation), or
    (zero_in) unused by w2."""
    extra, outs, opset = [], [("y", None)], 13
    if op == "MaxPool":
        node = helper.make_node("MaxPool", ["c1"], ["t", "idx"], kernel_shape=[2, 2])
        outs.append(("idx", None, TensorProto.INT64))
    elif op == "BatchNormalization":
        node = helper.make_node(op, ["c1", "sc", "bb", "mn", "vr"], ["t", "rm", "rv"], training_mode=1)
        outs += [("rm", None), ("rv", None)]
        extra = [init("sc", rand(8)), init("bb", bias(8, zero=[2])), init("mn", bias(8, zero=[2])),
                 init("vr", np.abs(rand(8)) + 0.5)]
        opset = 15
    elif op == "Dropout":
        node = helper.make_node(op, ["c1"], ["t", "mask"])
        outs.append(("mask", None, TensorProto.BOOL))
    elif op == "GatherElements":
        node = helper.make_node(op, ["c1", "i"], ["t"], axis=2)
        extra = [init("i", np.zeros((1, 8, 8, 8), np.int64))]
    elif op == "QuantizeLinear":
        node = [helper.make_node(op, ["c1", "s", "z"], ["q"]), helper.make_node("DequantizeLinear", ["q", "s", "z"], ["t"])]
        extra = [init("s", np.linspace(0.05, 0.4, 8).astype(np.float32)), init("z", np.zeros(8, np.int8))]
    else:
        node = helper.make_node("ScatterND", ["c1", "i", "u"], ["t"])
        extra = [init("i", I64(0)[None]), init("u", np.ones((1, 8, 8, 8), np.float32))]
    w2 = conv_w(4, 8)
    if zero_in:
        w2[:, 2] = 0
    nodes = node if isinstance(node, list) else [node]
    model = make_model([conv("x", "w1", "c1")] + nodes + [helper.make_node("Conv", ["t", "w2"], ["y"])], [("x", X)], outs,
                       [init("w1", conv_w(8, 3, zero=[] if zero_in else [2])), init("w2", w2)] + extra, opset=opset)
    _, pruned, _ = trim(model, tmp_path)
    assert consts(pruned)["w1"].shape[0] == 8
    onnx.checker.check_model(pruned, full_check=True)
    same_outputs(model, pruned)


# A Max or Min of three operands: the third may fill a channel the first two leave zero.
@pytest.mark.parametrize("op, operands", [("Max", ["c1", "c1", "k"]), ("Min", ["c1", "k", "c3"]),
                                          ("Max", ["c1", "k", "c3"])])
def test_a_third_operand_keeps_the_channels(op, operands, tmp_path, logs):
    k = np.full((1, 8, 1, 1), -1.0 if op == "Min" else 1.0, np.float32)
    k[0, 2] = 0
    nodes = [conv("x", "w1", "c1"), conv("x", "w3", "c3"), helper.make_node(op, operands, ["t"]),
             conv("t", "w2", "y")]
    inits = [init("w1", conv_w(8, 3, zero=[2, 5])), init("w3", conv_w(8, 3)), init("k", k), init("w2", conv_w(4, 8))]
    model = make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])], inits)
    _, pruned, _ = trim(model, tmp_path)
    assert consts(pruned)["w2"].shape == (4, 8, 1, 1)
    onnx.checker.check_model(pruned, full_check=True)
    same_outputs(model, pruned)


def test_an_operand_broadcast_along_the_channels_keeps_its_channels(tmp_path, logs):
    nodes = [conv("x", "wa", "a"), conv("x", "wg", "g"), helper.make_node("Mul", ["a", "g"], ["m"]),
             conv("m", "w2", "y")]
    inits = [init("wa", conv_w(8, 3, zero=[2])), init("wg", conv_w(1, 3)), init("w2", conv_w(4, 8))]
    model = make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])], inits)
    result, pruned, _ = trim(model, tmp_path)
    c = consts(pruned)
    assert result is True and c["wa"].shape == (7, 3, 1, 1) and c["wg"].shape == (1, 3, 1, 1)
    same_outputs(model, pruned)


# Forms the pass fuzzer found: each a model the pass must take and leave with its outputs
# (and a graph output its shape); `pruned` the channels w1 keeps, or None where w1 is no
# constant of the graph.
@pytest.mark.parametrize("nodes, inputs, outputs, inits, kept", [
    # A constant read as data, beside a Conv with a zero channel: no entry for it raised.
    pytest.param([conv("x", "w1", "c1"), conv("c1", "w2", "y"), helper.make_node("Identity", ["k"], ["z"])],
                 [("x", X)], [("y", [1, 4, 8, 8]), ("z", [1, 8, 1, 1])],
                 [init("w1", conv_w(8, 3, zero=[2])), init("w2", conv_w(4, 8)), init("k", rand(1, 8, 1, 1))], 7,
                 id="constant_read_by_an_identity"),
    # The zero channel reaches a graph output through a product with a scalar input: the
    # output keeps its channels, so the layer does.
    pytest.param([conv("x", "w1", "c1"), helper.make_node("Mul", ["c1", "s"], ["y"])],
                 [("x", X), ("s", [])], [("y", [1, 8, 8, 8])], [init("w1", conv_w(8, 3, zero=[2]))], 8,
                 id="graph_output_through_a_scalar_product"),
    # An operand of higher rank moves the channels to another axis of the output.
    pytest.param([conv("x", "w1", "c1"), helper.make_node("Add", ["c1", "c"], ["y"])],
                 [("x", X)], [("y", [1, 1, 8, 8, 8])], [init("w1", conv_w(8, 3, zero=[2])), init("c", rand(1, 1, 1, 1, 1))], 8,
                 id="channels_moved_by_a_higher_rank"),
    # A grouped Conv whose weight is a graph input has no weight to delete channels from.
    pytest.param([conv("x", "w1", "c1"), helper.make_node("Conv", ["c1", "wg"], ["y"], group=4)],
                 [("x", X), ("wg", [16, 1, 1, 1])], [("y", [1, 16, 8, 8])], [init("w1", conv_w(4, 3, zero=[2]))], 4,
                 id="weight_fed_as_an_input"),
])
def test_forms_the_pass_takes_and_leaves_meaning_the_same(nodes, inputs, outputs, inits, kept, tmp_path, logs):
    model = make_model(nodes, inputs, outputs, inits, opset=13)
    _, pruned, _ = trim(model, tmp_path)
    assert consts(pruned)["w1"].shape[0] == kept
    assert [o.name for o in pruned.graph.output] == [o.name for o in model.graph.output]
    onnx.checker.check_model(pruned, full_check=True)
    same_outputs(model, pruned)


def test_a_split_by_sizes_fed_at_run_time_is_pruned_without_the_counts(tmp_path, logs):
    # The parts have no recorded sizes: the report's counts cannot be made (they refused the
    # graph), and the zero channel before the Split stays.
    nodes = [conv("x", "w1", "c1"), helper.make_node("Split", ["c1", "sizes"], ["s0", "s1"], axis=1),
             helper.make_node("Conv", ["s0", "w2"], ["y"])]
    model = make_model(nodes, [("x", X), ("sizes", [2], TensorProto.INT64)], [("y", None)],
                       [init("w1", conv_w(8, 3, zero=[2])), init("w2", conv_w(4, 4))])
    _, pruned, _ = trim(model, tmp_path)
    assert consts(pruned)["w1"].shape[0] == 8
    feeds = {"x": rand(*X), "sizes": np.array([4, 4], np.int64)}
    np.testing.assert_allclose(run_ort(pruned, feeds)[0], run_ort(model, feeds)[0], rtol=1e-6, atol=1e-5)


def test_a_graph_its_rebuild_leaves_without_a_weighted_input_shape_is_pruned_without_the_report(tmp_path, logs):
    # A negative Concat axis is not defined at opset 8: shape inference passes over it, so the
    # rebuild after the deletion drops the shapes the model declared for the Convs' inputs, and
    # the second count refused the graph that was already pruned.
    from vexo.api.vexo_log import VEXOLog
    nodes = [helper.make_node("Concat", ["a", "b"], ["cat"], axis=-3), conv("cat", "w1", "c1"),
             conv("c1", "w2", "y")]
    model = make_model(nodes, [("a", [1, 4, 2, 2]), ("b", [1, 4, 2, 2])], [("y", [1, 4, 2, 2])],
                       [init("w1", conv_w(8, 8, zero=[1, 6])), init("w2", conv_w(4, 8))],
                       value_info=[helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 8, 2, 2])
                                   for n in ("cat", "c1")], opset=8)
    old = VEXOLog.logger.level
    VEXOLog.logger.setLevel(logging.DEBUG)
    try:
        result, pruned, _ = trim(model, tmp_path)
    finally:
        VEXOLog.logger.setLevel(old)
    assert result is True
    assert consts(pruned)["w1"].shape == (6, 8, 1, 1) and consts(pruned)["w2"].shape == (4, 6, 1, 1)
    assert not any("channel_trim results:" in t for _, t in logs)
    same_outputs(model, pruned)


def test_a_resize_to_constant_sizes_keeps_the_channels(tmp_path, logs):
    # Its sizes name the channel count: a pruned count below it would be scaled back up.
    nodes = [conv("x", "w1", "c1"), helper.make_node("Resize", ["c1", "", "", "sz"], ["t"], mode="linear"),
             helper.make_node("Conv", ["t", "w2"], ["y"])]
    model = make_model(nodes, [("x", X)], [("y", [1, 4, 16, 16])],
                       [init("w1", conv_w(8, 3, zero=[2])), init("w2", conv_w(4, 8)),
                        init("sz", np.array([1, 8, 16, 16], np.int64))])
    _, pruned, _ = trim(model, tmp_path)
    assert consts(pruned)["w1"].shape[0] == 8
    same_outputs(model, pruned)


@pytest.mark.parametrize("feed", ["scales", "sizes"])
@pytest.mark.parametrize("group", [1, 8])
def test_a_resize_by_sizes_fed_at_run_time_keeps_the_channels(feed, group, tmp_path, logs):
    # The sizes after it follow the data: the report's counts cannot be made (they refused the
    # graph), and the Resize may scale the channels, which its unknown output cannot show.
    value = np.array([1, 1, 2, 2], np.float32) if feed == "scales" else np.array([1, 8, 16, 16], np.int64)
    ins = ["c1", "", "v"] if feed == "scales" else ["c1", "", "", "v"]
    # A grouped Conv after it has channel counts it cannot know.
    nodes = [conv("x", "w1", "c1"), helper.make_node("Resize", ins, ["t"], mode="nearest"),
             helper.make_node("Conv", ["t", "w2"], ["y"], group=group)]
    model = make_model(nodes, [("x", X), ("v", [4], TensorProto.FLOAT if feed == "scales" else TensorProto.INT64)],
                       [("y", None)], [init("w1", conv_w(8, 3, zero=[2])), init("w2", conv_w(8, 8 // group))])
    _, pruned, _ = trim(model, tmp_path)
    assert consts(pruned)["w1"].shape[0] == 8
    feeds = {"x": rand(*X), "v": value}
    np.testing.assert_allclose(run_ort(pruned, feeds)[0], run_ort(model, feeds)[0], rtol=1e-6, atol=1e-5)


def test_a_shared_constant_keeps_its_values_for_the_other_reader(tmp_path, logs):
    k = rand(1, 8, 1, 1)
    k[0, 2] = 0
    nodes = [conv("x", "w1", "c1"), helper.make_node("Mul", ["c1", "k"], ["m1"]), conv("m1", "w2", "y1"),
             conv("x", "w3", "c3"), helper.make_node("Mul", ["c3", "k"], ["m3"]), conv("m3", "w4", "y2")]
    inits = [init("w1", conv_w(8, 3, zero=[2])), init("k", k), init("w2", conv_w(4, 8)), init("w3", conv_w(8, 3)),
             init("w4", conv_w(4, 8))]
    model = make_model(nodes, [("x", X)], [("y1", [1, 4, 8, 8]), ("y2", [1, 4, 8, 8])], inits)
    result, pruned, _ = trim(model, tmp_path)
    c = consts(pruned)
    assert result is True and c["k"].shape == (1, 8, 1, 1) and c["w1"].shape == (7, 3, 1, 1)
    same_outputs(model, pruned)


@pytest.mark.parametrize("reader", [
    pytest.param(lambda: [conv("k", "w9", "z")], id="conv"),
    pytest.param(lambda: [helper.make_node("Relu", ["k"], ["kr"]), conv("kr", "w9", "z")], id="relu_conv"),
])
def test_a_concat_constant_another_node_reads_keeps_its_channels(reader, tmp_path, logs):
    # k's channel 1 is zero; the Concat would have it deleted while the other reader, which
    # keeps k whole, lost its weight's channel 1 for it.
    k = rand(1, 4, 8, 8)
    k[:, 1] = 0
    nodes = [conv("x", "w1", "c1"), helper.make_node("Concat", ["c1", "k"], ["cat"], axis=1), conv("cat", "w2", "y")]
    inits = [init("w1", conv_w(32, 3, zero=range(16))), init("w2", conv_w(4, 36)), init("k", k), init("w9", conv_w(2, 4))]
    model = make_model(nodes + reader(), [("x", X)], [("y", [1, 4, 8, 8]), ("z", [1, 2, 8, 8])], inits)
    result, pruned, _ = trim(model, tmp_path)
    c = consts(pruned)
    assert result is True and c["w1"].shape == (16, 3, 1, 1) and c["w9"].shape == (2, 4, 1, 1)
    onnx.checker.check_model(pruned, full_check=True)
    same_outputs(model, pruned)


@pytest.mark.parametrize("op,k_channels,pruned_w1", [("Concat", 4, 4), ("Mul", 8, 8), ("Add", 8, 8), ("Mul", 1, 4)],
                         ids=["concat", "mul", "add", "mul-by-a-mask"])
def test_a_constant_of_a_value_for_each_shape_set_keeps_its_channels(op, k_channels, pruned_w1, tmp_path, logs):
    # k holds a value for each of two shape sets, zero where the data is: its one value
    # written would leave each set's with the channels the graph no longer has. A mask
    # over height and width has no channels to delete: the data's go.
    sets = [[1, 3, 8, 8], [1, 3, 4, 4]]
    zero = [0, 2, 5, 6]
    ks = []
    for s in sets:
        k = rand(1, k_channels, s[2], s[3])
        if k_channels > 1:
            k[:, [1, 2] + (zero[2:] if op != "Concat" else [])] = 0
        ks.append(k)
    nodes = [conv("x", "w1", "c1", "b1"), helper.make_node("Relu", ["c1"], ["r"]),
             helper.make_node(op, ["r", "k"], ["m"], **({"axis": 1} if op == "Concat" else {})), conv("m", "w2", "y")]
    inits = [init("w1", conv_w(8, 3, zero=zero)), init("b1", bias(8, zero=zero)), init("k", ks[0]),
             init("w2", conv_w(4, 8 + k_channels if op == "Concat" else 8))]
    model = make_model(nodes, [("x", ["n", 3, "h", "w"])], [("y", None)], inits)
    ir = IRGraph(model, initializer_dat={}, dynamic_shapes={"x": sets}, dynamic_diff={"k": list(ks)})
    ct.channel_trim(ir)
    path = str(tmp_path / "pruned.onnx")
    ir.save_onnx(path)
    pruned = onnx.load(path)
    assert consts(pruned)["w1"].shape[0] == pruned_w1
    for s, k in zip(sets, ks):
        # Each set runs with its own value of k.
        per_set = [onnx.ModelProto(), onnx.ModelProto()]
        for m, src in zip(per_set, (model, pruned)):
            m.CopyFrom(src)
            kept = [t for t in m.graph.initializer if t.name != "k"]
            del m.graph.initializer[:]
            m.graph.initializer.extend(kept + [init("k", k)])
            for infos in (m.graph.value_info, m.graph.input):
                described = [v for v in infos if v.name != "k"]
                del infos[:]
                infos.extend(described)
        feeds = {"x": rand(*s)}
        np.testing.assert_allclose(run_ort(per_set[1], feeds)[0], run_ort(per_set[0], feeds)[0], rtol=1e-6, atol=1e-5)


@pytest.mark.parametrize("nested", ["if", "loop"])
def test_a_tensor_a_branch_or_body_reads_keeps_its_channels(nested, tmp_path, logs):
    # r is read from the outer scope by an If branch or a Loop body; its twin chain, read
    # by nodes of the graph alone, is pruned.
    shape = [1, 8, 8, 8]
    if nested == "if":
        then = helper.make_graph([helper.make_node("Add", ["r", "one"], ["t"])], "then", [],
                                 [helper.make_tensor_value_info("t", onnx.TensorProto.FLOAT, shape)])
        other = helper.make_graph([helper.make_node("Neg", ["r"], ["e"])], "else", [],
                                  [helper.make_tensor_value_info("e", onnx.TensorProto.FLOAT, shape)])
        reader = helper.make_node("If", ["cond"], ["z"], then_branch=then, else_branch=other)
    else:
        body = helper.make_graph(
            [helper.make_node("Add", ["acc", "r"], ["acc_out"]), helper.make_node("Identity", ["c"], ["c_out"])], "body",
            [helper.make_tensor_value_info("i", onnx.TensorProto.INT64, []),
             helper.make_tensor_value_info("c", onnx.TensorProto.BOOL, []),
             helper.make_tensor_value_info("acc", onnx.TensorProto.FLOAT, shape)],
            [helper.make_tensor_value_info("c_out", onnx.TensorProto.BOOL, []),
             helper.make_tensor_value_info("acc_out", onnx.TensorProto.FLOAT, shape)])
        reader = helper.make_node("Loop", ["n", "", "acc0"], ["z"], body=body)
    nodes = [conv("x", "w1", "c1", "b1", k=3), helper.make_node("Relu", ["c1"], ["r"]), conv("r", "w2", "y"), reader,
             conv("x", "w3", "c3", "b3", k=3), helper.make_node("Relu", ["c3"], ["r3"]), conv("r3", "w4", "y3")]
    inits = [init("w1", conv_w(8, 3, 3, zero=[0, 2, 5, 6])), init("b1", bias(8, zero=[0, 2, 5, 6])),
             init("w2", conv_w(4, 8)), init("w3", conv_w(8, 3, 3, zero=[0, 2, 5, 6])), init("b3", bias(8, zero=[0, 2, 5, 6])),
             init("w4", conv_w(4, 8)), init("one", np.ones(1, np.float32)), init("cond", np.array(True)),
             init("n", np.array(2, np.int64)), init("acc0", np.zeros(shape, np.float32))]
    model = make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8]), ("z", shape), ("y3", [1, 4, 8, 8])], inits)
    result, pruned, _ = trim(model, tmp_path)
    c = consts(pruned)
    assert result is True and c["w3"].shape == (4, 3, 3, 3) and c["w4"].shape == (4, 4, 1, 1)
    assert c["w1"].shape == (8, 3, 3, 3) and c["w2"].shape == (4, 8, 1, 1)
    same_outputs(model, pruned)


# ---- the list operations ----

@pytest.mark.parametrize("fn, l1, l2, want", [
    ("_list_same", [1, 3, 5], [3, 5, 7], [3, 5]),
    ("_list_same", [2, 1], [1, 2, 2], [1, 2]),
    ("_list_same", [], None, None),
    ("_list_merge", None, None, []),
    ("_list_merge", [5, 1], None, [1, 5]),
    ("_list_large", None, None, False),
    ("_list_large", [], None, True),
    ("_list_large", [1, 2], [2], True),
    ("_list_large", [1, 2], [2, 1], False),
])
def test_list_operations(fn, l1, l2, want):
    assert getattr(ct, fn)(l1, l2) == want


@pytest.mark.parametrize("l1, l2", [([1, 2], [3]), ([1], [2])])
def test_lists_neither_of_which_holds_the_other_are_an_error(l1, l2):
    with pytest.raises(ValueError, match=rf"channel lists \[{l1[0]}.*\] and \[{l2[0]}\]"):
        ct._list_large(l1, l2)


@pytest.mark.parametrize("i_chs, o_chs, group, w_shape, want", [
    ([2, 3, 6], [4, 5, 6, 7, 8], 4, [16, 2, 3, 3], ([2, 3], [4, 5, 6, 7])),
    ([2, 3, 6], [4, 5, 6], 4, [16, 2, 3, 3], ([], [])),
    ([0, 1, 2, 3, 5], [0, 1, 2, 3, 6], 2, [8, 4, 3, 3], ([0, 1, 2, 3], [0, 1, 2, 3])),
    (None, [1], 2, [8, 4, 3, 3], (None, None)),
    ([0, 1, 2, 3, 4, 5, 6, 7], [8, 9], 4, [10, 2, 3, 3], ([], [])),
])
def test_group_alignment(i_chs, o_chs, group, w_shape, want):
    assert ct._list_same_group(i_chs, o_chs, group, w_shape) == want


@pytest.mark.parametrize("s1, s2, want", [
    ([1, 64, 56, 56], [1, 64, 56, 56], 0), ([1, 64, 56, 56], [1, 32, 56, 56], 0),
    ([1, 64, 56, 56], [1, 1, 56, 56], 2), ([1, 1, 56, 56], [1, 64, 56, 56], 1),
    ([1, 64, 56, 56], [64, 1, 1], 0), ([1, 64, 56, 56], [1, 56, 56], 2), ([1, 64, 56, 56], [64], 2),
    ([1, 64, 56, 56], [], 2), ([1, 1, 1, 1], [8, 5, 5], 0), ([64], [64], 0), ([5], [], 2),
    # dimension names as get_shape gives them: never 1
    ([1, "c", 56, 56], [1, 1, 56, 56], 2), ([1, 1, 56, 56], [1, "c", 56, 56], 1), (["", 64], [1, 64], 0),
])
def test_which_operand_is_broadcast_along_the_channels(s1, s2, want):
    assert ct._which_broadcast(s1, s2) == want


# ---- grouped convolutions: converted to group 1 where pruning pays, else cut to what the groups allow ----

def block_diagonal(w, group):
    oc, icg = w.shape[:2]
    out = np.zeros((oc, icg * group) + w.shape[2:], w.dtype)
    per = oc // group
    for g in range(group):
        out[g * per:(g + 1) * per, g * icg:(g + 1) * icg] = w[g * per:(g + 1) * per]
    return out


def grouped_model(channels, group, in_zero, out_zero, second_reader):
    """x -> Conv0 (zero rows `in_zero`) -> grouped Conv (zero rows `out_zero`) -> Conv2; with
    `second_reader` another Conv reads Conv0's output too."""
    wg = conv_w(channels, channels // group, 3, zero=out_zero)
    nodes = [conv("x", "w0", "a"), conv("a", "wg", "d", k=3, group=group), conv("d", "w2", "y")]
    inits = [init("w0", conv_w(channels, 3, zero=in_zero)), init("wg", wg), init("w2", conv_w(4, channels))]
    outputs = [("y", [1, 4, 8, 8])]
    if second_reader:
        nodes.append(conv("a", "w3", "y2"))
        inits.append(init("w3", conv_w(4, channels)))
        outputs.append(("y2", [1, 4, 8, 8]))
    return make_model(nodes, [("x", X)], outputs, inits), wg


def group_attr(model, name="d"):
    node = next(n for n in model.graph.node if n.output[0] == name)
    return next((helper.get_attribute_value(a) for a in node.attribute if a.name == "group"), 1)


@pytest.mark.parametrize("channels, group, in_zero, out_zero, second_reader, want_shape, want_group, converted", [
    # 8 -> 8 channels in two groups, 3 input and 2 output channels zero: converted.
    (8, 2, [0, 1, 2], [6, 7], False, (6, 5, 3, 3), 1, True),
    # depthwise, 16 input and 4 output channels zero, entries differ: converted.
    (32, 32, list(range(16)), [16, 17, 18, 19], True, (28, 16, 3, 3), 1, True),
    # depthwise, 8 and 8 zero, entries differ: the growth is too large; both sides keep
    # their common channels and the node stays depthwise.
    (32, 32, list(range(8)), list(range(4, 12)), True, (28, 1, 3, 3), 28, False),
])
def test_grouped_convolutions(channels, group, in_zero, out_zero, second_reader, want_shape, want_group, converted,
                              tmp_path, logs):
    model, wg = grouped_model(channels, group, in_zero, out_zero, second_reader)
    result, pruned, _ = trim(model, tmp_path)
    got = next(v for k, v in consts(pruned).items() if k.startswith("wg"))
    assert result is True and got.shape == want_shape and group_attr(pruned) == want_group
    if converted:
        dense = block_diagonal(wg, group)
        np.testing.assert_array_equal(got, np.delete(np.delete(dense, out_zero, 0), in_zero, 1))
    same_outputs(model, pruned)


# ---- the trace settings ----

def test_traces_print_changes_headers_and_watched_entries(tmp_path, capfd, monkeypatch, logs):
    model, _ = conv_prelu_conv()
    monkeypatch.setattr(ct, "debug_chs_change", True)
    monkeypatch.setattr(ct, "debug_show_oper_chs", ["c1", "nowhere"])
    trim(model, tmp_path)
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "--------------- _create_zero_chs -> _forwards expand --------------- "
    assert "c1: 0 + [2] = 1" in out
    assert "1  c1[1]: [2]" in out and "4  nowhere not in zero_chs!" in out
    i = out.index("--------------- final zero_chs --------------- ")
    assert out[i + 1:i + 3] == ["c1: [2] = 1", "p: [2] = 1"]


def test_a_constant_left_without_elements_is_an_error(tmp_path, logs):
    nodes = [conv("x", "w1", "c1"), helper.make_node("Relu", ["c1"], ["r"]), conv("r", "w2", "y")]
    model = make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])],
                       [init("w1", np.zeros((4, 3, 1, 1), np.float32)), init("w2", conv_w(4, 4))])
    with pytest.raises(ValueError, match=r"The new const shape \(0, 3, 1, 1\) of 'w1' is invalid!"):
        trim(model, tmp_path)


def test_a_constant_node_operand_is_not_taken_for_a_prunable_one(tmp_path, logs):
    k = helper.make_tensor("kv", onnx.TensorProto.FLOAT, [1, 8, 1, 1], np.zeros(8, np.float32))
    nodes = [conv("x", "w1", "c1"), helper.make_node("Constant", [], ["k"], value=k),
             helper.make_node("Mul", ["c1", "k"], ["m"]), conv("m", "w2", "y")]
    model = make_model(nodes, [("x", X)], [("y", [1, 4, 8, 8])],
                       [init("w1", conv_w(8, 3, zero=[2])), init("w2", conv_w(4, 8))])
    result, pruned, _ = trim(model, tmp_path)
    assert result is False
    same_outputs(model, pruned)
