"""Weight ranges of quantisation-aware-trained graphs, their re-keying onto the converted
model, and the order of the converted model's inputs and outputs."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from onnx import TensorProto, helper

from tf_helpers import LazyModule, api
import vexo.api.vexo_base as vb

tf = LazyModule("tensorflow")


def fq_graph(weights=(("c1", "c1/weights_quant/FakeQuantWithMinMaxVars", 8, False),), activation=False):
    """A graph-mode GraphDef: per entry (scope, fake-quant name, bits, narrow) a weight read
    through an Identity, fake-quantised between read constants, into a Conv2D."""
    rng = np.random.default_rng(1)
    g = tf.Graph()
    with g.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 6, 6, 3], name="x")
        h = x
        for scope, fq_name, bits, narrow in weights:
            w = tf.constant(rng.standard_normal((3, 3, 3, 3)).astype(np.float32), name=f"{scope}/weights")
            src = tf.nn.relu(w, name=f"{scope}/act") if activation else tf.identity(w, name=f"{scope}/weights/read")
            lo = tf.identity(tf.constant(-2.0, name=f"{scope}/q/min"), name=f"{scope}/q/min/read")
            hi = tf.identity(tf.constant(2.5, name=f"{scope}/q/max"), name=f"{scope}/q/max/read")
            fq = tf.quantization.fake_quant_with_min_max_vars(src, lo, hi, num_bits=bits, narrow_range=narrow,
                                                              name=fq_name)
            h = tf.nn.conv2d(h, fq, 1, "SAME", name=f"{scope}/Conv2D")
        tf.nn.relu(h, name="out")
    return g.as_graph_def()


def test_ranges_are_keyed_by_tensorflow_names():
    gd = fq_graph([("c1", "c1/weights_quant/FakeQuantWithMinMaxVars", 8, False), ("c2", "c2/fq", 4, True)])
    before = gd.SerializeToString()
    is_qat, info = vb.gen_qat_conv_weight_inf(gd)
    assert is_qat
    assert info == {
        "c1/weights_quant/FakeQuantWithMinMaxVars": {"min": [-2.0], "max": [2.5], "dtype": "int8",
                                                     "narrow_range": False},
        "c2/weights/read": {"min": [-2.0], "max": [2.5], "dtype": "int4", "narrow_range": True},
    }
    assert list(info["c2/weights/read"]) == ["min", "max", "dtype", "narrow_range"]
    assert gd.SerializeToString() == before  # reading leaves the caller's graph as it was


def test_activation_fed_fake_quant_marks_the_graph_only():
    assert vb.gen_qat_conv_weight_inf(fq_graph(activation=True)) == (True, {})
    g = tf.Graph()
    with g.as_default():
        tf.nn.relu(tf.compat.v1.placeholder(tf.float32, [1, 2], name="x"), name="out")
    assert vb.gen_qat_conv_weight_inf(g.as_graph_def()) == (False, {})


def conv_model(weights, inputs=("x",), outputs=("y",)):
    nodes = [helper.make_node("Conv", ["x", w], [f"y{i}"]) for i, w in enumerate(weights)]
    vi = lambda n: helper.make_tensor_value_info(n, TensorProto.FLOAT, [1])
    return helper.make_model(helper.make_graph(nodes, "g", [vi(n) for n in inputs], [vi(n) for n in outputs]))


@pytest.mark.parametrize("weights, keys, after", [
    (["conv1/w:0"], ["conv1"], ["conv1/w:0"]),
    (["conv10/weights:0"], ["conv1", "conv10"], ["conv1", "conv10/weights:0"]),   # the longest key inside wins
    (["res_conv/w:0", "conv/w:0"], ["conv", "res_conv"], ["res_conv/w:0", "conv/w:0"]),
    (["b/w:0"], ["a", "b", "w"], ["a", "w", "b/w:0"]),                            # one length: the map's order
    (["s/w:0", "s/w:0"], ["s/w"], ["s/w:0"]),                                      # a shared weight stays put
    ([], ["k"], ["k"]),                                                            # no Conv: unchanged
])
def test_records_move_to_the_conv_weight_names(weights, keys, after):
    recs = {k: {"min": [float(i)]} for i, k in enumerate(keys)}
    info = dict(recs)
    vb.update_weight_quant_info(conv_model(weights), info)
    assert list(info) == after
    for w in weights:  # each weight holds the record of its own scope's key
        assert info[w] is recs[max((k for k in keys if k in w), key=len)]
    assert all(any(v is r for r in recs.values()) for v in info.values())  # records carried, not copied


def test_unmatched_conv_weight_is_an_error(logs):
    info = {"a": {}, "zz": {}}
    with pytest.raises(ValueError, match="The other:0 dismatch name in QAT information !"):
        vb.update_weight_quant_info(conv_model(["a/w:0", "other:0"]), info)
    assert list(info) == ["zz", "a/w:0"]  # the earlier move stays


@pytest.mark.parametrize("names, is_input, inputs, outputs", [
    (["c", "b", "a"], True, ["c", "b", "a"], ["y"]),
    (["a", "b", "c"], True, ["a", "b", "c"], ["y"]),
    (["b", "a", "a"], True, ["b", "a", "a"], ["y"]),   # a name given twice: its entry twice
    (["c", "zzz"], True, ["c"], ["y"]),                 # unnamed entries drop out
    ([], True, [], ["y"]),
    (["y"], False, ["a", "b", "c"], ["y"]),
])
def test_reorder_io(names, is_input, inputs, outputs):
    model = conv_model([], inputs=("a", "b", "c"))
    model.graph.input[1].type.tensor_type.shape.dim[0].dim_value = 7
    vb.reorder_io(model, names, is_input)
    assert [v.name for v in model.graph.input] == inputs
    assert [v.name for v in model.graph.output] == outputs
    if "b" in inputs:  # an entry moves whole, with its type
        b = next(v for v in model.graph.input if v.name == "b")
        assert b.type.tensor_type.shape.dim[0].dim_value == 7


def save(tmp_path, gd):
    path = tmp_path / "qat.pb"
    path.write_bytes(gd.SerializeToString())
    return str(path)


def test_qat_graph_imports_with_ranges_on_the_converted_weights(tmp_path, logs):
    vexo = api()
    assert vexo.load_tensorflow(save(tmp_path, fq_graph()), ["x"], [[1, 6, 6, 3]], ["out"]) == 0
    base = vexo.base
    assert base.ir.qat
    (key, rec), = base.qat_inf.items()
    conv = next(n for n in base.ir.model.graph.node if n.op_type == "Conv")
    assert key == conv.input[1] and "c1/weights_quant/FakeQuantWithMinMaxVars" in key
    assert rec == {"min": [-2.0], "max": [2.5], "dtype": "int8", "narrow_range": False}
    assert logs.cosines("pb")["out:0"] > 0.9999


def test_qat_graph_frozen_without_its_reads_imports_with_its_ranges(tmp_path, logs):
    """Freezing for inference strips the Identity reads: the weight and the range constants
    feed the fake-quantisation node directly (this failed the import on the first Conv)."""
    gd = tf.compat.v1.graph_util.remove_training_nodes(fq_graph())
    fq = next(n for n in gd.node if n.op == "FakeQuantWithMinMaxVars")
    assert list(fq.input) == ["c1/weights", "c1/q/min", "c1/q/max"]
    vexo = api()
    assert vexo.load_tensorflow(save(tmp_path, gd), ["x"], [[1, 6, 6, 3]], ["out"]) == 0
    (key, rec), = vexo.base.qat_inf.items()
    assert key == next(n for n in vexo.base.ir.model.graph.node if n.op_type == "Conv").input[1]
    assert rec == {"min": [-2.0], "max": [2.5], "dtype": "int8", "narrow_range": False}
    assert logs.cosines("pb")["out:0"] > 0.9999


def test_fake_quant_keyed_by_its_weight_input_reaches_its_conv(tmp_path, logs):
    """A fake-quantisation node named without "weights_quant" is keyed by its weight input;
    the converted weight carries that name, and each range lands on its own Conv, also where
    one node's name begins another's."""
    gd = fq_graph([("c1", "c1/weights_quant/FakeQuantWithMinMaxVars", 8, False), ("c2", "c2/fq", 8, False),
                   ("c3", "c2/fq_weights_quant", 8, False), ("c4", "c2/fq_1", 8, False)])
    for node in gd.node:
        if node.name in ("c2/q/min", "c2/q/max"):
            node.attr["value"].tensor.float_val[0] = -1.0 if node.name.endswith("min") else 1.5
    vexo = api()
    assert vexo.load_tensorflow(save(tmp_path, gd), ["x"], [[1, 6, 6, 3]], ["out"]) == 0
    graph = vexo.base.ir.model.graph
    convs = {n.name.split("/")[0]: n.input[1] for n in graph.node if n.op_type == "Conv"}
    info = vexo.base.qat_inf
    assert set(info) == set(convs.values())
    assert "c2/weights/read" in convs["c2"] and "c4/weights/read" in convs["c4"]
    assert "c2/fq_weights_quant" in convs["c3"]
    ranges = {scope: (info[w]["min"], info[w]["max"]) for scope, w in convs.items()}
    assert ranges == {"c1": ([-2.0], [2.5]), "c2": ([-1.0], [1.5]), "c3": ([-2.0], [2.5]), "c4": ([-2.0], [2.5])}
    assert logs.cosines("pb")["out:0"] > 0.9999


def test_scope_ending_with_another_scope_keeps_its_own_range(tmp_path, logs):
    """"conv"'s key lies inside "res_conv"'s weight too; res_conv's Conv comes first."""
    rng = np.random.default_rng(3)
    g = tf.Graph()
    with g.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 6, 6, 3], name="x")
        fq = {}
        for k, scope in enumerate(["conv", "res_conv"]):
            w = tf.identity(tf.constant(rng.standard_normal((3, 3, 3, 3)).astype(np.float32), name=f"{scope}/weights"),
                            name=f"{scope}/weights/read")
            lo = tf.identity(tf.constant(-1.0 - k, name=f"{scope}/q/min"), name=f"{scope}/q/min/read")
            hi = tf.identity(tf.constant(1.0 + k, name=f"{scope}/q/max"), name=f"{scope}/q/max/read")
            fq[scope] = tf.quantization.fake_quant_with_min_max_vars(
                w, lo, hi, name=f"{scope}/weights_quant/FakeQuantWithMinMaxVars")
        h = tf.nn.conv2d(x, fq["res_conv"], 1, "SAME", name="res_conv/Conv2D")
        tf.nn.relu(tf.nn.conv2d(h, fq["conv"], 1, "SAME", name="conv/Conv2D"), name="out")
    vexo = api()
    assert vexo.load_tensorflow(save(tmp_path, g.as_graph_def()), ["x"], [[1, 6, 6, 3]], ["out"]) == 0
    convs = {n.name.split("/")[0]: n.input[1] for n in vexo.base.ir.model.graph.node if n.op_type == "Conv"}
    info = vexo.base.qat_inf
    assert set(info) == set(convs.values())
    assert {s: (info[w]["min"], info[w]["max"]) for s, w in convs.items()} == {"conv": ([-1.0], [1.0]),
                                                                             "res_conv": ([-2.0], [2.0])}


def layout_graph(kind):
    """A fake-quantised weight that reaches its convolution through a layout change: the
    kernel of a depthwise convolution, or one weight read by two Conv2Ds."""
    rng = np.random.default_rng(2)
    g = tf.Graph()
    with g.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 6, 6, 3], name="x")
        shape = (3, 3, 3, 1) if kind == "depthwise" else (3, 3, 3, 3)
        w = tf.identity(tf.constant(rng.standard_normal(shape).astype(np.float32), name="d1/weights"),
                        name="d1/weights/read")
        lo = tf.identity(tf.constant(-2.0, name="d1/q/min"), name="d1/q/min/read")
        hi = tf.identity(tf.constant(2.5, name="d1/q/max"), name="d1/q/max/read")
        fq = tf.quantization.fake_quant_with_min_max_vars(w, lo, hi, name="d1/weights_quant/FakeQuantWithMinMaxVars")
        if kind == "depthwise":
            h = tf.nn.depthwise_conv2d(x, fq, [1, 1, 1, 1], "SAME", name="d1/depthwise")
        else:
            h = tf.nn.conv2d(tf.nn.conv2d(x, fq, 1, "SAME", name="c1/Conv2D"), fq, 1, "SAME", name="c2/Conv2D")
        tf.nn.relu(h, name="out")
    return g.as_graph_def()


@pytest.mark.parametrize("kind", ["depthwise", "shared"])
def test_fake_quantised_weight_behind_a_layout_change_reaches_its_conv(tmp_path, logs, kind):
    vexo = api()
    assert vexo.load_tensorflow(save(tmp_path, layout_graph(kind)), ["x"], [[1, 6, 6, 3]], ["out"]) == 0
    weights = {n.input[1] for n in vexo.base.ir.model.graph.node if n.op_type == "Conv"}
    info = vexo.base.qat_inf
    assert set(info) == weights
    assert all(k.startswith("d1/weights_quant/FakeQuantWithMinMaxVars") for k in info)
    assert [(r["min"], r["max"]) for r in info.values()] == [([-2.0], [2.5])] * len(info)
    assert logs.cosines("pb")["out:0"] > 0.9999


def test_range_held_as_tensor_content_reads_as_empty_where_freed_memory_is_poisoned(tmp_path):
    """The graph's messages read where a freed object crashes at once: a range constant whose
    value sits in the raw tensor content has no listed values, and the import goes on."""
    gd = fq_graph([("c1", "c1/weights_quant/FakeQuantWithMinMaxVars", 8, False),
                   ("c2", "c2/weights_quant/FakeQuantWithMinMaxVars", 8, False)])
    for node in gd.node:
        if node.op == "Const" and node.name in ("c2/q/min", "c2/q/max"):
            t = node.attr["value"].tensor
            value = t.float_val[0]
            del t.float_val[:]
            t.tensor_content = np.float32(value).tobytes()
    path = save(tmp_path, gd)
    script = tmp_path / "load.py"
    script.write_text(textwrap.dedent("""
        import importlib.metadata, sys
        importlib.metadata.version = lambda name: "1.2.3"
        from vexo.api.vexo_api import VEXO

        api = VEXO()
        api.config(target_platform="sx900")
        assert api.load_tensorflow(sys.argv[1], ["x"], [[1, 6, 6, 3]], ["out"]) == 0
        print(sorted((k.split("/")[0], v["min"], v["max"]) for k, v in api.base.qat_inf.items()))
    """))
    env = dict(os.environ, PYTHONMALLOC="debug", TF_CPP_MIN_LOG_LEVEL="3",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(script), path], capture_output=True, text=True, env=env,
                         cwd=tmp_path, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip().splitlines()[-1] == str([("c1", [-2.0], [2.5]), ("c2", [], [])])


@pytest.mark.parametrize("gd, message", [
    (lambda: fq_graph(activation=True), "dismatch name in QAT information !"),
    # The converter has no ONNX form for a narrow-range fake quantisation.
    (lambda: fq_graph([("c1", "c1/weights_quant/FakeQuantWithMinMaxVars", 8, True)]),
     "The TensorFlow operations ['FakeQuantWithMinMaxVars'] could not be converted to ONNX!"),
])
def test_qat_graph_that_cannot_be_carried_over_fails_the_import(tmp_path, logs, gd, message):
    vexo = api()
    assert vexo.load_tensorflow(save(tmp_path, gd()), ["x"], [[1, 6, 6, 3]], ["out"]) == -1
    assert any(message in e for e in logs.errors)
