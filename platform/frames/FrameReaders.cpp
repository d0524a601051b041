// The frame readers of the platform stand-in's cameras, built as the module
// liblumivex-frames.so (see FrameReaders.h): image folders and photos read with
// libjpeg (JPEG), LodePNG (PNG) and OpenCV's image-file readers (the other
// formats), turned upright as their EXIF orientation says; video files with
// OpenCV's VideoCapture.
#include "FrameReaders.h"
#include "FrameSource.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include <jerror.h>
#include <jpeglib.h>
#include <lodepng.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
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

// The orientation tag (1 to 8) of an EXIF block in its TIFF form ("II" or "MM",
// 42, the offset of the first directory): the directory's entry 0x0112, a SHORT.
// 1 (stored upright) when the block has none or is damaged; every read is bounded
// by the block's `size` bytes and one directory of at most size / 12 entries.
int exifOrientation(const unsigned char* tiff, size_t size)
{
    if (size < 8 || !((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M'))) return 1;
    const bool little = tiff[0] == 'I';
    auto u16 = [&](size_t at) {
        return little ? uint32_t(tiff[at]) | uint32_t(tiff[at + 1]) << 8 : uint32_t(tiff[at]) << 8 | tiff[at + 1];
    };
    auto u32 = [&](size_t at) { return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); };
    if (u16(2) != 42) return 1;
    const size_t directory = u32(4);
    if (directory > size - 2) return 1;
    const size_t entries = u16(directory);
    for (size_t i = 0; i < entries; ++i) {
        const size_t entry = directory + 2 + 12 * i;
        if (size < 12 || entry > size - 12) break;
        if (u16(entry) != 0x0112) continue;
        const uint32_t value = u16(entry + 8);
        return u16(entry + 2) == 3 && u32(entry + 4) >= 1 && value >= 1 && value <= 8 ? int(value) : 1;
    }
    return 1;
}

// The picture turned as its EXIF orientation says it is shown, as image viewers
// turn it: 2 mirrored left to right, 3 half a turn, 4 mirrored top to bottom, 5
// mirrored along the main diagonal, 6 a quarter turn clockwise, 7 mirrored along
// the other diagonal, 8 a quarter turn anticlockwise; 1 and any other value as
// stored.
cv::Mat upright(const cv::Mat& stored, int orientation)
{
    cv::Mat shown;
    switch (orientation) {
    case 2: cv::flip(stored, shown, 1); break;
    case 3: cv::rotate(stored, shown, cv::ROTATE_180); break;
    case 4: cv::flip(stored, shown, 0); break;
    case 5: cv::transpose(stored, shown); break;
    case 6: cv::rotate(stored, shown, cv::ROTATE_90_CLOCKWISE); break;
    case 7:
        cv::transpose(stored, shown);
        cv::flip(shown, shown, -1);
        break;
    case 8: cv::rotate(stored, shown, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: shown = stored;
    }
    return shown;
}

// Photos larger than this on a side are refused.
constexpr unsigned kMaxSide = 1u << 15;
// A JPEG or PNG photo whose pixels would take more than 64 MiB (as BGRA) and more
// than 4096 times its file's bytes is refused before they are made. No JPEG data
// is that small (every 8 x 8 block of every component costs at least a bit), so
// only a header claiming a size its data cannot fill gets there. Nor is a PNG of
// colour samples (Deflate makes at most 1,032 bytes of a byte: 1,376 bytes of
// BGRA for 8-bit RGB); only grey or palette pictures nearly all of one colour
// can be, which no camera films, and a few such bytes would otherwise cost
// gigabytes and minutes of decoding.
constexpr size_t kSmallPixels = size_t(64) << 20;
constexpr size_t kPixelsPerByte = 4096;

// Whether a photo of width x height pixels fits in a file of `file` bytes (see above).
bool fitsItsFile(size_t width, size_t height, size_t file)
{
    const size_t bytes = width * height * 4;
    return bytes <= kSmallPixels || bytes / kPixelsPerByte <= file;
}

// libjpeg reports a fatal error through error_exit, which must not return: it
// jumps back to the decoder with the message. The end of the data before the
// picture is whole (a file cut short) is fatal here too, where libjpeg would
// warn and fill the rest of the picture with grey; its other warnings (such as
// extraneous bytes before a marker) are not, as image viewers show such files.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFail(j_common_ptr info)
{
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void jpegWarn(j_common_ptr info, int level)
{
    if (level < 0 && (info->err->msg_code == JWRN_JPEG_EOF || info->err->msg_code == JWRN_HIT_MARKER)) jpegFail(info);
}

// One JPEG file decoded to 8-bit BGRA, with the orientation of its EXIF block
// (APP1 "Exif"). The pixels grow row by row as they are decoded, so a file cut
// short never holds more than the rows its data filled.
class JpegPicture {
public:
    ~JpegPicture()
    {
        if (created_) jpeg_destroy_decompress(&info_);
    }

    // False with `reason` when the file cannot be decoded whole.
    bool decode(const std::vector<unsigned char>& file, std::string& reason)
    {
        info_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = jpegFail;
        errors_.manager.emit_message = jpegWarn;
        if (setjmp(errors_.jump) != 0) {
            reason = errors_.message;
            return false;
        }
        jpeg_create_decompress(&info_);
        created_ = true;
        jpeg_mem_src(&info_, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xFFFF);
        jpeg_read_header(&info_, TRUE);
        for (jpeg_saved_marker_ptr m = info_.marker_list; m; m = m->next)
            if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
                orientation_ = exifOrientation(m->data + 6, m->data_length - 6);
                break;
            }
        if (info_.image_width > kMaxSide || info_.image_height > kMaxSide) {
            std::snprintf(errors_.message, sizeof errors_.message, "%u x %u pixels, more than %u on a side",
                          info_.image_width, info_.image_height, kMaxSide);
            std::longjmp(errors_.jump, 1);
        }
        if (!fitsItsFile(info_.image_width, info_.image_height, file.size())) {
            std::snprintf(errors_.message, sizeof errors_.message,
                          "%u x %u pixels, more than a JPEG file of %zu bytes can hold", info_.image_width,
                          info_.image_height, file.size());
            std::longjmp(errors_.jump, 1);
        }
        cmyk_ = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
        info_.out_color_space = cmyk_ ? JCS_CMYK : JCS_EXT_BGRA;
        jpeg_start_decompress(&info_);
        const size_t rowBytes = size_t(info_.output_width) * 4;
        while (info_.output_scanline < info_.output_height) {
            pixels_.resize(rowBytes * (info_.output_scanline + 1));
            JSAMPROW row = pixels_.data() + rowBytes * info_.output_scanline;
            jpeg_read_scanlines(&info_, &row, 1);
        }
        jpeg_finish_decompress(&info_);
        return true;
    }

    // The decoded picture, turned upright.
    cv::Mat shown()
    {
        cv::Mat stored(int(info_.output_height), int(info_.output_width), CV_8UC4, pixels_.data());
        if (cmyk_) {
            // Inverted CMYK as Adobe writes it (OpenCV's reading of such files).
            for (int y = 0; y < stored.rows; ++y)
                for (int x = 0; x < stored.cols; ++x) {
                    cv::Vec4b& p = stored.at<cv::Vec4b>(y, x);
                    const int k = p[3];
                    const int c = k - ((255 - p[0]) * k >> 8), m = k - ((255 - p[1]) * k >> 8),
                              ye = k - ((255 - p[2]) * k >> 8);
                    p = cv::Vec4b(uint8_t(ye), uint8_t(m), uint8_t(c), 255);
                }
        }
        return upright(stored, orientation_).clone();
    }

private:
    jpeg_decompress_struct info_{};
    JpegErrors errors_{};
    bool created_ = false;
    bool cmyk_ = false;
    int orientation_ = 1;
    std::vector<unsigned char> pixels_;
};

// What the chunks of a PNG file say before it is decoded: whether the file holds
// its end chunk (IEND) or ends early, and the orientation of its eXIf chunk (the
// EXIF block in its TIFF form; one that starts with JPEG's "Exif" header is read as
// well), 1 without one.
struct PngChunks {
    bool whole = false;
    int orientation = 1;
};

PngChunks pngChunks(const std::vector<unsigned char>& file)
{
    PngChunks chunks;
    bool orientationSeen = false;
    size_t at = 8;
    while (at <= file.size() && file.size() - at >= 12) {
        const size_t length =
            size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 | size_t(file[at + 2]) << 8 | file[at + 3];
        if (length > file.size() - at - 12) break;
        const unsigned char* type = file.data() + at + 4;
        const unsigned char* data = type + 4;
        if (std::memcmp(type, "IEND", 4) == 0) {
            chunks.whole = true;
            break;
        }
        if (std::memcmp(type, "eXIf", 4) == 0 && !orientationSeen) {
            orientationSeen = true;
            chunks.orientation = length > 6 && std::memcmp(data, "Exif\0\0", 6) == 0
                                     ? exifOrientation(data + 6, length - 6)
                                     : exifOrientation(data, length);
        }
        at += 12 + length;
    }
    return chunks;
}

// A picture file as image viewers show it: decoded whole and turned as its EXIF
// orientation says (JPEG and PNG). A JPEG or PNG file cut short is refused
// ("Premature end of JPEG file", "... of PNG file") rather than shown with a grey
// or smeared lower part. JPEG files are decoded with libjpeg; PNG files with
// LodePNG as 8-bit BGRA (libpng, under OpenCV's reader, writes warnings such as
// "iCCP: known incorrect sRGB profile", which many photos carry, straight to
// standard error); other formats as OpenCV reads them (IMREAD_UNCHANGED). Empty,
// with `reason` when there is one, when the file cannot be read.
cv::Mat readPicture(const std::string& path, std::string& reason)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<unsigned char> file;
    if (unsigned error = lodepng::load_file(file, path); error != 0) {
        reason = lodepng_error_text(error);
        return {};
    }
    if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) {
        JpegPicture jpeg;
        if (!jpeg.decode(file, reason)) return {};
        return jpeg.shown();
    }
    if (file.size() < sizeof signature || std::memcmp(file.data(), signature, sizeof signature) != 0)
        return cv::imdecode(file, cv::IMREAD_UNCHANGED);
    // The size comes from the header (IHDR) and is held to the bounds before
    // anything is inflated.
    unsigned width = 0, height = 0;
    {
        LodePNGState state;
        lodepng_state_init(&state);
        const unsigned error = lodepng_inspect(&width, &height, &state, file.data(), file.size());
        lodepng_state_cleanup(&state);
        if (error != 0) {
            reason = lodepng_error_text(error);
            return {};
        }
    }
    if (width > kMaxSide || height > kMaxSide) {
        reason = std::to_string(width) + " x " + std::to_string(height) + " pixels, more than " +
                 std::to_string(kMaxSide) + " on a side";
        return {};
    }
    if (!fitsItsFile(width, height, file.size())) {
        reason = std::to_string(width) + " x " + std::to_string(height) + " pixels, too many for a PNG file of " +
                 std::to_string(file.size()) + " bytes";
        return {};
    }
    const PngChunks chunks = pngChunks(file);
    if (!chunks.whole) {
        reason = "Premature end of PNG file";
        return {};
    }
    std::vector<unsigned char> rgba;
    if (unsigned error = lodepng::decode(rgba, width, height, file, LCT_RGBA, 8); error != 0) {
        reason = lodepng_error_text(error);
        return {};
    }
    cv::Mat bgra;
    cv::cvtColor(cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC4, rgba.data()), bgra,
                 cv::COLOR_RGBA2BGRA);
    return upright(bgra, chunks.orientation);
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
        std::filesystem::directory_iterator entry(folder, error);
        if (error)
            throw std::runtime_error("ImageFolderSource: cannot read the folder " + folder + ": " + error.message());
        // An entry whose kind cannot be told (a symbolic link that loops, or one
        // whose target cannot be reached) is skipped, as an unreadable file is.
        for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
            if (error) break;
            std::error_code unreadable;
            if (!entry->is_regular_file(unreadable) || unreadable) continue;
            if (cv::haveImageReader(entry->path().string())) files_.push_back(entry->path().string());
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
            std::string reason;
            cv::Mat picture = readPicture(files_[index_++], reason);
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
        std::string reason;
        cv::Mat picture = readPicture(path, reason);
        if (picture.empty() || picture.depth() != CV_8U)
            throw std::runtime_error("SyntheticSource: cannot read " + path + (reason.empty() ? "" : ": " + reason));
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
