"""What the harnesses share: the failure an oracle raises, the files an input leaves, the
memory a worker used, and small drawing helpers."""
import os
import random
import stat


class Fault(Exception):
    """The entry point did something no input may make it do (a wrong result, a changed
    input file, a read outside its folder, an error that names nothing)."""


def rng_for(seed, index):
    """The generator of input `index` of a run from `seed`: any input can be made alone."""
    return random.Random(seed * 1_000_003 + index)


def snapshot(paths):
    """The bytes of each regular file among `paths` (links followed), by its real path."""
    out = {}
    for p in paths:
        real = os.path.realpath(p)
        try:
            st = os.stat(real)
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode) and st.st_size < (64 << 20):
            with open(real, "rb") as f:
                out[real] = f.read()
    return out


def unchanged(before, what):
    """Raises Fault naming the first file of the snapshot `before` whose bytes changed."""
    for path, data in before.items():
        try:
            with open(path, "rb") as f:
                now = f.read()
        except OSError:
            now = None
        if now != data:
            raise Fault(f"{what} changed the file it reads: {path}")


def files_under(folder):
    out = []
    for root, dirs, names in os.walk(folder):
        out += [os.path.join(root, n) for n in names]
    return out


def reset_peak():
    """Starts the process's peak resident size anew (Linux: clear_refs 5)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def resident_mb(pid="self", field="VmHWM"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def pick(rng, items, weights=None):
    return rng.choices(items, weights)[0] if weights else rng.choice(items)


# Numbers a count, offset or size is tried with: the edges of the types they pass through.
EDGE_NUMBERS = ["0", "1", "4", "7", "8", "-1", "-4", str(2**31 - 1), str(2**31), str(2**32), str(2**32 + 4),
                str(2**63 - 8), str(2**63 - 1), str(2**63), str(2**64), str(2**64 + 1), "9" * 30, "", " 4", "4 ",
                "+4", "0x10", "1e3", "4.0", "٤", "\x00"]


def mutate_bytes(rng, data, count=None):
    """`data` (bytes) with a few bytes changed, bits flipped, words set to edge values, a
    range cut out or repeated, or the end cut off."""
    b = bytearray(data)
    for _ in range(count or rng.choice([1, 1, 2, 3, 5, 8])):
        if not b:
            b += bytes([rng.randrange(256)])
            continue
        k = rng.randrange(len(b))
        r = rng.random()
        if r < 0.35:
            b[k] = rng.randrange(256)
        elif r < 0.55:
            b[k] ^= 1 << rng.randrange(8)
        elif r < 0.75:
            word = rng.choice([0, 1, 0xFF, 0x7F, 0x80, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF])
            k -= k % 4
            b[k:k + 4] = word.to_bytes(4, "little")[:len(b) - k]
        elif r < 0.85:
            n = rng.randrange(1, 64)
            del b[k:k + n]
        elif r < 0.95:
            n = rng.randrange(1, 64)
            b[k:k] = b[k:k + n]
        else:
            del b[k:]
    return bytes(b)
