/*
 * Builds JPEG fixtures by running Python imaging and the cjpeg, jpegtran and djpeg command-line
 * tools, and reads JPEGs back through libjpeg to get reference coefficients. All fixtures and
 * intermediate files live under one temporary directory. TempDir creates that directory on its
 * first call, and a static holder deletes it when the program exits. PhotoPpm makes a resized
 * photo once per size and MakeJpeg compresses it. Jpegtran and DjpegRgb pass bytes through files
 * named with per-function counters. ReadCoefficients and CoefficientImageOf turn libjpeg's block
 * arrays into the padded grid, with three values per position, that the decoder under test
 * produces.
 */
#include "JpegTestSupport.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <jpeglib.h>

namespace PackageTest {

namespace {

// Owns the temporary directory: the constructor throws if mkdtemp cannot create it, and the
// destructor removes the whole tree with rm -rf.
struct TempDirHolder {
    std::string path;
    TempDirHolder()
    {
        // mkdtemp replaces the trailing X characters in place, so the template must be a writable
        // array rather than a pointer to a literal.
        char templ[] = "/tmp/qx_package_test_XXXXXX";
        const char* made = mkdtemp(templ);
        if (!made) throw std::runtime_error("mkdtemp failed");
        path = made;
    }
    ~TempDirHolder()
    {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
};

}  // namespace

const std::string& TempDir()
{
    // Function-local static: the directory is made on the first call, shared by every later call,
    // and destroyed with the other statics at exit.
    static TempDirHolder holder;
    return holder.path;
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; a missing file gives an empty vector, which PhotoPpm
    // treats as a cache miss. The extra parentheses stop the line from parsing as a function
    // declaration.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int Shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    // Returns the child's exit code, or -1 if it did not exit normally, for example when a signal
    // ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RunOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // If popen fails the result is empty, the same as a command that printed nothing.
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

std::string PhotoPpm(int width, int height)
{
    const std::string path = TempDir() + "/photo_" + std::to_string(width) + "x" + std::to_string(height) + ".ppm";
    // The cache is keyed by file name, so the image for each size is made once per run.
    if (ReadFile(path).empty()) {
        const std::string cmd =
            "/usr/bin/python3 -c \"from PIL import Image; "
            "Image.open('/usr/lib/python3/dist-packages/skimage/data/astronaut.png').convert('RGB')"
            ".resize((" +
            std::to_string(width) + "," + std::to_string(height) +
            "), Image.BILINEAR)"
            ".save('" +
            path + "')\"";
        // Any nonzero exit throws, so the test stops here instead of passing a missing file to
        // cjpeg.
        if (Shell(cmd) != 0) throw std::runtime_error("could not make " + path);
    }
    return path;
}

Bytes MakeJpeg(int width, int height, const std::string& cjpegOptions)
{
    // Each call gets a new output name, so earlier results are never overwritten; the third call
    // writes made_3.jpg.
    static int counter = 0;
    const std::string out = TempDir() + "/made_" + std::to_string(++counter) + ".jpg";
    if (Shell("cjpeg " + cjpegOptions + " -outfile '" + out + "' '" + PhotoPpm(width, height) + "'") != 0)
        throw std::runtime_error("cjpeg failed");
    return ReadFile(out);
}

Bytes Jpegtran(const Bytes& jpeg, const std::string& options)
{
    static int counter = 0;
    const std::string in = TempDir() + "/tran_in_" + std::to_string(++counter) + ".jpg";
    // Shares the counter value taken after the increment above, so tran_in_N is paired with
    // tran_out_N.
    const std::string out = TempDir() + "/tran_out_" + std::to_string(counter) + ".jpg";
    WriteFile(in, jpeg);
    if (Shell("jpegtran " + options + " -outfile '" + out + "' '" + in + "'") != 0)
        throw std::runtime_error("jpegtran failed");
    return ReadFile(out);
}

Bytes DjpegRgb(const Bytes& jpeg, int* width, int* height)
{
    static int counter = 0;
    const std::string in = TempDir() + "/djpeg_in_" + std::to_string(++counter) + ".jpg";
    const std::string out = TempDir() + "/djpeg_out_" + std::to_string(counter) + ".ppm";
    WriteFile(in, jpeg);
    // -dct int and -nosmooth fix the IDCT and the upsampling method. Stderr is silenced. If djpeg
    // fails, the result is empty bytes and width and height are left as they were.
    if (Shell("djpeg -dct int -nosmooth -ppm -outfile '" + out + "' '" + in + "' 2>/dev/null") != 0) return {};
    Bytes ppm = ReadFile(out);
    // P6\n<w> <h>\n255\n
    std::istringstream header(std::string(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 64)));
    std::string magic;
    int maxval = 0;
    header >> magic >> *width >> *height >> maxval;
    // tellg stops at the whitespace after maxval, and +1 skips that byte. For the header "P6\n40
    // 30\n255\n" (13 bytes), tellg is 12, so the pixels start at 13.
    const size_t offset = static_cast<size_t>(header.tellg()) + 1;
    return Bytes(ppm.begin() + static_cast<std::ptrdiff_t>(offset), ppm.end());
}

namespace {

// pub must be the first member so that the jpeg_error_mgr pointer libjpeg passes back can be cast
// to the whole struct to reach jump.
struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process, with a jump back to the setjmp in
// ReadCoefficients.
void OnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }

}  // namespace

LibjpegCoefficients ReadCoefficients(const Bytes& jpeg)
{
    LibjpegCoefficients result;
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    // Silences libjpeg's messages so that failing inputs do not add text to the test output.
    err.pub.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&cinfo);
    // Any libjpeg error lands here: the decompressor is released and a default result with ok
    // false is returned, dropping any fields already filled.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        result = LibjpegCoefficients();
        return result;
    }
    {
        jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&cinfo, TRUE);
        jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
        result.width = static_cast<int>(cinfo.image_width);
        result.height = static_cast<int>(cinfo.image_height);
        result.components = cinfo.num_components;
        // MCUs across, rounded up: for a 4:2:0 image 201 pixels wide, max_h_samp_factor is 2, so
        // this is (201 + 15) / 16 = 13.
        const int mcusX =
            static_cast<int>((cinfo.image_width + 8 * cinfo.max_h_samp_factor - 1) / (8 * cinfo.max_h_samp_factor));
        const int mcusY =
            static_cast<int>((cinfo.image_height + 8 * cinfo.max_v_samp_factor - 1) / (8 * cinfo.max_v_samp_factor));
        for (int c = 0; c < cinfo.num_components; ++c) {
            jpeg_component_info* comp = &cinfo.comp_info[c];
            result.h[c] = comp->h_samp_factor;
            result.v[c] = comp->v_samp_factor;
            // Padded to whole MCUs: 13 MCUs give 26 luma blocks at factor 2 and 13 chroma blocks
            // at factor 1.
            result.blocksX[c] = mcusX * comp->h_samp_factor;
            result.blocksY[c] = mcusY * comp->v_samp_factor;
            std::vector<int16_t> blocks(static_cast<size_t>(result.blocksX[c]) * result.blocksY[c] * 64);
            for (int by = 0; by < result.blocksY[c]; ++by) {
                // Fetches one block row at a time from libjpeg's virtual array and copies it out
                // before the next access call.
                JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                                   static_cast<JDIMENSION>(by), 1, FALSE);
                for (int bx = 0; bx < result.blocksX[c]; ++bx)
                    for (int k = 0; k < 64; ++k)
                        blocks[(static_cast<size_t>(by) * result.blocksX[c] + bx) * 64 + k] = row[0][bx][k];
            }
            result.blocks.push_back(std::move(blocks));
            // A component with no quantisation table gets 64 zeros instead of an error.
            std::vector<uint16_t> q(64, 0);
            if (comp->quant_table)
                for (int k = 0; k < 64; ++k) q[k] = comp->quant_table->quantval[k];
            result.quant.push_back(q);
        }
        jpeg_finish_decompress(&cinfo);
        result.ok = true;
    }
    jpeg_destroy_decompress(&cinfo);
    return result;
}

std::vector<int16_t> CoefficientImageOf(const LibjpegCoefficients& c)
{
    // Padded width in pixels; because blocksX is a multiple of h, 26 luma blocks at h 2 give 208.
    const int pw = c.blocksX[0] * 8 / c.h[0] * c.h[0];
    const int ph = c.blocksY[0] * 8;
    std::vector<int16_t> image(static_cast<size_t>(pw) * ph * 3, 0);
    // Fills at most three components; any further component is ignored, and missing ones stay
    // zero.
    for (int comp = 0; comp < 3 && comp < c.components; ++comp) {
        // Subsampling ratio against luma: for 4:2:0 chroma, sx and sy are both 2, so each chroma
        // coefficient covers a 2x2 patch of positions.
        const int sx = c.h[0] / c.h[comp], sy = c.v[0] / c.v[comp];
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) {
                // Maps each position onto the component's block grid, with the 64 values of a
                // block laid out spatially. For chroma at sx 2, x 18 gives cx 9, which is block
                // column 1, column 1 inside the block.
                const int cx = x / sx, cy = y / sy;
                const size_t block = static_cast<size_t>(cy / 8) * c.blocksX[comp] + cx / 8;
                image[(static_cast<size_t>(y) * pw + x) * 3 + comp] =
                    c.blocks[comp][block * 64 + (cy % 8) * 8 + cx % 8];
            }
    }
    return image;
}

}  // namespace PackageTest
