// DICOM objects as the input of the JPEG 2000 library: their samples against
// pydicom's (pillow/OpenJPEG for JPEG 2000, dcmtk's dcmdjpeg for 12-bit JPEG),
// codestreams against the encapsulated fragments, DICOM outputs read back by
// pydicom (raw samples packed as bits among them), and the statuses of objects the
// decoder refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "InterfaceTestUtil.h"

using namespace fmt_test;

namespace {

// pydicom's bundled test objects. have_pydicom checks that this directory exists, so every test
// that reads from it is skipped when it is missing.
const std::string kFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// Command prefix for the helper script in the source tree. Each test appends a subcommand (pixels,
// palette, frames, fragment, encapsulate, retag) and its arguments.
std::string reference()
{
    return std::string("/usr/bin/python3 ") + LUMIVEX_SOURCE_DIR "/tests/j2k/dicom_reference.py";
}

bool have_pydicom()
{
    // `&&` runs `test -d` only after the imports succeed, so status 0 means both the modules and
    // the data directory are present.
    return run_command("/usr/bin/python3 -c 'import pydicom, numpy, PIL' && test -d " + kFiles).status == 0;
}

struct Raw {
    // Stays -1 until qx_j2k_get_output_image_raw has been called.
    int status = -1;
    Bytes bytes;
    uint64_t height = 0, width = 0, channels = 0, bits = 0;
};

// Planar raw samples of the handle's input.
Raw raw_of(qx_j2k_t* h)
{
    Raw r;
    uint8_t* buffer = nullptr;
    uint64_t length = 0;
    // The library allocates `buffer`. The bytes are copied only on status 0 with a non-null
    // buffer, and the buffer is released through the handle on every path.
    r.status = qx_j2k_get_output_image_raw(h, &buffer, &length, &r.height, &r.width, &r.channels, &r.bits, 0);
    if (r.status == 0 && buffer) r.bytes.assign(buffer, buffer + length);
    if (buffer) qx_j2k_free(h, buffer);
    return r;
}

// Largest difference of two planes of samples of `bytes` bytes (signed or not).
long max_difference(const Bytes& a, const Bytes& b, int bytes, bool is_signed)
{
    // Samples are read little-endian. For one-byte samples `is_signed` has no effect, because
    // signed 8-bit channels are not compared as signed here.
    long worst = 0;
    // The loop stops at the end of the shorter buffer, so a size mismatch goes unseen here and
    // callers check sizes themselves.
    for (size_t i = 0; i + bytes <= a.size() && i + bytes <= b.size(); i += bytes) {
        long x = bytes == 1 ? a[i] : a[i] | a[i + 1] << 8;
        long y = bytes == 1 ? b[i] : b[i] | b[i + 1] << 8;
        if (is_signed && bytes == 2) {
            // The 16-bit value is reinterpreted as signed before subtracting. For example, FF FF
            // against 01 00 gives -1 against 1, a difference of 2; unsigned it would be 65534.
            x = static_cast<int16_t>(x);
            y = static_cast<int16_t>(y);
        }
        worst = std::max(worst, std::labs(x - y));
    }
    return worst;
}

struct SampleCase {
    const char* file;
    int32_t frame;  // -1: the first
    int32_t type;   // input type the header reader reports
    uint64_t channels;
    int32_t bits;        // bits of channel 0, negative when signed
    const char* oracle;  // "pydicom", "dcmdjpeg" (decompressed by dcmtk first) or "ycc"
    long tolerance;      // irreversible codings differ by rounding
};

TEST(DicomInput, SamplesOfEveryTransferSyntaxMatchTheReferences)
{
    if (!have_pydicom()) GTEST_SKIP() << "pydicom, numpy or pillow missing";
    const SampleCase cases[] = {
        {"MR_small.dcm", -1, ::QX_J2K_TYPE_DICOM, 1, -16, "pydicom", 0},
        {"CT_small.dcm", -1, ::QX_J2K_TYPE_DICOM, 1, -16, "pydicom", 0},
        {"MR_small_bigendian.dcm", -1, ::QX_J2K_TYPE_DICOM, 1, -16, "pydicom", 0},
        {"MR_small_RLE.dcm", -1, ::QX_J2K_TYPE_DICOM, 1, -16, "pydicom", 0},
        {"SC_rgb_rle_16bit.dcm", -1, ::QX_J2K_TYPE_DICOM, 3, 16, "pydicom", 0},
        {"SC_rgb_rle_2frame.dcm", 1, ::QX_J2K_TYPE_DICOM, 3, 8, "pydicom", 0},
        {"SC_ybr_full_422_uncompressed.dcm", -1, ::QX_J2K_TYPE_DICOM, 3, 8, "ycc", 1},
        {"MR_small_jp2klossless.dcm", -1, ::QX_J2K_TYPE_DICOM_J2K, 1, -16, "pydicom", 0},
        {"JPEG2000.dcm", -1, ::QX_J2K_TYPE_DICOM_J2K, 1, -16, "pydicom", 1},
        {"693_J2KI.dcm", -1, ::QX_J2K_TYPE_DICOM_J2K, 1, -14, "pydicom", 1},
        {"JPEG-lossy.dcm", -1, ::QX_J2K_TYPE_DICOM_JPEG, 1, 12, "dcmdjpeg", 1},
    };
    ScratchDir dir;
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kFiles + c.file;
        std::string source = path;
        // For the dcmdjpeg oracle the reference script reads a copy that dcmtk has already
        // decompressed, while the library below still reads the original JPEG object at `path`.
        // When dcmdjpeg is absent the case is skipped without a failure.
        if (std::string(c.oracle) == "dcmdjpeg") {
            if (!have_tool("dcmdjpeg")) continue;
            source = dir / "plain.dcm";
            ASSERT_EQ(0, run_command("dcmdjpeg '" + path + "' '" + source + "'").status);
        }
        const std::string expect_path = dir / "expect.raw";
        const CommandResult ref =
            run_command(reference() + " pixels '" + source + "' " + std::to_string(c.frame) + " '" + expect_path + "'" +
                        (std::string(c.oracle) == "ycc" ? " ycc" : ""));
        ASSERT_EQ(0, ref.status) << ref.out;
        const Bytes expect = read_file(expect_path);

        Handle h;
        // A fresh Handle per case means no frame choice or other state carries over from the
        // previous file.
        ASSERT_EQ(0, qx_j2k_set_input_image_file(h, path.c_str()));
        int32_t type = 0;
        ASSERT_EQ(0, qx_j2k_get_input_type(h, &type));
        EXPECT_EQ(c.type, type);
        uint64_t channels = 0;
        ASSERT_EQ(0, qx_j2k_get_input_image_info(h, nullptr, nullptr, nullptr, &channels));
        EXPECT_EQ(c.channels, channels);
        int32_t bits = 0;
        ASSERT_EQ(0, qx_j2k_get_input_channel_bpp(h, 0, &bits));
        EXPECT_EQ(c.bits, bits);
        // The frame is chosen after the header queries and before any output. A frame of -1 leaves
        // the handle's default, which the SampleCase comment gives as the first frame.
        if (c.frame >= 0) { ASSERT_EQ(0, qx_j2k_set_input_dcm_frame_index(h, c.frame)); }
        const Raw raw = raw_of(h);
        ASSERT_EQ(0, raw.status);
        EXPECT_EQ(c.channels, raw.channels);
        // The sample width follows the magnitude of the stored bits. For example, -16 and -14 give
        // 2 bytes, 12 gives 2 bytes, and 8 gives 1 byte.
        const int bytes = std::abs(c.bits) > 8 ? 2 : 1;
        // Sizes are asserted first because max_difference only walks the common prefix of the two
        // buffers, so a short output would otherwise pass.
        ASSERT_EQ(expect.size(), raw.bytes.size());
        EXPECT_LE(max_difference(raw.bytes, expect, bytes, c.bits < 0), c.tolerance);
        // A second output decodes the object again to the same samples.
        const Raw again = raw_of(h);
        ASSERT_EQ(0, again.status);
        EXPECT_EQ(raw.bytes, again.bytes);
    }
}

TEST(DicomInput, PaletteColourExpandsThroughTheTablesFromTheFirstMappedIndex)
{
    if (!have_pydicom()) GTEST_SKIP() << "pydicom, numpy or pillow missing";
    ScratchDir dir;
    // Full table from index 0, and a short table whose first entry serves index 20
    // (indexes outside it take the nearest end entry).
    for (const char* shape : {"0 256", "20 200"}) {
        // SCOPED_TRACE labels any failure with the table shape in use, "0 256" or "20 200".
        SCOPED_TRACE(shape);
        const std::string object = dir / "palette.dcm", expect_path = dir / "rgb.raw";
        // The script writes the palette object and the RGB samples pydicom expands from it.
        // `shape` is passed as the script's last two arguments.
        const CommandResult made =
            run_command(reference() + " palette '" + object + "' '" + expect_path + "' " + shape);
        ASSERT_EQ(0, made.status) << made.out;
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_file(h, object.c_str()));
        uint64_t channels = 0;
        ASSERT_EQ(0, qx_j2k_get_input_image_info(h, nullptr, nullptr, nullptr, &channels));
        EXPECT_EQ(3u, channels);
        const Raw raw = raw_of(h);
        ASSERT_EQ(0, raw.status);
        EXPECT_EQ(3u, raw.channels);
        // The raw output reports 24 bits for the three expanded channels. The bytes must match
        // pydicom's expansion exactly, with no tolerance.
        EXPECT_EQ(24u, raw.bits);
        EXPECT_EQ(read_file(expect_path), raw.bytes);
    }
}

TEST(DicomInput, DicomOutputCarriesEveryFrameAndTheDataSet)
{
    if (!have_pydicom()) GTEST_SKIP() << "pydicom, numpy or pillow missing";
    ScratchDir dir;
    const std::string path = kFiles + "SC_rgb_rle_2frame.dcm";
    Handle h;
    ASSERT_EQ(0, qx_j2k_set_input_image_file(h, path.c_str()));
    int status = -1;
    // output_of writes the whole input through the library as a DICOM object and stores the
    // library's status in `status`.
    const Bytes object = output_of(h, ::QX_J2K_TYPE_DICOM, &status);
    ASSERT_EQ(0, status);
    const std::string out = dir / "out.dcm";
    write_file(out, object);
    const CommandResult frames = run_command(reference() + " frames '" + out + "'");
    ASSERT_EQ(0, frames.status) << frames.out;
    // find returning 0 means the script's report starts with the frame count, the array shape and
    // the photometric interpretation.
    EXPECT_EQ(0u, frames.out.find("2 (2, 100, 100, 3) RGB")) << frames.out;
    for (int f = 0; f < 2; ++f) {
        const std::string a = dir / "a.raw", b = dir / "b.raw";
        // Both the source object and the library's output are decoded by the same reference
        // script. The frames must then be byte-identical, independent of the library's own
        // decoder.
        ASSERT_EQ(0, run_command(reference() + " pixels '" + path + "' " + std::to_string(f) + " '" + a + "'").status);
        ASSERT_EQ(0, run_command(reference() + " pixels '" + out + "' " + std::to_string(f) + " '" + b + "'").status);
        EXPECT_EQ(read_file(a), read_file(b)) << "frame " << f;
    }
    if (have_tool("dcmdump")) {
        // `+P` limits dcmdump to the two named elements, so equal text means those data set
        // elements were carried into the output unchanged.
        const CommandResult dump = run_command("dcmdump +P PatientName +P StudyInstanceUID '" + out + "'");
        const CommandResult original = run_command("dcmdump +P PatientName +P StudyInstanceUID '" + path + "'");
        EXPECT_EQ(original.out, dump.out);
    }

    // One chosen frame of three JPEG 2000 frames: a DICOM output of frame 2 alone.
    if (!have_tool("opj_compress")) return;
    std::string streams;
    for (int f = 0; f < 3; ++f) {
        // Seeds 3, 4 and 5 give each frame its own content, so the frame-selection checks below
        // can tell frames apart.
        const Bytes plane = make_plane(20, 28, 8, f + 3);
        // A binary PGM header gives width before height: 28 columns by 20 rows, with a maximum of
        // 255 to match the 8-bit plane.
        std::string pgm = "P5\n28 20\n255\n";
        pgm.append(plane.begin(), plane.end());
        const std::string src = dir / ("f" + std::to_string(f) + ".pgm");
        const std::string cs = dir / ("f" + std::to_string(f) + ".j2k");
        write_file(src, reinterpret_cast<const uint8_t*>(pgm.data()), pgm.size());
        ASSERT_EQ(0, run_command("opj_compress -n 3 -i '" + src + "' -o '" + cs + "'").status);
        streams += " '" + cs + "'";
    }
    const std::string three = dir / "three.dcm";
    // `streams` holds the three quoted codestream paths, one fragment per frame.
    ASSERT_EQ(0, run_command(reference() + " encapsulate '" + three + "' CT 8 0" + streams).status);
    Handle k;
    ASSERT_EQ(0, qx_j2k_set_input_image_file(k, three.c_str()));
    const Raw all = raw_of(k);
    ASSERT_EQ(0, all.status);
    // Without a frame index the raw output is the first frame, seed 3.
    EXPECT_EQ(make_plane(20, 28, 8, 3), all.bytes);  // the first frame
    // Index 2 selects the third frame, whose plane was made with seed 5.
    ASSERT_EQ(0, qx_j2k_set_input_dcm_frame_index(k, 2));
    const Raw last = raw_of(k);
    ASSERT_EQ(0, last.status);
    EXPECT_EQ(make_plane(20, 28, 8, 5), last.bytes);
    // Loading the file again on the same handle must give an output of all three frames, as the
    // frame-count check below requires.
    ASSERT_EQ(0, qx_j2k_set_input_image_file(k, three.c_str()));
    const Bytes every = output_of(k, ::QX_J2K_TYPE_DICOM, &status);
    ASSERT_EQ(0, status);
    write_file(out, every);
    const CommandResult shape = run_command(reference() + " frames '" + out + "'");
    // A grey object has no channel axis, so the shape has three numbers.
    EXPECT_EQ(0u, shape.out.find("3 (3, 20, 28)")) << shape.out;
    for (int f = 0; f < 3; ++f) {
        const std::string b = dir / "b.raw";
        ASSERT_EQ(0, run_command(reference() + " pixels '" + out + "' " + std::to_string(f) + " '" + b + "'").status);
        EXPECT_EQ(make_plane(20, 28, 8, f + 3), read_file(b)) << "frame " << f;
    }
}

TEST(DicomInput, JpegTwoThousandFrameToCodestream)
{
    if (!have_pydicom() || !have_tool("opj_decompress")) GTEST_SKIP() << "pydicom or OpenJPEG missing";
    ScratchDir dir;
    // CT: the default ratio 10 changes nothing, the fragment passes unchanged.
    {
        const std::string path = kFiles + "693_J2KI.dcm";
        ASSERT_EQ(0, run_command(reference() + " fragment '" + path + "' 0 '" + (dir / "frag.j2k") + "'").status);
        Bytes fragment = read_file(dir / "frag.j2k");
        // Bytes after the FF D9 end-of-codestream marker are trimmed. An example is the pad byte
        // DICOM adds to make an odd fragment even in length. The library's codestream is expected
        // to end at the marker.
        while (fragment.size() > 2 && !(fragment[fragment.size() - 2] == 0xFF && fragment.back() == 0xD9))
            fragment.pop_back();
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_file(h, path.c_str()));
        int status = -1;
        // The output must equal the fragment byte for byte, which shows the codestream was passed
        // through and not re-encoded.
        EXPECT_EQ(fragment, output_of(h, ::QX_J2K_TYPE_J2K, &status));
        EXPECT_EQ(0, status);
    }
    // MR (ratio 15) and a reduced resolution: rewritten in the codestream domain,
    // decoding as OpenJPEG decodes the fragment at that reduction.
    {
        const std::string path = kFiles + "MR_small_jp2klossless.dcm";
        ASSERT_EQ(0, run_command(reference() + " fragment '" + path + "' 0 '" + (dir / "frag.j2k") + "'").status);
        // OpenJPEG decodes the reference fragment with one resolution level discarded (`-r 1`).
        ASSERT_EQ(0, run_command("opj_decompress -i '" + (dir / "frag.j2k") + "' -o '" + (dir / "ref.pgx") +
                                 "' -r 1 >/dev/null")
                         .status);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_file(h, path.c_str()));
        // The library's own resolution setting must yield a codestream that OpenJPEG, decoding it
        // in full, turns into the same samples as the reduced reference decode.
        ASSERT_EQ(0, qx_j2k_set_input_j2k_resolution_level(h, 2, 0));
        int status = -1;
        const Bytes cs = output_of(h, ::QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
        write_file(dir / "ours.j2k", cs);
        ASSERT_EQ(
            0, run_command("opj_decompress -i '" + (dir / "ours.j2k") + "' -o '" + (dir / "ours.pgx") + "' >/dev/null")
                   .status);
        // opj_decompress may write a PGX per component with a `_0` suffix. Each side takes the
        // suffixed file when it reads non-empty and otherwise the plain name.
        EXPECT_EQ(read_file(dir / "ref_0.pgx").size() ? read_file(dir / "ref_0.pgx") : read_file(dir / "ref.pgx"),
                  read_file(dir / "ours_0.pgx").size() ? read_file(dir / "ours_0.pgx") : read_file(dir / "ours.pgx"));
    }
}

TEST(DicomInput, ModalityGivesTheDefaultRatioOfAJpegTwoThousandOutput)
{
    if (!have_pydicom()) GTEST_SKIP() << "pydicom missing";
    struct {
        const char* file;
        double ratio;
    } cases[] = {{"CT_small.dcm", 10}, {"MR_small.dcm", 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_file(h, (kFiles + c.file).c_str()));
        uint64_t width = 0, height = 0;
        ASSERT_EQ(0, qx_j2k_get_input_image_info(h, &width, &height, nullptr, nullptr));
        int status = -1;
        const Bytes cs = output_of(h, ::QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
        // The 16-bit raw size is width × height × 2. For a 128×128 image with ratio 10, that gives
        // 32768 bytes and a codestream size that must lie between about 2621 and 3342 bytes.
        const double raw = double(width * height * 2);
        EXPECT_LE(double(cs.size()), raw / c.ratio * 1.02);
        EXPECT_GE(double(cs.size()), raw / c.ratio * 0.8);
    }
}

TEST(DicomInput, RefusedObjectsGiveTheirStatuses)
{
    if (!have_pydicom()) GTEST_SKIP() << "pydicom missing";
    ScratchDir dir;
    const std::string mr = kFiles + "MR_small.dcm";
    // norows.dcm is the object the case table expects the load to refuse with status 202.
    ASSERT_EQ(0, run_command(reference() + " retag '" + mr + "' '" + (dir / "norows.dcm") + "' Rows=-").status);
    // Native pixel data under a compressed (run-length) transfer syntax: the UIDs
    // have the same padded length, so the object stays well formed.
    Bytes relabelled = read_file(mr);
    // The explicit little-endian UID is 19 characters padded with a NUL to an even 20. Searching
    // with the NUL matches only that exact UID, never a prefix of a longer one. Overwriting 19
    // bytes with the equally long RLE UID keeps the pad and every element length.
    const std::string native = std::string("1.2.840.10008.1.2.1") + '\0', rle = "1.2.840.10008.1.2.5";
    auto at = std::search(relabelled.begin(), relabelled.end(), native.begin(), native.end());
    ASSERT_NE(relabelled.end(), at);
    // Only the first match is overwritten.
    std::copy(rle.begin(), rle.end(), at);
    write_file(dir / "native_as_rle.dcm", relabelled);
    ASSERT_EQ(0, run_command(reference() + " retag '" + mr + "' '" + (dir / "mono1.dcm") +
                             "' PhotometricInterpretation=MONOCHROME1")
                     .status);
    const Bytes whole = read_file(mr);
    // Dropping the last 4000 bytes leaves the header readable, so the load still succeeds. The
    // short pixel data then surfaces only at output, as status 207.
    write_file(dir / "cut.dcm", Bytes(whole.begin(), whole.begin() + long(whole.size() - 4000)));

    struct {
        std::string path;
        int32_t frame;
        int load;    // status of the load
        int output;  // status of the raw output
    } cases[] = {
        {kFiles + "MR_small_jpeg_ls_lossless.dcm", -1, 0, 201},  // JPEG-LS is not decoded
        {kFiles + "SC_rgb_rle_2frame.dcm", 2, 0, 203},           // frame index beyond the frames
        {dir / "norows.dcm", -1, 202, -1},
        {dir / "native_as_rle.dcm", -1, 0, 202},  // compressed syntax without fragments
        {dir / "cut.dcm", -1, 0, 207},            // pixel data shorter than the frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Handle h;
        EXPECT_EQ(c.load, qx_j2k_set_input_image_file(h, c.path.c_str()));
        // Objects refused at load have no output to check.
        if (c.load != 0) continue;
        // The frame setter's status is not checked. For index 2 of a two-frame object the refusal
        // is expected from the raw output, as 203.
        if (c.frame >= 0) qx_j2k_set_input_dcm_frame_index(h, c.frame);
        EXPECT_EQ(c.output, raw_of(h).status);
    }

    // MONOCHROME1 samples are inverted for a picture output and kept for DICOM.
    Handle a, b;
    ASSERT_EQ(0, qx_j2k_set_input_image_file(a, mr.c_str()));
    ASSERT_EQ(0, qx_j2k_set_input_image_file(b, (dir / "mono1.dcm").c_str()));
    const Raw plain = raw_of(a), inverted = raw_of(b);
    ASSERT_EQ(0, inverted.status);
    ASSERT_EQ(plain.bytes.size(), inverted.bytes.size());
    // Each signed 16-bit sample of the MONOCHROME1 copy must be the exact negation of the
    // original, for example 100 becoming -100.
    for (size_t i = 0; i + 1 < plain.bytes.size(); i += 2) {
        const int16_t x = int16_t(plain.bytes[i] | plain.bytes[i + 1] << 8);
        const int16_t y = int16_t(inverted.bytes[i] | inverted.bytes[i + 1] << 8);
        ASSERT_EQ(-x, y) << "sample " << i / 2;
    }
}

// Raw samples packed as a bit string (1, 4 or 12 bits a sample) go out uncompressed
// in whole bytes, Bits Allocated 8 or 16, and read back by pydicom as they went in
// (Bits Allocated 1 would mean bits packed across the frame, and 12 kept the low
// byte of every sample).
TEST(DicomInput, PackedRawSamplesGoOutToDicomInWholeBytes)
{
    if (!have_pydicom()) GTEST_SKIP() << "pydicom, numpy or pillow missing";
    ScratchDir dir;
    // The image is 7 × 13 = 91 samples. That packs to 12 bytes at 1 bit, 46 bytes at 4 bits and
    // 137 bytes at 12 bits, each rounded up to whole bytes.
    const uint64_t rows = 7, columns = 13, n = rows * columns;
    for (int bits : {1, 4, 12}) {
        SCOPED_TRACE(bits);
        std::vector<uint32_t> samples(n);
        Bytes packed((n * uint64_t(bits) + 7) / 8, 0);
        for (uint64_t i = 0; i < n; ++i) {
            // The mask keeps only the low `bits` bits, for example 0xF at 4 bits, so each value
            // fits the packed width.
            samples[i] = uint32_t(i * 2654435761u >> 7) & ((1u << bits) - 1);
            for (int b = 0; b < bits; ++b) {  // most significant bit first
                const uint64_t at = i * uint64_t(bits) + uint64_t(b);
                // Bit b of sample i sits at bit index i·bits + b, counted from each byte's most
                // significant bit. For example, at 12 bits, i = 1 and b = 0 gives bit 12: byte 1,
                // mask 0x08.
                if (samples[i] >> (bits - 1 - b) & 1) packed[at / 8] |= uint8_t(0x80 >> (at % 8));
            }
        }
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw_ex(h, packed.data(), rows, columns, 1, bits, bits, 1));
        uint8_t* out = nullptr;
        uint64_t length = 0;
        // The returned buffer belongs to the library. It is written out and then released with
        // qx_j2k_free.
        ASSERT_EQ(0, qx_j2k_get_output_image_type(h, ::QX_J2K_TYPE_DICOM, &out, &length));
        write_file(dir / "packed.dcm", out, length);
        qx_j2k_free(h, out);
        // Widths of 1 and 4 bits go out in one byte per sample; 12 bits go out in two.
        const int bytes = bits > 8 ? 2 : 1;
        const CommandResult elements = run_command(
            "/usr/bin/python3 -c 'import pydicom, sys; d = pydicom.dcmread(sys.argv[1]); print(d.BitsAllocated, "
            "d.BitsStored)' '" +
            (dir / "packed.dcm") + "'");
        // pydicom must report Bits Allocated / Bits Stored as "8 1", "8 4" or "16 12".
        EXPECT_EQ(std::to_string(8 * bytes) + " " + std::to_string(bits) + "\n", elements.out);
        ASSERT_EQ(0,
                  run_command(reference() + " pixels '" + (dir / "packed.dcm") + "' -1 '" + (dir / "pixels.raw") + "'")
                      .status);
        const Bytes back = read_file(dir / "pixels.raw");
        ASSERT_EQ(n * uint64_t(bytes), back.size());
        for (uint64_t i = 0; i < n; ++i) {
            // Two-byte samples are read little-endian.
            const uint32_t v = bytes == 1 ? back[i] : uint32_t(back[2 * i] | back[2 * i + 1] << 8);
            ASSERT_EQ(samples[i], v) << "sample " << i;
        }
    }
}

}  // namespace
