#!/usr/bin/python3
"""Packs a serialised dlib shape_predictor into the landmark model file of the
high-accuracy face finder configuration: one zlib stream (RFC 1950).

    pack_landmark_model.py /usr/share/dlib/shape_predictor_68_face_landmarks.dat \
        FaceModelStandardv2.dat

The input comes from Debian's libdlib-data (dlib's 68-point iBUG 300-W model).
The output (about 60 MB) is never committed; the tests make it at build time.
"""
import sys
import zlib


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    packer = zlib.compressobj(6, zlib.DEFLATED, 15)
    with open(sys.argv[1], 'rb') as src, open(sys.argv[2] + '.part', 'wb') as dst:
        while True:
            block = src.read(1 << 20)
            if not block:
                break
            dst.write(packer.compress(block))
        dst.write(packer.flush())
    import os
    os.replace(sys.argv[2] + '.part', sys.argv[2])


if __name__ == '__main__':
    main()
