"""The range rules that share one range across a node: Concat/Split, the range-preserving
operators, Relu/Clip and average pooling."""
import numpy as np
import pytest

from onnx import TensorProto

from onnx_models import init, make_model
from ra_helpers import graph, node, node_of, q, rng
from vexo.api import range_align as ra
from vexo.api.model_net import IRGraph


# ---- Concat / Split


def concat_graph(extra_reader=False, qat=False, pool_outputs=1):
    nodes = [node("Relu", ["x"], ["a"], name="ra"),
             node("MaxPool", ["x2"], ["b", "b_idx"][:pool_outputs], name="mp", kernel_shape=[1, 1]),
             node("Concat", ["a", "b"], ["y"], name="cat", axis=1)]
    outs = ["y"] + (["b_idx"] if pool_outputs == 2 else [])
    if extra_reader == "output":
        outs.append("a")
    elif extra_reader:
        nodes.append(node("Relu", ["a"], ["a2"], name="other"))
        outs.append("a2")
    return graph(nodes, {"x": [1, 2, 2, 2], "x2": [1, 2, 2, 2]}, outs, qat=qat)


@pytest.mark.parametrize("kw, want_a, want_b, changed", [
    ({}, ([-1.0], [2.0]), ([0.0], [3.0]), True),                        # narrowed into [-1, 3]
    ({"extra_reader": True}, ([-2.0], [2.0]), ([0.0], [3.0]), True),    # a shared: left alone
    ({"extra_reader": "output"}, ([-2.0], [2.0]), ([0.0], [3.0]), True),  # a graph output: alike
    ({"pool_outputs": 2}, ([-1.0], [2.0]), ([0.0], [5.0]), True),       # b from a MaxPool with indices
    ({"qat": True}, ([-2.0], [2.0]), ([0.0], [5.0]), False),            # QAT: only missing ranges filled
])
def test_concat_narrows_its_inputs_to_the_output_range(kw, want_a, want_b, changed):
    ir = concat_graph(**kw)
    tab = {"a": q("a", -2, 2), "b": q("b", 0, 5), "y": q("y", -1, 3)}
    assert ra._p_adjust_concat_split(ir, node_of(ir, "cat"), tab, []) is changed
    assert (rng(tab, "a"), rng(tab, "b")) == (want_a, want_b)


def test_concat_fills_a_missing_input_range_also_in_qat_graphs():
    ir = concat_graph(qat=True)
    tab = {"a": q("a"), "b": q("b", 0, 5), "y": q("y", -1, 3)}
    assert ra._p_adjust_concat_split(ir, node_of(ir, "cat"), tab, []) is True
    assert rng(tab, "a") == ([-1.0], [3.0])


def split_graph():
    nodes = [node("Split", ["x"], ["y0", "y1", "y2"], name="sp", axis=1)]
    return graph(nodes, {"x": [1, 3]}, ["y0", "y1", "y2"])


@pytest.mark.parametrize("outs, want, changed", [
    ({"y0": (-1, 2), "y1": (0, 5), "y2": (-3, 1)}, ([-3.0], [5.0]), True),    # hull of the outputs
    ({"y1": (None, None), "y2": (-3, 1)}, ([-4.0], [6.0]), False),           # first entry has no range
    ({"y0": (np.nan, 1), "y1": (np.nan, 2)}, ([-4.0], [6.0]), False),        # NaN minima: no bound
    ({"y0": (-1, np.nan), "y1": (0, np.nan)}, ([-4.0], [6.0]), False),       # NaN maxima: alike
])
def test_split_hands_its_input_the_hull(outs, want, changed):
    ir = split_graph()
    tab = {"x": q("x", -4, 6), **{k: q(k, *v) for k, v in outs.items()}}
    assert ra._p_adjust_concat_split(ir, node_of(ir, "sp"), tab, []) is changed
    assert rng(tab, "x") == want


# ---- range-preserving operators


def reshape_graph(shared=False, then_transpose=False):
    """x -> Relu -> r -> Reshape -> t [-> Transpose -> u]  (r also read by a Relu when shared, a
    graph output when shared is "output")"""
    nodes = [node("Relu", ["x"], ["r"], name="relu"),
             node("Reshape", ["r", "shape"], ["t"], name="rs")]
    outs = ["u" if then_transpose else "t"]
    if then_transpose:
        nodes.append(node("Transpose", ["t"], ["u"], name="tp", perm=[1, 0]))
    if shared == "output":
        outs.append("r")
    elif shared:
        nodes.append(node("Relu", ["r"], ["r2"], name="other"))
        outs.append("r2")
    return graph(nodes, {"x": [2, 2]}, outs, {"shape": np.array([2, 2])})


def test_reshape_takes_its_output_range_backwards():
    ir = reshape_graph()
    tab = {"r": q("r", -1, 1, dtype=""), "t": q("t", 0, 4, dtype="int16")}
    forbid = []
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "rs"), tab, forbid) is True
    assert rng(tab, "r") == ([0.0], [4.0]) and tab["r"]["dtype"] == "int16" and forbid == []
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "rs"), tab, ["r"]) is False
    # No output entry: nothing to align with.
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "rs"), {"r": q("r", -1, 1)}, []) is False


@pytest.mark.parametrize("shared, out_range", [(True, (0, 4)), ("output", (0, 4)), (False, (None, None))])
def test_reshape_pushes_its_input_range_down_the_chain(shared, out_range):
    ir = reshape_graph(shared=shared, then_transpose=True)
    tab = {"r": q("r", -1, 1), "t": q("t", *out_range), "u": q("u", 0, 4)}
    forbid = ["t"]
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "rs"), tab, forbid) is True
    assert rng(tab, "t") == rng(tab, "u") == ([-1.0], [1.0]) and rng(tab, "r") == ([-1.0], [1.0])
    assert forbid == ["t", "u"]             # down-search order, each name once
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "rs"), tab, forbid) is False
    del tab["r"]
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "rs"), tab, forbid) is False



@pytest.mark.parametrize("op, extra, want", [
    ("ScatterND", {}, ([-60.0], [5.0])),                       # with the updates' range
    ("Pad", {"fill": 7.0}, ([1.0], [7.0])),                    # the fill value
    ("Pad", {}, ([0.0], [5.0])),                               # the fill value left out: 0
    ("Pad", {"opset": 10, "value": 7.0}, ([1.0], [7.0])),      # the fill as an attribute
    ("Pad", {"mode": "reflect"}, ([1.0], [5.0])),              # no value of its own
])
def test_a_shared_input_hands_down_what_the_node_writes_too(op, extra, want):
    """r (also read by a Sigmoid) -> op -> e: forward alignment, the input's range widened to
    the values the node writes into its output."""
    nodes = [node("Relu", ["x"], ["r"], name="relu"), node("Sigmoid", ["r"], ["s"], name="sg")]
    inputs, inits, opset = [("x", [1, 1, 2, 2], TensorProto.FLOAT)], [], extra.get("opset", 13)
    tab = {"r": q("r", 1, 5), "e": q("e", -60, 8), "s": q("s", 0.5, 0.8)}
    if op == "ScatterND":
        inputs += [("i", [1, 1], I64), ("u", [1, 1, 2, 2], TensorProto.FLOAT)]
        nodes.append(node("ScatterND", ["r", "i", "u"], ["e"], name="op"))
        tab["u"] = q("u", -60, 3)
    elif opset < 11:
        nodes.append(node("Pad", ["r"], ["e"], name="op", pads=[0, 0, 1, 1, 0, 0, 1, 1], value=extra["value"]))
    else:
        inits.append(init("pads", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)))
        ins = ["r", "pads"]
        if "fill" in extra:
            inits.append(init("cv", np.array(extra["fill"], np.float32)))
            ins.append("cv")
        nodes.append(node("Pad", ins, ["e"], name="op", **({"mode": extra["mode"]} if "mode" in extra else {})))
    ir = IRGraph(make_model(nodes, inputs, [("e", None), ("s", None)], inits, opset=opset))
    forbid = []
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "op"), tab, forbid) is True
    assert rng(tab, "e") == want and rng(tab, "r") == ([1.0], [5.0]) and forbid == ["e"]


def test_maxpool_with_indices_aligns_forwards():
    nodes = [node("Relu", ["x"], ["r"], name="relu"),
             node("MaxPool", ["r"], ["p", "idx"], name="mp", kernel_shape=[1, 1])]
    ir = graph(nodes, {"x": [1, 1, 2, 2]}, ["p", "idx"])
    tab = {"r": q("r", -1, 1), "p": q("p", 0, 4), "idx": q("idx", 0, 3)}
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "mp"), tab, []) is True
    assert rng(tab, "p") == rng(tab, "idx") == ([-1.0], [1.0])
    del tab["idx"]
    tab["p"] = q("p", 0, 4)
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "mp"), tab, []) is True


@pytest.mark.parametrize("mode, shares", [(None, True), ("nearest", True), ("linear", False), ("cubic", False)])
def test_only_a_nearest_resize_shares_its_range(mode, shares):
    # An interpolating Resize misses the input's values between its samples (the input's
    # range narrowed to the output's clamped them) and a cubic one overshoots them.
    attrs = {} if mode is None else {"mode": mode}
    nodes = [node("Relu", ["x"], ["r"], name="relu"),
             node("Resize", ["r", "", "scales"], ["z"], name="rz", **attrs),
             node("Transpose", ["z"], ["u"], name="tp", perm=[0, 1, 3, 2])]
    ir = graph(nodes, {"x": [1, 1, 2, 2]}, ["u"], {"scales": np.array([1, 1, 2, 2])})
    tab = {"r": q("r", -1, 3), "z": q("z", 0, 2), "u": q("u", 0, 2)}
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "rz"), tab, []) is shares
    assert rng(tab, "r") == (([0.0], [2.0]) if shares else ([-1.0], [3.0]))
    # The search for a chain below the Relu stops at an interpolating Resize.
    down = ra.get_connected_operands(ir, node_of(ir, "relu"), tab, [], "down")
    assert set(down) == ({"r", "z", "u"} if shares else {"r"})


@pytest.mark.parametrize("reduction, shares", [(None, True), ("none", True), ("add", False), ("mul", False)])
def test_only_a_plain_scatternd_shares_its_range(reduction, shares):
    # A reducing ScatterND writes sums past the data's range; the data narrowed to the
    # output's would be clamped before the sum (int8 a Gather-Add-ScatterND fused into one).
    attrs = {} if reduction is None else {"reduction": reduction}
    nodes = [node("Relu", ["x"], ["r"], name="relu"),
             node("ScatterND", ["r", "i", "u"], ["z"], name="sc", **attrs)]
    inputs = [("x", [4, 3], TensorProto.FLOAT), ("u", [2, 3], TensorProto.FLOAT)]
    inits = [init("i", np.array([[1], [3]], np.int64))]
    ir = IRGraph(make_model(nodes, inputs, [("z", None)], inits, opset=18))
    tab = {"r": q("r", -1.5, 1), "u": q("u", -1, 1), "z": q("z", -0.5, 1)}
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "sc"), tab, []) is shares
    assert rng(tab, "r") == (([-0.5], [1.0]) if shares else ([-1.5], [1.0]))


# ---- a constant read by a range-preserving operator or a Concat

def embedding_graph(op="Gather", table=None):
    """table -> Gather(tok) -> e -> Reshape -> r   (or Transpose(table) -> e -> Reshape -> r)"""
    table = np.array([[-0.5, 1.0], [2.0, -23.5], [41.0, 0.25]]) if table is None else table
    first = (node("Gather", ["table", "tok"], ["e"], name="emb") if op == "Gather"
             else node("Transpose", ["table"], ["e"], name="emb", perm=[1, 0]))
    nodes = [first, node("Reshape", ["e", "shape"], ["r"], name="rs")]
    model_inputs = [("tok", [1, 2], TensorProto.INT64)] if op == "Gather" else []
    inits = [init("table", np.asarray(table, np.float32)), init("shape", np.array([-1]))]
    return IRGraph(make_model(nodes, model_inputs, [("r", None)], inits))


@pytest.mark.parametrize("op, table_entry, want", [
    ("Gather", (-23.5, 41.0), (-23.5, 41.0)),       # rows calibration never read keep their range
    ("Gather", (-2.0, 2.5), (-23.5, 41.0)),         # an entry narrower than the table is widened to it
    ("Gather", (None, None), (-23.5, 41.0)),
    ("Transpose", (-30.0, 50.0), (-30.0, 50.0)),    # a wider entry stands
])
def test_a_constant_input_hands_its_own_range_down(op, table_entry, want):
    ir = embedding_graph(op)
    tab = {"table": q("table", *table_entry), "e": q("e", -2.12, 2.57), "r": q("r", -2.12, 2.57)}
    forbid = []
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "emb"), tab, forbid) is True
    assert rng(tab, "table") == rng(tab, "e") == rng(tab, "r") == ([want[0]], [want[1]])
    assert sorted(forbid) == ["e", "r"]


def test_a_constant_input_in_forbid_keeps_its_entry_and_still_leads():
    ir = embedding_graph()
    tab = {"table": q("table", -23.5, 41), "e": q("e", -2.12, 2.57), "r": q("r", -2.12, 2.57)}
    assert ra._p_adjust_no_change_node(ir, node_of(ir, "emb"), tab, ["table"]) is True
    assert rng(tab, "table") == rng(tab, "e") == ([-23.5], [41.0])


def test_concat_narrows_a_constant_input_no_further_than_its_values():
    nodes = [node("Relu", ["x"], ["a"], name="ra"), node("Concat", ["a", "k"], ["y"], name="cat", axis=1)]
    ir = graph(nodes, {"x": [1, 2]}, ["y"], {"k": np.array([[-4.0, 3.0]])})
    tab = {"a": q("a", -2, 2), "k": q("k", -6, 6), "y": q("y", -1, 1)}
    forbid = []
    assert ra._p_adjust_concat_split(ir, node_of(ir, "cat"), tab, forbid) is True
    # The output hands on the constant's values, so it holds them; the other input is narrowed to that.
    assert rng(tab, "y") == rng(tab, "k") == ([-4.0], [3.0]) and rng(tab, "a") == ([-2.0], [2.0])
    assert forbid == ["y"]


TABLE = np.array([[-0.5, 1.0], [2.0, -23.5], [41.0, 0.25]])
I64, BOOL = TensorProto.INT64, TensorProto.BOOL
# (first node over the constant "table", its other inputs as graph inputs (name, shape, type))
MOVERS = {
    "Gather": (node("Gather", ["table", "i"], ["e"]), [("i", [2], I64)]),
    "GatherND": (node("GatherND", ["table", "i"], ["e"]), [("i", [2, 1], I64)]),
    "GatherElements": (node("GatherElements", ["table", "i"], ["e"], axis=0), [("i", [2, 2], I64)]),
    "Compress": (node("Compress", ["table", "c"], ["e"], axis=0), [("c", [3], BOOL)]),
    "Reshape": (node("Reshape", ["table", "s"], ["e"]), [("s", [1], I64)]),
    "Transpose": (node("Transpose", ["table"], ["e"], perm=[1, 0]), []),
    "Expand": (node("Expand", ["table", "s"], ["e"]), [("s", [3], I64)]),
    "Tile": (node("Tile", ["table", "s"], ["e"]), [("s", [2], I64)]),
    "Unsqueeze": (node("Unsqueeze", ["table", "s"], ["e"]), [("s", [1], I64)]),
    "Split": (node("Split", ["table", "s"], ["e", "e2"], axis=0), [("s", [2], I64)]),
    "Concat": (node("Concat", ["x", "table"], ["e"], axis=0), [("x", [1, 2], TensorProto.FLOAT)]),
}


@pytest.mark.parametrize("op", MOVERS)
@pytest.mark.parametrize("table_entry", [(-2.0, 2.5), ([-0.5, -23.5, 0.25], [1.0, 2.0, 41.0])],
                         ids=["per_tensor", "per_row"])
def test_whatever_moves_a_constant_hands_on_a_range_that_holds_it(op, table_entry):
    """table -> op -> e -> Reshape -> r: e and r hold every value of the table, however narrow
    the values calibration looked up were; a per-row entry of the table hands on its hull."""
    first, model_inputs = MOVERS[op]
    nodes = [first, node("Reshape", ["e", "shape"], ["r"], name="rs")]
    inits = [init("table", TABLE.astype(np.float32)), init("shape", np.array([-1]))]
    ir = IRGraph(make_model(nodes, model_inputs, [("r", None)] + [(o, None) for o in first.output[1:]], inits))
    lo, hi = table_entry
    tab = {"table": q("table", lo, hi) if np.ndim(lo) == 0 else dict(q("table"), min=lo, max=hi),
           "e": q("e", -2.12, 2.57), "r": q("r", -2.12, 2.57), "x": q("x", -1, 1)}
    if op == "Split":
        tab["e2"] = q("e2", -1, 1)
    ra.QuantOptimizer(ir).run(tab, False)
    for t in ["e", "r"] + (["e2"] if op == "Split" else []):
        assert rng(tab, t) == ([-23.5], [41.0]), t
    assert rng(tab, "table") == (([-23.5], [41.0]) if np.ndim(lo) == 0 else (lo, hi))


def test_a_bfloat16_constant_hands_down_its_values():
    from onnx import helper
    table = helper.make_tensor("table", TensorProto.BFLOAT16, [3, 2], TABLE.ravel().tolist())
    nodes = [node("Split", ["table"], ["e", "e2"], name="sp", axis=0, num_outputs=2)]
    ir = IRGraph(make_model(nodes, [], [("e", None), ("e2", None)], [table], opset=18))
    tab = {"table": q("table", -1, 1), "e": q("e", -1, 1), "e2": q("e2", -1, 1)}
    ra.QuantOptimizer(ir).run(tab, False)
    assert rng(tab, "e") == rng(tab, "e2") == ([-23.5], [41.0])


def test_what_a_scatter_writes_into_a_constant_keeps_its_own_range():
    nodes = [node("ScatterND", ["table", "i", "u"], ["e"], name="sc")]
    ir = IRGraph(make_model(nodes, [("i", [1, 1], I64), ("u", [1, 2], TensorProto.FLOAT)], [("e", None)],
                            [init("table", TABLE.astype(np.float32))]))
    tab = {"table": q("table", -23.5, 41), "u": q("u", -60, 3), "e": q("e", -60, 41)}
    ra.QuantOptimizer(ir).run(tab, False)
    assert rng(tab, "e") == ([-60.0], [41.0])


# ---- Relu / Clip


def relu_graph(op="Relu", shared=False):
    """x -> Conv -> c -> op -> y   (c also read by a Sigmoid when shared, a graph output when
    shared is "output")"""
    nodes = [node("Conv", ["x", "w"], ["c"], name="conv"), node(op, ["c"], ["y"], name="act")]
    outs = ["y"]
    if shared == "output":
        outs.append("c")
    elif shared:
        nodes.append(node("Sigmoid", ["c"], ["s"], name="other"))
        outs.append("s")
    return graph(nodes, {"x": [1, 1, 2, 2]}, outs, {"w": np.ones((1, 1, 1, 1))})


@pytest.mark.parametrize("op, shared, inp, out, forbid, want, changed", [
    ("Relu", False, (-3, 6), (0, 6), [], (0, 6), True),
    ("Relu", False, (None, None), (0, 6), [], (0, 6), True),
    ("Relu", True, (-3, 6), (0, 6), [], (-3, 6), False),
    ("Clip", "output", (-3, 6), (0, 5), [], (-3, 6), False),     # the graph hands c out whole
    ("Relu", False, (-3, 6), (None, None), [], (-3, 6), False),
    ("Relu", False, (-3, 6), (0, 6), ["c"], (-3, 6), False),
])
def test_relu_input_takes_the_output_range(op, shared, inp, out, forbid, want, changed):
    ir = relu_graph(op, shared)
    tab = {"c": q("c", *inp), "y": q("y", *out)}
    assert ra._p_adjust_relu(ir, node_of(ir, "act"), tab, forbid) is changed
    assert rng(tab, "c") == ([float(want[0])], [float(want[1])])
    assert ra._p_adjust_relu(ir, node_of(ir, "act"), tab, forbid) is False


LOWEST = float(np.finfo(np.float32).min)


def clip_graph(bounds=(), opset=13, **attrs):
    """x -> Conv -> c -> Clip(c, *bounds) -> y; a bound is a constant, a graph input (lo_in,
    hi_in) or a tensor computed from one (hi_c)."""
    consts = {"w": np.ones((1, 1, 1, 1)), "zero": np.array(0.0), "six": np.array(6.0),
              "ninf": np.array(-np.inf), "lowest": np.array(LOWEST)}
    nodes = [node("Conv", ["x", "w"], ["c"], name="conv"), node("Relu", ["hi_in"], ["hi_c"], name="hi_relu"),
             node("Clip", ["c", *bounds], ["y"], name="act", **attrs)]
    inputs = [("x", [1, 1, 2, 2]), ("lo_in", []), ("hi_in", [])]
    inits = [init(k, np.asarray(v, np.float32)) for k, v in consts.items()]
    return IRGraph(make_model(nodes, inputs, [("y", None), ("hi_c", None)], inits, opset=opset))


@pytest.mark.parametrize("bounds, attrs, inp, out, want, changed", [
    (["zero", "six"], {}, (-1.5, 9), (0, 5.2), (0, 5.2), True),        # whatever the constant bounds
    (["", "six"], {}, (-1.5, 9), (LOWEST, 5.2), (-1.5, 5.2), True),     # left out: an infinity the only low
    (["ninf", "six"], {}, (-1.5, 9), (LOWEST, 5.2), (-1.5, 5.2), True),
    (["lowest", "six"], {}, (-1.5, 9), (LOWEST, 5.2), (-1.5, 5.2), True),
    (["zero", "hi_in"], {}, (-1.5, 9), (0, 1), (0, 9), True),           # a run-time bound: not narrowed to
    (["zero", "hi_c"], {}, (-1.5, 9), (0, 1), (0, 9), True),            # what calibration fed it
    (["lo_in", "hi_in"], {}, (-1.5, 9), (0, 1), (-1.5, 9), False),
    (["", "hi_in"], {}, (-1.5, 9), (LOWEST, 1), (-1.5, 9), False),
    ([], {}, (-1.5, 9), (LOWEST, 9), (-1.5, 9), False),                 # no bound at all
    (["", "six"], {}, (7, 9), (6, 6), (6, 6), True),                    # all past the bound: a kept side
    (["six", "hi_in"], {}, (-1.5, 3), (6, 6), (6, 6), True),            # meets it, no empty range
    (["zero", "hi_in"], {}, (None, None), (0, 1), (None, None), False),  # no own range to keep
    (["zero"], {}, (None, None), (0, 9), (0, 9), True),                 # an open side holds the same values
    ([], {"min": 0.0, "max": 6.0, "opset": 10}, (-1.5, 9), (0, 5.2), (0, 5.2), True),  # bounds as attributes
    ([], {"min": 0.0, "opset": 10}, (-1.5, 9), (0, 7), (0, 9), True),
])
def test_clip_input_takes_the_output_range_only_where_a_constant_bound_saturates(bounds, attrs, inp, out, want,
                                                                                 changed):
    attrs = dict(attrs)
    ir = clip_graph(bounds, attrs.pop("opset", 13), **attrs)
    tab = {"c": q("c", *inp), "y": q("y", *out)}
    assert ra._p_adjust_relu(ir, node_of(ir, "act"), tab, []) is changed
    assert rng(tab, "c") == ([] if want[0] is None else [float(want[0])], [] if want[1] is None else [float(want[1])])
    assert ra._p_adjust_relu(ir, node_of(ir, "act"), tab, []) is False


# ---- average pooling


def pool_graph(second_pool=False):
    """x -> Relu -> p_in -> AveragePool -> p [-> GlobalAveragePool -> g] -> Reshape -> r -> Conv -> c"""
    nodes = [node("Relu", ["x"], ["p_in"], name="relu"),
             node("AveragePool", ["p_in"], ["p"], name="pool", kernel_shape=[1, 1])]
    last = "p"
    if second_pool:
        nodes.append(node("GlobalAveragePool", ["p"], ["g"], name="gpool"))
        last = "g"
    nodes += [node("Reshape", [last, "shape"], ["r"], name="rs"), node("Conv", ["r", "w"], ["c"], name="conv")]
    return graph(nodes, {"x": [1, 1, 1, 1]}, ["c"], {"shape": np.array([1, 1, 1, 1]), "w": np.ones((1, 1, 1, 1))})


@pytest.mark.parametrize("second_pool", [False, True])
def test_avgpool_hands_its_input_range_down_over_locks(second_pool):
    ir = pool_graph(second_pool)
    tab = {"p_in": q("p_in", -1.5, 6), "p": q("p", 0, 4), "g": q("g", 0, 3), "r": q("r", 0, 4), "c": q("c", -9, 9)}
    forbid = ["p"]
    assert ra._p_adjust_avgpool(ir, node_of(ir, "pool"), tab, forbid) is True
    below = ["p", "r"] + (["g"] if second_pool else [])
    assert all(rng(tab, k) == ([-1.5], [6.0]) for k in below)
    assert rng(tab, "c") == ([-9.0], [9.0])
    assert sorted(forbid) == sorted(below) and len(forbid) == len(set(forbid))
    assert ra._p_adjust_avgpool(ir, node_of(ir, "pool"), tab, forbid) is False


@pytest.mark.parametrize("attrs, zeros", [
    ({"count_include_pad": 1, "pads": [1, 1, 1, 1]}, True),
    ({"count_include_pad": 1, "auto_pad": "SAME_UPPER"}, True),
    ({"count_include_pad": 1, "pads": [0, 0, 0, 0]}, False),
    ({"pads": [1, 1, 1, 1]}, False),  # the divisor leaves the padding out
])
@pytest.mark.parametrize("first", [True, False], ids=["this_pool", "pool_below"])
def test_a_pool_that_counts_its_padding_hands_down_a_range_holding_0(attrs, zeros, first):
    """x -> Sigmoid -> s -> AveragePool(a) -> p -> AveragePool(b) -> q: the padded one is a or b."""
    plain = {"kernel_shape": [2, 2]}
    nodes = [node("Sigmoid", ["x"], ["s"]), node("AveragePool", ["s"], ["p"], name="a", **(dict(plain, **attrs) if first else plain)),
             node("AveragePool", ["p"], ["o"], name="b", **(plain if first else dict(plain, **attrs)))]
    ir = graph(nodes, {"x": [1, 1, 4, 4]}, ["o"])
    tab = {"s": q("s", 0.25, 0.75), "p": q("p", 0.3, 0.7), "o": q("o", 0.3, 0.7)}
    ra._p_adjust_avgpool(ir, node_of(ir, "a"), tab, [])
    assert rng(tab, "p") == rng(tab, "o") == (([0.0], [0.75]) if zeros else ([0.25], [0.75]))


def test_a_pool_window_longer_than_its_input_counts_zeros_too():
    # onnxruntime averages in zeros for the part of the window past the data, as for padding:
    # a range without 0 left the pool's outputs (halves of the data's) outside it.
    nodes = [node("Sigmoid", ["x"], ["s"]),
             node("AveragePool", ["s"], ["p"], name="a", kernel_shape=[2, 1], strides=[2, 1], count_include_pad=1)]
    ir = graph(nodes, {"x": [1, 1, 1, 4]}, ["p"])
    tab = {"s": q("s", 0.25, 0.75), "p": q("p", 0.3, 0.7)}
    ra._p_adjust_avgpool(ir, node_of(ir, "a"), tab, [])
    assert rng(tab, "p") == ([0.0], [0.75])


# op, extra inputs (or all of them, "r" the chain's), attributes, constants, the value it
# writes besides the chain
WRITERS = {
    "pad_zero": ("Pad", ["pads"], {}, {"pads": np.array([0, 0, 1, 1, 0, 0, 1, 1])}, 0.0),
    "pad_value": ("Pad", ["pads", "fill"], {}, {"pads": np.array([0, 0, 1, 1, 0, 0, 1, 1]), "fill": np.array(-2.0)},
                  -2.0),
    "scatter": ("ScatterND", ["ix", "upd"], {}, {"ix": np.array([[0, 0, 1, 1]]), "upd": np.array([1.5])}, 1.5),
    "upfilter": ("exUpFilterPad", [], {"kernel_shape": [2, 2], "strides": [2, 2]}, {}, 0.0),
    # the chain is the updates: the data it is written into stays in the range
    "scatter_into": ("ScatterND", ["base", "ix", "r"], {}, {"base": np.full((2, 1, 4, 4), -2.0),
                                                             "ix": np.array([[1]])}, -2.0),
}


@pytest.mark.parametrize("writer", WRITERS.keys())
@pytest.mark.parametrize("head", ["AveragePool", "Sigmoid", "Reshape"])
def test_a_chain_handed_one_range_holds_what_a_node_on_it_writes(head, writer):
    """x -> Relu -> a (also an output) -> head -> p -> Reshape -> r -> writer -> d -> Conv -> c:
    the range handed down from the head also holds the writer's fill value or updates, which
    the calibration saw in d."""
    op, ins, attrs, consts, written = WRITERS[writer]
    head_attrs = {"kernel_shape": [1, 1]} if head == "AveragePool" else {}
    head_ins = ["shape"] if head == "Reshape" else []
    nodes = [node("Relu", ["x"], ["a"], name="relu"), node(head, ["a", *head_ins], ["p"], name="head", **head_attrs),
             node("Reshape", ["p", "shape"], ["r"], name="rs"),
             node(op, ins if "r" in ins else ["r", *ins], ["d"], name="w", **attrs),
             node("Conv", ["d", "k"], ["c"], name="conv")]
    consts = dict(consts, shape=np.array([1, 1, 4, 4]), k=np.ones((1, 1, 1, 1), np.float32))
    inits = [init(name, v if v.dtype.kind == "i" else v.astype(np.float32)) for name, v in consts.items()]
    ir = IRGraph(make_model(nodes, [("x", [1, 1, 4, 4])], [("c", None), ("a", None)], inits))
    lo, hi = min(0.3, written), max(0.7, written)
    tab = {"a": q("a", 0.25, 0.75), "p": q("p", 0.3, 0.7), "r": q("r", 0.3, 0.7), "d": q("d", lo, hi), "c": q("c", 0, 9)}
    rule = {"AveragePool": ra._p_adjust_avgpool, "Sigmoid": ra._p_adjust_tanh_sigmoid,
            "Reshape": ra._p_adjust_no_change_node}[head]
    assert rule(ir, node_of(ir, "head"), tab, []) is True
    d_min, d_max = rng(tab, "d")
    assert rng(tab, "p") == rng(tab, "r") == (d_min, d_max)
    assert d_min[0] <= written <= d_max[0]
    assert rng(tab, "c") == ([0.0], [9.0])


def test_avgpool_input_without_range_takes_the_output_range():
    ir = pool_graph()
    tab = {"p_in": q("p_in", dtype=""), "p": q("p", 0, 4, dtype="int16"), "r": q("r", 0, 4)}
    forbid = []
    assert ra._p_adjust_avgpool(ir, node_of(ir, "pool"), tab, forbid) is True
    assert rng(tab, "p_in") == ([0.0], [4.0]) and tab["p_in"]["dtype"] == "int16" and forbid == []
    tab = {"p_in": q("p_in"), "p": q("p", 0, 4)}
    assert ra._p_adjust_avgpool(ir, node_of(ir, "pool"), tab, ["p_in"]) is False
    tab = {"p_in": q("p_in"), "p": q("p")}
    assert ra._p_adjust_avgpool(ir, node_of(ir, "pool"), tab, []) is False
