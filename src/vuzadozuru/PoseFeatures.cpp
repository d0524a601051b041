/*
 * Turns a fitted 68- or 39-point shape into the pose network's inputs and reads its class scores
 * back as angles. build rotates a clone of the shape by the roll angle, then writes the offsets of
 * the kept points from a reference point, scaled to unit length, together with a yaw estimate
 * taken from the jaw and eye points. yawDegrees and pitchDegrees take the strongest class in their
 * output range and average it with its positive neighbours by score; when the runner-up is strong
 * and far away, yaw falls back to the geometric estimate and pitch blends the two classes.
 */
#include "vuzadozuru/PoseFeatures.h"

#include "shapes/Shape2D.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace Quelix {
namespace PoseFeatures {

namespace {

// Point indexes build reads for each shape size: two jaw points on each side, one eye point per
// side, and the point the offsets are measured from.
struct References {
    uint32_t jawA1, jawA2, jawB1, jawB2, eyeNearA, eyeNearB, origin;
};

constexpr References REFS_68{0, 1, 15, 16, 36, 45, 33};
constexpr References REFS_39{0, 1, 3, 4, 18, 27, 15};

struct ShapeDeleter {
    void operator()(Shape2D* s) const { s->destroy(); }
};

}  // namespace

// The list has 39 indexes, so 29 of 68 points remain and give 58 inputs; the 39-point list has 10
// and also leaves 29.
const std::vector<int32_t>& leftOutIndexes68()
{
    static const std::vector<int32_t> list{1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 13, 14,
                                           15, 49, 50, 52, 53, 55, 56, 57, 58, 59, 60, 61, 62,
                                           63, 64, 65, 66, 67, 17, 18, 19, 21, 22, 24, 25, 26};
    return list;
}

const std::vector<int32_t>& leftOutIndexes39()
{
    static const std::vector<int32_t> list{1, 3, 5, 8, 33, 34, 35, 36, 37, 38};
    return list;
}

int mirrorIndex68(int i)
{
    static const int table[68] = {16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                  26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 27, 28, 29, 30, 35, 34, 33,
                                  32, 31, 45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40, 54, 53, 52,
                                  51, 50, 49, 48, 59, 58, 57, 56, 55, 64, 63, 62, 61, 60, 67, 66, 65};
    // Indexes outside 0..67 are returned unchanged, and mapping an index twice gives it back.
    return i >= 0 && i < 68 ? table[i] : i;
}

// Example: yaw class 9 is 0 degrees, 0 is -45 and 18 is +45; pitch class 22 is 0, 19 is -30 and 25
// is +30.
double yawClassAngle(int k) { return 5.0 * k - 45.0; }
double pitchClassAngle(int k) { return 10.0 * k - 220.0; }

Input build(const Shape2D& shape, const Point2D& leftEye, const Point2D& rightEye,
            const std::vector<int32_t>& leftOut68, const std::vector<int32_t>& leftOut39)
{
    const uint32_t n = shape.getPointCount();
    if (n != 68 && n != 39) throw std::runtime_error("Invalid pose predictor.");
    const References& r = n == 68 ? REFS_68 : REFS_39;
    const std::vector<int32_t>& leftOut = n == 68 ? leftOut68 : leftOut39;

    Input result;
    const double a = (shape.getPoint(r.jawA1).x + shape.getPoint(r.jawA2).x) / 2;
    const double b = (shape.getPoint(r.jawB1).x + shape.getPoint(r.jawB2).x) / 2;
    // With both jaw pairs at one x the ratio has no value, so 360 is stored instead; otherwise,
    // with a = 100, b = 200 and eye points at x 130 and 150, the result is (30 - 50) / 100 * 70 =
    // -14 degrees.
    if (b == a)
        result.geometricYaw = 360;
    else
        result.geometricYaw =
            (std::fabs(a - shape.getPoint(r.eyeNearA).x) - std::fabs(b - shape.getPoint(r.eyeNearB).x)) / (b - a) * 70;

    // The eye points come from the caller, not from the shape.
    result.roll = -std::atan2(leftEye.y - rightEye.y, leftEye.x - rightEye.x);
    std::unique_ptr<Shape2D, ShapeDeleter> upright(shape.clone());
    upright->rotate(result.roll, true);
    const Point2D o = upright->getPoint(r.origin);

    // Left-out indexes outside 0..n-1 are skipped, and a duplicate only clears the same flag
    // again.
    std::vector<bool> used(n, true);
    for (int32_t i : leftOut)
        if (i >= 0 && static_cast<uint32_t>(i) < n) used[i] = false;
    std::vector<uint32_t> points;
    for (uint32_t i = 0; i < n; ++i)
        if (used[i]) points.push_back(i);
    const std::size_t u = points.size();
    result.values.assign(2 * u, 0.0f);
    double sum = 0;
    for (std::size_t j = 0; j < u; ++j) {
        const Point2D p = upright->getPoint(points[j]);
        const float dx = static_cast<float>(p.x - o.x), dy = static_cast<float>(p.y - o.y);
        result.values[j] = dx;
        result.values[u + j] = dy;
    }
    // Example: offsets (3, 4) have a norm of 5 and become (0.6, 0.8).
    for (float v : result.values) sum += static_cast<double>(v * v);
    // A shape whose used points all coincide keeps its zero offsets.
    if (u > 0 && sum > 0) {
        const double norm = std::sqrt(sum);
        for (float& v : result.values) v = static_cast<float>(v / norm);
    }
    return result;
}

namespace {

struct TopTwo {
    int first, second;
    float firstValue = 0, secondValue = 0;
};

// Only scores above 0 displace `start`, so when every score in from..to is at most 0 both picks
// stay at `start` with value 0; a score equal to the best counts as runner-up only if it beats
// secondValue.
TopTwo topTwo(const float* outputs, int from, int to, int start)
{
    TopTwo t{start, start};
    for (int k = from; k <= to; ++k) {
        if (outputs[k] > t.firstValue) {
            t.secondValue = t.firstValue;
            t.second = t.first;
            t.firstValue = outputs[k];
            t.first = k;
        } else if (outputs[k] > t.secondValue) {
            t.secondValue = outputs[k];
            t.second = k;
        }
    }
    return t;
}

}  // namespace

double yawDegrees(const float* outputs, double geometricYaw)
{
    const TopTwo t = topTwo(outputs, 0, YAW_CLASSES - 1, 9);
    // Example: best class 9 at 1.0 and runner-up class 13 at 0.5 gives 0.5 > 0.4 and a distance of
    // 4 > 2, so geometricYaw is returned.
    if (t.secondValue > 0.4 * t.firstValue && std::abs(t.second - t.first) > 2) return geometricYaw;
    double w = t.firstValue;
    // Example: class 10 at 0.6 with neighbours 9 and 11 at 0.2 each gives (5 * 0.6 + 0 * 0.2 + 10
    // * 0.2) / 1.0 = 5 degrees.
    double num = yawClassAngle(t.first) * t.firstValue;
    for (int k : {t.first - 1, t.first + 1}) {
        if (k < 0 || k > YAW_CLASSES - 1 || !(outputs[k] > 0)) continue;
        w += outputs[k];
        num += yawClassAngle(k) * outputs[k];
    }
    // w is 0 only when no yaw score is positive; num is then 0 as well, so the result is 0.
    return w > 0 ? num / w : num;
}

double pitchDegrees(const float* outputs)
{
    const int last = OUTPUT_COUNT - 1;
    const TopTwo t = topTwo(outputs, PITCH_FIRST, last, 22);
    int e = t.first;
    double g = t.firstValue;
    double h = pitchClassAngle(e) * g;
    const double r = t.secondValue;
    const int d = t.second;
    // Example: best class 20 at 0.5 and runner-up class 24 at 0.4 gives (10 + 9.6) / 0.9 = 21.8,
    // which rounds to class 22 with that class's own score; the move is skipped for a best class
    // of 22, or of 21 or 23 scoring above 0.4.
    if (e != 22 && r > 0.4 * g && std::abs(d - e) > 2 && !((e == 21 || e == 23) && g > 0.4)) {
        const float q = static_cast<float>((g * e + r * d) / (g + r));
        e = static_cast<int>(q + 0.5);
        g = outputs[e];
        h = pitchClassAngle(e) * g;
    }
    for (int k : {e - 1, e + 1}) {
        if (k < PITCH_FIRST || k > last || !(outputs[k] > 0)) continue;
        g += outputs[k];
        h += pitchClassAngle(k) * outputs[k];
    }
    // The weighted angle is negated, so a class mean of -10 degrees returns 10.
    return -(g > 0 ? h / g : h);
}

}  // namespace PoseFeatures
}  // namespace Quelix
