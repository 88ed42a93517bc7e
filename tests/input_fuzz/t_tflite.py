"""`load_tflite` of TFLite files made from a few small converted models (float, int8, with
sparse weights) by corrupting their bytes, or by editing their tables: shapes, types,
buffer and tensor indices, operator codes and options, quantisation parameters, sparsity
parameters (traversal orders empty, short or repeating, block maps, level sizes, segments and
indices), buffers cut short or placed outside the file.

The oracle: the call returns 0 or -1, or refuses with a clean error (ValueError, OSError);
the worker, the user's process, survives whatever TensorFlow Lite does with the file.

Under the sanitizers the worker cannot hold TensorFlow beside the toolkit's modules (its
protobuf would take theirs), so there it runs what load_tflite runs in the user's process
before the converter (the structure and sparsity checks, the densifier) and then the
interpreter's own process; the seeds are made by a worker of the regular kind first."""
import os
import sys

from input_fuzz.common import Fault, mutate_bytes, pick, snapshot, unchanged

CLEAN = (ValueError, OSError)
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEEDS = ["float", "int8", "sparse", "sparse_block"]


def _make_seeds(folder):
    """The seed models, converted once per machine into the cache."""
    import fcntl
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if all(os.path.exists(os.path.join(folder, f"{n}.tflite")) for n in SEEDS):
            return
        sys.path.insert(0, os.path.join(TESTS, "py", "tf_import"))
        import sparse_tflite as st
        made = st.pruned_models(7, 4)
        made["sparse"] = st.sparsify(made["float"], {4: dict(formats=[st.DENSE, st.DENSE, st.DENSE, st.CSR]),
                                                     2: dict(formats=[st.DENSE, st.CSR])})
        made["sparse_block"] = st.sparsify(made["float"], {2: dict(block_map=[0], blocks=[4],
                                                                   formats=[st.DENSE, st.CSR, st.DENSE])})
        for name, data in made.items():
            with open(os.path.join(folder, f"{name}.tflite.part"), "wb") as f:
                f.write(data)
            os.replace(os.path.join(folder, f"{name}.tflite.part"), os.path.join(folder, f"{name}.tflite"))


def setup(options):
    folder = os.path.join(options["cache"], "tflite_seeds")
    sanitizers = options.get("sanitizers")
    if sanitizers:
        if not all(os.path.exists(os.path.join(folder, f"{n}.tflite")) for n in SEEDS):
            # TensorFlow only in a process of its own.
            import subprocess
            env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
            subprocess.run([sys.executable, "-c", f"import input_fuzz.t_tflite as t; t._make_seeds({folder!r})"],
                           cwd=TESTS, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        _make_seeds(folder)
        import tensorflow  # noqa: F401 - imported before the first input's time starts

        from vexo.base.convertor.tensorflow2onnx.tf2onnx import convert  # noqa: F401
    seeds = {}
    for n in SEEDS:
        with open(os.path.join(folder, f"{n}.tflite"), "rb") as f:
            seeds[n] = f.read()
    return {"seeds": seeds, "sanitizers": sanitizers}


# ---------------------------------------------------------------- edits of the tables

def _edit(rng, data):
    import numpy as np
    from tensorflow.lite.python import schema_py_generated as schema
    from tensorflow.lite.tools import flatbuffer_utils as fu
    model = fu.read_model_from_bytearray(bytearray(data))
    sg = model.subgraphs[0]
    big = [0, 1, -1, 2, 3, 7, 255, 65535, 2**31 - 1, -2**31, 2**24]
    for _ in range(rng.choice([1, 1, 2, 3])):
        kind = pick(rng, ["shape", "type", "buffer", "op-io", "opcode", "code", "options", "quant", "sparsity",
                          "buffer-data", "buffer-far", "graph-io"])
        t = pick(rng, sg.tensors)
        op = pick(rng, sg.operators)
        if kind == "shape":
            shape = [pick(rng, big + [1, 4, 6]) for _ in range(pick(rng, [0, 1, 2, 4, 5, 8]))]
            t.shape = np.asarray(shape, np.int64).astype(np.int32)
        elif kind == "type":
            t.type = rng.randrange(-2, 22)
        elif kind == "buffer":
            t.buffer = pick(rng, [0, len(model.buffers) - 1, len(model.buffers), 2**32 - 1])
        elif kind == "op-io":
            field = pick(rng, ["inputs", "outputs"])
            vec = list(getattr(op, field) if getattr(op, field) is not None else [])
            if vec and rng.random() < 0.7:
                vec[rng.randrange(len(vec))] = pick(rng, [-1, -2, len(sg.tensors), len(sg.tensors) - 1, 0, 2**31 - 1])
            else:
                vec = vec[:rng.randrange(len(vec) + 1)] if rng.random() < 0.5 else vec + [0]
            setattr(op, field, np.asarray(vec, np.int32))
        elif kind == "opcode":
            op.opcodeIndex = pick(rng, [0, len(model.operatorCodes) - 1, len(model.operatorCodes), 2**32 - 1])
        elif kind == "code":
            code = pick(rng, model.operatorCodes)
            code.builtinCode = rng.randrange(0, 210)
            code.deprecatedBuiltinCode = min(code.builtinCode, 127)
            code.version = pick(rng, [1, 2, 0, 99])
        elif kind == "options" and op.builtinOptions is not None:
            for name in [a for a in vars(op.builtinOptions) if not a.startswith("_")]:
                value = getattr(op.builtinOptions, name)
                if isinstance(value, (int, np.integer)) and rng.random() < 0.5:
                    setattr(op.builtinOptions, name, pick(rng, [0, -1, 2, 3, 255, 2**31 - 1, -2**31]))
        elif kind == "quant":
            q = t.quantization or schema.QuantizationParametersT()
            q.scale = np.asarray([pick(rng, [0.0, -1.0, float("nan"), float("inf"), 1e-40, 1e30])] *
                                 pick(rng, [1, 2, 8]), np.float32)
            q.zeroPoint = np.asarray([pick(rng, [0, 2**40, -129, 300])] * pick(rng, [1, 2, 8]), np.int64)
            q.quantizedDimension = pick(rng, [0, 1, 3, 7, -1, 2**20])
            t.quantization = q
        elif kind == "sparsity":
            sparse = [x for x in sg.tensors if x.sparsity is not None]
            if sparse:
                sp = pick(rng, sparse).sparsity
                what = rng.randrange(6)
                if what == 0:
                    sp.traversalOrder = np.asarray(pick(rng, [[], [0], [1, 0], [0, 0], [0, 1, 2], [3, 2, 1, 0],
                                                              [0, 1, 2, 3, 4], [-1, 0]]), np.int32)
                elif what == 1:
                    sp.blockMap = np.asarray(pick(rng, [[], [0], [1], [5], [0, 0]]), np.int32)
                elif what == 2 and sp.dimMetadata:
                    dm = pick(rng, sp.dimMetadata)
                    dm.denseSize = pick(rng, [0, -1, 1, 3, 4, 5, 2**31 - 1])
                    dm.format = rng.randrange(0, 3)
                elif what == 3 and sp.dimMetadata:
                    dm = pick(rng, sp.dimMetadata)
                    vec = dm.arraySegments if rng.random() < 0.5 else dm.arrayIndices
                    if vec is not None and vec.values is not None and len(vec.values):
                        vals = np.array(vec.values)
                        vals[rng.randrange(len(vals))] = pick(rng, [0, 1, 255, 65535, np.iinfo(vals.dtype).max])
                        vec.values = vals
                elif what == 4 and sp.dimMetadata:
                    sp.dimMetadata = sp.dimMetadata[:rng.randrange(len(sp.dimMetadata))]
                else:
                    sp.dimMetadata = (sp.dimMetadata or []) + [schema.DimensionMetadataT()]
        elif kind == "buffer-data":
            buf = pick(rng, model.buffers)
            if buf.data is not None and len(buf.data):
                buf.data = buf.data[:rng.randrange(len(buf.data))]
        elif kind == "buffer-far":
            buf = pick(rng, model.buffers)
            buf.data, buf.offset, buf.size = None, pick(rng, [2, 1 << 40, 2**64 - 1, 100]), pick(rng, [4, 1 << 33, 0])
        elif kind == "graph-io":
            field = pick(rng, ["inputs", "outputs"])
            setattr(sg, field, np.asarray(pick(rng, [[], [0], [len(sg.tensors)], [-1], [0, 0]]), np.int32))
    return bytes(fu.convert_object_to_bytearray(model))


def run(rng, case, ctx):
    name = pick(rng, SEEDS)
    data = ctx["seeds"][name]
    if not ctx["sanitizers"] and rng.random() < 0.4:
        try:
            data = _edit(rng, data)
        except Exception:  # noqa: BLE001 - an edit the object tables cannot write: corrupt instead
            data = mutate_bytes(rng, data)
    elif rng.random() < 0.97:
        data = mutate_bytes(rng, data, rng.choice([1, 2, 4, 8, 16]))
    path = os.path.join(case, f"{name}.tflite")
    with open(path, "wb") as f:
        f.write(data)
    before = snapshot([path])
    try:
        if ctx["sanitizers"]:
            return _native(path, data)
        from vexo.api.vexo_api import VEXO
        api = VEXO()
        api.config(target_platform="sx900")
        result = api.load_tflite(path)
    finally:
        unchanged(before, "load_tflite")
    if result == 0:
        return "ok", "loaded"
    errors = ctx.get("errors", [])
    died = [e for e in errors if "TensorFlow Lite's interpreter was killed" in e or "ended with status" in e]
    return "refused", "-1" if not died else "-1: the interpreter's own process died: " + died[-1][:300]


def _native(path, data):
    from vexo.api import tflite_probe
    from vexo.api.vexo_base import _tflite_check, _tflite_densify
    _tflite_check(data)
    _tflite_densify(data)
    try:
        tflite_probe.open_model(path)
    except tflite_probe.ProbeError as e:
        if e.died:
            return "refused", "the interpreter's own process died: " + str(e)[:300]
        raise
    return "ok", "checked and opened"
