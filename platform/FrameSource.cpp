#include "FrameSource.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace Platform {

namespace {

// Any 8-bit picture as BGRA.
cv::Mat toBgra(const cv::Mat& picture)
{
    cv::Mat bgra;
    switch (picture.channels()) {
    case 1: cv::cvtColor(picture, bgra, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA); break;
    case 4: bgra = picture; break;
    default: throw std::runtime_error("frame source: unsupported channel count");
    }
    return bgra;
}

// Scales the picture to cover width x height and takes the centre.
cv::Mat cover(const cv::Mat& bgra, int width, int height)
{
    if (bgra.cols == width && bgra.rows == height) return bgra;
    double scale = std::max(static_cast<double>(width) / bgra.cols, static_cast<double>(height) / bgra.rows);
    int scaledWidth = std::max(width, static_cast<int>(std::ceil(bgra.cols * scale - 1e-9)));
    int scaledHeight = std::max(height, static_cast<int>(std::ceil(bgra.rows * scale - 1e-9)));
    cv::Mat scaled;
    cv::resize(bgra, scaled, cv::Size(scaledWidth, scaledHeight), 0, 0,
               scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Rect centre((scaledWidth - width) / 2, (scaledHeight - height) / 2, width, height);
    return scaled(centre).clone();
}

void copyOut(const cv::Mat& bgra, std::vector<uint8_t>& out)
{
    size_t rowBytes = static_cast<size_t>(bgra.cols) * 4;
    out.resize(rowBytes * static_cast<size_t>(bgra.rows));
    for (int y = 0; y < bgra.rows; ++y) std::memcpy(out.data() + rowBytes * y, bgra.ptr(y), rowBytes);
}

}  // namespace

// ImageFolderSource ------------------------------------------------------------

ImageFolderSource::ImageFolderSource(const std::string& folder, bool loop) : loop_(loop)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file()) continue;
        if (cv::haveImageReader(entry.path().string())) files_.push_back(entry.path().string());
    }
    std::sort(files_.begin(), files_.end());
    if (files_.empty()) throw std::runtime_error("ImageFolderSource: no readable image in " + folder);
}

bool ImageFolderSource::next(int width, int height, std::vector<uint8_t>& bgra)
{
    for (size_t tried = 0; tried < files_.size(); ++tried) {
        if (index_ >= files_.size()) {
            if (!loop_) return false;
            index_ = 0;
        }
        cv::Mat picture = cv::imread(files_[index_++], cv::IMREAD_UNCHANGED);
        if (picture.empty() || picture.depth() != CV_8U) continue;  // skipped, as a damaged file
        copyOut(cover(toBgra(picture), width, height), bgra);
        return true;
    }
    return false;
}

// VideoFileSource --------------------------------------------------------------

VideoFileSource::VideoFileSource(const std::string& path, bool loop)
    : path_(path), loop_(loop), capture_(std::make_unique<cv::VideoCapture>(path))
{
    if (!capture_->isOpened()) throw std::runtime_error("VideoFileSource: cannot open " + path);
    first_ = std::make_unique<cv::Mat>();
    if (!capture_->read(*first_) || first_->empty() || first_->depth() != CV_8U)
        throw std::runtime_error("VideoFileSource: no frame in " + path);
}

VideoFileSource::~VideoFileSource() = default;

bool VideoFileSource::next(int width, int height, std::vector<uint8_t>& bgra)
{
    if (exhausted_) return false;
    cv::Mat frame;
    if (first_) {
        frame = *first_;
        first_.reset();
    } else if (!capture_->read(frame) || frame.empty()) {
        if (!loop_) {
            exhausted_ = true;
            return false;
        }
        capture_ = std::make_unique<cv::VideoCapture>(path_);
        if (!capture_->isOpened() || !capture_->read(frame) || frame.empty()) {
            exhausted_ = true;
            return false;
        }
    }
    copyOut(cover(toBgra(frame), width, height), bgra);
    return true;
}

// SyntheticSource --------------------------------------------------------------

SyntheticSource::SyntheticSource(const std::string& photoPath, uint32_t seed, double maxShift)
    : random_(seed), maxShift_(maxShift)
{
    cv::Mat picture = cv::imread(photoPath, cv::IMREAD_UNCHANGED);
    if (picture.empty() || picture.depth() != CV_8U)
        throw std::runtime_error("SyntheticSource: cannot read " + photoPath);
    photo_ = std::make_unique<cv::Mat>(toBgra(picture));
}

SyntheticSource::SyntheticSource(const uint8_t* bgra, int width, int height, uint32_t seed, double maxShift)
    : random_(seed), maxShift_(maxShift)
{
    if (!bgra || width <= 0 || height <= 0) throw std::runtime_error("SyntheticSource: empty photo");
    photo_ = std::make_unique<cv::Mat>(cv::Mat(height, width, CV_8UC4, const_cast<uint8_t*>(bgra)).clone());
}

SyntheticSource::~SyntheticSource() = default;

bool SyntheticSource::next(int width, int height, std::vector<uint8_t>& bgra)
{
    // A bounded random walk: each frame moves by at most a pixel, a tenth of a
    // degree and a thousandth of scale.
    std::uniform_real_distribution<double> step(-1.0, 1.0);
    dx_ = std::clamp(dx_ + step(random_), -maxShift_, maxShift_);
    dy_ = std::clamp(dy_ + step(random_), -maxShift_, maxShift_);
    angle_ = std::clamp(angle_ + 0.1 * step(random_), -1.0, 1.0);
    scale_ = std::clamp(scale_ + 0.001 * step(random_), 0.99, 1.01);

    cv::Mat base = cover(*photo_, width, height);
    cv::Mat transform = cv::getRotationMatrix2D(cv::Point2f(width / 2.0f, height / 2.0f), angle_, scale_);
    transform.at<double>(0, 2) += dx_;
    transform.at<double>(1, 2) += dy_;
    cv::Mat moved;
    cv::warpAffine(base, moved, transform, base.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    copyOut(moved, bgra);
    return true;
}

}  // namespace Platform
