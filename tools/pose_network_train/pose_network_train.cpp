// Trains the 58-29-26 head-pose network on synthetic faces.
//
// The face: the 68 points of the mean shape of dlib's landmark model, made
// symmetric, given a depth profile (an ellipsoidal head, a protruding nose,
// set-back eyes) and turned over yaw -45..45 and pitch -30..30 degrees, with a
// roll of -25..25 degrees in the image, projected through a pinhole camera at 3 to
// 12 face widths, scaled, moved and disturbed by landmark noise of 0.5 to 2.5 % of
// the face width. Every sample also enters mirrored. The inputs come from
// PoseFeatures::build, the very code the finder runs; the targets are triangular
// class memberships (5-degree yaw classes, 10-degree pitch classes), so the
// read-out's weighted mean of the strongest class and its neighbours recovers the
// angle. Random streams are seeded and OpenCV runs on one thread, so the output
// is reproducible.
#include "shapes/Shape2D.h"
#include "vuzadozuru/PoseFeatures.h"

#include <dlib/matrix.h>
#include <dlib/serialize.h>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

using namespace Quelix;

namespace {

// Depth of the head's ellipsoid at the face outline, in half face widths.
constexpr double HEAD_DEPTH = 0.75;

struct P3 {
    double x, y, z;
};

std::vector<P3> makeFace(const char* modelPath)
{
    std::ifstream in(modelPath, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("cannot open ") + modelPath);
    int version = 0;
    dlib::deserialize(version, in);
    dlib::matrix<float, 0, 1> mean;
    dlib::deserialize(mean, in);
    if (mean.size() != 136)
        throw std::runtime_error("not a 68-point model");
    std::array<Point2D, 68> p;
    for (int i = 0; i < 68; ++i)
        p[i] = Point2D{mean(2 * i), mean(2 * i + 1)};
    // Symmetric about the vertical line through the nose bridge.
    double cx = 0;
    for (int i = 27; i <= 30; ++i)
        cx += p[i].x / 4;
    std::array<Point2D, 68> s;
    for (int i = 0; i < 68; ++i) {
        const Point2D& m = p[PoseFeatures::mirrorIndex68(i)];
        s[i] = Point2D{((p[i].x - cx) - (m.x - cx)) / 2, (p[i].y + m.y) / 2};
    }
    const double half = (s[16].x - s[0].x) / 2;
    double cy = 0;
    for (int i = 0; i < 68; ++i)
        cy += s[i].y / 68;
    std::vector<P3> face(68);
    for (int i = 0; i < 68; ++i) {
        const double u = std::min(1.0, std::fabs(s[i].x) / half);
        double z = HEAD_DEPTH * half * std::sqrt(1 - u * u);
        if (i >= 27 && i <= 30)
            z += half * (0.12 + 0.1 * (i - 27)); // bridge rising to the tip (30)
        else if (i >= 31 && i <= 35)
            z += half * (i == 33 ? 0.22 : 0.15);
        else if (i >= 36 && i <= 47)
            z -= half * 0.08;
        else if (i >= 48)
            z += half * 0.06;
        face[i] = P3{s[i].x / half, (s[i].y - cy) / half, z / half};
    }
    return face;
}

void project(const std::vector<P3>& face, double yawDeg, double pitchDeg, double rollDeg, double distance,
             cv::RNG& rng, Shape2D& out)
{
    const double ya = yawDeg * CV_PI / 180, pa = pitchDeg * CV_PI / 180, ra = rollDeg * CV_PI / 180;
    const double scale = rng.uniform(60.0, 200.0);
    const double noise = rng.uniform(0.005, 0.025) * 2 * scale;
    const double tx = rng.uniform(100.0, 500.0), ty = rng.uniform(100.0, 400.0);
    out.setPointCount(68);
    for (int i = 0; i < 68; ++i) {
        const P3& q = face[i];
        // yaw about the vertical axis: the nose (z > 0) moves to larger x
        const double x1 = q.x * std::cos(ya) + q.z * std::sin(ya);
        const double z1 = -q.x * std::sin(ya) + q.z * std::cos(ya);
        // pitch about the horizontal axis: the nose moves up (smaller y)
        const double y2 = q.y * std::cos(pa) - z1 * std::sin(pa);
        const double z2 = q.y * std::sin(pa) + z1 * std::cos(pa);
        const double f = distance / (distance - z2);
        const double u = x1 * f, v = y2 * f;
        const double ur = u * std::cos(ra) - v * std::sin(ra), vr = u * std::sin(ra) + v * std::cos(ra);
        out.setPoint(i, Point2D{tx + scale * ur + rng.gaussian(noise), ty + scale * vr + rng.gaussian(noise)});
    }
}

Point2D meanOf(const Shape2D& s, std::initializer_list<int> idx)
{
    Point2D m;
    for (int i : idx) {
        m.x += s.getPoint(i).x / idx.size();
        m.y += s.getPoint(i).y / idx.size();
    }
    return m;
}

void addSample(const Shape2D& s, double yaw, double pitch, cv::Mat& inputs, cv::Mat& targets)
{
    const Point2D left = meanOf(s, {43, 44, 46, 47}), right = meanOf(s, {37, 38, 40, 41});
    const PoseFeatures::Input in = PoseFeatures::build(s, left, right, PoseFeatures::leftOutIndexes68(),
                                                       PoseFeatures::leftOutIndexes39());
    cv::Mat row(1, PoseFeatures::INPUT_COUNT, CV_32F);
    for (int j = 0; j < PoseFeatures::INPUT_COUNT; ++j)
        row.at<float>(j) = in.values[j];
    cv::Mat t(1, PoseFeatures::OUTPUT_COUNT, CV_32F);
    for (int k = 0; k < PoseFeatures::YAW_CLASSES; ++k)
        t.at<float>(k) = static_cast<float>(std::max(0.0, 1 - std::fabs(yaw - PoseFeatures::yawClassAngle(k)) / 5));
    for (int k = PoseFeatures::PITCH_FIRST; k < PoseFeatures::OUTPUT_COUNT; ++k)
        t.at<float>(k) =
            static_cast<float>(std::max(0.0, 1 - std::fabs(-pitch - PoseFeatures::pitchClassAngle(k)) / 10));
    inputs.push_back(row);
    targets.push_back(t);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s shape_predictor_68_face_landmarks.dat out.yml\n", argv[0]);
        return 2;
    }
    try {
        cv::setNumThreads(1);
        const std::vector<P3> face = makeFace(argv[1]);
        cv::RNG rng(0x5eed1234);
        cv::Mat inputs, targets;
        Shape2D s, m;
        const int samples = 12000;
        for (int n = 0; n < samples; ++n) {
            const double yaw = rng.uniform(-47.0, 47.0), pitch = rng.uniform(-32.0, 32.0);
            const double roll = rng.uniform(-25.0, 25.0), distance = rng.uniform(3.0, 12.0);
            project(face, yaw, pitch, roll, distance, rng, s);
            addSample(s, yaw, pitch, inputs, targets);
            // the mirror image: x negated, landmarks swapped side for side
            m.setPointCount(68);
            for (int i = 0; i < 68; ++i) {
                const Point2D p = s.getPoint(PoseFeatures::mirrorIndex68(i));
                m.setPoint(i, Point2D{1000 - p.x, p.y});
            }
            addSample(m, -yaw, pitch, inputs, targets);
        }

        cv::theRNG().state = 0x2468ace0;
        cv::Ptr<cv::ml::ANN_MLP> mlp = cv::ml::ANN_MLP::create();
        const cv::Mat layers = (cv::Mat_<int>(1, 3) << PoseFeatures::INPUT_COUNT, 29, PoseFeatures::OUTPUT_COUNT);
        mlp->setLayerSizes(layers);
        mlp->setActivationFunction(cv::ml::ANN_MLP::SIGMOID_SYM, 1, 1);
        mlp->setTrainMethod(cv::ml::ANN_MLP::RPROP);
        mlp->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 600, 1e-7));
        mlp->train(cv::ml::TrainData::create(inputs, cv::ml::ROW_SAMPLE, targets));
        mlp->save(argv[2]);

        // Report: mean absolute error of the read-out on fresh samples.
        double yawErr = 0, pitchErr = 0;
        const int checks = 2000;
        for (int n = 0; n < checks; ++n) {
            const double yaw = rng.uniform(-40.0, 40.0), pitch = rng.uniform(-25.0, 25.0);
            project(face, yaw, pitch, rng.uniform(-20.0, 20.0), rng.uniform(3.0, 12.0), rng, s);
            const Point2D left = meanOf(s, {43, 44, 46, 47}), right = meanOf(s, {37, 38, 40, 41});
            const PoseFeatures::Input in = PoseFeatures::build(s, left, right, PoseFeatures::leftOutIndexes68(),
                                                               PoseFeatures::leftOutIndexes39());
            cv::Mat out;
            mlp->predict(cv::Mat(1, PoseFeatures::INPUT_COUNT, CV_32F, const_cast<float*>(in.values.data())), out);
            yawErr += std::fabs(PoseFeatures::yawDegrees(out.ptr<float>(0), in.geometricYaw) - yaw);
            pitchErr += std::fabs(PoseFeatures::pitchDegrees(out.ptr<float>(0)) - pitch);
        }
        std::printf("mean absolute error on fresh samples: yaw %.2f deg, pitch %.2f deg\n", yawErr / checks,
                    pitchErr / checks);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pose_network_train: %s\n", e.what());
        return 1;
    }
}
