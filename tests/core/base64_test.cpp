/*
 * Checks Quelix's Base64 encoding against the coreutils base64 program on random buffers of chosen
 * lengths, and checks that decoding returns the original bytes. The remaining tests pin the
 * padding on short inputs, show that the string, pointer and vector overloads agree, and show that
 * decoding stops at the first character outside the alphabet while keeping the bytes completed
 * before it.
 */
#include "core/Base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

std::string RunBase64Tool(const std::vector<uint8_t>& bytes)
{
    // mkstemp replaces the trailing XXXXXX in this array in place with a unique name.
    char path[] = "/tmp/lumivex_b64_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    // -w0 turns off line wrapping, so the tool's output can be compared with the encoder's single
    // line.
    std::string command = std::string("base64 -w0 ") + path;
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    remove(path);
    return out;
}

TEST(Base64Test, AgreesWithCoreutilsOnRandomBuffers)
{
    // A fixed seed makes the buffers the same on every run.
    std::mt19937 rng(12345);
    // Lengths 0 to 5 cover each remainder modulo 3 and so each kind of padding; 57 bytes encode to
    // 76 characters, and 4099 bytes encode to 5468 characters, more than one 4096-byte read of the
    // pipe.
    for (size_t length : {0, 1, 2, 3, 4, 5, 57, 58, 59, 1000, 4099}) {
        std::vector<uint8_t> bytes(length);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        std::string expected = RunBase64Tool(bytes);
        std::string ours = Quelix::Base64Encode(bytes.data(), bytes.size());
        ASSERT_EQ(expected, ours) << "length " << length;
        Quelix::ByteVectorPtr decoded = Quelix::Base64Decode(ours);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(bytes, *decoded) << "length " << length;
        EXPECT_EQ(ours, Quelix::Base64Encode(boost::make_shared<Quelix::ByteVector>(bytes)));
    }
}

TEST(Base64Test, OverloadsAndPadding)
{
    EXPECT_EQ("", Quelix::Base64Encode(std::string()));
    EXPECT_EQ("", Quelix::Base64Encode(Quelix::ByteVectorPtr()));
    EXPECT_EQ("QQ==", Quelix::Base64Encode(std::string("A")));
    EXPECT_EQ("QUI=", Quelix::Base64Encode(std::string("AB")));
    const std::string high("\x80\xff\xfe\x81", 4);
    EXPECT_EQ(Quelix::Base64Encode(reinterpret_cast<const unsigned char*>(high.data()), 4), Quelix::Base64Encode(high));
    EXPECT_EQ("gP/+gQ==", Quelix::Base64Encode(high));
}

TEST(Base64Test, DecodingStopsAtFirstForeignCharacter)
{
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"QUJD", {'A', 'B', 'C'}},
        {"QUI", {'A', 'B'}},  // missing padding is no error
        {"QU JD", {'A'}},     // the blank ends it, 4 pending bits dropped
        {"=QUJD", {}},
        {"", {}},
        {"QUJD-_xx", {'A', 'B', 'C'}},
        {"QUJD\nQUJD", {'A', 'B', 'C'}},
    };
    for (const Case& c : cases) {
        Quelix::ByteVectorPtr decoded = Quelix::Base64Decode(c.text);
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(c.bytes, *decoded) << c.text;
    }
}

}  // namespace
