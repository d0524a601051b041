// Every gradient and orientation-histogram kernel with a source of type unsigned char.
#include "image/gradient/GradientKernelsImpl.h"

QX_GRADIENT_INSTANTIATE_SOURCE(unsigned char)
