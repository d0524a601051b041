// Tables an input carries besides its samples: the tile-parts of a codestream
// (against OpenJPEG's codestreams and its own account of the main header) and the
// strip and resolution values of a TIFF directory (against libtiff's tiffdump).

// GCC 12 warns about std::function members inside <regex> that are set before use;
// the warning is given where <functional> is first included, so it is turned off
// for this file before any include.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "InterfaceTestUtil.h"

using namespace fmt_test;

namespace {

Bytes pgm(uint64_t rows, uint64_t columns, const Bytes& plane)
{
    // Writes a binary PGM (P5) header, which gives the width before the height, then 255 so each
    // sample is one byte; the plane is appended unchanged and so must hold rows*columns bytes.
    const std::string head = "P5\n" + std::to_string(columns) + " " + std::to_string(rows) + "\n255\n";
    Bytes f(head.begin(), head.end());
    f.insert(f.end(), plane.begin(), plane.end());
    return f;
}

// Big-endian reads as marker segments store them, with no bounds check, so callers check the
// offset first; bytes FF 90 give 0xFF90.
uint32_t be16(const Bytes& b, uint64_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t be32(const Bytes& b, uint64_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// One codestream for opj_compress to make, and the tile-part count that both the TLM query and the
// image query must report for it.
struct TilePartCase {
    const char* name;
    const char* options;  // opj_compress options
    bool jp2;
    int32_t expected;  // tile-parts the TLM lists
};

TEST(TileParts, PositionsLengthsAndTilesOfOpenJpegCodestreams)
{
    if (!have_tool("opj_compress") || !have_tool("opj_dump")) GTEST_SKIP() << "OpenJPEG tools missing";
    ScratchDir dir;
    // A 50x70 image in 32x32 tiles has ceil(50/32)=2 rows by ceil(70/32)=3 columns, six tiles; -TP
    // R with -n 3 splits each into three resolution tile-parts, 18 in all, while the untiled JP2
    // case with -n 4 has four.
    const uint64_t rows = 50, columns = 70;
    write_file(dir / "in.pgm", pgm(rows, columns, make_plane(rows, columns, 8, 3)));
    const TilePartCase cases[] = {
        {"six tiles, a tile-part per resolution", "-t 32,32 -TP R -n 3 -TLM", false, 18},
        {"six tiles, one tile-part each", "-t 32,32 -TLM", false, 6},
        {"one tile, a tile-part per resolution, in JP2", "-TP R -n 4 -TLM", true, 4},
    };
    for (const TilePartCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / (c.jp2 ? "out.jp2" : "out.j2k");
        ASSERT_EQ(
            0, run_command("opj_compress -i '" + (dir / "in.pgm") + "' -o '" + out + "' " + c.options + " >/dev/null")
                   .status);
        const Bytes file = read_file(out);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, file.data(), file.size()));
        // Starting at -1 makes an unwritten output fail the comparison with the expected count.
        int32_t count = -1, number = -1;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_tilepart_count(h, &count));
        ASSERT_EQ(0, qx_j2k_get_input_image_tilepart_number(h, &number));
        EXPECT_EQ(c.expected, count);
        EXPECT_EQ(c.expected, number);
        // OpenJPEG's end of the main header is where the first tile-part starts.
        const CommandResult dump = run_command("opj_dump -i '" + out + "'");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(dump.out, m, std::regex("Main header end position=([0-9]+)"))) << dump.out;
        const uint64_t header_end = std::stoull(m[1]);
        // The codestream inside the file (after the JP2 boxes).
        uint64_t cs = 0;
        while (cs + 1 < file.size() && !(file[cs] == 0xFF && file[cs + 1] == 0x4F)) ++cs;
        // OpenJPEG counts from the start of the file.
        ASSERT_GE(header_end, cs);
        // The library's positions count from the SOC marker, while opj_dump's count from the file
        // start, so the JP2 boxes before SOC (cs bytes, 0 in a raw .j2k) are taken off.
        uint64_t expected_at = header_end - cs, total = 0;
        for (int32_t i = 0; i < count; ++i) {
            uint64_t position = 0, length = 0;
            int32_t tile = -1;
            ASSERT_EQ(0, qx_j2k_get_input_j2k_tilepart_info(h, i, &position, &length, &tile)) << i;
            EXPECT_EQ(expected_at, position) << i;
            // An SOT segment is FF90, Lsot, the tile index at +4, the 32-bit tile-part length at
            // +6 and two more bytes, twelve in all, so the whole segment must lie inside the file.
            ASSERT_LT(cs + position + 12, file.size());
            EXPECT_EQ(0xFF90u, be16(file, cs + position)) << i;
            EXPECT_EQ(uint32_t(tile), be16(file, cs + position + 4)) << i;
            EXPECT_EQ(length, be32(file, cs + position + 6)) << i;
            uint64_t p2 = 0, l2 = 0;
            int32_t t2 = -1;
            // The image-level query must give the same three values as the TLM query for every
            // index.
            ASSERT_EQ(0, qx_j2k_get_input_image_tilepart_info(h, i, &p2, &l2, &t2));
            EXPECT_EQ(position, p2);
            EXPECT_EQ(length, l2);
            EXPECT_EQ(tile, t2);
            // The SOT length runs from the SOT marker to the end of the tile-part's data, so the
            // next tile-part starts right after it, with no gap.
            expected_at = position + length;
            total += length;
        }
        // The tile-parts fill the codestream up to its end marker.
        uint64_t end = file.size();
        while (end >= 2 && !(file[end - 2] == 0xFF && file[end - 1] == 0xD9)) --end;
        // The scan from the back leaves end just after FF D9, so end-2 is where EOC starts; it
        // equals the header end plus all lengths only if the tile-parts are contiguous and cover
        // the whole codestream.
        EXPECT_EQ(end - 2, header_end + total);
        // Valid indices run from 0 to count-1; count itself and -1 are refused with
        // INVALID_PARAMETER even with null outputs.
        EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER,
                  qx_j2k_get_input_j2k_tilepart_info(h, count, nullptr, nullptr, nullptr));
        EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_input_j2k_tilepart_info(h, -1, nullptr, nullptr, nullptr));
    }
}

TEST(TileParts, WithoutTocDamagedTocReleasedInputAndOtherInputs)
{
    if (!have_tool("opj_compress")) GTEST_SKIP() << "opj_compress missing";
    ScratchDir dir;
    // 40x40 in 16x16 tiles gives 3x3 = 9 tiles and, without -TP, one tile-part each, so the TLM
    // file lists nine entries.
    const uint64_t rows = 40, columns = 40;
    const Bytes plane = make_plane(rows, columns, 8, 5);
    write_file(dir / "in.pgm", pgm(rows, columns, plane));
    ASSERT_EQ(0, run_command("opj_compress -i '" + (dir / "in.pgm") + "' -o '" + (dir / "plain.j2k") +
                             "' -t 16,16 -n 3 >/dev/null")
                     .status);
    ASSERT_EQ(0, run_command("opj_compress -i '" + (dir / "in.pgm") + "' -o '" + (dir / "toc.j2k") +
                             "' -t 16,16 -n 3 -TLM >/dev/null")
                     .status);
    {
        // No TLM: no tile-part is listed, every index is out of range.
        const Bytes file = read_file(dir / "plain.j2k");
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, file.data(), file.size()));
        int32_t count = -1;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_tilepart_count(h, &count));
        EXPECT_EQ(0, count);
        // With a count of 0, index 0 is already out of range.
        EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_input_j2k_tilepart_info(h, 0, nullptr, nullptr, nullptr));
    }
    Bytes file = read_file(dir / "toc.j2k");
    {
        // A codestream cut after its third tile-part while the TLM lists nine.
        Handle whole;
        ASSERT_EQ(0, qx_j2k_set_input_image(whole, file.data(), file.size()));
        uint64_t position = 0, length = 0;
        // The third tile-part's position plus length is where the fourth starts, so the cut keeps
        // the main header and three tile-parts, and EOC is appended to close it; a null output
        // pointer skips a value that is not wanted.
        ASSERT_EQ(0, qx_j2k_get_input_j2k_tilepart_info(whole, 2, &position, &length, nullptr));
        Bytes cut(file.begin(), file.begin() + long(position + length));
        cut.push_back(0xFF), cut.push_back(0xD9);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, cut.data(), cut.size()));
        int32_t count = 0;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_tilepart_count(h, &count));
        // The count comes from the TLM, not from the bytes present, so it stays 9; index 2 lies
        // inside the data, index 3 past its end.
        EXPECT_EQ(9, count);
        EXPECT_EQ(0, qx_j2k_get_input_j2k_tilepart_info(h, 2, nullptr, nullptr, nullptr));
        EXPECT_EQ(::QX_J2K_E_READ_PAST_END, qx_j2k_get_input_j2k_tilepart_info(h, 3, nullptr, nullptr, nullptr));
    }
    {
        // The TLM split into two segments (as a long one is): every segment's entries
        // count, and the tile-parts move by the six bytes the second segment adds.
        uint64_t at = 0;
        while (at + 1 < file.size() && !(file[at] == 0xFF && file[at + 1] == 0x55)) ++at;
        ASSERT_LT(at + 6, file.size());
        // Lmarker is at +2, Ztlm at +4 and Stlm at +5; the entries begin at +6.
        const uint32_t L = be16(file, at + 2), stlm = file[at + 5];
        // Stlm bits 4-5 give the tile-index size (0, 1 or 2 bytes) and bit 6 picks a 2- or 4-byte
        // length; for example Stlm 0x50 gives 1+2+2 = 5 bytes per entry.
        const uint32_t entry = ((stlm >> 4) & 3) + 2 + 2 * ((stlm >> 6) & 1);
        // Lmarker counts itself, Ztlm and Stlm, four bytes, so nine 5-byte entries give L = 49.
        const uint32_t entries = (L - 4) / entry;
        ASSERT_EQ(9u, entries);
        // The first segment keeps entries 0 to 3, the second entries 4 to 8.
        const uint32_t first = 4;
        Bytes split(file.begin(), file.begin() + long(at));
        // Writes a TLM segment with index z and the original Stlm, copying n entries from entry
        // `from` of the original segment's body.
        auto segment = [&](uint8_t z, uint32_t from, uint32_t n) {
            const uint32_t length = 4 + n * entry;
            const uint8_t head[] = {0xFF, 0x55, uint8_t(length >> 8), uint8_t(length), z, uint8_t(stlm)};
            split.insert(split.end(), head, head + 6);
            const auto begin = file.begin() + long(at + 6 + from * entry);
            split.insert(split.end(), begin, begin + long(n * entry));
        };
        segment(0, 0, first);
        segment(1, first, entries - first);
        // Everything after the original segment follows: its marker and the L bytes that Lmarker
        // counts.
        split.insert(split.end(), file.begin() + long(at + 2 + L), file.end());
        Handle whole, h;
        ASSERT_EQ(0, qx_j2k_set_input_image(whole, file.data(), file.size()));
        ASSERT_EQ(0, qx_j2k_set_input_image(h, split.data(), split.size()));
        int32_t count = 0;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_tilepart_count(h, &count));
        EXPECT_EQ(9, count);
        for (int32_t i = 0; i < 9; ++i) {
            uint64_t p0 = 0, p1 = 0, l0 = 0, l1 = 0;
            ASSERT_EQ(0, qx_j2k_get_input_j2k_tilepart_info(whole, i, &p0, &l0, nullptr));
            ASSERT_EQ(0, qx_j2k_get_input_j2k_tilepart_info(h, i, &p1, &l1, nullptr)) << i;
            // The second segment's six-byte head (marker, Lmarker, Ztlm, Stlm) sits before every
            // tile-part, so each position moves by exactly 6 while lengths are unchanged.
            EXPECT_EQ(p0 + 6, p1);
            EXPECT_EQ(l0, l1);
        }
        // OpenJPEG reads the split codestream as the original.
        write_file(dir / "split.j2k", split);
        EXPECT_EQ(0, run_command("opj_decompress -i '" + (dir / "split.j2k") + "' -o '" + (dir / "split.pgm") +
                                 "' >/dev/null")
                         .status);
    }
    {
        // The input released after an output before the table was asked for.
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, file.data(), file.size()));
        ASSERT_EQ(0, qx_j2k_set_internal_option(h, 5, 0));
        int status = -1;
        output_of(h, ::QX_J2K_TYPE_RAW, &status);
        ASSERT_EQ(0, status);
        // After the output has been made, the table is asked for and the input's bytes are gone.
        EXPECT_EQ(::QX_J2K_E_INPUT_RELEASED, qx_j2k_get_input_j2k_tilepart_info(h, 0, nullptr, nullptr, nullptr));
    }
    {
        // Not a JPEG 2000 input, and no input.
        Handle h;
        // With no input at all the two query families differ: the j2k query gives NO_INPUT, the
        // image query NOT_J2K_INPUT.
        EXPECT_EQ(::QX_J2K_E_NO_INPUT, qx_j2k_get_input_j2k_tilepart_info(h, 0, nullptr, nullptr, nullptr));
        EXPECT_EQ(::QX_J2K_E_NOT_J2K_INPUT, qx_j2k_get_input_image_tilepart_info(h, 0, nullptr, nullptr, nullptr));
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, plane.data(), rows, columns, 1, 8, 0));
        int32_t number = -1;
        EXPECT_EQ(::QX_J2K_E_NOT_J2K_INPUT, qx_j2k_get_input_image_tilepart_number(h, &number));
        EXPECT_EQ(::QX_J2K_E_NOT_J2K_INPUT, qx_j2k_get_input_image_tilepart_info(h, 0, nullptr, nullptr, nullptr));
        // A null handle is reported as INVALID_HANDLE.
        EXPECT_EQ(::QX_J2K_E_INVALID_HANDLE, qx_j2k_get_input_j2k_tilepart_info(nullptr, 0, nullptr, nullptr, nullptr));
    }
}

// tiffdump's values of one tag ("StripOffsets (273) LONG (4) 3<8 808 1608>").
std::vector<uint64_t> tiffdump_values(const std::string& dump, int tag)
{
    std::vector<uint64_t> values;
    std::smatch m;
    // The pattern finds "(tag)" and then the first '<' on the same line, capturing up to '>'; a
    // tag tiffdump does not print gives an empty vector.
    if (!std::regex_search(dump, m, std::regex("\\(" + std::to_string(tag) + "\\)[^<\\n]*<([^>]*)>"))) return values;
    const std::string list = m[1];
    // The count printed before '<' is outside the capture, so only the listed values are
    // collected.
    std::regex number("[0-9]+");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), number); it != std::sregex_iterator(); ++it)
        values.push_back(std::stoull(it->str()));
    return values;
}

struct TiffCase {
    const char* name;
    const char* tiffcp;  // options of tiffcp over our single-strip big-endian file; "" keeps it
    int channels;
};

TEST(TiffDirectory, StripsPositionByteOrderAndResolutionAsTiffdumpReadsThem)
{
    if (!have_tool("tiffcp") || !have_tool("tiffdump") || !have_tool("tiffset"))
        GTEST_SKIP() << "libtiff tools missing";
    ScratchDir dir;
    // Thirty rows make ceil(30/7)=5 strips at -r 7, 8 at -r 4, 3 at -r 10 and 1 as written; the
    // test takes the count from tiffdump rather than from these numbers.
    const uint64_t rows = 30, columns = 20;
    const TiffCase cases[] = {
        {"one strip, big-endian, as written", "", 1},
        {"strips of 7 rows, little-endian", "-L -r 7", 1},
        {"strips of 4 rows, big-endian, LZW, RGB", "-B -r 4 -c lzw", 3},
        {"strips of 10 rows, PackBits", "-L -r 10 -c packbits", 1},
    };
    for (const TiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes interleaved;
        // Sample i of channel ch goes to i*channels+ch, pixel-interleaved; the buffer is sized
        // once from the first plane, since all planes are the same size.
        for (int ch = 0; ch < c.channels; ++ch) {
            const Bytes p = make_plane(rows, columns, 8, ch);
            if (interleaved.empty()) interleaved.resize(p.size() * c.channels);
            for (uint64_t i = 0; i < p.size(); ++i) interleaved[i * c.channels + ch] = p[i];
        }
        std::string path = dir / "written.tif";
        {
            Handle w;
            ASSERT_EQ(0, qx_j2k_set_input_image_raw(w, interleaved.data(), rows, columns, uint64_t(c.channels),
                                                    8 * c.channels, 1));
            // Horizontal 150 and vertical 75 are written as the file's resolutions and read back
            // later as rationals.
            ASSERT_EQ(0, qx_j2k_set_output_com_capture_dpi(w, 150, 75));
            int status = -1;
            write_file(path, output_of(w, ::QX_J2K_TYPE_TIFF, &status));
            ASSERT_EQ(0, status);
        }
        // An empty option string keeps the file as written, with no tiffcp copy.
        if (*c.tiffcp) {
            const std::string copy = dir / "copy.tif";
            ASSERT_EQ(0, run_command(std::string("tiffcp ") + c.tiffcp + " '" + path + "' '" + copy + "'").status);
            path = copy;
        }
        // Only the unit is changed (tag 296); the 150 and 75 values stay, so unit 3 and the same
        // quotients are expected.
        ASSERT_EQ(0, run_command("tiffset -s 296 3 '" + path + "'").status);  // per centimetre
        const std::string dump = run_command("tiffdump '" + path + "'").out;
        // Tag 273 lists one offset per strip, so the list's size is the strip count and its first
        // entry the first strip's position.
        const std::vector<uint64_t> offsets = tiffdump_values(dump, 273);
        ASSERT_FALSE(offsets.empty()) << dump;
        const Bytes file = read_file(path);
        {
            // Bytes in memory are decoded at once and not kept: the directory read then
            // answers, without a strip position.
            Handle m;
            ASSERT_EQ(0, qx_j2k_set_input_image(m, file.data(), file.size()));
            uint32_t strips = 0;
            // Starting at 1 shows that the call wrote the 0 the test expects.
            uint64_t position = 1;
            int32_t big = -1;
            ASSERT_EQ(0, qx_j2k_get_input_tif_info(m, &strips, &position, &big));
            EXPECT_EQ(offsets.size(), strips);
            EXPECT_EQ(0u, position);
            // A TIFF starting with "MM" is big-endian and one starting with "II" little-endian, so
            // big must be 1 just for 'M'.
            EXPECT_EQ(file[0] == 'M' ? 1 : 0, big);
        }
        // A file keeps its bytes: the directory is read again from them.
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_file(h, path.c_str()));
        uint32_t strips = 0;
        uint64_t position = 0;
        int32_t big = -1;
        ASSERT_EQ(0, qx_j2k_get_input_tif_info(h, &strips, &position, &big));
        EXPECT_EQ(offsets.size(), strips);
        EXPECT_EQ(offsets[0], position);
        EXPECT_EQ(file[0] == 'M' ? 1 : 0, big);
        uint32_t unit = 0;
        uint64_t xn = 0, xd = 0, yn = 0, yd = 0;
        ASSERT_EQ(0, qx_j2k_get_input_tif_resolution_info(h, &unit, &xn, &xd, &yn, &yd));
        EXPECT_EQ(3u, unit);
        // The resolutions are rationals, and only their integer quotients are compared, so 150/1
        // and 300/2 both pass.
        EXPECT_EQ(150u, xn / xd);
        EXPECT_EQ(75u, yn / yd);
        // A null denominator pointer is refused with NULL_ARGUMENT instead of being skipped.
        EXPECT_EQ(::QX_J2K_E_NULL_ARGUMENT, qx_j2k_get_input_tif_resolution_info(h, &unit, &xn, nullptr, &yn, &yd));
        // Once the input's bytes are released the directory is gone with them; the
        // resolution read before still answers.
        ASSERT_EQ(0, qx_j2k_set_internal_option(h, 5, 0));
        int status = -1;
        output_of(h, ::QX_J2K_TYPE_PNM, &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(::QX_J2K_E_INPUT_RELEASED, qx_j2k_get_input_tif_info(h, &strips, &position, &big));
        // Clearing the values makes them come from this call; the max keeps the division defined
        // if the denominator stays 0.
        xn = xd = 0;
        EXPECT_EQ(0, qx_j2k_get_input_tif_resolution_info(h, &unit, &xn, &xd, &yn, &yd));
        EXPECT_EQ(150u, xn / std::max<uint64_t>(xd, 1));
    }
    // Other inputs.
    Handle h;
    EXPECT_EQ(::QX_J2K_E_NO_INPUT, qx_j2k_get_input_tif_info(h, nullptr, nullptr, nullptr));
    const Bytes plane = make_plane(8, 8, 8, 1);
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, plane.data(), 8, 8, 1, 8, 0));
    int status = -1;
    const Bytes png = output_of(h, ::QX_J2K_TYPE_PNG, &status);
    ASSERT_EQ(0, status);
    // A PNG made from the raw plane is a decoded input but not a TIFF, and both TIFF queries
    // answer NO_INPUT for it, as they do for an empty handle.
    ASSERT_EQ(0, qx_j2k_set_input_image(h, png.data(), png.size()));
    EXPECT_EQ(::QX_J2K_E_NO_INPUT, qx_j2k_get_input_tif_info(h, nullptr, nullptr, nullptr));
    uint32_t unit = 0;
    uint64_t v = 0;
    EXPECT_EQ(::QX_J2K_E_NO_INPUT, qx_j2k_get_input_tif_resolution_info(h, &unit, &v, &v, &v, &v));
}

}  // namespace
