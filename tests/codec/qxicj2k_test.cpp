// qxicj2k_*: the codec interface over one JPEG 2000 library handle. Files it
// writes are read back by independent tools (OpenJPEG, netpbm, libtiff).
#include "qxicj2k.h"
#include "qx_j2k.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reports whether a program can be found: the shell's "command -v" exits with 0 only when the name
// resolves, and std::system then returns 0; both output streams are discarded so the test log
// stays quiet.
bool have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string temp_path(const std::string& name)
{
    // The process id goes into the name so that test processes running side by side and writing
    // the same name do not overwrite each other's files.
    return testing::TempDir() + "qxicj2k_" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string& path, const Bytes& b)
{
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any outside tool is run on it; a file that cannot be opened is not reported here.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration; a file that cannot be opened gives an empty vector, because the failed stream's
    // iterator already equals the end iterator.
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The samples that end a binary netpbm file of n samples.
Bytes netpbm_samples(const std::string& path, size_t n)
{
    Bytes f = read_file(path);
    // The raster of a binary PNM follows its text header directly, so the last n bytes are the
    // samples and the header need not be parsed: for the 45 x 31 RGB image n is 4185, so a
    // 4200-byte P6 file gives bytes 15 to 4199. A shorter file gives an empty vector, which the
    // callers' size assertions catch.
    return f.size() >= n ? Bytes(f.end() - std::ptrdiff_t(n), f.end()) : Bytes();
}

// Owns one library handle for its lifetime; the conversion operator lets a Handle be passed
// straight to the qxicj2k_* functions.
struct Handle {
    qxicj2k_t* h = qxicj2k_create();
    ~Handle() { qxicj2k_destroy(h); }
    operator qxicj2k_t*() const { return h; }
    // Copies the library's output into a vector and releases the library buffer with qxicj2k_free
    // at once, so no caller holds library memory; when no buffer comes back the vector is empty,
    // and *status always carries the library's return value.
    Bytes write(const char* format, int32_t* status)
    {
        uint8_t* out = nullptr;
        uint64_t size = 0;
        *status = qxicj2k_write_image(h, format, &out, &size);
        Bytes b = out ? Bytes(out, out + size) : Bytes();
        qxicj2k_free(out);
        return b;
    }
};

// A row of 45 RGB pixels is 135 bytes, which is not a multiple of four.
constexpr int32_t kW = 45, kH = 31;

// Interleaved RGB in row-major order; each sample mixes x, y and the channel, and the x ^ y term
// makes neighbours differ irregularly, with the cast wrapping the sum modulo 256: x = 1, y = 2, c
// = 1 gives 5 + 6 + 70 + 3 = 84.
Bytes rgb_image()
{
    Bytes b(size_t(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) b[(size_t(y) * kW + x) * 3 + c] = uint8_t(x * 5 + y * 3 + c * 70 + (x ^ y));
    return b;
}

bool starts_with(const Bytes& b, std::initializer_list<uint8_t> prefix)
{
    // True only when b holds at least as many bytes as the prefix and its first bytes equal the
    // prefix, so an empty output fails every case here.
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

}  // namespace

// Each case writes the same raw RGB image in one format, checks the file's leading bytes, decodes
// it through a fresh handle and, when an outside converter is installed, compares that converter's
// samples with the source: exactly for lossless formats, within bounds for lossy ones.
TEST(Qxicj2k, WritesEachFormatAndReadsItBack)
{
    EXPECT_EQ(1, qxicj2k_is_j2k_available());
    const Bytes rgb = rgb_image();
    // Output format names are accepted in all lower or all upper case, as the ppm/PPM and tiff/TIF
    // pairs show.
    struct Case {
        const char* format;
        std::initializer_list<uint8_t> magic;
        const char* decoded_as;  // qxicj2k_get_decode_format of the file
        const char* reader;      // an independent tool that turns the file into PNM, or null
        bool lossless;
    } cases[] = {
        {"ppm", {'P', '6'}, "PPM", "cat", true},
        {"PPM", {'P', '6'}, "PPM", "cat", true},
        {"bmp", {'B', 'M'}, "BMP", "bmptopnm", true},
        {"tiff", {'M', 'M', 0, 42}, "TIF", "tifftopnm", true},
        {"TIF", {'M', 'M', 0, 42}, "TIF", "tifftopnm", true},
        {"png", {0x89, 'P', 'N', 'G'}, "PNG", "pngtopnm", true},
        {"j2k", {0xFF, 0x4F, 0xFF, 0x51}, "J2K", "opj", false},
        {"JP2", {0, 0, 0, 12, 'j', 'P', ' ', ' '}, "JP2", "opj", false},
        {"jpg", {0xFF, 0xD8, 0xFF}, "JPG", "djpeg", false},
        {"pgm", {'P', 'G'}, "PGM", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // A new handle for each case, so no image or setting carries over from the previous
        // format.
        Handle h;
        ASSERT_NE(nullptr, h.h);
        // 24 bits per pixel means three 8-bit channels, so the buffer holds kW * kH * 3 = 4185
        // bytes.
        ASSERT_EQ(0, qxicj2k_read_raw_image(h, kW, kH, 24, "raw", rgb.data(), rgb.size()));
        EXPECT_EQ(kW, qxicj2k_get_width(h));
        EXPECT_EQ(kH, qxicj2k_get_height(h));
        EXPECT_EQ(24, qxicj2k_get_bpp(h));
        int32_t status = -1;
        const Bytes file = h.write(c.format, &status);
        ASSERT_EQ(0, status);
        // An assertion rather than an expectation, so a file of the wrong format is never handed
        // to the outside readers.
        ASSERT_TRUE(starts_with(file, c.magic));
        // Read back through the same interface.
        Handle back;
        // Format detection works from the bytes alone, on a handle that has not read any image
        // yet.
        EXPECT_STREQ(c.decoded_as, qxicj2k_get_decode_format(back, file.data(), file.size()));
        ASSERT_EQ(0, qxicj2k_read_image(back, file.data(), file.size()));
        EXPECT_EQ(kW, qxicj2k_get_width(back));
        EXPECT_EQ(kH, qxicj2k_get_height(back));
        // And by an independent reader.
        if (!c.reader) continue;
        const std::string path = temp_path(std::string("out.") + c.format), pnm = path + ".ppm";
        write_file(path, file);
        std::string command = std::string(c.reader) + " " + path + " > " + pnm;
        // "opj" names no program: opj_decompress takes its input and output files through -i and
        // -o rather than writing to standard output, so the command is rebuilt.
        if (std::string(c.reader) == "opj") {
            if (!have("opj_decompress")) continue;
            command = "opj_decompress -i " + path + " -o " + pnm + " >/dev/null";
        } else if (!have(c.reader)) {
            continue;
        }
        // Error output is discarded; a nonzero exit status of the converter fails the test.
        ASSERT_EQ(0, std::system((command + " 2>/dev/null").c_str()));
        const Bytes samples = netpbm_samples(pnm, rgb.size());
        ASSERT_EQ(rgb.size(), samples.size());
        // A lossless format must give back exactly the bytes that went in.
        if (c.lossless) {
            EXPECT_TRUE(samples == rgb);
        } else {
            // Lossy: the other decoder sees what ours sees (within rounding), near the source.
            const Bytes ours = back.write("raw", &status);
            ASSERT_EQ(0, status);
            ASSERT_EQ(rgb.size(), ours.size());
            int worst = 0;
            double error = 0;
            // worst is the largest gap between the two decoders' samples; error sums the gaps
            // between the outside decoder and the source.
            for (size_t i = 0; i < rgb.size(); ++i) {
                worst = std::max(worst, std::abs(int(samples[i]) - int(ours[i])));
                error += std::abs(int(samples[i]) - int(rgb[i]));
            }
            EXPECT_LE(worst, 1);
            // The mean gap from the source must stay under 16 per sample, a total under 16 x 4185
            // = 66960.
            EXPECT_LT(error / double(rgb.size()), 16.0);
        }
        std::remove(path.c_str());
        std::remove(pnm.c_str());
    }
}

TEST(Qxicj2k, RawOutputAndGreyInput)
{
    const Bytes rgb = rgb_image();
    Handle h;
    // A null format name is accepted for raw input, just as "raw" is.
    ASSERT_EQ(0, qxicj2k_read_raw_image(h, kW, kH, 24, nullptr, rgb.data(), rgb.size()));
    int32_t status = -1;
    // "RAW" in capitals gives back exactly the bytes read in, so the raw path loses nothing.
    EXPECT_TRUE(h.write("RAW", &status) == rgb);
    EXPECT_EQ(0, status);
    // One channel: size / (width x height).
    Bytes grey(size_t(kW) * kH);
    // i * 7 wraps when stored in a byte: i = 37 gives 259, stored as 3.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 7);
    // Reading into the same handle replaces the RGB image, so the bit depth becomes 8.
    ASSERT_EQ(0, qxicj2k_read_raw_image(h, kW, kH, 8, "raw", grey.data(), grey.size()));
    EXPECT_EQ(8, qxicj2k_get_bpp(h));
    EXPECT_TRUE(h.write("raw", &status) == grey);
    // A J2K of it decodes back to what OpenJPEG decodes from it.
    const Bytes j2k = h.write("j2k", &status);
    ASSERT_EQ(0, status);
    Handle back;
    ASSERT_EQ(0, qxicj2k_read_image(back, j2k.data(), j2k.size()));
    // The decoded J2K keeps a single 8-bit channel rather than expanding it to RGB.
    EXPECT_EQ(8, qxicj2k_get_bpp(back));
    const Bytes ours = back.write("raw", &status);
    ASSERT_EQ(grey.size(), ours.size());
    // Without opj_decompress the test ends after the round trip through this library.
    if (!have("opj_decompress")) return;
    const std::string path = temp_path("grey.j2k"), pgm = path + ".pgm";
    write_file(path, j2k);
    ASSERT_EQ(0, std::system(("opj_decompress -i " + path + " -o " + pgm + " >/dev/null 2>&1").c_str()));
    const Bytes theirs = netpbm_samples(pgm, grey.size());
    ASSERT_EQ(grey.size(), theirs.size());
    int worst = 0;
    // The test checks only that the two decoders agree to within 1, and does not compare against
    // the grey source, because J2K output is lossy here.
    for (size_t i = 0; i < grey.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
    EXPECT_LE(worst, 1);
    std::remove(path.c_str());
    std::remove(pgm.c_str());
}

// For each compression name, the same image is encoded with and without a ratio setting, and the
// set one must come out smaller; both "jpeg" and "JPG" act on jpg output, and "J2K" acts on j2k
// output.
TEST(Qxicj2k, CompressionByFormatName)
{
    const Bytes rgb = rgb_image();
    struct Case {
        const char* compression_format;
        double value;
        const char* output;
    } cases[] = {{"jp2", 20, "jp2"}, {"J2K", 20, "j2k"}, {"jpeg", 20, "jpg"}, {"JPG", 20, "jpg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression_format);
        Handle plain, squeezed;
        ASSERT_EQ(0, qxicj2k_read_raw_image(plain, kW, kH, 24, "raw", rgb.data(), rgb.size()));
        ASSERT_EQ(0, qxicj2k_read_raw_image(squeezed, kW, kH, 24, "raw", rgb.data(), rgb.size()));
        ASSERT_EQ(0, qxicj2k_set_encode_compression(squeezed, c.value, c.compression_format));
        int32_t s1 = -1, s2 = -1;
        // a is the size without a setting and b the size with a ratio of 20.
        const size_t a = plain.write(c.output, &s1).size(), b = squeezed.write(c.output, &s2).size();
        ASSERT_EQ(0, s1);
        ASSERT_EQ(0, s2);
        EXPECT_LT(b, a);
    }
    // A ratio whose size even the smallest codestream (headers and boxes) exceeds
    // is refused rather than overshot: 40:1 leaves 104 bytes for this image.
    for (const char* format : {"jp2", "j2k"}) {
        SCOPED_TRACE(format);
        Handle squeezed;
        ASSERT_EQ(0, qxicj2k_read_raw_image(squeezed, kW, kH, 24, "raw", rgb.data(), rgb.size()));
        // Setting the ratio succeeds; the refusal comes only at write time, as
        // QX_J2K_E_INVALID_PARAMETER.
        ASSERT_EQ(0, qxicj2k_set_encode_compression(squeezed, 40, format));
        int32_t status = -1;
        squeezed.write(format, &status);
        EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, status);
    }
    Handle h;
    // Names are refused on a handle that holds no image: png and tiff take no ratio here, the
    // mixed-case "Jp2" is refused while "J2K" and "JPG" are accepted, and so is the empty name.
    for (const char* name : {"png", "Jp2", "", "tiff"}) EXPECT_NE(0, qxicj2k_set_encode_compression(h, 10, name));
    EXPECT_NE(0, qxicj2k_set_encode_compression(h, 10, nullptr));
    // A value as large as 1e300 is refused for jpg.
    EXPECT_NE(0, qxicj2k_set_encode_compression(h, 1e300, "jpg"));
}

TEST(Qxicj2k, UuidBoxParameters)
{
    const Bytes rgb = rgb_image();
    // The 16 characters after "JP2.UUIDBOX." go into the file as the UUID bytes just as they are
    // written.
    const char* name = "JP2.UUIDBOX.0123456789abcdef";
    Handle h;
    ASSERT_EQ(0, qxicj2k_read_raw_image(h, kW, kH, 24, "raw", rgb.data(), rgb.size()));
    // "c0ffee7" gives the three bytes 0xC0 0xFF 0xEE, and reading back gives them as upper-case
    // hex.
    ASSERT_EQ(0, qxicj2k_set_parameter(h, name, QXICJ2K_PARAM_STRING, "c0ffee7", 0, 0));  // odd digit ignored
    // Other names are accepted when set, but of these only the UUID box name is returned after
    // reading back, as the loop below shows for resLevel.
    EXPECT_EQ(0, qxicj2k_set_parameter(h, "JP2.OTHER", QXICJ2K_PARAM_STRING, "00", 0, 0));
    EXPECT_EQ(0, qxicj2k_set_parameter(h, "resLevel", QXICJ2K_PARAM_INT, nullptr, 2, 0));
    int32_t status = -1;
    const Bytes jp2 = h.write("jp2", &status);
    ASSERT_EQ(0, status);
    // The box as it stands in the file: 'uuid', the 16 UUID bytes, the data.
    const std::string box = std::string("uuid") + "0123456789abcdef" + "\xC0\xFF\xEE";
    // The box is looked for anywhere in the file; the length field in front of "uuid" is not
    // checked.
    EXPECT_NE(std::string(jp2.begin(), jp2.end()).find(box), std::string::npos);
    Handle back;
    ASSERT_EQ(0, qxicj2k_read_image(back, jp2.data(), jp2.size()));
    // The returned text is allocated by the library and released with qxicj2k_free.
    char* text = qxicj2k_get_parameter(back, name);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("C0FFEE", text);
    qxicj2k_free(text);
    // A different UUID, the prefix with no UUID or with an empty UUID, a name that was only set
    // for encoding, and the empty name all give null.
    for (const char* other : {"JP2.UUIDBOX.fedcba9876543210", "JP2.UUIDBOX", "JP2.UUIDBOX.", "resLevel", ""})
        EXPECT_EQ(nullptr, qxicj2k_get_parameter(back, other)) << other;
    EXPECT_EQ(nullptr, qxicj2k_get_parameter(back, nullptr));
    if (have("opj_dump")) {
        const std::string path = temp_path("uuid.jp2");
        write_file(path, jp2);
        // opj_dump exiting with 0 shows that OpenJPEG parses the file with the added box in it.
        EXPECT_EQ(0, std::system(("opj_dump -i " + path + " >/dev/null 2>&1").c_str()));
        std::remove(path.c_str());
    }
}

TEST(Qxicj2k, BadCallsGiveStatuses)
{
    const Bytes rgb = rgb_image();
    uint8_t* out = nullptr;
    uint64_t size = 0;
    // No handle.
    qxicj2k_destroy(nullptr);
    qxicj2k_free(nullptr);
    EXPECT_NE(0, qxicj2k_read_raw_image(nullptr, kW, kH, 24, "raw", rgb.data(), rgb.size()));
    EXPECT_NE(0, qxicj2k_read_image(nullptr, rgb.data(), rgb.size()));
    EXPECT_NE(0, qxicj2k_write_image(nullptr, "jp2", &out, &size));
    EXPECT_NE(0, qxicj2k_set_encode_compression(nullptr, 10, "jp2"));
    EXPECT_NE(0, qxicj2k_set_parameter(nullptr, "JP2.UUIDBOX.0123456789abcdef", QXICJ2K_PARAM_STRING, "00", 0, 0));
    EXPECT_EQ(nullptr, qxicj2k_get_parameter(nullptr, "JP2.UUIDBOX.0123456789abcdef"));
    // With no handle and for unknown data, detection answers "bmp" in lower case, unlike the "BMP"
    // given for a real BMP file.
    EXPECT_STREQ("bmp", qxicj2k_get_decode_format(nullptr, rgb.data(), rgb.size()));
    EXPECT_EQ(0, qxicj2k_get_width(nullptr));
    EXPECT_EQ(0, qxicj2k_get_bpp(nullptr));
    // A write with no handle leaves the output pointer untouched.
    EXPECT_EQ(nullptr, out);

    Handle h;
    // Nothing read yet.
    EXPECT_EQ(0, qxicj2k_get_width(h));
    EXPECT_EQ(0, qxicj2k_get_height(h));
    // Writing before any image has been read fails and hands out no buffer and no size.
    EXPECT_NE(0, qxicj2k_write_image(h, "jp2", &out, &size));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, size);
    // Unknown data, a mixed-case name, missing outputs, an empty raw image.
    const Bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    // Junk is detected as "bmp" but then fails to read.
    EXPECT_STREQ("bmp", qxicj2k_get_decode_format(h, junk.data(), junk.size()));
    EXPECT_NE(0, qxicj2k_read_image(h, junk.data(), junk.size()));
    // A width of zero or below is refused even when the buffer holds enough bytes.
    EXPECT_NE(0, qxicj2k_read_raw_image(h, 0, 0, 24, "raw", rgb.data(), rgb.size()));
    EXPECT_NE(0, qxicj2k_read_raw_image(h, -5, 3, 24, "raw", rgb.data(), rgb.size()));
    // A sound image is read first, so each failure below comes from its arguments alone.
    ASSERT_EQ(0, qxicj2k_read_raw_image(h, kW, kH, 24, "raw", rgb.data(), rgb.size()));
    // The mixed-case "Jpg" is refused, unlike the all-lower and all-upper names of the first test.
    EXPECT_NE(0, qxicj2k_write_image(h, "Jpg", &out, &size));
    EXPECT_EQ(nullptr, out);
    EXPECT_NE(0, qxicj2k_write_image(h, nullptr, &out, &size));
    EXPECT_NE(0, qxicj2k_write_image(h, "jp2", nullptr, &size));
    EXPECT_NE(0, qxicj2k_set_parameter(h, "JP2.UUIDBOX.0123456789abcdef", QXICJ2K_PARAM_STRING, nullptr, 0, 0));
    // A buffer the caller still holds in the output is released, not leaked.
    out = static_cast<uint8_t*>(std::malloc(16));
    ASSERT_EQ(0, qxicj2k_write_image(h, "bmp", &out, &size));
    ASSERT_NE(nullptr, out);
    // A BMP carries headers as well as the 4185 sample bytes, so its size exceeds kW * kH * 3.
    EXPECT_GT(size, uint64_t(kW) * kH * 3);
    qxicj2k_free(out);
    // Cut files give statuses, never a crash.
    int32_t status = -1;
    const Bytes jp2 = h.write("jp2", &status);
    ASSERT_EQ(0, status);
    // Prefixes of the JP2 file: empty, 12 bytes, 40 bytes and half of it; any prefix that still
    // reads is also written out as raw, to exercise whatever was decoded.
    for (size_t n : {size_t(0), size_t(12), size_t(40), jp2.size() / 2}) {
        Handle cut;
        const int32_t st = qxicj2k_read_image(cut, jp2.data(), n);
        // Neither status is checked; the case passes as long as nothing crashes.
        if (st == 0) cut.write("raw", &status);
    }
}

// A JP2 that the library refuses (channel definitions that give two colours the
// same association: 220; a component mapping that names component 5 of a
// one-component image: 204) leaves the handle without input: writing answers 203
// and hands out nothing, also after a sound image was read into the same handle.
// (The raw output still gave the refused image's samples.)
TEST(Qxicj2k, RefusedInputLeavesNothingToWrite)
{
    const Bytes rgb = rgb_image();
    Handle writer;
    ASSERT_EQ(0, qxicj2k_read_raw_image(writer, kW, kH, 24, "raw", rgb.data(), rgb.size()));
    int32_t status = -1;
    const Bytes sound = writer.write("jp2", &status);
    ASSERT_EQ(0, status);
    // The header box and its end, to put one more box at the end of it.
    size_t at = 0, jp2h = 0, jp2h_end = 0;
    // Each top-level box starts with a 4-byte big-endian length followed by a 4-byte type: the
    // first box's bytes 0, 0, 0, 12 give a length of 12, so the walk next looks at offset 12.
    while (at + 8 <= sound.size()) {
        const size_t lbox =
            size_t(sound[at]) << 24 | size_t(sound[at + 1]) << 16 | size_t(sound[at + 2]) << 8 | sound[at + 3];
        // The first four characters of the literal "jp2h" are compared with the box type.
        if (std::equal(sound.begin() + std::ptrdiff_t(at) + 4, sound.begin() + std::ptrdiff_t(at) + 8, "jp2h"))
            jp2h = at, jp2h_end = at + lbox;
        // A length below 8 (0 and 1 have their own meanings in the box format) ends the walk, so
        // the loop cannot stall or step back.
        if (lbox < 8) break;
        at += lbox;
    }
    // Fails when the file has no header box.
    ASSERT_GT(jp2h_end, jp2h);
    // Builds a file whose header box ends with one more box: the bytes up to the end of jp2h are
    // copied, the box's length field is rewritten as its old length plus the new box's size, and
    // then the new box and the rest of the file follow.
    auto with_header_box = [&](const Bytes& box) {
        Bytes f(sound.begin(), sound.begin() + std::ptrdiff_t(jp2h_end));
        const size_t n = jp2h_end - jp2h + box.size();
        // The new length is stored big-endian: byte k takes n >> (24 - 8k), so a header box of 45
        // bytes plus a 28-byte box gives 0, 0, 0, 73.
        for (int k = 0; k < 4; ++k) f[jp2h + size_t(k)] = uint8_t(n >> (24 - 8 * k));
        f.insert(f.end(), box.begin(), box.end());
        f.insert(f.end(), sound.begin() + std::ptrdiff_t(jp2h_end), sound.end());
        return f;
    };
    // The length field, 28, equals the box's byte count.
    const Bytes cdef = {0, 0, 0, 28, 'c', 'd', 'e', 'f', 0, 3, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 3};
    // A palette of two entries and three 8-bit columns, then a mapping of component 5.
    const Bytes palette_and_mapping = {0, 0, 0, 20, 'p', 'c', 'l', 'r', 0, 2, 3, 7, 7, 7, 1, 2, 3, 4, 5, 6,
                                       0, 0, 0, 20, 'c', 'm', 'a', 'p', 0, 5, 1, 0, 0, 5, 1, 1, 0, 5, 1, 2};
    struct Case {
        const char* name;
        Bytes file;
        int32_t status;
    } cases[] = {{"two colours of one association", with_header_box(cdef), 220},
                 {"a mapping that names component 5", with_header_box(palette_and_mapping), 204}};
    // Each refused file is read once into a fresh handle and once into a handle that already holds
    // the sound image.
    for (const Case& c : cases)
        for (bool sound_before : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (sound_before ? ", after a sound image" : ""));
            Handle h;
            if (sound_before) { ASSERT_EQ(0, qxicj2k_read_image(h, sound.data(), sound.size())); }
            EXPECT_EQ(c.status, qxicj2k_read_image(h, c.file.data(), c.file.size()));
            for (const char* format : {"raw", "j2k", "ppm"}) {
                uint8_t* out = nullptr;
                uint64_t size = 0;
                EXPECT_EQ(203, qxicj2k_write_image(h, format, &out, &size)) << format;
                EXPECT_EQ(nullptr, out);
                EXPECT_EQ(0u, size);
                qxicj2k_free(out);
            }
            // A width of 0 shows that the refused read also cleared the dimensions of the image
            // read before.
            EXPECT_EQ(0, qxicj2k_get_width(h));
        }
}
