"""The driver holds the chain a pool or a forward range-preserving node gives one range and
writes it later; the table must be the same bytes as when every firing writes it at once
(VEXO_RANGE_ALIGN_AUDIT=eager), and the audit that runs both forms must find them alike."""
import copy
import json

import numpy as np
import pytest

from ra_helpers import graph, node, q
from vexo.api import range_align as ra

SHAPE = [1, 4, 8, 8]
CONSTS = {"shp": np.array(SHAPE), "one": np.array(1.0), "pads": np.zeros(8, np.int64), "fill": np.array(2.5)}


def chain_case(seed, n=40, ops=None, sides=None, qat=False, entries=True):
    """A random chain of range-preserving nodes and pools, some inputs read beside the chain
    too; entries of every kind: ranges, none, no range, signed zeros, no type."""
    r = np.random.default_rng(seed)
    ops = ops or ["AveragePool", "PaddedPool", "Reshape", "Transpose", "MaxPool", "Identity"]
    sides = sides or [None, None, "output", "add", "relu", "sigmoid", "concat"]
    nodes, cur, outs, names = [], "x", [], ["x"]
    for i in range(n):
        op, side, o = ops[r.integers(len(ops))], sides[r.integers(len(sides))], f"t{i}"
        if op == "PaddedPool":
            nodes.append(node("AveragePool", [cur], [o], name=f"n{i}", kernel_shape=[3, 3], pads=[1] * 4,
                              count_include_pad=1))
        elif op == "AveragePool":
            nodes.append(node("AveragePool", [cur], [o], name=f"n{i}", kernel_shape=[1, 1]))
        elif op == "MaxPool":
            nodes.append(node("MaxPool", [cur], [o], name=f"n{i}", kernel_shape=[1, 1]))
        elif op == "Reshape":
            nodes.append(node("Reshape", [cur, "shp"], [o], name=f"n{i}"))
        elif op == "Transpose":
            nodes.append(node("Transpose", [cur], [o], name=f"n{i}", perm=[0, 1, 3, 2]))
        elif op == "Pad":
            nodes.append(node("Pad", [cur, "pads", "fill"], [o], name=f"n{i}"))
        elif op == "Tile":  # reads the chain twice: a walk meets what lies below by two ways
            nodes.append(node("Tile", [cur, names[-2] if len(names) > 1 else cur], [o], name=f"n{i}"))
        else:
            nodes.append(node(op, [cur], [o], name=f"n{i}"))
        if side == "output":
            outs.append(cur)
        elif side is not None:
            s = f"s{i}"
            ins = {"add": [cur, "one"], "concat": [cur, cur]}.get(side, [cur])
            extra = {"axis": 1} if side == "concat" else {}
            nodes.append(node({"add": "Add", "relu": "Relu", "sigmoid": "Sigmoid", "concat": "Concat"}[side], ins, [s],
                              name=f"side{i}", **extra))
            outs.append(s)
            names.append(s)
        names.append(o)
        cur = o
    outs.append(cur)
    ir = graph(nodes, {"x": SHAPE}, list(dict.fromkeys(outs)), CONSTS, qat=qat, opt_level=1 if qat else 3)
    tab = {}
    for name in names:
        kind = r.integers(10) if entries else 0
        lo = float(r.uniform(-5, 3))
        hi = lo + float(r.uniform(0.1, 5))
        if kind == 1:
            continue
        if kind == 2:
            tab[name] = q(name)
        elif kind == 3:
            tab[name] = q(name, [-0.0, 0.0][r.integers(2)], [0.0, 1.0][r.integers(2)])
        elif kind == 4:
            tab[name] = q(name, lo, hi, dtype="")
        else:
            tab[name] = q(name, lo, hi)
    return ir, tab


def aligned(ir, tab, monkeypatch, audit, logs=None):
    """The saved table's bytes, and the run's report (which firings changed an entry) when
    `logs` is given."""
    tab = copy.deepcopy(tab)
    if audit is None:
        monkeypatch.delenv("VEXO_RANGE_ALIGN_AUDIT", raising=False)
    else:
        monkeypatch.setenv("VEXO_RANGE_ALIGN_AUDIT", audit)
    before = len(logs.debugs) if logs else 0
    ra.QuantOptimizer(ir).run(tab, logs is not None)
    return json.dumps(tab).encode(), logs.debugs[before:] if logs else None


CASES = {
    **{f"mixed {s}": dict(seed=s) for s in range(12)},
    "pools alone": dict(seed=20, ops=["AveragePool", "Reshape"], sides=[None], entries=False),
    "pools read beside": dict(seed=27, ops=["AveragePool", "Reshape"], sides=["output", "add"]),
    "padded pools": dict(seed=21, ops=["AveragePool", "PaddedPool", "Reshape"], sides=[None, "relu"]),
    "side readers alone": dict(seed=22, ops=["MaxPool", "Reshape", "Transpose"], sides=["output", "add"],
                               entries=False),
    "signed zeros": dict(seed=23, ops=["Reshape", "Transpose"], sides=["output"]),
    "fill values": dict(seed=24, ops=["AveragePool", "Reshape", "Pad", "Transpose"]),
    "two ways down": dict(seed=25, ops=["AveragePool", "Reshape", "Tile", "Transpose"], sides=[None, "output"]),
    "calibrated ranges kept": dict(seed=26, qat=True),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_held_chain_gives_the_node_by_node_table(case, monkeypatch, logs):
    ir, tab = chain_case(**case)
    eager = aligned(ir, tab, monkeypatch, "eager", logs)
    assert aligned(ir, tab, monkeypatch, None, logs) == eager
    assert aligned(ir, tab, monkeypatch, "1")[0] == eager[0]


def test_entry_met_equal_then_changed_stays_locked(monkeypatch, logs):
    # The Relu below gives c y's range, which the chain's first firing finds c holding; the
    # next firing up changes c, and so locks it: the second sweep changes nothing.
    nodes = [node("Reshape", ["x", "shp"], ["a"]), node("Transpose", ["a"], ["b"], perm=[0, 1, 3, 2]),
             node("Reshape", ["b", "shp"], ["c"]), node("Relu", ["c"], ["y"])]
    ir = graph(nodes, {"x": SHAPE}, ["x", "a", "b", "y"], CONSTS)
    tab = {"x": q("x", -3, 3), "a": q("a", -2, 2), "b": q("b", 0, 1), "c": q("c", 5, 6), "y": q("y", 0, 1)}
    out, report = aligned(ir, tab, monkeypatch, None, logs)
    assert [json.loads(out)[k]["min"] for k in "abc"] == [[-3.0]] * 3
    assert report.count("range_align results:") == 1
    assert (out, report) == aligned(ir, tab, monkeypatch, "eager", logs)


def test_signed_zero_kept_where_the_chain_range_compares_equal(monkeypatch):
    # x is [0, 1]; a holds [-0.0, 1], which b and c take from it; x's range compares equal to
    # theirs, so its firing rewrites none of them and their bytes stay.
    nodes = [node("Reshape", ["x", "shp"], ["a"]), node("Transpose", ["a"], ["b"], perm=[0, 1, 3, 2]),
             node("Reshape", ["b", "shp"], ["c"])]
    ir = graph(nodes, {"x": SHAPE}, ["x", "a", "b", "c"], CONSTS)
    tab = {"x": q("x", 0.0, 1.0), "a": q("a", -0.0, 1.0), "b": q("b", 2.0, 3.0), "c": q("c", -0.0, 1.0)}
    out, _ = aligned(ir, tab, monkeypatch, None)
    assert [str(json.loads(out)[k]["min"][0]) for k in "abc"] == ["-0.0", "-0.0", "-0.0"]
    assert out == aligned(ir, tab, monkeypatch, "eager")[0]


def test_block_taken_again_keeps_the_padded_pool_below(monkeypatch, logs):
    # PC's firing holds b and c; PB (padded, so its range holds 0) joins them; PA meets a block
    # whose range compares equal to its own but holds -0.0 where it holds 0.0, so it gathers
    # the whole chain again: the new block must still know the padded pool below it.
    nodes = [node("AveragePool", ["z"], ["x"], name="PZ", kernel_shape=[1, 1]),
             node("AveragePool", ["x"], ["a"], name="PA", kernel_shape=[1, 1]),
             node("AveragePool", ["a"], ["b"], name="PB", kernel_shape=[3, 3], pads=[1] * 4, count_include_pad=1),
             node("AveragePool", ["b"], ["c"], name="PC", kernel_shape=[1, 1])]
    ir = graph(nodes, {"z": SHAPE}, ["c"])
    tab = {"z": q("z", 0.5, 2), "x": q("x", 0.0, 1.0), "a": q("a", -0.0, 1.0), "b": q("b", 3, 4), "c": q("c", 5, 6)}
    eager = aligned(ir, tab, monkeypatch, "eager", logs)
    assert aligned(ir, tab, monkeypatch, None, logs) == eager
