// JPIP access to a JPEG 2000 codestream (ISO/IEC 15444-9) without decoding it.
// Server side: the pieces JPIP transports are cut from the input codestream (main
// header, tile headers, tile-parts, precinct data-bins) and the tiles and
// precincts that meet the decoding region are listed. Client side: a codestream
// is assembled from such pieces as they arrive (the main header starts it, tile
// headers and whole tile-parts go into it, precinct data-bins are kept per tile
// for the decoder).
#include "j2k/Jpip.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "j2k/Api.h"
#include "j2k/CodestreamReformat.h"
#include "j2k/DecodeJ2k.h"
#include "j2k/core/TileParts.h"

namespace qxj2k {

namespace {

// Only the magnitude of an image type is compared, so a negative type matches like its positive
// one.
int32_t magnitude(int32_t type) { return type < 0 ? -type : type; }

// Checked in order: no type, a type other than J2K, JP2 or DICOM J2K, no data, then a codestream
// offset at or past the end; 0 only when all pass.
int input_status(const j2k_image& in)
{
    if (in.type == 0) return QX_J2K_E_NO_INPUT;
    const int32_t t = magnitude(in.type);
    if (t != QX_J2K_TYPE_J2K && t != QX_J2K_TYPE_JP2 && t != QX_J2K_TYPE_DICOM_J2K) return QX_J2K_E_NOT_J2K_INPUT;
    if (!in.data) return QX_J2K_E_NO_INPUT;
    if (in.codestream_offset >= in.data_length) return QX_J2K_E_NOT_J2K_INPUT;
    return 0;
}

// The input's codestream: its first byte and its length.
const uint8_t* codestream(const j2k_image& in, uint64_t* length)
{
    *length =
        magnitude(in.type) == QX_J2K_TYPE_JP2 ? input_codestream_length(&in) : in.data_length - in.codestream_offset;
    // For JP2 the length comes from input_codestream_length; otherwise the codestream runs to the
    // end of the data.
    return in.data + in.codestream_offset;
}

// Copies n bytes out: a null destination pointer takes nothing; a null target
// receives a new tracked block; a caller buffer is used when *length says it
// holds n bytes, else 32 with the needed size in *length.
int copy_out(j2k_env* env, const uint8_t* const* pieces, const uint64_t* sizes, int count, uint8_t** destination,
             uint64_t* length)
{
    // Total of all pieces, e.g. 10 + 0 + 5 = 15; a zero piece is skipped at the copy but still
    // adds 0 to the offset.
    uint64_t n = 0;
    for (int i = 0; i < count; ++i) n += sizes[i];
    // With no destination only the length is reported, which lets a caller ask for the size first.
    if (destination) {
        if (*destination) {
            // A caller buffer without a length is refused too; when length is given it receives
            // the size needed.
            if (!length || *length < n) {
                if (length) *length = n;
                return QX_J2K_E_BUFFER_TOO_SMALL;
            }
        } else {
            *destination =
                static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(std::max<uint64_t>(n, 1))));
        }
        uint64_t at = 0;
        for (int i = 0; i < count; ++i) {
            if (sizes[i]) std::memcpy(*destination + at, pieces[i], static_cast<size_t>(sizes[i]));
            at += sizes[i];
        }
    }
    // Reports the byte count in every successful case.
    if (length) *length = n;
    return 0;
}

// Single-range form of the copy above.
int copy_out(j2k_env* env, const uint8_t* bytes, uint64_t n, uint8_t** destination, uint64_t* length)
{
    return copy_out(env, &bytes, &n, 1, destination, length);
}

// Client mode also needs the tile tables made by api_jpip_set_main_header; mode 5 alone is not
// enough.
bool is_client(const j2k_image& in) { return in.jpip_mode == 5 && in.jpip_tiles > 0 && in.jpip_entries; }

// Looks at the last two bytes of the whole data, and only when at least two bytes follow the
// codestream offset.
bool ends_with_eoc(const j2k_image& in)
{
    return in.data_length >= in.codestream_offset + 2 && in.data[in.data_length - 2] == 0xFF &&
           in.data[in.data_length - 1] == 0xD9;
}

// Replaces the bytes [at, at + removed) of the input data by the inserted ones.
void splice(j2k_env* env, j2k_image* in, uint64_t at, uint64_t removed, const uint8_t* inserted, uint64_t count)
{
    // Needs at + removed <= data_length. Example: 100 bytes, at 98, removed 2, count 14 gives 112.
    // The old block is freed, so pointers into it, such as one from codestream(), are stale
    // afterwards.
    const uint64_t old_length = in->data_length;
    const uint64_t new_length = old_length - removed + count;
    auto* data = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(new_length)));
    std::memcpy(data, in->data, static_cast<size_t>(at));
    if (count) std::memcpy(data + at, inserted, static_cast<size_t>(count));
    std::memcpy(data + at + count, in->data + at + removed, static_cast<size_t>(old_length - at - removed));
    free_if_tracked(env, in->data);
    in->data = data;
    in->data_length = new_length;
}

// High byte first, e.g. 0xFF90 gives FF 90.
void put_be16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v)
{
    put_be16(p, v >> 16);
    put_be16(p + 2, v & 0xFFFF);
}

}  // namespace

// The header length from the parser is capped at the codestream's length.
int api_jpip_get_main_header(j2k_handle* h, uint8_t** destination, uint64_t* length)
{
    if (int s = input_status(h->input)) return s;
    uint64_t n = 0;
    const uint8_t* cs = codestream(h->input, &n);
    const uint64_t header = calculate_j2k_main_header_length(&h->env, cs, n);
    return copy_out(&h->env, cs, std::min(header, n), destination, length);
}

int api_jpip_get_tile_header(j2k_handle* h, int32_t tile, uint8_t** destination, uint64_t* length)
{
    if (int s = input_status(h->input)) return s;
    // Tile indices are limited to the 16-bit range of a tile-part's Isot field.
    if (tile < 0 || tile > 0xFFFF) return QX_J2K_E_INVALID_PARAMETER;
    uint64_t n = 0, offset = 0, size = 0;
    const uint8_t* cs = codestream(h->input, &n);
    if (int s = calculate_j2k_tile_header_location(&h->env, cs, n, tile, &offset, &size)) return s;
    // Written as size > n - offset so offset + size cannot overflow.
    if (offset > n || size > n - offset) return QX_J2K_E_INVALID_PARAMETER;
    return copy_out(&h->env, cs + offset, size, destination, length);
}

int api_jpip_get_tile_data(j2k_handle* h, int32_t tile, uint8_t** destination, uint64_t* length)
{
    if (int s = input_status(h->input)) return s;
    if (tile < 0 || tile > 0xFFFF) return QX_J2K_E_INVALID_PARAMETER;
    uint64_t n = 0, offset = 0, size = 0;
    const uint8_t* cs = codestream(h->input, &n);
    if (int s = calculate_j2k_tile_data_location(&h->env, cs, n, tile, &offset, &size)) return s;
    if (offset > n) return QX_J2K_E_INVALID_PARAMETER;
    if (size == 0) {
        // Psot 0: the tile-part runs to the end of the codestream (before its EOC).
        size = n - offset;
        // Example: n 1000, offset 600 gives 400 bytes, or 398 when the codestream ends with FF D9.
        if (size >= 2 && cs[n - 2] == 0xFF && cs[n - 1] == 0xD9) size -= 2;
    }
    // Rechecks explicit tile-part lengths against the codestream.
    if (size > n - offset) return QX_J2K_E_INVALID_PARAMETER;
    return copy_out(&h->env, cs + offset, size, destination, length);
}

int api_jpip_get_precinct_data(j2k_handle* h, int32_t precinct, uint8_t** destination, uint64_t* length,
                               int32_t* completeness)
{
    j2k_env* env = &h->env;
    j2k_image& in = h->input;
    if (int s = input_status(in)) return s;
    if (precinct < 0) return QX_J2K_E_INVALID_PARAMETER;
    const int32_t L = h->decoded.layer_count;
    // With one layer the data-bin is reported complete unless a client bin says otherwise.
    if (L == 1 && completeness) *completeness = 1;
    if (in.jpip_mode == 5) {
        // A client image: the data-bin as received.
        if (!is_client(in)) return 0;
        const uint32_t T = static_cast<uint32_t>(in.jpip_tiles);
        // Identifiers interleave tiles: with 4 tiles, precinct 10 is index 2 of tile 2.
        const uint32_t tile = static_cast<uint32_t>(precinct) % T, index = static_cast<uint32_t>(precinct) / T;
        const jpip_precinct_bin* bins = in.jpip_entries[tile];
        if (!bins || index >= static_cast<uint32_t>(in.jpip_precinct_counts[tile])) return 0;
        const jpip_precinct_bin& bin = bins[index];
        if (!bin.bytes || bin.length == 0) return 0;
        if (int s = copy_out(env, bin.bytes, bin.length, destination, length)) return s;
        if (completeness) *completeness = bin.completeness;
        return 0;
    }
    // Located one layer further than asked: a precinct with more layers than the
    // selection keeps is incomplete.
    const int32_t quality = L > 1 ? L - 1 : 1;
    // Example: layer_count 5 and L 3 ask for quality 2; if 4 ranges (5 - 3 + 2) come back, the
    // last is dropped and completeness is 0.
    if (int s = locate_j2k_precinct_data(env, &in, quality, static_cast<uint32_t>(precinct), h->flags)) return s;
    int32_t used = in.located_count;
    if (L > 1) {
        if (used == in.layer_count - L + 2) {
            --used;
            if (completeness) *completeness = 0;
        } else if (completeness) {
            *completeness = 1;
        }
    }
    uint64_t n = 0;
    const uint8_t* cs = codestream(in, &n);
    std::vector<const uint8_t*> pieces;
    std::vector<uint64_t> sizes;
    int status = 0;
    for (int32_t i = 0; i < used; ++i) {
        // Ranges are (offset, size) pairs relative to the codestream.
        const uint64_t at = in.located_ranges[2 * i], size = in.located_ranges[2 * i + 1];
        // Any range outside the codestream ends the call with nothing copied.
        if (at > n || size > n - at) {
            status = QX_J2K_E_INVALID_PARAMETER;
            break;
        }
        pieces.push_back(cs + at);
        sizes.push_back(size);
    }
    if (!status)
        status = copy_out(env, pieces.data(), sizes.data(), static_cast<int>(pieces.size()), destination, length);
    // The located ranges are released on every path after locating, so the next call starts empty.
    free_if_tracked(env, in.located_ranges);
    in.located_ranges = nullptr;
    in.located_count = 0;
    return status;
}

int api_jpip_tiles_in_region(j2k_handle* h, uint64_t** list, int32_t* count)
{
    const j2k_image& in = h->input;
    if (int s = input_status(in)) return s;
    if (!list || !count) return QX_J2K_E_INVALID_PARAMETER;
    const uint64_t* r = h->decoded.decode_region;
    // All zeros: no region, as for decoding.
    const uint64_t whole[4] = {0, INT32_MAX, 0, INT32_MAX};
    const uint64_t* g = (r[0] | r[1] | r[2] | r[3]) ? r : whole;
    // On the reference grid: the image occupies [origin, origin + size).
    const uint64_t gw = in.origin_x + in.width, gh = in.origin_y + in.height;
    // Region offsets are relative to the image origin. Example: origin_x 10, width 100, region x
    // 20..200 gives x0 30 (or the tile origin if larger) and x1 110.
    const uint64_t x0 = std::max(in.origin_x + g[0], in.tile_origin_x);
    const uint64_t x1 = std::min(in.origin_x + std::min<uint64_t>(g[1], gw), gw);
    const uint64_t y0 = std::max(in.origin_y + g[2], in.tile_origin_y);
    const uint64_t y1 = std::min(in.origin_y + std::min<uint64_t>(g[3], gh), gh);
    if (x0 >= x1 || y0 >= y1) {
        *count = 0;
        return 0;
    }
    // A tile size of 0 is taken as one tile spanning from the tile origin to the grid's end.
    const uint64_t tw = in.tile_width ? in.tile_width : gw - in.tile_origin_x;
    const uint64_t th = in.tile_height ? in.tile_height : gh - in.tile_origin_y;
    const auto index = [&](uint64_t x, uint64_t y) {
        return uint64_t(index_of_tile_containing_point(x, y, tw, th, in.tile_origin_x, in.tile_origin_y, gw, gh));
    };
    // Three corner tiles are enough because the tiles meeting a rectangle form a rectangle of tile
    // indices.
    const uint64_t first = index(x0, y0), last_in_row = index(x1 - 1, y0), first_of_last_row = index(x0, y1 - 1);
    // Tiles per row rounded up, e.g. 1000 grid columns with 256-wide tiles give 4.
    const uint64_t per_row = (gw - in.tile_origin_x + tw - 1) / tw;
    if (per_row == 0 || last_in_row < first || first_of_last_row < first) return QX_J2K_E_INVALID_PARAMETER;
    // Example: first 1, last_in_row 2, first_of_last_row 9, per_row 4 give 3 rows of 2, listed as
    // 1, 2, 5, 6, 9, 10.
    const uint64_t rows = (first_of_last_row - first) / per_row + 1, columns = last_in_row - first + 1;
    const uint64_t n = rows * columns;
    if (n > INT32_MAX) return QX_J2K_E_INVALID_PARAMETER;
    // A caller list has capacity *count; when too small, *count becomes the number needed.
    if (*list) {
        if (*count < static_cast<int32_t>(n)) {
            *count = static_cast<int32_t>(n);
            return QX_J2K_E_BUFFER_TOO_SMALL;
        }
    } else {
        *list = static_cast<uint64_t*>(SafeMallocInternal(&h->env, static_cast<size_t>(n) * sizeof(uint64_t)));
    }
    uint64_t k = 0;
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < columns; ++c) (*list)[k++] = first + r * per_row + c;
    *count = static_cast<int32_t>(n);
    return 0;
}

int api_jpip_precincts_in_tile_region(j2k_handle* h, int32_t tile, int32_t** list, int32_t* count)
{
    j2k_env* env = &h->env;
    j2k_image& in = h->input;
    if (int s = input_status(in)) return s;
    if (tile < 0 || tile >= in.tile_count) return QX_J2K_E_INVALID_PARAMETER;
    const j2k_image& d = h->decoded;
    uint32_t* ids = nullptr;
    int32_t n = 0;
    list_j2k_precincts_in_region(env, &in, tile, d.max_levels < 1 ? 1 : d.max_levels, d.first_channel, d.end_channel,
                                 d.decode_region, h->flags, &ids, &n);
    // The list takes over the tracked identifier block; without a list it is freed and only the
    // count is returned.
    if (list) {
        // The identifiers are below 2^31 for every codestream the parser accepts.
        *list = reinterpret_cast<int32_t*>(ids);
    } else {
        free_if_tracked(env, ids);
    }
    if (count) *count = n;
    return 0;
}

int api_jpip_set_main_header(j2k_handle* h, const uint8_t* bytes, uint64_t length)
{
    j2k_env* env = &h->env;
    if (!bytes || length == 0) return QX_J2K_E_NULL_ARGUMENT;
    if (int s = api_set_input_image_type(h, QX_J2K_TYPE_J2K, bytes, length)) return s;
    j2k_image& in = h->input;
    // The per-tile tables below are indexed by tile, so the count must be 1 to 65535.
    if (in.tile_count <= 0 || in.tile_count > 65535) return QX_J2K_E_BAD_CODESTREAM;
    const size_t T = static_cast<size_t>(in.tile_count);
    // Zeroed tables: no bins, counts 0 and no new-data flags until tile headers and data arrive.
    in.jpip_entries = static_cast<jpip_precinct_bin**>(SafeCallocInternal(env, T * sizeof(jpip_precinct_bin*)));
    in.jpip_precinct_counts = static_cast<int32_t*>(SafeCallocInternal(env, T * sizeof(int32_t)));
    in.jpip_new_data = static_cast<uint8_t*>(SafeCallocInternal(env, T));
    in.jpip_tiles = in.tile_count;
    in.jpip_mode = 5;
    return 0;
}

int api_jpip_set_tile_header(j2k_handle* h, int32_t tile, const uint8_t* bytes, uint64_t length)
{
    j2k_env* env = &h->env;
    j2k_image& in = h->input;
    if (int s = input_status(in)) return s;
    if (magnitude(in.type) != QX_J2K_TYPE_J2K) return QX_J2K_E_NOT_J2K_INPUT;
    // Without header bytes the tile header is the SOD marker alone.
    static const uint8_t kSod[2] = {0xFF, 0x93};
    if (!bytes || length == 0) {
        bytes = kSod;
        length = 2;
    }
    // Set before the check; is_client also needs the tables from api_jpip_set_main_header.
    in.jpip_mode = 5;
    if (!is_client(in) || tile < 0 || tile >= in.jpip_tiles) return QX_J2K_E_INVALID_PARAMETER;
    // Psot is 32 bits and must hold the header plus the 12 SOT bytes.
    if (length > 0xFFFFFFFFull - 12) return QX_J2K_E_INVALID_PARAMETER;
    // A tile-part holding the header and no data: SOT (Lsot 10, TPsot 0, TNsot 1).
    std::vector<uint8_t> part(12 + length);
    // Example: a 20-byte header gives a 32-byte tile-part with Psot 32.
    put_be16(&part[0], 0xFF90);
    put_be16(&part[2], 10);
    put_be16(&part[4], static_cast<uint32_t>(tile));
    put_be32(&part[6], static_cast<uint32_t>(length + 12));
    part[10] = 0;
    part[11] = 1;
    std::memcpy(&part[12], bytes, static_cast<size_t>(length));
    // At the end of the codestream, before its EOC when it has one (tile data
    // that arrived earlier closed it), so that the decoder reaches the header.
    const uint64_t at = ends_with_eoc(in) ? in.data_length - 2 : in.data_length;
    splice(env, &in, at, 0, part.data(), part.size());

    // The tile's data-bins: one entry per precinct that meets the region at full
    // resolution, empty until precinct data arrive.
    uint32_t* ids = nullptr;
    // The identifiers are not kept; only their count n sizes the tile's bins.
    int32_t n = 0;
    const j2k_image& d = h->decoded;
    list_j2k_precincts_in_region(env, &in, tile, 1, d.first_channel, d.end_channel, d.decode_region, h->flags, &ids,
                                 &n);
    free_if_tracked(env, ids);
    jpip_precinct_bin*& bins = in.jpip_entries[tile];
    // A repeated header discards the tile's earlier data-bins and their bytes.
    if (bins) {
        for (int32_t i = 0; i < in.jpip_precinct_counts[tile]; ++i) free_if_tracked(env, bins[i].bytes);
        free_if_tracked(env, bins);
        bins = nullptr;
    }
    in.jpip_precinct_counts[tile] = 0;
    // With n 0 the tile keeps no bins, so precinct data for it are refused.
    if (n > 0) {
        bins = static_cast<jpip_precinct_bin*>(SafeCallocInternal(env, static_cast<size_t>(n) * sizeof(*bins)));
        in.jpip_precinct_counts[tile] = n;
    }
    return 0;
}

int api_jpip_set_tile_data(j2k_handle* h, int32_t tile, const uint8_t* bytes, uint64_t length)
{
    j2k_env* env = &h->env;
    j2k_image& in = h->input;
    if (!bytes || length == 0) return QX_J2K_E_NULL_ARGUMENT;
    if (int s = input_status(in)) return s;
    if (magnitude(in.type) != QX_J2K_TYPE_J2K) return QX_J2K_E_NOT_J2K_INPUT;
    // In client mode tiles are counted from the client tables, otherwise from the codestream.
    const int32_t T = is_client(in) ? in.jpip_tiles : in.tile_count;
    if (tile < 0 || tile >= T) return QX_J2K_E_INVALID_PARAMETER;
    // A whole tile-part of this tile: its SOT segment first.
    if (length < 14 || length > 0xFFFFFFFFull || bytes[0] != 0xFF || bytes[1] != 0x90 || bytes[2] != 0 ||
        bytes[3] != 10 || ((uint32_t(bytes[4]) << 8) | bytes[5]) != static_cast<uint32_t>(tile))
        return QX_J2K_E_INVALID_PARAMETER;
    std::vector<uint8_t> part(bytes, bytes + length);
    // Psot is rewritten to the length actually received, e.g. a part sent with Psot 0 gets its
    // real length.
    put_be32(&part[6], static_cast<uint32_t>(length));
    uint64_t n = 0, offset = 0, size = 0;
    const uint8_t* cs = codestream(in, &n);
    int found = calculate_j2k_tile_data_location(env, cs, n, tile, &offset, &size);
    if (found == 0) {
        // Psot 0 means the tile-part runs to the end, less the EOC when there is one.
        if (size == 0) size = n - offset - (ends_with_eoc(in) ? 2 : 0);
        if (offset > n || size > n - offset) return QX_J2K_E_INVALID_PARAMETER;
        if (size >= length) return 0;  // what the codestream holds is at least as long
        // The shorter data already present is removed; the offset is relative to the codestream,
        // so codestream_offset is added.
        splice(env, &in, in.codestream_offset + offset, size, nullptr, 0);
    }
    // At the end, over the closing EOC, which then follows the new tile-part.
    const bool eoc = ends_with_eoc(in);
    // The part carries its own EOC, so the data end with FF D9 after the splice whether or not
    // they did before.
    part.push_back(0xFF);
    part.push_back(0xD9);
    splice(env, &in, eoc ? in.data_length - 2 : in.data_length, eoc ? 2 : 0, part.data(), part.size());
    return 0;
}

int api_jpip_set_precinct_data(j2k_handle* h, int32_t precinct, const uint8_t* bytes, uint64_t length,
                               int32_t completeness)
{
    j2k_env* env = &h->env;
    j2k_image& in = h->input;
    if (!bytes || length == 0) return QX_J2K_E_NULL_ARGUMENT;
    if (precinct < 0) return QX_J2K_E_INVALID_PARAMETER;
    in.jpip_mode = 5;
    if (!is_client(in)) return QX_J2K_E_INVALID_PARAMETER;
    const uint32_t T = static_cast<uint32_t>(in.jpip_tiles);
    const uint32_t tile = static_cast<uint32_t>(precinct) % T, index = static_cast<uint32_t>(precinct) / T;
    // The tile is flagged before the bin checks, so even refused data set its flag.
    in.jpip_new_data[tile] = 1;
    jpip_precinct_bin* bins = in.jpip_entries[tile];
    if (!bins || index >= static_cast<uint32_t>(in.jpip_precinct_counts[tile])) return QX_J2K_E_INVALID_PARAMETER;
    jpip_precinct_bin& bin = bins[index];
    // An existing bin at least as long is kept as it is, completeness included; longer data
    // replace it as a copy owned by the image.
    if (bin.bytes && bin.length >= length) return 0;
    auto* copy = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(length)));
    std::memcpy(copy, bytes, static_cast<size_t>(length));
    free_if_tracked(env, bin.bytes);
    bin.bytes = copy;
    bin.length = length;
    bin.completeness = completeness;
    return 0;
}

// Sets every tile's flag to 1, not 0; without tables it does nothing.
int api_jpip_reset_new_data(j2k_handle* h)
{
    j2k_image& in = h->input;
    if (in.jpip_new_data)
        for (int32_t t = 0; t < in.jpip_tiles; ++t) in.jpip_new_data[t] = 1;
    return 0;
}

// The flag is 1 when any tile's flag is set, and 0 when there are no tables.
int api_jpip_new_data_in_image(j2k_handle* h, uint8_t* flag)
{
    if (!flag) return QX_J2K_E_NULL_ARGUMENT;
    const j2k_image& in = h->input;
    *flag = 0;
    if (in.jpip_new_data)
        for (int32_t t = 0; t < in.jpip_tiles; ++t)
            if (in.jpip_new_data[t]) *flag = 1;
    return 0;
}

}  // namespace qxj2k
