#include "Image.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Platform {

namespace {

cv::Mat view(const Image& image)
{
    return cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uint8_t*>(image.bgra().data()));
}

Image fromMat(const cv::Mat& mat, Image::Orientation orientation = Image::Orientation::up)
{
    cv::Mat bgra;
    if (mat.channels() == 4)
        bgra = mat;
    else if (mat.channels() == 3)
        cv::cvtColor(mat, bgra, cv::COLOR_BGR2BGRA);
    else
        cv::cvtColor(mat, bgra, cv::COLOR_GRAY2BGRA);
    if (!bgra.isContinuous()) bgra = bgra.clone();
    return Image(bgra.cols, bgra.rows, std::vector<uint8_t>(bgra.data, bgra.data + bgra.total() * 4), orientation);
}

}  // namespace

Image::Image(int width, int height, std::vector<uint8_t> bgra, Orientation orientation)
    : width_(width), height_(height), bgra_(std::move(bgra)), orientation_(orientation)
{
    if (width < 0 || height < 0 || bgra_.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
        throw std::invalid_argument("Image: pixel bytes do not match the size");
}

Image Image::filled(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a)
{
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
    if (empty()) return {};
    cv::Mat bgr;
    cv::cvtColor(view(*this), bgr, cv::COLOR_BGRA2BGR);
    std::vector<uint8_t> out;
    int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0));
    cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, q});
    return out;
}

std::vector<uint8_t> Image::pngRepresentation() const
{
    if (empty()) return {};
    std::vector<uint8_t> out;
    cv::imencode(".png", view(*this), out);
    return out;
}

std::optional<Image> Image::decode(const std::vector<uint8_t>& file)
{
    if (file.empty()) return std::nullopt;
    cv::Mat mat = cv::imdecode(file, cv::IMREAD_UNCHANGED);
    if (mat.empty() || mat.depth() != CV_8U) return std::nullopt;
    return fromMat(mat);
}

Image Image::rotated(double radians) const
{
    if (empty()) return *this;
    double c = std::cos(radians), s = std::sin(radians);
    int w = static_cast<int>(std::lround(std::fabs(width_ * c) + std::fabs(height_ * s)));
    int h = static_cast<int>(std::lround(std::fabs(width_ * s) + std::fabs(height_ * c)));
    // Quarter turns are exact pixel moves.
    double quarters = radians / (M_PI / 2);
    if (std::fabs(quarters - std::round(quarters)) < 1e-12) {
        int q = ((static_cast<int>(std::lround(quarters)) % 4) + 4) % 4;
        cv::Mat out;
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
    m.at<double>(0, 2) = w / 2.0 - (c * width_ / 2.0 - s * height_ / 2.0);
    m.at<double>(1, 2) = h / 2.0 - (s * width_ / 2.0 + c * height_ / 2.0);
    cv::Mat out;
    cv::warpAffine(view(*this), out, m, cv::Size(w, h), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    return fromMat(out);
}

Image Image::reoriented() const
{
    cv::Mat out = view(*this).clone();
    switch (orientation_) {
    case Orientation::up: break;
    case Orientation::down: cv::rotate(out, out, cv::ROTATE_180); break;
    case Orientation::left: cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    case Orientation::right: cv::rotate(out, out, cv::ROTATE_90_CLOCKWISE); break;
    case Orientation::upMirrored: cv::flip(out, out, 1); break;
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
    if (width <= 0 || height <= 0) return Image();
    cv::Mat out;
    if (empty())
        out = cv::Mat(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    else
        cv::resize(view(*this), out, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    if (opaque) {
        std::vector<cv::Mat> planes;
        cv::split(out, planes);
        planes[3].setTo(255);
        cv::merge(planes, out);
    }
    return fromMat(out);
}

}  // namespace Platform
