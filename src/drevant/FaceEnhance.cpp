// Automatic enhancement of a face's image: global contrast enhancement of the
// luminance, with the statistics gathered in the head rectangle grown by half
// its size on every side; once at a given strength, or step by step until the
// face meets a profile's enhancement-sensitive metrics.
#include "drevant/Face.h"
#include "drevant/Profile.h"
#include "image/HistogramEqualization.h"
#include "image/InsideRect.h"

namespace Quelix {
namespace DrevantApi {

namespace {

// The metrics whose scores depend on the contrast of the image.
const int kEnhancedMetrics[] = {
    QX_DREVANT_METRIC_FACIAL_DYNAMIC_RANGE, QX_DREVANT_METRIC_PERCENT_FACIAL_BRIGHTNESS,
    QX_DREVANT_METRIC_BRIGHTNESS_SCORE,     QX_DREVANT_METRIC_PERCENT_FACIAL_SATURATION,
    QX_DREVANT_METRIC_EYE_CONTRAST,         QX_DREVANT_METRIC_PERCENT_BACKGROUND_GRAY,
};

}  // namespace

void Face::ImageChanged()
{
    // The face-attribute instance knows an image by the address of its pixels,
    // which a new image may reuse: it is told to forget this face's inputs.
    if (face_attribute_ && face_attribute_->boundFace == serial_) face_attribute_->boundFace = 0;
}

void Face::DropEnhancedScores()
{
    for (int m : kEnhancedMetrics) metric_scores_.erase(m);
}

SharedIplImage Face::AutoEnhance(const SharedIplImage& image, double level)
{
    const Rect<int> head = MakeHeadRect();
    const CvRect headRect = cvRect(head.x, head.y, head.width, head.height);
    CvRect rect = DilateRectangle(&headRect, cvSize(image->width, image->height), 1.5, 1.5, 1.5, 1.5);
    SharedIplImage out = ClonePackedImage(*image);
    double meanDifference = 0;
    enhancement_level_ = GCEHistogramEqualization(image.get(), out.get(), nullptr, &rect, CONTRAST_COLOR_RGB, 0.0,
                                                  level, 4, 0.0, 50.0, false, &meanDifference);
    return out;
}

void Face::AutoEnhance(double level)
{
    image_ = AutoEnhance(image_, level);
    ImageChanged();
    DropEnhancedScores();
}

bool Face::CheckEnhancementCompliance(const Profile* profile)
{
    const MetricList metrics = profile->GetMetricsList();
    for (qx_drevant_metric_t m : *metrics)
        if (AutoenhancementCorrectionRequired(profile, m)) return false;
    return true;
}

SharedIplImage Face::AutoEnhanceToCompliance(const SharedIplImage& image, const Profile* profile, double maximumLevel)
{
    const SharedIplImage keptImage = image_, keptGrey = finder_image_;
    SharedIplImage result = image;
    try {
        image_ = image;
        finder_image_.reset();
        ImageChanged();
        double level = 0;
        while (!CheckEnhancementCompliance(profile) && level < maximumLevel) {
            level += 1;
            AutoEnhance(level);
            if (enhancement_level_ < level - 1) break;
        }
        if (CheckEnhancementCompliance(profile)) result = image_;
    } catch (...) {
        image_ = keptImage;
        finder_image_ = keptGrey;
        ImageChanged();
        throw;
    }
    image_ = keptImage;
    finder_image_ = keptGrey;
    ImageChanged();
    return result;
}

void Face::AutoEnhanceToCompliance(const Profile* profile, double maximumLevel)
{
    image_ = AutoEnhanceToCompliance(image_, profile, maximumLevel);
    ImageChanged();
    DropEnhancedScores();
}

}  // namespace DrevantApi
}  // namespace Quelix
