/*
 * Builds one evaluator per configuration row from the packed XML configuration, takes a picture
 * and one face's detection data, and scores the numbered test slots on demand. Initialize must run
 * first. SetImage and SetObjectDetectionData mark the input as changed; the next
 * AnalyzeSingleAttribute then normalises the face once in prepareFace and runs the row evaluator
 * behind the requested test. Each slot keeps a result and a score, with result 5 and score -1
 * meaning not yet computed, so repeated calls return the stored answer until the input changes.
 * Some tests read others: the glasses tests read test 6, and gaze and red-eye read the dark-lens
 * and closed-eye slots, which are computed on the way.
 */
#include "evaluators/ZiveZezodoroz_SDK_Lib.h"

#include "core/XMLDocument.h"
#include "core/XMLIterator.h"
#include "evaluators/EvaluatorBase.h"
#include "evaluators/FAConfigs.h"
#include "features/ModuleHandles.h"
#include "features/XML_IA_Parser.h"
#include "image/ImageFilters.h"
#include "image/ImageGetData.h"
#include "vuzadozuru/VuzaDozuru_SDK_Cpp.h"
#include "shapes/FacePoints.h"

#include <opencv2/core/types_c.h>

#include <climits>
#include <cstddef>
#include <initializer_list>
#include <cmath>
#include <cstring>

using namespace Quelix::Evaluators;

namespace {
// The test slots one configuration row serves (at most seven), as constant data.
struct Slots {
    // constexpr so that kRows stays constant data. The list may hold at most seven entries; the
    // background row uses all seven.
    constexpr Slots(std::initializer_list<int> list) : count(list.size())
    {
        size_t i = 0;
        for (int s : list) values[i++] = s;
    }
    const int* begin() const { return values; }
    const int* end() const { return values + count; }
    // Zero-filled so unused entries are defined; only the first count entries are iterated.
    int values[7] = {};
    size_t count;
};

// Configuration rows: the slots each row serves and the message when it gives nothing.
struct RowSpec {
    Slots slots;
    const char* message;
};
// Row r of the configuration, counted from 1, is kRows[r - 1], and the XML must hold the rows in
// this order. Row 2 is the normaliser and serves no slot. Each slot appears in exactly one row, so
// every slot maps to one evaluator.
constexpr RowSpec kRows[28] = {
    {{43}, "parseZiveZezodoroz - Invalid Illumination Asymmetry Test"},
    {{}, "parseZiveZezodoroz - Invalid Classic Normalizer"},
    {{0, 1, 2, 46}, "parseZiveZezodoroz - Invalid Dynamics Test"},
    {{5}, "parseZiveZezodoroz - Invalid Focus Test"},
    {{15}, "parseZiveZezodoroz - Invalid Colour Control Test"},
    {{14}, "parseZiveZezodoroz - Invalid Saturation Test"},
    {{4}, "parseZiveZezodoroz - Invalid Right Eye Contrast Test"},
    {{3}, "parseZiveZezodoroz - Invalid Left Eye Contrast Test"},
    {{6}, "parseZiveZezodoroz - Invalid Glasses Test"},
    {{24}, "parseZiveZezodoroz - Invalid Glare Test"},
    {{25}, "parseZiveZezodoroz - Invalid Dark Lenses Test"},
    {{26}, "parseZiveZezodoroz - Invalid Frames Too Heavy Test"},
    {{7}, "parseZiveZezodoroz - Invalid Eye Classifier for the right eye"},
    {{8}, "parseZiveZezodoroz - Invalid Eye Classifier for the left eye"},
    {{27, 29, 31}, "parseZiveZezodoroz - Invalid Invalid Eye Classifier for the right eye"},
    {{28, 30, 32}, "parseZiveZezodoroz - Invalid Invalid Eye Classifier for the left eye"},
    {{9}, "parseZiveZezodoroz - Invalid Gaze Test"},
    {{10}, "parseZiveZezodoroz - Invalid RedEye Test"},
    {{11}, "parseZiveZezodoroz - Invalid Shadows Test"},
    {{12}, "parseZiveZezodoroz - Invalid Sharpness Test"},
    {{13}, "parseZiveZezodoroz - Invalid Mouth Expression Test"},
    {{16, 17, 18, 19, 20, 21, 22}, "parseZiveZezodoroz - Invalid Background Test"},
    {{23}, "parseZiveZezodoroz - Invalid Head Coverings Test"},
    {{44}, "parseZiveZezodoroz - Invalid Mask Cropping Spoof Test"},
    {{45}, "parseZiveZezodoroz - Invalid Lower Face Cover"},
    {{33, 34, 35, 36, 37}, "parseZiveZezodoroz - Invalid Age Test"},
    {{38, 39}, "parseZiveZezodoroz - Invalid Gender Test"},
    {{40, 41, 42}, "parseZiveZezodoroz - Invalid Race Test"},
};

// Deleter for the shared_ptrs holding row evaluators, which are released through their own
// destroy.
void DestroyEvaluator(IAnnotatedImageQualityEvaluator* e)
{
    if (e) e->destroy();
}

void DestroyDetectionData(DetectionData* d)
{
    if (d) d->destroy();
}

// Clamps v to [lo, hi]. A NaN v fails both comparisons and comes back unchanged.
double Limit(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The value of the first result key (byte order) other than "Name"; 0 when none.
double FirstResult(const IBag& bag)
{
    // Walks the bag in its own index order; a null key is passed over like "Name".
    for (uint32_t i = 0; i < bag.count(); ++i) {
        const char* key = bag.getName(i);
        if (key && std::strcmp(key, "Name") != 0) return bag.getFloating(key);
    }
    return 0.0;
}

// Multiplying a pose angle in radians by this expresses it in 45-degree units: 0.3927 rad, which
// is 22.5 degrees, becomes 0.5. prepareFace then clamps the result to [-1, 1].
const double kRadiansTo45 = 180.0 / 3.14159265358979323846 / 45.0;
}  // namespace

// The images exist from the start but stay empty until SetImage; all thresholds start at 0.
ZiveZezodoroz_SDK_Lib::ZiveZezodoroz_SDK_Lib()
    : tests(kSlots),
      detectionData(DetectionData::create(), DestroyDetectionData),
      colourImage(AnnotatedImage::create()),
      greyImage(AnnotatedImage::create()),
      normalizedGreyImage(AnnotatedImage::create())
{
    for (double& t : thresholds) t = 0.0;
}

ZiveZezodoroz_SDK_Lib::~ZiveZezodoroz_SDK_Lib() = default;
ZiveZezodoroz_SDK_Lib* ZiveZezodoroz_SDK_Lib::create() { return new ZiveZezodoroz_SDK_Lib(); }
void ZiveZezodoroz_SDK_Lib::destroy() { delete this; }

// ------------------------------------------------------------------ initialisation

void ZiveZezodoroz_SDK_Lib::Initialize()
{
    // Resets every slot and threshold so that a repeated Initialize starts clean.
    tests.assign(kSlots, TestData());
    for (double& t : thresholds) t = 0.0;
    Quelix::FAConfigs::RegisterModels();
    const std::string text = Quelix::FAConfigs::InflateConfiguration();
    AutoIObjectPtr<XMLDocument> document(XMLDocument::create());
    Require(document->setText(text.c_str()), "parseZiveZezodoroz - the configuration does not parse");
    // All slots are enabled before parsing, because parseZiveZezodoroz builds an evaluator only
    // for rows with an enabled slot.
    for (TestData& t : tests) t.enabled = true;
    AutoIObjectPtr<IXMLIterator> it = document->parse();
    Require(it.get() != nullptr, "parseZiveZezodoroz - ZiveZezodoroz tag expected!");
    parseZiveZezodoroz(*it, P_USING_FA_CONFIG);
    detectionData->encrypt = true;
}

void ZiveZezodoroz_SDK_Lib::parseZiveZezodoroz(IXMLIterator& it, void* context)
{
    const char* name = it.getName();
    Require(name != nullptr && std::strcmp(name, "ZiveZezodoroz") == 0,
            "parseZiveZezodoroz - ZiveZezodoroz tag expected!");
    // At most 256 compatible ids are read; count is how many the attribute actually held.
    uint32_t ids[256];
    const uint32_t count =
        it.getRequiredVariableArrayAttribute("compatible_detection_data_algorithm_ids", ids, 256u, 0u, 4294967295u);
    compatibleIds.assign(ids, ids + count);
    Require(it.enter(), "parseZiveZezodoroz - ZiveZezodoroz must hold 28 evaluator elements");
    // Index 0 stays empty so a row number indexes directly. built and builtNormalizer are local,
    // so a failure part way through leaves the previous rows and normaliser in place.
    std::vector<std::shared_ptr<IAnnotatedImageQualityEvaluator>> built(29);
    AutoIObjectPtr<AIT_SimilarityNormalizer> builtNormalizer;
    try {
        for (int row = 1; row <= 28; ++row) {
            const RowSpec& spec = kRows[row - 1];
            // Row 2 must be the similarity normaliser, and dynamic_cast refuses any other
            // transformer. Releasing t before the reset hands ownership over exactly once.
            if (row == 2) {
                AutoIObjectPtr<IAnnotatedImageTransformer> t = parseAIT(it, context);
                AIT_SimilarityNormalizer* n = dynamic_cast<AIT_SimilarityNormalizer*>(t.get());
                Require(n != nullptr, spec.message);
                t.release();
                builtNormalizer.reset(n);
            } else {
                bool wanted = false;
                // A row is parsed only when one of its slots is enabled. Otherwise its element is
                // skipped by next() and its entry stays null.
                for (int s : spec.slots) wanted = wanted || tests[size_t(s)].enabled;
                if (wanted) {
                    AutoIObjectPtr<IAnnotatedImageQualityEvaluator> e = parseAIQ(it, context);
                    Require(e.get() != nullptr, spec.message);
                    built[size_t(row)].reset(e.release(), DestroyEvaluator);
                }
            }
            // Every row but the last needs an element after it.
            Require(row == 28 || it.next(), "parseZiveZezodoroz - ZiveZezodoroz must hold 28 evaluator elements");
        }
    } catch (...) {
        // Leaves the child level on failure too, so the iterator is back on the outer element
        // before the exception goes on.
        it.leave();
        throw;
    }
    it.leave();
    // Committed only after all 28 rows have parsed. Each slot then points at its row's shared
    // evaluator, so the slots of one row, such as 0, 1, 2 and 46, share one object.
    rows = built;
    normalizer = builtNormalizer;
    for (int row = 1; row <= 28; ++row)
        for (int s : kRows[row - 1].slots) tests[size_t(s)].evaluator = rows[size_t(row)];
}

void ZiveZezodoroz_SDK_Lib::SetRowEvaluator(int row, std::shared_ptr<IAnnotatedImageQualityEvaluator> evaluator)
{
    // Row 2 is refused because it holds the normaliser, not an evaluator.
    Require(row >= 1 && row <= 28 && row != 2 && size_t(row) < rows.size(), "ZiveZezodoroz - Invalid row provided");
    rows[size_t(row)] = evaluator;
    for (int s : kRows[row - 1].slots) tests[size_t(s)].evaluator = evaluator;
    // Stored results came from the replaced evaluator, so every slot goes back to not computed.
    resetSlots();
}

// ------------------------------------------------------------------ input

void ZiveZezodoroz_SDK_Lib::resetSlots()
{
    // Result 5 with score -1 is the not-computed state that AnalyzeSingleAttribute and
    // GetAttributeScore test for.
    for (TestData& t : tests) {
        t.result = 5;
        t.score = -1.0;
    }
}

void ZiveZezodoroz_SDK_Lib::SetImage(unsigned width, unsigned height, int stride, int type, const unsigned char* data,
                                     const void* grey)
{
    // The same pointer as last time is taken as the same picture and ignored. New pixels in the
    // same buffer are therefore not seen until a different pointer, or null, is passed.
    if (data == lastImageData) return;
    lastImageData = data;
    inputChanged = true;
    if (data == nullptr) {
        // A forgotten picture gives its copies back (for a large photo they
        // hold four bytes a pixel).
        colourImage->release();
        greyImage->release();
        normalizedColourImage.reset();
        return;
    }
    // Messages and stored results belonged to the previous picture.
    errorMessages.clear();
    resetSlots();
    imageType = type;
    // width is bounded by INT_MAX / 3 so that a row of three bytes per pixel fits an int.
    Require(width > 0 && height > 0 && width <= INT_MAX / 3 && height <= INT_MAX, "ZiveZezodoroz - Invalid image size");
    // The stride is signed; a negative one walks the rows upward from data.
    const long step = stride;
    // Type 1 is copied as three-byte pixels unchanged, and type 2 has each pixel's first and third
    // bytes swapped. Every other type is read as one byte per pixel.
    if (type == 1 || type == 2) {
        colourImage->recreate(width, height, Image::FORMAT_8U, 3);
        unsigned char* out = ImageGetData::getData<unsigned char>(colourImage->getFormat(), colourImage->getIplImage());
        const size_t outStride = colourImage->getStride();
        for (unsigned y = 0; y < height; ++y) {
            const unsigned char* src = data + long(y) * step;
            unsigned char* dst = out + size_t(y) * outStride;
            if (type == 1) {
                std::memcpy(dst, src, size_t(width) * 3);
            } else {
                for (unsigned x = 0; x < width; ++x) {
                    dst[3 * x] = src[3 * x + 2];
                    dst[3 * x + 1] = src[3 * x + 1];
                    dst[3 * x + 2] = src[3 * x];
                }
            }
        }
        // The caller's grey image is taken only when it has the same size and is 8-bit
        // single-channel; otherwise grey is computed from the colour copy.
        const IplImage* g = static_cast<const IplImage*>(grey);
        if (g != nullptr && g->imageData != nullptr && g->width == int(width) && g->height == int(height) &&
            g->nChannels == 1 && g->depth == IPL_DEPTH_8U)
            greyImage->create_from_iplImage(g);
        else
            Colour2Grey(*greyImage, *colourImage);
    } else {
        // A grey input is also widened into three equal channels, so the normaliser and the colour
        // evaluators always have a colour image.
        greyImage->recreate(width, height, Image::FORMAT_8U, 1);
        colourImage->recreate(width, height, Image::FORMAT_8U, 3);
        unsigned char* g = ImageGetData::getData<unsigned char>(greyImage->getFormat(), greyImage->getIplImage());
        unsigned char* c = ImageGetData::getData<unsigned char>(colourImage->getFormat(), colourImage->getIplImage());
        for (unsigned y = 0; y < height; ++y) {
            const unsigned char* src = data + long(y) * step;
            std::memcpy(g + size_t(y) * greyImage->getStride(), src, width);
            unsigned char* dst = c + size_t(y) * colourImage->getStride();
            for (unsigned x = 0; x < width; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
        }
    }
    // Drops the last normalised picture; prepareFace builds a new one on the next analysis,
    // because inputChanged is set.
    normalizedColourImage.reset();
}

bool ZiveZezodoroz_SDK_Lib::SetDetectionData(const void* buffer, unsigned length)
{
    // The buffer is decoded into the held detection data even when its id then proves incompatible
    // and false is returned.
    if (buffer == nullptr || !detectionData->fromOpaqueBuffer(buffer, length)) return false;
    for (uint32_t id : compatibleIds)
        if (int64_t(id) == int64_t(detectionData->algorithmId)) return true;
    return false;
}

void ZiveZezodoroz_SDK_Lib::SetObjectDetectionData(const void* face)
{
    // As in SetImage, the same pointer means the same face. A null face marks the input as changed
    // but keeps the current detection data.
    if (face == lastFace) return;
    lastFace = face;
    inputChanged = true;
    if (face == nullptr) return;
    // Leaves exactly one face in the detection data, which AnalyzeSingleAttribute requires.
    const ObjectDetectionData copy(*static_cast<const ObjectDetectionData*>(face));
    detectionData->clear();
    detectionData->addObjectDetectionData(copy);
}

void ZiveZezodoroz_SDK_Lib::prepareFace()
{
    resetSlots();
    // Uses the first and only face; AnalyzeSingleAttribute has checked that the count is 1.
    const ObjectDetectionData& face = detectionData->get(0);
    Require(face.facePoints.get() != nullptr, kNullPointer);
    // Pose index 2 sets the horizontal frontalness and index 1 the vertical, each in 45-degree
    // units clamped to [-1, 1].
    const double x = Limit(face.pose[2] * kRadiansTo45, -1.0, 1.0);
    const double y = Limit(face.pose[1] * kRadiansTo45, -1.0, 1.0);
    AutoIObjectPtr<FacePoints> points(face.facePoints->clone());
    points->setFrontalness(Vector2D{x, y});
    Require(points->getCount() >= 4, "ZiveZezodoroz - the face has no eye points");
    Require(colourImage->isValid() && greyImage->isValid(), "ZiveZezodoroz - no image set");
    // Each image gets its own clone of the points, so no two annotations share one object.
    colourImage->setAnnotation(AutoIObjectPtr<ICloneable>(points->clone()));
    greyImage->setAnnotation(AutoIObjectPtr<ICloneable>(points->clone()));
    facePoints = points;
    Require(normalizer.get() != nullptr, kNullPointer);
    // The normaliser works on the colour image. The normalised grey image is derived from its
    // output and carries a clone of its annotation.
    AutoIObjectPtr<AnnotatedImage> normal = normalizer->applyTransform(*colourImage);
    Require(normal.get() != nullptr && normal->isValid(), "ZiveZezodoroz - the face cannot be normalised");
    AutoIObjectPtr<AnnotatedImage> grey(AnnotatedImage::create());
    Colour2Grey(*grey, *normal);
    grey->setAnnotation(AutoIObjectPtr<ICloneable>(normal->getAnnotation()->clone()));
    normalizedColourImage = normal;
    normalizedGreyImage = grey;
    // Cleared only when every step has succeeded. A throw leaves inputChanged set, so the next
    // call tries again.
    inputChanged = false;
}

// ------------------------------------------------------------------ tests

int ZiveZezodoroz_SDK_Lib::AnalyzeSingleAttribute(int test)
{
    // An out-of-range test replaces the messages with one and returns 5 without touching any slot.
    if (test < 0 || test >= kSlots) {
        errorMessages.clear();
        errorMessages.push_back("The attribute is not valid");
        return 5;
    }
    TestData& slot = tests[size_t(test)];
    // A stored answer is reused while the input is unchanged.
    if (!inputChanged && slot.result != 5) return slot.result;
    slot.result = 5;
    errorMessages.clear();
    // Exactly one face is required; otherwise the result is 5 and no message is added.
    if (detectionData->getCount() != 1) return 5;
    if (inputChanged) prepareFace();
    GetAttributeScore(test);
    return tests[size_t(test)].result;
}

int ZiveZezodoroz_SDK_Lib::GetTestResult(int test) const
{
    if (test < 0 || test >= kSlots) return 5;
    return tests[size_t(test)].result;
}

double ZiveZezodoroz_SDK_Lib::GetTestScore(int test) const
{
    if (test >= kSlots) return 1.0;
    if (test < 0) return -1.0;
    const TestData& t = tests[size_t(test)];
    // A disabled or uncomputed slot reads -1, whatever score it holds.
    if (!t.enabled || t.result == 5) return -1.0;
    return t.score;
}

double ZiveZezodoroz_SDK_Lib::GetTestThreshold(int test) const
{
    if (test < 0 || test >= kSlots) return -1.0;
    return thresholds[test];
}

void ZiveZezodoroz_SDK_Lib::SetTestThreshold(int test, double value)
{
    // The value is checked before the test, and a refused call leaves the old threshold in place.
    Require(value >= 0.0 && value <= 1.0, "ZiveZezodoroz - Invalid threshold provided");
    Require(test >= 0 && test < kSlots, "ZiveZezodoroz - Invalid test provided");
    thresholds[test] = value;
}

const char* ZiveZezodoroz_SDK_Lib::GetErrorMessage(unsigned index) const
{
    // The pointer stays valid until the messages change, which happens on the next SetImage or
    // analysis.
    return index < errorMessages.size() ? errorMessages[index].c_str() : nullptr;
}

const char* ZiveZezodoroz_SDK_Lib::GetLastErrorMessage() const
{
    return errorMessages.empty() ? nullptr : errorMessages.back().c_str();
}

unsigned ZiveZezodoroz_SDK_Lib::GetErrorMessageCount() const { return unsigned(errorMessages.size()); }

void ZiveZezodoroz_SDK_Lib::set(int test, double score, int result)
{
    tests[size_t(test)].score = score;
    tests[size_t(test)].result = result;
}

// A measured score: result 0 when the decisive value is not negative, else 6
// with the invalid score -1 (a failed measurement never reports a number of
// its own, such as 100 minus a negative value).
void ZiveZezodoroz_SDK_Lib::setMeasured(int test, double score, double decisive)
{
    // score == score is false only for NaN, so a NaN score also fails.
    if (decisive >= 0.0 && score == score)
        set(test, score, 0);
    else
        set(test, -1.0, 6);
}

const IBag& ZiveZezodoroz_SDK_Lib::evaluate(int row, const AnnotatedImage& image)
{
    // rows[row] is null for a row whose slots were all disabled at parse time, and that throws
    // here.
    IAnnotatedImageQualityEvaluator* e = rows[size_t(row)].get();
    Require(e != nullptr, kNullPointer);
    e->evaluate(image);
    return e->getProperties();
}

// The single-score rule: score 100 x, result by the sign of x. Returns x.
double ZiveZezodoroz_SDK_Lib::singleScore(int test, int row, const AnnotatedImage& image, int failure)
{
    // A disabled slot gets result 5 and its evaluator is not run. For example, x = 0.73 gives
    // score 73 with result 0, while x = -0.1 gives -1 with the caller's failure code.
    if (!tests[size_t(test)].enabled) {
        set(test, -1.0, 5);
        return -1.0;
    }
    const double x = FirstResult(evaluate(row, image));
    if (x >= 0.0)
        set(test, 100.0 * x, 0);
    else
        set(test, -1.0, failure);
    return x;
}

double ZiveZezodoroz_SDK_Lib::GetAttributeScore(int test)
{
    TestData& slot = tests[size_t(test)];
    // Already computed since the last reset. Dependent groups call this, so each group is scored
    // at most once per input.
    if (slot.result != 5) return slot.score;
    if (test > 46) {
        errorMessages.push_back("The attribute is not valid");
        return slot.score;
    }
    scoreGroup(test);
    return tests[size_t(test)].score;
}

void ZiveZezodoroz_SDK_Lib::scoreGroup(int test)
{
    // These are dereferenced directly; the normalised images exist once prepareFace has run.
    const AnnotatedImage& NG = *normalizedGreyImage;
    const AnnotatedImage& NC = *normalizedColourImage;
    const AnnotatedImage& G = *greyImage;
    const AnnotatedImage& C = *colourImage;
    // disabled checks one gate slot; when it is off, every slot in the group is marked not
    // computed.
    auto disabled = [&](int gate, std::initializer_list<int> group) {
        if (tests[size_t(gate)].enabled) return false;
        for (int t : group) set(t, -1.0, 5);
        return true;
    };
    // On success inverted reports 100 - 100x, so x = 0.2 gives 80; a failure keeps singleScore's
    // -1.
    auto inverted = [&](int t, int row, const AnnotatedImage& image, int failure) {
        const double x = singleScore(t, row, image, failure);
        if (tests[size_t(t)].result == 0) set(t, 100.0 - 100.0 * x, 0);
        return x;
    };
    switch (test) {
    case 0:
    case 1:
    case 2:
    case 46: {
        if (disabled(0, {0, 1, 2, 46})) return;
        const IBag& p = evaluate(3, NG);
        // All four values come from one evaluation. Each is scaled to 0..100 and fails on its own
        // when negative.
        const double range = 100.0 * p.getFloating("Dynamic Range");
        const double average = 100.0 * p.getFloating("Average Brightness");
        const double brightness = 100.0 * p.getFloating("Brightness Score");
        const double enough = 100.0 * p.getFloating("Brightness High Enough");
        setMeasured(0, range, range);
        setMeasured(1, average, average);
        setMeasured(2, brightness, brightness);
        setMeasured(46, enough, enough);
        return;
    }
    case 3:
    case 4: {
        // Both eyes are measured when either one is enabled: row 8 gives the left eye (slot 3) and
        // row 7 the right eye (slot 4).
        if (!tests[3].enabled && !tests[4].enabled) {
            set(3, -1.0, 5);
            set(4, -1.0, 5);
            return;
        }
        const double left = 100.0 * evaluate(8, NG).getFloating("Average Brightness");
        setMeasured(3, left, left);
        const double right = 100.0 * evaluate(7, NG).getFloating("Average Brightness");
        setMeasured(4, right, right);
        return;
    }
    case 5: singleScore(5, 4, NG); return;
    case 6: inverted(6, 9, NG, 7); return;
    case 24:
    case 25:
    case 26: {
        // The lens and frame tests run only when test 6 succeeded with a score of at least 50.
        // Otherwise each enabled one gets score 0 with result 6.
        const double glasses = GetAttributeScore(6);
        if (glasses >= 50.0 && tests[6].result == 0) {
            inverted(24, 10, NG, 6);
            inverted(25, 11, NG, 6);
            inverted(26, 12, NG, 6);
        } else {
            for (int t : {24, 25, 26}) set(t, tests[size_t(t)].enabled ? 0.0 : -1.0, tests[size_t(t)].enabled ? 6 : 5);
        }
        return;
    }
    case 7:
    case 27:
    case 29:
    case 31: scoreEye(7, 27, 29, 31, 13, 15); return;
    case 8:
    case 28:
    case 30:
    case 32: scoreEye(8, 28, 30, 32, 14, 16); return;
    case 9: scoreGazeLike(9, 17, "Gaze Score", NG); return;
    case 10: scoreGazeLike(10, 18, "RedEye Score", NC); return;
    case 11: inverted(11, 19, NG, 6); return;
    case 12: singleScore(12, 20, NG); return;
    case 13: inverted(13, 21, G, 6); return;
    case 14: {
        if (disabled(14, {14})) return;
        // Reported inverted as 100 - scaled but judged by the sign of scaled, so scaled 30 gives
        // score 70.
        const double scaled = 100.0 * evaluate(6, NG).getFloating("Saturation Score");
        setMeasured(14, 100.0 - scaled, scaled);
        return;
    }
    case 15: {
        if (disabled(15, {15})) return;
        const double scaled = 100.0 * evaluate(5, NC).getFloating("Unnatural Score");
        setMeasured(15, 100.0 - scaled, scaled);
        return;
    }
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22: {
        if (disabled(16, {16, 17, 18, 19, 20, 21, 22})) return;
        const IBag& p = evaluate(22, C);
        // An invalid background fails all seven slots at once.
        if (p.getIntegral("Background Valid") == 0) {
            for (int t = 16; t <= 22; ++t) set(t, -1.0, 6);
            return;
        }
        // Background Score is inverted; red, green and blue are taken unscaled.
        const double score = 100.0 - 100.0 * p.getFloating("Background Score");
        setMeasured(16, score, score);
        const double values[6] = {100.0 * p.getFloating("Background Uniformity"),
                                  100.0 * p.getFloating("Background Gray"),
                                  p.getFloating("Background Red"),
                                  p.getFloating("Background Green"),
                                  p.getFloating("Background Blue"),
                                  100.0 * p.getFloating("Background Color Balance")};
        for (int t = 17; t <= 22; ++t) setMeasured(t, values[t - 17], values[t - 17]);
        return;
    }
    case 23: inverted(23, 23, G, 6); return;
    case 33:
    case 34:
    case 35:
    case 36:
    case 37: {
        if (disabled(33, {33, 34, 35, 36, 37})) return;
        const IBag& p = evaluate(26, NG);
        const double c = 100.0 * p.getFloating("0-Child Score"), y = 100.0 * p.getFloating("1-Youth Score");
        const double a = 100.0 * p.getFloating("2-Adult Score"), s = 100.0 * p.getFloating("3-Senior Score");
        setMeasured(34, c, c);
        setMeasured(35, y, y);
        setMeasured(36, a, a);
        setMeasured(37, s, s);
        // A weighted age: c = 10, y = 20, a = 60, s = 10 gives 75 + 400 + 2700 + 900 = 4075, which
        // is reported as 40.75.
        const double t = 7.5 * c + 20.0 * y + 45.0 * a + 90.0 * s;
        // Truncated toward zero to a 32-bit integer (a value outside its range counts as failed).
        if (t == t && std::fabs(t) < 2147483647.0)
            setMeasured(33, double(int32_t(t)) / 100.0, double(int32_t(t)));
        else
            set(33, -1.0, 6);
        return;
    }
    case 38:
    case 39: {
        if (disabled(33, {38, 39})) return;
        const IBag& p = evaluate(27, NG);
        const double f = 100.0 * p.getFloating("0-Female Score"), m = 100.0 * p.getFloating("1-Male Score");
        setMeasured(38, f, f);
        setMeasured(39, m, m);
        return;
    }
    case 40:
    case 41:
    case 42: {
        if (disabled(33, {40, 41, 42})) return;
        const IBag& p = evaluate(28, NG);
        const char* keys[3] = {"0-Caucasian Score", "1-African American Score", "2-Asian Score"};
        for (int i = 0; i < 3; ++i) {
            const double v = 100.0 * p.getFloating(keys[i]);
            setMeasured(40 + i, v, v);
        }
        return;
    }
    case 43: singleScore(43, 1, NG); return;
    case 44: singleScore(44, 24, NG); return;
    case 45: singleScore(45, 25, NC); return;
    default: return;
    }
}

void ZiveZezodoroz_SDK_Lib::scoreEye(int valid, int frames, int hair, int closed, int row, int coverRow)
{
    // The covering slots start as score 0 with result 6 when enabled, or -1 with 5 when not. They
    // are measured only when the eye scores under 50, and only if the frames slot is enabled.
    const double x = singleScore(valid, row, *normalizedGreyImage);
    for (int t : {frames, hair, closed})
        set(t, tests[size_t(t)].enabled ? 0.0 : -1.0, tests[size_t(t)].enabled ? 6 : 5);
    if (!tests[size_t(frames)].enabled) {
        for (int t : {frames, hair, closed}) set(t, -1.0, 5);
        return;
    }
    // A valid eye (or a measurement that is not a number) has no coverings to measure.
    if (!(100.0 * x < 50.0)) return;
    const IBag& p = evaluate(coverRow, *normalizedGreyImage);
    // Test 6 (glasses) is computed if needed; the frames score counts only when it is above 50 and
    // is 0 otherwise.
    const double g = GetAttributeScore(6);
    // Raw projections, limited like every other confidence to [0, 1] before scaling.
    const double framesScore = g > 50.0 ? 100.0 * Limit(p.getFloating("FramesCoveringEye Score"), 0.0, 1.0) : 0.0;
    const double hairScore = 100.0 * Limit(p.getFloating("HairCoveringEye Score"), 0.0, 1.0);
    const double closedScore = 100.0 * Limit(p.getFloating("ClosedEye Score"), 0.0, 1.0);
    setMeasured(frames, framesScore, framesScore);
    setMeasured(hair, hairScore, hairScore);
    setMeasured(closed, closedScore, closedScore);
}

void ZiveZezodoroz_SDK_Lib::scoreGazeLike(int test, int row, const char* key, const AnnotatedImage& image)
{
    if (!tests[size_t(test)].enabled) {
        set(test, -1.0, 5);
        return;
    }
    // Dark lenses is slot 25, and the closed-eye scores are slots 32 and 31. A dependency that was
    // not measured reads -1 or 0, which counts as under 50. Example: key value 0.2 gives scaled 20
    // and score 80.
    const double dark = GetAttributeScore(25);
    const double leftClosed = GetAttributeScore(32);
    const double rightClosed = GetAttributeScore(31);
    if (dark < 50.0 && (leftClosed < 50.0 || rightClosed < 50.0)) {
        const double scaled = 100.0 * evaluate(row, image).getFloating(key);
        setMeasured(test, 100.0 - scaled, scaled);
    } else {
        set(test, -1.0, 6);
    }
}
