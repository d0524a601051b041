// libFuzzer target: the watermark reader's JPEG decoder (coefficient rows,
// watermark rows, pixel rows) and the re-encoding of what it decodes. Every
// row and coefficient a call hands out is read.
//
// Input: an option byte, then the JPEG data. Option bits 0-1 pick the decoder
// mode (watermark rows, watermark bits only, coefficient rows by decode or by
// decode2), bit 2 whether the watermark bits are read, bit 3 the stamping of
// the image. Seeds: fuzz/make_corpus; dictionary: fuzz/jpeg_decoder.dict.
#include "core/ByteBuffer.h"
#include "package/CoefficientImage.h"
#include "package/JpegDecoder.h"
#include "package/Watermark.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

void touch(const void* data, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum += p[i];
    volatile unsigned sink = sum;
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Keep frames small enough that a hostile header cannot make one run slow.
    static const bool limited = [] {
        jpgd3::set_max_pixel_count(uint64_t(1) << 20);
        return true;
    }();
    (void)limited;
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t options = data[0];
    ++data;
    --size;

    int width = 0, height = 0, comps = 0;
    const jpgd3::coefficient_image_ptr coefficients =
        jpgd3::get_dct_cooeffs_from_memory(data, static_cast<int>(size), &width, &height, &comps, 3, 0);
    if (coefficients) touch(coefficients->data(), coefficients->size() * sizeof(coefficients->data()[0]));

    const std::vector<uint8_t> bytes(data, data + size);
    try {
        const std::string payload = jpgd3::get_watermark_from_memory(bytes, 3);
        touch(payload.data(), payload.size());
    } catch (const std::runtime_error&) {
        // not watermarked, or a header the reader refuses
    }

    jpgd3::jpeg_decoder_mem_stream stream(data, static_cast<uint32_t>(size));
    jpgd3::jpeg_decoder decoder(&stream);
    const int mode = options & 3;
    decoder.set_decode_mode(mode < 2 ? jpgd3::jpeg_decoder::kModeWatermark : jpgd3::jpeg_decoder::kModeCoefficients);
    decoder.set_watermark_only(mode == 1);
    decoder.set_read_watermark((options & 4) != 0);
    try {
        if (decoder.begin_decoding() == 0) {
            const void* line = nullptr;
            uint32_t length = 0;
            while ((mode == 3 ? decoder.decode2(&line, &length) : decoder.decode(&line, &length)) == 0)
                touch(line, length);
        }
    } catch (const std::runtime_error&) {
        // a watermark that does not read
    }

    if (options & 8) {
        try {
            const Quelix::ByteVectorPtr stamped = Quelix::Watermark::EncodeJpg(
                boost::make_shared<Quelix::ByteVector>(bytes), 0, boost::make_shared<Quelix::ByteVector>(8, 0x5A));
            touch(stamped->data(), stamped->size());
        } catch (const std::exception&) {
            // every refusal is an exception with a code
        }
    }
    return 0;
}
