"""Run by the MXNet interpreter (see __init__.py), never imported by the toolkit:

    python -I mxnet_child.py export SYMBOL PARAMS SHAPES_JSON DTYPE ONNX_PATH
    python -I mxnet_child.py run SYMBOL PARAMS INPUT_NPY OUTPUT_NPY

Arguments are taken by position only, so a path that looks like an option is still a path.
A failure ends the process with status 2 and the error on stderr.
"""
import json
import sys


def export(symbol, params, shapes_json, dtype, onnx_path):
    import mxnet as mx
    import numpy as np
    import onnx
    from mxnet.onnx import export_model

    shapes = [tuple(s) for s in json.loads(shapes_json)]
    # The exporter, given paths, opens the files its naming convention points at
    # (prefix-symbol.json, prefix-epoch.params) rather than the ones given: load these here.
    sym = mx.sym.load(symbol)
    weights = {}
    for name, value in mx.nd.load(params).items():
        kind, sep, rest = name.partition(":")
        weights[rest if sep and kind in ("arg", "aux") else name] = value
    export_model(sym, weights, shapes, np.dtype(dtype).type, onnx_path)
    # The exporter lists every weight among the graph inputs too; the graph's inputs are
    # the model's real inputs only.
    model = onnx.load(onnx_path)
    weights = {t.name for t in model.graph.initializer}
    real = [i for i in model.graph.input if i.name not in weights]
    del model.graph.input[:]
    model.graph.input.extend(real)
    onnx.checker.check_model(model)
    onnx.save(model, onnx_path)


def run(symbol, params, input_npy, output_npy):
    import numpy as np
    import mxnet as mx
    from mxnet import gluon

    block = gluon.nn.SymbolBlock.imports(symbol, ["data"], param_file=params)
    out = block(mx.nd.array(np.load(input_npy, allow_pickle=False)))
    # A network of several outputs answers a list, which the check has no single reference for.
    if isinstance(out, (list, tuple)):
        if len(out) != 1:
            raise ValueError(f"MXNet model currently only support single output model! '{symbol}' has {len(out)} "
                             "outputs.")
        out = out[0]
    np.save(output_npy, out.asnumpy(), allow_pickle=False)


COMMANDS = {"export": (export, 5), "run": (run, 4)}


def main(argv):
    if not argv or argv[0] not in COMMANDS or len(argv) - 1 != COMMANDS[argv[0]][1]:
        sys.stderr.write(f"usage: mxnet_child.py {{{'|'.join(COMMANDS)}}} ARGS...; got {argv!r}\n")
        return 2
    func, _ = COMMANDS[argv[0]]
    try:
        func(*argv[1:])
    except Exception as e:  # the parent reports it; MXNet's own messages say what failed
        sys.stderr.write(f"{type(e).__name__}: {e}\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
