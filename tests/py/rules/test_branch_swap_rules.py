"""The Reshape above a diamond of Mul and Gather branches moved below the joining Add; and the
Add-MatMul exchange, which no table lists, called directly."""
import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds
from rule_case import check_rule, run_ort
from vexo.api.model_net import IRGraph
from vexo.api.rules import swap

KEYS = ["swap_reshape_branch_elements"]


def f32(name, v):
    return init(name, np.array(v, np.float32))


def diamond(right="mul", output_branch=False):
    """x[2,6] -> Reshape [2,3,2] -> t; Mul(t, 2) and (Mul(t, 3) | t | Relu(t)) -> Add -> Reshape [6,2]."""
    nodes = [helper.make_node("Reshape", ["x", "s1"], ["t"], name="r1"),
             helper.make_node("Mul", ["t", "c0"], ["a0"], name="m0")]
    if right == "mul":
        nodes.append(helper.make_node("Mul", ["t", "c1"], ["a1"], name="m1"))
    elif right == "relu":
        nodes.append(helper.make_node("Relu", ["t"], ["a1"], name="m1"))
    add_in = ["a0", "t" if right == "empty" else "a1"]
    nodes += [helper.make_node("Add", add_in, ["y"], name="add"),
              helper.make_node("Reshape", ["y", "s2"], ["z"], name="r2")]
    outputs = [("z", None)] + ([("a0", None)] if output_branch else [])
    return make_model(nodes, [("x", [2, 6])], outputs,
                      [init("s1", np.array([2, 3, 2], np.int64)), init("s2", np.array([6, 2], np.int64)),
                       f32("c0", 2.0), f32("c1", 3.0)])


@pytest.mark.parametrize("right,after", [("mul", ["Mul", "Mul", "Add", "Reshape", "Reshape"]),
                                         ("empty", ["Mul", "Add", "Reshape", "Reshape"])])
def test_reshape_above_a_diamond_moves_below_the_add(right, after):
    check_rule(diamond(right), KEYS, after)


@pytest.mark.parametrize("kw", [dict(right="relu"), dict(output_branch=True)], ids=["relu_branch", "branch_output"])
def test_diamonds_that_cannot_move_stay(kw):
    check_rule(diamond(**kw), KEYS, None)


def test_branches_gathering_one_index_along_two_axes_keep_their_own_index():
    # Reshape [9] -> [3, 3]: the same index along axis 0 and along axis 1 spreads to two
    # different index lists over the merged axis.
    nodes = [helper.make_node("Reshape", ["x", "s1"], ["t"], name="r1"),
             helper.make_node("Gather", ["t", "idx"], ["a0"], name="g0", axis=0),
             helper.make_node("Gather", ["t", "idx"], ["a1"], name="g1", axis=1),
             helper.make_node("Add", ["a0", "a1"], ["y"], name="add"),
             helper.make_node("Reshape", ["y", "s2"], ["z"], name="r2")]
    model = make_model(nodes, [("x", [9])], [("z", None)],
                       [init("s1", np.array([3, 3], np.int64)), init("s2", np.array([9], np.int64)),
                        init("idx", np.array([2, 1, 0], np.int64))])
    check_rule(onnx.shape_inference.infer_shapes(model), KEYS, ["Gather", "Gather", "Add", "Reshape", "Reshape"])


def apply(model, ir, rm, add):
    """The model after a rule result: ir's constants, the removed nodes replaced in place."""
    out = onnx.ModelProto()
    out.CopyFrom(ir.model)
    names = {n.name for n in rm}
    kept = [n for n in out.graph.node if n.name not in names]
    pos = [n.name for n in out.graph.node].index(rm[0].name)
    del out.graph.node[:]
    out.graph.node.extend(kept[:pos] + list(add) + kept[pos:])
    return out


@pytest.mark.parametrize("case", ["matmul_const_second", "matmul_const_first"])
def test_add_and_matmul_exchange_with_the_product_constant(case):
    if case == "matmul_const_second":
        nodes = [helper.make_node("Add", ["x", "c"], ["y"], name="a0"),
                 helper.make_node("MatMul", ["y", "w"], ["z"], name="m0"),
                 helper.make_node("Relu", ["z"], ["r"], name="relu")]
        inits = [f32("c", [[[1], [2]]]), f32("w", [[1, 0], [0, 1], [1, 1]])]
        x_shape, want = [1, 2, 3], [[[2, 2], [4, 4]]]
    else:
        nodes = [helper.make_node("Add", ["c", "x"], ["y"], name="a0"),
                 helper.make_node("MatMul", ["w", "y"], ["z"], name="m0"),
                 helper.make_node("Relu", ["z"], ["r"], name="relu")]
        inits = [f32("c", [[1, 2, 3, 4]]), f32("w", [[1, 2, 3], [4, 5, 6]])]
        x_shape, want = [3, 4], [[6, 12, 18, 24], [15, 30, 45, 60]]
    model = make_model(nodes, [("x", x_shape)], [("r", None)], inits)
    ir = IRGraph(model)
    rm, add = swap._p_swap_add_matmul(ir, list(ir.model.graph.node)[:2], {})
    assert [n.op_type for n in add] == ["Add", "MatMul"] and [n.name for n in add] == ["a0", "m0"]
    np.testing.assert_array_equal(ir.get_const("c_matmul_fuse"), np.array(want, np.float32))
    feeds = random_feeds(model)
    np.testing.assert_allclose(run_ort(apply(model, ir, rm, add), feeds)[0], run_ort(model, feeds)[0], rtol=1e-5,
                               atol=1e-5)


def test_add_matmul_refusals_leave_no_constant():
    def model(c, mul_reader=False):
        nodes = [helper.make_node("Add", ["x", "c"], ["y"], name="a0"),
                 helper.make_node("MatMul", ["y", "w"], ["z"], name="m0"),
                 helper.make_node("Mul" if mul_reader else "Relu", ["z", "z"] if mul_reader else ["z"], ["r"],
                                  name="after")]
        return make_model(nodes, [("x", [2, 3])], [("r", None)], [f32("c", c), f32("w", np.ones([3, 2]))])
    for m in (model(1.0), model([1, 2, 3], mul_reader=True)):  # a 0-d constant; a Mul reading the product
        ir = IRGraph(m)
        assert swap._p_swap_add_matmul(ir, list(ir.model.graph.node)[:2], {}) == ([], [])
        assert ir.get_const("c_matmul_fuse") is None


def test_a_second_exchange_of_the_same_constant_gets_a_fresh_name():
    nodes = [helper.make_node("Add", ["x", "c"], ["y"], name="a0"),
             helper.make_node("MatMul", ["y", "w"], ["z"], name="m0"),
             helper.make_node("Add", ["z", "c_matmul_fuse"], ["r"], name="earlier")]
    model = make_model(nodes, [("x", [2, 3])], [("r", None)],
                       [f32("c", [1, 2, 3]), f32("w", np.ones([3, 2])), f32("c_matmul_fuse", [0, 0])])
    ir = IRGraph(model)
    _, add = swap._p_swap_add_matmul(ir, list(ir.model.graph.node)[:2], {})
    assert add[0].input[1] != "c_matmul_fuse"
    np.testing.assert_array_equal(ir.get_const("c_matmul_fuse"), [0, 0])
