#include "image/LBP.h"

#include "core/RuntimeAssert.h"
#include "core/XMLIterator.h"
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
    static const KindTable table;
    return table.kinds[kind];
}

// Nearest integer of a non-negative value.
int Nearest(double v)
{
    return static_cast<int>(v + 0.5);
}

} // namespace

void SelectLBPKind(LBPOperator kind, int stride, int* offsets, int& border)
{
    RUNTIME_ASSERT_DESC(static_cast<unsigned int>(kind) <= 104u, "SelectLBPKind - No valid kind selected");
    const Kind& k = KindOf(kind);
    const int R = k.radius;
    int dy[8];
    int dx[8];
    switch (k.shape) {
    case SQUARE:
    case DIAMOND:
    case CIRCULAR: {
        const int d = k.shape == SQUARE ? R : k.shape == DIAMOND ? R / 2 : Nearest(R / std::sqrt(2.0));
        const int y[8] = {-R, -d, 0, d, R, d, 0, -d};
        const int x[8] = {0, d, R, d, 0, -d, -R, -d};
        std::memcpy(dy, y, sizeof dy);
        std::memcpy(dx, x, sizeof dx);
        break;
    }
    case OCTAGON: {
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
            const int t = steps[i] * s;
            switch (k.shape) {
            case LINEAR_000: dy[i] = 0; dx[i] = t; break;
            case LINEAR_045: dy[i] = -t; dx[i] = t; break;
            case LINEAR_090: dy[i] = t; dx[i] = 0; break;
            default: dy[i] = t; dx[i] = t; break;
            }
        }
        break;
    }
    }
    for (int i = 0; i < 8; ++i) offsets[i] = dy[i] * stride + dx[i];
    border = R;
}

namespace ImageTemplates {

namespace {

// Integer pixels: h = trunc(W) / 2 (toward zero), stored in the pixel type; the
// unsigned types keep the value modulo 2^bits and m = 2^bits - h, the signed ones
// m = -h.
template <class T>
void IntegerWrap(double wrap, T& h, T& m)
{
    const long long half = TruncToInt32(wrap) / 2;
    h = static_cast<T>(half);
    if (std::is_unsigned<T>::value)
        m = static_cast<T>(-static_cast<long long>(h));
    else
        m = static_cast<T>(-half);
}

} // namespace

template <class T>
wrapping_comp<T>::wrapping_comp(double wrap)
{
    if constexpr (std::is_integral<T>::value) {
        IntegerWrap(wrap, h, m);
    } else {
        h = static_cast<T>(static_cast<T>(wrap) * static_cast<T>(0.5));
        m = static_cast<T>(static_cast<T>(wrap) * static_cast<T>(-0.5));
    }
}

template <class T, class Compare>
void ComputeLBP(unsigned char* destination, const T* source, int width, int height, int sourceStride,
                int destinationStride, LBPOperator kind, Compare compare)
{
    if (!destination || !source) return;
    int offsets[8];
    int n = 0;
    SelectLBPKind(kind, sourceStride / static_cast<int>(sizeof(T)), offsets, n);

    const int top = std::min(n, height);
    for (int y = 0; y < top; ++y) std::memset(Row(destination, destinationStride, y), 0, destinationStride);
    if (n < height - n) {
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
    for (int y = std::max(height - n, top); y < height; ++y)
        std::memset(Row(destination, destinationStride, y), 0, destinationStride);
}

#define QX_LBP_INSTANCES(T)                                                                                     \
    template struct wrapping_comp<T>;                                                                           \
    template void ComputeLBP<T, std::less<T>>(unsigned char*, const T*, int, int, int, int, LBPOperator,        \
                                              std::less<T>);                                                    \
    template void ComputeLBP<T, wrapping_comp<T>>(unsigned char*, const T*, int, int, int, int, LBPOperator,    \
                                                  wrapping_comp<T>);
QX_LBP_INSTANCES(unsigned char)
QX_LBP_INSTANCES(short)
QX_LBP_INSTANCES(unsigned short)
QX_LBP_INSTANCES(int)
QX_LBP_INSTANCES(float)
QX_LBP_INSTANCES(double)
#undef QX_LBP_INSTANCES

const unsigned char LBPTable[256] = {
    0, 1, 2, 3, 4, 29, 5, 6, 7, 29, 29, 29, 8, 29, 9, 10,
    11, 29, 29, 29, 29, 29, 29, 29, 12, 29, 29, 29, 13, 29, 14, 15,
    16, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29,
    17, 29, 29, 29, 29, 29, 29, 29, 18, 29, 29, 29, 19, 29, 20, 21,
    22, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29,
    29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29,
    23, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29,
    24, 29, 29, 29, 29, 29, 29, 29, 25, 29, 29, 29, 26, 29, 27, 28,
    30, 31, 29, 32, 29, 29, 29, 33, 29, 29, 29, 29, 29, 29, 29, 34,
    29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 35,
    29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29,
    29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 36,
    37, 38, 29, 39, 29, 29, 29, 40, 29, 29, 29, 29, 29, 29, 29, 41,
    29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 42,
    43, 44, 29, 45, 29, 29, 29, 46, 29, 29, 29, 29, 29, 29, 29, 47,
    48, 49, 29, 50, 29, 29, 29, 51, 52, 53, 29, 54, 55, 56, 57, 58,};

} // namespace ImageTemplates

const EnumeratedAttribute LBPOperatorAttributeValues[111] = {
    {"81", LBP_81_SQUARE},
    {"821", LBP_82_SQUARE},
    {"822", LBP_82_DIAMOND},
    {"823", LBP_82_OCTAGON},
    {"841", LBP_84_SQUARE},
    {"842", LBP_84_OCTAGON},
    {"81_SQUARE", LBP_81_SQUARE},
    {"82_SQUARE", LBP_82_SQUARE},
    {"82_DIAMOND", LBP_82_DIAMOND},
    {"82_OCTAGON", LBP_82_OCTAGON},
    {"83_SQUARE", LBP_83_SQUARE},
    {"83_CIRCULAR", LBP_83_CIRCULAR},
    {"83_OCTAGON", LBP_83_OCTAGON},
    {"84_SQUARE", LBP_84_SQUARE},
    {"84_OCTAGON", LBP_84_OCTAGON},
    {"84_DIAMOND", LBP_84_DIAMOND},
    {"84_CIRCULAR", LBP_84_CIRCULAR},
    {"84_LINEAR_000", LBP_84_LINEAR_000},
    {"84_LINEAR_045", LBP_84_LINEAR_045},
    {"84_LINEAR_090", LBP_84_LINEAR_090},
    {"84_LINEAR_135", LBP_84_LINEAR_135},
    {"85_SQUARE", LBP_85_SQUARE},
    {"85_OCTAGON", LBP_85_OCTAGON},
    {"85_CIRCULAR", LBP_85_CIRCULAR},
    {"86_SQUARE", LBP_86_SQUARE},
    {"86_OCTAGON", LBP_86_OCTAGON},
    {"86_DIAMOND", LBP_86_DIAMOND},
    {"86_CIRCULAR", LBP_86_CIRCULAR},
    {"87_SQUARE", LBP_87_SQUARE},
    {"87_OCTAGON", LBP_87_OCTAGON},
    {"87_CIRCULAR", LBP_87_CIRCULAR},
    {"88_SQUARE", LBP_88_SQUARE},
    {"88_OCTAGON", LBP_88_OCTAGON},
    {"88_DIAMOND", LBP_88_DIAMOND},
    {"88_CIRCULAR", LBP_88_CIRCULAR},
    {"88_LINEAR_000", LBP_88_LINEAR_000},
    {"88_LINEAR_045", LBP_88_LINEAR_045},
    {"88_LINEAR_090", LBP_88_LINEAR_090},
    {"88_LINEAR_135", LBP_88_LINEAR_135},
    {"89_SQUARE", LBP_89_SQUARE},
    {"89_OCTAGON", LBP_89_OCTAGON},
    {"89_CIRCULAR", LBP_89_CIRCULAR},
    {"810_SQUARE", LBP_810_SQUARE},
    {"810_OCTAGON", LBP_810_OCTAGON},
    {"810_DIAMOND", LBP_810_DIAMOND},
    {"810_CIRCULAR", LBP_810_CIRCULAR},
    {"811_SQUARE", LBP_811_SQUARE},
    {"811_OCTAGON", LBP_811_OCTAGON},
    {"811_CIRCULAR", LBP_811_CIRCULAR},
    {"812_SQUARE", LBP_812_SQUARE},
    {"812_OCTAGON", LBP_812_OCTAGON},
    {"812_DIAMOND", LBP_812_DIAMOND},
    {"812_CIRCULAR", LBP_812_CIRCULAR},
    {"812_LINEAR_000", LBP_812_LINEAR_000},
    {"812_LINEAR_045", LBP_812_LINEAR_045},
    {"812_LINEAR_090", LBP_812_LINEAR_090},
    {"812_LINEAR_135", LBP_812_LINEAR_135},
    {"813_SQUARE", LBP_813_SQUARE},
    {"813_OCTAGON", LBP_813_OCTAGON},
    {"813_CIRCULAR", LBP_813_CIRCULAR},
    {"814_SQUARE", LBP_814_SQUARE},
    {"814_OCTAGON", LBP_814_OCTAGON},
    {"814_DIAMOND", LBP_814_DIAMOND},
    {"814_CIRCULAR", LBP_814_CIRCULAR},
    {"815_SQUARE", LBP_815_SQUARE},
    {"815_OCTAGON", LBP_815_OCTAGON},
    {"815_CIRCULAR", LBP_815_CIRCULAR},
    {"816_SQUARE", LBP_816_SQUARE},
    {"816_OCTAGON", LBP_816_OCTAGON},
    {"816_DIAMOND", LBP_816_DIAMOND},
    {"816_CIRCULAR", LBP_816_CIRCULAR},
    {"816_LINEAR_000", LBP_816_LINEAR_000},
    {"816_LINEAR_045", LBP_816_LINEAR_045},
    {"816_LINEAR_090", LBP_816_LINEAR_090},
    {"816_LINEAR_135", LBP_816_LINEAR_135},
    {"817_SQUARE", LBP_817_SQUARE},
    {"817_OCTAGON", LBP_817_OCTAGON},
    {"817_CIRCULAR", LBP_817_CIRCULAR},
    {"818_SQUARE", LBP_818_SQUARE},
    {"818_OCTAGON", LBP_818_OCTAGON},
    {"818_DIAMOND", LBP_818_DIAMOND},
    {"818_CIRCULAR", LBP_818_CIRCULAR},
    {"819_SQUARE", LBP_819_SQUARE},
    {"819_OCTAGON", LBP_819_OCTAGON},
    {"819_CIRCULAR", LBP_819_CIRCULAR},
    {"820_SQUARE", LBP_820_SQUARE},
    {"820_OCTAGON", LBP_820_OCTAGON},
    {"820_DIAMOND", LBP_820_DIAMOND},
    {"820_CIRCULAR", LBP_820_CIRCULAR},
    {"820_LINEAR_000", LBP_820_LINEAR_000},
    {"820_LINEAR_045", LBP_820_LINEAR_045},
    {"820_LINEAR_090", LBP_820_LINEAR_090},
    {"820_LINEAR_135", LBP_820_LINEAR_135},
    {"821_SQUARE", LBP_821_SQUARE},
    {"821_OCTAGON", LBP_821_OCTAGON},
    {"821_CIRCULAR", LBP_821_CIRCULAR},
    {"822_SQUARE", LBP_822_SQUARE},
    {"822_OCTAGON", LBP_822_OCTAGON},
    {"822_DIAMOND", LBP_822_DIAMOND},
    {"822_CIRCULAR", LBP_822_CIRCULAR},
    {"823_SQUARE", LBP_823_SQUARE},
    {"823_OCTAGON", LBP_823_OCTAGON},
    {"823_CIRCULAR", LBP_823_CIRCULAR},
    {"824_SQUARE", LBP_824_SQUARE},
    {"824_OCTAGON", LBP_824_OCTAGON},
    {"824_DIAMOND", LBP_824_DIAMOND},
    {"824_CIRCULAR", LBP_824_CIRCULAR},
    {"824_LINEAR_000", LBP_824_LINEAR_000},
    {"824_LINEAR_045", LBP_824_LINEAR_045},
    {"824_LINEAR_090", LBP_824_LINEAR_090},
    {"824_LINEAR_135", LBP_824_LINEAR_135},
};

void ComputeLBP(Image& destination, Image const& sourceImage, LBPOperator kind, LBPComparison comparison, double wrap)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "ComputeLBP - Invalid source image provided");
    RUNTIME_ASSERT_DESC(sourceImage.getChannelCount() == 1, "ComputeLBP - Single channel image required");
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    destination.recreate(source.getWidth(), source.getHeight(), Image::FORMAT_8U, 1);
    const int width = static_cast<int>(source.getWidth());
    const int height = static_cast<int>(source.getHeight());
    const int sourceStride = static_cast<int>(source.getStride());
    const int destinationStride = static_cast<int>(destination.getStride());
    unsigned char* out = Pixels<unsigned char>(destination);
    if (comparison != LBP_COMPARISON_LESS && comparison != LBP_COMPARISON_WRAP) return;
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
