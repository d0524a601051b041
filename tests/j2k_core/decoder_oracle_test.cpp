// The decoder against OpenJPEG and Grok: codestreams that opj_compress and
// grk_compress make from a packaged photo with every progression order,
// code-block style, precincts, tiles and tile-parts, SOP/EPH, PLT/TLM, POC, rate
// layers, both wavelets, 8 and 16 bits and one to four components (subsampled
// too) decode as opj_decompress decodes them: bit-exact for 5/3, within 1 for 9/7.
// Reduced resolution, fewer layers, a region and a single tile decode as the -r,
// -l, -d and -t options of opj_decompress do; truncated codestreams decode what
// is there and report the damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "DecoderOracle.h"
#include "ImageSink.h"
#include "TestEnv.h"

namespace {

// One encoding to check: image size, component count, bit depth, per-component subsampling pairs
// (empty for none) and the option string given to the command-line encoder.
struct Case {
    const char* name;
    int w, h, comps, depth;
    std::vector<std::pair<int, int>> sub;
    std::string options;
};

// Compares our planes with the reference's; tolerance 0 for 5/3, 1 for 9/7.
void expect_same(const std::vector<oracle::Plane>& ref, const DecodedImage& ours, int tolerance,
                 const std::string& what)
{
    // Status and the component count are asserted first, so that a failed decode stops before any
    // plane is indexed.
    ASSERT_EQ(0, ours.status) << what;
    ASSERT_EQ(ref.size(), ours.components.size()) << what;
    for (size_t c = 0; c < ref.size(); ++c) {
        const oracle::Plane& r = ref[c];
        const DecodedComponent& o = ours.components[c];
        ASSERT_EQ(r.width, o.width) << what << " component " << c;
        ASSERT_EQ(r.height, o.height) << what << " component " << c;
        int worst = 0;
        size_t at = 0;
        // Only the largest difference and its sample index are kept; the index is reported as x =
        // at % width and y = at / width. The loop runs over the reference's samples, which the
        // width and height assertions above make the same size as ours.
        for (size_t i = 0; i < r.samples.size(); ++i) {
            int diff = std::abs(r.samples[i] - o.samples[i]);
            if (diff > worst) worst = diff, at = i;
        }
        EXPECT_LE(worst, tolerance) << what << " component " << c << " at " << at % r.width << "," << at / r.width
                                    << ": reference " << r.samples[at] << " ours " << o.samples[at];
    }
}

// Makes the photo, encodes it with the given tool into a file, reads the codestream, and decodes
// that file with the reference decoder. It then decodes the bytes ourselves once with default
// threading and once with four workers. The two decodes must match sample for sample, and the
// first is then compared with the reference.
void run_case(const Case& k, const std::string& encoder, const std::string& decoder)
{
    SCOPED_TRACE(std::string(k.name) + " [" + k.options + "]");
    auto planes = oracle::photo(k.w, k.h, k.comps, k.depth, k.sub);
    std::string j2k;
    ASSERT_TRUE(oracle::encode(encoder, planes, k.w, k.h, k.sub, k.options, &j2k));
    std::vector<uint8_t> bytes = oracle::read_file(j2k);
    std::vector<oracle::Plane> ref;
    ASSERT_TRUE(oracle::reference_decode(decoder, j2k, "", &ref));
    TestEnv e;
    DecodedImage ours = decode_image(&e, bytes.data(), bytes.size());
    // decoder_status reports damage separately from status; 0 means the decoder found none in a
    // complete codestream.
    EXPECT_EQ(0, ours.decoder_status);
    // Four decoding threads give the same samples.
    DecodedImage threaded =
        decode_image(&e, bytes.data(), bytes.size(), [](coding_params& p) { p.worker_threads = 4; });
    ASSERT_EQ(ours.components.size(), threaded.components.size());
    for (size_t c = 0; c < ours.components.size(); ++c)
        EXPECT_TRUE(ours.components[c].samples == threaded.components[c].samples) << "threads, component " << c;
    // -I is the encoder's switch for the irreversible 9/7 wavelet; without it the 5/3 path must
    // match exactly.
    bool irreversible = k.options.find("-I") != std::string::npos;
    // The 9/7 high-pass bands are synthesised with 1.625732422 for 2/K (exact:
    // 1.6257861), as OpenJPEG and Grok do: within 1 of them at every depth (with
    // the exact constant 16-bit samples were up to 4 codes apart).
    int tolerance = irreversible ? 1 : 0;
    expect_same(ref, ours, tolerance, k.name);
    // The encoded file is removed only after every comparison has run.
    std::remove(j2k.c_str());
}

// Cases that need only the encoder, like the truncation test, still require both tools here.
bool tools() { return oracle::have("opj_compress") && oracle::have("opj_decompress"); }

}  // namespace

TEST(DecoderOracleTest, OpenJpegCodestreams)
{
    if (!tools()) GTEST_SKIP() << "opj_compress/opj_decompress (libopenjp2-tools) not installed";
    // -M takes code-block style flags that add up: 1 bypass, 2 reset, 4 restart, 8 causal, 16
    // erterm and 32 segsym, so 5 is bypass with restart and 63 is all six.
    const std::vector<Case> cases = {
        {"grey", 96, 80, 1, 8, {}, "-n 4"},
        {"lrcp", 96, 80, 3, 8, {}, "-n 4 -p LRCP -r 30,10,1"},
        {"rlcp", 96, 80, 3, 8, {}, "-n 4 -p RLCP -r 30,10,1"},
        {"rpcl", 96, 80, 3, 8, {}, "-n 4 -p RPCL -c [32,32],[16,16] -r 30,10,1"},
        {"pcrl", 96, 80, 3, 8, {}, "-n 4 -p PCRL -c [32,32],[16,16] -r 30,10,1"},
        {"cprl", 96, 80, 3, 8, {}, "-n 4 -p CPRL -c [32,32],[16,16] -r 30,10,1"},
        {"bypass", 90, 70, 1, 8, {}, "-n 3 -M 1 -r 20,5,1"},
        {"reset", 90, 70, 1, 8, {}, "-n 3 -M 2"},
        {"restart", 90, 70, 1, 8, {}, "-n 3 -M 4 -r 20,5,1"},
        {"causal", 90, 70, 1, 8, {}, "-n 3 -M 8"},
        {"erterm", 90, 70, 1, 8, {}, "-n 3 -M 16"},
        {"segsym", 90, 70, 1, 8, {}, "-n 3 -M 32"},
        {"all styles", 90, 70, 3, 8, {}, "-n 3 -M 63 -r 20,5,1"},
        {"all styles 9/7", 90, 70, 3, 8, {}, "-n 3 -M 63 -I -r 20,5,1"},
        {"bypass restart", 90, 70, 1, 12, {}, "-n 3 -M 5 -r 40,8,2"},
        {"small blocks", 90, 70, 1, 8, {}, "-n 3 -b 16,8"},
        {"tiles", 100, 76, 3, 8, {}, "-n 3 -t 40,32"},
        {"tile-parts R", 100, 76, 3, 8, {}, "-n 3 -t 40,32 -TP R -p RPCL"},
        {"tile-parts L", 100, 76, 3, 8, {}, "-n 3 -t 40,32 -TP L -r 20,5,1"},
        {"tile-parts C", 100, 76, 3, 8, {}, "-n 3 -t 40,32 -TP C -p CPRL"},
        {"offsets", 100, 76, 3, 8, {}, "-n 3 -t 40,32 -d 7,5 -T 3,2"},
        {"sop eph", 96, 80, 3, 8, {}, "-n 4 -SOP -EPH -r 30,10,1"},
        {"plt tlm", 100, 76, 3, 8, {}, "-n 3 -t 40,32 -PLT -TLM -r 20,5,1"},
        {"poc", 96, 80, 3, 8, {}, "-n 4 -r 30,10,1 -POC T1=0,0,1,3,3,CPRL/T1=0,0,3,5,3,LRCP"},
        {"9/7", 96, 80, 3, 8, {}, "-n 4 -I"},
        {"9/7 layers", 96, 80, 3, 8, {}, "-n 4 -I -r 40,10,2 -p RPCL"},
        {"psnr layers", 96, 80, 1, 8, {}, "-n 4 -q 30,40,50"},
        {"16-bit", 80, 64, 1, 16, {}, "-n 4"},
        {"16-bit rgb 9/7", 80, 64, 3, 16, {}, "-n 4 -I"},
        {"16-bit grey 9/7", 80, 64, 1, 16, {}, "-n 4 -I"},
        {"two components", 80, 64, 2, 8, {{1, 1}, {2, 1}}, "-n 3"},
        {"three subsampled", 80, 64, 3, 8, {{1, 1}, {1, 2}, {2, 1}}, "-n 3 -mct 0"},
        {"four subsampled 9/7", 80, 64, 4, 8, {{1, 1}, {2, 2}, {2, 2}, {1, 1}}, "-n 3 -I -mct 0"},
        {"four components", 80, 64, 4, 12, {}, "-n 3 -r 20,4"},
    };
    for (const Case& k : cases) run_case(k, "opj_compress", "opj_decompress");
}

TEST(DecoderOracleTest, GrokCodestreams)
{
    // Grok only encodes here; opj_decompress remains the reference decoder.
    if (!oracle::have("grk_compress") || !oracle::have("opj_decompress"))
        GTEST_SKIP() << "grk_compress (grokj2k-tools) or opj_decompress not installed";
    const std::vector<Case> cases = {
        {"grok rgb", 96, 80, 3, 8, {}, "-n 4"},
        {"grok 9/7 layers", 96, 80, 3, 8, {}, "-n 4 -I -r 30,10,2 -p RPCL"},
        {"grok styles", 90, 70, 1, 8, {}, "-n 3 -M 63 -r 20,5,1"},
        {"grok tiles", 100, 76, 3, 8, {}, "-n 3 -t 40,32 -TP R -p PCRL -SOP -EPH"},
        {"grok 16-bit", 80, 64, 1, 16, {}, "-n 4 -PLT -TLM"},
    };
    for (const Case& k : cases) run_case(k, "grk_compress", "opj_decompress");
}

namespace {

// A codestream of opj_compress and our decode of it under a selection, beside
// opj_decompress with its matching options.
void check_selection(const std::string& encode_options, int comps, const std::string& ref_options,
                     const std::function<void(coding_params&)>& select, int tolerance, const std::string& what)
{
    // The encode uses a 100 by 76 photo with 8-bit samples, so the region and tile numbers below
    // refer to that size.
    SCOPED_TRACE(what + " [" + encode_options + "] [" + ref_options + "]");
    auto planes = oracle::photo(100, 76, comps, 8);
    std::string j2k;
    ASSERT_TRUE(oracle::encode("opj_compress", planes, 100, 76, {}, encode_options, &j2k));
    std::vector<uint8_t> bytes = oracle::read_file(j2k);
    std::vector<oracle::Plane> ref;
    // ref_options go unchanged to opj_decompress, while select sets the matching fields of our
    // coding_params.
    ASSERT_TRUE(oracle::reference_decode("opj_decompress", j2k, ref_options, &ref));
    TestEnv e;
    DecodedImage ours = decode_image(&e, bytes.data(), bytes.size(), select);
    expect_same(ref, ours, tolerance, what);
    std::remove(j2k.c_str());
}

}  // namespace

TEST(DecoderOracleTest, SelectionsDecodeAsOpenJpegOptions)
{
    if (!tools()) GTEST_SKIP() << "opj_compress/opj_decompress not installed";
    // Four rate layers (40,12,4,1) with two precinct sizes. The other three encodings have three
    // layers and add tiling or a POC progression change.
    const std::string layered = "-n 4 -r 40,12,4,1 -c [32,32],[16,16] -p RPCL";
    for (const std::string& enc : {layered, layered + " -I", std::string("-n 4 -r 30,8,1 -t 48,40 -p LRCP"),
                                   std::string("-n 4 -r 30,8,1 -p RLCP -POC T1=0,0,2,5,3,RLCP/T1=0,0,4,5,3,LRCP")}) {
        int tol = enc.find("-I") != std::string::npos ? 1 : 0;
        // resolution_level counts from 1 for full resolution, so opj_decompress -r 1, which drops
        // one level, pairs with resolution_level 2.
        for (int r : {1, 2, 3})
            check_selection(
                enc, 3, "-r " + std::to_string(r), [r](coding_params& p) { p.resolution_level = r + 1; }, tol,
                "reduce");
        for (int l : {1, 2, 3})
            check_selection(
                enc, 3, "-l " + std::to_string(l),
                [l, &enc](coding_params& p) {
                    // quality_level 1 keeps every layer, and each step up drops one more. With 4
                    // layers, -l 1 (keep one) becomes quality_level 4 and -l 3 becomes 2.
                    int L = enc.find("40,12,4,1") != std::string::npos ? 4 : 3;
                    p.quality_level = L - l + 1;
                },
                tol, "layers");
        // Region coordinates are the same x0, y0, x1, y1 in image samples on both sides.
        check_selection(
            enc, 3, "-d 13,9,71,50",
            [](coding_params& p) { p.region_x0 = 13, p.region_y0 = 9, p.region_x1 = 71, p.region_y1 = 50; }, tol,
            "region");
        // A region that reaches the right and bottom image edges, at half resolution, so the
        // reduced region's edges are rounded on the reference's grid.
        check_selection(
            enc, 3, "-d 50,40,100,76 -r 1",
            [](coding_params& p) {
                p.region_x0 = 50, p.region_y0 = 40, p.region_x1 = 100, p.region_y1 = 76;
                p.resolution_level = 2;
            },
            tol, "region reduced");
    }
    const std::string tiled = "-n 3 -t 40,32 -r 20,5,1 -TP L";
    // 100/40 and 76/32 give a 3 by 3 grid, so tiles 0, 4 and 8 are the first, centre and last.
    for (int t : {0, 4, 8})
        check_selection(
            tiled, 3, "-t " + std::to_string(t), [t](coding_params& p) { p.selected_tile = t; }, 0, "tile");
    // Tile, resolution and layer selection combined; with 3 layers, -l 2 keeps two, which is
    // quality_level 2.
    check_selection(
        tiled, 3, "-t 5 -r 1 -l 2",
        [](coding_params& p) {
            p.selected_tile = 5;
            p.resolution_level = 2;
            p.quality_level = 2;
        },
        0, "tile reduced");
}

TEST(DecoderOracleTest, TruncatedCodestreamsDecodeWhatIsThere)
{
    if (!tools()) GTEST_SKIP() << "opj_compress not installed";
    for (const std::string& enc :
         {std::string("-n 4 -r 30,8,1 -p LRCP"), std::string("-n 3 -t 40,32 -r 20,5,1 -SOP -EPH -I"),
          std::string("-n 3 -M 63 -r 10,2 -p RPCL -c [32,32]")}) {
        SCOPED_TRACE(enc);
        auto planes = oracle::photo(100, 76, 3, 8);
        std::string j2k;
        ASSERT_TRUE(oracle::encode("opj_compress", planes, 100, 76, {}, enc, &j2k));
        std::vector<uint8_t> bytes = oracle::read_file(j2k);
        std::remove(j2k.c_str());
        TestEnv e;
        DecodedImage full = decode_image(&e, bytes.data(), bytes.size());
        ASSERT_EQ(0, full.status);
        ASSERT_EQ(0, full.decoder_status);
        // Cuts at cut/11 of the size, so ten prefixes that are each strictly shorter than the
        // codestream; an 11000-byte codestream gives 1000, 2000 and so on up to 10000.
        for (int cut = 1; cut <= 10; ++cut) {
            size_t size = bytes.size() * cut / 11;
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(size));
            DecodedImage img = decode_image(&e, part.data(), part.size());
            SCOPED_TRACE(size);
            // A cut past the main header still decodes at full size, but decoder_status must
            // report the damage.
            if (img.status == 0) {
                EXPECT_NE(0, img.decoder_status);
                ASSERT_EQ(3u, img.components.size());
                EXPECT_EQ(full.components[0].width, img.components[0].width);
            } else {
                // Cut inside the main header: the segment is incomplete.
                EXPECT_EQ(24, img.status);
            }
            // error_handling 1 turns any cut into a failure, either 24 or 18 depending on where
            // the cut falls.
            DecodedImage strict =
                decode_image(&e, part.data(), part.size(), [](coding_params& p) { p.error_handling = 1; });
            EXPECT_TRUE(strict.status == 24 || strict.status == 18) << strict.status;
        }
        // Checked after all twenty decodes of an encoding, failures included, so none of them may
        // leave a tracked block behind.
        EXPECT_EQ(0u, j2k_tracked_block_count(&e));
    }
}
