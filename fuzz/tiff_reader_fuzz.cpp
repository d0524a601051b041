// The JPEG 2000 library's TIFF reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "j2k/Tiff.h"

using namespace qxj2k;

// Each input gets a fresh environment with a zero-initialised allocator, and the compression
// system is started and shut down once per input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    j2k_env env;
    j2k_allocator alloc{};
    env.allocator = &alloc;
    Qx_StartupCompressionSystem(&env);
    j2k_call_entry(&env, [&] {
        j2k_image input, decoded, output;
        j2k_image_init(&input);
        j2k_image_init(&decoded);
        j2k_image_init(&output);
        input.data = const_cast<uint8_t*>(data);
        input.data_length = size;
        tiff_load_image_mem(&env, &input, &decoded, &output);
        // A file that reads is written again.
        const uint8_t* planes[3] = {};
        // At most the first three channel planes are passed, and the depth of channel 0 is used
        // for all of them.
        for (uint64_t c = 0; c < decoded.channel_count && c < 3; ++c) planes[c] = decoded.channels[c].samples;
        uint8_t* out = nullptr;
        uint64_t length = 0;
        // A write is tried only when loading produced channels, and its output is never checked.
        if (decoded.channel_count)
            tiff_write_image_mem(&env, &input, planes, decoded.height, decoded.width, decoded.channel_count,
                                 decoded.channels[0].depth, &out, &length, input.tiff_tags, 0);
    });
    j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); });
    return 0;
}
