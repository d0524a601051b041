#!/usr/bin/python3
"""Seeds of unusual and damaged JPEG 2000 structure, made from opj_compress output.

    fuzz/j2k_structure_seeds.py <codestream dir> [<jp2 dir>]

Codestreams (.j2k): tile-parts past the count their tile announces, a tile-part
index past the count, a repeated index, tile-parts longer and shorter than their
data, a missing first tile-part, no tile-part at all (with and without EOC), a POC in the second
tile-part of a tile, a tile-part COD with more layers than coded, Rsiz 3 (digital
cinema 2K), code-blocks with more passes than their bit-planes allow. JP2 files
(.jp2, when a second directory is given): a palette with its mapping, channel
definitions, and the damaged forms of each (no ihdr, a palette of 0 entries,
cmap entries past the image's components or the palette's columns, incomplete
or out-of-range channel definitions).
"""
import os
import struct
import subprocess
import sys
import tempfile

PHOTO = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
SOT, SOD, SOC, EOC, COD, QCD, POC = 0xFF90, 0xFF93, 0xFF4F, 0xFFD9, 0xFF52, 0xFF5C, 0xFF5F


def take_apart(cs):
    """Main header segments (without SOC) and tile-parts (dicts)."""
    main, parts, i = [], [], 2
    while struct.unpack(">H", cs[i:i + 2])[0] != SOT:
        n = 2 + struct.unpack(">H", cs[i + 2:i + 4])[0]
        main.append(cs[i:i + n])
        i += n
    while i + 12 <= len(cs) and struct.unpack(">H", cs[i:i + 2])[0] == SOT:
        tile, psot, part, count = struct.unpack(">HIBB", cs[i + 4:i + 12])
        end = i + psot if psot else len(cs) - 2
        j, header = i + 12, []
        while struct.unpack(">H", cs[j:j + 2])[0] != SOD:
            n = 2 + struct.unpack(">H", cs[j + 2:j + 4])[0]
            header.append(cs[j:j + n])
            j += n
        parts.append(dict(tile=tile, part=part, parts=count, header=header, data=cs[j + 2:end], psot=0))
        i = end
    return main, parts


def put_together(main, parts, eoc=True):
    out = bytearray(struct.pack(">H", SOC))
    for s in main:
        out += s
    for t in parts:
        body = b"".join(t["header"]) + struct.pack(">H", SOD) + t["data"]
        out += struct.pack(">HHHIBB", SOT, 10, t["tile"], 12 + len(body) + t["psot"], t["part"], t["parts"]) + body
    return bytes(out + (struct.pack(">H", EOC) if eoc else b""))


def segment(marker, body):
    return struct.pack(">HH", marker, len(body) + 2) + body


def opj(work, source, options, name="out.j2k"):
    out = os.path.join(work, name)
    subprocess.run(["opj_compress", "-i", source, "-o", out] + options.split(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def codestreams(work, rgb, grey, grey12):
    seeds = {}
    base = opj(work, rgb, "-n 3 -TP R")
    variants = {
        "tnsot_one_short": lambda m, p: [t.update(parts=2) for t in p],
        "tile_part_index_past_count": lambda m, p: p[2].update(part=5),
        "tile_part_index_repeated": lambda m, p: p[2].update(part=1),
        "tile_part_longer_than_data": lambda m, p: p[2].update(psot=40),
        "tile_part_shorter_than_packets": lambda m, p: p[0].update(psot=-3),
        "no_first_tile_part": lambda m, p: p.pop(0),
        "no_tile_part": lambda m, p: p.clear(),
    }
    for name, damage in variants.items():
        main, parts = take_apart(base)
        damage(main, parts)
        seeds[name] = put_together(main, parts)
        if name.startswith("no_"):
            seeds[name + "_without_eoc"] = put_together(main, parts, False)

    # A POC in each of the two tile-parts of a tile: PCRL over layer 0, then RLCP.
    main, parts = take_apart(opj(work, rgb, "-n 3 -r 20,4 -SOP"))
    data = parts[0]["data"]
    starts = [i for i in range(len(data) - 5) if data[i:i + 4] == b"\xff\x91\x00\x04"]
    packets = [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]
    order = [(0, r, k) for k in range(3) for r in range(3)], [(1, r, k) for r in range(3) for k in range(3)]
    sequence, pieces = 0, []
    for group in order:
        piece = b""
        for l, r, k in group:
            p = bytearray(packets[l * 9 + r * 3 + k])
            p[4:6] = struct.pack(">H", sequence)
            sequence += 1
            piece += p
        pieces.append(piece)
    first = dict(tile=0, part=0, parts=2, header=[segment(POC, bytes([0, 0, 0, 1, 3, 3, 3]))], data=pieces[0], psot=0)
    second = dict(tile=0, part=1, parts=2, header=[segment(POC, bytes([0, 0, 0, 2, 3, 3, 1]))], data=pieces[1],
                  psot=0)
    seeds["poc_in_second_tile_part"] = put_together(main, [first, second])

    # A tile-part COD declaring 4 layers where 2 are coded.
    main, parts = take_apart(opj(work, rgb, "-t 24,20 -n 3 -r 40,20 -SOP"))
    cod = bytearray(next(s for s in main if s[:2] == b"\xff\x52"))
    cod[6:8] = struct.pack(">H", 4)
    parts[0]["header"].append(bytes(cod))
    seeds["tile_part_cod_more_layers"] = put_together(main, parts)

    cinema = bytearray(opj(work, rgb, "-n 3 -I -r 8"))
    cinema[6:8] = struct.pack(">H", 3)  # SOC, SIZ, Lsiz, Rsiz
    seeds["rsiz_cinema_2k"] = bytes(cinema)

    # One guard bit fewer in the QCD than the encoder used: more passes than 3 N - 2.
    for modes in ("", "-M 4", "-M 63"):
        main, parts = take_apart(opj(work, grey12, "-n 3 " + modes))
        main = [bytes([s[0], s[1], s[2], s[3], (s[4] & 0x1F) | 0x20]) + s[5:] if s[:2] == b"\xff\x5c" else s
                for s in main]
        seeds["extra_passes" + modes.replace(" ", "").replace("-", "_")] = put_together(main, parts)
    return seeds


def box(kind, contents):
    return struct.pack(">I", 8 + len(contents)) + kind + contents


def jp2_files(work, rgb, grey):
    g, c = opj(work, grey, "-n 3", "g.j2k"), opj(work, rgb, "-n 3", "c.j2k")

    def jp2(cs, n, header_boxes, ihdr=True):
        head = struct.pack(">IIHBBBB", 40, 48, n, 7, 7, 0, 0)
        colr = bytes([1, 0, 0]) + struct.pack(">I", 16 if n >= 3 else 17)
        header = (box(b"ihdr", head) if ihdr else b"") + box(b"colr", colr) + header_boxes
        return (box(b"jP  ", bytes([13, 10, 0x87, 10])) + box(b"ftyp", b"jp2 \0\0\0\0jp2 ") + box(b"jp2h", header) +
                box(b"jp2c", cs))

    def palette(entries):
        return struct.pack(">HB", entries, 3) + bytes([7] * 3) + bytes(
            (e * (k + 1) + 40 * k) & 0xFF for e in range(entries) for k in range(3))

    def cmap(entries):
        return box(b"cmap", b"".join(struct.pack(">HBB", *e) for e in entries))

    def cdef(entries):
        return box(b"cdef", struct.pack(">H", len(entries)) + b"".join(struct.pack(">HHH", *e) for e in entries))

    pclr, mapping = box(b"pclr", palette(256)), cmap([(0, 1, 0), (0, 1, 1), (0, 1, 2)])
    return {
        "palette": jp2(g, 1, pclr + mapping),
        "channel_definitions": jp2(c, 3, cdef([(0, 0, 1), (1, 0, 2), (2, 0, 3)])),
        "no_ihdr": jp2(c, 3, b"", False),
        "palette_of_0_entries": jp2(g, 1, box(b"pclr", palette(0)) + mapping),
        "cmap_component_past_image": jp2(g, 1, pclr + cmap([(0, 1, 0), (1, 1, 1), (0, 1, 2)])),
        "cmap_column_past_palette": jp2(g, 1, pclr + cmap([(0, 1, 0), (0, 1, 1), (0, 1, 3)])),
        "cdef_incomplete": jp2(c, 3, cdef([(0, 0, 1), (1, 0, 2)])),
        "cdef_channel_past_image": jp2(c, 3, cdef([(0, 0, 1), (1, 0, 2), (5, 0, 3)])),
    }


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    work = tempfile.mkdtemp(prefix="j2k_structure_")
    try:
        rgb, grey, grey12 = (os.path.join(work, n) for n in ("a.ppm", "a.pgm", "g12.pgm"))
        subprocess.run(["convert", PHOTO, "-resize", "48x40!", rgb], check=True)
        subprocess.run(["convert", rgb, "-colorspace", "Gray", grey], check=True)
        subprocess.run(["convert", PHOTO, "-resize", "64x48!", "-colorspace", "Gray", "-depth", "12", grey12],
                       check=True)
        os.makedirs(sys.argv[1], exist_ok=True)
        for name, data in sorted(codestreams(work, rgb, grey, grey12).items()):
            with open(os.path.join(sys.argv[1], "structure_" + name + ".j2k"), "wb") as f:
                f.write(data)
        if len(sys.argv) == 3:
            os.makedirs(sys.argv[2], exist_ok=True)
            for name, data in sorted(jp2_files(work, rgb, grey).items()):
                with open(os.path.join(sys.argv[2], "structure_" + name + ".jp2"), "wb") as f:
                    f.write(data)
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
