/*
 * Reads uncompressed 8- and 24-bit bitmaps into sample planes and writes 8-bit grey or 24-bit
 * colour bitmaps back out. bmp_image_info parses the headers into the record and returns a pointer
 * to the pixel rows. bmp_load_image_mem relies on that: it re-reads only the depth field and
 * unpacks rows through the optional palette map. The writer builds the whole file in one buffer.
 * The stored rows run bottom-up, padded to 4 bytes, with colour bytes in blue, green, red order.
 * The resolution helpers link the pixels-per-metre header fields with the record's dots-per-inch
 * fractions.
 */
#include "j2k/Bmp.h"

#include <cstring>

#include "j2k/Handle.h"

namespace qxj2k {

namespace {

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// Divides by 39.3700787 inches per metre and adds 0.5 to round to nearest: 2835 ppm gives 72.009 +
// 0.5, which is 72 dpi. The value passes through float first, so counts above 2^24 lose low bits.
uint32_t convert_ppmeter_to_ppinch(uint32_t ppm)
{
    return static_cast<uint32_t>(static_cast<double>(static_cast<float>(ppm)) / 39.3700787 + 0.5);
}

uint32_t convert_ppinch_to_ppmeter(uint32_t dpi)
{
    // The inverse: 72 dpi gives 2834.65 + 0.5, which is 2835 ppm.
    return static_cast<uint32_t>(static_cast<double>(static_cast<float>(dpi)) * 39.3700787 + 0.5);
}

const uint8_t* bmp_image_info(j2k_env* env, j2k_image* record, uint8_t** palette)
{
    if (palette) *palette = nullptr;
    const uint8_t* d = record->data;
    const uint64_t n = record->data_length;
    // 54 bytes is the 14-byte file header plus the 40-byte information header, so every fixed
    // field read below lies inside the data.
    if (!d || n < 54) ErrorExit(env, QX_J2K_E_BAD_FILE);
    const uint32_t offset = le32(d + 10), header = le32(d + 14);
    const int32_t width = static_cast<int32_t>(le32(d + 18)), height = static_cast<int32_t>(le32(d + 22));
    const uint16_t bits = le16(d + 28);
    const uint32_t compression = le32(d + 30);
    const uint32_t xppm = le32(d + 38), yppm = le32(d + 42);
    uint32_t used = le32(d + 46);  // colours used
    // The unit (resolution[0] = 2) is set only with the horizontal value; each numerator is dpi
    // over a denominator of 1.
    if (xppm) {
        record->resolution[0] = 2;
        record->resolution[1] = convert_ppmeter_to_ppinch(xppm);
        record->resolution[2] = 1;
    }
    if (yppm) {
        record->resolution[3] = convert_ppmeter_to_ppinch(yppm);
        record->resolution[4] = 1;
    }
    // Top-down rows and empty images are not read.
    if (compression != 0 || width <= 0 || height <= 0) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    bool coloured = false;
    uint8_t* map = nullptr;
    if (bits == 8) {
        // Colours used 0 means a table of 2^8 entries, as the format has it; a larger
        // count holds no more entries than 8-bit indices reach.
        if (used == 0 || used > 256) used = 256;
        // The palette starts right after the information header, whose own size is read from
        // offset 14; each entry is 4 bytes: blue, green, red, unused.
        const uint64_t at = 14 + uint64_t(header);
        if (at + 4 * uint64_t(used) > n) ErrorExit(env, QX_J2K_E_BAD_FILE);
        const uint8_t* e = d + at;
        // An entry counts as coloured when its green or red byte differs from its blue byte; one
        // such entry makes the whole image three-channel.
        for (uint32_t i = 0; i < used; ++i) coloured = coloured || e[4 * i] != e[4 * i + 1] || e[4 * i] != e[4 * i + 2];
        // An index beyond a short table reads as the grey of its own value (as
        // Pillow reads it).
        if (coloured) {
            map = static_cast<uint8_t*>(SafeMallocInternal(env, 768));
            for (uint32_t i = 0; i < 256; ++i) {
                map[i] = i < used ? e[4 * i] : static_cast<uint8_t>(i);
                map[256 + i] = i < used ? e[4 * i + 1] : static_cast<uint8_t>(i);
                map[512 + i] = i < used ? e[4 * i + 2] : static_cast<uint8_t>(i);
            }
        } else {
            bool identity = true;
            // A grey table whose entry i holds i needs no map, so map stays null and raw indices
            // are used as samples.
            for (uint32_t i = 0; i < used; ++i) identity = identity && e[4 * i] == i;
            if (!identity && palette) {
                map = static_cast<uint8_t*>(SafeMallocInternal(env, 256));
                for (uint32_t i = 0; i < 256; ++i) map[i] = i < used ? e[4 * i] : static_cast<uint8_t>(i);
            }
        }
    }
    uint64_t channels;
    if (bits == 8 && !coloured)
        channels = 1;
    else if (bits == 24 || (bits == 8 && coloured))
        channels = 3;
    else
        ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    // Rows are padded to a multiple of 4 bytes: width 3 at 24 bits gives 9 bytes, rounded to 12.
    const uint64_t stride = (uint64_t(width) * (bits / 8) + 3) / 4 * 4;
    // The size is compared against n - offset, after offset <= n is known, so the bounds test
    // itself cannot wrap.
    if (offset > n || stride * uint64_t(height) > n - offset) {
        free_if_tracked(env, map);
        ErrorExit(env, QX_J2K_E_BAD_FILE);
    }
    if (palette)
        *palette = map;
    else
        free_if_tracked(env, map);
    record->width = static_cast<uint64_t>(width);
    record->height = static_cast<uint64_t>(height);
    if (record->channels) free_if_tracked(env, record->channels);
    // Any channel array already on the record is released and replaced with one sized for the new
    // count.
    record->channels = j2k_new_channels(env, channels);
    record->channel_count = channels;
    for (uint64_t c = 0; c < channels; ++c) record->channels[c].depth = 8;
    return d + offset;
}

void bmp_load_image_mem(j2k_env* env, j2k_image* input, j2k_image* decoded)
{
    uint8_t* map = nullptr;
    const uint8_t* pixels = bmp_image_info(env, input, &map);
    // Frees the palette map when this function's scope ends, after the pixel loop that reads it.
    struct Release {
        j2k_env* env;
        uint8_t* map;
        ~Release()
        {
            j2k_capture_status([&] { free_if_tracked(env, map); });
        }
    } release{env, map};
    internal_free_image(env, decoded);
    const uint64_t W = input->width, H = input->height, C = input->channel_count;
    // The depth is not kept in the record, so it is taken again from the header bytes 28 and 29.
    const uint16_t bits = static_cast<uint16_t>(input->data[28] | input->data[29] << 8);
    const uint64_t stride = (W * (bits / 8) + 3) / 4 * 4;
    decoded->channels = j2k_new_channels(env, C);
    decoded->channel_count = C;
    decoded->width = W;
    decoded->height = H;
    for (uint64_t c = 0; c < C; ++c) {
        decoded->channels[c].depth = 8;
        decoded->channels[c].samples = static_cast<uint8_t*>(SafeMallocInternal(env, W * H));
    }
    for (uint64_t y = 0; y < H; ++y) {
        // Stored rows are bottom-up: with H = 4, output row 0 reads stored row 3.
        const uint8_t* row = pixels + (H - 1 - y) * stride;
        for (uint64_t x = 0; x < W; ++x) {
            const uint64_t i = y * W + x;
            if (C == 1) {
                decoded->channels[0].samples[i] = map ? map[row[x]] : row[x];
            } else if (bits == 8) {
                // Coloured palettes hold blue, green and red thirds, so red is read from the last
                // third to put the planes in red, green, blue order.
                decoded->channels[0].samples[i] = map[512 + row[x]];
                decoded->channels[1].samples[i] = map[256 + row[x]];
                decoded->channels[2].samples[i] = map[row[x]];
            } else {
                decoded->channels[0].samples[i] = row[3 * x + 2];
                decoded->channels[1].samples[i] = row[3 * x + 1];
                decoded->channels[2].samples[i] = row[3 * x];
            }
        }
    }
}

uint64_t bmp_get_output_filesize(j2k_env*, uint64_t height, uint64_t width, uint64_t channels)
{
    // 54 is the two headers; 1078 adds the 256-entry grey palette of 4 bytes each.
    return (width * channels + 3) / 4 * 4 * height + (channels > 2 ? 54 : 1078);
}

void bmp_write_image_mem(j2k_env* env, j2k_image* record, const uint8_t* const* planes, uint64_t height, uint64_t width,
                         uint64_t channels, uint8_t depth, uint8_t** out, uint64_t* out_length, uint32_t flags)
{
    // Any count of 3 or more writes three colour channels, and anything less writes one grey
    // channel.
    const uint64_t W = width, H = height, C = channels >= 3 ? 3 : 1;
    // The low six bits of depth are the sample bit depth; above 8, each sample is a 16-bit word.
    const int B = depth & 0x3F;
    const uint64_t h = (flags & 0xFF) ? 0 : 14;
    const uint64_t S = (W * C + 3) / 4 * 4;
    // Example: W = 3, H = 2, C = 3 with a file header gives S = 12 and N = 14 + 24 + 40 = 78.
    const uint64_t N = h + S * H + (C == 3 ? 40 : 1064);
    // The file size must fit the 32-bit size field, and the dimensions must fit the signed 32-bit
    // width and height fields.
    if (N >= (uint64_t(1) << 32) || W > 0x7FFFFFFF || H > 0x7FFFFFFF) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    uint8_t* b = writer_output_buffer(env, out, out_length, N);
    if (!b) return;
    // Zeroing leaves the compression field at 0 and clears reserved fields and row padding.
    std::memset(b, 0, static_cast<size_t>(N));
    uint8_t* info = b + h;
    const uint32_t data_offset = static_cast<uint32_t>(h + (C == 3 ? 40 : 1064));
    if (h) {
        b[0] = 'B';
        b[1] = 'M';
        put32(b + 2, static_cast<uint32_t>(N));
        put32(b + 10, data_offset);
    }
    put32(info, 40);
    put32(info + 4, static_cast<uint32_t>(W));
    put32(info + 8, static_cast<uint32_t>(H));
    put16(info + 12, 1);
    put16(info + 14, static_cast<uint16_t>(8 * C));
    put32(info + 20, static_cast<uint32_t>(W * H * 8 * C / 8));
    const uint64_t* r = record ? record->resolution : nullptr;
    // The rational dpi is reduced by integer division before conversion, so 300/1 is written as
    // 11811 ppm.
    if (r && r[1] && r[2]) put32(info + 24, convert_ppinch_to_ppmeter(static_cast<uint32_t>(r[1] / r[2])));
    if (r && r[3] && r[4]) put32(info + 28, convert_ppinch_to_ppmeter(static_cast<uint32_t>(r[3] / r[4])));
    if (C == 1) {
        put32(info + 32, 256);
        for (int i = 0; i < 256; ++i) {
            uint8_t* e = info + 40 + 4 * i;
            e[0] = e[1] = e[2] = static_cast<uint8_t>(i);
        }
    }
    const bool interleaved = ((flags >> 8) & 0xFF) != 0;
    auto sample = [&](int plane, uint64_t i) -> uint8_t {
        if (B > 8) {
            uint16_t v;
            std::memcpy(&v, planes[plane] + 2 * i, 2);
            // Keeps the top 8 bits: at B = 12 the word 0xABC becomes 0xAB.
            return static_cast<uint8_t>(v >> (B - 8));
        }
        return planes[plane][i];
    };
    uint8_t* px = b + data_offset;
    for (uint64_t y = 0; y < H; ++y) {
        uint8_t* row = px + (H - 1 - y) * S;
        for (uint64_t x = 0; x < W; ++x) {
            const uint64_t i = y * W + x;
            if (C == 1) {
                row[x] = sample(0, i);
            } else if (interleaved) {
                // An interleaved plane holds red, green, blue per pixel at 3 * i; the bitmap
                // stores them reversed.
                row[3 * x] = sample(0, 3 * i + 2);
                row[3 * x + 1] = sample(0, 3 * i + 1);
                row[3 * x + 2] = sample(0, 3 * i);
            } else {
                row[3 * x] = sample(2, i);
                row[3 * x + 1] = sample(1, i);
                row[3 * x + 2] = sample(0, i);
            }
        }
    }
}

}  // namespace qxj2k
