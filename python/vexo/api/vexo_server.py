"""The board server of our host-side board emulation: serves the runtime protocol of
libvexo_api on an abstract Unix socket and runs the ONNX graph a model file carries.

Started as `python3 -m vexo.api.vexo_server [socket name]`; the socket name defaults to
$VEXO_TRANSFER_SOCKET, else "transfer_proxy". Frames are a little-endian u32 length and the
payload; requests start with the u32 operation and the u64 context, replies with the i32
return code. A built model runs as the simulator runs it; a dumping context writes every
tensor of a run into its dump folder. $VEXO_SERVER_RUN_RESULT forces the result of every run (tests use -2 and -100);
$VEXO_SERVER_DRIVER_VERSION replaces the driver version text it reports.

The performance and memory reports are those of an emulated NPU, counted from the model's
shapes and the compiler's byte counts, so a model reports the same figures on every run.
"""
import itertools
import os
import shutil
import socket
import struct
import sys
import threading

import numpy as np

SUCC, FAIL, PARAM_INVALID, MODEL_INVALID, CTX_INVALID, INPUT_INVALID = 0, -1, -5, -6, -7, -8
API_VERSION = "vexo_api: 2.1.0"
DRIVER_VERSION = "2.1.0 vexo_server: 2.1.0\nlibvexort: 1.6.0"
NP_TYPES = {0: np.float32, 1: np.float16, 2: np.int8, 3: np.uint8, 4: np.int16, 5: np.uint16,
            6: np.int32, 7: np.uint32, 8: np.int64, 9: np.bool_}
ONNX_TO_CODE = {1: 0, 10: 1, 3: 2, 2: 3, 5: 4, 4: 5, 6: 6, 12: 7, 7: 8, 9: 9}
# Where a dumping context writes on the board (the board's file system is $VEXO_BOARD_FS),
# as the board reports it; $VEXO_SERVER_DUMP_DIR names another.
DUMP_DIR = os.environ.get("VEXO_SERVER_DUMP_DIR") or "/userdata/dumps"
DUMP_FLAGS = 0x30000000  # VEXO_FLAG_PRIV_DUMP_FEATURE and its quantised form
ATTR = struct.Struct("<II16I256sIIiiibxxxIfIIBxxxI")
assert ATTR.size == 376


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def get(self, fmt):
        vals = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return vals[0] if len(vals) == 1 else vals

    def bytes(self):
        n = self.get("Q")
        out = self.data[self.at:self.at + n]
        if len(out) != n:
            raise ValueError("short frame")
        self.at += n
        return out


def blob(data):
    return struct.pack("<Q", len(data)) + bytes(data)


def refusal(code, error):
    """A failure's reply: the code, then why, so that the caller's message can say it."""
    text = f"{type(error).__name__}: {error}".strip().splitlines()
    return struct.pack("<i", code) + blob((text[-1] if text else type(error).__name__).encode(errors="replace"))


def model_table(data):
    """The compiled model's table, or None when the bytes are not a model file."""
    from vexo.base.from_compiler.vexo.fbs.Model import Model
    if len(data) < 64 or data[:4] != b"VEXO":
        return None
    version, size = struct.unpack_from("<QQ", data, 8)
    offset = 64
    if version > 4096:
        _, model_offset = struct.unpack_from("<II", data, 64)
        offset = 64 + model_offset
    return Model.GetRootAsModel(bytearray(data), offset)


def read_model(data):
    """The ONNX models a model file carries (one per shape set of a dynamic-shape build), or
    None when the bytes are not a model file."""
    import onnx
    model = model_table(data)
    if model is None:
        return None
    return [onnx.load_from_string(model.Graphs(i).OnnxAsNumpy().tobytes()) for i in range(model.GraphsLength())]


def read_batch(data):
    """The batch size the model file was built for (its graphs hold one sample), 1 where it
    names none."""
    text = model_table(data).BatchSize()
    text = text.decode() if isinstance(text, bytes) else text or "1"
    if not text.isdigit():
        raise ValueError(f"the model file's batch size {text!r} is no number")
    return max(int(text), 1)


def read_cost(data):
    """(weight bytes, activation bytes) the compiler counted for shape set 0, or None."""
    try:
        cost = model_table(data).Graphs(0).Cost()
    except Exception:
        return None
    return None if cost is None else (int(cost.WeightBytes()), int(cost.ActivationBytes()))


# The emulated NPU: a 1 GHz core doing 512 int8 (256 wider) multiply-accumulates a cycle
# over a 16-byte-a-cycle memory port, each layer paying a fixed launch.
NPU_CYCLES_PER_US = 1000
NPU_MACS_PER_CYCLE = {"int8": 512, "uint8": 512, "int4": 1024}
NPU_WIDE_MACS_PER_CYCLE = 256
NPU_BYTES_PER_CYCLE = 16
NPU_LAUNCH_CYCLES = 600
ELEM_BYTES = {1: 4, 2: 1, 3: 1, 4: 2, 5: 2, 6: 4, 7: 8, 9: 1, 10: 2, 11: 8, 12: 4, 13: 8, 16: 2}
ELEM_NAMES = {1: "FLOAT32", 2: "UINT8", 3: "INT8", 4: "UINT16", 5: "INT16", 6: "INT32", 7: "INT64", 9: "BOOL",
              10: "FLOAT16", 11: "FLOAT64", 12: "UINT32", 16: "BFLOAT16"}


def layer_costs(model):
    """Per node: (op type, data type, input shapes, output shapes, cycles, time in us, MAC
    use in percent, bytes read and written, name), counted from the inferred shapes."""
    import onnx
    try:
        inferred = onnx.shape_inference.infer_shapes(model)
    except Exception:
        inferred = model
    graph = inferred.graph
    shapes, types = {}, {}
    for v in list(graph.input) + list(graph.value_info) + list(graph.output):
        t = v.type.tensor_type
        if t.HasField("shape") and all(d.HasField("dim_value") for d in t.shape.dim):
            shapes[v.name] = [d.dim_value for d in t.shape.dim]
        types[v.name] = t.elem_type
    for init in graph.initializer:
        shapes[init.name], types[init.name] = list(init.dims), init.data_type
    quant = {}
    for a in graph.quantization_annotation:
        quant[a.tensor_name] = {p.key: p.value for p in a.quant_parameter_tensor_names}.get("dtype")

    def size(name):
        return int(np.prod(shapes[name])) if name in shapes else 0

    rows = []
    for i, node in enumerate(graph.node):
        outs = [o for o in node.output if o]
        ins = [x for x in node.input if x]
        dtype = next((quant[o] for o in outs if quant.get(o)), None) or \
            ELEM_NAMES.get(types.get(outs[0], 1) if outs else 1, "FLOAT32").lower()
        macs = 0
        if node.op_type in ("Conv", "ConvTranspose") and len(ins) > 1 and ins[1] in shapes and outs:
            w = shapes[ins[1]]
            macs = size(outs[0]) * int(np.prod(w[1:])) if node.op_type == "Conv" else size(ins[0]) * int(np.prod(w[1:]))
        elif node.op_type in ("Gemm", "MatMul") and ins and ins[0] in shapes and outs:
            macs = size(outs[0]) * (shapes[ins[0]][-1] if shapes[ins[0]] else 1)
        moved = sum(size(x) * ELEM_BYTES.get(types.get(x, 1), 4) for x in ins + outs)
        per_cycle = NPU_MACS_PER_CYCLE.get(dtype, NPU_WIDE_MACS_PER_CYCLE)
        compute = -(-macs // per_cycle)
        cycles = NPU_LAUNCH_CYCLES + max(compute, -(-moved // NPU_BYTES_PER_CYCLE))
        time_us = -(-cycles // NPU_CYCLES_PER_US)
        use = 100.0 * compute / cycles
        shape_text = lambda names: ",".join("(" + ",".join(map(str, shapes[n])) + ")" if n in shapes else "(-)"
                                            for n in names) or "-"
        name = "".join("_" if c.isspace() else c for c in (node.name or "%s_%d" % (node.op_type, i)))
        rows.append((node.op_type, dtype.upper(), shape_text(ins), shape_text(outs), cycles, time_us, use, moved,
                     name))
    return rows


class Context:
    def __init__(self, models, batch=1):
        import onnxruntime as ort
        model = models[0]
        self.model, self.models = model, models
        # A model built for a larger batch holds the graph of one sample: its tensors take
        # `batch` samples, each run on its own, as the simulator runs them.
        self.batch = batch
        inits = {t.name for t in model.graph.initializer}
        self.inputs = [v for v in model.graph.input if v.name not in inits]
        self.outputs = list(model.graph.output)
        self.feed, self.results, self.run_us, self.frame = {}, [], 0, 0
        self.cost = None
        self.layers = layer_costs(model)
        # A model of our build runs as the simulator runs it, fake quantisation included,
        # on the inputs as they arrive; another graph runs in float.
        from vexo.api.simulator import Simulator
        self.simulators = [Simulator.for_model_file(m, batch) for m in models]
        self.simulator = self.simulators[0]
        self.shapes = {i: self.declared_dims(v, self.simulator) for i, v in enumerate(self.inputs)}
        # The engine only for a graph without the build's metadata: a built graph may hold
        # the toolkit's own operators (a transformer's exDotProduct, exGelu), which the engine
        # does not know, and runs on the simulator anyway.
        self.sess = None
        if self.simulator is None:
            opts = ort.SessionOptions()
            opts.log_severity_level = 3
            # The CPUs the server may use, as the toolkit's own engines take them (the
            # engine's default pool runs a spinning worker on every core of the machine).
            from vexo.api.session import cpu_set_threads
            opts.intra_op_num_threads = cpu_set_threads()
            self.sess = ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])
        self.raw, self.passes = {}, {}
        self.dump_dir = None

    def batched(self, dims):
        """`dims` of one sample as the model's tensors hold them: the batch axis of a batch
        built from one sample takes the model's batch."""
        return [self.batch] + list(dims[1:]) if self.batch > 1 and dims and dims[0] == 1 else list(dims)

    def declared_dims(self, v, sim, unknown=1):
        """The dims of the graph input `v` as the model declares them. The build carries a
        scalar as one element ([1]); the model file's metadata still declares it a scalar, and
        the simulator feeds it so: it is reported and taken with no dimensions. An unknown
        dimension is given as `unknown`."""
        dims = [d.dim_value or unknown for d in v.type.tensor_type.shape.dim]
        if sim is not None:
            from vexo.api import ground_kit
            dims = ground_kit.declared_dims(sim.rt.inputs_meta, v.name, dims)
        return self.batched(dims)

    def input_fmt(self, index):
        """NHWC for the 4-D inputs of a built model, as the NPU takes images; else the
        graph's own layout."""
        return 1 if self.simulator is not None and len(self.shapes[index]) == 4 else 0

    def attr(self, index, is_output):
        vals = self.outputs if is_output else self.inputs
        if index >= len(vals):
            return None
        v = vals[index]
        if is_output and self.results:
            dims = list(self.results[index].shape)
        elif is_output:
            dims = self.batched([d.dim_value or 1 for d in v.type.tensor_type.shape.dim])
        else:
            dims = self.shapes[index]
        fmt = 0 if is_output else self.input_fmt(index)
        if fmt == 1:
            dims = [dims[0], dims[2], dims[3], dims[1]]
        code = ONNX_TO_CODE.get(v.type.tensor_type.elem_type, 0)
        n = int(np.prod(dims)) if dims else 1
        name = v.name.encode()[:255]
        return ATTR.pack(index, len(dims), *(dims + [0] * (16 - len(dims))), name, n,
                         n * np.dtype(NP_TYPES[code]).itemsize, fmt, code, 0, 0, 0, 1.0, 0, 0, 0, 0)

    def set_shape(self, index, fmt, dims):
        self.shapes[index] = [dims[0], dims[3], dims[1], dims[2]] if fmt == 1 and len(dims) == 4 else list(dims)

    def set_input(self, index, type_code, fmt, data, pass_through=0):
        v = self.inputs[index]
        arr = np.frombuffer(data, dtype=NP_TYPES[type_code])
        shape = list(self.shapes[index])
        # One sample for a batch: every sample is that one, as the simulator repeats it.
        one = self.batch > 1 and shape and shape[0] == self.batch and arr.size * self.batch == int(np.prod(shape))
        if one:
            shape[0] = 1
        if fmt == 1 and len(shape) == 4:  # NHWC data for an NCHW model input
            n, c, h, w = shape
            arr = arr.reshape(n, h, w, c).transpose(0, 3, 1, 2)
        arr = arr.reshape(shape)
        if one:
            arr = np.repeat(arr, self.batch, axis=0)
        self.raw[v.name], self.passes[v.name] = arr, pass_through
        want = NP_TYPES[ONNX_TO_CODE.get(v.type.tensor_type.elem_type, 0)]
        self.feed[v.name] = np.ascontiguousarray(arr.astype(want))

    def run(self):
        if self.simulator is not None:
            store = self.shape_set().run_raw(self.raw, self.passes, keep_all=self.dump_dir is not None)
            self.results = [np.asarray(store[o.name]) for o in self.outputs]
            if self.dump_dir is not None:
                self.dump(store)
        elif self.batch > 1:
            names = [o.name for o in self.outputs]
            runs = [self.sess.run(names, {k: v[i:i + 1] for k, v in self.feed.items()}) for i in range(self.batch)]
            self.results = [np.concatenate([np.asarray(r[k]) for r in runs]) for k in range(len(names))]
        else:
            self.results = [np.asarray(r) for r in self.sess.run([o.name for o in self.outputs], self.feed)]
        # The time the emulated NPU takes, not the host's: the same model reports the same time.
        self.run_us = sum(row[5] for row in self.layers)
        self.frame += 1

    def shape_set(self):
        """The simulator of the graph compiled for the current input shapes."""
        fed = [self.shapes[i] for i in range(len(self.inputs))]
        for sim, m in zip(self.simulators, self.models):
            if sim is None:
                continue
            inits = {t.name for t in m.graph.initializer}
            ins = [v for v in m.graph.input if v.name not in inits]
            # A scalar the host sets as the one element the build carries it in fits too.
            if len(ins) == len(fed) and all(
                    dims in (self.declared_dims(v, sim, unknown=0),
                             self.batched([d.dim_value for d in v.type.tensor_type.shape.dim]))
                    for v, dims in zip(ins, fed)):
                return sim
        return self.simulator

    def dump(self, store):
        """Every tensor a layer produced, as the board's float dump: one ".npy" file per
        tensor, "<index>_<op type>_<tensor>_shape_<dims>_float.npy"."""
        from vexo.api.vexo_utils import file_name
        producers = {o: n.op_type for n in self.model.graph.node for o in n.output}
        os.makedirs(self.dump_dir, exist_ok=True)
        k = 0
        for name, value in store.items():
            if name not in producers or not isinstance(value, np.ndarray):
                continue
            dims = "_".join(str(d) for d in value.shape)
            np.save(os.path.join(self.dump_dir, f"{k}_{producers[name]}_{file_name(name)}_shape_{dims}_float.npy"),
                    np.asarray(value, np.float32))
            k += 1

    def memory(self):
        """(weight, internal, total) bytes: the compiler's counts where the model file has
        them; the rest of the total is the command buffer and tensor descriptors, in pages."""
        if self.cost:
            weight, internal = self.cost
        else:
            weight = int(sum(np.prod(t.dims) * ELEM_BYTES.get(t.data_type, 4) for t in self.model.graph.initializer))
            internal = int(sum(r.nbytes for r in self.results))
        other = -(-(2048 + 256 * len(self.layers)) // 4096) * 4096
        return weight, internal, weight + internal + other

    def perf_text(self):
        rule = "=" * 120
        head = ("ID", "OpType", "DataType", "Target", "InputShape", "OutputShape", "Cycles", "Time(us)",
                "MacUsage(%)", "RW(KB)", "FullName")
        fmt = "%-5s %-16s %-9s %-7s %-28s %-20s %-9s %-9s %-12s %-9s %s"
        lines = [rule, " " * 40 + "Network Layer Information Table", rule, fmt % head, "-" * 120]
        for i, (op, dtype, ins, outs, cycles, us, use, moved, name) in enumerate(self.layers):
            lines.append(fmt % (i + 1, op, dtype, "NPU", ins, outs, cycles, us, "%.2f" % use, "%.2f" % (moved / 1024),
                                name))
        lines.append("-" * 120)
        lines.append("Total Operator Elapsed Per Frame Time(us): %d" % self.run_us)
        lines.append("Total Memory Read/Write Per Frame Size(KB): %.2f" % (sum(r[7] for r in self.layers) / 1024))
        lines.append(rule)
        return "\n".join(lines) + "\n"

    def texts(self):
        weight, internal, total = self.memory()
        mem = ("Total Weight Memory: %d\nTotal Internal Memory: %d\nTotal Memory: %d\n"
               "Other Memory (command buffer, tensor descriptors): %d\n" % (weight, internal, total,
                                                                              total - weight - internal))
        return {0: self.perf_text(), 1: mem, 2: DUMP_DIR, 3: ""}


# Receiving starts with this much room and doubles it as bytes arrive: time linear in the
# frame's size (a bytes object grown chunk by chunk copied it whole each time), and no
# memory taken on the length alone.
RECV_START = 1 << 20


def receive(conn, n):
    """The `n` bytes of a frame's payload, or None when the peer closes before they came."""
    buf = bytearray(min(n, RECV_START))
    got = 0
    while got < n:
        if got == len(buf):
            buf.extend(bytes(min(len(buf), n - len(buf))))
        k = conn.recv_into(memoryview(buf)[got:], len(buf) - got)
        if not k:
            return None
        got += k
    return buf


class Server:
    def __init__(self):
        self.contexts = {}
        self.ids = itertools.count(1)
        self.lock = threading.Lock()

    def handle(self, payload):
        r = Reader(payload)
        op, ctx_id = r.get("IQ")
        if op == 1:
            flags, split, device_id, model_bytes = r.get("I"), r.get("I"), r.bytes(), r.bytes()
            try:
                model = read_model(model_bytes)
            except Exception as e:
                return refusal(MODEL_INVALID, e)
            if not model:
                return struct.pack("<i", MODEL_INVALID)
            try:
                ctx = Context(model, read_batch(model_bytes))
                ctx.model_bytes = bytes(model_bytes)
                ctx.cost = read_cost(model_bytes)
                if flags & DUMP_FLAGS:
                    ctx.dump_dir = os.environ.get("VEXO_BOARD_FS", "") + DUMP_DIR
                    shutil.rmtree(ctx.dump_dir, ignore_errors=True)
            except Exception as e:
                return refusal(MODEL_INVALID, e)
            with self.lock:
                cid = next(self.ids)
                self.contexts[cid] = ctx
            return struct.pack("<iQ", SUCC, cid)
        with self.lock:
            ctx = self.contexts.get(ctx_id)
        if op == 14:
            driver = os.environ.get("VEXO_SERVER_DRIVER_VERSION", DRIVER_VERSION)
            return struct.pack("<i", SUCC) + blob(API_VERSION.encode()) + blob(driver.encode())
        if ctx is None:
            return struct.pack("<i", CTX_INVALID)
        if op == 2:
            with self.lock:
                self.contexts.pop(ctx_id, None)
            return struct.pack("<i", SUCC)
        if op == 3:
            cmd, rec = r.get("i"), r.bytes()
            if cmd == 0:
                out = struct.pack("<II", len(ctx.inputs), len(ctx.outputs))
            elif cmd in (1, 2):
                out = ctx.attr(struct.unpack_from("<I", rec)[0], cmd == 2)
                if out is None:
                    return struct.pack("<i", PARAM_INVALID)
            elif cmd == 4:
                out = struct.pack("<q", ctx.run_us)
            elif cmd == 6:
                weight, internal, total = ctx.memory()
                out = struct.pack("<IIQII40x", weight, internal, total, 1 << 20, 1 << 19)
            else:
                return struct.pack("<i", PARAM_INVALID)
            if len(out) != len(rec):
                return struct.pack("<i", PARAM_INVALID)
            return struct.pack("<i", SUCC) + blob(out)
        if op == 4:
            n = r.get("I")
            try:
                for _ in range(n):
                    index, pass_through, type_code, fmt = r.get("IIii")
                    ctx.set_input(index, type_code, fmt, r.bytes(), pass_through)
            except (ValueError, KeyError, IndexError) as e:
                return refusal(INPUT_INVALID, e)
            return struct.pack("<i", SUCC)
        if op == 13:
            for _ in range(r.get("I")):
                fields = ATTR.unpack(r.bytes())
                ctx.set_shape(fields[0], fields[21], fields[2:2 + fields[1]])
            return struct.pack("<i", SUCC)
        if op == 5:
            forced = os.environ.get("VEXO_SERVER_RUN_RESULT")
            if forced:
                # A success carries its frame id, as every run's reply does.
                return struct.pack("<i", int(forced)) + (struct.pack("<Q", ctx.frame) if int(forced) >= 0 else b"")
            try:
                ctx.run()
            except Exception as e:
                return refusal(FAIL, e)
            return struct.pack("<iQ", SUCC, ctx.frame)
        if op == 6:
            bufs = [np.ascontiguousarray(x, dtype=np.float32).tobytes() for x in ctx.results]
            if len(bufs) != len(ctx.outputs):
                return struct.pack("<i", FAIL)
            return struct.pack("<iQI", SUCC, ctx.frame, len(bufs)) + b"".join(blob(b) for b in bufs)
        if op == 7:
            return struct.pack("<i", SUCC)
        if op == 8:
            return struct.pack("<i", len(ctx.outputs))
        if op in (9, 10):
            index = r.get("i")
            if not 0 <= index < len(ctx.results):
                return struct.pack("<i", PARAM_INVALID)
            data = np.ascontiguousarray(ctx.results[index], dtype=np.float32).tobytes()
            return struct.pack("<i", len(data)) if op == 9 else struct.pack("<i", SUCC) + blob(data)
        if op == 11:
            return struct.pack("<iq", SUCC, ctx.run_us)
        if op == 12:
            kind = r.get("I")
            if kind == 3:  # the precompiled model: here the model file as it was loaded
                return struct.pack("<i", SUCC) + blob(ctx.model_bytes)
            return struct.pack("<i", SUCC) + blob(ctx.texts()[kind].encode())
        return struct.pack("<i", PARAM_INVALID)

    def serve_one(self, conn):
        with conn:
            try:
                head = conn.recv(4, socket.MSG_WAITALL)
                (n,) = struct.unpack("<I", head)
                payload = receive(conn, n)
                if payload is None:
                    return
                reply = self.handle(payload)
            except (struct.error, ValueError, OSError) as e:
                reply = refusal(PARAM_INVALID, e)
            except Exception as e:  # noqa: BLE001 - any failure is the caller's to hear, with its reason
                reply = refusal(FAIL, e)
            conn.sendall(struct.pack("<I", len(reply)) + reply)


def main(argv):
    # An empty name (a board script passing an unset variable) means the default, not the
    # abstract socket of no name, which no client looks for.
    name = (argv[1] if len(argv) > 1 else "") or os.environ.get("VEXO_TRANSFER_SOCKET") or "transfer_proxy"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind("\0" + name)
    sock.listen(16)
    server = Server()
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=server.serve_one, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv)
