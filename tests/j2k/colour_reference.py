#!/usr/bin/python3
"""Independent colour reference of the JPEG 2000 input tests (Little CMS through
PIL's ImageCms).

  profile OUT                 a version 2 RGB matrix/TRC input profile: sRGB
                              primaries adapted to D50, gamma 2.2 curves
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


def profile():
    tags = [
        (b"desc", desc("test gamma 2.2")),
        (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
        (b"rXYZ", xyz(0.4361, 0.2225, 0.0139)),
        (b"gXYZ", xyz(0.3851, 0.7169, 0.0971)),
        (b"bXYZ", xyz(0.1431, 0.0606, 0.7141)),
        (b"rTRC", curv_gamma(2.2)),
        (b"gTRC", curv_gamma(2.2)),
        (b"bTRC", curv_gamma(2.2)),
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
    header = struct.pack(">I", size) + b"lcms" + struct.pack(">I", 0x02100000) + b"mntr" + b"RGB " + b"XYZ "
    header += b"\0" * 12 + b"acsp" + b"APPL" + b"\0" * 4 + b"\0" * 4 + b"\0" * 4 + b"\0" * 8 + struct.pack(">I", 0)
    header += s15(0.9642) + s15(1.0) + s15(0.8249) + b"\0" * 4
    header += b"\0" * (128 - len(header))
    return header + struct.pack(">I", len(tags)) + table + data


def main(argv):
    if argv[1] == "profile":
        open(argv[2], "wb").write(profile())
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
