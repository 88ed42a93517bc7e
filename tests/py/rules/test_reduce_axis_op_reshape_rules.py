"""Reshapes around a Concat or a Split reduced by moving the op into the shape on the far side
of its Reshapes: the Reshapes on the branches go, one Reshape (and a Gather where the pieces
would come out in another order) restores the other side. Outputs bit-equal under
onnxruntime."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds
from rule_case import assert_same_outputs, check_rule, fuse, fuse_audit  # noqa: F401 - a fixture
from vexo.api import pass_driver

n = helper.make_node
CONCAT = ["reduce_reshape_op_around_concat"]
SPLIT = ["reduce_reshape_op_around_split"]


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def concat_model(shapes=((1, 64, 32, 32), (1, 32, 32, 32)), targets=((1, 64, 1024), (1, 32, 1024)), axis=1,
                 mid_is_output=False, out_is_output=False, const=None, shared_const=False, back=None):
    nodes, inits, ins = [], [], []
    cat_ins = []
    for i, (s, t) in enumerate(zip(shapes, targets)):
        ins.append((f"x{i}", list(s)))
        inits.append(init(f"t{i}", np.array(t, np.int64)))
        nodes += [n("Relu", [f"x{i}"], [f"a{i}"], name=f"relu{i}"),
                  n("Reshape", [f"a{i}", f"t{i}"], [f"r{i}"], name=f"rs{i}")]
        cat_ins.append(f"r{i}")
    outs = [("y", None)]
    if const is not None:
        inits.append(init("c", const))
        cat_ins.append("c")
        if shared_const:
            nodes.append(n("Neg", ["c"], ["z"], name="negc"))
            outs.append(("z", None))
    nodes.append(n("Concat", cat_ins, ["cat"], name="cat", axis=axis))
    if back is None:
        nodes.append(n("Neg", ["cat"], ["y"], name="neg"))
    else:
        inits.append(init("tb", np.array(back, np.int64)))
        nodes.append(n("Reshape", ["cat", "tb"], ["y"], name="rsb"))
    if mid_is_output:
        outs.append(("r0", None))
    if out_is_output:
        outs.append(("cat", None))
    return make_model(nodes, ins, outs, inits)


def gathered_concat_output_model():
    """x0 [2,3,1], x1 [2,5,1] flattened to [6,1], [10,1] and joined on axis 0 into a graph output
    that nothing else reads: the new Concat's pieces need a Gather behind its Reshape."""
    nodes = [n("Reshape", ["x0", "t0"], ["r0"], name="rs0"), n("Reshape", ["x1", "t1"], ["r1"], name="rs1"),
             n("Concat", ["r0", "r1"], ["cat"], name="cat", axis=0)]
    inits = [init("t0", np.array([6, 1], np.int64)), init("t1", np.array([10, 1], np.int64))]
    return make_model(nodes, [("x0", [2, 3, 1]), ("x1", [2, 5, 1])], [("cat", [16, 1])], inits)


def concat_twice_model():
    """One Reshape's output read twice by the Concat."""
    nodes = [n("Relu", ["x"], ["a"], name="relu"), n("Reshape", ["a", "t"], ["r"], name="rs"),
             n("Concat", ["r", "r"], ["cat"], name="cat", axis=1), n("Reshape", ["cat", "tb"], ["y"], name="rsb")]
    return make_model(nodes, [("x", [1, 4, 8, 8])], [("y", None)],
                      [init("t", np.array([1, 1, 32, 8], np.int64)), init("tb", np.array([64, 8], np.int64))])


def split_model(x=(1, 96, 1024), sizes=(64, 32), targets=((1, 64, 32, 32), (1, 32, 32, 32)), axis=1,
                piece_is_output=False, shared_sizes=False, computed_sizes=False):
    inits = [init("sp", np.array(sizes, np.int64))]
    nodes = [n("Relu", ["x"], ["a"], name="relu")]
    sp = "sp"
    if computed_sizes:
        nodes.append(n("Identity", ["sp"], ["spc"], name="idn"))
        sp = "spc"
    nodes.append(n("Split", ["a", sp], [f"p{i}" for i in range(len(sizes))], name="split", axis=axis))
    outs = []
    for i, t in enumerate(targets):
        inits.append(init(f"t{i}", np.array(t, np.int64)))
        nodes += [n("Reshape", [f"p{i}", f"t{i}"], [f"r{i}"], name=f"rs{i}"),
                  n("Neg", [f"r{i}"], [f"y{i}"], name=f"neg{i}")]
        outs.append((f"y{i}", None))
    if piece_is_output:
        outs.append(("p0", None))
    if shared_sizes:
        nodes.append(n("Cast", ["sp"], ["z"], name="cast", to=1))
        outs.append(("z", None))
    return make_model(nodes, [("x", list(x))], outs, inits)


def test_reshapes_into_a_concat_become_one_reshape_behind_it():
    fused = check_rule(concat_model(), CONCAT, ["Relu", "Relu", "Concat", "Reshape", "Neg"], exact=True)
    onnx.checker.check_model(fused)
    cat, rs = fused.graph.node[2:4]
    assert list(cat.input) == ["a0", "a1"] and next(a.i for a in cat.attribute if a.name == "axis") == 1
    assert rs.input[0] == cat.output[0] and rs.output[0] == "cat"
    assert list(consts(fused)[rs.input[1]]) == [1, 96, 1024]


def test_a_wide_concat_loses_every_reshape_in_one_firing_under_the_audit(fuse_audit):
    """Forty branches, the first read in two slots: one removal batch enters the Concat again
    once, not once per branch; the audit checks that the later entries would change nothing."""
    model = concat_model(shapes=[(1, 4, 4, 4)] * 40, targets=[(1, 4, 16)] * 40)
    cat = next(x for x in model.graph.node if x.op_type == "Concat")
    cat.input.append("r0")
    fused = check_rule(model, CONCAT, ["Relu"] * 40 + ["Concat", "Reshape", "Neg"], exact=True)
    cat = fused.graph.node[40]
    assert list(cat.input) == [f"a{i}" for i in range(40)] + ["a0"]


def test_reshapes_behind_a_split_become_one_reshape_in_front_of_it():
    # sizes that leave 1,?,4,4 the only candidate that holds the whole tensor
    model = split_model(x=(1, 8, 16), sizes=(5, 3), targets=((1, 5, 4, 4), (1, 3, 4, 4)))
    fused = check_rule(model, SPLIT, ["Relu", "Reshape", "Split", "Neg", "Neg"], exact=True)
    onnx.checker.check_model(fused)
    rs, split = fused.graph.node[1:3]
    assert rs.input[0] == "a" and split.input[0] == rs.output[0] and list(split.output) == ["r0", "r1"]
    c = consts(fused)
    assert list(c[rs.input[1]]) == [1, 8, 4, 4] and list(c[split.input[1]]) == [5, 3]


def test_concat_whose_new_axis_cuts_the_pieces_in_another_order_gets_a_gather():
    # [2,3] and [2,5] flattened and joined: in [2, 8] the rows interleave, a Gather restores them
    model = concat_model(shapes=((2, 3), (2, 5)), targets=((6,), (10,)), axis=0)
    fused = check_rule(model, CONCAT, ["Relu", "Relu", "Concat", "Reshape", "Gather", "Neg"], exact=True)
    cat, rs, gather = fused.graph.node[2:5]
    assert list(cat.input) == ["a0", "a1"] and next(a.i for a in cat.attribute if a.name == "axis") == 1
    assert rs.input[0] == cat.output[0] and gather.input[0] == rs.output[0] and gather.output[0] == "cat"
    assert list(consts(fused)[gather.input[1]]) == [0, 1, 2, 8, 9, 10, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15]


def test_split_whose_new_axis_cuts_the_pieces_in_another_order_gets_a_gather():
    model = split_model(x=(16,), sizes=(6, 10), targets=((2, 3), (2, 5)), axis=0)
    fused = check_rule(model, SPLIT, ["Relu", "Gather", "Reshape", "Split", "Neg", "Neg"], exact=True)
    gather, rs, split = fused.graph.node[1:4]
    assert gather.input[0] == "a" and rs.input[0] == gather.output[0] and split.input[0] == rs.output[0]
    c = consts(fused)
    assert list(c[gather.input[1]]) == [0, 1, 2, 6, 7, 8, 9, 10, 3, 4, 5, 11, 12, 13, 14, 15]
    assert list(c[rs.input[1]]) == [2, 8] and list(c[split.input[1]]) == [3, 5]


@pytest.mark.parametrize("model,keys", [
    (concat_model(mid_is_output=True), CONCAT),
    (concat_model(out_is_output=True), CONCAT),
    (split_model(piece_is_output=True), SPLIT),
    (concat_model(shapes=((1, 64, 32, 32),), targets=((1, 64, 1024),), back=(1, 72, 32, 32),
                  const=np.arange(8 * 1024, dtype=np.float32).reshape(1, 8, 1024), shared_const=True), CONCAT),
    (split_model(shared_sizes=True), SPLIT),
    (concat_twice_model(), CONCAT),
    (gathered_concat_output_model(), CONCAT),
])
def test_intermediate_outputs_and_shared_constants_stay_right(model, keys):
    fused = fuse(model, keys)[0].model
    onnx.checker.check_model(fused)
    assert [o.name for o in fused.graph.output] == [o.name for o in model.graph.output]
    assert_same_outputs(model, fused, random_feeds(model), exact=True)


def test_shared_constants_keep_their_value_for_the_other_reader():
    fused = fuse(split_model(shared_sizes=True), SPLIT)[0].model
    assert list(consts(fused)["sp"]) == [64, 32]
    model = concat_model(shapes=((1, 64, 32, 32),), targets=((1, 64, 1024),), back=(1, 72, 32, 32),
                         const=np.ones([1, 8, 1024], np.float32), shared_const=True)
    fused = check_rule(model, CONCAT, ["Relu", "Concat", "Neg"], exact=True)
    c = consts(fused)
    cat = fused.graph.node[1]
    assert cat.input[0] == "a0" and cat.output[0] == "y"
    assert c["c"].shape == (1, 8, 1024) and c[cat.input[1]].shape == (1, 8, 32, 32)


@pytest.mark.parametrize("model,keys", [
    (split_model(computed_sizes=True), SPLIT),
    (concat_model(shapes=((1, 64, 32, 32),), targets=((1, 64, 1024),)), CONCAT),      # one branch only
    (concat_model(shapes=(("N", 64, 32, 32), ("N", 32, 32, 32)), targets=((-1, 64, 1024), (-1, 32, 1024))), CONCAT),
])
def test_unknown_shapes_computed_sizes_and_no_candidate_leave_the_graph(model, keys):
    check_rule(model, keys, None, same_outputs=False)



@pytest.mark.parametrize("data_reader", [False, True])
def test_a_reshape_that_takes_a_branch_as_its_target_shape_is_not_taken_for_its_data(data_reader):
    # q0 [2] is both a piece of the Concat and the target shape of D's Reshape, whose output
    # has the candidate shape ?,1 but holds D's data, not q0's. With a Reshape of q0's own data
    # to [2, 1] beside it, that one is mounted, and D's Reshape must not go with it.
    from onnx import TensorProto
    i64 = TensorProto.INT64
    d = 2 if data_reader else 6
    nodes = [n("Abs", ["x0"], ["q0"], name="abs0"), n("Abs", ["x1"], ["a1"], name="abs1"),
             n("Reshape", ["a1", "t1"], ["r1"], name="rs1"), n("Reshape", ["D", "q0"], ["m0"], name="rsm"),
             n("Concat", ["q0", "r1"], ["cat"], name="cat", axis=0), n("Reshape", ["cat", "tb"], ["y"], name="rsb"),
             n("Neg", ["m0"], ["z0"], name="neg0")]
    inits = [init("t1", np.array([3], np.int64)), init("tb", np.array([5, 1], np.int64))]
    outs = [("y", [5, 1], i64), ("z0", [d, 1], i64)]
    if data_reader:
        nodes += [n("Reshape", ["q0", "tm"], ["m1"], name="rsm1"), n("Neg", ["m1"], ["z1"], name="neg1")]
        inits.append(init("tm", np.array([2, 1], np.int64)))
        outs.append(("z1", [2, 1], i64))
    model = make_model(nodes, [("x0", [2], i64), ("x1", [3, 1], i64), ("D", [d], i64)], outs, inits,
                       value_info=[helper.make_tensor_value_info("m0", i64, [d, 1])])
    fused = fuse(model, CONCAT)[0].model
    onnx.checker.check_model(fused, full_check=True)
    feeds = {"x0": np.array([d, 1], np.int64), "x1": np.array([[7], [8], [9]], np.int64),
             "D": np.arange(100, 100 + d, dtype=np.int64)}
    assert_same_outputs(model, fused, feeds, exact=True)


def twin_reshapes_model(twin_is_output=False, body_reader=False):
    """a0 [1,64,16] joins the Concat as it is and is also reshaped twice to [1,64,4,4], the
    first Reshape's reader standing before the second: the Concat works in that shape and
    takes one of the two as its input; the other goes and its readers read the one kept."""
    from onnx import TensorProto
    nodes = [n("Relu", ["x0"], ["a0"], name="relu0"), n("Relu", ["x1"], ["a1"], name="relu1"),
             n("Reshape", ["a0", "tm"], ["m0"], name="rsm0"), n("Neg", ["m0"], ["z0"], name="neg0"),
             n("Reshape", ["a0", "tm"], ["m1"], name="rsm1"), n("Add", ["m1", "m1"], ["z1"], name="add1"),
             n("Reshape", ["a1", "t1"], ["r1"], name="rs1"),
             n("Concat", ["a0", "r1"], ["cat"], name="cat", axis=1), n("Reshape", ["cat", "tb"], ["y"], name="rsb")]
    inits = [init("tm", np.array([1, 64, 4, 4], np.int64)), init("t1", np.array([1, 32, 16], np.int64)),
             init("tb", np.array([1, 96, 4, 4], np.int64))]
    ins, outs = [("x0", [1, 64, 16]), ("x1", [1, 32, 4, 4])], [("y", None), ("z0", None), ("z1", None)]
    if twin_is_output:
        outs.append(("m1", None))
    if body_reader:
        branch = [helper.make_tensor_value_info("b", TensorProto.FLOAT, None)]
        nodes.append(n("If", ["c"], ["w"], name="iff",
                       then_branch=helper.make_graph([n("Neg", ["m0"], ["b"], name="bneg")], "t", [], branch),
                       else_branch=helper.make_graph([n("Abs", ["m1"], ["b"], name="babs")], "e", [], branch)))
        ins.append(("c", [], TensorProto.BOOL))
        outs.append(("w", None))
    return make_model(nodes, ins, outs, inits)


@pytest.fixture
def fuse_audit():
    was = pass_driver._set_fuse_audit(True)
    yield
    pass_driver._set_fuse_audit(was)


@pytest.mark.parametrize("kw", [{}, {"twin_is_output": True}, {"body_reader": True}])
def test_an_input_reshaped_twice_to_the_new_shape_keeps_every_reader_after_its_producer(kw, fuse_audit):
    # Under the audit: the branch reader is rewired through the If that holds it, which the
    # firing must hold, so that a firing undone under a later shape set puts it back.
    model = twin_reshapes_model(**kw)
    fused = fuse(model, CONCAT)[0].model
    assert "Concat" in [nd.op_type for nd in fused.graph.node] and len(fused.graph.node) < len(model.graph.node)
    onnx.checker.check_model(fused, full_check=True)
    assert [o.name for o in fused.graph.output] == [o.name for o in model.graph.output]
    for c in (True, False):
        feeds = dict(random_feeds(model), **({"c": np.array(c)} if "body_reader" in kw else {}))
        assert_same_outputs(model, fused, feeds, exact=True)
