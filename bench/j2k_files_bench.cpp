// JPEG 2000 from file to file, as users run it: every encoding and decoding is a process
// of its own, ours through the public interface (bench/j2k_file/qx_j2k_file.cpp, over
// libLumivex.so) beside opj_compress / opj_decompress and grk_compress / grk_decompress
// on the same files, one thread each. The processes of one iteration run in turn; each
// reports the CPU time (user + system) and the wall time of the whole process, start-up
// and file reading and writing included.
//
// Inputs: scikit-image's astronaut scaled to 2048 x 2048 (OpenCV's Lanczos filter),
// its camera (512 x 512 grey) and coffee (600 x 400, scaled to 1200 x 800), and dlib's
// group photo bald_guys (1986 x 1545, and scaled to 4096 x 4096); codestreams to decode are made by opj_compress
// from those, and, for many small tiles, by
// grk_compress (15 x 15 tiles of 37 x 37 with 7 levels on a 512 x 512 colour image,
// which opj_compress refuses to write). Lossy cases also report the size and the PSNR
// of every coder's codestream (decoded by opj_decompress), so that speed is compared
// at the same work.
//
// Counters: "ours_ms", "openjpeg_ms", "grok_ms" (median CPU milliseconds of one
// process), "x_openjpeg" and "x_grok" (the median over iterations of the peer's CPU time
// over ours: above 1 means ours is faster), "x_openjpeg_wall" the same on wall time.
// Decode/components16384_levels32_layers256_sparse is a codestream that the peers give
// up on: their time to refuse it is set beside ours to decode it.
// J2K_FILES_BENCH_KEEP=1 keeps the work folder (/tmp/j2k_files_bench_<pid>).
#include <benchmark/benchmark.h>
#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

#ifndef QX_J2K_FILE_PROGRAM
#error "QX_J2K_FILE_PROGRAM names the program that encodes and decodes through the library"
#endif

namespace {

const char* kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
// A group photo of 1986 x 1545: smooth skin, sky and shadows.
const char* kGroupPhoto = "/usr/share/doc/libdlib19.1/examples/faces/bald_guys.jpg";

std::string g_dir;

std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

struct Run {
    double cpu = 0, wall = 0;
    int status = -1;
};

// Runs the command (words split at blanks; no shell) with its output thrown away.
Run run(const std::string& command)
{
    std::vector<std::string> words = split(command);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run r;
    pid_t pid = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "j2k_files_bench: cannot start %s\n", argv[0]);
        return r;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

bool must(const std::string& command)
{
    const Run r = run(command);
    if (r.status != 0) std::fprintf(stderr, "j2k_files_bench: '%s' answered %d\n", command.c_str(), r.status);
    return r.status == 0;
}

bool write_pnm(const std::string& path, const cv::Mat& image)
{
    std::ofstream f(path, std::ios::binary);
    const bool colour = image.channels() == 3;
    f << (colour ? "P6\n" : "P5\n") << image.cols << " " << image.rows << "\n255\n";
    for (int y = 0; y < image.rows; ++y)
        f.write(reinterpret_cast<const char*>(image.ptr(y)), std::streamsize(image.cols) * image.channels());
    return bool(f);
}

cv::Mat read_png(const std::string& name, bool colour)
{
    std::vector<unsigned char> pixels;
    unsigned w = 0, h = 0;
    if (lodepng::decode(pixels, w, h, kSkimage + name, colour ? LCT_RGB : LCT_GREY, 8) != 0) return {};
    return cv::Mat(int(h), int(w), colour ? CV_8UC3 : CV_8UC1, pixels.data()).clone();
}

// The source images, written once as PNM files.
bool make_inputs()
{
    const cv::Mat astronaut = read_png("astronaut.png", true), camera = read_png("camera.png", false),
                  coffee = read_png("coffee.png", true);
    cv::Mat group = cv::imread(kGroupPhoto, cv::IMREAD_COLOR);
    if (astronaut.empty() || camera.empty() || coffee.empty() || group.empty()) {
        std::fprintf(stderr,
                     "j2k_files_bench: the photos of scikit-image and dlib are missing (scripts/install-deps)\n");
        return false;
    }
    cv::cvtColor(group, group, cv::COLOR_BGR2RGB);
    cv::Mat big, mid, small, large;
    cv::resize(astronaut, big, cv::Size(2048, 2048), 0, 0, cv::INTER_LANCZOS4);
    cv::resize(group, large, cv::Size(4096, 4096), 0, 0, cv::INTER_LANCZOS4);
    cv::resize(coffee, mid, cv::Size(1200, 800), 0, 0, cv::INTER_LANCZOS4);
    cv::resize(astronaut, small, cv::Size(512, 512), 0, 0, cv::INTER_AREA);
    return write_pnm(g_dir + "/astronaut2048.ppm", big) && write_pnm(g_dir + "/coffee1200.ppm", mid) &&
           write_pnm(g_dir + "/camera512.pgm", camera) && write_pnm(g_dir + "/astronaut512.ppm", small) &&
           write_pnm(g_dir + "/group1986.ppm", group) && write_pnm(g_dir + "/group4096.ppm", large);
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Commands {
    std::string ours, openjpeg, grok;
};

void time_commands(benchmark::State& state, const Commands& c)
{
    std::vector<double> ours, opj, grk, x_opj, x_grk, x_opj_wall;
    for (auto _ : state) {
        const Run a = run(c.ours), b = run(c.openjpeg), g = run(c.grok);
        if (a.status != 0 || b.status != 0 || g.status != 0) {
            state.SkipWithError(("a command failed: ours " + std::to_string(a.status) + ", openjpeg " +
                                 std::to_string(b.status) + ", grok " + std::to_string(g.status))
                                    .c_str());
            return;
        }
        ours.push_back(a.cpu), opj.push_back(b.cpu), grk.push_back(g.cpu);
        x_opj.push_back(b.cpu / a.cpu), x_grk.push_back(g.cpu / a.cpu), x_opj_wall.push_back(b.wall / a.wall);
    }
    state.counters["ours_ms"] = median(ours) * 1e3;
    state.counters["openjpeg_ms"] = median(opj) * 1e3;
    state.counters["grok_ms"] = median(grk) * 1e3;
    state.counters["x_openjpeg"] = median(x_opj);
    state.counters["x_grok"] = median(x_grk);
    state.counters["x_openjpeg_wall"] = median(x_opj_wall);
}

// PSNR of a codestream against the source, decoded by opj_decompress.
double psnr_of(const std::string& codestream, const std::string& source)
{
    const std::string decoded = codestream + ".check" + source.substr(source.size() - 4);
    if (!must("opj_decompress -i " + codestream + " -o " + decoded)) return 0;
    std::vector<cv::Mat> images;
    for (const std::string* path : {&source, &decoded}) {
        std::ifstream f(*path, std::ios::binary);
        std::string magic;
        int w = 0, h = 0, maxval = 0;
        f >> magic;
        // Header fields, each after blanks or comment lines.
        for (int* field : {&w, &h, &maxval}) {
            while (f >> std::ws && f.peek() == '#') f.ignore(1 << 20, '\n');
            f >> *field;
        }
        f.get();
        cv::Mat m(h, w, magic == "P6" ? CV_8UC3 : CV_8UC1);
        f.read(reinterpret_cast<char*>(m.data), std::streamsize(m.total() * m.elemSize()));
        if (!f) return 0;
        images.push_back(m);
    }
    return cv::PSNR(images[0], images[1]);
}

double file_size(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? double(st.st_size) : 0;
}

// opj_compress-style options shared by the three encoders; every encoder is given
// opj_compress's default of six resolutions (five wavelet levels; ours would make
// seven by default) so that all do the same work.
void BM_Encode(benchmark::State& state, std::string input, std::string options, std::string ours_only)
{
    const std::string source = g_dir + "/" + input, stem = g_dir + "/enc";
    const Commands c{std::string(QX_J2K_FILE_PROGRAM) + " encode " + source + " " + stem + "_ours.j2k " + options +
                         " -n 6 -threads 1" + ours_only,
                     "opj_compress -i " + source + " -o " + stem + "_opj.j2k " + options + " -n 6",
                     "grk_compress -i " + source + " -o " + stem + "_grk.j2k " + options + " -n 6 -H 1"};
    time_commands(state, c);
    if (options.find("-r ") != std::string::npos || options.find("-q ") != std::string::npos) {
        for (const char* who : {"ours", "opj", "grk"}) {
            const std::string cs = stem + "_" + who + ".j2k";
            state.counters[std::string("kB_") + who] = file_size(cs) / 1e3;
            state.counters[std::string("dB_") + who] = psnr_of(cs, source);
        }
    }
}

// Grey images are written as PGX, colour ones as PPM (a PGX file holds one component).
void BM_Decode(benchmark::State& state, std::string codestream, std::string type)
{
    const std::string cs = g_dir + "/" + codestream, out = g_dir + "/dec";
    const Commands c{std::string(QX_J2K_FILE_PROGRAM) + " decode " + cs + " " + out + "_ours" + type + " -threads 1",
                     "opj_decompress -i " + cs + " -o " + out + "_opj" + type,
                     "grk_decompress -i " + cs + " -o " + out + "_grk" + type + " -H 1"};
    time_commands(state, c);
}

// A codestream that the peers give up on (they answer with an error): their CPU
// time until they do is the yardstick; ours must decode it.
void BM_DecodeGivenUpByPeers(benchmark::State& state, std::string codestream)
{
    const std::string cs = g_dir + "/" + codestream, out = g_dir + "/dec";
    std::vector<double> ours, opj, grk, x_opj, x_grk;
    for (auto _ : state) {
        const Run a = run(std::string(QX_J2K_FILE_PROGRAM) + " decode " + cs + " " + out + "_ours.raw -threads 1");
        const Run b = run("opj_decompress -i " + cs + " -o " + out + "_opj.raw");
        const Run g = run("grk_decompress -i " + cs + " -o " + out + "_grk.raw -H 1");
        if (a.status != 0) {
            state.SkipWithError(("ours answered " + std::to_string(a.status)).c_str());
            return;
        }
        ours.push_back(a.cpu), opj.push_back(b.cpu), grk.push_back(g.cpu);
        x_opj.push_back(b.cpu / a.cpu), x_grk.push_back(g.cpu / a.cpu);
    }
    state.counters["ours_ms"] = median(ours) * 1e3;
    state.counters["openjpeg_ms"] = median(opj) * 1e3;
    state.counters["grok_ms"] = median(grk) * 1e3;
    state.counters["x_openjpeg"] = median(x_opj);
    state.counters["x_grok"] = median(x_grk);
}

// 16,384 components of 8 bits (49 KB, almost all of it the SIZ segment), 256 layers
// and 32 levels: the first component has one sample, the others none (subsampled
// by 2 on an image of one sample at an odd origin), and the tile holds 16 empty
// packets. A decoder that sets up every component of a tile before its packets
// pays for 16,384 x 97 bands.
bool write_sparse_components(const std::string& path)
{
    std::vector<uint8_t> b;
    auto put16 = [&b](uint32_t v) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    };
    auto put32 = [&put16](uint32_t v) {
        put16(v >> 16);
        put16(v & 0xFFFF);
    };
    const uint32_t components = 16384;
    const uint8_t levels = 32;
    put16(0xFF4F);
    put16(0xFF51);
    put16(38 + 3 * components);
    put16(0);
    for (uint32_t v : {2u, 2u, 1u, 1u, 2u, 2u, 0u, 0u}) put32(v);
    put16(components);
    for (uint32_t c = 0; c < components; ++c) b.insert(b.end(), {7, uint8_t(c ? 2 : 1), uint8_t(c ? 2 : 1)});
    put16(0xFF52);
    put16(12);
    b.insert(b.end(), {0, 0, 1, 0, 0, levels, 4, 4, 0, 1});  // LRCP, 256 layers, 5/3
    put16(0xFF5C);
    put16(3 + 3 * levels + 1);
    b.push_back(0x20);
    for (int i = 0; i < 3 * levels + 1; ++i) b.push_back(9 << 3);
    put16(0xFF90);
    put16(10);
    put16(0);
    put32(14 + 16);
    b.push_back(0);
    b.push_back(1);
    put16(0xFF93);
    b.insert(b.end(), 16, 0);
    put16(0xFFD9);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(f);
}

struct Case {
    const char* name;
    const char* input;
    const char* options;
    const char* ours_only = "";  // options of our file program alone
};

// The encodings: lossless and 9/7 at a ratio, untiled and tiled, and PSNR targets.
const Case kEncodings[] = {
    {"astronaut2048/lossless", "astronaut2048.ppm", ""},
    {"astronaut2048/lossless/tiles256", "astronaut2048.ppm", "-t 256,256"},
    {"astronaut2048/lossless/tiles64", "astronaut2048.ppm", "-t 64,64"},
    {"astronaut2048/ratio20", "astronaut2048.ppm", "-r 20 -I"},
    {"astronaut2048/ratio20/tiles256", "astronaut2048.ppm", "-r 20 -I -t 256,256"},
    {"astronaut2048/ratio20/tiles64", "astronaut2048.ppm", "-r 20 -I -t 64,64"},
    {"astronaut2048/psnr35", "astronaut2048.ppm", "-q 35 -I"},
    {"group1986/lossless/tiles64", "group1986.ppm", "-t 64,64"},
    // The output made in memory and then written by the program (the rows above
    // have the library write the file): 775 and 1,024 tiles, each appended to it.
    {"group1986/lossless/tiles64/memory", "group1986.ppm", "-t 64,64", " -memory"},
    {"group4096/lossless/tiles128/memory", "group4096.ppm", "-t 128,128", " -memory"},
    {"group1986/ratio10", "group1986.ppm", "-r 10 -I"},
    {"group1986/ratio20/tiles256", "group1986.ppm", "-r 20 -I -t 256,256"},
    {"group1986/ratio20/tiles64", "group1986.ppm", "-r 20 -I -t 64,64"},
    {"coffee1200/lossless", "coffee1200.ppm", ""},
    {"coffee1200/ratio20", "coffee1200.ppm", "-r 20 -I"},
    {"coffee1200/ratio20/tiles256", "coffee1200.ppm", "-r 20 -I -t 256,256"},
    {"coffee1200/ratio20/tiles64", "coffee1200.ppm", "-r 20 -I -t 64,64"},
    {"coffee1200/psnr35", "coffee1200.ppm", "-q 35 -I"},
    {"camera512/lossless", "camera512.pgm", ""},
    {"camera512/lossless/tiles64", "camera512.pgm", "-t 64,64"},
    {"camera512/ratio20", "camera512.pgm", "-r 20 -I"},
    {"camera512/ratio20/tiles64", "camera512.pgm", "-r 20 -I -t 64,64"},
    {"camera512/psnr35", "camera512.pgm", "-q 35 -I"},
};

// The codestreams to decode: name, source, the maker's command options.
const Case kDecodings[] = {
    {"astronaut2048/lossless", "astronaut2048.ppm", ""},
    {"astronaut2048/lossless/tiles256", "astronaut2048.ppm", "-t 256,256"},
    {"astronaut2048/lossless/tiles64", "astronaut2048.ppm", "-t 64,64"},
    {"astronaut2048/ratio20", "astronaut2048.ppm", "-r 20 -I"},
    {"astronaut2048/ratio20/tiles256", "astronaut2048.ppm", "-r 20 -I -t 256,256"},
    {"astronaut2048/ratio20/tiles64", "astronaut2048.ppm", "-r 20 -I -t 64,64"},
    {"camera512/lossless/tiles64", "camera512.pgm", "-t 64,64"},
    {"camera512/ratio20/tiles64", "camera512.pgm", "-r 20 -I -t 64,64"},
    {"group1986/ratio20", "group1986.ppm", "-r 20 -I"},
    {"astronaut512/lossless/tiles37_levels7", "astronaut512.ppm", "grk -t 37,37 -n 8"},
};

std::string file_name(std::string name)
{
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

}  // namespace

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/j2k_files_bench_XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    g_dir = pattern;
    if (!make_inputs()) return 1;
    for (const Case& c : kEncodings)
        benchmark::RegisterBenchmark((std::string("Encode/") + c.name).c_str(), BM_Encode, std::string(c.input),
                                     std::string(c.options), std::string(c.ours_only))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    for (const Case& c : kDecodings) {
        const std::string cs = file_name(c.name) + ".j2k", options = c.options;
        const bool grok = options.rfind("grk", 0) == 0;
        const std::string maker = grok ? "grk_compress -H 1" + options.substr(3) : "opj_compress " + options;
        if (!must(maker + " -i " + g_dir + "/" + c.input + " -o " + g_dir + "/" + cs)) return 1;
        benchmark::RegisterBenchmark((std::string("Decode/") + c.name).c_str(), BM_Decode, cs,
                                     std::string(std::strstr(c.input, ".ppm") ? ".ppm" : ".pgx"))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(7);
    }
    if (!write_sparse_components(g_dir + "/sparse_components.j2k")) return 1;
    benchmark::RegisterBenchmark("Decode/components16384_levels32_layers256_sparse", BM_DecodeGivenUpByPeers,
                                 std::string("sparse_components.j2k"))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!std::getenv("J2K_FILES_BENCH_KEEP")) must("rm -rf " + g_dir);
    return 0;
}
