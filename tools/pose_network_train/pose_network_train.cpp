// Trains the 58-29-26 head-pose network of the 68-landmark finder on synthetic
// faces and writes it as OpenCV ANN_MLP YAML.
//
// The head: the 68 points of the mean shape of dlib's landmark model, made
// symmetric, with a depth for every point (kGenericDepth, adult proportions).
// The outline points 0 and 16 are silhouette points: they lie on an elliptic
// cross-section of the head, and under yaw the visible contour of that ellipse is
// taken (on the side turned toward the camera, a random blend of the contour and
// a fixed point). The head is written to head68.txt beside the network so that a
// 3-D pose fit can use the very same head.
//
// A sample: one head varied in its proportions (face width and height, depth,
// eye distance, nose length and protrusion, mouth width and height, brows, chin,
// the outline's ellipse), turned by yaw -55..55 and pitch -35..35 degrees (> 0: nose down),
// projected through a pinhole camera 5 to 40 half eye widths away, rolled in the
// image by -30..30 degrees and disturbed by landmark noise. Its inputs come from
// PoseFeatures::build, the code the finder runs; its targets are triangular class
// memberships (5-degree yaw classes, 10-degree pitch classes; angles beyond the
// classes go to the last class), so that the read-out's weighted mean of the
// strongest class and its neighbours recovers the angle. Every sample also
// enters mirrored.
//
// The network is trained here (plain backpropagation with Adam) rather than by
// OpenCV, because its weights are tied for mirror symmetry: hidden units 0..13
// and 14..27 are mirror pairs (unit 14 + j sees the mirrored input with unit j's
// weights), unit 28 is its own mirror, and the weights into yaw class k of the
// mirror equal those into class 18 - k. With mirror-consistent input scaling the
// network's outputs for a mirrored face are exactly its outputs for the face with
// the yaw classes reversed, so the read-out's yaw of a mirrored face is exactly
// minus the yaw. The activation is OpenCV's SIGMOID_SYM with both parameters 1,
// f(x) = (1 - e^-x) / (1 + e^-x); the written YAML is loaded back with
// cv::ml::ANN_MLP and its predictions compared with the forward pass here.
//
// Everything is seeded and single-threaded, so the output is reproducible.
#include "shapes/Shape2D.h"
#include "vuzadozuru/PoseFeatures.h"

#include <dlib/matrix.h>
#include <dlib/serialize.h>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Quelix;

namespace {

constexpr int IN = PoseFeatures::INPUT_COUNT;  // 58
constexpr int HID = 29;
constexpr int OUT = PoseFeatures::OUTPUT_COUNT;  // 26
constexpr int PAIRS = 14;                        // hidden mirror pairs; unit 28 is its own mirror
constexpr int USED = IN / 2;                     // landmarks the input uses

// Depth (toward the viewer) of each landmark behind the nose tip, in half outer
// eye-corner distances E (about 45 mm on an adult): the nasion 0.6 E, the outer
// eye corners 0.84 E, the mouth corners 0.78 E, the chin's underside 0.63 E,
// close to adult anthropometric averages. Jaw points other than 8 are
// silhouettes; their entries only complete the head file (0 and 16 are replaced
// by the outline model).
constexpr double kGenericDepth[68] = {
    // jaw 0..16
    -1.75, -1.55, -1.35, -1.15, -0.95, -0.85, -0.75, -0.68, -0.63, -0.68, -0.75, -0.85, -0.95, -1.15, -1.35, -1.55,
    -1.75,
    // brows 17..26
    -1.01, -0.77, -0.60, -0.53, -0.53, -0.53, -0.53, -0.60, -0.77, -1.01,
    // nose bridge 27..30, lower nose 31..35
    -0.59, -0.45, -0.25, 0.00, -0.59, -0.48, -0.42, -0.48, -0.59,
    // right eye 36..41, left eye 42..47
    -0.84, -0.64, -0.62, -0.67, -0.67, -0.73, -0.67, -0.62, -0.64, -0.84, -0.73, -0.67,
    // outer lips 48..59
    -0.78, -0.62, -0.50, -0.46, -0.50, -0.62, -0.78, -0.64, -0.53, -0.50, -0.53, -0.64,
    // inner lips 60..67
    -0.74, -0.59, -0.53, -0.59, -0.74, -0.59, -0.56, -0.59};

// The outline's cross-section at the height of points 0 and 16: an ellipse
// through (+-a, zc) whose front reaches zc + b. Nominal b and zc (the half width
// a comes from the mean shape).
constexpr double kOutlineDepth = 1.2, kOutlineCentre = -1.75;

struct P3 {
    double x, y, z;
};

struct Head {
    std::array<P3, 68> p;
    double outlineA, outlineB, outlineZc;
};

Head makeHead(const char* modelPath)
{
    std::ifstream in(modelPath, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + modelPath);
    int version = 0;
    dlib::deserialize(version, in);
    dlib::matrix<float, 0, 1> mean;
    dlib::deserialize(mean, in);
    if (mean.size() != 136) throw std::runtime_error("not a 68-point model");
    std::array<Point2D, 68> m;
    for (int i = 0; i < 68; ++i) m[i] = Point2D{mean(2 * i), mean(2 * i + 1)};
    double cx = 0;
    for (int i = 27; i <= 30; ++i) cx += m[i].x / 4;
    const double e = (m[45].x - m[36].x) / 2;
    Head h;
    for (int i = 0; i < 68; ++i) {
        // symmetric about the vertical through the nose bridge, origin at the nose tip
        const Point2D& q = m[PoseFeatures::mirrorIndex68(i)];
        const double x = ((m[i].x - cx) - (q.x - cx)) / 2 / e;
        const double y = ((m[i].y + q.y) / 2 - m[30].y) / e;
        h.p[i] = P3{x, y, kGenericDepth[i]};
    }
    h.p[30].x = h.p[8].x = 0;
    h.outlineA = (h.p[16].x - h.p[0].x) / 2;
    h.outlineB = kOutlineDepth;
    h.outlineZc = kOutlineCentre;
    h.p[0].z = h.p[16].z = kOutlineCentre;
    return h;
}

void writeHead(const Head& h, const char* path)
{
    std::ofstream out(path);
    out << "# 68-point generic head of the pose network: x right, y down, z toward the viewer,\n"
           "# origin at the nose tip, unit half the outer eye-corner distance.\n";
    char line[96];
    for (int i = 0; i < 68; ++i) {
        std::snprintf(line, sizeof line, "%d %.6f %.6f %.6f\n", i, h.p[i].x, h.p[i].y, h.p[i].z);
        out << line;
    }
    if (!out) throw std::runtime_error(std::string("cannot write ") + path);
}

// One person: the generic head varied in its proportions.
Head varyHead(const Head& g, std::mt19937& rng)
{
    std::normal_distribution<double> n(0.0, 1.0);
    auto f = [&](double sd) { return 1 + sd * std::max(-2.5, std::min(2.5, n(rng))); };
    Head h = g;
    const double width = f(0.06), height = f(0.06), depth = f(0.12);
    const double eyes = f(0.05), noseLength = f(0.07), noseDepth = f(0.15), mouthWidth = f(0.08), mouthDrop = f(0.06),
                 brows = f(0.10), chin = f(0.06), chinDepth = f(0.2);
    const double eyeY = g.p[36].y;
    for (int i = 0; i < 68; ++i) {
        P3& p = h.p[i];
        if (i >= 36 && i <= 47)
            p.x *= eyes;
        else if (i >= 48)
            p.x *= mouthWidth;
        if (i >= 27 && i <= 35) p.y = eyeY + (p.y - eyeY) * noseLength;
        if (i >= 17 && i <= 26) p.y = eyeY + (p.y - eyeY) * brows;
        if (i >= 48) p.y *= mouthDrop;
        if (i == 8) {
            p.y *= chin;
            p.z *= chinDepth;
        }
        if (i >= 27 && i <= 35) p.z *= noseDepth;
        p.x *= width;
        p.y *= height;
        p.z *= depth;
    }
    h.outlineA = g.outlineA * width * f(0.05);
    h.outlineB = g.outlineB * depth * f(0.15);
    h.outlineZc = g.outlineZc * depth * f(0.15);
    h.p[0].y = h.p[16].y = g.p[0].y * height * f(0.1);
    return h;
}

// The landmarks of a head turned by yaw and pitch, seen through a pinhole camera
// `distance` away, rolled in the image. `nearBlend` (0..1) moves the outline point
// on the side turned toward the camera from the fixed point of the ellipse (0) to
// its contour (1); the far side is always the contour.
void project(const Head& h, double yawDeg, double pitchDeg, double rollDeg, double distance, double nearBlend,
             std::vector<Point2D>& out)
{
    const double ya = yawDeg * CV_PI / 180, pa = pitchDeg * CV_PI / 180, ra = rollDeg * CV_PI / 180;
    const double cy = std::cos(ya), sy = std::sin(ya), cp = std::cos(pa), sp = std::sin(pa);
    std::array<P3, 68> t;
    for (int i = 0; i < 68; ++i) {
        const P3& q = h.p[i];
        // yaw about the vertical axis: the nose (z > 0) moves to larger x
        t[i] = P3{q.x * cy + q.z * sy, q.y, -q.x * sy + q.z * cy};
    }
    // the outline: ellipse (a cos phi, zc + b sin phi); contour where d x'/d phi = 0
    const double a = h.outlineA, b = h.outlineB, zc = h.outlineZc;
    const double phi = std::atan2(b * sy, a * cy);
    const P3 right{a * std::cos(phi) * cy + (zc + b * std::sin(phi)) * sy, 0,
                   -a * std::cos(phi) * sy + (zc + b * std::sin(phi)) * cy};
    const P3 left{-a * std::cos(phi) * cy + (zc - b * std::sin(phi)) * sy, 0,
                  a * std::cos(phi) * sy + (zc - b * std::sin(phi)) * cy};
    const P3 rigidRight{a * cy + zc * sy, 0, -a * sy + zc * cy}, rigidLeft{-a * cy + zc * sy, 0, a * sy + zc * cy};
    auto blend = [](const P3& u, const P3& v, double w) { return P3{u.x + (v.x - u.x) * w, 0, u.z + (v.z - u.z) * w}; };
    // yaw > 0 turns point 0's side toward the camera
    const P3 p0 = yawDeg > 0 ? blend(rigidLeft, left, nearBlend) : left;
    const P3 p16 = yawDeg < 0 ? blend(rigidRight, right, nearBlend) : right;
    t[0] = P3{p0.x, h.p[0].y, p0.z};
    t[16] = P3{p16.x, h.p[16].y, p16.z};
    out.resize(68);
    for (int i = 0; i < 68; ++i) {
        // pitch about the horizontal axis: the nose moves down (larger y), so that
        // the finder's pitch has the sign of the 3-D engine's (and of the legacy
        // finder's): yaw > 0 nose toward larger x, pitch > 0 nose down
        const double y2 = t[i].y * cp + t[i].z * sp;
        const double z2 = -t[i].y * sp + t[i].z * cp;
        const double f = distance / (distance - z2);
        const double u = t[i].x * f, v = y2 * f;
        out[i] = Point2D{u * std::cos(ra) - v * std::sin(ra), u * std::sin(ra) + v * std::cos(ra)};
    }
}

// ---- mirror symmetry of inputs, hidden units and outputs -------------------

struct Mirror {
    int in[IN];  // input j of the mirrored face = sign[j] * input in[j] of the face
    double sign[IN];
    int hid[HID];
    int out[OUT];
};

Mirror makeMirror()
{
    std::vector<bool> used(68, true);
    for (int32_t i : PoseFeatures::leftOutIndexes68()) used[i] = false;
    std::vector<int> points;
    for (int i = 0; i < 68; ++i)
        if (used[i]) points.push_back(i);
    if (static_cast<int>(points.size()) != USED) throw std::runtime_error("unexpected input layout");
    Mirror m;
    for (int j = 0; j < USED; ++j) {
        const auto it = std::find(points.begin(), points.end(), PoseFeatures::mirrorIndex68(points[j]));
        if (it == points.end()) throw std::runtime_error("input points are not closed under mirroring");
        const int pj = static_cast<int>(it - points.begin());
        m.in[j] = pj;
        m.sign[j] = -1;
        m.in[USED + j] = USED + pj;
        m.sign[USED + j] = 1;
    }
    for (int h = 0; h < HID; ++h) m.hid[h] = h < PAIRS ? h + PAIRS : h < 2 * PAIRS ? h - PAIRS : h;
    for (int k = 0; k < OUT; ++k) m.out[k] = k < PoseFeatures::YAW_CLASSES ? PoseFeatures::YAW_CLASSES - 1 - k : k;
    return m;
}

struct Net {
    std::vector<double> inScale = std::vector<double>(IN), inShift = std::vector<double>(IN);
    std::vector<double> w = std::vector<double>(HID * (IN + 1));   // unit h: w[h * (IN + 1) + i], bias at i = IN
    std::vector<double> v = std::vector<double>(OUT * (HID + 1));  // output k: v[k * (HID + 1) + h], bias at HID
    double outScale = 0.5 / 0.95, outShift = 0.5;
};

// The mirror image of the weights: weights that give, for the mirrored input,
// the outputs reversed. Averaging the weights with it makes them tied exactly.
void symmetrise(const Mirror& m, std::vector<double>& w, std::vector<double>& v)
{
    std::vector<double> mw(w.size()), mv(v.size());
    for (int h = 0; h < HID; ++h) {
        const int mh = m.hid[h];
        for (int i = 0; i < IN; ++i) mw[mh * (IN + 1) + i] = m.sign[i] * w[h * (IN + 1) + m.in[i]];
        mw[mh * (IN + 1) + IN] = w[h * (IN + 1) + IN];
    }
    for (int k = 0; k < OUT; ++k) {
        const int mk = m.out[k];
        for (int h = 0; h < HID; ++h) mv[k * (HID + 1) + m.hid[h]] = v[mk * (HID + 1) + h];
        mv[k * (HID + 1) + HID] = v[mk * (HID + 1) + HID];
    }
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = (w[i] + mw[i]) / 2;
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (v[i] + mv[i]) / 2;
}

// OpenCV's SIGMOID_SYM with parameters 1 and 1.
double activation(double x) { return (1 - std::exp(-x)) / (1 + std::exp(-x)); }

struct Activations {
    double x[IN], h[HID], y[OUT];
};

void forward(const Net& n, const float* input, Activations& a)
{
    for (int i = 0; i < IN; ++i) a.x[i] = input[i] * n.inScale[i] + n.inShift[i];
    for (int h = 0; h < HID; ++h) {
        const double* w = &n.w[h * (IN + 1)];
        double s = w[IN];
        for (int i = 0; i < IN; ++i) s += w[i] * a.x[i];
        a.h[h] = activation(s);
    }
    for (int k = 0; k < OUT; ++k) {
        const double* v = &n.v[k * (HID + 1)];
        double s = v[HID];
        for (int h = 0; h < HID; ++h) s += v[h] * a.h[h];
        a.y[k] = activation(s);
    }
}

std::vector<float> outputsOf(const Net& n, const float* input)
{
    Activations a;
    forward(n, input, a);
    std::vector<float> out(OUT);
    for (int k = 0; k < OUT; ++k) out[k] = static_cast<float>(a.y[k] * n.outScale + n.outShift);
    return out;
}

struct Data {
    std::vector<float> inputs;   // IN per sample
    std::vector<float> targets;  // OUT per sample, in [0, 1]
    std::vector<double> yaw, pitch;
    std::vector<double> geometricYaw;
    std::size_t size() const { return yaw.size(); }
};

Point2D meanOf(const std::vector<Point2D>& s, std::initializer_list<int> idx)
{
    Point2D m;
    for (int i : idx) {
        m.x += s[i].x / idx.size();
        m.y += s[i].y / idx.size();
    }
    return m;
}

void addSample(const std::vector<Point2D>& pts, double yaw, double pitch, Data& d)
{
    Shape2D s;
    s.setPointCount(68);
    for (int i = 0; i < 68; ++i) s.setPoint(i, pts[i]);
    const Point2D left = meanOf(pts, {43, 44, 46, 47}), right = meanOf(pts, {37, 38, 40, 41});
    const PoseFeatures::Input in =
        PoseFeatures::build(s, left, right, PoseFeatures::leftOutIndexes68(), PoseFeatures::leftOutIndexes39());
    d.inputs.insert(d.inputs.end(), in.values.begin(), in.values.end());
    const double cyaw = std::max(-45.0, std::min(45.0, yaw)), cpitch = std::max(-30.0, std::min(30.0, pitch));
    for (int k = 0; k < PoseFeatures::YAW_CLASSES; ++k)
        d.targets.push_back(
            static_cast<float>(std::max(0.0, 1 - std::fabs(cyaw - PoseFeatures::yawClassAngle(k)) / 5)));
    for (int k = PoseFeatures::PITCH_FIRST; k < OUT; ++k)
        d.targets.push_back(
            static_cast<float>(std::max(0.0, 1 - std::fabs(-cpitch - PoseFeatures::pitchClassAngle(k)) / 10)));
    d.yaw.push_back(yaw);
    d.pitch.push_back(pitch);
    d.geometricYaw.push_back(in.geometricYaw);
}

// Samples in pairs: a face, then its mirror image.
Data makeData(const Head& generic, int faces, double maxYaw, double maxPitch, std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> n(0.0, 1.0);
    Data d;
    std::vector<Point2D> pts, mirrored(68);
    for (int s = 0; s < faces; ++s) {
        const Head h = varyHead(generic, rng);
        const double yaw = (2 * u(rng) - 1) * maxYaw, pitch = (2 * u(rng) - 1) * maxPitch;
        const double roll = (2 * u(rng) - 1) * 30, distance = 5 * std::pow(8.0, u(rng));
        project(h, yaw, pitch, roll, distance, u(rng), pts);
        // image placement and landmark noise (0.5 to 5 % of the half eye distance)
        const double scale = 20 + 80 * u(rng), noise = (0.005 + 0.045 * u(rng)) * scale;
        const double tx = 200 + 200 * u(rng), ty = 200 + 200 * u(rng);
        for (Point2D& p : pts) p = Point2D{tx + scale * p.x + noise * n(rng), ty + scale * p.y + noise * n(rng)};
        addSample(pts, yaw, pitch, d);
        for (int i = 0; i < 68; ++i) {
            const Point2D& p = pts[PoseFeatures::mirrorIndex68(i)];
            mirrored[i] = Point2D{1000 - p.x, p.y};
        }
        addSample(mirrored, -yaw, pitch, d);
    }
    return d;
}

// Input scaling to zero mean and unit spread, made mirror-consistent.
void setInputScaling(const Mirror& m, const Data& d, Net& n)
{
    std::vector<double> mean(IN, 0.0), sq(IN, 0.0);
    for (std::size_t s = 0; s < d.size(); ++s)
        for (int i = 0; i < IN; ++i) {
            mean[i] += d.inputs[s * IN + i];
            sq[i] += double(d.inputs[s * IN + i]) * d.inputs[s * IN + i];
        }
    std::vector<double> sd(IN);
    for (int i = 0; i < IN; ++i) {
        mean[i] /= d.size();
        sd[i] = std::sqrt(std::max(1e-12, sq[i] / d.size() - mean[i] * mean[i]));
    }
    for (int i = 0; i < IN; ++i) {
        const double mu = (mean[i] + m.sign[i] * mean[m.in[i]]) / 2;
        const double s = (sd[i] + sd[m.in[i]]) / 2;
        n.inScale[i] = 1 / s;
        n.inShift[i] = -mu / s;
    }
    // exact ties
    for (int i = 0; i < IN; ++i) {
        const int j = m.in[i];
        if (j > i) {
            n.inScale[j] = n.inScale[i];
            n.inShift[j] = m.sign[i] * n.inShift[i];
        } else if (j == i && m.sign[i] < 0) {
            n.inShift[i] = 0;
        }
    }
}

double train(const Mirror& m, const Data& d, Net& n, int epochs, std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& x : n.w) x = u(rng) / std::sqrt(double(IN));
    for (double& x : n.v) x = u(rng) / std::sqrt(double(HID));
    symmetrise(m, n.w, n.v);

    const std::size_t count = d.size(), batch = 64;
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::vector<double> gw(n.w.size()), gv(n.v.size());
    std::vector<double> mw(n.w.size(), 0.0), vw(n.w.size(), 0.0), mv(n.v.size(), 0.0), vv(n.v.size(), 0.0);
    const double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
    long step = 0;
    double loss = 0;
    for (int epoch = 0; epoch < epochs; ++epoch) {
        std::shuffle(order.begin(), order.end(), rng);
        const double rate = 2e-3 * std::pow(0.02, double(epoch) / epochs);
        loss = 0;
        for (std::size_t start = 0; start < count; start += batch) {
            const std::size_t end = std::min(count, start + batch);
            std::fill(gw.begin(), gw.end(), 0.0);
            std::fill(gv.begin(), gv.end(), 0.0);
            for (std::size_t b = start; b < end; ++b) {
                const std::size_t s = order[b];
                Activations a;
                forward(n, &d.inputs[s * IN], a);
                double dh[HID] = {};
                for (int k = 0; k < OUT; ++k) {
                    const double target = (d.targets[s * OUT + k] - n.outShift) / n.outScale;
                    const double e = a.y[k] - target;
                    loss += e * e;
                    const double dz = e * (1 - a.y[k] * a.y[k]) / 2;
                    double* g = &gv[k * (HID + 1)];
                    const double* v = &n.v[k * (HID + 1)];
                    for (int h = 0; h < HID; ++h) {
                        g[h] += dz * a.h[h];
                        dh[h] += dz * v[h];
                    }
                    g[HID] += dz;
                }
                for (int h = 0; h < HID; ++h) {
                    const double dz = dh[h] * (1 - a.h[h] * a.h[h]) / 2;
                    double* g = &gw[h * (IN + 1)];
                    for (int i = 0; i < IN; ++i) g[i] += dz * a.x[i];
                    g[IN] += dz;
                }
            }
            symmetrise(m, gw, gv);
            ++step;
            const double c1 = 1 - std::pow(beta1, double(step)), c2 = 1 - std::pow(beta2, double(step));
            const double inv = 1.0 / double(end - start);
            auto adam = [&](std::vector<double>& p, std::vector<double>& g, std::vector<double>& m1,
                            std::vector<double>& m2) {
                for (std::size_t i = 0; i < p.size(); ++i) {
                    const double gi = g[i] * inv;
                    m1[i] = beta1 * m1[i] + (1 - beta1) * gi;
                    m2[i] = beta2 * m2[i] + (1 - beta2) * gi * gi;
                    p[i] -= rate * (m1[i] / c1) / (std::sqrt(m2[i] / c2) + eps);
                }
            };
            adam(n.w, gw, mw, vw);
            adam(n.v, gv, mv, vv);
            symmetrise(m, n.w, n.v);
        }
        loss /= double(count) * OUT;
        if (epoch % 10 == 0 || epoch == epochs - 1) std::printf("epoch %d: mean squared error %.5f\n", epoch, loss);
    }
    return loss;
}

std::string yamlOf(const Net& n)
{
    std::ostringstream y;
    y.precision(17);
    y << "%YAML:1.0\n---\nopencv_ml_ann_mlp:\n   format: 3\n   layer_sizes: [ " << IN << ", " << HID << ", " << OUT
      << " ]\n   activation_function: SIGMOID_SYM\n   f_param1: 1.\n   f_param2: 1.\n"
      << "   min_val: -0.95\n   max_val: 0.95\n   min_val1: -0.98\n   max_val1: 0.98\n";
    auto list = [&](const char* name, const std::vector<double>& values) {
        y << "   " << name << ": [ ";
        for (std::size_t i = 0; i < values.size(); ++i) y << (i ? ", " : "") << values[i];
        y << " ]\n";
    };
    std::vector<double> in, out, invOut;
    for (int i = 0; i < IN; ++i) {
        in.push_back(n.inScale[i]);
        in.push_back(n.inShift[i]);
    }
    for (int k = 0; k < OUT; ++k) {
        out.push_back(n.outScale);
        out.push_back(n.outShift);
        invOut.push_back(1 / n.outScale);
        invOut.push_back(-n.outShift / n.outScale);
    }
    list("input_scale", in);
    list("output_scale", out);
    list("inv_output_scale", invOut);
    // OpenCV's layout: one (inputs + 1) x outputs matrix per layer, bias in the last row
    std::vector<double> w1, w2;
    for (int i = 0; i <= IN; ++i)
        for (int h = 0; h < HID; ++h) w1.push_back(n.w[h * (IN + 1) + i]);
    for (int h = 0; h <= HID; ++h)
        for (int k = 0; k < OUT; ++k) w2.push_back(n.v[k * (HID + 1) + h]);
    y << "   weights:\n";
    for (const std::vector<double>* w : {&w1, &w2}) {
        y << "      - [ ";
        for (std::size_t i = 0; i < w->size(); ++i) y << (i ? ", " : "") << (*w)[i];
        y << " ]\n";
    }
    return y.str();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s shape_predictor_68_face_landmarks.dat out.yml head68.txt\n", argv[0]);
        return 2;
    }
    try {
        cv::setNumThreads(1);
        const Head head = makeHead(argv[1]);
        writeHead(head, argv[3]);
        const Mirror mirror = makeMirror();
        std::mt19937 rng(0x5eed1234);
        const Data data = makeData(head, 40000, 55, 35, rng);
        Net net;
        setInputScaling(mirror, data, net);
        train(mirror, data, net, 60, rng);

        // Write through OpenCV: the network it reads back is the one saved.
        const std::string text = yamlOf(net);
        cv::Ptr<cv::ml::ANN_MLP> mlp = cv::Algorithm::loadFromString<cv::ml::ANN_MLP>(text, cv::String());
        if (!mlp || mlp->getLayerSizes().total() != 3)
            throw std::runtime_error("OpenCV does not read the written network");
        mlp->save(argv[2]);
        std::ifstream saved(argv[2]);
        std::stringstream savedText;
        savedText << saved.rdbuf();
        mlp = cv::Algorithm::loadFromString<cv::ml::ANN_MLP>(savedText.str(), cv::String());

        // Check on fresh faces: OpenCV's outputs against the forward pass here, the
        // read-out's errors, and the mirror antisymmetry of the yaw.
        std::mt19937 checkRng(0xc0ffee);
        const Data check = makeData(head, 2000, 45, 30, checkRng);
        double maxDiff = 0, yawErr = 0, pitchErr = 0, worstMirror = 0;
        double yawOf[2] = {0, 0};
        for (std::size_t s = 0; s < check.size(); ++s) {
            cv::Mat out;
            mlp->predict(cv::Mat(1, IN, CV_32F, const_cast<float*>(&check.inputs[s * IN])), out);
            const std::vector<float> own = outputsOf(net, &check.inputs[s * IN]);
            for (int k = 0; k < OUT; ++k) maxDiff = std::max(maxDiff, double(std::fabs(out.at<float>(k) - own[k])));
            const double yaw = PoseFeatures::yawDegrees(out.ptr<float>(0), check.geometricYaw[s]);
            yawErr += std::fabs(yaw - check.yaw[s]);
            pitchErr += std::fabs(PoseFeatures::pitchDegrees(out.ptr<float>(0)) - check.pitch[s]);
            yawOf[s % 2] = yaw;
            if (s % 2 == 1) worstMirror = std::max(worstMirror, std::fabs(yawOf[0] + yawOf[1]));
        }
        std::printf("OpenCV against the forward pass: largest output difference %.3g\n", maxDiff);
        std::printf(
            "fresh faces: mean absolute error yaw %.2f deg, pitch %.2f deg; largest |yaw + mirrored "
            "yaw| %.3g deg\n",
            yawErr / check.size(), pitchErr / check.size(), worstMirror);
        if (maxDiff > 1e-5) throw std::runtime_error("OpenCV's predictions differ from the trained network");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pose_network_train: %s\n", e.what());
        return 1;
    }
}
