// Trains the face validators of the face finder: a linear face / non-face score
// over the validator's LBP histograms (3068 values), stored as a two-mode float32
// subspace so that the chain's arc-cosine confidence turns it into a faceness:
//   mode 0: w - b / 52   (the 52 histograms each sum to 1, so this is w.x - b)
//   mode 1: g / 52       (a constant g: faceness = atan(max(w.x - b, 0) / g) / (pi/2))
// w is a diagonal linear discriminant (class-mean difference over the summed
// per-feature variances), b puts 99.7 % of the training faces above 0, and g gives
// the median training face a faceness of 0.95.
//
// Two models come out of one run:
//  - the shared validator (legacy and High Accuracy finders, models 113 and 133):
//    crops taken without anti-aliasing from the photos as they are;
//  - the "mobile" finder's validator (model 133 of that configuration): crops taken
//    as that finder takes them, with Gaussian anti-aliasing, from faces placed at
//    camera sizes (24 to 160 pixels between the eyes, the photo enlarged or reduced
//    with bilinear or bicubic interpolation), half of them wearing glasses drawn on
//    their 68 landmarks (below). The "mobile" finder reports a face's pose as known
//    only from a faceness of about 0.91 up, so frontal faces with glasses of every
//    kind, heavy dark frames included, must score as high as faces without.
//
// Data (all from Debian packages):
//  faces: libdlib19.1's example faces with their 68-point annotations
//    (training_with_face_landmarks.xml), eyes = means of points 42-47 (left)
//    and 36-41 (right); 24 jittered copies each (eye positions moved up to
//    20 % of the eye distance) and their mirror images (the mobile model: 48
//    copies at camera sizes, each also mirrored);
//  non-faces: random eye pairs (distance 16-120 px, roll up to 20 degrees) in
//    python3-skimage photos without people (brick, grass, gravel, coins,
//    hubble_deep_field, motorcycle_left, page, text, moon, horse, rocket, retina,
//    logo, color) and in the dlib example photos away from every annotated face.
//  Glasses: two lenses around the eyes (width 1.15 to 1.55 times the eye's corner
//    distance, so they narrow with a turned head, height 0.22 to 0.36 eye
//    distances, a shape from round to rectangular), a rim 1.5 % to 10 % of the eye
//    distance thick, dark (grey 10-70) seven times in ten, else light (110-210);
//    lenses tinted (0.55 to 0.9 of the light) three times in ten, a bright glint
//    one time in five; a bridge over the nose (point 27) and arms from the lenses'
//    outer edges to the face's sides (points 0 and 16). Drawn anti-aliased.
//  The random generators are seeded (std::mt19937, seed 20261213 for the shared
//  model, 20261215 for the mobile one and 20261216 for its checks): the output is
//  reproducible. The testing_with_face_landmarks.xml faces are held out and
//  reported as a check; for the mobile model also at camera sizes with and without
//  glasses, its turned faces (nose tip nearer one jaw end by 0.45 outline widths or
//  more) and non-faces in photos that training never saw (coffee, chelsea,
//  clock_motion, cell, ihc, motorcycle_right).
//
// Usage: validator_train <validator_features.xml> <shared.cpp> [<mobile.cpp>]
#include "core/XMLDocument.h"
#include "features/Data.h"
#include "features/ImageAnalyzers.h"
#include "features/ModuleHandles.h"
#include "features/XML_IA_Parser.h"
#include "image/FlipRotateScale.h"
#include "image/Image.h"
#include "image/SimilarityTransform.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {
const char* kFaces = "/usr/share/doc/libdlib19.1/examples/faces/";
const char* kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
const Point2D kFixedLeft{49.230785369873047, 23.0}, kFixedRight{13.76921558380127, 23.0};
const int kDim = 3068;
// Eye positions of training faces move up to this fraction of the eye distance
// (the cascade finder's eye estimates are about that far off).
const double kJitter = 0.2;
// Share of the training faces left below the acceptance line.
const double kKeepFaces = 0.003;
// The mobile model learns frontal faces only: those whose nose tip lies less than
// this many outline widths off the middle of the jaw ends. Its checks call a face
// turned from kTurnedYaw up, and move the eyes of their crops up to kCheckJitter
// eye distances, about as far as the mobile finder's eye estimates are off.
const double kFrontalYaw = 0.35, kTurnedYaw = 0.45, kCheckJitter = 0.08;

struct Face {
    Point2D left, right;
    std::vector<cv::Point2d> points;  // the 68 landmarks
    double yaw = 0;                   // nose tip (30) off the middle of the jaw ends (0, 16), in outline widths
};
struct Photo {
    std::string path;
    std::vector<Face> faces;
};

std::vector<Photo> readAnnotations(const std::string& file)
{
    std::vector<Photo> photos;
    pugi::xml_document doc;
    if (!doc.load_file(file.c_str())) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        std::exit(1);
    }
    for (pugi::xml_node img : doc.child("dataset").child("images").children("image")) {
        Photo p;
        p.path = std::string(kFaces) + img.attribute("file").value();
        for (pugi::xml_node box : img.children("box")) {
            double pts[68][2] = {};
            for (pugi::xml_node part : box.children("part")) {
                const int i = std::atoi(part.attribute("name").value());
                if (i >= 0 && i < 68) {
                    pts[i][0] = part.attribute("x").as_double();
                    pts[i][1] = part.attribute("y").as_double();
                }
            }
            Face f;
            for (int i = 0; i < 68; ++i) f.points.emplace_back(pts[i][0], pts[i][1]);
            f.yaw = ((pts[30][0] - pts[0][0]) - (pts[16][0] - pts[30][0])) / (pts[16][0] - pts[0][0]);
            for (int i = 0; i < 6; ++i) {
                f.right.x += pts[36 + i][0] / 6;
                f.right.y += pts[36 + i][1] / 6;
                f.left.x += pts[42 + i][0] / 6;
                f.left.y += pts[42 + i][1] / 6;
            }
            p.faces.push_back(f);
        }
        photos.push_back(p);
    }
    return photos;
}

AutoIObjectPtr<Image> loadGrey(const std::string& path)
{
    cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (m.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    AutoIObjectPtr<Image> img(Image::create());
    img->create_from_Mat(m);
    return img;
}

struct Extractor {
    AutoIObjectPtr<XMLDocument> doc{XMLDocument::create()};
    AutoIObjectPtr<IImageAnalyzer> chain;
    explicit Extractor(const std::string& xml)
    {
        std::ifstream in(xml);
        std::stringstream ss;
        ss << in.rdbuf();
        if (!doc->setText(ss.str().c_str())) {
            std::fprintf(stderr, "cannot parse %s\n", xml.c_str());
            std::exit(1);
        }
        AutoIObjectPtr<IXMLIterator> it = doc->parse();
        chain = parseIA(*it, P_USING_FS_CONFIG);
    }
    // Features of the crop whose eyes are at `left` and `right`; empty when the
    // warp is impossible.
    std::vector<float> features(const Image& img, const Point2D& left, const Point2D& right, bool mirror,
                                AntiAliasingFilterType antiAlias = ANTI_ALIASING_NONE) const
    {
        AutoIObjectPtr<Image> crop(Image::create());
        crop->recreate(64, 80, Image::FORMAT_8U, 1);
        try {
            SimilarityTransform(*crop, img, left, kFixedLeft, right, kFixedRight, antiAlias, 1.05);
        } catch (const std::exception&) {
            return {};
        }
        const Image* in = crop.get();
        AutoIObjectPtr<Image> flipped(Image::create());
        if (mirror) {
            FlipImage(*flipped, *crop, true);
            in = flipped.get();
        }
        AutoIObjectPtr<Data> out = chain->applyTransform(*in);
        const float* v = DataTemplates::getData<float>(out->getBuffer(), out->getFormat());
        return std::vector<float>(v, v + out->getSize());
    }
};

bool nearFace(const Photo& p, const Point2D& c, double d)
{
    for (const Face& f : p.faces) {
        const double fd = std::hypot(f.left.x - f.right.x, f.left.y - f.right.y);
        const Point2D fc{(f.left.x + f.right.x) / 2, (f.left.y + f.right.y) / 2};
        if (std::hypot(fc.x - c.x, fc.y - c.y) < 2.5 * std::max(fd, d)) return true;
    }
    return false;
}

void randomPairs(std::mt19937& rng, const Extractor& ex, const Photo& p, int count,
                 std::vector<std::vector<float>>& out, AntiAliasingFilterType antiAlias = ANTI_ALIASING_NONE)
{
    AutoIObjectPtr<Image> img = loadGrey(p.path);
    const double W = img->getWidth(), H = img->getHeight();
    std::uniform_real_distribution<double> u(0, 1);
    int made = 0;
    for (int tries = 0; made < count && tries < count * 20; ++tries) {
        const double d = 16 + u(rng) * std::min(104.0, std::min(W, H) / 3);
        const double a = (u(rng) - 0.5) * 0.7;
        const Point2D c{d + u(rng) * (W - 2 * d), d / 2 + u(rng) * (H - 3 * d)};
        if (nearFace(p, c, d)) continue;
        const Point2D left{c.x + d / 2 * std::cos(a), c.y + d / 2 * std::sin(a)};
        const Point2D right{c.x - d / 2 * std::cos(a), c.y - d / 2 * std::sin(a)};
        std::vector<float> f = ex.features(*img, left, right, false, antiAlias);
        if (f.size() != size_t(kDim)) continue;
        out.push_back(f);
        ++made;
    }
}

void faceSamples(std::mt19937& rng, const Extractor& ex, const std::vector<Photo>& photos, int jitters,
                 std::vector<std::vector<float>>& out)
{
    std::uniform_real_distribution<double> u(-1, 1);
    for (const Photo& p : photos) {
        AutoIObjectPtr<Image> img = loadGrey(p.path);
        for (const Face& f : p.faces) {
            const double d = std::hypot(f.left.x - f.right.x, f.left.y - f.right.y);
            for (int j = 0; j < jitters; ++j) {
                const double s = j == 0 ? 0 : kJitter * d;
                const Point2D l{f.left.x + s * u(rng), f.left.y + s * u(rng)};
                const Point2D r{f.right.x + s * u(rng), f.right.y + s * u(rng)};
                for (bool mirror : {false, true}) {
                    std::vector<float> v = ex.features(*img, l, r, mirror);
                    if (v.size() == size_t(kDim)) out.push_back(v);
                }
            }
        }
    }
}

double dot(const std::vector<double>& w, const std::vector<float>& x)
{
    double s = 0;
    for (int j = 0; j < kDim; ++j) s += w[j] * x[j];
    return s;
}

using Samples = std::vector<std::vector<float>>;

struct Model {
    std::vector<double> w;
    double b = 0, g = 1;
    double score(const std::vector<float>& x) const { return dot(w, x) - b; }
    // The chain's faceness of x.
    double faceness(const std::vector<float>& x) const { return std::atan(std::max(score(x), 0.0) / g) / (M_PI / 2); }
};

Model trainModel(const Samples& pos, const Samples& neg)
{
    std::vector<double> mp(kDim, 0), mn(kDim, 0), vp(kDim, 0), vn(kDim, 0);
    for (const auto& x : pos)
        for (int j = 0; j < kDim; ++j) mp[j] += x[j] / pos.size();
    for (const auto& x : neg)
        for (int j = 0; j < kDim; ++j) mn[j] += x[j] / neg.size();
    for (const auto& x : pos)
        for (int j = 0; j < kDim; ++j) vp[j] += (x[j] - mp[j]) * (x[j] - mp[j]) / pos.size();
    for (const auto& x : neg)
        for (int j = 0; j < kDim; ++j) vn[j] += (x[j] - mn[j]) * (x[j] - mn[j]) / neg.size();
    double meanVar = 0;
    for (int j = 0; j < kDim; ++j) meanVar += (vp[j] + vn[j]) / kDim;
    Model m;
    m.w.resize(kDim);
    for (int j = 0; j < kDim; ++j) m.w[j] = (mp[j] - mn[j]) / (vp[j] + vn[j] + 0.1 * meanVar);

    std::vector<double> sp;
    for (const auto& x : pos) sp.push_back(dot(m.w, x));
    std::sort(sp.begin(), sp.end());
    m.b = sp[sp.size() * kKeepFaces];
    const double median = sp[sp.size() / 2] - m.b;
    m.g = median / std::tan(0.95 * M_PI / 2);
    return m;
}

// Share of the samples whose faceness is above `line` (0: any face score above 0).
double rateAbove(const Model& m, const Samples& set, double line = 0)
{
    size_t above = 0;
    for (const auto& x : set) above += line == 0 ? m.score(x) > 0 : m.faceness(x) >= line;
    return set.empty() ? 0.0 : double(above) / set.size();
}

double medianFaceness(const Model& m, const Samples& set)
{
    std::vector<double> f;
    for (const auto& x : set) f.push_back(m.faceness(x));
    if (f.empty()) return 0;
    std::nth_element(f.begin(), f.begin() + f.size() / 2, f.end());
    return f[f.size() / 2];
}

// Writes the model as the C++ item `name` (and `name`_size) of Quelix::FFCommon.
bool writeModel(const Model& m, const char* path, const std::string& name)
{
    // Binary subspace model, float32: n, k, k eigenvalues, k eigenvectors.
    std::vector<unsigned char> blob;
    auto put32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) blob.push_back((v >> (8 * k)) & 0xFF);
    };
    auto putF = [&](float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        put32(v);
    };
    put32(kDim);
    put32(2);
    putF(1.0f);
    putF(1.0f);
    for (int j = 0; j < kDim; ++j) putF(static_cast<float>(m.w[j] - m.b / 52));
    for (int j = 0; j < kDim; ++j) putF(static_cast<float>(m.g / 52));

    std::FILE* out = std::fopen(path, "w");
    if (!out) return false;
    std::fprintf(out, "// Generated by tools/validator_train (see its source for data and parameters); do not edit.\n");
    std::fprintf(out, "// clang-format off\n");
    std::fprintf(out, "#include <cstddef>\n\nnamespace Quelix { namespace FFCommon {\n");
    std::fprintf(out, "extern const unsigned char %s[];\nextern const size_t %s_size;\n", name.c_str(), name.c_str());
    std::fprintf(out, "const unsigned char %s[] = {\n", name.c_str());
    for (size_t i = 0; i < blob.size(); ++i) std::fprintf(out, "%u,%s", blob[i], (i % 24 == 23) ? "\n" : "");
    std::fprintf(out, "};\nconst size_t %s_size = %zu;\n}}  // namespace Quelix::FFCommon\n", name.c_str(),
                 blob.size());
    std::fclose(out);
    std::printf("wrote %zu bytes of model to %s\n", blob.size(), path);
    return true;
}

// ---- The mobile finder's faces: camera sizes, Gaussian anti-aliased crops, glasses.

cv::Point2d toCv(const Point2D& p) { return {p.x, p.y}; }

cv::Point2d apply(const cv::Matx23d& a, const cv::Point2d& p)
{
    return {a(0, 0) * p.x + a(0, 1) * p.y + a(0, 2), a(1, 0) * p.x + a(1, 1) * p.y + a(1, 2)};
}

// Glasses drawn on a grey picture from a face's 68 landmarks (see the header).
void drawGlasses(std::mt19937& rng, cv::Mat& grey, const std::vector<cv::Point2d>& pts)
{
    std::uniform_real_distribution<double> u(0, 1);
    auto in = [&](double lo, double hi) { return lo + (hi - lo) * u(rng); };
    auto mean = [&](int from, int count) {
        cv::Point2d s(0, 0);
        for (int i = from; i < from + count; ++i) s += pts[i];
        return s / count;
    };
    const cv::Point2d right = mean(36, 6), left = mean(42, 6);
    const double d = cv::norm(left - right);
    const cv::Point2d ux = (left - right) / d, uy(-ux.y, ux.x);
    const double hh = in(0.22, 0.36) * d, widthFactor = in(1.15, 1.55), exponent = in(0.3, 1.0);
    const double drop = in(0.0, 0.1) * d;
    const int thick = std::max(1, int(std::lround(in(0.015, 0.10) * d)));
    const bool dark = u(rng) < 0.7;
    const double rimGrey = dark ? in(10, 70) : in(110, 210);
    const bool tinted = u(rng) < 0.3, glint = u(rng) < 0.2;
    const double tint = in(0.55, 0.9);
    auto fixed = [](const cv::Point2d& p) { return cv::Point(int(std::lround(p.x * 16)), int(std::lround(p.y * 16))); };
    std::vector<std::vector<cv::Point>> lenses;
    cv::Point2d inner[2], outer[2];
    for (int e = 0; e < 2; ++e) {
        // Right eye: corners 36 (outer) and 39 (inner); left eye: 45 (outer) and 42 (inner).
        const cv::Point2d o = e == 0 ? pts[36] : pts[45], i = e == 0 ? pts[39] : pts[42];
        const double hw = widthFactor * cv::norm(o - i);
        const cv::Point2d c = (o + i) / 2 + uy * drop;
        const double side = e == 0 ? -1 : 1;  // outward along ux
        std::vector<cv::Point> poly;
        for (int k = 0; k < 64; ++k) {
            const double t = 2 * M_PI * k / 64;
            const double cx = std::copysign(std::pow(std::fabs(std::cos(t)), exponent), std::cos(t));
            const double cy = std::copysign(std::pow(std::fabs(std::sin(t)), exponent), std::sin(t));
            poly.push_back(fixed(c + ux * (hw * cx) + uy * (hh * cy)));
        }
        lenses.push_back(poly);
        inner[e] = c - ux * (side * hw) - uy * (0.3 * hh);
        outer[e] = c + ux * (side * hw) - uy * (0.3 * hh);
    }
    if (tinted) {
        cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8U), dim;
        cv::fillPoly(mask, lenses, cv::Scalar(255), cv::LINE_AA, 4);
        grey.convertTo(dim, -1, tint, 0);
        dim.copyTo(grey, mask);
    }
    if (glint) {
        const int e = u(rng) < 0.5 ? 0 : 1;
        const cv::Point2d c = e == 0 ? right : left;
        cv::line(grey, fixed(c - ux * (0.2 * d) - uy * (0.05 * d)), fixed(c - ux * (0.05 * d) - uy * (0.2 * d)),
                 cv::Scalar(in(180, 255)), std::max(1, thick / 2), cv::LINE_AA, 4);
    }
    const cv::Scalar rim(rimGrey);
    cv::polylines(grey, lenses, true, rim, thick, cv::LINE_AA, 4);
    const cv::Point2d bridge = pts[27] - uy * in(0.0, 0.08) * d;
    cv::line(grey, fixed(inner[0]), fixed(bridge), rim, thick, cv::LINE_AA, 4);
    cv::line(grey, fixed(bridge), fixed(inner[1]), rim, thick, cv::LINE_AA, 4);
    // Arms to the face's sides at the lenses' height.
    const cv::Point2d sideR = pts[0] - uy * uy.dot(pts[0] - outer[0]),
                      sideL = pts[16] - uy * uy.dot(pts[16] - outer[1]);
    cv::line(grey, fixed(outer[0]), fixed(sideR), rim, thick, cv::LINE_AA, 4);
    cv::line(grey, fixed(outer[1]), fixed(sideL), rim, thick, cv::LINE_AA, 4);
}

// One face of `photo` at a camera size: the eyes `eyes` pixels apart and level,
// on a canvas of four times that, with glasses drawn when `glasses`; then the
// features of `jitters` crops whose eyes move up to kJitter eye distances, each
// also mirrored, taken as the mobile finder takes them.
void cameraFace(std::mt19937& rng, const Extractor& ex, const cv::Mat& photo, const Face& f, double eyes, bool glasses,
                int jitters, Samples& out, double jitter)
{
    std::uniform_real_distribution<double> u(-1, 1);
    const cv::Point2d l = toCv(f.left), r = toCv(f.right), c = (l + r) / 2;
    const double d = cv::norm(l - r);
    const int side = int(std::ceil(4 * eyes));
    cv::Mat rot = cv::getRotationMatrix2D(c, std::atan2(l.y - r.y, l.x - r.x) * 180 / M_PI, eyes / d);
    rot.at<double>(0, 2) += 2 * eyes - c.x;
    rot.at<double>(1, 2) += 1.5 * eyes - c.y;
    const cv::Matx23d a(rot);
    cv::Mat canvas;
    cv::warpAffine(photo, canvas, rot, cv::Size(side, side), u(rng) < 0 ? cv::INTER_LINEAR : cv::INTER_CUBIC,
                   cv::BORDER_REPLICATE);
    if (glasses) {
        std::vector<cv::Point2d> placed;
        for (const cv::Point2d& p : f.points) placed.push_back(apply(a, p));
        drawGlasses(rng, canvas, placed);
    }
    AutoIObjectPtr<Image> img(Image::create());
    img->create_from_Mat(canvas);
    const cv::Point2d pl = apply(a, l), pr = apply(a, r);
    for (int j = 0; j < jitters; ++j) {
        const double s = jitter * eyes;
        const Point2D jl{pl.x + s * u(rng), pl.y + s * u(rng)}, jr{pr.x + s * u(rng), pr.y + s * u(rng)};
        for (bool mirror : {false, true}) {
            std::vector<float> v = ex.features(*img, jl, jr, mirror, ANTI_ALIASING_GAUSSIAN);
            if (v.size() == size_t(kDim)) out.push_back(v);
        }
    }
}

// Faces of `photos` at camera sizes from 24 to 160 pixels between the eyes
// (log-uniform), `copies` per face, glasses on every other copy (or on all or
// none when `glasses` says so: 1 all, 0 none, -1 every other).
void cameraFaces(std::mt19937& rng, const Extractor& ex, const std::vector<Photo>& photos, int copies, int glasses,
                 Samples& out, const std::function<bool(const Face&)>& keep, double jitter)
{
    std::uniform_real_distribution<double> u(0, 1);
    for (const Photo& p : photos) {
        cv::Mat photo = cv::imread(p.path, cv::IMREAD_GRAYSCALE);
        for (const Face& f : p.faces) {
            if (!keep(f)) continue;
            for (int k = 0; k < copies; ++k) {
                const double eyes = 24 * std::exp(u(rng) * std::log(160.0 / 24));
                const bool withGlasses = glasses < 0 ? k % 2 == 1 : glasses == 1;
                cameraFace(rng, ex, photo, f, eyes, withGlasses, 1, out, jitter);
            }
        }
    }
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: validator_train <validator_features.xml> <shared.cpp> [<mobile.cpp>]\n");
        return 2;
    }
    Extractor ex(argv[1]);
    std::mt19937 rng(20261213);
    const std::vector<Photo> train = readAnnotations(std::string(kFaces) + "training_with_face_landmarks.xml");
    const std::vector<Photo> test = readAnnotations(std::string(kFaces) + "testing_with_face_landmarks.xml");
    const char* kNoPeople[] = {"brick.png",           "grass.png",  "gravel.png", "coins.png", "hubble_deep_field.jpg",
                               "motorcycle_left.png", "page.png",   "text.png",   "moon.png",  "horse.png",
                               "rocket.jpg",          "retina.jpg", "logo.png",   "color.png"};

    Samples pos, neg, testPos, testNeg;
    faceSamples(rng, ex, train, 24, pos);
    faceSamples(rng, ex, test, 4, testPos);
    for (const char* name : kNoPeople) {
        Photo p;
        p.path = std::string(kSkimage) + name;
        randomPairs(rng, ex, p, 300, neg);
    }
    for (const Photo& p : train) randomPairs(rng, ex, p, 400, neg);
    for (const Photo& p : test) randomPairs(rng, ex, p, 100, testNeg);
    std::printf("shared: %zu face samples, %zu non-face samples\n", pos.size(), neg.size());
    const Model shared = trainModel(pos, neg);
    std::printf(
        "accepted: training faces %.3f, training non-faces %.3f, held-out faces %.3f, held-out non-faces %.3f\n",
        rateAbove(shared, pos), rateAbove(shared, neg), rateAbove(shared, testPos), rateAbove(shared, testNeg));
    if (!writeModel(shared, argv[2], "validator_space_data")) return 1;
    if (argc == 3) return 0;

    // The mobile finder's model.
    std::mt19937 mobileRng(20261215);
    Samples mPos, mNeg;
    auto frontal = [](const Face& f) { return std::fabs(f.yaw) < kFrontalYaw; };
    cameraFaces(mobileRng, ex, train, 48, -1, mPos, frontal, kJitter);
    for (const char* name : kNoPeople) {
        Photo p;
        p.path = std::string(kSkimage) + name;
        randomPairs(mobileRng, ex, p, 300, mNeg, ANTI_ALIASING_GAUSSIAN);
    }
    for (const Photo& p : train) randomPairs(mobileRng, ex, p, 400, mNeg, ANTI_ALIASING_GAUSSIAN);
    std::printf("mobile: %zu face samples, %zu non-face samples\n", mPos.size(), mNeg.size());
    const Model mobile = trainModel(mPos, mNeg);

    // Checks, each set made the same way for both models (the shared one as the
    // mobile finder uses it today, with Gaussian anti-aliasing).
    std::mt19937 checkRng(20261216);
    const double kPoseLine = 0.9107;
    auto turned = [](const Face& f) { return std::fabs(f.yaw) >= kTurnedYaw; };
    Samples heldFrontal, heldFrontalGlasses, heldTurned, trainTurned, heldTurnedGlasses, unseen, heldNeg;
    cameraFaces(checkRng, ex, test, 12, 0, heldFrontal, frontal, kCheckJitter);
    cameraFaces(checkRng, ex, test, 12, 1, heldFrontalGlasses, frontal, kCheckJitter);
    cameraFaces(checkRng, ex, test, 12, 0, heldTurned, turned, kCheckJitter);
    cameraFaces(checkRng, ex, test, 12, 1, heldTurnedGlasses, turned, kCheckJitter);
    cameraFaces(checkRng, ex, train, 12, 0, trainTurned, turned, kCheckJitter);
    for (const char* name :
         {"coffee.png", "chelsea.png", "clock_motion.png", "cell.png", "ihc.png", "motorcycle_right.png"}) {
        Photo p;
        p.path = std::string(kSkimage) + name;
        randomPairs(checkRng, ex, p, 300, unseen, ANTI_ALIASING_GAUSSIAN);
    }
    for (const Photo& p : test) randomPairs(checkRng, ex, p, 100, heldNeg, ANTI_ALIASING_GAUSSIAN);
    std::printf("share at or above the pose line %.4f (median faceness), shared model -> mobile model:\n", kPoseLine);
    auto row = [&](const char* what, const Samples& set) {
        std::printf("  %-40s %5zu  %.3f (%.3f) -> %.3f (%.3f)\n", what, set.size(), rateAbove(shared, set, kPoseLine),
                    medianFaceness(shared, set), rateAbove(mobile, set, kPoseLine), medianFaceness(mobile, set));
    };
    row("training faces", mPos);
    row("held-out frontal faces", heldFrontal);
    row("held-out frontal faces, glasses drawn", heldFrontalGlasses);
    row("held-out turned faces", heldTurned);
    row("held-out turned faces, glasses drawn", heldTurnedGlasses);
    row("training turned faces", trainTurned);
    row("held-out non-faces (dlib photos)", heldNeg);
    row("non-faces of unseen photos", unseen);
    std::printf("share above faceness 0.15 (the face-quality engine's default threshold):\n");
    std::printf("  %-40s %.3f -> %.3f\n", "held-out non-faces (dlib photos)", rateAbove(shared, heldNeg, 0.15),
                rateAbove(mobile, heldNeg, 0.15));
    std::printf("  %-40s %.3f -> %.3f\n", "non-faces of unseen photos", rateAbove(shared, unseen, 0.15),
                rateAbove(mobile, unseen, 0.15));
    return writeModel(mobile, argv[3], "validator_space_mobile_data") ? 0 : 1;
}
