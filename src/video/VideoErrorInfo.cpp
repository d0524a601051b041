/*
 * Holds the video engine's error table as constant data and looks rows up by code. Each row ties a
 * numeric code to its enumerator name and a fixed message. VideoException's code-only constructor
 * takes its message from FindVideoError, so a failure thrown with only a code carries the table's
 * text, and the host later reads that text back as the error details. FindVideoError scans the
 * table from the start and returns a reference, either into the table or to a shared fallback row
 * for a code the table lacks. Callers therefore never get null and never own the row.
 */
#include "video/VideoErrorInfo.h"

#include <iterator>

namespace Quelix {
namespace VideoApi {

// Codes rise through the table with gaps (no 117, 127, 128, 148 or 149), so a code in a gap
// reaches the fallback row. The lookup below does not depend on this order. A code written twice
// would have its later row never found, because the scan stops at the first match. A new row goes
// here only, since the count below follows from the initialiser.
const VideoErrorRow qx_video_error_info[] = {
    {0, "QX_VIDEO_E_NO_ERRORS", "No errors or warnings."},
    {100, "QX_VIDEO_E_OUT_OF_MEMORY", "The library failed to allocate memory."},
    {101, "QX_VIDEO_E_NULL_VIDEO_OBJ", "The video object was NULL."},
    {102, "QX_VIDEO_E_INVALID_CAMERA", "Invalid camera object."},
    {103, "QX_VIDEO_E_PREVIEW_NOT_STARTED", "A function that required preview was called before preview was started."},
    {104, "QX_VIDEO_E_CAPTURE_NOT_STARTED", "A function that required capture was called before capture was started."},
    {105, "QX_VIDEO_E_GETTING_CAMERA_CONTROL", "Problem setting up camera connection"},
    {106, "QX_VIDEO_E_GETTING_PICTURE_TAKEN_BY_CAMERA", "Error getting the picture clicked using the camera."},
    {107, "QX_VIDEO_E_PREVIEW_IS_USING_CALLBACK", "Polling for preview image not allowed when using callback"},
    {108, "QX_VIDEO_E_CAPTURE_IS_USING_CALLBACK", "Polling for captured image not allowed when using callback"},
    {109, "QX_VIDEO_E_DEVICE_DISCONNECTED", "The device disconnected"},
    {110, "QX_VIDEO_E_INVALID_PROPERTY", "An invalid camera property was given."},
    {111, "QX_VIDEO_E_INVALID_PROPERTY_INDEX", "An invalid index was given for a camera property."},
    {112, "QX_VIDEO_E_FRAME_NOT_READY", "A function that requested a frame was called before the frame was ready."},
    {113, "QX_VIDEO_E_INVALID_RESULTS_POINTER", "The specified results pointer was not found in this Camera."},
    {114, "QX_VIDEO_E_INVALID_PROFILE", "The profile specified was not a valid DreVant 6 profile."},
    {115, "QX_VIDEO_E_INVALID_AUTOCAPTURE_FRAME_COUNT",
     "The good_frame_count specified for autocapture was not high enough."},
    {116, "QX_VIDEO_E_INVALID_MINIMUM_TIME", "The amount of time specified was invalid."},
    {118, "QX_VIDEO_E_INVALID_MINIMUM_SIZE", "The specified minimum size is out of the range [0, 1]."},
    {119, "QX_VIDEO_E_INVALID_MAXIMUM_SIZE", "The specified maximum size is out of the range [0, 1]."},
    {120, "QX_VIDEO_E_INVALID_RELATIVE_SIZE", "The specified minimum size is greater than the specified maximum size."},
    {121, "QX_VIDEO_E_INVALID_SENSITIVITY", "The specified sensitivity is out of the range [0, 1]."},
    {122, "QX_VIDEO_E_INVALID_GRANULARITY", "The specified granularity is out of the range [0, 1]."},
    {123, "QX_VIDEO_E_INVALID_ALGORITHM", "An invalid Algorithm type was specified."},
    {124, "QX_VIDEO_E_INVALID_SCORING_MODE", "An invalid Scoring Mode was specified."},
    {125, "QX_VIDEO_E_INVALID_INTERFRAME_TIME", "Interframe time must be a number greater than 0."},
    {126, "QX_VIDEO_E_NO_INTERFRAME_TIME_SET", "Interframe time must be set to complete this operation."},
    {129, "QX_VIDEO_E_CAPTURING", "Cannot change device state while capture is in progress."},
    {130, "QX_VIDEO_E_INVALID_EXTERNAL_CAMERA_CONFIG_POINTER",
     "The external camera config pointer provided was not found."},
    {131, "QX_VIDEO_E_EXTERNAL_CAMERA_CONFIG_NO_RESOLUTIONS",
     "Failed to create an external camera because the external camera configuration object provided did not have "
     "any resolutions added."},
    {132, "QX_VIDEO_E_DREVANT_CLASSIFIER_DATA_FILE_NOT_SET", "The DreVant classifier data file was not set correctly."},
    {133, "QX_VIDEO_E_NO_PROFILE_SPECIFIED", "No profile has been specified."},
    {134, "QX_VIDEO_E_CAMERA_NOT_OPEN",
     "The function could not complete because the connection to the Camera has not been opened."},
    {135, "QX_VIDEO_E_EXTENDED_DLL_NOT_FOUND", "Could not find the required DLL for extended camera functionality."},
    {136, "QX_VIDEO_E_EXTENDED_MODULE_NOT_DETECTED",
     "The camera module required for that functionality could not be detected.  Please make sure all physical "
     "connections are properly plugged in to the camera."},
    {137, "QX_VIDEO_E_CAMERA_BUSY", "The camera is busy and cannot complete the operation."},
    {138, "QX_VIDEO_E_CAMERA_MODE_UNSUPPORTED", "The camera is in an unsupported mode."},
    {139, "QX_VIDEO_E_PARSING_IMAGE", "The image passed into the Video Library could not be parsed for analysis."},
    {140, "QX_VIDEO_E_TIMESTAMP_ONLY_APPLICABLE_TO_SYNCHRONOUS_EXTERNAL_CAMERAS",
     "The function call made is only applicable to Synchronous External Cameras."},
    {141, "QX_VIDEO_E_INVALID_TIMESTAMP",
     "The value for the timestamp provided was invalid.  Timestamps must be greater than the previous timestamp and "
     "greater than or equal to 0.00 seconds."},
    {142, "QX_VIDEO_E_CAPTURE_FAILED", "The camera has failed to capture a valid image during the capture process."},
    {143, "QX_VIDEO_E_ALGORITHM_DOES_NOT_ACCEPT_SCORES",
     "The Algorithm specified does not accept scores from outside sources."},
    {144, "QX_VIDEO_E_ALGORITHM_NOT_ENABLED", "The Algorithm specified is not enabled."},
    {145, "QX_VIDEO_E_ALGORITHM_NOT_SUPPORTED", "The Algorithm specified is not supported on this device."},
    {146, "QX_VIDEO_E_ALGORITHM_DOES_NOT_USE_MODEL", "The Algorithm specified does not use a model file."},
    {147, "QX_VIDEO_E_ALGORITHM_FAILED_TO_LOAD_MODEL", "The Algorithm specified failed to load the model file."},
    {150, "QX_VIDEO_E_DEVICE_DRIVER_OUT_OF_DATE", "The underlying camera device driver is out of date."},
    {151, "QX_VIDEO_E_REFRESH_FAILED_CAMERA_OPEN", "Cannot refresh the camera list while there are any cameras open."},
    {152, "QX_VIDEO_E_INVALID_IMAGE_FORMAT", "The image format specified is invalid."},
    {153, "QX_VIDEO_E_RESOLUTION_MISMATCH",
     "The image submitted to the External Camera for analysis does not match the current preview resolution."},
    {154, "QX_VIDEO_E_INVALID_WIDTH_OR_HEIGHT",
     "The image size have either width or height less than that of min acceptable value of 48."},
    {155, "QX_VIDEO_E_INVALID_FACE_DETECTION_MODE", "The face detection mode specified is invalid."},
    {156, "QX_VIDEO_E_FACE_DETECTION_MODE_NOT_SUPPORTED_ON_OS",
     "The face detection mode specified is not supported on this operating system."},
    {157, "QX_VIDEO_E_INVALID_LENIENT_FRAME_COUNT",
     "Lenient frame count should be in valid range 1 ~ min valid frame count."},
    {300, "QX_VIDEO_E_INVALID_STREAM", "Invalid stream object."},
    {301, "QX_VIDEO_E_PREVIEW_LARGER_THAN_CAPTURE",
     "The preview resolution specified is larger than the capture resolution."},
    {312, "QX_VIDEO_E_INVALID_ROTATION_ANGLE", "The rotation angle must be 0, 90, 180, or 270."},
    {410, "QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE",
     "Property being manipulated does not apply to the selected device"},
    {411, "QX_VIDEO_E_UNSUPPORTED_IN_MOBILE_MODE",
     "The function call made or its parameters are not supported in Mobile mode."},
    {998, "QX_VIDEO_E_DREVANT_VERSION_MISMATCH",
     "The version of Drevant loaded does not match the version of the Video Library being used."},
    {999, "QX_VIDEO_E_FUNCTION_NOT_SUPPORTED_FOR_OS",
     "The function called is not supported for the operating system being run."},
    {10001, "QX_VIDEO_E_FAILED_TO_PARSE_JSON", "Failed to parse the JSON request."},
    {10002, "QX_VIDEO_E_INVALID_FUNCTION_NAME", "The function name was not valid."},
    {10003, "QX_VIDEO_E_INVALID_PARAMETER_LIST", "The parameter list must be a JSON array."},
    {10004, "QX_VIDEO_E_INVALID_PARAMETER_TYPE", "A parameter had an incorrect type."},
    {10005, "QX_VIDEO_E_INCORRECT_PARAMETER_COUNT", "The wrong number of parameters were passed to the function."},
    {10006, "QX_VIDEO_E_INVALID_CHANNEL_NAME", "The channel name is incorrect, hasn't been opened, or is closed."},
};
// std::size takes the element count from the array's type at compile time, so the count stays
// right when rows are added or removed. It is exported because the header declares the array
// without a bound, so other files cannot measure it themselves.
const std::size_t qx_video_error_info_count = std::size(qx_video_error_info);

// A linear search, one comparison per row until a match. Example: 113 matches its row and returns
// the message about the results pointer; 117 matches nothing and returns the fallback row.
const VideoErrorRow& FindVideoError(int code)
{
    // Returns a reference into the static array, which lives for the whole program, so a caller
    // may keep the row or its strings without copying them.
    for (const VideoErrorRow& row : qx_video_error_info)
        if (row.code == code) return row;
    // Made once, at the first use (a function-local static is initialised once
    // even when several threads get here together).
    static const VideoErrorRow kUnknown{-1, "UNKNOWN_ERROR_CODE", "Unknown error code"};
    // The fallback's code is -1 whatever code was asked for, so a caller that needs the asked-for
    // code must keep it itself, as VideoException does by passing its own code on.
    return kUnknown;
}

}  // namespace VideoApi
}  // namespace Quelix
