/*
 * Holds the engine's fixed table of error codes, with a name and a description for each, and turns
 * a numeric code into a row, a description or a DrevantException. GetErrorInfo scans the table for
 * a code. GetErrorDescription reads the description from that row. The one-argument
 * DrevantException constructor uses that description as its message, so an exception raised with
 * only a code carries the table text. The table and its count are const and have no mutable state,
 * so every lookup reads the same data no matter which thread calls it or in what order.
 */
#include "drevant/DrevantException.h"

namespace Quelix {
namespace DrevantApi {

// clang-format off
const error_info_t qx_drevant_error_info[] = {
    {0, "QX_DREVANT_E_NO_ERRORS", "No errors or warnings."},
    {1, "QX_DREVANT_E_INTERNAL_ERROR", "Internal error."},
    {100, "QX_DREVANT_E_OUT_OF_MEMORY", "The library failed to allocate memory."},
    {101, "QX_DREVANT_E_NULL_DREVANT_OBJ", "The drevant object was NULL."},
    {104, "QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED", "The image format is not supported."},
    {105, "QX_DREVANT_E_INVALID_FACE_DETECTION_MODE", "An invalid face detection mode was given."},
    {106, "QX_DREVANT_E_INVALID_COLOR_FORMAT", "An invalid color format was given."},
    {107, "QX_DREVANT_E_INVALID_WIDTH", "An invalid width was given."},
    {108, "QX_DREVANT_E_INVALID_HEIGHT", "An invalid height was given."},
    {109, "QX_DREVANT_E_INVALID_STRIDE", "An invalid stride was given."},
    {110, "QX_DREVANT_E_NO_IMAGE_LOADED", "An image has not been successfully loaded yet."},
    {111, "QX_DREVANT_E_INVALID_FACE_INDEX", "The face index specified exceeds the number of faces found."},
    {112, "QX_DREVANT_E_INVALID_METRIC", "The metric specified is not a valid metric."},
    {113, "QX_DREVANT_E_INVALID_COMPLIANCE_SCALE", "Compliance scale factor should be greater than or equal to 1.0."},
    {114, "QX_DREVANT_E_PARSING_IMAGE", "Failed to parse image."},
    {115, "QX_DREVANT_E_NO_CORRECTABLE_VALUE", "This metric doesn't have correctable value."},
    {116, "QX_DREVANT_E_IMAGE_TOO_SMALL", "The given image does not meet the minimum image size requirements."},
    {117, "QX_DREVANT_E_INVALID_BIT_DEPTH", "Only 8 bit greyscale and 24 bit RGB/BGR images are supported."},
    {118, "QX_DREVANT_E_INVALID_ROTATION_ANGLE", "Only 0, 90, 180, and 270 clockwise are supported for image rotation angle."},
    {119, "QX_DREVANT_E_INVALID_IMAGE_BUFFER_SIZE", "The image buffer size does not match the image dimensions."},
    {120, "QX_DREVANT_E_INVALID_FEATURE", "A query was attempted on an invalid facial feature."},
    {121, "QX_DREVANT_E_INVALID_BOX_TYPE", "A query was attempted with an invalid box type."},
    {122, "QX_DREVANT_E_INVALID_MINIMUM_SIZE", "The specified minimum size is outside the valid range of [0, 1]."},
    {123, "QX_DREVANT_E_INVALID_MAXIMUM_SIZE", "The specified maximum size is outside the valid range of [0, 1]."},
    {124, "QX_DREVANT_E_INVALID_SENSITIVITY", "The specified sensitivity is outside the valid range of [0, 1]."},
    {125, "QX_DREVANT_E_INVALID_GRANULARITY", "The specified granularity is outside the valid range of [0, 1]."},
    {126, "QX_DREVANT_E_INVALID_RELATIVE_SIZE", "The specified maximum size is less than the specified minimum size."},
    {127, "QX_DREVANT_E_INVALID_FACE_HANDLE", "The given face handle is not valid."},
    {128, "QX_DREVANT_E_INVALID_METRIC_VALUE", "The metric value is not within allowed range."},
    {129, "QX_DREVANT_E_INVALID_PROFILE_HANDLE", "The given profile handle is not valid."},
    {130, "QX_DREVANT_E_PROFILE_METRIC_VALUE_INVALID", "The given value does not match an existing metric."},
    {131, "QX_DREVANT_E_INVALID_COMPLIANCE_STATUS", "The given compliance status is not valid."},
    {132, "QX_DREVANT_E_INVALID_INDEX", "The given index is not valid."},
    {133, "QX_DREVANT_E_PROFILE_METRIC_INVALID", "The given profile metric is not valid."},
    {134, "QX_DREVANT_E_PROFILE_METRIC_UNIT_INVALID", "The metric unit in the profiel is not valid."},
    {135, "QX_DREVANT_E_PROFILE_METRIC_IN_WRONG_CATEGORY", "The metric in the profile is in the wrong category."},
    {136, "QX_DREVANT_E_PARSING_PROFILE_FILE", "An error occurred parsing the profile."},
    {137, "QX_DREVANT_E_VALIDATING_PROFILE_FILE", "An error occurred validating the profile."},
    {138, "QX_DREVANT_E_PROFILE_VERSION_INCOMPATIBLE", "The profile is not supported by this version of DreVant."},
    {139, "QX_DREVANT_E_INVALID_PROFILE", "The profile is not valid."},
    {140, "QX_DREVANT_E_INVALID_METRIC_CONSTRAINT", "The metric constraint specified is invalid."},
    {141, "QX_DREVANT_E_PROFILE_METRIC_CATEGORY_INVALID", "The metric category in the profile is invalid."},
    {142, "QX_DREVANT_E_PROFILE_METRIC_NAME_INVALID", "The name of the metric in the profile is invalid."},
    {143, "QX_DREVANT_E_INVALID_HEIGHT_TO_WIDTH_RATIO", "Invalid image height to width ratio"},
    {144, "QX_DREVANT_E_INVALID_IMAGEWIDTH_TO_HEADWIDTH_RATIO", "Invalid image width to head width ratio"},
    {145, "QX_DREVANT_E_IMAGE_RESOLUTION_TOO_LOW_FOR_EYESEPARATION", "Image resolution is too low for specified eye separation"},
    {146, "QX_DREVANT_E_INVALID_EYE_SEPARATION", "Specified/computed eye separation is out of valid range"},
    {147, "QX_DREVANT_E_IMAGEWIDTH_TOO_SMALL_FOR_RATIO", "Original image width is too small for full frontal trimming based on input image width to head width ratio"},
    {148, "QX_DREVANT_E_IMAGEHEIGHT_TOO_SMALL_FOR_RATIO", "Original image height is too small for full frontal trimming based on input height to width ratio"},
    {149, "QX_DREVANT_E_INVALID_EYE_AXIS_LOCATION", "Invalid location of eye-axis."},
    {150, "QX_DREVANT_E_INVALID_HEADHEIGHT_TO_IMAGEHEIGHT_RATIO", "Invalid head height to image height ratio."},
    {151, "QX_DREVANT_E_FACE_CENTER_UNCORRECTABLE_WITHOUT_PADDING", "Face cannot be centered without padding."},
    {152, "QX_DREVANT_E_IMAGEWIDTH_TO_HEADWIDTH_UNCORRECTABLE_WITHOUT_PADDING", "Image width to head width ratio cannot be corrected without padding."},
    {153, "QX_DREVANT_E_HEADHEIGHT_TO_IMAGEHEIGHT_UNCORRECTABLE_WITHOUT_PADDING", "Head height to image height ratio cannot be corrected without padding."},
    {154, "QX_DREVANT_E_EYE_AXIS_LOCATION_UNCORRECTABLE_WITHOUT_PADDING", "Eye axis location ratio cannot be corrected without padding."},
    {155, "QX_DREVANT_E_UNCORRECTABLE_WITHOUT_PADDING", "Full frontal image cannot be generated without padding."},
    {156, "QX_DREVANT_E_INCONSISTENT_IMAGEWIDTH_RATIO", "Image width and image width to head width ratio are inconsistent."},
    {157, "QX_DREVANT_E_INCONSISTENT_IMAGEHEIGHT_RATIO", "Image height and head height to image height ratio are inconsistent."},
    {158, "QX_DREVANT_E_TOO_MANY_CONSTRAINTS", "Fewer constraints should be specified in compliance config file."},
    {159, "QX_DREVANT_E_TOO_FEW_CONSTRAINTS", "More constraints need to be specified in compliance config file."},
    {160, "QX_DREVANT_E_INCONSISTENT_CONSTRAINTS", "Constraints are inconsistent in compliance config file."},
    {163, "QX_DREVANT_E_UNCONSTRAINED_EYE_AXIS_LOCATION_RATIO", "Eye axis location ratio must be constrained."},
    {166, "QX_DREVANT_E_FILL_UNDEFINED_HEAD_BOUNDARY", "Unable to define head boundary for accurate background fill."},
    {167, "QX_DREVANT_E_FILL_UNDEFINED_SHOULDER_BOUNDARY", "Unable to define lower neck and/or shoulder boundary for accurate background fill."},
    {169, "QX_DREVANT_E_CONSTRUCT_FAILED", "Create full frontal failed."},
    {170, "QX_DREVANT_E_INVALID_COMPLIANCE_HANDLE", "The given compliance handle is not valid."},
    {171, "QX_DREVANT_E_NULL_POINTER", "The given pointer is null."},
    {172, "QX_DREVANT_E_METRIC_CONSTRAINT_VALUE_TOO_LOW", "The value specified is less than the minimum allowed for the specified Metric."},
    {173, "QX_DREVANT_E_METRIC_CONSTRAINT_VALUE_TOO_HIGH", "The value specified is greater than the maximum allowed for the specified Metric."},
    {178, "QX_DREVANT_E_MIN_GREATER_THAN_MAX", " The minimum value is greater than the maximum value."},
    {179, "QX_DREVANT_E_MIN_GREATER_THAN_PREF", "The minimum value is greater than the preferred value."},
    {180, "QX_DREVANT_E_PREF_GREATER_THAN_MAX", "The preferred value is greater than the max value."},
    {185, "QX_DREVANT_E_CMIN_GREATER_THAN_CMAX", "The correctable minimum value is greater than the correctable maximum value."},
    {186, "QX_DREVANT_E_NEGATIVE_QWEIGHT", "The qWeight should be equal to or greather than zero."},
    {187, "QX_DREVANT_E_INVALID_NUM_CHANNELS", "Invalid number of channels."},
    {188, "QX_DREVANT_E_COMPRESSED_IMAGE_SIZE_OUT_OF_RANGE", "The J2K compressed image size is out of the valid range."},
    {189, "QX_DREVANT_E_ROI_FOREGROUND_COMPRESSION_RATIO_OUT_OF_RANGE", "The ROI foreground compression ratio is out of the valid range."},
    {190, "QX_DREVANT_E_ROI_BACKGROUND_COMPRESSION_RATIO_OUT_OF_RANGE", "The ROI background compression ratio is out of the valid range."},
    {191, "QX_DREVANT_E_ROI_FOREGROUND_COMPRESSION_RATIO_OUT_OF_EXCEEDED", "The achieved ROI foreground compression ratio is greater than the maximum ratio specified."},
    {193, "QX_DREVANT_E_J2K_DLL_ABSENT", "The J2K dll is absent."},
    {194, "QX_DREVANT_E_INVALID_MAX_LEVEL_ENHANCE", "Invalid value specified for max levle of enhancement."},
    {195, "QX_DREVANT_E_ENHANCE_J2KROI_NOT_SUPPORT", "Enhancement of ROI compressed JPEG2000 images not supported."},
    {196, "QX_DREVANT_E_EYE_LOCATIONS_INVALID", "Eye locations are invalid. x coordinate for left eye should be greater than right eye."},
    {197, "QX_DREVANT_E_ERROR_CALCULATING_SCORE", "The metric score requested could not be returned due to an error in calculation."},
    {198, "QX_DREVANT_E_NO_FACE_DETECTED_FROM_EYE_LOCATIONS", "Could not detect a face with eye locations at the specified points."},
    {200, "QX_DREVANT_E_FILL_UNCERTAIN_HEAD_BOUNDARY", "Suspected background fill error due to uncertain head boundary."},
    {201, "QX_DREVANT_E_FILL_UNCERTAIN_SHOULDER_BOUNDARY", "Suspected background fill error due to uncertain shoulder boundary."},
    {202, "QX_DREVANT_E_FILL_UNCERTAIN_NECK_BOUNDARY", "Suspected background fill error due to undercertain neck boundary."},
    {203, "QX_DREVANT_E_FILL_BACKGROUND_TOO_COMPLEX", "Likely background fill error due to background complexity."},
    {204, "QX_DREVANT_E_UNABLE_TO_ENHANCE_TO_COMPLIANCE", "Image cannot be made compliant by enhancement."},
    {206, "QX_DREVANT_E_NO_ENHANCE_OUT_CORRECTABLE_RANGE", "Image is out of correctable range, so no enhancement performed."},
    {207, "QX_DREVANT_E_INVALID_IMAGE_PROPERTY", "The Image Property specified is invalid."},
    {208, "QX_DREVANT_E_INVALID_PROPERTY_VALUE", "The specified value is not valid for the specified property."},
    {300, "QX_DREVANT_E_INVALID_DATA_RECORD_FORMAT", "The data record format specified is not supported."},
    {301, "QX_DREVANT_E_INVALID_JSON_STRING", "The JSON string data could not be read."},
    {302, "QX_DREVANT_E_DATA_RECORD_ENCODE_FAILURE", "The data record could not be encoded due to a formatting error."},
    {303, "QX_DREVANT_E_DATA_RECORD_DECODE_FAILURE", "The data recrod could not be decoded due to a formatting error."},
    {702, "QX_DREVANT_E_ATTRIBUTE_INVALID_HANDLE_PROVIDED", "The attribute library handle provided was invalid."},
    {703, "QX_DREVANT_E_ATTRIBUTE_NULL_POINTER_PARAMETER", "A null pointer was passed to the attribute library."},
    {800, "QX_DREVANT_E_CLASSIFIER_DATA_FILE_INVALID", "The specified classifier data file was either corrupt or invalid.  Please use the file provided with the DreVant 6 Library."},
    {801, "QX_DREVANT_E_CLASSIFIER_DATA_FILE_PREVIOUSLY_SET", "The classifier data file has already been set for this process."},
    {802, "QX_DREVANT_E_CLASSIFIER_DATA_FILE_NOT_SET", "Cannot initialize DreVant without the Classifier Data File set."},
    {803, "QX_DREVANT_E_INVALID_CLASSIFIER_COUNT", "Cannot initialize the number of classifiers specified."},
    {804, "QX_DREVANT_E_FINDER_NULL_POINTER_PARAMETER", ""},
    {805, "QX_DREVANT_E_NULL_CLASSIFIER", "Classifier initialization was unsuccessful."},
    {806, "QX_DREVANT_E_UNSUPPORTED_IN_MOBILE_MODE", "The function call made or its parameters are not supported in Mobile mode."},
    {808, "QX_DREVANT_E_FINDER_INVALID_HANDLE_PROVIDED", ""},
    {10001, "QX_DREVANT_E_FAILED_TO_PARSE_JSON", "Failed to parse the JSON request."},
    {10002, "QX_DREVANT_E_INVALID_FUNCTION_NAME", "The function name was not valid."},
    {10003, "QX_DREVANT_E_INVALID_PARAMETER_LIST", "The parameter list must be a JSON array."},
    {10004, "QX_DREVANT_E_INVALID_PARAMETER_TYPE", "A parameter had an incorrect type."},
    {10005, "QX_DREVANT_E_INCORRECT_PARAMETER_COUNT", "The wrong number of parameters were passed to the function."},
    {10006, "QX_DREVANT_E_INVALID_CHANNEL_NAME", "The channel name is incorrect, hasn't been opened, or is closed."},
};
// clang-format on

const int qx_drevant_error_info_count = int(sizeof(qx_drevant_error_info) / sizeof(qx_drevant_error_info[0]));

// Pins the row count at compile time, so adding or removing a row without changing this number
// stops the build. That keeps the count promised in the header's description in step with the
// table. qx_drevant_error_info_count comes from the same sizeof division, so the loop in
// GetErrorInfo visits exactly these 113 rows and can never read past the end of the array.
static_assert(sizeof(qx_drevant_error_info) / sizeof(qx_drevant_error_info[0]) == 113, "error table rows");

// Linear search over all rows that returns the first row whose code matches. The result is a
// reference to static storage, either a table row or kUnknown, so callers may keep it after the
// call returns. For example, code 111 returns the row named QX_DREVANT_E_INVALID_FACE_INDEX. Code
// 102 has no row, so it returns the fallback. Rows are listed in ascending code order, but the
// search does not rely on that order.
const error_info_t& GetErrorInfo(int code)
{
    // A function-local static, so every unknown code gets the same object and the returned
    // reference stays valid. Its code field is 0, not the code that was asked for, so a caller can
    // only tell that the lookup failed from the name or the description. The code field cannot
    // show it.
    static const error_info_t kUnknown = {0, "UNKNOWN_ERROR_CODE", "Unknown error code"};
    // Each lookup costs at most 113 integer comparisons. The loop bound is the shared count, not a
    // literal, so it always matches the table.
    for (int i = 0; i < qx_drevant_error_info_count; ++i)
        if (qx_drevant_error_info[i].code == code) return qx_drevant_error_info[i];
    // Reached for any code that has no row. That includes negative codes and the gaps in the
    // numbering, such as 102, 103, 161, 209 or anything between 304 and 701.
    return kUnknown;
}

// Copies the row's description into a new std::string that the caller owns. Message builders in
// the image code append detail to this copy: the side bound in CheckSides, or the codec's message
// when parsing or encoding fails.
std::string GetErrorDescription(int code) { return GetErrorInfo(code).description; }

// The description lookup runs in the member-initializer list, before the QuelixException base is
// built, so the code and the message are fixed together. For example, DrevantException(110)
// carries code 110 and the message about no image having been loaded yet.
DrevantException::DrevantException(int code) : Quelix::QuelixException(code, GetErrorDescription(code)) {}

// Takes the caller's message as it is and never looks at the table, so the message may add to or
// replace the table text. The image code uses this form to add context, such as the allowed side
// length or a codec error string.
DrevantException::DrevantException(int code, const std::string& message) : Quelix::QuelixException(code, message) {}

// Defaulted out of line. The header declares it override, so the base destructor is virtual, and
// an exception caught as a QuelixException reference is destroyed through its full type.
DrevantException::~DrevantException() = default;

}  // namespace DrevantApi
}  // namespace Quelix
