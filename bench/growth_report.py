"""The report the one-size-argument growth benches share: microseconds per item at each size
of --sizes, then the ratio of the largest size's figure to the smallest's."""

import argparse


def main(per_item_us, unit, default_sizes, before=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default=default_sizes)
    args = ap.parse_args()
    if before:
        before()
    sizes = [int(s) for s in args.sizes.split(",")]
    got = {n: per_item_us(n) for n in sizes}
    for n, us in got.items():
        print(f"{n:6d} {unit}s: {us:9.1f} us/{unit}")
    print(f"ratio {got[sizes[-1]] / got[sizes[0]]:.2f}")
