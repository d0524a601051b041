// What every face finder shares: the order in which faces are reported under each
// detection mode, validation of a face on its eyes, and the optional preprocessing
// of the search image.
#pragma once

#include "core/IObject.h"

#include <cstdint>
#include <vector>

class AIT_SimilarityNormalizer;
class FacePoints;
class IAnnotatedImageAnalyzer;
class IImageTransformer;
class Image;

// Reorders and trims the indexes of a finder's candidate faces. Every sort is
// stable, so candidates that tie keep their search order. `faceness` and `size`
// are indexed by candidate, as `order` refers to them.
class FaceOrder {
public:
    FaceOrder(std::vector<uint32_t>& order, const std::vector<double>& faceness, const std::vector<double>& size)
        : order_(order), faceness_(faceness), size_(size)
    {}
    // Mode 0: largest first. Mode 1: most face-like first.
    void bySize() { byDescending(size_); }
    void byFaceness() { byDescending(faceness_); }
    // Mode 2: among the faces at least `ratio` of the largest, the most face-like.
    void dominantBySize(double ratio);
    // Mode 3: among the faces at least `ratio` as face-like as the best, the largest.
    void dominantByFaceness(double ratio);
    // Passport and kiosk modes: the one eligible face of the greatest size x
    // faceness; none when no face is eligible.
    template <class Eligible> void bestEligible(Eligible eligible)
    {
        std::vector<double> key(faceness_.size(), 0.0);
        bool any = false;
        for (uint32_t k : order_)
            if (eligible(k)) key[k] = size_[k] * faceness_[k], any = true;
        byDescending(key);
        order_.resize(any ? 1 : 0);
    }
    // Among the faces at least `ratio` of the largest, the one nearest the image
    // centre (`distance` by candidate).
    void nearestCentre(const std::vector<double>& distance, double ratio);

private:
    void byDescending(const std::vector<double>& key);
    void keepAbove(const std::vector<double>& key, double ratio);
    void keepFirst();

    std::vector<uint32_t>& order_;
    const std::vector<double>& faceness_;
    const std::vector<double>& size_;
};

// Faceness of a face: the validator's first value (FORMAT_64F) on the crop that
// the normalizer describes, taken with the face's left eye (point 2) on fixed
// point 1 and its right eye (point 3) on fixed point 2. Eyes on one spot, or a
// warp out of range, give 0 (not a face).
double ValidateFaceOnEyes(const Image& image, const FacePoints& points, const AIT_SimilarityNormalizer& normalizer,
                          const IAnnotatedImageAnalyzer& validator);

// The transformer's result for `image`, or none without a transformer. A
// transformer that yields no image, or not an 8-bit grey one, is an error.
AutoIObjectPtr<Image> applyPreprocessing(const IImageTransformer* transformer, const Image& image);
