// Typed numeric feature vector: the output of every analyzer and data transformer
// of a classifier chain (histograms, subspace projections, class confidences).
#pragma once

#include "core/IObject.h"

#include <cstdint>

struct EnumeratedAttribute;

class Data : public ICloneable {
public:
    // The low byte is the element width in bits; 0x80000000 marks signed integers,
    // 0x40000000 floating point. Not the codes of Image::Format (32 is 32U here).
    enum Format : uint32_t {
        FORMAT_INVALID = 0,
        FORMAT_8U = 8,
        FORMAT_16U = 16,
        FORMAT_32U = 32,
        FORMAT_8S = 0x80000008u,
        FORMAT_16S = 0x80000010u,
        FORMAT_32S = 0x80000020u,
        FORMAT_32F = 0x40000020u,
        FORMAT_64F = 0x40000040u,
    };

    static Data* create();
    void destroy() override;
    Data* clone() const override;
    ~Data() override;

    Data() = default;
    Data(const Data&) = delete;
    // Recreates this vector with other's count and format and copies its bytes.
    Data& operator=(const Data& other);

    // Keeps the storage (and its contents) when count and format are unchanged;
    // otherwise frees it and, for an element format, allocates count elements.
    void recreate(uint32_t count, Format format);
    // Frees the storage; count and format stay.
    void release();

    uint32_t getSize() const { return count_; }
    Format getFormat() const { return format_; }
    uint32_t getPhysicalSize() const { return byteSize_; }
    bool isValid() const { return buffer_ != nullptr; }
    void* getBuffer() { return buffer_; }
    const void* getBuffer() const { return buffer_; }

    // Width in bytes of one element; fails for codes that are not element formats.
    static uint32_t sizeOfFormat(Format format);
    static bool isFormatValid(Format format);

private:
    void* buffer_ = nullptr;
    uint32_t count_ = 0;
    uint32_t byteSize_ = 0;
    Format format_ = FORMAT_INVALID;
};

const char* DataFormat2String(Data::Format format);

// Configuration words of the format codes ("FORMAT_32F" ...), in table order.
extern const EnumeratedAttribute DataFormatAttributeValues[9];

namespace DataTemplates {
typedef Data::Format Format;

template <class T> struct FormatOf;
template <> struct FormatOf<unsigned char> {
    static const Format value = Data::FORMAT_8U;
};
template <> struct FormatOf<unsigned short> {
    static const Format value = Data::FORMAT_16U;
};
template <> struct FormatOf<unsigned int> {
    static const Format value = Data::FORMAT_32U;
};
template <> struct FormatOf<char> {
    static const Format value = Data::FORMAT_8S;
};
template <> struct FormatOf<signed char> {
    static const Format value = Data::FORMAT_8S;
};
template <> struct FormatOf<short> {
    static const Format value = Data::FORMAT_16S;
};
template <> struct FormatOf<int> {
    static const Format value = Data::FORMAT_32S;
};
template <> struct FormatOf<float> {
    static const Format value = Data::FORMAT_32F;
};
template <> struct FormatOf<double> {
    static const Format value = Data::FORMAT_64F;
};

// The buffer as T*, or null when the format is not T's: a vector is never read
// as another element type.
template <class T> inline T* getData(void* buffer, Format format)
{
    return format == FormatOf<T>::value ? static_cast<T*>(buffer) : nullptr;
}
template <class T> inline const T* getData(const void* buffer, Format format)
{
    return format == FormatOf<T>::value ? static_cast<const T*>(buffer) : nullptr;
}
template <> inline void* getData<void>(void* buffer, Format) { return buffer; }
template <> inline const void* getData<void>(const void* buffer, Format) { return buffer; }

inline void* getDataVoid(void* buffer) { return buffer; }
inline const void* getDataVoid(const void* buffer) { return buffer; }
inline signed char* getData8S(void* b, Format f) { return getData<signed char>(b, f); }
inline unsigned char* getData8U(void* b, Format f) { return getData<unsigned char>(b, f); }
inline short* getData16S(void* b, Format f) { return getData<short>(b, f); }
inline unsigned short* getData16U(void* b, Format f) { return getData<unsigned short>(b, f); }
inline int* getData32S(void* b, Format f) { return getData<int>(b, f); }
inline unsigned int* getData32U(void* b, Format f) { return getData<unsigned int>(b, f); }
inline float* getData32F(void* b, Format f) { return getData<float>(b, f); }
inline double* getData64F(void* b, Format f) { return getData<double>(b, f); }

template <class T> inline void recreate(Data& data, uint32_t count) { data.recreate(count, FormatOf<T>::value); }

// Typed view of a whole vector: getData<T>(v.getBuffer(), v.getFormat()).
template <class T> inline T* getData(Data& data) { return getData<T>(data.getBuffer(), data.getFormat()); }
template <class T> inline const T* getData(const Data& data) { return getData<T>(data.getBuffer(), data.getFormat()); }
}  // namespace DataTemplates
