"""What a TFLite file passes before TensorFlow Lite's interpreter opens it (the schema's
verifier, the index checks, the sparsity check), and the interpreter's own process, whose
death fails the load instead of killing the caller."""
import os
import sys

import numpy as np
import pytest

import sparse_tflite as st
from sparse_tflite import CSR, DENSE
from tf_helpers import LazyModule, api
from vexo.api import tflite_probe
from vexo.api.vexo_base import _tflite_check, _tflite_densify

tf = LazyModule("tensorflow")

pytestmark = [pytest.mark.filterwarnings("ignore:.*tf.lite.Interpreter is deprecated:UserWarning")]


@pytest.fixture(scope="module")
def dense_model():
    rng = np.random.default_rng(5)
    conv_w = rng.standard_normal((3, 3, 4, 8)).astype(np.float32)
    fc_w = rng.standard_normal((288, 12)).astype(np.float32)

    @tf.function(input_signature=[tf.TensorSpec([1, 6, 6, 4], tf.float32, name="x")])
    def net(x):
        h = tf.nn.relu(tf.nn.conv2d(x, conv_w, 1, "SAME"))
        return tf.matmul(tf.reshape(h, [1, -1]), fc_w)

    return tf.lite.TFLiteConverter.from_concrete_functions([net.get_concrete_function()], net).convert()


def edited(data, edit):
    model = st.flatbuffer_utils.read_model_from_bytearray(bytearray(data))
    edit(model)
    return bytes(st.flatbuffer_utils.convert_object_to_bytearray(model))


def set_attr(path, value):
    def edit(model):
        obj = model
        for part in path[:-1]:
            obj = obj[part] if isinstance(part, int) else getattr(obj, part)
        setattr(obj, path[-1], value)
    return edit


def add_signature(model, subgraph, tensor):
    sig = st.schema.SignatureDefT()
    sig.subgraphIndex = subgraph
    entry = st.schema.TensorMapT()
    entry.name, entry.tensorIndex = b"x", tensor
    sig.inputs, sig.outputs, sig.signatureKey = [entry], [], b"serving_default"
    model.signatureDefs = [sig]


@pytest.mark.parametrize("edit, message", [
    (set_attr(("subgraphs", 0, "operators", 0, "opcodeIndex"), 40), r"operator 0 of subgraph 0 names the operator code 40"),
    (set_attr(("subgraphs", 0, "tensors", 1, "buffer"), 999), r"tensor 1 of subgraph 0 names the buffer 999 of \d+"),
    (set_attr(("subgraphs", 0, "operators", 0, "inputs"), np.asarray([0, 77], np.int32)),
     r"an input of operator 0 of subgraph 0 names the tensor 77 of \d+"),
    (set_attr(("subgraphs", 0, "operators", 0, "outputs"), np.asarray([-2], np.int32)),
     r"an output of operator 0 of subgraph 0 names the tensor -2 of \d+"),
    (set_attr(("subgraphs", 0, "inputs"), np.asarray([-1], np.int32)), r"an input of subgraph 0 names the tensor -1"),
    (lambda m: add_signature(m, 3, 0), r"signature 0 names the subgraph 3 of 1"),
    (lambda m: add_signature(m, 0, 500), r"signature 0 names the tensor 500 of \d+"),
], ids=["opcode", "buffer", "operator-input", "operator-output", "subgraph-input", "signature", "signature-tensor"])
def test_indices_out_of_range_are_refused_by_name(dense_model, edit, message):
    with pytest.raises(ValueError, match=r"The TFLite model of \d+ bytes is malformed: " + message):
        _tflite_check(edited(dense_model, edit))


def test_a_buffer_stored_after_the_flatbuffer_must_lie_in_the_file(dense_model):
    def far(model):
        buf = model.buffers[model.subgraphs[0].tensors[1].buffer]
        buf.data, buf.offset, buf.size = None, 1 << 40, 16
    with pytest.raises(ValueError, match=r"buffer \d+ lies outside the file \(16 bytes at offset 1099511627776\)"):
        _tflite_check(edited(dense_model, far))


def test_byte_corrupted_files_are_refused_or_pass_whole(dense_model):
    # Every corruption is either refused by name or leaves a file whose structure holds.
    _tflite_check(dense_model)
    rng = np.random.default_rng(0)
    refused = 0
    for _ in range(400):
        garbled = bytearray(dense_model)
        for k in rng.integers(0, len(garbled), rng.integers(1, 16)):
            garbled[k] = rng.integers(256)
        try:
            _tflite_check(bytes(garbled))
        except ValueError as ex:
            assert "TFLite" in str(ex)
            refused += 1
    assert refused > 0
    for cut in (0, 7, 100, len(dense_model) // 2):
        with pytest.raises(ValueError, match="TFLite model"):
            _tflite_check(dense_model[:cut])


def test_an_empty_traversal_order_is_refused_by_name(dense_model, tmp_path, logs):
    # TensorFlow Lite's interpreter reads a traversal order that is there whatever its
    # length: an empty one killed the process.
    def empty_order(tensor, sp):
        sp.traversalOrder = np.asarray([], np.int32)
    data = st.sparsify(dense_model, {2: dict(formats=[DENSE, CSR])}, edit=empty_order)
    with pytest.raises(ValueError, match=r"The sparse TFLite tensor '[^']*_sparse' cannot be expanded: its traversal "
                                         r"order is empty; it needs the 2 levels of its 2 dimensions and 0 blocks!"):
        _tflite_check(data)
    path = tmp_path / "empty_order.tflite"
    path.write_bytes(data)
    base = api().base
    assert base.load_tflite(str(path)) == -1
    assert any("its traversal order is empty" in e for e in logs.errors)


def test_a_sparse_tensor_whose_dense_form_claims_gigabytes_is_refused_before_it_is_made(dense_model):
    # A few kilobytes of file whose block-sparse weight claims a shape of 2 GiB of floats:
    # the densifier used to allocate it (and the sanitizers' allocator gave up).
    def huge(tensor, sp):
        tensor.shape = np.asarray([tensor.shape[0], 2**27], np.int32)
    data = st.sparsify(dense_model, {2: dict(block_map=[0], blocks=[4], formats=[DENSE, CSR, DENSE])}, edit=huge)
    message = (r"The sparse TFLite tensor '[^']*_sparse' cannot be expanded: its dense form of shape \[12, 134217728\] "
               r"would exceed 268435456 bytes!")
    with pytest.raises(ValueError, match=message):
        _tflite_check(data)
    with pytest.raises(ValueError, match=message):
        _tflite_densify(data)


def test_a_file_that_kills_the_interpreter_fails_the_load_not_the_caller(dense_model, tmp_path, logs, monkeypatch):
    # A stand-in server that dies as TensorFlow Lite did on such files.
    dying = [sys.executable, "-c", "import os, signal, sys; sys.stdin.readline(); os.kill(os.getpid(), signal.SIGSEGV)"]
    real_start = tflite_probe._start
    monkeypatch.setattr(tflite_probe, "_start", lambda: __import__("subprocess").Popen(
        dying, stdin=-1, stdout=-1))
    monkeypatch.setattr(tflite_probe, "_last", None)
    monkeypatch.setattr(tflite_probe, "_server", None)  # the worker's own server stays as it is
    path = tmp_path / "m.tflite"
    path.write_bytes(dense_model)
    base = api().base
    assert base.load_tflite(str(path)) == -1
    assert any(f"TensorFlow Lite's interpreter was killed by SIGSEGV while opening '{path}'" in e for e in logs.errors)
    assert base.ir is None
    # The next call has a server of its own again.
    monkeypatch.setattr(tflite_probe, "_start", real_start)
    assert base.load_tflite(str(path)) == 0 and base.ir is not None
    tflite_probe._stop()


@pytest.mark.parametrize("kind", ["fifo", "folder"])
def test_a_tflite_path_that_is_no_regular_file_is_refused(tmp_path, logs, kind):
    path = tmp_path / "m.tflite"
    os.mkfifo(path) if kind == "fifo" else path.mkdir()
    assert api().base.load_tflite(str(path)) == -1
    assert any(f"'{path}' is not a regular file" in e for e in logs.errors)
