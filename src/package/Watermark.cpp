/*
 * Stamps JPEG images with a parity watermark and reads that mark back. encodeJpg decodes an
 * existing baseline JPEG into its quantised coefficient blocks and checks its sampling, room and
 * quantisation tables. It then fills the encoder params through fillWatermarkParams, using the
 * WatermarkLayout helpers, re-codes the blocks with the mark, and compares the read-back payload
 * with the one it was given. EncodeJpgFromPixels instead encodes raw RGB at 4:2:0, growing its
 * output buffer through encodeIntoBuffer. Each Watermark entry runs inside mapped, so failures
 * surface as QuelixException with a numeric code; the Base64 functions below stamp an 8-byte
 * big-endian seconds payload and turn failures into a result code or a fallback.
 */
#include "package/Watermark.h"

#include "core/Base64.h"
#include "core/Exceptions.h"
#include "package/CoefficientImage.h"
#include "package/JpegDecoder.h"
#include "package/JpegEncoder.h"
#include "package/WatermarkLayout.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace Quelix {

namespace {

// Quality handed to the encoder by fillWatermarkParams on both encoding paths.
const int kStampQuality = 90;

// Every failure in this file goes through here, so the code a caller sees is the one chosen at the
// call site.
[[noreturn]] void fail(int code, const std::string& message) { throw QuelixException(code, message); }

// A decoder failure in words; what the watermark cannot work on is named.
[[noreturn]] void failDecoding(int status)
{
    // Each case throws, so no break is needed; an unlisted status reaches default and its number
    // is put into the message.
    switch (status) {
    case jpgd3::JPGD_UNSUPPORTED_SAMP_FACTORS:
        fail(1,
             "The image's sampling is not supported: only 4:2:0 and 4:4:4 colour JPEG images can be "
             "watermarked.");
    case jpgd3::JPGD_UNSUPPORTED_COLORSPACE:
    case jpgd3::JPGD_TOO_MANY_COMPONENTS:
        fail(1,
             "Only JPEG images of one or three components are read; only 4:2:0 and 4:4:4 colour images can be "
             "watermarked.");
    case jpgd3::JPGD_NO_ARITHMETIC_SUPPORT: fail(1, "Arithmetic-coded JPEG images are not supported.");
    case jpgd3::JPGD_BAD_PRECISION: fail(1, "Only JPEG images of 8-bit samples are supported.");
    case jpgd3::JPGD_NOT_JPEG: fail(1, "The image is not a JPEG image.");
    default: fail(1, "The image could not be decoded (status " + std::to_string(status) + ").");
    }
}

// An image of `mcus` MCUs carries the 80 header bits and 8 bits per payload
// byte, one bit per MCU. An empty payload is left to the read-back.
void requireRoom(int64_t mcus, size_t payloadBytes)
{
    if (payloadBytes == 0) return;
    // Example: a 10-byte payload needs 80 + 80 = 160 MCUs, and a 640x480 4:2:0 image has 40 x 30 =
    // 1200, so it fits.
    const int64_t needed = kWatermarkHeaderBits + 8 * static_cast<int64_t>(payloadBytes);
    if (mcus < needed)
        fail(1, "The image is too small to carry the watermark: it has " + std::to_string(mcus) +
                    " MCUs and a mark of " + std::to_string(payloadBytes) + " payload bytes needs " +
                    std::to_string(needed) + ".");
}

void requireImage(const ByteVectorPtr& image)
{
    // Checked before any size test or decoder set-up, so an empty buffer never reaches the decoder
    // stream.
    if (!image || image->empty()) fail(3, "Image cannot be null or 0 bytes");
}

// Bit texts, payload cells and position table for an image of width x height.
void fillWatermarkParams(jpge3::params& p, int width, int height, int32_t version, const ByteVector& payload)
{
    // Computed in 64 bits, so a payload of more than 268,435,455 bytes is refused instead of
    // wrapping the int32 bit count.
    const int64_t payloadBits = 8 * static_cast<int64_t>(payload.size());
    if (payloadBits > INT32_MAX) fail(1, "The watermark payload is too long.");
    p.m_quality = kStampQuality;
    p.m_no_chroma_discrim_flag = false;
    p.m_two_pass_flag = false;
    p.m_payload_bit_count = static_cast<int32_t>(payloadBits);
    p.m_payload_bits = ToBitText(payload);
    // Only the low 8 bits of the version are written; for an 8-byte payload the length text is 28
    // zeros followed by "1000".
    p.m_version_bits = ToBitText(static_cast<uint8_t>(version), kWatermarkVersionBits);
    p.m_length_bits = ToBitText(static_cast<uint32_t>(payload.size()), kWatermarkLengthBits);
    p.m_signature_bits = WatermarkSignatureBitText();
    // R and C count 8x8 blocks, rounded up: a height of 481 gives ceil(60.125) = 61 rows.
    const int32_t R = static_cast<int32_t>(std::ceil(static_cast<float>(height) * 0.125f));
    const int32_t C = static_cast<int32_t>(std::ceil(static_cast<float>(width) * 0.125f));
    int32_t component = 0;
    // Throws std::runtime_error for any version but 0, which mapped turns into code 1; otherwise
    // lists the payload cells that follow the 80 header cells, in row-major order.
    get_rows_and_columns(static_cast<uint32_t>(version), R, C, p.m_payload_bit_count, p.m_payload_rows,
                         p.m_payload_columns, component);
    // X is the integer ceil(width / 8) minus the float-computed C; for width 1000 both are 125, so
    // X is 0 and the table stride is C.
    get_mapping(p.m_position_table, R, C, p.m_payload_rows, p.m_payload_columns, (width + 7) / 8 - C);
    p.m_payload_component = component;
}

// Output buffer of width x height x 3 bytes (at least 1024); when the encoding
// does not fit, once more with room for the largest baseline coding of the grid.
template <typename Encode>
ByteVectorPtr encodeIntoBuffer(int paddedWidth, int paddedHeight, int width, int height, Encode encode)
{
    // For 100x100 the first try is 30000 bytes and the second is 112 * 112 * 12 + 4096 = 154624.
    const int64_t first = std::max<int64_t>(static_cast<int64_t>(width) * height * 3, 1024);
    const int64_t largest = static_cast<int64_t>(paddedWidth) * paddedHeight * 12 + 4096;
    // At most two attempts; each capacity is clamped to INT_MAX because the encoder takes its size
    // as an int, in with the buffer size and out with the bytes written.
    for (int64_t capacity : {first, largest}) {
        if (capacity > INT_MAX) capacity = INT_MAX;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(capacity)]);
        int size = static_cast<int>(capacity);
        // Copies only the bytes the encoder reported; the scratch buffer is freed when it leaves
        // scope.
        if (encode(buffer.get(), size)) return boost::make_shared<ByteVector>(buffer.get(), buffer.get() + size);
        // Stops after one try when the first capacity was already the largest, so the same encode
        // is not repeated.
        if (capacity >= largest) break;
    }
    fail(1, "The watermarked image could not be encoded.");
}

ByteVectorPtr encodeJpg(const ByteVectorPtr& image, int32_t version, const ByteVectorPtr& payload)
{
    requireImage(image);
    if (!payload) fail(1, "The watermark payload cannot be null.");
    // The memory stream takes a 32-bit length, so larger inputs are refused before the cast.
    if (image->size() > 0xFFFFFFFFu) fail(1, "The image is too large.");
    jpgd3::jpeg_decoder_mem_stream stream(image->data(), static_cast<uint32_t>(image->size()));
    // The decoder holds some 57 KB of tables: on the heap, not on a caller's stack.
    const auto held = std::make_unique<jpgd3::jpeg_decoder>(&stream);
    jpgd3::jpeg_decoder& decoder = *held;
    // Errors from construction are checked at once; failDecoding turns the status into code 1 with
    // a readable reason.
    if (decoder.get_error_code() != jpgd3::JPGD_SUCCESS) failDecoding(decoder.get_error_code());
    // Progressive input is the only case that gives code 8, and it is refused before coefficient
    // decoding starts.
    if (decoder.is_progressive()) fail(8, "Progressively encoded images are not supported.");
    const int width = decoder.get_width(), height = decoder.get_height();

    // Requests quantised coefficients rather than pixels; the block pointers read below come from
    // this mode.
    decoder.set_decode_mode(jpgd3::jpeg_decoder::kModeCoefficients);
    if (decoder.begin_decoding() != 0) failDecoding(decoder.get_error_code());
    int subsampling;
    // Only 4:2:0 and 4:4:4 map to an encoder subsampling; every other case throws, so subsampling
    // is always set after the switch.
    switch (decoder.get_scan_type()) {
    case jpgd3::JPGD_YH2V2: subsampling = jpge3::H2V2; break;
    case jpgd3::JPGD_YH1V1: subsampling = jpge3::H1V1; break;
    case jpgd3::JPGD_GRAYSCALE:
        fail(1, "Grey JPEG images cannot be watermarked: only 4:2:0 and 4:4:4 colour JPEG images can.");
    default:
        fail(1,
             "The image's sampling is not supported: only 4:2:0 and 4:4:4 colour JPEG images can be "
             "watermarked.");
    }
    // Room is counted in the decoded MCU grid, at one mark bit per MCU.
    requireRoom(static_cast<int64_t>(decoder.get_mcus_per_row()) * decoder.get_mcus_per_col(), payload->size());
    // The decoder's blocks are coded as they stand: the same bytes as a coefficient
    // image of the padded grid would give, without making one.
    jpge3::component_blocks blocks[3];
    // Three components are read because grey input has already been refused; a missing block array
    // stops with code 1.
    for (int c = 0; c < 3; ++c) {
        blocks[c].data = decoder.get_component_blocks(c);
        blocks[c].blocks_per_row = decoder.get_component_blocks_x(c);
        blocks[c].block_rows = decoder.get_component_blocks_y(c);
        if (!blocks[c].data) fail(1, "The quantised coefficients of the image could not be read.");
    }

    // The output repeats the tables the input's components used.
    const uint16_t* luma = decoder.get_component_quant_table(0);
    const uint16_t* cb = decoder.get_component_quant_table(1);
    const uint16_t* cr = decoder.get_component_quant_table(2);
    if (!luma || !cb || !cr) fail(1, "The image lacks a quantisation table.");
    // The params hold a single chroma table, so Cb and Cr must be identical for the output to
    // repeat the input's tables.
    if (std::memcmp(cb, cr, 64 * sizeof(uint16_t)) != 0)
        fail(1, "Images whose two chroma components use different quantisation tables are not supported.");
    jpge3::params params;
    params.m_subsampling = subsampling;
    for (int i = 0; i < 64; ++i) {
        // Each of the 64 entries is checked as it is copied; any entry above 255 refuses the whole
        // image.
        if (luma[i] > 255 || cb[i] > 255) fail(1, "16-bit quantisation tables are not supported.");
        params.m_luma_quant[i] = luma[i];
        params.m_chroma_quant[i] = cb[i];
    }
    fillWatermarkParams(params, width, height, version, *payload);

    const ByteVectorPtr result = boost::make_shared<ByteVector>();
    // Reserves the input size plus 4096 bytes, since the output re-codes the same blocks.
    result->reserve(image->size() + 4096);
    if (!jpge3::add_watermark_to_jpeg_blocks(*result, width, height, blocks, params))
        fail(1, "The watermarked image could not be encoded.");

    // Read back as far as the mark reaches: the rest is the input's own blocks.
    const std::string recovered = jpgd3::read_back_watermark(*result);
    // The length is compared first (code 9), so std::equal never reads past the end of recovered.
    if (recovered.size() != payload->size())
        fail(9, "Recovered watermark has a different length than embedded watermark.");
    if (!std::equal(payload->begin(), payload->end(), recovered.begin(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
        fail(4, "Message does not match recovered message");
    return result;
}

// Runs a watermark operation with its failures as QuelixException: one of ours
// keeps its code, any other standard exception becomes code 1.
template <typename F> ByteVectorPtr mapped(F f)
{
    // QuelixException is caught first so its own code survives; exceptions not derived from
    // std::exception pass through unchanged.
    try {
        return f();
    } catch (const QuelixException& e) {
        throw QuelixException(e.code, e.message);
    } catch (const std::exception& e) {
        throw QuelixException(1, e.what());
    }
}

ByteVectorPtr timestampPayload(int64_t seconds)
{
    // Big-endian: seconds 0x0102 give six zero bytes followed by 01 02; a negative value gives its
    // two's-complement bytes through the uint64 cast.
    ByteVectorPtr payload = boost::make_shared<ByteVector>(8, 0);
    for (int i = 0; i < 8; ++i)
        (*payload)[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(seconds) >> (56 - 8 * i));
    return payload;
}

int64_t nowSeconds()
{
    // Whole seconds since the system clock's epoch, truncated toward zero.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

namespace Watermark {

ByteVectorPtr EncodeJpg(const ByteVectorPtr& image, int32_t version, const ByteVectorPtr& payload)
{
    return mapped([&] { return encodeJpg(image, version, payload); });
}

ByteVectorPtr EncodeJpgFromPixels(const uint8_t* pixels, int32_t height, int32_t width, int32_t version,
                                  const ByteVectorPtr& payload)
{
    return mapped([&] {
        // Ranges are checked before any product is formed; the pixel count is then computed in 64
        // bits.
        if (!pixels || width < 1 || height < 1 || width > 65535 || height > 65535)
            fail(1, "The pixels must be present and the sizes between 1 and 65535.");
        if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > jpgd3::get_max_pixel_count())
            fail(1, "The image has more pixels than the decoder accepts.");
        if (!payload) fail(1, "The watermark payload cannot be null.");
        // Room is counted in 16x16 MCUs because the output is 4:2:0: a 100x100 image has 7 x 7 =
        // 49 MCUs, fewer than the 88 that even a 1-byte payload needs.
        requireRoom(static_cast<int64_t>((width + 15) / 16) * ((height + 15) / 16), payload->size());
        jpge3::params params;
        params.m_subsampling = jpge3::H2V2;
        fillWatermarkParams(params, width, height, version, *payload);
        // Rounded up to a multiple of 16: 100 becomes 112.
        const int paddedWidth = (width + 15) & ~15, paddedHeight = (height + 15) & ~15;
        const ByteVectorPtr result =
            encodeIntoBuffer(paddedWidth, paddedHeight, width, height, [&](uint8_t* buf, int& size) {
                return jpge3::add_watermark_to_image_pixels_in_memory(buf, size, width, height, 3, pixels, params);
            });
        std::string recovered;
        int w = 0, h = 0, comps = 0;
        // Decodes the freshly encoded bytes; if decoding fails, the result is code 1.
        if (!jpgd3::get_watermark_from_memory(*result, &w, &h, &comps, 3, recovered))
            fail(1, "Failed to decompress verification image.");
        // An empty recovery is accepted without comparison, and a longer one passes when its first
        // payload->size() bytes match.
        if (!recovered.empty()) {
            if (recovered.size() < payload->size())
                fail(1, "Recovered watermark is shorter than the embedded watermark.");
            if (!std::equal(payload->begin(), payload->end(), recovered.begin(),
                            [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
                fail(4, "Message does not match recovered message");
        }
        return result;
    });
}

ByteVectorPtr DecodeJpg(const ByteVectorPtr& image)
{
    return mapped([&] {
        requireImage(image);
        // An empty payload string becomes an empty vector.
        const std::string payload = jpgd3::get_watermark_from_memory(*image, 3);
        return boost::make_shared<ByteVector>(payload.begin(), payload.end());
    });
}

}  // namespace Watermark

// Stamps with version 0; Base64 decoding failures are caught by the same handlers as stamping
// failures.
WatermarkStampResult StampWatermarkedImage(const std::string& base64Jpeg, int64_t unixSeconds)
{
    WatermarkStampResult result;
    try {
        const ByteVectorPtr image = Base64Decode(base64Jpeg);
        result.image = Base64Encode(Watermark::EncodeJpg(image, 0, timestampPayload(unixSeconds)));
    } catch (const QuelixException& e) {
        result.code = e.code;
        result.message = e.message;
    } catch (const std::exception& e) {
        result.code = 1;
        result.message = e.what();
    }
    // Keeps the rule that a non-zero code comes with an empty image.
    if (result.code != 0) result.image.clear();
    return result;
}

WatermarkStampResult StampWatermarkedImage(const std::string& base64Jpeg)
{
    return StampWatermarkedImage(base64Jpeg, nowSeconds());
}

std::string GenerateWatermarkedImage(const std::string& base64Jpeg)
{
    const WatermarkStampResult result = StampWatermarkedImage(base64Jpeg);
    // On failure the caller still gets the original Base64 text, and only standard error shows
    // that no stamp was added.
    if (result.stamped()) return result.image;
    std::cerr << result.message << std::endl;
    return base64Jpeg;
}

int64_t GetWatermarkTimestamp(const std::string& base64Jpeg)
{
    try {
        const ByteVectorPtr payload = Watermark::DecodeJpg(Base64Decode(base64Jpeg));
        // An image whose payload has fewer than 8 bytes, including an empty one, is reported and
        // gives 0.
        if (payload->size() < 8) throw std::runtime_error("The watermark holds fewer than 8 payload bytes.");
        uint64_t value = 0;
        // Reverses timestampPayload: the first 8 bytes are read big-endian, and any later bytes
        // are ignored.
        for (size_t i = 0; i < 8; ++i) value = (value << 8) | (*payload)[i];
        return static_cast<int64_t>(value);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 0;
    }
}

}  // namespace Quelix
