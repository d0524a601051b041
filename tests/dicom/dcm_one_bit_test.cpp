// Frames of one bit a sample (Bits Allocated 1) against pydicom: pydicom's test
// files and files pydicom writes here (odd sizes, frames that begin inside a byte,
// the three native encodings) come out of DCMHeaderGetBufferArrays and
// DCMHeaderToMatrices as pydicom's pixel_array, one byte 0 or 1 a sample, and a
// derived image written from them holds a byte a pixel; the JPEG 2000 library
// refuses them with 207.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dicom/dicom_test_util.h"
#include "qx_j2k.h"

using namespace dicom_test;
using codec_test::readFile;
using codec_test::run;
using codec_test::TempDir;

namespace {

const std::string kFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

std::string reference() { return "/usr/bin/python3 " LUMIVEX_SOURCE_DIR "/tests/dicom/one_bit_reference.py"; }

bool havePydicom() { return run("/usr/bin/python3 -c 'import pydicom, numpy' 2>/dev/null") == 0; }

struct OneBitFile {
    std::string path;
    int rows, columns;
};

// Every frame of the file through both extractions equals pydicom's; returns the
// number of frames checked.
int checkFrames(const OneBitFile& f, const Bytes& expected)
{
    const Bytes file = readFile(f.path);
    Handle h = makeHandle();
    EXPECT_EQ(qx_dcm_input_buffer(h.get(), file.data(), file.size()), 0);
    DataSet ds(qxdcm::dcm_parse_buffer(nullptr, file.data(), file.size()));
    EXPECT_NE(ds, nullptr);
    const size_t pixels = size_t(f.rows) * size_t(f.columns);
    const int frames = int(expected.size() / pixels);
    EXPECT_EQ(expected.size(), pixels * size_t(frames));
    for (int frame = 0; frame < frames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const Bytes want(expected.begin() + long(frame * pixels), expected.begin() + long((frame + 1) * pixels));
        unsigned char* p[3] = {nullptr, nullptr, nullptr};
        int32_t kind = -1;
        EXPECT_EQ(DCMHeaderGetBufferArrays(h.get(), frame, &p[0], &p[1], &p[2], &kind), 0);
        EXPECT_EQ(kind, QX_DCM_PIXEL_GREY8);
        EXPECT_EQ(p[1], nullptr);
        EXPECT_EQ(p[2], nullptr);
        if (p[0]) { EXPECT_TRUE(Bytes(p[0], p[0] + pixels) == want); }
        for (unsigned char* plane : p) std::free(plane);

        void** m[3] = {nullptr, nullptr, nullptr};
        int32_t bits = 0, rows = 0, columns = 0;
        EXPECT_EQ(DCMHeaderToMatrices(ds.get(), frame, &m[0], &m[1], &m[2], &kind, &bits, &rows, &columns), 0);
        if (!m[0]) continue;
        EXPECT_EQ(bits, 8);
        EXPECT_EQ(rows, f.rows);
        EXPECT_EQ(columns, f.columns);
        const auto* block = static_cast<const unsigned char*>(m[0][0]);
        EXPECT_TRUE(Bytes(block, block + pixels) == want);
        DeleteByteMatrix(reinterpret_cast<unsigned char**>(m[0]));
    }
    return frames;
}

TEST(DicomOneBit, FramesEqualPydicomsPixelArray)
{
    if (!havePydicom()) GTEST_SKIP() << "pydicom or numpy missing";
    TempDir dir;
    std::vector<OneBitFile> files;
    // pydicom's own one-bit images (512 x 512, explicit little and big endian).
    for (const char* name : {"liver_1frame.dcm", "liver_expb_1frame.dcm", "liver.dcm", "liver_expb.dcm"})
        if (run("test -f '" + kFiles + name + "'") == 0) files.push_back({kFiles + name, 512, 512});
    ASSERT_GE(files.size(), 2u) << "pydicom's liver_1frame.dcm and liver_expb_1frame.dcm are missing";
    // Written by pydicom: rows, columns, frames, encoding. Frames of 91, 15, 17, 6 and
    // 35 bits begin inside a byte; 1 x 1 and a single column are the smallest.
    const struct {
        int rows, columns, frames;
        const char* syntax;
    } written[] = {
        {7, 13, 1, "explicit"}, {7, 13, 3, "explicit"}, {1, 1, 1, "explicit"},  {3, 5, 9, "implicit"},
        {17, 1, 5, "big"},      {8, 8, 2, "explicit"},  {2, 3, 11, "explicit"}, {5, 7, 4, "implicit"},
    };
    std::string write = reference() + " write";
    int seed = 1;
    for (const auto& w : written) {
        const std::string path = dir.file("bits_" + std::to_string(seed) + ".dcm");
        write += " '" + path + "' " + std::to_string(w.rows) + " " + std::to_string(w.columns) + " " +
                 std::to_string(w.frames) + " " + w.syntax + " " + std::to_string(seed++);
        files.push_back({path, w.rows, w.columns});
    }
    ASSERT_EQ(run(write), 0);
    // pydicom's samples of every file, frame after frame.
    std::string pixels = reference() + " pixels";
    for (size_t i = 0; i < files.size(); ++i)
        pixels += " '" + files[i].path + "' '" + dir.file("pixels_" + std::to_string(i) + ".raw") + "'";
    ASSERT_EQ(run(pixels), 0);
    int frames = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].path);
        const Bytes expected = readFile(dir.file("pixels_" + std::to_string(i) + ".raw"));
        ASSERT_FALSE(expected.empty());
        frames += checkFrames(files[i], expected);
    }
    EXPECT_GE(frames, 2 + 1 + 3 + 1 + 9 + 5 + 2 + 11 + 4);
}

// Bits Allocated 1 in 16-bit words (pixel data set through the interface as OW):
// the bits run on from the low byte of each word, as in little-endian OW.
TEST(DicomOneBit, WordsHoldTheBitsLowByteFirst)
{
    Writer w;
    w.b = part10Header("1.2.840.10008.1.2.1");
    w.explicitElement(0x0028, 0x0002, "US", u16le(1));
    w.explicitElement(0x0028, 0x0004, "CS", "MONOCHROME2 ");
    w.explicitElement(0x0028, 0x0008, "IS", "2 ");
    w.explicitElement(0x0028, 0x0010, "US", u16le(3));
    w.explicitElement(0x0028, 0x0011, "US", u16le(3));
    w.explicitElement(0x0028, 0x0100, "US", u16le(1));
    w.explicitElement(0x0028, 0x0101, "US", u16le(1));
    Handle h = makeHandle();
    ASSERT_EQ(qx_dcm_input_buffer(h.get(), w.b.data(), w.b.size()), 0);
    // 18 bits: 0x8155 then 0x0003 as host-order words.
    const uint16_t words[2] = {0x8155, 0x0003};
    ASSERT_EQ(qx_dcm_set_buffer_value(h.get(), reinterpret_cast<const unsigned char*>(words), sizeof words, 2), 0);
    const Bytes frames[2] = {{1, 0, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 1, 1, 1}};
    for (int f = 0; f < 2; ++f) {
        unsigned char* p[3] = {nullptr, nullptr, nullptr};
        int32_t kind = -1;
        ASSERT_EQ(DCMHeaderGetBufferArrays(h.get(), f, &p[0], &p[1], &p[2], &kind), 0);
        EXPECT_EQ(Bytes(p[0], p[0] + 9), frames[f]) << "frame " << f;
        std::free(p[0]);
    }
}

// A derived image written from the matrices of a one-bit frame (MatricesToDCM with
// the image's header) holds a byte a pixel and says so (Bits Allocated 8): pydicom
// reads back the frame's 0 and 1.
TEST(DicomOneBit, DerivedImageFromTheMatricesHoldsAByteAPixel)
{
    if (!havePydicom()) GTEST_SKIP() << "pydicom or numpy missing";
    TempDir dir;
    const std::string in = dir.file("in.dcm"), out = dir.file("derived.dcm");
    ASSERT_EQ(run(reference() + " write '" + in + "' 7 13 1 explicit 11"), 0);
    void** m[3] = {nullptr, nullptr, nullptr};
    int32_t kind = -1, bits = 0, rows = 0, columns = 0;
    ASSERT_EQ(DCMToMatrices(in.c_str(), &m[0], &m[1], &m[2], &kind, &bits, &rows, &columns), 0);
    ASSERT_EQ(rows, 7);
    ASSERT_EQ(columns, 13);
    const auto* block = static_cast<const unsigned char*>(m[0][0]);
    const Bytes frame(block, block + 7 * 13);
    unsigned char* header = nullptr;
    uint64_t header_length = 0;
    ASSERT_EQ(DCMHeaderToBuffer(in.c_str(), &header, &header_length), 0);
    EXPECT_EQ(MatricesToDCM(out.c_str(), m[0], nullptr, nullptr, 0, rows, columns, header, header_length, 1), 0);
    DeleteByteMatrix(reinterpret_cast<unsigned char**>(m[0]));
    std::string allocated;
    ASSERT_EQ(run("/usr/bin/python3 -c 'import pydicom, sys; print(pydicom.dcmread(sys.argv[1]).BitsAllocated)' '" +
                      out + "'",
                  &allocated),
              0);
    EXPECT_EQ(allocated, "8\n");
    ASSERT_EQ(run(reference() + " pixels '" + in + "' '" + dir.file("in.raw") + "' '" + out + "' '" +
                  dir.file("derived.raw") + "'"),
              0);
    EXPECT_TRUE(readFile(dir.file("in.raw")) == frame);
    EXPECT_TRUE(readFile(dir.file("derived.raw")) == frame);
}

// The JPEG 2000 library does not decode one-bit frames (its outputs have no packed
// one-bit layout): 207, also when the packed bits of many frames hold as many
// bytes as one frame has pixels.
TEST(DicomOneBit, TheJpegTwoThousandLibraryRefusesThem)
{
    if (!havePydicom()) GTEST_SKIP() << "pydicom or numpy missing";
    TempDir dir;
    const std::string many = dir.file("many.dcm");
    ASSERT_EQ(run(reference() + " write '" + many + "' 8 8 16 explicit 7"), 0);
    for (const std::string& path : {kFiles + "liver_1frame.dcm", many}) {
        SCOPED_TRACE(path);
        const Bytes file = readFile(path);
        qx_j2k_t* h = nullptr;
        ASSERT_EQ(qx_j2k_create(&h), 0);
        EXPECT_EQ(qx_j2k_set_input_image(h, file.data(), file.size()), 0);
        uint8_t* buffer = nullptr;
        uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
        EXPECT_EQ(qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bits, 0),
                  QX_J2K_E_DICOM);
        if (buffer) qx_j2k_free(h, buffer);
        qx_j2k_destroy(h);
    }
}

}  // namespace
