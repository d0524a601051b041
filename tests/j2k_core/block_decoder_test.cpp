// The code-block decoder against blocks coded by the reference encoder of
// ReferenceBlockCoder.h: every code-block style, block shape and band orientation,
// contributions spread over several layers, truncation, damage and reconstruction.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ReferenceBlockCoder.h"
#include "TestEnv.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/CodeBlockDecoder.h"

using namespace qxj2k;

namespace {

struct Styles {
    bool bypass, reset, terminate_each, causal, segmentation;
};

// One code-block of one band, with its channel and parameter records, decoded from
// a reference encoding whose passes are spread over layers.
struct BlockRig {
    TestEnv e;
    coding_params p{};
    channel_params ch{};
    subband_t band{};
    code_block_t cb{};
    std::vector<cb_layer_t> layers;
    std::vector<pass_record_t> records;
    ReferenceBlockCoder ref;
    int zero_planes = 2;

    BlockRig(int w, int h, int32_t type, Styles s, const std::vector<int32_t>& values)
    {
        ref.width = w, ref.height = h, ref.band = type;
        ref.bypass = s.bypass, ref.reset = s.reset, ref.terminate_each = s.terminate_each;
        ref.causal = s.causal, ref.segmentation = s.segmentation;
        ref.coefficients = values;
        ch.filter = 1;
        ch.bypass = s.bypass, ch.reset_contexts = s.reset, ch.terminate_each_pass = s.terminate_each;
        ch.vertically_causal = s.causal, ch.segmentation_symbols = s.segmentation;
        band.type = type;
        band.row_step = band.col_step = 1;
        band.step = 1.0f, band.weight = 1.0f;
        cb.width = w, cb.height = h;
    }
    ~BlockRig()
    {
        e.run([&] { Free2D(&e, ch.matrix); });
    }

    void encode() { ref.encode(); }

    // Gives layer l the passes [bounds[l], bounds[l + 1]) (the last layer takes the
    // rest); a codeword segment cut by a layer boundary has its bytes split too.
    void spread(std::vector<int> bounds)
    {
        bounds.push_back(ref.passes);
        int L = static_cast<int>(bounds.size()) - 1;
        p.layer_count = static_cast<uint16_t>(L);
        layers.assign(L, cb_layer_t{});
        int Mb = ref.planes + zero_planes;
        records.assign(3 * Mb - 2 + 1, pass_record_t{});
        cb.bitplanes = Mb;
        cb.zero_bitplanes = zero_planes;
        cb.num_passes = static_cast<int32_t>(records.size());
        int32_t seg_start_pass = 0, offset = 0;
        size_t si = 0;
        int32_t done_in_seg = 0, bytes_done_in_seg = 0;
        for (int l = 0; l < L; ++l) {
            int a = bounds[l], b = std::max(bounds[l], bounds[l + 1]);
            cb_layer_t& ly = layers[l];
            ly.passes = b - a;
            ly.data = const_cast<uint8_t*>(ref.bytes.data()) + offset;
            int j = 0;
            int k = a;
            while (k < b && si < ref.segments.size()) {
                const auto& g = ref.segments[si];
                int take = std::min(b - k, g.passes - done_in_seg);
                int32_t part =
                    done_in_seg + take == g.passes
                        ? g.bytes - bytes_done_in_seg
                        : static_cast<int32_t>(int64_t(g.bytes) * (done_in_seg + take) / g.passes) - bytes_done_in_seg;
                pass_record_t& rec = records[a + j + 1];
                rec.bytes = part;
                rec.segment_passes = take;
                ++j;
                ly.bytes += part;
                offset += part;
                bytes_done_in_seg += part;
                done_in_seg += take;
                k += take;
                if (done_in_seg == g.passes) {
                    ++si;
                    seg_start_pass += g.passes;
                    done_in_seg = bytes_done_in_seg = 0;
                }
            }
        }
        cb.layers = layers.data();
        cb.passes = records.data();
    }

    int decode(int error_handling = 0)
    {
        p.error_handling = error_handling;
        return e.run([&] {
            if (!ch.matrix) ch.matrix = Alloc2DInternal(&e, cb.height, cb.width, 4, 1);
            decode_job_t job{&e, &p, &ch, &band, &cb, 0, 0, 0, nullptr, 0, nullptr, nullptr};
            decode_codeblock(job);
        });
    }

    int32_t out(int y, int x) const { return reinterpret_cast<int32_t**>(ch.matrix)[y][x]; }
    float outf(int y, int x) const { return reinterpret_cast<float**>(ch.matrix)[y][x]; }
};

std::vector<int32_t> random_values(int n, int bits, std::mt19937& rng, int zero_percent = 40)
{
    std::vector<int32_t> v(n);
    for (auto& x : v) {
        if (static_cast<int>(rng() % 100) < zero_percent) {
            x = 0;
            continue;
        }
        int b = 1 + static_cast<int>(rng() % bits);
        x = static_cast<int32_t>(rng() & ((1u << b) - 1));
        if (rng() & 1) x = -x;
    }
    return v;
}

// Value after the planes from the top down to plane q (q = 0: all): the midpoint of
// the interval that is left, 0 when no known bit is set.
int32_t midpoint(int32_t v, int q)
{
    int32_t m = std::abs(v);
    if ((m >> q) == 0) return 0;
    int32_t r = ((m >> q) << q) + (q > 0 ? 1 << (q - 1) : 0);
    return v < 0 ? -r : r;
}

}  // namespace

// Both forms of the decoder (the portable one and, where the processor has BMI2,
// the other) decode every case exactly.
class BlockDecoderFormTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { set_portable_block_coding(GetParam()); }
    void TearDown() override { set_portable_block_coding(false); }
};

INSTANTIATE_TEST_SUITE_P(Forms, BlockDecoderFormTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Portable" : "Fastest"; });

TEST_P(BlockDecoderFormTest, EveryStyleShapeAndBandDecodesExactly)
{
    std::mt19937 rng(7);
    const int shapes[][2] = {{64, 64}, {32, 8}, {5, 7}, {1, 1}, {4, 1}, {13, 3}, {3, 13}, {16, 5}};
    const int32_t bands[] = {BAND_LL, BAND_HL, BAND_LH, BAND_HH};
    int cases = 0;
    for (int style = 0; style < 32; ++style) {
        Styles s{(style & 1) != 0, (style & 2) != 0, (style & 4) != 0, (style & 8) != 0, (style & 16) != 0};
        for (const auto& shape : shapes) {
            int w = shape[0], h = shape[1];
            int32_t type = bands[cases % 4];
            // Sparse and dense blocks; deep ones reach the raw passes of the bypass style.
            auto values = random_values(w * h, 4 + cases % 13, rng, cases % 3 == 0 ? 85 : 30);
            BlockRig rig(w, h, type, s, values);
            rig.encode();
            if (!rig.ref.planes) continue;
            // One layer, or the passes over three layers with empty layers between.
            std::vector<int> bounds = {0};
            if (cases % 2) bounds = {0, 0, rig.ref.passes / 3, rig.ref.passes / 3, 2 * rig.ref.passes / 3};
            rig.spread(bounds);
            SCOPED_TRACE(testing::Message() << "style " << style << " shape " << w << "x" << h << " band " << type
                                            << " passes " << rig.ref.passes);
            ASSERT_EQ(0, rig.decode());
            EXPECT_EQ(0, rig.p.decoder_status);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) ASSERT_EQ(values[y * w + x], rig.out(y, x)) << y << "," << x;
            ++cases;
        }
    }
    EXPECT_GT(cases, 200);
}

TEST(BlockDecoderTest, MissingPlanesGiveTheMidpoint)
{
    std::mt19937 rng(3);
    for (int style : {0, 1, 4, 5}) {
        Styles s{(style & 1) != 0, false, (style & 4) != 0, false, false};
        auto values = random_values(32 * 32, 14, rng, 20);
        BlockRig full(32, 32, BAND_HL, s, values);
        full.encode();
        // Only the passes up to a cleanup pass are decoded (all bytes present).
        for (int planes_kept = 1; planes_kept < full.ref.planes; planes_kept += 3) {
            BlockRig rig(32, 32, BAND_HL, s, values);
            rig.encode();
            rig.spread({0});
            rig.layers[0].passes = 3 * planes_kept - 2;
            ASSERT_EQ(0, rig.decode());
            int q = rig.ref.planes - planes_kept;
            for (int i = 0; i < 32 * 32; ++i)
                ASSERT_EQ(midpoint(values[i], q), rig.out(i / 32, i % 32)) << "style " << style << " q " << q;
        }
    }
    // The cases of the reversible rule: N = 3 with the last plane missing and the bits
    // 1, 0 decoded give 5; with two planes missing and the bit 1, 6.
    EXPECT_EQ(5, midpoint(4, 1));
    EXPECT_EQ(6, midpoint(4, 2));
}

TEST(BlockDecoderTest, NoDataOrNoPlanesLeavesTheBlockAtZero)
{
    std::mt19937 rng(5);
    auto values = random_values(16, 6, rng, 0);
    {
        BlockRig rig(4, 4, BAND_LL, {}, values);
        rig.encode();
        rig.spread({0});
        rig.cb.zero_bitplanes = -1;  // never included
        ASSERT_EQ(0, rig.decode());
        EXPECT_EQ(rig.cb.bitplanes, rig.cb.zero_bitplanes);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(0, rig.out(i / 4, i % 4));
    }
    {
        BlockRig rig(4, 4, BAND_LL, {}, values);
        rig.encode();
        rig.spread({0});
        rig.layers[0].bytes = 0;  // passes announced, no bytes
        ASSERT_EQ(0, rig.decode());
        for (int i = 0; i < 16; ++i) EXPECT_EQ(0, rig.out(i / 4, i % 4));
    }
    {
        // More passes announced than 3N - 2: the block still decodes exactly.
        BlockRig rig(4, 4, BAND_LL, {}, values);
        rig.encode();
        rig.spread({0});
        rig.layers[0].passes += 7;
        ASSERT_EQ(0, rig.decode());
        for (int i = 0; i < 16; ++i) EXPECT_EQ(values[i], rig.out(i / 4, i % 4));
    }
}

TEST(BlockDecoderTest, WrongSegmentationSymbolTakesThePlaneBack)
{
    std::mt19937 rng(11);
    auto values = random_values(16 * 16, 10, rng, 10);
    for (int strict : {0, 1}) {
        BlockRig rig(16, 16, BAND_LL, {false, false, false, false, true}, values);
        rig.ref.bad_symbol_plane = 4;  // bit-plane 4 of the magnitudes
        rig.encode();
        ASSERT_GT(rig.ref.planes, 6);
        rig.spread({0});
        if (strict) {
            EXPECT_EQ(24, rig.decode(1));
            continue;
        }
        ASSERT_EQ(0, rig.decode());
        EXPECT_EQ(2, rig.p.decoder_status);
        // Plane 4 is taken back and nothing after it is decoded: planes 5 and up stand.
        for (int i = 0; i < 16 * 16; ++i) ASSERT_EQ(midpoint(values[i], 5), rig.out(i / 16, i % 16));
    }
}

TEST(BlockDecoderTest, TruncatedContributionReportsDamage)
{
    std::mt19937 rng(13);
    auto values = random_values(32 * 32, 12, rng, 10);
    BlockRig rig(32, 32, BAND_HH, {}, values);
    rig.encode();
    rig.spread({0});
    rig.layers[0].bytes /= 3;  // the stream ended inside the contribution
    rig.layers[0].truncated = 1;
    ASSERT_EQ(0, rig.decode());
    EXPECT_EQ(1, rig.p.decoder_status);
    // What was decoded is consistent: every decoded value keeps the known top bits.
    int kept = 0;
    for (int i = 0; i < 32 * 32; ++i) {
        int32_t got = rig.out(i / 32, i % 32);
        if (got == 0) continue;
        ++kept;
        EXPECT_EQ(values[i] < 0, got < 0);
    }
    EXPECT_GT(kept, 100);

    BlockRig strict(32, 32, BAND_HH, {}, values);
    strict.encode();
    strict.spread({0});
    strict.layers[0].bytes /= 3;
    strict.layers[0].truncated = 1;
    EXPECT_EQ(24, strict.decode(1));
}

TEST(BlockDecoderTest, ReadingAheadChangesNoDecision)
{
    // A block whose contribution the codestream cut short is read byte by byte
    // (its damage test needs the reader's exact place); any other block is read
    // several bytes ahead. Over bytes full of 0xFF (bit stuffing) with a
    // marker-like pair 0xFF 0x90 in the segment (where both readers stop and feed
    // 1 bits without reaching the terminator), both readers must give the same
    // samples. One MQ segment per block, so that the exact reader never meets a
    // terminator.
    std::mt19937 rng(17);
    const Styles styles[] = {
        {}, {false, true, false, false, false}, {false, false, false, true, false}, {false, true, false, true, false}};
    int nonzero = 0;
    for (const Styles& s : styles)
        for (bool middle : {false, true}) {
            auto values = random_values(32 * 32, 12, rng, 20);
            BlockRig ahead(32, 32, BAND_HH, s, values), exact(32, 32, BAND_HH, s, values);
            ahead.encode();
            exact.encode();
            ASSERT_EQ(1u, ahead.ref.segments.size());
            const size_t n = ahead.ref.bytes.size();
            ASSERT_GT(n, 100u);
            std::vector<uint8_t> junk(n);
            for (size_t i = 0; i < n; ++i)
                junk[i] = (i == 0 || junk[i - 1] != 0xFF) && rng() % 3 == 0 ? 0xFF : static_cast<uint8_t>(rng() % 0x90);
            const size_t k = middle ? n / 2 : n - 2;
            junk[k - 1] = 0x12, junk[k] = 0xFF, junk[k + 1] = 0x90;
            ahead.ref.bytes = junk;
            exact.ref.bytes = junk;
            ahead.spread({0});
            exact.spread({0});
            exact.layers[0].truncated = 1;
            SCOPED_TRACE(testing::Message() << "reset " << s.reset << " causal " << s.causal << " middle " << middle);
            ASSERT_EQ(0, ahead.decode());
            ASSERT_EQ(0, exact.decode());
            EXPECT_EQ(0, ahead.p.decoder_status);
            EXPECT_EQ(0, exact.p.decoder_status);
            for (int i = 0; i < 32 * 32; ++i) {
                ASSERT_EQ(exact.out(i / 32, i % 32), ahead.out(i / 32, i % 32)) << i;
                nonzero += ahead.out(i / 32, i % 32) != 0;
            }
        }
    EXPECT_GT(nonzero, 1000);
}

TEST(BlockDecoderTest, ReconstructionRules)
{
    // Float channel, step 0.5, weight 1, magnitude 3 fully decoded: 0.25 x 7.
    std::vector<int32_t> values = {3, -3, 0, 1};
    for (bool with_table : {false, true}) {
        BlockRig rig(2, 2, BAND_LL, {}, values);
        rig.ch.filter = 0;
        rig.band.step = 0.5f;
        rig.encode();
        rig.spread({0});
        float* table = nullptr;
        int32_t entries = 0;
        rig.e.run([&] {
            rig.band.cb_count = 1;
            rig.band.code_blocks = &rig.cb;
            if (with_table) table = build_dequantisation_table(&rig.e, &rig.band, 0, &entries);
            rig.ch.matrix = Alloc2DInternal(&rig.e, 2, 2, 4, 1);
            decode_job_t job{&rig.e, &rig.p, &rig.ch, &rig.band, &rig.cb, 0, 0, 0, table, entries, nullptr, nullptr};
            decode_codeblock(job);
        });
        EXPECT_EQ(with_table, entries > 0);
        EXPECT_FLOAT_EQ(1.75f, rig.outf(0, 0));
        EXPECT_FLOAT_EQ(-1.75f, rig.outf(0, 1));
        EXPECT_FLOAT_EQ(0.0f, rig.outf(1, 0));
        EXPECT_FLOAT_EQ(0.75f, rig.outf(1, 1));
        if (table) rig.e.run([&] { SafeFreeInternal(&rig.e, table); });
    }
    // ROI shift 3, reversible: background magnitude 7 stays 7, a region sample 40 << 3
    // has its shift removed.
    {
        std::vector<int32_t> roi = {7, 40 << 3, -(40 << 3), 0};
        BlockRig rig(2, 2, BAND_LL, {}, roi);
        rig.ch.roi_shift = 3;
        rig.encode();
        rig.spread({0});
        ASSERT_EQ(0, rig.decode());
        EXPECT_EQ(7, rig.out(0, 0));
        EXPECT_EQ(40, rig.out(0, 1));
        EXPECT_EQ(-40, rig.out(1, 0));
    }
    // A table with ROI shift 3 and a = 6: entries up to 15 are w v, from 16 on w (v >> 3).
    {
        TestEnv e;
        subband_t band{};
        code_block_t cb{};
        cb.bitplanes = 5, cb.zero_bitplanes = 0;
        band.cb_count = 1, band.code_blocks = &cb, band.step = 2.0f, band.weight = 1.0f;
        int32_t entries = 0;
        float* t = nullptr;
        ASSERT_EQ(0, e.run([&] { t = build_dequantisation_table(&e, &band, 3, &entries); }));
        ASSERT_EQ(64, entries);
        EXPECT_FLOAT_EQ(15.0f, t[15]);
        EXPECT_FLOAT_EQ(2.0f, t[16]);
        EXPECT_FLOAT_EQ(7.0f, t[63]);
        e.run([&] { SafeFreeInternal(&e, t); });
    }
}

TEST(BlockDecoderTest, FixedPointDecodesSixteenPlanesAtMost)
{
    // N = 20: with the fixed-point flag bit-planes 17 to 20 from the top are not
    // decoded, so the result equals the float decode of the top 16 planes.
    std::mt19937 rng(17);
    std::vector<int32_t> values = random_values(8 * 8, 20, rng, 0);
    values[0] = (1 << 19) + 12345;
    BlockRig rig(8, 8, BAND_LL, {}, values);
    rig.ch.filter = 0;
    rig.p.fixed_point = 1;
    rig.band.step = 1.0f / 1024, rig.band.weight = 1.0f;
    rig.zero_planes = 0;
    rig.encode();
    ASSERT_EQ(20, rig.ref.planes);
    rig.spread({0});
    ASSERT_EQ(0, rig.e.run([&] {
        rig.ch.matrix = Alloc2DInternal(&rig.e, 8, 8, 2, 1);
        decode_job_t job{&rig.e, &rig.p, &rig.ch, &rig.band, &rig.cb, 0, 0, 0, nullptr, 0, nullptr, nullptr};
        decode_codeblock(job);
    }));
    auto** m = reinterpret_cast<int16_t**>(rig.ch.matrix);
    for (int i = 0; i < 64; ++i) {
        // Known planes: the top 16, so the midpoint at q = 4, as a doubled magnitude
        // times step x weight (a 2^-10 step keeps the product inside 16 bits).
        int32_t mid = midpoint(values[i], 4);
        double expect = mid == 0 ? 0.0 : (2.0 * std::abs(mid)) / 1024.0;
        int32_t got = m[i / 8][i % 8];
        if (values[i] < 0 && mid != 0) got = -got - 1;
        EXPECT_NEAR(expect, got, 1.0) << i;
    }
}

// ---- decoding schedule ----

#include "CoreFixture.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/DecodeSchedule.h"
#include "j2k/core/Transform.h"

namespace {

// A two-channel tile whose every code-block carries a reference encoding.
struct ScheduleRig {
    TestEnv e;
    TileRecord t{e};
    std::vector<ReferenceBlockCoder> coders;
    std::vector<std::vector<cb_layer_t>> layers;
    std::vector<std::vector<int32_t>> values;

    explicit ScheduleRig(uint32_t seed)
    {
        t.set_tile(0, 0, 67, 45);
        channel_params* c = t.add_channels(2);
        std::mt19937 rng(seed);
        for (int ci = 0; ci < 2; ++ci) {
            c[ci].levels = 2;
            c[ci].filter = 1;
            c[ci].cb_width_exp = c[ci].cb_height_exp = 4;
            t.set_precincts(&c[ci], 15, 15);
            t.alloc_matrix(&c[ci], 4);
        }
        t.p.layer_count = 1;
        EXPECT_EQ(0, e.run([&] {
            for (int ci = 0; ci < 2; ++ci) c[ci].subbands = make_subband_list(&e, &t.p, ci);
            setup_code_blocks(&e, &t.p, 0);
        }));
        for (int ci = 0; ci < 2; ++ci)
            for (subband_t* b = c[ci].subbands->next; b; b = b->next)
                for (int32_t k = 0; k < b->cb_count; ++k) {
                    code_block_t* cb = &b->code_blocks[k];
                    ReferenceBlockCoder ref;
                    ref.width = cb->width, ref.height = cb->height, ref.band = b->type;
                    ref.coefficients = random_values(cb->width * cb->height, 9, rng, 30);
                    ref.encode();
                    coders.push_back(ref);
                    values.push_back(ref.coefficients);
                }
        // Attach after all encodings exist (the vector no longer moves).
        size_t i = 0;
        layers.resize(coders.size());
        for (int ci = 0; ci < 2; ++ci)
            for (subband_t* b = c[ci].subbands->next; b; b = b->next)
                for (int32_t k = 0; k < b->cb_count; ++k, ++i) {
                    code_block_t* cb = &b->code_blocks[k];
                    layers[i].assign(1, cb_layer_t{});
                    layers[i][0].bytes = static_cast<int32_t>(coders[i].bytes.size());
                    layers[i][0].passes = coders[i].passes;
                    layers[i][0].data = coders[i].bytes.data();
                    cb->bitplanes = coders[i].planes + 1;
                    cb->zero_bitplanes = coders[i].planes ? 1 : -1;
                    cb->layers = layers[i].data();
                }
    }
    ~ScheduleRig()
    {
        // The layer records belong to the rig, not to the tracked memory.
        for (int ci = 0; ci < t.p.channel_count; ++ci)
            for (subband_t* b = t.p.channels[ci].subbands->next; b; b = b->next)
                for (int32_t k = 0; k < b->cb_count; ++k) b->code_blocks[k].layers = nullptr;
    }
    void clear_matrices()
    {
        for (int ci = 0; ci < 2; ++ci) {
            channel_params& c = t.p.channels[ci];
            size_t w = (c.tile_width + 1) & ~size_t(1);
            for (uint64_t y = 0; y < c.tile_height; ++y) std::memset(c.matrix[y], 0, w * sizeof(int32_t));
        }
    }
    // Every block's area holds its values.
    void check()
    {
        size_t i = 0;
        for (int ci = 0; ci < 2; ++ci) {
            channel_params& c = t.p.channels[ci];
            auto** m = reinterpret_cast<int32_t**>(c.matrix);
            for (subband_t* b = c.subbands->next; b; b = b->next)
                for (int32_t k = 0; k < b->cb_count; ++k, ++i) {
                    const code_block_t& cb = b->code_blocks[k];
                    for (int y = 0; y < cb.height; ++y)
                        for (int x = 0; x < cb.width; ++x)
                            ASSERT_EQ(values[i][y * cb.width + x],
                                      m[b->first_row + b->row_step * (cb.row_offset + y)]
                                       [b->first_col + b->col_step * (cb.column_offset + x)])
                                << "channel " << ci << " band " << b->type << " block " << k;
                }
        }
    }
};

}  // namespace

TEST(DecodeScheduleTest, EveryBlockOnAnyWorkerCount)
{
    ScheduleRig rig(21);
    for (int workers : {0, 1, 2, 8}) {
        SCOPED_TRACE(workers);
        rig.clear_matrices();
        rig.t.p.worker_threads = workers;
        size_t before = j2k_tracked_block_count(&rig.e);
        ASSERT_EQ(0, rig.e.run([&] { decode_codeblocks(&rig.e, &rig.t.p); }));
        EXPECT_EQ(before, j2k_tracked_block_count(&rig.e));
        rig.check();
    }
}

TEST(DecodeScheduleTest, WorkerStatusReachesTheCaller)
{
    ScheduleRig rig(22);
    // A damaged block in strict mode: status 24 on the calling thread, with and
    // without workers, and no working memory left behind.
    code_block_t* victim = &rig.t.p.channels[1].subbands->next->code_blocks[0];
    victim->layers[0].truncated = 1;
    victim->layers[0].bytes /= 2;
    rig.t.p.error_handling = 1;
    for (int workers : {0, 4}) {
        rig.t.p.worker_threads = workers;
        size_t before = j2k_tracked_block_count(&rig.e);
        EXPECT_EQ(24, rig.e.run([&] { decode_codeblocks(&rig.e, &rig.t.p); }));
        EXPECT_EQ(before, j2k_tracked_block_count(&rig.e));
    }
    // Lenient: the tile decodes and the status word says the data ended early.
    rig.t.p.error_handling = 0;
    rig.t.p.worker_threads = 4;
    EXPECT_EQ(0, rig.e.run([&] { decode_codeblocks(&rig.e, &rig.t.p); }));
    EXPECT_EQ(1, rig.t.p.decoder_status);
    // The abort poll stops the decoding with 16.
    static std::atomic<int> polls{0};
    rig.e.alloc.abort_poll = [](void*) { return ++polls > 5 ? 1 : 0; };
    EXPECT_EQ(16, rig.e.run([&] { decode_codeblocks(&rig.e, &rig.t.p); }));
    rig.e.alloc.abort_poll = nullptr;
}
