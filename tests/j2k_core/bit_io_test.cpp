#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <random>
#include <vector>

#include "TestEnv.h"
#include "j2k/core/BitIO.h"
#include "j2k/core/ByteStream.h"

using namespace qxj2k;

namespace {

std::vector<uint8_t> bytes_of(const bit_writer& w) { return std::vector<uint8_t>(w.buffer, w.buffer + w.length); }

}  // namespace

TEST(BitIOTest, StuffingAfterFFAndPadding)
{
    TestEnv e;
    bit_writer w;
    ASSERT_EQ(0, e.run([&] {
        initializeBufferWriter(&e, &w, 128);
        for (int i = 0; i < 15; ++i) writeBit(&e, &w, 1);  // 0xFF then seven 1 bits
        writeBitStuffedPaddedByte(&e, &w, w.last);
    }));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x7F}), bytes_of(w));
    bit_reader r;
    initializeBufferReader(&r, w.buffer, 0, w.buffer + w.length);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(1, readBit(&r)) << i;
    EXPECT_EQ(-1, r.bit_position);
    // Past the end: zeros, and the position stays.
    EXPECT_EQ(0, readBit(&r));
    EXPECT_EQ(2, r.position);

    // A header whose last complete byte is 0xFF ends with an extra 0x00.
    bit_writer w2;
    ASSERT_EQ(0, e.run([&] {
        initializeBufferWriter(&e, &w2, 4);
        for (int i = 0; i < 8; ++i) writeBit(&e, &w2, 1);
        EXPECT_EQ(6, w2.bit_position);
        writeBitStuffedPaddedByte(&e, &w2, w2.last);
        // At a byte boundary after an ordinary byte nothing is added.
        for (int i = 0; i < 8; ++i) writeBit(&e, &w2, i & 1);
        int32_t before = getBufferLength(&w2);
        writeBitStuffedPaddedByte(&e, &w2, w2.last);
        EXPECT_EQ(before, getBufferLength(&w2));
    }));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x00, 0x55}), bytes_of(w2));

    // The reader aligns past the 0x00 that follows a final 0xFF.
    const uint8_t data[] = {0xFF, 0x00, 0xA5};
    initializeBufferReader(&r, data, 0, data + 3);
    for (int i = 0; i < 8; ++i) readBit(&r);
    readPaddedByte(&r);
    EXPECT_EQ(2, r.position);  // the packet body starts at 0xA5
}

TEST(BitIOTest, NoStuffBitsAndRandomRoundTrip)
{
    TestEnv e;
    std::mt19937 rng(7);
    bit_writer w;
    std::vector<int> bits(5000);
    for (int& b : bits) b = (rng() % 4) != 0;  // mostly ones, so 0xFF bytes occur
    ASSERT_EQ(0, e.run([&] {
        initializeBufferWriter(&e, &w, 16);
        writeNoBitStuffedBit(&e, &w, bits[0]);
        for (size_t i = 1; i < bits.size(); ++i) writeBit(&e, &w, bits[i]);
        writeBitStuffedPaddedByte(&e, &w, w.last);
    }));
    ASSERT_GT(w.length, 0);
    EXPECT_NE(0xFF, w.buffer[w.length - 1]);
    bit_reader r;
    initializeBufferReader(&r, w.buffer, 0, w.buffer + w.length);
    EXPECT_EQ(bits[0], readNoBitStuffedBit(&r));
    for (size_t i = 1; i < bits.size(); ++i) ASSERT_EQ(bits[i], readBit(&r)) << i;
    readPaddedByte(&r);
    EXPECT_EQ(w.length, r.position);

    // A byte after 0xFF still carries eight bits without stuffing.
    bit_writer raw;
    ASSERT_EQ(0, e.run([&] {
        initializeBufferWriter(&e, &raw, 8);
        for (int i = 0; i < 16; ++i) writeNoBitStuffedBit(&e, &raw, 1);
    }));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF}), bytes_of(raw));
}

// The buffer starts at the chunk and doubles when it is full, so that a long
// header costs a logarithmic number of copies: 256 bytes at index 128, 512 at 256.
TEST(BitIOTest, WriterDoublesItsBufferWhenFull)
{
    TestEnv e;
    bit_writer w;
    ASSERT_EQ(0, e.run([&] {
        initializeBufferWriter(&e, &w, 128);
        uint8_t* first = w.buffer;
        for (int i = 0; i < 128 * 8; ++i) writeBit(&e, &w, 0);
        EXPECT_EQ(first, w.buffer);  // indices 0..127 fit
        for (int i = 0; i < 8; ++i) writeBit(&e, &w, 1);
        EXPECT_NE(first, w.buffer);  // index 128 grew it
        for (int i = 0; i < 127 * 8; ++i) writeBit(&e, &w, 0);
        EXPECT_EQ(256, w.length);
    }));
    auto* h = reinterpret_cast<j2k_block_header*>(w.buffer - 32);
    EXPECT_EQ(256u, h->size);
    EXPECT_EQ(0xFF, w.buffer[128]);  // the bytes moved with the buffer
    ASSERT_EQ(0, e.run([&] {
        for (int i = 0; i < 8; ++i) writeBit(&e, &w, 0);
    }));
    h = reinterpret_cast<j2k_block_header*>(w.buffer - 32);
    EXPECT_EQ(512u, h->size);
    EXPECT_EQ(0xFF, w.buffer[128]);
    EXPECT_EQ(257, w.length);
}

// The reservation at least doubles when it runs out (byte-wise appends ask for
// 1024 bytes, block-wise ones for the block); bytestream_end trims it to the
// written length once.
TEST(ByteStreamTest, GrowsGeometricallyAndEndTrims)
{
    TestEnv e;
    bytestream s;
    bytestream_init(&e, &s);
    ASSERT_EQ(0, e.run([&] {
        for (int i = 0; i < 1025; ++i) bytestream_write_byte(&s, static_cast<uint8_t>(i));
        EXPECT_EQ(2048u, s.size);
        EXPECT_EQ(1025u, bytestream_length(&s));
        for (int i = 0; i < 1025; ++i) ASSERT_EQ(static_cast<uint8_t>(i), s.buffer[i]);
        std::vector<uint8_t> block(2000, 0xAB);
        bytestream_write_buffer(&s, block.data(), 2000);
        EXPECT_EQ(4096u, s.size);  // doubled: 3025 bytes written
        EXPECT_EQ(3025u, bytestream_length(&s));
        std::vector<uint8_t> big(20000, 0xCD);
        bytestream_write_buffer(&s, big.data(), 20000);
        EXPECT_EQ(23025u, s.size);  // more than double: exactly what is needed
        EXPECT_EQ(0u, s.room);
        bytestream_end(&s);  // room 0: nothing changes
        EXPECT_EQ(23025u, s.size);
        bytestream_increase_size(&e, &s, 100);
        EXPECT_EQ(46050u, s.size);
        EXPECT_EQ(23025u, s.room);
        bytestream_write_byte(&s, 1);
        bytestream_end(&s);
        EXPECT_EQ(23026u, s.size);
        EXPECT_EQ(0u, s.room);
        EXPECT_EQ(0xAB, s.buffer[3024]);
        EXPECT_EQ(0xCD, s.buffer[23024]);
        EXPECT_EQ(1, s.buffer[23025]);
        bytestream_free_output_buffer(&e, &s);
    }));
    EXPECT_EQ(nullptr, s.buffer);
    EXPECT_EQ(0u, j2k_tracked_block_count(&e));

    // A million bytes appended one by one: 10 growths from 1024 bytes, each a copy.
    bytestream_init(&e, &s);
    int growths = 0;
    ASSERT_EQ(0, e.run([&] {
        uint64_t size = 0;
        for (int i = 0; i < 1000000; ++i) {
            bytestream_write_byte(&s, static_cast<uint8_t>(i % 253));
            if (s.size != size) ++growths, size = s.size;
        }
        bytestream_end(&s);
        EXPECT_EQ(1000000u, s.size);
        for (int i = 0; i < 1000000; i += 4999) ASSERT_EQ(i % 253, s.buffer[i]);
        bytestream_free_output_buffer(&e, &s);
    }));
    EXPECT_EQ(11, growths);  // 1024, 2048, ..., 2^20

    const uint8_t data[] = {1, 2};
    bytestream_open_for_read(&s, data, 2);
    EXPECT_EQ(1, bytestream_read(&s));
    EXPECT_EQ(2, bytestream_read(&s));
    EXPECT_EQ(0, bytestream_read(&s));
    EXPECT_EQ(2u, s.room);
}

namespace {
struct OutputAllocator {
    int allocs = 0, frees = 0;
    static void* allocate(void* u, size_t n)
    {
        ++static_cast<OutputAllocator*>(u)->allocs;
        return std::malloc(n);
    }
    static void release(void* u, void* p)
    {
        ++static_cast<OutputAllocator*>(u)->frees;
        std::free(p);
    }
};
}  // namespace

TEST(ByteStreamTest, OutputAllocatorOnlyWithBothCallbacks)
{
    TestEnv e;
    OutputAllocator out;
    e.env.output_user_data = &out;
    e.env.output_allocate = &OutputAllocator::allocate;
    bytestream s;
    bytestream_init(&e, &s);
    ASSERT_EQ(0, e.run([&] {
        bytestream_write_byte(&s, 7);
        EXPECT_EQ(1u, j2k_tracked_block_count(&e));  // tracked: the free callback is missing
        bytestream_free_output_buffer(&e, &s);
    }));
    EXPECT_EQ(0, out.allocs);

    e.env.output_release = &OutputAllocator::release;
    ASSERT_EQ(0, e.run([&] {
        for (int i = 0; i < 3000; ++i) bytestream_write_byte(&s, static_cast<uint8_t>(i * 7));
        bytestream_end(&s);
        EXPECT_EQ(3000u, s.size);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(static_cast<uint8_t>(i * 7), s.buffer[i]);
        EXPECT_EQ(0u, j2k_tracked_block_count(&e));
        bytestream_free_output_buffer(&e, &s);
        void* p = bs_malloc(&e, 10);
        p = bs_realloc(&e, p, 20, 10);
        bs_free(&e, p);
    }));
    EXPECT_GT(out.allocs, 0);
    EXPECT_EQ(out.allocs, out.frees);
}

TEST(ByteStreamTest, MappedStreamGrowsItsFile)
{
    TestEnv e;
    std::string path = testing::TempDir() + "j2k_stream_" + std::to_string(::getpid());
    j2k_mapping m;
    bytestream s;
    bytestream_init(&e, &s);
    ASSERT_EQ(0, e.run([&] {
        internal_set_memory_mapped_output_file_UNIX(&e, path.c_str(), &m, 512);
        s.buffer = m.address;
        s.mapping = &m;
        s.mapped = 1;
        s.size = s.room = 512;
        for (int i = 0; i < 3000; ++i) bytestream_write_byte(&s, static_cast<uint8_t>(i % 251));
        std::vector<uint8_t> tail(100, 0x5A);
        bytestream_write_buffer(&s, tail.data(), 100);
    }));
    EXPECT_EQ(3100u, bytestream_length(&s));
    EXPECT_EQ(0u, j2k_tracked_block_count(&e));  // a mapped stream allocates nothing
    internal_release_memory_mapped_file_UNIX(&e, &m, s.size, bytestream_length(&s));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    std::vector<uint8_t> back(4000);
    size_t n = std::fread(back.data(), 1, back.size(), f);
    std::fclose(f);
    std::remove(path.c_str());
    ASSERT_EQ(3100u, n);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(i % 251, back[i]) << i;
    EXPECT_EQ(0x5A, back[3099]);
}
