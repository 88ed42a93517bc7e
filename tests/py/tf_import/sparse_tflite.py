"""TFLite models whose constant weights are rewritten to TFLite's sparse form.

`encode` is written from the format's description (dimensions divided by their blocks, then
the block dimensions, visited in the traversal order; a DENSE level keeps every coordinate,
a SPARSE_CSR level the coordinates whose subtree holds a non-zero), independently of the
densifier under test. `sparsify` rewrites a dense model so that each chosen weight is read
through a DENSIFY operator from a sparse constant, as TensorFlow's converter emits them.
"""
import numpy as np

from tf_helpers import LazyModule

schema = LazyModule("tensorflow.lite.python.schema_py_generated")
flatbuffer_utils = LazyModule("tensorflow.lite.tools.flatbuffer_utils")
# The schema's DimensionType values (fixed by the file format; sparsify checks them), written
# out so that the test cases made of them need no TensorFlow to be collected.
DENSE, CSR = 0, 1


def encode(dense, order=None, block_map=(), blocks=(), formats=None):
    """(values, dim metadata) of `dense`: a list of (format, dense_size, segments, indices)
    per level of the traversal order."""
    n, k = dense.ndim, len(block_map)
    order = list(range(n + k)) if order is None else list(order)
    sizes = list(dense.shape)
    for d, b in zip(block_map, blocks):
        sizes[d] //= b
    sizes += list(blocks)
    expanded = np.zeros(sizes, dense.dtype)
    for idx in np.ndindex(*sizes):
        orig = list(idx[:n])
        for j, d in enumerate(block_map):
            orig[d] = idx[d] * blocks[j] + idx[n + j]
        expanded[idx] = dense[tuple(orig)]
    walk = expanded.transpose(order)
    formats = list(formats or [DENSE] * (n + k))
    segments = [[0] if f == CSR else None for f in formats]
    indices = [[] if f == CSR else None for f in formats]
    values = []

    def visit(level, sub):
        if level == len(formats):
            values.append(sub)
            return
        for c in range(sub.shape[0]):
            if formats[level] == CSR:
                if not np.any(sub[c]):
                    continue
                indices[level].append(c)
            visit(level + 1, sub[c])
        if formats[level] == CSR:
            segments[level].append(len(indices[level]))

    visit(0, walk)
    meta = [(f, walk.shape[i] if f == DENSE else 0, segments[i], indices[i]) for i, f in enumerate(formats)]
    return np.asarray(values, dense.dtype), order, meta


def _index_vector(values):
    """The narrowest index vector kind that holds `values`."""
    values = np.asarray(values, np.int64)
    top = int(values.max()) if values.size else 0
    for kind, cls, dtype in ((schema.SparseIndexVector.Uint8Vector, schema.Uint8VectorT, np.uint8),
                             (schema.SparseIndexVector.Uint16Vector, schema.Uint16VectorT, np.uint16),
                             (schema.SparseIndexVector.Int32Vector, schema.Int32VectorT, np.int32)):
        if top <= np.iinfo(dtype).max:
            vec = cls()
            vec.values = values.astype(dtype)
            return kind, vec
    raise ValueError(top)


def sparsity_of(order, block_map, meta):
    sp = schema.SparsityParametersT()
    sp.traversalOrder = np.asarray(order, np.int32)
    sp.blockMap = np.asarray(block_map, np.int32)
    sp.dimMetadata = []
    for fmt, size, segments, indices in meta:
        dm = schema.DimensionMetadataT()
        dm.format, dm.denseSize = fmt, size
        if fmt == CSR:
            dm.arraySegmentsType, dm.arraySegments = _index_vector(segments)
            dm.arrayIndicesType, dm.arrayIndices = _index_vector(indices)
        sp.dimMetadata.append(dm)
    return sp


def weights(model):
    """(tensor index, tensor, value) of the float and int8 constants of rank 2 or more in
    subgraph 0."""
    dtypes = {schema.TensorType.FLOAT32: np.float32, schema.TensorType.INT8: np.int8}
    sg = model.subgraphs[0]
    out = []
    for i, t in enumerate(sg.tensors):
        data = model.buffers[t.buffer].data
        if t.type in dtypes and data is not None and len(t.shape) >= 2:
            out.append((i, t, np.frombuffer(bytes(data), dtypes[t.type]).reshape(t.shape)))
    return out


def sparsify(dense_bytes, plan, edit=None):
    """The model `dense_bytes` with each weight of rank r read through DENSIFY from a sparse
    constant encoded by `plan[r]` (keywords of `encode`). `edit(tensor, sparsity)` may spoil
    the sparsity parameters of each sparse tensor before the model is written."""
    assert (DENSE, CSR) == (schema.DimensionType.DENSE, schema.DimensionType.SPARSE_CSR)
    model = flatbuffer_utils.read_model_from_bytearray(bytearray(dense_bytes))
    sg = model.subgraphs[0]
    code = schema.OperatorCodeT()
    code.builtinCode = code.deprecatedBuiltinCode = schema.BuiltinOperator.DENSIFY
    code.version = 1
    model.operatorCodes.append(code)
    densify_code = len(model.operatorCodes) - 1
    for index, tensor, value in weights(model):
        if value.ndim not in plan:
            continue
        values, order, meta = encode(value, **plan[value.ndim])
        sparse = schema.TensorT()
        sparse.name = tensor.name + b"_sparse"
        sparse.shape = np.asarray(tensor.shape, np.int32)
        sparse.type = tensor.type
        sparse.quantization = tensor.quantization  # DENSIFY keeps the scales
        sparse.sparsity = sparsity_of(order, plan[value.ndim].get("block_map", ()), meta)
        buf = schema.BufferT()
        buf.data = np.frombuffer(values.tobytes(), np.uint8)
        model.buffers.append(buf)
        sparse.buffer = len(model.buffers) - 1
        if edit:
            edit(sparse, sparse.sparsity)
        sg.tensors.append(sparse)
        tensor.buffer = 0
        op = schema.OperatorT()
        op.opcodeIndex = densify_code
        op.inputs = np.asarray([len(sg.tensors) - 1], np.int32)
        op.outputs = np.asarray([index], np.int32)
        op.builtinOptionsType = schema.BuiltinOptions.DensifyOptions
        op.builtinOptions = schema.DensifyOptionsT()
        sg.operators.insert(0, op)
    return bytes(flatbuffer_utils.convert_object_to_bytearray(model))


def pruned_models(seed, calib):
    """A Conv2D (3x3, 4 -> 8 channels) -> Relu -> flatten -> MatMul (288 -> 12) with pruned
    weights (whole 4-row blocks of the dense weight zero), converted in float and with int8
    weights and activations over `calib` random inputs: {"float": bytes, "int8": bytes}."""
    import tensorflow as tf
    rng = np.random.default_rng(seed)
    conv_w = rng.standard_normal((3, 3, 4, 8)).astype(np.float32)
    conv_w[np.abs(conv_w) < 0.8] = 0
    fc_w = rng.standard_normal((288, 12)).astype(np.float32)
    fc_w[np.abs(fc_w) < 0.8] = 0
    fc_w[:, 4:8] = 0

    @tf.function(input_signature=[tf.TensorSpec([1, 6, 6, 4], tf.float32, name="x")])
    def net(x):
        h = tf.nn.relu(tf.nn.conv2d(x, conv_w, 1, "SAME"))
        return tf.matmul(tf.reshape(h, [1, -1]), fc_w)

    models = {"float": tf.lite.TFLiteConverter.from_concrete_functions([net.get_concrete_function()], net).convert()}
    conv = tf.lite.TFLiteConverter.from_concrete_functions([net.get_concrete_function()], net)
    conv.optimizations = [tf.lite.Optimize.DEFAULT]
    conv.representative_dataset = lambda: ([rng.uniform(-1, 1, (1, 6, 6, 4)).astype(np.float32)]
                                           for _ in range(calib))
    models["int8"] = conv.convert()
    return models
