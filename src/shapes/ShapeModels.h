// Search scales and shape models. A shape model holds a mean shape, the topology
// of its landmarks, a shape space (an eigen-subspace of shape variations, one
// limit per mode) and one search scale per image scale, coarse to fine.
#pragma once

#include "core/Array.h"
#include "features/SubSpaceDescriptor.h"
#include "shapes/ErrorDetection.h"
#include "shapes/PointManagers.h"
#include "shapes/Shape2D.h"
#include "shapes/ShapeInitializers.h"
#include "shapes/ShapeTopology.h"
#include "shapes/ShapeWarper.h"

#include <vector>

// The explicit values 0 and 1 fix each criterion's integer value.
enum ConvergenceCriteria { single_point = 0, shape_modes = 1 };

// Per-scale search settings; clone returns a new object of the same interface.
class ISearchScale : public IObject {
public:
    virtual int getFixedSize() const = 0;
    virtual void setFixedSize(int size) = 0;
    virtual double getConvergenceThreshold() const = 0;
    virtual void setConvergenceThreshold(double threshold) = 0;
    virtual ConvergenceCriteria getConvergenceCriteria() const = 0;
    virtual void setConvergenceCriteria(ConvergenceCriteria criteria) = 0;
    virtual ISearchScale* clone() const = 0;
};

// A search scale that owns its shape search parameters and point manager: it destroys both in its
// destructor and clones both in clone.
class SS_ASM : public ISearchScale {
public:
    static SS_ASM* create();
    void destroy() override;
    ~SS_ASM() override;
    int getFixedSize() const override { return fixedSize_; }
    void setFixedSize(int size) override { fixedSize_ = size; }
    double getConvergenceThreshold() const override { return threshold_; }
    void setConvergenceThreshold(double threshold) override { threshold_ = threshold; }
    ConvergenceCriteria getConvergenceCriteria() const override { return criteria_; }
    void setConvergenceCriteria(ConvergenceCriteria criteria) override { criteria_ = criteria; }
    SS_ASM* clone() const override;

    ShapeSearchParameters& getShapeParameters() const;
    void setShapeParameters(AutoIObjectPtr<ShapeSearchParameters> parameters);
    IPointManager& getPointManager() const;
    void setPointManager(AutoIObjectPtr<IPointManager> manager);

private:
    // Private, so new scales come from create().
    SS_ASM() = default;
    int fixedSize_ = 0;
    // Defaults: size 0, threshold 0.0 and single_point, with no parameters or manager until they
    // are set.
    double threshold_ = 0.0;
    ConvergenceCriteria criteria_ = single_point;
    ShapeSearchParameters* parameters_ = nullptr;
    IPointManager* manager_ = nullptr;
};

// Getters return references, so callers read parts without taking ownership; setters take parts as
// AutoIObjectPtr, and the model then owns them.
class IModel : public ICloneable {
public:
    IModel* clone() const override = 0;
    virtual Shape2D& getMeanShape() const = 0;
    virtual void setMeanShape(AutoIObjectPtr<Shape2D> shape) = 0;
    virtual ShapeTopology& getShapeTopology() const = 0;
    virtual void setShapeTopology(AutoIObjectPtr<ShapeTopology> topology) = 0;
    virtual SubSpaceDescriptor& getShapeSpace() const = 0;
    virtual void setShapeSpace(AutoIObjectPtr<SubSpaceDescriptor> space) = 0;
    virtual void setShapeSpaceLimits(const double* values, uint32_t count) = 0;
    virtual void getShapeSpaceLimits(double* out) const = 0;
    virtual uint32_t getNumScales() const = 0;
    virtual ISearchScale& getScale(uint32_t i) const = 0;
};

class M_ASM : public IModel {
public:
    static M_ASM* create();
    void destroy() override;
    ~M_ASM() override;
    M_ASM* clone() const override;
    Shape2D& getMeanShape() const override;
    void setMeanShape(AutoIObjectPtr<Shape2D> shape) override;
    ShapeTopology& getShapeTopology() const override;
    void setShapeTopology(AutoIObjectPtr<ShapeTopology> topology) override;
    SubSpaceDescriptor& getShapeSpace() const override;
    void setShapeSpace(AutoIObjectPtr<SubSpaceDescriptor> space) override;
    void setShapeSpaceLimits(const double* values, uint32_t count) override;
    void getShapeSpaceLimits(double* out) const override;
    // Number of limits set; use it to size the buffer passed to getShapeSpaceLimits.
    uint32_t getShapeSpaceLimitCount() const { return uint32_t(limits_.size()); }
    uint32_t getNumScales() const override { return scales_->getCount(); }
    // Narrows the return type to SS_ASM, so callers holding an M_ASM reach the shape parameters
    // and point manager without a cast.
    SS_ASM& getScale(uint32_t i) const override;
    void addScale(AutoIObjectPtr<SS_ASM> scale);

protected:
    M_ASM();
    // Non-virtual; each level declares its own copyInto, which calls the one above it.
    void copyInto(M_ASM& copy) const;

private:
    // Each part pointer is owned by the model and null until set; limits_ is held by value.
    Shape2D* mean_ = nullptr;
    ShapeTopology* topology_ = nullptr;
    SubSpaceDescriptor* space_ = nullptr;
    std::vector<double> limits_;
    // Created in the constructor and owned; holds the scales in the order addScale received them.
    ObjectArray<SS_ASM>* scales_;
};

// Adds an average 3D shape and an optional shape transformer to the 2D model.
class M_ASM3D : public M_ASM {
public:
    static M_ASM3D* create();
    void destroy() override;
    ~M_ASM3D() override;
    M_ASM3D* clone() const override;
    Shape3D& getAverage3DModel() const;
    void setAverage3DModel(AutoIObjectPtr<Shape3D> model);
    // Lets callers test for the optional transformer before calling getShapeTransformer.
    bool hasShapeTransformer() const { return transformer_ != nullptr; }
    IShapeTransformer& getShapeTransformer() const;
    void setShapeTransformer(AutoIObjectPtr<IShapeTransformer> transformer);

protected:
    // Protected so that M_ASMED can construct its base; other instances come from create().
    M_ASM3D() = default;
    void copyInto(M_ASM3D& copy) const;

private:
    Shape3D* average_ = nullptr;
    IShapeTransformer* transformer_ = nullptr;
};

// An active shape model that also checks a fit by the texture under it.
class M_ASMED : public M_ASM3D {
public:
    static M_ASMED* create();
    void destroy() override;
    ~M_ASMED() override;
    // Requires the parts of M_ASM3D's clone plus the error detection and warper.
    M_ASMED* clone() const override;
    ErrorDetection& getErrDetection() const;
    void setErrDetection(AutoIObjectPtr<ErrorDetection> detection);
    ShapeWarper& getWarper() const;
    // Virtual, unlike setErrDetection.
    virtual void setWarper(AutoIObjectPtr<ShapeWarper> warper);

private:
    // Private: instances come from create().
    M_ASMED() = default;
    // Both owned and null until set; clone and both getters throw while either one is null.
    ErrorDetection* detection_ = nullptr;
    ShapeWarper* warper_ = nullptr;
};
