// The parser's modes and its treatment of untrusted codestreams: information,
// progression measurement, precinct listing and precinct location; packed packet
// headers (PPM, PPT) made from an opj_compress codestream; tile selection, bytes
// between tile-parts, a missing EOC, and images larger than their data can
// justify.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "DecoderOracle.h"
#include "ImageSink.h"
#include "TestEnv.h"
#include "j2k/core/Markers.h"

namespace {

uint32_t be16(const std::vector<uint8_t>& v, size_t i) { return (v[i] << 8) | v[i + 1]; }
uint32_t be32(const std::vector<uint8_t>& v, size_t i) { return (be16(v, i) << 16) | be16(v, i + 2); }
void put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x)
{
    put16(v, x >> 16);
    put16(v, x & 0xFFFF);
}

std::vector<uint8_t> opj(const std::string& options, int comps = 3, int w = 100, int h = 76)
{
    auto planes = oracle::photo(w, h, comps, 8);
    std::string j2k;
    if (!oracle::encode("opj_compress", planes, w, h, {}, options, &j2k)) return {};
    auto bytes = oracle::read_file(j2k);
    std::remove(j2k.c_str());
    return bytes;
}

struct TilePart {
    size_t start, header, data, end;  // SOT, first header byte, first data byte, end
};

// Tile-parts of a codestream (walked by Psot) and the main header's end.
std::vector<TilePart> tile_parts(const std::vector<uint8_t>& cs, size_t* main_end)
{
    size_t at = 2;
    while (at + 4 <= cs.size() && be16(cs, at) != 0xFF90) at += 2 + be16(cs, at + 2);
    *main_end = at;
    std::vector<TilePart> parts;
    while (at + 12 <= cs.size() && be16(cs, at) == 0xFF90) {
        TilePart t{at, at + 12, 0, at + be32(cs, at + 6)};
        size_t m = t.header;
        while (be16(cs, m) != 0xFF93) m += 2 + be16(cs, m + 2);
        t.data = m + 2;
        parts.push_back(t);
        at = t.end;
    }
    return parts;
}

// The codestream with its packet headers moved into PPT segments (ppm false) or
// one PPM segment of the main header (ppm true). The source has SOP and EPH on
// every packet; the result keeps EPH (in the packed headers) and drops SOP.
std::vector<uint8_t> pack_headers(const std::vector<uint8_t>& cs, bool ppm)
{
    size_t main_end;
    auto parts = tile_parts(cs, &main_end);
    std::vector<std::vector<uint8_t>> headers(parts.size()), bodies(parts.size());
    for (size_t t = 0; t < parts.size(); ++t) {
        size_t at = parts[t].data;
        while (at < parts[t].end) {
            EXPECT_EQ(0xFF91u, be16(cs, at));
            size_t h = at + 6, e = h;
            while (!(cs[e] == 0xFF && cs[e + 1] == 0x92)) ++e;
            headers[t].insert(headers[t].end(), cs.begin() + h, cs.begin() + e + 2);
            size_t b = e + 2, n = b;
            while (n < parts[t].end && !(cs[n] == 0xFF && cs[n + 1] == 0x91)) ++n;
            bodies[t].insert(bodies[t].end(), cs.begin() + b, cs.begin() + n);
            at = n;
        }
    }
    std::vector<uint8_t> out(cs.begin(), cs.begin() + main_end);
    // COD: no SOP markers any more.
    for (size_t m = 2; m < main_end; m += 2 + be16(out, m + 2))
        if (be16(out, m) == 0xFF52) out[m + 4] &= static_cast<uint8_t>(~2);
    if (ppm) {
        std::vector<uint8_t> seg;
        for (auto& h : headers) {
            put32(seg, static_cast<uint32_t>(h.size()));
            seg.insert(seg.end(), h.begin(), h.end());
        }
        // Segments of at most 1000 bytes, so that an Nppm block crosses a segment end.
        for (size_t at = 0, z = 0; at < seg.size(); at += 1000, ++z) {
            size_t n = std::min<size_t>(1000, seg.size() - at);
            out.insert(out.end(), {0xFF, 0x60});
            put16(out, static_cast<uint32_t>(3 + n));
            out.push_back(static_cast<uint8_t>(z));
            out.insert(out.end(), seg.begin() + at, seg.begin() + at + n);
        }
    }
    for (size_t t = 0; t < parts.size(); ++t) {
        std::vector<uint8_t> header(cs.begin() + parts[t].header, cs.begin() + parts[t].data - 2);
        if (!ppm)
            for (size_t at = 0, z = 0; at < headers[t].size(); at += 700, ++z) {
                size_t n = std::min<size_t>(700, headers[t].size() - at);
                header.insert(header.end(), {0xFF, 0x61});
                put16(header, static_cast<uint32_t>(3 + n));
                header.push_back(static_cast<uint8_t>(z));
                header.insert(header.end(), headers[t].begin() + at, headers[t].begin() + at + n);
            }
        uint32_t psot = static_cast<uint32_t>(12 + header.size() + 2 + bodies[t].size());
        out.insert(out.end(), cs.begin() + parts[t].start, cs.begin() + parts[t].start + 6);
        put32(out, psot);
        out.insert(out.end(), cs.begin() + parts[t].start + 10, cs.begin() + parts[t].start + 12);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), {0xFF, 0x93});
        out.insert(out.end(), bodies[t].begin(), bodies[t].end());
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

void expect_same_image(const DecodedImage& a, const DecodedImage& b)
{
    ASSERT_EQ(0, a.status);
    ASSERT_EQ(0, b.status);
    ASSERT_EQ(a.components.size(), b.components.size());
    for (size_t c = 0; c < a.components.size(); ++c) {
        ASSERT_EQ(a.components[c].width, b.components[c].width);
        EXPECT_TRUE(a.components[c].samples == b.components[c].samples) << "component " << c;
    }
}

bool tools() { return oracle::have("opj_compress"); }

}  // namespace

TEST(CodestreamParserTest, PackedPacketHeaders)
{
    if (!tools()) GTEST_SKIP() << "opj_compress not installed";
    for (const std::string& enc : {std::string("-n 4 -SOP -EPH -r 30,8,1 -p RPCL -c [32,32]"),
                                   std::string("-n 3 -SOP -EPH -r 20,5,1 -t 40,32 -TP R")}) {
        SCOPED_TRACE(enc);
        auto cs = opj(enc);
        ASSERT_FALSE(cs.empty());
        TestEnv e;
        DecodedImage plain = decode_image(&e, cs.data(), cs.size());
        for (bool ppm : {false, true}) {
            auto packed = pack_headers(cs, ppm);
            DecodedImage img = decode_image(&e, packed.data(), packed.size());
            SCOPED_TRACE(ppm ? "PPM" : "PPT");
            expect_same_image(plain, img);
            EXPECT_EQ(0, img.decoder_status);
            // Fewer layers from packed headers, as from the packets themselves.
            auto select = [](coding_params& p) { p.quality_level = 2; };
            expect_same_image(decode_image(&e, cs.data(), cs.size(), select),
                              decode_image(&e, packed.data(), packed.size(), select));
        }
        EXPECT_EQ(0u, j2k_tracked_block_count(&e));
    }
}

TEST(CodestreamParserTest, InformationProgressionAndPrecinctModes)
{
    if (!tools()) GTEST_SKIP() << "opj_compress not installed";
    auto cs = opj("-n 4 -r 30,8,1 -p LRCP -c [32,32] -C hello");
    ASSERT_FALSE(cs.empty());
    TestEnv e;
    // Information: the main header and the comments, no tile decoded.
    {
        DecodedImage img;
        coding_params p{};
        qxj2k::decode_selection_defaults(&p);
        p.decode_mode = QX_J2K_PARSE_INFO;
        p.write_tile = image_sink::write_tile;
        p.write_tile_user = &img;
        uint16_t layers = 0;
        ASSERT_EQ(0, e.run([&] { qxj2k::parse_j2k_file(&e, cs.data(), cs.size(), &p, &layers); }));
        EXPECT_EQ(3, layers);
        EXPECT_EQ(3, p.channel_count);
        EXPECT_EQ(100u, p.image_width);
        EXPECT_EQ(76u, p.image_height);
        EXPECT_TRUE(img.components.empty());
        ASSERT_GE(p.comment_count, 1);
        std::string text(reinterpret_cast<char*>(p.comments[0].data), p.comments[0].length);
        EXPECT_EQ("hello", text);
        e.run([&] {
            qxj2k::free_decoder_results(&e, &p);
            params_destroy(&e, &p);
        });
    }
    // Progression measurement: a position after each layer, increasing.
    {
        coding_params p{};
        qxj2k::decode_selection_defaults(&p);
        p.decode_mode = QX_J2K_PARSE_PROGRESSION;
        ASSERT_EQ(0, e.run([&] { qxj2k::parse_j2k_file(&e, cs.data(), cs.size(), &p, nullptr); }));
        ASSERT_EQ(3, p.level_position_count);
        EXPECT_LT(p.level_positions[0], p.level_positions[1]);
        EXPECT_LT(p.level_positions[1], p.level_positions[2]);
        EXPECT_LE(p.level_positions[2], static_cast<int64_t>(cs.size()));
        EXPECT_EQ(1, p.reached_level);
        e.run([&] {
            qxj2k::free_decoder_results(&e, &p);
            params_destroy(&e, &p);
        });
    }
    // Precinct listing: distinct identifiers; a region lists fewer.
    std::set<uint32_t> all;
    for (bool region : {false, true}) {
        coding_params p{};
        qxj2k::decode_selection_defaults(&p);
        p.decode_mode = QX_J2K_PARSE_PRECINCTS;
        if (region) p.region_x0 = 0, p.region_y0 = 0, p.region_x1 = 20, p.region_y1 = 20;
        ASSERT_EQ(0, e.run([&] { qxj2k::parse_j2k_file(&e, cs.data(), cs.size(), &p, nullptr); }));
        std::set<uint32_t> ids(p.precinct_list, p.precinct_list + p.precinct_list_count);
        EXPECT_EQ(static_cast<size_t>(p.precinct_list_count), ids.size());
        if (!region)
            all = ids;
        else {
            EXPECT_LT(ids.size(), all.size());
            for (uint32_t id : ids) EXPECT_TRUE(all.count(id));
        }
        e.run([&] {
            qxj2k::free_decoder_results(&e, &p);
            params_destroy(&e, &p);
        });
    }
    // Locating one precinct: one packet per layer, each inside the data.
    {
        coding_params p{};
        qxj2k::decode_selection_defaults(&p);
        p.service_mode = qxj2k::QX_J2K_SERVICE_LOCATE_PRECINCT;
        p.precinct_id = *all.begin();
        ASSERT_EQ(0, e.run([&] { qxj2k::parse_j2k_file(&e, cs.data(), cs.size(), &p, nullptr); }));
        ASSERT_EQ(3, p.located_count);
        for (int i = 0; i < 3; ++i) {
            EXPECT_GT(p.located_pieces[2 * i + 1], 0u);
            EXPECT_LE(p.located_pieces[2 * i] + p.located_pieces[2 * i + 1], cs.size());
            if (i) { EXPECT_GT(p.located_pieces[2 * i], p.located_pieces[2 * i - 2]); }
        }
        e.run([&] {
            qxj2k::free_decoder_results(&e, &p);
            params_destroy(&e, &p);
        });
    }
    EXPECT_EQ(0u, j2k_tracked_block_count(&e));
}

TEST(CodestreamParserTest, UntrustedStructure)
{
    if (!tools()) GTEST_SKIP() << "opj_compress not installed";
    auto cs = opj("-n 3 -t 40,32 -r 20,5,1");
    ASSERT_FALSE(cs.empty());
    size_t main_end;
    auto parts = tile_parts(cs, &main_end);
    ASSERT_EQ(9u, parts.size());
    TestEnv e;
    DecodedImage full = decode_image(&e, cs.data(), cs.size());
    ASSERT_EQ(0, full.status);
    // A selected tile outside the grid is 203; one that the codestream lacks is 19.
    EXPECT_EQ(203, decode_image(&e, cs.data(), cs.size(), [](coding_params& p) { p.selected_tile = 9; }).status);
    std::vector<uint8_t> first(cs.begin(), cs.begin() + static_cast<long>(parts[1].start));
    first.insert(first.end(), {0xFF, 0xD9});
    EXPECT_EQ(19, decode_image(&e, first.data(), first.size(), [](coding_params& p) { p.selected_tile = 4; }).status);
    // Without EOC, ending where the last tile-part ends: complete.
    std::vector<uint8_t> no_eoc(cs.begin(), cs.end() - 2);
    DecodedImage img = decode_image(&e, no_eoc.data(), no_eoc.size());
    EXPECT_EQ(0, img.status);
    EXPECT_EQ(0, img.decoder_status);
    expect_same_image(full, img);
    // Bytes other than a marker between two tile-parts: 24 in both modes.
    std::vector<uint8_t> junk(cs.begin(), cs.begin() + static_cast<long>(parts[3].start));
    junk.insert(junk.end(), {0x12, 0x34, 0x56, 0x78});
    junk.insert(junk.end(), cs.begin() + static_cast<long>(parts[3].start), cs.end());
    EXPECT_EQ(24, decode_image(&e, junk.data(), junk.size()).status);
    EXPECT_EQ(24, decode_image(&e, junk.data(), junk.size(), [](coding_params& p) { p.error_handling = 1; }).status);
    // A clean codestream decodes in strict mode too.
    EXPECT_EQ(0, decode_image(&e, cs.data(), cs.size(), [](coding_params& p) { p.error_handling = 1; }).status);
    EXPECT_EQ(0u, j2k_tracked_block_count(&e));
}

TEST(CodestreamParserTest, DeclaredSizeNeedsTheData)
{
    // 60000 x 60000, one tile, 5/3, no packets: a 100-byte codestream may not ask
    // for gigabytes; status 1 before anything large is allocated.
    std::vector<uint8_t> cs = {0xFF, 0x4F, 0xFF, 0x51};
    put16(cs, 41);
    put16(cs, 0);
    put32(cs, 60000), put32(cs, 60000), put32(cs, 0), put32(cs, 0);
    put32(cs, 60000), put32(cs, 60000), put32(cs, 0), put32(cs, 0);
    put16(cs, 1);
    cs.insert(cs.end(), {7, 1, 1});
    cs.insert(cs.end(), {0xFF, 0x52, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x01});
    cs.insert(cs.end(), {0xFF, 0x5C, 0x00, 0x13, 0x40});
    for (int i = 0; i < 16; ++i) cs.push_back(0x48);
    cs.insert(cs.end(), {0xFF, 0x90, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x01, 0xFF, 0x93, 0x00});
    TestEnv e;
    DecodedImage img = decode_image(&e, cs.data(), cs.size());
    EXPECT_EQ(1, img.status);
    EXPECT_EQ(0u, j2k_tracked_block_count(&e));
    // With a limit that allows it, the same header is read and the tile set up.
    DecodedImage info =
        decode_image(&e, cs.data(), cs.size(), [](coding_params& p) { p.decode_mode = QX_J2K_PARSE_INFO; });
    EXPECT_EQ(0, info.status);
}
