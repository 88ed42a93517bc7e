"""optimize_onnx: an annotated ONNX model turned into a table without calibration, passed
through the correction and fusion passes, annotated again and compiled beside the path."""
import copy
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from build_models import SHAPE, FakeCompiler, loaded_api, write_dataset
from vexo.api import quantizer
from vexo.api.vexo_api import VEXO


def annotations(model):
    inits = {t.name: t for t in model.graph.initializer}
    out = {}
    for a in model.graph.quantization_annotation:
        out[a.tensor_name] = {kv.key: numpy_helper.to_array(inits[kv.value]).ravel().tolist()
                              if kv.key in ("scale", "zero_point") else kv.value
                              for kv in a.quant_parameter_tensor_names if kv.key not in ("min", "max")}
    return out


def configured(**options):
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], **options) == 0
    return api


@pytest.fixture
def annotated(tmp_path_factory, logs):
    """A Conv-BN-Relu model annotated by our own build's writer, as handed to the compiler
    (built inside the test's log capture, which puts the logger back afterwards)."""
    d = str(tmp_path_factory.mktemp("annotated"))
    api = loaded_api(d)
    dataset, samples = write_dataset(os.path.join(d, "data"))
    assert api.build(dataset=dataset) == 0
    ir, _ = api.base._build_vexo.calls[0]
    path = os.path.join(d, "a.onnx")
    onnx.save(ir.model, path)
    return path, ir.model


def test_our_own_annotations_come_back_equal_and_the_model_file_lands_beside_the_path(annotated, tmp_path, logs):
    path, model = annotated
    api = configured()
    out = tmp_path / "out" / "m.onnx"
    out.parent.mkdir()
    assert api.optimize_onnx(path, str(out)) == 0
    assert (tmp_path / "out" / "m.vexo").stat().st_size > 0
    assert not out.exists() and not os.path.exists(api.base.check_vexo_path)
    before, after = annotations(model), annotations(api.base.ir.model)
    assert set(after) == set(before)
    for name, entry in before.items():
        got = after[name]
        assert {k: v for k, v in got.items() if k != "scale"} == {k: v for k, v in entry.items() if k != "scale"}
        np.testing.assert_allclose(got["scale"], entry["scale"], rtol=1e-6)
    assert api.base.ir.qat is True


def test_a_bias_whose_input_is_left_unannotated_becomes_a_float_bias(annotated, tmp_path, logs):
    # The Conv's input runs in float, its bias keeps an annotation of its own.
    _, model = annotated
    model = copy.deepcopy(model)
    (conv,) = [n for n in model.graph.node if n.op_type == "Conv"]
    kept = [a for a in model.graph.quantization_annotation if a.tensor_name != conv.input[0]]
    del model.graph.quantization_annotation[:]
    model.graph.quantization_annotation.extend(kept)
    path = str(tmp_path / "partial.onnx")
    onnx.save(model, path)
    api = configured()
    assert api.optimize_onnx(path, str(tmp_path / "o.onnx")) == 0
    dtypes = {a.tensor_name: {kv.key: kv.value for kv in a.quant_parameter_tensor_names}.get("dtype")
              for a in api.base.ir.model.graph.quantization_annotation}
    assert dtypes[conv.input[2]] == "float32" and dtypes[conv.output[0]] == "int8"
    assert not logs.errors


def test_a_second_call_replaces_the_graph_and_writes_a_new_model_file(annotated, tmp_path, logs):
    path, _ = annotated
    api = configured()
    assert api.optimize_onnx(path, str(tmp_path / "one.onnx")) == 0
    first = api.base.ir
    assert api.optimize_onnx(path, str(tmp_path / "two"), passes_enable=[]) == 0
    assert api.base.ir is not first and (tmp_path / "two.vexo").exists() and (tmp_path / "one.vexo").exists()


def test_default_path_replaces_every_onnx_in_the_model_path(annotated, tmp_path, logs):
    folder = tmp_path / "a.onnx.d"
    folder.mkdir()
    (tmp_path / "a_optimized.onnx.d").mkdir()
    path = str(folder / "m.onnx")
    onnx.save(annotated[1], path)
    assert configured().optimize_onnx(path, "") == 0
    want = str(tmp_path / "a_optimized.onnx.d" / "m_optimized.onnx")
    assert f"Default optimized_path is '{want}'" in logs.infos
    assert (tmp_path / "a_optimized.onnx.d" / "m_optimized.vexo").exists()


@pytest.mark.parametrize("model, inputs_for_dump, message", [
    ("missing.onnx", None, "Model file {d}/missing.onnx not found!"),
    ("M.ONNX", None, "The extension of [M.ONNX] is not '.onnx', please check if the model is correct!"),
    ("m.onnx", [], "The 'inputs_for_dump' should be a list,  e.g. ['./input0.npy', './input1.npy']!"),
    ("m.onnx", ("x.npy",), "The 'inputs_for_dump' should be a list,  e.g. ['./input0.npy', './input1.npy']!"),
])
def test_argument_errors(tmp_path, logs, model, inputs_for_dump, message):
    for name in ("M.ONNX", "m.onnx"):
        (tmp_path / name).write_bytes(b"")
    api = configured()
    with pytest.raises(ValueError):
        api.optimize_onnx(str(tmp_path / model), str(tmp_path / "o.onnx"), inputs_for_dump=inputs_for_dump)
    assert message.format(d=tmp_path) in logs.errors[0]
    assert api.base.ir is None


def test_an_output_path_with_a_null_character_is_refused_before_any_work(annotated, tmp_path, logs):
    path, _ = annotated
    api = configured()
    with pytest.raises(ValueError, match="embedded null byte"):
        api.optimize_onnx(path, str(tmp_path / "m\0.onnx"))
    assert os.listdir(tmp_path) == [] and api.base.ir is None


# ------------------------------------------------------------------ annotation import

def relu_model(anns, consts, extra_nodes=()):
    """x -> Relu -> y (plus extra nodes), with annotation pairs given per tensor and the named
    constants as initializers declared as inputs, named as our writer names them (the graph's
    clean-up keeps such constants although no node reads them)."""
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="relu"), *extra_nodes]
    for n in nodes:
        n.doc_string = "readable block"
    inits = [numpy_helper.from_array(np.asarray(v, np.float32 if isinstance(v[0], float) else np.int32), k)
             for k, v in consts.items()]
    decl = [helper.make_tensor_value_info(t.name, t.data_type, list(t.dims)) for t in inits]
    graph = helper.make_graph(nodes, "relu",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4]), *decl],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])], inits)
    for tensor, pairs in anns.items():
        a = graph.quantization_annotation.add()
        a.tensor_name = tensor
        for k, v in pairs.items():
            kv = a.quant_parameter_tensor_names.add()
            kv.key, kv.value = k, v
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def q(tensor):
    """The scale and zero-point pairs of a tensor, naming constants as our writer does."""
    return {"scale": f"{tensor}_quant_scale", "zero_point": f"{tensor}_quant_zero_point"}


def run_import(tmp_path, monkeypatch, model, **options):
    """optimize_onnx with the compile stood in for; the QAT record as the quantiser got it."""
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    api = configured(**options)
    seen = {}
    real = quantizer.Quantizer

    class Spy(real):
        def load_qat_inf(self, qat_inf, inputs_meta):
            seen["qat_inf"] = copy.deepcopy(qat_inf)
            return super().load_qat_inf(qat_inf, inputs_meta)
    monkeypatch.setattr(quantizer, "Quantizer", Spy)

    def compiler(ir, quant_tab):
        seen["tab"] = quant_tab
        with open(api.base.check_vexo_path, "wb") as f:
            f.write(b"model")
        return 0
    api.base._build_vexo = compiler
    assert api.optimize_onnx(path, str(tmp_path / "o.onnx")) == 0
    return api, seen["qat_inf"]


def test_ranges_of_integer_entries_follow_from_scale_and_zero_point(tmp_path, logs, monkeypatch):
    model = relu_model(
        {"x": {**q("x"), "min": "x_quant_min", "max": "x_quant_max", "dtype": "int8", "qmethod": "layer"},
         "y": {**q("y"), "dtype": "int8", "qtype": "sym", "qmethod": "layer"}},
        {"x_quant_scale": [0.5], "x_quant_zero_point": [0], "x_quant_min": [-1.0], "x_quant_max": [1.0],
         "y_quant_scale": [1.0], "y_quant_zero_point": [0]})
    api, qat = run_import(tmp_path, monkeypatch, model)
    assert (qat["x"]["min"], qat["x"]["max"]) == ([-64.0], [63.5])
    assert (qat["y"]["min"], qat["y"]["max"]) == ([-127.0], [127.0])
    assert api.base.quantizer.param["dtype_a"] == "int8" and api.base.quantizer.param["dtype_w"] == "float16"
    g = api.base.ir.model.graph
    # the annotations written back are the finished table's, not the ones read
    assert {a.tensor_name for a in g.quantization_annotation} == {"x", "y"}


@pytest.mark.parametrize("declared", [True, False], ids=["declared", "initializers_only"])
def test_annotation_constants_of_another_writers_names_are_read(tmp_path, logs, monkeypatch, declared):
    # The graph's creation keeps only unread constants named by our writer's suffixes.
    model = relu_model({"x": {"scale": "sx", "zero_point": "zx", "dtype": "int8"},
                        "y": {"scale": "sy", "zero_point": "zy", "dtype": "int8", "qtype": "sym"}},
                       {"sx": [0.5], "zx": [0], "sy": [1.0], "zy": [0]})
    if not declared:
        del model.graph.input[1:]
    api, qat = run_import(tmp_path, monkeypatch, model)
    assert not [w for w in logs.warnings if "is not existed" in w]
    assert (qat["x"]["scale"], qat["x"]["min"], qat["x"]["max"]) == ([0.5], [-64.0], [63.5])
    assert (qat["y"]["min"], qat["y"]["max"]) == ([-127.0], [127.0])
    g = api.base.ir.model.graph
    assert {t.name for t in g.initializer}.isdisjoint({"sx", "zx", "sy", "zy"})


def test_shared_and_missing_constants_and_annotations_not_taken(tmp_path, logs, monkeypatch):
    model = relu_model(
        {"x": {"scale": "s_quant_scale", "zero_point": "z_quant_zero_point", "dtype": "int8", "qmethod": "layer"},
         # one scale shared with x: y's parameters are not lost
         "y": {"scale": "s_quant_scale", "zero_point": "z_quant_zero_point", "dtype": "int8", "qmethod": "layer"},
         "relu_extra": {"scale": "nowhere", "zero_point": "z2_quant_zero_point", "dtype": "int8"}},
        {"s_quant_scale": [0.5], "z_quant_zero_point": [0], "z2_quant_zero_point": [0]})
    api, qat = run_import(tmp_path, monkeypatch, model)
    assert "quantization_anotation value: nowhere is not existed, please onnx model is valid!" in " ".join(
        logs.warnings)
    assert list(qat) == ["x", "y"] and qat["y"]["scale"] == [0.5] and qat["y"]["min"] == [-64.0]
    # the annotation left in the model names constants it no longer has: the compile refuses it by a code alone
    assert ("The quantization annotation of 'relu_extra' lacks a scale or a zero point and is not taken: it stays "
            "in the model, naming 'nowhere', 'z2_quant_zero_point', which the model does not hold!") in logs.warnings
    left = {t.name for t in api.base.ir.model.graph.initializer}
    assert left.isdisjoint({"s_quant_scale", "z_quant_zero_point", "z2_quant_zero_point"})


def test_an_annotation_constant_that_a_node_also_reads_stays_in_the_graph(tmp_path, logs, monkeypatch):
    # y's scale constant is Mul's operand too: its value is taken and the Mul keeps it.
    mul = helper.make_node("Mul", ["y", "y_quant_scale"], ["z"], name="mul")
    model = relu_model({"x": {**q("x"), "dtype": "int8"}, "y": {**q("y"), "dtype": "int8"}},
                       {"x_quant_scale": [0.5], "x_quant_zero_point": [0], "y_quant_scale": [0.25],
                        "y_quant_zero_point": [0]}, [mul])
    model.graph.output.append(helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 3, 4, 4]))
    onnx.checker.check_model(model, full_check=True)
    api, qat = run_import(tmp_path, monkeypatch, model)
    assert qat["y"]["scale"] == [0.25]
    g = api.base.ir.model
    onnx.checker.check_model(g, full_check=True)
    inits = {t.name: numpy_helper.to_array(t).ravel().tolist() for t in g.graph.initializer}
    mul = next(n for n in g.graph.node if n.op_type == "Mul")
    assert mul.input[1] == "y_quant_scale" and inits["y_quant_scale"] == [0.25]


def test_an_annotation_of_a_name_holding_a_nul_keeps_its_entry(tmp_path, logs, monkeypatch):
    # The whole name is the key: one ended at the NUL would name no tensor of the model, and
    # the tensor would quietly lose its annotated parameters.
    z = "z\0b"
    sig = helper.make_node("Sigmoid", ["y"], [z], name="sig")
    model = relu_model({"x": {**q("x"), "dtype": "int8"}, "y": {**q("y"), "dtype": "int8"},
                        z: {"scale": "z_s", "zero_point": "z_z", "dtype": "int8", "qmethod": "layer"}},
                       {"x_quant_scale": [0.5], "x_quant_zero_point": [0], "y_quant_scale": [0.5],
                        "y_quant_zero_point": [0], "z_s": [0.25], "z_z": [0]}, [sig])
    model.graph.output.append(helper.make_tensor_value_info(z, TensorProto.FLOAT, [1, 3, 4, 4]))
    _, qat = run_import(tmp_path, monkeypatch, model)
    assert sorted(qat) == ["x", "y", z]
    assert (qat[z]["scale"], qat[z]["min"], qat[z]["max"]) == ([0.25], [-32.0], [31.75])


def scaled(scale):
    return relu_model({"x": {**q("x"), "dtype": "int8", "qmethod": "layer"},
                       "y": {**q("y"), "dtype": "int8", "qmethod": "layer"}},
                      {"x_quant_scale": [0.5, scale], "x_quant_zero_point": [0, 0], "y_quant_scale": [0.05],
                       "y_quant_zero_point": [0]})


@pytest.mark.parametrize("scale, kind", [(0.0, "not positive"), (float("nan"), "not a finite number"),
                                         (float("inf"), "not a finite number")])
def test_a_scale_without_a_range_is_named_by_its_tensor(tmp_path, logs, monkeypatch, scale, kind):
    message = f"The quantization annotation of 'x' holds the scale {scale!r}, which is {kind}"
    if kind == "not positive":
        run_import(tmp_path, monkeypatch, scaled(scale))
        assert [w for w in logs.warnings if "quantization annotation" in w] == [
            message + ": its range is replaced by the default range!"]
    else:
        api = configured()
        onnx.save(scaled(scale), str(tmp_path / "m.onnx"))
        with pytest.raises(ValueError, match=message.replace("(", r"\(")):
            api.optimize_onnx(str(tmp_path / "m.onnx"), str(tmp_path / "o.onnx"))
        assert not (tmp_path / "o.vexo").exists()


@pytest.mark.parametrize("qtype, zero_point, lo, hi", [
    (None, 3, (127 - 3) * -0.5, (-128 - 3) * -0.5),
    ("sym", 3, (127 - 3) * -0.5, (-127 - 3) * -0.5),
])
def test_a_negative_scale_stands_for_the_values_of_its_mirrored_codes(tmp_path, logs, monkeypatch, qtype, zero_point,
                                                                       lo, hi):
    # It gave a reversed range, which the table replaced by the default one.
    model = relu_model({"x": {**q("x"), "dtype": "int8", "qmethod": "channel", **({"qtype": qtype} if qtype else {})},
                        "y": {**q("y"), "dtype": "int8", "qmethod": "layer"}},
                       {"x_quant_scale": [0.25, -0.5], "x_quant_zero_point": [0, zero_point], "y_quant_scale": [0.05],
                        "y_quant_zero_point": [0]})
    _, qat = run_import(tmp_path, monkeypatch, model)
    assert qat["x"]["scale"] == [0.25, 0.5]
    assert (qat["x"]["min"][1], qat["x"]["max"][1]) == (lo, hi)
    assert qat["x"]["min"][0] == (-127 if qtype else -128) * 0.25
    assert not [w for w in logs.warnings if "quantization annotation" in w]


def conv_model(w, w_pairs, w_consts):
    """x -> Conv(w) -> y, x and y annotated per tensor, w with the given pairs and constants."""
    model = relu_model({"x": {**q("x"), "dtype": "int8"}, "y": {**q("y"), "dtype": "int8"}, "w": w_pairs},
                       {"x_quant_scale": [0.05], "x_quant_zero_point": [0], "y_quant_scale": [0.05],
                        "y_quant_zero_point": [0], **w_consts})
    g = model.graph
    g.node[0].CopyFrom(helper.make_node("Conv", ["x", "w"], ["y"], name="conv", pads=[1, 1, 1, 1]))
    g.initializer.append(numpy_helper.from_array(w, "w"))
    return model


W3 = np.random.default_rng(0).standard_normal((3, 3, 3, 3)).astype(np.float32)


@pytest.mark.parametrize("w, w_pairs, w_consts, message", [
    # the weight's third channel took a scale from past the end, silently
    (W3, {**q("w"), "dtype": "int8", "qmethod": "channel"},
     {"w_quant_scale": [0.01, 0.02], "w_quant_zero_point": [0, 0]},
     "The quantization annotation of 'w' holds 2 scales, but node 'conv' needs 3 for it (qmethod 'channel')!"),
    # codes held as int8 were never restored; compute_param stopped on a bare KeyError: 'w'
    (np.round(W3 * 30).astype(np.int8), {**q("w"), "dtype": "int8", "qcoeff": "1"},
     {"w_quant_scale": [0.03], "w_quant_zero_point": [0]},
     "The quantization annotation of 'w' marks it as integer codes (qcoeff '1'), but its constant is of type int8: "
     "codes are read from a float32 constant!"),
], ids=["channel-count", "int8-codes"])
def test_a_weight_annotation_that_does_not_fit_its_constant_is_named(tmp_path, logs, w, w_pairs, w_consts, message):
    onnx.save(conv_model(w, w_pairs, w_consts), str(tmp_path / "m.onnx"))
    with pytest.raises(ValueError, match=re.escape(message)):
        configured().optimize_onnx(str(tmp_path / "m.onnx"), str(tmp_path / "o.onnx"))
    assert sorted(os.listdir(tmp_path)) == ["m.onnx"]


@pytest.mark.parametrize("y_pairs, y_consts, message", [
    # the quantiser stopped on a bare KeyError: 'dtype'
    ({}, {}, "The quantization annotation of 'y' has no 'dtype'!"),
    # the range computation named the two lengths only
    ({"dtype": "int8"}, {"y_quant_scale": [0.25, 0.5, 0.125]},
     "The quantization annotation of 'y' holds 3 scales and 1 zero points!"),
])
def test_an_unusable_annotation_is_named_by_its_tensor(tmp_path, logs, y_pairs, y_consts, message):
    model = relu_model({"x": {**q("x"), "dtype": "int8"}, "y": {**q("y"), **y_pairs}},
                       {"x_quant_scale": [0.5], "x_quant_zero_point": [0], "y_quant_scale": [0.25],
                        "y_quant_zero_point": [0], **y_consts})
    onnx.save(model, str(tmp_path / "m.onnx"))
    api = configured()
    with pytest.raises(ValueError, match=re.escape(message)):
        api.optimize_onnx(str(tmp_path / "m.onnx"), str(tmp_path / "o.onnx"))
    assert sorted(os.listdir(tmp_path)) == ["m.onnx"]


def test_a_model_the_checker_refuses_after_the_passes_is_a_failure_and_writes_nothing(tmp_path, logs, monkeypatch):
    from vexo.api import fuse_rules

    def two_input_relu(graph, matched, quant_tab):
        relu = matched[0]
        return matched, [helper.make_node("Relu", [relu.input[0], relu.input[0]], list(relu.output), name="made")]
    monkeypatch.setitem(fuse_rules.fuse_rules, "bad_relu", {"ops": ["Relu"], "proc": two_input_relu})
    path = str(tmp_path / "m.onnx")
    onnx.save(plain_annotated(), path)
    api = configured()
    api.base._build_vexo = lambda ir, tab: open(api.base.check_vexo_path, "wb").close() or 0
    # The fusion pass checks the graph after its sweep and names the rule that made the node.
    with pytest.raises(ValueError, match="(?s)The rule 'bad_relu' made a model the ONNX checker refuses: "
                                         ".*Name: made OpType: Relu"):
        api.optimize_onnx(path, str(tmp_path / "o.onnx"), passes_enable=["bad_relu"])
    assert sorted(os.listdir(tmp_path)) == ["m.onnx"]


def test_a_model_without_usable_annotations_is_refused(tmp_path, logs):
    model = relu_model({"x": {"scale": "s_quant_scale", "dtype": "int8"}}, {"s_quant_scale": [0.5]})
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    api = configured()
    with pytest.raises(ValueError):
        api.optimize_onnx(path, str(tmp_path / "o.onnx"))
    assert "Only support onnx model that with 'quantization_annotation' information!" in logs.errors[0]
    assert api.base.qat_inf == {}


def test_a_plain_model_is_refused_and_the_interpreter_lives_on(tmp_path):
    """A model without annotations, optimised where freed memory is poisoned at once: a read
    through a freed graph kills the process instead of passing by luck."""
    model = relu_model({}, {"w": [1.0, 2.0]})
    onnx.save(model, str(tmp_path / "m.onnx"))
    script = tmp_path / "plain.py"
    script.write_text(textwrap.dedent("""
        import importlib.metadata, sys
        importlib.metadata.version = lambda name: "1.2.3"
        from vexo.api.vexo_api import VEXO

        api = VEXO()
        api.config(target_platform="sx900")
        try:
            api.optimize_onnx(sys.argv[1] + "/m.onnx", sys.argv[1] + "/o.onnx")
        except ValueError as e:
            print("CAUGHT", str(e).strip().splitlines()[-1])
        print("ALIVE")
    """))
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(script), str(tmp_path)], capture_output=True, text=True, env=env,
                         cwd=tmp_path, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    message = "Only support onnx model that with 'quantization_annotation' information!"
    assert run.stdout.split("\n")[:2] == [f"CAUGHT ValueError: {message}", "ALIVE"]
    assert sorted(f.name for f in tmp_path.iterdir()) == ["m.onnx", "plain.py"]


# ------------------------------------------------------------------ the check run

def plain_annotated():
    return relu_model({"x": {**q("x"), "dtype": "int8", "qmethod": "layer"},
                       "y": {**q("y"), "dtype": "int8", "qmethod": "layer"}},
                      {"x_quant_scale": [0.05], "x_quant_zero_point": [0], "y_quant_scale": [0.05],
                       "y_quant_zero_point": [-128]})


def test_inputs_for_dump_run_both_halves_and_dump(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # The input's record takes the table's dtype before the check run reads it.
    x = np.random.default_rng(0).integers(-128, 127, (1, 3, 4, 4)).astype(np.int8)
    with open(tmp_path / "in.NPY", "wb") as f:
        np.save(f, x)
    path = str(tmp_path / "m.onnx")
    onnx.save(plain_annotated(), path)
    api = configured()
    api.base._build_vexo = lambda ir, tab: open(api.base.check_vexo_path, "wb").close() or 0
    assert api.optimize_onnx(path, str(tmp_path / "o.onnx"), inputs_for_dump=[f"  {tmp_path}/in.NPY "]) == 0
    assert os.environ["DUMP_Q"] == "0"
    np.testing.assert_array_equal(api.base.input_feed["x"], x)
    assert len(api.base.ori_outputs) == 1
    assert "Tensors already dumped into the './dump_q/simulator' directory!" in logs.infos
    assert os.listdir(tmp_path / "dump_q" / "simulator")
    assert not (tmp_path / "o.onnx").exists()  # the verification flag is off: no copy


@pytest.mark.parametrize("file, data, message", [
    ("in.txt", None, "The input 0 in 'inputs_for_dump' is not a npy file"),
    ("gone.npy", None, "The '{d}/gone.npy' not found!"),
    ("f64.npy", np.zeros((1, 3, 4, 4)), "The dtype of '{d}/f64.npy' is float64, expect int8!"),
    ("flat.npy", np.zeros((3, 4, 4), np.int8), "The shape of '{d}/flat.npy' is [3, 4, 4], expect [1, 3, 4, 4]!"),
])
def test_dump_inputs_are_checked_against_the_metadata(tmp_path, logs, file, data, message):
    if data is not None:
        np.save(tmp_path / file, data)
    else:
        (tmp_path / "in.txt").write_text("1")
    path = str(tmp_path / "m.onnx")
    onnx.save(plain_annotated(), path)
    with pytest.raises(ValueError):
        configured().optimize_onnx(path, str(tmp_path / "o.onnx"), inputs_for_dump=[str(tmp_path / file)])
    assert message.format(d=tmp_path) in logs.errors[0]


def coded_then_optimised(d, api):
    """The weight w as the built model's integer coefficients, and as the compiler gets it
    from the optimisation of that model file."""
    from vexo.api import node_kit
    ir = api.base.ir.deepcopy()
    node_kit.add_quant_to_ir(ir, copy.deepcopy(api.base.quantizer.quant_tab), is_qcoeff=True)
    assert annotations(ir.model)["w"]["qcoeff"] == "1"
    path = os.path.join(d, "coded.onnx")
    ir.save_onnx(path)

    opt = configured()
    seen = []

    def compiler(g, quant_tab):
        seen.append(np.array(g.get_const("w")))
        open(opt.base.check_vexo_path, "wb").close()
        return 0
    opt.base._build_vexo = compiler
    assert opt.optimize_onnx(path, os.path.join(d, "o.onnx")) == 0
    return np.array(ir.get_const("w")), seen[0], opt


def test_integer_coded_weights_are_floats_for_the_passes_and_codes_again_for_the_compiler(tmp_path, logs):
    d = str(tmp_path)
    api = loaded_api(d)
    dataset, _ = write_dataset(os.path.join(d, "data"))
    assert api.build(dataset=dataset) == 0
    coded, seen, opt = coded_then_optimised(d, api)
    np.testing.assert_array_equal(seen, coded)
    assert annotations(opt.base.ir.model)["w"]["qcoeff"] == "1"


def test_a_coded_weight_that_two_nodes_read_is_restored_once(tmp_path, logs):
    d = str(tmp_path)
    w = np.random.default_rng(0).standard_normal((4, 3, 3, 3)).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["c1"], name="conv1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "w"], ["c2"], name="conv2", pads=[1, 1, 1, 1]),
             helper.make_node("Add", ["c1", "c2"], ["y"], name="add")]
    graph = helper.make_graph(nodes, "shared", [helper.make_tensor_value_info("x", 1, SHAPE)],
                              [helper.make_tensor_value_info("y", 1, [1, 4, 8, 8])], [numpy_helper.from_array(w, "w")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), os.path.join(d, "m.onnx"))
    api = configured()
    assert api.load_onnx(os.path.join(d, "m.onnx")) == 0
    api.base._build_vexo = FakeCompiler(api.base)
    dataset, _ = write_dataset(os.path.join(d, "data"))
    assert api.build(dataset=dataset) == 0
    coded, seen, _ = coded_then_optimised(d, api)
    np.testing.assert_array_equal(seen, coded)


@pytest.mark.parametrize("passes_enable, corrected", [(None, True), (["correct_ops", "x"], True),
                                                       (["fuse_two_reshape"], False), ([], False)])
def test_the_pass_list_steers_the_correction_and_the_fusion(tmp_path, logs, monkeypatch, passes_enable, corrected):
    from vexo.api import pass_driver
    calls = []

    class Spy(pass_driver.GraphOptimizer):
        def correct_ops(self, **kw):
            calls.append(("correct_ops", kw))
            super().correct_ops(**kw)
            return True

        def fuse_ops(self, **kw):
            calls.append(("fuse_ops", kw))
            return super().fuse_ops(**kw)
    monkeypatch.setattr(pass_driver, "GraphOptimizer", Spy)
    path = str(tmp_path / "m.onnx")
    onnx.save(plain_annotated(), path)
    api = configured(disable_rules=["fuse_a"])
    api.base._build_vexo = lambda ir, tab: open(api.base.check_vexo_path, "wb").close() or 0
    assert api.optimize_onnx(path, str(tmp_path / "o.onnx"), passes_enable=passes_enable) == 0
    names = [c[0] for c in calls]
    assert names == (["correct_ops", "fuse_ops"] if corrected else ["fuse_ops"])
    if corrected:
        assert calls[0][1]["result_print"] is True and calls[0][1]["check_disable"] is True
    fuse = calls[-1][1]
    assert fuse["passes"] == passes_enable and fuse["passes_dis"] == ["fuse_a"]
    assert fuse["passes_ops_corrected"] is corrected and fuse["passes_print"] is True


def verification_api(tmp_path):
    """An API object in verification mode whose compile writes an empty model file, and the
    path of a saved annotated model."""
    path = str(tmp_path / "m.onnx")
    onnx.save(plain_annotated(), path)
    api = VEXO(verbose="debug")
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    api.base._build_vexo = lambda ir, tab: open(api.base.check_vexo_path, "wb").close() or 0
    return api, path


def test_verification_mode_checks_on_random_inputs_and_keeps_the_onnx_file(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    api, path = verification_api(tmp_path)
    assert api.optimize_onnx(path, str(tmp_path / "o.onnx")) == 0
    assert list(api.base.input_feed) == ["x"] and len(api.base.ori_outputs) == 1
    assert "optimize_onnx check results:" in "\n".join(logs.debugs)
    assert not any("Tensors already dumped" in t for t in logs.infos)
    saved = onnx.load(str(tmp_path / "o.onnx"))
    assert {a.tensor_name for a in saved.graph.quantization_annotation} == {"x", "y"}
    assert (tmp_path / "o.vexo").exists()


def test_write_failures_name_the_file_the_user_asked_for(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Verification mode keeps the ONNX file at the path: a missing folder is named by it.
    api, path = verification_api(tmp_path)
    out = str(tmp_path / "gone" / "o.onnx")
    with pytest.raises(ValueError, match=re.escape(f"No such file or directory: '{out}'")):
        api.optimize_onnx(path, out)
    # A compile that built nothing is told as such, not as a missing output folder.
    for compiler in (lambda ir, tab: None, lambda ir, tab: 0):
        api = configured()
        api.base._build_vexo = compiler
        with pytest.raises(ValueError, match=re.escape(f"The model file '{tmp_path}/o.vexo' was not built!")):
            api.optimize_onnx(path, str(tmp_path / "o.onnx"))
    assert sorted(os.listdir(tmp_path)) == ["dump_q", "m.onnx"]


def test_paths_as_bytes_or_names_that_are_not_utf8_are_file_names(tmp_path, logs, monkeypatch):
    folder = os.fsencode(tmp_path) + b"/d\xff"
    os.mkdir(folder)
    model = folder + b"/m.onnx"
    onnx.save(plain_annotated(), os.fsdecode(model))
    for given, out, made in ((model, folder + b"/a.onnx", b"a.vexo"), (os.fsdecode(model), b"", b"m_optimized.vexo"),
                             (os.fsdecode(model), os.fsdecode(folder + b"/b\xfe.onnx"), b"b\xfe.vexo")):
        api = configured()
        api.base._build_vexo = lambda ir, tab: open(api.base.check_vexo_path, "wb").close() or 0
        assert api.optimize_onnx(given, out) == 0
        assert made in os.listdir(folder)
    assert sorted(os.listdir(folder)) == [b"a.vexo", b"b\xfe.vexo", b"m.onnx", b"m_optimized.vexo"]
    # A dump input given as bytes is a file name too, not the text "b'...'".
    monkeypatch.chdir(tmp_path)  # the check run dumps into the working folder
    x = np.zeros((1, 3, 4, 4), np.int8)
    np.save(os.fsdecode(folder + b"/in\xfd.npy"), x)
    api = configured()
    api.base._build_vexo = lambda ir, tab: open(api.base.check_vexo_path, "wb").close() or 0
    assert api.optimize_onnx(model, folder + b"/c.onnx", inputs_for_dump=[folder + b"/in\xfd.npy"]) == 0
    np.testing.assert_array_equal(api.base.input_feed["x"], x)


def test_a_fifo_for_the_model_or_a_dump_input_is_refused_not_waited_on(tmp_path, logs):
    import threading

    def unblock(fifo):
        # A regression would wait for a writer: give it an empty one, so the test fails instead.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
    onnx.save(plain_annotated(), str(tmp_path / "m.onnx"))
    for name, model, dump in (("f.onnx", "f.onnx", None), ("in.npy", "m.onnx", ["in.npy"])):
        fifo = str(tmp_path / name)
        os.mkfifo(fifo)
        timer = threading.Timer(10, unblock, [fifo])
        timer.start()
        try:
            with pytest.raises(ValueError, match=re.escape(f"The file '{fifo}' is a FIFO, not a regular file")):
                configured().optimize_onnx(str(tmp_path / model), str(tmp_path / "o.onnx"),
                                           inputs_for_dump=dump and [str(tmp_path / d) for d in dump])
        finally:
            timer.cancel()
