"""Rules of the activation module: Min, Max, Relu and compare-and-Where clamps as Clip,
merged Relu and Clip pairs, swish, softplus and mish as single nodes. The extended nodes are
checked with their reference computation against onnxruntime on the original sub-graph."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, random_feeds
from rule_case import check_rule, fuse, op_types, run_ort
from vexo.api.rules import active
from vexo.api.model_net import IRGraph
from vexo.base.addon_kind import exgate, exHardSelfGate, exSelfGate, exsoftgate, gelu

n = helper.make_node
F = np.float32
X_SHAPE = [2, 3, 4, 4]


def feeds_for(model, scale=8.0, dtype=np.float32):
    x = (np.random.default_rng(3).standard_normal(X_SHAPE) * scale).astype(dtype)
    return {"x": x}


def chain(nodes, inits=(), out="y", x_type=TensorProto.FLOAT, extra_out=(), opset=13):
    outs = [(out, None, x_type)] + [(o, None, x_type) for o in extra_out]
    for i, node in enumerate(nodes):
        node.name = node.name or f"n{i}"
    return make_model(nodes, [("x", X_SHAPE, x_type)], outs, [init(k, v) for k, v in inits], opset=opset)


def c(v, dtype=F):
    return np.array(v, dtype)


def test_active_tables_in_order():
    assert list(active.fuse_active) == [
        "fuse_relu_into_clip", "fuse_two_relu", "fuse_where_softmax_to_exmaskedexpnorm",
        "fuse_where_softmax13_to_exmaskedexpnorm", "fuse_bool_op_to_exmaskedexpnorm", "fuse_reshape_exmaskedexpnorm_transpose",
        "fuse_conv_add_to_where_for_softmax", "fuse_conv_add_to_where_for_exsoftmax13",
        "fuse_conv_add_to_where_for_transpose_softmax", "fuse_conv_add_to_where_for_transpose_exsoftmax13", "fuse_split_sigmoid_mul_to_glu", "fuse_greater_where_to_clip", "fuse_less_where_to_clip",
        "fuse_two_clip", "replace_min_relu_by_clip", "replace_relu_min_by_clip", "replace_max_min_by_clip",
        "replace_min_max_by_clip", "replace_torch_softmax", "replace_mxnet_softmax", "replace_tf_prelu", "fuse_hardsigmoid_mul_to_hardswish", "replace_torch_hardswish",
        "replace_torch_hardswish2", "replace_exselfgate", "replace_exselfgate2", "replace_exselfgate3",
        "replace_torch_gelu", "replace_torch_gelu2", "replace_torch_gelu3", "replace_torch_tanh_gelu",
        "replace_exp_add_log_by_softplus", "replace_softplus_tanh_mul_by_exsoftgate"]
    runs = {k: e["n_pre_nodes"] for k, e in active.fuse_active.items() if "n_pre_nodes" in e}
    assert runs["replace_torch_hardswish"] == [1, 1, 1, 2] and runs["replace_torch_hardswish2"] == [1, 1, 2, 1]
    assert all(len(v) == len(active.fuse_active[k]["ops"]) for k, v in runs.items())
    assert [k for k, e in active.fuse_active.items() if "q_equal" in e] == list(active.fuse_active)[18:]
    assert runs["replace_torch_softmax"] == [1, 2, 1, 1, 2] and runs["replace_mxnet_softmax"] == [1, 1, 2]
    assert list(active.cvt_active) == ["convert_softmax_to_exsoftmax13", "convert_abs_to_leakyrelu", "standardize_4d_glu"]


SIX, ZERO = ("six", c(6.0)), ("zero", c(0.0))

CLAMPS = [
    # Min and Relu, either order; the constant on either side of the Min
    ("min_relu", [n("Min", ["x", "six"], ["m"]), n("Relu", ["m"], ["y"], name="r")], [SIX],
     "replace_min_relu_by_clip", ["Clip"]),
    ("six_min_relu", [n("Min", ["six", "x"], ["m"]), n("Relu", ["m"], ["y"], name="r")], [SIX],
     "replace_min_relu_by_clip", ["Clip"]),
    ("relu_min", [n("Relu", ["x"], ["r"], name="r"), n("Min", ["r", "six"], ["y"])], [SIX],
     "replace_relu_min_by_clip", ["Clip"]),
    # Relu(Min(x, -1)) is 0, not -1
    ("min_neg_relu", [n("Min", ["x", "m1"], ["m"]), n("Relu", ["m"], ["y"])], [("m1", c(-1.0))],
     "replace_min_relu_by_clip", None),
    ("min_two_relu", [n("Min", ["x", "v2"], ["m"]), n("Relu", ["m"], ["y"])], [("v2", c([6, 5, 6, 6]))],
     "replace_min_relu_by_clip", None),
    ("min_int_4d_relu", [n("Min", ["x", "i6"], ["m"]), n("Relu", ["m"], ["y"])], [("i6", c([[[[6]]]]))],
     "replace_min_relu_by_clip", ["Clip"]),
    # Min and Max, either order
    ("max_min", [n("Max", ["x", "zero"], ["a"]), n("Min", ["a", "six"], ["y"], name="mn")], [ZERO, SIX],
     "replace_max_min_by_clip", ["Clip"]),
    ("min_max", [n("Min", ["x", "six"], ["a"], name="mn"), n("Max", ["a", "zero"], ["y"])], [ZERO, SIX],
     "replace_min_max_by_clip", ["Clip"]),
    ("max_neg_min", [n("Max", ["x", "m1"], ["a"]), n("Min", ["a", "six"], ["y"])], [("m1", c(-1.0)), SIX],
     "replace_max_min_by_clip", None),
    ("zero_max_min", [n("Max", ["zero", "x"], ["a"]), n("Min", ["a", "six"], ["y"])], [ZERO, SIX],
     "replace_max_min_by_clip", None),
    # Relu and Clip merges
    ("relu_relu", [n("Relu", ["x"], ["a"], name="r0"), n("Relu", ["a"], ["y"])], [], "fuse_two_relu", ["Relu"]),
    ("clip_relu", [n("Clip", ["x", "zero", "six"], ["a"]), n("Relu", ["a"], ["y"])], [ZERO, SIX],
     "fuse_relu_into_clip", ["Clip"]),
    ("clip_neg_relu", [n("Clip", ["x", "m1", "six"], ["a"]), n("Relu", ["a"], ["y"])], [("m1", c(-1.0)), SIX],
     "fuse_relu_into_clip", ["Clip"]),
    ("clip_below_zero_relu", [n("Clip", ["x", "m3", "m1"], ["a"]), n("Relu", ["a"], ["y"])],
     [("m3", c(-3.0)), ("m1", c(-1.0))], "fuse_relu_into_clip", None),
    ("clip_clip", [n("Clip", ["x", "zero", "six"], ["a"]), n("Clip", ["a", "m1", "four"], ["y"], name="c1")],
     [ZERO, SIX, ("m1", c(-1.0)), ("four", c(4.0))], "fuse_two_clip", ["Clip"]),
    ("clip_computed_bound", [n("Clip", ["x", "zero", "six"], ["a"]), n("ReduceMax", ["x"], ["r"], keepdims=0),
                             n("Clip", ["a", "m1", "r"], ["y"])], [ZERO, SIX, ("m1", c(-1.0))], "fuse_two_clip", None),
    # compare and Where
    ("greater_where", [n("Greater", ["x", "six"], ["b"], name="g"), n("Where", ["b", "six", "x"], ["y"])], [SIX],
     "fuse_greater_where_to_clip", ["Clip"]),
    ("less_where", [n("Less", ["x", "zero"], ["b"]), n("Where", ["b", "zero0", "x"], ["y"])],
     [ZERO, ("zero0", c([0.0]))], "fuse_less_where_to_clip", ["Clip"]),
    ("greater_where_other_value", [n("Greater", ["x", "six"], ["b"]), n("Where", ["b", "five", "x"], ["y"])],
     [SIX, ("five", c(5.0))], "fuse_greater_where_to_clip", None),
    ("greater_where_one_ulp_off", [n("Greater", ["x", "six"], ["b"]), n("Where", ["b", "six1", "x"], ["y"])],
     [SIX, ("six1", np.nextafter(F(6), F(7)))], "fuse_greater_where_to_clip", None),
    ("greater_where_x_first", [n("Greater", ["x", "six"], ["b"]), n("Where", ["b", "x", "six"], ["y"])], [SIX],
     "fuse_greater_where_to_clip", None),
    ("greater_two_where", [n("Greater", ["x", "v2"], ["b"]), n("Where", ["b", "v2", "x"], ["y"])],
     [("v2", c([6, 6, 6, 6]))], "fuse_greater_where_to_clip", None),
]


@pytest.mark.parametrize("label,nodes,inits,key,after", CLAMPS, ids=[x[0] for x in CLAMPS])
def test_clamps_become_one_clip(label, nodes, inits, key, after):
    model = chain(nodes, inits)
    check_rule(model, [key], after, feeds=feeds_for(model))


def test_clip_made_from_min_max_has_float_bounds_and_names():
    model = chain([n("Min", ["x", "i6"], ["a"], name="mn"), n("Max", ["a", "zero"], ["y"])],
                  [("i6", c([[[[6]]]])), ZERO])
    fused = check_rule(model, ["replace_min_max_by_clip"], ["Clip"], feeds=feeds_for(model))
    clip = fused.graph.node[0]
    assert (clip.name, clip.input[0], clip.output[0]) == ("mn_2clip", "x", "y")
    consts = {t.name: t for t in fused.graph.initializer}
    hi = helper.tensor_dtype_to_np_dtype(consts[clip.input[2]].data_type)
    assert hi == np.float32 and list(consts[clip.input[2]].dims) == [1]


# Each clamp at opsets on both sides of 11, where Clip's bounds became inputs (Min and Max
# broadcast from 8, Where came in 9), in float types: onnxruntime runs float64 Clip from 12.
OPSET_CLAMPS = [
    ("min_relu", [n("Min", ["x", "six"], ["m"]), n("Relu", ["m"], ["y"], name="r")], [SIX], "replace_min_relu_by_clip"),
    ("relu_min", [n("Relu", ["x"], ["r"], name="r"), n("Min", ["r", "six"], ["y"])], [SIX], "replace_relu_min_by_clip"),
    ("min_max", [n("Min", ["x", "six"], ["a"], name="mn"), n("Max", ["a", "zero"], ["y"])], [ZERO, SIX],
     "replace_min_max_by_clip"),
    ("max_min", [n("Max", ["x", "zero"], ["a"]), n("Min", ["a", "six"], ["y"], name="mn")], [ZERO, SIX],
     "replace_max_min_by_clip"),
    ("greater_where", [n("Greater", ["x", "six"], ["b"], name="g"), n("Where", ["b", "six", "x"], ["y"])], [SIX],
     "fuse_greater_where_to_clip"),
    ("less_where", [n("Less", ["x", "zero"], ["b"], name="g"), n("Where", ["b", "zero", "x"], ["y"])], [ZERO],
     "fuse_less_where_to_clip"),
]


@pytest.mark.parametrize("opset", [8, 10, 11, 12])
@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.float64])
@pytest.mark.parametrize("label,nodes,inits,key", OPSET_CLAMPS, ids=[x[0] for x in OPSET_CLAMPS])
def test_clamps_write_the_clip_of_the_graphs_opset(opset, dtype, label, nodes, inits, key):
    opset = max(opset, 9) if "Where" in [x.op_type for x in nodes] else opset
    model = chain(nodes, [(k, v.astype(dtype)) for k, v in inits],
                  x_type=helper.np_dtype_to_tensor_dtype(np.dtype(dtype)), opset=opset)
    declined = opset < 12 and dtype == np.float64
    fused = check_rule(model, [key], None if declined else ["Clip"], feeds=feeds_for(model, dtype=dtype))
    onnx.checker.check_model(fused, full_check=True)
    if not declined:
        clip = fused.graph.node[0]
        bounds = {a.name: a.f for a in clip.attribute}
        assert (len(clip.input), sorted(bounds)) == ((1, ["max", "min"]) if opset < 11 else (3, []))


@pytest.mark.parametrize("opset", [10, 11])
@pytest.mark.parametrize("nodes,inits,key", [
    ([n("Relu", ["x"], ["r"], name="r"), n("Min", ["r", "m1"], ["y"])], [("m1", c(-1.0))], "replace_relu_min_by_clip"),
    ([n("Max", ["x", "six"], ["a"]), n("Min", ["a", "one"], ["y"])], [SIX, ("one", c(1.0))], "replace_max_min_by_clip"),
])
def test_clamps_to_an_empty_range_keep_the_bound_inputs(opset, nodes, inits, key):
    # the upper bound everywhere: onnxruntime takes that from bound inputs, not from attributes
    model = chain(nodes, inits, opset=opset)
    check_rule(model, [key], ["Clip"] if opset >= 11 else None, feeds=feeds_for(model))


def test_merges_leave_shared_constants_alone():
    # The minimum and the compare constant are also read by an Add: it must keep their values and shapes.
    relu = chain([n("Clip", ["x", "m1", "six"], ["a"]), n("Relu", ["a"], ["y"]), n("Add", ["x", "m1"], ["z"])],
                 [("m1", c([-1.0])), SIX], extra_out=["z"])
    check_rule(relu, ["fuse_relu_into_clip"], ["Clip", "Add"], feeds=feeds_for(relu))
    where = chain([n("Greater", ["x", "c6"], ["b"]), n("Where", ["b", "c6", "x"], ["y"]),
                   n("Add", ["x", "c6"], ["z"])], [("c6", c([[[[6.0]]]]))], extra_out=["z"])
    fused = check_rule(where, ["fuse_greater_where_to_clip"], ["Clip", "Add"], feeds=feeds_for(where))
    assert [list(t.dims) for t in fused.graph.initializer if t.name == "c6"] == [[1, 1, 1, 1]]


B53 = 2**53


@pytest.mark.parametrize("dtype,bounds,after", [
    # bounds one apart past 2^53 are one double: the common range must still take the smaller maximum
    (np.int64, (0, B53, 0, B53 + 1), ["Clip"]),
    (np.int64, (-B53 - 1, 10, -B53, 10), ["Clip"]),
    # and ranges one apart there do not meet
    (np.int64, (0, B53, B53 + 1, B53 + 5), None),
    (np.uint64, (0, 2**64 - 2, 0, 2**64 - 1), ["Clip"]),
])
def test_two_integer_clips_compare_their_bounds_exactly(dtype, bounds, after):
    names = ("lo0", "hi0", "lo1", "hi1")
    model = chain([n("Clip", ["x", "lo0", "hi0"], ["a"]), n("Clip", ["a", "lo1", "hi1"], ["y"])],
                  [(k, c(v, dtype)) for k, v in zip(names, bounds)], x_type=helper.np_dtype_to_tensor_dtype(np.dtype(dtype)))
    x = np.resize(np.array([B53 + 1, B53, 5, 2**63 - 1, 0], dtype), X_SHAPE)
    if dtype == np.int64:
        x.flat[:2] = [-B53 - 1, -B53]
    else:
        x.flat[:2] = [2**64 - 1, 2**64 - 2]
    check_rule(model, ["fuse_two_clip"], after, exact=True, feeds={"x": x})


@pytest.mark.parametrize("dtype,label,nodes,inits,key", [
    # down one above up is `down` everywhere: no Clip, though float32 holds both as one value
    (np.int32, "min_max", [n("Min", ["x", "up"], ["a"]), n("Max", ["a", "down"], ["y"])],
     [("up", 2**24), ("down", 2**24 + 1)], "replace_min_max_by_clip"),
    (np.float64, "min_max", [n("Min", ["x", "up"], ["a"]), n("Max", ["a", "down"], ["y"])],
     [("up", 1.0), ("down", 1.0 + 1e-12)], "replace_min_max_by_clip"),
    # the value the Where gives is not the one compared with, though a double holds both as one
    (np.int64, "greater_where", [n("Greater", ["x", "c"], ["b"]), n("Where", ["b", "w", "x"], ["y"])],
     [("c", 2**53), ("w", 2**53 + 1)], "fuse_greater_where_to_clip"),
    (np.float32, "greater_where_nan", [n("Greater", ["x", "c"], ["b"]), n("Where", ["b", "c", "x"], ["y"])],
     [("c", np.nan)], "fuse_greater_where_to_clip"),
])
def test_clamps_whose_constants_differ_past_the_float_precision_are_kept(dtype, label, nodes, inits, key):
    model = chain(nodes, [(k, c(v, dtype)) for k, v in inits], x_type=helper.np_dtype_to_tensor_dtype(np.dtype(dtype)),
                  opset=13)
    near = [v for _, v in inits if not np.isnan(v)]
    x = np.resize(np.array([0] + near + [v + 1 for v in near if dtype != np.float64], dtype), X_SHAPE)
    check_rule(model, [key], None, exact=True, feeds={"x": x})


@pytest.mark.parametrize("op,dtype,far", [
    ("Greater", np.int8, -128), ("Greater", np.int32, -2**31), ("Less", np.int32, 2**31 - 1),
    ("Greater", np.int64, -2**63), ("Less", np.int64, 2**63 - 1), ("Less", np.uint8, 255),
    ("Greater", np.float32, -65536), ("Less", np.float16, 65504),
    ("Greater", np.int16, None), ("Less", np.uint16, None),  # onnxruntime has no 16-bit integer Clip
])
def test_where_clamp_far_bound_fits_the_type(op, dtype, far):
    # integers past 2^16 pass the one-sided clamp unchanged: its far side is the type's limit
    ttype = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    model = chain([n(op, ["x", "i3"], ["b"]), n("Where", ["b", "i3", "x"], ["y"])],
                  [("i3", c(3, dtype))], x_type=ttype)
    feeds = {"x": np.abs(feeds_for(model, scale=40.0)["x"]).astype(dtype)}
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        feeds["x"].flat[:2] = [info.min, info.max]
    # (nor a 16-bit integer Where to compare with)
    fused = check_rule(model, [f"fuse_{op.lower()}_where_to_clip"], far and ["Clip"], exact=True, feeds=feeds,
                       same_outputs=far is not None)
    if far is None:
        return
    bound = next(t for t in fused.graph.initializer if t.name == fused.graph.node[0].input[1 if op == "Greater" else 2])
    assert bound.data_type == ttype and numpy_helper.to_array(bound) == far


@pytest.mark.parametrize("shape", [[8], [2, 8], [2, 3, 8], [1, 2, 2, 2, 8]])
@pytest.mark.parametrize("label,nodes,inits", [
    ("min_relu", [n("Min", ["x", "six"], ["m"]), n("Relu", ["m"], ["y"])], [SIX]),
    ("relu_min", [n("Relu", ["x"], ["r"]), n("Min", ["r", "six"], ["y"])], [SIX]),
    ("max_min", [n("Max", ["x", "zero"], ["m"]), n("Min", ["m", "six"], ["y"])], [ZERO, SIX]),
    ("greater_where", [n("Greater", ["x", "six"], ["b"]), n("Where", ["b", "six", "x"], ["y"])], [SIX]),
    ("user_clip", [n("Clip", ["x", "zero1", "six1"], ["y"])], [("zero1", c([0.0])), ("six1", c([6.0]))]),
])
def test_clips_on_data_of_other_ranks_keep_scalar_bounds_through_the_pass(shape, label, nodes, inits):
    # The 4-D lift of a Clip around it must not give its one-element bounds the data's rank.
    from torch_models import correct_and_fuse
    model = make_model([helper.make_node(x.op_type, x.input, x.output, name=f"n{i}") for i, x in enumerate(nodes)],
                       [("x", shape)], [("y", None)], [init(k, v) for k, v in inits])
    fused = correct_and_fuse(model).model
    consts = {t.name: t for t in fused.graph.initializer}
    clips = [x for x in fused.graph.node if x.op_type == "Clip"]
    assert len(clips) == 1 and all(len(consts[b].dims) <= 1 for b in clips[0].input[1:])
    feeds = {"x": (np.random.default_rng(4).standard_normal(shape) * 8).astype(F)}
    np.testing.assert_array_equal(run_ort(fused, feeds)[0], run_ort(model, feeds)[0])


@pytest.mark.parametrize("nodes,key", [
    ([n("Abs", [], ["y"], name="bad")], "convert_abs_to_leakyrelu"),
    ([n("Softmax", [], ["y"], name="bad")], "convert_softmax_to_exsoftmax13"),
    ([n("Softplus", [], ["s"], name="bad"), n("Tanh", ["s"], ["t"]), n("Mul", ["t", "x"], ["y"])],
     "replace_softplus_tanh_mul_by_exsoftgate"),
])
def test_a_node_short_of_inputs_is_named(nodes, key):
    # A malformed model reaches the rules: the error names the node, not a read past its inputs.
    model = make_model([n("Relu", ["x"], ["r"], name="relu")] + nodes, [("x", X_SHAPE)], [("y", None)])
    with pytest.raises(IndexError, match=f"The {nodes[0].op_type} node 'bad' has 0 inputs"):
        fuse(model, [key])


# ---- swish, softplus and mish

def fused_single(model, keys, op, x="x"):
    """The fused model, which must end in one `op` node reading `x` and writing y."""
    ir, tab = fuse(model, keys)
    assert op_types(ir.model)[-1:] == [op] and tab == {}
    node = ir.model.graph.node[-1]
    assert (list(node.input), list(node.output)) == ([x], ["y"])
    return ir, node


def offered(model, key, ops):
    """What the rule of `key` returns when offered the first run of nodes of types `ops` in
    the loaded graph's order (a model whose inner tensor has an outside reader is loaded
    with that reader in the run, so the pass itself would not offer it)."""
    ir = IRGraph(model)
    ir.verbose = True
    graph = list(ir.model.graph.node)
    chosen, i = [], 0
    for node in graph:
        if i < len(ops) and node.op_type == ops[i]:
            chosen.append(node)
            i += 1
    return active.fuse_active[key]["proc"](ir, chosen)


SWISH = [
    ("x_sigmoid", [n("Sigmoid", ["x"], ["s"], name="sg"), n("Mul", ["x", "s"], ["y"])], [], "replace_exselfgate", {}),
    ("sigmoid_x", [n("Sigmoid", ["x"], ["s"], name="sg"), n("Mul", ["s", "x"], ["y"])], [], "replace_exselfgate", {}),
    ("beta", [n("Mul", ["x", "h"], ["t"]), n("Sigmoid", ["t"], ["s"], name="sg"), n("Mul", ["x", "s"], ["y"])],
     [("h", c([0.5]))], "replace_exselfgate2", {"beta": 0.5}),
    ("gamma_4d", [n("Add", ["x", "h"], ["t"]), n("Sigmoid", ["t"], ["s"], name="sg"), n("Mul", ["s", "x"], ["y"])],
     [("h", c([[[[0.5]]]]))], "replace_exselfgate3", {"gamma": 0.5}),
]


@pytest.mark.parametrize("label,nodes,inits,key,attrs", SWISH, ids=[x[0] for x in SWISH])
def test_swish_becomes_exselfgate(label, nodes, inits, key, attrs):
    model = chain(nodes, inits)
    ir, node = fused_single(model, [key], "exSelfGate")
    assert node.name == "sg_2swish"
    assert {a.name: a.f for a in node.attribute} == attrs
    feeds = feeds_for(model, scale=3.0)
    (want,) = run_ort(model, feeds)
    (got,) = exSelfGate.exSelfGate_infer(ir, node, [feeds["x"]], None, {})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


SWISH_KEPT = [
    ("mul_by_const", [n("Sigmoid", ["x"], ["s"]), n("Mul", ["k", "s"], ["y"])], [("k", c(2.0))], "replace_exselfgate"),
    ("const_first", [n("Mul", ["h", "x"], ["t"]), n("Sigmoid", ["t"], ["s"]), n("Mul", ["x", "s"], ["y"])],
     [("h", c([0.5]))], "replace_exselfgate2"),
    ("two_element_scale", [n("Mul", ["x", "h"], ["t"]), n("Sigmoid", ["t"], ["s"]), n("Mul", ["x", "s"], ["y"])],
     [("h", c([0.5] * 4))], "replace_exselfgate2"),
]


@pytest.mark.parametrize("label,nodes,inits,key", SWISH_KEPT, ids=[x[0] for x in SWISH_KEPT])
def test_swish_lookalikes_are_kept(label, nodes, inits, key):
    check_rule(chain(nodes, inits), [key], None)


def test_swish_with_an_outside_reader_of_the_gate_is_kept():
    model = chain([n("Sigmoid", ["x"], ["s"]), n("Mul", ["x", "s"], ["y"]), n("Neg", ["s"], ["z"])],
                  extra_out=["z"])
    assert offered(model, "replace_exselfgate", ["Sigmoid", "Mul"]) == ([], [])
    scaled = chain([n("Mul", ["x", "h"], ["t"]), n("Sigmoid", ["t"], ["s"]), n("Mul", ["x", "s"], ["y"]),
                    n("Neg", ["t"], ["z"])], [("h", c([0.5]))], extra_out=["z"])
    assert offered(scaled, "replace_exselfgate2", ["Mul", "Sigmoid", "Mul"]) == ([], [])
    # without the outside reader the same run is taken
    assert offered(chain(scaled.graph.node[:3], [("h", c([0.5]))]), "replace_exselfgate2",
                   ["Mul", "Sigmoid", "Mul"]) != ([], [])


def softplus_nodes(one="one", x_first=True):
    add_in = ["e", one] if x_first else [one, "e"]
    return [n("Exp", ["x"], ["e"], name="ex"), n("Add", add_in, ["s"]), n("Log", ["s"], ["y"])]


@pytest.mark.parametrize("one,x_first,after", [
    (c(1.0), True, ["Softplus"]),
    (c([1.0]), False, ["Softplus"]),
    (c([1, 1, 1, 1]), True, ["Softplus"]),
    (c(0.999), True, None),
    (np.nextafter(F(1), F(2)), True, None),
    (c([1, 2, 1, 1]), True, None),
])
def test_exp_add_log_becomes_softplus(one, x_first, after):
    model = chain(softplus_nodes(x_first=x_first), [("one", one)])
    fused = check_rule(model, ["replace_exp_add_log_by_softplus"], after, feeds=feeds_for(model, scale=2.0))
    if after:
        assert fused.graph.node[0].name == "ex_2softplus"


def test_mish_chain_becomes_exsoftgate():
    model = chain(softplus_nodes() + [n("Tanh", ["y"], ["t"]), n("Mul", ["t", "x"], ["y2"])],
                  [("one", c(1.0))], out="y2")
    model.graph.node[-1].output[0] = "y"
    model.graph.node[2].output[0] = "sp"
    model.graph.node[3].input[0] = "sp"
    model.graph.output[0].name = "y"
    ir, node = fused_single(model, ["replace_exp_add_log_by_softplus", "replace_softplus_tanh_mul_by_exsoftgate"],
                            "exSoftGate")
    assert node.name == "ex_2softplus_2exsoftgate"
    feeds = feeds_for(model, scale=3.0)
    (want,) = run_ort(model, feeds)
    (got,) = exsoftgate.exSoftGate_infer(ir, node, [feeds["x"]], None, {})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)
    other = chain([n("Softplus", ["x"], ["sp"]), n("Tanh", ["sp"], ["t"]), n("Mul", ["t", "t"], ["y"])])
    check_rule(other, ["replace_softplus_tanh_mul_by_exsoftgate"], None)


# ---- hard swish and GELU

def hardsigmoid_model(opset=13, **attrs):
    return make_model([n("HardSigmoid", ["x"], ["h"], name="hsg", **attrs), n("Mul", ["h", "x"], ["y"], name="mul")],
                      [("x", X_SHAPE)], [("y", None)], opset=opset)


def torch_hardswish(product_first=True, three=3.0, hi=6.0, scale=F(1 / 6), opset=13):
    if product_first:
        muls = [n("Mul", ["x", "c"], ["p"]), n("Mul", ["p", "k"], ["y"])]
    else:
        muls = [n("Mul", ["c", "k"], ["p"]), n("Mul", ["x", "p"], ["y"])]
    nodes = [n("Add", ["x", "three"], ["a"], name="add"), n("Clip", ["a", "lo", "hi"], ["c"])] + muls
    inits = [("three", c(three)), ("lo", c(0.0)), ("hi", c(hi)), ("k", np.asarray(scale, F))]
    for i, node in enumerate(nodes):
        node.name = node.name or f"n{i}"
    return make_model(nodes, [("x", X_SHAPE)], [("y", None)], [init(k, v) for k, v in inits], opset=opset)


HARDSWISH = [
    (hardsigmoid_model(alpha=float(F(1 / 6))), "fuse_hardsigmoid_mul_to_hardswish", "hsg_2hardswish"),
    (hardsigmoid_model(alpha=1 / 6, beta=0.5), "fuse_hardsigmoid_mul_to_hardswish", "hsg_2hardswish"),
    (torch_hardswish(), "replace_torch_hardswish2", "add_2hs"),
    (torch_hardswish(product_first=False), "replace_torch_hardswish", "add_2hs"),
]


@pytest.mark.parametrize("model,key,name", HARDSWISH)
def test_hard_swish_becomes_one_node(model, key, name):
    ir, node = fused_single(model, [key], "exHardSelfGate")
    assert node.name == name
    feeds = feeds_for(model, scale=4.0)
    (want,) = run_ort(model, feeds)
    (got,) = exHardSelfGate.exHardSelfGate_infer(ir, node, [feeds["x"]], None, {})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)
    # From opset 14 the standard operator, which onnxruntime runs.
    model.opset_import[0].version = 14
    check_rule(model, [key], ["HardSwish"], feeds=feeds)


@pytest.mark.parametrize("model,key", [
    (hardsigmoid_model(alpha=0.1667), "fuse_hardsigmoid_mul_to_hardswish"),
    (hardsigmoid_model(), "fuse_hardsigmoid_mul_to_hardswish"),
    (hardsigmoid_model(alpha=1 / 6, beta=0.6), "fuse_hardsigmoid_mul_to_hardswish"),
    (torch_hardswish(scale=F(0.2)), "replace_torch_hardswish2"),
    (torch_hardswish(scale=c([1 / 6] * 4)), "replace_torch_hardswish2"),
    (torch_hardswish(three=3.5), "replace_torch_hardswish2"),
    (torch_hardswish(hi=6.5, product_first=False), "replace_torch_hardswish"),
])
def test_hard_swish_lookalikes_are_kept(model, key):
    check_rule(model, [key], None, feeds=feeds_for(model, scale=4.0))


def test_torch_hardswish_with_an_outside_reader_is_kept():
    model = torch_hardswish()
    model.graph.node.append(n("Neg", ["c"], ["z"], name="neg"))
    model.graph.output.append(helper.make_tensor_value_info("z", TensorProto.FLOAT, None))
    assert offered(model, "replace_torch_hardswish2", ["Add", "Clip", "Mul", "Mul"]) == ([], [])


SQRT2_F32 = F(np.sqrt(2))


def erf_gelu(div_first=True, sqrt2=SQRT2_F32, one=c(1.0), half=c(0.5)):
    tail = [n("Div", ["x", "r2"], ["d"]), n("Erf", ["d"], ["e"]), n("Add", ["e", "one"], ["s"])]
    if div_first:
        nodes = tail + [n("Mul", ["x", "s"], ["p"]), n("Mul", ["p", "half"], ["y"], name="half_mul")]
    else:
        nodes = [n("Mul", ["x", "half"], ["h"], name="half_mul")] + tail + [n("Mul", ["h", "s"], ["y"])]
    return chain(nodes, [("r2", np.asarray(sqrt2)), ("one", one), ("half", half)])


def tanh_gelu2(k=F(0.044715), r=F(np.sqrt(2 / np.pi)), three=c(3.0)):
    nodes = [n("Mul", ["x", "half"], ["h"]), n("Pow", ["x", "three"], ["c3"]), n("Mul", ["c3", "k"], ["kc"]),
             n("Add", ["x", "kc"], ["s"]), n("Mul", ["s", "r"], ["t0"]), n("Tanh", ["t0"], ["t"]),
             n("Add", ["t", "one"], ["t1"]), n("Mul", ["h", "t1"], ["y"], name="last")]
    return chain(nodes, [("half", c(0.5)), ("three", three), ("k", np.asarray(k)), ("r", np.asarray(r)),
                         ("one", c(1.0))])


def tanh_gelu9(r=np.float64(np.sqrt(2 / np.pi)), const_first=False, extra_reader=False):
    def m(op, a, cst, out, **kw):
        return n(op, [cst, a] if const_first else [a, cst], [out], **kw)
    # x comes from a node, as in an exported network (a model input read twice counts as two producers)
    nodes = [n("Neg", ["x"], ["v"]), n("Mul", ["v", "v"], ["x2"], name="first"), n("Mul", ["x2", "v"], ["x3"]),
             m("Mul", "x3", "k", "kc"), n("Add", ["kc", "v"], ["s"]), m("Mul", "s", "r", "t0"), n("Tanh", ["t0"], ["t"]),
             m("Add", "t", "one", "t1"), n("Mul", ["v", "t1"], ["p"]), m("Mul", "p", "half", "y")]
    if extra_reader:
        nodes.append(n("Neg", ["x3"], ["z"]))
    dt = np.float32
    return chain(nodes, [("k", c(0.044715, dt)), ("r", np.asarray(r, dt)), ("one", c(1.0, dt)),
                         ("half", c(0.5, dt))], extra_out=["z"] if extra_reader else ())


GELU = [
    (erf_gelu(), "replace_torch_gelu", "half_mul_2gelu", 1e-6),
    (erf_gelu(div_first=False), "replace_torch_gelu3", "half_mul_2gelu", 1e-6),
    (erf_gelu(one=c([[[[1.0]]]])), "replace_torch_gelu", "half_mul_2gelu", 1e-6),
    (tanh_gelu2(), "replace_torch_gelu2", "last_2gelu", 1e-3),
    (tanh_gelu2(three=c(3, np.int64)), "replace_torch_gelu2", "last_2gelu", 1e-3),
    (tanh_gelu9(), "replace_torch_tanh_gelu", "first_2gelu", 1e-3),
    (tanh_gelu9(const_first=True, r=0.7978846), "replace_torch_tanh_gelu", "first_2gelu", 1e-3),
]


@pytest.mark.parametrize("model,key,name,tol", GELU)
def test_gelu_expansions_become_exgelu(model, key, name, tol):
    neg = model.graph.node[0].op_type == "Neg"
    ir, node = fused_single(model, [key], "exGelu", x="v" if neg else "x")
    assert node.name == name and not node.attribute
    feeds = feeds_for(model, scale=2.0)
    (want,) = run_ort(model, feeds)
    (got,) = gelu.gelu_infer(ir, node, [-feeds["x"] if neg else feeds["x"]], None, {})
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol)


@pytest.mark.parametrize("model,key", [
    (erf_gelu(sqrt2=np.float64(np.sqrt(2))), "replace_torch_gelu"),
    (erf_gelu(sqrt2=np.nextafter(SQRT2_F32, F(2))), "replace_torch_gelu"),
    (erf_gelu(sqrt2=F(1.41421)), "replace_torch_gelu"),
    (erf_gelu(half=c([0.5] * 4)), "replace_torch_gelu"),
    (tanh_gelu2(k=np.float64(0.044715), r=np.float64(np.sqrt(2 / np.pi))), "replace_torch_gelu2"),
    (tanh_gelu2(three=c(3.0001)), "replace_torch_gelu2"),
    (tanh_gelu9(r=0.79788), "replace_torch_tanh_gelu"),
])
def test_gelu_lookalikes_are_kept(model, key):
    # float64 constants in a float32 graph: onnxruntime refuses the model, the node list is the check
    check_rule(model, [key], None, same_outputs=False)


def test_gelu_divisor_in_float64_passes_when_it_holds_the_float32_value():
    fused_single(erf_gelu(sqrt2=np.float64(1.4142135381698608)), ["replace_torch_gelu"], "exGelu")


def test_erf_gelu_with_an_outside_reader_is_kept():
    model = erf_gelu()
    model.graph.node.append(n("Neg", ["e"], ["z"], name="neg"))
    model.graph.output.append(helper.make_tensor_value_info("z", TensorProto.FLOAT, None))
    assert offered(model, "replace_torch_gelu", ["Div", "Erf", "Add", "Mul", "Mul"]) == ([], [])
    nine = tanh_gelu9(extra_reader=True)
    assert offered(nine, "replace_torch_tanh_gelu", [x.op_type for x in nine.graph.node][1:10]) == ([], [])


# ---- Abs and PRelu forms

@pytest.mark.parametrize("x_type,after", [
    (TensorProto.FLOAT, ["LeakyRelu"]), (TensorProto.FLOAT16, ["LeakyRelu"]), (TensorProto.INT32, None)])
def test_abs_becomes_leakyrelu_on_floats(x_type, after):
    model = chain([n("Abs", ["x"], ["y"], name="act")], x_type=x_type)
    dtype = helper.tensor_dtype_to_np_dtype(x_type)
    fused = check_rule(model, ["convert_abs_to_leakyrelu"], after, exact=True, feeds=feeds_for(model, dtype=dtype))
    if after:
        node = fused.graph.node[0]
        assert node.name == "act_2leakyrelu" and [(a.name, a.f) for a in node.attribute] == [("alpha", -1.0)]


def prelu_model(slope, out_is_model_output=False):
    nodes = [n("PRelu", ["x", "slope"], ["p"], name="p"), n("Add", ["p", "p"], ["y"], name="twice")]
    outs = [("y", None)] + ([("p", None)] if out_is_model_output else [])
    return make_model(nodes, [("x", X_SHAPE)], outs, [init("slope", np.asarray(slope, F))])


def run_entered(model, proc):
    """The model after `proc` has been applied to its first node, as the pass applies a result."""
    ir = IRGraph(model)
    ir.verbose = True
    rm, add = proc(ir, [ir.model.graph.node[0]])
    if rm:
        ir.remove_nodes(rm)
        ir.insert_nodes(add)
    return ir, rm, add


@pytest.mark.parametrize("slope,after", [
    ([0.25], ["LeakyRelu", "Add"]), ([[[0.25]]], ["LeakyRelu", "Add"]), (np.full([3, 1, 1], 0.25), None)])
def test_single_slope_prelu_becomes_leakyrelu(slope, after):
    model = prelu_model(slope)
    ir, rm, add = run_entered(model, active._p_convert_prelu_to_leakyrelu)
    if after is None:
        assert (rm, add) == ([], [])
        return
    assert op_types(ir.model) == after and add[0].name == "p_2leakyrelu" and add[0].attribute[0].f == 0.25
    feeds = feeds_for(model)
    np.testing.assert_allclose(run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0], rtol=1e-6)


@pytest.mark.parametrize("shape,split", [([3, 4, 4], True), ([1, 4, 4], True), ([3, 1, 4], True), ([3, 1, 1], False),
                                         ([3], False)])
@pytest.mark.parametrize("as_output", [False, True])
def test_spatial_prelu_splits_into_element_wise_nodes(shape, split, as_output):
    model = prelu_model(np.random.default_rng(5).standard_normal(shape), out_is_model_output=as_output)
    ir, rm, add = run_entered(model, active._p_split_per_element_prelu)
    if not split:
        assert (rm, add) == ([], [])
        return
    assert [a.name for a in add] == ["p_relu_1", "p_mul_-1", "p_relu_2", "p_mul_-slope", "p_add"]
    twice = next(x for x in ir.model.graph.node if x.name == "twice")
    assert list(twice.input) == (["p", "p"] if as_output else ["p_add", "p_add"])
    feeds = feeds_for(model)
    for got, want in zip(run_ort(ir.model, feeds), run_ort(model, feeds)):
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def tf_prelu(neg=c(-1.0), s=c([-0.25]), add_order=("r2", "m2"), neg_first=True, extra_reader=False, dtype=F,
             opset=None):
    nodes = [n("Mul", ["neg", "x"] if neg_first else ["x", "neg"], ["m1"]), n("Relu", ["m1"], ["r1"]),
             n("Mul", ["r1", "s"], ["m2"]), n("Relu", ["x"], ["r2"]), n("Add", list(add_order), ["y"], name="a1")]
    if extra_reader:
        nodes.append(n("Neg", ["r1"], ["z"]))
    # Relu and Mul take integers from opset 14.
    return chain(nodes, [("neg", neg.astype(dtype)), ("s", s.astype(dtype))],
                 extra_out=["z"] if extra_reader else (), x_type=helper.np_dtype_to_tensor_dtype(np.dtype(dtype)),
                 opset=opset or (13 if np.issubdtype(dtype, np.floating) else 14))


@pytest.mark.parametrize("model,after", [
    (tf_prelu(), ["PRelu"]),
    (tf_prelu(s=c(np.linspace(-1, 1, 3).reshape(1, 3, 1, 1))), ["PRelu"]),
    (tf_prelu(dtype=np.float16), ["PRelu"]),
    (tf_prelu(neg_first=False), None),
    (tf_prelu(add_order=("m2", "r2")), None),
    (tf_prelu(neg=c(-2.0)), None),
    (tf_prelu(neg=c([-1.0, -1.0, -1.0, -1.0])), None),
    (tf_prelu(dtype=np.float64, opset=16), ["PRelu"]),
    # onnxruntime has no PRelu for integers, nor for float64 before opset 16
    (tf_prelu(dtype=np.float64), None),
    (tf_prelu(s=c([-2.0]), dtype=np.int8), None),
    (tf_prelu(s=c([-2.0]), dtype=np.int32), None),
])
def test_tf_prelu_subgraph_becomes_prelu(model, after):
    dtype = helper.tensor_dtype_to_np_dtype(model.graph.input[0].type.tensor_type.elem_type)
    fused = check_rule(model, ["replace_tf_prelu"], after, feeds=feeds_for(model, dtype=dtype))
    if after:
        assert fused.graph.node[0].name == "a1_2prelu"


def test_tf_prelu_with_an_outside_reader_is_kept():
    ops = ["Mul", "Relu", "Mul", "Relu", "Add"]
    assert offered(tf_prelu(extra_reader=True), "replace_tf_prelu", ops) == ([], [])


@pytest.mark.parametrize("model,key", [
    (tanh_gelu2(), "replace_torch_gelu2"),
    (tanh_gelu9(), "replace_torch_tanh_gelu"),
    (erf_gelu(), "replace_torch_gelu"),
    (erf_gelu(div_first=False), "replace_torch_gelu3"),
    (torch_hardswish(), "replace_torch_hardswish2"),
    (tf_prelu(), "replace_tf_prelu"),
    (chain([n("Neg", ["x"], ["v"]), n("Relu", ["x"], ["y"])]), "convert_neg_to_mul"),
])
def test_a_node_that_writes_nothing_is_no_match(model, key):
    # A malformed model: a run of nodes holding one without outputs is left as it is, where
    # the rule would read that node's first output. (The model check names the node that
    # no longer writes a graph output.)
    for i in range(len(model.graph.node) - 1):
        bad = onnx.ModelProto()
        bad.CopyFrom(model)
        del bad.graph.node[i].output[:]
        ir, _ = fuse(bad, [key])
        assert sorted(op_types(ir.model)) == sorted(op_types(model)), i


# ---- gated linear unit

def glu_model(shape=(2, 5, 8), axis=-1, sizes=None, gate_output=1, mul_inputs=("a", "g"), extra=False):
    attrs = {} if axis is None else {"axis": axis}
    split_in = ["x"] + (["sizes"] if sizes is not None else [])
    nodes = [n("Split", split_in, ["a", "b"], name="sp", **attrs), n("Sigmoid", ["ab"[gate_output]], ["g"], name="sg"),
             n("Mul", list(mul_inputs), ["y"], name="mul")]
    if extra:
        nodes.append(n("Neg", ["a"], ["z"], name="neg"))
    inits = [init("sizes", np.asarray(sizes, np.int64))] if sizes is not None else []
    return make_model(nodes, [("x", list(shape))], [("y", None)] + ([("z", None)] if extra else []), inits)


@pytest.mark.parametrize("model,axis", [
    (glu_model(), 2), (glu_model(shape=(6, 4), axis=None), 0), (glu_model(mul_inputs=("g", "a")), 2)])
def test_split_sigmoid_mul_becomes_exgate(model, axis):
    ir, node = fused_single(model, ["fuse_split_sigmoid_mul_to_glu"], "exGate")
    assert node.name == "sg_2glu" and [(a.name, a.i) for a in node.attribute] == [("axis", axis)]
    feeds = random_feeds(model)
    (want,) = run_ort(model, feeds)
    (got,) = exgate.exGate_infer(ir, node, [feeds["x"]], None, {})
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("model", [
    glu_model(sizes=[3, 5], shape=(2, 8)), glu_model(gate_output=0, mul_inputs=("b", "g")),
    glu_model(mul_inputs=("x", "g"), shape=(2, 8, 4))])
def test_split_sigmoid_mul_lookalikes_are_kept(model):
    check_rule(model, ["fuse_split_sigmoid_mul_to_glu"], None, same_outputs=False)


def test_split_sigmoid_mul_with_an_outside_reader_is_kept():
    assert offered(glu_model(extra=True), "fuse_split_sigmoid_mul_to_glu", ["Split", "Sigmoid", "Mul"]) == ([], [])


@pytest.mark.parametrize("shape,axis,new_shape", [
    ((2, 6), 1, [2, 6, 1, 1]), ((2, 6, 5), 1, [2, 6, 1, 5]), ((2, 3, 6), 2, [6, 6, 1, 1]),
    ((2, 4, 6, 3), 0, [1, 2, 4, 18]), ((2, 4, 6, 3, 2), 1, [2, 4, 6, 6]), ((6,), 0, [1, 6, 1, 1]),
    ((2, 6, 3, 3), 1, None)])
def test_exgate_is_brought_to_4d_channel_split(shape, axis, new_shape):
    out = list(shape)
    out[axis] //= 2
    model = make_model([n("exGate", ["x"], ["y"], name="glu", axis=axis)], [("x", list(shape))], [("y", out)])
    ir, tab = fuse(model, ["standardize_4d_glu"])
    if new_shape is None:
        assert op_types(ir.model) == ["exGate"]
        return
    assert op_types(ir.model) == ["Reshape", "exGate", "Reshape"]
    rs, glu, back = ir.model.graph.node
    assert rs.input[0] == "x" and list(back.output) == ["y"] and glu.attribute[0].i == 1
    consts = {t.name: numpy_helper.to_array(t) for t in ir.model.graph.initializer}
    assert list(consts[rs.input[1]]) == new_shape and list(consts[back.input[1]]) == out
    x = np.random.default_rng(2).standard_normal(shape).astype(F)
    (want,) = exgate.exGate_infer(IRGraph(model), model.graph.node[0], [x], None, {})
    (got,) = exgate.exGate_infer(ir, glu, [x.reshape(new_shape)], None, {})
    np.testing.assert_allclose(got.reshape(out), want, rtol=1e-6)
