import struct
import zlib

import numpy as np
import pytest


def png_bytes(rgb):
    """An 8-bit RGB PNG of the (height, width, 3) uint8 array."""
    h, w, _ = rgb.shape
    raw = b"".join(b"\0" + rgb[i].tobytes() for i in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


@pytest.fixture
def png():
    return png_bytes


@pytest.fixture
def picture():
    """A (height, width, 3) RGB picture with distinct channels and a file maker for it."""
    def make(path, h=4, w=5):
        rgb = np.random.default_rng(7).integers(0, 256, (h, w, 3), dtype=np.uint8)
        path.write_bytes(png_bytes(rgb))
        return rgb
    return make


@pytest.fixture
def sv():
    import vexo.api.source_verify as mod
    return mod


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path
