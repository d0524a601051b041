/*
 * Loads an OpenCV multilayer perceptron from YAML text, by default the built-in pose model, and
 * uses it to turn a fitted shape and two eye points into roll, pitch and yaw in radians.
 * evaluatePoseAngles runs PoseFeatures::build, predict and the two read-outs in that order. Roll
 * comes from build, never from the network.
 */
#include "vuzadozuru/PoseNetwork.h"

#include "vuzadozuru/FaceFinderElements.h"
#include "vuzadozuru/PoseFeatures.h"
#include "core/MathConstants.h"

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Quelix {

struct PoseNetwork::Model {
    cv::Ptr<cv::ml::ANN_MLP> mlp;
};

namespace {

cv::Ptr<cv::ml::ANN_MLP> loadNetwork(const char* yaml, std::size_t size)
{
    cv::Ptr<cv::ml::ANN_MLP> mlp;
    try {
        // A parse failure is turned into an empty pointer so that every load failure ends in the
        // one runtime_error below.
        mlp = cv::Algorithm::loadFromString<cv::ml::ANN_MLP>(cv::String(yaml, size), cv::String());
    } catch (const cv::Exception&) {
        mlp.reset();
    }
    // The first and last layer sizes must be 58 and 26, since the inputs and the read-outs index
    // exactly that many values; any other network throws.
    if (!mlp || mlp->getLayerSizes().rows == 0) throw std::runtime_error("Could not initialize pose model.");
    const cv::Mat layers = mlp->getLayerSizes();
    const int inputs = layers.at<int>(0), outputs = layers.at<int>(layers.rows - 1);
    if (inputs != PoseFeatures::INPUT_COUNT || outputs != PoseFeatures::OUTPUT_COUNT)
        throw std::runtime_error("Could not initialize pose model.");
    return mlp;
}

}  // namespace

PoseNetwork::PoseNetwork()
    : PoseNetwork(reinterpret_cast<const char*>(FFConfigsDlib::merge_pose_angle_model()),
                  static_cast<std::size_t>(FFConfigsDlib::pose_angle_model_size))
{}

PoseNetwork::PoseNetwork(const char* yaml, std::size_t size)
    : model_(new Model), leftOut68_(PoseFeatures::leftOutIndexes68()), leftOut39_(PoseFeatures::leftOutIndexes39())
{
    model_->mlp = loadNetwork(yaml, size);
}

PoseNetwork::~PoseNetwork() = default;

std::vector<float> PoseNetwork::predict(const std::vector<float>& input) const
{
    // The Mat wraps the input buffer as one row without copying it; the const_cast only satisfies
    // the constructor, and predict reads the data.
    cv::Mat in(1, static_cast<int>(input.size()), CV_32F, const_cast<float*>(input.data()));
    cv::Mat out;
    model_->mlp->predict(in, out);
    // One float is copied for each column of the output's first row.
    return std::vector<float>(out.ptr<float>(0), out.ptr<float>(0) + out.cols);
}

Triplet<double> PoseNetwork::evaluatePoseAngles(const Shape2D& shape, const Point2D& leftEye,
                                                const Point2D& rightEye) const
{
    const PoseFeatures::Input input = PoseFeatures::build(shape, leftEye, rightEye, leftOut68_, leftOut39_);
    const std::vector<float> outputs = predict(input.values);
    const double yaw = PoseFeatures::yawDegrees(outputs.data(), input.geometricYaw);
    const double pitch = PoseFeatures::pitchDegrees(outputs.data());
    Triplet<double> pose;
    pose.first = input.roll;
    // Pitch and yaw are converted from degrees to radians, for example 30 degrees to about 0.5236;
    // first holds roll, second pitch and third yaw.
    pose.second = pitch * Quelix::kPi / 180;
    pose.third = yaw * Quelix::kPi / 180;
    return pose;
}

}  // namespace Quelix
