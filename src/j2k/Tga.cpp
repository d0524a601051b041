/*
 * Reads uncompressed TGA files held in memory into channel planes, and writes grey or colour TGA
 * files. Each loader first runs the matching info function, which parses the 18-byte header,
 * checks the variant and the data length, and fills the input record's size and channel records.
 * The loader then reads the header again, allocates the decoded image's planes with the same
 * depths and places each stored pixel through placed, so the planes hold the top row first. The
 * writer fills a buffer from writer_output_buffer, converting colour samples through colour_byte
 * and copying grey samples byte- or word-wise.
 */
#include "j2k/Tga.h"

#include <cstring>

#include "j2k/core/Bits.h"

namespace qxj2k {

namespace {

// Fixed size of the TGA header. The optional image ID field of id_length bytes follows it, so
// colour-map or pixel data start at kHeader + id_length.
constexpr uint64_t kHeader = 18;

struct TgaHeader {
    uint8_t id_length, map_type, image_type, map_entry_size, pixel_depth, descriptor;
    uint16_t map_length, width, height;
};

// Fields are read at their fixed header offsets, 16-bit ones little-endian. A file of exactly 18
// bytes is refused as well, since at least one pixel byte must follow. No field is checked here;
// the variant tests below decide what is read.
TgaHeader read_header(j2k_env* env, const j2k_image* input)
{
    if (!input->data || input->data_length <= kHeader) ErrorExit(env, QX_J2K_E_BAD_FILE);
    const uint8_t* d = input->data;
    TgaHeader h;
    h.id_length = d[0];
    h.map_type = d[1];
    h.image_type = d[2];
    read_word_littleendian(&h.map_length, d + 5);
    h.map_entry_size = d[7];
    read_word_littleendian(&h.width, d + 12);
    read_word_littleendian(&h.height, d + 14);
    h.pixel_depth = d[16];
    h.descriptor = d[17];
    return h;
}

// Channels and their depth of an accepted true-colour or grey variant; 0 when the
// variant is not read.
int truecolour_channels(const TgaHeader& h, uint8_t* depth)
{
    if (h.map_type != 0 || h.width == 0 || h.height == 0) return 0;
    if (h.image_type != 2 && h.image_type != 3) return 0;
    *depth = 8;
    if (h.pixel_depth == 24) return 3;
    if (h.pixel_depth == 8) return 1;
    // Type 2 with 16-bit pixels becomes four channels; tga_image_info then replaces the depth set
    // here with 5, 5, 5 and 1.
    if (h.image_type == 2 && h.pixel_depth == 16) return 4;
    // Deep grey keeps the announced depth, so 12-bit pixels give one 12-bit channel held in two
    // bytes a sample.
    if (h.image_type == 3 && h.pixel_depth > 8 && h.pixel_depth <= 16) {
        *depth = h.pixel_depth;
        return 1;
    }
    return 0;
}

// Only 8-bit indices into a map of 24-bit entries are accepted, so each entry is three bytes and
// each pixel one byte.
bool colormapped_variant(const TgaHeader& h)
{
    return h.map_type == 1 && h.image_type == 1 && h.width && h.height && h.pixel_depth == 8 && h.map_entry_size == 24;
}

// Checks that the file holds every pixel from start on.
void require_pixels(j2k_env* env, const j2k_image* input, uint64_t start, const TgaHeader& h, uint64_t bytes)
{
    // The product is formed in 64 bits, where 65535 x 65535 x 3 fits easily. Testing by
    // subtraction keeps start + need from wrapping.
    uint64_t need = static_cast<uint64_t>(h.width) * h.height * bytes;
    if (start > input->data_length || input->data_length - start < need) ErrorExit(env, QX_J2K_E_BAD_FILE);
}

void set_channels(j2k_env* env, j2k_image* image, const TgaHeader& h, int n, const uint8_t* depths)
{
    image->channels = j2k_new_channels(env, static_cast<uint64_t>(n));
    for (int c = 0; c < n; ++c) image->channels[c].depth = depths[c];
    image->channel_count = static_cast<uint64_t>(n);
    image->height = h.height;
    image->width = h.width;
}

// Image position of the i-th stored pixel: rows reversed for a bottom-left origin
// (descriptor bit 5 clear), each row reversed for right-to-left rows (bit 4).
uint64_t placed(const TgaHeader& h, uint64_t i)
{
    // Example with width 4 and height 3, bottom-left origin: stored pixel 0 lands at row 2,
    // position 8, and pixel 5 at row 1, position 5. With bit 4 also set, pixel 0 goes to column 3,
    // position 11.
    uint64_t w = h.width, row = i / w, col = i % w;
    if (!(h.descriptor & 0x20)) row = h.height - 1 - row;
    if (h.descriptor & 0x10) col = w - 1 - col;
    return row * w + col;
}

void new_planes(j2k_env* env, j2k_image* decoded, const TgaHeader& h, int n, const uint8_t* depths)
{
    set_channels(env, decoded, h, n, depths);
    // Each plane holds one sample per pixel of sample_bytes(depth) bytes, so deep grey gets two
    // bytes a sample.
    uint64_t count = static_cast<uint64_t>(h.width) * h.height;
    for (int c = 0; c < n; ++c)
        decoded->channels[c].samples =
            static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(count * sample_bytes(depths[c]))));
}

}  // namespace

const uint8_t* tga_image_info(j2k_env* env, j2k_image* input, uint8_t* descriptor, uint8_t* pixel_depth)
{
    TgaHeader h = read_header(env, input);
    uint8_t depth = 0;
    int n = truecolour_channels(h, &depth);
    if (n == 0) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    uint64_t start = kHeader + h.id_length;
    // Bytes per stored pixel round the depth up: 24 gives 3, 16 and 12 give 2, 8 gives 1.
    require_pixels(env, input, start, h, (h.pixel_depth + 7u) / 8u);
    uint8_t depths[4] = {depth, depth, depth, depth};
    // For the 16-bit colour variant the depths describe the packed fields: 5 bits each for red,
    // green and blue, and 1 for the top bit.
    if (n == 4) depths[0] = depths[1] = depths[2] = 5, depths[3] = 1;
    // The channel records are set on the input record, not on a decoded image; the loaders copy
    // their depths from here.
    set_channels(env, input, h, n, depths);
    if (descriptor) *descriptor = h.descriptor;
    if (pixel_depth) *pixel_depth = h.pixel_depth;
    return input->data + start;
}

const uint8_t* tga_colormapped_image_info(j2k_env* env, j2k_image* input, uint8_t* descriptor, uint8_t* pixel_depth,
                                          const uint8_t** colour_map)
{
    TgaHeader h = read_header(env, input);
    if (!colormapped_variant(h)) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    uint64_t map = kHeader + h.id_length;
    // The map follows the ID field at 3 bytes an entry and the indices follow the map. For
    // example, id_length 0 and 256 entries put the pixels at 18 + 768 = 786.
    uint64_t start = map + 3ull * h.map_length;
    require_pixels(env, input, start, h, 1);
    uint8_t depths[3] = {8, 8, 8};
    set_channels(env, input, h, 3, depths);
    if (descriptor) *descriptor = h.descriptor;
    if (pixel_depth) *pixel_depth = h.pixel_depth;
    if (colour_map) *colour_map = input->data + map;
    return input->data + start;
}

void tga_load_image_mem(j2k_env* env, j2k_image* input, j2k_image* decoded)
{
    uint8_t descriptor = 0, pixel_depth = 0;
    const uint8_t* p = tga_image_info(env, input, &descriptor, &pixel_depth);
    // The header is parsed again because the info call hands back only the pixel start and two
    // header bytes.
    TgaHeader h = read_header(env, input);
    int n = static_cast<int>(input->channel_count);
    uint8_t depths[4];
    for (int c = 0; c < n; ++c) depths[c] = input->channels[c].depth;
    new_planes(env, decoded, h, n, depths);
    j2k_channel* ch = decoded->channels;
    uint64_t count = static_cast<uint64_t>(h.width) * h.height;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = placed(h, i);
        // Stored order is blue, green, red, so the bytes are taken back to front.
        if (pixel_depth == 24) {
            ch[0].samples[at] = p[2];
            ch[1].samples[at] = p[1];
            ch[2].samples[at] = p[0];
            p += 3;
        } else if (pixel_depth == 8) {
            ch[0].samples[at] = *p++;
        } else if (n == 4) {
            uint16_t word;
            read_word_littleendian(&word, p);
            p += 2;
            // Example: word 0x7FFF gives 31, 31, 31 and 0, with the top bit landing in the fourth
            // channel as 0 or 1.
            ch[0].samples[at] = static_cast<uint8_t>((word >> 10) & 0x1F);
            ch[1].samples[at] = static_cast<uint8_t>((word >> 5) & 0x1F);
            ch[2].samples[at] = static_cast<uint8_t>(word & 0x1F);
            ch[3].samples[at] = static_cast<uint8_t>(word >> 15);
        } else {
            uint16_t word;
            read_word_littleendian(&word, p);
            p += 2;
            // After the little-endian read, a deep grey sample is copied as a native 16-bit word
            // into the two-byte plane from new_planes.
            std::memcpy(ch[0].samples + at * 2, &word, 2);
        }
    }
}

void tga_colormapped_load_image_mem(j2k_env* env, j2k_image* input, j2k_image* decoded)
{
    uint8_t descriptor = 0, pixel_depth = 0;
    const uint8_t* map = nullptr;
    const uint8_t* p = tga_colormapped_image_info(env, input, &descriptor, &pixel_depth, &map);
    TgaHeader h = read_header(env, input);
    uint8_t depths[3] = {8, 8, 8};
    new_planes(env, decoded, h, 3, depths);
    j2k_channel* ch = decoded->channels;
    uint64_t count = static_cast<uint64_t>(h.width) * h.height;
    for (uint64_t i = 0; i < count; ++i) {
        // Each index is checked against the map's entry count before its entry is touched. An
        // index past the map stops decoding with status 202.
        uint8_t index = *p++;
        if (index >= h.map_length) ErrorExit(env, QX_J2K_E_BAD_FILE);
        const uint8_t* entry = map + 3 * index;
        uint64_t at = placed(h, i);
        ch[0].samples[at] = entry[2];
        ch[1].samples[at] = entry[1];
        ch[2].samples[at] = entry[0];
    }
}

namespace {

// An 8-bit value of a colour sample: the top 8 bits of deeper samples, smaller
// depths scaled to the full 8-bit range, signed samples offset by 128.
uint8_t colour_byte(const uint8_t* plane, uint64_t index, uint8_t depth)
{
    int bits = depth_bits(depth);
    bool is_signed = depth_signed(depth);
    // Samples above 8 bits keep their top 8 bits: a 12-bit 0xABC gives 0xAB. For signed samples
    // the arithmetic shift keeps the sign, and the XOR with 0x80 moves -128..127 to 0..255.
    if (bits > 8) {
        int16_t s;
        std::memcpy(&s, plane + index * 2, 2);
        int32_t v = is_signed ? s : static_cast<uint16_t>(s);
        return static_cast<uint8_t>(static_cast<uint8_t>(v >> (bits - 8)) ^ (is_signed ? 0x80 : 0));
    }
    uint8_t v = plane[index];
    // A depth of 0 is treated as 8 bits.
    if (bits == 8 || bits == 0) return static_cast<uint8_t>(v ^ (is_signed ? 0x80 : 0));
    uint32_t max = (1u << bits) - 1;
    if (is_signed) {
        // A signed sample narrower than 8 bits is sign-extended and raised by half its range. A
        // 4-bit 0xF is -1 and becomes 7, which the scaling below turns into (7 x 255 + 7) / 15 =
        // 119.
        int32_t s = static_cast<int8_t>(static_cast<uint8_t>(v << (8 - bits))) >> (8 - bits);
        v = static_cast<uint8_t>(s + static_cast<int32_t>(1u << (bits - 1)));
    }
    // Rounded scaling to 0..255: a 5-bit 16 gives (16 x 255 + 15) / 31 = 132, and 31 gives 255.
    return static_cast<uint8_t>(((v & max) * 255u + max / 2) / max);
}

}  // namespace

void tga_write_image_mem(j2k_env* env, const uint8_t* const samples[3], uint64_t height, uint64_t width,
                         uint64_t channels, uint8_t depth, const j2k_image* decoded, uint8_t** out,
                         uint64_t* out_length)
{
    // Width and height are stored as 16-bit header fields.
    if (height > 65535 || width > 65535) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    const int n = channels >= 3 ? 3 : 1;
    const int bits = depth_bits(depth);
    // Only grey above 8 bits keeps two bytes a sample; colour above 8 bits drops to its top 8
    // bits.
    const bool wide_grey = n == 1 && bits > 8;
    const uint64_t count = height * width;
    const uint64_t pixel_bytes = wide_grey ? 2 * count : count * static_cast<uint64_t>(n);
    uint8_t* dst = writer_output_buffer(env, out, out_length, kHeader + pixel_bytes);
    // A null buffer from writer_output_buffer ends the call without writing.
    if (!dst) return;
    std::memset(dst, 0, kHeader);
    dst[2] = n == 3 ? 2 : 3;
    write_word_littleendian(static_cast<uint32_t>(width), dst + 12);
    write_word_littleendian(static_cast<uint32_t>(height), dst + 14);
    // Deep grey announces its real depth, such as 12, while each sample still takes two bytes.
    dst[16] = static_cast<uint8_t>(n == 3 ? 24 : (bits > 8 ? bits : 8));
    // Descriptor bit 5 marks a top-left origin, so rows are written top first without reordering.
    dst[17] = 0x20;
    dst += kHeader;
    const bool is_signed = depth_signed(depth);
    const bool interleaved = decoded && decoded->raw_interleaved;
    if (n == 3) {
        // Channels are written blue, green, red. Each takes its own depth from decoded when
        // decoded has three channels, else the common depth. An interleaved buffer keeps a pixel's
        // three samples side by side in samples[0] and always uses the common depth.
        const j2k_channel* chan = decoded && decoded->channel_count >= 3 ? decoded->channels : nullptr;
        for (uint64_t i = 0; i < count; ++i)
            for (int c = 2; c >= 0; --c) {
                uint8_t d = chan ? chan[c].depth : depth;
                const uint8_t* plane = interleaved ? samples[0] : samples[c];
                uint64_t index = interleaved ? i * 3 + static_cast<uint64_t>(c) : i;
                *dst++ = plane ? colour_byte(plane, index, interleaved ? depth : d) : 0;
            }
        return;
    }
    const uint8_t* plane = samples[0];
    // Without a grey plane, the pixel area is filled with zeros.
    if (!plane) {
        std::memset(dst, 0, static_cast<size_t>(pixel_bytes));
        return;
    }
    if (!wide_grey) {
        for (uint64_t i = 0; i < count; ++i) *dst++ = static_cast<uint8_t>(plane[i] ^ (is_signed ? 0x80 : 0));
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, plane + i * 2, 2);
        // Signed deep grey is raised by half its range: a 12-bit -5 (0xFFFB) plus 2048 wraps to
        // 2043.
        if (is_signed) v = static_cast<uint16_t>(v + (1u << (bits - 1)));
        write_word_littleendian(v, dst);
        dst += 2;
    }
}

}  // namespace qxj2k
