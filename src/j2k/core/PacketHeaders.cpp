/*
 * Builds and reads the packet headers of a tile's code-blocks. On the encoding side,
 * encode_packet_headers codes every layer of every precinct at once. The packet_header_encoder_*
 * functions do the same one layer per call, keeping each precinct's slots (first layers, Lblock
 * values and tag trees) between calls. Both produce packet_record_t entries that hold a header
 * buffer and pointers to body pieces. On the decoding side, a packet_header_decoder_t keeps
 * per-precinct state that is created lazily, plus per-slot scratch arrays.
 * packet_header_decoder_decode_header fills that scratch for one packet, and
 * packet_header_decoder_decode_data must follow it for the same packet to attach the body bytes to
 * the code-blocks' layer records. A slot is a band position: slot 0 is LL at resolution 0, and
 * slots 1-3 are HL, LH and HH above it.
 */
#include "j2k/core/PacketHeaders.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "j2k/core/Arrays.h"
#include "j2k/core/Bits.h"
#include "j2k/core/CodestreamParser.h"

namespace qxj2k {

namespace {

// Never included: larger than every layer index of the layer flow.
constexpr int32_t kNotYet = 16843009;

// A count of zero allocates nothing and gives null, so callers index the result only when they
// asked for at least one element.
template <class T> T* tracked_array(j2k_env* env, size_t n)
{
    return n ? static_cast<T*>(SafeCallocInternal(env, n * sizeof(T))) : nullptr;
}

template <class T> void free_if(j2k_env* env, T*& p)
{
    if (p) SafeFreeInternal(env, p);
    p = nullptr;
}

// Resolution 0 uses slot 0 (LL) only; every higher resolution uses slots 1-3, matching the layout
// resolution_bands fills.
int32_t slot_begin(int32_t r) { return r == 0 ? 0 : 1; }
int32_t slot_end(int32_t r) { return r == 0 ? 1 : 4; }

// A missing band, an out-of-range index and a precinct without code-blocks all give null, so
// callers treat them alike as an absent slot.
precinct_blocks_t* precinct_of(subband_t* b, int32_t precinct)
{
    if (!b || !b->precincts || precinct < 0 || precinct >= b->prec_count) return nullptr;
    precinct_blocks_t* pr = &b->precincts[precinct];
    return pr->block_count > 0 ? pr : nullptr;
}

// Segments of one code-block's contribution to one layer (encoder).
struct Segments {
    // lengths[i] is the byte length of segment i and passes[i] the number of coding passes it
    // spans; total_passes is the sum of passes.
    std::vector<int32_t> lengths, passes;
    int32_t total_passes = 0;
};

// Pass records are indexed from 1. The passes of this layer therefore start at record before + 1,
// where before is the number of passes in all earlier layers.
Segments layer_segments(const coding_params* p, const channel_params* c, const code_block_t* cb, int32_t layer)
{
    Segments s;
    int32_t before = 0;
    for (int32_t l = 0; l < layer; ++l) before += cb->layers[l].passes;
    const cb_layer_t& cl = cb->layers[layer];
    s.total_passes = cl.passes;
    if (p->decode_mode == QX_J2K_PARSE_REFORMAT) {
        // Packets re-formed from parsed contributions: with termination on every pass
        // or the bypass, the segments as the decoder stored them at the first pass
        // of each (a layer may hold several).
        if ((c->terminate_each_pass || c->bypass) && cb->passes) {
            // In reformat mode, each segment's pass count comes from segment_passes, which the
            // decoder stored at the first pass of the segment. It is clamped to the passes left in
            // the layer and raised to at least 1 so that j always advances.
            for (int32_t j = 0; j < cl.passes;) {
                const int32_t idx = before + j + 1;
                if (idx >= cb->num_passes) break;
                // For example, with 5 passes in the layer and segment_passes of 2 at the first
                // record, the first segment covers 2 passes and the next lookup is at the third
                // pass of the layer.
                const int32_t n = std::max(1, std::min(cb->passes[idx].segment_passes, cl.passes - j));
                s.lengths.push_back(cb->passes[idx].bytes);
                s.passes.push_back(n);
                j += n;
            }
        } else {
            s.lengths.push_back(cl.bytes);
            s.passes.push_back(cl.passes);
        }
        return s;
    }
    // Passes are grouped into segments, each closed by a terminated pass, and any trailing
    // unterminated passes form one last segment. For example, 5 passes terminated at the 2nd and
    // 5th give lengths {b1+b2, b3+b4+b5} and passes {2, 3}.
    int32_t bytes = 0, count = 0;
    for (int32_t j = 0; j < cl.passes; ++j) {
        const pass_record_t& pr = cb->passes[before + j + 1];
        bytes += pr.bytes;
        ++count;
        if (pr.terminated) {
            s.lengths.push_back(bytes);
            s.passes.push_back(count);
            bytes = count = 0;
        }
    }
    if (count) {
        s.lengths.push_back(bytes);
        s.passes.push_back(count);
    }
    return s;
}

// Per-slot view of a precinct for the encoder.
struct EncSlot {
    // first_layer and lblock are indexed by code-block, in the precinct's row-major order; leaves
    // is the blocks_high by blocks_wide grid that the tag trees read; trees is set once both trees
    // exist.
    precinct_blocks_t* pr = nullptr;
    int32_t* first_layer = nullptr;  // per code-block
    int32_t* lblock = nullptr;
    int32_t** leaves = nullptr;  // high x wide, leaf values for the trees
    tag_tree_t inclusion{};
    tag_tree_t zero_planes{};
    uint8_t trees = 0;
};

// Writes the count low bits of v, most significant bit first.
void bits_out(j2k_env* env, bit_writer* w, uint32_t v, int count)
{
    for (int i = count - 1; i >= 0; --i) writeBit(env, w, (v >> i) & 1);
}

// A block counts as included in a layer only when that layer carries bytes; a layer with passes
// but zero bytes is coded as not included.
bool included_in(const code_block_t* cb, int32_t layer) { return cb->layers && cb->layers[layer].bytes != 0; }

// Codes the code-blocks of one slot for one layer (ISO/IEC 15444-1 B.10.4-B.10.7).
void encode_slot(j2k_env* env, const coding_params* p, const channel_params* c, EncSlot& s, bit_writer* w,
                 int32_t layer)
{
    // Each block's grid position comes from its row-major index k; for example, k = 7 with 3
    // blocks per row is row 2, column 1.
    precinct_blocks_t* pr = s.pr;
    for (int32_t k = 0; k < pr->block_count; ++k) {
        code_block_t* cb = pr->blocks[k];
        int32_t row = k / pr->blocks_wide, col = k % pr->blocks_wide;
        bool now = included_in(cb, layer);
        // Until the layer where a block is first included, inclusion is coded through the
        // inclusion tree. After that layer a single bit is sent instead. The zero bit-plane count
        // is sent only at the first inclusion.
        if (s.first_layer[k] >= layer) {
            encodeEnoughIncrementally(env, &s.inclusion, layer, 0, 0, 0, row, col, s.inclusion.levels - 1);
            if (!now) continue;
            encodeEnoughIncrementally(env, &s.zero_planes, TAG_TREE_ABOVE, 0, 0, 0, row, col, s.zero_planes.levels - 1);
        } else {
            writeBit(env, w, now ? 1 : 0);
            if (!now) continue;
        }
        Segments g = layer_segments(p, c, cb, layer);
        write_pass_count(env, w, g.total_passes);
        int32_t k_inc = 0;
        for (size_t i = 0; i < g.lengths.size(); ++i) {
            // need is the number of extra bits Lblock must gain so that Lblock + floor(log2
            // passes) reaches log2ceil of the segment length. The largest need over all segments
            // is sent in unary (k_inc ones, then a zero), and k_inc starts at 0, so it is never
            // negative.
            int32_t need = log2ceil(static_cast<uint32_t>(g.lengths[i])) - s.lblock[k] -
                           log2floor(static_cast<uint32_t>(g.passes[i]));
            k_inc = std::max(k_inc, need);
        }
        for (int32_t i = 0; i < k_inc; ++i) writeBit(env, w, 1);
        writeBit(env, w, 0);
        s.lblock[k] += k_inc;
        // Each length is written in Lblock + floor(log2 passes) bits. For example, with Lblock 4 a
        // 3-pass segment gets 5 bits.
        for (size_t i = 0; i < g.lengths.size(); ++i)
            bits_out(env, w, static_cast<uint32_t>(g.lengths[i]),
                     s.lblock[k] + log2floor(static_cast<uint32_t>(g.passes[i])));
    }
}

// Body pieces of one packet: the included code-blocks' bytes of the layer.
void collect_pieces(j2k_env* env, const coding_params* p, EncSlot* slots, int32_t first, int32_t last, int32_t layer,
                    packet_record_t* rec)
{
    // A first pass counts the included blocks so that both arrays are sized exactly; a second pass
    // fills them in the same slot and block order that encode_slot uses.
    int32_t n = 0;
    for (int32_t sl = first; sl < last; ++sl)
        if (slots[sl].pr)
            for (int32_t k = 0; k < slots[sl].pr->block_count; ++k)
                if (included_in(slots[sl].pr->blocks[k], layer)) ++n;
    rec->piece_count = n;
    rec->pieces = tracked_array<uint8_t*>(env, static_cast<size_t>(n));
    rec->piece_lengths = tracked_array<int32_t>(env, static_cast<size_t>(n));
    int32_t i = 0;
    for (int32_t sl = first; sl < last; ++sl) {
        if (!slots[sl].pr) continue;
        for (int32_t k = 0; k < slots[sl].pr->block_count; ++k) {
            code_block_t* cb = slots[sl].pr->blocks[k];
            if (!included_in(cb, layer)) continue;
            if (p->decode_mode == QX_J2K_PARSE_REFORMAT) {
                // Pieces point into the blocks' data and are not copied. In normal mode a layer's
                // bytes follow those of earlier layers, so if layers 0 and 1 held 40 and 25 bytes,
                // layer 2's piece starts at data + 65.
                rec->pieces[i] = cb->layers[layer].data;
            } else {
                int64_t before = 0;
                for (int32_t l = 0; l < layer; ++l) before += cb->layers[l].bytes;
                rec->pieces[i] = cb->data + before;
            }
            rec->piece_lengths[i] = cb->layers[layer].bytes;
            ++i;
        }
    }
}

void code_packet(j2k_env* env, const coding_params* p, const channel_params* c, EncSlot* slots, int32_t first,
                 int32_t last, int32_t layer, packet_record_t* rec)
{
    bit_writer w;
    initializeBufferWriter(env, &w, 128);
    // The packet is empty when no block of any slot is included in this layer; the scan stops at
    // the first included block.
    bool empty = true;
    for (int32_t sl = first; sl < last && empty; ++sl)
        if (slots[sl].pr)
            for (int32_t k = 0; k < slots[sl].pr->block_count && empty; ++k)
                if (included_in(slots[sl].pr->blocks[k], layer)) empty = false;
    if (empty) {
        // The first header bit is written without bit stuffing: 0 for an empty packet, 1 when
        // code-block data follow.
        writeNoBitStuffedBit(env, &w, 0);
    } else {
        writeNoBitStuffedBit(env, &w, 1);
        for (int32_t sl = first; sl < last; ++sl) {
            if (!slots[sl].pr) continue;
            // The trees of a slot outlive a single packet, so they are pointed at this packet's
            // writer before any of them codes.
            slots[sl].inclusion.bits.writer = &w;
            slots[sl].zero_planes.bits.writer = &w;
            encode_slot(env, p, c, slots[sl], &w, layer);
        }
    }
    // Pads the header out to whole bytes. The writer's buffer then passes to the record, which
    // owns it until free_record.
    writeBitStuffedPaddedByte(env, &w, w.last);
    rec->header = w.buffer;
    rec->header_length = getBufferLength(&w);
    // An empty packet gets no pieces, so piece_count stays 0 from the zero-filled record.
    if (!empty) collect_pieces(env, p, slots, first, last, layer, rec);
}

void fill_leaves(EncSlot& s, const int32_t* values)
{
    // Block k sits at row k / blocks_wide and column k % blocks_wide, the same mapping encode_slot
    // uses.
    for (int32_t k = 0; k < s.pr->block_count; ++k) s.leaves[k / s.pr->blocks_wide][k % s.pr->blocks_wide] = values[k];
}

int32_t** make_leaves(j2k_env* env, const precinct_blocks_t* pr)
{
    auto** leaves = reinterpret_cast<int32_t**>(Alloc2DInternal(
        env, static_cast<size_t>(pr->blocks_high), static_cast<size_t>(pr->blocks_wide), sizeof(int32_t), 1));
    // The grid check ensures fill_leaves cannot index past the rows and columns allocated here.
    if (!leaves || pr->block_count > pr->blocks_high * pr->blocks_wide) ErrorExit(env, QX_J2K_E_INTERNAL);
    return leaves;
}

// Builds both trees of a slot from the current first layers and zero bit-planes.
void build_trees(j2k_env* env, EncSlot& s, bit_writer* w, int32_t never)
{
    // The inclusion tree is built from the blocks' first layers and the zero bit-plane tree from
    // their zero bit-plane counts. Both are built through the same leaves grid, which is refilled
    // between the two initializations.
    std::vector<int32_t> values(static_cast<size_t>(s.pr->block_count));
    for (int32_t k = 0; k < s.pr->block_count; ++k) values[k] = s.first_layer[k];
    (void)never;
    fill_leaves(s, values.data());
    initializeTagTreeEncoder(env, &s.inclusion, s.leaves, s.pr->blocks_high, s.pr->blocks_wide, w);
    for (int32_t k = 0; k < s.pr->block_count; ++k) values[k] = s.pr->blocks[k]->zero_bitplanes;
    fill_leaves(s, values.data());
    initializeTagTreeEncoder(env, &s.zero_planes, s.leaves, s.pr->blocks_high, s.pr->blocks_wide, w);
    s.trees = 1;
}

void free_slot(j2k_env* env, EncSlot& s)
{
    // Trees are freed only when build_trees has run, so slots that never had a precinct skip the
    // tree encoders.
    if (s.trees) {
        freeTagTreeEncoder(env, &s.inclusion);
        freeTagTreeEncoder(env, &s.zero_planes);
        s.trees = 0;
    }
    Free2D(env, s.leaves);
    s.leaves = nullptr;
    free_if(env, s.first_layer);
    free_if(env, s.lblock);
}

}  // namespace

void resolution_bands(const channel_params* c, int32_t r, subband_t* bands[4])
{
    // Slots with no matching band stay null. So does every slot when the channel has no band list
    // or r is outside 0..levels.
    bands[0] = bands[1] = bands[2] = bands[3] = nullptr;
    if (!c->subbands || r < 0 || r > c->levels) return;
    // Detail bands are found by decomposition level. For example, with 5 levels, resolution 1 uses
    // level 5 (the coarsest) and resolution 5 uses level 1. The walk begins after the list's first
    // node.
    int32_t level = c->levels - r + 1;
    for (subband_t* b = c->subbands->next; b; b = b->next) {
        if (r == 0) {
            if (b->type == BAND_LL) bands[0] = b;
        } else if (b->level == level) {
            if (b->type == BAND_HL)
                bands[1] = b;
            else if (b->type == BAND_LH)
                bands[2] = b;
            else if (b->type == BAND_HH)
                bands[3] = b;
        }
    }
}

int32_t resolution_precincts(const channel_params* c, int32_t r)
{
    subband_t* bands[4];
    resolution_bands(c, r, bands);
    int32_t n = 0;
    // A resolution has as many packets per layer as its band with the most precincts; in bands
    // with fewer, precinct_of gives null for the missing indices.
    for (subband_t* b : bands)
        if (b) n = std::max(n, b->prec_count);
    return n;
}

int64_t packet_body_length(const packet_record_t* r)
{
    int64_t n = 0;
    // Negative piece lengths count as zero.
    for (int32_t i = 0; i < r->piece_count; ++i) n += std::max(0, r->piece_lengths[i]);
    return n;
}

void write_pass_count(j2k_env* env, bit_writer* w, int32_t n)
{
    // These are the codewords of Table B.4: 1 is "0", 2 is "10", 3-5 are "11" plus 2 bits, 6-36
    // are "1111" plus 5 bits, and 37-164 are nine ones plus 7 bits. For example, 7 passes is
    // 111100001. read_pass_count reads the same codes back.
    if (n < 1 || n > 164) ErrorExit(env, QX_J2K_E_INTERNAL);
    if (n == 1)
        bits_out(env, w, 0, 1);
    else if (n == 2)
        bits_out(env, w, 2, 2);
    else if (n <= 5)
        bits_out(env, w, 0xCu | static_cast<uint32_t>(n - 3), 4);
    else if (n <= 36)
        bits_out(env, w, (0xFu << 5) | static_cast<uint32_t>(n - 6), 9);
    else
        bits_out(env, w, (0x1FFu << 7) | static_cast<uint32_t>(n - 37), 16);
}

packet_table_t encode_packet_headers(j2k_env* env, coding_params* p, int32_t max_segments)
{
    (void)max_segments;  // segment arrays are sized per packet
    // The table is indexed [channel][resolution][precinct][layer], each level allocated separately
    // so that free_packet_table can walk it with the same counts.
    const int32_t L = p->layer_count;
    auto table = tracked_array<packet_record_t***>(env, p->channel_count);
    for (int32_t ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        table[ci] = tracked_array<packet_record_t**>(env, c->levels + 1u);
        for (int32_t r = 0; r <= c->levels; ++r) {
            subband_t* bands[4];
            resolution_bands(c, r, bands);
            int32_t P = resolution_precincts(c, r);
            table[ci][r] = tracked_array<packet_record_t*>(env, static_cast<size_t>(P));
            for (int32_t pi = 0; pi < P; ++pi) {
                packet_record_t* recs = tracked_array<packet_record_t>(env, static_cast<size_t>(L));
                table[ci][r][pi] = recs;
                EncSlot slots[4];
                for (int32_t sl = slot_begin(r); sl < slot_end(r); ++sl) {
                    EncSlot& s = slots[sl];
                    s.pr = precinct_of(bands[sl], pi);
                    if (!s.pr) continue;
                    int32_t n = s.pr->block_count;
                    s.first_layer = tracked_array<int32_t>(env, n);
                    s.lblock = tracked_array<int32_t>(env, n);
                    for (int32_t k = 0; k < n; ++k) {
                        code_block_t* cb = s.pr->blocks[k];
                        // A block's first layer is found up front over all layers; L marks a block
                        // that no layer includes. Lblock starts at 3 for every block.
                        s.first_layer[k] = L;
                        for (int32_t l = 0; l < L; ++l)
                            if (included_in(cb, l)) {
                                s.first_layer[k] = l;
                                break;
                            }
                        s.lblock[k] = 3;
                    }
                    s.leaves = make_leaves(env, s.pr);
                    build_trees(env, s, nullptr, L);
                }
                // Layers are coded in increasing order, because each packet changes the trees and
                // Lblock values that later packets of the same precinct rely on.
                for (int32_t l = 0; l < L; ++l) code_packet(env, p, c, slots, slot_begin(r), slot_end(r), l, &recs[l]);
                // The slots of a precinct live only while its packets are coded, so each
                // precinct's trees are freed before the next precinct is set up.
                for (EncSlot& s : slots) free_slot(env, s);
            }
        }
    }
    return table;
}

namespace {
void free_record(j2k_env* env, packet_record_t* r)
{
    // The header buffer came from the bit writer and the piece arrays from tracked_array; the
    // pieces' data still belong to the code-blocks.
    free_if(env, r->header);
    free_if(env, r->pieces);
    free_if(env, r->piece_lengths);
    r->piece_count = 0;
}
}  // namespace

void free_packet_table(j2k_env* env, coding_params* p, packet_table_t table)
{
    if (!table) return;
    for (int32_t ci = 0; ci < p->channel_count; ++ci) {
        if (!table[ci]) continue;
        channel_params* c = &p->channels[ci];
        for (int32_t r = 0; r <= c->levels; ++r) {
            if (!table[ci][r]) continue;
            // The precinct count is recomputed from the bands, so the channels' band lists must
            // not change between encoding and freeing.
            int32_t P = resolution_precincts(c, r);
            for (int32_t pi = 0; pi < P; ++pi) {
                if (!table[ci][r][pi]) continue;
                for (int32_t l = 0; l < p->layer_count; ++l) free_record(env, &table[ci][r][pi][l]);
                SafeFreeInternal(env, table[ci][r][pi]);
            }
            SafeFreeInternal(env, table[ci][r]);
        }
        SafeFreeInternal(env, table[ci]);
    }
    SafeFreeInternal(env, table);
}

// ---- layer flow ----

struct packet_header_encoder_t {
    // Each precinct has 4 slots in a zero-filled array, so slots that are unused at a resolution
    // keep a null pr.
    int32_t channels;
    EncSlot**** slots;  // [channel][resolution][precinct] -> 4 slots
};

packet_header_encoder_t* packet_header_encoder_init(j2k_env* env, coding_params* p, int32_t max_segments)
{
    (void)max_segments;
    auto* e = tracked_array<packet_header_encoder_t>(env, 1);
    e->channels = p->channel_count;
    e->slots = tracked_array<EncSlot***>(env, p->channel_count);
    for (int32_t ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        e->slots[ci] = tracked_array<EncSlot**>(env, c->levels + 1u);
        for (int32_t r = 0; r <= c->levels; ++r) {
            subband_t* bands[4];
            resolution_bands(c, r, bands);
            int32_t P = resolution_precincts(c, r);
            e->slots[ci][r] = tracked_array<EncSlot*>(env, static_cast<size_t>(P));
            for (int32_t pi = 0; pi < P; ++pi) {
                EncSlot* slots = tracked_array<EncSlot>(env, 4);
                e->slots[ci][r][pi] = slots;
                for (int32_t sl = slot_begin(r); sl < slot_end(r); ++sl) {
                    EncSlot& s = slots[sl];
                    s.pr = precinct_of(bands[sl], pi);
                    if (!s.pr) continue;
                    int32_t n = s.pr->block_count;
                    s.first_layer = tracked_array<int32_t>(env, n);
                    s.lblock = tracked_array<int32_t>(env, n);
                    for (int32_t k = 0; k < n; ++k) {
                        // kNotYet marks a block with no inclusion yet; the first call that finds
                        // it included lowers it to that layer.
                        s.first_layer[k] = kNotYet;
                        s.lblock[k] = 3;
                    }
                    s.leaves = make_leaves(env, s.pr);
                }
            }
        }
    }
    return e;
}

layer_packet_table_t packet_header_encoder_encode_headers_for_layer(j2k_env* env, coding_params* p,
                                                                    packet_header_encoder_t* e, int32_t layer,
                                                                    int32_t max_segments)
{
    (void)max_segments;
    auto table = tracked_array<packet_record_t**>(env, p->channel_count);
    for (int32_t ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        table[ci] = tracked_array<packet_record_t*>(env, c->levels + 1u);
        for (int32_t r = 0; r <= c->levels; ++r) {
            int32_t P = resolution_precincts(c, r);
            table[ci][r] = tracked_array<packet_record_t>(env, static_cast<size_t>(P));
            for (int32_t pi = 0; pi < P; ++pi) {
                EncSlot* slots = e->slots[ci][r][pi];
                for (int32_t sl = slot_begin(r); sl < slot_end(r); ++sl) {
                    EncSlot& s = slots[sl];
                    if (!s.pr) continue;
                    for (int32_t k = 0; k < s.pr->block_count; ++k)
                        if (s.first_layer[k] > layer && included_in(s.pr->blocks[k], layer)) s.first_layer[k] = layer;
                    // The first call builds both trees. Later calls refresh only the inclusion
                    // tree's leaves with the updated first layers, while the zero bit-plane tree
                    // stays as built. Since the trees and Lblock values carry over from call to
                    // call, a precinct's layers are coded in increasing order.
                    if (!s.trees) {
                        build_trees(env, s, nullptr, kNotYet);
                    } else {
                        fill_leaves(s, s.first_layer);
                        updateTagTreeEncoder(env, &s.inclusion, s.leaves);
                    }
                }
                code_packet(env, p, c, slots, slot_begin(r), slot_end(r), layer, &table[ci][r][pi]);
            }
        }
    }
    return table;
}

void free_layer_packet_table(j2k_env* env, coding_params* p, layer_packet_table_t table)
{
    if (!table) return;
    for (int32_t ci = 0; ci < p->channel_count; ++ci) {
        if (!table[ci]) continue;
        channel_params* c = &p->channels[ci];
        for (int32_t r = 0; r <= c->levels; ++r) {
            if (!table[ci][r]) continue;
            int32_t P = resolution_precincts(c, r);
            // Layer-flow tables hold one record per precinct, one level shallower than the table
            // of encode_packet_headers.
            for (int32_t pi = 0; pi < P; ++pi) free_record(env, &table[ci][r][pi]);
            SafeFreeInternal(env, table[ci][r]);
        }
        SafeFreeInternal(env, table[ci]);
    }
    SafeFreeInternal(env, table);
}

void packet_header_encoder_destroy(j2k_env* env, coding_params* p, packet_header_encoder_t* e)
{
    if (!e) return;
    for (int32_t ci = 0; ci < e->channels; ++ci) {
        channel_params* c = &p->channels[ci];
        for (int32_t r = 0; r <= c->levels; ++r) {
            int32_t P = resolution_precincts(c, r);
            for (int32_t pi = 0; pi < P; ++pi) {
                // All 4 slots of each precinct are passed to free_slot, including those that never
                // had a precinct.
                for (int32_t sl = 0; sl < 4; ++sl) free_slot(env, e->slots[ci][r][pi][sl]);
                SafeFreeInternal(env, e->slots[ci][r][pi]);
            }
            free_if(env, e->slots[ci][r]);
        }
        SafeFreeInternal(env, e->slots[ci]);
    }
    free_if(env, e->slots);
    SafeFreeInternal(env, e);
}

// ---- decoding ----

struct packet_precinct_state {
    // count[sl] is the number of code-blocks in slot sl. first_layer and lblock point into the
    // same allocation as the record itself.
    int32_t count[4];
    int32_t* first_layer[4];
    int32_t* lblock[4];
};

int32_t segment_mode(const channel_params* c)
{
    // Termination on every pass is checked first, so it decides the mode even when bypass is also
    // set. Mode 1 is one segment per pass, mode 2 one segment for all passes, and mode 3 uses
    // bypass_segments.
    if (c->terminate_each_pass) return 1;
    if (c->bypass) return 3;
    return 2;
}

// Splits n new passes, starting after o earlier ones, into segments. Everything before pass 10
// forms one segment; from there a phase-0 position takes 2 passes and any other position 1. For
// example, o = 0 and n = 15 give {10, 2, 1, 2}, and k = 4. Each segment takes at least one pass,
// so k never exceeds n.
int32_t bypass_segments(int32_t o, int32_t n, int32_t* out)
{
    int32_t k = 0;
    auto add = [&](int32_t passes) {
        if (passes > 0 && n > 0) {
            passes = std::min(passes, n);
            out[k++] = passes;
            n -= passes;
            o += passes;
        }
    };
    if (o < 10) add(10 - o);
    // From pass 10 on: raw significance + refinement (2 passes), MQ cleanup (1).
    while (n > 0) {
        int32_t phase = (o - 10) % 3;
        add(phase == 0 ? 2 : phase == 1 ? 1 : 1);
    }
    return k;
}

packet_header_decoder_t* packet_header_decoder_init(j2k_env* env, coding_params* p, int32_t layer_count)
{
    auto* d = tracked_array<packet_header_decoder_t>(env, 1);
    d->layer_count = layer_count;
    d->channel_count = p->channel_count;
    // first_state and last_state bound the channels that received precinct state; INT32_MAX and -1
    // make an empty range for destroy.
    d->first_state = INT32_MAX;
    d->last_state = -1;
    for (int32_t ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        // The maxima of resolutions, precincts and code-blocks are taken over every channel; this
        // overload also allocates the channel table immediately.
        d->max_resolutions = std::max<int32_t>(d->max_resolutions, c->levels + 1);
        for (int32_t r = 0; r <= c->levels; ++r) {
            d->max_precincts = std::max(d->max_precincts, resolution_precincts(c, r));
            subband_t* bands[4];
            resolution_bands(c, r, bands);
            for (subband_t* b : bands)
                if (b && b->precincts)
                    for (int32_t k = 0; k < b->prec_count; ++k)
                        d->max_codeblocks = std::max(d->max_codeblocks, b->precincts[k].block_count);
        }
    }
    d->params = p;
    d->states = static_cast<packet_precinct_state****>(
        tile_calloc(env, p, static_cast<size_t>(p->channel_count) * sizeof(packet_precinct_state***)));
    return d;
}

packet_header_decoder_t* packet_header_decoder_init(j2k_env* env, coding_params* p, int32_t layer_count,
                                                    int32_t max_resolutions, int32_t max_precincts)
{
    auto* d = tracked_array<packet_header_decoder_t>(env, 1);
    d->layer_count = layer_count;
    d->channel_count = p->channel_count;
    d->first_state = INT32_MAX;
    d->last_state = -1;
    d->max_resolutions = max_resolutions;
    d->max_precincts = max_precincts;
    d->params = p;
    // The channels' state tables are made at the first packet that holds something.
    return d;
}

namespace {

packet_precinct_state* precinct_state(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t ci, int32_t r,
                                      int32_t pi)
{
    // The indices are checked before any allocation; a bad one raises QX_J2K_E_INTERNAL.
    channel_params* c = &p->channels[ci];
    if (ci < 0 || ci >= d->channel_count || r < 0 || r > c->levels) ErrorExit(env, QX_J2K_E_INTERNAL);
    int32_t P = resolution_precincts(c, r);
    if (pi < 0 || pi >= P) ErrorExit(env, QX_J2K_E_INTERNAL);
    // Each level of the state table is allocated from the tile allocator the first time a packet
    // reaches it.
    if (!d->states)
        d->states = static_cast<packet_precinct_state****>(
            tile_calloc(env, p, static_cast<size_t>(d->channel_count) * sizeof(packet_precinct_state***)));
    d->first_state = std::min(d->first_state, ci);
    d->last_state = std::max(d->last_state, ci);
    if (!d->states[ci])
        d->states[ci] = static_cast<packet_precinct_state***>(
            tile_calloc(env, p, (c->levels + 1u) * sizeof(packet_precinct_state**)));
    if (!d->states[ci][r])
        d->states[ci][r] = static_cast<packet_precinct_state**>(
            tile_calloc(env, p, static_cast<size_t>(P) * sizeof(packet_precinct_state*)));
    packet_precinct_state*& s = d->states[ci][r][pi];
    if (!s) {
        // The record and its per-block arrays in one block.
        subband_t* bands[4];
        resolution_bands(c, r, bands);
        int32_t counts[4];
        size_t blocks = 0;
        for (int32_t sl = 0; sl < 4; ++sl) {
            precinct_blocks_t* pr = precinct_of(bands[sl], pi);
            counts[sl] = pr ? pr->block_count : 0;
            blocks += static_cast<size_t>(counts[sl]);
        }
        // The record is followed, for each slot, by its first_layer array and then its lblock
        // array. For example, counts {0, 4, 4, 2} make 20 ints: slot 1 at offsets 0 and 4, slot 2
        // at 8 and 12, and slot 3 at 16 and 18.
        auto* block = static_cast<unsigned char*>(
            tile_calloc(env, p, sizeof(packet_precinct_state) + 2 * blocks * sizeof(int32_t)));
        s = reinterpret_cast<packet_precinct_state*>(block);
        auto* next = reinterpret_cast<int32_t*>(block + sizeof(packet_precinct_state));
        for (int32_t sl = 0; sl < 4; ++sl) {
            const int32_t n = counts[sl];
            s->count[sl] = n;
            s->first_layer[sl] = next;
            s->lblock[sl] = next + n;
            next += 2 * n;
            for (int32_t k = 0; k < n; ++k) {
                // A first layer equal to layer_count means not yet included, so decode_slot sends
                // the block through the inclusion tree until it appears.
                s->first_layer[sl][k] = d->layer_count;
                s->lblock[sl][k] = 3;
            }
        }
    }
    return s;
}

void ensure_scratch(j2k_env* env, packet_header_decoder_t* d, int32_t n)
{
    // The scratch arrays only grow. Their old contents are dropped without copying, because
    // decode_header resets every entry it uses.
    if (n <= d->scratch_capacity) return;
    for (int sl = 0; sl < 4; ++sl) {
        free_if(env, d->included[sl]);
        free_if(env, d->new_passes[sl]);
        free_if(env, d->segment_first[sl]);
        free_if(env, d->segment_count[sl]);
        free_if(env, d->old_passes[sl]);
        d->included[sl] = tracked_array<uint8_t>(env, static_cast<size_t>(n));
        d->new_passes[sl] = tracked_array<int32_t>(env, static_cast<size_t>(n));
        d->segment_first[sl] = tracked_array<int32_t>(env, static_cast<size_t>(n));
        d->segment_count[sl] = tracked_array<int32_t>(env, static_cast<size_t>(n));
        d->old_passes[sl] = tracked_array<int32_t>(env, static_cast<size_t>(n));
    }
    d->scratch_capacity = n;
}

int32_t add_segment(j2k_env* env, packet_header_decoder_t* d, int32_t passes)
{
    if (d->segment_used == d->segment_capacity) {
        // Capacity starts at 64 and doubles, copying only the segments in use.
        int32_t cap = std::max(64, 2 * d->segment_capacity);
        auto* lengths = tracked_array<int32_t>(env, static_cast<size_t>(cap));
        auto* counts = tracked_array<int32_t>(env, static_cast<size_t>(cap));
        if (d->segment_used) {
            std::memcpy(lengths, d->segment_lengths, d->segment_used * sizeof(int32_t));
            std::memcpy(counts, d->segment_passes, d->segment_used * sizeof(int32_t));
        }
        free_if(env, d->segment_lengths);
        free_if(env, d->segment_passes);
        d->segment_lengths = lengths;
        d->segment_passes = counts;
        d->segment_capacity = cap;
    }
    // A segment's length starts at 0 and is filled by decode_slot once the length indicator has
    // been read; the returned index is its position in the shared arrays.
    d->segment_lengths[d->segment_used] = 0;
    d->segment_passes[d->segment_used] = passes;
    return d->segment_used++;
}

// Number of coding passes, Table B.4.
int32_t read_pass_count(bit_reader* r)
{
    // Mirrors write_pass_count. After "11", a 2-bit value of 3 moves on to 5 bits, and a 5-bit
    // value of 31 moves on to 7 bits, so the largest count is 37 + 127 = 164.
    if (!readBit(r)) return 1;
    if (!readBit(r)) return 2;
    int32_t v = (readBit(r) << 1) | readBit(r);
    if (v < 3) return 3 + v;
    v = 0;
    for (int i = 0; i < 5; ++i) v = (v << 1) | readBit(r);
    if (v < 31) return 6 + v;
    v = 0;
    for (int i = 0; i < 7; ++i) v = (v << 1) | readBit(r);
    return 37 + v;
}

uint32_t read_bits(bit_reader* r, int32_t n)
{
    uint32_t v = 0;
    // Bits are read most significant first.
    for (int32_t i = 0; i < n; ++i) v = (v << 1) | static_cast<uint32_t>(readBit(r));
    return v;
}

// A damaged header or body: strict decoding fails, lenient decoding marks it.
void damaged(j2k_env* env, packet_header_decoder_t* d, coding_params* p)
{
    // In strict mode a damaged packet raises QX_J2K_E_BAD_CODESTREAM. Otherwise the packet is
    // flagged and the decoder status becomes 2.
    if (p->error_handling == 1) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    d->damaged = 1;
    p->decoder_status = 2;
}

void data_ended(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int status)
{
    // A JPIP client image's data bins may end anywhere: that is never an error.
    if (p->error_handling == 1 && p->service_mode != QX_J2K_SERVICE_JPIP_CLIENT) ErrorExit(env, status);
    d->met_end = 1;
    // The status is raised to 1 only from 0, so an earlier status 2 is kept.
    if (p->decoder_status == 0) p->decoder_status = 1;
}

// The EPH marker after a header that ends at *position.
void read_eph(j2k_env* env, packet_header_decoder_t* d, coding_params* p, const uint8_t* data, const uint8_t* end,
              uint64_t* position)
{
    // The two bytes must be 0xFF 0x92 at the position. Too few bytes counts as the end of the
    // data, and other bytes count as damage. The position moves past the marker only on a match.
    const uint64_t length = static_cast<uint64_t>(end - data);
    if (*position + 2 > length) {
        data_ended(env, d, p, QX_J2K_E_BAD_CODESTREAM);
    } else if (data[*position] != 0xFF || data[*position + 1] != 0x92) {
        if (p->error_handling == 1) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
        damaged(env, d, p);
    } else {
        *position += 2;
    }
}

// Decodes one slot's code-blocks; false when the header is damaged or cut.
bool decode_slot(j2k_env* env, packet_header_decoder_t* d, coding_params* p, const channel_params* c,
                 packet_precinct_state* st, precinct_blocks_t* pr, int32_t sl, int32_t layer)
{
    // The tag trees come from d->inclusion and d->zero_planes. Each block's running pass count
    // lives in d->passes_so_far at d->passes_at[sl] + k.
    bit_reader* rd = &d->reader;
    tag_tree_t* inc = d->inclusion[sl];
    tag_tree_t* zbp = d->zero_planes[sl];
    const int32_t mode = segment_mode(c);
    for (int32_t k = 0; k < pr->block_count; ++k) {
        code_block_t* cb = pr->blocks[k];
        int32_t row = k / pr->blocks_wide, col = k % pr->blocks_wide;
        int32_t* so_far = d->passes_so_far ? &d->passes_so_far[d->passes_at[sl] + k] : nullptr;
        if (!so_far) ErrorExit(env, QX_J2K_E_INTERNAL);
        // A block first included in an earlier layer needs only one bit; otherwise the inclusion
        // tree is decoded against this layer, and a value outside 0..layer means the block is
        // still absent.
        if (st->first_layer[sl][k] < layer) {
            if (!readBit(rd)) continue;
        } else {
            if (!inc || !zbp) ErrorExit(env, QX_J2K_E_INTERNAL);
            int32_t v = decodePartialIncrementally(env, inc, layer, 0, 0, 0, row, col, inc->levels - 1);
            if (v < 0 || v > layer) continue;
            int32_t z = decodePartialIncrementally(env, zbp, TAG_TREE_ABOVE, 0, 0, 0, row, col, zbp->levels - 1);
            if (rd->overrun) return false;
            // The zero bit-plane count must not exceed the block's bit-planes when those are
            // known, nor 74 in any case.
            if (z < 0 || (cb->bitplanes > 0 && z > cb->bitplanes) || z > 74) {
                damaged(env, d, p);
                return false;
            }
            st->first_layer[sl][k] = v;
            cb->zero_bitplanes = z;
        }
        // More passes than the block's bit-planes allow (3 N - 2) are read like any
        // others; the block decoder stops at the last pass it can place, as
        // OpenJPEG and Grok do with such codestreams.
        int32_t n = read_pass_count(rd);
        // o is the number of passes this block received in earlier layers; decode_data uses it to
        // place the new segments in the pass records.
        int32_t o = *so_far;
        d->included[sl][k] = 1;
        d->new_passes[sl][k] = n;
        d->old_passes[sl][k] = o;
        *so_far = o + n;
        // Segments of the contribution.
        d->segment_first[sl][k] = d->segment_used;
        // read_pass_count gives at most 164 passes, and no mode makes more segments than passes,
        // so counts cannot overflow.
        int32_t counts[164];
        int32_t segments = 0;
        if (mode == 1) {
            for (int32_t j = 0; j < n; ++j) counts[segments++] = 1;
        } else if (mode == 2) {
            counts[segments++] = n;
        } else {
            segments = bypass_segments(o, n, counts);
        }
        for (int32_t j = 0; j < segments; ++j) add_segment(env, d, counts[j]);
        d->segment_count[sl][k] = segments;
        // Length indicator (B.10.7.1).
        int32_t inc_bits = 0;
        // The Lblock increment is the number of 1 bits before a 0. Reading stops after 33 ones or
        // when the data run out, and the resulting Lblock must stay within 32.
        while (readBit(rd)) {
            if (++inc_bits > 32 || rd->overrun) break;
        }
        int32_t lblock = st->lblock[sl][k] + inc_bits;
        if (lblock > 32 || inc_bits > 32) {
            damaged(env, d, p);
            return false;
        }
        st->lblock[sl][k] = lblock;
        for (int32_t j = 0; j < segments; ++j) {
            int32_t idx = d->segment_first[sl][k] + j;
            // Each segment's length takes Lblock + floor(log2 passes) bits. For example, Lblock 3
            // with a 2-pass segment reads 4 bits. More than 31 bits would not fit the int32
            // length, so it counts as damage.
            int32_t bits = lblock + log2floor(static_cast<uint32_t>(d->segment_passes[idx]));
            if (bits > 31) {
                damaged(env, d, p);
                return false;
            }
            d->segment_lengths[idx] = bits >= 1 ? static_cast<int32_t>(read_bits(rd, bits)) : 0;
        }
        if (rd->overrun) return false;
    }
    return true;
}

}  // namespace

void* packet_header_decoder_create_trees(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t channel,
                                         int32_t resolution, int32_t precinct, tag_tree_t* inclusion[4],
                                         tag_tree_t* zero_planes[4], size_t extra_bytes, void** extra)
{
    subband_t* bands[4];
    resolution_bands(&p->channels[channel], resolution, bands);
    precinct_blocks_t* prs[4];
    // The eight records come first (an inclusion and a zero-plane tree for each slot), then two
    // tree tables for each present slot, then the caller's extra bytes.
    size_t bytes = 8 * sizeof(tag_tree_t), tree_bytes[4] = {};
    for (int32_t sl = 0; sl < 4; ++sl) {
        inclusion[sl] = zero_planes[sl] = nullptr;
        prs[sl] = precinct_of(bands[sl], precinct);
        if (!prs[sl]) continue;
        tree_bytes[sl] = tag_tree_bytes(env, prs[sl]->blocks_high, prs[sl]->blocks_wide);
        bytes += 2 * tree_bytes[sl];
    }
    // Records, the trees' tables and the caller's bytes in one zero-filled block.
    auto* block = static_cast<unsigned char*>(tile_calloc(env, p, bytes + extra_bytes));
    auto* records = reinterpret_cast<tag_tree_t*>(block);
    unsigned char* at = block + 8 * sizeof(tag_tree_t);
    for (int32_t sl = 0; sl < 4; ++sl) {
        if (!prs[sl]) continue;
        inclusion[sl] = &records[2 * sl];
        zero_planes[sl] = &records[2 * sl + 1];
        for (tag_tree_t* t : {inclusion[sl], zero_planes[sl]}) {
            initializeTagTreeDecoderIn(env, t, at, prs[sl]->blocks_high, prs[sl]->blocks_wide, &d->reader);
            at += tree_bytes[sl];
        }
    }
    // *extra points just past the last table, or is null when no extra bytes were asked for. The
    // returned block is what packet_header_decoder_free_trees releases.
    if (extra) *extra = extra_bytes ? at : nullptr;
    return block;
}

void packet_header_decoder_free_trees(j2k_env* env, void* trees)
{
    if (trees) SafeFreeInternal(env, trees);
}

void packet_header_decoder_decode_header(j2k_env* env, packet_header_decoder_t* d, coding_params* p,
                                         const uint8_t* data, const uint8_t* end, uint64_t* position, int32_t layer,
                                         int32_t resolution, int32_t channel, int32_t precinct, int eph_expected)
{
    if (layer < 0 || layer >= d->layer_count) ErrorExit(env, QX_J2K_E_INTERNAL);
    // The per-packet flags are reset here; decode_data relies on them, so it must follow this call
    // for the same packet.
    d->segment_used = 0;
    d->empty = 1;
    d->damaged = 0;
    d->met_end = 0;
    initializeBufferReader(&d->reader, data, static_cast<int64_t>(*position), end);
    bit_reader* rd = &d->reader;
    const bool holds = readNoBitStuffedBit(rd) != 0;
    // For an empty packet of a channel without bands, no precinct state is created and only the
    // position and any EPH marker are handled.
    if (!holds && !p->channels[channel].subbands) {
        // An empty packet (its first bit 0), or none where the data end, of a
        // channel that no packet has set up yet: it reads and changes nothing of its
        // precinct, whose state waits for a packet that holds something (it has no
        // code-blocks to report as not included until then).
        *position = static_cast<uint64_t>(rd->position);
        if (rd->overrun)
            data_ended(env, d, p, QX_J2K_E_BAD_CODESTREAM);
        else if (eph_expected)
            read_eph(env, d, p, data, end, position);
        return;
    }
    packet_precinct_state* st = precinct_state(env, d, p, channel, resolution, precinct);
    const channel_params* c = &p->channels[channel];
    subband_t* bands[4];
    resolution_bands(c, resolution, bands);
    int32_t most = 0;
    for (int32_t sl = 0; sl < 4; ++sl) most = std::max(most, st->count[sl]);
    ensure_scratch(env, d, most);
    // new_passes and segment_count are reset to -1 and included to 0, so blocks that no slot
    // visits stay excluded.
    for (int32_t sl = 0; sl < 4; ++sl)
        for (int32_t k = 0; k < st->count[sl]; ++k) {
            d->included[sl][k] = 0;
            d->new_passes[sl][k] = -1;
            d->segment_count[sl][k] = -1;
            d->segment_first[sl][k] = 0;
        }
    bool complete = true;
    if (holds) {
        d->empty = 0;
        for (int32_t sl = slot_begin(resolution); sl < slot_end(resolution) && complete; ++sl) {
            precinct_blocks_t* pr = precinct_of(bands[sl], precinct);
            if (pr) complete = decode_slot(env, d, p, c, st, pr, sl, layer);
        }
        // A complete header is padded out to its byte boundary before the position is taken.
        if (complete) readPaddedByte(rd);
    }
    // Clearing included means decode_data attaches nothing for a damaged or cut header, although
    // *position still moves past the bits that were read.
    if (d->damaged || !complete) {
        // Nothing of a damaged or cut header is used.
        for (int32_t sl = 0; sl < 4; ++sl)
            for (int32_t k = 0; k < st->count[sl]; ++k) d->included[sl][k] = 0;
    }
    *position = static_cast<uint64_t>(rd->position);
    // A cut header is reported as the end of the data unless it was already marked damaged; either
    // way the EPH check is skipped.
    if (rd->overrun && !d->damaged) {
        data_ended(env, d, p, QX_J2K_E_BAD_CODESTREAM);
        return;
    }
    if (d->damaged) return;
    if (eph_expected) read_eph(env, d, p, data, end, position);
}

void packet_header_decoder_decode_data(j2k_env* env, packet_header_decoder_t* d, coding_params* p, const uint8_t* data,
                                       const uint8_t* end, uint64_t* position, int32_t layer, int32_t resolution,
                                       int32_t channel, int32_t precinct, int skip)
{
    // An empty packet (first bit 0, or one that d->empty still marks) has no body and creates no
    // state here.
    if (d->empty) return;  // no body, and no state of its precinct
    packet_precinct_state* st = precinct_state(env, d, p, channel, resolution, precinct);
    const channel_params* c = &p->channels[channel];
    const int32_t mode = segment_mode(c);
    subband_t* bands[4];
    resolution_bands(c, resolution, bands);
    const uint64_t length = static_cast<uint64_t>(end - data);
    // The position is clamped to the data length, so later sums of lengths start inside the
    // buffer.
    uint64_t pos = std::min(*position, length);
    bool ended = d->met_end != 0;
    for (int32_t sl = slot_begin(resolution); sl < slot_end(resolution); ++sl) {
        precinct_blocks_t* pr = precinct_of(bands[sl], precinct);
        if (!pr) continue;
        for (int32_t k = 0; k < pr->block_count && k < st->count[sl]; ++k) {
            if (!d->included[sl][k]) continue;
            code_block_t* cb = pr->blocks[k];
            if (!cb->layers || layer >= d->layer_count) ErrorExit(env, QX_J2K_E_INTERNAL);
            cb_layer_t& cl = cb->layers[layer];
            const int32_t first = d->segment_first[sl][k], count = d->segment_count[sl][k];
            // A skipped packet, or one after the data have ended, clears the layer record. When
            // skipping, the position still moves past the block's segment lengths, clamped to the
            // end of the data.
            if (skip || ended) {
                cl.bytes = cl.passes = 0;
                cl.data = nullptr;
                if (skip && !ended)
                    for (int32_t j = 0; j < count; ++j)
                        pos = std::min<uint64_t>(length, pos + static_cast<uint64_t>(d->segment_lengths[first + j]));
                continue;
            }
            const int32_t o = d->old_passes[sl][k];
            cl.passes = d->new_passes[sl][k];
            cl.truncated = 0;
            cl.data = const_cast<uint8_t*>(data) + pos;
            cl.bytes = 0;
            // Mode 2 has one segment. If it runs past the data it is cut to the bytes left, marked
            // truncated, and ends the data for the rest of the packet; data_ended may instead
            // raise QX_J2K_E_READ_PAST_END in strict mode.
            if (mode == 2) {
                uint64_t n = static_cast<uint64_t>(d->segment_lengths[first]);
                if (pos + n > length) {
                    data_ended(env, d, p, QX_J2K_E_READ_PAST_END);
                    n = length - pos;
                    cl.truncated = 1;
                    ended = true;
                }
                cl.bytes = static_cast<int32_t>(n);
                pos += n;
                continue;
            }
            // Termination on each pass (one pass per segment) or bypass segments: the
            // segments go into the pass records after the passes of earlier layers.
            int32_t passes = 0;
            for (int32_t j = 0; j < count; ++j) {
                // Segments are stored in the 1-based pass records after the earlier layers'
                // passes. For example, o = 10 with segments of 2 and 1 passes writes records 11
                // and 13. layer_segments reads these back in reformat mode.
                int32_t idx = o + passes + 1;
                int32_t seg_passes = d->segment_passes[first + j];
                uint64_t n = static_cast<uint64_t>(d->segment_lengths[first + j]);
                if (!cb->passes) {
                    damaged(env, d, p);
                    ended = true;
                    break;
                }
                if (pos + n > length) {
                    if (p->error_handling == 1 && p->service_mode != QX_J2K_SERVICE_JPIP_CLIENT)
                        ErrorExit(env, QX_J2K_E_READ_PAST_END);
                    data_ended(env, d, p, QX_J2K_E_READ_PAST_END);
                    ended = true;
                    break;
                }
                // Passes past the records lie beyond the block's bit-planes: their
                // bytes are passed over, nothing decodes them.
                if (idx < cb->num_passes) {
                    cb->passes[idx].bytes = static_cast<int32_t>(n);
                    cb->passes[idx].segment_passes = seg_passes;
                }
                cl.bytes += static_cast<int32_t>(n);
                pos += n;
                passes += seg_passes;
            }
            // The layer's pass count becomes the sum over the segments actually placed, which is
            // fewer than read when the data ran out.
            cl.passes = passes;
            // Once the data have ended, the position jumps to the end, so no later block or packet
            // reads any further.
            if (ended) pos = length;
        }
        if (ended) d->met_end = 1;
    }
    *position = ended ? length : pos;
}

void packet_header_decoder_destroy(j2k_env* env, coding_params* p, packet_header_decoder_t* d)
{
    if (!d) return;
    if (d->release_layer_info) d->release_layer_info(env, d);
    // Only channels in first_state..last_state are walked; with no state ever made, INT32_MAX to
    // -1 runs no iteration.
    for (int32_t ci = d->first_state; d->states && ci <= d->last_state; ++ci) {
        if (!d->states[ci]) continue;
        channel_params* c = &p->channels[ci];
        for (int32_t r = 0; r <= c->levels; ++r) {
            if (!d->states[ci][r]) continue;
            int32_t P = resolution_precincts(c, r);
            for (int32_t pi = 0; pi < P; ++pi) { tile_free(env, p, d->states[ci][r][pi]); }
            tile_free(env, p, d->states[ci][r]);
        }
        tile_free(env, p, d->states[ci]);
    }
    tile_free(env, p, d->states);
    d->states = nullptr;
    // The scratch arrays and the segment arrays were allocated with tracked_array, unlike the
    // state tables, which go back through tile_free.
    for (int32_t sl = 0; sl < 4; ++sl) {
        free_if(env, d->included[sl]);
        free_if(env, d->new_passes[sl]);
        free_if(env, d->segment_first[sl]);
        free_if(env, d->segment_count[sl]);
        free_if(env, d->old_passes[sl]);
    }
    free_if(env, d->segment_lengths);
    free_if(env, d->segment_passes);
    SafeFreeInternal(env, d);
}

}  // namespace qxj2k
