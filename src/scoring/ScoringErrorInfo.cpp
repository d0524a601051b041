/*
 * Holds the scoring library's code table as constant data and answers lookups by code with a
 * linear scan. The element count is derived from the array itself, so adding a row needs no second
 * edit. FindScoringError returns a reference into static storage, either a table row or a fixed
 * fallback row, so callers may keep the reference after the call.
 */
#include "scoring/ScoringErrorInfo.h"

#include <iterator>

namespace Quelix {
namespace ScoringApi {

// Codes are grouped by hundreds: 1xx for allocation and handle failures, 2xx for workflow planning
// and 3xx for liveness. Lookups do not depend on the rows being sorted.
constexpr ScoringErrorRow qx_scoring_error_info[] = {
    {0, "QX_SCORING_E_NO_ERRORS", "No errors or warnings."},
    {100, "QX_SCORING_E_OUT_OF_MEMORY", "The library failed to allocate memory."},
    {101, "QX_SCORING_E_NULL_SCORING_OBJ", "The scoring object was NULL."},
    {200, "QX_SCORING_E_NO_ALGORITHM_SPEEDS_SPECIFIED", "No algorithm speeds were specified."},
    {201, "QX_SCORING_E_D100_D150_MUTUALLY_EXCLUSIVE", "D100 and D150 cannot both have a speed specified."},
    {202, "QX_SCORING_E_INVALID_BIOMETRIC_COUNT", "The specified number of biometrics is not supported."},
    {203, "QX_SCORING_E_D100_OR_D150_SPEED_NOT_SPECIFIED", "Neither D100 nor D150 had a speed specified."},
    {204, "QX_SCORING_E_D350_SPEED_NOT_SPECIFIED", "D350 did not have speed specified."},
    {205, "QX_SCORING_E_D600_SPEED_NOT_SPECIFIED", "D600 did not have speed specified."},
    {206, "QX_SCORING_E_D900_SPEED_NOT_SPECIFIED", "D900 did not have speed specified."},
    {207, "QX_SCORING_E_SEARCH_TIME_CANNOT_BE_MET", "The search time cannot be met with the specified parameters."},
    {300, "QX_SCORING_E_JSON_FAILED_TO_PARSE", "The liveness JSON could not be parsed."},
    {301, "QX_SCORING_E_MISSING_LIVENESS_PARAMETER", "The liveness JSON was missing a parameter."},
    {302, "QX_SCORING_E_INVALID_LIVENESS_PARAMETER", "The liveness JSON had a parameter with an invalid value."},
    {303, "QX_SCORING_E_FAILED_TO_CALCULATE_LIVENESS", "A liveness decision could not be calculated."},
    {304, "QX_SCORING_E_LIVENESS_UNSUPPORTED", "Liveness decisions are not supported in this build."},
};
const std::size_t qx_scoring_error_info_count = std::size(qx_scoring_error_info);

const ScoringErrorRow& FindScoringError(int code)
{
    for (const ScoringErrorRow& row : qx_scoring_error_info)
        if (row.code == code) return row;
    // Declared static constexpr so the returned reference stays valid after the function returns.
    // For example, code 150 matches no row and yields this row with code -1, not 150.
    static constexpr ScoringErrorRow kUnknown{-1, "UNKNOWN_ERROR_CODE", "Unknown error code"};
    return kUnknown;
}

}  // namespace ScoringApi
}  // namespace Quelix
