#!/usr/bin/env bash
# Seeds for jpx_box_fuzz and tiff_reader_fuzz, made from a 40 x 28 crop of
# scikit-image's astronaut photo with netpbm, libtiff's tools and opj_compress.
#   JP2: opj_compress files (grey, colour, with resolution boxes); JPX: a file of
#        every box family the box library knows, put together here.
#   TIFF: strips and tiles, none/LZW/PackBits, predictor, planar, both byte
#        orders, fill order 2, palette, 1-bit and 16-bit samples.
# Usage: fuzz/format_seeds.sh <jpx corpus directory> <tiff corpus directory>
set -euo pipefail
jpx="${1:?jpx corpus directory}"
tif="${2:?tiff corpus directory}"
mkdir -p "$jpx" "$tif"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
pngtopnm /usr/lib/python3/dist-packages/skimage/data/astronaut.png | pamscale -xsize 40 -ysize 28 >"$tmp/a.ppm"
ppmtopgm "$tmp/a.ppm" >"$tmp/a.pgm"
pamthreshold "$tmp/a.pgm" | pamtopnm >"$tmp/a.pbm"
pnmdepth 65535 "$tmp/a.pgm" >"$tmp/a16.pgm"
pnmcolormap 16 "$tmp/a.ppm" >"$tmp/map.ppm" 2>/dev/null
pnmremap -mapfile="$tmp/map.ppm" "$tmp/a.ppm" >"$tmp/a16c.ppm" 2>/dev/null

opj_compress -i "$tmp/a.ppm" -o "$jpx/rgb.jp2" -n 2 >/dev/null
opj_compress -i "$tmp/a.pgm" -o "$jpx/grey.jp2" -n 2 -r 20 >/dev/null
opj_compress -i "$tmp/a.ppm" -o "$tmp/b.j2k" -n 1 -r 40 >/dev/null

# A JPX holding each box family: signature, file type, reader requirements,
# header with ihdr/bpcc/colr (enumerated and ICC)/pclr/cmap/cdef/res, two
# codestreams, composition, compositing layer, association, labels, XML, UUID,
# UUID info and an extended-length box.
python3 - "$tmp/b.j2k" "$jpx/boxes.jpx" <<'PY'
import struct, sys
code = open(sys.argv[1], 'rb').read()
def box(t, p): return struct.pack('>I', 8 + len(p)) + t + p
def xlbox(t, p): return struct.pack('>I', 1) + t + struct.pack('>Q', 16 + len(p)) + p
icc = bytearray(132)
struct.pack_into('>I', icc, 0, 132)
icc[36:40] = b'acsp'
hdr = b''.join([
    box(b'ihdr', struct.pack('>IIHBBBB', 28, 40, 3, 7, 7, 0, 0)),
    box(b'bpcc', bytes([7, 7, 7])),
    box(b'colr', bytes([1, 0, 0]) + struct.pack('>I', 16)),
    box(b'colr', bytes([2, 0, 0]) + bytes(icc)),
    box(b'pclr', struct.pack('>HB', 2, 3) + bytes([7, 7, 7]) + bytes(range(6))),
    box(b'cmap', struct.pack('>HBB', 0, 1, 0) * 3),
    box(b'cdef', struct.pack('>H', 3) + b''.join(struct.pack('>HHH', i, 0, i + 1) for i in range(3))),
    box(b'res ', box(b'resc', struct.pack('>HHHHbb', 30, 1, 30, 1, 2, -1)) +
        box(b'resd', struct.pack('>HHHHbb', 72, 1, 72, 1, 0, 0))),
])
rreq = struct.pack('>B', 1) + bytes([0x80, 0x40]) + struct.pack('>H', 2) + struct.pack('>HB', 5, 0x80) + \
    struct.pack('>HB', 12, 0x40) + struct.pack('>H', 0)
comp = box(b'copt', struct.pack('>IIB', 28, 80, 255)) + \
    box(b'inst', struct.pack('>H', 1) + struct.pack('>HI', 1, 0) + struct.pack('>II', 0, 0) +
        struct.pack('>II', 40, 0))
jplh = box(b'cgrp', box(b'colr', bytes([1, 0, 0]) + struct.pack('>I', 16))) + \
    box(b'creg', struct.pack('>HH', 1, 1) + struct.pack('>HBBBB', 0, 1, 1, 0, 0)) + \
    box(b'opct', bytes([0])) + box(b'lbl ', b'layer')
asoc = box(b'nlst', struct.pack('>I', 0x01000000)) + box(b'lbl ', b'left') + box(b'xml ', b'<a/>')
uinf = box(b'ulst', struct.pack('>H', 1) + bytes(16)) + box(b'url ', bytes(4) + b'http://x/\0')
f = b''.join([
    box(b'jP  ', b'\r\n\x87\n'),
    box(b'ftyp', b'jpx ' + struct.pack('>I', 0) + b'jpx jp2 jpxb'),
    box(b'rreq', rreq),
    box(b'jp2h', hdr),
    box(b'comp', comp),
    box(b'jplh', jplh),
    box(b'asoc', asoc),
    box(b'uuid', bytes(range(16)) + b'payload'),
    box(b'uinf', uinf),
    xlbox(b'xml ', b'<b/>'),
    box(b'jp2c', code),
    struct.pack('>I', 0) + b'jp2c' + code,
])
open(sys.argv[2], 'wb').write(f)
PY

pnmtotiff "$tmp/a.ppm" >"$tmp/rgb.tif" 2>/dev/null
pnmtotiff "$tmp/a.pgm" >"$tmp/grey.tif" 2>/dev/null
pnmtotiff "$tmp/a.pbm" >"$tmp/bits.tif" 2>/dev/null
pamtotiff "$tmp/a16.pgm" >"$tmp/grey16.tif" 2>/dev/null
pnmtotiff "$tmp/a16c.ppm" >"$tmp/pal.tif" 2>/dev/null
i=0
while read -r input opts; do
  [ -z "$input" ] && continue
  i=$((i + 1))
  tiffcp $opts "$tmp/$input.tif" "$tif/seed$i.tif" 2>/dev/null || echo "skipped: $input $opts" >&2
done <<'LIST'
rgb -c none -r 7
rgb -c lzw -r 9
rgb -c lzw:2 -r 28
rgb -c packbits -B
rgb -c none -p separate -r 10
rgb -c none -t -w 16 -l 16
rgb -c lzw -t -w 16 -l 16 -L
grey -c none -r 5
grey -c lzw:2 -f lsb2msb
grey -c packbits -t -w 16 -l 16
bits -c none
bits -c packbits -L
grey16 -c none -B
grey16 -c none -L -r 3
pal -c none
pal -c packbits
pal -c lzw
LIST
ls "$jpx" | wc -l
ls "$tif" | wc -l
