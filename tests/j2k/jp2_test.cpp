// JP2 files we write: jpylyzer's verdict, both independent decoders, the boxes
// they hold (ICC profile, resolution, metadata), and our reader of them.
#include <cstdio>

#include "EncoderTestUtil.h"
#include "j2k/Jp2.h"

using namespace enc_test;

namespace {

// If the file cannot be opened the stream iterators yield nothing, so the result is empty; the ICC
// test relies on this to skip.
std::vector<uint8_t> read_all(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// jpylyzer's isValid verdict of a file.
std::string jpylyzer(const std::vector<uint8_t>& file)
{
    // Writes the bytes to a temporary file, runs jpylyzer on it with stderr discarded, and
    // collects all of stdout before the file is removed. The verdict is the text between the '>'
    // of the first isValid element and the next '<'. For example, <isValid
    // format="jp2">True</isValid> gives True.
    std::string path = temp_path("jpylyzer", ".jp2");
    write_bytes(path, file);
    std::string cmd = "jpylyzer " + path + " 2>/dev/null";
    std::string out;
    // If popen fails, out stays empty and the result is "no verdict".
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    std::remove(path.c_str());
    size_t at = out.find("<isValid");
    if (at == std::string::npos) return "no verdict";
    size_t open = out.find('>', at), close = out.find('<', open);
    return out.substr(open + 1, close - open - 1);
}

struct Jp2Record : Record {
    using Record::Record;
    // Runs internal_encode_jp2 under e.run and returns a copy of the encoded bytes. A nonzero
    // status, or output that was never set, gives an empty vector. Callers that pass no status
    // pointer detect failure by that emptiness.
    std::vector<uint8_t> encode_jp2(int* status = nullptr)
    {
        j2k_encode_args args;
        // Clearing the output first means a run that sets no data is not mistaken for a stale
        // earlier result.
        output.data = nullptr;
        output.data_length = 0;
        int s = e.run([&] { internal_encode_jp2(&e, &args, &input, &decoded, &output, nullptr); });
        if (status) *status = s;
        std::vector<uint8_t> out;
        if (s == 0 && output.data) out.assign(output.data, output.data + output.data_length);
        return out;
    }
};

// Reads a big-endian 32-bit value, so p must have at least four bytes behind it.
uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Top-level boxes and the boxes inside 'jp2h': (type, offset, length).
struct BoxAt {
    std::string type;
    size_t at, length;
};
// Walks box headers in [from, to): a 4-byte big-endian length, then a 4-byte type. For the first
// test's file this yields 'jP  ' at 0 (12 bytes), 'ftyp' at 12 (20), 'jp2h' at 32 (45) and 'jp2c'
// at 77 running to the end. The loop stops when fewer than 8 bytes remain.
std::vector<BoxAt> boxes(const std::vector<uint8_t>& f, size_t from, size_t to)
{
    std::vector<BoxAt> out;
    size_t i = from;
    while (i + 8 <= to) {
        size_t len = be32(&f[i]);
        // An LBox of 0 marks the last box, so it takes whatever is left up to `to`.
        if (len == 0) len = to - i;
        out.push_back({std::string(reinterpret_cast<const char*>(&f[i + 4]), 4), i, len});
        // The box is still recorded, but a length below 8 (such as 1, which announces an XLBox
        // this walker does not read) ends the walk instead of looping in place.
        if (len < 8) break;
        i += len;
    }
    return out;
}

}  // namespace

TEST(Jp2Test, ValidForJpylyzerAndDecodedByBothDecoders)
{
    Env e;
    Photo astronaut = crop(load_png(skimage("astronaut.png"), 3), 200, 120);
    Jp2Record r(e, astronaut, 8);
    r.lossless();
    int status = -1;
    std::vector<uint8_t> jp2 = r.encode_jp2(&status);
    ASSERT_EQ(0, status);
    // 'jP  ' 12, 'ftyp' 20, 'jp2h' 45 ('ihdr' 22, 'colr' METH 1 sRGB), 'jp2c' to the end.
    auto top = boxes(jp2, 0, jp2.size());
    ASSERT_EQ(4u, top.size());
    EXPECT_EQ("jP  ", top[0].type);
    EXPECT_EQ("ftyp", top[1].type);
    EXPECT_EQ("jp2h", top[2].type);
    // 45 = 8-byte header + 22-byte 'ihdr' + 15-byte 'colr' (8 header + METH, PREC, APPROX + 4-byte
    // EnumCS).
    EXPECT_EQ(45u, top[2].length);
    EXPECT_EQ("jp2c", top[3].type);
    // The codestream box is written with LBox 0, so boxes() gave it the rest of the file.
    EXPECT_EQ(0u, be32(&jp2[top[3].at]));
    // The offset skips the jp2h header (8), the whole ihdr box (22), the colr header (8) and METH,
    // PREC, APPROX (3) to reach EnumCS.
    EXPECT_EQ(16u, be32(&jp2[top[2].at + 8 + 22 + 11]));  // EnumCS sRGB
    if (tool("jpylyzer")) { EXPECT_EQ("True", jpylyzer(jp2)); }
    if (tool("opj_decompress")) { EXPECT_TRUE(same(astronaut, decode_with("opj_decompress", jp2, 3, ".jp2"))); }
    if (tool("grk_decompress")) { EXPECT_TRUE(same(astronaut, decode_with("grk_decompress", jp2, 3, ".jp2"))); }

    // Our reader: size, channels, colour space and where the codestream starts.
    j2k_image back;
    j2k_image_init(&back);
    // The reader parses the encoded bytes in place, so jp2 must outlive back.
    back.data = jp2.data();
    back.data_length = jp2.size();
    ASSERT_EQ(0, e.run([&] { image_info_from_jp2(&e, &back, 0); }));
    EXPECT_EQ(200u, back.width);
    EXPECT_EQ(120u, back.height);
    EXPECT_EQ(3u, back.channel_count);
    EXPECT_EQ(8, back.channels[0].depth);
    EXPECT_EQ(16, back.colour.enum_colour_space);
    // The codestream starts right after the jp2c box's 8-byte header: 77 + 8 = 85.
    EXPECT_EQ(top[3].at + 8, back.codestream_offset);
    EXPECT_EQ(1, back.colour.codestream_box_count);
}

TEST(Jp2Test, IccProfileIsEmbeddedAndReadBackUnchanged)
{
    const std::string path = "/usr/share/libjxl-testdata/jxl/color_management/sRGB-D2700.icc";
    std::vector<uint8_t> icc = read_all(path);
    // An empty result means the file was absent or unreadable.
    if (icc.empty()) GTEST_SKIP() << "no packaged ICC profile (libjxl-testdata)";
    Env e;
    Photo astronaut = crop(load_png(skimage("astronaut.png"), 3), 96, 64);
    Jp2Record r(e, astronaut, 8);
    r.lossless();
    r.input.colour.icc_profile = icc.data();
    r.input.colour.icc_length = icc.size();
    int status = -1;
    std::vector<uint8_t> jp2 = r.encode_jp2(&status);
    // The record pointed into icc only for the encode, and no longer does once it is cleared.
    r.input.colour.icc_profile = nullptr;
    ASSERT_EQ(0, status);
    auto top = boxes(jp2, 0, jp2.size());
    // Walks only the inside of 'jp2h', from just past its 8-byte header to its end.
    auto header = boxes(jp2, top[2].at + 8, top[2].at + top[2].length);
    ASSERT_EQ(2u, header.size());
    EXPECT_EQ("colr", header[1].type);
    EXPECT_EQ(2, jp2[header[1].at + 8]);       // METH 2: restricted ICC profile
    // The ihdr payload offsets are HEIGHT 0, WIDTH 4, NC 8, BPC 10, C 11 and UnkC 12.
    EXPECT_EQ(0, jp2[header[0].at + 8 + 12]);  // UnkC 0
    if (tool("jpylyzer")) { EXPECT_EQ("True", jpylyzer(jp2)); }
    // OpenJPEG applies the profile to the samples; the size is what it must keep.
    if (tool("opj_decompress")) { EXPECT_EQ(96u, decode_with("opj_decompress", jp2, 3, ".jp2").width); }

    j2k_image back;
    j2k_image_init(&back);
    back.data = jp2.data();
    back.data_length = jp2.size();
    ASSERT_EQ(0, e.run([&] { image_info_from_jp2(&e, &back, 0); }));
    ASSERT_EQ(icc.size(), back.colour.icc_length);
    EXPECT_EQ(0, std::memcmp(icc.data(), back.colour.icc_profile, icc.size()));
    // Besides returning the profile bytes unchanged, the reader derives a colorant matrix from it.
    EXPECT_TRUE(back.colour.colorant_matrix);
}

namespace {

// A small matrix/TRC (or grey TRC) input profile: the tags given as (signature,
// type, payload after the 8-byte type header).
std::vector<uint8_t> icc_profile(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& tags)
{
    // The layout is a zeroed 128-byte header, a 4-byte tag count, then one 12-byte entry
    // (signature, offset, size) per tag. Payloads follow in order, with offsets counted from the
    // profile start. With the six tags below, the table ends at 132 + 72 = 204, so the first
    // payload sits at offset 204.
    std::vector<uint8_t> p(132 + 12 * tags.size(), 0);
    auto w32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
    };
    w32(p, 128, static_cast<uint32_t>(tags.size()));
    for (size_t i = 0; i < tags.size(); ++i) {
        // The offset is taken before the insert, so it is where this payload begins.
        size_t off = p.size();
        p.insert(p.end(), tags[i].second.begin(), tags[i].second.end());
        for (int k = 0; k < 4; ++k) p[132 + 12 * i + k] = static_cast<uint8_t>(tags[i].first[k]);
        w32(p, 132 + 12 * i + 4, static_cast<uint32_t>(off));
        w32(p, 132 + 12 * i + 8, static_cast<uint32_t>(tags[i].second.size()));
    }
    // The profile size field is written last, once every payload has been appended.
    w32(p, 0, static_cast<uint32_t>(p.size()));
    return p;
}

std::vector<uint8_t> curv(const std::vector<uint16_t>& entries)
{
    // 'curv', 4 reserved zero bytes and a 4-byte big-endian count, of which only the low two bytes
    // are filled. A count of 1 makes the single entry a gamma in units of 1/256 (563 gives about
    // 2.2, 256 gives 1.0).
    std::vector<uint8_t> b = {'c', 'u', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(entries.size())};
    b[10] = static_cast<uint8_t>(entries.size() >> 8);
    for (uint16_t v : entries) b.push_back(static_cast<uint8_t>(v >> 8)), b.push_back(static_cast<uint8_t>(v));
    return b;
}

std::vector<uint8_t> xyz(double X, double Y, double Z)
{
    std::vector<uint8_t> b = {'X', 'Y', 'Z', ' ', 0, 0, 0, 0};
    for (double v : {X, Y, Z}) {
        // Encodes s15Fixed16: 0.4361 × 65536 = 28580.25, which rounds to 28580. Going through
        // int32_t keeps negative values as two's complement.
        auto f = static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536)));
        for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(f >> (8 * k)));
    }
    return b;
}

}  // namespace

TEST(Jp2Test, IccCurvesAndColorants)
{
    Env e;
    // sRGB primaries adapted to D50; gamma curves of 2.2 (563 / 256) and a curve of
    // 16 points.
    std::vector<uint16_t> sixteen;
    // Steps of 4369 run from 0 to 15 × 4369 = 65535.
    for (int t = 0; t < 16; ++t) sixteen.push_back(static_cast<uint16_t>(t * 4369));
    std::vector<uint8_t> profile = icc_profile({{"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
                                                {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
                                                {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
                                                {"rTRC", curv({563})},
                                                {"gTRC", curv(sixteen)},
                                                {"bTRC", curv({563})}});
    j2k_image rec;
    j2k_image_init(&rec);
    ASSERT_EQ(0, e.run([&] { read_ICC_Profile(&e, &rec, profile.data(), profile.size(), 8); }));
    ASSERT_TRUE(rec.colour.colorant_matrix);
    EXPECT_NEAR(1.0, rec.colour.colorant_matrix[0][0], 0.02);
    EXPECT_NEAR(0.0, rec.colour.colorant_matrix[0][1], 0.02);
    EXPECT_NEAR(0.0, rec.colour.colorant_matrix[0][2], 0.02);
    const float* t = rec.colour.icc_curves;
    ASSERT_TRUE(t);
    // The table holds 256 entries per channel, interleaved as t[3 * i + channel], so t[3 * 255] is
    // red's last entry.
    EXPECT_EQ(256u, rec.colour.icc_curve_entries);
    EXPECT_FLOAT_EQ(0.0f, t[0]);
    EXPECT_NEAR(65535.0, t[3 * 255], 0.01);
    EXPECT_NEAR(65535.0 * std::pow(128 / 255.0, 563 / 256.0), t[3 * 128], 0.01);
    // Sixteen points at indices 0, 17, 34, ...: index 17 is point 1, plus 0.5.
    EXPECT_NEAR(4369.5, t[3 * 17 + 1], 0.01);
    // Index 8 lies between point 0 (index 0) and point 1 (index 17), so it interpolates to 4369 ×
    // 8 / 17 = 2056, plus 0.5.
    EXPECT_NEAR(4369.0 * 8 / 17 + 0.5, t[3 * 8 + 1], 0.01);

    // A grey profile of gamma 1.0: the table is the sRGB encoding of i / 255.
    std::vector<uint8_t> grey = icc_profile({{"kTRC", curv({256})}});
    ASSERT_EQ(0, e.run([&] { read_ICC_Profile(&e, &rec, grey.data(), grey.size(), 8); }));
    // A grey profile yields a one-column, 256-entry byte palette instead of curves.
    ASSERT_EQ(256, rec.colour.palette_entries);
    EXPECT_EQ(1, rec.colour.palette_columns);
    const uint8_t* g = static_cast<const uint8_t*>(rec.colour.palette);
    EXPECT_EQ(0, g[0]);
    // 1/255 ≈ 0.00392 is above the linear segment, so 1.055 × 0.00392^(1/2.4) − 0.055 ≈ 0.0499,
    // and × 255 ≈ 12.7 rounds to 13.
    EXPECT_EQ(13, g[1]);
    EXPECT_EQ(255, g[255]);

    // A size field beyond the bytes given: status 204, the previous copy stays.
    std::vector<uint8_t> bad = grey;
    // Byte 3 is the low byte of the big-endian size field: the grey profile's 158 (132 + 12 + a
    // 14-byte curv) becomes 255, beyond the 158 bytes passed.
    bad[3] = 0xFF;
    EXPECT_EQ(QX_J2K_E_BAD_ICC_PROFILE, e.run([&] { read_ICC_Profile(&e, &rec, bad.data(), grey.size(), 8); }));
    // The length still reported is 158, from the previous successful call.
    EXPECT_EQ(grey.size(), rec.colour.icc_length);
    // A tag beyond the profile.
    std::vector<uint8_t> far = grey;
    // Byte 136 is the top byte of the first tag's offset, turning 144 into 0x7F000090, far past
    // the 158-byte profile.
    far[132 + 4] = 0x7F;
    EXPECT_EQ(QX_J2K_E_BAD_ICC_PROFILE, e.run([&] { read_ICC_Profile(&e, &rec, far.data(), far.size(), 8); }));
}

TEST(Jp2Test, ResolutionMetadataAndMixedDepths)
{
    Env e;
    Photo camera = crop(load_png(skimage("camera.png"), 1), 64, 48);
    Photo two = camera;
    two.channels = 2;
    two.planes.push_back(camera.planes[0]);
    // 8-bit values map to at most 255 × 16 + 5 = 4085, which fits in 12 bits.
    for (auto& v : two.planes[1]) v = static_cast<uint16_t>(v * 16 + 5);  // a 12-bit second channel
    Jp2Record r(e, two, 16);
    // Differing channel depths are what make the writer emit 'bpcc' and mark BPC as 255 in 'ihdr'.
    r.decoded.channels[0].depth = 8;
    r.decoded.channels[1].depth = 12;
    r.lossless();
    // 300 dots per inch both ways, an XML box, and a UUID box.
    r.input.resolution[0] = 2;
    r.input.resolution[1] = 300, r.input.resolution[2] = 1, r.input.resolution[3] = 300, r.input.resolution[4] = 1;
    // The string is 16 characters, and 16 is passed, so the terminator is not stored.
    const char xml[] = "<a>ten bytes</a>";
    const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(0, e.run([&] {
        internal_add_jp2_metadata(&e, &r.output.colour, api_metadata_type_to_FOURCC(5),
                                  reinterpret_cast<const uint8_t*>(xml), 16, nullptr, 0, 0);
        internal_add_jp2_metadata(&e, &r.output.colour, api_metadata_type_to_FOURCC(2),
                                  reinterpret_cast<const uint8_t*>("data"), 4, uuid, 16, 0);
    }));
    // A 15-byte UUID is refused, while the 16-byte one above was accepted.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, e.run([&] {
        internal_add_jp2_metadata(&e, &r.output.colour, api_metadata_type_to_FOURCC(2),
                                  reinterpret_cast<const uint8_t*>("data"), 4, uuid, 15, 0);
    }));
    int status = -1;
    std::vector<uint8_t> jp2 = r.encode_jp2(&status);
    ASSERT_EQ(0, status);
    auto top = boxes(jp2, 0, jp2.size());
    std::vector<std::string> types;
    for (auto& b : top) types.push_back(b.type);
    // The metadata boxes sit between 'jp2h' and 'jp2c', in the order they were added.
    EXPECT_EQ((std::vector<std::string>{"jP  ", "ftyp", "jp2h", "xml ", "uuid", "jp2c"}), types);
    auto header = boxes(jp2, top[2].at + 8, top[2].at + top[2].length);
    std::vector<std::string> inner;
    for (auto& b : header) inner.push_back(b.type);
    EXPECT_EQ((std::vector<std::string>{"ihdr", "bpcc", "colr", "res "}), inner);
    EXPECT_EQ(255, jp2[header[0].at + 8 + 10]);  // BPC: see 'bpcc'
    // 'bpcc' stores depth − 1 per channel: 8 gives 7 and 12 gives 11.
    EXPECT_EQ(7, jp2[header[1].at + 8]);
    EXPECT_EQ(11, jp2[header[1].at + 9]);
    // 'resc': 300 / 254 per 10^4 metres (VRcN VRcD HRcN HRcD VRcE HRcE).
    const uint8_t* resc = &jp2[header[3].at + 16];
    EXPECT_EQ((std::vector<uint8_t>{1, 44, 0, 254, 1, 44, 0, 254, 4, 4}), std::vector<uint8_t>(resc, resc + 10));
    if (tool("jpylyzer")) { EXPECT_EQ("True", jpylyzer(jp2)); }
    j2k_image back;
    j2k_image_init(&back);
    back.data = jp2.data();
    back.data_length = jp2.size();
    ASSERT_EQ(0, e.run([&] { image_info_from_jp2(&e, &back, 0); }));
    EXPECT_EQ(8, back.channels[0].depth);
    EXPECT_EQ(12, back.channels[1].depth);
    EXPECT_EQ(2u, back.resolution[0]);
    EXPECT_EQ(76200u, back.resolution[1]);
    EXPECT_EQ(254u, back.resolution[2]);
    ASSERT_EQ(5, back.colour.box_count);  // bpcc, colr, res (header), xml, uuid
    EXPECT_EQ(jp2_type("uuid"), back.colour.boxes[4].type);
    // The length counts the payload, not the 8-byte header: a 16-byte UUID plus 4 data bytes gives
    // 20.
    EXPECT_EQ(20u, back.colour.boxes[4].length);
}

TEST(Jp2Test, ReaderRefusesDamagedFiles)
{
    Env e;
    Photo camera = crop(load_png(skimage("camera.png"), 1), 32, 32);
    Jp2Record r(e, camera, 8);
    r.lossless();
    // With no status pointer, failure shows only as an empty vector, hence the check below.
    std::vector<uint8_t> good = r.encode_jp2();
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        int status;
    };
    // Byte offsets come from the 32 × 32 grey file's layout: 4 is the signature box's type, 20 the
    // ftyp brand, 32 the top byte of jp2h's LBox, and 36 jp2h's type. The header ends at 77, so 50
    // cuts inside it and 77 drops the whole codestream box.
    const Case cases[] = {
        {"intact", [](std::vector<uint8_t>&) {}, 0},
        {"too short", [](std::vector<uint8_t>& f) { f.resize(7); }, QX_J2K_E_UNSUPPORTED_IMAGE},
        {"not a signature", [](std::vector<uint8_t>& f) { f[4] = 'x'; }, QX_J2K_E_UNSUPPORTED_IMAGE},
        {"brand mjp2", [](std::vector<uint8_t>& f) { std::memcpy(&f[20], "mjp2", 4); }, QX_J2K_E_UNSUPPORTED_IMAGE},
        {"header box too long", [](std::vector<uint8_t>& f) { f[32] = 0x7F; }, QX_J2K_E_BAD_ICC_PROFILE},
        {"box of type 0", [](std::vector<uint8_t>& f) { std::memset(&f[36], 0, 4); }, QX_J2K_E_BAD_ICC_PROFILE},
        {"ends inside the header", [](std::vector<uint8_t>& f) { f.resize(50); }, QX_J2K_E_BAD_ICC_PROFILE},
        {"no codestream", [](std::vector<uint8_t>& f) { f.resize(77); }, QX_J2K_E_BAD_ICC_PROFILE},
        {"extended length 2^32",
         [](std::vector<uint8_t>& f) {
             // The codestream box's LBox 1 with an XLBox of 2^32.
             std::vector<uint8_t> x = {0, 0, 0, 1, 'j', 'p', '2', 'c', 0, 0, 0, 1, 0, 0, 0, 0};
             // Truncating at 77 removes the real jp2c, so the appended 16-byte header, whose XLBox
             // claims 2^32 bytes, is the only codestream box.
             f.resize(77);
             f.insert(f.end(), x.begin(), x.end());
         },
         QX_J2K_E_BAD_ICC_PROFILE},
    };
    // Each case damages a fresh copy of good, so damage never accumulates across cases.
    for (const Case& c : cases) {
        std::vector<uint8_t> f = good;
        c.damage(f);
        j2k_image rec;
        j2k_image_init(&rec);
        // The reader parses f in place, and f lives until the call returns.
        rec.data = f.data();
        rec.data_length = f.size();
        EXPECT_EQ(c.status, e.run([&] { image_info_from_jp2(&e, &rec, 0); })) << c.name;
    }
}
