#pragma once

// Enumerations shared by the gradient kernels, the image library's gradient
// operations and the configuration readers above them. The enumerator names of
// GradientType are the words configuration uses. Each enumeration has a fixed
// 32-bit underlying type, so any value a caller or configuration passes is
// representable and can be refused.

enum GradientType : int {
    simple = 0,      // central differences
    sobel = 1,       // 3 x 3 Sobel operator
    simple_045 = 2,  // the kinds below are named by configuration but not computed
    simple_045_second = 3,
    simple_027 = 4,
    simple_027_second = 5,
    simple_333 = 6,
    simple_333_second = 7
};

enum GradientResultType : int {
    GRADIENT_HORIZONTAL = 0,      // gx
    GRADIENT_VERTICAL = 1,        // gy
    GRADIENT_MAGNITUDE = 2,       // sqrt(factor * (gx^2 + gy^2))
    GRADIENT_PHASE = 3,           // atan2(gy, gx)
    GRADIENT_POLAR_QUANTIZED = 4  // two channels: orientation level, non-zero-gradient flag
};

enum HistogramNormalizationType : int {
    NO_NORMALIZATION = 0,
    NORMALIZATION_HISTOGRAM = 1,  // divide by the total of the votes
    NORMALIZATION_AREA = 2        // divide by the region's pixel count
};
