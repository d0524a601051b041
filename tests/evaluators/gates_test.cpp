// The gates between the face-attribute tests, driven by evaluators of known
// findings in place of the configured ones: the glasses score opens glare,
// dark lenses and frames; an eye that is not valid opens its coverings (frames
// only above 50 glasses); dark lenses or two closed eyes rule out gaze and red
// eye; a background that is not valid leaves its seven tests at -1.
#include "EvaluatorTestUtil.h"
#include "core/Bag.h"
#include "evaluators/ZiveZezodoroz_SDK_Lib.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace evaltest;

namespace {

// One property for a fake evaluator; integral picks setIntegral, which takes the value cut to an
// int, over setFloating, as the Background Valid flag needs.
struct Finding {
    std::string key;
    double value;
    bool integral = false;
};
using Findings = std::vector<Finding>;

// An evaluator whose properties are fixed findings; it counts its evaluations.
class Fixed : public IAnnotatedImageQualityEvaluator {
public:
    // Both bags are created here and owned by this object; the properties get the name Fixed and
    // then each finding in order, while the thresholds stay empty.
    explicit Fixed(const Findings& findings) : properties_(Bag::create()), thresholds_(Bag::create())
    {
        properties_->setString("Name", "Fixed");
        for (const Finding& f : findings) {
            if (f.integral)
                properties_->setIntegral(f.key.c_str(), int(f.value));
            else
                properties_->setFloating(f.key.c_str(), f.value);
        }
    }
    ~Fixed() override
    {
        properties_->destroy();
        thresholds_->destroy();
    }
    // The shared_ptr handed to SetRowEvaluator uses destroy as its deleter, so the fake is freed
    // through this call rather than by the test.
    void destroy() override { delete this; }
    // A copy starts as an empty Fixed, then trades its own property bag for a clone of this one;
    // its thresholds stay empty and its count starts at 0, so evaluations made on a copy are not
    // counted here.
    IAnnotatedImageQualityEvaluator* clone() const override
    {
        Fixed* copy = new Fixed(Findings());
        copy->properties_->destroy();
        copy->properties_ = properties_->clone();
        return copy;
    }
    // The picture is ignored: the findings are fixed at construction, and only the count moves.
    void evaluate(const AnnotatedImage&) override { ++evaluations; }
    const IBag& getProperties() const override { return *properties_; }
    const IBag& getThresholds() const override { return *thresholds_; }
    IBag& getThresholds() override { return *thresholds_; }
    bool getResult() const override { return true; }
    // Read after each case to show that a test ruled out or never opened left its row's evaluator
    // unused.
    int evaluations = 0;

private:
    Bag* properties_;
    Bag* thresholds_;
};

// Result 0 is a measured test and 6 one that was not measured; the score is checked as the handle
// reports it.
struct Expected {
    int test;
    int result;
    double score;
};

// Each entry in rows replaces a whole row of Defaults; asked is analysed first, then every
// expected test is analysed and read back.
struct Case {
    const char* what;
    std::map<int, Findings> rows;  // configuration rows replaced beyond the defaults
    int asked;                     // the test analysed first
    std::vector<Expected> expected;
};

// Default findings: glasses 49.9 (100 - 100 x 0.501), glare 70, no dark lenses
// (20), frames 75, both eyes valid (55), coverings 20 / 30 / 10 (open), gaze
// 90, red eye 80, a valid background.
std::map<int, Findings> Defaults()
{
    // Covering findings come out as they are (0.2, 0.3 and 0.1 give 20, 30 and 10), while glasses,
    // glare, dark lenses, frames, gaze and red eye come out as 100 minus 100 times the finding.
    const Findings coverings = {
        {"FramesCoveringEye Score", 0.2}, {"HairCoveringEye Score", 0.3}, {"ClosedEye Score", 0.1}};
    // Keys are configuration row numbers, not test numbers: row 10 (glare 0.3) is read as test 24
    // with 70, and row 17 (gaze 0.1) as test 9 with 90.
    return {
        {9, {{"Glass Score", 0.501}}},
        {10, {{"Glare Score", 0.3}}},
        {11, {{"DarkLenses Score", 0.8}}},
        {12, {{"Frames Score", 0.25}}},
        {13, {{"Eye Score", 0.55}}},
        {14, {{"Eye Score", 0.55}}},
        {15, coverings},
        {16, coverings},
        {17, {{"Gaze Score", 0.1}}},
        {18, {{"RedEye Score", 0.2}}},
        {22,
         {{"Background Valid", 1, true},
          {"Background Score", 0.25},
          {"Background Uniformity", 0.5},
          {"Background Gray", 0.1},
          {"Background Red", 120},
          {"Background Green", 130},
          {"Background Blue", 140},
          {"Background Color Balance", 0.9}}},
    };
}

// Glass 0.5 gives exactly 50, enough to open glare, dark lenses and frames but not frames covering
// the eye, which needs above 50; 0.4 gives 60 and opens that too.
const Findings kGlasses50 = {{"Glass Score", 0.5}}, kGlasses60 = {{"Glass Score", 0.4}};
// Eye 0.4 gives 40, below the 55 that counts as valid, so that eye's coverings are measured.
const Findings kEyeNotValid = {{"Eye Score", 0.4}};
// The default coverings except ClosedEye 0.9, which scores 90, a closed eye.
const Findings kClosed = {{"FramesCoveringEye Score", 0.2}, {"HairCoveringEye Score", 0.3}, {"ClosedEye Score", 0.9}};

struct Deleter {
    void operator()(ZiveZezodoroz_SDK_Lib* h) const { ZiveZezodoroz_Release(h); }
};

}  // namespace

TEST(Gates, EachGateOpensOrRulesOutItsTests)
{
    const cv::Mat astronaut = Photo(kSkimage + "/astronaut.png");
    Finder finder(FACE_ALGORITHM_SIMPLE);
    ASSERT_TRUE(finder.ok());
    const std::vector<ObjectDetectionData> faces = finder.find(astronaut);
    ASSERT_EQ(1u, faces.size());
    // A handle of its own, released by Deleter when the test ends, carries the fakes that
    // SetRowEvaluator puts in place of the configured evaluators.
    std::unique_ptr<ZiveZezodoroz_SDK_Lib, Deleter> handle(ZiveZezodoroz_Initialize());
    ASSERT_NE(nullptr, handle);
    ZiveZezodoroz_SDK_Lib* h = handle.get();

    const std::vector<Case> cases = {
        {"glasses 49.9: glare, dark lenses and frames 0, not measured", {}, 24, {{24, 6, 0}, {25, 6, 0}, {26, 6, 0}}},
        {"glasses 50: glare, dark lenses and frames measured",
         {{9, kGlasses50}},
         25,
         {{24, 0, 70}, {25, 0, 20}, {26, 0, 75}}},
        {"right eye valid (55): its coverings 0, not measured",
         {{9, kGlasses60}, {15, kClosed}},
         31,
         {{7, 0, 55}, {27, 6, 0}, {29, 6, 0}, {31, 6, 0}}},
        {"left eye valid (55): its coverings 0, not measured",
         {{9, kGlasses60}, {16, kClosed}},
         32,
         {{8, 0, 55}, {28, 6, 0}, {30, 6, 0}, {32, 6, 0}}},
        {"right eye 40, glasses 50: frames covering 0 (needs above 50), hair and closed measured",
         {{9, kGlasses50}, {13, kEyeNotValid}, {15, kClosed}},
         27,
         {{7, 0, 40}, {27, 0, 0}, {29, 0, 30}, {31, 0, 90}}},
        {"left eye 40, glasses 60: frames covering measured",
         {{9, kGlasses60}, {14, kEyeNotValid}},
         28,
         {{8, 0, 40}, {28, 0, 20}, {30, 0, 30}, {32, 0, 10}}},
        {"dark lenses 60: gaze and red eye ruled out",
         {{9, kGlasses60}, {11, {{"DarkLenses Score", 0.4}}}},
         9,
         {{25, 0, 60}, {9, 6, -1}, {10, 6, -1}}},
        {"glasses without dark lenses, eyes open: gaze and red eye measured",
         {{9, kGlasses60}},
         10,
         {{25, 0, 20}, {9, 0, 90}, {10, 0, 80}}},
        {"both eyes closed: gaze and red eye ruled out",
         {{13, kEyeNotValid}, {14, kEyeNotValid}, {15, kClosed}, {16, kClosed}},
         9,
         {{31, 0, 90}, {32, 0, 90}, {9, 6, -1}, {10, 6, -1}}},
        {"one eye closed, the other open: gaze and red eye measured",
         {{13, kEyeNotValid}, {14, kEyeNotValid}, {15, kClosed}},
         10,
         {{31, 0, 90}, {32, 0, 10}, {9, 0, 90}, {10, 0, 80}}},
        {"background not valid: its seven tests -1",
         {{22, {{"Background Valid", 0, true}, {"Background Score", 0.25}, {"Background Red", 120}}}},
         19,
         {{16, 6, -1}, {17, 6, -1}, {18, 6, -1}, {19, 6, -1}, {20, 6, -1}, {21, 6, -1}, {22, 6, -1}}},
        {"background valid: its seven tests measured",
         {},
         16,
         {{16, 0, 75}, {17, 0, 50}, {18, 0, 10}, {19, 0, 120}, {20, 0, 130}, {21, 0, 140}, {22, 0, 90}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the defaults, so a row overridden by one case is back to its
        // default in the next; an override replaces the whole row, not single keys.
        std::map<int, Findings> rows = Defaults();
        for (const auto& [row, findings] : c.rows) rows[row] = findings;
        // Raw pointers kept only to read evaluation counts; ownership goes with the shared_ptr
        // given to the handle.
        std::map<int, Fixed*> fakes;
        for (const auto& [row, findings] : rows) {
            Fixed* fake = new Fixed(findings);
            fakes[row] = fake;
            h->SetRowEvaluator(row, std::shared_ptr<IAnnotatedImageQualityEvaluator>(
                                        fake, [](IAnnotatedImageQualityEvaluator* e) { e->destroy(); }));
        }
        // The asked test must be evaluated rather than answer 5, the code the handle gives when
        // nothing is evaluated; the expected tests that follow use the same handle and face.
        const TestOutcome first = evaltest::Run(h, faces[0], astronaut, ICAO_TEST(c.asked));
        EXPECT_NE(first.result, 5);
        for (const Expected& e : c.expected) {
            SCOPED_TRACE(e.test);
            EXPECT_EQ(ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_TEST(e.test)), e.result);
            // A value no test returns, so a getter that left it unwritten fails the comparison.
            double score = -999;
            ASSERT_EQ(ZiveZezodoroz_GetTestScore(h, ICAO_TEST(e.test), &score), 0);
            // Scores follow from the findings by plain arithmetic, such as 100 - 100 x 0.501 =
            // 49.9, so only rounding error is allowed.
            EXPECT_NEAR(score, e.score, 1e-9);
        }
        // A test that is ruled out or not opened runs no evaluator of its own.
        if (std::string(c.what).rfind("glasses 49.9", 0) == 0) {
            // Rows 10, 11 and 12 hold glare, dark lenses and frames; below 50 glasses none of them
            // ran.
            for (int row : {10, 11, 12}) { EXPECT_EQ(fakes[row]->evaluations, 0) << row; }
        }
        if (std::string(c.what).find("ruled out") != std::string::npos) {
            // Rows 17 and 18 hold gaze and red eye.
            for (int row : {17, 18}) { EXPECT_EQ(fakes[row]->evaluations, 0) << row; }
        }
    }
}
