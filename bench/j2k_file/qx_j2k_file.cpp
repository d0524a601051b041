// qx_j2k_file: one encoding or decoding from a file to a file through the public
// JPEG 2000 interface, as a user's program makes it. Timed as a whole process beside
// opj_compress / opj_decompress and grk_compress / grk_decompress on the same files
// (bench/j2k_files_bench.cpp, or /usr/bin/time).
//
//   qx_j2k_file encode IN OUT [-r RATIO] [-q PSNR] [-t W,H] [-n LEVELS] [-l LAYERS]
//                             [-b CBW,CBH] [-I] [-threads N] [-memory]
//     IN: any image the handle reads (PNM, PGX, BMP, TIFF, PNG, JPEG, ...);
//     OUT: .j2k/.j2c (codestream) or .jp2. Without -r or -q the encoding is lossless
//     (5/3); -I asks for the irreversible 9/7 even then. -n counts wavelet levels as
//     opj_compress does (resolutions - 1 = -n - 1): give the opj figure, e.g. -n 6.
//     -memory: the output is made in memory (qx_j2k_get_output_image, the handle's
//     buffer) and then written with stdio, as a program does that keeps the bytes;
//     without it the handle writes the file (qx_j2k_get_output_image_file).
//   qx_j2k_file decode IN OUT [-r REDUCE] [-threads N]
//     OUT: .pgx (the first component only), .ppm/.pgm/.pnm, .tif, .png, .bmp or .raw
//     (planar samples).
// Exit status 0 on success, else 1 with the failing call and its status.
#include <qx_j2k.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: qx_j2k_file encode IN OUT [-r RATIO] [-q PSNR] [-t W,H] [-n RESOLUTIONS] [-l LAYERS]\n"
                 "                               [-b CBW,CBH] [-I] [-threads N] [-memory]\n"
                 "       qx_j2k_file decode IN OUT [-r REDUCE] [-threads N]\n");
    return 2;
}

bool ends_with(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

int output_type(const std::string& path)
{
    if (ends_with(path, ".jp2")) return QX_J2K_TYPE_JP2;
    if (ends_with(path, ".j2k") || ends_with(path, ".j2c")) return QX_J2K_TYPE_J2K;
    if (ends_with(path, ".pgx")) return QX_J2K_TYPE_PGX;
    if (ends_with(path, ".ppm") || ends_with(path, ".pgm") || ends_with(path, ".pnm")) return QX_J2K_TYPE_PNM;
    if (ends_with(path, ".tif") || ends_with(path, ".tiff")) return QX_J2K_TYPE_TIFF;
    if (ends_with(path, ".png")) return QX_J2K_TYPE_PNG;
    if (ends_with(path, ".bmp")) return QX_J2K_TYPE_BMP;
    if (ends_with(path, ".raw")) return QX_J2K_TYPE_RAW;
    return -1;
}

bool pair(const char* text, long* a, long* b)
{
    char* end = nullptr;
    *a = std::strtol(text, &end, 10);
    if (*end != ',') return false;
    *b = std::strtol(end + 1, &end, 10);
    return *end == '\0' && *a > 0 && *b > 0;
}

int check(int status, const char* call)
{
    if (status != 0) std::fprintf(stderr, "qx_j2k_file: %s failed with status %d\n", call, status);
    return status;
}

int log2_exact(long v)
{
    int e = 0;
    while ((1L << e) < v) ++e;
    return (1L << e) == v ? e : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return usage();
    const std::string mode = argv[1], in = argv[2], out = argv[3];
    const bool encode = mode == "encode";
    if (!encode && mode != "decode") return usage();
    double ratio = 0, psnr = 0;
    long tile_w = 0, tile_h = 0, cb_w = 0, cb_h = 0;
    int resolutions = 0, layers = 0, threads = 1, reduce = 0;
    bool irreversible = false, memory = false;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-I") {
            irreversible = true;
            continue;
        }
        if (a == "-memory") {
            memory = true;
            continue;
        }
        if (!v) return usage();
        ++i;
        if (a == "-r" && encode)
            ratio = std::atof(v);
        else if (a == "-r")
            reduce = std::atoi(v);
        else if (a == "-q" && encode)
            psnr = std::atof(v);
        else if (a == "-t" && encode) {
            if (!pair(v, &tile_w, &tile_h)) return usage();
        } else if (a == "-b" && encode) {
            if (!pair(v, &cb_w, &cb_h) || log2_exact(cb_w) < 2 || log2_exact(cb_h) < 2) return usage();
        } else if (a == "-n" && encode)
            resolutions = std::atoi(v);
        else if (a == "-l" && encode)
            layers = std::atoi(v);
        else if (a == "-threads")
            threads = std::atoi(v);
        else
            return usage();
    }
    const int type = output_type(out);
    if (type < 0 || (encode && type != QX_J2K_TYPE_J2K && type != QX_J2K_TYPE_JP2)) {
        std::fprintf(stderr, "qx_j2k_file: unknown output type of %s\n", out.c_str());
        return 2;
    }

    qx_j2k_t* h = nullptr;
    if (check(qx_j2k_create(&h), "qx_j2k_create")) return 1;
    int status = check(qx_j2k_set_internal_option(h, 4, threads), "qx_j2k_set_internal_option");
    if (!status) status = check(qx_j2k_set_input_image_file(h, in.c_str()), "qx_j2k_set_input_image_file");
    if (!status && !encode && reduce > 0)
        status =
            check(qx_j2k_set_input_j2k_resolution_level(h, reduce + 1, 0), "qx_j2k_set_input_j2k_resolution_level");
    if (!status && encode) {
        const bool lossy = irreversible || ratio > 0 || psnr > 0;
        status = check(qx_j2k_set_output_j2k_xform(h, lossy ? 0 : 1, resolutions > 0 ? resolutions - 1 : -1),
                       "qx_j2k_set_output_j2k_xform");
        if (!status && tile_w > 0)
            status = check(qx_j2k_set_output_j2k_tile_size(h, uint64_t(tile_w), uint64_t(tile_h)),
                           "qx_j2k_set_output_j2k_tile_size");
        if (!status && cb_w > 0)
            status = check(qx_j2k_set_output_j2k_codeblock_size(h, log2_exact(cb_h), log2_exact(cb_w)),
                           "qx_j2k_set_output_j2k_codeblock_size");
        if (!status && layers > 0)
            status = check(qx_j2k_set_output_j2k_layers(h, uint32_t(layers)), "qx_j2k_set_output_j2k_layers");
        // Without a target the encoder's default is 10:1; a ratio of 0 keeps every
        // pass, as opj_compress does without -r or -q.
        if (!status && psnr <= 0)
            status = check(qx_j2k_set_output_j2k_ratio(h, float(ratio > 0 ? ratio : 0)), "qx_j2k_set_output_j2k_ratio");
        if (!status && psnr > 0)
            status = check(qx_j2k_set_output_j2k_psnr(h, float(psnr)), "qx_j2k_set_output_j2k_psnr");
    }
    if (!status) status = check(qx_j2k_set_output_type(h, type), "qx_j2k_set_output_type");
    if (!status && memory) {
        uint8_t* bytes = nullptr;
        uint64_t length = 0;
        status = check(qx_j2k_get_output_image(h, &bytes, &length), "qx_j2k_get_output_image");
        if (!status) {
            std::FILE* f = std::fopen(out.c_str(), "wb");
            const bool written = f && std::fwrite(bytes, 1, length, f) == length;
            if (f && std::fclose(f) != 0) status = 1;
            if (!written) status = 1;
            if (status) std::fprintf(stderr, "qx_j2k_file: cannot write %s\n", out.c_str());
            qx_j2k_free(h, bytes);
        }
    } else if (!status) {
        status = check(qx_j2k_get_output_image_file(h, out.c_str()), "qx_j2k_get_output_image_file");
    }
    qx_j2k_destroy(h);
    return status ? 1 : 0;
}
