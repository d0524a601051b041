// Planning of a one-, two- or three-stage gallery search under a time budget.
// A stage that compares b biometrics on m candidates with an algorithm of speed v
// takes b * m / v units of time (single precision).
#include "scoring/Scoring.h"
#include "scoring/ScoringException.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace Quelix {
namespace ScoringApi {
namespace {

// Gallery size up to which D600 alone is tried, by biometric count.
int SmallGalleryLimit(int biometrics) { return biometrics == 4 || biometrics == 10 ? 2000 : 1000; }

// Share of the gallery at which the D350 shortlist of a three-stage plan stops
// shrinking, by biometric count.
float ShortlistFloorShare(int biometrics)
{
    switch (biometrics) {
    case 2: return 0.35f;
    case 4: return 0.15f;
    case 10: return 0.04f;
    default: return 0;
    }
}

// Time of one stage. The product is formed in 64 bits (a gallery near the int
// range times ten biometrics overflows an int).
float StageTime(int biometrics, int64_t candidates, float speed)
{
    return static_cast<float>(static_cast<int64_t>(biometrics) * candidates) / speed;
}

WorkflowParameter Stage(qx_scoring_algorithm_t algorithm, int biometrics, double candidates)
{
    return WorkflowParameter{algorithm, biometrics, static_cast<float>(candidates)};
}

}  // namespace

WorkflowPlanPtr Scoring::CalculateWorkflow(int n, float t, const AlgorithmSpeedListPtr& speeds, int gallerySize)
{
    if (!speeds || speeds->empty()) throw ScoringException(QX_SCORING_E_NO_ALGORITHM_SPEEDS_SPECIFIED);

    qx_scoring_algorithm_t fast = QX_SCORING_ALGORITHM_D100;
    float fastSpeed = 0, speed350 = 0, speed600 = 0;
    bool seenD100 = false, seenD150 = false;
    for (const AlgorithmSpeed& entry : *speeds) {
        switch (entry.algorithm) {
        case QX_SCORING_ALGORITHM_D100:
            fast = QX_SCORING_ALGORITHM_D100;
            fastSpeed = entry.speed;
            seenD100 = true;
            break;
        case QX_SCORING_ALGORITHM_D150:
            fast = QX_SCORING_ALGORITHM_D150;
            fastSpeed = entry.speed;
            seenD150 = true;
            break;
        case QX_SCORING_ALGORITHM_D350: speed350 = entry.speed; break;
        case QX_SCORING_ALGORITHM_D600: speed600 = entry.speed; break;
        default: break;
        }
    }
    if (seenD100 && seenD150) throw ScoringException(QX_SCORING_E_D100_D150_MUTUALLY_EXCLUSIVE);
    if (n != 1 && n != 2 && n != 4 && n != 10) throw ScoringException(QX_SCORING_E_INVALID_BIOMETRIC_COUNT);
    if (!(speed600 > 0)) throw ScoringException(QX_SCORING_E_D600_SPEED_NOT_SPECIFIED);
    // No plan for a time that is not a number or for a gallery of fewer than no
    // entries: such input cannot be met, and a plan would carry it.
    if (std::isnan(t))
        throw ScoringException(QX_SCORING_E_SEARCH_TIME_CANNOT_BE_MET,
                               "The search time cannot be met with the specified parameters: the time allowed is not "
                               "a number.");
    if (gallerySize < 0)
        throw ScoringException(QX_SCORING_E_SEARCH_TIME_CANNOT_BE_MET,
                               "The search time cannot be met with the specified parameters: the gallery size " +
                                   std::to_string(gallerySize) + " is negative.");

    const int64_t g = gallerySize;
    const int limit = SmallGalleryLimit(n);
    auto plan = std::make_shared<WorkflowPlan>();

    // One stage: D600 on the whole gallery.
    const bool d600Fits = StageTime(n, g, speed600) <= t;
    if (g >= 1 && g <= limit) {
        if (!d600Fits) throw ScoringException(QX_SCORING_E_SEARCH_TIME_CANNOT_BE_MET);
        plan->push_back(Stage(QX_SCORING_ALGORITHM_D600, n, g));
        return plan;
    }
    if (d600Fits) {
        plan->push_back(Stage(QX_SCORING_ALGORITHM_D600, n, g));
        return plan;
    }
    if (!(speed350 > 0)) throw ScoringException(QX_SCORING_E_D350_SPEED_NOT_SPECIFIED);

    // The D600 shortlist never shrinks below this size; candidate counts shrink in
    // steps of a thousandth of the gallery.
    const float millions = static_cast<float>(g) / 1000000.0f;
    const int64_t floor600 = millions > 1 ? static_cast<int64_t>(millions * static_cast<float>(limit)) : limit;
    const int64_t step = static_cast<int64_t>(0.001 * static_cast<double>(g));

    // Two stages: D350 on the gallery, D600 on a shortlist as long as fits.
    const float time350 = StageTime(n, g, speed350);
    int64_t shortlist = g;
    float total = time350 + StageTime(n, g, speed600);
    if (floor600 + step <= g && total > t) {
        do {
            shortlist -= step;
            total = time350 + StageTime(n, shortlist, speed600);
        } while (!(shortlist < floor600 + step || total <= t));
    }
    if (total <= t) {
        plan->push_back(Stage(QX_SCORING_ALGORITHM_D350, n, g));
        plan->push_back(Stage(QX_SCORING_ALGORITHM_D600, n, shortlist));
        return plan;
    }
    if (n == 1 || g < 35000) throw ScoringException(QX_SCORING_E_SEARCH_TIME_CANNOT_BE_MET);

    const int64_t final600 =
        n == 2 ? std::max(floor600, static_cast<int64_t>(0.004 * static_cast<double>(g))) : floor600;
    total = time350 + StageTime(n, final600, speed600);
    if (total <= t) {
        plan->push_back(Stage(QX_SCORING_ALGORITHM_D350, n, g));
        plan->push_back(Stage(QX_SCORING_ALGORITHM_D600, n, final600));
        return plan;
    }
    if (!(fastSpeed > 0)) throw ScoringException(QX_SCORING_E_D100_OR_D150_SPEED_NOT_SPECIFIED);

    // Three stages: a fast screen of the gallery, D350 on a shrinking shortlist,
    // D600 on the final candidates.
    const float timeFast = StageTime(n, g, fastSpeed);
    const float time600 = StageTime(n, final600, speed600);
    int64_t shortlist350 = g;
    const int64_t floor350 = static_cast<int64_t>(ShortlistFloorShare(n) * static_cast<float>(g)) + step;
    if (floor350 <= g) {
        do {
            shortlist350 -= step;
            total = timeFast + StageTime(n, shortlist350, speed350) + time600;
        } while (!(shortlist350 < floor350 || total <= t));
    }
    if (total > t) throw ScoringException(QX_SCORING_E_SEARCH_TIME_CANNOT_BE_MET);

    plan->push_back(Stage(fast, n, g));
    plan->push_back(Stage(QX_SCORING_ALGORITHM_D350, n, shortlist350));
    if (n == 10 && 2.5 * final600 < g)
        plan->push_back(Stage(QX_SCORING_ALGORITHM_D600, 4, 2.5 * final600));
    else if (n == 4 && 2 * final600 < g)
        plan->push_back(Stage(QX_SCORING_ALGORITHM_D600, 2, 2.0 * final600));
    else
        plan->push_back(Stage(QX_SCORING_ALGORITHM_D600, n, final600));
    return plan;
}

}  // namespace ScoringApi
}  // namespace Quelix
