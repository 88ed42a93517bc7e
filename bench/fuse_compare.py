"""Whether two builds' fusion passes give the same results: runs `fuse_ops` with the real rule
sets on the chain model of `fuse_bench.py` (200 and 1,000 nodes), a small CNN and a two-, a
25- and a 100-layer transformer encoder defined in PyTorch (random weights, traced and converted by our
importer), each without and with a quantisation table of every node output, and writes the
serialized graph and the table the pass leaves (or the failure, when the pass fails). A change
to the pass that must not change its results is checked by dumping from the build before and
after it:

    VEXO_PY_ROOT=<old tree>/python python bench/fuse_compare.py dump /tmp/old
    VEXO_PY_ROOT=<new tree>/python python bench/fuse_compare.py dump /tmp/new
    python bench/fuse_compare.py compare /tmp/old /tmp/new

`dump-build OUT [kind:size:mode,...]` builds the models of `size_bench.py` (the exported encoder
at 5,000 and 10,000 nodes, and the other kinds) or of `op_growth_bench.py` (its chain and wide
kinds by name, such as `read_outputs_transpose:8000:int8`) through the API, each in a fresh
process, and writes what every call of the fusion pass in the build leaves: the graph, the
table and the pass's log (its firings in turn). `compare` reads either kind of dump.

`dump --resume` runs the pass in the order that resumes a sweep after a node it moved (the
default follows such a node to its new place), for a comparison of the two visiting orders of
one build. A graph that differs is also compared
with every inner tensor named by where it stands ("same but names": only the names the
rewrites chose differ).
"""
import hashlib
import json
import os
import sys
import tempfile
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(1, os.path.join(ROOT, "tests", "py"))  # the comparison by place is the tests' own


def cnn_model(tmp_dir):
    """Conv/BatchNorm/ReLU, a gated residual, pooling, a cancelling pair of permutes and a Linear."""
    import torch
    from vexo.base.convertor.torch2onnx import pytorch as t2o

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.c1, self.b1 = torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.BatchNorm2d(8)
            self.c2, self.c3 = torch.nn.Conv2d(8, 8, 3, padding=1), torch.nn.Conv2d(8, 16, 1)
            self.fc = torch.nn.Linear(16, 10)

        def forward(self, x):
            y = torch.relu(self.b1(self.c1(x)))
            y = y + torch.sigmoid(self.c2(y)) * y
            y = torch.nn.functional.max_pool2d(self.c3(y), 2)
            y = y.permute(0, 2, 3, 1).permute(0, 3, 1, 2)
            return self.fc(y.mean((2, 3)).reshape(1, -1))

    torch.manual_seed(0)
    path = os.path.join(tmp_dir, "cnn.pt")
    shape = (1, 3, 16, 16)
    torch.jit.trace(Net().eval(), torch.rand(*shape)).save(path)
    return t2o.from_pytorch(torch.jit.load(path), [(None, shape)], opset=13)[0]


def table_for(model):
    """An int8 record for every node output, each with its own range."""
    names = [o for n in model.graph.node for o in n.output]
    return {n: {"name": n, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0 - i * 0.01],
                "max": [1.0 + i * 0.01], "scale": [0.01], "zero_point": [0]} for i, n in enumerate(names)}


def dump(out_dir, resume=False):
    from fuse_bench import build_model, fuse_once, transformer_model
    from vexo.api import pass_driver
    from vexo.api.vexo_log import set_log_level_and_file_path

    set_log_level_and_file_path(False, None)
    if resume:
        pass_driver._set_fuse_follow_moved(False)
    warnings.filterwarnings("ignore")  # the tracer's and exporter's notes on every export
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        cases = [("chain200", build_model(200)), ("cnn", cnn_model(tmp)), ("transformer", transformer_model(2, tmp)),
                 # The benchmark's own smallest models: the rewrites' interplay a small graph lacks.
                 ("chain1000", build_model(1000)), ("transformer25", transformer_model(25, tmp)),
                 # A cut to a cost that grows faster than the graph is checked where that cost shows.
                 ("transformer100", transformer_model(100, tmp))]
        for name, model in cases:
            for tab in (False, True):
                key = name + ("+table" if tab else "")
                try:
                    _, _, ir, opt = fuse_once(model, table_for(model) if tab else {})
                except Exception as e:  # a build whose pass fails: the failure is its result
                    with open(os.path.join(out_dir, key + ".error"), "w") as f:
                        f.write(f"{type(e).__name__}: {e}\n")
                    print(f"{key}: failed, {type(e).__name__}: {e}")
                    continue
                data, table = ir.model.SerializeToString(), opt.quant_tab
                with open(os.path.join(out_dir, key + ".onnx"), "wb") as f:
                    f.write(data)
                with open(os.path.join(out_dir, key + ".json"), "w") as f:
                    json.dump(table, f, sort_keys=True, default=str)
                print(f"{key}: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()[:16]}, "
                      f"{len(table)} table entries")


# A build of a model without a quantisation table runs the pass once, in float and int8 alike.
BUILD_CASES = "encoder:5000:float,encoder:10000:float,identity:5000:float,addmul:5000:float,conv:5000:float,nested:5000:float"


def dump_build(out_dir, cases=BUILD_CASES):
    import subprocess

    import op_growth_bench
    from size_bench import HW, model_file

    os.makedirs(out_dir, exist_ok=True)
    cache = os.path.join(ROOT, "build", "size-bench")
    os.makedirs(cache, exist_ok=True)
    growth_cache = os.path.join(ROOT, "build", "op-growth-bench")
    os.makedirs(growth_cache, exist_ok=True)
    for case in cases.split(","):
        kind, size, mode = case.split(":")
        if kind in ("encoder", "identity", "addmul", "conv", "convbn", "nested"):
            path, _, shape = model_file(kind, int(size), cache, 10)
        elif kind in op_growth_bench.WIDE or kind in op_growth_bench.blocks():
            path, shape = op_growth_bench.model_path(kind, int(size), growth_cache), [1, 3, HW, HW]
        else:
            sys.exit(f"unknown kind {kind!r} in {case!r}")
        for old in os.listdir(out_dir):
            if old.startswith(f"{kind}{size}-{mode}."):
                os.remove(os.path.join(out_dir, old))
        cmd = [sys.executable, os.path.abspath(__file__), "--build-child", path, json.dumps(shape), mode,
               os.path.join(out_dir, f"{kind}{size}-{mode}")]
        out = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
        if out.returncode:
            with open(os.path.join(out_dir, f"{kind}{size}-{mode}.error"), "w") as f:
                f.write(out.stderr[-3000:])
        print(f"{case}: {out.stdout.strip() or 'failed, ' + out.stderr.strip().splitlines()[-1]}", flush=True)


def build_child(path, shape, mode, prefix):
    """One build in this process, as `size_bench.py` runs it, with every fusion pass's result
    written as `prefix`.N.onnx and .json."""
    import logging

    import size_bench
    from vexo.api import pass_driver
    from vexo.api.vexo_api import VEXO
    from vexo.api.vexo_log import VEXOLog

    logging.getLogger().setLevel(logging.ERROR)
    VEXOLog.h_stdout.setLevel(50)
    real = pass_driver.GraphOptimizer
    calls, lines = [], []
    logger = logging.getLogger("vexoLogger")

    class Lines(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    handler = Lines(logging.DEBUG)

    class Recording:
        """The optimiser the build makes, with each `fuse_ops` result written down."""

        def __init__(self, *a, **kw):
            object.__setattr__(self, "_opt", real(*a, **kw))

        def __getattr__(self, k):
            return getattr(self._opt, k)

        def __setattr__(self, k, v):
            setattr(self._opt, k, v)

        def fuse_ops(self, *a, **kw):
            lines.clear()
            logger.addHandler(handler)
            try:
                result = self._opt.fuse_ops(*a, **kw)
            finally:
                logger.removeHandler(handler)
            key = f"{prefix}.{len(calls)}"
            # The pass's log: its firings in turn, with the nodes each removed and added.
            with open(key + ".log", "w") as f:
                f.writelines(line + "\n" for line in lines)
            data = self._opt.ir.model.SerializeToString()
            with open(key + ".onnx", "wb") as f:
                f.write(data)
            with open(key + ".json", "w") as f:
                json.dump(self._opt.quant_tab, f, sort_keys=True, default=str)
            calls.append(hashlib.sha256(data).hexdigest()[:16])
            return result

    pass_driver.GraphOptimizer = Recording
    with tempfile.TemporaryDirectory() as work:
        dataset = size_bench.calibration_samples(work, shape)
        api = VEXO()
        cfg = dict(target_platform="sx900")
        if len(shape) == 4:
            cfg.update(mean_values=[[0] * shape[1]], std_values=[[1] * shape[1]])
        api.config(**cfg)
        fixed = dict(inputs=["x"], input_size_list=[shape]) if len(shape) == 3 else {}
        assert api.load_onnx(path, **fixed) == 0
        os.chdir(work)
        try:
            api.build(do_quantization=mode == "int8", dataset=dataset if mode == "int8" else None)
        except ValueError as e:
            if "_build_vexo is not built yet" not in str(e):
                raise
    print(f"{len(calls)} passes, sha256 {' '.join(calls)}")


def compare(a_dir, b_dir):
    names = sorted(set(os.listdir(a_dir)) | set(os.listdir(b_dir)))
    differ = []
    for name in names:
        pa, pb = os.path.join(a_dir, name), os.path.join(b_dir, name)
        if not (os.path.exists(pa) and os.path.exists(pb)):
            differ.append(name + " (missing on one side)")
            continue
        with open(pa, "rb") as fa, open(pb, "rb") as fb:
            if fa.read() != fb.read():
                differ.append(name)
    for name in names:
        if not any(d.startswith(name) for d in differ):
            print("same    " + name)
        elif name.endswith(".onnx") and name in differ and same_but_names(os.path.join(a_dir, name),
                                                                          os.path.join(b_dir, name)):
            print("DIFFERS " + name + " (same but names)")
        else:
            print("DIFFERS " + name)
    return 1 if differ else 0


def same_but_names(pa, pb):
    import onnx
    from fuse_orders import names_by_place

    a, b = names_by_place(onnx.load(pa))[0], names_by_place(onnx.load(pb))[0]
    return a.SerializeToString() == b.SerializeToString()


if __name__ == "__main__":
    # An option where a folder is expected is a request for this text, not a folder to dump into.
    if any(a.startswith("-") and a not in ("--build-child", "--resume") for a in sys.argv[1:]):
        sys.exit(__doc__)
    if len(sys.argv) == 6 and sys.argv[1] == "--build-child":
        build_child(sys.argv[2], json.loads(sys.argv[3]), sys.argv[4], sys.argv[5])
    elif len(sys.argv) in (3, 4) and sys.argv[1] == "dump-build":
        dump_build(*sys.argv[2:])
    elif len(sys.argv) in (3, 4) and sys.argv[1] == "dump" and sys.argv[3:] in ([], ["--resume"]):
        dump(sys.argv[2], resume=sys.argv[3:] == ["--resume"])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
