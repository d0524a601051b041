// The head-pose network of the 68-landmark finder: an OpenCV multilayer
// perceptron (58-29-26, symmetric sigmoid) read from the built-in YAML text
// Quelix::FFConfigsDlib::pose_angle_model (vuzadozuru/FaceFinderElements.h), made
// by tools/pose_network_train.
#pragma once

#include "core/Pair.h"
#include "core/Point2D.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class Shape2D;

namespace Quelix {

class PoseNetwork {
public:
    // Loads the built-in network; std::runtime_error "Could not initialize pose
    // model." when the text yields no network or a network without layers.
    PoseNetwork();
    // Loads a network from YAML text (the same failure).
    PoseNetwork(const char* yaml, std::size_t size);
    ~PoseNetwork();
    PoseNetwork(const PoseNetwork&) = delete;
    PoseNetwork& operator=(const PoseNetwork&) = delete;

    // (roll, pitch, yaw) in radians of a 68- or 39-point shape; std::runtime_error
    // "Invalid pose predictor." for any other point count.
    Triplet<double> evaluatePoseAngles(const Shape2D& shape, const Point2D& leftEye, const Point2D& rightEye) const;

    // The 26 raw outputs for a 58-value input.
    std::vector<float> predict(const std::vector<float>& input) const;

private:
    struct Model;
    std::unique_ptr<Model> model_;
    std::vector<int32_t> leftOut68_;
    std::vector<int32_t> leftOut39_;
};

}  // namespace Quelix
