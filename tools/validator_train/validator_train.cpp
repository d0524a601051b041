// Trains the face validator of the face finder: a linear face / non-face score
// over the validator's LBP histograms (3068 values), stored as a two-mode float32
// subspace so that the chain's arc-cosine confidence turns it into a faceness:
//   mode 0: w - b / 52   (the 52 histograms each sum to 1, so this is w.x - b)
//   mode 1: g / 52       (a constant g: faceness = atan(max(w.x - b, 0) / g) / (pi/2))
// w is a diagonal linear discriminant (class-mean difference over the summed
// per-feature variances), b puts 99.7 % of the training faces above 0, and g gives
// the median training face a faceness of 0.95.
//
// Data (all from Debian packages):
//  faces: libdlib19.1's example faces with their 68-point annotations
//    (training_with_face_landmarks.xml), eyes = means of points 42-47 (left)
//    and 36-41 (right); 24 jittered copies each (eye positions moved up to
//    20 % of the eye distance) and their mirror images;
//  non-faces: random eye pairs (distance 16-120 px, roll up to 20 degrees) in
//    python3-skimage photos without people (brick, grass, gravel, coins,
//    hubble_deep_field, motorcycle_left, page, text, moon, horse, rocket, retina,
//    logo, color) and in the dlib example photos away from every annotated face.
//  The random generator is seeded (std::mt19937, seed 20261213): the output is
//  reproducible. The testing_with_face_landmarks.xml faces are held out and
//  reported as a check.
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

struct Face {
    Point2D left, right;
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
    std::vector<float> features(const Image& img, const Point2D& left, const Point2D& right, bool mirror) const
    {
        AutoIObjectPtr<Image> crop(Image::create());
        crop->recreate(64, 80, Image::FORMAT_8U, 1);
        try {
            SimilarityTransform(*crop, img, left, kFixedLeft, right, kFixedRight, ANTI_ALIASING_NONE, 1.05);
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
                 std::vector<std::vector<float>>& out)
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
        std::vector<float> f = ex.features(*img, left, right, false);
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
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: validator_train <validator_features.xml> <output.cpp>\n");
        return 2;
    }
    Extractor ex(argv[1]);
    std::mt19937 rng(20261213);
    const std::vector<Photo> train = readAnnotations(std::string(kFaces) + "training_with_face_landmarks.xml");
    const std::vector<Photo> test = readAnnotations(std::string(kFaces) + "testing_with_face_landmarks.xml");

    std::vector<std::vector<float>> pos, neg, testPos, testNeg;
    faceSamples(rng, ex, train, 24, pos);
    faceSamples(rng, ex, test, 4, testPos);
    for (const char* name :
         {"brick.png", "grass.png", "gravel.png", "coins.png", "hubble_deep_field.jpg", "motorcycle_left.png",
          "page.png", "text.png", "moon.png", "horse.png", "rocket.jpg", "retina.jpg", "logo.png", "color.png"}) {
        Photo p;
        p.path = std::string(kSkimage) + name;
        randomPairs(rng, ex, p, 300, neg);
    }
    for (const Photo& p : train) randomPairs(rng, ex, p, 400, neg);
    for (const Photo& p : test) randomPairs(rng, ex, p, 100, testNeg);
    std::printf("training: %zu face samples, %zu non-face samples\n", pos.size(), neg.size());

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
    std::vector<double> w(kDim);
    for (int j = 0; j < kDim; ++j) w[j] = (mp[j] - mn[j]) / (vp[j] + vn[j] + 0.1 * meanVar);

    std::vector<double> sp;
    for (const auto& x : pos) sp.push_back(dot(w, x));
    std::sort(sp.begin(), sp.end());
    const double b = sp[sp.size() * kKeepFaces];
    const double median = sp[sp.size() / 2] - b;
    const double g = median / std::tan(0.95 * M_PI / 2);

    auto rate = [&](const std::vector<std::vector<float>>& set) {
        size_t above = 0;
        for (const auto& x : set) above += dot(w, x) > b;
        return set.empty() ? 0.0 : double(above) / set.size();
    };
    std::printf(
        "accepted: training faces %.3f, training non-faces %.3f, held-out faces %.3f, held-out non-faces %.3f\n",
        rate(pos), rate(neg), rate(testPos), rate(testNeg));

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
    for (int j = 0; j < kDim; ++j) putF(static_cast<float>(w[j] - b / 52));
    for (int j = 0; j < kDim; ++j) putF(static_cast<float>(g / 52));

    std::FILE* out = std::fopen(argv[2], "w");
    if (!out) return 1;
    std::fprintf(out, "// Generated by tools/validator_train (see its source for data and parameters); do not edit.\n");
    std::fprintf(out, "// clang-format off\n");
    std::fprintf(out, "#include <cstddef>\n\nnamespace Quelix { namespace FFCommon {\n");
    std::fprintf(
        out, "extern const unsigned char validator_space_data[];\nextern const size_t validator_space_data_size;\n");
    std::fprintf(out, "const unsigned char validator_space_data[] = {\n");
    for (size_t i = 0; i < blob.size(); ++i) std::fprintf(out, "%u,%s", blob[i], (i % 24 == 23) ? "\n" : "");
    std::fprintf(out, "};\nconst size_t validator_space_data_size = %zu;\n}}  // namespace Quelix::FFCommon\n",
                 blob.size());
    std::fclose(out);
    std::printf("wrote %zu bytes of model to %s\n", blob.size(), argv[2]);
    return 0;
}
