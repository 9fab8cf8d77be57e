#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ (a few dozen small
inputs each, in the input format the target's harness describes). Run it again after changing a
harness's input format; needs numcodecs (Debian's python3-numcodecs) and node with the lz-string
package tools/setup.sh unpacks into .deps/."""
import hashlib
import json
import pathlib
import shutil
import struct
import subprocess
import zlib

import numpy as np
from numcodecs import LZ4, Blosc, GZip, VLenUTF8, Zlib, Zstd

ROOT = pathlib.Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"


def write(target, inputs):
    d = CORPUS / target
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    for data in inputs:
        if isinstance(data, str):
            data = data.encode()
        (d / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def j(value):
    return json.dumps(value, separators=(",", ":"))


# ---- docread: layer-parameter documents --------------------------------------------------------
write("docread", [j(v) for v in [
    {"xs": [1, 2, 3]},
    {"xs": [0.5, 1e30], "size": 2, "min": None, "scale": "Log"},
    {"xs": [], "ids": [0, 255, 256, 65536, -1, -129, 2147483647]},
    {"xs": [1], "domain": {"low": 0, "high": 1}, "counts": {"a": 1, "b": 65535}},
    {"xs": [1], "triple": [-128, 18446744073709551615, 0.25]},
    {"xs": [1], "points": [[0, 0], [1.5, 2.5]], "color": {"type": "Rgb", "value": [255, 0, 0]}},
    {"xs": [1], "color": ["Values", [0.1, 0.2]]},
    {"xs": [1], "color": {"value": "red", "type": "Named"}},
    {"xs": [1], "color": {"type": {"Named": None}, "value": "x"}},
    [[1, 2], [3], 1.0, None, None, "Symlog", {}, [1, 2, 3], None, ["Rgb", [1, 2, 3]], "label"],
    {"xs": [1, -1, 18446744073709551615]},
    {"xs": [1e39]},
    {"xs": [1], "ids": [4294967296]},
    {"xs": [1], "xs": [2]},
    {"ids": [1]},
    {"xs": "text"},
    {"xs": [1], "scale": "Cubic"},
    {"xs": [1], "triple": [1, 2]},
    {"xs": [1], "points": [[1, 2, 3]]},
    {"xs": [1], "color": []},
    {"xs": [-9223372036854775808, 9223372036854775807]},
    {"xs": [1], "counts": {"a": -1}},
    [[0.1, 0.2, 0.3]],
    [],
    {"xs": [True, False]},
    {"xs": [[1]]},
]])

# ---- lzstring: mode 0 = stored units, 1 = UTF-16 units, 2 = UTF-8 text --------------------------
texts = ["", "a", "hello hello hello", "{\"layers\":[1,2,3]}", "ünïcödé ✓ 𝄞", "ab" * 300,
         "__proto__ __proto__", "\u0000\uffff"]
lz_js = ROOT.parent / ".deps" / "lz-string" / "lz-string.js"
script = ("const L=require(process.argv[1]);const t=JSON.parse(require('fs').readFileSync(0,'utf8'));"
          "console.log(JSON.stringify(t.map(s=>{const c=L.compress(s);const u=[];"
          "for(let i=0;i<c.length;i++)u.push(c.charCodeAt(i));return u;})))")
units = json.loads(subprocess.run(["node", "-e", script, str(lz_js)], input=json.dumps(texts),
                                  capture_output=True, text=True, check=True).stdout)
lz = [b"\x00" + b"".join(struct.pack(">H", u) for u in us) for us in units]
lz += [b"\x00" + bytes(b) for b in ([0, 0], [0xff, 0xff, 0xff], [0x40, 0x00], [0x10, 0x20, 0x30, 0x40])]
lz += [b"\x01" + t.encode("utf-16-be", "surrogatepass") for t in texts]
lz += [b"\x01\xd8\x00\x00\x41", b"\x01\xdc\x00\xd8\x00"]
lz += [b"\x02" + t.encode("utf-8", "surrogatepass") for t in texts]
lz += [b"\x02\xc0\x80", b"\x02\xed\xa0\x80", b"\x02\xf4\x90\x80\x80", b"\x02\xe2\x82"]
write("lzstring", lz)

# ---- arcbezier: flags (1 large arc, 2 sweep, 4 small integers) then the numbers ---------------
def arc(flags, *values):
    if flags & 4:
        return bytes([flags]) + b"".join(struct.pack("<h", int(v * 16)) for v in values)
    return bytes([flags]) + b"".join(struct.pack("<d", v) for v in values)


write("arcbezier", [
    arc(6, 0, 0, 1, 1, 0, 2, 0), arc(4, 0, 0, 1, 1, 0, 2, 0), arc(7, 0, 0, 2, 2, 0, 2, 0),
    arc(5, 0, 0, 3, 1, 30, 2, 1), arc(6, 0, 0, -3, -1, 30, 2, 1), arc(2, 0, 0, 1e-5, 1, 0, 1, 0),
    arc(2, 1, 1, 5, 5, 0, 1, 1), arc(2, 0, 0, 2e-5, 2e-5, 0, 1e35, 0), arc(2, 0, 0, 1e-4, 1e-4, 0, 1e6, 0),
    arc(2, 0, 0, 1, 1, float("nan"), 1, 0), arc(2, 0, 0, 1, 1, 0, float("inf"), 0),
    arc(3, 0, 0, 1, 1, 4.1e13, 2, 0), arc(1, 0, 0, 1e300, 1e300, 45, 1e300, -1e300),
    arc(6, -100, 50, 30, 70, 90, 100, -50), arc(2, 0, 0, 5e-324, 1, 0, 1, 1),
]) 

# ---- earclip: mode byte (1 = raw floats) then the ring ------------------------------------------
def ring8(points):
    return b"\x00" + b"".join(struct.pack("<bb", x, y) for x, y in points)


def ringf(points):
    return b"\x01" + b"".join(struct.pack("<ff", x, y) for x, y in points)


comb = [(0, 0), (100, 0)] + [p for k in range(4, -1, -1) for p in ((20 * k + 20, 50), (20 * k + 10, 10))] + [(0, 50)]
star = [(int(60 * (1 if k % 2 else 0.4) * np.cos(k * np.pi / 6)), int(60 * (1 if k % 2 else 0.4) * np.sin(k * np.pi / 6)))
        for k in range(12)]
write("earclip", [
    ring8([(0, 0), (10, 0), (10, 10), (0, 10)]), ring8([(0, 0), (0, 10), (10, 10), (10, 0)]),
    ring8([(0, 0), (20, 0), (20, 10), (10, 10), (10, 20), (0, 20)]), ring8(comb), ring8(star),
    ring8([(0, 0), (5, 0), (10, 0), (10, 0), (10, 10), (0, 10), (0, 5)]),
    ring8([(0, 0), (20, 20), (20, 0), (0, 20), (-10, 10)]), ring8([(0, 0), (1, 1), (2, 2)]),
    ring8([(39, 116), (0, 0), (-42, 0), (96, -3), (115, 0)]),
    ring8([(-128, -128), (127, -128), (127, 127), (-128, 127), (0, 0)]),
    ringf([(0, 0), (1, 0), (float("nan"), 1)]), ringf([(0, 0), (1e38, 0), (0, 1e38)]),
    ringf([(0, 0), (1e-30, 0), (0, 1e-30), (1e-31, 1e-31)]),
])

# ---- zarr_array: first byte 1 for v2 (.zarray) or 0 for v3 (zarr.json), metadata, NUL, chunk ---
def v2(shape, chunks, dtype, compressor, data, fill=0, order="C", filters=None):
    meta = {"zarr_format": 2, "shape": shape, "chunks": chunks, "dtype": dtype, "compressor":
            compressor.get_config() if compressor else None, "fill_value": fill, "order": order,
            "filters": filters}
    raw = data if isinstance(data, bytes) else data.tobytes(order=order)
    return b"\x01" + j(meta).encode() + b"\x00" + (compressor.encode(raw) if compressor else raw)


def v3(shape, chunks, dtype, codecs, chunk, fill=0, extra=None):
    meta = {"zarr_format": 3, "node_type": "array", "shape": shape, "data_type": dtype,
            "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": chunks}},
            "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}},
            "fill_value": fill, "codecs": codecs}
    meta.update(extra or {})
    return b"\x00" + j(meta).encode() + (b"" if chunk is None else b"\x00" + chunk)


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


a16 = np.arange(16, dtype="<i4").reshape(4, 4)
f8 = np.linspace(-1, 1, 12, dtype="<f8").reshape(3, 4)
little = {"name": "bytes", "configuration": {"endian": "little"}}
# A 4x4 shard of 2x2 inner chunks (raw little-endian int32), index of (offset, length) pairs at the end.
inner = [a16[r:r + 2, c:c + 2].tobytes() for r in (0, 2) for c in (0, 2)]
index = b"".join(struct.pack("<QQ", 16 * k, 16) for k in range(4))
index_codecs = [little, {"name": "crc32c"}]
shard = b"".join(inner) + index + struct.pack("<I", crc32c(index))
sharding = {"name": "sharding_indexed", "configuration": {"chunk_shape": [2, 2], "codecs": [little],
                                                          "index_codecs": index_codecs, "index_location": "end"}}
strings = bytes(VLenUTF8().encode(np.array(["a", "", "ünï", "text"], dtype=object)))
write("zarr_array", [
    v2([4, 4], [4, 4], "<i4", None, a16), v2([4, 4], [4, 4], ">i4", None, a16.astype(">i4")),
    v2([4, 4], [4, 4], "<i4", Zlib(1), a16), v2([4, 4], [4, 4], "<i4", GZip(1), a16),
    v2([4, 4], [4, 4], "<i4", Zstd(1), a16), v2([4, 4], [4, 4], "<i4", LZ4(), a16),
    v2([4, 4], [4, 4], "<i4", Blosc("lz4", 5, Blosc.SHUFFLE), a16),
    v2([4, 4], [4, 4], "<i4", Blosc("zstd", 1, Blosc.BITSHUFFLE), a16),
    v2([3, 4], [3, 4], "<f8", Zlib(1), f8, fill="NaN"), v2([4, 4], [4, 4], "<i4", None, a16, order="F"),
    v2([5, 3], [4, 4], "|u1", None, np.arange(16, dtype="u1")), v2([2], [2], "<f2", None, np.zeros(2, "<f2"), fill=1.5),
    v2([4], [4], "|O", None, strings, fill="", filters=[{"id": "vlen-utf8"}]),
    v2([4, 4], [4, 4], "<i4", Zlib(1), a16)[:-3],
    v3([4, 4], [4, 4], "int32", [little], a16.tobytes()),
    v3([4, 4], [4, 4], "int32", [{"name": "bytes", "configuration": {"endian": "big"}}], a16.astype(">i4").tobytes()),
    v3([4, 4], [4, 4], "int32", [{"name": "transpose", "configuration": {"order": [1, 0]}}, little],
       a16.T.copy().tobytes()),
    v3([4, 4], [4, 4], "int32", [little, {"name": "gzip", "configuration": {"level": 1}}], GZip(1).encode(a16.tobytes())),
    v3([4, 4], [4, 4], "int32", [little, {"name": "zstd", "configuration": {"level": 1, "checksum": False}}],
       Zstd(1).encode(a16.tobytes())),
    v3([4, 4], [4, 4], "int32", [little, {"name": "blosc", "configuration": {"cname": "lz4", "clevel": 5,
                                                                            "shuffle": "shuffle", "typesize": 4}}],
       Blosc("lz4", 5, Blosc.SHUFFLE).encode(a16.tobytes())),
    v3([4, 4], [4, 4], "int32", [little, {"name": "crc32c"}], a16.tobytes() + struct.pack("<I", crc32c(a16.tobytes()))),
    v3([4, 4], [4, 4], "int32", [sharding], shard),
    v3([4, 4], [4, 4], "int32", [dict(sharding, configuration=dict(sharding["configuration"], index_location="start"))],
       index + struct.pack("<I", crc32c(index)) + b"".join(inner)),
    v3([4], [4], "string", [{"name": "vlen-utf8"}], strings, fill=""),
    v3([3, 4], [3, 4], "float64", [little], f8.tobytes(), fill="Infinity"),
    v3([2], [2], "float16", [little], None, fill="0x3c00"), v3([2], [2], "bool", [little], b"\x01\x00", fill=False),
    v3([2], [2], "complex64", [little], None, fill=[1.0, "NaN"]),
    v3([], [], "uint8", [little], b"\x07", extra={"chunk_key_encoding": {"name": "v2"}}),
    v3([10, 10], [3, 7], "uint16", [little], None, fill=65535),
    v3([4, 4], [4, 4], "int32", [sharding], shard[:-20]),
    # Chunks far larger than the array, stored in a few bytes.
    v2([1], [100000000], "<f8", None, b"abcd"), v2([10], [100000000], "<i4", Zstd(1), a16),
])

# ---- zarr_codec: codec (0 blosc, 1 zstd, 2 lz4, 3 gzip, 4 zlib, 5 crc32c, 6 vlen-utf8, 7 transposed
# big-endian int32), room (for 7: the shape), bytes
raw = bytes(range(256)) * 4


def codec(which, room, data):
    return bytes([which]) + struct.pack("<I", room) + data


write("zarr_codec", [
    codec(0, 1024, Blosc("lz4", 5, Blosc.SHUFFLE).encode(raw)), codec(0, 1024, Blosc("zstd", 9, Blosc.NOSHUFFLE).encode(raw)),
    codec(0, 10, Blosc("blosclz", 5, Blosc.BITSHUFFLE).encode(raw)), codec(0, 1024, Blosc("lz4", 0).encode(raw)),
    codec(1, 1024, Zstd(3).encode(raw)), codec(1, 100, Zstd(3).encode(raw)), codec(1, 2048, Zstd(1).encode(raw) * 2),
    codec(2, 1024, LZ4().encode(raw)), codec(2, 1023, LZ4().encode(raw)),
    codec(3, 1024, GZip(5).encode(raw)), codec(3, 1024, GZip(5).encode(raw)[:-4]),
    codec(4, 1024, Zlib(5).encode(raw)), codec(4, 1025, zlib.compress(raw)),
    codec(5, 1024, raw + struct.pack("<I", crc32c(raw))), codec(5, 1024, raw + b"\0\0\0\0"),
    codec(6, 4, bytes(VLenUTF8().encode(np.array(["a", "bc", "", "ü"], dtype=object)))),
    codec(6, 2, bytes(VLenUTF8().encode(np.array(["a", "bc", "", "ü"], dtype=object)))), codec(6, 1, b"\x01\x00\x00\x00\xff\xff\xff\xff"),
    codec(7, 4 + (3 << 6), np.arange(12, dtype=">i4").reshape(3, 4).T.copy().tobytes()), codec(7, 4 + (3 << 6), b"\0" * 47),
    codec(7, 0, b""),
])

# ---- path_commands: subdivisions byte, then the JSON command list -----------------------------
def path(subdivisions, commands):
    return bytes([subdivisions]) + j(commands).encode()


write("path_commands", [
    path(8, [["move_to", 0, 0], ["line_to", 1, 0], ["line_to", 1, 1], ["close"]]),
    path(4, [{"type": "move_to", "x": 0, "y": 0}, {"type": "cubic_to", "x1": 0, "y1": 1, "x2": 1, "y2": 1, "x": 1, "y": 0}]),
    path(16, [["move_to", 0, 0], ["quadratic_to", 1, 2, 2, 0], ["close"]]),
    path(3, [["move_to", 0, 0], ["arc_to", 1, 1, 0, False, True, 2, 0], ["arc_to", 1, 1, 0, True, False, 0, 0], ["close"]]),
    path(1, [{"type": "arc_to", "rx": 3, "ry": 1, "large_arc": True, "sweep": True, "x": 2, "y": 1}]),
    path(255, [["line_to", 1, 1], ["move_to", 2, 2], ["close"], ["close"], ["line_to", 3, 3]]),
    path(0, [["arc_to", 2e-5, 2e-5, 0, False, True, 1e35, 0]]),
    path(2, [["move_to", 0, 0], ["line_to", 3.4e38, 0], ["line_to", 0, 3.4e38], ["close"]]),
    path(2, [["move_to", 0, 0], ["arc_to", 1, 1, 4.1e13, False, True, 2, 0]]),
    path(5, [["move_to"]]), path(5, [{"type": "wave_to"}]), path(5, [{"x": 1}]), path(5, {"type": "close"}),
    path(5, [["move_to", 1e39, 0]]), path(5, [{"type": "move_to", "x": 0, "y": 0, "type": "close"}]),
    path(7, []),
    # Arcs whose angles are not numbers: from a point, and with a radius, beyond single precision.
    path(3, [["move_to", 8, 0], ["line_to", 1e39, 0], ["arc_to", 1, 1, 0, True, False, 4, 0], ["close"]]),
    path(3, [["move_to", 0, 0], ["arc_to", 1e39, 1, 0, False, True, 1, 0], ["line_to", 1, 1]]),
])

# ---- snippets: documents -----------------------------------------------------------------------
layer = ["ScatterplotLayer", {"x": [1, 2, 3], "y": [0.5, 1e-7, 1e21], "color": None, "label": "a \"b\" \\ c"}]
write("snippets", [j(v) for v in [
    {},
    {"schema_version": None, "format": "Vector", "layers": [layer]},
    {"schema_version": "0.1.18'; rm -rf / #", "plot_id": "</script><!-- x", "layers": [layer, ["T", []]]},
    {"schema_version": "$(id)`x`\n\"", "width": 4294967295, "timeout": 1, "margin_left": -0.0},
    {"plot_id": "\u2028\u2029\u0000\u001f", "device_pixel_ratio": 1e-45, "camera_view": [1, 0, 0, 0, 0, 1]},
    {"layers": [["X", {"": {"class": 1, "def": [True, False, None], "1a": {"a-b": "r#\"#"}}}]]},
    {"stores": [["data", 0, "https://example.com/a b?c=\"d\"&e='f'", {"Authorization": "Bearer x'y", "X": "\n"}],
                ["local", 1, "/tmp/x y"], ["mem", 2, "m"], ["data", 1, "again"]]},
    {"layers": [["L", {"nested": [[[[[[1]]]]]], "big": 18446744073709551615, "neg": -9223372036854775808}]]},
    {"schema_version": "1.0.0", "format": "Raster", "layers": [["L", {"s": "EOF\nJSON\n'\"$HOME"}]]},
    {"layers": [["L", {"`x`": 1, "x y": 2, "TRUE": 3, "if": 4, "...": 5, "_a": 6}]]},
    {"schema_version": "", "plot_id": "", "layers": [["", {}]]},
]])
print("corpus written to", CORPUS)
