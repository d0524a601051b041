#include "j2k/core/TileDecoder.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <tuple>
#include <vector>

#include "j2k/core/Arrays.h"
#include "j2k/core/CodeBlockDecoder.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/CodestreamParser.h"
#include "j2k/core/DecodeSchedule.h"
#include "j2k/core/LayerInfo.h"
#include "j2k/core/Markers.h"
#include "j2k/core/PacketHeaders.h"
#include "j2k/core/TagTree.h"
#include "j2k/core/TileParts.h"
#include "j2k/core/Transform.h"
#include "j2k/core/WorkerPool.h"

namespace qxj2k {

namespace {

// Status of a caller's output buffer that cannot hold the output
// (QX_J2K_E_BUFFER_TOO_SMALL of the library's status table).
constexpr int kBufferTooSmall = 32;

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }
// Components are most often not subsampled: a division by 1 is left out.
uint64_t uceil(uint64_t a, uint64_t b) { return b == 1 ? a : b ? a / b + (a % b != 0) : 0; }

// Precinct grid of one resolution of one channel.
struct Grid {
    int64_t trx0, try0, trx1, try1;  // resolution rectangle
    int ppx, ppy;
    int64_t px0, py0;  // first precinct column and row (floor(trx0 / 2^ppx))
    int64_t across, down, count;
    int64_t scale;  // 2^(N - r)
    int64_t first;  // precincts of the lower resolutions (JPIP numbering)
    // Precincts that meet the region (with the filter margins), inclusive.
    int64_t col_lo, col_hi, row_lo, row_hi;
};

struct PacketRef {
    uint64_t y, x;
    int32_t c, r;
    int64_t k;
};

struct Walk {
    Walk(j2k_env* e, coding_params* q, bytestream* st) : env(e), p(q), s(st) {}
    j2k_env* env;
    coding_params* p;
    bytestream* s;
    packet_header_decoder_t* d = nullptr;
    int32_t L = 0;            // layers of the COD
    int32_t layer_bound = 0;  // layers below are wanted
    int32_t comp_bound = 0;   // components below are wanted
    int32_t drop = 0;         // resolution levels that are not decoded
    int32_t most = 0, fewest = 33;
    bool bins = false;  // JPIP client image: packets read from the tile's data bins
    bool poc = false;
    bool region = false;
    bool packed = false;  // packet headers come from PPM or PPT
    uint16_t sop = 0;
    bool damaged = false;                  // a damaged header stopped the walk
    std::vector<std::vector<Grid>> grids;  // [shape][r]: channels of one shape share their grids
    std::vector<uint8_t> holds;            // [r]: some channel has precincts at resolution r
    int32_t R = 0;
    // Progression changes: the next layer of the precincts of (c, r) (all precincts
    // of a component's resolution are read together, so they share it), as one
    // min-tree over the components per resolution: leaf `leaves + c` of tree r.
    std::vector<uint16_t> next;
    int32_t leaves = 0;
};

void grow_packed(Walk& w, const uint8_t* bytes, uint64_t n)
{
    if (!n) return;
    coding_params* p = w.p;
    uint64_t keep = p->packed_length - p->packed_position;
    auto* fresh = static_cast<uint8_t*>(SafeMallocInternal(w.env, static_cast<size_t>(keep + n)));
    if (keep) std::memcpy(fresh, p->packed_bytes + p->packed_position, static_cast<size_t>(keep));
    std::memcpy(fresh + keep, bytes, static_cast<size_t>(n));
    if (p->packed_bytes) SafeFreeInternal(w.env, p->packed_bytes);
    p->packed_bytes = fresh;
    p->packed_length = keep + n;
    p->packed_position = 0;
}

}  // namespace

// All PPM bytes back to back, cut into the blocks of the tile-parts (Nppm).
void split_ppm(j2k_env* env, coding_params* p)
{
    if (p->ppm_blocks || !p->packed_headers) return;
    uint64_t total = 0;
    for (packed_header_segment* e = p->packed_headers; e; e = e->next)
        if (e->tile == -1 && e->end > e->first) total += e->end - e->first;
    if (!total) return;
    p->ppm_bytes = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(total)));
    uint64_t at = 0;
    for (packed_header_segment* e = p->packed_headers; e; e = e->next)
        if (e->tile == -1 && e->end > e->first && e->end <= p->codestream_length) {
            std::memcpy(p->ppm_bytes + at, p->codestream + e->first, static_cast<size_t>(e->end - e->first));
            at += e->end - e->first;
        }
    total = at;
    std::vector<uint64_t> blocks;
    uint64_t pos = 0;
    while (pos + 4 <= total) {
        uint64_t n = (uint64_t(p->ppm_bytes[pos]) << 24) | (uint64_t(p->ppm_bytes[pos + 1]) << 16) |
                     (uint64_t(p->ppm_bytes[pos + 2]) << 8) | p->ppm_bytes[pos + 3];
        pos += 4;
        n = std::min(n, total - pos);
        blocks.push_back(pos);
        blocks.push_back(n);
        pos += n;
    }
    p->ppm_block_count = static_cast<int64_t>(blocks.size() / 2);
    if (!blocks.empty()) {
        p->ppm_blocks = static_cast<uint64_t*>(SafeMallocInternal(env, blocks.size() * sizeof(uint64_t)));
        std::memcpy(p->ppm_blocks, blocks.data(), blocks.size() * sizeof(uint64_t));
    }
}

bool tile_part_has_packed_headers(j2k_env* env, coding_params* p, int64_t seq)
{
    split_ppm(env, p);
    return p->ppm_blocks && seq >= 0 && seq < p->ppm_block_count && p->ppm_blocks[2 * seq + 1] > 0;
}

namespace {

// Appends the packed headers of the current tile-part: its PPM block and the PPT
// segments its header carried.
void take_packed_headers(Walk& w)
{
    coding_params* p = w.p;
    split_ppm(w.env, w.p);
    if (p->ppm_blocks && p->tile_part_seq >= 0 && p->tile_part_seq < p->ppm_block_count) {
        uint64_t off = p->ppm_blocks[2 * p->tile_part_seq], n = p->ppm_blocks[2 * p->tile_part_seq + 1];
        grow_packed(w, p->ppm_bytes + off, n);
    }
    while (p->packed_headers && p->packed_headers->tile == 0) {
        packed_header_segment* e = p->packed_headers;
        if (e->end > e->first && e->end <= p->codestream_length)
            grow_packed(w, p->codestream + e->first, e->end - e->first);
        p->packed_headers = e->next;
        SafeFreeInternal(w.env, e);
    }
}

// Next packet length of the tile's PLT segments; -1 when none is left.
int64_t next_packet_length(j2k_env* env, coding_params* p)
{
    while (p->packet_lengths) {
        packet_length_segment* g = p->packet_lengths;
        if (g->position < g->count) {
            uint64_t v = 0;
            int n = 0;
            while (g->position < g->count) {
                uint8_t b = g->bytes[g->position++];
                v = (v << 7) | (b & 0x7F);
                if (++n > 5) return -1;
                if (!(b & 0x80)) return static_cast<int64_t>(v);
            }
            return -1;  // the last value is cut
        }
        p->packet_lengths = g->next;
        if (g->bytes) SafeFreeInternal(env, g->bytes);
        SafeFreeInternal(env, g);
    }
    return -1;
}

// Precinct grid of resolution r of channel c.
const Grid& grid(const Walk& w, int32_t c, int32_t r) { return w.grids[w.p->channels[c].shape][r]; }

bool wanted(const Walk& w, int32_t l, int32_t r, int32_t c, int64_t k)
{
    const coding_params* p = w.p;
    if (p->decode_mode == QX_J2K_PARSE_PROGRESSION) return false;
    if (l >= w.layer_bound || c >= w.comp_bound) return false;
    if (r > p->channels[c].levels - w.drop) return false;
    if (w.region) {
        const Grid& g = grid(w, c, r);
        int64_t col = k % g.across, row = k / g.across;
        if (col < g.col_lo || col > g.col_hi || row < g.row_lo || row > g.row_hi) return false;
    }
    if (p->first_channel >= 0) {
        bool in = c >= p->first_channel && c < p->end_channel;
        if (!in && !(p->needed_components && p->needed_components[c] == 0)) return false;
    }
    return true;
}

// Grid of every resolution of every shape, and the precincts that meet the region
// with the synthesis margins.
void make_grids(Walk& w)
{
    coding_params* p = w.p;
    w.grids.assign(static_cast<size_t>(p->shape_count), {});
    w.holds.assign(static_cast<size_t>(w.R), 0);
    const int64_t M = 4;  // samples of filter support kept around the region per level
    for (int32_t si = 0; si < p->shape_count; ++si) {
        const channel_params* c = &p->channels[p->shape_first[si]];
        channel_rect rect = channel_tile_rect(p, c);
        const int N = c->levels;
        w.grids[si].resize(N + 1);
        // Region on the channel grid, then at every resolution from the top down.
        const int64_t dx = static_cast<int64_t>(c->x_subsampling ? c->x_subsampling : 1);
        const int64_t dy = static_cast<int64_t>(c->y_subsampling ? c->y_subsampling : 1);
        int64_t ax0 = ceil_div(static_cast<int64_t>(p->region_x0), dx);
        int64_t ax1 = ceil_div(static_cast<int64_t>(std::min<uint64_t>(p->region_x1, INT64_MAX / 2)), dx);
        int64_t ay0 = ceil_div(static_cast<int64_t>(p->region_y0), dy);
        int64_t ay1 = ceil_div(static_cast<int64_t>(std::min<uint64_t>(p->region_y1, INT64_MAX / 2)), dy);
        int64_t first = 0;
        std::vector<int64_t> areas(4 * (N + 1));
        for (int r = N; r >= 0; --r) {
            areas[4 * r] = ax0, areas[4 * r + 1] = ax1, areas[4 * r + 2] = ay0, areas[4 * r + 3] = ay1;
            ax0 = floor_div(ax0, 2) - M, ax1 = ceil_div(ax1, 2) + M;
            ay0 = floor_div(ay0, 2) - M, ay1 = ceil_div(ay1, 2) + M;
        }
        for (int r = 0; r <= N; ++r) {
            Grid& g = w.grids[si][r];
            g.scale = int64_t(1) << (N - r);
            g.trx0 = ceil_div(rect.x0, g.scale);
            g.trx1 = ceil_div(rect.x1, g.scale);
            g.try0 = ceil_div(rect.y0, g.scale);
            g.try1 = ceil_div(rect.y1, g.scale);
            g.ppx = c->precinct_x_exp ? c->precinct_x_exp[r] : 15;
            g.ppy = c->precinct_y_exp ? c->precinct_y_exp[r] : 15;
            g.px0 = floor_div(g.trx0, int64_t(1) << g.ppx);
            g.py0 = floor_div(g.try0, int64_t(1) << g.ppy);
            g.across = g.trx1 > g.trx0 ? ceil_div(g.trx1, int64_t(1) << g.ppx) - g.px0 : 0;
            g.down = g.try1 > g.try0 ? ceil_div(g.try1, int64_t(1) << g.ppy) - g.py0 : 0;
            g.count = g.across * g.down;
            if (g.count > 0 && r < w.R) w.holds[r] = 1;
            g.first = first;
            first += g.count;
            // Needed area at this resolution: the area below needs band coefficients
            // around it; on this grid that is twice the margin and one more sample.
            int64_t lo_x = areas[4 * r] - (r > 0 ? 2 * M + 2 : 0);
            int64_t hi_x = areas[4 * r + 1] + (r > 0 ? 2 * M + 2 : 0);
            int64_t lo_y = areas[4 * r + 2] - (r > 0 ? 2 * M + 2 : 0);
            int64_t hi_y = areas[4 * r + 3] + (r > 0 ? 2 * M + 2 : 0);
            g.col_lo = floor_div(std::max(lo_x, g.trx0), int64_t(1) << g.ppx) - g.px0;
            g.col_hi = floor_div(std::max(std::min(hi_x, g.trx1) - 1, g.trx0), int64_t(1) << g.ppx) - g.px0;
            g.row_lo = floor_div(std::max(lo_y, g.try0), int64_t(1) << g.ppy) - g.py0;
            g.row_hi = floor_div(std::max(std::min(hi_y, g.try1) - 1, g.try0), int64_t(1) << g.ppy) - g.py0;
            if (hi_x <= g.trx0 || lo_x >= g.trx1 || hi_y <= g.try0 || lo_y >= g.try1) {
                g.col_lo = 1, g.col_hi = 0;  // nothing
            }
        }
    }
}

// Position on the reference grid at which the position-driven orders reach
// precinct k of (c, r) (ISO/IEC 15444-1 B.12.1.3).
void precinct_position(const coding_params* p, const channel_params* c, const Grid& g, int64_t k, uint64_t* y,
                       uint64_t* x)
{
    int64_t col = k % g.across, row = k / g.across;
    int64_t X = (g.px0 + col) << g.ppx, Y = (g.py0 + row) << g.ppy;
    const int64_t dx = static_cast<int64_t>(c->x_subsampling ? c->x_subsampling : 1);
    const int64_t dy = static_cast<int64_t>(c->y_subsampling ? c->y_subsampling : 1);
    *x = X < g.trx0 ? p->tile_x_origin : static_cast<uint64_t>(X * dx * g.scale);
    *y = Y < g.try0 ? p->tile_y_origin : static_cast<uint64_t>(Y * dy * g.scale);
}

// Large planes come as fresh pages from the system; taking them all in one call
// costs less than a page fault for every page the decoders touch first. A kernel
// without that request (before Linux 5.14) answers with an error and the pages
// come one fault at a time as before.
void fault_in(void* start, uint64_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    if (bytes < (uint64_t(1) << 20)) return;
    const uintptr_t page = 4096;
    uintptr_t a = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    uintptr_t e = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    if (e > a) madvise(reinterpret_cast<void*>(a), e - a, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)bytes;
#endif
}

// Result 1: the tile has no more data.
int read_packet(Walk& w, int32_t c, int32_t r, int32_t l, int64_t k, bool skip)
{
    j2k_env* env = w.env;
    coding_params* p = w.p;
    bytestream* s = w.s;
    const uint64_t length = p->codestream_length;
    const bool locate = p->service_mode == QX_J2K_SERVICE_LOCATE_PRECINCT;
    const uint64_t start = cs_position(s);

    const bool jpip = w.bins;
    if (skip && p->plt_seen && !w.packed && !locate && !jpip) {
        int64_t n = next_packet_length(env, p);
        if (n >= 0) {
            cs_seek(s, start + static_cast<uint64_t>(n));
            ++w.sop;
            if (cs_position(s) >= length) return 1;
            return check_for_end_of_tile(env, s, p);
        }
    }
    if (!jpip && check_for_end_of_tile(env, s, p)) return 1;
    // No packet begins with an SOT or EOC marker (0xFF is never followed by a byte
    // above 0x8F inside packet data): a tile-part that runs to the end of the
    // data (Psot 0) ends its tile's packets there, also when its COD announced
    // more layers than were coded.
    if (!jpip && cs_remaining(s) >= 2) {
        const uint8_t* at = p->codestream + cs_position(s);
        if (at[0] == 0xFF && (at[1] == 0x90 || at[1] == 0xD9)) return 1;
    }
    // A packet read through its header takes its length from the PLT segments too
    // (after the tile-part walk, which reads a later tile-part's segments), so that
    // a packet passed over later finds its own length, not an earlier packet's.
    if (p->plt_seen && !w.packed && !locate && !jpip) next_packet_length(env, p);
    p->tile_parts[p->tile_part_seq].consumed = 1;
    p->tiles[p->decoding_tile].decoded = 1;
    j2k_poll_abort(env);
    const uint64_t packet_start = cs_position(s);

    if (p->sop && jpip) {
        // A data bin's packets may keep their SOP segments; their numbers count the
        // server's codestream, not the bin.
        if (cs_remaining(s) >= 6 && p->codestream[cs_position(s)] == 0xFF && p->codestream[cs_position(s) + 1] == 0x91)
            cs_seek(s, cs_position(s) + 6);
    } else if (p->sop && cs_remaining(s) >= 2 && p->codestream[cs_position(s)] == 0xFF &&
               p->codestream[cs_position(s) + 1] == 0x91) {
        // The COD allows an SOP segment before each packet; where one stands it is
        // read and its number checked. A packet without one is read all the same
        // (an encoder may leave them off any packet), and still counts: packet
        // headers never hold 0xFF91, so the marker cannot be mistaken.
        uint64_t at = cs_position(s);
        if (at + 6 > length) {
            // The data end inside the segment.
            if (p->error_handling == 1) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
            if (get_decoder_status(p) != 2) set_decoder_status(p, 1);
            return 1;
        }
        cs_read16(s);
        const uint32_t lsop = cs_read16(s), nsop = cs_read16(s);
        if (lsop != 4 || nsop != w.sop) {
            // A wrong length or sequence number: a packet was lost or the stream is
            // damaged here.
            if (p->error_handling == 1) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
            set_decoder_status(p, 2);
            return 1;
        }
        w.sop = static_cast<uint16_t>(nsop + 1);
    } else {
        ++w.sop;
    }

    // A packet whose header holds something needs its channel's bands and its
    // precinct's trees: the channel is set up at the first such packet. An empty
    // header (its first bit 0), or none where the data end, needs neither.
    const uint8_t* header = w.packed ? p->packed_bytes + p->packed_position : p->codestream + cs_position(s);
    const uint64_t header_bytes =
        w.packed ? (p->packed_bytes ? p->packed_length - p->packed_position : 0) : cs_remaining(s);
    if (header_bytes > 0 && (header[0] & 0x80)) {
        setup_channel_bands(env, p, c);
        if (w.poc)
            LayerInfoControllerPOC(env, w.d, p, p->progression_order, l, c, p->channel_count, r, w.most,
                                   static_cast<int32_t>(k));
        else
            LayerInfoController(env, w.d, p, p->progression_order, l, c, p->channel_count, r, w.most,
                                static_cast<int32_t>(k), c == 0 || c == p->first_channel);
    }

    packet_header_decoder_t* d = w.d;
    if (w.packed) {
        uint64_t pos = p->packed_position;
        const uint8_t* base = p->packed_bytes;
        static const uint8_t kNone[1] = {0};
        if (!base) base = kNone;
        packet_header_decoder_decode_header(env, d, p, base, base + p->packed_length, &pos, l, r, c,
                                            static_cast<int32_t>(k), p->eph);
        p->packed_position = std::min(pos, p->packed_length);
    } else {
        uint64_t pos = cs_position(s);
        packet_header_decoder_decode_header(env, d, p, p->codestream, p->codestream + length, &pos, l, r, c,
                                            static_cast<int32_t>(k), p->eph);
        cs_seek(s, pos);
    }
    if (d->damaged) {
        w.damaged = true;
        return 1;
    }
    if (d->met_end) return 1;

    // The body.
    const channel_params* ch = &p->channels[c];
    subband_t* bands[4];
    resolution_bands(ch, r, bands);
    uint64_t body = 0;
    for (int sl = 0; sl < 4 && !d->empty; ++sl) {
        subband_t* b = bands[sl];
        if (!b || !b->precincts || k >= b->prec_count) continue;
        precinct_blocks_t* pr = &b->precincts[k];
        for (int32_t j = 0; j < pr->block_count && j < d->scratch_capacity; ++j) {
            if (!d->included[sl][j]) continue;
            for (int32_t g = 0; g < d->segment_count[sl][j]; ++g)
                body += static_cast<uint64_t>(std::max(0, d->segment_lengths[d->segment_first[sl][j] + g]));
            if (skip) continue;
            ++p->contributions;
            code_block_t* cb = pr->blocks[j];
            if (!cb->layers)
                cb->layers = static_cast<cb_layer_t*>(
                    tile_calloc(env, p, static_cast<size_t>(std::max(1, w.layer_bound)) * sizeof(cb_layer_t)));
            if (!cb->passes && cb->num_passes > 0)
                cb->passes = static_cast<pass_record_t*>(
                    tile_calloc(env, p, static_cast<size_t>(cb->num_passes) * sizeof(pass_record_t)));
        }
    }
    if (locate) {
        const Grid& g = grid(w, c, r);
        uint64_t id =
            static_cast<uint64_t>(p->tile_index) +
            static_cast<uint64_t>(p->tile_count) * (static_cast<uint64_t>(c) + static_cast<uint64_t>(p->channel_count) *
                                                                                   static_cast<uint64_t>(g.first + k));
        uint64_t end = std::min<uint64_t>(cs_position(s) + body, length);
        if (id == p->precinct_id && l < w.layer_bound && p->located_pieces && p->located_count < w.L) {
            p->located_pieces[2 * p->located_count] = static_cast<uint32_t>(packet_start);
            p->located_pieces[2 * p->located_count + 1] = static_cast<uint32_t>(end - packet_start);
            ++p->located_count;
        }
        cs_seek(s, end);
        return cs_position(s) >= length ? 1 : 0;
    }
    if (skip) {
        cs_seek(s, std::min<uint64_t>(cs_position(s) + body, length));
    } else {
        uint64_t pos = cs_position(s);
        packet_header_decoder_decode_data(env, d, p, p->codestream, p->codestream + length, &pos, l, r, c,
                                          static_cast<int32_t>(k), 0);
        cs_seek(s, pos);
    }
    (void)start;
    return cs_position(s) >= length ? 1 : 0;
}

// The packet walk of the tile; false once the tile has no more data.
struct Progression {
    int order;
    int32_t layers, r0, r1, c0, c1;
};

bool visit(Walk& w, int32_t l, int32_t r, int32_t c, int64_t k)
{
    bool want = wanted(w, l, r, c, k);
    if (read_packet(w, c, r, l, k, !want)) return false;
    return cs_position(w.s) < w.p->codestream_length;
}

// Records where unit `unit` of the progression's outermost loop ends (none for a
// negative unit or one past the table).
void mark_unit(Walk& w, int32_t unit)
{
    coding_params* p = w.p;
    if (unit >= 0 && p->level_positions && unit < p->level_position_count)
        p->level_positions[unit] = static_cast<int64_t>(cs_position(w.s));
}

// Precincts in the order of a position-driven progression (RPCL, PCRL, CPRL),
// stably: refs collected component by component keep that order among equals.
void sort_by_position(std::vector<PacketRef>& refs, int order)
{
    auto key = [order](const PacketRef& a) {
        switch (order) {
        case 2: return std::make_tuple(uint64_t(a.r), a.y, a.x, uint64_t(a.c));   // RPCL
        case 3: return std::make_tuple(a.y, a.x, uint64_t(a.c), uint64_t(a.r));   // PCRL
        default: return std::make_tuple(uint64_t(a.c), a.y, a.x, uint64_t(a.r));  // CPRL
        }
    };
    std::stable_sort(refs.begin(), refs.end(),
                     [&key](const PacketRef& a, const PacketRef& b) { return key(a) < key(b); });
}

// Appends the precincts of resolution r of component c with their positions.
void add_precincts(Walk& w, int32_t c, int32_t r, std::vector<PacketRef>& refs)
{
    const Grid& gr = grid(w, c, r);
    for (int64_t k = 0; k < gr.count; ++k) {
        PacketRef ref{0, 0, c, r, k};
        precinct_position(w.p, &w.p->channels[c], gr, k, &ref.y, &ref.x);
        refs.push_back(ref);
    }
}

// Packets of the position-driven orders, sorted by the order's keys.
std::vector<PacketRef> positions(Walk& w, const Progression& g)
{
    std::vector<PacketRef> refs;
    for (int32_t c = g.c0; c < g.c1; ++c)
        for (int32_t r = g.r0; r < g.r1 && r <= w.p->channels[c].levels; ++r)
            if (w.holds[r]) add_precincts(w, c, r, refs);
    sort_by_position(refs, g.order);
    return refs;
}

// Visits the layers of each precinct of refs, in their order, from first(ref) up to
// `layers`, and records where the order's outermost unit ends (RPCL: resolutions,
// CPRL: components). False when the tile has no more data.
template <class First>
bool walk_positions(Walk& w, const std::vector<PacketRef>& refs, int order, int32_t layers, First first)
{
    int32_t unit = -1;
    for (const PacketRef& ref : refs) {
        int32_t u = order == 2 ? ref.r : order == 4 ? ref.c : -1;
        if (u != unit) mark_unit(w, unit);
        unit = u;
        for (int32_t l = first(ref); l < layers; ++l)
            if (!visit(w, l, ref.r, ref.c, ref.k)) return false;
    }
    mark_unit(w, unit);
    return true;
}

// The position-driven orders (RPCL, PCRL, CPRL) when every channel has one shape:
// all channels have the same precincts at the same positions, so the order follows
// from one channel's precincts and the channels are taken in turn where the order
// puts them, without a list of every channel's precincts (a tile of many channels
// whose data end after a few packets costs those packets). The same order as
// walk_positions over positions(): RPCL by resolution, position and channel; PCRL
// by position, channel and resolution; CPRL by channel, position and resolution.
bool walk_positions_of_one_shape(Walk& w, const Progression& g)
{
    const int32_t one = w.p->shape_first[0];
    std::vector<PacketRef> refs;
    for (int32_t r = g.r0; r < g.r1 && r <= w.p->channels[one].levels; ++r)
        if (w.holds[r]) add_precincts(w, one, r, refs);
    if (refs.empty() || g.c0 >= g.c1) return true;  // no packet, and no unit to mark
    // Resolution after resolution, each in raster order: sorted by position, one
    // resolution's precincts before the next's where positions meet.
    if (g.order != 2)
        std::stable_sort(refs.begin(), refs.end(),
                         [](const PacketRef& a, const PacketRef& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    auto layers = [&w, &g](int32_t c, const PacketRef& ref) {
        for (int32_t l = 0; l < g.layers; ++l)
            if (!visit(w, l, ref.r, c, ref.k)) return false;
        return true;
    };
    if (g.order == 2) {  // RPCL
        int32_t unit = -1;
        for (const PacketRef& ref : refs) {
            if (ref.r != unit) mark_unit(w, unit);
            unit = ref.r;
            for (int32_t c = g.c0; c < g.c1; ++c)
                if (!layers(c, ref)) return false;
        }
        mark_unit(w, unit);
    } else if (g.order == 3) {  // PCRL
        for (size_t i = 0; i < refs.size();) {
            size_t end = i + 1;
            while (end < refs.size() && refs[end].y == refs[i].y && refs[end].x == refs[i].x) ++end;
            for (int32_t c = g.c0; c < g.c1; ++c)
                for (size_t j = i; j < end; ++j)
                    if (!layers(c, refs[j])) return false;
            i = end;
        }
    } else {  // CPRL
        for (int32_t c = g.c0; c < g.c1; ++c) {
            for (const PacketRef& ref : refs)
                if (!layers(c, ref)) return false;
            mark_unit(w, c);
        }
    }
    return true;
}

// Walks one progression; false when the tile has no more data or the walk ends.
bool walk_progression(Walk& w, const Progression& g, bool* stop_all)
{
    coding_params* p = w.p;
    const int32_t C = p->channel_count;
    auto levels = [p](int32_t c) { return static_cast<int32_t>(p->channels[c].levels); };
    auto count = [&w](int32_t c, int32_t r) { return grid(w, c, r).count; };
    const int32_t res_bound = w.most + 1 - w.drop;
    bool truncated = false;
    // The outermost loop stops at its bound only where nothing after it is needed:
    // under progression changes the later progressions follow in the stream.
    const bool measuring =
        p->decode_mode == QX_J2K_PARSE_PROGRESSION || p->service_mode == QX_J2K_SERVICE_LOCATE_PRECINCT || w.poc;
    switch (g.order) {
    case 0:  // LRCP
        for (int32_t l = 0; l < g.layers; ++l) {
            if (l >= w.layer_bound && !measuring) {
                truncated = true;
                break;
            }
            for (int32_t r = g.r0; r < g.r1; ++r) {
                if (!w.holds[r]) continue;  // no channel has a packet there
                for (int32_t c = g.c0; c < g.c1; ++c) {
                    if (r > levels(c)) continue;
                    for (int64_t k = 0; k < count(c, r); ++k)
                        if (!visit(w, l, r, c, k)) return false;
                }
            }
            mark_unit(w, l);
        }
        break;
    case 1:  // RLCP
        for (int32_t r = g.r0; r < g.r1; ++r) {
            if (r >= res_bound && !measuring) {
                truncated = true;
                break;
            }
            for (int32_t l = 0; l < g.layers && w.holds[r]; ++l)
                for (int32_t c = g.c0; c < g.c1; ++c) {
                    if (r > levels(c)) continue;
                    for (int64_t k = 0; k < count(c, r); ++k)
                        if (!visit(w, l, r, c, k)) return false;
                }
            mark_unit(w, r);
        }
        break;
    case 2:
    case 3:
    case 4: {
        Progression h = g;
        if (g.order == 2 && !measuring && h.r1 > res_bound) h.r1 = res_bound, truncated = true;
        if (g.order == 4 && !measuring && h.c1 > w.comp_bound) h.c1 = w.comp_bound, truncated = true;
        if (p->shape_count == 1) {
            if (!walk_positions_of_one_shape(w, h)) return false;
        } else if (!walk_positions(w, positions(w, h), g.order, g.layers, [](const PacketRef&) { return 0; })) {
            return false;
        }
        break;
    }
    default: break;  // no order: nothing is read
    }
    (void)C;
    if (truncated && g.layers >= w.L && g.c1 >= p->channel_count) *stop_all = true;
    return true;
}

// Progression changes. Every change reads, of each precinct in its ranges, the
// layers from the next one not yet read up to its end layer; the precincts of one
// component's resolution are always read together, so their next layer is one
// value per (c, r). The changes a tile may carry are many (a header's segment
// holds 9,361), and one over ranges already read must not walk those ranges
// again: a change finds the (c, r) whose next layer lies below its end layer in
// the min-trees of Walk::next, visits only their packets, and costs the packets it
// reads plus a few tree steps per resolution.
constexpr uint16_t kNothingLeft = 0xFFFF;  // no layer count reaches it

void changes_begin(Walk& w)
{
    coding_params* p = w.p;
    const int32_t C = p->channel_count;
    w.leaves = 1;
    while (w.leaves < C) w.leaves <<= 1;
    const size_t span = 2 * static_cast<size_t>(w.leaves);
    w.next.assign(span * static_cast<size_t>(w.R), kNothingLeft);
    for (int32_t r = 0; r < w.R; ++r) {
        uint16_t* t = &w.next[span * static_cast<size_t>(r)];
        for (int32_t c = 0; c < C; ++c)
            if (r <= p->channels[c].levels && grid(w, c, r).count > 0) t[w.leaves + c] = 0;
        for (int32_t i = w.leaves - 1; i >= 1; --i) t[i] = std::min(t[2 * i], t[2 * i + 1]);
    }
}

struct ChangePair {
    int32_t c, r;
    uint16_t from;  // next layer of (c, r) when the change began
};

// Appends the components c in [c0, c1) of resolution r whose next layer lies below
// `below`, in increasing order.
void changes_find(const Walk& w, int32_t r, int32_t c0, int32_t c1, uint16_t below, std::vector<ChangePair>& out)
{
    const uint16_t* t = &w.next[2 * static_cast<size_t>(w.leaves) * static_cast<size_t>(r)];
    struct Node {
        int32_t i, lo, hi;
    };
    Node stack[40];
    int n = 0;
    stack[n++] = Node{1, 0, w.leaves};
    while (n > 0) {
        const Node a = stack[--n];
        if (a.hi <= c0 || a.lo >= c1 || t[a.i] >= below) continue;
        if (a.i >= w.leaves) {
            out.push_back(ChangePair{a.lo, r, t[a.i]});
            continue;
        }
        const int32_t mid = (a.lo + a.hi) / 2;
        stack[n++] = Node{2 * a.i + 1, mid, a.hi};  // the right half after the left
        stack[n++] = Node{2 * a.i, a.lo, mid};
    }
}

void changes_set(Walk& w, int32_t r, int32_t c, uint16_t value)
{
    uint16_t* t = &w.next[2 * static_cast<size_t>(w.leaves) * static_cast<size_t>(r)];
    int32_t i = w.leaves + c;
    t[i] = value;
    for (i >>= 1; i >= 1; i >>= 1) t[i] = std::min(t[2 * i], t[2 * i + 1]);
}

// Layer by layer over pairs in (r, c) order: a pair joins at its next layer.
// False when the tile has no more data.
bool changes_by_layer(Walk& w, const ChangePair* pairs, size_t n, int32_t layers, bool positions_per_layer)
{
    std::vector<const ChangePair*> order(n), joined, merged;
    for (size_t i = 0; i < n; ++i) order[i] = &pairs[i];
    std::stable_sort(order.begin(), order.end(),
                     [](const ChangePair* a, const ChangePair* b) { return a->from < b->from; });
    auto before = [](const ChangePair* a, const ChangePair* b) { return a->r != b->r ? a->r < b->r : a->c < b->c; };
    size_t j = 0;
    for (int32_t l = n ? order[0]->from : layers; l < layers; ++l) {
        if (j < n && order[j]->from == l) {
            const size_t k = j;
            while (j < n && order[j]->from == l) ++j;
            std::vector<const ChangePair*> fresh(order.begin() + static_cast<long>(k),
                                                 order.begin() + static_cast<long>(j));
            std::sort(fresh.begin(), fresh.end(), before);
            merged.clear();
            std::merge(joined.begin(), joined.end(), fresh.begin(), fresh.end(), std::back_inserter(merged), before);
            joined.swap(merged);
        }
        for (const ChangePair* a : joined)
            for (int64_t k = 0; k < grid(w, a->c, a->r).count; ++k)
                if (!visit(w, l, a->r, a->c, k)) return false;
        if (positions_per_layer) mark_unit(w, l);
    }
    return true;
}

// One progression change; false when the tile has no more data.
bool walk_change(Walk& w, const Progression& g)
{
    const uint16_t layers = static_cast<uint16_t>(g.layers);
    std::vector<ChangePair> pairs;  // (r, c) order
    for (int32_t r = g.r0; r < g.r1; ++r) changes_find(w, r, g.c0, g.c1, layers, pairs);
    switch (g.order) {
    case 0:  // LRCP
        if (!changes_by_layer(w, pairs.data(), pairs.size(), g.layers, true)) return false;
        break;
    case 1:  // RLCP
        for (int32_t r = g.r0, i = 0; r < g.r1; ++r) {
            const int32_t first = i;
            while (i < static_cast<int32_t>(pairs.size()) && pairs[static_cast<size_t>(i)].r == r) ++i;
            if (!changes_by_layer(w, pairs.data() + first, static_cast<size_t>(i - first), g.layers, false))
                return false;
            mark_unit(w, r);
        }
        break;
    case 2:
    case 3:
    case 4: {
        // The precincts of the pairs in the order's positions, as the plain walk
        // sorts them (collected from components, resolutions and precincts in that
        // order).
        std::vector<ChangePair> by_component = pairs;
        std::stable_sort(by_component.begin(), by_component.end(),
                         [](const ChangePair& a, const ChangePair& b) { return a.c != b.c ? a.c < b.c : a.r < b.r; });
        std::vector<PacketRef> refs;
        for (const ChangePair& a : by_component) add_precincts(w, a.c, a.r, refs);
        sort_by_position(refs, g.order);
        // Each precinct from the next layer of its (c, r) when the change began.
        const size_t span = 2 * static_cast<size_t>(w.leaves);
        auto first = [&w, span](const PacketRef& ref) {
            return static_cast<int32_t>(
                w.next[span * static_cast<size_t>(ref.r) + static_cast<size_t>(w.leaves + ref.c)]);
        };
        if (!walk_positions(w, refs, g.order, g.layers, first)) return false;
        break;
    }
    default: return true;  // no order: nothing is read
    }
    for (const ChangePair& a : pairs) changes_set(w, a.r, a.c, layers);
    return true;
}

// JPIP client image: the packets of each wanted precinct come from its data bin,
// layer after layer, in CPRL order over the tile's positions whatever the COD says.
void jpip_walk(Walk& w)
{
    coding_params* p = w.p;
    const int32_t C = p->channel_count;
    const int32_t t = p->decoding_tile;
    if (!p->jpip_bins || !p->jpip_bin_counts || t < 0 || t >= p->tile_count) return;
    const jpip_precinct_bin* bins = p->jpip_bins[t];
    const int64_t count = p->jpip_bin_counts[t];
    if (!bins || count <= 0 || w.layer_bound <= 0) return;
    Progression g{4, w.L, 0, w.most + 1, 0, std::min(C, w.comp_bound)};
    const std::vector<PacketRef> refs = positions(w, g);
    bytestream* const main_stream = w.s;
    const uint8_t* const main_data = p->codestream;
    const uint64_t main_length = p->codestream_length;
    const int32_t order = p->progression_order;
    struct Restore {
        Walk& w;
        bytestream* s;
        const uint8_t* data;
        uint64_t length;
        int32_t order;
        ~Restore()
        {
            w.s = s;
            w.p->codestream = data;
            w.p->codestream_length = length;
            w.p->progression_order = static_cast<uint8_t>(order);
        }
    } restore{w, main_stream, main_data, main_length, order};
    // The precinct's trees and counts follow the order the packets are read in.
    p->progression_order = 4;
    for (const PacketRef& ref : refs) {
        if (!wanted(w, 0, ref.r, ref.c, ref.k)) continue;
        const uint64_t index = static_cast<uint64_t>(ref.c) +
                               static_cast<uint64_t>(C) * static_cast<uint64_t>(grid(w, ref.c, ref.r).first + ref.k);
        if (index >= static_cast<uint64_t>(count)) continue;
        const jpip_precinct_bin& bin = bins[index];
        if (!bin.bytes || bin.length == 0) continue;  // no data: the precinct stays empty
        bytestream in{};
        bytestream_open_for_read(&in, bin.bytes, bin.length);
        w.s = &in;
        p->codestream = bin.bytes;
        p->codestream_length = bin.length;
        for (int32_t l = 0; l < w.layer_bound; ++l) {
            const bool ended = read_packet(w, ref.c, ref.r, l, ref.k, false) != 0;
            if (w.damaged) {
                w.damaged = false;
                break;
            }
            if (ended) {
                // The bin holds fewer layers than wanted.
                if (l + 1 < w.layer_bound && get_decoder_status(p) != 2) set_decoder_status(p, 1);
                break;
            }
        }
        w.s = main_stream;
        p->codestream = main_data;
        p->codestream_length = main_length;
        j2k_poll_abort(w.env);
    }
}

constexpr int kLaterPartsLimit = 65536;

// The header of the tile-part whose SOT stands at `at` (ending at `end`): calls
// f(position of the POC segment's length) for every POC segment it holds.
template <class F> void each_poc_in_header(const uint8_t* d, uint64_t at, uint64_t end, F f)
{
    auto be16 = [d](uint64_t i) { return uint32_t(d[i]) << 8 | d[i + 1]; };
    uint64_t m = at + 12;
    while (m + 4 <= end && (be16(m) >> 8) == 0xFF && be16(m) != J2K_SOD) {
        const uint32_t marker = be16(m);
        if (marker >= 0xFF30 && marker <= 0xFF3F) {
            m += 2;
            continue;
        }
        if (marker == J2K_POC) f(m + 2);
        m += 2 + be16(m + 2);
    }
}

// Follows the chain of SOT segments from `at`, one tile-part after the other, as
// long as they are well formed (at most kLaterPartsLimit): f(SOT position, its
// end, its tile). Result: whether the chain ended before the limit.
template <class F> bool each_later_part(j2k_env* env, const uint8_t* d, uint64_t length, uint64_t at, F f)
{
    auto be16 = [d](uint64_t i) { return uint32_t(d[i]) << 8 | d[i + 1]; };
    for (int parts = 0; parts < kLaterPartsLimit; ++parts) {
        if (!(at + 12 <= length && be16(at) == J2K_SOT)) return true;
        j2k_poll_abort(env);
        const uint64_t psot = uint64_t(be16(at + 6)) << 16 | be16(at + 8);
        const uint64_t end = psot == 0 ? length : std::min(length, at + psot);
        if (be16(at + 2) != 10 || (psot != 0 && psot < 14)) return true;
        f(at, end, static_cast<int32_t>(be16(at + 4)));
        if (psot == 0) return true;
        at = end;
    }
    return false;
}

// The tile-parts that follow the first tile searched, in codestream order (one
// tracked block: this header, the SOT positions, then those of them whose headers
// hold a POC segment).
struct later_header_scan {
    const uint8_t* data;
    uint64_t length;
    int64_t parts, pocs;
    int32_t complete;  // the chain ended before the limit
};
struct later_poc_part {
    uint64_t sot, end;
    int32_t tile;
};

later_header_scan* scan_later_parts(j2k_env* env, coding_params* p, uint64_t at)
{
    const uint8_t* d = p->codestream;
    const uint64_t length = p->codestream_length;
    int64_t parts = 0, pocs = 0;
    const bool complete = each_later_part(env, d, length, at, [&](uint64_t sot, uint64_t end, int32_t) {
        ++parts;
        bool poc = false;
        each_poc_in_header(d, sot, end, [&](uint64_t) { poc = true; });
        pocs += poc;
    });
    const size_t bytes = sizeof(later_header_scan) + static_cast<size_t>(parts) * sizeof(uint64_t) +
                         static_cast<size_t>(pocs) * sizeof(later_poc_part);
    auto* scan = static_cast<later_header_scan*>(SafeMallocInternal(env, bytes));
    *scan = later_header_scan{d, length, parts, pocs, complete ? 1 : 0};
    auto* at_of = reinterpret_cast<uint64_t*>(scan + 1);
    auto* poc_of = reinterpret_cast<later_poc_part*>(at_of + parts);
    int64_t i = 0, k = 0;
    each_later_part(env, d, length, at, [&](uint64_t sot, uint64_t end, int32_t tile) {
        at_of[i++] = sot;
        bool poc = false;
        each_poc_in_header(d, sot, end, [&](uint64_t) { poc = true; });
        if (poc) poc_of[k++] = later_poc_part{sot, end, tile};
    });
    return scan;
}

// A tile whose first tile-part has no POC may have one in a later tile-part: the
// changes apply to the whole tile, as when they stand in its first tile-part
// (OpenJPEG and Grok read every tile-part header before the tile's packets), so
// the tile's later tile-part headers are searched for POC segments first. The
// chain of tile-parts is walked once per parse: a tile whose search starts on it
// takes the answer from the walk (its search would follow the same chain from
// there), any other walks the codestream itself.
void read_later_pocs(Walk& w)
{
    coding_params* p = w.p;
    if (p->tile_progression_changes || p->service_mode == QX_J2K_SERVICE_JPIP_CLIENT) return;
    if (p->tile_part_seq < 0 || p->tile_part_seq >= p->tile_part_capacity) return;
    const tile_part_entry& cur = p->tile_parts[p->tile_part_seq];
    const uint64_t length = p->codestream_length;
    const uint8_t* d = p->codestream;
    const uint64_t at = static_cast<uint64_t>(cur.start) + static_cast<uint64_t>(cur.length);
    bool found = false;
    auto read_pocs = [&](uint64_t sot, uint64_t end) {
        each_poc_in_header(d, sot, end, [&](uint64_t segment) {
            bytestream in{};
            bytestream_open_for_read(&in, d, end);
            cs_seek(&in, segment);
            read_POC_marker(w.env, p, &in, 0, static_cast<int64_t>(sot));
            found = true;
        });
    };
    auto* scan = static_cast<later_header_scan*>(p->later_headers);
    if (scan && (scan->data != d || scan->length != length)) {
        SafeFreeInternal(w.env, scan);
        p->later_headers = scan = nullptr;
    }
    if (!scan) p->later_headers = scan = scan_later_parts(w.env, p, at);
    const auto* at_of = reinterpret_cast<const uint64_t*>(scan + 1);
    const auto* poc_of = reinterpret_cast<const later_poc_part*>(at_of + scan->parts);
    if (scan->complete && std::binary_search(at_of, at_of + scan->parts, at)) {
        for (int64_t k = 0; k < scan->pocs; ++k)
            if (poc_of[k].sot >= at && poc_of[k].tile == p->decoding_tile) read_pocs(poc_of[k].sot, poc_of[k].end);
    } else {
        each_later_part(w.env, d, length, at, [&](uint64_t sot, uint64_t end, int32_t tile) {
            if (tile == p->decoding_tile) read_pocs(sot, end);
        });
    }
    if (found) p->tile_pocs_read_ahead = 1;
}

void packet_walk(Walk& w)
{
    coding_params* p = w.p;
    const int32_t C = p->channel_count;
    struct ReadAhead {
        coding_params* p;
        ~ReadAhead() { p->tile_pocs_read_ahead = 0; }
    } read_ahead{p};
    read_later_pocs(w);
    progression_change_list* list =
        p->tile_progression_changes ? p->tile_progression_changes : p->main_progression_changes;
    w.poc = list != nullptr;
    // Level positions: one per unit of the outermost loop.
    int32_t units = p->progression_order == 0   ? w.L
                    : p->progression_order == 4 ? C
                    : p->progression_order == 3 ? 1
                                                : w.most + 1;
    if (!p->level_positions && units > 0) {
        p->level_positions =
            static_cast<int64_t*>(SafeCallocInternal(w.env, static_cast<size_t>(units) * sizeof(int64_t)));
        p->level_position_count = units;
    }
    // A JPIP client image reads a tile from its data bins when the tile has them;
    // a tile that came whole (its tile-part with data) is read as usual.
    const int32_t t = p->decoding_tile;
    if (p->service_mode == QX_J2K_SERVICE_JPIP_CLIENT && p->jpip_bins && p->jpip_bin_counts && t >= 0 &&
        t < p->tile_count && p->jpip_bins[t]) {
        w.bins = true;
        jpip_walk(w);
        return;
    }
    if (!w.poc) {
        bool stop = false;
        Progression g{p->progression_order, w.L, 0, w.most + 1, 0, C};
        if (check_for_end_of_tile(w.env, w.s, p)) return;
        walk_progression(w, g, &stop);
        return;
    }
    // Progression changes: each entry with its ranges, clamped to what exists. The
    // list may grow while the tile is read (POC in later tile-part headers).
    changes_begin(w);
    for (progression_change_list* node = list; node; node = node->next) {
        for (int32_t i = 0; i < node->count; ++i) {
            const progression_change_entry& e = node->entries[i];
            Progression g;
            g.order = e.progression;
            g.layers = std::min<int32_t>(e.end_layer, w.L);
            g.r0 = e.first_resolution;
            g.r1 = std::min<int32_t>(e.end_resolution, w.most + 1);
            g.c0 = e.first_component;
            g.c1 = std::min<int32_t>(e.end_component, C);
            if (g.r0 >= g.r1 || g.c0 >= g.c1 || g.layers <= 0) continue;
            if (check_for_end_of_tile(w.env, w.s, p)) return;
            if (!walk_change(w, g)) return;
        }
        // The POC of a later tile-part joins the list only when that tile-part's
        // header is read: at the end of the last entry known, read on into the
        // tile's next tile-part before looking for another entry.
        if (!node->next && check_for_end_of_tile(w.env, w.s, p)) return;
    }
}

}  // namespace

uint64_t tile_memory_limit(const coding_params* p)
{
    if (p->memory_limit) return p->memory_limit;
    uint64_t by_data = p->codestream_length > (UINT64_MAX >> 11) ? UINT64_MAX : p->codestream_length << 10;
    return std::max<uint64_t>(uint64_t(256) << 20, by_data);
}

namespace {

// Bytes of a decoder tag tree over rows x cols code-blocks, laid out as TagTree.cpp
// lays it: per level three row-pointer tables, per node a value, a state and a flag.
long double tag_tree_bound(int64_t rows, int64_t cols)
{
    long double row_pointers = 0, nodes = 0;
    int levels = 0;
    for (int64_t r = rows, c = cols;; r = (r + 1) / 2, c = (c + 1) / 2) {
        ++levels;
        row_pointers += static_cast<long double>(r);
        nodes += static_cast<long double>(r) * static_cast<long double>(c);
        if (r <= 1 && c <= 1) break;
    }
    return (3.0L * levels + 3.0L * row_pointers) * sizeof(void*) + 2.0L * levels * sizeof(int32_t) +
           nodes * (2 * sizeof(int32_t) + 1) + sizeof(void*);
}

// What the packet walk may make for one precinct of one resolution besides its
// bands' lists and trees: its packet state, its cached layer-information set (tag
// tree records and table slots), its place in a position-ordered packet list and
// in the progression-change counters.
constexpr long double kPrecinctBytes = 96 + 8 * sizeof(tag_tree_t) + 96 + 2 * 32 + 3 * sizeof(void*) + 4;

}  // namespace

namespace {

// Whether channels a and b have one shape (coding_params::shape_first).
bool same_shape(const channel_params* a, const channel_params* b)
{
    if (a->x_subsampling != b->x_subsampling || a->y_subsampling != b->y_subsampling || a->levels != b->levels ||
        a->tile_width != b->tile_width || a->tile_height != b->tile_height || a->cb_width_exp != b->cb_width_exp ||
        a->cb_height_exp != b->cb_height_exp || a->terminate_each_pass != b->terminate_each_pass ||
        a->bypass != b->bypass)
        return false;
    const size_t n = a->levels + 1u;
    auto same = [n](const uint8_t* x, const uint8_t* y) { return x == y || (x && y && std::memcmp(x, y, n) == 0); };
    return same(a->precinct_x_exp, b->precinct_x_exp) && same(a->precinct_y_exp, b->precinct_y_exp);
}

}  // namespace

void assign_channel_shapes(j2k_env* env, coding_params* p)
{
    // A channel is held against the shapes made last (most codestreams have one
    // coding style and one subsampling for all their components, or a few).
    constexpr int32_t kRecent = 8;
    p->shape_count = 0;
    for (int32_t i = 0; i < p->channel_count; ++i) {
        channel_params* c = &p->channels[i];
        int32_t s = -1;
        for (int32_t k = p->shape_count - 1; k >= 0 && k >= p->shape_count - kRecent && s < 0; --k)
            if (same_shape(c, &p->channels[p->shape_first[k]])) s = k;
        if (s < 0) {
            if (p->shape_count == p->shape_capacity) {
                const int32_t capacity = std::max(8, 2 * p->shape_capacity);
                auto* grown =
                    static_cast<int32_t*>(SafeMallocInternal(env, 2 * static_cast<size_t>(capacity) * sizeof(int32_t)));
                if (p->shape_count) {
                    std::memcpy(grown, p->shape_first, static_cast<size_t>(p->shape_count) * sizeof(int32_t));
                    std::memcpy(grown + capacity, p->shape_members,
                                static_cast<size_t>(p->shape_count) * sizeof(int32_t));
                }
                if (p->shape_first) SafeFreeInternal(env, p->shape_first);
                p->shape_first = grown;
                p->shape_members = grown + capacity;
                p->shape_capacity = capacity;
            }
            s = p->shape_count++;
            p->shape_first[s] = i;
            p->shape_members[s] = 0;
        }
        c->shape = s;
        ++p->shape_members[s];
    }
}

void check_tile_memory(j2k_env* env, coding_params* p)
{
    const uint64_t limit = tile_memory_limit(p);
    long double need = 0;
    const long double layers = std::max(1, static_cast<int>(p->layer_count) + 1 - std::max(1, p->quality_level));
    // Per code-block: its record, its layer contributions, its place in a precinct
    // list, its first layer, Lblock and passes so far in the packet state, and its
    // decoding job (in a list that may have grown to twice its length).
    const long double block_bytes = sizeof(code_block_t) + layers * sizeof(cb_layer_t) + sizeof(code_block_t*) +
                                    3 * sizeof(int32_t) + 2 * sizeof(decode_job_t);
    // Channels of one shape need the same: each shape is counted once, for all of
    // its channels.
    for (int32_t si = 0; si < p->shape_count; ++si) {
        const channel_params* c = &p->channels[p->shape_first[si]];
        const long double members = p->shape_members[si];
        long double samples = static_cast<long double>(c->tile_width) * c->tile_height;
        // Coefficients, and the band list that is made when the channel is set up.
        long double one = samples * 4 + (3.0L * c->levels + 2) * sizeof(subband_t);
        // Every band of the channel, as its subband list will hold it: the count comes
        // before the lists are made (16,384 channels of 32 levels have 180 MB of them).
        static constexpr int32_t kHighBands[] = {BAND_HH, BAND_LH, BAND_HL};
        for (int band = 0; band <= 3 * c->levels; ++band) {
            const bool high = band < 3 * c->levels;
            const subband_t shape =
                band_shape(p, c, high ? band / 3 + 1 : c->levels, high ? kHighBands[band % 3] : BAND_LL);
            const subband_t* b = &shape;
            // The partition that setup_code_blocks makes: precincts smaller than the
            // nominal code-block size shrink every block of their band.
            const band_geometry g = code_block_geometry(p, c, b);
            const long double blocks = static_cast<long double>(g.cb_across) * g.cb_down;
            const long double precincts = static_cast<long double>(g.prec_across) * g.prec_down;
            // The band's counts are 32-bit.
            if (blocks > INT32_MAX || precincts > INT32_MAX) ErrorExit(env, QX_J2K_E_MEMORY);
            one += blocks * block_bytes;
            if (c->terminate_each_pass || c->bypass) one += blocks * 110 * sizeof(pass_record_t);
            // Each precinct: its list record with its block list, and the inclusion
            // and zero-bit-plane trees of the packet headers. The LL band and the
            // first band of each other resolution carry the rest of the precinct.
            one += precincts *
                   (sizeof(precinct_blocks_t) + static_cast<long double>(g.list_capacity) * sizeof(code_block_t*));
            if (blocks > 0) one += precincts * 2 * tag_tree_bound(g.cap_down, g.cap_across);
            if (b->type == BAND_LL || b->type == BAND_HL) one += precincts * kPrecinctBytes;
            if (need + members * one > static_cast<long double>(limit)) ErrorExit(env, QX_J2K_E_MEMORY);
        }
        need += members * one;
    }
    // Output samples of the whole output area (two bytes at most per sample).
    if (p->decode_mode == QX_J2K_PARSE_DECODE) {
        long double area =
            static_cast<long double>(p->image_width - p->image_x_offset) * (p->image_height - p->image_y_offset);
        need += area * 2 * p->channel_count;
    }
    if (need > static_cast<long double>(limit)) ErrorExit(env, QX_J2K_E_MEMORY);
}

int check_for_end_of_tile(j2k_env* env, bytestream* s, coding_params* p)
{
    const uint64_t length = p->codestream_length;
    for (;;) {
        if (p->tile_part_seq < 0 || p->tile_part_seq >= p->tile_part_capacity) return 1;
        const tile_part_entry& cur = p->tile_parts[p->tile_part_seq];
        uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(cur.start) + static_cast<uint64_t>(cur.length), length);
        if (cs_position(s) < end) return 0;
        // The next tile-part is sought even past the count the tile announced:
        // codestreams whose TNsot is one short exist, and OpenJPEG decodes their
        // last tile-part. Registering it reports the defect (find_tile).
        const int32_t next = p->current_tile_part + 1;
        if (next > 255) return 1;
        const uint64_t at = cs_position(s);
        const int64_t seq = p->tile_part_seq;
        if (find_tile(env, p, s, p->decoding_tile, next) < 0) {
            cs_seek(s, at);
            p->tile_part_seq = seq;
            return 1;
        }
        // The header of the tile-part, from its SOT segment to its SOD.
        cs_read16(s);
        skip_unknown_marker_segment(env, s);
        for (;;) {
            if (cs_remaining(s) < 2) return 1;
            j2k_poll_abort(env);
            uint32_t m = cs_read16(s);
            if ((m >> 8) != 0xFF) {
                if ((p->error_handling == 1 || cs_position(s) < length) &&
                    p->service_mode != QX_J2K_SERVICE_JPIP_CLIENT)
                    ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
                if (get_decoder_status(p) != 2) set_decoder_status(p, 1);
                break;
            }
            if (m >= 0xFF30 && m <= 0xFF3F) continue;
            if (m == J2K_SOD) break;
            if (m == J2K_EOC) return 1;
            switch (m) {
            case J2K_PLT:
                read_PLM_marker(env, p, s, J2K_PLT);
                p->plt_seen = 1;
                break;
            case J2K_POC:
                if (p->tile_pocs_read_ahead)
                    skip_unknown_marker_segment(env, s);
                else
                    read_POC_marker(env, p, s, 0, p->tile_parts[p->tile_part_seq].start);
                break;
            case J2K_PPT: read_PPM_marker(env, p, s, J2K_PPT); break;
            case J2K_COM: read_COM_marker(env, p, s, 0, p->decoding_tile, next); break;
            default: skip_unknown_marker_segment(env, s); break;
            }
        }
        p->tile_parts[p->tile_part_seq].consumed = 1;
        // Packed headers of the new tile-part join the tile's.
        if (p->packed_bytes || p->ppm_blocks || p->packed_headers) {
            Walk w(env, p, s);
            take_packed_headers(w);
        }
    }
}

int decompress_data(j2k_env* env, coding_params* p, bytestream* s, uint16_t layers)
{
    p->located_count = 0;
    if (p->service_mode == QX_J2K_SERVICE_LOCATE_PRECINCT && !p->located_pieces && layers > 0)
        p->located_pieces =
            static_cast<uint32_t*>(SafeCallocInternal(env, 2 * static_cast<size_t>(layers) * sizeof(uint32_t)));
    if (p->color_option == 0 || p->color_option == 1) p->colour_transform = static_cast<uint8_t>(p->color_option);
    // Most and fewest levels of the channels: those of their shapes.
    int32_t most = 0, fewest = 33;
    for (int32_t si = 0; si < p->shape_count; ++si) {
        const int32_t levels = p->channels[p->shape_first[si]].levels;
        most = std::max(most, levels);
        fewest = std::min(fewest, levels);
    }

    // A tile outside the region is skipped before anything is allocated.
    const bool has_region = p->region_x0 > p->image_x_offset || p->region_y0 > p->image_y_offset ||
                            p->region_x1 < p->image_width || p->region_y1 < p->image_height;
    if (p->decode_mode == QX_J2K_PARSE_DECODE && p->tile_count >= 2 && has_region) {
        uint64_t x = p->tile_x_origin, y = p->tile_y_origin;
        uint64_t w = p->cur_tile_width, h = p->cur_tile_height;
        if (!(x + w >= p->region_x0 && y + h >= p->region_y0 && x < p->region_x1 && y < p->region_y1)) return 0;
    }

    Walk w(env, p, s);
    w.L = layers;
    w.region = has_region && p->decode_mode == QX_J2K_PARSE_DECODE;
    w.layer_bound = std::max(0, static_cast<int32_t>(layers) + 1 - std::max(1, p->quality_level));
    w.comp_bound = std::max(0, static_cast<int32_t>(p->channel_count) + 1 - std::max(1, p->color_level));
    w.most = most;
    w.fewest = fewest;
    w.R = w.most + 1;
    w.drop = p->resolution_option ? 0 : std::min(std::max(1, p->resolution_level) - 1, w.fewest);
    p->layer_count = static_cast<uint16_t>(std::max(1, w.layer_bound));

    // Multi-component transform along the channels: the components a channel range needs.
    if (p->mct_kind == 4 && p->group_size > 0) {
        if (!p->needed_components)
            p->needed_components = static_cast<uint8_t*>(SafeMallocInternal(env, p->channel_count));
        std::memset(p->needed_components, 1, p->channel_count);
        const int32_t n = p->group_size;
        if (p->first_channel >= 0) {
            for (int32_t g0 = 0; g0 < p->channel_count; g0 += n)
                if (g0 < p->end_channel && g0 + n > p->first_channel)
                    for (int32_t c = g0; c < std::min<int32_t>(g0 + n, p->channel_count); ++c)
                        p->needed_components[c] = 0;
        } else if (p->mct_resolution >= 0 && !p->mct_full_resolution) {
            int32_t groups = (p->channel_count + n - 1) / n;
            int64_t keep = uceil(static_cast<uint64_t>(p->channel_count),
                                 uint64_t(1) << std::min(std::max(p->mct_resolution - 1, 0), 62));
            int64_t per = groups ? keep / groups : 0;
            for (int32_t g = 0; g < groups; ++g)
                for (int32_t c = g * n; c < std::min<int32_t>(g * n + static_cast<int32_t>(per), p->channel_count); ++c)
                    p->needed_components[c] = 0;
        }
    }

    struct Decoder {
        j2k_env* env;
        coding_params* p;
        packet_header_decoder_t** d;
        ~Decoder()
        {
            j2k_capture_status([&] { packet_header_decoder_destroy(env, p, *d); });
        }
    } guard{env, p, &w.d};
    p->reached_level = 1;
    if (!p->blank_tile) {
        make_grids(w);
        int32_t most_precincts = 0;
        for (const std::vector<Grid>& shape : w.grids)
            for (const Grid& g : shape)
                most_precincts = static_cast<int32_t>(std::max<int64_t>(most_precincts, g.count));
        w.d = packet_header_decoder_init(env, p, layers, w.most + 1, most_precincts);
        // The tile's first tile-part is the current one.
        p->tile_part_seq = p->tiles[p->decoding_tile].first_tile_part;
        p->current_tile_part = 0;
        w.packed = (p->packed_headers != nullptr || p->packed_bytes != nullptr) &&
                   p->service_mode != QX_J2K_SERVICE_JPIP_CLIENT;
        if (w.packed) {
            for (packed_header_segment* e = p->packed_headers; e; e = e->next)
                if (e->tile == -1) split_ppm(env, p);
            take_packed_headers(w);
        }
        packet_walk(w);
        packet_header_decoder_destroy(env, p, w.d);
        w.d = nullptr;
    }
    p->bytes_read = static_cast<int64_t>(cs_position(s));
    if (p->packed_bytes) SafeFreeInternal(env, p->packed_bytes);
    p->packed_bytes = nullptr;
    p->packed_length = p->packed_position = 0;
    j2k_poll_abort(env);
    // No packet of the tile included a code-block: every coefficient is zero.
    p->zero_tile = p->contributions == 0;
    if (p->decode_mode != QX_J2K_PARSE_DECODE || p->service_mode == QX_J2K_SERVICE_LOCATE_PRECINCT) return 1;

    // Resolution reduction, output buffers and coefficient matrices.
    const int32_t d = w.drop;
    p->levels_dropped = d;
    const int32_t outputs = std::max<int32_t>(p->palette_columns, p->channel_count);
    uint64_t X0 = p->image_x_offset, X1 = p->image_width, Y0 = p->image_y_offset, Y1 = p->image_height;
    if (p->selected_tile >= 0) {
        X0 = p->tile_x_origin, X1 = p->tile_x_origin + p->cur_tile_width;
        Y0 = p->tile_y_origin, Y1 = p->tile_y_origin + p->cur_tile_height;
    }
    X0 = std::max(X0, p->region_x0), X1 = std::min(X1, p->region_x1);
    Y0 = std::max(Y0, p->region_y0), Y1 = std::min(Y1, p->region_y1);
    const uint64_t tx0 = p->tile_x_origin, tx1 = p->tile_x_origin + p->cur_tile_width;
    const uint64_t ty0 = p->tile_y_origin, ty1 = p->tile_y_origin + p->cur_tile_height;
    // A zero tile has nothing to decode or transform, and its channels' records stay
    // as they are (their levels and subsampling without the levels dropped; the
    // first tile decoded makes the output planes): the writer gives the samples of
    // zero coefficients over the tile's area at the decoded resolution
    // (p->levels_dropped). A tile without packets leaves its area of the planes as
    // they were made.
    const bool zero = p->zero_tile;
    auto zero_tile_done = [&]() {
        if (!p->blank_tile && !(p->decode_flags & 4) && p->write_tile) p->write_tile(env, p);
        p->levels_dropped = 0;  // nothing to undo
        return 1;
    };
    if (zero && p->output_planes_made) return zero_tile_done();
    uint64_t caller_used = 0;
    // The band lists get their dropped levels back however the tile ends, so that
    // the clean-up finds every band.
    struct Bands {
        coding_params* p;
        ~Bands()
        {
            for (int32_t i = 0; i < p->channel_count; ++i) {
                channel_params* c = &p->channels[i];
                if (c->subbands && c->saved_first_band) c->subbands->next = c->saved_first_band;
                c->saved_first_band = nullptr;
                c->not_wanted = 0;
            }
        }
    } bands{p};
    // The geometry of a channel at the decoded resolution follows from its
    // subsampling alone: channels with the subsampling of the one before take its
    // figures.
    struct Geometry {
        uint64_t dx = 0, dy = 0;
        uint64_t tile_width = 0, tile_height = 0, write_width = 0, write_height = 0, output_width = 0,
                 output_height = 0;
        int64_t output_x0 = 0, output_y0 = 0;
    } geometry;
    for (int32_t i = 0; i < outputs && i < p->channel_count; ++i) {
        channel_params* c = &p->channels[i];
        c->saved_first_band = c->subbands ? c->subbands->next : nullptr;
        if (d > 0 && !zero) {
            if (c->subbands) {
                subband_t* first = c->subbands->next;
                while (first && first->type != BAND_LL && first->level <= d) first = first->next;
                c->subbands->next = first;
                for (subband_t* b = first; b; b = b->next) {
                    b->row_step >>= d;
                    b->col_step >>= d;
                    b->first_row >>= d;
                    b->first_col >>= d;
                }
            }
            // A channel that no packet set up (no band list) loses its levels too.
            c->levels = static_cast<uint8_t>(c->levels - d);
            c->x_subsampling <<= d;
            c->y_subsampling <<= d;
        }
        const uint64_t dx = (c->x_subsampling ? c->x_subsampling : 1) << (zero ? d : 0);
        const uint64_t dy = (c->y_subsampling ? c->y_subsampling : 1) << (zero ? d : 0);
        Geometry& g = geometry;
        if (g.dx != dx || g.dy != dy) {
            g.dx = dx, g.dy = dy;
            g.tile_width = uceil(tx1, dx) - uceil(tx0, dx);
            g.tile_height = uceil(ty1, dy) - uceil(ty0, dy);
            g.write_width =
                uceil(std::min(tx1, X1), dx) - std::min(uceil(std::min(tx1, X1), dx), uceil(std::max(tx0, X0), dx));
            g.write_height =
                uceil(std::min(ty1, Y1), dy) - std::min(uceil(std::min(ty1, Y1), dy), uceil(std::max(ty0, Y0), dy));
            g.output_x0 = static_cast<int64_t>(uceil(X0, dx));
            g.output_y0 = static_cast<int64_t>(uceil(Y0, dy));
            g.output_width = uceil(X1, dx) - uceil(X0, dx);
            g.output_height = uceil(Y1, dy) - uceil(Y0, dy);
        }
        c->tile_width = g.tile_width;
        c->tile_height = g.tile_height;
        c->write_width = g.write_width;
        c->write_height = g.write_height;
        c->output_x0 = g.output_x0;
        c->output_y0 = g.output_y0;
        c->output_width = g.output_width;
        c->output_height = g.output_height;
        const bool want = i < w.comp_bound && (p->first_channel < 0 || (i >= p->first_channel && i < p->end_channel) ||
                                               (p->needed_components && p->needed_components[i] == 0));
        c->not_wanted = want ? 0 : 1;
        const int depth = c->second_depth & 0x7F;
        if (want && !c->output && depth >= 1 && depth <= 16 && c->output_width && c->output_height) {
            c->output_16 = depth > 8;
            const size_t bytes = c->output_16 ? 2 : 1;
            const uint64_t area = c->output_width * c->output_height * bytes;
            const channel_params& c0 = p->channels[0];
            if (p->output_buffer && (p->channel_count == 1 ||
                                     (c->x_subsampling == c0.x_subsampling && c->y_subsampling == c0.y_subsampling))) {
                if (caller_used + area > p->output_buffer_size) ErrorExit(env, kBufferTooSmall);
                c->output =
                    map_2d_buffer(env, p->output_buffer + caller_used, c->output_height, c->output_width, bytes);
                c->output_in_caller = 1;
                caller_used += area;
            } else {
                c->output = Alloc2DInternal(env, c->output_height, c->output_width, bytes, 1);
                c->output_in_caller = 0;
                fault_in(c->output[0], area);
            }
            c->output_bytes = area;
        }
        if (want && c->tile_width && c->tile_height && !zero) {
            // Allocated cleared (fresh pages from the system come zeroed without being
            // touched), so that a code-block without data writes nothing and the
            // padding column is zero.
            uint64_t cols = c->tile_width;
            size_t element = 4;
            if (c->filter == 1)
                cols = (cols + 1) & ~uint64_t(1);
            else if (p->fixed_point)
                element = 2;
            // Tile memory: kept from tile to tile instead of fresh pages faulted in
            // for each.
            c->matrix = tile_matrix(env, p, c->tile_height, cols, element);
            c->coeff16 = 0;
            c->matrix_zeroed = 1;
            fault_in(c->matrix[0], c->tile_height * cols * element);
        }
    }
    p->output_planes_made = 1;
    if (zero) return zero_tile_done();
    decode_codeblocks(env, p);
    j2k_poll_abort(env);
    if (p->worker_pool && p->worker_pool->size() > 1)
        transform_synthesis_parallel(env, p, p->worker_pool);
    else
        transform_synthesis(env, p);
    j2k_poll_abort(env);
    if (p->mct_kind == 4) inverse_multi_comp_xform(env, p);
    if (!(p->decode_flags & 4) && p->write_tile) p->write_tile(env, p);
    return 1;
}

}  // namespace qxj2k
