// The library interface qx_j2k_*: the handle, inputs, options and outputs, with
// OpenJPEG's opj_decompress and opj_dump as independent readers of what we write.
#include "qx_j2k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EncoderTestUtil.h"
#include "j2k/Handle.h"

using enc_test::crop;
using enc_test::decode_with;
using enc_test::deepen;
using enc_test::load_png;
using enc_test::Photo;
using enc_test::same;
using enc_test::skimage;
using enc_test::temp_path;
using enc_test::tool;
using enc_test::write_bytes;

namespace {

// Owns one library handle for the length of a scope. The constructor creates it and the destructor
// destroys it, and both record a test failure on a nonzero status. The implicit conversion lets a
// Handle be passed straight to any qx_j2k_* call that takes a qx_j2k_t*.
struct Handle {
    qx_j2k_t* h = nullptr;
    Handle() { EXPECT_EQ(0, qx_j2k_create(&h)); }
    ~Handle()
    {
        if (h) { EXPECT_EQ(0, qx_j2k_destroy(h)); }
    }
    operator qx_j2k_t*() const { return h; }
};

// Turns a planar Photo into pixel-interleaved bytes in the order the raw setters take with their
// last argument 1. For two RGB pixels this gives R0 G0 B0 R1 G1 B1. Each 16-bit sample is cast to
// uint8_t, which keeps only its low 8 bits, so only 8-bit photos survive intact.
std::vector<uint8_t> interleave(const Photo& p)
{
    std::vector<uint8_t> out;
    const size_t n = size_t(p.width) * p.height;
    const bool deep = false;
    (void)deep;
    // Reserves one byte per sample, pixels times channels, so the loop below never reallocates.
    out.reserve(n * p.channels);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < p.channels; ++c) out.push_back(static_cast<uint8_t>(p.planes[c][i]));
    return out;
}

// Copies a buffer the library allocated into a vector and hands the buffer back through
// qx_j2k_free on the same handle. Tests therefore never hold library memory past this call. A
// length of 0 gives an empty vector.
std::vector<uint8_t> take(qx_j2k_t* h, uint8_t* buffer, uint64_t length)
{
    std::vector<uint8_t> v(buffer, buffer + length);
    EXPECT_EQ(0, qx_j2k_free(h, buffer));
    return v;
}

// Encodes the handle's current input as the given output type. The status is reported through the
// optional pointer, and an empty vector stands for any failure.
std::vector<uint8_t> output_of(qx_j2k_t* h, int32_t type, int* status = nullptr)
{
    uint8_t* buffer = nullptr;
    uint64_t length = 0;
    int s = qx_j2k_get_output_image_type(h, type, &buffer, &length);
    if (status) *status = s;
    // A nonzero status or a null buffer both yield an empty vector, which is why the callers
    // assert that the result is not empty.
    if (s != 0 || !buffer) return {};
    return take(h, buffer, length);
}

// Lets a test skip itself when an external program it needs (opj_decompress, opj_dump, bmptopnm)
// is not present.
bool has_tool(const char* name) { return tool(name); }

}  // namespace

TEST(QxJ2kTest, HandleVersionAndDefaults)
{
    uint64_t number = 0;
    char text[80];
    // The text length plus one byte for the terminating NUL.
    const size_t need = std::strlen("Quelix Quelix J2K Library, version 3.21.8 r164470") + 1;
    EXPECT_EQ(0, qx_j2k_get_library_version(&number, nullptr, 0));
    // The number matches the text's 3.21.8 as 3·1000000 + 21·10000 + 8·100 = 3210800.
    EXPECT_EQ(3210800u, number);
    // A buffer of exactly the text length plus its terminator is still refused. Only one more byte
    // is accepted on the next call, so the buffer must be strictly larger than the text with its
    // NUL.
    EXPECT_EQ(QX_J2K_E_BUFFER_TOO_SMALL, qx_j2k_get_library_version(nullptr, text, static_cast<uint32_t>(need)));
    EXPECT_EQ(0, qx_j2k_get_library_version(nullptr, text, static_cast<uint32_t>(need + 1)));
    EXPECT_STREQ("Quelix Quelix J2K Library, version 3.21.8 r164470", text);

    // A null out-pointer for the new handle is reported as a memory error, not as a null argument.
    EXPECT_EQ(QX_J2K_E_MEMORY, qx_j2k_create(nullptr));
    Handle h;
    float slope = 0;
    // A fresh handle has exactly one layer, index 0, whose slope is -1.0, the value that lets the
    // encoder choose. Index 1 is out of range.
    EXPECT_EQ(0, qx_j2k_get_output_j2k_layer_rd_slope(h, 0, &slope));
    EXPECT_EQ(-1.0f, slope);
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_output_j2k_layer_rd_slope(h, 1, &slope));
    // Starts at 9 so that the expected 0 proves the call actually wrote the status.
    uint64_t status = 9;
    EXPECT_EQ(0, qx_j2k_get_output_j2k_encoder_status(h, &status));
    EXPECT_EQ(0u, status);
    // Internal options.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_internal_option(h, 2, 0));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_internal_option(h, 3, 0));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_internal_option(h, 6, 1));
    EXPECT_EQ(0, qx_j2k_set_internal_option(h, 6, 2));
    EXPECT_EQ(0, qx_j2k_set_internal_option(h, 4, 3));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_internal_option(h, 1, 2));
    // Output allocation trio.
    auto alloc = [](void*, size_t n) -> void* { return std::malloc(n); };
    auto release = [](void*, void* p) { std::free(p); };
    // A user pointer without functions is refused, and an allocator without a release function is
    // refused too. The trio is accepted when both functions are present, or when all three are
    // null.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER,
              qx_j2k_set_output_memory_callback(h, reinterpret_cast<void*>(2), nullptr, nullptr));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_memory_callback(h, nullptr, alloc, nullptr));
    EXPECT_EQ(0, qx_j2k_set_output_memory_callback(h, reinterpret_cast<void*>(7), alloc, release));
    EXPECT_EQ(0, qx_j2k_set_output_memory_callback(h, nullptr, nullptr, nullptr));
}

// The handle's block comes from the caller's allocator; after destroy the magic word
// is gone, so the same (still allocated) memory is refused with 30.
TEST(QxJ2kTest, DeadHandleAndForeignBlocks)
{
    // Collects every block the library releases instead of freeing it. The handle's own block
    // therefore stays readable after destroy, and all the blocks are freed at the end of the test.
    struct Pool {
        std::vector<void*> kept;
    } pool;
    // calloc zeroes each block, so nothing in a new block is left over from earlier memory.
    auto alloc = [](void*, size_t n) -> void* { return std::calloc(1, n); };
    // The release keeps the handle block alive so that the stale pointer stays readable.
    auto release = [](void* user, void* p) { static_cast<Pool*>(user)->kept.push_back(p); };
    qx_j2k_t* h = nullptr;
    // The pool is passed as the user pointer, and the release lambda receives it back as its first
    // argument.
    ASSERT_EQ(0, qx_j2k_create_with_memory_manager(&h, &pool, alloc, release));
    uint8_t grey[16] = {};
    // A 4 x 4 single-channel 8-bit image, 16 bytes. The last argument 0 marks planar samples,
    // which for one channel is the same as interleaved.
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, grey, 4, 4, 1, 8, 0));
    uint8_t* out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(0, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &out, &length));
    EXPECT_EQ(0, qx_j2k_free(h, out));
    // The first free already handed the block to the release callback, so the handle no longer
    // owns it. The callback only stored the block, so this second call reads no freed memory.
    EXPECT_EQ(QX_J2K_E_MEMORY, qx_j2k_free(h, out));  // second release
    EXPECT_EQ(0, qx_j2k_free(h, nullptr));
    int local = 0;
    // A stack address was never allocated through the handle and is refused in the same way as a
    // double release.
    EXPECT_EQ(QX_J2K_E_MEMORY, qx_j2k_free(h, &local));  // not the handle's block
    ASSERT_EQ(0, qx_j2k_destroy(h));
    // Destroying clears the handle's marker word, so every later call on the same pointer reports
    // an invalid handle. The pointer can still be read because the pool kept its block.
    EXPECT_EQ(QX_J2K_E_INVALID_HANDLE, qx_j2k_destroy(h));
    EXPECT_EQ(QX_J2K_E_INVALID_HANDLE, qx_j2k_set_output_type(h, QX_J2K_TYPE_JP2));
    EXPECT_EQ(QX_J2K_E_INVALID_HANDLE, qx_j2k_get_output_image(h, &out, &length));
    // A null handle is reported as an invalid handle, not as a null argument.
    EXPECT_EQ(QX_J2K_E_INVALID_HANDLE, qx_j2k_set_output_j2k_ratio(nullptr, 10));
    EXPECT_EQ(QX_J2K_E_INVALID_HANDLE, qx_j2k_get_input_j2k_progression_byte_count(h, 1, &length));
    // A block whose first word is some other value is not taken for a handle.
    uint64_t wrong[64] = {0x1234};
    EXPECT_EQ(QX_J2K_E_INVALID_HANDLE,
              qx_j2k_set_input_image_raw(reinterpret_cast<qx_j2k_t*>(wrong), grey, 4, 4, 1, 8, 0));
    // Frees every block the library released, including the handle block and the encoded output.
    for (void* p : pool.kept) std::free(p);
}

// Raw samples in, lossless JPEG 2000 out: OpenJPEG gives the input back, for the
// codestream and the JP2 file, grey and interleaved RGB, 8 and 16 bits.
TEST(QxJ2kTest, RawInputLosslessOutputDecodesExactly)
{
    // Each decode below is checked by opj_decompress, so without it there is nothing to compare
    // against.
    if (!has_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    Photo camera = load_png(skimage("camera.png"), 1);
    Photo astronaut = crop(load_png(skimage("astronaut.png"), 3), 200, 150);
    ASSERT_EQ(512u, camera.width);
    // Each image is encoded both as a bare codestream and as a JP2 file. The extension is passed
    // on so that opj_decompress picks the matching reader.
    for (int32_t type : {QX_J2K_TYPE_J2K, QX_J2K_TYPE_JP2}) {
        const std::string ext = type == QX_J2K_TYPE_J2K ? ".j2k" : ".jp2";
        {
            SCOPED_TRACE("grey " + ext);
            Handle h;
            std::vector<uint8_t> raw = interleave(camera);
            // The arguments are height, width, channel count, total bits per pixel and the
            // interleave flag.
            ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, raw.data(), camera.height, camera.width, 1, 8, 0));
            // Overwriting the caller's buffer right after the call shows that encoding no longer
            // depends on it, since the output below must still match the photo.
            raw.assign(raw.size(), 0);  // decoded at once: the buffer may go
            // Wavelet filter 1 with 5 decomposition levels and a ratio of 0. The exact comparison
            // below requires this pair to give a lossless codestream.
            ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 5));
            ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
            std::vector<uint8_t> cs = output_of(h, type);
            ASSERT_FALSE(cs.empty());
            EXPECT_TRUE(same(camera, decode_with("opj_decompress", cs, 1, ext)));
        }
        {
            SCOPED_TRACE("RGB " + ext);
            Handle h;
            std::vector<uint8_t> raw = interleave(astronaut);
            // Three channels of 8 bits each make 24 bits per pixel. The flag 1 marks the samples
            // as interleaved, as interleave() produces them.
            ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, raw.data(), astronaut.height, astronaut.width, 3, 24, 1));
            // A bitrate of 0 is used here in place of the ratio, and the result must still decode
            // exactly.
            ASSERT_EQ(0, qx_j2k_set_output_j2k_bitrate(h, 0));
            ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, -1));
            ASSERT_EQ(0, qx_j2k_set_output_j2k_progression_order(h, 2));
            // 128 x 64 tiles split the crop into several tiles, so the tile path is covered as
            // well, together with progression order 2 and the resilience options.
            ASSERT_EQ(0, qx_j2k_set_output_j2k_tile_size(h, 128, 64));
            ASSERT_EQ(0, qx_j2k_set_output_j2k_error_resilience(h, 1, 1, 0));
            std::vector<uint8_t> cs = output_of(h, type);
            ASSERT_FALSE(cs.empty());
            EXPECT_TRUE(same(astronaut, decode_with("opj_decompress", cs, 3, ext)));
        }
    }
    {
        SCOPED_TRACE("grey 16-bit planar");
        Photo deep = deepen(crop(camera, 160, 120), 16);
        std::vector<uint8_t> raw(size_t(deep.width) * deep.height * 2);
        // Copies each 16-bit sample in host byte order, two bytes per pixel, into a planar buffer
        // of width x height x 2 bytes.
        for (size_t i = 0; i < deep.planes[0].size(); ++i) std::memcpy(&raw[2 * i], &deep.planes[0][i], 2);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, raw.data(), deep.height, deep.width, 1, 16, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 3));
        // Code-block size (5, 5), which the option checks below also accept, is combined with 3
        // levels to cover the 16-bit path.
        ASSERT_EQ(0, qx_j2k_set_output_j2k_codeblock_size(h, 5, 5));
        std::vector<uint8_t> cs = output_of(h, QX_J2K_TYPE_J2K);
        ASSERT_FALSE(cs.empty());
        EXPECT_TRUE(same(deep, decode_with("opj_decompress", cs, 1)));
    }
}

// Encoded inputs read through the format readers (PNG and PNM here) reach a lossless
// JPEG 2000 output unchanged.
TEST(QxJ2kTest, PngAndPnmInputsToLosslessCodestream)
{
    if (!has_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    // Reads the whole PNG file as bytes, so the library has to detect its format from the content.
    std::ifstream f(skimage("astronaut.png"), std::ios::binary);
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Photo astronaut = load_png(skimage("astronaut.png"), 3);
    {
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, png.data(), png.size()));
        int32_t type = 0;
        ASSERT_EQ(0, qx_j2k_get_input_type(h, &type));
        EXPECT_EQ(QX_J2K_TYPE_PNG, type);
        uint64_t w = 0, hh = 0, bpp = 0, c = 0;
        // bpp is the total over all channels, so three 8-bit channels report 24.
        ASSERT_EQ(0, qx_j2k_get_input_image_info(h, &w, &hh, &bpp, &c));
        EXPECT_EQ(512u, w);
        EXPECT_EQ(24u, bpp);
        EXPECT_EQ(3u, c);
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, -1));
        std::vector<uint8_t> cs = output_of(h, QX_J2K_TYPE_J2K);
        EXPECT_TRUE(same(astronaut, decode_with("opj_decompress", cs, 3)));
    }
    {
        Photo camera = crop(load_png(skimage("camera.png"), 1), 99, 77);
        // A binary greyscale PNM header for 99 x 77 pixels with a maximum of 255, followed by one
        // byte per pixel, row by row.
        std::string head = "P5\n99 77\n255\n";
        std::vector<uint8_t> pgm(head.begin(), head.end());
        for (uint16_t v : camera.planes[0]) pgm.push_back(static_cast<uint8_t>(v));
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, pgm.data(), pgm.size()));
        // The PNM bytes are zeroed after the input was set, and the encoding below must still
        // match the photo.
        pgm.assign(pgm.size(), 0);  // decoded at once
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 2));
        std::vector<uint8_t> cs = output_of(h, QX_J2K_TYPE_J2K);
        EXPECT_TRUE(same(camera, decode_with("opj_decompress", cs, 1)));
        // The same image as planar raw samples.
        uint8_t* raw = nullptr;
        uint64_t length = 0, rh = 0, rw = 0, rc = 0, bpp = 0;
        // Asks for the input samples as planar raw data (last argument 0). One 8-bit channel of 99
        // x 77 gives 7623 bytes.
        ASSERT_EQ(0, qx_j2k_get_output_image_raw(h, &raw, &length, &rh, &rw, &rc, &bpp, 0));
        ASSERT_EQ(99u * 77u, length);
        EXPECT_EQ(77u, rh);
        EXPECT_EQ(99u, rw);
        EXPECT_EQ(8u, bpp);
        std::vector<uint8_t> back = take(h, raw, length);
        // Compares every sample, and the streamed index names the first one that differs.
        for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(camera.planes[0][i], back[i]) << i;
    }
}

// The face-quality engine's call sequence: raw input, JP2 output, two layers, the
// file size and binwidth scale set again and again, an ellipse of interest, output,
// free, destroy. Every file is valid for opj_dump and close to its size (every
// layer keeps the region's bit-planes whole, so sizes stay above what they need).
TEST(QxJ2kTest, RegionOfInterestCompressionSequence)
{
    Photo face = crop(load_png(skimage("astronaut.png"), 3), 240, 320);
    std::vector<uint8_t> raw = interleave(face);
    // A bare pointer rather than Handle, so that the final destroy is asserted at a known point
    // after all three encodings.
    qx_j2k_t* h = nullptr;
    ASSERT_EQ(0, qx_j2k_create(&h));
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, raw.data(), face.height, face.width, 3, 24, 1));
    ASSERT_EQ(0, qx_j2k_set_output_type(h, QX_J2K_TYPE_JP2));
    // Input, output type, layer count, progression, predictor offset and the ellipse (shape 1, box
    // at 60, 60 of 120 x 160) are set once. Only the size options change from pass to pass.
    ASSERT_EQ(0, qx_j2k_set_output_j2k_layers(h, 2));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_progression_order(h, 0));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_coding_predictor_offset(h, -1));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_roi_add_shape(h, 1, 60, 60, 120, 160));
    const bool dump = has_tool("opj_dump");
    // Three shrinking targets on the same handle show that each new setting replaces the one
    // before.
    for (uint32_t size : {14000u, 11000u, 8000u}) {
        SCOPED_TRACE(size);
        // The slopes an encoding used stay in force unless set back to "choose".
        ASSERT_EQ(0, qx_j2k_set_output_j2k_layer_rd_slope(h, 0, -1.0f));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_layer_rd_slope(h, 1, -1.0f));
        // The first layer gets a quarter of the file, for example 3500 of 14000 bytes.
        ASSERT_EQ(0, qx_j2k_set_output_j2k_layer_size(h, 0, size / 4));
        // The binwidth scale is set again on each pass, together with the sizes, in the order the
        // call sequence uses.
        ASSERT_EQ(0, qx_j2k_set_output_j2k_filesize(h, size));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_quantization_binwidth_scale(h, 1.5f));
        uint8_t* jp2 = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(0, qx_j2k_get_output_image(h, &jp2, &length));
        // The size is reached through estimated packet-header lengths: within 1 %.
        EXPECT_LE(length, size + size / 100);
        EXPECT_GT(length, size * 8 / 10);
        std::vector<uint8_t> file(jp2, jp2 + length);
        ASSERT_EQ(0, qx_j2k_free(h, jp2));
        // The foreground's bytes: the first of the two layers, read back from the JP2.
        {
            Handle q;
            // The file just written is read back through a second handle, so the layer structure
            // is measured as it was stored.
            ASSERT_EQ(0, qx_j2k_set_input_image_type(q, QX_J2K_TYPE_JP2, file.data(), file.size()));
            uint64_t foreground = 0;
            // The count for argument 2 must exceed 200 bytes and stay below the whole file length.
            ASSERT_EQ(0, qx_j2k_get_input_j2k_progression_byte_count(q, 2, &foreground));
            EXPECT_GT(foreground, 200u);
            EXPECT_LT(foreground, length);
        }
        float slope = 0;
        // After an encoding the layer's slope is no longer -1. The value actually used was stored
        // back, and it is non-negative.
        EXPECT_EQ(0, qx_j2k_get_output_j2k_layer_rd_slope(h, 1, &slope));
        EXPECT_GE(slope, 0.0f);
        if (dump) {
            std::string path = temp_path("roi", ".jp2");
            write_bytes(path, file);
            // opj_dump writes its report, stderr included, to a text file. A nonzero exit means it
            // could not parse the JP2.
            std::string cmd = "opj_dump -i " + path + " > " + path + ".txt 2>&1";
            EXPECT_EQ(0, std::system(cmd.c_str()));
            std::ifstream t(path + ".txt");
            std::string text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
            // The report must show both layers. Its first 400 characters are printed on failure.
            EXPECT_NE(std::string::npos, text.find("numlayers=2")) << text.substr(0, 400);
            std::remove(path.c_str());
            std::remove((path + ".txt").c_str());
        }
    }
    ASSERT_EQ(0, qx_j2k_destroy(h));
}

// A region of interest is coded before the rest in every colour component: next
// to a file of the same size without one, each of the three components (Y, Cb, Cr
// of the irreversible transform) is finer inside the rectangle and coarser
// outside, as OpenJPEG decodes them; our decoder reads the same samples.
TEST(QxJ2kTest, RegionOfInterestFavoursEveryComponent)
{
    if (!has_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    const Photo face = crop(load_png(skimage("astronaut.png"), 3), 256, 256);
    std::vector<uint8_t> raw = interleave(face);
    const int x0 = 96, y0 = 40, rw = 96, rh = 120;
    // Encodes the same crop with or without the rectangle at a target size. It checks that this
    // library's decoder and OpenJPEG agree, and returns the file length with OpenJPEG's image.
    const auto encode = [&](bool roi, uint32_t size) {
        Handle h;
        EXPECT_EQ(0, qx_j2k_set_input_image_raw(h, raw.data(), face.height, face.width, 3, 24, 1));
        EXPECT_EQ(0, qx_j2k_set_output_j2k_layers(h, 2));
        // A first layer of 1 byte leaves almost the whole budget to the second layer.
        EXPECT_EQ(0, qx_j2k_set_output_j2k_layer_size(h, 0, 1));
        EXPECT_EQ(0, qx_j2k_set_output_j2k_filesize(h, size));
        // Shape 0 is a plain rectangle at (x0, y0) of rw x rh.
        if (roi) { EXPECT_EQ(0, qx_j2k_set_output_j2k_roi_add_shape(h, 0, x0, y0, rw, rh)); }
        std::vector<uint8_t> jp2 = output_of(h, QX_J2K_TYPE_JP2);
        // Our own decoder against OpenJPEG's.
        Photo ours;
        {
            Handle d;
            EXPECT_EQ(0, qx_j2k_set_input_image_type(d, QX_J2K_TYPE_JP2, jp2.data(), jp2.size()));
            uint8_t* planes = nullptr;
            uint64_t length = 0, hh = 0, ww = 0, cc = 0, bpp = 0;
            // Decodes the JP2 into planar 8-bit raw samples, one plane after another.
            EXPECT_EQ(0, qx_j2k_get_output_image_raw(d, &planes, &length, &hh, &ww, &cc, &bpp, 0));
            std::vector<uint8_t> b = take(d, planes, length);
            ours.width = uint32_t(ww), ours.height = uint32_t(hh), ours.channels = int(cc);
            ours.planes.assign(cc, std::vector<uint16_t>(ww * hh));
            // The planes are filled only when the buffer holds exactly one byte per sample of each
            // channel. Otherwise they stay zero and the comparison below fails.
            for (uint64_t c = 0; c < cc && b.size() == cc * ww * hh; ++c)
                for (uint64_t i = 0; i < ww * hh; ++i) ours.planes[c][i] = b[c * ww * hh + i];
        }
        Photo theirs = decode_with("opj_decompress", jp2, 3, ".jp2");
        // OpenJPEG rounds some samples of irreversible codestreams one code away.
        EXPECT_EQ(ours.planes.size(), theirs.planes.size());
        // The largest absolute sample difference over all channels.
        int most = 0;
        for (size_t c = 0; c < ours.planes.size() && c < theirs.planes.size(); ++c)
            for (size_t i = 0; i < ours.planes[c].size() && i < theirs.planes[c].size(); ++i)
                most = std::max(most, std::abs(int(ours.planes[c][i]) - int(theirs.planes[c][i])));
        EXPECT_LE(most, 1) << (roi ? "with" : "without") << " a region of interest";
        return std::make_pair(jp2.size(), theirs);
    };
    const auto with = encode(true, 9000);
    // The second file is given the first file's actual length as its target, so the two are
    // compared at the same budget.
    const auto without = encode(false, uint32_t(with.first));
    ASSERT_EQ(3, with.second.channels);
    ASSERT_EQ(3, without.second.channels);
    EXPECT_LE(without.first, with.first);
    // The file without a region may be at most as large and must stay above 95 %. For 9000 bytes
    // that is more than 8550 and at most 9000.
    EXPECT_GT(without.first, with.first * 95 / 100);
    // Squared error of each component inside and outside the rectangle.
    const auto errors = [&](const Photo& p) {
        std::vector<double> e(6, 0);
        for (uint32_t y = 0; y < face.height; ++y)
            for (uint32_t x = 0; x < face.width; ++x) {
                const size_t i = size_t(y) * face.width + x;
                double d[3];
                for (int c = 0; c < 3; ++c) d[c] = double(p.planes[c][i]) - double(face.planes[c][i]);
                const double comp[3] = {0.299 * d[0] + 0.587 * d[1] + 0.114 * d[2],
                                        -0.16875 * d[0] - 0.33126 * d[1] + 0.5 * d[2],
                                        0.5 * d[0] - 0.41869 * d[1] - 0.08131 * d[2]};
                const bool in = int(x) >= x0 && int(x) < x0 + rw && int(y) >= y0 && int(y) < y0 + rh;
                for (int c = 0; c < 3; ++c) e[(in ? 0 : 3) + c] += comp[c] * comp[c];
            }
        return e;
    };
    const std::vector<double> a = errors(with.second), b = errors(without.second);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        // A factor of 0.7 is 10·log10(1/0.7) ≈ 1.55 dB less squared error.
        EXPECT_LT(a[c], b[c] * 0.7);          // inside: at least 1.5 dB finer
        EXPECT_GT(a[3 + c], b[3 + c] * 1.4);  // outside: coarser
    }
}

// Options: rate targets replace each other per layer and tile, per-layer targets grow
// the layers, range checks refuse without storing.
// BMP out is read by netpbm's bmptopnm; BMP in reaches a lossless codestream.
TEST(QxJ2kTest, BmpOutputAndInput)
{
    // Both external programs are needed, one to read the BMP and one to check the codestream made
    // from it.
    if (!has_tool("bmptopnm") || !has_tool("opj_decompress")) GTEST_SKIP() << "netpbm or OpenJPEG missing";
    // Neither row length is a multiple of four bytes, so the BMP row padding is exercised in both
    // images.
    Photo rgb = crop(load_png(skimage("astronaut.png"), 3), 51, 37);
    Photo grey = crop(load_png(skimage("camera.png"), 1), 50, 33);
    for (const Photo* p : {&rgb, &grey}) {
        SCOPED_TRACE(p->channels);
        std::vector<uint8_t> raw = interleave(*p);
        std::vector<uint8_t> bmp;
        {
            Handle h;
            ASSERT_EQ(0,
                      qx_j2k_set_input_image_raw(h, raw.data(), p->height, p->width, p->channels, 8 * p->channels, 1));
            ASSERT_EQ(0, qx_j2k_set_output_com_capture_dpi(h, 300, 300));
            bmp = output_of(h, QX_J2K_TYPE_BMP);
            // Anything longer than 54 bytes has room for the 14-byte file header and the 40-byte
            // info header.
            ASSERT_GT(bmp.size(), 54u);
            // Bytes 38 to 41 hold the little-endian horizontal resolution in pixels per metre: 300
            // / 0.0254 ≈ 11811.
            EXPECT_EQ(11811u, uint32_t(bmp[38] | bmp[39] << 8 | bmp[40] << 16 | bmp[41] << 24));  // 300 dpi
        }
        std::string in = temp_path("bmp", ".bmp"), out = temp_path("bmp", p->channels == 1 ? ".pgm" : ".ppm");
        write_bytes(in, bmp);
        // bmptopnm writes PGM for grey and PPM for colour, matching the extension chosen for
        // read_pnm.
        ASSERT_EQ(0, std::system(("bmptopnm " + in + " > " + out + " 2>/dev/null").c_str()));
        EXPECT_TRUE(same(*p, enc_test::read_pnm(out)));
        std::remove(out.c_str());
        Handle h;
        // The file is read when the input is set, so it can be removed right after this call while
        // the encoding still works.
        ASSERT_EQ(0, qx_j2k_set_input_image_file(h, in.c_str()));
        std::remove(in.c_str());
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 2));
        std::vector<uint8_t> cs = output_of(h, QX_J2K_TYPE_J2K);
        EXPECT_TRUE(same(*p, decode_with("opj_decompress", cs, p->channels)));
    }
}

TEST(QxJ2kTest, OptionSettersAndTheirChecks)
{
    Handle h;
    float slope = 0;
    // Setting a size for layer 3 on a one-layer handle grows it to four layers, and the new layers
    // have the slope -1.
    EXPECT_EQ(0, qx_j2k_set_output_j2k_layer_size(h, 3, 5000));
    EXPECT_EQ(0, qx_j2k_get_output_j2k_layer_rd_slope(h, 3, &slope));
    EXPECT_EQ(-1.0f, slope);
    // Setting the layer count to 2 shrinks the list, so index 2 is refused afterwards.
    EXPECT_EQ(0, qx_j2k_set_output_j2k_layers(h, 2));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_output_j2k_layer_rd_slope(h, 2, &slope));
    EXPECT_EQ(0, qx_j2k_set_output_j2k_layer_size(h, 3, 6000));  // updated in place: still 2 layers
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_output_j2k_layer_rd_slope(h, 2, &slope));
    // A single slope setting applies to every layer, as the value read back for layer 1 shows.
    EXPECT_EQ(0, qx_j2k_set_output_j2k_rd_slope(h, 7.5f));
    EXPECT_EQ(0, qx_j2k_get_output_j2k_layer_rd_slope(h, 1, &slope));
    EXPECT_EQ(7.5f, slope);

    // Pairs an expected status with the status a setter actually returned, under a readable name.
    struct Case {
        const char* name;
        int status;
        int got;
    };
    // The calls run once, in listed order, while the array is initialised, all on the same handle.
    // Each call therefore sees the settings of the ones before it. The bare numbers are the
    // statuses compared as they stand.
    const Case cases[] = {
        {"code-block 5,5", 0, qx_j2k_set_output_j2k_codeblock_size(h, 5, 5)},
        {"code-block 2,10", 0, qx_j2k_set_output_j2k_codeblock_size(h, 2, 10)},
        {"code-block 6,7", 203, qx_j2k_set_output_j2k_codeblock_size(h, 6, 7)},
        {"code-block 1,6", 203, qx_j2k_set_output_j2k_codeblock_size(h, 1, 6)},
        {"progression -1", 0, qx_j2k_set_output_j2k_progression_order(h, -1)},
        {"progression 4", 0, qx_j2k_set_output_j2k_progression_order(h, 4)},
        {"progression 5", 203, qx_j2k_set_output_j2k_progression_order(h, 5)},
        {"progression -2", 203, qx_j2k_set_output_j2k_progression_order(h, -2)},
        {"ratio -1", 203, qx_j2k_set_output_j2k_ratio(h, -1)},
        {"layers 0", 203, qx_j2k_set_output_j2k_layers(h, 0)},
        {"layers 65536", 203, qx_j2k_set_output_j2k_layers(h, 65536)},
        {"layer size 0", 203, qx_j2k_set_output_j2k_layer_size(h, 0, 0)},
        {"binwidth 0", 203, qx_j2k_set_output_j2k_quantization_binwidth_scale(h, 0)},
        {"binwidth NaN", 203, qx_j2k_set_output_j2k_quantization_binwidth_scale(h, std::nanf(""))},
        {"guard bits 8", 203, qx_j2k_set_output_j2k_guard_bits(h, 8)},
        {"predictor offset of the largest integer", 203, qx_j2k_set_output_j2k_coding_predictor_offset(h, INT32_MAX)},
        {"predictor offset of a tile, the largest integer", 203,
         qx_j2k_set_output_j2k_coding_predictor_offset_ex(h, 0, INT32_MAX)},
        {"quant options 1", 203, qx_j2k_set_output_j2k_quant_options(h, 1)},
        {"quant options 6", 0, qx_j2k_set_output_j2k_quant_options(h, 6)},
        {"xform filter 2", 203, qx_j2k_set_output_j2k_xform(h, 2, 3)},
        {"xform levels 33", 203, qx_j2k_set_output_j2k_xform(h, 0, 33)},
        {"coding option kind 5", 203, qx_j2k_set_output_j2k_arithmetic_coding_option(h, 5, 1)},
        {"rsiz 3", 203, qx_j2k_set_output_j2k_rsiz(h, 3)},
        {"partition depth 5", 203, qx_j2k_set_output_j2k_tile_partition_depth(h, 5)},
        {"colour space 15", 203, qx_j2k_set_output_enum_colorspace(h, 15)},
        {"colour space 17", 0, qx_j2k_set_output_enum_colorspace(h, 17)},
        {"jpeg quality 101", 303, qx_j2k_set_output_jpg_options(h, 101)},
        {"jpeg lossless", 0, qx_j2k_set_output_jpg_options(h, -1)},
        {"jpeg max size 0", 301, qx_j2k_set_output_jpg_max_size(h, 0)},
        {"jpeg min ratio 0", 302, qx_j2k_set_output_jpg_min_ratio(h, 0)},
        {"rotation 45", 203, qx_j2k_set_output_com_geometry_rotation(h, 45)},
        {"rotation -90", 0, qx_j2k_set_output_com_geometry_rotation(h, -90)},
        {"comment empty", 203, qx_j2k_set_output_j2k_add_comment(h, reinterpret_cast<const uint8_t*>("x"), 1, 0, -1)},
        {"comment type 2", 203, qx_j2k_set_output_j2k_add_comment(h, reinterpret_cast<const uint8_t*>("x"), 2, 1, -1)},
        {"uuid of 15 bytes", 203,
         qx_j2k_set_output_jp2_add_metadata_box(h, 2, reinterpret_cast<const uint8_t*>("ab"), 2,
                                                reinterpret_cast<const uint8_t*>("0123456789abcde"), 15)},
        {"ICC null", 9, qx_j2k_set_output_jp2_restricted_ICCProfile(h, nullptr, 10)},
        {"endianness 3", 203, qx_j2k_set_output_raw_endianness(h, 3)},
        {"output type 76", 203, qx_j2k_set_output_type(h, 76)},
        {"output type 73", 203, qx_j2k_set_output_type(h, 73)},
        {"output type 129", 203, qx_j2k_set_output_type(h, 129)},
        {"region x0 = x1", 203, qx_j2k_set_input_j2k_region_level(h, 5, 0, 5, 9)},
        {"region zeros", 0, qx_j2k_set_input_j2k_region_level(h, 0, 0, 0, 0)},
        {"resolution 0", 203, qx_j2k_set_input_j2k_resolution_level(h, 0, 0)},
        {"channel before input", 111, qx_j2k_set_input_j2k_selected_channel(h, 0)},
    };
    // Each mismatch names the case that failed.
    for (const Case& c : cases) EXPECT_EQ(c.status, c.got) << c.name;
    // A refused levels value leaves the wavelet across the channels switched on.
    EXPECT_EQ(203, qx_j2k_set_output_j2k_wavelet_mct(h, 0, 40, 3));
    EXPECT_EQ(203, qx_j2k_set_output_j2k_wavelet_mct(h, 2, 1, 3));
}

// Bad calls and damaged inputs give the interface's statuses, never a crash.
TEST(QxJ2kTest, BadCallsAndDamagedInputs)
{
    Handle h;
    uint8_t* out = nullptr;
    uint64_t length = 0;
    uint8_t pixels[64] = {};
    // Without any input the handle has nothing to encode.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_output_image(h, &out, &length));  // no input
    // A null pointer and a zero length are both reported as a null argument.
    EXPECT_EQ(QX_J2K_E_NULL_ARGUMENT, qx_j2k_set_input_image(h, nullptr, 10));
    EXPECT_EQ(QX_J2K_E_NULL_ARGUMENT, qx_j2k_set_input_image(h, pixels, 0));
    // 64 zero bytes match no format, whether the type is detected or named explicitly as 64 or 75.
    EXPECT_EQ(QX_J2K_E_UNKNOWN_FORMAT, qx_j2k_set_input_image(h, pixels, sizeof(pixels)));
    EXPECT_EQ(QX_J2K_E_UNKNOWN_FORMAT, qx_j2k_set_input_image_type(h, 64, pixels, sizeof(pixels)));
    EXPECT_EQ(QX_J2K_E_UNKNOWN_FORMAT, qx_j2k_set_input_image_type(h, 75, pixels, sizeof(pixels)));
    // 51 bits over 3 channels is 17 per channel and is refused, while 48 gives 16 per channel and
    // is accepted.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_image_raw(h, pixels, 4, 4, 3, 51, 1));  // 17 bits each
    EXPECT_EQ(0, qx_j2k_set_input_raw_information(h, 4, 4, 3, 48, 1));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_raw_information_ex(h, 4, 4, 1, 8, 12, 0));
    // A channel count of 0 is refused.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_image_raw(h, pixels, 4, 4, 0, 8, 0));
    EXPECT_EQ(QX_J2K_E_FILE_OPEN, qx_j2k_set_input_image_file(h, "/nonexistent/file.j2k"));
    EXPECT_EQ(QX_J2K_E_MISSING_NAME, qx_j2k_set_input_image_file(h, nullptr));
    {
        std::string empty = temp_path("empty", ".bin");
        write_bytes(empty, {});
        // A file of zero bytes is reported as a failure to open it.
        EXPECT_EQ(QX_J2K_E_FILE_OPEN, qx_j2k_set_input_image_file(h, empty.c_str()));
        // A raw file shorter than its description is refused.
        write_bytes(empty, std::vector<uint8_t>(10, 1));
        // Ten bytes cannot hold the 4 x 4 x 1 x 8 bits the description asks for, which is 16
        // bytes.
        EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_image_file_raw(h, empty.c_str(), 4, 4, 1, 8, 0));
        std::remove(empty.c_str());
    }
    // Truncated PNM and PNG: their readers' statuses.
    const char pgm[] = "P5\n8 8\n255\n\x01\x02";
    EXPECT_NE(0, qx_j2k_set_input_image(h, reinterpret_cast<const uint8_t*>(pgm), sizeof(pgm) - 1));
    std::ifstream f(skimage("camera.png"), std::ios::binary);
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The first 200 bytes still hold the PNG header, so setting the input succeeds. Encoding needs
    // the samples and fails.
    png.resize(200);
    EXPECT_EQ(0, qx_j2k_set_input_image(h, png.data(), png.size()));                // the header reads
    EXPECT_NE(0, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &out, &length));  // no samples
    // Raw channels: index checks and short planes.
    EXPECT_EQ(0, qx_j2k_set_input_raw_information(h, 4, 4, 2, 16, 0));
    // Index 2 is out of range for two channels, and a 15-byte plane is one byte short.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_image_raw_channel(h, 2, pixels, 16));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_image_raw_channel(h, 0, pixels, 15));
    EXPECT_EQ(QX_J2K_E_NULL_ARGUMENT, qx_j2k_set_input_image_raw_channel(h, 0, nullptr, 16));
    // Per-channel depths of -16 and 16 are accepted, and 17 is refused.
    EXPECT_EQ(0, qx_j2k_set_input_raw_channel_bpp(h, 0, -16));
    EXPECT_EQ(0, qx_j2k_set_input_raw_channel_bpp(h, 0, 16));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_raw_channel_bpp(h, 0, 17));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_image_raw_region(h, 0, 0, 2, 2, 3, pixels, 0));
    // Impossible encoder options on a real image.
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, pixels, 8, 8, 1, 8, 0));
    // The setter accepts 6 levels. The check against the 8 x 8 image only happens when encoding
    // starts, so the output call fails.
    EXPECT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 6));  // too many levels for 8 x 8
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &out, &length));
    // Resetting the options drops the level count, so only the offset tried next can make the
    // encoding fail.
    EXPECT_EQ(0, qx_j2k_output_reset_options(h));
    EXPECT_EQ(0, qx_j2k_set_output_j2k_image_offset(h, 9, 0));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &out, &length));
    EXPECT_EQ(0, qx_j2k_set_output_j2k_image_offset(h, 0, 0));
    // A precinct request for a channel the image does not have is also stored without complaint
    // and is refused at encoding with its own status.
    EXPECT_EQ(0, qx_j2k_set_output_j2k_channel_precinct_size(h, 3, 0, 7, 7));  // no channel 3
    EXPECT_EQ(QX_J2K_E_BAD_PRECINCT_REQUEST, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &out, &length));
    // A caller buffer one byte short: 32 and the needed length.
    EXPECT_EQ(0, qx_j2k_output_reset_options(h));
    uint8_t* produced = nullptr;
    uint64_t need = 0;
    // A null buffer pointer lets the library allocate the output. The length it reports is the
    // exact size that the caller buffers below are measured against.
    ASSERT_EQ(0, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &produced, &need));
    ASSERT_EQ(0, qx_j2k_free(h, produced));
    std::vector<uint8_t> small(need - 1);
    uint8_t* mine = small.data();
    uint64_t have = small.size();
    // A non-null buffer pointer is taken as the caller's own buffer, with the length as its
    // capacity. When the buffer is too small, the needed length comes back in the same variable.
    EXPECT_EQ(QX_J2K_E_BUFFER_TOO_SMALL, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &mine, &have));
    EXPECT_EQ(need, have);
    std::vector<uint8_t> enough(need);
    mine = enough.data();
    have = enough.size();
    EXPECT_EQ(0, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &mine, &have));
    EXPECT_EQ(need, have);
    // A JPEG 2000 codestream starts with the 0xFF byte of its start marker.
    EXPECT_EQ(0xFF, enough[0]);
    // No buffer pointer: only the length.
    uint64_t only = 0;
    EXPECT_EQ(0, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, nullptr, &only));
    EXPECT_EQ(need, only);
    // The abort poll stops an encoding.
    auto stop = [](void*) { return 1; };
    EXPECT_EQ(0, qx_j2k_register_callbacks(h, stop, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(QX_J2K_E_ABORTED, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &out, &length));
}

// Region-of-interest shapes: the inscribed ellipse of a 4 x 4 box sets the 3 x 3
// pixels around its centre; negative positions are raised to 0, negative sizes reach
// the edge; the mask reaches the encoder.
TEST(QxJ2kTest, RegionOfInterestShapes)
{
    Handle h;
    // Before any input there is no mask to draw into. The call succeeds and draws nothing.
    EXPECT_EQ(0, qx_j2k_set_output_j2k_roi_add_shape(h, 1, 0, 0, 4, 4));  // no input: nothing drawn
    // A 16 x 12 grey image. The mask shares its size, and pixel (x, y) is at index y · 16 + x.
    std::vector<uint8_t> grey(16 * 12, 128);
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, grey.data(), 12, 16, 1, 8, 0));
    std::vector<uint8_t> mask(16 * 12, 0);
    // A mask of height 11 does not match the image, and a mask of the right size is still refused
    // with 1 as its last argument.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_j2k_roi_from_image_raw(h, mask.data(), 11, 16, 8));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_j2k_roi_from_image_raw(h, mask.data(), 12, 16, 1));
    EXPECT_EQ(0, qx_j2k_set_output_j2k_roi_add_shape(h, 1, 0, 0, 4, 4));
    // x is raised from -5 to 0 and the width of 2 is kept, giving columns 0 and 1. Rows 8 to 17
    // are clipped to rows 8 to 11.
    EXPECT_EQ(0, qx_j2k_set_output_j2k_roi_add_shape(h, 0, -5, 8, 2, 10));
    // Width -1 runs from x = 14 to the right edge, columns 14 and 15, on row 0 only.
    EXPECT_EQ(0, qx_j2k_set_output_j2k_roi_add_shape(h, 0, 14, 0, -1, 1));
    EXPECT_EQ(0, qx_j2k_set_output_j2k_roi_add_shape(h, 0, 40, 0, 5, 5));  // beyond the edge: nothing
    // The handle record behind the opaque pointer (its first and only member).
    const qxj2k::j2k_image& m = reinterpret_cast<qxj2k::j2k_handle*>(h.h)->roi_mask;
    ASSERT_TRUE(m.channels && m.channels[0].samples);
    // Reads one mask sample. The sums below assume each sample is 0 or 1.
    auto at = [&](int x, int y) { return int(m.channels[0].samples[y * 16 + x]); };
    int ellipse = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) ellipse += at(x, y);
    // The ellipse inscribed in the 4 x 4 box sets 9 of its 16 pixels. (1, 1) and (3, 3) are set
    // and the edge midpoints (0, 2) and (2, 0) are not, which fits a 3 x 3 block from (1, 1) to
    // (3, 3).
    EXPECT_EQ(9, ellipse);
    EXPECT_EQ(0, at(0, 2) + at(2, 0));
    EXPECT_EQ(2, at(1, 1) + at(3, 3));
    for (int y = 8; y < 12; ++y) EXPECT_EQ(2, at(0, y) + at(1, y)) << y;  // x raised to 0, rows to the bottom
    // Column 2 lies outside the two columns the clipped rectangle covers.
    EXPECT_EQ(0, at(2, 9));
    EXPECT_EQ(2, at(14, 0) + at(15, 0));  // width -1 reaches the right edge
    EXPECT_EQ(0, at(14, 1));
    // A lossy encoding with ratio 4 runs with the drawn mask and must succeed.
    EXPECT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 4));
    uint8_t* out = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(0, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &out, &length));
    EXPECT_EQ(0, qx_j2k_free(h, out));
}
