// Local binary patterns: for every pixel of a one-channel image, eight neighbours
// chosen by an LBPOperator kind are compared with the centre; neighbour k sets
// bit k of the 8-bit code.
#pragma once

#include "image/Image.h"

#include <cstddef>
#include <functional>
#include <type_traits>

// The 105 neighbourhood kinds: eight neighbours at radius R (1 to 24) on a
// square, diamond, octagon or circle, or on a line through the centre. In
// configuration each kind is named "8", R, "_" and the shape ("83_OCTAGON").
enum LBPOperator : int {
    LBP_81_SQUARE = 0,
    LBP_82_SQUARE = 1,
    LBP_82_DIAMOND = 2,
    LBP_82_OCTAGON = 3,
    LBP_83_SQUARE = 4,
    LBP_83_CIRCULAR = 5,
    LBP_83_OCTAGON = 6,
    LBP_84_SQUARE = 7,
    LBP_84_OCTAGON = 8,
    LBP_84_DIAMOND = 9,
    LBP_84_CIRCULAR = 10,
    LBP_84_LINEAR_000 = 11,
    LBP_84_LINEAR_045 = 12,
    LBP_84_LINEAR_090 = 13,
    LBP_84_LINEAR_135 = 14,
    LBP_85_SQUARE = 15,
    LBP_85_OCTAGON = 16,
    LBP_85_CIRCULAR = 17,
    LBP_86_SQUARE = 18,
    LBP_86_OCTAGON = 19,
    LBP_86_DIAMOND = 20,
    LBP_86_CIRCULAR = 21,
    LBP_87_SQUARE = 22,
    LBP_87_OCTAGON = 23,
    LBP_87_CIRCULAR = 24,
    LBP_88_SQUARE = 25,
    LBP_88_OCTAGON = 26,
    LBP_88_DIAMOND = 27,
    LBP_88_CIRCULAR = 28,
    LBP_88_LINEAR_000 = 29,
    LBP_88_LINEAR_045 = 30,
    LBP_88_LINEAR_090 = 31,
    LBP_88_LINEAR_135 = 32,
    LBP_89_SQUARE = 33,
    LBP_89_OCTAGON = 34,
    LBP_89_CIRCULAR = 35,
    LBP_810_SQUARE = 36,
    LBP_810_OCTAGON = 37,
    LBP_810_DIAMOND = 38,
    LBP_810_CIRCULAR = 39,
    LBP_811_SQUARE = 40,
    LBP_811_OCTAGON = 41,
    LBP_811_CIRCULAR = 42,
    LBP_812_SQUARE = 43,
    LBP_812_OCTAGON = 44,
    LBP_812_DIAMOND = 45,
    LBP_812_CIRCULAR = 46,
    LBP_812_LINEAR_000 = 47,
    LBP_812_LINEAR_045 = 48,
    LBP_812_LINEAR_090 = 49,
    LBP_812_LINEAR_135 = 50,
    LBP_813_SQUARE = 51,
    LBP_813_OCTAGON = 52,
    LBP_813_CIRCULAR = 53,
    LBP_814_SQUARE = 54,
    LBP_814_OCTAGON = 55,
    LBP_814_DIAMOND = 56,
    LBP_814_CIRCULAR = 57,
    LBP_815_SQUARE = 58,
    LBP_815_OCTAGON = 59,
    LBP_815_CIRCULAR = 60,
    LBP_816_SQUARE = 61,
    LBP_816_OCTAGON = 62,
    LBP_816_DIAMOND = 63,
    LBP_816_CIRCULAR = 64,
    LBP_816_LINEAR_000 = 65,
    LBP_816_LINEAR_045 = 66,
    LBP_816_LINEAR_090 = 67,
    LBP_816_LINEAR_135 = 68,
    LBP_817_SQUARE = 69,
    LBP_817_OCTAGON = 70,
    LBP_817_CIRCULAR = 71,
    LBP_818_SQUARE = 72,
    LBP_818_OCTAGON = 73,
    LBP_818_DIAMOND = 74,
    LBP_818_CIRCULAR = 75,
    LBP_819_SQUARE = 76,
    LBP_819_OCTAGON = 77,
    LBP_819_CIRCULAR = 78,
    LBP_820_SQUARE = 79,
    LBP_820_OCTAGON = 80,
    LBP_820_DIAMOND = 81,
    LBP_820_CIRCULAR = 82,
    LBP_820_LINEAR_000 = 83,
    LBP_820_LINEAR_045 = 84,
    LBP_820_LINEAR_090 = 85,
    LBP_820_LINEAR_135 = 86,
    LBP_821_SQUARE = 87,
    LBP_821_OCTAGON = 88,
    LBP_821_CIRCULAR = 89,
    LBP_822_SQUARE = 90,
    LBP_822_OCTAGON = 91,
    LBP_822_DIAMOND = 92,
    LBP_822_CIRCULAR = 93,
    LBP_823_SQUARE = 94,
    LBP_823_OCTAGON = 95,
    LBP_823_CIRCULAR = 96,
    LBP_824_SQUARE = 97,
    LBP_824_OCTAGON = 98,
    LBP_824_DIAMOND = 99,
    LBP_824_CIRCULAR = 100,
    LBP_824_LINEAR_000 = 101,
    LBP_824_LINEAR_045 = 102,
    LBP_824_LINEAR_090 = 103,
    LBP_824_LINEAR_135 = 104,
};

// 0 `less`: bit k is set when the centre is below neighbour k. 1 `wrap`: cyclic
// order for images that hold angles (see wrapping_comp).
enum LBPComparison : int {
    LBP_COMPARISON_LESS = 0,
    LBP_COMPARISON_WRAP = 1,
};

// Offset k (dy * stride + dx, in elements) of neighbour k for a row stride of
// `stride` elements, and the kind's border (its radius). A kind above 104 is a
// broken caller contract.
void SelectLBPKind(LBPOperator kind, int stride, int* offsets, int& border);

// The code image (FORMAT_8U, one channel, the source's size) of a one-channel
// source of any of the six formats; a frame of the kind's radius holds 0.
// `wrap` is the wrap value W of the `wrap` comparison. Any other comparison
// value leaves the reshaped destination unwritten.
void ComputeLBP(Image& destination, Image const& source, LBPOperator kind, LBPComparison comparison, double wrap);

namespace ImageTemplates {

// Cyclic comparison for a wrap value W: with d = centre - neighbour, the bit is
// set when d < h for d > 0 and d < m otherwise (h = W / 2, m = -h in the pixel
// type). Integer pixels compare in int, float in float, double in double.
template <class T> struct wrapping_comp {
    T h;
    T m;
    explicit wrapping_comp(double wrap);
    bool operator()(T centre, T neighbour) const
    {
        typedef decltype(T() - T()) D;
        D d;
        if constexpr (std::is_same<T, int>::value)  // 32-bit integers subtract with wrap-around
            d = static_cast<D>(static_cast<unsigned int>(centre) - static_cast<unsigned int>(neighbour));
        else
            d = static_cast<D>(centre - neighbour);
        return d > D(0) ? d < static_cast<D>(h) : d < static_cast<D>(m);
    }
};

// Codes of one buffer; `source` may be null (then nothing happens). Strides are
// in bytes.
template <class T, class Compare>
void ComputeLBP(unsigned char* destination, const T* source, int width, int height, int sourceStride,
                int destinationStride, LBPOperator kind, Compare compare);

// Folds an 8-bit LBP code into one of 59 classes: the 58 uniform codes (at most
// two 0/1 transitions around the circle) take classes 0-28 and 30-58 in
// ascending code order, every other code takes class 29. Models depend on this
// order.
extern const unsigned char LBPTable[256];

}  // namespace ImageTemplates
