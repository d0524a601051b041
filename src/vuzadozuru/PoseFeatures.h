// The inputs and the read-out of the head-pose network of the 68-landmark finder
// (58 inputs, 26 outputs). Kept apart from the network so that the training tool
// builds its inputs with exactly this code.
//
// Angles: roll is minus the angle of the line from the right eye to the left eye
// (radians); yaw is positive when the face turns toward the subject's left (the
// nose moves to larger x in the image, more of the right cheek is seen); pitch is
// positive when the face tilts up (the nose moves to smaller y).
#pragma once

#include "core/Point2D.h"

#include <cstdint>
#include <vector>

class Shape2D;

namespace Quelix {
namespace PoseFeatures {

constexpr int INPUT_COUNT = 58;
constexpr int OUTPUT_COUNT = 26;
constexpr int YAW_CLASSES = 19;  // outputs 0..18: 5k - 45 degrees
constexpr int PITCH_FIRST = 19;  // outputs 19..25: 10k - 220 degrees

// Landmarks the estimation leaves out, for 68- and 39-point shapes (29 remain).
const std::vector<int32_t>& leftOutIndexes68();
const std::vector<int32_t>& leftOutIndexes39();

struct Input {
    std::vector<float> values;  // 2u values: x offsets, then y offsets
    double roll = 0;            // radians
    double geometricYaw = 0;    // degrees, from the jaw and the outer eye corners
};

// Builds the network input of a 68- or 39-point shape (the shape is not changed);
// std::runtime_error "Invalid pose predictor." for any other point count.
Input build(const Shape2D& shape, const Point2D& leftEye, const Point2D& rightEye,
            const std::vector<int32_t>& leftOut68, const std::vector<int32_t>& leftOut39);

// Yaw in degrees from outputs 0..18; falls back to `geometricYaw` when the two
// strongest classes lie far apart.
double yawDegrees(const float* outputs, double geometricYaw);
// Pitch in degrees from outputs 19..25.
double pitchDegrees(const float* outputs);

double yawClassAngle(int k);
// The landmark that takes index i's place when a 68-point face is mirrored
// left to right (jaw, brows, nose, eyes and lips swap sides).
int mirrorIndex68(int i);
double pitchClassAngle(int k);

}  // namespace PoseFeatures
}  // namespace Quelix
