// The entry point of the frame-reading module (liblumivex-frames.so), which holds
// the readers of video files, image folders and photos behind FrameSource. The
// readers need OpenCV's video and image-file modules and, through them, ffmpeg,
// GDAL and dozens more libraries; keeping them in a module loaded with dlopen the
// first time such a source is made spares every other host from loading them.
//
// The module and the library are built together: the entry point's name carries
// the version of this request, so a module of another build is refused rather
// than misread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform {

class FrameSource;

struct FrameReaderRequest {
    enum Kind { folder = 1, video = 2, photoFile = 3, photoPixels = 4 };
    int kind = 0;
    const char* path = nullptr;     // folder, video and photoFile
    bool loop = true;               // folder and video
    uint32_t seed = 1;              // photoFile and photoPixels
    double maxShift = 4.0;          // photoFile and photoPixels
    const uint8_t* bgra = nullptr;  // photoPixels: width * height * 4 bytes, copied
    int width = 0;
    int height = 0;
};

// Makes the reader the request names. On success returns it (owned by the
// caller, deleted through FrameSource's virtual destructor); on failure returns
// null and writes a message of at most `errorSize` bytes, NUL-terminated, to `error`.
using FrameReaderOpen = FrameSource* (*)(const FrameReaderRequest* request, char* error, size_t errorSize);
#define LUMIVEX_FRAME_READERS_ENTRY "lumivex_frame_readers_open_v1"

}  // namespace Platform
