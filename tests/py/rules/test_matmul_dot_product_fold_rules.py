"""Scales, epilogues and Transposes folded into an exDotProduct. The products come from the
MatMul conversion run on small MatMul models; the test then puts the node to fold beside the
product and compares the reference session's outputs before and after the rule."""
import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds
from rule_case import fuse, op_types
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

RNG = np.random.default_rng(11)
CVT = "convert_matmul_to_exdotproduct"


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def product(m=4, k=8, n=6, w_const=False):
    """A converted X[m, k] @ W[k, n]: exDotProduct(X', W') with a computed W, or
    exDotProduct(W', X') -> Transpose with a constant one."""
    inputs, inits = [("x", [m, k])], []
    if w_const:
        inits.append(init("w", rand(k, n)))
    else:
        inputs.append(("w", [k, n]))
    model = make_model([helper.make_node("MatMul", ["x", "w"], ["y"], name="mm")], inputs, [("y", None)], inits)
    ir, _ = fuse(model, [CVT])
    return ir.model


def dp_of(model):
    return next(n for n in model.graph.node if n.op_type == "exDotProduct")


def add_const(model, name, array):
    model.graph.initializer.append(init(name, array))


def put_before(model, idx, op_type, operand, name="op"):
    """Puts `op_type`(input, operand) in front of input `idx` of the product."""
    dp = dp_of(model)
    src = dp.input[idx]
    node = helper.make_node(op_type, [src, operand], [name + "_out"], name=name)
    dp.input[idx] = name + "_out"
    pos = list(model.graph.node).index(dp)
    model.graph.node.insert(pos, node)
    return model


def put_after(model, nodes_after):
    """Puts the chain `nodes_after` (a list of makers from input name to node) behind the
    product, before its reader."""
    dp = dp_of(model)
    out = dp.output[0]
    readers = [n for n in model.graph.node if out in n.input]
    cur = out
    made = []
    for i, make in enumerate(nodes_after):
        node = make(cur, f"after{i}")
        made.append(node)
        cur = node.output[0]
    for r in readers:
        for j, name in enumerate(r.input):
            if name == out:
                r.input[j] = cur
    pos = list(model.graph.node).index(dp) + 1
    for j, node in enumerate(made):
        model.graph.node.insert(pos + j, node)
    return model


def with_shapes(model):
    ir = IRGraph(model)
    return ir.model


def run_rule(model, keys):
    """The model after `keys`, with the reference session's outputs checked."""
    model = with_shapes(model)
    feeds = random_feeds(model)
    ref = Session(IRGraph(model)).run(feeds)
    ir, _ = fuse(model, keys)
    got = Session(ir).run(feeds)
    for r, g in zip(ref, got):
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)
    return ir


def const(ir, name):
    return ir.get_const(name)


# ---- a constant Mul in front of either operand ----

@pytest.mark.parametrize("w_const,idx,scale,folds,c_type", [
    # constant weight first: the scale along k of the fed X' moves into the weight
    (True, 1, np.full((1, 8, 1, 1), 0.5, np.float32) + rand(1, 8, 1, 1), True, None),
    (True, 1, np.float32(1.5), True, None),
    (True, 1, rand(8, 1, 1), True, None),
    # along X's rows: behind the product as a multiplying epilogue
    (True, 1, rand(1, 1, 1, 4), True, "mul"),
    # computed weight: the scale on either operand becomes the epilogue
    (False, 0, rand(1, 1, 1, 4), True, "mul"),
    (False, 1, rand(6), True, "mul"),
    (False, 1, np.float32(2.0), True, "mul"),
    # along k and along the free axis at once: nowhere to go
    (True, 1, rand(1, 8, 1, 4), False, None),
])
def test_constant_mul_before_product_folds(w_const, idx, scale, folds, c_type):
    model = product(w_const=w_const)
    add_const(model, "s", scale)
    put_before(model, idx, "Mul", "s")
    ir = run_rule(model, ["fuse_mul_exdotproduct"])
    assert ("Mul" not in op_types(ir.model)) == folds
    if c_type:
        dp = dp_of(ir.model)
        assert len(dp.input) == 3 and ir.get_attr(dp, "c_type") == c_type


def test_mul_scale_joins_a_multiplying_epilogue_and_declines_an_adding_one():
    for c_type, folds in (("mul", True), ("add", False)):
        model = product(w_const=True)
        dp = dp_of(model)
        add_const(model, "c", rand(1, 6, 1, 1))
        dp.input.append("c")
        dp.attribute.append(helper.make_attribute("c_type", c_type))
        add_const(model, "s", rand(1, 1, 1, 4))
        put_before(model, 1, "Mul", "s")
        ir = run_rule(model, ["fuse_mul_exdotproduct"])
        assert ("Mul" not in op_types(ir.model)) == folds


def regrouped(a, b, consts, c=None, c_type=None, before=None, after=None):
    """exDotProduct(a, b[, c]) on operands of the given shapes, with a constant Mul by
    `before` (operand index, scale shape) in front of one of them or a node `after` (op type,
    operand shape) behind it. An A of another form than [batch, k, 1, m] is viewed as
    [-1, k, m] with B's k, so its first axes hold rows of k."""
    inputs, inits = [], []
    names = ["a", "b"]
    for name, shape in zip(names, (a, b)):
        if name in consts:
            inits.append(init(name, rand(*shape)))
        else:
            inputs.append((name, list(shape)))
    nodes = []
    if before is not None:
        idx, s_shape = before
        inits.append(init("s", (RNG.random(s_shape) + 0.5).astype(np.float32)))
        nodes.append(helper.make_node("Mul", [names[idx], "s"], ["scaled"], name="scale"))
        names[idx] = "scaled"
    attrs = {}
    if c is not None:
        inits.append(init("c", (RNG.random(c) + 0.5).astype(np.float32)))
        names.append("c")
        attrs["c_type"] = c_type
    nodes.append(helper.make_node("exDotProduct", names, ["p" if after else "y"], name="dp", **attrs))
    if after is not None:
        op_type, d_shape = after
        inits.append(init("d", (RNG.random(d_shape) + 0.5).astype(np.float32)))
        nodes.append(helper.make_node(op_type, ["p", "d"], ["y"], name="after"))
    return make_model(nodes, inputs, [("y", None)], inits)


@pytest.mark.parametrize("model,keys", [
    # a scale along A's axes meets other rows of k: into the weight it would add a batch
    (regrouped([1, 4, 2, 6], [1, 8, 1, 4], "b", before=(0, [1, 1, 2, 1])), ["fuse_mul_exdotproduct"]),
    (regrouped([2, 4, 1, 6], [1, 8, 1, 4], "b", before=(0, [2, 1, 1, 1])), ["fuse_mul_exdotproduct"]),
    # ... and behind the product it would widen the result
    (regrouped([2, 4, 1, 6], [1, 8, 1, 4], "", before=(0, [2, 1, 1, 6])), ["fuse_mul_exdotproduct"]),
    (regrouped([1, 4, 2, 6], [1, 8, 1, 4], "", before=(0, [1, 1, 2, 6])), ["fuse_mul_exdotproduct"]),
    # along the free axis alone it moves behind in any layout
    (regrouped([1, 4, 2, 6], [1, 8, 1, 4], "", before=(0, [1, 1, 1, 6])), ["fuse_mul_exdotproduct"]),
    # C's batch into a weight whose first axis holds rows of k
    (regrouped([2, 4, 1, 6], [2, 8, 1, 4], "a", c=[2, 6, 1, 1], c_type="mul"), ["fuse_exdotproduct_const_scale_mul"]),
    (regrouped([2, 4, 1, 6], [2, 8, 1, 4], "a", c=[2, 6, 1, 1], c_type="add", after=("Mul", [2, 6, 1, 1])),
     ["fuse_exdotproduct_mul"]),
    (regrouped([2, 4, 1, 6], [2, 8, 1, 4], "a", c=[2, 6, 1, 1], c_type="mul", after=("Add", [1, 6, 1, 4])),
     ["fuse_exdotproduct_add"]),
], ids=["scale-axis2-weight", "scale-batch-weight", "scale-batch-epilogue", "scale-axis2-epilogue",
        "scale-free-axis-epilogue", "c-batch-weight", "mul-across-add", "add-across-mul"])
def test_factor_on_an_operand_the_product_regroups_keeps_the_result(model, keys):
    run_rule(model, keys)


def test_mul_feeding_both_operands_declines():
    model = product(m=8, k=8, n=8)
    dp = dp_of(model)
    add_const(model, "s", rand(1, 8, 1, 1))
    put_before(model, 0, "Mul", "s")
    dp.input[1] = dp.input[0]
    ir = run_rule(model, ["fuse_mul_exdotproduct"])
    assert "Mul" in op_types(ir.model)


def test_weight_shared_with_another_node_keeps_its_values():
    model = product(w_const=True)
    w = dp_of(model).input[0]
    model.graph.node.append(helper.make_node("Identity", [w], ["w_copy"], name="reader"))
    model.graph.output.append(helper.make_tensor_value_info("w_copy", onnx.TensorProto.FLOAT, None))
    before = IRGraph(model).get_const(w)
    add_const(model, "s", rand(1, 8, 1, 1))
    put_before(model, 1, "Mul", "s")
    ir = run_rule(model, ["fuse_mul_exdotproduct"])
    assert "Mul" not in op_types(ir.model)
    np.testing.assert_array_equal(ir.get_const(w), before)
    assert dp_of(ir.model).input[0] != w


# ---- a Transpose (0, 3, 2, 1) behind the product ----

def transpose(perm):
    return lambda src, name: helper.make_node("Transpose", [src], [name + "_out"], name=name, perm=perm)


def relu(src, name):
    return helper.make_node("Relu", [src], [name + "_out"], name=name)


@pytest.mark.parametrize("chain,folds,marks", [
    ([transpose([0, 3, 2, 1])], True, []),
    ([transpose([0, 2, 1, 3])], False, []),
    ([relu, transpose([0, 3, 2, 1])], False, ["after0", "after1"]),
])
def test_transpose_behind_product_folds_or_is_marked(chain, folds, marks):
    model = put_after(product(), chain)
    ir = run_rule(model, ["fuse_exdotproduct_transpose"])
    has_tp = "Transpose" in [n.op_type for n in ir.model.graph.node if n.name.startswith("after")]
    assert has_tp != folds
    assert [n for n in ir.node_swap_up if n.startswith("after")] == marks


def sigmoid(src, name):
    return helper.make_node("Sigmoid", [src], [name + "_out"], name=name)


@pytest.mark.parametrize("chain", [[relu], [relu, sigmoid, relu]])
def test_marked_transpose_travels_up_and_folds_within_the_pass(chain):
    # The marks are made again at every sweep, so a Transpose several steps down still arrives.
    model = put_after(product(), chain + [transpose([0, 3, 2, 1])])
    ir = run_rule(model, ["fuse_exdotproduct_transpose", "swap_relu_transpose", "swap_sigmoid_transpose"])
    ops = [n.op_type for n in ir.model.graph.node]
    assert "Transpose" not in ops[ops.index("exDotProduct"):]


def test_transpose_fold_lays_out_the_epilogue_and_declines_a_product_that_is_an_output():
    model = put_after(product(), [transpose([0, 3, 2, 1])])
    dp = dp_of(model)
    add_const(model, "c", rand(6))
    dp.input.append("c")
    ir = run_rule(model, ["fuse_exdotproduct_transpose"])
    new_dp = dp_of(ir.model)
    assert "after0" not in [n.name for n in ir.model.graph.node]
    assert list(ir.get_const(new_dp.input[2]).shape) == [1, 6, 1, 1]

    model = put_after(product(), [transpose([0, 3, 2, 1])])
    model.graph.output.append(helper.make_tensor_value_info(dp_of(model).output[0], onnx.TensorProto.FLOAT, None))
    ir = run_rule(model, ["fuse_exdotproduct_transpose"])
    assert "after0" in [n.name for n in ir.model.graph.node]


# ---- a constant multiplying epilogue into the constant weight ----

@pytest.mark.parametrize("c_shape,folds", [
    ((1, 6, 1, 1), True),   # along the weight's own axis (it stands first)
    ((1, 1, 1, 4), False),  # along the computed operand's axis
    ((1, 1, 1, 1), True),
    ((6, 1, 1), False),     # not four axes
])
def test_multiplying_epilogue_folds_into_the_weight(c_shape, folds):
    # exDotProduct(W'[1, 8, 1, 6], X'[1, 8, 1, 4]) -> [1, 6, 1, 4]: W spans axis 1
    model = product(w_const=True)
    dp = dp_of(model)
    add_const(model, "c", rand(*c_shape))
    dp.input.append("c")
    dp.attribute.append(helper.make_attribute("c_type", "mul"))
    ir = run_rule(model, ["fuse_exdotproduct_const_scale_mul"])
    assert (len(dp_of(ir.model).input) == 2) == folds


# ---- a Mul or Add behind the product into its epilogue ----

def binary(op_type, operand, first=False):
    def make(src, name):
        ins = [operand, src] if first else [src, operand]
        return helper.make_node(op_type, ins, [name + "_out"], name=name)
    return make


def epilogue_case(w_const, c=None, c_type=None, op_type="Mul", d_shape=(1, 6, 1, 1), first=False):
    model = product(w_const=w_const)
    dp = dp_of(model)
    if c is not None:
        add_const(model, "c", rand(*c))
        dp.input.append("c")
        if c_type:
            dp.attribute.append(helper.make_attribute("c_type", c_type))
    add_const(model, "d", rand(*d_shape))
    return put_after(model, [binary(op_type, "d", first)])


@pytest.mark.parametrize("kw,folds,c_type", [
    # no epilogue yet: D becomes it
    (dict(w_const=True), True, "mul"),
    (dict(w_const=True, op_type="Add", first=True), True, "add"),
    # the same kind: joined
    (dict(w_const=True, c=(1, 1, 1, 1), c_type="mul"), True, "mul"),
    (dict(w_const=True, c=(1, 6, 1, 1)), True, "add"),
    # Mul across an adding epilogue: D into C and into the weight (A, along its last axis)
    (dict(w_const=True, c=(1, 6, 1, 1), c_type="add"), True, "add"),
    (dict(w_const=True, c=(1, 6, 1, 4), c_type="add"), False, None),
    # Add across a multiplying epilogue: C into the weight, D the new epilogue
    (dict(w_const=True, c=(1, 6, 1, 1), c_type="mul", op_type="Add", d_shape=(1, 6, 1, 4)), True, "add"),
    # a C of fewer axes is aligned to the output first: [6, 1, 1] lies along axis 1
    (dict(w_const=True, c=(6, 1, 1), c_type="mul", op_type="Add", d_shape=(1, 6, 1, 4)), True, "add"),
    (dict(w_const=True, c=(4,), c_type="mul", op_type="Add", d_shape=(1, 6, 1, 4)), False, None),
    # no constant operand across kinds
    (dict(w_const=False, c=(1, 4, 1, 1), c_type="add", d_shape=(1, 4, 1, 1)), False, None),
])
def test_mul_or_add_behind_product_joins_the_epilogue(kw, folds, c_type):
    ir = run_rule(epilogue_case(**kw), ["fuse_exdotproduct_mul", "fuse_exdotproduct_add"])
    names = [n.name for n in ir.model.graph.node]
    assert ("after0" not in names) == folds
    if folds:
        assert ir.get_attr(dp_of(ir.model), "c_type") == c_type


def test_product_read_twice_by_the_mul_declines():
    model = product(m=6, k=8, n=6)
    put_after(model, [lambda src, name: helper.make_node("Mul", [src, src], [name + "_out"], name=name)])
    ir = run_rule(model, ["fuse_exdotproduct_mul"])
    assert "after0" in [n.name for n in ir.model.graph.node]


def test_both_operands_constant_across_kinds_declines():
    # No one weight can take the factor: the Mul stays behind the product.
    model = epilogue_case(True, c=(1, 6, 1, 1), c_type="add")
    dp = dp_of(model)
    add_const(model, "a2", rand(1, 8, 1, 4))
    dp.input[1] = "a2"
    ir = run_rule(with_shapes(model), ["fuse_exdotproduct_mul"])
    assert "after0" in [n.name for n in ir.model.graph.node]


def test_earlier_transpose_fold_declines_an_empty_epilogue_name(monkeypatch):
    from vexo.api import fuse_rules
    from vexo.api.rules import matmul as mm
    monkeypatch.setitem(fuse_rules.fuse_rules, "variant_test",
                        {"ops": ["exDotProduct", "Transpose"], "proc": mm._p_fuse_exdotproduct_transpose})
    ir = run_rule(put_after(product(), [transpose([0, 3, 2, 1])]), ["variant_test"])
    assert "after0" not in [n.name for n in ir.model.graph.node]
    model = put_after(product(), [transpose([0, 3, 2, 1])])
    dp_of(model).input.append("")
    ir, _ = fuse(with_shapes(model), ["variant_test"])
    assert "after0" in [n.name for n in ir.model.graph.node]


def test_epilogue_fold_across_kinds_keeps_a_shared_weight_for_its_other_reader():
    model = epilogue_case(True, c=(1, 6, 1, 1), c_type="add")
    w = dp_of(model).input[0]
    model.graph.node.append(helper.make_node("Identity", [w], ["w_copy"], name="reader"))
    model.graph.output.append(helper.make_tensor_value_info("w_copy", onnx.TensorProto.FLOAT, None))
    before = IRGraph(model).get_const(w)
    ir = run_rule(model, ["fuse_exdotproduct_mul"])
    assert "after0" not in [n.name for n in ir.model.graph.node]
    np.testing.assert_array_equal(ir.get_const(w), before)
    assert dp_of(ir.model).input[0] != w
