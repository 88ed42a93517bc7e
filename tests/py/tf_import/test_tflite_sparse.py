"""TFLite models with sparse constant weights, imported beside their dense twins."""
import numpy as np
import pytest

import sparse_tflite as st
from sparse_tflite import CSR, DENSE
from tf_helpers import LazyModule, api
from vexo.api.session import Session
from vexo.api.vexo_base import _tflite_densify

tf = LazyModule("tensorflow")
convert = LazyModule("vexo.base.convertor.tensorflow2onnx.tf2onnx.convert")

pytestmark = [pytest.mark.filterwarnings("ignore:.*tf.lite.Interpreter is deprecated:UserWarning"),
              pytest.mark.filterwarnings("ignore:Statistics for quantized inputs:UserWarning")]

# Per case, the encoding of the 4-D convolution weight (OHWI) and of the 2-D dense weight.
PLANS = {
    "csr_one_dimension": {4: dict(formats=[DENSE, DENSE, DENSE, CSR]), 2: dict(formats=[DENSE, CSR])},
    "csr_two_dimensions": {4: dict(formats=[CSR, DENSE, CSR, CSR]), 2: dict(formats=[CSR, CSR])},
    "block_4x1": {4: dict(block_map=[0], blocks=[4], formats=[DENSE, DENSE, DENSE, CSR, DENSE]),
                  2: dict(block_map=[0], blocks=[4], formats=[DENSE, CSR, DENSE])},
    "traversal_order": {4: dict(order=[3, 0, 2, 1], formats=[DENSE, CSR, DENSE, CSR]),
                        2: dict(order=[1, 0], formats=[DENSE, CSR])},
}


@pytest.fixture(scope="session")
def dense_models():
    """Conv2D (3x3, 4 -> 8 channels) -> Relu -> flatten -> MatMul (288 -> 12), pruned weights
    with whole 4-row blocks of the dense weight zero; in float, and with int8 weights and
    activations (per-channel weight scales) between float inputs and outputs."""
    return st.pruned_models(3, 8)


@pytest.fixture(scope="session")
def dense_model(dense_models):
    return dense_models["float"]


def _write(folder, name, data):
    path = folder / name
    path.write_bytes(data)
    return str(path)


def _convert(path, dense_model):
    # The names come from the dense twin: the interpreter may refuse a spoilt file.
    interpreter = tf.lite.Interpreter(model_content=dense_model)
    return convert._convert_common(frozen_graph=None, tflite_path=path,
                                   input_names=[d["name"] for d in interpreter.get_input_details()],
                                   output_names=[d["name"] for d in interpreter.get_output_details()],
                                   opset=13, dequantize=False, inputs_as_nchw=None)


@pytest.mark.parametrize("case, kind", [(case, "float") for case in PLANS] + [
    ("csr_one_dimension", "int8"), ("block_4x1", "int8")])
def test_sparse_weights_import_like_their_dense_twin(dense_models, tmp_path, logs, case, kind):
    sparse = _write(tmp_path, "sparse.tflite", st.sparsify(dense_models[kind], PLANS[case]))
    dense = _write(tmp_path, "dense.tflite", dense_models[kind])
    vexo = api()
    assert vexo.load_tflite(sparse) == 0
    base = vexo.base
    sparse_ops = [n.op_type for n in base.ir.model.graph.node]
    ours = Session(base.ir).run(base.input_feed)[0]
    # The reference is TensorFlow's interpreter on the sparse file.
    np.testing.assert_allclose(ours, base.ori_outputs[0], rtol=1e-4, atol=1e-4)
    feed = base.input_feed

    assert vexo.load_tflite(dense) == 0
    # DENSIFY leaves nothing behind: the same graph (quantisation included), the same outputs.
    assert [n.op_type for n in base.ir.model.graph.node] == sparse_ops
    np.testing.assert_allclose(Session(base.ir).run(feed)[0], ours, rtol=1e-6, atol=1e-6)


def _spoil(field, value):
    def edit(tensor, sp):
        if field == "shape":
            tensor.shape = np.asarray(value, np.int32)
        else:
            target = sp.dimMetadata[value[0]] if value[0] is not None else sp
            vec = getattr(target, field)
            if hasattr(vec, "values"):
                vec.values = value[1](vec.values)
            else:
                setattr(target, field, value[1](vec))
    return edit


@pytest.mark.parametrize("plan, field, value, message", [
    ({2: dict(formats=[DENSE, CSR])}, "arrayIndices", (1, lambda v: v + 200),
     r"level 1 \(dimension 1\) holds the index \d+, outside its size 288"),
    ({2: dict(formats=[DENSE, CSR])}, "arraySegments", (1, lambda v: v[:-1]),
     r"level 1 \(dimension 1\) has 12 segment bounds for 12 parent positions"),
    ({2: dict(formats=[CSR, CSR])}, "arraySegments", (1, lambda v: v[::-1].copy()),
     r"the segments of level 1 \(dimension 1\) do not rise from 0 to its \d+ indices"),
    ({2: dict(formats=[DENSE, CSR])}, "denseSize", (0, lambda v: v + 1),
     r"level 0 \(dimension 0\) is DENSE of size 13, not 12"),
    ({2: dict(formats=[DENSE, CSR])}, "traversalOrder", (None, lambda v: np.asarray([1, 1], np.int32)),
     r"its traversal order \[1, 1\] does not visit its 2 dimensions and then its 0 block dimensions once each"),
    ({2: dict(block_map=[0], blocks=[4], formats=[DENSE, CSR, DENSE])}, "blockMap",
     (None, lambda v: np.asarray([2], np.int32)), r"its block map \[2\] does not name distinct dimensions"),
    ({2: dict(block_map=[0], blocks=[4], formats=[DENSE, CSR, DENSE])}, "denseSize", (2, lambda v: 5),
     r"its dimension 0 of size 12 is not a multiple of its block size 5"),
    ({2: dict(formats=[DENSE, DENSE])}, "shape", [1 << 30, 1 << 30, 1 << 30],
     r"the size of its shape \[1073741824, 1073741824, 1073741824\] overflows"),
])
def test_malformed_sparsity_is_refused_naming_the_tensor(dense_model, tmp_path, plan, field, value, message):
    data = st.sparsify(dense_model, plan, edit=_spoil(field, value))
    path = _write(tmp_path, "bad.tflite", data)
    with pytest.raises(ValueError, match=r"The sparse TFLite tensor '[^']*_sparse' cannot be expanded: " + message):
        _convert(path, dense_model)


def test_value_count_must_match_what_the_parameters_address(dense_model):
    plan = {2: dict(formats=[DENSE, CSR])}
    data = bytearray(st.sparsify(dense_model, plan))
    model = st.flatbuffer_utils.read_model_from_bytearray(data)
    sparse = [t for t in model.subgraphs[0].tensors if t.sparsity is not None]
    buf = model.buffers[sparse[0].buffer]
    buf.data = buf.data[:-4]  # one float32 value short
    with pytest.raises(ValueError, match=r"it holds (\d+) values where its sparsity parameters address \d+!"):
        _tflite_densify(bytes(st.flatbuffer_utils.convert_object_to_bytearray(model)))


def test_truncated_or_garbled_files_fail_cleanly(dense_model):
    data = st.sparsify(dense_model, PLANS["block_4x1"])
    assert len(_tflite_densify(data)) == 2 and _tflite_densify(dense_model) == []
    rng = np.random.default_rng(0)
    for cut in range(0, len(data), 97):
        try:
            _tflite_densify(data[:cut])
        except ValueError as ex:
            assert "TFLite" in str(ex)
    for _ in range(200):
        garbled = bytearray(data)
        garbled[rng.integers(len(data))] = rng.integers(256)
        try:
            _tflite_densify(bytes(garbled))
        except ValueError as ex:
            assert "TFLite" in str(ex)


def test_unreadable_dense_constant_names_the_tensor(dense_model, tmp_path):
    # The converter library reshapes a constant's bytes to its shape; a short buffer used to
    # end in NumPy's "cannot reshape" alone.
    model = st.flatbuffer_utils.read_model_from_bytearray(bytearray(dense_model))
    index, tensor, _ = st.weights(model)[0]
    buf = model.buffers[tensor.buffer]
    buf.data = buf.data[:77 * 4]
    path = _write(tmp_path, "short.tflite", bytes(st.flatbuffer_utils.convert_object_to_bytearray(model)))
    name = tensor.name.decode()
    with pytest.raises(ValueError, match=rf"could not read the TFLite tensor '{name}' \(tensor {index} of subgraph "
                                         r"0\): cannot reshape array of size 77"):
        _convert(path, dense_model)


def test_malformed_sparse_file_fails_the_read_before_the_interpreter_opens_it(dense_model, tmp_path, logs):
    # TensorFlow Lite's interpreter crashes the process on this block size.
    plan = {2: dict(block_map=[0], blocks=[4], formats=[DENSE, CSR, DENSE])}
    path = _write(tmp_path, "bad.tflite", st.sparsify(dense_model, plan, edit=_spoil("denseSize", (2, lambda v: 5))))
    base = api().base
    assert base.load_tflite(path) == -1
    assert f"Catch exception when loading tflite model: {path}!" in logs.warnings
    assert any("its dimension 0 of size 12 is not a multiple of its block size 5" in e for e in logs.errors)
    assert base.ir is None


# A name is bytes in the file: those that are not UTF-8 show as escapes, in the error and in
# the log alike, instead of failing the message itself.
@pytest.mark.parametrize("name, shown", [(b"w", "w"), ("w_é".encode(), "w_é"), (b"w\x86", "w\\x86")],
                         ids=["ascii", "utf8", "not-utf8"])
def test_the_refusal_names_the_tensor_whatever_its_bytes(dense_model, tmp_path, logs, name, shown):
    def edit(tensor, sp):
        tensor.name = name
        sp.dimMetadata[0].denseSize += 1
    data = st.sparsify(dense_model, {2: dict(formats=[DENSE, CSR])}, edit=edit)
    message = f"The sparse TFLite tensor '{shown}' cannot be expanded: level 0 (dimension 0) is DENSE of size 13, not 12!"
    with pytest.raises(ValueError) as err:
        _tflite_densify(data)
    assert str(err.value) == message
    base = api().base
    assert base.load_tflite(_write(tmp_path, "bad.tflite", data)) == -1
    assert any(message in e for e in logs.errors)


def test_operator_the_library_cannot_convert_is_named(dense_model, tmp_path, monkeypatch):
    from tf2onnx import handler

    made = handler.tfl_op.create_tfl_to_tf_mapping

    def failing(*args, **kwargs):
        mapping = dict(made(*args, **kwargs))
        _, kw = mapping["TFL_FULLY_CONNECTED"]

        def broken(g, node, **_):
            raise IndexError("index 3 is out of bounds for axis 0 with size 3")
        mapping["TFL_FULLY_CONNECTED"] = (broken, kw)
        return mapping

    monkeypatch.setattr(handler.tfl_op, "create_tfl_to_tf_mapping", failing)
    path = _write(tmp_path, "dense.tflite", dense_model)
    with pytest.raises(ValueError, match=r"The TFLite operator '[^']+' \(TFL_FULLY_CONNECTED\) could not be converted: "
                                         r"index 3 is out of bounds"):
        _convert(path, dense_model)
