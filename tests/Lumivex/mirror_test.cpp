// Mirrored enumerations: raw values, names, declaration order and the failure
// of fromString, for the three engines' vocabularies.
#include "Lumivex/DrevantErrorInfo.h"
#include "Lumivex/DrevantVocabulary.h"
#include "Lumivex/Scoring.h"
#include "Lumivex/VideoErrorInfo.h"
#include "Lumivex/VideoVocabulary.h"

#include <gtest/gtest.h>

#include <set>

using namespace Lumivex;
using D = DrevantVocabulary;
using V = VideoVocabulary;

namespace {

// Every mirror: cases unique by raw value and by name, each found again from
// its raw value and its name.
template <class E> void expectConsistent(size_t expectedCount)
{
    // allCases lists every case in declaration order, so a case added to or removed from an
    // enumeration without updating its count here fails the size check.
    std::vector<E> cases = allCases<E>();
    EXPECT_EQ(cases.size(), expectedCount);
    // The sets collapse duplicates, so if two cases shared a raw value or a name, the set sizes
    // below would fall short of expectedCount even though the vector has the right length.
    std::set<int32_t> raws;
    std::set<std::string> names;
    for (E e : cases) {
        raws.insert(rawValue(e));
        // caseName returns an optional that is empty for an unknown value (see
        // UnknownValuesKeepTheirNumber); dereferencing it here assumes every listed case has a
        // name.
        std::string name = *caseName(e);
        names.insert(name);
        // Both lookups must lead back to this exact case, so a raw value or a name that resolves
        // to a different case is caught.
        EXPECT_EQ(fromRaw<E>(rawValue(e)), e);
        EXPECT_EQ(fromString<E>(name), e);
    }
    EXPECT_EQ(raws.size(), expectedCount);
    EXPECT_EQ(names.size(), expectedCount);
}

}  // namespace

// Each number is the case count of one mirrored enumeration; changing an enumeration means
// changing its count here.
TEST(LumivexMirror, CountsAndRoundTrips)
{
    expectConsistent<D::Metric>(62);
    expectConsistent<D::ProfileError>(145);
    expectConsistent<DrevantErrorInfo::ErrorCode>(113);
    expectConsistent<D::MetricStatus>(5);
    expectConsistent<D::FaceFeature>(16);
    expectConsistent<D::MetricUnit>(7);
    expectConsistent<D::ColorFormat>(6);
    expectConsistent<D::ImageFormat>(10);
    expectConsistent<D::DataRecordFormat>(3);
    expectConsistent<D::MetricsCategory>(7);
    expectConsistent<D::MetricConstraint>(8);
    expectConsistent<D::FaceDetectionMode>(6);
    expectConsistent<D::ImageProperty>(3);
    expectConsistent<V::DeviceStatus>(6);
    expectConsistent<V::CameraType>(7);
    expectConsistent<V::ImageFormat>(10);
    expectConsistent<V::FaceDetectionMode>(7);
    expectConsistent<V::CameraProperty>(22);
    expectConsistent<V::AutocaptureMode>(3);
    expectConsistent<V::AutocaptureFeedback>(47);
    expectConsistent<V::WhiteBalance>(23);
    // V::Iso has a single case, AUTO with raw value 0, as the next test also checks.
    expectConsistent<V::Iso>(1);
    expectConsistent<V::MeteringMode>(4);
    expectConsistent<V::ShutterSpeed>(33);
    expectConsistent<VideoErrorInfo::ErrorCode>(67);
    expectConsistent<Scoring::Algorithm>(8);
    expectConsistent<Scoring::ScoringMethod>(3);
    expectConsistent<Scoring::LivenessDecision>(3);
    expectConsistent<ScoringErrorInfo::ErrorCode>(16);
}

// Raw values are not positions: numbers inside a gap must be refused, not mapped to the case at
// that index.
TEST(LumivexMirror, ConversionGoesByValueNotPosition)
{
    // Turns fromRaw's optional case into an optional raw value so EXPECT_EQ can compare it with a
    // plain number; an unknown value gives nullopt.
    auto raw = [](auto e) -> std::optional<int32_t> {
        if (!e) return std::nullopt;
        return rawValue(*e);
    };
    // D::ImageFormat has 10 cases, yet 11 is valid while 7 to 10 are not, so its numbering skips
    // values.
    EXPECT_EQ(raw(fromRaw<D::ImageFormat>(11)), 11);
    for (int v : {7, 8, 9, 10}) EXPECT_FALSE(fromRaw<D::ImageFormat>(v)) << v;
    EXPECT_EQ(fromRaw<D::FaceDetectionMode>(7), D::FaceDetectionMode::OBSCURED_FACE);
    EXPECT_FALSE(fromRaw<D::FaceDetectionMode>(5));
    EXPECT_FALSE(fromRaw<D::FaceDetectionMode>(6));
    // D::Metric is checked at both ends: IMAGE_WIDTH is 1 and MASK_LIKELIHOOD is 62, while 0 and
    // 63 are refused.
    EXPECT_EQ(fromRaw<D::Metric>(62), D::Metric::MASK_LIKELIHOOD);
    EXPECT_FALSE(fromRaw<D::Metric>(63));
    EXPECT_FALSE(fromRaw<D::Metric>(0));
    EXPECT_EQ(rawValue(D::Metric::IMAGE_WIDTH), 1);
    // The first case sets each enumeration's base: some start at 0, others at 1.
    EXPECT_EQ(rawValue(allCases<D::MetricsCategory>().front()), 0);
    EXPECT_EQ(rawValue(allCases<D::MetricStatus>().front()), 0);
    EXPECT_EQ(rawValue(allCases<D::MetricUnit>().front()), 1);
    EXPECT_EQ(rawValue(allCases<D::ColorFormat>().front()), 1);
    EXPECT_EQ(rawValue(allCases<D::MetricConstraint>().front()), 1);
    EXPECT_EQ(rawValue(allCases<D::ImageProperty>().front()), 1);
    EXPECT_EQ(rawValue(allCases<D::DataRecordFormat>().front()), 1);
    // ProfileError has 145 cases but its values reach 180, and 168 is a gap.
    EXPECT_EQ(fromRaw<D::ProfileError>(180), D::ProfileError::BACKGROUND_PAD_TYPE_PARTIALLY_CONSTRAINED);
    EXPECT_EQ(fromRaw<D::ProfileError>(179), D::ProfileError::MASK_LIKELIHOOD_INVALID);
    EXPECT_FALSE(fromRaw<D::ProfileError>(168));
    EXPECT_FALSE(fromRaw<DrevantErrorInfo::ErrorCode>(102));
    EXPECT_FALSE(fromRaw<DrevantErrorInfo::ErrorCode>(999));
    EXPECT_EQ(fromRaw<V::ImageFormat>(2), V::ImageFormat::BMP);
    EXPECT_FALSE(fromRaw<V::ImageFormat>(1));
    EXPECT_FALSE(fromRaw<V::FaceDetectionMode>(4));
    EXPECT_EQ(fromRaw<V::FaceDetectionMode>(5), V::FaceDetectionMode::LOCKED_FACE_BY_SIZE);
    EXPECT_FALSE(fromRaw<V::AutocaptureFeedback>(43));
    // For AutocaptureFeedback, 43 is a gap while 999 is a real case (UNKNOWN), and WhiteBalance
    // has a negative case (-2).
    EXPECT_EQ(fromRaw<V::AutocaptureFeedback>(999), V::AutocaptureFeedback::UNKNOWN);
    EXPECT_EQ(fromRaw<V::WhiteBalance>(-2), V::WhiteBalance::PASTED);
    EXPECT_FALSE(fromRaw<VideoErrorInfo::ErrorCode>(117));
    // VideoErrorInfo codes reach 10006 while 117 is unassigned; Scoring::Algorithm::D600 is
    // 1000600, not 600.
    EXPECT_EQ(fromRaw<VideoErrorInfo::ErrorCode>(10006), VideoErrorInfo::ErrorCode::QX_VIDEO_E_INVALID_CHANNEL_NAME);
    EXPECT_EQ(fromRaw<V::Iso>(0), V::Iso::AUTO);
    EXPECT_FALSE(fromRaw<V::Iso>(1));
    EXPECT_EQ(fromRaw<Scoring::Algorithm>(1000600), Scoring::Algorithm::D600);
    EXPECT_FALSE(fromRaw<Scoring::Algorithm>(600));
    // LivenessDecision::ERROR is -1, and 0 is not a case.
    EXPECT_EQ(fromRaw<Scoring::LivenessDecision>(-1), Scoring::LivenessDecision::ERROR);
    EXPECT_FALSE(fromRaw<Scoring::LivenessDecision>(0));
    EXPECT_FALSE(fromRaw<ScoringErrorInfo::ErrorCode>(208));
    EXPECT_EQ(fromRaw<ScoringErrorInfo::ErrorCode>(304),
              ScoringErrorInfo::ErrorCode::QX_SCORING_E_LIVENESS_UNSUPPORTED);
}

// allCases keeps declaration order, which is not raw-value order: PASTED sits at index 19 although
// its raw value is -2.
TEST(LumivexMirror, DeclarationOrder)
{
    // There are 47 cases, so UNKNOWN, the last, is at index 46, just after ENVIRONMENT_TOO_DARK at
    // 45.
    auto feedback = allCases<V::AutocaptureFeedback>();
    EXPECT_EQ(feedback.front(), V::AutocaptureFeedback::OFF);
    EXPECT_EQ(feedback.back(), V::AutocaptureFeedback::UNKNOWN);
    EXPECT_EQ(feedback[45], V::AutocaptureFeedback::ENVIRONMENT_TOO_DARK);
    EXPECT_EQ(allCases<V::MeteringMode>(),
              (std::vector<V::MeteringMode>{V::MeteringMode::SPOT, V::MeteringMode::EVALUATIVE,
                                            V::MeteringMode::PARTIAL, V::MeteringMode::CENTER_WEIGHTED_AVERAGING}));
    auto wb = allCases<V::WhiteBalance>();
    EXPECT_EQ(wb[17], V::WhiteBalance::PC_SET_FIVE);
    EXPECT_EQ(wb[18], V::WhiteBalance::CLICK);
    EXPECT_EQ(wb[19], V::WhiteBalance::PASTED);
    EXPECT_EQ(wb[20], V::WhiteBalance::XENON_FLASH);
    // The last declared CameraProperty has raw value 21 and is named AUTO_COLOR_TEMPERATURE.
    EXPECT_EQ(rawValue(allCases<V::CameraProperty>().back()), 21);
    EXPECT_EQ(*caseName(allCases<V::CameraProperty>().back()), "AUTO_COLOR_TEMPERATURE");
}

// fromString matches a case name exactly, with no case folding, trimming, prefix match or numeric
// parsing, and each refusal throws InvalidStringInput with the same fixed message.
TEST(LumivexMirror, FromStringIsExact)
{
    EXPECT_EQ(fromString<D::MetricStatus>("OK"), D::MetricStatus::OK);
    const char* refused[] = {"ok", " OK", "OK ", "O", ""};
    for (const char* text : refused) {
        try {
            fromString<D::MetricStatus>(text);
            // Reached only if fromString returned instead of throwing.
            ADD_FAILURE() << text;
        } catch (const InvalidStringInput& e) {
            EXPECT_STREQ(e.what(), "Invalid string input.");
        }
    }
    // J2K and J2K_ROI both resolve, so a name that is a prefix of another is not confused with it.
    EXPECT_EQ(fromString<D::ImageFormat>("J2K"), D::ImageFormat::J2K);
    EXPECT_EQ(fromString<D::ImageFormat>("J2K_ROI"), D::ImageFormat::J2K_ROI);
    // Error-code names carry their full prefix; the short form is refused.
    EXPECT_THROW(fromString<DrevantErrorInfo::ErrorCode>("NO_ERRORS"), InvalidStringInput);
    EXPECT_EQ(rawValue(fromString<DrevantErrorInfo::ErrorCode>("QX_DREVANT_E_NO_ERRORS")), 0);
    EXPECT_EQ(rawValue(fromString<V::FaceDetectionMode>("LOCKED_FACE_BY_SIZE")), 5);
    EXPECT_THROW(fromString<V::FaceDetectionMode>("locked_face_by_size"), InvalidStringInput);
    // A digit string is not read as a raw value; only names are accepted.
    EXPECT_THROW(fromString<V::FaceDetectionMode>("4"), InvalidStringInput);
    EXPECT_EQ(rawValue(fromString<V::AutocaptureFeedback>("UNKNOWN")), 999);
    EXPECT_THROW(fromString<V::AutocaptureFeedback>("MASK"), InvalidStringInput);
    EXPECT_EQ(rawValue(fromString<Scoring::ScoringMethod>("FUSE_D600_D900")), 3);
}

// A value cast from an unassigned number is kept as it is: it reports unknown, has no name,
// nameOrNumber falls back to the decimal digits, and rawValue still gives 43.
TEST(LumivexMirror, UnknownValuesKeepTheirNumber)
{
    auto unknown = static_cast<V::AutocaptureFeedback>(43);
    EXPECT_FALSE(isKnownCase(unknown));
    EXPECT_FALSE(caseName(unknown));
    EXPECT_EQ(nameOrNumber(unknown), "43");
    EXPECT_EQ(rawValue(unknown), 43);

    // A VideoError built from a known code uses the case name as its description.
    VideoError known(VideoErrorInfo::ErrorCode::QX_VIDEO_E_PREVIEW_NOT_STARTED);
    EXPECT_EQ(known.description(), "QX_VIDEO_E_PREVIEW_NOT_STARTED");
    EXPECT_EQ(known.rawValue(), 103);
    // VideoError::fromRaw with the unassigned 117 still builds an error that keeps the number and
    // shows it in what().
    VideoError stranger = VideoError::fromRaw(117);
    EXPECT_EQ(stranger.rawValue(), 117);
    EXPECT_FALSE(stranger.isKnown());
    EXPECT_NE(std::string(stranger.what()).find("117"), std::string::npos);
}

// attempt runs the closure and returns its result; it clears error on success, and on a thrown
// DrevantError it stores that error and returns an empty result.
TEST(LumivexMirror, AttemptIsTheNonThrowingForm)
{
    std::optional<DrevantError> error;
    auto ok = attempt(error, [] { return 7; });
    EXPECT_EQ(ok, 7);
    EXPECT_FALSE(error);
    auto failed = attempt(error, []() -> int { throw DrevantError::fromRaw(110); });
    EXPECT_FALSE(failed);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), DrevantErrorInfo::ErrorCode::QX_DREVANT_E_NO_IMAGE_LOADED);
    // A later failure replaces the stored error: 101 takes the place of 110.
    EXPECT_FALSE(attempt(error, [] { throw DrevantError::fromRaw(101); }));
    EXPECT_EQ(error->rawValue(), 101);
    // For a void closure, the result tests true on success, and the earlier error is cleared.
    EXPECT_TRUE(attempt(error, [] {}));
    EXPECT_FALSE(error);
}
