"""No-op removal: a node that hands its data on unchanged goes, next to a graph input, an
inner tensor or a graph output; nodes that change something, or join a graph input to a graph
output, stay."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from rule_case import check_rule

S = [1, 3, 4, 4]
F = np.float32


def op(op_type, extra_inputs=(), consts=(), first_const=None, **attrs):
    """(op_type, builder): the builder makes the node from its data input `a` to `b`."""
    def build(a, b):
        ins = [first_const[0] if first_const else a] + [a if first_const and i == 0 else c[0]
                                                       for i, c in enumerate(consts)]
        inits = [init(n, v) for n, v in ([first_const] if first_const else []) + list(consts)]
        if first_const:
            ins = [first_const[0], a] + [c[0] for c in consts]
        return helper.make_node(op_type, ins, [b], name="op", **attrs), inits
    return op_type, build


BN_IDENTITY = [("sc", np.ones([3], F)), ("bi", np.zeros([3], F)), ("me", np.zeros([3], F)), ("va", np.ones([3], F))]
NOOPS = {
    "remove_invalid_reshape": op("Reshape", consts=[("s", np.array(S, np.int64))]),
    "remove_invalid_add": op("Add", consts=[("c", np.zeros([1, 3, 1, 1], F))]),
    "remove_invalid_sub": op("Sub", consts=[("c", np.zeros([1], F))]),
    "remove_invalid_mul": op("Mul", consts=[("c", np.ones([4], F))]),
    "remove_invalid_cast": op("Cast", to=TensorProto.FLOAT),
    "remove_invalid_transpose": op("Transpose", perm=[0, 1, 2, 3]),
    "remove_invalid_maxpool": op("MaxPool", kernel_shape=[1, 1]),
    "remove_invalid_pad": op("Pad", consts=[("p", np.zeros([8], np.int64))]),
    "remove_invalid_expand": op("Expand", consts=[("e", np.ones([4], np.int64))]),
    "remove_invalid_concat": op("Concat", axis=1),
    # an epsilon that vanishes beside the unit variance: the node is an identity
    "remove_invalid_bn": op("BatchNormalization", consts=BN_IDENTITY, epsilon=1e-9),
    "remove_invalid_reducesum": op("ReduceMax", axes=[0], keepdims=1),
    "remove_invalid_slice": op("Slice", consts=[("st", np.array([0], np.int64)), ("en", np.array([9], np.int64))]),
}
NOOPS["remove_invalid_reducemax"] = NOOPS.pop("remove_invalid_reducesum")


def place(build, where):
    """The node under test after a graph input ("input"), between two Relus ("inner"), or
    writing the graph output ("output")."""
    nodes, inits = [], []
    a = "x" if where == "input" else "t"
    if where != "input":
        nodes.append(helper.make_node("Relu", ["x"], ["t"], name="pre"))
    b = "y" if where == "output" else "u"
    n, c = build(a, b)
    nodes.append(n)
    inits += c
    if where != "output":
        nodes.append(helper.make_node("Relu", ["u"], ["y"], name="post"))
    return make_model(nodes, [("x", S)], [("y", S)], inits)


@pytest.mark.parametrize("where", ["input", "inner", "output"])
@pytest.mark.parametrize("key", sorted(NOOPS))
def test_noop_node_is_removed(key, where):
    op_type, build = NOOPS[key]
    model = place(build, where)
    kept = [n.op_type for n in model.graph.node if n.name != "op"]
    fused = check_rule(model, [key], kept, exact=True)
    onnx.checker.check_model(fused)


@pytest.mark.parametrize("attrs", [{}, {"epsilon": 1e-5}, {"epsilon": 1.0}])
def test_batchnorm_dividing_by_its_epsilon_stays(attrs):
    # Unit statistics still divide by sqrt(1 + eps): no identity unless that rounds to 1.
    check_rule(place(op("BatchNormalization", consts=BN_IDENTITY, **attrs)[1], "inner"), ["remove_invalid_bn"], None)


def test_input_to_output_node_stays():
    model = place(NOOPS["remove_invalid_reshape"][1], "input")
    model.graph.node.pop()  # drop the Relu after it
    model.graph.node[0].output[0] = "y"
    check_rule(model, ["remove_invalid_reshape"], None)


@pytest.mark.parametrize("key,build", [
    ("remove_invalid_reshape", op("Reshape", consts=[("s", np.array([1, 3, 16, 1], np.int64))])[1]),
    ("remove_invalid_add", op("Add", consts=[("c", np.array([0, np.nan, 0, 0], F))])[1]),
    ("remove_invalid_sub", op("Sub", first_const=("c", np.zeros(S, F)))[1]),
    ("remove_invalid_mul", op("Mul", consts=[("c", np.array([1, 1, 2, 1], F))])[1]),
    ("remove_invalid_transpose", op("Transpose", perm=[0, 1, 3, 2])[1]),
    ("remove_invalid_maxpool", op("MaxPool", kernel_shape=[3, 3], pads=[1, 1, 1, 1])[1]),
    ("remove_invalid_pad", op("Pad", consts=[("p", np.array([0, 0, 1, 0, 0, 0, -1, 0], np.int64))])[1]),
    ("remove_invalid_cast", op("Cast", to=TensorProto.DOUBLE)[1]),
])
def test_changing_node_stays(key, build):
    model = place(build, "inner")
    if key == "remove_invalid_cast":  # keep the model valid: back to float after the double
        model.graph.node[1].output[0] = "d"
        model.graph.node.insert(2, helper.make_node("Cast", ["d"], ["u"], name="back", to=TensorProto.FLOAT))
        # only the first Cast changes the type; the second goes back to float and is kept too
    check_rule(model, [key], None)


def test_slice_of_an_old_opset_stays():
    # Below opset 10 the bounds are attributes: no starts input to read.
    model = place(op("Slice", starts=[0], ends=[9], axes=[1])[1], "inner")
    model.opset_import[0].version = 9
    check_rule(model, ["remove_invalid_slice"], None)


@pytest.mark.parametrize("perm", [[0, 1, 1, 3], [0, -2, -1, 1], [0, 9, 2, 1]])
def test_transpose_whose_perm_is_no_permutation_stays(perm):
    # The perm's entries index the input's shape: one that is no permutation is no no-op.
    model = place(op("Transpose", perm=perm)[1], "inner")
    model.graph.value_info.append(helper.make_tensor_value_info("u", TensorProto.FLOAT, S))
    check_rule(model, ["remove_invalid_transpose"], None, same_outputs=False)


@pytest.mark.parametrize("n_pads", [6, 10])
def test_pad_whose_pads_miss_the_rank_stays(n_pads):
    # zero pads, but not two per axis: onnxruntime refuses the node, which is no no-op
    model = place(op("Pad", consts=[("p", np.zeros([n_pads], np.int64))])[1], "inner")
    model.graph.value_info.append(helper.make_tensor_value_info("u", TensorProto.FLOAT, S))
    check_rule(model, ["remove_invalid_pad"], None, same_outputs=False)


def axis_noop(op_type, bad, form):
    """A node that would be a no-op on S but names the axis `bad`: as an attribute, or as a
    constant input (Reduce of opset 18, Slice)."""
    if op_type in ("Pad", "Resize"):
        # opset 18: Pad's axes an input after its optional constant value, Resize's an attribute
        def build(a, b):
            if op_type == "Pad":
                return (helper.make_node("Pad", [a, "p", "", "ax"], [b], name="op"),
                        [init("p", np.zeros([2], np.int64)), init("ax", np.array([bad], np.int64))])
            return (helper.make_node("Resize", [a, "", "sc"], [b], name="op", axes=[bad], mode="nearest"),
                    [init("sc", np.ones([1], F))])
        return build
    if form == "input":
        consts = ([("st", np.array([0], np.int64)), ("en", np.array([9], np.int64))] if op_type == "Slice" else [])
        return op(op_type, consts=consts + [("ax", np.array([bad], np.int64))])[1]
    return op(op_type, **({"axes": [bad], "keepdims": 1} if op_type.startswith("Reduce") else {"axis": bad}))[1]


AXIS_NOOPS = [("remove_invalid_concat", "Concat", "attr", 13), ("remove_invalid_split", "Split", "attr", 13),
              ("remove_invalid_reducemax", "ReduceMax", "attr", 13), ("remove_invalid_reducemen", "ReduceMean", "attr", 13),
              ("remove_invalid_reducemen", "ReduceMean", "input", 18), ("remove_invalid_reducesum", "ReduceSum", "input", 13),
              ("remove_invalid_slice", "Slice", "input", 13), ("remove_invalid_pad", "Pad", "input", 18),
              ("remove_invalid_resize", "Resize", "attr", 18)]


@pytest.mark.parametrize("bad", [4, -5, 2**31 - 1, -2**31, 2**40], ids=["past", "below", "i32max", "i32min", "2^40"])
@pytest.mark.parametrize("key,op_type,form,opset", AXIS_NOOPS)
def test_node_naming_an_axis_out_of_range_stays(key, op_type, form, opset, bad):
    # onnxruntime refuses the node: removing it would make the model run
    model = place(axis_noop(op_type, bad, form), "inner")
    model.opset_import[0].version = opset
    model.graph.value_info.append(helper.make_tensor_value_info("u", TensorProto.FLOAT, S))
    check_rule(model, [key], None, same_outputs=False)


@pytest.mark.parametrize("key,op_type,form,opset", AXIS_NOOPS)
def test_node_naming_its_first_axis_from_the_end_is_removed(key, op_type, form, opset):
    model = place(axis_noop(op_type, -4, form), "inner")
    model.opset_import[0].version = opset
    check_rule(model, [key], ["Relu", "Relu"], exact=True)


@pytest.mark.parametrize("key", sorted(NOOPS))
def test_noop_nothing_reads_stays_when_its_input_feeds_nothing_else(key):
    # x -> Relu -> t -> op -> u, u read by none: removing the node leaves the Relu dead, and x
    # with it, which the model's callers feed
    op_type, build = NOOPS[key]
    node, inits = build("t", "u")
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="pre"), node, helper.make_node("Relu", ["z"], ["y"], name="z")]
    model = make_model(nodes, [("x", S), ("z", S)], [("y", S)], inits)
    model.graph.value_info.append(helper.make_tensor_value_info("u", TensorProto.FLOAT, S))
    check_rule(model, [key], None)


# the pass re-sorts the nodes after the removal
@pytest.mark.parametrize("cond,branch,after", [(True, "a", ["Relu", "Relu", "Sigmoid"]),
                                               (False, "b", ["Relu", "Sigmoid", "Relu"])])
def test_constant_where_keeps_its_branch(cond, branch, after):
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="ra"), helper.make_node("Sigmoid", ["x"], ["b"], name="sb"),
             helper.make_node("Where", ["c", "a", "b"], ["u"], name="op"),
             helper.make_node("Relu", ["u"], ["y"], name="post")]
    # both branches stay read as graph outputs, so no dead node is swept with the Where
    model = make_model(nodes, [("x", S)], [("y", S), ("a", S), ("b", S)], [init("c", np.full([1, 3, 1, 1], cond))])
    fused = check_rule(model, ["remove_invalid_where"], after, exact=True)
    assert [n.input[0] for n in fused.graph.node if n.name == "post"] == [branch]


@pytest.mark.parametrize("x_shape", [None, []])
def test_constant_where_stays_when_the_graph_does_not_know_its_output_shape(x_shape):
    # a is [1] (or a scalar), b [4]: the output takes b's length, which the graph records
    # nowhere; an unknown shape is not the kept branch's
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="ra"), helper.make_node("Sigmoid", ["z"], ["b"], name="sb"),
             helper.make_node("Where", ["c", "a", "b"], ["u"], name="op"),
             helper.make_node("Relu", ["u"], ["y"], name="post")]
    model = make_model(nodes, [("x", x_shape), ("z", None)], [("y", None), ("a", None), ("b", None)],
                       [init("c", np.array([True]))], opset=18)
    feeds = {"x": np.ones([1] if x_shape is None else [], F), "z": np.arange(4, dtype=F)}
    check_rule(model, ["remove_invalid_where"], None, feeds=feeds)


def test_relu_after_relu_and_identity_scatternd():
    grid = np.stack(np.meshgrid(*[np.arange(n) for n in S], indexing="ij"), -1).astype(np.int64)
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="pre"), helper.make_node("Relu", ["t"], ["u"], name="op"),
             helper.make_node("ScatterND", ["d", "i", "u"], ["y"], name="sc")]
    model = make_model(nodes, [("x", S)], [("y", S)], [init("d", np.zeros(S, F)), init("i", grid)])
    check_rule(model, ["remove_invalid_relu", "remove_invalid_scatternd"], ["Relu"], exact=True)


def grid_of(shape):
    return np.stack(np.meshgrid(*[np.arange(n) for n in shape], indexing="ij"), -1).astype(np.int64)


def whole_base_scatternd(base, extra=()):
    """ScatterND over all of `base` (read as it is, or through a Relu of x) with updates u,
    then a Relu."""
    nodes = list(extra) + [helper.make_node("ScatterND", [base, "i", "u"], ["s"], name="op"),
                           helper.make_node("Relu", ["s"], ["y"], name="post")]
    if base == "r":
        nodes.insert(0, helper.make_node("Relu", ["x"], ["r"], name="pre"))
    return nodes


# Removing the node drops its reads but one: a graph input nothing else reads, directly or
# through a node that then feeds nothing, would leave the model.
@pytest.mark.parametrize("key,nodes,outs,after", [
    ("remove_invalid_scatternd", whole_base_scatternd("x"), [], None),
    ("remove_invalid_scatternd", whole_base_scatternd("r"), [], None),
    # x read elsewhere too: the ScatterND goes
    ("remove_invalid_scatternd", whole_base_scatternd("x", [helper.make_node("Sigmoid", ["x"], ["z"], name="z")]),
     [("z", S)], ["Sigmoid", "Relu"]),
    ("remove_invalid_where", [helper.make_node("Where", ["c", "u", "x"], ["s"], name="op"),
                              helper.make_node("Relu", ["s"], ["y"], name="post")], [], None),
], ids=["scatternd-input", "scatternd-through-relu", "scatternd-input-read-elsewhere", "where-input"])
def test_noop_that_alone_reads_a_graph_input_stays(key, nodes, outs, after):
    model = make_model(nodes, [("x", S), ("u", S)], [("y", S), *outs],
                       [init("i", grid_of(S)), init("c", np.ones([1], bool))], opset=16)
    fused = check_rule(model, [key], after, exact=True)
    assert [i.name for i in fused.graph.input if i.name in ("x", "u")] == ["x", "u"]
