"""The generic two-operator swap `_p_swap_two_op`: each listed pair is exchanged with its
constants, axes or attributes carried over, giving the same outputs; every refusal leaves
the graph byte for byte as it was. No shipped table names the rule, so it is entered here
under a test key."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, random_feeds
from rule_case import fuse, nodes_text, op_types
from vexo.api import fuse_rules
from vexo.api.model_net import IRGraph
from vexo.api.rules import swap
from vexo.api.session import Session

KEY = "swap_two_op_under_test"
F32, I8, I32, I64 = TensorProto.FLOAT, TensorProto.INT8, TensorProto.INT32, TensorProto.INT64
RNG = np.random.default_rng(57)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def i64(name, v):
    return init(name, np.array(v, np.int64))


def pair(x_shape, first, second, inits=(), pre="Abs", after=None, extra=(), outs=(), x_type=F32, y_type=F32,
         opset=13, early=()):
    """x -> pre -> a -> first -> m -> second -> y (-> after). `first`/`second`:
    (op, extra inputs, attributes); `extra` more nodes, `outs` more graph outputs."""
    f_op, f_ins, f_attrs = first
    s_op, s_ins, s_attrs = second
    nodes = list(early) + ([helper.make_node(pre, ["x"], ["a"], name="pre")] if pre else [])
    a = "a" if pre else "x"
    nodes.append(helper.make_node(f_op, [a, *f_ins], ["m"], name="f", **f_attrs))
    nodes.append(helper.make_node(s_op, ["m", *s_ins], ["y"], name="s", **s_attrs))
    y = "y"
    if after:
        op, ins, attrs = after
        nodes.append(helper.make_node(op, ["y", *ins], ["z"], name="after", **attrs))
        y = "z"
    nodes += list(extra)
    return make_model(nodes, [("x", list(x_shape), x_type)], [(y, None, y_type), *outs], list(inits), opset=opset)


def rs(shape, name="shp"):
    return ("Reshape", [name], {}), i64(name, shape)


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def node_of(model, name):
    return next(n for n in model.graph.node if n.name == name)


def attr(node, name):
    return next(helper.get_attribute_value(a) for a in node.attribute if a.name == name)


def enter_rule(ops):
    fuse_rules.fuse_rules[KEY] = {"ops": list(ops), "proc": swap._p_swap_two_op}


@pytest.fixture
def entered():
    saved = dict(fuse_rules.fuse_rules)
    yield enter_rule
    fuse_rules.fuse_rules.clear()
    fuse_rules.fuse_rules.update(saved)


def feeds_of(model):
    feeds = random_feeds(model)
    return {k: (v * 3).astype(v.dtype) if v.dtype.kind == "f" else v for k, v in feeds.items()}


def shape_of(ir, name):
    return ir.get_shape(name)


# ---- pairs that are exchanged: (model, check of the result)

def reshape_relu():
    f, s = rs([1, 64, 64])
    return pair([1, 64, 8, 8], f, ("Relu", [], {}), [s])


def reshape_bn():
    f, s = rs([1, 6])
    stats = [init(n, rand(6) if n != "vr" else np.abs(rand(6)) + 0.5) for n in ("sc", "bi", "mn", "vr")]
    return pair([1, 6, 1, 1], f, ("BatchNormalization", ["sc", "bi", "mn", "vr"], {}), [s, *stats])


def reshape_add_broadcast():
    f, s = rs([1, 1, 8, 4])
    return pair([1, 8, 4, 1], f, ("Add", ["c"], {}), [s, init("c", rand(8, 1))])


def reshape_mul():
    f, s = rs([1, 1, 8, 4])
    return pair([1, 8, 4, 1], f, ("Mul", ["c"], {}), [s, init("c", rand(4))])


def reshape_add_higher_rank_const():
    f, s = rs([3, 16])
    return pair([1, 3, 16], f, ("Add", ["c"], {}), [s, init("c", rand(1, 3, 1))])


def reshape_prelu():
    f, s = rs([1, 1, 8, 4])
    return pair([1, 8, 4, 1], f, ("PRelu", ["sl"], {}), [s, init("sl", rand(8, 1))])


def reshape_softmax():
    f, s = rs([1, 1, 8, 4])
    return pair([1, 8, 4, 1], f, ("Softmax", [], {"axis": -1}), [s])


def reshape_gather():
    f, s = rs([1, 1, 8, 4])
    return pair([1, 8, 4, 1], f, ("Gather", ["ix"], {"axis": 3}), [s, i64("ix", [3, 0, 2])])


def reshape_slice():
    f, s = rs([1, 1, 8, 4])
    return pair([1, 8, 4, 1], f, ("Slice", ["st", "en", "ax"], {}),
                [s] + [init(k, np.array(v, np.int32)) for k, v in (("st", [1, 0]), ("en", [6, 3]), ("ax", [2, -1]))])


def reshape_pad():
    f, s = rs([3, 8, 8])
    return pair([1, 3, 8, 8], f, ("Pad", ["pd"], {}), [s, i64("pd", [0, 1, 1, 0, 1, 1])])


def reshape_transpose():
    f, s = rs([1, 4, 64])
    return pair([1, 4, 8, 8], f, ("Transpose", [], {"perm": [0, 2, 1]}), [s])


def reshape_tanh():
    f, s = rs([1, 8, 16])
    return pair([1, 8, 4, 4], f, ("Tanh", [], {}), [s])


def transpose_mul():
    return pair([1, 8, 4, 5], ("Transpose", [], {"perm": [0, 2, 3, 1]}), ("Mul", ["c"], {}), [init("c", rand(8))])


def transpose_add():
    return pair([1, 8, 4, 5], ("Transpose", [], {"perm": [0, 2, 3, 1]}), ("Add", ["c"], {}),
                [init("c", rand(1, 4, 5, 8))])


def transpose_mul_empty():
    # A constant of no elements is re-laid in its own dims, which its message holds no values for.
    return pair([1, 8, 4, 5], ("Transpose", [], {"perm": [0, 2, 3, 1]}), ("Mul", ["c"], {}),
                [init("c", np.zeros((0, 1, 1, 1), np.float32))])


def transpose_lpnorm():
    return pair([1, 8, 4, 5], ("Transpose", [], {"perm": [0, 2, 3, 1]}), ("LpNormalization", [], {}))


def transpose_gather():
    return pair([1, 8, 4, 5], ("Transpose", [], {"perm": [0, 2, 3, 1]}), ("Gather", ["ix"], {"axis": 2}),
                [i64("ix", [4, 1])])


def transpose_slice_ascending():
    return pair([1, 8, 4, 6], ("Transpose", [], {"perm": [0, 2, 3, 1]}), ("Slice", ["st", "en", "ax"], {}),
                [i64("st", [1, 2]), i64("en", [3, 5]), i64("ax", [1, 2])])


def transpose_slice_unordered():
    # axes [1, -1] map to [2, 1]: stored as [1, 2] with starts, ends and steps taken along
    return pair([1, 8, 4, 6], ("Transpose", [], {"perm": [0, 2, 3, 1]}), ("Slice", ["st", "en", "ax", "sp"], {}),
                [init("st", np.array([1, 6], np.int32)), init("en", np.array([4, 0], np.int32)),
                 init("ax", np.array([1, -1], np.int32)), init("sp", np.array([1, -2], np.int32))])


def transpose_slice_of_nothing():
    # a Slice of no axes: its empty axes constant is written again, as empty
    return pair([1, 8, 4, 6], ("Transpose", [], {"perm": [0, 2, 3, 1]}), ("Slice", ["st", "en", "ax"], {}),
                [i64("st", []), i64("en", []), i64("ax", [])])


def transpose_sigmoid():
    return pair([1, 8, 4, 5], ("Transpose", [], {"perm": [0, 3, 1, 2]}), ("Sigmoid", [], {}))


def reshape_cast():
    f, s = rs([1, 3, 16])
    return pair([1, 3, 4, 4], f, ("Cast", [], {"to": F32}), [s], x_type=I32)


def transpose_cast():
    return pair([1, 3, 4, 5], ("Transpose", [], {"perm": [0, 2, 3, 1]}), ("Cast", [], {"to": F32}), x_type=I32)


def expand_cast():
    return pair([1, 3, 1, 4], ("Expand", ["es"], {}), ("Cast", [], {"to": F32}), [i64("es", [1, 3, 2, 4])],
                x_type=I32)


def cast_reshape():
    _, s = rs([1, 2, 2, 4])
    return pair([1, 4, 4], ("Cast", [], {"to": I8}), ("Reshape", ["shp"], {}), [s], y_type=I8)


def cast_transpose():
    return pair([1, 3, 4, 5], ("Cast", [], {"to": I8}), ("Transpose", [], {"perm": [0, 2, 3, 1]}), y_type=I8)


def cast_expand():
    return pair([1, 3, 1, 4], ("Cast", [], {"to": I8}), ("Expand", ["es"], {}), [i64("es", [1, 3, 2, 4])], y_type=I8)


def gather_transpose():
    return pair([2, 3, 4, 5], ("Gather", ["ix"], {"axis": 2}), ("Transpose", [], {"perm": [0, 2, 1, 3]}),
                [i64("ix", [3, 0, 1, 1, 2, 0])])


def gather_reshape():
    _, s = rs([1, 8, 1, 5])
    return pair([1, 10, 5, 1], ("Gather", ["ix"], {"axis": 1}), ("Reshape", ["shp"], {}),
                [s, i64("ix", [9, 0, 1, 3, 2, 5, 4, 7])])


def gather_one_index_reshape():
    # the gathered axis left 1 long moves only among other axes of size 1
    _, s = rs([1, 1, 1, 5])
    return pair([1, 10, 5, 1], ("Gather", ["ix"], {"axis": 1}), ("Reshape", ["shp"], {}), [s, i64("ix", [3])])


def slice_transpose():
    sib = helper.make_node("Transpose", ["a"], ["t2"], name="sib", perm=[0, 2, 3, 1])
    return pair([1, 3, 8, 8], ("Slice", ["st", "en", "ax"], {}), ("Transpose", [], {"perm": [0, 2, 3, 1]}),
                [i64("st", [0]), i64("en", [4]), i64("ax", [2])], extra=[sib], outs=[("t2", None)])


def slice_reshape_sibling():
    _, s = rs([1, 3, 4])
    sib = helper.make_node("Reshape", ["a", "sib_s"], ["r2"], name="sib")
    return pair([2, 12], ("Slice", ["st", "en", "ax"], {}), ("Reshape", ["shp"], {}),
                [s, i64("st", [1]), i64("en", [2]), i64("ax", [0]), i64("sib_s", [2, 3, 4])], extra=[sib],
                outs=[("r2", None)])


def slice_reshape_producer():
    _, s = rs([1, 3, 4])
    model = pair([2, 3, 4], ("Slice", ["st", "en", "ax"], {}), ("Reshape", ["shp"], {}),
                 [s, i64("st", [0]), i64("en", [1]), i64("ax", [0]), i64("pre_s", [2, 12])], pre=None)
    # the producer of the Slice's input is a Reshape from [2, 3, 4]
    model.graph.node.insert(0, helper.make_node("Reshape", ["x", "pre_s"], ["a"], name="pre"))
    model.graph.node[1].input[0] = "a"
    return model


def softmax_transpose_dot():
    return pair([1, 4, 1, 6], ("Softmax", [], {"axis": 1}), ("Transpose", [], {"perm": [0, 3, 2, 1]}),
                [init("w", rand(1, 6, 1, 5))], after=("exDotProduct", ["w"], {}))


def mul_transpose_dot():
    model = pair([1, 6, 1, 4], ("Mul", ["k"], {}), ("Transpose", [], {"perm": [0, 3, 2, 1]}),
                 [init("k", np.array([0.125], np.float32)), init("w", rand(1, 6, 1, 5))], pre=None)
    model.graph.node.insert(0, helper.make_node("exDotProduct", ["x", "w"], ["a"], name="pre"))
    model.graph.node[1].input[0] = "a"
    return model


def check_reshape_relu(ir, model):
    assert shape_of(ir, "m_new") == [1, 64, 8, 8]
    assert list(consts(model)["shp"]) == [1, 64, 64]


SWAPS = {
    "reshape_relu": (reshape_relu, check_reshape_relu),
    "reshape_bn": (reshape_bn, lambda ir, m: shape_of(ir, "m_new") == [1, 6, 1, 1]),
    "reshape_add_broadcast": (reshape_add_broadcast, lambda ir, m: consts(m)["c"].shape == (8, 1, 1)),
    "reshape_mul": (reshape_mul, lambda ir, m: consts(m)["c"].shape == (4, 1)),
    "reshape_add_higher_rank_const": (reshape_add_higher_rank_const, lambda ir, m: consts(m)["c"].shape == (3, 1)),
    "reshape_prelu": (reshape_prelu, lambda ir, m: consts(m)["sl"].shape == (1, 8, 1, 1)),
    "reshape_softmax": (reshape_softmax, lambda ir, m: attr(node_of(m, "s"), "axis") == 2),
    "reshape_gather": (reshape_gather, lambda ir, m: attr(node_of(m, "s"), "axis") == 2
                       and shape_of(ir, "m_new") == [1, 8, 3, 1]),
    "reshape_slice": (reshape_slice, lambda ir, m: list(consts(m)["ax"]) == [1, 2] and consts(m)["ax"].dtype == np.int32),
    "reshape_pad": (reshape_pad, lambda ir, m: list(consts(m)["pd"]) == [0, 0, 1, 1, 0, 0, 1, 1]),
    "reshape_transpose": (reshape_transpose, lambda ir, m: attr(node_of(m, "s"), "perm") == [0, 2, 3, 1]),
    "reshape_tanh": (reshape_tanh, None),
    "transpose_mul": (transpose_mul, lambda ir, m: consts(m)["c"].shape == (1, 8, 1, 1)),
    "transpose_add": (transpose_add, lambda ir, m: consts(m)["c"].shape == (1, 8, 4, 5)),
    "transpose_mul_empty": (transpose_mul_empty, lambda ir, m: consts(m)["c"].shape == (0, 1, 1, 1)),
    "transpose_lpnorm": (transpose_lpnorm, lambda ir, m: attr(node_of(m, "s"), "axis") == 1),
    "transpose_gather": (transpose_gather, lambda ir, m: attr(node_of(m, "s"), "axis") == 3),
    "transpose_slice_ascending": (transpose_slice_ascending, lambda ir, m: list(consts(m)["ax"]) == [2, 3]),
    "transpose_slice_unordered": (transpose_slice_unordered, lambda ir, m: (
        list(consts(m)["ax"]), list(consts(m)["st"]), list(consts(m)["en"]), list(consts(m)["sp"]),
        consts(m)["st"].dtype) == ([1, 2], [6, 1], [0, 4], [-2, 1], np.int32)),
    "transpose_slice_of_nothing": (transpose_slice_of_nothing, lambda ir, m: consts(m)["ax"].shape == (0,)),
    "transpose_sigmoid": (transpose_sigmoid, None),
    "reshape_cast": (reshape_cast, None),
    "transpose_cast": (transpose_cast, None),
    "expand_cast": (expand_cast, None),
    "cast_reshape": (cast_reshape, None),
    "cast_transpose": (cast_transpose, None),
    "cast_expand": (cast_expand, None),
    "gather_transpose": (gather_transpose, lambda ir, m: attr(node_of(m, "f"), "axis") == 1
                         and attr(node_of(m, "s"), "perm") == [0, 2, 1, 3]),
    "gather_reshape": (gather_reshape, lambda ir, m: list(consts(m)["shp"]) == [1, 10, 1, 5]
                       and shape_of(ir, "m_new") == [1, 10, 1, 5]),
    "gather_one_index_reshape": (gather_one_index_reshape, lambda ir, m: list(consts(m)["shp"]) == [1, 10, 1, 5]),
    "slice_transpose": (slice_transpose, lambda ir, m: list(consts(m)["ax"]) == [1]),
    "slice_reshape_sibling": (slice_reshape_sibling, lambda ir, m: list(consts(m)["shp"]) == [2, 3, 4]),
    "slice_reshape_producer": (slice_reshape_producer, lambda ir, m: list(consts(m)["shp"]) == [2, 3, 4]),
    "softmax_transpose_dot": (softmax_transpose_dot, lambda ir, m: attr(node_of(m, "f"), "axis") == 3),
    "mul_transpose_dot": (mul_transpose_dot, None),
}


def run(ir, feeds):
    return Session(ir).run(feeds)


@pytest.mark.parametrize("case", SWAPS.values(), ids=SWAPS.keys())
def test_pair_is_exchanged_with_the_same_outputs(case, entered):
    make, check = case
    model = make()
    f, s = node_of(model, "f"), node_of(model, "s")
    entered([f.op_type, s.op_type])
    ir, _ = fuse(model, [KEY])
    fused = ir.model
    names = [n.name for n in fused.graph.node]
    assert names.index("s") < names.index("f")
    assert node_of(fused, "s").input[0] == f.input[0] and node_of(fused, "f").output[0] == s.output[0]
    if check:
        assert check(ir, fused) is not False
    feeds = feeds_of(model)
    for r, g in zip(run(IRGraph(model), feeds), run(ir, feeds)):
        assert r.dtype == g.dtype and r.shape == g.shape
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)
    # The direct call makes the same nodes, and a second run finds nothing more to do.
    direct = IRGraph(model)
    rm, add = swap._p_swap_two_op(direct, [node_of(direct.model, "f"), node_of(direct.model, "s")], {})
    assert [n.name for n in rm] == ["f", "s"] and [n.name for n in add] == ["s", "f"]
    assert [str(n) for n in add] == [str(node_of(fused, "s")), str(node_of(fused, "f"))]
    again, _ = fuse(fused, [KEY])
    assert nodes_text(again.model) == nodes_text(fused)


def test_gather_before_a_reshape_of_size_1_axes_keeps_the_data_wherever_it_fires(entered):
    # Every Reshape of mid that only moves its axes of size 1, behind a Gather of one or two
    # indices on each axis: the exchange, where made, gives the same outputs.
    import itertools
    entered(["Gather", "Reshape"])
    fired = 0
    for x_shape in ([10, 1, 5, 1], [1, 10, 5, 1], [3, 1, 1, 4], [1, 4, 1, 3], [2, 1, 3, 1]):
        for axis in range(4):
            for ix in ([x_shape[axis] - 1], [x_shape[axis] - 1, 0]):
                mid = list(x_shape)
                mid[axis] = len(ix)
                squeezed = [d for d in mid if d != 1]
                outs = {o for o in itertools.permutations(mid) if [d for d in o if d != 1] == squeezed} - {tuple(mid)}
                for out in sorted(outs):
                    f, shp = rs(list(out))
                    model = pair(x_shape, ("Gather", ["ix"], {"axis": axis}), f, [shp, i64("ix", ix)])
                    ir, _ = fuse(model, [KEY])
                    names = [n.name for n in ir.model.graph.node]
                    fired += names.index("s") < names.index("f")
                    feeds = feeds_of(model)
                    for r, g in zip(run(IRGraph(model), feeds), run(ir, feeds)):
                        np.testing.assert_array_equal(g, r, err_msg=f"{x_shape} axis {axis} {ix} -> {out}")
    assert fired > 10


# ---- refusals: the rule gives up and the graph stays byte for byte as it was

def tp(perm):
    return ("Transpose", [], {"perm": perm})


def slice_ins(st, en, ax=None):
    names = ["st", "en"] + (["ax"] if ax is not None else [])
    inits = [i64("st", st), i64("en", en)] + ([i64("ax", ax)] if ax is not None else [])
    return names, inits


def refuse_slice_reshape(x_shape, st, en, ax, target, sib_target):
    _, s = rs(target)
    sib = helper.make_node("Reshape", ["a", "sib_s"], ["r2"], name="sib")
    return pair(x_shape, ("Slice", ["st", "en", "ax"], {}), ("Reshape", ["shp"], {}),
                [s, i64("st", st), i64("en", en), i64("ax", ax), i64("sib_s", sib_target)], extra=[sib],
                outs=[("r2", None)])


def slice_reshape_size_1_axes():
    """Two sliced axes of size 1 that the Reshape after the Slice would both put at place 2
    of [3, 3, 1]; a Slice names each axis once."""
    model = pair([3, 3, 1], ("Slice", ["st", "en", "ax", "sp"], {}), ("Reshape", ["shp"], {}),
                 [i64("shp", [3, 3, 1]), i64("st", [0, -4]), i64("en", [1, -6]), i64("ax", [1, 2]),
                  i64("sp", [3, -1]), i64("pre_s", [-1, 1, 1])], pre=None, x_type=TensorProto.FLOAT16,
                 y_type=TensorProto.FLOAT16, opset=17)
    model.graph.node.insert(0, helper.make_node("Reshape", ["x", "pre_s"], ["a"], name="pre"))
    model.graph.node[1].input[0] = "a"
    return model


def declared(model, name, shape):
    """The model with `name` declared of `shape`: what the graph records for the output of a
    Transpose whose perm the shape inference cannot read."""
    model.graph.value_info.append(helper.make_tensor_value_info(name, F32, shape))
    return model


def mul_transpose_dot_with_output():
    model = mul_transpose_dot()
    model.graph.output.append(helper.make_tensor_value_info("a", F32, None))
    return model


REFUSALS = {
    # pairs the rule is not meant for
    "unlisted_add_sigmoid": lambda: pair([1, 4], ("Add", ["c"], {}), ("Sigmoid", [], {}), [init("c", rand(4))]),
    "unlisted_reshape_reducemean": lambda: pair([1, 4, 2, 2], rs([1, 4, 4])[0], ("ReduceMean", [], {"axes": [2]}),
                                                [rs([1, 4, 4])[1]]),
    # prologue
    "second_reads_mid_as_input_1": lambda: make_model(
        [helper.make_node("Abs", ["x"], ["a"], name="pre"), helper.make_node("Reshape", ["a", "shp"], ["m"], name="f"),
         helper.make_node("Add", ["c", "m"], ["y"], name="s")], [("x", [1, 8, 4, 1])], [("y", None)],
        [i64("shp", [1, 1, 8, 4]), init("c", rand(4))]),
    "input_has_no_producer": lambda: pair([1, 64, 8, 8], rs([1, 64, 64])[0], ("Relu", [], {}), [rs([1, 64, 64])[1]],
                                          pre=None),
    "mid_read_elsewhere": lambda: pair([1, 64, 8, 8], rs([1, 64, 64])[0], ("Relu", [], {}), [rs([1, 64, 64])[1]],
                                       extra=[helper.make_node("Neg", ["m"], ["n"], name="other")],
                                       outs=[("n", None)]),
    "reshape_3d_to_4d": lambda: pair([1, 64, 32], rs([1, 64, 1, 32])[0], ("Relu", [], {}), [rs([1, 64, 1, 32])[1]]),
    "five_dims_to_four": lambda: pair([1, 2, 3, 4, 5], tp([0, 1, 2, 3, 4]), ("ReduceMean", [], {})),
    # Reshape before an element-wise operator
    "reshape_moves_data": lambda: pair([1, 6, 4], rs([1, 4, 6])[0], ("Add", ["c"], {}),
                                       [rs([1, 4, 6])[1], init("c", rand(6))]),
    "bn_channel_is_another_axis": lambda: pair(
        [1, 3, 3, 1], rs([3, 3, 1])[0], ("BatchNormalization", ["sc", "bi", "mn", "vr"], {}),
        [rs([3, 3, 1])[1]] + [init(n, np.ones(3, np.float32)) for n in ("sc", "bi", "mn", "vr")]),
    # statistics per activation (spatial 0, before opset 9) are laid out like mid's axes
    "bn_statistics_per_activation": lambda: pair(
        [1, 6, 1, 1], rs([1, 6])[0], ("BatchNormalization", ["sc", "bi", "mn", "vr"], {"spatial": 0}),
        [rs([1, 6])[1]] + [init(n, np.ones(6, np.float32)) for n in ("sc", "bi", "mn", "vr")], opset=7),
    "bn_input_not_4d": lambda: pair([64, 1, 1], rs([64, 1])[0], ("BatchNormalization", ["sc", "bi", "mn", "vr"], {}),
                                    [rs([64, 1])[1]] + [init(n, np.ones(1, np.float32)) for n in ("sc", "bi", "mn", "vr")]),
    # a 1-D input is one channel to BatchNormalization: above the Reshape it would meet 8
    "bn_one_dim_of_one_channel": lambda: pair(
        [1, 8, 1, 1], rs([8])[0], ("BatchNormalization", ["sc", "bi", "mn", "vr"], {}),
        [rs([8])[1]] + [init(n, np.ones(1, np.float32)) for n in ("sc", "bi", "mn", "vr")]),
    "add_const_broadcasts_mid_larger": lambda: pair([8, 16], rs([8, 1, 16])[0], ("Add", ["c"], {}),
                                                    [rs([8, 1, 16])[1], init("c", rand(4, 1))]),
    "add_const_rank_above_both": lambda: pair([16], rs([1, 16])[0], ("Mul", ["c"], {}),
                                              [rs([1, 16])[1], init("c", rand(1, 16))]),
    "add_const_of_twice_the_rank": lambda: pair([1, 3, 16], rs([3, 16])[0], ("Add", ["c"], {}),
                                                [rs([3, 16])[1], init("c", rand(1, 1, 1, 1, 3, 16))]),
    "add_computed_operand": lambda: pair([1, 8, 4, 1], rs([1, 1, 8, 4])[0], ("Add", ["x2"], {}), [rs([1, 1, 8, 4])[1]],
                                         early=[helper.make_node("Neg", ["x"], ["x1"], name="n1"),
                                                helper.make_node("Reshape", ["x1", "shp"], ["x2"], name="n2")]),
    "prelu_computed_slope": lambda: pair([1, 8, 4, 1], rs([1, 1, 8, 4])[0], ("PRelu", ["sl"], {}), [rs([1, 1, 8, 4])[1]],
                                         early=[helper.make_node("Constant", [], ["y0"], name="n0",
                                                                 value=numpy_helper.from_array(rand(4), "v")),
                                                helper.make_node("Sigmoid", ["y0"], ["sl"], name="n1")]),
    "softmax_on_size_1_axis": lambda: pair([1, 8, 4, 1], rs([1, 1, 8, 4])[0], ("Softmax", [], {"axis": 1}),
                                           [rs([1, 1, 8, 4])[1]]),
    "gather_axis_1": lambda: pair([8, 1, 4], rs([1, 8, 4])[0], ("Gather", ["ix"], {"axis": 1}),
                                  [rs([1, 8, 4])[1], i64("ix", [0, 2])]),
    "gather_scalar_index": lambda: pair([1, 8, 4, 1], rs([1, 1, 8, 4])[0], ("Gather", ["ix"], {"axis": 2}),
                                        [rs([1, 1, 8, 4])[1], init("ix", np.array(3, np.int64))]),
    "slice_without_axes": lambda: pair([1, 8, 4, 1], rs([1, 1, 8, 4])[0], ("Slice", ["st", "en"], {}),
                                       [rs([1, 1, 8, 4])[1], i64("st", [0, 0, 1]), i64("en", [1, 1, 5])]),
    "slice_on_size_1_axis": lambda: pair([1, 8, 4, 1], rs([1, 1, 8, 4])[0], ("Slice", ["st", "en", "ax"], {}),
                                         [rs([1, 1, 8, 4])[1], i64("st", [0, 0]), i64("en", [2, 1]), i64("ax", [3, 1])]),
    "pad_negative": lambda: pair([1, 3, 8, 8], rs([3, 8, 8])[0], ("Pad", ["pd"], {}),
                                 [rs([3, 8, 8])[1], i64("pd", [0, 1, -1, 0, 1, 1])]),
    "pad_on_size_1_axis": lambda: pair([3, 8], rs([1, 3, 8])[0], ("Pad", ["pd"], {}),
                                       [rs([1, 3, 8])[1], i64("pd", [1, 0, 0, 0, 0, 0])]),
    # Reshape before a Transpose or an exDataConvert
    "transpose_read_by_transpose": lambda: pair([1, 4, 8, 8], rs([1, 4, 64])[0], tp([0, 2, 1]), [rs([1, 4, 64])[1]],
                                                after=tp([0, 2, 1])),
    "reshape_regroups_leading_axes": lambda: pair([1, 64, 4, 4], rs([2, 32, 4, 4])[0], tp([0, 1, 3, 2]),
                                                  [rs([2, 32, 4, 4])[1]]),
    "transpose_perm_of_3_axes": lambda: pair([8, 16, 4], rs([8, 64])[0], tp([1, 0]), [rs([8, 64])[1]]),
    "int_to_float_conversion": lambda: pair([1, 4, 8, 8], rs([1, 4, 4, 16])[0],
                                            ("exDataConvert", [], {"i_dtype": "int8", "o_dtype": "float32"}),
                                            [rs([1, 4, 4, 16])[1]]),
    # Transpose below Mul, Add, Gather or Slice
    "transpose_mul_computed": lambda: pair([1, 8, 4, 5], tp([0, 2, 3, 1]), ("Mul", ["m2"], {}),
                                           extra=[helper.make_node("Neg", ["m"], ["m2"], name="n1")]),
    "transpose_const_of_higher_rank": lambda: pair([3, 2], tp([1, 0]), ("Mul", ["c"], {}), [init("c", rand(1, 1, 2, 3))]),
    "transpose_gather_axis_0": lambda: pair([1, 8, 4, 5], tp([0, 2, 3, 1]), ("Gather", ["ix"], {}), [i64("ix", [0])]),
    "transpose_gather_scalar": lambda: pair([1, 8, 4, 5], tp([0, 2, 3, 1]), ("Gather", ["ix"], {"axis": 2}),
                                            [init("ix", np.array(1, np.int64))]),
    # a perm naming no axis of the input would name the moved Gather's axis
    "transpose_gather_perm_out_of_range": lambda: declared(
        pair([1, 8, 4, 5], tp([0, 9, 3, 1]), ("Gather", ["ix"], {"axis": 1}), [i64("ix", [0])]), "m", [1, 4, 5, 8]),
    "transpose_gather_perm_negative": lambda: declared(
        pair([1, 8, 4, 5], tp([0, -2, -1, 1]), ("Gather", ["ix"], {"axis": 2}), [i64("ix", [0])]), "m", [1, 4, 5, 8]),
    "transpose_slice_without_axes": lambda: pair([1, 8, 4, 6], tp([0, 2, 3, 1]), ("Slice", ["st", "en"], {}),
                                                 [i64("st", [0]), i64("en", [1])]),
    "float_to_int_conversion_then_reshape": lambda: pair(
        [1, 4, 8, 8], ("exDataConvert", [], {"i_dtype": "float32", "o_dtype": "int8"}), ("Reshape", ["shp"], {}),
        [rs([1, 4, 4, 16])[1]]),
    # Cast moves
    "reshape_3d_before_cast": lambda: pair([1, 196, 8], rs([196, 8])[0], ("Cast", [], {"to": F32}), [rs([196, 8])[1]],
                                           x_type=I32),
    "cast_to_float16_after_expand": lambda: pair([1, 3, 1, 4], ("Expand", ["es"], {}),
                                                 ("Cast", [], {"to": TensorProto.FLOAT16}), [i64("es", [1, 3, 2, 4])],
                                                 y_type=TensorProto.FLOAT16),
    "cast_to_float_before_transpose": lambda: pair([1, 3, 4, 5], ("Cast", [], {"to": F32}), tp([0, 2, 3, 1]),
                                                   x_type=I32),
    "cast_before_reshape_to_2d": lambda: pair([1, 4, 4], ("Cast", [], {"to": TensorProto.INT64}),
                                              ("Reshape", ["shp"], {}), [rs([2, 8])[1]], y_type=TensorProto.INT64),
    # Gather before a Reshape or Transpose
    "gather_axis_not_moved_to_1": lambda: pair([2, 3, 4, 5], ("Gather", ["ix"], {"axis": 1}), tp([0, 2, 1, 3]),
                                               [i64("ix", [0, 1])]),
    "gather_transpose_perm_out_of_range": lambda: pair([2, 3, 4, 5], ("Gather", ["ix"], {"axis": 2}),
                                                       tp([0, 2, 9, 1]), [i64("ix", [0, 1])]),
    "gather_rank_1_transpose": lambda: pair([6], ("Gather", ["ix"], {}), tp([0]), [i64("ix", [0, 1])]),
    "gather_2d_indices": lambda: pair([2, 3, 4], ("Gather", ["ix"], {"axis": 1}), tp([0, 1, 2, 3]),
                                      [i64("ix", [[0], [1]])]),
    # a single index leaves axis 0 1 long in mid; on inp it is 10 long and would cross the 5
    "gather_one_index_reshape_moves_the_axis": lambda: pair([10, 1, 5, 1], ("Gather", ["ix"], {}),
                                                            ("Reshape", ["shp"], {}), [rs([5, 1, 1, 1])[1], i64("ix", [3])]),
    "gather_reshape_same_shape": lambda: pair([1, 10, 5, 1], ("Gather", ["ix"], {"axis": 1}), ("Reshape", ["shp"], {}),
                                              [rs([1, 2, 5, 1])[1], i64("ix", [0, 1])]),
    # Slice before a Transpose or Reshape
    "slice_transpose_no_sibling": lambda: pair([1, 3, 8, 8], ("Slice", ["st", "en", "ax"], {}), tp([0, 2, 3, 1]),
                                               [i64("st", [0]), i64("en", [4]), i64("ax", [2])]),
    "slice_transpose_other_perm": lambda: pair(
        [1, 3, 8, 8], ("Slice", ["st", "en", "ax"], {}), tp([0, 2, 3, 1]),
        [i64("st", [0]), i64("en", [4]), i64("ax", [2])],
        extra=[helper.make_node("Transpose", ["a"], ["t2"], name="sib", perm=[0, 3, 1, 2])], outs=[("t2", None)]),
    "slice_transpose_without_axes": lambda: pair(
        [1, 3, 8, 8], ("Slice", ["st", "en"], {}), tp([0, 2, 3, 1]), [i64("st", [0]), i64("en", [1])],
        extra=[helper.make_node("Transpose", ["a"], ["t2"], name="sib", perm=[0, 2, 3, 1])], outs=[("t2", None)]),
    "slice_reshape_merged_axis": lambda: refuse_slice_reshape([2, 6, 4], [0], [3], [1], [2, 12], [2, 24]),
    # the sliced axis lands elsewhere: the sibling's target agrees only without the
    # Slice's own positions, and reshaping first would slice other elements
    "slice_reshape_axis_moves": lambda: refuse_slice_reshape([1, 2, 6, 4], [0], [3], [2], [2, 3, 4], [2, 3, 8]),
    "slice_reshape_size_1_axes_meet": slice_reshape_size_1_axes,
    "slice_reshape_sibling_computed_target": lambda: make_model(
        [helper.make_node("Abs", ["x"], ["a"], name="pre"),
         helper.make_node("Slice", ["a", "st", "en", "ax"], ["m"], name="f"),
         helper.make_node("Reshape", ["m", "shp"], ["y"], name="s"),
         helper.make_node("Reshape", ["a", "t"], ["r2"], name="sib")],
        [("x", [2, 12]), ("t", [3], TensorProto.INT64)], [("y", None), ("r2", None)],
        [i64("shp", [1, 3, 4]), i64("st", [0]), i64("en", [1]), i64("ax", [0])]),
    # the sibling's 0 keeps a size; the Reshape after the Slice would read it as a literal 0
    "slice_reshape_sibling_zero_under_allowzero": lambda: pair(
        [2, 12], ("Slice", ["st", "en", "ax"], {}), ("Reshape", ["shp"], {"allowzero": 1}),
        [rs([1, 3, 4])[1], i64("st", [1]), i64("en", [2]), i64("ax", [0]), i64("sib_s", [0, 3, 4])],
        extra=[helper.make_node("Reshape", ["a", "sib_s"], ["r2"], name="sib")], outs=[("r2", None)], opset=14),
    "slice_reshape_no_reshape_beside": lambda: pair([2, 12], ("Slice", ["st", "en", "ax"], {}),
                                                    ("Reshape", ["shp"], {}),
                                                    [rs([1, 3, 4])[1], i64("st", [0]), i64("en", [1]), i64("ax", [0])]),
    # softmax and Mul before a Transpose into exDotProduct
    "softmax_axis_minus_1": lambda: pair([1, 4, 1, 6], ("Softmax", [], {"axis": -1}), tp([0, 3, 2, 1]),
                                         [init("w", rand(1, 6, 1, 5))], after=("exDotProduct", ["w"], {})),
    "softmax_opset_12": lambda: pair([1, 4, 1, 6], ("Softmax", [], {"axis": 1}), tp([0, 3, 2, 1]),
                                     [init("w", rand(1, 6, 1, 5))], after=("exDotProduct", ["w"], {}), opset=12),
    "softmax_not_into_dot": lambda: pair([1, 4, 1, 6], ("Softmax", [], {"axis": 1}), tp([0, 3, 2, 1]),
                                         after=("Relu", [], {})),
    "softmax_other_perm": lambda: pair([1, 4, 1, 6], ("Softmax", [], {"axis": 1}), tp([0, 2, 3, 1]),
                                       [init("w", rand(1, 1, 6, 5))], after=("exDotProduct", ["w"], {})),
    "softmax_transpose_read_twice": lambda: pair(
        [1, 4, 1, 6], ("Softmax", [], {"axis": 1}), tp([0, 3, 2, 1]), [init("w", rand(1, 6, 1, 5))],
        after=("exDotProduct", ["w"], {}),
        extra=[helper.make_node("exDotProduct", ["y", "w"], ["z2"], name="dp2")], outs=[("z2", None)]),
    "mul_after_dot_that_is_an_output": lambda: renamed(mul_transpose_dot_with_output(), {}),
    "mul_not_one_value": lambda: pair([1, 6, 1, 4], ("Mul", ["k"], {}), tp([0, 3, 2, 1]), [init("k", rand(4))]),
    "mul_not_after_dot": lambda: pair([1, 6, 1, 4], ("Mul", ["k"], {}), tp([0, 3, 2, 1]),
                                      [init("k", np.array([0.5], np.float32))]),
    # the second node reads the middle tensor in another slot as well
    "clip_bounded_by_its_own_input": lambda: pair([1, 1, 1, 1], tp([0, 2, 3, 1]), ("Clip", ["m", "m"], {})),
    "expand_to_its_own_values": lambda: pair([1], ("Cast", [], {"to": I64}), ("Expand", ["m"], {}), y_type=I64),
}


@pytest.mark.parametrize("make", REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_pair_leaves_the_graph_unchanged(make):
    ir = IRGraph(make())
    before = ir.model.SerializeToString()
    nodes = [node_of(ir.model, "f"), node_of(ir.model, "s")]
    assert swap._p_swap_two_op(ir, nodes, {}) == ([], [])
    assert ir.model.SerializeToString() == before


# ---- the frame

def direct(model, tab=None, **graph_kw):
    ir = IRGraph(model, **graph_kw)
    before = ir.model.SerializeToString()
    res = swap._p_swap_two_op(ir, [node_of(ir.model, "f"), node_of(ir.model, "s")], {} if tab is None else tab)
    return ir, res, before


def renamed(model, names):
    for n in model.graph.node:
        n.input[:] = [names.get(i, i) for i in n.input]
        n.output[:] = [names.get(o, o) for o in n.output]
    for v in model.graph.output:
        v.name = names.get(v.name, v.name)
    return model


@pytest.mark.parametrize("names,mid_new", [
    ({"m": "t", "a": "t_new"}, "t_new1"),
    ({"m": "t", "a": "t_new", "y": "t_new1"}, "t_new2"),
    # a tensor beside the pair bears the first candidate
    ({"m": "t", "n": "t_new"}, "t_new1"),
])
def test_new_middle_tensor_takes_a_name_no_tensor_bears(names, mid_new):
    f, s = rs([1, 64, 64])
    model = renamed(pair([1, 64, 8, 8], f, ("Relu", [], {}), [s],
                         extra=[helper.make_node("Neg", ["a"], ["n"], name="other")], outs=[("n", None)]), names)
    _, (rm, add), _ = direct(model)
    assert add[0].output[0] == mid_new and add[1].input[0] == mid_new


def test_transpose_before_relu_records_the_input_shape_for_the_new_middle_tensor():
    ir, (rm, add), _ = direct(pair([1, 8, 4, 5], tp([0, 2, 3, 1]), ("Relu", [], {})))
    assert [n.op_type for n in add] == ["Relu", "Transpose"]
    vi = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim] for v in ir.model.graph.value_info}
    assert vi["m_new"] == [1, 8, 4, 5]


def test_reshape_marked_to_move_up_stays():
    f, s = rs([1, 64, 64])
    ir = IRGraph(pair([1, 64, 8, 8], f, ("Relu", [], {}), [s]))
    ir.node_swap_up = ["f"]
    before = ir.model.SerializeToString()
    assert swap._p_swap_two_op(ir, [node_of(ir.model, "f"), node_of(ir.model, "s")], {}) == ([], [])
    assert ir.model.SerializeToString() == before


def qpar(name):
    return dict(name=name, dtype="int8", qtype="int8", qmethod="", min=[-1.0], max=[1.0], scale=[0.01],
                zero_point=[0])


@pytest.mark.parametrize("opt_level,tab,swapped", [(2, True, False), (3, True, True), (2, False, True)])
def test_quantised_graph_keeps_a_pair_the_compiler_fuses_into_the_producer(opt_level, tab, swapped):
    f, s = rs([1, 4, 64])
    model = pair([1, 3, 8, 8], f, ("Relu", [], {}), [s, init("w", rand(4, 3, 1, 1))], pre=None)
    model.graph.node.insert(0, helper.make_node("Conv", ["x", "w"], ["a"], name="pre"))
    model.graph.node[1].input[0] = "a"
    ir, res, before = direct(model, {n: qpar(n) for n in ("x", "a", "m", "y")} if tab else {}, opt_level=opt_level)
    assert ir.can_fuse(node_of(ir.model, "pre"), node_of(ir.model, "s"))
    assert (res != ([], [])) == swapped
    if not swapped:
        assert ir.model.SerializeToString() == before


def test_prelu_slope_that_does_not_broadcast_is_an_error():
    f, s = rs([8, 1, 16])
    ir = IRGraph(pair([8, 16], f, ("PRelu", ["sl"], {}), [s, init("sl", rand(4, 1))]))
    before = ir.model.SerializeToString()
    with pytest.raises(ValueError, match=r"sl: set shape = \[1, 1\] fail, ori_shape = \[4, 1\]"):
        swap._p_swap_two_op(ir, [node_of(ir.model, "f"), node_of(ir.model, "s")], {})
    assert ir.model.SerializeToString() == before


def test_shared_constants_are_copied_for_the_moved_nodes(entered):
    # the Mul's constant and the Reshape's target are read by other nodes as well
    f, shp = rs([1, 8, 20])
    model = pair([1, 8, 4, 5], tp([0, 2, 3, 1]), ("Mul", ["c"], {}), [init("c", rand(8))],
                 extra=[helper.make_node("Mul", ["y", "c"], ["o2"], name="other")], outs=[("o2", None)])
    f2, _ = rs([1, 8, 20])
    model2 = pair([1, 8, 4, 5], f2, ("Relu", [], {}), [shp],
                  extra=[helper.make_node("Reshape", ["x", "shp"], ["o2"], name="other")], outs=[("o2", None)])
    for m in (model, model2):
        f_op, s_op = node_of(m, "f").op_type, node_of(m, "s").op_type
        entered([f_op, s_op])
        ir, _ = fuse(m, [KEY])
        other = node_of(ir.model, "other")
        assert other.input[1] in consts(m) and np.array_equal(consts(ir.model)[other.input[1]], consts(m)[other.input[1]])
        moved = node_of(ir.model, "s" if s_op == "Mul" else "f")
        assert moved.input[1] != other.input[1]
        feeds = feeds_of(m)
        for r, g in zip(run(IRGraph(m), feeds), run(ir, feeds)):
            np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)


def test_expanded_permutation_that_misses_the_input_rank_is_an_error_not_a_crash():
    f, s = rs([6, 4])
    ir = IRGraph(pair([2, 3, 4], f, tp([1, 0]), [s]))
    ir.set_attr(node_of(ir.model, "s"), "perm", [0, 0])  # no permutation: both axes of inp twice
    before = ir.model.SerializeToString()
    with pytest.raises(ValueError, match=r"has the permutation \[0, 1, 0, 1\] for an input of shape \[2, 3, 4\]"):
        swap._p_swap_two_op(ir, [node_of(ir.model, "f"), node_of(ir.model, "s")], {})
    assert ir.model.SerializeToString() == before
