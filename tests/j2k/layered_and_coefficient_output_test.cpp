// Outputs made in other ways than one buffer: a codestream handed out one quality
// layer per call, the decoder's reconstructed components before the colour
// transform and level shift, and region-of-interest masks taken from encoded images
// and files. OpenJPEG decodes the pieces and gives the samples the components must
// reproduce.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "InterfaceTestUtil.h"
#include "j2k/Handle.h"

using namespace fmt_test;

namespace {

// Views the opaque handle as the engine's j2k_handle so the tests can read internal state such as
// the region-of-interest mask; this only holds while every qx_j2k_t* the tests use points at a
// j2k_handle.
const j2k_handle* engine(qx_j2k_t* h) { return reinterpret_cast<const j2k_handle*>(h); }

// Builds a binary Netpbm file: P6 for three channels, P5 otherwise, then "columns rows" and
// maxval, then the samples unchanged. For example 24 rows by 32 grey columns give "P5\n32
// 24\n255\n" followed by 768 bytes. With a maxval above 255 the caller must already supply two
// big-endian bytes per sample.
Bytes pnm(uint64_t rows, uint64_t columns, int channels, const Bytes& interleaved, int maxval = 255)
{
    const std::string head = std::string(channels == 3 ? "P6" : "P5") + "\n" + std::to_string(columns) + " " +
                             std::to_string(rows) + "\n" + std::to_string(maxval) + "\n";
    Bytes f(head.begin(), head.end());
    f.insert(f.end(), interleaved.begin(), interleaved.end());
    return f;
}

// Samples of an 8-bit PGM/PPM that opj_decompress wrote.
Bytes decoded_by_openjpeg(const std::string& in, const std::string& out, const std::string& options = "")
{
    // The extra options go after the output name. A failed run or an unreadable output gives an
    // empty result, so the callers' comparisons fail instead of the test aborting.
    if (run_command("opj_decompress -i '" + in + "' -o '" + out + "' " + options + " >/dev/null").status != 0)
        return {};
    Netpbm n;
    if (!parse_netpbm(read_file(out), &n)) return {};
    return n.pixels;
}

// Encodes a 48 by 64 grey plane in LRCP order so that the quality layer is the outermost loop,
// which lets each tile-part call return exactly one layer.
TEST(LayerPieces, EachCallHandsOutTheNextLayerAndThePiecesDecode)
{
    if (!have_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress missing";
    ScratchDir dir;
    const uint64_t rows = 48, columns = 64;
    const Bytes plane = make_plane(rows, columns, 8, 2);
    Handle h;
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, plane.data(), rows, columns, 1, 8, 0));
    ASSERT_EQ(0, qx_j2k_set_output_type(h, ::QX_J2K_TYPE_J2K));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 3));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_progression_order(h, 0));  // LRCP
    ASSERT_EQ(0, qx_j2k_set_output_j2k_tile_partition_depth(h, 1));
    // Three layer ratios, 30 then 8 then 0, so that each layer adds detail.
    ASSERT_EQ(0, qx_j2k_set_output_j2k_layer_ratio(h, 0, 30));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_layer_ratio(h, 1, 8));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_layer_ratio(h, 2, 0));  // the last layer lossless
    // Starts at a nonzero value so the check below proves the getter really wrote 0 before any
    // piece was taken.
    uint64_t status_word = 9;
    ASSERT_EQ(0, qx_j2k_get_output_j2k_encoder_status(h, &status_word));
    EXPECT_EQ(0u, status_word);
    std::vector<Bytes> pieces;
    // State and status are 1 while more pieces follow and 2 once the last one has been handed out.
    const uint64_t expected_state[] = {1, 1, 2};
    const uint64_t expected_status[] = {1, 1, 2};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        uint8_t* buffer = nullptr;
        uint64_t length = 0, state = 0;
        ASSERT_EQ(0, qx_j2k_get_output_image_j2k_tile_part(h, &buffer, &length, &state));
        EXPECT_EQ(expected_state[k], state);
        ASSERT_TRUE(buffer);
        EXPECT_GT(length, 0u);
        pieces.emplace_back(buffer, buffer + length);
        // Each piece is copied out first, because the buffer belongs to the handle's allocator and
        // must be returned with qx_j2k_free.
        qx_j2k_free(h, buffer);
        ASSERT_EQ(0, qx_j2k_get_output_j2k_encoder_status(h, &status_word));
        EXPECT_EQ(expected_status[k], status_word);
    }
    // After the last piece nothing more comes.
    uint8_t* none = nullptr;
    uint64_t length = 0, state = 0;
    // A call after the last piece still succeeds, keeps reporting 2 and gives no buffer.
    ASSERT_EQ(0, qx_j2k_get_output_image_j2k_tile_part(h, &none, &length, &state));
    EXPECT_EQ(2u, state);
    EXPECT_EQ(nullptr, none);

    // Every layer adds bytes; the first piece holds the main header.
    ASSERT_GE(pieces[0].size(), 2u);
    // 0xFF 0x4F is the SOC marker, so the main header starts the first piece.
    EXPECT_EQ(0xFF, pieces[0][0]);
    EXPECT_EQ(0x4F, pieces[0][1]);
    Bytes whole;
    for (const Bytes& p : pieces) whole.insert(whole.end(), p.begin(), p.end());
    write_file(dir / "whole.j2k", whole);
    // Joined in order, the pieces form one codestream, and its lossless last layer must give back
    // the exact plane.
    EXPECT_EQ(plane, decoded_by_openjpeg(dir / "whole.j2k", dir / "whole.pgm"));
    // The first piece closed with an end marker is the first layer of the whole.
    Bytes first = pieces[0];
    // Appends the EOC marker, 0xFF 0xD9, so the first piece alone reads as a complete codestream.
    first.push_back(0xFF), first.push_back(0xD9);
    write_file(dir / "first.j2k", first);
    // "-l 1" makes opj_decompress decode only the first quality layer of the whole stream, and
    // that is the reference for the lone first piece.
    const Bytes one_layer = decoded_by_openjpeg(dir / "whole.j2k", dir / "l1.pgm", "-l 1");
    ASSERT_EQ(rows * columns, one_layer.size());
    EXPECT_EQ(one_layer, decoded_by_openjpeg(dir / "first.j2k", dir / "first.pgm"));
    // The first layer alone is lossy, so matching it shows that the pieces really were cut at
    // layer boundaries.
    EXPECT_NE(plane, one_layer);

    // The option reset starts a new sequence.
    ASSERT_EQ(0, qx_j2k_output_reset_options(h));
    ASSERT_EQ(0, qx_j2k_get_output_j2k_encoder_status(h, &status_word));
    EXPECT_EQ(0u, status_word);
}

// Without a layer-outermost order the codestream cannot be cut by layer, so the first call returns
// all of it and the second returns no bytes with state 2.
TEST(LayerPieces, CodestreamsNotWrittenByLayerComeWholeFromTheFirstCall)
{
    if (!have_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress missing";
    ScratchDir dir;
    const uint64_t rows = 32, columns = 40;
    const Bytes plane = make_plane(rows, columns, 8, 4);
    Handle h;
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, plane.data(), rows, columns, 1, 8, 0));
    ASSERT_EQ(0, qx_j2k_set_output_type(h, ::QX_J2K_TYPE_J2K));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 2));
    // Two layers in RLCP: not divided by layer.
    ASSERT_EQ(0, qx_j2k_set_output_j2k_layer_ratio(h, 0, 12));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_layer_ratio(h, 1, 0));
    Bytes whole;
    uint64_t state = 0;
    for (int k = 0; k < 2; ++k) {
        uint8_t* buffer = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(0, qx_j2k_get_output_image_j2k_tile_part(h, &buffer, &length, &state));
        if (k == 0) { EXPECT_GT(length, 0u); }
        if (k == 1) { EXPECT_EQ(0u, length); }
        // The second call may hand back a null buffer, so it is only appended and freed when
        // present.
        if (buffer) whole.insert(whole.end(), buffer, buffer + length);
        if (buffer) qx_j2k_free(h, buffer);
    }
    EXPECT_EQ(2u, state);
    write_file(dir / "whole.j2k", whole);
    EXPECT_EQ(plane, decoded_by_openjpeg(dir / "whole.j2k", dir / "whole.pgm"));
    // A bad handle and an output without input.
    Handle empty;
    // A null handle is checked before the arguments, while a valid handle without input reports a
    // bad parameter.
    EXPECT_EQ(::QX_J2K_E_INVALID_HANDLE, qx_j2k_get_output_image_j2k_tile_part(nullptr, nullptr, nullptr, &state));
    EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_output_image_j2k_tile_part(empty, nullptr, nullptr, &state));
}

// One encoding set up with opj_compress, together with what the coefficient output must look like
// for it.
struct CoefficientCase {
    const char* name;
    const char* options;  // opj_compress options
    int channels;
    bool fixed_point;  // internal option 1
    // 147 is read as int32, 146 as float and 145 as int16 fixed point; 145 and 148 take two bytes
    // per element and the others take four.
    uint64_t type;     // expected element format
    // Zero selects an exact integer comparison, and any other value a float bound after clamping.
    double tolerance;  // |coefficient + 128 - sample| allowed (before rounding)
};

// For each case the samples are coded by opj_compress and decoded by opj_decompress as the
// reference; then the engine's internal planes, plus 128, must match that reference.
TEST(Coefficients, ReconstructedComponentsAreTheSamplesBeforeTheLevelShift)
{
    if (!have_tool("opj_compress") || !have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools missing";
    ScratchDir dir;
    const uint64_t rows = 40, columns = 56;
    const CoefficientCase cases[] = {
        {"reversible grey, six tiles", "-t 32,24 -n 3", 1, false, 147, 0},
        {"reversible RGB without colour transform", "-mct 0", 3, false, 147, 0},
        {"irreversible grey, float", "-I -r 4", 1, false, 146, 1.5},
        {"irreversible grey, fixed point", "-I -r 4", 1, true, 145, 2.0},
    };
    for (const CoefficientCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes interleaved(rows * columns * c.channels);
        for (int ch = 0; ch < c.channels; ++ch) {
            const Bytes p = make_plane(rows, columns, 8, 7 + ch);
            // Sample i of channel ch goes to byte i*channels+ch, and each channel gets a different
            // plane.
            for (uint64_t i = 0; i < p.size(); ++i) interleaved[i * c.channels + ch] = p[i];
        }
        const std::string ext = c.channels == 3 ? ".ppm" : ".pgm";
        write_file(dir / ("in" + ext), pnm(rows, columns, c.channels, interleaved));
        ASSERT_EQ(0, run_command("opj_compress -i '" + (dir / ("in" + ext)) + "' -o '" + (dir / "in.j2k") + "' " +
                                 c.options + " >/dev/null")
                         .status);
        const Bytes reference = decoded_by_openjpeg(dir / "in.j2k", dir / ("ref" + ext));
        ASSERT_EQ(interleaved.size(), reference.size());
        const Bytes file = read_file(dir / "in.j2k");
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, file.data(), file.size()));
        if (c.fixed_point) { ASSERT_EQ(0, qx_j2k_set_internal_option(h, 1, 1)); }
        uint8_t* buffer = nullptr;
        uint64_t length = 0, height = 0, width = 0, channels = 0, type = 0;
        uint8_t depth = 0;
        ASSERT_EQ(0,
                  qx_j2k_get_output_image_internal_raw(h, &buffer, &length, &height, &width, &channels, &depth, &type));
        ASSERT_TRUE(buffer);
        EXPECT_EQ(rows, height);
        EXPECT_EQ(columns, width);
        EXPECT_EQ(uint64_t(c.channels), channels);
        EXPECT_EQ(8, depth);
        EXPECT_EQ(c.type, type);
        const uint64_t element = type == 145 || type == 148 ? 2 : 4;
        // For example reversible RGB gives 3*40*56*4 = 26880 bytes.
        ASSERT_EQ(uint64_t(c.channels) * rows * columns * element, length);
        int64_t worst = 0;
        double worst_float = 0;
        for (int ch = 0; ch < c.channels; ++ch)
            for (uint64_t i = 0; i < rows * columns; ++i) {
                // The planes are stored one after another rather than interleaved, so channel ch
                // begins at element ch*rows*columns.
                const uint8_t* at = buffer + (uint64_t(ch) * rows * columns + i) * element;
                const double sample = reference[i * c.channels + ch];
                double value = 0;
                if (type == 147) {
                    int32_t v;
                    std::memcpy(&v, at, 4);
                    value = v;
                } else if (type == 146) {
                    float v;
                    std::memcpy(&v, at, 4);
                    value = v;
                } else {
                    int16_t v;
                    std::memcpy(&v, at, 2);
                    // A stored 1600 gives 50.0, which becomes 178 after the shift.
                    value = v / 32.0;  // 2^(13 - 8)
                }
                // Adds 128 to undo the level shift of 8-bit unsigned samples and clamps to 0..255
                // like the decoded output; for example -130.4 becomes 0.
                const double shifted = std::min(255.0, std::max(0.0, value + 128));
                if (c.tolerance == 0)
                    worst = std::max<int64_t>(worst, std::llabs(int64_t(value) + 128 - int64_t(sample)));
                else
                    worst_float = std::max(worst_float, std::fabs(shifted - sample));
            }
        // Only one of the two measures is used in each case, so the other stays at 0 and both
        // checks can run every time.
        EXPECT_EQ(0, worst);
        EXPECT_LE(worst_float, c.tolerance);
        // A caller buffer one byte short, then one that fits.
        Bytes mine(length - 1);
        uint8_t* p = mine.data();
        uint64_t have = mine.size();
        EXPECT_EQ(::QX_J2K_E_BUFFER_TOO_SMALL,
                  qx_j2k_get_output_image_internal_raw(h, &p, &have, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(length, have);
        mine.resize(length);
        p = mine.data();
        // With enough room the same bytes are written into the caller's buffer.
        ASSERT_EQ(0, qx_j2k_get_output_image_internal_raw(h, &p, &have, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(0, std::memcmp(mine.data(), buffer, length));
        qx_j2k_free(h, buffer);
        // The output type stays the coefficient output: an ordinary output call is refused.
        int status = -1;
        uint8_t* out = nullptr;
        uint64_t n = 0;
        // Once the coefficient output has been taken, the handle's output type stays set to it,
        // and the ordinary output call is refused.
        status = qx_j2k_get_output_image(h, &out, &n);
        EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER, status);
    }
    // A region selection cuts the planes like the samples.
    {
        // in.j2k still holds the last case's file. No fixed-point option is set on this handle, so
        // four bytes per element are expected.
        const Bytes file = read_file(dir / "in.j2k");  // the last case: irreversible grey
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, file.data(), file.size()));
        // The spans 10..30 and 5..25 each give 20, hence the 20 by 20 planes.
        ASSERT_EQ(0, qx_j2k_set_input_j2k_region_level(h, 10, 5, 30, 25));
        uint8_t* buffer = nullptr;
        uint64_t length = 0, height = 0, width = 0;
        ASSERT_EQ(
            0, qx_j2k_get_output_image_internal_raw(h, &buffer, &length, &height, &width, nullptr, nullptr, nullptr));
        EXPECT_EQ(20u, height);
        EXPECT_EQ(20u, width);
        EXPECT_EQ(20u * 20u * 4u, length);
        qx_j2k_free(h, buffer);
    }
    {
        // A DICOM object with JPEG 2000 pixel data: the frame's components.
        const Bytes plane = make_plane(rows, columns, 8, 9);
        Handle w;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(w, plane.data(), rows, columns, 1, 8, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(w, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(w, 1, 3));
        int status = -1;
        const Bytes dcm = output_of(w, ::QX_J2K_TYPE_DICOM_J2K, &status);
        ASSERT_EQ(0, status);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, dcm.data(), dcm.size()));
        uint8_t* buffer = nullptr;
        uint64_t length = 0, type = 0;
        ASSERT_EQ(0,
                  qx_j2k_get_output_image_internal_raw(h, &buffer, &length, nullptr, nullptr, nullptr, nullptr, &type));
        EXPECT_EQ(147u, type);
        ASSERT_EQ(rows * columns * 4, length);
        for (uint64_t i = 0; i < rows * columns; ++i) {
            int32_t v;
            std::memcpy(&v, buffer + 4 * i, 4);
            ASSERT_EQ(int32_t(plane[i]), v + 128) << i;
        }
        qx_j2k_free(h, buffer);
    }
    // Inputs that are not JPEG 2000.
    Handle h;
    uint64_t type = 0;
    // A handle with no input, and then one given raw samples, both lack JPEG 2000 input.
    EXPECT_EQ(::QX_J2K_E_NOT_J2K_INPUT,
              qx_j2k_get_output_image_internal_raw(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &type));
    const Bytes plane = make_plane(8, 8, 8, 1);
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, plane.data(), 8, 8, 1, 8, 0));
    EXPECT_EQ(::QX_J2K_E_NOT_J2K_INPUT,
              qx_j2k_get_output_image_internal_raw(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &type));
}

// The mask the handle holds (one byte per pixel), empty when there is none.
Bytes mask_of(qx_j2k_t* h)
{
    // Copies width*height bytes of the first channel. With no channels or no samples the result is
    // empty, and the refusal checks below rely on that meaning "no mask".
    const j2k_image& m = engine(h)->roi_mask;
    if (!m.channels || !m.channels[0].samples) return {};
    return Bytes(m.channels[0].samples, m.channels[0].samples + m.width * m.height);
}

TEST(RoiMasks, FromEncodedImagesFilesAndRawFiles)
{
    ScratchDir dir;
    const uint64_t rows = 24, columns = 32;
    const Bytes plane = make_plane(rows, columns, 8, 6);
    // The mask image: a block of 255 with a row of 1 (not 0 counts as inside).
    Bytes mask_bytes(rows * columns, 0);
    for (uint64_t r = 4; r < 14; ++r)
        for (uint64_t c = 6; c < 20; ++c) mask_bytes[r * columns + c] = 255;
    for (uint64_t c = 0; c < columns; ++c) mask_bytes[20 * columns + c] = 1;
    Bytes expected(rows * columns);
    for (uint64_t i = 0; i < expected.size(); ++i) expected[i] = mask_bytes[i] != 0;
    const Bytes pgm = pnm(rows, columns, 1, mask_bytes);
    write_file(dir / "mask.pgm", pgm);
    write_file(dir / "mask.raw", mask_bytes);
    // A 16-bit mask whose inside samples have a zero low byte.
    Bytes wide;
    // Inside pixels become 256 and outside pixels 0, so a reading that kept only the low byte
    // would lose every inside pixel. The mask must still come out as expected.
    for (uint8_t v : mask_bytes) wide.push_back(v ? 1 : 0), wide.push_back(0);  // big-endian 256 or 0
    const Bytes pgm16 = pnm(rows, columns, 1, wide, 65535);

    // Each handle gets the same 24 by 32 input, so every mask has the image's size.
    auto fresh = [&](Handle& h) { ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, plane.data(), rows, columns, 1, 8, 0)); };
    {
        Handle h;
        fresh(h);
        ASSERT_EQ(0, qx_j2k_set_output_j2k_roi_from_image(h, pgm.data(), pgm.size()));
        EXPECT_EQ(expected, mask_of(h));
        // The typed call, the file call and the 16-bit image all give the same 0/1 mask.
        ASSERT_EQ(0, qx_j2k_set_output_j2k_roi_from_image_type(h, pgm.data(), pgm.size(), ::QX_J2K_TYPE_PNM));
        EXPECT_EQ(expected, mask_of(h));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_roi_from_file(h, (dir / "mask.pgm").c_str()));
        EXPECT_EQ(expected, mask_of(h));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_roi_from_image(h, pgm16.data(), pgm16.size()));
        EXPECT_EQ(expected, mask_of(h));
        // A raw mask keeps its bytes.
        ASSERT_EQ(0, qx_j2k_set_output_j2k_roi_from_file_raw(h, (dir / "mask.raw").c_str(), rows, columns, 8));
        EXPECT_EQ(mask_bytes, mask_of(h));
    }
    {
        // Coded with the mask from the PGM and with the raw mask of its inside pixels:
        // the same codestream.
        Handle a, b;
        fresh(a);
        fresh(b);
        // A mask made from the PGM and a raw mask of its 0/1 values must give the same codestream.
        ASSERT_EQ(0, qx_j2k_set_output_j2k_roi_from_image(a, pgm.data(), pgm.size()));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_roi_from_image_raw(b, expected.data(), rows, columns, 8));
        int sa = -1, sb = -1;
        const Bytes ca = output_of(a, ::QX_J2K_TYPE_J2K, &sa);
        const Bytes cb = output_of(b, ::QX_J2K_TYPE_J2K, &sb);
        ASSERT_EQ(0, sa);
        ASSERT_EQ(0, sb);
        EXPECT_EQ(cb, ca);
        Handle plain;
        fresh(plain);
        int sp = -1;
        // Without a mask the codestream differs, which shows that the mask really changes the
        // encoding.
        EXPECT_NE(output_of(plain, ::QX_J2K_TYPE_J2K, &sp), ca);
    }
    // Refusals: each leaves no mask.
    write_file(dir / "short.raw", mask_bytes.data(), mask_bytes.size() - 1);
    // One column wider than the input image, with every pixel inside.
    const Bytes other = pnm(rows, columns + 1, 1, Bytes(rows * (columns + 1), 1));
    // Twelve bytes that match no image format.
    const Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Refusal {
        const char* name;
        std::function<int(qx_j2k_t*)> call;
        int status;
    } refusals[] = {
        {"raw file one byte short",
         [&](qx_j2k_t* h) {
             return qx_j2k_set_output_j2k_roi_from_file_raw(h, (dir / "short.raw").c_str(), rows, columns, 8);
         },
         ::QX_J2K_E_INVALID_PARAMETER},
        {"raw file of 4 bits per pixel",
         [&](qx_j2k_t* h) {
             return qx_j2k_set_output_j2k_roi_from_file_raw(h, (dir / "mask.raw").c_str(), rows, columns, 4);
         },
         ::QX_J2K_E_INVALID_PARAMETER},
        {"raw file missing",
         [&](qx_j2k_t* h) {
             return qx_j2k_set_output_j2k_roi_from_file_raw(h, (dir / "none.raw").c_str(), rows, columns, 8);
         },
         ::QX_J2K_E_FILE_OPEN},
        {"raw file without a name",
         [&](qx_j2k_t* h) { return qx_j2k_set_output_j2k_roi_from_file_raw(h, nullptr, rows, columns, 8); },
         ::QX_J2K_E_MISSING_NAME},
        {"image of another size",
         [&](qx_j2k_t* h) { return qx_j2k_set_output_j2k_roi_from_image(h, other.data(), other.size()); },
         ::QX_J2K_E_INVALID_PARAMETER},
        {"bytes of no format",
         [&](qx_j2k_t* h) { return qx_j2k_set_output_j2k_roi_from_image(h, junk.data(), junk.size()); },
         ::QX_J2K_E_UNKNOWN_FORMAT},
        {"format code 0",
         [&](qx_j2k_t* h) { return qx_j2k_set_output_j2k_roi_from_image_type(h, pgm.data(), pgm.size(), 0); },
         ::QX_J2K_E_UNKNOWN_FORMAT},
        {"no bytes", [&](qx_j2k_t* h) { return qx_j2k_set_output_j2k_roi_from_image(h, nullptr, 10); },
         ::QX_J2K_E_NULL_ARGUMENT},
        {"file without a name", [&](qx_j2k_t* h) { return qx_j2k_set_output_j2k_roi_from_file(h, nullptr); },
         ::QX_J2K_E_MISSING_NAME},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        Handle h;
        fresh(h);
        // A shape is added first. Each refused call must still leave mask_of empty.
        ASSERT_EQ(0, qx_j2k_set_output_j2k_roi_add_shape(h, 0, 0, 0, 4, 4));
        EXPECT_EQ(r.status, r.call(h));
        EXPECT_TRUE(mask_of(h).empty());
    }
    EXPECT_EQ(::QX_J2K_E_INVALID_HANDLE, qx_j2k_set_output_j2k_roi_from_image(nullptr, pgm.data(), pgm.size()));
    // Before any input the mask keeps the image's own size.
    Handle h;
    // Without input nothing fixes the size, so the mask takes the image's 24 by 33 size, that is
    // 792 bytes.
    ASSERT_EQ(0, qx_j2k_set_output_j2k_roi_from_image(h, other.data(), other.size()));
    EXPECT_EQ(rows * (columns + 1), mask_of(h).size());
}

}  // namespace
