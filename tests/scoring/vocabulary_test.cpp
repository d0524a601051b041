// The shared result vocabulary: member names, name maps, metric categories, and
// the scoring error table with its exception.
#include "scoring/DrevantRestCommon.h"
#include "scoring/ScoringErrorInfo.h"
#include "scoring/ScoringException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quelix::VideoApi;

namespace {

// Every map is one-to-one in both directions and has the expected size.
template <class Map> void ExpectBijection(const Map& map, std::size_t size)
{
    EXPECT_EQ(size, map.size());
    EXPECT_EQ(size, map.left.size());
    EXPECT_EQ(size, map.right.size());
    // Round trip through both views: the value stored for each left key, looked up in the right
    // view, must give that same key back.
    for (const auto& pair : map.left) EXPECT_EQ(pair.first, map.right.at(map.left.at(pair.first)));
}

}  // namespace

TEST(Vocabulary, MemberNamesHoldTheirTexts)
{
    // Each constant is compared by its characters with EXPECT_STREQ, so the check holds whether
    // the names are arrays or pointers to equal texts. Some pairs differ only in spelling style,
    // such as "perform_construction" and "performConstruction", and both spellings must stay.
    EXPECT_STREQ("images", kImagesField);
    EXPECT_STREQ("do_not_fuse", kDoNotFuse);
    EXPECT_STREQ("meta_data", kMetadataField);
    EXPECT_STREQ("score_frr", kScoreFrrField);
    EXPECT_STREQ("security_level", kSecurityLevelField);
    EXPECT_STREQ("faceMinimumSize", kFaceMinimumSizeField);
    EXPECT_STREQ("face_detection_min_size", kFaceDetectionMinimumSizeField);
    EXPECT_STREQ("perform_construction", kVideoPerformConstructionField);
    EXPECT_STREQ("performConstruction", kPerformConstructionField);
    EXPECT_STREQ("workflow_data", kWorkflowDataField);
    EXPECT_STREQ("captured_frame_metrics_result", kCapturedFrameMetricsResultField);
}

TEST(Vocabulary, MapsAreOneToOneWithTheirSizes)
{
    // The sizes are exact entry counts, so adding or removing a single name in any map changes one
    // of these numbers.
    ExpectBijection(face_event_map(), 4);
    ExpectBijection(algorithm_map(), 139);
    ExpectBijection(face_detection_mode_map(), 6);
    ExpectBijection(frame_tag_map(), 2);
    ExpectBijection(detection_feedback_map(), 12);
    ExpectBijection(autocapture_feedback_map(), 46);
    ExpectBijection(drevant_face_detection_mode_map(), 6);
    ExpectBijection(metric_map(), 62);
    ExpectBijection(metric_status_map(), 5);
    ExpectBijection(metrics_category_map(), 7);
    ExpectBijection(profile_error_map(), 145);
    ExpectBijection(face_feature_map(), 16);
}

TEST(Vocabulary, LookupsInBothDirections)
{
    EXPECT_EQ(QX_VIDEO_ALGORITHM_B3, algorithm_map().right.at("B3"));
    // Right-view lookups are exact string matches. A lowercase letter or a trailing space finds
    // nothing, and at() throws std::out_of_range.
    EXPECT_THROW(algorithm_map().right.at("b3"), std::out_of_range);
    EXPECT_THROW(algorithm_map().right.at("B3 "), std::out_of_range);
    try {
        algorithm_map().right.at("X");
        FAIL();
    } catch (const std::out_of_range& e) {
        // The text comes from Boost.Bimap's at(), not from this project.
        EXPECT_STREQ("bimap<>: invalid key", e.what());
    }

    // Algorithm codes follow their naming rules.
    struct {
        const char* name;
        int code;
    } algorithms[] = {{"B2", 1},     {"D2", 4},     {"E1", 10},    {"E2", 111},  {"E9", 118},  {"E1_W", 119},
                      {"E9_W", 127}, {"N1", 12},    {"N9", 20},    {"N1_A", 21}, {"N1_J", 30}, {"N2_A", 31},
                      {"N9_J", 110}, {"N1_W", 128}, {"N9_W", 136}, {"M0", 499},  {"M3", 503},  {"M5", 581},
                      {"M6", 541},   {"M8", 666},   {"M9", 404}};
    for (const auto& a : algorithms) {
        EXPECT_EQ(a.code, algorithm_map().right.at(a.name)) << a.name;
        EXPECT_EQ(a.name, algorithm_map().left.at(static_cast<qx_video_algorithm_t>(a.code)));
    }
    // The left view has no fallback for codes that are absent, so at() throws for each one.
    for (int missing : {2, 3, 5, 7, 8, 9, 11, 137, 502})
        EXPECT_THROW(algorithm_map().left.at(static_cast<qx_video_algorithm_t>(missing)), std::out_of_range);

    // Feedback code 42 has a name of its own and 999 maps to "UNKNOWN", while 43 and 46 have no
    // entry at all. Looking up an arbitrary cast integer can therefore throw.
    EXPECT_EQ("QUELIX_INTERNAL_ERROR_1",
              autocapture_feedback_map().left.at(static_cast<qx_video_autocapture_feedback_t>(42)));
    EXPECT_EQ("MASK_PRESENT", autocapture_feedback_map().left.at(QX_VIDEO_AUTOCAPTURE_FEEDBACK_MASK_PRESENT));
    EXPECT_EQ("UNKNOWN", autocapture_feedback_map().left.at(static_cast<qx_video_autocapture_feedback_t>(999)));
    for (int missing : {43, 46})
        EXPECT_THROW(autocapture_feedback_map().left.at(static_cast<qx_video_autocapture_feedback_t>(missing)),
                     std::out_of_range);

    // Both face detection mode maps hold 6 entries but leave different gaps: 4 and 7 in this one,
    // 5 and 6 in the other.
    for (int missing : {4, 7})
        EXPECT_THROW(face_detection_mode_map().left.at(static_cast<qx_video_face_detection_mode_t>(missing)),
                     std::out_of_range);
    EXPECT_EQ("LOCKED_FACE_BY_SCORE",
              face_detection_mode_map().left.at(QX_VIDEO_FACE_DETECTION_MODE_LOCKED_FACE_BY_SCORE));
    for (int missing : {5, 6})
        EXPECT_THROW(drevant_face_detection_mode_map().left.at(static_cast<qx_drevant_face_detection_mode_t>(missing)),
                     std::out_of_range);
    EXPECT_EQ(QX_DREVANT_FACE_DETECTION_MODE_OBSCURED_FACE,
              drevant_face_detection_mode_map().right.at("OBSCURED_FACE"));

    EXPECT_EQ("TOO_FEW_GEOMETRIC_CONSTRAINTS",
              profile_error_map().left.at(static_cast<qx_drevant_profile_error_t>(102)));
    EXPECT_EQ("EYE_CONTRAST_INVALID", profile_error_map().left.at(static_cast<qx_drevant_profile_error_t>(83)));
    EXPECT_EQ("CORRECTABLE_BRIGHTNESS_SCORE_OUT_OF_RANGE",
              profile_error_map().left.at(static_cast<qx_drevant_profile_error_t>(167)));
    EXPECT_EQ("BACKGROUND_PAD_TYPE_PARTIALLY_CONSTRAINED",
              profile_error_map().left.at(static_cast<qx_drevant_profile_error_t>(180)));
    // Profile error codes reach at least 180, yet the map holds 145 entries, so each listed gap
    // throws. The streamed value names the code that failed.
    for (int missing : {2, 7, 10, 13, 16, 17, 19, 26, 29, 35, 54, 84, 96, 103, 168, 178, 181})
        EXPECT_THROW(profile_error_map().left.at(static_cast<qx_drevant_profile_error_t>(missing)), std::out_of_range)
            << missing;

    EXPECT_EQ("IMAGE_WIDTH", metric_map().left.at(static_cast<qx_drevant_metric_t>(1)));
    EXPECT_EQ("MASK_LIKELIHOOD", metric_map().left.at(static_cast<qx_drevant_metric_t>(62)));
    EXPECT_EQ(QX_DREVANT_METRIC_EYE_AXIS_ANGLE, metric_map().right.at("EYE_AXIS_ANGLE"));
    // 63 is one past MASK_LIKELIHOOD at 62 and must not resolve.
    EXPECT_THROW(metric_map().left.at(static_cast<qx_drevant_metric_t>(63)), std::out_of_range);
    EXPECT_EQ("HEAD_OUTLINE_BOTTOM_RIGHT", face_feature_map().left.at(static_cast<qx_drevant_face_feature_t>(15)));
    EXPECT_EQ("FAIL_VALUE", metric_status_map().left.at(QX_DREVANT_METRIC_STATUS_FAIL_VALUE));
    EXPECT_EQ("HEAD_TURNED_RIGHT", face_event_map().left.at(QX_VIDEO_FACE_EVENT_HEAD_TURNED_RIGHT));
    EXPECT_EQ(QX_VIDEO_FRAME_TAG_BRIGHTENED, frame_tag_map().right.at("BRIGHTENED"));
    EXPECT_EQ("INVALID_FRAME_DUE_TO_GLASSES",
              detection_feedback_map().left.at(QX_VIDEO_DETECTION_FEEDBACK_INVALID_FRAME_DUE_TO_GLASSES));
}

TEST(Vocabulary, EveryMetricHasOneCategory)
{
    // 62 matches the size of metric_map: one category row per metric.
    ASSERT_EQ(62u, metrics_category_table().size());
    EXPECT_EQ(QX_DREVANT_METRICS_CATEGORY_ANOMALIES, metrics_category_table().at(QX_DREVANT_METRIC_MASK_LIKELIHOOD));
    EXPECT_EQ(QX_DREVANT_METRICS_CATEGORY_IMAGE_GEOMETRY,
              metrics_category_table().at(QX_DREVANT_METRIC_EYE_AXIS_ANGLE));
    EXPECT_EQ("ANOMALIES",
              metrics_category_map().left.at(metrics_category_table().at(QX_DREVANT_METRIC_MASK_LIKELIHOOD)));
    // Counts per category.
    int counts[7] = {};
    for (const auto& entry : metrics_category_table()) {
        // Every metric key in the table must lie in the range 1 to 62.
        EXPECT_GE(entry.first, 1);
        EXPECT_LE(entry.first, 62);
        // The category value indexes counts directly, so the test depends on categories being the
        // integers 0 to 6.
        ++counts[entry.second];
    }
    // The per-category counts add up to 7 + 11 + 8 + 11 + 9 + 10 + 6 = 62, the table size.
    const int expected[7] = {7, 11, 8, 11, 9, 10, 6};
    for (int c = 0; c < 7; ++c) EXPECT_EQ(expected[c], counts[c]) << c;
    // A fresh table equals the kept one.
    EXPECT_EQ(metrics_category_table(), CreateMetricsCategoryTable());
    EXPECT_EQ(algorithm_map().size(), CreateAlgorithmMap().size());
}

// The maps are built on their first use. A suite of its own runs in a process of
// its own, so here that first use is many threads at once: each sees one map,
// whole.
TEST(VocabularyFirstUse, ThreadsAskingTogetherShareOneWholeMap)
{
    constexpr int kThreads = 8;
    // Each thread counts itself in and spins until all eight have done so. This makes the first
    // calls to the map functions arrive as close together as the scheduler allows.
    std::atomic<int> ready{0};
    // Each thread gets three slots, t * 3 to t * 3 + 2, so no two threads write the same element
    // and the vectors need no lock.
    std::vector<const void*> seen(kThreads * 3);
    std::vector<size_t> sizes(kThreads * 3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            seen[t * 3] = &algorithm_map();
            sizes[t * 3] = algorithm_map().right.size();
            seen[t * 3 + 1] = &profile_error_map();
            sizes[t * 3 + 1] = profile_error_map().left.size();
            seen[t * 3 + 2] = &metrics_category_table();
            sizes[t * 3 + 2] = metrics_category_table().size();
        });
    // All threads are joined before any slot is read, which orders their writes before the checks.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        // Every thread must have received the same object address as thread 0 and the full size,
        // so none saw a second map or a half-built one.
        EXPECT_EQ(seen[0], seen[t * 3]);
        EXPECT_EQ(seen[1], seen[t * 3 + 1]);
        EXPECT_EQ(seen[2], seen[t * 3 + 2]);
        EXPECT_EQ(139u, sizes[t * 3]);
        EXPECT_EQ(145u, sizes[t * 3 + 1]);
        EXPECT_EQ(62u, sizes[t * 3 + 2]);
    }
}

TEST(ScoringErrors, TableHasSixteenAscendingRows)
{
    using namespace Quelix::ScoringApi;
    ASSERT_EQ(16u, qx_scoring_error_info_count);
    // Row 0 is the no-error row with code 0, and row 15 holds the highest code, 304.
    EXPECT_EQ(0, qx_scoring_error_info[0].code);
    EXPECT_STREQ("QX_SCORING_E_NO_ERRORS", qx_scoring_error_info[0].name);
    EXPECT_EQ(304, qx_scoring_error_info[15].code);
    // Strictly ascending codes also rule out duplicate codes.
    for (std::size_t i = 1; i < qx_scoring_error_info_count; ++i)
        EXPECT_LT(qx_scoring_error_info[i - 1].code, qx_scoring_error_info[i].code);
    // 250 lies between known codes but is not one of them. The lookup returns a row named
    // UNKNOWN_ERROR_CODE instead of throwing.
    EXPECT_STREQ("UNKNOWN_ERROR_CODE", FindScoringError(250).name);
}

TEST(ScoringErrors, ExceptionCarriesCodeAndText)
{
    using Quelix::ScoringApi::ScoringException;
    // When built from a code alone, the exception takes its text from the error table. Unknown
    // codes such as 250 and -1 get "Unknown error code", which differs from the row name
    // UNKNOWN_ERROR_CODE. A text passed in replaces the table's text.
    const struct {
        ScoringException e;
        int code;
        const char* text;
    } cases[] = {
        {ScoringException(207), 207, "The search time cannot be met with the specified parameters."},
        {ScoringException(0), 0, "No errors or warnings."},
        {ScoringException(300), 300, "The liveness JSON could not be parsed."},
        {ScoringException(250), 250, "Unknown error code"},
        {ScoringException(-1), -1, "Unknown error code"},
        {ScoringException(301, "Required field \"video\" is missing."), 301, "Required field \"video\" is missing."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, c.e.code);
        EXPECT_EQ(c.text, c.e.message);
        EXPECT_STREQ(c.text, c.e.what());
        // The code is also visible through a Quelix::QuelixException base reference.
        const Quelix::QuelixException& base = c.e;
        EXPECT_EQ(c.code, base.code);
    }
}
