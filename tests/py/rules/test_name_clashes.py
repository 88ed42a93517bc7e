"""Names the rewrites and passes make, on graphs that already bear them: a user's node or
tensor of the made name, or two instances of one pattern on one tensor. The pass must go
through, the result must pass the checker and give onnxruntime's outputs of the original,
and a user's tensor of a made name must keep its values (another reader of it feeds an
output, so a replaced constant shows in the outputs)."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds, run_ort
from rule_case import fuse
from test_reduce_attention_rules import KEY as ATTENTION_KEY, attention

RNG = np.random.default_rng(11)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def with_reader(model, tensor, value, out="other"):
    """`tensor`, an initializer of the user's holding `value`, read by an Add feeding `out`."""
    x = model.graph.input[0]
    shape = [d.dim_value for d in x.type.tensor_type.shape.dim]
    model.graph.initializer.append(init(tensor, np.full(shape, value, np.float32)))
    model.graph.node.append(helper.make_node("Add", [x.name, tensor], [out], name=f"{out}_add"))
    model.graph.output.append(helper.make_tensor_value_info(out, TensorProto.FLOAT, shape))
    return model


def with_node_named(model, name):
    """A user's Identity named `name` on the first output."""
    y = model.graph.output[0].name
    model.graph.node.append(helper.make_node("Identity", [y], [f"{name}_out"], name=name))
    model.graph.output.append(helper.make_tensor_value_info(f"{name}_out", TensorProto.FLOAT, None))
    return model


def two_attentions():
    """Two attention blocks whose Splits read one tensor: both Gathers are named after it."""
    model = attention()
    g = model.graph
    split_at = next(i for i, n in enumerate(g.node) if n.op_type == "Split")
    copies = []
    for n in g.node[split_at:]:
        c = onnx.NodeProto()
        c.CopyFrom(n)
        c.name = n.name + "_b"
        c.input[:] = [i if i in ("qkv", "sizes", "hs", "scale", "back") else i + "_b" for i in n.input]
        c.output[:] = [o + "_b" for o in n.output]
        copies.append(c)
    g.node.extend(copies)
    y = g.output[0]
    g.output.append(helper.make_tensor_value_info("y_b", y.type.tensor_type.elem_type,
                                                  [d.dim_value for d in y.type.tensor_type.shape.dim]))
    return model


# ---- the fusion pass

FUSE_CASES = [
    ("a user's node bears the Gather's name", lambda: with_node_named(attention(), "to3d_2gather"), 1),
    ("two attention Splits of one tensor", two_attentions, 2),
]


@pytest.mark.parametrize("make,gathers", [c[1:] for c in FUSE_CASES], ids=[c[0] for c in FUSE_CASES])
def test_attention_split_names_its_gather_apart(make, gathers):
    model = make()
    ir, _ = fuse(model, ATTENTION_KEY)
    fused = ir.model
    onnx.checker.check_model(fused, full_check=True)
    names = [n.name for n in fused.graph.node]
    assert len(names) == len(set(names))
    made = [n.name for n in fused.graph.node if n.op_type == "Gather"]
    assert len(made) == gathers and "to3d_2gather" in names
    feeds = random_feeds(model)
    for r, g in zip(run_ort(model, feeds), run_ort(fused, feeds)):
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)


# ---- rule functions with fixed names, called as a user calls them

def shuffle_model():
    from test_conv_op_rules import rtr_model
    return rtr_model([1, 6, 3, 5], [1, 2, 3, 3, 5], [0, 2, 1, 3, 4], [1, 6, 3, 5])


def siblings_model():
    from test_conv_window_rules import siblings_model as make
    return make(biases=(True, False))


RULE_CASES = [
    # the permutation weight, made under the Transpose's name
    ("shuffle weight", "_p_replace_channel_shuffle_by_conv", shuffle_model, "tp_2_conv_weight", None),
    ("shuffle shape", "_p_replace_channel_shuffle_by_conv", shuffle_model, "tp_2_conv_reshape0_shape", None),
    # the joined weight and bias
    ("joined weight", "_p_fuse_parallel_conv", siblings_model, "concat_w0_w1", 0),
    ("joined bias", "_p_fuse_parallel_conv", siblings_model, "concat_b0_c1_bias", 0),
]


@pytest.mark.parametrize("fn,make,taken,anchor", [c[1:] for c in RULE_CASES], ids=[c[0] for c in RULE_CASES])
def test_rule_function_keeps_a_users_tensor_of_its_made_name(fn, make, taken, anchor):
    from vexo.api.model_net import IRGraph
    from vexo.api.rules import conv as conv_rules
    model = with_reader(make(), taken, 3.0)
    ir = IRGraph(model)
    nodes = list(ir.model.graph.node)
    rm, add = getattr(conv_rules, fn)(ir, nodes if anchor is None else [nodes[anchor]], {})
    assert rm and add
    assert taken not in [i for n in add for i in n.input]
    np.testing.assert_array_equal(np.asarray(ir.get_const(taken)), np.full_like(np.asarray(ir.get_const(taken)), 3.0))
    gone = {n.name for n in rm}
    kept = [n for n in ir.model.graph.node if n.name not in gone]
    fused = ir.model  # a copy: the graph's own model stays as it is
    del fused.graph.node[:]
    fused.graph.node.extend(list(add) + kept)
    onnx.checker.check_model(fused)
    feeds = random_feeds(model)
    for r, g in zip(run_ort(model, feeds), run_ort(fused, feeds)):
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)


# ---- the passes outside the rule tables

def prelu_model():
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("PRelu", ["r", "alpha"], ["y"], name="prelu")]
    return make_model(nodes, [("x", [1, 3, 2, 2])], [("y", [1, 3, 2, 2])],
                      [init("alpha", rand(1, 3, 1, 1))])


def slice_model():
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Slice", ["r", "starts", "ends", "axes"], ["y"], name="sl")]
    return make_model(nodes, [("x", [2, 6])], [("y", [2, 3])],
                      [init("starts", np.array([1], np.int64)), init("ends", np.array([4], np.int64)),
                       init("axes", np.array([-1], np.int64))])


def correct(model):
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph
    ir = IRGraph(model, initializer_dat={})
    pd.GraphOptimizer(ir, None, None, None).correct_ops({}, result_print=False, check_disable=True)
    return ir


def clip_model():
    return make_model([helper.make_node("Clip", ["x"], ["y"], name="n", min=-0.3, max=0.4)],
                      [("x", [2, 5])], [("y", [2, 5])], opset=10)


def two_softmaxes():
    nodes = [helper.make_node("Softmax", ["x"], ["y"], name="s0", axis=1),
             helper.make_node("LogSoftmax", ["x"], ["z"], name="s1", axis=1)]
    return make_model(nodes, [("x", [2, 3, 4])], [("y", [2, 3, 4]), ("z", [2, 3, 4])], opset=11)


def convert(model, opset):
    from vexo.api.model_net import IRGraph
    from vexo.base.convertor.opset_convertor import version_bridge
    ir = IRGraph(model)
    assert version_bridge.opset_convert(ir, opset)
    return ir


PASS_CASES = [
    # a slope of its own, named after the slope and the node's place
    ("correction: PRelu slope", prelu_model, correct, "alpha_1"),
    # the axis made positive, in a constant named after the old one
    ("correction: Slice axes", slice_model, correct, "axes_0_1"),
    ("opset converter: Clip bound", clip_model, lambda m: convert(m, 11), "n_min"),
    # the Reshapes that keep the old flattened meaning, two Softmax kinds on one tensor
    ("opset converter: two Softmaxes of one tensor", two_softmaxes, lambda m: convert(m, 13), None),
]


@pytest.mark.parametrize("make,run,taken", [c[1:] for c in PASS_CASES], ids=[c[0] for c in PASS_CASES])
def test_pass_keeps_a_users_tensor_of_its_made_name(make, run, taken):
    model = make() if taken is None else with_reader(make(), taken, 3.0)
    ir = run(model)
    out = ir.model
    onnx.checker.check_model(out, full_check=True)
    names = [n.name for n in out.graph.node]
    assert len(names) == len(set(names))
    feeds = random_feeds(model)
    for r, g in zip(run_ort(model, feeds), run_ort(out, feeds)):
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)


# ---- rule functions whose made names come from fixed suffixes: each made name in turn is
# a user's tensor first

def prelu_split():
    from test_active_rules import prelu_model
    from vexo.api.rules import active
    return prelu_model(RNG.standard_normal([3, 4, 4])), active._p_split_per_element_prelu, "p", ()


def add_matmul_swap():
    from vexo.api.rules import swap
    nodes = [helper.make_node("Add", ["x", "c"], ["y"], name="a0"),
             helper.make_node("MatMul", ["y", "w"], ["z"], name="m0"),
             helper.make_node("Relu", ["z"], ["r"], name="relu")]
    model = make_model(nodes, [("x", [1, 2, 3])], [("r", None)], [init("c", rand(1, 2, 1)), init("w", rand(3, 2))])
    return model, swap._p_swap_add_matmul, "a0", ("m0",)


def mul_expand():
    from test_dims_direct_rules import mul_model
    from vexo.api.rules import dims
    return mul_model([1, 3, 1, 1], [1, 3, 8, 8]), dims._p_broadcast_mul_expand, "mul_0", ()


def matmul_to_gemm():
    from test_matmul_rules import matmul_model
    from vexo.api.rules import matmul
    return matmul_model(a_shape=(2, 3, 4, 8), b_shape=(8, 16)), matmul._p_convert_matmul_to_gemm, "mm", ()


def run_rule(model, proc, anchors):
    from vexo.api.model_net import IRGraph
    ir = IRGraph(model)
    ir.verbose = True
    by_name = {n.name: n for n in ir.model.graph.node}
    rm, add = proc(ir, [by_name[a] for a in anchors], {})
    assert rm or add
    ir.remove_nodes(rm)
    ir.insert_nodes(add)
    return ir


MADE_CASES = [("PRelu split", prelu_split), ("Add and MatMul exchanged", add_matmul_swap),
              ("Mul inputs expanded", mul_expand), ("MatMul to Gemm", matmul_to_gemm)]


@pytest.mark.parametrize("make", [c[1] for c in MADE_CASES], ids=[c[0] for c in MADE_CASES])
def test_rule_made_names_avoid_a_users_tensor(make):
    model, proc, anchor, more = make()
    clean = run_rule(model, proc, (anchor,) + more).model
    before = {t for n in model.graph.node for t in list(n.input) + list(n.output)} | \
             {t.name for t in model.graph.initializer}
    made = sorted({t for n in clean.graph.node for t in list(n.input) + list(n.output)} - before - {""})
    assert made
    for name in made:
        seeded = with_reader(make()[0], name, 3.0)
        out = run_rule(seeded, proc, (anchor,) + more).model
        onnx.checker.check_model(out, full_check=True)
        feeds = random_feeds(seeded)
        for r, g in zip(run_ort(seeded, feeds), run_ort(out, feeds)):
            np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5, err_msg=name)
