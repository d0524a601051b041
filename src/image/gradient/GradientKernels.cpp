/*
 * Defines the shared failure path that ends the process when a gradient result type is outside
 * 0..4.
 */
#include "image/gradient/GradientKernelsImpl.h"

#include "core/RuntimeAssert.h"

namespace ImageTemplates {
namespace GradientDetail {

void invalidGradientType()
{
    RUNTIME_ASSERT_DESC(false, "Invalid Gradient Type");
    __builtin_unreachable();
}

}  // namespace GradientDetail
}  // namespace ImageTemplates
