/*
 * Turns each tile's packet table into codestream bytes. packet_order lists the tile's packets in
 * its progression order, and tile_part_division groups them into tile-parts. make_codestream
 * (whole tile) or make_codestream_LRCP (one layer per call) first sizes the stream from that same
 * order, then writes the main header with the first tile, the tile-part headers through
 * TileWriter, and the packets. Sizing and writing must follow the same rules, because the stream
 * is grown once before anything is written. TileWriter patches each Psot when a tile-part closes,
 * records TLM entries and, as the callback and TLM settings allow, hands finished bytes to the
 * output callback.
 */
#include "j2k/core/CodestreamWriter.h"

#include <algorithm>
#include <cstring>

#include "j2k/core/Bits.h"
#include "j2k/core/Markers.h"
#include "j2k/core/Transform.h"

namespace qxj2k {

namespace {

// floor_div rounds toward minus infinity for any sign of a when b is positive: floor_div(-3, 2) =
// -((3 + 1) / 2) = -2, where plain division gives -1. ceil_div(-3, 2) = -floor_div(3, 2) = -1.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// Precinct grid of one resolution of one channel in the current tile.
struct ResolutionGrid {
    // Bounds of the channel's tile rectangle at resolution r, half-open, in that resolution's
    // sample grid.
    int64_t x0, x1, y0, y1;  // resolution coordinates
    // Precinct exponents of resolution r; 15 when the channel has no exponent array.
    int ppx, ppy;
    // Precincts across and down the bounds and their product; all zero when the resolution holds
    // no samples.
    int64_t across, down, count;
};

// Maps the channel's tile rectangle down by 2^(levels - r) with ceiling division, then counts the
// 2^ppx-wide columns it touches, from the floor of its start to the ceiling of its end. Example: x
// bounds 5..100, levels 2, r 1, ppx 4 give bounds 3..50 and across = ceil(50/16) - floor(3/16) = 4
// - 0 = 4.
ResolutionGrid resolution_grid(const coding_params* p, const channel_params* c, int r)
{
    ResolutionGrid g{};
    channel_rect rc = channel_tile_rect(p, c);
    int s = c->levels - r;
    int64_t d = int64_t(1) << s;
    g.x0 = ceil_div(rc.x0, d), g.x1 = ceil_div(rc.x1, d);
    g.y0 = ceil_div(rc.y0, d), g.y1 = ceil_div(rc.y1, d);
    g.ppx = c->precinct_x_exp ? c->precinct_x_exp[r] : 15;
    g.ppy = c->precinct_y_exp ? c->precinct_y_exp[r] : 15;
    g.across = g.x1 > g.x0 ? ceil_div(g.x1, int64_t(1) << g.ppx) - floor_div(g.x0, int64_t(1) << g.ppx) : 0;
    g.down = g.y1 > g.y0 ? ceil_div(g.y1, int64_t(1) << g.ppy) - floor_div(g.y0, int64_t(1) << g.ppy) : 0;
    g.count = g.across * g.down;
    return g;
}

// Largest level count over the channels. Resolution loops run up to it, and a channel with fewer
// levels drops out through its own count.
int max_levels(const coding_params* p)
{
    int m = 0;
    for (int c = 0; c < p->channel_count; ++c) m = std::max<int>(m, p->channels[c].levels);
    return m;
}

// Packets of (channel, resolution) visited at reference-grid position (y, x), in
// the position-driven orders (ISO/IEC 15444-1 B.12.1.3 to B.12.1.5).
bool precinct_at(const coding_params* p, int ci, int r, int64_t y, int64_t x, int64_t* k)
{
    const channel_params* c = &p->channels[ci];
    // A resolution beyond the channel's levels has no packets for this channel.
    if (r > c->levels) return false;
    ResolutionGrid g = resolution_grid(p, c, r);
    if (g.count == 0) return false;
    const int s = c->levels - r;
    const int64_t xs = static_cast<int64_t>(c->x_subsampling), ys = static_cast<int64_t>(c->y_subsampling);
    const int64_t tx0 = static_cast<int64_t>(p->tile_x_origin), ty0 = static_cast<int64_t>(p->tile_y_origin);
    // Reference-grid spacing of precinct starts at this resolution: the subsampling times 2^(ppx +
    // s).
    const int64_t xstep = xs << (g.ppx + s), ystep = ys << (g.ppy + s);
    // A position counts when it lies on that lattice, or when it is the tile origin and the
    // channel's first precinct does not start on the lattice, so a precinct cut by the tile edge
    // is still visited at the origin.
    bool xok = x % xstep == 0 || (x == tx0 && ((g.x0 << s) % (int64_t(1) << (g.ppx + s))) != 0);
    bool yok = y % ystep == 0 || (y == ty0 && ((g.y0 << s) % (int64_t(1) << (g.ppy + s))) != 0);
    if (!xok || !yok) return false;
    // Converts the reference-grid position to a resolution coordinate by ceiling division, then to
    // a precinct column counted from the tile's first precinct.
    int64_t px = floor_div(ceil_div(x, xs << s), int64_t(1) << g.ppx) - floor_div(g.x0, int64_t(1) << g.ppx);
    int64_t py = floor_div(ceil_div(y, ys << s), int64_t(1) << g.ppy) - floor_div(g.y0, int64_t(1) << g.ppy);
    // Positions outside this channel's precinct grid give no packet; k numbers the precincts row
    // by row.
    if (px < 0 || py < 0 || px >= g.across || py >= g.down) return false;
    *k = px + g.across * py;
    return *k < g.count;
}

// Positions of one axis: the tile origin, then the multiples of step after it.
std::vector<int64_t> positions(int64_t origin, int64_t end, int64_t step)
{
    std::vector<int64_t> v;
    if (end <= origin) return v;
    v.push_back(origin);
    // Example: origin 10, end 70, step 32 give 10, 32, 64. An end at or before the origin gives no
    // positions.
    for (int64_t x = (origin / step + 1) * step; x < end; x += step) v.push_back(x);
    return v;
}

// Big-endian 16-bit write, the byte order of the marker fields.
void put16(bytestream* s, uint32_t v)
{
    bytestream_write_byte(s, static_cast<uint8_t>(v >> 8));
    bytestream_write_byte(s, static_cast<uint8_t>(v));
}

// Overwrites four bytes already written, big-endian, in place.
void patch32(bytestream* s, uint64_t at, uint32_t v)
{
    s->buffer[at] = static_cast<uint8_t>(v >> 24);
    s->buffer[at + 1] = static_cast<uint8_t>(v >> 16);
    s->buffer[at + 2] = static_cast<uint8_t>(v >> 8);
    s->buffer[at + 3] = static_cast<uint8_t>(v);
}

// Iplt bytes of one length: 7-bit groups, most significant first.
int iplt_size(int64_t length)
{
    // A zero or negative length still takes one byte; lengths above 32 bits are capped before the
    // bit count.
    if (length <= 0) return 1;
    return log2floor(static_cast<uint32_t>(std::min<int64_t>(length, 0xFFFFFFFF))) / 7 + 1;
}

// Counts the bytes write_plt produces for these lengths and splits segments at the same points.
// Each segment starts at 3 (Lplt and Zplt), a new one begins when the next length would push Lplt
// past 65,535, and every segment adds its 2-byte marker. An empty list gives no segment.
uint64_t plt_size(const std::vector<int64_t>& lengths)
{
    uint64_t n = 0, seg = 3;
    for (int64_t len : lengths) {
        int b = iplt_size(len);
        if (seg + b > 65535) {
            n += 2 + seg;
            seg = 3;
        }
        seg += b;
    }
    return lengths.empty() ? 0 : n + 2 + seg;
}

// Writes PLT segments with Zplt counting up from 0 and patches each Lplt when its segment closes.
// A 256th segment stops with an invalid-parameter status, since Zplt is one byte.
void write_plt(j2k_env* env, bytestream* s, const std::vector<int64_t>& lengths)
{
    if (lengths.empty()) return;
    int z = 0;
    uint64_t at = 0;
    auto open = [&] {
        if (z > 255) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        put16(s, J2K_PLT);
        at = bytestream_length(s);
        put16(s, 0);
        bytestream_write_byte(s, static_cast<uint8_t>(z++));
    };
    auto close = [&] {
        uint64_t l = bytestream_length(s) - at;
        s->buffer[at] = static_cast<uint8_t>(l >> 8);
        s->buffer[at + 1] = static_cast<uint8_t>(l);
    };
    open();
    for (int64_t len : lengths) {
        int b = iplt_size(len);
        // bytestream_length - at is the segment's Lplt so far: Lplt, Zplt and the lengths already
        // written. This is the same count that plt_size keeps in seg.
        if (bytestream_length(s) - at + b > 65535) {
            close();
            open();
        }
        // Example: length 200 with b = 2 gives 0x81 (200 >> 7 = 1, plus the continuation bit),
        // then 0x48 (200 & 0x7F = 72).
        for (int i = b - 1; i >= 0; --i) {
            uint8_t v = static_cast<uint8_t>((static_cast<uint64_t>(len) >> (7 * i)) & 0x7F);
            if (i) v |= 0x80;
            bytestream_write_byte(s, v);
        }
    }
    close();
}

// A comment belongs to the main header when it is flagged so or names no tile (-1); the others go
// to their tile's first tile-part.
bool main_comment(const j2k_comment& c) { return c.main_header != 0 || c.tile == -1; }

// The main header: SIZ bytes of the channels, CRG when some offset is set, the
// smallest COD/COC and QCD/QCC sets of the main header, the main comments.
void write_main(j2k_env* env, coding_params* p, bytestream* s)
{
    const int C = p->channel_count;
    std::vector<uint8_t> ssiz(static_cast<size_t>(C));
    std::vector<uint16_t> reg(2 * static_cast<size_t>(C));
    bool any_reg = false;
    for (int c = 0; c < C; ++c) {
        ssiz[c] = ssiz_of(p->channels[c].second_depth);
        reg[2 * c] = static_cast<uint16_t>(p->channels[c].registration_x);
        reg[2 * c + 1] = static_cast<uint16_t>(p->channels[c].registration_y);
        any_reg |= reg[2 * c] || reg[2 * c + 1];
    }
    // The smallest main-header quantization and coding-style sets are made before the header is
    // written from them.
    push_minimal_QCx_set(env, p, -1);
    push_minimal_COx_set(env, p, -1);
    // The registration array is passed only when some channel has a non-zero offset.
    write_main_header(env, s, p, ssiz.data(), any_reg ? reg.data() : nullptr);
    for (int32_t i = 0; i < p->comment_count; ++i)
        if (main_comment(p->comments[i]))
            write_COM_marker(env, s, p->comments[i].data, p->comments[i].length, p->comments[i].registration);
}

// Room for write_main. It counts SOC, the SIZ marker, 38 fixed SIZ bytes and 3 per channel, the
// main COx and QCx sets, 4 + 4 per channel for CRG whether it is written or not, and the TLM
// segments. It adds the MCT segments when mct_kind is set, and 6 bytes plus the data for each main
// comment.
uint64_t main_header_size(coding_params* p)
{
    const uint64_t C = p->channel_count;
    uint64_t n = 2 + 2 + 38 + 3 * C;
    n += length_COx_markers(p->coding_styles, p->channel_count, -1);
    n += length_quantization_headers(p->quantizations, p->channel_count, -1);
    n += 4 * C + 4 + length_TLM_markers(p);
    if (p->mct_kind) n += 18 + 12 * static_cast<uint64_t>(p->group_count) + (C > 256 ? 4 : 2) * C;
    for (int32_t i = 0; i < p->comment_count; ++i)
        if (main_comment(p->comments[i])) n += 6 + static_cast<uint64_t>(p->comments[i].length);
    return n;
}

// Writes the packets of a tile (or of one layer of it), opening and closing
// tile-parts between groups; the first tile-part's header is written when
// first_header is set.
struct TileWriter {
    j2k_env* env;
    coding_params* p;
    bytestream* s;
    int32_t tile;
    int32_t parts;    // TNsot
    // Points at the caller's counter, so tile-part numbers (TPsot) continue across
    // make_codestream_LRCP calls.
    int32_t* closed;  // tile-parts closed so far
    // SOP sequence counter, also kept by the caller across calls.
    uint16_t* sop;
    j2k_output_callback callback;
    void* user;
    // Only make_codestream writes PLT; the per-layer writer passes false.
    bool with_plt;
    // Offset of the open tile-part's SOT, kept for the Psot patch.
    uint64_t sot_at = 0;
    bool open = false;

    // Each tile-part is delivered only when no TLM entries are recorded. With them the bytes stay
    // in the stream until the last piece, so the TLM segments of the main header can be rewritten
    // there.
    bool deliver() const { return callback && !(p->tlm && p->tlm_entries); }

    // Writes SOT with TPsot equal to the tile-parts closed so far, TNsot equal to parts, and Psot
    // left for close_part. The first tile-part also carries the tile's COx and QCx sets, its
    // comments and an RGN for each channel with an ROI shift. PLT, when on, lists this tile-part's
    // packet lengths ahead of SOD.
    void open_part(bool first, const std::vector<int64_t>& plt)
    {
        write_SOT_marker(s, static_cast<uint32_t>(tile), 0, static_cast<uint32_t>(*closed),
                         static_cast<uint32_t>(parts), &sot_at);
        if (first) {
            write_COx_markers(env, s, p->coding_styles, p->channel_count, tile);
            write_quantization_headers(env, s, p->quantizations, p->channel_count, tile);
        }
        if (with_plt) write_plt(env, s, plt);
        if (first) {
            for (int32_t i = 0; i < p->comment_count; ++i)
                if (!main_comment(p->comments[i]) && p->comments[i].tile == tile)
                    write_COM_marker(env, s, p->comments[i].data, p->comments[i].length, p->comments[i].registration);
            for (int c = 0; c < p->channel_count; ++c)
                if (p->channels[c].roi_shift) write_RGN_marker(s, p->channels[c].roi_shift, p->channel_count, c);
        }
        put16(s, J2K_SOD);
        open = true;
    }

    void close_part(bool last_piece)
    {
        // Psot counts from the SOT marker's first byte to the end of the tile-part's last packet.
        uint64_t length = bytestream_length(s) - sot_at;
        if (length > 0xFFFFFFFFu) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        // With sot_at at the SOT marker, Psot sits 6 bytes on, past the marker, Lsot and Isot.
        patch32(s, sot_at + 6, static_cast<uint32_t>(length));
        if (p->tlm && p->tlm_entries) {
            if (p->tlm_written >= p->tlm_capacity) ErrorExit(env, QX_J2K_E_INTERNAL);
            // Each tile-part adds one TLM entry. Going past the capacity set when the TLM segments
            // were sized stops with an internal error.
            p->tlm_entries[p->tlm_written++] = {tile, static_cast<int64_t>(length)};
        }
        ++*closed;
        open = false;
        // EOC is written before delivery, so it goes out with the last piece.
        if (last_piece) write_last_marker(env, p, s, 1);
        if (callback && (deliver() || last_piece)) call_output_callback(env, s, bytestream_length(s), callback, user);
    }
};

// Gives the key whose change starts a new tile-part. Depth 1 keys on the outer loop variable,
// depth 2 on the first two, depth 3 adds the component, and deeper gives each packet its own key.
// Example: LRCP at depth 2 with 3 resolutions puts layer 1, resolution 2 at key 1 * 3 + 2 = 5.
int64_t group_key(const coding_params* p, const packet_position& q, int32_t depth, size_t index, bool layer_major)
{
    const int64_t R = max_levels(p) + 1, C = p->channel_count, L = p->layer_count;
    const int64_t first = layer_major ? q.layer : q.resolution;
    const int64_t second = layer_major ? q.resolution : q.layer;
    const int64_t second_n = layer_major ? R : L;
    switch (depth) {
    case 1: return first;
    case 2: return first * second_n + second;
    case 3: return (first * second_n + second) * C + q.component;
    default: return static_cast<int64_t>(index);
    }
}

}  // namespace

// In LRCP and RLCP, the precincts of each (channel, resolution) follow in index order, and
// resolutions above a channel's levels count 0 precincts. The other orders walk reference-grid
// positions and list every layer of a precinct together. An unknown order gives an empty list.
std::vector<packet_position> packet_order(const coding_params* p)
{
    std::vector<packet_position> out;
    const int C = p->channel_count, L = p->layer_count, NL = max_levels(p);
    std::vector<std::vector<int64_t>> counts(static_cast<size_t>(C));
    for (int c = 0; c < C; ++c)
        for (int r = 0; r <= p->channels[c].levels; ++r)
            counts[c].push_back(resolution_grid(p, &p->channels[c], r).count);
    auto count = [&](int c, int r) { return r <= p->channels[c].levels ? counts[c][r] : 0; };
    switch (p->progression_order) {
    case 0:  // LRCP
        for (int l = 0; l < L; ++l)
            for (int r = 0; r <= NL; ++r)
                for (int c = 0; c < C; ++c)
                    for (int64_t k = 0; k < count(c, r); ++k) out.push_back({l, r, c, static_cast<int32_t>(k)});
        return out;
    case 1:  // RLCP
        for (int r = 0; r <= NL; ++r)
            for (int l = 0; l < L; ++l)
                for (int c = 0; c < C; ++c)
                    for (int64_t k = 0; k < count(c, r); ++k) out.push_back({l, r, c, static_cast<int32_t>(k)});
        return out;
    default: break;
    }
    // Position-driven orders: steps of the finest precinct lattice on the grid.
    int64_t xstep = INT64_MAX, ystep = INT64_MAX;
    for (int c = 0; c < C; ++c)
        for (int r = 0; r <= p->channels[c].levels; ++r) {
            const channel_params* ch = &p->channels[c];
            int s = ch->levels - r;
            int ppx = ch->precinct_x_exp ? ch->precinct_x_exp[r] : 15;
            int ppy = ch->precinct_y_exp ? ch->precinct_y_exp[r] : 15;
            // The shift is capped at 55 so a large exponent cannot overflow the step; the walk
            // uses the smallest step over all channels and resolutions.
            xstep = std::min<int64_t>(xstep, static_cast<int64_t>(ch->x_subsampling) << std::min(ppx + s, 55));
            ystep = std::min<int64_t>(ystep, static_cast<int64_t>(ch->y_subsampling) << std::min(ppy + s, 55));
        }
    const int64_t tx0 = static_cast<int64_t>(p->tile_x_origin), ty0 = static_cast<int64_t>(p->tile_y_origin);
    // Positions span the current tile from its origin. An empty tile gives no positions and so no
    // packets.
    const std::vector<int64_t> xs = positions(tx0, tx0 + static_cast<int64_t>(p->cur_tile_width), xstep);
    const std::vector<int64_t> ys = positions(ty0, ty0 + static_cast<int64_t>(p->cur_tile_height), ystep);
    auto emit = [&](int c, int r, int64_t y, int64_t x) {
        int64_t k;
        if (precinct_at(p, c, r, y, x, &k))
            for (int l = 0; l < L; ++l) out.push_back({l, r, c, static_cast<int32_t>(k)});
    };
    switch (p->progression_order) {
    case 2:  // RPCL
        for (int r = 0; r <= NL; ++r)
            for (int64_t y : ys)
                for (int64_t x : xs)
                    for (int c = 0; c < C; ++c) emit(c, r, y, x);
        break;
    case 3:  // PCRL
        for (int64_t y : ys)
            for (int64_t x : xs)
                for (int c = 0; c < C; ++c)
                    for (int r = 0; r <= NL; ++r) emit(c, r, y, x);
        break;
    case 4:  // CPRL
        for (int c = 0; c < C; ++c)
            for (int64_t y : ys)
                for (int64_t x : xs)
                    for (int r = 0; r <= NL; ++r) emit(c, r, y, x);
        break;
    default: break;
    }
    return out;
}

// Numbers tile-parts 0, 1, ... in packet order and starts a new one whenever group_key differs
// from the previous packet's key. A key that returns later therefore still opens a new part.
int32_t tile_part_division(const coding_params* p, const std::vector<packet_position>& order, int32_t depth,
                           std::vector<int32_t>* part_of)
{
    part_of->assign(order.size(), 0);
    // Depth 0 or below, a position-driven order or no packets: one tile-part holds everything.
    if (depth <= 0 || p->progression_order > 1 || order.empty()) return 1;
    const bool layer_major = p->progression_order == 0;
    int32_t part = 0;
    int64_t key = group_key(p, order[0], depth, 0, layer_major);
    for (size_t i = 0; i < order.size(); ++i) {
        int64_t k = group_key(p, order[i], depth, i, layer_major);
        if (k != key) {
            ++part;
            key = k;
        }
        (*part_of)[i] = part;
    }
    return part + 1;
}

// Counts with the record's own partition depth and a part list that is thrown away.
int32_t tile_parts_of_tile(const coding_params* p)
{
    std::vector<int32_t> parts;
    return tile_part_division(p, packet_order(p), p->tile_partition_depth, &parts);
}

int64_t packet_size(const packet_record_t* packet, int sop, int eph)
{
    // SOP adds 6 bytes (marker, Lsop, Nsop) and EPH adds 2 to the header and body.
    return packet->header_length + packet_body_length(packet) + (sop ? 6 : 0) + (eph ? 2 : 0);
}

void write_packet(j2k_env* env, bytestream* s, packet_record_t* packet, int sop, uint16_t* sop_counter, int eph)
{
    if (sop) {
        // SOP is marker FF91 and Lsop 4, then the 16-bit sequence number, which wraps after
        // 65,535.
        const uint8_t m[6] = {
            0xFF, 0x91, 0, 4, static_cast<uint8_t>(*sop_counter >> 8), static_cast<uint8_t>(*sop_counter)};
        bytestream_write_buffer(s, m, 6);
        ++*sop_counter;
    }
    if (packet->header_length > 0)
        bytestream_write_buffer(s, packet->header, static_cast<uint32_t>(packet->header_length));
    // The header and the piece arrays are freed once written, and the record is left with zero
    // pieces.
    if (packet->header) SafeFreeInternal(env, packet->header);
    packet->header = nullptr;
    if (eph) {
        bytestream_write_byte(s, 0xFF);
        bytestream_write_byte(s, 0x92);
    }
    // Zero-length pieces write nothing.
    for (int32_t i = 0; i < packet->piece_count; ++i)
        if (packet->piece_lengths[i] > 0)
            bytestream_write_buffer(s, packet->pieces[i], static_cast<uint32_t>(packet->piece_lengths[i]));
    if (packet->pieces) SafeFreeInternal(env, packet->pieces);
    if (packet->piece_lengths) SafeFreeInternal(env, packet->piece_lengths);
    packet->pieces = nullptr;
    packet->piece_lengths = nullptr;
    packet->piece_count = 0;
}

void call_output_callback(j2k_env* env, bytestream* s, uint64_t count, j2k_output_callback callback, void* user)
{
    if (!callback) return;
    // The piece leaves without the stream's spare room.
    if (count == bytestream_length(s)) bytestream_end(s);
    int32_t result = callback(user, s->buffer, count);
    // 0 hands the buffer back to be freed, 1 leaves it with the caller, and any other value stops
    // with the aborted status.
    if (result == 0)
        bytestream_free_output_buffer(env, s);
    else if (result != 1)
        ErrorExit(env, QX_J2K_E_ABORTED);
    // The buffer now belongs to the caller or is freed, so the stream starts empty and grows
    // afresh on the next write.
    s->buffer = nullptr;
    s->size = 0;
    s->room = 0;
}

void write_last_marker(j2k_env* env, coding_params* p, bytestream* s, int rewrite_tlm)
{
    // EOC is FFD9. The TLM rewrite uses the entries recorded by close_part.
    bytestream_write_byte(s, 0xFF);
    bytestream_write_byte(s, 0xD9);
    if (rewrite_tlm && p->tlm && p->tlm_entries) rewrite_TLM_markers(env, s, p);
}

int64_t codestream_overhead(j2k_env* env, coding_params* p, packet_table_t table, int32_t tile, int with_main_header,
                            int32_t depth, int last_tile)
{
    // Mirrors make_codestream's sizing without the packet bytes, using the same tile-part
    // division. Each tile-part costs 14 bytes (SOT segment 12, SOD 2), each RGN 6 bytes or 7 above
    // 256 channels, and CRG 4 + 4 per channel only when some offset is set.
    std::vector<packet_position> order = packet_order(p);
    std::vector<int32_t> part_of;
    const int32_t parts = tile_part_division(p, order, depth, &part_of);
    int64_t n = last_tile ? 2 : 0;
    if (with_main_header) {
        push_minimal_QCx_set(env, p, -1);
        push_minimal_COx_set(env, p, -1);
        const int64_t C = p->channel_count;
        n += 2 + 2 + 38 + 3 * C;
        n += length_COx_markers(p->coding_styles, p->channel_count, -1);
        n += length_quantization_headers(p->quantizations, p->channel_count, -1);
        bool reg = false;
        for (int c = 0; c < p->channel_count; ++c)
            reg |= p->channels[c].registration_x || p->channels[c].registration_y;
        if (reg) n += 4 + 4 * C;
        n += static_cast<int64_t>(length_TLM_markers(p));
        if (p->mct_kind)
            n += 7 + 2 + 9 + 12 * int64_t((C + std::max(1, p->group_size) - 1) / std::max(1, p->group_size)) +
                 (C > 256 ? 4 : 2) * C;
        for (int32_t i = 0; i < p->comment_count; ++i)
            if (main_comment(p->comments[i])) n += 6 + p->comments[i].length;
    }
    push_minimal_COx_set(env, p, tile);
    push_minimal_QCx_set(env, p, tile);
    n += 14 * static_cast<int64_t>(parts) + length_COx_markers(p->coding_styles, p->channel_count, tile) +
         length_quantization_headers(p->quantizations, p->channel_count, tile);
    for (int32_t i = 0; i < p->comment_count; ++i)
        if (!main_comment(p->comments[i]) && p->comments[i].tile == tile) n += 6 + p->comments[i].length;
    for (int c = 0; c < p->channel_count; ++c)
        if (p->channels[c].roi_shift) n += p->channel_count > 256 ? 7 : 6;
    // LRCP with a partition depth goes to make_codestream_LRCP, which writes no PLT, so PLT bytes
    // are counted only for the whole-tile writer.
    const bool layer_writer = p->progression_order == 0 && depth != 0;
    if (p->plt && !layer_writer) {
        std::vector<std::vector<int64_t>> plt(static_cast<size_t>(parts));
        for (size_t i = 0; i < order.size(); ++i) {
            const packet_position& q = order[i];
            plt[part_of[i]].push_back(
                packet_size(&table[q.component][q.resolution][q.precinct][q.layer], p->sop, p->eph));
        }
        for (const auto& v : plt) n += static_cast<int64_t>(plt_size(v));
    }
    return n;
}

void make_codestream(j2k_env* env, coding_params* p, packet_table_t table, int32_t layers, bytestream* s, int32_t tile,
                     int write_main_header, j2k_output_callback callback, void* user, int32_t depth)
{
    // Isot is 16 bits, so tile indices past 65,534 and tile counts past 65,535 are refused.
    if (tile < 0 || tile > 65534 || p->tile_count > 65535) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    std::vector<packet_position> order = packet_order(p);
    std::vector<int32_t> part_of;
    const int32_t parts = tile_part_division(p, order, depth, &part_of);
    // TNsot is one byte, so more than 255 tile-parts are refused.
    if (parts > 255) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    // Sizes: every packet, and the packet lengths of each tile-part.
    std::vector<std::vector<int64_t>> plt(static_cast<size_t>(parts));
    // Starts at 2 for an EOC after the tile.
    uint64_t bytes = 2;
    for (size_t i = 0; i < order.size(); ++i) {
        const packet_position& q = order[i];
        int64_t n = packet_size(&table[q.component][q.resolution][q.precinct][q.layer], p->sop, p->eph);
        plt[part_of[i]].push_back(n);
        bytes += static_cast<uint64_t>(n);
    }
    if (write_main_header) {
        push_minimal_QCx_set(env, p, -1);
        push_minimal_COx_set(env, p, -1);
        bytes += main_header_size(p);
    }
    push_minimal_COx_set(env, p, tile);
    push_minimal_QCx_set(env, p, tile);
    bytes += 14 * static_cast<uint64_t>(parts) + length_COx_markers(p->coding_styles, p->channel_count, tile) +
             length_quantization_headers(p->quantizations, p->channel_count, tile) + 6 * p->channel_count;
    for (int32_t i = 0; i < p->comment_count; ++i)
        if (!main_comment(p->comments[i]) && p->comments[i].tile == tile)
            bytes += 6 + static_cast<uint64_t>(p->comments[i].length);
    if (p->plt)
        for (const auto& v : plt) bytes += plt_size(v);
    // The stream is grown once for everything counted above, before any byte is written.
    bytestream_increase_size(env, s, bytes);
    if (write_main_header) write_main(env, p, s);

    int32_t closed = 0;
    uint16_t sop = 0;
    TileWriter w{env, p, s, tile, parts, &closed, &sop, callback, user, p->plt != 0};
    for (size_t i = 0; i < order.size(); ++i) {
        // A tile-part opens at the first packet and whenever the packet's part number differs from
        // the count of closed parts. Parts are numbered consecutively, so this is exactly where
        // the division changes.
        if (!w.open || part_of[i] != closed) {
            if (w.open) w.close_part(false);
            // Only tile-part 0 carries the tile header; each part writes its own PLT list.
            w.open_part(closed == 0, plt[part_of[i]]);
        }
        const packet_position& q = order[i];
        write_packet(env, s, &table[q.component][q.resolution][q.precinct][q.layer], p->sop, &sop, p->eph);
    }
    // A tile with no packets still gets one tile-part with its header and an empty body.
    if (!w.open && closed == 0) w.open_part(true, {});
    // The tile's last tile-part closes without EOC.
    w.close_part(false);
    free_packet_table(env, p, table);
    ++p->tiles_written;
    (void)layers;
}

void make_codestream_LRCP(j2k_env* env, coding_params* p, layer_packet_table_t table, int32_t layers, bytestream* s,
                          int32_t tile, int write_main_header, int last_piece, j2k_output_callback callback, void* user,
                          int32_t layer, int32_t depth, uint16_t* sop_counter, int32_t* closed_parts)
{
    // Divides the whole tile at depth 1 or more, then writes only this layer's packets and closes
    // any open tile-part before returning. In LRCP the key starts with the layer, so each layer
    // starts a new tile-part. Only layer 0 reserves room for and writes the main and tile headers.
    if (tile < 0 || tile > 65534 || p->tile_count > 65535) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    std::vector<packet_position> all = packet_order(p);
    std::vector<int32_t> part_all;
    const int32_t parts = tile_part_division(p, all, std::max(1, depth), &part_all);
    if (parts > 255) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    std::vector<size_t> mine;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].layer == layer) mine.push_back(i);
    uint64_t bytes = 2 + 14 * static_cast<uint64_t>(parts);
    for (size_t i : mine)
        bytes += static_cast<uint64_t>(
            packet_size(&table[all[i].component][all[i].resolution][all[i].precinct], p->sop, p->eph));
    if (layer == 0) {
        if (write_main_header) {
            push_minimal_QCx_set(env, p, -1);
            push_minimal_COx_set(env, p, -1);
            bytes += main_header_size(p);
        }
        push_minimal_COx_set(env, p, tile);
        push_minimal_QCx_set(env, p, tile);
        bytes += length_COx_markers(p->coding_styles, p->channel_count, tile) +
                 length_quantization_headers(p->quantizations, p->channel_count, tile) + 6 * p->channel_count;
    }
    bytestream_increase_size(env, s, bytes);
    if (layer == 0 && write_main_header) write_main(env, p, s);
    TileWriter w{env, p, s, tile, parts, closed_parts, sop_counter, callback, user, false};
    // EOC goes only with the last layer of the last piece, and the tile counts as written after
    // its last layer.
    const bool last_layer = layer == layers - 1;
    for (size_t j = 0; j < mine.size(); ++j) {
        size_t i = mine[j];
        if (!w.open || part_all[i] != *closed_parts) {
            if (w.open) w.close_part(false);
            w.open_part(layer == 0 && *closed_parts == 0, {});
        }
        const packet_position& q = all[i];
        write_packet(env, s, &table[q.component][q.resolution][q.precinct], p->sop, sop_counter, p->eph);
    }
    // Layer 0 with no packets still opens the tile's first tile-part with its header; a later
    // empty layer writes nothing.
    if (!w.open && mine.empty() && layer == 0) w.open_part(true, {});
    if (w.open) w.close_part(last_piece && last_layer);
    free_layer_packet_table(env, p, table);
    if (last_layer) ++p->tiles_written;
}

}  // namespace qxj2k
