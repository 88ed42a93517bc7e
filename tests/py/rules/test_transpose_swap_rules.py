"""Transposes moved across their neighbours until they meet another Transpose and merge with
it; moves that would change what the neighbour computes are refused and leave the graph as it
was. Outputs are compared through the reference session, which also runs our own operators."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds, run_ort
from rule_case import fuse, nodes_text, op_types
from vexo.api.model_net import IRGraph
from vexo.api.rules import swap
from vexo.api.session import Session

KEYS = [k for k, e in swap.fuse_swap.items() if "Transpose" in e["ops"]]
RNG = np.random.default_rng(7)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def inv(p):
    return [p.index(i) for i in range(len(p))]


def run(model, keys=KEYS, feeds=None, **graph_kw):
    """The fused model, with the reference outputs checked before and after."""
    feeds = random_feeds(model) if feeds is None else feeds
    ref = Session(IRGraph(model)).run(feeds)
    ir, _ = fuse(model, keys, **graph_kw)
    got = Session(ir).run(feeds)
    for r, g in zip(ref, got):
        assert r.shape == g.shape
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)
    return ir


def tp(x, y, perm, name):
    return helper.make_node("Transpose", [x], [y], name=name, perm=list(perm))


def sandwich(perm, op, ins=(), inits=(), x_shape=(1, 3, 8, 16), opset=13, **attrs):
    """x -> Transpose(perm) -> op -> Transpose(perm^-1) -> y."""
    nodes = [tp("x", "a", perm, "t0"), helper.make_node(op, ["a", *ins], ["b"], name="op", **attrs),
             tp("b", "y", inv(list(perm)), "t1")]
    return make_model(nodes, [("x", list(x_shape))], [("y", None)], list(inits), opset=opset)


def test_table_pairs_every_operator_type_with_the_transpose_rule():
    keys = list(swap.fuse_swap)
    first = keys.index("swap_transpose_slice")
    assert keys[first:first + 2] == ["swap_transpose_slice", "swap_slice_transpose"]
    assert keys[first:].index("swap_expand_transpose") == 62
    assert swap.fuse_swap["swap_transpose_mish"]["ops"] == ["Transpose", "exSoftGate"]
    assert swap.fuse_swap["swap_norm_transpose"]["ops"] == ["exStandardize", "Transpose"]
    assert "swap_transpose_expand" not in swap.fuse_swap


P = [0, 2, 3, 1]
# op, extra inputs, constants, attributes; every case must lose both Transposes.
MEET = {
    "relu": ("Relu", [], [], {}),
    "leakyrelu": ("LeakyRelu", [], [], {"alpha": 0.2}),
    "add_const": ("Add", ["k"], [init("k", rand(16, 3))], {}),
    "mul_scalar": ("Mul", ["k"], [init("k", np.array(1.5, np.float32))], {}),
    "prelu": ("PRelu", ["k"], [init("k", rand(1, 1, 3))], {}),
    "slice": ("Slice", ["st", "en", "ax"], [init("st", np.array([1], np.int64)), init("en", np.array([3], np.int64)),
                                           init("ax", np.array([-1], np.int64))], {}),
    "slice_default_axes": ("Slice", ["st", "en"], [init("st", np.array([0, 2], np.int64)),
                                                   init("en", np.array([1, 6], np.int64))], {}),
    "pad": ("Pad", ["pd"], [init("pd", np.array([0, 1, 2, 0, 0, 3, 0, 1], np.int64))], {}),
    "softmax": ("Softmax", [], [], {"axis": 3}),
    "softmax_negative_axis": ("Softmax", [], [], {"axis": -1}),
    "exsoftmax13": ("exSoftmax13", [], [], {"axis": 3}),
    "gather": ("Gather", ["ix"], [init("ix", np.array([2, 0], np.int64))], {"axis": 2}),
    "concat": ("Concat", ["k"], [init("k", rand(1, 8, 16, 5))], {"axis": 3}),
    "cast_to_float": ("Cast", [], [], {"to": 1}),
}


@pytest.mark.parametrize("case", MEET, ids=list(MEET))
def test_transposes_around_an_operator_meet_and_cancel(case):
    op, ins, inits, attrs = MEET[case]
    ir = run(sandwich(P, op, ins, inits, **attrs), KEYS + ["remove_invalid_transpose"])
    assert "Transpose" not in op_types(ir.model)


@pytest.mark.parametrize("perm", [[0, 2, 3, 1], [0, 1, 3, 2], [2, 1, 0, 3], [3, 1, 2, 0]])
@pytest.mark.parametrize("op", ["add_const", "pad", "gather", "concat_mid", "bn", "conv", "norm"])
def test_layout_operators_follow_any_perm_on_random_data(perm, op):
    """Perms x operators: the swap either cancels the pair or is refused; outputs hold either way."""
    x_shape = [2, 3, 4, 5]
    t_shape = [x_shape[i] for i in perm]
    if op == "add_const":
        m = sandwich(perm, "Add", ["k"], [init("k", rand(*t_shape[1:]))], x_shape=x_shape)
    elif op == "pad":
        m = sandwich(perm, "Pad", ["pd"], [init("pd", np.array([0, 1, 0, 2, 1, 0, 2, 0], np.int64))], x_shape=x_shape)
    elif op == "gather":
        m = sandwich(perm, "Gather", ["ix"], [init("ix", np.array([1, 0, 1], np.int64))], x_shape=x_shape, axis=3)
    elif op == "concat_mid":
        k0, k1 = t_shape.copy(), t_shape.copy()
        k0[1], k1[1] = 2, 1
        nodes = [tp("x", "a", perm, "t0"), helper.make_node("Concat", ["k0", "a", "k1"], ["b"], name="op", axis=1),
                 tp("b", "y", inv(perm), "t1")]
        m = make_model(nodes, [("x", x_shape)], [("y", None)], [init("k0", rand(*k0)), init("k1", rand(*k1))])
    elif op == "bn":
        c = t_shape[1]
        m = sandwich(perm, "BatchNormalization", ["s", "bias", "mu", "var"],
                     [init("s", rand(c)), init("bias", rand(c)), init("mu", rand(c)),
                      init("var", np.abs(rand(c)) + 0.5)], x_shape=x_shape)
    elif op == "conv":
        c = t_shape[1]
        m = sandwich(perm, "Conv", ["w"], [init("w", rand(c, c, 1, 1))], x_shape=x_shape)
    else:
        m = sandwich(perm, "exStandardize", ["s"], [init("s", rand(t_shape[3]))], x_shape=x_shape,
                     axes=[1, 2, 3], mode="layer", eps=1e-5)
    ir = run(m)
    ops = op_types(ir.model)
    # exStandardize over axes 1-3 needs the batch axis kept too
    refused = (op in ("bn", "conv") and perm[1] != 1) or (op == "norm" and perm[:2] != [0, 1])
    if refused:
        assert nodes_text(ir.model) == nodes_text(m)
    else:
        assert ops.count("Transpose") == 1  # merged into one (identity) Transpose


def test_int64_constants_beyond_2_to_53_move_unchanged():
    """The constants a swap lays out anew keep every bit: 64-bit integers a double cannot hold
    (INT64_MAX, 2^53 + 1) once came back rounded, INT64_MAX as INT64_MIN."""
    big = np.iinfo(np.int64).max
    k = np.arange(8 * 16 * 3, dtype=np.int64).reshape(1, 8, 16, 3)
    k[0, 0, 0] = [big, 2 ** 53 + 1, -(2 ** 53) - 1]
    nodes = [tp("x", "a", P, "t0"), helper.make_node("Add", ["a", "k"], ["b"], name="op"),
             tp("b", "y", inv(P), "t1")]
    model = make_model(nodes, [("x", [1, 3, 8, 16], 7)], [("y", None)], [init("k", k)])
    ir, _ = fuse(model, KEYS)
    assert op_types(ir.model) == ["Add", "Transpose"]  # the Add moved above the merged pair
    node = ir.model.graph.node[0]
    np.testing.assert_array_equal(ir.get_const(node.input[1]), k.transpose(inv(P)))


# The move that must not happen: x -> Transpose -> op -> y unchanged.
def single(perm, op, ins=(), inits=(), x_shape=(1, 3, 8, 16), opset=13, before=(), **attrs):
    nodes = [*before, tp("x", "a", perm, "t0"), helper.make_node(op, ["a", *ins], ["b"], name="op", **attrs),
             helper.make_node("Relu", ["b"], ["y"], name="relu")]
    return make_model(nodes, [("x", list(x_shape))], [("y", None)], list(inits), opset=opset)


REFUSE = {
    "softmax_below_opset13": single(P, "Softmax", opset=12, axis=3),
    "logsoftmax_below_opset13": single(P, "LogSoftmax", opset=12, axis=3),
    "softmax_new_axis_2": single(P, "Softmax", axis=1),
    "cast_to_float16_downwards": single(P, "Cast", to=10),
    "strided_1x1_conv_moving_hw": single([0, 1, 3, 2], "Conv", ["w"], [init("w", rand(4, 3, 1, 1))],
                                         strides=[2, 1], kernel_shape=[1, 1]),
    "padded_1x1_conv_moving_batch": single([2, 1, 0, 3], "Conv", ["w"], [init("w", rand(4, 8, 1, 1))],
                                           x_shape=(2, 8, 1, 16), pads=[1, 0, 1, 0], kernel_shape=[1, 1]),
    "3x3_conv": single([0, 1, 3, 2], "Conv", ["w"], [init("w", rand(4, 3, 3, 3))], pads=[1, 1, 1, 1]),
    "bn_moving_channels": single(P, "BatchNormalization", ["s", "bias", "mu", "var"],
                                 [init(n, np.ones(16, np.float32)) for n in ("s", "bias", "mu", "var")]),
    # statistics per activation (spatial 0, before opset 9) are laid out like the axes it moves
    "bn_statistics_per_activation": single([0, 1, 3, 2], "BatchNormalization", ["s", "bias", "mu", "var"],
                                           [init(n, rand(3, 8, 8) if n != "var" else np.abs(rand(3, 8, 8)) + 0.5)
                                            for n in ("s", "bias", "mu", "var")],
                                           x_shape=(1, 3, 8, 8), opset=7, spatial=0),
    "negative_pad": single(P, "Pad", ["pd"], [init("pd", np.array([0, 0, -1, 0, 0, 0, 0, 0], np.int64))]),
    "pad_with_axes": single(P, "Pad", ["pd", "", "pa"], [init("pd", np.array([1, 1], np.int64)),
                                                        init("pa", np.array([3], np.int64))], opset=18),
    "gather_scalar_index": single(P, "Gather", ["ix"], [init("ix", np.array(1, np.int64))], axis=3),
    "gather_2d_index": single(P, "Gather", ["ix"], [init("ix", np.array([[1, 0]], np.int64))], axis=3),
    "two_feature_inputs": make_model([tp("x", "a", P, "t0"), helper.make_node("Add", ["a", "z"], ["y"], name="op")],
                                     [("x", [1, 3, 8, 16]), ("z", [1, 8, 16, 3])], [("y", None)]),
    "exgate_moving_channels": single(P, "exGate", axis=1),
    "norm_moving_channels": single(P, "exStandardize", axes=[1], mode="layer", eps=1e-5),
    "constant_of_higher_rank": single(P, "Add", ["k"], [init("k", rand(1, 1, 8, 16, 3))]),
    "transpose_behind_a_transpose": single(P, "Relu", before=[tp("x0", "x", [0, 1, 2, 3], "t_pre")]),
    # below opset 10 the bounds are attributes: no starts input to read
    "slice_of_an_old_opset": single(P, "Slice", opset=9, starts=[0], ends=[4], axes=[3]),
}
REFUSE["transpose_behind_a_transpose"].graph.input[0].name = "x0"


@pytest.mark.parametrize("case", REFUSE, ids=list(REFUSE))
def test_moves_that_change_the_result_are_refused(case):
    model = REFUSE[case]
    ir, _ = fuse(model, KEYS)
    assert nodes_text(ir.model) == nodes_text(model)


@pytest.mark.parametrize("bad", [[0, 9, 1, 2], [0, -2, -1, 1], [0, 1, 1, 2]])
def test_a_neighbour_whose_perm_is_no_permutation_is_not_merged(bad):
    # its entries would index the moved perm: the merge read past it and wrote what it found
    model = sandwich(P, "Relu")
    model.graph.node[2].attribute[0].ints[:] = bad
    model.graph.output[0].CopyFrom(helper.make_tensor_value_info("y", 1, [1, 3, 8, 16]))
    ir, _ = fuse(model, KEYS)
    assert [list(n.attribute[0].ints) for n in ir.model.graph.node if n.name == "t1"] == [bad]


def test_an_unmarked_transpose_never_moves_up_and_a_marked_one_never_down():
    up = make_model([helper.make_node("Relu", ["x"], ["a"], name="op"), tp("a", "y", P, "t0")],
                    [("x", [1, 3, 8, 16])], [("y", None)])
    ir, _ = fuse(up, KEYS)
    assert op_types(ir.model) == ["Relu", "Transpose"]
    # a Transpose behind a fork is marked to move up towards it
    down = make_model([helper.make_node("Relu", ["x"], ["a"], name="r0"), tp("a", "b", P, "t0"),
                       helper.make_node("Relu", ["b"], ["y1"], name="r1"),
                       helper.make_node("Sigmoid", ["a"], ["y2"], name="s")],
                      [("x", [1, 3, 8, 16])], [("y1", None), ("y2", None)])
    ir, _ = fuse(down, KEYS)
    assert nodes_text(ir.model) == nodes_text(down)


def test_shared_constant_keeps_its_value_for_the_other_reader():
    k = rand(3, 1, 1)
    nodes = [tp("x", "a", [0, 3, 1, 2], "t0"), helper.make_node("Add", ["a", "k"], ["b"], name="op"),
             tp("b", "c", [0, 2, 3, 1], "t1"), helper.make_node("Add", ["z", "k"], ["d"], name="other")]
    model = make_model(nodes, [("x", [1, 8, 16, 3]), ("z", [1, 3, 2, 2])], [("c", None), ("d", None)],
                       [init("k", k)])
    ir = run(model)
    np.testing.assert_array_equal(ir.get_const("k"), k)
    assert op_types(ir.model).count("Transpose") == 1


def test_ping_ponging_transposes_reach_a_fixed_point():
    perms = [[0, 2, 3, 1], [0, 3, 1, 2], [0, 2, 3, 1], [0, 3, 1, 2], [0, 1, 3, 2], [0, 1, 3, 2]]
    ops = ["Relu", "Sigmoid", "Tanh", "Exp", "Relu", "Elu"]
    nodes, cur = [], "x"
    for i, (p, op) in enumerate(zip(perms, ops)):
        nodes += [tp(cur, f"t{i}_o", p, f"t{i}"), helper.make_node(op, [f"t{i}_o"], [f"o{i}"], name=f"op{i}")]
        cur = f"o{i}"
    nodes.append(helper.make_node("Identity", [cur], ["y"], name="out"))
    model = make_model(nodes, [("x", [1, 3, 4, 5])], [("y", None)])
    feeds = {"x": rand(1, 3, 4, 5) * 0.5}
    ir = run(model, KEYS + ["remove_invalid_transpose"], feeds=feeds)
    assert "Transpose" not in op_types(ir.model)


DOT_W = {"w": rand(1, 64, 1, 16)}


def dot_model(nodes, inputs, inits):
    return make_model(nodes, inputs, [("y", None)], inits)


def test_batch_exchanging_transpose_crosses_a_dot_product():
    # case 1: Transpose(3,1,2,0) on A moves behind as (1,0,2,3)
    m1 = dot_model([tp("x", "a", [3, 1, 2, 0], "t0"),
                    helper.make_node("exDotProduct", ["a", "w"], ["y"], name="dp", c_type="add")],
                   [("x", [4, 64, 1, 8])], [init("w", DOT_W["w"])])
    ir = run(m1)
    assert op_types(ir.model) == ["exDotProduct", "Transpose"]
    assert list(ir.model.graph.node[1].attribute[0].ints) == [1, 0, 2, 3]
    # the batch exchange on both sides cancels; the constant third input follows the output
    c = rand(2, 6, 1, 1)
    m3 = dot_model([tp("x", "a", [3, 1, 2, 0], "t_pre"),
                    helper.make_node("exDotProduct", ["a", "w", "c"], ["b"], name="dp", c_type="mul"),
                    tp("b", "y", [1, 0, 2, 3], "t0")],
                   [("x", [6, 32, 1, 2])], [init("w", rand(1, 32, 1, 10)), init("c", c)])
    ir = run(m3, KEYS + ["remove_invalid_transpose"])
    assert op_types(ir.model) == ["exDotProduct"]
    assert list(ir.get_const("c").shape) == [6, 2, 1, 1]


@pytest.mark.parametrize("perm,x_shape", [([0, 3, 2, 1], [4, 64, 1, 8]),  # exchanges no batch
                                          ([1, 0, 2, 3], [4, 64, 1, 8]),
                                          ([3, 1, 2, 0], [4, 64, 1, 8])])  # equal batches > 1
def test_dot_product_refuses_other_transposes(perm, x_shape):
    w = rand(1, 64, 1, 16) if perm != [3, 1, 2, 0] else rand(8, 64, 1, 16)
    model = dot_model([tp("x", "a", perm, "t0"),
                       helper.make_node("exDotProduct", ["a", "w"], ["b"], name="dp", c_type="add"),
                       helper.make_node("Relu", ["b"], ["y"], name="relu")],
                      [("x", x_shape)], [init("w", w)])
    ir, _ = fuse(model, KEYS)
    assert nodes_text(ir.model) == nodes_text(model)


def test_dot_product_with_a_batch_on_axis_2_keeps_its_transposes():
    # A [2, 2, 3, 4]: its axis 2 joins the product's batch, so the output's batch exchange is
    # no exchange of A's batch with its width
    model = dot_model([tp("x", "a", [0, 3, 1, 2], "t_pre"),
                       helper.make_node("exDotProduct", ["a", "w"], ["b"], name="dp"),
                       tp("b", "y", [1, 0, 2, 3], "t0")],
                      [("x", [2, 3, 4, 2])], [init("w", rand(1, 2, 1, 1))])
    ir, _ = fuse(model, KEYS)
    assert nodes_text(ir.model) == nodes_text(model)


def test_norm_over_axes_the_perm_moves_gets_the_mapped_axes():
    # axes [0, 1, 3] of the transposed tensor are axes [2, 1, 3] of x
    m = sandwich([2, 1, 0, 3], "exStandardize", ["s"], [init("s", rand(5))], x_shape=(2, 3, 4, 5),
                 axes=[0, 1, 3], mode="layer", eps=1e-5)
    ir = run(m, KEYS + ["remove_invalid_transpose"])
    norm = next(n for n in ir.model.graph.node if n.op_type == "exStandardize")
    assert op_types(ir.model) == ["exStandardize"]
    assert list(next(a for a in norm.attribute if a.name == "axes").ints) == [2, 1, 3]


def test_expand_takes_the_transpose_in_front_with_its_shape_permuted():
    nodes = [tp("x", "a", [0, 3, 1, 2], "t_pre"), helper.make_node("Expand", ["a", "s"], ["b"], name="ep"),
             tp("b", "y", P, "t0")]
    model = make_model(nodes, [("x", [1, 1, 1, 3])], [("y", None)], [init("s", np.array([1, 3, 8, 16], np.int64))])
    ir = run(model, KEYS + ["remove_invalid_transpose"])
    assert op_types(ir.model) == ["Expand"]
    assert list(ir.get_const("s")) == [1, 8, 16, 3]


def expand_cast(first, to, shape_from_cast=False):
    y = [("y", None, to)]
    if first == "Expand":
        nodes = [helper.make_node("Expand", ["x", "s"], ["m"], name="ep"),
                 helper.make_node("Cast", ["m"], ["y"], name="cast", to=to)]
        return make_model(nodes, [("x", [4, 1])], y, [init("s", np.array([4, 5], np.int64))])
    if shape_from_cast:
        nodes = [helper.make_node("Cast", ["s32"], ["s"], name="cast", to=7),
                 helper.make_node("Expand", ["x", "s"], ["y"], name="ep")]
        return make_model(nodes, [("x", [4, 1]), ("s32", [2], 6)], [("y", None)])
    nodes = [helper.make_node("Cast", ["x"], ["m"], name="cast", to=to),
             helper.make_node("Expand", ["m", "s"], ["y"], name="ep")]
    return make_model(nodes, [("x", [4, 1])], y, [init("s", np.array([4, 5], np.int64))])


@pytest.mark.parametrize("first,to,after", [("Expand", 1, ["Cast", "Expand"]), ("Expand", 10, None),
                                            ("Cast", 10, ["Expand", "Cast"]), ("Cast", 1, None)])
def test_expand_and_cast_exchange_towards_the_float_side(first, to, after):
    model = expand_cast(first, to)
    ir = run(model, ["swap_expand_cast", "swap_cast_expand"])
    assert op_types(ir.model) == (after or op_types(model))


def test_cast_feeding_the_expand_shape_stays():
    model = expand_cast("Cast", 7, shape_from_cast=True)
    ir, _ = fuse(model, ["swap_expand_cast", "swap_cast_expand"])
    assert nodes_text(ir.model) == nodes_text(model)


@pytest.mark.parametrize("case", ["relu", "add_const", "slice", "pad", "softmax", "gather", "concat", "norm"])
def test_full_rule_sets_clear_the_transposes_between_convolutions(case):
    """Conv -> Transpose -> op -> inverse Transpose -> Conv through every rule set."""
    import onnx
    if case == "norm":  # over the three non-batch axes, H and W exchanged
        m = sandwich([0, 1, 3, 2], "exStandardize", ["s"], [init("s", rand(8))], axes=[1, 2, 3], mode="layer",
                     eps=1e-5)
    else:
        op, ins, inits, attrs = MEET[case]
        m = sandwich(P, op, ins, inits, **attrs)
    # onnx infers no shape through our own operators; exStandardize keeps the 3 channels
    c_out = 3 if case == "norm" else \
        onnx.shape_inference.infer_shapes(m).graph.output[0].type.tensor_type.shape.dim[1].dim_value
    w0, w1 = init("w0", rand(3, 3, 1, 1)), init("w1", rand(4, c_out, 3, 3))
    conv_in = helper.make_node("Conv", ["x", "w0"], ["x0"], name="c0", kernel_shape=[1, 1])
    m.graph.node[0].input[0] = "x0"
    m.graph.node[-1].output[0] = "y0"
    m.graph.node.insert(0, conv_in)
    m.graph.node.append(helper.make_node("Conv", ["y0", "w1"], ["y"], name="c1", kernel_shape=[3, 3],
                                          pads=[1, 1, 1, 1]))
    m.graph.initializer.extend([w0, w1])
    feeds = random_feeds(m)
    ref = Session(IRGraph(m)).run(feeds)
    ir = IRGraph(m)
    ir.verbose = True
    from vexo.api import pass_driver as pd
    pd.GraphOptimizer(ir, None, None, None).fuse_ops({}, check_disable=True)
    assert "Transpose" not in op_types(ir.model)
    np.testing.assert_allclose(Session(ir).run(feeds)[0], ref[0], rtol=1e-4, atol=1e-4)


def qpar(name):
    return dict(name=name, dtype="int8", qtype="int8", qmethod="", min=[-1.0], max=[1.0], scale=[0.01],
                zero_point=[0])


@pytest.mark.parametrize("opt_level,tab,swapped", [(2, "full", False), (3, "full", True), (2, "empty", True),
                                                   (2, "no_entry", False), (2, "fake_convert", False)])
def test_quantised_graph_keeps_a_relu_the_compiler_fuses_into_its_conv(opt_level, tab, swapped):
    # Conv -> Relu -> Transpose marked to travel up. The guard asks the fusion table only, so a
    # Relu input without an entry (a tensor a rule has just made) or with a simulated conversion
    # is refused like a filed one.
    full = {n: qpar(n) for n in ("x", "a", "b", "y")}
    tables = {"full": full, "empty": {}, "no_entry": {n: qpar(n) for n in ("x", "b", "y")},
              "fake_convert": dict(full, a=dict(qpar("a"), fake_convert={"b": dict(
                  dtype="int16", qtype="int16", min=[-1.0], max=[1.0], scale=[1 / 32767], zero_point=[0])}))}
    model = make_model([helper.make_node("Conv", ["x", "w"], ["a"], name="pre"),
                        helper.make_node("Relu", ["a"], ["b"], name="relu"), tp("b", "y", P, "t")],
                       [("x", [1, 3, 8, 16])], [("y", None)], [init("w", np.ones([4, 3, 1, 1], np.float32))])
    ir = IRGraph(model, opt_level=opt_level)
    ir.node_swap_up = ["t"]
    nodes = {n.name: n for n in ir.model.graph.node}
    assert ir.can_fuse(nodes["pre"], nodes["relu"])
    before = ir.model.SerializeToString()
    res = swap.fuse_swap["swap_relu_transpose"]["proc"](ir, [nodes["relu"], nodes["t"]], tables[tab])
    assert (res != ([], [])) == swapped
    if not swapped:
        assert ir.model.SerializeToString() == before


CHAIN_KEYS = ["swap_transpose_relu", "swap_transpose_sigmoid"]


def relu_sigmoid_chain(n, perm=(0, 2, 3, 1), x_shape=(1, 3, 4, 5), elem=TensorProto.FLOAT, extra_out=None,
                       side_reader=None):
    """x -> Transpose(perm) -> a0 -> Relu -> a1 -> Sigmoid -> a2 ... -> a<n>. `extra_out` makes a
    chain tensor a graph output too, `side_reader` gives one a second reader (a Neg)."""
    nodes = [tp("x", "a0", perm, "t0")]
    for i in range(n):
        nodes.append(helper.make_node("Relu" if i % 2 == 0 else "Sigmoid", [f"a{i}"], [f"a{i + 1}"], name=f"n{i}"))
    outs = [(f"a{n}", None, elem)]
    if extra_out is not None:
        outs.append((f"a{extra_out}", None, elem))
    if side_reader is not None:
        nodes.append(helper.make_node("Neg", [f"a{side_reader}"], ["side"], name="side"))
        outs.append(("side", None, elem))
    return make_model(nodes, [("x", list(x_shape), elem)], outs, opset=13)


def fuse_checked(model, feeds):
    ref = run_ort(model, feeds)
    ir, _ = fuse(model, CHAIN_KEYS)
    assert [o.name for o in ir.model.graph.output] == [o.name for o in model.graph.output]
    assert len(ir.model.graph.node) <= len(model.graph.node)
    for r, g in zip(ref, run_ort(ir.model, feeds)):
        assert r.shape == g.shape and r.dtype == g.dtype
        np.testing.assert_allclose(g, r, rtol=1e-3, atol=1e-3)
    return ir.model


def test_a_transpose_goes_down_a_whole_chain_in_one_sweep(monkeypatch):
    # Each sweep ends in a rebuild that runs the model checker: a Transpose moved one place
    # per sweep would cost a check per place it passes.
    import onnx.checker
    checks = []
    real = onnx.checker.check_model
    monkeypatch.setattr(onnx.checker, "check_model", lambda *a, **k: (checks.append(1), real(*a, **k))[1])
    counts = {}
    for n in (4, 12):
        model = relu_sigmoid_chain(n)
        checks.clear()
        fused = fuse_checked(model, random_feeds(model))
        counts[n] = len(checks)
        assert op_types(fused) == ["Relu", "Sigmoid"] * (n // 2) + ["Transpose"]
        assert fused.graph.node[-1].output[0] == f"a{n}"
    assert counts[12] == counts[4]


# perm, input shape, element type, chain tensor that is also a graph output / read by a second node
CHAIN_CASES = {
    "rank3": ([2, 0, 1], (3, 4, 5), TensorProto.FLOAT, None, None),
    "rank4_fp16": ([0, 3, 1, 2], (2, 3, 4, 5), TensorProto.FLOAT16, None, None),
    "rank5": ([0, 4, 1, 3, 2], (1, 2, 3, 4, 5), TensorProto.FLOAT, None, None),
    "rank5_fp16": ([4, 3, 2, 1, 0], (2, 1, 3, 2, 4), TensorProto.FLOAT16, None, None),
    "mid_output": ([0, 2, 3, 1], (1, 3, 4, 5), TensorProto.FLOAT, 3, None),
    "mid_output_fp16": ([2, 0, 1], (3, 4, 5), TensorProto.FLOAT16, 2, None),
    "second_reader": ([0, 2, 3, 1], (1, 3, 4, 5), TensorProto.FLOAT, None, 2),
    "second_reader_rank5": ([0, 4, 1, 3, 2], (1, 2, 3, 4, 5), TensorProto.FLOAT, None, 4),
}


@pytest.mark.parametrize("case", CHAIN_CASES, ids=list(CHAIN_CASES))
def test_generated_chains_keep_their_outputs(case):
    perm, shape, elem, extra_out, side_reader = CHAIN_CASES[case]
    n = 6
    model = relu_sigmoid_chain(n, perm, shape, elem, extra_out, side_reader)
    fused = fuse_checked(model, random_feeds(model, seed=3))
    if extra_out is None and side_reader is None:
        assert op_types(fused)[-1] == "Transpose" and op_types(fused).count("Transpose") == 1


def test_a_chain_with_a_dynamic_dimension_keeps_its_outputs():
    model = relu_sigmoid_chain(6, [0, 2, 3, 1], ("N", 3, 4, 5))
    fuse_checked(model, {"x": RNG.standard_normal((2, 3, 4, 5)).astype(np.float32)})
