#pragma once

// Small typed buffers and a typed call of the kernel selectors for the tests.

#include "image/gradient/GradientKernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace gradtest {

using ImageTemplates::GradientMode_Simple;
using ImageTemplates::GradientMode_Sobel;

// A row-major buffer of width x height pixels of `channels` elements, rows
// `strideBytes` apart (addressed, like the kernels, by whole elements).
template <typename T> struct Plane {
    int width, height, channels, strideBytes;
    std::vector<T> data;
    Plane(int w, int h, int ch = 1, int padBytes = 0)
        : width(w),
          height(h),
          channels(ch),
          strideBytes(w * ch * static_cast<int>(sizeof(T)) + padBytes),
          data(static_cast<size_t>(h) * step() + 1)
    {}
    int step() const { return strideBytes / static_cast<int>(sizeof(T)); }
    T& at(int x, int y, int c = 0) { return data[static_cast<size_t>(y) * step() + x * channels + c]; }
    T const& at(int x, int y, int c = 0) const { return data[static_cast<size_t>(y) * step() + x * channels + c]; }
    void fill(T v) { std::fill(data.begin(), data.end(), v); }
    // Rows listed top to bottom.
    static Plane rows(std::initializer_list<std::initializer_list<T>> r)
    {
        Plane p(static_cast<int>(r.begin()->size()), static_cast<int>(r.size()));
        int y = 0;
        for (auto const& row : r) {
            int x = 0;
            for (T v : row) p.at(x++, y) = v;
            ++y;
        }
        return p;
    }
};

// Runs the selector for the (source, destination, operator) triple, as the
// image library does: the 8-bit destination has its own selector family.
template <typename Mode, typename S, typename D>
void runGradient(Plane<D>& dst, Plane<S> const& src, GradientResultType result, double const* scale = nullptr,
                 double const* offset = nullptr, unsigned int levels = 8)
{
    using namespace ImageTemplates::Gradient_Details;
    if constexpr (std::is_same<D, unsigned char>::value)
        Gradient<S, Mode>(dst.data.data(), src.data.data(), src.width, src.height, dst.channels, src.strideBytes,
                          dst.strideBytes, scale, offset, Mode(), result, levels);
    else
        Gradient<S, D, Mode>(dst.data.data(), src.data.data(), src.width, src.height, dst.channels, src.strideBytes,
                             dst.strideBytes, scale, offset, Mode(), result, levels);
}

// The value the kernel writes at the centre of a 3 x 3 source.
template <typename D, typename Mode = GradientMode_Simple, typename S>
D centre(Plane<S> const& src, GradientResultType r, double const* scale = nullptr, double const* offset = nullptr)
{
    Plane<D> dst(3, 3);
    runGradient<Mode>(dst, src, r, scale, offset);
    return dst.at(1, 1);
}

// Bitwise equality, so that NaN equals NaN and -0 differs from +0.
template <typename T> bool sameBits(T a, T b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

template <typename T> std::string typeName();
template <> inline std::string typeName<unsigned char>() { return "8U"; }
template <> inline std::string typeName<short>() { return "16S"; }
template <> inline std::string typeName<unsigned short>() { return "16U"; }
template <> inline std::string typeName<int>() { return "32S"; }
template <> inline std::string typeName<float>() { return "32F"; }
template <> inline std::string typeName<double>() { return "64F"; }

constexpr double kPi = 3.141592653589793;
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace gradtest
