"""The rules' tables of cases: one file per rule key under tests/py/rules/cases/<module>/,
each case a small model in ONNX's text form with its inputs, the graph settings and the
chain it was matched on. A case is an instance on which the rule once broke the model's
meaning; the rule must now keep it or decline.

    # what went wrong before the mend
    # chain: Clip Relu
    # graph: {"npu_target": "lite"}
    # feeds: {"x": {"dtype": "int32", "shape": [2, 3], "values": [...]}}
    <the model in ONNX's text form>
    ----
"""
import base64
import json
import math
import os

import numpy as np
import onnx
from onnx import numpy_helper

from rule_fuzz.oracle import Instance

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(os.path.dirname(HERE), "py", "rules", "cases")
SEP = "----"


def _feeds_json(feeds):
    out = {}
    for name, v in sorted(feeds.items()):
        v = np.asarray(v)
        flat = v.reshape(-1).tolist()
        if v.dtype.kind == "f":
            flat = [x if math.isfinite(x) else str(x) for x in flat]
        out[name] = {"dtype": v.dtype.name, "shape": list(v.shape), "values": flat}
    return json.dumps(out)


def _feeds_from(text):
    out = {}
    for name, d in json.loads(text).items():
        vals = [float(x) if isinstance(x, str) else x for x in d["values"]]
        out[name] = np.array(vals, dtype=d["dtype"]).reshape(d["shape"])
    return out


def _same_graph(a, b):
    """Whether the text form gave the model back: the same nodes, inputs, outputs and opsets,
    and constants of the same names, types and bytes (the text form stores their values as
    lists, the original may keep them as raw bytes)."""
    fields = ("input", "output")

    def nodes(m):
        return [(n.op_type, n.domain, n.name, list(n.input), list(n.output),
                 [x.SerializeToString() for x in n.attribute]) for n in m.graph.node]

    def consts(m):
        return [(t.name, t.data_type, list(t.dims), numpy_helper.to_array(t).tobytes()) for t in m.graph.initializer]
    return all([x.SerializeToString() for x in getattr(a.graph, f)] ==
               [x.SerializeToString() for x in getattr(b.graph, f)] for f in fields) and consts(a) == consts(b) and \
        nodes(a) == nodes(b) and \
        [o.SerializeToString() for o in a.opset_import] == [o.SerializeToString() for o in b.opset_import]


def _model_text(model):
    """The model in ONNX's text form where that gives it back as it is, else its bytes."""
    try:
        text = onnx.printer.to_text(model)
        if _same_graph(model, onnx.parser.parse_model(text)):
            return text
    except Exception:  # noqa: BLE001 - the printer and parser do not know every message
        pass
    return "# model-bytes: " + base64.b64encode(model.SerializeToString()).decode()


def case_text(chain, inst, detail):
    lines = [f"# {detail}".rstrip(), f"# chain: {' '.join(chain)}", f"# graph: {json.dumps(inst.graph_kw, sort_keys=True)}",
             f"# feeds: {_feeds_json(inst.feeds)}", _model_text(inst.model).rstrip(), SEP]
    return "\n".join(lines) + "\n"


def path_of(module, key):
    return os.path.join(CASES, module, f"{key}.txt")


def add(module, key, chain, inst, detail):
    path = path_of(module, key)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as f:
        f.write(case_text(chain, inst, detail))
    return path


def read(path):
    """[(what it found, chain, Instance)] of one table."""
    with open(path) as f:
        blocks = f.read().split(SEP + "\n")
    out = []
    for block in blocks:
        if not block.strip():
            continue
        head, body = [], []
        for line in block.splitlines():
            (head if line.startswith("# ") and not body else body).append(line)
        meta = {"found": head[0][2:]}
        for line in head[1:]:
            k, _, v = line[2:].partition(": ")
            meta[k] = v
        if "model-bytes" in meta:
            model = onnx.ModelProto()
            model.ParseFromString(base64.b64decode(meta["model-bytes"]))
        else:
            model = onnx.parser.parse_model("\n".join(body))
        inst = Instance(model, _feeds_from(meta["feeds"]), json.loads(meta["graph"]), origin="case")
        out.append((meta["found"], tuple(meta["chain"].split()), inst))
    return out


def all_cases():
    """[(module, key, n, found, chain, Instance)] of every table."""
    out = []
    if not os.path.isdir(CASES):
        return out
    for module in sorted(os.listdir(CASES)):
        folder = os.path.join(CASES, module)
        for fname in sorted(os.listdir(folder)):
            if fname.endswith(".txt"):
                for n, (found, chain, inst) in enumerate(read(os.path.join(folder, fname))):
                    out.append((module, fname[:-4], n, found, chain, inst))
    return out


def adopt(src, picks, module=None):
    """Copies cases `picks` (numbers) of the table at `src` into the rule's own table."""
    key = os.path.basename(src)[:-4]
    module = module or os.path.basename(os.path.dirname(src))
    dst = path_of(module, key)
    with open(src) as f:
        blocks = [b for b in f.read().split(SEP + "\n") if b.strip()]
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(dst, "a") as f:
        for n in picks:
            f.write(blocks[n].rstrip("\n") + "\n" + SEP + "\n")
    return dst


if __name__ == "__main__":
    import sys
    # python3 -m rule_fuzz.cases adopt /tmp/triage/active/fuse_relu_into_clip.txt 0 2
    if len(sys.argv) < 4 or sys.argv[1] != "adopt":
        raise SystemExit("usage: python3 -m rule_fuzz.cases adopt <table found by a run> <case number>...")
    print(adopt(sys.argv[2], [int(a) for a in sys.argv[3:]]))
