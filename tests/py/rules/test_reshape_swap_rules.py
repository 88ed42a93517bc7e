"""Reshapes moved across their neighbours until they meet another Reshape and merge with it;
moves that would change what the neighbour computes are refused and leave the graph as it was."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds
from rule_case import assert_same_outputs, check_every_set, check_rule, fuse, op_types
from vexo.api.rules import reduce, swap

# The Reshape-swap entries lead the table.
KEYS = list(swap.fuse_swap)[:58]


def rs(x, y, shape, name, shape_name=None):
    s = shape_name or name + "_s"
    return helper.make_node("Reshape", [x, s], [y], name=name), init(s, np.array(shape, np.int64))


def node(op, ins, name, **attrs):
    return helper.make_node(op, ins, [name + "_o"], name=name, **attrs)


def sandwich(x_shape, mid_shape, back_shape, op, ins, inits=(), opset=13, **attrs):
    """x -> Reshape(mid_shape) -> op -> Reshape(back_shape) -> Relu -> y."""
    r1, s1 = rs("x", "a", mid_shape, "r1")
    n = helper.make_node(op, ["a", *ins], ["b"], name="op", **attrs)
    r2, s2 = rs("b", "c", back_shape, "r2")
    return make_model([r1, n, r2, helper.make_node("Relu", ["c"], ["y"], name="relu")], [("x", x_shape)],
                      [("y", None)], [s1, s2, *inits], opset=opset)


def i64(name, v):
    return init(name, np.array(v, np.int64))


def identity_reshapes_only(model):
    from vexo.api.model_net import IRGraph
    ir = IRGraph(model)
    for n in model.graph.node:
        if n.op_type == "Reshape":
            assert ir.get_shape(n.input[0]) == ir.get_shape(n.output[0])


def test_table_pairs_every_operator_type_with_the_reshape_rule():
    keys = KEYS
    assert all("Reshape" in swap.fuse_swap[k]["ops"] and len(swap.fuse_swap[k]["ops"]) == 2 for k in keys)
    assert list(swap.fuse_swap)[58] == "swap_transpose_slice"
    assert keys[:4] == ["swap_reshape_add", "swap_add_reshape", "swap_reshape_sub", "swap_sub_reshape"]
    assert keys[-2:] == ["swap_reshape_norm", "swap_norm_reshape"] and len(keys) == 58
    assert swap.fuse_swap["swap_mish_reshape"]["ops"] == ["exSoftGate", "Reshape"]
    assert all(set(swap.fuse_swap[k]) == {"ops", "proc"} for k in keys)


MEET = {
    "mul_const": dict(x_shape=[1, 3, 8, 8], mid_shape=[1, 3, 64], back_shape=[1, 3, 8, 8], op="Mul", ins=["k"],
                      inits=[init("k", np.arange(3, dtype=np.float32).reshape(1, 3, 1) + 1)]),
    # a constant broadcast inside the merged axis is repeated: [6, 1] becomes [24]
    "mul_tiled_const": dict(x_shape=[24], mid_shape=[6, 4], back_shape=[24], op="Mul", ins=["k"],
                            inits=[init("k", np.arange(6, dtype=np.float32).reshape(6, 1))]),
    "softmax": dict(x_shape=[1, 3, 8, 8], mid_shape=[1, 3, 64], back_shape=[1, 3, 8, 8], op="Softmax", ins=[],
                    axis=1),
    "slice": dict(x_shape=[2, 3, 8], mid_shape=[6, 8], back_shape=[2, 3, 4], op="Slice", ins=["st", "en", "ax"],
                  inits=[i64("st", [1]), i64("en", [5]), i64("ax", [1])]),
    "gather_merged_axis": dict(x_shape=[6, 4], mid_shape=[2, 3, 4], back_shape=[4, 4], op="Gather", ins=["ix"],
                               inits=[i64("ix", [0, 2])], axis=1),
    # counted from the end: axis -2 is 1, index -3 is 0
    "gather_negative": dict(x_shape=[6, 4], mid_shape=[2, 3, 4], back_shape=[4, 4], op="Gather", ins=["ix"],
                            inits=[i64("ix", [-3, 2])], axis=-2),
    "pad": dict(x_shape=[1, 8, 6], mid_shape=[8, 6], back_shape=[1, 8, 8], op="Pad", ins=["pd"],
                inits=[i64("pd", [0, 1, 0, 1])]),
    # the channel axis stays where it is, so the statistics hold on either side
    "batchnorm": dict(x_shape=[1, 3, 8, 8], mid_shape=[1, 3, 64], back_shape=[1, 3, 8, 8], op="BatchNormalization",
                      ins=["sc", "bi", "mn", "vr"],
                      inits=[init(n, np.array(v, np.float32)) for n, v in
                             (("sc", [1.5, 0.5, 2.0]), ("bi", [0.1, -0.2, 0.3]), ("mn", [0.2, 0.0, -0.1]),
                              ("vr", [1.0, 2.0, 0.5]))]),
}


@pytest.mark.parametrize("case", MEET.values(), ids=MEET.keys())
def test_reshape_crosses_the_operator_and_meets_the_one_after_it(case):
    case = dict(case)
    op = case["op"]
    m = sandwich(case.pop("x_shape"), case.pop("mid_shape"), case.pop("back_shape"), case.pop("op"),
                 case.pop("ins"), case.pop("inits", ()), **case)
    fused = check_rule(m, KEYS, after_ops=[op, "Relu", "Reshape"], exact=True)
    identity_reshapes_only(fused)


REFUSED = {
    # the sliced axis is two axes on the far side
    "slice_merged_axis": dict(x_shape=[2, 3, 8], mid_shape=[6, 8], back_shape=[3, 8], op="Slice",
                              ins=["st", "en", "ax"], inits=[i64("st", [0]), i64("en", [3]), i64("ax", [0])]),
    # bounds held as attributes (opset below 10)
    "slice_attributes": dict(x_shape=[2, 3, 8], mid_shape=[6, 8], back_shape=[6, 4], op="Slice", ins=[], opset=9,
                             starts=[0], ends=[4], axes=[1]),
    "softmax_axis_spans_two": dict(x_shape=[1, 3, 8, 8], mid_shape=[1, 3, 64], back_shape=[1, 3, 8, 8],
                                   op="Softmax", ins=[], axis=2),
    "pad_merged_axis": dict(x_shape=[1, 4, 4], mid_shape=[1, 16], back_shape=[1, 18], op="Pad", ins=["pd"],
                            inits=[i64("pd", [0, 1, 0, 1])]),
    # the moved tensor is also the Pad's fill value: nothing would write it any more
    "pad_filled_with_the_moved_tensor": dict(x_shape=[1], mid_shape=[1, 1], back_shape=[1, 1], op="Pad",
                                             ins=["pd", "a"], inits=[i64("pd", [0, 0, 0, 0])]),
    # the constant broadcasts the output larger than the Reshape's side
    "add_broadcasting_batch": dict(x_shape=[1, 64], mid_shape=[1, 16, 4], back_shape=[2, 64], op="Add", ins=["k"],
                                   inits=[init("k", np.ones([2, 16, 4], np.float32))]),
    "gather_scalar_index": dict(x_shape=[6, 4], mid_shape=[2, 3, 4], back_shape=[2, 4], op="Gather", ins=["ix"],
                                inits=[i64("ix", 1)], axis=1),
    # statistics per activation (spatial 0, before opset 9) are laid out like the merged axes
    "batchnorm_statistics_per_activation": dict(
        x_shape=[1, 3, 2, 4], mid_shape=[1, 3, 8], back_shape=[1, 3, 2, 4], op="BatchNormalization",
        ins=["sc", "bi", "mn", "vr"], opset=7, spatial=0,
        inits=[init(n, np.full([3, 8], v, np.float32)) for n, v in (("sc", 1.5), ("bi", 0.1), ("mn", 0.2), ("vr", 2.0))]),
}


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_refused_moves_leave_the_graph_unchanged(case):
    case = dict(case)
    op = case["op"]
    m = sandwich(case.pop("x_shape"), case.pop("mid_shape"), case.pop("back_shape"), case.pop("op"),
                 case.pop("ins"), case.pop("inits", ()), **case)
    pair = [k for k, e in swap.fuse_swap.items() if op in e["ops"]]
    check_rule(m, pair, after_ops=None)


def test_a_move_declined_after_its_copy_was_written_under_shape_sets():
    # The Gather's copy takes its new axis before the move is declined (no Reshape to meet,
    # none marked to travel up); the Relu in front has the pass compare its readers, so the
    # firing's end goes over what it holds. The copy is freed by then.
    nodes = [helper.make_node("Relu", ["x"], ["a0"], name="r0"),
             helper.make_node("Gather", ["a0", "ix"], ["a"], name="g", axis=0),
             helper.make_node("Reshape", ["a", "s"], ["b"], name="r"),
             helper.make_node("Relu", ["b"], ["y"], name="u")]
    m = make_model(nodes, [("x", [6, "w"])], [("y", None)], [i64("ix", [0, 2, 4]), i64("s", [-1])])
    keys = ["remove_parallel_relu", "swap_reshape_gather", "swap_gather_reshape"]
    check_every_set(m, keys, [[6, 8], [6, 4]], ["Relu", "Gather", "Reshape", "Relu"])


def test_shared_shape_and_operand_constants_are_copied_not_rewritten():
    # two branches read the same Reshape shape and the same Mul constant; one moves
    r1, s1 = rs("x", "a", [1, 3, 64], "r1", "shp")
    r2, _ = rs("x", "a2", [1, 3, 64], "r2", "shp")
    k = init("k", np.arange(3, dtype=np.float32).reshape(1, 3, 1) + 1)
    mul = helper.make_node("Mul", ["a", "k"], ["b"], name="mul")
    r3, s3 = rs("b", "c", [1, 3, 8, 8], "r3")
    add = helper.make_node("Add", ["a2", "k"], ["y2"], name="add")
    m = make_model([r1, r2, mul, r3, add, helper.make_node("Relu", ["c"], ["y"], name="relu")],
                   [("x", [1, 3, 8, 8])], [("y", None), ("y2", None)], [s1, s3, k])
    ir, _ = fuse(m, ["swap_reshape_mul"])
    fused = ir.model
    assert op_types(fused).count("Reshape") == 2
    # the other branch still reads the original shape and constant values
    consts = {t.name: t for t in fused.graph.initializer}
    r2_new = next(n for n in fused.graph.node if n.name == "r2")
    add_new = next(n for n in fused.graph.node if n.name == "add")
    from onnx import numpy_helper
    assert numpy_helper.to_array(consts[r2_new.input[1]]).tolist() == [1, 3, 64]
    assert numpy_helper.to_array(consts[add_new.input[1]]).shape == (1, 3, 1)
    assert_same_outputs(m, fused, random_feeds(m), exact=True)


def test_a_reshape_between_two_operators_settles():
    # both directions of every pair are on: the Reshapes travel down, merge, and the merged one
    # (free to pass) does not come back up; the pass ends with the outputs unchanged
    r1, s1 = rs("s1_o", "a", [1, 3, 64], "r1")
    r2, s2 = rs("t2_o", "c", [1, 3, 8, 8], "r2")
    nodes = [node("Sigmoid", ["x"], "s1"), r1, node("Tanh", ["a"], "t1"), node("Relu", ["t1_o"], "t2"), r2,
             helper.make_node("Exp", ["c"], ["y"], name="e")]
    m = make_model(nodes, [("x", [1, 3, 8, 8])], [("y", None)], [s1, s2])
    keys = KEYS + list(reduce.fuse_reduce)
    # the merged Reshape, now the identity, is dropped by the no-op removal
    fused = check_rule(m, keys, after_ops=["Sigmoid", "Tanh", "Relu", "Exp"], exact=True)
    identity_reshapes_only(fused)


EXT = {
    # the gate's axis leads its group: it stays axis 1 and halves there
    "gate": (dict(x_shape=[2, 6, 5], mid_shape=[2, 30], back_shape=[2, 3, 5], op="exGate", ins=[], axis=1),
             {"axis": 1}),
    # one normalised axis of [1, 256, 1, 1] covers three of [1, 4, 8, 8]
    "standardize": (dict(x_shape=[1, 4, 8, 8], mid_shape=[1, 256, 1, 1], back_shape=[1, 4, 8, 8],
                         op="exStandardize", ins=["sc"], inits=[init("sc", np.ones([1, 256, 1, 1], np.float32))],
                         axes=[1]), {"axes": [1, 2, 3]}),
}


@pytest.mark.parametrize("case,attrs", EXT.values(), ids=EXT.keys())
def test_extended_operators_are_renumbered_for_the_far_side(case, attrs):
    case = dict(case)
    op = case["op"]
    m = sandwich(case.pop("x_shape"), case.pop("mid_shape"), case.pop("back_shape"), case.pop("op"),
                 case.pop("ins"), case.pop("inits", ()), **case)
    pair = [k for k, e in swap.fuse_swap.items() if e["ops"] == ["Reshape", op]]
    ir, _ = fuse(m, pair)
    fused = ir.model
    assert op_types(fused) == [op, "Reshape", "Relu"]
    n = fused.graph.node[0]
    got = {a.name: helper.get_attribute_value(a) for a in n.attribute}
    assert {k: (list(v) if isinstance(v, list) else v) for k, v in got.items() if k in attrs} == attrs
    identity_reshapes_only(fused)
    for name in n.input[1:]:
        c = next(t for t in fused.graph.initializer if t.name == name)
        assert list(c.dims) == [1, 4, 8, 8]


def test_a_reshape_below_a_fork_is_marked_up_and_does_not_travel_down():
    # the pass marks the chain below a tensor with two readers to travel up; the Reshape there,
    # no free one, cannot go up past the fork and does not go down either, while the same
    # Reshape after a plain chain travels down to the end
    def chain(fork):
        r1, s1 = rs("s_o", "a", [1, 3, 64], "r1")
        nodes = [node("Sigmoid", ["x"], "s"), r1, node("Tanh", ["a"], "t"),
                 helper.make_node("Exp", ["t_o"], ["y"], name="e")]
        outs = [("y", None)]
        if fork:
            nodes.append(helper.make_node("Relu", ["s_o"], ["y2"], name="q"))
            outs.append(("y2", None))
        return make_model(nodes, [("x", [1, 3, 8, 8])], outs, [s1])

    for fork, reader in ((True, "Tanh"), (False, None)):
        m = chain(fork)
        ir, _ = fuse(m, KEYS)
        fused = ir.model
        r = next(n for n in fused.graph.node if n.op_type == "Reshape")
        readers = [n.op_type for n in fused.graph.node if r.output[0] in n.input]
        assert readers == ([reader] if reader else [])
        assert_same_outputs(m, fused, random_feeds(m), exact=True)


def qpar(name):
    return dict(name=name, dtype="int8", qtype="int8", qmethod="", min=[-1.0], max=[1.0], scale=[0.01],
                zero_point=[0])


def quant_tables():
    """The tables of the compiler-fusion guard's cases: Relu input "a" filed, without an entry (a
    tensor a rule has just made), or marked for a simulated conversion, which the guard does not ask."""
    full = {n: qpar(n) for n in ("x", "a", "b", "y")}
    no_a = {n: qpar(n) for n in ("x", "b", "y")}
    cvt = dict(full, a=dict(qpar("a"), fake_convert={"b": dict(dtype="int16", qtype="int16", min=[-1.0], max=[1.0],
                                                               scale=[1 / 32767], zero_point=[0])}))
    return {"full": full, "no_entry": no_a, "fake_convert": cvt, "empty": {}}


@pytest.mark.parametrize("opt_level,tab,swapped", [(2, "full", False), (3, "full", True), (2, "empty", True),
                                                   (2, "no_entry", False), (2, "fake_convert", False)])
def test_quantised_graph_keeps_an_operator_the_compiler_fuses_into_its_producer(opt_level, tab, swapped):
    # Conv -> Relu -> Reshape marked to travel up: the Relu that the Conv takes in stays below it
    from vexo.api.model_net import IRGraph
    r, s = rs("b", "y", [1, 4, 64, 1], "r")
    model = make_model([helper.make_node("Conv", ["x", "w"], ["a"], name="pre"),
                        helper.make_node("Relu", ["a"], ["b"], name="relu"), r], [("x", [1, 3, 8, 8])],
                       [("y", None)], [s, init("w", np.ones([4, 3, 1, 1], np.float32))])
    ir = IRGraph(model, opt_level=opt_level)
    ir.node_swap_up = ["r"]
    nodes = {n.name: n for n in ir.model.graph.node}
    assert ir.can_fuse(nodes["pre"], nodes["relu"])
    before = ir.model.SerializeToString()
    table = quant_tables()[tab]
    res = swap.fuse_swap["swap_relu_reshape"]["proc"](ir, [nodes["relu"], nodes["r"]], table)
    assert (res != ([], [])) == swapped
    if not swapped:
        assert ir.model.SerializeToString() == before
