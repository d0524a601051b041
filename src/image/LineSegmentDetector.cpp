/*
 * Finds straight line segments in a grey image and wraps the search in LineDetector, which
 * converts an IplImage, runs the detection, filters segments by length and orientation, and draws
 * or inpaints them. A detection optionally resamples the image with a Gaussian, then computes
 * level-line angles and gradient norms. It takes pixels from the strongest norm down as seeds,
 * grows regions of similarly oriented pixels, fits each a rectangle, refines it to the density
 * threshold, and keeps it when its -log10(NFA) beats log_eps. All memory of one detection sits in
 * a Detection record, so an LsdFailure thrown by any check frees it before LineSegmentDetection
 * stores the message.
 */
#include "image/LineSegmentDetector.h"
#include "core/MathConstants.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>
#include <opencv2/photo.hpp>

// ---------------------------------------------------------------------------
// Detection core. The structure follows the published reference code of LSD;
// a failed check throws LsdFailure, which LineSegmentDetection turns into the
// detector's failure record after everything made so far has been released.
// ---------------------------------------------------------------------------
namespace {

// Marks a pixel without a level-line angle (norm at or below the threshold, or in the last row or
// column); it is tested with exact equality.
const double NOTDEF = -1024.0;
const double M_3_2_PI = 4.71238898038;
const double M_2__PI = 6.28318530718;
const unsigned char NOTUSED = 0;
const unsigned char USED = 1;
// double_equal accepts a relative difference up to 100 DBL_EPSILON, about 2.2e-14.
const double RELATIVE_ERROR_FACTOR = 100.0;
// Reciprocals 1/i are tabulated for i below this; nfa computes larger ones directly.
const int TABSIZE = 100000;

// Holds a string literal, so the message outlives the unwinding that carries it to
// LineSegmentDetection.
struct LsdFailure {
    const char* message;
};

[[noreturn]] void fail(const char* message) { throw LsdFailure{message}; }

// Allocation that reports exhaustion with the message of the place.
template <typename T> void allocate(std::vector<T>& v, size_t n, const char* message, T fill = T())
{
    // Both allocation failures become LsdFailure, so the caller reports this place's message
    // rather than a generic one.
    try {
        v.assign(n, fill);
    } catch (const std::bad_alloc&) {
        fail(message);
    } catch (const std::length_error&) {
        fail(message);
    }
}

bool double_equal(double a, double b)
{
    if (a == b) return true;
    double abs_diff = std::fabs(a - b);
    double aa = std::fabs(a);
    double bb = std::fabs(b);
    double abs_max = aa > bb ? aa : bb;
    // Near zero the divisor is floored at DBL_MIN to avoid dividing by zero; 1.0 and 1.0 + 1e-14
    // compare equal (ratio 1e-14).
    if (abs_max < DBL_MIN) abs_max = DBL_MIN;
    return (abs_diff / abs_max) <= (RELATIVE_ERROR_FACTOR * DBL_EPSILON);
}

double dist(double x1, double y1, double x2, double y2)
{
    return std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
}

// Growable list of 7-tuples: capacity 1 at creation, doubled when full.
struct ntuple_list {
    // values holds max_size tuples of seven doubles; size counts the tuples written.
    std::vector<double> values;
    size_t size = 0;
    size_t max_size = 0;
};

void add_7tuple(ntuple_list& out, double v1, double v2, double v3, double v4, double v5, double v6, double v7)
{
    if (out.size == out.max_size) {
        // Doubling starts from the capacity 1 set in run_detection; the SIZE_MAX / 7 bound keeps
        // grown * 7 from overflowing size_t.
        size_t grown = out.max_size * 2;
        if (grown > SIZE_MAX / 7) fail("add_7tuple: invalid n-tuple input.");
        try {
            out.values.resize(grown * 7);
        } catch (const std::exception&) {
            fail("add_7tuple: invalid n-tuple input.");
        }
        out.max_size = grown;
    }
    double* t = &out.values[out.size * 7];
    t[0] = v1;
    t[1] = v2;
    t[2] = v3;
    t[3] = v4;
    t[4] = v5;
    t[5] = v6;
    t[6] = v7;
    ++out.size;
}

// Image of doubles; data either owned (storage) or borrowed.
struct image_double_s {
    // Row-major samples: pixel (x, y) is at data[x + y * xsize]. data points into storage when
    // owned, or at a caller's buffer when borrowed.
    double* data = nullptr;
    unsigned int xsize = 0;
    unsigned int ysize = 0;
    std::vector<double> storage;
};

void new_image_double(image_double_s& img, unsigned int xsize, unsigned int ysize, double fill = 0.0)
{
    // Zero sizes fail before allocation, so every image has at least one pixel.
    if (xsize == 0 || ysize == 0) fail("new_image_double: invalid image size.");
    allocate(img.storage, size_t(xsize) * ysize, "not enough memory.", fill);
    img.data = img.storage.data();
    img.xsize = xsize;
    img.ysize = ysize;
}

struct image_char_s {
    std::vector<unsigned char> data;
    unsigned int xsize = 0;
    unsigned int ysize = 0;
};

// Nodes live in one vector filled by ll_angle, and next chains them into the pseudo-ordered list,
// so that vector must outlive the list.
struct coorlist {
    int x;
    int y;
    coorlist* next;
};

struct point {
    int x;
    int y;
};

// Segment rectangle: (x1, y1)-(x2, y2) is the centre line, width runs across it, (x, y) is the
// weighted centroid, and theta is the direction with unit vector (dx, dy). prec is the angle
// tolerance in radians and p the matching alignment probability.
struct rect {
    double x1, y1, x2, y2;
    double width;
    double x, y;
    double theta;
    double dx, dy;
    double prec;
    double p;
};

// Scan state over a rectangle: the corners in the order ri_ini sets, the current column's y range
// ys..ye, and the current pixel (x, y).
struct rect_iter {
    double vx[4];
    double vy[4];
    double ys, ye;
    int x, y;
};

// Gaussian kernel of kernel.size() taps centred at mean, normalised to sum 1.
void gaussian_kernel(std::vector<double>& kernel, double sigma, double mean)
{
    if (kernel.empty()) fail("gaussian_kernel: invalid n-tuple 'kernel'.");
    if (!(sigma > 0.0)) fail("gaussian_kernel: 'sigma' must be positive.");
    double sum = 0.0;
    for (size_t i = 0; i < kernel.size(); i++) {
        // The mean need not be an integer, so shifting it by the sub-pixel part centres one kernel
        // at any fractional source position.
        double val = (double(i) - mean) / sigma;
        kernel[i] = std::exp(-0.5 * val * val);
        sum += kernel[i];
    }
    if (sum >= 0.0)
        for (double& k : kernel) k /= sum;
}

// Symmetric-boundary index of j within [0, n), period 2n.
inline long long fold_index(long long j, long long n)
{
    long long double_size = 2 * n;
    // Mirrors with the edge sample repeated: n = 5 maps -1 to 0, -2 to 1, 5 to 4 and 12 to 2.
    if (j < 0) j += ((-j + double_size - 1) / double_size) * double_size;
    if (j >= double_size) j %= double_size;
    if (j >= n) j = double_size - 1 - j;
    return j;
}

// Gaussian filtering followed by sub-sampling by the factor scale, done as two
// one-axis passes.
void gaussian_sampler(const image_double_s& in, double scale, double sigma_scale, image_double_s& out)
{
    if (in.data == nullptr || in.xsize == 0 || in.ysize == 0) fail("new_image_double_ptr: invalid image size.");
    if (!(scale > 0.0)) fail("gaussian_sampler: 'scale' must be positive.");
    if (!(sigma_scale > 0.0)) fail("gaussian_sampler: 'sigma_scale' must be positive.");

    // Coordinates are kept in int, so the sub-sampled sizes must fit there too.
    double nx = double(in.xsize) * scale;
    double ny = double(in.ysize) * scale;
    if (nx > 4294967295.0 || ny > 4294967295.0 || std::ceil(nx) > double(INT_MAX) || std::ceil(ny) > double(INT_MAX))
        fail("gaussian_sampler: the output image size exceeds the handled size.");

    // Output size is rounded up: 640 columns at scale 0.8 give 512.
    unsigned int N = (unsigned int)std::ceil(nx);
    unsigned int M = (unsigned int)std::ceil(ny);
    image_double_s aux;
    // The first pass resamples along x into aux (new width, old height), the second along y into
    // out.
    new_image_double(aux, N, in.ysize);
    new_image_double(out, N, M);

    // Sigma grows when shrinking: 0.7 / 0.8 = 0.875 at the default scale.
    double sigma = scale < 1.0 ? sigma_scale / scale : sigma_scale;
    const double prec = 3.0;
    // At distance h the Gaussian has fallen to 10^-3 of its peak: sigma 0.875 gives ceil(0.875 ×
    // 3.717) = 4, so 9 taps.
    double hd = std::ceil(sigma * std::sqrt(2.0 * prec * std::log(10.0)));
    // The cap keeps the conversion to long long and the kernel size in range.
    if (!(hd < 1e8)) fail("not enough memory.");
    long long h = (long long)hd;
    std::vector<double> kernel;
    allocate(kernel, size_t(1 + 2 * h), "not enough memory.");

    // first axis
    for (unsigned int x = 0; x < aux.xsize; x++) {
        // Output column x maps to source position xx, and tap i then sits at source column xc - h
        // + i. Scale 0.8 and x = 3 give xx = 3.75, xc = 4 and a kernel mean of h - 0.25.
        double xx = double(x) / scale;
        double xc = std::floor(xx + 0.5);
        gaussian_kernel(kernel, sigma, double(h) + xx - xc);
        long long base = (long long)xc - h;
        for (unsigned int y = 0; y < aux.ysize; y++) {
            double sum = 0.0;
            const double* row = in.data + size_t(y) * in.xsize;
            for (size_t i = 0; i < kernel.size(); i++) {
                // Taps past the edges are mirrored back inside by fold_index.
                long long j = fold_index(base + (long long)i, in.xsize);
                sum += row[j] * kernel[i];
            }
            aux.data[x + size_t(y) * aux.xsize] = sum;
        }
    }
    // second axis
    for (unsigned int y = 0; y < out.ysize; y++) {
        double yy = double(y) / scale;
        double yc = std::floor(yy + 0.5);
        gaussian_kernel(kernel, sigma, double(h) + yy - yc);
        long long base = (long long)yc - h;
        for (unsigned int x = 0; x < out.xsize; x++) {
            double sum = 0.0;
            for (size_t i = 0; i < kernel.size(); i++) {
                // Same mirroring along y; aux still has the input's height.
                long long j = fold_index(base + (long long)i, in.ysize);
                sum += aux.data[x + size_t(j) * aux.xsize] * kernel[i];
            }
            out.data[x + size_t(y) * out.xsize] = sum;
        }
    }
}

// Level-line angles, gradient norms and the list of pixels pseudo-ordered by
// falling gradient norm (n_bins bins between 0 and the largest norm).
void ll_angle(const image_double_s& in, double threshold, coorlist** list_p, std::vector<coorlist>& mem,
              image_double_s& angles, image_double_s& modgrad, unsigned int n_bins)
{
    if (in.data == nullptr || in.xsize == 0 || in.ysize == 0) fail("ll_angle: invalid image.");
    if (threshold < 0.0) fail("ll_angle: 'threshold' must be positive.");
    if (list_p == nullptr) fail("ll_angle: NULL pointer 'list_p'.");
    if (n_bins == 0) fail("ll_angle: 'n_bins' must be positive.");

    const size_t p = in.xsize;
    const size_t n = in.ysize;
    new_image_double(angles, in.xsize, in.ysize);
    new_image_double(modgrad, in.xsize, in.ysize);
    allocate(mem, p * n, "not enough memory.");
    std::vector<coorlist*> range_l_s;
    std::vector<coorlist*> range_l_e;
    allocate(range_l_s, n_bins, "not enough memory.", static_cast<coorlist*>(nullptr));
    allocate(range_l_e, n_bins, "not enough memory.", static_cast<coorlist*>(nullptr));

    double* g = angles.data;
    double* norms = modgrad.data;
    // The 2x2 gradient window needs a right and a lower neighbour, so the last row and column get
    // no angle and are never seeds.
    for (size_t x = 0; x < p; x++) g[(n - 1) * p + x] = NOTDEF;
    for (size_t y = 0; y < n; y++) g[p * y + p - 1] = NOTDEF;

    double max_grad = 0.0;
    for (size_t x = 0; x + 1 < p; x++)
        for (size_t y = 0; y + 1 < n; y++) {
            size_t adr = y * p + x;
            // com1 and com2 are the two diagonal differences of the 2x2 window at adr. A left
            // column of 0 and a right column of 10 give com1 = com2 = 10, gx = 20, gy = 0, norm =
            // 10.
            double com1 = in.data[adr + p + 1] - in.data[adr];
            double com2 = in.data[adr + 1] - in.data[adr + p];
            double gx = com1 + com2;
            double gy = com1 - com2;
            double norm2 = gx * gx + gy * gy;
            double norm = std::sqrt(norm2 / 4.0);
            norms[adr] = norm;
            // The norm is kept even below the threshold, because region2rect weights by it.
            if (norm <= threshold) {
                g[adr] = NOTDEF;
            } else {
                // atan2(gx, -gy) is the level-line angle, perpendicular to the gradient; the
                // example above yields pi/2.
                g[adr] = std::atan2(gx, -gy);
                if (norm > max_grad) max_grad = norm;
            }
        }

    // Nodes are taken from mem in scan order, x outer and y inner, and that order is kept within
    // each bin.
    size_t list_count = 0;
    coorlist* list = mem.data();
    for (size_t x = 0; x + 1 < p; x++)
        for (size_t y = 0; y + 1 < n; y++) {
            double norm = norms[y * p + x];
            unsigned int i = 0;
            // With no norm above the threshold every angle is NOTDEF and the
            // order does not matter: everything goes to bin 0.
            if (max_grad > 0.0) {
                // Bins split 0..max_grad evenly. With 1024 bins a norm of max_grad / 2 lands in
                // bin 512, while max_grad itself gives 1024 and is clamped to 1023.
                double b = norm * double(n_bins) / max_grad;
                i = b >= 0.0 && b < double(n_bins) ? (unsigned int)b : b >= 0.0 ? n_bins - 1 : 0;
            }
            coorlist* c = list + list_count++;
            if (range_l_e[i] == nullptr) {
                range_l_s[i] = range_l_e[i] = c;
            } else {
                range_l_e[i]->next = c;
                range_l_e[i] = c;
            }
            c->x = int(x);
            c->y = int(y);
            c->next = nullptr;
        }

    // Finds the highest non-empty bin and appends every lower bin after it, so the list runs from
    // the strongest norms down. An image one pixel wide or tall adds no node, and the list is
    // null.
    unsigned int i = n_bins - 1;
    for (; i > 0 && range_l_s[i] == nullptr; i--) {}
    coorlist* start = range_l_s[i];
    coorlist* end = range_l_e[i];
    if (start != nullptr)
        while (i > 0) {
            --i;
            if (range_l_s[i] != nullptr) {
                end->next = range_l_s[i];
                end = range_l_e[i];
            }
        }
    *list_p = start;
}

bool isaligned(int x, int y, const image_double_s& angles, double theta, double prec)
{
    if (angles.data == nullptr) fail("isaligned: invalid image 'angles'.");
    if (x < 0 || y < 0 || x >= int(angles.xsize) || y >= int(angles.ysize)) fail("isaligned: (x,y) out of the image.");
    if (prec < 0.0) fail("isaligned: 'prec' must be positive.");
    double a = angles.data[size_t(x) + size_t(y) * angles.xsize];
    if (a == NOTDEF) return false;
    // The difference is folded once, so a gap above 3pi/2 is measured the other way round. With
    // prec 0.1745, theta 0.1 and a = 6.25, the gap 6.15 becomes 0.133, which is aligned. Angles pi
    // apart are not aligned.
    theta -= a;
    if (theta < 0.0) theta = -theta;
    if (theta > M_3_2_PI) {
        theta -= M_2__PI;
        if (theta < 0.0) theta = -theta;
    }
    return theta <= prec;
}

double angle_diff(double a, double b)
{
    // The difference is wrapped into (-pi, pi] before its size is taken, giving a result in [0,
    // pi].
    a -= b;
    while (a <= -Quelix::kPi) a += M_2__PI;
    while (a > Quelix::kPi) a -= M_2__PI;
    if (a < 0.0) a = -a;
    return a;
}

double angle_diff_signed(double a, double b)
{
    // Same wrap with the sign kept, range (-pi, pi].
    a -= b;
    while (a <= -Quelix::kPi) a += M_2__PI;
    while (a > Quelix::kPi) a -= M_2__PI;
    return a;
}

double log_gamma_lanczos(double x)
{
    static const double q[7] = {75122.6331530, 80916.6278952, 36308.2951477, 8687.24529705,
                                1168.92649479, 83.8676043424, 2.50662827511};
    double a = (x + 0.5) * std::log(x + 5.5) - (x + 5.5);
    double b = 0.0;
    for (int n = 0; n < 7; n++) {
        a -= std::log(x + double(n));
        b += q[n] * std::pow(x, double(n));
    }
    return a + std::log(b);
}

double log_gamma_windschitl(double x)
{
    return 0.918938533204673 + (x - 0.5) * std::log(x) - x +
           0.5 * x * std::log(x * std::sinh(1 / x) + 1 / (810.0 * std::pow(x, 6.0)));
}

// log Gamma(x) for positive x, by the Lanczos form up to 15 and by the Windschitl form above.
double log_gamma(double x) { return x > 15.0 ? log_gamma_windschitl(x) : log_gamma_lanczos(x); }

// Reciprocals 1/i for i below TABSIZE, computed once for the whole process.
const double* reciprocal_table()
{
    // Built on the first call; a function-local static is initialised once even with concurrent
    // callers.
    static const std::unique_ptr<double[]> table = [] {
        std::unique_ptr<double[]> t(new double[TABSIZE]);
        t[0] = 0.0;
        for (int i = 1; i < TABSIZE; i++) t[i] = 1.0 / double(i);
        return t;
    }();
    return table.get();
}

// -log10(NFA) of k or more aligned points among n with probability p.
double nfa(int n, int k, double p, double logNT)
{
    const double tolerance = 0.1;
    if (n < 0 || k < 0 || k > n || p <= 0.0 || p >= 1.0) fail("nfa: wrong n, k or p values.");
    // With no points or no aligned points the tail probability is 1, so the result is -logNT. With
    // all points aligned the tail is exactly p^n.
    if (n == 0 || k == 0) return -logNT;
    if (n == k) return -logNT - double(n) * std::log10(p);

    const double* inv = reciprocal_table();
    double p_term = p / (1.0 - p);
    // Logarithm of the first term C(n, k) p^k (1 - p)^(n - k), taken through log Gamma so that
    // large n does not overflow.
    double log1term = log_gamma(double(n) + 1.0) - log_gamma(double(k) + 1.0) - log_gamma(double(n - k) + 1.0) +
                      double(k) * std::log(p) + double(n - k) * std::log(1.0 - p);
    double term = std::exp(log1term);
    // If that term underflows, its logarithm stands for the tail when k is above the mean n·p;
    // otherwise the tail is taken as 1.
    if (double_equal(term, 0.0)) {
        if (double(k) > double(n) * p)
            return -log1term / M_LN10 - logNT;
        else
            return -logNT;
    }
    double bin_tail = term;
    for (int i = k + 1; i <= n; i++) {
        // Each next term is the previous one times (n - i + 1) / i · p / (1 - p).
        double bin_term = double(n - i + 1) * (i < TABSIZE ? inv[i] : 1.0 / double(i));
        double mult_term = bin_term * p_term;
        term *= mult_term;
        bin_tail += term;
        // Once the factor is below 1, the remaining terms are bounded by a geometric series.
        // Summing stops when that bound falls under a tenth of the current result's size.
        if (bin_term < 1.0) {
            double err = term * ((1.0 - std::pow(mult_term, double(n - i + 1))) / (1.0 - mult_term) - 1.0);
            if (err < tolerance * std::fabs(-std::log10(bin_tail) - logNT) * bin_tail) break;
        }
    }
    return -std::log10(bin_tail) - logNT;
}

double inter_low(double x, double x1, double y1, double x2, double y2)
{
    // Linear interpolation of y at x on the edge (x1, y1)-(x2, y2). For an edge vertical up to
    // rounding, the lower end is taken here and the higher one in inter_hi.
    if (x1 > x2 || x < x1 || x > x2) fail("inter_low: unsuitable input, 'x1>x2' or 'x<x1' or 'x>x2'.");
    if (double_equal(x1, x2)) return y1 < y2 ? y1 : y2;
    return y1 + (x - x1) * (y2 - y1) / (x2 - x1);
}

double inter_hi(double x, double x1, double y1, double x2, double y2)
{
    if (x1 > x2 || x < x1 || x > x2) fail("inter_hi: unsuitable input, 'x1>x2' or 'x<x1' or 'x>x2'.");
    if (double_equal(x1, x2)) return y1 > y2 ? y1 : y2;
    return y1 + (x - x1) * (y2 - y1) / (x2 - x1);
}

bool ri_end(const rect_iter* i)
{
    if (i == nullptr) fail("ri_end: NULL iterator.");
    // The scan is done once the column passes the rightmost vertex vx[2].
    return double(i->x) > i->vx[2];
}

void ri_inc(rect_iter* i)
{
    if (i == nullptr) fail("ri_inc: NULL iterator.");
    // Inside a column, y just steps. Once y passes ye, the loop moves to the next columns,
    // recomputing ys from the chain 0-3-2 and ye from 0-1-2, until a column holds a pixel or the
    // end is passed.
    if (double(i->x) <= i->vx[2]) i->y++;
    while (double(i->y) > i->ye && double(i->x) <= i->vx[2]) {
        i->x++;
        if (ri_end(i)) return;
        if (double(i->x) < i->vx[3])
            i->ys = inter_low(double(i->x), i->vx[0], i->vy[0], i->vx[3], i->vy[3]);
        else
            i->ys = inter_low(double(i->x), i->vx[3], i->vy[3], i->vx[2], i->vy[2]);
        if (double(i->x) < i->vx[1])
            i->ye = inter_hi(double(i->x), i->vx[0], i->vy[0], i->vx[1], i->vy[1]);
        else
            i->ye = inter_hi(double(i->x), i->vx[1], i->vy[1], i->vx[2], i->vy[2]);
        i->y = int(std::ceil(i->ys));
    }
}

// Integer part of a coordinate that may lie anywhere, kept inside int.
int clamp_to_int(double v)
{
    // Saturates 2 inside the int range, so the -1 in ri_ini and the increments in ri_inc stay
    // representable; NaN takes the low bound.
    if (!(v > double(INT_MIN) + 2.0)) return INT_MIN + 2;
    if (!(v < double(INT_MAX) - 2.0)) return INT_MAX - 2;
    return int(v);
}

void ri_ini(const rect* r, rect_iter* i)
{
    if (r == nullptr) fail("ri_ini: invalid rectangle.");
    double vx[4], vy[4];
    // Corners lie width/2 on either side of the centre line, along its normal (-dy, dx).
    vx[0] = r->x1 - r->dy * r->width / 2.0;
    vy[0] = r->y1 + r->dx * r->width / 2.0;
    vx[1] = r->x2 - r->dy * r->width / 2.0;
    vy[1] = r->y2 + r->dx * r->width / 2.0;
    vx[2] = r->x2 + r->dy * r->width / 2.0;
    vy[2] = r->y2 - r->dx * r->width / 2.0;
    vx[3] = r->x1 + r->dy * r->width / 2.0;
    vy[3] = r->y1 - r->dx * r->width / 2.0;
    int offset;
    // The corners are rotated by the segment's direction so that vertex 0 is a leftmost corner and
    // vertex 2 a rightmost one. The chain 0-1-2 then bounds the scan from above in y and 0-3-2
    // from below, as ri_inc expects.
    if (r->x1 < r->x2 && r->y1 <= r->y2)
        offset = 0;
    else if (r->x1 >= r->x2 && r->y1 < r->y2)
        offset = 1;
    else if (r->x1 > r->x2 && r->y1 >= r->y2)
        offset = 2;
    else
        offset = 3;
    for (int n = 0; n < 4; n++) {
        i->vx[n] = vx[(offset + n) % 4];
        i->vy[n] = vy[(offset + n) % 4];
    }
    // x starts one column to the left and ys = ye = -DBL_MAX, so the first ri_inc moves into the
    // first column and computes its range.
    i->x = clamp_to_int(std::ceil(i->vx[0])) - 1;
    i->y = clamp_to_int(std::ceil(i->vy[0]));
    i->ys = i->ye = -DBL_MAX;
    ri_inc(i);
}

double rect_nfa(const rect* r, const image_double_s& angles, double logNT)
{
    if (r == nullptr) fail("rect_nfa: invalid rectangle.");
    if (angles.data == nullptr) fail("rect_nfa: invalid 'angles'.");
    // pts counts rectangle pixels inside the image; alg counts those aligned with theta within
    // prec.
    int pts = 0;
    int alg = 0;
    // Samples that are not finite can leave a rectangle without a finite
    // position; it holds no pixel then.
    if (!std::isfinite(r->x1) || !std::isfinite(r->y1) || !std::isfinite(r->x2) || !std::isfinite(r->y2) ||
        !std::isfinite(r->width) || !std::isfinite(r->dx) || !std::isfinite(r->dy))
        return nfa(0, 0, r->p, logNT);
    rect_iter it;
    for (ri_ini(r, &it); !ri_end(&it); ri_inc(&it))
        if (it.x >= 0 && it.y >= 0 && it.x < int(angles.xsize) && it.y < int(angles.ysize)) {
            ++pts;
            if (isaligned(it.x, it.y, angles, r->theta, r->prec)) ++alg;
        }
    return nfa(pts, alg, r->p, logNT);
}

double get_theta(const point* reg, int reg_size, double x, double y, const image_double_s& modgrad, double reg_angle,
                 double prec)
{
    if (reg == nullptr) fail("get_theta: invalid region.");
    if (reg_size <= 1) fail("get_theta: region size <= 1.");
    if (modgrad.data == nullptr) fail("get_theta: invalid 'modgrad'.");
    if (prec < 0.0) fail("get_theta: 'prec' must be positive.");
    // Inertia of the region about (x, y), weighted by gradient norm.
    double Ixx = 0.0, Iyy = 0.0, Ixy = 0.0;
    for (int i = 0; i < reg_size; i++) {
        double weight = modgrad.data[size_t(reg[i].x) + size_t(reg[i].y) * modgrad.xsize];
        Ixx += (double(reg[i].y) - y) * (double(reg[i].y) - y) * weight;
        Iyy += (double(reg[i].x) - x) * (double(reg[i].x) - x) * weight;
        Ixy -= (double(reg[i].x) - x) * (double(reg[i].y) - y) * weight;
    }
    if (double_equal(Ixx, 0.0) && double_equal(Iyy, 0.0) && double_equal(Ixy, 0.0))
        fail("get_theta: null inertia matrix.");
    // lambda is the smaller eigenvalue, and its eigenvector gives the main axis, taken from
    // whichever form uses the larger diagonal entry.
    double lambda = 0.5 * (Ixx + Iyy - std::sqrt((Ixx - Iyy) * (Ixx - Iyy) + 4.0 * Ixy * Ixy));
    double theta = std::fabs(Ixx) > std::fabs(Iyy) ? std::atan2(lambda - Ixx, Ixy) : std::atan2(Ixy, lambda - Iyy);
    // The axis is ambiguous by pi, so it is turned to lie within prec of the region's angle.
    if (angle_diff(theta, reg_angle) > prec) theta += Quelix::kPi;
    return theta;
}

void region2rect(const point* reg, int reg_size, const image_double_s& modgrad, double reg_angle, double prec, double p,
                 rect* rec)
{
    if (reg == nullptr) fail("region2rect: invalid region.");
    if (reg_size <= 1) fail("region2rect: region size <= 1.");
    if (modgrad.data == nullptr) fail("region2rect: invalid image 'modgrad'.");
    if (rec == nullptr) fail("region2rect: invalid 'rec'.");

    // Centre of mass with gradient norms as weights; a zero sum fails.
    double x = 0.0, y = 0.0, sum = 0.0;
    for (int i = 0; i < reg_size; i++) {
        double weight = modgrad.data[size_t(reg[i].x) + size_t(reg[i].y) * modgrad.xsize];
        x += double(reg[i].x) * weight;
        y += double(reg[i].y) * weight;
        sum += weight;
    }
    if (sum <= 0.0) fail("region2rect: weights sum equal to zero.");
    x /= sum;
    y /= sum;

    double theta = get_theta(reg, reg_size, x, y, modgrad, reg_angle, prec);
    double dx = std::cos(theta);
    double dy = std::sin(theta);
    double l_min = 0.0, l_max = 0.0, w_min = 0.0, w_max = 0.0;
    for (int i = 0; i < reg_size; i++) {
        // l runs along the direction and w across it. Both extremes start at 0, so the span always
        // includes the centroid.
        double l = (double(reg[i].x) - x) * dx + (double(reg[i].y) - y) * dy;
        double w = -(double(reg[i].x) - x) * dy + (double(reg[i].y) - y) * dx;
        if (l > l_max) l_max = l;
        if (l < l_min) l_min = l;
        if (w > w_max) w_max = w;
        if (w < w_min) w_min = w;
    }
    rec->x1 = x + l_min * dx;
    rec->y1 = y + l_min * dy;
    rec->x2 = x + l_max * dx;
    rec->y2 = y + l_max * dy;
    rec->width = w_max - w_min;
    rec->x = x;
    rec->y = y;
    rec->theta = theta;
    rec->dx = dx;
    rec->dy = dy;
    rec->prec = prec;
    rec->p = p;
    // A width below one pixel is raised to 1.
    if (rec->width < 1.0) rec->width = 1.0;
}

// Starts the region at the seed and grows it breadth-first over 8-connected unused pixels aligned
// with the running region angle within prec. Each added pixel is marked USED and moves reg_angle
// to the direction of the summed unit vectors. reg needs room for every pixel of the image.
void region_grow(int x, int y, const image_double_s& angles, point* reg, int* reg_size, double* reg_angle,
                 image_char_s& used, double prec)
{
    if (x < 0 || y < 0 || x >= int(angles.xsize) || y >= int(angles.ysize))
        fail("region_grow: (x,y) out of the image.");
    if (angles.data == nullptr) fail("region_grow: invalid image 'angles'.");
    if (reg == nullptr) fail("region_grow: invalid 'reg'.");
    if (reg_size == nullptr) fail("region_grow: invalid pointer 'reg_size'.");
    if (reg_angle == nullptr) fail("region_grow: invalid pointer 'reg_angle'.");
    if (used.data.empty()) fail("region_grow: invalid image 'used'.");

    const size_t xs = used.xsize;
    *reg_size = 1;
    reg[0].x = x;
    reg[0].y = y;
    *reg_angle = angles.data[size_t(x) + size_t(y) * angles.xsize];
    double sumdx = std::cos(*reg_angle);
    double sumdy = std::sin(*reg_angle);
    used.data[size_t(x) + size_t(y) * xs] = USED;

    // reg_size grows inside the loop, so newly added points are visited in turn.
    for (int i = 0; i < *reg_size; i++)
        for (int xx = reg[i].x - 1; xx <= reg[i].x + 1; xx++)
            for (int yy = reg[i].y - 1; yy <= reg[i].y + 1; yy++)
                if (xx >= 0 && yy >= 0 && xx < int(used.xsize) && yy < int(used.ysize) &&
                    used.data[size_t(xx) + size_t(yy) * xs] != USED && isaligned(xx, yy, angles, *reg_angle, prec)) {
                    used.data[size_t(xx) + size_t(yy) * xs] = USED;
                    reg[*reg_size].x = xx;
                    reg[*reg_size].y = yy;
                    ++(*reg_size);
                    double a = angles.data[size_t(xx) + size_t(yy) * angles.xsize];
                    sumdx += std::cos(a);
                    sumdy += std::sin(a);
                    *reg_angle = std::atan2(sumdy, sumdx);
                }
}

// Share of the region's points in its rectangle.
double region_density(int reg_size, const rect* rec)
{
    // Points per unit area of the rectangle: 30 points in a rectangle 20 long and 2 wide give
    // 0.75.
    return double(reg_size) / (dist(rec->x1, rec->y1, rec->x2, rec->y2) * rec->width);
}

bool reduce_region_radius(point* reg, int* reg_size, const image_double_s& modgrad, double reg_angle, double prec,
                          double p, rect* rec, image_char_s& used, const image_double_s& angles, double density_th)
{
    if (prec < 0.0) fail("reduce_region_radius: 'prec' must be positive.");
    if (used.data.empty()) fail("reduce_region_radius: invalid image 'used'.");
    if (angles.data == nullptr) fail("reduce_region_radius: invalid image 'angles'.");

    double density = region_density(*reg_size, rec);
    if (density >= density_th) return true;

    // The seed reg[0] is the centre, and the radius starts at the farther end of the centre line.
    double xc = double(reg[0].x);
    double yc = double(reg[0].y);
    double rad1 = dist(xc, yc, rec->x1, rec->y1);
    double rad2 = dist(xc, yc, rec->x2, rec->y2);
    double rad = rad1 > rad2 ? rad1 : rad2;

    while (density < density_th) {
        // Each round cuts the radius by a quarter, drops points beyond it (unmarking them) and
        // refits; fewer than two points left means failure.
        rad *= 0.75;
        for (int i = 0; i < *reg_size; i++)
            if (dist(xc, yc, double(reg[i].x), double(reg[i].y)) > rad) {
                used.data[size_t(reg[i].x) + size_t(reg[i].y) * used.xsize] = NOTUSED;
                reg[i].x = reg[*reg_size - 1].x;
                reg[i].y = reg[*reg_size - 1].y;
                --(*reg_size);
                --i;
            }
        if (*reg_size < 2) return false;
        region2rect(reg, *reg_size, modgrad, reg_angle, prec, p, rec);
        density = region_density(*reg_size, rec);
    }
    return true;
}

bool refine(point* reg, int* reg_size, const image_double_s& modgrad, double reg_angle, double prec, double p,
            rect* rec, image_char_s& used, const image_double_s& angles, double density_th)
{
    if (prec < 0.0) fail("refine: 'prec' must be positive.");
    if (used.data.empty()) fail("refine: invalid image 'used'.");
    if (angles.data == nullptr) fail("refine: invalid image 'angles'.");

    double density = region_density(*reg_size, rec);
    if (density >= density_th) return true;

    double xc = double(reg[0].x);
    double yc = double(reg[0].y);
    double ang_c = angles.data[size_t(reg[0].x) + size_t(reg[0].y) * angles.xsize];
    double sum = 0.0, s_sum = 0.0;
    int n = 0;
    // Every point is unmarked so region_grow can regrow from the seed. Only points nearer the seed
    // than the rectangle width enter the angle statistics. The seed sits at distance 0 and the
    // width is at least 1, so n is at least 1.
    for (int i = 0; i < *reg_size; i++) {
        used.data[size_t(reg[i].x) + size_t(reg[i].y) * used.xsize] = NOTUSED;
        if (dist(xc, yc, double(reg[i].x), double(reg[i].y)) < rec->width) {
            double angle = angles.data[size_t(reg[i].x) + size_t(reg[i].y) * angles.xsize];
            double ang_d = angle_diff_signed(angle, ang_c);
            sum += ang_d;
            s_sum += ang_d * ang_d;
            ++n;
        }
    }
    double mean_angle = sum / double(n);
    // tau is twice the standard deviation of those angle differences, since the expression equals
    // s_sum / n - mean². Differences 0.1 and -0.1 give 2 · sqrt(0.01) = 0.2.
    double tau = 2.0 * std::sqrt((s_sum - 2.0 * mean_angle * sum) / double(n) + mean_angle * mean_angle);

    // reg_angle is this function's copy, so the regrown angle serves only the new rectangle.
    region_grow(reg[0].x, reg[0].y, angles, reg, reg_size, &reg_angle, used, tau);
    if (*reg_size < 2) return false;
    region2rect(reg, *reg_size, modgrad, reg_angle, prec, p, rec);
    density = region_density(*reg_size, rec);
    if (density < density_th)
        return reduce_region_radius(reg, reg_size, modgrad, reg_angle, prec, p, rec, used, angles, density_th);
    return true;
}

double rect_improve(rect* rec, const image_double_s& angles, double logNT, double log_eps)
{
    const double delta = 0.5;
    const double delta_2 = delta / 2.0;

    // A rectangle already good enough is returned without trying changes.
    double log_nfa = rect_nfa(rec, angles, logNT);
    if (log_nfa > log_eps) return log_nfa;

    // One stage: five tries of a change on a trial copy that keeps its changes
    // from try to try; a try is adopted when its NFA is strictly better. True
    // when the result is then good enough.
    auto stage = [&](auto change) {
        // The trial copy starts from rec as it is when the stage begins, which includes the gains
        // of earlier stages.
        rect r = *rec;
        for (int n = 0; n < 5; n++) {
            if (!change(r)) continue;
            double log_nfa_new = rect_nfa(&r, angles, logNT);
            if (log_nfa_new > log_nfa) {
                log_nfa = log_nfa_new;
                *rec = r;
            }
        }
        return log_nfa > log_eps;
    };
    auto finer = [](rect& r) {
        r.p /= 2.0;
        // Halving p halves the angle tolerance too: p = 0.0556 gives prec 0.0873 rad.
        r.prec = r.p * Quelix::kPi;
        return true;
    };
    auto thinner = [&](rect& r) {
        // Skipped when the width would drop below 0.5; the try is then not scored.
        if ((r.width - delta) < 0.5) return false;
        r.width -= delta;
        return true;
    };
    // Thinner by moving one side (sign 1) or the other (sign -1).
    auto side = [&](double sign) {
        return [&, sign](rect& r) {
            if ((r.width - delta) < 0.5) return false;
            // Both ends move delta/2 along the normal (-dy, dx) while the width shrinks by delta,
            // so one long side stays put: width 3 becomes 2.5 and the centre line moves 0.25.
            r.x1 += sign * -r.dy * delta_2;
            r.y1 += sign * r.dx * delta_2;
            r.x2 += sign * -r.dy * delta_2;
            r.y2 += sign * r.dx * delta_2;
            r.width -= delta;
            return true;
        };
    };
    // Stages stop at the first one that reaches log_eps; otherwise one more precision stage ends
    // the search.
    if (stage(finer) || stage(thinner) || stage(side(1.0)) || stage(side(-1.0))) return log_nfa;
    stage(finer);
    return log_nfa;
}

// Everything one detection allocates; released when the detection ends,
// whichever way it ends.
struct Detection {
    // Destroyed on every exit. region is a C allocation that run_detection nulls once it is handed
    // to the caller.
    ntuple_list out;
    image_double_s input;
    image_double_s scaled;
    image_double_s angles;
    image_double_s modgrad;
    std::vector<coorlist> list;
    image_char_s used;
    std::vector<point> reg;
    int* region = nullptr;
    ~Detection() { std::free(region); }
};

double* run_detection(int* n_out, double* img, int X, int Y, double scale, double sigma_scale, double quant,
                      double ang_th, double log_eps, double density_th, int n_bins, int** reg_img, int* reg_x,
                      int* reg_y)
{
    Detection d;
    allocate(d.out.values, 7, "not enough memory.");
    // Capacity of one tuple, matching the seven doubles just allocated.
    d.out.max_size = 1;

    // Angle tolerance in radians and the probability p that a random angle falls within it: 10
    // degrees give prec 0.1745 and p 0.0556.
    const double prec = Quelix::kPi * ang_th / 180.0;
    const double p = ang_th / 180.0;
    // Gradient threshold: quant 2 and 10 degrees give rho = 2 / 0.1736 ≈ 11.5.
    const double rho = quant / std::sin(prec);

    // The caller's samples are wrapped, never copied or changed.
    if (X <= 0 || Y <= 0) fail("new_image_double_ptr: invalid image size.");
    if (img == nullptr) fail("new_image_double_ptr: NULL data pointer.");
    d.input.data = img;
    d.input.xsize = (unsigned int)X;
    d.input.ysize = (unsigned int)Y;

    coorlist* list_p = nullptr;
    // ll_angle may work on the scaled image; the scaled samples are dropped right after, since
    // only angles and norms are used later.
    if (scale != 1.0) {
        gaussian_sampler(d.input, scale, sigma_scale, d.scaled);
        ll_angle(d.scaled, rho, &list_p, d.list, d.angles, d.modgrad, (unsigned int)n_bins);
        d.scaled = image_double_s();
    } else {
        ll_angle(d.input, rho, &list_p, d.list, d.angles, d.modgrad, (unsigned int)n_bins);
    }
    // From here coordinates are those of the angle image, that is, the scaled size.
    const unsigned int xsize = d.angles.xsize;
    const unsigned int ysize = d.angles.ysize;
    const size_t area = size_t(xsize) * ysize;

    // Number of tests as a log10: a 512 × 384 image gives 2.5 · (2.709 + 2.584) + 1.041 ≈ 14.27.
    const double logNT = 5.0 * (std::log10(double(xsize)) + std::log10(double(ysize))) / 2.0 + std::log10(11.0);
    // Smallest region worth testing: for 10 degrees, 14.27 / 1.255 ≈ 11.4, truncated to 11.
    const int min_reg_size = int(-logNT / std::log10(p));

    const bool want_region = reg_img != nullptr && reg_x != nullptr && reg_y != nullptr;
    if (want_region) {
        // Zeroed, so pixels outside every segment read 0 and segments are labelled from 1.
        d.region = static_cast<int*>(std::calloc(area, sizeof(int)));
        if (d.region == nullptr) fail("not enough memory!");
    }
    d.used.xsize = xsize;
    d.used.ysize = ysize;
    allocate(d.used.data, area, "not enough memory!", NOTUSED);
    allocate(d.reg, area, "not enough memory!");

    int ls_count = 0;
    point* reg = d.reg.data();
    for (; list_p != nullptr; list_p = list_p->next) {
        size_t adr = size_t(list_p->x) + size_t(list_p->y) * xsize;
        // A pixel already in a region, or without an angle, is not a seed.
        if (d.used.data[adr] != NOTUSED || d.angles.data[adr] == NOTDEF) continue;

        int reg_size = 0;
        double reg_angle = 0.0;
        region_grow(list_p->x, list_p->y, d.angles, reg, &reg_size, &reg_angle, d.used, prec);
        if (reg_size < min_reg_size) continue;

        rect rec;
        region2rect(reg, reg_size, d.modgrad, reg_angle, prec, p, &rec);
        // refine may shrink the region, or drop it when fewer than two points remain.
        if (!refine(reg, &reg_size, d.modgrad, reg_angle, prec, p, &rec, d.used, d.angles, density_th)) continue;

        double log_nfa = rect_improve(&rec, d.angles, logNT, log_eps);
        // NaN fails this test too.
        if (!(log_nfa > log_eps)) continue;

        if (ls_count == INT_MAX) fail("too many detections to fit in an INT.");
        ++ls_count;
        // The gradient of a 2x2 window belongs to the window's centre.
        rec.x1 += 0.5;
        rec.y1 += 0.5;
        rec.x2 += 0.5;
        rec.y2 += 0.5;
        // Endpoints are scaled back to input coordinates, while the region labels below stay in
        // the scaled grid of xsize columns.
        if (scale != 1.0) {
            rec.x1 /= scale;
            rec.y1 /= scale;
            rec.x2 /= scale;
            rec.y2 /= scale;
            rec.width /= scale;
        }
        add_7tuple(d.out, rec.x1, rec.y1, rec.x2, rec.y2, rec.width, rec.p, log_nfa);
        if (d.region != nullptr)
            for (int i = 0; i < reg_size; i++) d.region[size_t(reg[i].x) + size_t(reg[i].y) * xsize] = ls_count;
    }

    // The region sizes leave as int, so they are checked here after the loop.
    if (want_region && (xsize > unsigned(INT_MAX) || ysize > unsigned(INT_MAX)))
        fail("region image to big to fit in INT sizes.");
    if (d.out.size > size_t(INT_MAX)) fail("too many detections to fit in an INT.");

    // Exactly 7*n doubles; one element is reserved so that an empty result is
    // still a valid, distinct array.
    size_t n = d.out.size;
    double* result = static_cast<double*>(std::malloc((n > 0 ? 7 * n : 1) * sizeof(double)));
    if (result == nullptr) fail("not enough memory.");
    // Copied into the caller's malloc block so that out is freed with the rest of Detection.
    for (size_t i = 0; i < 7 * n; i++) result[i] = d.out.values[i];

    if (want_region) {
        *reg_img = d.region;
        *reg_x = int(xsize);
        *reg_y = int(ysize);
        // Ownership moves to the caller, who frees it with free; nulling keeps the destructor from
        // freeing it.
        d.region = nullptr;
    }
    if (n_out != nullptr) *n_out = int(n);
    return result;
}

}  // namespace

double* LineDetector::LineSegmentDetection(int* n_out, double* img, int X, int Y, double scale, double sigma_scale,
                                           double quant, double ang_th, double log_eps, double density_th, int n_bins,
                                           int** reg_img, int* reg_x, int* reg_y)
{
    // Reset first, so a success leaves 0 while errorMessage still holds the text of an earlier
    // failure.
    errorCode = 0;
    // Every argument check is made; the message left is the last failing one.
    // Comparisons are written so that NaN fails them.
    const char* message = nullptr;
    if (img == nullptr || X < 1 || Y < 1) message = "invalid image input.";
    if (!(scale > 0.0)) message = "'scale' value must be positive.";
    if (!(sigma_scale > 0.0)) message = "'sigma_scale' value must be positive.";
    if (!(quant >= 0.0)) message = "'quant' value must be positive.";
    if (!(ang_th > 0.0 && ang_th < 180.0)) message = "'ang_th' value must be in the range (0,180).";
    if (!(density_th >= 0.0 && density_th <= 1.0)) message = "'density_th' value must be in the range [0,1].";
    if (n_bins < 1) message = "'n_bins' value must be positive.";
    if (message != nullptr) {
        errorMessage = message;
        errorCode = 1;
        return nullptr;
    }
    // An LsdFailure or bad_alloc unwinds through run_detection's Detection, releasing its memory,
    // before the message is stored here; other exceptions propagate.
    try {
        return run_detection(n_out, img, X, Y, scale, sigma_scale, quant, ang_th, log_eps, density_th, n_bins, reg_img,
                             reg_x, reg_y);
    } catch (const LsdFailure& f) {
        errorMessage = f.message;
    } catch (const std::bad_alloc&) {
        errorMessage = "not enough memory.";
    }
    errorCode = 1;
    return nullptr;
}

// ---------------------------------------------------------------------------
// LineDetector
// ---------------------------------------------------------------------------
namespace {

int truncToInt(double v)
{
    // Saturates at half the int range; NaN takes the low bound.
    if (!(v > double(INT_MIN) / 2)) return INT_MIN / 2;
    if (!(v < double(INT_MAX) / 2)) return INT_MAX / 2;
    return int(v);
}

// OpenCV refuses a thickness outside 1 .. 32767.
int lineThickness(double width)
{
    // A width of 0.7 truncates to 0 and is drawn 1 thick.
    int t = truncToInt(width);
    if (t < 1) return 1;
    if (t > 32767) return 32767;
    return t;
}

}  // namespace

LineDetector::LineDetector()
    : imageHeight(-1),
      imageWidth(-1),
      detected(false),
      lineCount(0),
      minLengthSquared(0.0),
      horizontalOnly(false),
      verticalOnly(false),
      horizontalOrVertical(false),
      angleFilter(false),
      orientationFiltering(false),
      referenceAngle(0.0),
      angleTolerance(0.0),
      errorCode(0)
{
    // Sets the detection parameters; the filter flags come from the initialiser list.
    SetDefaultDetectionParameters();
}

LineDetector::~LineDetector() = default;

void LineDetector::SetDefaultDetectionParameters()
{
    scale = 0.8;
    sigmaScale = 0.7;
    quant = 2.0;
    angleThreshold = 10.0;
    logEps = 35.0;
    densityThreshold = 0.6;
    binCount = 1024;
    // Also clears the minimum-length filter.
    minLengthSquared = 0.0;
}

void LineDetector::SetDefaultFilterParameters()
{
    minLengthSquared = 0.0;
    angleTolerance = 0.0;
    horizontalOnly = false;
    verticalOnly = false;
    horizontalOrVertical = false;
    angleFilter = false;
    orientationFiltering = false;
}

int LineDetector::SetLineDetectionParameters(LINE_DETECTOR_PARAMETER_TYPE type, double value)
{
    switch (type) {
    case LINE_DETECTOR_SCALE: scale = value; break;
    case LINE_DETECTOR_SIGMA_SCALE: sigmaScale = value; break;
    case LINE_DETECTOR_QUANT: quant = value; break;
    case LINE_DETECTOR_ANGLE_THRESHOLD: angleThreshold = value; break;
    case LINE_DETECTOR_LOG_EPS: logEps = value; break;
    case LINE_DETECTOR_DENSITY_THRESHOLD: densityThreshold = value; break;
    // Truncated toward zero. DetectLines clamps the value into int, and a value below 1 makes
    // detection fail.
    case LINE_DETECTOR_BIN_COUNT: binCount = std::trunc(value); break;
    default: break;
    }
    // Always returns 0; an unknown type is ignored.
    return 0;
}

void LineDetector::updateOrientationFiltering()
{
    orientationFiltering = horizontalOnly || verticalOnly || horizontalOrVertical || angleFilter;
}

int LineDetector::SetLineFilterParameters(LINE_FILTER_PARAMETER_TYPE type, double value)
{
    switch (type) {
    // Kept squared so LoadLineElements compares squared lengths without a square root.
    case LINE_FILTER_MIN_LENGTH: minLengthSquared = value * value; break;
    case LINE_FILTER_HORIZONTAL:
    case LINE_FILTER_VERTICAL:
    case LINE_FILTER_HORIZONTAL_OR_VERTICAL:
    case LINE_FILTER_ANGLE:
        // One tolerance for every mode; the angle filter stays on when one of
        // the other three is chosen after it.
        angleTolerance = value * Quelix::kPi / 180.0;
        // Each call sets these three flags from the type, so only the latest of them applies.
        horizontalOnly = type == LINE_FILTER_HORIZONTAL;
        verticalOnly = type == LINE_FILTER_VERTICAL;
        horizontalOrVertical = type == LINE_FILTER_HORIZONTAL_OR_VERTICAL;
        if (type == LINE_FILTER_ANGLE) angleFilter = true;
        break;
    default: break;
    }
    // Orientation filtering is on while any of the four flags is.
    updateOrientationFiltering();
    return 0;
}

void LineDetector::convertImage(const IplImage* image)
{
    // Negative sizes count as 0, giving an empty buffer.
    int height = image->height > 0 ? image->height : 0;
    int width = image->width > 0 ? image->width : 0;
    convertedImage.clear();
    // The old buffer is released before the new one is allocated.
    convertedImage.shrink_to_fit();
    convertedImage.resize(size_t(height) * size_t(width));
    imageHeight = height;
    imageWidth = width;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(image->imageData);
    for (int r = 0; r < height; r++) {
        const unsigned char* row = data + size_t(r) * size_t(image->widthStep);
        // Stored column-major with the row index fastest: in a 2 × 3 image, pixel (row 1, column
        // 2) lands at 1 + 2 · 2 = 5. The detector therefore sees rows as x and columns as y.
        for (int c = 0; c < width; c++) convertedImage[size_t(r) + size_t(c) * height] = row[c];
    }
    // Old lines are dropped; lineCount is left to the caller.
    lines.clear();
}

int LineDetector::LoadImage(IplImage* image)
{
    if (image == nullptr) return 1;
    convertImage(image);
    lineCount = 0;
    return 0;
}

int LineDetector::DetectLines(IplImage* image)
{
    if (image == nullptr) return 1;
    convertImage(image);

    // binCount is clamped into int; 0 and negative values reach LineSegmentDetection as 0, which
    // it rejects.
    int bins = binCount >= double(INT_MAX) ? INT_MAX : binCount > 0.0 ? int(binCount) : 0;
    int count = lineCount;
    // Height goes as X and width as Y to match the transposed layout.
    double* tuples =
        LineSegmentDetection(&count, convertedImage.data(), imageHeight, imageWidth, scale, sigmaScale, quant,
                             angleThreshold, logEps, densityThreshold, bins, nullptr, nullptr, nullptr);
    if (tuples == nullptr) {
        detected = false;
        lineCount = 0;
        return 1;
    }
    detected = true;
    // The raw count is stored first, because LoadLineElements needs lineCount ≥ 1 and replaces it
    // with the number of lines kept.
    lineCount = count;
    // A detection that found nothing leaves no line to load.
    if (count > 0)
        LoadLineElements(tuples, count);
    else
        lines.clear();
    // The detection's array comes from malloc, so it is released with free.
    std::free(tuples);
    return 0;
}

int LineDetector::LoadLineElements(double* tuples, int count)
{
    lines.clear();
    // Returns 1 for a null array or when lineCount is below 1; a count below 1 just zeroes
    // lineCount.
    if (tuples == nullptr || lineCount < 1) return 1;
    if (count < 1) {
        lineCount = 0;
        return 0;
    }
    for (int i = 0; i < count; i++) {
        const double* t = tuples + size_t(i) * 7;
        // In each tuple, a is the image row and b the column, because of the transposed input.
        double a1 = t[0], b1 = t[1], a2 = t[2], b2 = t[3], w = t[4];
        double da = a1 - a2;
        double db = b1 - b2;
        // The length test is skipped when no minimum is set.
        if (minLengthSquared > 0.0 && db * db + da * da < minLengthSquared) continue;
        if (orientationFiltering) {
            // phi in [0, pi] measures the segment from the column axis. A segment within one row
            // (da = 0) has phi 0 or pi and counts as horizontal; one within a column has pi/2.
            double phi = std::fabs(std::atan2(da, db));
            double tol = angleTolerance;
            bool horizontal = (phi <= tol) || (std::fabs(Quelix::kPi - phi) <= tol);
            bool vertical = std::fabs(Quelix::kPi / 2 - phi) <= tol;
            if (horizontalOnly && !horizontal) continue;
            if (verticalOnly && !vertical) continue;
            if (horizontalOrVertical && !horizontal && !vertical) continue;
            // referenceAngle is compared with phi directly, so it is in radians on the same [0,
            // pi] scale.
            if (angleFilter && std::fabs(phi - referenceAngle) > tol) continue;
        }
        // Each end is stored column first, then row, and the two ends are swapped; the width is
        // kept as detected.
        lines.push_back(_line{b2, a2, b1, a1, w});
    }
    lineCount = int(lines.size());
    return 0;
}

int LineDetector::GetLine(_line* out, int index) const
{
    // The index is checked against both lineCount and the stored lines; out of range gives -1.
    if (index < 0 || index >= lineCount || size_t(index) >= lines.size()) return -1;
    if (out != nullptr) *out = lines[size_t(index)];
    return 0;
}

IplImage* LineDetector::GetLineImage(CvSize size, std::vector<_line>* lineList)
{
    if (size.width < 1 || size.height < 1) return nullptr;
    IplImage* image = nullptr;
    try {
        // An exception from image creation is turned into a null result.
        image = cvCreateImage(size, IPL_DEPTH_8U, 1);
    } catch (...) {
        return nullptr;
    }
    if (image == nullptr) return nullptr;
    // Black background; each line is then drawn in white, 8-connected, with its thickness clamped
    // by lineThickness.
    cvZero(image);
    if (lineList != nullptr) {
        try {
            for (const _line& l : *lineList)
                cvLine(image, cvPoint(truncToInt(l.x1), truncToInt(l.y1)), cvPoint(truncToInt(l.x2), truncToInt(l.y2)),
                       cvScalar(255, 255, 255, 0), lineThickness(l.width), 8, 0);
        } catch (...) {
            // A drawing error releases the image before the exception continues.
            cvReleaseImage(&image);
            throw;
        }
    }
    return image;
}

IplImage* LineDetector::GetLineImage()
{
    if (!detected) return nullptr;
    // Sized as the converted image; null before a successful detection.
    return GetLineImage(cvSize(imageWidth, imageHeight), &lines);
}

IplImage* LineDetector::GetOverlapLineImage(IplImage* image)
{
    // Needs an image of the size last converted and at least one line.
    if (image == nullptr || image->width != imageWidth || image->height != imageHeight || lineCount < 1) return nullptr;
    IplImage* overlay = cvCreateImage(cvSize(image->width, image->height), IPL_DEPTH_8U, 3);
    try {
        // The grey input is expanded to three channels; lines are drawn antialiased with
        // cvScalar(255, 0, 0), which is blue in BGR order.
        cvCvtColor(image, overlay, CV_GRAY2BGR);
        for (int i = 0; i < lineCount && size_t(i) < lines.size(); i++) {
            const _line& l = lines[size_t(i)];
            cvLine(overlay, cvPoint(truncToInt(l.x1), truncToInt(l.y1)), cvPoint(truncToInt(l.x2), truncToInt(l.y2)),
                   cvScalar(255, 0, 0, 0), lineThickness(l.width), CV_AA, 0);
        }
    } catch (...) {
        cvReleaseImage(&overlay);
        throw;
    }
    return overlay;
}

int LineDetector::ShowOverlapLineImage(IplImage* image)
{
    IplImage* overlay = GetOverlapLineImage(image);
    if (overlay == nullptr) return 1;
    // Images 4000 or more pixels in either dimension are reduced to a fifth.
    double s = (imageHeight < 4000 && imageWidth < 4000) ? 1.0 : 0.2;
    IplImage* shown = nullptr;
    try {
        shown = cvCreateImage(cvSize(int(s * imageWidth), int(s * imageHeight)), IPL_DEPTH_8U, 3);
        cvResize(overlay, shown, CV_INTER_LINEAR);
    } catch (...) {
        cvReleaseImage(&overlay);
        if (shown != nullptr) cvReleaseImage(&shown);
        throw;
    }
    cvReleaseImage(&overlay);
    cvReleaseImage(&shown);
    return 0;
}

int LineDetector::RemoveLines(IplImage* image, IplImage* mask, int dilation, IplImage** result)
{
    if (image == nullptr || result == nullptr) return -1;
    if (mask != nullptr && (mask->width != image->width || mask->height != image->height)) return -1;
    // Detection errors are not returned: a failure leaves lineCount 0, and the image is then
    // cloned unchanged.
    DetectLines(image);
    if (lineCount == 0) {
        *result = cvCloneImage(image);
        return 0;
    }
    IplImage* lineImage = GetLineImage();
    IplImage* inpaintMask = nullptr;
    IplImage* out = nullptr;
    try {
        // Dilation widens the drawn lines in place by that many iterations.
        if (dilation != 0) cvDilate(lineImage, lineImage, nullptr, dilation);
        if (mask != nullptr) {
            inpaintMask = cvCreateImage(cvGetSize(lineImage), IPL_DEPTH_8U, 1);
            cvZero(inpaintMask);
            // Only line pixels where the mask is non-zero enter the inpainting mask.
            cvCopy(lineImage, inpaintMask, mask);
        } else {
            inpaintMask = cvCloneImage(lineImage);
        }
        out = cvCloneImage(image);
        cv::Mat src = cv::cvarrToMat(image);
        cv::Mat dst = cv::cvarrToMat(out);
        // Navier-Stokes inpainting with radius 4 fills the masked pixels, writing into out's
        // buffer through dst.
        cv::inpaint(src, cv::cvarrToMat(inpaintMask), dst, 4.0, cv::INPAINT_NS);
        // dst must still wrap out; had inpaint reallocated it, the assertion throws and out is
        // released below.
        CV_Assert(dst.data == reinterpret_cast<uchar*>(out->imageData));
    } catch (...) {
        if (out != nullptr) cvReleaseImage(&out);
        if (inpaintMask != nullptr) cvReleaseImage(&inpaintMask);
        cvReleaseImage(&lineImage);
        throw;
    }
    cvReleaseImage(&inpaintMask);
    cvReleaseImage(&lineImage);
    *result = out;
    return 0;
}

std::string LineDetector::GetErrorMessage() const { return errorMessage; }
