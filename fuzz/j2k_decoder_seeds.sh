#!/usr/bin/env bash
# Seeds for j2k_decoder_fuzz: small codestreams made by opj_compress (and
# grk_compress when installed) from a 40 x 28 crop of scikit-image's astronaut
# photo, one per coding option the decoder handles.
# Usage: fuzz/j2k_decoder_seeds.sh <corpus directory>
set -euo pipefail
out="${1:?corpus directory}"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
convert /usr/lib/python3/dist-packages/skimage/data/astronaut.png -resize 40x28! "$tmp/a.ppm"
convert "$tmp/a.ppm" -colorspace Gray "$tmp/a.pgm"
i=0
while read -r input opts; do
  [ -z "$input" ] && continue
  i=$((i + 1))
  opj_compress -i "$tmp/$input" -o "$out/seed$i.j2k" $opts >/dev/null 2>&1 || echo "skipped: $opts" >&2
done <<'LIST'
a.pgm -n 2
a.ppm -n 3
a.ppm -n 3 -I -r 20,5
a.ppm -n 3 -p RLCP -r 10,2
a.ppm -n 3 -p RPCL -c [16,16],[8,8]
a.ppm -n 3 -p PCRL -c [16,16]
a.ppm -n 3 -p CPRL -c [16,16]
a.pgm -n 2 -M 63 -r 10,2
a.pgm -n 2 -M 1 -r 10,2
a.pgm -n 2 -M 4
a.pgm -n 2 -M 8
a.pgm -n 2 -M 32
a.ppm -n 2 -t 16,16 -TP R
a.ppm -n 2 -t 16,16 -TP L -r 10,2
a.ppm -n 2 -t 16,16 -PLT -TLM
a.ppm -n 3 -t 16,16 -PLT -SOP -EPH -r 20,5
a.ppm -n 2 -SOP -EPH
a.ppm -n 3 -POC T1=0,0,1,3,3,CPRL/T1=0,0,2,4,3,LRCP -r 10,2
a.ppm -n 2 -d 3,5 -T 1,2 -t 20,12
a.pgm -n 2 -b 8,8 -I
LIST
# Components of their own subsampling on image origins that are not multiples of
# it (raw planes: the grey photo, then half of it for each subsampled component).
convert "$tmp/a.pgm" gray:"$tmp/a.raw"
head -c 560 "$tmp/a.raw" > "$tmp/half.raw"
cat "$tmp/a.raw" "$tmp/half.raw" > "$tmp/two.raw"
cat "$tmp/a.raw" "$tmp/half.raw" "$tmp/half.raw" "$tmp/a.raw" > "$tmp/four.raw"
while read -r name raw spec opts; do
  [ -z "$name" ] && continue
  opj_compress -i "$tmp/$raw" -F "$spec" -o "$out/$name.j2k" $opts >/dev/null 2>&1 || echo "skipped: $name" >&2
done <<'LIST'
sub420_origin11 four.raw 40,28,4,8,u@1x1:2x2:2x2:1x1 -n 3 -d 1,1
sub420_origin0 four.raw 39,27,4,8,u@1x1:2x2:2x2:1x1 -n 3
sub422_origin30 four.raw 40,28,4,8,u@1x1:2x1:2x1:1x1 -n 2 -d 3,0 -t 16,16
subdx4_origin32 two.raw 40,28,2,8,u@4x4:1x1 -n 2 -d 3,2
LIST
if command -v grk_compress >/dev/null 2>&1; then
  grk_compress -i "$tmp/a.ppm" -o "$out/grk1.j2k" -n 3 -I -r 20,5 -SOP -EPH >/dev/null 2>&1 || true
  grk_compress -i "$tmp/a.pgm" -o "$out/grk2.j2k" -n 2 -M 63 -PLT >/dev/null 2>&1 || true
  # 32 decomposition levels, the most the standard allows.
  grk_compress -i "$tmp/a.pgm" -o "$out/grk_levels32.j2k" -n 33 >/dev/null 2>&1 || true
  grk_compress -i "$tmp/a.ppm" -o "$out/grk_levels32_97.j2k" -n 33 -I -d 5,3 >/dev/null 2>&1 || true
fi
# Unusual and damaged structures (tile-parts, POC, profiles, passes).
python3 "$(dirname "$0")/j2k_structure_seeds.py" "$out" || echo "skipped: structure seeds" >&2
ls "$out" | wc -l
