// The decode driver: every input format into the decoded record, one sample plane
// per channel (one byte a sample up to 8 bits, two up to 16, host order).
#include <lodepng.h>

#include <cstdlib>
#include <cstring>

#include "j2k/Api.h"
#include "j2k/Bmp.h"
#include "j2k/DecodeJ2k.h"
#include "j2k/DicomInput.h"
#include "j2k/FileTiles.h"
#include "j2k/Detect.h"
#include "j2k/JpegExport.h"
#include "j2k/Pgx.h"
#include "j2k/PngDecode.h"
#include "j2k/Pnm.h"
#include "j2k/Tga.h"
#include "j2k/Tiff.h"

namespace qxj2k {

namespace {

// Type codes may be stored negated; the magnitude lets every check below treat -T and T as the
// same input type.
int32_t magnitude(int32_t type) { return type < 0 ? -type : type; }

// Rounds up, so ceil_div(5, 2) is 3; a zero divisor returns a unchanged instead of dividing.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : a; }

// Zero samples give a null plane rather than an empty allocation; clear asks for zeroed memory,
// which decode_regions needs for the parts no region covers.
uint8_t* plane(j2k_env* env, uint64_t samples, int bytes, bool clear = false)
{
    if (samples == 0) return nullptr;
    // The product is checked before it is formed: with two bytes a sample, any count above
    // SIZE_MAX / 2 would wrap to a small size.
    if (samples > SIZE_MAX / static_cast<uint64_t>(bytes)) ErrorExit(env, QX_J2K_E_MEMORY);
    size_t n = static_cast<size_t>(samples) * static_cast<size_t>(bytes);
    return static_cast<uint8_t*>(clear ? SafeCallocInternal(env, n) : SafeMallocInternal(env, n));
}

// The decoded record takes the input's geometry: size, channel count, each
// channel's depth and subsampling (no samples).
void take_geometry(j2k_env* env, const j2k_image* input, j2k_image* decoded)
{
    // Whatever the record held before is released first, so calling this twice does not leak
    // planes.
    internal_free_image(env, decoded);
    decoded->height = input->height;
    decoded->width = input->width;
    decoded->channels = j2k_new_channels(env, input->channel_count);
    decoded->channel_count = input->channel_count;
    for (uint64_t c = 0; c < input->channel_count; ++c) {
        decoded->channels[c].depth = input->channels[c].depth;
        decoded->channels[c].stored_bits = input->channels[c].stored_bits;
        // A factor of 0 is stored as 1 so that later divisions by the subsampling (ceil_div in
        // decode_channels) see a real factor.
        decoded->channels[c].h_subsampling = input->channels[c].h_subsampling ? input->channels[c].h_subsampling : 1;
        decoded->channels[c].v_subsampling = input->channels[c].v_subsampling ? input->channels[c].v_subsampling : 1;
    }
}

void swap16(uint8_t* p, uint64_t n)
{
    // Swaps the two bytes of each of n 16-bit samples in place; callers use it only when
    // byte_order is above 1.
    for (uint64_t i = 0; i < n; ++i) std::swap(p[2 * i], p[2 * i + 1]);
}

// Stores v (already masked and sign-extended) in B bytes, host order.
inline void put(uint8_t* p, int B, int64_t v)
{
    if (B == 1) {
        *p = static_cast<uint8_t>(v);
    } else {
        // The low 16 bits are kept, so a negative v is stored in two's complement; memcpy writes
        // them without an alignment or aliasing assumption about p.
        uint16_t w = static_cast<uint16_t>(v);
        std::memcpy(p, &w, 2);
    }
}

// Takes depth_bits bits starting at the shift in packing's low seven bits, then sign-extends
// signed depths: bits 4, shift 2 and container 0b111100 give 15, which is -1 when signed.
inline int64_t shape(uint64_t container, const j2k_channel& ch)
{
    const int bits = depth_bits(ch.depth);
    const int shift = ch.packing & 0x7F;
    uint64_t v = (container >> shift) & ((uint64_t(1) << bits) - 1);
    if (depth_signed(ch.depth) && ((v >> (bits - 1)) & 1)) return static_cast<int64_t>(v) - (int64_t(1) << bits);
    return static_cast<int64_t>(v);
}

// Most-significant-first bit reader over [p, end); reads past the end give zeros.
struct BitReader {
    const uint8_t* p;
    const uint8_t* end;
    uint64_t buffer = 0;
    int count = 0;
    // Appends whole bytes until count bits are buffered, returns the top ones and keeps the rest:
    // take(12) over 0xAB 0xCD returns 0xABC and keeps 0xD with count 4.
    uint64_t take(int bits)
    {
        while (count < bits) {
            buffer = (buffer << 8) | (p < end ? *p : 0);
            // p moves on even past end, so after reading it tells how many bytes the values used,
            // zero fill included.
            ++p;
            count += 8;
        }
        count -= bits;
        uint64_t v = (buffer >> count) & ((uint64_t(1) << bits) - 1);
        buffer &= (uint64_t(1) << count) - 1;
        return v;
    }
};

void decode_raw(j2k_env* env, j2k_image* input, j2k_image* decoded, bool interleaved)
{
    take_geometry(env, input, decoded);
    // Raw planes have no subsampling: each channel gets height x width samples.
    const uint64_t n = input->height * input->width;
    const uint64_t C = input->channel_count;
    const uint8_t* data = input->data;
    const uint8_t* end = data + input->data_length;
    // byte_order above 1 is handled as big-endian storage by every path below.
    const bool big = input->byte_order > 1;
    for (uint64_t c = 0; c < C; ++c)
        decoded->channels[c].samples = plane(env, n, sample_bytes(decoded->channels[c].depth));
    // A plain channel is stored exactly as the decoded plane wants it (unsigned, a container as
    // wide as the sample, no shift, no flag), so it can be copied byte for byte.
    auto plain = [&](const j2k_channel& ch) {
        return !depth_signed(ch.depth) && ch.stored_bits == sample_bytes(ch.depth) * 8 && ch.packing == 0 &&
               ch.channel_flag == 0;
    };
    if (!interleaved) {
        // Planes follow one another, so the cursor carries on from each channel's end to the next.
        const uint8_t* cursor = data;
        for (uint64_t c = 0; c < C; ++c) {
            const j2k_channel& ch = input->channels[c];
            const int B = sample_bytes(ch.depth);
            uint8_t* out = decoded->channels[c].samples;
            if (plain(ch)) {
                uint64_t bytes = n * B;
                uint64_t have = cursor < end ? static_cast<uint64_t>(end - cursor) : 0;
                // A plane shorter than its declared size is refused before any byte of it is
                // copied.
                if (have < bytes) ErrorExit(env, QX_J2K_E_BAD_FILE);
                std::memcpy(out, cursor, bytes);
                if (B == 2 && big) swap16(out, n);
                cursor += bytes;
            } else if (ch.stored_bits % 8 == 0 && ch.stored_bits <= 32) {
                const int S = ch.stored_bits / 8;
                if (static_cast<uint64_t>(end - cursor) < n * S) ErrorExit(env, QX_J2K_E_BAD_FILE);
                for (uint64_t i = 0; i < n; ++i, cursor += S) {
                    uint64_t v = 0;
                    // Assembles an S-byte container in the stored order: with S 3, the big-endian
                    // bytes 01 02 03 give 0x010203.
                    for (int k = 0; k < S; ++k) v |= uint64_t(cursor[big ? S - 1 - k : k]) << (8 * k);
                    put(out + i * B, B, shape(v, ch));
                }
            } else {
                // Containers that are not whole bytes are read as one bit stream, which BitReader
                // serves up to 32 bits a value.
                if (ch.stored_bits == 0 || ch.stored_bits > 32) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
                BitReader r{cursor, end};
                for (uint64_t i = 0; i < n; ++i) put(out + i * B, B, shape(r.take(ch.stored_bits), ch));
                // The next plane starts at the byte after the last one this plane touched, so each
                // packed plane begins on a byte boundary.
                cursor = r.p;
            }
        }
    } else {
        bool whole = true;
        for (uint64_t c = 0; c < C; ++c) whole = whole && plain(input->channels[c]);
        // Only when every channel is plain are pixels copied sample by sample; one packed channel
        // sends the whole image through the bit reader.
        if (whole) {
            uint64_t pixel = 0;
            for (uint64_t c = 0; c < C; ++c) pixel += sample_bytes(input->channels[c].depth);
            // pixel is the byte count of one interleaved pixel, e.g. 3 for three 8-bit channels;
            // the data must hold n of them.
            if (static_cast<uint64_t>(end - data) < n * pixel) ErrorExit(env, QX_J2K_E_BAD_FILE);
            const uint8_t* cursor = data;
            for (uint64_t i = 0; i < n; ++i)
                for (uint64_t c = 0; c < C; ++c) {
                    const int B = sample_bytes(input->channels[c].depth);
                    uint8_t* out = decoded->channels[c].samples + i * B;
                    if (B == 1) {
                        *out = *cursor;
                    } else if (big) {
                        out[0] = cursor[1], out[1] = cursor[0];
                    } else {
                        out[0] = cursor[0], out[1] = cursor[1];
                    }
                    cursor += B;
                }
        } else {
            BitReader r{data, end};
            for (uint64_t i = 0; i < n; ++i)
                for (uint64_t c = 0; c < C; ++c) {
                    const j2k_channel& ch = input->channels[c];
                    // Interleaved bit-packed samples are limited to 1 to 24 bits each.
                    if (ch.stored_bits == 0 || ch.stored_bits > 24) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
                    uint64_t v = r.take(ch.stored_bits);
                    // With byte_order 2 a value above 8 bits has its low two bytes swapped, e.g.
                    // 0x1234 read as 0x3412, before shape masks it.
                    if (ch.stored_bits > 8 && input->byte_order == 2) v = ((v & 0xFF) << 8) | ((v >> 8) & 0xFF);
                    const int B = sample_bytes(ch.depth);
                    put(decoded->channels[c].samples + i * B, B, shape(v, ch));
                }
            // r.p counts the zero bytes read past the data; up to 3 of them are accepted, more
            // means the data was short.
            if (r.p > end + 3) ErrorExit(env, QX_J2K_E_BAD_FILE);
        }
    }
    // For these two raw colour spaces, with at least three channels, the first and third planes
    // trade places by pointer, without copying.
    if ((decoded->raw_colour_space == 20 || decoded->raw_colour_space == 22) && C >= 3)
        std::swap(decoded->channels[0].samples, decoded->channels[2].samples);
    // The decoded record is always planar, whatever layout the input had.
    decoded->raw_interleaved = 0;
}

// Channels given one by one (or kept from an earlier decode): copies.
void decode_channels(j2k_env* env, j2k_image* input, j2k_image* decoded)
{
    take_geometry(env, input, decoded);
    for (uint64_t c = 0; c < input->channel_count; ++c) {
        const j2k_channel& in = input->channels[c];
        // A channel given without samples keeps its geometry and gets no plane.
        if (!in.samples) continue;
        // Each plane holds the subsampled count: height 5, width 7 and factors 2 give 3 x 4 = 12
        // samples.
        const uint64_t count = ceil_div(input->height, decoded->channels[c].v_subsampling) *
                               ceil_div(input->width, decoded->channels[c].h_subsampling);
        const int B = sample_bytes(in.depth);
        uint8_t* out = plane(env, count, B);
        std::memcpy(out, in.samples, static_cast<size_t>(count * B));
        if (B == 2 && input->byte_order > 1) swap16(out, count);
        decoded->channels[c].samples = out;
    }
}

// Regions of a raw image: the planes of the whole image with each region in place.
void decode_regions(j2k_env* env, j2k_image* input, j2k_image* decoded)
{
    take_geometry(env, input, decoded);
    const uint64_t H = input->height, W = input->width;
    for (uint64_t c = 0; c < decoded->channel_count; ++c)
        decoded->channels[c].samples = plane(env, H * W, sample_bytes(decoded->channels[c].depth), true);
    for (tiff_region_buffer* r = input->regions; r; r = r->next) {
        for (uint64_t c = 0; c < r->channel_count && c < decoded->channel_count; ++c) {
            const int B = sample_bytes(decoded->channels[c].depth);
            for (uint64_t y = 0; y < r->tile_length && r->row + y < H; ++y) {
                if (r->column >= W) break;
                // Rows are clipped to the image: a region 256 wide at column 1000 of a 1100-wide
                // image copies 100 samples a row, read with a stride of tile_width.
                const uint64_t w = std::min<uint64_t>(r->tile_width, W - r->column);
                std::memcpy(decoded->channels[c].samples + ((r->row + y) * W + r->column) * B,
                            r->channels[c].samples + y * r->tile_width * B, static_cast<size_t>(w * B));
            }
        }
    }
    input->region_flags |= 1;
}

void decode_png(j2k_env* env, j2k_image* input, j2k_image* decoded)
{
    internal_free_image(env, decoded);
    // Grey input stays one channel; any other colour type is decoded as 8-bit RGB.
    const uint64_t C = input->channel_count == 1 ? 1 : 3;
    unsigned char* pixels = nullptr;
    LodePNGState state;
    lodepng_state_init(&state);
    // Deflate (RFC 1951) turns one stored byte into at most 1032 (a 258-byte match
    // costs two bits at least): a file whose declared rows need more than that cannot
    // hold them and is refused before anything is allocated for them.
    unsigned w = 0, h = 0;
    if (lodepng_inspect(&w, &h, &state, input->data, static_cast<size_t>(input->data_length)) == 0 && h) {
        // Bytes in one unfiltered row: 1000 pixels of 24 bits give 3000.
        const uint64_t row_bytes = (uint64_t(w) * lodepng_get_bpp(&state.info_png.color) + 7) / 8;
        // A 2000-byte file declaring 10000 rows allows (2064000 + 1024) / 10000 = 206 bytes a row,
        // so 3000-byte rows are refused.
        if (row_bytes > (input->data_length * 1032 + 1024) / h) {
            lodepng_state_cleanup(&state);
            ErrorExit(env, QX_J2K_E_BAD_FILE);
        }
    }
    state.info_raw.colortype = C == 1 ? LCT_GREY : LCT_RGB;
    state.info_raw.bitdepth = 8;
    unsigned error = png_decode(&pixels, &w, &h, &state, input->data, static_cast<size_t>(input->data_length));
    const LodePNGInfo& info = state.info_png;
    // Pixels per metre become pixels per inch, rounded: 3780 gives 96.
    if (!error && info.phys_defined && info.phys_unit == 1) {
        input->resolution[0] = 2;
        input->resolution[1] = static_cast<uint64_t>(info.phys_x * 2.54 / 100 + 0.5);
        input->resolution[2] = 1;
        input->resolution[3] = static_cast<uint64_t>(info.phys_y * 2.54 / 100 + 0.5);
        input->resolution[4] = 1;
    }
    lodepng_state_cleanup(&state);
    // A decode failure returns without an error exit, leaving the record as emptied at the start.
    if (error) {
        std::free(pixels);
        return;
    }
    // The guard releases the pixel buffer however the function leaves, also when an allocation
    // below exits with an error.
    struct Free {
        unsigned char* p;
        ~Free() { std::free(p); }
    } hold{pixels};
    const uint64_t n = uint64_t(w) * h;
    bool grey = C == 1;
    // An RGB image whose pixels all have three equal components is stored as one channel.
    if (C == 3) {
        grey = true;
        for (uint64_t i = 0; i < n && grey; ++i)
            grey = pixels[3 * i] == pixels[3 * i + 1] && pixels[3 * i] == pixels[3 * i + 2];
    }
    const uint64_t out = grey ? 1 : 3;
    decoded->channels = j2k_new_channels(env, out);
    decoded->channel_count = out;
    decoded->height = h;
    decoded->width = w;
    for (uint64_t c = 0; c < out; ++c) {
        decoded->channels[c].depth = 8;
        decoded->channels[c].samples = plane(env, n, 1);
        // Takes component c of pixel i; a grey result from RGB pixels takes the first component.
        for (uint64_t i = 0; i < n; ++i) decoded->channels[c].samples[i] = pixels[i * C + c];
    }
}

// A raw or bitmap input in a mapped file coded as JPEG 2000 without any step that
// works on the whole decoded image: the samples stay in the file until the encoder
// reads them tile by tile.
bool reads_tiles_from_file(const j2k_handle* h, const j2k_image* output)
{
    // Tiles are read from the file only for a mapped input of a supported kind whose output type
    // is J2K or JP2.
    if (!(h->flags & 1) || !output || !file_tiles_supported(&h->input)) return false;
    const int32_t out = magnitude(output->type);
    if (out != QX_J2K_TYPE_J2K && out != QX_J2K_TYPE_JP2) return false;
    // A rotation, these raw layouts, raw output flags or piecewise output all need the decoded
    // image as a whole.
    if (output->rotation % 360 != 0 || output->raw_layout == 8 || output->raw_layout == 16 ||
        output->coding.raw_output_flags || output->piecewise_output)
        return false;
    // A requested size, inversion or any channel's target depth likewise works on decoded samples,
    // so the samples must be decoded here.
    if (h->decoded.requested_height || h->decoded.requested_width || h->input.invert_flag == 1) return false;
    for (uint64_t c = 0; c < h->input.channel_count; ++c)
        if (h->input.channels[c].target_depth) return false;
    return true;
}

}  // namespace

// JPEG input through the JPEG adapter: one plane per component (two bytes a sample
// above 8 bits of precision).
void internal_decode_jpg(j2k_env* env, j2k_image* input, j2k_image* decoded)
{
    internal_free_image(env, decoded);
    uint64_t height = input->height, width = input->width, size = 0;
    const int n = input->channel_count >= 3 ? 3 : 1;
    int bytes = 0;
    uint8_t* planes[3] = {};
    int status = import_jpeg_image(env, input->data, input->data_length, 0, &height, &width, n, &bytes, planes, &size,
                                   input->jpeg_rgb);
    // Statuses other than 0 and 2 release any planes the adapter already made before the error
    // exit.
    if (status != 0 && status != 2) {
        for (uint8_t* p : planes) free_if_tracked(env, p);
        ErrorExit(env, status);
    }
    decoded->type = QX_J2K_TYPE_RAW;
    decoded->height = height;
    decoded->width = width;
    decoded->channels = j2k_new_channels(env, static_cast<uint64_t>(n));
    decoded->channel_count = static_cast<uint64_t>(n);
    // All three slots are visited so that planes beyond the n kept ones are released.
    for (int c = 0; c < 3; ++c) {
        if (c < n) {
            decoded->channels[c].samples = planes[c];
            // Without input channel records the depth follows the adapter's sample size: two bytes
            // give 16.
            decoded->channels[c].depth = input->channels ? input->channels[c].depth : static_cast<uint8_t>(8 * bytes);
        } else {
            free_if_tracked(env, planes[c]);
        }
    }
    decoded->jpeg_rgb = input->jpeg_rgb;
    // The adapter's warning means the data ended early or was damaged (the
    // missing part comes back grey): the samples are kept, as for a JPEG 2000
    // codestream cut short, and the status word says so.
    decoded->decoder_status = status == 2 ? 1u : 0u;
}

int internal_decode_image(j2k_handle* h, j2k_image* output, uint8_t* raw_buffer, uint64_t raw_length)
{
    j2k_env* env = &h->env;
    j2k_image* input = &h->input;
    j2k_image* decoded = &h->decoded;
    const int32_t type = magnitude(input->type);
    // Without data the input carries its samples in its channel records; a region list needs no
    // data either.
    if (!input->data && type != QX_J2K_TYPE_RAW_REGIONS) {
        // A decoded record already holding as many channels as the input is kept as it is.
        if (decoded->channels && decoded->channel_count == input->channel_count) return 0;
        if (!input->channels) ErrorExit(env, QX_J2K_E_NO_INPUT);
        decode_channels(env, input, decoded);
        return 0;
    }
    if (reads_tiles_from_file(h, output)) {
        // The encoder reads each tile from the mapped input file.
        take_geometry(env, input, decoded);
        // Only the geometry is set; the record's byte order is marked as host order like every
        // other path.
        decoded->byte_order = 0;
        return 0;
    }
    switch (type) {
    case QX_J2K_TYPE_RAW: decode_raw(env, input, decoded, false); break;
    case QX_J2K_TYPE_RAW_INTERLEAVED: decode_raw(env, input, decoded, true); break;
    case QX_J2K_TYPE_RAW_CHANNELS: decode_channels(env, input, decoded); break;
    case QX_J2K_TYPE_RAW_REGIONS: decode_regions(env, input, decoded); break;
    case QX_J2K_TYPE_TIFF: tiff_load_image_mem(env, input, decoded, output ? output : &h->output); break;
    case QX_J2K_TYPE_PNM: {
        internal_free_image(env, decoded);
        decoded->type = QX_J2K_TYPE_RAW;
        uint64_t channels = 0, height = 0, width = 0;
        int magic = 0;
        uint8_t depths[3] = {};
        uint32_t limits[3] = {};
        // The scratch record receives what pnm_image_info allocates; its destructor releases those
        // channels, and j2k_capture_status keeps a failure there from leaving the destructor.
        j2k_image scratch;
        j2k_image_init(&scratch);
        struct Drop {
            j2k_env* env;
            j2k_image* s;
            ~Drop()
            {
                j2k_capture_status([&] { free_if_tracked(env, s->channels); });
            }
        } drop{env, &scratch};
        // The header pass fills the limits that the load pass below needs.
        pnm_image_info(env, &scratch, input->data, input->data_length, &channels, &height, &width, &magic, depths,
                       limits);
        pnm_load_image_mem(env, input->data, input->data_length, input, decoded, limits, &height, &width);
        // The input record takes the geometry found in the file, as its header values were not
        // known before.
        input->height = decoded->height;
        input->width = decoded->width;
        input->channel_count = decoded->channel_count;
        break;
    }
    case QX_J2K_TYPE_BMP: bmp_load_image_mem(env, input, decoded); break;
    case QX_J2K_TYPE_TGA: tga_load_image_mem(env, input, decoded); break;
    case QX_J2K_TYPE_TGA_COLORMAPPED: tga_colormapped_load_image_mem(env, input, decoded); break;
    case QX_J2K_TYPE_PGX: {
        internal_free_image(env, decoded);
        decoded->type = QX_J2K_TYPE_PGX;
        decoded->channels = j2k_new_channels(env, 1);
        decoded->channel_count = 1;
        uint8_t depth = 0;
        uint64_t height = 0, width = 0;
        decoded->channels[0].samples =
            pgx_load_image_mem(env, input->data, input->data_length, &depth, &height, &width);
        decoded->channels[0].depth = depth;
        decoded->height = height;
        decoded->width = width;
        input->height = height;
        input->width = width;
        input->channel_count = 1;
        break;
    }
    case QX_J2K_TYPE_PNG: decode_png(env, input, decoded); break;
    case QX_J2K_TYPE_JPEG: internal_decode_jpg(env, input, decoded); break;
    case QX_J2K_TYPE_DICOM:
    case QX_J2K_TYPE_DICOM_J2K:
    case QX_J2K_TYPE_DICOM_JPEG:
        internal_decode_dicom(env, h->codestream_mode, h->flags, h->worker_threads, input, decoded, output);
        break;
    case QX_J2K_TYPE_J2K:
        // Only a bare codestream may decode into the caller's raw buffer; JP2 always decodes into
        // planes of its own.
        return internal_decode_j2k(env, h->codestream_mode, h->flags, h->worker_threads, input, decoded, output,
                                   raw_buffer, raw_length);
    case QX_J2K_TYPE_JP2:
        return internal_decode_j2k(env, h->codestream_mode, h->flags, h->worker_threads, input, decoded, output,
                                   nullptr, 0);
    default: ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    }
    // Every decoder above leaves its samples in host order.
    decoded->byte_order = 0;
    return 0;
}

}  // namespace qxj2k
