// Tile-part registration and search, and the codestream location utilities, on
// small codestreams built byte by byte.
#include <gtest/gtest.h>

#include <vector>

#include "TestEnv.h"
#include "j2k/core/TileParts.h"

using namespace qxj2k;

namespace {

struct Part {
    uint16_t tile;
    uint8_t part, parts;
    std::vector<uint8_t> header;  // marker segments between SOT and SOD
    size_t body;                  // packet bytes after SOD
};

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

// SOC, a SIZ-sized segment and a COD-sized segment (their contents do not matter
// to the walks), the tile-parts and EOC. Records where each tile-part starts.
std::vector<uint8_t> codestream(const std::vector<Part>& parts, std::vector<size_t>* starts, bool eoc = true,
                                const std::vector<uint8_t>& extra_main = {})
{
    std::vector<uint8_t> cs = {0xFF, 0x4F, 0xFF, 0x51};
    put16(cs, 41);
    cs.resize(cs.size() + 39, 0);
    cs.insert(cs.end(), {0xFF, 0x52});
    put16(cs, 12);
    cs.resize(cs.size() + 10, 0);
    cs.insert(cs.end(), extra_main.begin(), extra_main.end());
    for (const Part& p : parts) {
        if (starts) starts->push_back(cs.size());
        uint32_t psot = static_cast<uint32_t>(12 + p.header.size() + 2 + p.body);
        cs.insert(cs.end(), {0xFF, 0x90});
        put16(cs, 10);
        put16(cs, p.tile);
        put32(cs, psot);
        cs.push_back(p.part);
        cs.push_back(p.parts);
        cs.insert(cs.end(), p.header.begin(), p.header.end());
        cs.insert(cs.end(), {0xFF, 0x93});
        for (size_t i = 0; i < p.body; ++i) cs.push_back(uint8_t(0x10 + p.tile * 16 + p.part));
    }
    if (eoc) cs.insert(cs.end(), {0xFF, 0xD9});
    return cs;
}

std::vector<uint8_t> com(uint8_t fill)
{
    std::vector<uint8_t> c = {0xFF, 0x64, 0x00, 0x07, 0x00, 0x01, fill, fill, fill};
    return c;
}

struct Record {
    TestEnv e;
    coding_params p{};
    explicit Record(int tiles)
    {
        p.tile_count = tiles;
        e.run([&] { p.tiles = static_cast<tile_entry*>(SafeCallocInternal(&e, tiles * sizeof(tile_entry))); });
    }
    ~Record()
    {
        e.run([&] {
            SafeFreeInternal(&e, p.tiles);
            if (p.tile_parts) SafeFreeInternal(&e, p.tile_parts);
        });
    }
};

}  // namespace

TEST(TilePartsTest, InterleavedTilePartsBuildOneChainPerTile)
{
    std::vector<size_t> starts;
    auto cs = codestream(
        {{0, 0, 0, {}, 5}, {1, 0, 0, {}, 5}, {0, 1, 0, {}, 5}, {1, 1, 0, {}, 5}, {0, 2, 0, {}, 5}, {1, 2, 0, {}, 5}},
        &starts);
    Record r(2);
    bytestream s;
    ASSERT_EQ(0, r.e.run([&] {
        bytestream_init(&r.e, &s);
        bytestream_open_for_read(&s, cs.data(), cs.size());
        for (size_t i = 0; i < starts.size(); ++i) {
            cs_seek(&s, starts[i] + 2);
            uint16_t L, I;
            int64_t P, pos;
            uint8_t TP, TN;
            read_SOT_marker_values(&s, &L, &I, &P, &TP, &TN, &pos);
            EXPECT_EQ(int64_t(starts[i]), pos);
            r.p.tile_part_seq = static_cast<int64_t>(i);
            maybe_add_tilepart_to_list(&r.e, &r.p, I, P, TP, TN, pos);
        }
    }));
    EXPECT_EQ(0, r.p.tiles[0].first_tile_part);
    EXPECT_EQ(1, r.p.tiles[1].first_tile_part);
    EXPECT_EQ(2, r.p.tile_parts[0].next);
    EXPECT_EQ(4, r.p.tile_parts[2].next);
    EXPECT_EQ(-1, r.p.tile_parts[4].next);
    EXPECT_EQ(3, r.p.tile_parts[1].next);
    EXPECT_EQ(5, r.p.tile_parts[3].next);
    EXPECT_EQ(3, r.p.max_tile_parts);
    // A tile-part met a second time changes nothing.
    ASSERT_EQ(0, r.e.run([&] {
        r.p.tile_part_seq = 2;
        maybe_add_tilepart_to_list(&r.e, &r.p, 0, 99, 1, 0, 1234);
    }));
    EXPECT_EQ(int64_t(starts[2]), r.p.tile_parts[2].start);
    // An Isot outside the tile grid is refused.
    EXPECT_EQ(24, r.e.run([&] { maybe_add_tilepart_to_list(&r.e, &r.p, 2, 20, 0, 1, 0); }));
}

TEST(TilePartsTest, FindTileReadsOnToTilePartsNotYetMet)
{
    std::vector<size_t> starts;
    auto cs = codestream({{0, 0, 3, {}, 4}, {1, 0, 1, {}, 4}, {0, 1, 3, {}, 4}, {0, 2, 3, {}, 4}}, &starts);
    Record r(2);
    bytestream s;
    ASSERT_EQ(0, r.e.run([&] {
        bytestream_init(&r.e, &s);
        bytestream_open_for_read(&s, cs.data(), cs.size());
        // Only the first tile-part is registered, as when the parser reaches its SOD.
        cs_seek(&s, starts[0] + 2);
        uint16_t L, I;
        int64_t P, pos;
        uint8_t TP, TN;
        read_SOT_marker_values(&s, &L, &I, &P, &TP, &TN, &pos);
        maybe_add_tilepart_to_list(&r.e, &r.p, I, P, TP, TN, pos);
        EXPECT_EQ(2, find_tile(&r.e, &r.p, &s, 0, 1));
        EXPECT_EQ(int64_t(starts[2]), int64_t(cs_position(&s)));
        EXPECT_EQ(1, r.p.current_tile_part);
        EXPECT_EQ(3, find_tile(&r.e, &r.p, &s, 0, 2));
        // Along the chain now that they are registered.
        EXPECT_EQ(2, find_tile(&r.e, &r.p, &s, 0, 1));
        EXPECT_EQ(1, find_tile(&r.e, &r.p, &s, 1, 0));
        EXPECT_EQ(-1, find_tile(&r.e, &r.p, &s, 0, 3));
    }));
    EXPECT_EQ(0, r.p.decoder_status);  // the search ended at EOC

    // Garbage where a tile-part was expected: not found, decoder status 2.
    auto cut = codestream({{0, 0, 2, {}, 4}}, nullptr, false);
    cut.insert(cut.end(), {0x12, 0x34, 0x56});
    Record g(1);
    ASSERT_EQ(0, g.e.run([&] {
        bytestream_init(&g.e, &s);
        bytestream_open_for_read(&s, cut.data(), cut.size());
        cs_seek(&s, 4 + 41 + 14 + 2);
        uint16_t L, I;
        int64_t P, pos;
        uint8_t TP, TN;
        read_SOT_marker_values(&s, &L, &I, &P, &TP, &TN, &pos);
        maybe_add_tilepart_to_list(&g.e, &g.p, I, P, TP, TN, pos);
        EXPECT_EQ(-1, find_tile(&g.e, &g.p, &s, 0, 1));
    }));
    EXPECT_EQ(2, g.p.decoder_status);
}

TEST(TilePartsTest, LocationWalks)
{
    std::vector<size_t> starts;
    std::vector<uint8_t> header3 = com(7);
    auto cs = codestream({{0, 0, 1, {}, 3}, {1, 0, 1, {}, 3}, {2, 0, 1, {}, 3}, {3, 0, 1, header3, 3}}, &starts);
    TestEnv e;
    uint64_t main = 0, off = 0, len = 0;
    ASSERT_EQ(0, e.run([&] { main = calculate_j2k_main_header_length(&e, cs.data(), cs.size()); }));
    EXPECT_EQ(starts[0], main);
    int r = -1;
    ASSERT_EQ(0, e.run([&] { r = calculate_j2k_tile_header_location(&e, cs.data(), cs.size(), 3, &off, &len); }));
    EXPECT_EQ(0, r);
    EXPECT_EQ(starts[3] + 12, off);
    EXPECT_EQ(header3.size() + 2, len);
    ASSERT_EQ(0, e.run([&] { r = calculate_j2k_tile_data_location(&e, cs.data(), cs.size(), 2, &off, &len); }));
    EXPECT_EQ(0, r);
    EXPECT_EQ(starts[2], off);
    EXPECT_EQ(12u + 2 + 3, len);
    ASSERT_EQ(0, e.run([&] { r = calculate_j2k_tile_data_location(&e, cs.data(), cs.size(), 9, &off, &len); }));
    EXPECT_EQ(203, r);
    // The header walk raises 203 at EOC.
    EXPECT_EQ(203, e.run([&] { calculate_j2k_tile_header_location(&e, cs.data(), cs.size(), 9, &off, &len); }));
    // Without any SOT the main header is the whole data; a PPT in it is status 13.
    std::vector<uint8_t> bare(cs.begin(), cs.begin() + static_cast<long>(starts[0]));
    ASSERT_EQ(0, e.run([&] { main = calculate_j2k_main_header_length(&e, bare.data(), bare.size()); }));
    EXPECT_EQ(bare.size(), main);
    std::vector<uint8_t> ppt = bare;
    ppt.insert(ppt.end(), {0xFF, 0x61, 0x00, 0x03, 0x00});
    EXPECT_EQ(13, e.run([&] { calculate_j2k_main_header_length(&e, ppt.data(), ppt.size()); }));
    std::vector<uint8_t> junk = bare;
    junk.insert(junk.end(), {0x12, 0x34});
    EXPECT_EQ(13, e.run([&] { calculate_j2k_main_header_length(&e, junk.data(), junk.size()); }));
    // A segment length below 2 cannot be walked.
    std::vector<uint8_t> zero = bare;
    zero.insert(zero.end(), {0xFF, 0x64, 0x00, 0x00});
    EXPECT_EQ(13, e.run([&] { calculate_j2k_main_header_length(&e, zero.data(), zero.size()); }));

    // A Psot of 0 in the last tile-part gives it the rest of the data.
    auto last = codestream({{0, 0, 1, {}, 3}}, nullptr, false);
    last[starts[0] + 6] = last[starts[0] + 7] = last[starts[0] + 8] = last[starts[0] + 9] = 0;
    ASSERT_EQ(0, e.run([&] { r = calculate_j2k_tile_data_location(&e, last.data(), last.size(), 0, &off, &len); }));
    EXPECT_EQ(last.size() - starts[0], len);
}

TEST(TilePartsTest, CountsAndPoints)
{
    TestEnv e;
    auto cs = codestream({{0, 0, 2, {}, 3}, {1, 0, 0, {}, 3}, {0, 1, 2, {}, 3}}, nullptr);
    int64_t n = 0;
    int32_t most = 0;
    ASSERT_EQ(0, e.run([&] { n = count_j2k_tileparts(&e, cs.data(), cs.size(), &most); }));
    EXPECT_EQ(3, n);
    EXPECT_EQ(2, most);
    // With a TLM the entries are counted and the SOTs ignored (three entries with
    // 16-bit tile numbers, tile 4 three times).
    std::vector<uint8_t> tlm = {0xFF, 0x55};
    put16(tlm, 4 + 3 * 6);
    tlm.insert(tlm.end(), {0x00, 0x60});
    for (int i = 0; i < 3; ++i) {
        put16(tlm, 4);
        put32(tlm, 100);
    }
    auto with_tlm = codestream({{0, 0, 1, {}, 3}}, nullptr, true, tlm);
    ASSERT_EQ(0, e.run([&] { n = count_j2k_tileparts(&e, with_tlm.data(), with_tlm.size(), &most); }));
    EXPECT_EQ(3, n);
    EXPECT_EQ(3, most);

    EXPECT_EQ(0u, index_of_tile_containing_point(5, 5, 10, 10, 0, 0, 100, 100));
    EXPECT_EQ(11u, index_of_tile_containing_point(15, 15, 10, 10, 0, 0, 100, 100));
    // A point beyond the image is clamped first.
    EXPECT_EQ(99u, index_of_tile_containing_point(500, 500, 10, 10, 0, 0, 99, 99));
    EXPECT_EQ(0u, index_of_tile_containing_point(5, 5, 0, 10, 0, 0, 100, 100));
}

TEST(TilePartsTest, MergingTilePartsLeavesOneTilePartPerTile)
{
    std::vector<size_t> starts;
    auto cs = codestream({{0, 0, 3, com(1), 4}, {1, 0, 1, {}, 5}, {0, 1, 3, com(2), 6}, {0, 2, 3, {}, 7}}, &starts);
    std::vector<tile_part_entry> table(4);
    uint8_t tiles[] = {0, 1, 0, 0}, parts[] = {0, 0, 1, 2};
    size_t headers[] = {9, 0, 9, 0};
    for (int i = 0; i < 4; ++i) {
        table[i].tile = tiles[i];
        table[i].part = parts[i];
        table[i].start = static_cast<int64_t>(starts[i]);
        table[i].length = static_cast<int64_t>((i + 1 < 4 ? starts[i + 1] : cs.size() - 2) - starts[i]);
        table[i].sod_position = table[i].start + 12 + static_cast<int64_t>(headers[i]);
        table[i].present = 1;
    }
    TestEnv e;
    int64_t count = 4;
    std::vector<uint8_t> buffer = cs;
    ASSERT_EQ(0, e.run([&] {
        coagulate_tileparts_to_single_tilepart(&e, table.data(), &count, buffer.data(), buffer.size());
    }));
    ASSERT_EQ(2, count);
    EXPECT_EQ(0, table[0].tile);
    EXPECT_EQ(1, table[1].tile);
    // Tile 0: one SOT, both COMs, one SOD, 4 + 6 + 7 body bytes.
    int64_t expect = 12 + 9 + 9 + 2 + 4 + 6 + 7;
    EXPECT_EQ(expect, table[0].length);
    size_t t0 = static_cast<size_t>(table[0].start);
    EXPECT_EQ(1, buffer[t0 + 11]);  // TNsot
    EXPECT_EQ(0, buffer[t0 + 10]);  // TPsot
    EXPECT_EQ(0x64, buffer[t0 + 12 + 1]);
    EXPECT_EQ(0x64, buffer[t0 + 12 + 9 + 1]);
    EXPECT_EQ(0x93, buffer[t0 + 12 + 18 + 1]);
    // The bodies follow each other: 4 bytes of part 0, 6 of part 1, 7 of part 2.
    size_t body = t0 + 12 + 18 + 2;
    EXPECT_EQ(0x10, buffer[body]);
    EXPECT_EQ(0x11, buffer[body + 4]);
    EXPECT_EQ(0x12, buffer[body + 10]);
    size_t end = static_cast<size_t>(table[1].start + table[1].length);
    EXPECT_EQ(0xFF, buffer[end]);
    EXPECT_EQ(0xD9, buffer[end + 1]);
    // A table that does not describe the buffer is refused.
    table[0].sod_position = 3;
    count = 2;
    EXPECT_EQ(203, e.run([&] {
        coagulate_tileparts_to_single_tilepart(&e, table.data(), &count, buffer.data(), buffer.size());
    }));
}
