// Private helpers of the image operations: typed dispatch on the pixel format,
// row addressing and the element conversion rules. Not part of the interface.
#pragma once

#include "image/ImageGetData.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ImageDetail {

template <class T> struct Tag {
    typedef T type;
};

// Calls fn(Tag<T>()) for the element type T of `format`; false when the format is
// none of the six.
template <class Fn> bool DispatchFormat(Image::Format format, Fn&& fn)
{
    switch (format) {
    case Image::FORMAT_8U: fn(Tag<unsigned char>()); return true;
    case Image::FORMAT_16U: fn(Tag<unsigned short>()); return true;
    case Image::FORMAT_16S: fn(Tag<short>()); return true;
    case Image::FORMAT_32S: fn(Tag<int>()); return true;
    case Image::FORMAT_32F: fn(Tag<float>()); return true;
    case Image::FORMAT_64F: fn(Tag<double>()); return true;
    }
    return false;
}

template <class T> inline T* Pixels(Image& image)
{
    return ImageGetData::getData<T>(image.getFormat(), image.getIplImage());
}
template <class T> inline const T* Pixels(const Image& image)
{
    return ImageGetData::getData<T>(image.getFormat(), image.getIplImage());
}

// Start of row y of a buffer whose rows are `stride` bytes apart.
template <class T> inline T* Row(T* base, std::ptrdiff_t stride, std::ptrdiff_t y)
{
    typedef typename std::conditional<std::is_const<T>::value, const char, char>::type Byte;
    return reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) + y * stride);
}

// Truncation toward zero into a signed 32-bit integer; values beyond the range
// give its nearest bound and NaN gives 0.
inline std::int32_t TruncToInt32(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}

// Plain numeric conversion of one element: integer narrowing keeps the low-order
// bits, floating point goes to integer by truncation toward zero (through a signed
// 32-bit integer), integers go to float by rounding to nearest.
template <class D, class S> inline D ConvertElement(S v)
{
    if constexpr (std::is_integral<D>::value && std::is_floating_point<S>::value) {
        return static_cast<D>(static_cast<std::uint32_t>(TruncToInt32(static_cast<double>(v))));
    } else if constexpr (std::is_integral<D>::value) {
        return static_cast<D>(static_cast<std::uint32_t>(v));
    } else {
        return static_cast<D>(v);
    }
}

// The source of an operation, or a private copy of it when the caller passed the
// destination itself, so that reshaping the destination never frees the pixels
// still to be read.
class UnaliasedSource {
public:
    UnaliasedSource(const Image& destination, const Image& source)
        : copy_(&destination == &source ? source.clone() : nullptr), source_(copy_ ? *copy_ : source)
    {}
    ~UnaliasedSource()
    {
        if (copy_) copy_->destroy();
    }
    UnaliasedSource(const UnaliasedSource&) = delete;
    UnaliasedSource& operator=(const UnaliasedSource&) = delete;
    const Image& get() const { return source_; }

private:
    Image* copy_;
    const Image& source_;
};

}  // namespace ImageDetail
