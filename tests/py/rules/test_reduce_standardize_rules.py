"""Parallel Slices each normalised by an equal exStandardize share one exStandardize in front
of them; the outputs, computed through Session (onnxruntime cannot run exStandardize), stay
equal. Branches that differ, cut the normalised axis or carry scale and bias keep their form."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds
from rule_case import BRANCH_COND, fuse, fuse_audit, onnx_copy, with_branch  # noqa: F401 - a fixture
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

KEY = ["merge_parallel_slice_exstandardize"]
I64 = lambda v: np.array(v, np.int64)  # noqa: E731


def branches(cuts, axis=1, std_attrs=None, steps=True, other=None, scale=False, extra_slice_reader=False,
             axes_input=True, more=(), in_branch=False):
    """X[1,6,4] -> Relu -> t, t cut by one Slice per (start, end) on `axis`, each Slice into an
    exStandardize (attrs per branch from `std_attrs`); a Conv-like reader of t besides.
    `axes_input` False: Slices without axes (nor steps) input, which cut the first axes, from
    axis 0, then the following ones by the (start, end) of `more`. `in_branch`: an If's then
    branch holds one more such pair on t, a copy of the first."""
    std_attrs = std_attrs or [{}] * len(cuts)
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="pre"), helper.make_node("Sigmoid", ["t"], ["z"], name="other")]
    inits, outputs = [], [("z", [1, 6, 4])]
    if not axes_input:
        axis, steps = 0, False
    for k, (start, end) in enumerate(cuts):
        ins = ["t", f"st{k}", f"en{k}"] + ([f"ax{k}"] if axes_input else []) + ([f"sp{k}"] if steps else [])
        starts, ends = [start] + [b for b, _ in more], [end] + [e for _, e in more]
        inits += [init(f"st{k}", I64(starts)), init(f"en{k}", I64(ends))]
        if axes_input:
            inits.append(init(f"ax{k}", I64([axis])))
        if steps:
            inits.append(init(f"sp{k}", I64([1])))
        nodes.append(helper.make_node("Slice", ins, [f"s{k}"], name=f"S{k}"))
        attrs = {"axes": [2], "eps": 1e-5, "mode": "layer", **std_attrs[k]}
        std_in = [f"s{k}"]
        if scale:
            std_in += [f"w{k}"]
            inits.append(init(f"w{k}", np.full([4], 2.0, np.float32)))
        if other == k:
            nodes.append(helper.make_node("Neg", [f"s{k}"], [f"y{k}"], name=f"E{k}"))
        else:
            nodes.append(helper.make_node("exStandardize", std_in, [f"y{k}"], name=f"E{k}", **attrs))
        shape = [1, 6, 4]
        for i, (b, e) in enumerate([(start, end), *more]):
            shape[axis + i] = e - b
        outputs.append((f"y{k}", shape))
    if extra_slice_reader:
        nodes.append(helper.make_node("Abs", ["s1"], ["w"], name="extra"))
        outputs.append(("w", None))
    model = make_model(nodes, [("x", [1, 6, 4])], outputs, inits)
    if in_branch:
        pair = [helper.make_node("Slice", ["t"] + nodes[2].input[1:], ["bs"], name="BS"),
                helper.make_node("exStandardize", ["bs"], ["branch_value"], name="BE",
                                 **{a.name: helper.get_attribute_value(a) for a in nodes[3].attribute})]
        model = with_branch(model, pair, [helper.make_node("Abs", ["t"], ["branch_value"], name="BA")])
    return model


def session_outputs(model, feeds):
    return Session(IRGraph(model)).run(feeds)


def check_same(before, after):
    feeds = random_feeds(before)
    for got, want in zip(session_outputs(after, feeds), session_outputs(before, feeds)):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def std_nodes(model):
    return [n for n in model.graph.node if n.op_type == "exStandardize"]


@pytest.mark.parametrize("cuts,kw", [
    ([(0, 2), (2, 6)], {}),
    ([(0, 1), (1, 3), (3, 6)], {"steps": False}),
    ([(0, 1), (0, 1)], {"axes_input": False}),          # one start and no axes: axis 0 alone
])
def test_merged(cuts, kw):
    model = branches(cuts, **kw)
    ir, _ = fuse(model, KEY)
    fused = ir.model
    (std,) = std_nodes(fused)
    assert std.name == "E0_swap_parallel_slice_exstandardize" and list(std.input) == ["t"]
    slices = [n for n in fused.graph.node if n.op_type == "Slice"]
    assert [list(s.output) for s in slices] == [[f"y{k}"] for k in range(len(cuts))]
    assert all(s.input[0] == std.output[0] for s in slices)
    assert [n.name for n in fused.graph.node if n.op_type == "Sigmoid"] == ["other"]
    check_same(model, fused)


def test_a_pair_inside_an_if_branch_stays_there(fuse_audit):
    # The reader list of t holds the branch's Slice: the rule merges the pairs of the node list
    # and leaves the branch's, which it can neither move nor remove.
    model = branches([(0, 2), (2, 6)], in_branch=True)
    fused = fuse(model, KEY)[0].model
    (std,) = std_nodes(fused)
    assert std.name == "E0_swap_parallel_slice_exstandardize"
    old_if, new_if = (next(n for n in m.graph.node if n.op_type == "If") for m in (model, fused))
    assert [list(a.g.node) for a in new_if.attribute] == [list(a.g.node) for a in old_if.attribute]
    # onnxruntime runs the If, which cannot hold the exStandardize: the rest is compared.
    check_same(*(without_if(m) for m in (model, fused)))


def without_if(model):
    m = onnx_copy(model)
    kept = [n for n in m.graph.node if n.op_type != "If"]
    del m.graph.node[:]
    m.graph.node.extend(kept)
    for name, part in ((BRANCH_COND, m.graph.input), ("branch_out", m.graph.output)):
        kept = [v for v in part if v.name != name]
        del part[:]
        part.extend(kept)
    return m


def test_neg_branch_left_out():
    model = branches([(0, 1), (1, 3), (3, 6)], other=1)
    ir, _ = fuse(model, KEY)
    fused = ir.model
    (std,) = std_nodes(fused)
    assert std.name == "E0_swap_parallel_slice_exstandardize"
    s1 = next(n for n in fused.graph.node if n.name == "S1")
    assert s1.input[0] == "t" and list(s1.output) == ["s1"]
    check_same(model, fused)


@pytest.mark.parametrize("kw", [
    {"std_attrs": [{}, {"eps": 1e-3}]},
    {"std_attrs": [{}, {"mode": "rms"}]},
    {"std_attrs": [{"axes": [1]}, {"axes": [1]}]},   # normalises the cut axis
    {"std_attrs": [{"axes": [-2]}, {"axes": [-2]}]},  # the same axis counted from the end
    {"std_attrs": [{"axes": [1, 2]}, {"axes": [1, 2]}], "axis": 0, "cuts": [(0, 1), (0, 1)]},
    {"scale": True},
    {"extra_slice_reader": True},
    {"cuts": [(0, 6)]},
    {"other": 1},  # the one sibling ends in no exStandardize: the anchor is alone
    # no axes input: the starts cut axes 0, 1 and 2, the normalised one among them
    {"axes_input": False, "cuts": [(0, 1), (0, 1)], "more": [(0, 6), (0, 2)]},
])
def test_declined(kw):
    cuts = kw.pop("cuts", [(0, 2), (2, 6)])
    model = branches(cuts, **kw)
    ir, _ = fuse(model, KEY)
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


@pytest.mark.parametrize("std_axes", [[1], [2], [-1]])
@pytest.mark.parametrize("more", [(), [(0, 6)], [(1, 3)], [(0, 6), (0, 2)], [(2, 5), (1, 4)]])
def test_slices_without_axes_keep_the_outputs(more, std_axes):
    # Each Slice cuts as many leading axes as it has starts; the merge, where made, must
    # give what the branches gave.
    model = branches([(0, 1), (0, 1)], axes_input=False, more=more, std_attrs=[{"axes": std_axes}] * 2)
    ir, _ = fuse(model, KEY)
    check_same(model, ir.model)


def test_after_gather_to_slice():
    # The Slices a Gather becomes have no steps input; both rules together keep the outputs.
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="pre"),
             helper.make_node("Gather", ["t", "i0"], ["g0"], name="G0", axis=1),
             helper.make_node("Gather", ["t", "i1"], ["g1"], name="G1", axis=1),
             helper.make_node("exStandardize", ["g0"], ["y0"], name="E0", axes=[2], eps=1e-5, mode="layer"),
             helper.make_node("exStandardize", ["g1"], ["y1"], name="E1", axes=[2], eps=1e-5, mode="layer")]
    model = make_model(nodes, [("x", [1, 8, 4])], [("y0", [1, 3, 4]), ("y1", [1, 3, 4])],
                       [init("i0", I64([2, 3, 4])), init("i1", I64([5, 6, 7]))])
    # The Reshapes keep the Slices' shapes and go, so each Slice feeds its exStandardize.
    ir, _ = fuse(model, ["convert_gather_to_slice_reshape", "remove_invalid_reshape"] + KEY)
    fused = ir.model
    assert [n.op_type for n in fused.graph.node].count("exStandardize") == 1
    assert "Gather" not in [n.op_type for n in fused.graph.node]
    check_same(model, fused)
