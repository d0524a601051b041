// Codewords of our MQ coder, packet-header bits and tag trees, read by OpenJPEG.
//
// The codestream is built by hand: a 16-bit image tiled 1 x 1, so that every tile
// holds one code-block of one sample. Such a block codes its most significant bit
// in significance context 0, its sign in sign context 9 (no neighbours) and every
// lower bit as a refinement (context 14, then 16), all in one MQ segment; the
// packet header signals inclusion and zero bit-planes through tag trees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/BitIO.h"
#include "j2k/core/Bits.h"
#include "j2k/core/MQCoder.h"
#include "j2k/core/TagTree.h"

using namespace qxj2k;

namespace {

constexpr int kDepth = 16, kGuard = 2, kSide = 8;
constexpr int kBitplanes = kGuard + kDepth - 1;  // Mb for the LL band without quantisation

void put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

struct Segment {
    int32_t bytes;
    int passes;
};

// Codeword of one single-sample code-block: its bytes, its codeword segments,
// the number of passes and of leading zero bit-planes. With bypass, passes from
// index 10 on are raw except the cleanup passes, and every segment is terminated
// (ISO/IEC 15444-1 D.6).
std::vector<uint8_t> code_sample(int32_t value, bool bypass, std::vector<Segment>* segments, int* passes,
                                 int* zero_planes)
{
    uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
    int planes = log2ceil(magnitude);
    *zero_planes = kBitplanes - planes;
    *passes = 1 + 3 * (planes - 1);
    std::vector<uint8_t> buf(256);
    mq_encoder_t e;
    mq_encoder_init(&e, buf.data() + 1);
    int32_t done = 0;  // bytes of the segments already closed
    int in_segment = 0;
    auto close = [&](int32_t end) {
        segments->push_back({end - done, in_segment});
        done = end;
        in_segment = 0;
    };
    mq_encode(&e, 0, 1);          // significance, no significant neighbour
    mq_encode(&e, 9, value < 0);  // sign, no neighbour contribution
    ++in_segment;
    int pass = 1;
    for (int p = planes - 2; p >= 0; --p, pass += 3) {
        int bit = (magnitude >> p) & 1;
        bool raw = bypass && pass >= 10;
        if (raw) {
            // Significance propagation codes nothing; refinement one raw bit.
            mq_raw_begin_after_mq(&e);
            mq_raw_put(&e, bit);
            in_segment += 2;
            mq_raw_terminate(&e);
            close(getRealCompressedBufferLength(&e));
            mq_restart_after_raw(&e);
            ++in_segment;  // the cleanup pass: an MQ segment of its own, empty
            mq_terminate(&e);
            if (p > 0) {
                close(getRealCompressedBufferLength(&e) + 1);
                mq_restart(&e);
            }
            continue;
        }
        mq_encode(&e, p == planes - 2 ? 14 : 16, bit);
        in_segment += 3;
        if (bypass && pass + 2 == 9 && p > 0) {
            mq_terminate(&e);
            close(getRealCompressedBufferLength(&e) + 1);
            mq_restart(&e);
        }
    }
    if (!(bypass && pass > 10)) mq_terminate(&e);
    mq_store_pending(&e);
    close(getRealCompressedBufferLength(&e));
    return std::vector<uint8_t>(e.start, e.start + getRealCompressedBufferLength(&e));
}

// Number of coding passes, ISO/IEC 15444-1 Table B.4.
void write_passes(j2k_env* env, bit_writer* w, int n)
{
    auto bits = [&](uint32_t v, int count) {
        for (int i = count - 1; i >= 0; --i) writeBit(env, w, (v >> i) & 1);
    };
    if (n == 1)
        bits(0, 1);
    else if (n == 2)
        bits(2, 2);
    else if (n <= 5)
        bits(0xC | (n - 3), 4);
    else if (n <= 36)
        bits((0xF << 5) | (n - 6), 9);
    else
        bits((0x1FFu << 7) | (n - 37), 16);
}

std::vector<uint8_t> packet(j2k_env* env, const std::vector<uint8_t>& code, const std::vector<Segment>& segments,
                            int passes, int zero)
{
    bit_writer w;
    initializeBufferWriter(env, &w, 16);
    writeNoBitStuffedBit(env, &w, 1);  // the packet is not empty
    auto** leaves = reinterpret_cast<int32_t**>(Alloc2DInternal(env, 1, 1, sizeof(int32_t), 0));
    tag_tree_t inclusion, planes;
    leaves[0][0] = 0;  // included in layer 0
    initializeTagTreeEncoder(env, &inclusion, leaves, 1, 1, &w);
    encodeEnoughIncrementally(env, &inclusion, 0, 0, 0, 0, 0, 0, inclusion.levels - 1);
    leaves[0][0] = zero;
    initializeTagTreeEncoder(env, &planes, leaves, 1, 1, &w);
    encodeEnoughIncrementally(env, &planes, TAG_TREE_ABOVE, 0, 0, 0, 0, 0, planes.levels - 1);
    write_passes(env, &w, passes);
    // Lblock grows until every segment length fits its field.
    int lblock = 3;
    auto field = [&](const Segment& s) { return lblock + log2floor(static_cast<uint32_t>(s.passes)); };
    for (const Segment& s : segments)
        while (field(s) < log2ceil(static_cast<uint32_t>(s.bytes))) {
            writeBit(env, &w, 1);
            ++lblock;
        }
    writeBit(env, &w, 0);
    for (const Segment& s : segments)
        for (int i = field(s) - 1; i >= 0; --i) writeBit(env, &w, (static_cast<uint32_t>(s.bytes) >> i) & 1);
    writeBitStuffedPaddedByte(env, &w, w.last);
    std::vector<uint8_t> out(w.buffer, w.buffer + w.length);
    out.insert(out.end(), code.begin(), code.end());
    freeTagTreeEncoder(env, &inclusion);
    freeTagTreeEncoder(env, &planes);
    return out;
}

std::vector<uint8_t> codestream(j2k_env* env, const std::vector<uint16_t>& samples, bool bypass)
{
    std::vector<uint8_t> cs = {0xFF, 0x4F, 0xFF, 0x51};
    put16(cs, 41);
    put16(cs, 0);                                                    // Rsiz
    put32(cs, kSide), put32(cs, kSide), put32(cs, 0), put32(cs, 0);  // image
    put32(cs, 1), put32(cs, 1), put32(cs, 0), put32(cs, 0);          // 1 x 1 tiles
    put16(cs, 1);                                                    // one component
    cs.insert(cs.end(), {kDepth - 1, 1, 1});
    cs.insert(cs.end(), {0xFF, 0x52});
    put16(cs, 12);
    cs.insert(cs.end(), {0, 0});  // Scod, LRCP
    put16(cs, 1);                 // one layer
    // No MCT, 0 levels, 64 x 64 blocks, the bypass style or none, 5/3.
    cs.insert(cs.end(), {0, 0, 4, 4, uint8_t(bypass ? 1 : 0), 1});
    cs.insert(cs.end(), {0xFF, 0x5C});
    put16(cs, 4);
    cs.push_back(kGuard << 5);  // no quantisation
    cs.push_back(kDepth << 3);  // exponent of the LL band
    for (size_t t = 0; t < samples.size(); ++t) {
        int passes = 0, zero = 0;
        int32_t value = int32_t(samples[t]) - (1 << (kDepth - 1));
        std::vector<Segment> segments;
        std::vector<uint8_t> code = code_sample(value, bypass, &segments, &passes, &zero);
        std::vector<uint8_t> body = packet(env, code, segments, passes, zero);
        cs.insert(cs.end(), {0xFF, 0x90});
        put16(cs, 10);
        put16(cs, static_cast<uint32_t>(t));
        put32(cs, static_cast<uint32_t>(12 + 2 + body.size()));
        cs.insert(cs.end(), {0, 1, 0xFF, 0x93});
        cs.insert(cs.end(), body.begin(), body.end());
    }
    cs.insert(cs.end(), {0xFF, 0xD9});
    return cs;
}

// Decodes the codestream of the samples with opj_decompress and compares.
void check_with_openjpeg(const std::vector<uint16_t>& samples, bool bypass)
{
    SCOPED_TRACE(bypass ? "bypass" : "one MQ segment");
    TestEnv e;
    std::vector<uint8_t> cs;
    ASSERT_EQ(0, e.run([&] { cs = codestream(&e, samples, bypass); }));

    std::string base = testing::TempDir() + "j2k_interop_" + std::to_string(getpid());
    std::ofstream(base + ".j2k", std::ios::binary)
        .write(reinterpret_cast<const char*>(cs.data()), static_cast<std::streamsize>(cs.size()));
    std::string cmd = "opj_decompress -quiet -i " + base + ".j2k -o " + base + ".pgm >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    std::ifstream in(base + ".pgm", std::ios::binary);
    // PNM header tokens; OpenJPEG writes a comment line after the magic.
    auto token = [&in]() {
        std::string t;
        while (in >> t && t[0] == '#') std::getline(in, t);
        return t;
    };
    std::string magic = token();
    int w = std::atoi(token().c_str()), h = std::atoi(token().c_str());
    int maxval = std::atoi(token().c_str());
    in.get();
    ASSERT_EQ("P5", magic);
    ASSERT_EQ(kSide, w);
    ASSERT_EQ(kSide, h);
    ASSERT_EQ(65535, maxval);
    std::vector<uint8_t> raw(2 * kSide * kSide);
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    ASSERT_EQ(static_cast<std::streamsize>(raw.size()), in.gcount());
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(samples[i], (raw[2 * i] << 8) | raw[2 * i + 1]) << "tile " << i;
    std::remove((base + ".j2k").c_str());
    std::remove((base + ".pgm").c_str());
}

}  // namespace

TEST(OpenJpegInteropTest, SingleSampleBlocksDecodeInOpenJpeg)
{
    if (std::system("command -v opj_decompress >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "opj_decompress (libopenjp2-tools) is not installed";
    std::mt19937 rng(12);
    std::vector<uint16_t> samples(kSide * kSide);
    for (auto& s : samples) {
        do s = static_cast<uint16_t>(rng());
        while (s == 1 << (kDepth - 1));  // a zero after the level shift has no coded bit
    }
    samples[0] = 0xFFFF, samples[1] = 0, samples[2] = 0x8001, samples[3] = 0x7FFF;
    check_with_openjpeg(samples, false);
    check_with_openjpeg(samples, true);
}
