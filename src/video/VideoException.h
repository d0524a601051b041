// Quelix::VideoApi::VideoException: how every operation of the video engine, its
// cameras and its streams reports a failure: a code of the video error table
// (VideoErrorInfo.h) and a message, also the text of what().
#pragma once

#include <string>

#include "core/Exceptions.h"

namespace Quelix {
namespace VideoApi {

class VideoException : public QuelixException {
public:
    // The table's message of the code, or "Unknown error code" for a code the
    // table lacks; the code is kept as given.
    explicit VideoException(int code);
    // The given message.
    VideoException(int code, const std::string& message);
    ~VideoException() override;
};

}  // namespace VideoApi
}  // namespace Quelix
