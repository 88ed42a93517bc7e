"""Conversions to Reshape and Transpose: nodes that only relabel dimensions become a Reshape
(or go, when the shape stays), a Gather that moves no data a Reshape, a 4-D Reshape that only
moves 1-dims a Transpose; outputs stay bit-equal."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from rule_case import check_every_set, check_rule, fuse

F = np.float32


def one_node(op_type, in_shape, out_shape, consts=(), extra_inputs=(), pre=False, outputs=("y",), **attrs):
    """x -> [Relu ->] op -> y; constants go in as the inputs after the data."""
    nodes, a = [], "x"
    if pre:
        nodes.append(helper.make_node("Relu", ["x"], ["t"], name="pre"))
        a = "t"
    ins = [a] + [c[0] for c in consts] + list(extra_inputs)
    nodes.append(helper.make_node(op_type, ins, list(outputs), name="op", **attrs))
    return make_model(nodes, [("x", in_shape)], [("y", out_shape)], [init(n, v) for n, v in consts])


I64 = lambda v: np.array(v, np.int64)  # noqa: E731

CONVERTED = [
    # (key, model, op types after)
    ("convert_unsqueeze_to_reshape", one_node("Unsqueeze", [3, 4], [1, 3, 4], [("ax", I64([0]))]), ["Reshape"]),
    ("convert_squeeze_to_reshape", one_node("Squeeze", [1, 3, 1, 4], [3, 4], [("ax", I64([0, 2]))]), ["Reshape"]),
    ("convert_flatten_to_reshape", one_node("Flatten", [2, 3, 4, 5], [2, 60], axis=1), ["Reshape"]),
    ("convert_expand_to_reshape", one_node("Expand", [3, 1], [1, 3, 1], [("e", I64([1, 3, 1]))]), ["Reshape"]),
    ("convert_identity_to_reshape", one_node("Identity", [2, 3], [2, 3]), ["Reshape"]),
    # Inner tensor, shape unchanged: the node goes and the Relu writes y.
    ("convert_identity_to_reshape", one_node("Identity", [2, 3], [2, 3], pre=True), ["Relu"]),
    ("convert_expand_to_reshape", one_node("Expand", [1, 3, 1], [1, 3, 1], [("e", I64([1, 3, 1]))], pre=True),
     ["Relu"]),
    ("convert_dropout_to_reshape", one_node("Dropout", [2, 3], [2, 3], pre=True), ["Relu"]),
    ("convert_dropout_to_reshape",
     one_node("Dropout", [2, 3], [2, 3], [("r", np.array(0.5, F)), ("tm", np.array(False))], pre=True), ["Relu"]),
    ("convert_gather_to_reshape", one_node("Gather", [1, 3, 1, 5], [1, 3, 5], [("i", I64(0))], axis=2),
     ["Reshape"]),
    ("convert_gather_to_reshape", one_node("Gather", [2, 4], [2, 4], [("i", I64([0, 1, 2, 3]))], axis=-1),
     ["Reshape"]),
    ("convert_reshape_to_transpose", one_node("Reshape", [1, 3, 1, 5], [3, 1, 5, 1], [("s", I64([3, 1, 5, 1]))]),
     ["Transpose"]),
    # the ends of each axis range: Unsqueeze's axes index its output, Flatten takes the rank itself
    ("convert_squeeze_to_reshape", one_node("Squeeze", [1, 3, 1, 4], [3, 4], [("ax", I64([-4, -2]))]), ["Reshape"]),
    ("convert_unsqueeze_to_reshape", one_node("Unsqueeze", [3, 4], [1, 3, 4], [("ax", I64([-3]))]), ["Reshape"]),
    ("convert_unsqueeze_to_reshape", one_node("Unsqueeze", [3, 4], [3, 4, 1], [("ax", I64([2]))]), ["Reshape"]),
    ("convert_flatten_to_reshape", one_node("Flatten", [2, 3, 4, 5], [120, 1], axis=4), ["Reshape"]),
    ("convert_flatten_to_reshape", one_node("Flatten", [2, 3, 4, 5], [1, 120], axis=-4), ["Reshape"]),
]


@pytest.mark.parametrize("key,model,after", CONVERTED)
def test_converted(key, model, after):
    fused = check_rule(model, [key], after, exact=True)
    if after == ["Reshape"]:
        assert fused.graph.node[0].name == "op_2rs"
        assert list(fused.graph.node[0].input)[0] == "x"
    if after == ["Relu"]:
        assert list(fused.graph.node[0].output) == ["y"]


def test_reshape_to_transpose_perm_and_name():
    model = one_node("Reshape", [2, 2, 1, 3], [2, 1, 2, 3], [("s", I64([2, 1, 2, 3]))])
    fused = check_rule(model, ["convert_reshape_to_transpose"], ["Transpose"], exact=True)
    tp = fused.graph.node[0]
    assert tp.name == "op" and list(tp.input) == ["x"] and list(tp.output) == ["y"]
    assert list(helper.get_attribute_value(tp.attribute[0])) == [0, 2, 1, 3]


KEPT = [
    ("convert_expand_to_reshape", one_node("Expand", [1, 3], [4, 3], [("e", I64([4, 3]))])),
    ("convert_dropout_to_reshape",
     one_node("Dropout", [2, 3], [2, 3], [("r", np.array(0.5, F)), ("tm", np.array(True))], pre=True)),
    ("convert_gather_to_reshape", one_node("Gather", [2, 4], [2, 4], [("i", I64([3, 2, 1, 0]))], axis=1)),
    ("convert_gather_to_reshape", one_node("Gather", [2, 4], [2, 2], [("i", I64([0, 1]))], axis=1)),
    ("convert_gather_to_reshape", one_node("Gather", [2, 4], [2, 1, 4], [("i", I64([[0, 1, 2, 3]]))], axis=1)),
    ("convert_gather_to_reshape", one_node("Gather", [1, 3, 1, 5], [1, 3, 5], [("i", I64(-1))], axis=2)),
    ("convert_gather_to_reshape", one_node("Gather", [2, 4], [2, 4], extra_inputs=["x_i"], axis=1)),
    ("convert_reshape_to_transpose", one_node("Reshape", [1, 3, 5, 1], [1, 5, 3, 1], [("s", I64([1, 5, 3, 1]))])),
    ("convert_reshape_to_transpose", one_node("Reshape", [1, 6, 1, 1], [1, 2, 3, 1], [("s", I64([1, 2, 3, 1]))])),
    ("convert_reshape_to_transpose", one_node("Reshape", [1, 3, 5], [3, 1, 5], [("s", I64([3, 1, 5]))])),
    # a recorded output that contradicts what the node makes: a Reshape to it would change the data
    ("convert_flatten_to_reshape", one_node("Flatten", [2, 3, 4, 5], [1, 120], axis=4)),
    ("convert_squeeze_to_reshape", one_node("Squeeze", [1, 3, 1, 4], [3, 4], [("ax", I64([0]))])),
    ("convert_unsqueeze_to_reshape", one_node("Unsqueeze", [3, 4], [3, 4, 1], [("ax", I64([0]))])),
    ("convert_identity_to_reshape", one_node("Identity", [2, 3], [3, 2])),
]


@pytest.mark.parametrize("key,model", KEPT)
def test_kept(key, model):
    if "x_i" in [i for n in model.graph.node for i in n.input]:
        model.graph.input.append(helper.make_tensor_value_info("x_i", TensorProto.INT64, [4]))
        feeds = {"x": np.ones([2, 4], F), "x_i": np.arange(4, dtype=np.int64)}
        check_rule(model, [key], None, feeds=feeds)
    else:
        # A training-mode Dropout draws a new mask at every run.
        # A training-mode Dropout draws a new mask at every run.
        check_rule(model, [key], None, same_outputs=key != "convert_dropout_to_reshape")


def axis_model(kind, bad):
    """A Squeeze, Unsqueeze or Flatten naming the axis `bad`, its axes an input (opset 13) or an
    attribute (opset 11), the output's shape recorded as a valid axis would give it."""
    op_type, form = kind.split("-")
    x, y, axes = {"Squeeze": ([1, 3, 1, 4], [3, 4], [0, bad]), "Unsqueeze": ([3, 4], [1, 3, 4], [bad]),
                  "Flatten": ([2, 3, 4, 5], [2, 60], None)}[op_type]
    if form == "attr":
        attrs = {"axis": bad} if axes is None else {"axes": axes}
        node = helper.make_node(op_type, ["x"], ["y"], name="op", **attrs)
        return make_model([node], [("x", x)], [("y", y)], opset=11)
    node = helper.make_node(op_type, ["x", "ax"], ["y"], name="op")
    return make_model([node], [("x", x)], [("y", y)], [init("ax", I64(axes))])


# rank of what the axis indexes, and how far past it the range runs (Flatten takes the rank)
AXIS_KINDS = {"Squeeze-input": (4, 0), "Squeeze-attr": (4, 0), "Unsqueeze-input": (3, 0), "Unsqueeze-attr": (3, 0),
              "Flatten-attr": (4, 1)}


@pytest.mark.parametrize("where", ["past", "below", 2**31 - 1, -2**31, 2**40])
@pytest.mark.parametrize("kind", sorted(AXIS_KINDS))
def test_axis_out_of_range_is_no_reshape(kind, where):
    # onnxruntime refuses the node; a Reshape to the recorded shape would run in its place
    rank, extra = AXIS_KINDS[kind]
    bad = {"past": rank + extra, "below": -rank - extra - 1}.get(where, where)
    key = "convert_%s_to_reshape" % kind.split("-")[0].lower()
    check_rule(axis_model(kind, bad), [key], None, same_outputs=False)


def test_dropout_with_read_mask_stays():
    model = one_node("Dropout", [2, 3], [2, 3], pre=True, outputs=("y", "mask"))
    model.graph.output.append(helper.make_tensor_value_info("mask", TensorProto.BOOL, [2, 3]))
    ir, _ = fuse(model, ["convert_dropout_to_reshape"])
    assert [n.op_type for n in ir.model.graph.node] == ["Relu", "Dropout"]


def test_bypass_rewires_every_reader_slot():
    # t is read by the Identity and twice by an Add: both slots of the Add move to u.
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="pre"),
             helper.make_node("Identity", ["t"], ["u"], name="op"),
             helper.make_node("Add", ["t", "t"], ["v"], name="add"),
             helper.make_node("Mul", ["u", "v"], ["y"], name="mul")]
    model = make_model(nodes, [("x", [2, 3])], [("y", [2, 3])])
    fused = check_rule(model, ["convert_identity_to_reshape"], ["Relu", "Add", "Mul"], exact=True)
    assert list(fused.graph.node[0].output) == ["u"]
    assert list(fused.graph.node[1].input) == ["u", "u"]


def nested_reader(reads, kinds, out, name="n"):
    """A node of kind kinds[0] writing `out`, in whose body a node of kinds[1] ... sits, the
    innermost body reading the outer tensor `reads`."""
    v = name + "_v"
    inner = (helper.make_node("Identity", [reads], [v], name=name + "_id") if len(kinds) == 1
             else nested_reader(reads, kinds[1:], v, name + "n"))
    vi = lambda n, t=TensorProto.FLOAT, shape=None: helper.make_tensor_value_info(n, t, shape)  # noqa: E731
    if kinds[0] == "Scan":
        body = helper.make_graph([inner], name + "_body", [vi(name + "_e", shape=[])], [vi(v)])
        return helper.make_node("Scan", ["trips"], [out], name=name, body=body, num_scan_inputs=1)
    keep = helper.make_node("Identity", [name + "_c"], [name + "_co"], name=name + "_cid")
    body = helper.make_graph([inner, keep], name + "_body",
                             [vi(name + "_i", TensorProto.INT64, []), vi(name + "_c", TensorProto.BOOL, [])],
                             [vi(name + "_co", TensorProto.BOOL, []), vi(v)])
    return helper.make_node("Loop", ["one", ""], [out], name=name, body=body)


@pytest.mark.parametrize("op,kinds,sets", [
    ("Dropout", ["Loop", "Scan"], [[2, 3], [4, 3]]),
    ("Identity", ["Loop"], [[2, 3], [4, 3]]),
    ("Dropout", ["Loop", "Scan"], None),
])
def test_a_bypassed_tensor_read_in_a_body_is_read_there_under_its_new_name(op, kinds, sets):
    # x -> ReduceSum -> t -> op -> y, t also read by a body one or two graphs down. The node
    # goes and the ReduceSum writes y: the body reads y. With two sets that give t one shape,
    # set 0's run stands for both, and the body's read must move all the same.
    nodes = [helper.make_node("ReduceSum", ["x", "ax"], ["t"], name="pre", keepdims=1),
             helper.make_node(op, ["t"], ["y"], name="op"), nested_reader("t", kinds, "z")]
    inits = [init("ax", I64([0])), init("one", I64(1)), init("trips", np.zeros([2], F))]
    model = make_model(nodes, [("x", ["n", 3] if sets else [2, 3])], [("y", [1, 3]), ("z", None)], inits)
    key = "convert_%s_to_reshape" % op.lower()
    after = ["ReduceSum", "Loop"]
    fused = (check_every_set(model, [key], sets, after) if sets else check_rule(model, [key], after, exact=True))
    onnx.checker.check_model(fused, full_check=True)
    assert list(fused.graph.node[0].output) == ["y"]
    body = str(fused.graph.node[1])
    assert '"t"' not in body and '"y"' in body


SLICED = [
    # (data, axis, indices, output, starts, ends)
    ([1, 8, 16, 16], 1, [2, 3, 4], [1, 3, 16, 16], 2, 5),
    ([1, 8, 16, 16], 2, 5, [1, 8, 16], 5, 6),
    ([1, 8, 16], 1, [3], [1, 1, 16], 3, 4),
    ([1, 8, 16], -2, [-3, -2, -1], [1, 3, 16], 5, 8),  # negative indices and axis counted from the end
]


@pytest.mark.parametrize("data,axis,indices,out,start,end", SLICED)
def test_gather_to_slice_reshape(data, axis, indices, out, start, end):
    model = one_node("Gather", data, out, [("i", I64(indices))], axis=axis)
    fused = check_rule(model, ["convert_gather_to_slice_reshape"], ["Slice", "Reshape"], exact=True)
    sl, rs = fused.graph.node
    assert sl.name == "op_2sl" and len(sl.input) == 4 and list(rs.output) == ["y"]
    consts = {i.name: i for i in fused.graph.initializer}
    from onnx import numpy_helper
    got = [numpy_helper.to_array(consts[n]).tolist() for n in sl.input[1:]]
    assert got == [[start], [end], [axis % len(data)]]


@pytest.mark.parametrize("opset", [9, 10])
def test_gather_to_slice_takes_the_slice_of_the_graphs_opset(opset):
    # bounds as attributes before Slice took them as inputs at 10
    model = one_node("Gather", [1, 8, 16, 16], [1, 3, 16, 16], [("i", I64([2, 3, 4]))], axis=1)
    model.opset_import[0].version = opset
    fused = check_rule(model, ["convert_gather_to_slice_reshape"], ["Slice", "Reshape"], exact=True)
    onnx.checker.check_model(fused, full_check=True)
    assert len(fused.graph.node[0].input) == (4 if opset >= 10 else 1)


@pytest.mark.parametrize("data,indices", [([8], [2, 3]), ([2, 8], [4, 6]), ([2, 8], [6, 5]), ([2, 8], [5, 5]),
                                          ([2, 8], [[2, 3]]), ([2, 8], np.zeros([0], np.int64))])
def test_gather_to_slice_reshape_declined(data, indices):
    idx = I64(indices)
    out = data[:1] + list(idx.shape) + data[2:] if len(data) > 1 else list(idx.shape)
    model = one_node("Gather", data, out, [("i", idx)], axis=len(data) - 1 if len(data) == 1 else 1)
    check_rule(model, ["convert_gather_to_slice_reshape"], None)
