// Identity of the objects the DICOM library writes: generated UIDs, images that
// name no SOP class completed as Secondary Capture Images, file meta groups of
// objects that name theirs; dciodvfy and dcmdump as the outside judges.

// GCC 12 warns about std::function members inside <regex> that are set before use;
// the warning is given where <functional> is first included, so it is turned off
// for this file before any include.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>

#include "codec/dcm/DcmIdentity.h"
#include "dicom/dicom_test_util.h"

using namespace dicom_test;
using namespace qxdcm;

namespace {

const char kSecondaryCapture[] = "1.2.840.10008.5.1.4.1.1.7";
const char kMr[] = "1.2.840.10008.5.1.4.1.1.4";

// First text of an element without its padding ("<none>" when absent).
std::string text(qx_dcm_t* h, uint32_t g, uint32_t e, int32_t index = 0)
{
    std::string t = firstText(h, g, e, index);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
    return t;
}

bool haveTool(const char* name) { return codec_test::run(std::string("command -v ") + name + " >/dev/null") == 0; }

int countLines(const std::string& text, const char* head)
{
    int n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, std::strlen(head), head) == 0) ++n;
        at = end + 1;
    }
    return n;
}

// An 8-bit grey image of 2 x 3 pixels built through the handle; the caller adds
// identity elements with `extra`.
template <typename Extra> Handle greyImage(Extra extra)
{
    Handle h = makeHandle();
    auto text = [&](uint32_t g, uint32_t e, const char* v) { EXPECT_EQ(qx_dcm_add_tag(h.get(), g, e, 0, v, 2), 0); };
    auto number = [&](uint32_t g, uint32_t e, int32_t v) { EXPECT_EQ(qx_dcm_add_tag(h.get(), g, e, 0, &v, 5), 0); };
    number(0x0028, 0x0002, 1);
    text(0x0028, 0x0004, "MONOCHROME2");
    number(0x0028, 0x0010, 2);
    number(0x0028, 0x0011, 3);
    number(0x0028, 0x0100, 8);
    number(0x0028, 0x0101, 8);
    number(0x0028, 0x0102, 7);
    number(0x0028, 0x0103, 0);
    const unsigned char pixels[6] = {0, 40, 80, 120, 160, 200};
    EXPECT_EQ(qx_dcm_add_buffer_value(h.get(), pixels, 6, 1), 0);
    extra(h.get());
    return h;
}

}  // namespace

TEST(DicomIdentity, NewUidsAreDistinctDecimalsUnderTheUuidRoot)
{
    const std::regex form("2\\.25\\.(0|[1-9][0-9]{0,38})");
    const std::string largest = "340282366920938463463374607431768211455";  // 2^128 - 1
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string uid = dcm_new_uid();
        ASSERT_TRUE(std::regex_match(uid, form)) << uid;
        ASSERT_LE(uid.size(), 64u);
        const std::string digits = uid.substr(5);
        if (digits.size() == largest.size()) { ASSERT_LE(digits, largest); }
        ASSERT_TRUE(seen.insert(uid).second) << uid;
    }
}

// Data sets written through the handle: which get the Secondary Capture
// identity, which keep their own, and what the file meta group says.
TEST(DicomIdentity, HandleWriterCompletesImagesThatNameNoClass)
{
    codec_test::TempDir dir;
    const bool dciodvfy = haveTool("dciodvfy"), dcmdump = haveTool("dcmdump");
    struct Case {
        const char* name;
        void (*extra)(qx_dcm_t*);
        const char* sop_class;  // expected (0008,0016), "<none>" for none
        const char* modality;   // expected (0008,0060)
        bool checked;           // dciodvfy must find no error
    } cases[] = {
        {"bare image", [](qx_dcm_t*) {}, kSecondaryCapture, "OT", true},
        {"caller's class",
         [](qx_dcm_t* h) {
             qx_dcm_add_tag(h, 0x0008, 0x0016, 0, kMr, 2);
             qx_dcm_add_tag(h, 0x0008, 0x0018, 0, "1.2.3.4.5", 2);
             qx_dcm_add_tag(h, 0x0008, 0x0060, 0, "MR", 2);
         },
         kMr, "MR", false},
        {"class in the meta group only",
         [](qx_dcm_t* h) {
             qx_dcm_add_tag(h, 0x0002, 0x0002, 0, kMr, 2);
             qx_dcm_add_tag(h, 0x0002, 0x0003, 0, "1.2.3.4.6", 2);
         },
         kMr, "<none>", false},
        {"empty type 1 values and a modality",
         [](qx_dcm_t* h) {
             qx_dcm_add_tag(h, 0x0020, 0x000D, 0, "", 2);
             qx_dcm_add_tag(h, 0x0008, 0x0064, 0, "", 2);
             qx_dcm_add_tag(h, 0x0008, 0x0060, 0, "XC", 2);
             qx_dcm_add_tag(h, 0x0010, 0x0010, 0, "Doe^Jane", 2);
         },
         kSecondaryCapture, "XC", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = greyImage(c.extra);
        int32_t status = -1;
        const Bytes first = output(h.get(), &status);
        ASSERT_EQ(status, 0);
        // Writing again gives the same bytes: the identity made is kept in the data set.
        EXPECT_TRUE(output(h.get()) == first);
        Handle back = makeHandle();
        ASSERT_EQ(qx_dcm_input_buffer(back.get(), first.data(), first.size()), 0);
        EXPECT_EQ(text(back.get(), 0x0008, 0x0016), c.sop_class);
        EXPECT_EQ(text(back.get(), 0x0002, 0x0002), c.sop_class);
        EXPECT_EQ(text(back.get(), 0x0002, 0x0003), text(back.get(), 0x0008, 0x0018));
        EXPECT_EQ(text(back.get(), 0x0002, 0x0012), kImplementationClassUid);
        EXPECT_EQ(text(back.get(), 0x0008, 0x0060), c.modality);
        const bool completed = std::string(c.sop_class) == kSecondaryCapture;
        EXPECT_EQ(text(back.get(), 0x0008, 0x0064), completed ? "WSD" : "<none>");
        if (completed) {
            for (uint32_t e : {0x000Du, 0x000Eu}) EXPECT_EQ(text(back.get(), 0x0020, e).rfind("2.25.", 0), 0u);
            EXPECT_EQ(text(back.get(), 0x0008, 0x0018).rfind("2.25.", 0), 0u);
        }
        const std::string path = dir.file("out.dcm");
        codec_test::writeFile(path, first);
        if (dcmdump) {
            std::string warnings;
            EXPECT_EQ(codec_test::run("dcmdump -q '" + path + "' 2>&1 >/dev/null", &warnings), 0);
            EXPECT_EQ(warnings, "");
        }
        if (dciodvfy && c.checked) {
            std::string report;
            codec_test::run("dciodvfy '" + path + "' 2>&1", &report);
            EXPECT_EQ(countLines(report, "Error"), 0) << report;
        }
    }

    // A data set that is no image gets no identity and a meta group of the
    // transfer syntax alone.
    Handle plain = makeHandle();
    ASSERT_EQ(qx_dcm_add_tag(plain.get(), 0x0010, 0x0010, 0, "Doe^Jane", 2), 0);
    Handle back = makeHandle();
    const Bytes out = output(plain.get());
    ASSERT_EQ(qx_dcm_input_buffer(back.get(), out.data(), out.size()), 0);
    EXPECT_EQ(text(back.get(), 0x0008, 0x0016), "<none>");
    for (uint32_t e : {0x0001u, 0x0002u, 0x0003u, 0x0012u}) {
        uint32_t count = 9;
        qx_dcm_get_tag_multiplicity(back.get(), 0x0002, e, &count);
        EXPECT_EQ(count, 0u) << e;
    }
}

// The derived image files made from a header: completed when the header names
// no class, the header's own identity kept otherwise.
TEST(DicomIdentity, DerivedFilesOfHeadersWithoutClass)
{
    codec_test::TempDir dir;
    struct Case {
        const char* name;
        bool matrices;       // MatricesToDCM, else BufferToDCM
        const char* sop;     // class in the header, or null
        const char* expect;  // expected (0008,0016)
    } cases[] = {
        {"matrices, no class", true, nullptr, kSecondaryCapture},
        {"buffer, no class", false, nullptr, kSecondaryCapture},
        {"buffer, caller's class", false, kMr, kMr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        if (c.sop) {
            w.explicitElement(0x0008, 0x0016, "UI", std::string(kMr) + '\0');
            w.explicitElement(0x0008, 0x0018, "UI", "1.2.3.4");
        }
        w.explicitElement(0x0028, 0x0002, "US", u16le(1));
        w.explicitElement(0x0028, 0x0004, "CS", "MONOCHROME2 ");
        w.explicitElement(0x0028, 0x0010, "US", u16le(2));
        w.explicitElement(0x0028, 0x0011, "US", u16le(3));
        w.explicitElement(0x0028, 0x0100, "US", u16le(8));
        w.explicitElement(0x0028, 0x0101, "US", u16le(8));
        w.explicitElement(0x0028, 0x0102, "US", u16le(7));
        w.explicitElement(0x0028, 0x0103, "US", u16le(0));
        auto* header = static_cast<unsigned char*>(std::malloc(w.b.size()));
        std::memcpy(header, w.b.data(), w.b.size());
        const std::string path = dir.file("derived.dcm");
        unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
        if (c.matrices) {
            unsigned char* rows[2] = {pixels, pixels + 3};
            ASSERT_EQ(MatricesToDCM(path.c_str(), reinterpret_cast<void**>(rows), nullptr, nullptr, 0, 2, 3, header,
                                    w.b.size(), 1),
                      0);
        } else {
            ASSERT_EQ(BufferToDCM(path.c_str(), pixels, 6, header, w.b.size(), 1), 0);
        }
        const Bytes file = codec_test::readFile(path);
        Handle back = makeHandle();
        ASSERT_EQ(qx_dcm_input_buffer(back.get(), file.data(), file.size()), 0);
        EXPECT_EQ(text(back.get(), 0x0008, 0x0016), c.expect);
        EXPECT_EQ(text(back.get(), 0x0002, 0x0002), c.expect);
        EXPECT_EQ(text(back.get(), 0x0002, 0x0003), text(back.get(), 0x0008, 0x0018));
        // Image Type holds two values: a one-value header gets "SECONDARY".
        EXPECT_EQ(text(back.get(), 0x0008, 0x0008, 0), "DERIVED");
        EXPECT_EQ(text(back.get(), 0x0008, 0x0008, 1), "SECONDARY");
        if (!c.sop && haveTool("dciodvfy")) {
            std::string report;
            codec_test::run("dciodvfy '" + path + "' 2>&1", &report);
            EXPECT_EQ(countLines(report, "Error"), 0) << report;
        }
    }
}
