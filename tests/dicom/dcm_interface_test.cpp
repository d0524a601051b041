// The qx_dcm_* handle interface: options, getters, tag paths, pixel data
// input, frames and the file functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dicom/dicom_test_util.h"

using namespace dicom_test;
using namespace qxdcm;

namespace {

// Tallies the memory manager's calls so the test can show that every block the handle took was
// given back.
struct Counting {
    int allocs = 0, frees = 0;
};
// The user pointer is the Counting given to qx_dcm_create_with_memory_manager; the count is taken
// before forwarding to malloc.
void* countingAlloc(void* user, size_t n)
{
    ++static_cast<Counting*>(user)->allocs;
    return std::malloc(n);
}
// Paired with countingAlloc: every free the handle makes raises the tally before the block goes to
// std::free.
void countingFree(void* user, void* p)
{
    ++static_cast<Counting*>(user)->frees;
    std::free(p);
}

// Builds an explicit VR little endian data set of 2 x 2 pixels; planar below zero leaves out
// (0028,0006) and stored below zero copies bits into Bits Stored.
Bytes image(const std::string& photometric, int samples, int bits, const Bytes& pixels, int frames = 1, int planar = -1,
            int representation = 0, int stored = -1)
{
    Writer w;
    w.explicitElement(0x0028, 0x0002, "US", u16le(uint16_t(samples)));
    // Values must have even length, so an odd text gets a trailing space: "RGB" becomes "RGB ",
    // while "YBR_FULL_422" (12 characters) stays as it is.
    w.explicitElement(0x0028, 0x0004, "CS", photometric.size() & 1 ? photometric + " " : photometric);
    if (planar >= 0) w.explicitElement(0x0028, 0x0006, "US", u16le(uint16_t(planar)));
    std::string f = std::to_string(frames);
    if (f.size() & 1) f += ' ';
    w.explicitElement(0x0028, 0x0008, "IS", f);
    w.explicitElement(0x0028, 0x0010, "US", u16le(2));
    w.explicitElement(0x0028, 0x0011, "US", u16le(2));
    w.explicitElement(0x0028, 0x0100, "US", u16le(uint16_t(bits)));
    w.explicitElement(0x0028, 0x0101, "US", u16le(uint16_t(stored < 0 ? bits : stored)));
    w.explicitElement(0x0028, 0x0103, "US", u16le(uint16_t(representation)));
    // Samples wider than 8 bits are written as OW, narrower ones as OB.
    w.explicitElement(0x7FE0, 0x0010, bits > 8 ? "OW" : "OB", std::string(pixels.begin(), pixels.end()));
    return w.b;
}

}  // namespace

TEST(DicomInterface, HandlesOptionsAndNullHandles)
{
    Counting counts;
    qx_dcm_t* h = nullptr;
    // All allocations of this handle go through the counting hooks, so a parse and write of a real
    // file must show many of them.
    ASSERT_EQ(qx_dcm_create_with_memory_manager(&h, &counts, countingAlloc, countingFree), 0);
    EXPECT_EQ(qx_dcm_set_vr_option(h, 2), QX_DCM_E_INVALID_OPTION);
    EXPECT_EQ(qx_dcm_set_endian_option(h, 1), 0);
    const Bytes file = codec_test::readFile("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm");
    ASSERT_EQ(qx_dcm_input_buffer(h, file.data(), file.size()), 0);
    unsigned char* out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(qx_dcm_output_buffer(h, &out, &length), 0);
    // The output buffer came from the handle's allocator, so it goes back through countingFree;
    // otherwise allocs and frees would differ by one.
    countingFree(&counts, out);
    EXPECT_EQ(qx_dcm_destroy(h), 0);
    EXPECT_GT(counts.allocs, 100);
    EXPECT_EQ(counts.allocs, counts.frees);

    EXPECT_EQ(qx_dcm_set_vr_option(nullptr, 0), QX_DCM_E_NULL_HANDLE);
    // These older-style calls report a null handle as 1 rather than as a QX_DCM_E_ code.
    EXPECT_EQ(qx_dcm_delete_tag(nullptr, 1, 1), 1);
    EXPECT_EQ(DCMHeaderGetBufferArrays(nullptr, 0, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(qx_dcm_input_buffer(nullptr, file.data(), file.size()), QX_DCM_E_NULL_HANDLE);
    Handle deflated = makeHandle();
    const Bytes dfl = codec_test::readFile("/usr/lib/python3/dist-packages/pydicom/data/test_files/image_dfl.dcm");
    EXPECT_EQ(qx_dcm_input_buffer(deflated.get(), dfl.data(), dfl.size()), QX_DCM_E_UNSUPPORTED_SYNTAX);
    // With only 3 bytes the input is judged damaged before its transfer syntax is ever reached.
    EXPECT_EQ(qx_dcm_input_buffer(deflated.get(), dfl.data(), 3), QX_DCM_E_DAMAGED_DATA);
}

TEST(DicomInterface, GettersAndTagPaths)
{
    Handle h = makeHandle();
    const Bytes file = codec_test::readFile("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm");
    ASSERT_EQ(qx_dcm_input_buffer(h.get(), file.data(), file.size()), 0);
    void* value = nullptr;
    int32_t type = -1;
    // CT_small has 128 rows; the US value is handed back widened to a 32-bit unsigned value.
    ASSERT_EQ(qx_dcm_get_tag_value(h.get(), 0x0028, 0x0010, 0, &value, &type), 0);
    EXPECT_EQ(type, QX_DCM_VALUE_UINT32);
    EXPECT_EQ(*static_cast<uint32_t*>(value), 128u);
    EXPECT_EQ(firstText(h.get(), 0x0002, 0x0010), "1.2.840.10008.1.2.1");
    // Index 1 is past the single value, so the getter leaves a null value and type 0.
    qx_dcm_get_tag_value(h.get(), 0x0028, 0x0010, 1, &value, &type);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(type, 0);
    uint64_t size = 0;
    // The 19-character transfer syntax UID is padded to even length, so its stored size is 20.
    qx_dcm_get_tag_value_size(h.get(), 0x0002, 0x0010, 0, &size);
    EXPECT_EQ(size, 20u);
    int32_t offset = 0;
    qx_dcm_get_tag_offset(h.get(), 0x0028, 0x0010, 0, &offset);
    // The offset points at the value's first byte in the file; 128 fits in the low byte of the
    // little-endian value.
    EXPECT_EQ(file[size_t(offset)], 128);
    // Wrong value type refused.
    const int64_t big = 7;
    // The type argument must suit the element: INT32 is refused for a US element and UINT32 is
    // accepted; on a little-endian host the first bytes of big hold 7.
    EXPECT_EQ(qx_dcm_set_tag_value(h.get(), 0x0028, 0x0010, 0, &big, QX_DCM_VALUE_INT32), QX_DCM_E_WRONG_VALUE_TYPE);
    EXPECT_EQ(qx_dcm_set_tag_value(h.get(), 0x0028, 0x0010, 0, &big, QX_DCM_VALUE_UINT32), 0);
    qx_dcm_get_tag_value(h.get(), 0x0028, 0x0010, 0, &value, &type);
    EXPECT_EQ(*static_cast<uint32_t*>(value), 7u);

    // Tag path through two sequences.
    Writer w;
    w.explicitElement(0x0008, 0x0060, "CS", "CT");
    // Two nested sequences of undefined length (0xFFFFFFFF), each closed by item and sequence
    // delimiters; explicit VR SQ has two reserved bytes before its 32-bit length.
    w.tag(0x0040, 0x0275);
    w.raw("SQ");
    w.u16(0);
    w.u32(0xFFFFFFFF);
    w.item(0xFFFFFFFF);
    w.tag(0x0040, 0x0008);
    w.raw("SQ");
    w.u16(0);
    w.u32(0xFFFFFFFF);
    w.item(0xFFFFFFFF);
    w.explicitElement(0x0008, 0x0100, "SH", "CODE42");
    w.itemEnd();
    w.sequenceEnd();
    w.itemEnd();
    w.sequenceEnd();
    Handle s = makeHandle();
    ASSERT_EQ(qx_dcm_input_buffer(s.get(), w.b.data(), w.b.size()), 0);
    qx_dcm_tag_path_t* path = nullptr;
    // The path starts null and each call extends it by one level: outer sequence, inner sequence,
    // then the code value inside.
    qx_dcm_set_tag_id(s.get(), path, 0x0040, 0x0275, 0, &path);
    qx_dcm_set_tag_id(s.get(), path, 0x0040, 0x0008, 0, &path);
    qx_dcm_set_tag_id(s.get(), path, 0x0008, 0x0100, 0, &path);
    ASSERT_EQ(qx_dcm_get_tag_value_by_id(s.get(), path, &value, &type), 0);
    ASSERT_EQ(type, QX_DCM_VALUE_STRING);
    EXPECT_STREQ(*static_cast<char**>(value), "CODE42");
    uint32_t count = 0;
    qx_dcm_get_tag_multiplicity_by_id(s.get(), path, &count);
    EXPECT_EQ(count, 1u);
    qx_dcm_delete_tag_id(s.get(), path);
    // After the code value is deleted, the inner sequence is still reached through the outer one.
    qx_dcm_get_sequence_tag_value(s.get(), 0x0040, 0x0275, 0, 0x0040, 0x0008, 0, &value, &type);
    EXPECT_EQ(type, QX_DCM_VALUE_SEQUENCE);
}

TEST(DicomInterface, PixelDataInput)
{
    Handle h = makeHandle();
    // Explicit VR little endian makes the pixel data native rather than encapsulated.
    ASSERT_EQ(qx_dcm_add_tag(h.get(), 0x0002, 0x0010, 0, "1.2.840.10008.1.2.1", QX_DCM_VALUE_STRING), 0);
    const unsigned char bytes[4] = {1, 2, 3, 4};
    // Four bytes at a sample size of 2 give a count of 2.
    ASSERT_EQ(qx_dcm_add_buffer_value(h.get(), bytes, 4, 2), 0);
    void* data = nullptr;
    uint32_t count = 0, sample = 0;
    qx_dcm_get_buffer_value(h.get(), &data, &count, &sample);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(sample, 2u);
    // A further add with a different sample size is refused; set replaces the data and its sample
    // size instead.
    EXPECT_EQ(qx_dcm_add_buffer_value(h.get(), bytes, 4, 1), QX_DCM_E_SAMPLE_SIZE_MISMATCH);
    ASSERT_EQ(qx_dcm_set_buffer_value(h.get(), bytes, 4, 1), 0);
    ASSERT_EQ(qx_dcm_add_to_buffer_value(h.get(), bytes, 4), 0);  // grows past the count
    qx_dcm_get_buffer_value(h.get(), &data, &count, &sample);
    EXPECT_EQ(count, 4u);

    Handle j = makeHandle();
    // Under the JPEG 2000 syntax the data are encapsulated: each add appends a fragment, so two
    // adds give multiplicity 2 and the second fragment keeps its 3 bytes.
    qx_dcm_add_tag(j.get(), 0x0002, 0x0010, 0, "1.2.840.10008.1.2.4.90", QX_DCM_VALUE_STRING);
    qx_dcm_add_buffer_value(j.get(), bytes, 4, 1);
    qx_dcm_add_buffer_value(j.get(), bytes, 3, 1);
    qx_dcm_get_tag_multiplicity(j.get(), 0x7FE0, 0x0010, &count);
    EXPECT_EQ(count, 2u);
    void* value = nullptr;
    int32_t type = -1;
    uint64_t size = 0;
    qx_dcm_get_tag_value(j.get(), 0x7FE0, 0x0010, 1, &value, &type);
    qx_dcm_get_tag_value_size(j.get(), 0x7FE0, 0x0010, 1, &size);
    EXPECT_EQ(type, QX_DCM_VALUE_SEQUENCE);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(value, bytes, 3), 0);
}

TEST(DicomInterface, FrameExtraction)
{
    // Parses the bytes, extracts one frame, then copies each plane out of its row-pointer matrix,
    // whose first row starts the block of rows x columns samples, and frees both the block and the
    // row array.
    auto frame = [](const Bytes& file, int32_t index, int32_t* kind, unsigned char** planes, int32_t* bits) {
        DataSet ds(dcm_parse_buffer(nullptr, file.data(), file.size()));
        void** m[3] = {nullptr, nullptr, nullptr};
        int32_t rows = 0, columns = 0;
        int32_t s = DCMHeaderToMatrices(ds.get(), index, &m[0], &m[1], &m[2], kind, bits, &rows, &columns);
        for (int i = 0; i < 3; ++i) {
            planes[i] = nullptr;
            if (!m[i]) continue;
            const size_t n = size_t(rows) * columns * (*bits == 16 ? 2 : 1);
            planes[i] = static_cast<unsigned char*>(std::malloc(n));
            std::memcpy(planes[i], m[i][0], n);
            std::free(m[i][0]);
            std::free(m[i]);
        }
        return s;
    };
    int32_t kind = -1, bits = 0;
    unsigned char* p[3];
    // YBR_FULL_422, 2 x 2: Y = 128, Cb = Cr = 128 everywhere gives grey 128.
    ASSERT_EQ(frame(image("YBR_FULL_422", 3, 8, Bytes(8, 128), 1, 0), 0, &kind, p, &bits), 0);
    EXPECT_EQ(kind, QX_DCM_PIXEL_YBR_FULL_422_AS_RGB8);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p[i][0], 128);
        EXPECT_EQ(p[i][3], 128);
        std::free(p[i]);
    }
    // 16-bit: Bits Stored 12 masks, Pixel Representation 1 sign-extends.
    Bytes words = {0xBC, 0x1A, 0, 0, 0, 0, 0, 0};
    // Little-endian 0x1ABC masked to 12 stored bits gives 0x0ABC.
    ASSERT_EQ(frame(image("MONOCHROME2", 1, 16, words, 1, -1, 0, 12), 0, &kind, p, &bits), 0);
    EXPECT_EQ(p[0][0] | (p[0][1] << 8), 0x0ABC);
    std::free(p[0]);
    words = {0x00, 0x08, 0, 0, 0, 0, 0, 0};
    // 0x0800 has bit 11, the sign bit of 12 stored bits, set, so it extends to 0xF800 (-2048).
    ASSERT_EQ(frame(image("MONOCHROME2", 1, 16, words, 1, -1, 1, 12), 0, &kind, p, &bits), 0);
    EXPECT_EQ(kind, QX_DCM_PIXEL_SIGNED16);
    EXPECT_EQ(p[0][0] | (p[0][1] << 8), 0xF800);
    std::free(p[0]);
    // Frame index beyond the frames: the last; too few values: 17.
    Bytes three(12);
    for (int i = 0; i < 12; ++i) three[i] = uint8_t(i);
    // Three frames of 4 bytes hold 0..11; index 5 is clamped to frame 2, whose first byte is 8.
    ASSERT_EQ(frame(image("MONOCHROME2", 1, 8, three, 3), 5, &kind, p, &bits), 0);
    EXPECT_EQ(p[0][0], 8);
    std::free(p[0]);
    // Four bytes hold only frame 0, so frame 1 starting at byte 4 lies beyond the data.
    EXPECT_EQ(frame(image("MONOCHROME2", 1, 8, Bytes(4), 3), 1, &kind, p, &bits), QX_DCM_E_FRAME_BEYOND_DATA);
    EXPECT_EQ(frame(image("YBR_ICT", 3, 8, Bytes(12), 1, 0), 0, &kind, p, &bits), QX_DCM_E_PHOTOMETRIC);
    // RGB with 3 samples but no Planar Configuration element is refused, as is 2 samples for
    // MONOCHROME2 and 17 bits stored in 16 allocated.
    EXPECT_EQ(frame(image("RGB", 3, 8, Bytes(12)), 0, &kind, p, &bits), QX_DCM_E_PLANAR_CONFIGURATION);
    EXPECT_EQ(frame(image("MONOCHROME2", 2, 8, Bytes(8)), 0, &kind, p, &bits), QX_DCM_E_SAMPLES_PER_PIXEL);
    EXPECT_EQ(frame(image("MONOCHROME2", 1, 16, Bytes(8), 1, -1, 0, 17), 0, &kind, p, &bits), QX_DCM_E_BIT_DEPTH);
    // Encapsulated pixel data are no native frame.
    const Bytes j2k = codec_test::readFile("/usr/lib/python3/dist-packages/pydicom/data/test_files/JPEG2000.dcm");
    EXPECT_EQ(frame(j2k, 0, &kind, p, &bits), QX_DCM_E_NOT_NATIVE);
}

TEST(DicomInterface, DerivedFilesAndRawFiles)
{
    codec_test::TempDir dir;
    Writer w;
    // The header says ORIGINAL\PRIMARY; the derived file must show DERIVED in place of the first
    // value.
    w.explicitElement(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY");
    w.explicitElement(0x0028, 0x0010, "US", u16le(2));
    w.explicitElement(0x0028, 0x0011, "US", u16le(3));
    unsigned char** m = nullptr;
    // The matrix rows lie in one block, so m[0][0..5] fills both rows and [1][2] is the sixth
    // value, 50.
    ASSERT_EQ(MallocByteMatrix(2, 3, &m), 0);
    for (int i = 0; i < 6; ++i) m[0][i] = uint8_t(10 * i);
    unsigned char* header = static_cast<unsigned char*>(std::malloc(w.b.size()));
    std::memcpy(header, w.b.data(), w.b.size());
    const std::string path = dir.file("derived.dcm");
    ASSERT_EQ(
        MatricesToDCM(path.c_str(), reinterpret_cast<void**>(m), nullptr, nullptr, 0, 2, 3, header, w.b.size(), 1), 0);
    DeleteByteMatrix(m);  // still ours: the file holds a copy
    std::string dump;
    ASSERT_EQ(codec_test::run("dcmdump -q '" + path + "'", &dump), 0);
    EXPECT_NE(dump.find("[DERIVED\\PRIMARY]"), std::string::npos) << dump;
    // The derived file is marked as lossy-compressed with value 01.
    EXPECT_NE(dump.find("(0028,2110) CS [01]"), std::string::npos);
    EXPECT_NE(dump.find("[Quelix Tomvel Compressed]"), std::string::npos);
    void** planes[3] = {nullptr, nullptr, nullptr};
    int32_t kind, bits, rows, columns;
    ASSERT_EQ(DCMToMatrices(path.c_str(), &planes[0], &planes[1], &planes[2], &kind, &bits, &rows, &columns), 0);
    EXPECT_EQ(static_cast<unsigned char**>(static_cast<void*>(planes[0]))[1][2], 50);
    DeleteByteMatrix(reinterpret_cast<unsigned char**>(planes[0]));

    const std::string raw = dir.file("raw.bin");
    const unsigned char bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Ten bytes 0..9; reading 2 x 2 words after skipping 2 bytes makes the last word bytes 8 and
    // 9, so 0x0908.
    ASSERT_EQ(BufferToRaw(raw.c_str(), bytes, 10), 0);
    uint16_t** words = nullptr;
    ASSERT_EQ(RawToWordMatrix(raw.c_str(), 2, 2, 2, &words), 0);
    EXPECT_EQ(words[1][1], 0x0908);
    DeleteWordMatrix(words);
    // Skipping 5 bytes and then reading 2 x 3 bytes needs 11 of the 10 present.
    EXPECT_EQ(RawToByteMatrix(raw.c_str(), 5, 2, 3, &m), QX_DCM_E_FILE_TOO_SHORT);
    EXPECT_EQ(RawToByteMatrix(dir.file("missing").c_str(), 0, 1, 1, &m), QX_DCM_E_OPEN_INPUT);
    unsigned char* header_only = nullptr;
    uint64_t n = 0;
    // The header buffer holds no pixel data; count starts at 1 so a call that wrote nothing would
    // fail the check.
    ASSERT_EQ(DCMHeaderToBuffer(path.c_str(), &header_only, &n), 0);
    Handle h = makeHandle();
    ASSERT_EQ(qx_dcm_input_buffer(h.get(), header_only, n), 0);
    uint32_t count = 1;
    qx_dcm_get_tag_multiplicity(h.get(), 0x7FE0, 0x0010, &count);
    EXPECT_EQ(count, 0u);
    std::free(header_only);
}

// An element's values are bounded by its 32-bit length field: an index whose
// values would not fit it is refused at once, leaving the data set as it was,
// instead of growing the element towards gigabytes.
TEST(DicomInterface, AddTagRefusesAnIndexBeyondTheElementsLength)
{
    const double thickness = 2.5;
    const int32_t rows = 64;  // type 5 reads a 32-bit value
    const int64_t frames = 3;
    const char* name = "DOE^JOHN";
    struct Case {
        const char* what;
        uint32_t group, element;
        int32_t index, type;
        const void* value;
    };
    // DS: 1e9 values of 8 bytes pass 2^32 - 1; US: (INT32_MAX + 1) x 2 = 2^32; IS: (1073741823 +
    // 1) x 4 = 2^32; PN: 1e9 texts exceed it as well.
    const Case cases[] = {
        {"DS, 8 bytes a value", 0x0018, 0x0050, 1000000000, QX_DCM_VALUE_DOUBLE, &thickness},
        {"US, 2 bytes a value", 0x0028, 0x0010, INT32_MAX, QX_DCM_VALUE_UINT16, &rows},
        {"IS, 4 bytes a value, first index past 2^32 bytes", 0x0028, 0x0008, 1073741823, QX_DCM_VALUE_INT32, &frames},
        {"PN, text values", 0x0010, 0x0010, 1000000000, QX_DCM_VALUE_STRING, name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Absent element: refused and not created.
        Handle h = makeHandle();
        EXPECT_EQ(qx_dcm_add_tag(h.get(), c.group, c.element, c.index, c.value, c.type), QX_DCM_E_VALUE_TOO_LONG);
        // Preset to 99 so that a getter which writes nothing cannot pass.
        uint32_t count = 99;
        EXPECT_EQ(qx_dcm_get_tag_multiplicity(h.get(), c.group, c.element, &count), 0);
        EXPECT_EQ(count, 0u);
        // Present element: refused and its values kept.
        ASSERT_EQ(qx_dcm_add_tag(h.get(), c.group, c.element, 1, c.value, c.type), 0);
        EXPECT_EQ(qx_dcm_add_tag(h.get(), c.group, c.element, c.index, c.value, c.type), QX_DCM_E_VALUE_TOO_LONG);
        qx_dcm_get_tag_multiplicity(h.get(), c.group, c.element, &count);
        EXPECT_EQ(count, 2u);
        unsigned char* out = nullptr;
        uint64_t length = 0;
        // After the refusal the data set still writes.
        ASSERT_EQ(qx_dcm_output_buffer(h.get(), &out, &length), 0);
        std::free(out);
    }
    // A small index still grows the element, new values zero.
    Handle h = makeHandle();
    // Index 3 gives four values: indices 0 to 2 are zero and index 3 holds 2.5.
    ASSERT_EQ(qx_dcm_add_tag(h.get(), 0x0018, 0x0050, 3, &thickness, QX_DCM_VALUE_DOUBLE), 0);
    uint32_t count = 0;
    qx_dcm_get_tag_multiplicity(h.get(), 0x0018, 0x0050, &count);
    ASSERT_EQ(count, 4u);
    void* value = nullptr;
    int32_t type = -1;
    qx_dcm_get_tag_value(h.get(), 0x0018, 0x0050, 0, &value, &type);
    ASSERT_EQ(type, QX_DCM_VALUE_DOUBLE);
    EXPECT_EQ(static_cast<double*>(value)[0], 0.0);
    EXPECT_EQ(static_cast<double*>(value)[3], 2.5);
}
