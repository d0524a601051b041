/*
 * Decodes a JPEG stream into one of two results: a packed array of quantised DCT coefficients, or
 * the bytes of a watermark embedded in the coefficients. Each entry point drives a heap-allocated
 * jpeg_decoder. For the coefficient path, the decoder is put in coefficient mode and
 * begin_decoding decodes every scan; read_coefficient_image then pulls padded rows through decode2
 * and keeps three of the four values per position. For the watermark path, read_watermark pulls
 * rows through decode, optionally stopping early, and packs the payload bits after the header into
 * bytes. The memory and file variants only build a stream and forward; width, height and component
 * count are written before decoding starts, so they are set even when decoding later fails.
 */
#include "package/CoefficientImage.h"

#include "package/WatermarkLayout.h"

#include <memory>
#include <new>

namespace jpgd3 {

namespace {

// req_comps is only checked here and never shapes the output: coefficient positions always hold
// three values.
bool valid_request(int req_comps) { return req_comps == 1 || req_comps == 3 || req_comps == 4; }

// Only 4:4:4 (YH1V1) and 4:2:0 (YH2V2) frames have row readers; decode and decode2 return -1 for
// every other scan type.
bool produces_rows(const jpeg_decoder& d) { return d.get_scan_type() == JPGD_YH1V1 || d.get_scan_type() == JPGD_YH2V2; }

}  // namespace

coefficient_image_ptr decompress_jpeg_image_from_stream2(jpeg_decoder_stream* stream, int* width, int* height,
                                                         int* actual_comps, int req_comps, uint32_t flags,
                                                         int* padded_width, int* padded_height)
{
    // A null actual_comps fails before anything else; after this, every early failure leaves it at
    // 0.
    if (!actual_comps) return nullptr;
    *actual_comps = 0;
    if (!stream || !width || !height || !valid_request(req_comps)) return nullptr;
    // The decoder holds some 57 KB of tables: on the heap, not on a caller's stack.
    const std::unique_ptr<jpeg_decoder> held(new (std::nothrow) jpeg_decoder(stream, flags));
    // A nothrow new yields null instead of throwing when the allocation fails.
    if (!held) return nullptr;
    jpeg_decoder& decoder = *held;
    // The constructor catches its own parse failures (SOI, tables, SOF) and records them in the
    // error code, so success has to be checked here rather than by catching.
    if (decoder.get_error_code() != JPGD_SUCCESS) return nullptr;
    // The mode must be set before begin_decoding: init_frame reads it to decide whether the chroma
    // coefficients are kept, and begin_decoding uses it to count padded rather than image lines.
    decoder.set_decode_mode(jpeg_decoder::kModeCoefficients);
    *width = decoder.get_width();
    *height = decoder.get_height();
    *actual_comps = decoder.get_num_components();
    // All scans are entropy-decoded into per-component block buffers here; the rows read
    // afterwards only rearrange memory.
    if (decoder.begin_decoding() != 0) return nullptr;
    coefficient_image_ptr image = read_coefficient_image(decoder);
    // The padded sizes are reported only when an image came back; on failure the pointees are left
    // untouched.
    if (image && padded_width) *padded_width = decoder.get_padded_width();
    if (image && padded_height) *padded_height = decoder.get_padded_height();
    return image;
}

coefficient_image_ptr read_coefficient_image(jpeg_decoder& decoder)
{
    // Rejects decoders that have not begun decoding, decoders in watermark mode, and frames
    // without a row reader.
    if (!decoder.is_ready() || decoder.get_decode_mode() == jpeg_decoder::kModeWatermark || !produces_rows(decoder))
        return nullptr;
    const int pw = decoder.get_padded_width(), ph = decoder.get_padded_height();
    coefficient_image_ptr image;
    try {
        // Three int16 values per padded position, zero-filled. For example, a 100x100 4:2:0 frame
        // pads to 112x112, which gives 37,632 values. An allocation failure becomes a null result.
        image = std::make_shared<std::vector<int16_t>>(static_cast<size_t>(pw) * ph * 3, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    int16_t* out = image->data();
    for (int y = 0; y < ph; ++y) {
        const void* line = nullptr;
        uint32_t length = 0;
        // Each decode2 call yields one padded row of pw positions with four int16 values each. Any
        // non-zero status fails the whole image, because exactly ph rows are expected.
        if (decoder.decode2(&line, &length) != 0) return nullptr;
        const int16_t* in = static_cast<const int16_t*>(line);
        // The fourth value of each input position (a constant 255) is dropped, so the input
        // advances by 4 and the output by 3.
        for (int x = 0; x < pw; ++x, in += 4, out += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
    return image;
}

coefficient_image_ptr get_dct_cooeffs_from_memory(const uint8_t* data, int size, int* width, int* height,
                                                  int* actual_comps, int req_comps, uint32_t flags, int* padded_width,
                                                  int* padded_height)
{
    // A negative size cannot become the stream's uint32 length, so it is refused up front, with
    // actual_comps zeroed as on other failures.
    if (size < 0) {
        if (actual_comps) *actual_comps = 0;
        return nullptr;
    }
    jpeg_decoder_mem_stream stream(data, static_cast<uint32_t>(size));
    return decompress_jpeg_image_from_stream2(&stream, width, height, actual_comps, req_comps, flags, padded_width,
                                              padded_height);
}

coefficient_image_ptr decompress_jpeg_image_from_file2(const char* path, int* width, int* height, int* actual_comps,
                                                       int req_comps, uint32_t flags)
{
    jpeg_decoder_file_stream stream;
    // A null or unopenable path returns null without writing any of the output pointers.
    if (!path || !stream.open(path)) return nullptr;
    return decompress_jpeg_image_from_stream2(&stream, width, height, actual_comps, req_comps, flags);
}

namespace {

// stop_after_watermark lets the decoder end entropy decoding after the last MCU that carries a
// payload bit. It only takes effect for interleaved three-component sequential scans.
bool read_watermark(jpeg_decoder_stream* stream, int* width, int* height, int* actual_comps, int req_comps,
                    std::string& payload, bool stop_after_watermark)
{
    if (!actual_comps) return false;
    *actual_comps = 0;
    if (!stream || !width || !height || !valid_request(req_comps)) return false;
    const std::unique_ptr<jpeg_decoder> held(new (std::nothrow) jpeg_decoder(stream));
    if (!held) return false;
    jpeg_decoder& decoder = *held;
    if (decoder.get_error_code() != JPGD_SUCCESS) return false;
    decoder.set_decode_mode(jpeg_decoder::kModeWatermark);
    // In watermark-only mode no IDCT or colour conversion runs and decode returns no line. For
    // sequential frames, only luma coefficients are kept.
    decoder.set_watermark_only(true);
    decoder.set_stop_after_watermark(stop_after_watermark);
    *width = decoder.get_width();
    *height = decoder.get_height();
    *actual_comps = decoder.get_num_components();
    if (decoder.begin_decoding() != 0) return false;
    if (!produces_rows(decoder)) return true;  // grey, 4:2:2 and 4:4:0 frames carry no bits
    for (;;) {
        // After a stop behind the mark, the rows past it are neither decoded nor read.
        const int64_t decoded = decoder.mcus_decoded_before_stop();
        // mcus_decoded_before_stop is negative unless scanning stopped early; in that case the
        // loop ends once total_counter reaches it.
        if (decoded >= 0 && decoder.total_counter() >= decoded) break;
        // Every new MCU row read here feeds one bit per MCU to the decoder. The std::runtime_error
        // thrown for a bad signature or length is not caught here and reaches the caller.
        const int status = decoder.decode(nullptr, nullptr);
        if (status == 1) break;
        if (status != 0) return false;  // a decode error loses the payload
    }
    const int64_t length = decoder.watermark_length();
    // A length below one appends nothing and still counts as success.
    if (length < 1) return true;
    const std::string& bits = decoder.payload_bits();
    // Byte j is built from payload bits header+8j through header+8j+7, most significant first; for
    // example, the bits 01000001 give 65.
    for (int64_t j = 0; j < length; ++j) {
        unsigned value = 0;
        for (int k = 0; k < 8; ++k)
            value = (value << 1) | (bits[static_cast<size_t>(Quelix::kWatermarkHeaderBits + 8 * j + k)] == '1');
        payload.push_back(static_cast<char>(value));
    }
    return true;
}

}  // namespace

bool decompress_jpeg_image_from_stream(jpeg_decoder_stream* stream, int* width, int* height, int* actual_comps,
                                       int req_comps, std::string& payload)
{
    return read_watermark(stream, width, height, actual_comps, req_comps, payload, false);
}

std::string read_back_watermark(const std::vector<uint8_t>& image)
{
    std::string payload;
    // The memory stream takes a 32-bit size, so a larger buffer yields an empty payload.
    if (image.size() > 0xFFFFFFFFu) return payload;
    jpeg_decoder_mem_stream stream(image.data(), static_cast<uint32_t>(image.size()));
    int width = 0, height = 0, comps = 0;
    // The value 3 only satisfies the request check. The result is ignored: bytes are appended only
    // after a full read, so a decode failure leaves the payload empty.
    read_watermark(&stream, &width, &height, &comps, 3, payload, true);
    return payload;
}

bool get_watermark_from_memory(const std::vector<uint8_t>& image, int* width, int* height, int* actual_comps,
                               int req_comps, std::string& payload)
{
    if (image.size() > 0xFFFFFFFFu) {
        if (actual_comps) *actual_comps = 0;
        return false;
    }
    jpeg_decoder_mem_stream stream(image.data(), static_cast<uint32_t>(image.size()));
    return decompress_jpeg_image_from_stream(&stream, width, height, actual_comps, req_comps, payload);
}

// A false return gives an empty string. Exceptions from the signature and length checks still
// propagate.
std::string get_watermark_from_memory(const std::vector<uint8_t>& image, int req_comps)
{
    int width = 0, height = 0, comps = 0;
    std::string payload;
    get_watermark_from_memory(image, &width, &height, &comps, req_comps, payload);
    return payload;
}

void decompress_jpeg_image_from_file(const char* path, int* width, int* height, int* actual_comps, int req_comps,
                                     std::string& payload)
{
    jpeg_decoder_file_stream stream;
    // A null or unopenable path returns without writing any output, actual_comps included.
    if (!path || !stream.open(path)) return;
    decompress_jpeg_image_from_stream(&stream, width, height, actual_comps, req_comps, payload);
}

}  // namespace jpgd3
