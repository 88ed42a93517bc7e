"""A Reshape next to a Transpose: merged into the Transpose when it only moves 1-dims, the
Transpose merged into it when that one only moves 1-dims, or the middle tensor re-laid for the
NPU's Reshape bypass; outputs stay bit-equal, and a second reader of the middle tensor or a
computed target shape keeps the pair."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, vi
from rule_case import check_rule

KEYS = ["fuse_reshape_transpose", "fuse_transpose_reshape"]


def rs_tp(in_shape, mid, perm, out_shape, extra_reader=False):
    nodes = [helper.make_node("Reshape", ["x", "s"], ["m"], name="rs"),
             helper.make_node("Transpose", ["m"], ["y"], name="tp", perm=perm)]
    outputs = [("y", out_shape)]
    if extra_reader:
        nodes.append(helper.make_node("Relu", ["m"], ["z"], name="other"))
        outputs.append(("z", mid))
    return make_model(nodes, [("x", in_shape)], outputs, [init("s", np.array(mid, np.int64))])


def tp_rs(in_shape, perm, target, out_shape):
    nodes = [helper.make_node("Transpose", ["x"], ["m"], name="tp", perm=perm),
             helper.make_node("Reshape", ["m", "s"], ["y"], name="rs")]
    return make_model(nodes, [("x", in_shape)], [("y", out_shape)], [init("s", np.array(target, np.int64))])


def perm_of(node):
    return list(helper.get_attribute_value(node.attribute[0]))


CASES = [
    # Rewrite 1: the Reshape is a Transpose and goes.
    (rs_tp([1, 3, 1, 5], [3, 1, 5, 1], [2, 0, 1, 3], [5, 3, 1, 1]), ["Transpose"], [3, 1, 0, 2]),
    (tp_rs([2, 1, 3], [2, 0, 1], [3, 1, 2], [3, 1, 2]), ["Transpose"], [2, 1, 0]),
    # Rewrite 2: the Transpose is a Reshape and goes.
    (rs_tp([6, 4], [2, 3, 1, 4], [0, 1, 3, 2], [2, 3, 4, 1]), ["Reshape"], None),
    (tp_rs([1, 5, 7], [1, 0, 2], [35], [35]), ["Reshape"], None),
    # Rewrite 3: the middle tensor is re-laid; the node count stays.
    (rs_tp([1, 8, 8, 8], [8, 1, 1, 64], [3, 0, 1, 2], [64, 8, 1, 1]), ["Reshape", "Transpose"], [3, 1, 0, 2]),
    (tp_rs([64, 8, 1, 1], [1, 2, 3, 0], [1, 8, 8, 8], [1, 8, 8, 8]), ["Transpose", "Reshape"], [2, 1, 3, 0]),
]


@pytest.mark.parametrize("model,after,perm", CASES)
def test_pair_rewritten(model, after, perm):
    fused = check_rule(model, KEYS, after, exact=True)
    if perm is not None:
        assert perm_of(next(n for n in fused.graph.node if n.op_type == "Transpose")) == perm


def test_relayout_writes_the_new_middle_shape():
    fused = check_rule(rs_tp([1, 8, 8, 8], [8, 1, 1, 64], [3, 0, 1, 2], [64, 8, 1, 1]), KEYS,
                       ["Reshape", "Transpose"], exact=True)
    shape = next(i for i in fused.graph.initializer if i.name == fused.graph.node[0].input[1])
    assert numpy_helper.to_array(shape).tolist() == [1, 8, 1, 64]


DECLINED = [
    # Four axes fit within H*W: no bypass re-layout.
    rs_tp([1, 4, 8, 8], [4, 4, 4, 4], [1, 0, 2, 3], [4, 4, 4, 4]),
    # Not 4-D.
    rs_tp([2, 3, 4], [6, 4], [1, 0], [4, 6]),
    # A second reader of the middle tensor.
    rs_tp([1, 3, 1, 5], [3, 1, 5, 1], [2, 0, 1, 3], [5, 3, 1, 1], extra_reader=True),
    rs_tp([1, 8, 8, 8], [8, 1, 1, 64], [3, 0, 1, 2], [64, 8, 1, 1], extra_reader=True),
]


@pytest.mark.parametrize("model", DECLINED)
def test_pair_declined(model):
    check_rule(model, KEYS, None)


def tp_rs_known(in_shape, perm, target, mid):
    model = tp_rs(in_shape, perm, target, [int(np.prod(in_shape))])
    model.graph.value_info.append(vi("m", mid))
    return model


@pytest.mark.parametrize("model", [
    rs_tp([1, 3, 1, 5], [3, 1, 5, 1], [0, 9, 2, 1], [5, 3, 1, 1]),
    rs_tp([1, 3, 1, 5], [3, 1, 5, 1], [0, 1, 1, 3], [5, 3, 1, 1]),
    tp_rs_known([1, 3, 1, 5], [0, -2, -1, 1], [15], [1, 3, 1, 5]),
    tp_rs_known([1, 3, 1, 5], [0, 2, 1], [15], [1, 1, 3, 5]),
])
def test_pair_with_a_perm_that_is_no_permutation_declined(model):
    # The perm is composed with the Reshape's by position: it must name each axis once.
    check_rule(model, KEYS, None, same_outputs=False)


def test_computed_target_shape_keeps_the_pair():
    # Rewrite 2 would write the target shape, which another node computes here.
    nodes = [helper.make_node("Shape", ["z"], ["s"], name="shape"),
             helper.make_node("Reshape", ["x", "s"], ["m"], name="rs"),
             helper.make_node("Transpose", ["m"], ["y"], name="tp", perm=[0, 1, 3, 2])]
    model = make_model(nodes, [("x", [6, 4]), ("z", [2, 3, 1, 4])], [("y", [2, 3, 4, 1])],
                       value_info=[vi("m", [2, 3, 1, 4])])
    check_rule(model, KEYS, None)


@pytest.mark.parametrize("model, rule", [
    (rs_tp([2, 3, 4, 1], [2, 1, 3, 4], [2, 3, 0, 1], [3, 4, 2, 1]), "_p_fuse_reshape_transpose_avoid_batch"),
    (tp_rs_known([2, 3, 1, 5], [3, 0, 2, 1], [30], [5, 2, 1, 3]), "_p_fuse_transpose_reshape_avoid_batch"),
])
def test_unit_batch_rules_are_module_functions(model, rule):
    # In no table: a caller runs them by name on the pair it matched.
    from onnx_models import random_feeds, run_ort
    from vexo.api.model_net import IRGraph
    from vexo.api.rules import reduce
    ir = IRGraph(model)
    ir.verbose = True
    rm, add = getattr(reduce, rule)(ir, list(ir.model.graph.node))
    ir.remove_nodes(rm)
    ir.insert_nodes(add)
    mid = next(v for v in ir.model.graph.value_info if v.name == "m")
    assert mid.type.tensor_type.shape.dim[0].dim_value == 1
    feeds = random_feeds(model)
    np.testing.assert_array_equal(run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0])
