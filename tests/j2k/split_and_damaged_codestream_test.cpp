// JPEG 2000 inputs of unusual or damaged structure, made in the test from
// opj_compress output by moving marker segments, packets and tile-parts around or
// patching a few bytes: tile-parts past the count their tile announced, a
// progression change in a later tile-part, a tile-part COD with more layers than
// coded, a digital cinema profile, code-blocks with more passes than their
// bit-planes allow, and damaged tile-part structures and JP2 channel boxes. The
// readable ones must give opj_decompress's samples; the damaged ones a data
// status (never success without a decoder status, never 999).
#include "qx_j2k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "EncoderTestUtil.h"

using enc_test::crop;
using enc_test::decode_with;
using enc_test::load_png;
using enc_test::Photo;
using enc_test::skimage;
using enc_test::temp_path;
using enc_test::tool;
using enc_test::write_bytes;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kSOC = 0xFF4F, kSOT = 0xFF90, kSOD = 0xFF93, kEOC = 0xFFD9, kCOD = 0xFF52, kQCD = 0xFF5C,
                   kPOC = 0xFF5F;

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

// A codestream taken apart: the main header's marker segments (SOC left out),
// then each tile-part's SOT fields, header segments and data (after SOD).
struct TilePart {
    uint16_t tile = 0;
    uint8_t part = 0, parts = 1;
    std::vector<Bytes> header;
    Bytes data;
    int32_t psot_change = 0;  // added to the Psot written
};
struct Codestream {
    std::vector<Bytes> main;
    std::vector<TilePart> parts;
    bool eoc = true;
};

Codestream take_apart(const Bytes& cs)
{
    Codestream c;
    size_t i = 2;
    while (i + 4 <= cs.size() && be16(&cs[i]) != kSOT) {
        size_t n = 2 + be16(&cs[i + 2]);
        c.main.emplace_back(cs.begin() + i, cs.begin() + i + n);
        i += n;
    }
    while (i + 12 <= cs.size() && be16(&cs[i]) == kSOT) {
        TilePart t;
        t.tile = uint16_t(be16(&cs[i + 4]));
        uint32_t psot = be32(&cs[i + 6]);
        t.part = cs[i + 10];
        t.parts = cs[i + 11];
        size_t end = psot ? i + psot : cs.size() - 2;
        size_t j = i + 12;
        while (j + 4 <= end && be16(&cs[j]) != kSOD) {
            size_t n = 2 + be16(&cs[j + 2]);
            t.header.emplace_back(cs.begin() + j, cs.begin() + j + n);
            j += n;
        }
        t.data.assign(cs.begin() + j + 2, cs.begin() + end);
        c.parts.push_back(t);
        i = end;
    }
    return c;
}

Bytes put_together(const Codestream& c)
{
    Bytes out;
    put16(out, kSOC);
    for (const Bytes& s : c.main) out.insert(out.end(), s.begin(), s.end());
    for (const TilePart& t : c.parts) {
        Bytes body;
        for (const Bytes& s : t.header) body.insert(body.end(), s.begin(), s.end());
        put16(body, kSOD);
        body.insert(body.end(), t.data.begin(), t.data.end());
        put16(out, kSOT);
        put16(out, 10);
        put16(out, t.tile);
        put32(out, uint32_t(int64_t(12 + body.size()) + t.psot_change));
        out.push_back(t.part);
        out.push_back(t.parts);
        out.insert(out.end(), body.begin(), body.end());
    }
    if (c.eoc) put16(out, kEOC);
    return out;
}

Bytes* segment_of(std::vector<Bytes>& segments, uint16_t marker)
{
    for (Bytes& s : segments)
        if (be16(s.data()) == marker) return &s;
    return nullptr;
}

Bytes segment(uint16_t marker, const Bytes& body)
{
    Bytes s;
    put16(s, marker);
    put16(s, uint32_t(body.size() + 2));
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

// Start of every packet of the data: each begins with an SOP segment.
std::vector<size_t> packet_starts(const Bytes& data)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 6 <= data.size(); ++i)
        if (data[i] == 0xFF && data[i + 1] == 0x91 && data[i + 2] == 0 && data[i + 3] == 4) at.push_back(i);
    return at;
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Photo photo(int channels, uint32_t w, uint32_t h)
{
    return crop(load_png(skimage(channels == 1 ? "camera.png" : "astronaut.png"), channels), w, h);
}

// opj_compress of the photo (samples of `depth` bits: the 8-bit photo shifted up).
Bytes opj_encode(const Photo& p, const std::string& options, const std::string& ext = ".j2k", int depth = 8)
{
    std::string in = temp_path("splitin", p.channels == 1 ? ".pgm" : ".ppm"), out = temp_path("splitout", ext);
    std::string head = std::string(p.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(p.width) + " " +
                       std::to_string(p.height) + "\n" + std::to_string((1 << depth) - 1) + "\n";
    Bytes b(head.begin(), head.end());
    for (size_t i = 0; i < size_t(p.width) * p.height; ++i)
        for (int c = 0; c < p.channels; ++c) {
            uint32_t v = uint32_t(p.planes[c][i]) << (depth - 8) | p.planes[c][i] >> (16 - depth);
            if (depth > 8) b.push_back(uint8_t(v >> 8));
            b.push_back(uint8_t(v));
        }
    write_bytes(in, b);
    Bytes bytes;
    if (run("opj_compress -i " + in + " -o " + out + " " + options)) bytes = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return bytes;
}

struct Decoded {
    int status = -1;
    uint32_t decoder_status = 0;
    Photo photo;
};

// Our raw interleaved output of the file, lenient or strict, with `reduce`
// resolution levels left out.
Decoded ours(const Bytes& file, bool strict, int reduce = 0)
{
    Decoded d;
    qx_j2k_t* h = nullptr;
    if (qx_j2k_create(&h) != 0) return d;
    int s = qx_j2k_set_input_image(h, file.data(), file.size());
    if (s == 0) s = qx_j2k_set_input_j2k_error_handling(h, strict ? 1 : 0);
    if (s == 0 && reduce > 0) s = qx_j2k_set_input_j2k_resolution_level(h, reduce + 1, 0);
    uint8_t* buffer = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bpp = 0;
    if (s == 0) s = qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bpp, 1);
    d.status = s;
    qx_j2k_get_input_j2k_decoder_status(h, &d.decoder_status);
    if (s == 0 && buffer && channels) {
        Photo& p = d.photo;
        p.width = uint32_t(width);
        p.height = uint32_t(height);
        p.channels = int(channels);
        const size_t n = size_t(width) * height;
        const bool wide = bpp / channels > 8;
        p.planes.assign(channels, std::vector<uint16_t>(n));
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < channels; ++c)
                p.planes[c][i] =
                    wide ? reinterpret_cast<const uint16_t*>(buffer)[i * channels + c] : buffer[i * channels + c];
    }
    if (buffer) qx_j2k_free(h, buffer);
    qx_j2k_destroy(h);
    return d;
}

std::string differences(const Photo& a, const Photo& b)
{
    if (a.width != b.width || a.height != b.height || a.planes.size() != b.planes.size())
        return std::to_string(a.width) + "x" + std::to_string(a.height) + "x" + std::to_string(a.planes.size()) +
               " vs " + std::to_string(b.width) + "x" + std::to_string(b.height) + "x" +
               std::to_string(b.planes.size());
    size_t n = 0;
    int most = 0;
    for (size_t c = 0; c < a.planes.size(); ++c)
        for (size_t i = 0; i < a.planes[c].size(); ++i)
            if (a.planes[c][i] != b.planes[c][i]) {
                ++n;
                most = std::max(most, std::abs(int(a.planes[c][i]) - int(b.planes[c][i])));
            }
    return std::to_string(n) + " samples differ, by at most " + std::to_string(most);
}

bool peers() { return tool("opj_compress") && tool("opj_decompress"); }

// opj_decompress -r `reduce` of the codestream (an empty photo when it refuses).
Photo opj_reduced(const Bytes& cs, int channels, int reduce)
{
    std::string in = temp_path("reducedin", ".j2k"), out = temp_path("reducedout", channels == 1 ? ".pgm" : ".ppm");
    write_bytes(in, cs);
    Photo p;
    if (run("opj_decompress -i " + in + " -o " + out + " -r " + std::to_string(reduce))) p = enc_test::read_pnm(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return p;
}

}  // namespace

// A tile in three tile-parts (one per resolution) whose SOT segments all announce
// two (TNsot one short, as some encoders write it): the third tile-part is decoded
// as OpenJPEG decodes it, and the defect is reported (decoder status 2, status 24
// when strict). Before, the third tile-part was dropped without a word.
TEST(SplitCodestreamTest, TilePartsPastTheAnnouncedCountAreDecodedAndReported)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    Bytes cs = opj_encode(photo(3, 48, 40), "-n 3 -TP R");
    Codestream c = take_apart(cs);
    ASSERT_EQ(3u, c.parts.size());
    for (TilePart& t : c.parts) t.parts = 2;
    Bytes short_count = put_together(c);
    Photo reference = decode_with("opj_decompress", short_count, 3);
    ASSERT_TRUE(enc_test::same(reference, decode_with("opj_decompress", cs, 3)));

    Decoded whole = ours(cs, true);
    ASSERT_EQ(0, whole.status);
    EXPECT_EQ(0u, whole.decoder_status);
    Decoded lenient = ours(short_count, false);
    ASSERT_EQ(0, lenient.status);
    EXPECT_EQ(2u, lenient.decoder_status);
    EXPECT_TRUE(enc_test::same(reference, lenient.photo)) << differences(reference, lenient.photo);
    EXPECT_EQ(24, ours(short_count, true).status);
}

// Four tiles in three tile-parts each, interleaved (all tiles' first tile-parts,
// then their second, then their third) as some DICOM encoders write them, every
// SOT announcing two: each tile's third tile-part is decoded as OpenJPEG decodes
// it, lenient with decoder status 2, strict with status 24, as for a tile whose
// tile-parts come one after the other.
TEST(SplitCodestreamTest, InterleavedTilePartsPastTheAnnouncedCount)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    Bytes cs = opj_encode(photo(3, 48, 40), "-t 24,20 -n 3 -TP R");
    Codestream c = take_apart(cs);
    ASSERT_EQ(12u, c.parts.size());
    std::stable_sort(c.parts.begin(), c.parts.end(),
                     [](const TilePart& a, const TilePart& b) { return a.part < b.part; });
    Bytes interleaved = put_together(c);
    for (TilePart& t : c.parts) t.parts = 2;
    Bytes short_count = put_together(c);
    const Photo reference = decode_with("opj_decompress", cs, 3);
    ASSERT_TRUE(enc_test::same(reference, decode_with("opj_decompress", short_count, 3)));

    Decoded whole = ours(interleaved, true);
    ASSERT_EQ(0, whole.status);
    EXPECT_EQ(0u, whole.decoder_status);
    EXPECT_TRUE(enc_test::same(reference, whole.photo)) << differences(reference, whole.photo);
    Decoded lenient = ours(short_count, false);
    ASSERT_EQ(0, lenient.status);
    EXPECT_EQ(2u, lenient.decoder_status);
    EXPECT_TRUE(enc_test::same(reference, lenient.photo)) << differences(reference, lenient.photo);
    EXPECT_EQ(24, ours(short_count, true).status);
}

// One tile in two tile-parts, each with a POC of its own: PCRL over layer 0 in the
// first, RLCP up to layer 2 (so layer 1) in the second. The packets are those of
// an LRCP codestream put in that order; OpenJPEG and Grok decode it as the LRCP
// codestream. Also with both changes in the second tile-part's POC and none in
// the first (they apply to the whole tile: before, a tile without a POC at the
// start of its walk was read in the COD's order).
TEST(SplitCodestreamTest, ProgressionChangeInTheSecondTilePart)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    Bytes cs = opj_encode(photo(3, 96, 80), "-n 3 -r 20,4 -SOP");
    Codestream c = take_apart(cs);
    ASSERT_EQ(1u, c.parts.size());
    const Bytes& data = c.parts[0].data;
    std::vector<size_t> starts = packet_starts(data);
    ASSERT_EQ(18u, starts.size());  // 2 layers x 3 resolutions x 3 components, LRCP
    auto packet = [&](int l, int r, int k) {
        size_t n = size_t(l * 9 + r * 3 + k);
        return Bytes(data.begin() + starts[n], n + 1 < starts.size() ? data.begin() + starts[n + 1] : data.end());
    };
    uint32_t sequence = 0;
    auto append = [&](Bytes& to, Bytes p) {
        p[4] = uint8_t(sequence >> 8);  // SOP numbers follow the new order
        p[5] = uint8_t(sequence++);
        to.insert(to.end(), p.begin(), p.end());
    };
    TilePart first, second;
    first.parts = second.parts = 2;
    second.part = 1;
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 3; ++r) append(first.data, packet(0, r, k));  // PCRL, one precinct
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) append(second.data, packet(1, r, k));  // RLCP
    // RSpoc, CSpoc, LYEpoc (2 bytes), REpoc, CEpoc, Ppoc
    const Bytes pcrl = {0, 0, 0, 1, 3, 3, 3}, rlcp = {0, 0, 0, 2, 3, 3, 1};
    const Photo reference = decode_with("opj_decompress", cs, 3);
    for (bool all_in_second : {false, true}) {
        SCOPED_TRACE(all_in_second ? "both changes in the second tile-part" : "one change per tile-part");
        TilePart a = first, b = second;
        if (all_in_second) {
            Bytes both = pcrl;
            both.insert(both.end(), rlcp.begin(), rlcp.end());
            b.header.push_back(segment(kPOC, both));
        } else {
            a.header.push_back(segment(kPOC, pcrl));
            b.header.push_back(segment(kPOC, rlcp));
        }
        c.parts = {a, b};
        Bytes split = put_together(c);
        ASSERT_TRUE(enc_test::same(reference, decode_with("opj_decompress", split, 3)));
        if (tool("grk_decompress")) { EXPECT_TRUE(enc_test::same(reference, decode_with("grk_decompress", split, 3))); }
        for (bool strict : {false, true}) {
            Decoded d = ours(split, strict);
            ASSERT_EQ(0, d.status) << strict;
            EXPECT_EQ(0u, d.decoder_status);
            EXPECT_TRUE(enc_test::same(reference, d.photo)) << differences(reference, d.photo);
        }
    }
}

// Two tiles, each in two tile-parts whose second holds both changes of the test above
// and whose first holds none, the tile-parts one tile after the other and
// interleaved (first tile-parts, then second ones): each tile takes the changes of
// its own later tile-part, also where its search for them starts in the middle of
// the codestream, after another tile's.
TEST(SplitCodestreamTest, ProgressionChangesInTheLaterTilePartsOfEveryTile)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    Bytes cs = opj_encode(photo(3, 192, 80), "-n 3 -r 20,4 -SOP -t 96,80");
    Codestream c = take_apart(cs);
    ASSERT_EQ(2u, c.parts.size());
    const Photo reference = decode_with("opj_decompress", cs, 3);
    Bytes both = {0, 0, 0, 1, 3, 3, 3};  // PCRL over layer 0, then RLCP up to layer 2
    for (uint8_t v : {0, 0, 0, 2, 3, 3, 1}) both.push_back(v);
    std::vector<TilePart> firsts, seconds;
    for (const TilePart& t : c.parts) {
        const std::vector<size_t> starts = packet_starts(t.data);
        ASSERT_EQ(18u, starts.size());
        auto packet = [&](int l, int r, int k) {
            size_t n = size_t(l * 9 + r * 3 + k);
            return Bytes(t.data.begin() + starts[n],
                         n + 1 < starts.size() ? t.data.begin() + starts[n + 1] : t.data.end());
        };
        uint32_t sequence = 0;  // SOP numbers count the packets of a tile
        auto append = [&](Bytes& to, Bytes p) {
            p[4] = uint8_t(sequence >> 8);
            p[5] = uint8_t(sequence++);
            to.insert(to.end(), p.begin(), p.end());
        };
        TilePart a, b;
        a.tile = b.tile = t.tile;
        a.parts = b.parts = 2;
        b.part = 1;
        for (int k = 0; k < 3; ++k)
            for (int r = 0; r < 3; ++r) append(a.data, packet(0, r, k));
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) append(b.data, packet(1, r, k));
        b.header.push_back(segment(kPOC, both));
        firsts.push_back(a);
        seconds.push_back(b);
    }
    for (bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "one tile after the other");
        c.parts.clear();
        for (size_t i = 0; i < firsts.size(); ++i) {
            c.parts.push_back(firsts[i]);
            if (!interleaved) c.parts.push_back(seconds[i]);
        }
        if (interleaved) c.parts.insert(c.parts.end(), seconds.begin(), seconds.end());
        const Bytes split = put_together(c);
        EXPECT_TRUE(enc_test::same(reference, decode_with("opj_decompress", split, 3)));
        for (bool strict : {false, true}) {
            Decoded d = ours(split, strict);
            ASSERT_EQ(0, d.status) << strict;
            EXPECT_EQ(0u, d.decoder_status);
            EXPECT_TRUE(enc_test::same(reference, d.photo)) << differences(reference, d.photo);
        }
    }
}

// A tile with a tile-part COD that declares more layers than are coded: the tile
// decodes the layers present, strict or not, whether its tile-part ends where the
// next SOT stands or, as the last one, runs to the end of the data (Psot 0) over
// the EOC marker, with SOP segments alone or with SOP and EPH markers, and with
// PLT packet lengths at a reduced resolution. A tile whose packets run out with its
// tile-parts is not a damaged one. The reference is opj_decompress of the
// codestream before the patch (the same coded data; opj_decompress refuses the
// patched one with EPH markers); Grok decodes the patched one to the same samples.
TEST(SplitCodestreamTest, TilePartCodWithMoreLayersThanCoded)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    struct Case {
        int channels;
        uint32_t width, height;
        const char* options;
        size_t tile, tiles;
        uint32_t coded, declared;
        bool last_runs_to_end;
        int reduce;
    };
    const Case cases[] = {
        {3, 48, 40, "-t 24,20 -n 3 -r 40,20 -SOP", 0, 4, 2, 4, false, 0},
        {3, 48, 40, "-t 24,20 -n 3 -r 40,20 -SOP", 3, 4, 2, 4, true, 0},
        // A middle tile of 3 x 3, its packets ending at the next SOT.
        {1, 303, 179, "-t 101,70 -n 6 -r 40,20,10,1 -SOP -EPH", 4, 9, 4, 7, false, 0},
        {1, 303, 179, "-t 101,70 -n 6 -r 40,20,10,1 -EPH", 4, 9, 4, 7, false, 0},
        {3, 48, 40, "-t 24,20 -n 3 -r 40,20 -SOP -EPH", 3, 4, 2, 5, true, 0},
        // With packet lengths, at a reduced resolution (packets passed over by them).
        {1, 303, 179, "-t 101,70 -n 6 -r 40,20,10,1 -SOP -EPH -PLT", 4, 9, 4, 7, false, 1},
        {1, 303, 179, "-t 101,70 -n 6 -r 40,20,10,1 -SOP -EPH -PLT", 4, 9, 4, 7, false, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.options) + " tile " + std::to_string(k.tile) + " reduce " +
                     std::to_string(k.reduce));
        Bytes cs = opj_encode(photo(k.channels, k.width, k.height), k.options);
        Codestream c = take_apart(cs);
        ASSERT_EQ(k.tiles, c.parts.size());
        Bytes cod = *segment_of(c.main, kCOD);
        ASSERT_EQ(k.coded, be16(&cod[6]));
        cod[6] = uint8_t(k.declared >> 8), cod[7] = uint8_t(k.declared);
        const Photo reference =
            k.reduce ? opj_reduced(cs, k.channels, k.reduce) : decode_with("opj_decompress", cs, k.channels);
        ASSERT_GT(reference.width, 0u);
        Codestream more = c;
        more.parts[k.tile].header.push_back(cod);
        Bytes more_layers = put_together(more);
        if (k.last_runs_to_end) {
            // Psot of the last tile-part 0: it runs to the end of the data.
            size_t sot = more_layers.size() - 2 - more.parts[k.tile].data.size() - 2 - cod.size() - 12;
            ASSERT_EQ(kSOT, be16(&more_layers[sot]));
            std::fill(more_layers.begin() + long(sot) + 6, more_layers.begin() + long(sot) + 10, 0);
        }
        if (tool("grk_decompress") && !k.reduce) {
            EXPECT_TRUE(enc_test::same(reference, decode_with("grk_decompress", more_layers, k.channels)));
        }
        for (bool strict : {false, true}) {
            Decoded d = ours(more_layers, strict, k.reduce);
            ASSERT_EQ(0, d.status) << "strict " << strict;
            EXPECT_EQ(0u, d.decoder_status);
            EXPECT_TRUE(enc_test::same(reference, d.photo)) << differences(reference, d.photo);
        }
    }
}

// The SOP flag of a COD allows an SOP segment before each packet; an encoder may
// leave it off any packet. Tile 4 of a 3 x 3 tile codestream (4 layers, SOP and
// EPH) without the SOP segments of its last six packets, and the same tile with a
// tile-part COD of 7 layers whose extra packets are written as empty packets with
// EPH and without SOP: both decode, strict and lenient, to opj_decompress's
// samples of the codestream before the change (OpenJPEG decodes the first to the
// same samples). Before, both were refused with 24. An SOP segment that stands
// there is still checked: a wrong sequence number is refused in strict mode and
// reported with decoder status 2 in lenient mode, as is a wrong Lsop.
TEST(SplitCodestreamTest, PacketsWithoutSopSegmentsWhereTheCodAllowsThem)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    const Bytes cs = opj_encode(photo(1, 303, 179), "-t 101,70 -n 6 -r 40,20,10,1 -SOP -EPH");
    const Codestream c = take_apart(cs);
    ASSERT_EQ(9u, c.parts.size());
    const Photo reference = decode_with("opj_decompress", cs, 1);
    ASSERT_GT(reference.width, 0u);
    const size_t tile = 4;
    const std::vector<size_t> starts = packet_starts(c.parts[tile].data);
    ASSERT_EQ(24u, starts.size());  // 4 layers x 6 resolutions, one precinct each

    Codestream fewer = c;
    Bytes& data = fewer.parts[tile].data;
    for (size_t i = starts.size(); i-- > starts.size() - 6;)  // from the end: earlier starts stay
        data.erase(data.begin() + long(starts[i]), data.begin() + long(starts[i]) + 6);
    ASSERT_EQ(c.parts[tile].data.size() - 36, data.size());  // the Psot falls by 36
    const Bytes without_sop = put_together(fewer);
    EXPECT_TRUE(enc_test::same(reference, decode_with("opj_decompress", without_sop, 1)));

    Codestream more = c;
    Bytes cod = *segment_of(more.main, kCOD);
    ASSERT_EQ(4u, be16(&cod[6]));
    cod[7] = 7;  // layers
    more.parts[tile].header.push_back(cod);
    for (int i = 0; i < 3 * 6; ++i)
        for (uint8_t b : {0x00, 0xFF, 0x92}) more.parts[tile].data.push_back(b);  // empty packet, EPH
    const Bytes empty_packets = put_together(more);
    if (tool("grk_decompress")) {
        EXPECT_TRUE(enc_test::same(reference, decode_with("grk_decompress", empty_packets, 1)));
    }

    for (const Bytes* file : {&without_sop, &empty_packets})
        for (bool strict : {false, true}) {
            SCOPED_TRACE(std::string(file == &without_sop ? "without SOP" : "empty packets") +
                         (strict ? ", strict" : ", lenient"));
            Decoded d = ours(*file, strict);
            ASSERT_EQ(0, d.status);
            EXPECT_EQ(0u, d.decoder_status);
            EXPECT_TRUE(enc_test::same(reference, d.photo)) << differences(reference, d.photo);
        }

    // A wrong sequence number, then a wrong length, in the SOP of tile 4's 10th packet.
    for (int field : {5, 3}) {
        SCOPED_TRACE(field == 5 ? "Nsop" : "Lsop");
        Codestream damaged = c;
        damaged.parts[tile].data[starts[9] + size_t(field)] ^= 0x01;
        const Bytes file = put_together(damaged);
        EXPECT_EQ(24, ours(file, true).status);
        Decoded d = ours(file, false);
        EXPECT_EQ(0, d.status);
        EXPECT_EQ(2u, d.decoder_status);
        ASSERT_EQ(reference.width, d.photo.width);
        EXPECT_FALSE(enc_test::same(reference, d.photo));  // the tile lost its later packets
    }
}

// A tile whose tile-part COD has fewer decomposition levels (1) than the main
// header's (5), decoded at every reduction: up to the tile's own level count the
// samples are opj_decompress's; beyond it the codestream is refused with status 2
// in both modes, as OpenJPEG and Grok refuse it, since that tile cannot be brought
// to the resolution of the others. The main header alone decides how far a request
// is lowered, so the same holds when that tile comes first. Before, the tile was
// written at its own scale into planes sized for the others (a heap overflow at
// the middle tile; wrong sizes when it was the first).
TEST(SplitCodestreamTest, TileWithFewerLevelsThanTheReduction)
{
    if (!peers()) { GTEST_SKIP() << "OpenJPEG missing"; }
    Bytes cs = opj_encode(photo(1, 303, 179), "-t 101,70 -n 6 -r 40,20,10,1");
    Codestream c = take_apart(cs);
    ASSERT_EQ(9u, c.parts.size());
    Bytes cod = *segment_of(c.main, kCOD);
    ASSERT_EQ(0, cod[4] & 1);  // no precinct sizes: the level count is byte 9
    ASSERT_EQ(5, cod[9]);
    cod[6] = 0, cod[7] = 7;  // layers
    cod[9] = 1;              // levels
    for (size_t tile : {4, 0}) {
        Codestream fewer = c;
        fewer.parts[tile].header.push_back(cod);
        const Bytes file = put_together(fewer);
        for (int reduce = 0; reduce <= 5; ++reduce) {
            SCOPED_TRACE("tile " + std::to_string(tile) + " reduce " + std::to_string(reduce));
            const Photo reference = opj_reduced(file, 1, reduce);
            EXPECT_EQ(reduce <= 1, reference.width > 0);
            for (bool strict : {false, true}) {
                Decoded d = ours(file, strict, reduce);
                if (reduce <= 1) {
                    ASSERT_EQ(0, d.status) << "strict " << strict;
                    EXPECT_TRUE(enc_test::same(reference, d.photo)) << differences(reference, d.photo);
                } else {
                    EXPECT_EQ(2, d.status) << "strict " << strict;
                }
            }
        }
    }
}

// Rsiz 3 (digital cinema 2K) and the other profiles of ISO/IEC 15444-1 only
// restrict a plain codestream: it decodes as OpenJPEG decodes it, strict or not.
TEST(ProfileTest, DigitalCinemaAndOtherPlainProfilesDecode)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    Bytes cs = opj_encode(photo(3, 48, 40), "-n 3 -I -r 8");
    ASSERT_FALSE(cs.empty());
    for (uint16_t rsiz : {3, 4, 0x0400}) {
        Bytes profile = cs;
        profile[6] = uint8_t(rsiz >> 8);  // SOC, SIZ marker, Lsiz, then Rsiz
        profile[7] = uint8_t(rsiz);
        Photo reference = decode_with("opj_decompress", profile, 3);
        for (bool strict : {false, true}) {
            Decoded d = ours(profile, strict);
            ASSERT_EQ(0, d.status) << rsiz;
            EXPECT_EQ(0u, d.decoder_status);
            // 9/7: OpenJPEG's synthesis moves some samples by one.
            ASSERT_EQ(reference.planes.size(), d.photo.planes.size());
            for (size_t k = 0; k < reference.planes.size(); ++k)
                for (size_t i = 0; i < reference.planes[k].size(); ++i)
                    ASSERT_LE(std::abs(int(reference.planes[k][i]) - int(d.photo.planes[k][i])), 1);
        }
    }
    // The extensions of ISO/IEC 15444-2 beyond the multi-component transform stay refused.
    Bytes part2 = cs;
    part2[6] = 0x80, part2[7] = 0x02;
    EXPECT_EQ(2, ours(part2, false).status);
}

// A 12-bit lossless codestream whose QCD gives one guard bit fewer than the
// encoder used: every code-block then carries more coding passes than 3 N - 2 of
// the bit-planes the header allows. OpenJPEG and Grok decode the passes that fit
// and agree exactly; so must we, strict or lenient, with every code-block style.
TEST(ExtraPassesTest, PassesBeyondTheBitPlanesAreLeftOut)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    for (const char* modes : {"", "-M 1", "-M 4", "-M 63"}) {
        Bytes cs = opj_encode(photo(1, 64, 48), std::string("-n 3 ") + modes, ".j2k", 12);
        Codestream c = take_apart(cs);
        Bytes* qcd = segment_of(c.main, kQCD);
        ASSERT_TRUE(qcd);
        ASSERT_EQ(2, (*qcd)[4] >> 5) << modes;  // guard bits
        (*qcd)[4] = uint8_t(((*qcd)[4] & 0x1F) | 1 << 5);
        Bytes fewer_guard_bits = put_together(c);
        Photo reference = decode_with("opj_decompress", fewer_guard_bits, 1);
        ASSERT_EQ(1u, reference.planes.size()) << modes;
        if (tool("grk_decompress")) {
            EXPECT_TRUE(enc_test::same(reference, decode_with("grk_decompress", fewer_guard_bits, 1))) << modes;
        }
        for (bool strict : {false, true}) {
            Decoded d = ours(fewer_guard_bits, strict);
            ASSERT_EQ(0, d.status) << modes << " strict " << strict;
            EXPECT_EQ(0u, d.decoder_status);
            EXPECT_TRUE(enc_test::same(reference, d.photo)) << modes << ": " << differences(reference, d.photo);
        }
    }
}

// Damaged tile-part structures: each gives a data status, 24 when strict; when
// lenient either a status or success with the decoder status saying what was
// wrong (1 the data ended early, 2 a tile-part missing or out of place). None is
// decoded as if whole, none answers 999.
TEST(DamagedCodestreamTest, TilePartStructure)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    const Bytes cs = opj_encode(photo(3, 48, 40), "-n 3 -TP R");
    ASSERT_EQ(3u, take_apart(cs).parts.size());
    struct Case {
        const char* name;
        std::function<void(Codestream&)> damage;
        int lenient_status;
        uint32_t lenient_decoder_status;
        bool openjpeg_refuses;
    };
    const Case cases[] = {
        {"a tile-part index past the tile's count", [](Codestream& c) { c.parts[2].part = 5; }, 0, 2, true},
        {"two tile-parts with the same index", [](Codestream& c) { c.parts[2].part = 1; }, 0, 2, false},
        {"a tile-part longer than the data", [](Codestream& c) { c.parts[2].psot_change = 40; }, 0, 1, true},
        {"a tile-part shorter than its packets", [](Codestream& c) { c.parts[0].psot_change = -3; }, 24, 0, true},
        {"no first tile-part", [](Codestream& c) { c.parts.erase(c.parts.begin()); }, 24, 0, true},
        {"no tile-part at all", [](Codestream& c) { c.parts.clear(); }, 24, 0, true},
        {"no tile-part and no EOC",
         [](Codestream& c) {
             c.parts.clear();
             c.eoc = false;
         },
         24, 0, true},
        {"no first tile-part and no EOC",
         [](Codestream& c) {
             c.parts.erase(c.parts.begin());
             c.eoc = false;
         },
         24, 0, true},
    };
    for (const Case& k : cases) {
        Codestream c = take_apart(cs);
        k.damage(c);
        Bytes damaged = put_together(c);
        if (k.openjpeg_refuses) { EXPECT_TRUE(decode_with("opj_decompress", damaged, 3).planes.empty()) << k.name; }
        Decoded lenient = ours(damaged, false);
        EXPECT_EQ(k.lenient_status, lenient.status) << k.name;
        if (lenient.status == 0) { EXPECT_EQ(k.lenient_decoder_status, lenient.decoder_status) << k.name; }
        EXPECT_EQ(24, ours(damaged, true).status) << k.name;
    }
    // One tile of four without any tile-part (OpenJPEG leaves it black, Grok
    // refuses the file): a tile-part missing.
    Codestream tiled = take_apart(opj_encode(photo(3, 48, 40), "-t 24,20 -n 3"));
    ASSERT_EQ(4u, tiled.parts.size());
    tiled.parts.erase(tiled.parts.begin() + 2);
    Bytes missing = put_together(tiled);
    Decoded lenient = ours(missing, false);
    EXPECT_EQ(0, lenient.status);
    EXPECT_EQ(2u, lenient.decoder_status);
    EXPECT_EQ(24, ours(missing, true).status);
}

// SIZ values near the 32-bit limit. An image whose reference grid reaches past
// 2^31 - 1 is refused as unsupported (2, as OpenJPEG refuses it; it was 999). Tiles
// of 2^31 or 2^32 - 1 samples are one tile over the image (Grok decodes it;
// OpenJPEG's signed arithmetic makes it 0 x 0 tiles and refuses it).
TEST(DamagedCodestreamTest, SizValuesNearTheLimit)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    const Bytes cs = opj_encode(photo(1, 48, 40), "-n 3");
    ASSERT_FALSE(cs.empty());
    const Photo reference = decode_with("opj_decompress", cs, 1);
    // SOC, SIZ, Lsiz, Rsiz, then Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz, YTOsiz.
    auto with = [&](std::initializer_list<std::pair<int, uint32_t>> fields) {
        Bytes b = cs;
        for (const auto& f : fields)
            for (int k = 0; k < 4; ++k) b[size_t(8 + 4 * f.first + k)] = uint8_t(f.second >> (24 - 8 * k));
        return b;
    };
    const Bytes far_grid = with({{0, 0x80000030},
                                 {1, 0x80000028},
                                 {2, 0x80000000},
                                 {3, 0x80000000},
                                 {4, 0x100},
                                 {5, 0x100},
                                 {6, 0x7FFFFFF0},
                                 {7, 0x7FFFFFF0}});
    EXPECT_TRUE(decode_with("opj_decompress", far_grid, 1).planes.empty());
    for (bool strict : {false, true}) EXPECT_EQ(2, ours(far_grid, strict).status);
    for (uint32_t side : {0x80000000u, 0xFFFFFFFFu}) {
        Decoded d = ours(with({{4, side}, {5, side}}), true);
        ASSERT_EQ(0, d.status) << side;
        EXPECT_TRUE(enc_test::same(reference, d.photo)) << differences(reference, d.photo);
    }
}

namespace {

Bytes box(const char* type, const Bytes& contents)
{
    Bytes b;
    put32(b, uint32_t(8 + contents.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), contents.begin(), contents.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A JP2 file of the codestream whose header holds the boxes given (ihdr first
// unless left out): signature, file type, header, codestream.
Bytes jp2_file(const Bytes& cs, uint32_t width, uint32_t height, uint16_t components, const Bytes& header_boxes,
               bool with_ihdr = true)
{
    Bytes ihdr;
    put32(ihdr, height);
    put32(ihdr, width);
    put16(ihdr, components);
    ihdr.insert(ihdr.end(), {7, 7, 0, 0});  // 8 bits, compression type 7, colour space known, no IPR
    Bytes colr = {1, 0, 0};
    put32(colr, components >= 3 ? 16 : 17);  // sRGB, grey
    Bytes header = cat({with_ihdr ? box("ihdr", ihdr) : Bytes(), box("colr", colr), header_boxes});
    Bytes ftyp = {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '};
    return cat({box("jP  ", {0x0D, 0x0A, 0x87, 0x0A}), box("ftyp", ftyp), box("jp2h", header), box("jp2c", cs)});
}

// A palette of `entries` entries with three 8-bit columns (a colour ramp).
Bytes palette(uint16_t entries, uint8_t columns = 3)
{
    Bytes b;
    put16(b, entries);
    b.push_back(columns);
    for (int k = 0; k < columns; ++k) b.push_back(7);
    for (uint32_t e = 0; e < entries; ++e)
        for (int k = 0; k < columns; ++k) b.push_back(uint8_t(e * (k + 1) + 40 * k));
    return b;
}
// cmap entries: component, mapping type (0 direct, 1 palette), palette column.
Bytes mapping(std::initializer_list<std::array<int, 3>> entries)
{
    Bytes b;
    for (const auto& e : entries) {
        put16(b, uint32_t(e[0]));
        b.push_back(uint8_t(e[1]));
        b.push_back(uint8_t(e[2]));
    }
    return b;
}
// cdef entries: channel, type, association.
Bytes definitions(std::initializer_list<std::array<int, 3>> entries)
{
    Bytes b;
    put16(b, uint32_t(entries.size()));
    for (const auto& e : entries)
        for (int v : e) put16(b, uint32_t(v));
    return b;
}

}  // namespace

// A lossless colour codestream whose QCD is patched to many more guard bits and a
// larger exponent: the coded bit-planes land 23 planes higher, so that the chroma
// samples (B - G and R - G of 255) decode near 2^31 and the inverse reversible colour
// transform adds two of them. The sums are taken without overflowing (they were
// 32-bit additions: undefined, a sanitizer report); whatever the samples become, the
// answer is a decode or a data status, never 999.
TEST(DamagedCodestreamTest, ReversibleColourTransformOfSamplesNearTheLimit)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    Photo magenta;
    magenta.width = 4, magenta.height = 4, magenta.channels = 3;
    magenta.planes = {std::vector<uint16_t>(16, 255), std::vector<uint16_t>(16, 0), std::vector<uint16_t>(16, 255)};
    Codestream c = take_apart(opj_encode(magenta, "-n 1"));
    ASSERT_FALSE(c.parts.empty());
    Bytes* qcd = segment_of(c.main, kQCD);
    ASSERT_NE(nullptr, qcd);
    // Marker, Lqcd, Sqcd (guard bits in the top three bits), then one exponent
    // byte per band (reversible: exponent << 3).
    const int guard = (*qcd)[4] >> 5;
    ASSERT_EQ(0, (*qcd)[4] & 0x1F);
    (*qcd)[4] = uint8_t(7 << 5);
    for (size_t k = 5; k < qcd->size(); ++k)
        (*qcd)[k] = uint8_t(std::min(31, ((*qcd)[k] >> 3) + 23 - (7 - guard)) << 3);
    const Bytes patched = put_together(c);
    for (bool strict : {false, true}) {
        const Decoded d = ours(patched, strict);
        EXPECT_NE(999, d.status) << strict;
    }
}

// The same patch in an sYCC JP2 (no component transform): Y and Cr of 127 decode
// near 2^30 and Y + 1.402 Cr lies beyond the 32-bit range. The float result was
// cast to a 32-bit sample (undefined, the qxic fuzz target found it; x86 makes it
// the most negative value, so red came out 0); it is kept to the limit, and red
// saturates at 255 as the sample's sign says.
TEST(DamagedCodestreamTest, SyccConversionOfSamplesNearTheLimit)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    Photo magenta;
    magenta.width = 4, magenta.height = 4, magenta.channels = 3;
    magenta.planes = {std::vector<uint16_t>(16, 255), std::vector<uint16_t>(16, 0), std::vector<uint16_t>(16, 255)};
    Bytes file = opj_encode(magenta, "-n 1 -mct 0", ".jp2");
    ASSERT_FALSE(file.empty());
    size_t q = 0;
    while (q + 5 < file.size() && !(file[q] == 0xFF && file[q + 1] == 0x5C)) ++q;
    ASSERT_LT(q + 5, file.size());
    const size_t end = q + 2 + be16(&file[q + 2]);
    const int guard = file[q + 4] >> 5;
    ASSERT_EQ(0, file[q + 4] & 0x1F);
    file[q + 4] = uint8_t(7 << 5);
    for (size_t e = q + 5; e < end; ++e) file[e] = uint8_t(std::min(31, (file[e] >> 3) + 23 - (7 - guard)) << 3);
    // The colr box's enumerated colour space: sRGB (16) made sYCC (18).
    size_t c = 0;
    while (c + 15 < file.size() && std::string(file.begin() + c, file.begin() + c + 4) != "colr") ++c;
    ASSERT_LT(c + 15, file.size());
    ASSERT_EQ(16u, be32(&file[c + 7]));
    file[c + 10] = 18;
    for (bool strict : {false, true}) {
        const Decoded d = ours(file, strict);
        ASSERT_EQ(0, d.status) << strict;
        ASSERT_EQ(3u, d.photo.planes.size());
        EXPECT_EQ(std::vector<uint16_t>(16, 255), d.photo.planes[0]) << strict;
    }
}

namespace {

// A refused input leaves the handle without input, also one that held a sound
// image before: its output calls answer 203 and its information calls 111, as
// before any input, through the detecting, the typed and the file loads. (The
// raw output still decoded a refused JP2, 192 bytes of palette output through a
// cmap that names a component the image does not have.)
void expect_no_input_after_refusal(const Bytes& refused, int status, const Bytes& sound)
{
    const std::string path = temp_path("refused", ".jp2");
    write_bytes(path, refused);
    enum Load { kDetected, kTyped, kFile };
    for (Load load : {kDetected, kTyped, kFile})
        for (bool loaded_before : {false, true}) {
            SCOPED_TRACE(std::to_string(load) + (loaded_before ? ", after a sound image" : ""));
            qx_j2k_t* h = nullptr;
            ASSERT_EQ(0, qx_j2k_create(&h));
            if (loaded_before) { ASSERT_EQ(0, qx_j2k_set_input_image(h, sound.data(), sound.size())); }
            const int s = load == kDetected ? qx_j2k_set_input_image(h, refused.data(), refused.size())
                          : load == kTyped
                              ? qx_j2k_set_input_image_type(h, QX_J2K_TYPE_JP2, refused.data(), refused.size())
                              : qx_j2k_set_input_image_file(h, path.c_str());
            EXPECT_EQ(status, s);
            uint8_t* buffer = nullptr;
            uint64_t length = 0, height = 0, width = 0, channels = 0, bpp = 0;
            EXPECT_EQ(203, qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bpp, 0));
            EXPECT_EQ(nullptr, buffer);
            EXPECT_EQ(203, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &buffer, &length));
            EXPECT_EQ(nullptr, buffer);
            uint64_t w = 0, hh = 0, b = 0, c = 0;
            EXPECT_EQ(111, qx_j2k_get_input_image_info(h, &w, &hh, &b, &c));
            int32_t type = -1;
            EXPECT_EQ(0, qx_j2k_get_input_type(h, &type));
            EXPECT_EQ(0, type);
            if (buffer) qx_j2k_free(h, buffer);
            qx_j2k_destroy(h);
        }
    std::remove(path.c_str());
}

}  // namespace

// JP2 header boxes that do not agree with each other or with the codestream are
// refused, strict or lenient, as OpenJPEG refuses them: channel definitions with
// 220 (the status of a channel-definition defect), the others with 204 (a
// malformed JP2 box structure); the same files with sound boxes decode as
// OpenJPEG decodes them.
TEST(DamagedJp2Test, ChannelBoxes)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    const uint32_t W = 48, H = 40;
    const Bytes grey = opj_encode(photo(1, W, H), "-n 3"), rgb = opj_encode(photo(3, W, H), "-n 3");
    ASSERT_FALSE(grey.empty());
    ASSERT_FALSE(rgb.empty());
    const Bytes sound_palette = box("pclr", palette(256)),
                sound_mapping = box("cmap", mapping({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}));
    struct Case {
        const char* name;
        Bytes file;
        bool sound;
        int status = 204;  // for a damaged file
    };
    const Case cases[] = {
        {"palette", jp2_file(grey, W, H, 1, cat({sound_palette, sound_mapping})), true},
        {"channel definitions", jp2_file(rgb, W, H, 3, box("cdef", definitions({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}))),
         true},
        {"no ihdr", jp2_file(rgb, W, H, 3, Bytes(), false), false},
        {"a palette of 0 entries", jp2_file(grey, W, H, 1, cat({box("pclr", palette(0)), sound_mapping})), false},
        {"cmap names a component past the image's",
         jp2_file(grey, W, H, 1, cat({sound_palette, box("cmap", mapping({{0, 1, 0}, {1, 1, 1}, {0, 1, 2}}))})), false},
        {"cmap names a palette column past the palette's",
         jp2_file(grey, W, H, 1, cat({sound_palette, box("cmap", mapping({{0, 1, 0}, {0, 1, 1}, {0, 1, 3}}))})), false},
        {"cmap with fewer entries than palette columns",
         jp2_file(grey, W, H, 1, cat({sound_palette, box("cmap", mapping({{0, 1, 0}, {0, 1, 1}}))})), false},
        {"incomplete channel definitions", jp2_file(rgb, W, H, 3, box("cdef", definitions({{0, 0, 1}, {1, 0, 2}}))),
         false, 220},
        {"a channel definition past the image's channels",
         jp2_file(rgb, W, H, 3, box("cdef", definitions({{0, 0, 1}, {1, 0, 2}, {5, 0, 3}}))), false, 220},
    };
    for (const Case& k : cases) {
        Photo reference = decode_with("opj_decompress", k.file, 3, ".jp2");
        EXPECT_EQ(k.sound, !reference.planes.empty()) << k.name;
        if (!k.sound) expect_no_input_after_refusal(k.file, k.status, cases[0].file);
        for (bool strict : {false, true}) {
            Decoded d = ours(k.file, strict);
            if (!k.sound) {
                EXPECT_EQ(k.status, d.status) << k.name;
                continue;
            }
            ASSERT_EQ(0, d.status) << k.name;
            EXPECT_EQ(0u, d.decoder_status) << k.name;
            EXPECT_TRUE(enc_test::same(reference, d.photo)) << k.name << ": " << differences(reference, d.photo);
        }
    }
}

namespace {

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A main header written field by field: w x h samples in tiles of tw x th,
// `components` unsigned 8-bit components (two-byte component numbers above 256), a
// COD of LRCP with `layers` layers, `levels` levels, 64 x 64 blocks and the 5/3
// filter, and a QCD without quantization. SOC included.
Bytes main_header(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, uint32_t components, uint16_t layers,
                  uint8_t levels)
{
    Bytes b;
    put16(b, kSOC);
    Bytes siz;
    put16(siz, 0);
    for (uint32_t v : {w, h, 0u, 0u, tw, th, 0u, 0u}) put32(siz, v);
    put16(siz, components);
    for (uint32_t c = 0; c < components; ++c) siz.insert(siz.end(), {7, 1, 1});
    append(b, segment(0xFF51, siz));
    append(b, segment(kCOD, {0, 0, uint8_t(layers >> 8), uint8_t(layers), 0, levels, 4, 4, 0, 1}));
    Bytes qcd{0x20};
    for (int i = 0; i < 3 * levels + 1; ++i) qcd.push_back(9 << 3);
    append(b, segment(kQCD, qcd));
    return b;
}

// A tile-part: SOT, the header segments, SOD and the data.
Bytes tile_part(uint16_t tile, const Bytes& data, const Bytes& header = {}, uint8_t part = 0, uint8_t parts = 1)
{
    Bytes b;
    put16(b, kSOT);
    put16(b, 10);
    put16(b, tile);
    put32(b, uint32_t(14 + header.size() + data.size()));
    b.push_back(part);
    b.push_back(parts);
    append(b, header);
    put16(b, kSOD);
    append(b, data);
    return b;
}

// n progression changes of one range as POC entries (wide: two-byte component
// numbers, as with more than 256 components).
Bytes changes(size_t n, uint8_t r0, uint16_t c0, uint16_t layers, uint8_t r1, uint16_t c1, uint8_t order,
              bool wide = false)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i) {
        b.push_back(r0);
        if (wide) b.push_back(uint8_t(c0 >> 8));
        b.push_back(uint8_t(c0));
        put16(b, layers);
        b.push_back(r1);
        if (wide) b.push_back(uint8_t(c1 >> 8));
        b.push_back(uint8_t(c1));
        b.push_back(order);
    }
    return b;
}

bool all_zero(const Photo& p)
{
    for (const auto& plane : p.planes)
        if (std::any_of(plane.begin(), plane.end(), [](uint16_t v) { return v != 0; })) return false;
    return !p.planes.empty();
}

}  // namespace

// Tile-parts that hold no packet data (an SOT and an SOD, then the next SOT or EOC):
// nothing of such a tile was coded, and its data ended where its first packet was
// expected, as a codestream cut there ends. Strict decoding refuses it with 24;
// lenient decoding gives decoder status 1 and leaves the tile black, as a tile
// without any tile-part. OpenJPEG refuses these tiles. Before, they decoded as
// complete (status 0, decoder status 0, a grey picture). A tile whose first
// tile-part is empty and whose packets follow in a second one decodes in full, and
// so does one whose packet headers stand in PPM or PPT segments while its body
// bytes are none (every packet empty).
TEST(DamagedCodestreamTest, TilePartsWithoutPacketData)
{
    struct Case {
        const char* name;
        Bytes file;
        uint32_t height, width, channels;
    };
    std::vector<Case> cases = {
        // 96 and 102 bytes: one tile of 64 x 64 in 5 levels.
        {"one component", cat({main_header(64, 64, 64, 64, 1, 1, 5), tile_part(0, {}), {0xFF, 0xD9}}), 64, 64, 1},
        {"three components", cat({main_header(64, 64, 64, 64, 3, 1, 5), tile_part(0, {}), {0xFF, 0xD9}}), 64, 64, 3},
        {"four tiles",
         cat({main_header(64, 64, 32, 32, 3, 1, 3),
              tile_part(0, {}),
              tile_part(1, {}),
              tile_part(2, {}),
              tile_part(3, {}),
              {0xFF, 0xD9}}),
         64, 64, 3},
        {"no EOC", cat({main_header(64, 64, 64, 64, 1, 1, 5), tile_part(0, {})}), 64, 64, 1},
        {"a tile-part to the end of the data over EOC (Psot 0)",
         cat({main_header(64, 64, 64, 64, 1, 1, 5), tile_part(0, {}), {0xFF, 0xD9}}), 64, 64, 1},
    };
    Bytes& to_the_end = cases.back().file;
    std::fill(to_the_end.end() - 2 - 2 - 12 + 6, to_the_end.end() - 2 - 2 - 12 + 10, 0);  // Psot
    // 65,535 tiles of one sample, 16 components each (918 kB).
    Bytes many = main_header(65535, 1, 1, 1, 16, 1, 0);
    for (uint32_t t = 0; t < 65535; ++t) append(many, tile_part(uint16_t(t), {}));
    put16(many, kEOC);
    cases.push_back({"65,535 tiles of one sample, 16 components", many, 1, 65535, 16});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (peers() && k.file.size() < 1000) {
            EXPECT_TRUE(decode_with("opj_decompress", k.file, int(k.channels)).planes.empty());
        }
        EXPECT_EQ(24, ours(k.file, true).status);
        const Decoded d = ours(k.file, false);
        ASSERT_EQ(0, d.status);
        EXPECT_EQ(1u, d.decoder_status);
        EXPECT_EQ(k.height, d.photo.height);
        EXPECT_EQ(k.width, d.photo.width);
        ASSERT_EQ(k.channels, d.photo.planes.size());
        EXPECT_TRUE(all_zero(d.photo));
    }

    // Packet headers in a PPT or PPM segment, every packet empty, so that no tile-part
    // holds a byte after its SOD: a whole codestream of one grey tile (128).
    const Bytes header = main_header(16, 16, 16, 16, 1, 1, 0);
    const Bytes ppt = segment(0xFF61, {0, 0x00}), ppm = segment(0xFF60, {0, 0, 0, 0, 1, 0x00});
    for (const Bytes& packed :
         {cat({header, tile_part(0, {}, ppt), {0xFF, 0xD9}}), cat({header, ppm, tile_part(0, {}), {0xFF, 0xD9}})})
        for (bool strict : {false, true}) {
            SCOPED_TRACE(std::string(packed.size() == header.size() + 22 ? "PPT" : "PPM") + (strict ? " strict" : ""));
            const Decoded d = ours(packed, strict);
            ASSERT_EQ(0, d.status);
            EXPECT_EQ(0u, d.decoder_status);
            ASSERT_EQ(1u, d.photo.planes.size());
            EXPECT_EQ(std::vector<uint16_t>(256, 128), d.photo.planes[0]);
        }

    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    // One tile of four without packets: the others decode as OpenJPEG decodes the
    // whole codestream, the empty one stays black.
    const Bytes tiled = opj_encode(photo(3, 48, 40), "-t 24,20 -n 3");
    const Photo reference = decode_with("opj_decompress", tiled, 3);
    ASSERT_EQ(48u, reference.width);
    Codestream c = take_apart(tiled);
    ASSERT_EQ(4u, c.parts.size());
    c.parts[2].data.clear();
    const Bytes hole = put_together(c);
    EXPECT_EQ(24, ours(hole, true).status);
    const Decoded d = ours(hole, false);
    ASSERT_EQ(0, d.status);
    EXPECT_EQ(1u, d.decoder_status);
    size_t differing = 0;
    for (int ch = 0; ch < 3; ++ch)
        for (uint32_t y = 0; y < 40; ++y)
            for (uint32_t x = 0; x < 48; ++x) {
                const size_t i = size_t(y) * 48 + x;
                const bool in_hole = y >= 20 && x < 24;  // tile 2: the lower left one
                differing += d.photo.planes[ch][i] != (in_hole ? 0 : reference.planes[ch][i]);
            }
    EXPECT_EQ(0u, differing);

    // The packets in a second tile-part of the tile, the first one empty.
    const Bytes whole = opj_encode(photo(3, 48, 40), "-n 3");
    Codestream moved = take_apart(whole);
    ASSERT_EQ(1u, moved.parts.size());
    TilePart second = moved.parts[0];
    second.header.clear();
    second.part = 1;
    second.parts = 2;
    moved.parts[0].data.clear();
    moved.parts[0].parts = 2;
    moved.parts.push_back(second);
    const Bytes later = put_together(moved);
    const Photo whole_reference = decode_with("opj_decompress", whole, 3);
    for (bool strict : {false, true}) {
        const Decoded e = ours(later, strict);
        ASSERT_EQ(0, e.status) << strict;
        EXPECT_EQ(0u, e.decoder_status);
        EXPECT_TRUE(enc_test::same(whole_reference, e.photo)) << differences(whole_reference, e.photo);
    }
}

// Progression changes over a tile of 160 x 128 samples, 3 components in 4 levels
// with 16 x 16 precincts of 8 x 8 blocks (about 330 precincts) and 3 layers, made
// by opj_compress. The same
// codestream with 9,000 more changes that read nothing (copies of its first change
// after it, whose packets it has read, and of a whole-range one at the end)
// decodes to the same samples: a change costs the packets it reads, not its ranges
// (5,000 such changes took 25 s). A header's POC segments together hold at most
// the changes one segment can (9,361; 7,281 with two-byte component numbers):
// one more, in a second segment, is status 24.
TEST(SplitCodestreamTest, ProgressionChangesThatReadNothing)
{
    if (!peers()) GTEST_SKIP() << "OpenJPEG missing";
    const Bytes cs =
        opj_encode(photo(3, 160, 128), "-n 5 -r 20,5,1 -b 8,8 -c [16,16] -POC T1=0,0,1,5,3,RPCL/T1=0,0,3,5,3,PCRL");
    ASSERT_FALSE(cs.empty());
    const Photo reference = decode_with("opj_decompress", cs, 3);
    ASSERT_EQ(160u, reference.width);
    Codestream c = take_apart(cs);
    // The POC segment opj_compress wrote (main header or the tile-part's).
    Bytes* poc = segment_of(c.main, kPOC);
    if (!poc) poc = segment_of(c.parts[0].header, kPOC);
    ASSERT_TRUE(poc);
    ASSERT_EQ(18u, poc->size());  // two changes
    const Bytes first(poc->begin() + 4, poc->begin() + 11), last(poc->begin() + 11, poc->end());
    auto with = [&](const std::vector<Bytes>& segments) {
        Codestream d = c;
        std::vector<Bytes>& where = segment_of(d.main, kPOC) ? d.main : d.parts[0].header;
        auto at = std::find_if(where.begin(), where.end(), [](const Bytes& s) { return be16(s.data()) == kPOC; });
        at = where.erase(at);
        where.insert(at, segments.begin(), segments.end());
        return put_together(d);
    };
    Bytes entries = first;
    for (int i = 0; i < 6000; ++i) append(entries, first);
    append(entries, last);
    for (int i = 0; i < 3000; ++i) append(entries, changes(1, 0, 0, 3, 5, 3, 0));
    const Bytes redundant = with({segment(kPOC, entries)});
    for (bool strict : {false, true}) {
        const Decoded d = ours(redundant, strict);
        ASSERT_EQ(0, d.status) << strict;
        EXPECT_EQ(0u, d.decoder_status);
        EXPECT_TRUE(enc_test::same(reference, d.photo)) << differences(reference, d.photo);
    }
    // 9,361 changes in two segments of one header are read; 9,362 are not.
    Bytes filler;
    for (int i = 0; i < 9361 - 2; ++i) append(filler, first);
    const Bytes most = with({segment(kPOC, cat({first, filler})), segment(kPOC, last)});
    const Bytes one_more = with({segment(kPOC, cat({first, filler, first})), segment(kPOC, last)});
    for (bool strict : {false, true}) {
        const Decoded d = ours(most, strict);
        ASSERT_EQ(0, d.status) << strict;
        EXPECT_TRUE(enc_test::same(reference, d.photo)) << differences(reference, d.photo);
        EXPECT_EQ(24, ours(one_more, strict).status) << strict;
    }
    // Two-byte component numbers: 257 components of one sample, one empty packet each.
    const Bytes wide_header = main_header(1, 1, 1, 1, 257, 1, 0);
    const Bytes empty_packets(257, 0);
    const Bytes wide_most = cat({wide_header,
                                 segment(kPOC, changes(7281, 0, 0, 1, 1, 257, 0, true)),
                                 tile_part(0, empty_packets),
                                 {0xFF, 0xD9}});
    const Bytes wide_more = cat({wide_header,
                                 segment(kPOC, changes(7281, 0, 0, 1, 1, 257, 0, true)),
                                 segment(kPOC, changes(1, 0, 0, 1, 1, 257, 0, true)),
                                 tile_part(0, empty_packets),
                                 {0xFF, 0xD9}});
    const Decoded w = ours(wide_most, true);
    ASSERT_EQ(0, w.status);
    EXPECT_EQ(0u, w.decoder_status);
    EXPECT_EQ(257u, w.photo.planes.size());
    EXPECT_EQ(24, ours(wide_more, false).status);
    // In a tile-part header the same bound holds.
    const Bytes tile_more = cat({wide_header,
                                 tile_part(0, empty_packets,
                                           cat({segment(kPOC, changes(7281, 0, 0, 1, 1, 257, 0, true)),
                                                segment(kPOC, changes(1, 0, 0, 1, 1, 257, 0, true))})),
                                 {0xFF, 0xD9}});
    EXPECT_EQ(24, ours(tile_more, false).status);
}

// Many components x layers x levels over a few bytes of packets: each zero byte is
// one empty packet, and once the tile's bytes are spent it has no more packets to
// read. The walk stops there (before, 16 components of 65,535 layers in 33
// resolutions were 34 million packets to visit): the data ended at a packet's
// boundary, as with a COD that announces more layers than were coded, so every
// sample is the mid-grey of zero coefficients in both modes. A tile whose records
// would need more than the memory bound is refused at once (status 1).
TEST(DamagedCodestreamTest, PacketWalkEndsWithTheTilesBytes)
{
    struct Case {
        uint32_t components;
        uint16_t layers;
        uint8_t levels;
        uint8_t order;
        size_t bytes;
        int status;
    };
    const Case cases[] = {
        {16, 65535, 32, 0, 16, 0},   {16, 65535, 32, 1, 16, 0}, {16, 65535, 32, 2, 16, 0},
        {16, 65535, 32, 3, 16, 0},   {16, 65535, 32, 4, 16, 0}, {1024, 256, 32, 0, 16, 0},
        {1024, 256, 32, 2, 4096, 0}, {64, 65535, 8, 4, 100, 0}, {4096, 65535, 32, 0, 64, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.components) + " components, " + std::to_string(k.layers) + " layers, " +
                     std::to_string(k.levels) + " levels, order " + std::to_string(k.order) + ", " +
                     std::to_string(k.bytes) + " bytes");
        Bytes file = main_header(1, 1, 1, 1, k.components, k.layers, k.levels);
        const uint8_t marker[] = {0xFF, 0x52};
        const auto cod = std::search(file.begin(), file.end(), std::begin(marker), std::end(marker));
        ASSERT_NE(file.end(), cod);
        cod[5] = k.order;  // after the marker, Lcod and Scod
        append(file, tile_part(0, Bytes(k.bytes, 0)));
        put16(file, kEOC);
        for (bool strict : {false, true}) {
            const Decoded d = ours(file, strict);
            ASSERT_EQ(k.status, d.status) << strict;
            if (k.status) continue;
            EXPECT_EQ(0u, d.decoder_status);
            ASSERT_EQ(k.components, d.photo.planes.size());
            for (const auto& plane : d.photo.planes) EXPECT_EQ(std::vector<uint16_t>(1, 128), plane);
        }
    }
}
