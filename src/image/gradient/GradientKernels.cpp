#include "image/gradient/GradientKernelsImpl.h"

#include <cstdio>
#include <cstdlib>

namespace ImageTemplates {
namespace GradientDetail {

void invalidGradientType() {
  // TEMPORARY until the core precondition check lands.
  std::fputs("Invalid Gradient Type\n", stderr);
  std::exit(1);
}

}  // namespace GradientDetail
}  // namespace ImageTemplates
