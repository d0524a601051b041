// Typed access to the pixel buffer of an OpenCV image.
//
// Each accessor takes the format the caller states (in practice the image's own
// getFormat()) and returns the start of the whole buffer as a pointer to the
// element type when the stated format is that type's code, else null. The
// region of interest is not applied. A null image gives null.
#pragma once

#include "image/Image.h"

namespace ImageGetData {

typedef Image::Format Format;

void* getDataVoid(IplImage* image);
const void* getDataVoid(const IplImage* image);

template <class T> struct FormatOf;
template <> struct FormatOf<unsigned char> {
    static constexpr Format value = Image::FORMAT_8U;
};
template <> struct FormatOf<unsigned short> {
    static constexpr Format value = Image::FORMAT_16U;
};
template <> struct FormatOf<short> {
    static constexpr Format value = Image::FORMAT_16S;
};
template <> struct FormatOf<int> {
    static constexpr Format value = Image::FORMAT_32S;
};
template <> struct FormatOf<float> {
    static constexpr Format value = Image::FORMAT_32F;
};
template <> struct FormatOf<double> {
    static constexpr Format value = Image::FORMAT_64F;
};

template <class T> inline T* getData(Format format, IplImage* image)
{
    return format == FormatOf<T>::value ? static_cast<T*>(getDataVoid(image)) : nullptr;
}
template <class T> inline const T* getData(Format format, const IplImage* image)
{
    return format == FormatOf<T>::value ? static_cast<const T*>(getDataVoid(image)) : nullptr;
}
// The untyped form ignores the format.
template <> inline void* getData<void>(Format, IplImage* image) { return getDataVoid(image); }
template <> inline const void* getData<void>(Format, const IplImage* image) { return getDataVoid(image); }

inline unsigned char* getData8U(Format f, IplImage* i) { return getData<unsigned char>(f, i); }
inline const unsigned char* getData8U(Format f, const IplImage* i) { return getData<unsigned char>(f, i); }
inline unsigned short* getData16U(Format f, IplImage* i) { return getData<unsigned short>(f, i); }
inline const unsigned short* getData16U(Format f, const IplImage* i) { return getData<unsigned short>(f, i); }
inline short* getData16S(Format f, IplImage* i) { return getData<short>(f, i); }
inline const short* getData16S(Format f, const IplImage* i) { return getData<short>(f, i); }
inline int* getData32S(Format f, IplImage* i) { return getData<int>(f, i); }
inline const int* getData32S(Format f, const IplImage* i) { return getData<int>(f, i); }
inline float* getData32F(Format f, IplImage* i) { return getData<float>(f, i); }
inline const float* getData32F(Format f, const IplImage* i) { return getData<float>(f, i); }
inline double* getData64F(Format f, IplImage* i) { return getData<double>(f, i); }
inline const double* getData64F(Format f, const IplImage* i) { return getData<double>(f, i); }

}  // namespace ImageGetData
