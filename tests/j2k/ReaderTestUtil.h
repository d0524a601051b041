// Helpers of the reader tests: an encoded file through the library's two readers
// of encoded images, qx_j2k_* and qxicj2k_*, as samples pixel by pixel.
#pragma once

#include <string>
#include <vector>

#include "FormatTestUtil.h"
#include "qx_j2k.h"
#include "qxicj2k.h"

namespace fmt_test {

// What a reader made of a file: its status and, on success, the size and the
// samples pixel by pixel (channels interleaved).
struct ReaderOutput {
    int status = -1;
    uint64_t width = 0, height = 0, channels = 0;
    std::vector<uint32_t> samples;
};

// Raw interleaved samples of `bytes` bytes each (least significant first).
inline std::vector<uint32_t> unpack_samples(const uint8_t* raw, uint64_t count, uint64_t bytes)
{
    std::vector<uint32_t> v(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t x = 0;
        for (uint64_t b = 0; b < bytes; ++b) x |= uint32_t(raw[i * bytes + b]) << (8 * b);
        v[i] = x;
    }
    return v;
}

// The file through qx_j2k_*: format detected, interleaved raw output.
inline ReaderOutput read_with_qx_j2k(const Bytes& file)
{
    ReaderOutput r;
    qx_j2k_t* h = nullptr;
    if (qx_j2k_create(&h) != 0) return r;
    r.status = qx_j2k_set_input_image(h, file.data(), file.size());
    uint8_t* raw = nullptr;
    uint64_t length = 0, bits = 0;
    if (r.status == 0)
        r.status = qx_j2k_get_output_image_raw(h, &raw, &length, &r.height, &r.width, &r.channels, &bits, 1);
    const uint64_t count = r.height * r.width * r.channels;
    if (r.status == 0 && count && length % count == 0) r.samples = unpack_samples(raw, count, length / count);
    if (raw) qx_j2k_free(h, raw);
    qx_j2k_destroy(h);
    return r;
}

// The same file through qxicj2k_*: read, then its "raw" output (interleaved), with
// the channel count the caller knows from qx_j2k_*.
inline ReaderOutput read_with_qxicj2k(const Bytes& file, uint64_t channels)
{
    ReaderOutput r;
    qxicj2k_t* h = qxicj2k_create();
    if (!h) return r;
    r.status = qxicj2k_read_image(h, file.data(), file.size());
    uint8_t* raw = nullptr;
    uint64_t size = 0;
    if (r.status == 0) {
        r.width = uint64_t(qxicj2k_get_width(h));
        r.height = uint64_t(qxicj2k_get_height(h));
        r.status = qxicj2k_write_image(h, "raw", &raw, &size);
    }
    r.channels = channels;
    const uint64_t count = r.height * r.width * channels;
    if (r.status == 0 && count && size % count == 0) r.samples = unpack_samples(raw, count, size / count);
    if (raw) qxicj2k_free(raw);
    qxicj2k_destroy(h);
    return r;
}

// Both readers give the same for the file: the same status, and the same samples
// when they read it. Returns what qx_j2k_* gave.
inline ReaderOutput read_with_both(const Bytes& file)
{
    ReaderOutput ours = read_with_qx_j2k(file);
    ReaderOutput other = read_with_qxicj2k(file, ours.channels);
    EXPECT_EQ(ours.status, other.status) << "qxicj2k_*";
    if (ours.status == 0 && other.status == 0) {
        EXPECT_EQ(ours.width, other.width) << "qxicj2k_*";
        EXPECT_EQ(ours.height, other.height) << "qxicj2k_*";
        EXPECT_TRUE(ours.samples == other.samples) << "qxicj2k_*";
    }
    return ours;
}

}  // namespace fmt_test
