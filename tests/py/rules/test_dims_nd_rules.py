"""Operators of five or more dimensions brought to 4-D: size-1 axes out of N-D Transposes and
element-wise arithmetic of six or more dimensions merged by broadcast runs."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule, fuse, out_of_range_forms
from vexo.api.model_net import IRGraph


def transpose(in_shape, perm, const=False):
    x = init("x0", np.random.default_rng(0).standard_normal(in_shape).astype(np.float32)) if const else None
    n = helper.make_node("Transpose", ["x0"], ["y"], name="n", perm=perm)
    r = helper.make_node("Relu", ["y"], ["z"], name="r")
    return make_model([n, r], [] if const else [("x0", in_shape)], [("z", None)], [x] if const else [])


def perm_of(model):
    (n,) = [n for n in model.graph.node if n.op_type == "Transpose"]
    return [helper.get_attribute_value(a) for a in n.attribute if a.name == "perm"][0]


def reshape_targets(model):
    cs = {t.name: numpy_helper.to_array(t).tolist() for t in model.graph.initializer}
    return [cs[n.input[1]] for n in model.graph.node if n.op_type == "Reshape"]


TRANSPOSES = [
    # (input, perm, new perm, Reshape before)
    ([1, 3, 1, 8, 16], [0, 2, 1, 4, 3], [1, 0, 3, 2], [3, 1, 8, 16]),
    ([2, 1, 3, 1, 4, 5], [0, 2, 1, 3, 5, 4], [0, 1, 3, 2], [2, 3, 4, 5]),
    ([1, 2, 3, 1, 4], [4, 0, 3, 1, 2], [3, 2, 0, 1], [2, 3, 1, 4]),
    ([2, 3, 4, 5, 6, 1, 7], [6, 5, 0, 1, 2, 3, 4], [5, 0, 1, 2, 3, 4], [2, 3, 4, 5, 6, 7]),
    ([2, 3, 4, 1, 1, 1], [3, 0, 4, 1, 5, 2], [0, 1, 3, 2], [2, 3, 4, 1]),
    ([1, 1, 1, 1, 1, 1], [5, 4, 3, 2, 1, 0], [3, 2, 1, 0], [1, 1, 1, 1]),
    ([2, 3, 4, 5, 1], [0, 1, 2, 3, 4], [0, 1, 2, 3], [2, 3, 4, 5]),
]


@pytest.mark.parametrize("in_shape,perm,new_perm,before", TRANSPOSES, ids=[str(t[0]) for t in TRANSPOSES])
def test_transpose_loses_front_size_1_axes(in_shape, perm, new_perm, before):
    model = transpose(in_shape, perm)
    out = [in_shape[p] for p in perm]
    fused = check_rule(model, ["squeeze_1_in_nd_transpose"], ["Reshape", "Transpose", "Reshape", "Relu"])
    assert perm_of(fused) == new_perm
    assert reshape_targets(fused) == [before, out]


def test_transpose_of_a_shared_constant_keeps_the_constant_for_its_other_readers():
    x = init("c", np.arange(24, dtype=np.float32).reshape(1, 2, 3, 1, 4))
    nodes = [helper.make_node("Transpose", ["c"], ["y"], name="n", perm=[4, 0, 3, 1, 2]),
             helper.make_node("Add", ["c", "c"], ["w"], name="a")]
    model = make_model(nodes, [], [("y", None), ("w", None)], [x])
    fused = check_rule(model, ["squeeze_1_in_nd_transpose"], ["Transpose", "Reshape", "Add"])
    cs = {t.name: list(t.dims) for t in fused.graph.initializer}
    add = next(n for n in fused.graph.node if n.op_type == "Add")
    assert cs[add.input[0]] == [1, 2, 3, 1, 4]


def recorded_transpose(in_shape, perm):
    """transpose() with the shape of its output recorded, so that a perm the checker would
    refuse still reaches the rule."""
    model = transpose(in_shape, perm)
    model.graph.value_info.append(helper.make_tensor_value_info("y", TensorProto.FLOAT, [in_shape[p] for p in perm]))
    return model


# The Transpose rules of five or more axes, each on a Transpose it rewrites: (key, input, perm).
ND_TRANSPOSES = [("squeeze_1_in_nd_transpose", [1, 3, 1, 8, 16], [0, 2, 1, 4, 3]),
                 ("squeeze_nd_transpose", [2, 3, 4, 5, 6], [0, 1, 3, 2, 4]),
                 ("_p_squeeze_to_4d_transpose", [2, 3, 4, 5, 6], [0, 1, 3, 2, 4])]
NOT_PERMS = [(f"{key}-{form}", key, in_shape, perm, m) for key, in_shape, perm in ND_TRANSPOSES
             for form, m in out_of_range_forms(recorded_transpose(in_shape, perm), "perm", 5, perm=True).items()]


def nd_transpose_rule(model, key):
    """The nodes after the rule `key` (the unlisted one called on the Transpose itself, with
    the nodes it adds)."""
    if not key.startswith("_p_"):
        return [str(n) for n in fuse(model, [key])[0].model.graph.node]
    from vexo.api.rules import dims
    ir = IRGraph(model)
    _, add = getattr(dims, key)(ir, [ir.model.graph.node[0]], {})
    return [str(n) for n in list(ir.model.graph.node) + list(add)]


@pytest.mark.parametrize("name,key,in_shape,perm,model", NOT_PERMS, ids=[c[0] for c in NOT_PERMS])
def test_transpose_whose_perm_is_no_permutation_stays(name, key, in_shape, perm, model, logs):
    # The perm indexes the input's sizes and the rules' tables of axes: [0, 1, 3, 2, 2^40]
    # read and wrote far past them. The valid perm is rewritten.
    valid = recorded_transpose(in_shape, perm)
    assert nd_transpose_rule(valid, key) != [str(n) for n in valid.graph.node]
    assert nd_transpose_rule(model, key) == [str(n) for n in model.graph.node]


@pytest.mark.parametrize("in_shape,perm", [([2, 3, 4, 5, 6], [0, 2, 1, 4, 3]), ([1, 3, 4, 5], [0, 2, 1, 3])])
def test_transpose_without_size_1_axes_or_of_4d_stays(in_shape, perm):
    check_rule(transpose(in_shape, perm), ["squeeze_1_in_nd_transpose"], None)


def binary(op, a, b, const_b=False):
    inits = [init("b", np.random.default_rng(1).standard_normal(b).astype(np.float32) + 3)] if const_b else []
    ins = [("a", a)] + ([] if const_b else [("b", b)])
    return make_model([helper.make_node(op, ["a", "b"], ["y"], name="n")], ins, [("y", None)], inits)


ELEMENTWISE = [
    # (op, input 0, input 1, new input 0, new input 1, constant input 1)
    ("Add", [2, 3, 4, 5, 6, 7], [2, 3, 4, 5, 6, 7], [2, 3, 4, 210], [2, 3, 4, 210], False),
    ("Mul", [2, 3, 4, 5, 6, 7], [6, 7], [2, 3, 20, 42], [1, 1, 1, 42], False),
    ("Sub", [2, 3, 4, 5, 6, 7], [7], [2, 3, 120, 7], [1, 1, 1, 7], True),
    ("Div", [2, 3, 4, 5, 6, 7], [2, 3, 4, 1, 6, 7], [2, 12, 5, 42], [2, 12, 1, 42], True),
    ("Add", [2, 3, 4, 1, 5, 6], [2, 3, 4, 1, 1, 6], [2, 12, 5, 6], [2, 12, 1, 6], False),
    ("Mul", [8, 1, 4, 5, 6, 7], [1, 3, 4, 5, 6, 7], [8, 1, 4, 210], [1, 3, 4, 210], False),
    ("Mul", [1, 2, 3, 4, 5, 6, 7], [7], [1, 2, 360, 7], [1, 1, 1, 7], False),
    ("Add", [2, 3, 1, 4, 1, 5, 6], [1, 3, 2, 1, 5, 5, 1], None, None, False),  # declined below
    ("Add", [2, 3, 4, 5, 6, 7], [], [2, 3, 4, 210], [1, 1, 1, 1], True),
]


@pytest.mark.parametrize("op,a,b,new_a,new_b,const_b", ELEMENTWISE, ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in ELEMENTWISE])
def test_elementwise_of_six_or_more_dims_runs_in_4d(op, a, b, new_a, new_b, const_b):
    model = binary(op, a, b, const_b)
    key = f"squeeze_nd_{op.lower()}"
    if new_a is None:
        check_rule(model, [key], None)
        return
    after = ["Reshape", op, "Reshape"] if const_b else ["Reshape", "Reshape", op, "Reshape"]
    fused = check_rule(model, [key], after)
    ir = IRGraph(fused)
    nod = next(n for n in fused.graph.node if n.op_type == op)
    assert [ir.get_shape(nod.input[0]), ir.get_shape(nod.input[1])] == [new_a, new_b]


def test_elementwise_5d_and_alternating_broadcasts_stay():
    check_rule(binary("Add", [2, 3, 4, 5, 6], [2, 3, 4, 5, 6]), ["squeeze_nd_add"], None)
    check_rule(binary("Add", [2, 3, 4, 5, 6, 7], [1, 3, 1, 5, 1, 7]), ["squeeze_nd_add"], None)


def test_elementwise_shapes_that_cannot_broadcast_stop_with_the_graph_unchanged(logs):
    from vexo.api.rules import dims
    model = binary("Add", [2, 3, 4, 5, 6, 7], [2, 3, 4, 5, 6, 8], const_b=True)
    model.graph.output[0].CopyFrom(helper.make_tensor_value_info("y", 1, [2, 3, 4, 5, 6, 7]))
    ir = IRGraph(model)
    before = [str(t) for t in ir.model.graph.initializer], [str(n) for n in ir.model.graph.node]
    with pytest.raises(ValueError, match=r"The two input shape \[5, 6, 7\] and \[5, 6, 8\] can not be broadcast!"):
        dims._p_squeeze_nd_elementwise_op(ir, [ir.model.graph.node[0]])
    assert ([str(t) for t in ir.model.graph.initializer], [str(n) for n in ir.model.graph.node]) == before


MATMULS = [
    # (input 0, input 1, new input 0, new input 1, constant input 1)
    ([2, 3, 4, 5, 6], [2, 3, 4, 6, 7], [6, 4, 5, 6], [6, 4, 6, 7], False),
    ([2, 3, 1, 5, 6], [2, 3, 4, 6, 7], [6, 1, 5, 6], [6, 4, 6, 7], False),
    ([2, 3, 4, 5, 6], [6, 7], [6, 4, 5, 6], [1, 1, 6, 7], True),
    ([1, 1, 2, 3, 4, 5], [1, 1, 2, 3, 5, 6], [2, 3, 4, 5], [2, 3, 5, 6], False),
    ([2, 3, 1, 1, 5, 6], [2, 3, 4, 5, 6, 7], [6, 1, 5, 6], [6, 20, 6, 7], False),
    ([2, 3, 4, 5, 6, 7], [2, 3, 1, 1, 7, 8], [6, 20, 6, 7], [6, 1, 7, 8], True),
    ([2, 1, 1, 5, 6], [2, 3, 4, 6, 7], [2, 1, 5, 6], [2, 12, 6, 7], False),
    ([2, 1, 4, 5, 6], [1, 3, 4, 6, 7], None, None, False),
    ([2, 3, 4, 5, 6], [6], None, None, True),  # a 1-D operand
]


@pytest.mark.parametrize("a,b,new_a,new_b,const_b", MATMULS, ids=[f"{c[0]}-{c[1]}" for c in MATMULS])
def test_matmul_batch_axes_merge_to_4d(a, b, new_a, new_b, const_b):
    model = binary("MatMul", a, b, const_b)
    if new_a is None:
        check_rule(model, ["squeeze_nd_matmul"], None)
        return
    after = ["Reshape", "MatMul", "Reshape"] if const_b else ["Reshape", "Reshape", "MatMul", "Reshape"]
    fused = check_rule(model, ["squeeze_nd_matmul"], after)
    ir = IRGraph(fused)
    nod = next(n for n in fused.graph.node if n.op_type == "MatMul")
    assert [ir.get_shape(nod.input[0]), ir.get_shape(nod.input[1])] == [new_a, new_b]


def expand(in_shape, shape, shared=False):
    nodes = [helper.make_node("Expand", ["x0", "s"], ["y"], name="n")]
    outs = [("y", None)]
    if shared:
        nodes.append(helper.make_node("Identity", ["s"], ["w"], name="m"))
        outs.append(("w", None, TensorProto.INT64))
    return make_model(nodes, [("x0", in_shape)], outs, [init("s", np.array(shape, np.int64))])


EXPANDS = [
    ([1, 3, 1, 4, 5], [2, 3, 6, 4, 5], [1, 3, 1, 20], [2, 3, 6, 20]),
    ([1, 1, 8, 4, 4, 2], [3, 5, 8, 4, 4, 2], [1, 32, 4, 2], [15, 32, 4, 2]),
    ([1, 1, 3, 4, 5], [6, 7, 3, 4, 5], [1, 3, 4, 5], [42, 3, 4, 5]),
    ([2, 3, 1, 5, 1], [2, 3, 4, 5, 6], [6, 1, 5, 1], [6, 4, 5, 6]),
    ([1, 1, 2, 1, 3], [1, 1, 2, 7, 3], [1, 2, 1, 3], [1, 2, 7, 3]),
    ([1, 2, 1, 2, 1, 2, 1], [2, 2, 2, 2, 2, 2, 2], None, None),
    ([2, 1, 4, 5], [2, 3, 4, 5], None, None),
    ([1, 3, 4, 5], [2, 2, 3, 4, 5], None, None),  # unequal ranks
]


@pytest.mark.parametrize("in_shape,shape,new_in,new_shape", EXPANDS, ids=[str(c[0]) for c in EXPANDS])
def test_expand_leading_axes_merge_to_4d(in_shape, shape, new_in, new_shape):
    model = expand(in_shape, shape)
    if new_in is None:
        check_rule(model, ["squeeze_nd_expand"], None)
        return
    fused = check_rule(model, ["squeeze_nd_expand"], ["Reshape", "Expand", "Reshape"])
    assert reshape_targets(fused) == [new_in, shape]
    cs = {t.name: numpy_helper.to_array(t).tolist() for t in fused.graph.initializer}
    nod = next(n for n in fused.graph.node if n.op_type == "Expand")
    assert cs[nod.input[1]] == new_shape


def test_expand_with_a_shared_shape_keeps_it_for_its_other_reader():
    model = expand([1, 1, 3, 4, 5], [6, 7, 3, 4, 5], shared=True)
    fused = check_rule(model, ["squeeze_nd_expand"], ["Reshape", "Expand", "Reshape", "Identity"])
    cs = {t.name: numpy_helper.to_array(t).tolist() for t in fused.graph.initializer}
    nod = next(n for n in fused.graph.node if n.op_type == "Expand")
    assert cs[nod.input[1]] == [42, 3, 4, 5] and cs["s"] == [6, 7, 3, 4, 5]


def bn(in_shape, const=False):
    c = in_shape[1]
    rng = np.random.default_rng(5)
    params = [init(n, (rng.random(c) + 0.5).astype(np.float32)) for n in ("s", "b", "m", "v")]
    data = [init("x0", rng.standard_normal(in_shape).astype(np.float32))] if const else []
    n = helper.make_node("BatchNormalization", ["x0", "s", "b", "m", "v"], ["y"], name="n")
    return make_model([n], [] if const else [("x0", in_shape)], [("y", None)], data + params)


@pytest.mark.parametrize("in_shape,view,const", [
    ([2, 3, 4, 5, 6, 7], [2, 3, 1, 840], False),
    ([1, 8, 2, 2, 2, 2, 2], [1, 8, 1, 32], False),
    ([2, 3, 2, 2, 2, 2], [2, 3, 1, 16], True),
    ([1, 16, 8, 8, 8], None, False),
])
def test_batchnorm_of_six_or_more_dims_on_a_channel_view(in_shape, view, const):
    model = bn(in_shape, const)
    if view is None:
        check_rule(model, ["squeeze_nd_bn"], None)
        return
    after = ["BatchNormalization", "Reshape"] if const else ["Reshape", "BatchNormalization", "Reshape"]
    fused = check_rule(model, ["squeeze_nd_bn"], after)
    ir = IRGraph(fused)
    nod = next(n for n in fused.graph.node if n.op_type == "BatchNormalization")
    assert ir.get_shape(nod.input[0]) == view and list(nod.input[1:]) == ["s", "b", "m", "v"]


@pytest.mark.parametrize("in_shape,key", [([2, 3, 2, 2, 2, 2], "squeeze_nd_bn"), ([1, 2, 3], "unsqueeze_to_4d_bn"),
                                          ([2, 3], "unsqueeze_to_4d_bn")])
def test_batchnorm_with_per_element_parameters_keeps_its_rank(in_shape, key):
    # An old BatchNormalization with spatial 0 holds its parameters per element behind the
    # batch axis: a view in another rank leaves them the wrong shape.
    rng = np.random.default_rng(5)
    params = [init(n, (rng.random(in_shape[1:]) + 0.5).astype(np.float32)) for n in ("s", "b", "m", "v")]
    n = helper.make_node("BatchNormalization", ["x0", "s", "b", "m", "v"], ["y"], name="n", spatial=0)
    model = make_model([n], [("x0", in_shape)], [("y", None)], params, opset=7)
    check_rule(model, [key], None)


MERGED = [
    # (input, perm, new input shape, new perm); None: declined
    ([2, 3, 4, 5, 6], [0, 1, 3, 2, 4], [6, 4, 5, 6], [0, 2, 1, 3]),
    ([2, 3, 4, 5, 6, 7], [0, 1, 2, 3, 5, 4], [24, 5, 6, 7], [0, 1, 3, 2]),
    ([2, 3, 4, 5, 6, 7], [0, 1, 2, 4, 3, 5], [24, 5, 6, 7], [0, 2, 1, 3]),
    ([2, 3, 4, 5, 6, 7], [0, 3, 4, 5, 1, 2], [2, 12, 30, 7], [0, 2, 3, 1]),
    ([2, 3, 4, 5, 6, 7], [2, 3, 4, 5, 0, 1], [6, 20, 6, 7], [1, 2, 3, 0]),
    ([2, 3, 4, 5, 6], [0, 1, 2, 3, 4], [6, 4, 5, 6], [0, 1, 2, 3]),
    ([2, 3, 4, 5, 6], [4, 3, 2, 1, 0], None, None),
    ([2, 3, 4, 5, 6, 7], [1, 2, 0, 4, 3, 5], None, None),
]


@pytest.mark.parametrize("in_shape,perm,new_in,new_perm", MERGED, ids=[f"{c[0]}-{c[1]}" for c in MERGED])
def test_nd_transpose_merges_axes_moved_together(in_shape, perm, new_in, new_perm):
    model = transpose(in_shape, perm)
    if new_in is None:
        check_rule(model, ["squeeze_nd_transpose"], None)
        return
    fused = check_rule(model, ["squeeze_nd_transpose"], ["Reshape", "Transpose", "Reshape", "Relu"])
    assert perm_of(fused) == new_perm and reshape_targets(fused)[0] == new_in


def test_random_permutations_are_merged_or_declined_with_equal_outputs():
    rng = np.random.default_rng(7)
    fired = 0
    for _ in range(24):
        nd = int(rng.integers(5, 8))
        shape = [int(v) for v in rng.integers(2, 4, nd)]
        perm = [int(v) for v in rng.permutation(nd)]
        if rng.random() < 0.5:  # bias towards permutations that keep runs
            k = int(rng.integers(1, nd - 1))
            perm = list(range(k, nd)) + list(range(k))
        fused = check_rule(transpose(shape, perm), ["squeeze_nd_transpose"], after_ops=None, exact=True) \
            if not _mergeable(perm) else \
            check_rule(transpose(shape, perm), ["squeeze_nd_transpose"], ["Reshape", "Transpose", "Reshape", "Relu"],
                       exact=True)
        fired += len(fused.graph.node) > 2
    assert fired


def _mergeable(perm):
    runs = 1 + sum(1 for a, b in zip(perm, perm[1:]) if b != a + 1)
    return runs < len(perm) and runs <= 4


def session_outputs(model, feeds):
    from vexo.api.session import Session
    return Session(IRGraph(model)).run(feeds, {})


def axis_model(op, in_shape, axis, keepdims=1):
    if op == "ReduceSum":
        n = helper.make_node(op, ["x0", "ax"], ["y"], name="n", keepdims=keepdims)
        return make_model([n], [("x0", in_shape)], [("y", None)], [init("ax", np.array([axis], np.int64))])
    if op == "TopK":
        n = helper.make_node(op, ["x0", "k"], ["y", "i"], name="n", axis=axis)
        return make_model([n], [("x0", in_shape)], [("y", None), ("i", None, TensorProto.INT64)],
                          [init("k", np.array([2], np.int64))])
    n = helper.make_node(op, ["x0"], ["y"], name="n", axis=axis)
    return make_model([n], [("x0", in_shape)], [("y", None)])


AXIS_OPS = [
    # (op, input, axis, 4-D view, new axis[, keepdims])
    ("exSoftmax13", [1, 2, 1, 3, 4, 5], 3, [2, 3, 4, 5], 1),
    ("exSoftmax13", [1, 1, 1, 8, 1, 9], 3, [1, 1, 8, 9], 2),
    ("exSoftmax13", [2, 3, 4, 5, 6, 7], 2, [2, 3, 4, 210], 2),
    ("exSoftmax13", [2, 3, 4, 5, 6, 7], -1, [2, 3, 120, 7], 3),
    ("exSoftmax13", [2, 3, 1, 4, 5, 6], 2, [2, 3, 1, 120], 2),  # a size-1 axis stays
    ("TopK", [2, 3, 4, 5, 6, 7], 5, [2, 3, 120, 7], 3),
    ("TopK", [2, 1, 3, 4, 5, 6, 7], 4, [2, 12, 5, 42], 2),
    ("ReduceSum", [2, 3, 4, 5, 6, 7, 8], 3, [2, 12, 5, 336], 2),
    ("ReduceSum", [2, 3, 4, 5, 6, 7, 8], 3, [2, 12, 5, 336], 2, 0),
    ("ReduceSum", [2, 3, 4, 5, 6, 7], -2, [2, 60, 6, 7], 2, 0),
    ("ReduceSum", [3, 1, 4, 1, 5, 9, 2, 6], 5, [3, 20, 9, 12], 2),
]


@pytest.mark.parametrize("case", AXIS_OPS, ids=[f"{c[0]}-{c[1]}-{c[2]}-{len(c)}" for c in AXIS_OPS])
def test_axis_operators_run_on_a_4d_view_around_their_axis(case):
    op, in_shape, axis, view, new_axis = case[:5]
    keepdims = case[5] if len(case) > 5 else 1
    model = axis_model(op, in_shape, axis, keepdims)
    feeds = {"x0": np.random.default_rng(2).standard_normal(in_shape).astype(np.float32)}
    ir, _ = fuse(model, [f"squeeze_nd_{op.lower()}"])
    nod = next(n for n in ir.model.graph.node if n.op_type == op)
    assert ir.get_shape(nod.input[0]) == view
    if op == "ReduceSum":
        assert numpy_helper.to_array(next(t for t in ir.model.graph.initializer if t.name == nod.input[1])).tolist() \
            == [new_axis]
    else:
        assert [helper.get_attribute_value(a) for a in nod.attribute if a.name == "axis"] == [new_axis]
    for r, g in zip(session_outputs(model, feeds), session_outputs(ir.model, feeds)):
        assert r.shape == g.shape
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-6)


def test_axis_operators_of_4d_or_several_axes_stay():
    check_rule(axis_model("TopK", [2, 3, 4, 5], 1), ["squeeze_nd_topk"], None)
    n = helper.make_node("ReduceSum", ["x0", "ax"], ["y"], name="n")
    m = make_model([n], [("x0", [2, 3, 4, 5, 6])], [("y", None)], [init("ax", np.array([1, 2], np.int64))])
    check_rule(m, ["squeeze_nd_reducesum"], None)


FIVE_D = [
    # (input, perm, first shape constant, new perm); None: declined
    ([2, 3, 4, 5, 6], [0, 1, 3, 2, 4], [6, 4, 5, 6], [0, 2, 1, 3]),
    ([2, 3, 4, 5, 6], [2, 3, 0, 1, 4], [2, 3, 20, 6], [2, 0, 1, 3]),
    ([2, 3, 4, 5, 6], [4, 0, 1, 2, 3], [6, 4, 5, 6], [3, 0, 1, 2]),
    ([2, 3, 4, 5, 6], [0, 1, 2, 3, 4], [6, 4, 5, 6], [0, 1, 2, 3]),
    ([1, 2, 3, 4, 5], None, [2, 3, 4, 5], [3, 2, 1, 0]),
    ([2, 1, 3, 1, 5], [4, 1, 3, 0, 2], [2, 3, 1, 5], [3, 2, 0, 1]),
    ([2, 3, 4, 5, 6], [0, 2, 4, 1, 3], None, None),
    ([2, 3, 4, 5, 6], None, None, None),
    ([2, 3, 4, 5], [0, 1, 3, 2], None, None),
]


@pytest.mark.parametrize("in_shape,perm,shape0,new_perm", FIVE_D, ids=[f"{c[0]}-{c[1]}" for c in FIVE_D])
def test_unlisted_5d_transpose_rule_by_direct_call(in_shape, perm, shape0, new_perm):
    from vexo.api.rules import dims
    from rule_case import assert_same_outputs
    from onnx_models import random_feeds
    kw = {} if perm is None else {"perm": perm}
    model = make_model([helper.make_node("Transpose", ["X"], ["Y"], name="T", **kw)], [("X", in_shape)], [("Y", None)])
    ir = IRGraph(model)
    rm, add = dims._p_squeeze_to_4d_transpose(ir, [ir.model.graph.node[0]], {})
    if shape0 is None:
        assert (rm, add) == ([], []) and ir.model.graph.node[0] == model.graph.node[0]
        return
    t = ir.model.graph.node[0]
    assert [(n.name, list(n.input), list(n.output)) for n in add] == [
        ("T_squeeze0", ["X", "T_squeeze0_shape"], ["X_shape4T"]), ("T_squeeze1", ["Y_shape4", "T_squeeze1_shape"], ["Y"])]
    assert (list(t.input), list(t.output), perm_of(ir.model)) == (["X_shape4T"], ["Y_shape4"], new_perm)
    cs = {i.name: numpy_helper.to_array(i).tolist() for i in ir.model.graph.initializer}
    assert cs["T_squeeze0_shape"] == shape0
    new = make_model([add[0], t, add[1]], [("X", in_shape)], [("Y", None)], list(ir.model.graph.initializer))
    assert_same_outputs(model, new, random_feeds(model), exact=True)
