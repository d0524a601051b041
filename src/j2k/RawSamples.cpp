/*
 * Turns the decoded image's channel planes into raw output byte layouts. upsample replicates
 * samples of coarser channels onto the common subsampling grid. The two encoders choose container
 * widths with output_containers and get the buffer from output_buffer. They then either copy
 * planes as they are or pack samples most significant bit first through BitSink, changing byte
 * order with swap_container and sign-extending into wider containers. Finally set_output_channels
 * rebuilds the output's channel records. The planar encoder lays a plane that needs repacking out
 * as a big-endian stream of whole-byte containers and passes it to copy_bit_data_1channel; the
 * encoders read samples through plane_sample.
 */
#include "j2k/RawSamples.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "j2k/core/ByteStream.h"

namespace qxj2k {

namespace {

// Division rounding up, e.g. ceil_div(5, 2) is 3; a zero divisor returns a unchanged.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? a / b + (a % b != 0) : a; }

// Container bits of a channel: the stored bits (low 7 bits), or the depth raised
// to a multiple of 8.
int container_of(const j2k_channel& c)
{
    // A nonzero stored-bit count wins; otherwise the depth rounds up to whole bytes, so a 12-bit
    // depth gives a 16-bit container.
    int bits = c.stored_bits & 0x7F;
    return bits ? bits : ((depth_bits(c.depth) + 7) / 8) * 8;
}

// Swaps the low g - 8 bits and the high 8 bits of a g-bit container value.
uint32_t swap_container(uint32_t v, int g)
{
    // Example for g = 16: 0x1234 becomes 0x3412, a plain byte swap; for g = 12, 0xABC becomes
    // 0xCAB. Containers of 8 bits or fewer are returned as they are.
    if (g < 9) return v;
    uint32_t low = v & ((1u << (g - 8)) - 1);
    return (low << 8) | (v >> (g - 8));
}

// Packs values most significant bit first into consecutive bytes: acc gathers bits until 8 are in,
// then the byte is stored and out advances. The caller must provide room for every byte written.
// flush stores a last partial byte padded with zero bits at its low end.
struct BitSink {
    uint8_t* out;
    uint32_t acc = 0;
    int used = 0;
    void put(uint32_t v, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            acc = (acc << 1) | ((v >> i) & 1);
            if (++used == 8) {
                *out++ = static_cast<uint8_t>(acc);
                acc = 0;
                used = 0;
            }
        }
    }
    void flush()
    {
        if (used) {
            *out++ = static_cast<uint8_t>(acc << (8 - used));
            acc = 0;
            used = 0;
        }
    }
};

// Reads values most significant bit first, bit counting the bits consumed across calls; the caller
// must supply at least as many bits as it asks for.
struct BitSource {
    const uint8_t* in;
    uint64_t bit = 0;  // bits consumed
    uint32_t get(int bits)
    {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i, ++bit) v = (v << 1) | ((in[bit >> 3] >> (7 - (bit & 7))) & 1);
        return v;
    }
};

// Sample value k of a channel plane at its own depth (1, 2 or 4 bytes, host order
// unless big endian).
uint32_t plane_sample(const uint8_t* plane, uint64_t k, int bytes, bool big_endian)
{
    // One-byte samples are returned as stored; two- and four-byte samples are loaded in host order
    // with memcpy, which tolerates unaligned planes, and their bytes are reversed when big_endian
    // is set.
    if (bytes == 1) return plane[k];
    if (bytes == 2) {
        uint16_t v;
        std::memcpy(&v, plane + 2 * k, 2);
        return big_endian ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
    }
    uint32_t v;
    std::memcpy(&v, plane + 4 * k, 4);
    return big_endian ? __builtin_bswap32(v) : v;
}

// Asks writer_output_buffer for needed bytes, starting from the record's current data and length.
// On failure the needed length is stored in the record before ErrorExit, so the caller can learn
// the size to supply.
uint8_t* output_buffer(j2k_env* env, j2k_image* output, uint64_t needed)
{
    uint8_t* out = output->data;
    uint64_t length = output->data_length;
    uint8_t* buffer = writer_output_buffer(env, &out, &length, needed);
    if (!buffer) {
        output->data_length = needed;
        ErrorExit(env, QX_J2K_E_BUFFER_TOO_SMALL);
    }
    output->data = buffer;
    output->data_length = needed;
    return buffer;
}

// Containers of the output channels: whole bytes of the depth, or the requested
// bits per pixel split over the channels (the first ones one bit more).
std::vector<int> output_containers(j2k_env* env, const j2k_image* decoded, uint64_t first, uint64_t n,
                                   int requested_bpp)
{
    std::vector<int> bits(n);
    for (uint64_t i = 0; i < n; ++i) {
        const j2k_channel& c = decoded->channels[first + i];
        if (requested_bpp <= 0) {
            // Without a request, the depth is rounded up to whole bytes, as in container_of.
            bits[i] = ((depth_bits(c.depth) + 7) / 8) * 8;
        } else {
            // Channel i gets ceil((requested_bpp - i) / n) bits, so 25 bits over 3 channels give
            // 9, 8 and 8, and the widths sum to the request.
            bits[i] = static_cast<int>(
                ceil_div(static_cast<uint64_t>(std::max<int64_t>(0, requested_bpp - static_cast<int64_t>(i))), n));
            if (bits[i] < depth_bits(c.depth) || bits[i] > 32) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        }
    }
    return bits;
}

// Replaces the output's channel records with n new ones taken from decoded channels first onward.
// Depth and subsampling carry over; stored_bits records the chosen container width with the depth
// byte's 0x80 bit kept.
void set_output_channels(j2k_env* env, const j2k_image* decoded, j2k_image* output, uint64_t first, uint64_t n,
                         const std::vector<int>& bits)
{
    if (output->channels) SafeFreeInternal(env, output->channels);
    output->channels = j2k_new_channels(env, n);
    output->channel_count = n;
    for (uint64_t i = 0; i < n; ++i) {
        const j2k_channel& c = decoded->channels[first + i];
        output->channels[i].depth = c.depth;
        output->channels[i].h_subsampling = c.h_subsampling;
        output->channels[i].v_subsampling = c.v_subsampling;
        output->channels[i].stored_bits = static_cast<uint8_t>(bits[i] | (c.depth & 0x80));
    }
}

}  // namespace

void upsample(j2k_env* env, j2k_image* image)
{
    if (!image->channels || image->channel_count == 0) return;
    // The common factors are the gcd of all channels' factors, a zero factor counting as 1.
    // Because gcd(0, f) is f, the first channel seeds them: factors 2 and 4 give 2.
    uint64_t gh = 0, gv = 0;
    for (uint64_t i = 0; i < image->channel_count; ++i) {
        gh = std::gcd(gh, std::max<uint64_t>(1, image->channels[i].h_subsampling));
        gv = std::gcd(gv, std::max<uint64_t>(1, image->channels[i].v_subsampling));
    }
    const uint64_t H = image->height, W = image->width;
    const uint64_t E = W % 2 == 0 ? 1 : 0, F = H % 2 == 0 ? 1 : 0;
    for (uint64_t i = 0; i < image->channel_count; ++i) {
        j2k_channel& c = image->channels[i];
        const uint64_t fx = std::max<uint64_t>(1, c.h_subsampling), fy = std::max<uint64_t>(1, c.v_subsampling);
        // Every factor is a multiple of the common one, so this skips exactly the channels already
        // on the common grid.
        if (fx <= gh && fy <= gv) continue;
        // A subsampled channel without samples stops the whole pass, and later channels stay as
        // they are.
        if (!c.samples) return;
        const int bytes = sample_bytes(c.depth);
        if (bytes > 2) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
        // The new plane has one sample per common cell, ceil(H / gv) by ceil(W / gh); the old one
        // holds ceil(H / fy) by ceil(W / fx).
        const uint64_t out_rows = ceil_div(H, gv), out_cols = ceil_div(W, gh);
        const uint64_t src_rows = ceil_div(H, fy), src_cols = ceil_div(W, fx);
        auto* fresh = static_cast<uint8_t*>(SafeMallocInternal(env, out_rows * out_cols * bytes));
        if (c.grid_known) {
            // The decoder's grid: each output position takes the sample whose cell
            // holds it (the first or last sample where no cell of the plane does).
            auto source = [](uint64_t at, int64_t phase, uint64_t factor, uint64_t count) {
                // Example with factor 2 and phase 1: position 0 gives v = -1, so k = -1 and the
                // clamp picks sample 0; position 3 gives v = 2 and sample 1.
                const int64_t v = static_cast<int64_t>(at) - phase;
                const int64_t k = v < 0 ? -1 : v / static_cast<int64_t>(factor);
                return static_cast<uint64_t>(std::clamp<int64_t>(k, 0, static_cast<int64_t>(count) - 1));
            };
            uint64_t o = 0;
            for (uint64_t r = 0; r < H; r += gv) {
                const uint8_t* row = c.samples + source(r, c.v_phase, fy, src_rows) * src_cols * bytes;
                for (uint64_t x = 0; x < W; x += gh, ++o)
                    std::memcpy(fresh + o * bytes, row + source(x, c.h_phase, fx, src_cols) * bytes, bytes);
            }
            // The plane now sits on the common grid with phase 0, so a later call skips it.
            c.h_subsampling = gh;
            c.v_subsampling = gv;
            c.grid_known = 0;
            c.h_phase = c.v_phase = 0;
            SafeFreeInternal(env, c.samples);
            c.samples = fresh;
            continue;
        }
        // Without a known grid, the source column advances after each output column where x + E is
        // a multiple of fx, E being 1 for an even width. With W = 4, fx = 2 and gh = 1 the columns
        // take samples 0, 0, 1, 1; with W = 5 they take 0, 1, 1, 2, 2. The x + gh < W test and the
        // min keep the index inside the plane.
        uint64_t src_row = 0, o = 0;
        for (uint64_t r = 0; r < H; r += gv) {
            uint64_t src_col = 0;
            const uint8_t* row = c.samples + std::min(src_row, src_rows - 1) * src_cols * bytes;
            for (uint64_t x = 0; x < W; x += gh, ++o) {
                std::memcpy(fresh + o * bytes, row + std::min(src_col, src_cols - 1) * bytes, bytes);
                if ((x + E) % fx == 0 && x + gh < W) ++src_col;
            }
            // Rows advance the same way, F being 1 for an even height; the min on src_row repeats
            // the last row for any excess.
            if ((r + F) % fy == 0) ++src_row;
        }
        c.h_subsampling = gh;
        c.v_subsampling = gv;
        SafeFreeInternal(env, c.samples);
        c.samples = fresh;
    }
}

const uint8_t* copy_bit_data_1channel(const uint8_t* source, uint64_t count, uint8_t source_depth, uint8_t source_bits,
                                      uint8_t source_shift, int source_order, uint8_t** destination,
                                      uint8_t destination_depth, uint8_t destination_bits, int destination_order,
                                      int read_mode)
{
    (void)read_mode;
    const int depth = depth_bits(source_depth);
    const int sg = source_bits & 0x7F, dg = destination_bits & 0x7F;
    // A refused combination returns the source cursor unmoved and writes nothing to the
    // destination.
    if (source_depth != destination_depth || sg < depth || dg < depth || sg > 32 || dg > 32) return source;
    BitSource in{source};
    BitSink out{*destination};
    const uint32_t depth_mask = depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1;
    const uint32_t dest_mask = dg >= 32 ? 0xFFFFFFFFu : (1u << dg) - 1;
    for (uint64_t k = 0; k < count; ++k) {
        uint32_t v = in.get(sg);
        // Orders other than 2 store containers of 9 bits or more least significant byte first, and
        // swap_container turns the read value into its number. Example: depth 12, sg 16, order 0,
        // bytes BC 0A read as 0xBC0A and become 0x0ABC.
        if (sg >= 9 && source_order != 2) v = swap_container(v, sg);
        // source_shift drops low padding bits, then the depth mask clears everything above the
        // depth.
        v = (v >> source_shift) & depth_mask;
        // Signed samples are sign-extended into the destination container: with depth 4 and dg 8,
        // 0b1010 becomes 0xFA.
        if (depth_signed(source_depth) && depth < 32 && ((v >> (depth - 1)) & 1)) v |= ~depth_mask & dest_mask;
        if (dg >= 9 && destination_order != 2) v = swap_container(v, dg);
        out.put(v, dg);
    }
    // When count * dg is not a multiple of 8, the last byte is zero-padded at its low end.
    out.flush();
    *destination = out.out;
    // The source cursor stands on the byte that holds the next unread bit.
    return source + (in.bit >> 3);
}

void internal_encode_raw_noninterleaved(j2k_env* env, j2k_image* decoded, j2k_image* output, int requested_bpp)
{
    if (!decoded->channels || decoded->channel_count == 0) ErrorExit(env, QX_J2K_E_INTERNAL);
    uint64_t gh = 0, gv = 0;
    for (uint64_t i = 0; i < decoded->channel_count; ++i) {
        gh = std::gcd(gh, std::max<uint64_t>(1, decoded->channels[i].h_subsampling));
        gv = std::gcd(gv, std::max<uint64_t>(1, decoded->channels[i].v_subsampling));
    }
    const bool range = decoded->first_channel >= 0;
    // The JPEG 2000 decoder keeps only the range's channels: the record then holds
    // fewer channels than the range's end, and every one of them is written.
    const bool reduced = range && decoded->channel_count < decoded->end_channel;
    // Without a reduced record, the output takes channels first_channel to end_channel - 1;
    // otherwise it takes all channels.
    const uint64_t first = range && !reduced ? static_cast<uint64_t>(decoded->first_channel) : 0;
    const uint64_t end = range && !reduced ? decoded->end_channel : decoded->channel_count;
    if (first >= end) ErrorExit(env, QX_J2K_E_INTERNAL);
    const uint64_t n = end - first;
    std::vector<int> bits = output_containers(env, decoded, first, n, requested_bpp);
    // Bytes of every output channel at its own subsampling.
    std::vector<uint64_t> samples(n), lengths(n);
    uint64_t total = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const j2k_channel& c = decoded->channels[first + i];
        samples[i] = ceil_div(decoded->width, std::max<uint64_t>(1, c.h_subsampling)) *
                     ceil_div(decoded->height, std::max<uint64_t>(1, c.v_subsampling));
        // Each channel's length is rounded up to whole bytes, so every channel starts on a byte
        // boundary: 3 samples of 12 bits take 5 bytes.
        lengths[i] = ceil_div(samples[i] * static_cast<uint64_t>(bits[i]), 8);
        total += lengths[i];
    }
    const bool big = output->byte_order == 2;
    const bool decoded_big = decoded->byte_order == 2;
    // Hand-over without a copy: one channel that needs no conversion, no caller
    // buffer and no output callback.
    if (!output->data && !output->output_callback && n == 1 && decoded->channel_count == 1 &&
        !decoded->raw_interleaved && bits[0] == container_of(decoded->channels[0]) && big == decoded_big &&
        decoded->channels[0].samples && (decoded->channels[0].packing == 0)) {
        // This path bypasses output_buffer: the whole plane, total bytes, is copied into a new
        // bs_malloc buffer that the output record then holds.
        uint8_t* data = static_cast<uint8_t*>(bs_malloc(env, static_cast<size_t>(total)));
        std::memcpy(data, decoded->channels[0].samples, static_cast<size_t>(total));
        output->data = data;
        output->data_length = total;
    } else {
        // Channels follow one another in the buffer, each taking lengths[i] bytes.
        uint8_t* out = output_buffer(env, output, total);
        for (uint64_t i = 0; i < n; ++i) {
            const j2k_channel& c = decoded->channels[first + i];
            const int in_bits = container_of(c);
            const int in_bytes = sample_bytes(c.depth);
            uint8_t* dst = out;
            // A channel without samples is written as zeros.
            if (!c.samples) {
                std::memset(out, 0, static_cast<size_t>(lengths[i]));
            } else if (in_bits == bits[i] && in_bits % 8 == 0 && in_bits / 8 == in_bytes && c.packing == 0) {
                // Same container: a copy, byte-swapped when the orders differ.
                if (big == decoded_big || in_bytes == 1) {
                    std::memcpy(out, c.samples, static_cast<size_t>(lengths[i]));
                } else {
                    // When the byte orders differ, each multi-byte value is read in the decoded
                    // order and its bytes are written in the output order.
                    for (uint64_t k = 0; k < samples[i]; ++k) {
                        uint32_t v = plane_sample(c.samples, k, in_bytes, decoded_big);
                        for (int b = 0; b < in_bytes; ++b)
                            out[k * in_bytes + b] = static_cast<uint8_t>(v >> (8 * (big ? in_bytes - 1 - b : b)));
                    }
                }
            } else {
                // Repack: the plane's samples as a host-order stream of its containers.
                std::vector<uint8_t> stream(samples[i] * 4);
                BitSink s{stream.data()};
                for (uint64_t k = 0; k < samples[i]; ++k) {
                    uint32_t v = plane_sample(c.samples, k, in_bytes, decoded_big) >> c.packing;
                    s.put(v, in_bytes * 8);
                }
                s.flush();
                copy_bit_data_1channel(stream.data(), samples[i], c.depth, static_cast<uint8_t>(in_bytes * 8), 0, 2,
                                       &dst, c.depth, static_cast<uint8_t>(bits[i]), big ? 2 : 0, 1);
            }
            // The cursor moves by the computed length, not by dst, so each channel starts where
            // the previous one's rounded length ends.
            out += lengths[i];
        }
    }
    // With a channel range the full image size is kept; otherwise the size is counted on the
    // common grid.
    output->height = range ? decoded->height : ceil_div(decoded->height, gv);
    output->width = range ? decoded->width : ceil_div(decoded->width, gh);
    set_output_channels(env, decoded, output, first, n, bits);
}

void internal_encode_raw_interleaved(j2k_env* env, j2k_image* decoded, j2k_image* output, int requested_bpp)
{
    if (!decoded->channels || decoded->channel_count == 0) ErrorExit(env, QX_J2K_E_INTERNAL);
    // A single channel has nothing to interleave and takes the planar path.
    if (decoded->channel_count == 1) {
        internal_encode_raw_noninterleaved(env, decoded, output, requested_bpp);
        return;
    }
    const uint64_t n = decoded->channel_count;
    const j2k_channel& c0 = decoded->channels[0];
    // Rows and columns come from channel 0; the check below refuses any channel with other
    // factors.
    const uint64_t rows = ceil_div(decoded->height, std::max<uint64_t>(1, c0.v_subsampling));
    const uint64_t cols = ceil_div(decoded->width, std::max<uint64_t>(1, c0.h_subsampling));
    std::vector<int> bits = output_containers(env, decoded, 0, n, requested_bpp);
    uint64_t pixel_bits = 0;
    for (int b : bits) pixel_bits += static_cast<uint64_t>(b);
    const uint64_t count = rows * cols;
    // Pixels are not byte-aligned: with containers 9, 8 and 8 each pixel takes 25 bits, so 4
    // pixels take ceil(100 / 8) = 13 bytes.
    const uint64_t total = ceil_div(count * pixel_bits, 8);
    for (uint64_t i = 0; i < n; ++i)
        if (decoded->channels[i].h_subsampling != c0.h_subsampling ||
            decoded->channels[i].v_subsampling != c0.v_subsampling)
            ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    uint8_t* out = output_buffer(env, output, total);
    const bool big = output->byte_order == 2, decoded_big = decoded->byte_order == 2;
    BitSink sink{out};
    for (uint64_t k = 0; k < count; ++k)
        for (uint64_t i = 0; i < n; ++i) {
            const j2k_channel& c = decoded->channels[i];
            const int bytes = sample_bytes(c.depth);
            uint32_t v;
            // With raw_interleaved set, channel 0's plane already holds n samples per pixel; a
            // channel without a plane contributes 0.
            if (decoded->raw_interleaved)
                v = plane_sample(c0.samples, k * n + i, bytes, decoded_big);
            else
                v = c.samples ? plane_sample(c.samples, k, bytes, decoded_big) : 0;
            v >>= c.packing;
            const int depth = depth_bits(c.depth);
            // The value is masked to the depth and sign-extended into its container, as in
            // copy_bit_data_1channel.
            if (depth < 32) {
                uint32_t mask = (1u << depth) - 1;
                uint32_t dest = bits[i] >= 32 ? 0xFFFFFFFFu : (1u << bits[i]) - 1;
                v &= mask;
                if (depth_signed(c.depth) && ((v >> (depth - 1)) & 1)) v |= ~mask & dest;
            }
            // Output orders other than 2 store containers of 9 bits or more least significant byte
            // first.
            if (bits[i] >= 9 && !big) v = swap_container(v, bits[i]);
            sink.put(v, bits[i]);
        }
    sink.flush();
    output->height = rows;
    output->width = cols;
    set_output_channels(env, decoded, output, 0, n, bits);
}

}  // namespace qxj2k
