"""The simulator on MiniLM (the hub's Xenova/all-MiniLM-L6-v2, as `hub_bench.py` fetches and
builds it) under two package roots, each in a child process of its own: the int8 build on the
same calibration samples, then the simulator's outputs over the same inputs, in turn, again
in the other order, and on a fresh simulator, compared byte for byte. Each child also prints
the quantisation table's digest (the builds must agree for the comparison to mean anything)
and the simulator's milliseconds per sample (medians of `--runs` passes).

    python bench/hub_sim_check.py --before /work/base/python [--after PY_ROOT] [--calib 20]
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def child(out, calib, runs, tokens):
    """Build, run and save the outputs to `out` (an .npz), in this process's package root."""
    import hashlib
    import pickle
    import statistics
    import time

    import numpy as np
    sys.path.insert(1, HERE)
    import hub_bench as hb
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    hb.quiet()

    class Args:
        pass
    args = Args()
    args.tokens = tokens
    with tempfile.TemporaryDirectory() as tmp:
        made = hb.prepare("minilm", tmp, args)
        if made is None:
            return 2
        load, _, feeds_of = made
        names = ["input_ids", "attention_mask", "token_type_ids"]
        dataset = hb.write_dataset(feeds_of(calib, 1), names, os.path.join(tmp, "data"))
        built, _, _ = hb.build_ours(load, dataset)
    from vexo.api.simulator import Simulator
    api = built.base
    attrs = api.inputs_meta["attrs"]
    order = sorted(api.ir.inputs, key=lambda n: attrs[n]["idx"])
    fmt, keep = ["nchw"] * len(order), [0] * len(order)
    feeds = feeds_of(4, 2)

    def run(sim, feed):
        return [np.asarray(o) for o in sim.inference([feed[n] for n in order], fmt, keep)]
    sim = Simulator(api, log=False)
    outs = []
    # The second and third calls run on what the first kept; a fresh simulator starts anew.
    for feed in feeds + feeds[::-1] + feeds:
        outs.extend(run(sim, feed))
    outs.extend(run(Simulator(api, log=False), feeds[1]))
    np.savez(out, *outs)
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        for feed in feeds:
            run(sim, feed)
        times.append((time.perf_counter() - t0) / len(feeds))
    tab = api.quantizer.quant_tab if api.quantizer is not None else api.quant_tab
    print(f"table {hashlib.sha1(pickle.dumps(tab)).hexdigest()[:16]}; simulator "
          f"{statistics.median(times) * 1e3:.1f} ms/sample (median of {runs})")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--before", metavar="PY_ROOT", required=True)
    ap.add_argument("--after", metavar="PY_ROOT", default=os.path.join(ROOT, "python"))
    ap.add_argument("--calib", type=int, default=20, help="calibration samples")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--tokens", type=int, default=64)
    ap.add_argument("--child", metavar="OUT", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.calib, args.runs, args.tokens)
    import numpy as np
    saved = {}
    with tempfile.TemporaryDirectory() as tmp:
        for label, root in (("before", args.before), ("after", args.after)):
            out = os.path.join(tmp, label + ".npz")
            env = dict(os.environ, VEXO_PY_ROOT=root)
            cmd = [sys.executable, os.path.abspath(__file__), "--before", args.before, "--child", out,
                   "--calib", str(args.calib), "--runs", str(args.runs), "--tokens", str(args.tokens)]
            done = subprocess.run(cmd, env=env, capture_output=True, text=True)
            last = (done.stdout.strip().splitlines() or ["(no output)"])[-1]
            print(f"{label} ({root}): {last}")
            if done.returncode != 0:
                print(done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "", file=sys.stderr)
                return 1
            with np.load(out) as z:
                saved[label] = [z[f"arr_{k}"] for k in range(len(z.files))]
    a, b = saved["before"], saved["after"]
    same = len(a) == len(b) and all(x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes()
                                    for x, y in zip(a, b))
    print(f"{len(a)} outputs: {'identical' if same else 'DIFFERENT'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
