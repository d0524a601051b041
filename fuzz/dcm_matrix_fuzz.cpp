// libFuzzer target over the DICOM file and matrix functions: the input is a
// Part 10 buffer turned into matrices (from memory and from a file), its header
// written without pixel data and read again, and the same bytes read as a raw
// file into a buffer and into byte and word matrices of the size the option
// byte chooses. Every sample of a matrix made is read.
//
// Input: option byte (bits 0-2: rows, bits 3-5: columns, bits 6-7: offset),
// then the file. Seeds: fuzz/make_corpus (pydicom's small files); dictionary:
// fuzz/dcm_matrix.dict (the DICOM one).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "qx_dcm.h"

namespace {

std::string tempPath()
{
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/dcm_matrix_fuzz_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) std::abort();
        close(fd);
        path = name;
    }
    return path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

template <typename T> void touch(T** matrix, int32_t rows, int32_t columns)
{
    if (!matrix) return;
    unsigned sum = 0;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) sum += matrix[r][c];
    volatile unsigned sink = sum;
    (void)sink;
}

// Reads and releases what a matrix extraction made.
void release(int32_t code, void** m[3], int32_t bits, int32_t rows, int32_t columns)
{
    for (int i = 0; i < 3; ++i) {
        if (!m[i]) continue;
        if (code != 0) std::abort();  // a failure hands out nothing
        if (bits > 8) {
            touch(reinterpret_cast<uint16_t**>(m[i]), rows, columns);
            DeleteWordMatrix(reinterpret_cast<uint16_t**>(m[i]));
        } else {
            touch(reinterpret_cast<unsigned char**>(m[i]), rows, columns);
            DeleteByteMatrix(reinterpret_cast<unsigned char**>(m[i]));
        }
    }
}

void fromBuffer(const uint8_t* data, size_t size)
{
    // The function takes the buffer over (free_data 1).
    auto* copy = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (!copy) return;
    if (size) std::memcpy(copy, data, size);
    void** m[3] = {nullptr, nullptr, nullptr};
    int32_t kind = 0, bits = 0, rows = 0, columns = 0;
    int32_t code = DCMBufferToMatrices(copy, size, 1, &m[0], &m[1], &m[2], &kind, &bits, &rows, &columns);
    release(code, m, bits, rows, columns);
}

void header(const uint8_t* data, size_t size)
{
    unsigned char* out = nullptr;
    uint64_t length = 0;
    if (DCMHeaderToBufferFromBuffer(data, size, &out, &length) == 0 && out) {
        qx_dcm_t* h = nullptr;
        if (qx_dcm_create(&h) == 0) {
            qx_dcm_input_buffer_ex(h, out, length, 1);
            qx_dcm_destroy(h);
        }
    }
    std::free(out);
}

void fromFile(const std::string& path, uint8_t option)
{
    void** m[3] = {nullptr, nullptr, nullptr};
    int32_t kind = 0, bits = 0, rows = 0, columns = 0;
    int32_t code = DCMToMatrices(path.c_str(), &m[0], &m[1], &m[2], &kind, &bits, &rows, &columns);
    release(code, m, bits, rows, columns);

    unsigned char* out = nullptr;
    uint64_t length = 0;
    DCMHeaderToBuffer(path.c_str(), &out, &length);
    std::free(out);
    out = nullptr;
    if (RawToBuffer(path.c_str(), &out, &length) == 0) {
        unsigned sum = 0;
        for (uint64_t i = 0; i < length; ++i) sum += out[i];
        volatile unsigned sink = sum;
        (void)sink;
    }
    std::free(out);

    // Small shapes, a zero and a negative one among them.
    static const int32_t sizes[8] = {1, 2, 3, 7, 16, 0, -1, 64};
    const int32_t r = sizes[option & 7], c = sizes[(option >> 3) & 7];
    static const uint64_t offsets[4] = {0, 1, 128, UINT64_MAX};
    const uint64_t offset = offsets[option >> 6];
    unsigned char** bytes = nullptr;
    if (RawToByteMatrix(path.c_str(), offset, r, c, &bytes) == 0) touch(bytes, r, c);
    DeleteByteMatrix(bytes);
    uint16_t** words = nullptr;
    if (RawToWordMatrix(path.c_str(), offset, r, c, &words) == 0) touch(words, r, c);
    DeleteWordMatrix(words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t option = data[0];
    ++data;
    --size;
    fromBuffer(data, size);
    header(data, size);
    const std::string path = tempPath();
    writeFile(path, data, size);
    fromFile(path, option);
    return 0;
}
