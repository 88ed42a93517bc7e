"""The README's example model script and a PNG writer, for the demo generator's tests."""
import os
import sys

import numpy as np

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                        "examples")


def example_module():
    """The README's example model script (its model, images and PNG writer)."""
    if EXAMPLES not in sys.path:
        sys.path.insert(0, EXAMPLES)
    import build_model
    return build_model


def write_png(path, rgb):
    example_module().write_png(str(path), np.ascontiguousarray(rgb, np.uint8))
    return str(path)
