"""Window partitions: the window geometry of a Transpose, the run of axes holding a window
block, and Reshape-Transpose-Reshape chains fused into one exTaper with equal outputs."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from rule_case import fuse, op_types
from vexo.api.model_net import IRGraph
from vexo.api.rules.dims import _find_shape_position, _get_window_and_pos
from vexo.api.session import Session

WINDOWS = [
    ([1, 8, 8, 7, 7, 96], [0, 1, 3, 2, 4, 5], ("partition", 1)),
    ([1, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], ("reverse", 1)),
    ([1, 8, 8, 7, 7, 96], [0, 2, 4, 1, 3, 5], ("partition_num_first", 1)),
    ([5, 3, 4, 6, 8, 8, 7, 7], [0, 2, 1, 3, 4, 6, 5, 7], ("partition", 4)),
    ([1, 8, 4, 7, 7, 96], [0, 1, 3, 2, 4, 5], (None, None)),
    ([8, 8, 7, 7], [0, 2, 1, 3], (None, None)),
    ([8, 8, 7, 7, 5], [0, 2, 1, 3, 4], ("partition", 0)),
    ([1, 4, 4, 4, 4, 3], [0, 1, 3, 2, 4, 5], ("partition", 1)),
    ([1, 8, 7, 8, 7, 96], [0, 2, 4, 1, 3, 5], (None, None)),
]


@pytest.mark.parametrize("shape,perm,want", WINDOWS, ids=[f"{s}-{p}" for s, p, _ in WINDOWS])
def test_window_mode_and_position(shape, perm, want):
    assert tuple(_get_window_and_pos(shape, perm)) == want


SPANS = [
    ([1, 8, 7, 8, 7, 96], [8, 7, 8, 7], (1, 4)),
    ([8, 8, 7, 8, 7, 3], [8, 7, 8, 7], (0, 4)),
    ([2, 2, 7, 2, 7], [2, 7, 2, 7], (0, 5)),
    ([3, 2, 2], [2, 3], None),
    ([6, 5], [4], None),
    ([2, 3], [12], None),
]


@pytest.mark.parametrize("shape,target,want", SPANS, ids=[f"{s}-{t}" for s, t, _ in SPANS])
def test_shape_span_of_a_window_block(shape, target, want):
    got = _find_shape_position(shape, target)
    assert (tuple(got) if got is not None else None) == want


def test_geometry_refuses_short_lists():
    with pytest.raises(Exception):
        _get_window_and_pos([1, 8, 8, 7, 7], [0, 1, 3])
    with pytest.raises(Exception):
        _find_shape_position([1, 2], [])


def chain(x, r, perm, out):
    nodes = [helper.make_node("Reshape", ["x", "r"], ["a"], name="rs1"),
             helper.make_node("Transpose", ["a"], ["b"], name="tp", perm=perm),
             helper.make_node("Reshape", ["b", "o"], ["y"], name="rs2")]
    return make_model(nodes, [("x", x)], [("y", None)], [init("r", np.array(r, np.int64)),
                                                           init("o", np.array(out, np.int64))])


CHAINS = [
    # (name, X, R, perm, second Reshape, mode, Transposes added)
    ("partition_channel_last", [1, 56, 56, 96], [1, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [64, 7, 7, 96], "partition", 2),
    ("reverse_channel_last", [64, 7, 7, 96], [1, 8, 8, 7, 7, 96], [0, 1, 3, 2, 4, 5], [1, 56, 56, 96], "reverse", 2),
    ("partition_channel_first", [1, 96, 56, 56], [1, 96, 8, 7, 8, 7], [0, 1, 2, 4, 3, 5], [1, 96, 64, 49],
     "partition", 0),
    ("num_first", [1, 56, 56, 96], [1, 7, 8, 7, 8, 96], [0, 2, 4, 1, 3, 5], [64, 7, 7, 96], "partition_num_first", 2),
    ("batch_2", [2, 56, 56, 96], [2, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [128, 7, 7, 96], "partition", 2),
    ("flattened", [1, 3136, 96], [1, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [64, 49, 96], "partition", 2),
    ("leading_axes", [2, 3, 56, 56, 96], [2, 3, 8, 7, 8, 7, 96], [0, 1, 2, 4, 3, 5, 6], [384, 49, 96], "partition", 2),
    ("no_batch", [56, 56, 96], [8, 7, 8, 7, 96], [0, 2, 1, 3, 4], [64, 49, 96], "partition", 2),
    ("reverse_channel_first_5d", [96, 64, 49], [96, 8, 8, 7, 7], [0, 1, 3, 2, 4], [96, 56, 56], "reverse", 0),
]


def outputs(model, feeds):
    return Session(IRGraph(model)).run(feeds, {})


@pytest.mark.parametrize("name,x,r,perm,out,mode,n_tp", CHAINS, ids=[c[0] for c in CHAINS])
def test_window_chains_become_one_extaper(name, x, r, perm, out, mode, n_tp):
    model = chain(x, r, perm, out)
    ir, _ = fuse(model, ["fuse_reshape_tp_reshape_to_exTaper"])
    want = ["Reshape"] + ["Transpose"] * (n_tp // 2) + ["exTaper"] + ["Transpose"] * (n_tp // 2) + ["Reshape"]
    assert op_types(ir.model) == want
    (taper,) = [n for n in ir.model.graph.node if n.op_type == "exTaper"]
    assert taper.name == "tp_2win"
    assert {a.name: helper.get_attribute_value(a) for a in taper.attribute}["mode"] == mode.encode()
    feeds = {"x": np.random.default_rng(0).standard_normal(x).astype(np.float32)}
    (ref,), (got,) = outputs(model, feeds), outputs(ir.model, feeds)
    np.testing.assert_array_equal(got, ref)


DECLINED = [
    ("non_square_grid", [1, 56, 42, 96], [1, 8, 7, 6, 7, 96], [0, 1, 3, 2, 4, 5], [48, 7, 7, 96]),
    ("four_axes", [8, 7, 8, 7], [8, 7, 8, 7], [0, 2, 1, 3], [8, 8, 7, 7]),
    ("batch_equal_to_windows", [8, 56, 56, 96], [8, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [512, 7, 7, 96]),
    ("seven_channels", [1, 7, 56, 56], [1, 7, 7, 8, 7, 8], [0, 1, 2, 4, 3, 5], [1, 7, 49, 64]),
    ("other_axes_moved", [1, 56, 56, 96], [1, 8, 7, 8, 7, 96], [5, 1, 3, 2, 4, 0], [96, 8, 8, 7, 7]),
]


@pytest.mark.parametrize("name,x,r,perm,out", DECLINED, ids=[c[0] for c in DECLINED])
def test_chains_that_are_no_square_window_stay(name, x, r, perm, out):
    model = chain(x, r, perm, out)
    ir, _ = fuse(model, ["fuse_reshape_tp_reshape_to_exTaper"])
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


BAD_PERMS = [[0, 1, 3, 2, 4], [0, 1, 3, 2, 4, 6], [0, 1, 3, 2, 2**31 - 1, 5], [0, 1, 3, 2, -2**31, 5],
             [0, 1, 3, 2, 2**40, 5], [0, 1, 3, 3, 4, 5]]


@pytest.mark.parametrize("perm", BAD_PERMS, ids=[str(p) for p in BAD_PERMS])
def test_window_chains_with_a_perm_outside_the_rank_stay(perm):
    x, r, _, out = CHAINS[0][1:5]
    model = chain(x, r, perm, out)
    ir, _ = fuse(model, ["fuse_reshape_tp_reshape_to_exTaper"])
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]
