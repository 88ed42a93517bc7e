"""Split, Concat and Slice nodes that undo each other: parts glued back in order are joined,
a Split of a Split part merges into the outer Split, a Concat cut straight back into its
pieces (by a Split or a Slice) goes, and a Transpose common to a Split's parts moves above it."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds, run_ort
from rule_case import check_rule, fuse, op_types
from vexo.api.model_net import IRGraph
from vexo.api.rules import reduce

I64_MAX = np.iinfo(np.int64).max


def split_sizes(model):
    """The sizes constant of each Split of a model, in node order."""
    inits = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    return [inits[n.input[1]].tolist() for n in model.graph.node if n.op_type == "Split"]


def make(*args, **kw):
    """A model in the node order the fusion pass sorts into, so that an untouched graph
    compares equal node for node."""
    ir = IRGraph(make_model(*args, **kw))
    ir.rebuild(sort_nodes=True)
    return ir.model


def assert_same_outputs(model, fused):
    """Bit-equal outputs on the same feeds: the graph inputs stay."""
    feeds = random_feeds(model)
    for g, w in zip(run_ort(fused, feeds), run_ort(model, feeds)):
        np.testing.assert_array_equal(g, w)


def relu(src, dst):
    return helper.make_node("Relu", [src], [dst], name="relu_" + dst)


# ---- Split -> Concat over a run of parts ----

def split_concat(cat_in, sizes=(2, 3, 4), cat_axis=1, cat_is_output=False, extra_readers=(), sizes_from=None,
                 opset=13):
    """x [1, sum, 4, 4] -> Split(axis 1, sizes) -> p0, p1, ... -> Concat(cat_in) -> y; parts the
    Concat leaves out, and those in `extra_readers`, feed a Relu each; "w" is a second input."""
    parts = ["p%d" % k for k in range(len(sizes))]
    inits, nodes = [], []
    if sizes_from == "node":  # sizes computed at run time
        inits.append(init("sz_f", np.array(sizes, np.float32)))
        nodes.append(helper.make_node("Cast", ["sz_f"], ["sz"], name="cast", to=7))
    else:
        inits.append(init("sz", np.array(sizes, np.int64)))
    if opset < 13:
        nodes.append(helper.make_node("Split", ["x"], parts, name="s1", axis=1, split=list(sizes)))
    else:
        nodes.append(helper.make_node("Split", ["x", "sz"], parts, name="s1", axis=1))
    outputs = [("y", None)]
    for p in parts:
        if p not in cat_in or p in extra_readers:
            nodes.append(relu(p, "r_" + p))
            outputs.append(("r_" + p, None))
    cat_out = "y" if cat_is_output else "cat"
    nodes.append(helper.make_node("Concat", list(cat_in), [cat_out], name="c1", axis=cat_axis))
    if not cat_is_output:
        nodes.append(relu("cat", "y"))
    inputs = [("x", [1, sum(sizes), 4, 4])] + ([("w", [1, 2, 4, 4])] if "w" in cat_in else [])
    return make(nodes, inputs, outputs, inits, opset=opset)


@pytest.mark.parametrize("cat_in,kw,after,sizes", [
    (["p0", "p1", "p2"], {}, ["Relu"], []),
    (["p0", "p1", "p2"], {"cat_is_output": True}, ["Identity"], []),
    (["w", "p0", "p1", "p2"], {}, ["Concat", "Relu"], []),
    (["w", "p0", "p1"], {}, ["Split", "Relu", "Concat", "Relu"], [[5, 4]]),
    (["p0", "p1"], {}, ["Split", "Relu", "Relu"], [[5, 4]]),
    (["p0", "w", "p1", "p2"], {}, ["Split", "Concat", "Relu"], [[2, 7]]),
    # p0 is read elsewhere too, which breaks the run before p1
    (["p0", "p1", "p2"], {"extra_readers": ["p0"]}, ["Split", "Relu", "Concat", "Relu"], [[2, 7]]),
    # two runs around a part read elsewhere: the first call joins p0, p1, a later one p3, p4
    (["p0", "p1", "w", "p3", "p4"], {"sizes": (1, 1, 1, 1, 1), "extra_readers": ["p2"]},
     ["Split", "Relu", "Concat", "Relu"], [[2, 1, 2]]),
    (["p1", "p0"], {}, None, None),
    (["p0", "p2"], {}, None, None),
    (["p0", "p1", "p2"], {"cat_axis": -3}, None, None),
    (["p0", "p1", "p2"], {"sizes_from": "node"}, None, None),
    (["p0", "p1", "p2"], {"opset": 11}, None, None),       # sizes as an attribute
], ids=["all", "all-to-output", "all-parts", "run-in-concat", "run-is-concat", "later-run", "extra-reader",
        "two-runs", "reversed", "not-adjacent", "other-sign-axis", "sizes-computed", "sizes-attribute"])
def test_split_parts_joined_back(cat_in, kw, after, sizes):
    model = split_concat(cat_in, **kw)
    fused = check_rule(model, ["fuse_split_concat"], after, exact=True)
    if after is not None:
        assert split_sizes(fused) == sizes


def test_split_concat_skips_concat_on_other_axis():
    """The first reader is a Concat along W; the Concat along C behind it is the one joined,
    its result (a model output) written by the new Split itself."""
    parts = ["p0", "p1", "p2"]
    nodes = [helper.make_node("Split", ["x", "sz"], parts, name="s1", axis=1),
             helper.make_node("Concat", ["p0", "w"], ["cw"], name="c_w", axis=3),
             helper.make_node("Concat", ["p1", "p2"], ["cat"], name="c1", axis=1)]
    model = make(nodes, [("x", [1, 6, 4, 4]), ("w", [1, 2, 4, 4])], [("cw", None), ("cat", None)],
                 [init("sz", np.array([2, 2, 2], np.int64))])
    fused = check_rule(model, ["fuse_split_concat"], ["Split", "Concat"], exact=True)
    assert split_sizes(fused) == [[2, 4]]


# ---- Split -> Split ----

def split_split(inner_axis=1, inner_sizes="const", mid_is_output=False, mid_reader=False, outer_sizes=True,
                second_inner=False):
    """x [1, 8, 4, 4] -> Split(axis 1, [2, 4, 2]) -> a, b, c; b -> Split([1, 3]) -> d, e."""
    inits = [init("sz0", np.array([2, 4, 2], np.int64)), init("sz1_f", np.array([1, 3], np.float32))]
    nodes = []
    if outer_sizes:
        nodes.append(helper.make_node("Split", ["x", "sz0"], ["a", "b", "c"], name="s0", axis=1))
    else:  # opset 11: sizes as attributes, on both
        nodes.append(helper.make_node("Split", ["x"], ["a", "b", "c"], name="s0", axis=1, split=[2, 4, 2]))
        nodes.append(helper.make_node("Split", ["b"], ["d", "e"], name="s1", axis=1, split=[1, 3]))
    if inner_sizes == "node":
        nodes.append(helper.make_node("Cast", ["sz1_f"], ["sz1"], name="cast_sz", to=7))
    else:
        inits.append(init("sz1", np.array([1, 3] if inner_axis in (1, -3) else [2, 2], np.int64)))
    if outer_sizes:
        nodes.append(helper.make_node("Split", ["b", "sz1"], ["d", "e"], name="s1", axis=inner_axis))
    outputs = [(n, None) for n in ("d", "e", "c")]
    if second_inner:
        inits.append(init("sz2", np.array([1, 1], np.int64)))
        nodes.append(helper.make_node("Split", ["c", "sz2"], ["f", "g"], name="s2", axis=1))
        outputs = [(n, None) for n in ("d", "e", "f", "g")]
    nodes.append(relu("a", "ra"))
    outputs.append(("ra", None))
    if mid_reader:
        nodes.append(relu("b", "rb"))
        outputs.append(("rb", None))
    if mid_is_output:
        outputs.append(("b", None))
    opset = 13 if outer_sizes else 11
    return make(nodes, [("x", [1, 8, 4, 4])], outputs, inits, opset=opset)


@pytest.mark.parametrize("kw,after,sizes", [
    ({}, ["Split", "Relu"], [[2, 1, 3, 2]]),
    ({"second_inner": True}, ["Split", "Relu"], [[2, 1, 3, 1, 1]]),
    ({"inner_axis": 2}, None, None),
    ({"inner_axis": -3}, None, None),
    ({"inner_sizes": "node"}, None, None),
    ({"mid_is_output": True}, None, None),
    ({"mid_reader": True}, None, None),
], ids=["merge", "two-inner", "other-axis", "other-sign-axis", "inner-sizes-computed", "middle-output",
        "middle-read-twice"])
def test_split_of_split_merges(kw, after, sizes):
    model = split_split(**kw)
    fused = check_rule(model, ["fuse_split_split"], after, exact=True)
    if after is not None:
        assert split_sizes(fused) == sizes
        split = next(n for n in fused.graph.node if n.op_type == "Split")
        assert list(split.output)[:4] == ["a", "d", "e", "f" if kw else "c"]


def test_split_of_split_needs_sizes_inputs():
    """Splits with their sizes as attributes (one input) are not merged."""
    ir, _ = fuse(split_split(outer_sizes=False), ["fuse_split_split"])
    assert op_types(ir.model).count("Split") == 2


# ---- Concat -> Split and Concat -> Slice ----

def concat_then(tail, widths=(2, 3, 2), cat_axis=1, split_x=False, **kw):
    """a, b, c [1, w, 4, 4] (or a constant; with `split_x` the parts of a Split of one input
    x) -> Concat(axis) -> `tail` node -> readers."""
    ins = ["a", "b", "c"][:len(widths)]
    inits = []
    inputs = [(n, [1, w, 4, 4]) for n, w in zip(ins, widths)]
    if kw.get("const_input"):
        inits.append(init("b", np.arange(widths[1] * 16, dtype=np.float32).reshape(1, widths[1], 4, 4)))
        inputs = [i for i in inputs if i[0] != "b"]
    nodes = [helper.make_node("Concat", ins, ["cat"], name="c1", axis=cat_axis)]
    if split_x:
        inputs = [("x", [1, sum(widths), 4, 4])]
        inits.append(init("parts", np.array(widths, np.int64)))
        nodes.insert(0, helper.make_node("Split", ["x", "parts"], ins, name="parts", axis=1))
    nodes += tail(inits)
    return nodes, inputs, inits


def concat_split(widths=(2, 3, 2), sizes=(2, 3, 2), split_axis=1, out_is_output=False, twice=False, unread=(),
                 **kw):
    def tail(inits):
        outs = ["p%d" % k for k in range(len(sizes) if sizes else 2)]
        if sizes:
            inits.append(init("sz", np.array(sizes, np.int64)))
            nodes = [helper.make_node("Split", ["cat", "sz"], outs, name="s1", axis=split_axis)]
        else:
            nodes = [helper.make_node("Split", ["cat"], outs, name="s1", axis=split_axis)]
        nodes += [helper.make_node("Add", [o, o], ["y_" + o], name="add_" + o) if twice else relu(o, "y_" + o)
                  for o in outs if o not in unread]
        return nodes
    nodes, inputs, inits = concat_then(tail, widths, **kw)
    outputs = [(n.output[0], None) for n in nodes if n.output[0].startswith("y_")]
    if out_is_output:
        outputs.append(("p0", None))
    return make(nodes, inputs, outputs, inits)


@pytest.mark.parametrize("kw,after", [
    ({}, ["Relu", "Relu", "Relu"]),
    ({"twice": True}, ["Add", "Add", "Add"]),
    ({"const_input": True}, ["Relu", "Relu", "Relu"]),
    ({"widths": (3, 3), "sizes": None}, ["Relu", "Relu"]),      # equal parts
    ({"out_is_output": True}, None),
    ({"split_axis": -3}, None),
    ({"sizes": (5, 2)}, None),
    ({"widths": (2, 3), "sizes": (3, 2)}, None),
    # A piece nobody reads: its Concat input loses its reader, which a graph input may not.
    ({"unread": ("p1",), "const_input": True}, ["Relu", "Relu"]),
    ({"unread": ("p1",), "split_x": True}, ["Split", "Relu", "Relu"]),
    ({"unread": ("p1",)}, None),
], ids=["cancel", "read-twice", "constant-input", "equal-parts", "part-is-output",
        "other-sign-axis", "fewer-parts", "other-sizes", "unread-constant", "unread-part-of-a-split",
        "unread-graph-input"])
def test_concat_cut_back_by_split(kw, after):
    model = concat_split(**kw)
    fused = check_rule(model, ["remove_concat_split"], after, exact=True)
    if after is not None:
        assert {i for n in fused.graph.node for i in n.input} <= {"a", "b", "c", "x", "parts"}


def concat_slice(starts=(2,), ends=(5,), axes=(1,), steps=None, out_is_output=False, twice=False,
                 computed=None, widths=(2, 3, 2), fed=False):
    def tail(inits):
        params = {"st": starts, "en": ends, "ax": axes}
        names = ["cat", "st", "en", "ax"]
        if steps is not None:
            params["sp"] = steps
            names.append("sp")
        nodes = []
        for k, v in params.items():
            if k == computed:  # the parameter comes out of a node
                inits.append(init(k + "_i", np.array(v, np.int64)))
                nodes.append(helper.make_node("Identity", [k + "_i"], [k], name="id_" + k))
            else:
                inits.append(init(k, np.array(v, np.int64)))
        nodes.append(helper.make_node("Slice", names, ["sl"], name="sl"))
        if not out_is_output:
            nodes.append(helper.make_node("Add", ["sl", "sl"], ["y"], name="post") if twice else relu("sl", "y"))
        return nodes
    nodes, inputs, inits = concat_then(tail, widths, split_x=not fed)
    return make(nodes, inputs, [("sl" if out_is_output else "y", None)], inits)


@pytest.mark.parametrize("kw,after,reads", [
    ({}, ["Relu"], "b"),
    ({"starts": (0,), "ends": (2,)}, ["Relu"], "a"),
    ({"steps": (1,), "twice": True}, ["Add"], "b"),
    ({"out_is_output": True}, None, None),
    ({"starts": (2, 0), "ends": (5, 2), "axes": (1, 2)}, None, None),
    ({"axes": (2,)}, None, None),
    ({"starts": (0,), "ends": (2,), "steps": (2,)}, None, None),
    ({"starts": (0,)}, None, None),                         # two inputs
    ({"starts": (1,)}, None, None),                         # starts inside one
    ({"starts": (5,), "ends": (I64_MAX,)}, None, None),     # to the end, written open
    ({"starts": (0,), "ends": (3,), "widths": (0, 3, 2)}, None, None),  # an empty input repeats an offset
    ({"computed": "st"}, None, None),
    ({"computed": "ax"}, None, None),
    ({"steps": (1,), "computed": "sp"}, None, None),
    ({"fed": True}, None, None),                            # the other parts are graph inputs
], ids=["middle", "first", "read-twice", "slice-is-output", "two-axes", "other-axis", "step-2", "spans-two",
        "starts-inside", "open-end", "empty-input", "starts-computed", "axes-computed", "steps-computed",
        "parts-fed"])
def test_concat_cut_back_by_slice(kw, after, reads):
    model = concat_slice(**kw)
    after = None if after is None else ["Split"] + after  # the Split that makes the parts
    fused = check_rule(model, ["remove_concat_slice"], after, exact=True, same_outputs=False)
    if after is not None:
        assert set(fused.graph.node[1].input) == {reads}
        assert_same_outputs(model, fused)


def test_concat_cut_back_by_an_old_opset_slice_is_kept():
    # Below opset 10 the bounds are attributes: no starts input to read.
    nodes = [helper.make_node("Concat", ["a", "b"], ["cat"], name="cat", axis=1),
             helper.make_node("Slice", ["cat"], ["sl"], name="sl", starts=[2], ends=[5], axes=[1]), relu("sl", "y")]
    model = make(nodes, [("a", [1, 2, 4]), ("b", [1, 3, 4])], [("y", None)], opset=9)
    check_rule(model, ["remove_concat_slice"], None)


# ---- Transpose hoisting above a Split (no table: called directly) ----

def split_transposes(perms, axis=1, extra_reader=False, tp_outputs=(), last_reader="Transpose"):
    """x [1, 6, 4, 5] -> Split(axis, [3, 3] or by thirds) -> Transpose(perm_i) -> Relu."""
    n = len(perms)
    outs = ["p%d" % k for k in range(n)]
    nodes = [helper.make_node("Split", ["x", "sz"], outs, name="s1", axis=axis)]
    outputs = []
    for k, perm in enumerate(perms):
        if k == n - 1 and last_reader != "Transpose":
            nodes.append(helper.make_node(last_reader, [outs[k]], ["t%d" % k], name="tp%d" % k))
        else:
            nodes.append(helper.make_node("Transpose", [outs[k]], ["t%d" % k], name="tp%d" % k, perm=list(perm)))
        if k in tp_outputs:
            outputs.append(("t%d" % k, None))
        else:
            nodes.append(relu("t%d" % k, "y%d" % k))
            outputs.append(("y%d" % k, None))
    if extra_reader:
        nodes.append(relu("p0", "r0"))
        outputs.append(("r0", None))
    return make(nodes, [("x", [1, 6, 4, 5])], outputs, [init("sz", np.array([6 // n] * n, np.int64))])


def hoisted(model):
    ir = IRGraph(model)
    ir.verbose = True
    split = next(n for n in ir.model.graph.node if n.op_type == "Split")
    rm, add = reduce._p_remove_transpose_after_split(ir, [split])
    if rm or add:
        ir.remove_nodes(rm)
        ir.insert_nodes(add)
    return ir, rm, add


A, B = [0, 2, 3, 1], [0, 1, 3, 2]


@pytest.mark.parametrize("perms,axis,kw,removed,kept_perms,new_axis", [
    ([A, B], 1, {}, ["tp0"], {"tp1": [0, 3, 2, 1]}, 3),         # a tie goes to the first
    ([A, A], 1, {}, ["tp0", "tp1"], {}, 3),
    ([A, B, B], 1, {}, ["tp1", "tp2"], {"tp0": [0, 3, 2, 1]}, 1),
    ([A, A], -3, {}, ["tp0", "tp1"], {}, 3),                   # a negative axis counts from the end
    ([A], 1, {}, ["tp0"], {}, 3),
    ([A, A], 1, {"tp_outputs": [1]}, ["tp0"], {"tp1": [0, 1, 2, 3]}, 3),
], ids=["tie", "all-same", "most-common", "negative-axis", "one-part", "graph-output-kept"])
def test_transpose_hoisted_above_split(perms, axis, kw, removed, kept_perms, new_axis):
    model = split_transposes(perms, axis, **kw)
    ir, rm, add = hoisted(model)
    assert [n.name for n in rm] == removed
    assert len(add) == 1 and add[0].name == "s1_tp4" and list(add[0].output) == ["x_after_tp_s1"]
    split = next(n for n in ir.model.graph.node if n.op_type == "Split")
    assert split.input[0] == "x_after_tp_s1" and helper.get_attribute_value(split.attribute[0]) == new_axis
    for n in ir.model.graph.node:
        if n.name in kept_perms:
            assert list(n.attribute[0].ints) == kept_perms[n.name]
    ir.rebuild(sort_nodes=True)
    feeds = random_feeds(model)
    for got, want in zip(run_ort(ir.model, feeds), run_ort(model, feeds)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("kw", [{"extra_reader": True}, {"last_reader": "Relu"}],
                         ids=["two-readers", "reader-not-transpose"])
def test_transpose_hoisting_declines(kw):
    model = split_transposes([A, A], **kw)
    ir, rm, add = hoisted(model)
    assert (rm, add) == ([], [])
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]
