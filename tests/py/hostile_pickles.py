"""Objects whose pickles name only the NumPy globals a file of ours may hold, but give them
parts no NumPy array or scalar has: each of the first three crashed the process when NumPy
was handed them (a datetime dtype state without its metadata, and a bytes dtype of width -1
whose scalar copies -1 bytes)."""
import numpy as np
from numpy._core import multiarray, numeric


class Crafted:
    """Pickles as the call fn(*args), then the state (BUILD) when one is given."""

    def __init__(self, fn, args, state=None):
        self.reduced = (fn, args) if state is None else (fn, args, state)

    def __reduce__(self):
        return self.reduced


def dtype(name, state):
    return Crafted(np.dtype, (name, False, True), state)


F4 = (3, "<", None, None, None, -1, -1, 0)


def array(state):
    return Crafted(multiarray._reconstruct, (np.ndarray, (0,), b"b"), state)


# (payload, what the refusal says): the first three are the crashers.
CASES = {
    "datetime-state": (dtype("M8", (3, "<", None, None, None, -1, -1, 0)), "it holds the NumPy dtype 'M8'"),
    "bytes-a4-scalar": (Crafted(multiarray.scalar, (dtype("a4", (3, "|", None, None, None, -1, 1, 0)), b"abcd")),
                        "it holds the NumPy dtype 'a4'"),
    "bytes-S4-width": (Crafted(multiarray.scalar, (dtype("S4", (3, "|", None, None, None, -1, 1, 0)), b"abcd")),
                       "the NumPy dtype 'S4' has the state (3, '|', None, None, None, -1, 1, 0)"),
    "float-fields": (dtype("f4", (3, "<", None, ("a",), {"a": 1}, -1, -1, 0)), "the NumPy dtype 'f4' has the state"),
    "scalar-short": (Crafted(multiarray.scalar, (dtype("f8", F4), b"abcd")),
                     "a NumPy scalar of dtype '<f8' needs 8 bytes of data, but the file gives 4"),
    "array-short": (array((1, (2, 3), dtype("f4", F4), False, b"\0" * 8)),
                    "an array of shape (2, 3) and dtype '<f4' needs 24 bytes of data, but the file gives 8"),
    "array-empty-huge": (array((1, (0, 2**62), dtype("f4", F4), False, b"")),
                         "an array of shape (0, 4611686018427387904) holds more bytes than memory can"),
    "array-negative": (array((1, (-1,), dtype("f4", F4), False, b"")), "an array has the shape (-1,)"),
    "array-objects": (array((1, (1,), dtype("O8", (3, "|", None, None, None, -1, -1, 63)), False, [1])),
                      "it holds the NumPy dtype 'O8'"),
    "array-state": (array((1, (1,), dtype("f4", F4))), "an array has a state other than"),
    "frombuffer-short": (Crafted(numeric._frombuffer, (b"\0" * 4, dtype("i8", F4), (1,), "C")),
                         "an array of shape (1,) and dtype '<i8' needs 8 bytes of data, but the file gives 4"),
}
