"""The Transpose mesh rule: a region of layout-free operators takes the layout its border
Transposes vote for, so that they cancel; and its planner on hand-computed regions."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from rule_case import (assert_same_outputs, branch_feeds, check_rule, fuse, fuse_audit,  # noqa: F401 - a fixture
                       nodes_text, op_types, random_feeds, with_branch_reader)
from vexo.api.model_net import IRGraph
from vexo.api.rules import reduce

FWD, BWD = "reduce_tp_in_mesh_forward", "reduce_tp_in_mesh_backward"
rng = np.random.default_rng(3)


def n(op, ins, outs, name, **kw):
    return helper.make_node(op, ins, outs, name=name, **kw)


def rand(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def mesh_model(opset=18):
    """x -> T(0,2,3,1) -> Add(c) -> Relu -> Sigmoid -> Concat(axis 3) with y -> T(0,2,3,1),
    -> ReduceMax(axes [3]) -> T(0,3,1,2) -> out."""
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]),
             n("Add", ["a", "c"], ["b"], "add"),
             n("Relu", ["b"], ["r"], "relu"),
             n("Sigmoid", ["r"], ["s"], "sig"),
             n("Transpose", ["y"], ["y2"], "t2", perm=[0, 2, 3, 1]),
             n("Concat", ["s", "y2"], ["cc"], "cat", axis=3),
             n("ReduceMax", ["cc", "axes"], ["m"], "rmax", keepdims=1),
             n("Transpose", ["m"], ["out"], "t3", perm=[0, 3, 1, 2])]
    inits = [init("c", rand(1, 1, 6, 8)), init("axes", np.array([3], np.int64))]
    return make_model(nodes, [("x", [1, 8, 4, 6]), ("y", [1, 8, 4, 6])], [("out", None)], inits, opset=opset)


def node_of(model, name):
    return next(x for x in model.graph.node if x.name == name)


def const_of(model, name):
    from onnx import numpy_helper
    return numpy_helper.to_array(next(t for t in model.graph.initializer if t.name == name))


@pytest.mark.parametrize("key", [FWD, BWD])
def test_mesh_loses_its_transposes_with_axes_and_constants_remapped(key):
    model = mesh_model()
    ir, _ = fuse(model, [key])
    fused = ir.model
    assert "Transpose" not in op_types(fused)
    assert node_of(fused, "cat").attribute[0].i == 1
    rmax = node_of(fused, "rmax")
    np.testing.assert_array_equal(const_of(fused, rmax.input[1]), [1])
    add = node_of(fused, "add")
    c = next(i for i in add.input if i != "x")
    np.testing.assert_array_equal(const_of(fused, c), const_of(model, "c").transpose(0, 3, 1, 2))
    check_rule(model, [key], ["Add", "Relu", "Sigmoid", "Concat", "ReduceMax", "Identity"])


@pytest.mark.parametrize("key", [FWD, BWD])
def test_a_branch_reading_a_cancelled_border_transpose_reads_through_its_if(key, fuse_audit):
    # The branches read the model output the last Transpose wrote: they read the region's
    # tensor in its place, rewired through the If, which the firing then holds.
    model = with_branch_reader(mesh_model(), "out")
    for feeds in branch_feeds(model):
        fused = check_rule(model, [key], ["Add", "Relu", "Sigmoid", "Concat", "ReduceMax", "Identity", "If"],
                           feeds=feeds)
    assert [b.g.node[0].input[0] for b in node_of(fused, "branch_if").attribute] == ["m", "m"]


@pytest.mark.parametrize("links", [2, 12])
def test_mesh_of_any_length_loses_its_transposes(links):
    # A long region is asked for its members another way than a short one: both must find
    # every Add wholly inside it.
    nodes, inits, t = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1])], [], "a"
    for i in range(links):
        nodes += [n("Add", [t, f"c{i}"], [f"b{i}"], f"add{i}"), n("Relu", [f"b{i}"], [f"r{i}"], f"relu{i}")]
        inits.append(init(f"c{i}", rand(1, 1, 6, 8)))
        t = f"r{i}"
    nodes.append(n("Transpose", [t], ["out"], "t2", perm=[0, 3, 1, 2]))
    model = make_model(nodes, [("x", [1, 8, 4, 6])], [("out", None)], inits)
    check_rule(model, [FWD], ["Add", "Relu"] * links + ["Identity"])


def test_mesh_constant_read_outside_keeps_its_value():
    """A region constant that a node outside the mesh also reads gets a transposed copy."""
    model = mesh_model()
    model.graph.node.append(n("Add", ["c", "c"], ["c2"], "outside"))
    model.graph.output.append(helper.make_tensor_value_info("c2", 1, None))
    fused = check_rule(model, [FWD], ["Add", "Relu", "Sigmoid", "Concat", "ReduceMax", "Identity", "Add"])
    np.testing.assert_array_equal(const_of(fused, "c"), const_of(model, "c"))
    assert node_of(fused, "outside").input[:] == ["c", "c"]


def test_mesh_with_readers_that_need_the_old_layout():
    """Border tensors read outside the region get a Transpose back (insert_tp_for_next,
    insert_tp); a matching reader Transpose that writes a model output becomes an Identity;
    producer and consumer queries see the graph as the call began while inputs move."""
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]),
             n("Softmax", ["a"], ["o4"], "sm_a", axis=1),
             n("Transpose", ["z"], ["z2"], "t4", perm=[0, 2, 3, 1]),
             n("Mul", ["a", "z2"], ["b"], "mul"),
             n("Relu", ["b"], ["r"], "relu"),
             n("Transpose", ["r"], ["o1"], "t3", perm=[0, 3, 1, 2]),
             n("Transpose", ["r"], ["o2"], "t5", perm=[0, 3, 1, 2]),
             n("Softmax", ["r"], ["o3"], "sm_r", axis=1)]
    model = make_model(nodes, [("x", [1, 8, 4, 6]), ("z", [1, 8, 4, 6])],
                       [("o1", None), ("o2", None), ("o3", None), ("o4", None)])
    check_rule(model, [FWD], ["Transpose", "Softmax", "Mul", "Relu", "Identity", "Identity", "Transpose", "Softmax"])


def test_mesh_with_crossing_transpose_and_reshape_borders():
    """A Transpose between two parts of the region changes its perm; a Reshape producing a
    border tensor takes the permuted shape when the move only shifts 1-axes."""
    nodes = [n("Reshape", ["x", "shp"], ["a"], "rs"),
             n("Transpose", ["y"], ["y2"], "t1", perm=[0, 2, 3, 1]),
             n("Add", ["a", "y2"], ["b"], "add"),
             n("Transpose", ["b"], ["bt"], "cross", perm=[0, 2, 1, 3]),
             n("Relu", ["bt"], ["r"], "relu"),
             n("Transpose", ["r"], ["out"], "t3", perm=[0, 3, 1, 2])]
    model = make_model(nodes, [("x", [1, 8, 24]), ("y", [1, 1, 8, 24])], [("out", None)],
                       [init("shp", np.array([1, 8, 24, 1], np.int64))])
    fused = check_rule(model, [FWD], ["Reshape", "Add", "Relu", "Transpose"])
    np.testing.assert_array_equal(const_of(fused, "shp"), [1, 1, 8, 24])


def test_rejected_mesh_is_unchanged_and_its_seed_paused():
    # the Transpose's removal is paid by one inserted for the model output: no gain
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]), n("Relu", ["a"], ["r"], "relu")]
    model = make_model(nodes, [("x", [1, 8, 4, 6])], [("r", None)])
    check_rule(model, [FWD, BWD], None)
    ir = IRGraph(model)
    seed = next(x for x in ir.model.graph.node if x.name == "t1")
    proc = reduce.fuse_reduce[FWD]["proc"]
    assert proc(ir, [seed], {}) == ([], [])
    assert ir.op_ruler_pause == {FWD: ["t1"]}
    assert nodes_text(ir.model) == nodes_text(model)


@pytest.mark.parametrize("relu_reader,abs_reader,removed", [
    # b and then s are held back; closing with s on the border already pays (T1 and tp_r go,
    # one Transpose back for Neg and Abs), so t3 beyond it stays
    ("tp", "conv", ["t1", "tp_r"]),
    # closing at s does not pay (r needs a Transpose back): the region grows through s and
    # takes t3 and tp_h
    ("conv", "tp", ["t1", "t3", "tp_h"]),
])
def test_mesh_search_closes_at_the_first_held_back_branch_that_pays(relu_reader, abs_reader, removed):
    """x -> T1 -> Add(c) = b; b -> Relu = r -> (reader), b -> Sigmoid = s; s -> Neg -> t3,
    s -> Abs -> (reader). Each held-back tensor is tried over the region found so far."""
    def reader(kind, t, out):
        if kind == "tp":
            return n("Transpose", [t], [out], "tp_" + t, perm=[0, 3, 1, 2])
        return n("Conv", [t, "w"], [out], "conv_" + t, kernel_shape=[1, 1])
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]), n("Add", ["a", "c"], ["b"], "add"),
             n("Relu", ["b"], ["r"], "relu"), reader(relu_reader, "r", "o1"), n("Sigmoid", ["b"], ["s"], "sig"),
             n("Neg", ["s"], ["g"], "neg"), n("Transpose", ["g"], ["o2"], "t3", perm=[0, 3, 1, 2]),
             n("Abs", ["s"], ["h"], "abs"), reader(abs_reader, "h", "o3")]
    model = make_model(nodes, [("x", [1, 8, 4, 6])], [("o1", None), ("o2", None), ("o3", None)],
                       [init("c", rand(1, 1, 1, 8)), init("w", rand(8, 4, 1, 1))])
    ir = IRGraph(model)
    seed = next(x for x in ir.model.graph.node if x.name == "t1")
    rm, _ = reduce.fuse_reduce[FWD]["proc"](ir, [seed], {})
    assert sorted(x.name for x in rm) == removed
    fused = fuse(model, [FWD])[0].model
    assert "Transpose" in op_types(fused)
    check_rule(model, [FWD], op_types(fused))


def winner_moves():
    """b is held back with T1's vote alone; the next trial has q1 and q2 outvote it, and then
    T1 no longer goes: closing there does not pay (Conv and Neg/Abs need the old layout), so
    the region grows through u and takes q3."""
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]), n("Relu", ["a"], ["b"], "relu"),
             n("Sigmoid", ["b"], ["s"], "sig"), n("Transpose", ["s"], ["o1"], "q1", perm=[0, 2, 1, 3]),
             n("Conv", ["s", "w"], ["o5"], "conv"),
             n("Tanh", ["b"], ["u"], "tanh"), n("Transpose", ["u"], ["o2"], "q2", perm=[0, 2, 1, 3]),
             n("Neg", ["u"], ["g"], "neg"), n("Abs", ["u"], ["h"], "abs"),
             n("Transpose", ["g"], ["o3"], "q3", perm=[0, 2, 1, 3]), n("Relu", ["h"], ["o4"], "relu2")]
    return nodes, ["o1", "o2", "o3", "o4", "o5"], [init("w", rand(8, 4, 1, 1))]


def crossing_ends_on_the_border():
    """When e is held back, x1 has both its ends (b and d) on the border: a crossing Transpose
    whose tensors leave the border list, so closing there is not taken although its balance
    pays; the region grows through e and takes r2 and r3."""
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]), n("Relu", ["a"], ["b"], "relu"),
             n("Transpose", ["b"], ["d"], "x1", perm=[0, 1, 2, 3]), n("Sigmoid", ["a"], ["c"], "sig"),
             n("Add", ["d", "c"], ["e"], "add"), n("Relu", ["e"], ["f"], "relu2"), n("Neg", ["e"], ["g"], "neg"),
             n("Transpose", ["f"], ["o1"], "r2", perm=[0, 3, 1, 2]),
             n("Transpose", ["g"], ["o2"], "r3", perm=[0, 3, 1, 2])]
    return nodes, ["o1", "o2"], []


@pytest.mark.parametrize("region,removed", [
    (winner_moves, ["q1", "q2", "q3"]),
    (crossing_ends_on_the_border, ["r2", "r3", "t1", "x1"]),
])
def test_mesh_search_trials_follow_the_region_as_it_grows(region, removed):
    """Each held-back branch is tried over the region found so far, which has grown since the
    last trial: what joined it since changes the vote and the border."""
    nodes, outs, inits = region()
    model = make_model(nodes, [("x", [1, 8, 4, 6])], [(o, None) for o in outs], inits)
    ir = IRGraph(model)
    seed = next(x for x in ir.model.graph.node if x.name == "t1")
    rm, _ = reduce.fuse_reduce[FWD]["proc"](ir, [seed], {})
    assert sorted(x.name for x in rm) == removed
    fused = fuse(model, [FWD])[0].model
    assert_same_outputs(model, fused, random_feeds(model), False)


def crossing_input_read_in_the_region():
    """The crossing Transpose reads the seed's output a, which Relu inside the region reads
    too: the plan would take a back to the old layout for the crossing Transpose, and the
    seed does not write the region's layout."""
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]), n("Relu", ["a"], ["b"], "relu"),
             n("Tanh", ["b"], ["u"], "tanh")]
    nodes += [n("Transpose", ["u"], [f"o{i}"], f"u{i}", perm=[0, 3, 1, 2]) for i in (1, 2, 3)]
    nodes += [n("Transpose", ["a"], ["d"], "x1", perm=[0, 1, 2, 3]), n("Add", ["d", "b"], ["e"], "add"),
              n("Relu", ["e"], ["e1"], "relu2"), n("Transpose", ["e1"], ["o4"], "t4", perm=[0, 3, 1, 2]),
              n("Neg", ["e"], ["e2"], "neg"), n("Transpose", ["e2"], ["o5"], "t5", perm=[0, 3, 1, 2])]
    return nodes, [f"o{i}" for i in range(1, 6)]


def seed_output_is_a_model_output():
    """a, the seed's output and a model output, gets a Transpose to the region's layout for
    its readers in the region; Relu, whose output b a crossing Transpose reads, is one."""
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]), n("Relu", ["a"], ["b"], "relu"),
             n("Transpose", ["b"], ["d"], "x1", perm=[0, 1, 2, 3]), n("Sigmoid", ["a"], ["c"], "sig"),
             n("Add", ["d", "c"], ["e"], "add"), n("Neg", ["e"], ["f"], "neg"),
             n("Transpose", ["f"], ["out"], "t2", perm=[0, 3, 1, 2])]
    return nodes, ["out", "a"]


def crossing_output_read_outside():
    """The crossing Transpose's output d is also read by Softmax, outside the region, which
    would be handed the region's layout."""
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]), n("Relu", ["a"], ["b"], "relu"),
             n("Transpose", ["b"], ["d"], "x1", perm=[0, 1, 2, 3]), n("Softmax", ["d"], ["o3"], "sm", axis=1),
             n("Sigmoid", ["a"], ["c"], "sig"), n("Add", ["d", "c"], ["e"], "add"),
             n("Relu", ["e"], ["f"], "relu2"), n("Transpose", ["f"], ["o1"], "r2", perm=[0, 3, 1, 2]),
             n("Neg", ["e"], ["g"], "neg"), n("Transpose", ["g"], ["o2"], "r3", perm=[0, 3, 1, 2])]
    return nodes, ["o1", "o2", "o3"]


@pytest.mark.parametrize("region,key,after", [
    # the seed's region is declined; the Transposes below it lead a region of their own
    (crossing_input_read_in_the_region, FWD, None),
    (crossing_input_read_in_the_region, BWD, ["Relu", "Tanh", "Identity", "Identity", "Identity", "Add", "Relu",
                                              "Identity", "Neg", "Identity"]),
    (seed_output_is_a_model_output, FWD, ["Transpose", "Transpose", "Relu", "Sigmoid", "Add", "Neg", "Identity"]),
    (seed_output_is_a_model_output, BWD, ["Transpose", "Transpose", "Relu", "Sigmoid", "Add", "Neg", "Identity"]),
    (crossing_output_read_outside, FWD, None),
    (crossing_output_read_outside, BWD, None),
])
def test_mesh_with_crossing_transpose_gives_a_valid_graph(region, key, after):
    import onnx
    nodes, outs = region()
    model = make_model(nodes, [("x", [1, 8, 4, 6])], [(o, None) for o in outs])
    fused = check_rule(model, [key], after)
    onnx.checker.check_model(fused, full_check=True)


@pytest.mark.parametrize("case", ["hardmax", "neg_axis", "slice_no_axes", "slice_attrs", "reducemax_attr", "rank3"])
def test_mesh_refused(case):
    """Operators that a permuted layout would change, and plans whose edits would not fit
    the graph, leave it as it was."""
    opset = 18
    mid = [n("Relu", ["a"], ["b"], "mid")]
    inits = []
    x_shape = [1, 8, 4, 6]
    if case == "hardmax":
        mid = [n("Hardmax", ["a"], ["b"], "mid", axis=3)]
    elif case == "neg_axis":
        mid = [n("Split", ["a", "sp"], ["b", "b1"], "mid", axis=-1)]
        inits = [init("sp", np.array([4, 4], np.int64))]
    elif case == "slice_no_axes":
        mid = [n("Slice", ["a", "st", "en"], ["b"], "mid")]
        inits = [init("st", np.array([0, 0, 0, 0], np.int64)), init("en", np.array([1, 4, 6, 4], np.int64))]
    elif case == "slice_attrs":  # below opset 10 the bounds are attributes: no starts input to read
        opset = 9
        mid = [n("Slice", ["a"], ["b"], "mid", starts=[0], ends=[4], axes=[3])]
    elif case == "reducemax_attr":
        opset = 13
        mid = [n("ReduceMax", ["a"], ["b"], "mid", axes=[3], keepdims=1)]
    elif case == "rank3":
        x_shape = [8, 4, 6]
    perm_in, perm_out = ([1, 2, 0], [2, 0, 1]) if case == "rank3" else ([0, 2, 3, 1], [0, 3, 1, 2])
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=perm_in), *mid,
             n("Transpose", ["b"], ["out"], "t3", perm=perm_out)]
    outs = [("out", None)] + ([("b1", None)] if case == "neg_axis" else [])
    model = make_model(nodes, [("x", x_shape)], outs, inits, opset=opset)
    check_rule(model, [FWD, BWD], None)


# ---- the planner on hand-computed regions

def plan_graph():
    """a = T1(0,3,1,2)(x), b = Conv(z), c = Add(a, b) -> T2(0,2,3,1); all [1, 8, 4, 4]."""
    nodes = [n("Transpose", ["x"], ["a"], "T1", perm=[0, 3, 1, 2]),
             n("Conv", ["z", "w", "k"], ["b"], "conv", kernel_shape=[1, 1]),
             n("Add", ["a", "b"], ["c"], "add"),
             n("Transpose", ["c"], ["out"], "T2", perm=[0, 2, 3, 1])]
    return IRGraph(make_model(nodes, [("x", [1, 4, 4, 8]), ("z", [1, 8, 4, 4])], [("out", None)],
                              [init("w", rand(8, 8, 1, 1)), init("k", rand(8))]))


@pytest.mark.parametrize("mark", ["", "\0\u00e9 #"])
def test_planner_worked_region(mark):
    # The planner's answers are keyed by whole names (a NUL byte does not end one).
    ir = plan_graph()
    if mark:
        model = ir.model
        for nd in model.graph.node:
            nd.name += mark
            nd.input[:] = [i + mark if i in ("a", "b", "c") else i for i in nd.input]
            nd.output[:] = [o + mark if o in ("a", "b", "c") else o for o in nd.output]
        ir = IRGraph(model)
    block, tp_dir = ["a" + mark, "b" + mark, "c" + mark], {}
    most_perm, tp_num, cross, actions = reduce._func_compute_opt_result(ir, [], block, tp_dir)
    assert (most_perm, tp_num, cross) == ([0, 2, 3, 1], -1, [])
    assert list(actions.items()) == [("a" + mark, "remove_top_tp"), ("b" + mark, "insert_tp"),
                                     ("c" + mark, "unchanged")]
    assert tp_dir == {"T1" + mark: "up", "T2" + mark: "down"} and block == ["a" + mark, "b" + mark, "c" + mark]


def tie_graph():
    nodes = [n("Transpose", ["x"], ["a"], "T1", perm=[0, 2, 3, 1]),
             n("Relu", ["a"], ["b"], "relu"),
             n("Transpose", ["b"], ["out"], "T2", perm=[0, 2, 1, 3])]
    return IRGraph(make_model(nodes, [("x", [1, 16, 8, 8])], [("out", None)]))


@pytest.mark.parametrize("block,winner", [(["a", "b"], [0, 3, 1, 2]), (["b", "a"], [0, 2, 1, 3])])
def test_planner_tie_goes_to_the_first_key(block, winner):
    assert reduce._func_compute_opt_result(tie_graph(), [], block)[0] == winner


def crossing_graph():
    nodes = [n("Transpose", ["x"], ["a"], "T1", perm=[0, 2, 3, 1]),
             n("Relu", ["a"], ["b"], "relu"),
             n("Transpose", ["b"], ["bt"], "X", perm=[0, 1, 2, 3]),
             n("Neg", ["bt"], ["c"], "neg"),
             n("Transpose", ["c"], ["out"], "T2", perm=[0, 3, 1, 2])]
    return IRGraph(make_model(nodes, [("x", [1, 16, 8, 8])], [("out", None)]))


def test_planner_crossing_transpose_leaves_the_border_list():
    block = ["a", "b", "bt", "c"]
    most_perm, tp_num, cross, actions = reduce._func_compute_opt_result(crossing_graph(), [], block)
    assert most_perm == [0, 3, 1, 2] and cross == ["X"] and block == ["a", "c"]
    # the identity crossing Transpose goes (-1), T1 goes (-1), T2 matches (-1)
    assert tp_num == -3
    assert list(actions.items()) == [("b", "change_cross_tp"), ("a", "remove_top_tp"), ("c", "unchanged")]


@pytest.mark.parametrize("block,tp_dir,message", [
    (["a", 3, "bt", "c"], None, "entry 1 is 3"),
    (["a", "b", "bt", "c"], [], "tp_dir must be a dict or None, got list"),
])
def test_planner_bad_arguments_are_named_and_leave_the_border_list(block, tp_dir, message):
    # The crossing Transpose's tensors would leave the list before a late failure.
    given = list(block)
    with pytest.raises(TypeError, match=message):
        reduce._func_compute_opt_result(crossing_graph(), [], block, tp_dir)
    assert block == given


@pytest.mark.parametrize("free,block", [
    (["k"], ["a", "b", "c"]),  # a constant of another rank in the region
    ([], ["b"]),               # no Transpose on the border
])
def test_planner_no_plan(free, block):
    assert reduce._func_compute_opt_result(plan_graph(), free, block) == (None, None, None, None)


@pytest.mark.parametrize("perm2,want", [
    ([0, 2, 1, 3], [0, 3, 1, 2]),  # sound: the region plans
    ([0, 2, 2, 1], None),          # an axis twice
    ([0, 1, 2, 4], None),          # an axis past the rank
    ([0, 1, -1, 2], None),         # a negative axis
    ([0, 2, 1], None),             # of another rank than the region
])
def test_planner_malformed_border_perm_ends_the_plan(perm2, want):
    """A border Transpose's perm that is not an order of the region's axes gives no plan
    (and is never used to index the shape)."""
    nodes = [n("Transpose", ["x"], ["a"], "T1", perm=[0, 2, 3, 1]), n("Relu", ["a"], ["b"], "relu"),
             n("Transpose", ["b"], ["out"], "T2", perm=perm2)]
    ir = IRGraph(make_model(nodes, [("x", [1, 16, 8, 8])], [("out", None)]))
    assert reduce._func_compute_opt_result(ir, [], ["a", "b"])[0] == want


def test_mesh_mounts_on_a_reader_transpose_and_merges_into_a_producer():
    """y enters the region and already has a reader Transpose giving the region's layout: the
    region reads that one (mount); z2's Transpose does not undo the layout: the layout is
    folded into its perm (merge_top_tp)."""
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]),
             n("Transpose", ["z"], ["z2"], "tz", perm=[0, 2, 1, 3]),
             n("Add", ["a", "z2"], ["b"], "add"),
             n("Transpose", ["y"], ["yt"], "ty", perm=[0, 3, 1, 2]),
             n("Softmax", ["yt"], ["o2"], "sm", axis=1),
             n("Add", ["b", "y"], ["c"], "add_y"),
             n("Relu", ["c"], ["r"], "relu"),
             n("Transpose", ["r"], ["out"], "t2", perm=[0, 3, 1, 2])]
    model = make_model(nodes, [("x", [1, 8, 4, 6]), ("z", [1, 6, 4, 8]), ("y", [1, 4, 6, 8])],
                       [("out", None), ("o2", None)])
    fused = check_rule(model, [FWD], ["Transpose", "Add", "Transpose", "Softmax", "Add", "Relu", "Identity"])
    assert node_of(fused, "tz").attribute[0].ints == [0, 3, 2, 1]
    assert node_of(fused, "add_y").input[1] == "yt"


def test_queries_see_the_graph_as_the_call_began():
    """The plan's later entries read producers and readers as they were before the earlier
    entries rewired node inputs and outputs."""
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]), n("Relu", ["a"], ["r"], "relu"),
             n("Transpose", ["r"], ["out"], "t2", perm=[0, 3, 1, 2])]
    ir = IRGraph(make_model(nodes, [("x", [1, 8, 4, 6])], [("out", None)]))
    relu, t2 = (x for x in ir.model.graph.node if x.name in ("relu", "t2"))
    ir.set_output(relu, 0, "moved")
    ir.set_input(t2, 0, "moved")
    assert [x.name for x in ir.pre_nodes("r")] == ["relu"]
    assert [x.name for x in ir.next_nodes("r")] == ["t2"]
    assert ir.pre_nodes("moved") == [] and ir.next_nodes("moved") == []


@pytest.mark.parametrize("c_is_output,a_read_outside,want", [
    # T1 goes (-1); both reader Transposes of c match and go (-2)
    (False, False, (-3, "remove_top_tp", "unchanged")),
    # c is also a model output: one Transpose back for it (+1)
    (True, False, (-2, "remove_top_tp", "insert_tp_for_next")),
    # a Conv also reads a: T1 stays for it, the region reads x
    (False, True, (-2, "bypass_top_tp", "unchanged")),
])
def test_planner_actions_and_balance(c_is_output, a_read_outside, want):
    nodes = [n("Transpose", ["x"], ["a"], "T1", perm=[0, 3, 1, 2]), n("Relu", ["a"], ["c"], "relu"),
             n("Transpose", ["c"], ["o1"], "T2", perm=[0, 2, 3, 1]),
             n("Transpose", ["c"], ["o2"], "T3", perm=[0, 2, 3, 1])]
    outs = [("o1", None), ("o2", None)] + ([("c", None)] if c_is_output else [])
    inits = []
    if a_read_outside:
        nodes.append(n("Conv", ["a", "w"], ["o3"], "conv", kernel_shape=[1, 1]))
        outs.append(("o3", None))
        inits.append(init("w", rand(8, 8, 1, 1)))
    ir = IRGraph(make_model(nodes, [("x", [1, 4, 4, 8])], outs, inits))
    tp_dir = {}
    most_perm, tp_num, _, actions = reduce._func_compute_opt_result(ir, [], ["a", "c"], tp_dir)
    assert most_perm == [0, 2, 3, 1]
    assert (tp_num, actions["a"], actions["c"]) == want
    assert tp_dir == {"T1": "up", "T2": "down", "T3": "down"}


def one_axes_graph(perm2):
    """a = T1(0,2,3,1)(x) -> Relu -> T2(perm2); a and b are [1, 1, 8, 8]: each vote counts
    every permutation that differs only in where the two 1-axes go."""
    nodes = [n("Transpose", ["x"], ["a"], "T1", perm=[0, 2, 3, 1]), n("Relu", ["a"], ["b"], "relu"),
             n("Transpose", ["b"], ["out"], "T2", perm=perm2)]
    return IRGraph(make_model(nodes, [("x", [1, 8, 1, 8])], [("out", None)]))


@pytest.mark.parametrize("perm2,block,want", [
    # a votes [1,3,0,2] then [0,3,1,2] (the first 1-slot takes the last 1-axis first), b
    # votes [1,2,3,0] then [0,2,3,1]: all tie, the first voted wins
    ([0, 2, 3, 1], ["a", "b"], ([1, 3, 0, 2], -1, "remove_top_tp", "unchanged")),
    ([0, 2, 3, 1], ["b", "a"], ([1, 2, 3, 0], -1, "merge_top_tp", "unchanged")),
    ([2, 3, 0, 1], ["b", "a"], ([2, 3, 1, 0], -1, "merge_top_tp", "unchanged")),
    # both borders vote the same two: T1 is undone and T2 matches, each up to its 1-axes
    ([0, 3, 1, 2], ["b", "a"], ([1, 3, 0, 2], -2, "remove_top_tp", "unchanged")),
])
def test_planner_votes_over_the_1_axes(perm2, block, want):
    most_perm, tp_num, _, actions = reduce._func_compute_opt_result(one_axes_graph(perm2), [], block)
    assert (most_perm, tp_num, actions["a"], actions["b"]) == want


def const_region(c):
    nodes = [n("Transpose", ["x"], ["a"], "T1", perm=[0, 2, 3, 1]), n("Add", ["a", "c"], ["b"], "add"),
             n("Transpose", ["b"], ["out"], "T2", perm=[0, 3, 1, 2])]
    return IRGraph(make_model(nodes, [("x", [1, 4, 4, 8])], [("out", None)], [c]))


def test_planner_constants_without_a_rank():
    """A constant of no known rank joins any region when it holds at most one element; its
    count is checked as reading it would check it."""
    scalar = const_region(init("c", np.array(2.0, np.float32)))
    assert reduce._func_compute_opt_result(scalar, ["c"], ["a", "b"])[0] == [0, 3, 1, 2]
    vector = const_region(init("c", np.ones(3, np.float32)))
    assert reduce._func_compute_opt_result(vector, ["c"], ["a", "b"]) == (None, None, None, None)
    damaged = init("c", np.array(2.0, np.float32))
    damaged.raw_data = bytes(8)
    ir = const_region(damaged)
    with pytest.raises(Exception, match="raw_data holds 8 bytes"):
        reduce._func_compute_opt_result(ir, ["c"], ["a", "b"])


@pytest.mark.parametrize("shape_is_const,want", [(True, [0, 3, 1, 2]), (False, None)])
def test_planner_expand_needs_a_constant_shape(shape_is_const, want):
    nodes = [n("Transpose", ["x"], ["a"], "T1", perm=[0, 2, 3, 1]), n("Expand", ["a", "s"], ["b"], "expand"),
             n("Transpose", ["b"], ["out"], "T2", perm=[0, 3, 1, 2])]
    inputs = [("x", [1, 4, 4, 8])]
    if shape_is_const:
        inits = [init("s", np.array([1, 4, 8, 4], np.int64))]
    else:
        nodes.insert(0, n("Shape", ["y"], ["s"], "shape"))
        inputs.append(("y", [1, 4, 8, 4]))
        inits = []
    ir = IRGraph(make_model(nodes, inputs, [("out", None)], inits))
    assert reduce._func_compute_opt_result(ir, [], ["a", "b"])[0] == want


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("key", [FWD, BWD])
def test_mesh_slice_axes_keep_the_type_of_their_starts_and_ends(key, index_type):
    # A Slice's starts, ends and axes share one element type: the remapped axes keep it.
    nodes = [n("Transpose", ["x"], ["a"], "t1", perm=[0, 2, 3, 1]),
             n("Relu", ["a"], ["r"], "relu"),
             n("Slice", ["r", "st", "en", "ax"], ["s"], "slice"),
             n("Transpose", ["s"], ["out"], "t2", perm=[0, 3, 1, 2])]
    inits = [init(name, np.array([v], index_type)) for name, v in (("st", 1), ("en", 5), ("ax", 3))]
    model = make_model(nodes, [("x", [1, 8, 4, 6])], [("out", None)], inits)
    fused = check_rule(model, [key], ["Relu", "Slice", "Identity"])
    axes = const_of(fused, node_of(fused, "slice").input[3])
    assert axes.dtype == index_type
    np.testing.assert_array_equal(axes, [1])


def test_a_wide_region_moves_every_border_constant_under_the_audit(fuse_audit):
    """One firing holding many rewired nodes: each branch's constant is transposed for its Add
    and each border Transpose goes; the audit compares the held nodes' index with their walk."""
    nodes, inits, outs = [n("Transpose", ["x"], ["a"], "t_in", perm=[0, 2, 3, 1])], [init("w", rand(4, 4, 1, 1))], []
    for i in range(48):
        inits.append(init(f"c{i}", rand(1, 1, 3, 4)))
        nodes += [n("Relu", ["a"], [f"p{i}"], f"relu{i}"), n("Add", [f"p{i}", f"c{i}"], [f"q{i}"], f"add{i}"),
                  n("Transpose", [f"q{i}"], [f"z{i}"], f"t_out{i}", perm=[0, 3, 1, 2]),
                  n("Conv", [f"z{i}", "w"], [f"y{i}"], f"conv{i}")]
        outs.append((f"y{i}", None))
    model = make_model(nodes, [("x", [1, 4, 2, 3])], outs, inits)
    check_rule(model, [FWD], ["Relu", "Add", "Conv"] * 48)
