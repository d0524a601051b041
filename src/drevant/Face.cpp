/*
 * Measures one detected face for the engine's quality metrics and exposes its named and shape
 * points. Each metric is computed once on demand and cached: image size and eye geometry come from
 * the image and the detection data, while most other metrics come from a tests table mapped onto
 * the face-attribute library. Those library calls go through a shared instance that may hold
 * another face's inputs. Each Face therefore carries a serial, and the instance records which
 * serial it was last given, so that it is rebound before use and forgotten only by its own face.
 * Scores set from outside are kept in the same cache.
 */
#include "drevant/Face.h"

#include "drevant/DrevantException.h"
#include "drevant/MetricTable.h"
#include "shapes/FacePoints.h"
#include "shapes/Shape2D.h"

#include <atomic>
#include <cmath>
#include <string>

namespace Quelix {
namespace DrevantApi {

namespace {

// Each construction or copy takes the next value, so two live Face objects never share a serial
// even when a copy has the same inputs.
std::atomic<uint64_t> nextFaceSerial(1);

// Degrees per radian (180/π), used for pose angles and the atan2 result.
constexpr double kDegrees = 57.29577951308232;

// The message names the test, which step failed and the status or result value it returned.
std::string TestRefused(int test, const char* what, int value)
{
    return "The face-attribute library refused test " + std::to_string(test) + " (" + what + " " +
           std::to_string(value) + ").";
}

}  // namespace

Face::Face(SharedIplImage image, SharedIplImage finderImage, const ObjectDetectionData& detection)
    : detection_(detection), image_(std::move(image)), finder_image_(std::move(finderImage)), serial_(nextFaceSerial++)
{}

// Neither the cached scores nor the library handle are copied, and the copy takes a new serial, so
// it recomputes its metrics and needs SetZiveZezodorozLibrary before any library-based score.
Face::Face(const Face& other)
    : detection_(other.detection_),
      image_(other.image_),
      finder_image_(other.finder_image_),
      enhancement_level_(other.enhancement_level_),
      serial_(nextFaceSerial++)
{}

// Lets the pointer constructor below reject null before the copy constructor dereferences it.
static const Face& NotNull(const Face* other)
{
    if (other == nullptr) throw DrevantException(QX_DREVANT_E_INVALID_FACE_HANDLE);
    return *other;
}

Face::Face(const Face* other) : Face(NotNull(other)) {}

Face::~Face()
{
    // Only the calling thread's instance may be touched here; an instance of
    // another thread still holding this face's inputs is told apart by the serial.
    if (face_attribute_ && face_attribute_->lib != nullptr && face_attribute_->boundFace == serial_ &&
        face_attribute_ == PeekThreadZiveZezodorozClassifier())
        face_attribute_->Forget();
}

double Face::GetFaceScore() const { return detection_.quality; }

// Not cached, so each call runs the library test again; a score of 59.5 gives 1 and 60 gives 0.
int Face::GetFailureCondition() { return CalculateZiveZezodorozScore(ICAO_BRIGHTNESS_HIGH_ENOUGH) < 60 ? 1 : 0; }

void Face::SetZiveZezodorozLibrary(const SharedZiveZezodorozHandle& instance) { face_attribute_ = instance; }

// Each call sets the detection data and then the image again, even when the instance already holds
// this face, and records the serial only after both calls succeed. Any failure, including an
// unusable result, throws and returns no score.
double Face::CalculateZiveZezodorozScore(int test)
{
    if (!face_attribute_ || face_attribute_->lib == nullptr)
        throw DrevantException(QX_DREVANT_E_ATTRIBUTE_NULL_POINTER_PARAMETER);
    ZiveZezodoroz_SDK_Lib* lib = face_attribute_->lib;
    // The instance may hold another face's inputs, perhaps at addresses now reused.
    if (face_attribute_->boundFace != serial_) face_attribute_->Forget();
    int status = ZiveZezodoroz_SetObjectDetectionData(lib, &detection_);
    if (status != 0) throw DrevantException(QX_DREVANT_E_OUT_OF_MEMORY, TestRefused(test, "face status", status));
    // Three channels are passed as RGB; any other count is passed as gray.
    const FACE_IMAGE_TYPE type = image_->nChannels == 3 ? FACE_IMAGE_RGB : FACE_IMAGE_GRAY;
    status = ZiveZezodoroz_SetImage(lib, uint32_t(image_->width), uint32_t(image_->height), image_->widthStep, type,
                                    reinterpret_cast<const unsigned char*>(image_->imageData), finder_image_.get());
    if (status != 0) throw DrevantException(QX_DREVANT_E_OUT_OF_MEMORY, TestRefused(test, "image status", status));
    face_attribute_->boundFace = serial_;
    // A failed measurement (6, and 7 for a negative glasses measurement) still
    // carries its score, as a rule -1: the metric then reads as unavailable.
    const auto usable = [](int r) {
        return r == ICAO_RESULT_COMPUTED || r == ICAO_RESULT_FAILED || r == ICAO_RESULT_GLASSES_FAILED;
    };
    const int result = ZiveZezodoroz_AnalyzeSingleAttribute(lib, static_cast<ICAO_TEST>(test));
    if (!usable(result)) throw DrevantException(QX_DREVANT_E_OUT_OF_MEMORY, TestRefused(test, "result", result));
    double score = -999.0;
    status = ZiveZezodoroz_GetTestScore(lib, static_cast<ICAO_TEST>(test), &score);
    if (status != 0) throw DrevantException(QX_DREVANT_E_OUT_OF_MEMORY, TestRefused(test, "score status", status));
    return score;
}

// Only metrics whose value comes from outside the face are stored; any other metric number is
// dropped without error. A stored value overwrites one already cached.
void Face::SetMetricScore(int metric, double value)
{
    if (metric == QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE ||
        (metric >= QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL && metric <= QX_DREVANT_METRIC_IMAGE_FORMAT))
        metric_scores_[metric] = value;
}

Point2D Face::Named(int type) const { return detection_.facePoints->at(uint32_t(type)); }

// With no shape, only the named points exist.
uint32_t Face::ShapePointCount() const { return detection_.shape ? detection_.shape->getPointCount() : 0; }

// Computes without consulting the cache. Image-size inputs are read through GetRawMetricScore, so
// they are cached as a side effect.
double Face::CalculateMetricScore(int metric)
{
    const int W = image_->width, H = image_->height, C = image_->nChannels;
    const auto eyes = [this](Point2D& L, Point2D& R) {
        L = Named(FacePoints::POINT_LEFT_EYE);
        R = Named(FacePoints::POINT_RIGHT_EYE);
    };
    Point2D L, R;
    switch (metric) {
    case QX_DREVANT_METRIC_IMAGE_WIDTH: return W;
    case QX_DREVANT_METRIC_IMAGE_HEIGHT: return H;
    case QX_DREVANT_METRIC_NUMBER_CHANNELS: return C;
    case QX_DREVANT_METRIC_EYE_SEPARATION:
        eyes(L, R);
        return std::sqrt((L.x - R.x) * (L.x - R.x) + (L.y - R.y) * (L.y - R.y));
    case QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO: {
        eyes(L, R);
        const double h = GetRawMetricScore(QX_DREVANT_METRIC_IMAGE_HEIGHT);
        // Fraction of the height from the eye midline to the bottom edge, e.g. h 480 with eyes at
        // y 200 and 220 gives (480 − 210) / 480 = 0.5625.
        return (h - (R.y + L.y) / 2) / h;
    }
    case QX_DREVANT_METRIC_CENTERLINE_LOCATION_RATIO:
        eyes(L, R);
        // Eyes at x 300 and 340 in a 640-wide image give 320 / 640 = 0.5.
        return ((R.x + L.x) / 2) / GetRawMetricScore(QX_DREVANT_METRIC_IMAGE_WIDTH);
    case QX_DREVANT_METRIC_HEIGHT_TO_WIDTH_RATIO:
        return GetRawMetricScore(QX_DREVANT_METRIC_IMAGE_HEIGHT) / GetRawMetricScore(QX_DREVANT_METRIC_IMAGE_WIDTH);
    case QX_DREVANT_METRIC_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO:
        return GetRawMetricScore(QX_DREVANT_METRIC_IMAGE_WIDTH) / double(MakeHeadRect().width);
    case QX_DREVANT_METRIC_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO:
        return double(MakeHeadRect().height) / GetRawMetricScore(QX_DREVANT_METRIC_IMAGE_HEIGHT);
    // Yaw is read from pose[2] and pitch from pose[1], both in radians.
    case QX_DREVANT_METRIC_POSE_ANGLE_YAW: return detection_.pose[2] * kDegrees;
    case QX_DREVANT_METRIC_POSE_ANGLE_PITCH: return detection_.pose[1] * kDegrees;
    // Measured from the right eye to the left: L (340,210) and R (300,200) give atan2(10, 40) ≈
    // 14°, and eyes on one level with L to the right give 0°.
    case QX_DREVANT_METRIC_EYE_AXIS_ANGLE: eyes(L, R); return std::atan2(L.y - R.y, L.x - R.x) * kDegrees;
    case QX_DREVANT_METRIC_EYE_CONTRAST:
        return (CalculateZiveZezodorozScore(ICAO_LEFT_EYE_CONTRAST) +
                CalculateZiveZezodorozScore(ICAO_RIGHT_EYE_CONTRAST)) /
               2;
    // Clutter is checked against its own range first, so an unavailable clutter score makes this
    // metric an error too; 49.9 gives 1 and 50 gives 2.
    case QX_DREVANT_METRIC_BACKGROUND_TYPE: {
        const double clutter = GetRawMetricScore(QX_DREVANT_METRIC_DEGREE_OF_CLUTTER);
        if (!(clutter >= GetMetricMinimum(QX_DREVANT_METRIC_DEGREE_OF_CLUTTER) &&
              clutter <= GetMetricMaximum(QX_DREVANT_METRIC_DEGREE_OF_CLUTTER)))
            throw DrevantException(QX_DREVANT_E_ERROR_CALCULATING_SCORE);
        return clutter < 50 ? 1 : 2;
    }
    // These have no value measurable from the face. -1 is returned, and GetRawMetricScore caches
    // it, unless SetMetricScore stored a value first.
    case QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE:
    case QX_DREVANT_METRIC_CONDITIONAL_PADDING:
    case QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL:
    case QX_DREVANT_METRIC_FILE_SIZE:
    case QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO:
    case QX_DREVANT_METRIC_J2K_ROI_FOREGROUND_COMPRESSION_RATIO:
    case QX_DREVANT_METRIC_J2K_ROI_BACKGROUND_COMPRESSION_RATIO:
    case QX_DREVANT_METRIC_IMAGE_FORMAT: return -1;
    default: break;
    }
    // Metrics not handled above are looked up here by linear search; a metric missing from both is
    // invalid.
    static const struct {
        int metric;
        int test;
    } kTests[] = {
        {QX_DREVANT_METRIC_DEGREE_OF_ILLUMINATION_ASYMMETRY, ICAO_ILLUMINATION_ASYMMETRY},
        {QX_DREVANT_METRIC_FACIAL_DYNAMIC_RANGE, ICAO_DYNAMIC_RANGE},
        {QX_DREVANT_METRIC_PERCENT_FACIAL_BRIGHTNESS, ICAO_AVERAGE_BRIGHTNESS},
        {QX_DREVANT_METRIC_BRIGHTNESS_SCORE, ICAO_BRIGHTNESS_SCORE},
        {QX_DREVANT_METRIC_PERCENT_FACIAL_SATURATION, ICAO_SATURATION},
        {QX_DREVANT_METRIC_SMILE_LIKELIHOOD, ICAO_MOUTH_EXPRESSION},
        {QX_DREVANT_METRIC_SHADOWS_LIKELIHOOD, ICAO_SHADOWS},
        {QX_DREVANT_METRIC_FOCUS_LIKELIHOOD, ICAO_FOCUS},
        {QX_DREVANT_METRIC_SHARPNESS_LIKELIHOOD, ICAO_SHARPNESS},
        {QX_DREVANT_METRIC_UNNATURAL_COLOR_LIKELIHOOD, ICAO_UNNATURAL_COLOUR},
        {QX_DREVANT_METRIC_GLASSES_LIKELIHOOD, ICAO_GLASSES},
        {QX_DREVANT_METRIC_DARK_GLASSES_LIKELIHOOD, ICAO_DARK_LENSES},
        {QX_DREVANT_METRIC_GLARE_LIKELIHOOD, ICAO_GLARE},
        {QX_DREVANT_METRIC_HEAVY_FRAMES_LIKELIHOOD, ICAO_FRAMES_TOO_HEAVY},
        {QX_DREVANT_METRIC_FRAME_COVERED_RIGHT_EYE_LIKELIHOOD, ICAO_RIGHT_EYE_FRAMES_COVERING},
        {QX_DREVANT_METRIC_HAIR_COVERED_RIGHT_EYE_LIKELIHOOD, ICAO_RIGHT_EYE_HAIR_COVERING},
        {QX_DREVANT_METRIC_RIGHT_EYE_CLOSED_LIKELIHOOD, ICAO_RIGHT_EYE_CLOSED},
        {QX_DREVANT_METRIC_RIGHT_EYE_VALID_LIKELIHOOD, ICAO_RIGHT_EYE_VALID},
        {QX_DREVANT_METRIC_FRAME_COVERED_LEFT_EYE_LIKELIHOOD, ICAO_LEFT_EYE_FRAMES_COVERING},
        {QX_DREVANT_METRIC_HAIR_COVERED_LEFT_EYE_LIKELIHOOD, ICAO_LEFT_EYE_HAIR_COVERING},
        {QX_DREVANT_METRIC_LEFT_EYE_CLOSED_LIKELIHOOD, ICAO_LEFT_EYE_CLOSED},
        {QX_DREVANT_METRIC_LEFT_EYE_VALID_LIKELIHOOD, ICAO_LEFT_EYE_VALID},
        {QX_DREVANT_METRIC_OFF_ANGLE_GAZE_LIKELIHOOD, ICAO_GAZE},
        {QX_DREVANT_METRIC_REDEYE_LIKELIHOOD, ICAO_RED_EYE},
        {QX_DREVANT_METRIC_FOREHEAD_COVERING_LIKELIHOOD, ICAO_HEAD_COVERINGS},
        {QX_DREVANT_METRIC_ESTIMATED_AGE, ICAO_AGE_ESTIMATE},
        {QX_DREVANT_METRIC_AGE_CHILD_CONFIDENCE, ICAO_AGE_CHILD},
        {QX_DREVANT_METRIC_AGE_YOUTH_CONFIDENCE, ICAO_AGE_YOUTH},
        {QX_DREVANT_METRIC_AGE_ADULT_CONFIDENCE, ICAO_AGE_ADULT},
        {QX_DREVANT_METRIC_AGE_SENIOR_CONFIDENCE, ICAO_AGE_SENIOR},
        {QX_DREVANT_METRIC_FEMALE_CONFIDENCE, ICAO_GENDER_FEMALE},
        {QX_DREVANT_METRIC_MALE_CONFIDENCE, ICAO_GENDER_MALE},
        {QX_DREVANT_METRIC_RACE_WHITE_CONFIDENCE, ICAO_RACE_CAUCASIAN},
        {QX_DREVANT_METRIC_RACE_BLACK_CONFIDENCE, ICAO_RACE_AFRICAN_AMERICAN},
        {QX_DREVANT_METRIC_RACE_ASIAN_CONFIDENCE, ICAO_RACE_ASIAN},
        {QX_DREVANT_METRIC_PERCENT_BACKGROUND_GRAY, ICAO_BACKGROUND_GRAY},
        {QX_DREVANT_METRIC_PERCENT_BACKGROUND_UNIFORMITY, ICAO_BACKGROUND_UNIFORMITY},
        {QX_DREVANT_METRIC_DEGREE_OF_CLUTTER, ICAO_BACKGROUND_SCORE},
        {QX_DREVANT_METRIC_PERCENT_COLOR_BALANCED, ICAO_BACKGROUND_COLOR_BALANCE},
        {QX_DREVANT_METRIC_MASK_LIKELIHOOD, ICAO_LOWER_FACE_COVER},
        {kBrightnessHighEnoughMetric, ICAO_BRIGHTNESS_HIGH_ENOUGH},
    };
    for (const auto& t : kTests)
        if (t.metric == metric) return CalculateZiveZezodorozScore(t.test);
    throw DrevantException(QX_DREVANT_E_INVALID_METRIC);
}

// FindMetricInfo is checked only on a cache miss. Whatever CalculateMetricScore returns, including
// -1 or a failed test's score, is cached and never recomputed. A thrown exception caches nothing.
double Face::GetRawMetricScore(int metric)
{
    const auto it = metric_scores_.find(metric);
    if (it != metric_scores_.end()) return it->second;
    if (FindMetricInfo(metric) == nullptr) throw DrevantException(QX_DREVANT_E_INVALID_METRIC);
    const double score = CalculateMetricScore(metric);
    metric_scores_[metric] = score;
    return score;
}

// Range limits come from the metric's table entry; a NaN fails both comparisons and so throws.
double Face::GetMetricScore(int metric)
{
    const double s = GetRawMetricScore(metric);
    // A score that is not a number is as unavailable as one outside the range.
    if (!(s >= GetMetricMinimum(metric) && s <= GetMetricMaximum(metric)))
        throw DrevantException(QX_DREVANT_E_ERROR_CALCULATING_SCORE);
    return s;
}

// Named points come first, followed by the shape's points.
int Face::GetShapePointsCount() const { return int(FacePoints::NAMED_POINTS + ShapePointCount()); }

Point2D Face::GetShapePoint(int index) const
{
    if (index < 0 || index >= GetShapePointsCount()) throw DrevantException(QX_DREVANT_E_INVALID_INDEX);
    if (index < int(FacePoints::NAMED_POINTS)) return Named(index);
    // Index NAMED_POINTS + 2, for example, reads shape point 2.
    return detection_.shape->getPoint(uint32_t(index) - FacePoints::NAMED_POINTS);
}

}  // namespace DrevantApi
}  // namespace Quelix
