// The 68-landmark face finder: its fits beside dlib's own shape predictor, its
// searches as the inner finder sees them, ordering by mode, tracking, the
// normalised crop, and configuration 1 end to end beside dlib's HOG detector.
#include "AnnotatedFaces.h"
#include "VuzaDozuru_SDK.h"
#include "features/AnnotatedImageStages.h"
#include "image/Image.h"
#include "shapes/Shape2D.h"
#include "vuzadozuru/ErtDataFile.h"
#include "vuzadozuru/FF_DLib_Landmark_68.h"
#include "shapes/FacePointConverters.h"
#include "shapes/FacePoints.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <unistd.h>

using Quelix::ErtDataFile;

namespace {

// An inner finder that reports given boxes and records what it is asked.
class StubFinder : public IVuzaDozuru {
public:
    struct Search {
        uint32_t minSize, maxSize;
        float scale;
    };
    std::vector<FaceBox> boxes;
    std::vector<Search> searches;
    std::vector<Rect<int>> fineRegions;
    std::vector<Point2D> givenFace;  // top-left, bottom-right, left eye, right eye
    bool answerSearches = true;

    void setFaceDetectionMode(FACE_DETECTION_MODE) override {}
    void setFace(const Point2D& tl, const Point2D& br, const Point2D& l, const Point2D& r) override
    {
        givenFace = {tl, br, l, r};
        faces.clear();
        add(FaceBox{tl.x, tl.y, br.x, br.y});
    }
    void findObjects(const Image&, uint32_t minSize, uint32_t maxSize, float scale, double) override
    {
        searches.push_back(Search{minSize, maxSize, scale});
        faces.clear();
        if (answerSearches)
            for (const FaceBox& b : boxes) add(b);
    }
    void findObjectsUseEyeMouthDetectorFine(const Image&, const Rect<int>& r, uint32_t, uint32_t, float,
                                            double) override
    {
        fineRegions.push_back(r);
    }
    uint32_t getObjectCount() const override { return faces.getCount(); }
    const FacePoints* getObject(uint32_t i) const override { return faces[i]; }
    AutoIObjectPtr<FacePoints> searchWithGivenPoints(AutoIObjectPtr<Array<FaceKnownPoint>>) override
    {
        return AutoIObjectPtr<FacePoints>();
    }
    void get3DPose(uint32_t, double*, double*, double*) const override {}
    double getObjectQuality(uint32_t) const override { return 0; }
    void destroy() override { delete this; }

private:
    void add(const FaceBox& b)
    {
        FacePoints* p = FacePoints::create();
        (*p)[FacePoints::POINT_FACE_TOP_LEFT] = Point2D{b.left, b.top};
        (*p)[FacePoints::POINT_FACE_BOTTOM_RIGHT] = Point2D{b.right, b.bottom};
        faces.add(p);
    }
    ObjectArray<FacePoints> faces;
};

struct Finder {
    FF_DLib_Landmark_68* f = nullptr;
    StubFinder* stub = new StubFinder;
    Finder()
    {
        ErtDataFile = LANDMARK_MODEL_FILE;
        f = FF_DLib_Landmark_68::create();
        f->setInternalVuzaDozuru(AutoIObjectPtr<IVuzaDozuru>(stub));
        f->setShapeToFacePoints(AutoIObjectPtr<IShapeToFacePoints>(S2FP_Mask68::create()));
    }
    ~Finder()
    {
        f->destroy();
        ErtDataFile.clear();
    }
};

Image* greyImage(const cv::Mat& grey)
{
    Image* img = Image::create();
    img->create_from_Mat(grey);
    return img;
}

struct ImageDeleter {
    void operator()(Image* i) const { i->destroy(); }
};
typedef std::unique_ptr<Image, ImageDeleter> ImagePtr;

const dlib::shape_predictor& referencePredictor()
{
    static dlib::shape_predictor sp;
    static bool loaded = false;
    if (!loaded) {
        dlib::deserialize(LANDMARK_MODEL_SOURCE) >> sp;
        loaded = true;
    }
    return sp;
}

std::map<std::string, std::vector<AnnotatedFace>> facesByImage()
{
    std::map<std::string, std::vector<AnnotatedFace>> m;
    for (const AnnotatedFace& f : annotatedFaces()) m[f.image].push_back(f);
    return m;
}

}  // namespace

// With the inner finder's boxes replaced by dlib's annotated boxes, every fitted
// shape is the one dlib's own predictor gives for the same box and pixels.
TEST(FF_DLib_Landmark_68, AnnotatedBoxesFitExactlyAsDlib)
{
    Finder finder;
    int compared = 0;
    for (const auto& entry : facesByImage()) {
        const cv::Mat grey = cv::imread(entry.first, cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(grey.empty());
        ImagePtr img(greyImage(grey));
        finder.stub->boxes.clear();
        for (const AnnotatedFace& a : entry.second)
            finder.stub->boxes.push_back(
                FaceBox{double(a.left), double(a.top), double(a.left + a.width - 1), double(a.top + a.height - 1)});
        finder.f->setFaceDetectionMode(0);
        finder.f->findObjects(*img, 0, 100000, 1.1f, 0);
        const dlib::cv_image<unsigned char> view(grey);
        for (uint32_t i = 0; i < finder.f->getObjectCount(); ++i) {
            const FaceBox b = finder.f->getFaceBox(i);
            const dlib::full_object_detection ref =
                referencePredictor()(view, dlib::rectangle(long(b.left), long(b.top), long(b.right), long(b.bottom)));
            AutoIObjectPtr<Shape2D> s = finder.f->getShape2D(i);
            ASSERT_EQ(68u, s->getPointCount());
            for (uint32_t k = 0; k < 68; ++k) {
                EXPECT_EQ(double(ref.part(k).x()), s->getPoint(k).x) << entry.first << " point " << k;
                EXPECT_EQ(double(ref.part(k).y()), s->getPoint(k).y) << entry.first << " point " << k;
            }
            // The face points are the 68-point mapper's; the roll is the eye line's.
            const FacePoints& p = *finder.f->getObject(i);
            EXPECT_EQ(77u, p.getPointCount());
            EXPECT_DOUBLE_EQ(1.0, finder.f->getObjectQuality(i));
            double roll, pitch, yaw;
            finder.f->get3DPose(i, &roll, &pitch, &yaw);
            const Point2D l = p[FacePoints::POINT_LEFT_EYE], r = p[FacePoints::POINT_RIGHT_EYE];
            EXPECT_DOUBLE_EQ(-std::atan2(l.y - r.y, l.x - r.x), roll);
            ++compared;
        }
    }
    EXPECT_EQ(43, compared);  // no annotated box overlaps another
}

// The inner finder is asked for the sizes, scales and regions of each search; the
// kiosk and passport thresholds hold for their own search only.
TEST(FF_DLib_Landmark_68, SearchesAskTheInnerFinder)
{
    Finder finder;
    ImagePtr img(greyImage(cv::Mat(480, 640, CV_8UC1, cv::Scalar(90))));
    StubFinder& stub = *finder.stub;
    stub.answerSearches = false;
    finder.f->setFaceValidatorThreshold(0.01);

    // Any mode but 4 and 5: at least 48, at most the smaller side.
    finder.f->findObjects(*img, 20, 5000, 1.2f, 0);
    ASSERT_EQ(1u, stub.searches.size());
    EXPECT_EQ(48u, stub.searches[0].minSize);
    EXPECT_EQ(480u, stub.searches[0].maxSize);
    EXPECT_FLOAT_EQ(1.2f, stub.searches[0].scale);

    // Kiosk: 48 to 480 in coarse steps, then the eye-mouth search of the inner area.
    stub.searches.clear();
    finder.f->setFaceDetectionMode(5);
    finder.f->findObjects(*img, 0, 0, 0, 0);
    ASSERT_EQ(1u, stub.searches.size());
    EXPECT_EQ(48u, stub.searches[0].minSize);
    EXPECT_EQ(480u, stub.searches[0].maxSize);
    const double steps = std::log(10.0) / 0.04879016416943205;
    EXPECT_FLOAT_EQ(float(std::pow(10.0, 1 / ((steps - 5) * 0.2 + 5))), stub.searches[0].scale);
    ASSERT_EQ(1u, stub.fineRegions.size());
    EXPECT_EQ(48, stub.fineRegions[0].x);
    EXPECT_EQ(48, stub.fineRegions[0].y);
    EXPECT_EQ(544, stub.fineRegions[0].width);
    EXPECT_EQ(384, stub.fineRegions[0].height);
    EXPECT_DOUBLE_EQ(0.01, finder.f->getFaceValidatorThreshold());

    // Passport: the retry from 24 at 1.05, and the eye-mouth search in any case.
    stub.searches.clear();
    stub.fineRegions.clear();
    finder.f->setFaceDetectionMode(4);
    finder.f->findObjects(*img, 0, 0, 0, 0.5);
    ASSERT_EQ(2u, stub.searches.size());
    EXPECT_EQ(24u, stub.searches[1].minSize);
    EXPECT_EQ(480u, stub.searches[1].maxSize);
    EXPECT_FLOAT_EQ(1.05f, stub.searches[1].scale);
    EXPECT_EQ(1u, stub.fineRegions.size());
    EXPECT_DOUBLE_EQ(0.01, finder.f->getFaceValidatorThreshold());

    // A positive threshold of another mode stays configured.
    finder.f->setFaceDetectionMode(0);
    finder.f->findObjects(*img, 0, 0, 0, 0.3);
    EXPECT_DOUBLE_EQ(0.3, finder.f->getFaceValidatorThreshold());

    // Given eyes: the inner finder holds the face derived from them, once.
    stub.searches.clear();
    finder.f->setEyes(140, 100, 100, 100);
    finder.f->findObjects(*img, 0, 0, 0, 0);
    EXPECT_TRUE(stub.searches.empty());
    ASSERT_EQ(4u, stub.givenFace.size());
    EXPECT_NEAR(76.212, stub.givenFace[0].x, 1e-9);
    EXPECT_NEAR(84.22, stub.givenFace[0].y, 1e-9);
    EXPECT_NEAR(163.676, stub.givenFace[1].x, 1e-9);
    EXPECT_NEAR(170.76, stub.givenFace[1].y, 1e-9);
    EXPECT_EQ(140, stub.givenFace[2].x);
    EXPECT_EQ(1u, finder.f->getObjectCount());
    finder.f->findObjects(*img, 0, 0, 0, 0);
    EXPECT_EQ(1u, stub.searches.size());  // the eyes served one search

    // A tiny image cannot hold the kiosk range: no search, no face.
    stub.searches.clear();
    ImagePtr tiny(greyImage(cv::Mat(8, 8, CV_8UC1, cv::Scalar(0))));
    finder.f->setFaceDetectionMode(5);
    finder.f->findObjects(*tiny, 0, 0, 0, 0);
    EXPECT_TRUE(stub.searches.empty());
    EXPECT_EQ(0u, finder.f->getObjectCount());

    // Refused operations and indexes.
    EXPECT_THROW(finder.f->searchWithGivenPoints(AutoIObjectPtr<Array<FaceKnownPoint>>()), std::exception);
    EXPECT_THROW(finder.f->getObject(5), std::exception);
    AutoIObjectPtr<IAnnotatedImageAnalyzer> none;
    try {
        finder.f->setPostFaceValidator(none);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ("FF_DLib_Landmark_68::setPostFaceValidator - invalid face validator object", e.what());
    }
}

// Ordering by mode on a photo with several faces, keys read back from the faces.
TEST(FF_DLib_Landmark_68, ModesOrderAndSelectFaces)
{
    Finder finder;
    const auto all = facesByImage();
    const std::vector<AnnotatedFace>* group = nullptr;
    for (const auto& e : all)
        if (!group || e.second.size() > group->size()) group = &e.second;
    ASSERT_GE(group->size(), 3u);
    const cv::Mat grey = cv::imread(group->front().image, cv::IMREAD_GRAYSCALE);
    ImagePtr img(greyImage(grey));
    for (const AnnotatedFace& a : *group)
        finder.stub->boxes.push_back(
            FaceBox{double(a.left), double(a.top), double(a.left + a.width - 1), double(a.top + a.height - 1)});
    auto sizes = [&] {
        std::vector<double> s;
        for (uint32_t i = 0; i < finder.f->getObjectCount(); ++i) s.push_back(finder.f->getObject(i)->getSize());
        return s;
    };
    finder.f->setFaceDetectionMode(0);
    finder.f->findObjects(*img, 0, 0, 0, 0);
    const std::vector<double> all0 = sizes();
    ASSERT_EQ(group->size(), all0.size());
    EXPECT_TRUE(std::is_sorted(all0.rbegin(), all0.rend()));

    finder.f->setFaceDetectionMode(2);
    finder.f->findObjects(*img, 0, 0, 0, 0);
    ASSERT_EQ(1u, finder.f->getObjectCount());
    EXPECT_GT(sizes()[0], 0.9 * all0[0]);

    // Mode 7: among the faces wider than 0.9 of the widest, the one nearest the centre.
    finder.f->setFaceDetectionMode(7);
    finder.f->findObjects(*img, 0, 0, 0, 0);
    ASSERT_EQ(1u, finder.f->getObjectCount());
    const FacePoints& chosen = *finder.f->getObject(0);
    auto centreDistance = [&](const FacePoints& p) {
        const Point2D l = p[FacePoints::POINT_LEFT_EYE], r = p[FacePoints::POINT_RIGHT_EYE];
        return std::hypot((l.x + r.x) / 2 - grey.cols * 0.5, (l.y + r.y) / 2 - grey.rows * 0.5);
    };
    const double chosenDistance = centreDistance(chosen);
    finder.f->setFaceDetectionMode(0);
    finder.f->findObjects(*img, 0, 0, 0, 0);
    for (uint32_t i = 0; i < finder.f->getObjectCount(); ++i) {
        if (finder.f->getObject(i)->getSize() > 0.9 * all0[0]) {
            EXPECT_LE(chosenDistance, centreDistance(*finder.f->getObject(i)));
        }
    }

    // Kiosk: at most one face, the widest by size x faceness among those at least
    // 48 wide; none when no face is that wide.
    const bool anyWide = all0[0] >= 48;
    finder.f->setFaceDetectionMode(5);
    finder.f->findObjects(*img, 0, 0, 0, 0);
    ASSERT_EQ(anyWide ? 1u : 0u, finder.f->getObjectCount());
    if (anyWide) { EXPECT_DOUBLE_EQ(all0[0], sizes()[0]); }

    // A single candidate is never filtered by the mode, however narrow.
    finder.stub->boxes.resize(1);
    finder.f->findObjects(*img, 0, 0, 0, 0);
    EXPECT_EQ(1u, finder.f->getObjectCount());
}

// Tracking fits one box around the previous face; the track stores no shape.
TEST(FF_DLib_Landmark_68, TrackAndNormalisedCrop)
{
    Finder finder;
    ImagePtr blank(greyImage(cv::Mat(480, 640, CV_8UC1, cv::Scalar(120))));
    ImagePtr crop(Image::create());
    finder.f->normalizeImage(*blank, *crop);
    EXPECT_EQ(0u, crop->getWidth());

    // Eyes (340, 200) and (300, 200), 120 pixels of extent, ears 110 apart.
    AutoIObjectPtr<Shape2D> previous(Shape2D::create());
    previous->setPointCount(68);
    for (uint32_t i = 0; i < 68; ++i) previous->setPoint(i, Point2D{320, 230});
    for (uint32_t i : {37u, 38u, 40u, 41u}) previous->setPoint(i, Point2D{300, 200});
    for (uint32_t i : {43u, 44u, 46u, 47u}) previous->setPoint(i, Point2D{340, 200});
    previous->setPoint(1, Point2D{265, 210});
    previous->setPoint(15, Point2D{375, 210});
    previous->setPoint(0, Point2D{260, 205});
    previous->setPoint(16, Point2D{380, 205});
    finder.f->trackFace(*blank, std::move(previous), 0, 0, 0, 0);
    ASSERT_EQ(1u, finder.f->getObjectCount());
    const FaceBox b = finder.f->getFaceBox(0);
    EXPECT_DOUBLE_EQ(265, b.left);
    EXPECT_DOUBLE_EQ(172.5, b.top);
    EXPECT_DOUBLE_EQ(375, b.right);
    EXPECT_DOUBLE_EQ(282.5, b.bottom);
    EXPECT_EQ(0.0, finder.f->getObjectQuality(0));
    EXPECT_THROW(finder.f->getShape2D(0), std::exception);

    // An empty previous shape leaves the results alone.
    finder.f->trackFace(*blank, AutoIObjectPtr<Shape2D>(Shape2D::create()), 0, 0, 0, 0);
    EXPECT_EQ(1u, finder.f->getObjectCount());

    // A real face tracked from its annotation, on an image whose rows are padded
    // (odd width): the fit is dlib's on the same pixels and lands on the annotation.
    const AnnotatedFace& a = annotatedFaces().front();
    const cv::Mat full = cv::imread(a.image, cv::IMREAD_GRAYSCALE);
    const cv::Mat grey = full(cv::Rect(0, 0, full.cols - 1 + full.cols % 2, full.rows)).clone();
    ASSERT_EQ(1, grey.cols % 2);
    ImagePtr img(greyImage(grey));
    ASSERT_NE(grey.cols, int(img->getStride()));
    AutoIObjectPtr<Shape2D> annotated(Shape2D::create());
    annotated->setPointCount(68);
    for (uint32_t i = 0; i < 68; ++i) annotated->setPoint(i, a.parts[i]);
    finder.f->trackFace(*img, std::move(annotated), 0, 0, 0, 0);
    ASSERT_EQ(1u, finder.f->getObjectCount());
    const FacePoints& p = *finder.f->getObject(0);
    const FaceBox tb = finder.f->getFaceBox(0);
    const dlib::full_object_detection ref =
        referencePredictor()(dlib::cv_image<unsigned char>(grey),
                             dlib::rectangle(long(tb.left), long(tb.top), long(tb.right), long(tb.bottom)));
    const double eyes = std::hypot(a.parts[45].x - a.parts[36].x, a.parts[45].y - a.parts[36].y);
    for (uint32_t i = 0; i < 68; ++i) {
        EXPECT_EQ(double(ref.part(i).x()), p[9 + i].x) << i;
        EXPECT_EQ(double(ref.part(i).y()), p[9 + i].y) << i;
        EXPECT_LT(std::hypot(p[9 + i].x - a.parts[i].x, p[9 + i].y - a.parts[i].y), 0.25 * eyes) << i;
    }
}

// Two finders share one loaded model: the file is read once, and read again only
// after the last holder has gone.
TEST(FF_DLib_Landmark_68, FindersShareOneModel)
{
    ErtDataFile.clear();
    try {
        FF_DLib_Landmark_68::create();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Null shape predictor.", e.what());
    }
    const std::string copy = std::string(::testing::TempDir()) + "lumivex_model_" + std::to_string(::getpid());
    {
        std::ifstream in(LANDMARK_MODEL_FILE, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ErtDataFile = copy;
    FF_DLib_Landmark_68* a = FF_DLib_Landmark_68::create();
    std::remove(copy.c_str());
    FF_DLib_Landmark_68* b = FF_DLib_Landmark_68::create();  // no file: the model is shared
    EXPECT_EQ(a->GetShapePredictor().get(), b->GetShapePredictor().get());
    a->destroy();
    b->destroy();
    EXPECT_THROW(FF_DLib_Landmark_68::create(), std::runtime_error);  // read again: gone
    ErtDataFile.clear();
}

// Configuration 1 end to end on astronaut.png: the 68 points lie within 0.05
// inter-eye distance of dlib's fit on dlib's own detector box.
TEST(FF_DLib_Landmark_68, ConfigurationOneEndToEnd)
{
    EXPECT_EQ(nullptr, VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_DLIB)) << "no model file named";
    ASSERT_EQ(0, VuzaDozuru_SDK_SetDataFile(LANDMARK_MODEL_FILE));
    VuzaDozuru_SDK_Lib* h = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_DLIB);
    ASSERT_NE(nullptr, h);
    uint32_t n = 0;
    ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectsPointsCount(h, &n));
    EXPECT_EQ(68u, n);

    const cv::Mat bgr = cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty());
    ASSERT_EQ(0, VuzaDozuru_SDK_SetImage(h, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data));
    ASSERT_EQ(0, VuzaDozuru_SDK_FindObjects(h, 0, 0, 0.0f, 0.0));
    ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectsCount(h, &n));
    ASSERT_EQ(1u, n);

    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    const dlib::cv_image<unsigned char> view(grey);
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    const std::vector<dlib::rectangle> boxes = detector(view);
    ASSERT_EQ(1u, boxes.size());
    const dlib::full_object_detection ref = referencePredictor()(view, boxes[0]);
    const double eyes = std::hypot(ref.part(45).x() - ref.part(36).x(), ref.part(45).y() - ref.part(36).y());
    double worst = 0;
    for (uint32_t i = 0; i < 68; ++i) {
        double x, y;
        ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectPoint(h, 0, i, &x, &y));
        worst = std::max(worst, std::hypot(x - ref.part(i).x(), y - ref.part(i).y()));
    }
    std::printf("largest distance from dlib's fit: %.3f inter-eye distances\n", worst / eyes);
    EXPECT_LE(worst, 0.05 * eyes);

    double roll, pitch, yaw, quality;
    ASSERT_EQ(0, VuzaDozuru_SDK_GetObject3DPose(h, 0, &roll, &pitch, &yaw));
    EXPECT_LT(std::fabs(yaw), 45.0);
    ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectDetectionQuality(h, 0, &quality));
    EXPECT_GE(quality, 0.01);

    // The next frame tracks the face from the buffer.
    uint32_t size = 0;
    ASSERT_EQ(0, VuzaDozuru_SDK_GetDetectionDataSize(h, &size));
    std::vector<unsigned char> buffer(size);
    ASSERT_EQ(0, VuzaDozuru_SDK_GetDetectionData(h, buffer.data()));
    ASSERT_EQ(0, VuzaDozuru_SDK_TrackFace(h, buffer.data(), size, 0, 0, 0.0f, 0.0));
    ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectsCount(h, &n));
    EXPECT_EQ(1u, n);
    VuzaDozuru_SDK_Release(h);
    ErtDataFile.clear();
}
