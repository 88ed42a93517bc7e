"""The PyTorch importer: argument refusals, the converter's model with the pooling bypass,
and the fallback through the framework's own exporter."""
import logging
import os
import re
import sys
import types

import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import run_ort
from vexo.api.vexo_api import VEXO

torch = pytest.importorskip("torch")

# The framework announces the TorchScript tools' retirement on every use.
pytestmark = [pytest.mark.filterwarnings("ignore:.*deprecated:DeprecationWarning"),
              pytest.mark.filterwarnings("ignore:You are using the legacy TorchScript-based ONNX export"),
              pytest.mark.filterwarnings("ignore:The feature will be removed"),
              pytest.mark.filterwarnings("ignore:no signature found")]

SHAPE = [1, 3, 8, 8]


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)

    def forward(self, x):
        return torch.relu(self.conv(x))


@pytest.fixture(autouse=True)
def scratch_dir(monkeypatch, tmp_path):
    """Every test runs in a scratch directory: the import's check writes its inputs and
    outputs into the working directory."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture(scope="module")
def scripted(tmp_path_factory):
    torch.manual_seed(0)
    path = str(tmp_path_factory.mktemp("torch") / "net.pt")
    torch.jit.trace(Net().eval(), torch.rand(*SHAPE)).save(path)
    return path


@pytest.fixture
def converter(monkeypatch):
    """The outside converter: a stand-in whose behaviour each test chooses."""
    conv = types.SimpleNamespace(calls=[], result=None, error=None, quantized=False)
    mod = types.ModuleType("vexo.base.convertor.torch2onnx.pytorch")

    def from_pytorch(model, input_infos, opset=None):
        conv.calls.append((input_infos, opset))
        if conv.error:
            raise conv.error
        return conv.result

    mod.from_pytorch = from_pytorch
    mod.is_quantized_model = lambda model: conv.quantized
    pkg = types.ModuleType("vexo.base.convertor.torch2onnx")
    pkg.pytorch = mod
    monkeypatch.setitem(sys.modules, "vexo.base.convertor.torch2onnx", pkg)
    monkeypatch.setitem(sys.modules, "vexo.base.convertor.torch2onnx.pytorch", mod)
    return conv


def configured():
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    return api


def exported(path):
    out = path + ".onnx"
    m = torch.jit.load(path, map_location="cpu")
    torch.onnx.export(m, [torch.rand(*SHAPE)], out, opset_version=14, dynamo=False)
    return onnx.load(out)


@pytest.mark.parametrize("name, msg", [
    ("missing.pt", "Model file {path} does not exists!"),
    ("m.pth", "The '.pth' suffix is not supported, please use 'torch.jit.trace' to save the model, and with '.pt' "
              "as the suffix name!"),
    ("m.PT", "The extension of 'm.PT' is not '.pt' or '.torchscript', please check if the model is correct!"),
    ("m.onnx", "The extension of 'm.onnx' is not '.pt' or '.torchscript', please check if the model is correct!"),
])
def test_model_file_refusals(tmp_path, logs, name, msg):
    path = str(tmp_path / name)
    if name != "missing.pt":
        open(path, "wb").close()
    with pytest.raises(ValueError, match=re.escape(msg.format(path=path))):
        configured().load_pytorch(path, [SHAPE])


@pytest.mark.parametrize("sizes", [(SHAPE,), [tuple(SHAPE)]])
def test_sizes_must_be_lists_of_lists(scripted, logs, sizes):
    assert configured().load_pytorch(scripted, sizes) == -1
    assert logs.errors == [f"The input_size_list {sizes} must be a list of list!"]


@pytest.mark.parametrize("sizes", [[], [SHAPE, SHAPE]])
def test_sizes_must_match_the_model_inputs(scripted, logs, sizes):
    # No example input for a module that takes one crashes the framework's exporter.
    assert configured().load_pytorch(scripted, sizes) == -1
    assert logs.errors == [f"The input_size_list {sizes} gives {len(sizes)} shape(s), but the model '{scripted}' "
                           "takes 1 input(s)!"]


def test_converter_model_with_the_pooling_bypass(scripted, logs, converter):
    model = exported(scripted)
    first = model.graph.node[0]
    pool = helper.make_node("adaptive_avg_pool2d", [model.graph.input[0].name], ["pooled"], name="pool")
    first.input[0] = "pooled"
    model.graph.node.insert(0, pool)
    converter.result = (model, False, {"q": 1})
    api = configured()
    assert api.load_pytorch(scripted, [SHAPE]) == 0
    base = api.base
    assert converter.calls == [([(None, tuple(SHAPE))], 19)]
    assert base.qat_inf == {"q": 1} and base.ori_model_path == os.path.abspath(scripted)
    assert [n.op_type for n in base.ir.node] == ["Conv", "Relu"]
    assert base.ir.node[0].input[0] == base.ir.inputs[0]
    assert base.inputs_meta["attrs"][base.ir.inputs[0]]["shape"] == SHAPE
    assert not os.path.exists(os.path.join(base.temp_dir.name, "tmp.onnx"))


def test_a_failing_converter_falls_back_to_the_exporter(scripted, logs, converter):
    converter.error = RuntimeError("unsupported op")
    api = configured()
    assert api.load_pytorch(scripted, [SHAPE]) == 0
    assert logs.warnings[0] == "Catch exception when loading pytorch model: RuntimeError('unsupported op')"
    assert "Load_pytorch exception! Try another methed!" in logs.warnings
    assert any("unsupported op" in e for e in logs.errors)  # the traceback
    base = api.base
    saved = onnx.load(os.path.join(base.temp_dir.name, "tmp.onnx"))
    assert saved.opset_import[0].version == 14 and base.qat_inf == {}
    # The imported graph computes what the TorchScript module computes.
    x = np.random.default_rng(0).random(SHAPE, dtype=np.float32)
    want = torch.jit.load(scripted)(torch.from_numpy(x)).detach().numpy()
    got = run_ort(saved, {saved.graph.input[0].name: x})[0]
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)
    assert [n.op_type for n in base.ir.node] == ["Conv", "Relu"]


@pytest.mark.parametrize("fails", [True, False])
def test_a_quantised_model_without_a_converted_model_is_refused(scripted, logs, converter, fails):
    # A fresh exception each time: a raised one holds the test's frames in its traceback.
    converter.error = RuntimeError("bad") if fails else None
    converter.result, converter.quantized = (None, True, {}), True
    api = configured()
    assert api.load_pytorch(scripted, [SHAPE]) == -1
    hint = (f"Make sure that the torch version of '{scripted}' is consistent with the installed torch version "
            f"'{torch.__version__}'!")
    assert logs.warnings[-1] == hint
    assert ("Load_pytorch exception!" in logs.warnings) == fails
    assert api.base.ir is None
    assert not os.path.exists(os.path.join(api.base.temp_dir.name, "tmp.onnx"))


def test_an_unloadable_file_is_reported(tmp_path, logs, converter):
    path = str(tmp_path / "broken.pt")
    open(path, "wb").write(b"not a torchscript archive")
    assert configured().load_pytorch(path, [SHAPE]) == -1
    assert logs.warnings[0].startswith("Catch exception when torch.jit.load:\n    ")
    assert logs.warnings[1] == (f"Make sure that the torch version of '{path}' is consistent with the installed "
                                f"torch version '{torch.__version__}'!")
    assert converter.calls == []


def test_a_model_file_whose_name_is_not_utf8_imports(scripted, tmp_path, logs):
    # The name as os.fsdecode gives it; the check mode loads the module a second time.
    path = os.fsdecode(os.path.join(os.fsencode(str(tmp_path)), b"n\xff.pt"))
    with open(scripted, "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    api = VEXO(verbose="debug")
    assert api.config(target_platform="sx900") == 0
    assert api.load_pytorch(path, [SHAPE]) == 0
    assert api.base.ori_model_path == path
    assert [n.op_type for n in api.base.ir.node] == ["Conv", "Relu"]
    assert not logs.errors
