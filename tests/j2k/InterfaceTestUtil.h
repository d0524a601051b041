// Set-up shared by the tests of the JPEG 2000 library's C interface.
#pragma once

#include "FormatTestUtil.h"
#include "qx_j2k.h"

#include <gtest/gtest.h>

namespace fmt_test {

// A library handle made for one test and destroyed with it.
struct Handle {
    qx_j2k_t* h = nullptr;
    Handle() { EXPECT_EQ(0, qx_j2k_create(&h)); }
    ~Handle() { qx_j2k_destroy(h); }
    operator qx_j2k_t*() const { return h; }
};

// The output of `type` as bytes; `status` receives the call's status.
inline Bytes output_of(qx_j2k_t* h, int32_t type, int* status)
{
    uint8_t* buffer = nullptr;
    uint64_t length = 0;
    *status = qx_j2k_get_output_image_type(h, type, &buffer, &length);
    Bytes out;
    if (*status == 0 && buffer) out.assign(buffer, buffer + length);
    if (buffer) qx_j2k_free(h, buffer);
    return out;
}

}  // namespace fmt_test
