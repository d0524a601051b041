// All 47 tests on real faces found by the face finder: every test answers
// ICAO_RESULT_COMPUTED or ICAO_RESULT_FAILED (never "not evaluated") with a score
// in its range, and nothing crashes.
#include "EvaluatorTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace evaltest;

namespace {
// Scores: percentages, the age in years for 33, channel means for 19 to 21; -1 when failed.
void ExpectInRange(const std::vector<TestOutcome>& all, const std::string& where)
{
    ASSERT_EQ(47u, all.size());
    for (int t = 0; t < 47; ++t) {
        const TestOutcome& o = all[size_t(t)];
        SCOPED_TRACE(where + ", test " + std::to_string(t));
        EXPECT_TRUE(o.result == 0 || o.result == 6) << o.result;
        const double top = (t >= 19 && t <= 21) ? 255.0 : 100.0;
        EXPECT_TRUE(o.score == -1.0 || (o.score >= 0.0 && o.score <= top)) << o.score;
        if (o.result == 0) { EXPECT_GE(o.score, 0.0); }
    }
}

std::vector<std::string> TestingPhotos()
{
    std::set<std::string> photos;
    for (const AnnotatedFace& f : AnnotatedFaces("testing_with_face_landmarks.xml")) photos.insert(f.image);
    return std::vector<std::string>(photos.begin(), photos.end());
}
}  // namespace

TEST(Faces, AstronautMobileFinder)
{
    const cv::Mat photo = Photo(kSkimage + "/astronaut.png");
    Finder finder(FACE_ALGORITHM_SIMPLE);
    const std::vector<ObjectDetectionData> faces = finder.find(photo);
    ASSERT_EQ(1u, faces.size());
    ZiveZezodoroz_SDK_Lib* h = SharedHandle();
    ASSERT_NE(nullptr, h);
    Forget(h);
    const std::vector<TestOutcome> all = RunAll(h, faces[0], photo);
    ExpectInRange(all, "astronaut");
    // A face with open eyes, no cover, a uniform skin colour; the cluttered
    // background (a flag and a spacecraft) is seen as such.
    EXPECT_EQ(0, all[ICAO_LOWER_FACE_COVER].result);
    EXPECT_LT(all[ICAO_LOWER_FACE_COVER].score, 50.0);
    EXPECT_LT(all[ICAO_UNNATURAL_COLOUR].score, 20.0);
    EXPECT_LT(all[ICAO_BACKGROUND_UNIFORMITY].score, 50.0);
    EXPECT_NEAR(all[ICAO_AGE_ESTIMATE].score, 40.62, 0.01);  // neutral age model: every group 25 %
    Forget(h);
}

TEST(Faces, DlibTestingPhotosMobileFinder)
{
    Finder finder(FACE_ALGORITHM_SIMPLE);
    ZiveZezodoroz_SDK_Lib* h = SharedHandle();
    ASSERT_NE(nullptr, h);
    int faces = 0;
    for (const std::string& path : TestingPhotos()) {
        const cv::Mat photo = Photo(path);
        for (const ObjectDetectionData& face : finder.find(photo)) {
            Forget(h);
            ExpectInRange(RunAll(h, face, photo), path);
            ++faces;
        }
    }
    EXPECT_GE(faces, 3);
    Forget(h);
}

TEST(Faces, DlibTestingPhotos68PointFinder)
{
    Finder finder(FACE_ALGORITHM_DLIB);
    ASSERT_TRUE(finder.ok());
    ZiveZezodoroz_SDK_Lib* h = SharedHandle();
    ASSERT_NE(nullptr, h);
    std::vector<std::string> photos = TestingPhotos();
    photos.push_back(kSkimage + "/astronaut.png");
    int faces = 0, gazeMeasured = 0;
    for (const std::string& path : photos) {
        const cv::Mat photo = Photo(path);
        for (const ObjectDetectionData& face : finder.find(photo)) {
            Forget(h);
            const std::vector<TestOutcome> all = RunAll(h, face, photo);
            ExpectInRange(all, path);
            if (all[ICAO_GAZE].result == 0) ++gazeMeasured;
            ++faces;
        }
    }
    EXPECT_GE(faces, 3);
    // With eye contours the gaze is measured (it needs the 68 points).
    EXPECT_GE(gazeMeasured, 1);
    Forget(h);
}
