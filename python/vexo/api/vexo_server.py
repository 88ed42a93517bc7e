"""The board server of our host-side board emulation: serves the runtime protocol of
libvexo_api on an abstract Unix socket and runs the ONNX graph a model file carries.

Started as `python3 -m vexo.api.vexo_server [socket name]`; the socket name defaults to
$VEXO_TRANSFER_SOCKET, else "transfer_proxy". Frames are a little-endian u32 length and the
payload; requests start with the u32 operation and the u64 context, replies with the i32
return code. A built model runs as the simulator runs it; a dumping context writes every
tensor of a run into its dump folder. $VEXO_SERVER_RUN_RESULT forces the result of every run (tests use -2 and -100);
$VEXO_SERVER_DRIVER_VERSION replaces the driver version text it reports.
"""
import itertools
import os
import shutil
import socket
import struct
import sys
import threading
import time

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


def read_model(data):
    """The ONNX models a model file carries (one per shape set of a dynamic-shape build), or
    None when the bytes are not a model file."""
    import onnx
    from vexo.base.from_compiler.vexo.fbs.Model import Model
    if len(data) < 64 or data[:4] != b"VEXO":
        return None
    version, size = struct.unpack_from("<QQ", data, 8)
    offset = 64
    if version > 4096:
        _, model_offset = struct.unpack_from("<II", data, 64)
        offset = 64 + model_offset
    model = Model.GetRootAsModel(bytearray(data), offset)
    return [onnx.load_from_string(model.Graphs(i).OnnxAsNumpy().tobytes()) for i in range(model.GraphsLength())]


class Context:
    def __init__(self, models):
        import onnxruntime as ort
        model = models[0]
        self.model, self.models = model, models
        inits = {t.name for t in model.graph.initializer}
        self.inputs = [v for v in model.graph.input if v.name not in inits]
        self.outputs = list(model.graph.output)
        opts = ort.SessionOptions()
        opts.log_severity_level = 3
        self.sess = ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])
        self.shapes = {i: [d.dim_value or 1 for d in v.type.tensor_type.shape.dim] for i, v in enumerate(self.inputs)}
        self.feed, self.results, self.run_us, self.frame = {}, [], 0, 0
        # A model of our build runs as the simulator runs it, fake quantisation included,
        # on the inputs as they arrive; another graph runs in float.
        from vexo.api.simulator import Simulator
        self.simulators = [Simulator.for_model_file(m) for m in models]
        self.simulator = self.simulators[0]
        self.raw, self.passes = {}, {}
        self.dump_dir = None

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
            dims = [d.dim_value or 1 for d in v.type.tensor_type.shape.dim]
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
        shape = self.shapes[index]
        if fmt == 1 and len(shape) == 4:  # NHWC data for an NCHW model input
            n, c, h, w = shape
            arr = arr.reshape(n, h, w, c).transpose(0, 3, 1, 2)
        arr = arr.reshape(shape)
        self.raw[v.name], self.passes[v.name] = arr, pass_through
        want = NP_TYPES[ONNX_TO_CODE.get(v.type.tensor_type.elem_type, 0)]
        self.feed[v.name] = np.ascontiguousarray(arr.astype(want))

    def run(self):
        start = time.perf_counter()
        if self.simulator is not None:
            store = self.shape_set().run_raw(self.raw, self.passes, keep_all=self.dump_dir is not None)
            self.results = [np.asarray(store[o.name]) for o in self.outputs]
            if self.dump_dir is not None:
                self.dump(store)
        else:
            self.results = [np.asarray(r) for r in self.sess.run([o.name for o in self.outputs], self.feed)]
        self.run_us = int((time.perf_counter() - start) * 1e6)
        self.frame += 1

    def shape_set(self):
        """The simulator of the graph compiled for the current input shapes."""
        for sim, m in zip(self.simulators, self.models):
            inits = {t.name for t in m.graph.initializer}
            dims = [[d.dim_value for d in v.type.tensor_type.shape.dim] for v in m.graph.input if v.name not in inits]
            if sim is not None and dims == [self.shapes[i] for i in range(len(self.inputs))]:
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
        weight = int(sum(np.prod(t.dims) * 4 for t in self.model.graph.initializer))
        internal = int(sum(r.nbytes for r in self.results))
        return weight, internal

    def texts(self):
        names = [n.name or n.op_type for n in self.model.graph.node]
        per = max(1, self.run_us // max(1, len(names)))
        perf = ["ID   OpType   Name   Time(us)"]
        perf += ["%d   %s   %s   %d" % (i, n.op_type, names[i], per) for i, n in enumerate(self.model.graph.node)]
        perf.append("Total Time(us): %d" % self.run_us)
        weight, internal = self.memory()
        mem = "Total Weight Memory: %d\nTotal Internal Memory: %d\nTotal Memory: %d" % (weight, internal, weight + internal)
        return {0: "\n".join(perf), 1: mem, 2: DUMP_DIR, 3: ""}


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
            except Exception:
                model = None
            if not model:
                return struct.pack("<i", MODEL_INVALID)
            try:
                ctx = Context(model)
                ctx.model_bytes = bytes(model_bytes)
                if flags & DUMP_FLAGS:
                    ctx.dump_dir = os.environ.get("VEXO_BOARD_FS", "") + DUMP_DIR
                    shutil.rmtree(ctx.dump_dir, ignore_errors=True)
            except Exception:
                return struct.pack("<i", MODEL_INVALID)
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
                weight, internal = ctx.memory()
                out = struct.pack("<IIQII40x", weight, internal, weight + internal, 1 << 20, 1 << 19)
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
            except (ValueError, KeyError, IndexError):
                return struct.pack("<i", INPUT_INVALID)
            return struct.pack("<i", SUCC)
        if op == 13:
            for _ in range(r.get("I")):
                fields = ATTR.unpack(r.bytes())
                ctx.set_shape(fields[0], fields[21], fields[2:2 + fields[1]])
            return struct.pack("<i", SUCC)
        if op == 5:
            forced = os.environ.get("VEXO_SERVER_RUN_RESULT")
            if forced:
                return struct.pack("<i", int(forced))
            try:
                ctx.run()
            except Exception:
                return struct.pack("<i", FAIL)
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
                payload = b""
                while len(payload) < n:
                    chunk = conn.recv(n - len(payload))
                    if not chunk:
                        return
                    payload += chunk
                reply = self.handle(payload)
            except (struct.error, ValueError, OSError):
                reply = struct.pack("<i", PARAM_INVALID)
            conn.sendall(struct.pack("<I", len(reply)) + reply)


def main(argv):
    name = argv[1] if len(argv) > 1 else os.environ.get("VEXO_TRANSFER_SOCKET") or "transfer_proxy"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind("\0" + name)
    sock.listen(16)
    server = Server()
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=server.serve_one, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv)
