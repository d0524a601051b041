#!/usr/bin/python3
"""Palette images made and read by Pillow, the peer of the palette tests.

  make FORMAT PALETTE OUT   a 64 x 48 palette picture of random indices written by
                            Pillow as FORMAT (tiff, bmp, png, tga); PALETTE is
                            identity-grey (entry i = i), scrambled-grey (entry i =
                            7i mod 256) or colour
  read IN OUT MODE          Pillow's reading of IN converted to MODE (L or RGB),
                            written as a binary PGM or PPM
"""
import random
import sys

from PIL import Image


def palette(kind):
    if kind == "identity-grey":
        return [v for i in range(256) for v in (i, i, i)]
    if kind == "scrambled-grey":
        return [v for i in range(256) for v in ((7 * i) % 256,) * 3]
    if kind == "colour":
        return [v for i in range(256) for v in (i, (i * 7) % 256, 255 - i)]
    sys.exit("unknown palette " + kind)


def make(fmt, kind, out):
    rng = random.Random(68)
    im = Image.new("P", (64, 48))
    im.putpalette(palette(kind))
    im.putdata([rng.randrange(256) for _ in range(64 * 48)])
    im.save(out, format=fmt.upper() if fmt != "tga" else "TGA")


def read(path, out, mode):
    with Image.open(path) as im:
        im.convert(mode).save(out, format="PPM")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "read" and sys.argv[4] in ("L", "RGB"):
        read(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
