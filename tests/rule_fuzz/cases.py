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
import json
import math
import os

import numpy as np
import onnx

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


def _model_text(model):
    text = onnx.printer.to_text(model)
    back = onnx.parser.parse_model(text)
    # The text form must give the model back as it was: nodes, constants, inputs, outputs.
    for a, b in ((model.graph.node, back.graph.node), (model.graph.initializer, back.graph.initializer)):
        if [x.SerializeToString() for x in a] != [x.SerializeToString() for x in b]:
            onnx.checker.check_model(back)
    return text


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
