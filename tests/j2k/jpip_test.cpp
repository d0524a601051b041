// JPIP access through the library interface: a server handle cuts a codestream of
// opj_compress into main header, tile headers, tile-parts and precinct data-bins;
// a client handle assembles them; the client image decodes to what
// opj_decompress makes of the whole codestream (and of its first layers when the
// server sends fewer), and so does a codestream our encoder writes from it.
#include "qx_j2k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "EncoderTestUtil.h"

using enc_test::crop;
using enc_test::load_png;
using enc_test::Photo;
using enc_test::read_pnm;
using enc_test::same;
using enc_test::skimage;
using enc_test::temp_path;
using enc_test::tool;
using enc_test::write_bytes;

namespace {

struct Handle {
    qx_j2k_t* h = nullptr;
    Handle() { qx_j2k_create(&h); }
    ~Handle() { qx_j2k_destroy(h); }
    operator qx_j2k_t*() const { return h; }
};

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// opj_compress of the photo with the options, as a codestream.
std::vector<uint8_t> opj_encode(const Photo& p, const std::string& options)
{
    const std::string in = temp_path("jpip_src", ".ppm"), out = temp_path("jpip_src", ".j2k");
    std::string head = "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
    std::vector<uint8_t> b(head.begin(), head.end());
    for (size_t i = 0; i < size_t(p.width) * p.height; ++i)
        for (int c = 0; c < 3; ++c) b.push_back(static_cast<uint8_t>(p.planes[c][i]));
    write_bytes(in, b);
    std::vector<uint8_t> cs;
    if (std::system(("opj_compress -i " + in + " -o " + out + " " + options + " >/dev/null 2>&1").c_str()) == 0)
        cs = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return cs;
}

Photo opj_decode(const std::vector<uint8_t>& cs, const std::string& options = "")
{
    const std::string in = temp_path("jpip_dec", ".j2k"), out = temp_path("jpip_dec", ".ppm");
    write_bytes(in, cs);
    Photo p;
    if (std::system(("opj_decompress -i " + in + " -o " + out + " " + options + " >/dev/null 2>&1").c_str()) == 0)
        p = read_pnm(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return p;
}

// The handle's image decoded by us as interleaved 8-bit samples.
Photo our_decode(qx_j2k_t* h)
{
    Photo p;
    uint8_t* buffer = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bpp = 0;
    if (qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bpp, 1) != 0 || !buffer) return p;
    p.width = uint32_t(width), p.height = uint32_t(height), p.channels = int(channels);
    p.planes.assign(channels, std::vector<uint16_t>(width * height));
    for (size_t i = 0; i < width * height; ++i)
        for (size_t c = 0; c < channels; ++c) p.planes[c][i] = buffer[i * channels + c];
    qx_j2k_free(h, buffer);
    return p;
}

std::vector<uint8_t> take(qx_j2k_t* h, uint8_t* block, uint64_t n)
{
    std::vector<uint8_t> v(block, block + n);
    qx_j2k_free(h, block);
    return v;
}

// The server's pieces, sent to the client: every tile's header and the data-bins
// of its precincts, or (tiles listed in whole_tiles) the tile-part itself.
void transfer(qx_j2k_t* server, qx_j2k_t* client, const std::vector<int32_t>& whole_tiles = {},
              int32_t* incomplete = nullptr)
{
    uint8_t* block = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_main_header(server, &block, &n));
    const std::vector<uint8_t> main_header = take(server, block, n);
    ASSERT_EQ(0, qx_j2k_set_input_j2k_jpip_main_header(client, main_header.data(), main_header.size()));
    uint64_t* tiles = nullptr;
    int32_t count = 0;
    ASSERT_EQ(0, qx_j2k_get_input_j2k_tiles_in_region(server, &tiles, &count));
    const std::vector<uint64_t> all(tiles, tiles + count);
    qx_j2k_free(server, tiles);
    if (incomplete) *incomplete = 0;
    for (uint64_t t : all) {
        const int32_t tile = int32_t(t);
        SCOPED_TRACE(tile);
        if (std::find(whole_tiles.begin(), whole_tiles.end(), tile) != whole_tiles.end()) {
            block = nullptr;
            ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_tile_data(server, tile, &block, &n));
            const std::vector<uint8_t> part = take(server, block, n);
            ASSERT_EQ(0, qx_j2k_set_input_j2k_jpip_tile_data(client, tile, part.data(), part.size()));
            continue;
        }
        block = nullptr;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_tile_header(server, tile, &block, &n));
        const std::vector<uint8_t> header = take(server, block, n);
        ASSERT_EQ(0, qx_j2k_set_input_j2k_jpip_tile_header(client, tile, header.data(), header.size()));
        int32_t* ids = nullptr;
        int32_t k = 0;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_precinct_in_tile_region(server, tile, &ids, &k));
        ASSERT_GT(k, 0);
        const std::vector<int32_t> precincts(ids, ids + k);
        qx_j2k_free(server, ids);
        for (int32_t id : precincts) {
            EXPECT_EQ(tile, id % int32_t(all.size()));
            block = nullptr;
            int32_t complete = -1;
            ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_precinct_data(server, id, &block, &n, &complete));
            const std::vector<uint8_t> bin = take(server, block, n);
            if (complete == 0 && incomplete) ++*incomplete;
            ASSERT_EQ(0, qx_j2k_set_input_j2k_jpip_precinct_data(client, id, bin.data(), bin.size(), complete));
        }
    }
}

struct Source {
    Photo photo;
    std::vector<uint8_t> cs;
};

// 150 x 110 RGB in 64 x 64 tiles (3 x 2), three layers, precincts of 32 x 32
// below the full resolution; reversible, so every decoder agrees exactly.
const Source& source()
{
    static const Source s = [] {
        Source v;
        v.photo = crop(load_png(skimage("astronaut.png"), 3), 150, 110);
        v.cs = opj_encode(v.photo, "-t 64,64 -n 3 -r 30,8,1 -c [32,32],[32,32],[32,32] -SOP -EPH");
        return v;
    }();
    return s;
}

}  // namespace

// Whole image, every layer: the client image decodes (ours) to what opj_decompress
// makes of the source; one tile sent as a whole tile-part joins the others; our
// lossless codestream of the client image decodes with opj_decompress to the same.
TEST(JpipTest, ClientImageDecodesAsTheSource)
{
    if (!tool("opj_compress") || !tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG missing";
    const Source& src = source();
    ASSERT_FALSE(src.cs.empty());
    const Photo reference = opj_decode(src.cs);
    ASSERT_EQ(150u, reference.width);
    struct Case {
        const char* name;
        std::vector<int32_t> whole_tiles;
    };
    const Case cases[] = {
        {"every tile in data-bins", {}}, {"tile 4 whole", {4}}, {"every tile whole", {0, 1, 2, 3, 4, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle server, client;
        ASSERT_EQ(0, qx_j2k_set_input_image(server, src.cs.data(), src.cs.size()));
        transfer(server, client, c.whole_tiles);
        uint8_t fresh = 0;
        ASSERT_EQ(0, qx_j2k_jpip_image_data_in_image(client, &fresh));
        EXPECT_EQ(c.whole_tiles.size() == 6 ? 0 : 1, fresh);
        const Photo ours = our_decode(client);
        EXPECT_TRUE(same(ours, reference));
        // A codestream of our encoder from the client image.
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(client, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(client, 1, -1));
        uint8_t* block = nullptr;
        uint64_t n = 0;
        ASSERT_EQ(0, qx_j2k_get_output_image_type(client, QX_J2K_TYPE_J2K, &block, &n));
        EXPECT_TRUE(same(opj_decode(take(client, block, n)), reference));
    }
}

// The server keeps the first layers when fewer are selected: the data-bins say they
// are incomplete, and the client image decodes as opj_decompress -l does.
TEST(JpipTest, FewerLayersFromTheServer)
{
    if (!tool("opj_compress") || !tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG missing";
    const Source& src = source();
    ASSERT_FALSE(src.cs.empty());
    for (int32_t kept : {1, 2}) {
        SCOPED_TRACE(kept);
        Handle server, client;
        ASSERT_EQ(0, qx_j2k_set_input_image(server, src.cs.data(), src.cs.size()));
        ASSERT_EQ(0, qx_j2k_set_input_j2k_quality_level(server, 4 - kept));  // level q keeps 3 - q + 1 layers
        int32_t incomplete = 0;
        transfer(server, client, {}, &incomplete);
        EXPECT_GT(incomplete, 0);
        EXPECT_TRUE(same(our_decode(client), opj_decode(src.cs, "-l " + std::to_string(kept))));
    }
}

// Edge cases of the server and client calls, and their statuses.
TEST(JpipTest, PiecesListsAndStatuses)
{
    if (!tool("opj_compress")) GTEST_SKIP() << "OpenJPEG missing";
    const Source& src = source();
    ASSERT_FALSE(src.cs.empty());
    Handle server;
    ASSERT_EQ(0, qx_j2k_set_input_image(server, src.cs.data(), src.cs.size()));

    // Main header: the bytes before the first SOT; a short caller buffer gets 32.
    size_t sot = 0;
    while (sot + 1 < src.cs.size() && !(src.cs[sot] == 0xFF && src.cs[sot + 1] == 0x90)) ++sot;
    std::vector<uint8_t> small(sot - 1);
    uint8_t* block = small.data();
    uint64_t n = small.size();
    EXPECT_EQ(QX_J2K_E_BUFFER_TOO_SMALL, qx_j2k_get_input_j2k_jpip_main_header(server, &block, &n));
    EXPECT_EQ(sot, n);
    std::vector<uint8_t> exact(sot);
    block = exact.data();
    EXPECT_EQ(0, qx_j2k_get_input_j2k_jpip_main_header(server, &block, &n));
    EXPECT_TRUE(std::equal(exact.begin(), exact.end(), src.cs.begin()));
    EXPECT_EQ(0, qx_j2k_get_input_j2k_jpip_main_header(server, nullptr, &n));  // the size alone
    EXPECT_EQ(sot, n);

    // Tile-parts: tile 0's starts at the first SOT; its header ends with SOD.
    block = nullptr;
    ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_tile_data(server, 0, &block, &n));
    const std::vector<uint8_t> part = take(server, block, n);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), src.cs.begin() + std::ptrdiff_t(sot)));
    block = nullptr;
    ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_tile_header(server, 0, &block, &n));
    const std::vector<uint8_t> header = take(server, block, n);
    ASSERT_GE(header.size(), 2u);
    EXPECT_EQ(0xFF, header[header.size() - 2]);
    EXPECT_EQ(0x93, header.back());
    block = nullptr;
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_input_j2k_jpip_tile_data(server, 6, &block, &n));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_input_j2k_jpip_tile_header(server, -1, &block, &n));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_input_j2k_jpip_precinct_data(server, -3, &block, &n, nullptr));
    EXPECT_EQ(nullptr, block);

    // A tile in several tile-parts (one per resolution): only the first is served.
    {
        const std::vector<uint8_t> parts = opj_encode(src.photo, "-t 64,64 -n 3 -TP R");
        ASSERT_FALSE(parts.empty());
        Handle split;
        ASSERT_EQ(0, qx_j2k_set_input_image(split, parts.data(), parts.size()));
        block = nullptr;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_tile_data(split, 0, &block, &n));
        const std::vector<uint8_t> first_part = take(split, block, n);
        ASSERT_GE(first_part.size(), 14u);
        EXPECT_EQ(0, first_part[10]);  // TPsot
        EXPECT_EQ(3, first_part[11]);  // TNsot
        const auto at = std::search(parts.begin(), parts.end(), first_part.begin(), first_part.end());
        ASSERT_TRUE(at != parts.end());
        const auto next = at + std::ptrdiff_t(first_part.size());
        ASSERT_TRUE(parts.end() - next > 12);
        EXPECT_EQ(0xFF, next[0]);
        EXPECT_EQ(0x90, next[1]);
    }

    // Tiles in the region (3 x 2 grid of 64 x 64 tiles over 150 x 110).
    struct Region {
        uint64_t x0, y0, x1, y1;
        std::vector<uint64_t> tiles;
    };
    const Region regions[] = {
        {0, 0, 150, 110, {0, 1, 2, 3, 4, 5}},
        {70, 70, 90, 100, {4}},
        {60, 10, 130, 20, {0, 1, 2}},
        {10, 60, 20, 70, {0, 3}},
        {160, 0, 200, 50, {}},  // beyond the image
    };
    for (const Region& r : regions) {
        SCOPED_TRACE(r.x0 * 1000 + r.y0);
        ASSERT_EQ(0, qx_j2k_set_input_j2k_region_level(server, r.x0, r.y0, r.x1, r.y1));
        uint64_t* list = nullptr;
        int32_t count = -1;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_tiles_in_region(server, &list, &count));
        EXPECT_EQ(r.tiles, std::vector<uint64_t>(list, list + count));
        if (list) qx_j2k_free(server, list);
        // A caller list one entry short.
        if (r.tiles.size() > 1) {
            std::vector<uint64_t> room(r.tiles.size() - 1);
            uint64_t* mine = room.data();
            int32_t k = int32_t(room.size());
            EXPECT_EQ(QX_J2K_E_BUFFER_TOO_SMALL, qx_j2k_get_input_j2k_tiles_in_region(server, &mine, &k));
            EXPECT_EQ(int32_t(r.tiles.size()), k);
        }
    }
    // A region inside tile 4: fewer of its precincts than the whole tile has.
    int32_t whole = 0, part_count = 0;
    ASSERT_EQ(0, qx_j2k_set_input_j2k_region_level(server, 0, 0, 150, 110));
    ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_precinct_in_tile_region(server, 4, nullptr, &whole));
    ASSERT_EQ(0, qx_j2k_set_input_j2k_region_level(server, 70, 70, 90, 90));
    ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_precinct_in_tile_region(server, 4, nullptr, &part_count));
    EXPECT_GT(part_count, 0);
    EXPECT_LT(part_count, whole);
    uint64_t position = 9, size = 9;
    EXPECT_EQ(0, qx_j2k_get_input_j2k_jpip_meta_data(server, &position, &size));
    EXPECT_EQ(0u, position);
    EXPECT_EQ(0u, size);

    // Client: identifiers address tile id mod T, entry id div T; a shorter second
    // copy keeps the first; unknown precincts and tiles are refused.
    Handle client;
    ASSERT_EQ(0, qx_j2k_set_input_j2k_jpip_main_header(client, src.cs.data(), sot));
    ASSERT_EQ(0, qx_j2k_set_input_j2k_jpip_tile_header(client, 1, header.data(), header.size()));
    const uint8_t first[4] = {1, 2, 3, 4}, second[2] = {9, 9};
    ASSERT_EQ(0, qx_j2k_set_input_j2k_jpip_precinct_data(client, 1 + 6 * 2, first, 4, 1));
    ASSERT_EQ(0, qx_j2k_set_input_j2k_jpip_precinct_data(client, 1 + 6 * 2, second, 2, 0));
    block = nullptr;
    int32_t complete = -1;
    ASSERT_EQ(0, qx_j2k_get_input_j2k_jpip_precinct_data(client, 13, &block, &n, &complete));
    EXPECT_EQ(std::vector<uint8_t>(first, first + 4), take(client, block, n));
    EXPECT_EQ(1, complete);
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_j2k_jpip_precinct_data(client, 2, first, 4, 1));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_j2k_jpip_precinct_data(client, -7, first, 4, 1));
    EXPECT_EQ(QX_J2K_E_NULL_ARGUMENT, qx_j2k_set_input_j2k_jpip_precinct_data(client, 1, nullptr, 4, 1));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_j2k_jpip_tile_header(client, 6, nullptr, 0));
    EXPECT_EQ(0, qx_j2k_set_input_j2k_jpip_tile_header(client, 2, nullptr, 0));  // a bare SOD
    // A tile-part whose SOT names another tile, or a truncated one.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_j2k_jpip_tile_data(client, 3, part.data(), part.size()));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_j2k_jpip_tile_data(client, 0, part.data(), 8));
    // Tile data twice on a codestream that ends with EOC: one EOC at the end.
    Handle whole_client;
    ASSERT_EQ(0, qx_j2k_set_input_image(whole_client, src.cs.data(), src.cs.size()));
    ASSERT_EQ(0, qx_j2k_set_input_j2k_jpip_tile_data(whole_client, 0, part.data(), part.size()));
    std::vector<uint8_t> longer = part;
    longer.insert(longer.end() - 2, {0xFF, 0xFF});  // filler before the last packet's end
    const uint32_t psot = uint32_t(longer.size());
    for (int i = 0; i < 4; ++i) longer[6 + i] = uint8_t(psot >> (24 - 8 * i));
    ASSERT_EQ(0, qx_j2k_set_input_j2k_jpip_tile_data(whole_client, 0, longer.data(), longer.size()));
    block = nullptr;
    ASSERT_EQ(0, qx_j2k_get_output_image_type(whole_client, QX_J2K_TYPE_J2K, &block, &n));
    const std::vector<uint8_t> joined = take(whole_client, block, n);
    ASSERT_EQ(src.cs.size() + 2, joined.size());
    EXPECT_EQ(0xFF, joined[joined.size() - 2]);
    EXPECT_EQ(0xD9, joined.back());
    EXPECT_FALSE(joined[joined.size() - 4] == 0xFF && joined[joined.size() - 3] == 0xD9);
    // The longer tile-part stands last, before the EOC.
    EXPECT_TRUE(std::equal(longer.begin(), longer.end(), joined.end() - 2 - std::ptrdiff_t(longer.size())));

    uint8_t flag = 7;
    EXPECT_EQ(0, qx_j2k_jpip_reset_new_data_in_tile(client));
    EXPECT_EQ(0, qx_j2k_jpip_image_data_in_image(client, &flag));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(QX_J2K_E_NULL_ARGUMENT, qx_j2k_jpip_image_data_in_image(client, nullptr));
    EXPECT_EQ(0, qx_j2k_set_input_j2k_jpip_meta_data(client, first, 4));

    // No input, an input that is not JPEG 2000, a dead handle.
    Handle empty;
    block = nullptr;
    EXPECT_EQ(QX_J2K_E_NO_INPUT, qx_j2k_get_input_j2k_jpip_main_header(empty, &block, &n));
    const uint8_t grey[4] = {1, 2, 3, 4};
    Handle raw;
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(raw, grey, 2, 2, 1, 8, 1));
    EXPECT_EQ(QX_J2K_E_NOT_J2K_INPUT, qx_j2k_get_input_j2k_jpip_tile_data(raw, 0, &block, &n));
    EXPECT_EQ(QX_J2K_E_NULL_ARGUMENT, qx_j2k_set_input_j2k_jpip_main_header(empty, nullptr, 0));
    EXPECT_EQ(QX_J2K_E_INVALID_HANDLE, qx_j2k_jpip_reset_new_data_in_tile(nullptr));
}
