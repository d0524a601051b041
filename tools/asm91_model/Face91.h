// The 91-point face layout of the built-in active-shape model, derived from the
// 68-point (iBUG 300-W) landmarks that dlib's shape predictor fits and that its
// example annotations carry. Every part is left-right symmetric: the mirror of
// an eye or brow landmark first + j is the other part's first + (4 - j) mod 8,
// of the nose 78 - i, of the outline 150 - i and of the head top 174 - i. Shared by the model tool and the tests that
// check fitted faces against dlib's landmarks.
#pragma once

#include <string>
#include <vector>

namespace face91 {

struct P {
    double x = 0, y = 0;
};

constexpr int kPoints = 91;
constexpr int kAnchor1 = 16;  // right eye, outer corner
constexpr int kAnchor2 = 28;  // left eye, outer corner

// The 91 points from 68 dlib points (image coordinates). Outline, lips, eye and
// brow corners and the nose wings and base centre are dlib points; eye lids, the
// brows' upper edge and the nostril line are resampled along dlib's polylines;
// the brows' lower edge is the upper edge moved towards the eye by 0.12 eye
// distances, the nose sides are the bridge moved sideways; the head-top arc
// (84-90) is synthesised: half an ellipse over the temples (dlib 0 and 16)
// rising 1.5 half face widths above them.
std::vector<P> from68(const std::vector<P>& p68);

// dlib index that a 91-point landmark coincides with, or -1 (resampled and
// synthesised points).
int dlibIndexOf(int landmark91);

// dlib's left-right mirror permutation of the 68 points.
int mirror68(int i);

// Faces of a dlib image-metadata XML file (the annotation files beside dlib's
// example faces): image file name and 68 points per face box.
struct AnnotatedFace {
    std::string file;
    std::vector<P> points;  // 68
};
std::vector<AnnotatedFace> readDlibAnnotations(const std::string& xmlPath);

// The topology of the 91 points as (name, closed, first, count) parts.
struct Part {
    const char* name;
    bool closed;
    int first;
    int count;
};
const std::vector<Part>& parts();

}  // namespace face91
