"""Small ONNX models built with onnx.helper for the tests, a reference run through
onnxruntime, and the text of logged records."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def vi(name, shape=None, elem_type=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem_type, shape)


def init(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def make_model(nodes, inputs, outputs, initializers=(), value_info=(), opset=13, ir_version=8):
    """inputs/outputs: ValueInfoProto or (name, shape[, elem_type]) tuples."""
    def as_vi(x):
        return x if isinstance(x, onnx.ValueInfoProto) else vi(*x)
    graph = helper.make_graph(list(nodes), "g", [as_vi(i) for i in inputs], [as_vi(o) for o in outputs],
                              list(initializers), value_info=list(value_info))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], ir_version=ir_version)


# Operators whose presence makes a model quantised: onnxruntime's graph optimisations would
# hand such a model to its fused integer kernels.
QUANT_OPS = frozenset({"QuantizeLinear", "DequantizeLinear", "DynamicQuantizeLinear", "QLinearConv",
                       "QLinearMatMul", "ConvInteger", "MatMulInteger"})


def is_quantised(model):
    return any(n.op_type in QUANT_OPS for n in model.graph.node)


def _session(model, optimise):
    """One thread: a reference whose float sums do not follow the machine's core count. Quiet
    about a graph's constants that it also lists as inputs."""
    import onnxruntime as ort
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = opts.inter_op_num_threads = 1
    opts.log_severity_level = 3
    if not optimise:
        opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    src = model if isinstance(model, (str, bytes)) else model.SerializeToString()
    return ort.InferenceSession(src, opts, providers=["CPUExecutionProvider"])


def run_qdq(model, feeds, outputs=None):
    """What a QDQ model means, the one reference for it: onnxruntime with graph optimisations
    off, so each DequantizeLinear, float operator and QuantizeLinear runs as written. With
    them on, onnxruntime fuses the pattern into int8 kernels whose results depend on the CPU
    (without VNNI their u8 x s8 products are summed in 16 bits that saturate). `model` is a
    ModelProto or a file path."""
    return _session(model, optimise=False).run(outputs, feeds)


def run_ort(model, feeds, optimise=False, refusal_handled=False):
    """onnxruntime's outputs, with its graph optimisations off: its own fusions could repeat a
    rule's mistake in the reference. A quantised model always runs so (`run_qdq`), never
    through the fused integer kernels. With `refusal_handled`, for a caller that expects the
    run may be refused and handles that: the engine's own error line would be noise."""
    sess = _session(model, optimise=optimise and not is_quantised(model))
    if not refusal_handled:
        return sess.run(None, feeds)
    import onnxruntime as ort
    quiet = ort.RunOptions()
    quiet.log_severity_level = 4
    return sess.run(None, feeds, quiet)


def retyped(model, elem_type, keep=()):
    """The model with its float32 inputs, outputs, value infos and initializers (but those
    named in `keep`) in `elem_type`: the same graph on data of another element type."""
    np_type = helper.tensor_dtype_to_np_dtype(elem_type)
    out = onnx.ModelProto()
    out.CopyFrom(model)
    g = out.graph
    for v in list(g.input) + list(g.output) + list(g.value_info):
        if v.type.tensor_type.elem_type == TensorProto.FLOAT:
            v.type.tensor_type.elem_type = elem_type
    for t in g.initializer:
        if t.data_type == TensorProto.FLOAT and t.name not in keep:
            t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t).astype(np_type), t.name))
    return out


def behind_inf(model):
    """The model's first input x reaches the graph through x_in + c, c holding one infinity in
    its first cell: a rewrite whose 0/1 or block weights multiply that cell by zero (0·inf)
    would spread NaN where the model has none. The input's shape must be declared."""
    x = model.graph.input[0]
    shape = [d.dim_value for d in x.type.tensor_type.shape.dim]
    big = np.zeros(shape, np.float32)
    big.flat[0] = np.inf
    model.graph.node.insert(0, helper.make_node("Add", [x.name + "_in", "big"], [x.name], name="upstream"))
    x.name += "_in"
    model.graph.initializer.append(numpy_helper.from_array(big, "big"))
    return model


def unrecorded(model, names, rank_kept=False):
    """A copy of the model whose graph inputs `names` are declared without a shape, or, with
    `rank_kept`, with their rank and no size: the graph does not know their sizes, which the
    run fixes. Feed it what random_feeds gives the model itself."""
    out = onnx.ModelProto()
    out.CopyFrom(model)
    for v in out.graph.input:
        if v.name in names:
            if rank_kept:
                for d in v.type.tensor_type.shape.dim:
                    d.Clear()
            else:
                v.type.tensor_type.ClearField("shape")
    return out


def random_feeds(model, seed=0):
    rng = np.random.default_rng(seed)
    inits = {t.name for t in model.graph.initializer}
    feeds = {}
    for i in model.graph.input:
        if i.name in inits:
            continue
        shape = [d.dim_value for d in i.type.tensor_type.shape.dim]
        dtype = helper.tensor_dtype_to_np_dtype(i.type.tensor_type.elem_type)
        feeds[i.name] = rng.standard_normal(shape).astype(dtype)
    return feeds


def texts(records, level=None):
    """The texts of the `logs` fixture's records, of one level name or of all."""
    return [t for lv, t in records if level is None or lv == level]
