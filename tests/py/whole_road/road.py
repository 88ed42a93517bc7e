"""One importer's whole road as a user's script takes it, run as a process of its own:

    python road.py ROW ORDER FOLDER

The framework is imported (and run) in the order ORDER names, before or after the toolkit;
then a small model of the framework is made in FOLDER, its own run of one input is taken as
the reference, and the toolkit loads it, builds it in float and in int8 (over a few
samples) and runs both on the simulator. The last line printed is "ROAD " and a JSON record
of the cosines; a framework the machine lacks prints "ROAD-SKIP " and the reason."""
import json
import os
import sys

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
for extra in (TESTS, os.path.join(TESTS, "caffe"), os.path.join(TESTS, "vexo_base")):
    sys.path.insert(0, extra)

import numpy as np  # noqa: E402

SHAPE = (1, 3, 16, 16)  # every model takes this NCHW picture (NHWC for the TensorFlow ones)
SAMPLES = 4


def skip(why):
    print("ROAD-SKIP " + why)
    sys.exit(0)


def framework(name):
    try:
        return __import__(name)
    except ImportError as e:
        skip(f"{name} is not installed here ({e})")


def vexo_api():
    from vexo.api.vexo_api import VEXO
    return VEXO


def rand(rng, *shape, scale=0.5):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


# Each maker writes its model into `folder` and returns (load, run): `load(vexo)` imports the
# model into an API object and returns the load's result, `run(x)` is the framework's own
# output for the NCHW float input x, as a flat array.

def make_onnx(folder, rng):
    import onnx
    import onnxruntime as ort
    from onnx import TensorProto, helper, numpy_helper
    inits = [numpy_helper.from_array(rand(rng, 8, 3, 3, 3), "w"), numpy_helper.from_array(rand(rng, 8), "b"),
             numpy_helper.from_array(rand(rng, 8 * 8 * 8, 10, scale=0.1), "fc"),
             numpy_helper.from_array(np.array([1, -1], np.int64), "flat")]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"]),
             helper.make_node("MaxPool", ["r"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
             helper.make_node("Reshape", ["p", "flat"], ["f"]),
             helper.make_node("MatMul", ["f", "fc"], ["y"])]
    graph = helper.make_graph(nodes, "road", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    path = os.path.join(folder, "road.onnx")
    onnx.save(model, path)
    opts = ort.SessionOptions()
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    sess = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
    return (lambda v: v.load_onnx(path)), (lambda x: sess.run(None, {"x": x})[0].ravel())


def make_torchscript(folder, rng):
    torch = framework("torch")
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.BatchNorm2d(8), torch.nn.ReLU(),
                              torch.nn.AvgPool2d(2), torch.nn.Flatten(), torch.nn.Linear(8 * 8 * 8, 10)).eval()
    with torch.no_grad():
        net[1].running_mean.uniform_(-0.5, 0.5)
        net[1].running_var.uniform_(0.5, 2.0)
    path = os.path.join(folder, "road.pt")
    torch.jit.trace(net, torch.zeros(SHAPE)).save(path)

    def run(x):
        with torch.no_grad():
            return net(torch.from_numpy(x)).numpy().ravel()
    return (lambda v: v.load_pytorch(path, [list(SHAPE)])), run


def make_tf_frozen(folder, rng):
    tf = framework("tensorflow")
    framework("tf2onnx")
    w, fc = rand(rng, 3, 3, 3, 8), rand(rng, 8, 10)
    g = tf.Graph()
    with g.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 16, 16, 3], name="x")
        h = tf.nn.relu6(tf.nn.conv2d(x, tf.constant(w), 1, "SAME"))
        h = tf.reduce_mean(tf.nn.max_pool2d(h, 2, 2, "VALID"), axis=[1, 2])
        tf.nn.softmax(tf.matmul(h, tf.constant(fc)), name="out")
    path = os.path.join(folder, "road.pb")
    with open(path, "wb") as f:
        f.write(g.as_graph_def().SerializeToString())
    sess = tf.compat.v1.Session(graph=g)

    def run(x):
        return sess.run("out:0", {"x:0": x.transpose(0, 2, 3, 1)}).ravel()
    return (lambda v: v.load_tensorflow(path, ["x"], [[1, 16, 16, 3]], ["out"])), run


def make_tflite(folder, rng):
    tf = framework("tensorflow")
    framework("tf2onnx")
    w, fc = rand(rng, 3, 3, 3, 8), rand(rng, 8 * 8 * 8, 10, scale=0.1)

    @tf.function(input_signature=[tf.TensorSpec([1, 16, 16, 3], tf.float32)])
    def net(x):
        h = tf.nn.max_pool2d(tf.nn.relu(tf.nn.conv2d(x, w, 1, "SAME")), 2, 2, "VALID")
        return tf.matmul(tf.reshape(h, [1, -1]), fc)

    path = os.path.join(folder, "road.tflite")
    with open(path, "wb") as f:
        f.write(tf.lite.TFLiteConverter.from_concrete_functions([net.get_concrete_function()], net).convert())
    interpreter = tf.lite.Interpreter(model_path=path)
    interpreter.allocate_tensors()
    i, o = interpreter.get_input_details()[0]["index"], interpreter.get_output_details()[0]["index"]

    def run(x):
        interpreter.set_tensor(i, np.ascontiguousarray(x.transpose(0, 2, 3, 1)))
        interpreter.invoke()
        return interpreter.get_tensor(o).ravel()
    run(np.zeros(SHAPE, np.float32))  # the interpreter has run before the toolkit comes
    return (lambda v: v.load_tflite(path)), run


def make_caffe(folder, rng):
    # No Caffe installs here; the reference is a NumPy run of the layers as Caffe defines them.
    import pathlib

    import caffe_nets as cn
    w, b, fc, fb = rand(rng, 8, 3, 3, 3), rand(rng, 8), rand(rng, 10, 8 * 8 * 8, scale=0.1), rand(rng, 10)
    desc = cn.net(cn.input_layer("data", SHAPE),
                  cn.layer("conv", "Convolution", ["data"], convolution_param=dict(num_output=8, kernel_size=[3], pad=[1])),
                  cn.layer("relu", "ReLU", ["conv"], top=["conv"]),
                  cn.layer("pool", "Pooling", ["conv"], pooling_param=dict(pool=0, kernel_size=[2], stride=[2])),
                  cn.layer("fc", "InnerProduct", ["pool"], inner_product_param=dict(num_output=10)))
    proto, model = cn.write(pathlib.Path(folder), desc, {"conv": [w, b], "fc": [fc, fb]}, stem="road")

    def run(x):
        import test_import_darknet as dn
        h = np.maximum(dn.np_conv(x.astype(np.float64), w, 1, 1, 1) + b[None, :, None, None], 0)
        h = h.reshape(1, 8, 8, 2, 8, 2).max(axis=(3, 5))
        return (h.reshape(1, -1) @ fc.T + fb).ravel()
    return (lambda v: v.load_caffe(proto, model)), run


DARKNET_CFG = """
[net]
width=16
height=16
channels=3

[convolutional]
batch_normalize=1
filters=8
size=3
stride=1
pad=1
activation=leaky

[maxpool]
size=2
stride=2

[convolutional]
filters=6
size=1
stride=1
activation=linear

[yolo]
"""


def make_darknet(folder, rng):
    import test_import_darknet as dn
    params = dn.make_weights(DARKNET_CFG, rng)
    cfg, weights = os.path.join(folder, "road.cfg"), os.path.join(folder, "road.weights")
    with open(cfg, "w") as f:
        f.write(DARKNET_CFG)
    with open(weights, "wb") as f:
        f.write(dn.weights_bytes(params))
    return (lambda v: v.load_darknet(cfg, weights)), (lambda x: dn.reference(DARKNET_CFG, params, x.astype(np.float64))[-1].ravel())


def make_mxnet(folder, rng):
    import subprocess

    import mxnet_models
    try:
        from vexo.base.convertor.mxnet2onnx import mxnet_python
        python = mxnet_python()
    except Exception as e:  # the converter layer says why it has no interpreter
        skip(f"no MXNet interpreter here ({e})")
    # MXNet runs in its own interpreter: the reference is that interpreter's run of a
    # picture written for it.
    script = mxnet_models._MAKE_NET.replace("(1, 3, 8, 8)", "(1, 3, 16, 16)")
    subprocess.run([python, "-c", script, folder], check=True, capture_output=True, timeout=300)
    symbol, params = os.path.join(folder, "model.json"), os.path.join(folder, "weights.params")
    runner = ("import sys, mxnet as mx, numpy as np\n"
              "net = mx.gluon.SymbolBlock.imports(sys.argv[1], ['data'], sys.argv[2])\n"
              "np.save(sys.argv[4], net(mx.nd.array(np.load(sys.argv[3]))).asnumpy())\n")

    def run(x):
        src, dst = os.path.join(folder, "ref_in.npy"), os.path.join(folder, "ref_out.npy")
        np.save(src, x)
        subprocess.run([python, "-c", runner, symbol, params, src, dst], check=True, capture_output=True, timeout=300)
        return np.load(dst).ravel()
    return (lambda v: v.load_mxnet(symbol, params, [list(SHAPE)])), run


MAKERS = {"onnx": make_onnx, "torchscript": make_torchscript, "tf_frozen": make_tf_frozen, "tflite": make_tflite,
          "caffe": make_caffe, "darknet": make_darknet, "mxnet": make_mxnet}
# What the user's script imports and runs first: the framework of the row (its maker runs
# it), or other frameworks as well, before the toolkit; or the toolkit before all.
ORDERS = {
    "framework_first": ([], False),
    "tensorflow_first": (["tensorflow"], False),
    "torch_onnx_first": (["torch", "onnx", "onnxruntime"], False),
    "toolkit_first": ([], True),
}


def cosine(a, b):
    a, b = np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


def main(row, order, folder):
    first, toolkit_first = ORDERS[order]
    for name in first:
        framework(name)
    if toolkit_first:
        vexo_api()
    rng = np.random.default_rng(0)
    load, run = MAKERS[row](folder, rng)
    VEXO = vexo_api()
    samples = [rng.uniform(0, 1, SHAPE).astype(np.float32) for _ in range(SAMPLES + 1)]
    lines = []
    for k, s in enumerate(samples[:SAMPLES]):
        np.save(os.path.join(folder, f"s{k}.npy"), s)
        lines.append(f"s{k}.npy\n")
    dataset = os.path.join(folder, "dataset.txt")
    with open(dataset, "w") as f:
        f.writelines(lines)
    x = samples[-1]
    ref = run(x)
    result = {}
    for kind, quantise in (("float", False), ("int8", True)):
        v = VEXO()
        v.config(target_platform="sx900")
        assert load(v) == 0, f"the {row} load failed"
        assert v.build(do_quantization=quantise, dataset=dataset if quantise else None) == 0, f"the {kind} build failed"
        assert v.init_runtime() == 0
        out = v.inference([x], "nchw")
        v.release()
        result[kind] = cosine(out[-1], ref)
    print("ROAD " + json.dumps(result))


if __name__ == "__main__":
    main(*sys.argv[1:4])
