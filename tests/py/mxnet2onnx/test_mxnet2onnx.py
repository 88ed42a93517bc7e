"""The MXNet converter layer against stand-in interpreters: the argument list its child gets,
the child's failures and time-outs reported with its error text, and an ONNX file that
appears whole or not at all."""
import os
import sys

import numpy as np
import pytest

import mxnet_models

LAYER = "vexo.base.convertor.mxnet2onnx"


@pytest.fixture
def layer(tmp_path, monkeypatch):
    """The layer with the interpreter `layer.fake(body)`: a shell script whose arguments are
    $1 -I, $2 the child script, $3 the command, then the command's own."""
    monkeypatch.setenv("VEXO_MXNET_PYTHON", sys.executable)
    monkeypatch.delitem(sys.modules, LAYER, raising=False)
    import vexo.base.convertor.mxnet2onnx as mod

    def fake(body):
        path = tmp_path / "fake-python"
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        monkeypatch.setenv("VEXO_MXNET_PYTHON", str(path))

    mod.fake = fake
    return mod


def test_the_child_gets_the_paths_verbatim(layer, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    argv = tmp_path / "argv"
    layer.fake(f'printf "%s\\n" "$@" > {argv}; echo model > "$8"')
    out = tmp_path / "out dir"
    out.mkdir()
    odd = ["-h", "a b; $(touch pwned).json"]  # an option-like and a shell-like path
    layer.export_model(odd[1], odd[0], [(1, 3, 8, 8), [2]], np.float32, str(out / "tmp.onnx"))
    got = argv.read_text().splitlines()
    assert got[0] == "-I" and os.path.basename(got[1]) == "mxnet_child.py"
    assert got[2:7] == ["export", odd[1], odd[0], "[[1, 3, 8, 8], [2]]", "float32"]
    assert os.listdir(out) == ["tmp.onnx"] and (out / "tmp.onnx").read_text() == "model\n"
    assert not os.path.exists("pwned")


@pytest.mark.parametrize("body, timeout, msg", [
    ('echo half > "$8"; echo "bad params" >&2; exit 3', 600,
     r"The conversion of the MXNet model 'm.json' to ONNX failed \(exit status 3\):\nbad params$"),
    ('exec sleep 30', 0.5, r"to ONNX did not finish within 0.5 s and was stopped!"),
], ids=["fails", "times-out"])
def test_a_failed_conversion_leaves_the_old_file(layer, tmp_path, monkeypatch, body, timeout, msg):
    layer.fake(body)
    monkeypatch.setattr(layer, "TIMEOUT", timeout)
    onnx_path = tmp_path / "out" / "tmp.onnx"
    onnx_path.parent.mkdir()
    onnx_path.write_text("earlier import")
    with pytest.raises(RuntimeError, match=msg):
        layer.export_model("m.json", "w.params", [(1,)], np.float32, str(onnx_path))
    assert os.listdir(onnx_path.parent) == ["tmp.onnx"] and onnx_path.read_text() == "earlier import"


def test_the_mxnet_run_crosses_in_npy_files(layer, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    # The stand-in answers its input plus one, read and written with this NumPy.
    layer.fake(f'exec {sys.executable} -c "import numpy as np, sys; '
               f'np.save(sys.argv[2], np.load(sys.argv[1]) + 1)" "$6" "$7"')
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    y = layer.run_symbol_block("m.json", "w.params", x, str(work))
    np.testing.assert_array_equal(y, x + 1)
    assert y.dtype == np.float32 and os.listdir(work) == []


def test_the_real_interpreter_converts_and_runs(tmp_path, monkeypatch):
    monkeypatch.delitem(sys.modules, LAYER, raising=False)
    # The network is made in the warm interpreter; the layer converts and runs it in fresh ones.
    symbol, params = mxnet_models.make_net(tmp_path, mxnet_models.warm_python())
    import onnx
    import onnxruntime as ort
    import vexo.base.convertor.mxnet2onnx as layer
    onnx_path = str(tmp_path / "m.onnx")
    layer.export_model(symbol, params, [(1, 3, 8, 8)], np.float32, onnx_path)
    model = onnx.load(onnx_path)
    assert [i.name for i in model.graph.input] == ["data"]
    assert {"Conv", "BatchNormalization", "Relu", "MaxPool", "Gemm"} <= {n.op_type for n in model.graph.node}
    x, y = np.load(tmp_path / "x.npy"), np.load(tmp_path / "y.npy")
    (got,) = ort.InferenceSession(onnx_path, providers=["CPUExecutionProvider"]).run(None, {"data": x})
    np.testing.assert_allclose(got, y, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(layer.run_symbol_block(symbol, params, x), y, rtol=1e-6, atol=1e-6)


_TWO_OUTPUTS = r"""
import sys
import mxnet as mx
data = mx.sym.var("data")
fc = mx.sym.FullyConnected(data, num_hidden=4, name="fc")
mod = mx.mod.Module(mx.sym.Group([mx.sym.relu(fc), mx.sym.sigmoid(fc)]), data_names=["data"], label_names=None)
mod.bind(data_shapes=[("data", (2, 6))])
mod.init_params(mx.init.Xavier())
mod.save_checkpoint(sys.argv[1] + "/two", 0)
"""


def test_a_network_of_two_outputs_is_refused_by_name(tmp_path, monkeypatch):
    import subprocess
    monkeypatch.delitem(sys.modules, LAYER, raising=False)
    script = tmp_path / "make.py"
    script.write_text(_TWO_OUTPUTS)
    subprocess.run([mxnet_models.warm_python(), "-I", str(script), str(tmp_path)], check=True, capture_output=True,
                   timeout=300)
    import vexo.base.convertor.mxnet2onnx as layer
    symbol = str(tmp_path / "two-symbol.json")
    with pytest.raises(RuntimeError, match="MXNet model currently only support single output model! "
                                           f"'{symbol}' has 2 outputs."):
        layer.run_symbol_block(symbol, str(tmp_path / "two-0000.params"), np.ones((2, 6), np.float32))
