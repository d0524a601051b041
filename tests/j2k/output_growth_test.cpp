// How the outputs grow: a lossless encoding of many tiles writes its codestream
// tile by tile, and the output must grow geometrically (a number of allocations
// in the order of the logarithm of its length), not by exactly what each tile
// needs (one allocation and a copy of everything written so far per tile, which
// made many-tile encodings quadratic in time). Counted through the host's output
// allocator and the handle's own allocator; the codestreams are checked with
// opj_decompress, which must give the samples back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "EncoderTestUtil.h"
#include "qx_j2k.h"

using enc_test::crop;
using enc_test::decode_with;
using enc_test::load_png;
using enc_test::Photo;
using enc_test::skimage;
using enc_test::tool;

namespace {

// Counts the calls of one allocation pair and remembers the sizes asked for.
struct Counter {
    std::vector<size_t> sizes;
    int frees = 0;
    static void* allocate(void* u, size_t n)
    {
        static_cast<Counter*>(u)->sizes.push_back(n);
        return std::malloc(n);
    }
    static void release(void* u, void* p)
    {
        ++static_cast<Counter*>(u)->frees;
        std::free(p);
    }
    // Allocations of at least `bytes`.
    int at_least(size_t bytes) const
    {
        int n = 0;
        for (size_t s : sizes) n += s >= bytes;
        return n;
    }
};

struct Encoding {
    int status = -1;
    std::vector<uint8_t> bytes;
    int output_allocations = 0;  // calls of the output allocator
    int large_allocations = 0;   // handle blocks of at least half the output's length
};

// A lossless encoding of the interleaved photo in tiles of `tile` x `tile`, through
// qx_j2k_get_output_image with both allocation pairs registered.
Encoding encode(const Photo& photo, uint32_t tile, int type)
{
    std::vector<uint8_t> interleaved(size_t(photo.width) * photo.height * photo.channels);
    for (size_t i = 0; i < size_t(photo.width) * photo.height; ++i)
        for (int c = 0; c < photo.channels; ++c) interleaved[i * photo.channels + c] = uint8_t(photo.planes[c][i]);
    Encoding e;
    Counter handle_memory, output_memory;
    qx_j2k_t* h = nullptr;
    if (qx_j2k_create_with_memory_manager(&h, &handle_memory, &Counter::allocate, &Counter::release) != 0) return e;
    int s = qx_j2k_set_input_image_raw(h, interleaved.data(), photo.height, photo.width, photo.channels,
                                       8 * photo.channels, 1);
    if (!s) s = qx_j2k_set_output_j2k_xform(h, 1, 2);
    if (!s) s = qx_j2k_set_output_j2k_tile_size(h, tile, tile);
    if (!s) s = qx_j2k_set_output_j2k_ratio(h, 0);  // every pass kept
    if (!s) s = qx_j2k_set_output_type(h, type);
    if (!s) s = qx_j2k_set_output_memory_callback(h, &output_memory, &Counter::allocate, &Counter::release);
    uint8_t* out = nullptr;
    uint64_t length = 0;
    const size_t before = handle_memory.sizes.size();
    if (!s) s = qx_j2k_get_output_image(h, &out, &length);
    e.status = s;
    if (!s && out) {
        e.bytes.assign(out, out + length);
        Counter::release(&output_memory, out);  // the caller's: from the output allocator
        Counter during;
        during.sizes.assign(handle_memory.sizes.begin() + long(before), handle_memory.sizes.end());
        e.large_allocations = during.at_least(size_t(length / 2));
    }
    e.output_allocations = int(output_memory.sizes.size());
    qx_j2k_destroy(h);
    EXPECT_EQ(output_memory.frees, e.output_allocations);  // every output block went back
    return e;
}

}  // namespace

// 256 x 256 RGB in 16 tiles of 64 x 64 and in 1,024 tiles of 8 x 8, as a codestream
// and as a JP2 file: the allocations differ by a handful, not by a thousand.
// Before, every tile grew the output by exactly what it needed: 1,024 tiles made
// over a thousand output allocations (and of the handle's, as many of more than
// half the final length).
TEST(OutputGrowthTest, ManyTileLosslessOutputGrowsGeometrically)
{
    const Photo photo = crop(load_png(skimage("astronaut.png"), 3), 256, 256);
    ASSERT_EQ(256u, photo.width);
    for (int type : {QX_J2K_TYPE_J2K, QX_J2K_TYPE_JP2}) {
        SCOPED_TRACE(type == QX_J2K_TYPE_J2K ? "codestream" : "JP2");
        const Encoding few = encode(photo, 64, type), many = encode(photo, 8, type);
        ASSERT_EQ(0, few.status);
        ASSERT_EQ(0, many.status);
        ASSERT_GT(many.bytes.size(), 100000u);
        // A few calls per doubling of a 100 kB output at most, and at most a handful
        // more for 64 times the tiles.
        EXPECT_LE(many.output_allocations, 24);
        EXPECT_LE(many.output_allocations, few.output_allocations + 6);
        // The codestream in the handle's memory (the JP2 writer's input): a growth
        // of a block past half the output happens once or twice, plus the trim.
        EXPECT_LE(many.large_allocations, 4);
        EXPECT_LE(many.large_allocations, few.large_allocations + 2);
        if (!tool("opj_decompress")) continue;
        const std::string ext = type == QX_J2K_TYPE_J2K ? ".j2k" : ".jp2";
        for (const Encoding* e : {&few, &many})
            EXPECT_TRUE(enc_test::same(photo, decode_with("opj_decompress", e->bytes, 3, ext)));
    }
}
