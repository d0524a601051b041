// Quelix::VideoApi::Frame: one camera frame on its way to the face-analysis
// thread. Made with every field at its initial value, filled by the camera.
#pragma once

#include <cstdint>

#include "core/ByteBuffer.h"

namespace Quelix {
namespace VideoApi {

struct Frame {
    int frame_number = 0;         // never set by an external camera
    ByteVectorPtr preview_image;  // packed RGB of a preview frame
    ByteVectorPtr capture_image;  // packed RGB at capture size, or null
    bool preview = false;         // preview frame (else capture frame)
    double timestamp = -1;        // seconds
    uint64_t sequence = 0;        // ticket of a synchronous intake waiting for it; 0 none
    uint64_t epoch = 0;           // the stream's preview epoch when the frame was taken in
};

}  // namespace VideoApi
}  // namespace Quelix
