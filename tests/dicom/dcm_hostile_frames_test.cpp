// Frames of hostile DICOM files: the matrices are sized from the pixel data that
// are there, numbers where a whole number is meant are read alike by the frame
// extraction and the JPEG 2000 library's DICOM input, and 16-bit words with few
// stored bits come out as 16-bit samples. Each hostile case runs in a child whose
// address space may grow by a small budget only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/bounded_child.h"
#include "dicom/dicom_test_util.h"
#include "qx_j2k.h"

using namespace dicom_test;
using namespace qxdcm;
using codec_test::runWithinBudget;

namespace {

constexpr uint64_t kBudget = uint64_t(64) << 20;

struct Element {
    uint32_t group, element;
    const char* vr;
    std::string value;
};

std::string text(std::string s)
{
    if (s.size() & 1) s += ' ';
    return s;
}

// A Part 10 file (explicit VR little endian) of the elements, in the order given.
Bytes file(const std::vector<Element>& elements)
{
    Writer w;
    w.b = part10Header("1.2.840.10008.1.2.1");
    for (const Element& e : elements) w.explicitElement(e.group, e.element, e.vr, e.value);
    return w.b;
}

// A grey or colour image whose elements may be replaced or added by `changes`
// (same tag: replaced in place; new tag: inserted before the pixel data).
Bytes image(int rows, int columns, int samples, int bits, const Bytes& pixels, std::vector<Element> changes = {},
            int stored = -1)
{
    std::vector<Element> e = {
        {0x0028, 0x0002, "US", u16le(uint16_t(samples))},
        {0x0028, 0x0004, "CS", text(samples == 3 ? "RGB" : "MONOCHROME2")},
        {0x0028, 0x0010, "US", u16le(uint16_t(rows))},
        {0x0028, 0x0011, "US", u16le(uint16_t(columns))},
        {0x0028, 0x0100, "US", u16le(uint16_t(bits))},
        {0x0028, 0x0101, "US", u16le(uint16_t(stored < 0 ? bits : stored))},
        {0x0028, 0x0103, "US", u16le(0)},
    };
    if (samples == 3) e.insert(e.begin() + 2, {0x0028, 0x0006, "US", u16le(0)});
    for (const Element& c : changes) {
        bool replaced = false;
        for (Element& x : e)
            if (x.group == c.group && x.element == c.element) x = c, replaced = true;
        if (!replaced) e.push_back(c);
    }
    std::sort(e.begin(), e.end(), [](const Element& a, const Element& b) {
        return a.group != b.group ? a.group < b.group : a.element < b.element;
    });
    e.push_back({0x7FE0, 0x0010, bits > 8 ? "OW" : "OB", std::string(pixels.begin(), pixels.end())});
    return file(e);
}

struct Frame {
    int32_t status = -1, kind = -1, bits = 0, rows = 0, columns = 0;
    std::vector<Bytes> planes;  // rows x columns x (bits / 8) bytes each
};

// DCMBufferToMatrices of a copy of the file.
Frame matrices(const Bytes& f)
{
    Frame r;
    auto* data = static_cast<unsigned char*>(std::malloc(f.size()));
    std::memcpy(data, f.data(), f.size());
    void** m[3] = {nullptr, nullptr, nullptr};
    r.status = DCMBufferToMatrices(data, f.size(), 1, &m[0], &m[1], &m[2], &r.kind, &r.bits, &r.rows, &r.columns);
    for (void** matrix : m) {
        if (!matrix) continue;
        const auto* block = static_cast<const unsigned char*>(matrix[0]);
        r.planes.emplace_back(block, block + size_t(r.rows) * size_t(r.columns) * (r.bits == 16 ? 2 : 1));
        std::free(matrix[0]);
        std::free(matrix);
    }
    return r;
}

// DCMHeaderGetBufferArrays of frame 0 through a handle.
int32_t bufferArrays(const Bytes& f)
{
    Handle h = makeHandle();
    if (qx_dcm_input_buffer(h.get(), f.data(), f.size()) != 0) return -100;
    unsigned char* p[3] = {nullptr, nullptr, nullptr};
    int32_t kind = 0;
    const int32_t status = DCMHeaderGetBufferArrays(h.get(), 0, &p[0], &p[1], &p[2], &kind);
    for (unsigned char* plane : p) std::free(plane);
    return status;
}

struct J2kRaw {
    int status = -1;
    Bytes bytes;
    uint64_t height = 0, width = 0, channels = 0, bits = 0;
};

// The file as the JPEG 2000 library's input, decoded to raw samples.
J2kRaw j2kRaw(const Bytes& f)
{
    J2kRaw r;
    qx_j2k_t* h = nullptr;
    if (qx_j2k_create(&h) != 0) return r;
    r.status = qx_j2k_set_input_image(h, f.data(), f.size());
    if (r.status == 0) {
        uint8_t* buffer = nullptr;
        uint64_t length = 0;
        r.status = qx_j2k_get_output_image_raw(h, &buffer, &length, &r.height, &r.width, &r.channels, &r.bits, 0);
        if (r.status == 0 && buffer) r.bytes.assign(buffer, buffer + length);
        if (buffer) qx_j2k_free(h, buffer);
    }
    qx_j2k_destroy(h);
    return r;
}

bool haveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0;
}

}  // namespace

TEST(DicomHostileFrames, MatricesAreSizedFromThePixelDataPresent)
{
    // 16 bytes of pixel data that declare 16384 x 16384 RGB 16-bit, and 16000 x 16000
    // grey 8-bit: refused before any matrix is made.
    const Bytes rgb16 = image(16384, 16384, 3, 16, Bytes(16, 7));
    const Bytes grey8 = image(16000, 16000, 1, 8, Bytes(16, 7));
    struct Case {
        const char* what;
        std::function<int32_t()> call;
    } cases[] = {
        {"DCMHeaderGetBufferArrays, RGB 16-bit", [&] { return bufferArrays(rgb16); }},
        {"DCMBufferToMatrices, RGB 16-bit", [&] { return matrices(rgb16).status; }},
        {"DCMHeaderGetBufferArrays, grey 8-bit", [&] { return bufferArrays(grey8); }},
        {"DCMBufferToMatrices, grey 8-bit", [&] { return matrices(grey8).status; }},
    };
    for (const Case& c : cases) {
        const auto r = runWithinBudget(kBudget, c.call);
        ASSERT_TRUE(r.finished) << c.what << ": " << r.what;
        EXPECT_EQ(r.status, QX_DCM_E_SHORT_READ) << c.what;
    }

    // A last frame that lacks less than half of its values is completed with zeros;
    // one that lacks more is refused.
    Frame f = matrices(image(2, 2, 1, 8, Bytes{1, 2, 3}));
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.rows, 2);
    EXPECT_EQ(f.columns, 2);
    EXPECT_EQ(f.planes.at(0), (Bytes{1, 2, 3, 0}));
    EXPECT_EQ(matrices(image(2, 2, 1, 8, Bytes{1})).status, QX_DCM_E_SHORT_READ);
    // One-bit samples: two bytes hold the 16 pixels of a 4 x 4 frame (handed out a
    // byte a sample, the first in the lowest bit); one byte holds half of them, and
    // the other half are zeros; two bytes of a 16 x 16 frame are too few.
    f = matrices(image(4, 4, 1, 1, Bytes{0xA5, 0x5A}));
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.planes.at(0), (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0}));
    f = matrices(image(4, 4, 1, 1, Bytes{0xA5}));
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.planes.at(0), (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(matrices(image(16, 16, 1, 1, Bytes{0xA5, 0x5A})).status, QX_DCM_E_SHORT_READ);
    // The second of two frames with half of its values.
    f = matrices(image(2, 2, 1, 8, Bytes{1, 2, 3, 4, 5, 6}, {{0x0028, 0x0008, "IS", "2 "}}));
    ASSERT_EQ(f.status, 0);
    Handle h = makeHandle();
    const Bytes two = image(2, 2, 1, 8, Bytes{1, 2, 3, 4, 5, 6}, {{0x0028, 0x0008, "IS", "2 "}});
    ASSERT_EQ(qx_dcm_input_buffer(h.get(), two.data(), two.size()), 0);
    unsigned char* p[3] = {nullptr, nullptr, nullptr};
    int32_t kind = -1;
    ASSERT_EQ(DCMHeaderGetBufferArrays(h.get(), 1, &p[0], &p[1], &p[2], &kind), 0);
    EXPECT_EQ(Bytes(p[0], p[0] + 4), (Bytes{5, 6, 0, 0}));
    std::free(p[0]);
}

TEST(DicomHostileFrames, AShortPlanarFrameKeepsItsPlanes)
{
    // 4 x 4 RGB in Planar Configuration 1, planes of 10, 20 and 30, with 40 of its 48
    // samples (bytes, then 16-bit words): plane i begins at i x 16, and what is missing
    // is the end of the last plane. The whole frame reads the same three planes.
    const Bytes cut = [] {
        Bytes b(16, 10);
        b.insert(b.end(), 16, 20);
        b.insert(b.end(), 8, 30);
        return b;
    }();
    Bytes whole = cut;
    whole.insert(whole.end(), 8, 30);
    const Element planar{0x0028, 0x0006, "US", u16le(1)};
    for (int bits : {8, 16}) {
        for (const Bytes* samples : std::initializer_list<const Bytes*>{&cut, &whole}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(samples->size()) + " samples");
            Bytes stored;
            for (uint8_t v : *samples) {
                stored.push_back(v);
                if (bits == 16) stored.push_back(0);
            }
            const Bytes f = image(4, 4, 3, bits, stored, {planar});
            const Frame m = matrices(f);
            ASSERT_EQ(m.status, 0);
            ASSERT_EQ(m.planes.size(), 3u);
            const size_t sample = bits / 8;
            for (int p = 0; p < 3; ++p) {
                Bytes expected;
                for (size_t k = 0; k < 16; ++k) {
                    const bool present = p * 16 + k < samples->size();
                    expected.push_back(present ? uint8_t(10 * (p + 1)) : 0);
                    if (sample == 2) expected.push_back(0);
                }
                EXPECT_EQ(m.planes[p], expected) << "plane " << p;
            }
            // The handle's buffer arrays come from the same extraction.
            Handle h = makeHandle();
            ASSERT_EQ(qx_dcm_input_buffer(h.get(), f.data(), f.size()), 0);
            unsigned char* arrays[3] = {nullptr, nullptr, nullptr};
            int32_t kind = -1;
            ASSERT_EQ(DCMHeaderGetBufferArrays(h.get(), 0, &arrays[0], &arrays[1], &arrays[2], &kind), 0);
            for (int p = 0; p < 3; ++p) {
                EXPECT_EQ(Bytes(arrays[p], arrays[p] + 16 * sample), m.planes[p]) << "plane " << p;
                std::free(arrays[p]);
            }
        }
    }
}

TEST(DicomHostileFrames, NumbersWhereAWholeNumberIsMeantAreReadAlikeOrRefused)
{
    // Rows given in other value representations; 10 rows x 2 columns of 8-bit
    // MONOCHROME1 samples are held whatever Rows says.
    Bytes samples(20);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(10 * i);
    struct Case {
        const char* what;
        Element change;
        int32_t extraction;  // DCMBufferToMatrices
        int32_t rows;        // rows of both readers when accepted
    } cases[] = {
        {"LO 1e1", {0x0028, 0x0010, "LO", "1e1 "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"LO 2e2", {0x0028, 0x0010, "LO", "2e2 "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"LO nan", {0x0028, 0x0010, "LO", "nan "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"LO inf", {0x0028, 0x0010, "LO", "inf "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"LO 1.5", {0x0028, 0x0010, "LO", "1.5 "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"LO 10abc", {0x0028, 0x0010, "LO", "10abc "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"LO sign alone", {0x0028, 0x0010, "LO", "- "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"LO beyond 64 bits", {0x0028, 0x0010, "LO", "99999999999999999999"}, QX_DCM_E_DAMAGED_DATA, 0},
        {"DS nan", {0x0028, 0x0010, "DS", "nan "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"DS 1.5", {0x0028, 0x0010, "DS", "1.5 "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"DS 1e300", {0x0028, 0x0010, "DS", "1e300 "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"DS -0 (no rows)", {0x0028, 0x0010, "DS", "-0"}, QX_DCM_E_NO_MEMORY, 0},
        {"DS 1e1 is ten", {0x0028, 0x0010, "DS", "1e1 "}, 0, 10},
        {"DS 10.0", {0x0028, 0x0010, "DS", "10.0"}, 0, 10},
        {"IS 10", {0x0028, 0x0010, "IS", "10"}, 0, 10},
        {"LO +10 with blanks", {0x0028, 0x0010, "LO", "  +10 "}, 0, 10},
        {"Samples per Pixel DS nan", {0x0028, 0x0002, "DS", "nan "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"Bits Allocated DS inf", {0x0028, 0x0100, "DS", "inf "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"Bits Stored LO 8.5", {0x0028, 0x0101, "LO", "8.5 "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"Number of Frames DS nan", {0x0028, 0x0008, "DS", "nan "}, QX_DCM_E_DAMAGED_DATA, 0},
        {"Pixel Representation LO -0.5", {0x0028, 0x0103, "LO", "-0.5"}, QX_DCM_E_DAMAGED_DATA, 0},
    };
    for (const Case& c : cases) {
        const Bytes f = image(10, 2, 1, 8, samples, {c.change, {0x0028, 0x0004, "CS", text("MONOCHROME1")}});
        const auto extraction = runWithinBudget(kBudget, [&] { return matrices(f).status; });
        ASSERT_TRUE(extraction.finished) << c.what << ": " << extraction.what;
        EXPECT_EQ(extraction.status, c.extraction) << c.what;
        // The JPEG 2000 library reads the same number, or refuses the file.
        J2kRaw raw;
        const auto decode = runWithinBudget(kBudget, [&] { return j2kRaw(f).status; });
        ASSERT_TRUE(decode.finished) << c.what << ": " << decode.what;
        if (c.extraction != 0) {
            EXPECT_NE(decode.status, 0) << c.what;
            continue;
        }
        EXPECT_EQ(decode.status, 0) << c.what;
        const Frame m = matrices(f);
        EXPECT_EQ(m.rows, c.rows) << c.what;
        raw = j2kRaw(f);
        ASSERT_EQ(raw.status, 0) << c.what;
        EXPECT_EQ(raw.height, uint64_t(c.rows)) << c.what;
        // MONOCHROME1 comes out inverted, every sample of the frame.
        ASSERT_EQ(raw.bytes.size(), samples.size()) << c.what;
        for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(raw.bytes[i], 255 - samples[i]) << c.what << " " << i;
    }
}

TEST(DicomHostileFrames, SixteenBitWordsWithFewStoredBitsAreSixteenBitSamples)
{
    // Bits Allocated 16, Bits Stored 8 or 6, one unsigned sample: 16-bit words,
    // masked to the stored bits as dcmtk reads them.
    const Bytes words = {0x34, 0x12, 0xFF, 0x01, 0x80, 0x00, 0x07, 0xAB};
    for (int stored : {8, 6}) {
        const Bytes f = image(2, 2, 1, 16, words, {}, stored);
        const uint16_t mask = uint16_t((1u << stored) - 1);
        const uint16_t expected[4] = {uint16_t(0x1234 & mask), uint16_t(0x01FF & mask), uint16_t(0x0080 & mask),
                                      uint16_t(0xAB07 & mask)};
        const Frame m = matrices(f);
        ASSERT_EQ(m.status, 0) << stored;
        EXPECT_EQ(m.kind, QX_DCM_PIXEL_UNSIGNED16) << stored;
        EXPECT_EQ(m.bits, 16) << stored;
        ASSERT_EQ(m.planes.at(0).size(), 8u) << stored;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(m.planes[0][2 * i] | m.planes[0][2 * i + 1] << 8, expected[i]) << stored << " " << i;
        // The JPEG 2000 library keeps the stored bits: one byte a sample.
        const J2kRaw raw = j2kRaw(f);
        ASSERT_EQ(raw.status, 0) << stored;
        ASSERT_EQ(raw.bytes.size(), 4u) << stored;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(raw.bytes[i], expected[i]) << stored << " " << i;
        // dcmtk's reading of the same file (8 stored bits: its 8-bit picture is the samples).
        if (stored != 8 || !haveTool("dcm2pnm")) continue;
        char dir[] = "/tmp/dcm_words_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string in = std::string(dir) + "/in.dcm", out = std::string(dir) + "/out.pgm";
        codec_test::writeFile(in, f);
        ASSERT_EQ(std::system(("dcm2pnm -q " + in + " " + out).c_str()), 0);
        const Bytes pgm = codec_test::readFile(out);
        ASSERT_GE(pgm.size(), 4u);
        EXPECT_EQ(Bytes(pgm.end() - 4, pgm.end()), raw.bytes);
        std::system((std::string("rm -rf ") + dir).c_str());
    }
}
