#include "j2k/JpegExport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "j2k/JpegShim.h"
#include "j2k/core/ByteStream.h"

namespace qxj2k {

namespace {

// Encodes into a malloc buffer; false when the coder cannot.
bool encode(const uint8_t* const* planes, uint64_t rows, uint64_t columns, int components, int bytes, int precision,
            int quality, int interleaved, uint8_t** stream, size_t* length)
{
    if (precision != 8 || bytes != 1 || quality < 0 || quality > 100) return false;
    if (rows == 0 || columns == 0 || rows > 65500 || columns > 65500 || !planes || !planes[0]) return false;
    if (components != 1 && components != 3) return false;
    const uint8_t* samples = planes[0];
    std::vector<uint8_t> packed;
    if (components == 3 && !interleaved) {
        for (int c = 1; c < 3; ++c)
            if (!planes[c]) return false;
        const uint64_t count = rows * columns;
        packed.resize(static_cast<size_t>(count * 3));
        for (uint64_t i = 0; i < count; ++i)
            for (int c = 0; c < 3; ++c) packed[static_cast<size_t>(3 * i + c)] = planes[c][i];
        samples = packed.data();
    }
    return qxj2k_jpeg_encode8(samples, static_cast<uint32_t>(rows), static_cast<uint32_t>(columns), components, quality,
                              stream, length) == 0;
}

// Size of the stream at a quality, or -1 when the coder fails.
int64_t size_at(const uint8_t* const* planes, uint64_t rows, uint64_t columns, int components, int bytes, int precision,
                int quality, int interleaved)
{
    uint8_t* stream = nullptr;
    size_t length = 0;
    if (!encode(planes, rows, columns, components, bytes, precision, quality, interleaved, &stream, &length)) return -1;
    std::free(stream);
    return static_cast<int64_t>(length);
}

// The quality search shared by both limits; fail is the result when quality 1 is
// still too large.
int search(j2k_env* env, const uint8_t* const* planes, uint64_t rows, uint64_t columns, int components, int bytes,
           int precision, uint64_t target, int fail, int* chosen, uint8_t** out, uint64_t* out_length, int buffer_flag,
           int interleaved)
{
    int good = 0, bad = 101;  // largest quality that fits, smallest that does not
    auto probe = [&](int q, bool* done) -> int {
        int64_t s = size_at(planes, rows, columns, components, bytes, precision, q, interleaved);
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
    if (probe(75, &done) < 0) return QX_J2K_E_JPEG_QUALITY_SEARCH;
    if (!done) {
        if (good == 75) {
            if (probe(90, &done) < 0) return QX_J2K_E_JPEG_QUALITY_SEARCH;
            if (!done && good == 90 && probe(100, &done) < 0) return QX_J2K_E_JPEG_QUALITY_SEARCH;
        } else if (probe(37, &done) < 0) {
            return QX_J2K_E_JPEG_QUALITY_SEARCH;
        }
    }
    while (!done && bad - good > 1) {
        int q = (good + bad) / 2;
        if (q < 1) q = 1;
        if (probe(q, &done) < 0) return QX_J2K_E_JPEG_QUALITY_SEARCH;
        if (q == 1 && good < 1) break;
    }
    if (good < 1) return fail;
    *chosen = good;
    return export_to_jpeg_image(env, planes, rows, columns, components, bytes, precision, good, out, out_length,
                                buffer_flag, interleaved);
}

}  // namespace

int export_to_jpeg_image(j2k_env* env, const uint8_t* const* planes, uint64_t rows, uint64_t columns, int components,
                         int bytes_per_sample, int precision, int quality, uint8_t** out, uint64_t* out_length,
                         int buffer_flag, int interleaved)
{
    uint8_t* stream = nullptr;
    size_t length = 0;
    if (!encode(planes, rows, columns, components, bytes_per_sample, precision, quality, interleaved, &stream, &length))
        return 2;
    if (buffer_flag) {
        if (*out) std::memcpy(*out, stream, std::min<size_t>(length, static_cast<size_t>(*out_length)));
        *out_length = length;
    } else {
        auto* copy = static_cast<uint8_t*>(SafeMallocInternal(env, length ? length : 1));
        std::memcpy(copy, stream, length);
        *out = copy;
        *out_length = length;
    }
    std::free(stream);
    return 0;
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
    if (!(min_ratio > 0)) return QX_J2K_E_JPEG_MIN_RATIO;
    double raw = static_cast<double>(rows) * static_cast<double>(columns) * components * bytes_per_sample;
    auto target = static_cast<uint64_t>(raw / min_ratio);
    return search(env, planes, rows, columns, components, bytes_per_sample, precision, target, QX_J2K_E_JPEG_MIN_RATIO,
                  chosen_quality, out, out_length, buffer_flag, interleaved);
}

void internal_encode_jpg(j2k_env* env, j2k_image* decoded, j2k_image* output)
{
    if (!decoded->channel_count || !decoded->channels) ErrorExit(env, QX_J2K_E_INTERNAL);
    const uint64_t rows = j2k_image_rows(decoded), columns = j2k_image_columns(decoded);
    const int components = decoded->channel_count >= 3 ? 3 : 1;
    const uint8_t depth = decoded->channels[0].depth;
    const int bits = depth_bits(depth);
    const int bytes = bits <= 8 ? 1 : 2;
    const int quality = output->jpeg.quality;
    const bool lossless = quality == -1;
    if (bits > 16) ErrorExit(env, QX_J2K_E_JPEG_ENCODE);
    if (!lossless && (depth_signed(depth) || bits >= 13)) ErrorExit(env, QX_J2K_E_JPEG_ENCODE);
    const int precision = bits <= 8 ? 8 : (bits <= 12 ? 12 : 16);
    const uint8_t* planes[3] = {};
    for (int c = 0; c < components; ++c) planes[c] = decoded->channels[c].samples;
    const int interleaved = decoded->raw_interleaved && components == 3;

    bool own = output->data == nullptr;
    uint64_t raw = rows * columns * components * bytes;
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
    uint64_t capacity = own ? std::max<uint64_t>(2 * raw, 4000) : output->data_length;
    uint8_t* buffer = own ? static_cast<uint8_t*>(bs_malloc(env, static_cast<size_t>(capacity))) : output->data;
    if (own) output->data = buffer, output->data_length = capacity;
    uint64_t length = capacity;
    int r;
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
    if (r == QX_J2K_E_JPEG_MAX_SIZE || r == QX_J2K_E_JPEG_MIN_RATIO || r == QX_J2K_E_JPEG_QUALITY_SEARCH)
        ErrorExit(env, r);
    if (r) ErrorExit(env, QX_J2K_E_JPEG_ENCODE);
    if (own && length > capacity) {
        // A stream larger than the working buffer: encode again into one that fits.
        buffer =
            static_cast<uint8_t*>(bs_realloc(env, buffer, static_cast<size_t>(length), static_cast<size_t>(capacity)));
        output->data = buffer;
        uint64_t again = length;
        int q = output->jpeg.mode == 0 ? quality : output->jpeg.achieved_quality;
        if (export_to_jpeg_image(env, planes, rows, columns, components, bytes, precision, q, &buffer, &again, 1,
                                 interleaved))
            ErrorExit(env, QX_J2K_E_JPEG_ENCODE);
        length = again;
    } else if (own) {
        buffer =
            static_cast<uint8_t*>(bs_realloc(env, buffer, static_cast<size_t>(length), static_cast<size_t>(capacity)));
        output->data = buffer;
    }
    output->data_length = length;
}

}  // namespace qxj2k
