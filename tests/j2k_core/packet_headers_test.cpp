// Packet headers: our encoder read back by our decoder (both flows, every segment
// mode), our decoder on packets written by OpenJPEG's opj_compress (each header
// plus its body must end exactly where the next SOP marker begins), and our
// encoder's headers decoded by opj_decompress.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include "CodestreamFixture.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/Bits.h"
#include "j2k/core/MQCoder.h"
#include "j2k/core/PacketHeaders.h"

using namespace qxj2k;

namespace {

// Every code-block of every band of every channel.
template <class F> void each_block(coding_params& p, F f)
{
    // Visits channels in order, then each band after the list's head node, then each code-block.
    // The order is fixed, so two records of the same geometry give block lists that match index
    // for index.
    for (int c = 0; c < p.channel_count; ++c)
        for (subband_t* b = p.channels[c].subbands->next; b; b = b->next)
            for (int k = 0; k < b->cb_count; ++k) f(c, b, &b->code_blocks[k]);
}

// Whether pass k ends a segment. Mode 1 ends every pass, and the last pass always ends one. Mode 3
// ends from pass 9 on at k % 3 == 0 or, from 10, k % 3 == 2: passes 9, 11, 12, 14, 15 … do and 10,
// 13 … do not. Any other mode ends a segment only at the last pass.
bool terminated_pass(int32_t k, int32_t last, int mode)
{
    if (mode == 1 || k == last) return true;
    if (mode == 3 && k >= 9) return k % 3 == 0 || (k >= 10 && k % 3 == 2);
    return false;
}

// Random coded code-blocks: pass records, layers and data as the encoder leaves them.
void fill_encoded_blocks(TestEnv& e, coding_params& p, int mode, std::mt19937& rng)
{
    const int32_t L = p.layer_count;
    each_block(p, [&](int, subband_t*, code_block_t* cb) {
        std::uniform_int_distribution<int> u(0, 99);
        // About 15 % of blocks get all planes zero and no pass or layer records; the final
        // comparison treats a null layers pointer as a block never included.
        if (u(rng) < 15) {
            cb->zero_bitplanes = cb->bitplanes;  // nothing significant
            return;
        }
        // P magnitude planes, 1 to min(bitplanes, 12), give 3P - 2 passes. With P = 4 that is 10
        // passes in records 1-10, so num_passes is 11 because record 0 is not used.
        int P = 1 + u(rng) % std::min(cb->bitplanes, 12);
        cb->zero_bitplanes = cb->bitplanes - P;
        int passes = 3 * P - 2;
        cb->num_passes = passes + 1;
        e.run([&] {
            cb->passes = static_cast<pass_record_t*>(SafeCallocInternal(&e, (passes + 1) * sizeof(pass_record_t)));
            cb->layers = static_cast<cb_layer_t*>(SafeCallocInternal(&e, L * sizeof(cb_layer_t)));
        });
        int32_t total = 0;
        for (int k = 0; k < passes; ++k) {
            pass_record_t& r = cb->passes[k + 1];
            // About 10 % of passes are empty. The rest are mostly 1-20 bytes, with about 10 %
            // drawn from 1-600 so that length fields must grow.
            r.bytes = u(rng) < 10 ? 0 : 1 + u(rng) % (u(rng) < 10 ? 600 : 20);
            r.terminated = terminated_pass(k, passes - 1, mode);
            total += r.bytes;
        }
        // One byte more than total, so the request is never for zero bytes when every pass is
        // empty.
        e.run([&] { cb->data = static_cast<uint8_t*>(SafeMallocInternal(&e, total + 1)); });
        for (int32_t i = 0; i < total; ++i) cb->data[i] = static_cast<uint8_t>(rng());
        // Split the passes over the layers; a layer that would add no bytes adds nothing.
        int done = 0;
        for (int32_t l = 0; l < L; ++l) {
            // The last layer takes every remaining pass; any other layer takes a random 0 to
            // remaining.
            int n = l == L - 1 ? passes - done : u(rng) % (passes - done + 1);
            int32_t bytes = 0;
            for (int k = 0; k < n; ++k) bytes += cb->passes[done + k + 1].bytes;
            // A non-last layer whose passes hold no bytes is skipped and keeps its calloc zeros;
            // done does not advance, so those passes fall to a later layer.
            if (bytes == 0 && l < L - 1) continue;
            // A last layer with no bytes records 0 passes, which is what the decoder is expected
            // to report.
            cb->layers[l].passes = bytes ? n : 0;
            cb->layers[l].bytes = bytes;
            if (bytes) done += n;
        }
    });
}

struct DecodedBlock {
    int32_t zero;
    std::vector<int32_t> passes, bytes;
    std::vector<std::vector<uint8_t>> data;
};

// Decoder-side records of the same geometry: layers and pass records allocated.
void prepare_decoder_blocks(TestEnv& e, coding_params& p)
{
    // The largest pass count the block's planes allow, plus the unused record 0: 11 bitplanes give
    // 3 * 11 - 2 + 1 = 32 records.
    each_block(p, [&](int, subband_t*, code_block_t* cb) {
        cb->num_passes = 3 * cb->bitplanes - 2 + 1;
        e.run([&] {
            cb->layers = static_cast<cb_layer_t*>(SafeCallocInternal(&e, p.layer_count * sizeof(cb_layer_t)));
            cb->passes = static_cast<pass_record_t*>(SafeCallocInternal(&e, cb->num_passes * sizeof(pass_record_t)));
        });
        // -1 marks a block whose zero bit-planes were never decoded; the round trip expects it on
        // blocks never included.
        cb->zero_bitplanes = -1;
    });
}

// The trees and passes-so-far arrays of every precinct, kept for the whole tile
// (what the decoder's layer information does for LRCP).
struct PrecinctTrees {
    // One inclusion tree and one zero-plane tree per band slot, up to four slots per precinct.
    tag_tree_t* inclusion[4];
    tag_tree_t* zero[4];
    // The allocation returned by packet_header_decoder_create_trees; the cache frees it when
    // destroyed.
    void* block;
    // Passes decoded so far for each block, four slots of max_codeblocks entries.
    std::vector<int32_t> so_far;
};

// Keeps each precinct's tag trees and pass counts alive across layers, since tree state must carry
// from one layer's packet to the next. select must run before each header is decoded to aim the
// decoder at the right set.
struct TreeCache {
    TestEnv& e;
    packet_header_decoder_t* d;
    coding_params& p;
    std::map<std::tuple<int, int, int>, PrecinctTrees> sets;
    TreeCache(TestEnv& env, packet_header_decoder_t* dec, coding_params& params) : e(env), d(dec), p(params) {}
    ~TreeCache()
    {
        for (auto& kv : sets) e.run([&] { packet_header_decoder_free_trees(&e, kv.second.block); });
    }
    void select(int c, int r, int pi)
    {
        auto key = std::make_tuple(c, r, pi);
        // The first visit to a (channel, resolution, precinct) creates its trees; later visits
        // reuse them.
        auto it = sets.find(key);
        if (it == sets.end()) {
            PrecinctTrees t;
            t.block = packet_header_decoder_create_trees(&e, d, &p, c, r, pi, t.inclusion, t.zero);
            // At least one entry per slot even when max_codeblocks is 0.
            t.so_far.assign(4 * std::max(1, d->max_codeblocks), 0);
            it = sets.emplace(key, std::move(t)).first;
        }
        for (int s = 0; s < 4; ++s) {
            d->inclusion[s] = it->second.inclusion[s];
            d->zero_planes[s] = it->second.zero[s];
        }
        d->passes_so_far = it->second.so_far.data();
        // Slot s begins at s * max_codeblocks: with 6 blocks the slots begin at 0, 6, 12 and 18.
        for (int s = 0; s < 4; ++s) d->passes_at[s] = s * std::max(1, d->max_codeblocks);
    }
};

// Packets of a whole-tile table in LRCP order, headers and bodies back to back.
std::vector<uint8_t> lrcp_stream(coding_params& p, packet_table_t t)
{
    std::vector<uint8_t> out;
    int max_res = 0;
    // Resolutions run up to the largest level count over all channels.
    for (int c = 0; c < p.channel_count; ++c) max_res = std::max<int>(max_res, p.channels[c].levels);
    for (int l = 0; l < p.layer_count; ++l)
        for (int r = 0; r <= max_res; ++r)
            for (int c = 0; c < p.channel_count; ++c) {
                // A channel with fewer levels has no packets at the higher resolutions.
                if (r > p.channels[c].levels) continue;
                for (int pi = 0; pi < resolution_precincts(&p.channels[c], r); ++pi) {
                    // Whole-tile tables are indexed [channel][resolution][precinct][layer].
                    packet_record_t& rec = t[c][r][pi][l];
                    out.insert(out.end(), rec.header, rec.header + rec.header_length);
                    // The body pieces follow the header directly, as in a stream without markers.
                    for (int k = 0; k < rec.piece_count; ++k)
                        out.insert(out.end(), rec.pieces[k], rec.pieces[k] + rec.piece_lengths[k]);
                }
            }
    return out;
}

void round_trip(int mode, int layers, uint64_t seed)
{
    SCOPED_TRACE("mode " + std::to_string(mode) + " layers " + std::to_string(layers));
    TestEnv e;
    // Both records get the same arguments and options so that their code-block lists line up one
    // for one.
    CodestreamRecord enc(e, 2, 37, 45), dec(e, 2, 37, 45);
    for (CodestreamRecord* r : {&enc, &dec}) {
        r->o.layers = layers;
        r->o.levels = 2;
        r->o.cb_width_exp = r->o.cb_height_exp = 2;
        // Mode 1 sets style[1] and mode 3 sets bypass, matching terminated_pass; mode 2 sets
        // neither.
        r->o.style[1] = mode == 1;
        r->o.bypass = mode == 3;
    }
    precinct_request req{nullptr, -1, -1, 2, 4, 3};
    ASSERT_EQ(0, enc.setup());
    ASSERT_EQ(0, dec.setup());
    for (CodestreamRecord* r : {&enc, &dec})
        ASSERT_EQ(0, e.run([&] {
            // setup already built code-blocks for the default precincts, so blocks and band lists
            // are freed before precincts are reassigned and both are built again.
            cleanup_code_blocks(&e, &r->p);
            for (int c = 0; c < r->p.channel_count; ++c) free_subband_list(&e, &r->p.channels[c]);
            assign_precincts(&e, 0, &r->p, &req);
            for (int c = 0; c < r->p.channel_count; ++c) {
                r->p.channels[c].subbands = make_subband_list(&e, &r->p, c);
                // The same exponent on every band on both sides.
                for (subband_t* b = r->p.channels[c].subbands->next; b; b = b->next) b->exponent = 9;
            }
            setup_code_blocks(&e, &r->p, 0);
        }));
    // Both sides need the same plane count, since the decoder bounds zero planes and passes by it.
    each_block(enc.p, [](int, subband_t*, code_block_t* cb) { cb->bitplanes = 11; });
    each_block(dec.p, [](int, subband_t*, code_block_t* cb) { cb->bitplanes = 11; });
    std::mt19937 rng(static_cast<uint32_t>(seed));
    fill_encoded_blocks(e, enc.p, mode, rng);
    prepare_decoder_blocks(e, dec.p);

    packet_table_t table = nullptr;
    ASSERT_EQ(0, e.run([&] { table = encode_packet_headers(&e, &enc.p, 0); }));
    std::vector<uint8_t> stream = lrcp_stream(enc.p, table);

    // The layer flow writes the same headers.
    packet_header_encoder_t* pe = nullptr;
    // The layer-by-layer encoder must reproduce the whole-tile table's headers byte for byte, and
    // its piece counts.
    ASSERT_EQ(0, e.run([&] { pe = packet_header_encoder_init(&e, &enc.p, 1); }));
    for (int l = 0; l < layers; ++l) {
        layer_packet_table_t lt = nullptr;
        ASSERT_EQ(0, e.run([&] { lt = packet_header_encoder_encode_headers_for_layer(&e, &enc.p, pe, l, 1); }));
        for (int c = 0; c < 2; ++c)
            for (int r = 0; r <= 2; ++r)
                for (int pi = 0; pi < resolution_precincts(&enc.p.channels[c], r); ++pi) {
                    packet_record_t& a = table[c][r][pi][l];
                    packet_record_t& b = lt[c][r][pi];
                    ASSERT_EQ(std::vector<uint8_t>(a.header, a.header + a.header_length),
                              std::vector<uint8_t>(b.header, b.header + b.header_length))
                        << "c" << c << " r" << r << " p" << pi << " l" << l;
                    ASSERT_EQ(a.piece_count, b.piece_count);
                }
        e.run([&] { free_layer_packet_table(&e, &enc.p, lt); });
    }
    e.run([&] { packet_header_encoder_destroy(&e, &enc.p, pe); });

    // Decode in the same order.
    packet_header_decoder_t* d = nullptr;
    ASSERT_EQ(0, e.run([&] { d = packet_header_decoder_init(&e, &dec.p, layers); }));
    {
        TreeCache trees(e, d, dec.p);
        uint64_t pos = 0;
        const uint8_t* data = stream.data();
        const uint8_t* end = data + stream.size();
        int packets = 0;
        ASSERT_EQ(0, e.run([&] {
            for (int l = 0; l < layers; ++l)
                for (int r = 0; r <= 2; ++r)
                    for (int c = 0; c < 2; ++c)
                        for (int pi = 0; pi < resolution_precincts(&dec.p.channels[c], r); ++pi) {
                            trees.select(c, r, pi);
                            // Header, then body, both advancing pos through the one LRCP stream.
                            packet_header_decoder_decode_header(&e, d, &dec.p, data, end, &pos, l, r, c, pi, 0);
                            packet_header_decoder_decode_data(&e, d, &dec.p, data, end, &pos, l, r, c, pi, 0);
                            ++packets;
                            // A damaged header aborts the run with a non-zero status, which fails
                            // the ASSERT.
                            if (d->damaged) ErrorExit(&e, 777);
                        }
        }));
        // Every byte was consumed, no more and no less.
        EXPECT_EQ(stream.size(), pos);
        // Guards against a geometry that yields almost no packets.
        EXPECT_GT(packets, 20);
    }
    EXPECT_EQ(0, dec.p.decoder_status);
    // Every contribution arrived as it was sent.
    std::vector<code_block_t*> a, b;
    each_block(enc.p, [&](int, subband_t*, code_block_t* cb) { a.push_back(cb); });
    each_block(dec.p, [&](int, subband_t*, code_block_t* cb) { b.push_back(cb); });
    ASSERT_EQ(a.size(), b.size());
    int included = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Blocks left empty by fill_encoded_blocks must never have had zero planes decoded.
        if (!a[i]->layers) {
            EXPECT_EQ(-1, b[i]->zero_bitplanes) << i;
            continue;
        }
        int32_t sent = 0;
        for (int l = 0; l < layers; ++l) {
            const cb_layer_t& x = a[i]->layers[l];
            const cb_layer_t& y = b[i]->layers[l];
            // A layer without bytes is sent as 0 passes, so the decoder must report 0 for it.
            ASSERT_EQ(x.bytes ? x.passes : 0, y.passes) << "block " << i << " layer " << l;
            ASSERT_EQ(x.bytes, y.bytes) << "block " << i << " layer " << l;
            if (x.bytes) {
                ++included;
                // The decoder's layer data must equal the encoder's bytes at the running offset
                // sent.
                EXPECT_EQ(0, std::memcmp(a[i]->data + sent, y.data, x.bytes));
                EXPECT_EQ(a[i]->zero_bitplanes, b[i]->zero_bitplanes);
            }
            sent += x.bytes;
        }
        // With one segment per pass, each pass's own byte count is signalled and must come back.
        if (mode == 1) {  // one segment per pass: the pass records carry each length
            int32_t got = 0;
            for (int l = 0; l < layers; ++l) got += a[i]->layers[l].passes;
            for (int k = 1; k <= got; ++k)
                EXPECT_EQ(a[i]->passes[k].bytes, b[i]->passes[k].bytes) << i << " pass " << k;
        }
    }
    // Ensures that enough contributions were actually compared.
    EXPECT_GT(included, 40);
    e.run([&] {
        free_packet_table(&e, &enc.p, table);
        packet_header_decoder_destroy(&e, &dec.p, d);
    });
}

}  // namespace

TEST(PacketHeadersTest, PassCountCodewords)
{
    TestEnv e;
    auto bits = [&](int n) {
        bit_writer w;
        std::string out;
        e.run([&] {
            initializeBufferWriter(&e, &w, 16);
            write_pass_count(&e, &w, n);
            // Data bits: every bit written but the stuffed 0 after each 0xFF byte.
            int total = w.length * 8 + (7 - w.bit_position);
            for (int i = 0; i < w.length; ++i) total -= w.buffer[i] == 0xFF;
            writeBitStuffedPaddedByte(&e, &w, w.last);
            bit_reader r;
            initializeBufferReader(&r, w.buffer, 0, w.buffer + w.length);
            for (int i = 0; i < total; ++i) out += readBit(&r) ? '1' : '0';
        });
        return out;
    };
    // Worked codewords: 6 is 1111 then 00000 (6 - 6); 36 is 1111 then 11110 (30); 164 is nine ones
    // then 1111111 (127 = 164 - 37).
    EXPECT_EQ("0", bits(1));
    EXPECT_EQ("10", bits(2));
    EXPECT_EQ("1100", bits(3));
    EXPECT_EQ("1110", bits(5));
    EXPECT_EQ("111100000", bits(6));
    EXPECT_EQ("111111110", bits(36));
    EXPECT_EQ("1111111111111111", bits(164));
    // 165 passes have no codeword and raise the internal error.
    EXPECT_EQ(QX_J2K_E_INTERNAL, e.run([&] {
        bit_writer w;
        initializeBufferWriter(&e, &w, 16);
        write_pass_count(&e, &w, 165);
    }));
}

TEST(PacketHeadersTest, BypassSegments)
{
    struct Case {
        int o, n;
        std::vector<int32_t> want;
    } cases[] = {{0, 1, {1}},          {0, 10, {10}},        {0, 13, {10, 2, 1}},
                 {9, 5, {1, 2, 1, 1}}, {11, 3, {1, 1, 1}},   {10, 8, {2, 1, 2, 1, 2}},
                 {12, 1, {1}},         {3, 12, {7, 2, 1, 2}}};
    for (const Case& c : cases) {
        int32_t out[164];
        // Given the first pass index and the pass count, the function returns each segment's pass
        // count. From pass 3, 12 passes split into 3-9 (7), 10-11 (2), 12 (1) and 13-14 (2),
        // matching terminated_pass in mode 3.
        int32_t k = bypass_segments(c.o, c.n, out);
        EXPECT_EQ(c.want, std::vector<int32_t>(out, out + k)) << "o " << c.o << " n " << c.n;
    }
}

TEST(PacketHeadersTest, EmptyPacketIsOneZeroByte)
{
    TestEnv e;
    CodestreamRecord r(e, 1, 16, 16);
    r.o.levels = 0;
    ASSERT_EQ(0, r.setup());
    packet_table_t t = nullptr;
    ASSERT_EQ(0, e.run([&] { t = encode_packet_headers(&e, &r.p, 0); }));
    // With nothing coded the header is one zero byte, the empty-packet bit, and there is no body.
    ASSERT_EQ(1, t[0][0][0][0].header_length);
    EXPECT_EQ(0, t[0][0][0][0].header[0]);
    EXPECT_EQ(0, t[0][0][0][0].piece_count);
    e.run([&] { free_packet_table(&e, &r.p, t); });
}

TEST(PacketHeadersTest, RoundTripEverySegmentMode)
{
    // Every termination mode, with one and several layers and a different seed for each.
    round_trip(2, 1, 1);
    round_trip(2, 4, 2);
    round_trip(1, 3, 3);
    round_trip(3, 3, 4);
    round_trip(3, 6, 5);
}

// A header that ends on 0xFF is followed by a stuffed 0x00 which the decoder takes.
TEST(PacketHeadersTest, TagTreeBitsOfTheLastByteCount)
{
    // One 1 x 2 precinct: the second code-block is included in layer 2 with 0 zero
    // bit-planes; in layers 0 and 1 only tree bits are sent. The data end right
    // after the header, so every tree bit lies in the last byte.
    TestEnv e;
    CodestreamRecord enc(e, 1, 4, 8), dec(e, 1, 4, 8);
    for (CodestreamRecord* r : {&enc, &dec}) {
        r->o.levels = 0;
        r->o.layers = 3;
        r->o.cb_width_exp = 2;
        r->o.cb_height_exp = 2;
    }
    ASSERT_EQ(0, enc.setup());
    ASSERT_EQ(0, dec.setup());
    subband_t* ll = enc.p.channels[0].subbands->next;
    // The geometry must give exactly two code-blocks in one precinct.
    ASSERT_EQ(2, ll->cb_count);
    for (int k = 0; k < 2; ++k) {
        code_block_t* cb = &ll->code_blocks[k];
        cb->bitplanes = 5;
        dec.p.channels[0].subbands->next->code_blocks[k].bitplanes = 5;
        // Block 0 has all five planes zero and is never included; block 1 has three zero planes.
        cb->zero_bitplanes = k == 0 ? 5 : 3;
    }
    code_block_t* cb = &ll->code_blocks[1];
    // Five records; only pass 1 carries bytes, and layers 0 and 1 stay zero from calloc.
    cb->num_passes = 5;
    uint8_t body[3] = {1, 2, 3};
    ASSERT_EQ(0, e.run([&] {
        cb->passes = static_cast<pass_record_t*>(SafeCallocInternal(&e, 5 * sizeof(pass_record_t)));
        cb->layers = static_cast<cb_layer_t*>(SafeCallocInternal(&e, 3 * sizeof(cb_layer_t)));
    }));
    // The block's data points at a local array and is cleared again before the tables are freed.
    cb->data = body;
    cb->passes[1].bytes = 3;
    cb->passes[1].terminated = 1;
    cb->layers[2].passes = 1;
    cb->layers[2].bytes = 3;
    packet_table_t t = nullptr;
    ASSERT_EQ(0, e.run([&] { t = encode_packet_headers(&e, &enc.p, 0); }));
    prepare_decoder_blocks(e, dec.p);
    packet_header_decoder_t* d = nullptr;
    ASSERT_EQ(0, e.run([&] { d = packet_header_decoder_init(&e, &dec.p, 3); }));
    TreeCache trees(e, d, dec.p);
    for (int l = 0; l < 3; ++l) {
        packet_record_t& rec = t[0][0][0][l];
        // Only the header: the bit reader meets the end of the data in its last byte.
        std::vector<uint8_t> bytes(rec.header, rec.header + rec.header_length);
        for (int k = 0; k < rec.piece_count; ++k)
            bytes.insert(bytes.end(), rec.pieces[k], rec.pieces[k] + rec.piece_lengths[k]);
        uint64_t pos = 0;
        ASSERT_EQ(0, e.run([&] {
            trees.select(0, 0, 0);
            // The data end given is the header's end, so any tree bits in its last byte are read
            // right at the end.
            packet_header_decoder_decode_header(&e, d, &dec.p, bytes.data(), bytes.data() + rec.header_length, &pos, l,
                                                0, 0, 0, 0);
        }));
        // The header must be consumed exactly, a stuffed 0x00 after a final 0xFF included.
        EXPECT_EQ(static_cast<uint64_t>(rec.header_length), pos) << "layer " << l;
        // Band slot 0, block 1 is included only in layer 2.
        EXPECT_EQ(l == 2 ? 1 : 0, d->included[0][1]) << "layer " << l;
        EXPECT_EQ(0, dec.p.decoder_status) << "layer " << l;
    }
    // The zero-plane count decoded over the three layers' tree bits.
    EXPECT_EQ(3, dec.p.channels[0].subbands->next->code_blocks[1].zero_bitplanes);
    cb->data = nullptr;
    e.run([&] {
        free_packet_table(&e, &enc.p, t);
        packet_header_decoder_destroy(&e, &dec.p, d);
    });
}

TEST(PacketHeadersTest, DamagedAndCutHeaders)
{
    // One code-block of 2 magnitude bit-planes (at most 4 passes).
    TestEnv e;
    for (int strict : {0, 1}) {
        SCOPED_TRACE(strict ? "strict" : "lenient");
        CodestreamRecord dec(e, 1, 4, 4);
        dec.o.levels = 0;
        ASSERT_EQ(0, dec.setup());
        dec.p.error_handling = strict;
        dec.p.channels[0].subbands->next->code_blocks[0].bitplanes = 2;
        prepare_decoder_blocks(e, dec.p);
        packet_header_decoder_t* d = nullptr;
        ASSERT_EQ(0, e.run([&] { d = packet_header_decoder_init(&e, &dec.p, 1); }));
        {
            // Included (tree 1), zero planes 0 (tree 1), 6 passes (1111 00000): more
            // than 3 x 2 - 2, read as OpenJPEG reads them (the block decoder leaves
            // out the passes past its bit-planes), strict or not.
            TreeCache trees(e, d, dec.p);
            // 0xFE 0x00 reads 1 (not empty), 1 (included), 1 (zero planes 0), 1111 00000 (6
            // passes), then Lblock 0 and a 5-bit length of 0.
            std::vector<uint8_t> many = {0xFE, 0x00, 0x00, 0x00};
            uint64_t pos = 0;
            ASSERT_EQ(0, e.run([&] {
                trees.select(0, 0, 0);
                packet_header_decoder_decode_header(&e, d, &dec.p, many.data(), many.data() + many.size(), &pos, 0, 0,
                                                    0, 0, 0);
            }));
            EXPECT_EQ(0, d->damaged);
            EXPECT_EQ(0, dec.p.decoder_status);
            EXPECT_EQ(1, d->included[0][0]);
            // Six passes are accepted although two planes allow only 3 * 2 - 2 = 4.
            EXPECT_EQ(6, d->new_passes[0][0]);
        }
        e.run([&] { packet_header_decoder_destroy(&e, &dec.p, d); });
        d = nullptr;
        // Clears the block's decoded zero planes so that a new decoder starts from an unseen
        // block.
        dec.p.channels[0].subbands->next->code_blocks[0].zero_bitplanes = -1;
        ASSERT_EQ(0, e.run([&] { d = packet_header_decoder_init(&e, &dec.p, 1); }));
        {
            TreeCache trees(e, d, dec.p);
            // Included (tree 1), zero planes 3 (tree 0001): more than the block's 2.
            std::vector<uint8_t> bad = {0xC4, 0x00, 0x00, 0x00};
            uint64_t pos = 0;
            int status = e.run([&] {
                trees.select(0, 0, 0);
                packet_header_decoder_decode_header(&e, d, &dec.p, bad.data(), bad.data() + bad.size(), &pos, 0, 0, 0,
                                                    0, 0);
            });
            if (strict) {
                EXPECT_EQ(QX_J2K_E_BAD_CODESTREAM, status);
            } else {
                EXPECT_EQ(0, status);
                EXPECT_EQ(1, d->damaged);
                // Lenient decoding marks the header damaged, sets status 2 and leaves the block
                // out.
                EXPECT_EQ(2, dec.p.decoder_status);
                EXPECT_EQ(0, d->included[0][0]);
            }
        }
        e.run([&] { packet_header_decoder_destroy(&e, &dec.p, d); });
    }
    // A body that runs past the end: lenient keeps what is there and reports 1.
    for (int strict : {0, 1}) {
        CodestreamRecord dec(e, 1, 4, 4);
        dec.o.levels = 0;
        ASSERT_EQ(0, dec.setup());
        dec.p.error_handling = strict;
        dec.p.channels[0].subbands->next->code_blocks[0].bitplanes = 2;
        prepare_decoder_blocks(e, dec.p);
        packet_header_decoder_t* d = nullptr;
        ASSERT_EQ(0, e.run([&] { d = packet_header_decoder_init(&e, &dec.p, 1); }));
        {
            TreeCache trees(e, d, dec.p);
            // Not empty, included, zero planes 0, 1 pass, Lblock + 0, length 5 in 3 bits:
            // 1 1 1 0 0 101, then two body bytes of five.
            std::vector<uint8_t> cut = {0xE5, 0xAA, 0xBB};
            uint64_t pos = 0;
            int status = e.run([&] {
                trees.select(0, 0, 0);
                packet_header_decoder_decode_header(&e, d, &dec.p, cut.data(), cut.data() + cut.size(), &pos, 0, 0, 0,
                                                    0, 0);
                packet_header_decoder_decode_data(&e, d, &dec.p, cut.data(), cut.data() + cut.size(), &pos, 0, 0, 0, 0,
                                                  0);
            });
            cb_layer_t& cl = dec.p.channels[0].subbands->next->code_blocks[0].layers[0];
            if (strict) {
                // Strict handling fails with READ_PAST_END.
                EXPECT_EQ(QX_J2K_E_READ_PAST_END, status);
            } else {
                EXPECT_EQ(0, status);
                EXPECT_EQ(1, dec.p.decoder_status);
                EXPECT_EQ(2, cl.bytes);
                EXPECT_EQ(1, cl.truncated);
                // Lenient handling keeps the two bytes that exist, flags the layer truncated and
                // stops pos at the data's end.
                EXPECT_EQ(3u, pos);
            }
        }
        e.run([&] { packet_header_decoder_destroy(&e, &dec.p, d); });
    }
}

// ---- OpenJPEG as the independent encoder and decoder ----

namespace {

std::string temp_base(const std::string& tag)
{
    // The process id separates the files of test processes that run at the same time.
    return testing::TempDir() + "j2k_ph_" + tag + "_" + std::to_string(getpid());
}

// A PGM (one channel) or PPM (three) with edges, texture and noise.
std::vector<uint8_t> test_image(int w, int h, int channels)
{
    // P5 for one channel and P6 for three, then the size and maxval 255.
    std::string head =
        std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> b(head.begin(), head.end());
    // The fixed seed makes the image, and so the codestream, reproducible.
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // A diagonal ramp shifted by 60 per channel, inverted on alternate 8 x 8 squares
                // in a checkerboard.
                int v = (x * 4 + y * 2 + c * 60) % 256;
                if ((x / 8 + y / 8) % 2) v = 255 - v;
                // Noise in -12 … 11, then clamping to 0 … 255.
                v += static_cast<int>(rng() % 24) - 12;
                b.push_back(static_cast<uint8_t>(std::min(255, std::max(0, v))));
            }
    return b;
}

// Decodes every packet header of a one-tile LRCP codestream written with SOP and
// EPH markers: each packet must begin at an SOP and its header and body must end
// where the next SOP (or the end of the tile) begins.
void decode_opj_packets(const std::vector<uint8_t>& cs, int* packets_out)
{
    TestEnv e;
    coding_params p{};
    packet_header_decoder_t* d = nullptr;
    int packets = 0;
    int status = e.run([&] {
        bytestream s;
        bytestream_open_for_read(&s, cs.data(), cs.size());
        // Status 100: the stream does not begin with SOC.
        if (read_word(&s) != J2K_SOC) ErrorExit(&e, 100);
        uint16_t m;
        // Reads main-header markers up to the first SOT and skips any other marker segments.
        while ((m = read_word(&s)) != J2K_SOT) {
            switch (m) {
            case J2K_SIZ: read_SIZ_marker(&e, &p, &s, 0); break;
            case J2K_COD:
            case J2K_COC: read_COx_marker(&e, &p, &s, m, -1); break;
            case J2K_QCD:
            case J2K_QCC: read_QCD_marker(&e, &p, &s, m, -1); break;
            case J2K_TLM: read_TLM_marker(&e, &p, &s); break;
            case J2K_COM: read_COM_marker(&e, &p, &s, 1, 0, 0); break;
            default: skip_unknown_marker_segment(&e, &s);
            }
        }
        // Psot counts from the SOT marker itself, two bytes before the current position.
        uint64_t sot = stream_position(&s) - 2;
        read_word(&s);  // Lsot
        read_word(&s);  // Isot
        uint32_t psot = read_dword(&s);
        // Skips the tile-part index and count bytes.
        read_word(&s);
        while ((m = read_word(&s)) != J2K_SOD) skip_unknown_marker_segment(&e, &s);
        // Psot 0 means the tile runs to the EOC marker in the last two bytes.
        const uint64_t start = stream_position(&s), end = psot ? sot + psot : cs.size() - 2;
        coding_style_entry* cod = select_marker_entry(p.coding_styles, 0, -1);
        // Single-tile geometry: the tile is the image area past its offset.
        p.layer_count = cod->layers;
        p.tile_x_origin = p.image_x_offset;
        p.tile_y_origin = p.image_y_offset;
        p.cur_tile_width = p.image_width - p.image_x_offset;
        p.cur_tile_height = p.image_height - p.image_y_offset;
        int max_levels = 0;
        for (int c = 0; c < p.channel_count; ++c) {
            channel_params& ch = p.channels[c];
            coding_style_entry* cs_e = select_marker_entry(p.coding_styles, 0, c);
            ch.levels = cs_e->levels;
            max_levels = std::max<int>(max_levels, ch.levels);
            ch.cb_width_exp = cs_e->xcb;
            ch.cb_height_exp = cs_e->ycb;
            ch.filter = cs_e->transform;
            ch.terminate_each_pass = cs_e->terminate_each_pass;
            ch.bypass = cs_e->bypass;
            ch.precinct_x_exp = static_cast<uint8_t*>(SafeMallocInternal(&e, ch.levels + 1u));
            ch.precinct_y_exp = static_cast<uint8_t*>(SafeMallocInternal(&e, ch.levels + 1u));
            std::memcpy(ch.precinct_x_exp, cs_e->precinct_widths, ch.levels + 1u);
            std::memcpy(ch.precinct_y_exp, cs_e->precinct_heights, ch.levels + 1u);
            // A component's extent is ceil(width / subsampling) - ceil(offset / subsampling); with
            // subsampling 1 and offset 0 a width of 61 stays 61.
            ch.tile_width = (p.image_width + ch.x_subsampling - 1) / ch.x_subsampling -
                            (p.image_x_offset + ch.x_subsampling - 1) / ch.x_subsampling;
            ch.tile_height = (p.image_height + ch.y_subsampling - 1) / ch.y_subsampling -
                             (p.image_y_offset + ch.y_subsampling - 1) / ch.y_subsampling;
            ch.subbands = make_subband_list(&e, &p, c);
            quantization_entry* q = select_marker_entry(p.quantizations, 0, c);
            int k = 0;
            subband_t* b = ch.subbands;
            while (b->next) b = b->next;
            // k counts bands from the tail of the list back to the head. With derived quantisation
            // (style 1) an exponent is exponents[0] - levels plus levels for LL or the band's
            // level otherwise, so with 3 levels a level-1 band gets exponents[0] - 2.
            for (; b->type != BAND_HEAD; b = b->prev, ++k)
                b->exponent = q->style == 1 ? q->exponents[0] - ch.levels + (b->type == BAND_LL ? ch.levels : b->level)
                                            : q->exponents[k];
            ch.guard_bits = q->guard_bits;
        }
        setup_code_blocks(&e, &p, 0);
        each_block(p, [&](int c, subband_t* b, code_block_t* cb) {
            // Magnitude bit-planes are the band exponent plus guard bits minus one.
            cb->bitplanes = b->exponent + p.channels[c].guard_bits - 1;
        });
        prepare_decoder_blocks(e, p);
        // Strict handling turns any fault into a non-zero run status instead of a damaged flag.
        p.error_handling = 1;
        d = packet_header_decoder_init(&e, &p, p.layer_count);
        TreeCache trees(e, d, p);
        const uint8_t* data = cs.data();
        uint64_t pos = start;
        for (int l = 0; l < p.layer_count; ++l)
            for (int r = 0; r <= max_levels; ++r)
                for (int c = 0; c < p.channel_count; ++c) {
                    if (r > p.channels[c].levels) continue;
                    for (int pi = 0; pi < resolution_precincts(&p.channels[c], r); ++pi) {
                        // Status 101: each packet must begin with a complete 6-byte SOP segment,
                        // which is skipped.
                        if (pos + 6 > end || data[pos] != 0xFF || data[pos + 1] != 0x91) ErrorExit(&e, 101);
                        pos += 6;
                        trees.select(c, r, pi);
                        // The header call gets 1 as its last argument for these SOP/EPH packets,
                        // where the other tests pass 0.
                        packet_header_decoder_decode_header(&e, d, &p, data, data + end, &pos, l, r, c, pi, 1);
                        packet_header_decoder_decode_data(&e, d, &p, data, data + end, &pos, l, r, c, pi, 0);
                        ++packets;
                    }
                }
        // Status 102: the packets must end exactly at the tile's end.
        if (pos != end) ErrorExit(&e, 102);
    });
    EXPECT_EQ(0, status) << "packet " << packets;
    EXPECT_EQ(0, p.decoder_status);
    e.run([&] {
        packet_header_decoder_destroy(&e, &p, d);
        params_destroy(&e, &p);
    });
    *packets_out = packets;
}

}  // namespace

TEST(PacketHeadersTest, DecodesOpenJpegPackets)
{
    if (!have_tool("opj_compress")) GTEST_SKIP() << "opj_compress (libopenjp2-tools) is not installed";
    struct Case {
        int channels;
        std::string options;
    } cases[] = {
        {1, "-r 20,5,1 -n 4 -b 16,16 -c [32,32],[16,16]"},
        {1, "-I -r 30,8 -n 3 -b 8,8 -M 1"},
        {1, "-n 2 -b 8,8 -M 4 -r 10,1"},
        {1, "-n 3 -b 8,16 -M 5 -r 12,4,1"},
        {3, "-r 40,10,2 -M 38 -n 3 -c [16,16]"},
        {3, "-I -r 25,6 -M 27 -b 32,8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string base = temp_base("opj");
        std::string in = base + (c.channels == 1 ? ".pgm" : ".ppm");
        // An odd size, 61 x 47, so that tiles, precincts and blocks have partial edges.
        write_file(in, test_image(61, 47, c.channels));
        std::string cmd =
            "opj_compress -i " + in + " -o " + base + ".j2k -SOP -EPH -p LRCP " + c.options + " >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        int packets = 0;
        decode_opj_packets(read_file(base + ".j2k"), &packets);
        // Each case must yield at least four packets.
        EXPECT_GE(packets, 4);
        std::remove(in.c_str());
        std::remove((base + ".j2k").c_str());
    }
}

namespace {

// Codeword of a single-sample code-block (as in the OpenJPEG interop test): its
// most significant bit in significance context 0, the sign in context 9, every
// lower bit as a refinement; with bypass, passes from 10 on are raw and every
// segment is terminated. Returns the bytes and the segments (bytes, passes).
std::vector<uint8_t> single_sample_codeword(int32_t value, bool bypass, std::vector<std::pair<int32_t, int>>* segments,
                                            int* planes_out)
{
    uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
    // planes is the count of magnitude bit-planes to code; passes follow as 3 * planes - 2.
    int planes = log2ceil(magnitude);
    *planes_out = planes;
    std::vector<uint8_t> buf(256);
    mq_encoder_t e;
    mq_encoder_init(&e, buf.data() + 1);
    int32_t done = 0;
    int in_segment = 0;
    auto close = [&](int32_t end) {
        segments->push_back({end - done, in_segment});
        done = end;
        in_segment = 0;
    };
    // The most significant bit is coded in context 0, the sign in context 9.
    mq_encode(&e, 0, 1);
    mq_encode(&e, 9, value < 0);
    ++in_segment;
    int pass = 1;
    // Each lower plane advances the pass index by 3: significance, refinement, cleanup.
    for (int p = planes - 2; p >= 0; --p, pass += 3) {
        int bit = (magnitude >> p) & 1;
        // From pass 10 with bypass, significance and refinement form a terminated raw segment
        // holding one bit, and the cleanup is an empty MQ segment terminated on its own.
        if (bypass && pass >= 10) {
            mq_raw_begin_after_mq(&e);
            mq_raw_put(&e, bit);
            in_segment += 2;
            mq_raw_terminate(&e);
            // A raw segment's end is the reported length itself, while an MQ segment's end adds
            // the one byte still held.
            close(getRealCompressedBufferLength(&e));
            mq_restart_after_raw(&e);
            ++in_segment;
            mq_terminate(&e);
            if (p > 0) {
                close(getRealCompressedBufferLength(&e) + 1);
                mq_restart(&e);
            }
            continue;
        }
        mq_encode(&e, p == planes - 2 ? 14 : 16, bit);
        in_segment += 3;
        // The MQ segment closes at cleanup pass 9, just before the first raw pass.
        if (bypass && pass + 2 == 9 && p > 0) {
            mq_terminate(&e);
            close(getRealCompressedBufferLength(&e) + 1);
            mq_restart(&e);
        }
    }
    // When the loop ended on a raw plane (final pass above 10), the last cleanup segment is
    // already terminated.
    if (!(bypass && pass > 10)) mq_terminate(&e);
    mq_store_pending(&e);
    close(getRealCompressedBufferLength(&e));
    return std::vector<uint8_t>(e.start, e.start + getRealCompressedBufferLength(&e));
}

// One 16-bit channel of 8 x 8 single-sample tiles, 3 layers, written with our
// marker segments and packet headers.
std::vector<uint8_t> single_sample_codestream(TestEnv& e, const std::vector<uint16_t>& samples, bool bypass,
                                              bool markers)
{
    constexpr int kLayers = 3;
    bytestream s;
    bytestream_init(&e, &s);
    for (size_t t = 0; t < samples.size(); ++t) {
        // A new record per tile, each with 1 x 1 tiles, set up for tile t.
        CodestreamRecord r(e, 1, 8, 8, 16);
        r.o.tile_width = r.o.tile_height = 1;
        r.o.levels = 0;
        r.o.layers = kLayers;
        r.o.filter = 1;
        r.o.quant_style = 0;
        r.o.bypass = bypass;
        r.o.sop = r.o.eph = markers;
        EXPECT_EQ(0, r.setup(static_cast<int32_t>(t)));
        subband_t* ll = r.p.channels[0].subbands->next;
        ll->exponent = 16;
        code_block_t* cb = &ll->code_blocks[0];
        int32_t value = int32_t(samples[t]) - 32768;
        std::vector<std::pair<int32_t, int>> segments;
        int planes = 0;
        std::vector<uint8_t> code = single_sample_codeword(value, bypass, &segments, &planes);
        // With exponent 16, the block has 17 planes, of which all but the coded planes are zero.
        cb->bitplanes = 17;
        cb->zero_bitplanes = 17 - planes;
        int passes = 3 * planes - 2;
        cb->num_passes = passes + 1;
        EXPECT_EQ(0, e.run([&] {
            cb->passes = static_cast<pass_record_t*>(SafeCallocInternal(&e, (passes + 1) * sizeof(pass_record_t)));
            cb->layers = static_cast<cb_layer_t*>(SafeCallocInternal(&e, kLayers * sizeof(cb_layer_t)));
            cb->data = static_cast<uint8_t*>(SafeMallocInternal(&e, code.size()));
        }));
        std::memcpy(cb->data, code.data(), code.size());
        // Pass records: each segment's bytes on its last pass; a single MQ segment
        // gives one byte each to passes 1 and 4 so that the layers can split it.
        int k = 0;
        // k sums the segments' pass counts, so each segment's bytes land on its last pass record.
        for (auto& sg : segments) {
            k += sg.second;
            cb->passes[k].bytes = sg.first;
            cb->passes[k].terminated = 1;
        }
        // A single MQ segment of at least 7 passes and 3 bytes lends one byte each to passes 1 and
        // 4 and takes 2 from its last pass, keeping the total, so that the layers can split it.
        if (segments.size() == 1 && passes >= 7 && code.size() >= 3) {
            cb->passes[1].bytes = 1;
            cb->passes[4].bytes = 1;
            cb->passes[passes].bytes -= 2;
            cb->passes[1].terminated = cb->passes[4].terminated = 0;
        }
        // Layers: up to record 1, up to the middle, the rest (empty layers add nothing).
        int bounds[kLayers] = {1, std::max(1, passes / 2), passes};
        int from = 0;
        for (int l = 0; l < kLayers; ++l) {
            int32_t bytes = 0;
            for (int j = from + 1; j <= bounds[l]; ++j) bytes += cb->passes[j].bytes;
            // A non-last layer with no bytes is skipped and from does not move, so its passes go
            // to the next layer.
            if (bytes == 0 && l < kLayers - 1) continue;
            cb->layers[l].passes = bounds[l] - from;
            cb->layers[l].bytes = bytes;
            from = bounds[l];
        }
        EXPECT_EQ(0, e.run([&] {
            // The main header is written once, from the first tile's record.
            if (t == 0) {
                uint8_t ssiz = 15;
                push_minimal_QCx_set(&e, &r.p, -1);
                push_minimal_COx_set(&e, &r.p, -1);
                write_main_header(&e, &s, &r.p, &ssiz, nullptr);
            }
            packet_table_t table = encode_packet_headers(&e, &r.p, 0);
            // 12 bytes of SOT segment plus the 2-byte SOD, plus 6 for SOP and 2 for EPH per packet
            // when markers are on.
            int64_t length = 14;
            for (int l = 0; l < kLayers; ++l)
                length += table[0][0][0][l].header_length + packet_body_length(&table[0][0][0][l]) + (markers ? 8 : 0);
            write_SOT_marker(&s, static_cast<uint32_t>(t), static_cast<uint32_t>(length), 0, 1, nullptr);
            bytestream_write_byte(&s, 0xFF);
            bytestream_write_byte(&s, 0x93);
            for (int l = 0; l < kLayers; ++l) {
                packet_record_t& rec = table[0][0][0][l];
                if (markers) {
                    // Lsop is 4 and the packet index is the layer, as each tile holds one packet
                    // per layer.
                    const uint8_t sop[6] = {0xFF, 0x91, 0, 4, 0, static_cast<uint8_t>(l)};
                    bytestream_write_buffer(&s, sop, 6);
                }
                bytestream_write_buffer(&s, rec.header, static_cast<uint32_t>(rec.header_length));
                if (markers) {
                    bytestream_write_byte(&s, 0xFF);
                    bytestream_write_byte(&s, 0x92);
                }
                for (int j = 0; j < rec.piece_count; ++j)
                    bytestream_write_buffer(&s, rec.pieces[j], static_cast<uint32_t>(rec.piece_lengths[j]));
            }
            free_packet_table(&e, &r.p, table);
        }));
    }
    e.run([&] { write_EOC_marker(&s); });
    return take_bytes(e, &s);
}

std::vector<uint16_t> decode_with(const std::string& tool, const std::vector<uint8_t>& cs, const std::string& tag)
{
    std::string base = temp_base(tag);
    write_file(base + ".j2k", cs);
    std::string cmd = tool + " -i " + base + ".j2k -o " + base + ".pgm >/dev/null 2>&1";
    std::vector<uint16_t> out;
    // A failing tool yields an empty vector, so the comparison fails.
    if (std::system(cmd.c_str()) != 0) return out;
    std::vector<uint8_t> b = read_file(base + ".pgm");
    // P5 header: magic, width, height, maxval (comments skipped).
    size_t i = 0;
    int fields = 0;
    // Counts four header tokens (magic, width, height, maxval), skipping # comment lines.
    while (i < b.size() && fields < 4) {
        if (b[i] == '#') {
            while (i < b.size() && b[i] != '\n') ++i;
        } else if (!isspace(b[i])) {
            ++fields;
            while (i < b.size() && !isspace(b[i])) ++i;
        } else {
            ++i;
        }
    }
    // Skips the single whitespace byte that follows maxval.
    ++i;
    // Samples are big-endian 16-bit values.
    for (; i + 1 < b.size(); i += 2) out.push_back(static_cast<uint16_t>((b[i] << 8) | b[i + 1]));
    std::remove((base + ".j2k").c_str());
    std::remove((base + ".pgm").c_str());
    return out;
}

}  // namespace

TEST(PacketHeadersTest, OpenJpegDecodesOurLayeredHeaders)
{
    if (!have_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress (libopenjp2-tools) is not installed";
    std::mt19937 rng(21);
    std::vector<uint16_t> samples(64);
    for (auto& v : samples) {
        // 32768 is excluded because after the level shift it is 0, which has no coded bit.
        do v = static_cast<uint16_t>(rng() >> (rng() % 12));
        while (v == 32768);
    }
    // Fixed extremes: the largest and smallest values and those just beside the midpoint.
    samples[0] = 0xFFFF, samples[1] = 0, samples[2] = 0x8001, samples[3] = 0x7FFF;
    for (bool bypass : {false, true})
        for (bool markers : {false, true}) {
            SCOPED_TRACE(std::string(bypass ? "bypass" : "MQ") + (markers ? " SOP/EPH" : ""));
            TestEnv e;
            std::vector<uint8_t> cs = single_sample_codestream(e, samples, bypass, markers);
            EXPECT_EQ(samples, decode_with("opj_decompress", cs, "ours"));
            // Grok's decoder is used as well only when it is installed.
            if (have_tool("grk_decompress")) { EXPECT_EQ(samples, decode_with("grk_decompress -H 1", cs, "ours_grk")); }
        }
}
