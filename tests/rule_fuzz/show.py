"""A case of a table shown and checked again: the model before, the oracle's verdict, and the
model the rule made of it.

    python3 -m rule_fuzz.show tests/py/rules/cases/active/fuse_relu_into_clip.txt [case number]"""
import sys

import onnx

from rule_fuzz import cases, catalog, oracle


def _text(model):
    try:
        return onnx.printer.to_text(model)
    except Exception:  # noqa: BLE001
        return str(model.graph)


def main(argv):
    path = argv[0]
    picks = {int(a) for a in argv[1:]}
    key = path.rsplit("/", 1)[-1][:-4]
    rule = {r.key: r for r in catalog.rules()}[key]
    for n, (found, chain, inst) in enumerate(cases.read(path)):
        if picks and n not in picks:
            continue
        print(f"==== case {n}: {found}\nchain {' '.join(chain)}, graph {inst.graph_kw}")
        print({k: (v.dtype.name, list(v.shape)) for k, v in inst.feeds.items()})
        print(_text(inst.model))
        out = oracle.check(inst, rule, chain)
        print(f"---- now: {out.status} {out.detail}")
        if out.fused is not None:
            print(_text(out.fused))


if __name__ == "__main__":
    main(sys.argv[1:])
