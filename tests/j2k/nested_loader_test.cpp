// Channels and regions of a raw description taken from encoded images through
// nested handles (PGM, PPM and PNG files and bytes made by netpbm and our writer):
// the assembled image decodes in OpenJPEG to the pieces it was made of.
#include <gtest/gtest.h>

#include <string>

#include "InterfaceTestUtil.h"

using namespace fmt_test;

namespace {

// Builds a binary greymap with width before height: 12 rows of 20 give "P5\n20 12\n255\n" followed
// by the 240 plane bytes.
Bytes pgm(const Bytes& plane, uint64_t rows, uint64_t columns)
{
    std::string head = "P5\n" + std::to_string(columns) + " " + std::to_string(rows) + "\n255\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), plane.begin(), plane.end());
    return out;
}

// Interleaves the planes per pixel: pixel i becomes planes[0][i], planes[1][i], planes[2][i].
Bytes ppm(const Bytes planes[3], uint64_t rows, uint64_t columns)
{
    std::string head = "P6\n" + std::to_string(columns) + " " + std::to_string(rows) + "\n255\n";
    Bytes out(head.begin(), head.end());
    for (uint64_t i = 0; i < rows * columns; ++i)
        for (int c = 0; c < 3; ++c) out.push_back(planes[c][i]);
    return out;
}

// Fetches the raw output with 0 as the last argument and compares it against planes laid end to
// end. The buffer is copied before being handed back with qx_j2k_free on the same handle.
Bytes planar_raw(qx_j2k_t* h)
{
    uint8_t* raw = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
    EXPECT_EQ(0, qx_j2k_get_output_image_raw(h, &raw, &length, &height, &width, &channels, &bits, 0));
    Bytes out(raw, raw + length);
    qx_j2k_free(h, raw);
    return out;
}

TEST(NestedLoaders, ChannelsAndRegionsFromEncodedImages)
{
    ScratchDir dir;
    // expect is the three planes concatenated, channel 0 first: 3 x 240 = 720 bytes.
    const uint64_t rows = 12, columns = 20;
    const Bytes planes[3] = {make_plane(rows, columns, 8, 1), make_plane(rows, columns, 8, 2),
                             make_plane(rows, columns, 8, 3)};
    Bytes expect;
    for (const Bytes& p : planes) expect.insert(expect.end(), p.begin(), p.end());

    // One channel at a time: bytes, a file, bytes.
    {
        Handle h;
        // Describes 12 x 20 pixels in 3 channels of 24 bits in all, with no samples yet; each
        // channel is filled by a separate load below.
        ASSERT_EQ(0, qx_j2k_set_input_raw_information(h, rows, columns, 3, 24, 0));
        const Bytes g0 = pgm(planes[0], rows, columns), g2 = pgm(planes[2], rows, columns);
        write_file(dir / "g1.pgm", pgm(planes[1], rows, columns));
        // Mixes in-memory and file loads so both paths are shown to fill only the channel they
        // name.
        ASSERT_EQ(0, qx_j2k_set_input_image_channel(h, 0, g0.data(), g0.size()));
        ASSERT_EQ(0, qx_j2k_set_input_image_channel_file(h, 1, (dir / "g1.pgm").c_str()));
        ASSERT_EQ(0, qx_j2k_set_input_image_channel(h, 2, g2.data(), g2.size()));
        EXPECT_EQ(expect, planar_raw(h));
        // Lossless JPEG 2000 of it, read by OpenJPEG.
        if (have_tool("opj_decompress")) {
            ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
            ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 2));
            uint8_t* cs = nullptr;
            uint64_t n = 0;
            ASSERT_EQ(0, qx_j2k_get_output_image_type(h, ::QX_J2K_TYPE_J2K, &cs, &n));
            write_file(dir / "c.j2k", cs, size_t(n));
            qx_j2k_free(h, cs);
            // opj_decompress writes one .pgx file per component, named c_0.pgx to c_2.pgx, which
            // the loop reads back.
            ASSERT_EQ(0,
                      run_command("opj_decompress -i '" + (dir / "c.j2k") + "' -o '" + (dir / "c.pgx") + "' >/dev/null")
                          .status);
            for (int c = 0; c < 3; ++c) {
                int depth = 0;
                const std::vector<int32_t> got =
                    read_pgx_values(read_file(dir / ("c_" + std::to_string(c) + ".pgx")), &depth);
                ASSERT_EQ(planes[c].size(), got.size());
                // Every decoded sample must equal the plane it came from; the failing channel and
                // index are printed.
                for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(planes[c][i], got[i]) << c << " " << i;
            }
        }
    }
    // The three channels of a colour image at once (bytes and file).
    {
        const Bytes colour = ppm(planes, rows, columns);
        write_file(dir / "c.ppm", colour);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_raw_information(h, rows, columns, 3, 24, 0));
        // Channels 0 to 2 take all three components of the colour image, split from
        // pixel-interleaved order into planes.
        ASSERT_EQ(0, qx_j2k_set_input_image_channel_range(h, 0, 2, colour.data(), colour.size()));
        EXPECT_EQ(expect, planar_raw(h));
        Handle k;
        ASSERT_EQ(0, qx_j2k_set_input_raw_information(k, rows, columns, 3, 24, 0));
        // The file route must give the same planar result as the bytes route.
        ASSERT_EQ(0, qx_j2k_set_input_image_channel_range_file(k, 0, 2, (dir / "c.ppm").c_str()));
        EXPECT_EQ(expect, planar_raw(k));
    }
    // Two halves of a grey image as regions.
    {
        // The first 5 rows are 5 x 20 = 100 bytes; the remaining 7 rows are 140.
        const uint64_t top = 5;
        const Bytes upper(planes[0].begin(), planes[0].begin() + long(top * columns));
        const Bytes lower(planes[0].begin() + long(top * columns), planes[0].end());
        write_file(dir / "lower.pgm", pgm(lower, rows - top, columns));
        const Bytes up = pgm(upper, top, columns);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_raw_information(h, rows, columns, 1, 8, 0));
        // Regions are placed at (row, column): the upper half at 0,0 and the lower one at row 5,
        // covering all 12 rows.
        ASSERT_EQ(0, qx_j2k_set_input_image_region(h, 0, 0, up.data(), up.size()));
        ASSERT_EQ(0, qx_j2k_set_input_image_region_file(h, top, 0, (dir / "lower.pgm").c_str()));
        EXPECT_EQ(planes[0], planar_raw(h));
    }
}

TEST(NestedLoaders, RefusedLoadsGiveTheirStatuses)
{
    const uint64_t rows = 6, columns = 8;
    const Bytes planes[3] = {make_plane(rows, columns, 8, 1), make_plane(rows, columns, 8, 2),
                             make_plane(rows, columns, 8, 3)};
    const Bytes grey = pgm(planes[0], rows, columns), colour = ppm(planes, rows, columns);
    const Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8};
    Handle h;
    // Before any raw description.
    EXPECT_EQ(::QX_J2K_E_NO_INPUT, qx_j2k_set_input_image_channel(h, 0, grey.data(), grey.size()));
    ASSERT_EQ(0, qx_j2k_set_input_raw_information(h, rows, columns, 3, 24, 0));
    // Each call runs in the array's initialisation order on the same handle, and its status is
    // recorded next to the expected one. A null path gives QX_J2K_E_MISSING_NAME for the channel
    // loaders but QX_J2K_E_INVALID_PARAMETER for the region loader. A range needs first below last
    // and exactly as many components as the source has.
    struct {
        const char* what;
        int status;
        int got;
    } cases[] = {
        {"three channels for one", ::QX_J2K_E_UNSUPPORTED_IMAGE,
         qx_j2k_set_input_image_channel(h, 0, colour.data(), colour.size())},
        {"channel index beyond the description", ::QX_J2K_E_INVALID_PARAMETER,
         qx_j2k_set_input_image_channel(h, 3, grey.data(), grey.size())},
        {"null bytes", ::QX_J2K_E_NULL_ARGUMENT, qx_j2k_set_input_image_channel(h, 0, nullptr, 5)},
        {"null path", ::QX_J2K_E_MISSING_NAME, qx_j2k_set_input_image_channel_file(h, 0, nullptr)},
        {"missing file", ::QX_J2K_E_FILE_OPEN, qx_j2k_set_input_image_channel_file(h, 0, "/nonexistent/x.pgm")},
        {"unknown bytes", ::QX_J2K_E_UNKNOWN_FORMAT, qx_j2k_set_input_image_channel(h, 0, junk.data(), junk.size())},
        {"range wider than the image", ::QX_J2K_E_INVALID_PARAMETER,
         qx_j2k_set_input_image_channel_range(h, 0, 2, grey.data(), grey.size())},
        {"range first not below last", ::QX_J2K_E_INVALID_PARAMETER,
         qx_j2k_set_input_image_channel_range(h, 1, 1, colour.data(), colour.size())},
        {"range file without path", ::QX_J2K_E_MISSING_NAME,
         qx_j2k_set_input_image_channel_range_file(h, 0, 2, nullptr)},
        {"region file without path", ::QX_J2K_E_INVALID_PARAMETER,
         qx_j2k_set_input_image_region_file(h, 0, 0, nullptr)},
        {"region of null bytes", ::QX_J2K_E_NULL_ARGUMENT, qx_j2k_set_input_image_region(h, 0, 0, nullptr, 4)},
        {"dead handle", ::QX_J2K_E_INVALID_HANDLE, qx_j2k_set_input_image_channel(nullptr, 0, grey.data(), 4)},
    };
    // The case name is printed so a mismatch shows which refusal changed.
    for (const auto& c : cases) EXPECT_EQ(c.status, c.got) << c.what;
    // The channels given before a failure stay.
    ASSERT_EQ(0, qx_j2k_set_input_image_channel(h, 1, grey.data(), grey.size()));
    EXPECT_EQ(::QX_J2K_E_UNSUPPORTED_IMAGE, qx_j2k_set_input_image_channel(h, 2, colour.data(), colour.size()));
    ASSERT_EQ(0, qx_j2k_set_input_image_channel(h, 0, grey.data(), grey.size()));
    ASSERT_EQ(0, qx_j2k_set_input_image_channel(h, 2, grey.data(), grey.size()));
    Bytes expect;
    // All three channels now hold planes[0], so the expected output repeats it three times.
    for (int c = 0; c < 3; ++c) expect.insert(expect.end(), planes[0].begin(), planes[0].end());
    EXPECT_EQ(expect, planar_raw(h));
}

}  // namespace
