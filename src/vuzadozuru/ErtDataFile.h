// The path of the high-accuracy landmark model file ("FaceModelStandardv2.dat"):
// a zlib stream of a serialised dlib shape_predictor. Written by
// VuzaDozuru_SDK_SetDataFile before any finder of configuration 1 is created; read
// by the landmark model cache when it loads the model. No lock guards it.
#pragma once

#include <string>

namespace Quelix {
extern std::string ErtDataFile;
}
