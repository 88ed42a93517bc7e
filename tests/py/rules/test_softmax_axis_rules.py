"""Softmax and masked softmax layouts: a softmax on another axis brought to axis 1 between
Transposes or Reshapes, and a Reshape that only moves 1-dims in front of a masked softmax
merged with the Transpose after it. The old and the new forms are run on the same input."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from rule_case import check_rule, fuse, run_ort
from vexo.api.model_net import IRGraph
from vexo.api.rules import active
from vexo.api.session import Session

n = helper.make_node


def softmax_model(shape, axis, op="exSoftmax13", neighbour=None, opset=13):
    """x -> [neighbour ->] softmax [-> neighbour] -> y; `neighbour` "tp_in", "tp_out",
    "rs_in" or "rs_out" (a Transpose or Reshape that leaves the shape as it is)."""
    nodes, src, out, inits = [], "x", "y", []
    if neighbour in ("tp_in", "rs_in"):
        nodes.append(n("Transpose", ["x"], ["p"], name="pre", perm=list(range(len(shape)))) if neighbour == "tp_in"
                     else n("Reshape", ["x", "s"], ["p"], name="pre"))
        src = "p"
    if neighbour in ("tp_out", "rs_out"):
        out = "q"
    nodes.append(n(op, [src], [out], name="sm", axis=axis))
    if neighbour == "tp_out":
        nodes.append(n("Transpose", ["q"], ["y"], name="post", perm=list(range(len(shape)))))
    if neighbour == "rs_out":
        nodes.append(n("Reshape", ["q", "s"], ["y"], name="post"))
    if neighbour in ("rs_in", "rs_out"):
        inits.append(init("s", np.array(shape, np.int64)))
    return make_model(nodes, [("x", list(shape))], [("y", list(shape))], inits, opset=opset)


def axis_rule(model, target="v2"):
    ir = IRGraph(model, npu_target=target)
    ir.verbose = True
    sm = next(x for x in ir.model.graph.node if x.name == "sm")
    return ir, *active._p_convert_softmax_axis_to_1(ir, [sm])


def np_softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


@pytest.mark.parametrize("shape,axis,neighbour,target,perm", [
    ([2, 8, 1, 32], -1, None, "v2", [2, 3, 0, 1]),        # a size-1 dimension brought to the front
    ([2, 8, 1, 32], -1, None, "t4", None),                # axis 3 stays on these targets
    ([1, 12, 64, 49], 2, "tp_in", "v2", [0, 2, 1, 3]),
    ([1, 12, 64, 49], 2, "tp_out", "v2", [0, 2, 1, 3]),
    ([1, 12, 64, 49], 2, None, "v2", None),               # batch 1 and no Transpose beside it
    ([4, 8, 16, 32], 2, None, "v2", [0, 2, 1, 3]),
    ([3, 1, 4, 5], 3, None, "lite", [0, 3, 2, 1]),        # the 1 at the axis position is skipped
    ([2, 1, 1, 7, 1], 3, None, "v2", [2, 3, 0, 1, 4]),    # first hit only
    ([6, 3, 4, 5], 0, None, "v2", [1, 0, 2, 3]),
    ([6, 3, 1, 5], 0, None, "v2", None),                  # no perm undoes itself with a 1 in front
    ([2, 8, 4, 4], -3, None, "v2", None),                 # already axis 1
    ([2, 8, 4], 2, None, "v2", None),                     # rank 3
])
def test_exsoftmax13_moves_to_axis_1_between_transposes(shape, axis, neighbour, target, perm):
    ir, rm, add = axis_rule(softmax_model(shape, axis, neighbour=neighbour), target)
    if perm is None:
        assert (rm, add) == ([], [])
        return
    assert [x.name for x in rm] == ["sm"]
    assert [(x.op_type, x.name, list(x.output)) for x in add] == [
        ("Transpose", "sm_pre_tp", ["sm_pre_tp"]), ("exSoftmax13", "sm_new", ["sm_new"]),
        ("Transpose", "sm_after_tp", list(rm[0].output))]
    assert [list(x.attribute[0].ints) for x in add if x.op_type == "Transpose"] == [perm, perm]
    assert add[1].attribute[0].i == 1
    x = np.random.default_rng(2).standard_normal(shape).astype(np.float32)
    got = np_softmax(x.transpose(perm), 1).transpose(perm)
    np.testing.assert_allclose(got, np_softmax(x, axis % len(shape)), rtol=1e-6)


def applied(ir, rm, add):
    """The graph with the rule's result put in by hand, its new constants included."""
    model = ir.model.__class__()
    model.CopyFrom(ir.model)
    gone = {x.name for x in rm}
    nodes = [x for x in model.graph.node if x.name not in gone] + list(add)
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    have = {t.name for t in model.graph.initializer}
    for x in add:
        for i in x.input:
            if i not in have and ir.get_const(i) is not None:
                model.graph.initializer.append(init(i, ir.get_const(i)))
                have.add(i)
    return model


@pytest.mark.parametrize("shape,axis,neighbour,opset,consts", [
    ([1, 4, 5, 6], 2, "rs_in", 12, ([4, 30], [1, 4, 5, 6])),
    ([1, 4, 5, 6], 0, "rs_out", 11, ([1, 120], [1, 4, 5, 6])),
    ([1, 4, 5, 1], 2, "rs_in", 13, ([4, 5], [1, 4, 5, 1])),   # from opset 13 only 1s may follow the axis
    ([1, 4, 5, 6], 2, "rs_in", 13, None),
    ([2, 4, 5, 6], 2, "rs_in", 12, None),                     # batch above 1
    ([1, 4, 5, 6], 2, None, 12, None),                        # no Reshape beside it
    ([1, 4, 0, 6], 2, "rs_in", 12, None),                     # empty: a 0 in a target keeps a size
])
def test_softmax_moves_to_axis_1_between_reshapes(shape, axis, neighbour, opset, consts):
    model = softmax_model(shape, axis, op="Softmax", neighbour=neighbour, opset=opset)
    ir, rm, add = axis_rule(model)
    if consts is None:
        assert (rm, add) == ([], [])
        return
    assert [(x.op_type, x.name) for x in add] == [
        ("Reshape", "sm_pre_reshape"), ("Softmax", "sm_new"), ("Reshape", "sm_after_reshape")]
    assert [list(ir.get_const(x.input[1])) for x in (add[0], add[2])] == [list(c) for c in consts]
    x = np.random.default_rng(3).standard_normal(shape).astype(np.float32)
    (want,), (got,) = run_ort(model, {"x": x}), run_ort(applied(ir, rm, add), {"x": x})
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("op,shape,axis,neighbour,opset", [
    ("exSoftmax13", [2, 8, 1, 32], -1, None, 13), ("Softmax", [1, 4, 5, 6], 2, "rs_in", 12),
], ids=["transposes", "reshapes"])
def test_softmax_axis_chain_takes_free_node_names(op, shape, axis, neighbour, opset):
    model = softmax_model(shape, axis, op=op, neighbour=neighbour, opset=opset)
    # A node of every name the chain would take is already in the graph.
    for suffix in ("_pre_tp", "_new", "_after_tp", "_pre_reshape", "_after_reshape"):
        model.graph.node.append(n("Identity", ["x"], ["i" + suffix], name="sm" + suffix))
        model.graph.output.append(helper.make_tensor_value_info("i" + suffix, TensorProto.FLOAT, shape))
    ir, rm, add = axis_rule(model)
    kept = {x.name for x in ir.model.graph.node} - {x.name for x in rm}
    made = [x.name for x in add]
    assert len(made) == 3 and len(set(made)) == 3 and not kept & set(made), made



@pytest.mark.parametrize("rule", ["_p_convert_softmax_axis_to_1", "_p_convert_convert_softmax_to_exsoftmax13_equal"])
def test_softmax_rules_name_a_node_without_its_slots(rule):
    ir = IRGraph(softmax_model([2, 8, 1, 32], -1), npu_target="v2")
    with pytest.raises(IndexError, match=r"The exSoftmax13 node 'bare' has 0 inputs, fewer than the 1 it takes"):
        getattr(active, rule)(ir, [n("exSoftmax13", [], ["y"], name="bare", axis=3)])
    assert getattr(active, rule)(ir, [n("exSoftmax13", ["x"], [], name="bare", axis=3)]) == ([], [])

# ---- Reshape, masked softmax and Transpose ----

KEY = ["fuse_reshape_exmaskedexpnorm_transpose"]


def reshape_masked_tp(in_shape, mid_shape, perm, axis=3, mask=None, extra=()):
    n_out = [mid_shape[p] for p in perm]
    mask = mask or [1, 1, 1, mid_shape[3]]
    nodes = [n("Reshape", ["x", "s"], ["r"], name="rs"),
             n("exMaskedExpNorm", ["r", "m"], ["e"], name="mm", axis=axis, mask_value=1),
             n("Transpose", ["e"], ["y"], name="tp", perm=perm)] + list(extra)
    outs = [("y", n_out)] + [(o, None) for x in extra for o in x.output]
    return make_model(nodes, [("x", in_shape), ("m", mask, TensorProto.BOOL)], outs,
                      [init("s", np.array(mid_shape, np.int64))])


def masked_feeds(model):
    rng = np.random.default_rng(4)
    dims = {i.name: [d.dim_value for d in i.type.tensor_type.shape.dim] for i in model.graph.input}
    return {"x": rng.standard_normal(dims["x"]).astype(np.float32), "m": rng.random(dims["m"]) < 0.3}


@pytest.mark.parametrize("perm,after,new_perm", [
    ([0, 2, 1, 3], ["exMaskedExpNorm"], None),
    ([0, 2, 3, 1], ["exMaskedExpNorm", "Transpose"], [0, 1, 3, 2]),
])
def test_reshape_before_masked_softmax_merges_with_transpose(perm, after, new_perm):
    model = reshape_masked_tp([1, 12, 1, 64], [1, 1, 12, 64], perm)
    ir, _ = fuse(model, KEY)
    g = ir.model.graph.node
    assert [x.op_type for x in g] == after
    assert list(g[0].input) == ["x", "m"] and ir.get_shape(g[0].output[0]) == [1, 12, 1, 64]
    assert list(g[-1].output) == ["y"]
    if new_perm:
        assert list(g[1].attribute[0].ints) == new_perm
    f = masked_feeds(model)
    before = IRGraph(model)
    before.verbose = True
    (want,), (got,) = Session(before).run(f), Session(ir).run(f)
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("model", [
    reshape_masked_tp([1, 12, 1, 64], [1, 1, 12, 64], [0, 2, 1, 3], axis=-1),       # only the literal 3
    reshape_masked_tp([2, 12, 1, 64], [2, 1, 12, 64], [0, 2, 1, 3], mask=[2, 1, 1, 64]),  # mask off axis 3
    reshape_masked_tp([1, 8, 16, 64], [1, 16, 8, 64], [0, 2, 1, 3]),                # reorders real dims
    reshape_masked_tp([1, 12, 1, 64], [1, 12, 1, 64], [0, 2, 1, 3]),                # no-op Reshape
], ids=["axis_minus_1", "mask_batch", "real_reorder", "same_shape"])
def test_reshape_masked_softmax_transpose_left_alone(model):
    check_rule(model, KEY, None, same_outputs=False)


def test_reshape_with_a_second_reader_is_left_alone():
    model = reshape_masked_tp([1, 12, 1, 64], [1, 1, 12, 64], [0, 2, 1, 3],
                              extra=[n("Identity", ["r"], ["z"], name="id")])
    ir = IRGraph(model)
    ir.verbose = True
    assert active.fuse_active[KEY[0]]["proc"](ir, list(ir.model.graph.node[:3])) == ([], [])
