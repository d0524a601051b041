// The video engine's error table: every code of the video interface with its
// enumerator name and fixed message.
#pragma once

#include <cstddef>

namespace Quelix {
namespace VideoApi {

struct VideoErrorRow {
    int code;
    const char* name;
    const char* message;
};

// The 67 rows in ascending code order (0 to 10006). Constant data, complete
// before any code runs; read-only and safe to read from any thread.
extern const VideoErrorRow qx_video_error_info[];
extern const std::size_t qx_video_error_info_count;

// The first row of a code in table order, or the fallback row
// {code, "UNKNOWN_ERROR_CODE", "Unknown error code"} (its code is not used).
const VideoErrorRow& FindVideoError(int code);

}  // namespace VideoApi
}  // namespace Quelix
