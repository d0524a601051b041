// What a camera of the platform stand-in films: a folder of images, a video file
// or one still photo shown again and again with small movements ("synthetic").
// Every frame comes out as packed 8-bit BGRA of the size the capture session asks
// for; a picture of another shape is scaled to cover that size and cropped at its
// centre (nothing is stretched). Photos (folders and "synthetic") are filmed the
// way image viewers show them: a JPEG or PNG photo whose EXIF orientation says it
// is stored turned or mirrored (as phones store portraits: orientation 6 or 8) is
// turned upright first. A photo that cannot be decoded whole (a JPEG or PNG file
// cut short, or one above 32768 pixels on a side) is refused, never filmed in
// part.
//
// The readers themselves (OpenCV's video and image-file modules, with ffmpeg and
// the rest behind them) live in the module liblumivex-frames.so, loaded the first
// time one of these sources is made; a host that never makes one never loads
// them. When the module cannot be loaded the constructors throw
// std::runtime_error saying so and where it was looked for (FrameReaderModule).
//
// Thread safety: one source is read by one thread at a time; sources may be made
// on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

struct FrameReaderRequest;

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Writes the next frame (width x height x 4 bytes) into `bgra`; false when the
    // source has no further frame (the vector is then left as it was).
    virtual bool next(int width, int height, std::vector<uint8_t>& bgra) = 0;
};

// The module that holds the readers, loaded once per process.
class FrameReaderModule {
public:
    // The file looked for, one only. A libLumivex.so outside the build tree (an
    // installed one, wherever its prefix was moved) takes the module of its own
    // tree: lumivex/liblumivex-frames.so beside its own file. The build tree's
    // library, and a program of the build tree that links the parts statically,
    // take the module the build made.
    static std::vector<std::string> candidates();
    // Loads the module from the first candidate that exists (once; later calls
    // return the same entry). Throws std::runtime_error naming the files tried
    // and the loader's message when none loads.
    static void* entry();
    // Loads the module from `path` and returns its entry point; throws
    // std::runtime_error with the loader's message when the file is missing, is no
    // loadable module or lacks the entry point of this build.
    static void* entryFrom(const std::string& path);
};

// A reader made by the module, with its calls forwarded.
class ModuleFrameSource : public FrameSource {
public:
    bool next(int width, int height, std::vector<uint8_t>& bgra) override;

protected:
    explicit ModuleFrameSource(const FrameReaderRequest& request);

private:
    std::unique_ptr<FrameSource> reader_;
};

// The images of a folder that OpenCV can read, in file-name order; with `loop`
// the sequence starts again after the last one. Throws std::runtime_error when
// the folder holds no image file; a file that cannot be decoded whole is skipped.
class ImageFolderSource : public ModuleFrameSource {
public:
    explicit ImageFolderSource(const std::string& folder, bool loop = true);
};

// The frames of a video file; with `loop` the file is played again from its start.
// Throws std::runtime_error when OpenCV cannot open the file or read a first frame
// from it. A file that gives no frame when it is opened again is not opened any
// more (each attempt would only repeat the decoder's complaint).
class VideoFileSource : public ModuleFrameSource {
public:
    explicit VideoFileSource(const std::string& path, bool loop = true);
};

// One photo, moved a little in every frame the way a hand-held phone moves: a
// random walk of at most `maxShift` pixels in each direction, a turn of at most
// one degree and a scale within one per cent, from a seeded generator (the same
// seed gives the same frames). Throws std::runtime_error for an unreadable photo,
// with the decoder's reason when it gives one ("Premature end of JPEG file").
class SyntheticSource : public ModuleFrameSource {
public:
    explicit SyntheticSource(const std::string& photoPath, uint32_t seed = 1, double maxShift = 4.0);
    // The photo as packed BGRA pixels.
    SyntheticSource(const uint8_t* bgra, int width, int height, uint32_t seed = 1, double maxShift = 4.0);
};

}  // namespace Platform
