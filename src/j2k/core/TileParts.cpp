/*
 * Reads and indexes the tile-parts of a codestream, and gives offline utilities that scan raw
 * codestream bytes. read_SOT_marker_values parses one SOT segment. maybe_add_tilepart_to_list
 * files it in the coding parameters' growing tile-part table and links it into its tile's chain.
 * find_tile follows that chain, or reads on after the last registered tile-part and registers each
 * one it passes. The utilities open their own bytestream over a buffer and walk the markers,
 * skipping segments by their length fields. coagulate_tileparts_to_single_tilepart rewrites a
 * buffer so that each tile has a single tile-part, and rebuilds the caller's table to match.
 */
#include "j2k/core/TileParts.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "j2k/core/CodestreamParser.h"

namespace qxj2k {

namespace {

constexpr uint32_t kSOC = 0xFF4F, kSOT = 0xFF90, kSOD = 0xFF93, kEOC = 0xFFD9, kSOP = 0xFF91, kEPH = 0xFF92,
                   kPLT = 0xFF58, kPPT = 0xFF61, kTLM = 0xFF55;

// Markers 0xFF30 to 0xFF3F have no length field, so the scans step over them as bare two-byte
// words.
bool reserved_marker(uint32_t m) { return m >= 0xFF30 && m <= 0xFF3F; }

// Passes over a marker segment whose marker has just been read; false when its
// length field cannot be a segment's.
bool skip_segment(bytestream* s)
{
    // The segment length counts its own two length bytes, so the next segment starts at the length
    // field's position plus L.
    uint64_t at = cs_position(s);
    if (cs_remaining(s) < 2) return false;
    uint32_t L = cs_read16(s);
    if (L < 2) return false;
    cs_seek(s, at + L);
    return true;
}

}  // namespace

void tile_part_defect(j2k_env* env, coding_params* p, int32_t status)
{
    // Strict decoding gives up on the whole codestream. A JPIP client image is exempt because the
    // client assembles its tile-parts.
    if (p->error_handling == 1 && p->service_mode != QX_J2K_SERVICE_JPIP_CLIENT)
        ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    // Status 1 may not overwrite status 2, so the more serious out-of-place defect is the one that
    // is kept.
    if (status == 2 || get_decoder_status(p) != 2) set_decoder_status(p, status);
}

uint8_t read_SOT_marker_values(bytestream* s, uint16_t* Lsot, uint16_t* Isot, int64_t* Psot, uint8_t* TPsot,
                               uint8_t* TNsot, int64_t* sot_position)
{
    *sot_position = static_cast<int64_t>(cs_position(s)) - 2;
    *Lsot = static_cast<uint16_t>(cs_read16(s));
    *Isot = static_cast<uint16_t>(cs_read16(s));
    *Psot = cs_read32(s);
    *TPsot = bytestream_read(s);
    *TNsot = bytestream_read(s);
    // The marker has already been consumed, so the SOT starts two bytes back. With Psot 0 the
    // tile-part runs to the end of the data: for an SOT at 500 in 2000 bytes, Psot becomes 1500.
    if (*Psot == 0) *Psot = static_cast<int64_t>(cs_length(s)) - *sot_position;
    return *TNsot;
}

void maybe_add_tilepart_to_list(j2k_env* env, coding_params* p, uint16_t Isot, int64_t Psot, uint8_t TPsot,
                                uint8_t TNsot, int64_t sot_position)
{
    if (!p->tiles || Isot >= p->tile_count) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    // The tile-part count is TNsot when that is plausible, otherwise one past this part's index.
    // For example, TNsot 0 (unknown) with TPsot 2 gives 3.
    int32_t parts = TPsot < TNsot ? TNsot : TPsot + 1;
    p->max_tile_parts = std::max(p->max_tile_parts, parts);
    const int64_t seq = p->tile_part_seq;
    if (seq < 0) ErrorExit(env, QX_J2K_E_INTERNAL);
    if (seq >= p->tile_part_capacity) {
        // Grows with the tile-parts actually met, never from the announced counts.
        int64_t capacity = std::max<int64_t>({seq + 1, 2 * p->tile_part_capacity, 16});
        size_t bytes = static_cast<size_t>(capacity) * sizeof(tile_part_entry);
        auto* grown = static_cast<tile_part_entry*>(SafeCallocInternal(env, bytes));
        if (p->tile_parts) {
            std::memcpy(grown, p->tile_parts, static_cast<size_t>(p->tile_part_capacity) * sizeof(tile_part_entry));
            SafeFreeInternal(env, p->tile_parts);
        }
        p->tile_parts = grown;
        p->tile_part_capacity = capacity;
    }
    tile_part_entry& e = p->tile_parts[seq];
    // A sequence number that is already filled is kept as first registered, so re-reading a
    // tile-part does not reset its links.
    if (e.present) return;
    e.length = Psot;
    e.start = sot_position;
    e.tile = Isot;
    e.part = TPsot;
    e.parts = TNsot;
    e.present = 1;
    e.next = -1;
    tile_entry& t = p->tiles[Isot];
    // A tile-part numbered at or past the count its tile announced (its own TNsot,
    // or that of the tile's first tile-part) breaks ISO/IEC 15444-1 A.4.2. It is
    // still registered, so that its data are decoded, and the defect is reported:
    // status 24 under strict decoding, decoder status 2 otherwise.
    const int32_t announced = t.has_tile_parts ? p->tile_parts[t.first_tile_part].parts : 0;
    if ((TNsot != 0 && TPsot >= TNsot) || (announced != 0 && TPsot >= announced)) tile_part_defect(env, p, 2);
    // So is a second tile-part of the tile with an index already met; the first
    // tile-part registered stays the tile's first.
    bool again = false;
    if (t.has_tile_parts)
        for (int64_t i = t.first_tile_part, steps = 0; i >= 0 && i < p->tile_part_capacity && !again && steps < 256;
             i = p->tile_parts[i].next, ++steps)
            again =
                i != seq && p->tile_parts[i].present && p->tile_parts[i].tile == Isot && p->tile_parts[i].part == TPsot;
    if (again) tile_part_defect(env, p, 2);
    // A tile-part that claims more bytes than the codestream holds: the data
    // ended early. What is there is read; the parser reports it at its end
    // unless reading the packets already did.
    if (p->codestream_length &&
        static_cast<uint64_t>(sot_position) + static_cast<uint64_t>(Psot) > p->codestream_length)
        p->tile_part_overrun = 1;
    if (TPsot != 0) {
        // last_tile_part holds the sequence number plus one, with 0 meaning none. A later part is
        // appended after the tile's most recent registered one.
        if (t.last_tile_part > 0 && t.last_tile_part - 1 < seq) p->tile_parts[t.last_tile_part - 1].next = seq;
    } else if (!t.has_tile_parts) {
        t.first_tile_part = seq;
        // Only a part-0 tile-part can become the head of the chain, and only the first such one.
        t.has_tile_parts = 1;
    }
    if (t.last_tile_part - 1 < seq) t.last_tile_part = seq + 1;
    // tile_parts_present counts the unbroken run of present entries from index 0. find_tile
    // resumes reading after that run.
    while (p->tile_parts_present < p->tile_part_capacity && p->tile_parts[p->tile_parts_present].present)
        ++p->tile_parts_present;
}

int64_t find_tile(j2k_env* env, coding_params* p, bytestream* s, int32_t tile, int32_t part)
{
    if (tile < 0 || tile >= p->tile_count || !p->tiles) return -1;
    int64_t found = -1;
    const tile_entry& t = p->tiles[tile];
    if (t.has_tile_parts) {
        for (int64_t i = t.first_tile_part, steps = 0;
             i >= 0 && i < p->tile_part_capacity && steps <= p->tile_part_capacity; ++steps) {
            const tile_part_entry& e = p->tile_parts[i];
            if (!e.present) break;
            if (e.part == part) {
                // The walk stops at the first entry with the wanted part number. If that entry
                // belongs to another tile, it falls through to reading on.
                if (e.tile == tile) found = i;
                break;
            }
            i = e.next;
        }
    }
    if (found < 0) {
        // Read on after the last registered tile-part (tile-parts are registered in
        // codestream order, so the table's present entries lead it).
        const int64_t last = std::min(p->tile_parts_present, p->tile_part_capacity) - 1;
        p->tile_part_seq = last + 1;
        uint64_t at = last >= 0 ? static_cast<uint64_t>(p->tile_parts[last].start) +
                                      static_cast<uint64_t>(p->tile_parts[last].length)
                                : cs_position(s);
        // With nothing registered there is no known end to resume from, so the lookup fails.
        // tile_part_seq has already been reset to 0.
        if (last < 0) return -1;
        cs_seek(s, at);
        for (;;) {
            if (cs_remaining(s) < 2) return -1;
            j2k_poll_abort(env);
            uint32_t word = cs_read16(s);
            if (word != kSOT) {
                // A missing EOC is not reported as a defect; any other word where an SOT should
                // stand is.
                if (word != kEOC) tile_part_defect(env, p, 2);
                return -1;
            }
            if (cs_remaining(s) < 10) return -1;
            uint16_t Lsot, Isot;
            int64_t Psot, pos;
            uint8_t TPsot, TNsot;
            read_SOT_marker_values(s, &Lsot, &Isot, &Psot, &TPsot, &TNsot, &pos);
            // A valid SOT segment is 10 bytes long. The smallest possible tile-part is its 12-byte
            // SOT segment plus a 2-byte SOD, which is 14 bytes.
            if (Lsot != 10 || Isot >= p->tile_count || Psot < 14) {
                tile_part_defect(env, p, 2);
                return -1;
            }
            maybe_add_tilepart_to_list(env, p, Isot, Psot, TPsot, TNsot, pos);
            if (Isot == tile && TPsot == part) {
                found = p->tile_part_seq;
                break;
            }
            // A tile-part that is not the wanted one is registered and then skipped by its Psot.
            cs_seek(s, static_cast<uint64_t>(pos) + static_cast<uint64_t>(Psot));
            ++p->tile_part_seq;
        }
    }
    const tile_part_entry& e = p->tile_parts[found];
    // The stream is left at the tile-part's SOT marker, not after it, so the caller can re-read
    // the SOT segment.
    cs_seek(s, static_cast<uint64_t>(e.start));
    p->decoding_tile = tile;
    p->current_tile_part = part;
    p->tile_part_seq = found;
    return found;
}

uint64_t calculate_j2k_main_header_length(j2k_env* env, const uint8_t* data, uint64_t length)
{
    bytestream s;
    bytestream_init(env, &s);
    bytestream_open_for_read(&s, data, length);
    while (cs_remaining(&s) >= 2) {
        j2k_poll_abort(env);
        uint64_t at = cs_position(&s);
        uint32_t m = cs_read16(&s);
        if ((m >> 8) != 0xFF) ErrorExit(env, QX_J2K_E_MARKER_NOT_ALLOWED);
        if (reserved_marker(m) || m == kSOC) continue;
        // The result is the offset of the first SOT marker, which is the main header length.
        if (m == kSOT) return at;
        // These markers belong only inside tile-parts or at the end, so meeting one before the
        // first SOT is refused.
        if (m == kPLT || m == kPPT || m == kSOP || m == kEPH || m == kSOD || m == kEOC)
            ErrorExit(env, QX_J2K_E_MARKER_NOT_ALLOWED);
        if (!skip_segment(&s)) ErrorExit(env, QX_J2K_E_MARKER_NOT_ALLOWED);
    }
    return length;
}

namespace {

// Walks the codestream from the start to the first tile-part of `tile`. At its
// SOT the stream stands after the SOT segment; pos and psot describe it.
int walk_to_tile(j2k_env* env, bytestream* s, int32_t tile, int64_t* pos, int64_t* psot, bool eoc_raises)
{
    while (cs_remaining(s) >= 2) {
        j2k_poll_abort(env);
        uint32_t m = cs_read16(s);
        if ((m >> 8) != 0xFF) ErrorExit(env, QX_J2K_E_MARKER_NOT_ALLOWED);
        // SOD is skipped as a bare word here, although the walk normally jumps whole tile-parts by
        // Psot.
        if (reserved_marker(m) || m == kSOC || m == kSOD) continue;
        if (m == kEOC) {
            // The header-location caller treats an EOC before the tile as fatal; the data-location
            // caller gets a plain error code.
            if (eoc_raises) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
            return QX_J2K_E_INVALID_PARAMETER;
        }
        if (m == kSOT) {
            if (cs_remaining(s) < 10) return QX_J2K_E_INVALID_PARAMETER;
            uint16_t Lsot, Isot;
            uint8_t TPsot, TNsot;
            read_SOT_marker_values(s, &Lsot, &Isot, psot, &TPsot, &TNsot, pos);
            // On a match the stream stands just after the SOT segment, at the start of the
            // tile-part header.
            if (Isot == tile) return 0;
            if (*psot < 14) return QX_J2K_E_INVALID_PARAMETER;  // a Psot of 0 ran to the end
            cs_seek(s, static_cast<uint64_t>(*pos + *psot));
            continue;
        }
        if (!skip_segment(s)) ErrorExit(env, QX_J2K_E_MARKER_NOT_ALLOWED);
    }
    return QX_J2K_E_INVALID_PARAMETER;
}

}  // namespace

int calculate_j2k_tile_header_location(j2k_env* env, const uint8_t* data, uint64_t length, int32_t tile,
                                       uint64_t* offset, uint64_t* size)
{
    bytestream s;
    bytestream_init(env, &s);
    bytestream_open_for_read(&s, data, length);
    int64_t pos, psot;
    int r = walk_to_tile(env, &s, tile, &pos, &psot, true);
    if (r) return r;
    uint64_t begin = cs_position(&s);
    while (cs_remaining(&s) >= 2) {
        j2k_poll_abort(env);
        uint32_t m = cs_read16(&s);
        if ((m >> 8) != 0xFF) ErrorExit(env, QX_J2K_E_MARKER_NOT_ALLOWED);
        if (m == kSOD) {
            *offset = begin;
            *size = cs_position(&s) - begin;
            return 0;
        }
        if (m == kEOC) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        if (reserved_marker(m)) continue;
        if (!skip_segment(&s)) ErrorExit(env, QX_J2K_E_MARKER_NOT_ALLOWED);
    }
    return QX_J2K_E_INVALID_PARAMETER;
}

int calculate_j2k_tile_data_location(j2k_env* env, const uint8_t* data, uint64_t length, int32_t tile, uint64_t* offset,
                                     uint64_t* size)
{
    bytestream s;
    bytestream_init(env, &s);
    bytestream_open_for_read(&s, data, length);
    int64_t pos, psot;
    int r = walk_to_tile(env, &s, tile, &pos, &psot, false);
    if (r) return r;
    *offset = static_cast<uint64_t>(pos);
    *size = static_cast<uint64_t>(psot);
    return 0;
}

uint32_t index_of_tile_containing_point(uint64_t x, uint64_t y, uint64_t tile_width, uint64_t tile_height,
                                        uint64_t tile_x_offset, uint64_t tile_y_offset, uint64_t image_width,
                                        uint64_t image_height)
{
    if (tile_width == 0 || tile_height == 0) return 0;
    // Coordinates past the image are clamped to its edge. Example: image width 1000, offset 0,
    // tile width 256, x 600: column 2. With y 300 and tile height 256, row is 1 and across is
    // ceil(1000/256) = 4, giving index 6.
    uint64_t column = (std::min(x, image_width) - tile_x_offset) / tile_width;
    uint64_t row = (std::min(y, image_height) - tile_y_offset) / tile_height;
    uint64_t across = (image_width - tile_x_offset + tile_width - 1) / tile_width;
    return static_cast<uint32_t>(row * across + column);
}

int64_t count_j2k_tileparts(j2k_env* env, const uint8_t* data, uint64_t length, int32_t* most)
{
    bytestream s;
    bytestream_init(env, &s);
    bytestream_open_for_read(&s, data, length);
    int64_t count = 0;
    int32_t best = 0;
    bool tlm_seen = false;
    std::vector<int32_t> per_tile(65536, 0);
    while (cs_remaining(&s) >= 2) {
        uint32_t m = cs_read16(&s);
        // A word that is not a marker is passed over two bytes at a time, so this scan never fails
        // on stray data.
        if ((m >> 8) != 0xFF) continue;  // not a marker: two bytes further
        j2k_poll_abort(env);
        if (reserved_marker(m) || m == kSOC || m == kEPH || m == kSOD) continue;
        if (m == kEOC) break;
        uint64_t at = cs_position(&s);
        if (m == kTLM) {
            if (cs_remaining(&s) < 4) break;
            uint32_t L = cs_read16(&s);
            bytestream_read(&s);  // Ztlm
            uint32_t st = bytestream_read(&s);
            // In the Stlm byte, ST gives the size of each tile-index field (0, 1 or 2 bytes) and
            // SP selects a 2- or 4-byte length. Example: ST 1 with SP 1 gives 5-byte entries.
            int ST = (st >> 4) & 3, SP = (st >> 6) & 1;
            int entry = ST + 2 + 2 * SP;
            if (L < 4 || ST == 3) break;
            uint32_t entries = (L - 4) / static_cast<uint32_t>(entry);
            // When a segment claims more entries than the remaining bytes hold, the count is cut
            // down to what fits.
            if (uint64_t(entries) * entry > cs_remaining(&s)) entries = static_cast<uint32_t>(cs_remaining(&s) / entry);
            for (uint32_t i = 0; i < entries; ++i) {
                // With ST 0 there is no tile-index field, so entry i is counted for tile i.
                uint32_t t = ST == 0 ? i : ST == 1 ? bytestream_read(&s) : cs_read16(&s);
                cs_seek(&s, cs_position(&s) + (SP ? 4 : 2));
                if (t < per_tile.size()) best = std::max(best, ++per_tile[t]);
            }
            count += entries;
            tlm_seen = true;
            cs_seek(&s, at + L);
            continue;
        }
        if (m == kSOT) {
            // Once TLM segments have been counted, the SOTs would count the same tile-parts again,
            // so the scan stops at the first one.
            if (tlm_seen) break;
            if (cs_remaining(&s) < 10) break;
            uint16_t Lsot, Isot;
            int64_t Psot, pos;
            uint8_t TPsot, TNsot;
            read_SOT_marker_values(&s, &Lsot, &Isot, &Psot, &TPsot, &TNsot, &pos);
            ++count;
            best = std::max<int32_t>(best, TPsot < TNsot ? TNsot : TPsot + 1);
            if (Psot < 14) break;
            cs_seek(&s, static_cast<uint64_t>(pos + Psot));
            continue;
        }
        if (!skip_segment(&s)) break;
    }
    if (most) *most = best;
    return count;
}

void coagulate_tileparts_to_single_tilepart(j2k_env* env, tile_part_entry* entries, int64_t* count, uint8_t* buffer,
                                            uint64_t size)
{
    const int64_t n = *count;
    if (n <= 0 || !entries || !buffer) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    for (int64_t i = 0; i < n; ++i) {
        const tile_part_entry& e = entries[i];
        // Every entry must lie inside the buffer and hold its 12-byte SOT segment before the SOD,
        // and the SOD must fit within the tile-part.
        if (e.start < 0 || e.length < 14 || static_cast<uint64_t>(e.start) > size ||
            static_cast<uint64_t>(e.length) > size - static_cast<uint64_t>(e.start) || e.sod_position < e.start + 12 ||
            e.sod_position + 2 > e.start + e.length)
            ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    }
    auto* work = static_cast<uint8_t*>(SafeCallocInternal(env, static_cast<size_t>(size)));
    uint64_t out = 0;
    auto append = [&](int64_t from, int64_t to) {
        if (to <= from) return;
        uint64_t len = static_cast<uint64_t>(to - from);
        if (len > size - out) {
            SafeFreeInternal(env, work);
            ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        }
        std::memcpy(work + out, buffer + from, static_cast<size_t>(len));
        out += len;
    };
    // Everything before the first listed tile-part, which is the main header, is copied unchanged.
    append(0, entries[0].start);
    for (int64_t f = 0; f < n; ++f) {
        if (entries[f].part != 0) continue;
        const tile_part_entry first = entries[f];
        uint64_t merged_start = out;
        // Each tile is rebuilt from its part-0 entry: that part's SOT and header come first, then
        // the headers of its other parts without their SOT segments, then part 0's SOD and data,
        // then the other parts' data after their SODs.
        append(first.start, first.sod_position);
        for (int64_t i = 0; i < n; ++i)
            if (i != f && entries[i].tile == first.tile && entries[i].part != 0)
                append(entries[i].start + 12, entries[i].sod_position);
        append(first.sod_position, first.start + first.length);
        for (int64_t i = 0; i < n; ++i)
            if (i != f && entries[i].tile == first.tile && entries[i].part != 0)
                append(entries[i].sod_position + 2, entries[i].start + entries[i].length);
        // Example: part 0 at 100 with SOD at 130 and length 200, part 1 at 300 with SOD at 320 and
        // length 100. The merged size is 30 + 8 + 170 + 78 = 286, which is 300 minus one SOT
        // segment (12) and one SOD (2).
        uint64_t merged = out - merged_start;
        // The new length goes into Psot at bytes 6 to 9 of the SOT segment, and TNsot at byte 11
        // is set to 1. TPsot stays 0 from part 0.
        work[merged_start + 6] = static_cast<uint8_t>(merged >> 24);
        work[merged_start + 7] = static_cast<uint8_t>(merged >> 16);
        work[merged_start + 8] = static_cast<uint8_t>(merged >> 8);
        work[merged_start + 9] = static_cast<uint8_t>(merged);
        work[merged_start + 11] = 1;
    }
    if (size - out < 2) {
        SafeFreeInternal(env, work);
        ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    }
    // The rebuilt codestream is closed with an EOC marker.
    work[out++] = 0xFF;
    work[out++] = 0xD9;
    // Rewrite the table: one entry per tile, in the new positions.
    std::vector<tile_part_entry> fresh;
    {
        bytestream s;
        bytestream_init(env, &s);
        bytestream_open_for_read(&s, work, out);
        // The main header has the same length in the output, so the first merged SOT is at
        // entries[0].start.
        cs_seek(&s, static_cast<uint64_t>(entries[0].start));
        while (cs_remaining(&s) >= 12) {
            uint64_t at = cs_position(&s);
            if (cs_read16(&s) != kSOT) break;
            uint16_t Lsot, Isot;
            int64_t Psot, pos;
            uint8_t TPsot, TNsot;
            read_SOT_marker_values(&s, &Lsot, &Isot, &Psot, &TPsot, &TNsot, &pos);
            tile_part_entry e{};
            e.tile = Isot;
            e.part = 0;
            e.parts = 1;
            e.length = Psot;
            e.start = static_cast<int64_t>(at);
            e.next = -1;
            e.present = 1;
            fresh.push_back(e);
            cs_seek(&s, at + static_cast<uint64_t>(Psot));
        }
    }
    // The caller's table is overwritten from the front with one entry per merged tile, in the new
    // order and positions.
    for (size_t j = 0; j < fresh.size(); ++j) entries[j] = fresh[j];
    *count = static_cast<int64_t>(fresh.size());
    // The merged stream is never longer than the input, so it fits back in the caller's buffer.
    std::memcpy(buffer, work, static_cast<size_t>(out));
    SafeFreeInternal(env, work);
}

}  // namespace qxj2k
