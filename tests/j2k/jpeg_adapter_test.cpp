// The JPEG adapter: lossless, 12- and 16-bit JPEG in and out, checked against
// dcmtk's lossless JPEG coder (dcmcjpeg, dcmdjpeg), and damaged JPEG data.
#include <gtest/gtest.h>

#include <cmath>

#include "FormatTestUtil.h"
#include "j2k/DicomOutput.h"
#include "j2k/JpegExport.h"
#include "j2k/core/ByteStream.h"

using namespace fmt_test;

namespace {

struct Records {
    j2k_image input, decoded, output, roi;
    std::vector<Bytes> planes;
    std::vector<j2k_channel> channels;
    Records(uint64_t h, uint64_t w, int n, uint8_t depth)
    {
        for (j2k_image* r : {&input, &decoded, &output, &roi}) j2k_image_init(r);
        channels.resize(n);
        for (int c = 0; c < n; ++c) {
            planes.push_back(make_plane(h, w, depth_bits(depth), c + 1));
            channels[c] = j2k_channel{};
            channels[c].samples = planes[c].data();
            channels[c].depth = depth;
            channels[c].h_subsampling = channels[c].v_subsampling = 1;
        }
        decoded.channels = channels.data();
        decoded.channel_count = uint64_t(n);
        decoded.height = h, decoded.width = w;
    }
};

// A DICOM object of the records (uncompressed or JPEG pixel data); status 0 or the
// call's status.
int write_dicom(Records& r, int32_t type, Bytes* object)
{
    Env e;
    r.output.type = type;
    j2k_encode_args args;
    int status = e.run([&] {
        internal_encode_dicom(&e, &args, &r.input, &r.decoded, &r.output, &r.roi, 0);
        object->assign(r.output.data, r.output.data + r.output.data_length);
    });
    r.output.data = nullptr, r.output.data_length = 0;
    return status;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The first fragment after the basic offset table of encapsulated pixel data.
Bytes first_fragment(const Bytes& object)
{
    int items = 0;
    for (size_t i = 0; i + 8 <= object.size(); ++i)
        if (object[i] == 0xFE && object[i + 1] == 0xFF && object[i + 2] == 0x00 && object[i + 3] == 0xE0) {
            uint32_t length = le32(&object[i + 4]);
            if (++items == 2 && i + 8 + length <= object.size())
                return Bytes(object.begin() + long(i) + 8, object.begin() + long(i + 8 + length));
            i += 7 + length;
        }
    return {};
}

// The native pixel data of an explicit little-endian object: the value of the last
// (7FE0,0010) element with VR OB or OW.
Bytes native_pixels(const Bytes& object)
{
    for (size_t i = object.size() >= 12 ? object.size() - 12 : 0; i-- > 0;)
        if (object[i] == 0xE0 && object[i + 1] == 0x7F && object[i + 2] == 0x10 && object[i + 3] == 0x00 &&
            object[i + 4] == 'O' && (object[i + 5] == 'W' || object[i + 5] == 'B')) {
            uint32_t length = le32(&object[i + 8]);
            if (i + 12 + length <= object.size())
                return Bytes(object.begin() + long(i) + 12, object.begin() + long(i + 12 + length));
        }
    return {};
}

// A JPEG stream without the padding of its fragment (a 0 after the end-of-image
// marker, or a fill byte before it).
Bytes unpadded(Bytes s)
{
    if (!s.empty() && s.back() == 0) s.pop_back();
    if (s.size() >= 3 && s[s.size() - 3] == 0xFF && s[s.size() - 2] == 0xFF && s.back() == 0xD9) s.erase(s.end() - 3);
    return s;
}

struct Decoded {
    int status = -1;
    uint64_t rows = 0, columns = 0, plane_size = 0;
    int bytes = 0;
    std::vector<Bytes> planes;
};

Decoded decode(const Bytes& jpeg, int keep_colour = 0)
{
    Env e;
    Decoded d;
    d.status = e.run([&] {
        uint8_t* planes[3] = {};
        int r = import_jpeg_image(&e, jpeg.data(), jpeg.size(), 0, &d.rows, &d.columns, 0, &d.bytes, planes,
                                  &d.plane_size, keep_colour);
        if (r) ErrorExit(&e, r);
        for (uint8_t* p : planes) d.planes.emplace_back(p, p + d.plane_size);
    });
    return d;
}

struct Info {
    int status;
    uint64_t h, w;
    int unit, xd, yd, components, precision, lossless;
};

Info info_of(const Bytes& jpeg)
{
    Info i{};
    i.precision = -1;
    i.status = get_jpeg_info(jpeg.data(), jpeg.size(), &i.h, &i.w, &i.unit, &i.xd, &i.yd, &i.components, &i.precision,
                             &i.lossless);
    return i;
}

// Interleaved little-endian samples of the records' planes, as native pixel data.
Bytes interleaved(const Records& r, int bytes)
{
    const size_t n = r.planes.size(), count = r.planes[0].size() / size_t(bytes);
    Bytes out(count * n * size_t(bytes));
    for (size_t i = 0; i < count; ++i)
        for (size_t c = 0; c < n; ++c)
            for (int b = 0; b < bytes; ++b) out[(i * n + c) * bytes + b] = r.planes[c][i * bytes + b];
    return out;
}

double psnr(const Bytes& a, const Bytes& b, int bytes, double peak)
{
    double se = 0;
    size_t n = std::min(a.size(), b.size()) / size_t(bytes);
    for (size_t i = 0; i < n; ++i) {
        double x = bytes == 2 ? a[2 * i] | a[2 * i + 1] << 8 : a[i];
        double y = bytes == 2 ? b[2 * i] | b[2 * i + 1] << 8 : b[i];
        se += (x - y) * (x - y);
    }
    return se == 0 ? 999 : 10 * std::log10(peak * peak / (se / double(n)));
}

bool have_dcmtk() { return have_tool("dcmcjpeg") && have_tool("dcmdjpeg") && have_tool("dcmdump"); }

}  // namespace

// dcmcjpeg's lossless JPEG (first-order prediction) decodes to the very samples, and
// ours decodes with dcmdjpeg to the very samples, in grey and colour, 8, 12 and 16
// bits. The streams themselves are compared too.
TEST(JpegAdapterTest, LosslessBothWaysAgainstDcmtk)
{
    if (!have_dcmtk()) GTEST_SKIP() << "dcmtk missing";
    ScratchDir dir;
    struct Case {
        int channels;
        uint8_t depth;
    } cases[] = {{1, 8}, {3, 8}, {1, 12}, {3, 12}, {1, 16}, {1, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.depth) + " bits");
        const int bytes = c.depth <= 8 ? 1 : 2;
        Records r(23, 37, c.channels, c.depth);
        Bytes native;
        ASSERT_EQ(0, write_dicom(r, QX_J2K_TYPE_DICOM, &native));
        write_file(dir / "n.dcm", native);
        Bytes expected = interleaved(r, bytes);
        expected.resize((expected.size() + 1) & ~size_t(1));  // values of even length
        ASSERT_EQ(expected, native_pixels(native));

        // dcmtk's stream into our decoder.
        CommandResult cj = run_command("dcmcjpeg +e1 " + (dir / "n.dcm") + " " + (dir / "c.dcm"));
        ASSERT_EQ(0, cj.status) << cj.out;
        Bytes theirs = first_fragment(read_file(dir / "c.dcm"));
        ASSERT_FALSE(theirs.empty());
        Info i = info_of(theirs);
        EXPECT_EQ(0, i.status);
        EXPECT_EQ(1, i.lossless);
        EXPECT_EQ(c.channels, i.components);
        Decoded d = decode(theirs);
        ASSERT_EQ(0, d.status);
        ASSERT_EQ(23u, d.rows);
        ASSERT_EQ(37u, d.columns);
        ASSERT_EQ(bytes, d.bytes);
        for (int k = 0; k < c.channels; ++k) EXPECT_EQ(r.planes[k], d.planes[k]) << "channel " << k;

        // Our stream into dcmtk's decoder.
        r.output.jpeg.quality = -1;
        Bytes ours;
        ASSERT_EQ(0, write_dicom(r, QX_J2K_TYPE_DICOM_JPEG, &ours));
        write_file(dir / "o.dcm", ours);
        CommandResult dump = run_command("dcmdump -Un " + (dir / "o.dcm"));
        EXPECT_NE(std::string::npos, dump.out.find("1.2.840.10008.1.2.4.70")) << dump.out;
        EXPECT_EQ(std::string::npos, dump.out.find("W: ")) << dump.out;
        CommandResult dj = run_command("dcmdjpeg " + (dir / "o.dcm") + " " + (dir / "d.dcm"));
        ASSERT_EQ(0, dj.status) << dj.out;
        EXPECT_EQ(expected, native_pixels(read_file(dir / "d.dcm")));
        // The same stream as dcmtk's where both code the same precision and no colour
        // marker is involved (dcmtk codes 12 bits at precision 16 and writes colour
        // without the Adobe marker that tells other decoders the JPEG is RGB).
        if (c.channels == 1 && (c.depth == 8 || c.depth == 16)) {
            EXPECT_TRUE(unpadded(theirs) == unpadded(first_fragment(ours))) << "streams differ";
        }
    }
}

// 12-bit lossy JPEG (extended process) decodes with dcmdjpeg, and with our decoder
// to the same samples.
TEST(JpegAdapterTest, TwelveBitLossyDecodesWithDcmdjpeg)
{
    if (!have_dcmtk()) GTEST_SKIP() << "dcmtk missing";
    ScratchDir dir;
    Records r(40, 48, 1, 12);
    r.output.jpeg.quality = 90;
    Bytes ours;
    ASSERT_EQ(0, write_dicom(r, QX_J2K_TYPE_DICOM_JPEG, &ours));
    write_file(dir / "o.dcm", ours);
    CommandResult dump = run_command("dcmdump -Un " + (dir / "o.dcm"));
    EXPECT_NE(std::string::npos, dump.out.find("1.2.840.10008.1.2.4.51")) << dump.out;
    EXPECT_NE(std::string::npos, dump.out.find("(0028,0101) US 12")) << dump.out;
    CommandResult dj = run_command("dcmdjpeg " + (dir / "o.dcm") + " " + (dir / "d.dcm"));
    ASSERT_EQ(0, dj.status) << dj.out;
    Bytes theirs = native_pixels(read_file(dir / "d.dcm"));
    ASSERT_EQ(r.planes[0].size(), theirs.size());
    EXPECT_GT(psnr(r.planes[0], theirs, 2, 4095), 40.0);

    Bytes stream = first_fragment(ours);
    Info i = info_of(stream);
    EXPECT_EQ(0, i.status);
    EXPECT_EQ(12, i.precision);
    EXPECT_EQ(0, i.lossless);
    Decoded d = decode(stream);
    ASSERT_EQ(0, d.status);
    EXPECT_EQ(theirs, d.planes[0]);  // both IJG decoders, same integer transform
}

// What the coder refuses and what JPEG cannot carry, through the output writer.
TEST(JpegAdapterTest, DeepAndSignedRequests)
{
    Env e;
    Records deep16(8, 8, 1, 16);
    uint8_t* out = nullptr;
    uint64_t length = 0;
    const uint8_t* planes[3] = {deep16.planes[0].data(), nullptr, nullptr};
    // 16-bit samples code only losslessly; the library's refusal is status 300.
    EXPECT_EQ(300, e.run([&] { export_to_jpeg_image(&e, planes, 8, 8, 1, 2, 16, 75, &out, &length, 0); }));
    EXPECT_EQ(0, e.run([&] { ASSERT_EQ(0, export_to_jpeg_image(&e, planes, 8, 8, 1, 2, 16, -1, &out, &length, 0)); }));
    Decoded d = decode(Bytes(out, out + length));
    ASSERT_EQ(0, d.status);
    EXPECT_EQ(deep16.planes[0], d.planes[0]);
    // Two components, missing planes: answered 2 before the library sees them.
    EXPECT_EQ(0, e.run([&] { EXPECT_EQ(2, export_to_jpeg_image(&e, planes, 8, 8, 2, 2, 16, -1, &out, &length, 0)); }));
    EXPECT_EQ(0, e.run([&] { EXPECT_EQ(2, export_to_jpeg_image(&e, planes, 8, 8, 3, 2, 16, -1, &out, &length, 0)); }));
    // Signed 12-bit samples go losslessly (as their bit patterns), not lossy.
    Records signed12(8, 8, 1, 0x80 | 12);
    Bytes object;
    signed12.output.jpeg.quality = -1;
    EXPECT_EQ(0, write_dicom(signed12, QX_J2K_TYPE_DICOM_JPEG, &object));
    signed12.output.jpeg.quality = 80;
    EXPECT_EQ(802, write_dicom(signed12, QX_J2K_TYPE_DICOM_JPEG, &object));
}

// A grey JPEG decoded without the caller's planes still gets three planes, of which
// only the first is written; with the caller's planes, the size must be the JPEG's.
TEST(JpegAdapterTest, GreyIntoThreePlanesAndCallerPlanes)
{
    Env e;
    Records r(16, 24, 1, 8);
    const uint8_t* planes[3] = {r.planes[0].data(), nullptr, nullptr};
    uint8_t* out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(0, e.run([&] { ASSERT_EQ(0, export_to_jpeg_image(&e, planes, 16, 24, 1, 1, 8, -1, &out, &length, 0)); }));
    Bytes jpeg(out, out + length);
    Decoded d = decode(jpeg);
    ASSERT_EQ(0, d.status);
    ASSERT_EQ(3u, d.planes.size());
    EXPECT_EQ(r.planes[0], d.planes[0]);
    EXPECT_EQ(Bytes(16 * 24, 0), d.planes[1]);
    EXPECT_EQ(Bytes(16 * 24, 0), d.planes[2]);

    Bytes mine(16 * 24);
    uint8_t* given[3] = {mine.data(), nullptr, nullptr};
    uint64_t h = 16, w = 24;
    int bytes = 1;
    EXPECT_EQ(0, e.run([&] {
        ASSERT_EQ(0, import_jpeg_image(&e, jpeg.data(), jpeg.size(), 1, &h, &w, 1, &bytes, given, nullptr, 0));
    }));
    EXPECT_EQ(r.planes[0], mine);
    w = 23;  // planes made for another size
    EXPECT_EQ(0, e.run([&] {
        EXPECT_EQ(802, import_jpeg_image(&e, jpeg.data(), jpeg.size(), 1, &h, &w, 1, &bytes, given, nullptr, 0));
    }));
}

// Header information: short data, other frame types, truncated segments.
TEST(JpegAdapterTest, HeaderInformation)
{
    Env e;
    Records r(10, 12, 3, 8);
    const uint8_t* planes[3] = {r.planes[0].data(), r.planes[1].data(), r.planes[2].data()};
    uint8_t* out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(0, e.run([&] { export_to_jpeg_image(&e, planes, 10, 12, 3, 1, 8, 80, &out, &length, 0); }));
    Bytes jpeg(out, out + length);
    Info i = info_of(jpeg);
    EXPECT_EQ(0, i.status);
    EXPECT_EQ(10u, i.h);
    EXPECT_EQ(12u, i.w);
    EXPECT_EQ(3, i.components);
    EXPECT_EQ(8, i.precision);
    EXPECT_EQ(0, i.lossless);
    Bytes sixteen(jpeg.begin(), jpeg.begin() + 16);
    EXPECT_EQ(802, info_of(sixteen).status);
    Bytes no_soi = jpeg;
    no_soi[1] = 0xD9;
    EXPECT_EQ(802, info_of(no_soi).status);
    // Cut inside the frame header, and just before it.
    size_t sof = 0;
    for (size_t k = 2; k + 1 < jpeg.size(); ++k)
        if (jpeg[k] == 0xFF && jpeg[k + 1] == 0xC0) {
            sof = k;
            break;
        }
    ASSERT_GT(sof, 0u);
    for (size_t cut : {sof, sof + 1, sof + 5, sof + 9})
        EXPECT_EQ(802, info_of(Bytes(jpeg.begin(), jpeg.begin() + long(cut))).status) << cut;
    EXPECT_EQ(0, info_of(Bytes(jpeg.begin(), jpeg.begin() + long(sof + 10))).status);
    // An arithmetic-coded frame (SOF9) is not supported.
    Bytes arithmetic = jpeg;
    arithmetic[sof + 1] = 0xC9;
    EXPECT_EQ(802, info_of(arithmetic).status);
}

// Damaged JPEG data (cut at many points, bytes changed) gives a status, never a
// crash; a JPEG that ends inside its scan decodes with status 2.
TEST(JpegAdapterTest, DamagedDataGivesStatuses)
{
    Env e;
    std::vector<Bytes> streams;
    for (int quality : {-1, 85}) {
        for (uint8_t depth : {uint8_t(8), uint8_t(12)}) {
            Records r(20, 28, 3, depth);
            const uint8_t* planes[3] = {r.planes[0].data(), r.planes[1].data(), r.planes[2].data()};
            uint8_t* out = nullptr;
            uint64_t length = 0;
            ASSERT_EQ(0, e.run([&] {
                export_to_jpeg_image(&e, planes, 20, 28, 3, depth > 8 ? 2 : 1, depth > 8 ? 12 : 8, quality, &out,
                                     &length, 0);
            }));
            streams.emplace_back(out, out + length);
        }
    }
    // A header naming a 65535 x 65535 frame over a few hundred bytes: refused before
    // any plane is made.
    Bytes huge = streams[2];
    for (size_t k = 2; k + 8 < huge.size(); ++k)
        if (huge[k] == 0xFF && huge[k + 1] == 0xC0) {
            huge[k + 5] = huge[k + 6] = huge[k + 7] = huge[k + 8] = 0xFF;
            break;
        }
    EXPECT_EQ(802, decode(huge).status);
    for (const Bytes& s : streams) {
        Decoded whole = decode(s);
        ASSERT_EQ(0, whole.status);
        Decoded cut = decode(Bytes(s.begin(), s.end() - 12));  // inside the scan
        EXPECT_EQ(2, cut.status) << &s - &streams[0];
        for (size_t n = 0; n < s.size(); n += 7) {
            int st = decode(Bytes(s.begin(), s.begin() + long(n))).status;
            EXPECT_TRUE(st == 2 || st == 300 || st == 802) << n << " " << st;
        }
        uint32_t state = 99;
        for (int trial = 0; trial < 300; ++trial) {
            Bytes bad = s;
            for (int k = 0; k < 3; ++k) {
                state = state * 1103515245u + 12345u;
                bad[(state >> 8) % bad.size()] = uint8_t(state >> 24);
            }
            int st = decode(bad).status;
            EXPECT_TRUE(st == 0 || st == 2 || st == 300 || st == 802 || st == 201) << trial << " " << st;
        }
    }
}
