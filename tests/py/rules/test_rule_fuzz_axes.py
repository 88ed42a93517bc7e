"""The rule fuzzer's draw axes and its quantisation-table oracle: each axis makes the form it
names as a valid instance, and the oracle tells a table kept by the rule from one broken."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from rule_fuzz import axes, cases, catalog, oracle, opgen  # noqa: E402
from rule_fuzz.oracle import Instance  # noqa: E402

F = TensorProto.FLOAT


def _model(nodes, inputs, outputs, consts=(), opset=13, value_info=()):
    g = helper.make_graph(nodes, "t", [helper.make_tensor_value_info(n, F, s) for n, s in inputs],
                          [helper.make_tensor_value_info(n, F, s) for n, s in outputs],
                          [numpy_helper.from_array(np.asarray(v), n) for n, v in consts],
                          value_info=[helper.make_tensor_value_info(n, F, s) for n, s in value_info])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)], ir_version=9)


def _inst(model, rng):
    return Instance(model, oracle.feeds_for(model, rng), {"npu_target": "lite"}, "test")


def _w(*shape):
    return np.arange(np.prod(shape), dtype=np.float32).reshape(shape) / 7 - 1


def _reads_one_tensor_twice(before, after, feeds):
    return any(len({i for i in n.input if i}) < len([i for i in n.input if i]) for n in after.graph.node)


def _twin(before, after, feeds):
    ops = [n.op_type for n in after.graph.node]
    x_readers = [n for n in after.graph.node if "x" in n.input]
    return ops.count("Relu") == 2 and ops.count("Neg") == 2 and len(x_readers) == 2 and \
        len(after.graph.output) == 2 and len(after.graph.initializer) == len(before.graph.initializer)


def _bound_fed(before, after, feeds):
    fed = [i.name for i in after.graph.input if i.name in ("lo", "hi")]
    return len(fed) == 1 and fed[0] in feeds and fed[0] not in {t.name for t in after.graph.initializer}


def _bound_left_out(before, after, feeds):
    clip = next(n for n in after.graph.node if n.op_type == "Clip")
    return len([i for i in clip.input if i]) < 3


def _target_zero_or_minus(before, after, feeds):
    rs = next(n for n in after.graph.node if n.op_type == "Reshape")
    t = oracle.consts_of(after)[rs.input[1]]
    return (0 in t or -1 in t) and [d.dim_value for d in after.graph.output[0].type.tensor_type.shape.dim] == [2, 12]


def _zero_size(before, after, feeds):
    return any(0 in v.shape for v in feeds.values())


def _bfloat16(before, after, feeds):
    return any(n.op_type == "Cast" and n.attribute[0].i == TensorProto.BFLOAT16 for n in after.graph.node) and \
        after.graph.input[0].type.tensor_type.elem_type == F


def _shared_shape_dropped(before, after, feeds):
    recorded = {v.name for v in after.graph.value_info}
    return "r" not in recorded


def _single_index(before, after, feeds):
    g = next(n for n in after.graph.node if n.op_type == "Gather")
    return oracle.consts_of(after)[g.input[1]].size == 1


def _one_element_operand(before, after, feeds):
    consts = oracle.consts_of(after)
    add = next(n for n in after.graph.node if n.op_type == "Add")
    read = add.input[1]
    via = {n.output[0]: n.input[0] for n in after.graph.node if n.op_type == "Identity"}
    c = consts[via.get(read, read)]
    return c.size == 1 and c.ndim <= 2 + 2


def _other_opset(before, after, feeds):
    return after.opset_import[0].version != before.opset_import[0].version and \
        11 <= after.opset_import[0].version <= 19


def _same_meaning(before, after, feeds):
    """The form keeps the model's meaning: both give the same outputs on the feeds."""
    ref = oracle.run(before, {k: v for k, v in feeds.items() if k in {i.name for i in before.graph.input}})
    return all(np.array_equal(a, b) for a, b in zip(ref, oracle.run(after, feeds)))


def _reordered(op, slot):
    def shows(before, after, feeds):
        n = next(n for n in after.graph.node if n.op_type == op)
        was = oracle.consts_of(before)[next(n for n in before.graph.node if n.op_type == op).input[slot]]
        now = oracle.consts_of(after)[n.input[slot]]
        return sorted(now.reshape(-1).tolist()) == sorted(was.reshape(-1).tolist()) and not np.array_equal(now, was)
    return shows


def _both(*checks):
    return lambda b, a, f: all(c(b, a, f) for c in checks)


def _pad_axes_18(before, after, feeds):
    pad = next(n for n in after.graph.node if n.op_type == "Pad")
    return after.opset_import[0].version == 18 and len(pad.input) == 4 and pad.input[3] in oracle.consts_of(after)


def _reduce_axes_input(before, after, feeds):
    r = next(n for n in after.graph.node if n.op_type == "ReduceMean")
    return after.opset_import[0].version == 18 and len(r.input) == 2 and not r.attribute[1:]


def _split_by_count(before, after, feeds):
    sp = next(n for n in after.graph.node if n.op_type == "Split")
    return len(sp.input) == 1 and any(a.name == "num_outputs" for a in sp.attribute)


def _one_node_in_two_slots(before, after, feeds):
    add = next(n for n in after.graph.node if n.op_type == "Add")
    rs = next(n for n in after.graph.node if n.op_type == "Reshape")
    return set(add.input) in ({rs.output[0]}, {rs.output[0], rs.input[0]})


def _body_reads_declared_as_run(real):
    """Each Identity in a branch or body declares its output as the read tensor runs."""
    def check(before, after, feeds):
        seen = []

        def walk(g, depth):
            for n in g.node:
                if depth and n.op_type == "Identity" and n.input[0] in real:
                    vi = next(o for o in g.output if o.name == n.output[0])
                    seen.append([d.dim_value for d in vi.type.tensor_type.shape.dim] == real[n.input[0]])
                for a in n.attribute:
                    if a.type == onnx.AttributeProto.GRAPH:
                        walk(a.g, depth + 1)
        walk(after.graph, 0)
        return seen and all(seen)
    return check


X34 = [("x", [3, 4])]
# The output's declaration left stale (a fixture whose epilogue the mutator narrowed): no
# checker holds a model of the toolkit's operators to it.
_STALE_DOT = _model([helper.make_node("exDotProduct", ["a", "b"], ["y"], name="dp")], [("b", [1, 1, 1, 6])],
                    [("y", [1, 1, 4, 1, 6])], [("a", _w(1, 1, 1, 4))])
_SCATTER = _model([helper.make_node("ScatterND", ["x", "i", "u"], ["y"])], X34, [("y", [3, 4])],
                  [("i", np.int64([[0], [2], [1]])), ("u", _w(3, 4) * 5)])
_SLICE = _model([helper.make_node("Slice", ["x", "s", "e", "a"], ["y"])], X34, [("y", [2, 2])],
                [("s", np.int64([1, 0])), ("e", np.int64([3, 4])), ("a", np.int64([0, 1])), ("st", np.int64([1, 2]))])
_SLICE.graph.node[0].input.append("st")
CASES = [
    # axis, model, chain, what the result must show
    ("same_tensor", _model([helper.make_node("Gemm", ["x", "w", "b"], ["y"])], [("x", [4, 4])], [("y", [4, 4])],
                           [("w", _w(4, 4)), ("b", _w(4, 4) + 1)]), ["Gemm"], _reads_one_tensor_twice),
    ("twin", _model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Mul", ["r", "k"], ["m"]),
                     helper.make_node("Neg", ["m"], ["y"])], X34, [("y", [3, 4])], [("k", _w(4))]),
     ["Relu", "Mul"], lambda b, a, f: _twin(b, a, f) and [n.op_type for n in a.graph.node].count("Mul") == 2),
    ("input_optional", _model([helper.make_node("Clip", ["x", "lo", "hi"], ["y"])], X34, [("y", [3, 4])],
                              [("lo", np.float32(-1)), ("hi", np.float32(1))]), ["Clip"], _bound_fed),
    ("omitted_optional", _model([helper.make_node("Clip", ["x", "lo", "hi"], ["y"])], X34, [("y", [3, 4])],
                                [("lo", np.float32(-1)), ("hi", np.float32(1))]), ["Clip"], _bound_left_out),
    ("reshape_target", _model([helper.make_node("Reshape", ["x", "s"], ["y"])], [("x", [2, 3, 4])],
                              [("y", [2, 12])], [("s", np.array([2, 12], np.int64))]), ["Reshape"],
     _target_zero_or_minus),
    ("zero_size", _model([helper.make_node("Relu", ["x"], ["y"])], X34, [("y", [3, 4])]), ["Relu"], _zero_size),
    ("bfloat16", _model([helper.make_node("Transpose", ["x"], ["y"], perm=[1, 0])], X34, [("y", [4, 3])]),
     ["Transpose"], _bfloat16),
    ("no_value_info", _model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Add", ["r", "r"], ["y"])],
                             X34, [("y", [3, 4])], value_info=[("r", [3, 4])]), ["Relu"], _shared_shape_dropped),
    ("one_element", _model([helper.make_node("Gather", ["x", "i"], ["y"], axis=1)], X34, [("y", [3, 2])],
                           [("i", np.array([0, 2], np.int64))]), ["Gather"], _single_index),
    ("one_element", _model([helper.make_node("Add", ["x", "c"], ["y"])], X34, [("y", [3, 4])],
                           [("c", _w(4))]), ["Add"], _one_element_operand),
    ("opset", _model([helper.make_node("Softmax", ["x"], ["y"], axis=0)], X34, [("y", [3, 4])], opset=11),
     ["Softmax"], _other_opset),
    # Index rows with their update rows, a Slice's axes with its bounds: the same meaning.
    ("index_order", _SCATTER, ["ScatterND"], _both(_reordered("ScatterND", 1), _same_meaning)),
    ("index_order", _SLICE, ["Slice"], _both(_reordered("Slice", 3), _same_meaning)),
    ("index_order", _model([helper.make_node("Gather", ["x", "i"], ["y"], axis=1)], X34, [("y", [3, 3])],
                           [("i", np.int64([0, 1, 3]))]), ["Gather"], _reordered("Gather", 1)),
    ("opset18_forms", _model([helper.make_node("Pad", ["x", "p"], ["y"], mode="reflect")], X34, [("y", [4, 6])],
                             [("p", np.int64([1, 0, 0, 2]))], opset=13), ["Pad"], _both(_pad_axes_18, _same_meaning)),
    ("opset18_forms", _model([helper.make_node("ReduceMean", ["x"], ["y"], axes=[0, 1], keepdims=0)], X34, [("y", [])],
                             opset=13), ["ReduceMean"], _both(_reduce_axes_input, _same_meaning)),
    ("opset18_forms", _model([helper.make_node("Split", ["x", "n"], ["y", "z"], axis=1)], X34,
                             [("y", [3, 2]), ("z", [3, 2])], [("n", np.int64([2, 2]))], opset=18), ["Split"],
     _both(_split_by_count, _same_meaning)),
    ("nested_reader", _STALE_DOT, ["exDotProduct"],
     _body_reads_declared_as_run({"y": [1, 4, 1, 6], "b": [1, 1, 1, 6], "a": [1, 1, 1, 4]})),
    ("one_node_two_slots", _model([helper.make_node("Reshape", ["x", "s"], ["r"]),
                                   helper.make_node("Add", ["r", "c"], ["y"])], X34, [("y", [3, 4])],
                                  [("s", np.int64([3, 4])), ("c", _w(3, 4))]), ["Reshape", "Add"],
     _one_node_in_two_slots),
]


@pytest.mark.parametrize("axis,model,chain,shows", CASES, ids=[f"{c[0]}-{k}" for k, c in enumerate(CASES)])
def test_axis_makes_a_valid_instance_of_its_form(axis, model, chain, shows):
    fn = dict((f.__name__, f) for f, _ in axes.AXES)[axis]
    rng = np.random.default_rng(0)
    made = 0
    for seed in range(12):
        rng = np.random.default_rng(seed)
        inst = _inst(model, rng)
        out = fn(opgen.Ctx(rng, model.opset_import[0].version), inst, None, chain)
        if out is None:
            continue
        made += 1
        assert out.axes == (axis,)
        assert oracle.check_valid(out.model, reference=True) is None
        oracle.run(out.model, out.feeds)
        assert shows(model, out.model, out.feeds), onnx.printer.to_text(out.model)
    assert made, f"{axis} never applied to its own form"


def test_seeded_names_take_the_names_the_rule_makes():
    rule = next(r for r in catalog.rules() if r.key == "convert_abs_to_leakyrelu")
    model = _model([helper.make_node("Abs", ["x"], ["y"], name="abs")], X34, [("y", [3, 4])])
    rng = np.random.default_rng(0)
    inst = _inst(model, rng)
    with catalog.enter(rule, ["Abs"]) as key:
        made = {n.name for n in oracle.fuse(model, key, inst.graph_kw).graph.node} - {"abs"}
    out = axes.seeded_names(opgen.Ctx(rng, 13), inst, rule, ["Abs"])
    seeded = {n.name for n in out.model.graph.node if n.op_type == "Identity"}
    assert seeded and seeded <= made
    assert seeded <= {o for n in out.model.graph.node for o in n.output}
    # The rule now makes other names, and the seeded node stays as it was.
    with catalog.enter(rule, ["Abs"]) as key:
        fused = oracle.fuse(out.model, key, out.graph_kw)
    assert [n for n in fused.graph.node if n.op_type == "Identity"] == \
        [n for n in out.model.graph.node if n.op_type == "Identity"]
    assert oracle.check(out, rule, ["Abs"]).status == "kept"


# before: x -> Relu -> r -> Neg -> y;  after: x -> Relu -> r -> Neg -> n2 (new) -> Identity -> y
_BEFORE = _model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Neg", ["r"], ["y"])], X34, [("y", [3, 4])])
_AFTER = _model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Neg", ["r"], ["n2"]),
                 helper.make_node("Identity", ["n2"], ["y"])], X34, [("y", [3, 4])])
# r given new values that nothing reads: no one quantises it
_DEAD = _model([helper.make_node("Neg", ["x"], ["r"]), helper.make_node("Relu", ["x"], ["r2"]),
                helper.make_node("Neg", ["r2"], ["y"])], X34, [("y", [3, 4])])
_CHANGED = _model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Abs", ["x"], ["y"])], X34,
                  [("y", [3, 4])])


def _edit(tab, name, lo=None, hi=None, drop=False):
    tab = {k: dict(v) for k, v in tab.items()}
    if drop:
        del tab[name]
    else:
        e = dict(tab.get(name, {"name": name}))
        e["min"], e["max"] = [lo], [hi]
        tab[name] = e
    return tab


@pytest.mark.parametrize("after,edit,fault", [
    (_AFTER, lambda t, v: t, None),
    (_AFTER, lambda t, v: _edit(t, "r", 0.0, 0.5), "r keeps its values"),
    (_AFTER, lambda t, v: _edit(t, "x", -0.5, 0.5), "x keeps its values"),
    (_AFTER, lambda t, v: _edit(t, "r", drop=True), "r keeps its values and lost its range"),
    (_AFTER, lambda t, v: _edit(t, "n2", float(v["y"].min()), float(v["y"].max())), None),
    (_AFTER, lambda t, v: _edit(t, "n2", float(v["y"].min()) / 2, float(v["y"].max()) / 2), "new tensor n2"),
    (_CHANGED, lambda t, v: _edit(t, "y", -9.0, 9.0), None),  # its values changed: a range that covers them
    (_CHANGED, lambda t, v: t, "tensor given new values y"),  # the old range, short of the new values
    (_DEAD, lambda t, v: t, None),
], ids=["kept", "range-moved", "input-range-moved", "range-lost", "new-covered", "new-too-narrow", "values-changed",
        "values-changed-old-range", "values-changed-unread"])
def test_table_oracle_tells_a_kept_table_from_a_broken_one(after, edit, fault):
    rng = np.random.default_rng(3)
    feeds = oracle.feeds_for(_BEFORE, rng)
    before_vals = oracle.tensor_values(_BEFORE, feeds)
    tab = oracle.calibrated_table(_BEFORE, before_vals)
    assert set(tab) == {"x", "r", "y"}
    assert tab["r"]["min"] == [float(before_vals["r"].min())]
    after_vals = oracle.tensor_values(after, feeds)
    got = oracle.table_faults(_BEFORE, after, tab, edit(tab, after_vals), before_vals, after_vals)
    if fault is None:
        assert got is None
    else:
        assert got is not None and fault in got, got


@pytest.mark.parametrize("op,dtype,meets", [
    ("ReduceMax", np.float32, True),
    ("LogSoftmax", np.float64, True),   # its float64 kernel takes the row's maximum first
    ("LogSoftmax", np.float32, False),
    ("Softmax", np.float64, False),
])
def test_a_constant_nan_that_meets_a_row_maximum_gives_no_reference(op, dtype, meets):
    m = _model([helper.make_node("Add", ["x", "c"], ["a"]), helper.make_node(op, ["a"], ["y"])], X34, [("y", None)],
               [("c", np.array([np.nan, 0, 0, 0], dtype))])
    assert oracle._nan_meets_max(m, m) == meets


def test_tensors_given_new_values_are_let_off_where_rounding_explains_the_outputs():
    feeds = oracle.feeds_for(_BEFORE, np.random.default_rng(3))
    before_vals, after_vals = oracle.tensor_values(_BEFORE, feeds), oracle.tensor_values(_CHANGED, feeds)
    tab = oracle.calibrated_table(_BEFORE, before_vals)
    args = (_BEFORE, _CHANGED, tab, tab, before_vals, after_vals)
    assert "tensor given new values y" in oracle.table_faults(*args)
    assert oracle.table_faults(*args, changed_held=False) is None


def _ceil_pool_then(stride, tail, out_shape):
    """x [1, 1, 2] -> MaxPool(kernel 1, `stride`, ceil_mode) -> m -> `tail` -> y."""
    nodes = [helper.make_node("MaxPool", ["x"], ["m"], kernel_shape=[1], strides=[stride], ceil_mode=1), tail]
    return _model(nodes, [("x", [1, 1, 2])], [("y", out_shape)], opset=14)


@pytest.mark.parametrize("stride,tail,out_shape,apart", [
    # onnx counts a last window starting past the data, which onnxruntime drops, and a node
    # reads the pool's output
    (2, helper.make_node("MaxPool", ["m"], ["y"], kernel_shape=[1]), [1, 1, 2], True),
    (2, helper.make_node("ReduceMax", ["m"], ["y"], keepdims=0), [], True),
    (1, helper.make_node("MaxPool", ["m"], ["y"], kernel_shape=[1]), [1, 1, 2], False),
    # a wrong declaration alone is a model rules must still take
    (1, helper.make_node("MaxPool", ["m"], ["y"], kernel_shape=[1]), [1, 1, 5], False),
], ids=["at-the-output", "inside-only", "agreed", "declared-wrong"])
def test_a_ceil_pool_onnx_and_onnxruntime_count_apart_gives_no_reference(stride, tail, out_shape, apart):
    inst = _inst(_ceil_pool_then(stride, tail, out_shape), np.random.default_rng(0))
    assert bool(oracle._ceil_pool_apart(inst)) == apart


def _cancelling_norm():
    # (x - mean) / sqrt(mean(x - mean) + eps): the inner mean is zero but for rounding, which
    # the small epsilon magnifies.
    nodes = [helper.make_node("ReduceMean", ["x"], ["m"], axes=[2]), helper.make_node("Sub", ["x", "m"], ["s"]),
             helper.make_node("ReduceMean", ["s"], ["v"], axes=[2]), helper.make_node("Add", ["v", "eps"], ["ve"]),
             helper.make_node("Sqrt", ["ve"], ["r"]), helper.make_node("Div", ["s", "r"], ["y"])]
    return _model(nodes, [("x", [1, 1, 16])], [("y", [1, 1, 16])], [("eps", np.float32([1e-5]))], opset=14)


_ROUNDING_X = np.float32([0.8955, 0.2221, -0.2300, 0.8935, -0.6132, -0.5306, 0.8968, -1.8633, -0.4165, 0.4089,
                          0.2233, 0.9471, 1.7809, -0.0353, -0.4771, 0.6724]).reshape(1, 1, 16) - 0.6007


@pytest.mark.parametrize("model, got_of, allowed", [
    # The exact result rounded once: no rewrite can do better, though it is far from the original's.
    (_cancelling_norm, lambda ref, exact: exact.astype(np.float32), True),
    # Off by more than the original's own rounding: a fault.
    (_cancelling_norm, lambda ref, exact: (ref * 1.05).astype(np.float32), False),
    (lambda: _model([helper.make_node("Mul", ["x", "x"], ["y"])], [("x", [1, 1, 16])], [("y", [1, 1, 16])]),
     lambda ref, exact: (ref + 0.01).astype(np.float32), False),
])
def test_values_within_the_originals_own_rounding_pass(model, got_of, allowed):
    m = model()
    inst = Instance(m, {"x": _ROUNDING_X}, {}, "test")
    ref = oracle.run(m, inst.feeds)
    exact = oracle.run(oracle._in_float64(m), {"x": _ROUNDING_X.astype(np.float64)})[0]
    got = [got_of(ref[0], exact)]
    if allowed:
        assert oracle.compare(ref, got) is not None
    assert oracle._within_own_rounding(inst, ref, got, 1.0, None) is allowed


def _half(nodes, inputs, output, consts, opset=13):
    H = TensorProto.FLOAT16
    g = helper.make_graph(nodes, "t", [helper.make_tensor_value_info(n, H, s) for n, s in inputs],
                          [helper.make_tensor_value_info(*output[:1], H, output[1])],
                          [numpy_helper.from_array(np.float16(v), n) for n, v in consts])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)], ir_version=9)


def _half_adds():
    # (x·c + 65504) - 65504: 0 in float16, x·c where onnxruntime keeps the sum in float32.
    m = _half([helper.make_node("Mul", ["c", "x"], ["p"]), helper.make_node("Add", ["p", "c1"], ["a"]),
               helper.make_node("Add", ["a", "c2"], ["y"])], [("x", []), ("c", [1])], ("y", [3, 2]),
              [("c1", [65504, 0]), ("c2", [[2, 1], [-65504, -0.0], [-1, -2]])])
    return Instance(m, {"x": np.array(0.8359375, np.float16), "c": np.float16([-1])}, {"npu_target": "f3"}, "test")


def _half_bn_conv():
    # x + 65504 through a BatchNormalization of factor -2.7 overflows float16 inside; the
    # folded Conv stays finite, and so does onnxruntime's float32 inside, a unit apart at 63360.
    w = np.float16([[-0.3567, -0.4148, -1.333, -0.1192, -0.0667, 0.151, -0.3518, 0.7139, 0.05423],
                    [0.2896, -0.376, 0.752, 0.6343, -0.7017, 0.1155, -0.68, -0.3835, 0.1753],
                    [-0.71, -0.2313, -0.1293, 1.271, 1.621, 0.1667, 0.02873, -0.1915, -0.578],
                    [0.5557, -0.07623, -0.02567, 1.047, -0.9624, 0.2053, 0.1273, 0.2576, -0.02629]])
    m = _half([helper.make_node("Add", ["c", "x"], ["a"]),
               helper.make_node("BatchNormalization", ["a", "s", "b", "mu", "var"], ["n"]),
               helper.make_node("Conv", ["n", "w", "wb"], ["y"], kernel_shape=[1, 3], strides=[3, 3])],
              [("x", [1, 3, 1, 7])], ("y", [1, 4, 1, 2]),
              [("c", [65504]), ("s", [-0.0, -0.0, -2]), ("b", [1, 1, 0]), ("mu", [0, 0, 0]),
               ("var", [0.55, 0.55, 0.55]), ("w", w.reshape(4, 3, 1, 3)), ("wb", [-2, 5, 3, -6])], opset=11)
    x = np.float16([[-0.0, 1, 0, -0.0, 0, -0.0, -1], [-0.0, 2, 1, 0, -1, 0, 0], [-1, 3, 0, 1, -3, 0, -0.0]])
    return Instance(m, {"x": x.reshape(1, 3, 1, 7)}, {"npu_target": "t4"}, "test")


def _bump_c2(fused):
    t = next(t for t in fused.graph.initializer if t.name == "c2")
    a = numpy_helper.to_array(t).copy()
    a.flat[1] += 1
    t.CopyFrom(numpy_helper.from_array(a, t.name))


@pytest.mark.parametrize("make, key, edit, status", [
    # The rewrite rounds where a Reshape reads the sum: as float16 means it, not a fault.
    (_half_adds, "unsqueeze_to_4d_add", None, "kept"),
    # Rounded alike, a wrong constant still differs.
    (_half_adds, "unsqueeze_to_4d_add", _bump_c2, "failed"),
    # The model's own float16 arithmetic gives infinities: no reference for a Softmax of its sums.
    (_half_bn_conv, "fuse_pre_bn_into_conv", None, "invalid"),
], ids=["adds-kept", "adds-wrong-constant", "bn-conv-overflows-inside"])
def test_float16_next_to_its_largest_number_is_judged_as_rounded(make, key, edit, status):
    inst = make()
    rule = next(r for r in catalog.rules() if r.key == key)
    ref = oracle.run(inst.model, inst.feeds, inst.graph_kw)
    fused = oracle.fuse(inst.model, key, inst.graph_kw)
    assert oracle.changed(inst.model, fused)
    if edit:
        edit(fused)
    assert oracle.compare(ref, oracle.run(fused, inst.feeds, inst.graph_kw), least=np.dtype(np.float16))
    out = oracle.judge(inst, rule, fused, ref)
    assert out.status == status, out.detail


def test_zero_size_is_not_drawn_where_the_reference_crashes():
    # onnxruntime's InstanceNormalization reads through a null pointer on a computed input of
    # no element, which kills the worker instead of giving a reference.
    m = _model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("InstanceNormalization", ["r", "s", "b"], ["y"])],
               [("x", [1, 3, 2, 2])], [("y", [1, 3, 2, 2])], [("s", _w(3)), ("b", _w(3))])
    for seed in range(6):
        rng = np.random.default_rng(seed)
        assert axes.zero_size(opgen.Ctx(rng, 13), _inst(m, rng), None, ["InstanceNormalization"]) is None


def _spread_nan(computed=True):
    # A NaN computed from the fed data (the square root of -1 in channel 0) reaches
    # DepthToSpace, which the rule turns into a 0/1 ConvTranspose: the zero weights spread it
    # over the whole block, which the Greater then shows as bools. Without `computed` the NaN
    # comes from the graph's own constant c instead (x + c), which makes the rule decline.
    c = np.zeros((4, 1, 1), np.float32)
    c[0] = np.nan
    first = helper.make_node("Sqrt", ["x"], ["a"]) if computed else helper.make_node("Add", ["x", "c"], ["a"])
    nodes = [first,
             helper.make_node("DepthToSpace", ["a"], ["d"], blocksize=2, mode="CRD"),
             helper.make_node("Greater", ["d", "z"], ["y"])]
    g = helper.make_graph(nodes, "t", [helper.make_tensor_value_info("x", F, [1, 4, 1, 3])],
                          [helper.make_tensor_value_info("y", TensorProto.BOOL, [1, 1, 2, 6])],
                          [numpy_helper.from_array(c, "c"), numpy_helper.from_array(np.float32([0]), "z")])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)], ir_version=8)
    x = np.float32([[[[0.5, -1, 2]], [[1, 1, 1]], [[1, 2, 3]], [[0.5, 0.5, 0.5]]]])
    return Instance(m, {"x": x if computed else np.abs(x)}, {}, "test")


def test_nan_a_new_weighted_sum_spreads_is_excused_only_where_computed():
    rule = next(r for r in catalog.rules() if r.key == "convert_depth2space_to_deconv2d")
    out = oracle.check(_spread_nan(), rule, None)
    assert out.status == "invalid" and "weighted sum" in out.detail, out.detail
    # A new sum over the original's own constant holding NaN is the rule's to decline.
    inst = _spread_nan(computed=False)
    assert oracle.check(inst, rule, None).status == "kept"
    fused = onnx.ModelProto()
    fused.CopyFrom(inst.model)
    fused.graph.node[1].CopyFrom(helper.make_node("ConvTranspose", ["c", "w"], ["d"]))
    assert not oracle._non_finite_inside(inst, fused)


def _ex_product(c_decl=(1, 3, 1, 5), a_decl=None, y_decl=(1, 3, 1, 5)):
    # The toolkit's product: no checker holds its declarations to the data.
    node = helper.make_node("exDotProduct", ["a", "b", "c"], ["y"], c_type="add")
    inputs = [("b", [1, 4, 1, 5]), ("c", list(c_decl))] + ([("a", list(a_decl))] if a_decl else [])
    return _model([node], inputs, [("y", list(y_decl))], [("a", _w(1, 4, 1, 3))])


@pytest.mark.parametrize("model, feeds_c, redeclared", [
    (_ex_product(), [1, 3, 1, 5], None),
    (_ex_product(c_decl=(1, 3, 1, 5)), [1, 1, 3, 1, 5], {"c": [1, 1, 3, 1, 5], "y": [1, 1, 3, 1, 5]}),  # fed another rank
    (_ex_product(c_decl=(5,)), [1, 1, 1, 5], {"c": [1, 1, 1, 5]}),
    (_ex_product(y_decl=(1, 8, 1, 5)), [1, 3, 1, 5], {"y": [1, 3, 1, 5]}),
    # A constant listed as an input keeps its declaration: its own dims are what a node reads.
    (_ex_product(a_decl=(1, 1, 1, 3)), [1, 3, 1, 5], None),
])
def test_oracle_declares_the_shapes_a_model_of_toolkit_operators_runs_with(model, feeds_c, redeclared):
    rng = np.random.default_rng(0)
    inst = Instance(model, {"b": rng.standard_normal((1, 4, 1, 5)).astype(np.float32),
                            "c": rng.standard_normal(feeds_c).astype(np.float32)}, {}, "test")
    got = oracle._declared_as_run(inst, oracle.run(model, inst.feeds))
    if redeclared is None:
        assert got is None
        return
    g = got.model.graph

    def dims(v):
        return [d.dim_value for d in v.type.tensor_type.shape.dim]
    before = {v.name: dims(v) for v in list(model.graph.input) + list(model.graph.output)}
    after = {v.name: dims(v) for v in list(g.input) + list(g.output)}
    assert after == {**before, **redeclared}
    assert got.model.graph.node == model.graph.node and got.feeds is inst.feeds


def _edge_sum():
    # x + the largest float32 is finite; the Conv's sums of such values overflow, and where
    # inf - inf gives NaN follows the order of its arithmetic.
    big = np.float32(np.finfo(np.float32).max)
    w = np.float32([0, -2, 1, 1, 1, -2, 2, -2, 1, -2, -2, 0]).reshape(4, 3, 1, 1)
    m = _model([helper.make_node("Add", ["x", "c"], ["a"]),
                helper.make_node("Reshape", ["a", "shape"], ["r"]),
                helper.make_node("Conv", ["r", "w", "bias"], ["y"], kernel_shape=[1, 1])],
               [("x", [1, 3, 1, 2])], [("y", [1, 4, 1, 2])],
               [("c", big), ("shape", np.int64([1, 3, 1, 2])), ("w", w), ("bias", np.zeros(4, np.float32))], opset=11)
    return Instance(m, {"x": np.float32([-1, 0, -1, 1, 1, 0]).reshape(1, 3, 1, 2)}, {"npu_target": "t3"}, "test")


def _edge_product():
    # The toolkit's product over a weight holding float32's largest number, read by a
    # multiplying epilogue of 0 and -inf: no value inside it can be shown to the oracle.
    b = np.float32([-1, -1, 1, -1, -1, np.finfo(np.float32).max, 0, 1, 0, 1, 0, -1, 0, 0, 1, 1, -1, 2, -1, 1])
    node = helper.make_node("exDotProduct", ["b", "x", "c"], ["y"], c_type="mul")
    m = _model([node], [("x", [1, 5, 1, 1])], [("y", [1, 4, 1, 1])],
               [("b", b.reshape(1, 5, 1, 4)), ("c", np.float32([0, 2, 0, -np.inf]).reshape(1, 4, 1, 1))])
    return Instance(m, {"x": np.float32([0, 1, 0, 1, 1]).reshape(1, 5, 1, 1)}, {"npu_target": "w1"}, "test")


@pytest.mark.parametrize("make, table", [(_edge_sum, True), (_edge_product, False)])
def test_overflow_at_a_types_edge_is_excused_with_and_without_a_table(make, table):
    inst = make()
    if table:
        ref = oracle.run(inst.model, inst.feeds, inst.graph_kw)
        rule = next(r for r in catalog.rules() if r.key == "swap_reshape_conv")
        what, _ = oracle.check_table(inst, rule, None, ref)
        assert what is None, what
    assert oracle._non_finite_inside(inst)
    # Without such a value the same shapes overflow nowhere.
    calm = Instance(inst.model, inst.feeds, inst.graph_kw, "test")
    calm.model = onnx.ModelProto()
    calm.model.CopyFrom(inst.model)
    for t in calm.model.graph.initializer:
        a = numpy_helper.to_array(t)
        if a.dtype.kind == "f":
            t.CopyFrom(numpy_helper.from_array(np.clip(np.nan_to_num(a), -4, 4).astype(a.dtype), t.name))
    assert not oracle._non_finite_inside(calm)


# ---- two shape sets

def _set_changes(inst, two):
    """{input: [changed axes]} between the two sets of `two`, after checking that set 0 is
    the draw, no size is 0 and each changed axis is symbolic in the graph input."""
    sets = two.graph_kw["dynamic_shapes"]
    declared = {i.name: i.type.tensor_type.shape.dim for i in two.model.graph.input}
    out = {}
    for name, (first, second) in sets.items():
        assert first == list(inst.feeds[name].shape) and 0 not in second
        out[name] = [a for a, (p, q) in enumerate(zip(first, second)) if p != q]
        assert all(declared[name][a].dim_param for a in out[name])
    assert any(out.values())
    return out


@pytest.mark.parametrize("model, allowed", [
    # A constant target pins every axis; one of -1 frees the first.
    (_model([helper.make_node("Reshape", ["x", "s"], ["y"])], [("x", [2, 3, 4])], [("y", [2, 12])],
            [("s", np.int64([2, 12]))]), None),
    (_model([helper.make_node("Reshape", ["x", "s"], ["y"])], [("x", [2, 3, 4])], [("y", [2, 12])],
            [("s", np.int64([-1, 12]))]), lambda ch: ch == {"x": [0]}),
    # The operands of an Add change together.
    (_model([helper.make_node("Add", ["x", "z"], ["y"])], [("x", [3, 4]), ("z", [3, 4])], [("y", [3, 4])]),
     lambda ch: ch["x"] == ch["z"]),
    # A Conv's channels follow its weight.
    (_model([helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3])], [("x", [1, 2, 5, 5])],
            [("y", [1, 2, 3, 3])], [("w", _w(2, 2, 3, 3))]), lambda ch: 1 not in ch["x"]),
    # An Einsum letter has one size in every operand, though onnxruntime broadcasts a 1.
    (_model([helper.make_node("Einsum", ["x", "w"], ["y"], equation="ab,abz->az")], [("x", [2, 1]), ("w", [2, 1, 3])],
            [("y", [2, 3])], opset=13), lambda ch: (1 in ch.get("w", [])) == (1 in ch.get("x", []))),
], ids=["pinned", "minus-one", "tied", "conv", "einsum"])
def test_shape_sets_change_only_axes_the_model_leaves_free(model, allowed):
    made = 0
    for seed in range(8):
        rng = np.random.default_rng(seed)
        inst = _inst(model, rng)
        two = axes.shape_sets(opgen.Ctx(rng, 13), inst, None, [])
        if allowed is None:
            assert two is None
            continue
        made += 1
        assert two.axes == ("shape_sets",) and two.graph_kw["dynamic_diff"] == {}
        assert allowed(_set_changes(inst, two))
        second = oracle.set_instance(two, 1)
        assert oracle.check_valid(second.model, reference=True) is None
        oracle.run(second.model, second.feeds)
    assert made or allowed is None


@pytest.mark.parametrize("beside", ["fed_target", "empty_input"])
def test_shape_sets_leave_a_model_with_a_fed_target_or_an_empty_input_alone(beside):
    # A Reshape's sizes follow the data fed as its target, which no list of input shapes
    # describes; an input of no element is none a user lists. The Relu would have a free axis.
    if beside == "fed_target":
        m = _model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["z", "s"], ["y"])],
                   [("x", [2, 3]), ("z", [6]), ("s", [2])], [("r", [2, 3]), ("y", [3, 2])])
        m.graph.input[2].type.tensor_type.elem_type = TensorProto.INT64
    else:
        m = _model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Neg", ["z"], ["y"])],
                   [("x", [2, 3]), ("z", [0, 2])], [("r", [2, 3]), ("y", [0, 2])])
    for seed in range(4):
        rng = np.random.default_rng(seed)
        inst = _inst(m, rng)
        if beside == "fed_target":
            inst.feeds["s"] = np.int64([3, 2])
        else:
            inst.feeds["z"] = np.zeros((0, 2), np.float32)
        assert axes.shape_sets(opgen.Ctx(rng, 13), inst, None, []) is None


def test_shape_sets_leave_no_tensor_inside_empty():
    # Halving an axis of 1 leaves the second half of no element.
    m = _model([helper.make_node("Split", ["x"], ["a", "b"], axis=0, num_outputs=2),
                helper.make_node("Concat", ["b", "a"], ["y"], axis=0)], [("x", [2, 3])], [("y", [2, 3])], opset=18)
    drawn = 0
    for seed in range(8):
        rng = np.random.default_rng(seed)
        two = axes.shape_sets(opgen.Ctx(rng, 18), _inst(m, rng), None, [])
        if two is not None:
            drawn += 1
            assert two.graph_kw["dynamic_shapes"]["x"][1][0] != 1
    assert drawn


class _Left:
    """What a pass over a graph of shape sets leaves: the model with set 0's constants, the
    constants that differ between sets and every tensor's shape in each set."""

    def __init__(self, model, dynamic_diff, dynamic_shapes):
        self.model, self.dynamic_diff, self.dynamic_shapes = model, dynamic_diff, dynamic_shapes


_FLAT = _model([helper.make_node("Flatten", ["x"], ["f"], name="fl"), helper.make_node("Relu", ["f"], ["y"], name="r")],
               [("x", ["n", 3, 2, 2])], [("y", ["n", 12])])
_FLAT_SETS = {"x": [[1, 3, 2, 2], [2, 3, 2, 2]]}


def _flat_left(targets, y_shapes):
    m = _model([helper.make_node("Reshape", ["x", "t"], ["f"], name="fl_rs"),
                helper.make_node("Relu", ["f"], ["y"], name="r")],
               [("x", ["n", 3, 2, 2])], [("y", ["n", 12])], [("t", np.int64(targets[0]))])
    diff = {"t": [np.int64(t) for t in targets]} if targets[0] != targets[-1] else {}
    return _Left(m, diff, {**_FLAT_SETS, "f": [[1, 12], [2, 12]], "y": y_shapes})


@pytest.mark.parametrize("left, status, detail", [
    (_flat_left([[1, 12], [2, 12]], [[1, 12], [2, 12]]), "kept", ""),
    # The target computed for set 0 alone: set 1's model holds 24 values in a [1, 12].
    (_flat_left([[1, 12], [1, 12]], [[1, 12], [2, 12]]), "failed", "in shape set 1:"),
    # The right targets, and the output's shape recorded for set 0 alone.
    (_flat_left([[1, 12], [2, 12]], [[1, 12], [1, 12]]), "failed", "rewritten model invalid in shape set 1:"),
], ids=["per-set-target", "one-set-target", "one-set-output-shape"])
def test_per_set_models_of_the_pass_are_held_to_each_sets_outputs(monkeypatch, left, status, detail):
    rule = next(r for r in catalog.rules() if r.key == "convert_flatten_to_reshape")
    rng = np.random.default_rng(0)
    inst = Instance(_FLAT, {"x": rng.standard_normal((1, 3, 2, 2)).astype(np.float32)},
                    {"dynamic_shapes": _FLAT_SETS, "dynamic_diff": {}}, "test")
    # The pass with no rule leaves the model as it is.
    monkeypatch.setattr(oracle, "fuse", lambda model, key, kw, tab=None, graph=False: (
        model if not graph else _Left(model, {}, kw["dynamic_shapes"]) if key == "__no_rule__" else left))
    out = oracle.check(inst, rule, ["Flatten"])
    assert out.status == status and detail in out.detail, out.detail


@pytest.fixture
def probe_rules():
    from vexo import _probe
    yield lambda key, ops, proc: _probe.install_test_rules([dict(key=key, ops=ops, proc=proc)], [], [])
    _probe.clear_test_rules()
    _probe.fuse_log_end()


_BATCH = _model([helper.make_node("Reshape", ["x", "s"], ["t"], name="rs"),
                 helper.make_node("LeakyRelu", ["t"], ["y"], name="lr", alpha=0.1)],
                [("x", [1, 4])], [("y", [1, 4])], [("s", np.int64([-1, 4]))])


@pytest.mark.parametrize("proc, model, chain, status, detail", [
    # The target shape a per-set constant: every set's model keeps its outputs.
    ("flatten_to_reshape", _model([helper.make_node("Flatten", ["x"], ["f"], name="fl"),
                                   helper.make_node("Relu", ["f"], ["y"], name="r")],
                                  [("x", [1, 3, 2, 2])], [("y", [1, 12])]), ["Flatten"], "kept", ""),
    # Fires for a batch of 1 alone: no change on two sets.
    ("batch1_only", _BATCH, ["Reshape", "LeakyRelu"], "declined", "no change under 2 shape sets"),
    # Raises on set 0 alone as well: no fault of the sets.
    ("fail", _BATCH, ["Reshape", "LeakyRelu"], "declined", "raises on set 0 alone too"),
], ids=["per-set-constant", "one-set-only", "raises-anyway"])
def test_shape_sets_on_the_pass(probe_rules, logs, tmp_path, monkeypatch, proc, model, chain, status, detail):
    monkeypatch.chdir(tmp_path)  # a verbose graph dumps the fused model
    probe_rules("probe", chain, proc)
    rule = catalog.Rule("probe", "test", "fuse_rules", (tuple(chain),), False, True)
    rng = np.random.default_rng(1)
    inst = _inst(model, rng)
    two = axes.shape_sets(opgen.Ctx(rng, 13), inst, rule, chain)
    out = oracle.check(two, rule, chain)
    assert out.status == status and detail in out.detail, out.detail
    # A case table keeps the sets, and its case is checked on them.
    path = tmp_path / "case.txt"
    path.write_text(cases.case_text(chain, two, "found"))
    ((_, _, back),) = cases.read(str(path))
    assert back.graph_kw == two.graph_kw and oracle.check(back, rule, chain).status == status


# ---- the graph's inputs and outputs, and values out of range

_ADD = _model([helper.make_node("Add", ["x", "z"], ["y"], name="add")], [("x", [3, 4]), ("z", [3, 4])], [("y", [3, 4])])


def _rewired(inputs, nodes, outputs=(("y", [3, 4]),), elem=F):
    g = helper.make_graph(nodes, "t", [helper.make_tensor_value_info(n, elem if n == "z" else F, s) for n, s in inputs],
                          [helper.make_tensor_value_info(n, F, s) for n, s in outputs])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=9)


@pytest.mark.parametrize("after, detail", [
    (_rewired([("x", [3, 4]), ("z", [3, 4])], [helper.make_node("Sub", ["x", "z"], ["y"])]), None),
    # The rewrite reads x twice: z is no longer read, or no longer an input.
    (_rewired([("x", [3, 4]), ("z", [3, 4])], [helper.make_node("Add", ["x", "x"], ["y"])]), "z is read by no node"),
    (_rewired([("x", [3, 4])], [helper.make_node("Add", ["x", "x"], ["y"])]), "z is gone"),
    (_rewired([("x", [3, 4]), ("z", [12])], [helper.make_node("Add", ["x", "x"], ["y"])]), "z of rank 1 for 2"),
    (_rewired([("x", [3, 4]), ("z", [3, 4])], [helper.make_node("Add", ["x", "z"], ["y"])], elem=TensorProto.DOUBLE),
     "z declared as type"),
    (_rewired([("x", [3, 4]), ("z", [3, 4])], [helper.make_node("Add", ["x", "z"], ["y"])], outputs=[("y", [12])]),
     "output y of rank 1 for 2"),
], ids=["kept", "unread", "gone", "rank", "type", "output-rank"])
def test_io_faults_name_the_graph_input_or_output_a_rewrite_breaks(after, detail):
    what = oracle.io_faults(_ADD, after)
    assert (what is None) if detail is None else detail in what, what


def test_a_fired_rule_that_leaves_a_graph_input_unread_fails(monkeypatch):
    # The rewrite keeps the outputs' values on these feeds (z == x) and still breaks the model.
    rule = next(r for r in catalog.rules() if r.key == "fuse_two_add")
    x = np.ones((3, 4), np.float32)
    inst = Instance(_ADD, {"x": x, "z": x}, {"npu_target": "lite"}, "test")
    after = _rewired([("x", [3, 4]), ("z", [3, 4])], [helper.make_node("Add", ["x", "x"], ["y"])])
    monkeypatch.setattr(oracle, "fuse", lambda model, key, kw, tab=None, graph=False: model if key == "__no_rule__"
                        else after)
    out = oracle.check(inst, rule, ["Add"])
    assert out.status == "failed" and "graph input z is read by no node" in out.detail, out.detail


_TP = _model([helper.make_node("Transpose", ["x"], ["t"], name="tp", perm=[0, 2, 1, 3]),
              helper.make_node("Relu", ["t"], ["y"], name="relu")], [("x", [1, 2, 3, 4])], [("y", [1, 3, 2, 4])])


def _out_of_range_draws():
    rule = next(r for r in catalog.rules() if r.key == "bypass_two_transpose")
    out = []
    for seed in range(6):
        rng = np.random.default_rng(seed)
        made = axes.out_of_range(opgen.Ctx(rng, 13), _inst(_TP, rng), rule, ["Transpose"])
        out.append(made)
    return rule, out


def test_out_of_range_puts_a_value_of_the_chain_out_of_range_and_names_it():
    rule, draws = _out_of_range_draws()
    assert [d.model.SerializeToString() for d in draws] == [d.model.SerializeToString() for d in _out_of_range_draws()[1]]
    for d in draws:
        mark = d.graph_kw[oracle.OUT_OF_RANGE]
        perm = next(a for a in d.model.graph.node[0].attribute if a.name == "perm").ints
        assert d.axes == ("out_of_range",) and mark["op"] == "Transpose" and list(perm) == mark["value"]
        assert sorted(perm) != [0, 1, 2, 3] and oracle.check_valid(d.model) is not None
        assert oracle.check(d, rule, ["Transpose"]).status in ("declined", "kept")


def _refusing(e):
    def fuse(model, key, kw, tab=None, graph=False):
        if key == "__no_rule__":
            return model
        raise e
    return fuse


def _rewritten(perm):
    def fuse(model, key, kw, tab=None, graph=False):
        m = onnx.ModelProto()
        m.CopyFrom(model)
        if key != "__no_rule__":
            m.graph.node[0].attribute[0].ints[:] = perm
            m.graph.node[1].op_type = "Abs"  # a rewrite of the chain beside
        return m
    return fuse


@pytest.mark.parametrize("fuse, status, detail", [
    (_refusing(RuntimeError("The rule 'r' refuses Transpose 'tp': perm [0, 9, 2, 1] holds an axis past rank 4")),
     "declined", "refused Transpose tp perm [0, 9, 2, 1]"),
    (_refusing(IndexError("list index out of range")), "failed", "no clean refusal: IndexError"),
    (_refusing(KeyError("/Reshape")), "failed", "no clean refusal: KeyError"),
    (_refusing(IndexError("vector::_M_range_check: __n (which is 9) >= this->size() (which is 4)")),
     "failed", "no clean refusal"),
    (lambda model, key, kw, tab=None, graph=False: model, "declined", ""),
    # The rule rewrote beside the node and kept it as it was, or into a model refused as
    # well; or it read the value as valid.
    (_rewritten([0, 9, 2, 1]), "kept", "rewritten keeping"),
    (_rewritten([0, 9, 1, 2]), "kept", "the reference refuses the rewrite too"),
    (_rewritten([0, 3, 2, 1]), "failed", "as valid: the rewrite runs where the reference refuses the original"),
], ids=["refused", "index-error", "bare-key", "range-check", "declined", "kept-node", "still-refused", "read-it"])
def test_out_of_range_passes_a_refusal_or_a_decline_only(monkeypatch, fuse, status, detail):
    rule = next(r for r in catalog.rules() if r.key == "bypass_two_transpose")
    m = onnx.ModelProto()
    m.CopyFrom(_TP)
    m.graph.node[0].attribute[0].ints[:] = [0, 9, 2, 1]
    mark = {"node": "tp", "op": "Transpose", "attr": "perm", "value": [0, 9, 2, 1]}
    inst = Instance(m, {"x": np.ones((1, 2, 3, 4), np.float32)}, {"npu_target": "lite", oracle.OUT_OF_RANGE: mark},
                    "test")
    monkeypatch.setattr(oracle, "fuse", fuse)
    out = oracle.check(inst, rule, ["Transpose"])
    assert out.status == status and detail in out.detail, out.detail


# ---- references onnxruntime computes otherwise than ONNX defines

I32, I64, H = TensorProto.INT32, TensorProto.INT64, TensorProto.FLOAT16


def _typed(nodes, inputs, outputs, consts=(), opset=13):
    """A model of (name, element type, shape) inputs and outputs."""
    g = helper.make_graph(nodes, "t", [helper.make_tensor_value_info(*i) for i in inputs],
                          [helper.make_tensor_value_info(*o) for o in outputs],
                          [numpy_helper.from_array(np.asarray(v), n) for n, v in consts])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)], ir_version=9)


def _resize(mode):
    return _typed([helper.make_node("Resize", ["x", "", "s"], ["y"], name="rs", mode=mode)],
                  [("x", I32, [1, 2, 1, 1])], [("y", I32, [1, 2, 2, 2])], [("s", np.float32([1, 1, 2, 2]))])


# What a 1x1 Resize becomes: a Tile, exact on every integer.
_TILE = _typed([helper.make_node("Tile", ["x", "rep"], ["y"])], [("x", I32, [1, 2, 1, 1])], [("y", I32, [1, 2, 2, 2])],
               [("rep", np.int64([1, 1, 2, 2]))])
_TILE_OFF = _typed([helper.make_node("Tile", ["x", "rep"], ["t"]), helper.make_node("Sub", ["t", "one"], ["y"])],
                   [("x", I32, [1, 2, 1, 1])], [("y", I32, [1, 2, 2, 2])],
                   [("rep", np.int64([1, 1, 2, 2])), ("one", np.int32(1))])


def _summed(elem, pre=None):
    """x [1, 4] (+ k) -> ReduceSum over axis 1 -> y [1, 1]."""
    nodes = [helper.make_node("ReduceSum", ["a" if pre is not None else "x", "ax"], ["y"], name="sum", keepdims=1)]
    consts = [("ax", np.int64([1]))]
    if pre is not None:
        nodes.insert(0, helper.make_node("Add", ["x", "k"], ["a"], name="pre"))
        consts.append(("k", np.array(pre, onnx.helper.tensor_dtype_to_np_dtype(elem))))
    return _typed(nodes, [("x", elem, [1, 4])], [("y", elem, [1, 1])], consts)


def _columns(elem, pre=None, off=0):
    """The sum as its four columns added, exact in onnxruntime's integer Add (plus `off`)."""
    dt = onnx.helper.tensor_dtype_to_np_dtype(elem)
    nodes = [helper.make_node("Split", ["a" if pre is not None else "x", "sz"], ["p0", "p1", "p2", "p3"], axis=1),
             helper.make_node("Add", ["p0", "p1"], ["s0"]), helper.make_node("Add", ["p2", "p3"], ["s1"]),
             helper.make_node("Add", ["s0", "s1"], ["s"]), helper.make_node("Add", ["s", "off"], ["y"])]
    consts = [("sz", np.int64([1, 1, 1, 1])), ("off", np.array([[off]], dt))]
    if pre is not None:
        nodes.insert(0, helper.make_node("Add", ["x", "k"], ["a"], name="pre"))
        consts.append(("k", np.array(pre, dt)))
    return _typed(nodes, [("x", elem, [1, 4])], [("y", elem, [1, 1])], consts)


def _pow(e):
    """An int64 base to a float16 exponent, which onnxruntime computes in floating point."""
    return _typed([helper.make_node("Pow", ["x", "e"], ["y"], name="pw")], [("x", I64, [1, 4])], [("y", I64, [1, 4])],
                  [("e", np.float16(e))])


_BIG = np.int32([1, 2 ** 31 - 1]).reshape(1, 2, 1, 1)
_SMALL = np.int32([1, 3]).reshape(1, 2, 1, 1)


@pytest.mark.parametrize("model, x, after, status, detail", [
    # onnxruntime's linear Resize computes integers in float32: 2**31 - 1 becomes -2**31.
    (_resize("linear"), _BIG, _TILE, "invalid", "interpolating Resize computes them in float32"),
    (_resize("linear"), _SMALL, _TILE_OFF, "failed", "int32 values differ"),
    (_resize("nearest"), _BIG, _TILE_OFF, "failed", "int32 values differ"),  # nearest copies exactly
    # Its int64 reductions go through double: 2**53 + 1 becomes 2**53.
    (_summed(I64), np.int64([[2 ** 53 + 1, 0, 0, 0]]), _columns(I64), "invalid", "computes them in double"),
    (_summed(I64), np.int64([[3, 0, 1, 2]]), _columns(I64, off=1), "failed", "int64 values differ"),
    # The model's own Add leaves int32 (2**31 - 1 + 2), where ONNX defines no value.
    (_summed(I32, 2 ** 31 - 1), np.int32([[2, 2, 2, 2]]), _columns(I32, 2 ** 31 - 1), "invalid",
     "Add pre on int32: the exact result leaves the type's range"),
    (_summed(I32, 7), np.int32([[2, 2, 2, 2]]), _columns(I32, 7, off=1), "failed", "int32 values differ"),
    # A negative power of a base past 1 is a fraction, and a fractional power of a negative
    # one no number: the kernel's cast back decides, and its broadcasts differ.
    (_pow([[-2, 1, 1, 1]]), np.int64([[-3, 2, 1, 1]]), _pow([[-2, 2, 1, 1]]), "invalid",
     "a negative exponent makes a fraction"),
    (_pow([[0.5, 1, 1, 1]]), np.int64([[-3, 2, 1, 1]]), _pow([[0.5, 2, 1, 1]]), "invalid",
     "a fractional exponent of a negative base"),
    (_pow([[2, 1, 1, 1]]), np.int64([[-3, 2, 1, 1]]), _pow([[3, 1, 1, 1]]), "failed", "int64 values differ"),
], ids=["resize-float32", "resize-small", "resize-nearest", "reduce-double", "reduce-small", "add-overflow",
        "add-in-range", "pow-negative", "pow-fraction", "pow-in-range"])
def test_integer_references_onnxruntime_rounds_or_wraps_are_no_draws(monkeypatch, model, x, after, status, detail):
    rule = next(r for r in catalog.rules() if r.key == "_p_convert_1x1_resize_to_tile")
    monkeypatch.setattr(oracle, "fuse", lambda m, key, kw, tab=None, graph=False: m if key == "__no_rule__" else after)
    out = oracle.check(Instance(model, {"x": x}, {"npu_target": "lite"}, "test"), rule, ["Resize"])
    assert out.status == status and detail in out.detail, out.detail


def _half_softmax(c):
    """x + c -> Reshape [4, 4] -> Softmax(axis 1), in float16; and the Softmax moved above."""
    consts = [("c", np.float16([c])), ("s", np.int64([4, 4]))]
    io = [("x", H, [1, 2, 2, 4])], [("y", H, [4, 4])]
    before = _typed([helper.make_node("Add", ["x", "c"], ["a"]), helper.make_node("Reshape", ["a", "s"], ["r"]),
                     helper.make_node("Softmax", ["r"], ["y"], axis=1)], *io, consts)
    after = _typed([helper.make_node("Add", ["x", "c"], ["a"]), helper.make_node("Softmax", ["a"], ["sm"], axis=3),
                    helper.make_node("Reshape", ["sm", "s"], ["y"])], *io, consts)
    return before, after


@pytest.mark.parametrize("c, new_range, status", [
    # Next to -65504 float16's spacing is 32: the Add shown as an output is rounded, its reader
    # in onnxruntime reads it unrounded, and showing every tensor makes each row uniform.
    (-65504.0, "y", "kept"),
    # Where showing them changes nothing, a new tensor's range must still cover its values.
    (1.0, "y", "kept"),
    (1.0, "narrow", "failed"),
], ids=["exposure-moves-values", "range-kept", "range-too-narrow"])
def test_table_ranges_are_checked_on_values_the_plain_run_has(monkeypatch, c, new_range, status):
    before, after = _half_softmax(c)

    def fuse(model, key, kw, tab=None, graph=False):
        if key != "__no_rule__" and tab is not None:
            tab["sm"] = dict(tab["y"], name="sm") if new_range == "y" else dict(tab["y"], name="sm", min=[0.3], max=[0.3])
        return model if key == "__no_rule__" else after
    monkeypatch.setattr(oracle, "fuse", fuse)
    rule = next(r for r in catalog.rules() if r.key == "swap_reshape_softmax")
    x = np.random.default_rng(0).standard_normal((1, 2, 2, 4)).astype(np.float16)
    out = oracle.check(Instance(before, {"x": x}, {"npu_target": "lite"}, "test"), rule, ["Reshape", "Softmax"])
    assert out.status == status and (status == "kept" or "new tensor sm holds" in out.detail), out.detail


def _expand(shape, name="ex"):
    return _model([helper.make_node("Expand", ["x", "e"], ["y"], name=name)], [("x", [1, 1, 1, 4])],
                  [("y", [1, 1, 2, 4])], [("e", np.int64(shape))])


_RANK_4 = [[[[1, 1, 2, 4]]]]


@pytest.mark.parametrize("before, after, status, detail", [
    (_expand([2, 4]), _expand([1, 1, 2, 4]), "kept", ""),
    # The checker takes a shape of rank 4; onnxruntime does too until the constant is also a
    # graph input, as the toolkit's graph lists it: a rewrite must not write one...
    (_expand([2, 4]), _expand(_RANK_4), "failed", "rewritten model invalid: Expand ex: its shape e has rank 4, not 1"),
    # ...and an instance that holds one gives its rewrites no reference.
    (_expand(_RANK_4), _expand(_RANK_4, "ex2"), "invalid", "outside its operator's definition: Expand ex: its shape"),
], ids=["rank-1", "rewrite-writes-rank-4", "instance-holds-rank-4"])
def test_an_expand_shape_is_held_to_rank_1(monkeypatch, before, after, status, detail):
    rule = next(r for r in catalog.rules() if r.key == "remove_invalid_expand")
    monkeypatch.setattr(oracle, "fuse", lambda m, key, kw, tab=None, graph=False: m if key == "__no_rule__" else after)
    inst = Instance(before, {"x": np.ones((1, 1, 1, 4), np.float32)}, {"npu_target": "lite"}, "test")
    out = oracle.check(inst, rule, ["Expand"])
    assert out.status == status and detail in out.detail, out.detail
