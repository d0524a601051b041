// Piecewise-affine warp of the texture under a fitted shape onto a fixed
// reference frame. A triangle table over the landmarks splits the shape into
// triangles; every reference pixel takes the grey value found at the same
// barycentric place of the same triangle under the fitted shape, smoothed by a
// Gaussian whose width follows the scale ratio between the two shapes.
//
// The reference frame is the fixed shape scaled to the fixed size and moved to the
// origin. The look-up table, built once per fixed shape, stores each reference
// pixel's triangle and weights; the warp mask marks the pixels a triangle covers.
#pragma once

#include "core/IObject.h"

#include <cstdint>

class Image;
class Shape2D;
class XMLElement;

struct WarpLookUp {
    int32_t triangle = -1;  // -1: no triangle covers the pixel
    double w1 = 0, w2 = 0, w3 = 0;
};

class ShapeWarper : public ICloneable {
public:
    static ShapeWarper* create();
    void destroy() override;
    ~ShapeWarper() override;
    ShapeWarper* clone() const override;

    // A copy of shape, scaled about its centroid to anchor distance `size` and moved
    // so that its box starts at (0, 0); the warp mask takes the new frame size. A
    // shape without anchor distance, or a frame too large to hold, is refused.
    void setFixedShape(const Shape2D& shape, uint32_t size);
    const Shape2D& getFixedShape() const;
    uint32_t getFixedSize() const;

    // Landmark indexes of the fixed shape (refused when one is past its points).
    void addTriangle(uint32_t a, uint32_t b, uint32_t c);
    uint32_t getTriangleTableSize() const;
    void getTriangle(uint32_t i, uint32_t& a, uint32_t& b, uint32_t& c) const;
    void getTriangleTable(uint32_t (*rows)[3]) const;

    double getSmoothingFactor() const;
    void setSmoothingFactor(double factor);

    // Rebuilds the look-up table, the warp mask and the valid pixel number from
    // the fixed shape and the triangle table. A pixel centre on an edge shared by
    // two triangles belongs to the one that comes first in the table.
    void createAffineWarpingLookUpTable();
    uint32_t getResultWidth() const;
    uint32_t getResultHeight() const;
    uint32_t getValidPixelNumber() const;
    // 8-bit single-channel, the reference-frame size: 1 covered, 0 not covered.
    const Image& getWarpMask() const;
    const WarpLookUp* getLookUpTable() const;

    // The texture of the 8-bit single-channel `image` under `shape` (the fixed
    // shape's landmarks, fitted), in the reference frame; the caller owns it.
    // Uncovered pixels are 0, covered ones 1 to 255; a covered pixel whose source
    // lies left of or above the image, or past it, is 1; filter taps that fall
    // outside the image count as white. A fitted shape without anchor distance is
    // sampled without smoothing (nearest pixel).
    Image* warp(const Image& image, const Shape2D& shape) const;

    struct CLASS_details;

private:
    ShapeWarper();
    ShapeWarper(const ShapeWarper&) = delete;
    ShapeWarper& operator=(const ShapeWarper&) = delete;
    CLASS_details* details_;
};

// "ShapeWarper" (smoothing_factor) > fixed shape, "TriangleTable" (num_triangles)
// > "Triangle" (indices); the caller owns the element.
AutoIObjectPtr<XMLElement> ShapeWarperToXmlElement(const ShapeWarper& warper);
