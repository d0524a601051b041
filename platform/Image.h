// Platform images (UIImage's and CGImage's role): 8-bit BGRA pixels, packed
// rows, straight (not premultiplied) alpha, with an orientation tag that says
// how the stored pixels are shown. Drawing operations make new images; the
// source is never changed. Files are written and read by libjpeg and LodePNG
// (JPEG, PNG) and by the library's image codecs (qxic: BMP, TIFF, PNM, JPEG 2000).
//
// Thread safety: an Image is a value; its operations may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

class Image {
public:
    enum class Orientation { up, down, left, right, upMirrored, downMirrored, leftMirrored, rightMirrored };

    Image() = default;
    // width x height pixels of 4 bytes (B, G, R, A); `bgra` holds width * height * 4 bytes.
    Image(int width, int height, std::vector<uint8_t> bgra, Orientation orientation = Orientation::up);
    static Image filled(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255);

    int width() const { return width_; }
    int height() const { return height_; }
    Orientation orientation() const { return orientation_; }
    const std::vector<uint8_t>& bgra() const { return bgra_; }
    const uint8_t* pixel(int x, int y) const { return &bgra_[(static_cast<size_t>(y) * width_ + x) * 4]; }
    bool empty() const { return width_ == 0 || height_ == 0; }

    // Encoded files: JPEG (quality 0 to 1) and PNG; empty on failure.
    std::vector<uint8_t> jpegRepresentation(double quality) const;
    std::vector<uint8_t> pngRepresentation() const;
    // PNG (alpha kept) or any file the image codecs read (BMP, JPEG, JPEG 2000,
    // TIFF, PNM); none when it cannot be read.
    static std::optional<Image> decode(const std::vector<uint8_t>& file);

    // The image turned clockwise (as shown) by `radians` about its centre onto a
    // canvas that is the turned rectangle's bounding box; uncovered areas are
    // transparent.
    Image rotated(double radians) const;
    // The pixels redrawn upright as the orientation tag says they are shown.
    Image reoriented() const;
    // The whole image drawn into width x height; `opaque` drops the alpha.
    Image resized(int width, int height, bool opaque) const;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<uint8_t> bgra_;
    Orientation orientation_ = Orientation::up;
};

}  // namespace Platform
