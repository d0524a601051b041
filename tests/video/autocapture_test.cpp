// The autocapture algorithm over metric statuses and feature locations given
// by the scripted face-quality engine.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FakeDrevant.h"
#include "video/AutocaptureAlgorithm.h"
#include "video/VideoException.h"

using namespace Quelix;
using namespace Quelix::VideoApi;

namespace {

// These are the statuses the fake reports per metric; U (0) is also what an unlisted metric with
// no status reads as.
enum { U = 0, OK = 1, LOW = 2, HIGH = 3, VALUE = 4 };

// Returns the VideoException code, or 0 when the call returns normally; any other exception type
// propagates and fails the test.
int CodeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const VideoException& e) {
        return e.code;
    }
    return 0;
}

// Holds the string's bytes without a terminator, which is the form in which the fake matches
// profiles by text.
ByteVectorPtr Text(const std::string& s) { return boost::make_shared<ByteVector>(s.begin(), s.end()); }

struct Findings {
    int status;
    std::vector<int> feedback;
    ByteVectorPtr best;
};

class VideoAutocapture : public ::testing::Test {
protected:
    // Scene ids pick scenes by the first red byte: 1 has no statuses, so P's listed metrics 4, 10
    // and 11 read OK; 0 has no face; 2 has two faces; 3 has metric 4 LOW.
    void SetUp() override
    {
        fake::Reset();
        fake::SetProfile("P", fake::Profile{{4, 10, 11}, {}});
        fake::Scene compliant;
        fake::SetScene(1, compliant);
        fake::Scene none;
        none.faces = 0;
        fake::SetScene(0, none);
        fake::Scene two;
        two.faces = 2;
        fake::SetScene(2, two);
        fake::Scene tooFar;
        tooFar.face.statuses[4] = LOW;
        fake::SetScene(3, tooFar);
        algorithm = std::make_shared<AutocaptureAlgorithm>();
    }
    void TearDown() override
    {
        // The algorithm is released first so that its engines, faces and persisting profile are
        // gone before the fake's live counts are checked.
        algorithm.reset();
        EXPECT_EQ(fake::LiveEngines(), 0);
        EXPECT_EQ(fake::LiveFaces(), 0);
        EXPECT_EQ(fake::LivePersistingProfiles(), 0);
    }

    // One analysed frame of the scene.
    std::shared_ptr<DreVantWrapper> Wrapper(uint8_t scene)
    {
        qx_drevant_t* h = qx_drevant_create();
        // This is a 2x2 image at 3 bytes per pixel with a stride of 6 bytes (12 in all); its first
        // byte is the scene id, so the fake chooses that scene.
        const unsigned char px[12] = {scene, 0, 0, scene, 0, 0, scene, 0, 0, scene, 0, 0};
        qx_drevant_set_image_raw(h, px, sizeof px, static_cast<qx_drevant_color_format_t>(2), 2, 2, 6, 0);
        // Runs the face search now, so the wrapper holds a frame that has already been analysed.
        qx_drevant_get_face_count(h);
        auto w = std::make_shared<DreVantWrapper>(h, 0, counter, 1.0, true, 2, 2, 0);
        // A one-byte capture image holding the frame's index, so best-image checks identify a
        // frame by reading byte 0.
        w->set_capture_image(boost::make_shared<ByteVector>(1, uint8_t(counter)));
        ++counter;
        return w;
    }
    Findings Analyze(uint8_t scene)
    {
        algorithm->AnalyzeFrame(Wrapper(scene));
        return Read();
    }
    Findings Read()
    {
        // A fresh results object for each read, so the findings come only from the algorithm's
        // state.
        AnalysisResults r(nullptr, true, 0, 0, 0);
        algorithm->WriteResults(r);
        return Findings{r.autocapture_status(), std::vector<int>(r.feedback()->begin(), r.feedback()->end()),
                        r.best_image()};
    }
    void Start(const std::string& profile, int mode)
    {
        // The profile must come before the mode: SetMode(1) without a profile is refused with 133.
        algorithm->SetProfile(Text(profile));
        algorithm->SetMode(mode);
    }

    std::shared_ptr<AutocaptureAlgorithm> algorithm;
    int counter = 0;
};

}  // namespace

TEST_F(VideoAutocapture, DefaultsAndThreeCompliantFramesCapture)
{
    EXPECT_EQ(algorithm->mode(), 0);
    EXPECT_EQ(algorithm->good_frames(), 3);
    EXPECT_EQ(algorithm->lenient_frames(), 0);
    EXPECT_EQ(Read().feedback, std::vector<int>{0});  // nothing found yet: [OFF]
    EXPECT_EQ(CodeOf([&] { algorithm->SetMode(1); }), 133);
    Start("P", 1);
    // With good_frames 3, the third compliant frame adds 2 to the feedback and turns the status to
    // 1.
    const Findings a = Analyze(1), b = Analyze(1), c = Analyze(1);
    EXPECT_EQ(a.feedback, std::vector<int>{1});
    EXPECT_EQ(b.feedback, std::vector<int>{1});
    EXPECT_EQ(c.feedback, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(c.status, 1);
    // The decision repeats while its conditions hold.
    EXPECT_EQ(Analyze(1).status, 1);
}

TEST_F(VideoAutocapture, ObserverReportsTheDecisionWithoutCapturing)
{
    // Mode 2 produces the same feedback as mode 1 on the third frame, but its status stays 0.
    Start("P", 2);
    Analyze(1);
    Analyze(1);
    const Findings c = Analyze(1);
    EXPECT_EQ(c.feedback, (std::vector<int>{1, 2}));
    EXPECT_EQ(c.status, 0);
}

TEST_F(VideoAutocapture, SettersRefuseAndKeepTheirValues)
{
    EXPECT_EQ(CodeOf([&] { algorithm->SetGoodFrames(0); }), 115);
    // While good_frames is 3, lenient 3 is refused, and so is 0 even though 0 is the default; 2 is
    // accepted, and then good_frames 2 is accepted.
    EXPECT_EQ(CodeOf([&] { algorithm->SetLenientFrames(3); }), 157);
    EXPECT_EQ(CodeOf([&] { algorithm->SetLenientFrames(0); }), 157);
    EXPECT_EQ(CodeOf([&] { algorithm->SetLenientFrames(2); }), 0);
    EXPECT_EQ(CodeOf([&] { algorithm->SetGoodFrames(2); }), 0);
    EXPECT_EQ(algorithm->lenient_frames(), 2);
    EXPECT_EQ(CodeOf([&] { algorithm->SetMinimumEvaluationTime(-0.5); }), 116);
    EXPECT_EQ(CodeOf([&] { algorithm->SetMinimumComplianceTime(std::nan("")); }), 116);
    EXPECT_EQ(CodeOf([&] { algorithm->SetProfile(Text("not a profile")); }), 114);
    EXPECT_FALSE(algorithm->has_profile());
    algorithm->SetProfile(Text("P"));
    EXPECT_EQ(fake::LivePersistingProfiles(), 1);
    qx_drevant_profile_t* first = algorithm->profile();
    // A failed SetProfile leaves the current profile in place, and a replacement keeps the count
    // of persisting profiles at 1.
    EXPECT_EQ(CodeOf([&] { algorithm->SetProfile(Text("")); }), 114);
    EXPECT_EQ(algorithm->profile(), first);  // the old one stays
    fake::SetClassifierLoaded(false);
    EXPECT_EQ(CodeOf([&] { algorithm->SetProfile(Text("P")); }), 132);
    fake::SetClassifierLoaded(true);
    algorithm->SetProfile(Text("P"));  // replaces: still one
    EXPECT_EQ(fake::LivePersistingProfiles(), 1);
}

TEST_F(VideoAutocapture, LenientFramesOfBothKinds)
{
    Start("P", 1);
    algorithm->SetLenientFrames(2);
    // With L = 2, too-far frames raise the counter 1, 2, 3 while good_count stays 1; the fourth
    // resets both to 0. No-face frames allow one frame fewer: 1, 2, then 0.
    Analyze(1);  // good 1
    std::vector<int> counters;
    for (int i = 0; i < 4; ++i) {
        Analyze(3);  // one face, too far
        counters.push_back(algorithm->lenient_counter());
        if (i < 3) { EXPECT_EQ(algorithm->good_count(), 1); }
    }
    EXPECT_EQ(counters, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(algorithm->good_count(), 0);

    counters.clear();
    for (int i = 0; i < 3; ++i) {
        Analyze(0);  // no face
        counters.push_back(algorithm->lenient_counter());
    }
    EXPECT_EQ(counters, (std::vector<int>{1, 2, 0}));
}

TEST_F(VideoAutocapture, DefaultLenienceAndCompliantFramesDoNotClearTheCounter)
{
    Start("P", 1);
    Analyze(1);
    Analyze(3);
    EXPECT_EQ(algorithm->lenient_counter(), 1);
    EXPECT_EQ(algorithm->good_count(), 1);
    // With L = 0, a too-far frame still counts 1 and keeps the good frame, but a frame with no
    // face resets both at once.
    Analyze(0);  // L = 0: a frame without a face resets
    EXPECT_EQ(algorithm->lenient_counter(), 0);
    EXPECT_EQ(algorithm->good_count(), 0);

    algorithm->Reset();
    algorithm->SetLenientFrames(1);
    std::vector<int> counters;
    // With L = 1, the two compliant frames leave the counter at 1; the next too-far frames make it
    // 2, then 0.
    for (uint8_t scene : {3, 1, 1, 3, 3}) {
        Analyze(scene);
        counters.push_back(algorithm->lenient_counter());
    }
    EXPECT_EQ(counters, (std::vector<int>{1, 1, 1, 2, 0}));
    EXPECT_EQ(algorithm->good_count(), 0);
}

TEST_F(VideoAutocapture, BestImageFollowsTheScores)
{
    Start("P", 2);
    algorithm->SetGoodFrames(10);
    fake::Scene s80, s90;
    s80.face.compliance = 80;
    s90.face.compliance = 90;
    fake::SetScene(80, s80);
    fake::SetScene(90, s90);
    // The frames get indexes 0 (score 80), 1 (90) and 2 (90), so the expected best byte 2 is the
    // second 90.
    Analyze(80);
    Analyze(90);
    const Findings third = Analyze(90);  // a tie: the newer frame wins
    ASSERT_TRUE(third.best);
    EXPECT_EQ((*third.best)[0], 2);
    EXPECT_FALSE(Analyze(3).best);     // score 0 drops it
    const Findings next = Analyze(0);  // while the best score is 0, each frame's image
    ASSERT_TRUE(next.best);
    // The no-face frame is index 4, so its own image becomes the best image.
    EXPECT_EQ((*next.best)[0], 4);
}

TEST_F(VideoAutocapture, MinimumEvaluationTimeHoldsTheCaptureBack)
{
    Start("P", 1);
    algorithm->SetMinimumEvaluationTime(2);
    algorithm->SetMinimumComplianceTime(1);
    // Even the third and fourth compliant frames, which capture in the default setup, get only [1]
    // under these minimum times.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Analyze(1).feedback, std::vector<int>{1});
}

TEST_F(VideoAutocapture, FacesOtherThanOne)
{
    Start("P", 1);
    EXPECT_EQ(Analyze(2).feedback, std::vector<int>{5});
    EXPECT_EQ(Analyze(0).feedback, std::vector<int>{4});
}

TEST_F(VideoAutocapture, CentreLineRuleOfATightlyCentredProfile)
{
    fake::Profile centred{{6, 8, 1}, {{{6, 2}, 0.495}, {{6, 3}, 0.505}, {{8, 2}, 1.5}, {{8, 3}, 2.0}, {{1, 2}, 0}}};
    fake::SetProfile("C", centred);
    fake::Profile unset{{6, 8, 1}, {{{8, 2}, 1.5}, {{8, 3}, 2.0}, {{1, 2}, 0}}};
    fake::SetProfile("U", unset);
    // The scenes differ only in the x of features 0 and 1 (the rest stay fixed at 300 and 200),
    // plus an optional status for metric 6.
    auto scene = [](float eyes, int status6) {
        fake::Scene s;
        s.face.features[0] = {eyes, 100};
        s.face.features[1] = {eyes, 100};
        s.face.features[4] = {300, 100};
        s.face.features[5] = {200, 100};
        s.face.scores[1] = 640;
        if (status6) s.face.statuses[6] = status6;
        return s;
    };
    fake::SetScene(10, scene(120, 0));
    fake::SetScene(11, scene(80, 0));
    fake::SetScene(12, scene(580, 0));
    fake::SetScene(13, scene(120, LOW));
    Start("C", 1);
    // Under C, an x of 120 passes, 80 gives [9] and 580 gives [10].
    EXPECT_EQ(Analyze(10).feedback, std::vector<int>{1});
    EXPECT_EQ(Analyze(11).feedback, std::vector<int>{9});
    EXPECT_EQ(Analyze(12).feedback, std::vector<int>{10});
    // Without MIN and MAX the range is 0: geometry decides, not the status.
    algorithm->SetProfile(Text("U"));
    // Scene 13 is scene 10 with metric 6 LOW: under U it passes, and scene 11 still fails on its
    // geometry.
    EXPECT_EQ(Analyze(13).feedback, std::vector<int>{1});
    EXPECT_EQ(Analyze(11).feedback, std::vector<int>{9});
    // A wide profile range uses the statuses.
    fake::SetProfile("W", fake::Profile{{6}, {{{6, 2}, 0.4}, {{6, 3}, 0.6}}});
    algorithm->SetProfile(Text("W"));
    // With range 0.4..0.6, the same LOW status now gives [9].
    EXPECT_EQ(Analyze(13).feedback, std::vector<int>{9});
}

TEST_F(VideoAutocapture, EachFeedbackRule)
{
    // Profile A lists every metric whose rule needs it listed; N none.
    fake::SetProfile("A", fake::Profile{{12, 17, 18, 19, 20, 21, 38, 39, 44, 45, 46, 47, 48, 49, 50, 51, 53, 62}, {}});
    fake::SetProfile("N", fake::Profile{{}, {}});
    const struct {
        const char* profile;
        std::map<int, int> statuses;
        std::vector<int> feedback;
    } cases[] = {
        {"N", {{1, LOW}}, {3}},
        {"N", {{2, LOW}}, {3}},
        {"N", {{4, LOW}}, {7}},
        {"N", {{9, HIGH}}, {8}},
        {"N", {{8, LOW}}, {8}},
        {"N", {{5, LOW}}, {12}},
        {"N", {{5, HIGH}}, {11}},
        {"N", {{10, VALUE}}, {6}},
        {"N", {{11, HIGH}}, {6}},
        {"N", {{10, OK}}, {1}},
        {"A", {{19, HIGH}}, {15}},
        {"N", {{19, HIGH}}, {1}},
        {"A", {{20, LOW}}, {15}},
        {"A", {{19, HIGH}, {20, LOW}}, {15, 15}},
        {"A", {{51, HIGH}}, {21}},
        {"A", {{50, LOW}}, {21}},
        {"A", {{17, HIGH}}, {18}},
        {"A", {{17, LOW}}, {19}},
        {"A", {{38, HIGH}}, {20}},
        {"A", {{12, HIGH}}, {39}},
        {"A", {{18, HIGH}}, {39}},
        {"N", {{31, LOW}}, {32}},
        {"N", {{28, HIGH}}, {32}},
        {"N", {{29, HIGH}}, {32}},
        {"N", {{30, HIGH}}, {30}},
        {"N", {{35, LOW}}, {31}},
        {"N", {{32, HIGH}}, {31}},
        {"N", {{34, HIGH}}, {29}},
        {"N", {{30, HIGH}, {33, HIGH}, {37, HIGH}, {36, HIGH}}, {30, 31}},
        {"N", {{37, HIGH}, {36, HIGH}}, {40, 33}},
        {"N", {{24, HIGH}}, {16}},
        {"N", {{24, LOW}}, {17}},
        {"N", {{27, HIGH}}, {34}},
        {"N", {{26, HIGH}}, {35}},
        {"N", {{25, HIGH}}, {36}},
        {"N", {{14, LOW}}, {13}},
        {"N", {{13, LOW}}, {13}},
        {"N", {{15, LOW}}, {13}},
        {"N", {{23, LOW}}, {13}},
        {"N", {{14, LOW}, {16, HIGH}}, {14}},
        {"N", {{14, HIGH}}, {14}},
        {"A", {{21, HIGH}}, {41}},
        {"A", {{53, LOW}}, {41}},
        {"N", {{21, HIGH}}, {1}},
        {"A", {{49, LOW}}, {23}},
        {"A", {{49, HIGH}}, {22}},
        {"A", {{44, LOW}}, {24}},
        {"A", {{45, LOW}}, {25}},
        {"A", {{46, LOW}}, {26}},
        {"A", {{47, LOW}}, {27}},
        {"A", {{48, LOW}}, {28}},
        {"A", {{39, HIGH}}, {38}},
        {"A", {{39, LOW}}, {37}},
        {"A", {{62, HIGH}}, {44}},
        {"A", {{62, LOW}}, {45}},
        {"N", {{4, LOW}, {5, HIGH}, {24, HIGH}}, {7, 11, 16}},
    };
    // A profile is set before mode 2 because a mode is refused without one.
    algorithm->SetProfile(Text("A"));
    algorithm->SetMode(2);
    // This keeps the compliance count from reaching the decision, which would otherwise append 2
    // after three compliant cases, such as the {10, OK} case.
    algorithm->SetGoodFrames(1000);
    // Each case gets its own scene id: the 56 cases use 100..155, which stays within uint8_t. The
    // id minus 100 is the case's index in the failure message.
    uint8_t id = 100;
    for (const auto& c : cases) {
        fake::Scene s;
        s.face.statuses = c.statuses;
        fake::SetScene(id, s);
        // Switched for each case: a rule that needs its metric listed fires under A but not N (19
        // HIGH gives [15] under A and [1] under N).
        algorithm->SetProfile(Text(c.profile));
        EXPECT_EQ(Analyze(id).feedback, c.feedback) << "case " << int(id - 100);
        ++id;
    }
}
