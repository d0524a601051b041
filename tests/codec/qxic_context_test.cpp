// The qxic context: error table, loading, codec choice, parameters and the
// pixel operations.
#include <cstring>

#include <gtest/gtest.h>

#include "codec/qxic_codec.h"
#include "codec_test_util.h"

using namespace codec_test;

TEST(QxicErrorTable, EveryRowAnswersItsNameAndText)
{
    int rows = 0;
    // Walks the table until the row whose code is -1; that sentinel row is neither checked nor
    // counted, so `rows` is the number of real entries.
    for (const qxic_error_info_t* row = qxic_error_info; row->code != -1; ++row, ++rows) {
        EXPECT_STREQ(qxic_get_error_name(row->code), row->name);
        EXPECT_STREQ(qxic_get_error_desc(row->code), row->description);
    }
    EXPECT_EQ(rows, 22);
    EXPECT_STREQ(qxic_get_error_name(44), "QXIC_E_INVALID_PARAMETER_VALUE");
    EXPECT_STREQ(qxic_get_error_desc(40), "Could not find a codec for decompressing an image");
    EXPECT_STREQ(qxic_get_error_desc(300), "The Quelix JPEG2000 library could not be loaded or is missing");
    // -1 ends the search before its own row; other unknown codes alike (the JPEG 2000
    // library's statuses, such as 3 and 999, are named after that library).
    for (int32_t code : {-1, 5, 12345}) {
        // Codes with no row fall back to the same text for both name and description.
        EXPECT_STREQ(qxic_get_error_name(code), "Unknown error code");
        EXPECT_STREQ(qxic_get_error_desc(code), "Unknown error code");
    }
}

TEST(QxicContext, NewContextAnswersZeros)
{
    Context ctx = makeContext();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(qxic_get_width(ctx.get()), 0);
    EXPECT_EQ(qxic_get_height(ctx.get()), 0);
    EXPECT_EQ(qxic_get_bpp(ctx.get()), 0);
    EXPECT_EQ(qxic_get_resolution(ctx.get()), 0);
    EXPECT_EQ(qxic_get_last_error(ctx.get()), 0);
    EXPECT_EQ(qxic_get_decode_format(ctx.get()), nullptr);
    // A fresh context holds no input, so decoding, cropping, bordering and encoding all stop with
    // QXIC_E_NO_IMAGE_LOADED rather than working on an empty raster.
    EXPECT_EQ(qxic_decode(ctx.get()), QXIC_E_NO_IMAGE_LOADED);
    EXPECT_EQ(qxic_crop(ctx.get(), 0, 0, 1, 1), QXIC_E_NO_IMAGE_LOADED);
    EXPECT_EQ(qxic_add_border(ctx.get(), 1, 1, 1, 1), QXIC_E_NO_IMAGE_LOADED);
    int32_t code = 0;
    encode(ctx.get(), "bmp", &code);
    EXPECT_EQ(code, QXIC_E_NO_IMAGE_LOADED);
    // Destroying a null context is accepted and reports success.
    EXPECT_EQ(qxic_destroy(nullptr), 0);
}

TEST(QxicContext, UnrecognisedDataAndNullInput)
{
    Context ctx = makeContext();
    const unsigned char junk[] = "this is no image at all";
    // `sizeof junk` counts the terminating zero byte as well, so 24 bytes are offered, and no
    // codec claims them.
    EXPECT_EQ(qxic_read_image(ctx.get(), junk, sizeof junk), QXIC_E_NO_CODEC_FOUND_FOR_DECODING);
    EXPECT_EQ(qxic_get_decode_format(ctx.get()), nullptr);
    // A non-null pointer with size 0 is reported as unrecognised data, not as a null pointer.
    EXPECT_EQ(qxic_read_image(ctx.get(), junk, 0), QXIC_E_NO_CODEC_FOUND_FOR_DECODING);
    // Only a null pointer gives QXIC_E_NULL_POINTER here, even though a size of 10 is passed.
    EXPECT_EQ(qxic_read_image(ctx.get(), nullptr, 10), QXIC_E_NULL_POINTER);
    // A load that failed leaves no input behind: decoding reports it.
    EXPECT_EQ(qxic_decode(ctx.get()), QXIC_E_NO_IMAGE_LOADED);
    // A null file name is a parameter fault, while a path that cannot be opened gets its own
    // status.
    EXPECT_EQ(qxic_read_image_file(ctx.get(), nullptr), QXIC_E_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(qxic_read_image_file(ctx.get(), "/nonexistent/file.bmp"), QXIC_E_OPENING_READ_FILE);
}

TEST(QxicContext, FileLoadOwnsItsBytesAndEmptyFileIsRefused)
{
    TempDir dir;
    Context ctx = makeContext();
    Bytes grey = pattern(6, 4, 8);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 6, 4, 8, "raw", grey.data(), grey.size()), 0);
    ASSERT_EQ(qxic_write_image_file(ctx.get(), "pnm", dir.file("a.pgm").c_str()), 0);
    writeFile(dir.file("empty"), {});
    Context other = makeContext();
    // An empty file is read without error but, like empty memory, matches no codec.
    EXPECT_EQ(qxic_read_image_file(other.get(), dir.file("empty").c_str()), QXIC_E_NO_CODEC_FOUND_FOR_DECODING);
    ASSERT_EQ(qxic_read_image_file(other.get(), dir.file("a.pgm").c_str()), 0);
    // The file is deleted before the pixels are compared, so the context must have read its own
    // copy of the file's bytes.
    std::remove(dir.file("a.pgm").c_str());
    EXPECT_STREQ(qxic_get_decode_format(other.get()), "pnm");
    EXPECT_EQ(pixels(other.get()), grey);
    // A write that cannot open its file returns -1, which is not one of the QXIC_E_ codes.
    EXPECT_EQ(qxic_write_image_file(other.get(), "bmp", "/nonexistent/dir/x.bmp"), -1);
}

TEST(QxicContext, WriteFindsCodecsByNameIgnoringCase)
{
    Context ctx = makeContext();
    Bytes rgb = pattern(8, 8, 24);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 8, 8, 24, "raw", rgb.data(), rgb.size()), 0);
    // Each entry gives the codec name to write with, the status expected, and the format a fresh
    // context should detect when it reads the output back; a null format skips the read-back.
    struct Case {
        const char* name;
        int32_t code;
        const char* decoded_as;
    } cases[] = {{"JPG", 0, "jpg"},    {"jpeg", 0, "jpg"},   {"Tiff", 0, "tif"}, {"TIF", 0, "tif"},
                 {"bmp", 0, "bmp"},    {"PNG", 0, "png"},    {"pnm", 0, "pnm"},  {"RAW", 41, nullptr},
                 {"vec", 41, nullptr}, {"gif", 41, nullptr}, {"jp2", 0, nullptr}};
    for (const Case& c : cases) {
        int32_t code = 0;
        Bytes out = encode(ctx.get(), c.name, &code);
        EXPECT_EQ(code, c.code) << c.name;
        // The "jp2" output is not read back, and neither are the refused names.
        if (!c.decoded_as) continue;
        Context back = makeContext();
        ASSERT_EQ(qxic_read_image(back.get(), out.data(), out.size()), 0) << c.name;
        EXPECT_STREQ(qxic_get_decode_format(back.get()), c.decoded_as);
        EXPECT_EQ(qxic_get_width(back.get()), 8);
        EXPECT_EQ(qxic_get_bpp(back.get()), 24);
    }
    // Encoding eight times in different formats leaves the source context's pixels unchanged.
    EXPECT_EQ(pixels(ctx.get()), rgb);
}

TEST(QxicContext, Jpeg2000EntryAndDisableJ2k)
{
    const unsigned char codestream[16] = {0xFF, 0x4F, 0xFF, 0x51, 0, 0x29, 0, 0, 0, 0, 0, 8, 0, 0, 0, 8};
    // A lossless JPEG frame (C3) is refused by the JPEG codec and reaches the JPEG 2000 entry.
    const unsigned char lossless[20] = {0xFF, 0xD8, 0xFF, 0xC3, 0, 11, 8, 0, 4, 0, 4, 1, 1, 0x11, 0, 0, 0, 0, 0, 0};
    for (auto* data : {codestream, lossless}) {
        Context ctx = makeContext();
        // The size is chosen by comparing pointers, because both arrays decay to `const unsigned
        // char*` in the loop.
        const uint64_t size = data == codestream ? sizeof codestream : sizeof lossless;
        ASSERT_EQ(qxic_read_image(ctx.get(), data, size), 0);
        EXPECT_STREQ(qxic_get_decode_format(ctx.get()), "jp2");
        // Both are damaged: the JPEG 2000 library's statuses come through (for the
        // JPEG frame that of its JPEG library, which happens to be 300 too).
        EXPECT_NE(qxic_decode(ctx.get()), 0);
        // The parameter is set with an int value of 0, yet rereading the same bytes afterwards
        // finds no codec; the JPEG 2000 entry is the only one that accepted them.
        ASSERT_EQ(qxic_set_parameter(ctx.get(), "disableJ2k", QXIC_PARAM_INT, nullptr, 0, 0), 0);
        EXPECT_EQ(qxic_read_image(ctx.get(), data, size), QXIC_E_NO_CODEC_FOUND_FOR_DECODING);
    }
}

TEST(QxicContext, ParametersKeepOneNodePerName)
{
    Context ctx = makeContext();
    ASSERT_EQ(qxic_set_parameter(ctx.get(), "a", QXIC_PARAM_INT, nullptr, 7, 0), 0);
    ASSERT_EQ(qxic_set_parameter(ctx.get(), "b", QXIC_PARAM_DOUBLE, nullptr, 0, 2.5), 0);
    // The name "a" already exists, so that node is rewritten in place. Although 9 and 1.0 are
    // passed, only the text is kept, and the int and double fields read back as 0.
    ASSERT_EQ(qxic_set_parameter(ctx.get(), "a", QXIC_PARAM_STRING, "text", 9, 1.0), 0);
    qxic_parameter_t* a = qxic_get_parameter(ctx.get(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, QXIC_PARAM_STRING);
    EXPECT_STREQ(a->text_value, "text");
    EXPECT_EQ(a->int_value, 0);
    EXPECT_EQ(a->double_value, 0.0);
    // The node keeps its place at the head of the list; "b", set later, follows it.
    ASSERT_NE(a->next, nullptr);  // still first, "b" after it
    EXPECT_STREQ(a->next->name, "b");
    EXPECT_EQ(a->next->double_value, 2.5);
    EXPECT_EQ(a->next->next, nullptr);
    EXPECT_EQ(qxic_get_parameter(ctx.get(), "missing"), nullptr);
    qxic_parameter_t* list = nullptr;
    ASSERT_EQ(qxic_codec_set_parameter(&list, "x", QXIC_PARAM_HEX_STRING, "0AFF", 0, 0), 0);
    ASSERT_NE(qxic_codec_get_parameter(&list, "x"), nullptr);
    EXPECT_STREQ(qxic_codec_get_parameter(&list, "x")->text_value, "0AFF");
    EXPECT_EQ(qxic_codec_get_parameter(nullptr, "x"), nullptr);
    std::free(list->name);
    std::free(list->text_value);
    std::free(list);
    EXPECT_EQ(qxic_clear_parameters(ctx.get()), 0);
    EXPECT_EQ(qxic_get_parameter(ctx.get(), "a"), nullptr);
}

TEST(QxicContext, RawLoadingChecksSizes)
{
    Context ctx = makeContext();
    Bytes b(64, 1);
    struct Case {
        int w, h, bpp;
        size_t size;
        int32_t code;
    } cases[] = {
        {4, 4, 8, 16, 0},   {4, 4, 24, 48, 0},  {10, 2, 1, 3, 0},
        {4, 4, 8, 15, 48},  {5, 2, 24, 32, 42},  // 4-byte aligned rows pass the size check, not the copy
        {4, 4, 16, 32, 42}, {4, 4, 32, 64, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qxic_read_raw_image(ctx.get(), c.w, c.h, c.bpp, "raw", b.data(), c.size), c.code)
            << c.w << "x" << c.h << "x" << c.bpp << " " << c.size;
    // 32 bits keep the last three bytes of every pixel and report 24.
    Bytes argb = {1, 2, 3, 4, 5, 6, 7, 8};
    // Traced: the first pixel {1,2,3,4} keeps 2,3,4 and the second {5,6,7,8} keeps 6,7,8, so 8
    // input bytes become 6.
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 2, 1, 32, "raw", argb.data(), argb.size()), 0);
    EXPECT_EQ(qxic_get_bpp(ctx.get()), 24);
    EXPECT_EQ(pixels(ctx.get()), (Bytes{2, 3, 4, 6, 7, 8}));
    // Raw bytes that fail to load leave no image, even when they look like a BMP.
    Bytes bm(32, 0);
    bm[0] = 'B';
    bm[1] = 'M';
    // The earlier successful load is gone after this failure: decode reports no image, not the old
    // 2x1 picture.
    EXPECT_EQ(qxic_read_raw_image(ctx.get(), 5, 2, 24, "raw", bm.data(), bm.size()), 42);
    EXPECT_EQ(qxic_decode(ctx.get()), QXIC_E_NO_IMAGE_LOADED);
    // Group 4 data that end inside the first row load nothing; one vector
    // record draws nothing on a blank 1-bit raster, whatever depth was named.
    Bytes short_g4 = {0x00};
    EXPECT_EQ(qxic_read_raw_image(ctx.get(), 2, 1, 1, "fx4", short_g4.data(), short_g4.size()), QXIC_E_CODEC_ERROR);
    EXPECT_EQ(qxic_decode(ctx.get()), QXIC_E_NO_IMAGE_LOADED);
    // Eight bytes hold one 5-byte record plus 3 leftover bytes. A 9x1 raster is 9 bits, which
    // rounds up to 2 zero bytes, and the depth reads 1 although 8 was asked for.
    EXPECT_EQ(qxic_read_raw_image(ctx.get(), 9, 1, 8, "vec", argb.data(), argb.size()), 0);
    EXPECT_EQ(qxic_get_bpp(ctx.get()), 1);
    EXPECT_EQ(pixels(ctx.get()), (Bytes{0, 0}));
}

TEST(QxicPixelOps, GreyWeightsAndDepthChanges)
{
    Context ctx = makeContext();
    // 50+50+0 sums to 100 and is accepted; 50+50+1 sums to 101 and is refused; 101, -1, 0 sums to
    // 100 but is still refused, so each weight is checked on its own as well.
    EXPECT_EQ(qxic_set_grayscale_weights(ctx.get(), 50, 50, 0), 0);
    EXPECT_EQ(qxic_set_grayscale_weights(ctx.get(), 50, 50, 1), QXIC_E_IMAGE_PARSE_ERROR);
    EXPECT_EQ(qxic_set_grayscale_weights(ctx.get(), 101, -1, 0), QXIC_E_IMAGE_PARSE_ERROR);
    Bytes rgb = {255, 255, 255, 1, 1, 1, 100, 0, 200, 10, 20, 30};
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 2, 2, 24, "raw", rgb.data(), rgb.size()), 0);
    // There is no direct path from 24 bits to 1 bit; the image must pass through 8 bits first.
    EXPECT_EQ(qxic_change_bpp(ctx.get(), 1), QXIC_E_NOT_IMPLEMENTED);
    ASSERT_EQ(qxic_change_bpp(ctx.get(), 8), 0);  // weights 50, 50, 0 still hold
    // Traced with weights 50/50/0: (255,255,255) gives 255, (1,1,1) gives 1, (100,0,200) gives
    // (100*50+0*50)/100 = 50, and (10,20,30) gives (10*50+20*50)/100 = 15; the third byte carries
    // no weight.
    EXPECT_EQ(pixels(ctx.get()), (Bytes{255, 1, 50, 15}));
    ASSERT_EQ(qxic_set_grayscale_weights(ctx.get(), 30, 59, 11), 0);
    ASSERT_EQ(qxic_change_bpp(ctx.get(), 1), 0);
    EXPECT_EQ(qxic_get_bpp(ctx.get()), 1);
    // The grey values 255, 1, 50, 15 pack into the bits 0,1,1,1 of one byte (0x70): light becomes
    // a clear bit and dark a set bit. The new weights play no part, since the pixels are already
    // grey.
    EXPECT_EQ(pixels(ctx.get()), (Bytes{0x70}));
    EXPECT_EQ(qxic_change_bpp(ctx.get(), 24), QXIC_E_NOT_IMPLEMENTED);
    ASSERT_EQ(qxic_change_bpp(ctx.get(), 8), 0);
    // Going back to 8 bits, a clear bit becomes 255 and a set bit becomes 0, so the lost greys do
    // not return.
    EXPECT_EQ(pixels(ctx.get()), (Bytes{255, 0, 0, 0}));
    ASSERT_EQ(qxic_change_bpp(ctx.get(), 24), 0);
    // Each grey byte is repeated three times per pixel.
    EXPECT_EQ(pixels(ctx.get()), (Bytes{255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Asking for the depth the image already has succeeds and changes nothing.
    EXPECT_EQ(qxic_change_bpp(ctx.get(), 24), 0);
    EXPECT_EQ(qxic_add_border(ctx.get(), 1, 0, 0, 0), QXIC_E_NOT_IMPLEMENTED);
}

TEST(QxicPixelOps, CropBorderAndFlip)
{
    Context ctx = makeContext();
    Bytes grey(20);
    // Pixel (x, y) of the 5x4 image holds 5y + x.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 5, 4, 8, "raw", grey.data(), grey.size()), 0);
    // A region from x 3 with width 3 ends at column 6, past the width of 5.
    EXPECT_EQ(qxic_crop(ctx.get(), 3, 0, 3, 1), QXIC_E_INVALID_CROP_REGION);
    EXPECT_EQ(qxic_crop(ctx.get(), 0, 0, 0, 1), QXIC_E_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(qxic_crop(ctx.get(), -1, 0, 1, 1), QXIC_E_INVALID_PARAMETER_VALUE);
    // Rows 1-2 and columns 1-3 keep the values 6,7,8 and 11,12,13.
    ASSERT_EQ(qxic_crop(ctx.get(), 1, 1, 3, 2), 0);
    EXPECT_EQ(qxic_get_width(ctx.get()), 3);
    EXPECT_EQ(qxic_get_height(ctx.get()), 2);
    EXPECT_EQ(pixels(ctx.get()), (Bytes{6, 7, 8, 11, 12, 13}));
    EXPECT_EQ(qxic_add_border(ctx.get(), -1, 0, 0, 0), QXIC_E_INVALID_PARAMETER_VALUE);
    // Traced from the result: the arguments 1,0,2,1 add one row of 255 above, none below, two
    // columns on the left and one on the right, giving 6x3.
    ASSERT_EQ(qxic_add_border(ctx.get(), 1, 0, 2, 1), 0);
    EXPECT_EQ(qxic_get_width(ctx.get()), 6);
    EXPECT_EQ(qxic_get_height(ctx.get()), 3);
    EXPECT_EQ(pixels(ctx.get()),
              (Bytes{255, 255, 255, 255, 255, 255, 255, 255, 6, 7, 8, 255, 255, 255, 11, 12, 13, 255}));
    ASSERT_EQ(qxic_flip_vertical(ctx.get(), 0), 0);  // grey rows only change order
    EXPECT_EQ(pixels(ctx.get()),
              (Bytes{255, 255, 11, 12, 13, 255, 255, 255, 6, 7, 8, 255, 255, 255, 255, 255, 255, 255}));

    // 24 bits: bottom-up BGR rows become top-down RGB rows.
    Bytes bgr = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 1, 2, 24, "raw", bgr.data(), bgr.size()), 0);
    ASSERT_EQ(qxic_flip_vertical(ctx.get(), 0), 0);
    // Rows {1,2,3} and {4,5,6} swap places, and the three bytes within each pixel are reversed.
    EXPECT_EQ(pixels(ctx.get()), (Bytes{6, 5, 4, 3, 2, 1}));
    ASSERT_EQ(qxic_flip_vertical(ctx.get(), 1), 0);
    // Applying mode 1 twice returns the pixels expected after the first flip.
    ASSERT_EQ(qxic_flip_vertical(ctx.get(), 1), 0);
    EXPECT_EQ(pixels(ctx.get()), (Bytes{6, 5, 4, 3, 2, 1}));

    // 1 bit: crop copies bits; flipping has no whole-byte rows.
    Bytes bits(13, 0);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            if ((x + y) % 2 == 0) bits[(y * 10 + x) / 8] |= uint8_t(0x80 >> ((y * 10 + x) % 8));
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 10, 10, 1, "raw", bits.data(), bits.size()), 0);
    EXPECT_EQ(qxic_flip_vertical(ctx.get(), 1), QXIC_E_NOT_IMPLEMENTED);
    ASSERT_EQ(qxic_crop(ctx.get(), 3, 3, 5, 5), 0);
    Bytes cropped = pixels(ctx.get());
    ASSERT_EQ(cropped.size(), 4u);
    // (3,3) is even: the 5x5 checkerboard starts with a set bit.
    EXPECT_EQ(cropped, (Bytes{0xAA, 0xAA, 0xAA, 0x80}));
}

TEST(QxicBits, PixelAccessAndRowAppending)
{
    unsigned char bits[4] = {0, 0, 0, 0};
    // 5 x 6 image: pixel (x, y) is bit x + 5y.
    qxic_put_pixel(4, 1, 6, 5, bits);  // bit 9
    qxic_put_pixel(5, 0, 6, 5, bits);  // outside: nothing
    qxic_put_pixel(-1, 0, 6, 5, bits);
    // Writes with x at or past the width, a negative x, or y at or past the height all leave the
    // buffer unchanged.
    qxic_put_pixel(0, 6, 6, 5, bits);
    EXPECT_EQ(bits[1], 0x40);
    EXPECT_EQ(qxic_get_pixel(4, 1, 6, 5, bits), 1);
    EXPECT_EQ(qxic_get_pixel(3, 1, 6, 5, bits), 0);
    EXPECT_EQ(qxic_get_pixel(-1, 1, 6, 5, bits), 0);

    // Rows of 11 bits appended at unaligned positions are OR-ed in bit by bit.
    struct Case {
        int width, rows_before, row_count;
    } cases[] = {{11, 0, 2}, {11, 1, 1}, {11, 3, 2}, {8, 1, 2}, {3, 5, 3}};
    for (const Case& c : cases) {
        // The source holds n bits, padded up to whole bytes. The check below expects only those n
        // bits to be OR-ed in, starting at bit p = width * rows_before, with the source's pad bits
        // left out.
        const int n = c.width * c.row_count;
        Bytes source((n + 7) / 8);
        for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(0xB5 ^ (i * 29));
        Bytes dest(16, 0x00);
        // Bit 7 lies before every target except the one with p = 0, where an OR still keeps it
        // set.
        dest[0] = 0x01;  // a bit before the target stays
        qxic_append_one_bit_image(dest.data(), c.width, c.rows_before, source.data(), c.row_count);
        const int p = c.width * c.rows_before;
        // All 128 destination bits are checked, so any bit written past p + n or before p makes
        // the test fail.
        for (int i = 0; i < 128; ++i) {
            bool expected = (i == 7);
            if (i >= p && i < p + n) expected = expected || (source[(i - p) / 8] & (0x80 >> ((i - p) % 8)));
            EXPECT_EQ(bool(dest[i / 8] & (0x80 >> (i % 8))), expected)
                << c.width << " " << c.rows_before << " bit " << i;
        }
    }
}
