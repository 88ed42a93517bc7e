"""Image files with known pixels, written without any imaging library: PNG through zlib,
and a baseline grey JPEG whose 8x8 blocks are each one constant value (DC coefficients
only, quantiser 1), which every decoder reproduces exactly."""
import struct
import zlib

import numpy as np


def write_png(path, pixels):
    """pixels: uint8 (h, w) grey, (h, w, 3) RGB or (h, w, 4) RGBA."""
    pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
    h, w = pixels.shape[:2]
    colour_type = 0 if pixels.ndim == 2 else {3: 2, 4: 6}[pixels.shape[2]]
    raw = b"".join(b"\x00" + row.tobytes() for row in pixels.reshape(h, -1))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour_type, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw)))
        f.write(chunk(b"IEND", b""))


# The standard luminance DC table; the AC table holds only the end-of-block symbol.
_DC_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
_DC_VALS = list(range(12))


def _codes(bits, vals):
    codes, code, k = {}, 0, 0
    for length, count in enumerate(bits, start=1):
        for _ in range(count):
            codes[vals[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def write_grey_jpeg(path, blocks):
    """blocks: uint8 (bh, bw); the image is (8 bh, 8 bw), each 8x8 block one value."""
    blocks = np.asarray(blocks, dtype=np.int64)
    bh, bw = blocks.shape
    dc_codes = _codes(_DC_BITS, _DC_VALS)
    bits = []

    def put(value, length):
        bits.extend((value >> (length - 1 - i)) & 1 for i in range(length))

    prev = 0
    for v in blocks.reshape(-1):
        dc = 8 * (int(v) - 128)
        diff, prev = dc - prev, dc
        size = abs(diff).bit_length()
        put(*dc_codes[size])
        if size:
            put(diff if diff > 0 else diff + (1 << size) - 1, size)
        put(0, 1)  # end of block
    bits.extend([1] * (-len(bits) % 8))
    scan = bytearray()
    for i in range(0, len(bits), 8):
        byte = int("".join(map(str, bits[i:i + 8])), 2)
        scan.append(byte)
        if byte == 0xFF:
            scan.append(0)

    def segment(marker, payload):
        return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload

    out = b"\xff\xd8"
    out += segment(0xDB, b"\x00" + b"\x01" * 64)
    out += segment(0xC0, struct.pack(">BHHB", 8, 8 * bh, 8 * bw, 1) + b"\x01\x11\x00")
    out += segment(0xC4, b"\x00" + bytes(_DC_BITS) + bytes(_DC_VALS))
    out += segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00")
    out += segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + bytes(scan) + b"\xff\xd9"
    with open(path, "wb") as f:
        f.write(out)


def half_size(pixels):
    """A 2x bilinear downscale: each output pixel is its 2x2 block's mean, rounded half up."""
    p = pixels.astype(np.int64)
    s = p[0::2, 0::2] + p[1::2, 0::2] + p[0::2, 1::2] + p[1::2, 1::2]
    return ((s + 2) // 4).astype(np.uint8)


def rgb_to_grey(rgb):
    """The fixed-point luminance of 8-bit images (0.299, 0.587, 0.114 in 15 bits)."""
    p = rgb.astype(np.int64)
    return ((p[..., 0] * 9798 + p[..., 1] * 19235 + p[..., 2] * 3735 + (1 << 14)) >> 15).astype(np.uint8)


def declared_only(kind, width, height):
    """The bytes of a PNG, JPEG or BMP whose header declares `width` x `height` pixels,
    with (almost) no pixel data behind it: what a decompression bomb looks like up front."""
    if kind == "png":
        ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr +
                struct.pack(">I", zlib.crc32(b"IHDR" + ihdr)) + struct.pack(">I", 8) + b"IDAT" + zlib.compress(b"\0" * 64)[:8])
    if kind == "jpeg":
        # An application segment holding a small thumbnail's header comes first: its size is
        # not the image's.
        thumb = b"\xff\xd8\xff\xc0" + struct.pack(">HBHHB", 11, 8, 2, 2, 1) + b"\x01\x11\x00"
        app = b"\xff\xe1" + struct.pack(">H", len(thumb) + 2) + thumb
        sof = b"\xff\xc2" + struct.pack(">HBHHB", 17, 8, height, width, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00"
        return b"\xff\xd8" + app + b"\x00\x17" + sof + b"\xff\xda\x00\x02"
    if kind == "bmp":
        return b"BM" + struct.pack("<IHHI", 54, 0, 0, 54) + struct.pack("<IiiHHI", 40, width, -height, 1, 24, 0)
    if kind == "os2-bmp":
        return b"BM" + struct.pack("<IHHI", 26, 0, 0, 26) + struct.pack("<IHHHH", 12, width, height, 1, 24)
    raise ValueError(kind)
