"""The element-wise extended operators against onnxruntime running the standard sub-graph
each one stands for, and against NumPy statements of their formulas for the dtypes and
corner cases onnxruntime does not cover. Tolerances: relative 1e-6 (absolute 1e-7 near 0)
for float32 against NumPy, which performs the same operations in the same order; 1e-5 against
onnxruntime, whose kernels order their sums and divisions differently."""
import math

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from addon_kind_helpers import make_model, run_ort
from vexo.api.model_net import IRGraph
from vexo.base.addon_kind import addon_kind as ak
from vexo.base.addon_kind import (activation, dtype_cast, exgate, exHardSelfGate, exlanenorm, exMaskedExpNorm,
                                  exQuadNorm, exSelfGate, exsoftgate, exStandardize, exZScoreNorm, softmax13)

EPS = 9.999999747378752e-06
F32 = dict(rtol=1e-6, atol=1e-7)
ORT = dict(rtol=1e-5, atol=1e-6)
ELEM = {np.dtype(np.float32): TensorProto.FLOAT, np.dtype(np.float64): TensorProto.DOUBLE,
        np.dtype(np.float16): TensorProto.FLOAT16}


def rand(shape, dtype=np.float32, seed=0, scale=2.0):
    return (np.random.default_rng(seed).standard_normal(shape) * scale).astype(dtype)


def node_graph(op, n_inputs=1, npu_target="lite", shape=None, **attrs):
    names = ["x", "w", "b"][:n_inputs]
    node = helper.make_node(op, names, ["y"], name="n0", **attrs)
    model = make_model([node], [(n, shape) for n in names], [("y", None)])
    return IRGraph(model, npu_target=npu_target), node


def ort_graph(nodes, feeds, consts=(), opset=13):
    """Runs the standard sub-graph whose output is "y" on the feeds; consts are initializers."""
    inputs = [helper.make_tensor_value_info(k, ELEM[v.dtype], list(v.shape)) for k, v in feeds.items()]
    model = make_model(nodes, inputs, [helper.make_value_info("y", onnx.TypeProto())],
                       initializers=[numpy_helper.from_array(np.asarray(v), k) for k, v in consts], opset=opset)
    return run_ort(model, feeds)[0]


def N(op, ins, out, **kw):
    return helper.make_node(op, ins, [out], **kw)


# ------------------------------------------------------------------------------- softmax13

SOFTMAX_CASES = [((7,), -1), ((2, 3, 4), 1), ((2, 3, 4), -1), ((3, 200), 1), ((4, 5, 6), 0)]


@pytest.mark.parametrize("shape, axis", SOFTMAX_CASES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_softmax13_and_logsoftmax13_match_onnxruntime_opset13(shape, axis, dtype):
    x = rand(shape, dtype, seed=len(shape) + axis)
    for op, fn in [("Softmax", softmax13.softmax13_infer), ("LogSoftmax", softmax13.logsoftmax13_infer)]:
        ir, node = node_graph("ex" + op + "13", axis=axis)
        (y,) = fn(ir, node, [x], None, {})
        assert y.dtype == dtype and y.shape == x.shape
        np.testing.assert_allclose(y, ort_graph([N(op, ["x"], "y", axis=axis)], {"x": x}), **ORT)
        m = x.max(axis=axis, keepdims=True)
        s = np.exp(x - m).sum(axis=axis, keepdims=True)
        np.testing.assert_allclose(y, np.exp(x - m) / s if op == "Softmax" else (x - m) - np.log(s), **F32)


def test_softmax13_numpy_dtypes_defaults_and_errors():
    ir, node = node_graph("exSoftmax13")  # no axis: the last
    x = np.array([1000.0, 1000.0], np.float32)
    assert softmax13.softmax13_infer(ir, node, [x], None, {})[0].tolist() == [0.5, 0.5]
    xi = np.arange(6, dtype=np.int32).reshape(2, 3)
    (y,) = softmax13.softmax13_infer(ir, node, [xi], None, {})
    ref = np.exp(xi - xi.max(-1, keepdims=True))
    assert y.dtype == (ref / ref.sum(-1, keepdims=True)).dtype == np.float64
    xh = rand((3, 5), np.float16)
    (yh,) = softmax13.softmax13_infer(ir, node, [xh], None, {})
    e = np.exp(xh - xh.max(-1, keepdims=True))
    assert yh.dtype == np.float16
    np.testing.assert_allclose(yh.astype(np.float32), e / e.sum(-1, keepdims=True), rtol=1e-3)
    # exLogSoftmax13 has no default axis.
    ir, node = node_graph("exLogSoftmax13")
    with pytest.raises(KeyError):
        softmax13.logsoftmax13_infer(ir, node, [x], None, {})
    ir, node = node_graph("exSoftmax13", axis=2)
    with pytest.raises(IndexError):
        softmax13.softmax13_infer(ir, node, [x], None, {})


def test_shape_functions_copy_the_given_lists():
    ir, node = node_graph("exSoftmax13")
    shapes, dtypes = [[1, None]], [np.dtype(np.float16)]
    for fn in [softmax13.softmax13_shape_infer, exStandardize.exStandardize_shape_infer,
               exZScoreNorm.exZScoreNorm_shape_infer, exlanenorm.exlanenorm_shape_infer,
               exQuadNorm.exQuadNorm_shape_infer, activation.activation_shape_infer,
               exSelfGate.exSelfGate_shape_infer, exsoftgate.exSoftGate_shape_infer,
               exHardSelfGate.exHardSelfGate_shape_infer, dtype_cast.dtype_cast_shape_infer]:
        out = fn(ir, node, shapes, dtypes)
        assert out == (shapes, dtypes) and out[0] is not shapes
    masked = exMaskedExpNorm.exMaskedExpNorm_shape_infer(ir, node, [[1, 2, 3, 4], [1, 1, 1, 4]],
                                                         [np.float32, np.float32])
    assert masked == ([[1, 2, 3, 4]], [np.dtype(np.float32)])
    assert ak.addon_kinds["exSoftmax13"]["shape_infer"] is ak.addon_kinds["exLogSoftmax13"]["shape_infer"]
    assert ak.addon_kinds["exStandardize"]["infer"] is exStandardize.exStandardize_infer


# ---------------------------------------------------------------------------- exStandardize

def standardize_ref(mode, axes):
    """The ONNX sub-graph of each mode (opset 13: ReduceMean takes axes as an attribute,
    ReduceSum as an input)."""
    mean = lambda i, o: N("ReduceMean", [i], o, axes=axes, keepdims=1)
    rsum = lambda i, o: N("ReduceSum", [i, "axes"], o, keepdims=1)
    body = {
        "layer": [mean("x", "m"), N("Sub", ["x", "m"], "xu"), N("Mul", ["xu", "xu"], "sq"), mean("sq", "v"),
                  N("Add", ["v", "eps"], "ve"), N("Sqrt", ["ve"], "sd"), N("Div", ["xu", "sd"], "yn")],
        "rms": [N("Mul", ["x", "x"], "sq"), mean("sq", "v"), N("Add", ["v", "eps"], "ve"), N("Sqrt", ["ve"], "sd"),
                N("Div", ["x", "sd"], "yn")],
        "mean_var": [mean("x", "m"), N("Mul", ["x", "x"], "sq"), mean("sq", "ms"), N("Mul", ["m", "m"], "m2"),
                     N("Sub", ["ms", "m2"], "v"), N("Add", ["v", "eps"], "ve"), N("Sqrt", ["ve"], "sd"),
                     N("Sub", ["x", "m"], "xu"), N("Div", ["xu", "sd"], "yn")],
        "pixel": [N("Mul", ["x", "x"], "sq"), rsum("sq", "v"), N("Add", ["v", "eps"], "ve"), N("Sqrt", ["ve"], "sd"),
                  N("Div", ["x", "sd"], "yn")],
        "l1": [N("Abs", ["x"], "a"), rsum("a", "s"), N("Max", ["s", "eps"], "d"), N("Div", ["x", "d"], "yn")],
        "l2": [N("Mul", ["x", "x"], "sq"), rsum("sq", "s"), N("Sqrt", ["s"], "n"), N("Max", ["n", "eps"], "d"),
               N("Div", ["x", "d"], "yn")],
    }[mode]
    return body + [N("Mul", ["yn", "w"], "yw"), N("Add", ["yw", "b"], "y")]


@pytest.mark.parametrize("mode", ["layer", "rms", "mean_var", "pixel", "l1", "l2"])
@pytest.mark.parametrize("shape, axes", [((1, 8, 4, 4), [1]), ((2, 16, 8), [1, 2]), ((3, 150), [-1])])
def test_standardize_modes_match_their_onnx_sub_graphs(mode, shape, axes):
    x = rand(shape, seed=3)
    wshape = [shape[a] if a in [ax % len(shape) for ax in axes] else 1 for a in range(len(shape))][1:]
    w, b = rand(wshape, seed=4), rand(wshape, seed=5)
    ir, node = node_graph("exStandardize", 3, mode=mode, axes=axes)
    (y,) = exStandardize.exStandardize_infer(ir, node, [x, w, b], None, {})
    assert y.dtype == np.float32 and y.shape == x.shape
    consts = [("eps", np.float32(EPS)), ("axes", np.array(axes, np.int64))]
    ref = ort_graph(standardize_ref(mode, axes), {"x": x, "w": w, "b": b}, consts)
    np.testing.assert_allclose(y, ref, **ORT)


@pytest.mark.parametrize("mode, x, expected", [
    ("l2", [[3, 4]], [[0.6, 0.8]]), ("l2", [[0, 0]], [[0, 0]]), ("l1", [[1, -3]], [[0.25, -0.75]]),
    ("pixel", [[3, 4]], [[0.5999999, 0.7999998]]), ("rms", [[3, 4]], [[0.8485278, 1.1313704]]),
    ("layer", [[1, 3]], [[-0.999995, 0.999995]]), ("mean_var", [[1, 3]], [[-0.999995, 0.999995]])])
def test_standardize_figures_without_scale_and_shift(mode, x, expected):
    ir, node = node_graph("exStandardize", 1, mode=mode)
    (y,) = exStandardize.exStandardize_infer(ir, node, [np.array(x, np.float32)], None, {})
    np.testing.assert_allclose(y, expected, rtol=1e-6, atol=1e-7)
    (y64,) = exStandardize.exStandardize_infer(ir, node, [np.array(x, np.float32), np.array([2.0])], None, {})
    assert y64.dtype == np.float64  # a float64 weight widens the result, as NumPy does


@pytest.mark.parametrize("names", [["x", ""], ["x", "", "b"], ["x", "w", ""]])
def test_standardize_takes_an_empty_input_name_as_no_scale_or_shift(names):
    # The simulator hands an empty array for an omitted optional input.
    x, w, b = np.array([[1, 3]], np.float32), np.array([2.0], np.float32), np.array([0.5], np.float32)
    node = helper.make_node("exStandardize", names, ["y"], name="n0", mode="layer")
    ir = IRGraph(make_model([node], [(n, None) for n in names if n], [("y", None)]))
    given = {"x": x, "w": w, "b": b, "": np.zeros(0, np.float32)}
    (y,) = exStandardize.exStandardize_infer(ir, node, [given[n] for n in names], None, {})
    yn = np.array([[-0.999995, 0.999995]])
    want = yn * (w if names[1] else 1) + (b if names[2:] == ["b"] else 0)
    np.testing.assert_allclose(y, want, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("attrs", [{}, {"mode": "Layer"}, {"mode": ""}])
def test_standardize_rejects_an_unknown_mode(attrs):
    ir, node = node_graph("exStandardize", 1, **attrs)
    with pytest.raises(ValueError, match="mode .* is none of 'layer'"):
        exStandardize.exStandardize_infer(ir, node, [np.ones((1, 2), np.float32)], None, {})


def q_entry(name, scale):
    return {"name": name, "dtype": "int16", "qtype": "sym", "qmethod": "layer", "min": [], "max": [],
            "scale": [scale], "zero_point": [0]}


def test_standardize_layer_on_t3_fake_quantises_three_intermediates():
    x = rand((2, 6, 3), seed=7)
    ir, node = node_graph("exStandardize", 1, npu_target="t3", mode="layer")
    inters = {}
    (y,) = exStandardize.exStandardize_infer(ir, node, [x], inters, {})
    names = [ir.get_attr(ir.node[0], "q_" + k, False) for k in ("xu", "recip", "y")]
    assert list(inters) == names and all(n.startswith("n0_") for n in names)
    assert all((r["dtype"], r["qtype"]) == ("int16", "sym") for r in inters.values())
    xu = x - x.mean(1, keepdims=True)
    plain = xu * (1 / np.sqrt((xu * xu).mean(1, keepdims=True) + EPS))
    np.testing.assert_allclose(y, plain, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(inters[names[0]]["tensor"], xu)

    # A table entry for each: every intermediate lands on its int16 grid before the next step.
    s_xu, s_r, s_y = 2.0 ** -10, 2.0 ** -8, 2.0 ** -12
    tab = {names[0]: q_entry(names[0], s_xu), names[1]: q_entry(names[1], s_r), names[2]: q_entry(names[2], s_y)}
    fq = lambda a, s: (np.clip(np.rint(a / np.float32(s)), -32768, 32767) * np.float32(s)).astype(np.float32)
    (yq,) = exStandardize.exStandardize_infer(ir, ir.node[0], [x], {}, tab)
    q_xu = fq(xu, s_xu)
    q_r = fq(1 / np.sqrt((q_xu * q_xu).mean(1, keepdims=True) + np.float32(EPS)), s_r)
    np.testing.assert_allclose(yq, fq(q_xu * q_r, s_y), rtol=0, atol=s_y)
    assert np.all(np.abs(yq / s_y - np.rint(yq / s_y)) < 1e-3)

    # Other modes on t3 do not go through fake_quant.
    ir, node = node_graph("exStandardize", 1, npu_target="t3", mode="rms")
    inters = {}
    exStandardize.exStandardize_infer(ir, node, [x], inters, {})
    assert inters == {} and ir.get_attr(ir.node[0], "q_xu", False) is None


# ---------------------------------------------------------------------- exZScoreNormalization

@pytest.mark.parametrize("shape, axes", [((2, 16, 8), [1, 2]), ((4, 10), [-1]), ((3, 5, 7), [0])])
@pytest.mark.parametrize("affine", [0, 1])
def test_zscore_matches_its_onnx_sub_graph(shape, axes, affine):
    x = rand(shape, seed=11) + 1.0
    w, b = rand(shape[-1:], seed=12), rand(shape[-1:], seed=13)
    ir, node = node_graph("exZScoreNormalization", 3, axes=axes, elementwise_affine=affine)
    (y,) = exZScoreNorm.exZScoreNorm_infer(ir, node, [x, w, b], None, {})
    mean = lambda i, o: N("ReduceMean", [i], o, axes=axes, keepdims=1)
    nodes = [mean("x", "m"), N("Mul", ["m", "m"], "m2"), N("Mul", ["x", "x"], "sq"), mean("sq", "ms"),
             N("Sub", ["ms", "m2"], "v"), N("Add", ["v", "eps"], "ve"), N("Sqrt", ["ve"], "sd"),
             N("Sub", ["x", "m"], "xu")]
    nodes += [N("Div", ["xu", "sd"], "yn"), N("Mul", ["yn", "w"], "yw"), N("Add", ["yw", "b"], "y")] if affine \
        else [N("Div", ["xu", "sd"], "y")]
    feeds = {"x": x, "w": w, "b": b} if affine else {"x": x}
    ref = ort_graph(nodes, feeds, [("eps", np.float32(EPS))])
    assert y.dtype == np.float32
    np.testing.assert_allclose(y, ref, rtol=1e-5, atol=1e-5)


def test_zscore_figures_and_missing_axes():
    ir, node = node_graph("exZScoreNormalization", 3, axes=[1], elementwise_affine=1)
    x = np.array([[1, 3]], np.float32)
    (y,) = exZScoreNorm.exZScoreNorm_infer(ir, node, [x, np.float32([2, 2]), np.float32([1, 1])], None, {})
    np.testing.assert_allclose(y, [[-0.99999, 2.99999]], rtol=1e-6)
    ir, node = node_graph("exZScoreNormalization", 1, axes=[1])
    assert exZScoreNorm.exZScoreNorm_infer(ir, node, [np.float32([[2, 2]])], None, {})[0].tolist() == [[0, 0]]
    ir, node = node_graph("exZScoreNormalization")
    with pytest.raises(ValueError, match="no attribute 'axes'"):
        exZScoreNorm.exZScoreNorm_infer(ir, node, [x], None, {})


# --------------------------------------------------------------------------------- exLaneNorm

@pytest.mark.parametrize("shape, normalized", [((2, 8, 16), [8, 16]), ((3, 4, 5), [5]), ((6, 130), [130])])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_lanenorm_matches_onnx_layer_normalization(shape, normalized, dtype):
    x, w, b = rand(shape, dtype, 21), rand(normalized, dtype, 22), rand(normalized, dtype, 23)
    ir, node = node_graph("exLaneNorm", 3, normalized_shape=normalized)
    (y,) = exlanenorm.exlanenorm_infer(ir, node, [x, w, b], None, {})
    assert y.dtype == dtype
    ref = ort_graph([N("LayerNormalization", ["x", "w", "b"], "y", axis=-len(normalized), epsilon=EPS)],
                    {"x": x, "w": w, "b": b}, opset=17)
    np.testing.assert_allclose(y, ref, **ORT)


def test_lanenorm_figures_and_errors():
    x = np.array([[1, 2, 3], [4, 4, 4]], np.float32)
    ir, node = node_graph("exLaneNorm", 1, normalized_shape=[3], elementwise_affine=0)
    np.testing.assert_allclose(exlanenorm.exlanenorm_infer(ir, node, [x], None, {})[0],
                               [[-1.22474, 0, 1.22474], [0, 0, 0]], rtol=1e-5)
    ir, node = node_graph("exLaneNorm", 1, normalized_shape=[3])  # affine by default
    with pytest.raises(IndexError):
        exlanenorm.exlanenorm_infer(ir, node, [x], None, {})
    ir, node = node_graph("exLaneNorm", 1, normalized_shape=[4], elementwise_affine=0)
    with pytest.raises(ValueError, match=r"normalized_shape \[4\] does not match .* \[2, 3\]"):
        exlanenorm.exlanenorm_infer(ir, node, [x], None, {})
    ir, node = node_graph("exLaneNorm", 1, elementwise_affine=0)  # no normalized_shape
    with pytest.raises(ValueError, match="exLaneNorm 'n0': normalized_shape is empty or missing"):
        exlanenorm.exlanenorm_infer(ir, node, [x], None, {})


# ---------------------------------------------------------------------------- exMaskedExpNorm

@pytest.mark.parametrize("shape, mshape, axis", [((1, 2, 3, 4), (1, 1, 1, 4), -1), ((2, 4, 5), (2, 4, 1), 1)])
def test_masked_exp_norm_matches_where_then_softmax(shape, mshape, axis):
    x = rand(shape, seed=31)
    mask = (np.random.default_rng(32).random(mshape) < 0.4).astype(np.float32)
    mask.flat[0] = 0  # every slice keeps a position
    ir, node = node_graph("exMaskedExpNorm", 2, mask_value=1, axis=axis)
    (y,) = exMaskedExpNorm.exMaskedExpNorm_infer(ir, node, [x, mask], None, {})
    nodes = [N("Equal", ["w", "one"], "c"), N("Where", ["c", "minf", "x"], "xm"), N("Softmax", ["xm"], "s", axis=axis),
             N("Where", ["c", "zero", "s"], "y")]
    ref = ort_graph(nodes, {"x": x, "w": mask},
                    [("one", np.float32(1)), ("minf", np.float32(-65536)), ("zero", np.float32(0))])
    np.testing.assert_allclose(y, ref, **ORT)
    assert np.all(y[np.broadcast_to(mask == 1, y.shape)] == 0)


def test_masked_exp_norm_figures():
    x = np.array([[1, 2, 3, 4], [5, 6, 7, 8]], np.float32)
    mask = np.array([[0, 0, 1, 1], [0, 0, 0, 0]], np.float32)
    ir, node = node_graph("exMaskedExpNorm", 2, mask_value=1, axis=-1)
    (y,) = exMaskedExpNorm.exMaskedExpNorm_infer(ir, node, [x, mask], None, {})
    np.testing.assert_allclose(y, [[0.26894, 0.73106, 0, 0], [0.03206, 0.08714, 0.23688, 0.64391]], atol=1e-5)
    ir, node = node_graph("exMaskedExpNorm", 2, mask_value=0, axis=-1)
    (y,) = exMaskedExpNorm.exMaskedExpNorm_infer(ir, node, [x, mask], None, {})
    np.testing.assert_allclose(y[0], [0, 0, 0.26894, 0.73106], atol=1e-5)
    assert np.allclose(y[1], 0.25)  # wholly masked while the other row is not: uniform all the same
    (y,) = exMaskedExpNorm.exMaskedExpNorm_infer(ir, node, [x, np.zeros_like(mask)], None, {})
    assert np.allclose(y, 0.25)  # everything masked: uniform
    ir, node = node_graph("exMaskedExpNorm", 2, mask_value=1.0, axis=-1)
    assert not (exMaskedExpNorm.exMaskedExpNorm_infer(ir, node, [x, mask * 0.999], None, {})[0] == 0).any()
    with pytest.raises(ValueError, match="the mask has 1 dimensions, the data 2"):
        exMaskedExpNorm.exMaskedExpNorm_infer(ir, node, [x, mask[0]], None, {})
    ir, node = node_graph("exMaskedExpNorm", 2, axis=-1)
    with pytest.raises(KeyError):
        exMaskedExpNorm.exMaskedExpNorm_infer(ir, node, [x, mask], None, {})


# -------------------------------------------------------------------------------- exQuadNorm

@pytest.mark.parametrize("shape", [(2, 3, 4), (5, 300)])
def test_quadnorm_matches_its_onnx_sub_graph(shape):
    x, w = rand(shape, seed=41), rand(shape[-1:], seed=42)
    ir, node = node_graph("exQuadNorm", 2)
    (y,) = exQuadNorm.exQuadNorm_infer(ir, node, [x, w], None, {})
    nodes = [N("Mul", ["x", "x"], "sq"), N("ReduceMean", ["sq"], "m", axes=[-1], keepdims=1),
             N("Add", ["m", "eps"], "d"), N("Sqrt", ["d"], "r"), N("Reciprocal", ["r"], "ri"),
             N("Mul", ["x", "ri"], "xr"), N("Mul", ["xr", "w"], "y")]
    np.testing.assert_allclose(y, ort_graph(nodes, {"x": x, "w": w}, [("eps", np.float32(EPS))]), **ORT)
    r = np.reciprocal(np.sqrt(np.mean(np.square(x), axis=-1, keepdims=True) + EPS))
    np.testing.assert_allclose(y, x * r * w, **F32)


def test_quadnorm_figures():
    x, w = np.array([[3.0, 4.0]]), np.array([2.0, 0.5])
    ir, node = node_graph("exQuadNorm", 2, eps=0.0)
    np.testing.assert_allclose(exQuadNorm.exQuadNorm_infer(ir, node, [x, w], None, {})[0], [[1.6970563, 0.5656854]])
    ir, node = node_graph("exQuadNorm", 2)
    np.testing.assert_allclose(exQuadNorm.exQuadNorm_infer(ir, node, [x, w], None, {})[0], [[1.6970556, 0.5656852]])


# ------------------------------------------------------------------------------------ exGate

@pytest.mark.parametrize("shape, axis", [((1, 8, 4, 4), 1), ((6, 5), None), ((2, 8), -1)])
def test_gate_matches_split_sigmoid_mul(shape, axis):
    x = rand(shape, seed=51)
    attrs = {} if axis is None else {"axis": axis}
    ir, node = node_graph("exGate", shape=list(shape), **attrs)
    (y,) = exgate.exGate_infer(ir, node, [x], None, {})
    ax = 0 if axis is None else axis
    nodes = [N("Split", ["x"], "a", axis=ax), N("Sigmoid", ["g"], "s"), N("Mul", ["a", "s"], "y")]
    nodes[0] = helper.make_node("Split", ["x"], ["a", "g"], axis=ax)
    np.testing.assert_allclose(y, ort_graph(nodes, {"x": x}), **ORT)
    expected = list(shape)
    expected[ax] //= 2
    assert exgate.exGate_shape_infer(ir, node, [list(shape)], [np.float32]) == ([expected], [np.dtype(np.float32)])


def test_gate_figures_and_odd_axis():
    ir, node = node_graph("exGate", shape=[4])
    assert exgate.exGate_infer(ir, node, [np.float32([1, 2, 0, 0])], None, {})[0].tolist() == [0.5, 1.0]
    ir, node = node_graph("exGate", shape=[1, 2], axis=1)
    with pytest.raises(ValueError, match="^exGate_shape_infer: input shape error, the axis shape must be even, "
                                         "but got 3$"):
        exgate.exGate_shape_infer(ir, node, [[1, 3, 2, 2]], [np.float32])
    with pytest.raises(ValueError, match="equal division"):
        exgate.exGate_infer(ir, node, [np.ones((1, 3), np.float32)], None, {})


@pytest.mark.parametrize("x, dtype", [
    (np.float32([-3.5, 0, 2]), np.float32), (np.float16([[1], [-1]]), np.float16), (np.float64([40.0]), np.float64),
    (np.int32([0, 3]), np.float64), (np.uint8([0, 200]), np.float16), (np.zeros((0, 2), np.float32), np.float32),
    (2.0, np.float64), (np.float32(1.5), np.float32),
])
@pytest.mark.parametrize("module", [exgate, exSelfGate], ids=["exgate", "exSelfGate"])
def test_gate_sigmoid_keeps_numpys_floating_dtype(module, x, dtype):
    y = module.sigmoid(x)
    ref = 1 / (1 + np.exp(-np.asarray(x, np.float64)))
    assert y.dtype == dtype and np.shape(y) == np.shape(x) and isinstance(y, np.ndarray) == (np.ndim(x) > 0)
    np.testing.assert_allclose(np.asarray(y, np.float64), ref, rtol=1e-3 if dtype == np.float16 else 1e-6)


# --------------------------------------------------------------- exSelfGate / exSoftGate / ...

GATES = [
    ("exSelfGate", exSelfGate.exSelfGate_infer, {}, lambda x: x / (1 + np.exp(-x)),
     [N("Sigmoid", ["x"], "s"), N("Mul", ["x", "s"], "y")], 13),
    ("exSelfGate", exSelfGate.exSelfGate_infer, {"beta": 2.0, "gamma": 1}, lambda x: x / (1 + np.exp(-(2 * x + 1))),
     [N("Mul", ["x", "two"], "z"), N("Add", ["z", "one"], "z1"), N("Sigmoid", ["z1"], "s"), N("Mul", ["x", "s"], "y")],
     13),
    ("exSoftGate", exsoftgate.exSoftGate_infer, {}, lambda x: x * np.tanh(np.log(1 + np.exp(x))),
     [N("Mish", ["x"], "y")], 18),
    ("exHardSelfGate", exHardSelfGate.exHardSelfGate_infer, {"alfa": 3.0},
     lambda x: x * np.maximum(0, np.minimum(1, 1 / 6 * x + 0.5)), [N("HardSwish", ["x"], "y")], 14),
]


@pytest.mark.parametrize("op, fn, attrs, formula, nodes, opset", GATES)
@pytest.mark.parametrize("shape", [(1, 8, 16, 16), (37,)])
def test_gates_match_onnxruntime_and_their_formula(op, fn, attrs, formula, nodes, opset, shape):
    x = rand(shape, seed=61, scale=4.0)
    ir, node = node_graph(op, 2, **attrs)
    (y,) = fn(ir, node, [x, x * 0], None, {})  # only the first input counts
    assert y.dtype == np.float32
    consts = [("two", np.float32(2)), ("one", np.float32(1))] if "beta" in attrs else []
    # onnxruntime's vectorised exponentials differ by a few float32 steps near 0.
    np.testing.assert_allclose(y, ort_graph(nodes, {"x": x}, consts, opset=opset), rtol=1e-5, atol=1e-5)
    # For large negative x, 1 + exp(x) sits on a float32 rounding step: one step of exp moves
    # the last digits of the (tiny) result.
    np.testing.assert_allclose(y, formula(x), rtol=1e-6, atol=1e-6 if op == "exSoftGate" else 1e-7)
    x64 = x.astype(np.float64)
    assert fn(ir, node, [x64], None, {})[0].dtype == np.float64


def test_gate_figures_and_integer_inputs():
    x = np.array([-1.0, 0, 1, 2])
    ir, node = node_graph("exSelfGate")
    np.testing.assert_allclose(exSelfGate.exSelfGate_infer(ir, node, [x], None, {})[0],
                               [-0.26894142, 0, 0.73105858, 1.76159416])
    ir, node = node_graph("exSoftGate")
    np.testing.assert_allclose(exsoftgate.exSoftGate_infer(ir, node, [x], None, {})[0],
                               [-0.30340146, 0, 0.86509839, 1.94395896])
    assert exsoftgate.exSoftGate_infer(ir, node, [np.float32([100])], None, {})[0].tolist() == [100]
    xi = np.array([-4, -3, 0, 1, 3, 4])
    ir, node = node_graph("exHardSelfGate")
    (y,) = exHardSelfGate.exHardSelfGate_infer(ir, node, [xi], None, {})
    assert y.dtype == np.float64
    np.testing.assert_allclose(y, [0, 0, 0, 2 / 3, 3, 4])
    ir, node = node_graph("exSelfGate", beta="x")
    with pytest.raises(TypeError, match="'beta' is 'x', not a number"):
        exSelfGate.exSelfGate_infer(ir, node, [x], None, {})
    with pytest.raises(TypeError, match="'beta' is 'x', not a number"):
        exSelfGate.exSelfGate_infer(ir, node, [x.astype(np.float32)], None, {})


@pytest.mark.parametrize("attrs", [{}, {"beta": 2, "gamma": 1}, {"beta": -1.5, "gamma": 0.25}, {"beta": 1.702}])
def test_self_gate_float32_rounds_after_every_step(attrs):
    """float32 input: every step in double, rounded to float32 after it, bit for bit."""
    f32 = np.float32
    edges = [0.0, -0.0, 1e-42, -1e-42, 88.0, -88.0, 104.0, -104.0, 3e38, -3e38, np.inf, -np.inf, np.nan]
    # The edge values both among whole lanes of four and in the tail.
    x = np.concatenate([np.array(edges, f32), rand((4, 50), seed=7, scale=6.0).ravel(), np.array(edges, f32)])
    x = x.reshape(1, -1)
    # A float attribute is stored as float32.
    beta, gamma = float(f32(attrs.get("beta", 1.0))), float(f32(attrs.get("gamma", 0.0)))

    def ref(v):
        z = float(f32(float(f32(beta * v)) + gamma))
        try:
            e = math.exp(-z)
        except OverflowError:
            e = math.inf
        s = float(f32(1.0 / (1.0 + e)))
        return f32(v * s)

    ir, node = node_graph("exSelfGate", **attrs)
    with np.errstate(over="ignore", invalid="ignore"):
        want = np.array([[ref(float(v)) for v in x.ravel()]], f32)
    (y,) = exSelfGate.exSelfGate_infer(ir, node, [x], None, {})
    assert y.dtype == np.float32 and y.shape == x.shape
    np.testing.assert_array_equal(y.view(np.uint32), want.view(np.uint32))


def test_self_gate_large_arrays_equal_their_pieces():
    """A large array is cut over the cores: the same bits as its pieces computed alone, and
    a NaN anywhere in it leaves the other values as they were."""
    x = rand((300_000,), seed=8, scale=5.0)
    ir, node = node_graph("exSelfGate", beta=1.5, gamma=0.5)
    gate = lambda a: exSelfGate.exSelfGate_infer(ir, node, [a], None, {})[0]
    y = gate(x)
    pieces = np.concatenate([gate(x[i:i + 60_000]) for i in range(0, x.size, 60_000)])
    np.testing.assert_array_equal(y.view(np.uint32), pieces.view(np.uint32))
    x[250_001] = np.nan
    y_nan = gate(x)
    assert np.isnan(y_nan[250_001])
    keep = np.arange(x.size) != 250_001
    np.testing.assert_array_equal(y_nan[keep].view(np.uint32), y[keep].view(np.uint32))


# ---------------------------------------------------------------- exNonlinear / exDataConvert

def test_activation_hardswish_hk_and_pass_through():
    x = np.array([-4, -3, 0, 1, 3, 4], np.float64)
    ir, node = node_graph("exNonlinear", 2, type="HardSwishHK")
    (y,) = activation.activation_infer(ir, node, [x, x], None, {})
    np.testing.assert_allclose(y, [0, 0, 0, 0.66668, 3.00006, 4.00008], rtol=1e-12)
    assert np.signbit(y[0])
    (y32,) = activation.activation_infer(ir, node, [x.astype(np.float32)], None, {})
    assert y32.dtype == np.float32
    np.testing.assert_allclose(y32, y, rtol=1e-6)
    assert activation.activation_infer(ir, node, [x.astype(np.int64)], None, {})[0].dtype == np.float64
    # The factor meets a float32 or float16 array in that array's own type, as in NumPy.
    for dt in [np.float32, np.float16]:
        xs = rand((4096,), seed=7, scale=8.0).astype(dt)
        (ys,) = activation.activation_infer(ir, node, [xs], None, {})
        np.testing.assert_array_equal(ys, (xs * np.minimum(np.maximum(xs + 3, 0), 6)) * 0.16667)
    for t in ["hardswishhk", "Relu", ""]:
        ir, node = node_graph("exNonlinear", 2, type=t)
        out = activation.activation_infer(ir, node, [x, x * 2], None, {})
        assert len(out) == 2 and np.array_equal(out[1], x * 2)
    ir, node = node_graph("exNonlinear")
    with pytest.raises(KeyError):
        activation.activation_infer(ir, node, [x], None, {})


def test_dtype_cast_is_an_identity():
    ir, node = node_graph("exDataConvert")
    a, b = np.arange(4, dtype=np.float32), np.arange(3, dtype=np.int8)
    out = dtype_cast.dtype_cast_infer(ir, node, [a, b], None, {})
    assert [o.dtype for o in out] == [np.float32, np.int8] and np.shares_memory(out[0], a)
    assert dtype_cast.dtype_cast_infer(ir, node, [], None, {}) == []
    assert dtype_cast.dtype_cast_shape_infer(ir, node, [[1, 3, 224, 224]], [np.int8]) == \
        ([[1, 3, 224, 224]], [np.dtype(np.int8)])


@pytest.mark.parametrize("shape, axes", [((3, 1000), [-1]), ((50, 7), [0]), ((4, 5, 300), [0, 2]),
                                         ((2, 3, 1, 129), [1, 3])])
def test_sums_accumulate_in_numpy_order(shape, axes):
    # Mode "l1" uses only correctly rounded operations, so a float32 result that sums in
    # NumPy's order (pairwise along the innermost run) agrees bit for bit.
    x = rand(shape, seed=71, scale=100.0)
    ir, node = node_graph("exStandardize", 1, mode="l1", axes=axes)
    (y,) = exStandardize.exStandardize_infer(ir, node, [x], None, {})
    ax = tuple(axes)
    np.testing.assert_array_equal(y, x / np.maximum(np.sum(np.abs(x), axis=ax, keepdims=True), EPS))
    ir, node = node_graph("exStandardize", 1, mode="layer", axes=axes)
    (y,) = exStandardize.exStandardize_infer(ir, node, [x], None, {})
    xu = x - np.mean(x, axis=ax, keepdims=True)
    np.testing.assert_array_equal(y, xu / np.sqrt(np.mean(xu * xu, axis=ax, keepdims=True) + EPS))


# --------------------------------------------------------------------------------- exLocNorm

def locnorm_ref(x, alpha, beta, bias, size):
    """Within-channel LRN: the size x size window centred on each element, zeros outside."""
    h = size // 2
    sq = np.pad(x.astype(np.float64) ** 2, ((0, 0), (0, 0), (h, h), (h, h)))
    s = sum(sq[:, :, i:i + x.shape[2], j:j + x.shape[3]] for i in range(size) for j in range(size))
    return x / (bias + alpha / size ** 2 * s) ** beta


@pytest.mark.parametrize("shape, size", [((2, 3, 5, 7), 5), ((1, 1, 4, 6), 3)])
def test_locnorm_computes_through_the_kernel_library(shape, size):
    from vexo.base.addon_kind import exlocnorm
    x = rand(shape, seed=81)
    ir, node = node_graph("exLocNorm", 1, alpha=0.5, beta=0.75, bias=1.0, size=size)
    (y,) = exlocnorm.exlocnorm_infer(ir, node, [x], None, {})
    assert y.shape == x.shape and y.dtype == np.float32
    np.testing.assert_allclose(y, locnorm_ref(x, 0.5, 0.75, 1.0, size), rtol=1e-5, atol=1e-6)
    assert ak.extend_infer(ir, node, [x], None, {})[0].tolist() == y.tolist()
    assert exlocnorm.exlocnorm_shape_infer(ir, node, [[1, 16, 32, 32]], [np.float32]) == \
        ([[1, 16, 32, 32]], [np.dtype(np.float32)])


def test_locnorm_reports_a_kernel_refusal_instead_of_returning_unset_memory():
    from vexo.base.addon_kind import exlocnorm
    ir, node = node_graph("exLocNorm", 1, alpha=0.5, beta=0.75, bias=1.0, size=3)
    with pytest.raises(ValueError, match=r"refused the int32 input \(status 1: an element type"):
        exlocnorm.exlocnorm_infer(ir, node, [np.ones((1, 1, 2, 2), np.int32)], None, {})
    ir, node = node_graph("exLocNorm", 1, alpha=0.5, beta=0.75, bias=1.0)
    with pytest.raises(KeyError):  # no size, and no defaults for the type
        exlocnorm.exlocnorm_infer(ir, node, [np.ones((1, 1, 2, 2), np.float32)], None, {})
