// Codestreams whose packets reach only some of what they declare: opj_compress
// output cut after a few packets of each tile-part (the later components, layers,
// resolutions and precincts never receive one), tiles whose packets hold nothing,
// and structures of many components x layers x levels x tiles over a few bytes.
// What no packet reaches decodes as zero coefficients, the samples opj_decompress
// gives (mid-grey, 0 when signed), also where a colour transform mixes it with
// components that have data, at a reduced resolution and in a region. A component
// is set up only when a packet of it holds something, so what the handle allocates
// follows the data, not the declared structure, and a tile declared beyond the
// decoder's memory bound is refused before anything of it is made.
#include "qx_j2k.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSOT = 0xFF90, kSOD = 0xFF93;

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
void put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

std::string temp(const std::string& tag)
{
    static int counter = 0;
    return testing::TempDir() + "j2kparts_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + tag;
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
bool have(const char* tool) { return run(std::string("command -v ") + tool); }

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Planar 8-bit samples of `components` planes of w x h: smooth ramps beside
// pseudo-random texture, different in every component.
Bytes samples(uint32_t w, uint32_t h, uint32_t components)
{
    Bytes b;
    uint32_t state = 12345;
    for (uint32_t c = 0; c < components; ++c)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                state = state * 1103515245u + 12345u;
                b.push_back((x / 4 + y / 3 + c) % 3 ? uint8_t(state >> 16) : uint8_t(x * 7 + y * 3 + c * 11));
            }
    return b;
}

// opj_compress of the planar samples with its options (SOP segments on every
// packet, so that the packets can be found).
Bytes opj_encode(uint32_t w, uint32_t h, uint32_t components, const std::string& options)
{
    const std::string in = temp(".raw"), out = temp(".j2k");
    write_file(in, samples(w, h, components));
    Bytes cs;
    if (run("opj_compress -i " + in + " -o " + out + " -F " + std::to_string(w) + "," + std::to_string(h) + "," +
            std::to_string(components) + ",8,u -SOP " + options))
        cs = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return cs;
}

// opj_decompress's planar samples (empty when it refuses).
Bytes opj_decode(const Bytes& cs, const std::string& options)
{
    const std::string in = temp(".j2k"), out = temp(".raw");
    write_file(in, cs);
    Bytes raw;
    if (run("opj_decompress -i " + in + " -o " + out + " " + options)) raw = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return raw;
}

// A tile-part: its SOT segment to the SOD marker, and its data.
struct Part {
    Bytes head;
    Bytes data;
};

// The main header and the tile-parts of a codestream.
void take_apart(const Bytes& cs, Bytes* main, std::vector<Part>* parts)
{
    size_t i = 2;
    while (i + 4 <= cs.size() && be16(&cs[i]) != kSOT) i += 2 + be16(&cs[i + 2]);
    main->assign(cs.begin(), cs.begin() + long(i));
    while (i + 12 <= cs.size() && be16(&cs[i]) == kSOT) {
        const uint32_t psot = be32(&cs[i + 6]);
        const size_t end = psot ? i + psot : cs.size() - 2;
        size_t j = i + 12;
        while (be16(&cs[j]) != kSOD) j += 2 + be16(&cs[j + 2]);
        parts->push_back({Bytes(cs.begin() + long(i), cs.begin() + long(j) + 2),
                          Bytes(cs.begin() + long(j) + 2, cs.begin() + long(end))});
        i = end;
    }
}

Bytes put_together(const Bytes& main, const std::vector<Part>& parts)
{
    Bytes out = main;
    for (const Part& p : parts) {
        Bytes head = p.head;
        const uint32_t psot = uint32_t(head.size() + p.data.size());
        for (int k = 0; k < 4; ++k) head[6 + k] = uint8_t(psot >> (24 - 8 * k));
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
    put16(out, 0xFFD9);
    return out;
}

// Each tile-part ends after its first `keep` packets (at a packet's boundary).
Bytes cut_after(const Bytes& cs, size_t keep)
{
    Bytes main;
    std::vector<Part> parts;
    take_apart(cs, &main, &parts);
    for (Part& p : parts) {
        size_t seen = 0;
        for (size_t i = 0; i + 6 <= p.data.size(); ++i)
            if (p.data[i] == 0xFF && p.data[i + 1] == 0x91 && p.data[i + 2] == 0 && p.data[i + 3] == 4 &&
                seen++ == keep) {
                p.data.resize(i);
                break;
            }
    }
    return put_together(main, parts);
}

// The tiles of `zero` hold one empty packet each instead of their data.
Bytes empty_tiles(const Bytes& cs, const std::set<uint32_t>& zero)
{
    Bytes main;
    std::vector<Part> parts;
    take_apart(cs, &main, &parts);
    for (Part& p : parts)
        if (zero.count(be16(&p.head[4]))) p.data = Bytes(1, 0);
    return put_together(main, parts);
}

struct Decoded {
    int status = -1;
    uint32_t decoder_status = 0;
    Bytes planes;     // planar samples
    size_t peak = 0;  // most bytes the handle held at once
    size_t allocations = 0;
};

// What the handle's allocator hands out and gets back.
struct Tally {
    size_t live = 0, peak = 0, count = 0;
    static void* allocate(void* user, size_t n)
    {
        auto* t = static_cast<Tally*>(user);
        auto* block = static_cast<size_t*>(std::malloc(n + 16));
        if (!block) return nullptr;
        *block = n;
        t->live += n;
        t->peak = std::max(t->peak, t->live);
        ++t->count;
        return reinterpret_cast<uint8_t*>(block) + 16;
    }
    static void release(void* user, void* p)
    {
        if (!p) return;
        auto* block = reinterpret_cast<size_t*>(static_cast<uint8_t*>(p) - 16);
        static_cast<Tally*>(user)->live -= *block;
        std::free(block);
    }
};

struct Selection {
    int reduce = 0;
    std::vector<uint64_t> region;  // x0, y0, x1, y1 on the reference grid
};

// Our planar decoding, lenient or strict.
Decoded ours(const Bytes& cs, bool strict, const Selection& sel = {})
{
    Decoded d;
    Tally tally;
    qx_j2k_t* h = nullptr;
    if (qx_j2k_create_with_memory_manager(&h, &tally, &Tally::allocate, &Tally::release) != 0) return d;
    int s = qx_j2k_set_input_image(h, cs.data(), cs.size());
    if (!s) s = qx_j2k_set_input_j2k_error_handling(h, strict ? 1 : 0);
    if (!s && sel.reduce) s = qx_j2k_set_input_j2k_resolution_level(h, sel.reduce + 1, 0);
    if (!s && sel.region.size() == 4)
        s = qx_j2k_set_input_j2k_region_level(h, sel.region[0], sel.region[1], sel.region[2], sel.region[3]);
    uint8_t* buffer = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bpp = 0;
    if (!s) s = qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bpp, 0);
    d.status = s;
    qx_j2k_get_input_j2k_decoder_status(h, &d.decoder_status);
    if (!s && buffer) d.planes.assign(buffer, buffer + length);
    if (buffer) qx_j2k_free(h, buffer);
    qx_j2k_destroy(h);
    d.peak = tally.peak;
    d.allocations = tally.count;
    return d;
}

std::string opj_options(const Selection& sel)
{
    std::string o;
    if (sel.reduce) o += " -r " + std::to_string(sel.reduce);
    if (sel.region.size() == 4)
        o += " -d " + std::to_string(sel.region[0]) + "," + std::to_string(sel.region[1]) + "," +
             std::to_string(sel.region[2]) + "," + std::to_string(sel.region[3]);
    return o;
}

// Samples that differ from the reference by more than `tolerance`, as a message
// (empty when none do).
std::string differences(const Bytes& ours, const Bytes& reference, int tolerance = 0)
{
    if (ours.size() != reference.size())
        return std::to_string(ours.size()) + " samples against " + std::to_string(reference.size());
    size_t n = 0, first = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        if (std::abs(ours[i] - reference[i]) > tolerance && n++ == 0) first = i;
    if (!n) return "";
    return std::to_string(n) + " samples differ, the first at " + std::to_string(first) + ": " +
           std::to_string(ours[first]) + " against " + std::to_string(reference[first]);
}

// Hand-made codestream: components of 8 bits over the reference grid's [x0, x0 + w)
// x [x0, x0 + h) in tiles of tw x th, one COD (layers, levels, order) and QCD, and
// every tile-part holding `data`. Components after the first are subsampled by sub.
Bytes declared(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, uint32_t x0, uint32_t components, uint16_t layers,
               uint8_t levels, uint8_t order, const Bytes& data, uint8_t sub = 1)
{
    Bytes b;
    put16(b, 0xFF4F);
    Bytes siz;
    put16(siz, 0);
    for (uint32_t v : {x0 + w, x0 + h, x0, x0, tw, th, 0u, 0u}) put32(siz, v);
    put16(siz, components);
    for (uint32_t c = 0; c < components; ++c) siz.insert(siz.end(), {7, c ? sub : uint8_t(1), c ? sub : uint8_t(1)});
    auto segment = [&b](uint32_t marker, const Bytes& body) {
        put16(b, marker);
        put16(b, uint32_t(body.size() + 2));
        b.insert(b.end(), body.begin(), body.end());
    };
    segment(0xFF51, siz);
    segment(0xFF52, {0, order, uint8_t(layers >> 8), uint8_t(layers), 0, levels, 4, 4, 0, 1});
    Bytes qcd{0x20};
    for (int i = 0; i < 3 * levels + 1; ++i) qcd.push_back(9 << 3);
    segment(0xFF5C, qcd);
    const uint32_t tiles = ((x0 + w + tw - 1) / tw - x0 / tw) * ((x0 + h + th - 1) / th - x0 / th);
    for (uint32_t t = 0; t < tiles; ++t) {
        put16(b, kSOT);
        put16(b, 10);
        put16(b, t);
        put32(b, uint32_t(14 + data.size()));
        b.push_back(0);
        b.push_back(1);
        put16(b, kSOD);
        b.insert(b.end(), data.begin(), data.end());
    }
    put16(b, 0xFFD9);
    return b;
}

bool peers() { return have("opj_compress") && have("opj_decompress"); }

}  // namespace

// opj_compress codestreams of many components in every progression order, with
// tiles, layers, levels, precincts, colour transforms and progression changes, cut
// after the first packets of each tile-part: the components, layers and precincts
// after the cut never receive a packet. Lenient and strict, every sample is
// opj_decompress's (ending at a packet's boundary is no defect), whole, at a
// reduced resolution and in a region; within 1 for the irreversible filter, as
// the decoder's 9/7 samples are (docs/jpeg2000.md).
TEST(ComponentsWithoutPacketsTest, CutAfterTheFirstPacketsAsOpenJpeg)
{
    if (!peers()) GTEST_SKIP() << "opj_compress / opj_decompress not installed";
    struct Case {
        uint32_t w, h, components;
        std::string options;
        std::vector<size_t> keep;  // packets kept per tile-part
    };
    const Case cases[] = {
        {32, 24, 20, "-t 16,16 -n 3 -p LRCP -r 8,4,1", {1, 5, 23, 61}},
        {32, 24, 20, "-t 16,16 -n 3 -p RLCP -r 8,4,1", {1, 5, 23, 61}},
        {32, 24, 20, "-t 16,16 -n 3 -p RPCL -r 8,4,1", {1, 5, 23, 61}},
        {32, 24, 20, "-t 16,16 -n 3 -p PCRL -r 8,4,1", {1, 5, 23, 61}},
        {32, 24, 20, "-t 16,16 -n 3 -p CPRL -r 8,4,1", {1, 5, 23, 61}},
        // Precincts smaller than the resolutions, code-blocks of 8 x 8.
        {64, 48, 6, "-t 32,32 -n 4 -p RPCL -c [16,16],[8,8] -b 8,8 -r 6,2", {2, 9, 40}},
        {64, 48, 6, "-t 32,32 -n 4 -p PCRL -c [16,16],[8,8] -b 8,8 -r 6,2", {2, 9, 40}},
        // The reversible and the irreversible colour transform: the first component has
        // data where the other two have none (CPRL), or some layers of each (LRCP).
        {40, 40, 3, "-t 20,20 -n 2 -p CPRL -mct 1 -r 4,1", {3, 7}},
        {40, 40, 3, "-t 20,20 -n 2 -p LRCP -mct 1 -r 4,1", {3, 10}},
        {40, 40, 3, "-t 20,20 -n 2 -p CPRL -I -mct 1 -r 4,1", {3, 7}},
        // More than 256 components (two-byte component numbers), and one tile.
        {8, 8, 384, "-n 2 -p CPRL", {1, 150, 500}},
        {8, 8, 384, "-n 2 -p LRCP -r 4,1", {1, 150, 700}},
        // Progression changes: components 0-9 to layer 1, then all to the end.
        {32, 24, 20, "-t 16,16 -n 3 -r 8,4,1 -POC T0=0,0,1,4,10,RPCL/T0=0,0,3,4,20,LRCP", {1, 12, 50}},
    };
    const std::vector<Selection> selections = {{}, {1, {}}, {0, {5, 3, 27, 19}}, {1, {5, 3, 27, 19}}};
    for (const Case& k : cases) {
        const Bytes cs = opj_encode(k.w, k.h, k.components, k.options);
        ASSERT_FALSE(cs.empty()) << k.options;
        for (size_t keep : k.keep) {
            const Bytes cut = cut_after(cs, keep);
            for (const Selection& sel : selections) {
                SCOPED_TRACE(std::to_string(k.components) + " components " + k.options + ", " + std::to_string(keep) +
                             " packets a tile-part," + opj_options(sel));
                const Bytes reference = opj_decode(cut, opj_options(sel));
                ASSERT_FALSE(reference.empty());
                const int tolerance = k.options.find("-I") != std::string::npos ? 1 : 0;
                for (bool strict : {false, true}) {
                    const Decoded d = ours(cut, strict, sel);
                    ASSERT_EQ(0, d.status) << strict;
                    EXPECT_EQ(0u, d.decoder_status) << strict;
                    EXPECT_EQ("", differences(d.planes, reference, tolerance)) << strict;
                }
            }
        }
    }
}

// Tiles that hold one empty packet (no packet holds anything: every coefficient is
// zero) among tiles with data, and all of them so: opj_decompress's samples,
// mid-grey over those tiles, whole, reduced and in a region; also where the colour
// transform joins the components.
TEST(ComponentsWithoutPacketsTest, TilesOfEmptyPacketsAsOpenJpeg)
{
    if (!peers()) GTEST_SKIP() << "opj_compress / opj_decompress not installed";
    struct Case {
        uint32_t w, h, components;
        std::string options;
        std::set<uint32_t> zero;
    };
    const Case cases[] = {
        {48, 40, 20, "-t 16,16 -n 3 -p LRCP -r 8,4,1", {0, 4, 5, 8}},
        {48, 40, 20, "-t 16,16 -n 3 -p RPCL -r 8,4,1", {1, 2, 3, 6, 7}},
        {48, 40, 20, "-t 16,16 -n 3 -p CPRL", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {48, 40, 3, "-t 16,16 -n 2 -p PCRL -mct 1", {2, 3, 4}},
        {48, 40, 3, "-t 16,16 -n 2 -p RLCP -I -mct 1", {0, 8}},
        {9, 7, 384, "-t 4,4 -n 1 -p LRCP", {0, 3, 5}},
    };
    const std::vector<Selection> selections = {{}, {1, {}}, {0, {5, 3, 40, 27}}, {1, {17, 3, 40, 27}}};
    for (const Case& k : cases) {
        const Bytes cs = opj_encode(k.w, k.h, k.components, k.options);
        ASSERT_FALSE(cs.empty()) << k.options;
        const Bytes file = empty_tiles(cs, k.zero);
        for (const Selection& sel : selections) {
            // A region inside the image, a reduction by fewer levels than it has.
            if (sel.region.size() == 4 && (sel.region[2] > k.w || sel.region[3] > k.h)) continue;
            if (sel.reduce && k.options.find("-n 1") != std::string::npos) continue;
            SCOPED_TRACE(std::to_string(k.components) + " components " + k.options + opj_options(sel));
            const Bytes reference = opj_decode(file, opj_options(sel));
            ASSERT_FALSE(reference.empty());
            const int tolerance = k.options.find("-I") != std::string::npos ? 1 : 0;
            for (bool strict : {false, true}) {
                const Decoded d = ours(file, strict, sel);
                ASSERT_EQ(0, d.status) << strict;
                EXPECT_EQ(0u, d.decoder_status) << strict;
                EXPECT_EQ("", differences(d.planes, reference, tolerance)) << strict;
            }
        }
    }
}

// Many components x layers x levels x tiles of packets that include nothing, every
// progression order: each byte 0 is an empty packet, each byte 0x80 a packet that
// says it is not empty and then includes no code-block (the inclusion tree's first
// bit 0). Every sample is mid-grey, as opj_decompress decodes the small ones,
// lenient and strict. The handle holds little more than the output: before, a tile
// made every component's band lists and code-block records at its set-up (tiles of
// one sample over 2,048 components cost seconds each thousand; 16,384 components
// of 32 levels, 190 MB).
TEST(ComponentsWithoutPacketsTest, ManyComponentsLayersLevelsTilesOfEmptyPackets)
{
    struct Case {
        uint32_t components;
        uint16_t layers;
        uint8_t levels;
        uint32_t tiles;  // of one sample, in a row
        uint8_t order;
        size_t bytes;  // packets in each tile-part
        uint8_t byte;  // of each packet
        bool opj;      // small enough for opj_decompress
    };
    const Case cases[] = {
        {16, 3, 5, 12, 0, 1, 0, true},        {16, 3, 5, 12, 1, 2, 0, true},
        {16, 3, 5, 12, 2, 7, 0, true},        {16, 3, 5, 12, 3, 30, 0, true},
        {16, 3, 5, 12, 4, 300, 0, true},      {300, 2, 2, 9, 2, 5, 0, true},
        {16, 3, 5, 12, 0, 9, 0x80, true},     {16, 3, 5, 12, 4, 40, 0x80, true},
        {300, 2, 2, 9, 3, 5, 0x80, true},     {512, 1, 5, 4096, 0, 1, 0, false},
        {512, 1, 5, 4096, 2, 1, 0, false},    {512, 1, 5, 4096, 3, 1, 0, false},
        {512, 1, 5, 4096, 4, 1, 0, false},    {512, 1, 5, 4096, 0, 1, 0x80, false},
        {512, 1, 5, 4096, 2, 2, 0x80, false}, {64, 8, 32, 2000, 1, 3, 0, false},
        {4096, 256, 32, 1, 0, 16, 0, false},  {4096, 256, 32, 1, 0, 16, 0x80, false},
        {2048, 1, 0, 1000, 4, 2, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.components) + " components, " + std::to_string(k.layers) + " layers, " +
                     std::to_string(k.levels) + " levels, " + std::to_string(k.tiles) + " tiles, order " +
                     std::to_string(k.order) + ", " + std::to_string(k.bytes) + " packets of " +
                     std::to_string(k.byte) + " a tile");
        const Bytes file =
            declared(k.tiles, 1, 1, 1, 0, k.components, k.layers, k.levels, k.order, Bytes(k.bytes, k.byte));
        const Bytes grey(size_t(k.components) * k.tiles, 128);
        for (bool strict : {false, true}) {
            const Decoded d = ours(file, strict);
            ASSERT_EQ(0, d.status) << strict;
            EXPECT_EQ(0u, d.decoder_status) << strict;
            EXPECT_EQ("", differences(d.planes, grey)) << strict;
            // The output (planes and the buffer handed out) and a few megabytes.
            EXPECT_LT(d.peak, 3 * grey.size() + (8u << 20)) << strict;
        }
        if (k.opj && peers()) { EXPECT_EQ("", differences(opj_decode(file, ""), grey)); }
    }
}

// 16,384 components of 256 layers and 32 levels in 49 KB: the first has one sample,
// the others none (subsampled by 2 at an odd origin), and 16 empty packets. It
// decodes mid-grey holding a few megabytes (before: every component's 97 bands,
// 190 MB, made before a packet was read). Declared beyond the memory bound (every
// component with one sample: their records would need over 256 MiB), the tile is
// refused with status 1 before anything of it is made.
TEST(ComponentsWithoutPacketsTest, ComponentsCountedBeforeTheyAreMade)
{
    const Bytes sparse = declared(1, 1, 2, 2, 1, 16384, 256, 32, 0, Bytes(16, 0), 2);
    ASSERT_LT(sparse.size(), 50000u);
    for (bool strict : {false, true}) {
        const Decoded d = ours(sparse, strict);
        ASSERT_EQ(0, d.status) << strict;
        EXPECT_EQ(0u, d.decoder_status) << strict;
        // One sample for each component: the first's mid-grey, the others have
        // none in the image and give 0.
        ASSERT_EQ(16384u, d.planes.size());
        Bytes expected(16384, 0);
        expected[0] = 128;
        EXPECT_EQ("", differences(d.planes, expected)) << strict;
        EXPECT_LT(d.peak, size_t(16) << 20) << strict;
    }
    const Bytes dense = declared(1, 1, 1, 1, 0, 16384, 256, 32, 0, Bytes(16, 0));
    for (bool strict : {false, true}) {
        const Decoded d = ours(dense, strict);
        EXPECT_EQ(QX_J2K_E_MEMORY, d.status) << strict;
        EXPECT_LT(d.peak, size_t(16) << 20) << strict;
    }
}
