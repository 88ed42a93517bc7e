"""The API class as a user's script drives it."""
import collections
import copy
import subprocess
import sys
import textwrap
import types

import numpy as np
import onnx
import pytest

from vexo.api import VEXO
from vexo.api.vexo_api import OptionsRecord
from vexo.api.vexo_base import VEXOBase


def test_config_forwards_one_record_with_every_option_and_the_extra_ones(logs):
    api = VEXO()
    assert api.config(target_platform="SX900S", mean_values=[1, 2, 3], disable_rules=["r"]) == 0
    args = api.base.args
    assert isinstance(args, OptionsRecord)
    names = VEXO.config.__code__.co_varnames[1:VEXO.config.__code__.co_argcount]
    assert set(vars(args)) == set(names) | {"kwargs"}
    assert (args.target_platform, args.mean_values, args.kwargs) == ("sx900", [[1, 2, 3]], {"disable_rules": ["r"]})
    assert api.base.npu_target == "v2"


def test_defaults_pass_every_check_once_a_chip_is_named(logs):
    assert VEXO().config(target_platform="lq330b") == 0


def test_a_misspelt_option_is_answered_with_the_nearest_name(logs):
    with pytest.raises(ValueError) as info:
        VEXO().config(target_platform="sx900", disable_rule=["r"])
    assert "ValueError" in str(info.value)
    assert str(info.value).rstrip().endswith("'disable_rule' is not support! Maybe you mean 'disable_rules'?")
    assert str(info.value) in logs.errors


def test_same_outcome_as_the_api_object_directly(logs):
    import inspect
    api = VEXO()
    assert api.config(target_platform="SX620", quantize_weight=True, optimization_level=7,
                      op_target={"GRU": "GPU"}, sram_prefer=True) == 0
    defaults = {name: p.default for name, p in inspect.signature(VEXO.config).parameters.items()
                if p.default is not p.empty}
    record = OptionsRecord(**{**defaults, "target_platform": "SX620", "quantize_weight": True,
                              "optimization_level": 7, "op_target": {"GRU": "GPU"}}, kwargs={"sram_prefer": True})
    direct = VEXOBase(None, False)
    assert direct.config(record) == 0
    assert record == api.base.args
    assert (record.quantized_dtype, record.optimization_level, record.op_target) == ("w8a16", 3, {"GRU": "gpu"})
    assert direct.npu_target == api.base.npu_target == "t4"


def test_records_compare_by_fields_and_pickle():
    import pickle
    a = OptionsRecord(target_platform="sx900", kwargs={"disable_rules": ["x"]})
    assert a == pickle.loads(pickle.dumps(a))
    assert a != OptionsRecord(target_platform="sx900", kwargs={})
    assert "target_platform='sx900'" in repr(a)


def test_a_users_script_sees_the_failure_report(tmp_path):
    script = tmp_path / "convert.py"
    script.write_text(textwrap.dedent("""
        import importlib.metadata
        importlib.metadata.version = lambda name: "1.2.3"
        from vexo.api import VEXO

        vexo = VEXO()
        try:
            vexo.config(target_platform="sx900", float_dtype="float32")
        except ValueError as e:
            print("CAUGHT", str(e).strip().splitlines()[-1])
    """))
    import os
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=120)
    message = "Invalid float_dtype 'float32', expect in ['float16', 'bfloat16', 'tfloat32']!"
    assert run.stdout.strip() == f"CAUGHT ValueError: {message}"
    # the check's own error line, then the traceback through the logger's error
    assert run.stderr.count(message) == 2
    assert "vexo-zovavud2 version: 1.2.3" in run.stderr



@pytest.mark.parametrize("kept_alive", [False, True])
def test_the_working_directory_goes_at_exit_even_with_the_object_alive(kept_alive, tmp_path):
    # A daemon thread still running at exit keeps the interpreter from freeing the object:
    # its build's files (a decoder's 1.2 GB) stayed in the temporary location.
    script = tmp_path / "convert.py"
    script.write_text(textwrap.dedent("""
        import sys, threading, time
        import numpy as np, onnx
        from onnx import helper, numpy_helper
        from vexo.api import VEXO

        if sys.argv[1] == "1":
            threading.Thread(target=lambda: [time.sleep(0.01) for _ in iter(int, 1)], daemon=True).start()
        w = numpy_helper.from_array(np.ones((4, 4), np.float32), "w")
        g = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", 1, [1, 4])],
                              [helper.make_tensor_value_info("y", 1, [1, 4])], [w])
        onnx.save(helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)]), "m.onnx")
        api = VEXO()
        api.config(target_platform="sx900")
        assert api.load_onnx("m.onnx") == 0
        assert api.build(do_quantization=False) == 0
        print("MADE", api.base.temp_dir.name)
    """))
    import os
    temp = tmp_path / "temp"
    temp.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(temp))
    run = subprocess.run([sys.executable, str(script), str(int(kept_alive))], capture_output=True, text=True,
                         env=env, timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stderr[-2000:]
    made = [line.split(" ", 1)[1] for line in run.stdout.splitlines() if line.startswith("MADE ")]
    assert made and made[0].startswith(str(temp))
    assert not os.path.exists(made[0])


# What PyTorch's TorchScript exporter announces on every export.
TORCH_EXPORT_NOTICES = ["ignore:.*deprecated:DeprecationWarning", "ignore:The feature will be removed",
                        "ignore:You are using the legacy TorchScript-based ONNX export", "ignore:no signature found"]


def _same(a, b):
    """Equal values of the same types all the way down; arrays by dtype and elements."""
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(b) is type(a) and a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    return a == b


@pytest.fixture
def models(tmp_path, monkeypatch):
    """The Conv-BN-Relu model, the same with a symbolic height and width, and its samples
    with their list file; the working directory is the test's folder."""
    from build_models import conv_bn_relu, write_dataset
    monkeypatch.chdir(tmp_path)
    onnx.save(conv_bn_relu(), "cbr.onnx")
    dyn = conv_bn_relu()
    for k, name in ((2, "h"), (3, "w")):
        dyn.graph.input[0].type.tensor_type.shape.dim[k].dim_param = name
    del dyn.graph.output[0].type.tensor_type.shape.dim[:]
    onnx.save(dyn, "dyn.onnx")
    dataset, samples = write_dataset(str(tmp_path / "ds"))
    return types.SimpleNamespace(dataset=dataset, samples=samples, npy=str(tmp_path / "ds" / "s0.npy"))


def _loaded(**options):
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], **options) == 0
    assert api.load_onnx("cbr.onnx") == 0
    return api


def _built(m):
    from build_models import FakeCompiler
    api = _loaded()
    api.base._build_vexo = FakeCompiler(api.base)
    assert api.build(dataset=m.dataset) == 0
    return api


def _config(m, o):
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=o["mean"], std_values=o["std"], dynamic_input=o["sets"],
                      op_target=o["op_target"], quant_img_RGB2BGR=o["swap"], disable_rules=o["rules"]) == 0
    assert api.load_onnx("dyn.onnx") == 0
    # Graph creation moves array entries to the metadata: the build is left to the row of shapes.
    if not isinstance(o["sets"][0][0], np.ndarray):
        assert api.build(do_quantization=False) == 0


def _load_onnx(m, o):
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_onnx("cbr.onnx", o["inputs"], o["sizes"], o["values"], o["outputs"]) == 0


def _load_onnx_sets(m, o):
    from build_models import conv_bn_relu
    big = conv_bn_relu()
    for value in (big.graph.input[0], big.graph.output[0]):
        for k in (2, 3):
            value.type.tensor_type.shape.dim[k].dim_value = 16
    onnx.save(big, "cbr16.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_onnx(o["paths"]) == 0


def _load_pytorch(m, o):
    torch = pytest.importorskip("torch")
    torch.jit.trace(torch.nn.Conv2d(3, 4, 3).eval(), torch.rand(1, 3, 8, 8)).save("conv.pt")
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_pytorch("conv.pt", o["sizes"]) == 0


def _hybrid_step1(m, o):
    assert _loaded().hybrid_quantization_step1(m.dataset, custom_hybrid=o["custom"]) == 0


def _export_vexo(m, o):
    assert _built(m).export_vexo("cut.vexo", inputs=o["inputs"], outputs=o["outputs"]) == 0


def _app_emit(m, o):
    api = _built(m)
    assert api.export_vexo("m.vexo") == 0
    assert api.app_emit("demo", inputs=o["inputs"]) == 0


def _inference(m, o):
    api = _built(m)
    assert api.init_runtime() == 0
    assert len(api.inference(o["inputs"], o["formats"], o["pass_through"])) == 1


def _accuracy_analysis(m, o):
    assert _built(m).accuracy_analysis(o["inputs"], "snapshot") == 0


# Each entry that takes lists, dicts or arrays, with the objects its caller hands it; each row
# goes as far as the import, build or run that uses them. The other entries (init_runtime,
# eval_perf, release, ...) take plain values only.
CALLER_OBJECTS = {
    "config": (lambda m: dict(sets=[[np.zeros((1, 3, 8, 8), np.float32)], [np.zeros((1, 3, 16, 16), np.float32)]],
                              mean=[None], std=[None], op_target={"y": "NPU"}, swap=[False], rules=["r"]), _config),
    "config with shapes": (lambda m: dict(sets=[[[1, 3, 8, 8]], [[1, 3, 16, 16]]], mean=[None], std=[None],
                                          op_target={"y": "NPU"}, swap=[False], rules=["r"]), _config),
    # An ordered map keyed by an operator type, which the build expands into tensor names.
    "config with an ordered map": (lambda m: dict(sets=[[[1, 3, 8, 8]], [[1, 3, 16, 16]]], mean=[None], std=[None],
                                                  op_target=collections.OrderedDict(Relu="CPU"), swap=[False],
                                                  rules=["r"]), _config),
    "load_onnx": (lambda m: dict(inputs=["x"], sizes=[[1, 3, 8, 8]], values=[None], outputs=["n"]), _load_onnx),
    "load_onnx with shape sets": (lambda m: dict(paths=["cbr16.onnx", "cbr.onnx"]), _load_onnx_sets),
    "load_pytorch": (lambda m: dict(sizes=[[1, 3, 8, 8]]), _load_pytorch),
    "hybrid_quantization_step1": (lambda m: dict(custom=[["x", "y"]]), _hybrid_step1),
    "export_vexo": (lambda m: dict(inputs=["x"], outputs=["n"]), _export_vexo),
    "app_emit": (lambda m: dict(inputs=[m.npy]), _app_emit),
    "inference": (lambda m: dict(inputs=[m.samples[0].copy()], formats=["NCHW"], pass_through=[0]), _inference),
    "accuracy_analysis": (lambda m: dict(inputs=[m.samples[0].copy()]), _accuracy_analysis),
}


@pytest.mark.filterwarnings(*TORCH_EXPORT_NOTICES)
@pytest.mark.parametrize("entry", list(CALLER_OBJECTS))
def test_no_call_changes_the_callers_objects(models, logs, entry):
    make, run = CALLER_OBJECTS[entry]
    objects = make(models)
    before = copy.deepcopy(objects)
    run(models, objects)
    changed = [name for name in objects if not _same(before[name], objects[name])]
    assert not changed, (changed, objects)


def _two_inputs_given_one(m, tmp):
    from build_models import FakeCompiler
    from onnx_models import make_model
    model = make_model([onnx.helper.make_node("Add", ["a", "b"], ["y"], name="add")],
                       [("a", [1, 3, 4, 4]), ("b", [1, 3, 4, 4])], [("y", [1, 3, 4, 4])])
    onnx.save(model, "two.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_onnx("two.onnx") == 0
    api.base._build_vexo = FakeCompiler(api.base)
    assert api.build(do_quantization=False) == 0
    assert api.init_runtime() == 0
    return api.inference([np.zeros((1, 3, 4, 4), np.float32)], "nchw")


def _missing_sample(m, tmp):
    with open("list.txt", "w") as f:
        f.write("nothere.jpg\n")
    return _loaded().build(dataset="list.txt")


def _sizes_without_batch(m, tmp):
    torch = pytest.importorskip("torch")

    class Double(torch.nn.Module):
        def forward(self, x):
            return torch.relu(x * 2)

    torch.jit.trace(Double().eval(), torch.rand(1, 3, 8, 8)).save("double.pt")
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    return api.load_pytorch("double.pt", [[3, 8, 8]])


def _std_of(v):
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0.0] * 3], std_values=[[1.0, v, 1.0]]) == 0
    return api


# Calls a user gets wrong, and what they are told; the result when the call does not raise.
# (A board that is not attached is in test_runtime_session, beside the other board starts.)
NOT_A_PATH = ("The dataset [{!r}] is not a path: give the path of the dataset list file, a text file that names one "
              "sample (its input files) per line!")
BAD_CALLS = [
    (_two_inputs_given_one, None, "The number of inputs is wrong: the model takes 2, but inference was given 1!"),
    (_missing_sample, ValueError, "The image of {tmp}/nothere.jpg is invalid! The file does not exist."),
    (lambda m, tmp: _loaded().build(dataset=[m.npy]), -1, NOT_A_PATH),
    (lambda m, tmp: _loaded().hybrid_quantization_step1(dataset=[m.npy]), -1, NOT_A_PATH),
    (lambda m, tmp: _std_of(0.0).load_onnx("cbr.onnx"), ValueError,
     "The std_values ([1.0, 0.0, 1.0]) for input 0 holds 0.0: the input is divided by each value, which must be a "
     "finite number other than 0!"),
    (_sizes_without_batch, ValueError,
     "The len of mean_values ([0.0, 0.0, 0.0]) for input 0 is wrong, expect 8! The channels are dimension 1 of input "
     "'x.1', whose shape is [3, 8, 8]. If that shape lacks the batch dimension, give [1, 3, 8, 8] in "
     "input_size_list!"),
]


@pytest.mark.filterwarnings(*TORCH_EXPORT_NOTICES)
@pytest.mark.parametrize("call, outcome, message", BAD_CALLS,
                         ids=["inputs", "missing sample", "dataset list", "hybrid dataset list", "zero std",
                              "sizes without batch"])
def test_a_wrong_call_is_told_what_is_wrong(models, logs, tmp_path, call, outcome, message):
    message = message.format(models.npy, tmp=tmp_path)
    logs.clear()
    if outcome is ValueError:
        with pytest.raises(ValueError) as info:
            call(models, tmp_path)
        assert str(info.value).rstrip().endswith(message)
    else:
        assert call(models, tmp_path) == outcome
    assert message in logs.errors
    logs.clear()
