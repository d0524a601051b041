// Cascade detector: integral images, lists, grouping, reductions, the cascade
// text reader, and the detector against OpenCV's CascadeClassifier running the
// same stripped cascade.
#include "vuzadozuru/CascadeDetector.h"
#include "vuzadozuru/Obfuscation.h"

#include <gtest/gtest.h>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <array>
#include <cfloat>
#include <set>
#include <tuple>
#include <vector>

namespace Quelix {
namespace FFCommon {
// The face cascade's bytes and their count, defined in another translation unit; faceCascadeText
// passes both to Quelix::obf_parse.
extern const unsigned char mlh_face_detect_xml_obf[];
extern const uint64_t mlh_face_detect_xml_obf_size;
}
}

namespace {
// Owns a CD_ObjectSequence: the constructor creates it and the destructor releases it, so each
// list is freed even when an ASSERT leaves a test early.
struct Sequence {
    CD_ObjectSequence seq;
    Sequence() { CD_CreateObjectSequence(&seq); }
    ~Sequence() { CD_ReleaseObjectSequence(&seq); }
    // The score defaults to 1.0 for tests that only care about the rectangles; the weighted merge
    // below passes its own scores.
    void push(int x, int y, int w, int h, double score = 1.0)
    {
        CD_ObjectInfo o{{x, y, w, h}, score};
        CD_PushObject(&seq, &o);
    }
    std::vector<CD_ObjectInfo> all() const
    {
        // The vector is sized to seq.count before CD_SequenceToArray writes into it, so it has
        // room for every entry.
        std::vector<CD_ObjectInfo> v(seq.count);
        CD_SequenceToArray(&seq, v.data());
        return v;
    }
};

std::string faceCascadeText()
{
    // A newline is appended to the parsed text, and this string is what each detection test hands
    // to CD_CreateMLH_Cascade.
    return Quelix::obf_parse(Quelix::FFCommon::mlh_face_detect_xml_obf,
                             Quelix::FFCommon::mlh_face_detect_xml_obf_size) +
           "\n";
}
}  // namespace

TEST(CascadeImages, IntegralImagesAndSteps)
{
    // The fourth byte of each row is padding that the sums must skip, because the row step is 4
    // for a width of 3.
    uint8_t px[8] = {1, 2, 3, 0, 4, 5, 6, 0};  // 3 x 2, step 4
    CD_Image src, sum, sq;
    CD_CreateImagePtr(&src, 3, 2, 1, px);
    EXPECT_EQ(4u, src.step);
    // The sums are one row and one column larger than the source, (3+1) x (2+1), with a zero first
    // row and first column. The square sums are 64-bit.
    CD_ComputeIntegralImages(&src, &sum, &sq);
    ASSERT_EQ(4u, sum.width);
    ASSERT_EQ(3u, sum.height);
    const int32_t* s = static_cast<const int32_t*>(sum.data);
    const int64_t* q = static_cast<const int64_t*>(sq.data);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, s[i]);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(0, s[r * 4]);
    // s[11] is the bottom-right element and holds the whole image: 1+2+3+4+5+6 = 21.
    EXPECT_EQ(21, s[11]);
    EXPECT_EQ(1 + 4 + 9 + 16 + 25 + 36, q[11]);
    // Row 2, column 2 covers the top-left 2 x 2 block, 1+2+4+5 = 12.
    EXPECT_EQ(1 + 2 + 4 + 5, s[2 * 4 + 2]);
    CD_ReleaseImage(&sum);
    CD_ReleaseImage(&sq);

    CD_Image img;
    CD_CreateImage(&img, 5, 2, 1);
    // The step is padded past the width here too: a width of 5 gives a step of 8.
    EXPECT_EQ(8u, img.step);
    CD_ReleaseImage(&img);
    // Releasing the image resets its fields, so the data pointer is null and the width is 0
    // afterwards.
    EXPECT_EQ(nullptr, img.data);
    EXPECT_EQ(0u, img.width);
}

TEST(CascadeGrouping, EquivalenceMergeAndNesting)
{
    // All three are 24 wide. b is 5 pixels from a and counts as equivalent. c is 6 pixels away and
    // does not, so the boundary for this size lies between 5 and 6.
    CD_RectangleInt a{0, 0, 24, 24}, b{5, 0, 24, 24}, c{6, 0, 24, 24};
    EXPECT_TRUE(DefaultRectEquivalenceFunction(&a, &b));
    EXPECT_FALSE(DefaultRectEquivalenceFunction(&a, &c));

    {  // weighted by score
        Sequence in, out;
        in.push(0, 0, 20, 20, 1.0);
        in.push(4, 0, 20, 20, 3.0);
        // The merged rectangle's position is the score-weighted mean, (0*1 + 4*3) / 4 = 3. Its
        // score is the plain mean of the members' scores, (1+3)/2 = 2.
        CD_MergeSequence(&out.seq, &in.seq, nullptr, 1);
        auto v = out.all();
        ASSERT_EQ(1u, v.size());
        EXPECT_EQ(3, v[0].rect.x);
        EXPECT_EQ(20, v[0].rect.width);
        EXPECT_DOUBLE_EQ(2.0, v[0].score);
    }
    {  // a group of two inside a group of five is dropped; four inside four survives
        Sequence in, out;
        // The i % 2 alternates x between 100 and 101, so the five large rectangles still form one
        // group.
        for (int i = 0; i < 5; ++i) in.push(100 + i % 2, 100, 100, 100);
        for (int i = 0; i < 2; ++i) in.push(120, 120, 40, 40);
        CD_MergeSequence(&out.seq, &in.seq, nullptr, 1);
        auto v = out.all();
        ASSERT_EQ(1u, v.size());
        EXPECT_EQ(100, v[0].rect.width);

        Sequence in2, out2;
        for (int i = 0; i < 4; ++i) in2.push(100, 100, 100, 100);
        for (int i = 0; i < 4; ++i) in2.push(120, 120, 40, 40);
        CD_MergeSequence(&out2.seq, &in2.seq, nullptr, 1);
        // When the inner group is as big as the outer one, both groups are kept.
        EXPECT_EQ(2u, out2.seq.count);
    }
    {  // filter keeps members of big enough groups, in list order
        Sequence in, out;
        // (0,0) and (1,0) form a group of two. (200,0) stands alone and falls below the minimum of
        // 2, so only the two original members come out, without being merged.
        in.push(0, 0, 20, 20);
        in.push(200, 0, 20, 20);
        in.push(1, 0, 20, 20);
        CD_FilterSequence(&out.seq, &in.seq, nullptr, 2);
        EXPECT_EQ(2u, out.seq.count);
    }
}

TEST(CascadeReductions, PointsMedianAndSplits)
{
    Sequence s;
    s.push(0, 10, 10, 10);   // centre (5, 15)
    s.push(20, 10, 10, 10);  // centre (25, 15), now head
    double x, y;
    // Both centres lie at y 15, so the tie is settled by list order. The result x 25 shows that
    // the latest push comes first in that order.
    CD_BottomPoint(&s.seq, &x, &y);
    EXPECT_EQ(25, x);  // ties keep the earlier entry in list order
    // The middle point is the mean of the centres: ((5+25)/2, 15).
    CD_MiddlePoint(&s.seq, &x, &y);
    EXPECT_EQ(15, x);
    EXPECT_EQ(15, y);
    CD_LeftPoint(&s.seq, &x, &y);
    EXPECT_EQ(5, x);
    CD_RightPoint(&s.seq, &x, &y);
    EXPECT_EQ(25, x);

    Sequence m;
    m.push(0, 0, 30, 30);
    m.push(0, 0, 10, 10);
    m.push(0, 0, 20, 20);
    CD_RectangleInt r{};
    CD_MedianObject(&m.seq, &r);
    EXPECT_EQ(30, r.width);

    Sequence left, top;
    // With centres at x 5 and 25, a split at 10 keeps one entry. Both centres sit at y 15, so a
    // split at 15 keeps neither.
    CD_LeftSequence(&left.seq, &s.seq, 10, 0);
    EXPECT_EQ(1u, left.seq.count);
    CD_TopSequence(&top.seq, &s.seq, 15, 0);
    EXPECT_EQ(0u, top.seq.count);

    Sequence empty;
    // On an empty list the middle point gives 0, and CD_MedianObject leaves its output rectangle
    // as it was.
    CD_MiddlePoint(&empty.seq, &x, &y);
    EXPECT_EQ(0, x);
    CD_RectangleInt untouched{7, 7, 7, 7};
    CD_MedianObject(&empty.seq, &untouched);
    EXPECT_EQ(7, untouched.x);
}

TEST(CascadeText, NumberListsThresholdsAndRejectedData)
{
    // Thresholds "0.5  0.25 MULTI_LABEL_HAAR 1e3": three values, the rest at FLT_MAX.
    const std::string text =
        "<CL_Cascade width=\"4\" height=\"4\" num_stages=\"1\"><CL_Stage thresh=\"0.5\" num_classifiers=\"1\">"
        "<CL_MultiLabelHaar><Thresholds>0.5  0.25 MULTI_LABEL_HAAR 1e3</Thresholds><Alphas>0 1 2 3</Alphas>"
        "<Feature>0 0 1 1 -1 0 0 0.5 1 2</Feature></CL_MultiLabelHaar></CL_Stage></CL_Cascade>";
    CD_MLH_Cascade c;
    // The return value is 1 on success and 0 on refusal, as the checks below rely on.
    ASSERT_EQ(1, CD_CreateMLH_Cascade(&c, text));
    EXPECT_FLOAT_EQ(0.5f, c.stages[0].classifiers[0].thresholds[0]);
    EXPECT_FLOAT_EQ(0.25f, c.stages[0].classifiers[0].thresholds[1]);
    EXPECT_FLOAT_EQ(1000.f, c.stages[0].classifiers[0].thresholds[2]);
    EXPECT_EQ(FLT_MAX, c.stages[0].classifiers[0].thresholds[3]);
    EXPECT_EQ(2, c.stages[0].classifiers[0].weight2);
    CD_ReleaseMLH_Cascade(&c);
    // Releasing the cascade nulls its stage array.
    EXPECT_EQ(nullptr, c.stages);

    // Out-of-limit data is refused: one rectangle only, a missing alpha, no window.
    for (const char* bad :
         {"<CL_Cascade width=\"4\" height=\"4\" num_stages=\"1\"><CL_Stage num_classifiers=\"1\"><CL_MultiLabelHaar>"
          "<Thresholds>0</Thresholds><Alphas>0 1</Alphas><Feature>0 0 1 1 -1</Feature></CL_MultiLabelHaar>"
          "</CL_Stage></CL_Cascade>",
          "<CL_Cascade width=\"4\" height=\"4\" num_stages=\"1\"><CL_Stage num_classifiers=\"1\"><CL_MultiLabelHaar>"
          "<Thresholds>0 1</Thresholds><Alphas>0 1</Alphas><Feature>0 0 1 1 -1 0 0 1 1 2</Feature>"
          "</CL_MultiLabelHaar></CL_Stage></CL_Cascade>",
          "<CL_Cascade width=\"0\" height=\"4\" num_stages=\"0\"/>",
          "<CL_Cascade width=\"4\" height=\"4\" num_stages=\"3\"/>", "not xml"}) {
        CD_MLH_Cascade b;
        EXPECT_EQ(0, CD_CreateMLH_Cascade(&b, bad)) << bad;
        // A refused text leaves both the stage and the fast pointers null.
        EXPECT_EQ(nullptr, b.stages);
        EXPECT_EQ(nullptr, b.fast);
    }
    CD_MLH_Cascade f;
    // A file that cannot be opened is refused in the same way as bad text.
    EXPECT_EQ(0, CD_CreateMLH_CascadeFile(&f, "/nonexistent/cascade.xml"));
}

TEST(CascadeDetection, RegionSmallerThanWindowFindsNothing)
{
    CD_MLH_Cascade c;
    ASSERT_EQ(1, CD_CreateMLH_Cascade(&c, faceCascadeText()));
    std::vector<uint8_t> px(16 * 16, 100);
    CD_Image img, sum, sq;
    CD_CreateImagePtr(&img, 16, 16, 1, px.data());
    CD_ComputeIntegralImages(&img, &sum, &sq);
    CD_SetImagesForMLH_Cascade(&c, &img, &sum, &sq);
    Sequence out;
    // This entry is pushed before the search. The count staying at 1 shows the detector does not
    // clear its output and adds nothing for a 16 x 16 region.
    out.push(1, 2, 3, 4);
    CD_RectangleInt region{0, 0, 16, 16};
    CD_DetectMLH_Object(&c, &region, 0, 1000, 1.1, 1.0, 0, &out.seq);
    EXPECT_EQ(1u, out.seq.count);
    CD_ReleaseImage(&sum);
    CD_ReleaseImage(&sq);
    CD_ReleaseMLH_Cascade(&c);
}

// Every window that OpenCV accepts at the native window size with the same
// stripped cascade is accepted by ours (same 2-pixel grid). Windows flatter than
// our variance floor (10 grey levels squared), which our detector never
// evaluates, are left out of the comparison.
TEST(CascadeDetection, AcceptsEveryWindowOpenCVAccepts)
{
    // OpenCL is turned off so that OpenCV's classifier evaluates its windows on the CPU.
    cv::ocl::setUseOpenCL(false);
    cv::CascadeClassifier reference(std::string(VUZADOZURU_GENERATED_DIR) +
                                    "/haarcascade_frontalface_alt_stripped.xml");
    ASSERT_FALSE(reference.empty());
    CD_MLH_Cascade c;
    ASSERT_EQ(1, CD_CreateMLH_Cascade(&c, faceCascadeText()));

    size_t compared = 0, oursTotal = 0;
    for (const char* path : {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
                             "/usr/share/doc/libdlib19.1/examples/faces/2008_002506.jpg",
                             "/usr/share/doc/libdlib19.1/examples/faces/2009_004587.jpg"}) {
        for (double factor : {0.14, 0.18, 0.22, 0.3}) {
            cv::Mat full = cv::imread(path, cv::IMREAD_GRAYSCALE), grey;
            ASSERT_FALSE(full.empty()) << path;
            // Faces shrink to about the window size, so the native scale sees them.
            cv::resize(full, grey, cv::Size(), factor, factor, cv::INTER_AREA);
            std::vector<cv::Rect> hits;
            // With minNeighbors 0, OpenCV returns every accepted window without grouping. Equal
            // minimum and maximum sizes of 20 keep the search at the native scale only.
            reference.detectMultiScale(grey, hits, 1.1, 0, 0, cv::Size(20, 20), cv::Size(20, 20));

            cv::Mat cont = grey.clone();
            CD_Image img, sum, sq;
            // The image is created with a null pointer only to learn its padded step. The rows are
            // then copied into a buffer laid out with that step, because the step can exceed the
            // OpenCV row width.
            CD_CreateImagePtr(&img, cont.cols, cont.rows, 1, nullptr);
            std::vector<uint8_t> px(size_t(img.step) * cont.rows);
            for (int r = 0; r < cont.rows; ++r) std::memcpy(&px[r * img.step], cont.ptr(r), cont.cols);
            img.data = px.data();
            CD_ComputeIntegralImages(&img, &sum, &sq);
            CD_SetImagesForMLH_Cascade(&c, &img, &sum, &sq);
            Sequence out;
            CD_RectangleInt region{0, 0, cont.cols, cont.rows};
            // Both size limits are 20, matching the reference's single scale. The comparison uses
            // top-left corners only.
            CD_DetectMLH_Object(&c, &region, 20, 20, 1.1, 1.0, 0, &out.seq);
            std::set<std::pair<int, int>> ours;
            for (const auto& o : out.all()) {
                EXPECT_EQ(20, o.rect.width);
                ours.insert({o.rect.x, o.rect.y});
            }
            oursTotal += ours.size();
            for (const cv::Rect& h : hits) {
                cv::Scalar mean, sd;
                // The variance is taken over the window's inner 18 x 18 pixels. Windows at or
                // below 10.5 are the flat ones that our detector skips.
                cv::meanStdDev(grey(cv::Rect(h.x + 1, h.y + 1, 18, 18)), mean, sd);
                if (sd[0] * sd[0] <= 10.5) continue;
                ++compared;
                EXPECT_TRUE(ours.count({h.x, h.y})) << path << " window " << h.x << "," << h.y;
            }
            CD_ReleaseImage(&sum);
            CD_ReleaseImage(&sq);
        }
    }
    EXPECT_GT(compared, 10u);
    // This bounds our extra acceptances. For example, 50 compared windows allow at most 57 of
    // ours.
    EXPECT_LE(oursTotal, compared * 11 / 10 + 2);
    CD_ReleaseMLH_Cascade(&c);
}

// Four windows at a time (AVX2, where the processor has it) accept exactly the
// windows that one at a time accepts, in the same order: at every scale of a
// fine step (window steps of 2 and more pixels), in the whole image and in a
// region that starts on an odd column, near the integral image's last element.
TEST(CascadeDetection, FourWindowsAtOnceAcceptTheSameWindows)
{
    CD_MLH_Cascade c;
    ASSERT_EQ(1, CD_CreateMLH_Cascade(&c, faceCascadeText()));
    size_t hits = 0;
    for (const char* path : {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
                             "/usr/share/doc/libdlib19.1/examples/faces/2009_004587.jpg"}) {
        cv::Mat full = cv::imread(path, cv::IMREAD_GRAYSCALE), grey;
        ASSERT_FALSE(full.empty()) << path;
        cv::resize(full, grey, cv::Size(), 0.3, 0.3, cv::INTER_AREA);
        CD_Image img, sum, sq;
        CD_CreateImagePtr(&img, grey.cols, grey.rows, 1, nullptr);
        std::vector<uint8_t> px(size_t(img.step) * grey.rows);
        for (int r = 0; r < grey.rows; ++r) std::memcpy(&px[r * img.step], grey.ptr(r), grey.cols);
        img.data = px.data();
        CD_ComputeIntegralImages(&img, &sum, &sq);
        CD_SetImagesForMLH_Cascade(&c, &img, &sum, &sq);
        // The second region starts at column 7 and row 3, an odd column, and reaches the image's
        // last column and row.
        for (const CD_RectangleInt region :
             {CD_RectangleInt{0, 0, grey.cols, grey.rows}, CD_RectangleInt{7, 3, grey.cols - 7, grey.rows - 3}})
            for (const double stepFactor : {1.0, 2.5}) {
                std::vector<std::array<int, 4>> found[2];
                for (const bool wide : {true, false}) {
                    // CD_AllowAvx2 returns the previous setting, and it is restored right after
                    // the search so later searches keep it. found[1] holds the
                    // four-windows-at-once result.
                    const bool before = CD_AllowAvx2(wide);
                    Sequence out;
                    CD_DetectMLH_Object(&c, &region, 20, 0xFFFF, 1.05, stepFactor, 0, &out.seq);
                    CD_AllowAvx2(before);
                    for (const auto& o : out.all())
                        found[wide].push_back({o.rect.x, o.rect.y, o.rect.width, o.rect.height});
                }
                // Vectors compare element by element, so the two runs must agree in order as well
                // as in content.
                EXPECT_EQ(found[0], found[1]) << path << " region x " << region.x << " step factor " << stepFactor;
                hits += found[0].size();
            }
        CD_ReleaseImage(&sum);
        CD_ReleaseImage(&sq);
    }
    EXPECT_GT(hits, 20u);
    CD_ReleaseMLH_Cascade(&c);
}
