#!/usr/bin/python3
"""Reads a server package (JSON text) with Python's own JSON reader and its
frames with Pillow, as a liveness server would: prints the number of frames,
then one line per frame with its image format, width, height and tags, and the
value of "timeout". Exit status 1 when the package or a frame cannot be read."""
import base64
import io
import json
import sys

from PIL import Image

try:
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)["video"]["workflow_data"]
    print(len(data["frames"]))
    for frame in data["frames"]:
        image = Image.open(io.BytesIO(base64.b64decode(frame["data"], validate=True)))
        image.load()
        print(image.format, image.width, image.height, ",".join(frame["tags"]))
    print("timeout", data["timeout"])
except Exception as error:  # noqa: BLE001 - any failure to read is the answer
    print("unreadable:", error)
    sys.exit(1)
