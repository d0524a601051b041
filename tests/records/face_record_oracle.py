#!/usr/bin/python3
"""Reads a face record with nothing but struct, written from the layouts of
ISO/IEC 19794-5:2005 / INCITS 385-2004 and ISO/IEC 19794-5:2011, and prints its
field values as JSON (masks as integers, images as length and SHA-256)."""
import hashlib
import json
import struct
import sys


def image(data):
    return {"length": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def fac2005(buf):
    fmt, ver, length, count = struct.unpack_from(">4s4sIH", buf, 0)
    assert length == len(buf), "record length"
    pos, blocks = 14, []
    for _ in range(count):
        (blen, npoints, gender, eye, hair, m0, m1, m2, expression, yaw, pitch, roll,
         uyaw, upitch, uroll) = struct.unpack_from(">IHBBB3BH3B3B", buf, pos)
        points = [dict(zip(("type", "code", "x", "y", "reserved"),
                           struct.unpack_from(">BBHHH", buf, pos + 20 + 8 * i)))
                  for i in range(npoints)]
        ip = pos + 20 + 8 * npoints
        info = dict(zip(("faceImageType", "imageDataType", "width", "height", "imageColorSpace",
                         "sourceType", "deviceType", "quality"),
                        struct.unpack_from(">BBHHBBHH", buf, ip)))
        blocks.append({"gender": gender, "eyeColor": eye, "hairColor": hair,
                       "mask": (m0 << 16) | (m1 << 8) | m2, "expression": expression,
                       "pose": [yaw, pitch, roll], "uncertainty": [uyaw, upitch, uroll],
                       "points": points, "info": info, "image": image(buf[ip + 12:pos + blen])})
        pos += blen
    assert pos == len(buf), "trailing bytes"
    return {"format": fmt.decode("latin1"), "version": ver.decode("latin1"), "blocks": blocks}


def fac2011(buf):
    fmt, ver, length, count, cert, temporal = struct.unpack_from(">4s4sIHBH", buf, 0)
    assert length == len(buf), "record length"
    pos, reps = 17, []
    for _ in range(count):
        fields = struct.unpack_from(">IHBBBBBHBHHB", buf, pos)
        rlen, nquality = fields[0], fields[11]
        rep = dict(zip(("year", "month", "day", "hour", "minute", "second", "millisecond",
                        "tech", "vendor", "type"), fields[1:11]))
        p = pos + 19
        rep["quality"] = [struct.unpack_from(">BHH", buf, p + 5 * i) for i in range(nquality)]
        p += 5 * nquality
        (nland, gender, eye, hair, height, pm0, pm1, pm2, em0, em1,
         yaw, pitch, roll, uyaw, upitch, uroll) = struct.unpack_from(">HBBBB3B2B3B3B", buf, p)
        rep.update({"gender": gender, "eyeColor": eye, "hairColor": hair, "subjectHeight": height,
                    "propertyMask": (pm0 << 16) | (pm1 << 8) | pm2, "expressionMask": (em0 << 8) | em1,
                    "pose": [yaw, pitch, roll], "uncertainty": [uyaw, upitch, uroll]})
        p += 17
        rep["landmarks"] = [struct.unpack_from(">BBHHH", buf, p + 8 * i) for i in range(nland)]
        p += 8 * nland
        (fit, idt, width, height, ssr, pam, xref, ics, ilen) = struct.unpack_from(">BBHHBHBBI", buf, p)
        rep["imageInformation"] = {"faceImageType": fit, "imageDataType": idt, "width": width,
                                   "height": height, "spatialSamplingRateLevel": ssr,
                                   "postAcquisitionMask": pam, "crossReference": xref,
                                   "imageColorSpace": ics}
        p += 15
        rep["image"] = image(buf[p:p + ilen])
        assert p + ilen == pos + rlen, "representation length"
        reps.append(rep)
        pos += rlen
    assert pos == len(buf), "trailing bytes"
    return {"format": fmt.decode("latin1"), "version": ver.decode("latin1"), "certification": cert,
            "temporalSemantics": temporal, "representations": reps}


def main():
    buf = open(sys.argv[1], "rb").read()
    version = buf[4:8]
    print(json.dumps(fac2011(buf) if version == b"030\0" else fac2005(buf)))


if __name__ == "__main__":
    main()
