#!/usr/bin/python3
"""Converts an OpenCV Haar cascade (opencv-data, /usr/share/opencv4/haarcascades)
into the multi-label Haar cascade text of the face finder.

Input and parameters (everything the output depends on):
  * the OpenCV cascade file (stump classifiers, HAAR features, BOOST stages);
  * features with three rectangles or tilted features cannot be expressed by a
    two-rectangle classifier: they are dropped and the stage threshold is lowered
    by the mean leaf value of the dropped classifiers ((left + right) / 2 each);
  * OpenCV lowers every stage threshold by 1e-5 when it loads a cascade; the
    converted cascade carries that lowered value so both detectors compare alike.

Outputs:
  --cascade FILE   the converted cascade text (CL_Cascade XML);
  --opencv FILE    the same stripped cascade in OpenCV's format, so that OpenCV's
                   CascadeClassifier can run exactly what our detector runs;
  --cpp FILE       a C++ source that defines the scrambled item
                   (NAMESPACE::NAME, NAME_size and merge_NAME), see --name.
The scrambling constants live in scramble() and must match src/vuzadozuru/Obfuscation.cpp.
"""
import argparse
import xml.etree.ElementTree as ET

OBF_LEAD_SIZE = 8
OBF_ZERO_STATE = 0xACE1


def obf_fib(s):
    if s == 0:
        s = OBF_ZERO_STATE
    bit = (s ^ (s >> 2) ^ (s >> 3) ^ (s >> 5)) & 1
    return ((s >> 1) | (bit << 15)) & 0xFFFF


def scramble(text, seed):
    """Inverse of the descrambler: lead of OBF_LEAD_SIZE bytes, seed in the
    first two (big-endian), then one scrambled byte per text byte."""
    lead = bytearray(OBF_LEAD_SIZE)
    lead[0], lead[1] = (seed >> 8) & 0xFF, seed & 0xFF
    for i in range(2, OBF_LEAD_SIZE):
        lead[i] = (seed * (i + 7) + 0x5B) & 0xFF
    out = bytearray(lead)
    s = seed
    for i, t in enumerate(text):
        s = obf_fib(s)
        out.append((t + i + s + (s >> 8)) & 0xFF)
    return bytes(out)


def read_opencv(path):
    root = ET.parse(path).getroot()
    c = root.find('cascade')
    width, height = int(c.find('width').text), int(c.find('height').text)
    feats = []
    for f in c.find('features'):
        rects = [[float(v) for v in r.text.split()] for r in f.find('rects')]
        t = f.find('tilted')
        feats.append((rects, t is not None and t.text.strip() == '1'))
    stages = []
    for s in c.find('stages'):
        thr = float(s.find('stageThreshold').text)
        weak = []
        for w in s.find('weakClassifiers'):
            nodes = w.find('internalNodes').text.split()
            leaves = [float(v) for v in w.find('leafValues').text.split()]
            assert len(nodes) == 4 and nodes[0] == '0' and nodes[1] == '-1', 'stumps only'
            weak.append((int(nodes[2]), float(nodes[3]), leaves[0], leaves[1]))
        stages.append((thr, weak))
    return width, height, feats, stages


def strip(width, height, feats, stages):
    out = []
    dropped = kept = 0
    for thr, weak in stages:
        keep = []
        for fi, t, left, right in weak:
            rects, tilted = feats[fi]
            if len(rects) == 2 and not tilted:
                keep.append((rects, t, left, right))
                kept += 1
            else:
                thr -= 0.5 * (left + right)
                dropped += 1
        out.append((thr, keep))
    return out, kept, dropped


def fmt(v):
    return repr(float(v))


def write_ours(path_or_none, width, height, stages):
    big = float(max(width, height))
    lines = ['<CL_Cascade width="%d" height="%d" num_stages="%d">' % (width, height, len(stages))]
    for thr, weak in stages:
        lines.append(' <CL_Stage thresh="%s" num_classifiers="%d">' % (fmt(thr - 1e-5), len(weak)))
        for rects, t, left, right in weak:
            feat = ' '.join('%s %s %s %s %d' % (fmt(r[0] / big), fmt(r[1] / big), fmt(r[2] / big),
                                                fmt(r[3] / big), int(r[4])) for r in rects)
            lines.append('  <CL_MultiLabelHaar><Thresholds>%s</Thresholds><Alphas>%s %s</Alphas>'
                         '<Feature>MULTI_LABEL_HAAR %s</Feature></CL_MultiLabelHaar>'
                         % (fmt(t), fmt(left), fmt(right), feat))
        lines.append(' </CL_Stage>')
    lines.append('</CL_Cascade>')
    return '\n'.join(lines) + '\n'


def write_opencv(width, height, stages):
    feats = []
    out = ['<?xml version="1.0"?>', '<opencv_storage>',
           '<cascade type_id="opencv-cascade-classifier"><stageType>BOOST</stageType>',
           '<featureType>HAAR</featureType><height>%d</height><width>%d</width>' % (height, width),
           '<stageParams><maxWeakCount>%d</maxWeakCount></stageParams>' % max(len(w) for _, w in stages),
           '<featureParams><maxCatCount>0</maxCatCount></featureParams>',
           '<stageNum>%d</stageNum><stages>' % len(stages)]
    for thr, weak in stages:
        out.append('<_><maxWeakCount>%d</maxWeakCount><stageThreshold>%s</stageThreshold><weakClassifiers>'
                   % (len(weak), fmt(thr)))
        for rects, t, left, right in weak:
            out.append('<_><internalNodes>0 -1 %d %s</internalNodes><leafValues>%s %s</leafValues></_>'
                       % (len(feats), fmt(t), fmt(left), fmt(right)))
            feats.append(rects)
        out.append('</weakClassifiers></_>')
    out.append('</stages><features>')
    for rects in feats:
        out.append('<_><rects>' + ''.join('<_>%d %d %d %d %s</_>' % (r[0], r[1], r[2], r[3], fmt(r[4]))
                                          for r in rects) + '</rects></_>')
    out.append('</features></cascade></opencv_storage>')
    return '\n'.join(out) + '\n'


def write_cpp(path, namespace, name, blob):
    with open(path, 'w') as f:
        f.write('// Generated by tools/cascade_convert/cascade_convert.py; do not edit.\n')
        f.write('#include <cstddef>\n#include <cstdint>\n\nnamespace Quelix { namespace %s {\n' % namespace)
        f.write('extern const unsigned char %s[];\nextern const uint64_t %s_size;\n' % (name, name))
        f.write('const unsigned char %s[] = {\n' % name)
        for i in range(0, len(blob), 24):
            f.write(','.join(str(b) for b in blob[i:i + 24]) + ',\n')
        f.write('};\nconst uint64_t %s_size = %d;\n' % (name, len(blob)))
        f.write('const unsigned char* merge_%s() { return %s; }\n' % (name, name))
        f.write('}}  // namespace Quelix::%s\n' % namespace)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('input')
    ap.add_argument('--cascade')
    ap.add_argument('--opencv')
    ap.add_argument('--cpp')
    ap.add_argument('--namespace', default='FFCommon')
    ap.add_argument('--name')
    ap.add_argument('--seed', type=lambda v: int(v, 0), default=0x1D2B)
    a = ap.parse_args()
    width, height, feats, stages = read_opencv(a.input)
    stripped, kept, dropped = strip(width, height, feats, stages)
    text = write_ours(None, width, height, stripped)
    if a.cascade:
        open(a.cascade, 'w').write(text)
    if a.opencv:
        open(a.opencv, 'w').write(write_opencv(width, height, stripped))
    if a.cpp:
        write_cpp(a.cpp, a.namespace, a.name, scramble(text.encode('ascii'), a.seed))
    print('%s: %d classifiers kept, %d dropped' % (a.input, kept, dropped))


if __name__ == '__main__':
    main()
