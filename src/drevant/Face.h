// Quelix::DrevantApi::Face: one found face of an image. It holds the image it
// was found in (shared, never changed), the face finder's grey copy of it (or
// none), its own copy of the detection record (landmark shape, the nine named
// points, pose, quality) and a cache of its metric scores.
//
// Metrics (1-62 and the unnamed 64): the image size, the geometry of the eyes
// and of the head rectangle, the pose, and one test of the face-attribute
// library for the others; the storage metrics 54-61 hold what the engine
// stored (-1 otherwise). Each is computed on first request and cached; errors
// are not cached. GetMetricScore refuses a score outside the metric's range
// (or not a number) with 197.
//
// Feature locations, the head rectangle and the eye, nose and mouth regions
// come from the landmarks (91, 68, 39 points, or the 9 named points of the
// "mobile" configuration, which uses the face box). Compliance judges the
// scores against a profile.
//
// A face is used by one thread at a time. Its face-attribute instance is the
// one bound last (SetZiveZezodorozLibrary): the engine gives it the calling
// thread's instance before every use.
#pragma once

#include "core/ByteBuffer.h"
#include "core/Point2D.h"
#include "drevant/ClassifierPool.h"
#include "drevant/PackedImage.h"
#include "image/Rect.h"
#include "qx_drevant_types.h"
#include "vuzadozuru/VuzaDozuru_SDK_Cpp.h"

#include <opencv2/core/types_c.h>

#include <cstdint>
#include <map>
#include <vector>

namespace Quelix {
namespace DrevantApi {

class MetricRange;
class Profile;

// What the construction geometry planner decides: the output size and where
// the eye line falls (its height above the bottom over the image height);
// {code, -1, -1, -1.0} when no cut fits.
struct GeometryPlan {
    int error = 0;
    int width = -1;
    int height = -1;
    double eyeAxisRatio = -1.0;
};

class Face {
public:
    // Copies the record (shape and face points cloned) and shares the images.
    Face(SharedIplImage image, SharedIplImage finderImage, const ObjectDetectionData& detection);
    // Record and images of another face; not its scores, instance or region-of-interest image.
    Face(const Face& other);
    // The same from a pointer (127 for null).
    explicit Face(const Face* other);
    // Detaches the face-attribute instance from this face when the instance is
    // the calling thread's.
    ~Face();
    Face& operator=(const Face&) = delete;

    double GetFaceScore() const;
    // 1 when the brightness-high-enough test scores below 60, else 0.
    int GetFailureCondition();
    // One face-attribute test (ICAO_TEST) on this face; 100 when the library
    // refuses the face, the image or the test.
    double CalculateZiveZezodorozScore(int test);
    // Stores a value for the storage metrics 54 and 56-61; ignores any other.
    void SetMetricScore(int metric, double value);
    void SetZiveZezodorozLibrary(const SharedZiveZezodorozHandle& instance);
    SharedIplImage GetImage() const { return image_; }
    const ObjectDetectionData& GetDetection() const { return detection_; }

    // The cached or computed score (112 for 63 and numbers outside 1-64).
    double GetRawMetricScore(int metric);
    // The raw score, refused with 197 outside the metric's range.
    double GetMetricScore(int metric);
    double CalculateMetricScore(int metric);

    // Facial features 0-15 (qx_drevant_face_feature_t); 120 for another feature
    // or a degenerate outline, 806 for a feature the 9-point shape cannot give.
    Point2D GetFeatureLocation(int feature) const;
    Point2D CalculateFeatureLocation91Points(int feature) const;
    Point2D CalculateFeatureLocation68Points(int feature) const;
    Point2D CalculateFeatureLocation39Points(int feature) const;
    Point2D CalculateFeatureLocation7Points(int feature) const;
    // The corners Q0 (top, right side), Q1 (top, left side), Q2 (bottom, left
    // side), Q3 (bottom, right side) of the box through four points, turned by
    // the eye-line angle (degrees); 120 when the side line is parallel to the
    // top-bottom line.
    static std::vector<Point2D> CalculateOutlinePoints(const Point2D& top, const Point2D& left, const Point2D& bottom,
                                                       const Point2D& right, double theta);
    Rect<int> MakeHeadRect() const;
    // Bounding rectangle of shape points first .. last - 1.
    Rect<int> MakeRegionRect(int first, int last) const;
    // 0 and 1 the eye regions, 2 the nose, 3 the mouth, 4 and 5 the head; 121 above 5.
    Rect<int> GetRegion(int region) const;
    static Point2D CalculateEyeCenter(const Shape2D& shape, int first, int last);
    static Point2D CalculateMouthCenter(const Shape2D& shape, int i, int j);

    // Compliance against a profile (qx_drevant_metric_status_t).
    int GetMetricStatus(const Profile* profile, int metric);
    bool IsCompliant(const Profile* profile);
    bool IsCategoryCompliant(const Profile* profile, int category);
    double GetComplianceScore(const Profile* profile);
    bool AutoenhancementCorrectionRequired(const Profile* profile, int metric);

    // The nine named points followed by the shape's points.
    int GetShapePointsCount() const;
    // 132 for an index outside 0 .. count - 1.
    Point2D GetShapePoint(int index) const;

    // Construction (works on a private copy of a face and of a profile, both of
    // which it edits): the image padded, levelled, scaled and cut so that its
    // geometry meets the profile. Landmarks follow padding, levelling and
    // scaling but not the final cut. Codes: 145, 159, 163, 169, 100, 155, the
    // planner's codes and the profile setters' codes.
    void Construct(Profile* profile);
    void ModifyProfileForConstruction(Profile* profile);
    std::vector<MetricRange> CalculateEyeSeparationRanges(const Profile* profile);
    std::vector<MetricRange> CalculateACCRanges(const Profile* profile) const;
    std::vector<MetricRange> CalculateABRanges(const Profile* profile) const;
    std::vector<MetricRange> CalculateWidthRanges(const Profile* profile) const;
    std::vector<MetricRange> CalculateHeightRanges(const Profile* profile) const;
    int CalculatePaddingAmount(const Profile* profile);
    SharedIplImage CreatePaddedImage(const Profile* profile);
    CvSize RotateFaceData(const Profile* profile, const SharedIplImage& image, double& angle);
    GeometryPlan CalculateOptimalGeometricValues(CvSize canvas, MetricRange acc, MetricRange ab, MetricRange wr,
                                                 MetricRange hr, MetricRange r9, MetricRange r5) const;
    SharedIplImage CropHeadImage(const SharedIplImage& image, CvSize size, double centerLineRatio,
                                 double eyeLineFromTop, double scale) const;
    void ScaleFaceShapePoints(double factor);
    void ShiftFaceShapePoints(int dx, int dy);
    SharedIplImage CreateRotatedImage(const SharedIplImage& image, const Profile* profile) const;

    // Automatic enhancement: global contrast enhancement of the luminance,
    // gathered around the head. The image variants return a new image; the
    // face variants replace the face's image and drop the cached scores of the
    // six enhancement-sensitive metrics (13, 14, 15, 16, 23, 49).
    SharedIplImage AutoEnhance(const SharedIplImage& image, double level);
    void AutoEnhance(double level);
    bool CheckEnhancementCompliance(const Profile* profile);
    SharedIplImage AutoEnhanceToCompliance(const SharedIplImage& image, const Profile* profile, double maximumLevel);
    void AutoEnhanceToCompliance(const Profile* profile, double maximumLevel);
    double GetEnhancementLevel() const { return enhancement_level_; }

    // The encoded region-of-interest image of a constructed face (empty otherwise).
    Quelix::ByteVectorPtr GetRoiImage() const { return roi_image_; }
    void SetRoiImage(const Quelix::ByteVectorPtr& bytes) { roi_image_ = bytes; }

private:
    Point2D Named(int type) const;
    uint32_t ShapePointCount() const;
    double EyeLineAngle() const;
    Point2D EyeMidpoint() const;
    double EyeDistance() const;
    void DropEnhancedScores();
    void ImageChanged();
    Point2D CalculateOutlineFeature(int feature, const Point2D& headTop, const Point2D& faceTop) const;

    SharedZiveZezodorozHandle face_attribute_;
    ObjectDetectionData detection_;
    std::map<int, double> metric_scores_;
    SharedIplImage image_;
    SharedIplImage finder_image_;
    Quelix::ByteVectorPtr roi_image_;
    double enhancement_level_ = 0.0;
    uint64_t serial_;  // tells this face's inputs apart in a face-attribute instance
};

}  // namespace DrevantApi
}  // namespace Quelix
