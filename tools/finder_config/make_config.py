#!/usr/bin/python3
"""Writes the face-finder configuration 2 ("mobile", FACE FINDER SIMPLE WITHOUT
LANDMARKS) as XML text, and (with --cpp) the zlib-compressed C++ item
Quelix::FFConfigsSimple::config_face_simple_xml_comp made from that text; with
--dlib-cpp, configuration 1 ("High Accuracy", 68 landmarks) as the scrambled item
Quelix::FFConfigsDlib::config_face_dlib_xml_obf (scrambled as the cascades are,
seed 0x4E5F). Configuration 1 uses the same cascade finder and validator, with
a face search step of 1.1 instead of 1.05 (the 68-point fit, not the cascade's
box, places its face, and the coarser step halves the cascade's time), the
68-point face-point mapper and the faceness threshold 0.01. With --plus-cpp,
configuration 0 ("legacy", FACE FINDER MLH - 91 POINTS) from the elements that
tools/asm91_model writes (--engine, --initializer), zlib-compressed, with its
topology text (--topology) scrambled (seed 0x4A5B); validator subspace 113.

Inputs and parameters (all here, nothing else):
  * validator crop 64 x 80, eyes at (49.230785369873047, 23) and (13.76921558380127, 23);
  * mask: 255 inside the ellipse centred at (31.5, 42) with semi-axes 30 and 40,
    0 outside (hair, background and shoulders are cut away);
  * LBP code table: the 58 uniform 8-bit codes in ascending order get the classes
    0-28 and 30-58, every other code 29;
  * 52 histogram cells of 8 x 10 on the 8 x 8 grid: columns 0-7 in rows 0-2,
    1-6 in rows 3-6, 2-5 in row 7;
  * subspace: built-in model 133 (tools/validator_train makes it);
  * cascades 102 (face), 103 (eyes, both slots), 104 (mouth).
"""
import argparse
import os
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'cascade_convert'))
from cascade_convert import scramble, write_cpp  # noqa: E402 (one scrambler for every built-in item)

W, H = 64, 80


def lbp_table():
    def transitions(c):
        bits = [(c >> k) & 1 for k in range(8)]
        return sum(bits[k] != bits[(k + 1) % 8] for k in range(8))
    uniform = [c for c in range(256) if transitions(c) <= 2]
    assert len(uniform) == 58
    table = [29] * 256
    for i, c in enumerate(uniform):
        table[c] = i if i < 29 else i + 1
    return table


def mask():
    vals = []
    for y in range(H):
        for x in range(W):
            inside = ((x - 31.5) / 30.0) ** 2 + ((y - 42.0) / 40.0) ** 2 <= 1.0
            vals.append(255 if inside else 0)
    return vals


def cells():
    out = []
    for row in range(8):
        cols = range(8) if row <= 2 else (range(1, 7) if row <= 6 else range(2, 6))
        for c in cols:
            out.append((c * 8, row * 10, 8, 10))
    assert len(out) == 52
    return out


def validator(res_id, anti_alias='none'):
    """The face validator: a 64 x 80 crop on the eyes, its LBP histograms and the
    subspace res_id. The mobile finder takes its crop with Gaussian anti-aliasing:
    the validator model (tools/validator_train) learnt its faces from photos whose
    eyes lie no further apart than the crop's, so a crop reduced from a larger face
    without a low-pass (a head-and-shoulders portrait at 80 to 150 pixels between
    the eyes) turned skin and frames into aliased texture that it had met only in
    non-faces: the faceness of still frontal portraits fell from about 0.95 to 0.80
    to 0.90, under the 0.9107 at which the mobile finder reports its pose as known."""
    hist = '\n'.join('            <IA_Histogram output_format="FORMAT_32F" bin_interval="0 58" roi="%d %d %d %d"/>'
                     % c for c in cells())
    return '''      <AIT_SimilarityNormalizer result_size="64 80" fixed_point1="49.230785369873047 23.00000" fixed_point2="13.76921558380127 23.000000" index1="2" index2="3" anti_alias_type="%s"/>
      <AIA_AnnotationRemover>
        <IA_Sequence>
          <IA_Sequence>
            <IT_Sequence>
              <IT_ImageMasker width="64" height="80" mask="%s"/>
              <IT_LocalBinaryPattern result_size="64 80" kind="83_OCTAGON"/>
              <IT_Scrambler result_size="64 80">%s</IT_Scrambler>
            </IT_Sequence>
            <IA_Parallel input_size="64 80">
%s
            </IA_Parallel>
          </IA_Sequence>
          <DT_Sequence>
            <DT_SubSpaceProjectorFast>
              <SubSpaceFast_Resource res_type="BIN" res_id="%d"/>
            </DT_SubSpaceProjectorFast>
            <DT_ACosClassConfidence input_format="FORMAT_32F" input_size="2"/>
          </DT_Sequence>
        </IA_Sequence>
      </AIA_AnnotationRemover>''' % (anti_alias, ' '.join(map(str, mask())), ' '.join(map(str, lbp_table())), hist, res_id)


def cascade_finder(face_scale='1.05', fitted_eye_regions=True):
    """The cascade finder of the configurations. Its eye regions span 15 % to 60 %
    of the face box's height in configurations 1 and 2: the face cascade
    (opencv-data's frontalface_alt) holds the eyes at 0.376 of its box's height
    (sd 0.04, against dlib's fits), so the default regions (9 % to 49 %) cut the
    lower eye of a tilted face and the eye windows of an upright one in half.
    Configuration 0 keeps the default regions: its 91-point fit starts from these
    eyes (with the fitted regions the legacy finder's held-out test measures a fit
    error of 0.14 eye distances instead of 0.08)."""
    regions = (' le_offsety="0.15" le_height_factor="0.45" re_offsety="0.15" re_height_factor="0.45"'
               if fitted_eye_regions else '')
    return '''      <FF_FastMLH min_face_size="48" use_enlarging="1" use_scaling="1" face_search_scale="%s" face_subsample_factor="1.0" min_face_neighbors="2" eye_search_scale="1.1"%s>
        <MLH_Cascade_Encrypted_XML_Resource res_type="XML" res_id="102"/>
        <MLH_Cascade_Encrypted_XML_Resource res_type="XML" res_id="103"/>
        <MLH_Cascade_Encrypted_XML_Resource res_type="XML" res_id="103"/>
        <MLH_Cascade_Encrypted_XML_Resource res_type="XML" res_id="104"/>
      </FF_FastMLH>''' % (face_scale, regions)


def config_simple():
    return '''<VuzaDozuru detection_data_algorithm_id="1">
  <ObjectFinder use_color_image="false" shape_point_count="3" description="FACE FINDER SIMPLE WITHOUT LANDMARKS">
    <FF_Simple_NoLandmark limit_pipelines_to_procs="true" max_num_pipelines="8" faceness_threshold="0.01">
%s
      <S2FP_Mask9/>
%s
    </FF_Simple_NoLandmark>
    <P2D2Shape_Face/>
    <S2FP_Mask9/>
  </ObjectFinder>
</VuzaDozuru>
''' % (cascade_finder(), validator(133, 'gaussian'))


def config_dlib():
    return '''<VuzaDozuru detection_data_algorithm_id="1">
  <ObjectFinder use_colour_image="false" shape_point_count="68" description="FACE FINDER HIGH ACCURACY - 68 POINTS">
    <FF_DLib_Landmark_68 faceness_threshold="0.01">
%s
      <S2FP_Mask68/>
%s
    </FF_DLib_Landmark_68>
    <P2D2Shape_Face/>
    <S2FP_Mask68/>
  </ObjectFinder>
</VuzaDozuru>
''' % (cascade_finder('1.1'), validator(133))


def config_plus(engine, initializer):
    """Configuration 0: the cascade finder's faces fitted by the 91-point active
    shape model (tools/asm91_model makes the engine and initializer elements),
    validated on the fitted eyes with subspace 113."""
    return '''<VuzaDozuru detection_data_algorithm_id="1">
  <ObjectFinder use_colour_image="false" shape_point_count="91" description="FACE FINDER MLH - 91 POINTS">
    <FF_Parallel_ASM_WithValidator limit_pipelines_to_procs="true" max_num_pipelines="8" faceness_threshold="0.01">
%s
%s
%s
      <S2FP_Mask91/>
%s
    </FF_Parallel_ASM_WithValidator>
    <P2D2Shape_Face/>
    <S2FP_Mask91/>
  </ObjectFinder>
</VuzaDozuru>
''' % (cascade_finder(fitted_eye_regions=False), initializer.strip(), engine.strip(), validator(113))


def write_item(f, namespace, name, blob):
    f.write('namespace Quelix { namespace %s {\n' % namespace)
    f.write('extern const unsigned char %s[];\n' % name)
    f.write('extern const uint64_t %s_size;\n' % name)
    f.write('const unsigned char %s[] = {\n' % name)
    for i in range(0, len(blob), 24):
        f.write(','.join(str(b) for b in blob[i:i + 24]) + ',\n')
    f.write('};\nconst uint64_t %s_size = %d;\n' % (name, len(blob)))
    f.write('const unsigned char* merge_%s() { return %s; }\n' % (name, name))
    f.write('}}  // namespace Quelix::%s\n' % namespace)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--xml', help='write the configuration text')
    ap.add_argument('--validator', help='write only the validator chain (IA_Sequence) for the trainer')
    ap.add_argument('--cpp', help='write the compressed C++ item')
    ap.add_argument('--dlib-xml', help='write the text of configuration 1')
    ap.add_argument('--dlib-cpp', help='write the scrambled C++ item of configuration 1')
    ap.add_argument('--plus-cpp', help='write configuration 0 and its topology text as C++ items')
    ap.add_argument('--engine', help='the 91-point search engine element, a zlib stream')
    ap.add_argument('--initializer', help='the shape initializer element')
    ap.add_argument('--topology', help='the shape-topology text')
    ap.add_argument('--plus-xml', help='write the text of configuration 0')
    a = ap.parse_args()
    if a.dlib_xml:
        open(a.dlib_xml, 'w').write(config_dlib())
    if a.dlib_cpp:
        write_cpp(a.dlib_cpp, 'FFConfigsDlib', 'config_face_dlib_xml_obf',
                  scramble(config_dlib().encode('ascii'), 0x4E5F))
    if a.plus_cpp or a.plus_xml:
        engine = zlib.decompress(open(a.engine, 'rb').read()).decode('ascii')
        plus = config_plus(engine, open(a.initializer).read())
        if a.plus_xml:
            open(a.plus_xml, 'w').write(plus)
        if a.plus_cpp:
            with open(a.plus_cpp, 'w') as f:
                f.write('// Generated by tools/finder_config/make_config.py; do not edit.\n#include <cstdint>\n\n')
                write_item(f, 'FFConfigsPlus', 'config_face_plus_xml_comp', zlib.compress(plus.encode('ascii'), 9))
                write_item(f, 'FFConfigsPlus', 'topology_plus_xml_obf',
                           scramble(open(a.topology, 'rb').read(), 0x4A5B))
    text = config_simple()
    if a.xml:
        open(a.xml, 'w').write(text)
    if a.validator:
        v = validator(133)
        start = v.index('<IA_Sequence>')
        inner = v[start:v.index('<DT_Sequence>')]
        # The feature part of the chain, without the subspace (the trainer makes it).
        open(a.validator, 'w').write(inner.strip()[len('<IA_Sequence>'):].strip() + '\n')
    if a.cpp:
        with open(a.cpp, 'w') as f:
            f.write('// Generated by tools/finder_config/make_config.py; do not edit.\n#include <cstdint>\n\n')
            write_item(f, 'FFConfigsSimple', 'config_face_simple_xml_comp', zlib.compress(text.encode('ascii'), 9))


if __name__ == '__main__':
    main()
