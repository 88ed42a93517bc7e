import importlib.metadata
import importlib.util
import os

import numpy as np
import pytest

import log_records
from tf_helpers import LazyModule

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")


def _why_not():
    for needed in ("tensorflow", "tf2onnx"):
        if importlib.util.find_spec(needed) is None:
            return f"{needed} is not installed"
    return None


# The test modules import TensorFlow, so they are not even collected when it cannot run here.
_NOT_RUN = _why_not()
if _NOT_RUN:
    collect_ignore_glob = ["test_*.py"]


def pytest_report_header(config):
    return [f"tf_import tests not run: {_NOT_RUN}"] if _NOT_RUN else []


tf = LazyModule("tensorflow")


@pytest.fixture
def logs():
    yield from log_records.capture()


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    """The checks write their result files into the working directory."""
    real = importlib.metadata.version
    monkeypatch.setattr(importlib.metadata, "version",
                        lambda name: "1.2.3" if name == "vexo-zovavud2" else real(name))
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _const(value, name):
    return tf.constant(np.asarray(value, np.float32), name=name)


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """A frozen graph of two inputs and two outputs (x [1, 8, 8, 3] -> Conv2D -> Relu ->
    MatMul -> out_a, y [1, 5] -> y*2+1 -> out_b), a TFLite model of Conv2D, Relu and a
    flattening MatMul (float, and quantised with uint8 inputs and outputs), and a
    channel-first graph."""
    folder = tmp_path_factory.mktemp("tf_models")
    rng = np.random.default_rng(0)
    weight = rng.standard_normal((3, 3, 3, 4)).astype(np.float32)
    dense = rng.standard_normal((4, 6)).astype(np.float32)
    flat = rng.standard_normal((8 * 8 * 4, 6)).astype(np.float32)
    g = tf.Graph()
    with g.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 8, 8, 3], name="x")
        y = tf.compat.v1.placeholder(tf.float32, [1, 5], name="y")
        h = tf.nn.relu(tf.nn.conv2d(x, _const(weight, "conv/w"), 1, "SAME"), name="relu")
        tf.matmul(h, _const(dense, "fc/w"), name="out_a")
        tf.add(y * 2.0, 1.0, name="out_b")
    pb = folder / "two.pb"
    pb.write_bytes(g.as_graph_def().SerializeToString())

    @tf.function(input_signature=[tf.TensorSpec([1, 8, 8, 3], tf.float32, name="x")])
    def branch(x):
        h = tf.nn.relu(tf.nn.conv2d(x, weight, 1, "SAME"))
        return tf.matmul(tf.reshape(h, [1, -1]), flat)

    conv = tf.lite.TFLiteConverter.from_concrete_functions([branch.get_concrete_function()], branch)
    lite = folder / "branch.tflite"
    lite.write_bytes(conv.convert())

    conv = tf.lite.TFLiteConverter.from_concrete_functions([branch.get_concrete_function()], branch)
    conv.optimizations = [tf.lite.Optimize.DEFAULT]
    conv.representative_dataset = lambda: ([rng.uniform(-1, 1, (1, 8, 8, 3)).astype(np.float32)] for _ in range(8))
    conv.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
    conv.inference_input_type = conv.inference_output_type = tf.uint8
    quantised = folder / "branch_uint8.tflite"
    quantised.write_bytes(conv.convert())

    g = tf.Graph()
    with g.as_default():
        z = tf.compat.v1.placeholder(tf.float32, [1, 3, 4, 4], name="z")
        tf.multiply(z, _const(np.arange(4), "k"), name="out")
    nchw = folder / "nchw.pb"
    nchw.write_bytes(g.as_graph_def().SerializeToString())
    return {"pb": str(pb), "tflite": str(lite), "tflite_uint8": str(quantised), "nchw": str(nchw), "folder": folder}
