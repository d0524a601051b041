/*
 * Builds a piecewise-affine warp from a fitted shape into a fixed reference frame and samples a
 * source image through it. setFixedShape scales a copy of a shape by size over its anchor distance
 * and shifts it to the origin, which fixes the frame and mask size; addTriangle records triangles
 * over that copy's landmarks. createAffineWarpingLookUpTable then gives each frame pixel the first
 * triangle covering it, with barycentric weights. warp carries each covered pixel through the same
 * triangle of a fitted shape into the source and blurs with a Gaussian that widens as the fitted
 * shape grows against the frame. Calls must follow that order.
 */
#include "shapes/ShapeWarper.h"

#include "core/XMLElement.h"
#include "image/Image.h"
#include "image/ImageGetData.h"
#include "shapes/Shape2D.h"
#include "core/MathConstants.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {
// Reference frames above this many pixels are refused (the table holds 32 bytes
// per pixel).
const double kMaxFramePixels = double(1 << 24);
// Smoothing kernels wider than this many taps are refused.
const int kMaxTaps = 1 << 16;
// Sub-pixel offsets are quantised to sixteenths of a pixel, with one kernel row per step.
const int kPhases = 16;

// The anchor distance, refusing anchors that name no point.
double anchorDistance(const Shape2D& shape, const char* who)
{
    uint32_t a1, a2;
    shape.getAnchorPointIndexes(a1, a2);
    if (a1 >= shape.getPointCount() || a2 >= shape.getPointCount())
        throw std::invalid_argument(std::string(who) + " - anchor point index out of range");
    return shape.size();
}

// Twice the signed area of the triangle spanned by u and v; the sign flips with the winding.
double cross(double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; }

// Sixteen sub-pixel phases of a normalised Gaussian over taps u .. t.
struct Kernels {
    // u and t are the first and last tap offsets from the floored sample position, and v = t - u +
    // 1 is the number of taps per phase.
    int u = 0, t = 0, v = 0;
    std::vector<double> taps;  // kPhases rows of v taps
    const double* phase(int i) const { return taps.data() + size_t(i) * size_t(v); }
};

// Example with sigma = 1: reach 3, u = -3, t = ceil(3.9375) = 4, v = 8. Phase i centres the
// Gaussian at i/16, tap j lies at distance (u + j - i/16) / sigma, and each row is divided by its
// sum so that its weights add to 1.
Kernels makeKernels(double sigma)
{
    Kernels k;
    // Covers zero, negative, NaN and infinite widths: phases 0 to 7 put all weight on the floored
    // pixel and phases 8 to 15 on the next one, so sampling rounds to the nearer pixel.
    if (!(sigma > 0) || !std::isfinite(sigma)) {
        // No smoothing width: every phase takes the nearer of the two neighbours.
        k.u = 0;
        k.t = 1;
        k.v = 2;
        k.taps.assign(size_t(kPhases) * 2, 0.0);
        for (int i = 0; i < kPhases; ++i) k.taps[size_t(i) * 2 + (i < kPhases / 2 ? 0 : 1)] = 1.0;
        return k;
    }
    const double reach = 3 * sigma;
    if (reach > kMaxTaps) throw std::invalid_argument("ShapeWarper - smoothing kernel too wide");
    k.u = int(std::floor(-reach));
    // The last phase moves the centre right by 15/16, so the last tap needed is ceil(reach +
    // 15/16).
    k.t = int(std::ceil(reach + 1 - 0.0625));
    k.v = k.t - k.u + 1;
    k.taps.resize(size_t(kPhases) * size_t(k.v));
    // This constant factor cancels when each row is divided by its sum.
    const double norm = 1.0 / (sigma * std::sqrt(2 * Quelix::kPi));
    for (int i = 0; i < kPhases; ++i) {
        double* row = k.taps.data() + size_t(i) * size_t(k.v);
        double sum = 0;
        for (int j = 0; j < k.v; ++j) {
            const double d = (k.u + j - double(i) / kPhases) / sigma;
            row[j] = std::exp(-d * d / 2) * norm;
            sum += row[j];
        }
        for (int j = 0; j < k.v; ++j) row[j] /= sum;
    }
    return k;
}
}  // namespace

// table holds one entry per frame pixel, row by row, and valid counts the covered ones; the mask
// exists from construction and is owned, as is fixed once set.
struct ShapeWarper::CLASS_details {
    std::vector<WarpLookUp> table;
    std::vector<uint32_t> triangles;  // three indexes per triangle
    uint32_t fixedSize = 0;
    Shape2D* fixed = nullptr;
    uint32_t valid = 0;
    Image* mask = Image::create();
    double smoothing = 0.05;

    ~CLASS_details()
    {
        if (fixed) fixed->destroy();
        mask->destroy();
    }
};

ShapeWarper::ShapeWarper() : details_(new CLASS_details()) {}
ShapeWarper::~ShapeWarper() { delete details_; }
ShapeWarper* ShapeWarper::create() { return new ShapeWarper(); }
void ShapeWarper::destroy() { delete this; }

// The lookup table is rebuilt from the copied shape, triangles and mask rather than copied, and
// only when a fixed shape exists; the copy's own empty mask is destroyed before the cloned one
// takes its place.
ShapeWarper* ShapeWarper::clone() const
{
    AutoIObjectPtr<ShapeWarper> copy(ShapeWarper::create());
    CLASS_details& d = *copy->details_;
    d.smoothing = details_->smoothing;
    d.triangles = details_->triangles;
    d.fixedSize = details_->fixedSize;
    if (details_->fixed) {
        d.fixed = details_->fixed->clone();
        Image* mask = details_->mask->clone();
        d.mask->destroy();
        d.mask = mask;
        copy->createAffineWarpingLookUpTable();
    }
    return copy.release();
}

// Example: an anchor distance of 50 with size 100 scales the copy by 2; after the shift its
// smallest x and y are 0, and its largest x and y, rounded, give the frame width and height. All
// checks run before the old fixed shape is swapped out, so a throw keeps the previous state.
// Triangles and table are left untouched.
void ShapeWarper::setFixedShape(const Shape2D& shape, uint32_t size)
{
    const double current = anchorDistance(shape, "ShapeWarper::setFixedShape");
    if (!(current > 0)) throw std::invalid_argument("ShapeWarper::setFixedShape - the shape has no anchor distance");
    AutoIObjectPtr<Shape2D> fixed(shape.clone());
    fixed->scale(double(size) / current, true);
    fixed->translate(Vector2D{-fixed->minX(), -fixed->minY()});
    const double width = std::floor(fixed->maxX() + 0.5), height = std::floor(fixed->maxY() + 0.5);
    if (!(width >= 0 && height >= 0 && width * height <= kMaxFramePixels && width <= kMaxFramePixels &&
          height <= kMaxFramePixels))
        throw std::invalid_argument("ShapeWarper::setFixedShape - reference frame too large");
    Shape2D* old = details_->fixed;
    details_->fixed = fixed.release();
    if (old) old->destroy();
    details_->fixedSize = size;
    if (width > 0 && height > 0)
        details_->mask->recreate(unsigned(width), unsigned(height), Image::FORMAT_8U, 1);
    else
        details_->mask->release();
}

const Shape2D& ShapeWarper::getFixedShape() const
{
    if (!details_->fixed) throw std::invalid_argument("Invalid null pointer dereferentiation");
    return *details_->fixed;
}

uint32_t ShapeWarper::getFixedSize() const { return details_->fixedSize; }

// Indexes are checked against the fixed shape, so without one every call throws; degenerate
// triangles are accepted here and skipped when the table is built.
void ShapeWarper::addTriangle(uint32_t a, uint32_t b, uint32_t c)
{
    const uint32_t n = details_->fixed ? details_->fixed->getPointCount() : 0;
    if (a >= n || b >= n || c >= n)
        throw std::invalid_argument("ShapeWarper::addTriangle - landmark index out of range");
    details_->triangles.insert(details_->triangles.end(), {a, b, c});
}

uint32_t ShapeWarper::getTriangleTableSize() const { return uint32_t(details_->triangles.size() / 3); }

void ShapeWarper::getTriangle(uint32_t i, uint32_t& a, uint32_t& b, uint32_t& c) const
{
    RUNTIME_ASSERT_DESC(i < getTriangleTableSize(), "ShapeWarper::getTriangle - triangle index out of range");
    a = details_->triangles[3 * size_t(i)];
    b = details_->triangles[3 * size_t(i) + 1];
    c = details_->triangles[3 * size_t(i) + 2];
}

void ShapeWarper::getTriangleTable(uint32_t (*rows)[3]) const
{
    for (uint32_t i = 0; i < getTriangleTableSize(); ++i) getTriangle(i, rows[i][0], rows[i][1], rows[i][2]);
}

double ShapeWarper::getSmoothingFactor() const { return details_->smoothing; }
void ShapeWarper::setSmoothingFactor(double factor) { details_->smoothing = factor; }

// Rebuilds every entry from scratch, so it must run again after the fixed shape or the triangles
// change. A non-zero width means setFixedShape recreated the mask at the frame size, so the mask
// data below exists.
void ShapeWarper::createAffineWarpingLookUpTable()
{
    CLASS_details& d = *details_;
    const uint32_t width = getResultWidth(), height = getResultHeight();
    d.valid = 0;
    d.table.assign(size_t(width) * height, WarpLookUp());
    if (width == 0 || height == 0) return;
    unsigned char* mask = ImageGetData::getData8U(d.mask->getFormat(), d.mask->getIplImage());
    const unsigned stride = d.mask->getStride();
    const Shape2D& shape = *d.fixed;
    const size_t count = d.triangles.size() / 3;
    // Corners shifted by half a pixel, so that pixel (x, y), whose centre lies at
    // (x + 0.5, y + 0.5), is tested at (x, y).
    std::vector<Point2D> corners(3 * count);
    std::vector<double> areas(count);
    for (size_t k = 0; k < count; ++k) {
        for (int j = 0; j < 3; ++j) {
            const Point2D p = shape.getPoint(d.triangles[3 * k + size_t(j)]);
            corners[3 * k + size_t(j)] = Point2D{p.x - 0.5, p.y - 0.5};
        }
        const Point2D &P1 = corners[3 * k], &P2 = corners[3 * k + 1], &P3 = corners[3 * k + 2];
        areas[k] = cross(P2.x - P1.x, P2.y - P1.y, P3.x - P1.x, P3.y - P1.y);
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            unsigned char covered = 0;
            for (size_t k = 0; k < count; ++k) {
                const double F = areas[k];
                if (F == 0) continue;  // a degenerate triangle covers nothing
                const Point2D &P1 = corners[3 * k], &P2 = corners[3 * k + 1], &P3 = corners[3 * k + 2];
                // Each weight is a sub-triangle's signed area over the whole, so dividing by F
                // makes the inside test work for either winding. Example with shifted corners
                // (0,0), (4,0), (0,4) and pixel (1,1): F = 16, w1 = 8/16, w2 = 4/16, w3 = 4/16,
                // summing to 1.
                const double w1 = cross(P2.x - x, P2.y - y, P3.x - x, P3.y - y) / F;
                const double w2 = cross(P3.x - x, P3.y - y, P1.x - x, P1.y - y) / F;
                const double w3 = cross(P1.x - x, P1.y - y, P2.x - x, P2.y - y) / F;
                // Points on an edge, with a zero weight, count as inside; a pixel on an edge
                // shared by two triangles takes the triangle added first.
                if (w1 >= 0 && w2 >= 0 && w3 >= 0) {
                    d.table[size_t(y) * width + x] = WarpLookUp{int32_t(k), w1, w2, w3};
                    covered = 1;
                    ++d.valid;
                    break;
                }
            }
            // The mask is 1 where a triangle covers the pixel and 0 elsewhere.
            mask[size_t(y) * stride + x] = covered;
        }
    }
}

uint32_t ShapeWarper::getResultWidth() const { return details_->fixed ? details_->mask->getWidth() : 0; }
uint32_t ShapeWarper::getResultHeight() const { return details_->fixed ? details_->mask->getHeight() : 0; }
uint32_t ShapeWarper::getValidPixelNumber() const { return details_->valid; }
const Image& ShapeWarper::getWarpMask() const { return *details_->mask; }
const WarpLookUp* ShapeWarper::getLookUpTable() const { return details_->table.data(); }

// Output codes: 0 for frame pixels that no triangle covers, 1 for samples falling outside the
// source, and 1 to 255 for sampled values, which are never 0.
Image* ShapeWarper::warp(const Image& image, const Shape2D& shape) const
{
    if (image.getChannelCount() != 1)
        throw std::invalid_argument("ShapeWarper - warp src image must be single channel!");
    const unsigned char* src = ImageGetData::getData8U(image.getFormat(), image.getIplImage());
    if (!src) throw std::invalid_argument("ShapeWarper - warp src image must be 8-bit!");
    const CLASS_details& d = *details_;
    // Every triangle index must name a point of the fitted shape, not only of the fixed one.
    for (uint32_t index : d.triangles)
        if (index >= shape.getPointCount())
            throw std::invalid_argument("ShapeWarper - the fitted shape has too few points");
    // Keeps log(smoothing) negative, so the square root below is real and positive.
    if (!(d.smoothing > 0 && d.smoothing < 1))
        throw std::invalid_argument("ShapeWarper - smoothing factor must lie strictly between 0 and 1");

    const uint32_t width = getResultWidth(), height = getResultHeight();
    AutoIObjectPtr<Image> result(Image::create());
    if (width == 0 || height == 0) return result.release();
    result->recreate(width, height, Image::FORMAT_8U, 1);
    unsigned char* out = ImageGetData::getData8U(result->getFormat(), result->getIplImage());
    const unsigned outStride = result->getStride();
    for (uint32_t y = 0; y < height; ++y)
        std::fill(out + size_t(y) * outStride, out + size_t(y) * outStride + width, 0);
    // A table not (yet) built for this frame leaves every pixel uncovered.
    if (d.table.size() != size_t(width) * height) return result.release();

    // Example: with equal sizes and smoothing 0.05, sqrt(-2 ln 0.05) ≈ 2.448 and sigma ≈ 2.448 /
    // pi ≈ 0.779; a fitted shape four times the frame's size doubles sigma to about 1.558.
    const double sigma = std::sqrt(anchorDistance(shape, "ShapeWarper::warp") / d.fixed->size()) / Quelix::kPi *
                         std::sqrt(-2 * std::log(d.smoothing));
    const Kernels k = makeKernels(sigma);
    const int srcWidth = int(image.getWidth()), srcHeight = int(image.getHeight());
    const unsigned srcStride = image.getStride();
    std::vector<double> rows(size_t(k.v));

    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const WarpLookUp& e = d.table[size_t(y) * width + x];
            if (e.triangle < 0) continue;
            const uint32_t* tri = &d.triangles[3 * size_t(e.triangle)];
            const Point2D Q1 = shape.getPoint(tri[0]), Q2 = shape.getPoint(tri[1]), Q3 = shape.getPoint(tri[2]);
            // The affine map sends the frame pixel into the fitted shape; subtracting 0.5 puts
            // integer coordinates on source pixel centres.
            const double sx = e.w1 * Q1.x + e.w2 * Q2.x + e.w3 * Q3.x - 0.5;
            const double sy = e.w1 * Q1.y + e.w2 * Q2.y + e.w3 * Q3.y - 0.5;
            const double fx = std::floor(sx), fy = std::floor(sy);
            unsigned char& pixel = out[size_t(y) * outStride + x];
            if (!(fx >= 0 && fy >= 0 && fx < srcWidth && fy < srcHeight)) {
                pixel = 1;
                continue;
            }
            const int X = int(fx), Y = int(fy);
            const int r0 = std::max(0, Y + k.u), r1 = std::min(Y + k.t + 1, srcHeight);
            const int c0 = std::max(0, X + k.u), c1 = std::min(X + k.t + 1, srcWidth);
            // The phase is the sixteenth by which the sample lies past its pixel: sx = 10.3 gives
            // X = 10 and phase int(4.8) = 4. The min keeps the index at most 15.
            const double* hk = k.phase(std::min(kPhases - 1, int((sx - X) * kPhases)));
            const double* vk = k.phase(std::min(kPhases - 1, int((sy - Y) * kPhases)));
            // Taps outside the source count as white; the first tap applies to the
            // first row or column inside it.
            double value = 0, used = 0;
            for (int r = r0; r < r1; ++r) {
                const unsigned char* line = src + size_t(r) * srcStride;
                double h = 0, hused = 0;
                for (int c = c0; c < c1; ++c) {
                    h += hk[c - c0] * line[c];
                    hused += hk[c - c0];
                }
                // Each kernel row sums to 1, so 1 - hused is exactly the clipped share, and zero
                // up to rounding when nothing is clipped.
                h += (1 - hused) * 255;
                value += vk[r - r0] * h;
                used += vk[r - r0];
            }
            value += (1 - used) * 255;
            // The value is rounded to nearest and clamped to 1..255, leaving 0 to mean uncovered.
            pixel = (unsigned char)std::max(1.0, std::min(255.0, std::floor(value + 0.5)));
        }
    }
    return result.release();
}

AutoIObjectPtr<XMLElement> ShapeWarperToXmlElement(const ShapeWarper& warper)
{
    AutoIObjectPtr<XMLElement> element = CreateXMLElement("ShapeWarper");
    element->setAttribute("smoothing_factor", warper.getSmoothingFactor());
    // getFixedShape throws std::invalid_argument when no fixed shape is set, so only a warper that
    // has one can be written.
    element->insertChild(Shape2DToXmlElement(warper.getFixedShape()));
    AutoIObjectPtr<XMLElement> table = CreateXMLElement("TriangleTable");
    const uint32_t count = warper.getTriangleTableSize();
    table->setAttribute("num_triangles", int(count));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t a, b, c;
        warper.getTriangle(i, a, b, c);
        char text[40];
        // Each triangle is written as its three indexes separated by spaces, such as "3 7 9".
        std::snprintf(text, sizeof text, "%d %d %d", int(a), int(b), int(c));
        AutoIObjectPtr<XMLElement> triangle = CreateXMLElement("Triangle");
        triangle->setAttribute("indices", text);
        table->insertChild(triangle);
    }
    element->insertChild(table);
    return element;
}
