// DICOM output of the JPEG 2000 library, read by dcmtk (dcmdump, dcm2pnm,
// dcmdjpeg) and checked by dciodvfy.
#include <gtest/gtest.h>

#include <cmath>

#include "FormatTestUtil.h"
#include "j2k/DicomOutput.h"
#include "j2k/Pnm.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/RateControl.h"

using namespace fmt_test;

namespace {

// Four image records for one call of internal_encode_dicom. Only `decoded` gets channels; the
// others stay as j2k_image_init leaves them unless a test sets fields. `planes` own the sample
// bytes that `channels` point into.
struct Records {
    j2k_image input, decoded, output, roi;
    std::vector<Bytes> planes;
    std::vector<j2k_channel> channels;
    Records(uint64_t h, uint64_t w, int n, uint8_t depth)
    {
        for (j2k_image* r : {&input, &decoded, &output, &roi}) j2k_image_init(r);
        channels.resize(n);
        for (int c = 0; c < n; ++c) {
            // Seed c + 1 gives each channel distinct samples, so swapped channels would be caught.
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

// The first fragment after the basic offset table of encapsulated pixel data.
Bytes first_fragment(const Bytes& object)
{
    int items = 0;
    for (size_t i = 0; i + 8 <= object.size(); ++i)
        if (object[i] == 0xFE && object[i + 1] == 0xFF && object[i + 2] == 0x00 && object[i + 3] == 0xE0) {
            uint32_t length = object[i + 4] | object[i + 5] << 8 | object[i + 6] << 16 | uint32_t(object[i + 7]) << 24;
            if (++items == 2 && i + 8 + length <= object.size())
                return Bytes(object.begin() + long(i) + 8, object.begin() + long(i + 8 + length));
            // Together with the loop's ++i, this skips the 8-byte item header and its value. An
            // item whose length runs past the end leads to the empty result.
            i += 7 + length;
        }
    return {};
}

struct Result {
    int status = 0;
    Bytes object;
};

Result write_dicom(Records& r, int32_t type)
{
    Env e;
    Result out;
    // The output type is set on the record before encoding. The last argument tells the encoder
    // whether JPEG 2000 pixel data is wanted.
    r.output.type = type;
    j2k_encode_args args;
    out.status = e.run([&] {
        internal_encode_dicom(&e, &args, &r.input, &r.decoded, &r.output, &r.roi, type == QX_J2K_TYPE_DICOM_J2K);
        // Runs inside Env::run, so a failure inside the encoder becomes `out.status` instead of
        // escaping.
        out.object.assign(r.output.data, r.output.data + r.output.data_length);
    });
    // The record's output buffer fields are cleared so that a following call on the same Records,
    // as in the loops below, starts with none set.
    r.output.data = nullptr, r.output.data_length = 0;
    return out;
}

// dcmdump of a file: its text, and whether dcmtk warned or failed.
std::string dcmdump(const std::string& path, bool* clean)
{
    CommandResult r = run_command("dcmdump -Un " + path);
    *clean = r.status == 0 && r.out.find("W: ") == std::string::npos && r.out.find("E: ") == std::string::npos;
    return r.out;
}

Netpbm to_pnm(const std::string& dcm, const std::string& pnm)
{
    Netpbm p;
    CommandResult r = run_command("dcm2pnm --write-raw-pnm " + dcm + " " + pnm);
    // EXPECT rather than ASSERT, so a failed conversion still reaches the parse and the caller's
    // dimension asserts.
    EXPECT_EQ(0, r.status) << r.out;
    parse_netpbm(read_file(pnm), &p);
    return p;
}

}  // namespace

TEST(DicomOutputTest, UncompressedGreyAndColourReadByDcmtk)
{
    if (!have_tool("dcmdump") || !have_tool("dcm2pnm")) GTEST_SKIP() << "dcmtk missing";
    ScratchDir dir;
    struct Case {
        int channels;
        uint8_t depth;
        int style;
        const char* syntax;
    } cases[] = {{1, 8, 0, "Dicom-Data-Set\n# Used TransferSyntax: Little Endian Explicit"},
                 {3, 8, 1, "Dicom-Data-Set\n# Used TransferSyntax: Little Endian Implicit"},
                 {1, 12, 2, "Dicom-Data-Set\n# Used TransferSyntax: Big Endian Explicit"},
                 {1, 16, 0, "Dicom-Data-Set\n# Used TransferSyntax: Little Endian Explicit"}};
    for (const Case& c : cases) {
        Records r(20, 30, c.channels, c.depth);
        r.output.dicom.style = c.style;
        Result res = write_dicom(r, QX_J2K_TYPE_DICOM);
        ASSERT_EQ(0, res.status) << c.channels << " " << int(c.depth);
        write_file(dir / "x.dcm", res.object);
        bool clean = false;
        std::string dump = dcmdump(dir / "x.dcm", &clean);
        EXPECT_TRUE(clean) << dump;
        EXPECT_NE(std::string::npos, dump.find(c.syntax)) << dump;
        EXPECT_NE(std::string::npos, dump.find("[Generated]")) << dump;
        EXPECT_NE(std::string::npos, dump.find(c.channels == 3 ? "[RGB]" : "[MONOCHROME2]")) << dump;
        // (0028,0101) is Bits Stored, which must equal the channel depth.
        EXPECT_NE(std::string::npos, dump.find("(0028,0101) US " + std::to_string(c.depth))) << dump;
        Netpbm p = to_pnm(dir / "x.dcm", dir / "x.pnm");
        ASSERT_EQ(30u, p.width);
        ASSERT_EQ(20u, p.height);
        if (c.depth == 8) {
            // 600 = 20 × 30 pixels. The PNM is channel-interleaved while `planes` are per channel.
            // Only 8-bit cases are compared byte for byte.
            for (uint64_t i = 0; i < 600; ++i)
                for (int k = 0; k < c.channels; ++k) ASSERT_EQ(r.planes[k][i], p.pixels[i * c.channels + k]) << i;
        }
    }
    // Two channels cannot be written uncompressed.
    Records two(4, 4, 2, 8);
    // Neither grey nor RGB fits two channels, and the writer refuses with 401.
    EXPECT_EQ(401, write_dicom(two, QX_J2K_TYPE_DICOM).status);
}

TEST(DicomOutputTest, JpegPixelDataDecodesWithDcmdjpeg)
{
    if (!have_tool("dcmdjpeg") || !have_tool("dcm2pnm")) GTEST_SKIP() << "dcmtk missing";
    ScratchDir dir;
    Records r(32, 40, 3, 8);
    r.output.jpeg.quality = 90;
    Result res = write_dicom(r, QX_J2K_TYPE_DICOM_JPEG);
    ASSERT_EQ(0, res.status);
    write_file(dir / "j.dcm", res.object);
    bool clean = false;
    std::string dump = dcmdump(dir / "j.dcm", &clean);
    EXPECT_TRUE(clean) << dump;
    // The baseline JPEG transfer syntax, the YBR_FULL_422 photometric interpretation and the
    // lossy-compression elements (0028,2110)/(0028,2112) must all appear, with the pixel data
    // encapsulated.
    for (const char* s : {"1.2.840.10008.1.2.4.50", "[YBR_FULL_422]", "[DERIVED\\SECONDARY]", "[ISO_10918_1]",
                          "(0028,2110) CS [01]", "(0028,2112)", "PixelSequence"})
        EXPECT_NE(std::string::npos, dump.find(s)) << s << "\n" << dump;
    CommandResult d = run_command("dcmdjpeg " + (dir / "j.dcm") + " " + (dir / "d.dcm"));
    ASSERT_EQ(0, d.status) << d.out;
    Netpbm p = to_pnm(dir / "d.dcm", dir / "d.ppm");
    ASSERT_EQ(40u, p.width);
    double se = 0;
    for (uint64_t i = 0; i < 32 * 40; ++i)
        for (int k = 0; k < 3; ++k) se += std::pow(double(r.planes[k][i]) - p.pixels[3 * i + k], 2);
    // PSNR over all 32 × 40 × 3 samples must exceed 30 dB.
    EXPECT_GT(10 * std::log10(255.0 * 255.0 / (se / (32 * 40 * 3))), 30.0);
}

TEST(DicomOutputTest, JpipReferenceAndJpeg2000PixelData)
{
    if (!have_tool("dcmdump")) GTEST_SKIP() << "dcmtk missing";
    ScratchDir dir;
    Records r(16, 16, 3, 8);
    // A JPIP object without a URL is refused with 31.
    EXPECT_EQ(31, write_dicom(r, QX_J2K_TYPE_DICOM_JPIP).status);
    r.output.dicom.jpip_url = "http://example.org/jpip?target=x.jp2";
    Result jpip = write_dicom(r, QX_J2K_TYPE_DICOM_JPIP);
    ASSERT_EQ(0, jpip.status);
    write_file(dir / "p.dcm", jpip.object);
    bool clean = false;
    std::string dump = dcmdump(dir / "p.dcm", &clean);
    EXPECT_TRUE(clean) << dump;
    // With the JPIP referenced transfer syntax, the Pixel Data Provider URL (0028,7FE0) replaces
    // Pixel Data (7FE0,0010).
    EXPECT_NE(std::string::npos, dump.find("1.2.840.10008.1.2.4.94")) << dump;
    EXPECT_NE(std::string::npos, dump.find("(0028,7fe0)")) << dump;
    EXPECT_EQ(std::string::npos, dump.find("(7fe0,0010)")) << dump;

    // JPEG 2000, lossy by default (9/7, no rate target): YBR_ICT and the lossy elements.
    Records k(64, 40, 3, 8);
    Result lossy = write_dicom(k, QX_J2K_TYPE_DICOM_J2K);
    ASSERT_EQ(0, lossy.status);
    write_file(dir / "k.dcm", lossy.object);
    dump = dcmdump(dir / "k.dcm", &clean);
    EXPECT_TRUE(clean) << dump;
    for (const char* t :
         {"1.2.840.10008.1.2.4.91", "[YBR_ICT]", "[ISO_15444_1]", "[DERIVED\\SECONDARY]", "(0028,2112)"})
        EXPECT_NE(std::string::npos, dump.find(t)) << t << "\n" << dump;
    // The encoder records in `k.output` that it applied the irreversible colour transform matching
    // YBR_ICT.
    EXPECT_EQ(1, k.output.coding.options.colour_transform);
    // Lossless: a rate target of 0 and the 5/3 filter for every tile; fetched as the
    // first tile-part, the fragment ends with FF D9. OpenJPEG gives the image back.
    Records l(64, 40, 3, 8);
    Env e;
    ASSERT_EQ(0, e.run([&] {
        generic_stack* f = new_generic_stack_entry(&e, -1, -1);
        f->value[0] = 1;
        push_generic_stack(&l.output.override_stacks[J2K_OVERRIDE_WAVELET], f);
        // The rate target is zero-allocated and its layer and tile are set to -1, so it applies to
        // every layer and tile.
        auto* target = static_cast<rate_target*>(SafeCallocInternal(&e, sizeof(rate_target)));
        target->layer = target->tile = -1;
        l.output.coding.options.rate_targets = target;
        l.output.coding.options.filter = 1;
        l.output.tile_part_index = 0;
        l.output.type = QX_J2K_TYPE_DICOM_J2K;
        j2k_encode_args args;
        internal_encode_dicom(&e, &args, &l.input, &l.decoded, &l.output, &l.roi, 1);
        write_file(dir / "l.dcm", l.output.data, l.output.data_length);
    }));
    dump = dcmdump(dir / "l.dcm", &clean);
    EXPECT_TRUE(clean) << dump;
    EXPECT_NE(std::string::npos, dump.find("1.2.840.10008.1.2.4.90")) << dump;
    EXPECT_NE(std::string::npos, dump.find("[YBR_RCT]")) << dump;
    // A lossless output carries no Lossy Image Compression element.
    EXPECT_EQ(std::string::npos, dump.find("(0028,2110)")) << dump;
    Bytes fragment = first_fragment(read_file(dir / "l.dcm"));
    ASSERT_GT(fragment.size(), 4u);
    // FF D9 is the end-of-codestream marker, so the fragment holds a complete codestream.
    EXPECT_EQ((Bytes{0xFF, 0xD9}), Bytes(fragment.end() - 2, fragment.end()));
    if (have_tool("opj_decompress")) {
        write_file(dir / "l.j2k", fragment);
        CommandResult d = run_command("opj_decompress -i " + (dir / "l.j2k") + " -o " + (dir / "l.ppm"));
        ASSERT_EQ(0, d.status) << d.out;
        Netpbm p;
        ASSERT_TRUE(parse_netpbm(read_file(dir / "l.ppm"), &p));
        // Lossless coding must reproduce every sample of every channel exactly.
        for (uint64_t i = 0; i < 64 * 40; ++i)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(l.planes[c][i], p.pixels[3 * i + c]) << i;
    }
}

// An input data set taken over: its elements stay, only the image elements change;
// dciodvfy finds nothing in our output that it did not find in the input.
TEST(DicomOutputTest, InputDataSetTakenOverPassesDciodvfy)
{
    if (!have_tool("img2dcm") || !have_tool("dcmdump") || !have_tool("dciodvfy")) GTEST_SKIP() << "dcmtk missing";
    ScratchDir dir;
    Records r(24, 36, 3, 8);
    Env e;
    ASSERT_EQ(0, e.run([&] {
        const uint8_t* p[3] = {r.planes[0].data(), r.planes[1].data(), r.planes[2].data()};
        uint32_t limits[3] = {255, 255, 255};
        uint8_t* buf = nullptr;
        uint64_t len = 0;
        pnm_write_image_mem(&e, p, limits, 24, 36, 6, &buf, &len, 0);
        write_file(dir / "in.ppm", buf, len);
    }));
    // img2dcm reads BMP, so the written PPM is converted first.
    ASSERT_EQ(0, run_command("ppmtobmp -windows " + (dir / "in.ppm") + " > " + (dir / "in.bmp")).status);
    CommandResult made =
        run_command("img2dcm -i BMP -k \"PatientName=Doe^Jane\" " + (dir / "in.bmp") + " " + (dir / "in.dcm"));
    ASSERT_EQ(0, made.status) << made.out;
    Bytes in = read_file(dir / "in.dcm");
    // The encoder reads the data set from `in`, which lives until the end of the test, past every
    // write below.
    r.decoded.dicom_header = in.data();
    r.decoded.dicom_header_length = in.size();
    // With the input marked as DICOM, the encoder takes over the data set from `dicom_header`.
    r.input.type = QX_J2K_TYPE_DICOM;
    for (int32_t type : {QX_J2K_TYPE_DICOM, QX_J2K_TYPE_DICOM_JPEG}) {
        Result res = write_dicom(r, type);
        ASSERT_EQ(0, res.status) << type;
        write_file(dir / "out.dcm", res.object);
        bool clean = false;
        std::string dump = dcmdump(dir / "out.dcm", &clean);
        EXPECT_TRUE(clean) << dump;
        EXPECT_NE(std::string::npos, dump.find("[Doe^Jane]")) << dump;
        auto errors = [&](const std::string& path) {
            std::string out = run_command("dciodvfy " + path).out;
            int n = 0;
            for (size_t at = out.find("Error"); at != std::string::npos; at = out.find("Error", at + 1)) ++n;
            return n;
        };
        // The output may not have more dciodvfy errors than the input object.
        EXPECT_LE(errors(dir / "out.dcm"), errors(dir / "in.dcm")) << run_command("dciodvfy " + (dir / "out.dcm")).out;
    }
}
