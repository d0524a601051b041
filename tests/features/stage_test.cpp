/*
 * Tests the image stages of the feature pipeline: the landmark normaliser and extractor, the
 * masker, the histogram and gradient-histogram analyzers, the parallel and sequence combinators,
 * and the XML factories parseIT, parseIA, parseAIA and parseAIT. The central fixture is a
 * validator chain written as XML. It normalises a face by two landmarks, masks it and turns it
 * into a local-binary-pattern code image. It then takes 59-bin histograms over 52 cells and
 * projects them on a random subspace model before a confidence stage. Helpers convert between
 * cv::Mat and the pipeline's Image so that results can be checked against OpenCV.
 */
#include "core/Array.h"
#include "features/XML_IA_Parser.h"
#include "features/ModuleHandles.h"
#include "features_test_util.h"
#include "image/ImageGetData.h"
#include "image/LBP.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

namespace {
// An 8-bit one-channel Image holding a copy of `m`.
AutoIObjectPtr<Image> toImage(const cv::Mat& m)
{
    AutoIObjectPtr<Image> image(Image::create());
    image->create_from_Mat(m);
    return image;
}

cv::Mat toMat(const Image& image)
{
    // The header wraps the Image's pixel rows with its stride and channel count without copying;
    // const_cast is needed only because cv::Mat takes a non-const pointer.
    cv::Mat view(int(image.getHeight()), int(image.getWidth()), CV_8UC(int(image.getChannelCount())),
                 const_cast<unsigned char*>(ImageGetData::getData8U(image.getFormat(), image.getIplImage())),
                 image.getStride());
    // clone gives the Mat its own pixels. This matters because callers pass temporaries, such as
    // the result of applyTransform, that are released at the end of the statement.
    return view.clone();
}

cv::Mat grey(const char* name)
{
    // Loads the picture as one 8-bit channel; a missing file is reported, but the empty Mat is
    // still returned.
    cv::Mat m = cv::imread(std::string("/usr/lib/python3/dist-packages/skimage/data/") + name, cv::IMREAD_GRAYSCALE);
    EXPECT_FALSE(m.empty()) << name;
    return m;
}

std::string joinTable(const unsigned char* table, int n)
{
    std::ostringstream out;
    // Writes each entry as a decimal number, separated by single spaces, which is the text form
    // the XML attributes and elements below use for tables.
    for (int i = 0; i < n; ++i) out << (i ? " " : "") << int(table[i]);
    return out.str();
}

// The 52 cells of the validator: on the 8 x 8 grid of 8 x 10 cells, all columns in
// rows 0 to 2, columns 1 to 6 in rows 3 to 6, columns 2 to 5 in row 7.
std::vector<cv::Rect> validatorCells()
{
    std::vector<cv::Rect> cells;
    for (int row = 0; row < 8; ++row) {
        // This gives 24 + 24 + 4 cells; with 59 bins each, that is the 3068 values used by the
        // model header and the analyzer's result size.
        int first = row < 3 ? 0 : row < 7 ? 1 : 2;
        int last = row < 3 ? 7 : row < 7 ? 6 : 5;
        for (int col = first; col <= last; ++col) cells.emplace_back(col * 8, row * 10, 8, 10);
    }
    return cells;
}

// An elliptical 64 x 80 face mask (255 inside, 0 outside).
cv::Mat faceMask()
{
    cv::Mat mask(80, 64, CV_8U, cv::Scalar(0));
    // Centre (32, 40) with half-axes 30 and 39 keeps the filled ellipse inside the 64 x 80 frame.
    cv::ellipse(mask, cv::Point(32, 40), cv::Size(30, 39), 0, 0, 360, cv::Scalar(255), cv::FILLED);
    return mask;
}

std::string validatorXml(const std::string& subspaceFile)
{
    cv::Mat mask = faceMask();
    std::ostringstream cells;
    // Each cell becomes one IA_Histogram of bins 0 to 58 in 32F, in validatorCells order. The
    // histogram test relies on this order when it steps through the output 59 values at a time.
    for (const cv::Rect& c : validatorCells())
        cells << "<IA_Histogram output_format='FORMAT_32F' bin_interval='0 58' roi='" << c.x << " " << c.y << " "
              << c.width << " " << c.height << "'/>";
    // The mask is written as 64 x 80 = 5120 numbers and the scrambler table as 256 numbers. The
    // inner IA_Sequence yields 3068 histogram values, which the projector reduces to the 2 values
    // the confidence stage takes as 32F input.
    return "<AIA_Sequence>"
           "<AIT_SimilarityNormalizer result_size='64 80' fixed_point1='49.230785369873047 23.00000'"
           " fixed_point2='13.76921558380127 23.000000' index1='2' index2='3' anti_alias_type='none'/>"
           "<AIA_AnnotationRemover><IA_Sequence><IA_Sequence><IT_Sequence>"
           "<IT_ImageMasker width='64' height='80' mask='" +
           joinTable(mask.data, 64 * 80) +
           "'/>"
           "<IT_LocalBinaryPattern result_size='64 80' kind='83_OCTAGON'/>"
           "<IT_Scrambler result_size='64 80'>" +
           joinTable(ImageTemplates::LBPTable, 256) +
           "</IT_Scrambler>"
           "</IT_Sequence><IA_Parallel input_size='64 80'>" +
           cells.str() +
           "</IA_Parallel></IA_Sequence>"
           "<DT_Sequence><DT_SubSpaceProjectorFast><SubSpaceFast_File subspacefile='" +
           subspaceFile +
           "'/>"
           "</DT_SubSpaceProjectorFast><DT_ACosClassConfidence input_format='FORMAT_32F' input_size='2'/>"
           "</DT_Sequence></IA_Sequence></AIA_AnnotationRemover></AIA_Sequence>";
}

// A random float32 model of 3068 values and 2 pairs.
std::string writeValidatorModel()
{
    // The file is rewritten on every call; with the fixed seed each call writes the same bytes, so
    // tests calling this in any order see one model.
    std::string path = std::string(LUMIVEX_BINARY_DIR) + "/features_validator_model.bin";
    std::ofstream out(path, std::ios::binary);
    // The header holds vector length 3068 and pair count 2, as 32-bit values in the machine's byte
    // order.
    uint32_t header[2] = {3068, 2};
    out.write(reinterpret_cast<const char*>(header), 8);
    std::mt19937 rng(11);
    std::normal_distribution<float> v;
    // 2 eigenvalues followed by 2 eigenvectors of 3068 floats each, 6138 values in all.
    for (int i = 0; i < 2 + 2 * 3068; ++i) {
        float f = v(rng);
        out.write(reinterpret_cast<const char*>(&f), 4);
    }
    return path;
}
}  // namespace

TEST(StageTest, CellHistogramsEqualOpenCVOnTheCodeImage)
{
    cv::Mat face;
    // Crops a 128 x 160 region of the photo and halves it to the validator's 64 x 80 input size.
    cv::resize(grey("astronaut.png")(cv::Rect(160, 40, 128, 160)), face, cv::Size(64, 80));
    // The iterator starts on the root AIA_Sequence and is walked down by hand, so only the inner
    // stages are built.
    ParsedXml xml(validatorXml(writeValidatorModel()));
    ASSERT_TRUE(xml.it->enter());  // the normaliser
    ASSERT_TRUE(xml.it->next());   // AIA_AnnotationRemover
    ASSERT_TRUE(xml.it->enter());  // outer IA_Sequence
    ASSERT_TRUE(xml.it->enter());  // inner IA_Sequence: code image and cell histograms
    AutoIObjectPtr<IImageAnalyzer> cellsAnalyzer = parseIA(*xml.it, P_USING_FS_CONFIG);
    // Entering again works because parseIA left the iterator on the inner IA_Sequence, whose first
    // child is the IT_Sequence.
    ASSERT_TRUE(xml.it->enter());  // the IT_Sequence alone gives the code image
    AutoIObjectPtr<IImageTransformer> codes = parseIT(*xml.it, P_USING_FS_CONFIG);
    ASSERT_TRUE(cellsAnalyzer && codes);
    EXPECT_EQ(cellsAnalyzer->getResultSize(), 3068u);

    AutoIObjectPtr<Image> source = toImage(face);
    AutoIObjectPtr<Data> histograms = cellsAnalyzer->applyTransform(*source);
    ASSERT_TRUE(histograms);
    ASSERT_EQ(histograms->getSize(), 3068u);
    std::vector<float> ours = values<float>(*histograms);

    // The code image comes from the same masker, pattern and scrambler stages, so OpenCV's
    // histogram of each cell is an independent check of the cell analyzers.
    cv::Mat codeImage = toMat(*codes->applyTransform(*source));
    int offset = 0;
    for (const cv::Rect& cell : validatorCells()) {
        cv::Mat roi = codeImage(cell), hist;
        int channels[] = {0}, size[] = {59};
        // The upper bound 59 is exclusive, so the 59 bins cover codes 0 to 58, like bin_interval
        // '0 58'; codes above 58 are counted by neither side.
        float range[] = {0, 59};
        const float* ranges[] = {range};
        cv::calcHist(&roi, 1, channels, cv::Mat(), hist, 1, size, ranges);
        // Each count is divided by 80, the 8 x 10 pixels of a cell, so the analyzer's
        // normalisation is by cell area.
        for (int b = 0; b < 59; ++b)
            ASSERT_FLOAT_EQ(ours[offset + b], hist.at<float>(b) / 80.0f) << "cell " << offset / 59 << " bin " << b;
        // The parallel analyzer concatenates the cell histograms in the order its children appear
        // in the XML.
        offset += 59;
    }
}

TEST(StageTest, ValidatorChainBuildsAndNormalisesOnTheEyes)
{
    ParsedXml xml(validatorXml(writeValidatorModel()));
    // Parsing from the root builds the whole chain, and the iterator stays on the root element
    // afterwards.
    AutoIObjectPtr<IAnnotatedImageAnalyzer> validator = parseAIA(*xml.it, P_USING_FS_CONFIG);
    ASSERT_TRUE(validator);
    EXPECT_STREQ(xml.it->getName(), "AIA_Sequence");
    // 2 matches the model's pair count and the confidence stage's input size.
    EXPECT_EQ(validator->getResultSize(), 2u);
    EXPECT_EQ(validator->getOutputFormat(), Data::FORMAT_64F);  // the confidence's default output

    // Landmarks 2 and 3 are the subject's left and right eye of the astronaut.
    AutoIObjectPtr<AnnotatedImage> photo(AnnotatedImage::create());
    photo->create_from_Mat(grey("astronaut.png"));
    AutoIObjectPtr<Array<Point2D>> points(Array<Point2D>::create());
    // Only points 2 and 3 drive the normaliser, through index1 and index2; points 0 and 1 are
    // there so that those indices exist.
    for (Point2D p : {Point2D{180, 100}, Point2D{250, 100}, Point2D{257.3, 128.6}, Point2D{196.1, 131.2}})
        points->add(p);
    photo->setAnnotation(AutoIObjectPtr<ICloneable>(points));

    // The model is random, so only the range of each confidence is checked, not its value.
    AutoIObjectPtr<Data> confidences = validator->applyTransform(*photo);
    ASSERT_TRUE(confidences);
    for (double c : values<double>(*confidences)) EXPECT_TRUE(c >= 0.0 && c <= 1.0);

    // The reference casts throw std::bad_cast if the parsed chain is not built from these classes,
    // which fails the test with an exception.
    const AIA_Sequence& sequence = dynamic_cast<const AIA_Sequence&>(*validator);
    const auto& normaliser = dynamic_cast<const AIT_SimilarityNormalizer&>(sequence.getAnnotatedImageTransformer());
    AutoIObjectPtr<AnnotatedImage> crop = normaliser.applyTransform(*photo);
    EXPECT_EQ(crop->getWidth(), 64u);
    EXPECT_EQ(crop->getHeight(), 80u);
    const auto& moved = dynamic_cast<const Array<Point2D>&>(*crop->getAnnotation());
    // Landmarks 2 and 3 land on fixed_point1 and fixed_point2 from the XML, so the similarity maps
    // the two chosen points onto the two targets.
    EXPECT_NEAR(moved[2].x, 49.230785369873047, 1e-9);
    EXPECT_NEAR(moved[2].y, 23.0, 1e-9);
    EXPECT_NEAR(moved[3].x, 13.76921558380127, 1e-9);
    EXPECT_NEAR(moved[3].y, 23.0, 1e-9);
}

TEST(StageTest, NormaliserShiftAndScale)
{
    AutoIObjectPtr<AIT_SimilarityNormalizer> n(AIT_SimilarityNormalizer::create());
    const Point2D F1{49.230785369873047, 23.0}, F2{13.76921558380127, 23.0};
    n->setResultSize(64, 80);
    n->setFixedPoint1(F1);
    n->setFixedPoint2(F2);
    n->setPointIndex1(2);
    n->setPointIndex2(3);
    n->setAntiAliasType(ANTI_ALIASING_NONE);

    // Random pixels make any misplaced or resampled pixel show up in the comparison.
    cv::Mat pattern(300, 300, CV_8U);
    cv::randu(pattern, 0, 256);
    AutoIObjectPtr<AnnotatedImage> image(AnnotatedImage::create());
    image->create_from_Mat(pattern);
    AutoIObjectPtr<Array<Point2D>> points(Array<Point2D>::create());
    points->add(Point2D{10, 10});
    points->add(Point2D{20, 20});
    // Landmarks 2 and 3 are the fixed points moved by (100, 100), so the similarity has scale 1
    // and no rotation.
    points->add(Point2D{F1.x + 100, F1.y + 100});
    points->add(Point2D{F2.x + 100, F2.y + 100});
    image->setAnnotation(AutoIObjectPtr<ICloneable>(points));
    // A pure shift by (100, 100): the result is the 64 x 80 window at (100, 100).
    AutoIObjectPtr<AnnotatedImage> crop = n->applyTransform(*image);
    // A NORM_INF of 0 means every pixel equals the window's; this holds because anti-aliasing is
    // off and the shift is a whole number of pixels.
    cv::Mat expected = pattern(cv::Rect(100, 100, 64, 80));
    EXPECT_EQ(cv::norm(toMat(*crop), expected, cv::NORM_INF), 0.0);

    // Four landmarks but index 2 equal to the count is refused.
    n->setPointIndex2(4);
    // With 4 landmarks the valid indices are 0 to 3, and index 4 fails when the transform is
    // applied, not when it is set.
    EXPECT_EQ(errorOf([&] { n->applyTransform(*image); }),
              "AIT_SimilarityNormalizer::applyTransform - invalid annotation attached to the image");
    AutoIObjectPtr<AnnotatedImage> bare(AnnotatedImage::create());
    bare->create_from_Mat(pattern);
    // An image with no annotation at all gets its own message.
    EXPECT_EQ(errorOf([&] { n->applyTransform(*bare); }),
              "AIT_SimilarityNormalizer::applyTransform - null annotation attached to the image");
}

TEST(StageTest, ExtractorWindowAroundAnchor)
{
    AutoIObjectPtr<AIT_Extractor> e(AIT_Extractor::create());
    e->setResultSize(96, 64);
    // The window is placed at anchor plus offset: (100.5, 80.49) + (-48, -32) = (52.5, 48.49),
    // which the corner check below expects as (53, 48), each coordinate rounded to the nearest
    // integer.
    e->setOffset(-48, -32);
    e->setAnchorPointIndex(0);
    cv::Mat pattern(120, 110, CV_8U);
    // Values from 1 to 255 mean no source pixel is 0, so a 0 in the window can only come from
    // outside the source.
    cv::randu(pattern, 1, 256);
    AutoIObjectPtr<AnnotatedImage> image(AnnotatedImage::create());
    image->create_from_Mat(pattern);
    AutoIObjectPtr<Array<Point2D>> points(Array<Point2D>::create());
    points->add(Point2D{100.5, 80.49});
    image->setAnnotation(AutoIObjectPtr<ICloneable>(points));
    AutoIObjectPtr<AnnotatedImage> window = e->applyTransform(*image);
    const auto& moved = dynamic_cast<const Array<Point2D>&>(*window->getAnnotation());
    // The annotation moves by the rounded origin: 100.5 - 53 = 47.5 and 80.49 - 48 = 32.49.
    EXPECT_DOUBLE_EQ(moved[0].x, 47.5);
    EXPECT_DOUBLE_EQ(moved[0].y, 32.49);
    cv::Mat w = toMat(*window);
    // Corner (53, 48): pixels past the source's right edge (x >= 110) are 0.
    EXPECT_EQ(w.at<unsigned char>(0, 0), pattern.at<unsigned char>(48, 53));
    // Column 60 of the window is source column 53 + 60 = 113.
    EXPECT_EQ(w.at<unsigned char>(10, 60), 0);
}

TEST(StageTest, MaskerScalesAndChecksSizes)
{
    AutoIObjectPtr<IT_ImageMasker> masker(IT_ImageMasker::create());
    cv::Mat mask(80, 64, CV_8U, cv::Scalar(255));
    mask.row(0).setTo(0);
    mask.at<unsigned char>(5, 5) = 128;
    masker->setMask(*toImage(mask));
    // The test expects 64, the zero pixels of row 0; the pixel set to 128 is not counted.
    EXPECT_EQ(masker->maskedPixels(), 64u);
    cv::Mat source(80, 64, CV_8U, cv::Scalar(200));
    cv::Mat out = toMat(*masker->applyTransform(*toImage(source)));
    EXPECT_EQ(out.at<unsigned char>(0, 3), 0);
    // A partial mask scales the pixel, so 200 x 128 / 255 ≈ 100.4 is expected as 100, while a mask
    // value of 255 leaves 200 unchanged.
    EXPECT_EQ(out.at<unsigned char>(5, 5), 100);
    EXPECT_EQ(out.at<unsigned char>(40, 30), 200);
    // Twice the mask's size is scaled down first; other sizes are refused.
    AutoIObjectPtr<Image> twice = masker->applyTransform(*toImage(cv::Mat(160, 128, CV_8U, cv::Scalar(7))));
    EXPECT_EQ(twice->getWidth(), 64u);
    // Neither one column too many nor half the size is accepted.
    for (cv::Size size : {cv::Size(65, 80), cv::Size(32, 40)})
        EXPECT_EQ(errorOf([&] { masker->applyTransform(*toImage(cv::Mat(size, CV_8U, cv::Scalar(1)))); }),
                  "IT_ImageMasker::applyTransform - input and mask must have the same size");
}

TEST(StageTest, HistogramCountsAndNormalisation)
{
    cv::Mat image(80, 64, CV_8U, cv::Scalar(3));
    image.at<unsigned char>(2, 9) = 200;
    AutoIObjectPtr<IA_Histogram> h(IA_Histogram::create());
    // Bins 0 to 58 give 59 values. The ROI (8, 0, 8, 10) covers columns 8 to 15 and rows 0 to 9,
    // so it holds the pixel of 200 at column 9, row 2.
    h->setBinInterval(0, 58);
    h->setROI(8, 0, 8, 10);
    h->setOutputFormat(Data::FORMAT_32F);
    std::vector<float> r = values<float>(*h->applyTransform(*toImage(image)));
    float sum = 0;
    for (float v : r) sum += v;
    // 79 pixels of value 3 fall in bin 3 and the 200 lies outside the interval, yet the sum is
    // divided by all 80 ROI pixels, giving 79 / 80 rather than 1.
    EXPECT_FLOAT_EQ(sum, 79.0f / 80.0f);
    h->setNormalizationFlag(false);
    EXPECT_EQ(values<float>(*h->applyTransform(*toImage(image)))[3], 79.0f);
    h->setOutputFormat(Data::FORMAT_8U);
    h->setROI(0, 0, 30, 10);
    // A 30 x 10 ROI of value 3 puts 300 counts into bin 3, and in 8U the test expects 44, which is
    // 300 - 256. Normalisation is still off from above.
    EXPECT_EQ(values<unsigned char>(*h->applyTransform(*toImage(cv::Mat(80, 64, CV_8U, cv::Scalar(3)))))[3], 44);
    EXPECT_EQ(errorOf([&] { h->setBinInterval(10, 9); }),
              "IA_Histogram::setBinInterval - Upper bin must be greater or equal to lower bin");
    // Equal bounds are allowed and give a single bin.
    h->setBinInterval(0, 0);
    EXPECT_EQ(h->getResultSize(), 1u);
}

TEST(StageTest, GradientHistogramRampAndLimits)
{
    cv::Mat ramp(64, 96, CV_8U);
    // Each column holds its own x, so the horizontal gradient is the same everywhere and the
    // vertical one is 0.
    for (int x = 0; x < 96; ++x) ramp.col(x).setTo(x);
    AutoIObjectPtr<IA_GradientHistogram> g(IA_GradientHistogram::create());
    g->setResultSize(8);
    g->setGradientType(simple);
    g->setSumMagnitude(false);
    // With one gradient direction throughout the ROI, the test expects bin 0 to hold 1.0 and every
    // other bin 0.
    g->setBinOffset(-0.5);
    g->setROI(3, 2, 15, 15);
    std::vector<double> r = values<double>(*g->applyTransform(*toImage(ramp)));
    EXPECT_EQ(r[0], 1.0);
    for (int b = 1; b < 8; ++b) EXPECT_EQ(r[b], 0.0);
    // A flat image has no gradient, and every bin is expected to be 0.
    std::vector<double> flat = values<double>(*g->applyTransform(*toImage(cv::Mat(64, 96, CV_8U, cv::Scalar(9)))));
    for (double v : flat) EXPECT_EQ(v, 0.0);
    g->setROI(0, 0, 15, 15);
    // An ROI starting at (0, 0) is refused, while (3, 2) with the same size was accepted above.
    EXPECT_EQ(errorOf([&] { g->applyTransform(*toImage(ramp)); }), "GradientHistogram - Invalid ROI provided");
}

TEST(StageTest, ParallelAndSequenceContracts)
{
    AutoIObjectPtr<IA_Parallel> p(IA_Parallel::create());
    // An empty parallel analyzer has no output format and returns Data that is not valid, rather
    // than null or an exception.
    EXPECT_EQ(p->getOutputFormat(), Data::FORMAT_INVALID);
    EXPECT_FALSE(p->applyTransform(*toImage(cv::Mat(8, 8, CV_8U, cv::Scalar(0))))->isValid());
    AutoIObjectPtr<IA_Histogram> h(IA_Histogram::create());
    h->setOutputFormat(Data::FORMAT_32F);
    h->setROI(0, 0, 4, 4);
    p->addImageAnalyzer(AutoIObjectPtr<IImageAnalyzer>(h));
    AutoIObjectPtr<IA_Histogram> other(IA_Histogram::create());
    other->setROI(0, 0, 4, 4);
    // The second histogram keeps its default output format, which differs from the first's 32F, so
    // it is refused; analyzers added to one parallel set must share a format.
    EXPECT_EQ(errorOf([&] { p->addImageAnalyzer(AutoIObjectPtr<IImageAnalyzer>(other)); }),
              "IA_Parallel::addImageAnalyzer - analyzer output format mismatch");

    AutoIObjectPtr<IT_Sequence> empty(IT_Sequence::create());
    // An empty IT_Sequence returns null instead of the input image, and an IA_Sequence built on
    // one also returns null.
    EXPECT_FALSE(empty->applyTransform(*toImage(cv::Mat(8, 8, CV_8U, cv::Scalar(0)))));
    AutoIObjectPtr<IA_Sequence> s(IA_Sequence::create());
    s->setImageTransformer(AutoIObjectPtr<IImageTransformer>(IT_Sequence::create()));
    s->setImageAnalyzer(AutoIObjectPtr<IImageAnalyzer>(p->clone()));
    EXPECT_FALSE(s->applyTransform(*toImage(cv::Mat(8, 8, CV_8U, cv::Scalar(0)))));
}

TEST(StageTest, FactoryRules)
{
    // Parses the text and returns the message parseIT throws, or an empty string.
    auto it = [](const std::string& text) {
        ParsedXml xml(text);
        return errorOf([&] { parseIT(*xml.it, nullptr); });
    };
    {
        ParsedXml xml("<it_flip orientation='vertical'/>");
        // At the top level an unknown name yields null, while inside IT_Sequence a misspelled
        // child is an error.
        EXPECT_FALSE(parseIT(*xml.it, nullptr));
    }
    EXPECT_EQ(it("<IT_Sequence><IT_flip orientation='vertical'/></IT_Sequence>"),
              "parseIT_Sequence - Expected ImageTransformer in XML");
    EXPECT_EQ(it("<IT_Sequence/>"), "parseIT_Sequence - IT_Sequence must have childs");
    std::string table255, table257;
    // table255 holds 0 to 254, one entry short; table257 adds two more.
    for (int i = 0; i < 255; ++i) table255 += std::to_string(i) + " ";
    table257 = table255 + "255 256";
    EXPECT_EQ(it("<IT_Scrambler>" + table255 + "</IT_Scrambler>"),
              "parseIT_Scrambler - Not enough elements specified (expected: 256)");
    EXPECT_EQ(it("<IT_Scrambler>" + table257 + "</IT_Scrambler>"), "parseIT_Scrambler - Too many elements specified");
    {
        ParsedXml xml("<IT_Gradient scale_1='2'/>");
        AutoIObjectPtr<IImageTransformer> t = parseIT(*xml.it, nullptr);
        auto& g = dynamic_cast<IT_Gradient&>(*t);
        // Giving only scale_1 turns scales on and leaves scale 0 at its default of 1.0, while
        // offsets stay off.
        EXPECT_TRUE(g.getHasScales());
        EXPECT_EQ(g.getScale0(), 1.0);
        EXPECT_FALSE(g.getHasOffsets());
    }
    {
        ParsedXml xml("<IT_Padding all='24' left='3'/>");
        AutoIObjectPtr<IImageTransformer> t = parseIT(*xml.it, nullptr);
        // all wins over left, so the left padding is 24, not 3; 24 on each side makes 128 + 48 =
        // 176 by 160 + 48 = 208.
        EXPECT_EQ(dynamic_cast<IT_Padding&>(*t).getLeftPadding(), 24u);
        AutoIObjectPtr<Image> padded = t->applyTransform(*toImage(cv::Mat(160, 128, CV_8U, cv::Scalar(9))));
        EXPECT_EQ(padded->getWidth(), 176u);
        EXPECT_EQ(padded->getHeight(), 208u);
    }
    {
        ParsedXml xml("<IT_LocalBinaryPattern kind='841'/>");
        // A numeric kind is accepted and maps to enumerator 7, while a name must match a known
        // kind exactly.
        EXPECT_EQ(dynamic_cast<IT_LocalBinaryPattern&>(*parseIT(*xml.it, nullptr)).getKind(), LBPOperator(7));
    }
    EXPECT_EQ(it("<IT_LocalBinaryPattern kind='85_DIAMOND'/>"), "parseEnumeration - Unexpected attribute value");

    auto ia = [](const std::string& text) {
        ParsedXml xml(text);
        return errorOf([&] { parseIA(*xml.it, nullptr); });
    };
    EXPECT_EQ(ia("<IA_Histogram bin_interval='58 0' roi='0 0 8 10'/>"),
              "IA_Histogram::setBinInterval - Upper bin must be greater or equal to lower bin");
    EXPECT_EQ(ia("<IA_GradientHistogram bins='8' normalization_flag='normalization_area' roi='1 1 4 4'/>"),
              "parseEnumeration - Unexpected attribute value");
    {
        ParsedXml xml("<IA_GradientHistogram bins='8' sum_magnitudes='1' roi='1 1 4 4'/>");
        // The test expects the value '1' to leave the sum flag off.
        EXPECT_FALSE(dynamic_cast<IA_GradientHistogram&>(*parseIA(*xml.it, nullptr)).getSumMagnitude());
    }
    EXPECT_EQ(ia("<IA_Sequence><IT_Flip orientation='vertical'/></IA_Sequence>"),
              "parseIA_Sequence - Expected at least one IA_* in in IA_Sequence");
    // In IA_MROISequence, the IA_* child must be followed by a DT_* element.
    EXPECT_EQ(ia("<IA_MROISequence><IA_Histogram bin_interval='0 58' roi='0 0 8 10'/><Stray/></IA_MROISequence>"),
              "parseIA_MROISequence - Expecting a DT_* after IA_*.");
    {
        ParsedXml xml(
            "<IA_MROISequence window_block='3'><IT_Extractor roi='0 0 16 16'/>"
            "<IA_Parallel input_size='16 16'><IA_Histogram bin_interval='0 9' roi='0 0 8 8'/></IA_Parallel>"
            "<DT_ACosClassConfidence input_size='10'/></IA_MROISequence>");
        AutoIObjectPtr<IImageAnalyzer> a = parseIA(*xml.it, nullptr);
        ASSERT_TRUE(a);
        // The histogram has bins 0 to 9, that is 10 values, matching the confidence stage's input
        // size of 10, which becomes the result size.
        EXPECT_EQ(a->getResultSize(), 10u);
    }
    ParsedXml remover("<AIA_AnnotationRemover/>");
    // An AIA_AnnotationRemover without an IA_* child is refused.
    EXPECT_EQ(errorOf([&] { parseAIA(*remover.it, nullptr); }),
              "parseAIA_AnnotationRemover - Expected IA_* child in AIA_Sequence");
    ParsedXml ratio(
        "<AIT_SimilarityNormalizer result_size='64 80' fixed_point1='1 1' fixed_point2='9 1' index1='0'"
        " index2='1' extra_cut_ratio='0'/>");
    // extra_cut_ratio must be greater than 0, so 0 is refused.
    EXPECT_EQ(errorOf([&] { parseAIT(*ratio.it, nullptr); }), "FN_Similarity - extra_cut_ratio must be > 0");
}
