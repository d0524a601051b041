#!/usr/bin/python3
"""Independent colour reference of the JPEG 2000 input tests (Little CMS through
PIL's ImageCms).

  profile OUT [KIND]          a version 2 RGB matrix/TRC input profile; KIND:
                              srgb (the default) sRGB primaries adapted to D50,
                              gamma 2.2 curves; wide ProPhoto primaries, gamma
                              1.8; d65 sRGB primaries left unadapted (summing to
                              D65), gamma 2.2; and colorants no colour space has,
                              with gamma 1.8 curves: scanner (0, 0, 0), (-0.5, 0, 0)
                              and (0, 0, 0), scanner_min the same with -32768,
                              negative_y sRGB with a blue of luminance -0.3 (the
                              sum still D50), far_white sRGB's doubled; wrong_type
                              sRGB's held in tags of type 'sf32' instead of 'XYZ '
  transform PROFILE IN W H OUT  interleaved 8-bit RGB samples IN of W x H pixels
                              from PROFILE to sRGB, written as three planes
"""
import io
import struct
import sys

from PIL import Image, ImageCms


def s15(v):
    return struct.pack(">i", int(round(v * 65536)))


def xyz(x, y, z):
    return b"XYZ " + b"\0" * 4 + s15(x) + s15(y) + s15(z)


def curv_gamma(g):
    return b"curv" + b"\0" * 4 + struct.pack(">I", 1) + struct.pack(">H", int(round(g * 256))) + b"\0\0"


def desc(text):
    t = text.encode() + b"\0"
    body = b"desc" + b"\0" * 4 + struct.pack(">I", len(t)) + t
    body += b"\0" * 8 + b"\0" * 3 + b"\0" * 67  # no Unicode, no ScriptCode
    return body


SRGB = [(0.4361, 0.2225, 0.0139), (0.3851, 0.7169, 0.0971), (0.1431, 0.0606, 0.7141)]
KINDS = {
    # kind: colorants, gamma, device class
    "srgb": (SRGB, 2.2, b"mntr"),
    "wide": ([(0.7977, 0.2880, 0.0), (0.1352, 0.7119, 0.0), (0.0313, 0.0001, 0.8249)], 1.8, b"scnr"),
    "d65": ([(0.4124, 0.2126, 0.0193), (0.3576, 0.7152, 0.1192), (0.1805, 0.0722, 0.9505)], 2.2, b"mntr"),
    "scanner": ([(0, 0, 0), (-0.5, 0, 0), (0, 0, 0)], 1.8, b"scnr"),
    "scanner_min": ([(0, 0, 0), (-32768, 0, 0), (0, 0, 0)], 1.8, b"scnr"),
    "negative_y": ([SRGB[0], (0.3851, 1.0775, 0.0971), (0.1431, -0.3, 0.7141)], 1.8, b"scnr"),
    "far_white": ([tuple(2 * v for v in c) for c in SRGB], 1.8, b"scnr"),
    "wrong_type": (SRGB, 1.8, b"scnr"),
}


def profile(kind="srgb"):
    colorants, gamma, device_class = KINDS[kind]
    colorant = [xyz(*c) for c in colorants]
    if kind == "wrong_type":
        colorant = [b"sf32" + c[4:] for c in colorant]
    tags = [
        (b"desc", desc("test " + kind)),
        (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
        (b"rXYZ", colorant[0]),
        (b"gXYZ", colorant[1]),
        (b"bXYZ", colorant[2]),
        (b"rTRC", curv_gamma(gamma)),
        (b"gTRC", curv_gamma(gamma)),
        (b"bTRC", curv_gamma(gamma)),
    ]
    table_size = 4 + 12 * len(tags)
    offset = 128 + table_size
    table, data = b"", b""
    for sig, body in tags:
        while (offset + len(data)) % 4:
            data += b"\0"
        table += sig + struct.pack(">II", offset + len(data), len(body))
        data += body
    size = 128 + table_size + len(data)
    header = struct.pack(">I", size) + b"lcms" + struct.pack(">I", 0x02100000) + device_class + b"RGB " + b"XYZ "
    header += b"\0" * 12 + b"acsp" + b"APPL" + b"\0" * 4 + b"\0" * 4 + b"\0" * 4 + b"\0" * 8 + struct.pack(">I", 0)
    header += s15(0.9642) + s15(1.0) + s15(0.8249) + b"\0" * 4
    header += b"\0" * (128 - len(header))
    return header + struct.pack(">I", len(tags)) + table + data


def main(argv):
    if argv[1] == "profile":
        open(argv[2], "wb").write(profile(*argv[3:4]))
    elif argv[1] == "transform":
        src = ImageCms.ImageCmsProfile(io.BytesIO(open(argv[2], "rb").read()))
        w, h = int(argv[4]), int(argv[5])
        img = Image.frombytes("RGB", (w, h), open(argv[3], "rb").read())
        out = ImageCms.profileToProfile(img, src, ImageCms.createProfile("sRGB"), outputMode="RGB")
        with open(argv[6], "wb") as f:
            for band in out.split():
                f.write(band.tobytes())
    else:
        raise SystemExit("unknown command")


if __name__ == "__main__":
    main(sys.argv)
