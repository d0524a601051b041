// Makes the 91-point face model of the built-in active-shape configuration from
// real faces: dlib's annotated example faces and dlib's 68-point fits on further
// packaged photos. See README.md beside this file for inputs and parameters.
//
//   asm91_model <faces dir> <shape predictor .dat or -> <output dir> [--exclude PHOTO] [extra photo ...]
//
// --exclude leaves the annotated faces of one training photo out, so that
// asm91_eval can measure the model on them (README.md, "Choosing the parameters").
//
// Writes into <output dir>:
//   face_shape_space_adult.bin   29-mode shape space (binary subspace model, float64)
//   face_shape_space_adult.cpp   the same bytes as a C++ array for the library
//   face_plus_engine.xml.z       the "ASM3DSearchEngine" element (zlib stream)
//   face_plus_initializer.xml    the "SI_FaceFromEyesMouth" element
//   topology_plus.txt            the shape-topology text
//   asm91_model.log              what went in and what came out
#include "Face91.h"

#include "features/SubSpaceDescriptor.h"
#include "image/FlipRotateScale.h"
#include "image/Image.h"
#include "image/ImageCopy.h"
#include "image/ImageGradient.h"
#include "image/LBP.h"
#include "shapes/PointManagers.h"
#include "shapes/Shape2D.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using face91::P;

namespace {

// ---- parameters (recorded in README.md; chosen by leaving training photos out) ----
constexpr int kModes = 29;
constexpr double kAnchorDistance = 100.0;  // outer eye corners in the mean shape
const int kScales[2] = {64, 128};
constexpr int kBins = 8, kSquareWidthGH = 4;
const int kSquaresGH[2] = {6, 8};
const int kSquaresLBP[2] = {2, 4};
const int kSquareWidthLBP[2] = {12, 8};
constexpr int kHistWidth = 59;
// Every face also enters blurred by these Gaussian sigmas (pixels of the
// photo): faces are searched in enlarged or soft photos, and templates learnt
// from sharp faces alone follow detail that such photos no longer show.
const double kBlurSigmas[] = {0.7, 1.4};
// Descriptor templates: linear discriminants between the descriptors at the
// true points and those at 8 positions on each of these circles around them
// (pixels of the scale), w = (S + kRidge * trace(S) / d * I)^-1 (m_true - m_around)
// with S the mean of the two classes' covariances.
const int kRadii[] = {3, 6, 10, 14, 20};
constexpr double kRidge = 1.0;
// Search offsets: lines along the normal of half-length kNormalReach sigma,
// 2 to kNormalMost pixels; grids of half-size kGridReach sigma, 5 to 12 pixels.
constexpr double kNormalReach = 4.0, kGridReach = 1.5;
constexpr int kNormalMost = 16;
// Landmarks served by the gradient-histogram finder; the others use LBP.
bool usesGradientHistogram(int scale, int i)
{
    if (scale == 0) return i == 39 || i >= 59;  // 33: nose base centre, inner lip, outline, head top
    return i <= 15 || (i >= 36 && i <= 83);     // 64: brows, nose base, lips, outline
}
// Landmarks searched on a square grid instead of along their normal.
bool usesGrid(int i) { return i == 16 || i == 20 || i == 24 || i == 28 || i == 39 || i == 47 || i == 53; }

struct Sample {
    cv::Mat grey;
    std::vector<P> shape;  // 91 points in image coordinates
    std::string origin;
};

Shape2D toShape(const std::vector<P>& p)
{
    Shape2D s;
    s.setPointCount(uint32_t(p.size()));
    for (size_t i = 0; i < p.size(); ++i) s.setPoint(uint32_t(i), {p[i].x, p[i].y});
    s.setAnchorPointIndexes(face91::kAnchor1, face91::kAnchor2);
    return s;
}

// A face, its mirror image and their blurred copies.
void addFace(std::vector<Sample>& samples, const cv::Mat& grey, const std::vector<P>& p68, const std::string& origin)
{
    cv::Mat flipped;
    cv::flip(grey, flipped, 1);
    std::vector<P> m(68);
    for (int i = 0; i < 68; ++i) m[size_t(face91::mirror68(i))] = {grey.cols - 1 - p68[size_t(i)].x, p68[size_t(i)].y};
    const std::vector<P> shape = face91::from68(p68), mirrored = face91::from68(m);
    samples.push_back({grey, shape, origin});
    samples.push_back({flipped, mirrored, origin + " (mirrored)"});
    for (double sigma : kBlurSigmas) {
        cv::Mat soft, softFlipped;
        cv::GaussianBlur(grey, soft, cv::Size(), sigma);
        cv::flip(soft, softFlipped, 1);
        samples.push_back({soft, shape, origin + " (blurred)"});
        samples.push_back({softFlipped, mirrored, origin + " (mirrored, blurred)"});
    }
}

// Mean shape normalised: centroid at the origin, outer eye corners on a
// horizontal line kAnchorDistance apart.
void normaliseMean(Shape2D& mean)
{
    Point2D c = mean.barycentre();
    mean.translate({-c.x, -c.y});
    const Point2D a = mean.getPoint(face91::kAnchor1), b = mean.getPoint(face91::kAnchor2);
    mean.rotate(-std::atan2(b.y - a.y, b.x - a.x), true);
    mean.scale(kAnchorDistance / mean.size(), true);
    c = mean.barycentre();
    mean.translate({-c.x, -c.y});
}

std::string joinNumbers(const std::vector<double>& v, const char* format)
{
    std::string out;
    char buffer[64];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, format, v[i]);
        if (i) out += ' ';
        out += buffer;
    }
    return out;
}

// The grey image cropped (zero outside) around the shape and scaled so that its
// anchor distance becomes `fixed`; the shape is returned in the scaled frame.
std::unique_ptr<Image> scaledFace(const Sample& s, int fixed, std::vector<P>& scaledShape)
{
    Shape2D shape = toShape(s.shape);
    int x, y, w, h;
    shape.getLimits(x, y, w, h);
    x -= w / 2, y -= h / 2, w *= 2, h *= 2;
    cv::Mat crop = cv::Mat::zeros(h, w, CV_8UC1);
    const cv::Rect inside = cv::Rect(x, y, w, h) & cv::Rect(0, 0, s.grey.cols, s.grey.rows);
    if (inside.area() > 0)
        s.grey(inside).copyTo(crop(cv::Rect(inside.x - x, inside.y - y, inside.width, inside.height)));
    Image source;
    source.create_from_Mat(crop);
    const double f = fixed / shape.size();
    auto scaled = std::make_unique<Image>();
    scaled->recreate(unsigned(std::floor(f * w + 0.5)), unsigned(std::floor(f * h + 0.5)), Image::FORMAT_8U, 1);
    ScaleImage(*scaled, source);
    scaledShape.resize(s.shape.size());
    for (size_t i = 0; i < s.shape.size(); ++i) scaledShape[i] = {(s.shape[i].x - x) * f, (s.shape[i].y - y) * f};
    return scaled;
}

// Two-channel float64 image of gradient magnitude and phase (the training form
// of the gradient-histogram descriptor).
void magnitudeAndPhase(Image& out, const Image& grey)
{
    const unsigned w = grey.getWidth(), h = grey.getHeight();
    Image mag, phase;
    mag.recreate(w, h, Image::FORMAT_64F, 1);
    phase.recreate(w, h, Image::FORMAT_64F, 1);
    Gradient(mag, grey, sobel, GRADIENT_MAGNITUDE, nullptr, nullptr, 0);
    Gradient(phase, grey, sobel, GRADIENT_PHASE, nullptr, nullptr, 0);
    out.recreate(w, h, Image::FORMAT_64F, 2);
    for (unsigned r = 0; r < h; ++r) {
        const double* m = reinterpret_cast<const double*>(mag.getIplImage()->imageData + r * mag.getStride());
        const double* p = reinterpret_cast<const double*>(phase.getIplImage()->imageData + r * phase.getStride());
        double* o = reinterpret_cast<double*>(out.getIplImage()->imageData + r * out.getStride());
        for (unsigned c = 0; c < w; ++c) o[2 * c] = m[c], o[2 * c + 1] = p[c];
    }
}

int padded(int n) { return (n + 15) / 16 * 16; }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: asm91_model <faces dir> <shape predictor .dat or -> <output dir> [--exclude PHOTO] "
                     "[extra photo ...]\n";
        return 2;
    }
    cv::setNumThreads(1);  // the templates use threads of their own
    const std::string facesDir = argv[1], predictorPath = argv[2], outDir = argv[3];
    std::string excluded;
    std::vector<std::string> photos;
    for (int a = 4; a < argc; ++a) {
        if (std::string(argv[a]) == "--exclude" && a + 1 < argc)
            excluded = argv[++a];
        else
            photos.push_back(argv[a]);
    }
    std::ofstream log(outDir + "/asm91_model.log");
    auto note = [&](const std::string& line) {
        std::cout << line << "\n";
        log << line << "\n";
    };

    // 1. Faces: dlib's training annotations, then dlib's fits on further photos.
    std::vector<Sample> samples;
    for (const auto& face : face91::readDlibAnnotations(facesDir + "/training_with_face_landmarks.xml")) {
        if (face.file == excluded) continue;
        cv::Mat grey = cv::imread(facesDir + "/" + face.file, cv::IMREAD_GRAYSCALE);
        if (grey.empty()) throw std::runtime_error("cannot read " + face.file);
        addFace(samples, grey, face.points, face.file + " (annotation)");
    }
    if (predictorPath != "-" && !photos.empty()) {
        dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
        dlib::shape_predictor predictor;
        dlib::deserialize(predictorPath) >> predictor;
        for (const std::string& photo : photos) {
            cv::Mat grey = cv::imread(photo, cv::IMREAD_GRAYSCALE);
            if (grey.empty()) throw std::runtime_error("cannot read " + photo);
            dlib::cv_image<unsigned char> view(grey);
            int found = 0;
            for (const dlib::rectangle& r : detector(view)) {
                const dlib::full_object_detection d = predictor(view, r);
                std::vector<P> p(68);
                for (int i = 0; i < 68; ++i)
                    p[size_t(i)] = {double(d.part(unsigned(i)).x()), double(d.part(unsigned(i)).y())};
                addFace(samples, grey, p, photo + " (dlib fit)");
                ++found;
            }
            note("dlib fits on " + photo + ": " + std::to_string(found));
        }
    }
    const size_t N = samples.size();
    note("training faces (with mirrors and blurred copies): " + std::to_string(N));

    // 2. Generalised Procrustes alignment.
    std::vector<Shape2D> aligned;
    for (const auto& s : samples) aligned.push_back(toShape(s.shape));
    Shape2D mean = aligned[0];
    normaliseMean(mean);
    for (int iteration = 0; iteration < 20; ++iteration) {
        std::vector<double> sum(2 * face91::kPoints, 0.0);
        for (size_t k = 0; k < N; ++k) {
            Shape2D a = toShape(samples[k].shape);
            a.transform(GetTransform(a, mean));
            aligned[k] = a;
            for (int j = 0; j < 2 * face91::kPoints; ++j) sum[size_t(j)] += a.toDoubleArray()[j] / double(N);
        }
        Shape2D next = mean;
        next.fromDoubleArray(sum.data(), 2 * face91::kPoints);
        normaliseMean(next);
        double change = 0;
        for (int j = 0; j < 2 * face91::kPoints; ++j)
            change = std::max(change, std::fabs(next.toDoubleArray()[j] - mean.toDoubleArray()[j]));
        mean = next;
        if (change < 1e-9) break;
    }

    // 3. PCA of the aligned shapes (x block then y block).
    const int n2 = 2 * face91::kPoints;
    cv::Mat D(int(N), n2, CV_64F);
    for (size_t k = 0; k < N; ++k)
        for (int j = 0; j < n2; ++j) D.at<double>(int(k), j) = aligned[k].toDoubleArray()[j] - mean.toDoubleArray()[j];
    cv::Mat C = D.t() * D / double(N), values, vectors;
    cv::eigen(C, values, vectors);
    ScopedIObjectPtr<SubSpaceDescriptor> space{SubSpaceDescriptor::create()};
    space->Allocate(kModes, uint32_t(n2));
    double total = cv::sum(values)[0], kept = 0;
    for (int m = 0; m < kModes; ++m) {
        cv::Mat v = vectors.row(m).clone();
        double largest = 0;
        for (int j = 0; j < n2; ++j)
            if (std::fabs(v.at<double>(j)) > std::fabs(largest)) largest = v.at<double>(j);
        if (largest < 0) v = -v;  // a fixed sign per mode
        for (int j = 0; j < n2; ++j) space->private_getEigenVectors()[m * n2 + j] = v.at<double>(j);
        space->private_getEigenValues()[m] = values.at<double>(m);
        kept += values.at<double>(m);
    }
    note("variance kept by " + std::to_string(kModes) + " modes: " + std::to_string(kept / total));
    std::vector<double> limits(kModes);
    {
        std::vector<double> b(kModes);
        std::vector<double> peak(kModes, 0.0);
        for (size_t k = 0; k < N; ++k) {
            space->project(D.ptr<double>(int(k)), b.data());
            for (int m = 0; m < kModes; ++m)
                peak[size_t(m)] =
                    std::max(peak[size_t(m)], std::fabs(b[size_t(m)]) / std::sqrt(space->getEigenValue(uint32_t(m))));
        }
        for (int m = 0; m < kModes; ++m)
            limits[size_t(m)] = std::min(3.0, std::max(m < 2 ? 3.0 : 2.0, peak[size_t(m)]));
    }
    if (!saveSubSpace((outDir + "/face_shape_space_adult.bin").c_str(), *space))
        throw std::runtime_error("cannot write the shape space");
    {
        std::ifstream bin(outDir + "/face_shape_space_adult.bin", std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
        std::ofstream cpp(outDir + "/face_shape_space_adult.cpp");
        cpp << "// Generated by tools/asm91_model from dlib's example faces; do not edit.\n"
               "// clang-format off\n"
               "// The 91-point face shape space: binary subspace model, float64, n 182, k 29.\n"
               "#include <cstddef>\n\nnamespace Quelix {\nnamespace FFConfigsPlus {\n"
               "extern const unsigned char face_shape_space_adult_data[];\nextern const size_t "
               "face_shape_space_adult_data_size;\n"
               "const unsigned char face_shape_space_adult_data[] = {\n";
        for (size_t i = 0; i < bytes.size(); ++i)
            cpp << unsigned(bytes[i]) << (i + 1 == bytes.size() ? "\n" : (i % 24 == 23 ? ",\n" : ","));
        cpp << "};\nconst size_t face_shape_space_adult_data_size = sizeof(face_shape_space_adult_data);\n}  // "
               "namespace FFConfigsPlus\n}  // namespace Quelix\n";
        note("shape space bytes: " + std::to_string(bytes.size()));
    }

    // 4. Residual spread per landmark (mean-shape units) for the search offsets.
    std::vector<double> spread(face91::kPoints, 0.0);
    for (size_t k = 0; k < N; ++k)
        for (int i = 0; i < face91::kPoints; ++i) {
            const Point2D a = aligned[k].getPoint(uint32_t(i)), m = mean.getPoint(uint32_t(i));
            spread[size_t(i)] += ((a.x - m.x) * (a.x - m.x) + (a.y - m.y) * (a.y - m.y)) / double(N);
        }
    for (double& s : spread) s = std::sqrt(s);

    // 5. Descriptor templates per scale (discriminants, see kRadii).
    struct Means {
        std::vector<std::vector<double>> gh, lbp;
    } means[2];
    for (int sc = 0; sc < 2; ++sc) {
        GradientHistogramFinderDescriptor gd;
        gd.bins = kBins;
        gd.squaresX = gd.squaresY = kSquaresGH[sc];
        gd.squareWidth = kSquareWidthGH;
        const int ghLength = padded(gd.valueCount());
        const int lbpLength = padded(kSquaresLBP[sc] * kSquaresLBP[sc] * kHistWidth);
        means[sc].gh.assign(face91::kPoints, std::vector<double>(size_t(ghLength), 0.0));
        means[sc].lbp.assign(face91::kPoints, std::vector<double>(size_t(lbpLength), 0.0));
        ScopedIObjectPtr<PM_LBP> lbp{PM_LBP::create()};
        lbp->setKind(LBP_83_OCTAGON);
        lbp->setScrambler(ImageTemplates::LBPTable, 256);
        std::vector<std::pair<int, int>> around = {{0, 0}};
        for (int r : kRadii)
            for (int k = 0; k < 8; ++k)
                around.push_back(
                    {int(std::lround(r * std::cos(k * M_PI / 4))), int(std::lround(r * std::sin(k * M_PI / 4)))});
        // Every training face prepared once: its gradient and LBP images and
        // its landmarks in the scaled frame.
        struct View {
            Image gradient, lbp;
            std::vector<P> at;
        };
        std::vector<std::unique_ptr<View>> prepared;
        for (const Sample& s : samples) {
            auto v = std::make_unique<View>();
            std::unique_ptr<Image> scaled = scaledFace(s, kScales[sc], v->at);
            magnitudeAndPhase(v->gradient, *scaled);
            lbp->createLBPImage(*scaled);
            CopyImage(v->lbp, lbp->getCurrentImage());
            prepared.push_back(std::move(v));
        }
        // One landmark's template; landmarks are independent, so they are
        // shared out to threads (each result depends only on its landmark).
        auto learn = [&](int i) {
            std::vector<double> buffer(size_t(std::max(ghLength, lbpLength)));
            const bool gh = usesGradientHistogram(sc, i);
            const int length = gh ? gd.valueCount() : kSquaresLBP[sc] * kSquaresLBP[sc] * kHistWidth;
            cv::Mat pos(0, length, CV_64F), neg(0, length, CV_64F);
            for (const auto& v : prepared) {
                const int x0 = int(std::floor(v->at[size_t(i)].x + 0.5)),
                          y0 = int(std::floor(v->at[size_t(i)].y + 0.5));
                for (size_t k = 0; k < around.size(); ++k) {
                    const int x = x0 + around[k].first, y = y0 + around[k].second;
                    std::fill(buffer.begin(), buffer.end(), 0.0);
                    if (gh)
                        HoF(buffer.data(), ghLength, v->gradient, x, y, gd);
                    else
                        LBPDescriptor(buffer.data(), lbpLength, v->lbp, x, y, LBP_83_OCTAGON, kSquaresLBP[sc],
                                      kSquaresLBP[sc], kSquareWidthLBP[sc], kHistWidth);
                    cv::Mat row(1, length, CV_64F, buffer.data());
                    (k == 0 ? pos : neg).push_back(row.clone());
                }
            }
            cv::Mat mp, mn;
            cv::reduce(pos, mp, 0, cv::REDUCE_AVG);
            cv::reduce(neg, mn, 0, cv::REDUCE_AVG);
            const cv::Mat cp = pos - cv::repeat(mp, pos.rows, 1), cn = neg - cv::repeat(mn, neg.rows, 1);
            cv::Mat S = (cp.t() * cp / pos.rows + cn.t() * cn / neg.rows) / 2;
            S += cv::Mat::eye(length, length, CV_64F) * (kRidge * cv::trace(S)[0] / length + 1e-12);
            cv::Mat w;
            cv::solve(S, (mp - mn).t(), w, cv::DECOMP_CHOLESKY);
            w /= cv::norm(w);
            auto& t = gh ? means[sc].gh[size_t(i)] : means[sc].lbp[size_t(i)];
            for (int j = 0; j < length; ++j) t[size_t(j)] = w.at<double>(j);
        };
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (unsigned k = 0; k < std::max(1u, std::thread::hardware_concurrency()); ++k)
            workers.emplace_back([&] {
                for (int i = next++; i < face91::kPoints; i = next++) learn(i);
            });
        for (std::thread& worker : workers) worker.join();
    }

    // LBP finders accept only positive scores. Every LBP descriptor inside the
    // image counts the same number of pixels, so a constant added to a template
    // shifts all its scores alike; it makes them positive.
    for (int sc = 0; sc < 2; ++sc)
        for (auto& t : means[sc].lbp) {
            double low = 0;
            for (double v : t) low = std::min(low, v);
            for (size_t j = 0; j < size_t(kSquaresLBP[sc] * kSquaresLBP[sc] * kHistWidth); ++j) t[j] += 1e-3 - low;
        }

    // 6. The configuration text.
    std::ostringstream x;
    x << "<ASM3DSearchEngine verbose=\"false\" outdir=\".\">\n<ASM3DModel>\n";
    x << "<MeanShape num_points=\"91\" is_abs=\"0\" anchors=\"16 28\">\n";
    for (int i = 0; i < face91::kPoints; ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "<Point index=\"%d\" x=\"%.6f\" y=\"%.6f\"/>\n", i,
                      mean.getPoint(uint32_t(i)).x, mean.getPoint(uint32_t(i)).y);
        x << line;
    }
    x << "</MeanShape>\n<ShapeTopology num_points=\"91\" num_parts=\"9\">\n";
    std::ostringstream topologyText;
    for (size_t p = 0; p < face91::parts().size(); ++p) {
        const face91::Part& part = face91::parts()[p];
        x << "<Part index=\"" << p << "\" name=\"" << part.name << "\" type=\"" << (part.closed ? "closed" : "open")
          << "\">";
        topologyText << "\"" << part.name << "\"\n(";
        for (int k = 0; k < part.count; ++k) {
            x << part.first + k << ' ';
            topologyText << (k ? ", " : "") << part.first + k;
        }
        x << "</Part>\n";
        topologyText << ")\n" << (part.closed ? "closed_boundary" : "open_boundary") << "\n\n\n\n";
    }
    x << "</ShapeTopology>\n<SubSpace_Resource res_type=\"BIN\" res_id=\"111\"/>\n";
    x << "<ShapeSpaceLimits limits=\"" << joinNumbers(limits, "%.4f") << "\"/>\n";
    // Average 3-D face: the mean shape's first 84 points with a generic depth
    // profile (a half cylinder across the face, the nose and brows forward, the
    // eyes set back); z grows toward the viewer. With x to the right and y down,
    // the 3-D engine's read-out then gives yaw > 0 when the nose turns toward
    // larger x (the subject's left), as the 68-point finder's pose network does,
    // and pitch > 0 when it turns down. A depth growing away from the viewer
    // turns the sign of both.
    x << "<Shape3D num_points=\"84\">\n";
    {
        double minX = 1e9, maxX = -1e9;
        for (int i = 67; i <= 83; ++i)
            minX = std::min(minX, mean.getPoint(uint32_t(i)).x), maxX = std::max(maxX, mean.getPoint(uint32_t(i)).x);
        const double W = (maxX - minX) / 2, cx = (maxX + minX) / 2;
        for (int i = 0; i < 84; ++i) {
            const Point2D q = mean.getPoint(uint32_t(i));
            const double u = std::min(1.0, std::fabs(q.x - cx) / W);
            double z = 0.6 * W * std::sqrt(1.0 - u * u);
            if (i >= 32 && i <= 46) {                    // nose sides from the bridge down, then the nostril line
                const int k = std::min(i - 32, 46 - i);  // 0 at the top of the bridge, 7 at the centre
                z += W * (k < 3 ? 0.1 + 0.05 * k : 0.2 + 0.03 * (k - 3));
            }
            if (i >= 16 && i <= 31) z -= 0.1 * W;
            if (i <= 15) z += 0.05 * W;
            char line[200];
            std::snprintf(line, sizeof line, "<Point index=\"%d\" x=\"%.6f\" y=\"%.6f\" z=\"%.6f\"/>\n", i, q.x, q.y,
                          z);
            x << line;
        }
    }
    x << "</Shape3D>\n<ST_FaceWithoutCrown/>\n<LocalModels num_models=\"2\">\n";
    for (int sc = 0; sc < 2; ++sc) {
        const double pixels = kScales[sc] / kAnchorDistance;  // scale pixels per mean-shape unit
        x << "<ASMScale fixed_size=\"" << kScales[sc] << "\" threshold_for_convergence=\"" << (sc ? "7.0" : "3.5")
          << "\" convergence_criteria=\"shape_modes\">\n<StepParameters num_points=\"91\" max_iterations=\"10\">\n";
        for (int i = 0; i < face91::kPoints; ++i) {
            std::vector<double> ox, oy;
            const double sigma = spread[size_t(i)] * pixels;
            if (usesGrid(i)) {
                const int G = std::min(12, std::max(5, int(std::lround(kGridReach * sigma))));
                for (int v = -G; v <= G; ++v)
                    for (int u = -G; u <= G; ++u) ox.push_back(u), oy.push_back(v);
            } else {
                const int K = std::min(kNormalMost, std::max(2, int(std::lround(kNormalReach * sigma))));
                ox.push_back(0), oy.push_back(0);
                for (int k = -K; k <= K; ++k) {
                    if (k == 0) continue;
                    ox.push_back(0), oy.push_back(k);
                    ox.push_back(k), oy.push_back(k);
                    ox.push_back(-k), oy.push_back(k);
                }
            }
            x << "<PointParameters id=\"" << i << "\" edge=\"1.0\" convergence_radius=\"1.500000\" use_normal=\""
              << (usesGrid(i) ? "false" : "true") << "\">\n<X indices=\"" << joinNumbers(ox, "%g")
              << "\"/>\n<Y indices=\"" << joinNumbers(oy, "%g") << "\"/>\n</PointParameters>\n";
        }
        x << "</StepParameters>\n<PM_Mixed fixed_size=\"" << kScales[sc] << "\" num_points=\"91\">\n";
        int ghCount = 0;
        for (int i = 0; i < face91::kPoints; ++i) ghCount += usesGradientHistogram(sc, i);
        x << "<PM_GradientHistogram fixed_size=\"" << kScales[sc] << "\" num_points=\"" << ghCount
          << "\" num_bins=\"8\" max_memory=\"20\" gradient_type=\"sobel\">\n";
        for (int i = 0; i < face91::kPoints; ++i)
            if (usesGradientHistogram(sc, i))
                x << "<PF_GradientHistogram_XML index=\"" << i << "\" num_bins=\"8\" num_squares_x=\"" << kSquaresGH[sc]
                  << "\" num_squares_y=\"" << kSquaresGH[sc] << "\" offset_x=\"0\" offset_y=\"0\" square_width=\""
                  << kSquareWidthGH << "\" sum_magnitudes=\"false\" mean=\""
                  << joinNumbers(means[sc].gh[size_t(i)], "%.4g") << "\"/>\n";
        std::vector<double> table(ImageTemplates::LBPTable, ImageTemplates::LBPTable + 256);
        x << "</PM_GradientHistogram>\n<PM_LBP fixed_size=\"" << kScales[sc] << "\" num_points=\""
          << face91::kPoints - ghCount << "\" kind=\"83_OCTAGON\" max_memory=\"20\" scrambler=\""
          << joinNumbers(table, "%g") << "\">\n";
        for (int i = 0; i < face91::kPoints; ++i)
            if (!usesGradientHistogram(sc, i))
                x << "<PF_LBP_XML index=\"" << i << "\" num_squares_x=\"" << kSquaresLBP[sc] << "\" num_squares_y=\""
                  << kSquaresLBP[sc] << "\" square_width=\"" << kSquareWidthLBP[sc] << "\" mean=\""
                  << joinNumbers(means[sc].lbp[size_t(i)], "%.4g") << "\"/>\n";
        x << "</PM_LBP>\n</PM_Mixed>\n</ASMScale>\n";
        note("scale " + std::to_string(kScales[sc]) + ": " + std::to_string(ghCount) + " gradient-histogram and " +
             std::to_string(face91::kPoints - ghCount) + " LBP landmarks");
    }
    x << "</LocalModels>\n</ASM3DModel>\n</ASM3DSearchEngine>\n";

    const std::string engine = x.str();
    uLongf packedSize = compressBound(uLong(engine.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(engine.data()), uLong(engine.size()), 9) !=
        Z_OK)
        throw std::runtime_error("zlib failed");
    std::ofstream(outDir + "/face_plus_engine.xml.z", std::ios::binary)
        .write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packedSize));
    note("engine text: " + std::to_string(engine.size()) + " bytes, " + std::to_string(packedSize) + " compressed");
    std::ofstream(outDir + "/face_plus_initializer.xml")
        << "<SI_FaceFromEyesMouth tl_index=\"0\" br_index=\"1\" mouth_index=\"4\" le_index=\"2\" re_index=\"3\" "
           "le_shape_index=\"26\" "
           "re_shape_index=\"18\" mouth_shape_index=\"61\" k_top=\"2.0\" k_bottom=\"2.6\" k_lateral=\"1.0\" "
           "k_top_noeyes=\"0.25\" "
           "k_bottom_noeyes=\"0.3\" k_lateral_noeyes=\"0.15\"/>\n";
    std::ofstream(outDir + "/topology_plus.txt") << topologyText.str();
    return 0;
}
