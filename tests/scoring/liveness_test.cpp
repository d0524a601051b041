// Liveness algorithm records, the liveness decision, and the liveness fusion of
// the scoring engine over whole requests.
#include "scoring/AlgorithmData.h"
#include "scoring/JsonError.h"
#include "scoring/LivenessDecision.h"
#include "scoring/Scoring.h"
#include "scoring/ScoringException.h"

#include "scoring_test_util.h"

#include <json/reader.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace Quelix::VideoApi;
using Quelix::QuelixException;

namespace {

Json::Value Parse(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    // newCharReader hands back an owned reader, and the unique_ptr frees it when Parse returns.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // A parse failure is recorded as a non-fatal test failure that shows the offending text, and
    // the value is still returned, so the calling test goes on running.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

// Exceptions thrown by AlgorithmData::Deserialize pass straight through to the caller, and
// RefusesBadObjects relies on that.
AlgorithmData Record(const std::string& json) { return AlgorithmData::Deserialize(Parse(json)); }

// A record of the algorithm with the score (negative: none).
AlgorithmData Scored(const char* name, double score)
{
    // The name is pasted into the JSON text without escaping, so it must not contain quotes or
    // backslashes; the record starts unscored (-1) because no "score" member is written.
    AlgorithmData record = Record(std::string("{\"name\":\"") + name + "\"}");
    // set_score does not check the range that Deserialize checks, so a test can build a record
    // scored above 100, as DetermineLiveness does later with 101.
    record.set_score(score);
    return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

TEST(AlgorithmRecord, ReadsNameScoreAndFlags)
{
    AlgorithmData b3 = Record(R"({"name": "B3", "score": 80})");
    EXPECT_EQ(QX_VIDEO_ALGORITHM_B3, b3.algorithm());
    EXPECT_EQ(1, b3.comparison());
    EXPECT_TRUE(b3.fusable());
    EXPECT_EQ(0, b3.minimum_threshold());
    EXPECT_EQ(80, b3.score());
    EXPECT_TRUE(b3.fuse());
    // A record that has a score member but no "continue_analysis" reads as false, while D2 below
    // has no score member and reads as true.
    EXPECT_FALSE(b3.continue_analysis());
    EXPECT_TRUE(b3.feedback().empty());
    EXPECT_TRUE(b3.extra_data().empty());

    AlgorithmData d2 = Record(R"({"name": "D2"})");
    EXPECT_EQ(QX_VIDEO_ALGORITHM_D2, d2.algorithm());
    EXPECT_EQ(2, d2.comparison());
    EXPECT_FALSE(d2.fusable());
    EXPECT_EQ(60, d2.minimum_threshold());
    EXPECT_EQ(-1, d2.score());
    EXPECT_TRUE(d2.fuse());
    EXPECT_TRUE(d2.continue_analysis());

    // A "score" member, even null, makes "continue_analysis" read.
    AlgorithmData n3c = Record(R"({"name": "N3_C", "score": null, "continue_analysis": true})");
    EXPECT_EQ(43, n3c.algorithm());
    EXPECT_EQ(-1, n3c.score());
    EXPECT_TRUE(n3c.continue_analysis());
    // Only a JSON boolean sets continue_analysis, so the string "yes" leaves it false.
    EXPECT_FALSE(Record(R"({"name": "N3_C", "score": 5, "continue_analysis": "yes"})").continue_analysis());

    EXPECT_EQ(-1, Record(R"({"name": "E1", "score": "90"})").score());  // a text score is ignored
    EXPECT_EQ(100, Record(R"({"name": "E1", "score": 100})").score());
    // Negative scores are kept as given; only scores above 100 are refused, as the 100.5 case in
    // the next test shows.
    EXPECT_EQ(-5, Record(R"({"name": "E1", "score": -5})").score());
    EXPECT_FALSE(Record(R"({"name": "B2", "do_not_fuse": true})").fuse());
    // Only a JSON true turns fusion off; the integer 1 leaves fuse() true.
    EXPECT_TRUE(Record(R"({"name": "B2", "do_not_fuse": 1})").fuse());

    // Every spoof-score family is fusable with minimum 0.
    for (const char* name : {"B2", "E1", "E5", "E9_W", "N1", "N4_F", "N9_J", "N7_W"}) {
        AlgorithmData r = Scored(name, 10);
        EXPECT_EQ(2, r.comparison()) << name;
        EXPECT_TRUE(r.fusable()) << name;
        EXPECT_EQ(0, r.minimum_threshold()) << name;
    }
}

TEST(AlgorithmRecord, RefusesBadObjects)
{
    // Each row gives the input, the code expected on a QuelixException (or 0 when a
    // std::runtime_error is expected instead), and the exact message.
    struct {
        const char* json;
        int code;  // 0: a plain runtime error
        const char* text;
    } cases[] = {
        {R"({"name": "E1", "score": 100.5})", 400,
         R"({"error":{"code":-6,"description":"\"score\" cannot be a greater than 100."}})"},
        {R"({"name": "b3"})", 400, R"({"error":{"code":-6,"description":"Invalid algorithm name b3 specified."}})"},
        {R"({"name": 12})", 400, R"({"error":{"code":-6,"description":"Invalid algorithm name 12 specified."}})"},
        {R"({"score": 10})", -3, "Required field \"name\" is missing."},
        {R"({"name": null})", -3, "Required field \"name\" is missing."},
        {R"({"name": "M3"})", 0, "Unknown Algorithm"},
        {R"({"name": "M9"})", 0, "Unknown Algorithm"},
    };
    // Every row must throw; the row is reported as a failure if Record returns. The rows show that
    // names are case-sensitive ("b3" is refused) and that a numeric name is echoed as text.
    for (const auto& c : cases) {
        try {
            Record(c.json);
            ADD_FAILURE() << c.json;
        } catch (const QuelixException& e) {
            EXPECT_EQ(c.code, e.code) << c.json;
            EXPECT_EQ(c.text, e.message) << c.json;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(0, c.code) << c.json;
            EXPECT_STREQ(c.text, e.what()) << c.json;
        }
    }
    // An array or object as the name: the JSON library's own error.
    EXPECT_THROW(Record(R"({"name": ["B2"]})"), std::exception);
    EXPECT_THROW(Record(R"({"name": {"x": 1}})"), std::exception);
}

TEST(AlgorithmRecord, ThresholdsAndVerdicts)
{
    AlgorithmData d2 = Scored("D2", 55);
    // D2 raises a threshold below its minimum of 60 up to 60, so score 55 is compared with 60. D2
    // is comparison 2 (a spoof score), so it is live when the score is below the threshold.
    d2.set_threshold(50);
    EXPECT_EQ(60, d2.threshold());
    EXPECT_TRUE(d2.IsLive());
    AlgorithmData b2 = Scored("B2", 75);
    b2.set_threshold(50);
    EXPECT_EQ(50, b2.threshold());
    b2.set_threshold(75);
    // With comparison 2, live means score < threshold. Here 75 < 75 is false, so the record is a
    // spoof.
    EXPECT_FALSE(b2.IsLive());  // a spoof score equal to the threshold is a spoof
    b2.set_threshold(std::nan(""));
    EXPECT_EQ(0, b2.threshold());  // not a number gives the minimum

    AlgorithmData b3 = Scored("B3", 75);
    b3.set_threshold(75);
    // With comparison 1, live means score >= threshold, so B3 at 75 is live at exactly 75.
    EXPECT_TRUE(b3.IsLive());  // a liveness score equal to the threshold is live

    AlgorithmData unscored = Scored("B2", -1);
    // IsLive refuses an unscored (-1) record by throwing instead of returning a verdict.
    try {
        unscored.IsLive();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Error Evaluating Score to Determine Liveness", e.what());
    }
    // The two scores are equal, so the order comes from the algorithm, not from the score.
    EXPECT_TRUE(Scored("B2", 1) < Scored("D2", 1));
    EXPECT_FALSE(Scored("D2", 1) < Scored("B2", 1));
}

TEST(AlgorithmRecord, SerializesNameScoreAndFeedback)
{
    AlgorithmData record = Record(R"({"name": "B2", "do_not_fuse": true})");
    record.AddFeedback(QX_VIDEO_DETECTION_FEEDBACK_NO_FACE_DETECTED);
    record.AddFeedback(QX_VIDEO_DETECTION_FEEDBACK_INVALID_FRAME_DUE_TO_BLUR);
    record.AddExtraData(3.5);
    // Serialize writes the score as a double even when it is -1, carries do_not_fuse through,
    // lists feedback by name in the order added, and leaves out continue_analysis.
    Json::Value out = record.Serialize();
    EXPECT_EQ("B2", out["name"].asString());
    EXPECT_TRUE(out["score"].isDouble());
    EXPECT_EQ(-1, out["score"].asDouble());
    EXPECT_TRUE(out["do_not_fuse"].asBool());
    ASSERT_EQ(2u, out["feedback"].size());
    EXPECT_EQ("NO_FACE_DETECTED", out["feedback"][0].asString());
    EXPECT_EQ("INVALID_FRAME_DUE_TO_BLUR", out["feedback"][1].asString());
    EXPECT_FALSE(out.isMember("continue_analysis"));

    record.set_score(30);
    // After a score is set, the serialized feedback array is empty, even though two items were
    // added earlier.
    out = record.Serialize();
    EXPECT_TRUE(out["feedback"].isArray());
    EXPECT_EQ(0u, out["feedback"].size());

    // Read back: "continue_analysis" becomes false once a score is written.
    AlgorithmData back = AlgorithmData::Deserialize(out);
    EXPECT_EQ(30, back.score());
    EXPECT_FALSE(back.fuse());
    EXPECT_FALSE(back.continue_analysis());

    AlgorithmData bad = Scored("B2", -1);
    // Serialize refuses this cast feedback value by throwing std::out_of_range.
    bad.AddFeedback(static_cast<qx_video_detection_feedback_t>(12));
    EXPECT_THROW(bad.Serialize(), std::out_of_range);
}

TEST(AlgorithmRecord, ErrorJsonText)
{
    // Quotes and backslashes are escaped, and a newline becomes the two characters \n.
    EXPECT_EQ(R"({"error":{"code":-6,"description":"a \"b\" \\ c\n"}})", Quelix::ToJsonError(-6, "a \"b\" \\ c\n"));
    // The exception overload escapes the message once more, so an inner JSON error ends up as a
    // quoted string under the outer code 400.
    QuelixException nested(400, Quelix::ToJsonError(-6, "x"));
    EXPECT_EQ(R"({"error":{"code":400,"description":"{\"error\":{\"code\":-6,\"description\":\"x\"}}"}})",
              Quelix::ToJsonError(nested));
}

// ---------------------------------------------------------------------------
// Decision

TEST(LivenessDecision, SecurityLevelAndSpoofThreshold)
{
    // The pairs fit spoof = 100 - 0.94 * level, for example 50 -> 100 - 47 = 53. Levels outside
    // 0..100 are not clamped: -10 -> 109.4 and 110 -> -3.4. Both directions and the Scoring
    // wrapper are checked on every pair.
    const double pairs[][2] = {{100, 6}, {75, 29.5}, {50, 53}, {0, 100}, {-10, 109.4}, {110, -3.4}};
    for (const auto& p : pairs) {
        EXPECT_NEAR(p[1], ConvertSecurityLevelToSpoofScore(p[0]), 1e-12);
        EXPECT_NEAR(p[0], ConvertSpoofScoreToSecurityLevel(p[1]), 1e-12);
        EXPECT_NEAR(p[1], Quelix::ScoringApi::Scoring::ConvertSecurityLevelToSpoofScore(p[0]), 1e-12);
    }
}

TEST(LivenessDecision, FusedSpoofScore)
{
    // Unscored entries such as N2 at -1 are left out of the fusion. Fusing two equal scores can
    // give less than either one: 53 and 53 give 46.9891.
    EXPECT_SHOWN(34.0229, FuseSpoofScores({Scored("B2", 40), Scored("E1", 30)}));
    EXPECT_SHOWN(46.9891, FuseSpoofScores({Scored("B2", 53), Scored("N1", 53)}));
    EXPECT_SHOWN(53.9837, FuseSpoofScores({Scored("B2", 60), Scored("E1", 10), Scored("N2", -1)}));
    EXPECT_SHOWN(93.9794, FuseSpoofScores({Scored("B2", 100), Scored("E1", 100)}));
    EXPECT_EQ(0, FuseSpoofScores({Scored("B2", 0), Scored("E1", 0)}));
    // With no usable spoof score the result is -1. B3 is a liveness score and never takes part, so
    // an unscored B2 next to B3 also gives -1.
    EXPECT_EQ(-1, FuseSpoofScores({}));
    EXPECT_EQ(-1, FuseSpoofScores({Scored("B2", -1), Scored("B3", 90)}));
    // A lone D2 score passes through unchanged even though D2 is not fusable.
    EXPECT_EQ(42, FuseSpoofScores({Scored("D2", 42), Scored("B3", 90)}));
    EXPECT_EQ(-1, FuseSpoofScores({Scored("B2", std::nan(""))}));  // not a number is left out
}

TEST(LivenessDecision, VerdictFromFusedScore)
{
    // Each row is judged at level 50, whose spoof threshold is 53, so a fused score below 53 is
    // live and 53 or above is a spoof.
    struct {
        std::vector<AlgorithmData> records;
        double level;
        double verdict;
    } cases[] = {
        {{}, 50, kUndecided},
        {{Scored("B2", -1), Scored("E1", -3)}, 50, kUndecided},
        {{Scored("B3", 90)}, 50, kUndecided},  // liveness scores are ignored
        {{Scored("B2", 53)}, 50, kSpoof},      // 53 is not below 53
        {{Scored("B2", 52.99)}, 50, kLive},
        {{Scored("B2", 53), Scored("E1", 53)}, 50, kLive},  // 46.99 < 53
        {{Scored("B2", 60), Scored("E1", 10), Scored("N1", -1)}, 50, kSpoof},
        {{Scored("D2", 40)}, 50, kLive},  // D2 takes part although not fusable
        {{Scored("D2", 55)}, 50, kSpoof},
        {{Scored("B2", 10), Scored("B3", 0)}, 50, kLive},
    };
    // Fused scores of -1 (no usable spoof score) come out as kUndecided.
    for (const auto& c : cases) EXPECT_EQ(c.verdict, DetermineLiveness(c.records, c.level));
    // Two scores of 0 are live at every level from 0 to 100.
    for (int level = 0; level <= 100; ++level)
        EXPECT_EQ(kLive, DetermineLiveness({Scored("B2", 0), Scored("E1", 0)}, level));
    // A single usable score above 100 (set on a record) is undecided.
    EXPECT_EQ(kUndecided, DetermineLiveness({Scored("B2", 101)}, 50));
}

TEST(LivenessDecision, PerAlgorithmChecks)
{
    // D2 at 55 is judged against its 60 minimum and passes, so the call returns false; 65 fails
    // that check and returns true.
    bool noFusable = false, noScore = false;
    EXPECT_FALSE(UnilateralPAD({Scored("D2", 55)}, 50, noFusable, noScore, {}));
    EXPECT_TRUE(noFusable);
    EXPECT_FALSE(noScore);
    EXPECT_TRUE(UnilateralPAD({Scored("D2", 65)}, 50, noFusable, noScore, {}));
    // An unscored record sets both flags. The B3 call below clears both, so each call rewrites the
    // flags.
    EXPECT_FALSE(UnilateralPAD({Scored("B2", -1)}, 50, noFusable, noScore, {}));
    EXPECT_TRUE(noFusable);
    EXPECT_TRUE(noScore);
    EXPECT_FALSE(UnilateralPAD({Scored("B3", 10)}, 50, noFusable, noScore, {}));
    EXPECT_FALSE(noFusable);
    EXPECT_FALSE(noScore);
    // The map's threshold takes the place of the level's.
    EXPECT_TRUE(UnilateralPAD({Scored("B2", 40)}, 50, noFusable, noScore, {{QX_VIDEO_ALGORITHM_B2, 30}}));
    EXPECT_FALSE(UnilateralPAD({Scored("B2", 40)}, 30, noFusable, noScore, {{QX_VIDEO_ALGORITHM_B2, 50}}));

    // The caller's records keep their thresholds.
    std::vector<AlgorithmData> mine{Scored("B2", 40)};
    mine[0].set_threshold(7);
    UnilateralPAD(mine, 50, noFusable, noScore, {});
    EXPECT_EQ(7, mine[0].threshold());

    EXPECT_FALSE(CheckLivenessOverride({}, 50, 60, {}));
    EXPECT_FALSE(CheckLivenessOverride({Scored("B3", 74)}, 50, 60, {}));  // judged at 75
    EXPECT_TRUE(CheckLivenessOverride({Scored("B3", 75)}, 50, 60, {}));
    EXPECT_FALSE(CheckLivenessOverride({Scored("B3", 80)}, 50, 85, {}));
    // A failing fusable spoof score blocks the override, while a failing D2 does not, and a
    // request with no liveness score cannot be overridden.
    EXPECT_FALSE(CheckLivenessOverride({Scored("B3", 90), Scored("B2", 60)}, 50, 60, {}));  // a fusable spoof
    EXPECT_TRUE(CheckLivenessOverride({Scored("B3", 90), Scored("D2", 70)}, 50, 60, {}));   // D2 is not fusable
    EXPECT_FALSE(CheckLivenessOverride({Scored("B2", 10)}, 50, 60, {}));                    // no liveness score

    bool noLiveness = false;
    // B3 at 80 clears the 70 threshold; the B2 spoof score is not considered here.
    EXPECT_TRUE(MultilateralLiveness({Scored("B3", 80), Scored("B2", 99)}, 70, noLiveness));
    EXPECT_FALSE(noLiveness);
    EXPECT_FALSE(MultilateralLiveness({Scored("B3", 60)}, 70, noLiveness));
    // The flag is set only when no liveness score is usable, whether the only one is unscored or
    // the list is empty.
    EXPECT_FALSE(MultilateralLiveness({Scored("B3", -1)}, 70, noLiveness));
    EXPECT_TRUE(noLiveness);
    EXPECT_FALSE(MultilateralLiveness({}, 70, noLiveness));
    EXPECT_TRUE(noLiveness);

    bool none = false;
    EXPECT_TRUE(MultilateralEventDetection(
        {EventData(QX_VIDEO_FACE_EVENT_BLINK, -1), EventData(QX_VIDEO_FACE_EVENT_SMILE, 51)}, none));
    EXPECT_FALSE(none);
    none = false;
    EXPECT_FALSE(MultilateralEventDetection(
        {EventData(QX_VIDEO_FACE_EVENT_BLINK, -1), EventData(QX_VIDEO_FACE_EVENT_SMILE, 50)}, none));
    EXPECT_FALSE(none);  // left as the caller set it
    // The flag is set only when no event has a score at all.
    EXPECT_FALSE(MultilateralEventDetection({EventData(QX_VIDEO_FACE_EVENT_BLINK, -1)}, none));
    EXPECT_TRUE(none);
    none = false;
    EXPECT_FALSE(MultilateralEventDetection({}, none));
    EXPECT_TRUE(none);
}

TEST(LivenessDecision, CombinedVerdicts)
{
    // Each event is a blink: one passing at 80, one failing at 20 and one unscored.
    const EventData pass(QX_VIDEO_FACE_EVENT_BLINK, 80);
    const EventData fail(QX_VIDEO_FACE_EVENT_BLINK, 20);
    const EventData unscored(QX_VIDEO_FACE_EVENT_BLINK, -1);
    struct {
        const char* what;
        std::vector<AlgorithmData> records;
        std::vector<EventData> events;
        double verdict;
    } cases[] = {
        {"every spoof score unscored", {Scored("B2", -1), Scored("B3", 99)}, {pass}, kUndecided},
        {"spoof without override", {Scored("B2", 70)}, {}, kSpoof},
        {"only a non-fusable spoof score", {Scored("D2", 10)}, {}, kSpoof},
        {"spoof overridden by liveness", {Scored("D2", 70), Scored("B2", 10), Scored("B3", 90)}, {}, kLive},
        {"no algorithms, no events", {}, {}, kUndecided},
        {"spoof scores only, live", {Scored("B2", 10)}, {}, kLive},
        {"spoof scores and passing events", {Scored("B2", 10)}, {pass}, kLive},
        {"spoof scores and failing events", {Scored("B2", 10)}, {fail}, kSpoof},
        {"spoof scores and unscored events", {Scored("B2", 10)}, {unscored}, kSpoof},
        {"liveness only, unscored events", {Scored("B3", -1)}, {unscored}, kUndecided},
        {"liveness and events pass", {Scored("B2", 10), Scored("B3", 90)}, {pass}, kLive},
        {"liveness passes, events fail", {Scored("B2", 10), Scored("B3", 90)}, {fail}, kSpoof},
        {"liveness fails", {Scored("B2", 10), Scored("B3", 20)}, {pass}, kSpoof},
        {"liveness without events", {Scored("B2", 10), Scored("B3", 90)}, {}, kLive},
        {"liveness low without events", {Scored("B2", 10), Scored("B3", 20)}, {}, kSpoof},
        {"liveness unscored, spoof live", {Scored("B2", 10), Scored("B3", -1)}, {}, kLive},
        {"liveness unscored alone", {Scored("B3", -1)}, {}, kUndecided},
    };
    // Each row is judged with 50 for both level arguments and an empty threshold map; an unscored
    // event next to a live spoof score still ends as kSpoof.
    for (const auto& c : cases) EXPECT_EQ(c.verdict, DetermineLiveness(c.records, c.events, 50, 50, {})) << c.what;
}

// ---------------------------------------------------------------------------
// Liveness fusion over whole requests

namespace {

// The level text is inserted verbatim, so the tests can pass null, a quoted string, true or 1e999
// in its place.
std::string Request(const std::string& algorithms, const std::string& level = "50")
{
    return R"({"video": {"workflow_data": {"algorithms": )" + algorithms + R"(, "security_level": )" + level + "}}}";
}

}  // namespace

// Answers follow the decision: 1 for live, 2 for spoof, and -1 for undecided, for example with no
// algorithms or with only a liveness score.
TEST(LivenessFusion, Answers)
{
    using Quelix::ScoringApi::Scoring;
    struct {
        std::string json;
        int answer;
    } cases[] = {
        {Request(R"([{"name": "B2", "score": 10}])"), 1},
        {Request(R"([{"name": "B2", "score": 80}])"), 2},
        {Request("[]"), -1},
        {Request(R"([{"name": "B3", "score": 99}])"), -1},
        {Request(R"([{"name": "B2", "score": 53}, {"name": "E1", "score": 53}])"), 1},
        {Request(R"([{"name": "B2", "score": 60}, {"name": "E1", "score": 10}, {"name": "N1"}])"), 2},
        {Request(R"([{"name": "B2", "score": 40}])", "80"), 2},  // threshold 24.8
        // Comments and other members are accepted.
        {"/* request */ {\"video\": {\"meta_data\": {\"x\": [1, 2]}, \"workflow_data\": {\"algorithms\": "
         "[{\"name\": \"B2\", \"score\": 10}], // one\n \"security_level\": 50.0}}, \"extra\": true}",
         1},
    };
    // At level 80 the threshold is 100 - 75.2 = 24.8, and 40 is not below it, so the answer is 2.
    for (const auto& c : cases) EXPECT_EQ(c.answer, Scoring::FuseLiveness(c.json)) << c.json;
}

TEST(LivenessFusion, Failures)
{
    using Quelix::ScoringApi::Scoring;
    using Quelix::ScoringApi::ScoringException;
    // An unknown name comes back as code 303 with the record's own JSON error text as the message.
    const std::string invalidName = R"({"error":{"code":-6,"description":"Invalid algorithm name X1 specified."}})";
    struct {
        std::string json;
        int code;
        // Codes as the rows show them: 300 for unparsable text (including an empty string and an
        // overflowing 1e999), 301 for a missing or null required field, 302 for a field of the
        // wrong type, and 303 for a refused algorithm record or a top-level value that is not an
        // object.
        std::string details;  // empty: not checked
    } cases[] = {
        {"{", 300, "The liveness JSON could not be parsed."},
        {"", 300, "The liveness JSON could not be parsed."},
        {"{\"video\": }", 300, ""},
        {Request(R"([{"name": "B2", "score": 40}])", "1e999"), 300, ""},  // no infinity in JSON
        {"{}", 301, "Required field \"video\" is missing."},
        {"null", 301, "Required field \"video\" is missing."},
        {R"({"video": null})", 301, "Required field \"video\" is missing."},
        {R"({"video": {}})", 301, "Required field \"workflow_data\" is missing."},
        {R"({"video": {"workflow_data": {"security_level": 50}}})", 301, "Required field \"algorithms\" is missing."},
        {Request(R"([{"name": "B2", "score": 10}])", "null"), 301, "Required field \"security_level\" is missing."},
        {R"({"video": {"workflow_data": {"algorithms": [{"name": "B2"}]}}})", 301,
         "Required field \"security_level\" is missing."},
        {Request(R"([{"score": 10}])"), 301, "Required field \"name\" is missing."},
        // A bad algorithm object is reported before a missing level.
        {R"({"video": {"workflow_data": {"algorithms": [{"name": "X1"}]}}})", 303, invalidName},
        {Request(R"({"name": "B2"})"), 302, "Field \"algorithms\" has the wrong type."},
        {Request(R"([{"name": "B2"}, 3])"), 302, "Field \"algorithms\" has the wrong type."},
        {Request("[]", "\"50\""), 302, "Field \"security_level\" has the wrong type."},
        {Request("[]", "true"), 302, "Field \"security_level\" has the wrong type."},
        {Request(R"([{"name": "X1"}])"), 303, invalidName},
        {Request(R"([{"name": "B2", "score": 101}])"), 303,
         R"({"error":{"code":-6,"description":"\"score\" cannot be a greater than 100."}})"},
        {Request(R"([{"name": "M4", "score": 1}])"), 303, "Unknown Algorithm"},
        {Request(R"([{"name": ["B2"]}])"), 303, ""},
        {"[1, 2]", 303, ""},
        {"42", 303, ""},
        {R"({"video": [1]})", 303, ""},
        {R"({"video": {"workflow_data": "x"}})", 303, ""},
    };
    for (const auto& c : cases) {
        try {
            // Every row must throw a ScoringException; returning an answer counts as a failure.
            Scoring::FuseLiveness(c.json);
            ADD_FAILURE() << c.json;
        } catch (const ScoringException& e) {
            EXPECT_EQ(c.code, e.code) << c.json;
            if (!c.details.empty()) { EXPECT_EQ(c.details, e.message) << c.json; }
            // Even on rows where the details are not checked, the message must not be empty.
            EXPECT_FALSE(e.message.empty()) << c.json;
        }
    }
}

TEST(LivenessFusion, NestingAndSizeLimits)
{
    using Quelix::ScoringApi::Scoring;
    using Quelix::ScoringApi::ScoringException;
    // 0 stands for an accepted request, whatever answer was returned; otherwise the thrown code
    // comes back.
    auto code = [](const std::string& json) {
        try {
            Scoring::FuseLiveness(json);
            return 0;
        } catch (const ScoringException& e) {
            return e.code;
        }
    };
    // Far deeper than the limit: refused as unparsable, without exhausting the stack.
    for (std::size_t depth : {65u, 1000u, 100000u}) {
        // This builds depth '[' followed by depth ']', a pure array nest already refused at depth
        // 65.
        EXPECT_EQ(300, code(std::string(depth, '[') + std::string(depth, ']'))) << depth;
        std::string objects;
        for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
        // This builds depth copies of {"a": around the value 1, then closes every object.
        objects += "1" + std::string(depth, '}');
        EXPECT_EQ(300, code(objects)) << depth;
    }
    // Nesting within the limit inside an ignored member is fine.
    std::string deep = std::string(40, '[') + std::string(40, ']');
    // Forty levels of arrays under an unknown member are parsed and ignored, and the answer is
    // still 1.
    EXPECT_EQ(1, Scoring::FuseLiveness(R"({"extra": )" + deep +
                                       R"(, "video": {"workflow_data": {"algorithms": )"
                                       R"([{"name": "B2", "score": 10}], "security_level": 50}}})"));
    // Longer than the size limit.
    std::string huge = Request(R"([{"name": "B2", "score": 10}])");
    // kMaxLivenessBytes spaces are inserted just after the opening brace. Whitespace counts toward
    // the size, so the whole text exceeds the limit and is refused with 300.
    huge.insert(1, std::string(Scoring::kMaxLivenessBytes, ' '));
    EXPECT_EQ(300, code(huge));
}
