/*
 * Tests the main-header marker writers and readers. A CodestreamRecord fixture sets up coding
 * parameters, and minimal COx/QCx sets are pushed for the main header (tile -1).
 * `write_main_header` then emits the bytes, and the tests check the marker sequence and individual
 * field bytes at fixed offsets. Most tests also run the bytes back through `Parsed`, which
 * dispatches each segment to its reader into a fresh `coding_params`. Every library call runs
 * inside `TestEnv::run`, whose returned status is what the tests compare against 0 or an error
 * code. `BadSegments` feeds single damaged segments to the readers, each with its own environment.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CodestreamFixture.h"
#include "j2k/core/Arrays.h"

using namespace qxj2k;

namespace {

// Pushes an override entry for (tile, channel) with two word values.
void push_override(TestEnv& e, generic_stack*& list, int32_t tile, int32_t channel, int32_t v0, int32_t v1 = 0)
{
    // A temporary head lets `push_generic_stack` insert into a list the caller holds only as a
    // bare pointer. The entry may land in front of the old first entry (entries are kept by tile,
    // then channel, descending), so the list is read back from `head.next` afterwards rather than
    // kept as it was.
    generic_stack head;
    init_generic_stack(&head);
    head.next = list;
    e.run([&] {
        generic_stack* entry = new_generic_stack_entry(&e, tile, channel);
        entry->value[0] = v0;
        entry->value[1] = v1;
        push_generic_stack(&head, entry);
    });
    list = head.next;
}

// Writes the main header for the record's channels and returns its bytes. Each channel's Ssiz
// comes from its first depth. The registration pairs (c, 2c) go to CRG only when `crg` is set; for
// channel 1 the pair (1, 2) reads back as `registration_x` 1 and `registration_y` 2.
std::vector<uint8_t> main_header(CodestreamRecord& r, bool crg = false)
{
    TestEnv& e = r.e;
    bytestream s;
    std::vector<uint8_t> ssiz(r.p.channel_count);
    std::vector<uint16_t> reg(2 * r.p.channel_count);
    for (int c = 0; c < r.p.channel_count; ++c) {
        ssiz[c] = ssiz_of(r.p.channels[c].first_depth);
        reg[2 * c] = static_cast<uint16_t>(c), reg[2 * c + 1] = static_cast<uint16_t>(2 * c);
    }
    EXPECT_EQ(0, e.run([&] {
        // The QCx and COx sets for tile -1 must be pushed before `write_main_header`, which reads
        // them from `r.p` to decide between COD/QCD and per-channel COC/QCC.
        bytestream_init(&e, &s);
        push_minimal_QCx_set(&e, &r.p, -1);
        push_minimal_COx_set(&e, &r.p, -1);
        write_main_header(&e, &s, &r.p, ssiz.data(), crg ? reg.data() : nullptr);
    }));
    return take_bytes(e, &s);
}

std::vector<uint16_t> codes(const std::vector<uint8_t>& b)
{
    // Marker codes in the order `list_markers` finds them, so a test can compare the whole
    // sequence at once.
    std::vector<uint16_t> out;
    for (const MarkerAt& m : list_markers(b)) out.push_back(m.code);
    return out;
}

// Big-endian 16-bit value at byte `i`, matching the codestream's word order.
uint16_t word_at(const std::vector<uint8_t>& b, size_t i) { return static_cast<uint16_t>((b[i] << 8) | b[i + 1]); }

// Parses a main header with the readers into a fresh record.
struct Parsed {
    TestEnv& e;
    coding_params p{};
    explicit Parsed(TestEnv& env) : e(env) {}
    // Frees whatever the readers allocated into `p`; `params_destroy` runs inside `run` so an
    // error in it is reported as a status.
    ~Parsed()
    {
        e.run([&] { params_destroy(&e, &p); });
    }
    // Reads segments from just after SOC until SOT or until fewer than two bytes remain. Tile-part
    // data is therefore never reached, and a header without SOT simply ends the loop.
    int parse(const std::vector<uint8_t>& b)
    {
        return e.run([&] {
            bytestream s;
            bytestream_open_for_read(&s, b.data(), b.size());
            // Anything not starting with SOC is rejected before any segment is read.
            if (read_word(&s) != J2K_SOC) ErrorExit(&e, QX_J2K_E_BAD_CODESTREAM);
            while (stream_left(&s) >= 2) {
                uint16_t m = read_word(&s);
                switch (m) {
                case J2K_SIZ: read_SIZ_marker(&e, &p, &s, 0); break;
                case J2K_COD:
                // COD and COC share one reader; the marker code tells it whether a component index
                // follows. The -1 is the same main-header tile value the writers were given.
                case J2K_COC: read_COx_marker(&e, &p, &s, m, -1); break;
                case J2K_QCD:
                case J2K_QCC: read_QCD_marker(&e, &p, &s, m, -1); break;
                case J2K_RGN: read_RGN_marker(&e, &p, &s, -1); break;
                case J2K_POC: read_POC_marker(&e, &p, &s, -1); break;
                case J2K_TLM: read_TLM_marker(&e, &p, &s); break;
                case J2K_CRG: read_CRG_marker(&e, &p, &s); break;
                case J2K_COM: read_COM_marker(&e, &p, &s, 1, 0, 0); break;
                case J2K_MCC: read_MCC_marker(&e, &p, &s); break;
                case J2K_CBD: read_CBD_marker(&e, &p, &s); break;
                case J2K_PPM: read_PPM_marker(&e, &p, &s, m); break;
                case J2K_PLM:
                case J2K_PLT: read_PLM_marker(&e, &p, &s, m); break;
                // Returning here ends the `run` lambda, so `parse` reports status 0 at the first
                // tile-part.
                case J2K_SOT: return;
                default:
                    // A code whose high byte is not 0xFF is not a marker at all and counts as
                    // damage; other unknown markers are skipped by their length field.
                    if ((m >> 8) != 0xFF) ErrorExit(&e, QX_J2K_E_BAD_CODESTREAM);
                    skip_unknown_marker_segment(&e, &s);
                }
            }
        });
    }
};

}  // namespace

TEST(MarkersTest, RsizHasOneEncoding)
{
    // Each capability 0 to 2, with and without the multi-component flag, must survive
    // `rsiz_from_capabilities` and back. With the flag set, the capability reads back as 0.
    for (int cap = 0; cap <= 2; ++cap)
        for (bool mct : {false, true}) {
            uint16_t rsiz = rsiz_from_capabilities(cap, mct);
            int back = -1;
            bool back_mct = !mct;
            ASSERT_TRUE(rsiz_capabilities(rsiz, &back, &back_mct)) << rsiz;
            EXPECT_EQ(mct, back_mct);
            EXPECT_EQ(mct ? 0 : cap, back);
        }
    int cap;
    bool mct;
    // Profiles that only restrict a plain codestream decode as capability 0:
    // digital cinema 2K and 4K, long-term storage, broadcast, IMF.
    for (uint16_t rsiz : {3, 4, 7, 0x0101, 0x0400}) {
        cap = -1;
        mct = true;
        ASSERT_TRUE(rsiz_capabilities(rsiz, &cap, &mct)) << rsiz;
        EXPECT_EQ(0, cap);
        EXPECT_FALSE(mct);
    }
    // Rsiz values outside the accepted set make `rsiz_capabilities` return false.
    EXPECT_FALSE(rsiz_capabilities(0x8101, &cap, &mct));
    EXPECT_FALSE(rsiz_capabilities(0x8000, &cap, &mct));
    EXPECT_FALSE(rsiz_capabilities(0x4000, &cap, &mct));
}

TEST(MarkersTest, EqualChannelsShareOneCodAndQcd)
{
    TestEnv e;
    // Three channels, 64 high and 80 wide (arguments are channels, height, width).
    CodestreamRecord r(e, 3, 64, 80);
    ASSERT_EQ(0, r.setup());
    std::vector<uint8_t> b = main_header(r);
    EXPECT_EQ((std::vector<uint16_t>{J2K_SOC, J2K_SIZ, J2K_COD, J2K_QCD}), codes(b));
    // SIZ: Lsiz 38 + 3C, Rsiz 0, sizes, one Ssiz triple per channel.
    EXPECT_EQ(47, word_at(b, 4));
    // Offsets: 0 SOC, 2 SIZ code, 4 Lsiz, 6 Rsiz, 8 Xsiz. Csiz sits at 40 after the eight 32-bit
    // size fields, and Ssiz at 42 holds depth minus one (7 for 8 bits).
    EXPECT_EQ(0, word_at(b, 6));
    EXPECT_EQ(80u, (uint32_t(word_at(b, 8)) << 16) | word_at(b, 10));
    EXPECT_EQ(3, word_at(b, 40));
    EXPECT_EQ(7, b[42]);
    // COD: no user precincts, LRCP, 1 layer, colour transform, 3 levels, 64x64, 9/7.
    size_t cod = list_markers(b)[2].position;
    // Lcod 12 covers Lcod itself, Scod, four SGcod bytes and five SPcod bytes; the whole segment
    // with its code is 14, as `length_COx_markers` reports.
    EXPECT_EQ(12, word_at(b, cod + 2));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 1, 3, 4, 4, 0, 0}),
              std::vector<uint8_t>(b.begin() + cod + 4, b.begin() + cod + 14));
    EXPECT_EQ(14u, length_COx_markers(r.p.coding_styles, 3, -1));
    // QCD: 2 guard bits, expounded, 3 x 3 + 1 values.
    size_t qcd = list_markers(b)[3].position;
    // Three levels give 3 x 3 + 1 = 10 subbands, each with a two-byte expounded value, so Lqcd = 3
    // + 20 = 23.
    EXPECT_EQ(3 + 2 * 10, word_at(b, qcd + 2));
    // Sqcd holds the guard bits in its top three bits (2 << 5 = 64) plus style 2 for expounded.
    EXPECT_EQ(2 * 32 + 2, b[qcd + 4]);
    // 5 counts the code, Lqcd and Sqcd; the 20 are the ten step values.
    EXPECT_EQ(5u + 20, length_quantization_headers(r.p.quantizations, 3, -1));
    // The header holds exactly SOC (2), SIZ (2 + 47), one COD and one QCD, with nothing else
    // between them.
    EXPECT_EQ(b.size(), 2 + 49 + length_COx_markers(r.p.coding_styles, 3, -1) +
                            length_quantization_headers(r.p.quantizations, 3, -1));
}

TEST(MarkersTest, ChannelWithOtherSettingsGetsItsOwnSegments)
{
    TestEnv e;
    CodestreamRecord r(e, 3, 64, 64);
    // The two values are exponents, height first: 5 means 32 high and 4 means 16 wide.
    push_override(e, r.o.cbsize_list, -1, 2, 5, 4);  // channel 2: 32 high, 16 wide
    push_override(e, r.o.guard_list, -1, 2, 3);
    ASSERT_EQ(0, r.setup());
    std::vector<uint8_t> b = main_header(r);
    EXPECT_EQ((std::vector<uint16_t>{J2K_SOC, J2K_SIZ, J2K_COD, J2K_COC, J2K_QCD, J2K_QCC}), codes(b));
    size_t coc = list_markers(b)[3].position;
    // Lcoc is 9 because fewer than 257 channels keep the component index to one byte.
    EXPECT_EQ(9, word_at(b, coc + 2));
    EXPECT_EQ(2, b[coc + 4]);  // Ccoc
    EXPECT_EQ(2, b[coc + 7]);  // xcb - 2 = 4 - 2
    EXPECT_EQ(3, b[coc + 8]);  // ycb - 2 = 5 - 2
    size_t qcc = list_markers(b)[5].position;
    EXPECT_EQ(2, b[qcc + 4]);  // Cqcc
    EXPECT_EQ(3 * 32 + 2, b[qcc + 5]);

    Parsed back(e);
    ASSERT_EQ(0, back.parse(b));
    // Channels 0 and 1 resolve to the COD default (component -1). Channel 2 resolves to its own
    // COC entry, whose block sizes are stored as full exponents (the written value plus 2).
    coding_style_entry* d = select_marker_entry(back.p.coding_styles, 0, 0);
    coding_style_entry* c2 = select_marker_entry(back.p.coding_styles, 0, 2);
    ASSERT_TRUE(d && c2);
    EXPECT_EQ(-1, d->component);
    EXPECT_EQ(6, d->xcb);
    EXPECT_EQ(2, c2->component);
    EXPECT_EQ(4, c2->xcb);
    EXPECT_EQ(5, c2->ycb);
    quantization_entry* q2 = select_marker_entry(back.p.quantizations, 0, 2);
    ASSERT_TRUE(q2);
    EXPECT_EQ(3, q2->guard_bits);
    EXPECT_EQ(10u, q2->count);
}

TEST(MarkersTest, TwoEqualGroupsTakeTheFirstAsDefault)
{
    TestEnv e;
    CodestreamRecord r(e, 4, 64, 64);
    // Channels 2 and 3 share a setting that differs from channels 0 and 1. The first group becomes
    // the COD default and each channel of the second group gets its own COC; quantization is equal
    // everywhere, so a single QCD is written.
    push_override(e, r.o.cbsize_list, -1, 2, 5, 5);
    push_override(e, r.o.cbsize_list, -1, 3, 5, 5);
    ASSERT_EQ(0, r.setup());
    std::vector<uint8_t> b = main_header(r);
    EXPECT_EQ((std::vector<uint16_t>{J2K_SOC, J2K_SIZ, J2K_COD, J2K_COC, J2K_COC, J2K_QCD}), codes(b));
    auto m = list_markers(b);
    // COD offsets: +4 Scod, +5 order, +6 layers, +8 transform, +9 levels, +10 xcb.
    EXPECT_EQ(4, b[m[2].position + 10]);  // COD: 64 wide
    EXPECT_EQ(2, b[m[3].position + 4]);
    EXPECT_EQ(3, b[m[4].position + 4]);
}

TEST(MarkersTest, EverythingReadsBackAsWritten)
{
    TestEnv e;
    // Two channels at 12 bits; the fixture's defaults are overridden below and `params_init` is
    // called again with a precinct request.
    CodestreamRecord r(e, 2, 100, 120, 12);
    r.o.sop = 1;
    r.o.eph = 1;
    r.o.layers = 7;
    r.o.progression_order = 3;
    r.o.style[0] = 1;  // reset contexts
    r.o.style[3] = 1;  // vertically causal
    r.o.filter = 1;
    r.o.quant_style = 0;
    r.o.levels = 4;
    // The 7 and 6 of this request reappear below as resolution 2's width and height exponents.
    precinct_request req{nullptr, -1, -1, 2, 7, 6};
    ASSERT_EQ(0, e.run([&] { params_init(&e, &r.p, -1, 2, r.height, r.width, r.info.data(), 1.0f, &r.o, &req); }));
    ASSERT_EQ(0, r.setup());
    ASSERT_EQ(0, e.run([&] { assign_precincts(&e, 0, &r.p, &req); }));
    // Rsiz is set after setup so that the written SIZ carries capability 1.
    r.p.rsiz = 1;
    std::vector<uint8_t> b = main_header(r, true);
    EXPECT_EQ((std::vector<uint16_t>{J2K_SOC, J2K_SIZ, J2K_COD, J2K_QCD, J2K_CRG}), codes(b));

    Parsed back(e);
    ASSERT_EQ(0, back.parse(b));
    EXPECT_EQ(1, back.p.rsiz);
    EXPECT_EQ(120u, back.p.image_width);
    EXPECT_EQ(100u, back.p.image_height);
    ASSERT_EQ(2, back.p.channel_count);
    EXPECT_EQ(12, back.p.channels[1].first_depth);
    EXPECT_EQ(1, back.p.channels[1].registration_x);
    EXPECT_EQ(2, back.p.channels[1].registration_y);
    coding_style_entry* d = select_marker_entry(back.p.coding_styles, 0, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(1, d->sop);
    EXPECT_EQ(1, d->eph);
    EXPECT_EQ(7, d->layers);
    EXPECT_EQ(3, d->progression);
    EXPECT_EQ(1, d->reset_contexts);
    EXPECT_EQ(1, d->vertically_causal);
    EXPECT_EQ(0, d->bypass);
    // `filter = 1` reads back as transform 1.
    EXPECT_EQ(1, d->transform);
    EXPECT_EQ(4, d->levels);
    // Requested exponents at resolution 2, completed below and above.
    EXPECT_EQ((std::vector<uint8_t>{5, 6, 7, 8, 9}), std::vector<uint8_t>(d->precinct_widths, d->precinct_widths + 5));
    EXPECT_EQ((std::vector<uint8_t>{4, 5, 6, 7, 8}),
              std::vector<uint8_t>(d->precinct_heights, d->precinct_heights + 5));
    quantization_entry* q = select_marker_entry(back.p.quantizations, 0, 0);
    ASSERT_TRUE(q);
    EXPECT_EQ(0, q->style);
    // Quantization style 0 with 4 levels gives 3 x 4 + 1 = 13 exponents and no mantissas.
    ASSERT_EQ(13u, q->count);
    // LL, then HL, LH, HH of each level from the coarsest: depth + gain + colour bit.
    EXPECT_EQ(12, q->exponents[0]);
    EXPECT_EQ(13, q->exponents[1]);
    EXPECT_EQ(13, q->exponents[2]);
    EXPECT_EQ(14, q->exponents[3]);
}

TEST(MarkersTest, ExpoundedStepsReadBackPerBand)
{
    TestEnv e;
    CodestreamRecord r(e, 1, 64, 64);
    ASSERT_EQ(0, r.setup());
    std::vector<uint8_t> b = main_header(r);
    Parsed back(e);
    ASSERT_EQ(0, back.parse(b));
    quantization_entry* q = select_marker_entry(back.p.quantizations, 0, 0);
    ASSERT_TRUE(q);
    ASSERT_EQ(10u, q->count);
    // The subband list read backwards: LL, then HL, LH, HH of level 3, 2, 1.
    std::vector<int> want_mant;
    subband_t* s = r.p.channels[0].subbands;
    while (s->next) s = s->next;
    for (; s->type != BAND_HEAD; s = s->prev) want_mant.push_back(s->mantissa);
    for (size_t k = 0; k < 10; ++k) EXPECT_EQ(want_mant[k], q->mantissas[k]) << k;
    EXPECT_EQ(300, q->mantissas[0]);
    EXPECT_EQ(301, q->mantissas[1]);
    EXPECT_EQ(102, q->mantissas[9]);
}

TEST(MarkersTest, ManyChannelsUseWideComponentIndices)
{
    TestEnv e;
    // 257 channels force two-byte component indices in COC, QCC and RGN.
    CodestreamRecord r(e, 257, 16, 16);
    push_override(e, r.o.guard_list, -1, 256, 4);
    push_override(e, r.o.cbsize_list, -1, 256, 4, 4);
    ASSERT_EQ(0, r.setup());
    std::vector<uint8_t> b = main_header(r);
    auto m = list_markers(b);
    ASSERT_EQ(6u, m.size());
    EXPECT_EQ(J2K_COC, m[3].code);
    // Lcoc grows from 9 to 10 for the wider index, so the COC is 12 bytes with its code; together
    // with the 14-byte COD this gives 26.
    EXPECT_EQ(10, word_at(b, m[3].position + 2));
    EXPECT_EQ(256, word_at(b, m[3].position + 4));
    EXPECT_EQ(J2K_QCC, m[5].code);
    EXPECT_EQ(256, word_at(b, m[5].position + 4));
    EXPECT_EQ(12u + 14u, length_COx_markers(r.p.coding_styles, 257, -1));

    Parsed back(e);
    ASSERT_EQ(0, back.parse(b));
    coding_style_entry* c = select_marker_entry(back.p.coding_styles, 0, 256);
    ASSERT_TRUE(c);
    EXPECT_EQ(256, c->component);
    EXPECT_EQ(4, c->xcb);
    EXPECT_EQ(4, select_marker_entry(back.p.quantizations, 0, 256)->guard_bits);

    bytestream s;
    ASSERT_EQ(0, e.run([&] {
        bytestream_init(&e, &s);
        // Shift 9, 257 channels, component 300.
        write_RGN_marker(&s, 9, 257, 300);
    }));
    std::vector<uint8_t> rgn = take_bytes(e, &s);
    // Lrgn 6, Crgn 300 as the two bytes 0x01 0x2C, Srgn 0, SPrgn 9.
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x5E, 0, 6, 0x01, 0x2C, 0, 9}), rgn);
}

TEST(MarkersTest, TileTocSplitsIntoSegmentsOf16382)
{
    TestEnv e;
    // 16383 rows of width 1 with one row per tile give 16383 tiles and one TLM entry each.
    CodestreamRecord r(e, 1, 16383, 1);
    r.o.tile_height = 1;
    r.o.levels = 0;
    r.o.tlm = 1;
    ASSERT_EQ(0, r.setup());
    ASSERT_EQ(16383, r.p.tile_count);
    r.p.tlm_capacity = r.p.tile_count;
    std::vector<tlm_entry> entries(16383, tlm_entry{0, 0});
    // Tile i's part length is 1000 + i, so the last entry can be recognised in the second segment.
    for (int i = 0; i < 16383; ++i) entries[i] = {i, 1000 + i};
    r.p.tlm_entries = entries.data();
    std::vector<uint8_t> b = main_header(r);
    r.p.tlm_entries = nullptr;
    auto m = list_markers(b);
    std::vector<size_t> tlm;
    for (auto& x : m)
        if (x.code == J2K_TLM) tlm.push_back(x.position);
    ASSERT_EQ(2u, tlm.size());
    EXPECT_EQ(r.p.tlm_position, tlm[0]);
    // 16382 four-byte entries plus the four bytes of Ltlm, Ztlm and Stlm give 65532; one more
    // entry would exceed 65535.
    EXPECT_EQ(65532, word_at(b, tlm[0] + 2));
    EXPECT_EQ(0, b[tlm[0] + 4]);
    // Stlm 0x40: no tile index field, four-byte part lengths.
    EXPECT_EQ(0x40, b[tlm[0] + 5]);
    // The one remaining entry goes into a second segment with Ztlm 1 and Ltlm 4 + 4 = 8.
    EXPECT_EQ(8, word_at(b, tlm[1] + 2));
    EXPECT_EQ(1, b[tlm[1] + 4]);
    EXPECT_EQ(1000u + 16382, (uint32_t(word_at(b, tlm[1] + 6)) << 16) | word_at(b, tlm[1] + 8));

    Parsed back(e);
    ASSERT_EQ(0, back.parse(b));
    EXPECT_EQ(1, back.p.tlm_count);
}

TEST(MarkersTest, TileNumbersInTheTocWhenTilesHaveSeveralParts)
{
    TestEnv e;
    bytestream s;
    // Tile 0 has two parts, so entries cannot be matched to tiles by position and each carries its
    // tile number.
    tlm_entry entries[3] = {{0, 100}, {0, 70000}, {1, 5}};
    ASSERT_EQ(0, e.run([&] {
        bytestream_init(&e, &s);
        write_TLM_marker(&s, 0, 3, entries, 1, nullptr);
    }));
    std::vector<uint8_t> b = take_bytes(e, &s);
    // Stlm 0x60 means a two-byte tile index and a four-byte length, 6 bytes per entry, so Ltlm = 4
    // + 3 x 6 = 22. The length 70000 is written as 0x00011170.
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x55, 0, 22, 0,    0x60, 0, 0, 0, 0, 0, 100,
                                    0,    0,    0, 1,  0x11, 0x70, 0, 1, 0, 0, 0, 5}),
              b);
    EXPECT_EQ(10921u, tlm_entries_per_segment(1));  // 10921 x 6 + 4 fits Ltlm
    // Without tile indices an entry is 4 bytes, and 16382 x 4 + 4 = 65532 fits while 16383 does
    // not.
    EXPECT_EQ(16382u, tlm_entries_per_segment(0));
}

TEST(MarkersTest, WaveletAcrossChannelsIsSignalled)
{
    TestEnv e;
    CodestreamRecord r(e, 5, 16, 16);
    // Five channels in groups of two make three groups (2, 2, 1), which reads back as
    // `group_count` 3.
    r.o.mct_kind = 4;
    r.o.mct_group_size = 2;
    ASSERT_EQ(0, r.setup());
    std::vector<uint8_t> b = main_header(r);
    EXPECT_EQ(0x8100, word_at(b, 6));
    auto m = list_markers(b);
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(J2K_CBD, m[m.size() - 2].code);
    EXPECT_EQ(J2K_MCC, m.back().code);
    size_t cbd = m[m.size() - 2].position, mcc = m.back().position;
    // The high bit of Ncbd means a single depth byte applies to all 5 channels; that byte, 7, is
    // depth minus one.
    EXPECT_EQ(0x8005, word_at(b, cbd + 4));
    EXPECT_EQ(7, b[cbd + 6]);
    EXPECT_EQ(55, word_at(b, mcc + 2));
    EXPECT_EQ(3, word_at(b, mcc + 9));  // Qmcc

    Parsed back(e);
    ASSERT_EQ(0, back.parse(b));
    EXPECT_EQ(4, back.p.mct_kind);
    EXPECT_EQ(3, back.p.group_count);
    EXPECT_EQ(2, back.p.group_size);
    EXPECT_EQ(r.p.group_levels[0], back.p.group_levels[0]);
    EXPECT_EQ(8, back.p.channels[4].second_depth);
}

TEST(MarkersTest, TileSetOnlyWhenTheTileDiffers)
{
    TestEnv e;
    CodestreamRecord r(e, 3, 64, 64);
    r.o.tile_width = 32;
    push_override(e, r.o.cbsize_list, 1, 2, 4, 4);  // tile 1, channel 2
    // Setup for tile 0 comes first; tile 0 matches the main header, so its sets add no bytes.
    ASSERT_EQ(0, r.setup(0));
    std::vector<uint8_t> b = main_header(r);
    ASSERT_EQ(0, e.run([&] {
        push_minimal_COx_set(&e, &r.p, 0);
        push_minimal_QCx_set(&e, &r.p, 0);
    }));
    EXPECT_EQ(0u, length_COx_markers(r.p.coding_styles, 3, 0));
    EXPECT_EQ(0u, length_quantization_headers(r.p.quantizations, 3, 0));
    // Tile 1 carries the channel-2 override, so only its coding styles differ.
    ASSERT_EQ(0, r.setup(1));
    ASSERT_EQ(0, e.run([&] {
        push_minimal_COx_set(&e, &r.p, 1);
        push_minimal_QCx_set(&e, &r.p, 1);
    }));
    // Tile 1: a COD for channels 0-1 and a COC for channel 2; quantization unchanged.
    EXPECT_EQ(14u + 11u, length_COx_markers(r.p.coding_styles, 3, 1));
    EXPECT_EQ(0u, length_quantization_headers(r.p.quantizations, 3, 1));
    bytestream s;
    ASSERT_EQ(0, e.run([&] {
        bytestream_init(&e, &s);
        write_COx_markers(&e, &s, r.p.coding_styles, 3, 1);
    }));
    std::vector<uint8_t> t = take_bytes(e, &s);
    EXPECT_EQ((std::vector<uint16_t>{J2K_COD, J2K_COC}), codes(t));
}

TEST(MarkersTest, CommentsAndTheirLimit)
{
    TestEnv e;
    bytestream s;
    const uint8_t text[] = "made here";
    ASSERT_EQ(0, e.run([&] {
        bytestream_init(&e, &s);
        write_COM_marker(&e, &s, text, 9, 1);
    }));
    std::vector<uint8_t> b = take_bytes(e, &s);
    // 2 code + 2 Lcom + 2 Rcom + 9 text bytes; Lcom counts everything except the code, 13.
    EXPECT_EQ(15u, b.size());
    EXPECT_EQ(13, word_at(b, 2));
    EXPECT_EQ(1, word_at(b, 4));
    std::vector<uint8_t> big(J2K_MAX_COMMENT + 1, 'x');
    // One byte over `J2K_MAX_COMMENT` is refused before anything is taken from the stream.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, e.run([&] {
        bytestream_init(&e, &s);
        write_COM_marker(&e, &s, big.data(), J2K_MAX_COMMENT + 1, 1);
    }));
    // The refused write returns without `take_bytes`, so the output buffer started by
    // `bytestream_init` is released here.
    e.run([&] { bytestream_free_output_buffer(&e, &s); });

    coding_params p{};
    // Lcom 9, Rcom 7, then five text bytes; the stream starts at Lcom because the marker code is
    // read by the caller.
    std::vector<uint8_t> seg = {0, 9, 0, 7, 'a', 'b', 'c', 'd', 'e'};
    bytestream in;
    bytestream_open_for_read(&in, seg.data(), seg.size());
    ASSERT_EQ(0, e.run([&] { read_COM_marker(&e, &p, &in, 1, 0, 0); }));
    ASSERT_EQ(1, p.comment_count);
    EXPECT_EQ(0, p.comments[0].registration);  // reserved registration kept as binary
    EXPECT_EQ(5, p.comments[0].length);
    EXPECT_EQ(0, std::memcmp(p.comments[0].data, "abcde", 5));
}

// Damaged and unsupported segments give a status, never a crash or an overread.
TEST(MarkersTest, BadSegmentsAreRefused)
{
    // SIZ of one 8-bit channel, 16 x 16, one tile.
    auto siz = [](uint16_t rsiz, uint32_t x, uint32_t y, uint16_t c, uint8_t ssiz, uint8_t xr, uint8_t yr) {
        // Builds a SIZ body from Lsiz on: Lsiz = 38 + 3C, then Rsiz, then Xsiz, Ysiz, the zero
        // image offsets, tile size equal to the image, and zero tile offsets. After that comes
        // Csiz, and one Ssiz, XRsiz, YRsiz triple per channel.
        std::vector<uint8_t> b = {0, static_cast<uint8_t>(38 + 3 * c), static_cast<uint8_t>(rsiz >> 8),
                                  static_cast<uint8_t>(rsiz)};
        for (uint32_t v : {x, y, 0u, 0u, x, y, 0u, 0u})
            for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
        b.push_back(0), b.push_back(static_cast<uint8_t>(c));
        for (int k = 0; k < c; ++k) b.insert(b.end(), {ssiz, xr, yr});
        return b;
    };
    struct Case {
        const char* name;
        uint16_t marker;
        std::vector<uint8_t> body;
        int status;
    };
    std::vector<Case> cases = {
        {"SIZ ok", J2K_SIZ, siz(0, 16, 16, 1, 7, 1, 1), 0},
        {"SIZ Rsiz 3", J2K_SIZ, siz(3, 16, 16, 1, 7, 1, 1), 0},
        {"SIZ Rsiz 0x8002", J2K_SIZ, siz(0x8002, 16, 16, 1, 7, 1, 1), QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"SIZ Rsiz 0x4000", J2K_SIZ, siz(0x4000, 16, 16, 1, 7, 1, 1), QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"SIZ 0 wide", J2K_SIZ, siz(0, 0, 16, 1, 7, 1, 1), QX_J2K_E_BAD_CODESTREAM},
        {"SIZ 17 bits", J2K_SIZ, siz(0, 16, 16, 1, 16, 1, 1), QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"SIZ XRsiz 0", J2K_SIZ, siz(0, 16, 16, 1, 7, 0, 1), QX_J2K_E_BAD_CODESTREAM},
        {"SIZ truncated", J2K_SIZ, std::vector<uint8_t>{0, 41, 0, 0, 0, 0}, QX_J2K_E_BAD_CODESTREAM},
        {"SIZ length short", J2K_SIZ, std::vector<uint8_t>{0, 3, 0}, QX_J2K_E_BAD_CODESTREAM},
        {"COD ok", J2K_COD, {0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 1}, 0},
        {"COD 33 levels", J2K_COD, {0, 12, 0, 0, 0, 1, 0, 33, 4, 4, 0, 1}, QX_J2K_E_BAD_CODESTREAM},
        {"COD blocks 2^13", J2K_COD, {0, 12, 0, 0, 0, 1, 0, 5, 5, 6, 0, 1}, QX_J2K_E_BAD_CODESTREAM},
        {"COD 0 layers", J2K_COD, {0, 12, 0, 0, 0, 0, 0, 5, 4, 4, 0, 1}, QX_J2K_E_BAD_CODESTREAM},
        {"COD wavelet 2", J2K_COD, {0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 2}, QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"COD MCT 2", J2K_COD, {0, 12, 0, 0, 0, 1, 2, 5, 4, 4, 0, 1}, QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"COD precinct 0 above 0", J2K_COD, {0, 14, 1, 0, 0, 1, 0, 1, 4, 4, 0, 1, 0x00, 0x50}, QX_J2K_E_BAD_CODESTREAM},
        {"COD precincts missing", J2K_COD, {0, 12, 1, 0, 0, 1, 0, 1, 4, 4, 0, 1}, QX_J2K_E_BAD_CODESTREAM},
        {"COC beyond Csiz", J2K_COC, {0, 9, 1, 0, 5, 4, 4, 0, 1}, QX_J2K_E_BAD_CODESTREAM},
        {"QCD ok", J2K_QCD, {0, 4, 0x40, 0x40}, 0},
        {"QCD style 3", J2K_QCD, {0, 4, 0x43, 0x40}, QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"QCD derived of 2", J2K_QCD, {0, 7, 0x41, 0, 0, 0, 0}, QX_J2K_E_BAD_CODESTREAM},
        {"QCD odd expounded", J2K_QCD, {0, 6, 0x42, 0, 0, 0}, QX_J2K_E_BAD_CODESTREAM},
        {"QCD empty", J2K_QCD, {0, 3, 0x40}, QX_J2K_E_BAD_CODESTREAM},
        {"RGN style 1", J2K_RGN, {0, 5, 0, 1, 4}, QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"RGN shift 200", J2K_RGN, {0, 5, 0, 0, 200}, QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"POC ragged", J2K_POC, {0, 10, 0, 0, 0, 1, 1, 1, 0, 0}, QX_J2K_E_BAD_CODESTREAM},
        {"POC order 5", J2K_POC, {0, 9, 0, 0, 0, 1, 1, 1, 5}, QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"TLM ragged", J2K_TLM, {0, 7, 0, 0x40, 0, 0, 0}, QX_J2K_E_BAD_CODESTREAM},
        {"TLM ST 3", J2K_TLM, {0, 4, 0, 0x30}, QX_J2K_E_BAD_CODESTREAM},
        {"CRG wrong length", J2K_CRG, {0, 4, 0, 0}, QX_J2K_E_BAD_CODESTREAM},
        {"CBD two depths", J2K_CBD, {0, 6, 0, 1, 7, 7}, QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"CBD 17 bits", J2K_CBD, {0, 5, 0x80, 1, 0x10}, QX_J2K_E_UNSUPPORTED_CODESTREAM},
        {"COM past the end", J2K_COM, {0, 40, 0, 1, 'a'}, QX_J2K_E_BAD_CODESTREAM},
        {"PLT past the end", J2K_PLT, {0, 200, 0, 1}, QX_J2K_E_BAD_CODESTREAM},
        {"PPM no Z", J2K_PPM, {0, 2}, QX_J2K_E_BAD_CODESTREAM},
    };
    // Each case gets its own environment and parameters, so a failure cannot leave state that
    // changes a later case.
    for (const Case& c : cases) {
        TestEnv e;
        coding_params p{};
        int status = e.run([&] {
            // Every reader other than SIZ first gets a valid one-channel SIZ, because several of
            // them check against the channel count (a COC for component 1 is out of range).
            if (c.marker != J2K_SIZ) {
                std::vector<uint8_t> base = siz(0, 16, 16, 1, 7, 1, 1);
                bytestream s;
                bytestream_open_for_read(&s, base.data(), base.size());
                read_SIZ_marker(&e, &p, &s, 0);
            }
            bytestream s;
            bytestream_open_for_read(&s, c.body.data(), c.body.size());
            switch (c.marker) {
            case J2K_SIZ: read_SIZ_marker(&e, &p, &s, 0); break;
            case J2K_COD:
            case J2K_COC: read_COx_marker(&e, &p, &s, c.marker, -1); break;
            case J2K_QCD: read_QCD_marker(&e, &p, &s, c.marker, -1); break;
            case J2K_RGN: read_RGN_marker(&e, &p, &s, -1); break;
            case J2K_POC: read_POC_marker(&e, &p, &s, -1); break;
            case J2K_TLM: read_TLM_marker(&e, &p, &s); break;
            case J2K_CRG: read_CRG_marker(&e, &p, &s); break;
            case J2K_CBD: read_CBD_marker(&e, &p, &s); break;
            case J2K_COM: read_COM_marker(&e, &p, &s, 1, 0, 0); break;
            case J2K_PLT: read_PLM_marker(&e, &p, &s, c.marker); break;
            case J2K_PPM: read_PPM_marker(&e, &p, &s, c.marker); break;
            }
        });
        // The status is whatever `run` returned when the reader stopped, or 0 when the whole
        // segment was accepted.
        EXPECT_EQ(c.status, status) << c.name;
        // Parameters are destroyed even after a refusal, so partly filled records are released.
        e.run([&] { params_destroy(&e, &p); });
    }
}
