// Active appearance models: the per-scale settings (mean texture, texture,
// combined, Qs, Qg and R spaces, weights, warper and point manager) and the model
// that holds them, with the writer of the model as XML plus binary subspace files.
// No search engine reads these models; they are configured, copied and written.
#pragma once

#include "shapes/ShapeModels.h"

#include <vector>

class SS_AAM : public ISearchScale {
public:
    static SS_AAM* create();
    void destroy() override;
    ~SS_AAM() override;
    int getFixedSize() const override { return fixedSize_; }
    void setFixedSize(int size) override { fixedSize_ = size; }
    double getConvergenceThreshold() const override { return threshold_; }
    void setConvergenceThreshold(double threshold) override { threshold_ = threshold; }
    ConvergenceCriteria getConvergenceCriteria() const override { return criteria_; }
    void setConvergenceCriteria(ConvergenceCriteria criteria) override { criteria_ = criteria; }
    // Requires every object field but the point manager, which the configuration
    // parser never gives a scale.
    SS_AAM* clone() const override;

    uint32_t getMaxIterations() const { return maxIterations_; }
    void setMaxIterations(uint32_t n) { maxIterations_ = n; }
    // Null when never set.
    const double* getMeanTexture() const { return meanTexture_.empty() ? nullptr : meanTexture_.data(); }
    uint32_t getMeanTextureSize() const { return uint32_t(meanTexture_.size()); }
    void setMeanTexture(const double* values, uint32_t n) { meanTexture_.assign(values, values + n); }
    const double* getWs() const { return ws_.empty() ? nullptr : ws_.data(); }
    uint32_t getWsSize() const { return uint32_t(ws_.size()); }
    void setWs(const double* values, uint32_t n) { ws_.assign(values, values + n); }

    SubSpaceDescriptor& getTextureSpace() const;
    void setTextureSpace(AutoIObjectPtr<SubSpaceDescriptor> space);
    SubSpaceDescriptor& getCombinedSpace() const;
    void setCombinedSpace(AutoIObjectPtr<SubSpaceDescriptor> space);
    SubSpaceDescriptor& getQsSpace() const;
    void setQsSpace(AutoIObjectPtr<SubSpaceDescriptor> space);
    SubSpaceDescriptor& getQgSpace() const;
    void setQgSpace(AutoIObjectPtr<SubSpaceDescriptor> space);
    SubSpaceDescriptor& getRSpace() const;
    void setRSpace(AutoIObjectPtr<SubSpaceDescriptor> space);
    ShapeWarper& getShapeWarper() const;
    void setShapeWarper(AutoIObjectPtr<ShapeWarper> warper);
    IPointManager& getPointManager() const;
    void setPointManager(AutoIObjectPtr<IPointManager> manager);

private:
    SS_AAM() = default;
    int fixedSize_ = 0;
    double threshold_ = 0.0;
    ConvergenceCriteria criteria_ = single_point;
    uint32_t maxIterations_ = 0;
    std::vector<double> meanTexture_;
    SubSpaceDescriptor* texture_ = nullptr;
    std::vector<double> ws_;
    SubSpaceDescriptor* combined_ = nullptr;
    SubSpaceDescriptor* qs_ = nullptr;
    SubSpaceDescriptor* qg_ = nullptr;
    SubSpaceDescriptor* r_ = nullptr;
    ShapeWarper* warper_ = nullptr;
    IPointManager* manager_ = nullptr;
};

class M_AAM : public IModel {
public:
    static M_AAM* create();
    void destroy() override;
    ~M_AAM() override;
    // Requires the mean shape, topology, shape space and average 3-D model.
    M_AAM* clone() const override;
    Shape2D& getMeanShape() const override;
    void setMeanShape(AutoIObjectPtr<Shape2D> shape) override;
    ShapeTopology& getShapeTopology() const override;
    void setShapeTopology(AutoIObjectPtr<ShapeTopology> topology) override;
    SubSpaceDescriptor& getShapeSpace() const override;
    void setShapeSpace(AutoIObjectPtr<SubSpaceDescriptor> space) override;
    void setShapeSpaceLimits(const double* values, uint32_t count) override;
    void getShapeSpaceLimits(double* out) const override;
    uint32_t getShapeSpaceLimitCount() const;
    uint32_t getNumScales() const override;
    SS_AAM& getScale(uint32_t i) const override;
    void addScale(AutoIObjectPtr<SS_AAM> scale);
    // Releases every scale and holds n new default ones.
    void setNumScales(uint32_t n);
    int getFixedSize(uint32_t i) const;
    void setFixedSize(uint32_t i, int size);
    Shape3D& getAverage3DModel() const;
    void setAverage3DModel(AutoIObjectPtr<Shape3D> model);

    struct CLASS_details;

private:
    M_AAM();
    M_AAM(const M_AAM&) = delete;
    M_AAM& operator=(const M_AAM&) = delete;
    CLASS_details* details_;
};

// Writes the model into `folder` (created with its missing parents): the document
// `file` and the binary subspace files it names ("shape_space.dat" and, per scale
// of fixed size S, "texture_spaceS.dat", "combined_spaceS.dat", "QsS.dat", "QgS.dat",
// "RS.dat"). The document names each subspace file as the folder text, a backslash
// and the file name; the configuration readers take the backslash as a folder
// separator. `file` must be a plain file name, and no two scales may share a fixed
// size (their files would overwrite each other). False when anything could not be
// written.
bool SaveModel(const char* folder, const char* file, const M_AAM& model);
// Active shape models are not written by this library: writes nothing and
// returns false.
bool SaveModel(const char* folder, const char* file, const char* name, const M_ASM3D& model);
