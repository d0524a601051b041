#!/usr/bin/python3
"""Pillow's reading of an image file, the peer of the reader tests.

  rgb IN OUT     the picture of IN converted to RGB, written as a binary PPM
"""
import sys

from PIL import Image


def main():
    if len(sys.argv) != 4 or sys.argv[1] != "rgb":
        sys.exit(__doc__)
    with Image.open(sys.argv[2]) as im:
        im.convert("RGB").save(sys.argv[3], format="PPM")


if __name__ == "__main__":
    main()
