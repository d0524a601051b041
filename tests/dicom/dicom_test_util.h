// Helpers of the DICOM tests: handles that are destroyed at the end of the
// test, byte builders for data sets, and a reader of dcmdump's text.
#ifndef TESTS_DICOM_DICOM_TEST_UTIL_H
#define TESTS_DICOM_DICOM_TEST_UTIL_H

#include <memory>
#include <string>
#include <vector>

#include "codec/codec_test_util.h"
#include "codec/dcm/DcmDataSet.h"
#include "qx_dcm.h"

namespace dicom_test {

using codec_test::Bytes;

// Lets unique_ptr release handles through the library's destroy call.
struct HandleDeleter {
    void operator()(qx_dcm_t* h) const { qx_dcm_destroy(h); }
};
using Handle = std::unique_ptr<qx_dcm_t, HandleDeleter>;
// The creation status is ignored; if creation fails, the Handle holds null.
inline Handle makeHandle()
{
    qx_dcm_t* h = nullptr;
    qx_dcm_create(&h);
    return Handle(h);
}

// Releases a data set through dcm_free_structs, passing null as its first argument.
struct DataSetDeleter {
    void operator()(dcm_dataset_t* ds) const { qxdcm::dcm_free_structs(nullptr, ds); }
};
using DataSet = std::unique_ptr<dcm_dataset_t, DataSetDeleter>;

// Element encoders for building test buffers.
struct Writer {
    // Bytes built so far; every encoder appends to the end.
    Bytes b;
    // Sets the byte order of u16 and u32, and so of tags and lengths. VR letters and values are
    // appended unchanged.
    bool little = true;
    void u16(uint32_t v)
    {
        if (little) {
            b.push_back(uint8_t(v));
            b.push_back(uint8_t(v >> 8));
        } else {
            b.push_back(uint8_t(v >> 8));
            b.push_back(uint8_t(v));
        }
    }
    void u32(uint32_t v)
    {
        // For example, 0x01020304 becomes 04 03 02 01 when little and 01 02 03 04 when big.
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * (little ? k : 3 - k))));
    }
    void tag(uint32_t g, uint32_t e)
    {
        u16(g);
        u16(e);
    }
    void raw(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
    void raw(const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }
    // Explicit VR element; long-form VRs get the 4-byte length.
    void explicitElement(uint32_t g, uint32_t e, const char* vr, const std::string& value,
                         uint32_t length = 0xFFFFFFFEu)
    {
        tag(g, e);
        raw(std::string(vr, 2));
        const std::string v(vr, 2);
        // The listed VRs, and any VR the library does not class as short form, take two reserved
        // zero bytes and a 4-byte length.
        const bool longForm = v == "OB" || v == "OW" || v == "SQ" || v == "UN" || v == "UT" ||
                              !qxdcm::isShortFormVr(qxdcm::vrCode(vr[0], vr[1]));
        // 0xFFFFFFFE means "use the value's size". Any other length is written as given, so a test
        // can declare a length that disagrees with the value. In short form, u16 keeps only the
        // low 16 bits.
        const uint32_t n = length == 0xFFFFFFFEu ? uint32_t(value.size()) : length;
        if (longForm) {
            u16(0);
            u32(n);
        } else {
            u16(n);
        }
        raw(value);
    }
    void implicitElement(uint32_t g, uint32_t e, const std::string& value, uint32_t length = 0xFFFFFFFEu)
    {
        tag(g, e);
        // In implicit VR the tag is always followed by a 4-byte length and no VR.
        u32(length == 0xFFFFFFFEu ? uint32_t(value.size()) : length);
        raw(value);
    }
    // Writes an item tag with the given length. An item of undefined length must be closed with
    // itemEnd.
    void item(uint32_t length)
    {
        tag(0xFFFE, 0xE000);
        u32(length);
    }
    void itemEnd()
    {
        tag(0xFFFE, 0xE00D);
        u32(0);
    }
    void sequenceEnd()
    {
        tag(0xFFFE, 0xE0DD);
        u32(0);
    }
};

// A Part 10 preamble and file meta group in explicit VR little endian with
// the given transfer syntax (even length, NUL padded).
inline Bytes part10Header(const std::string& syntax)
{
    Writer w;
    // The 128-byte preamble, all zeros.
    w.b.assign(128, 0);
    w.raw("DICM");
    std::string uid = syntax;
    // An odd-length UID gets a NUL so that the value length is even.
    if (uid.size() & 1) uid.push_back('\0');
    Writer meta;
    meta.explicitElement(0x0002, 0x0010, "UI", uid);
    // Writes the group length with a zero placeholder value, which is patched below once the meta
    // size is known.
    w.explicitElement(0x0002, 0x0000, "UL", std::string("\0\0\0\0", 4));
    const uint32_t n = uint32_t(meta.b.size());
    // Only the low two bytes of the UL value are patched, which suffices for a meta group under 64
    // KiB. For example, a 19-character UID gives 8 + 20 = 28.
    w.b[w.b.size() - 4] = uint8_t(n);
    w.b[w.b.size() - 3] = uint8_t(n >> 8);
    w.raw(meta.b);
    return w.b;
}

// Little-endian byte strings used to build expected output.
inline std::string u16le(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
inline std::string u32le(uint32_t v)
{
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

inline std::string firstText(qx_dcm_t* h, uint32_t g, uint32_t e, int32_t index = 0)
{
    void* value = nullptr;
    int32_t type = -1;
    qx_dcm_get_tag_value(h, g, e, index, &value, &type);
    if (type != QX_DCM_VALUE_STRING || !value) return "<none>";
    return *static_cast<char**>(value);
}

// Copies the library's buffer into Bytes and releases it with std::free. If the call leaves the
// buffer null with length 0, the result is empty.
inline Bytes output(qx_dcm_t* h, int32_t* status = nullptr)
{
    unsigned char* buffer = nullptr;
    uint64_t length = 0;
    int32_t s = qx_dcm_output_buffer(h, &buffer, &length);
    if (status) *status = s;
    Bytes out(buffer, buffer + length);
    std::free(buffer);
    return out;
}

}  // namespace dicom_test

#endif
