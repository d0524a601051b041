// Two handles used on two threads at once give the scores that one handle gives alone.
#include "EvaluatorTestUtil.h"

#include <gtest/gtest.h>

#include <thread>

using namespace evaltest;

TEST(Threads, TwoHandlesOnTwoThreadsScoreAsOneAlone)
{
    const cv::Mat astronaut = Photo(kSkimage + "/astronaut.png");
    const std::vector<AnnotatedFace> annotated = AnnotatedFaces("testing_with_face_landmarks.xml");
    ASSERT_GE(annotated.size(), 2u);
    const cv::Mat photo = Photo(annotated[0].image);
    Finder finder(FACE_ALGORITHM_SIMPLE);
    const std::vector<ObjectDetectionData> found = finder.find(astronaut);
    ASSERT_EQ(1u, found.size());
    // Two different faces: the one the finder sees in the astronaut picture and a record built
    // from the first annotated face's landmark points.
    const ObjectDetectionData faces[2] = {found[0], RecordOf(annotated[0].parts)};
    const cv::Mat* photos[2] = {&astronaut, &photo};

    // Alone: one handle, one face after the other.
    ZiveZezodoroz_SDK_Lib* alone = SharedHandle();
    ASSERT_NE(nullptr, alone);
    std::vector<TestOutcome> expected[2];
    for (int i = 0; i < 2; ++i) {
        // The handle is forgotten before each face so that the second face is not answered from
        // results kept for the first.
        Forget(alone);
        expected[i] = RunAll(alone, faces[i], *photos[i]);
    }
    Forget(alone);

    // Together: two handles, each on its own thread, three rounds each.
    ZiveZezodoroz_SDK_Lib* handles[2] = {ZiveZezodoroz_Initialize(), ZiveZezodoroz_Initialize()};
    ASSERT_NE(nullptr, handles[0]);
    ASSERT_NE(nullptr, handles[1]);
    // Each thread writes only its own row got[i], so no lock is needed; the rows are read only
    // after both joins.
    std::vector<TestOutcome> got[2][3];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            for (int round = 0; round < 3; ++round) {
                Forget(handles[i]);
                got[i][round] = RunAll(handles[i], faces[i], *photos[i]);
            }
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 2; ++i)
        for (int round = 0; round < 3; ++round)
            for (int t = 0; t < 47; ++t) {
                // Exact equality: running beside another handle may not change a single score.
                EXPECT_EQ(expected[i][size_t(t)].result, got[i][round][size_t(t)].result) << i << " " << t;
                EXPECT_EQ(expected[i][size_t(t)].score, got[i][round][size_t(t)].score) << i << " " << t;
            }
    EXPECT_EQ(0, ZiveZezodoroz_Release(handles[0]));
    EXPECT_EQ(0, ZiveZezodoroz_Release(handles[1]));
}
