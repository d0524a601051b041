/*
 * Encodes channel planes as JPEG through the JPEG library shim, and reads JPEG headers and streams
 * back into planes. On the encode side, internal_encode_jpg takes the components, precision and
 * planes from the decoded image. It then calls export_to_jpeg_image at a fixed quality, or one of
 * the two limit functions. Those share a quality search that measures stream sizes by encoding
 * into no buffer, then encodes once more into the output. On the decode side, get_jpeg_info walks
 * the markers to the frame header, and import_jpeg_image checks precision and size plausibility,
 * makes or checks the planes and calls the shim's decoder. Library errors leave through ErrorExit
 * with status 300; other problems come back as statuses.
 */
#include "j2k/JpegExport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "j2k/JpegShim.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/J2kEnv.h"

namespace qxj2k {

namespace {

// Status of a call that the JPEG library stopped with an error.
constexpr int kJpegLibraryError = 300;

// Checks what every encoding needs before the shim sees it. Quality has no lower bound here, so
// the -1 that internal_encode_jpg uses for lossless coding passes.
bool valid_request(const uint8_t* const* planes, int components, int bytes, int precision, int quality, int interleaved)
{
    if (!planes || !planes[0] || (components != 1 && components != 3) || (bytes != 1 && bytes != 2)) return false;
    if (precision < 2 || precision > 16 || quality > 100) return false;
    // Planar colour needs all three planes, while interleaved colour reads every sample from plane
    // 0.
    if (components == 3 && !interleaved && (!planes[1] || !planes[2])) return false;
    return true;
}

// Fills the shim's plane record with plane 0, and with planes 1 and 2 only for planar colour; the
// others stay null. Rows and columns narrow to 32 bits, and callers refuse sizes over 65535 before
// this.
qxj2k_jpeg_planes planes_of(const uint8_t* const* planes, uint64_t rows, uint64_t columns, int components, int bytes,
                            int interleaved)
{
    qxj2k_jpeg_planes p{};
    for (int c = 0; c < 3; ++c)
        p.planes[c] = const_cast<uint8_t*>(c == 0 || (c < components && !interleaved) ? planes[c] : nullptr);
    p.rows = static_cast<uint32_t>(rows);
    p.columns = static_cast<uint32_t>(columns);
    p.components = components;
    p.bytes_per_sample = bytes;
    p.interleaved = interleaved && components == 3;
    return p;
}

// One encoding into out (capacity bytes, may be null with capacity 0 to measure);
// *length is the whole stream's length. 0 or 2; a library error leaves with 300.
int encode(j2k_env* env, const uint8_t* const* planes, uint64_t rows, uint64_t columns, int components, int bytes,
           int precision, int quality, int interleaved, uint8_t* out, size_t capacity, size_t* length)
{
    *length = 0;
    if (!valid_request(planes, components, bytes, precision, quality, interleaved)) return 2;
    // Frames are at most 65535 samples each way; larger ones the library refuses.
    if (rows == 0 || columns == 0 || rows > 0xFFFF || columns > 0xFFFF) ErrorExit(env, kJpegLibraryError);
    qxj2k_jpeg_planes p = planes_of(planes, rows, columns, components, bytes, interleaved);
    char message[QXJ2K_JPEG_MESSAGE_LENGTH];
    int r = qxj2k_jpeg_encode(&p, precision, quality, out, capacity, length, message);
    if (r == QXJ2K_JPEG_LIBRARY_ERROR) ErrorExit(env, kJpegLibraryError);
    return r;
}

// Size of the stream at a quality, or -1 when the coder answers a status.
int64_t size_at(j2k_env* env, const uint8_t* const* planes, uint64_t rows, uint64_t columns, int components, int bytes,
                int precision, int quality, int interleaved)
{
    size_t length = 0;
    if (encode(env, planes, rows, columns, components, bytes, precision, quality, interleaved, nullptr, 0, &length))
        return -1;
    return static_cast<int64_t>(length);
}

// The quality search shared by both limits; fail is the result when quality 1 is
// still too large.
int search(j2k_env* env, const uint8_t* const* planes, uint64_t rows, uint64_t columns, int components, int bytes,
           int precision, uint64_t target, int fail, int* chosen, uint8_t** out, uint64_t* out_length, int buffer_flag,
           int interleaved)
{
    int good = 0, bad = 101;  // largest quality that fits, smallest that does not
    // Each probe measures one quality and narrows the window between good and bad. A fitting size
    // less than 100 bytes below the target ends the search at once: with a target of 5000 and 4950
    // bytes at quality 75, the result is 75 after one probe.
    auto probe = [&](int q, bool* done) -> int {
        int64_t s = size_at(env, planes, rows, columns, components, bytes, precision, q, interleaved);
        if (s < 0) return -1;
        if (static_cast<uint64_t>(s) <= target) {
            good = std::max(good, q);
            if (target - static_cast<uint64_t>(s) < 100) *done = true;
        } else {
            bad = std::min(bad, q);
        }
        return 0;
    };
    bool done = false;
    // The first probe is 75. While sizes fit it goes on to 90 and then 100; when 75 is too large
    // it tries 37. If 75 fits and 90 does not, good is 75, bad is 90, and bisection continues with
    // 82.
    if (probe(75, &done) < 0) return QX_J2K_E_JPEG_QUALITY_SEARCH;
    if (!done) {
        if (good == 75) {
            if (probe(90, &done) < 0) return QX_J2K_E_JPEG_QUALITY_SEARCH;
            if (!done && good == 90 && probe(100, &done) < 0) return QX_J2K_E_JPEG_QUALITY_SEARCH;
        } else if (probe(37, &done) < 0) {
            return QX_J2K_E_JPEG_QUALITY_SEARCH;
        }
    }
    // Bisection halves the window until good and bad are adjacent; q is clamped to 1 because
    // quality 0 is never probed. If 75 and 37 are both too large, the probes are 18, 9, 4, 2 and
    // 1.
    while (!done && bad - good > 1) {
        int q = (good + bad) / 2;
        if (q < 1) q = 1;
        if (probe(q, &done) < 0) return QX_J2K_E_JPEG_QUALITY_SEARCH;
        if (q == 1 && good < 1) break;
    }
    // A good still at 0 means even quality 1 exceeds the target. Otherwise the chosen quality is
    // encoded once more, this time into the caller's output.
    if (good < 1) return fail;
    *chosen = good;
    return export_to_jpeg_image(env, planes, rows, columns, components, bytes, precision, good, out, out_length,
                                buffer_flag, interleaved);
}

// Reads the big-endian 16-bit value at p.
uint16_t big16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// With buffer_flag set, encodes into *out, whose capacity is *out_length (0 when *out is null),
// and stores the stream's whole length. A status with no length leaves *out_length as it was.
// Without buffer_flag, *out receives a block from SafeMallocInternal that the caller releases.
int export_to_jpeg_image(j2k_env* env, const uint8_t* const* planes, uint64_t rows, uint64_t columns, int components,
                         int bytes_per_sample, int precision, int quality, uint8_t** out, uint64_t* out_length,
                         int buffer_flag, int interleaved)
{
    size_t length = 0;
    if (buffer_flag) {
        const size_t capacity = *out ? static_cast<size_t>(*out_length) : 0;
        int r = encode(env, planes, rows, columns, components, bytes_per_sample, precision, quality, interleaved, *out,
                       capacity, &length);
        if (r && !length) return r;
        *out_length = length;
        return r;
    }
    // A block of twice the raw size (at least 1000 bytes) holds nearly every stream;
    // a longer one is measured and encoded again into a block of its size.
    const uint64_t raw = rows * columns * static_cast<uint64_t>(components) * static_cast<uint64_t>(bytes_per_sample);
    // A 100 x 100 grey 8-bit image is 10000 raw bytes, so the first block has 20000 bytes; a 10 x
    // 10 image gets the 1000-byte floor.
    size_t capacity = static_cast<size_t>(std::max<uint64_t>(2 * raw, 1000));
    // These checks come before the allocation, so a refused request allocates nothing.
    if (!valid_request(planes, components, bytes_per_sample, precision, quality, interleaved)) return 2;
    if (rows > 0xFFFF || columns > 0xFFFF) ErrorExit(env, kJpegLibraryError);
    auto* block = static_cast<uint8_t*>(SafeMallocInternal(env, capacity));
    int r = encode(env, planes, rows, columns, components, bytes_per_sample, precision, quality, interleaved, block,
                   capacity, &length);
    if (length > capacity) {
        SafeFreeInternal(env, block);
        capacity = length;
        block = static_cast<uint8_t*>(SafeMallocInternal(env, capacity));
        r = encode(env, planes, rows, columns, components, bytes_per_sample, precision, quality, interleaved, block,
                   capacity, &length);
    }
    // With no stream the block is released; the coder's status is returned, or 2 when that status
    // is 0.
    if (length == 0) {
        SafeFreeInternal(env, block);
        return r ? r : 2;
    }
    // Trimmed to the stream, so the caller owns exactly length bytes; a nonzero status that comes
    // with a stream still hands the block over.
    block = static_cast<uint8_t*>(SafeReallocInternal(env, block, length));
    *out = block;
    *out_length = length;
    return r;
}

int export_to_jpeg_image_with_max_size_channeldata(j2k_env* env, const uint8_t* const* planes, uint64_t rows,
                                                   uint64_t columns, int components, int bytes_per_sample,
                                                   int precision, uint64_t max_size, int* chosen_quality, uint8_t** out,
                                                   uint64_t* out_length, int buffer_flag, int interleaved)
{
    return search(env, planes, rows, columns, components, bytes_per_sample, precision, max_size, QX_J2K_E_JPEG_MAX_SIZE,
                  chosen_quality, out, out_length, buffer_flag, interleaved);
}

int export_to_jpeg_image_with_min_ratio_channeldata(j2k_env* env, const uint8_t* const* planes, uint64_t rows,
                                                    uint64_t columns, int components, int bytes_per_sample,
                                                    int precision, double min_ratio, int* chosen_quality, uint8_t** out,
                                                    uint64_t* out_length, int buffer_flag, int interleaved)
{
    // The negated test also refuses NaN, and it keeps zero out of the division below.
    if (!(min_ratio > 0)) return QX_J2K_E_JPEG_MIN_RATIO;
    double raw = static_cast<double>(rows) * static_cast<double>(columns) * components * bytes_per_sample;
    // 1000 x 1000 RGB with 8-bit samples is 3,000,000 raw bytes, so a ratio of 10 gives a target
    // of 300,000 bytes.
    auto target = static_cast<uint64_t>(raw / min_ratio);
    return search(env, planes, rows, columns, components, bytes_per_sample, precision, target, QX_J2K_E_JPEG_MIN_RATIO,
                  chosen_quality, out, out_length, buffer_flag, interleaved);
}

void internal_encode_jpg(j2k_env* env, j2k_image* decoded, j2k_image* output)
{
    if (!decoded->channel_count || !decoded->channels) ErrorExit(env, QX_J2K_E_INTERNAL);
    const uint64_t rows = j2k_image_rows(decoded), columns = j2k_image_columns(decoded);
    // Three or more channels are encoded as colour from channels 0 to 2; one or two channels
    // encode only channel 0, at channel 0's depth.
    const int components = decoded->channel_count >= 3 ? 3 : 1;
    const uint8_t depth = decoded->channels[0].depth;
    const int bits = depth_bits(depth);
    const int bytes = bits <= 8 ? 1 : 2;
    const int quality = output->jpeg.quality;
    // A quality of -1 asks for lossless coding; lossy coding accepts only unsigned samples of at
    // most 12 bits.
    const bool lossless = quality == -1;
    if (bits > 16) ErrorExit(env, QX_J2K_E_JPEG_ENCODE);
    if (!lossless && (depth_signed(depth) || bits >= 13)) ErrorExit(env, QX_J2K_E_JPEG_ENCODE);
    // Precision rounds up to 8, 12 or 16, so 10-bit samples go into a 12-bit frame held in 2 bytes
    // each.
    const int precision = bits <= 8 ? 8 : (bits <= 12 ? 12 : 16);
    const uint8_t* planes[3] = {};
    for (int c = 0; c < components; ++c) planes[c] = decoded->channels[c].samples;
    const int interleaved = decoded->raw_interleaved && components == 3;

    // With no output buffer, this function allocates one and leaves it in the record.
    bool own = output->data == nullptr;
    uint64_t raw = rows * columns * components * bytes;
    // The length is measured at the quality option alone, whatever the mode.
    if (!own && output->data_length <= 1) {
        // Size query: one encoding at the quality option, nothing written.
        uint8_t* temp = nullptr;
        uint64_t length = 0;
        int r = export_to_jpeg_image(env, planes, rows, columns, components, bytes, precision, quality, &temp, &length,
                                     0, interleaved);
        if (r) ErrorExit(env, QX_J2K_E_JPEG_ENCODE);
        SafeFreeInternal(env, temp);
        output->data_length = length;
        return;
    }
    // A 100 x 100 RGB 8-bit image (30000 raw bytes) starts with a 60000-byte buffer; small images
    // get 4000 bytes. The record points at the buffer before any encoding.
    uint64_t capacity = own ? std::max<uint64_t>(2 * raw, 4000) : output->data_length;
    uint8_t* buffer = own ? static_cast<uint8_t*>(bs_malloc(env, static_cast<size_t>(capacity))) : output->data;
    if (own) output->data = buffer, output->data_length = capacity;
    uint64_t length = capacity;
    int r;
    // Mode 2 searches for the minimum ratio, mode 1 for the maximum size, and any other mode
    // encodes at the quality option; each writes into buffer, with length as its capacity.
    if (output->jpeg.mode == 2)
        r = export_to_jpeg_image_with_min_ratio_channeldata(env, planes, rows, columns, components, bytes, precision,
                                                            output->jpeg.min_ratio, &output->jpeg.achieved_quality,
                                                            &buffer, &length, 1, interleaved);
    else if (output->jpeg.mode == 1)
        r = export_to_jpeg_image_with_max_size_channeldata(env, planes, rows, columns, components, bytes, precision,
                                                           output->jpeg.max_size, &output->jpeg.achieved_quality,
                                                           &buffer, &length, 1, interleaved);
    else
        r = export_to_jpeg_image(env, planes, rows, columns, components, bytes, precision, quality, &buffer, &length, 1,
                                 interleaved);
    // The three search statuses leave unchanged; any other nonzero status becomes the generic
    // encode status.
    if (r == QX_J2K_E_JPEG_MAX_SIZE || r == QX_J2K_E_JPEG_MIN_RATIO || r == QX_J2K_E_JPEG_QUALITY_SEARCH)
        ErrorExit(env, r);
    if (r) ErrorExit(env, QX_J2K_E_JPEG_ENCODE);
    if (own && length > capacity) {
        // A stream larger than the working buffer: encode again into one that fits.
        buffer =
            static_cast<uint8_t*>(bs_realloc(env, buffer, static_cast<size_t>(length), static_cast<size_t>(capacity)));
        output->data = buffer;
        uint64_t again = length;
        // The second encoding repeats the quality that produced the measured length, so the stream
        // fills the grown buffer exactly.
        int q = output->jpeg.mode == 0 ? quality : output->jpeg.achieved_quality;
        if (export_to_jpeg_image(env, planes, rows, columns, components, bytes, precision, q, &buffer, &again, 1,
                                 interleaved))
            ErrorExit(env, QX_J2K_E_JPEG_ENCODE);
        length = again;
    } else if (own) {
        // Otherwise the buffer shrinks to the stream; bs_realloc takes the new size first, then
        // the old one.
        buffer =
            static_cast<uint8_t*>(bs_realloc(env, buffer, static_cast<size_t>(length), static_cast<size_t>(capacity)));
        output->data = buffer;
    }
    output->data_length = length;
}

// Walks the markers from byte 2 to the first SOF0 to SOF3 frame header and reads its precision,
// height, width and component count, with SOF3 marking lossless coding. It returns 0 there and the
// encode status in every other case. The stream must have at least 18 bytes and start FF D8 FF.
int get_jpeg_info(const uint8_t* data, uint64_t length, uint64_t* height, uint64_t* width, int* density_unit,
                  int* horizontal_density, int* vertical_density, int* components, int* precision, int* lossless)
{
    *height = *width = 0;
    *density_unit = *horizontal_density = *vertical_density = *components = *lossless = 0;
    if (!data || length < 18 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return QX_J2K_E_JPEG_ENCODE;
    // The densities as a JFIF APP0 segment at byte 2 holds them.
    *density_unit = data[13];
    *horizontal_density = big16(data + 14);
    *vertical_density = big16(data + 16);
    // Each step expects FF at the scan position; the walk fails when fewer than two bytes remain
    // before a frame header.
    uint64_t at = 2;
    while (at + 1 < length) {
        if (data[at] != 0xFF) return QX_J2K_E_JPEG_ENCODE;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker >= 0xC0 && marker <= 0xC3) {
            // Length, precision, height, width, components: 8 bytes after the marker.
            if (length - at < 10) return QX_J2K_E_JPEG_ENCODE;
            *precision = data[at + 4];
            *height = big16(data + at + 5);
            *width = big16(data + at + 7);
            *components = data[at + 9];
            *lossless = marker == 0xC3 ? 1 : 0;
            return 0;
        }
        // Frame headers of other coding processes, the other markers between C5 and CF, and an end
        // of image before any frame are refused.
        if ((marker >= 0xC5 && marker <= 0xCF) || marker == 0xD9) return QX_J2K_E_JPEG_ENCODE;
        if ((marker >= 0xD0 && marker <= 0xD8) || marker == 0x01) {  // markers without a segment
            at += 2;
            continue;
        }
        // Any other marker opens a segment whose big-endian length counts its own two bytes, so
        // the next marker lies 2 + length further on. An APP0 of length 16 at byte 2 moves the
        // scan to byte 20.
        if (length - at < 4) return QX_J2K_E_JPEG_ENCODE;
        at += 2 + big16(data + at + 2);
    }
    return QX_J2K_E_JPEG_ENCODE;
}

// Lossless frames accept any precision from 2 to 16, lossy frames only 8 or 12.
bool jpeg_precision_supported(int precision, int lossless)
{
    return lossless ? precision >= 2 && precision <= 16 : precision == 8 || precision == 12;
}

bool jpeg_data_cannot_fill(uint64_t rows, uint64_t columns, int bytes_per_sample, uint64_t length)
{
    // Frame sizes are 16-bit numbers: no product below wraps.
    const uint64_t planes = 3 * rows * columns * static_cast<uint64_t>(bytes_per_sample);
    // True when three planes would exceed 64 MiB and need more than 4096 bytes per byte of stream.
    // A 65535 x 65535 frame with 2-byte samples needs about 25.77e9 bytes, so streams shorter than
    // about 6.29 million bytes are refused.
    return planes > (uint64_t(64) << 20) && planes / 4096 > length;
}

// Reads the frame header, refuses what the shim cannot decode, then makes or checks the planes and
// has the shim decode into them. Without buffer_flag it allocates three zeroed planes of one
// plane's size each, whatever the component count, and reports the size and sample bytes.
int import_jpeg_image(j2k_env* env, const uint8_t* data, uint64_t length, int buffer_flag, uint64_t* height,
                      uint64_t* width, int /*channel_count*/, int* bytes_per_sample, uint8_t** planes,
                      uint64_t* plane_size, int keep_colour)
{
    uint64_t rows = 0, columns = 0;
    int unit, xd, yd, components = 0, precision = 0, lossless = 0;
    int r = get_jpeg_info(data, length, &rows, &columns, &unit, &xd, &yd, &components, &precision, &lossless);
    if (r) return r;
    // A precision outside 2..16, or no components, leaves through the library-error exit rather
    // than as a status.
    if (precision < 2 || precision > 16 || components < 1) ErrorExit(env, kJpegLibraryError);
    if (!jpeg_precision_supported(precision, lossless)) return QX_J2K_E_JPEG_ENCODE;
    if (rows == 0 || columns == 0) return QX_J2K_E_JPEG_ENCODE;  // height defined by a later marker: not supported
    const int bytes = precision <= 8 ? 1 : 2;
    // The byte count of one plane, which plane_size receives after decoding.
    const uint64_t plane = rows * columns * static_cast<uint64_t>(bytes);
    // A damaged header is refused before any plane is made.
    if (jpeg_data_cannot_fill(rows, columns, bytes, length)) return QX_J2K_E_JPEG_ENCODE;
    if (buffer_flag) {
        // The caller's planes were made for the size and sample bytes it names.
        if (*height != rows || *width != columns || *bytes_per_sample != bytes || !planes[0])
            return QX_J2K_E_JPEG_ENCODE;
    } else {
        for (int c = 0; c < 3; ++c) planes[c] = static_cast<uint8_t*>(SafeCallocInternal(env, plane));
        *height = rows, *width = columns, *bytes_per_sample = bytes;
    }
    // The shim gets all three plane pointers as they stand, with the size taken from the frame
    // header.
    qxj2k_jpeg_planes p{};
    for (int c = 0; c < 3; ++c) p.planes[c] = planes[c];
    p.rows = static_cast<uint32_t>(rows);
    p.columns = static_cast<uint32_t>(columns);
    p.bytes_per_sample = bytes;
    char message[QXJ2K_JPEG_MESSAGE_LENGTH];
    r = qxj2k_jpeg_decode(data, static_cast<size_t>(length), precision, keep_colour, &p, message);
    if (r == QXJ2K_JPEG_LIBRARY_ERROR) ErrorExit(env, kJpegLibraryError);
    // The shim's size-mismatch result comes back as the encode status instead of leaving through
    // ErrorExit.
    if (r == QXJ2K_JPEG_SIZE_MISMATCH) return QX_J2K_E_JPEG_ENCODE;
    if (plane_size) *plane_size = plane;
    return r;
}

}  // namespace qxj2k
