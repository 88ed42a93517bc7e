"""A Reshape exchanged with the Transpose behind it, and the head-splitting Conv-Reshape-Transpose
chain reordered; chains where the exchange would reorder elements are refused unchanged."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds, vi
from rule_case import check_rule, fuse, nodes_text, with_bad_attr
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

RS_TP = ["swap_reshape_transpose_v2"]
CONV = ["swap_conv_reshape_transpose"]
RNG = np.random.default_rng(3)


def tp(x, y, perm, name):
    return helper.make_node("Transpose", [x], [y], name=name, perm=list(perm))


def rs_tp(x_shape, mid_shape, perm, pre_perm=None, fed_shape=False):
    """x -> [Transpose(pre_perm)] -> Reshape(mid_shape) -> Transpose(perm) -> Relu -> y. With
    `fed_shape` the target is a graph input and the Reshape's output shape is recorded."""
    nodes, src = [], "x"
    if pre_perm is not None:
        nodes.append(tp("x", "xt", pre_perm, "t_pre"))
        src = "xt"
        x_shape = [x_shape[i] for i in np.argsort(pre_perm)]
    nodes += [helper.make_node("Reshape", [src, "s"], ["m"], name="rs"), tp("m", "t", perm, "tp"),
              helper.make_node("Relu", ["t"], ["y"], name="relu")]
    if fed_shape:
        return make_model(nodes, [("x", list(x_shape)), ("s", [len(mid_shape)], TensorProto.INT64)], [("y", None)],
                          value_info=[vi("m", list(mid_shape))])
    return make_model(nodes, [("x", list(x_shape))], [("y", None)], [init("s", np.array(mid_shape, np.int64))])


EXCHANGE = {
    # a Transpose in front forces the move: [1, 6, 4] -> [6, 2, 2], perm [1, 2, 0]
    "split_and_merged_groups": ([1, 6, 4], [6, 2, 2], [1, 2, 0]),
    "one_in_the_middle": ([6, 4], [6, 1, 4], [2, 1, 0]),
    "one_inside_the_input": ([4, 1, 6], [4, 2, 3], [1, 2, 0]),
    "head_groups_moved_whole": ([64, 6], [8, 8, 6], [2, 0, 1]),
}


@pytest.mark.parametrize("case", EXCHANGE, ids=list(EXCHANGE))
def test_reshape_and_transpose_exchange_when_groups_move_whole(case):
    x_shape, mid, perm = EXCHANGE[case]
    pre = list(range(len(x_shape)))[::-1]
    check_rule(rs_tp(x_shape, mid, perm, pre_perm=pre), RS_TP, ["Transpose", "Transpose", "Reshape", "Relu"])


REFUSE = {
    "split_factors_exchanged": ([6, 5], [2, 3, 5], [1, 0, 2]),
    "group_kept_in_order_but_apart": ([6, 5], [2, 3, 5], [0, 2, 1]),
    "4d_transpose_would_become_3d": ([6, 4, 5], [2, 3, 4, 5], [0, 1, 3, 2]),
    "identity_perm": ([6, 5], [2, 3, 5], [0, 1, 2]),
}


@pytest.mark.parametrize("case", REFUSE, ids=list(REFUSE))
def test_exchanges_that_reorder_elements_are_refused(case):
    x_shape, mid, perm = REFUSE[case]
    check_rule(rs_tp(x_shape, mid, perm, pre_perm=list(range(len(x_shape)))[::-1]), RS_TP, None)


def test_reshape_fed_by_a_reshape_stays():
    nodes = [helper.make_node("Reshape", ["x", "s0"], ["x2"], name="rs0"),
             helper.make_node("Reshape", ["x2", "s"], ["m"], name="rs"), tp("m", "y", [1, 2, 0], "tp")]
    model = make_model(nodes, [("x", [6, 4])], [("y", None)],
                       [init("s0", np.array([1, 6, 4], np.int64)), init("s", np.array([6, 2, 2], np.int64))])
    check_rule(model, RS_TP, None)


def conv_chain(x_shape=(49, 384, 1, 1), heads=(6, 64), perm=(1, 2, 3, 0), mid=None, second_reader=False, **conv):
    c = x_shape[1]
    mid = mid or [x_shape[0], heads[0], heads[1], 1]
    nodes = [helper.make_node("Conv", ["x", "w"], ["q"], name="conv", kernel_shape=[1, 1], **conv),
             helper.make_node("Reshape", ["q", "s"], ["r"], name="rs"), tp("r", "y", perm, "tp")]
    outputs = [("y", None)]
    if second_reader:
        nodes.append(helper.make_node("Relu", ["q"], ["z"], name="relu"))
        outputs.append(("z", None))
    return make_model(nodes, [("x", list(x_shape))], outputs,
                      [init("w", (RNG.standard_normal((c, c, 1, 1)) * 0.1).astype(np.float32)),
                       init("s", np.array(mid, np.int64))])


def test_head_splitting_chain_behind_a_row_batched_conv_is_reordered():
    check_rule(conv_chain(), CONV, ["Transpose", "Conv", "Reshape"])
    check_rule(conv_chain(pads=[0, 0, 0, 0], strides=[1, 1]), CONV, ["Transpose", "Conv", "Reshape"])
    # a Reshape that only moves 1-axes
    check_rule(conv_chain(mid=[49, 1, 384, 1], perm=(1, 2, 3, 0)), CONV, ["Transpose", "Conv", "Reshape"])


@pytest.mark.parametrize("kw", [dict(perm=(2, 1, 3, 0)), dict(x_shape=(1, 384, 1, 1)), dict(strides=[2, 2]),
                                dict(dilations=[2, 2]), dict(second_reader=True), dict(perm=(1, 2, 0, 3)),
                                dict(mid=[7, 7, 384, 1], perm=(2, 0, 3, 1))],
                         ids=["embedding_before_heads", "batch_of_one", "strided", "dilated", "conv_read_twice",
                              "rows_not_last", "batch_split"])
def test_head_splitting_chains_that_differ_are_refused(kw):
    check_rule(conv_chain(**kw), CONV, None)


BAD_HEAD_PERMS = [[1, 2, 2, 0], [1, 2, 3], [1, 2, 3, 0, 4], [1, 2, 3, 2**31 - 1], [1, 2, 3, -2**31], [1, 2, 3, 2**40]]


@pytest.mark.parametrize("perm", BAD_HEAD_PERMS, ids=[str(p) for p in BAD_HEAD_PERMS])
def test_head_splitting_chain_with_a_perm_outside_the_rank_stays(perm):
    model = with_bad_attr(conv_chain(x_shape=(6, 2, 1, 1), heads=(2, 1)), "tp", "perm", perm)
    ir, _ = fuse(model, CONV)
    assert nodes_text(ir.model) == nodes_text(model)


DOT = ["swap_exdotproduct_transpose_reshape"]


def dot_chain(d0, n, m, perm, out_shape, k=16, c=None, fed_shape=False):
    """a[d0, k, 1, n] . w[d0, k, 1, m] -> [d0, n, 1, m] -> Transpose(perm) -> Reshape(out_shape) -> y;
    with `fed_shape` the target is a graph input and y's shape is declared."""
    ins = ["a", "w"] + (["c"] if c is not None else [])
    nodes = [helper.make_node("exDotProduct", ins, ["p"], name="dp", c_type="add"), tp("p", "t", perm, "tp"),
             helper.make_node("Reshape", ["t", "s"], ["y"], name="rs")]
    inits = [init("w", RNG.standard_normal((d0, k, 1, m)).astype(np.float32))]
    if not fed_shape:
        inits.append(init("s", np.array(out_shape, np.int64)))
    if c is not None:
        inits.append(init("c", c))
    inputs = [("a", [d0, k, 1, n])] + ([("s", [4], TensorProto.INT64)] if fed_shape else [])
    return make_model(nodes, inputs, [("y", list(out_shape) if fed_shape else None)], inits)


def run_ref(model, keys):
    feeds = random_feeds(model)
    ref = Session(IRGraph(model)).run(feeds)
    ir, _ = fuse(model, keys)
    got = Session(ir).run(feeds)
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-5, atol=1e-5)
    return ir


@pytest.mark.parametrize("d0,n,m,perm,out_shape,new_perm", [
    (2, 8, 3, [0, 3, 2, 1], [1, 6, 1, 8], [0, 1, 2, 3]),
    (2, 8, 3, [1, 0, 2, 3], [8, 6, 1, 1], [3, 1, 0, 2]),
    (2, 6, 3, [1, 0, 2, 3], [6, 6, 1, 1], [3, 1, 0, 2]),  # N equal to d0*M
    (2, 3, 3, [0, 3, 2, 1], [1, 6, 1, 3], [0, 1, 2, 3]),  # N equal to M, its own axis
])
def test_dot_product_head_merge_runs_the_reshape_first(d0, n, m, perm, out_shape, new_perm):
    ir = run_ref(dot_chain(d0, n, m, perm, out_shape), DOT)
    assert [x.op_type for x in ir.model.graph.node] == ["exDotProduct", "Reshape", "Transpose"]
    assert list(ir.model.graph.node[2].attribute[0].ints) == new_perm


def test_dot_product_third_input_follows_the_exchanged_axes():
    ir = run_ref(dot_chain(2, 8, 3, [0, 3, 2, 1], [1, 6, 1, 8], c=RNG.standard_normal(3).astype(np.float32)), DOT)
    assert list(ir.get_const(ir.model.graph.node[0].input[2]).shape) == [1, 3, 1, 1]


@pytest.mark.parametrize("d0,n,m,perm,out_shape", [
    (2, 3, 3, [0, 1, 2, 3], [6, 1, 1, 3]),  # N equal to M: the N-sized part is the M axis
    (3, 3, 2, [0, 1, 2, 3], [3, 6, 1, 1]),  # N equal to d0: the N-sized part is the batch
    (2, 8, 3, [3, 1, 2, 0], [3, 8, 1, 2]),  # M before d0
    (2, 8, 3, [0, 3, 2, 1], [2, 3, 8, 1]),  # three sizes left
])
def test_dot_product_chains_that_would_reorder_are_refused(d0, n, m, perm, out_shape):
    model = dot_chain(d0, n, m, perm, out_shape)
    ir, _ = fuse(model, DOT)
    assert nodes_text(ir.model) == nodes_text(model)


@pytest.mark.parametrize("d0,n,m,perm,out_shape", [(2, 8, 3, [0, 3, 2, 1], [1, 6, 1, 8]),
                                                   (2, 8, 3, [1, 0, 2, 3], [8, 6, 1, 1])])
def test_dot_product_chain_with_a_fed_target_is_refused(d0, n, m, perm, out_shape):
    # the new Reshape takes a constant target: the fed one would lose its only reader
    model = dot_chain(d0, n, m, perm, out_shape, fed_shape=True)
    ir, _ = fuse(model, DOT)
    assert nodes_text(ir.model) == nodes_text(model)


@pytest.mark.parametrize("perm", [[1, 0, 2, 4], [1, 0, 2, -1], [1, 0, 2, 2**40]])
def test_dot_product_chain_whose_perm_is_no_permutation_is_refused(perm):
    model = dot_chain(2, 8, 3, perm, [8, 6, 1, 1])
    model.graph.value_info.extend([vi("p", [2, 8, 1, 3]), vi("t", [8, 2, 1, 3])])
    ir, _ = fuse(model, DOT)
    assert nodes_text(ir.model) == nodes_text(model)


TP_RS = ["swap_transpose_reshape"]


def tp_rs(x_shape, perm, out_shape, after_perm=(0, 1, 2, 3), fed_shape=False):
    """x -> Transpose(perm) -> Reshape(out_shape) -> Transpose(after_perm) -> y: the Transpose
    behind forces the move. With `fed_shape` the target is a graph input and the Reshape's
    output shape is recorded."""
    nodes = [tp("x", "t", perm, "tp"), helper.make_node("Reshape", ["t", "s"], ["r"], name="rs"),
             tp("r", "y", after_perm, "tp_after")]
    if fed_shape:
        model = make_model(nodes, [("x", list(x_shape)), ("s", [len(out_shape)], TensorProto.INT64)], [("y", None)])
        model.graph.value_info.append(vi("r", list(out_shape)))
        return model
    return make_model(nodes, [("x", list(x_shape))], [("y", None)], [init("s", np.array(out_shape, np.int64))])


@pytest.mark.parametrize("x_shape,perm,out_shape,new_shape,new_perm", [
    ([1, 3, 4, 5], [0, 2, 3, 1], [1, 20, 3, 1], [3, 20, 1, 1], [3, 1, 0, 2]),  # merging
    ([1, 6, 4, 5], [0, 2, 3, 1], [1, 20, 2, 3], [2, 3, 1, 20], [2, 3, 0, 1]),  # splitting
    ([1, 512, 49, 1], [0, 2, 1, 3], [1, 49, 8, 64], [8, 64, 1, 49], [2, 3, 0, 1]),  # head split
])
def test_transpose_moves_behind_a_reshape_of_whole_blocks(x_shape, perm, out_shape, new_shape, new_perm):
    fused = check_rule(tp_rs(x_shape, perm, out_shape), TP_RS, ["Reshape", "Transpose", "Transpose"])
    ir = IRGraph(fused)
    assert list(ir.get_const(fused.graph.node[0].input[1])) == new_shape
    assert list(fused.graph.node[1].attribute[0].ints) == new_perm


@pytest.mark.parametrize("x_shape,perm,out_shape", [
    ([1, 2, 3, 4], [0, 3, 1, 2], [1, 8, 3, 1]),  # merges axes apart in x
    ([1, 2, 3, 4], [0, 1, 2, 3], [1, 6, 4, 1]),  # identity perm
    ([2, 3, 4, 5], [0, 2, 3, 1], [2, 20, 3]),  # to rank 3
])
def test_transpose_reshape_pairs_that_cannot_exchange_stay(x_shape, perm, out_shape):
    check_rule(tp_rs(x_shape, perm, out_shape, after_perm=list(range(len(out_shape)))), TP_RS, None)


@pytest.mark.parametrize("keys,model,x_shape,target", [
    (TP_RS, lambda: tp_rs([1, 3, 4, 5], [0, 2, 3, 1], [1, 20, 3, 1], fed_shape=True), [1, 3, 4, 5], [1, 20, 3, 1]),
    (RS_TP, lambda: rs_tp([1, 6, 4], [6, 2, 2], [1, 2, 0], pre_perm=[2, 1, 0], fed_shape=True), [4, 6, 1], [6, 2, 2]),
], ids=["transpose_reshape", "reshape_transpose"])
def test_pair_with_a_fed_target_stays(keys, model, x_shape, target):
    # the new Reshape takes a constant target: the fed one would lose its only reader
    feeds = {"x": RNG.standard_normal(x_shape).astype(np.float32), "s": np.array(target, np.int64)}
    check_rule(model(), keys, None, feeds=feeds)


BAD_PERMS = [[1, 2, 9], [1, 2, -1], [1, 1, 0], [1, 2, 2**31 - 1], [1, 2, 2**40]]


@pytest.mark.parametrize("perm", BAD_PERMS, ids=[str(p) for p in BAD_PERMS])
def test_reshape_transpose_pair_with_a_perm_outside_the_rank_stays(perm):
    # The perm's entries index the middle shape; a model may carry any list.
    model = with_bad_attr(rs_tp([1, 6, 4], [6, 2, 2], [1, 2, 0], pre_perm=[2, 1, 0]), "tp", "perm", perm)
    ir, _ = fuse(model, RS_TP)
    assert nodes_text(ir.model) == nodes_text(model)
    rank4 = perm[:2] + [3] + perm[2:]
    model = with_bad_attr(tp_rs([1, 3, 4, 5], [0, 2, 3, 1], [1, 20, 3, 1]), "tp", "perm", rank4)
    ir, _ = fuse(model, TP_RS)
    assert nodes_text(ir.model) == nodes_text(model)
