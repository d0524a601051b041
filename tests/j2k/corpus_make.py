#!/usr/bin/python3
"""Writes a corpus of about 200 JPEG 2000 files of many kinds into a folder, for
tests/j2k/corpus_check.py.

    tests/j2k/corpus_make.py <folder> [<corpus_decode binary>]

Nothing is downloaded: the files come from the codestreams inside pydicom's
JPEG 2000 DICOM test files, from opj_compress and grk_compress run over skimage's
photos with sweeps of their options (rates, layers, 0 to 32 decomposition levels,
code-block and precinct sizes, tiles, tile-parts, SOP/EPH, code-block styles,
progressions and POC, subsampling with odd image offsets, with and without the
colour transform, 9/7, cinema 2K, ROI, 1 to 16 bits, signed, 1 to 5 components),
from JP2 boxes written here around such codestreams (palette, channel definitions,
sYCC, ICC), and from damaged forms of them (truncations, flipped bits, patched
marker fields). Given the corpus_decode binary, files made by our own encoder
(up to 32 levels on tiny images) are added. The names say how each file was made; a file that a tool would
not make is left out and listed on stderr.
"""
import io
import os
import random
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
DICOM = "/usr/lib/python3/dist-packages/pydicom/data/test_files"


def photo(name, size=None, mode=None):
    im = Image.open(os.path.join(SKIMAGE, name))
    if mode:
        im = im.convert(mode)
    if size:
        im = im.resize(size, Image.BILINEAR)
    return np.asarray(im)


def write_pnm(path, a, maxval=255):
    a = np.asarray(a)
    magic = b"P5" if a.ndim == 2 else b"P6"
    h, w = a.shape[:2]
    data = a.astype(">u2" if maxval > 255 else "u1").tobytes()
    with open(path, "wb") as f:
        f.write(magic + b"\n%d %d\n%d\n" % (w, h, maxval) + data)


def write_pgx(path, a, bits, signed=False):
    h, w = a.shape
    dt = (">i1" if signed else ">u1") if bits <= 8 else (">i2" if signed else ">u2")
    with open(path, "wb") as f:
        f.write(b"PG ML %s %d %d %d\n" % (b"-" if signed else b"+", bits, w, h) + a.astype(dt).tobytes())


def write_raw(path, planes, bits, signed=False):
    """Planes one after the other, little-endian above 8 bits (opj's .rawl)."""
    dt = ("<i1" if signed else "<u1") if bits <= 8 else ("<i2" if signed else "<u2")
    with open(path, "wb") as f:
        for p in planes:
            f.write(np.asarray(p).astype(dt).tobytes())


class Maker:
    def __init__(self, out):
        self.out = out
        self.work = tempfile.mkdtemp(prefix="j2kcorpus")
        self.made = []
        self.left = []

    def tool(self, name, tool, source, options, ext="j2k"):
        path = os.path.join(self.out, name + "." + ext)
        cmd = [tool, "-i", source, "-o", path] + options
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        if r.returncode != 0 or not os.path.exists(path) or os.path.getsize(path) == 0:
            self.left.append((name, " ".join(cmd[3:]), r.stderr.decode(errors="replace").strip()[-200:]))
            if os.path.exists(path):
                os.remove(path)
            return None
        self.made.append(path)
        return path

    def put(self, name, data):
        path = os.path.join(self.out, name)
        with open(path, "wb") as f:
            f.write(data)
        self.made.append(path)
        return path

    def src(self, name):
        return os.path.join(self.work, name)


# ---- JP2 boxes ----

def box(kind, body):
    return struct.pack(">I4s", 8 + len(body), kind) + body


def jp2(codestream, width, height, comps, bits, signed=False, colr=None, extra=b"", ihdr_bpc=None):
    """A JP2 file around a codestream: colr is (method, enum or profile)."""
    bpc = ihdr_bpc if ihdr_bpc is not None else (bits - 1) | (0x80 if signed else 0)
    ihdr = box(b"ihdr", struct.pack(">IIHBBBB", height, width, comps, bpc, 7, 0, 0))
    if colr is None:
        colr = (1, 17 if comps < 3 else 16)
    if colr[0] == 1:
        colr_box = box(b"colr", struct.pack(">BBBI", 1, 0, 0, colr[1]))
    else:
        colr_box = box(b"colr", struct.pack(">BBB", 2, 0, 0) + colr[1])
    head = box(b"jP  ", b"\r\n\x87\n") + box(b"ftyp", b"jp2 " + struct.pack(">I", 0) + b"jp2 ")
    return head + box(b"jp2h", ihdr + colr_box + extra) + box(b"jp2c", codestream)


def pclr(entries, columns_bits):
    body = struct.pack(">HB", len(entries), len(columns_bits)) + bytes((b - 1) for b in columns_bits)
    for e in entries:
        for v, b in zip(e, columns_bits):
            body += struct.pack(">B" if b <= 8 else ">H", v)
    return box(b"pclr", body)


def cmap(pairs):
    return box(b"cmap", b"".join(struct.pack(">HBB", c, t, p) for c, t, p in pairs))


def cdef(defs):
    return box(b"cdef", struct.pack(">H", len(defs)) + b"".join(struct.pack(">HHH", *d) for d in defs))


def icc_profile():
    """A small display-class RGB profile (matrix/TRC), well formed."""
    def xyz(x, y, z):
        f = lambda v: struct.pack(">i", int(round(v * 65536)))
        return b"XYZ " + b"\0" * 4 + f(x) + f(y) + f(z)
    curv = b"curv" + b"\0" * 4 + struct.pack(">I", 1) + struct.pack(">H", int(2.2 * 256))
    tags = [(b"rXYZ", xyz(0.4361, 0.2225, 0.0139)), (b"gXYZ", xyz(0.3851, 0.7169, 0.0971)),
            (b"bXYZ", xyz(0.1431, 0.0606, 0.7141)), (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
            (b"rTRC", curv), (b"gTRC", curv), (b"bTRC", curv)]
    offset = 128 + 4 + 12 * len(tags)
    table, data = b"", b""
    for sig, body in tags:
        while len(body) % 4:
            body += b"\0"
        table += struct.pack(">4sII", sig, offset + len(data), len(body))
        data += body
    size = offset + len(data)
    header = struct.pack(">I4sI4s4s4s", size, b"none", 0x02100000, b"mntr", b"RGB ", b"XYZ ")
    header += b"\0" * 12 + b"acsp" + b"\0" * 28 + struct.pack(">iii", 63190, 65536, 54061) + b"\0" * 48
    assert len(header) == 128
    return header + struct.pack(">I", len(tags)) + table + data


# ---- codestream surgery ----

def segments(cs):
    """(marker, offset, length incl. marker) of the main header, up to the first SOT."""
    out, i = [], 2
    while i + 4 <= len(cs):
        m = struct.unpack(">H", cs[i:i + 2])[0]
        if m == 0xFF90:
            break
        n = struct.unpack(">H", cs[i + 2:i + 4])[0]
        out.append((m, i, n + 2))
        i += n + 2
    return out, i


def patch(cs, marker, at, fmt, value):
    segs, _ = segments(cs)
    for m, off, n in segs:
        if m == marker:
            b = bytearray(cs)
            struct.pack_into(fmt, b, off + 4 + at, value)
            return bytes(b)
    return None


def first_sot(cs):
    return segments(cs)[1]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    mk = Maker(out)
    rnd = random.Random(40)

    # Sources.
    rgb = photo("astronaut.png", (192, 160))
    write_pnm(mk.src("rgb.ppm"), rgb)
    coffee = photo("coffee.png", (150, 101))
    write_pnm(mk.src("coffee.ppm"), coffee)
    chelsea = photo("chelsea.png", (129, 97))
    write_pnm(mk.src("chelsea.ppm"), chelsea)
    grey = photo("camera.png", (160, 128), "L")
    write_pnm(mk.src("grey.pgm"), grey)
    coins = photo("coins.png", (97, 75), "L")
    write_pnm(mk.src("coins.pgm"), coins)
    grey16 = grey.astype(np.uint32) * 257
    write_pnm(mk.src("grey16.pgm"), grey16, 65535)
    tiny = grey[:3, :5]
    write_pnm(mk.src("tiny.pgm"), tiny)
    one = grey[:1, :1]
    write_pnm(mk.src("one.pgm"), one)
    logo = photo("logo.png", (120, 100), "RGBA")

    opj, grk = "opj_compress", "grk_compress"
    R = mk.src("rgb.ppm")
    G = mk.src("grey.pgm")

    # opj_compress sweeps over an RGB photo.
    sweeps = [
        ("lossless", []), ("r20_10_1", ["-r", "20,10,1"]), ("r80", ["-r", "80"]), ("q30_40_50", ["-q", "30,40,50"]),
        ("I_r10", ["-I", "-r", "10"]), ("I_q45", ["-I", "-q", "45"]), ("I_lossless_rate", ["-I"]),
        ("n1", ["-n", "1"]), ("n2", ["-n", "2"]), ("n8", ["-n", "8"]),
        ("b16x16", ["-b", "16,16"]), ("b4x64", ["-b", "4,64"]), ("b64x4", ["-b", "64,4"]), ("b32x128", ["-b", "32,128"]),
        ("c128_64_32", ["-c", "[128,128],[64,64],[32,32]"]), ("c16", ["-c", "[16,16]", "-b", "8,8"]),
        ("c32x64_I", ["-I", "-c", "[32,64]", "-r", "8"]),
        ("t64", ["-t", "64,64"]), ("t50x37", ["-t", "50,37"]), ("t64_T13", ["-t", "64,64", "-T", "13,7"]),
        ("t32_I", ["-I", "-t", "32,32", "-r", "15"]),
        ("TP_R", ["-TP", "R", "-t", "96,96"]), ("TP_L", ["-TP", "L", "-r", "30,10,1"]), ("TP_C", ["-TP", "C"]),
        ("SOP_EPH", ["-SOP", "-EPH"]), ("SOP_EPH_r", ["-SOP", "-EPH", "-r", "40,10"]),
        ("p_LRCP", ["-p", "LRCP", "-r", "30,10,1"]), ("p_RLCP", ["-p", "RLCP", "-r", "30,10,1"]),
        ("p_RPCL", ["-p", "RPCL", "-c", "[64,64]"]), ("p_PCRL", ["-p", "PCRL", "-c", "[64,64]", "-t", "100,100"]),
        ("p_CPRL", ["-p", "CPRL", "-r", "20,5"]),
        ("POC", ["-POC", "T1=0,0,1,3,2,CPRL/T1=0,0,6,3,3,LRCP", "-r", "20,5,1"]),
        ("POC_t", ["-t", "96,96", "-POC", "T1=0,0,3,1,3,RLCP/T1=3,0,6,1,3,PCRL"]),
        ("mct0", ["-mct", "0"]), ("mct0_I", ["-mct", "0", "-I", "-r", "12"]), ("d11", ["-d", "1,1"]),
        ("d7_13", ["-d", "7,13", "-t", "64,64", "-T", "3,5"]),
        ("roi", ["-ROI", "c=0,U=4", "-r", "20"]), ("roi_I", ["-ROI", "c=1,U=2", "-I", "-r", "10"]),
        ("jpip", ["-jpip"]),
    ]
    for mode in range(1, 64, 7):
        sweeps.append(("M%d" % mode, ["-M", str(mode), "-r", "15,3"]))
    sweeps.append(("M63_lossless", ["-M", "63"]))
    for name, opts in sweeps:
        mk.tool("opj_rgb_" + name, opj, R, opts)
    for name, opts in [("lossless", []), ("I_r10", ["-I", "-r", "10"]), ("t64_SOP", ["-t", "64,64", "-SOP"]),
                       ("palette_base", ["-r", "5"])]:
        mk.tool("opj_rgb_" + name, opj, R, opts, "jp2")
    for name, opts in [("lossless", []), ("I", ["-I", "-q", "40"]), ("n8", ["-n", "8", "-b", "8,8"]),
                       ("t33", ["-t", "33,33", "-p", "RPCL"])]:
        mk.tool("opj_coffee_" + name, opj, mk.src("coffee.ppm"), opts)
        mk.tool("opj_chelsea_" + name, opj, mk.src("chelsea.ppm"), opts, "jp2")
    for name, opts in [("lossless", []), ("I", ["-I", "-r", "10"]), ("n6_c", ["-c", "[32,32],[16,16]"]),
                       ("M_all", ["-M", "63", "-SOP", "-EPH"]), ("d3_5", ["-d", "3,5"])]:
        mk.tool("opj_grey_" + name, opj, G, opts)
        mk.tool("opj_coins_" + name, opj, mk.src("coins.pgm"), opts, "jp2")
    mk.tool("opj_grey16_lossless", opj, mk.src("grey16.pgm"), [])
    mk.tool("opj_grey16_I", opj, mk.src("grey16.pgm"), ["-I", "-r", "20"])

    # Decomposition levels up to 32 (as far as the encoders allow) and tiny images.
    for n in (3, 6, 12, 20, 33):
        mk.tool("opj_grey_n%d" % n, opj, G, ["-n", str(n)])
        mk.tool("grk_grey_n%d" % n, grk, G, ["-n", str(n)])
    for n in (1, 2, 3, 6):
        mk.tool("opj_tiny_n%d" % n, opj, mk.src("tiny.pgm"), ["-n", str(n), "-b", "4,4"])
    mk.tool("opj_one_n1", opj, mk.src("one.pgm"), ["-n", "1", "-b", "4,4"])
    mk.tool("opj_one_n2", opj, mk.src("one.pgm"), ["-n", "2", "-b", "4,4"])

    # Subsampling (raw input, one plane per component at its own size) and odd offsets.
    ycc = np.asarray(Image.fromarray(rgb).convert("YCbCr"))
    h, w = ycc.shape[:2]
    for tag, sub in [("420", (2, 2)), ("422", (2, 1)), ("411", (4, 1)), ("h4v2", (4, 2))]:
        dx, dy = sub
        planes = [ycc[:, :, 0], ycc[::dy, ::dx, 1], ycc[::dy, ::dx, 2]]
        raw = mk.src("ycc%s.rawl" % tag)
        write_raw(raw, planes, 8)
        spec = "%d,%d,3,8,u@1x1:%dx%d:%dx%d" % (w, h, dx, dy, dx, dy)
        mk.tool("opj_ycc%s" % tag, opj, raw, ["-F", spec, "-mct", "0"])
        mk.tool("opj_ycc%s_I" % tag, opj, raw, ["-F", spec, "-mct", "0", "-I", "-r", "10"])
        mk.tool("grk_ycc%s" % tag, grk, raw, ["-F", spec])
    for d in ("1,1", "1,0", "3,1"):
        mk.tool("opj_s2_d%s" % d.replace(",", "_"), opj, R, ["-s", "2,2", "-d", d])
    mk.tool("opj_s3x2_d1_1", opj, R, ["-s", "3,2", "-d", "1,1"])
    two = [grey, grey[::1, ::4]]
    write_raw(mk.src("two_dx4.rawl"), two, 8)
    mk.tool("opj_two_dx4", opj, mk.src("two_dx4.rawl"), ["-F", "160,128,2,8,u@1x1:4x1"])
    mk.tool("opj_two_dx4_d1", opj, mk.src("two_dx4.rawl"), ["-F", "160,128,2,8,u@1x1:4x1", "-d", "1,0"])

    # Bit depths 1 to 16, signed, PGX input.
    for bits in (1, 2, 4, 5, 7, 9, 10, 12, 14, 16):
        a = (grey.astype(np.int64) * ((1 << bits) - 1) // 255)
        for signed in (False, True):
            if signed and bits == 1:
                continue
            v = a - (1 << (bits - 1)) if signed else a
            pgx = mk.src("g%d%s.pgx" % (bits, "s" if signed else "u"))
            write_pgx(pgx, v, bits, signed)
            tag = "%d%s" % (bits, "s" if signed else "u")
            mk.tool("opj_pgx%s" % tag, opj, pgx, [])
            if bits in (5, 12, 16):
                mk.tool("opj_pgx%s_I" % tag, opj, pgx, ["-I", "-r", "8"])
                mk.tool("grk_pgx%s" % tag, grk, pgx, [])

    # 1 to 5 components (raw), 12-bit colour.
    for comps in (2, 4, 5):
        planes = [grey, 255 - grey, grey // 2, grey[::-1], grey[:, ::-1]][:comps]
        raw = mk.src("c%d.rawl" % comps)
        write_raw(raw, planes, 8)
        mk.tool("opj_comp%d" % comps, opj, raw, ["-F", "160,128,%d,8,u" % comps])
        mk.tool("opj_comp%d_I" % comps, opj, raw, ["-F", "160,128,%d,8,u" % comps, "-I", "-r", "10"])
        mk.tool("grk_comp%d" % comps, grk, raw, ["-F", "160,128,%d,8,u" % comps])
    rgb12 = [rgb[:, :, c].astype(np.int64) * 16 for c in range(3)]
    write_raw(mk.src("rgb12.rawl"), rgb12, 12)
    mk.tool("opj_rgb12", opj, mk.src("rgb12.rawl"), ["-F", "192,160,3,12,u"])
    mk.tool("opj_rgb12_I", opj, mk.src("rgb12.rawl"), ["-F", "192,160,3,12,u", "-I", "-q", "50"])
    rgba = [logo[:, :, c] for c in range(4)]
    write_raw(mk.src("rgba.rawl"), rgba, 8)
    mk.tool("opj_rgba", opj, mk.src("rgba.rawl"), ["-F", "120,100,4,8,u"], "jp2")

    # Digital cinema.
    cin = photo("astronaut.png", (2048, 1080))
    write_pnm(mk.src("cinema.ppm"), cin)
    mk.tool("opj_cinema2k", opj, mk.src("cinema.ppm"), ["-cinema2K", "24"])

    # Grok sweeps.
    for name, opts in [("lossless", []), ("I_r20", ["-I", "-r", "20"]), ("q35_45", ["-q", "35,45"]),
                       ("t48_TP_R", ["-t", "48,48", "-u", "R"]), ("b8x32", ["-b", "8,32"]),
                       ("c64", ["-c", "[64,64],[32,32]"]), ("p_CPRL", ["-p", "CPRL"]), ("p_RPCL", ["-p", "RPCL"]),
                       ("M7", ["-M", "7", "-r", "10,1"]), ("SOP_EPH", ["-S", "-E"]), ("plt_tlm", ["-X", "-L"]),
                       ("d5_3", ["-d", "5,3"]), ("mct0", ["-Y", "0"])]:
        mk.tool("grk_rgb_" + name, grk, R, opts)
    for name, opts in [("lossless", []), ("I", ["-I", "-r", "10"])]:
        mk.tool("grk_rgb_" + name, grk, R, opts, "jp2")
        mk.tool("grk_grey_" + name, grk, G, opts, "jp2")

    # JP2 files written here: palette, channel definitions, sYCC, ICC.
    def codestream_of(path):
        with open(path, "rb") as f:
            d = f.read()
        i = d.find(b"jp2c")
        return d[i + 4:] if d[:4] != b"\xffO\xffQ" else d

    idx = (grey // 32).astype(np.uint8)  # 8 indices
    write_pnm(mk.src("index.pgm"), idx)
    icx = mk.tool("opj_index", opj, mk.src("index.pgm"), [])
    if icx:
        cs = codestream_of(icx)
        ent = [(i * 36, 255 - i * 30, (i * 77) % 256) for i in range(8)]
        mk.put("box_palette_rgb.jp2", jp2(cs, 160, 128, 1, 8, extra=pclr(ent, [8, 8, 8]) + cmap([(0, 1, 0), (0, 1, 1), (0, 1, 2)])))
        mk.put("box_palette_12bit.jp2", jp2(cs, 160, 128, 1, 8, extra=pclr([(e[0] * 16, e[1] * 16, e[2] * 16) for e in ent], [12, 12, 12]) + cmap([(0, 1, 0), (0, 1, 1), (0, 1, 2)])))
        mk.put("box_palette_cdef.jp2", jp2(cs, 160, 128, 1, 8, extra=pclr(ent, [8, 8, 8]) + cmap([(0, 1, 0), (0, 1, 1), (0, 1, 2)]) + cdef([(0, 0, 3), (1, 0, 2), (2, 0, 1)])))
        # damaged palettes
        mk.put("bad_palette_zero.jp2", jp2(cs, 160, 128, 1, 8, extra=pclr([], [8, 8, 8]) + cmap([(0, 1, 0), (0, 1, 1), (0, 1, 2)])))
        mk.put("bad_cmap_comp.jp2", jp2(cs, 160, 128, 1, 8, extra=pclr(ent, [8, 8, 8]) + cmap([(3, 1, 0), (0, 1, 1), (0, 1, 2)])))
        mk.put("bad_cmap_column.jp2", jp2(cs, 160, 128, 1, 8, extra=pclr(ent, [8, 8, 8]) + cmap([(0, 1, 0), (0, 1, 5), (0, 1, 2)])))
        mk.put("bad_palette_short.jp2", jp2(cs, 160, 128, 1, 8, extra=pclr(ent[:4], [8, 8, 8]) + cmap([(0, 1, 0), (0, 1, 1), (0, 1, 2)])))
    bgr = rgb[:, :, ::-1].copy()
    write_pnm(mk.src("bgr.ppm"), bgr)
    for mct, tag in (("0", "mct0"), ("1", "mct1")):
        p = mk.tool("opj_bgr_" + tag, opj, mk.src("bgr.ppm"), ["-mct", mct])
        if p:
            cs = codestream_of(p)
            mk.put("box_cdef_bgr_%s.jp2" % tag, jp2(cs, 192, 160, 3, 8, extra=cdef([(0, 0, 3), (1, 0, 2), (2, 0, 1)])))
            mk.put("box_cdef_bgr_%s_shuffled.jp2" % tag, jp2(cs, 192, 160, 3, 8, extra=cdef([(2, 0, 1), (0, 0, 3), (1, 0, 2)])))
            mk.put("bad_cdef_incomplete_%s.jp2" % tag, jp2(cs, 192, 160, 3, 8, extra=cdef([(0, 0, 3), (1, 0, 2)])))
            mk.put("bad_cdef_repeat_%s.jp2" % tag, jp2(cs, 192, 160, 3, 8, extra=cdef([(0, 0, 1), (1, 0, 1), (2, 0, 3)])))
            mk.put("box_no_ihdr_%s.jp2" % tag, jp2(cs, 192, 160, 3, 8)[:0] + box(b"jP  ", b"\r\n\x87\n") + box(b"ftyp", b"jp2 \0\0\0\0jp2 ") + box(b"jp2h", box(b"colr", struct.pack(">BBBI", 1, 0, 0, 16))) + box(b"jp2c", cs))
            mk.put("box_icc_%s.jp2" % tag, jp2(cs, 192, 160, 3, 8, colr=(2, icc_profile())))
            mk.put("box_icc_broken_%s.jp2" % tag, jp2(cs, 192, 160, 3, 8, colr=(2, icc_profile()[:100])))
    rp = mk.src("rgba.rawl")
    p = mk.tool("opj_rgba_cs", opj, rp, ["-F", "120,100,4,8,u"])
    if p:
        cs = codestream_of(p)
        mk.put("box_cdef_opacity.jp2", jp2(cs, 120, 100, 4, 8, extra=cdef([(0, 0, 1), (1, 0, 2), (2, 0, 3), (3, 1, 0)])))
        mk.put("box_cdef_alpha_first.jp2", jp2(cs, 120, 100, 4, 8, extra=cdef([(3, 0, 1), (0, 0, 2), (1, 0, 3), (2, 2, 0)])))
    for tag in ("420", "422"):
        for irr in ("", "_I"):
            p = os.path.join(out, "opj_ycc%s%s.j2k" % (tag, irr))
            if os.path.exists(p):
                cs = codestream_of(p)
                mk.put("box_sycc%s%s.jp2" % (tag, irr), jp2(cs, 192, 160, 3, 8, colr=(1, 18)))
                if not irr:
                    mk.put("box_esycc%s.jp2" % tag, jp2(cs, 192, 160, 3, 8, colr=(1, 24)))
    p = os.path.join(out, "opj_ycc420.j2k")
    if os.path.exists(p):
        pass
    yfull = [ycc[:, :, c] for c in range(3)]
    write_raw(mk.src("ycc444.rawl"), yfull, 8)
    p = mk.tool("opj_ycc444", opj, mk.src("ycc444.rawl"), ["-F", "192,160,3,8,u", "-mct", "0"])
    if p:
        mk.put("box_sycc444.jp2", jp2(codestream_of(p), 192, 160, 3, 8, colr=(1, 18)))

    # Codestreams from DICOM files.
    for name in sorted(os.listdir(DICOM)):
        if not os.path.isfile(os.path.join(DICOM, name)) or (not name.lower().endswith(".dcm") and "." in name):
            continue
        with open(os.path.join(DICOM, name), "rb") as f:
            data = f.read()
        if b"1.2.840.10008.1.2.4.9" not in data[:4096]:
            continue
        at = data.find(b"\xff\x4f\xff\x51")
        n = 0
        while at >= 0 and n < 3:
            end = data.find(b"\xfe\xff\x00\xe0", at)
            end2 = data.find(b"\xfe\xff\xdd\xe0", at)
            ends = [e for e in (end, end2) if e > 0]
            stop = min(ends) if ends else len(data)
            frag = data[at:stop]
            mk.put("dicom_%s_%d.j2k" % (os.path.splitext(name)[0], n), frag)
            n += 1
            at = data.find(b"\xff\x4f\xff\x51", stop)

    # Our own encoder (corpus_decode --encode), when its binary is given.
    if len(sys.argv) > 2:
        ours = os.path.abspath(sys.argv[2])
        write_pnm(mk.src("tiny2.pgm"), grey[:2, :3])
        write_pnm(mk.src("rgb_small.ppm"), rgb[:37, :41])
        for name, source, args in [
            ("grey_53_n5", G, ["72", "1", "5"]), ("grey_97_n5", G, ["72", "0", "5", "1", "12"]),
            ("rgb_53_jp2", R, ["74", "1", "5"]), ("rgb_97_layers", R, ["74", "0", "6", "3", "20"]),
            ("grey16_53", mk.src("grey16.pgm"), ["72", "1", "4"]), ("tiny_53_n32", mk.src("tiny.pgm"), ["72", "1", "32"]),
            ("tiny_97_n32", mk.src("tiny.pgm"), ["72", "0", "32"]), ("one_53_n32", mk.src("one.pgm"), ["72", "1", "32"]),
            ("tiny2_53_n32", mk.src("tiny2.pgm"), ["72", "1", "32"]), ("rgb_small_53_n32", mk.src("rgb_small.ppm"), ["74", "1", "32"]),
            ("rgb_small_97_n7", mk.src("rgb_small.ppm"), ["74", "0", "7"]), ("grey_53_n0", G, ["72", "1", "0"])]:
            ext = "jp2" if args[0] == "74" else "j2k"
            path = os.path.join(out, "ours_%s.%s" % (name, ext))
            r = subprocess.run([ours, "--encode", source, path] + args, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=300)
            if r.returncode == 0 and os.path.exists(path):
                mk.made.append(path)
            else:
                if os.path.exists(path):
                    os.remove(path)  # a refused file output leaves a block of zeros behind
                mk.left.append(("ours_" + name, " ".join(args), r.stderr.decode(errors="replace").strip()))

    # Damaged forms.
    bases = [p for p in mk.made if os.path.basename(p).startswith(("opj_rgb_lossless", "opj_rgb_I_r10", "opj_grey_lossless",
                                                                  "opj_rgb_t64.", "opj_rgb_SOP_EPH.", "opj_ycc420.",
                                                                  "opj_pgx12s.", "opj_comp4.", "box_palette_rgb.",
                                                                  "box_cdef_bgr_mct1.", "ours_rgb_97_layers.",
                                                                  "grk_rgb_plt_tlm."))]
    for p in sorted(set(bases)):
        with open(p, "rb") as f:
            d = f.read()
        stem, ext = os.path.splitext(os.path.basename(p))
        for frac in (0.1, 0.5, 0.97):
            mk.put("bad_trunc%02d_%s%s" % (int(frac * 100), stem, ext), d[: int(len(d) * frac)])
        sot = first_sot(d) if ext == ".j2k" else len(d) // 4
        for k in range(2):
            b = bytearray(d)
            for _ in range(3):
                i = rnd.randrange(sot + 2, len(b))
                b[i] ^= 1 << rnd.randrange(8)
            mk.put("bad_flip%d_%s%s" % (k, stem, ext), bytes(b))
    p = os.path.join(out, "opj_rgb_lossless.j2k")
    with open(p, "rb") as f:
        cs = f.read()
    # SIZ: Rsiz(0) Xsiz(2) Ysiz(6) XOsiz(10) YOsiz(14) XTsiz(18) YTsiz(22) XTOsiz(26) YTOsiz(30) Csiz(34) Ssiz..
    fields = [
        ("siz_huge", 0xFF51, 2, ">I", 65535), ("siz_huge_y", 0xFF51, 6, ">I", 65535),
        ("siz_zero_w", 0xFF51, 2, ">I", 0), ("siz_offset_past", 0xFF51, 10, ">I", 400),
        ("siz_tile_zero", 0xFF51, 18, ">I", 0), ("siz_comp_zero", 0xFF51, 34, ">H", 0),
        ("siz_comp_many", 0xFF51, 34, ">H", 16384), ("siz_depth_39", 0xFF51, 36, ">B", 38),
        ("siz_dx_zero", 0xFF51, 37, ">B", 0), ("siz_dx_big", 0xFF51, 37, ">B", 255),
        ("cod_levels_33", 0xFF52, 5, ">B", 33), ("cod_levels_32", 0xFF52, 5, ">B", 32),
        ("cod_cb_big", 0xFF52, 6, ">B", 9), ("cod_layers_zero", 0xFF52, 2, ">H", 0),
        ("cod_layers_more", 0xFF52, 2, ">H", 7), ("cod_progression_9", 0xFF52, 1, ">B", 9),
        ("cod_transform_7", 0xFF52, 9, ">B", 7), ("qcd_guard_7", 0xFF5C, 0, ">B", 0xE0),
        ("qcd_style_3", 0xFF5C, 0, ">B", 0x43),
    ]
    for name, marker, at, fmt, value in fields:
        b = patch(cs, marker, at, fmt, value)
        if b:
            mk.put("bad_%s.j2k" % name, b)
    s = first_sot(cs)
    for name, at, fmt, value in [("sot_psot_big", 6, ">I", 0x7FFFFFFF), ("sot_psot_small", 6, ">I", 20),
                                 ("sot_tile_past", 4, ">H", 9), ("sot_part_past", 10, ">B", 3),
                                 ("sot_tnsot_zero_part1", 10, ">B", 1)]:
        b = bytearray(cs)
        struct.pack_into(fmt, b, s + at, value)
        mk.put("bad_%s.j2k" % name, bytes(b))
    mk.put("bad_no_eoc.j2k", cs[:-2])
    mk.put("bad_header_only.j2k", cs[:s])
    mk.put("bad_siz_only.j2k", cs[:segments(cs)[0][0][1] + segments(cs)[0][0][2]])
    mk.put("bad_empty.j2k", b"")
    mk.put("bad_soc_only.j2k", cs[:2])

    for name, cmd, err in mk.left:
        print("left out %s (%s): %s" % (name, cmd, err.replace("\n", " | ")), file=sys.stderr)
    print("%d files in %s" % (len(set(mk.made)), out))


if __name__ == "__main__":
    main()
