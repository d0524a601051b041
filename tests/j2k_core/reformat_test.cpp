// Codestream reformatting: a codestream of opj_compress cut down in the
// codestream domain (fewer layers, a resolution reduction, a channel range, one
// tile, a region) decodes, in OpenJPEG and in our decoder, as the source decodes
// under the same selection.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DecoderOracle.h"
#include "ImageSink.h"
#include "TestEnv.h"
#include "j2k/core/Reformat.h"

namespace {

std::vector<uint8_t> opj(const std::string& options, int comps)
{
    auto planes = oracle::photo(100, 76, comps, 8);
    std::string j2k;
    if (!oracle::encode("opj_compress", planes, 100, 76, {}, options, &j2k)) return {};
    auto bytes = oracle::read_file(j2k);
    std::remove(j2k.c_str());
    return bytes;
}

std::vector<uint8_t> reformat(TestEnv& e, const std::vector<uint8_t>& cs,
                              const std::function<void(coding_params&)>& select, const reformat_options& options,
                              int* status)
{
    std::vector<uint8_t> out;
    coding_params p{};
    decode_selection_defaults(&p);
    select(p);
    bytestream s;
    *status = e.run([&] {
        bytestream_init(&e, &s);
        reformat_codestream(&e, cs.data(), cs.size(), &p, options, &s);
        out.assign(s.buffer, s.buffer + bytestream_length(&s));
    });
    e.run([&] {
        bytestream_free_output_buffer(&e, &s);
        free_decoder_results(&e, &p);
        params_destroy(&e, &p);
    });
    return out;
}

// Decoded planes of `cs` under `select` equal those of `reformatted` under `then`.
void expect_same(TestEnv& e, const std::vector<uint8_t>& cs, const std::function<void(coding_params&)>& select,
                 const std::vector<uint8_t>& reformatted, const std::function<void(coding_params&)>& then,
                 const std::string& what)
{
    DecodedImage a = decode_image(&e, cs.data(), cs.size(), select);
    DecodedImage b = decode_image(&e, reformatted.data(), reformatted.size(), then);
    ASSERT_EQ(0, a.status) << what;
    ASSERT_EQ(0, b.status) << what;
    EXPECT_EQ(0, b.decoder_status) << what;
    ASSERT_EQ(a.components.size(), b.components.size()) << what;
    for (size_t c = 0; c < a.components.size(); ++c) {
        ASSERT_EQ(a.components[c].width, b.components[c].width) << what;
        ASSERT_EQ(a.components[c].height, b.components[c].height) << what;
        EXPECT_TRUE(a.components[c].samples == b.components[c].samples) << what << " component " << c;
    }
}

// OpenJPEG reads the reformatted codestream and agrees with our decoder.
void expect_openjpeg_reads(TestEnv& e, const std::vector<uint8_t>& cs, int tolerance)
{
    if (!oracle::have("opj_decompress")) return;
    std::string path = oracle::temp_base("reformatted") + ".j2k";
    oracle::write_file(path, cs);
    std::vector<oracle::Plane> ref;
    ASSERT_TRUE(oracle::reference_decode("opj_decompress", path, "", &ref));
    std::remove(path.c_str());
    DecodedImage ours = decode_image(&e, cs.data(), cs.size());
    ASSERT_EQ(ref.size(), ours.components.size());
    for (size_t c = 0; c < ref.size(); ++c) {
        ASSERT_EQ(ref[c].width, ours.components[c].width);
        int worst = 0;
        for (size_t i = 0; i < ref[c].samples.size(); ++i)
            worst = std::max(worst, std::abs(ref[c].samples[i] - ours.components[c].samples[i]));
        EXPECT_LE(worst, tolerance) << "component " << c;
    }
}

const auto kAll = [](coding_params&) {};

}  // namespace

TEST(ReformatTest, SelectionsWrittenAgain)
{
    if (!oracle::have("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
    struct Source {
        std::string options;
        int comps, tolerance;
    };
    const std::vector<Source> sources = {
        {"-n 4 -r 30,8,1 -p RPCL -c [32,32],[16,16]", 3, 0},
        {"-n 4 -r 30,8,1 -I -SOP -EPH", 3, 1},
        {"-n 3 -r 20,5,1 -M 1", 1, 0},
        {"-n 3 -r 20,5,1 -M 5", 1, 0},
        {"-n 3 -r 20,5,1 -t 40,32 -TP L -mct 0", 4, 0},
    };
    for (const Source& src : sources) {
        SCOPED_TRACE(src.options);
        auto cs = opj(src.options, src.comps);
        ASSERT_FALSE(cs.empty());
        TestEnv e;
        int st = -1;
        reformat_options keep;
        // The whole codestream again, then fewer layers.
        auto same = reformat(e, cs, kAll, keep, &st);
        ASSERT_EQ(0, st);
        expect_same(e, cs, kAll, same, kAll, "everything");
        auto two = reformat(
            e, cs, [](coding_params& p) { p.quality_level = 2; }, keep, &st);
        ASSERT_EQ(0, st);
        expect_same(
            e, cs, [](coding_params& p) { p.quality_level = 2; }, two, kAll, "two layers");
        expect_openjpeg_reads(e, two, src.tolerance);
        // One resolution level less.
        auto half = reformat(
            e, cs, [](coding_params& p) { p.resolution_level = 2; }, keep, &st);
        ASSERT_EQ(0, st);
        expect_same(
            e, cs, [](coding_params& p) { p.resolution_level = 2; }, half, kAll, "reduced");
        if (src.comps == 4) {
            // Components 1 and 2 alone; tile 4 alone.
            auto pair = reformat(
                e, cs, [](coding_params& p) { p.first_channel = 1, p.end_channel = 3; }, keep, &st);
            ASSERT_EQ(0, st);
            DecodedImage a = decode_image(&e, cs.data(), cs.size());
            DecodedImage b = decode_image(&e, pair.data(), pair.size());
            ASSERT_EQ(2u, b.components.size());
            EXPECT_TRUE(a.components[1].samples == b.components[0].samples);
            EXPECT_TRUE(a.components[2].samples == b.components[1].samples);
            auto tile = reformat(
                e, cs, [](coding_params& p) { p.selected_tile = 4; }, keep, &st);
            ASSERT_EQ(0, st);
            expect_same(
                e, cs, [](coding_params& p) { p.selected_tile = 4; }, tile, kAll, "tile");
            expect_openjpeg_reads(e, tile, 0);
        }
        // Output options: PLT and TLM written, another progression.
        reformat_options other;
        other.plt = 1, other.tlm = 1, other.progression_order = 4;
        auto again = reformat(e, cs, kAll, other, &st);
        ASSERT_EQ(0, st);
        expect_same(e, cs, kAll, again, kAll, "PLT, TLM, CPRL");
        expect_openjpeg_reads(e, again, src.tolerance);
        EXPECT_EQ(0u, j2k_tracked_block_count(&e));
    }
}

// A first tile whose own coding style gives it more layers than the later tiles
// (a tile-part COD of 4 layers, the main COD of 2): the codestream written again
// keeps 4 layers and gives the later tiles empty ones. Their blocks hold one
// record per layer they have, and the writer read past them.
TEST(ReformatTest, LaterTilesWithFewerLayers)
{
    if (!oracle::have("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
    std::vector<uint8_t> cs = opj("-n 3 -r 40,20,10,5 -t 50,38", 1);
    ASSERT_FALSE(cs.empty());
    // The main COD (Lcod 12): its layer count goes to 2; a copy with 4 goes into
    // the first tile-part's header, whose length grows by its 14 bytes.
    size_t cod = 0;
    while (cod + 1 < cs.size() && !(cs[cod] == 0xFF && cs[cod + 1] == 0x52)) ++cod;
    size_t sot = 0;
    while (sot + 1 < cs.size() && !(cs[sot] == 0xFF && cs[sot + 1] == 0x90)) ++sot;
    ASSERT_LT(cod, sot);
    ASSERT_EQ(12, cs[cod + 3]);
    ASSERT_EQ(4, cs[cod + 7]);
    const std::vector<uint8_t> tile_cod(cs.begin() + long(cod), cs.begin() + long(cod) + 14);
    cs[cod + 7] = 2;
    cs.insert(cs.begin() + long(sot) + 12, tile_cod.begin(), tile_cod.end());
    uint32_t psot =
        uint32_t(cs[sot + 6]) << 24 | uint32_t(cs[sot + 7]) << 16 | uint32_t(cs[sot + 8]) << 8 | cs[sot + 9];
    psot += 14;
    for (int k = 0; k < 4; ++k) cs[sot + 6 + k] = uint8_t(psot >> (24 - 8 * k));
    TestEnv e;
    int st = -1;
    auto again = reformat(e, cs, kAll, reformat_options{}, &st);
    ASSERT_EQ(0, st);
    expect_same(e, cs, kAll, again, kAll, "tiles of 4 and 2 layers");
    EXPECT_EQ(0u, j2k_tracked_block_count(&e));
}
