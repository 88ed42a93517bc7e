import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds, run_ort, run_qdq, texts, vi


@pytest.fixture(scope="module")
def vb():
    from vexo.base.convertor.opset_convertor import version_bridge
    return version_bridge


def graph_of(model):
    from vexo.api.model_net import IRGraph
    return IRGraph(model)


def convert(vb, model, opset):
    ir = graph_of(model)
    ret = vb.opset_convert(ir, opset)
    return ir, ret


def attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def consts(model):
    return {t.name: onnx.numpy_helper.to_array(t) for t in model.graph.initializer}


def assert_same_outputs(old, new, feeds=None):
    onnx.checker.check_model(new)
    feeds = feeds if feeds is not None else random_feeds(old)
    for a, b in zip(run_ort(old, feeds), run_ort(new, feeds)):
        assert a.shape == b.shape
        np.testing.assert_allclose(a, b, rtol=1e-6, atol=1e-6)


def node(op, inputs, outputs, name="n", **kw):
    return helper.make_node(op, inputs, outputs, name=name, **kw)


def one(op, shape_in, shape_out, opset, name="n", **kw):
    """A graph of one node reading x and writing y."""
    return make_model([node(op, ["x"], ["y"], name, **kw)], [("x", shape_in)], [("y", shape_out)], opset=opset)


# (id, model, target, expected inputs of node 0 after conversion, expected attribute names)
ATTR_CASES = [
    ("clip", one("Clip", [2, 5], [2, 5], 10, min=-0.3, max=0.4), 11, ["x", "n_min", "n_max"], []),
    ("clip_max_only", one("Clip", [2, 5], [2, 5], 10, max=0.2), 11, ["x", "", "n_max"], []),
    ("clip_bare", one("Clip", [2, 5], [2, 5], 10), 11, ["x", "", ""], []),
    ("slice_axes", one("Slice", [4, 6], [2, 3], 9, axes=[1, 0], ends=[5, 3], starts=[2, 1]), 10,
     ["x", "n_starts", "n_ends", "n_axes"], []),
    ("slice_no_axes", one("Slice", [4, 6], [3, 2], 9, starts=[1, 0], ends=[4, 2]), 10,
     ["x", "n_starts", "n_ends"], []),
    ("pad_value", one("Pad", [2, 3], [3, 6], 10, pads=[0, 1, 1, 2], value=1.5), 11,
     ["x", "n_pads", "n_value"], []),
    ("pad_reflect", one("Pad", [3, 4], [3, 6], 10, pads=[0, 1, 0, 1], mode="reflect"), 11,
     ["x", "n_pads"], ["mode"]),
    ("dropout", one("Dropout", [2, 3], [2, 3], 10, ratio=0.3), 12, ["x", "n_ratio"], []),
    ("dropout_no_ratio", one("Dropout", [2, 3], [2, 3], 10), 12, ["x"], []),
    ("topk", make_model([node("TopK", ["x"], ["v", "i"], k=3, axis=1)], [("x", [2, 6])],
                        [("v", [2, 3]), ("i", [2, 3], TensorProto.INT64)], opset=9), 10, ["x", "n_k"], ["axis"]),
    ("reducesum", one("ReduceSum", [2, 3, 4], [2, 1, 4], 12, axes=[1]), 13, ["x", "n_axes"], []),
    ("reducemean_17", one("ReduceMean", [2, 3, 4], [2, 4], 17, axes=[-2], keepdims=0), 18,
     ["x", "n_axes"], ["keepdims"]),
    ("reducemax_no_axes", one("ReduceMax", [2, 3], [1, 1], 12), 18, ["x"], []),
    ("squeeze", one("Squeeze", [2, 1, 3], [2, 3], 12, axes=[1]), 13, ["x", "n_axes"], []),
    ("unsqueeze", one("Unsqueeze", [2, 3], [2, 1, 3, 1], 12, axes=[1, 3]), 13, ["x", "n_axes"], []),
    ("scatter", make_model([node("Scatter", ["x", "i", "u"], ["y"], axis=1)], [("x", [2, 4])], [("y", [2, 4])],
                           initializers=[init("i", np.array([[1, 3], [0, 2]], np.int64)),
                                         init("u", np.ones((2, 2), np.float32))], opset=10), 11,
     ["x", "i", "u"], ["axis"]),
]


@pytest.mark.parametrize("model,target,inputs,attr_names", [c[1:] for c in ATTR_CASES],
                         ids=[c[0] for c in ATTR_CASES])
def test_attribute_converters_keep_outputs(vb, model, target, inputs, attr_names):
    ir, ret = convert(vb, model, target)
    assert ret is True
    n = ir.model.graph.node[0]
    assert list(n.input) == inputs
    assert sorted(attrs(n)) == sorted(attr_names)
    assert ir.model.opset_import[0].version == target and ir.opset == target
    assert_same_outputs(model, ir.model)


def test_constant_kinds(vb):
    m = make_model([node("Clip", ["x"], ["c"], "c", min=0.0, max=1.0),
                    node("TopK", ["c"], ["v", "i"], "t", k=2),
                    node("Pad", ["v"], ["y"], "p", pads=[0, 1, 0, 0], value=2.0)],
                   [("x", [2, 4])], [("y", [2, 3]), ("i", [2, 2], TensorProto.INT64)], opset=9)
    ir, _ = convert(vb, m, 11)
    c = consts(ir.model)
    for name in ("c_min", "c_max", "p_value"):
        assert c[name].dtype == np.float32 and c[name].shape == ()
    assert c["t_k"].dtype == np.int64 and c["t_k"].tolist() == [2]
    assert c["p_pads"].dtype == np.int64 and c["p_pads"].tolist() == [0, 1, 0, 0]
    assert_same_outputs(m, ir.model)


@pytest.mark.parametrize("elem_type", [TensorProto.FLOAT16, TensorProto.DOUBLE])
def test_bounds_and_pad_values_take_the_data_type(vb, elem_type):
    m = make_model([node("Clip", ["x"], ["c"], "c", min=-0.25, max=0.5),
                    node("Pad", ["c"], ["y"], "p", pads=[0, 1, 0, 0], value=2.0)],
                   [("x", [2, 4], elem_type)], [("y", [2, 5], elem_type)], opset=10)
    ir, _ = convert(vb, m, 12)
    np_type = helper.tensor_dtype_to_np_dtype(elem_type)
    c = consts(ir.model)
    for name in ("c_min", "c_max", "p_value"):
        assert c[name].dtype == np_type and c[name].shape == ()
    onnx.checker.check_model(ir.model, full_check=True)
    # onnxruntime has no float64 kernel of the source's Clip: the reference is NumPy's.
    x = np.linspace(-1, 1, 8).reshape(2, 4).astype(np_type)
    (got,) = run_ort(ir.model, {"x": x})
    assert got.dtype == np_type
    np.testing.assert_array_equal(got, np.pad(np.clip(x, -0.25, 0.5), ((0, 0), (1, 0)), constant_values=2.0))


@pytest.mark.parametrize("op,src,target", [("Clip", 11, 12), ("Clip", 9, 10), ("ReduceMean", 12, 13),
                                           ("ReduceSum", 13, 18), ("Squeeze", 13, 14), ("TopK", 10, 11)])
def test_converters_do_nothing_outside_their_versions(vb, op, src, target):
    kw = {"ReduceMean": dict(axes=[1]), "Squeeze": {}, "TopK": {}, "ReduceSum": {}, "Clip": {}}[op]
    outputs = [("y", None)] if op != "TopK" else [("y", None), ("i", None, TensorProto.INT64)]
    m = make_model([node(op, ["x"] + (["k"] if op == "TopK" else []), [o[0] for o in outputs], **kw)],
                   [("x", [2, 1, 3])], outputs,
                   initializers=[init("k", np.array([1], np.int64))] if op == "TopK" else [], opset=src)
    before = m.graph.node[0].SerializeToString()
    ir, ret = convert(vb, m, target)
    assert ret is False
    assert ir.model.graph.node[0].SerializeToString() == before
    assert ir.opset == target and ir.model.opset_import[0].version == target


SPLIT_CASES = [
    # (id, shape, axis, split attr, n outputs, src, target, expected sizes constant or None, num_outputs)
    ("attr_13", [5, 2], 0, [2, 3], 2, 12, 13, [2, 3], None),
    ("attr_18", [5, 2], 0, [2, 3], 2, 12, 18, [2, 3], None),
    ("equal_18", [1, 10, 4], 1, None, 3, 12, 18, [4, 4, 2], None),
    ("neg_axis_18", [2, 6], -1, None, 3, 12, 18, [2, 2, 2], None),
    ("four_outputs", [10, 1], 0, None, 4, 12, 18, [3, 3, 3, 1], None),
    ("unknown_shape", ["n", 2], 0, None, 3, 12, 18, None, 3),
]


@pytest.mark.parametrize("shape,axis,split,n_out,src,target,sizes,num_outputs", [c[1:] for c in SPLIT_CASES],
                         ids=[c[0] for c in SPLIT_CASES])
def test_split(vb, shape, axis, split, n_out, src, target, sizes, num_outputs):
    kw = dict(axis=axis) if split is None else dict(axis=axis, split=split)
    outs = [f"y{i}" for i in range(n_out)]
    m = make_model([node("Split", ["x"], outs, "s", **kw)], [("x", shape)], [(o, None) for o in outs], opset=src)
    ir, ret = convert(vb, m, target)
    assert ret is True
    n = ir.model.graph.node[0]
    x = np.random.default_rng(1).standard_normal([9, 2] if sizes is None else shape).astype(np.float32)
    if sizes is None:
        assert list(n.input) == ["x"] and attrs(n)["num_outputs"] == num_outputs
    else:
        assert list(n.input) == ["x", "s_split"] and consts(ir.model)["s_split"].tolist() == sizes
        assert "split" not in attrs(n) and "num_outputs" not in attrs(n)
    onnx.checker.check_model(ir.model)
    # The old operator cannot split unevenly; numpy gives the expected pieces.
    pieces = np.split(x, np.cumsum(sizes or [3, 3, 3])[:-1], axis=axis)
    for got, want in zip(run_ort(ir.model, {"x": x}), pieces):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("shape,sizes", [([2, 12], [6, 6]), ([2, "c"], None)], ids=["known", "symbolic"])
def test_split_with_empty_sizes_input_gets_sizes_or_count_at_18(vb, shape, sizes):
    # An exporter may write the omitted optional sizes input as an empty name.
    m = make_model([node("Split", ["x", ""], ["a", "b"], "s", axis=1)], [("x", shape)], [("a", None), ("b", None)],
                   opset=13)
    ir, ret = convert(vb, m, 18)
    n = ir.model.graph.node[0]
    assert ret is True
    if sizes is None:
        assert list(n.input) == ["x"] and attrs(n)["num_outputs"] == 2
    else:
        assert list(n.input) == ["x", "s_split"] and consts(ir.model)["s_split"].tolist() == sizes
    onnx.checker.check_model(ir.model, full_check=True)
    x = np.arange(24, dtype=np.float32).reshape(2, 12)
    for got, want in zip(run_ort(ir.model, {"x": x}), np.split(x, 2, axis=1)):
        np.testing.assert_array_equal(got, want)


def test_split_without_sizes_below_18_is_left_alone(vb):
    m = make_model([node("Split", ["x"], ["a", "b"], axis=0)], [("x", [4])], [("a", None), ("b", None)], opset=12)
    ir, ret = convert(vb, m, 13)
    assert ret is False and list(ir.model.graph.node[0].input) == ["x"]


SOFTMAX_CASES = [
    # (id, op, input shape, axis (None: no attribute), X_rsI_shape or None, output shape by Shape node)
    ("axis1", "Softmax", [2, 3, 4, 5], 1, [2, 60], False),
    ("no_axis", "Softmax", [2, 3, 4, 5], None, [2, 60], False),
    ("last", "Softmax", [2, 3, 4, 5], 3, None, False),
    ("minus1", "Softmax", [2, 3, 4, 5], -1, None, False),
    ("minus2", "LogSoftmax", [2, 3, 4, 5], -2, [2, 3, 20], False),
    ("axis0", "Hardmax", [4, 5], 0, [20], False),
    ("symbolic", "Softmax", ["N", 3, 4, 5], 1, [0, -1], True),
    ("unknown", "LogSoftmax", "reshaped", 2, [0, 0, -1], True),
]


def unknown_rank(op, **kw):
    """x (120 values) reshaped at run time by s: nobody knows the rank of r or y (the
    Flatten gives the graph output a rank for the checker)."""
    return make_model([node("Reshape", ["x", "s"], ["r"], "rs"), node(op, ["r"], ["y"], **kw),
                       node("Flatten", ["y"], ["z"], "fl", axis=0)],
                      [("x", [120]), ("s", ["k"], TensorProto.INT64)], [("z", [1, 120])], opset=12)


def unknown_feeds(shape):
    return {"x": np.random.default_rng(3).standard_normal(120).astype(np.float32), "s": np.array(shape, np.int64)}


@pytest.mark.parametrize("op,shape,axis,rs_shape,runtime", [c[1:] for c in SOFTMAX_CASES],
                         ids=[c[0] for c in SOFTMAX_CASES])
def test_softmax_keeps_its_old_meaning(vb, op, shape, axis, rs_shape, runtime):
    kw = {} if axis is None else dict(axis=axis)
    if shape == "reshaped":
        m, x, feeds = unknown_rank(op, **kw), "r", unknown_feeds([2, 3, 4, 5])
    else:
        m, x = make_model([node(op, ["x"], ["y"], **kw)], [("x", shape)], [("y", None)], opset=12), "x"
        feed_shape = [2, 3, 4, 5] if isinstance(shape[0], str) else shape
        feeds = {"x": np.random.default_rng(2).standard_normal(feed_shape).astype(np.float32)}
    ir, ret = convert(vb, m, 13)
    assert ret is True
    ops = [n.op_type for n in ir.model.graph.node if n.name not in ("rs", "fl")]
    c = consts(ir.model)
    if rs_shape is None:
        assert ops == [op]
    else:
        assert sorted(ops) == sorted(["Reshape", op, "Reshape"] + (["Shape"] if runtime else []))
        assert c[x + "_rsI_shape"].tolist() == rs_shape
        sm = [n for n in ir.model.graph.node if n.op_type == op][0]
        assert list(sm.input) == [x + "_rsI"] and list(sm.output) == ["y_rsO"]
        if runtime:
            assert [list(n.input) for n in ir.model.graph.node if n.op_type == "Shape"] == [[x]]
        assert ("y_rsO_shape" in c) != runtime
        if axis is not None and axis < 0:
            assert attrs(sm)["axis"] == axis + len(shape)
        if axis is None:
            assert "axis" not in attrs(sm)
    assert_same_outputs(m, ir.model, feeds)


def test_softmax_of_unknown_rank(vb, logs):
    last = unknown_rank("Softmax", axis=-1)
    ir, ret = convert(vb, last, 13)
    assert ret is True and [n.op_type for n in ir.model.graph.node] == ["Reshape", "Softmax", "Flatten"]
    assert_same_outputs(last, ir.model, unknown_feeds([2, 3, 4, 5]))
    other = unknown_rank("Softmax", axis=-2)
    with pytest.raises(ValueError, match=r"^'Softmax' 'n': the rank of its input is unknown, cannot keep axis -2!$"):
        convert(vb, other, 13)


@pytest.mark.parametrize("shape", [[0, 3, 4], [2, 0, 4], ["N", 0, 4]])
def test_softmax_of_a_zero_size_input_stays_unwrapped(vb, shape):
    # the run-time pattern [0, -1] is one no Reshape of an empty tensor takes
    m = make_model([node("Softmax", ["x"], ["y"], "sm", axis=1)], [("x", shape)], [("y", None)], opset=12)
    ir, ret = convert(vb, m, 13)
    assert ret is True and [n.op_type for n in ir.model.graph.node] == ["Softmax"]
    onnx.checker.check_model(ir.model, full_check=True)
    feed = [0 if isinstance(d, str) else d for d in shape]
    assert_same_outputs(m, ir.model, {"x": np.zeros(feed, np.float32)})


@pytest.mark.parametrize("axis", [-5, 4, 7])
def test_softmax_axis_beyond_the_rank_is_named(vb, axis):
    # -5 once sized the Reshape pattern from a negative count; 4 made a rank-5 pattern
    m = make_model([node("Softmax", ["x"], ["y"], "sm", axis=axis)], [("x", [2, 3, 4, 5])], [("y", None)], opset=12)
    with pytest.raises(ValueError, match=rf"^'Softmax' 'sm': axis {axis} is outside the rank 4 of its input!$"):
        convert(vb, m, 13)


# The old nearest sampling is floor(i / scale) enlarging and ceil(i / scale) shrinking;
# scales like 1.25 and 0.75 tell it from the half-pixel form, which whole scales keep.
RESIZE_CASES = [
    ("upsample_nearest", "Upsample", 9, 11, dict(mode="nearest"), [1, 1, 2, 3], "nearest", "half_pixel", None),
    ("upsample_linear", "Upsample", 9, 11, dict(mode="linear"), [1, 1, 1.25, 3], "linear", "asymmetric", None),
    ("upsample_no_mode", "Upsample", 9, 11, {}, [1, 1, 2, 1.25], "nearest", "asymmetric", "floor"),
    ("resize10_to_13", "Resize", 10, 13, dict(mode="nearest"), [1, 1, 1.25, 1.5], "nearest", "asymmetric", "floor"),
    ("resize10_shrink", "Resize", 10, 13, dict(mode="nearest"), [1, 1, 0.75, 0.5], "nearest", "asymmetric", "ceil"),
    ("resize10_mixed", "Resize", 10, 13, dict(mode="nearest"), [1, 1, 0.6, 1.5], "nearest", "half_pixel", None),
]


@pytest.mark.parametrize("op,src,target,kw,scales,mode,ctm,rounding", [c[1:] for c in RESIZE_CASES],
                         ids=[c[0] for c in RESIZE_CASES])
def test_resize_old_forms(vb, op, src, target, kw, scales, mode, ctm, rounding):
    m = make_model([node(op, ["x", "s"], ["y"], "N", **kw)], [("x", [1, 2, 5, 7])], [("y", None)],
                   initializers=[init("s", np.array(scales, np.float32))], opset=src)
    ir, ret = convert(vb, m, target)
    assert ret is True
    (n,) = ir.model.graph.node
    assert (n.op_type, n.name, list(n.input), list(n.output)) == ("Resize", "N", ["x", "N_roi", "s"], ["y"])
    want = {"mode": mode.encode(), "coordinate_transformation_mode": ctm.encode()}
    if rounding:
        want["nearest_mode"] = rounding.encode()
    assert attrs(n) == want
    assert consts(ir.model)["N_roi"].shape == (0,) and consts(ir.model)["N_roi"].dtype == np.float32
    assert_same_outputs(m, ir.model)


# Scales computed from the input's size (an export of a resize to a given size) are unknown
# when the node is converted: 6 to 8 or 6 to 4 picks other pixels in the half-pixel form.
# An Upsample never shrinks; a Resize's way shows in the output size the model records.
@pytest.mark.parametrize("op,size,recorded,rounding", [
    ("Upsample", 8, False, "floor"), ("Upsample", 12, False, "floor"), ("Upsample", 8, True, "floor"),
    ("Upsample", 12, True, None), ("Resize", 8, True, "floor"), ("Resize", 4, True, "ceil"), ("Resize", 2, True, "ceil")])
def test_old_nearest_resize_with_computed_scales_keeps_its_sampling(vb, op, size, recorded, rounding):
    src = 9 if op == "Upsample" else 10
    ints = lambda v: init(f"i{v}", np.array([v], np.int64))  # noqa: E731
    nodes = [node("Shape", ["x"], ["sh"], "shape"),
             node("Slice", ["sh"], ["hw"], "hw", starts=[2], ends=[4], axes=[0]) if src < 10 else
             node("Slice", ["sh", "i2", "i4", "i0"], ["hw"], "hw"),
             node("Cast", ["hw"], ["hwf"], "cast", to=TensorProto.FLOAT), node("Div", ["size", "hwf"], ["r"], "div"),
             node("Concat", ["ones", "r"], ["s"], "concat", axis=0), node(op, ["x", "s"], ["y"], "N", mode="nearest")]
    inits = [init("size", np.array([size, size], np.float32)), init("ones", np.ones(2, np.float32))]
    inits += [ints(2), ints(4), ints(0)] if src >= 10 else []
    m = make_model(nodes, [("x", [1, 2, 6, 6])], [("y", [1, 2, size, size] if recorded else None)],
                   initializers=inits, opset=src)
    ir, _ = convert(vb, m, 13)
    assert_same_outputs(m, ir.model)
    want = {"mode": b"nearest", "coordinate_transformation_mode": b"asymmetric" if rounding else b"half_pixel"}
    if rounding:
        want["nearest_mode"] = rounding.encode()
    assert attrs(ir.model.graph.node[-1]) == want


# Before opset 9 Upsample holds its scales as an attribute; the new node must read them.
@pytest.mark.parametrize("src", [7, 8])
@pytest.mark.parametrize("mode,scales,want", [
    ("nearest", [1, 1, 2, 2], {"mode": b"nearest", "coordinate_transformation_mode": b"half_pixel"}),
    (None, [1, 1, 2, 1.5], {"mode": b"nearest", "coordinate_transformation_mode": b"asymmetric",
                            "nearest_mode": b"floor"}),
    ("linear", [1, 1, 1.5, 3], {"mode": b"linear", "coordinate_transformation_mode": b"asymmetric"}),
])
def test_upsample_scales_attribute_becomes_an_input(vb, src, mode, scales, want):
    kw = {"scales": [float(s) for s in scales]}
    if mode is not None:
        kw["mode"] = mode
    m = make_model([node("Upsample", ["x"], ["y"], "U", **kw)], [("x", [1, 2, 4, 6])], [("y", None)], opset=src)
    ir, ret = convert(vb, m, 13)
    assert ret is True
    (n,) = ir.model.graph.node
    assert (n.op_type, list(n.input), attrs(n)) == ("Resize", ["x", "U_roi", "U_scales"], want)
    np.testing.assert_array_equal(consts(ir.model)["U_scales"], np.array(scales, np.float32))
    assert_same_outputs(m, ir.model)


@pytest.mark.parametrize("from_constant_node", [False, True])
def test_resize_13_drops_empty_scales(vb, from_constant_node):
    empty = np.zeros((0,), np.float32)
    nodes = [node("Resize", ["x", "r", "s", "z"], ["y"], "R", mode="nearest")]
    inits = [init("r", empty), init("z", np.array([1, 2, 6, 8], np.int64))]
    if from_constant_node:
        nodes.insert(0, helper.make_node("Constant", [], ["s"], name="cs", value=init("v", empty)))
    else:
        inits.append(init("s", empty))
    m = make_model(nodes, [("x", [1, 2, 3, 4])], [("y", None)], initializers=inits, opset=11)
    ir, ret = convert(vb, m, 13)
    assert ret is False
    assert list(ir.model.graph.node[-1].input) == ["x", "r", "", "z"]
    assert_same_outputs(m, ir.model)


ERROR_CASES = [
    ("bn_stats", make_model([node("BatchNormalization", ["x", "sc", "b", "mu", "var"], ["y", "m", "v"])],
                            [("x", [1, 2, 3])], [("y", None), ("m", None), ("v", None)],
                            initializers=[init(k, np.ones(2, np.float32)) for k in ("sc", "b", "mu", "var")],
                            opset=12), 14,
     "Not support output mean/var/saved_mean/saved_var in 'BatchNormalization'(opset-9)!"),
    ("dropout9_mask", make_model([node("Dropout", ["x"], ["y", "mask"], ratio=0.1)], [("x", [2])],
                                 [("y", None), ("mask", None, TensorProto.BOOL)], opset=9), 12,
     "Not support 'Dropout' of opset-9!"),
    ("tf_half_pixel", make_model([node("Resize", ["x", "r", "s"], ["y"],
                                       coordinate_transformation_mode="tf_half_pixel_for_nn")],
                                 [("x", [1, 1, 2, 2])], [("y", None)],
                                 initializers=[init("r", np.zeros(0, np.float32)),
                                               init("s", np.array([1, 1, 2, 2], np.float32))], opset=11), 13,
     "Not support 'tf_half_pixel_for_nn' in 'Resize'(opset-11)!"),
]


@pytest.mark.parametrize("model,target,msg", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_unsupported_forms(vb, logs, model, target, msg):
    ir = graph_of(model)
    src = ir.opset
    with pytest.raises(ValueError) as err:
        vb.opset_convert(ir, target)
    assert str(err.value) == msg and any(msg in t for t in texts(logs))
    assert ir.opset == src and ir.model.opset_import[0].version == src


def test_unsupported_forms_pass_below_their_versions(vb):
    bn = ERROR_CASES[0][1]
    assert convert(vb, bn, 13)[1] is False
    drop10 = make_model([node("Dropout", ["x"], ["y", "mask"], ratio=0.1)], [("x", [2])],
                        [("y", None), ("mask", None, TensorProto.BOOL)], opset=10)
    ir, ret = convert(vb, drop10, 12)
    assert ret is True and list(ir.model.graph.node[0].input) == ["x", "n_ratio"]


def test_outputs_left_out_as_empty_names_are_not_refused(vb):
    """Optional outputs written as empty names are not made: an opset-9 Dropout or
    BatchNormalization with them converts, and the BatchNormalization drops them (the newer
    operator takes one or three outputs)."""
    stats = [init(k, np.array([0.5, 2.0], np.float32) + i) for i, k in enumerate(("sc", "b", "mu", "var"))]
    bn_ins = ["x", "sc", "b", "mu", "var"]
    for nodes, plain in [
        ([node("Dropout", ["x"], ["y", ""], ratio=0.1)], [node("Dropout", ["x"], ["y"], ratio=0.1)]),
        ([node("BatchNormalization", bn_ins, ["y", "", "", "", ""])], [node("BatchNormalization", bn_ins, ["y"])]),
    ]:
        m = make_model(nodes, [("x", [1, 2, 3])], [("y", [1, 2, 3])], initializers=stats, opset=9)
        ir, _ = convert(vb, m, 14)
        onnx.checker.check_model(ir.model, full_check=True)
        assert list(ir.model.graph.node[0].output)[:1] == ["y"]
        # onnxruntime crashes on the empty statistics outputs: the reference is the same node without them
        ref = make_model(plain, [("x", [1, 2, 3])], [("y", [1, 2, 3])], initializers=stats, opset=9)
        assert_same_outputs(ref, ir.model)
    assert list(ir.model.graph.node[0].output) == ["y"]


def old_bn(src, spatial, param_shape):
    return make_model([node("BatchNormalization", ["x", "sc", "b", "mu", "var"], ["y"], name="bn", spatial=spatial)],
                      [("x", [1, 2, 3])], [("y", [1, 2, 3])],
                      initializers=[init(k, np.linspace(0.5, 1.5, int(np.prod(param_shape)), dtype=np.float32)
                                          .reshape(param_shape)) for k in ("sc", "b", "mu", "var")], opset=src)


@pytest.mark.parametrize("src", [7, 8])
def test_old_batchnorm_spatial_across_9(vb, logs, src):
    """spatial 1 is what the later operator always does, so it goes; spatial 0 (parameters per
    activation) cannot be written there and is refused naming the node, which stays as it was."""
    m = old_bn(src, 1, [2])
    ir, ret = convert(vb, m, 12)
    assert ret is True and "spatial" not in attrs(ir.model.graph.node[0])
    assert_same_outputs(m, ir.model)
    assert attrs(convert(vb, m, 8)[0].model.graph.node[0]) == {"spatial": 1}

    ir = graph_of(old_bn(src, 0, [2, 3]))
    with pytest.raises(ValueError, match=r"BatchNormalization 'bn': spatial 0 .* opset 9"):
        vb.opset_convert(ir, 12)
    assert ir.opset == src and attrs(ir.model.graph.node[0]) == {"spatial": 0}


def test_extended_types_follow_the_target(vb):
    m = make_model([node("exSoftmax13", ["x"], ["a"], "s"), node("exHardSelfGate", ["a"], ["y"], "h")],
                   [("x", [2, 3])], [("y", [2, 3])], opset=12)
    ir = graph_of(m)
    s, h = ir.model.graph.node
    assert vb._convert_remove_ex(ir, s, "s", 12) is False and s.op_type == "exSoftmax13"
    assert vb._convert_remove_ex(ir, h, "h", 13) is False and h.op_type == "exHardSelfGate"
    assert vb._convert_remove_ex(ir, s, "s", 13) is True and s.op_type == "Softmax"
    assert vb._convert_remove_ex(ir, h, "h", 14) is True and h.op_type == "HardSwish"
    assert vb.USE_EX_SOFTMAX13 is False


def test_roialign_states_its_old_coordinates(vb):
    rois = init("rois", np.array([[0.3, 0.2, 2.7, 3.1], [1.0, 0.5, 3.5, 2.5]], np.float32))
    bi = init("bi", np.array([0, 0], np.int64))
    m = make_model([node("RoiAlign", ["x", "rois", "bi"], ["y"], output_height=2, output_width=3,
                         sampling_ratio=2)], [("x", [1, 2, 5, 5])], [("y", None)], initializers=[rois, bi], opset=10)
    assert convert(vb, m, 12)[1] is False
    ir, ret = convert(vb, m, 16)
    assert ret is True and attrs(ir.model.graph.node[0])["coordinate_transformation_mode"] == b"output_half_pixel"
    assert_same_outputs(m, ir.model)


def if_model(else_nodes, then_nodes, opset=10):
    def branch(nodes, name):
        return helper.make_graph(nodes, name, [], [vi(nodes[-1].output[0], [3])])
    return make_model([node("If", ["c"], ["y"], "if", then_branch=branch(then_nodes, "t"),
                            else_branch=branch(else_nodes, "e"))],
                      [("c", [], TensorProto.BOOL)], [("y", [3])], opset=opset)


def const_node(out, values):
    return helper.make_node("Constant", [], [out], value=init(out + "_v", np.array(values, np.float32)))


def test_if_branches_are_converted(vb):
    m = if_model([const_node("ev", [-2.0, 0.5, 3.0]), node("Clip", ["ev"], ["eo"], "clip", min=-1.0, max=1.0)],
                 [const_node("tv", [-2.0, 0.5, 3.0]), node("Relu", ["tv"], ["to"], "relu")])
    ir = graph_of(m)
    assert [a.name for a in ir.model.graph.node[0].attribute] == ["else_branch", "then_branch"]
    before_then = ir.model.graph.node[0].attribute[1].SerializeToString()
    assert vb.opset_convert(ir, 12) is True
    n = ir.model.graph.node[0]
    assert [a.name for a in n.attribute] == ["then_branch", "else_branch"]
    assert n.attribute[0].SerializeToString() == before_then
    clip = [x for x in n.attribute[1].g.node if x.op_type == "Clip"][0]
    assert list(clip.input) == ["ev", "clip_min", "clip_max"]
    for c in (True, False):
        assert_same_outputs(m, ir.model, {"c": np.array(c)})


def test_if_without_convertible_branches_is_left_alone(vb):
    relu = [const_node("v", [1.0, -1.0, 2.0]), node("Relu", ["v"], ["o"], "r")]
    m = if_model(relu, [const_node("w", [1.0, -1.0, 2.0]), node("Neg", ["w"], ["p"], "g")])
    ir = graph_of(m)
    before = ir.model.graph.node[0].SerializeToString()
    assert vb.opset_convert(ir, 12) is False
    assert ir.model.graph.node[0].SerializeToString() == before


def test_nested_if(vb):
    inner = node("If", ["ic"], ["io"], "inner",
                 then_branch=helper.make_graph([const_node("a", [-3.0, 0.2, 4.0]),
                                                node("Clip", ["a"], ["ao"], "clip", min=0.0, max=1.0)],
                                               "it", [], [vi("ao", [3])]),
                 else_branch=helper.make_graph([const_node("b", [1.0, 2.0, 3.0])], "ie", [], [vi("b", [3])]))
    ic = helper.make_node("Constant", [], ["ic"], value=init("icv", np.array(True)))
    m = if_model([ic, inner], [const_node("t", [0.0, 0.0, 0.0])])
    ir, ret = convert(vb, m, 12)
    assert ret is True
    outer_else = ir.model.graph.node[0].attribute[-1]
    assert outer_else.name == "else_branch"
    inner_node = [x for x in outer_else.g.node if x.op_type == "If"][0]
    assert inner_node.attribute[-1].name == "then_branch"
    clip = [x for x in inner_node.attribute[-1].g.node if x.op_type == "Clip"][0]
    assert list(clip.input) == ["a", "clip_min", "clip_max"]
    for c in (True, False):
        assert_same_outputs(m, ir.model, {"c": np.array(c)})


def outer_if(else_nodes, then_nodes, opset):
    """An If whose branches read the outer graph's x, as exported branches do."""
    def branch(nodes, name):
        return helper.make_graph(nodes, name, [], [vi(nodes[-1].output[0], [2, 3])])
    return make_model([node("If", ["c"], ["y"], "if", then_branch=branch(then_nodes, "t"),
                            else_branch=branch(else_nodes, "e"))],
                      [("c", [], TensorProto.BOOL), ("x", [2, 3])], [("y", [2, 3])], opset=opset)


def loop_model():
    """A Loop at opset 12 whose body reads the outer x with the old Unsqueeze/Squeeze forms;
    its counter is unused and its condition passed straight through."""
    body = helper.make_graph(
        [node("Unsqueeze", ["x"], ["u"], "un", axes=[0]), node("Squeeze", ["u"], ["sq"], "sq", axes=[0]),
         node("Add", ["acc_in", "sq"], ["acc_out"], "add")],
        "body", [vi("i", [], TensorProto.INT64), vi("cond", [], TensorProto.BOOL), vi("acc_in", [2, 3])],
        [vi("cond", [], TensorProto.BOOL), vi("acc_out", [2, 3])])
    return make_model([node("Loop", ["n", "", "a0"], ["y"], "loop", body=body)],
                      [("x", [2, 3]), ("n", [], TensorProto.INT64), ("a0", [2, 3])], [("y", [2, 3])], opset=12)


# (model, target): sub-graphs reading outer tensors, and branches whose converters add constants
SUBGRAPH_CASES = [
    (outer_if([node("Clip", ["x"], ["eo"], "clip", min=-0.5, max=0.5)], [node("Relu", ["x"], ["to"], "relu")], 10),
     12),
    (outer_if([node("Softmax", ["x"], ["eo"], "sm", axis=0)], [node("Neg", ["x"], ["to"], "neg")], 12), 13),
    (outer_if([node("Split", ["x"], ["e0", "e1"], "sp", axis=1, split=[1, 2]), node("Concat", ["e1", "e0"], ["eo"],
                                                                                     "cat", axis=1)],
              [node("Unsqueeze", ["x"], ["u"], "un", axes=[0]), node("Squeeze", ["u"], ["to"], "sq", axes=[0])], 12),
     13),
    (if_model([const_node("ev", [-2.0, 0.5, 3.0]), node("Clip", ["ev"], ["eo"], "clip", min=-1.0, max=1.0)],
              [const_node("tv", [-2.0, 0.5, 3.0]), node("Relu", ["tv"], ["to"], "relu")]), 12),
    (loop_model(), 13),
]


@pytest.mark.parametrize("model,target", SUBGRAPH_CASES,
                         ids=["clip_outer", "softmax_outer", "split_squeeze_outer", "inner_constants", "loop_body"])
def test_converted_sub_graphs_keep_their_signature(vb, model, target):
    rng = np.random.default_rng(0)
    names = [i.name for i in model.graph.input]
    feeds = {"x": rng.standard_normal((2, 3)).astype(np.float32)} if "x" in names else {}
    ir, ret = convert(vb, model, target)
    assert ret is True
    olds = {a.name: a.g for a in model.graph.node[0].attribute}
    for a in ir.model.graph.node[0].attribute:
        assert [i.name for i in a.g.input] == [i.name for i in olds[a.name].input], a.name
        assert [o.name for o in a.g.output] == [o.name for o in olds[a.name].output], a.name
    onnx.checker.check_model(ir.model, full_check=True)
    if "n" in names:   # the Loop: three rounds
        assert_same_outputs(model, ir.model, dict(feeds, n=np.array(3, np.int64),
                                                  a0=rng.standard_normal((2, 3)).astype(np.float32)))
    else:
        for c in (True, False):
            assert_same_outputs(model, ir.model, dict(feeds, c=np.array(c)))


@pytest.mark.parametrize("convertible", [True, False], ids=["clip_beside", "nothing_to_convert"])
def test_branch_nodes_of_another_domain(vb, convertible):
    # The models made on the way carry the model's other imports: a branch node of another
    # domain is checked against its own import, in the branch's model and the whole one.
    first = node("Clip", ["x"], ["d"], "clip", min=0.0, max=0.5) if convertible else node("Relu", ["x"], ["d"], "r")
    m = outer_if([node("Neg", ["x"], ["eo"], "neg")], [first, node("Gelu", ["d"], ["to"], "gelu", domain="com.microsoft")],
                 10)
    m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    ir, ret = convert(vb, m, 12)
    assert ret is convertible
    assert [(o.domain, o.version) for o in ir.model.opset_import] == [("", 12), ("com.microsoft", 1)]
    onnx.checker.check_model(ir.model, full_check=True)
    x = np.random.default_rng(0).standard_normal((2, 3)).astype(np.float32)
    for c in (True, False):
        assert_same_outputs(m, ir.model, {"c": np.array(c), "x": x})


def test_branch_constants_keep_clear_of_the_names_around_them(vb):
    # The enclosing graphs bear drop_ratio and x_rsI (and the outermost one, for the If
    # nested in a branch, drop2_ratio): the branch's new tensors must not hide them.
    inner = node("If", ["c"], ["io"], "inner",
                 then_branch=helper.make_graph([node("Dropout", ["x"], ["ido"], "drop2", ratio=0.1)], "it", [],
                                               [vi("ido", [2, 3])]),
                 else_branch=helper.make_graph([node("Neg", ["x"], ["ine"], "ineg")], "ie", [], [vi("ine", [2, 3])]))
    m = outer_if([node("Softmax", ["x"], ["eo"], "sm", axis=0)],
                 [node("Dropout", ["x"], ["d"], "drop", ratio=0.3), inner, node("Add", ["d", "io"], ["to"], "add")], 11)
    m.graph.node.insert(0, node("Relu", ["x"], ["drop_ratio"], "r1"))
    m.graph.node.insert(1, node("Neg", ["x"], ["x_rsI"], "r2"))
    m.graph.node.insert(2, node("Abs", ["x"], ["drop2_ratio"], "r3"))
    m.graph.node.extend([node("Sum", ["y", "drop_ratio", "x_rsI", "drop2_ratio"], ["z"], "sum")])
    m.graph.output[0].CopyFrom(vi("z", [2, 3]))
    ir, ret = convert(vb, m, 13)
    assert ret is True
    if_node = [n for n in ir.model.graph.node if n.op_type == "If"][0]
    branches = {a.name: a.g for a in if_node.attribute}
    made = {t.name for t in branches["then_branch"].initializer} | {o for n in branches["else_branch"].node
                                                                    for o in n.output}
    inner_then = [a.g for a in [n for n in branches["then_branch"].node if n.op_type == "If"][0].attribute
                  if a.name == "then_branch"][0]
    made |= {t.name for t in inner_then.initializer}
    assert not made & {"drop_ratio", "x_rsI", "drop2_ratio"}
    onnx.checker.check_model(ir.model, full_check=True)
    x = np.random.default_rng(0).standard_normal((2, 3)).astype(np.float32)
    for c in (True, False):
        assert_same_outputs(m, ir.model, {"c": np.array(c), "x": x})


# (imports of the model, imports after a conversion from 11 to 12): the default domain's
# entry is replaced wherever it is, by either of its names; every other one is kept in order.
IMPORT_CASES = [
    ([("", 11), ("com.example", 2)], [("", 12), ("com.example", 2)]),
    ([("com.example", 2), ("", 11)], [("", 12), ("com.example", 2)]),
    ([("ai.onnx", 11), ("com.example", 2)], [("", 12), ("com.example", 2)]),
    ([("com.a", 1), ("", 11), ("com.b", 3)], [("", 12), ("com.a", 1), ("com.b", 3)]),
    ([("com.a", 1), ("com.b", 3), ("ai.onnx", 11)], [("", 12), ("com.a", 1), ("com.b", 3)]),
]


@pytest.mark.parametrize("imports,expected", IMPORT_CASES)
def test_driver_keeps_other_domains_and_re_makes_the_model(vb, imports, expected):
    m = make_model([node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])], opset=11)
    del m.opset_import[:]
    m.opset_import.extend(helper.make_opsetid(d, v) for d, v in imports)
    ir = graph_of(m)
    assert ir.opset == 11
    assert vb.opset_convert(ir, 12) is False and ir.opset == 12
    assert [(o.domain, o.version) for o in ir.model.opset_import] == expected
    assert list(ir.model.graph.node[0].input) == ["x"]


@pytest.mark.parametrize("imports", [[("com.custom", 2), ("", 13)], [("com.a", 1), ("com.b", 7), ("ai.onnx", 13)],
                                     [("", 13), ("com.custom", 2)]])
def test_base_optimize_of_a_model_listing_other_domains_keeps_them_and_its_values(imports, tmp_path):
    # An opset-13 Softmax over axis 1 of a 3-D tensor, and an Unsqueeze with its axes as an
    # input: both are opset-13 forms, which the opset-19 build must keep as they are.
    from vexo.api.pass_driver import GraphOptimizer
    m = make_model([node("Softmax", ["x"], ["s"], "sm", axis=1), node("Unsqueeze", ["s", "ax"], ["y"], "un")],
                   [("x", [2, 3, 4])], [("y", [2, 1, 3, 4])], [init("ax", np.array([1], np.int64))], opset=13)
    del m.opset_import[:]
    m.opset_import.extend(helper.make_opsetid(d, v) for d, v in imports)
    ir = graph_of(m)
    GraphOptimizer(ir, None, None, None).base_optimize(ir_opset=19)
    assert ir.opset == 19
    assert [(o.domain, o.version) for o in ir.model.opset_import] == \
        [("", 19)] + [(d, v) for d, v in imports if d not in ("", "ai.onnx")]
    assert [n.op_type for n in ir.model.graph.node] == ["Softmax", "Unsqueeze"]
    ir.save_onnx(str(tmp_path / "after.onnx"))
    # onnxruntime with its graph optimisations off on both sides
    feeds = random_feeds(m)
    np.testing.assert_allclose(run_qdq(onnx.load(str(tmp_path / "after.onnx")), feeds)[0], run_qdq(m, feeds)[0],
                               rtol=1e-6, atol=1e-6)


def test_driver_inserts_softmax_nodes_in_one_batch(vb):
    m = make_model([node("Softmax", ["x"], ["a"], "s1", axis=1), node("Relu", ["a"], ["b"], "r"),
                    node("Softmax", ["b"], ["y"], "s2", axis=0)], [("x", [2, 3, 4])], [("y", None)], opset=12)
    ir, ret = convert(vb, m, 13)
    assert ret is True
    ops = [n.op_type for n in ir.model.graph.node]
    assert ops == ["Reshape", "Softmax", "Reshape", "Relu", "Reshape", "Softmax", "Reshape"]
    assert set(ir.nodes) == {n.name for n in ir.model.graph.node}
    assert_same_outputs(m, ir.model)
