// What a camera of the platform stand-in films: a folder of images, a video file
// (read with OpenCV's VideoCapture) or one still photo shown again and again with
// small movements ("synthetic"). Every frame comes out as packed 8-bit BGRA of
// the size the capture session asks for; a picture of another shape is scaled
// to cover that size and cropped at its centre (nothing is stretched).
//
// Thread safety: one source is read by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace cv {
class Mat;
class VideoCapture;
}

namespace Platform {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Writes the next frame (width x height x 4 bytes) into `bgra`; false when the
    // source has no further frame (the vector is then left as it was).
    virtual bool next(int width, int height, std::vector<uint8_t>& bgra) = 0;
};

// The images of a folder that OpenCV can read, in file-name order; with `loop`
// the sequence starts again after the last one. Throws std::runtime_error when
// the folder holds no readable image.
class ImageFolderSource : public FrameSource {
public:
    explicit ImageFolderSource(const std::string& folder, bool loop = true);
    bool next(int width, int height, std::vector<uint8_t>& bgra) override;
    size_t imageCount() const { return files_.size(); }

private:
    std::vector<std::string> files_;
    size_t index_ = 0;
    bool loop_;
};

// The frames of a video file; with `loop` the file is played again from its start.
// Throws std::runtime_error when OpenCV cannot open the file or read a first frame
// from it. A file that gives no frame when it is opened again is not opened any
// more (each attempt would only repeat the decoder's complaint).
class VideoFileSource : public FrameSource {
public:
    explicit VideoFileSource(const std::string& path, bool loop = true);
    ~VideoFileSource() override;
    bool next(int width, int height, std::vector<uint8_t>& bgra) override;

private:
    std::string path_;
    bool loop_;
    bool exhausted_ = false;
    std::unique_ptr<cv::VideoCapture> capture_;
    std::unique_ptr<cv::Mat> first_;  // read by the constructor, handed out first
};

// One photo, moved a little in every frame the way a hand-held phone moves: a
// random walk of at most `maxShift` pixels in each direction, a turn of at most
// one degree and a scale within one per cent, from a seeded generator (the same
// seed gives the same frames). Throws std::runtime_error for an unreadable photo.
class SyntheticSource : public FrameSource {
public:
    explicit SyntheticSource(const std::string& photoPath, uint32_t seed = 1, double maxShift = 4.0);
    // The photo as packed BGRA pixels.
    SyntheticSource(const uint8_t* bgra, int width, int height, uint32_t seed = 1, double maxShift = 4.0);
    ~SyntheticSource() override;
    bool next(int width, int height, std::vector<uint8_t>& bgra) override;

private:
    std::unique_ptr<cv::Mat> photo_;
    std::mt19937 random_;
    double maxShift_;
    double dx_ = 0, dy_ = 0, angle_ = 0, scale_ = 1;
};

}  // namespace Platform
