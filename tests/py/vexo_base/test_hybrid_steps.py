"""The two hybrid quantisation steps: step 1's checks and its files, step 2 in a fresh API
object from those files. The first test stands in for the quantiser's configuration writer
and reader (`HybridCfg`) to see what the steps hand them; the second runs the real ones."""
import os
import pickle
import re
import warnings

import numpy as np
import onnx
import pytest

import hostile_pickles
from build_models import FakeCompiler, loaded_api, write_dataset
from vexo.api.quantizer import Quantizer
from vexo.api.vexo_api import VEXO


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def dataset(cwd):
    return write_dataset(str(cwd / "data"))[0]


class HybridCfg:
    """The quantiser's configuration writer and reader: writes a marker file, records loads."""

    def __init__(self, monkeypatch):
        self.saved, self.loaded = [], []
        outer = self

        def save_hybrid_cfg(q, path, proposal=False, proposal_dataset_size=1, custom_hybrid=None):
            outer.saved.append((path, proposal, proposal_dataset_size, custom_hybrid))
            with open(path, "w") as f:
                f.write("custom_quantize_layers: {}\n")

        def load_hybrid_cfg(q, cfg):
            outer.loaded.append((q, cfg))

        monkeypatch.setattr(Quantizer, "save_hybrid_cfg", save_hybrid_cfg, raising=False)
        monkeypatch.setattr(Quantizer, "load_hybrid_cfg", load_hybrid_cfg, raising=False)


@pytest.fixture
def hybrid_cfg(monkeypatch):
    return HybridCfg(monkeypatch)


def files(base):
    return [base + ext for ext in (".model", ".data", ".quantization.cfg")]


def test_step1_writes_three_files_and_step2_builds_from_them_in_a_fresh_object(cwd, dataset, logs, hybrid_cfg):
    api = loaded_api(str(cwd), quantized_algorithm="mmse")
    os.mkdir("out")
    assert api.hybrid_quantization_step1(dataset, output_path="out/", custom_hybrid=[["x", "y"]]) == 0
    model, data, cfg = files(str(cwd / "out" / "cbr"))
    assert all(os.path.exists(p) for p in (model, data, cfg))
    assert hybrid_cfg.saved == [(cfg, False, 1, [["x", "y"]])]
    assert not os.path.exists(api.base.check_vexo_path)
    # MMSE is calibrated by KL-divergence here and recorded for step 2.
    assert api.base.quantizer.param["qalgorithm"] == "mmse"
    with open(data, "rb") as f:
        state = pickle.load(f)
    assert list(state) == ["ori_model_path", "quantizer.param", "inputs_meta", "expand_batch_size", "args",
                           "quant_tab", "npu_target"]
    assert state["npu_target"] == "v2" and state["inputs_meta"]["dataset"] == dataset
    saved = onnx.load(model)
    assert not saved.graph.quantization_annotation
    assert [n.op_type for n in saved.graph.node] == [n.op_type for n in api.base.ir.model.graph.node]

    fresh = VEXO()
    fresh.base._build_vexo = FakeCompiler(fresh.base)
    logs.clear()
    assert fresh.hybrid_quantization_step2(model, data, cfg, dataset=dataset) == 0
    assert logs.warnings[0] == "The dataset is not required in hybrid_quantization_step2!"
    base = fresh.base
    assert base.hybrid_model_flag and os.path.exists(base.check_vexo_path)
    assert base.args == api.base.args and base.npu_target == "v2"
    assert base.ir.expand_batch_size == 1 and base.ir.act_quant_dtype == "int8"
    assert base.quantizer.param["qalgorithm"] == "mmse"
    assert base.quantizer.quant_tab.keys() == state["quant_tab"].keys()
    assert [cfg_path for _, cfg_path in hybrid_cfg.loaded] == [cfg]
    # The finished model went to the compiler annotated.
    ir, tab = base._build_vexo.calls[0]
    assert len(ir.model.graph.quantization_annotation) > 0
    # One compile per object: step 1 and the build refuse now.
    logs.clear()
    base.ir = api.base.ir
    assert base.hybrid_quantization_step1(dataset) == -1
    assert logs.errors == ["Repeat call the 'vexo.build' or 'vexo.hybrid_quantization_step1' is not allow!"]


def test_a_graph_quantised_by_step1_is_refused_at_once(cwd, dataset, logs, hybrid_cfg):
    api = loaded_api(str(cwd))
    assert api.hybrid_quantization_step1(dataset) == 0
    written = {p: os.path.getmtime(p) for p in files("cbr")}
    nodes = [n.op_type for n in api.base.ir.model.graph.node]
    logs.clear()
    # Refused, the repeat leaves the batch size the quantised graph runs at.
    assert api.hybrid_quantization_step1(dataset, expand_batch_size=2) == -1
    assert logs.errors == ["Repeat call the 'vexo.build' or 'vexo.hybrid_quantization_step1' is not allow!"]
    assert api.base.ir.expand_batch_size == 1
    assert {p: os.path.getmtime(p) for p in files("cbr")} == written and len(hybrid_cfg.saved) == 1
    assert [n.op_type for n in api.base.ir.model.graph.node] == nodes
    # The build refuses the quantised graph in the same words.
    logs.clear()
    assert api.build(dataset=dataset) == -1
    assert logs.errors == ["Repeat call the 'vexo.build' or 'vexo.hybrid_quantization_step1' is not allow!"]
    assert not api.base._build_vexo.calls
    # A model imported again is a new graph: step 1 runs on it.
    assert api.load_onnx(str(cwd / "cbr.onnx")) == 0
    logs.clear()
    assert api.hybrid_quantization_step1(dataset) == 0
    assert not logs.errors and len(hybrid_cfg.saved) == 2


# The pairs name tensors of the quantised graph, its converters among them: a bad one is
# refused before any of the three files is written.
@pytest.mark.parametrize("pairs, message", [
    # Nothing is written, so the message tells how to get the model it names.
    ([["x", "nope"]], "The output name nope is not exists. No file was written, and the loaded graph is quantised now: "
                      "load the model again, run hybrid_quantization_step1 without custom_hybrid and open the "
                      "'cbr.model' it writes using netron to view the output name"),
    ([["x", "y"], ["c", "y"]], "The input name c is not exists. No file was written, and the loaded graph is quantised "
                               "now: load the model again, run hybrid_quantization_step1 without custom_hybrid and "
                               "open the 'cbr.model' it writes using netron to view the input name"),
    ([["x"]], "Custom hybrid quantization only supports single input name and singel output name, rewirte "
              "custom_hybrid"),
    ([["y", "y"]], "The input name y of the custom_hybrid is read by no node, a range cannot start there!"),
    ([["x_int8", "y"]], None),
])
def test_step1_checks_the_pairs_before_writing_any_file(cwd, dataset, logs, pairs, message):
    from ruamel.yaml import YAML

    api = loaded_api(str(cwd))
    if message:
        with pytest.raises(ValueError, match=re.escape(message)):
            api.hybrid_quantization_step1(dataset, custom_hybrid=pairs)
        assert not any(os.path.exists(p) for p in files("cbr"))
        # The way out the name messages give: the model loaded again runs the step.
        assert api.load_onnx(str(cwd / "cbr.onnx")) == 0
        assert api.hybrid_quantization_step1(dataset) == 0 and os.path.exists("cbr.model")
        return
    assert api.hybrid_quantization_step1(dataset, custom_hybrid=pairs) == 0 and not logs.errors
    with open("cbr.quantization.cfg") as f:
        assert list(YAML(typ="rt", pure=True).load(f)["custom_quantize_layers"]) == ["n", "y_int8", "y"]


# Step 2's files given as path objects or bytes, as open() takes them.
@pytest.mark.parametrize("as_path", [str, __import__("pathlib").Path, os.fsencode])
def test_an_edited_file_makes_one_layer_float16_in_a_fresh_object(cwd, dataset, logs, as_path):
    from ruamel.yaml import YAML

    api = loaded_api(str(cwd))
    assert api.hybrid_quantization_step1(dataset) == 0
    model, data, cfg = files("cbr")
    yaml = YAML(typ="rt", pure=True)
    with open(cfg) as f:
        doc = yaml.load(f)
    assert dict(doc["custom_quantize_layers"]) == {}
    conv = next(n for n in api.base.ir.model.graph.node if n.op_type == "Conv")
    doc["custom_quantize_layers"][conv.output[0]] = "float16"
    with open(cfg, "w") as f:
        yaml.dump(doc, f)

    fresh = VEXO()
    fresh.base._build_vexo = FakeCompiler(fresh.base)
    assert fresh.hybrid_quantization_step2(as_path(model), as_path(data), as_path(cfg)) == 0
    base = fresh.base
    assert base.quantizer.quant_tab[conv.output[0]]["dtype"] == "float16"
    # The float16 layer sits between converters from and back to the integer type.
    nodes = base.ir.model.graph.node
    converters = [{a.name: a.s.decode() for a in n.attribute} for n in nodes if n.op_type == "exDataConvert"]
    assert any(c.get("o_dtype") == "float16" for c in converters)
    assert any(c.get("i_dtype") == "float16" for c in converters)
    assert base._build_vexo.calls


@pytest.mark.parametrize("kwargs, message", [
    ({"dataset": None}, "The dataset file need be provided. But it`s value is None!"),
    ({"dataset": "missing.txt"}, "The dataset file missing.txt not found!"),
    ({"output_path": "nowhere"}, "The output_path 'nowhere' not found!"),
    ({"output_path": "cbr.onnx"}, "The output_path 'cbr.onnx' is not a directory!"),
    ({"output_path": 5}, "The output_path 5 is not a path: give the directory that receives the three files!"),
    ({"proposal": True, "proposal_dataset_size": 0}, "The proposal_dataset_size must >= 1!"),
    ({"proposal": True, "proposal_dataset_size": 2.5}, "The proposal_dataset_size must be an integer, got float 2.5!"),
    ({"proposal": True, "proposal_dataset_size": np.array([2])},
     "The proposal_dataset_size must be an integer, got ndarray array([2])!"),
    ({"proposal": True, "proposal_dataset_size": -(10 ** 30)}, "The proposal_dataset_size must >= 1!"),
    ({"custom_hybrid": [("x", "y")]}, "The custom_hybrid [('x', 'y')] must be a list of list!"),
    ({"custom_hybrid": ["x", "y"]}, "The custom_hybrid ['x', 'y'] must be a list of list!"),
    ({"custom_hybrid": "x"}, "The custom_hybrid x must be a list of list!"),
    ({"custom_hybrid": np.array([["x", "y"], ["y", "z"]])}, "The custom_hybrid [['x' 'y']\n ['y' 'z']] must be a list of list!"),
    ({"expand_batch_size": 200}, "The 'vexo_batch_size' is invalid! please set the correct value [1 ~ 128]."),
])
def test_step1_refusals_write_nothing(cwd, dataset, logs, kwargs, message):
    api = loaded_api(str(cwd))
    kwargs.setdefault("dataset", dataset)
    assert api.hybrid_quantization_step1(**kwargs) == -1
    assert logs.errors == [message]
    assert not any(os.path.exists(p) for p in files("cbr")) and api.base.quantizer is None


# The size counts for the proposal alone, which caps it at the dataset's samples.
@pytest.mark.parametrize("proposal, size", [(False, 2.5), (False, None), (False, -(10 ** 30)), (True, 10 ** 30)])
def test_step1_takes_a_proposal_size_it_does_not_need_or_beyond_the_samples(cwd, dataset, logs, proposal, size):
    api = loaded_api(str(cwd))
    assert api.hybrid_quantization_step1(dataset, proposal=proposal, proposal_dataset_size=size) == 0
    assert all(os.path.exists(p) for p in files("cbr")) and not logs.errors


def test_step1_refuses_gdq_after_the_batch_check_and_qat_graphs(cwd, dataset, logs):
    api = loaded_api(str(cwd), quantized_algorithm="gdq", quantized_dtype="w8a16",
                     target_platform="sx620")
    assert api.hybrid_quantization_step1(dataset, expand_batch_size=2) == -1
    assert logs.errors == ["The quantized_algorithm gdq not supported in hybrid quantization, only support 'normal', "
                           "'kl_divergence' or 'mmse'!"]
    assert api.base.ir.expand_batch_size == 2
    logs.clear()
    api.base.ir.qat = True
    assert api.hybrid_quantization_step1(dataset) == -1
    assert logs.errors == ["Not support QAT model!"]
    logs.clear()
    assert VEXO().hybrid_quantization_step1(dataset) == -1
    assert logs.errors == ["The model has not been loaded, please load it first!"]
    refused = VEXO()
    refused.config(mean_values=[[0, 0]], target_platform="sx900")
    with pytest.raises(ValueError, match="The len of mean_values"):
        refused.load_onnx(os.path.join(str(cwd), "cbr.onnx"))
    logs.clear()
    assert refused.hybrid_quantization_step1(dataset) == -1
    assert logs.errors == ["The last load of the model was refused before it finished, please load it again!"]


@pytest.mark.parametrize("verbose", ["debug", 1, "info"])
def test_step2_in_a_fresh_object_of_any_verbose_setting(cwd, dataset, logs, hybrid_cfg, verbose):
    # The graph is told only whether to talk, as the importers tell it.
    api = loaded_api(str(cwd))
    assert api.hybrid_quantization_step1(dataset) == 0
    fresh = VEXO(verbose=verbose)
    fresh.base._build_vexo = FakeCompiler(fresh.base)
    assert fresh.hybrid_quantization_step2(*files("cbr")) == 0
    assert fresh.base.ir.verbose is True


@pytest.mark.parametrize("as_path", [__import__("pathlib").Path, os.fsencode])
def test_step1_given_the_dataset_as_a_path_object_feeds_step2_in_a_fresh_object(cwd, dataset, logs, hybrid_cfg,
                                                                                 as_path):
    # The data file records the dataset list as text: the load of step 2 admits no path object.
    api = loaded_api(str(cwd))
    assert api.hybrid_quantization_step1(as_path(dataset)) == 0
    assert api.base.inputs_meta["dataset"] == dataset
    fresh = VEXO()
    fresh.base._build_vexo = FakeCompiler(fresh.base)
    assert fresh.hybrid_quantization_step2(*files("cbr")) == 0
    assert fresh.base.inputs_meta["dataset"] == dataset


def test_step2_checks_its_files_and_the_configuration(cwd, dataset, logs, hybrid_cfg):
    api = loaded_api(str(cwd))
    assert api.hybrid_quantization_step1(dataset) == 0
    model, data, cfg = files("cbr")
    for i, name in enumerate(("model_input", "data_input", "model_quantization_cfg")):
        paths = [model, data, cfg]
        paths[i] = "missing"
        logs.clear()
        assert VEXO().hybrid_quantization_step2(*paths) == -1
        assert logs.errors == [f"The {name} file missing not found!"]
    same = VEXO()
    same.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
    same.base._build_vexo = FakeCompiler(same.base)
    assert same.hybrid_quantization_step2(model, data, cfg) == 0
    other = VEXO()
    other.config(target_platform="sx900", quantized_method="layer")
    with pytest.raises(ValueError, match="The config of 'step2' is inconsistent with 'step1', it is better not to "
                                         "call the 'vexo.config' in step2!"):
        other.hybrid_quantization_step2(model, data, cfg)
    # A table entry whose zero point no 64-bit integer holds.
    with open(data, "rb") as f:
        state = pickle.load(f)
    name = next(iter(state["quant_tab"]))
    for value, shown in ((float("inf"), "inf"), (float("nan"), "nan"), (1e30, "1e+30")):
        state["quant_tab"][name]["zero_point"] = [value]
        with open("bad.data", "wb") as f:
            pickle.dump(state, f)
        with pytest.raises(ValueError, match=re.escape(f"quant_tab['{name}']['zero_point'] holds {shown}, which is "
                                                       "no 64-bit integer")):
            VEXO().hybrid_quantization_step2(model, "bad.data", cfg)
    # A failed compile leaves no model file: -1.
    failing = VEXO()
    failing.base._build_vexo = FakeCompiler(failing.base, code=5)
    assert failing.hybrid_quantization_step2(model, data, cfg) == -1


def test_step2_refuses_an_edited_model_file_missing_an_input(cwd, dataset, logs, hybrid_cfg):
    # The library that step 2's build hands the graph to read the missing input and crashed.
    api = loaded_api(str(cwd))
    assert api.hybrid_quantization_step1(dataset) == 0
    model, data, cfg = files("cbr")
    edited = onnx.load(model)
    conv = next(n for n in edited.graph.node if n.op_type == "Conv")
    del conv.input[1:]
    onnx.save(edited, model)
    with pytest.raises(ValueError, match=re.escape(f"The node Conv('{conv.name}') has 1 inputs, but its operator "
                                                   "needs at least 2!")):
        VEXO().hybrid_quantization_step2(model, data, cfg)


def test_step2_reads_the_data_file_without_running_code(cwd, logs):
    class Boom:
        def __reduce__(self):
            return (os.system, ("touch ran",))

    for name, content in (("cbr.model", b""), ("cbr.quantization.cfg", b"")):
        (cwd / name).write_bytes(content)
    (cwd / "cbr.data").write_bytes(pickle.dumps({"ori_model_path": Boom()}))
    with pytest.raises(ValueError, match="Refused to load the pickle file"):
        VEXO().hybrid_quantization_step2("cbr.model", "cbr.data", "cbr.quantization.cfg")
    assert not (cwd / "ran").exists()
    (cwd / "cbr.data").write_bytes(pickle.dumps([1, 2]))
    with pytest.raises(ValueError, match="holds no mapping"):
        VEXO().hybrid_quantization_step2("cbr.model", "cbr.data", "cbr.quantization.cfg")
    # Entries missing or of another kind are named (a bare KeyError, a binding's signatures).
    state = {"ori_model_path": "m.onnx", "args": None, "quant_tab": {}}
    for extra, why in (({}, "it lacks the entries 'inputs_meta', 'npu_target', 'expand_batch_size', "
                            "'quantizer.param'"),
                       ({"inputs_meta": {}, "npu_target": "lite", "expand_batch_size": None, "quantizer.param": {}},
                        "its entry 'expand_batch_size' holds NoneType, not an int")):
        (cwd / "cbr.data").write_bytes(pickle.dumps(dict(state, **extra)))
        with pytest.raises(ValueError, match=re.escape(
                f"The 'cbr.data' is no complete state file of hybrid_quantization_step1: {why}!")):
            VEXO().hybrid_quantization_step2("cbr.model", "cbr.data", "cbr.quantization.cfg")
    # NumPy parts that crashed NumPy's own state setters.
    for name in ("datetime-state", "bytes-a4-scalar", "bytes-S4-width"):
        payload, refused = hostile_pickles.CASES[name]
        (cwd / "cbr.data").write_bytes(pickle.dumps({"ori_model_path": "m.onnx", "quant_tab": {"x": payload}}))
        with pytest.raises(ValueError, match=re.escape(f"Refused to load the pickle file 'cbr.data': {refused}")):
            VEXO().hybrid_quantization_step2("cbr.model", "cbr.data", "cbr.quantization.cfg")


@pytest.mark.parametrize("content, why", [(b"", "EOFError"),
                                          (pickle.dumps({"ori_model_path": "m.onnx"})[:-4], "UnpicklingError: ")],
                         ids=["empty", "cut-off"])
def test_step2_names_a_damaged_data_file(cwd, logs, content, why):
    # An empty or cut-off state file stopped the step with the unpickler's bare traceback,
    # which named neither the file nor the state it should hold.
    for name in ("cbr.model", "cbr.quantization.cfg"):
        (cwd / name).write_bytes(b"")
    (cwd / "cbr.data").write_bytes(content)
    with pytest.raises(ValueError, match=re.escape(
            f"The data_input file cbr.data is not a readable state file of hybrid_quantization_step1 ({why}")):
        VEXO().hybrid_quantization_step2("cbr.model", "cbr.data", "cbr.quantization.cfg")


def test_steps_on_a_model_whose_file_name_is_not_utf8(cwd, dataset, logs, hybrid_cfg):
    # The three files take the model's name; step 2 read the state file by a UTF-8 name and
    # stopped with a bare decode error that named no file.
    api = loaded_api(str(cwd))
    name = os.fsdecode(b"cbr \xff")
    os.rename("cbr.onnx", name + ".onnx")
    api.base.ori_model_path = str(cwd / (name + ".onnx"))
    assert api.hybrid_quantization_step1(dataset) == 0
    fresh = VEXO()
    fresh.base._build_vexo = FakeCompiler(fresh.base)
    assert fresh.hybrid_quantization_step2(*files(name)) == 0
    assert os.path.exists(fresh.base.check_vexo_path) and not logs.errors
    (cwd / (name + ".data")).write_bytes(pickle.dumps({"ori_model_path": hostile_pickles.CASES["datetime-state"][0]}))
    with pytest.raises(ValueError, match="Refused to load the pickle file 'cbr .*\\.data'"):
        VEXO().hybrid_quantization_step2(*files(name))


def test_step2_again_on_its_object_applies_the_edited_file_to_step1s_model(cwd, dataset, logs):
    from ruamel.yaml import YAML

    api = loaded_api(str(cwd))
    assert api.hybrid_quantization_step1(dataset) == 0
    model, data, cfg = files("cbr")
    conv = next(n for n in api.base.ir.model.graph.node if n.op_type == "Conv").output[0]
    yaml = YAML(typ="rt", pure=True)

    def edit(layers):
        with open(cfg) as f:
            doc = yaml.load(f)
        doc["custom_quantize_layers"] = layers
        with open(cfg, "w") as f:
            yaml.dump(doc, f)

    def converters():
        return sum(n.op_type == "exDataConvert" for n in api.base.ir.model.graph.node)

    plain = converters()
    edit({conv: "float16"})
    assert api.hybrid_quantization_step2(model, data, cfg) == 0
    with_layer = converters()
    assert with_layer > plain and api.base.quantizer.quant_tab[conv]["dtype"] == "float16"
    # The user edits the file again and reruns step 2 on the same object.
    assert api.hybrid_quantization_step2(model, data, cfg) == 0
    assert converters() == with_layer
    edit({})
    assert api.hybrid_quantization_step2(model, data, cfg) == 0
    assert converters() == plain and api.base.quantizer.quant_tab[conv]["dtype"] == "int8"
    # A rerun whose compile fails without raising: the earlier run's model file is not this one's.
    api.base._build_vexo = FakeCompiler(api.base, code=-1)
    assert api.hybrid_quantization_step2(model, data, cfg) == -1
    assert not os.path.exists(api.base.check_vexo_path)


def spatial_conv_net():
    """Two convolutions over an input whose height and width are free: one model for
    several shape sets."""
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(4)
    w1, w2 = rng.standard_normal([8, 3, 3, 3]).astype(np.float32), rng.standard_normal([4, 8, 3, 3]).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w1"], ["a"], name="c1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["a"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "w2"], ["y"], name="c2", pads=[1, 1, 1, 1], strides=[2, 2])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "h", "w"])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, "oh", "ow"])],
                              [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(w2, "w2")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def shape_dataset(shape):
    """A dataset list of four samples of `shape` in the working folder."""
    rng = np.random.default_rng(0)
    for k in range(4):
        np.save(f"s{k}.npy", rng.standard_normal(shape).astype(np.float32))
    with open("list.txt", "w") as f:
        f.write("".join(f"s{k}.npy\n" for k in range(4)))
    return "list.txt"


@pytest.mark.parametrize("road", ["fresh_object", "second_step2"])
def test_step2_keeps_step1s_shape_sets(cwd, logs, road):
    import onnxruntime as ort
    from qdq_models import cosine
    sets = [[[1, 3, 16, 16]], [[1, 3, 8, 12]]]
    onnx.save(spatial_conv_net(), "net.onnx")
    rng = np.random.default_rng(0)
    shape_dataset(sets[0][0])

    def configured():
        api = VEXO()
        assert api.config(target_platform="sx900", dynamic_input=sets) == 0
        return api

    api = configured()
    assert api.load_onnx("net.onnx") == 0
    assert api.hybrid_quantization_step1("list.txt") == 0
    if road == "fresh_object":
        api = configured()
    else:
        assert api.hybrid_quantization_step2(*files("net")) == 0
    assert api.hybrid_quantization_step2(*files("net")) == 0
    assert api.init_runtime() == 0
    ref = ort.InferenceSession("net.onnx", providers=["CPUExecutionProvider"])
    for (shape,) in sets:
        x = rng.standard_normal(shape).astype(np.float32)
        assert cosine(ref.run(None, {"x": x})[0], api.inference([x], "nchw")[0]) >= 0.98, shape
    assert not logs.errors


@pytest.mark.parametrize("road", ["fresh_object", "same_object"])
def test_step2_keeps_the_constants_of_sets_from_model_files(cwd, logs, road):
    # Each file's Reshape target fits its own size only: step 2 must generate every set's
    # model with that set's target, not refuse the smaller set or run it on the larger's.
    from onnx import helper
    from onnx_models import init, make_model, run_ort, vi
    from qdq_models import cosine

    def flat(h, w):
        nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
                 helper.make_node("Reshape", ["r", "to"], ["f"], name="flat"),
                 helper.make_node("Softmax", ["f"], ["y"], name="soft", axis=-1)]
        return make_model(nodes, [vi("x", [1, 3, h, w])], [vi("y", [1, 3, h * w])],
                          [init("to", np.array([1, 3, h * w], np.int64))])

    sizes = [(4, 4), (6, 8)]
    for h, w in sizes:
        onnx.save(flat(h, w), f"m{h}.onnx")
    shape_dataset([1, 3, 6, 8])
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_onnx([f"m{h}.onnx" for h, _ in sizes]) == 0
    assert api.hybrid_quantization_step1("list.txt") == 0
    if road == "fresh_object":
        api = VEXO()
    assert api.hybrid_quantization_step2(*files("m6")) == 0
    assert api.init_runtime() == 0
    rng = np.random.default_rng(0)
    for h, w in sizes:
        x = rng.standard_normal((1, 3, h, w)).astype(np.float32)
        assert cosine(run_ort(flat(h, w), {"x": x})[0], api.inference([x], "nchw")[0]) >= 0.99, (h, w)
    assert not logs.errors


def test_step2_on_an_object_that_loaded_the_model_builds_step1s_graph(cwd, logs):
    # Step 1's table names the tensors of its optimised graph: step 2 paired it with the
    # graph just loaded and stopped deep in a Reshape of the unoptimised shape chain.
    pytest.importorskip("torch")
    import onnxruntime as ort
    import torch
    from qdq_models import cosine

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)

        def forward(self, x):
            y = self.conv(x)
            n, c, h, w = y.shape
            return torch.softmax(y.reshape(n, c, h * w), -1).reshape(n, c, h, w)

    torch.manual_seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the exporter's own deprecation notes
        torch.onnx.export(Net().eval(), torch.zeros(1, 3, 8, 8), "net.onnx", opset_version=13, input_names=["x"],
                          output_names=["y"], dynamic_axes={"x": {2: "h", 3: "w"}, "y": {2: "h", 3: "w"}},
                          dynamo=False)
    sets = [[[1, 3, 8, 8]], [[1, 3, 4, 6]]]
    shape_dataset(sets[0][0])

    def loaded():
        api = VEXO()
        assert api.config(target_platform="sx900", dynamic_input=sets) == 0 and api.load_onnx("net.onnx") == 0
        return api

    assert loaded().hybrid_quantization_step1("list.txt") == 0
    api = loaded()
    assert api.hybrid_quantization_step2(*files("net")) == 0
    assert api.init_runtime() == 0
    ref = ort.InferenceSession("net.onnx", providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(0)
    for (shape,) in sets:
        x = rng.standard_normal(shape).astype(np.float32)
        assert cosine(ref.run(None, {"x": x})[0], api.inference([x], "nchw")[0]) >= 0.98, shape
    assert not logs.errors


@pytest.mark.parametrize("dynamic, tokens", [(False, 2), (True, 6)], ids=["fixed_batch", "dynamic_batch"])
def test_proposal_on_an_attention_block_runs_its_samples_one_by_one(cwd, logs, dynamic, tokens):
    # The optimised graph folds the heads into Reshape targets without a batch entry: its
    # batch cannot be widened, and the proposal goes through its samples one at a time. With
    # two tokens the input's normalisation is folded into its quantisation, per token.
    pytest.importorskip("torch")
    import torch
    from torch_models import AttentionBlock, onnx_export
    torch.manual_seed(0)
    shape = [1, tokens, 40]
    onnx_export(AttentionBlock().eval(), shape, "attn.onnx", dynamic)
    rng = np.random.default_rng(0)
    for k in range(4):
        np.save(f"s{k}.npy", rng.standard_normal(shape).astype(np.float32))
    with open("list.txt", "w") as f:
        f.write("".join(f"s{k}.npy\n" for k in range(4)))
    api = VEXO()
    assert api.config(mean_values=[[0] * tokens], std_values=[[1] * tokens], target_platform="sx900") == 0
    assert api.load_onnx("attn.onnx", **({"inputs": ["x"], "input_size_list": [shape]} if dynamic else {})) == 0
    assert api.hybrid_quantization_step1("list.txt", proposal=True, proposal_dataset_size=3) == 0
    assert "This model does not support expand batch!" in logs.warnings
    assert "The samples of the proposal run one by one: the model cannot take 3 as one batch." in logs.infos
    with open("attn.quantization.cfg") as f:
        similarity = re.search(r"custom_quantize_layers:.*# (\S+)", f.read()).group(1)
    assert 0.99 < float(similarity) <= 1.0


def test_step2_takes_step1s_shape_sets_in_the_users_order(cwd, logs, hybrid_cfg):
    # Graph creation stores the sets largest first; the user configures step 2 as step 1.
    sets = [[[1, 3, 8, 12]], [[1, 3, 16, 16]]]
    onnx.save(spatial_conv_net(), "net.onnx")
    dataset = shape_dataset(sets[1][0])

    def configured(dynamic_input):
        api = VEXO()
        assert api.config(target_platform="sx900", dynamic_input=dynamic_input) == 0
        api.base._build_vexo = FakeCompiler(api.base)
        return api

    api = configured(sets)
    assert api.load_onnx("net.onnx") == 0
    assert api.hybrid_quantization_step1(dataset) == 0
    for given in (sets, sets[::-1]):
        assert configured(given).hybrid_quantization_step2(*files("net")) == 0
    assert not logs.errors
    for other in ([[[1, 3, 8, 12]], [[1, 3, 16, 20]]], [[[1, 3, 8, 12]]], [[[1, 3, 8, 12]], [[1, 3, 8, 12]]]):
        with pytest.raises(ValueError, match="The config of 'step2' is inconsistent with 'step1'"):
            configured(other).hybrid_quantization_step2(*files("net"))


def relu_read_and_output_net(rng):
    """Conv -> Relu r1 -> Conv + r1 -> Sigmoid, r1 a graph output too: step 1 folds the Add
    into the second Conv and writes r1 through a converter behind the Relu."""
    f = lambda *s: onnx.numpy_helper.from_array((rng.standard_normal(s) * 0.3).astype(np.float32))
    inits = [f(8, 3, 3, 3), f(8, 8, 3, 3), f(8)]
    for t, name in zip(inits, ("w1", "w2", "b2")):
        t.name = name
    mk = onnx.helper.make_node
    nodes = [mk("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"), mk("Relu", ["c1"], ["r1"], name="relu1"),
             mk("Conv", ["r1", "w2", "b2"], ["c2"], pads=[1, 1, 1, 1], name="conv2"),
             mk("Add", ["c2", "r1"], ["a"], name="add"), mk("Sigmoid", ["a"], ["y"], name="sig")]
    vi = lambda n, s: onnx.helper.make_tensor_value_info(n, 1, s)
    graph = onnx.helper.make_graph(nodes, "g", [vi("x", [1, 3, 16, 16])], [vi("y", [1, 8, 16, 16]),
                                                                           vi("r1", [1, 8, 16, 16])], inits)
    return onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 13)], ir_version=8)


# The Relu is named by its own tensor and by the graph output behind its converter; the
# first orders planned it again after the Conv, which then read an int8 copy of r1.
@pytest.mark.parametrize("order", [("a", "r1_int8", "r1"), ("a", "r1", "r1_int8"), ("r1", "r1_int8", "a")])
def test_step2_runs_float16_layers_on_float16_data_whatever_the_order_of_the_layers(cwd, logs, order):
    import onnxruntime as ort
    from ruamel.yaml import YAML

    rng = np.random.default_rng(0)
    onnx.save(relu_read_and_output_net(rng), "net.onnx")
    samples = [rng.uniform(-1, 1, (1, 3, 16, 16)).astype(np.float32) for _ in range(4)]
    for k, s in enumerate(samples):
        np.save(f"s{k}.npy", s)
    with open("list.txt", "w") as f:
        f.write("".join(f"s{k}.npy\n" for k in range(4)))
    api = VEXO()
    assert api.config(target_platform="sx900") == 0 and api.load_onnx("net.onnx") == 0
    assert api.hybrid_quantization_step1("list.txt") == 0
    api.release()
    yaml = YAML(typ="rt", pure=True)
    with open("net.quantization.cfg") as f:
        doc = yaml.load(f)
    doc["custom_quantize_layers"] = {k: "float16" for k in order}
    with open("net.quantization.cfg", "w") as f:
        yaml.dump(doc, f)

    fresh = VEXO()
    assert fresh.config(target_platform="sx900") == 0
    try:
        assert fresh.hybrid_quantization_step2("net.model", "net.data", "net.quantization.cfg") == 0
        tab, nodes = fresh.base.quantizer.quant_tab, fresh.base.ir.model.graph.node
        layers = {n.name: n for n in nodes}
        for name in ("relu1", "conv2"):
            assert tab[layers[name].output[0]]["dtype"] == "float16"
            assert tab[layers[name].input[0]]["dtype"] == "float16", name
        assert layers["conv2"].input[0] == layers["relu1"].output[0]
        assert fresh.init_runtime() == 0
        opts = ort.SessionOptions()
        opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        ref = ort.InferenceSession("net.onnx", opts, providers=["CPUExecutionProvider"])
        for x in samples[:2]:
            for got, want in zip(fresh.inference([x], "nchw"), ref.run(None, {"x": x})):
                got, want = np.ravel(got).astype(np.float64), np.ravel(want).astype(np.float64)
                assert got @ want / (np.linalg.norm(got) * np.linalg.norm(want)) > 0.999
    finally:
        fresh.release()
    assert not logs.errors
