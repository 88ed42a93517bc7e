"""`load_onnx` of a model whose weights lie in external files, their references drawn from
what a hostile or careless file holds: locations through links inside and out of the
model's folder, FIFOs, folders, devices, absolute paths and parent steps, offsets and
lengths at the edges of their types, files cut short, and now and then the model file's own
bytes corrupted.

The oracle: the call returns or refuses with a clean error (ValueError, OSError); a reference
that leads out of the folder, to a file that is no regular one or past a file's end is
refused, never read and never stood in for; a tensor whose reference was left alone loads
its own bytes; no file of the input changes."""
import os

import numpy as np

from input_fuzz.common import EDGE_NUMBERS, Fault, files_under, mutate_bytes, pick, snapshot, unchanged

CLEAN = (ValueError, OSError)
OUTSIDE_BYTE = 0xA5


def setup(options):
    import onnx  # noqa: F401 - imported before the first input's time starts
    from vexo.api.vexo_api import VEXO  # noqa: F401
    return {}


def _model():
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    consts = {
        "W": rng.standard_normal((4, 4)).astype(np.float32),
        "B": rng.standard_normal(4).astype(np.float32),
        "shape": np.array([2, 2], np.int64),
        "S": np.array([1.5], np.float32),
    }
    nodes = [helper.make_node("MatMul", ["x", "W"], ["m"], name="mm"),
             helper.make_node("Add", ["m", "B"], ["a"], name="add"),
             helper.make_node("Reshape", ["a", "shape"], ["r"], name="rs"),
             helper.make_node("Mul", ["r", "S"], ["y"], name="mul")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 2])],
                              [numpy_helper.from_array(v, k) for k, v in consts.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), consts


def _set_entry(t, key, value):
    for kv in t.external_data:
        if kv.key == key:
            if value is None:
                t.external_data.remove(kv)
            else:
                kv.value = value
            return
    if value is not None:
        t.external_data.add(key=key, value=value)


def _location_edit(rng, folder, outside, t, true_file):
    """Points `t` somewhere else; the expectation: 'read' (its own bytes), 'refuse' or
    'missing' (a random stand-in), or None when it cannot be told."""
    kind = pick(rng, ["dot", "sub", "parent", "link-in", "link-out", "link-folder", "link-chain", "link-dev",
                      "dangling", "fifo", "folder", "absolute-out", "absolute-in", "empty", "nul", "long", "gone",
                      "unicode", "model-itself"])
    name = os.path.basename(true_file)
    if kind == "dot":
        return "./" + name, "read"
    if kind == "sub":
        os.makedirs(os.path.join(folder, "sub"), exist_ok=True)
        with open(true_file, "rb") as f, open(os.path.join(folder, "sub", name), "wb") as g:
            g.write(f.read())
        return "sub/" + name, "read"
    if kind == "parent":
        return "../outside/" + name, "refuse"
    if kind == "link-in":
        os.symlink(name, os.path.join(folder, "in_" + name))
        return "in_" + name, "read"
    if kind == "link-out":
        os.symlink(os.path.join(outside, name), os.path.join(folder, "out_" + name))
        return "out_" + name, "refuse"
    if kind == "link-folder":
        if not os.path.lexists(os.path.join(folder, "lnk")):
            os.symlink(outside, os.path.join(folder, "lnk"))
        return "lnk/" + name, "refuse"
    if kind == "link-chain":
        a, b = os.path.join(folder, "a_" + name), os.path.join(folder, "b_" + name)
        os.symlink(os.path.join(outside, name), b)
        os.symlink(os.path.basename(b), a)
        return os.path.basename(a), "refuse"
    if kind == "link-dev":
        os.symlink(pick(rng, ["/dev/zero", "/dev/null", "/dev/urandom"]), os.path.join(folder, "dev_" + name))
        return "dev_" + name, "refuse"
    if kind == "dangling":
        os.symlink(os.path.join(outside, "nothing_here"), os.path.join(folder, "dang_" + name))
        return "dang_" + name, "missing"
    if kind == "fifo":
        path = os.path.join(folder, "fifo_" + name)
        if not os.path.exists(path):
            os.mkfifo(path)
        return "fifo_" + name, "refuse"
    if kind == "folder":
        os.makedirs(os.path.join(folder, "dir_" + name), exist_ok=True)
        return "dir_" + name, "refuse"
    if kind == "absolute-out":
        return os.path.join(outside, name), "refuse"
    if kind == "absolute-in":
        return os.path.abspath(true_file), "refuse"
    if kind == "empty":
        return "", "refuse"
    if kind == "nul":
        return name + "\x00tail", "refuse"
    if kind == "long":
        return "x" * rng.choice([255, 256, 4096, 5000]), None
    if kind == "gone":
        return "gone_" + name, "missing"
    if kind == "unicode":
        uname = "wéights_ü_" + name
        with open(true_file, "rb") as f, open(os.path.join(folder, uname), "wb") as g:
            g.write(f.read())
        return uname, "read"
    return "m.onnx", None  # the model file read as data: inside, so read, whatever it makes


def _checker_refuses(path):
    """Whether the ONNX checker refuses the graph, its external data aside (zeros stand in)."""
    import onnx
    from onnx import TensorProto
    try:
        model = onnx.load(path, load_external_data=False)
        for t in model.graph.initializer:
            if t.data_location == TensorProto.EXTERNAL:
                t.data_location = TensorProto.DEFAULT
                del t.external_data[:]
                size = int(np.prod(t.dims)) * onnx.helper.tensor_dtype_to_np_dtype(t.data_type).itemsize
                t.raw_data = bytes(size if 0 <= size < 1 << 24 else 0)
        onnx.checker.check_model(model)
    except Exception:  # noqa: BLE001 - any refusal
        return True
    return False


def run(rng, case, ctx):
    import onnx
    from onnx import TensorProto

    from vexo.api.vexo_api import VEXO

    model, consts = _model()
    folder, outside = os.path.join(case, "model"), os.path.join(case, "outside")
    os.makedirs(folder)
    os.makedirs(outside)
    one_file = rng.random() < 0.5
    names = list(consts)
    offsets, files = {}, {}
    blobs = {}
    for t in model.graph.initializer:
        data = t.raw_data if t.raw_data else consts[t.name].tobytes()
        file = "w.bin" if one_file else f"{t.name}.bin"
        blob = blobs.setdefault(file, bytearray())
        offsets[t.name] = len(blob)
        blob += data
        files[t.name] = file
        t.ClearField("raw_data")
        t.data_location = TensorProto.EXTERNAL
        del t.external_data[:]
        t.external_data.add(key="location", value=file)
        t.external_data.add(key="offset", value=str(offsets[t.name]))
        t.external_data.add(key="length", value=str(len(data)))
    for file, blob in blobs.items():
        with open(os.path.join(folder, file), "wb") as f:
            f.write(blob)
        with open(os.path.join(outside, file), "wb") as f:
            f.write(bytes([OUTSIDE_BYTE]) * (len(blob) + 64))
    expect = {n: "read" for n in names}
    # Tensors whose offset, length or file another edit changed: where they now point to
    # their own file, what they read is not told by the edit of the location alone.
    loose = set()
    for _ in range(rng.choice([1, 1, 2, 3])):
        t = pick(rng, list(model.graph.initializer))
        what = rng.random()
        if what < 0.55:
            location, e = _location_edit(rng, folder, outside, t, os.path.join(folder, files[t.name]))
            expect[t.name] = None if e == "read" and t.name in loose else e
            _set_entry(t, "location", location)
        elif what < 0.8:
            key = pick(rng, ["offset", "length"])
            value = pick(rng, EDGE_NUMBERS + [None])
            _set_entry(t, key, value)
            expect[t.name] = None
            loose.add(t.name)
        elif what < 0.9:
            path = os.path.join(folder, files[t.name])
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(data[:rng.randrange(len(data) + 1)] if rng.random() < 0.7 else data + b"\0" * 9)
            expect = {n: None if files[n] == files[t.name] else e for n, e in expect.items()}
            loose |= {n for n in names if files[n] == files[t.name]}
        else:
            if rng.random() < 0.5:
                t.data_location = TensorProto.DEFAULT
            else:
                del t.external_data[:]
            expect[t.name] = None
            loose.add(t.name)
    # What a tensor's reference means is told by its final state: one no longer marked
    # external (or without a location) is not read from the file its entries name.
    for t in model.graph.initializer:
        if t.data_location != TensorProto.EXTERNAL or not any(kv.key == "location" for kv in t.external_data):
            expect[t.name] = None
    path = os.path.join(folder, "m.onnx")
    raw = model.SerializeToString()
    corrupted = rng.random() < 0.1
    if corrupted:
        raw = mutate_bytes(rng, raw)
    with open(path, "wb") as f:
        f.write(raw)
    load_path = path
    if rng.random() < 0.2:
        os.symlink(folder, os.path.join(case, "via"))
        load_path = os.path.join(case, "via", "m.onnx")
    before = snapshot([p for p in files_under(case) if os.path.islink(p) is False])

    api = VEXO()
    api.config(target_platform="sx900")
    try:
        result = api.load_onnx(load_path)
    except ValueError as e:
        # load_onnx goes on past the ONNX checker's refusal with a warning, as it always
        # has: a graph the checker refuses (a node without inputs, a type left undefined)
        # may then fail where a later step first reads the broken part, naming only that.
        if corrupted and _checker_refuses(path):
            return "refused", f"a model the ONNX checker refuses: {e}"
        raise
    finally:
        unchanged(before, "load_onnx")
    if result != 0:
        return "refused", str(result)
    if corrupted:
        return "ok", "a corrupted model loaded"
    refused = [n for n, e in expect.items() if e == "refuse"]
    if refused:
        raise Fault(f"load_onnx took the external data of {refused} that it must refuse")
    ir = api.base.ir
    values = {}
    for t in ir.model.graph.initializer:
        if ir.initializer_dat is not None and t.name in ir.initializer_dat:
            values[t.name] = np.asarray(ir.initializer_dat[t.name])
        else:
            values[t.name] = onnx.numpy_helper.to_array(t)
    for n, arr in values.items():
        raw_bytes = np.ascontiguousarray(arr).tobytes()
        if raw_bytes and raw_bytes == bytes([OUTSIDE_BYTE]) * len(raw_bytes):
            raise Fault(f"tensor {n!r} holds the bytes of a file outside the model's folder")
    for n, e in expect.items():
        if e == "read" and n in values and not np.array_equal(values[n], consts[n]):
            raise Fault(f"tensor {n!r} did not load its own bytes: {values[n]!r}")
    return "ok", "loaded"
