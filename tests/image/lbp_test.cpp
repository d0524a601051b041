/*
 * Tests the local binary pattern code: SelectLBPKind, which turns an operator kind and a row
 * stride into eight neighbour offsets and a border, and ComputeLBP, which writes an 8-bit code
 * image from a single-channel source. The neighbour geometry of every kind comes from a Python
 * script run once through a pipe, and codes are compared with a pixel-by-pixel reference built
 * from that geometry. Hand-built 3 x 3 neighbourhoods pin the bit order, the less and wrap
 * comparisons and the zeroed frame. Further tests cover fatal exits, the wrap comparator's fields
 * and the table that folds codes into uniform classes.
 */
#include "image/LBP.h"

#include "image_test_util.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

// One kind's neighbourhood: the border radius and the row and column step of each of the 8
// neighbours.
struct Geometry {
    int radius;
    int dy[8], dx[8];
};

// The neighbourhoods as an independent script computes them from the geometry.
const std::map<int, Geometry>& ReferenceGeometry()
{
    // Built on first use and kept for later tests; a failed popen leaves the map empty, which the
    // size checks then report.
    static std::map<int, Geometry> kinds = [] {
        std::map<int, Geometry> result;
        const std::string command = "/usr/bin/python3 " LUMIVEX_SOURCE_DIR "/tests/image/lbp_geometry.py";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return result;
        int kind;
        Geometry g;
        // Each record is a kind number and radius followed by 8 (dy, dx) pairs; reading ends at
        // the first record header that does not parse.
        while (std::fscanf(pipe, "%d %d", &kind, &g.radius) == 2) {
            for (int k = 0; k < 8; ++k)
                if (std::fscanf(pipe, "%d %d", &g.dy[k], &g.dx[k]) != 2) break;
            result[kind] = g;
        }
        pclose(pipe);
        return result;
    }();
    return kinds;
}

TEST(LBP, OffsetsOfAllKindsFollowTheGeometry)
{
    const auto& reference = ReferenceGeometry();
    // Kinds 0 to 104 are expected; 105 is the value SelectLBPKind rejects further down.
    ASSERT_EQ(105u, reference.size());
    for (const auto& entry : reference) {
        // Two strides show that each offset is dy * stride + dx rather than a fixed number.
        for (int stride : {1000, 37}) {
            int offsets[8];
            int border = -1;
            SelectLBPKind(static_cast<LBPOperator>(entry.first), stride, offsets, border);
            EXPECT_EQ(entry.second.radius, border) << entry.first;
            for (int k = 0; k < 8; ++k)
                EXPECT_EQ(entry.second.dy[k] * stride + entry.second.dx[k], offsets[k])
                    << "kind " << entry.first << " neighbour " << k;
        }
    }
    int offsets[8];
    int border = 0;
    SelectLBPKind(LBP_88_OCTAGON, 100, offsets, border);
    // With stride 100 each offset splits into rows and columns, e.g. -797 = -8 * 100 + 3 and 308 =
    // 3 * 100 + 8, so the farthest neighbour is 8 rows away, matching border 8.
    const int expected[8] = {-797, -292, 308, 803, 797, 292, -308, -803};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(expected[k], offsets[k]);
    EXPECT_EQ(8, border);
    // Enum values are pinned because the tests cast kinds from plain integers.
    EXPECT_EQ(26, LBP_88_OCTAGON);
    EXPECT_EQ(6, LBP_83_OCTAGON);
    EXPECT_EQ(96, LBP_823_CIRCULAR);
    EXPECT_EQ(104, LBP_824_LINEAR_135);
}

// Codes with `less`, straight from the geometry, pixel by pixel.
template <class T> cv::Mat ReferenceCodes(const cv::Mat& m, const Geometry& g)
{
    // Codes start at 0, so pixels within the radius of an edge keep 0, as ComputeLBP leaves its
    // frame.
    cv::Mat codes(m.size(), CV_8UC1, cv::Scalar(0));
    const int n = g.radius;
    for (int y = n; y < m.rows - n; ++y)
        for (int x = n; x < m.cols - n; ++x) {
            int code = 0;
            for (int k = 0; k < 8; ++k)
                if (m.at<T>(y, x) < m.at<T>(y + g.dy[k], x + g.dx[k])) code |= 1 << k;
            codes.at<unsigned char>(y, x) = static_cast<unsigned char>(code);
        }
    return codes;
}

TEST(LBP, CodesAgreeWithAReferenceOnRandomImages)
{
    cv::RNG rng(21);
    const auto& reference = ReferenceGeometry();
    ASSERT_EQ(105u, reference.size());
    // A sample of kinds across the range, including the first and the last.
    for (int kind : {0, 3, 5, 6, 9, 14, 26, 30, 47, 104}) {
        const Geometry& g = reference.at(kind);
        const cv::Mat byte = RandomMat(61, 57, CV_8UC1, rng, 0, 8);  // many ties
        const cv::Mat signed16 = RandomMat(61, 57, CV_16SC1, rng, -5, 5);
        const cv::Mat real = RandomMat(61, 57, CV_64FC1, rng, -1, 1);
        const struct {
            cv::Mat mat, expected;
        } cases[] = {{byte, ReferenceCodes<unsigned char>(byte, g)},
                     {signed16, ReferenceCodes<short>(signed16, g)},
                     {real, ReferenceCodes<double>(real, g)}};
        for (const auto& c : cases) {
            ImagePtr source = FromMat(c.mat);
            // The target starts as a 3 x 3 two-channel float image, so ComputeLBP must reshape it
            // to 8-bit at the source's size.
            ImagePtr codes = NewImage(3, 3, Image::FORMAT_32F, 2);
            ComputeLBP(*codes, *source, static_cast<LBPOperator>(kind), LBP_COMPARISON_LESS, 0.0);
            EXPECT_EQ(Image::FORMAT_8U, codes->getFormat());
            EXPECT_TRUE(SameMat(c.expected, AsMat(*codes))) << "kind " << kind << " type " << c.mat.type();
        }
    }
}

// One 3 x 3 image: the centre `centre`, every neighbour `others`, neighbour k (if
// not negative) `special`.
ImagePtr Neighbourhood(double centre, double others, int k, double special, Image::Format format)
{
    // Neighbour k's position, clockwise from straight above: k = 0 is above, k = 2 to the right, k
    // = 7 the top left.
    static const int dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    static const int dx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    cv::Mat m(3, 3, CV_64FC1, cv::Scalar(others));
    m.at<double>(1, 1) = centre;
    if (k >= 0) m.at<double>(1 + dy[k], 1 + dx[k]) = special;
    ImagePtr image = NewImage(3, 3, format, 1);
    // Values are converted into the requested format's element type.
    m.convertTo(AsMat(*image), AsMat(*image).type());
    return image;
}

int CentreCode(const Image& source, LBPComparison comparison, double wrap, LBPOperator kind = LBP_81_SQUARE)
{
    ImagePtr codes = NewImage();
    // codes starts empty, so ComputeLBP must allocate it.
    ComputeLBP(*codes, source, kind, comparison, wrap);
    cv::Mat m = AsMat(*codes);
    // The frame stays 0.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            if ((y != 1 || x != 1) && m.at<unsigned char>(y, x) != 0) ADD_FAILURE() << "frame pixel set";
    // The frame check records failures without stopping, so the centre code is still returned.
    return m.at<unsigned char>(1, 1);
}

TEST(LBP, SmallNeighbourhoodsWithLess)
{
    // All eight neighbours above centre 1 set every bit, 255; all below centre 9 set none.
    EXPECT_EQ(255, CentreCode(*Neighbourhood(1, 5, -1, 0, Image::FORMAT_8U), LBP_COMPARISON_LESS, 0));
    EXPECT_EQ(0, CentreCode(*Neighbourhood(9, 5, -1, 0, Image::FORMAT_8U), LBP_COMPARISON_LESS, 0));
    EXPECT_EQ(0, CentreCode(*Neighbourhood(5, 5, -1, 0, Image::FORMAT_16U), LBP_COMPARISON_LESS, 0));  // equal: no bit
    // Only neighbour k exceeds the centre, so the code is 1 << k: 1, 4 and 128 for k = 0, 2 and 7,
    // across several formats.
    EXPECT_EQ(1, CentreCode(*Neighbourhood(5, 1, 0, 9, Image::FORMAT_32S), LBP_COMPARISON_LESS, 0));
    EXPECT_EQ(4, CentreCode(*Neighbourhood(5, 1, 2, 9, Image::FORMAT_32F), LBP_COMPARISON_LESS, 0));
    EXPECT_EQ(128, CentreCode(*Neighbourhood(5, 1, 7, 9, Image::FORMAT_64F), LBP_COMPARISON_LESS, 0));
    // NaN compares false.
    EXPECT_EQ(0, CentreCode(*Neighbourhood(NAN, 5, -1, 0, Image::FORMAT_32F), LBP_COMPARISON_LESS, 0));
    EXPECT_EQ(0, CentreCode(*Neighbourhood(NAN, 5, -1, 0, Image::FORMAT_32F), LBP_COMPARISON_WRAP, 8));

    // 84_LINEAR_000 on a rising row: the four right neighbours are above the centre.
    cv::Mat row(9, 9, CV_8UC1);
    // Column x holds x * 10, so values rise to the right.
    for (int x = 0; x < 9; ++x) row.col(x).setTo(x * 10);
    ImagePtr rising = FromMat(row);
    ImagePtr codes = NewImage();
    ComputeLBP(*codes, *rising, LBP_84_LINEAR_000, LBP_COMPARISON_LESS, 0);
    EXPECT_EQ(15, AsMat(*codes).at<unsigned char>(4, 4));
    EXPECT_EQ(0, AsMat(*codes).at<unsigned char>(3, 4));  // inside the frame of 4
}

TEST(LBP, WrapComparison)
{
    const double pi = 3.14159265358979323846;
    const Image::Format f32 = Image::FORMAT_32F;
    // Only neighbour 0 gets a special value, the rest equal the centre, so & 1 isolates the one
    // bit under test.
    EXPECT_EQ(0, CentreCode(*Neighbourhood(3.0, 3.0, 0, -3.0, f32), LBP_COMPARISON_WRAP, 2 * pi) & 1);
    EXPECT_EQ(1, CentreCode(*Neighbourhood(-3.0, -3.0, 0, 3.0, f32), LBP_COMPARISON_WRAP, 2 * pi) & 1);
    EXPECT_EQ(0, CentreCode(*Neighbourhood(1.0, 1.0, 0, 2.0, f32), LBP_COMPARISON_WRAP, 2 * pi) & 1);
    // The same values under the less comparison set the bit, since 2 > 1, while wrap with period 2
    // * pi does not.
    EXPECT_EQ(1, CentreCode(*Neighbourhood(1.0, 1.0, 0, 2.0, f32), LBP_COMPARISON_LESS, 0) & 1);

    const Image::Format u8 = Image::FORMAT_8U;
    EXPECT_EQ(1, CentreCode(*Neighbourhood(5, 0, 0, 7, u8), LBP_COMPARISON_WRAP, 8) & 1);
    EXPECT_EQ(0, CentreCode(*Neighbourhood(7, 0, 0, 2, u8), LBP_COMPARISON_WRAP, 8) & 1);
    EXPECT_EQ(1, CentreCode(*Neighbourhood(5, 0, 0, 5, u8), LBP_COMPARISON_WRAP, 8) & 1);
    // Equal byte values and equal 32-bit values give different bits, so the wrap result depends on
    // the element type.
    EXPECT_EQ(0, CentreCode(*Neighbourhood(5, 0, 0, 5, Image::FORMAT_32S), LBP_COMPARISON_WRAP, 8) & 1);
    EXPECT_EQ(1, CentreCode(*Neighbourhood(5, 0, 0, 2, Image::FORMAT_16S), LBP_COMPARISON_WRAP, 8) & 1);

    // The expected fields fit h being half the period truncated toward zero and m being -h in the
    // element type: 8 -> 4 and 256 - 4 = 252; 9.9 -> 4 and 65536 - 4 = 65532; -7 -> -3 and 3.
    ImageTemplates::wrapping_comp<unsigned char> byte(8);
    EXPECT_EQ(4, byte.h);
    EXPECT_EQ(252, byte.m);
    ImageTemplates::wrapping_comp<unsigned short> word(9.9);
    EXPECT_EQ(4, word.h);
    EXPECT_EQ(65532, word.m);
    ImageTemplates::wrapping_comp<short> signed16(-7);
    EXPECT_EQ(-3, signed16.h);
    EXPECT_EQ(3, signed16.m);
    // Values that do not fit are limited rather than converted unsafely.
    ImageTemplates::wrapping_comp<int> huge(1e300);
    // 1e300 is first limited to the int range, so h = 2147483647 / 2 = 1073741823; NaN gives 0.
    EXPECT_EQ(1073741823, huge.h);
    ImageTemplates::wrapping_comp<int> none(NAN);
    EXPECT_EQ(0, none.h);
}

TEST(LBP, UnknownComparisonFramesAndContracts)
{
    cv::RNG rng(22);
    ImagePtr source = FromMat(RandomMat(5, 6, CV_8UC1, rng));
    ImagePtr codes = NewImage();
    // Comparison value 2 is neither less nor wrap, yet the output still takes the source's 6 x 5
    // size and 8-bit format.
    ComputeLBP(*codes, *source, LBP_81_SQUARE, static_cast<LBPComparison>(2), 0);
    EXPECT_EQ(6u, codes->getWidth());
    EXPECT_EQ(5u, codes->getHeight());
    EXPECT_EQ(Image::FORMAT_8U, codes->getFormat());

    ImagePtr tall = FromMat(RandomMat(48, 60, CV_8UC1, rng));
    // Each of these sources is expected to leave no pixel with all neighbours inside, so the whole
    // output is frame and stays 0.
    ComputeLBP(*codes, *tall, LBP_824_SQUARE, LBP_COMPARISON_LESS, 0);
    EXPECT_EQ(0, cv::countNonZero(AsMat(*codes)));
    ImagePtr narrow = FromMat(RandomMat(60, 5, CV_8UC1, rng));
    ComputeLBP(*codes, *narrow, LBP_83_OCTAGON, LBP_COMPARISON_LESS, 0);
    EXPECT_EQ(0, cv::countNonZero(AsMat(*codes)));
    ImagePtr tiny = FromMat(RandomMat(2, 1, CV_8UC1, rng));
    ComputeLBP(*codes, *tiny, LBP_824_CIRCULAR, LBP_COMPARISON_LESS, 0);
    EXPECT_EQ(0, cv::countNonZero(AsMat(*codes)));

    ComputeLBP(*source, *source, LBP_81_SQUARE, LBP_COMPARISON_LESS, 0);  // into itself
    EXPECT_EQ(Image::FORMAT_8U, source->getFormat());

    int offsets[8];
    int border;
    // An invalid kind or an empty or colour source ends the process with exit code 1 and exactly
    // the shown line on stderr; each death test runs it in a child process.
    EXPECT_EXIT(SelectLBPKind(static_cast<LBPOperator>(105), 10, offsets, border), ::testing::ExitedWithCode(1),
                "^SelectLBPKind - No valid kind selected\n$");
    ImagePtr empty = NewImage();
    EXPECT_EXIT(ComputeLBP(*codes, *empty, LBP_81_SQUARE, LBP_COMPARISON_LESS, 0), ::testing::ExitedWithCode(1),
                "^ComputeLBP - Invalid source image provided\n$");
    ImagePtr colour = NewImage(4, 4, Image::FORMAT_8U, 3);
    EXPECT_EXIT(ComputeLBP(*codes, *colour, LBP_81_SQUARE, LBP_COMPARISON_LESS, 0), ::testing::ExitedWithCode(1),
                "^ComputeLBP - Single channel image required\n$");
}

TEST(LBP, TableFoldsUniformCodesInAscendingOrder)
{
    int next = 0;
    int uniform = 0;
    // Recomputes uniformity: a code is uniform when its bits, read round a circle, change value at
    // most twice.
    for (int code = 0; code < 256; ++code) {
        int transitions = 0;
        for (int k = 0; k < 8; ++k) transitions += ((code >> k) & 1) != ((code >> ((k + 1) % 8)) & 1);
        const int cls = ImageTemplates::LBPTable[code];
        if (transitions <= 2) {
            ++uniform;
            EXPECT_EQ(next, cls) << code;
            // Uniform codes get consecutive classes in ascending code order, skipping 29, which
            // every non-uniform code shares.
            next = next == 28 ? 30 : next + 1;
        } else {
            EXPECT_EQ(29, cls) << code;
        }
    }
    // 58 uniform codes fill classes 0 to 28 and 30 to 58, so 255 ends at 58 and 127, 128 straddle
    // the gap.
    EXPECT_EQ(58, uniform);
    EXPECT_EQ(0, ImageTemplates::LBPTable[0]);
    EXPECT_EQ(58, ImageTemplates::LBPTable[255]);
    EXPECT_EQ(28, ImageTemplates::LBPTable[127]);
    EXPECT_EQ(30, ImageTemplates::LBPTable[128]);
}

}  // namespace
