"""Parallel node removal: siblings of one op type that read the same tensor and compute the
same thing leave one copy; those that differ in a constant, an attribute or the operand
order stay."""
from collections import Counter

import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds
from rule_case import assert_same_outputs, fuse

F = np.float32
S = [1, 3, 4, 4]


def siblings(in_shape, makers):
    """x -> Relu -> t; each maker turns (t, out, i) into (node, initializers[, readers of its
    other outputs, which write graph outputs]); every sibling feeds a Sigmoid that writes its
    own graph output."""
    nodes, inits, outs = [helper.make_node("Relu", ["x"], ["t"], name="pre")], [], []
    for i, mk in enumerate(makers):
        n, c, *more = mk("t", f"o{i}", i)
        nodes.append(n)
        inits += c
        nodes.append(helper.make_node("Sigmoid", [f"o{i}"], [f"y{i}"], name=f"post{i}"))
        outs.append(f"y{i}")
        for r in more[0] if more else []:
            nodes.append(r)
            outs += list(r.output)
    model = make_model(nodes, [("x", in_shape)], [helper.make_empty_tensor_value_info(o) for o in outs], inits)
    return onnx.shape_inference.infer_shapes(model)


def node(op_type, consts=(), first_const=False, **attrs):
    def mk(a, b, i):
        names = [f"{n}{i}" for n, _ in consts]
        ins = names + [a] if first_const else [a] + names
        return helper.make_node(op_type, ins, [b], name=f"op{i}", **attrs), [init(f"{n}{i}", v) for n, v in consts]
    return mk


def reshape(shape):
    return node("Reshape", [("s", np.array(shape, np.int64))])


def conv(w):
    return node("Conv", [("w", w)], kernel_shape=[1, 1])


def maxpool(indices):
    """A MaxPool whose Indices output is read by a Cast, or left empty."""
    def mk(a, b, i):
        n = helper.make_node("MaxPool", [a], [b, f"ix{i}" if indices else ""], name=f"op{i}", kernel_shape=[2, 2])
        cast = helper.make_node("Cast", [f"ix{i}"], [f"c{i}"], name=f"cast{i}", to=onnx.TensorProto.FLOAT)
        return n, [], [cast] if indices else []
    return mk


W = np.random.default_rng(0).standard_normal([3, 3, 1, 1]).astype(F)
C = np.full([1, 3, 1, 1], 0.5, F)
LONG = np.arange(96, dtype=F).reshape([2, 3, 4, 4])
LONG_LATE = LONG.copy()
LONG_LATE[1, 2, 3, 3] = -1
NAN = np.zeros([2, 3, 4, 4], F)
NAN[0, 0, 0, 0] = np.nan

CASES = {
    # key: (input shape, siblings, how many of the op stay)
    "reshape": ("remove_parallel_reshape", S, [reshape([1, 48]), reshape([1, 48]), reshape([1, 3, 16])], 2),
    "conv": ("remove_parallel_1x1_conv", S, [conv(W), conv(W.copy()), conv(W * 2)], 2),
    "transpose": ("remove_parallel_transpose", [1, 3, 1, 5],
                  [node("Transpose", perm=[0, 2, 1, 3]), node("Transpose", perm=[2, 0, 1, 3]),
                   node("Transpose", perm=[0, 1, 3, 2])], 2),
    "transpose-2x2": ("remove_parallel_transpose", [2, 2],
                      [node("Transpose", perm=[0, 1]), node("Transpose", perm=[1, 0])], 2),
    "relu": ("remove_parallel_relu", S, [node("Relu"), node("Relu")], 1),
    # the second's Indices are read, and the first has no such output to give them: the
    # second is the one that stays
    "maxpool-indices-read": ("remove_parallel_maxpool", S, [maxpool(False), maxpool(True)], 1),
    "maxpool-indices": ("remove_parallel_maxpool", S, [maxpool(True), maxpool(True)], 1),
    "leakyrelu-alpha": ("remove_parallel_leakyrelu", S, [node("LeakyRelu", alpha=0.1), node("LeakyRelu", alpha=0.2)], 2),
    "sub-order": ("remove_parallel_sub", S, [node("Sub", [("c", C)]), node("Sub", [("c", C)], first_const=True)], 2),
    "mul-const-first": ("remove_parallel_mul", S, [node("Mul", [("c", C)], first_const=True),
                                                   node("Mul", [("c", C)], first_const=True)], 1),
    "slice-defaults": ("remove_parallel_slice", S,
                       [node("Slice", [("st", np.array([0, 1], np.int64)), ("en", np.array([1, 3], np.int64))]),
                        node("Slice", [("st", np.array([0, 1], np.int64)), ("en", np.array([1, 3], np.int64)),
                                       ("ax", np.array([0, 1], np.int64)), ("sp", np.array([1, 1], np.int64))])], 1),
    # target shapes [3] and [3, 3] are equal under broadcasting but expand to other shapes
    "expand-ranks": ("remove_parallel_expand", [3],
                     [node("Expand", [("s", np.array([3], np.int64))]),
                      node("Expand", [("s", np.array([3, 3], np.int64))])], 2),
    # constants compared by value, not by their bytes: 0 and -0 are equal, a NaN is equal to
    # nothing, a constant kept in float_data equals its raw twin
    "mul-signed-zero": ("remove_parallel_mul", S, [node("Mul", [("c", np.zeros([1, 3, 1, 1], F))]),
                                                   node("Mul", [("c", -np.zeros([1, 3, 1, 1], F))])], 1),
    "mul-nan": ("remove_parallel_mul", S, [node("Mul", [("c", np.full([1, 3, 1, 1], np.nan, F))])] * 2, 2),
    "mul-typed-field": ("remove_parallel_mul", S,
                        [node("Mul", [("c", C)]),
                         lambda a, b, i: (helper.make_node("Mul", [a, f"c{i}"], [b], name=f"op{i}"),
                                          [helper.make_tensor(f"c{i}", onnx.TensorProto.FLOAT, C.shape,
                                                              C.ravel().tolist())])], 1),
    # one twin among many siblings that differ, found wherever it stands; constants that
    # differ only past their first 64 values stay apart
    "mul-one-twin-of-many": ("remove_parallel_mul", S,
                             [node("Mul", [("c", np.full([1, 3, 1, 1], v, F))]) for v in range(40)] +
                             [node("Mul", [("c", np.full([1, 3, 1, 1], 0, F))])], 40),
    "mul-long-constants": ("remove_parallel_mul", S,
                           [node("Mul", [("c", LONG)]), node("Mul", [("c", LONG_LATE)]), node("Mul", [("c", LONG)])], 2),
    # Slices keyed by their starts and ends: among steps of one axis, twins under other
    # names (one with its axes left out) are found
    "slice-twins-of-many": ("remove_parallel_slice", S,
                            [node("Slice", [("st", np.array([0, v % 3], np.int64)),
                                            ("en", np.array([1, v % 3 + 1], np.int64))]
                                  + ([("ax", np.array([0, 1], np.int64))] if v >= 3 else [])) for v in range(6)], 3),
    # Slices of one span that take other steps or axes: twins with the defaults written out
    # or left out are found among them
    "slice-steps-of-many": ("remove_parallel_slice", S,
                            [node("Slice", [("st", np.array([0], np.int64)), ("en", np.array([4], np.int64))]
                                  + ([("ax", np.array([a], np.int64))] if a is not None else [])
                                  + ([("sp", np.array([p], np.int64))] if p is not None else []))
                             for a, p in [(2, None), (2, 1), (2, 2), (2, 3), (2, 2), (0, 1), (None, None), (3, 3)]], 5),
    # Gathers and Concats merge only on the very same inputs; among many that differ, the
    # twins are found (the pass's audit checks every early end of a try)
    "gather-twins-of-many": ("remove_parallel_gather", S,
                             [node("Gather", [("g", np.array(v % 3, np.int64))], axis=1) for v in range(12)] +
                             [lambda a, b, i: (helper.make_node("Gather", [a, "gs"], [b], name=f"op{i}", axis=1),
                                               [init("gs", np.array(1, np.int64))] if i == 12 else [])] * 2, 13),
    "concat-twins-of-many": ("remove_parallel_concat", S,
                             [node("Concat", [("k", np.full([1, 1, 4, 4], v, F))], axis=1) for v in range(12)] +
                             [lambda a, b, i: (helper.make_node("Concat", [a, "ks"], [b], name=f"op{i}", axis=1),
                                               [init("ks", np.zeros([1, 1, 4, 4], F))] if i == 12 else [])] * 2, 13),
    # NaN data: the anchor differs from itself under the general check, so nothing merges
    "scatternd-nan": ("remove_parallel_scatternd", S,
                      [lambda a, b, i: (helper.make_node("ScatterND", ["nan", "ix", a], [b], name=f"op{i}"),
                                        [init("nan", NAN), init("ix", np.array([[1]], np.int64))] if i == 0 else [])
                       ] * 3, 3),
}


@pytest.fixture
def audit():
    from vexo.api import pass_driver
    was = pass_driver._set_fuse_audit(True)
    yield
    pass_driver._set_fuse_audit(was)


@pytest.mark.parametrize("case", sorted(CASES))
def test_parallel_siblings(case, audit):
    key, in_shape, makers, left = CASES[case]
    model = siblings(in_shape, makers)
    op_type = model.graph.node[1].op_type
    ir, _ = fuse(model, [key])
    fused = ir.model
    assert Counter(n.op_type for n in fused.graph.node if n.name != "pre")[op_type] == left
    onnx.checker.check_model(fused)
    if left == len(makers):
        assert [str(n) for n in fused.graph.node] == [str(n) for n in model.graph.node]
    assert_same_outputs(model, fused, random_feeds(model), exact=case != "conv")


@pytest.mark.parametrize("op,attrs", [("Relu", [{}] * 3),
                                      ("Transpose", [dict(perm=[0, 2, 1, 3]), dict(perm=[2, 0, 1, 3]),
                                                     dict(perm=[0, 2, 1, 3])])])
@pytest.mark.parametrize("outputs,left", [((0,), 1), ((1, 2), 2), ((0, 1, 2), 3)])
def test_parallel_siblings_that_write_graph_outputs(op, attrs, outputs, left, audit):
    # A sibling whose output is a graph output is never merged away; the anchor may be one.
    # Siblings that all write graph outputs leave nothing to merge (the audit checks every
    # early end of a try).
    nodes = [helper.make_node(op, ["x"], [f"o{i}"], name=f"op{i}", **a) for i, a in enumerate(attrs)]
    nodes += [helper.make_node("Sigmoid", [f"o{i}"], [f"y{i}"], name=f"post{i}") for i in range(3)]
    outs = [f"y{i}" for i in range(3)] + [f"o{i}" for i in outputs]
    model = onnx.shape_inference.infer_shapes(
        make_model(nodes, [("x", [1, 3, 1, 5])], [helper.make_empty_tensor_value_info(o) for o in outs]))
    ir, _ = fuse(model, [f"remove_parallel_{op.lower()}"])
    assert Counter(n.op_type for n in ir.model.graph.node)[op] == left
    assert {f"o{i}" for i in outputs} <= {o for n in ir.model.graph.node for o in n.output}
    assert_same_outputs(model, ir.model, random_feeds(model), exact=True)


@pytest.mark.parametrize("perm", [[0, 9, 2, 1], [0, -2, -1, 1], [0, 1, 1, 3], [0, 2, 1]])
def test_parallel_transposes_with_a_perm_that_is_no_permutation_stay(perm):
    # The anchor's equivalent perms are read off its shapes by the perm's entries.
    nodes = [helper.make_node("Transpose", ["x"], [f"o{i}"], name=f"op{i}", perm=perm) for i in range(2)]
    nodes += [helper.make_node("Relu", [f"o{i}"], [f"y{i}"], name=f"post{i}") for i in range(2)]
    model = make_model(nodes, [("x", [1, 3, 1, 5])], [("y0", None), ("y1", None)])
    ir, _ = fuse(model, ["remove_parallel_transpose"])
    assert Counter(n.op_type for n in ir.model.graph.node)["Transpose"] == 2



def test_parallel_slice_with_steps_fed_at_run_time_stays():
    # Steps the callers feed are no constant: they read as the default ones, but need not be.
    fed = lambda a, b, i: (helper.make_node("Slice", [a, "st", "en", "ax", "sp"], [b], name=f"op{i}"), [])  # noqa: E731
    model = siblings(S, [node("Slice", [("st", np.array([0, 1], np.int64)), ("en", np.array([1, 3], np.int64))]),
                         fed])
    model.graph.initializer.extend([init("st", np.array([0, 1], np.int64)), init("en", np.array([1, 3], np.int64)),
                                    init("ax", np.array([0, 1], np.int64))])
    model.graph.input.append(helper.make_tensor_value_info("sp", onnx.TensorProto.INT64, [2]))
    ir, _ = fuse(model, ["remove_parallel_slice"])
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]
    feeds = {**random_feeds(model), "sp": np.array([1, 2], np.int64)}
    assert_same_outputs(model, ir.model, feeds, exact=True)


# ---- data conversions (the toolkit's own operator: checked on the graph, not run)

def rec(name, lo, hi):
    return dict(name=name, dtype="int8", qtype="int8", qmethod="", min=[lo], max=[hi], scale=[0.1], zero_point=[0])


@pytest.mark.parametrize("o1_max,filled,merged", [(6.0, True, True), (6.5, True, False), (6.0, False, False)],
                         ids=["equal-ranges", "other-output-range", "empty-table"])
def test_parallel_data_conversions_merge_on_equal_ranges(o1_max, filled, merged):
    nodes = [helper.make_node("exDataConvert", ["x"], [f"o{i}"], name=f"dc{i}", i_dtype="float32", o_dtype="int8")
             for i in range(2)]
    nodes += [helper.make_node("Relu", [f"o{i}"], [f"y{i}"], name=f"post{i}") for i in range(2)]
    model = make_model(nodes, [("x", [2, 3])], [("y0", [2, 3]), ("y1", [2, 3])])
    tab = {"x": rec("x", 0.0, 1.0), "o0": rec("o0", 0.0, 6.0), "o1": rec("o1", 0.0, o1_max)} if filled else {}
    ir, _ = fuse(model, ["remove_parallel_exdataconvert"], quant_tab=tab)
    names = [n.name for n in ir.model.graph.node if n.op_type == "exDataConvert"]
    assert names == (["dc0"] if merged else ["dc0", "dc1"])
    if merged:
        assert [n.input[0] for n in ir.model.graph.node if n.op_type == "Relu"] == ["o0", "o0"]


def test_parallel_data_conversions_group_by_output_range():
    # Siblings of one tensor in three range groups, interleaved; a -0 bound is the 0 of another.
    ranges = [(0.0, 6.0), (0.0, 7.0), (-0.0, 6.0), (1.0, 6.0), (0.0, 7.0), (0.0, 6.0)]
    n = len(ranges)
    nodes = [helper.make_node("exDataConvert", ["x"], [f"o{i}"], name=f"dc{i}", i_dtype="float32", o_dtype="int8")
             for i in range(n)]
    nodes += [helper.make_node("Relu", [f"o{i}"], [f"y{i}"], name=f"post{i}") for i in range(n)]
    model = make_model(nodes, [("x", [2, 3])], [(f"y{i}", [2, 3]) for i in range(n)])
    tab = {"x": rec("x", 0.0, 1.0), **{f"o{i}": rec(f"o{i}", lo, hi) for i, (lo, hi) in enumerate(ranges)}}
    ir, _ = fuse(model, ["remove_parallel_exdataconvert"], quant_tab=tab)
    assert [n.name for n in ir.model.graph.node if n.op_type == "exDataConvert"] == ["dc0", "dc1", "dc3"]
    reads = {n.name: n.input[0] for n in ir.model.graph.node if n.op_type == "Relu"}
    assert reads == {"post0": "o0", "post1": "o1", "post2": "o0", "post3": "o3", "post4": "o1", "post5": "o0"}
