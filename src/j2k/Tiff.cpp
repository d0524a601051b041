/*
 * Reads TIFF files held in memory, either whole or as a rectangle, and writes single-strip
 * big-endian TIFF files. tiff_image_info parses the first directory into a tiff_info and checks
 * that the variant is read. It keeps listed GeoTIFF tags and an ICC profile on the input record
 * and sets the record's size and channel records. The loaders then find each strip or tile with
 * piece_of, bound its expansion and hand it to decode_tiff. decode_tiff undoes PackBits, LZW with
 * predictor and fill order, or a JPEG 2000 codestream, and spreads the samples into planes through
 * distribute. Tiles pass through per-tile region buffers cut to the requested rectangle. The
 * writer plans positions with lay_out and then writes the directory and the pixels.
 */
#include "j2k/Tiff.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "j2k/core/Bits.h"
#include "j2k/core/ByteStream.h"
#include "qx_j2k.h"

namespace qxj2k {

// Bytes per value of a TIFF field type. SHORT and SSHORT take 2; LONG, SLONG, FLOAT and IFD take
// 4; RATIONAL, SRATIONAL and DOUBLE take 8. Every other type, unknown ones among them, counts as 1
// byte.
uint32_t tiff_type_size(uint16_t type)
{
    switch (type) {
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 1;
    }
}

// Checks an ICC profile's structure against the bytes held. The size field of the 128-byte header
// must fit in length, and each 12-byte entry of the tag table, after the count at byte 128, must
// point inside that size.
bool icc_profile_is_sound(const uint8_t* p, uint64_t length)
{
    if (!p || length < 132) return false;
    uint32_t size, tags;
    read_integer_bigendian(&size, p);
    read_integer_bigendian(&tags, p + 128);
    if (size < 132 || size > length) return false;
    // Bounding the count by what fits after byte 132 keeps every entry read below inside size, and
    // so inside length.
    if (tags > (size - 132) / 12) return false;
    for (uint32_t i = 0; i < tags; ++i) {
        uint32_t offset, tag_size;
        read_integer_bigendian(&offset, p + 132 + 12 * i + 4);
        read_integer_bigendian(&tag_size, p + 132 + 12 * i + 8);
        // The test is written as a subtraction so that offset + tag_size cannot wrap.
        if (offset > size || tag_size > size - offset) return false;
    }
    return true;
}

namespace {

// The file as the reader sees it: data holds the file from byte shift on.
struct TiffFile {
    const uint8_t* data;
    uint64_t length;
    uint64_t shift;
    bool big;

    // Offsets are file positions; a position before shift or a range past the end is outside.
    // Example with shift 100 and length 50: offset 120 with n 30 is inside, but with n 31 it is
    // not.
    bool has(uint64_t offset, uint64_t n) const
    {
        return offset >= shift && offset - shift <= length && n <= length - (offset - shift);
    }
    // Callers test has first; at itself checks nothing.
    const uint8_t* at(uint64_t offset) const { return data + (offset - shift); }
    // u16 and u32 read in the file's byte order, chosen from the header's first byte.
    uint32_t u16(uint64_t offset) const
    {
        uint16_t v;
        if (big)
            read_word_bigendian(&v, at(offset));
        else
            read_word_littleendian(&v, at(offset));
        return v;
    }
    uint32_t u32(uint64_t offset) const
    {
        uint32_t v;
        if (big)
            read_integer_bigendian(&v, at(offset));
        else
            read_integer_littleendian(&v, at(offset));
        return v;
    }
};

struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
    uint64_t field;  // file position of the 4-byte value field
    // File position of the values: the value field itself when they fit there.
    uint64_t values() const { return static_cast<uint64_t>(count) * tiff_type_size(type) <= 4 ? field : value; }
    uint64_t bytes() const { return static_cast<uint64_t>(count) * tiff_type_size(type); }
};

// Value i of a SHORT or LONG field (other types read as LONG); status 202 when it
// lies outside the data.
uint32_t entry_value(j2k_env* env, const TiffFile& f, uint16_t type, uint64_t values_at, uint64_t i)
{
    // Any type other than SHORT is read with 4 bytes at each index.
    uint64_t size = type == 3 ? 2 : 4;
    uint64_t at = values_at + i * size;
    if (!f.has(at, size)) ErrorExit(env, QX_J2K_E_BAD_FILE);
    return size == 2 ? f.u16(at) : f.u32(at);
}

uint32_t first_value(j2k_env* env, const TiffFile& f, const Entry& e)
{
    // A tag with no values gives 0, which for width or height later fails the zero-size check.
    if (e.count == 0) return 0;
    return entry_value(env, f, e.type, e.values(), 0);
}

TiffFile file_of(j2k_env* env, const j2k_image* input, uint64_t window_offset)
{
    // The input may be a buffer or a mapping; the buffer is used when both are present.
    const uint8_t* data = input->data ? input->data : input->mapping.address;
    uint64_t length = input->data ? input->data_length : input->mapping.length;
    if (!data || length < 8) ErrorExit(env, QX_J2K_E_BAD_FILE);
    if (data[0] != 'I' && data[0] != 'M') ErrorExit(env, QX_J2K_E_BAD_FILE);
    // With a window offset, the bytes are taken to begin at file position window_offset - 8, and
    // positions from the directory are converted by subtracting shift.
    TiffFile f{data, length, window_offset ? window_offset - 8 : 0, data[0] == 'M'};
    return f;
}

bool is_geotiff_tag(uint16_t tag)
{
    // The six tags listed here are the only unrecognised tags that are kept; all others are
    // dropped.
    return tag == 33550 || tag == 33922 || tag == 34264 || tag == 34735 || tag == 34736 || tag == 34737;
}

// Bytes of one number of a field type, for the byte-order change of kept tags:
// RATIONAL values are two LONGs.
uint32_t swap_unit(uint16_t type) { return type == 5 || type == 10 ? 4 : tiff_type_size(type); }

// Keeps a tag with its data in big-endian order, the order the writer uses.
tiff_tag* keep_tag(j2k_env* env, const uint8_t* bytes, const Entry& e, bool little_endian)
{
    auto* t = static_cast<tiff_tag*>(SafeCallocInternal(env, sizeof(tiff_tag)));
    t->tag = e.tag;
    t->type = e.type;
    t->count = e.count;
    t->value = e.value;
    if (e.bytes()) {
        t->data = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(e.bytes())));
        std::memcpy(t->data, bytes, static_cast<size_t>(e.bytes()));
        // Each number is reversed in place. A SHORT stored as 02 01 becomes 01 02, and a
        // RATIONAL's numerator and denominator are reversed separately; single-byte types are left
        // alone.
        const uint32_t unit = swap_unit(e.type);
        if (little_endian && unit > 1)
            for (uint64_t at = 0; at + unit <= e.bytes(); at += unit) std::reverse(t->data + at, t->data + at + unit);
    }
    return t;
}

void append_tag(j2k_image* input, tiff_tag* t)
{
    // The walk to the end of the list keeps tags in the order they were read.
    tiff_tag** link = &input->tiff_tags;
    while (*link) link = &(*link)->next;
    *link = t;
}

// Bytes of one row of stored samples.
uint64_t row_bytes_of(uint64_t columns, uint64_t samples, uint32_t bits) { return (columns * samples * bits + 7) / 8; }

// A colour map is grey when every entry, not only the first ones, has equal red,
// green and blue: one channel then holds the picture.
bool grey_colour_map(const uint16_t* map, uint32_t entries)
{
    // The map holds all red entries, then all green, then all blue.
    for (uint32_t k = 0; k < entries; ++k)
        if (map[k] != map[entries + k] || map[k] != map[2 * entries + k]) return false;
    return true;
}

}  // namespace

// Upper bound on the decoded bytes a coded piece of the given length can produce; callers refuse
// stored sizes above it.
uint64_t tiff_expansion_limit(uint32_t compression, uint64_t length)
{
    // Lengths are file sizes (far below 2^40): the products below do not wrap.
    switch (compression) {
    case 1: return length;
    case 5: return length * 2731 + 4096;  // LZW codes of at least 9 bits stand for at most 4,094 bytes
    case 32773:
        return length * 64 + 128;  // PackBits: two bytes give at most 128
    // A JPEG 2000 codestream is decoded up to the coding core's own bound.
    case 33003: return std::max<uint64_t>(uint64_t(256) << 20, length * 1024);
    case 8:
    case 32946: return length * 1032 + 4096;  // Deflate: at most 258 bytes for 2 bits
    case 6:
    case 7: return length * 4096;  // JPEG: every 8 x 8 block costs at least one bit
    default:                       // other codings (LZMA, ZSTD, fax, ...): a generous bound
        return length > (UINT64_MAX >> 20) ? UINT64_MAX : length << 20;
    }
}

namespace {

// Coded data that cannot expand to the stored image cannot fill the planes either.
// The planes the reader fills hold one or two bytes a sample: at most 8 times the
// stored bytes (a byte for each 1-bit sample, three planes for each palette index of
// a colour palette, two bytes for 9 to 16 bits), so bounding the stored image by its
// data bounds them too. A JPEG 2000 strip or tile is decoded into the planes
// themselves, so its bound (the coding core's own) applies to them directly.
// `stored` samples a pixel are coded in the data, which fill `planes` planes (one
// of each for a piece of a planar image) of `bytes` bytes a sample.
bool planes_fit(const tiff_info& info, uint64_t stored, uint64_t columns, uint64_t rows, uint64_t planes,
                uint64_t bytes, uint64_t length)
{
    // Example: depth 8, three stored samples, 100 columns and 50 rows give 300-byte rows and
    // 15,000 bytes, so an uncompressed piece shorter than that fails.
    const uint64_t stored_row = row_bytes_of(columns, stored, info.depth);
    // Refuses a row count whose product with the row size would wrap.
    if (stored_row && rows > UINT64_MAX / stored_row) return false;
    const uint64_t limit = tiff_expansion_limit(info.compression, length);
    if (rows * stored_row > limit) return false;
    // Only JPEG 2000 output is checked against the planes as well; other codings are bounded
    // through the stored image.
    if (info.compression != 33003) return true;
    if (columns && rows > UINT64_MAX / columns) return false;
    const uint64_t plane = columns * rows;
    if (plane && planes * bytes > UINT64_MAX / plane) return false;
    return plane * planes * bytes <= limit;
}

}  // namespace

const uint8_t* tiff_image_info(j2k_env* env, j2k_image* input, uint64_t window_offset, tiff_info* out_info,
                               int* big_endian)
{
    TiffFile f = file_of(env, input, window_offset);
    // Tags kept from an earlier call are dropped first, so the list reflects only this file.
    free_tiff_tag_stack(env, input->tiff_tags);
    input->tiff_tags = nullptr;
    if (big_endian) *big_endian = f.big;

    // Where a tag is absent, TIFF's own defaults apply: no compression, one 1-bit sample, chunky
    // planes, 2^32 - 1 rows per strip and inch units. Photometric defaults to BlackIsZero.
    tiff_info info{};
    info.compression = 1;
    info.channels = 1;
    info.planar_configuration = 1;
    info.depth = 1;
    info.photometric = 1;
    info.rows_per_strip = 0xFFFFFFFFu;
    info.x_resolution[0] = info.x_resolution[1] = info.y_resolution[0] = info.y_resolution[1] = 1;
    info.resolution_unit = 2;
    info.fill_order = 1;
    info.big_endian = f.big;

    // Only the first directory, whose offset sits at byte 4, is read. A directory outside the data
    // ends the call with nullptr and no error, after the kept tags were cleared.
    uint64_t ifd = f.u32(4);
    info.ifd_offset = ifd;
    if (!f.has(ifd, 2)) return nullptr;
    uint32_t n = f.u16(ifd);
    if (!f.has(ifd + 2, 12ull * n)) return nullptr;

    bool have_strips = false, have_tiles = false, have_max = false;
    uint32_t max_sample = 0, predictor = 1;
    Entry map{}, icc{};
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t at = ifd + 2 + 12ull * i;
        Entry e{static_cast<uint16_t>(f.u16(at)), static_cast<uint16_t>(f.u16(at + 2)), f.u32(at + 4), 0, at + 8};
        // A SHORT with one or two values sits in the field's first two bytes, read in the file's
        // byte order; everything else is read as a LONG.
        e.value = e.type == 3 && e.count <= 2 ? f.u16(at + 8) : f.u32(at + 8);
        switch (e.tag) {
        // Tags are recognised by number, and a later repeat of a tag overwrites the earlier one.
        case 256: info.width = first_value(env, f, e); break;
        case 257: info.height = first_value(env, f, e); break;
        case 258: info.depth = first_value(env, f, e); break;
        case 259: info.compression = first_value(env, f, e); break;
        case 262: info.photometric = first_value(env, f, e); break;
        case 266: info.fill_order = first_value(env, f, e); break;
        // Only where the offsets lie is noted here; each value is read later, piece by piece,
        // through entry_value.
        case 273:
            have_strips = true;
            info.strip_count = e.count;
            info.strip_offsets_type = e.type;
            info.strip_offsets_at = e.values();
            break;
        case 277: info.channels = first_value(env, f, e); break;
        case 278: info.rows_per_strip = first_value(env, f, e); break;
        case 279:
            info.strip_byte_count_count = e.count;
            info.strip_byte_counts_type = e.type;
            info.strip_byte_counts_at = e.values();
            break;
        // Up to four MaxSampleValue values are read and the largest is kept; it later sets the
        // channel depth.
        case 281:
            have_max = true;
            for (uint32_t k = 0; k < e.count && k < 4; ++k)
                max_sample = std::max(max_sample, entry_value(env, f, e.type, e.values(), k));
            break;
        case 282:
        case 283:
            // Resolutions are read only as RATIONALs lying inside the data; otherwise the defaults
            // of 1/1 stay.
            if (e.type == 5 && e.count >= 1 && f.has(e.value, 8)) {
                uint32_t* r = e.tag == 282 ? info.x_resolution : info.y_resolution;
                r[0] = f.u32(e.value);
                r[1] = f.u32(static_cast<uint64_t>(e.value) + 4);
            }
            break;
        case 284: info.planar_configuration = first_value(env, f, e); break;
        case 296: info.resolution_unit = first_value(env, f, e); break;
        case 317: predictor = first_value(env, f, e); break;
        // ColorMap and ICC entries are only noted here. They are read after the loop, once
        // photometric and depth are known.
        case 320: map = e; break;
        case 322: have_tiles = true, info.tile_width = first_value(env, f, e); break;
        case 323: info.tile_length = first_value(env, f, e); break;
        case 324:
            info.tile_offset_count = e.count;
            info.tile_offsets_type = e.type;
            info.tile_offsets_at = e.values();
            break;
        case 325:
            info.tile_byte_count_count = e.count;
            info.tile_byte_counts_type = e.type;
            info.tile_byte_counts_at = e.values();
            break;
        case 34675: icc = e; break;
        default:
            // A kept tag is copied only when all its bytes lie inside the data.
            if (is_geotiff_tag(e.tag) && f.has(e.values(), e.bytes()))
                append_tag(input, keep_tag(env, f.at(e.values()), e, !f.big));
            break;
        }
    }

    uint32_t c = info.compression;
    // Only no compression, LZW, PackBits and JPEG 2000 are read.
    if (c != 1 && c != 5 && c != 32773 && c != 33003) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    // Planar LZW is refused above two channels.
    if (c == 5 && info.planar_configuration == 2 && info.channels > 2) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    if (info.channels < 1 || info.channels > 4) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    // Tiles are accepted alongside a strip tag only when that tag lists at most one strip.
    if (have_tiles && have_strips && info.strip_count > 1) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    // Depths of 8 to 16 bits are read for up to four channels, and 1 bit only for a single
    // channel. A 4-bit grey file is therefore refused.
    if ((info.depth < 8 || info.depth > 16) && !(info.depth == 1 && info.channels == 1))
        ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    if (info.width == 0 || info.height == 0) ErrorExit(env, QX_J2K_E_BAD_FILE);
    // Any planar value other than 1 or 2 is treated as chunky.
    if (info.planar_configuration != 1 && info.planar_configuration != 2) info.planar_configuration = 1;
    // Samples are read as stored: grey (0, 1), RGB (2), palette (3), mask (4) and
    // separated inks (5). YCbCr, CIE L*a*b* and the LogL/LogLuv encodings need a
    // conversion to be pictures and are not read.
    if (info.photometric > 5) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    // The predictor belongs to LZW, as libtiff has it (other codings ignore the tag):
    // horizontal differencing of 8- or 16-bit samples is undone; the floating-point
    // predictor, differencing of other depths and unknown predictors are not read.
    if (c == 5 && predictor != 1 && (predictor != 2 || (info.depth != 8 && info.depth != 16)))
        ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    // The predictor survives only as a flag for LZW with horizontal differencing.
    info.predictor = c == 5 && predictor == 2;
    // Any fill order other than 2 counts as 1.
    if (info.fill_order != 2) info.fill_order = 1;

    // Palette: 8-bit indices of one sample into 3 x 256 16-bit entries.
    uint64_t channel_count = info.channels;
    if (info.photometric == 3) {
        // The map must hold at least 768 values, all inside the data; only the first 3 x 256 are
        // read.
        if (info.depth != 8 || info.channels != 1 || map.count < 3u * 256u || !f.has(map.values(), 2ull * map.count))
            ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
        uint32_t entries = 256;
        auto* colour_map = static_cast<uint16_t*>(SafeMallocInternal(env, 3u * entries * sizeof(uint16_t)));
        for (uint32_t k = 0; k < 3 * entries; ++k)
            colour_map[k] = static_cast<uint16_t>(f.u16(map.values() + 2ull * k));
        // The map is owned by the input record and replaces any earlier one. info.colour_map only
        // points at it.
        if (input->colour_map) SafeFreeInternal(env, input->colour_map);
        input->colour_map = colour_map;
        input->colour_map_length = 3u * entries * sizeof(uint16_t);
        info.colour_map = colour_map;
        info.colour_map_entries = entries;
        // A grey map gives one channel, otherwise three.
        channel_count = grey_colour_map(colour_map, entries) ? 1 : 3;
    }

    // A profile is kept only when it lies inside the data and is not empty. A profile failing the
    // structure check stops with the ICC status; a kept copy replaces the record's earlier
    // profile.
    if (icc.tag && f.has(icc.values(), icc.bytes()) && icc.bytes() > 0) {
        const uint8_t* profile = f.at(icc.values());
        if (!icc_profile_is_sound(profile, icc.bytes())) ErrorExit(env, QX_J2K_E_BAD_ICC_PROFILE);
        auto* copy = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(icc.bytes())));
        std::memcpy(copy, profile, static_cast<size_t>(icc.bytes()));
        if (input->colour.icc_profile) SafeFreeInternal(env, input->colour.icc_profile);
        input->colour.icc_profile = copy;
        input->colour.icc_length = icc.bytes();
    }

    if (have_tiles) {
        if (info.tile_width == 0 || info.tile_length == 0) ErrorExit(env, QX_J2K_E_BAD_FILE);
        // Tile counts round up: width 1000 with 256-wide tiles gives 4 tiles across.
        info.tiles_across = (info.width + info.tile_width - 1) / info.tile_width;
        info.tiles_down = (info.height + info.tile_length - 1) / info.tile_length;
    }
    // A RowsPerStrip of 0 is read as one strip for the whole image.
    if (info.rows_per_strip == 0) info.rows_per_strip = info.height;

    // When MaxSampleValue is present and nonzero, the channel depth is log2ceil of its largest
    // value instead of BitsPerSample. info.depth, which drives decoding, stays unchanged.
    uint8_t depth = static_cast<uint8_t>(have_max && max_sample ? log2ceil(max_sample) : info.depth);
    j2k_channel* records = j2k_new_channels(env, channel_count);
    for (uint64_t k = 0; k < channel_count; ++k) records[k].depth = depth;
    input->channels = records;
    input->channel_count = channel_count;
    input->height = info.height;
    input->width = info.width;
    input->resolution[0] = info.resolution_unit;
    input->resolution[1] = info.x_resolution[0];
    input->resolution[2] = info.x_resolution[1];
    input->resolution[3] = info.y_resolution[0];
    input->resolution[4] = info.y_resolution[1];
    // The tiff_info block is allocated once per record and overwritten by later calls.
    if (!input->tiff) input->tiff = static_cast<tiff_info*>(SafeMallocInternal(env, sizeof(tiff_info)));
    *input->tiff = info;
    if (out_info) *out_info = info;

    // The result points at the first tile's data when tile offsets exist, else at the first
    // strip's. It is nullptr when neither exists or the data lie outside the file, and both
    // loaders treat that as a bad file.
    uint64_t first = 0;
    if (have_tiles && info.tile_offset_count)
        first = entry_value(env, f, info.tile_offsets_type, info.tile_offsets_at, 0);
    else if (have_strips && info.strip_count)
        first = entry_value(env, f, info.strip_offsets_type, info.strip_offsets_at, 0);
    else
        return nullptr;
    return f.has(first, 1) ? f.at(first) : nullptr;
}

// ---------------------------------------------------------------------------
// Decompression.

void tiff_packbits_decode(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* out, uint64_t out_length)
{
    // Decoding runs until out_length bytes are written, and input ending first is status 202. A
    // header n of 0 to 127 copies n + 1 literal bytes, -1 to -127 repeats the next byte 1 - n
    // times, and -128 is skipped. A run reaching past out_length is cut.
    uint64_t i = 0, o = 0;
    while (o < out_length) {
        if (i >= length) ErrorExit(env, QX_J2K_E_BAD_FILE);
        int n = static_cast<int8_t>(data[i++]);
        if (n >= 0) {
            uint64_t run = static_cast<uint64_t>(n) + 1;
            // The whole literal run must be present, even when only part of it is used.
            if (run > length - i) ErrorExit(env, QX_J2K_E_BAD_FILE);
            uint64_t take = std::min(run, out_length - o);
            std::memcpy(out + o, data + i, static_cast<size_t>(take));
            i += run;
            o += take;
        } else if (n != -128) {
            if (i >= length) ErrorExit(env, QX_J2K_E_BAD_FILE);
            uint64_t run = std::min<uint64_t>(static_cast<uint64_t>(1 - n), out_length - o);
            std::memset(out + o, data[i++], static_cast<size_t>(run));
            o += run;
        }
    }
}

namespace {

// Mirrors a byte's bits in three swap steps: 0x01 becomes 0x80, and 0xB0 becomes 0x0D.
uint8_t reverse_bits(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace

void tiff_lzw_decode(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* out, uint64_t out_length,
                     int fill_order)
{
    // Codes 0 to 255 stand for themselves, 256 clears the table and 257 ends the data. New entries
    // start at 258, and the table stops growing at 4096.
    constexpr int kTable = 4096, kClear = 256, kEnd = 257;
    // Each entry is kept as a prefix code, its last byte and its first byte, so a string is
    // rebuilt by following prefixes back to a single byte.
    std::vector<uint16_t> prefix(kTable);
    std::vector<uint8_t> suffix(kTable), first(kTable);
    std::vector<uint8_t> stack(kTable);
    for (int k = 0; k < 256; ++k) suffix[k] = first[k] = static_cast<uint8_t>(k);
    int next = 258, width = 9, old = -1;
    uint64_t pos = 0, o = 0;
    uint32_t bits = 0;
    int have = 0;
    // Codes are read most significant bit first from a bit accumulator; -1 means the data ran out.
    auto read_code = [&]() -> int {
        while (have < width) {
            if (pos >= length) return -1;
            uint8_t b = data[pos++];
            if (fill_order == 2) b = reverse_bits(b);
            bits = (bits << 8) | b;
            have += 8;
        }
        have -= width;
        return static_cast<int>((bits >> have) & ((1u << width) - 1));
    };
    // A string is gathered last byte first on the stack and then written forward; bytes past
    // out_length are dropped.
    auto emit = [&](int code) {
        int n = 0;
        for (int c = code; c >= 0 && n < kTable; c = c < 256 ? -1 : prefix[c]) stack[n++] = suffix[c];
        while (n && o < out_length) out[o++] = stack[--n];
    };
    while (o < out_length) {
        int code = read_code();
        // An end code, or data running out before out_length bytes exist, is status 202.
        if (code < 0 || code == kEnd) ErrorExit(env, QX_J2K_E_BAD_FILE);
        if (code == kClear) {
            next = 258, width = 9, old = -1;
            continue;
        }
        // The first code after a clear must be a single byte, and it adds no entry.
        if (old < 0) {
            if (code > 255) ErrorExit(env, QX_J2K_E_BAD_FILE);
            emit(code);
            old = code;
            continue;
        }
        // A code may be at most the next free one. code == next is a string that begins and ends
        // with the previous string's first byte.
        if (code > next || (code == next && next >= kTable)) ErrorExit(env, QX_J2K_E_BAD_FILE);
        // The new entry is the previous string plus the current string's first byte; when code ==
        // next, that byte is the previous string's own first byte.
        uint8_t head = code < next ? first[code] : first[old];
        if (next < kTable) {
            prefix[next] = static_cast<uint16_t>(old);
            suffix[next] = head;
            first[next] = first[old];
            ++next;
        }
        emit(code);
        old = code;
        // The width grows one code before each size fills (at 511, 1023 and 2047), the early
        // change used by TIFF's LZW. After a clear it falls back to 9.
        if (next >= 2047)
            width = 12;
        else if (next >= 1023)
            width = 11;
        else if (next >= 511)
            width = 10;
    }
}

namespace {

// Horizontal differencing undone on rows of 8- or 16-bit samples (16-bit words in
// the file's byte order).
void undo_predictor(uint8_t* raw, uint64_t rows, uint64_t columns, uint64_t samples, uint32_t bits, bool big)
{
    // Each sample adds the one samples positions earlier in its row, so each row's first pixel
    // stays as stored. With 3 samples, stored 10, 20, 30, 1, 2, 3 becomes 10, 20, 30, 11, 22, 33.
    uint64_t n = columns * samples;
    if (bits == 8) {
        for (uint64_t r = 0; r < rows; ++r) {
            uint8_t* row = raw + r * n;
            for (uint64_t i = samples; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - samples]);
        }
    } else if (bits == 16) {
        // 16-bit sums wrap modulo 65536 and are written back in the file's byte order.
        for (uint64_t r = 0; r < rows; ++r) {
            uint8_t* row = raw + r * n * 2;
            for (uint64_t i = samples; i < n; ++i) {
                uint16_t a, b;
                uint8_t* pa = row + 2 * (i - samples);
                uint8_t* pb = row + 2 * i;
                if (big) {
                    read_word_bigendian(&a, pa), read_word_bigendian(&b, pb);
                    write_word_bigendian(static_cast<uint16_t>(a + b), pb);
                } else {
                    read_word_littleendian(&a, pa), read_word_littleendian(&b, pb);
                    write_word_littleendian(static_cast<uint16_t>(a + b), pb);
                }
            }
        }
    }
}

// Sample s of a row of bit-packed samples of the given width (most significant bit
// first).
uint32_t packed_sample(const uint8_t* row, uint64_t s, uint32_t bits)
{
    // Example: with 4-bit samples, s = 3 starts at bit 12, the low half of byte 1.
    uint64_t bit = s * bits;
    uint32_t v = 0;
    for (uint32_t k = 0; k < bits; ++k, ++bit) v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1);
    return v;
}

void put_sample(j2k_channel& ch, uint64_t index, uint32_t bits, uint32_t v)
{
    // Samples up to 8 bits take one byte; deeper ones take a 16-bit word in native order.
    if (bits <= 8) {
        ch.samples[index] = static_cast<uint8_t>(v);
    } else {
        auto w = static_cast<uint16_t>(v);
        std::memcpy(ch.samples + index * 2, &w, 2);
    }
}

// Gives the same count as tiff_image_info: one for a grey palette, three for a colour one, else
// SamplesPerPixel.
uint64_t channel_count_of(const tiff_info* info)
{
    if (info->photometric == 3 && info->colour_map)
        return grey_colour_map(info->colour_map, info->colour_map_entries) ? 1 : 3;
    return info->channels;
}

// Stored samples (uncompressed form) of rows x columns pixels to the channels.
void distribute(const uint8_t* raw, uint64_t row_bytes, uint64_t samples, const tiff_info* info, j2k_channel* channels,
                uint64_t rows, uint64_t columns, uint64_t dest_offset, int channel_index)
{
    const uint32_t bits = info->depth;
    // WhiteIsZero data with one sample of up to 8 bits are inverted: a 1-bit 0 becomes 1, and an
    // 8-bit 200 becomes 55.
    const bool invert = info->photometric == 0 && samples == 1 && bits <= 8;
    const uint32_t max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    const bool colour_palette = info->photometric == 3 && info->colour_map && channel_count_of(info) == 3;
    for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* row = raw + r * row_bytes;
        for (uint64_t x = 0; x < columns; ++x) {
            uint64_t at = dest_offset + r * columns + x;
            // Palette images read one byte a pixel as the index and keep the top byte of each
            // 16-bit map entry, so 0xABCD gives 0xAB. With a channel index, only that channel gets
            // the red value.
            if (info->photometric == 3 && info->colour_map) {
                uint32_t index = row[x];
                const uint16_t* map = info->colour_map;
                uint32_t e = info->colour_map_entries;
                int c0 = channel_index >= 0 ? channel_index : 0;
                channels[c0].samples[at] = static_cast<uint8_t>(map[index] >> 8);
                if (colour_palette && channel_index < 0) {
                    channels[1].samples[at] = static_cast<uint8_t>(map[e + index] >> 8);
                    channels[2].samples[at] = static_cast<uint8_t>(map[2 * e + index] >> 8);
                }
                continue;
            }
            for (uint64_t s = 0; s < samples; ++s) {
                uint64_t sample = x * samples + s;
                uint32_t v;
                // Depths 8 and 16 are read directly, 16-bit words in the file's byte order. Other
                // depths are unpacked bit by bit through packed_sample.
                if (bits == 8) {
                    v = row[sample];
                } else if (bits == 16) {
                    uint16_t w;
                    if (info->big_endian)
                        read_word_bigendian(&w, row + 2 * sample);
                    else
                        read_word_littleendian(&w, row + 2 * sample);
                    v = w;
                } else {
                    v = packed_sample(row, sample, bits);
                }
                if (invert) v = max - v;
                // In a planar piece every sample goes to channel_index; otherwise sample s goes to
                // channel s. Channels without a plane are skipped.
                j2k_channel& ch = channels[channel_index >= 0 ? static_cast<uint64_t>(channel_index) : s];
                if (ch.samples) put_sample(ch, at, bits, v);
            }
        }
    }
}

}  // namespace

namespace {

// A nested library handle and the buffer it handed out, released on every path.
struct NestedDecoder {
    qx_j2k_t* handle = nullptr;
    uint8_t* planes = nullptr;
    ~NestedDecoder()
    {
        if (planes) qx_j2k_free(handle, planes);
        if (handle) qx_j2k_destroy(handle);
    }
};

// A strip or tile holding a JPEG 2000 codestream: decoded through a nested library
// handle to planar samples, whose planes fill the strip's rows of the channels (one
// plane into channel_index when it is given). Samples the codestream does not cover
// stay as they are; a codestream of other depth or more planes than the image has
// contributes what fits. A codestream larger than its strip or tile is refused
// before it is decoded (202): each piece costs what its own area holds, also when
// every strip of a file points at one codestream of a far larger image.
void decode_j2k_strip(j2k_env* env, const uint8_t* data, uint64_t length, j2k_channel* channels, const tiff_info* info,
                      uint64_t rows, uint64_t columns, uint64_t dest_offset, int channel_index)
{
    // The piece is a codestream (or a JP2 file): anything else, a TIFF file among
    // them, would be decoded by content and could hold this very piece again.
    static const uint8_t kJp2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    // Only a raw codestream or bytes starting with kJp2Signature are accepted before the nested
    // decoder sees them.
    const bool codestream = length >= 2 && data[0] == 0xFF && data[1] == 0x4F;
    const bool jp2 = length >= sizeof kJp2Signature && std::memcmp(data, kJp2Signature, sizeof kJp2Signature) == 0;
    if (!codestream && !jp2) ErrorExit(env, QX_J2K_E_BAD_FILE);
    NestedDecoder nested;
    // A failed create is reported as a memory status; other failures pass on the nested library's
    // own status.
    if (qx_j2k_create(&nested.handle) != 0 || !nested.handle) ErrorExit(env, QX_J2K_E_MEMORY);
    int status = qx_j2k_set_input_image(nested.handle, data, length);
    if (status != 0) ErrorExit(env, status);
    // The piece's own area: a tile's, or a strip's (the last strip of an image may be
    // coded as a whole one).
    const uint64_t piece_rows = std::max<uint64_t>(
        rows, info->tile_width ? info->tile_length : std::min<uint64_t>(info->rows_per_strip, info->height));
    uint64_t coded_width = 0, coded_height = 0;
    status = qx_j2k_get_input_image_info(nested.handle, &coded_width, &coded_height, nullptr, nullptr);
    if (status != 0) ErrorExit(env, status);
    // The coded size is checked before decoding, so a piece cannot make the nested decoder produce
    // more than its own area.
    if (coded_height > piece_rows || coded_width > columns) ErrorExit(env, QX_J2K_E_BAD_FILE);
    // A failure here skips the output call and is reported just below.
    status = qx_j2k_set_input_j2k_color_level(nested.handle, 1, 1);
    uint64_t plane_length = 0, height = 0, width = 0, planes = 0, bits = 0;
    if (status == 0)
        status = qx_j2k_get_output_image_raw(nested.handle, &nested.planes, &plane_length, &height, &width, &planes,
                                             &bits, 0);
    if (status != 0) ErrorExit(env, status);
    if (!nested.planes || planes == 0 || height == 0 || width == 0) ErrorExit(env, QX_J2K_E_BAD_FILE);
    const uint64_t pixels = height * width;
    // Bytes per sample come from the buffer size: 3 planes of 100 x 100 pixels in 60,000 bytes
    // give 2.
    const uint64_t sample_size = plane_length / (pixels * planes);
    if (sample_size != 1 && sample_size != 2) ErrorExit(env, QX_J2K_E_BAD_FILE);
    const uint64_t targets = channel_index >= 0 ? 1 : info->channels;
    const uint32_t depth = info->depth;
    // Samples deeper than the image's keep their top bits.
    const uint64_t coded_depth = bits / planes;
    // Example: a 16-bit codestream in a 12-bit image shifts each sample right by 4.
    const uint32_t shift = coded_depth > depth ? static_cast<uint32_t>(coded_depth - depth) : 0;
    // Only the overlap of the coded and the requested area is copied; samples outside it keep
    // their earlier values.
    const uint64_t copy_rows = std::min(rows, height), copy_columns = std::min(columns, width);
    // At most three planes are copied, and no more than the target channels offer.
    for (uint64_t p = 0; p < std::min<uint64_t>({planes, targets, 3}); ++p) {
        j2k_channel& ch = channels[channel_index >= 0 ? static_cast<uint64_t>(channel_index) : p];
        if (!ch.samples) continue;
        const uint8_t* plane = nested.planes + p * pixels * sample_size;
        for (uint64_t r = 0; r < copy_rows; ++r)
            for (uint64_t x = 0; x < copy_columns; ++x) {
                const uint8_t* at = plane + (r * width + x) * sample_size;
                uint32_t v = at[0];
                if (sample_size == 2) {
                    uint16_t word;
                    std::memcpy(&word, at, 2);
                    v = word;
                }
                put_sample(ch, dest_offset + r * columns + x, depth, v >> shift);
            }
    }
}

}  // namespace

void decode_tiff(j2k_env* env, const uint8_t* data, uint64_t length, j2k_channel* channels, const tiff_info* info,
                 uint64_t rows, uint64_t columns, uint64_t dest_offset, int channel_index)
{
    if (info->compression == 33003) {
        decode_j2k_strip(env, data, length, channels, info, rows, columns, dest_offset, channel_index);
        return;
    }
    // A planar piece, or one aimed at a single channel, carries one sample a pixel; a chunky piece
    // carries all SamplesPerPixel.
    const uint64_t samples = (channel_index >= 0 || info->planar_configuration == 2) ? 1 : info->channels;
    const uint64_t row_bytes = row_bytes_of(columns, samples, info->depth);
    // Refuses a row count whose product with the row size would wrap.
    if (rows && row_bytes > UINT64_MAX / rows) ErrorExit(env, QX_J2K_E_BAD_FILE);
    const uint64_t raw_size = rows * row_bytes;
    // A piece with no rows or no columns decodes nothing.
    if (raw_size == 0) return;
    // The piece's stored size may not exceed what its coding can produce from length bytes. For
    // uncompressed data this means the piece holds at least raw_size bytes, so the rows read below
    // stay inside it.
    if (raw_size > tiff_expansion_limit(info->compression, length)) ErrorExit(env, QX_J2K_E_BAD_FILE);
    // FillOrder 2 stores the bits of every byte least significant first, whatever
    // the coding: the bytes are turned round before they are decoded, as libtiff
    // does with the strips and tiles it reads.
    uint8_t* reversed = nullptr;
    if (info->fill_order == 2) {
        // Uncompressed data need only raw_size bytes reversed; coded data are reversed whole.
        const uint64_t n = info->compression == 1 ? raw_size : length;
        reversed = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(n)));
        for (uint64_t i = 0; i < n; ++i) reversed[i] = reverse_bits(data[i]);
        data = reversed;
        length = n;
    }
    const uint8_t* raw = data;
    uint8_t* work = nullptr;
    if (info->compression != 1) {
        work = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(raw_size)));
        // LZW is called with fill order 1 because any reversal has already been done above; every
        // other coding reaching this point is decoded as PackBits.
        if (info->compression == 5)
            tiff_lzw_decode(env, data, length, work, raw_size, 1);
        else
            tiff_packbits_decode(env, data, length, work, raw_size);
        raw = work;
    }
    // Set only under LZW (tiff_image_info).
    if (info->predictor && work) undo_predictor(work, rows, columns, samples, info->depth, info->big_endian);
    distribute(raw, row_bytes, samples, info, channels, rows, columns, dest_offset, channel_index);
    if (work) SafeFreeInternal(env, work);
    if (reversed) SafeFreeInternal(env, reversed);
}

void load_lzw_strip_singlechannel(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* dest, uint64_t rows,
                                  uint64_t columns, int predictor, int fill_order)
{
    // The destination takes rows x columns bytes of 8-bit samples directly, with the predictor
    // undone on them in place.
    tiff_lzw_decode(env, data, length, dest, rows * columns, fill_order);
    if (predictor) undo_predictor(dest, rows, columns, 1, 8, false);
}

// Builds a minimal tiff_info for chunky 8-bit RGB LZW data and lets decode_tiff spread
// samples_per_pixel interleaved samples into channels from dest_offset on.
void load_lzw_strip_RGB(j2k_env* env, const uint8_t* data, uint64_t length, j2k_channel* channels, uint64_t dest_offset,
                        uint64_t rows, uint64_t columns, uint64_t samples_per_pixel, int predictor, int fill_order)
{
    tiff_info info{};
    info.compression = 5;
    info.channels = static_cast<uint32_t>(samples_per_pixel);
    info.planar_configuration = 1;
    info.depth = 8;
    info.photometric = 2;
    info.predictor = predictor != 0;
    info.fill_order = static_cast<uint32_t>(fill_order);
    decode_tiff(env, data, length, channels, &info, rows, columns, dest_offset, -1);
}

void load_rle_strip_singlechannel(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* dest,
                                  uint64_t dest_offset, uint64_t dest_stride, uint8_t, uint64_t rows, uint64_t columns,
                                  int packbits)
{
    // Without PackBits, the data must already hold rows x columns bytes.
    uint64_t count = rows * columns;
    std::vector<uint8_t> work;
    const uint8_t* src = data;
    if (packbits) {
        work.resize(static_cast<size_t>(count));
        tiff_packbits_decode(env, data, length, work.data(), count);
        src = work.data();
    } else if (length < count) {
        ErrorExit(env, QX_J2K_E_BAD_FILE);
    }
    // A stride of 0 is treated as 1, so the bytes are written contiguously.
    uint64_t stride = dest_stride ? dest_stride : 1;
    for (uint64_t i = 0; i < count; ++i) dest[dest_offset + i * stride] = src[i];
}

void load_rle_palettized_strip(j2k_env* env, const uint8_t* data, uint64_t length, j2k_channel* channels,
                               const uint16_t* colour_map, uint64_t dest_offset, uint64_t rows, uint64_t columns,
                               uint64_t skip, uint64_t channel_count, int packbits)
{
    uint64_t count = rows * columns;
    // The first skip decoded bytes are dropped before the indices. The map holds 256 red, then 256
    // green, then 256 blue 16-bit entries, and the top byte of each is kept.
    std::vector<uint8_t> work(static_cast<size_t>(count + skip));
    if (packbits)
        tiff_packbits_decode(env, data, length, work.data(), count + skip);
    else if (length < count + skip)
        ErrorExit(env, QX_J2K_E_BAD_FILE);
    else
        std::memcpy(work.data(), data, static_cast<size_t>(count + skip));
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t index = work[static_cast<size_t>(skip + i)];
        channels[0].samples[dest_offset + i] = static_cast<uint8_t>(colour_map[index] >> 8);
        // With fewer than three channels, only the red value reaches channel 0.
        if (channel_count >= 3) {
            channels[1].samples[dest_offset + i] = static_cast<uint8_t>(colour_map[256 + index] >> 8);
            channels[2].samples[dest_offset + i] = static_cast<uint8_t>(colour_map[512 + index] >> 8);
        }
    }
}

void load_1bpp_strip(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* dest, uint64_t rows, uint64_t columns,
                     int black_is_zero, int first_bit)
{
    // Each row starts on a byte boundary and its first first_bit & 7 bits are skipped: first_bit 3
    // and 10 columns give (3 + 10 + 7) / 8 = 2 bytes a row.
    uint64_t stride = (static_cast<uint64_t>(first_bit & 7) + columns + 7) / 8;
    // All rows must fit in length.
    if (rows && stride > length / rows) ErrorExit(env, QX_J2K_E_BAD_FILE);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t x = 0; x < columns; ++x) {
            uint64_t bit = static_cast<uint64_t>(first_bit & 7) + x;
            uint8_t v = (data[r * stride + bit / 8] >> (7 - bit % 8)) & 1;
            // A nonzero black_is_zero keeps the bit as read; otherwise it is inverted.
            dest[r * columns + x] = black_is_zero ? v : static_cast<uint8_t>(1 - v);
        }
}

// ---------------------------------------------------------------------------
// Strips and tiles.

namespace {

// Start and length of strip or tile i: the length is its byte count when the file
// has one, cut at the end of the data, else everything up to the end of the data.
void piece_of(j2k_env* env, const TiffFile& f, uint16_t offsets_type, uint64_t offsets_at, uint32_t offset_count,
              uint16_t counts_type, uint64_t counts_at, uint32_t count_count, uint64_t i, const uint8_t** start,
              uint64_t* length)
{
    if (i >= offset_count) ErrorExit(env, QX_J2K_E_BAD_FILE);
    uint64_t offset = entry_value(env, f, offsets_type, offsets_at, i);
    // The offset itself must lie inside the data.
    if (!f.has(offset, 0)) ErrorExit(env, QX_J2K_E_BAD_FILE);
    uint64_t rest = f.length - (offset - f.shift);
    uint64_t n = rest;
    // Example: shift 0, a 1500-byte file, offset 1000 and byte count 800 give 500 bytes.
    if (i < count_count) n = std::min<uint64_t>(rest, entry_value(env, f, counts_type, counts_at, i));
    *start = f.at(offset);
    *length = n;
}

}  // namespace

void internal_free_region_buffers(j2k_env* env, tiff_region_buffer* first)
{
    // Frees each buffer's sample planes, its channel array and the buffer itself, following next;
    // a null list is allowed.
    while (first) {
        tiff_region_buffer* next = first->next;
        for (uint64_t c = 0; c < first->channel_count; ++c)
            if (first->channels[c].samples) SafeFreeInternal(env, first->channels[c].samples);
        if (first->channels) SafeFreeInternal(env, first->channels);
        SafeFreeInternal(env, first);
        first = next;
    }
}

tiff_region_buffer* load_region_buffers_from_tif_tiles(j2k_env* env, const uint8_t* file, uint64_t file_length,
                                                       const tiff_info* info, j2k_channel* out_channels, uint8_t depth,
                                                       uint64_t region_height, uint64_t region_width, uint64_t origin)
{
    TiffFile f{file, file_length, 0, info->big_endian != 0};
    const uint64_t tw = info->tile_width, tl = info->tile_length;
    if (tw == 0 || tl == 0 || region_height == 0 || region_width == 0) ErrorExit(env, QX_J2K_E_BAD_FILE);
    // origin packs the rectangle's first column in the upper 32 bits and its first row in the
    // lower 32.
    const uint64_t col0 = origin >> 32, row0 = origin & 0xFFFFFFFFu;
    const uint64_t channels = channel_count_of(info);
    const uint64_t bytes = static_cast<uint64_t>(sample_bytes(static_cast<uint8_t>(info->depth)));
    const uint64_t across = info->tiles_across, down = info->tiles_down;
    if (across == 0 || down == 0) ErrorExit(env, QX_J2K_E_BAD_FILE);
    // Only tiles meeting the rectangle are decoded: with 256-row tiles, rows 300 to 399 lie in
    // tile row 1 alone. The last tile row and column are clipped to the counts from
    // tiff_image_info.
    const uint64_t tr0 = row0 / tl, tr1 = std::min(down - 1, (row0 + region_height - 1) / tl);
    const uint64_t tc0 = col0 / tw, tc1 = std::min(across - 1, (col0 + region_width - 1) / tw);
    const bool planar = info->planar_configuration == 2 && info->channels > 1;

    tiff_region_buffer* head = nullptr;
    tiff_region_buffer** link = &head;
    for (uint64_t tr = tr0; tr <= tr1; ++tr)
        for (uint64_t tc = tc0; tc <= tc1; ++tc) {
            uint64_t t = tr * across + tc;
            // Each region buffer is linked into the list before it is filled, and it covers a full
            // tile even at the image's right and bottom edges.
            auto* rb = static_cast<tiff_region_buffer*>(SafeCallocInternal(env, sizeof(tiff_region_buffer)));
            *link = rb;
            link = &rb->next;
            rb->row = tr * tl;
            rb->column = tc * tw;
            rb->tile_length = tl;
            rb->tile_width = tw;
            rb->channel_count = channels;
            rb->channels = j2k_new_channels(env, channels);
            for (uint64_t c = 0; c < (planar ? info->channels : 1); ++c) {
                // Planar tile entries are taken plane after plane: channel c's tile t is entry t +
                // c x tiles across x tiles down.
                uint64_t index = planar ? t + c * across * down : t;
                const uint8_t* data = nullptr;
                uint64_t length = 0;
                if (info->tile_offset_count) {
                    piece_of(env, f, info->tile_offsets_type, info->tile_offsets_at, info->tile_offset_count,
                             info->tile_byte_counts_type, info->tile_byte_counts_at, info->tile_byte_count_count, index,
                             &data, &length);
                } else {
                    uint64_t offset = index * channels * tw * tl;
                    if (!f.has(offset, 0)) ErrorExit(env, QX_J2K_E_BAD_FILE);
                    data = f.at(offset);
                    length = f.length - offset;
                }
                // Each tile piece is checked against its coding's expansion bound before it is
                // decoded.
                if (!planes_fit(*info, planar ? 1 : info->channels, tw, tl, planar ? 1 : channels, bytes, length))
                    ErrorExit(env, QX_J2K_E_BAD_FILE);
                // Planes are allocated, zeroed, on the first pass only; later planar passes fill
                // the other channels of the same buffers.
                if (c == 0)
                    for (uint64_t k = 0; k < channels; ++k) {
                        rb->channels[k].depth = static_cast<uint8_t>(info->depth);
                        rb->channels[k].samples =
                            static_cast<uint8_t*>(SafeCallocInternal(env, static_cast<size_t>(tw * tl * bytes)));
                    }
                // Each tile decodes at offset 0 into tile-sized planes.
                decode_tiff(env, data, length, rb->channels, info, tl, tw, 0, planar ? static_cast<int>(c) : -1);
            }
        }

    // With out_channels, each tile's overlap with the rectangle is copied row by row into planes
    // of the rectangle's size. Without it, the caller gets only the list.
    if (out_channels) {
        for (uint64_t k = 0; k < channels; ++k) {
            out_channels[k].depth = depth;
            out_channels[k].h_subsampling = out_channels[k].v_subsampling = 1;
            out_channels[k].samples = static_cast<uint8_t*>(
                SafeCallocInternal(env, static_cast<size_t>(region_height * region_width * bytes)));
        }
        for (tiff_region_buffer* rb = head; rb; rb = rb->next) {
            // The overlap is the intersection of the tile's rows and columns with the rectangle's;
            // a tile that misses it is skipped.
            uint64_t y0 = std::max(rb->row, row0), y1 = std::min(rb->row + tl, row0 + region_height);
            uint64_t x0 = std::max(rb->column, col0), x1 = std::min(rb->column + tw, col0 + region_width);
            if (y0 >= y1 || x0 >= x1) continue;
            for (uint64_t k = 0; k < channels; ++k)
                for (uint64_t y = y0; y < y1; ++y)
                    std::memcpy(out_channels[k].samples + ((y - row0) * region_width + (x0 - col0)) * bytes,
                                rb->channels[k].samples + ((y - rb->row) * tw + (x0 - rb->column)) * bytes,
                                static_cast<size_t>((x1 - x0) * bytes));
        }
    }
    return head;
}

namespace {

// How a stripped image's strips lie: rows per strip, strips per plane, planes and the
// index step from one plane's strips to the next. Refuses a directory listing fewer
// strips than the image needs, and a single uncompressed strip shorter than the image.
struct strip_layout {
    uint64_t rows, strips, planes, per_plane;
};

strip_layout strip_layout_of(j2k_env* env, const tiff_info& info, const TiffFile& f, const uint8_t* first, bool planar)
{
    const uint64_t w = info.width, h = info.height;
    strip_layout sl;
    // Rows per strip are clamped to 1..height, so height 1000 with 300 rows a strip gives 4
    // strips.
    sl.rows = std::min<uint64_t>(std::max<uint32_t>(info.rows_per_strip, 1), h);
    sl.strips = (h + sl.rows - 1) / sl.rows;
    // A single uncompressed strip without a palette and of 8 bits or more must hold the whole
    // image between its start and the end of the data. Otherwise the status is BUFFER_TOO_SMALL.
    if (info.compression == 1 && info.strip_count == 1 && !info.colour_map && info.depth >= 8 &&
        static_cast<uint64_t>(f.data + f.length - first) < h * row_bytes_of(w, info.channels, info.depth))
        ErrorExit(env, QX_J2K_E_BUFFER_TOO_SMALL);
    sl.planes = planar ? info.channels : 1;
    // The directory must list a strip for every strip row of every plane.
    if (static_cast<uint64_t>(info.strip_count) < sl.strips * sl.planes) ErrorExit(env, QX_J2K_E_BAD_FILE);
    // Planar files take their strips per plane from the listed count, so plane p's strips begin at
    // p x per_plane.
    sl.per_plane = planar ? info.strip_count / sl.planes : sl.strips;
    return sl;
}

}  // namespace

void tiff_load_image_mem(j2k_env* env, j2k_image* input, j2k_image* decoded, j2k_image*)
{
    tiff_info info{};
    int big = 0;
    const uint8_t* first = tiff_image_info(env, input, 0, &info, &big);
    // A depth of 0 from the file is refused as a bad file.
    if (!first || info.depth == 0) ErrorExit(env, QX_J2K_E_BAD_FILE);
    // The file is reopened without a window, so offsets count from the file's start.
    TiffFile f = file_of(env, input, 0);
    const uint64_t w = info.width, h = info.height;
    const uint64_t channels = input->channel_count;
    const uint64_t bytes = static_cast<uint64_t>(sample_bytes(static_cast<uint8_t>(info.depth)));
    const bool planar = info.planar_configuration == 2 && info.channels > 1;
    // The stored image cannot be larger than its data allow.
    if (!planes_fit(info, info.channels, w, h, channels, bytes, f.length)) ErrorExit(env, QX_J2K_E_BAD_FILE);

    j2k_channel* records = j2k_new_channels(env, channels);
    // Channels keep info.depth, not the depth derived from MaxSampleValue.
    for (uint64_t c = 0; c < channels; ++c) records[c].depth = static_cast<uint8_t>(info.depth);
    // Tiled images decode as one region covering the whole image; the tile buffers are freed once
    // copied.
    if (info.tile_width) {
        tiff_region_buffer* list = load_region_buffers_from_tif_tiles(env, f.data, f.length, &info, records,
                                                                      static_cast<uint8_t>(info.depth), h, w, 0);
        internal_free_region_buffers(env, list);
    } else {
        for (uint64_t c = 0; c < channels; ++c)
            records[c].samples = static_cast<uint8_t*>(SafeCallocInternal(env, static_cast<size_t>(h * w * bytes)));
        const strip_layout sl = strip_layout_of(env, info, f, first, planar);
        const uint64_t rps = sl.rows, strips = sl.strips, planes = sl.planes, per_plane = sl.per_plane;
        for (uint64_t p = 0; p < planes; ++p)
            for (uint64_t s = 0; s < strips; ++s) {
                const uint8_t* data;
                uint64_t length;
                piece_of(env, f, info.strip_offsets_type, info.strip_offsets_at, info.strip_count,
                         info.strip_byte_counts_type, info.strip_byte_counts_at, info.strip_byte_count_count,
                         p * per_plane + s, &data, &length);
                // The last strip may be shorter: height 1000 with 300 rows a strip leaves 100 rows
                // for strip 3.
                uint64_t rows = std::min(rps, h - s * rps);
                // Each strip lands at its first row's offset in the full planes, and a planar
                // strip fills only channel p.
                decode_tiff(env, data, length, records, &info, rows, w, s * rps * w, planar ? static_cast<int>(p) : -1);
            }
    }
    decoded->channels = records;
    decoded->channel_count = channels;
    decoded->width = w;
    decoded->height = h;
    // The resolution unit and both rationals are passed on from the input record.
    for (int k = 0; k < 5; ++k) decoded->resolution[k] = input->resolution[k];
}

void tiff_load_window(j2k_env* env, j2k_image* input, uint64_t row, uint64_t column, uint64_t rows, uint64_t columns,
                      j2k_image* window)
{
    tiff_info info{};
    int big = 0;
    const uint8_t* first = tiff_image_info(env, input, 0, &info, &big);
    if (!first || info.depth == 0) ErrorExit(env, QX_J2K_E_BAD_FILE);
    TiffFile f = file_of(env, input, 0);
    const uint64_t w = info.width, h = info.height;
    // The rectangle must be non-empty and inside the image; the tests are ordered so row + rows
    // cannot wrap.
    if (rows == 0 || columns == 0 || row > h || rows > h - row || column > w || columns > w - column)
        ErrorExit(env, QX_J2K_E_INTERNAL);
    const uint64_t channels = input->channel_count;
    const uint8_t depth = static_cast<uint8_t>(info.depth);
    const uint64_t bytes = static_cast<uint64_t>(sample_bytes(depth));
    const bool planar = info.planar_configuration == 2 && info.channels > 1;
    const uint64_t stored_row = row_bytes_of(w, info.channels, info.depth);
    // The whole stored image is bounded by the data before anything is allocated.
    if (h > UINT64_MAX / stored_row || h * stored_row > tiff_expansion_limit(info.compression, f.length))
        ErrorExit(env, QX_J2K_E_BAD_FILE);
    window->channels = j2k_new_channels(env, channels);
    window->channel_count = channels;
    for (uint64_t c = 0; c < channels; ++c) window->channels[c].depth = depth;
    if (info.tile_width) {
        // The tiles that meet the rectangle, cut to it.
        tiff_region_buffer* list = load_region_buffers_from_tif_tiles(env, f.data, f.length, &info, window->channels,
                                                                      depth, rows, columns, (column << 32) | row);
        internal_free_region_buffers(env, list);
        return;
    }
    for (uint64_t c = 0; c < channels; ++c)
        window->channels[c].samples = static_cast<uint8_t*>(SafeCallocInternal(env, rows * columns * bytes));
    const strip_layout sl = strip_layout_of(env, info, f, first, planar);
    const uint64_t rps = sl.rows, planes = sl.planes, per_plane = sl.per_plane;
    // Only the strips holding the rectangle's rows are decoded, each into a strip of
    // its own whose rows and columns inside the rectangle are then copied.
    j2k_channel* strip = j2k_new_channels(env, channels);
    // Release frees the scratch strip planes and their array when it goes out of scope.
    struct Release {
        j2k_env* env;
        j2k_channel* strip;
        uint64_t channels;
        ~Release()
        {
            j2k_capture_status([&] {
                for (uint64_t c = 0; c < channels; ++c)
                    if (strip[c].samples) SafeFreeInternal(env, strip[c].samples);
                SafeFreeInternal(env, strip);
            });
        }
    } release{env, strip, channels};
    for (uint64_t c = 0; c < channels; ++c) {
        strip[c].depth = depth;
        strip[c].samples = static_cast<uint8_t*>(SafeMallocInternal(env, rps * w * bytes));
    }
    // Only strips holding a rectangle row are visited: rows 250 to 349 with 100 rows a strip visit
    // strips 2 and 3.
    for (uint64_t s = row / rps; s <= (row + rows - 1) / rps; ++s) {
        const uint64_t top = s * rps, n = std::min(rps, h - top);
        for (uint64_t p = 0; p < planes; ++p) {
            // The scratch strip is cleared before each piece, so samples a JPEG 2000 piece does
            // not cover read as 0 rather than as the previous strip's.
            for (uint64_t c = 0; c < channels; ++c) std::memset(strip[c].samples, 0, rps * w * bytes);
            const uint8_t* data;
            uint64_t length;
            piece_of(env, f, info.strip_offsets_type, info.strip_offsets_at, info.strip_count,
                     info.strip_byte_counts_type, info.strip_byte_counts_at, info.strip_byte_count_count,
                     p * per_plane + s, &data, &length);
            // The strip decodes at offset 0 of the scratch planes, at full image width.
            decode_tiff(env, data, length, strip, &info, n, w, 0, planar ? static_cast<int>(p) : -1);
            // y0..y1 is the part of this strip inside the rectangle.
            const uint64_t y0 = std::max(row, top), y1 = std::min(row + rows, top + n);
            for (uint64_t c = 0; c < channels; ++c) {
                // A planar piece filled only channel p, so only that channel is copied.
                if (planar && c != p) continue;
                for (uint64_t y = y0; y < y1; ++y)
                    std::memcpy(window->channels[c].samples + ((y - row) * columns) * bytes,
                                strip[c].samples + ((y - top) * w + column) * bytes, columns * bytes);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Kept tags.

void free_tiff_tag_stack(j2k_env* env, tiff_tag* first)
{
    // Frees each tag's data and node; a null list is allowed.
    while (first) {
        tiff_tag* next = first->next;
        if (first->data) SafeFreeInternal(env, first->data);
        SafeFreeInternal(env, first);
        first = next;
    }
}

void insert_ICC_tiffstack(j2k_env* env, j2k_image* input)
{
    // A profile is added only when present and when its length fits the 32-bit count.
    if (!input->colour.icc_profile || input->colour.icc_length == 0 || input->colour.icc_length > 0xFFFFFFFFu) return;
    // Type 7 holds one byte a value, and passing false to keep_tag leaves the profile's bytes
    // unchanged.
    Entry e{34675, 7, static_cast<uint32_t>(input->colour.icc_length), 0, 0};
    append_tag(input, keep_tag(env, input->colour.icc_profile, e, false));
}

// ---------------------------------------------------------------------------
// Writer.

namespace {

constexpr char kSoftware[] = "Quelix J2K Library TIFF writer 1.0";  // 34 characters and the zero: 35 bytes
static_assert(sizeof(kSoftware) == 35, "the Software notice takes 35 bytes");

struct OutEntry {
    uint16_t tag, type;
    uint32_t count, value;
};

// Positions computed by lay_out for write_directory: where the BitsPerSample triple, the two
// resolutions, the Software text and each longer kept tag's data go, and where the pixels start.
struct Layout {
    std::vector<OutEntry> entries;
    std::vector<const tiff_tag*> kept;  // in tag order
    uint64_t pixel_offset = 0;
    uint64_t rgb_bps_at = 0, xres_at = 0, yres_at = 0, software_at = 0;
    std::vector<uint64_t> kept_at;
};

uint64_t pixel_bytes_of(uint64_t height, uint64_t width, int channels, uint8_t depth)
{
    int bits = depth_bits(depth);
    // 1-bit grey is packed 8 pixels a byte, with each row padded to a byte: width 10 gives 2 bytes
    // a row.
    if (bits == 1 && channels == 1) return height * ((width + 7) / 8);
    // Otherwise each sample takes one byte up to 8 bits and two above.
    return height * width * static_cast<uint64_t>(channels) * (bits > 8 ? 2 : 1);
}

// Two channels are written as one, and four or more as three.
int written_channels(uint64_t channels) { return channels >= 3 ? 3 : 1; }

uint16_t written_bps(uint8_t depth)
{
    int bits = depth_bits(depth);
    // Depths are written as 1, 8 or 16 bits: 12 becomes 16 and 5 becomes 8.
    return static_cast<uint16_t>(bits == 1 ? 1 : bits > 8 ? 16 : 8);
}

// Directory and data area of a file of that size; the directory's entries are in
// ascending tag order, the kept tags after the standard ones.
Layout lay_out(uint64_t height, uint64_t width, int channels, uint8_t depth, uint64_t pixel_bytes, const tiff_tag* tags)
{
    Layout l;
    for (const tiff_tag* t = tags; t; t = t->next) l.kept.push_back(t);
    std::stable_sort(l.kept.begin(), l.kept.end(),
                     [](const tiff_tag* a, const tiff_tag* b) { return a->tag < b->tag; });
    // There are 13 standard entries for grey and 14 for colour, which adds PlanarConfiguration,
    // then one per kept tag.
    const uint64_t n = (channels == 3 ? 14 : 13) + l.kept.size();
    // The data area follows the 8-byte header, the 2-byte entry count, the entries and the 4-byte
    // next-directory offset. Grey with no kept tags puts the resolutions at 170 and 178, the
    // Software text at 186 and the pixels at 221.
    uint64_t at = 8 + 2 + 12 * n + 4;
    if (channels == 3) l.rgb_bps_at = at, at += 6;
    l.xres_at = at, at += 8;
    l.yres_at = at, at += 8;
    l.software_at = at, at += 35;
    for (const tiff_tag* t : l.kept) {
        uint64_t bytes = static_cast<uint64_t>(t->count) * tiff_type_size(t->type);
        // A kept tag of 4 bytes or fewer sits inside its entry and gets no data area; its kept_at
        // is 0.
        l.kept_at.push_back(bytes <= 4 ? 0 : at);
        if (bytes > 4) at += bytes;
    }
    l.pixel_offset = at;
    uint16_t bps = written_bps(depth);
    auto add = [&](uint16_t tag, uint16_t type, uint32_t count, uint64_t value) {
        l.entries.push_back({tag, type, count, static_cast<uint32_t>(value)});
    };
    add(254, 4, 1, 0);
    add(256, 4, 1, width);
    add(257, 4, 1, height);
    // Grey BitsPerSample fits inside the entry, while colour points at the three SHORTs at
    // rgb_bps_at.
    add(258, 3, static_cast<uint32_t>(channels), channels == 3 ? l.rgb_bps_at : bps);
    add(259, 3, 1, 1);
    add(262, 3, 1, channels == 3 ? 2 : 1);
    // The whole image is one strip at pixel_offset, with RowsPerStrip equal to the height and
    // StripByteCounts equal to the pixel bytes.
    add(273, 4, 1, l.pixel_offset);
    add(277, 3, 1, static_cast<uint64_t>(channels));
    add(278, 4, 1, height);
    add(279, 4, 1, pixel_bytes);
    add(282, 5, 1, l.xres_at);
    add(283, 5, 1, l.yres_at);
    if (channels == 3) add(284, 3, 1, 1);
    // The Software entry counts all 35 bytes, the zero included.
    add(305, 2, 35, l.software_at);
    return l;
}

void write_directory(const Layout& l, const j2k_image* input, int channels, uint8_t depth, uint8_t* dst)
{
    // Big-endian header: 'MM', then 42, then the directory at byte 8.
    dst[0] = dst[1] = 'M';
    write_word_bigendian(42, dst + 2);
    write_integer_bigendian(8, dst + 4);
    const uint64_t n = l.entries.size() + l.kept.size();
    write_word_bigendian(static_cast<uint32_t>(n), dst + 8);
    uint8_t* e = dst + 10;
    for (const OutEntry& o : l.entries) {
        write_word_bigendian(o.tag, e);
        write_word_bigendian(o.type, e + 2);
        write_integer_bigendian(o.count, e + 4);
        std::memset(e + 8, 0, 4);
        // A single SHORT sits in the first two bytes of the value field with the rest zeroed;
        // other values fill the field as a LONG.
        if (o.type == 3 && o.count == 1)
            write_word_bigendian(o.value, e + 8);
        else
            write_integer_bigendian(o.value, e + 8);
        e += 12;
    }
    for (size_t k = 0; k < l.kept.size(); ++k) {
        const tiff_tag* t = l.kept[k];
        write_word_bigendian(t->tag, e);
        write_word_bigendian(t->type, e + 2);
        write_integer_bigendian(t->count, e + 4);
        std::memset(e + 8, 0, 4);
        uint64_t bytes = static_cast<uint64_t>(t->count) * tiff_type_size(t->type);
        if (bytes <= 4) {
            // Short kept values are copied as stored, already big-endian from keep_tag.
            if (t->data) std::memcpy(e + 8, t->data, static_cast<size_t>(bytes));
        } else {
            write_integer_bigendian(static_cast<uint32_t>(l.kept_at[k]), e + 8);
        }
        e += 12;
    }
    // A next-directory offset of 0 ends the directory chain.
    write_integer_bigendian(0, e);
    if (channels == 3)
        for (int c = 0; c < 3; ++c) write_word_bigendian(written_bps(depth), dst + l.rgb_bps_at + 2 * c);
    // Each resolution part defaults to 300/1, and each nonzero part of the input's resolution
    // replaces its default separately.
    uint64_t res[4] = {300, 1, 300, 1};
    if (input) {
        if (input->resolution[1]) res[0] = input->resolution[1];
        if (input->resolution[2]) res[1] = input->resolution[2];
        if (input->resolution[3]) res[2] = input->resolution[3];
        if (input->resolution[4]) res[3] = input->resolution[4];
    }
    write_integer_bigendian(static_cast<uint32_t>(res[0]), dst + l.xres_at);
    write_integer_bigendian(static_cast<uint32_t>(res[1]), dst + l.xres_at + 4);
    write_integer_bigendian(static_cast<uint32_t>(res[2]), dst + l.yres_at);
    write_integer_bigendian(static_cast<uint32_t>(res[3]), dst + l.yres_at + 4);
    std::memcpy(dst + l.software_at, kSoftware, 35);
    for (size_t k = 0; k < l.kept.size(); ++k) {
        const tiff_tag* t = l.kept[k];
        uint64_t bytes = static_cast<uint64_t>(t->count) * tiff_type_size(t->type);
        if (bytes > 4) {
            // A long kept tag without data gets zeros in its area.
            if (t->data)
                std::memcpy(dst + l.kept_at[k], t->data, static_cast<size_t>(bytes));
            else
                std::memset(dst + l.kept_at[k], 0, static_cast<size_t>(bytes));
        }
    }
}

}  // namespace

uint64_t tiff_get_output_filesize(j2k_env*, uint64_t height, uint64_t width, uint64_t channels, uint8_t depth,
                                  const tiff_tag* tags)
{
    int n = written_channels(channels);
    uint64_t pixels = pixel_bytes_of(height, width, n, depth);
    // The size is the data area's start plus the pixel bytes plus 4 trailing bytes, the same sum
    // tiff_write_image_mem uses.
    return lay_out(height, width, n, depth, pixels, tags).pixel_offset + pixels + 4;
}

void tiff_write_image_mem(j2k_env* env, const j2k_image* input, const uint8_t* const samples[3], uint64_t height,
                          uint64_t width, uint64_t channels, uint8_t depth, uint8_t** out, uint64_t* out_length,
                          const tiff_tag* tags, int interleaved)
{
    const int n = written_channels(channels);
    // Width and height must fit their LONG fields.
    if (height > 0xFFFFFFFFu || width > 0xFFFFFFFFu) ErrorExit(env, QX_J2K_E_BAD_FILE);
    const uint64_t pixels = pixel_bytes_of(height, width, n, depth);
    // Empty images and pixel data above 4294967294 bytes are refused, so the StripByteCounts LONG
    // stays valid.
    if (pixels == 0 || pixels > 4294967294ull) ErrorExit(env, QX_J2K_E_BAD_FILE);
    Layout l = lay_out(height, width, n, depth, pixels, tags);
    const uint64_t file_length = l.pixel_offset + pixels + 4;
    // All offsets are 32-bit, so the whole file must stay below 2^32 bytes.
    if (file_length > 0xFFFFFFFFull) ErrorExit(env, QX_J2K_E_BAD_FILE);
    uint8_t* dst = writer_output_buffer(env, out, out_length, file_length);
    if (!dst) return;
    write_directory(l, input, n, depth, dst);
    uint8_t* p = dst + l.pixel_offset;
    const int bits = depth_bits(depth);
    const uint64_t count = height * width;
    // Reads channel c of pixel i from one interleaved buffer only when three channels are written,
    // else from that channel's own plane. A missing plane reads as 0, and deep samples read as
    // native 16-bit words.
    auto sample = [&](int c, uint64_t i) -> uint32_t {
        const uint8_t* plane = (interleaved && n == 3) ? samples[0] : samples[c];
        uint64_t index = (interleaved && n == 3) ? i * 3 + static_cast<uint64_t>(c) : i;
        if (!plane) return 0;
        if (bits <= 8) return plane[index];
        uint16_t v;
        std::memcpy(&v, plane + index * 2, 2);
        return v;
    };
    if (bits == 1 && n == 1) {
        const uint64_t stride = (width + 7) / 8;
        std::memset(p, 0, static_cast<size_t>(stride * height));
        for (uint64_t r = 0; r < height; ++r)
            for (uint64_t x = 0; x < width; ++x)
                if (sample(0, r * width + x) & 1) p[r * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    } else if (bits <= 8) {
        if (n == 1 && samples[0]) {
            // One grey plane of up to 8 bits is already in file order and is copied whole.
            std::memcpy(p, samples[0], static_cast<size_t>(count));
        } else {
            for (uint64_t i = 0; i < count; ++i)
                for (int c = 0; c < n; ++c) *p++ = static_cast<uint8_t>(sample(c, i));
        }
    } else {
        for (uint64_t i = 0; i < count; ++i)
            for (int c = 0; c < n; ++c) {
                // Deep samples are written big-endian to match the 'MM' header.
                write_word_bigendian(sample(c, i), p);
                p += 2;
            }
    }
    // The 4 bytes after the pixels are zeroed.
    std::memset(dst + file_length - 4, 0, 4);
}

void J2k_geotiff_write_image_mem(j2k_env* env, const uint8_t* pixels, uint64_t height, uint64_t width,
                                 uint64_t channels, uint8_t depth, uint8_t** out, uint64_t* out_length,
                                 uint64_t pixel_length, const tiff_tag* tags)
{
    const int n = written_channels(channels);
    // The pixel bytes are taken as already formatted; only their length enters the layout.
    Layout l = lay_out(height, width, n, depth, pixel_length, tags);
    // Unlike tiff_write_image_mem, this file gets no 4 trailing bytes.
    const uint64_t file_length = l.pixel_offset + pixel_length;
    if (file_length > 0xFFFFFFFFull) ErrorExit(env, QX_J2K_E_BAD_FILE);
    uint8_t* dst = writer_output_buffer(env, out, out_length, file_length);
    if (!dst) return;
    // Without an input record, the resolutions keep their 300/1 defaults.
    write_directory(l, nullptr, n, depth, dst);
    if (pixel_length) std::memcpy(dst + l.pixel_offset, pixels, static_cast<size_t>(pixel_length));
}

}  // namespace qxj2k
