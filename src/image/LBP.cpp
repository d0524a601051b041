/*
 * Computes 8-bit local binary pattern codes. SelectLBPKind turns a kind number into eight element
 * offsets and a border. The templated ComputeLBP then visits every pixel at least that border away
 * from each edge, setting bit k when the comparison of the centre with neighbour k holds, and
 * zeroes the frame. KindOf maps an enum value to radius and shape through a table built once. The
 * Image-level ComputeLBP checks the source, reshapes the destination to one 8U channel and
 * dispatches on the source format to the std::less or wrapping comparison.
 */
#include "image/LBP.h"

#include "core/RuntimeAssert.h"
#include "image/detail/Pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

using namespace ImageDetail;

namespace {

enum Shape { SQUARE, DIAMOND, OCTAGON, CIRCULAR, LINEAR_000, LINEAR_045, LINEAR_090, LINEAR_135 };

struct Kind {
    int radius;
    Shape shape;
};

// The kinds in value order: per radius SQUARE, OCTAGON, DIAMOND (even radii),
// CIRCULAR (from radius 3), the four lines (radii divisible by 4); radii 1 to 3
// are the exceptions.
struct KindTable {
    // There are 105 entries, one per LBPOperator value, and the constructor fills them in the
    // enum's order: radius 4 gives 7 SQUARE, 8 OCTAGON, 9 DIAMOND, 10 CIRCULAR and 11 to 14 the
    // lines.
    Kind kinds[105];
    KindTable()
    {
        int n = 0;
        kinds[n++] = {1, SQUARE};
        kinds[n++] = {2, SQUARE};
        kinds[n++] = {2, DIAMOND};
        kinds[n++] = {2, OCTAGON};
        kinds[n++] = {3, SQUARE};
        kinds[n++] = {3, CIRCULAR};
        kinds[n++] = {3, OCTAGON};
        for (int r = 4; r <= 24; ++r) {
            kinds[n++] = {r, SQUARE};
            kinds[n++] = {r, OCTAGON};
            if (r % 2 == 0) kinds[n++] = {r, DIAMOND};
            kinds[n++] = {r, CIRCULAR};
            if (r % 4 == 0)
                for (Shape s : {LINEAR_000, LINEAR_045, LINEAR_090, LINEAR_135}) kinds[n++] = {r, s};
        }
    }
};

const Kind& KindOf(LBPOperator kind)
{
    // Built on the first call; C++ runs this initialisation once even with concurrent callers.
    static const KindTable table;
    return table.kinds[kind];
}

// Nearest integer of a non-negative value.
int Nearest(double v) { return static_cast<int>(v + 0.5); }

}  // namespace

void SelectLBPKind(LBPOperator kind, int stride, int* offsets, int& border)
{
    // The unsigned cast makes negative kinds fail the same test as kinds above 104.
    RUNTIME_ASSERT_DESC(static_cast<unsigned int>(kind) <= 104u, "SelectLBPKind - No valid kind selected");
    const Kind& k = KindOf(kind);
    const int R = k.radius;
    int dy[8];
    int dx[8];
    switch (k.shape) {
    case SQUARE:
    case DIAMOND:
    case CIRCULAR: {
        // d is the offset of the diagonal neighbours, and neighbours run clockwise from the top (y
        // grows downward). Circular with R = 5 gives d = round(3.54) = 4; diamond with R = 6 gives
        // d = 3.
        const int d = k.shape == SQUARE ? R : k.shape == DIAMOND ? R / 2 : Nearest(R / std::sqrt(2.0));
        const int y[8] = {-R, -d, 0, d, R, d, 0, -d};
        const int x[8] = {0, d, R, d, 0, -d, -R, -d};
        std::memcpy(dy, y, sizeof dy);
        std::memcpy(dx, x, sizeof dx);
        break;
    }
    case OCTAGON: {
        // Octagon corners sit a off the axes: R = 3 gives a = round(1.24) = 1, so neighbour 0 is
        // at dy = -3, dx = 1.
        const int a = Nearest(R * (std::sqrt(2.0) - 1.0));
        const int y[8] = {-R, -a, a, R, R, a, -a, -R};
        const int x[8] = {a, R, R, a, -a, -R, -R, -a};
        std::memcpy(dy, y, sizeof dy);
        std::memcpy(dx, x, sizeof dx);
        break;
    }
    default: {
        // From the far end on one side to the far end on the other, skipping the
        // centre: steps 4, 3, 2, 1, -1, -2, -3, -4 of s = R / 4 along the line.
        const int s = R / 4;
        const int steps[8] = {4, 3, 2, 1, -1, -2, -3, -4};
        for (int i = 0; i < 8; ++i) {
            // R = 8 gives s = 2 and positions 8, 6, 4, 2, -2, -4, -6, -8 along the line.
            // LINEAR_045 runs up and to the right, LINEAR_135 down and to the right.
            const int t = steps[i] * s;
            switch (k.shape) {
            case LINEAR_000:
                dy[i] = 0;
                dx[i] = t;
                break;
            case LINEAR_045:
                dy[i] = -t;
                dx[i] = t;
                break;
            case LINEAR_090:
                dy[i] = t;
                dx[i] = 0;
                break;
            default:
                dy[i] = t;
                dx[i] = t;
                break;
            }
        }
        break;
    }
    }
    // Every shape reaches at most R from the centre on each axis, so a pixel R away from every
    // edge has all eight neighbours inside the buffer.
    for (int i = 0; i < 8; ++i) offsets[i] = dy[i] * stride + dx[i];
    border = R;
}

namespace ImageTemplates {

namespace {

// Integer pixels: h = trunc(W) / 2 (toward zero), stored in the pixel type; the
// unsigned types keep the value modulo 2^bits and m = 2^bits - h, the signed ones
// m = -h.
template <class T> void IntegerWrap(double wrap, T& h, T& m)
{
    // For short with W = 360: h = 180, m = -180. For unsigned char with W = 256: h = 128 and m =
    // (unsigned char)(-128) = 128.
    const long long half = TruncToInt32(wrap) / 2;
    h = static_cast<T>(half);
    if (std::is_unsigned<T>::value)
        m = static_cast<T>(-static_cast<long long>(h));
    else
        m = static_cast<T>(-half);
}

}  // namespace

template <class T> wrapping_comp<T>::wrapping_comp(double wrap)
{
    if constexpr (std::is_integral<T>::value) {
        IntegerWrap(wrap, h, m);
    } else {
        // Floating types keep the fractional half. With W = 360, centre 20 against neighbour 10
        // sets the bit (d = 10 < 180), and centre 10 against 350 sets it (d = -340 < -180). Centre
        // 350 against 10 does not (d = 340).
        h = static_cast<T>(static_cast<T>(wrap) * static_cast<T>(0.5));
        m = static_cast<T>(static_cast<T>(wrap) * static_cast<T>(-0.5));
    }
}

template <class T, class Compare>
void ComputeLBP(unsigned char* destination, const T* source, int width, int height, int sourceStride,
                int destinationStride, LBPOperator kind, Compare compare)
{
    // Null pointers return before anything is written, so the destination keeps its old bytes.
    if (!destination || !source) return;
    int offsets[8];
    int n = 0;
    // The byte stride becomes an element stride so the offsets index T directly.
    SelectLBPKind(kind, sourceStride / static_cast<int>(sizeof(T)), offsets, n);

    // Frame rows are cleared over the whole stride, padding included; min guards images shorter
    // than the border.
    const int top = std::min(n, height);
    for (int y = 0; y < top; ++y) std::memset(Row(destination, destinationStride, y), 0, destinationStride);
    // The interior exists only with more than 2n rows: height 5 and n = 2 compute row 2 alone, and
    // height 4 computes none.
    if (n < height - n) {
        // left and right clamp for narrow images: width 3 and n = 2 give left = right = 2, so the
        // two memsets clear exactly 3 bytes and no code is computed.
        const int left = std::min(n, width);
        const int right = std::max(width - n, left);
        for (int y = n; y < height - n; ++y) {
            const T* s = Row(source, sourceStride, y);
            unsigned char* d = Row(destination, destinationStride, y);
            std::memset(d, 0, left);
            for (int x = n; x < width - n; ++x) {
                const T* c = s + x;
                const T centre = *c;
                unsigned int code = 0;
                for (int k = 0; k < 8; ++k)
                    if (compare(centre, c[offsets[k]])) code |= 1u << k;
                d[x] = static_cast<unsigned char>(code);
            }
            std::memset(d + right, 0, width - right);
        }
    }
    // Starting at max(height - n, top) never clears a row twice and still covers images shorter
    // than 2n.
    for (int y = std::max(height - n, top); y < height; ++y)
        std::memset(Row(destination, destinationStride, y), 0, destinationStride);
}

// Each of the six pixel types gets the comparator and both ComputeLBP forms instantiated here,
// since the template bodies are defined only in this file.
#define QX_LBP_INSTANCES(T)                                                                                  \
    template struct wrapping_comp<T>;                                                                        \
    template void ComputeLBP<T, std::less<T>>(unsigned char*, const T*, int, int, int, int, LBPOperator,     \
                                              std::less<T>);                                                 \
    template void ComputeLBP<T, wrapping_comp<T>>(unsigned char*, const T*, int, int, int, int, LBPOperator, \
                                                  wrapping_comp<T>);
QX_LBP_INSTANCES(unsigned char)
QX_LBP_INSTANCES(short)
QX_LBP_INSTANCES(unsigned short)
QX_LBP_INSTANCES(int)
QX_LBP_INSTANCES(float)
QX_LBP_INSTANCES(double)
#undef QX_LBP_INSTANCES

const unsigned char LBPTable[256] = {
    0,  1,  2,  3,  4,  29, 5,  6,  7,  29, 29, 29, 8,  29, 9,  10, 11, 29, 29, 29, 29, 29, 29, 29, 12, 29, 29, 29, 13,
    29, 14, 15, 16, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 17, 29, 29, 29, 29, 29, 29, 29, 18, 29,
    29, 29, 19, 29, 20, 21, 22, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29,
    29, 29, 29, 29, 29, 29, 29, 29, 29, 23, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 24, 29, 29, 29,
    29, 29, 29, 29, 25, 29, 29, 29, 26, 29, 27, 28, 30, 31, 29, 32, 29, 29, 29, 33, 29, 29, 29, 29, 29, 29, 29, 34, 29,
    29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 35, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29,
    29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 36, 37, 38, 29, 39, 29, 29, 29, 40, 29, 29, 29,
    29, 29, 29, 29, 41, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 42, 43, 44, 29, 45, 29, 29, 29, 46,
    29, 29, 29, 29, 29, 29, 29, 47, 48, 49, 29, 50, 29, 29, 29, 51, 52, 53, 29, 54, 55, 56, 57, 58,
};

}  // namespace ImageTemplates

void ComputeLBP(Image& destination, Image const& sourceImage, LBPOperator kind, LBPComparison comparison, double wrap)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "ComputeLBP - Invalid source image provided");
    RUNTIME_ASSERT_DESC(sourceImage.getChannelCount() == 1, "ComputeLBP - Single channel image required");
    // The destination is recreated next and may be the very Image passed as source, so pixels are
    // read only through unaliased.get().
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    destination.recreate(source.getWidth(), source.getHeight(), Image::FORMAT_8U, 1);
    const int width = static_cast<int>(source.getWidth());
    const int height = static_cast<int>(source.getHeight());
    const int sourceStride = static_cast<int>(source.getStride());
    const int destinationStride = static_cast<int>(destination.getStride());
    unsigned char* out = Pixels<unsigned char>(destination);
    // An unknown comparison returns after reshaping, leaving the new pixels unwritten.
    if (comparison != LBP_COMPARISON_LESS && comparison != LBP_COMPARISON_WRAP) return;
    // The lambda runs with tag naming the source's pixel type T; wrap matters only for the wrap
    // comparison.
    DispatchFormat(source.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        if (comparison == LBP_COMPARISON_WRAP)
            ImageTemplates::ComputeLBP(out, Pixels<T>(source), width, height, sourceStride, destinationStride, kind,
                                       ImageTemplates::wrapping_comp<T>(wrap));
        else
            ImageTemplates::ComputeLBP(out, Pixels<T>(source), width, height, sourceStride, destinationStride, kind,
                                       std::less<T>());
    });
}
