// Decodes one image file the ways a user would and writes what came out, for
// tests/j2k/corpus_check.py, which compares it with opj_decompress and
// grk_decompress over a whole folder of files.
//
//   corpus_decode <file> <output prefix>
//   corpus_decode --encode <image> <output> <type 72|74> <filter 0|1> <levels> [<layers> [<ratio>]]
//
// The second form writes a codestream (72) or JP2 file (74) with our encoder, for
// corpus_make.py.
//
// Prints one line: "qx <status> <decoder status> <height> <width> <channels>
// <bytes per sample> <signed mask> interleaved <status> qxic <status> <width>
// <height> <bpp> channel <status>...". The planar samples of the whole decode go to
// <prefix>.raw (little-endian, one plane after the other, upsampled as the library
// gives them) and, for an image whose components differ in size, each component
// decoded alone (its own size) to <prefix>.c<N>.raw with its size on the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qx_j2k.h"
#include "qxic.h"

namespace {

void write_file(const std::string& path, const uint8_t* data, uint64_t length)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (length) std::fwrite(data, 1, length, f);
        std::fclose(f);
    }
}

int whole(const char* path, const std::string& prefix, std::string& line)
{
    qx_j2k_t* h = nullptr;
    if (qx_j2k_create(&h) != 0) return 1;
    int status = qx_j2k_set_input_image_file(h, path);
    uint8_t* buffer = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
    if (status == 0) status = qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bits, 0);
    uint32_t decoder = 0;
    qx_j2k_get_input_j2k_decoder_status(h, &decoder);
    uint64_t bytes = 0;
    uint32_t signed_mask = 0;
    if (status == 0 && height && width && channels) {
        const uint64_t samples = height * width * channels;
        bytes = length % samples == 0 ? length / samples : 0;
        for (uint64_t c = 0; c < channels && c < 32; ++c) {
            int32_t b = 0;
            if (qx_j2k_get_input_channel_bpp(h, int32_t(c), &b) == 0 && b < 0) signed_mask |= 1u << c;
        }
        write_file(prefix + ".raw", buffer, length);
    }
    line += "qx " + std::to_string(status) + " " + std::to_string(decoder) + " " + std::to_string(height) + " " +
            std::to_string(width) + " " + std::to_string(channels) + " " + std::to_string(bytes) + " " +
            std::to_string(signed_mask);
    if (buffer) qx_j2k_free(h, buffer);
    // Interleaved, as most callers ask for it.
    buffer = nullptr;
    length = 0;
    int inter = qx_j2k_set_input_image_file(h, path);
    if (inter == 0) inter = qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bits, 1);
    if (buffer) qx_j2k_free(h, buffer);
    line += " interleaved " + std::to_string(inter);
    qx_j2k_destroy(h);
    return status;
}

// Each component alone, at its own size (no upsampling).
void components(const char* path, const std::string& prefix, std::string& line)
{
    qx_j2k_t* h = nullptr;
    if (qx_j2k_create(&h) != 0) return;
    uint64_t w = 0, hh = 0, bpp = 0, channels = 0;
    bool differ = false;
    if (qx_j2k_set_input_image_file(h, path) == 0 && qx_j2k_get_input_image_info(h, &w, &hh, &bpp, &channels) == 0) {
        uint32_t v0 = 0, h0 = 0;
        qx_j2k_get_input_j2k_channel_subsampling(h, 0, &v0, &h0);
        for (uint64_t c = 1; c < channels; ++c) {
            uint32_t v = 0, hs = 0;
            qx_j2k_get_input_j2k_channel_subsampling(h, int32_t(c), &v, &hs);
            differ = differ || v != v0 || hs != h0;
        }
    }
    for (uint64_t c = 0; differ && c < channels && c < 16; ++c) {
        uint8_t* buffer = nullptr;
        uint64_t length = 0, height = 0, width = 0, n = 0, bits = 0;
        int status = qx_j2k_set_input_image_file(h, path);
        if (status == 0) status = qx_j2k_set_input_j2k_selected_channel(h, int32_t(c));
        if (status == 0) status = qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &n, &bits, 0);
        if (status == 0) write_file(prefix + ".c" + std::to_string(c) + ".raw", buffer, length);
        if (buffer) qx_j2k_free(h, buffer);
        line += " channel " + std::to_string(status) + " " + std::to_string(height) + " " + std::to_string(width) +
                " " + std::to_string(n) + " " + std::to_string(length);
    }
    qx_j2k_destroy(h);
}

void through_qxic(const char* path, std::string& line)
{
    qxic_t* ctx = qxic_create();
    if (!ctx) return;
    int status = qxic_read_image_file(ctx, path);
    if (status == 0) status = qxic_decode(ctx);
    line += " qxic " + std::to_string(status);
    if (status == 0)
        line += " " + std::to_string(qxic_get_width(ctx)) + " " + std::to_string(qxic_get_height(ctx)) + " " +
                std::to_string(qxic_get_bpp(ctx));
    qxic_destroy(ctx);
}

}  // namespace

int encode(char** argv, int argc)
{
    qx_j2k_t* h = nullptr;
    if (qx_j2k_create(&h) != 0) return 1;
    int status = qx_j2k_set_input_image_file(h, argv[2]);
    if (status == 0) status = qx_j2k_set_output_j2k_xform(h, std::atoi(argv[5]), std::atoi(argv[6]));
    if (status == 0 && argc > 7) status = qx_j2k_set_output_j2k_layers(h, uint32_t(std::atoi(argv[7])));
    if (status == 0 && argc > 8) status = qx_j2k_set_output_j2k_ratio(h, float(std::atof(argv[8])));
    if (status == 0) status = qx_j2k_get_output_image_file_type(h, argv[3], std::atoi(argv[4]));
    qx_j2k_destroy(h);
    if (status) std::fprintf(stderr, "encode: status %d\n", status);
    return status ? 1 : 0;
}

int main(int argc, char** argv)
{
    if (argc >= 7 && std::string(argv[1]) == "--encode") return encode(argv, argc);
    if (argc != 3) {
        std::fprintf(stderr, "usage: corpus_decode <file> <output prefix>\n");
        return 2;
    }
    std::string line;
    const int status = whole(argv[1], argv[2], line);
    if (status == 0) components(argv[1], argv[2], line);
    through_qxic(argv[1], line);
    std::printf("%s\n", line.c_str());
    return 0;
}
