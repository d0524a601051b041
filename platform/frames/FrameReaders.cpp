// The frame readers of the platform stand-in's cameras, built as the module
// liblumivex-frames.so (see FrameReaders.h): image folders and photos read with
// OpenCV's image-file readers, video files with its VideoCapture.
#include "FrameReaders.h"
#include "FrameSource.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include <lodepng.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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

// Why the file at `path` cannot be read (a folder, or the system's reason), or
// empty when it can: said before a reader is asked, whose own complaints about a
// missing file are noise.
std::string unreadable(const std::string& path)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return path + " is a folder";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return "cannot open " + path + ": " + std::strerror(errno);
    std::fclose(file);
    return {};
}

// FFmpeg, which decodes the video files under OpenCV's reader, writes its own
// complaints about a file ("moov atom not found", "[mjpeg @ 0x..] overread 6")
// to standard error through its default log callback: they go nowhere, and the
// reasons this library gives are the only ones a host sees. FFmpeg's callback is
// one for the whole process and cannot be read back, so it is left as it is: a
// host that installed its own keeps it (and is handed every message, ours too, as
// FFmpeg hands a callback of its own messages of any level). Instead FFmpeg's log
// level, also one for the process, is quiet while this module works in a video
// reader (opening, reading, closing), and is put back to what it was when the
// last such call ends; meanwhile FFmpeg's default callback prints nothing for
// anyone. A process that asks OpenCV for FFmpeg's messages (OPENCV_FFMPEG_DEBUG,
// OPENCV_FFMPEG_LOGLEVEL) gets them.
class QuietFfmpeg {
public:
    QuietFfmpeg() : active_(!std::getenv("OPENCV_FFMPEG_DEBUG") && !std::getenv("OPENCV_FFMPEG_LOGLEVEL"))
    {
        if (!active_) return;
        std::lock_guard<std::mutex> lock(mutex());
        if (depth()++ == 0) saved() = av_log_get_level();
        av_log_set_level(AV_LOG_QUIET);
    }
    // The last one out puts the level back; any other makes it quiet again, since
    // OpenCV's FFmpeg reader sets it to "errors" whenever it opens a file.
    ~QuietFfmpeg()
    {
        if (!active_) return;
        std::lock_guard<std::mutex> lock(mutex());
        av_log_set_level(--depth() == 0 ? saved() : AV_LOG_QUIET);
    }
    QuietFfmpeg(const QuietFfmpeg&) = delete;
    QuietFfmpeg& operator=(const QuietFfmpeg&) = delete;

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static int& depth()
    {
        static int d = 0;
        return d;
    }
    static int& saved()
    {
        static int level = AV_LOG_INFO;
        return level;
    }
    bool active_;
};

// Whether FFmpeg opens the file and finds its streams, asked under QuietFfmpeg.
// OpenCV's FFmpeg reader sets FFmpeg's level back to "errors" each time it opens
// a file, so what FFmpeg says of a file it cannot open would reach standard error
// from there: such a file is not handed to that reader.
bool ffmpegOpens(const std::string& path)
{
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return false;
    const bool found = avformat_find_stream_info(context, nullptr) >= 0;
    avformat_close_input(&context);
    return found;
}

// A video file opened by the first of OpenCV's stream readers that takes it, with
// OpenCV's logging off: for a file that is no video each reader would log its
// failure (exception texts that read like a crash) before ours says the one thing
// that matters. The gPhoto2 reader is left out: it looks for camera bodies on the
// USB bus, not in files (and leaks what libusb lists).
std::unique_ptr<cv::VideoCapture> quietlyOpened(const std::string& path)
{
    QuietFfmpeg quiet;
    const cv::utils::logging::LogLevel level =
        cv::utils::logging::setLogLevel(cv::utils::logging::LogLevel::LOG_LEVEL_SILENT);
    auto capture = std::make_unique<cv::VideoCapture>();
    try {
        const bool ffmpeg = ffmpegOpens(path);
        for (cv::VideoCaptureAPIs api : cv::videoio_registry::getStreamBackends()) {
            if (api == cv::CAP_GPHOTO2 || (api == cv::CAP_FFMPEG && !ffmpeg)) continue;
            if (capture->open(path, api)) break;
        }
    } catch (...) {
        cv::utils::logging::setLogLevel(level);
        throw;
    }
    cv::utils::logging::setLogLevel(level);
    return capture;
}

// A picture file as OpenCV reads it (IMREAD_UNCHANGED); empty when unreadable.
// PNG files are read with LodePNG as 8-bit BGRA: libpng, under OpenCV's reader,
// writes its warnings (such as "iCCP: known incorrect sRGB profile", which many
// photos carry) straight to standard error.
cv::Mat readPicture(const std::string& path)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<unsigned char> file;
    if (lodepng::load_file(file, path) != 0) return {};
    if (file.size() < sizeof signature || std::memcmp(file.data(), signature, sizeof signature) != 0)
        return cv::imdecode(file, cv::IMREAD_UNCHANGED);
    std::vector<unsigned char> rgba;
    unsigned width = 0, height = 0;
    if (lodepng::decode(rgba, width, height, file, LCT_RGBA, 8) != 0 || width == 0 || height == 0 || width > 1u << 15 ||
        height > 1u << 15)
        return {};
    cv::Mat bgra;
    cv::cvtColor(cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC4, rgba.data()), bgra,
                 cv::COLOR_RGBA2BGRA);
    return bgra;
}

void copyOut(const cv::Mat& bgra, std::vector<uint8_t>& out)
{
    size_t rowBytes = static_cast<size_t>(bgra.cols) * 4;
    out.resize(rowBytes * static_cast<size_t>(bgra.rows));
    for (int y = 0; y < bgra.rows; ++y) std::memcpy(out.data() + rowBytes * y, bgra.ptr(y), rowBytes);
}

// The images of a folder that OpenCV can read, in file-name order.
class FolderReader : public FrameSource {
public:
    FolderReader(const std::string& folder, bool loop) : loop_(loop)
    {
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(folder, error);
        if (status.type() == std::filesystem::file_type::not_found)
            throw std::runtime_error("ImageFolderSource: no such folder " + folder);
        if (!error && status.type() != std::filesystem::file_type::directory)
            throw std::runtime_error("ImageFolderSource: " + folder + " is not a folder");
        std::filesystem::directory_iterator entries(folder, error);
        if (error)
            throw std::runtime_error("ImageFolderSource: cannot read the folder " + folder + ": " + error.message());
        for (const auto& entry : entries) {
            if (!entry.is_regular_file()) continue;
            if (cv::haveImageReader(entry.path().string())) files_.push_back(entry.path().string());
        }
        std::sort(files_.begin(), files_.end());
        if (files_.empty()) throw std::runtime_error("ImageFolderSource: no readable image in " + folder);
    }

    bool next(int width, int height, std::vector<uint8_t>& bgra) override
    {
        for (size_t tried = 0; tried < files_.size(); ++tried) {
            if (index_ >= files_.size()) {
                if (!loop_) return false;
                index_ = 0;
            }
            cv::Mat picture = readPicture(files_[index_++]);
            if (picture.empty() || picture.depth() != CV_8U) continue;  // skipped, as a damaged file
            copyOut(cover(toBgra(picture), width, height), bgra);
            return true;
        }
        return false;
    }

private:
    std::vector<std::string> files_;
    size_t index_ = 0;
    bool loop_;
};

// The frames of a video file. The first frame is read when the file is opened; a
// file that gives no frame when it is opened again is not opened any more (each
// attempt would only repeat the decoder's complaint).
class VideoReader : public FrameSource {
public:
    VideoReader(const std::string& path, bool loop) : path_(path), loop_(loop)
    {
        if (std::string why = unreadable(path); !why.empty()) throw std::runtime_error("VideoFileSource: " + why);
        QuietFfmpeg quiet;  // also while a refused file's reader is closed
        capture_ = quietlyOpened(path);
        if (!capture_->isOpened()) {
            capture_.reset();
            throw std::runtime_error("VideoFileSource: " + path + " holds no video that OpenCV reads");
        }
        first_ = std::make_unique<cv::Mat>();
        if (!capture_->read(*first_) || first_->empty() || first_->depth() != CV_8U) {
            capture_.reset();
            throw std::runtime_error("VideoFileSource: no frame in " + path);
        }
    }

    ~VideoReader() override
    {
        QuietFfmpeg quiet;
        capture_.reset();
    }

    bool next(int width, int height, std::vector<uint8_t>& bgra) override
    {
        if (exhausted_) return false;
        QuietFfmpeg quiet;
        cv::Mat frame;
        if (first_) {
            frame = *first_;
            first_.reset();
        } else if (!capture_->read(frame) || frame.empty()) {
            if (!loop_) {
                exhausted_ = true;
                return false;
            }
            capture_ = quietlyOpened(path_);
            if (!capture_->isOpened() || !capture_->read(frame) || frame.empty()) {
                exhausted_ = true;
                return false;
            }
        }
        copyOut(cover(toBgra(frame), width, height), bgra);
        return true;
    }

private:
    std::string path_;
    bool loop_;
    bool exhausted_ = false;
    std::unique_ptr<cv::VideoCapture> capture_;
    std::unique_ptr<cv::Mat> first_;  // read by the constructor, handed out first
};

// One photo moved a little in every frame (see SyntheticSource).
class PhotoReader : public FrameSource {
public:
    PhotoReader(cv::Mat photo, uint32_t seed, double maxShift)
        : photo_(std::move(photo)), random_(seed), maxShift_(maxShift)
    {}

    bool next(int width, int height, std::vector<uint8_t>& bgra) override
    {
        // A bounded random walk: each frame moves by at most a pixel, a tenth of a
        // degree and a thousandth of scale.
        std::uniform_real_distribution<double> step(-1.0, 1.0);
        dx_ = std::clamp(dx_ + step(random_), -maxShift_, maxShift_);
        dy_ = std::clamp(dy_ + step(random_), -maxShift_, maxShift_);
        angle_ = std::clamp(angle_ + 0.1 * step(random_), -1.0, 1.0);
        scale_ = std::clamp(scale_ + 0.001 * step(random_), 0.99, 1.01);

        cv::Mat base = cover(photo_, width, height);
        cv::Mat transform = cv::getRotationMatrix2D(cv::Point2f(width / 2.0f, height / 2.0f), angle_, scale_);
        transform.at<double>(0, 2) += dx_;
        transform.at<double>(1, 2) += dy_;
        cv::Mat moved;
        cv::warpAffine(base, moved, transform, base.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        copyOut(moved, bgra);
        return true;
    }

private:
    cv::Mat photo_;
    std::mt19937 random_;
    double maxShift_;
    double dx_ = 0, dy_ = 0, angle_ = 0, scale_ = 1;
};

FrameSource* open(const FrameReaderRequest& request)
{
    const std::string path = request.path ? request.path : "";
    switch (request.kind) {
    case FrameReaderRequest::folder: return new FolderReader(path, request.loop);
    case FrameReaderRequest::video: return new VideoReader(path, request.loop);
    case FrameReaderRequest::photoFile: {
        if (std::string why = unreadable(path); !why.empty()) throw std::runtime_error("SyntheticSource: " + why);
        cv::Mat picture = readPicture(path);
        if (picture.empty() || picture.depth() != CV_8U)
            throw std::runtime_error("SyntheticSource: cannot read " + path);
        return new PhotoReader(toBgra(picture), request.seed, request.maxShift);
    }
    case FrameReaderRequest::photoPixels:
        if (!request.bgra || request.width <= 0 || request.height <= 0)
            throw std::runtime_error("SyntheticSource: empty photo");
        return new PhotoReader(
            cv::Mat(request.height, request.width, CV_8UC4, const_cast<uint8_t*>(request.bgra)).clone(), request.seed,
            request.maxShift);
    }
    throw std::runtime_error("frame readers: unknown source kind " + std::to_string(request.kind));
}

}  // namespace

}  // namespace Platform

extern "C" __attribute__((visibility("default"))) Platform::FrameSource* lumivex_frame_readers_open_v1(
    const Platform::FrameReaderRequest* request, char* error, size_t errorSize)
{
    std::string message;
    try {
        if (!request) throw std::invalid_argument("frame readers: no request");
        return Platform::open(*request);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "frame readers: unknown failure";
    }
    if (error && errorSize > 0) std::snprintf(error, errorSize, "%s", message.c_str());
    return nullptr;
}
