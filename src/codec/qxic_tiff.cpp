// TIFF codec of the qxic interface over libtiff, reading and writing through
// in-memory stream procedures. Warnings and errors of the library are
// silenced per open (TIFFClientOpenExt options), never process-wide.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tiffio.h>

#include "codec/qxic_codec.h"
#include "j2k/Tiff.h"

namespace {

const char* const kFormats[] = {"tif", "tiff", nullptr};

struct MemoryStream {
    unsigned char* start;
    unsigned char* current;
    uint64_t size;
    uint64_t capacity;
    int writable;
};

// Closes a TIFF when the scope ends.
struct TiffHandle {
    TIFF* tif = nullptr;
    ~TiffHandle()
    {
        if (tif) TIFFClose(tif);
    }
};

// Makes room for `needed` bytes; new room is zero-filled.
bool growStream(MemoryStream* s, uint64_t needed)
{
    if (needed <= s->capacity) return true;
    if (needed > (uint64_t(1) << 40)) return false;
    uint64_t capacity = s->capacity ? s->capacity : 1024;
    while (needed > capacity) capacity *= 2;
    const uint64_t offset = uint64_t(s->current - s->start);
    unsigned char* grown = static_cast<unsigned char*>(std::realloc(s->start, capacity));
    if (!grown) return false;
    std::memset(grown + s->capacity, 0, capacity - s->capacity);
    s->start = grown;
    s->current = grown + offset;
    s->capacity = capacity;
    return true;
}

}  // namespace

extern "C" {

int MyWarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }
int MyErrorHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tmsize_t _tiffReadProcMemIo(thandle_t handle, void* buffer, tmsize_t n)
{
    MemoryStream* s = static_cast<MemoryStream*>(handle);
    if (!s || n <= 0) return 0;
    if (s->current > s->start + s->size) return 0;
    uint64_t left = uint64_t((s->start + s->size) - s->current);
    uint64_t count = uint64_t(n) < left ? uint64_t(n) : left;
    if (count == 0) return 0;
    std::memcpy(buffer, s->current, count);
    s->current += count;
    return tmsize_t(count);
}

tmsize_t _tiffWriteProcMemIo(thandle_t handle, void* buffer, tmsize_t n)
{
    MemoryStream* s = static_cast<MemoryStream*>(handle);
    if (!s || !s->writable || n < 0) return 0;
    const uint64_t offset = uint64_t(s->current - s->start);
    if (!growStream(s, offset + uint64_t(n))) return 0;
    std::memcpy(s->current, buffer, size_t(n));
    s->current += n;
    if (uint64_t(s->current - s->start) > s->size) s->size = uint64_t(s->current - s->start);
    return n;
}

toff_t _tiffSeekProcMemIo(thandle_t handle, toff_t offset, int whence)
{
    MemoryStream* s = static_cast<MemoryStream*>(handle);
    if (!s) return 0;
    if (offset == toff_t(-1)) return offset;
    int64_t target = 0;
    switch (whence) {
    case SEEK_SET: target = offset > toff_t(INT64_MAX) ? 0 : int64_t(offset); break;
    case SEEK_CUR:
        target = int64_t(s->current - s->start) + int64_t(offset);
        if (target < 0) target = 0;
        break;
    case SEEK_END: target = int64_t(s->size); break;
    default: target = 0;
    }
    // The position never leaves the buffer: a writing stream grows to it, a
    // reading stream stops at its end (the caller sees the short seek).
    if (uint64_t(target) > s->capacity && !(s->writable && growStream(s, uint64_t(target))))
        target = int64_t(s->writable ? s->capacity : s->size);
    if (!s->writable && uint64_t(target) > s->size) target = int64_t(s->size);
    s->current = s->start + target;
    return toff_t(target);
}

int _tiffCloseProcMemIo(thandle_t) { return 0; }

toff_t _tiffSizeProcMemIo(thandle_t handle)
{
    MemoryStream* s = static_cast<MemoryStream*>(handle);
    return s ? toff_t(s->size) : 0;
}

// A reading stream is mapped: libtiff then takes each strip or tile from the
// input bytes themselves (it never writes to a mapping). Through the read
// procedure instead, this libtiff build refuses every uncompressed tile whose
// size is not a multiple of 1 KiB: it checks the tile's bytes against a copy
// buffer that it rounds up to 1 KiB (16 x 16 RGB tiles, 768 bytes, failed
// while 32 x 32, 3 KiB, read). Writing streams are not mapped.
int _tiffMapProcMemIo(thandle_t handle, void** base, toff_t* size)
{
    MemoryStream* s = static_cast<MemoryStream*>(handle);
    if (!s || s->writable || !base || !size) return 0;
    *base = s->start;
    *size = toff_t(s->size);
    return 1;
}
void _tiffUnmapProcMemIo(thandle_t, void*, toff_t) {}

}  // extern "C"

namespace {

TIFF* openStream(MemoryStream* stream, const char* mode)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, MyErrorHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, MyWarningHandler, nullptr);
    TIFF* tif =
        TIFFClientOpenExt("no_filename_used", mode, stream, _tiffReadProcMemIo, _tiffWriteProcMemIo, _tiffSeekProcMemIo,
                          _tiffCloseProcMemIo, _tiffSizeProcMemIo, _tiffMapProcMemIo, _tiffUnmapProcMemIo, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

MemoryStream readingStream(const qxic_codec_io_t* io)
{
    return MemoryStream{io->data, io->data, io->size, io->size, 0};
}

// Opens the stream for reading and selects the page.
bool openPage(const qxic_codec_io_t* io, int32_t page, MemoryStream& stream, TiffHandle& h)
{
    stream = readingStream(io);
    h.tif = openStream(&stream, "r");
    return h.tif && page >= 0 && TIFFSetDirectory(h.tif, tdir_t(page));
}

struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t photometric = 0, bits = 1, samples = 1;
    int32_t depth = 0;
};

// Whether libtiff's RGBA reading gives the page colour, not grey: RGB and YCbCr
// (3 samples or more, alpha allowed), palettes, CMYK inks (4 samples or more,
// InkSet 1, shown as the colours of the inks on white) and CIE L*a*b* (3 samples).
// It goes by the kind of the page, not by its pixels: a CMYK page of black ink
// only is colour as an RGB page of grey pixels is.
bool readsAsColour(TIFF* tif, const Layout& l)
{
    switch (l.photometric) {
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR: return l.samples >= 3;
    case PHOTOMETRIC_PALETTE: return l.samples == 1;
    case PHOTOMETRIC_SEPARATED: {
        uint16_t inks = INKSET_CMYK;
        TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
        return inks == INKSET_CMYK && l.samples >= 4;
    }
    case PHOTOMETRIC_CIELAB: return l.samples == 3;
    default: return false;
    }
}

// Depth of the decoded image: 24 for 8-bit samples that libtiff's RGBA reading
// gives as colour, 1 for a single sample without a bit depth, else the bits per
// sample (8 for grey).
Layout readLayout(TIFF* tif)
{
    Layout l;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric);
    if (l.bits == 8 && readsAsColour(tif, l))
        l.depth = 24;
    else if (l.samples == 1 && l.bits == 0)
        l.depth = 1;
    else
        l.depth = l.bits;
    return l;
}

// The RGBA reader premultiplies colour by an unassociated (straight) alpha;
// alpha is dropped here, so the colour must stay as stored. Declaring the alpha
// associated for this open handle makes the reader pass the samples through.
// The file itself is not changed.
void keepStraightColour(TIFF* tif)
{
    uint16_t count = 0;
    uint16_t* types = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) || count == 0 || !types) return;
    std::vector<uint16_t> changed(types, types + count);
    bool any = false;
    for (uint16_t& t : changed)
        if (t == EXTRASAMPLE_UNASSALPHA) {
            t = EXTRASAMPLE_ASSOCALPHA;
            any = true;
        }
    if (any) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, count, changed.data());
}

// Bytes of the page's rows as they are stored before compression: libtiff's own
// count, which holds the subsampled chroma of YCbCr once per sampling block (half
// the full samples for 2 x 2), times the planes of a planar image. Where libtiff
// cannot count them (a YCbCr page with bad subsampling), every full sample counts.
uint64_t storedBytes(TIFF* tif, uint64_t rows)
{
    uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint64_t plane = TIFFVStripSize64(tif, uint32_t(rows));
    if (plane == 0) return uint64_t(TIFFRasterScanlineSize64(tif)) * rows;
    return planar == PLANARCONFIG_SEPARATE ? plane * samples : plane;
}

// Whether the coded strips or tiles of the page can decode to its rows: their byte
// counts (clipped to the file) times what the compression can expand to, against
// the rows' stored bytes. Images of up to 64 MiB stored are always tried; larger
// ones that their data cannot fill are refused before any raster is made.
bool codedDataCanFill(TIFF* tif, uint64_t file_size, uint64_t rows)
{
    const uint64_t needed = storedBytes(tif, rows);
    if (needed <= (uint64_t(64) << 20)) return true;
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t* byte_counts = nullptr;
    if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &byte_counts) || !byte_counts)
        return false;
    uint64_t coded = 0;
    for (uint32_t i = 0; i < count && coded < file_size; ++i)
        coded += byte_counts[i] < file_size ? byte_counts[i] : file_size;
    if (coded > file_size) coded = file_size;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    return qxj2k::tiff_expansion_limit(compression, coded) >= needed;
}

// Reads a 1-bit page of strips into the interface's bit string (set bits are
// black) scanline by scanline.
int32_t readBilevelStrips(TIFF* tif, const Layout& l, unsigned char** pixels, uint64_t* size)
{
    const uint64_t w = l.width, n = w * l.height;
    const tmsize_t line_size = TIFFScanlineSize(tif);
    if (line_size <= 0 || uint64_t(line_size) < (w + 7) / 8) return QXIC_E_CODEC_ERROR;
    unsigned char* line = static_cast<unsigned char*>(std::malloc(size_t(line_size)));
    unsigned char* out = static_cast<unsigned char*>(std::calloc((n + 7) / 8, 1));
    if (!line || !out) {
        std::free(line);
        std::free(out);
        return QXIC_E_MEM_ALLOC;
    }
    for (uint32_t r = 0; r < l.height; ++r) {
        if (TIFFReadScanline(tif, line, r, 0) < 0) {
            std::free(line);
            std::free(out);
            return QXIC_E_CODEC_ERROR;
        }
        if (l.photometric == PHOTOMETRIC_MINISBLACK) qxic_invert_1bit_buffer(line, uint64_t(line_size));
        qxic_append_one_bit_image(out, int32_t(w), int32_t(r), line, 1);
    }
    std::free(line);
    *pixels = out;
    *size = (n + 7) / 8;
    return 0;
}

// Reads a 1-bit page of tiles as the strips above: each tile's rows (padded to
// whole bytes) land at the tile's place; the parts of edge tiles beyond the image
// are dropped. A tile of more pixels than an image may have is refused before
// its buffer is made.
int32_t readBilevelTiles(TIFF* tif, const Layout& l, unsigned char** pixels, uint64_t* size)
{
    uint32_t tile_width = 0, tile_length = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
    if (!qxic_detail::sizeWithinLimit(tile_width, tile_length)) return QXIC_E_CODEC_ERROR;
    const tmsize_t row_size = TIFFTileRowSize(tif), tile_size = TIFFTileSize(tif);
    if (row_size <= 0 || uint64_t(row_size) < (uint64_t(tile_width) + 7) / 8 ||
        uint64_t(tile_size) < uint64_t(row_size) * tile_length)
        return QXIC_E_CODEC_ERROR;
    const uint64_t w = l.width, n = w * l.height;
    unsigned char* tile = static_cast<unsigned char*>(std::malloc(size_t(tile_size)));
    unsigned char* out = static_cast<unsigned char*>(std::calloc((n + 7) / 8, 1));
    if (!tile || !out) {
        std::free(tile);
        std::free(out);
        return QXIC_E_MEM_ALLOC;
    }
    const unsigned char white = l.photometric == PHOTOMETRIC_MINISBLACK ? 1 : 0;
    for (uint64_t top = 0; top < l.height; top += tile_length)
        for (uint64_t left = 0; left < w; left += tile_width) {
            if (TIFFReadTile(tif, tile, uint32_t(left), uint32_t(top), 0, 0) < 0) {
                std::free(tile);
                std::free(out);
                return QXIC_E_CODEC_ERROR;
            }
            const uint64_t rows = std::min<uint64_t>(tile_length, l.height - top);
            const uint64_t columns = std::min<uint64_t>(tile_width, w - left);
            for (uint64_t r = 0; r < rows; ++r) {
                const unsigned char* src = tile + r * uint64_t(row_size);
                const uint64_t at = (top + r) * w + left;
                for (uint64_t c = 0; c < columns; ++c)
                    if (((src[c / 8] >> (7 - c % 8)) & 1) != white)
                        out[(at + c) / 8] |= uint8_t(0x80 >> ((at + c) % 8));
            }
        }
    std::free(tile);
    *pixels = out;
    *size = (n + 7) / 8;
    return 0;
}

// A 1-bit palette page is read with a set bit for index 1; each index becomes
// black or white by its colour (the map's 16-bit values taken to 8 bits), as a
// 1-bit BMP's table does.
void paletteToBlack(TIFF* tif, unsigned char* bits, uint64_t size, uint64_t pixels)
{
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) return;
    auto dark = [&](int i) {
        return qxic_detail::darkColour(uint8_t(red[i] >> 8), uint8_t(green[i] >> 8), uint8_t(blue[i] >> 8));
    };
    qxic_detail::twoColourIndexesToBlack(bits, size, pixels, dark(0), dark(1));
}

}  // namespace

extern "C" {

const char* const* qxic_tiff_get_formats(void) { return kFormats; }

int32_t qxic_tiff_can_decode(qxic_codec_io_t* io)
{
    if (!io || !io->data || io->size < 4) return 0;
    const unsigned char* d = io->data;
    return (d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) ||
           (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42);
}

int32_t qxic_tiff_get_image_count(qxic_codec_io_t* io)
{
    if (!io || !io->data) return 0;
    MemoryStream stream = readingStream(io);
    TiffHandle h;
    h.tif = openStream(&stream, "r");
    if (!h.tif) return 0;
    TIFFSetDirectory(h.tif, 0);
    return int32_t(TIFFNumberOfDirectories(h.tif));
}

int32_t qxic_tiff_get_image_info(qxic_codec_io_t* io, int32_t page, int32_t* width, int32_t* height,
                                 int32_t* bits_per_pixel, int32_t* resolution, int32_t* scale_units,
                                 int32_t* horizontal_scale, int32_t* vertical_scale)
{
    if (!io || !io->data) return QXIC_E_NULL_POINTER;
    MemoryStream stream;
    TiffHandle h;
    if (!openPage(io, page, stream, h)) return QXIC_E_CODEC_ERROR;
    Layout l = readLayout(h.tif);
    float x_resolution = 0, y_resolution = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetField(h.tif, TIFFTAG_XRESOLUTION, &x_resolution);
    TIFFGetField(h.tif, TIFFTAG_YRESOLUTION, &y_resolution);
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    *width = int32_t(l.width);
    *height = int32_t(l.height);
    *bits_per_pixel = l.depth;
    // Resolutions beyond the 32-bit members count as none.
    auto clamp = [](double v) { return (v >= 0 && v < 2147483647.0) ? int32_t(v) : int32_t(0); };
    *resolution = unit == RESUNIT_CENTIMETER ? clamp(double(x_resolution) * 2.54) : clamp(x_resolution);
    if (unit >= 1 && unit <= 3) *scale_units = unit - 1;
    *horizontal_scale = clamp(double(x_resolution) + 0.5);
    *vertical_scale = clamp(double(y_resolution) + 0.5);
    return 0;
}

int32_t qxic_tiff_decode(qxic_codec_io_t* io, int32_t page, unsigned char** pixels, uint64_t* size)
{
    if (!io || !io->data || !pixels || !size) return QXIC_E_NULL_POINTER;
    MemoryStream stream;
    TiffHandle h;
    if (!openPage(io, page, stream, h)) return QXIC_E_CODEC_ERROR;
    Layout l = readLayout(h.tif);
    if (l.width == 0 || l.height == 0) return QXIC_E_CODEC_ERROR;
    if (l.width > INT32_MAX || l.height > INT32_MAX || !qxic_detail::sizeWithinLimit(l.width, l.height))
        return QXIC_E_CODEC_ERROR;
    const uint64_t w = l.width, rows = l.height, n = w * rows;
    if (l.depth == 1) {
        if (l.samples != 1) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
        const int32_t code =
            TIFFIsTiled(h.tif) ? readBilevelTiles(h.tif, l, pixels, size) : readBilevelStrips(h.tif, l, pixels, size);
        if (code == 0 && l.photometric == PHOTOMETRIC_PALETTE) paletteToBlack(h.tif, *pixels, *size, n);
        return code;
    }
    if (l.depth != 8 && l.depth != 24) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    if (!codedDataCanFill(h.tif, io->size, rows)) return QXIC_E_IMAGE_PARSE_ERROR;
    uint32_t* raster = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
    if (!raster) return QXIC_E_MEM_ALLOC;
    keepStraightColour(h.tif);
    // A strip or tile that is missing or cannot be decoded is an error, not a
    // picture with blank parts.
    if (!TIFFReadRGBAImage(h.tif, l.width, l.height, raster, 1)) {
        std::free(raster);
        return QXIC_E_CODEC_ERROR;
    }
    const uint64_t bytes = l.depth == 24 ? 3 : 1;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(n * bytes));
    if (!out) {
        std::free(raster);
        return QXIC_E_MEM_ALLOC;
    }
    for (uint64_t r = 0; r < rows; ++r) {
        const uint32_t* src = raster + (rows - 1 - r) * w;
        unsigned char* dst = out + r * w * bytes;
        for (uint64_t x = 0; x < w; ++x) {
            const uint32_t p = src[x];
            if (bytes == 3) {
                dst[3 * x] = uint8_t(TIFFGetR(p));
                dst[3 * x + 1] = uint8_t(TIFFGetG(p));
                dst[3 * x + 2] = uint8_t(TIFFGetB(p));
            } else {
                dst[x] = uint8_t(TIFFGetR(p));
            }
        }
    }
    std::free(raster);
    *pixels = out;
    *size = n * bytes;
    return 0;
}

int32_t qxic_tiff_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                         const char*, unsigned char** out, uint64_t* out_size, double)
{
    if (!io || !io->data || !out || !out_size) return QXIC_E_NULL_POINTER;
    const uint64_t needed = qxic_detail::decodedSize(width, height, bits_per_pixel);
    if (needed == 0) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    if (io->size < needed) return QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    MemoryStream stream{static_cast<unsigned char*>(std::calloc(1024, 1)), nullptr, 0, 1024, 1};
    if (!stream.start) return QXIC_E_MEM_ALLOC;
    stream.current = stream.start;
    unsigned char* rows = nullptr;
    uint64_t rows_size = 0;
    const unsigned char* data = io->data;
    if (bits_per_pixel == 1) {
        int32_t code =
            qxic_raw_1_bit_unaligned_to_row_byte_aligned(width, height, io->data, io->size, &rows, &rows_size);
        if (code != 0) {
            std::free(stream.start);
            return code;
        }
        data = rows;
    }
    int32_t code = 0;
    {
        TiffHandle h;
        h.tif = openStream(&stream, "wm");
        if (!h.tif) {
            code = QXIC_E_CODEC_ERROR;
        } else {
            TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
            TIFFSetField(h.tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
            if (bits_per_pixel == 1) {
                TIFFSetField(h.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
                TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 1);
                TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 1);
            } else if (bits_per_pixel == 8) {
                TIFFSetField(h.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
                TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 1);
                TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 8);
            } else {
                TIFFSetField(h.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
                TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, 3);
                TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, 8);
            }
            TIFFSetField(h.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(h.tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
            TIFFSetField(h.tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            TIFFSetField(h.tif, TIFFTAG_XRESOLUTION, float(resolution));
            TIFFSetField(h.tif, TIFFTAG_YRESOLUTION, float(resolution));
            TIFFSetField(h.tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
            TIFFSetField(h.tif, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
            const tmsize_t strip = TIFFStripSize(h.tif);
            if (strip <= 0 || TIFFWriteEncodedStrip(h.tif, 0, const_cast<unsigned char*>(data), strip) < 0)
                code = QXIC_E_CODEC_ERROR;
            // Closing writes the directory through the stream.
            TIFFClose(h.tif);
            h.tif = nullptr;
        }
    }
    std::free(rows);
    if (code != 0) {
        std::free(stream.start);
        return code;
    }
    *out = stream.start;
    *out_size = stream.size;
    return 0;
}

qxic_codec_t* qxic_tiff_get_codec(void)
{
    static qxic_codec_t codec = {
        qxic_tiff_get_image_count, qxic_tiff_can_decode, qxic_tiff_get_image_info, nullptr,
        qxic_tiff_encode,          qxic_tiff_decode,     qxic_tiff_get_formats,    qxic_tiff_get_formats};
    return &codec;
}

}  // extern "C"
