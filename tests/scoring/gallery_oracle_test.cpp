// Gallery conversions and rank-wise identification rates against an independent
// computation at 50 digits (tests/scoring/gallery_oracle.py, mpmath), for
// galleries of 1 to a million entries and FMR and FPIR scores 0 to 20.
#include "scoring/Scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using Quelix::ScoringApi::Scoring;

namespace {

struct Case {
    std::string line;  // the oracle's input
    double ours;
    bool single;  // a single-precision result
};

bool OracleAvailable() { return std::system("/usr/bin/python3 -c 'import mpmath' >/dev/null 2>&1") == 0; }

// The oracle's answer to each case, in order.
std::vector<std::string> AskOracle(const std::vector<Case>& cases)
{
    char path[] = "/tmp/lumivex_scoring_oracle_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    {
        std::ofstream out(path);
        for (const Case& c : cases) out << c.line << "\n";
    }
    close(fd);
    const std::string command =
        std::string("/usr/bin/python3 " LUMIVEX_SOURCE_DIR "/tests/scoring/gallery_oracle.py < ") + path;
    std::vector<std::string> answers;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            std::string s(buffer);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            answers.push_back(s);
        }
        EXPECT_EQ(0, pclose(pipe));
    }
    std::remove(path);
    return answers;
}

const int kGalleries[] = {1, 10, 100, 10000, 100000, 1000000};

// Ranks worth checking in a gallery of n for the FMR score x: the ends, and the
// body and both sides of the binomial distribution.
std::vector<int> Ranks(int n, int x)
{
    const double p = std::pow(10.0, -x);
    const double mean = n * p;
    const double sd = std::sqrt(n * p * (1 - p));
    std::vector<int> ranks;
    for (double r : {1.0, 2.0, 10.0, 100.0, n / 2.0, double(n), std::floor(mean - 3 * sd), std::floor(mean),
                     std::ceil(mean + 3 * sd), std::ceil(mean + 8 * sd)}) {
        const int rank = static_cast<int>(r);
        if (rank >= 1 && rank <= n && std::find(ranks.begin(), ranks.end(), rank) == ranks.end()) ranks.push_back(rank);
    }
    return ranks;
}

}  // namespace

TEST(GalleryOracle, ConversionsAndRatesAgreeWithMpmath)
{
    if (!OracleAvailable()) GTEST_SKIP() << "python3-mpmath is not installed";

    std::vector<Case> cases;
    for (int n : kGalleries) {
        for (int s = 0; s <= 20; ++s) {
            cases.push_back({"fpir " + std::to_string(n) + " " + std::to_string(s),
                             Scoring::ConvertFmrScoreToFpirScore(static_cast<float>(s), n), true});
            cases.push_back({"fmr " + std::to_string(n) + " " + std::to_string(s),
                             Scoring::ConvertFpirScoreToFmrScore(static_cast<float>(s), n), true});
            for (int r : Ranks(n, s))
                cases.push_back({"rank " + std::to_string(n) + " " + std::to_string(s) + " " + std::to_string(r),
                                 Scoring::CalculateFpirForFmrScoreAtRank(s, r, n), false});
        }
        for (int r : {1, 2, 7, 1000, 2000000})
            cases.push_back({"expected " + std::to_string(n) + " " + std::to_string(r),
                             Scoring::CalculateExpectedFmrScoreAtRank(r, n), true});
    }

    const std::vector<std::string> answers = AskOracle(cases);
    ASSERT_EQ(cases.size(), answers.size());
    int compared = 0;
    double worst = 0;
    std::string worstCase;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(std::isfinite(c.ours)) << c.line;
        if (answers[i] == "skip") continue;
        const double reference = std::strtod(answers[i].c_str(), nullptr);
        ++compared;
        if (reference == 0) {
            // Zero, or below the double range: ours must be as small.
            EXPECT_LE(std::fabs(c.ours), 1e-280) << c.line;
            continue;
        }
        if (c.single && std::fabs(reference) < FLT_MIN) {
            // Below the normal range of a float (an FPIR score of 1e-44 when nearly
            // every search finds a false match): within the subnormal spacing.
            EXPECT_LE(std::fabs(c.ours - reference), std::numeric_limits<float>::denorm_min()) << c.line;
            continue;
        }
        const double relative = std::fabs(c.ours - reference) / std::fabs(reference);
        EXPECT_LE(relative, 1e-6) << c.line << ": ours " << c.ours << ", reference " << answers[i];
        if (relative > worst) {
            worst = relative;
            worstCase = c.line;
        }
    }
    EXPECT_GT(compared, 900);
    RecordProperty("compared", compared);
    std::printf("compared %d values; largest relative difference %.3g (%s)\n", compared, worst, worstCase.c_str());
}
