// Outputs through the C interface: the length a too-short caller buffer needs,
// raw planar samples of a selected channel range, and a codestream written
// straight to a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qx_j2k.h"

namespace {

struct Handle {
    qx_j2k_t* h = nullptr;
    Handle() { EXPECT_EQ(0, qx_j2k_create(&h)); }
    ~Handle() { qx_j2k_destroy(h); }
    operator qx_j2k_t*() const { return h; }
};

// Channel c of pixel i: distinct planes, so a wrong channel shows.
uint8_t sample(int c, size_t i) { return static_cast<uint8_t>((i * (3 + 2 * c) + 50 * c) & 0xFF); }

std::vector<uint8_t> pixels(int channels, size_t count)
{
    std::vector<uint8_t> b(count * channels);
    for (size_t i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c) b[i * channels + c] = sample(c, i);
    return b;
}

std::vector<uint8_t> output(qx_j2k_t* h, int32_t type, int* status)
{
    uint8_t* buffer = nullptr;
    uint64_t length = 0;
    *status = qx_j2k_get_output_image_type(h, type, &buffer, &length);
    std::vector<uint8_t> out;
    if (*status == 0 && buffer) out.assign(buffer, buffer + length);
    if (buffer) qx_j2k_free(h, buffer);
    return out;
}

std::string temp(const std::string& name) { return testing::TempDir() + "outlen_" + std::to_string(getpid()) + name; }

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

// Every output type answers a caller buffer that is too short with status 32
// and the length it needs; a buffer of that length then takes the output.
TEST(OutputLengthsTest, ShortCallerBufferLearnsTheNeededLength)
{
    const uint64_t H = 16, W = 24;
    const std::vector<uint8_t> rgb = pixels(3, H * W);
    const int32_t types[] = {QX_J2K_TYPE_J2K,
                             QX_J2K_TYPE_JP2,
                             QX_J2K_TYPE_TIFF,
                             QX_J2K_TYPE_PNM,
                             QX_J2K_TYPE_PDF,
                             QX_J2K_TYPE_RAW,
                             QX_J2K_TYPE_RAW_INTERLEAVED,
                             QX_J2K_TYPE_DICOM,
                             QX_J2K_TYPE_DICOM_J2K,
                             QX_J2K_TYPE_DICOM_JPEG,
                             QX_J2K_TYPE_DICOM_JPIP};
    for (int32_t type : types) {
        SCOPED_TRACE("type " + std::to_string(type));
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, rgb.data(), H, W, 3, 24, 1));
        if (type == QX_J2K_TYPE_DICOM_JPIP) { ASSERT_EQ(0, qx_j2k_set_output_dcm_jpip_url(h, "http://jpip.test/i")); }
        int status = -1;
        const std::vector<uint8_t> whole = output(h, type, &status);
        ASSERT_EQ(0, status);
        ASSERT_GT(whole.size(), 8u);
        std::vector<uint8_t> small(8);
        uint8_t* buffer = small.data();
        uint64_t length = small.size();
        EXPECT_EQ(QX_J2K_E_BUFFER_TOO_SMALL, qx_j2k_get_output_image_type(h, type, &buffer, &length));
        // A DICOM object gets new instance identifiers each time, whose length varies.
        const bool dicom = type == QX_J2K_TYPE_DICOM || type == QX_J2K_TYPE_DICOM_J2K ||
                           type == QX_J2K_TYPE_DICOM_JPEG || type == QX_J2K_TYPE_DICOM_JPIP;
        const uint64_t slack = dicom ? 16 : 0;
        EXPECT_LE(whole.size(), length + slack);
        EXPECT_GE(whole.size() + slack, length);
        std::vector<uint8_t> fitting(length + slack);
        buffer = fitting.data();
        length = fitting.size();
        EXPECT_EQ(0, qx_j2k_get_output_image_type(h, type, &buffer, &length));
        EXPECT_LE(whole.size(), length + slack);
        EXPECT_GE(whole.size() + slack, length);
    }
    // The raw entry, planar and interleaved.
    for (uint8_t interleaved : {0, 1}) {
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, rgb.data(), H, W, 3, 24, 1));
        std::vector<uint8_t> small(8);
        uint8_t* buffer = small.data();
        uint64_t length = small.size(), height = 0, width = 0, channels = 0, bpp = 0;
        EXPECT_EQ(QX_J2K_E_BUFFER_TOO_SMALL,
                  qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bpp, interleaved));
        EXPECT_EQ(H * W * 3, length);
    }
}

// Raw planar output of a selected channel range of a four-component codestream
// gives the range's components in order; a single selected channel gives that one.
TEST(OutputLengthsTest, RawPlanarOutputOfAChannelRange)
{
    const uint64_t H = 12, W = 20, N = H * W;
    const std::vector<uint8_t> four = pixels(4, N);
    std::vector<uint8_t> cs;
    {
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, four.data(), H, W, 4, 32, 1));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 2));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
        // Without the component transform every component stands alone.
        ASSERT_EQ(0, qx_j2k_set_output_j2k_color_xform(h, 0));
        int status = -1;
        cs = output(h, QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
    }
    struct Case {
        int32_t first, end;  // end -1: one channel (the single-channel selector)
    };
    const Case cases[] = {{1, 3}, {0, 2}, {2, 4}, {0, 4}, {0, -1}, {1, -1}, {2, -1}, {3, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("first " + std::to_string(c.first) + ", end " + std::to_string(c.end));
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_type(h, QX_J2K_TYPE_J2K, cs.data(), cs.size()));
        if (c.end < 0) {
            ASSERT_EQ(0, qx_j2k_set_input_j2k_selected_channel(h, c.first));
        } else {
            ASSERT_EQ(0, qx_j2k_set_input_j2k_selected_channel_range(h, c.first, c.end));
        }
        const int32_t end = c.end < 0 ? c.first + 1 : c.end;
        uint8_t* buffer = nullptr;
        uint64_t length = 0, height = 0, width = 0, channels = 0, bpp = 0;
        ASSERT_EQ(0, qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bpp, 0));
        EXPECT_EQ(uint64_t(end - c.first), channels);
        EXPECT_EQ(H, height);
        EXPECT_EQ(W, width);
        ASSERT_EQ(N * (end - c.first), length);
        for (int32_t k = c.first; k < end; ++k) {
            size_t wrong = 0;
            for (size_t i = 0; i < N; ++i) wrong += buffer[(k - c.first) * N + i] != sample(k, i);
            EXPECT_EQ(0u, wrong) << "component " << k;
        }
        qx_j2k_free(h, buffer);
    }
}

// A codestream output to a file is written by the encoder straight into the
// file: the bytes equal the in-memory output, and a missing folder answers the
// mapped-file status 210. Other formats are written after the fact (100).
TEST(OutputLengthsTest, CodestreamFileOutputGoesStraightToTheFile)
{
    const uint64_t H = 40, W = 56;
    const std::vector<uint8_t> rgb = pixels(3, H * W);
    std::vector<uint8_t> memory;
    {
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, rgb.data(), H, W, 3, 24, 1));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 8));
        int status = -1;
        memory = output(h, QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
    }
    Handle h;
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, rgb.data(), H, W, 3, 24, 1));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 8));
    const std::string path = temp("direct.j2k");
    ASSERT_EQ(0, qx_j2k_get_output_image_file_type(h, path.c_str(), QX_J2K_TYPE_J2K));
    EXPECT_TRUE(read_file(path) == memory);
    std::remove(path.c_str());
    const std::string missing = temp("no_such_folder") + "/out";
    EXPECT_EQ(QX_J2K_E_OUTPUT_MAPPING,
              qx_j2k_get_output_image_file_type(h, (missing + ".j2k").c_str(), QX_J2K_TYPE_J2K));
    EXPECT_EQ(QX_J2K_E_FILE_OPEN, qx_j2k_get_output_image_file_type(h, (missing + ".tif").c_str(), QX_J2K_TYPE_TIFF));
    // After a direct output the handle makes buffered outputs as before.
    const std::string tiff = temp("after.tif");
    ASSERT_EQ(0, qx_j2k_get_output_image_file_type(h, tiff.c_str(), QX_J2K_TYPE_TIFF));
    EXPECT_GT(read_file(tiff).size(), H * W * 3);
    std::remove(tiff.c_str());
}

// A codestream output to a file that fails once the encoder has begun writing
// (here stopped by the abort poll as soon as progress is reported) leaves no
// file at a new path, and a file already at the path as it was. Before, the
// mapped file stayed behind, full of zeros.
TEST(OutputLengthsTest, FailedCodestreamFileOutputLeavesNoFileBehind)
{
    const uint64_t H = 64, W = 96;
    const std::vector<uint8_t> rgb = pixels(3, H * W);
    // The callbacks are given the memory callbacks' context, not one of ours.
    static bool progressed;
    auto abort_poll = [](void*) { return progressed ? 1 : 0; };
    auto progress = [](void*, int) { progressed = true; };
    const std::string fresh = temp("failed_fresh.j2k"), kept = temp("failed_kept.j2k");
    const std::vector<uint8_t> before = {'k', 'e', 'p', 't'};
    {
        std::ofstream f(kept, std::ios::binary);
        f.write(reinterpret_cast<const char*>(before.data()), std::streamsize(before.size()));
    }
    std::remove(fresh.c_str());
    for (const std::string& path : {fresh, kept}) {
        progressed = false;
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, rgb.data(), H, W, 3, 24, 1));
        ASSERT_EQ(0, qx_j2k_register_callbacks(h, abort_poll, nullptr, nullptr, progress, nullptr));
        EXPECT_EQ(QX_J2K_E_ABORTED, qx_j2k_get_output_image_file_type(h, path.c_str(), QX_J2K_TYPE_J2K)) << path;
        EXPECT_TRUE(progressed);
    }
    EXPECT_NE(0, access(fresh.c_str(), F_OK));
    EXPECT_TRUE(read_file(kept) == before);
    // Nothing else is left in the folder under the paths' names.
    for (const std::string& path : {fresh, kept}) {
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        const std::string base = path.substr(folder.size());
        std::string listing;
        if (FILE* p = popen(("ls -a '" + folder + "'").c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, p))
                if (std::string(line).rfind(base, 0) == 0 && std::string(line) != base + "\n") listing += line;
            pclose(p);
        }
        EXPECT_EQ("", listing) << path;
    }
    std::remove(kept.c_str());
}
