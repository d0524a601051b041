// Active-shape search: fits a model's shape to a face image over the model's
// scales, coarse to fine, alternating a landmark search with a projection onto
// the shape space; the 3-D engine then estimates the head pose.
#pragma once

#include "shapes/ShapeModels.h"

#include <string>

namespace NEWMAT {
class Matrix;
class RowVector;
}

class ISearchEngine : public ICloneable {
public:
    // A landmark for searchWithGivenPoints: an index into the model's mean shape and a position in
    // image coordinates.
    struct KnownPoint {
        uint32_t index = 0;
        Point2D position;
    };

    ISearchEngine* clone() const override = 0;
    virtual IModel& getModel() const = 0;
    virtual void initSearchParameters(const Image& image, const Matrix2D& placement, const Rect<int>& rect) = 0;
    virtual void initSearchParameters(const Image& image, const Shape2D& start, const Rect<int>& rect) = 0;
    virtual AutoIObjectPtr<Shape2D> search() = 0;
    virtual AutoIObjectPtr<Shape2D> searchWithGivenPoints(AutoIObjectPtr<Array<KnownPoint>> points) = 0;
    // Reports zeros here; SE_ASM3D reports the angles of its last fitted shape.
    virtual void get3DPose(double* a1, double* a2, double* a3) const;
    // True when the first scale of the last search ended with a measure of exactly 0.
    virtual bool getSearchError() const { return searchError_; }
    virtual void setSearchError(bool error) { searchError_ = error; }

    bool getVerbose() const { return verbose_; }
    void setVerbose(bool verbose) { verbose_ = verbose; }
    const char* getOutputFolder() const { return folder_.c_str(); }
    // A folder name longer than 1023 characters is refused.
    void setOutputFolder(const char* folder);

protected:
    bool verbose_ = false;
    std::string folder_;
    bool searchError_ = false;
};

class SE_ASM : public ISearchEngine {
public:
    static SE_ASM* create();
    void destroy() override;
    ~SE_ASM() override;
    SE_ASM* clone() const override;

    M_ASM& getModel() const override;
    void initSearchParameters(const Image& image, const Matrix2D& placement, const Rect<int>& rect) override;
    void initSearchParameters(const Image& image, const Shape2D& start, const Rect<int>& rect) override;
    AutoIObjectPtr<Shape2D> search() override;
    AutoIObjectPtr<Shape2D> searchWithGivenPoints(AutoIObjectPtr<Array<KnownPoint>> points) override;
    virtual void setModel(AutoIObjectPtr<M_ASM> model);
    // Returns the convergence measure that search compares with the scale's threshold, larger
    // meaning more settled; step is the running count across scales.
    virtual double RunOptimizationStep(uint32_t step, uint32_t scaleIndex, Shape2D& current, Shape2D& previous,
                                       const Shape2D& reference, const Image& scaledImage, IPointManager& pointManager);

    void setOriginalImage(const Image& image);
    // Public so that FminsStub can call it; valid only while known_ is set.
    double searchMinimizationFunction(double* x);
    const Shape2D& getCurrentShape() const { return *current_; }
    const Image& getWorkImage() const { return *work_; }

protected:
    SE_ASM();
    void copyInto(SE_ASM& copy) const;
    // The fitted shape for the similarity and mode coefficients in x (k + 4 values).
    AutoIObjectPtr<Shape2D> shapeFromParameters(const double* x) const;
    // Clamps the k mode coefficients in b to the model's limits.
    void clampCoefficients(double* b) const;

    // Owned: model_ and known_ are destroyed with the engine.
    M_ASM* model_ = nullptr;
    // Rect-sized crop of the search image, zero-padded where rect leaves the image.
    Image* work_;
    // Copy of the full image from setOriginalImage or from the placement overload of
    // initSearchParameters.
    Image* input_;
    // Shape that every step aligns to: the model's mean, or the start shape given.
    Shape2D* reference_;
    // Shape being fitted, in work-image coordinates during a search.
    Shape2D* current_;
    Matrix2D initial_;
    // Crop rectangle; its origin moves the result back to full-image coordinates.
    Rect<int> rect_;
    Array<KnownPoint>* known_ = nullptr;
    bool initialised_ = false;

private:
    void cropWorkImage(const Image& image, const Rect<int>& rect);
};

class SE_ASM3D : public SE_ASM {
public:
    static SE_ASM3D* create();
    void destroy() override;
    ~SE_ASM3D() override;
    SE_ASM3D* clone() const override;
    M_ASM3D& getModel() const override;
    AutoIObjectPtr<Shape2D> search() override;
    AutoIObjectPtr<Shape2D> searchWithGivenPoints(AutoIObjectPtr<Array<KnownPoint>> points) override;
    void get3DPose(double* a1, double* a2, double* a3) const override;
    void setModel(AutoIObjectPtr<M_ASM> model) override;
    virtual void setModel(AutoIObjectPtr<M_ASM3D> model);
    const Image& getRotated3DModelImage() const;

private:
    SE_ASM3D();
    void estimatePose(const Shape2D& fitted);
    // Average 3-D model, one row per point.
    NEWMAT::Matrix* A_;
    // A (AᵀA)⁻¹, giving the least-squares projection in GetTransform3D.
    NEWMAT::Matrix* P_;
    Image* rotated_ = nullptr;
    // Three angles from Estimate3DRotation, kept until the next pose estimate.
    double pose_[3] = {0, 0, 0};
    // Owned; when present, maps a fitted 2-D shape to the 3-D model's points.
    IShapeTransformer* transformer_ = nullptr;
};

void GetTransform3D(const Shape2D& shape, const NEWMAT::Matrix& A, const NEWMAT::Matrix& P, NEWMAT::Matrix& projected,
                    NEWMAT::Matrix& R, double* minX, double* minY, double* width, double* height);
void Estimate3DRotation(const NEWMAT::Matrix& R, double* a1, double* a2, double* a3);
NEWMAT::RowVector CrossProduct3x3(const NEWMAT::RowVector& p, const NEWMAT::RowVector& q);
void Rotated3DModelToImage(Image& image, const NEWMAT::Matrix& points, unsigned len);
void RetroProject(Shape2D& shape, const NEWMAT::Matrix& points, double* offsets, double minX, double minY, double width,
                  double height);
