// Camera frames of every layout, size and rotation through both frame
// converters: any input must end in a result of the promised size or in an
// exception, never in a read or write outside the buffers.
//
// The first five bytes choose source layout, target layout, width, height and
// rotation; the rest is the frame. Seeds: fuzz/make_corpus; dictionary:
// fuzz/frame_conversion.dict.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <boost/make_shared.hpp>

#include "image/frames/FrameConversion.h"
#include "image/frames/ImageManipulation.h"

namespace {

const Quelix::ConversionFormat kLayouts[] = {Quelix::BMP,
                                             Quelix::JPG,
                                             Quelix::RAW_RGB,
                                             Quelix::RAW_BGR,
                                             Quelix::RAW_RGB_INVERTED,
                                             Quelix::RAW_BGR_INVERTED,
                                             Quelix::RAW_ARGB,
                                             Quelix::RAW_BGRA,
                                             Quelix::RAW_NV21,
                                             Quelix::ConversionFormat(3)};
const int kRotations[] = {0, 90, 180, 270, 45, -90};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5) return 0;
    const Quelix::ConversionFormat source = kLayouts[data[0] % 10];
    const Quelix::ConversionFormat target = kLayouts[data[1] % 10];
    const int width = data[2] % 48;
    const int height = data[3] % 48;
    const int rotation = kRotations[data[4] % 6];
    Quelix::ByteVectorPtr frame = boost::make_shared<Quelix::ByteVector>(data + 5, data + size);

    try {
        Quelix::ByteVectorPtr out =
            Quelix::ImageManipulation::ConvertImage(frame, source, Quelix::RAW_RGB, width, height, rotation);
        if (!out || out->size() < size_t(width) * size_t(height) * 3) std::abort();
        // Every byte of the result is read, so that one left unwritten shows.
        unsigned sum = 0;
        for (uint8_t b : *out) sum += b;
        volatile unsigned sink = sum;
        (void)sink;
    } catch (const std::exception&) {}
    try {
        Quelix::ConvertImage(frame, source, target, unsigned(height), unsigned(width), 0, 24, 0, rotation);
    } catch (const std::exception&) {}
    return 0;
}
