"""A Reshape exchanged with the Transpose behind it, and the head-splitting Conv-Reshape-Transpose
chain reordered; chains where the exchange would reorder elements are refused unchanged."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from rule_case import check_rule

RS_TP = ["swap_reshape_transpose_v2"]
CONV = ["swap_conv_reshape_transpose"]
RNG = np.random.default_rng(3)


def tp(x, y, perm, name):
    return helper.make_node("Transpose", [x], [y], name=name, perm=list(perm))


def rs_tp(x_shape, mid_shape, perm, pre_perm=None):
    """x -> [Transpose(pre_perm)] -> Reshape(mid_shape) -> Transpose(perm) -> Relu -> y."""
    nodes, src = [], "x"
    if pre_perm is not None:
        nodes.append(tp("x", "xt", pre_perm, "t_pre"))
        src = "xt"
        x_shape = [x_shape[i] for i in np.argsort(pre_perm)]
    nodes += [helper.make_node("Reshape", [src, "s"], ["m"], name="rs"), tp("m", "t", perm, "tp"),
              helper.make_node("Relu", ["t"], ["y"], name="relu")]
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
