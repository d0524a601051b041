// Quelix::FloatPoint: a point of two floats, as the face-quality interface
// reports feature locations and landmarks.
#pragma once

namespace Quelix {

struct FloatPoint {
    float x;
    float y;
};

}  // namespace Quelix
