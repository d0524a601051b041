// libFuzzer target over the image codec inputs that carry no header: raw pixel
// rows, Group 4 (T.6) fax data and pen-stroke vectors, each with its size given
// by the caller. Every byte of what loads is read (written as raw), and
// a bi-level image is written as Group 4 and read back, which must give the
// same pixels.
//
// Input: five option bytes, then the data.
//   byte 0: bits 0-1 the kind (raw, fx4, vec, vec with offsets), bits 2-3 the
//           depth of raw data (1, 8, 24, 32), bit 4 a size one byte off
//   bytes 1-2: width and height (1 to 256, raw: width only, the height follows
//              from the data), byte 3: scale / offsets, byte 4: pen width
// Seeds: fuzz/make_corpus; dictionary: fuzz/qxic_raw.dict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxic.h"

namespace {

std::vector<unsigned char> rawOf(qxic_t* ctx)
{
    std::vector<unsigned char> bytes;
    unsigned char* out = nullptr;
    uint64_t size = 0;
    if (qxic_write_image(ctx, "raw", &out, &size) == 0 && out) bytes.assign(out, out + size);
    qxic_free(out);
    return bytes;
}

// A bi-level image is one continuous bit string (pixel (x, y) at bit
// x + width * y), so its only pad bits are those after the last pixel, in the
// last byte: raw input keeps whatever its caller left there, a decoded image
// has them clear. They are cleared here; every pixel bit is kept.
std::vector<unsigned char> withoutPadBits(std::vector<unsigned char> bits, int32_t width, int32_t height)
{
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    const uint64_t bytes = (pixels + 7) / 8;
    const unsigned used = unsigned(pixels % 8);
    if (!used || bits.size() < bytes) return bits;
    bits[bytes - 1] &= static_cast<unsigned char>(0xFFu << (8 - used));
    return bits;
}

// A bi-level image written as Group 4 and read back gives the same bits (pad
// bits aside).
void groupFourRoundTrip(qxic_t* ctx, const std::vector<unsigned char>& raw)
{
    if (qxic_get_bpp(ctx) != 1) return;
    const int32_t width = qxic_get_width(ctx), height = qxic_get_height(ctx);
    unsigned char* coded = nullptr;
    uint64_t coded_size = 0;
    if (qxic_write_image(ctx, "fx4", &coded, &coded_size) != 0 || !coded) {
        qxic_free(coded);
        return;
    }
    qxic_t* again = qxic_create();
    if (again && qxic_read_raw_image(again, width, height, 1, "fx4", coded, coded_size) == 0 &&
        withoutPadBits(rawOf(again), width, height) != withoutPadBits(raw, width, height))
        std::abort();
    qxic_destroy(again);
    qxic_free(coded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5) return 0;
    const uint8_t kind = data[0] & 3, width = data[1], height = data[2], extra = data[3], pen = data[4];
    static const int32_t depths[4] = {1, 8, 24, 32};
    const int32_t bpp = depths[(data[0] >> 2) & 3];
    const bool off_by_one = (data[0] & 16) != 0;
    data += 5;
    size -= 5;
    qxic_t* ctx = qxic_create();
    if (!ctx) return 0;
    const int32_t w = width + 1;
    int32_t code = 0;
    if (kind == 0) {
        // Continuous rows: the height is what the data hold (bi-level rows are
        // not padded to bytes, so any width loads several rows).
        const uint64_t row_bits = uint64_t(w) * uint64_t(bpp);
        const int32_t h = int32_t(size * 8 / row_bits);
        uint64_t used = (uint64_t(h) * row_bits + 7) / 8;
        if (off_by_one && used < size) ++used;
        code = qxic_read_raw_image(ctx, w, h, bpp, "raw", data, used);
    } else if (kind == 1) {
        code = qxic_read_raw_image(ctx, w, height + 1, 1, "fx4", data, size);
    } else if (kind == 2) {
        code = qxic_read_raw_image(ctx, w, height + 1, 1, "vec", data, size);
    } else {
        code = qxic_read_raw_image_vec(ctx, w, height + 1, int8_t(extra), int8_t(extra << 4) >> 4, (extra & 7) - 1, 1,
                                       pen, data, size);
    }
    if (code == 0) {
        qxic_get_width(ctx);
        qxic_get_height(ctx);
        qxic_get_bpp(ctx);
        // The pixels are loaded: qxic_decode would take the raw bytes for an
        // encoded file (a plain PBM header among them can promise millions of pixels).
        std::vector<unsigned char> raw = rawOf(ctx);
        unsigned sum = 0;
        for (unsigned char b : raw) sum += b;
        volatile unsigned sink = sum;
        (void)sink;
        groupFourRoundTrip(ctx, raw);
    }
    qxic_destroy(ctx);
    return 0;
}
