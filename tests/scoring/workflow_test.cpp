// Search planning under a time budget.
#include "scoring/Scoring.h"
#include "scoring/ScoringException.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Quelix::ScoringApi;

namespace {

struct Speed {
    qx_scoring_algorithm_t algorithm;
    float speed;
};

// Keeps the order of the given pairs, repeats included, since a later pair for the same algorithm
// is expected to win.
AlgorithmSpeedListPtr Speeds(std::vector<Speed> speeds)
{
    auto list = std::make_shared<AlgorithmSpeedList>();
    for (const Speed& s : speeds) list->push_back(AlgorithmSpeed{s.algorithm, s.speed});
    return list;
}

constexpr auto D100 = QX_SCORING_ALGORITHM_D100;
constexpr auto D150 = QX_SCORING_ALGORITHM_D150;
constexpr auto D350 = QX_SCORING_ALGORITHM_D350;
constexpr auto D600 = QX_SCORING_ALGORITHM_D600;
constexpr auto D900 = QX_SCORING_ALGORITHM_D900;

// The error code of a plan that fails, 0 when it succeeds.
int PlanError(int n, float t, const AlgorithmSpeedListPtr& speeds, int g)
{
    try {
        Scoring::CalculateWorkflow(n, t, speeds, g);
        return 0;
    } catch (const ScoringException& e) {
        return e.code;
    }
}

}  // namespace

TEST(Workflow, Plans)
{
    // Each case gives the biometric count n, the time budget t, the speeds, the gallery size g and
    // the expected stages in order. Read as count × candidates / speed, each plan fits within t.
    // In the two-stage case, D350 takes 2 × 100000 / 1000000 = 0.2 and D600 takes 2 × 4200 / 10000
    // = 0.84, which is 1.04 against a budget of 1.05.
    struct {
        const char* what;
        int n;
        float t;
        std::vector<Speed> speeds;
        int g;
        std::vector<WorkflowParameter> plan;
    } cases[] = {
        {"small gallery, D600 alone", 1, 1, {{D600, 1000}}, 500, {{D600, 1, 500}}},
        {"D600 alone fits a larger gallery", 2, 2, {{D350, 1000000}, {D600, 100000}}, 30000, {{D600, 2, 30000}}},
        {"two stages, shortlist shrinks by 100",
         2,
         1.05f,
         {{D350, 1000000}, {D600, 10000}},
         100000,
         {{D350, 2, 100000}, {D600, 2, 4200}}},
        {"two stages for four biometrics",
         4,
         2,
         {{D150, 10000000}, {D350, 1000000}, {D600, 100000}},
         200000,
         {{D350, 4, 200000}, {D600, 4, 30000}}},
        {"three stages for ten biometrics",
         10,
         5.05f,
         {{D100, 10000000}, {D350, 1000000}, {D600, 100000}},
         1000000,
         {{D100, 10, 1000000}, {D350, 10, 385000}, {D600, 4, 5000}}},
        {"gallery of 0", 2, 0, {{D600, 1}}, 0, {{D600, 2, 0}}},
        {"later entries override earlier ones", 1, 1, {{D600, 1}, {D900, 5}, {D600, 1000}}, 500, {{D600, 1, 500}}},
    };
    for (const auto& c : cases) {
        WorkflowPlanPtr plan = Scoring::CalculateWorkflow(c.n, c.t, Speeds(c.speeds), c.g);
        ASSERT_EQ(c.plan.size(), plan->size()) << c.what;
        for (std::size_t i = 0; i < c.plan.size(); ++i) {
            EXPECT_EQ(c.plan[i].algorithm, (*plan)[i].algorithm) << c.what << " stage " << i;
            EXPECT_EQ(c.plan[i].biometricCount, (*plan)[i].biometricCount) << c.what << " stage " << i;
            EXPECT_EQ(c.plan[i].candidateCount, (*plan)[i].candidateCount) << c.what << " stage " << i;
        }
    }
}

TEST(Workflow, Failures)
{
    const auto twoStage = Speeds({{D350, 1000000}, {D600, 10000}});
    // Each case gives the ScoringException code the plan must fail with; PlanError returns 0 on
    // success.
    struct {
        const char* what;
        int n;
        float t;
        AlgorithmSpeedListPtr speeds;
        int g;
        int code;
    } cases[] = {
        {"no speeds", 1, 1, Speeds({}), 500, 200},
        {"no list", 1, 1, nullptr, 500, 200},
        {"D100 and D150", 3, 1, Speeds({{D100, 1}, {D150, 1}, {D600, 1}}), 500, 201},
        {"three biometrics", 3, 1, Speeds({{D600, 1000}}), 500, 202},
        {"only D350", 1, 1, Speeds({{D350, 1000}}), 500, 205},
        {"D600 speed 0", 2, 1, Speeds({{D600, 0}}), 500, 205},
        {"D600 too slow, small gallery", 1, 0.4f, Speeds({{D600, 1000}}), 500, 207},
        {"no D350 speed", 2, 1, Speeds({{D600, 10000}}), 100000, 204},
        {"three stages without a fast speed", 2, 0.01f, twoStage, 100000, 203},
        {"one biometric", 1, 0.01f, twoStage, 100000, 207},
        {"gallery below 35000", 2, 0.01f, Speeds({{D350, 1000000}, {D600, 10000}, {D100, 1e7f}}), 30000, 207},
        {"three stages too slow", 2, 0.001f, Speeds({{D350, 1000000}, {D600, 10000}, {D100, 1e7f}}), 100000, 207},
    };
    // With D100 and D150 together and three biometrics, the code is 201, not 202, so that pair is
    // reported first. In "D600 too slow", 1 × 500 / 1000 = 0.5 exceeds the 0.4 budget. In "later
    // entries override", only a D600 speed of 1000 fits, since a speed of 1 would take 500.
    for (const auto& c : cases) EXPECT_EQ(c.code, PlanError(c.n, c.t, c.speeds, c.g)) << c.what;

    // An empty list gives this message, here with n 2 and g 100.
    try {
        Scoring::CalculateWorkflow(2, 1, Speeds({}), 100);
        FAIL();
    } catch (const ScoringException& e) {
        EXPECT_EQ("No algorithm speeds were specified.", e.message);
    }
}

TEST(Workflow, GalleryNearTheIntRangeDoesNotOverflow)
{
    // Ten biometrics times two billion comparisons exceed an int.
    WorkflowPlanPtr plan = Scoring::CalculateWorkflow(10, 1e9f, Speeds({{D600, 1000}}), 2000000000);
    // The single D600 stage takes 10 × 2000000000 / 1000 = 2e7, within the 1e9 budget, and its
    // candidate count is compared as a float.
    ASSERT_EQ(1u, plan->size());
    EXPECT_EQ(2e9f, (*plan)[0].candidateCount);
    // A gallery of 2147483647 with a one-second budget must end with code 207, the time failure
    // seen above.
    EXPECT_EQ(207, PlanError(10, 1, Speeds({{D100, 1e7f}, {D350, 1e6f}, {D600, 1e5f}}), 2147483647));
}
