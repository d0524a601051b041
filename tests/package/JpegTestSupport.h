// Test support for the package tests: fixtures made with the libjpeg-turbo
// command-line tools from a skimage photo, and libjpeg itself as the oracle for
// coefficients and quantisation tables (linked into the tests only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace PackageTest {

typedef std::vector<uint8_t> Bytes;

// A fresh directory under /tmp, removed when the test binary ends.
const std::string& TempDir();
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
// Runs a shell command; returns its exit status.
int Shell(const std::string& command);
// Runs a shell command and returns what it wrote to standard output.
std::string RunOutput(const std::string& command);

// A PPM of the skimage astronaut photo resized to width x height (cached).
std::string PhotoPpm(int width, int height);
// cjpeg over the photo at that size with the given options, e.g. "-sample 1x1".
Bytes MakeJpeg(int width, int height, const std::string& cjpegOptions);
// jpegtran with the given options over a JPEG.
Bytes Jpegtran(const Bytes& jpeg, const std::string& options);
// djpeg -dct int -nosmooth: packed RGB rows.
Bytes DjpegRgb(const Bytes& jpeg, int* width, int* height);

struct LibjpegCoefficients {
    int width = 0, height = 0, components = 0;
    int h[4] = {0, 0, 0, 0}, v[4] = {0, 0, 0, 0};
    int blocksX[4] = {0, 0, 0, 0}, blocksY[4] = {0, 0, 0, 0};  // padded to whole MCUs
    std::vector<std::vector<int16_t>> blocks;                  // per component, 64 per block, natural order
    std::vector<std::vector<uint16_t>> quant;                  // per component, natural order
    bool ok = false;
};
// jpeg_read_coefficients of libjpeg.
LibjpegCoefficients ReadCoefficients(const Bytes& jpeg);
// The same coefficients in our coefficient-image layout (padded grid, 3 values a position).
std::vector<int16_t> CoefficientImageOf(const LibjpegCoefficients& c);

}  // namespace PackageTest
