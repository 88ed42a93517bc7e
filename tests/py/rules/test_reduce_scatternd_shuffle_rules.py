"""A second ScatterND that writes the same updates at the same places again goes; a Transpose
next to a Reshape that only reorders one axis becomes a Gather."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from rule_case import check_rule

F = np.float32
D, U = [2, 3, 4, 4], [1, 3, 4, 4]


def scatter_pair(i2="i", i2_value=(1,), red1=None, red2=None, out="y"):
    def sc(name, ins, outs, red):
        return helper.make_node("ScatterND", ins, outs, name=name, **({"reduction": red} if red else {}))
    nodes = [sc("s1", ["x", "i", "u"], ["t"], red1), sc("s2", ["t", i2, "u"], ["s"], red2)]
    outputs = [("y", D)]
    if out == "y":
        nodes.append(helper.make_node("Add", ["s", "s"], ["y"], name="post"))  # reads it twice
    else:
        nodes[-1].output[0] = "y"
    inits = [init("i", np.array([[1]], np.int64))]
    if i2 != "i":
        inits.append(init(i2, np.array([list(i2_value)], np.int64)))
    return make_model(nodes, [("x", D), ("u", U)], outputs, inits, opset=16)


@pytest.mark.parametrize("model,after", [
    (scatter_pair(), ["ScatterND", "Add"]),
    (scatter_pair(i2="i2"), ["ScatterND", "Add"]),          # equal values under another name
    (scatter_pair(i2="i2", i2_value=(0,)), None),           # other places
    (scatter_pair(red1="add"), None),
    (scatter_pair(red2="add"), None),                       # the second adds onto the first
    (scatter_pair(out="graph"), None),                      # the second writes the graph output
], ids=["same-indices", "equal-indices", "other-indices", "first-adds", "second-adds", "graph-output"])
def test_redundant_scatternd(model, after):
    fused = check_rule(model, ["remove_redundant_scatternd"], after, exact=True)
    if after:
        assert list(fused.graph.node[-1].input) == ["t", "t"]


def shuffle(form, nxt="Reshape"):
    """x [1, 6, 4, 4] -> Reshape [1, 2, 3, 4, 4] -> Transpose(0, 2, 1, 3, 4) -> Reshape back:
    a channel shuffle, with the pair under test first or last."""
    inits = [init("s5", np.array([1, 2, 3, 4, 4], np.int64)), init("s4", np.array([1, 6, 4, 4], np.int64))]
    nodes = [helper.make_node("Reshape", ["x", "s5"], ["a"], name="rs0"),
             helper.make_node("Transpose", ["a"], ["b"], name="tp", perm=[0, 2, 1, 3, 4]),
             helper.make_node(nxt, ["b", "s4"] if nxt == "Reshape" else ["b"], ["c"], name="nx")]
    out = ("c", U[:1] + [6, 4, 4]) if nxt == "Reshape" else ("c", [1, 3, 2, 4, 4])
    nodes.append(helper.make_node("Relu", ["c"], ["y"], name="post"))
    return make_model(nodes, [("x", [1, 6, 4, 4])], [("y", out[1])], inits)


def spelled_targets(sizes, read):
    """Every Reshape target that gives `sizes` from a tensor of leading sizes `read`: 0 where
    the two agree, at most one -1."""
    import itertools
    zero_at = [i for i, (a, b) in enumerate(zip(sizes, read)) if a == b]
    out = []
    for k in range(len(zero_at) + 1):
        for zeros in itertools.combinations(zero_at, k):
            t = [0 if i in zeros else d for i, d in enumerate(sizes)]
            out += [t] + [t[:i] + [-1] + t[i + 1:] for i in range(len(t)) if i not in zeros]
    return out


def shuffle_into_conv(target, computed=False):
    """x [1, 3, 2, 3, 4] -> Transpose(0, 2, 1, 3, 4) -> Reshape(target, read from a node when
    `computed`) -> [1, 6, 3, 4] -> Conv: the Transpose-first pair ahead of a Conv."""
    inits = [init("shp", np.array(target, np.int64)), init("w", np.ones([2, 6, 1, 1], F))]
    nodes = [helper.make_node("Transpose", ["x"], ["b"], name="tp", perm=[0, 2, 1, 3, 4]),
             helper.make_node("Reshape", ["b", "shp_c" if computed else "shp"], ["c"], name="rs"),
             helper.make_node("Conv", ["c", "w"], ["y"], name="conv")]
    if computed:
        nodes.insert(0, helper.make_node("Identity", ["shp"], ["shp_c"], name="shp_id"))
    known = [helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, 6, 3, 4])]
    return make_model(nodes, [("x", [1, 3, 2, 3, 4])], [("y", [1, 2, 3, 4])], inits, value_info=known)


@pytest.mark.parametrize("key,model,after", [
    ("replace_inner_dim_shuffle_tp_rs_to_rs_gather", shuffle("tp"), ["Reshape", "Reshape", "Gather", "Relu"]),
    # every target spelling [1, 6, 3, 4] with 0s (a copy of what the Reshape reads, which is
    # now x) and a -1
    *[("replace_inner_dim_shuffle_tp_rs_to_rs_gather", shuffle_into_conv(t), ["Reshape", "Gather", "Conv"])
      for t in spelled_targets([1, 6, 3, 4], [1, 2, 3, 3])],
    ("replace_inner_dim_shuffle_tp_rs_to_rs_gather", shuffle_into_conv([1, 6, 0, 4], computed=True), None),
    ("replace_inner_dim_shuffle_rs_tp_to_gather_rs", shuffle("rs"), ["Gather", "Reshape", "Reshape", "Relu"]),
    # no Reshape after the Transpose and no Conv: the Reshape-first pair stays
    ("replace_inner_dim_shuffle_rs_tp_to_gather_rs", shuffle("rs", nxt="Sigmoid"), None),
])
def test_inner_dim_shuffle_to_gather(key, model, after):
    fused = check_rule(model, [key], after, exact=True)
    if after:
        gather = next(n for n in fused.graph.node if n.op_type == "Gather")
        assert helper.get_attribute_value(gather.attribute[0]) == 1


@pytest.mark.parametrize("key,form", [("replace_inner_dim_shuffle_tp_rs_to_rs_gather", "tp"),
                                      ("replace_inner_dim_shuffle_rs_tp_to_gather_rs", "rs")])
@pytest.mark.parametrize("perm", [[0, 2, 2, 3, 4], [0, 9, 1, 3, 4], [0, 2, 1, 3]])
def test_inner_dim_shuffle_keeps_a_perm_that_is_no_permutation(key, form, perm):
    # The perm's entries index the Transpose's input shape.
    model = shuffle(form)
    tp = next(n for n in model.graph.node if n.op_type == "Transpose")
    tp.attribute[0].ints[:] = perm
    model.graph.value_info.append(helper.make_tensor_value_info("b", 1, [1, 3, 2, 4, 4]))
    check_rule(model, [key], None, same_outputs=False)


def test_moved_reshape_writes_the_transposed_shape():
    # The moved Reshape is a free one (last two dimensions kept); the Sigmoid after it must
    # still see the Transpose's shape [3, 2, 4, 4], not the one the Transpose read.
    nodes = [helper.make_node("Reshape", ["x", "s"], ["a"], name="rs"),
             helper.make_node("Transpose", ["a"], ["b"], name="tp", perm=[1, 0, 2, 3]),
             helper.make_node("Sigmoid", ["b"], ["y"], name="post")]
    model = make_model(nodes, [("x", [1, 6, 4, 4])], [("y", [3, 2, 4, 4])],
                       [init("s", np.array([2, 3, 4, 4], np.int64))])
    check_rule(model, ["replace_inner_dim_shuffle_rs_tp_to_gather_rs"], ["Gather", "Reshape", "Sigmoid"], exact=True)


def test_moved_reshape_keeps_a_target_fed_at_run_time():
    # The moved Reshape would get a written-out target, and the graph input `s` that fed the
    # old one no reader: the pair stays.
    nodes = [helper.make_node("Reshape", ["x", "s"], ["a"], name="rs"),
             helper.make_node("Transpose", ["a"], ["b"], name="tp", perm=[1, 0, 2, 3]),
             helper.make_node("Sigmoid", ["b"], ["y"], name="post")]
    known = [helper.make_tensor_value_info("a", TensorProto.FLOAT, [2, 3, 4, 4]),
             helper.make_tensor_value_info("b", TensorProto.FLOAT, [3, 2, 4, 4])]
    model = make_model(nodes, [("x", [1, 6, 4, 4]), ("s", [4], TensorProto.INT64)], [("y", [3, 2, 4, 4])],
                       value_info=known)
    feeds = {"x": np.random.default_rng(0).standard_normal([1, 6, 4, 4]).astype(F), "s": np.array([2, 3, 4, 4])}
    check_rule(model, ["replace_inner_dim_shuffle_rs_tp_to_gather_rs"], None, feeds=feeds)
