// The scoring library's error table: every code that the scoring interface can
// store, with its enumerator name and fixed message.
#pragma once

#include <cstddef>

namespace Quelix {
namespace ScoringApi {

struct ScoringErrorRow {
    int code;
    const char* name;
    const char* message;
};

// The 16 rows in ascending code order (0 to 304). Constant data.
extern const ScoringErrorRow qx_scoring_error_info[];
extern const std::size_t qx_scoring_error_info_count;

// The row of a code (the first in table order), or the fallback row
// {-1, "UNKNOWN_ERROR_CODE", "Unknown error code"} for a code the table lacks.
// Thread-safe.
const ScoringErrorRow& FindScoringError(int code);

}  // namespace ScoringApi
}  // namespace Quelix
