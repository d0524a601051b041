/*
 * Implements the typed vector: a malloc'd buffer described by an element count, a format code and
 * a byte size. recreate is the only method that allocates. operator= and clone build on it, and
 * release frees the storage while leaving count and format in place. DataFormat2String and the
 * enumeration table map format codes to the configuration words.
 */
#include "features/Data.h"

#include "core/XMLIterator.h"

#include <cstdlib>
#include <cstring>
#include <new>

Data* Data::create() { return new Data(); }
void Data::destroy() { delete this; }
Data::~Data() { std::free(buffer_); }

Data* Data::clone() const
{
    Data* copy = Data::create();
    // A source without storage yields a fresh default vector; its count and format are not copied.
    if (buffer_) {
        try {
            *copy = *this;
        } catch (...) {
            copy->destroy();
            throw;
        }
    }
    return copy;
}

Data& Data::operator=(const Data& other)
{
    if (this == &other) return *this;
    recreate(other.count_, other.format_);
    // recreate may keep this vector's old buffer when count and format already match, and the
    // memcpy then overwrites it. When other's format is not an element format, no buffer exists
    // and nothing is copied.
    if (other.buffer_ && buffer_) std::memcpy(buffer_, other.buffer_, byteSize_);
    return *this;
}

bool Data::isFormatValid(Format format)
{
    switch (format) {
    case FORMAT_8U:
    case FORMAT_16U:
    case FORMAT_32U:
    case FORMAT_8S:
    case FORMAT_16S:
    case FORMAT_32S:
    case FORMAT_32F:
    case FORMAT_64F: return true;
    default: return false;
    }
}

uint32_t Data::sizeOfFormat(Format format)
{
    RUNTIME_ASSERT_DESC(isFormatValid(format), "Data::sizeOfFormat - invalid format provided");
    // The low byte holds the width in bits, so FORMAT_16S (0x80000010) gives 16 / 8 = 2 bytes, and
    // FORMAT_64F gives 8.
    return (format & 0xFFu) / 8u;
}

void Data::recreate(uint32_t count, Format format)
{
    // The storage is reused only if it exists; an unallocated vector with a matching count and
    // format is still allocated.
    if (buffer_ && count == count_ && format == format_) return;
    release();
    count_ = count;
    format_ = format;
    // For a code that is not an element format, count and format are recorded but no buffer is
    // made, so isValid() stays false.
    if (!isFormatValid(format)) return;
    uint64_t bytes = uint64_t(count) * sizeOfFormat(format);
    // byteSize_ is 32-bit, so for example 2^30 doubles, which need 8 GiB, throw here instead of
    // being truncated.
    if (bytes > 0xFFFFFFFFull) throw std::bad_alloc();
    // One byte at least, so that a vector of no elements still holds storage.
    buffer_ = std::malloc(bytes ? size_t(bytes) : 1u);
    if (!buffer_) throw std::bad_alloc();
    // An empty vector reports 0 bytes even though one byte was allocated.
    byteSize_ = uint32_t(bytes);
}

void Data::release()
{
    std::free(buffer_);
    buffer_ = nullptr;
    byteSize_ = 0;
}

const char* DataFormat2String(Data::Format format)
{
    switch (format) {
    case Data::FORMAT_INVALID: return "FORMAT_INVALID";
    case Data::FORMAT_8U: return "FORMAT_8U";
    case Data::FORMAT_16U: return "FORMAT_16U";
    case Data::FORMAT_32U: return "FORMAT_32U";
    case Data::FORMAT_8S: return "FORMAT_8S";
    case Data::FORMAT_16S: return "FORMAT_16S";
    case Data::FORMAT_32S: return "FORMAT_32S";
    case Data::FORMAT_32F: return "FORMAT_32F";
    case Data::FORMAT_64F: return "FORMAT_64F";
    }
    RUNTIME_ASSERT_DESC(false, "DataFormat2String - invalid format");
}

// Nine entries, the count passed together with this table to
// internal_getOptionalEnumerationAttribute when transformers are configured.
const EnumeratedAttribute DataFormatAttributeValues[9] = {
    {"FORMAT_INVALID", int(Data::FORMAT_INVALID)}, {"FORMAT_8S", int(Data::FORMAT_8S)},
    {"FORMAT_8U", int(Data::FORMAT_8U)},           {"FORMAT_16S", int(Data::FORMAT_16S)},
    {"FORMAT_16U", int(Data::FORMAT_16U)},         {"FORMAT_32S", int(Data::FORMAT_32S)},
    {"FORMAT_32U", int(Data::FORMAT_32U)},         {"FORMAT_32F", int(Data::FORMAT_32F)},
    {"FORMAT_64F", int(Data::FORMAT_64F)},
};
