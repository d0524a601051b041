// libFuzzer target: the watermark reader's JPEG decoder (coefficient rows,
// watermark rows, pixel rows) and the re-encoding of what it decodes.
#include "core/ByteBuffer.h"
#include "package/CoefficientImage.h"
#include "package/JpegDecoder.h"
#include "package/Watermark.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Keep frames small enough that a hostile header cannot make one run slow.
    static const bool limited = [] {
        jpgd3::set_max_pixel_count(uint64_t(1) << 20);
        return true;
    }();
    (void)limited;
    if (size > (1u << 20)) return 0;

    int width = 0, height = 0, comps = 0;
    jpgd3::get_dct_cooeffs_from_memory(data, static_cast<int>(size), &width, &height, &comps, 3, 0);

    const std::vector<uint8_t> bytes(data, data + size);
    try {
        jpgd3::get_watermark_from_memory(bytes, 3);
    } catch (const std::runtime_error&) {
        // not watermarked, or a header the reader refuses
    }

    jpgd3::jpeg_decoder_mem_stream stream(data, static_cast<uint32_t>(size));
    jpgd3::jpeg_decoder decoder(&stream);
    decoder.set_decode_mode(jpgd3::jpeg_decoder::kModeWatermark);
    decoder.set_read_watermark(false);
    if (decoder.begin_decoding() == 0) {
        const void* line = nullptr;
        uint32_t length = 0;
        while (decoder.decode(&line, &length) == 0) {}
    }

    try {
        Quelix::Watermark::EncodeJpg(boost::make_shared<Quelix::ByteVector>(bytes), 0,
                                     boost::make_shared<Quelix::ByteVector>(8, 0x5A));
    } catch (const std::exception&) {
        // every refusal is an exception with a code
    }
    return 0;
}
