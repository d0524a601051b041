/*
 * Implements the Image value type on top of OpenCV matrices. view wraps an image's pixels as a
 * 4-channel matrix without copying, each operation draws into a new matrix, and fromMat copies the
 * result back into a packed BGRA Image. Encoding goes to libjpeg, which uses a jump-based error
 * exit, and to LodePNG. Decoding sends a file with the PNG signature to LodePNG and every other
 * file to the image codecs, converting grey, RGB and bilevel pixels to BGRA. Every image made here
 * is tagged Orientation::up.
 */
#include "Image.h"

#include "qxic.h"

#include <jpeglib.h>
#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace Platform {

namespace {

// A matrix header over the image's own bytes, with no copy. The const_cast only fits cv::Mat's
// constructor: every caller reads through the view into a separate output matrix.
cv::Mat view(const Image& image)
{
    return cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uint8_t*>(image.bgra().data()));
}

Image fromMat(const cv::Mat& mat, Image::Orientation orientation = Image::Orientation::up)
{
    cv::Mat bgra;
    // Four channels are taken as BGRA and three as BGR; anything else is treated as grey.
    if (mat.channels() == 4)
        bgra = mat;
    else if (mat.channels() == 3)
        cv::cvtColor(mat, bgra, cv::COLOR_BGR2BGRA);
    else
        cv::cvtColor(mat, bgra, cv::COLOR_GRAY2BGRA);
    // A non-continuous matrix (a region of a larger one) is cloned first, because the byte copy
    // below assumes packed rows of cols * 4 bytes. A 640x480 result copies 1,228,800 bytes.
    if (!bgra.isContinuous()) bgra = bgra.clone();
    return Image(bgra.cols, bgra.rows, std::vector<uint8_t>(bgra.data, bgra.data + bgra.total() * 4), orientation);
}

// libjpeg reports a fatal error through error_exit, which must not return.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Leaves libjpeg by jumping back to the setjmp in encodeJpeg. The cast holds because info->err
// points at manager, which is JpegError's first member.
void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// 24-bit BGR rows to a baseline JPEG (4:2:0, libjpeg's standard tables scaled to
// `quality`, 0 to 100). Only plain C data lives across the jump.
std::vector<uint8_t> encodeJpeg(const cv::Mat& bgr, int quality)
{
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    // On any libjpeg error the jump returns here with a nonzero value, the block is skipped and
    // out stays empty, so the caller gets an empty vector. The destroy and free below run on both
    // paths.
    if (setjmp(error.jump) == 0) {
        jpeg_create_compress(&info);
        // libjpeg allocates and grows buffer as it writes; size holds the byte count once
        // jpeg_finish_compress is done.
        jpeg_mem_dest(&info, &buffer, &size);
        info.image_width = static_cast<JDIMENSION>(bgr.cols);
        info.image_height = static_cast<JDIMENSION>(bgr.rows);
        info.input_components = 3;
        // JCS_EXT_BGR lets libjpeg read OpenCV's BGR rows as they are, with no swap to RGB.
        info.in_color_space = JCS_EXT_BGR;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, quality, TRUE);
        jpeg_start_compress(&info, TRUE);
        // next_scanline advances by one for each written row, so rows are fed top to bottom until
        // all image_height rows are taken.
        while (info.next_scanline < info.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(bgr.ptr<unsigned char>(static_cast<int>(info.next_scanline)));
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        if (buffer) out.assign(buffer, buffer + size);
    }
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// PNG through LodePNG, alpha kept.
std::optional<Image> decodePng(const std::vector<uint8_t>& file)
{
    std::vector<unsigned char> rgba;
    unsigned width = 0, height = 0;
    // A decode error or a zero-sized result gives none. LodePNG converts any PNG colour type to
    // 8-bit RGBA, so alpha is kept and opaque types get 255.
    if (lodepng::decode(rgba, width, height, file, LCT_RGBA, 8) != 0 || width == 0 || height == 0) return std::nullopt;
    cv::Mat bgra;
    cv::cvtColor(cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC4, rgba.data()), bgra,
                 cv::COLOR_RGBA2BGRA);
    return fromMat(bgra);
}

// Every other format our image codecs read (BMP, JPEG, JPEG 2000, TIFF, PNM):
// grey, RGB or bilevel pixels.
std::optional<Image> decodeWithCodecs(const std::vector<uint8_t>& file)
{
    // The unique_ptr deleter destroys the codec handle on every return path.
    std::unique_ptr<qxic_t, int32_t (*)(qxic_t*)> codec(qxic_create(), qxic_destroy);
    if (!codec || qxic_read_image(codec.get(), file.data(), file.size()) != 0 || qxic_decode(codec.get()) != 0)
        return std::nullopt;
    const int width = qxic_get_width(codec.get()), height = qxic_get_height(codec.get());
    const int bits = qxic_get_bpp(codec.get());
    if (width <= 0 || height <= 0) return std::nullopt;
    unsigned char* raw = nullptr;
    uint64_t size = 0;
    if (qxic_write_image(codec.get(), "raw", &raw, &size) != 0 || !raw) return std::nullopt;
    // From here the exported buffer is released through qxic_free on every return.
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(raw, qxic_free);
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    cv::Mat bgra;
    // Each branch first checks that the exported buffer holds enough bytes for width * height
    // pixels at that depth; any other depth gives none.
    if (bits == 24 && size >= count * 3) {
        cv::cvtColor(cv::Mat(height, width, CV_8UC3, raw), bgra, cv::COLOR_RGB2BGRA);
    } else if (bits == 8 && size >= count) {
        cv::cvtColor(cv::Mat(height, width, CV_8UC1, raw), bgra, cv::COLOR_GRAY2BGRA);
    } else if (bits == 1 && size >= (count + 7) / 8) {
        cv::Mat grey(height, width, CV_8UC1);
        for (size_t i = 0; i < count; ++i)
            grey.data[i] = (raw[i / 8] >> (7 - i % 8)) & 1 ? 0 : 255;  // a set bit is black
        cv::cvtColor(grey, bgra, cv::COLOR_GRAY2BGRA);
    } else {
        return std::nullopt;
    }
    return fromMat(bgra);
}

}  // namespace

Image::Image(int width, int height, std::vector<uint8_t> bgra, Orientation orientation)
    : width_(width), height_(height), bgra_(std::move(bgra)), orientation_(orientation)
{
    // Negative sizes, or a byte count other than width * height * 4, throw, so every Image has
    // exactly packed rows. A 0x0 image with an empty vector is valid and empty.
    if (width < 0 || height < 0 || bgra_.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
        throw std::invalid_argument("Image: pixel bytes do not match the size");
}

Image Image::filled(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a)
{
    // A zero width or height gives no pixels and an empty image.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = b;
        pixels[i + 1] = g;
        pixels[i + 2] = r;
        pixels[i + 3] = a;
    }
    return Image(width, height, std::move(pixels));
}

std::vector<uint8_t> Image::jpegRepresentation(double quality) const
{
    // An empty image encodes to an empty vector, the same result as a failure.
    if (empty()) return {};
    cv::Mat bgr;
    // Alpha is dropped first because the encoder takes three channels.
    cv::cvtColor(view(*this), bgr, cv::COLOR_BGRA2BGR);
    // The 0-to-1 quality is clamped and scaled to libjpeg's 0-to-100 range: 0.85 gives 85, and 1.7
    // gives 100.
    int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0));
    return encodeJpeg(bgr, q);
}

std::vector<uint8_t> Image::pngRepresentation() const
{
    if (empty()) return {};
    cv::Mat rgba;
    cv::cvtColor(view(*this), rgba, cv::COLOR_BGRA2RGBA);
    // Always 8-bit RGBA, as the pixels are: LodePNG would otherwise pick the
    // smallest colour type that holds them (RGB for an opaque image).
    lodepng::State state;
    state.encoder.auto_convert = 0;
    state.info_raw.colortype = LCT_RGBA;
    state.info_raw.bitdepth = 8;
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = 8;
    std::vector<unsigned char> out;
    // An encoder error gives an empty vector.
    if (lodepng::encode(out, rgba.data, static_cast<unsigned>(width_), static_cast<unsigned>(height_), state) != 0)
        return {};
    return out;
}

std::optional<Image> Image::decode(const std::vector<uint8_t>& file)
{
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.empty()) return std::nullopt;
    // Only the 8-byte PNG signature routes a file to LodePNG. Every other file, JPEG included,
    // goes to the codecs, which give none for anything they cannot read.
    if (file.size() >= 8 && std::equal(kPngSignature, kPngSignature + 8, file.begin())) return decodePng(file);
    return decodeWithCodecs(file);
}

Image Image::rotated(double radians) const
{
    if (empty()) return *this;
    double c = std::cos(radians), s = std::sin(radians);
    // The canvas is the bounding box of the turned rectangle. A 100x50 image turned 30 degrees
    // gives w = lround(86.6 + 25) = 112 and h = lround(50 + 43.3) = 93.
    int w = static_cast<int>(std::lround(std::fabs(width_ * c) + std::fabs(height_ * s)));
    int h = static_cast<int>(std::lround(std::fabs(width_ * s) + std::fabs(height_ * c)));
    // Quarter turns are exact pixel moves.
    double quarters = radians / (M_PI / 2);
    // Angles within 1e-12 of a whole number of quarter turns take this exact path. q is brought
    // into 0..3, so -pi/2 (quarters = -1) gives 3, a counterclockwise turn.
    if (std::fabs(quarters - std::round(quarters)) < 1e-12) {
        int q = ((static_cast<int>(std::lround(quarters)) % 4) + 4) % 4;
        cv::Mat out;
        // A whole number of full turns returns a plain copy of the pixels.
        if (q == 0) return Image(width_, height_, bgra_);
        cv::rotate(view(*this), out,
                   q == 1   ? cv::ROTATE_90_CLOCKWISE
                   : q == 2 ? cv::ROTATE_180
                            : cv::ROTATE_90_COUNTERCLOCKWISE);
        return fromMat(out);
    }
    // Image rows point down, so a clockwise turn on screen is a positive angle in
    // image coordinates: the destination pixel (u, v) shows the source at the
    // inverse turn about the centres.
    cv::Mat m = (cv::Mat_<double>(2, 3) << c, -s, 0, s, c, 0);
    // The translation puts the source centre (width_/2, height_/2) onto the canvas centre (w/2,
    // h/2), so the turn is about the centres.
    m.at<double>(0, 2) = w / 2.0 - (c * width_ / 2.0 - s * height_ / 2.0);
    m.at<double>(1, 2) = h / 2.0 - (s * width_ / 2.0 + c * height_ / 2.0);
    cv::Mat out;
    // Sampling is bilinear; canvas areas the turned source does not cover stay transparent black.
    cv::warpAffine(view(*this), out, m, cv::Size(w, h), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    return fromMat(out);
}

Image Image::reoriented() const
{
    // The clone leaves the source pixels untouched, and the up case returns this copy.
    cv::Mat out = view(*this).clone();
    switch (orientation_) {
    case Orientation::up: break;
    case Orientation::down: cv::rotate(out, out, cv::ROTATE_180); break;
    case Orientation::left: cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    case Orientation::right: cv::rotate(out, out, cv::ROTATE_90_CLOCKWISE); break;
    case Orientation::upMirrored: cv::flip(out, out, 1); break;
    // Each mirrored tag first flips left to right, then turns the same way as its unmirrored
    // counterpart.
    case Orientation::downMirrored:
        cv::flip(out, out, 1);
        cv::rotate(out, out, cv::ROTATE_180);
        break;
    case Orientation::leftMirrored:
        cv::flip(out, out, 1);
        cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
    case Orientation::rightMirrored:
        cv::flip(out, out, 1);
        cv::rotate(out, out, cv::ROTATE_90_CLOCKWISE);
        break;
    }
    return fromMat(out);
}

Image Image::resized(int width, int height, bool opaque) const
{
    // A non-positive target size gives an empty image.
    if (width <= 0 || height <= 0) return Image();
    cv::Mat out;
    // An empty source still yields a transparent canvas of the target size.
    if (empty())
        out = cv::Mat(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    else
        cv::resize(view(*this), out, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    // Setting the alpha plane to 255 after resizing makes every pixel opaque while the colours
    // stay as resized.
    if (opaque) {
        std::vector<cv::Mat> planes;
        cv::split(out, planes);
        planes[3].setTo(255);
        cv::merge(planes, out);
    }
    return fromMat(out);
}

}  // namespace Platform
