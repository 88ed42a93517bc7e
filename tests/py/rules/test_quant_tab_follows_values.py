"""The quantisation table across a rewrite: a tensor whose values the rule did not change
keeps its calibrated range, and a tensor the rule gave new values gets a range that covers
them, or none. Each model is calibrated on its own inputs, the rule runs with that table,
and every tensor of the rewritten graph is run again to compare."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds
from rule_case import fuse
from test_reduce_attention_rules import attention, with_bias
from test_reduce_stack_rules import math, split_concat

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from rule_fuzz import oracle  # noqa: E402 - runs the toolkit's float converters too


def f32(name, v):
    return init(name, np.array(v, np.float32))


def i64(name, v):
    return init(name, np.array(v, np.int64))


def node(op, ins, outs, **kw):
    return helper.make_node(op, ins, outs, name=outs[0] + "_n", **kw)


SCALE = [0.4, -0.1, 0.25]  # shrinks the Mul's output well inside its input's range
C3 = np.array(SCALE, np.float32).reshape(1, 3, 1)


def split_mul_gather():
    """Split -> s -> Mul -> t -> Gather: the Gather rises to write t from s."""
    nodes = [node("Split", ["x"], ["s", "s2"], axis=1), node("Mul", ["s", "c"], ["t"]),
             node("Gather", ["t", "idx"], ["y"], axis=1), node("Relu", ["s2"], ["z"])]
    return make_model(nodes, [("x", [1, 6, 4])], [("y", None), ("z", None)],
                      [f32("c", C3), i64("idx", [2, 0, 1])], opset=11)


def gather_mul():
    """Relu -> d -> Gather -> t -> Mul: the Gather sinks and t is the Mul's output on d."""
    nodes = [node("Relu", ["x"], ["d"]), node("Gather", ["d", "idx"], ["t"], axis=1), node("Mul", ["t", "c"], ["y"])]
    return make_model(nodes, [("x", [1, 3, 4])], [("y", None)], [f32("c", C3), i64("idx", [2, 0, 1])])


def layout_then_mul(op):
    """Relu -> d -> Transpose/Reshape -> t -> Mul -> y."""
    lay = node("Transpose", ["d"], ["t"], perm=[0, 2, 1]) if op == "Transpose" else node("Reshape", ["d", "sh"], ["t"])
    inits = [f32("c", C3.reshape(1, 1, 3))]
    if op == "Reshape":
        inits.append(i64("sh", [1, 4, 3]))
    nodes = [node("Relu", ["x"], ["d"]), lay, node("Mul", ["t", "c"], ["y"])]
    return make_model(nodes, [("x", [1, 3, 4])], [("y", None)], inits)


def slice_reshape():
    """Reshape -> a -> Slice -> b -> Reshape -> y: the Slice sinks, and the tensor between the
    merged Reshapes and the Slice holds every value of a, not only the Slice's."""
    nodes = [node("Reshape", ["x", "s1"], ["a"]), node("Slice", ["a", "st", "en", "ax"], ["b"]),
             node("Reshape", ["b", "s2"], ["y"])]
    return make_model(nodes, [("x", [2, 3, 8])], [("y", None)],
                      [i64("s1", [6, 8]), i64("s2", [2, 3, 2]), i64("st", [1]), i64("en", [3]), i64("ax", [1])])


def gather_subset_then(op):
    """Relu -> d -> Gather (two rows of three) -> t -> Add/Mul(t, c) -> y: were the element-wise
    node to rise above the Gather, t would hold all three rows, beyond any range known."""
    nodes = [node("Relu", ["x"], ["d"]), node("Gather", ["d", "idx"], ["t"], axis=1), node(op, ["t", "c"], ["y"])]
    return make_model(nodes, [("x", [1, 3, 4])], [("y", None)], [f32("c", [[[3.0, -2.0, 0.5, 4.0]]]), i64("idx", [1, 0])])


def split_math_concat_unsorted():
    """Split -> pieces [-> Add] -> Concat in another order: the pieces come after the Add."""
    model = split_concat(math("Add", [[0.5], None, [1.5]]))
    concat = model.graph.node[-1]
    ins = list(concat.input)
    del concat.input[:]
    concat.input.extend([ins[2], ins[0], ins[1]])
    return model


CASES = [
    ("swap_mul_gather", split_mul_gather),
    ("swap_gather_mul", gather_mul),
    ("swap_transpose_mul", lambda: layout_then_mul("Transpose")),
    ("swap_reshape_mul", lambda: layout_then_mul("Reshape")),
    ("swap_slice_reshape", slice_reshape),
    ("merge_inner_math_op_between_split_concat", split_math_concat_unsorted),
    # The scale and the bias move behind the head Transpose.
    ("fuse_multihead_attention_reshape_to_gather_split",
     lambda: with_bias(attention(), np.array(0.25, np.float32))),
]


def all_values(model, feeds):
    """Every tensor the graph computes, by name, on `feeds`."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    have = {o.name for o in m.graph.output}
    for n in m.graph.node:
        for o in n.output:
            if o and o not in have:
                m.graph.output.append(helper.make_empty_tensor_value_info(o))
                have.add(o)
    names = [o.name for o in m.graph.output]
    values = dict(zip(names, oracle.run(m, feeds)))
    values.update(feeds)
    return values


def calibrated(values):
    return {n: dict(name=n, dtype="int8", qtype="asym", qmethod="layer", min=[float(v.min())], max=[float(v.max())],
                    scale=[float(v.max() - v.min()) / 255 or 1.0], zero_point=[0]) for n, v in values.items()}


@pytest.mark.parametrize("key,build", CASES, ids=[k for k, _ in CASES])
def test_ranges_follow_the_values(key, build):
    model = onnx.shape_inference.infer_shapes(build())
    feeds = random_feeds(model, seed=3)
    before = all_values(model, feeds)
    tab = calibrated(before)
    ir, tab = fuse(model, [key], quant_tab=tab)
    after_model = ir.model
    assert [n.op_type for n in after_model.graph.node] != [n.op_type for n in model.graph.node], "the rule did not fire"
    after = all_values(after_model, feeds)
    consts = {t.name for t in after_model.graph.initializer}
    for name, v in after.items():
        rec = tab.get(name)
        if name in consts or rec is None or not rec.get("min"):
            continue
        lo, hi = rec["min"][0], rec["max"][0]
        old = before.get(name)
        if old is not None and old.shape == v.shape and np.array_equal(old, v):
            assert (lo, hi) == (tab_min_max(before, name)), f"{name}: its values kept, its range changed"
        else:
            assert lo <= float(v.min()) + 1e-6 and hi >= float(v.max()) - 1e-6, \
                f"{name}: range [{lo}, {hi}] does not cover its new values [{v.min()}, {v.max()}]"


def conv_matmul_scale(s):
    """Sigmoid -> Conv -> Relu -> MatMul -> Mul(s) -> Relu: the fold gives every tensor from the
    Conv on s times its values."""
    rng = np.random.default_rng(4)
    nodes = [node("Sigmoid", ["x"], ["a"]), node("Conv", ["a", "w", "b"], ["c"]), node("Relu", ["c"], ["r"]), node("MatMul", ["r", "m"], ["t"]),
             node("Mul", ["t", "s"], ["u"]), node("Relu", ["u"], ["y"])]
    inits = [f32("w", rng.standard_normal((2, 3, 1, 1))), f32("b", [0.5, -0.5]), f32("m", rng.standard_normal((4, 4))),
             f32("s", s)]
    return make_model(nodes, [("x", [1, 3, 4, 4])], [("y", None)], inits)


# Rules that may decline on a calibrated table rather than leave a range short of the values.
COVER = [
    ("swap_gather_mul", lambda: gather_subset_then("Mul")),
    ("swap_gather_add", lambda: gather_subset_then("Add")),
    ("cross_matmul_fuse_const_mul_into_conv", lambda: conv_matmul_scale(3.0)),
    ("cross_matmul_fuse_const_mul_into_conv", lambda: conv_matmul_scale(0.25)),
]


@pytest.mark.parametrize("key,build", COVER, ids=[k for k, _ in COVER])
def test_ranges_cover_the_values(key, build):
    model = onnx.shape_inference.infer_shapes(build())
    feeds = random_feeds(model, seed=3)
    float_ir, _ = fuse(model, [key])
    assert [n.op_type for n in float_ir.model.graph.node] != [n.op_type for n in model.graph.node]
    tab = calibrated(all_values(model, feeds))
    ir, tab = fuse(model, [key], quant_tab=tab)
    after = all_values(ir.model, feeds)
    for name, v in after.items():
        rec = tab.get(name)
        if rec is None or not rec.get("min"):
            continue
        assert rec["min"][0] <= float(v.min()) + 1e-6 and rec["max"][0] >= float(v.max()) - 1e-6, name


def tab_min_max(values, name):
    return float(values[name].min()), float(values[name].max())


# ---- per-channel records of constants laid out anew

def _mesh(c_shape):
    from test_reduce_mesh_rules import mesh_model
    model = mesh_model()
    c = next(t for t in model.graph.initializer if t.name == "c")
    c.CopyFrom(f32("c", np.random.default_rng(1).standard_normal(c_shape)))
    return model


def _reshape_around_concat():
    from test_reduce_axis_op_reshape_rules import concat_model
    const = np.random.default_rng(2).standard_normal((1, 8, 1024)).astype(np.float32)
    return concat_model(shapes=((1, 64, 32, 32),), targets=((1, 64, 1024),), back=(1, 72, 32, 32), const=const)


def _reshape_behind_concat():
    from test_reduce_reshape_concat_split_rules import concat_then_reshape
    const = np.random.default_rng(3).standard_normal((1, 3, 4, 1)).astype(np.float32)
    return concat_then_reshape([[1, 2, 4]], [[1, 2, 4, 1]], 1, [1, 1, 5, 4], const=const)


def _after_concat_key():
    from vexo.api import fuse_rules
    from vexo.api.rules import reduce
    proc = reduce._p_remove_reshape_after_concat
    fuse_rules.fuse_rules[proc.key] = {"ops": ["Concat", "Reshape"], "proc": proc}
    return proc.key


# (keys, model, reader of the constant, axis of the lists, whether the lists still line up)
LAYOUTS = {
    "mesh-transposed": (["reduce_tp_in_mesh_forward"], lambda: _mesh((1, 1, 6, 8)), "add", 3, False),
    "mesh-one-long-axis": (["reduce_tp_in_mesh_forward"], lambda: _mesh((1, 1, 1, 8)), "add", 3, True),
    "reshape-around-concat": (["reduce_reshape_op_around_concat"], _reshape_around_concat, "cat", 2, False),
    "reshape-behind-concat": (None, _reshape_behind_concat, "cat", 2, False),
}


@pytest.mark.parametrize("case", LAYOUTS, ids=list(LAYOUTS))
def test_per_channel_record_of_a_constant_laid_out_anew(case, monkeypatch):
    from vexo.api import fuse_rules
    monkeypatch.setattr(fuse_rules, "fuse_rules", dict(fuse_rules.fuse_rules))
    keys, build, reader, axis, lines_up = LAYOUTS[case]
    keys = keys or [_after_concat_key()]
    model = build()
    c = next(onnx.numpy_helper.to_array(t) for t in model.graph.initializer if t.name == "c")
    others = tuple(a for a in range(c.ndim) if a != axis)
    rec = {"name": "c", "dtype": "int8", "qtype": "asym", "qmethod": "channel", "scale": [], "zero_point": [],
           "min": [float(v) for v in c.min(axis=others)], "max": [float(v) for v in c.max(axis=others)]}
    ir, tab = fuse(model, keys, quant_tab={"c": dict(rec)})
    node_c = next(n for n in ir.model.graph.node if n.name == reader)
    name = next(i for i in node_c.input if i == "c" or i.startswith("c_"))
    new_c = next(onnx.numpy_helper.to_array(t) for t in ir.model.graph.initializer if t.name == name)
    assert new_c.shape != c.shape  # the rule did lay the constant out anew
    if lines_up:
        assert tab[name]["min"] == rec["min"] and tab[name]["max"] == rec["max"]
    else:
        # the old lists would give the channels of the new layout ranges that are not theirs
        assert name not in tab or len(tab[name]["min"]) <= 1
