// Inputs read from their mapped files tile by tile while they are coded (raw
// files of whole-byte samples and bitmaps): the lossless codestreams decode in
// OpenJPEG to the samples of the files, and the decoded image never held them.
#include <gtest/gtest.h>

#include <string>

#include "FormatTestUtil.h"
#include "j2k/Handle.h"
#include "qx_j2k.h"

using namespace fmt_test;

namespace {

// Owns one library handle for a single case: creation must report status 0, the destructor
// destroys it, and the conversion operator lets the object be passed straight to the qx_j2k_*
// calls.
struct Handle {
    qx_j2k_t* h = nullptr;
    Handle() { EXPECT_EQ(0, qx_j2k_create(&h)); }
    ~Handle() { qx_j2k_destroy(h); }
    operator qx_j2k_t*() const { return h; }
    // Casts the public handle to the engine's j2k_handle so the test can inspect the decoded image
    // the encoder left behind.
    const j2k_handle* engine() const { return reinterpret_cast<const j2k_handle*>(h); }
};

// planar stores all samples of one channel before the next, interleaved stores every channel of a
// sample together, and bitmap is a BMP that the library itself writes.
enum class Layout { planar, interleaved, bitmap };

// A case compares stored with bits, for example 12 significant bits stored in 16, or packed to
// exactly 12.
struct TileCase {
    const char* name;
    Layout layout;
    int channels;
    int bits;       // significant bits of a sample
    int stored;     // bits a stored sample takes in the file
    bool big;       // 16-bit samples most significant byte first
    uint64_t tile;  // tile side, 0: one tile
    // This is checked against whether channel 0 of the decoded image is left without samples after
    // coding.
    bool by_tiles;  // expected: read from the file tile by tile
};

TEST(FileTiles, RawFilesAndBitmapsCodeTileByTileFromTheirFiles)
{
    if (!have_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress missing";
    // With tiles of 16, 51 columns give three full tiles and an edge tile 3 wide, and 37 rows give
    // an edge tile 5 high; with tiles of 20, the edges are 11 columns and 17 rows.
    const uint64_t rows = 37, columns = 51;
    const TileCase cases[] = {
        {"planar 8-bit grey, tiles of 16", Layout::planar, 1, 8, 8, false, 16, true},
        {"planar 12-bit in 16, big-endian, three channels", Layout::planar, 3, 12, 16, true, 16, true},
        {"interleaved 8-bit RGB, one tile", Layout::interleaved, 3, 8, 8, false, 0, true},
        {"interleaved 16-bit pairs, little-endian, tiles of 20", Layout::interleaved, 2, 16, 16, false, 20, true},
        {"bitmap RGB, tiles of 16", Layout::bitmap, 3, 8, 8, false, 16, true},
        {"bitmap grey, tiles of 32", Layout::bitmap, 1, 8, 8, false, 32, true},
        // Bit-packed 12-bit samples are decoded whole first (no whole-byte rectangle).
        {"planar 12-bit packed", Layout::planar, 1, 12, 12, true, 16, false},
    };
    ScratchDir dir;
    for (const TileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> planes;
        for (int ch = 0; ch < c.channels; ++ch) planes.push_back(make_plane(rows, columns, c.bits, ch + 1));
        // make_plane yields two bytes per sample above 8 bits; sample() rebuilds such a value low
        // byte first.
        const int B = c.bits > 8 ? 2 : 1;
        auto sample = [&](int ch, uint64_t i) -> uint32_t {
            return B == 1 ? planes[ch][i] : uint32_t(planes[ch][2 * i] | planes[ch][2 * i + 1] << 8);
        };
        // The file.
        Bytes file;
        const std::string path = dir / "input";
        // The bitmap comes from a second handle that codes an 8-bit interleaved buffer as BMP; its
        // bytes are copied out before they are freed through that same handle.
        if (c.layout == Layout::bitmap) {
            Bytes interleaved;
            for (uint64_t i = 0; i < rows * columns; ++i)
                for (int ch = 0; ch < c.channels; ++ch) interleaved.push_back(uint8_t(sample(ch, i)));
            Handle w;
            ASSERT_EQ(0, qx_j2k_set_input_image_raw(w, interleaved.data(), rows, columns, uint64_t(c.channels),
                                                    8 * c.channels, 1));
            uint8_t* bmp = nullptr;
            uint64_t n = 0;
            ASSERT_EQ(0, qx_j2k_get_output_image_type(w, ::QX_J2K_TYPE_BMP, &bmp, &n));
            file.assign(bmp, bmp + n);
            qx_j2k_free(w, bmp);
        } else if (c.stored == 12) {
            uint64_t buffer = 0;
            int held = 0;
            for (uint64_t i = 0; i < rows * columns; ++i) {
                buffer = buffer << 12 | sample(0, i);
                held += 12;
                while (held >= 8) file.push_back(uint8_t(buffer >> (held -= 8)));
            }
            if (held) file.push_back(uint8_t(buffer << (8 - held)));
        } else {
            // Writes one sample as one byte, or as two bytes in the order the case's big flag asks
            // for.
            auto put = [&](uint32_t v) {
                if (B == 1)
                    file.push_back(uint8_t(v));
                else if (c.big)
                    file.push_back(uint8_t(v >> 8)), file.push_back(uint8_t(v));
                else
                    file.push_back(uint8_t(v)), file.push_back(uint8_t(v >> 8));
            };
            // Planar writes each whole channel in turn, while interleaved writes all channels of
            // each sample.
            if (c.layout == Layout::planar) {
                for (int ch = 0; ch < c.channels; ++ch)
                    for (uint64_t i = 0; i < rows * columns; ++i) put(sample(ch, i));
            } else {
                for (uint64_t i = 0; i < rows * columns; ++i)
                    for (int ch = 0; ch < c.channels; ++ch) put(sample(ch, i));
            }
        }
        write_file(path, file);

        Handle h;
        if (c.layout == Layout::bitmap) {
            // A bitmap is opened by path alone; raw files are described by geometry, with bits per
            // pixel given both as stored and as significant (channels times each), and a last
            // argument of 1 for interleaved and 0 for planar.
            ASSERT_EQ(0, qx_j2k_set_input_image_file(h, path.c_str()));
        } else {
            ASSERT_EQ(0, qx_j2k_set_input_image_file_raw_ex(h, path.c_str(), rows, columns, uint64_t(c.channels),
                                                            c.stored * c.channels, c.bits * c.channels,
                                                            c.layout == Layout::interleaved ? 1 : 0));
            // The packed 12-bit case also sets big, so it goes through this call as well.
            if (c.big) { ASSERT_EQ(0, qx_j2k_set_input_raw_endianness(h, 2)); }
        }
        // The codestream has to be lossless, because every decoded sample is compared exactly
        // below.
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 1));  // edge tiles are 3 columns wide
        if (c.tile) { ASSERT_EQ(0, qx_j2k_set_output_j2k_tile_size(h, c.tile, c.tile)); }
        uint8_t* cs = nullptr;
        uint64_t n = 0;
        ASSERT_EQ(0, qx_j2k_get_output_image_type(h, ::QX_J2K_TYPE_J2K, &cs, &n));
        write_file(dir / "out.j2k", cs, size_t(n));
        qx_j2k_free(h, cs);
        // The encoder keeps a decoded image whose channels carry geometry; a null sample pointer
        // in channel 0 shows that the samples were read from the file tile by tile, and the packed
        // case expects them decoded whole.
        const j2k_image& decoded = h.engine()->decoded;
        ASSERT_TRUE(decoded.channels);
        EXPECT_EQ(c.by_tiles, decoded.channels[0].samples == nullptr);

        // opj_decompress writes out_<n>.pgx for each component; when that file reads empty, the
        // code falls back to out.pgx.
        ASSERT_EQ(0,
                  run_command("opj_decompress -i '" + (dir / "out.j2k") + "' -o '" + (dir / "out.pgx") + "' >/dev/null")
                      .status);
        for (int ch = 0; ch < c.channels; ++ch) {
            int depth = 0;
            std::string pgx = dir / ("out_" + std::to_string(ch) + ".pgx");
            if (read_file(pgx).empty()) pgx = dir / "out.pgx";
            const std::vector<int32_t> got = read_pgx_values(read_file(pgx), &depth);
            // The depth must be the significant bits, not the stored width: 12 for the 12-in-16
            // case.
            EXPECT_EQ(c.bits, depth);
            ASSERT_EQ(rows * columns, got.size());
            for (uint64_t i = 0; i < rows * columns; ++i)
                ASSERT_EQ(sample(ch, i), uint32_t(got[i])) << "channel " << ch << " sample " << i;
        }
    }
}

// tiffcp rewrites the TIFF that the library wrote with the strip, tile, byte-order, compression
// and planar options listed here.
struct TiffTileCase {
    const char* name;
    const char* tiffcp;  // options of tiffcp over our single-strip big-endian file
    int channels;
    uint64_t tile;  // coding tile side, 0: one tile
};

TEST(FileTiles, TiffStripsAndTilesCodeFromTheirFiles)
{
    if (!have_tool("opj_decompress") || !have_tool("tiffcp")) GTEST_SKIP() << "opj_decompress or tiffcp missing";
    // With 45 rows, strips of 3 give 15 strips, and TIFF tiles of 16 lie across coding tiles of
    // 24, so the file and coding grids do not line up.
    const uint64_t rows = 45, columns = 38;
    const TiffTileCase cases[] = {
        {"grey, strips of 3 rows, tiles of 16", "-r 3", 1, 16},
        {"grey, little-endian strips of 8 rows, PackBits, one tile", "-L -r 8 -c packbits", 1, 0},
        {"RGB, strips of 5 rows, LZW, tiles of 20", "-r 5 -c lzw", 3, 20},
        {"RGB planes, strips of 4 rows, tiles of 16", "-p separate -r 4", 3, 16},
        {"grey, TIFF tiles of 16 x 16, coding tiles of 24", "-t -w 16 -l 16", 1, 24},
    };
    ScratchDir dir;
    for (const TiffTileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> planes;
        // Interleaved index i * channels + ch: the library writes the TIFF from this buffer, and
        // it is also the expected result of the raw output at the end.
        Bytes interleaved(rows * columns * c.channels);
        for (int ch = 0; ch < c.channels; ++ch) {
            planes.push_back(make_plane(rows, columns, 8, ch + 2));
            for (uint64_t i = 0; i < rows * columns; ++i) interleaved[i * c.channels + ch] = planes[ch][i];
        }
        {
            Handle w;
            ASSERT_EQ(0, qx_j2k_set_input_image_raw(w, interleaved.data(), rows, columns, uint64_t(c.channels),
                                                    8 * c.channels, 1));
            uint8_t* tif = nullptr;
            uint64_t n = 0;
            ASSERT_EQ(0, qx_j2k_get_output_image_type(w, ::QX_J2K_TYPE_TIFF, &tif, &n));
            write_file(dir / "written.tif", tif, size_t(n));
            qx_j2k_free(w, tif);
        }
        const std::string path = dir / "input.tif";
        ASSERT_EQ(
            0,
            run_command(std::string("tiffcp ") + c.tiffcp + " '" + (dir / "written.tif") + "' '" + path + "'").status);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_file(h, path.c_str()));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 2));
        if (c.tile) { ASSERT_EQ(0, qx_j2k_set_output_j2k_tile_size(h, c.tile, c.tile)); }
        uint8_t* cs = nullptr;
        uint64_t n = 0;
        ASSERT_EQ(0, qx_j2k_get_output_image_type(h, ::QX_J2K_TYPE_J2K, &cs, &n));
        write_file(dir / "out.j2k", cs, size_t(n));
        qx_j2k_free(h, cs);
        // The decoded image held the geometry only: the samples came from the file.
        const j2k_image& decoded = h.engine()->decoded;
        ASSERT_TRUE(decoded.channels);
        // Unlike the raw cases, every TIFF layout here is expected to be read from the file, never
        // held in the decoded image.
        EXPECT_EQ(nullptr, decoded.channels[0].samples);
        ASSERT_EQ(0,
                  run_command("opj_decompress -i '" + (dir / "out.j2k") + "' -o '" + (dir / "out.pgx") + "' >/dev/null")
                      .status);
        for (int ch = 0; ch < c.channels; ++ch) {
            int depth = 0;
            std::string pgx = dir / ("out_" + std::to_string(ch) + ".pgx");
            if (read_file(pgx).empty()) pgx = dir / "out.pgx";
            const std::vector<int32_t> got = read_pgx_values(read_file(pgx), &depth);
            ASSERT_EQ(rows * columns, got.size());
            for (uint64_t i = 0; i < rows * columns; ++i)
                ASSERT_EQ(planes[ch][i], uint32_t(got[i])) << "channel " << ch << " sample " << i;
        }
        // Other outputs decode the whole file as before.
        uint8_t* raw = nullptr;
        uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
        // Requested after the J2K output on the same handle, the raw output must still give the
        // whole image; with a last argument of 1 its bytes equal the interleaved buffer.
        ASSERT_EQ(0, qx_j2k_get_output_image_raw(h, &raw, &length, &height, &width, &channels, &bits, 1));
        EXPECT_EQ(interleaved, Bytes(raw, raw + length));
        qx_j2k_free(h, raw);
    }
}

}  // namespace
