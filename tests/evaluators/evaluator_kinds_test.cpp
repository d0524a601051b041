// The evaluator kinds on small images made here, the factory, the built-in
// configuration and its models.
#include "EvaluatorTestUtil.h"

#include "core/XMLDocument.h"
#include "core/XMLIterator.h"
#include "evaluators/AIQ_ColourControl.h"
#include "evaluators/AIQ_Dynamics.h"
#include "evaluators/AIQ_Focus.h"
#include "evaluators/AIQ_Gaze.h"
#include "evaluators/AIQ_IlluminationAsymmetry.h"
#include "evaluators/AIQ_MaskLowerFaceCover.h"
#include "evaluators/AIQ_RedEye.h"
#include "evaluators/AIQ_Saturation.h"
#include "evaluators/ClassifierEvaluators.h"
#include "evaluators/FAConfigs.h"
#include "evaluators/MaskCroppingDetection.h"
#include "features/ModuleHandles.h"
#include "image/ImageGetData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {
// An 8-bit image of the matrix (grey or RGB), annotated with `points` when given.
AutoIObjectPtr<AnnotatedImage> Annotated(const cv::Mat& m, const std::vector<Point2D>* points = nullptr)
{
    // Builds a fresh annotated image with the matrix's width, height and channel count, all as
    // 8-bit samples, so the evaluators see exactly the pixel values written in each test.
    AutoIObjectPtr<AnnotatedImage> image(AnnotatedImage::create());
    image->recreate(unsigned(m.cols), unsigned(m.rows), Image::FORMAT_8U, unsigned(m.channels()));
    unsigned char* p = ImageGetData::getData<unsigned char>(image->getFormat(), image->getIplImage());
    // Rows are copied one by one because the image's stride can differ from cols times elemSize.
    // One copy of the whole buffer would shift every row after the first whenever the two row
    // pitches differ.
    for (int y = 0; y < m.rows; ++y)
        std::memcpy(p + size_t(y) * image->getStride(), m.ptr(y), size_t(m.cols) * m.elemSize());
    // Points are added in vector order, so index i in the vector is the landmark index the
    // evaluators read. The red-eye test relies on this when it fills indices 2, 3 and 45 to 56.
    if (points) {
        AutoIObjectPtr<Array<Point2D>> a(Array<Point2D>::create());
        for (const Point2D& q : *points) a->add(q);
        image->setAnnotation(AutoIObjectPtr<ICloneable>(a));
    }
    return image;
}

// Parses one evaluator element written in the test.
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> Parse(const std::string& xml)
{
    AutoIObjectPtr<XMLDocument> doc(XMLDocument::create());
    // EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
    // returning void. A rejected text is recorded as a failure and parsing still goes ahead.
    EXPECT_TRUE(doc->setText(xml.c_str()));
    AutoIObjectPtr<IXMLIterator> it = doc->parse();
    // Element names the factory does not know give a null pointer rather than an exception, as the
    // Factory test checks; faults inside a known element throw instead.
    return parseAIQ(*it, P_USING_FA_CONFIG);
}

// Returns the message of the std::exception thrown while parsing. The empty string covers both a
// successful parse and a null result, so callers only compare it with expected messages.
std::string ParseError(const std::string& xml)
{
    try {
        Parse(xml);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A data vector of fixed values, whatever the face: stands in for a classifier chain.
class FixedAnalyzer : public IAnnotatedImageAnalyzer {
public:
    // Holds the values returned for every image; no face data is read, so an evaluator's
    // arithmetic on known confidences can be checked directly.
    explicit FixedAnalyzer(std::vector<double> v) : values_(std::move(v)) {}
    void destroy() override { delete this; }
    // The copy carries the same values, so a cloned evaluator that clones its analyzer keeps
    // producing identical results.
    FixedAnalyzer* clone() const override { return new FixedAnalyzer(values_); }
    // Ignores the image and returns a fresh 64-bit float vector of the stored values. The size
    // given to recreate matches getResultSize, which evaluators may use to check the class count.
    AutoIObjectPtr<Data> applyTransform(AnnotatedImage const&) const override
    {
        AutoIObjectPtr<Data> d(Data::create());
        d->recreate(uint32_t(values_.size()), Data::FORMAT_64F);
        std::copy(values_.begin(), values_.end(), DataTemplates::getData<double>(*d));
        return d;
    }
    uint32_t getResultSize() const override { return uint32_t(values_.size()); }
    // Zero input sizes: the analyzer asks for no particular crop or scaling of the face.
    uint32_t getInputWidth() const override { return 0; }
    uint32_t getInputHeight() const override { return 0; }
    Data::Format getOutputFormat() const override { return Data::FORMAT_64F; }

private:
    std::vector<double> values_;
};

// Reads the whole file in binary mode so carriage returns survive, because the configuration test
// compares bytes exactly. A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
}  // namespace

TEST(Configuration, TwentyEightChildrenInTheirOrder)
{
    // The built-in configuration is produced at run time and must equal the checked-in XML file
    // plus one trailing newline.
    const std::string text = Quelix::FAConfigs::InflateConfiguration();
    EXPECT_LT(text.size(), 1500000u);
    EXPECT_EQ(ReadFile(FA_CONFIG_XML) + "\n", text);
    // Windows line endings are expected in the text, matching the binary read of the file.
    EXPECT_NE(std::string::npos, text.find("\r\n"));
    EXPECT_EQ(0u, text.find("<!--"));  // no declaration, comments
    AutoIObjectPtr<XMLDocument> doc(XMLDocument::create());
    ASSERT_TRUE(doc->setText(text.c_str()));
    AutoIObjectPtr<IXMLIterator> it = doc->parse();
    // The root element's name and its required attribute are compared as literal strings only.
    EXPECT_STREQ("ZiveZezodoroz", it->getName());
    EXPECT_STREQ("1", it->getRequiredStringAttribute("compatible_detection_data_algorithm_ids"));
    const char* expected[28] = {"AIQ_IlluminationAsymmetry",
                                "AIT_SimilarityNormalizer",
                                "AIQ_Dynamics",
                                "AIQ_Focus",
                                "AIQ_ColourControl",
                                "AIQ_Saturation",
                                "AIQ_Dynamics",
                                "AIQ_Dynamics",
                                "AIQ_GlassesClassifier",
                                "AIQ_Glare",
                                "AIQ_DarkLenses",
                                "AIQ_FramesTooHeavy",
                                "AIQ_EyeClassifier",
                                "AIQ_EyeClassifier",
                                "AIQ_InvalidEyeClassifier",
                                "AIQ_InvalidEyeClassifier",
                                "AIQ_Gaze",
                                "AIQ_RedEye",
                                "AIQ_Shadows",
                                "AIQ_Sharpness",
                                "AIQ_MouthExpression",
                                "AIQ_Background",
                                "AIQ_HeadCoverings",
                                "AIQ_MaskCroppingSpoof",
                                "AIQ_MaskLowerFaceCover",
                                "AIQ_AgeGroupClassifier",
                                "AIQ_GenderClassifier",
                                "AIQ_RaceClassifier"};
    // enter moves the iterator to the root's first child; next then walks the siblings until it
    // returns false.
    ASSERT_TRUE(it->enter());
    int count = 0;
    do {
        // Checked before reading expected[count], so a configuration with extra children stops the
        // test instead of reading past the array.
        ASSERT_LT(count, 28);
        EXPECT_STREQ(expected[count], it->getName()) << count;
        ++count;
    } while (it->next());
    EXPECT_EQ(28, count);
}

TEST(Configuration, ModelsHaveTheirSizesAndShapes)
{
    // One built-in model: its id, the values n and k stored in its header, the byte width of each
    // stored value, and the expected total size in bytes.
    struct Row {
        int id;
        uint32_t n, k, width;
        uint64_t bytes;
    };
    const Row rows[] = {{104, 15104, 2, 8, 241688}, {105, 12744, 2, 8, 203928}, {106, 13312, 2, 8, 213016},
                        {107, 13312, 5, 8, 532528}, {108, 17376, 2, 8, 278040}, {110, 6144, 3, 8, 147488},
                        {111, 8192, 2, 8, 131096},  {116, 22656, 2, 8, 362520}, {117, 15104, 2, 8, 241688},
                        {118, 15104, 2, 8, 241688}, {122, 30680, 4, 4, 490904}, {123, 30680, 2, 4, 245456},
                        {124, 30680, 3, 4, 368180}};
    for (const Row& r : rows) {
        const Quelix::BuiltinBlock b = Quelix::FAConfigs::fa_bin(r.id);
        ASSERT_TRUE(b.available()) << r.id;
        EXPECT_EQ(r.bytes, b.size) << r.id;
        uint32_t n = 0, k = 0;
        // The two header words are copied out rather than cast in place, which avoids unaligned
        // reads and reads them in host byte order.
        std::memcpy(&n, b.data, 4);
        std::memcpy(&k, b.data + 4, 4);
        EXPECT_EQ(r.n, n);
        EXPECT_EQ(r.k, k);
        // Size is an 8-byte header, then k entries, then k times n entries, each of width bytes.
        // For id 104 this is 8 + 2·8 + 2·15104·8 = 241688; for id 122 it is 8 + 4·4 + 4·30680·4 =
        // 490904.
        EXPECT_EQ(8u + uint64_t(k) * r.width + uint64_t(k) * n * r.width, b.size);
    }
    // The named size constant and the merge accessor must agree with what fa_bin returns for the
    // same ids.
    EXPECT_EQ(Quelix::FAConfigs::fa_104_bin_size, Quelix::FAConfigs::fa_bin(104).size);
    EXPECT_EQ(Quelix::FAConfigs::merge_fa_124_bin(), Quelix::FAConfigs::fa_bin(124).data);
    // Id 109 has no row above and must report itself unavailable rather than return an empty
    // block.
    EXPECT_FALSE(Quelix::FAConfigs::fa_bin(109).available());
}

TEST(Factory, ExactNamesOnly)
{
    // Matching is exact: a lower-case name, a truncated name and a name with an extra suffix all
    // give null.
    EXPECT_EQ(nullptr, Parse("<aiq_focus/>").get());
    EXPECT_EQ(nullptr, Parse("<AIQ_Focu/>").get());
    EXPECT_EQ(nullptr, Parse("<AIQ_FocusX/>").get());
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> e = Parse(
        "<AIQ_IlluminationAsymmetry block_size='16' symmetry_flag='0' dist_type='0' norm_min='0' norm_max='1' "
        "norm_flag='0'/>");
    ASSERT_NE(nullptr, e.get());
    // The evaluator's Name property repeats the element name it was parsed from.
    EXPECT_STREQ("AIQ_IlluminationAsymmetry", e->getProperties().getString("Name"));
    // Element faults are reported with the kind's message, never by ending the process.
    EXPECT_EQ("parseAIQ_Glare - IAnnotatedImageAnalyzer child tag expected", ParseError("<AIQ_Glare/>"));
    EXPECT_EQ("parseAIQ_Glare - invalid IAnnotatedImageAnalyzer provided",
              ParseError("<AIQ_Glare><Nothing/></AIQ_Glare>"));
    // Only part of the message is checked: it must name the missing darklenses_threshold
    // attribute.
    EXPECT_NE(std::string::npos,
              ParseError("<AIQ_DarkLenses><AIA_Sequence/></AIQ_DarkLenses>").find("darklenses_threshold"));
    EXPECT_EQ("parseAIQ_Dynamics - invalid IImageTranformer provided",
              ParseError("<AIQ_Dynamics high_value_threshold='1' low_value_threshold='1' min_bins_count='1' "
                         "percentage_threshold='1'><Nothing/></AIQ_Dynamics>"));
    EXPECT_EQ("AIQ_MaskCroppingSpoof - IAnnotatedImageAnalyzer child tag expected",
              ParseError("<AIQ_MaskCroppingSpoof/>"));
}

TEST(Factory, ThresholdsAndLabelsFromElements)
{
    // The sharpness element carries "sharpness_threshod", which is not read: the default 0.7 stays.
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> e = Parse(
        "<AIQ_Sharpness sharpness_threshod='0.2'><AIA_AnnotationRemover><IA_Histogram bin_interval='0 255' "
        "roi='0 0 4 4'/></AIA_AnnotationRemover></AIQ_Sharpness>");
    // The parsed sharpness evaluator still carries its default threshold of 0.7.
    ASSERT_NE(nullptr, e.get());
    EXPECT_EQ(0.7, e->getThresholds().getFloating("Sharpness Score"));
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> eye = Parse(
        "<AIQ_EyeClassifier lefteye='true'><AIA_AnnotationRemover><IA_Histogram bin_interval='0 255' "
        "roi='0 0 4 4'/></AIA_AnnotationRemover></AIQ_EyeClassifier>");
    ASSERT_NE(nullptr, eye.get());
    // lefteye='true' renames the eye classifier to its left-eye label. The default eye threshold
    // of 0.5 is unchanged by parsing.
    EXPECT_STREQ("IQ_LeftEyeClassifier", eye->getProperties().getString("Name"));
    EXPECT_EQ(0.5, eye->getThresholds().getFloating("Eye Score"));
}

TEST(Classifiers, ConfidencesAreLimitedAndSharpnessWeighted)
{
    AutoIObjectPtr<AIQ_InvalidEyeClassifier> eye(AIQ_InvalidEyeClassifier::create());
    EXPECT_STREQ("AIQ_InvalidEyeClassifier", eye->getProperties().getString("Name"));
    // Renames the evaluator in place; the name shown afterwards is the left-eye label.
    eye->setLeftEyePropName();
    EXPECT_STREQ("IQ_InvalidLeftEyeClassifier", eye->getProperties().getString("Name"));
    AutoIObjectPtr<IAnnotatedImageAnalyzer> fixed(new FixedAnalyzer({-0.3, 0.42, 250.0}));
    // setClassifier takes the analyzer out of the passed pointer, which is null after the call, as
    // the next check shows.
    eye->setClassifier(fixed);
    EXPECT_EQ(nullptr, fixed.get());
    const cv::Mat grey(8, 8, CV_8UC1, cv::Scalar(100));
    // The three outputs go, in order, to ClosedEye, FramesCoveringEye and HairCoveringEye. Each is
    // limited: -0.3 rises to 0, 250 falls to 100, and 0.42 passes unchanged.
    eye->evaluate(*Annotated(grey));
    EXPECT_EQ(0.0, eye->getProperties().getFloating("ClosedEye Score"));
    EXPECT_EQ(0.42, eye->getProperties().getFloating("FramesCoveringEye Score"));
    EXPECT_EQ(100.0, eye->getProperties().getFloating("HairCoveringEye Score"));
    EXPECT_FALSE(eye->getResult());
    // A copy is independent and equal.
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> copy(eye->clone());
    EXPECT_EQ(0.42, copy->getProperties().getFloating("FramesCoveringEye Score"));
    EXPECT_NE(nullptr, dynamic_cast<AIQ_InvalidEyeClassifier*>(copy.get()));

    AutoIObjectPtr<AIQ_Sharpness> sharp(AIQ_Sharpness::create());
    EXPECT_EQ(0.7, sharp->getThresholds().getFloating("Sharpness Score"));
    AutoIObjectPtr<IAnnotatedImageAnalyzer> five(new FixedAnalyzer({0.8, 0.2, 0.0, 0.0, 0.0}));
    sharp->setClassifier(five);
    sharp->evaluate(*Annotated(grey));
    // A weighted combination of the five class confidences gives 0.96 here. That is above the
    // default 0.7, so getResult is true.
    EXPECT_NEAR(0.96, sharp->getProperties().getFloating("Sharpness Score"), 1e-12);
    EXPECT_TRUE(sharp->getResult());

    AutoIObjectPtr<AIQ_FramesTooHeavy> frames(AIQ_FramesTooHeavy::create());
    AutoIObjectPtr<IAnnotatedImageAnalyzer> three(new FixedAnalyzer({0.1, 0.2, 0.3}));
    frames->setClassifier(three);
    // A three-class analyzer is accepted by setClassifier; the class count is only checked, and
    // rejected, when evaluate runs.
    try {
        frames->evaluate(*Annotated(grey));
        FAIL() << "three classes accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ("AIQ_FramesTooHeavy::evaluate - Invalid number of Classes", e.what());
    }
    // An empty pointer is rejected at once by setClassifier, with its own message.
    AutoIObjectPtr<IAnnotatedImageAnalyzer> none;
    try {
        frames->setClassifier(none);
        FAIL() << "null analyzer accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ("AIQ_FramesTooHeavy::setClassifier - Invalid IImageClassifier", e.what());
    }
    AutoIObjectPtr<AIQ_RaceClassifier> race(AIQ_RaceClassifier::create());
    // A newly created race classifier already holds its labelled score properties; the first one
    // starts at 0.
    EXPECT_EQ(0.0, race->getProperties().getFloating("1-African American Score"));
    EXPECT_TRUE(race->getProperties().has("2-Asian Score"));
}

TEST(Dynamics, OneGreyLevelAndMaskedImages)
{
    // The extractor crops a 16 by 16 region, which matches the test images, so every pixel enters
    // the histogram.
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> e = Parse(
        "<AIQ_Dynamics high_value_threshold='235' low_value_threshold='20' min_bins_count='128' "
        "percentage_threshold='0.1' brightness_c1='0.100783' brightness_c2='0.915104' brightness_c3='0.061068'>"
        "<IT_Extractor roi='0 0 16 16'/></AIQ_Dynamics>");
    ASSERT_NE(nullptr, e.get());
    const IBag& p = e->getProperties();
    // A uniform grey image fills one histogram bin, so the range is 0 and no trimmed range exists.
    e->evaluate(*Annotated(cv::Mat(16, 16, CV_8UC1, cv::Scalar(100))));
    EXPECT_EQ(1, p.getIntegral("Bins Count"));
    // The expected average brightness is exactly 1/256 for this single-level image.
    EXPECT_EQ(0.00390625, p.getFloating("Average Brightness"));
    EXPECT_EQ(0.0, p.getFloating("Dynamic Range"));
    EXPECT_EQ(1.0, p.getFloating("Brightness Score"));  // no trimmed range: not a number, held to 1
    // Worked: (100 − 50)·0.0056 + 0.58 = 0.86 for grey level 100.
    EXPECT_NEAR((100 - 50) * 0.0056 + 0.58, p.getFloating("Brightness High Enough"), 1e-12);
    // Every grey level once (and 0 and 255 fill the rest): 256 bins, a trimmed mean near 128.
    cv::Mat ramp(16, 16, CV_8UC1);
    // Row i/16 and column i%16 put each value from 0 to 255 exactly once in the 256 pixels.
    for (int i = 0; i < 256; ++i) ramp.at<uchar>(i / 16, i % 16) = uchar(i);
    e->evaluate(*Annotated(ramp));
    EXPECT_EQ(256, p.getIntegral("Bins Count"));
    EXPECT_NEAR(0.08, p.getFloating("Dynamic Range"), 1e-12);
    EXPECT_EQ(1.0, p.getFloating("Brightness Score"));
    EXPECT_NEAR(20.0 / 255.0, p.getFloating("High Exposure"), 1e-12);  // 236..255 of the 255 non-zero
    EXPECT_NEAR(19.0 / 255.0, p.getFloating("Low Exposure"), 1e-12);   // 1..19
    // A fully masked image.
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> masked = Parse(
        "<AIQ_Dynamics high_value_threshold='235' low_value_threshold='20' min_bins_count='128' "
        "percentage_threshold='0.1'><IT_ImageMasker width='4' height='4' mask='0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0'/>"
        "</AIQ_Dynamics>");
    // The all-zero mask removes every pixel, so the results below show how the evaluator handles
    // an empty histogram.
    masked->evaluate(*Annotated(cv::Mat(4, 4, CV_8UC1, cv::Scalar(90))));
    const IBag& q = masked->getProperties();
    // With no pixels the exposure share is 0/0, which is NaN, and the dynamic range is infinite;
    // the brightness score is still held to 1 and the result fails.
    EXPECT_TRUE(std::isnan(q.getFloating("High Exposure")));
    EXPECT_EQ(0, q.getIntegral("Bins Count"));
    EXPECT_TRUE(std::isinf(q.getFloating("Dynamic Range")));
    EXPECT_EQ(1.0, q.getFloating("Brightness Score"));
    EXPECT_FALSE(masked->getResult());
}

TEST(Focus, TinyAndUniformImagesHaveNoSpectrum)
{
    AutoIObjectPtr<AIQ_Focus> f(AIQ_Focus::create());
    // A 3 by 3 image and a uniform 32 by 32 image both give a NaN focus and a failed result.
    f->evaluate(*Annotated(cv::Mat(3, 3, CV_8UC1, cv::Scalar(10))));
    EXPECT_TRUE(std::isnan(f->getProperties().getFloating("Focus")));
    EXPECT_FALSE(f->getResult());
    f->evaluate(*Annotated(cv::Mat(32, 32, CV_8UC1, cv::Scalar(77))));
    EXPECT_TRUE(std::isnan(f->getProperties().getFloating("Focus")));
    // A fine checkerboard keeps its energy high, its blurred copy low.
    cv::Mat board(64, 64, CV_8UC1);
    // Squares two pixels wide alternate between 200 and 50, which puts strong energy at high
    // frequencies.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) board.at<uchar>(y, x) = ((x / 2 + y / 2) % 2) ? 200 : 50;
    f->evaluate(*Annotated(board));
    const double sharp = f->getProperties().getFloating("Focus");
    // A Gaussian blur with sigma 3 removes most of that energy, so the focus value must drop.
    cv::GaussianBlur(board, board, cv::Size(0, 0), 3.0);
    f->evaluate(*Annotated(board));
    EXPECT_GT(sharp, f->getProperties().getFloating("Focus"));
}

TEST(Saturation, HighlightsAreBlobsLargerThanTheMinimum)
{
    // Pixels at or above 230 count as saturated. A connected blob is a highlight only when it is
    // larger than 20 pixels.
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> e = Parse(
        "<AIQ_Saturation saturation_threshold='230.0' max_saturated='150' min_dim_highlights='20' "
        "max_num_highlights='3'><IT_Extractor roi='0 0 40 40'/></AIQ_Saturation>");
    ASSERT_NE(nullptr, e.get());
    cv::Mat img(40, 40, CV_8UC1, cv::Scalar(100));
    img(cv::Rect(2, 2, 4, 5)) = 230;  // 20 pixels at exactly the threshold: saturated, not a highlight
    e->evaluate(*Annotated(img));
    EXPECT_EQ(20, e->getProperties().getIntegral("Num Saturated"));
    EXPECT_EQ(0, e->getProperties().getIntegral("Num Highlights"));
    // Row 7, column 2 touches the blob's bottom row 6, so the blob grows to 21 pixels and passes
    // the 20-pixel minimum.
    img.at<uchar>(7, 2) = 255;  // one more pixel joins the blob
    e->evaluate(*Annotated(img));
    EXPECT_EQ(21, e->getProperties().getIntegral("Num Saturated"));
    EXPECT_EQ(1, e->getProperties().getIntegral("Num Highlights"));
    // Worked: 1 − 21·0.5/150 = 0.93 and 1 − 0.5/3 ≈ 0.833; the score is the smaller one, set by
    // the single highlight.
    EXPECT_NEAR(std::min(1 - 21 * 0.5 / 150, 1 - 0.5 / 3), e->getProperties().getFloating("Saturation Score"), 1e-12);
    // A uniform image at 20 has no pixels at the threshold, so nothing is saturated and the score
    // is 1.
    e->evaluate(*Annotated(cv::Mat(40, 40, CV_8UC1, cv::Scalar(20))));
    EXPECT_EQ(0, e->getProperties().getIntegral("Num Saturated"));
    EXPECT_EQ(1.0, e->getProperties().getFloating("Saturation Score"));
}

TEST(ColourControl, MaskedFaceAndUnnaturalHues)
{
    const std::string mask(4 * 4 * 3 * 2, ' ');
    std::string zeros;
    // 48 values are one per channel for the 4 by 4, three-channel mask; every value is 0, so the
    // whole face is masked.
    for (int i = 0; i < 48; ++i) zeros += "0 ";
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> e = Parse(
        "<AIQ_ColourControl luminance_lower_limit='20' hue_lower_limit='45' hue_upper_limit='245' "
        "hue_yellow_limit='30' hue_red_limit='10' saturation_upper_limit='250' unnatural_tolerance='0.1'>"
        "<IT_ImageMasker width='4' height='4' nChannels='3' mask='" +
        zeros + "'/></AIQ_ColourControl>");
    ASSERT_NE(nullptr, e.get());
    // All pixels are masked, so the share of unnatural pixels is 0 over 0, which the evaluator
    // reports as 0.
    e->evaluate(*Annotated(cv::Mat(4, 4, CV_8UC3, cv::Scalar(200, 150, 120))));
    EXPECT_EQ(0.0, e->getProperties().getFloating("Unnatural Score"));  // 0 / 0 becomes 0
    std::string ones;
    for (int i = 0; i < 48; ++i) ones += "255 ";
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> open = Parse(
        "<AIQ_ColourControl luminance_lower_limit='20' hue_lower_limit='45' hue_upper_limit='245' "
        "hue_yellow_limit='30' hue_red_limit='10' saturation_upper_limit='250' unnatural_tolerance='0.1'>"
        "<IT_ImageMasker width='4' height='4' nChannels='3' mask='" +
        ones + "'/></AIQ_ColourControl>");
    // With the mask fully open, a uniform skin tone has no unnatural pixels and scores 1.
    open->evaluate(*Annotated(cv::Mat(4, 4, CV_8UC3, cv::Scalar(210, 160, 130))));  // skin (RGB)
    EXPECT_EQ(1.0, open->getProperties().getFloating("Unnatural Score"));
    cv::Mat green(4, 4, CV_8UC3, cv::Scalar(210, 160, 130));
    green.at<cv::Vec3b>(0, 0) = cv::Vec3b(40, 200, 40);  // 1 of 16 pixels green: share 1/16
    open->evaluate(*Annotated(green));
    // Worked: one pixel in 16 is green, so the score is 1 − 5·(1/16) = 0.6875.
    EXPECT_NEAR(1.0 - (1.0 / 16) * 5, open->getProperties().getFloating("Unnatural Score"), 1e-12);
    try {
        // A single-channel image is refused by this evaluator with a format error.
        open->evaluate(*Annotated(cv::Mat(4, 4, CV_8UC1, cv::Scalar(9))));
        FAIL();
    } catch (const std::exception& ex) {
        EXPECT_STREQ("AIQ_ColourControl - Invalid image format", ex.what());
    }
}

TEST(IlluminationAsymmetry, PairsDistancesAndNormalisation)
{
    auto make = [](const char* attributes) {
        return Parse(std::string("<AIQ_IlluminationAsymmetry ") + attributes + "/>");
    };
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> e =
        make("block_size='16' symmetry_flag='0' dist_type='0' norm_min='0' norm_max='0' norm_flag='0'");
    // The image is 32 pixels wide, so each half is 16 pixels, which is not wider than the 16-pixel
    // block; no block pair fits and the result is -1.
    e->evaluate(*Annotated(cv::Mat(160, 32, CV_8UC1, cv::Scalar(9))));  // half not wider than a block
    EXPECT_EQ(-1.0, e->getProperties().getFloating("Illumination Asymmetry"));
    cv::Mat lit(160, 128, CV_8UC1);
    cv::randu(lit, 60, 200);
    cv::Mat mirrored;
    lit(cv::Rect(0, 0, 64, 160)).copyTo(mirrored);
    // The right half becomes an exact copy of the left half, so the two halves match and the
    // asymmetry is near 0.
    mirrored.copyTo(lit(cv::Rect(64, 0, 64, 160)));
    e->evaluate(*Annotated(lit));
    EXPECT_NEAR(0.0, e->getProperties().getFloating("Illumination Asymmetry"), 1e-6);
    // Scaling the right half to 40% brightness makes the halves differ strongly, so the value
    // rises above 0.8.
    lit(cv::Rect(64, 0, 64, 160)) *= 0.4;  // one side in shadow
    e->evaluate(*Annotated(lit));
    EXPECT_GT(e->getProperties().getFloating("Illumination Asymmetry"), 0.8);
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> none =
        make("block_size='16' symmetry_flag='0' dist_type='3' norm_min='0' norm_max='0' norm_flag='0'");
    none->evaluate(*Annotated(lit));
    EXPECT_EQ(0.0, none->getProperties().getFloating("Illumination Asymmetry"));
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> equal =
        make("block_size='16' symmetry_flag='0' dist_type='0' norm_min='0.5' norm_max='0.5' norm_flag='1'");
    equal->evaluate(*Annotated(lit));
    EXPECT_EQ(-1.0, equal->getProperties().getFloating("Illumination Asymmetry"));
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> zero =
        make("block_size='0' symmetry_flag='0' dist_type='0' norm_min='0' norm_max='0' norm_flag='0'");
    zero->evaluate(*Annotated(lit));  // a block size of 0 fits no pair (and ends)
    EXPECT_EQ(-1.0, zero->getProperties().getFloating("Illumination Asymmetry"));
}

TEST(EyeMeasures, UnknownLayoutsAndToleranceDefaults)
{
    // Fifty landmarks is a layout the gaze evaluator does not handle, so it reports -1 rather than
    // failing.
    std::vector<Point2D> fifty(50, Point2D{10.0, 10.0});
    AutoIObjectPtr<AIQ_Gaze> gaze(AIQ_Gaze::create());
    gaze->evaluate(*Annotated(cv::Mat(40, 40, CV_8UC1, cv::Scalar(5)), &fifty));
    EXPECT_EQ(-1.0, gaze->getProperties().getFloating("Gaze Score"));
    EXPECT_EQ(4.0, gaze->getThresholds().getFloating("Gaze Score"));
    try {
        // Without any annotation, evaluate throws instead of returning a score.
        gaze->evaluate(*Annotated(cv::Mat(40, 40, CV_8UC1, cv::Scalar(5))));
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ("AIQ_Gaze::evaluate - null annotation attached to the image", e.what());
    }
    AutoIObjectPtr<AIQ_RedEye> red(AIQ_RedEye::create());
    EXPECT_EQ(10.0, red->getThresholds().getFloating("RedEye Score"));
    // The parsed element has no attributes, yet its threshold is 4, unlike the 10 given by create.
    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parsed = Parse("<AIQ_RedEye/>");
    EXPECT_EQ(4.0, parsed->getThresholds().getFloating("RedEye Score"));
    // A red pupil counts; the index getters report the 77-point layout after an evaluation.
    std::vector<Point2D> face(77, Point2D{64.0, 80.0});
    // Six contour points per eye: indices 45 to 50 hold one eye and 51 to 56 the same shape 70
    // pixels to the right.
    const double xs[6] = {14, 20, 27, 34, 27, 20}, ys[6] = {46, 43, 42, 46, 50, 50};
    for (int i = 0; i < 6; ++i) {
        face[size_t(45 + i)] = Point2D{xs[i], ys[i]};
        face[size_t(51 + i)] = Point2D{xs[i] + 70, ys[i]};
    }
    // Indices 2 and 3 hold the two eye centres, at the middle of each contour.
    face[2] = Point2D{94, 46};
    face[3] = Point2D{24, 46};
    cv::Mat rgb(160, 128, CV_8UC3, cv::Scalar(190, 150, 130));
    // Set to 5 before evaluating; after evaluate the getter reports 51, the value for the 77-point
    // layout.
    red->setLeftEyeFirstIndex(5);
    red->evaluate(*Annotated(rgb, &face));
    EXPECT_EQ(51u, red->getLeftEyeFirstIndex());
    EXPECT_EQ(1.0, red->getProperties().getFloating("RedEye Score"));
    // The disc is filled, of radius 3, at one eye centre. Its channel order is read as RGB, since
    // the image bytes are copied unchanged.
    cv::circle(rgb, cv::Point(24, 46), 3, cv::Scalar(200, 20, 20), -1);  // RGB red
    red->evaluate(*Annotated(rgb, &face));
    EXPECT_LT(red->getProperties().getFloating("RedEye Score"), 0.5);
}

TEST(LowerFaceCover, ColourDistances)
{
    cv::Mat img(20, 20, CV_8UC3, cv::Scalar(0, 0, 0));
    img(cv::Rect(10, 0, 10, 20)) = cv::Scalar(255, 255, 255);
    // The left half is black and the right half white, so a black reference against a white patch
    // gives the distance checked in bin 0.
    const std::vector<double> d = getMinColorDistances(img, cv::Rect(0, 0, 10, 12), cv::Rect(10, 0, 4, 4));
    ASSERT_EQ(10u, d.size());
    EXPECT_NEAR(std::sqrt(584970.0), d[0], 1e-9);
    // A reference of 5 rows fills bins 1 to 5 only.
    const std::vector<double> five = getMinColorDistances(img, cv::Rect(0, 0, 10, 5), cv::Rect(0, 10, 4, 4));
    // A five-row reference fills bins 1 to 5 with 0 (black against black); every bin that gets no
    // rows holds -1.
    EXPECT_EQ(-1.0, five[0]);
    for (int b = 1; b <= 5; ++b) EXPECT_EQ(0.0, five[size_t(b)]);
    for (int b = 6; b <= 9; ++b) EXPECT_EQ(-1.0, five[size_t(b)]);
    // A grey picture cannot be judged.
    AutoIObjectPtr<AIQ_MaskLowerFaceCover> e(AIQ_MaskLowerFaceCover::create());
    // Only indices 2 and 3 are used here, as eye positions; a grey image gives -1 and a passing
    // result.
    std::vector<Point2D> eyes = {{0, 0}, {0, 0}, {98.46, 46}, {27.54, 46}};
    e->evaluate(*Annotated(cv::Mat(160, 128, CV_8UC1, cv::Scalar(100)), &eyes));
    EXPECT_EQ(-1.0, e->getProperties().getFloating("Mask Lower Face Covering"));
    EXPECT_TRUE(e->getResult());
}

TEST(MaskCropping, SmoothnessAndFrames)
{
    // A 28-row profile that is one sharp step, a ramp and a smooth S-curve, in 10 strips each.
    auto profileImage = [](std::function<double(int)> f) {
        // Rows 0 to 27 take the profile value; the rows below repeat the value of row 27.
        cv::Mat m(60, 60, CV_8UC1);
        for (int y = 0; y < 60; ++y) m.row(y) = cv::Scalar(y < 28 ? f(y) : f(27));
        return m;
    };
    auto smooth = [&](std::function<double(int)> f) {
        // The smoothness is measured between points (2, 0) and (38, 0) with parameters 4 and 28. A
        // sharp step gives a high value and a smooth curve a low one.
        return MaskCroppingDetection::SmoothDetection(*Annotated(profileImage(f)), {2, 0}, {38, 0}, 4.0, 28.0);
    };
    EXPECT_NEAR(1.0, smooth([](int k) { return k < 14 ? 50.0 : 200.0; }), 0.0);  // 1.03, held to 1
    EXPECT_NEAR(0.072, smooth([](int k) { return 50.0 + k * 150.0 / 27.0; }), 0.01);
    EXPECT_LT(smooth([](int k) { return 50.0 * std::tanh((k - 14) / 4.0) + 100.0; }), 0.05);
    // Frames: none in an empty line image; a frame drawn 4 pixels wide on all four sides scores 1.
    const cv::Mat empty(100, 100, CV_8UC1, cv::Scalar(0));
    // Even an empty image yields four boundary rectangles; their strength is 0, as it is for an
    // empty list.
    const std::vector<Rect<int>> none =
        MaskCroppingDetection::GetBoundaryLocations(*Annotated(empty), {50, 50}, {50, 90}, {10, 50}, {90, 50}, 30, 10);
    EXPECT_EQ(4u, none.size());
    EXPECT_EQ(0.0, MaskCroppingDetection::GetBoundaryStrongness(*Annotated(empty), none));
    EXPECT_EQ(0.0, MaskCroppingDetection::GetBoundaryStrongness(*Annotated(empty), {}));
    cv::Mat frame = empty.clone();
    // A white 44 by 44 square with a black 36 by 36 square inside leaves a white frame 4 pixels
    // wide from 30 to 73.
    cv::rectangle(frame, cv::Rect(30, 30, 44, 44), cv::Scalar(255), -1);
    cv::rectangle(frame, cv::Rect(34, 34, 36, 36), cv::Scalar(0), -1);
    Rect<int> top;
    top.x = 30;
    top.y = 30;
    top.width = 44;
    top.height = 4;
    Rect<int> side = top;
    side.width = 4;
    side.height = 44;
    Rect<int> right = side;
    right.x = 70;
    Rect<int> bottom = top;
    bottom.y = 70;
    // The four rectangles lie exactly on the frame's top, right, bottom and left strips, so the
    // strength is 1.
    EXPECT_NEAR(1.0, MaskCroppingDetection::GetBoundaryStrongness(*Annotated(frame), {top, right, bottom, side}),
                1e-12);
    // Searching from (30, 40) towards (30, 0) along column 30 stops at (30, 30), the frame's outer
    // top edge.
    const Point2D found =
        MaskCroppingDetection::SearchBoundaryLocation(*Annotated(frame), {30, 40}, {30, 0}, 35.5, 4.0, true);
    EXPECT_EQ(30.0, found.x);
    EXPECT_EQ(30.0, found.y);
    const Point2D swapped =
        MaskCroppingDetection::SearchBoundaryLocation(*Annotated(frame), {30, 0}, {30, 40}, 35.5, 4.0, true);
    // Swapping the start and end points gives the same row, so the search does not depend on
    // direction here.
    EXPECT_EQ(found.y, swapped.y);
}
