// Every gradient and orientation-histogram kernel with a source of type double.
#include "image/gradient/GradientKernelsImpl.h"

QX_GRADIENT_INSTANTIATE_SOURCE(double)
