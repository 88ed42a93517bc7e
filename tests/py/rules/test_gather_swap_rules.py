"""Shuffling Gathers exchanged with a neighbouring Add, Sub, Mul or Div: they sink below the
element-wise node, or rise through it to stand right below a Split or a Gather; the
element-wise constant is taken along the axis so that the results stay the same."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from rule_case import check_rule, fuse
from vexo.api.model_net import IRGraph

KEYS = [f"swap_gather_{o}" for o in ("add", "sub", "mul", "div")] + \
       [f"swap_{o}_gather" for o in ("add", "sub", "mul", "div")]


def i64(name, v):
    return init(name, np.array(v, np.int64))


def f32(name, v):
    return init(name, np.array(v, np.float32))


def gather(x, y, idx_name, name="g", axis=1):
    return helper.make_node("Gather", [x, idx_name], [y], name=name, axis=axis)


def gather_first(idx, op="Add", const=None, other=None, x_shape=(1, 3, 2, 2), axis=1, twice=False):
    """x -> Relu -> Gather(idx) -> op(t, c or w) -> y."""
    ins = ["t", "t"] if twice else ["t", "c" if const is not None else "w"]
    nodes = [helper.make_node("Relu", ["x"], ["d"], name="relu"), gather("d", "t", "idx", axis=axis),
             helper.make_node(op, ins, ["y"], name="e")]
    inputs = [("x", list(x_shape))] + ([("w", list(other))] if other is not None else [])
    inits = [i64("idx", idx)] + ([f32("c", const)] if const is not None else [])
    return make_model(nodes, inputs, [("y", None)], inits)


def test_gather_sinks_below_an_add_with_its_constant_reordered():
    c = np.array([10, 20, 30], np.float32).reshape(1, 3, 1, 1)
    fused = check_rule(gather_first([2, 0, 1], const=c), KEYS, ["Relu", "Add", "Gather"])
    np.testing.assert_array_equal(IRGraph(fused).get_const("c").ravel(), [20, 30, 10])
    # a negative axis counts from the end
    check_rule(gather_first([2, 0, 1], const=c, axis=-3), KEYS, ["Relu", "Add", "Gather"])


def test_gather_sinks_below_a_broadcast_operand_that_is_no_constant():
    check_rule(gather_first([1, 0], op="Sub", other=(1, 1, 2, 2), x_shape=(1, 5, 2, 2)), KEYS,
               ["Relu", "Sub", "Gather"])


def split_then(op, c, idx, x_shape=(1, 8, 2, 2), pieces=(4, 4)):
    """x -> Split -> s -> op(s, c) -> Gather(idx) -> y (the Split's second piece an output)."""
    nodes = [helper.make_node("Split", ["x", "sp"], ["s", "s2"], name="split", axis=1),
             helper.make_node(op, ["s", "c"], ["t"], name="e"), gather("t", "y", "idx")]
    return make_model(nodes, [("x", list(x_shape))], [("y", None), ("s2", None)],
                      [i64("sp", list(pieces)), f32("c", c), i64("idx", idx)])


def test_gather_rises_through_a_mul_to_the_split():
    c = np.array([1, 2, 3, 4], np.float32).reshape(1, 4, 1, 1)
    fused = check_rule(split_then("Mul", c, [3, 1, 0, 2]), KEYS, ["Split", "Gather", "Mul"])
    np.testing.assert_array_equal(IRGraph(fused).get_const("c").ravel(), [4, 2, 1, 3])


def test_gather_of_a_broadcast_axis_folds_into_the_constant():
    nodes = [gather("x", "s", "i0", name="g0"), helper.make_node("Add", ["s", "c"], ["t"], name="e"),
             gather("t", "y", "idx")]
    model = make_model(nodes, [("x", [1, 4, 2, 2])], [("y", None)],
                       [i64("i0", [0]), f32("c", np.array([5, 6, 7], np.float32).reshape(1, 3, 1, 1)),
                        i64("idx", [1, 0])])
    fused = check_rule(model, KEYS, ["Gather", "Add"])
    np.testing.assert_array_equal(IRGraph(fused).get_const("c").ravel(), [6, 5])


C3 = np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1)
REFUSE = {
    "identity": gather_first([0, 1, 2], const=C3),
    "repeat": gather_first([0, 0, 1], const=C3),
    "gap": gather_first([0, 2], const=np.ones([1, 1, 1, 1], np.float32)),
    "negative": gather_first([-1, 0], const=np.ones([1, 1, 1, 1], np.float32)),
    "scalar_index": gather_first(1, const=np.ones([1, 2, 2], np.float32)),
    "2d_index": gather_first([[1, 0]], const=np.ones([1, 1, 1, 1, 1], np.float32)),
    "reads_gather_twice": gather_first([1, 0], twice=True, x_shape=(1, 2, 2, 2)),
    "not_whole_axis_with_a_constant": gather_first([1, 0], const=C3[:, :2]),
    "no_split_or_gather_above": make_model(
        [helper.make_node("Relu", ["x"], ["s"], name="relu"), helper.make_node("Mul", ["s", "c"], ["t"], name="e"),
         gather("t", "y", "idx")], [("x", [1, 3, 2, 2])], [("y", None)], [f32("c", C3), i64("idx", [2, 0, 1])]),
}


@pytest.mark.parametrize("case", REFUSE, ids=list(REFUSE))
def test_gathers_that_cannot_move_stay(case):
    check_rule(REFUSE[case], KEYS, None)


def test_shared_constant_is_copied_for_the_moved_node():
    c = np.array([10, 20, 30], np.float32).reshape(1, 3, 1, 1)
    model = gather_first([2, 0, 1], const=c)
    model.graph.node.append(helper.make_node("Mul", ["x", "c"], ["z"], name="other"))
    model.graph.output.append(helper.make_value_info("z", helper.make_tensor_type_proto(1, None)))
    fused = check_rule(model, KEYS, ["Relu", "Add", "Gather", "Mul"])
    np.testing.assert_array_equal(IRGraph(fused).get_const("c"), c)
