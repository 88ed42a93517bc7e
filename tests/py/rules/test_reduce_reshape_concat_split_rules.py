"""Reshapes moved to the other side of a Concat or a Split, reached by name (no table lists
them): the Reshapes in front of a Concat become one node behind it, a Reshape behind a Concat
folds into the Reshapes that feed it, the Reshapes behind a Split become one node in front."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule, nodes_text
from vexo.api import fuse_rules
from vexo.api.model_net import IRGraph
from vexo.api.rules import reduce

n = helper.make_node


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


@pytest.fixture
def entered():
    """Enters a rule under its own name in the fusion set; the set is restored afterwards."""
    saved = dict(fuse_rules.fuse_rules)

    def enter(ops, proc):
        fuse_rules.fuse_rules[proc.key] = {"ops": list(ops), "proc": proc}
        return [proc.key]
    yield enter
    fuse_rules.fuse_rules.clear()
    fuse_rules.fuse_rules.update(saved)


def reshapes_into_concat(ins, targets, axis, out_is_mid=False, extra_reader=False):
    nodes, inits, outs = [], [], [("y", None)]
    for i, t in enumerate(targets):
        inits.append(init(f"s{i}", np.array(t, np.int64)))
        nodes.append(n("Reshape", [f"x{i}", f"s{i}"], [f"r{i}"], name=f"rs{i}"))
    nodes.append(n("Concat", [f"r{i}" for i in range(len(targets))], ["y"], name="cat", axis=axis))
    if out_is_mid:
        outs.append(("r0", None))
    if extra_reader:
        nodes.insert(1, n("Neg", ["r0"], ["z"], name="neg"))
        outs.append(("z", None))
    return make_model(nodes, [(f"x{i}", list(s)) for i, s in enumerate(ins)], outs, inits)


# ---- Reshapes in front of a Concat

@pytest.mark.parametrize("ins,targets,axis,graph_kw,after,new_axis", [
    # direct: the Reshapes regroup the dims either side of the joined axis
    ([[1, 2, 3, 4], [1, 2, 5, 4]], [[2, 3, 4], [2, 5, 4]], 1, {}, "Reshape", 2),
    ([[1, 2, 3, 4], [1, 2, 5, 4]], [[2, 3, 4], [2, 5, 4]], -2, {}, "Reshape", 2),
    # the Reshapes only move a 1: a Transpose restores the layout
    ([[1, 3, 4], [1, 3, 4]], [[3, 1, 4], [3, 1, 4]], 1, {}, "Transpose", 0),
    # channel axis: a third of the inputs may be unaligned
    ([[1, 16, 4, 1], [1, 32, 4, 1], [1, 24, 4, 1]], [[1, 16, 4], [1, 32, 4], [1, 24, 4]], 1, {"npu_target": "v2"},
     "Reshape", 1),
    ([[1, 16, 4, 1], [1, 32, 4, 1], [1, 24, 4, 1]], [[1, 16, 4], [1, 32, 4], [1, 24, 4]], 1, {}, "Reshape", 1),
])
def test_reshapes_in_front_of_a_concat_become_one_node_behind_it(entered, ins, targets, axis, graph_kw, after,
                                                                 new_axis):
    keys = entered(["Concat"], reduce._p_remove_reshape_before_concat)
    fused = check_rule(reshapes_into_concat(ins, targets, axis), keys, ["Concat", after], exact=True, **graph_kw)
    onnx.checker.check_model(fused)
    cat, back = fused.graph.node
    assert list(cat.input) == [f"x{i}" for i in range(len(ins))] and cat.attribute[0].i == new_axis
    assert cat.output[0] == "y_before_reshape" and list(back.input[:1]) == ["y_before_reshape"]
    assert back.output[0] == "y"


def test_reshapes_in_front_of_a_concat_with_a_target_fed_at_run_time_stay(entered):
    keys = entered(["Concat"], reduce._p_remove_reshape_before_concat)
    model = reshapes_into_concat([[1, 2, 3, 4], [1, 2, 5, 4]], [[2, 3, 4], [2, 5, 4]], 1)
    model.graph.initializer.remove(next(t for t in model.graph.initializer if t.name == "s0"))
    model.graph.input.append(helper.make_tensor_value_info("s0", onnx.TensorProto.INT64, [3]))
    model.graph.value_info.append(helper.make_tensor_value_info("r0", onnx.TensorProto.FLOAT, [2, 3, 4]))
    model = onnx.shape_inference.infer_shapes(model)
    feeds = {"x0": np.ones([1, 2, 3, 4], np.float32), "x1": np.ones([1, 2, 5, 4], np.float32),
             "s0": np.array([2, 3, 4], np.int64)}
    # the nodes stay as they were (the pass may list them in another order)
    fused = check_rule(model, keys, ["Reshape", "Reshape", "Concat"], feeds=feeds)
    assert sorted(nodes_text(fused)) == sorted(nodes_text(model))


@pytest.mark.parametrize("ins,targets,axis,kw,graph_kw", [
    ([[1, 16, 4, 1], [1, 8, 4, 1]], [[1, 16, 4], [1, 8, 4]], 1, {}, {"npu_target": "v2"}),  # one of two unaligned
    ([[1, 8, 16], [1, 8, 16]], [[1, 8, 4, 4], [1, 8, 4, 4]], 1, {}, {}),             # 3-D into a 4-D Reshape
    ([[1, 2, 3, 4], [2, 3, 1, 4]], [[2, 3, 4], [2, 3, 4]], 1, {}, {}),               # different input axes
    ([[1, 2, 3, 4], [1, 2, 5, 4]], [[2, 3, 4], [2, 5, 4]], 1, {"out_is_mid": True}, {}),
    ([[1, 2, 3, 4], [1, 2, 5, 4]], [[2, 3, 4], [2, 5, 4]], 1, {"extra_reader": True}, {}),
    ([[1, 2, 3, 4]], [[2, 3, 4]], 1, {}, {}),                                        # one input
    ([[1, 2, 3, 4], [1, 2, 5, 4]], [[2, 3, 4], [2, 5, 4]], 3, {}, {}),               # axis beyond the rank
])
def test_reshapes_in_front_of_a_concat_that_do_not_agree_stay(entered, ins, targets, axis, kw, graph_kw):
    keys = entered(["Concat"], reduce._p_remove_reshape_before_concat)
    model = reshapes_into_concat(ins, targets, axis, **kw)
    if axis == 3:
        ir = IRGraph(model)
        assert reduce._p_remove_reshape_before_concat(ir, [ir.model.graph.node[-1]]) == ([], [])
        return
    check_rule(model, keys, None, **graph_kw)


def test_unknown_target_code_warns_and_keeps_the_concat(logs):
    ir = IRGraph(reshapes_into_concat([[1, 16, 4, 1], [1, 32, 4, 1]], [[1, 16, 4], [1, 32, 4]], 1), npu_target="x9")
    before = [str(x) for x in ir.model.graph.node]
    assert reduce._p_remove_reshape_before_concat(ir, [ir.model.graph.node[-1]]) == ([], [])
    assert [str(x) for x in ir.model.graph.node] == before
    assert [lv for lv, t in logs if "remove reshape before concat failed, platform-[x9] not valid for this rule"
            in t] == ["WARNING"]


# ---- a Reshape behind a Concat

def concat_then_reshape(ins, targets, axis, final, const=None, shared_const=False, mid_is_output=False):
    nodes, inits = [], []
    cat_ins = []
    for i, t in enumerate(targets):
        inits.append(init(f"s{i}", np.array(t, np.int64)))
        nodes.append(n("Reshape", [f"x{i}", f"s{i}"], [f"r{i}"], name=f"rs{i}"))
        cat_ins.append(f"r{i}")
    outs = [("y", None)]
    if const is not None:
        inits.append(init("c", const))
        cat_ins.append("c")
        if shared_const:
            nodes.append(n("Neg", ["c"], ["z"], name="neg"))
            outs.append(("z", None))
    inits.append(init("sf", np.array(final, np.int64)))
    nodes += [n("Concat", cat_ins, ["m"], name="cat", axis=axis), n("Reshape", ["m", "sf"], ["y"], name="rsf")]
    if mid_is_output:
        outs.append(("m", None))
    return make_model(nodes, [(f"x{i}", list(s)) for i, s in enumerate(ins)], outs, inits)


@pytest.mark.parametrize("axis", [1, -3])
def test_reshape_behind_a_concat_folds_into_its_producers(entered, axis):
    keys = entered(["Concat", "Reshape"], reduce._p_remove_reshape_after_concat)
    model = concat_then_reshape([[1, 2, 4], [1, 4, 4]], [[1, 2, 4, 1], [1, 4, 4, 1]], axis, [1, 1, 6, 4])
    fused = check_rule(model, keys, ["Reshape", "Reshape", "Concat"], exact=True)
    onnx.checker.check_model(fused)
    cat = fused.graph.node[-1]
    assert cat.output[0] == "y" and cat.attribute[0].i == 2
    c = consts(fused)
    assert [list(c[x.input[1]]) for x in fused.graph.node[:2]] == [[1, 1, 2, 4], [1, 1, 4, 4]]


def test_reshape_behind_a_concat_reshapes_a_constant_input_and_spares_its_other_reader(entered):
    keys = entered(["Concat", "Reshape"], reduce._p_remove_reshape_after_concat)
    const = np.arange(12, dtype=np.float32).reshape(1, 3, 4, 1)
    model = concat_then_reshape([[1, 2, 4]], [[1, 2, 4, 1]], 1, [1, 1, 5, 4], const=const, shared_const=True)
    fused = check_rule(model, keys, ["Reshape", "Neg", "Concat"], exact=True)
    cat = fused.graph.node[-1]
    c = consts(fused)
    assert c["c"].shape == (1, 3, 4, 1) and c[cat.input[1]].shape == (1, 1, 3, 4)


@pytest.mark.parametrize("kw", [
    {"final": [2, 3, 4, 1], "targets": [[1, 2, 4, 1], [1, 4, 4, 1]]},   # the axis lands on a 2 against 6
    {"final": [1, 6, 4], "targets": [[1, 2, 4, 1], [1, 4, 4, 1]]},      # 4-D to 3-D
    {"final": [1, 1, 6, 4], "targets": [[1, 2, 4, 1], [1, 4, 4, 1]], "mid_is_output": True},
])
def test_reshape_behind_a_concat_that_does_not_fold_stays(entered, kw):
    keys = entered(["Concat", "Reshape"], reduce._p_remove_reshape_after_concat)
    model = concat_then_reshape([[1, 2, 4], [1, 4, 4]], kw["targets"], 1, kw["final"],
                                mid_is_output=kw.get("mid_is_output", False))
    check_rule(model, keys, None)


def test_reshape_behind_a_concat_of_a_model_input_stays(entered):
    keys = entered(["Concat", "Reshape"], reduce._p_remove_reshape_after_concat)
    model = concat_then_reshape([[1, 2, 4]], [[1, 2, 4, 1]], 1, [1, 1, 6, 4])
    model.graph.input.append(helper.make_tensor_value_info("w", 1, [1, 4, 4, 1]))
    model.graph.node[1].input.append("w")
    check_rule(model, keys, None)


# ---- Reshapes behind a Split

def split_into_reshapes(x, sizes, axis, targets, out_is_output=False, extra_reader=None):
    inits = [init("sp", np.array(sizes, np.int64))]
    nodes = [n("Split", ["x", "sp"], [f"p{i}" for i in range(len(sizes))], name="s1", axis=axis)]
    outs = []
    for i, t in enumerate(targets):
        if t is None:
            continue
        inits.append(init(f"t{i}", np.array(t, np.int64)))
        nodes.append(n("Reshape", [f"p{i}", f"t{i}"], [f"y{i}"], name=f"rs{i}"))
        outs.append((f"y{i}", None))
    if out_is_output:
        outs.append(("p0", None))
    if extra_reader is not None:
        nodes.append(n("Neg", [extra_reader if extra_reader == "x" else f"p{extra_reader}"], ["z"], name="neg"))
        outs.append(("z", None))
    return make_model(nodes, [("x", list(x))], outs, inits)


@pytest.mark.parametrize("x,sizes,axis,targets,after,new_axis,target", [
    ([1, 6, 4], [2, 4], 1, [[1, 2, 2, 2], [1, 4, 2, 2]], "Reshape", 1, [1, 6, 2, 2]),
    ([1, 6, 4], [2, 4], -2, [[1, 2, 2, 2], [1, 4, 2, 2]], "Reshape", 1, [1, 6, 2, 2]),
    ([1, 8, 4], [2, 4, 2], 1, [[1, 2, 2, 2], [1, 4, 2, 2], None], "Reshape", 1, [1, 8, 2, 2]),
    ([1, 8, 4], [2, 2, 4], 1, [[1, 2, 2, 2], None, [1, 4, 2, 2]], "Reshape", 1, [1, 8, 2, 2]),
    ([2, 2, 3], [1, 1], 1, [[1, 2, 3], [1, 2, 3]], "Transpose", 0, None),
])
def test_reshapes_behind_a_split_become_one_node_in_front(entered, x, sizes, axis, targets, after, new_axis, target):
    keys = entered(["Split"], reduce._p_remove_reshape_after_split)
    fused = check_rule(split_into_reshapes(x, sizes, axis, targets), keys, [after, "Split"], exact=True)
    onnx.checker.check_model(fused)
    front, split = fused.graph.node
    assert front.input[0] == "x" and split.input[0] == front.output[0]
    assert list(split.output) == [f"y{i}" if t else f"p{i}" for i, t in enumerate(targets)]
    assert next(a.i for a in split.attribute if a.name == "axis") == new_axis
    if target:
        assert list(consts(fused)[front.input[1]]) == target
    else:
        assert front.name == "s1_tp3" and list(front.attribute[0].ints) == [1, 0, 2]


@pytest.mark.parametrize("kw", [
    {"targets": [[1, 2, 2, 2], [1, 4, 4, 1]]},                 # differ outside the new axis
    {"targets": [[1, 2, 4], [1, 16]]},                         # a piece's size lost in the merge
    {"x": [1, 6, 4, 1], "targets": [[1, 2, 4], [1, 4, 4]]},    # 4-D to 3-D
    {"targets": [[1, 2, 2, 2], [1, 4, 2, 2]], "out_is_output": True},
    {"targets": [[1, 2, 2, 2], [1, 4, 2, 2]], "extra_reader": 1},
    {"targets": [None, None], "extra_reader": "x"},            # no output read
])
def test_reshapes_behind_a_split_that_do_not_agree_stay(entered, kw):
    keys = entered(["Split"], reduce._p_remove_reshape_after_split)
    x = kw.pop("x", [1, 6, 4])
    model = split_into_reshapes(x, [2, 4], 1, **kw)
    check_rule(model, keys, None)


def test_split_pieces_read_as_reshape_targets_stay(entered):
    # A computed shape vector cut into two targets: the Reshapes reshape other data.
    keys = entered(["Split"], reduce._p_remove_reshape_after_split)
    nodes = [n("Identity", ["t"], ["tv"], name="id"), n("Split", ["tv", "sp"], ["p0", "p1"], name="s1", axis=0)]
    for i in range(2):
        nodes += [n("Relu", [f"e{i}"], [f"d{i}"], name=f"q{i}"), n("Reshape", [f"d{i}", f"p{i}"], [f"y{i}"], name=f"r{i}")]
    model = make_model(nodes, [("t", [6], onnx.TensorProto.INT64), ("e0", [2, 1, 3]), ("e1", [2, 1, 3])],
                       [("y0", [1, 2, 3]), ("y1", [1, 2, 3])], [init("sp", np.array([3, 3], np.int64))])
    model = onnx.shape_inference.infer_shapes(model)
    feeds = {"t": np.array([1, 2, 3, 1, 2, 3], np.int64), "e0": np.ones([2, 1, 3], np.float32),
             "e1": np.ones([2, 1, 3], np.float32)}
    check_rule(model, keys, None, feeds=feeds)


def test_reshapes_behind_a_split_with_a_target_fed_at_run_time_stay(entered):
    keys = entered(["Split"], reduce._p_remove_reshape_after_split)
    model = split_into_reshapes([1, 6, 4], [2, 4], 1, [[1, 2, 2, 2], [1, 4, 2, 2]])
    model.graph.initializer.remove(next(t for t in model.graph.initializer if t.name == "t0"))
    model.graph.input.append(helper.make_tensor_value_info("t0", onnx.TensorProto.INT64, [4]))
    model.graph.output[0].CopyFrom(helper.make_tensor_value_info("y0", onnx.TensorProto.FLOAT, [1, 2, 2, 2]))
    model = onnx.shape_inference.infer_shapes(model)
    feeds = {"x": np.ones([1, 6, 4], np.float32), "t0": np.array([1, 2, 2, 2], np.int64)}
    # the nodes stay as they were (the pass may list them in another order)
    fused = check_rule(model, keys, ["Split", "Reshape", "Reshape"], feeds=feeds)
    assert sorted(nodes_text(fused)) == sorted(nodes_text(model))
