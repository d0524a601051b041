// The object wrapper: codes become QxicException with the table's description.
#include <gtest/gtest.h>

#include "codec/Qxic.h"
#include "codec_test_util.h"

using Quelix::QxicApi::Qxic;
using Quelix::QxicApi::QxicException;

namespace {

// Runs f and returns the code and message of the QxicException it throws.
template <typename F> std::pair<int, std::string> thrown(F&& f)
{
    // Besides returning the code and message, this checks that what() equals message. If nothing
    // is thrown, it records a failure and returns code 0 with an empty message.
    try {
        f();
    } catch (const QxicException& e) {
        EXPECT_EQ(std::string(e.what()), e.message);
        return {e.code, e.message};
    }
    ADD_FAILURE() << "nothing thrown";
    return {0, ""};
}

}  // namespace

TEST(Qxic, FailuresThrowTheCodeAndItsDescription)
{
    Qxic q;
    const unsigned char junk[] = "no image";
    auto e = thrown([&] { q.ReadImage(junk, sizeof junk); });
    EXPECT_EQ(e.first, 40);
    EXPECT_EQ(e.second, "Could not find a codec for decompressing an image");
    // After a failed read, the decode format stays empty.
    EXPECT_EQ(q.GetDecodeFormat(), "");

    auto raw = boost::make_shared<Quelix::ByteVector>(100);
    for (size_t i = 0; i < raw->size(); ++i) (*raw)[i] = uint8_t(i);
    // A 10 by 10 image at 8 bits is 100 bytes, so writing it as raw must give back exactly the
    // bytes that were read.
    q.ReadRawImage(10, 10, 8, "raw", raw);
    EXPECT_EQ(*q.WriteImage("raw"), *raw);
    e = thrown([&] { q.WriteImage("gif"); });
    EXPECT_EQ(e.first, 41);
    EXPECT_EQ(e.second, "Could not find a codec for compressing an image");
    // A length of 99 is one byte short of the 100 that 10 by 10 at 8 bits needs, and it gives code
    // 48.
    e = thrown([&] { q.ReadRawImage(10, 10, 8, "raw", raw->data(), 99); });
    EXPECT_EQ(e.first, 48);

    Quelix::ByteVectorPtr none;
    // A null byte-vector pointer is refused with code 2.
    e = thrown([&] { q.ReadImage(none); });
    EXPECT_EQ(e.first, 2);

    // A JPEG 2000 library status carries that library's meaning.
    const unsigned char no_frame[] = {0xFF, 0xD8, 0xFF, 0xFE, 0, 4, 'h', 'i', 0xFF, 0xD9, 0, 0, 0, 0, 0, 0};
    // Reading these bytes succeeds. The failure only shows when writing, as code 802 with the text
    // prefixed by the library name.
    q.ReadImage(no_frame, sizeof no_frame);
    e = thrown([&] { q.WriteImage("raw"); });
    EXPECT_EQ(e.first, 802);
    EXPECT_EQ(e.second, "JPEG 2000 library: JPEG data without a supported header");

    // Catchable as the system's exception.
    q.ReadRawImage(10, 10, 8, "raw", raw);
    try {
        // Going down to 1 bit and then back to 24 throws code 54. The QxicException is caught here
        // as its QuelixException base, with the same code.
        q.ChangeBpp(1);
        q.ChangeBpp(24);
        FAIL() << "1 to 24 bits converted";
    } catch (const Quelix::QuelixException& base) {
        EXPECT_EQ(base.code, 54);
    }
}

TEST(Qxic, RoundTripAndStickyInformationError)
{
    auto rgb = boost::make_shared<Quelix::ByteVector>(codec_test::pattern(20, 10, 24));
    Qxic q;
    q.ReadRawImage(20, 10, 24, "raw", rgb);
    q.SetEncodeCompression(90);
    Quelix::ByteVectorPtr jpg = q.WriteImage("jpg");
    ASSERT_TRUE(jpg);
    Qxic back;
    back.ReadImage(jpg);
    EXPECT_EQ(back.GetDecodeFormat(), "jpg");
    EXPECT_EQ(back.GetWidth(), 20);
    EXPECT_EQ(back.GetHeight(), 10);
    EXPECT_EQ(back.GetBpp(), 24);
    back.ChangeBpp(8);
    EXPECT_EQ(back.GetBpp(), 8);
    // After conversion to 8 bits, 20 by 10 pixels write out as 200 raw bytes.
    EXPECT_EQ(back.WriteImage("raw")->size(), 200u);
    auto e = thrown([&] { back.ChangeBpp(1), back.ChangeBpp(24); });
    EXPECT_EQ(e.first, 54);

    // A failed height query keeps its code: later getters and compression settings throw it.
    const unsigned char header_only[] = {'B', 'M', 0, 0};
    Qxic broken;
    // Reading the four bytes does not throw. The first getter to fail stores code -1, and later
    // calls such as SetEncodeCompression throw that same code.
    broken.ReadImage(header_only, sizeof header_only);
    e = thrown([&] { broken.GetHeight(); });
    EXPECT_EQ(e.first, -1);
    EXPECT_EQ(e.second, "Unknown error code");
    e = thrown([&] { broken.SetEncodeCompression(75); });
    EXPECT_EQ(e.first, -1);
}
