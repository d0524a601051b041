#include "Face91.h"

#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace face91 {
namespace {

P lerp(const P& a, const P& b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }
double dist(const P& a, const P& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The point at fraction t of the polyline's arc length.
P along(const std::vector<P>& line, double t)
{
    double total = 0;
    for (size_t i = 1; i < line.size(); ++i) total += dist(line[i - 1], line[i]);
    double target = t * total;
    for (size_t i = 1; i < line.size(); ++i) {
        const double d = dist(line[i - 1], line[i]);
        if (target <= d || i + 1 == line.size())
            return d > 0 ? lerp(line[i - 1], line[i], std::min(1.0, target / d)) : line[i];
        target -= d;
    }
    return line.back();
}

std::vector<P> pick(const std::vector<P>& p, std::initializer_list<int> idx)
{
    std::vector<P> out;
    for (int i : idx) out.push_back(p[size_t(i)]);
    return out;
}

P centre(const std::vector<P>& p, int first, int count)
{
    P c;
    for (int i = first; i < first + count; ++i) c.x += p[size_t(i)].x, c.y += p[size_t(i)].y;
    return {c.x / count, c.y / count};
}

// Lower brow edge: the upper edge moved by `thickness` towards the eye.
P lowered(const P& upper, const P& eye, double thickness)
{
    const double d = dist(upper, eye);
    return d > 0 ? lerp(upper, eye, std::min(1.0, thickness / d)) : upper;
}
}  // namespace

std::vector<P> from68(const std::vector<P>& p)
{
    if (p.size() != 68) throw std::invalid_argument("face91::from68 - 68 points expected");
    std::vector<P> q(kPoints);
    const P rightEye = centre(p, 36, 6), leftEye = centre(p, 42, 6);
    const double eyes = dist(rightEye, leftEye), thickness = 0.12 * eyes;
    // Brows: corner, three upper points, corner, three lower points (a ring).
    const std::vector<P> rb = pick(p, {17, 18, 19, 20, 21}), lb = pick(p, {22, 23, 24, 25, 26});
    q[0] = p[17];
    q[4] = p[21];
    q[8] = p[22];
    q[12] = p[26];
    for (int k = 1; k <= 3; ++k) {
        q[size_t(k)] = along(rb, k / 4.0);
        q[size_t(8 + k)] = along(lb, k / 4.0);
        q[size_t(4 + k)] = lowered(along(rb, 1.0 - k / 4.0), rightEye, thickness);
        q[size_t(12 + k)] = lowered(along(lb, 1.0 - k / 4.0), leftEye, thickness);
    }
    // Eyes: right from its outer corner, left from its inner corner, so that the
    // mirror of landmark 16 + j is 24 + (4 - j) mod 8.
    const std::vector<P> ru = pick(p, {36, 37, 38, 39}), rl = pick(p, {39, 40, 41, 36});
    const std::vector<P> lu = pick(p, {42, 43, 44, 45}), ll = pick(p, {45, 46, 47, 42});
    q[16] = p[36];
    q[20] = p[39];
    q[24] = p[42];
    q[28] = p[45];
    for (int k = 1; k <= 3; ++k) {
        q[size_t(16 + k)] = along(ru, k / 4.0);
        q[size_t(20 + k)] = along(rl, k / 4.0);
        q[size_t(24 + k)] = along(lu, k / 4.0);
        q[size_t(28 + k)] = along(ll, k / 4.0);
    }
    // Nose: up its right side, along the nostril line (dlib 31-35, centre 33 at
    // landmark 39) and up its left side. The sides are the bridge (dlib 27-29)
    // moved sideways by 0.3, 0.4 and 0.7 half nostril widths.
    const P across{(p[35].x - p[31].x) / 2, (p[35].y - p[31].y) / 2};
    const double side[3] = {0.3, 0.4, 0.7};
    for (int k = 0; k < 3; ++k) {
        const P& b = p[size_t(27 + k)];
        q[size_t(32 + k)] = {b.x - side[k] * across.x, b.y - side[k] * across.y};
        q[size_t(46 - k)] = {b.x + side[k] * across.x, b.y + side[k] * across.y};
    }
    const std::vector<P> rn = pick(p, {31, 32, 33}), ln = pick(p, {33, 34, 35});
    q[35] = p[31];
    q[39] = p[33];
    q[43] = p[35];
    for (int k = 1; k <= 3; ++k) {
        q[size_t(35 + k)] = along(rn, k / 4.0);
        q[size_t(39 + k)] = along(ln, k / 4.0);
    }
    for (int k = 0; k < 12; ++k) q[size_t(47 + k)] = p[size_t(48 + k)];
    for (int k = 0; k < 8; ++k) q[size_t(59 + k)] = p[size_t(60 + k)];
    // Outline from the subject's left (dlib 16, the larger x) to the right (dlib 0):
    // landmark 67 is the left ear and 83 the right one, as the face-point mapper reads them.
    for (int k = 0; k < 17; ++k) q[size_t(67 + k)] = p[size_t(16 - k)];
    // Head top (synthesised): from the right temple (dlib 0), where the outline
    // ends, over the crown to the left one.
    const P c = lerp(p[0], p[16], 0.5);
    const P half{(p[16].x - p[0].x) / 2, (p[16].y - p[0].y) / 2};
    const P up{half.y, -half.x};  // a quarter turn towards the crown, same length
    for (int k = 1; k <= 7; ++k) {
        const double t = k * M_PI / 8;
        q[size_t(83 + k)] = {c.x - std::cos(t) * half.x + 1.5 * std::sin(t) * up.x,
                             c.y - std::cos(t) * half.y + 1.5 * std::sin(t) * up.y};
    }
    return q;
}

int dlibIndexOf(int i)
{
    switch (i) {
    case 0: return 17;
    case 4: return 21;
    case 8: return 22;
    case 12: return 26;
    case 16: return 36;
    case 20: return 39;
    case 24: return 42;
    case 28: return 45;
    case 35: return 31;
    case 39: return 33;
    case 43: return 35;
    default: break;
    }
    if (i >= 47 && i <= 66) return 48 + (i - 47);
    if (i >= 67 && i <= 83) return 83 - i;
    return -1;
}

int mirror68(int i)
{
    if (i <= 16) return 16 - i;
    if (i <= 26) return 43 - i;
    if (i <= 30) return i;
    if (i <= 35) return 66 - i;
    static const int eyes[12] = {45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40};
    if (i <= 47) return eyes[i - 36];
    if (i <= 54) return 102 - i;
    if (i <= 59) return 114 - i;
    if (i <= 64) return 124 - i;
    return 132 - i;
}

namespace {

// At `at`: the text `literal`; moves past it.
bool take(const std::string& s, size_t& at, const char* literal)
{
    const size_t n = std::char_traits<char>::length(literal);
    if (s.compare(at, n, literal) != 0) return false;
    at += n;
    return true;
}

// At `at`: decimal digits, after a minus sign when `sign` allows one; moves past them.
bool takeNumber(const std::string& s, size_t& at, bool sign, std::string& number)
{
    const size_t start = at;
    if (sign && at < s.size() && s[at] == '-') ++at;
    const size_t digits = at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    if (at == digits) return false;
    number = s.substr(start, at - start);
    return true;
}

}  // namespace

std::vector<AnnotatedFace> readDlibAnnotations(const std::string& xmlPath)
{
    std::ifstream in(xmlPath);
    if (!in) throw std::runtime_error("cannot read " + xmlPath);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::vector<AnnotatedFace> faces;
    std::string file;
    AnnotatedFace* face = nullptr;
    // The three tags of dlib's annotation files that matter here, each written as
    // dlib writes it: <image file='...'>, <box ...> and
    // <part name='N' x='X' y='Y'/>; anything else is skipped.
    for (size_t tag = s.find('<'); tag != std::string::npos; tag = s.find('<', tag + 1)) {
        size_t at = tag;
        std::string name, x, y;
        if (take(s, at, "<image file='")) {
            const size_t end = s.find('\'', at);
            if (end == std::string::npos) continue;
            file = s.substr(at, end - at);
        } else if (take(s, at, "<box ")) {
            faces.push_back({file, std::vector<P>(68)});
            face = &faces.back();
        } else if (take(s, at, "<part name='") && takeNumber(s, at, false, name) && take(s, at, "' x='") &&
                   takeNumber(s, at, true, x) && take(s, at, "' y='") && takeNumber(s, at, true, y) &&
                   take(s, at, "'/>") && face) {
            const int k = std::stoi(name);
            if (k >= 0 && k < 68) face->points[size_t(k)] = {std::stod(x), std::stod(y)};
        }
    }
    return faces;
}

const std::vector<Part>& parts()
{
    static const std::vector<Part> p = {
        {"RightEyeBrow", true, 0, 8}, {"LeftEyeBrow", true, 8, 8},    {"RightEye", true, 16, 8},
        {"LeftEye", true, 24, 8},     {"Nose", false, 32, 15},        {"OuterLip", true, 47, 12},
        {"InnerLip", true, 59, 8},    {"FaceOutline", false, 67, 17}, {"HeadTop", false, 84, 7}};
    return p;
}

}  // namespace face91
