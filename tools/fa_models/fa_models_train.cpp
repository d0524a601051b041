// Trains the classifiers of the face-quality evaluators and writes them in the
// compact form that expand_models.py turns into the thirteen built-in subspace
// models (src/evaluators/models/fa_models.bin).
//
// Each classifier is linear over the feature vector of its own chain (the
// configuration's chains, tools/fa_config/make_fa_config.py --features), with
// weights of low rank per pattern branch: weight(cell, bin) = sum_j A[cell][j] x
// B[bin][j], trained by alternating ridge regression (least squares to the
// targets). The library's own preparation (ZiveZezodoroz_SDK_Lib: the normalised
// face and the full-size grey face) makes the images the chains see.
//
// Data (all from Debian packages; nothing else is read):
//  training faces: libdlib19.1's annotated example faces
//    (training_with_face_landmarks.xml, 68 points), its "johns" face chips and
//    the photos bald_guys.jpg and Tom_Cruise_avp_2014_4.jpg with 68 points
//    fitted by libdlib-data's shape predictor in the boxes of dlib's HOG face
//    detector (the johns chips are left out of the head-covering model: their
//    crop ends just above the eyebrows);
//  held-out faces: testing_with_face_landmarks.xml (25 faces), never trained on;
//  textures: python3-skimage's chelsea.png (fur) and brick.png, gravel.png,
//    grass.png (fabric-like);
//  positives made here from every face: drawn frames, tinted and dark lenses,
//    heavy frames, painted specular spots (glasses, dark lenses, heavy frames,
//    glare), eye regions covered by lid texture, hair strands or a frame bar
//    (eye valid; closed, frame- and hair-covered eye), illumination ramps and
//    cast shadows (shadows), Gaussian blur and noise ladders (sharpness),
//    mouth-shape warps of the fitted landmarks into smiles and open mouths
//    (expression), and fabric or fur over the forehead and hair (head covering).
//  Faces are placed in a working crop (eye distance 64-96 px, roll up to 6
//  degrees, eye positions moved up to 4 % of the eye distance) and mirrored.
//  Age group, gender and ethnicity have no honest labels here: their models give
//  every class the same confidence.
// Parameters: rank 2 per branch, ridge 0.03 (relative to the trace), 8
// alternations; std::mt19937 seeded 20261214. The output is reproducible.
//
// Usage: fa_models_train FEATURE_CHAINS_XML OUT.bin [--threads N] [--only ID,ID... --base OLD.bin]
// (--only retrains the listed models and copies the others from OLD.bin).
#include "core/XMLDocument.h"
#include "core/XMLIterator.h"
#include "evaluators/ZiveZezodoroz_SDK_Lib.h"
#include "features/AnnotatedImageStages.h"
#include "features/Data.h"
#include "features/ModuleHandles.h"
#include "features/XML_IA_Parser.h"
#include "shapes/Shape2D.h"
#include "vuzadozuru/DetectionData.h"
#include "shapes/FacePointConverters.h"
#include "shapes/FacePoints.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <array>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
// Base folder of the example faces; the code appends "faces/" for the annotated XML files and
// photos and "johns/" for the chip folders.
const std::string kFaces = "/usr/share/doc/libdlib19.1/examples/";
const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
const char* kPredictor = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
// Starting value of the seed counter in main: each trained model takes one seed for its training
// samples, one for its held-out samples and one per output fit, so every model's samples and fits
// depend only on its place in Models().
const unsigned kSeed = 20261214u;
// Number of columns of every A and B matrix, and the rank written for every trained vector in the
// output file.
const int kRank = 2;
// Relative ridge: Ridge multiplies it by the mean diagonal of the Gram matrix, so the penalty
// scales with the features.
const double kRidge = 0.03;
// Each alternation runs two ridge solves: cell weights with bin weights held, then bin weights
// with cell weights held.
const int kAlternations = 8;

// Landmark list in image coordinates; the code indexes it by the 68-point scheme, so every Pts it
// uses holds 68 entries.
typedef std::vector<cv::Point2d> Pts;

// ------------------------------------------------------------------ faces

struct SourceFace {
    // Full path of the photo the landmarks refer to.
    std::string image;
    Pts parts;  // 68
    // Set for faces fitted in the johns chips; models with skipChips leave these faces out.
    bool chip;  // a tight face chip (no forehead)
};

// Reads a dlib-style dataset XML and makes one face per box. A box is kept only when its parts
// named 0..67 were found 68 times; names outside that range are ignored, and a name that is not a
// number makes std::stoi throw, which main reports.
std::vector<SourceFace> annotated(const std::string& file)
{
    std::vector<SourceFace> out;
    pugi::xml_document doc;
    // A missing or unparsable file aborts the run through main's catch.
    if (!doc.load_file((kFaces + "faces/" + file).c_str())) throw std::runtime_error("cannot read " + file);
    for (pugi::xml_node image : doc.child("dataset").child("images").children("image"))
        for (pugi::xml_node box : image.children("box")) {
            // Image paths in the XML are relative to the same faces folder as the XML itself.
            SourceFace f{kFaces + "faces/" + image.attribute("file").as_string(), Pts(68), false};
            int found = 0;
            for (pugi::xml_node part : box.children("part")) {
                const int i = std::stoi(part.attribute("name").as_string());
                if (i >= 0 && i < 68) {
                    f.parts[size_t(i)] = {part.attribute("x").as_double(), part.attribute("y").as_double()};
                    ++found;
                }
            }
            if (found == 68) out.push_back(f);
        }
    return out;
}

// Fits 68 points with dlib's HOG detector and shape predictor in every face box of each photo.
// Unreadable photos are skipped without error; a photo with no box gives no face unless chips is
// set.
std::vector<SourceFace> fitted(const std::vector<std::string>& photos, bool chips)
{
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor predictor;
    // Loads the predictor once per call; dlib throws if the model file is missing, and main
    // reports it.
    dlib::deserialize(kPredictor) >> predictor;
    std::vector<SourceFace> out;
    for (const std::string& path : photos) {
        cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
        if (bgr.empty()) continue;
        dlib::cv_image<dlib::bgr_pixel> img(bgr);
        std::vector<dlib::rectangle> boxes = detector(img);
        // A chip may fill the whole image, so a box inset by 20 px stands in for a detection: a
        // 150 x 150 chip gets (20, 20)-(129, 129).
        if (boxes.empty() && chips) boxes.push_back(dlib::rectangle(20, 20, bgr.cols - 21, bgr.rows - 21));
        for (const dlib::rectangle& box : boxes) {
            const dlib::full_object_detection shape = predictor(img, box);
            // Guards against a predictor trained on another point count.
            if (shape.num_parts() != 68) continue;
            SourceFace f{path, Pts(68), chips};
            for (unsigned i = 0; i < 68; ++i) f.parts[i] = {double(shape.part(i).x()), double(shape.part(i).y())};
            out.push_back(f);
        }
    }
    return out;
}

// Average of the listed points; the list is never empty in this file, so the division is by at
// least 1.
cv::Point2d meanOf(const Pts& p, std::initializer_list<int> idx)
{
    cv::Point2d m(0, 0);
    for (int i : idx) m += p[size_t(i)];
    return m * (1.0 / double(idx.size()));
}
// Mean of the upper and lower lid points of the 42..47 eye, leaving out its two corners; on an
// unmirrored face it lies on the image right.
cv::Point2d leftEye(const Pts& p) { return meanOf(p, {43, 44, 46, 47}); }
// Same for the 36..41 eye, the image-left one, which coverRightEye and model 105 treat as the
// right eye.
cv::Point2d rightEye(const Pts& p) { return meanOf(p, {37, 38, 40, 41}); }

// Mirror image index of each of the 68 points.
int mirrorIndex(int i)
{
    // Built once on the first call; the table is only read afterwards.
    static int m[68];
    static bool made = false;
    if (!made) {
        // Jaw line reversed: 0 swaps with 16, 8 stays.
        for (int k = 0; k <= 16; ++k) m[k] = 16 - k;
        // Brows: 17 swaps with 26, 21 with 22.
        for (int k = 17; k <= 26; ++k) m[k] = 43 - k;
        // The nose bridge lies on the symmetry axis.
        for (int k = 27; k <= 30; ++k) m[k] = k;
        // Nostrils: 31 swaps with 35, 33 stays.
        for (int k = 31; k <= 35; ++k) m[k] = 66 - k;
        // The eye pairs are listed in both directions, so no second assignment is needed.
        const int eyes[12][2] = {{36, 45}, {37, 44}, {38, 43}, {39, 42}, {40, 47}, {41, 46},
                                 {45, 36}, {44, 37}, {43, 38}, {42, 39}, {47, 40}, {46, 41}};
        for (auto& e : eyes) m[e[0]] = e[1];
        const int mouth[][2] = {{48, 54}, {49, 53}, {50, 52}, {51, 51}, {55, 59}, {56, 58},
                                {57, 57}, {60, 64}, {61, 63}, {62, 62}, {65, 67}, {66, 66}};
        // Mouth pairs are stored one way and assigned both ways; pairs such as {51, 51} map a
        // midline point to itself.
        for (auto& e : mouth) {
            m[e[0]] = e[1];
            m[e[1]] = e[0];
        }
        made = true;
    }
    return m[i];
}

// A face in its working crop.
struct Crop {
    // Warped photo, W = 4.2 D by H = 5.2 D pixels.
    cv::Mat bgr;
    // The 68 landmarks moved by the same warp (and mirror) as the pixels.
    Pts p;
    // Target eye distance used to scale all drawn sizes.
    double D;  // eye distance
};

// Maps the face by a similarity transform so that its eye centres lie D apart, tilted by a random
// roll, with their midpoint near (W/2, 1.9 D). For D = 80 the crop is 336 x 416 and the eye
// midpoint lands near (168, 152), moved by at most 3.2 px in each axis.
Crop makeCrop(const cv::Mat& photo, const Pts& parts, std::mt19937& rng, bool mirror)
{
    std::uniform_real_distribution<double> U(0.0, 1.0);
    // Uniform in 64..96 px.
    const double D = 64.0 + 32.0 * U(rng);
    // Roll in radians, uniform within plus or minus 6 degrees.
    const double roll = (U(rng) * 2 - 1) * 6.0 * CV_PI / 180.0;
    const cv::Point2d el = leftEye(parts), er = rightEye(parts);
    const double d = cv::norm(el - er);
    // Scale from the photo's eye distance to D; a face whose eye points coincide would make d
    // zero.
    const double s = D / d;
    // Angle of the eye line in the photo; rotating by -a levels it and adding roll tilts it again.
    const double a = std::atan2(el.y - er.y, el.x - er.x);
    // Rotation entries premultiplied by the scale, so M is rotation times scale plus translation.
    const double c = std::cos(-a + roll) * s, sn = std::sin(-a + roll) * s;
    const cv::Point2d mid = (el + er) * 0.5;
    const int W = int(std::round(D * 4.2)), H = int(std::round(D * 5.2));
    const cv::Point2d target(W / 2.0 + (U(rng) * 2 - 1) * 0.04 * D, 1.9 * D + (U(rng) * 2 - 1) * 0.04 * D);
    // The translation is target minus the rotated and scaled midpoint, so M sends the eye midpoint
    // exactly to target.
    cv::Mat M = (cv::Mat_<double>(2, 3) << c, -sn, target.x - (c * mid.x - sn * mid.y), sn, c,
                 target.y - (sn * mid.x + c * mid.y));
    Crop out;
    // BORDER_REFLECT101 fills parts of the crop outside the photo with mirrored content instead of
    // black, so no artificial edge appears near the face.
    cv::warpAffine(photo, out.bgr, M, cv::Size(W, H), cv::INTER_LINEAR, cv::BORDER_REFLECT101);
    out.p.resize(68);
    for (int i = 0; i < 68; ++i) {
        const cv::Point2d q = parts[size_t(i)];
        // Points go through the same matrix, so the landmarks stay on the warped pixels.
        out.p[size_t(i)] = {M.at<double>(0, 0) * q.x + M.at<double>(0, 1) * q.y + M.at<double>(0, 2),
                            M.at<double>(1, 0) * q.x + M.at<double>(1, 1) * q.y + M.at<double>(1, 2)};
    }
    out.D = D;
    if (mirror) {
        cv::flip(out.bgr, out.bgr, 1);
        Pts m(68);
        // x becomes W - 1 - x to match cv::flip, and each point moves to its mirror index so index
        // 36 still names the image-left eye corner: the point that was 45 becomes 36.
        for (int i = 0; i < 68; ++i) m[size_t(mirrorIndex(i))] = {W - 1 - out.p[size_t(i)].x, out.p[size_t(i)].y};
        out.p = m;
    }
    return out;
}

// ------------------------------------------------------------------ drawing

std::vector<cv::Mat> gTextures;  // fur, then fabric-like

// Uniform in [0, 1); a fresh distribution per call, so each call takes draws only from rng.
double U01(std::mt19937& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
// Uniform in [a, b); Uab(rng, 0, 3) truncated to int gives 0, 1 or 2.
double Uab(std::mt19937& rng, double a, double b) { return a + (b - a) * U01(rng); }

// Blends `layer` into `img` with the soft mask (CV_32F, 0..1).
void blend(cv::Mat& img, const cv::Mat& layer, const cv::Mat& mask)
{
    for (int y = 0; y < img.rows; ++y) {
        cv::Vec3b* a = img.ptr<cv::Vec3b>(y);
        const cv::Vec3b* b = layer.ptr<cv::Vec3b>(y);
        const float* m = mask.ptr<float>(y);
        for (int x = 0; x < img.cols; ++x)
            if (m[x] > 0.0f)
                for (int k = 0; k < 3; ++k) a[x][k] = cv::saturate_cast<uchar>(a[x][k] * (1 - m[x]) + b[x][k] * m[x]);
    }
}

// Samples 64 points of the superellipse |x/w|^p + |y/h|^p = 1 around centre, rotated by angle.
// Power 2 gives an ellipse and larger powers squarer corners: for power 4 the exponent 2/power is
// 0.5, so at t = 45 degrees x = w times 0.84 instead of 0.71.
std::vector<cv::Point> lensOutline(cv::Point2d centre, double w, double h, double angle, double power)
{
    std::vector<cv::Point> out;
    for (int k = 0; k < 64; ++k) {
        const double t = 2 * CV_PI * k / 64;
        const double ct = std::cos(t), st = std::sin(t);
        const double x = w * std::copysign(std::pow(std::fabs(ct), 2.0 / power), ct);
        const double y = h * std::copysign(std::pow(std::fabs(st), 2.0 / power), st);
        out.emplace_back(int(std::lround(centre.x + x * std::cos(angle) - y * std::sin(angle))),
                         int(std::lround(centre.y + x * std::sin(angle) + y * std::cos(angle))));
    }
    return out;
}

enum LensKind { Clear, Dark, Glare };
struct GlassesStyle {
    // Pixel width of the rim when D is 80, scaled by D / 80: thickness 5 at D = 64 gives
    // lround(4.0) = 4 px, and never less than 1.
    double thickness;  // at eye distance 80
    LensKind lens;
};

// Draws a pair of glasses on the crop: two superellipse lenses centred on the eyes and shifted
// down, their inside darkened, tinted or given glare spots, then rims, a bridge and temples to the
// jaw points 0 and 16. Lens size scales with D, so the drawing matches the face size.
void drawGlasses(Crop& c, std::mt19937& rng, GlassesStyle style)
{
    const cv::Point2d el = leftEye(c.p), er = rightEye(c.p);
    const double D = c.D, angle = std::atan2(el.y - er.y, el.x - er.x);
    const double w = D * Uab(rng, 0.34, 0.46), h = D * Uab(rng, 0.22, 0.32), power = Uab(rng, 2.0, 4.5);
    // Downward shift perpendicular to the eye line, its two components drawn separately, each up
    // to 0.08 D.
    const cv::Point2d down(-std::sin(angle) * D * Uab(rng, 0.0, 0.08), std::cos(angle) * D * Uab(rng, 0.0, 0.08));
    // Index 0 is the image-left (rightEye) lens; the bridge and temple lines rely on this order.
    const cv::Point2d centres[2] = {er + down, el + down};
    // Three frame tones: dark grey, a brown in BGR order, or light grey.
    const int tone = int(Uab(rng, 0, 3));
    cv::Scalar colour = tone == 0   ? cv::Scalar::all(Uab(rng, 10, 60))
                        : tone == 1 ? cv::Scalar(Uab(rng, 15, 40), Uab(rng, 30, 60), Uab(rng, 50, 90))
                                    : cv::Scalar::all(Uab(rng, 140, 210));
    const int thick = std::max(1, int(std::lround(style.thickness * D / 80.0)));
    std::vector<std::vector<cv::Point>> lenses;
    for (const cv::Point2d& centre : centres) lenses.push_back(lensOutline(centre, w, h, angle, power));
    // Lenses first: tint, darkness, glare.
    cv::Mat inside(c.bgr.size(), CV_8U, cv::Scalar(0));
    // Antialiased filling gives partial values on the lens edge, so the tint fades over a pixel
    // instead of stepping.
    cv::fillPoly(inside, lenses, cv::Scalar(255), cv::LINE_AA);
    cv::Mat soft;
    inside.convertTo(soft, CV_32F, 1.0 / 255);
    // Dark lenses keep only 8 to 30 % of the brightness plus a small colour cast, fully blended
    // inside the lens.
    if (style.lens == Dark) {
        cv::Mat dark = c.bgr * Uab(rng, 0.08, 0.3);
        dark += cv::Scalar(Uab(rng, 0, 25), Uab(rng, 0, 20), Uab(rng, 0, 20));
        blend(c.bgr, dark, soft);
    } else {
        // Other lenses get a slight gain and offset, blended at 30 to 100 % opacity, so clear
        // lenses still differ a little from bare skin.
        cv::Mat tint = c.bgr * Uab(rng, 0.85, 1.0) + cv::Scalar::all(Uab(rng, 0, 20));
        blend(c.bgr, tint, soft * Uab(rng, 0.3, 1.0));
    }
    if (style.lens == Glare) {
        cv::Mat spots(c.bgr.size(), CV_32F, cv::Scalar(0));
        // One to three spots.
        const int n = 1 + int(U01(rng) * 3);
        for (int k = 0; k < n; ++k) {
            // Each spot goes on either lens with equal chance, within 0.6 of the lens half-sizes
            // from its centre.
            const cv::Point2d& centre = centres[size_t(U01(rng) < 0.5 ? 0 : 1)];
            const cv::Point2d at = centre + cv::Point2d(Uab(rng, -0.6, 0.6) * w, Uab(rng, -0.6, 0.6) * h);
            cv::ellipse(spots, at, cv::Size2d(D * Uab(rng, 0.04, 0.16), D * Uab(rng, 0.02, 0.08)), Uab(rng, 0, 180), 0,
                        360, cv::Scalar(1.0), -1, cv::LINE_AA);
        }
        // Softens the spots in proportion to D: 1.7 px at D = 80.
        cv::GaussianBlur(spots, spots, cv::Size(0, 0), D * 0.015 + 0.5);
        cv::Mat white(c.bgr.size(), CV_8UC3, cv::Scalar::all(Uab(rng, 235, 255)));
        // Multiplying by the lens mask keeps the blurred spots inside the lenses.
        blend(c.bgr, white, spots.mul(soft));
    }
    // Rims, bridge and temples.
    cv::polylines(c.bgr, lenses, true, colour, thick, cv::LINE_AA);
    const cv::Point2d ux(std::cos(angle), std::sin(angle));
    // Bridge from the inner edge of the image-left lens to the inner edge of the image-right one,
    // along the eye-line direction ux.
    cv::line(c.bgr, centres[0] + ux * w, centres[1] - ux * w, colour, thick, cv::LINE_AA);
    // Temples run level from each lens's outer edge to the x of jaw points 0 and 16.
    cv::line(c.bgr, centres[0] - ux * w, cv::Point2d(c.p[0].x, (centres[0] - ux * w).y), colour, thick, cv::LINE_AA);
    cv::line(c.bgr, centres[1] + ux * w, cv::Point2d(c.p[16].x, (centres[1] + ux * w).y), colour, thick, cv::LINE_AA);
}

// Strands of hair between the rows top and bottom over the columns left..right.
void drawHair(cv::Mat& img, std::mt19937& rng, double left, double right, double top, double bottom, double D,
              int count)
{
    // Four hair colours in BGR, from near black to light brown; each strand scales its colour by
    // 0.6 to 1.5.
    const int palette = int(U01(rng) * 4);
    const cv::Scalar base = palette == 0   ? cv::Scalar(15, 15, 20)
                            : palette == 1 ? cv::Scalar(25, 40, 70)
                            : palette == 2 ? cv::Scalar(90, 150, 190)
                                           : cv::Scalar(30, 50, 110);
    const double slant = Uab(rng, -0.6, 0.6);
    for (int k = 0; k < count; ++k) {
        // Strands start from 10 % above top to 20 % below it.
        cv::Point2d at(Uab(rng, left, right), top + Uab(rng, -0.1, 0.2) * (bottom - top));
        // pi / 2 points down the image (y grows downward).
        double dir = CV_PI / 2 + slant + Uab(rng, -0.25, 0.25);
        const cv::Scalar colour = base * Uab(rng, 0.6, 1.5);
        const int thick = U01(rng) < 0.7 ? 1 : 2;
        const int steps = 6 + int(U01(rng) * 8);
        const double step = (bottom - top) / 8.0;
        for (int s = 0; s < steps && at.y < bottom; ++s) {
            dir += Uab(rng, -0.2, 0.2);
            const cv::Point2d next = at + cv::Point2d(std::cos(dir), std::sin(dir)) * step;
            cv::line(img, at, next, colour, thick, cv::LINE_AA);
            at = next;
        }
    }
    (void)D;
}

// The right eye (image left) covered: 0 closed, 1 frame bar, 2 hair.
void coverRightEye(Crop& c, std::mt19937& rng, int how)
{
    const double D = c.D;
    std::vector<cv::Point> eye;
    const cv::Point2d centre = rightEye(c.p);
    for (int i = 36; i <= 41; ++i) eye.push_back(centre + (c.p[size_t(i)] - centre) * 1.3);
    if (how == 0) {
        // Lid texture: skin from below the eye, and a lash line along the lower lid.
        const cv::Point2d below = centre + cv::Point2d(0, 0.45 * D);
        // Radius at least 2 px so the skin sample is never empty before clipping.
        const int r = std::max(2, int(0.08 * D));
        cv::Rect patch(int(below.x) - r, int(below.y) - r, 2 * r, 2 * r);
        // Clipping keeps the skin sample inside the crop when the eye sits near its border.
        patch &= cv::Rect(0, 0, c.bgr.cols, c.bgr.rows);
        // Skin colour is taken 0.45 D below the eye, then darkened by up to 15 %.
        const cv::Scalar skin = cv::mean(c.bgr(patch)) * Uab(rng, 0.85, 1.0);
        cv::Mat lid(c.bgr.size(), CV_8UC3, skin);
        cv::Mat noise(c.bgr.size(), CV_8UC3);
        // randn into an 8-bit matrix clips to 0..255, so negative draws become 0 and the noise
        // only brightens the lid.
        cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(4));
        lid += noise;
        cv::Mat mask(c.bgr.size(), CV_8U, cv::Scalar(0));
        cv::fillConvexPoly(mask, eye, cv::Scalar(255), cv::LINE_AA);
        cv::Mat soft;
        mask.convertTo(soft, CV_32F, 1.0 / 255);
        // Blurring the mask feathers the lid edge by about 0.03 D.
        cv::GaussianBlur(soft, soft, cv::Size(0, 0), 0.03 * D + 0.5);
        blend(c.bgr, lid, soft);
        // Outer corner, two lower-lid points and inner corner: the lash line follows the lower
        // lid, moved down by 0.02 D.
        std::vector<cv::Point> lash = {c.p[36], c.p[41], c.p[40], c.p[39]};
        for (cv::Point& q : lash) q.y += int(0.02 * D);
        cv::polylines(c.bgr, lash, false, cv::Scalar::all(Uab(rng, 15, 50)), std::max(1, int(0.025 * D)), cv::LINE_AA);
    } else if (how == 1) {
        // Bar height from 0.12 D above to 0.05 D below the eye centre, with a slight slope.
        const double y = centre.y + Uab(rng, -0.12, 0.05) * D;
        cv::line(c.bgr, cv::Point2d(centre.x - 0.45 * D, y), cv::Point2d(centre.x + 0.4 * D, y + Uab(rng, -2, 2)),
                 cv::Scalar::all(Uab(rng, 10, 60)), std::max(2, int(Uab(rng, 0.1, 0.2) * D)), cv::LINE_AA);
    } else {
        // Hair is confined to a box from 0.6 D above to 0.3 D below the eye, with 60 to 159
        // strands.
        drawHair(c.bgr, rng, centre.x - 0.5 * D, centre.x + 0.45 * D, centre.y - 0.6 * D, centre.y + 0.3 * D, D,
                 int(Uab(rng, 60, 160)));
    }
}

// Multiplies the crop by a brightness factor map. With ramp the factor falls linearly across the
// face in a random direction: with dark = 0.4 it is 1.0 at t = -1, 0.7 at the centre and 0.4 at t
// = 1, clamped to [dark, 1]. Otherwise a half-plane or an ellipse gets the factor dark and its
// edge is blurred.
void shadows(Crop& c, std::mt19937& rng, bool ramp)
{
    cv::Mat factor(c.bgr.size(), CV_32F);
    const double D = c.D;
    // The centre of both patterns lies 0.6 D below the eye midpoint.
    const cv::Point2d mid = (leftEye(c.p) + rightEye(c.p)) * 0.5 + cv::Point2d(0, 0.6 * D);
    if (ramp) {
        const double a = Uab(rng, 0, 2 * CV_PI), dark = Uab(rng, 0.3, 0.6);
        for (int y = 0; y < factor.rows; ++y)
            for (int x = 0; x < factor.cols; ++x) {
                // t is the signed distance along direction a in units of 1.2 D.
                const double t = ((x - mid.x) * std::cos(a) + (y - mid.y) * std::sin(a)) / (1.2 * D);
                factor.at<float>(y, x) = float(std::min(1.0, std::max(dark, 1.0 - (1.0 - dark) * (t + 1.0) / 2.0)));
            }
    } else {
        // A hard-edged shadow: a half-plane through the face or a blob.
        factor = cv::Scalar(1.0f);
        const double dark = Uab(rng, 0.35, 0.6);
        if (U01(rng) < 0.5) {
            // Half-plane beyond a line through the centre shifted by up to 0.3 D.
            const double a = Uab(rng, 0, 2 * CV_PI), off = Uab(rng, -0.3, 0.3) * D;
            for (int y = 0; y < factor.rows; ++y)
                for (int x = 0; x < factor.cols; ++x)
                    if ((x - mid.x) * std::cos(a) + (y - mid.y) * std::sin(a) > off)
                        factor.at<float>(y, x) = float(dark);
        } else {
            cv::ellipse(factor, mid + cv::Point2d(Uab(rng, -0.5, 0.5) * D, Uab(rng, -0.5, 0.5) * D),
                        cv::Size2d(Uab(rng, 0.3, 0.7) * D, Uab(rng, 0.3, 0.7) * D), Uab(rng, 0, 180), 0, 360,
                        cv::Scalar(dark), -1);
        }
        // Edge blur from about 0.02 D to 0.08 D, so the shadow edge ranges from hard to soft.
        cv::GaussianBlur(factor, factor, cv::Size(0, 0), Uab(rng, 0.02, 0.08) * D + 0.5);
    }
    cv::Mat f3;
    // One factor per channel, so the shadow darkens without changing hue.
    cv::merge(std::vector<cv::Mat>{factor, factor, factor}, f3);
    cv::Mat img;
    c.bgr.convertTo(img, CV_32FC3);
    img = img.mul(f3);
    // Converting back to 8 bits rounds and saturates the product.
    img.convertTo(c.bgr, CV_8UC3);
}

// Applies sharpness level 1..4 as Gaussian noise (sd 5 to 24) or blur (sigma 0.8 to 3.2 at D =
// 71); level 0 leaves the crop alone. Blur scales with D: level 2 at D = 96 gives sigma 1.4 x 96 /
// 71, about 1.89 px.
void degrade(Crop& c, std::mt19937& rng, int level, bool noise)
{
    static const double sigma[5] = {0.0, 0.8, 1.4, 2.2, 3.2};
    static const double sd[5] = {0.0, 5.0, 10.0, 16.0, 24.0};
    if (level == 0) return;
    if (noise) {
        // A signed 16-bit buffer keeps negative noise from wrapping; the conversion back saturates
        // to 0..255.
        cv::Mat n(c.bgr.size(), CV_16SC3);
        cv::randn(n, cv::Scalar::all(0), cv::Scalar::all(sd[level]));
        cv::Mat img;
        c.bgr.convertTo(img, CV_16SC3);
        img += n;
        img.convertTo(c.bgr, CV_8UC3);
    } else {
        cv::GaussianBlur(c.bgr, c.bgr, cv::Size(0, 0), sigma[level] * c.D / 71.0);
    }
    (void)rng;
}

// Moves the mouth points and warps the pixels around them (a smile, an open mouth).
void mouthWarp(Crop& c, std::mt19937& rng, bool open)
{
    const double D = c.D;
    Pts moved = c.p;
    // Corner move: 0.04 to 0.1 D outward and 0.03 to 0.09 D up.
    const double out = Uab(rng, 0.04, 0.1) * D, up = Uab(rng, 0.03, 0.09) * D;
    moved[48] += cv::Point2d(-out, -up);
    moved[54] += cv::Point2d(out, -up);
    moved[60] += cv::Point2d(-out * 0.9, -up);
    moved[64] += cv::Point2d(out * 0.9, -up);
    for (int i : {49, 59, 61, 67}) moved[size_t(i)] += cv::Point2d(-out * 0.5, -up * 0.5);
    for (int i : {53, 55, 63, 65}) moved[size_t(i)] += cv::Point2d(out * 0.5, -up * 0.5);
    // A smile keeps the lips at most 0.03 D apart; an open mouth parts them by 0.1 to 0.3 D.
    const double gap = open ? Uab(rng, 0.1, 0.3) * D : Uab(rng, 0.0, 0.03) * D;
    for (int i : {56, 57, 58, 65, 66, 67}) moved[size_t(i)].y += gap;
    // The lower outer-lip points beside the corners drop 60 % of the gap.
    for (int i : {55, 59}) moved[size_t(i)].y += gap * 0.6;
    // Displacement field: Gaussian radial weights of the mouth points' moves.
    cv::Mat mapx(c.bgr.size(), CV_32F), mapy(c.bgr.size(), CV_32F);
    // 2 sigma squared with sigma 0.12 D: at D = 80, sigma is 9.6 px and s2 about 184.
    const double s2 = 2.0 * std::pow(0.12 * D, 2.0);
    for (int y = 0; y < c.bgr.rows; ++y)
        for (int x = 0; x < c.bgr.cols; ++x) {
            double dx = 0, dy = 0, wsum = 0;
            for (int i = 48; i < 68; ++i) {
                const cv::Point2d d = moved[size_t(i)] - c.p[size_t(i)];
                const double w =
                    std::exp(-(std::pow(x - moved[size_t(i)].x, 2) + std::pow(y - moved[size_t(i)].y, 2)) / s2);
                dx += w * d.x;
                dy += w * d.y;
                wsum += w;
            }
            // Near the mouth the weights sum past 1 and the result is their weighted average;
            // farther out it is not renormalised, so the move fades: a lone point at one sigma
            // moves the pixel by exp(-0.5), about 61 % of its shift.
            const double norm = std::max(1.0, wsum);
            // Backward map: remap reads the source at x minus the displacement, so content moves
            // forward by it.
            mapx.at<float>(y, x) = float(x - dx / norm);
            mapy.at<float>(y, x) = float(y - dy / norm);
        }
    cv::Mat warped;
    cv::remap(c.bgr, warped, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_REFLECT101);
    c.bgr = warped;
    if (open) {
        std::vector<cv::Point> inner;
        // Inner-lip points 60..67 outline the opening.
        for (int i = 60; i < 68; ++i) inner.push_back(moved[size_t(i)]);
        cv::fillPoly(c.bgr, std::vector<std::vector<cv::Point>>{inner},
                     cv::Scalar(Uab(rng, 20, 50), Uab(rng, 20, 45), Uab(rng, 40, 90)), cv::LINE_AA);
        if (U01(rng) < 0.7) {
            const cv::Point2d a = moved[61], b = moved[63];
            cv::line(c.bgr, a + cv::Point2d(0, 0.04 * D), b + cv::Point2d(0, 0.04 * D),
                     cv::Scalar::all(Uab(rng, 190, 235)), std::max(2, int(0.07 * D)), cv::LINE_AA);
        }
    }
    // The features are computed from these points, so they must match the warped pixels.
    c.p = moved;
}

// Covers the forehead and hair with a soft-edged layer: a region bounded below by a curve 0.1 to
// 0.5 D above the higher brow, widened past the jaw by 0.3 D and closed at the image top,
// sometimes with side bands down to jaw height. The layer is a noisy solid colour (sometimes
// striped), fur, or a fabric-like texture.
void headCover(Crop& c, std::mt19937& rng)
{
    const double D = c.D;
    // The smaller y is the higher brow point in image coordinates.
    const double browY = std::min(c.p[19].y, c.p[24].y);
    const double edge = browY - Uab(rng, 0.1, 0.5) * D;
    cv::Mat mask(c.bgr.size(), CV_8U, cv::Scalar(0));
    std::vector<cv::Point> poly;
    const double l = c.p[0].x - 0.3 * D, r = c.p[16].x + 0.3 * D;
    for (int k = 0; k <= 20; ++k) {
        const double t = k / 20.0, x = l + (r - l) * t;
        // The curve sits at edge in the middle (t = 0.5) and 0.25 D lower at both ends (t = 0 or
        // 1), bending down around the temples.
        poly.emplace_back(int(x), int(edge + 0.25 * D * std::pow(2 * t - 1, 2)));
    }
    poly.emplace_back(int(r), 0);
    poly.emplace_back(int(l), 0);
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255), cv::LINE_AA);
    if (U01(rng) < 0.5) {  // a scarf or hood down the sides
        // Side bands reach to the heights of jaw points 5 and 11.
        cv::rectangle(mask, cv::Point(0, 0), cv::Point(int(c.p[1].x), int(c.p[5].y)), cv::Scalar(255), -1);
        cv::rectangle(mask, cv::Point(int(c.p[15].x), 0), cv::Point(c.bgr.cols, int(c.p[11].y)), cv::Scalar(255), -1);
    }
    cv::Mat layer;
    // 0 solid colour, 1 fur, 2 a fabric-like texture.
    const int kind = int(U01(rng) * 3);
    if (kind == 0) {
        layer = cv::Mat(c.bgr.size(), CV_8UC3, cv::Scalar(Uab(rng, 0, 255), Uab(rng, 0, 255), Uab(rng, 0, 255)));
        cv::Mat noise(c.bgr.size(), CV_8UC3);
        cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(Uab(rng, 3, 15)));
        layer += noise;
        if (U01(rng) < 0.5)  // stripes of a knit
            for (int y = 0; y < layer.rows; y += std::max(2, int(0.08 * D)))
                cv::line(layer, cv::Point(0, y), cv::Point(layer.cols, y), cv::Scalar::all(Uab(rng, 0, 60)), 1);
    } else {
        // Kind 1 takes gTextures[0]; kind 2 takes 1 plus a random index below size - 1, which is
        // 1..3 with the four textures loaded in main.
        const cv::Mat& t = gTextures[size_t(kind == 1 ? 0 : 1 + int(U01(rng) * double(gTextures.size() - 1)))];
        cv::resize(t, layer, c.bgr.size());
        // The texture is stretched over the whole crop and scaled by 0.5 to 1.1 in brightness.
        layer = layer * Uab(rng, 0.5, 1.1);
    }
    cv::Mat soft;
    mask.convertTo(soft, CV_32F, 1.0 / 255);
    // A 1 px blur softens the cover's edge.
    cv::GaussianBlur(soft, soft, cv::Size(0, 0), 1.0);
    blend(c.bgr, layer, soft);
}

// Neutral when the inner lips (62, 66) are less than 0.06 eye distances apart and the mouth
// corners (48, 54) less than 0.82 apart. At an eye distance of 80 px that is a gap below 4.8 px
// and a width below 65.6 px; both ratios are independent of scale.
bool neutralMouth(const Pts& p)
{
    const double D = cv::norm(leftEye(p) - rightEye(p));
    const double gap = cv::norm(p[66] - p[62]) / D, width = cv::norm(p[54] - p[48]) / D;
    return gap < 0.06 && width < 0.82;
}

// ------------------------------------------------------------------ samples

// The augmentation of one sample of one model; the label is its target vector.
struct SampleSpec {
    // Index into the face list and into the parallel photo list.
    int face;
    bool mirror;
    // Seed of the sample's own generator, so a sample does not depend on which thread makes it.
    unsigned seed;
    // Passed to augment as its kind for this model.
    int kind;                    // per model
    // Filled in Build from augment's result, not at creation.
    std::vector<double> target;  // per output
};

struct ModelSpec {
    int id;
    // Number of classes written to the file; it is also the number of vectors WriteModel writes
    // for the model.
    unsigned k;                                   // classes of the built-in model
    // The chain's features are laid out group after group, each cells x bins with bins varying
    // fastest, so feature offset + c * bins + b belongs to cell c and bin b. Main checks that the
    // sum of cells x bins equals the chain's result length. The third value is only written to the
    // file.
    std::vector<std::array<unsigned, 3>> groups;  // cells, bins, pattern
    bool onFullFace;                              // mouth, head: the chain takes the full-size grey face
    // One low-rank fit per output; augment returns this many targets.
    int outputs;                                  // trained linear outputs
    bool skipChips;
    // Every face and mirror gets one sample per entry, so repeated kinds weight the classes: for
    // 104, {0, 0, 1, 2, 3} gives two bare samples for three with glasses.
    std::vector<int> kinds;  // augmentation kinds per face and mirror
};

// Builds a group list of times identical entries.
std::vector<std::array<unsigned, 3>> repeat(unsigned times, unsigned cells, unsigned bins, unsigned pattern)
{
    return std::vector<std::array<unsigned, 3>>(times, {cells, bins, pattern});
}

// Kinds: model-specific codes used by augment().
std::vector<ModelSpec> Models()
{
    std::vector<ModelSpec> m;
    m.push_back({104, 2, repeat(8, 32, 59, 1), false, 1, false, {0, 0, 1, 2, 3}});
    m.push_back({117, 2, repeat(8, 32, 59, 1), false, 1, false, {0, 1, 1, 2, 2}});
    m.push_back({118, 2, repeat(8, 32, 59, 1), false, 1, false, {0, 1, 1, 2, 2}});
    m.push_back({111, 2, repeat(1, 32, 256, 1), false, 1, false, {1, 1, 2, 2}});
    m.push_back({105, 2, repeat(36, 6, 59, 1), false, 1, false, {0, 0, 0, 1, 2, 3}});
    m.push_back({110, 3, repeat(4, 6, 256, 1), false, 3, false, {0, 1, 1, 2, 2, 3, 3}});
    m.push_back({106, 2, repeat(1, 52, 256, 1), false, 1, false, {0, 1, 2, 3}});
    // Kinds 0..8 give sharp samples, four blur levels and four noise levels.
    m.push_back({107, 5, repeat(1, 52, 256, 1), false, 1, false, {0, 1, 2, 3, 4, 5, 6, 7, 8}});
    auto mouth = repeat(24, 12, 59, 1);
    mouth.push_back({48, 8, 0});
    m.push_back({108, 2, mouth, true, 1, false, {0, 0, 1, 2}});
    m.push_back({116, 2, repeat(24, 16, 59, 1), true, 1, true, {0, 0, 1, 1}});
    return m;
}

// Applies augmentation `kind` of model `id` to the crop; returns the target.
std::vector<double> augment(int id, int kind, Crop& c, std::mt19937& rng, bool& usable)
{
    usable = true;
    switch (id) {
    case 104:  // glasses: +1 none, -1 glasses of any style
        if (kind == 0) return {1.0};
        // Kind 3 draws clear glasses with heavy rims of 5 to 9 px; kind 2 dark lenses; kind 1
        // glare lenses with thin rims plus a second clear pair drawn over them.
        drawGlasses(c, rng,
                    {kind == 3 ? Uab(rng, 5, 9) : Uab(rng, 1, 4), kind == 2 ? Dark : (kind == 3 ? Clear : Glare)});
        if (kind == 1) drawGlasses(c, rng, {Uab(rng, 1, 3), Clear});
        return {-1.0};
    case 117:  // glare: +1 clear lenses (or none), -1 lenses with specular spots
        if (kind == 0) return {1.0};
        // Clear lenses count as positive here, so the model has to key on the glare spots rather
        // than on the frames.
        drawGlasses(c, rng, {Uab(rng, 1, 6), kind == 1 ? Clear : Glare});
        return {kind == 1 ? 1.0 : -1.0};
    case 118:  // dark lenses
        if (kind == 0) return {1.0};
        // The positive lenses are clear, or glare in 30 % of cases, so glare alone does not read
        // as dark.
        drawGlasses(c, rng, {Uab(rng, 1, 6), kind == 1 ? (U01(rng) < 0.3 ? Glare : Clear) : Dark});
        return {kind == 1 ? 1.0 : -1.0};
    case 111:  // heavy frames: +1 light frames, -1 heavy
        // Every sample wears glasses, and both classes get dark lenses 20 % of the time, so rim
        // weight is the only difference.
        drawGlasses(c, rng, {kind == 1 ? Uab(rng, 1, 3) : Uab(rng, 5.5, 9), U01(rng) < 0.2 ? Dark : Clear});
        return {kind == 1 ? 1.0 : -1.0};
    case 105:  // right eye valid: +1 open, -1 closed / frame bar / hair
        if (kind == 0) {
            // 30 % of open eyes wear thin clear glasses, so frames alone are not read as a covered
            // eye.
            if (U01(rng) < 0.3) drawGlasses(c, rng, {Uab(rng, 1, 3), Clear});
            return {1.0};
        }
        coverRightEye(c, rng, kind - 1);
        return {-1.0};
    case 110:  // closed, frame-covered, hair-covered (raw projections)
        // An open eye gives all three outputs 0; main leaves these samples out when it measures
        // this model.
        if (kind == 0) return {0.0, 0.0, 0.0};
        coverRightEye(c, rng, kind == 1 ? 0 : (kind == 2 ? 1 : 2));
        if (kind == 1) return {1.0, 0.0, 0.0};
        if (kind == 2) return {0.0, 1.0, 0.0};
        return {0.0, 0.0, 1.0};
    case 106:  // shadows: +1 even light (any exposure), -1 ramps and cast shadows
        if (kind == 0) return {1.0};
        if (kind == 1) {
            // A global gain of 0.55 to 1.3 keeps the positive label, so overall exposure is not
            // read as a shadow.
            c.bgr.convertTo(c.bgr, -1, Uab(rng, 0.55, 1.3), 0);
            return {1.0};
        }
        shadows(c, rng, kind == 2);
        return {-1.0};
    case 107: {  // sharpness: degradation level 0..4 (0 sharp), blur or noise
        // Kinds 1..4 give blur levels 1..4 and kinds 5..8 give noise levels 1..4: kind 6 is 1 + 5
        // % 4 = 2, noise with sd 10.
        const int level = kind == 0 ? 0 : 1 + (kind - 1) % 4;
        degrade(c, rng, level, kind > 4);
        return {double(level)};
    }
    case 108:  // expression: +1 neutral, -1 smile or open mouth
        if (kind == 0) {
            // A face whose fitted mouth already smiles or opens is labelled negative even without
            // a warp.
            if (!neutralMouth(c.p)) return {-1.0};
            return {1.0};
        }
        // Kind 1 warps to a smile, kind 2 to an open mouth.
        mouthWarp(c, rng, kind == 2);
        return {-1.0};
    case 116:  // head coverings
        if (kind == 0) return {1.0};
        headCover(c, rng);
        return {-1.0};
    default: usable = false; return {};
    }
}

// ------------------------------------------------------------------ features

// One worker: a library instance for the preparation and the feature chains.
class Extractor {
public:
    // Each worker owns one library instance and one parsed analyzer per chain; the map's shared
    // pointers release analyzers through destroy(). A chain that does not parse, or is not an
    // analyzer, throws.
    explicit Extractor(const std::map<int, std::string>& chainXml) : lib_(ZiveZezodoroz_SDK_Lib::create())
    {
        lib_->Initialize();
        for (const auto& kv : chainXml) {
            AutoIObjectPtr<XMLDocument> doc(XMLDocument::create());
            if (!doc->setText(kv.second.c_str())) throw std::runtime_error("chain does not parse");
            AutoIObjectPtr<IXMLIterator> it = doc->parse();
            AutoIObjectPtr<IAnnotatedImageAnalyzer> a = parseAIA(*it, P_USING_FA_CONFIG);
            if (!a) throw std::runtime_error("chain of model " + std::to_string(kv.first) + " is not an analyzer");
            chains_[kv.first] =
                std::shared_ptr<IAnnotatedImageAnalyzer>(a.release(), [](IAnnotatedImageAnalyzer* p) { p->destroy(); });
        }
    }
    ~Extractor() { lib_->destroy(); }
    // std::map::at throws std::out_of_range for a model with no chain.
    uint32_t length(int id) const { return chains_.at(id)->getResultSize(); }

    // The features of one crop for one model (false when the face cannot be prepared).
    bool features(const Crop& c, const ModelSpec& m, float* out)
    {
        AutoIObjectPtr<Shape2D> shape(Shape2D::create());
        shape->setPointCount(68);
        for (uint32_t i = 0; i < 68; ++i) shape->setPoint(i, Point2D{c.p[i].x, c.p[i].y});
        // S2FP_Mask68 derives the library's face points from the 68-point shape.
        AutoIObjectPtr<S2FP_Mask68> mapper(S2FP_Mask68::create());
        ObjectDetectionData face;
        face.facePoints = mapper->produceFacePoints(*shape);
        face.shape = shape;
        face.pose[0] = face.pose[1] = face.pose[2] = 0.0;
        face.quality = 1.0;
        face.mouthFound = true;
        // The previous image and detection data are cleared before this face's detection data and
        // then its image are set.
        lib_->SetImage(0, 0, 0, 1, nullptr, nullptr);
        lib_->SetObjectDetectionData(nullptr);
        lib_->SetObjectDetectionData(&face);
        // The row stride is passed, so crops of any width are read correctly.
        lib_->SetImage(unsigned(c.bgr.cols), unsigned(c.bgr.rows), int(c.bgr.step), 2, c.bgr.data, nullptr);
        try {
            lib_->AnalyzeSingleAttribute(5);  // prepares the normalised face
            const AnnotatedImage& image = m.onFullFace ? lib_->getGreyImage() : lib_->getNormalizedGreyImage();
            AutoIObjectPtr<Data> d = chains_.at(m.id)->applyTransform(image);
            if (!d) return false;
            const uint32_t n = d->getSize();
            // Double results are narrowed to float; any other format is read as float.
            if (d->getFormat() == Data::FORMAT_64F) {
                const double* v = DataTemplates::getData<double>(*d);
                for (uint32_t i = 0; i < n; ++i) out[i] = float(v[i]);
            } else {
                const float* v = DataTemplates::getData<float>(*d);
                std::copy(v, v + n, out);
            }
        } catch (const std::exception&) {
            return false;
        }
        // Clears the image and detection data again after a successful run.
        lib_->SetImage(0, 0, 0, 1, nullptr, nullptr);
        lib_->SetObjectDetectionData(nullptr);
        return true;
    }

private:
    // Created in the constructor and released in the destructor.
    ZiveZezodoroz_SDK_Lib* lib_;
    std::map<int, std::shared_ptr<IAnnotatedImageAnalyzer>> chains_;
};

struct DataSet {
    // Row i holds the features of sample i.
    cv::Mat X;  // N x n, CV_32F
    // Row i holds the targets of sample i.
    cv::Mat Y;  // N x outputs, CV_64F
};

// Lists one sample per face, mirror flag and kind, seeding each from one generator in a fixed
// order, then lets threads take samples from a shared counter and write features into preallocated
// rows. Each thread builds its own Extractor. Samples whose kind is unknown or whose face cannot
// be prepared are dropped, keeping the order of the rest; 100 faces with five kinds give 1000
// samples before dropping.
DataSet Build(const ModelSpec& m, const std::vector<SourceFace>& faces, const std::vector<cv::Mat>& photos,
              unsigned seed, int threads, const std::map<int, std::string>& chainXml, uint32_t n)
{
    std::mt19937 rng(seed);
    std::vector<SampleSpec> specs;
    for (size_t f = 0; f < faces.size(); ++f) {
        if (m.skipChips && faces[f].chip) continue;
        for (bool mirror : {false, true})
            for (int kind : m.kinds) specs.push_back({int(f), mirror, unsigned(rng()), kind, {}});
    }
    DataSet out;
    // Rows are allocated up front, so each thread writes only the rows it took and needs no lock.
    out.X = cv::Mat(int(specs.size()), int(n), CV_32F, cv::Scalar(0));
    out.Y = cv::Mat(int(specs.size()), m.outputs, CV_64F, cv::Scalar(0));
    // A vector of char, not of bool, so threads setting different entries touch different bytes.
    std::vector<char> ok(specs.size(), 0);
    std::atomic<size_t> next(0);
    auto work = [&] {
        Extractor ex(chainXml);
        // The atomic increment gives each index to exactly one thread.
        for (size_t i; (i = next++) < specs.size();) {
            const SampleSpec& s = specs[i];
            std::mt19937 r(s.seed);
            // OpenCV's noise generator is per thread: seed it per sample, so that the
            // samples do not depend on which thread makes them.
            cv::theRNG().state = uint64_t(s.seed) * 2654435761u + 1u;
            // photos[f] is the image of faces[f]; main builds the two lists in the same order.
            Crop c = makeCrop(photos[size_t(s.face)], faces[size_t(s.face)].parts, r, s.mirror);
            bool usable = false;
            const std::vector<double> target = augment(m.id, s.kind, c, r, usable);
            // Features go straight into the sample's row.
            if (!usable || !ex.features(c, m, out.X.ptr<float>(int(i)))) continue;
            for (int k = 0; k < m.outputs; ++k) out.Y.at<double>(int(i), k) = target[size_t(k)];
            ok[i] = 1;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
    // Drop the samples whose face could not be prepared.
    DataSet kept;
    for (size_t i = 0; i < specs.size(); ++i)
        if (ok[i]) {
            kept.X.push_back(out.X.row(int(i)));
            kept.Y.push_back(out.Y.row(int(i)));
        }
    return kept;
}

// ------------------------------------------------------------------ training

struct LowRank {
    // Per group: A (cells x R), B (bins x R).
    std::vector<cv::Mat> A, B;
    double bias = 0.0;
};

// Ridge regression z -> y with an unpenalised intercept, primal or dual by size.
cv::Mat Ridge(const cv::Mat& Z, const cv::Mat& y, double lambda, double& intercept)
{
    cv::Mat mean;
    cv::reduce(Z, mean, 0, cv::REDUCE_AVG, CV_64F);
    cv::Mat Zc = Z - cv::repeat(mean, Z.rows, 1);
    const double ym = cv::mean(y)[0];
    cv::Mat yc = y - ym;
    cv::Mat w;
    if (Zc.cols <= Zc.rows) {
        cv::Mat G = Zc.t() * Zc;
        const double scale = cv::trace(G)[0] / G.rows;
        // The extra 1e-12 keeps the matrix positive definite for Cholesky even when a column is
        // all zero.
        G += cv::Mat::eye(G.rows, G.cols, CV_64F) * (lambda * scale + 1e-12);
        cv::solve(G, Zc.t() * yc, w, cv::DECOMP_CHOLESKY);
    } else {
        cv::Mat K = Zc * Zc.t();
        const double scale = cv::trace(K)[0] / K.rows;
        K += cv::Mat::eye(K.rows, K.cols, CV_64F) * (lambda * scale + 1e-12);
        cv::Mat alpha;
        cv::solve(K, yc, alpha, cv::DECOMP_CHOLESKY);
        w = Zc.t() * alpha;
    }
    // The intercept undoes the centring: mean target minus mean features times w.
    intercept = ym - cv::Mat(mean * w).at<double>(0, 0);
    return w;
}

// Score of one sample: bias plus the sum of x times the reconstructed weights, using the same
// layout as Train.
double Predict(const LowRank& m, const ModelSpec& spec, const float* x)
{
    double f = m.bias;
    size_t offset = 0;
    for (size_t g = 0; g < spec.groups.size(); ++g) {
        const unsigned C = spec.groups[g][0], K = spec.groups[g][1];
        for (unsigned c = 0; c < C; ++c)
            for (unsigned b = 0; b < K; ++b) {
                double w = 0.0;
                for (int r = 0; r < kRank; ++r) w += m.A[g].at<double>(int(c), r) * m.B[g].at<double>(int(b), r);
                f += w * x[offset + c * K + b];
            }
        offset += size_t(C) * K;
    }
    return f;
}

// Starts A at zero and B near a first column of ones with noise, then alternates: with B fixed
// each cell's bins collapse to kRank projections and a ridge solve gives A and the bias; with A
// fixed the cells collapse and a solve gives B and the bias. The bias is replaced at each solve,
// so the returned bias matches the final A and B.
LowRank Train(const ModelSpec& spec, const cv::Mat& X, const cv::Mat& y, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> N01(0.0, 1.0);
    LowRank m;
    for (const auto& g : spec.groups) {
        m.A.push_back(cv::Mat(int(g[0]), kRank, CV_64F, cv::Scalar(0)));
        cv::Mat B(int(g[1]), kRank, CV_64F);
        for (int b = 0; b < B.rows; ++b)
            for (int r = 0; r < kRank; ++r) B.at<double>(b, r) = (r == 0 ? 1.0 : 0.0) + 0.1 * N01(rng);
        m.B.push_back(B);
    }
    const int Nn = X.rows;
    for (int it = 0; it < kAlternations; ++it) {
        // Cell weights with the bin weights fixed.
        int dims = 0;
        // For 104 this step has 8 x 32 x 2 = 512 columns; the bin step below has 8 x 59 x 2 = 944.
        for (const auto& g : spec.groups) dims += int(g[0]) * kRank;
        cv::Mat Z(Nn, dims, CV_64F, cv::Scalar(0));
        for (int i = 0; i < Nn; ++i) {
            const float* x = X.ptr<float>(i);
            double* z = Z.ptr<double>(i);
            size_t offset = 0;
            int col = 0;
            for (size_t g = 0; g < spec.groups.size(); ++g) {
                const unsigned C = spec.groups[g][0], K = spec.groups[g][1];
                for (unsigned c = 0; c < C; ++c)
                    for (int r = 0; r < kRank; ++r) {
                        double s = 0.0;
                        for (unsigned b = 0; b < K; ++b) s += x[offset + c * K + b] * m.B[g].at<double>(int(b), r);
                        // Columns run group, cell, rank, the order in which the solution is
                        // unpacked into A below.
                        z[col++] = s;
                    }
                offset += size_t(C) * K;
            }
        }
        cv::Mat w = Ridge(Z, y, kRidge, m.bias);
        int col = 0;
        for (size_t g = 0; g < spec.groups.size(); ++g)
            for (unsigned c = 0; c < spec.groups[g][0]; ++c)
                for (int r = 0; r < kRank; ++r) m.A[g].at<double>(int(c), r) = w.at<double>(col++, 0);
        // Bin weights with the cell weights fixed.
        dims = 0;
        for (const auto& g : spec.groups) dims += int(g[1]) * kRank;
        Z = cv::Mat(Nn, dims, CV_64F, cv::Scalar(0));
        for (int i = 0; i < Nn; ++i) {
            const float* x = X.ptr<float>(i);
            double* z = Z.ptr<double>(i);
            size_t offset = 0;
            int at = 0;
            for (size_t g = 0; g < spec.groups.size(); ++g) {
                const unsigned C = spec.groups[g][0], K = spec.groups[g][1];
                for (unsigned b = 0; b < K; ++b)
                    for (int r = 0; r < kRank; ++r) {
                        double s = 0.0;
                        for (unsigned c = 0; c < C; ++c) s += x[offset + c * K + b] * m.A[g].at<double>(int(c), r);
                        // Columns run group, bin, rank; at is the group's first column.
                        z[at + int(b) * kRank + r] = s;
                    }
                offset += size_t(C) * K;
                at += int(K) * kRank;
            }
        }
        w = Ridge(Z, y, kRidge, m.bias);
        int base = 0;
        for (size_t g = 0; g < spec.groups.size(); ++g) {
            for (unsigned b = 0; b < spec.groups[g][1]; ++b)
                for (int r = 0; r < kRank; ++r)
                    m.B[g].at<double>(int(b), r) = w.at<double>(base + int(b) * kRank + r, 0);
            base += int(spec.groups[g][1]) * kRank;
        }
    }
    return m;
}

// ------------------------------------------------------------------ output

struct Writer {
    std::vector<unsigned char> bytes;
    template <class T> void put(T v)
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
        bytes.insert(bytes.end(), p, p + sizeof(T));
    }
};

struct VectorOut {
    // Class score offset written before the weights.
    double bias;
    const LowRank* lr;  // null: rank 0
    // Scales every A entry on writing; B is written as it is.
    double sign;        // multiplies A
};

// Writes one model record: id, feature count n, class count k and width as 32-bit values, k
// doubles of 1.0, the groups as three 32-bit values each, then per vector its bias, its rank, and
// per group A (cells x rank) then B (bins x rank) as floats. ReadCompact reads back k vectors, so
// vectors must hold one per class.
void WriteModel(Writer& w, int id, uint32_t n, uint32_t k, uint32_t width,
                const std::vector<std::array<unsigned, 3>>& groups, const std::vector<VectorOut>& vectors)
{
    w.put<uint32_t>(uint32_t(id));
    w.put<uint32_t>(n);
    w.put<uint32_t>(k);
    w.put<uint32_t>(width);
    for (uint32_t i = 0; i < k; ++i) w.put<double>(1.0);
    w.put<uint32_t>(uint32_t(groups.size()));
    for (const auto& g : groups)
        for (unsigned v : g) w.put<uint32_t>(v);
    for (const VectorOut& v : vectors) {
        w.put<double>(v.bias);
        w.put<uint32_t>(v.lr ? uint32_t(kRank) : 0u);
        if (!v.lr) continue;
        for (size_t g = 0; g < groups.size(); ++g) {
            for (int c = 0; c < v.lr->A[g].rows; ++c)
                for (int r = 0; r < kRank; ++r) w.put<float>(float(v.sign * v.lr->A[g].at<double>(c, r)));
            for (int b = 0; b < v.lr->B[g].rows; ++b)
                for (int r = 0; r < kRank; ++r) w.put<float>(float(v.lr->B[g].at<double>(b, r)));
        }
    }
}

// The stored form of each model of a compact file, by id.
std::map<int, std::vector<unsigned char>> ReadCompact(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    auto take = [&](size_t n) {
        if (pos + n > bytes.size()) throw std::runtime_error("truncated compact file " + path);
        const size_t at = pos;
        pos += n;
        return at;
    };
    auto u32 = [&]() {
        uint32_t v;
        std::memcpy(&v, &bytes[take(4)], 4);
        return v;
    };
    // Skips the 8-byte header that main writes first.
    take(8);
    const uint32_t count = u32();
    std::map<int, std::vector<unsigned char>> out;
    for (uint32_t m = 0; m < count; ++m) {
        const size_t start = pos;
        const int id = int(u32());
        // Feature count, not needed to find the record's end.
        u32();
        const uint32_t k = u32();
        // Width, likewise skipped.
        u32();
        take(8 * size_t(k));
        const uint32_t g = u32();
        std::vector<std::array<uint32_t, 3>> groups(g);
        for (auto& gr : groups)
            for (uint32_t& v : gr) v = u32();
        for (uint32_t v = 0; v < k; ++v) {
            take(8);
            const uint32_t rank = u32();
            // Each group takes rank x (cells + bins) floats: 4 x 2 x (32 + 59) = 728 bytes for a
            // 32 x 59 group at rank 2; rank 0 takes none.
            for (const auto& gr : groups) take(4 * size_t(rank) * (gr[0] + gr[1]));
        }
        out[id] = std::vector<unsigned char>(bytes.begin() + long(start), bytes.begin() + long(pos));
    }
    return out;
}

// Pearson correlation of the ranks. Tied values share the mean of their sorted positions: {3, 1,
// 3} gives ranks {1.5, 0, 1.5}. Ranks start at 0, which the mean subtraction cancels.
double Spearman(std::vector<double> a, std::vector<double> b)
{
    auto ranks = [](const std::vector<double>& v) {
        std::vector<size_t> idx(v.size());
        for (size_t i = 0; i < v.size(); ++i) idx[i] = i;
        std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return v[x] < v[y]; });
        std::vector<double> r(v.size());
        for (size_t i = 0; i < idx.size();) {
            size_t j = i;
            while (j + 1 < idx.size() && v[idx[j + 1]] == v[idx[i]]) ++j;
            for (size_t t = i; t <= j; ++t) r[idx[t]] = (double(i) + double(j)) / 2.0;
            i = j + 1;
        }
        return r;
    };
    const std::vector<double> ra = ranks(a), rb = ranks(b);
    double ma = 0, mb = 0;
    for (size_t i = 0; i < ra.size(); ++i) {
        ma += ra[i];
        mb += rb[i];
    }
    ma /= ra.size();
    mb /= rb.size();
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < ra.size(); ++i) {
        sab += (ra[i] - ma) * (rb[i] - mb);
        saa += (ra[i] - ma) * (ra[i] - ma);
        sbb += (rb[i] - mb) * (rb[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

// Collects, per model attribute, the raw text of each Chain element's first child; chains marked
// side="left" are skipped, and a later chain of the same model replaces an earlier one.
std::map<int, std::string> ReadChains(const std::string& path)
{
    pugi::xml_document doc;
    if (!doc.load_file(path.c_str())) throw std::runtime_error("cannot read " + path);
    std::map<int, std::string> out;
    for (pugi::xml_node chain : doc.child("FeatureChains").children("Chain")) {
        const int id = chain.attribute("model").as_int();
        if (std::string(chain.attribute("side").as_string()) == "left") continue;
        std::ostringstream text;
        // Raw formatting keeps the text compact; Extractor parses it again.
        chain.first_child().print(text, "", pugi::format_raw);
        out[id] = text.str();
    }
    return out;
}
}  // namespace

// Loads the chains and faces, trains and measures each model of Models() in order (or copies it
// from the base file with --only), and writes the compact file: an 8-byte header, a model count,
// the trained records and three constant records.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: fa_models_train FEATURE_CHAINS_XML OUT.bin [--threads N]\n");
        return 2;
    }
    // Three worker threads unless --threads gives another count, and never fewer than one.
    int threads = 3;
    std::vector<int> only;
    std::string base;
    // Options are read as name and value pairs from the third argument on.
    for (int i = 3; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0) threads = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--base") == 0) base = argv[i + 1];
        if (std::strcmp(argv[i], "--only") == 0) {
            std::stringstream list(argv[i + 1]);
            // Comma-separated ids; text that is not a number becomes 0.
            for (std::string id; std::getline(list, id, ',');) only.push_back(std::atoi(id.c_str()));
        }
    }
    if (!only.empty() && base.empty()) {
        std::fprintf(stderr, "fa_models_train: --only needs --base\n");
        return 2;
    }
    try {
        const std::map<int, std::string> chains = ReadChains(argv[1]);
        // Faces are appended in a fixed order (annotated, photos, chips), which fixes the sample
        // order and therefore each sample's seed.
        std::vector<SourceFace> train = annotated("training_with_face_landmarks.xml");
        std::vector<std::string> johns,
            photos = {kFaces + "faces/bald_guys.jpg", kFaces + "faces/Tom_Cruise_avp_2014_4.jpg"};
        for (const char* who : {"John_Salley", "John_Savage", "John_Schneider", "John_Shimkus", "John_Simm"}) {
            std::vector<cv::String> files;
            cv::glob(kFaces + "johns/" + who + "/*.jpg", files);
            for (const cv::String& f : files) johns.push_back(f);
        }
        // Sorting makes the chip order, and with it the seeds, independent of the listing order.
        std::sort(johns.begin(), johns.end());
        // Chips get the fallback box and the chip flag that skipChips tests.
        const std::vector<SourceFace> fromPhotos = fitted(photos, false), fromJohns = fitted(johns, true);
        train.insert(train.end(), fromPhotos.begin(), fromPhotos.end());
        train.insert(train.end(), fromJohns.begin(), fromJohns.end());
        const std::vector<SourceFace> test = annotated("testing_with_face_landmarks.xml");
        std::printf("training faces: %zu (annotated %zu, fitted in photos %zu, johns chips %zu); held-out faces: %zu\n",
                    train.size(), train.size() - fromPhotos.size() - fromJohns.size(), fromPhotos.size(),
                    fromJohns.size(), test.size());
        // Fur must come first: headCover picks gTextures[0] for fur and the rest for fabric.
        for (const char* t : {"chelsea.png", "brick.png", "gravel.png", "grass.png"}) {
            cv::Mat m = cv::imread(kSkimage + t, cv::IMREAD_COLOR);
            if (m.empty()) throw std::runtime_error(std::string("cannot read texture ") + t);
            gTextures.push_back(m);
        }
        // Photos with several faces are decoded once; the returned Mats share the cached pixel
        // data.
        auto load = [](const std::vector<SourceFace>& faces) {
            std::vector<cv::Mat> out;
            std::map<std::string, cv::Mat> cache;
            for (const SourceFace& f : faces) {
                if (!cache.count(f.image)) cache[f.image] = cv::imread(f.image, cv::IMREAD_COLOR);
                out.push_back(cache[f.image]);
            }
            return out;
        };
        const std::vector<cv::Mat> trainPhotos = load(train), testPhotos = load(test);

        Writer w;
        // ReadCompact skips exactly these 8 bytes.
        const char magic[8] = {'Q', 'X', 'F', 'A', 'M', '1', 0, 0};
        w.bytes.insert(w.bytes.end(), magic, magic + 8);
        // Thirteen records: the ten of Models() plus the three constant ones.
        w.put<uint32_t>(13);
        // Used only to read each chain's feature length.
        Extractor probe(chains);
        const std::map<int, std::vector<unsigned char>> previous =
            base.empty() ? std::map<int, std::vector<unsigned char>>() : ReadCompact(base);
        // Each model takes seed and seed + 1 for its training and held-out samples, then one seed
        // per output fit.
        unsigned seed = kSeed;
        for (const ModelSpec& m : Models()) {
            if (!only.empty() && std::find(only.begin(), only.end(), m.id) == only.end()) {
                // Kept from the base file; the seeds still advance as in a full run.
                seed += 2 + unsigned(m.outputs);
                // Throws when the base file has no record of this id.
                const std::vector<unsigned char>& kept = previous.at(m.id);
                w.bytes.insert(w.bytes.end(), kept.begin(), kept.end());
                continue;
            }
            const uint32_t n = probe.length(m.id);
            uint32_t total = 0;
            for (const auto& g : m.groups) total += g[0] * g[1];
            // The group layout must match the chain's length exactly, or Train and Predict would
            // read the wrong features.
            if (total != n) throw std::runtime_error("groups do not cover model " + std::to_string(m.id));
            const DataSet tr = Build(m, train, trainPhotos, seed++, threads, chains, n);
            const DataSet te = Build(m, test, testPhotos, seed++, threads, chains, n);
            std::vector<LowRank> fits;
            // Each output gets its own fit on its own target column.
            for (int o = 0; o < m.outputs; ++o) fits.push_back(Train(m, tr.X, tr.Y.col(o), seed++));
            // Held-out accuracy.
            if (m.id == 107) {
                int exact = 0, near = 0;
                std::vector<double> truth, predicted;
                for (int i = 0; i < te.X.rows; ++i) {
                    const double l = Predict(fits[0], m, te.X.ptr<float>(i)), t = te.Y.at<double>(i, 0);
                    // The prediction is clamped to 0..4 and rounded: 2.6 counts as level 3.
                    exact += std::lround(std::min(4.0, std::max(0.0, l))) == std::lround(t);
                    near += std::fabs(l - t) <= 1.0;
                    truth.push_back(t);
                    predicted.push_back(l);
                }
                std::printf(
                    "model 107 (sharpness): %d training samples; held out %d: level exact %.1f %%, within one "
                    "level %.1f %%, Spearman %.3f\n",
                    tr.X.rows, te.X.rows, 100.0 * exact / te.X.rows, 100.0 * near / te.X.rows,
                    Spearman(truth, predicted));
            } else {
                for (int o = 0; o < m.outputs; ++o) {
                    int right = 0, count = 0;
                    for (int i = 0; i < te.X.rows; ++i) {
                        const double f = Predict(fits[size_t(o)], m, te.X.ptr<float>(i)), t = te.Y.at<double>(i, o);
                        if (m.id == 110) {
                            // Only the covered eyes are judged (an open eye never reaches this model).
                            if (te.Y.at<double>(i, 0) + te.Y.at<double>(i, 1) + te.Y.at<double>(i, 2) == 0) continue;
                            // The indicator targets are 0 or 1, so 0.5 is the threshold.
                            right += (f > 0.5) == (t > 0.5);
                        } else {
                            // Two-class targets are plus or minus 1, so agreement of sign is the
                            // test.
                            right += (f > 0.0) == (t > 0.0);
                        }
                        ++count;
                    }
                    std::printf("model %d output %d: %d training samples; held-out accuracy %.1f %% of %d\n", m.id, o,
                                tr.X.rows, 100.0 * right / std::max(1, count), count);
                }
            }
            std::fflush(stdout);
            // The built-in form.
            std::vector<VectorOut> vectors;
            // A two-class model stores class 0 as bias + 0.5 with the fit and class 1 as the
            // constant 0.5, so class 0 is ahead exactly when the fit is positive, the +1 side.
            const double s = 0.5;
            if (m.id == 110) {
                // The three raw fits are stored as they are, one per class.
                for (int o = 0; o < 3; ++o) vectors.push_back({fits[size_t(o)].bias, &fits[size_t(o)], 1.0});
            } else if (m.id == 107) {
                // Class 0 grows with 4 - level, class 4 with the level; the middle classes are small constants.
                vectors.push_back({4.0 - fits[0].bias, &fits[0], -1.0});
                for (int o = 1; o <= 3; ++o) vectors.push_back({0.3, nullptr, 0.0});
                vectors.push_back({fits[0].bias, &fits[0], 1.0});
            } else {
                vectors.push_back({fits[0].bias + s, &fits[0], 1.0});
                vectors.push_back({s, nullptr, 0.0});
            }
            WriteModel(w, m.id, n, m.k, 8, m.groups, vectors);
        }
        // Age group, gender and ethnicity: every class the same confidence.
        for (const auto& d : {std::make_pair(122, 4u), std::make_pair(123, 2u), std::make_pair(124, 3u)}) {
            std::vector<VectorOut> vectors(d.second, VectorOut{1.0 / d.second, nullptr, 0.0});
            WriteModel(w, d.first, 30680, d.second, 4, repeat(10, 52, 59, 1), vectors);
        }
        std::ofstream out(argv[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(w.bytes.data()), std::streamsize(w.bytes.size()));
        // Checked after the write, so a failure to open or to write both end in an error.
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
        std::printf("wrote %s (%zu bytes)\n", argv[2], w.bytes.size());
    } catch (const std::exception& e) {
        // Any exception ends the run with status 1; usage errors return 2.
        std::fprintf(stderr, "fa_models_train: %s\n", e.what());
        return 1;
    }
    return 0;
}
