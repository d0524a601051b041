// The legacy finder's own logic (pre-validation threshold, overlap removal,
// detection modes, eyes given by the caller, face sizes asked of the inner
// finder) over a scripted inner finder and a validator that reads the faceness
// from the face it is shown.
#include "features/AnnotatedImageStages.h"
#include "features/Data.h"
#include "image/Image.h"
#include "image/ImageGetData.h"
#include "shapes/ShapeInitializers.h"
#include "vuzadozuru/FF_Parallel_ASM_WithValidator.h"
#include "shapes/FacePoints.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {
// A proposal: box (x, y, size) with eyes inside, and the faceness the validator gives it.
struct Proposal {
    double x, y, size, faceness;
};

struct Calls {
    uint32_t minSize = 0, maxSize = 0;
    int finds = 0, setFaces = 0;
};

class ScriptedFinder : public IVuzaDozuru {
public:
    ScriptedFinder(std::vector<Proposal> p, Calls* calls) : proposals_(std::move(p)), calls_(calls) {}
    void destroy() override { delete this; }
    void setFaceDetectionMode(FACE_DETECTION_MODE) override {}
    void setFace(const Point2D& tl, const Point2D& br, const Point2D&, const Point2D&) override
    {
        ++calls_->setFaces;
        faces_.clear();
        add({tl.x, tl.y, br.x - tl.x, 0.5});
    }
    void findObjects(const Image&, uint32_t minSize, uint32_t maxSize, float, double) override
    {
        ++calls_->finds;
        calls_->minSize = minSize;
        calls_->maxSize = maxSize;
        faces_.clear();
        for (const Proposal& p : proposals_) add(p);
    }
    uint32_t getObjectCount() const override { return faces_.getCount(); }
    const FacePoints* getObject(uint32_t i) const override { return faces_[i]; }
    AutoIObjectPtr<FacePoints> searchWithGivenPoints(AutoIObjectPtr<Array<FaceKnownPoint>>) override
    {
        return AutoIObjectPtr<FacePoints>();
    }
    void get3DPose(uint32_t, double*, double*, double*) const override {}
    double getObjectQuality(uint32_t) const override { return 0; }

private:
    void add(const Proposal& p)
    {
        // 93 points so that the ear points 76 and 92 give the face its size.
        FacePoints* f = new FacePoints(93);
        (*f)[FacePoints::POINT_FACE_TOP_LEFT] = {p.x, p.y};
        (*f)[FacePoints::POINT_FACE_BOTTOM_RIGHT] = {p.x + p.size, p.y + p.size};
        (*f)[FacePoints::POINT_LEFT_EYE] = {p.x + 0.7 * p.size, p.y + 0.4 * p.size};
        (*f)[FacePoints::POINT_RIGHT_EYE] = {p.x + 0.3 * p.size, p.y + 0.4 * p.size};
        (*f)[76u] = {p.x, p.y + 0.5 * p.size};
        (*f)[92u] = {p.x + p.size, p.y + 0.5 * p.size};
        f->setFaceness(p.faceness);  // read back by the validator below
        faces_.add(f);
    }
    std::vector<Proposal> proposals_;
    Calls* calls_;
    ObjectArray<FacePoints> faces_;
};

class FacenessReader : public IAnnotatedImageAnalyzer {
public:
    void destroy() override { delete this; }
    FacenessReader* clone() const override { return new FacenessReader; }
    AutoIObjectPtr<Data> applyTransform(AnnotatedImage const& crop) const override
    {
        const FacePoints* f = dynamic_cast<const FacePoints*>(crop.getAnnotation());
        AutoIObjectPtr<Data> out(Data::create());
        out->recreate(2, Data::FORMAT_64F);
        double* v = DataTemplates::getData<double>(out->getBuffer(), out->getFormat());
        v[0] = f ? f->getFaceness() : -1;
        v[1] = 0;
        return out;
    }
    uint32_t getResultSize() const override { return 2; }
    uint32_t getInputWidth() const override { return 4294967295u; }
    uint32_t getInputHeight() const override { return 4294967295u; }
    Data::Format getOutputFormat() const override { return Data::FORMAT_64F; }
};

struct Finder {
    Calls calls;
    AutoIObjectPtr<FF_Parallel_ASM_WithValidator> f{FF_Parallel_ASM_WithValidator::create()};
    Image image;
    explicit Finder(std::vector<Proposal> proposals, double threshold = 0.2)
    {
        f->setInternalVuzaDozuru(AutoIObjectPtr<IVuzaDozuru>(new ScriptedFinder(std::move(proposals), &calls)));
        AutoIObjectPtr<SI_FaceFromEyes> si(SI_FaceFromEyes::create());
        si->setTopLeftIndex(0);
        si->setBottomRightIndex(1);
        si->setLeftEyeIndex(2);
        si->setRightEyeIndex(3);
        f->setShapeInitializer(AutoIObjectPtr<IShapeInitializer>(si.release()));
        AutoIObjectPtr<AIT_SimilarityNormalizer> n(AIT_SimilarityNormalizer::create());
        n->setResultSize(64, 80);
        n->setFixedPoint1({49.23, 23});
        n->setFixedPoint2({13.77, 23});
        f->setDreVantNormalizer(n);
        AutoIObjectPtr<IAnnotatedImageAnalyzer> v(new FacenessReader);
        f->setDreVantValidator(v);
        f->setFaceValidatorThreshold(threshold);
        image.recreate(640, 480, Image::FORMAT_8U, 1);
        std::memset(ImageGetData::getData8U(image.getFormat(), image.getIplImage()), 128,
                    size_t(image.getStride()) * 480);
    }
    std::vector<double> find(int mode, uint32_t minSize = 0, uint32_t maxSize = 10000)
    {
        f->setFaceDetectionMode(mode);
        f->findObjects(image, minSize, maxSize, 1.1f, 0.0);
        std::vector<double> xs;
        for (uint32_t i = 0; i < f->getObjectCount(); ++i) xs.push_back((*f->getObject(i))[0u].x);
        return xs;
    }
};

// Three faces apart (sizes 100, 140, 60) and one overlapping the largest with a
// better faceness; one below the threshold.
const std::vector<Proposal> kScene = {
    {10, 10, 100, 0.5}, {200, 10, 140, 0.6}, {220, 30, 130, 0.9}, {420, 10, 60, 0.7}, {500, 300, 120, 0.1}};
}  // namespace

TEST(LegacyFinderLogic, ThresholdOverlapsAndModes)
{
    Finder finder(kScene);
    const struct {
        int mode;
        std::vector<double> x;
    } cases[] = {
        {0, {220, 10, 420}},  // by size; 500 is below the threshold, 200 overlaps the better 220
        {1, {220, 420, 10}},  // by faceness
        {2, {220}},           // dominant by size
        {3, {220}},           // dominant by faceness
        {7, {220, 10, 420}},  // other modes sort by size
    };
    for (const auto& c : cases) EXPECT_EQ(finder.find(c.mode), c.x) << "mode " << c.mode;
    EXPECT_FALSE(finder.f->hasASMEngine());
    EXPECT_TRUE(finder.f->hasPreValidator());
    EXPECT_FALSE(finder.f->hasPostValidator());
}

TEST(LegacyFinderLogic, SizesAskedOfTheInnerFinderAndCallerEyes)
{
    Finder finder({{10, 10, 100, 0.5}});
    finder.find(0, 20, 100000);
    EXPECT_EQ(finder.calls.minSize, 48u);   // never below 48 pixels
    EXPECT_EQ(finder.calls.maxSize, 480u);  // never above the shorter side

    // Eyes with one coordinate 0 are not stored: the detector runs.
    finder.f->setEyes(300, 200, 0, 200);
    finder.find(0);
    EXPECT_EQ(finder.calls.setFaces, 0);
    // Eyes stored serve one search: the face derived from them, then the detector again.
    finder.f->setEyes(300, 200, 240, 200);
    const int finds = finder.calls.finds;
    EXPECT_EQ(finder.find(0).size(), 1u);
    EXPECT_EQ(finder.calls.setFaces, 1);
    EXPECT_EQ(finder.calls.finds, finds);
    finder.find(0);
    EXPECT_EQ(finder.calls.finds, finds + 1);
}

TEST(LegacyFinderLogic, PassportThresholdStaysForLaterSearches)
{
    Finder finder({{10, 10, 100, 0.12}}, 0.01);
    EXPECT_EQ(finder.find(0).size(), 1u);
    EXPECT_EQ(finder.find(4).size(), 0u);  // the passport search sets the threshold to 0.15
    EXPECT_DOUBLE_EQ(finder.f->getFaceValidatorThreshold(), 0.15);
    EXPECT_EQ(finder.find(0).size(), 0u);
}
