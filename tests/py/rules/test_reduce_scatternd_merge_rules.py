"""Two ScatterNDs writing one base tensor in turn become one: their index constants and
updates are joined along the axis where the blocks lie side by side, a block short of
channels is completed through zero filters of its Conv, and in the second form a block short
on another axis is completed with the base's own values."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds, run_ort
from rule_case import check_rule
from vexo.api.model_net import IRGraph
from vexo.api.rules import reduce


# ---- the completion of a narrower block, against NumPy ----

def numpy_pad(data_const, ind, norm_shape, mis_shape, a, c):
    """The completion written with the NumPy calls it is defined by."""
    n = len(mis_shape)
    P = norm_shape[a] - mis_shape[a]
    pad_shape = [P if t == a else mis_shape[t] for t in range(n)]
    req_shape = [norm_shape[t] if t == a else mis_shape[t] for t in range(n)]
    req = np.array(list(np.ndindex(*req_shape[:-1])), np.int64).reshape(req_shape)
    req[..., c] = norm_shape[c]
    missing = None
    for i in range(pad_shape[-1]):
        diff = np.setdiff1d(req[..., i], ind[..., i])
        if (i == a and len(diff) != P) or (i != a and len(diff)):
            return [], []
        if i == a:
            missing = diff
    k = mis_shape[-1]
    rows = sorted({tuple(r) for r in req.reshape(-1, k)} - {tuple(r) for r in ind.reshape(-1, k)})
    pad = np.array(rows, np.int64).reshape(-1, k)
    src = pad.copy()  # the base is read where the tuple points
    pad[:, c] = pad_shape[c] - 1
    if np.all(missing == np.arange(P)):
        order = [0]
    elif np.all(missing == np.arange(req_shape[a] - P, req_shape[a])):
        order = [-1]
    else:
        return [], []
    update = np.zeros(pad_shape[:-1], data_const.dtype)
    for r, at in zip(pad, src):
        pos = list(r)
        pos[a] -= missing[0]
        update[tuple(pos)] = data_const[tuple(at)]
    return req, update, order


def base(shape, dtype=np.float32):
    """100 x1 + 10 x2 + x3 at [x0, x1, x2, x3]."""
    x = np.indices(shape)
    return (100 * x[1] + 10 * x[2] + x[3]).astype(dtype)


def block(tuples, shape):
    return np.array(tuples, np.int64).reshape(shape)


HW = lambda hs, ws: [(0, 1, h, w) for h in hs for w in ws]  # noqa: E731


@pytest.mark.parametrize("data_shape,a,norm,mis,tuples,ok", [
    ([1, 2, 2, 3], 3, [1, 1, 2, 3, 4], [1, 1, 2, 2, 4], HW([0, 1], [1, 2]), True),    # added in front
    ([1, 2, 2, 3], 3, [1, 1, 2, 3, 4], [1, 1, 2, 2, 4], HW([0, 1], [0, 1]), True),    # added behind
    ([1, 2, 2, 3], 3, [1, 1, 2, 3, 4], [1, 1, 2, 2, 4], HW([0, 1], [0, 2]), False),   # a hole in the middle
    ([1, 2, 2, 3], 3, [1, 1, 2, 3, 4], [1, 1, 2, 2, 4], HW([0, 0], [1, 2]), False),   # a row missing on H
    ([1, 2, 2, 3], 3, [1, 1, 2, 3, 4], [1, 1, 2, 2, 4], HW([0, 1], [1, 1]), False),   # two missing on W
    ([1, 2, 3, 2], 2, [1, 1, 3, 2, 4], [1, 1, 2, 2, 4], HW([1, 2], [0, 1]), True),
    ([1, 3, 2, 3], 3, [1, 1, 2, 3, 4], [1, 3, 2, 2, 4], HW([0, 1], [1, 2]) * 3, True),  # extent 3 on the join axis
], ids=["front", "behind", "hole", "row-missing", "two-missing", "on-h", "join-extent-3"])
@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.float16])
def test_pad_indices_update_matches_numpy(data_shape, a, norm, mis, tuples, ok, dtype):
    data = base(data_shape, dtype)
    ind = block(tuples, mis)
    want = numpy_pad(data, ind, norm, mis, a, 1)
    got = reduce.get_pad_indices_update(data, ind, norm, mis, a, 1)
    assert len(got) == len(want) == (3 if ok else 2)
    if ok:
        for g, w in zip(got[:2], want[:2]):
            assert g.dtype == w.dtype and g.shape == w.shape
            np.testing.assert_array_equal(g, w)
        assert got[2] == want[2]
    assert ind.tolist() == block(tuples, mis).tolist()  # the input is left alone


def test_pad_indices_update_worked_values():
    data = base([1, 2, 2, 3])
    req, update, order = reduce.get_pad_indices_update(data, block(HW([0, 1], [1, 2]), [1, 1, 2, 2, 4]),
                                                       [1, 1, 2, 3, 4], [1, 1, 2, 2, 4], 3, 1)
    assert order == [0] and req.shape == (1, 1, 2, 3, 4) and req[0, 0, 1, 2].tolist() == [0, 1, 1, 2]
    assert update.tolist() == [[[[100.0], [110.0]]]]  # base values where the added tuples write


@pytest.mark.parametrize("mis,norm,tuples", [
    # every value occurs on every component, yet the combination (0, 1, 0, 0) is missing
    ([1, 1, 2, 2, 4], [1, 1, 2, 3, 4], [(0, 1, 0, 1), (0, 1, 0, 2), (0, 1, 1, 1), (0, 1, 1, 1)]),
    ([1, 2, 2, 3], [1, 2, 3, 3], [(0, 1, 1), (0, 1, 2), (0, 1, 1), (0, 1, 2)]),   # three coordinates
])
def test_pad_indices_update_refuses_blocks_it_cannot_complete(mis, norm, tuples):
    data = base([1, 2, 2, 3])
    assert reduce.get_pad_indices_update(data, block(tuples, mis), norm, mis, len(mis) - 2, 1) == ([], [])


# ---- the merges in the fusion pass ----

def scatter_pair(ind_1, ind_2, upd_1, upd_2, base_value=None, base_shape=(1, 8, 6, 4), red=(None, None),
                 conv=None, ind_2_computed=False):
    """base -> ScatterND(ind_1, u1) -> t -> ScatterND(ind_2, u2) -> y. `conv` makes a Conv
    from z produce u2: a dict with its weight and bias shapes and whether it feeds another node."""
    inits = [init("i1", ind_1)]
    nodes, inputs = [], []
    if base_value is None:
        inputs.append(("x", list(base_shape)))
    else:
        inits.append(init("x", base_value))
    inputs.append(("u1", list(upd_1)))
    if ind_2_computed:
        inits.append(init("i2_src", ind_2))
        nodes.append(helper.make_node("Identity", ["i2_src"], ["i2"], name="id_i2"))
    else:
        inits.append(init("i2", ind_2))
    outputs = [("y", None)]
    if conv:
        rng = np.random.default_rng(3)
        w_shape = conv["weight"]
        inits.append(init("w", rng.standard_normal(w_shape).astype(np.float32)))
        conv_in = ["z", "w"]
        if conv.get("bias", True):
            inits.append(init("b", rng.standard_normal(w_shape[0]).astype(np.float32)))
            conv_in.append("b")
        inputs.append(("z", conv["z"]))
        nodes.append(helper.make_node(conv.get("op", "Conv"), conv_in if conv.get("op", "Conv") == "Conv" else ["z"],
                                      ["u2"], name="conv", **({"group": conv["group"]} if "group" in conv else {})))
        if conv.get("reader"):
            nodes.append(helper.make_node("Relu", ["u2"], ["r"], name="relu_r"))
            outputs.append(("r", None))
    else:
        inputs.append(("u2", list(upd_2)))

    def sc(name, ins, out, r):
        return helper.make_node("ScatterND", ins, [out], name=name, **({"reduction": r} if r else {}))
    nodes += [sc("s1", ["x", "i1", "u1"], "t", red[0]), sc("s2", ["t", "i2", "u2"], "y", red[1])]
    ir = IRGraph(make_model(nodes, inputs, outputs, inits, opset=16))
    ir.rebuild(sort_nodes=True)
    return ir.model


def channel_rows(channels, rows, shape):
    return block([(0, c, r) for c in channels for r in rows], shape)


def channel_block(channels, row, shape):
    return block([(0, c, row) for c in channels], shape)


ZERO_BASE = np.zeros([1, 8, 6, 4], np.float32)
CONV5 = {"weight": [5, 16, 3, 3], "z": [1, 16, 3, 6]}


def conv_case(ind_1=None, **conv_kw):
    """The second block writes channels 0-4 of row 4 from a Conv; the first all 8 of row 2."""
    ind_1 = channel_block(range(8), 2, [1, 8, 1, 3]) if ind_1 is None else ind_1
    return scatter_pair(ind_1, channel_block(range(5), 4, [1, 5, 1, 3]), [1, ind_1.shape[1], 1, 4], [1, 5, 1, 4],
                        base_value=ZERO_BASE, conv={**CONV5, **conv_kw})


def initializers(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


@pytest.mark.parametrize("model,after", [
    # channel blocks 0-2 and 3-7 over all rows, joined on the channel axis
    (scatter_pair(channel_rows(range(3), range(6), [1, 3, 6, 3]), channel_rows(range(3, 8), range(6), [1, 5, 6, 3]),
                  [1, 3, 6, 4], [1, 5, 6, 4]), ["Concat", "ScatterND"]),
    (scatter_pair(channel_rows(range(3), range(6), [1, 3, 6, 3]), channel_rows(range(2, 7), range(6), [1, 5, 6, 3]),
                  [1, 3, 6, 4], [1, 5, 6, 4]), None),                                  # channel 2 twice
    (scatter_pair(channel_rows(range(3), range(6), [1, 3, 6, 3]), channel_rows(range(3, 8), range(6), [1, 5, 6, 3]),
                  [1, 3, 6, 4], [1, 5, 6, 4], red=("add", None)), None),
    (scatter_pair(channel_rows(range(3), range(6), [1, 3, 6, 3]), channel_rows(range(3, 8), range(6), [1, 5, 6, 3]),
                  [1, 3, 6, 4], [1, 5, 6, 4], ind_2_computed=True), None),
    # blocks of channels and rows side by side on W: two coordinates vary besides the join one
    (scatter_pair(block([(0, c, h, w) for c in range(2) for h in range(2) for w in range(2)], [1, 2, 2, 2, 4]),
                  block([(0, c, h, w) for c in range(2) for h in range(2) for w in range(2, 4)], [1, 2, 2, 2, 4]),
                  [1, 2, 2, 2], [1, 2, 2, 2]), None),
], ids=["channel-blocks", "overlap", "reductions-differ", "indices-computed", "two-varying"])
def test_scatternd_pair_merges(model, after):
    check_rule(model, ["fuse_two_scatternd"], after, exact=True)


@pytest.mark.parametrize("keys", [["fuse_two_scatternd", "remove_invalid_scatternd"], None], ids=["pair", "every-rule"])
def test_scatternd_pair_over_all_of_a_fed_base_keeps_the_graph_input(keys):
    # Merged, the pair writes the whole base: a ScatterND that no longer depends on its
    # values, but the base is a graph input the callers feed, and stays one.
    from vexo.api import pass_driver as pd
    model = scatter_pair(channel_rows(range(3), range(6), [1, 3, 6, 3]), channel_rows(range(3, 8), range(6), [1, 5, 6, 3]),
                         [1, 3, 6, 4], [1, 5, 6, 4])
    ir = IRGraph(model)
    ir.verbose = True
    pd.GraphOptimizer(ir, None, None, None).fuse_ops({}, passes=keys, check_disable=True)
    fused = ir.model
    inits = {t.name for t in fused.graph.initializer}
    assert [i.name for i in fused.graph.input if i.name not in inits] == ["x", "u1", "u2"]
    feeds = random_feeds(model)
    np.testing.assert_array_equal(run_ort(fused, feeds)[0], run_ort(model, feeds)[0])


def test_scatternd_pair_widens_conv_of_narrow_block():
    model = conv_case()
    fused = check_rule(model, ["fuse_two_scatternd"], ["Conv", "Concat", "ScatterND"], exact=True)
    conv = next(n for n in fused.graph.node if n.op_type == "Conv")
    assert list(conv.input[1:]) == ["w_pad_for_scatternd", "b_pad_for_scatternd"]
    consts = initializers(fused)
    w, b = consts["w_pad_for_scatternd"], consts["b_pad_for_scatternd"]
    assert w.shape == (8, 16, 3, 3) and not w[5:].any() and b.shape == (8,) and not b[5:].any()
    np.testing.assert_array_equal(w[:5], initializers(model)["w"])
    sc = next(n for n in fused.graph.node if n.op_type == "ScatterND")
    assert consts[sc.input[1]].shape == (1, 8, 2, 3)
    assert consts[sc.input[1]][0, 5:, 1].tolist() == [[0, 5, 4], [0, 6, 4], [0, 7, 4]]


def test_scatternd_pair_widened_conv_output_takes_zero_in_its_range():
    from rule_case import fuse
    rec = dict(name="u2", dtype="int8", qtype="int8", qmethod="", min=[1.0], max=[3.0], scale=[0.01], zero_point=[-128])
    ir, tab = fuse(conv_case(), ["fuse_two_scatternd"], quant_tab={"u2": rec})
    assert [n.op_type for n in ir.model.graph.node].count("ScatterND") == 1
    # channels 5-7 of the Conv's output now hold the zero filters' zeros
    assert tab["u2"]["min"] == [0.0] and tab["u2"]["max"] == [3.0] and tab["u2"]["scale"] == []


def test_scatternd_pair_does_not_widen_a_conv_an_infinity_reaches():
    # z + c, c holding an infinity: the zero filters would make NaN of it in the added
    # channels, which the original leaves 0
    model = conv_case()
    c = np.zeros([1, 16, 3, 6], np.float32)
    c[0, 0, 0, 0] = np.inf
    conv = next(n for n in model.graph.node if n.op_type == "Conv")
    conv.input[0] = "zc"
    model.graph.node.insert(0, helper.make_node("Add", ["z", "c"], ["zc"], name="add_c"))
    model.graph.initializer.append(init("c", c))
    check_rule(model, ["fuse_two_scatternd"], None)


@pytest.mark.parametrize("kw", [{"reader": True}, {"op": "Relu", "weight": [5, 16, 3, 3], "z": [1, 5, 1, 4]}],
                         ids=["conv-read-twice", "not-a-conv"])
def test_scatternd_pair_needs_lone_conv_to_widen(kw):
    check_rule(conv_case(**kw), ["fuse_two_scatternd"], None)


def test_scatternd_pair_leaves_a_grouped_conv_unwidened():
    # 4 filters in 2 groups: zero filters appended would regroup channels 2 and 3 onto the
    # first half of the input
    model = scatter_pair(channel_block(range(8), 2, [1, 8, 1, 3]), channel_block(range(4), 4, [1, 4, 1, 3]),
                         [1, 8, 1, 4], [1, 4, 1, 4], base_value=ZERO_BASE,
                         conv={"weight": [4, 8, 3, 3], "z": [1, 16, 3, 6], "group": 2})
    check_rule(model, ["fuse_two_scatternd"], None)


def test_scatternd_pair_refuses_pad_tuples_off_the_missing_channels():
    """Channels 0-4 of two rows lack 3 channels, but completing the grid would add 6 tuples."""
    ind_2 = channel_rows(range(5), [4, 5], [1, 5, 2, 3])
    model = scatter_pair(channel_block(range(8), 2, [1, 8, 1, 3]), ind_2, [1, 8, 1, 4], [1, 5, 2, 4],
                         base_value=ZERO_BASE, conv={"weight": [5, 16, 3, 3], "z": [1, 16, 4, 6]})
    check_rule(model, ["fuse_two_scatternd"], None)


# ---- the padded form ----

def hw_block(channels, rows, shape):
    return block([(0, c, h, w) for c in channels for h in rows for w in range(8)], shape)


# The same value on every channel, so that base values read on channel 0 fit channel 2.
ROW_BASE = np.broadcast_to(base([1, 1, 6, 8]), [1, 3, 6, 8]).copy()


def narrow_pair(first_narrow, rows):
    """A pair of ScatterNDs: two channels of all six rows, and channel 2 on three `rows`."""
    wide = hw_block(range(2), range(6), [1, 2, 6, 8, 4])
    narrow = hw_block([2], rows, [1, 1, 3, 8, 4])
    ind_1, ind_2 = (narrow, wide) if first_narrow else (wide, narrow)
    return scatter_pair(ind_1, ind_2, ind_1.shape[:4], ind_2.shape[:4], base_value=ROW_BASE, base_shape=[1, 3, 6, 8])


@pytest.mark.parametrize("first_narrow,rows", [(False, range(3)), (False, range(3, 6)), (True, range(3))],
                         ids=["second-behind", "second-in-front", "first"])
def test_padded_scatternd_pair_merges_blocks_of_unequal_height(first_narrow, rows):
    fused = check_rule(narrow_pair(first_narrow, rows), ["fuse_two_scatternd2"], ["Concat", "Concat", "ScatterND"],
                       exact=True)
    pad_cat, join = fused.graph.node[0], fused.graph.node[1]
    padded = "s1" if first_narrow else "s2"
    assert pad_cat.name == padded + "_pad_for_update" and join.name == "s1_update_concat"
    # rows 0-2 written: the base's rows 3-5 go behind the narrow block's own updates
    assert (pad_cat.input[0] == ("u1" if first_narrow else "u2")) == (list(rows) == [0, 1, 2])
    assert initializers(fused)[fused.graph.node[2].input[1]].shape == (1, 3, 6, 8, 4)


@pytest.mark.parametrize("first_narrow,rows", [(False, [2, 1, 0]), (False, [5, 4, 3]), (True, [1, 0, 2])],
                         ids=["second-behind", "second-in-front", "first"])
def test_padded_scatternd_pair_keeps_a_narrow_block_written_in_another_order(first_narrow, rows):
    # The completed index block lists the grid in row-major order: updates written to the
    # rows in another order would land on the wrong rows.
    check_rule(narrow_pair(first_narrow, rows), ["fuse_two_scatternd2"], None)


@pytest.mark.parametrize("kw,after", [
    ({}, ["Concat", "ScatterND"]),                                   # same extents: nothing padded
    ({"red": ("add", "add")}, None),
    ({"base_value": None}, ["Concat", "ScatterND"]),                  # no padding needs no constant base
], ids=["no-padding", "both-add", "base-computed"])
def test_padded_scatternd_pair_without_padding(kw, after):
    ind_1 = hw_block(range(2), range(6), [1, 2, 6, 8, 4])
    ind_2 = hw_block([2], range(6), [1, 1, 6, 8, 4])
    kw = {"base_value": ROW_BASE, **kw}
    model = scatter_pair(ind_1, ind_2, [1, 2, 6, 8], [1, 1, 6, 8], base_shape=[1, 3, 6, 8], **kw)
    check_rule(model, ["fuse_two_scatternd2"], after, exact=True)


def test_padded_scatternd_pair_needs_constant_base_to_pad():
    ind_1 = hw_block(range(2), range(6), [1, 2, 6, 8, 4])
    ind_2 = hw_block([2], range(3), [1, 1, 3, 8, 4])
    model = scatter_pair(ind_1, ind_2, [1, 2, 6, 8], [1, 1, 3, 8], base_shape=[1, 3, 6, 8])
    check_rule(model, ["fuse_two_scatternd2"], None)
