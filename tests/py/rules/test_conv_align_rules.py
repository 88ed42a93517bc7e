"""Channel-selection convolutions beside a Concat or Split folded into the convolutions on
either side."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from rule_case import assert_same_outputs, branch_feeds, check_rule, fuse, with_branch
from vexo.api import fuse_rules
from vexo.api.model_net import IRGraph

RNG = np.random.default_rng(11)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def select(rows, c):
    """A [len(rows), c, 1, 1] 0/1 weight: output channel m copies input channel rows[m]."""
    w = np.zeros((len(rows), c, 1, 1), np.float32)
    for m, r in enumerate(rows):
        w[m, r] = 1
    return w


def conv(x, y, w, b=None, name="conv", **attrs):
    return helper.make_node("Conv", [x, w] + ([b] if b else []), [y], name=name, **attrs)


def initializer_names(model):
    return sorted(t.name for t in model.graph.initializer)


# ---- forward: Concat -> selection -> Convs

def forward_model(sel_w, consumers=1, sel_bias=None, cat_reader=False, **sel_attrs):
    """With no consumers, y0 is a Relu of the Concat (`cat_reader`) or of another input u."""
    c = sel_w.shape[1]
    nodes = [helper.make_node("Concat", ["a", "b"], ["cat"], name="cat", axis=1),
             conv("cat", "s", "sw", "sb" if sel_bias is not None else None, name="sel", **sel_attrs)]
    inits = [init("sw", sel_w)] + ([init("sb", sel_bias)] if sel_bias is not None else [])
    outs = []
    for i in range(consumers):
        nodes.append(conv("s", f"y{i}", f"v{i}", f"vb{i}", name=f"n{i}", pads=[1, 1, 1, 1]))
        inits += [init(f"v{i}", rand(5, sel_w.shape[0], 3, 3)), init(f"vb{i}", rand(5))]
        outs.append((f"y{i}", None))
    inputs = [("a", [1, c // 2, 6, 6]), ("b", [1, c - c // 2, 6, 6])]
    if not consumers:
        nodes.append(helper.make_node("Relu", ["cat" if cat_reader else "u"], ["y0"], name="other"))
        outs.append(("y0", None))
        inputs += [] if cat_reader else [("u", [1, 2, 6, 6])]
    return make_model(nodes, inputs, outs, inits)


@pytest.mark.parametrize("rows,c,consumers", [
    ([2, 0, 3, 1], 4, 1),      # a permutation
    ([5, 1, 3], 6, 2),         # a selection read by two Convs
])
def test_forward_fold_moves_the_selection_into_the_consumers(rows, c, consumers):
    model = forward_model(select(rows, c), consumers)
    fused = check_rule(model, ["fuse_align_conv_forward"], ["Concat"] + ["Conv"] * consumers)
    assert sorted(n.name for n in fused.graph.node[1:]) == [f"n{i}" for i in range(consumers)]
    assert all(n.input[0] == "cat" for n in fused.graph.node[1:])


@pytest.mark.parametrize("rows,c", [([2, 0, 3, 1], 4), ([5, 1, 3], 6)])
@pytest.mark.parametrize("cat_reader", [True, False])
def test_forward_fold_of_a_selection_nobody_reads(rows, c, cat_reader):
    # removed, it leaves the Concat, and the inputs a and b, without a reader unless another
    # node reads the Concat
    model = forward_model(select(rows, c), consumers=0, cat_reader=cat_reader)
    check_rule(model, ["fuse_align_conv_forward"], ["Concat", "Relu"] if cat_reader else None)


# ---- backward: Conv [-> act] -> selection -> Concat

def backward_model(sel_w, act=None, branch=False, target_bias=True, sel_bias=None, act_extra=None):
    m, c = sel_w.shape[:2]
    nodes = [conv("x", "t", "tw", "tb" if target_bias else None, name="target", pads=[1, 1, 1, 1])]
    inits = [init("tw", rand(c, 3, 3, 3)), init("sw", sel_w)] + ([init("tb", rand(c))] if target_bias else [])
    src = "t"
    if act:
        extra = []
        if act_extra is not None:
            inits.append(init("slope", act_extra))
            extra = ["slope"]
        nodes.append(helper.make_node(act, ["t"] + extra, ["ta"], name="act"))
        src = "ta"
    nodes.append(conv(src, "s", "sw", "sb" if sel_bias is not None else None, name="sel"))
    if sel_bias is not None:
        inits.append(init("sb", sel_bias))
    outs = [("y", None)]
    if branch:
        nodes += [conv(src, "u1", "bw1", name="b1"), conv("t", "u0", "bw0", name="b0")]
        inits += [init("bw0", rand(2, c, 1, 1)), init("bw1", rand(3, c, 3, 3))]
        outs += [("u0", None), ("u1", None)]
    nodes.append(helper.make_node("Concat", ["s", "z", "s"], ["y"], name="cat", axis=1))
    return make_model(nodes, [("x", [1, 3, 6, 6]), ("z", [1, 2, 6, 6])], outs, inits)


def spread(c, m, cols):
    """[m, c, 1, 1]: input channel k goes to output channel cols[k]."""
    w = np.zeros((m, c, 1, 1), np.float32)
    for k, o in enumerate(cols):
        w[o, k] = 1
    return w


@pytest.mark.parametrize("kw,after", [
    (dict(sel_w=spread(4, 4, [3, 0, 2, 1])), ["Conv", "Concat"]),
    (dict(sel_w=spread(3, 5, [4, 0, 2]), act="Relu"), ["Conv", "Relu", "Concat"]),
    (dict(sel_w=spread(3, 5, [4, 0, 2]), act="PRelu", act_extra=np.float32([0.2]).reshape(1, 1, 1),
          sel_bias=np.zeros(5, np.float32)), ["Conv", "PRelu", "Concat"]),
    (dict(sel_w=spread(3, 4, [1, 3, 0]), act="Relu", branch=True, target_bias=False),
     ["Conv", "Conv", "Relu", "Conv", "Concat"]),
])
def test_backward_fold_moves_the_selection_into_the_producer(kw, after):
    fused = check_rule(backward_model(**kw), ["fuse_align_conv_backward"], after)
    cat = next(n for n in fused.graph.node if n.name == "cat")
    assert cat.input[0] == cat.input[2] and cat.input[0].endswith("_fuse")


def test_both_folds_around_a_concat():
    """Conv -> selection -> Concat -> selection -> Conv: each fold removes its selection."""
    nodes = [conv("x", "t", "tw", "tb", name="target"), conv("t", "s0", "sw0", name="sel0"),
             helper.make_node("Concat", ["s0", "z"], ["cat"], name="cat", axis=1),
             conv("cat", "s1", "sw1", name="sel1"), conv("s1", "y", "vw", name="last")]
    inits = [init("tw", rand(3, 3, 3, 3)), init("tb", rand(3)), init("sw0", spread(3, 4, [2, 0, 3])),
             init("sw1", select([4, 0, 5, 2], 6)), init("vw", rand(2, 4, 3, 3))]
    model = make_model(nodes, [("x", [1, 3, 6, 6]), ("z", [1, 2, 4, 4])], [("y", None)], inits)
    check_rule(model, ["fuse_align_conv_backward", "fuse_align_conv_forward"], ["Conv", "Concat", "Conv"])


FWD, BWD = "fuse_align_conv_forward", "fuse_align_conv_backward"


def fractional(rows, c):
    w = select(rows, c)
    w[0, rows[0]] = 0.5
    w[0, (rows[0] + 1) % c] = 0.5
    return w


@pytest.mark.parametrize("key,model", [
    (FWD, forward_model(fractional([1, 0, 2], 4))),                # rows sum to 1, not a move
    (FWD, forward_model(select([1, 1, 2], 4))),                    # one channel taken twice
    (FWD, forward_model(select([1, 0, 2], 4), strides=[2, 2])),    # a strided select Conv
    (FWD, forward_model(select([1, 0, 2], 4), sel_bias=np.float32([0, 1, 0]))),
    (BWD, backward_model(spread(3, 4, [1, 1, 0]))),                # two channels into one
    (BWD, backward_model(spread(3, 4, [1, 3, 0]), sel_bias=np.float32([0, 0, 1, 0]))),
    (BWD, backward_model(spread(3, 4, [1, 3, 0]), act="PRelu",
                         act_extra=np.float32([0.1, 0.2, 0.3]).reshape(3, 1, 1))),
])
def test_folds_decline_what_they_cannot_move_exactly(key, model):
    ir, _ = fuse(model, [key])
    assert initializer_names(ir.model) == initializer_names(model)
    check_rule(model, [key], None)


@pytest.mark.parametrize("bounds,folds", [({}, True), ({"min": -1.0}, True), ({"max": 6.0}, True),
                                          ({"min": 1.0, "max": 6.0}, False)])
def test_backward_fold_through_a_clip_whose_bounds_are_attributes(bounds, folds):
    # Before opset 11 the bounds are attributes; one left out is the type's limit. The
    # channels the alignment adds are zeros that the Clip must keep.
    model = backward_model(spread(3, 5, [4, 0, 2]), act="Clip")
    model.opset_import[0].version = 10
    next(n for n in model.graph.node if n.name == "act").attribute.extend(
        helper.make_attribute(k, v) for k, v in bounds.items())
    check_rule(model, [BWD], ["Conv", "Clip", "Concat"] if folds else None)


def backward_with_branch_conv():
    # The target's output is read by a Conv inside an If branch as well.
    model = backward_model(spread(3, 4, [1, 3, 0]))
    model.graph.initializer.append(init("v0", rand(2, 3, 3, 3)))
    return with_branch(model, [conv("t", "branch_value", "v0", name="bconv", pads=[1, 1, 1, 1])],
                       [helper.make_node("Relu", ["x"], ["branch_value"], name="brelu")])


@pytest.mark.parametrize("key,make", [
    (FWD, lambda: with_branch(forward_model(select([1, 0, 2], 4)),
                              [conv("s", "branch_value", "v0", name="bconv", pads=[1, 1, 1, 1])],
                              [helper.make_node("Relu", ["a"], ["branch_value"], name="brelu")])),
    (BWD, backward_with_branch_conv),
])
def test_folds_decline_a_conv_inside_an_if_branch(key, make):
    # The reader lists hold the branch's Conv, which no folded Conv can replace. The pass
    # records the branch's output shape: the nodes are compared without it.
    model = make()
    fused = fuse(model, [key])[0].model

    def nodes(m):
        return [(n.name, list(n.input), [list(a.g.node) for a in n.attribute if a.HasField("g")]) for n in m.graph.node]
    assert nodes(fused) == nodes(model)
    for feeds in branch_feeds(model):
        assert_same_outputs(model, fused, feeds, exact=True)


def test_forward_fold_declines_a_computed_consumer_weight():
    model = forward_model(select([1, 0, 2], 4))
    model.graph.initializer.remove(next(t for t in model.graph.initializer if t.name == "v0"))
    model.graph.input.append(helper.make_tensor_value_info("v0", 1, [5, 3, 3, 3]))
    feeds = {"a": rand(1, 2, 6, 6), "b": rand(1, 2, 6, 6), "v0": rand(5, 3, 3, 3)}
    ir, _ = fuse(model, [FWD])
    assert initializer_names(ir.model) == initializer_names(model)
    check_rule(model, [FWD], None, feeds=feeds)


def test_quantised_backward_fold_replaces_per_channel_lists():
    c, m = 3, 5
    model = backward_model(spread(c, m, [4, 0, 2]))
    ir = IRGraph(model)

    def par(name, per_channel):
        n = c if per_channel else 1
        return dict(name=name, dtype="int8", qtype="int8", qmethod="channel" if per_channel else "",
                    min=[-1.0 - k for k in range(n)], max=[1.0 + k for k in range(n)],
                    scale=[0.01 * (k + 1) for k in range(n)], zero_point=[k for k in range(n)])
    tab = {"tw": par("tw", True), "tb": par("tb", True), "t": par("t", False)}
    sel = next(n for n in ir.model.graph.node if n.name == "sel")
    rm, add = fuse_rules.fuse_rules[BWD]["proc"](ir, [sel], tab)
    assert [n.name for n in rm] == ["sel", "target"] and [n.name for n in add] == ["target"]
    for name in ("tw_fuse", "tb_fuse"):
        entry = tab[name]
        assert entry["scale"] == pytest.approx([0.02, 0, 0.03, 0, 0.01])
        assert entry["zero_point"] == [1, 0, 2, 0, 0] and all(isinstance(z, int) for z in entry["zero_point"])
        assert len(entry["min"]) == len(entry["max"]) == m
    assert tab["t_fuse"]["scale"] == [0.01]


# ---- Reshape of the plane onto the channels, then a 1x1 Conv

def reshape_conv_model(x_shape, r_shape, o=6, bias=True, group=1, **conv_attrs):
    c2 = r_shape[1] // group
    nodes = [helper.make_node("Reshape", ["x", "rs"], ["r"], name="rs"),
             conv("r", "y", "w", "b" if bias else None, name="k", group=group, **conv_attrs)]
    inits = [init("rs", np.array(r_shape, np.int64)), init("w", rand(o, c2, 1, 1))] + \
        ([init("b", rand(o))] if bias else [])
    return make_model(nodes, [("x", x_shape)], [("y", None)], inits)


@pytest.mark.parametrize("x_shape,r_shape,kernel", [
    ([1, 16, 3, 3], [1, 144, 1, 1], [3, 3]),   # the whole plane
    ([1, 8, 4, 10], [1, 32, 1, 10], [4, 1]),   # rows onto channels
    ([1, 8, 2, 1], [1, 16, 1, 1], [2, 1]),
    ([1, 4, 5, 5], [1, 100, 1, 1], [5, 5]),
    ([1, 8, 1, 1], [1, 8, 1, 1], [1, 1]),
])
def test_reshape_folds_into_the_kernel(x_shape, r_shape, kernel):
    fused = check_rule(reshape_conv_model(x_shape, r_shape), ["fuse_reshape_into_conv"], ["Conv"])
    (k,) = fused.graph.node
    assert k.name == "k" and k.input[0] == "x" and k.input[2] == "b"
    assert next(a.ints for a in k.attribute if a.name == "kernel_shape") == kernel


@pytest.mark.parametrize("x_shape,r_shape,kw", [
    ([1, 8, 6, 2], [1, 96, 1, 1], {}),               # H above 5
    ([1, 2, 2, 6], [1, 24, 1, 1], {}),               # W above 5, rows not kept
    ([1, 2, 4, 6], [1, 4, 1, 12], {}),
    ([2, 8, 1, 1], [1, 16, 1, 1], {}),               # batch changed
    ([1, 8, 2, 2], [1, 16, 2, 1], {}),               # height left
    ([1, 8, 2, 2], [1, 32, 1, 1], dict(strides=[1, 2])),
    ([1, 8, 2, 2], [1, 32, 1, 1], dict(group=2)),
    ([1, 16, 3, 3], [1, 144, 1, 1], dict(auto_pad="SAME_UPPER")),  # would pad the grown kernel
])
def test_reshape_stays_before_a_conv_it_cannot_enter(x_shape, r_shape, kw):
    check_rule(reshape_conv_model(x_shape, r_shape, **kw), ["fuse_reshape_into_conv"], None)


def test_reshape_fold_carries_the_weight_record_and_keeps_a_shared_weight():
    model = reshape_conv_model([1, 16, 3, 3], [1, 144, 1, 1])
    model.graph.node.append(conv("x2", "y2", "w", name="other"))
    model.graph.input.append(helper.make_tensor_value_info("x2", 1, [1, 144, 2, 2]))
    model.graph.output.append(helper.make_tensor_value_info("y2", 1, None))
    tab = {"w": dict(name="w", dtype="int8", qtype="int8", qmethod="channel", min=[-1.0] * 6, max=[1.0] * 6,
                     scale=[0.01] * 6, zero_point=[0] * 6)}
    ir = IRGraph(model)
    rs, k = list(ir.model.graph.node)[:2]
    rm, add = fuse_rules.fuse_rules["fuse_reshape_into_conv"]["proc"](ir, [rs, k], tab)
    assert [n.name for n in rm] == ["rs", "k"] and add[0].input[1] != "w"
    assert tab[add[0].input[1]]["scale"] == [0.01] * 6 and tab[add[0].input[1]]["name"] == add[0].input[1]
    assert ir.get_const("w").shape == (6, 144, 1, 1)
