#!/usr/bin/python3
"""Writes the face-quality evaluators' built-in configuration: the XML document
whose root ZiveZezodoroz holds the 28 evaluator elements in their fixed order,
with the masks and the classifier chains (analyzer trees of local-binary-pattern
and gradient histograms) that this tool designs.

  --xml FILE        the document as text (CRLF line ends, comments, no declaration)
  --cpp FILE        the document zlib-compressed (level 9) as the C++ items
                    Quelix::FAConfigs::fa_config_xml_comp, fa_config_xml_comp_size and
                    merge_fa_config_xml_comp()
  --features FILE   the thirteen classifier chains without their subspace stage,
                    under a root FeatureChains, one child per model id, for the
                    trainer (tools/fa_models) to compute the very feature vectors
                    the built-in chains project

Inputs and parameters (all here, nothing else):
  * the mean face shape: the 68 points of tools/pose_network_train/head68.txt
    (the mean shape of dlib's 68-point model, columns x and y), mapped by a
    similarity onto the normalised 128 x 160 face with the subject's left eye
    (mean of points 43, 44, 46, 47, counted from 0) at (98.461570739746094, 46)
    and the right eye (mean of 37, 38, 40, 41) at (27.53843116760254, 46);
  * face mask: the jaw line (points 0-16) closed over the brows (points 26 to 17)
    raised by 0.35 eye distances: 255 inside, 0 outside;
  * skin mask (colour, saturation): the face mask without the eyes (contours
    grown by 0.12 eye distances), the brows (grown by 0.06) and the lips (outer
    contour grown by 0.06);
  * age / gender / race weighting mask, 64 x 80: 255 inside the face mask
    halved, falling linearly to 0 over 3 pixels outside it;
  * the LBP class table of the project: the 58 uniform 8-bit codes in ascending
    order get classes 0-28 and 30-58, every other code 29;
  * chains and cells as written in the functions below (every feature length
    equals its model's n: 104 15104, 105 12744, 106 13312, 107 13312,
    108 17376, 110 6144, 111 8192, 116 22656, 117 15104, 118 15104,
    122-124 30680).
"""
import argparse
import math
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
HEAD68 = os.path.join(HERE, '..', 'pose_network_train', 'head68.txt')
W, H = 128, 160
LEFT_EYE = (98.461570739746094, 46.0)
RIGHT_EYE = (27.53843116760254, 46.0)
CRLF = '\r\n'


# ------------------------------------------------------------------ geometry

def mean_shape():
    pts = []
    for line in open(HEAD68):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        f = line.split()
        pts.append((float(f[1]), float(f[2])))
    assert len(pts) == 68
    return pts


def mean_of(pts, idx):
    return (sum(pts[i][0] for i in idx) / len(idx), sum(pts[i][1] for i in idx) / len(idx))


def normalised_shape():
    """The mean shape in the normalised frame, with the eye distance there."""
    pts = mean_shape()
    left = mean_of(pts, [43, 44, 46, 47])
    right = mean_of(pts, [37, 38, 40, 41])
    # Similarity z -> a z + b (complex) taking right -> RIGHT_EYE, left -> LEFT_EYE.
    zr, zl = complex(*right), complex(*left)
    fr, fl = complex(*RIGHT_EYE), complex(*LEFT_EYE)
    a = (fl - fr) / (zl - zr)
    b = fr - a * zr
    out = [a * complex(*p) + b for p in pts]
    return [(z.real, z.imag) for z in out], abs(fl - fr)


def inside(poly, x, y):
    """Even-odd rule."""
    c = False
    n = len(poly)
    for i in range(n):
        x1, y1 = poly[i]
        x2, y2 = poly[(i + 1) % n]
        if (y1 > y) != (y2 > y):
            t = (y - y1) / (y2 - y1)
            if x < x1 + t * (x2 - x1):
                c = not c
    return c


def dist_to_poly(poly, x, y):
    best = 1e18
    n = len(poly)
    for i in range(n):
        x1, y1 = poly[i]
        x2, y2 = poly[(i + 1) % n]
        dx, dy = x2 - x1, y2 - y1
        L = dx * dx + dy * dy
        t = 0.0 if L == 0 else max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / L))
        px, py = x1 + t * dx, y1 + t * dy
        best = min(best, math.hypot(x - px, y - py))
    return best


def near_or_inside(poly, x, y, grow):
    return inside(poly, x, y) or dist_to_poly(poly, x, y) <= grow


def face_polygon():
    pts, d = normalised_shape()
    jaw = pts[0:17]
    brows = [(x, y - 0.35 * d) for (x, y) in reversed(pts[17:27])]
    return jaw + brows


def face_mask():
    poly = face_polygon()
    return [[255 if inside(poly, x, y) else 0 for x in range(W)] for y in range(H)]


def skin_mask():
    pts, d = normalised_shape()
    face = face_mask()
    holes = [(pts[36:42], 0.12 * d), (pts[42:48], 0.12 * d), (pts[17:22], 0.06 * d), (pts[22:27], 0.06 * d),
             (pts[48:60], 0.06 * d)]
    out = []
    for y in range(H):
        row = []
        for x in range(W):
            v = face[y][x]
            if v and any(near_or_inside(p, x + 0.0, y + 0.0, g) for p, g in holes):
                v = 0
            row.append(v)
        out.append(row)
    return out


def weighting_mask():
    poly = [(x / 2.0, y / 2.0) for (x, y) in face_polygon()]
    out = []
    for y in range(80):
        row = []
        for x in range(64):
            if inside(poly, x, y):
                row.append(255)
            else:
                dd = dist_to_poly(poly, x, y)
                row.append(max(0, int(round(255 * (1.0 - dd / 3.0)))))
        out.append(row)
    return out


def flat(mask, channels=1):
    return ' '.join(str(v) for row in mask for v in row for _ in range(channels))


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


SCRAMBLER = ' '.join(map(str, lbp_table()))


# ------------------------------------------------------------------ chains

class X:
    """A tiny XML element writer with indentation."""

    def __init__(self, name, attrs=None, children=None, text=None, comment=None):
        self.name, self.attrs, self.children, self.text, self.comment = name, attrs or [], children or [], text, comment

    def write(self, out, depth):
        pad = '  ' * depth
        if self.comment:
            out.append('%s<!-- %s -->' % (pad, self.comment))
        attrs = ''.join(' %s="%s"' % kv for kv in self.attrs)
        if self.text is not None:
            out.append('%s<%s%s>%s</%s>' % (pad, self.name, attrs, self.text, self.name))
        elif not self.children:
            out.append('%s<%s%s/>' % (pad, self.name, attrs))
        else:
            out.append('%s<%s%s>' % (pad, self.name, attrs))
            for c in self.children:
                c.write(out, depth + 1)
            out.append('%s</%s>' % (pad, self.name))

    def size(self):
        return sum(c.size() for c in self.children)


def hist(roi, bins=59, fmt=None):
    a = [('bin_interval', '0 %d' % (bins - 1)), ('roi', '%d %d %d %d' % roi)]
    if fmt:
        a.insert(0, ('output_format', fmt))
    e = X('IA_Histogram', a)
    e.n = bins
    return e


def grad_hist(roi, bins=8):
    e = X('IA_GradientHistogram', [('bins', str(bins)), ('gradient_type', 'sobel'), ('roi', '%d %d %d %d' % roi)])
    e.n = bins
    return e


def parallel(size, members):
    e = X('IA_Parallel', [('input_size', '%d %d' % size)], members)
    e.n = sum(m.n for m in members)
    return e


def lbp(kind):
    return X('IT_LocalBinaryPattern', [('kind', kind)])


def gradient(mode):
    # Magnitudes in 32-bit floats, so that strong edges keep their value.
    return X('IT_Gradient', [('type', 'sobel'), ('mode', mode), ('output_format', 'FORMAT_32F')])


def branch(size, kind, cells, scramble=True, pre=(), fmt=None):
    """One pattern branch: [pre-transforms], an LBP kind, the class table, and
    one histogram per cell."""
    steps = list(pre) + [lbp(kind)]
    if scramble:
        steps.append(X('IT_Scrambler', text=SCRAMBLER))
    bins = 59 if scramble else 256
    seq = X('IA_Sequence', children=[X('IT_Sequence', children=steps), parallel(size, [hist(c, bins, fmt) for c in cells])])
    seq.n = bins * len(cells)
    return seq


def projector64(res_id, classes, confidence=True):
    stages = [X('DT_SubSpaceProjector', children=[X('SubSpace_Resource', [('res_type', 'BIN'), ('res_id', str(res_id))])])]
    if confidence:
        stages.append(X('DT_ACosClassConfidence', [('input_format', 'FORMAT_64F'), ('output_format', 'FORMAT_64F'),
                                                   ('input_size', str(classes))]))
    return X('DT_Sequence', children=stages)


def projector32(res_id, classes):
    return X('DT_Sequence', children=[
        X('DT_SubSpaceProjectorFast', children=[X('SubSpaceFast_Resource', [('res_type', 'BIN'), ('res_id', str(res_id))])]),
        X('DT_NonNegtiveClassConfidence', [('input_format', 'FORMAT_32F'), ('output_format', 'FORMAT_64F'),
                                           ('input_size', str(classes))])])


def grid(xs, ys, w, h):
    return [(x, y, w, h) for y in ys for x in xs]


def cells52(cw, ch):
    """52 cells on an 8 x 8 grid: columns 0-7 in rows 0-2, 1-6 in rows 3-6, 2-5 in row 7."""
    out = []
    for row in range(8):
        cols = range(8) if row <= 2 else (range(1, 7) if row <= 6 else range(2, 6))
        for c in cols:
            out.append((c * cw, row * ch, cw, ch))
    assert len(out) == 52
    return out


# Each chain: (analyzer element with the feature part, the data stage, n).
EYES_ROWS = grid(range(0, 128, 16), [14, 30, 46, 62], 16, 16)  # 32 cells around the eyes
GLASSES_KINDS = ['81_SQUARE', '83_OCTAGON', '85_SQUARE', '86_OCTAGON', '84_LINEAR_000', '84_LINEAR_045',
                 '84_LINEAR_090', '84_LINEAR_135']


def chain_glasses():
    return [branch((128, 160), k, EYES_ROWS) for k in GLASSES_KINDS], None


def padded_rows():
    return grid(range(24, 24 + 128, 16), [38, 54, 70, 86], 16, 16)


def chain_glare():
    kinds = [('81_SQUARE', ()), ('82_SQUARE', ()), ('83_OCTAGON', ()), ('85_SQUARE', ()), ('84_LINEAR_000', ()),
             ('81_SQUARE', (gradient('magnitude'),)), ('83_OCTAGON', (gradient('horizontal'),)),
             ('83_OCTAGON', (gradient('phase'),))]
    return [branch((176, 208), k, padded_rows(), pre=p) for k, p in kinds], X('IT_Padding', [('all', '24')])


def chain_dark():
    kinds = [('81_SQUARE', ()), ('83_OCTAGON', ()), ('85_SQUARE', ()), ('86_OCTAGON', ()),
             ('81_SQUARE', (gradient('magnitude'),)), ('83_OCTAGON', (gradient('magnitude'),)),
             ('83_OCTAGON', (gradient('horizontal'),)), ('83_OCTAGON', (gradient('vertical'),))]
    return [branch((176, 208), k, padded_rows(), pre=p) for k, p in kinds], X('IT_Padding', [('all', '24')])


def chain_frames():
    return [branch((128, 160), '82_SQUARE', EYES_ROWS, scramble=False)], None


EYE_CELLS = grid([1, 17, 33], [0, 16], 16, 16)  # 6 cells of the 50 x 32 eye region
EYE_KINDS = ['81_SQUARE', '82_SQUARE', '82_DIAMOND', '82_OCTAGON', '83_SQUARE', '83_OCTAGON', '84_SQUARE',
             '84_LINEAR_000', '84_LINEAR_045', '84_LINEAR_090', '84_LINEAR_135', '85_SQUARE']


def eye_region(left):
    roi = '73 30 50 32' if left else '3 30 50 32'
    steps = [X('IT_Extractor', [('roi', roi)])]
    if left:
        steps.append(X('IT_Flip', [('orientation', 'horizontal')]))
    return X('IT_Sequence', children=steps)


def chain_eye():
    out = []
    for pre in [(), (gradient('magnitude'),), (gradient('phase'),)]:
        for k in EYE_KINDS:
            out.append(branch((50, 32), k, EYE_CELLS, pre=pre))
    return out


def chain_invalid_eye():
    return [branch((50, 32), k, EYE_CELLS, scramble=False) for k in ['81_SQUARE', '82_OCTAGON', '83_OCTAGON', '84_SQUARE']]


FACE52 = cells52(16, 20)


def chain_shadows():
    # A wide neighbourhood: light ramps and shadow edges bias the codes, skin texture hardly.
    return [branch((128, 160), '820_SQUARE', FACE52, scramble=False)]


def chain_sharpness():
    return [branch((128, 160), '81_SQUARE', FACE52, scramble=False)]


PATTERN24 = ['81_SQUARE', '82_SQUARE', '82_DIAMOND', '82_OCTAGON', '83_SQUARE', '83_OCTAGON', '83_CIRCULAR',
             '84_SQUARE', '84_OCTAGON', '84_DIAMOND', '84_CIRCULAR', '84_LINEAR_000', '84_LINEAR_045',
             '84_LINEAR_090', '84_LINEAR_135', '85_SQUARE', '85_OCTAGON', '86_SQUARE', '86_OCTAGON', '86_DIAMOND',
             '88_SQUARE', '88_LINEAR_000', '88_LINEAR_090', '810_OCTAGON']


def chain_mouth():
    cells = grid([0, 24, 48, 72], [0, 21, 42], 24, 21)
    branches = [branch((96, 64), k, cells) for k in PATTERN24]
    grads = [grad_hist(c) for c in grid(range(0, 96, 12), range(2, 62, 10), 12, 10)]
    for i, g in enumerate(grads):  # keep one pixel away from the borders
        x, y, w, h = [int(v) for v in g.attrs[2][1].split()]
        g.attrs[2] = ('roi', '%d %d %d %d' % (max(x, 1), y, min(w, 95 - max(x, 1)), h))
    return branches + [parallel((96, 64), grads)]


def chain_head():
    cells = grid([0, 32, 64, 96], [0, 32, 64, 96], 32, 32)
    return [branch((128, 160), k, cells) for k in PATTERN24]


DEMOGRAPHIC10 = ['81_SQUARE', '82_SQUARE', '82_OCTAGON', '83_OCTAGON', '84_SQUARE', '84_LINEAR_000', '84_LINEAR_090',
                 '85_SQUARE', '86_OCTAGON', '88_SQUARE']


def chain_demographic():
    return [branch((64, 80), k, cells52(8, 10), fmt='FORMAT_32F') for k in DEMOGRAPHIC10]


def remover_chain(res_id, classes, branches, pre=None, size=(128, 160), confidence=True, data=True):
    """AIA_AnnotationRemover over IA_Sequence{[pre], IA_Parallel{branches}, DT}."""
    body = [] if pre is None else [pre]
    p = parallel(size, branches)
    body.append(p)
    if data:
        body.append(projector64(res_id, classes, confidence))
    return X('AIA_AnnotationRemover', children=[X('IA_Sequence', children=body)]), p.n


def chains(data=True):
    """model id -> (element of the chain, feature length)."""
    c = {}
    g, _ = chain_glasses()
    c[104] = remover_chain(104, 2, g, data=data)
    gb, pad = chain_glare()
    c[117] = remover_chain(117, 2, gb, pre=pad, size=(176, 208), data=data)
    db, pad = chain_dark()
    c[118] = remover_chain(118, 2, db, pre=pad, size=(176, 208), data=data)
    fb, _ = chain_frames()
    c[111] = remover_chain(111, 2, fb, data=data)
    for left in (False, True):
        c[('105', left)] = remover_chain(105, 2, chain_eye(), pre=eye_region(left), size=(50, 32), data=data)
        c[('110', left)] = remover_chain(110, 3, chain_invalid_eye(), pre=eye_region(left), size=(50, 32),
                                         confidence=False, data=data)
    masker = X('IT_ImageMasker', [('width', '128'), ('height', '160'), ('nChannels', '1'), ('mask', flat(face_mask()))])
    c[106] = remover_chain(106, 2, chain_shadows(), pre=masker, data=data)
    c[107] = remover_chain(107, 5, chain_sharpness(), pre=masker, data=data)
    # Mouth expression and head coverings normalise the full-size face themselves.
    mouth_p = parallel((96, 64), chain_mouth())
    mouth = [X('AIT_Sequence', children=[
        X('AIT_SimilarityNormalizer', [('result_size', '228 260'), ('fixed_point1', '148.461570739746094 96'),
                                       ('fixed_point2', '77.53843116760254 96'), ('index1', '2'), ('index2', '3')]),
        X('AIT_Extractor', [('result_size', '96 64'), ('offset', '-48 -32'), ('anchor', '4')])]),
        X('AIA_AnnotationRemover', children=[mouth_p])]
    if data:
        mouth.append(projector64(108, 2))
    c[108] = (X('AIA_Sequence', children=mouth), mouth_p.n)
    head_p = parallel((128, 160), chain_head())
    head = [X('AIT_SimilarityNormalizer', [('result_size', '128 160'), ('fixed_point1', '98.461570739746094 140'),
                                           ('fixed_point2', '27.53843116760254 140'), ('index1', '2'),
                                           ('index2', '3')]),
            X('AIA_AnnotationRemover', children=[head_p])]
    if data:
        head.append(projector64(116, 2))
    c[116] = (X('AIA_Sequence', children=head), head_p.n)
    wmask = X('IT_ImageMasker', [('width', '64'), ('height', '80'), ('nChannels', '1'), ('mask', flat(weighting_mask()))])
    for res_id, classes in ((122, 4), (123, 2), (124, 3)):
        p = parallel((64, 80), chain_demographic())
        body = [wmask, p]
        if data:
            body.append(projector32(res_id, classes))
        c[res_id] = (X('AIA_AnnotationRemover', children=[X('IA_Sequence', children=body)]), p.n)
    return c


EXPECTED_N = {104: 15104, 105: 12744, 106: 13312, 107: 13312, 108: 17376, 110: 6144, 111: 8192, 116: 22656,
              117: 15104, 118: 15104, 122: 30680, 123: 30680, 124: 30680}


def check_lengths(c):
    for key, (_, n) in c.items():
        res_id = int(key[0]) if isinstance(key, tuple) else key
        assert n == EXPECTED_N[res_id], (key, n, EXPECTED_N[res_id])


# ------------------------------------------------------------------ document

def document():
    c = chains()
    check_lengths(c)
    face = flat(face_mask())
    skin = skin_mask()
    dyn_common = [('high_value_threshold', '235'), ('low_value_threshold', '20'), ('min_bins_count', '128'),
                  ('percentage_threshold', '0.1')]
    masker1 = lambda m: X('IT_ImageMasker', [('width', '128'), ('height', '160'), ('nChannels', '1'), ('mask', m)])
    rows = [
        X('AIQ_IlluminationAsymmetry', [('block_size', '16'), ('symmetry_flag', '0'), ('dist_type', '0'),
                                        ('norm_min', '0.940618597'), ('norm_max', '0.993329746'), ('norm_flag', '0')],
          comment='1: illumination asymmetry (test 43)'),
        X('AIT_SimilarityNormalizer', [('result_size', '128 160'), ('fixed_point1', '98.461570739746094 46.00000'),
                                       ('fixed_point2', '27.53843116760254 46.000000'), ('index1', '2'),
                                       ('index2', '3')], comment='2: the normalised face, eyes on row 46'),
        X('AIQ_Dynamics', dyn_common + [('brightness_c1', '0.100783'), ('brightness_c2', '0.915104'),
                                        ('brightness_c3', '0.061068')], [masker1(face)],
          comment='3: dynamic range and brightness of the face (tests 0, 1, 2, 46)'),
        X('AIQ_Focus', comment='4: focus (test 5)'),
        X('AIQ_ColourControl', [('luminance_lower_limit', '20'), ('hue_lower_limit', '45'), ('hue_upper_limit', '245'),
                                ('hue_yellow_limit', '30'), ('hue_red_limit', '10'),
                                ('saturation_upper_limit', '250'), ('unnatural_tolerance', '0.1')],
          [X('IT_ImageMasker', [('width', '128'), ('height', '160'), ('nChannels', '3'), ('mask', flat(skin, 3))])],
          comment='5: unnatural colour of the skin (test 15)'),
        X('AIQ_Saturation', [('saturation_threshold', '230.0'), ('max_saturated', '150'), ('min_dim_highlights', '20'),
                             ('max_num_highlights', '3')], [masker1(flat(skin))],
          comment='6: clipped highlights on the skin (test 14)'),
        X('AIQ_Dynamics', dyn_common, [X('IT_Extractor', [('roi', '3 30 50 32')])],
          comment='7: right eye region contrast (test 4)'),
        X('AIQ_Dynamics', dyn_common, [X('IT_Extractor', [('roi', '73 30 50 32')])],
          comment='8: left eye region contrast (test 3)'),
        X('AIQ_GlassesClassifier', [('glass_threshold', '0.6')], [c[104][0]], comment='9: glasses (test 6), model 104'),
        X('AIQ_Glare', [('glare_threshold', '0.575')], [c[117][0]], comment='10: glare on lenses (test 24), model 117'),
        X('AIQ_DarkLenses', [('darklenses_threshold', '0.537')], [c[118][0]], comment='11: dark lenses (test 25), model 118'),
        X('AIQ_FramesTooHeavy', [('frames_threshold', '0.5')], [c[111][0]], comment='12: heavy frames (test 26), model 111'),
        X('AIQ_EyeClassifier', [('eye_threshold', '0.55'), ('lefteye', 'false')], [c[('105', False)][0]],
          comment='13: right eye valid (test 7), model 105'),
        X('AIQ_EyeClassifier', [('eye_threshold', '0.55'), ('lefteye', 'true')], [c[('105', True)][0]],
          comment='14: left eye valid (test 8), mirrored, model 105'),
        X('AIQ_InvalidEyeClassifier', [('lefteye', 'false')], [c[('110', False)][0]],
          comment='15: right eye closed, frame- or hair-covered (tests 27, 29, 31), model 110'),
        X('AIQ_InvalidEyeClassifier', [('lefteye', 'true')], [c[('110', True)][0]],
          comment='16: left eye closed, frame- or hair-covered (tests 28, 30, 32), mirrored, model 110'),
        X('AIQ_Gaze', [('gaze_tolerance', '4.0')], comment='17: gaze (test 9)'),
        X('AIQ_RedEye', [('redeye_tolerance', '10.0')], comment='18: red eye (test 10)'),
        X('AIQ_Shadows', [], [c[106][0]], comment='19: shadows (test 11), model 106'),
        X('AIQ_Sharpness', [('sharpness_threshod', '0.7')], [c[107][0]], comment='20: sharpness (test 12), model 107'),
        X('AIQ_MouthExpression', [('neutral_threshold', '0.6')], [c[108][0]],
          comment='21: mouth expression (test 13), model 108, on the full-size face'),
        X('AIQ_Background', [('background_threshold', '0.5'), ('luminance_threshold', '3.0'),
                             ('texture_threshold', '0.001'), ('std_threshold', '5.0'), ('desired_intrapupil', '90.0'),
                             ('find_seed', '3'), ('square_size', '15'), ('min_square_valid', '5'),
                             ('std_norm', '20.0')], comment='22: background (tests 16 to 22), on the full-size colour image'),
        X('AIQ_HeadCoverings', [('head_coverings_threshold', '0.6')], [c[116][0]],
          comment='23: head coverings (test 23), model 116, on the full-size face'),
        X('AIQ_MaskCroppingSpoof', [], [X('IT_Sequence', children=[masker1(face)])],
          comment='24: mask-cropping spoof (test 44)'),
        X('AIQ_MaskLowerFaceCover', comment='25: lower-face cover (test 45)'),
        X('AIQ_AgeGroupClassifier', [], [c[122][0]], comment='26: age groups (tests 33 to 37), model 122'),
        X('AIQ_GenderClassifier', [], [c[123][0]], comment='27: gender (tests 38, 39), model 123'),
        X('AIQ_RaceClassifier', [], [c[124][0]], comment='28: race (tests 40, 41, 42), model 124'),
    ]
    assert len(rows) == 28
    root = X('ZiveZezodoroz', [('compatible_detection_data_algorithm_ids', '1')], rows)
    out = ['<!-- Face-quality evaluators: the 28 evaluator elements, consumed in this order. -->']
    root.write(out, 0)
    return CRLF.join(out) + CRLF


def features_document():
    c = chains(data=False)
    check_lengths(c)
    rows = []
    for key in [104, 117, 118, 111, ('105', False), ('105', True), ('110', False), ('110', True), 106, 107, 108, 116,
                122]:
        res_id, side = (int(key[0]), 'left' if key[1] else 'right') if isinstance(key, tuple) else (key, 'face')
        rows.append(X('Chain', [('model', str(res_id)), ('side', side), ('length', str(c[key][1]))], [c[key][0]]))
    out = []
    X('FeatureChains', [], rows).write(out, 0)
    return '\n'.join(out) + '\n'


def write_cpp(path, name, blob, source):
    with open(path, 'w') as f:
        f.write('// Generated by tools/fa_config/make_fa_config.py (%s); do not edit.\n' % source)
        f.write('#include <cstdint>\n\nnamespace Quelix {\nnamespace FAConfigs {\n')
        f.write('extern const unsigned char %s[];\nextern const uint64_t %s_size;\n' % (name, name))
        f.write('const unsigned char %s[] = {\n' % name)
        for i in range(0, len(blob), 24):
            f.write(','.join(str(b) for b in blob[i:i + 24]) + ',\n')
        f.write('};\nconst uint64_t %s_size = %d;\n' % (name, len(blob)))
        f.write('const unsigned char* merge_%s() { return %s; }\n' % (name, name))
        f.write('}  // namespace FAConfigs\n}  // namespace Quelix\n')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--xml')
    ap.add_argument('--cpp')
    ap.add_argument('--features')
    a = ap.parse_args()
    text = document().encode('ascii')
    if a.xml:
        open(a.xml, 'wb').write(text)
    if a.cpp:
        write_cpp(a.cpp, 'fa_config_xml_comp', zlib.compress(text, 9), '%d bytes of text' % len(text))
    if a.features:
        open(a.features, 'w').write(features_document())


if __name__ == '__main__':
    main()
