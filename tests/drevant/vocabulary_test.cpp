// The error table, the localisation keys and the metric vocabulary.
#include "drevant/DrevantException.h"
#include "drevant/DrevantStrings.h"
#include "drevant/MetricTable.h"
#include "drevant/Profile.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace Quelix::DrevantApi;

// Codes must rise strictly from row to row, which also rules out duplicates. Codes without a row
// must fall back for both the description and the name.
TEST(DrevantErrorTable, RowsAscendAndLookupsFallBack)
{
    ASSERT_EQ(qx_drevant_error_info_count, 113);
    // Starting at one and comparing each row with the one before it covers every adjacent pair.
    for (int i = 1; i < qx_drevant_error_info_count; ++i)
        EXPECT_LT(qx_drevant_error_info[i - 1].code, qx_drevant_error_info[i].code);
    // 804 and 808 have rows with empty texts; codes without a row fall back.
    EXPECT_EQ(GetErrorDescription(804), "");
    EXPECT_EQ(GetErrorDescription(808), "");
    // The fallback text is used both for codes that lie between listed codes, such as 102 between
    // 100 and 112, and for codes outside them, such as 999 and -5.
    for (int code : {102, 103, 161, 999, -5}) EXPECT_EQ(GetErrorDescription(code), "Unknown error code") << code;
    // The fallback row carries a name as well as a text.
    EXPECT_EQ(std::string(GetErrorInfo(999).name), "UNKNOWN_ERROR_CODE");
    // The leading space belongs to the stored text and is returned exactly.
    EXPECT_EQ(GetErrorDescription(178), " The minimum value is greater than the maximum value.");
    EXPECT_EQ(GetErrorDescription(800),
              "The specified classifier data file was either corrupt or invalid.  Please "
              "use the file provided with the DreVant 6 Library.");
    // Built from a code alone, the exception takes its message from the table, including the
    // fallback text for a code without a row.
    DrevantException unknown(161);
    EXPECT_EQ(unknown.code, 161);
    EXPECT_EQ(unknown.message, "Unknown error code");
    EXPECT_EQ(DrevantException(112).message, "The metric specified is not a valid metric.");
    // An explicit message is used as given instead of the table text.
    EXPECT_EQ(DrevantException(171, "buffer is NULL.").message, "buffer is NULL.");
}

// Every face-finder status s other than 0 is an engine code of the table: 807
// + s where that row exists (-1, the finder's "any other failure", gives 806),
// else the row of its cause; the message names the status.
TEST(DrevantErrorTable, FaceFinderStatusesBecomeTheirEngineCodes)
{
    // Status 0 means success and must not throw.
    EXPECT_NO_THROW(ThrowOnFinderStatus(0));
    const struct {
        int32_t status;
        int code;
    } cases[] = {{-1, 806}, {-3, 804}, {1, 808}, {2, 808}, {3, 804}, {4, 1}, {7, 100}, {5, 1}, {-100, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        try {
            ThrowOnFinderStatus(c.status);
            ADD_FAILURE() << "no exception";
        } catch (const DrevantException& e) {
            EXPECT_EQ(e.code, c.code);
            // Looking the mapped code up again must return that same code.
            EXPECT_EQ(GetErrorInfo(e.code).code, e.code);
            // The message names the raw finder status, not the engine code, so the status stays
            // visible after the mapping.
            EXPECT_EQ(e.message, "The face finder failed with status " + std::to_string(c.status) + ".");
        }
    }
}

// Each error row's constant name, with QX_DREVANT_E_ replaced by DREVANT_ERROR_, must be a
// localisation key whose default text equals the row's description.
TEST(DrevantErrorTable, EveryCodeHasItsLocalisationKeyWithTheSameText)
{
    const LocalisationDefault* defaults = GetLocalisationDefaults();
    std::map<std::string, std::string> texts;
    // Duplicate keys would collapse here, with the last text winning. Key uniqueness has its own
    // test.
    for (int i = 0; i < kLocalisationKeyCount; ++i) texts[defaults[i].key] = defaults[i].text;
    for (int i = 0; i < qx_drevant_error_info_count; ++i) {
        const error_info_t& row = qx_drevant_error_info[i];
        const std::string name = row.name;
        // rfind from position 0 can only match at the start, so this is a prefix test.
        ASSERT_EQ(name.rfind("QX_DREVANT_E_", 0), 0u) << name;
        // 13 is the length of QX_DREVANT_E_. For example, a row named
        // QX_DREVANT_E_MIN_GREATER_THAN_MAX maps to DREVANT_ERROR_MIN_GREATER_THAN_MAX.
        const std::string key = "DREVANT_ERROR_" + name.substr(13);
        ASSERT_TRUE(texts.count(key)) << key;
        EXPECT_EQ(texts[key], row.description) << key;
    }
}

// Starting from an empty table, the defaults add exactly one entry per key. Empty and single-space
// texts are real values and are stored as given.
TEST(DrevantStrings, DefaultsFillOnlyMissingKeys)
{
    auto table = std::make_shared<Quelix::Localization>(Quelix::Localization::Table{});
    SetDefaultValues(table);
    EXPECT_EQ(table->Entries().size(), 392u);
    EXPECT_EQ(table->Entries().at("DREVANT_METRIC_STATUS_FAIL_LOW"), "Compliance failed, value too low");
    // An empty default is still an entry, so at() finds it instead of throwing.
    EXPECT_EQ(table->Entries().at("DREVANT_UNCONSTRAINED"), "");
    EXPECT_EQ(table->Entries().at("DREVANT_METRIC_UNIT_NO_UNIT"), " ");
    EXPECT_EQ(table->Entries().at("DREVANT_PROFILE_ERROR_IMAGE_FORMAT_PARTIALLY_CONSTRAINED"),
              "IMAGE FORMAT must be fully constrained.");
    EXPECT_EQ(table->Entries().at("DREVANT_PROFILE_ERROR_FILE_SIZE_OUT_OF_RANGE"),
              "FILE SIZE constraint has values outside of the allowable range");
    EXPECT_EQ(table->Entries().at("DREVANT_PROFILE_ERROR_FILE_SIZE_CONSTRAINED"), "FILE SIZE must be unconstrained.");
    EXPECT_EQ(table->Entries().at("DREVANT_PROFILE_ERROR_JPEG_QUALITY_LEVEL_NOT_FULLY_CONSTRAINED"),
              "JPEG QUALITY LEVEL must be fully constrained.");
    EXPECT_EQ(table->Entries().at("DREVANT_PROFILE_ERROR_GLARE_LIKELIHOOD_OUT_OF_RANGE"),
              "Glare LIKELIHOOD constraint has values outside of the allowable range");
    EXPECT_EQ(table->Entries().at("DREVANT_ERROR_MIN_GREATER_THAN_MAX"),
              " The minimum value is greater than the maximum value.");
    EXPECT_EQ(table->Entries().at("DREVANT_METRIC_EYE_AXIS_ANGLE"), "Pose Angle - Roll");

    // A translated text and a foreign key stay.
    auto translated = std::make_shared<Quelix::Localization>(
        Quelix::Localization::Table{{"DREVANT_METRIC_IMAGE_WIDTH", "Bildbreite"}, {"HOST_KEY", "host text"}});
    // Applying the defaults twice shows that they only add missing keys and never overwrite an
    // existing one.
    SetDefaultValues(translated);
    SetDefaultValues(translated);
    // 393 is the 392 default keys plus HOST_KEY. DREVANT_METRIC_IMAGE_WIDTH is also a default key,
    // so it counts only once.
    EXPECT_EQ(translated->Entries().size(), 393u);
    EXPECT_EQ(translated->Entries().at("DREVANT_METRIC_IMAGE_WIDTH"), "Bildbreite");
    EXPECT_EQ(translated->Entries().at("HOST_KEY"), "host text");
}

// Every key must start with DREVANT_ and be distinct. The first and last entries are pinned to
// their constants, so reordering the table shows up here.
TEST(DrevantStrings, KeysAreUniqueAndNamedAfterTheirConstants)
{
    const LocalisationDefault* defaults = GetLocalisationDefaults();
    std::set<std::string> keys;
    for (int i = 0; i < kLocalisationKeyCount; ++i) {
        EXPECT_EQ(std::string(defaults[i].key).rfind("DREVANT_", 0), 0u);
        keys.insert(defaults[i].key);
    }
    // 392 distinct keys, the same number the defaults fill, means no key repeats.
    EXPECT_EQ(keys.size(), 392u);
    EXPECT_STREQ(METRIC_STATUS_OK, "DREVANT_METRIC_STATUS_OK");
    EXPECT_STREQ(ERROR_NULL_DREVANT_OBJ, "DREVANT_ERROR_NULL_DREVANT_OBJ");
    EXPECT_STREQ(defaults[0].key, METRIC_STATUS_UNDETERMINED);
    // Index 391 is the last of the 392 entries.
    EXPECT_STREQ(defaults[391].key, ERROR_INVALID_CHANNEL_NAME);
}

// A metric with no unit and out-of-table numbers (0 and 63 for units, 0 and 64 for categories)
// give an empty key instead of throwing.
TEST(DrevantStrings, UnitAndCategoryKeysFollowTheMetricTable)
{
    EXPECT_EQ(GetUnitKey(QX_DREVANT_METRIC_NUMBER_CHANNELS), "");
    EXPECT_EQ(GetUnitKey(QX_DREVANT_METRIC_EYE_AXIS_ANGLE), "DREVANT_METRIC_UNIT_DEGREES");
    EXPECT_EQ(GetUnitKey(qx_drevant_metric_t(0)), "");
    EXPECT_EQ(GetUnitKey(qx_drevant_metric_t(63)), "");
    EXPECT_EQ(GetCategoryKey(QX_DREVANT_METRIC_EYE_AXIS_ANGLE), "DREVANT_METRICS_CATEGORY_IMAGE_GEOMETRY");
    EXPECT_EQ(GetCategoryKey(QX_DREVANT_METRIC_MASK_LIKELIHOOD), "DREVANT_METRICS_CATEGORY_ANOMALIES");
    EXPECT_EQ(GetCategoryKey(qx_drevant_metric_t(0)), "");
    EXPECT_EQ(GetCategoryKey(qx_drevant_metric_t(64)), "");
}

TEST(DrevantMetricVocabulary, TableFacts)
{
    // Category membership as listed per category.
    const std::map<int, std::vector<int>> categories = {
        {0, {10, 11, 13, 14, 15, 16, 17}},    {1, {23, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37}},
        {2, {3, 49, 50, 51, 52, 53, 54, 55}}, {3, {12, 18, 19, 20, 21, 24, 25, 26, 27, 38, 62}},
        {4, {1, 2, 4, 5, 6, 7, 8, 9, 22}},    {5, {39, 40, 41, 42, 43, 44, 45, 46, 47, 48}},
        {6, {56, 57, 58, 59, 60, 61}}};
    int counted = 0;
    for (const auto& c : categories)
        for (int m : c.second) {
            EXPECT_EQ(Profile::GetImageMetricCategory(m), c.first) << m;
            ++counted;
        }
    // The lists cover metrics 1 to 62, each exactly once, so the category of every tabled metric
    // is pinned.
    EXPECT_EQ(counted, 62);
    // 64 has limits and is correctable further down, yet it has no category. The category lookup
    // throws code 132 for it, while the limit lookups throw 112 only for 0, 63, 65 and -1.
    EXPECT_THROW(Profile::GetImageMetricCategory(63), DrevantException);
    try {
        Profile::GetImageMetricCategory(64);
        FAIL();
    } catch (const DrevantException& e) {
        EXPECT_EQ(e.code, 132);
    }
    EXPECT_EQ(GetMetricMaximum(57), 100000000);
    EXPECT_EQ(GetMetricMaximum(39), 200);
    EXPECT_EQ(GetMetricMinimum(52), 1);
    EXPECT_EQ(GetMetricMaximum(52), 2);
    EXPECT_EQ(GetMetricMaximum(3), 3);
    EXPECT_EQ(GetMetricMinimum(64), 0);
    EXPECT_EQ(GetMetricMaximum(64), 100);
    for (int bad : {0, 63, 65, -1}) {
        try {
            GetMetricMinimum(bad);
            FAIL() << bad;
        } catch (const DrevantException& e) {
            EXPECT_EQ(e.code, 112);
        }
    }
    std::set<int> correctable;
    // Scanning -2 to 69 reaches past both ends of the table, so the set also shows that no
    // out-of-range number counts as correctable.
    for (int m = -2; m < 70; ++m)
        if (IsMetricCorrectable(m)) correctable.insert(m);
    EXPECT_EQ(correctable, (std::set<int>{13, 14, 15, 22, 23, 64}));
}
