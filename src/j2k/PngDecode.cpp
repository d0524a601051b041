#include "j2k/PngDecode.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <zlib.h>

namespace qxj2k {

namespace {

// Bytes of the filtered rows of a w x h image of bpp bits a pixel: a filter byte and
// the packed samples per row, for each of Adam7's seven passes when interlaced.
uint64_t filtered_size(uint64_t w, uint64_t h, uint64_t bpp, bool interlaced)
{
    // Sizes are 31-bit and bpp at most 64: a row fits; a product too large for 64 bits
    // is held at UINT64_MAX (no buffer grows that far before the data run out).
    const auto rows = [bpp](uint64_t pw, uint64_t ph) -> uint64_t {
        if (!pw || !ph) return 0;
        const uint64_t row = 1 + (pw * bpp + 7) / 8;
        return ph > UINT64_MAX / row ? UINT64_MAX : ph * row;
    };
    if (!interlaced) return rows(w, h);
    static const uint64_t ix[7] = {0, 4, 0, 2, 0, 1, 0}, iy[7] = {0, 0, 4, 0, 2, 0, 1};
    static const uint64_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int p = 0; p < 7; ++p) {
        const uint64_t pass = rows((w + dx[p] - ix[p] - 1) / dx[p], (h + dy[p] - iy[p] - 1) / dy[p]);
        total = pass > UINT64_MAX - total ? UINT64_MAX : total + pass;
    }
    return total;
}

struct RowsContext {
    const LodePNGDecompressSettings* image_data;  // the settings LodePNG passes for the IDAT stream
    uint64_t rows_size;                           // bytes of the filtered rows
};

struct Inflater {
    z_stream zs{};
    bool open = false;
    ~Inflater()
    {
        if (open) inflateEnd(&zs);
    }
};

// Feeds at most UINT_MAX bytes of the remaining input to zlib.
void refill(z_stream& zs, const unsigned char*& next, size_t& left)
{
    if (zs.avail_in || !left) return;
    const size_t n = std::min<size_t>(left, UINT_MAX);
    zs.next_in = const_cast<unsigned char*>(next);
    zs.avail_in = static_cast<uInt>(n);
    next += n;
    left -= n;
}

// LodePNG's zlib hook. The IDAT stream is inflated into a buffer that doubles as it
// fills, up to the rows' size, where inflating stops. The other streams LodePNG
// inflates (compressed text and ICC profiles, with their own size bounds) go to its
// own decompressor unchanged. Non-zero is an error; the buffer is LodePNG's to free.
unsigned inflate_rows(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                      const LodePNGDecompressSettings* settings)
{
    const auto* context = static_cast<const RowsContext*>(settings->custom_context);
    if (settings != context->image_data) {
        LodePNGDecompressSettings own = *settings;
        own.custom_zlib = nullptr;
        own.custom_context = nullptr;
        return lodepng_zlib_decompress(out, outsize, in, insize, &own);
    }
    // LodePNG hands an empty buffer; anything already in it would stay in front.
    unsigned char* buffer = *out;
    size_t size = *out ? *outsize : 0, capacity = size;
    const uint64_t limit = std::min<uint64_t>(context->rows_size, SIZE_MAX - size) + size;
    const auto hand_over = [&](unsigned result) {
        *out = buffer;
        *outsize = size;
        return result;
    };
    Inflater z;
    if (inflateInit(&z.zs) != Z_OK) return 1;
    z.open = true;
    const unsigned char* next = in;
    size_t left = insize;
    int status = Z_OK;
    while (size < limit) {
        if (size == capacity) {
            // Start near what the data can hold; grow only as the data fill the buffer.
            const uint64_t first = std::max<uint64_t>(uint64_t(insize) * 4, 64 * 1024);
            const uint64_t grown = capacity ? uint64_t(capacity) * 2 : first;
            const size_t next_capacity = size_t(std::min<uint64_t>(grown, limit));
            auto* bigger = static_cast<unsigned char*>(std::realloc(buffer, next_capacity));
            if (!bigger) return hand_over(83);  // LodePNG's "memory allocation failed"
            buffer = bigger;
            capacity = next_capacity;
        }
        refill(z.zs, next, left);
        z.zs.next_out = buffer + size;
        z.zs.avail_out = static_cast<uInt>(std::min<size_t>(capacity - size, UINT_MAX));
        const uInt room = z.zs.avail_out;
        status = inflate(&z.zs, Z_NO_FLUSH);
        size += room - z.zs.avail_out;
        if (status == Z_STREAM_END) break;
        // Z_BUF_ERROR: no progress was possible, the input has run out.
        if (status != Z_OK) return hand_over(status == Z_BUF_ERROR ? 30 : 1);
    }
    if (status != Z_STREAM_END) {
        // The rows are complete. A stream that ends here has its check value verified;
        // one that would give more bytes is not read any further.
        unsigned char extra = 0;
        for (;;) {
            refill(z.zs, next, left);
            z.zs.next_out = &extra;
            z.zs.avail_out = 1;
            status = inflate(&z.zs, Z_NO_FLUSH);
            if (status == Z_STREAM_END || z.zs.avail_out == 0) break;
            if (status != Z_OK) return hand_over(status == Z_BUF_ERROR ? 30 : 1);
        }
    }
    return hand_over(0);
}

}  // namespace

unsigned png_decode(unsigned char** out, unsigned* width, unsigned* height, LodePNGState* state,
                    const unsigned char* in, size_t insize)
{
    unsigned w = 0, h = 0;
    const unsigned inspected = lodepng_inspect(&w, &h, state, in, insize);
    if (inspected) {
        *out = nullptr;
        return inspected;
    }
    LodePNGDecompressSettings& zlib = state->decoder.zlibsettings;
    const LodePNGDecompressSettings kept = zlib;
    RowsContext context{
        &zlib, filtered_size(w, h, lodepng_get_bpp(&state->info_png.color), state->info_png.interlace_method != 0)};
    zlib.custom_zlib = inflate_rows;
    zlib.custom_context = &context;
    const unsigned error = lodepng_decode(out, width, height, state, in, insize);
    zlib = kept;
    return error;
}

}  // namespace qxj2k
