/*
 * Reads a rectangle of an input image's samples straight from its mapped file bytes, so each tile
 * can be coded without decoding the whole image. file_tiles_supported decides whether a BMP, TIFF,
 * planar raw or interleaved raw input qualifies. load_file_window then fills a window record with
 * one sample plane per channel. For TIFF and BMP it reads the header through a temporary record
 * over the same bytes, and a scope guard releases what that record gathers; raw layouts are copied
 * here directly.
 */
#include "j2k/FileTiles.h"

#include <cstring>
#include <utility>

#include "j2k/Bmp.h"
#include "j2k/Handle.h"
#include "j2k/Tiff.h"

namespace qxj2k {

namespace {

// A negative type code selects the same reader as its positive counterpart.
int32_t magnitude(int32_t type) { return type < 0 ? -type : type; }

// A raw channel qualifies only when its samples fill whole bytes with no packing, flag or
// subsampling and a depth of 1 to 16 bits. File offsets then follow from depth and position alone.
bool plain_channel(const j2k_channel& ch)
{
    return ch.stored_bits == sample_bytes(ch.depth) * 8 && ch.packing == 0 && ch.channel_flag == 0 &&
           ch.h_subsampling <= 1 && ch.v_subsampling <= 1 && depth_bits(ch.depth) >= 1 && depth_bits(ch.depth) <= 16;
}

}  // namespace

bool file_tiles_supported(const j2k_image* input)
{
    if (!input->data || !input->mapping.address || !input->channels || input->channel_count == 0) return false;
    const int32_t type = magnitude(input->type);
    if (type == QX_J2K_TYPE_BMP) return true;
    if (type == QX_J2K_TYPE_TIFF) {
        // Strips (uncompressed, LZW, PackBits) or tiles whose samples are the depth the
        // input reports (a MaxSampleValue below the stored depth is decoded whole).
        const tiff_info* t = input->tiff;
        // TIFF is rejected without dimensions, or when compression 33003 is stored in strips
        // rather than tiles.
        if (!t || !t->width || !t->height || (!t->tile_width && t->compression == 33003)) return false;
        for (uint64_t c = 0; c < input->channel_count; ++c)
            if (input->channels[c].depth != t->depth) return false;
        // Depths and size must match the directory so that the window's planes line up with the
        // input's channel records.
        return input->width == t->width && input->height == t->height;
    }
    if (type != QX_J2K_TYPE_RAW && type != QX_J2K_TYPE_RAW_INTERLEAVED) return false;
    for (uint64_t c = 0; c < input->channel_count; ++c)
        if (!plain_channel(input->channels[c])) return false;
    // Interleaved pixels step by one sample width, so every channel must share channel 0's byte
    // width.
    if (type == QX_J2K_TYPE_RAW_INTERLEAVED)
        for (uint64_t c = 1; c < input->channel_count; ++c)
            if (sample_bytes(input->channels[c].depth) != sample_bytes(input->channels[0].depth)) return false;
    // The file holds every sample.
    uint64_t pixel = 0;
    for (uint64_t c = 0; c < input->channel_count; ++c)
        pixel += static_cast<uint64_t>(sample_bytes(input->channels[c].depth));
    // Dividing instead of multiplying avoids overflow. With 3 bytes a pixel, width 10 and height
    // 4, 119 bytes give 119/3/10 = 3 rows, which is too few; 120 bytes give 4.
    return input->height && input->width && input->data_length / pixel / input->width >= input->height;
}

void load_file_window(j2k_env* env, const j2k_image* input, uint32_t raw_colour_space, uint64_t row, uint64_t column,
                      uint64_t rows, uint64_t columns, j2k_image* window)
{
    const uint64_t H = input->height, W = input->width;
    // An empty rectangle or one reaching past the image stops with an internal error.
    if (row + rows > H || column + columns > W || rows == 0 || columns == 0) ErrorExit(env, QX_J2K_E_INTERNAL);
    const int32_t type = magnitude(input->type);
    const uint8_t* file = input->data;
    window->height = rows;
    window->width = columns;
    if (type == QX_J2K_TYPE_TIFF) {
        // The directory is read into a record of its own over the same bytes.
        j2k_image scratch;
        j2k_image_init(&scratch);
        scratch.data = input->data;
        scratch.data_length = input->data_length;
        scratch.type = input->type;
        // Data is cleared before the reset so it frees only what tiff_load_window attached to
        // scratch, never the input's bytes. As a destructor it runs whether the scope returns or
        // unwinds.
        struct Release {
            j2k_env* env;
            j2k_image* s;
            ~Release()
            {
                j2k_capture_status([&] {
                    s->data = nullptr;
                    s->data_length = 0;
                    internal_reset_image(env, s);
                });
            }
        } release{env, &scratch};
        tiff_load_window(env, &scratch, row, column, rows, columns, window);
        // A directory yielding another channel count than the input reported counts as a bad file.
        if (window->channel_count != input->channel_count) ErrorExit(env, QX_J2K_E_BAD_FILE);
        return;
    }
    if (type == QX_J2K_TYPE_BMP) {
        j2k_image scratch;
        j2k_image_init(&scratch);
        scratch.data = input->data;
        scratch.data_length = input->data_length;
        uint8_t* map = nullptr;
        struct Release {
            j2k_env* env;
            j2k_image* s;
            uint8_t** map;
            ~Release()
            {
                j2k_capture_status([&] {
                    free_if_tracked(env, *map);
                    free_if_tracked(env, s->channels);
                });
            }
        } release{env, &scratch, &map};
        const uint8_t* pixels = bmp_image_info(env, &scratch, &map);
        if (scratch.width != W || scratch.height != H) ErrorExit(env, QX_J2K_E_BAD_FILE);
        const uint64_t C = scratch.channel_count;
        // Bits per pixel come from the header at offset 28, low byte first.
        const uint16_t bits = static_cast<uint16_t>(file[28] | file[29] << 8);
        // Rows are padded to 4 bytes: 10 pixels of 24 bits take 30 bytes, stored in (30 + 3) / 4 *
        // 4 = 32.
        const uint64_t stride = (W * (bits / 8) + 3) / 4 * 4;
        window->channels = j2k_new_channels(env, C);
        window->channel_count = C;
        for (uint64_t c = 0; c < C; ++c) {
            window->channels[c].depth = 8;
            window->channels[c].samples = static_cast<uint8_t*>(SafeMallocInternal(env, rows * columns));
        }
        // Rows are stored bottom-up.
        for (uint64_t y = 0; y < rows; ++y) {
            // Window row y is stored row H - 1 - (row + y). With H = 100 and row = 10, window row
            // 0 reads stored row 89.
            const uint8_t* line = pixels + (H - 1 - (row + y)) * stride;
            for (uint64_t x = 0; x < columns; ++x) {
                const uint64_t i = y * columns + x, at = column + x;
                if (C == 1) {
                    window->channels[0].samples[i] = map ? map[line[at]] : line[at];
                } else if (bits == 8) {
                    // Palette indices of a three-channel bitmap read three 256-entry tables in
                    // map; channel 0 reads the one at 512.
                    window->channels[0].samples[i] = map[512 + line[at]];
                    window->channels[1].samples[i] = map[256 + line[at]];
                    window->channels[2].samples[i] = map[line[at]];
                } else {
                    // A pixel's three bytes are taken in reverse, so channel 0 gets the last.
                    window->channels[0].samples[i] = line[3 * at + 2];
                    window->channels[1].samples[i] = line[3 * at + 1];
                    window->channels[2].samples[i] = line[3 * at];
                }
            }
        }
        return;
    }
    if (!file_tiles_supported(input)) ErrorExit(env, QX_J2K_E_INTERNAL);
    const uint64_t C = input->channel_count;
    // Byte order 2 marks big-endian samples, whose 16-bit values are swapped below into
    // low-byte-first order.
    const bool big = input->byte_order == 2;
    window->channels = j2k_new_channels(env, C);
    window->channel_count = C;
    for (uint64_t c = 0; c < C; ++c) {
        window->channels[c].depth = input->channels[c].depth;
        window->channels[c].samples =
            static_cast<uint8_t*>(SafeMallocInternal(env, rows * columns * sample_bytes(input->channels[c].depth)));
    }
    if (type == QX_J2K_TYPE_RAW) {
        uint64_t plane = 0;  // start of channel c's plane in the file
        for (uint64_t c = 0; c < C; ++c) {
            const uint64_t B = static_cast<uint64_t>(sample_bytes(input->channels[c].depth));
            uint8_t* out = window->channels[c].samples;
            for (uint64_t y = 0; y < rows; ++y) {
                // Channel c's plane follows all earlier planes. With H = 4, W = 5 and channels of
                // 1 and 2 bytes, channel 1 starts at 20, and its sample at (1, 2) starts at 20 +
                // (1·5 + 2)·2 = 34.
                const uint8_t* src = file + plane + ((row + y) * W + column) * B;
                uint8_t* dst = out + y * columns * B;
                std::memcpy(dst, src, columns * B);
                if (B == 2 && big)
                    for (uint64_t x = 0; x < columns; ++x) std::swap(dst[2 * x], dst[2 * x + 1]);
            }
            plane += H * W * B;
        }
    } else {
        const uint64_t B = static_cast<uint64_t>(sample_bytes(input->channels[0].depth));
        for (uint64_t y = 0; y < rows; ++y) {
            // Each pixel holds C samples of B bytes. With C = 3 and B = 2, sample c starts 2c
            // bytes into a 6-byte pixel.
            const uint8_t* src = file + ((row + y) * W + column) * C * B;
            for (uint64_t x = 0; x < columns; ++x)
                for (uint64_t c = 0; c < C; ++c) {
                    const uint8_t* s = src + (x * C + c) * B;
                    uint8_t* d = window->channels[c].samples + (y * columns + x) * B;
                    if (B == 1)
                        d[0] = s[0];
                    else if (big)
                        d[0] = s[1], d[1] = s[0];
                    else
                        d[0] = s[0], d[1] = s[1];
                }
        }
    }
    // Only the plane pointers of channels 0 and 2 are exchanged, not the samples.
    if ((raw_colour_space == 20 || raw_colour_space == 22) && C >= 3)
        std::swap(window->channels[0].samples, window->channels[2].samples);
}

}  // namespace qxj2k
