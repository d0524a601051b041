// JPIP client image (service mode 5): a codestream of opj_compress is cut into
// the pieces a JPIP server sends (main header, tile headers, one data bin per
// precinct from the located packets), assembled again as a client image and
// decoded from the bins; the result equals what opj_decompress makes of the
// source codestream, and under selections what our decoder makes of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DecoderOracle.h"
#include "ImageSink.h"
#include "TestEnv.h"
#include "j2k/core/TileParts.h"

namespace {

// A small photo: the server side parses the codestream once per precinct.
std::vector<uint8_t> opj(const std::string& options, int comps)
{
    auto planes = oracle::photo(64, 44, comps, 8);
    std::string j2k;
    if (!oracle::encode("opj_compress", planes, 64, 44, {}, options, &j2k)) return {};
    auto bytes = oracle::read_file(j2k);
    std::remove(j2k.c_str());
    return bytes;
}

// What a JPIP server holds for the codestream, and the client image made of it.
struct ClientImage {
    std::vector<uint8_t> codestream;                      // main header, tile headers, EOC
    std::vector<std::vector<std::vector<uint8_t>>> bins;  // [tile][index]
    std::map<uint32_t, std::vector<uint32_t>> pieces;     // identifier: (offset, length) pairs
    int32_t tiles = 0;
    // The tables the decoder reads.
    std::vector<std::vector<jpip_precinct_bin>> entries;
    std::vector<jpip_precinct_bin*> tables;
    std::vector<int32_t> counts;
    std::vector<uint8_t> fresh;

    void link()
    {
        entries.assign(bins.size(), {});
        tables.assign(bins.size(), nullptr);
        counts.assign(bins.size(), 0);
        fresh.assign(bins.size(), 1);
        for (size_t t = 0; t < bins.size(); ++t) {
            for (auto& b : bins[t]) entries[t].push_back({b.size(), b.empty() ? nullptr : b.data(), 1});
            tables[t] = entries[t].empty() ? nullptr : entries[t].data();
            counts[t] = static_cast<int32_t>(entries[t].size());
        }
    }
    void attach(coding_params& p)
    {
        p.service_mode = QX_J2K_SERVICE_JPIP_CLIENT;
        p.jpip_bins = tables.data();
        p.jpip_bin_counts = counts.data();
        p.jpip_new_data = fresh.data();
    }
};

void put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

ClientImage serve(TestEnv& e, const std::vector<uint8_t>& cs)
{
    ClientImage ci;
    // Every precinct of the codestream, then the packets of each.
    std::vector<uint32_t> ids;
    {
        coding_params p{};
        decode_selection_defaults(&p);
        p.decode_mode = QX_J2K_PARSE_PRECINCTS;
        EXPECT_EQ(0, e.run([&] { parse_j2k_file(&e, cs.data(), cs.size(), &p, nullptr); }));
        ids.assign(p.precinct_list, p.precinct_list + p.precinct_list_count);
        ci.tiles = p.tile_count;
        e.run([&] {
            free_decoder_results(&e, &p);
            params_destroy(&e, &p);
        });
    }
    ci.bins.assign(static_cast<size_t>(ci.tiles), {});
    for (uint32_t id : ids) {
        coding_params p{};
        decode_selection_defaults(&p);
        p.service_mode = QX_J2K_SERVICE_LOCATE_PRECINCT;
        p.precinct_id = id;
        EXPECT_EQ(0, e.run([&] { parse_j2k_file(&e, cs.data(), cs.size(), &p, nullptr); }));
        auto& bins = ci.bins[id % ci.tiles];
        const size_t index = id / ci.tiles;
        if (bins.size() <= index) bins.resize(index + 1);
        for (int32_t i = 0; i < p.located_count; ++i) {
            const uint32_t off = p.located_pieces[2 * i], n = p.located_pieces[2 * i + 1];
            bins[index].insert(bins[index].end(), cs.begin() + off, cs.begin() + off + n);
            ci.pieces[id].push_back(off);
            ci.pieces[id].push_back(n);
        }
        e.run([&] {
            free_decoder_results(&e, &p);
            params_destroy(&e, &p);
        });
    }
    // Main header, then per tile a tile-part holding only its header.
    uint64_t main = 0;
    EXPECT_EQ(0, e.run([&] { main = calculate_j2k_main_header_length(&e, cs.data(), cs.size()); }));
    ci.codestream.assign(cs.begin(), cs.begin() + static_cast<long>(main));
    for (int32_t t = 0; t < ci.tiles; ++t) {
        uint64_t off = 0, n = 0;
        int st = -1;
        e.run([&] { st = calculate_j2k_tile_header_location(&e, cs.data(), cs.size(), t, &off, &n); });
        EXPECT_EQ(0, st);
        put16(ci.codestream, 0xFF90);
        put16(ci.codestream, 10);
        put16(ci.codestream, static_cast<uint32_t>(t));
        const uint32_t psot = static_cast<uint32_t>(n + 12);
        put16(ci.codestream, psot >> 16);
        put16(ci.codestream, psot & 0xFFFF);
        ci.codestream.push_back(0);
        ci.codestream.push_back(1);
        ci.codestream.insert(ci.codestream.end(), cs.begin() + static_cast<long>(off),
                             cs.begin() + static_cast<long>(off + n));
    }
    put16(ci.codestream, 0xFFD9);
    ci.link();
    return ci;
}

DecodedImage decode_client(TestEnv& e, ClientImage& ci, const std::function<void(coding_params&)>& select)
{
    return decode_image(&e, ci.codestream.data(), ci.codestream.size(), [&](coding_params& p) {
        select(p);
        ci.attach(p);
    });
}

void expect_equal(const DecodedImage& a, const DecodedImage& b, const std::string& what)
{
    ASSERT_EQ(0, a.status) << what;
    ASSERT_EQ(0, b.status) << what;
    ASSERT_EQ(a.components.size(), b.components.size()) << what;
    for (size_t c = 0; c < a.components.size(); ++c) {
        ASSERT_EQ(a.components[c].width, b.components[c].width) << what;
        ASSERT_EQ(a.components[c].height, b.components[c].height) << what;
        EXPECT_TRUE(a.components[c].samples == b.components[c].samples) << what << " component " << c;
    }
}

const auto kAll = [](coding_params&) {};

}  // namespace

TEST(JpipClientTest, ClientImageDecodesAsTheSource)
{
    if (!oracle::have("opj_compress") || !oracle::have("opj_decompress")) GTEST_SKIP() << "OpenJPEG not installed";
    struct Source {
        std::string options;
        int comps, tolerance;
    };
    const std::vector<Source> sources = {
        {"-n 4 -r 30,8,1 -p RLCP -c [32,32],[16,16]", 3, 0},
        {"-n 3 -r 20,5,1 -I -SOP -EPH -c [32,32]", 3, 1},
        {"-n 3 -r 20,5,1 -t 32,24 -p PCRL -M 5", 1, 0},
        {"-n 2 -r 10,1 -M 63", 2, 0},
    };
    for (const Source& src : sources) {
        SCOPED_TRACE(src.options);
        auto cs = opj(src.options, src.comps);
        ASSERT_FALSE(cs.empty());
        TestEnv e;
        ClientImage ci = serve(e, cs);
        ASSERT_GT(ci.tiles, 0);
        // Whole image: as opj_decompress decodes the source.
        DecodedImage ours = decode_client(e, ci, kAll);
        ASSERT_EQ(0, ours.status);
        EXPECT_EQ(0, ours.decoder_status);
        std::string path = oracle::temp_base("jpip_source") + ".j2k";
        oracle::write_file(path, cs);
        std::vector<oracle::Plane> ref;
        ASSERT_TRUE(oracle::reference_decode("opj_decompress", path, "", &ref));
        std::remove(path.c_str());
        ASSERT_EQ(ref.size(), ours.components.size());
        for (size_t c = 0; c < ref.size(); ++c) {
            ASSERT_EQ(ref[c].width, ours.components[c].width);
            ASSERT_EQ(ref[c].samples.size(), ours.components[c].samples.size());
            int worst = 0;
            for (size_t i = 0; i < ref[c].samples.size(); ++i)
                worst = std::max(worst, std::abs(ref[c].samples[i] - ours.components[c].samples[i]));
            EXPECT_LE(worst, src.tolerance) << "component " << c;
        }
        // Selections: as the source decodes under them.
        const std::vector<std::pair<std::string, std::function<void(coding_params&)>>> selections = {
            {"two layers fewer", [](coding_params& p) { p.quality_level = 2; }},
            {"half size", [](coding_params& p) { p.resolution_level = 2; }},
            {"region", [](coding_params& p) { p.region_x0 = 10, p.region_y0 = 6, p.region_x1 = 40, p.region_y1 = 30; }},
        };
        for (const auto& s : selections)
            expect_equal(decode_image(&e, cs.data(), cs.size(), s.second), decode_client(e, ci, s.second), s.first);
        EXPECT_EQ(0u, j2k_tracked_block_count(&e));
    }
}

TEST(JpipClientTest, MissingAndShortBins)
{
    if (!oracle::have("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
    auto cs = opj("-n 3 -r 20,5,1 -c [32,32]", 1);
    ASSERT_FALSE(cs.empty());
    TestEnv e;
    ClientImage ci = serve(e, cs);
    ASSERT_EQ(1, ci.tiles);
    DecodedImage full = decode_client(e, ci, kAll);
    ASSERT_EQ(0, full.status);
    // The last bin (a precinct of the finest resolution) not sent: it decodes as
    // empty, the rest as before; nothing says the data ended.
    ClientImage lacking = ci;
    lacking.bins[0].back().clear();
    lacking.link();
    DecodedImage a = decode_client(e, lacking, kAll);
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(0, a.decoder_status);
    ASSERT_EQ(1u, a.components.size());
    EXPECT_FALSE(a.components[0].samples == full.components[0].samples);
    // Every bin cut after its first layer: as the source's first layer alone, with
    // decoder_status 1 (the bins hold fewer layers than the progression).
    ClientImage first = ci;
    size_t index = 0;
    for (auto& bin : first.bins[0]) {
        const auto& pieces = ci.pieces[static_cast<uint32_t>(index++)];
        if (!pieces.empty()) bin.resize(pieces[1]);
    }
    first.link();
    DecodedImage b = decode_client(e, first, kAll);
    ASSERT_EQ(0, b.status);
    EXPECT_EQ(1, b.decoder_status);
    DecodedImage one = decode_image(&e, cs.data(), cs.size(), [](coding_params& p) { p.quality_level = 3; });
    for (size_t c = 0; c < one.components.size(); ++c)
        EXPECT_TRUE(one.components[c].samples == b.components[c].samples);
    // A bin of garbage bytes and a strict parse: damage, never a crash.
    ClientImage junk = ci;
    for (auto& bin : junk.bins[0])
        for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<uint8_t>(0x5A ^ (i * 37));
    junk.link();
    DecodedImage c = decode_client(e, junk, [](coding_params& p) { p.error_handling = 1; });
    EXPECT_TRUE(c.status == 0 || c.status == QX_J2K_E_BAD_CODESTREAM) << c.status;
    EXPECT_EQ(0u, j2k_tracked_block_count(&e));
}
