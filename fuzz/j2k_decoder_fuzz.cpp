// libFuzzer target of the JPEG 2000 codestream parser and decoder: the input is
// parsed in information mode, decoded whole (lenient), and decoded again in
// strict mode under a selection picked from the input's last byte (reduced
// resolution, fewer layers, a region, one tile, a channel range, four worker
// threads), and written again in the reformat mode under a selection from the
// same byte; inputs whose middle byte is odd are also decoded as a JPIP client
// image whose precinct data bins are slices of the input. Each tile may allocate at most 16 MiB
// (coding_params::memory_limit), so run with -rss_limit_mb=1024 -malloc_limit_mb=256. As libjpeg-turbo's
// fuzzers do, inputs whose header declares more than 2^20 samples (or more than 4096 tiles) are only parsed
// for information: decoding them measures the allocator and the wavelet, not the parser, and keeps the
// target at a few inputs a second. Every status is a valid outcome; crashes, leaks of tracked blocks and
// sanitizer reports are not. Seeds: fuzz/j2k_decoder_seeds.sh (small opj_compress and grk_compress outputs).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tests/j2k_core/ImageSink.h"
#include "j2k/core/J2kEnv.h"
#include "j2k/core/CodestreamParser.h"
#include "j2k/core/Reformat.h"

namespace {

constexpr uint64_t kTileLimit = uint64_t(16) << 20;
constexpr uint64_t kMaxSamples = uint64_t(1) << 20;
constexpr int32_t kMaxTiles = 4096;

// Whether the image the header declares is small enough to decode: its samples
// on the reference grid (subsampling aside) and its tiles within the caps.
bool small_enough(const coding_params& p)
{
    if (p.image_width <= p.image_x_offset || p.image_height <= p.image_y_offset) return false;
    const uint64_t w = p.image_width - p.image_x_offset, h = p.image_height - p.image_y_offset;
    const uint64_t c = p.channel_count ? p.channel_count : 1;
    if (w > kMaxSamples || h > kMaxSamples || w * h > kMaxSamples || w * h * c > kMaxSamples) return false;
    return p.tile_count > 0 && p.tile_count <= kMaxTiles;
}

// Parses the input in the mode; the answer (of use in information mode) says
// whether the declared image is small enough to decode, and tiles receives the
// tile count the header declares.
bool one_parse(j2k_env* env, const uint8_t* data, size_t size, int mode, uint8_t pick, int32_t* tiles)
{
    DecodedImage img;
    coding_params p{};
    qxj2k::decode_selection_defaults(&p);
    p.decode_mode = mode;
    p.memory_limit = kTileLimit;
    p.write_tile = image_sink::write_tile;
    p.write_tile_user = &img;
    if (mode == QX_J2K_PARSE_DECODE && pick) {
        p.error_handling = 1;
        switch (pick % 7) {
        case 0: p.resolution_level = 2 + pick / 7 % 3; break;
        case 1: p.quality_level = 2 + pick / 7 % 3; break;
        case 2: p.region_x0 = pick, p.region_y0 = pick / 2, p.region_x1 = 3 * pick, p.region_y1 = 2 * pick; break;
        case 3: p.selected_tile = pick / 7; break;
        case 4: p.first_channel = 1, p.end_channel = 3; break;
        case 5: p.worker_threads = 4; break;
        default:
            p.color_level = 2;
            p.progression_level = 2;
            break;
        }
    }
    // JPIP client image: every tile's precinct data bins are slices of the input.
    std::vector<qxj2k::jpip_precinct_bin> bins;
    std::vector<qxj2k::jpip_precinct_bin*> tables;
    std::vector<int32_t> counts;  // one entry per tile of the header's grid
    if (mode == QX_J2K_PARSE_DECODE && pick == 0 && size > 64 && (data[size / 2] & 1) && *tiles > 0) {
        const size_t slice = 16 + data[size / 3] % 48;
        for (size_t at = 0; at + slice <= size && bins.size() < 256; at += slice)
            bins.push_back({slice, const_cast<uint8_t*>(data + at), 1});
        tables.resize(static_cast<size_t>(*tiles));
        counts.resize(static_cast<size_t>(*tiles));
        for (size_t t = 0; t < tables.size(); ++t) {
            tables[t] = bins.data();
            counts[t] = static_cast<int32_t>(bins.size());
        }
        p.service_mode = qxj2k::QX_J2K_SERVICE_JPIP_CLIENT;
        p.jpip_bins = tables.data();
        p.jpip_bin_counts = counts.data();
    }
    uint16_t layers = 0;
    j2k_call_entry(env, [&] { qxj2k::parse_j2k_file(env, data, size, &p, &layers); });
    // A header that ends before its size is read stops the decoder as early.
    const bool small = p.image_width == 0 || small_enough(p);
    if (mode == QX_J2K_PARSE_INFO) *tiles = p.tile_count;
    j2k_call_entry(env, [&] {
        qxj2k::free_decoder_results(env, &p);
        params_destroy(env, &p);
    });
    return small;
}

// Reformat mode: the kept packets written into a new codestream.
void one_reformat(j2k_env* env, const uint8_t* data, size_t size, uint8_t pick)
{
    coding_params p{};
    qxj2k::decode_selection_defaults(&p);
    p.memory_limit = kTileLimit;
    switch (pick % 5) {
    case 0: p.resolution_level = 2 + pick / 5 % 3; break;
    case 1: p.quality_level = 2 + pick / 5 % 3; break;
    case 2: p.selected_tile = pick / 5; break;
    case 3: p.first_channel = 1, p.end_channel = 3; break;
    default: break;
    }
    qxj2k::reformat_options options;
    if (pick & 0x80) options.plt = 1, options.tlm = 1, options.progression_order = pick % 5;
    bytestream out{};
    j2k_call_entry(env, [&] {
        bytestream_init(env, &out);
        qxj2k::reformat_codestream(env, data, size, &p, options, &out);
    });
    j2k_call_entry(env, [&] {
        bytestream_free_output_buffer(env, &out);
        qxj2k::free_decoder_results(env, &p);
        params_destroy(env, &p);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    j2k_env env;
    j2k_allocator alloc{};
    env.allocator = &alloc;
    Qx_StartupCompressionSystem(&env);
    uint8_t pick = size ? data[size - 1] : 0;
    int32_t tiles = 0;
    if (one_parse(&env, data, size, QX_J2K_PARSE_INFO, 0, &tiles)) {
        one_parse(&env, data, size, QX_J2K_PARSE_DECODE, 0, &tiles);
        one_parse(&env, data, size, QX_J2K_PARSE_DECODE, static_cast<uint8_t>(pick | 1), &tiles);
        one_reformat(&env, data, size, pick);
    }
    // Everything a parse allocates goes back: nothing may stay on the handle.
    if (j2k_tracked_block_count(&env) != 0) std::abort();
    j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); });
    return 0;
}
