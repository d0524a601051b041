// The measurements against independent references on dlib's held-out annotated
// faces (testing_with_face_landmarks.xml) and skimage's photos: focus and
// sharpness along a blur ladder against OpenCV's variance of the Laplacian,
// brightness and dynamic range under exposure and gamma, background uniformity on
// a flat backdrop and on a cluttered photo, red pupils, irises moved sideways.
#include "EvaluatorTestUtil.h"
#include "shapes/FacePoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <map>

using namespace evaltest;

namespace {
// Spearman rank correlation: each series is ranked, with tied values given their mean rank, and
// the Pearson correlation of the two rank series is taken about the mean rank. Both series must
// have the same length, and a constant series makes the denominator zero.
double Spearman(const std::vector<double>& a, const std::vector<double>& b)
{
    auto ranks = [](const std::vector<double>& v) {
        std::vector<size_t> idx(v.size());
        for (size_t i = 0; i < v.size(); ++i) idx[i] = i;
        std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return v[x] < v[y]; });
        std::vector<double> r(v.size());
        for (size_t i = 0; i < idx.size();) {
            size_t j = i;
            while (j + 1 < idx.size() && v[idx[j + 1]] == v[idx[i]]) ++j;
            for (size_t t = i; t <= j; ++t) r[idx[t]] = (double(i) + double(j)) / 2.0;
            i = j + 1;
        }
        return r;
    };
    const std::vector<double> ra = ranks(a), rb = ranks(b);
    // Ranks start at 0, so their mean is (n - 1) / 2 whether or not there are ties, because
    // averaging within a run keeps the total unchanged.
    const double n = double(ra.size()), m = (n - 1) / 2.0;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < ra.size(); ++i) {
        sab += (ra[i] - m) * (rb[i] - m);
        saa += (ra[i] - m) * (ra[i] - m);
        sbb += (rb[i] - m) * (rb[i] - m);
    }
    // A score that falls in the same order as the reference gives 1, and one that falls in the
    // opposite order gives -1.
    return sab / std::sqrt(saa * sbb);
}

// The held-out faces, each in its photo enlarged twice (the faces are small).
struct HeldOutFace {
    cv::Mat photo;  // BGR, enlarged
    std::vector<cv::Point2d> parts;
};

// Built on the first call and kept for the whole process. Each photo is read and enlarged only
// once even if it holds several faces, and all faces of a photo share that enlarged Mat's pixels.
const std::vector<HeldOutFace>& HeldOut()
{
    static std::vector<HeldOutFace> faces;
    if (faces.empty()) {
        std::map<std::string, cv::Mat> photos;
        for (const AnnotatedFace& f : AnnotatedFaces("testing_with_face_landmarks.xml")) {
            if (!photos.count(f.image)) {
                cv::Mat big;
                cv::resize(Photo(f.image), big, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
                photos[f.image] = big;
            }
            HeldOutFace h{photos[f.image], f.parts};
            // Landmarks are doubled to match the twofold resize.
            for (cv::Point2d& p : h.parts) p *= 2.0;
            faces.push_back(h);
        }
    }
    return faces;
}

// The landmarks' bounding box is clipped to the photo, so the crop taken from it never leaves the
// image.
cv::Rect FaceBox(const std::vector<cv::Point2d>& p, const cv::Size& size)
{
    cv::Rect2d box = cv::boundingRect(std::vector<cv::Point2f>(p.begin(), p.end()));
    return cv::Rect(box) & cv::Rect(cv::Point(0, 0), size);
}

double VarianceOfLaplacian(const cv::Mat& bgr, const cv::Rect& box)
{
    cv::Mat grey, lap;
    cv::cvtColor(bgr(box), grey, cv::COLOR_BGR2GRAY);
    cv::Laplacian(grey, lap, CV_64F);
    cv::Scalar mean, sd;
    cv::meanStdDev(lap, mean, sd);
    // Variance is the square of the Laplacian's standard deviation over the face box. It drops as
    // blur removes edges, which makes it the reference that the engine's scores are ranked
    // against.
    return sd[0] * sd[0];
}

double Score(const ObjectDetectionData& face, const cv::Mat& bgr, ICAO_TEST test, int* result = nullptr)
{
    ZiveZezodoroz_SDK_Lib* h = SharedHandle();
    // Forgetting before and after each run makes every score independent of the image before it,
    // even when buffers are reused at the same address.
    Forget(h);
    const TestOutcome o = Run(h, face, bgr, test);
    if (result) *result = o.result;
    Forget(h);
    return o.score;
}

cv::Point2d EyeCentre(const std::vector<cv::Point2d>& p, int first)
{
    cv::Point2d c(0, 0);
    // Averages the six contour landmarks of one eye. Here 36 starts the right eye and 42 the left.
    for (int i = first; i < first + 6; ++i) c += p[size_t(i)];
    return c * (1.0 / 6.0);
}
}  // namespace

TEST(Behaviour, TrainedClassifiersSeeDrawnGlassesAndClosedEyes)
{
    // Glasses drawn here (dark rims around both eyes and a bridge) and a right eye
    // covered by skin from below it, on the held-out faces: not the trainer's drawings.
    ASSERT_NE(nullptr, SharedHandle());
    int faces = 0, glassesSeen = 0, plainSeen = 0, closedSeen = 0, openSeen = 0;
    for (const HeldOutFace& f : HeldOut()) {
        const ObjectDetectionData record = RecordOf(f.parts);
        const cv::Point2d right = EyeCentre(f.parts, 36), left = EyeCentre(f.parts, 42);
        // All drawing sizes are fractions of d, the distance between the eye centres, so the
        // glasses and the lid scale with each face.
        const double d = cv::norm(left - right);
        cv::Mat glasses = f.photo.clone();
        for (const cv::Point2d& c : {right, left})
            cv::ellipse(glasses, c + cv::Point2d(0, 0.05 * d), cv::Size2d(0.42 * d, 0.28 * d), 0, 0, 360,
                        cv::Scalar(30, 30, 30), std::max(1, int(0.05 * d)), cv::LINE_AA);
        // The bridge runs between the inner edges of the two rims.
        cv::line(glasses, right + cv::Point2d(0.42 * d, 0), left - cv::Point2d(0.42 * d, 0), cv::Scalar(30, 30, 30),
                 std::max(1, int(0.05 * d)), cv::LINE_AA);
        cv::Mat closed = f.photo.clone();
        std::vector<cv::Point> eye;
        // The lid polygon is the eye contour enlarged 1.3 times about the eye centre, so it also
        // covers the contour's border.
        for (int i = 36; i < 42; ++i) eye.push_back(right + (f.parts[size_t(i)] - right) * 1.3);
        // The fill colour is the mean of a small patch 0.4 d below the eye, clipped to the photo,
        // so the eye is covered with nearby skin.
        const cv::Rect below(cv::Point(right + cv::Point2d(-0.05 * d, 0.4 * d)),
                             cv::Size(std::max(2, int(0.1 * d)), std::max(2, int(0.1 * d))));
        cv::fillConvexPoly(closed, eye, cv::mean(f.photo(below & cv::Rect(cv::Point(0, 0), f.photo.size()))),
                           cv::LINE_AA);
        ++faces;
        // Each counter gains one when the score lands on the expected side of 50, checked for both
        // the altered photo and the original.
        glassesSeen += Score(record, glasses, ICAO_GLASSES) >= 50.0;
        plainSeen += Score(record, f.photo, ICAO_GLASSES) < 50.0;
        closedSeen += Score(record, closed, ICAO_RIGHT_EYE_VALID) < 50.0;
        openSeen += Score(record, f.photo, ICAO_RIGHT_EYE_VALID) >= 50.0;
    }
    std::printf(
        "on %d held-out faces: drawn glasses seen on %d, none seen on %d originals; covered right eye seen "
        "on %d, open eye on %d originals\n",
        faces, glassesSeen, plainSeen, closedSeen, openSeen);
    // Integer division rounds the thresholds down: with 25 faces, 25 * 8 / 10 = 20.
    EXPECT_GE(glassesSeen, faces * 8 / 10);
    EXPECT_GE(plainSeen, faces * 8 / 10);
    EXPECT_GE(closedSeen, faces * 6 / 10);  // a flat fill without lashes, unlike the trainer's lids
    EXPECT_GE(openSeen, faces * 8 / 10);
}

TEST(Behaviour, FocusAndSharpnessFallAlongABlurLadder)
{
    ASSERT_NE(nullptr, SharedHandle());
    // The focus measure (the share of the spectrum outside a low-frequency disc) works
    // until the blur brings the face's detail down to the 8-bit quantisation floor;
    // the ladder stays in that range (the faces are enlarged twice).
    std::vector<double> sigmas = {0.0, 0.3, 0.6, 0.9, 1.2, 1.5};
    // QX_LADDER_STEP replaces the ladder with evenly spaced sigmas 0, step, 2 step and so on,
    // still six rungs.
    if (const char* step = std::getenv("QX_LADDER_STEP"))
        for (size_t i = 0; i < sigmas.size(); ++i) sigmas[i] = double(i) * std::atof(step);
    double focusSum = 0, sharpSum = 0;
    int faces = 0;
    for (const HeldOutFace& f : HeldOut()) {
        const ObjectDetectionData record = RecordOf(f.parts);
        const cv::Rect box = FaceBox(f.parts, f.photo.size());
        std::vector<double> reference, focus, sharpness;
        for (double s : sigmas) {
            cv::Mat blurred = f.photo.clone();
            // Sigma 0 keeps the photo unblurred, and the size (0, 0) lets OpenCV derive the kernel
            // size from sigma.
            if (s > 0) cv::GaussianBlur(f.photo, blurred, cv::Size(0, 0), s);
            reference.push_back(VarianceOfLaplacian(blurred, box));
            focus.push_back(Score(record, blurred, ICAO_FOCUS));
            sharpness.push_back(Score(record, blurred, ICAO_SHARPNESS));
        }
        if (std::getenv("QX_DEBUG_LADDER")) {
            for (size_t i = 0; i < focus.size(); ++i)
                std::printf("%.1f/%.2f/%.1f ", focus[i], reference[i], sharpness[i]);
            std::printf("\n");
        }
        // Spearman compares orderings only, so the engine's scale does not matter. Each face adds
        // its own correlation, and the mean across faces is what gets tested.
        focusSum += Spearman(focus, reference);
        sharpSum += Spearman(sharpness, reference);
        ++faces;
    }
    ASSERT_GT(faces, 20);
    std::printf(
        "blur ladder on %d held-out faces: mean Spearman against the variance of the Laplacian: focus %.3f, "
        "sharpness %.3f\n",
        faces, focusSum / faces, sharpSum / faces);
    EXPECT_GE(focusSum / faces, 0.9);
    EXPECT_GE(sharpSum / faces, 0.9);
}

TEST(Behaviour, BrightnessAndDynamicRangeFollowExposureAndGamma)
{
    ASSERT_NE(nullptr, SharedHandle());
    int faces = 0, darker = 0, brighter = 0, narrower = 0, gammaDarker = 0;
    for (const HeldOutFace& f : HeldOut()) {
        const ObjectDetectionData record = RecordOf(f.parts);
        const double enough = Score(record, f.photo, ICAO_BRIGHTNESS_HIGH_ENOUGH);
        const double range = Score(record, f.photo, ICAO_DYNAMIC_RANGE);
        // half and bright scale every channel with saturation. flat keeps 30 % contrast around
        // mid-grey, mapping v to 0.3 v + 89.6. gamma squares the normalised value, so 128 becomes
        // 255 * (128 / 255)^2, about 64.
        cv::Mat half = f.photo * 0.5, bright = f.photo * 1.6, flat, gamma;
        f.photo.convertTo(flat, -1, 0.3, 0.7 * 128);
        cv::Mat table(1, 256, CV_8U);
        for (int i = 0; i < 256; ++i) table.at<uchar>(i) = cv::saturate_cast<uchar>(255.0 * std::pow(i / 255.0, 2.0));
        cv::LUT(f.photo, table, gamma);
        darker += Score(record, half, ICAO_BRIGHTNESS_HIGH_ENOUGH) < enough;
        // At 1.6x the score only has to avoid falling, so ties count as brighter.
        brighter += Score(record, bright, ICAO_BRIGHTNESS_HIGH_ENOUGH) >= enough;
        gammaDarker += Score(record, gamma, ICAO_BRIGHTNESS_HIGH_ENOUGH) < enough;
        narrower += Score(record, flat, ICAO_DYNAMIC_RANGE) < range;
        ++faces;
    }
    std::printf(
        "exposure and gamma on %d faces: darker at half exposure %d, not darker at 1.6x %d, darker at gamma 2 "
        "%d, narrower range at 30 %% contrast %d\n",
        faces, darker, brighter, gammaDarker, narrower);
    // Every face must move the expected way for all four changes, not just most of them.
    EXPECT_EQ(faces, darker);
    EXPECT_EQ(faces, brighter);
    EXPECT_EQ(faces, gammaDarker);
    EXPECT_EQ(faces, narrower);
}

TEST(Behaviour, FlatBackdropRanksAboveClutter)
{
    ASSERT_NE(nullptr, SharedHandle());
    const cv::Mat astronaut = Photo(kSkimage + "/astronaut.png");
    Finder finder(FACE_ALGORITHM_SIMPLE);
    const std::vector<ObjectDetectionData> found = finder.find(astronaut);
    ASSERT_EQ(1u, found.size());
    // The head (an ellipse around the face box) pasted on a flat backdrop and on the coffee photo.
    const FacePoints& fp = *found[0].facePoints;
    const Point2D a = fp.at(0), b = fp.at(1);
    const cv::Point2d tl(a.x, a.y), br(b.x, b.y);
    const cv::Point centre((tl + br) * 0.5);
    // The half axes are 0.75 of the box width and 0.8 of its height, so the head ellipse is 1.5
    // box widths wide and 1.6 box heights tall around the box centre.
    const cv::Size axes(int((br.x - tl.x) * 0.75), int((br.y - tl.y) * 0.8));
    cv::Mat mask(astronaut.size(), CV_8U, cv::Scalar(0));
    cv::ellipse(mask, centre, axes, 0, 0, 360, cv::Scalar(255), -1);
    cv::Mat flat(astronaut.size(), CV_8UC3, cv::Scalar(190, 180, 170));
    cv::Mat cluttered;
    cv::resize(Photo(kSkimage + "/coffee.png"), cluttered, astronaut.size());
    // The same mask pastes the head onto both backdrops, so only the background differs between
    // the scores.
    astronaut.copyTo(flat, mask);
    astronaut.copyTo(cluttered, mask);
    int flatResult = -1, clutterResult = -1;
    const double flatUniformity = Score(found[0], flat, ICAO_BACKGROUND_UNIFORMITY, &flatResult);
    const double clutterUniformity = Score(found[0], cluttered, ICAO_BACKGROUND_UNIFORMITY, &clutterResult);
    const double flatClutter = Score(found[0], flat, ICAO_BACKGROUND_SCORE);
    const double coffeeClutter = Score(found[0], cluttered, ICAO_BACKGROUND_SCORE);
    std::printf("background uniformity: flat %.1f, coffee %.1f; clutter score: flat %.1f, coffee %.1f\n",
                flatUniformity, clutterUniformity, flatClutter, coffeeClutter);
    // Both uniformity runs must complete with result 0 before their scores are compared.
    EXPECT_EQ(0, flatResult);
    EXPECT_EQ(0, clutterResult);
    // Uniformity must beat the coffee photo by more than 20 points, while the clutter score only
    // has to be lower.
    EXPECT_GT(flatUniformity, clutterUniformity + 20.0);
    EXPECT_LT(flatClutter, coffeeClutter);
}

TEST(Behaviour, RedEyeFiresOnRedPupilsOnly)
{
    ASSERT_NE(nullptr, SharedHandle());
    int measured = 0, fires = 0, quiet = 0;
    for (const HeldOutFace& f : HeldOut()) {
        const ObjectDetectionData record = RecordOf(f.parts);
        cv::Mat painted = f.photo.clone();
        for (int first : {36, 42}) {
            // The pupil radius is 0.22 of the eye width, measured corner to corner, with a minimum
            // of 2 pixels. The colour is red in BGR order.
            const double width = cv::norm(f.parts[size_t(first + 3)] - f.parts[size_t(first)]);
            cv::circle(painted, EyeCentre(f.parts, first), std::max(2, int(width * 0.22)), cv::Scalar(30, 30, 210), -1,
                       cv::LINE_AA);
        }
        int r0 = -1, r1 = -1;
        const double original = Score(record, f.photo, ICAO_RED_EYE, &r0);
        const double red = Score(record, painted, ICAO_RED_EYE, &r1);
        if (r0 != 0 || r1 != 0) continue;  // gaze and red eye wait for open eyes without dark lenses
        ++measured;
        fires += red >= 50.0;
        quiet += original < 50.0;
    }
    std::printf("red eye on %d measured faces: painted pupils >= 50 on %d, originals < 50 on %d\n", measured, fires,
                quiet);
    // Faces whose scoring does not return 0 are skipped, so at least 15 must remain for the ratios
    // to mean anything.
    ASSERT_GE(measured, 15);
    EXPECT_GE(fires, measured * 9 / 10);
    // No original may score as red eye, while painted pupils need to fire on 90 % of faces.
    EXPECT_EQ(quiet, measured);
}

TEST(Behaviour, GazeFollowsIrisesMovedSideways)
{
    ASSERT_NE(nullptr, SharedHandle());
    // Each eye painted with a light sclera inside its contour and a dark iris of 0.44
    // eye widths, once centred and once moved sideways by 0.3 eye widths.
    auto paint = [](const HeldOutFace& f, double shift) {
        cv::Mat out = f.photo.clone();
        for (int first : {36, 42}) {
            const double width = cv::norm(f.parts[size_t(first + 3)] - f.parts[size_t(first)]);
            const cv::Point2d c = EyeCentre(f.parts, first);
            std::vector<cv::Point> contour;
            for (int i = first; i < first + 6; ++i) contour.push_back(f.parts[size_t(i)]);
            // The painted eye is a full-size image copied through the filled-contour mask, so
            // sclera and iris appear only inside the eye outline, and a shifted iris is clipped at
            // the corners.
            cv::Mat eye(out.size(), CV_8UC3, cv::Scalar(205, 210, 215));
            // A positive shift moves both irises towards larger x, so they look the same way.
            // lround rounds the radius rather than truncating it.
            cv::circle(eye, c + cv::Point2d(shift * width, 0), std::max(2, int(std::lround(0.22 * width))),
                       cv::Scalar(40, 50, 70), -1, cv::LINE_AA);
            cv::Mat mask(out.size(), CV_8U, cv::Scalar(0));
            cv::fillConvexPoly(mask, contour, cv::Scalar(255), cv::LINE_AA);
            eye.copyTo(out, mask);
        }
        return out;
    };
    int measured = 0, follows = 0;
    double before = 0, after = 0;
    for (const HeldOutFace& f : HeldOut()) {
        const ObjectDetectionData record = RecordOf(f.parts);
        int r0 = -1, r1 = -1;
        const double s0 = Score(record, paint(f, 0.0), ICAO_GAZE, &r0);
        const double s1 = Score(record, paint(f, 0.3), ICAO_GAZE, &r1);
        if (r0 != 0 || r1 != 0) continue;  // gaze waits for open eyes without dark lenses
        ++measured;
        // A face counts only if its score strictly rises when the irises are moved.
        follows += s1 > s0;
        before += s0;
        after += s1;
    }
    std::printf(
        "gaze on %d measured faces: off-angle likelihood higher with the irises moved on %d; mean %.1f -> "
        "%.1f\n",
        measured, follows, measured ? before / measured : 0.0, measured ? after / measured : 0.0);
    ASSERT_GE(measured, 15);
    EXPECT_GE(follows, measured * 3 / 4);
    // Besides the count of faces that follow, the total must rise by more than 20 points per
    // measured face, so the mean must go up by more than 20.
    EXPECT_GT(after, before + 20.0 * measured);
}
