// The exported qx_scoring_* interface: handles, last errors, array arguments,
// the workflow arrays, and a table of bad calls.
#include "qx_scoring.h"

#include "scoring_test_util.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>
#include <functional>
#include <limits>
#include <utility>
#include <memory>
#include <string>

namespace {

// Lets std::unique_ptr release a handle through qx_scoring_destroy, so each test's handle is
// destroyed when the test scope ends, even when a fatal ASSERT returns from the test early.
struct HandleDeleter {
    void operator()(qx_scoring_t* h) const { qx_scoring_destroy(h); }
};
using Handle = std::unique_ptr<qx_scoring_t, HandleDeleter>;

// Creates a handle and records a non-fatal failure if creation gave null; the test still
// continues, and its later calls then run against a null handle.
Handle Make()
{
    Handle h(qx_scoring_create());
    EXPECT_NE(nullptr, h.get());
    return h;
}

}  // namespace

// A new handle starts with last error 0 and empty details, while the null handle has its own
// answers: code 101 and null details.
TEST(ScoringInterface, VersionAndFreshHandle)
{
    EXPECT_EQ(1030109, qx_scoring_get_version());
    EXPECT_STREQ("Quelix Scoring Library, version 1.3.1.9 r164442", qx_scoring_get_version_string());
    Handle h = Make();
    EXPECT_EQ(0, qx_scoring_get_last_error(h.get()));
    EXPECT_STREQ("", qx_scoring_get_last_error_details(h.get()));
    // 101 is the same code the bad-call table below expects when a required pointer argument is
    // null.
    EXPECT_EQ(101, qx_scoring_get_last_error(nullptr));
    EXPECT_EQ(nullptr, qx_scoring_get_last_error_details(nullptr));
    // Destroying a null handle must return without crashing.
    qx_scoring_destroy(nullptr);
}

// Each exported call on a valid handle returns the engine's result unchanged and leaves the last
// error at 0; the expected values are written to a few significant digits.
TEST(ScoringInterface, ResultsPassThrough)
{
    Handle h = Make();
    const float scores[] = {3, 4};
    const float weights[] = {1, 2};
    // Both percent scores come from galleries of size 1, and the last argument of the percent
    // fusions below is 1.
    const int galleries[] = {1, 1};
    const float percents[] = {0.9f, 0.8f};
    EXPECT_SHOWN(5.7665, qx_scoring_fuse_fmr_scores(h.get(), scores, 2));
    EXPECT_SHOWN(6.1019, qx_scoring_fuse_fmr_scores_with_minimum(h.get(), scores, 2, 2));
    EXPECT_SHOWN(5.1990, qx_scoring_fuse_fmr_scores_with_weights(h.get(), scores, 2, weights, 2));
    EXPECT_SHOWN(0.98158, qx_scoring_fuse_percent_scores(h.get(), percents, 2, galleries, 2, 1));
    // Equal weights of 1 and 1 must give exactly the unweighted percent result, 0.98158.
    EXPECT_SHOWN(0.98158, qx_scoring_fuse_percent_scores_with_weights(h.get(), percents, 2, galleries, 2,
                                                                      std::array<float, 2>{1, 1}.data(), 2, 1));
    // The rank scores {3, 4} fuse to 7, their sum.
    EXPECT_EQ(7, qx_scoring_fuse_rank_scores(h.get(), scores, 2));
    EXPECT_SHOWN(3.6990, qx_scoring_fuse_multi_sample_fmr_scores(h.get(), scores, 2));
    EXPECT_SHOWN(0.39996, qx_scoring_fuse_ranked_quality_fte_scores(h.get(), std::array<double, 1>{0.2}.data(), 1, 10));
    EXPECT_SHOWN(5.9240, qx_scoring_fuse_d600_d900(h.get(), 100, 80, 2));
    const qx_scoring_algorithm_t algorithms[] = {QX_SCORING_ALGORITHM_D600, QX_SCORING_ALGORITHM_F200};
    // D600 paired with F200 calls for normalisation; with a count of 1 only D600 is read, and it
    // alone needs no change.
    EXPECT_EQ(QX_SCORING_METHOD_NORMALIZE, qx_scoring_get_scoring_method(h.get(), algorithms, 2));
    EXPECT_EQ(QX_SCORING_METHOD_NO_CHANGE, qx_scoring_get_scoring_method(h.get(), algorithms, 1));
    // A count of 0 with a null array is an empty list, not a null-pointer error, and gives no
    // change.
    EXPECT_EQ(QX_SCORING_METHOD_NO_CHANGE, qx_scoring_get_scoring_method(h.get(), nullptr, 0));
    EXPECT_EQ(5, qx_scoring_normalize(h.get(), 0.5f, 2, 3));
    EXPECT_SHOWN(0.29087, qx_scoring_convert_missing_score_data_to_fmr_score(h.get(), 1000, 100, 1));
    // The expected 10 equals 12 minus log10(100); the reverse call gives 4.99998, just below 4
    // plus log10(10).
    EXPECT_SHOWN(10, qx_scoring_convert_fmr_score_to_fpir_score(h.get(), 12, 100));
    EXPECT_SHOWN(4.99998, qx_scoring_convert_fpir_score_to_fmr_score(h.get(), 4, 10));
    EXPECT_SHOWN(0.9, qx_scoring_convert_fmr_score_to_percent_score(h.get(), 10.7874f, 100));
    EXPECT_SHOWN(0.86847, qx_scoring_convert_fpir_score_to_percent_score(h.get(), 8));
    EXPECT_SHOWN(87, qx_scoring_convert_percent_score_to_fmr_score(h.get(), 1, 100));
    EXPECT_SHOWN(16.135, qx_scoring_convert_percent_score_to_fpir_score(h.get(), 0.99f));
    EXPECT_SHOWN(2.6611, qx_scoring_convert_equal_error_rate_to_q(h.get(), 0.01f));
    EXPECT_SHOWN(2.8372, qx_scoring_convert_error_rates_to_q(h.get(), 0.001f, 0.01f));
    EXPECT_SHOWN(2.2540, qx_scoring_convert_identification_error_rates_to_q(h.get(), 0.01f, 0.05f, 100));
    EXPECT_SHOWN(1.3395, qx_scoring_convert_recognition_rate_to_q(h.get(), 0.9f, 10));
    // The exponent 0.01 maps to q = 2 and q = 2 maps back to exactly 0.01, so the two conversions
    // are inverses on this pair.
    EXPECT_SHOWN(2, qx_scoring_convert_power_law_exponent_to_q(h.get(), 0.01f));
    EXPECT_FLOAT_EQ(0.01f, qx_scoring_convert_q_to_power_law_exponent(h.get(), 2));
    EXPECT_SHOWN(43.429, qx_scoring_convert_q_to_fusion_weight(h.get(), 2));
    EXPECT_SHOWN(0.086147, qx_scoring_calculate_confidence(h.get(), 3, 1, 2));
    EXPECT_SHOWN(2, qx_scoring_calculate_expected_fmr_score_at_rank(h.get(), 10, 1000));
    EXPECT_SHOWN(0.095208, qx_scoring_calculate_fpir_for_fmr_score_at_rank(h.get(), 3, 1, 100));
    // A single B2 score of 10 at security level 50 must give a live decision.
    EXPECT_EQ(
        QX_SCORING_LIVENESS_LIVE,
        qx_scoring_fuse_liveness(
            h.get(),
            R"({"video": {"workflow_data": {"algorithms": [{"name": "B2", "score": 10}], "security_level": 50}}})"));

    // Shift and scale start at 9, so the call is seen to overwrite them. The list holds
    // log10(100/i) + 0.5 for i = 1..100, running from 2.5 (i = 1) down to 0.5 (i = 100). It is
    // built so that the fit should find shift 0.5 and scale 1.
    float shift = 9, scale = 9;
    std::vector<float> list;
    for (int i = 1; i <= 100; ++i) list.push_back(static_cast<float>(std::log10(100.0 / i) + 0.5));
    EXPECT_EQ(0, qx_scoring_calculate_normalization_parameters(h.get(), list.data(), list.size(), &shift, &scale));
    EXPECT_NEAR(0.5, shift, 1e-5);
    EXPECT_NEAR(1, scale, 1e-5);
    // An empty list is not an error; it yields the identity, shift 0 and scale 1.
    EXPECT_EQ(0, qx_scoring_calculate_normalization_parameters(h.get(), nullptr, 0, &shift, &scale));
    EXPECT_EQ(0, shift);
    EXPECT_EQ(1, scale);
    EXPECT_EQ(0, qx_scoring_get_last_error(h.get()));
}

// When the engine returns -1 because it cannot score the input, that is a result, not a failure,
// so the last error stays 0.
TEST(ScoringInterface, EngineMinusOneIsNoError)
{
    Handle h = Make();
    const float scores[] = {0.9f, 0.8f};
    const int galleries[] = {1};
    // Two percent scores but only one gallery size: the engine can't pair them and returns -1.
    EXPECT_EQ(-1, qx_scoring_fuse_percent_scores(h.get(), scores, 2, galleries, 1, 1));
    EXPECT_EQ(0, qx_scoring_get_last_error(h.get()));
    EXPECT_EQ(0, qx_scoring_fuse_fmr_scores(h.get(), nullptr, 0));  // the array is not read
    EXPECT_EQ(0, qx_scoring_get_last_error(h.get()));
    // Zero fingers gives the engine's -1 without an error.
    EXPECT_EQ(-1, qx_scoring_fuse_d600_d900(h.get(), 100, 80, 0));
    EXPECT_EQ(0, qx_scoring_get_last_error(h.get()));
    // An empty algorithm list gives no decision, with no error.
    EXPECT_EQ(
        QX_SCORING_LIVENESS_NO_DECISION,
        qx_scoring_fuse_liveness(h.get(), R"({"video": {"workflow_data": {"algorithms": [], "security_level": 50}}})"));
    EXPECT_EQ(0, qx_scoring_get_last_error(h.get()));
}

// Each row makes one failing call and records its return value, its error code and, when not null,
// its exact details text.
TEST(ScoringInterface, BadCalls)
{
    Handle h = Make();
    const float scores[] = {3, 4};
    float shift = 7, scale = 7;
    // The output pointers start null and the stage count at 99, so after the table the test can
    // confirm that no failed workflow call wrote them.
    const qx_scoring_algorithm_t* algorithms = nullptr;
    const int* counts = nullptr;
    const float* candidates = nullptr;
    size_t stages = 99;
    // 5000 nested brackets; this depth must be refused with code 300, like any other text that
    // can't be parsed.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // For functions that return a code instead of a score (normalisation parameters, workflow),
    // the failure value equals the code, e.g. 101 and 101.
    struct {
        const char* what;
        std::function<double(qx_scoring_t*)> call;
        double failure;
        int code;
        const char* details;  // null: not checked
    } cases[] = {
        {"not JSON", [](qx_scoring_t* h) { return qx_scoring_fuse_liveness(h, "{"); }, -1, 300,
         "The liveness JSON could not be parsed."},
        {"null JSON", [](qx_scoring_t* h) { return qx_scoring_fuse_liveness(h, nullptr); }, -1, 300,
         "The liveness JSON could not be parsed."},
        {"empty JSON", [](qx_scoring_t* h) { return qx_scoring_fuse_liveness(h, ""); }, -1, 300, nullptr},
        {"deep JSON", [&](qx_scoring_t* h) { return qx_scoring_fuse_liveness(h, deep.c_str()); }, -1, 300, nullptr},
        {"no video", [](qx_scoring_t* h) { return qx_scoring_fuse_liveness(h, "{}"); }, -1, 301,
         "Required field \"video\" is missing."},
        {"level not a number",
         [](qx_scoring_t* h) {
             // A string where security_level needs a number gives 302, separate from the 300 of
             // unparsable text and the 301 of a missing field.
             return qx_scoring_fuse_liveness(h,
                                             R"({"video":{"workflow_data":{"algorithms":[],"security_level":"x"}}})");
         },
         -1, 302, "Field \"security_level\" has the wrong type."},
        {"unknown algorithm",
         [](qx_scoring_t* h) {
             // For an algorithm name the engine rejects, the details hold the engine's own JSON
             // error object instead of a plain sentence.
             return qx_scoring_fuse_liveness(
                 h, R"({"video":{"workflow_data":{"algorithms":[{"name":"Z9"}],"security_level":1}}})");
         },
         -1, 303, R"({"error":{"code":-6,"description":"Invalid algorithm name Z9 specified."}})"},
        {"array root", [](qx_scoring_t* h) { return qx_scoring_fuse_liveness(h, "[]"); }, -1, 303, nullptr},
        {"null scores", [](qx_scoring_t* h) { return qx_scoring_fuse_fmr_scores(h, nullptr, 3); }, -1, 101,
         "Pointer argument \"scores\" was NULL."},
        {"null weights",
         [&](qx_scoring_t* h) { return qx_scoring_fuse_fmr_scores_with_weights(h, scores, 2, nullptr, 2); }, -1, 101,
         "Pointer argument \"weights\" was NULL."},
        {"null gallery sizes",
         [&](qx_scoring_t* h) { return qx_scoring_fuse_percent_scores(h, scores, 2, nullptr, 2, 1); }, -1, 101,
         nullptr},
        {"null quality scores",
         [](qx_scoring_t* h) { return qx_scoring_fuse_ranked_quality_fte_scores(h, nullptr, 1, 10); }, -1, 101,
         nullptr},
        {"null algorithms", [](qx_scoring_t* h) { return qx_scoring_get_scoring_method(h, nullptr, 1); }, -1, 101,
         nullptr},
        {"null shift",
         [&](qx_scoring_t* h) { return qx_scoring_calculate_normalization_parameters(h, scores, 2, nullptr, &scale); },
         101, 101, "Pointer argument \"shift\" was NULL."},
        {"array too large",
         [](qx_scoring_t* h) { return qx_scoring_fuse_fmr_scores(h, std::array<float, 1>{1}.data(), SIZE_MAX / 2); },
         -1, 100, "Could not allocate memory."},
        {"no speeds",
         [&](qx_scoring_t* h) {
             // A speed count of 0 with null arrays gives 200, which takes precedence over a
             // null-pointer code.
             return qx_scoring_calculate_workflow(h, 2, 1, nullptr, nullptr, 0, 100, &algorithms, &counts, &candidates,
                                                  &stages);
         },
         200, 200, "No algorithm speeds were specified."},
        {"three biometrics",
         [&](qx_scoring_t* h) {
             // One algorithm with a valid speed, so the only fault is the biometric count of 3,
             // which gives 202.
             const qx_scoring_algorithm_t a[] = {QX_SCORING_ALGORITHM_D600};
             const float s[] = {1000};
             return qx_scoring_calculate_workflow(h, 3, 1, a, s, 1, 100, &algorithms, &counts, &candidates, &stages);
         },
         202, 202, "The specified number of biometrics is not supported."},
        {"null stage count",
         [&](qx_scoring_t* h) {
             // Valid inputs except the null stage_count, so the result is 101.
             const qx_scoring_algorithm_t a[] = {QX_SCORING_ALGORITHM_D600};
             const float s[] = {1000};
             return qx_scoring_calculate_workflow(h, 1, 1, a, s, 1, 100, &algorithms, &counts, &candidates, nullptr);
         },
         101, 101, "Pointer argument \"stage_count\" was NULL."},
    };
    // The row "array too large" passes a one-element array with a count of SIZE_MAX / 2 and
    // expects the allocation failure code 100.
    for (const auto& c : cases) {
        // A success first, so that each failure is seen to replace a clear state.
        EXPECT_SHOWN(5.7665, qx_scoring_fuse_fmr_scores(h.get(), scores, 2));
        ASSERT_EQ(0, qx_scoring_get_last_error(h.get()));
        // A double comparison, so an int code such as 101 must come back exactly.
        EXPECT_EQ(c.failure, c.call(h.get())) << c.what;
        EXPECT_EQ(c.code, qx_scoring_get_last_error(h.get())) << c.what;
        // Details must be non-null and non-empty for every failure, including rows whose exact
        // text is not checked.
        const char* details = qx_scoring_get_last_error_details(h.get());
        ASSERT_NE(nullptr, details);
        EXPECT_STRNE("", details) << c.what;
        if (c.details) { EXPECT_STREQ(c.details, details) << c.what; }
        // Reading the error clears nothing.
        EXPECT_EQ(c.code, qx_scoring_get_last_error(h.get())) << c.what;
        // A null handle fails the same call without storing anything.
        const double nullResult = c.call(nullptr);
        // Functions that return a score give -1 for a null handle, and functions that return a
        // code give 101.
        EXPECT_TRUE(nullResult == -1 || nullResult == 101) << c.what;
        // The handle's stored error is still the code from this row, so a null-handle call never
        // touches any handle's state.
        EXPECT_EQ(c.code, qx_scoring_get_last_error(h.get())) << c.what;
    }
    // Failed workflow calls leave the outputs untouched.
    EXPECT_EQ(nullptr, algorithms);
    // The stage count is still 99 and the shift still 7: failed calls never wrote their output
    // arguments.
    EXPECT_EQ(99u, stages);
    EXPECT_EQ(7, shift);
    // A success after a failure clears the last error.
    EXPECT_SHOWN(5.7665, qx_scoring_fuse_fmr_scores(h.get(), scores, 2));
    // One success resets both the code and the details, here after the last row's failure.
    EXPECT_EQ(0, qx_scoring_get_last_error(h.get()));
    EXPECT_STREQ("", qx_scoring_get_last_error_details(h.get()));
}

// Without a handle there is nowhere to store an error, so score functions return -1 and
// code-returning functions return 101.
TEST(ScoringInterface, NullHandle)
{
    const float scores[] = {3, 4};
    EXPECT_EQ(-1, qx_scoring_fuse_fmr_scores(nullptr, scores, 2));
    EXPECT_EQ(-1, qx_scoring_fuse_liveness(nullptr, "{}"));
    EXPECT_EQ(-1, qx_scoring_calculate_fpir_for_fmr_score_at_rank(nullptr, 3, 1, 100));
    EXPECT_EQ(-1, qx_scoring_convert_fmr_score_to_fpir_score(nullptr, 3, 100));
    // These outputs are left uninitialised; only the return code is checked.
    float shift, scale;
    EXPECT_EQ(101, qx_scoring_calculate_normalization_parameters(nullptr, scores, 2, &shift, &scale));
    const qx_scoring_algorithm_t* a;
    const int* b;
    const float* c;
    size_t n;
    EXPECT_EQ(101, qx_scoring_calculate_workflow(nullptr, 1, 1, nullptr, nullptr, 0, 1, &a, &b, &c, &n));
}

// The stage arrays handed out belong to the handle; they stay readable until the next successful
// plan or the handle's destruction.
TEST(ScoringInterface, WorkflowArraysBelongToTheHandle)
{
    Handle h = Make();
    const qx_scoring_algorithm_t algorithms[] = {QX_SCORING_ALGORITHM_D100, QX_SCORING_ALGORITHM_D350,
                                                 QX_SCORING_ALGORITHM_D600};
    const float speeds[] = {10000000, 1000000, 100000};
    const qx_scoring_algorithm_t* stageAlgorithms = nullptr;
    const int* stageCounts = nullptr;
    const float* stageCandidates = nullptr;
    size_t stages = 0;
    // Three algorithms, each ten times slower than the one before, searching a gallery of one
    // million in a time of 5.05, give a three-stage plan. The stages narrow the candidates to
    // 385000 and then to 5000.
    ASSERT_EQ(0, qx_scoring_calculate_workflow(h.get(), 10, 5.05f, algorithms, speeds, 3, 1000000, &stageAlgorithms,
                                               &stageCounts, &stageCandidates, &stages));
    ASSERT_EQ(3u, stages);
    EXPECT_EQ(QX_SCORING_ALGORITHM_D100, stageAlgorithms[0]);
    EXPECT_EQ(QX_SCORING_ALGORITHM_D350, stageAlgorithms[1]);
    EXPECT_EQ(QX_SCORING_ALGORITHM_D600, stageAlgorithms[2]);
    EXPECT_EQ(10, stageCounts[0]);
    EXPECT_EQ(4, stageCounts[2]);
    EXPECT_EQ(385000, stageCandidates[1]);
    EXPECT_EQ(5000, stageCandidates[2]);

    // A failing call leaves the previous plan's arrays valid and the outputs alone.
    const qx_scoring_algorithm_t* keep = stageAlgorithms;
    // A time of 0.001 cannot be met, so the result is 207, the code the impossible-input cases
    // below also expect.
    EXPECT_EQ(207, qx_scoring_calculate_workflow(h.get(), 10, 0.001f, algorithms, speeds, 3, 1000000, &stageAlgorithms,
                                                 &stageCounts, &stageCandidates, &stages));
    // The failure neither moved the pointer nor freed the array it points to; stageAlgorithms[0]
    // is still readable.
    EXPECT_EQ(keep, stageAlgorithms);
    EXPECT_EQ(3u, stages);
    EXPECT_EQ(QX_SCORING_ALGORITHM_D100, stageAlgorithms[0]);

    // A second success replaces them (the old arrays are released; ASan would
    // report a read of them).
    ASSERT_EQ(0, qx_scoring_calculate_workflow(h.get(), 1, 1, algorithms + 2, speeds + 2, 1, 500, &stageAlgorithms,
                                               &stageCounts, &stageCandidates, &stages));
    ASSERT_EQ(1u, stages);
    EXPECT_EQ(QX_SCORING_ALGORITHM_D600, stageAlgorithms[0]);
    EXPECT_EQ(1, stageCounts[0]);
    EXPECT_EQ(500, stageCandidates[0]);
}

namespace {

// Arguments at the edges of what a caller can pass.
const float kEdgeFloats[] = {std::nanf(""),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::max(),
                             -std::numeric_limits<float>::max(),
                             1e38f,
                             -1e30f,
                             std::numeric_limits<float>::denorm_min(),
                             0,
                             -1,
                             0.5f,
                             3,
                             20};
// The int extremes, a negative, zero, one, two and typical sizes, used as gallery sizes and counts
// in the sweeps below.
const int kEdgeInts[] = {std::numeric_limits<int>::min(), -5, 0, 1, 2, 1000, std::numeric_limits<int>::max()};

}  // namespace

// No numeric result is handed out that is not finite, whatever the arguments:
// input that has no score gives -1 with the last error 0, like the engine's
// other -1 for input it cannot score. The first rows are the calls that once
// gave not-a-number.
TEST(ScoringInterface, NoResultIsNotFinite)
{
    // Each refused call below must return -1 and not a NaN or infinity, with the last error left
    // at 0.
    Handle h = Make();
    const float fltMax = std::numeric_limits<float>::max(), inf = std::numeric_limits<float>::infinity();
    // One infinite score next to a finite one; fusing them must be refused, not passed on as
    // infinity.
    const float infAndOne[] = {inf, 1};
    // The array's initialisers run in order while the array is built, so all six calls are made
    // before any check.
    const struct {
        const char* what;
        double result;
    } refused[] = {
        {"d600/d900 FLT_MAX, FLT_MAX, 2", qx_scoring_fuse_d600_d900(h.get(), fltMax, fltMax, 2)},
        {"d600/d900 1e38, 0, 1", qx_scoring_fuse_d600_d900(h.get(), 1e38f, 0, 1)},
        {"confidence FLT_MAX, 1000, FLT_MAX", qx_scoring_calculate_confidence(h.get(), fltMax, 1000, fltMax)},
        {"fmr fusion {inf, 1}", qx_scoring_fuse_fmr_scores(h.get(), infAndOne, 2)},
        {"normalize FLT_MAX", qx_scoring_normalize(h.get(), -fltMax, fltMax, fltMax)},
        {"rank sum FLT_MAX twice",
         qx_scoring_fuse_rank_scores(h.get(), std::array<float, 2>{fltMax, fltMax}.data(), 2)},
    };
    // Only the state after the last refused call is checked.
    for (const auto& r : refused) { EXPECT_EQ(-1, r.result) << r.what; }
    EXPECT_EQ(0, qx_scoring_get_last_error(h.get()));

    // Every float-taking function over the edge values (pairs and triples of
    // them); every result is finite and no call fails.
    using One = std::function<double(qx_scoring_t*, float)>;
    using Two = std::function<double(qx_scoring_t*, float, float)>;
    using WithInt = std::function<double(qx_scoring_t*, float, int)>;
    // Single-float functions, run 13 times, once per edge value (104 calls).
    const std::vector<std::pair<const char*, One>> ones = {
        {"fpir to percent",
         [](qx_scoring_t* h, float a) { return qx_scoring_convert_fpir_score_to_percent_score(h, a); }},
        {"percent to fpir",
         [](qx_scoring_t* h, float a) { return qx_scoring_convert_percent_score_to_fpir_score(h, a); }},
        {"eer to q", [](qx_scoring_t* h, float a) { return qx_scoring_convert_equal_error_rate_to_q(h, a); }},
        {"exponent to q", [](qx_scoring_t* h, float a) { return qx_scoring_convert_power_law_exponent_to_q(h, a); }},
        {"q to exponent", [](qx_scoring_t* h, float a) { return qx_scoring_convert_q_to_power_law_exponent(h, a); }},
        {"q to weight", [](qx_scoring_t* h, float a) { return qx_scoring_convert_q_to_fusion_weight(h, a); }},
        {"one fmr score", [](qx_scoring_t* h, float a) { return qx_scoring_fuse_fmr_scores(h, &a, 1); }},
        {"one percent score",
         [](qx_scoring_t* h, float a) { return qx_scoring_fuse_multi_sample_percent_scores(h, &a, 1); }}};
    // Two-float functions, run on all 169 ordered pairs of edge values: 15 functions, 2535 calls.
    const std::vector<std::pair<const char*, Two>> twos = {
        {"fmr fusion",
         [](qx_scoring_t* h, float a, float b) {
             const float s[] = {a, b};
             return qx_scoring_fuse_fmr_scores(h, s, 2);
         }},
        {"fmr fusion with minimum",
         [](qx_scoring_t* h, float a, float b) {
             // The second score stays 3 and b becomes the minimum, so the minimum argument is
             // swept on its own.
             const float s[] = {a, 3};
             return qx_scoring_fuse_fmr_scores_with_minimum(h, s, 2, b);
         }},
        {"fmr fusion with weights",
         [](qx_scoring_t* h, float a, float b) {
             // b is the weight of the varied score; the other score and its weight stay fixed at 3
             // and 2.
             const float s[] = {a, 3}, w[] = {b, 2};
             return qx_scoring_fuse_fmr_scores_with_weights(h, s, 2, w, 2);
         }},
        {"multi-sample fusion",
         [](qx_scoring_t* h, float a, float b) {
             const float s[] = {a, b};
             return qx_scoring_fuse_multi_sample_fmr_scores(h, s, 2);
         }},
        {"rank sum",
         [](qx_scoring_t* h, float a, float b) {
             const float s[] = {a, b};
             return qx_scoring_fuse_rank_scores(h, s, 2);
         }},
        {"percent fusion",
         [](qx_scoring_t* h, float a, float b) {
             const float s[] = {a, b};
             // Galleries of 1 and 100 with a last argument of 10 keep the sizes valid, so only the
             // scores are extreme.
             const int g[] = {1, 100};
             return qx_scoring_fuse_percent_scores(h, s, 2, g, 2, 10);
         }},
        {"weighted percent fusion",
         [](qx_scoring_t* h, float a, float b) {
             // The first score and its weight vary, against a fixed 0.9 with weight 1.
             const float s[] = {a, 0.9f}, w[] = {b, 1};
             const int g[] = {1, 1};
             return qx_scoring_fuse_percent_scores_with_weights(h, s, 2, g, 2, w, 2, 1);
         }},
        {"multi-sample percent fusion",
         [](qx_scoring_t* h, float a, float b) {
             const float s[] = {a, b};
             return qx_scoring_fuse_multi_sample_percent_scores(h, s, 2);
         }},
        {"d600/d900", [](qx_scoring_t* h, float a, float b) { return qx_scoring_fuse_d600_d900(h, a, b, 2); }},
        {"normalize", [](qx_scoring_t* h, float a, float b) { return qx_scoring_normalize(h, a, b, 3); }},
        {"normalize score", [](qx_scoring_t* h, float a, float b) { return qx_scoring_normalize(h, 0.5f, a, b); }},
        {"error rates to q",
         [](qx_scoring_t* h, float a, float b) { return qx_scoring_convert_error_rates_to_q(h, a, b); }},
        {"identification rates to q",
         [](qx_scoring_t* h, float a, float b) {
             return qx_scoring_convert_identification_error_rates_to_q(h, a, b, 100);
         }},
        {"confidence",
         [](qx_scoring_t* h, float a, float b) { return qx_scoring_calculate_confidence(h, a, 1000, b); }},
        {"quality fusion", [](qx_scoring_t* h, float a, float b) {
             // The floats widen to double unchanged, so NaN and the infinities reach the
             // double-taking function.
             const double s[] = {a, b};
             return qx_scoring_fuse_ranked_quality_fte_scores(h, s, 2, 10);
         }}};
    // Float-and-int functions over 13 floats and 7 ints: 13 functions, 1183 calls, for 3822 calls
    // over the three tables.
    const std::vector<std::pair<const char*, WithInt>> withInts = {
        {"fmr to fpir",
         [](qx_scoring_t* h, float a, int n) { return qx_scoring_convert_fmr_score_to_fpir_score(h, a, n); }},
        {"fpir to fmr",
         [](qx_scoring_t* h, float a, int n) { return qx_scoring_convert_fpir_score_to_fmr_score(h, a, n); }},
        {"fmr to percent",
         [](qx_scoring_t* h, float a, int n) { return qx_scoring_convert_fmr_score_to_percent_score(h, a, n); }},
        {"percent to fmr",
         [](qx_scoring_t* h, float a, int n) { return qx_scoring_convert_percent_score_to_fmr_score(h, a, n); }},
        {"missing score", [](qx_scoring_t* h, float a,
                             int n) { return qx_scoring_convert_missing_score_data_to_fmr_score(h, n, 10, a); }},
        {"missing score list", [](qx_scoring_t* h, float a,
                                  int n) { return qx_scoring_convert_missing_score_data_to_fmr_score(h, 1000, n, a); }},
        {"recognition rate to q",
         [](qx_scoring_t* h, float a, int n) { return qx_scoring_convert_recognition_rate_to_q(h, a, n); }},
        {"confidence gallery",
         [](qx_scoring_t* h, float a, int n) { return qx_scoring_calculate_confidence(h, a, n, 2); }},
        {"expected score",
         [](qx_scoring_t* h, float, int n) { return qx_scoring_calculate_expected_fmr_score_at_rank(h, n, 1000); }},
        {"fpir at rank",
         [](qx_scoring_t* h, float a, int n) { return qx_scoring_calculate_fpir_for_fmr_score_at_rank(h, a, 2, n); }},
        {"quality fusion gallery",
         [](qx_scoring_t* h, float a, int n) {
             // A gallery size of n, including 0 and the int extremes, with one quality score a.
             const double s[] = {a};
             return qx_scoring_fuse_ranked_quality_fte_scores(h, s, 1, n);
         }},
        {"d600/d900 fingers", [](qx_scoring_t* h, float a, int n) { return qx_scoring_fuse_d600_d900(h, a, 80, n); }},
        {"percent fusion galleries", [](qx_scoring_t* h, float a, int n) {
             // n is both gallery size and the last argument, so the int extremes reach every
             // integer parameter at once.
             const float s[] = {a, 0.5f};
             const int g[] = {n, n};
             return qx_scoring_fuse_percent_scores(h, s, 2, g, 2, n);
         }}};
    // Each call must return a finite value and leave the last error 0; the argument text names the
    // failing combination.
    const auto check = [&](const char* what, double result, const std::string& args) {
        EXPECT_TRUE(std::isfinite(result)) << what << "(" << args << ") = " << result;
        EXPECT_EQ(0, qx_scoring_get_last_error(h.get())) << what << "(" << args << ")";
    };
    // The same handle serves every call, so a stray error left by one call would show up in the
    // next check.
    for (float a : kEdgeFloats) {
        for (const auto& f : ones) check(f.first, f.second(h.get(), a), std::to_string(a));
        for (float b : kEdgeFloats)
            for (const auto& f : twos)
                check(f.first, f.second(h.get(), a, b), std::to_string(a) + ", " + std::to_string(b));
        for (int n : kEdgeInts)
            for (const auto& f : withInts)
                check(f.first, f.second(h.get(), a, n), std::to_string(a) + ", " + std::to_string(n));
    }

    // Normalisation hands out a finite shift and scale for any scores.
    for (float a : kEdgeFloats) {
        // 60 scores, with the edge value at indices 3, 10, …, 59 (nine of them) and log10(100 / (i
        // + 1)) + 0.5 elsewhere, e.g. 2.5 at index 0.
        std::vector<float> list(60, 1.0f);
        for (size_t i = 0; i < list.size(); ++i) list[i] = i % 7 == 3 ? a : std::log10(100.0f / float(i + 1)) + 0.5f;
        // Starting from 7, any finite result shows the call wrote both outputs or left them
        // finite.
        float shift = 7, scale = 7;
        EXPECT_EQ(0, qx_scoring_calculate_normalization_parameters(h.get(), list.data(), list.size(), &shift, &scale));
        EXPECT_TRUE(std::isfinite(shift) && std::isfinite(scale)) << a << ": " << shift << ", " << scale;
    }
}

// A plan is made only from a time and a gallery that can have one; its
// candidate counts are whole, finite and within the gallery.
TEST(ScoringInterface, WorkflowRefusesImpossibleInput)
{
    // Each planner failure must come with a code from 200 to 207 and non-empty details.
    Handle h = Make();
    const qx_scoring_algorithm_t* algorithms = nullptr;
    const int* counts = nullptr;
    const float* candidates = nullptr;
    size_t stages = 0;
    const qx_scoring_algorithm_t all[] = {QX_SCORING_ALGORITHM_D100, QX_SCORING_ALGORITHM_D350,
                                          QX_SCORING_ALGORITHM_D600};
    const float nan = std::nanf("");
    const float speeds[] = {10000000, 1000000, 100000};
    // speed600 replaces only the third speed; the other two stay at 10000000 and 1000000.
    const struct {
        const char* what;
        float time;
        int gallery;
        float speed600;
        int code;
    } cases[] = {
        {"time not a number", nan, 500, 100000, 207},
        {"time not a number, large gallery", nan, 1000000, 100000, 207},
        {"negative gallery", 1, -5, 100000, 207},
        {"lowest gallery", 1, std::numeric_limits<int>::min(), 100000, 207},
        {"negative time", -1, 500, 100000, 207},
        {"D600 speed not a number", 1, 500, nan, 205},
        {"empty gallery", 1, 0, 100000, 0},
        {"unbounded time", std::numeric_limits<float>::infinity(), 1000000, 100000, 0},
    };
    for (const auto& c : cases) {
        // The speeds are rebuilt per row so that only the D600 speed varies.
        const float s[] = {speeds[0], speeds[1], c.speed600};
        // Ten as the first argument, with all three algorithms, the row's time and the row's
        // gallery.
        EXPECT_EQ(c.code, qx_scoring_calculate_workflow(h.get(), 10, c.time, all, s, 3, c.gallery, &algorithms, &counts,
                                                        &candidates, &stages))
            << c.what;
        EXPECT_EQ(c.code, qx_scoring_get_last_error(h.get())) << c.what;
        // A failing row needs a code and details; only a successful row has a plan to inspect.
        if (c.code != 0) {
            EXPECT_STRNE("", qx_scoring_get_last_error_details(h.get())) << c.what;
            continue;
        }
        // The empty gallery and an unbounded time each give a single stage holding the whole
        // gallery: 0 and 1000000 candidates.
        ASSERT_EQ(1u, stages) << c.what;
        EXPECT_EQ(float(c.gallery), candidates[0]) << c.what;
    }
    // Every time, gallery and speed at the edges: a code of the planner, or a
    // plan of finite candidate counts from 0 to the gallery size.
    for (float t : kEdgeFloats)
        for (int g : kEdgeInts)
            for (float v : kEdgeFloats) {
                // Only D350 and D600 are passed (all + 1, s + 1), so v is D350's speed and D600
                // keeps 100000; s[0] is never read. That is 13 × 7 × 13 = 1183 plans.
                const float s[] = {v, v, speeds[2]};
                const int code = qx_scoring_calculate_workflow(h.get(), 2, t, all + 1, s + 1, 2, g, &algorithms,
                                                               &counts, &candidates, &stages);
                const std::string args = std::to_string(t) + ", " + std::to_string(g) + ", " + std::to_string(v);
                if (code != 0) {
                    // 200 to 207 is the planner's own range; any other code, such as 101, fails
                    // here.
                    EXPECT_TRUE(code >= 200 && code <= 207) << code << " for " << args;
                    continue;
                }
                for (size_t i = 0; i < stages; ++i) {
                    // For a negative g no count can be both at least 0 and at most g, so such a
                    // gallery passes only when the call fails or yields no stage.
                    EXPECT_TRUE(std::isfinite(candidates[i]) && candidates[i] >= 0 && candidates[i] <= float(g))
                        << candidates[i] << " for " << args;
                    // Candidate counts are stored as floats but must be whole numbers.
                    EXPECT_EQ(std::floor(candidates[i]), candidates[i]) << args;
                }
            }
}
