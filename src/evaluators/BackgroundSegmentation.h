// The segmentation behind AIQ_Background: a grey portrait cut into a grid of
// squares (each described by its grey mean, grey deviation and a histogram of
// LBP texture classes), an exclusion mask that removes the face, neck and
// shoulders, and two background regions grown from seed squares near the top
// corners (merged when they differ only by a gentle luminance gradient).
#pragma once

#include "core/IObject.h"
#include "core/Point2D.h"
#include "image/Image.h"

#include <cstdint>
#include <vector>

struct BackgroundSegmentation {
    double luminanceThreshold = 0.0;
    double textureThreshold = 0.0;
    double stdThreshold = 0.0;
    // gw x gh, 8-bit: 0 unlabelled, 1 and 2 region labels.
    AutoIObjectPtr<Image> labels;
    int labelStride = 0;
    int gw = 0;
    int gh = 0;
    // gw x gh, 8-bit: 1 background candidate, 0 face, neck or shoulders.
    AutoIObjectPtr<Image> mask;
    int maskStride = 0;
    std::vector<uint32_t> histograms;  // gw x gh x nbins
    std::vector<double> means;         // gw x gh
    std::vector<double> deviations;    // gw x gh
    int nbins = 0;
    int rowPitch = 0;  // gw x nbins
    int sq = 0;        // square side in pixels
    int r = 3;         // LBP radius: no square touches the outer r pixels

    // Runs the whole segmentation of the 8-bit one-channel image `grey` with the
    // eye centres e2 (face point 2) and e3 (face point 3) in its coordinates.
    // A square size below 1 or an image too small for one square gives an empty
    // grid (gw = gh = 0).
    void run(Image const& grey, Point2D e2, Point2D e3, int findSeed, int squareSize);

    uint8_t label(int x, int y) const;
    uint8_t maskValue(int x, int y) const;
    // Grows one region from grid square (x, y) with the label.
    void Label_BackgroundSegmentation(int x, int y, uint8_t label);

private:
    void setLabel(int x, int y, uint8_t value);
    bool similar(int c, int n) const;
    double chiSquare(int c, int n) const;
    void buildMask(Point2D e2, Point2D e3);
    void mergeRegions();
};
