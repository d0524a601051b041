/*
 * Tests two mask operations against OpenCV and hand-made images. BW_Labeling turns an 8-bit
 * single-channel mask into 32-bit signed component labels under 4- or 8-connectivity, numbered in
 * raster order and optionally kept only for components hit by seed points. ThresholdImage writes a
 * given value or 0 into one destination channel for each pixel of one source channel, by a mode
 * whose sign picks at-least, at-most or equal, over the whole image or over a region. RasterOrder
 * renumbers OpenCV's labels so the two numberings can be compared. Bad seeds and regions throw
 * out_of_range, while bad formats, channels or enum values exit with code 1.
 */
#include "image/ThresholdLabeling.h"

#include "image_test_util.h"

#include <opencv2/imgproc.hpp>

#include <map>
#include <stdexcept>

namespace {

// Renumbers labels 1..K by the raster order of each component's first pixel.
cv::Mat RasterOrder(const cv::Mat& labels)
{
    // Maps each OpenCV label to its new number, handed out as labels are first met.
    std::map<int, int> order;
    cv::Mat out(labels.size(), CV_32SC1);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x) {
            const int l = labels.at<int>(y, x);
            // The first sighting in row-major order takes the next number, so the component whose
            // first pixel comes earliest becomes 1.
            if (l != 0 && !order.count(l)) {
                const int next = static_cast<int>(order.size()) + 1;
                order[l] = next;
            }
            out.at<int>(y, x) = l == 0 ? 0 : order[l];
        }
    return out;
}

TEST(Labeling, AgreesWithOpenCVOnRandomMasks)
{
    cv::RNG rng(71);
    // Twelve masks of random size from 1 to 39 on each side; rng.uniform excludes its upper bound.
    for (int round = 0; round < 12; ++round) {
        const int rows = rng.uniform(1, 40), cols = rng.uniform(1, 40);
        cv::Mat noise = RandomMat(rows, cols, CV_8UC1, rng);
        // Odd rounds keep values above 100 and give dense masks; even rounds keep values above 160
        // and give sparse ones. Either way the mask is 0 or 255.
        cv::Mat mask = noise > (round % 2 ? 100 : 160);  // dense and sparse masks
        ImagePtr source = FromMat(mask);
        for (LabelingType type : {LABELING_8_CONNECTED, LABELING_4_CONNECTED}) {
            cv::Mat expected;
            // OpenCV counts the background as label 0, hence the n - 1 compared below.
            const int n = cv::connectedComponents(mask, expected, type == LABELING_8_CONNECTED ? 8 : 4, CV_32S);
            // The empty image is allocated by BW_Labeling itself, as the 32S format check shows.
            ImagePtr labels = NewImage();
            const unsigned count = BW_Labeling(*labels, *source, type, nullptr);
            EXPECT_EQ(static_cast<unsigned>(n - 1), count) << round << " " << type;
            EXPECT_EQ(Image::FORMAT_32S, labels->getFormat());
            EXPECT_TRUE(SameMat(RasterOrder(expected), AsMat(*labels))) << round << " " << type;
        }
    }
}

TEST(Labeling, SmallShapes)
{
    ImagePtr labels = NewImage();
    ImagePtr zeros = FromMat(cv::Mat(5, 4, CV_8UC1, cv::Scalar(0)));
    EXPECT_EQ(0u, BW_Labeling(*labels, *zeros, LABELING_8_CONNECTED, nullptr));
    EXPECT_EQ(0, cv::countNonZero(AsMat(*labels)));

    ImagePtr diagonal = FromMat((cv::Mat_<unsigned char>(2, 2) << 1, 0, 0, 1));
    EXPECT_EQ(1u, BW_Labeling(*labels, *diagonal, LABELING_8_CONNECTED, nullptr));
    // The two diagonal pixels touch only at a corner: one component under 8-connectivity, two
    // under 4, and the later one in raster order gets 2.
    EXPECT_EQ(2u, BW_Labeling(*labels, *diagonal, LABELING_4_CONNECTED, nullptr));
    EXPECT_EQ(2, AsMat(*labels).at<int>(1, 1));

    // A U whose arms start apart and meet below; the component after it keeps
    // number 2, and a component first seen in an earlier row comes first.
    cv::Mat u = (cv::Mat_<unsigned char>(4, 7) << 0, 0, 0, 0, 0, 0, 9,  //
                 1, 0, 1, 0, 0, 0, 9,                                   //
                 1, 0, 1, 0, 5, 0, 0,                                   //
                 1, 1, 1, 0, 5, 0, 0);
    ImagePtr source = FromMat(u);
    // The 9s come first because their first pixel is in row 0. Both U arms start in row 1 but must
    // end with one number, and the 5s follow as 3.
    EXPECT_EQ(3u, BW_Labeling(*labels, *source, LABELING_4_CONNECTED, nullptr));
    cv::Mat expected = (cv::Mat_<int>(4, 7) << 0, 0, 0, 0, 0, 0, 1,  //
                        2, 0, 2, 0, 0, 0, 1,                         //
                        2, 0, 2, 0, 3, 0, 0,                         //
                        2, 2, 2, 0, 3, 0, 0);
    EXPECT_TRUE(SameMat(expected, AsMat(*labels)));

    // Seeds keep only their components, renumbered without gaps.
    Array<Pair<int>> seeds;
    // Pair is x then y: (4, 3) is the 5 in row 3, column 4.
    seeds.add(Pair<int>{4, 3});
    seeds.add(Pair<int>{3, 0});  // on background: marks nothing
    // Only the component of the 5s survives and is renumbered 1.
    EXPECT_EQ(1u, BW_Labeling(*labels, *source, LABELING_4_CONNECTED, &seeds));
    EXPECT_EQ(1, AsMat(*labels).at<int>(2, 4));
    EXPECT_EQ(0, AsMat(*labels).at<int>(0, 6));
    EXPECT_EQ(0, AsMat(*labels).at<int>(3, 1));
    seeds.add(Pair<int>{0, 3});
    // The U, seeded second, still gets 1, so kept components are numbered by raster order, not by
    // seed order.
    EXPECT_EQ(2u, BW_Labeling(*labels, *source, LABELING_4_CONNECTED, &seeds));
    EXPECT_EQ(1, AsMat(*labels).at<int>(1, 2));
    EXPECT_EQ(2, AsMat(*labels).at<int>(3, 4));
    Array<Pair<int>> none;
    // An empty seed array keeps nothing, unlike a null pointer, which keeps every component.
    EXPECT_EQ(0u, BW_Labeling(*labels, *source, LABELING_8_CONNECTED, &none));
    EXPECT_EQ(0, cv::countNonZero(AsMat(*labels)));

    // Labeling in place replaces the 8-bit mask with 32-bit labels; under 8-connectivity the 5s
    // are still the third component.
    BW_Labeling(*source, *source, LABELING_8_CONNECTED, nullptr);  // into itself
    EXPECT_EQ(Image::FORMAT_32S, source->getFormat());
    EXPECT_EQ(3, AsMat(*source).at<int>(3, 4));
}

TEST(Labeling, LongWindingComponentsNeedNoRecursion)
{
    // A serpentine of 1000 x 1000: one component, every row merged once.
    cv::Mat snake(1000, 1000, CV_8UC1, cv::Scalar(0));
    // Even rows are fully set. Each odd row holds one pixel that joins its even rows, alternately
    // at the right end (column 999) and the left end (column 0), so the path winds through the
    // whole image.
    for (int y = 0; y < 1000; y += 2) {
        snake.row(y).setTo(1);
        snake.at<unsigned char>(y + 1, (y / 2) % 2 ? 0 : 999) = 1;
    }
    ImagePtr source = FromMat(snake);
    ImagePtr labels = NewImage();
    EXPECT_EQ(1u, BW_Labeling(*labels, *source, LABELING_4_CONNECTED, nullptr));
}

TEST(Labeling, RefusesBadSeedsAndBadCalls)
{
    ImagePtr source = FromMat(cv::Mat(3, 4, CV_8UC1, cv::Scalar(1)));
    ImagePtr labels = NewImage();
    // x = 4 equals the width, y = 3 equals the height, and negative coordinates are also refused.
    for (Pair<int> bad : {Pair<int>{4, 0}, Pair<int>{0, 3}, Pair<int>{-1, 0}, Pair<int>{0, -5}}) {
        Array<Pair<int>> seeds;
        seeds.add(bad);
        EXPECT_THROW(BW_Labeling(*labels, *source, LABELING_8_CONNECTED, &seeds), std::out_of_range);
        // The labels image stays invalid, so the seeds are checked before any output is allocated.
        EXPECT_FALSE(labels->isValid());  // nothing written
    }
    ImagePtr colour = NewImage(3, 3, Image::FORMAT_8U, 3);
    EXPECT_EXIT(BW_Labeling(*labels, *colour, LABELING_8_CONNECTED, nullptr), ::testing::ExitedWithCode(1),
                "^BW_Labeling - Invalid source image format\n$");
    // The value 2 matches neither connectivity and exits with the message shown.
    EXPECT_EXIT(BW_Labeling(*labels, *source, static_cast<LabelingType>(2), nullptr), ::testing::ExitedWithCode(1),
                "^BW_Labeling - Invalid LabelingType parameter\n$");
}

TEST(Threshold, ModesFormatsAndRegions)
{
    cv::Mat grey = (cv::Mat_<unsigned char>(1, 3) << 229, 230, 255);
    ImagePtr source = FromMat(grey);
    ImagePtr mask = NewImage(3, 1, Image::FORMAT_8U, 1);
    // Mode 1 marks values at or above 230: 229 gives 0, and 230 and 255 give 255. The region
    // values are ignored because the last argument is false.
    ThresholdImage(*mask, *source, 230, 1, 255, 0, 0, -1, -1, -1, -1, false);
    EXPECT_TRUE(SameMat((cv::Mat_<unsigned char>(1, 3) << 0, 255, 255), AsMat(*mask)));
    // A negative mode marks values at or below 230 with 9.
    ThresholdImage(*mask, *source, 230, -7, 9, 0, 0, -1, -1, -1, -1, false);
    EXPECT_TRUE(SameMat((cv::Mat_<unsigned char>(1, 3) << 9, 9, 0), AsMat(*mask)));
    // Mode 0 marks only values equal to the threshold.
    ThresholdImage(*mask, *source, 230, 0, 1, 0, 0, -1, -1, -1, -1, false);
    EXPECT_TRUE(SameMat((cv::Mat_<unsigned char>(1, 3) << 0, 1, 0), AsMat(*mask)));

    ImagePtr signed16 = FromMat((cv::Mat_<short>(1, 2) << -3, -2));
    // At-most on 16-bit signed data: -3 <= -2.5 is marked 7, -2 is not.
    ThresholdImage(*mask, *signed16, -2.5, -1, 7, 0, 0, 0, 0, 0, 0, false);
    EXPECT_EQ(7, AsMat(*mask).at<unsigned char>(0, 0));
    EXPECT_EQ(0, AsMat(*mask).at<unsigned char>(0, 1));
    ImagePtr real = FromMat((cv::Mat_<float>(1, 1) << 0.1f));
    // The float 0.1f widened to double matches the threshold exactly, so equality holds.
    ThresholdImage(*mask, *real, static_cast<double>(0.1f), 0, 8, 0, 0, 0, 0, 0, 0, false);
    EXPECT_EQ(8, AsMat(*mask).at<unsigned char>(0, 0));

    // Against OpenCV's threshold on a region of one channel into one channel.
    cv::RNG rng(72);
    cv::Mat colour = RandomMat(20, 30, CV_32FC3, rng, 0, 100);
    ImagePtr image = FromMat(colour);
    // A two-channel 8-bit target, 30 wide and 20 high, prefilled with 3 and 4 so that untouched
    // channels and pixels can be checked.
    ImagePtr target = NewImage(30, 20, Image::FORMAT_8U, 2);
    AsMat(*target).setTo(cv::Scalar(3, 4));
    const cv::Rect region(5, 6, 10, 7);
    // Reads source channel 2 and writes destination channel 1, only inside the 10 x 7 region at
    // (5, 6).
    ThresholdImage(*target, *image, 50, 1, 200, 2, 1, region.x, region.y, region.width, region.height, true);
    cv::Mat channel, expected;
    cv::extractChannel(colour, channel, 2);
    // cv::threshold tests strictly greater, so lowering the threshold by 1e-4 gives at-or-above 50
    // for these floats.
    cv::threshold(channel, expected, 50 - 1e-4, 200, cv::THRESH_BINARY);  // >= 50
    expected.convertTo(expected, CV_8U);
    cv::Mat planes[2] = {cv::Mat(20, 30, CV_8UC1, cv::Scalar(3)), cv::Mat(20, 30, CV_8UC1, cv::Scalar(4))};
    // Only the region of channel 1 changes; pixels there that miss the threshold become 0, not 4.
    expected(region).copyTo(planes[1](region));
    cv::Mat merged;
    cv::merge(planes, 2, merged);
    EXPECT_TRUE(SameMat(merged, AsMat(*target)));

    ThresholdImage(*target, *image, 50, 1, 200, 0, 0, 0, 0, 0, 5, true);  // zero width writes nothing
    EXPECT_EQ(3, AsMat(*target).at<cv::Vec2b>(0, 0)[0]);

    ImagePtr words = NewImage(30, 20, Image::FORMAT_16U, 1);
    AsMat(*words).setTo(5);
    // A 16-bit destination is left alone and keeps its 5s.
    ThresholdImage(*words, *image, 50, 1, 200, 0, 0, 0, 0, 0, 0, false);
    EXPECT_EQ(5, AsMat(*words).at<unsigned short>(3, 3));

    // Thresholding the mask into itself only has to complete without error.
    ThresholdImage(*mask, *mask, 1, 1, 77, 0, 0, 0, 0, 0, 0, false);  // into itself
}

TEST(Threshold, RegionsOutsideEitherImageAreRefused)
{
    ImagePtr source = NewImage(10, 8, Image::FORMAT_8U, 1);
    ImagePtr small = NewImage(6, 8, Image::FORMAT_8U, 1);
    ImagePtr same = NewImage(10, 8, Image::FORMAT_8U, 1);
    // Without a region the destination must be as large as the source; 6 columns cannot take 10.
    EXPECT_THROW(ThresholdImage(*small, *source, 1, 1, 1, 0, 0, 0, 0, 0, 0, false), std::out_of_range);
    EXPECT_THROW(ThresholdImage(*same, *source, 1, 1, 1, 0, 0, -1, 0, 3, 3, true), std::out_of_range);
    // 8 + 3 = 11 runs past the source width of 10.
    EXPECT_THROW(ThresholdImage(*same, *source, 1, 1, 1, 0, 0, 8, 0, 3, 3, true), std::out_of_range);
    // 4 + 3 = 7 fits the source but not the destination width of 6.
    EXPECT_THROW(ThresholdImage(*small, *source, 1, 1, 1, 0, 0, 4, 0, 3, 3, true), std::out_of_range);
    // 3 + 3 = 6 and 5 + 3 = 8 both end exactly on the edges of both images and are accepted.
    EXPECT_NO_THROW(ThresholdImage(*small, *source, 1, 1, 1, 0, 0, 3, 5, 3, 3, true));
    // Channel 1 does not exist in a single-channel source, so the process exits.
    EXPECT_EXIT(ThresholdImage(*same, *source, 1, 1, 1, 1, 0, 0, 0, 0, 0, false), ::testing::ExitedWithCode(1),
                "^ThresholdImage - Invalid source image channel provided\n$");
    EXPECT_EXIT(ThresholdImage(*same, *source, 1, 1, 1, 0, 1, 0, 0, 0, 0, false), ::testing::ExitedWithCode(1),
                "^ThresholdImage - Invalid destination image channel provided\n$");
    ImagePtr empty = NewImage();
    EXPECT_EXIT(ThresholdImage(*empty, *source, 1, 1, 1, 0, 0, 0, 0, 0, 0, false), ::testing::ExitedWithCode(1),
                "^ThresholdImage - Invalid destination image provided\n$");
}

}  // namespace
