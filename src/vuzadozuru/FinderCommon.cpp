/*
 * Helpers shared by the face finders. FaceOrder reorders and trims a list of candidate indexes by
 * size, faceness or distance to the centre. ValidateFaceOnEyes warps a candidate onto its eyes and
 * scores the crop. applyPreprocessing runs an optional transformer that must give an 8-bit grey
 * image. The FaceOrder steps change order_ in place, so each step sees only what the earlier steps
 * kept.
 */
#include "vuzadozuru/FinderCommon.h"

#include "features/AnnotatedImageStages.h"
#include "features/Data.h"
#include "features/ImageTransformers.h"
#include "features/Require.h"
#include "image/Image.h"
#include "image/SimilarityTransform.h"
#include "shapes/FacePoints.h"

#include <algorithm>
#include <stdexcept>

void FaceOrder::byDescending(const std::vector<double>& key)
{
    // stable_sort keeps the earlier order among equal keys, so ties stay ranked by the previous
    // sort.
    std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) { return key[a] > key[b]; });
}

void FaceOrder::keepAbove(const std::vector<double>& key, double ratio)
{
    // The front entry serves as the maximum, so order_ should already be sorted descending by this
    // key. Example: top 100 and ratio 0.8 keep keys above 80. A key of exactly 80 is dropped
    // because the test is strict.
    const double top = order_.empty() ? 0.0 : key[order_.front()];
    std::vector<uint32_t> kept;
    for (uint32_t k : order_)
        if (key[k] > ratio * top) kept.push_back(k);
    order_.swap(kept);
}

void FaceOrder::keepFirst()
{
    if (order_.size() > 1) order_.resize(1);
}

// Sizes 100, 90 and 50 with ratio 0.8 keep the first two, and the one with the higher faceness
// wins.
void FaceOrder::dominantBySize(double ratio)
{
    bySize();
    keepAbove(size_, ratio);
    byFaceness();
    keepFirst();
}

void FaceOrder::dominantByFaceness(double ratio)
{
    byFaceness();
    keepAbove(faceness_, ratio);
    bySize();
    keepFirst();
}

void FaceOrder::nearestCentre(const std::vector<double>& distance, double ratio)
{
    bySize();
    keepAbove(size_, ratio);
    // Among the faces large enough, the one nearest the centre wins. Equal distances keep the size
    // order.
    std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) { return distance[a] < distance[b]; });
    keepFirst();
}

double ValidateFaceOnEyes(const Image& image, const FacePoints& P, const AIT_SimilarityNormalizer& normalizer,
                          const IAnnotatedImageAnalyzer& validator)
{
    AutoIObjectPtr<AnnotatedImage> crop(AnnotatedImage::create());
    // The crop takes the normalizer's output size but the source image's format and channel count.
    crop->recreate(normalizer.getResultWidth(), normalizer.getResultHeight(), image.getFormat(),
                   image.getChannelCount());
    try {
        SimilarityTransform(*crop, image, P[FacePoints::POINT_LEFT_EYE], normalizer.getFixedPoint1(),
                            P[FacePoints::POINT_RIGHT_EYE], normalizer.getFixedPoint2(), normalizer.getAntiAliasType(),
                            normalizer.getExtraCutRatio());
    } catch (const std::invalid_argument&) {
        return 0.0;  // eyes on one spot, or a warp out of range: not a face
    }
    // A clone of the points goes with the crop so the validator can read the points.
    crop->setAnnotation(AutoIObjectPtr<ICloneable>(P.clone()));
    AutoIObjectPtr<Data> out = validator.applyTransform(*crop);
    FEATURE_REQUIRE(out && out->getSize() > 0, "Invalid null pointer dereferentiation");
    const double* v = DataTemplates::getData<double>(out->getBuffer(), out->getFormat());
    FEATURE_REQUIRE(v != nullptr, "Face validator must give a FORMAT_64F vector");
    // Only the first value of the validator's output is used as the score.
    return v[0];
}

AutoIObjectPtr<Image> applyPreprocessing(const IImageTransformer* transformer, const Image& image)
{
    // With no transformer the caller gets an empty pointer, not a copy, and must test for it.
    if (!transformer) return AutoIObjectPtr<Image>();
    AutoIObjectPtr<Image> result = transformer->applyTransform(image);
    FEATURE_REQUIRE(result && result->isValid(), "Invalid null pointer dereferentiation");
    FEATURE_REQUIRE(result->getFormat() == Image::FORMAT_8U && result->getChannelCount() == 1,
                    "FF_FastMLH - preprocessing must give an 8-bit grey image");
    return result;
}
