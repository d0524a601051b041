// The error codes of the face-quality engine and its exception.
//
// qx_drevant_error_info: 113 rows (code, name, description) in ascending code
// order, fixed at compile time. A code without a row reads as the fallback row
// (0, "UNKNOWN_ERROR_CODE", "Unknown error code"). Engine code raises every
// failure of its own as a DrevantException; the exported interface stores its
// code and message as the handle's last error.
#pragma once

#include "core/Exceptions.h"
#include "qx_drevant_types.h"

#include <cstdint>
#include <string>

namespace Quelix {
namespace DrevantApi {

struct error_info_t {
    int code;
    const char* name;
    const char* description;
};

// The table and its size.
extern const error_info_t qx_drevant_error_info[];
extern const int qx_drevant_error_info_count;

// The row of a code, or the fallback row.
const error_info_t& GetErrorInfo(int code);
// The description of a code ("Unknown error code" without a row).
std::string GetErrorDescription(int code);

class DrevantException : public Quelix::QuelixException {
public:
    // The code with its description as the message (the code is kept even
    // when it has no row).
    explicit DrevantException(int code);
    DrevantException(int code, const std::string& message);
    ~DrevantException() override;
};

// A face-finder status s other than 0 as an engine failure whose message names
// the status: 807 + s for -1 (806) and 1 (808); 808 for a null handle (2), 804
// for a null pointer (3), 100 for memory (7), 1 for any other status.
void ThrowOnFinderStatus(int32_t status);

}  // namespace DrevantApi
}  // namespace Quelix
