// A point of two single-precision coordinates (eye positions, feature locations
// and shape points of the face-quality interface). Plain value; (0, 0) by default.
#pragma once

namespace Quelix {

struct FloatPoint {
    float x = 0.0f;
    float y = 0.0f;
};

}  // namespace Quelix
