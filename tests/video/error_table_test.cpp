// The error table, the exception, and the interface's answers to bad calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "FakeDrevant.h"
#include "VideoTestSupport.h"
#include "qx_video.h"
#include "qxic.h"
#include "video/EngineThreads.h"
#include "video/VideoErrorInfo.h"
#include "video/VideoException.h"

using namespace Quelix::VideoApi;

TEST(VideoErrorTable, SixtySevenRowsAscendingWithFixedTexts)
{
    // ASSERT rather than EXPECT, because the fixed index 66 used below is only the last row when
    // there are exactly 67 rows.
    ASSERT_EQ(qx_video_error_info_count, 67u);
    // Starting at 1 compares each row with the one before it; strict less-than rejects both a row
    // out of order and a repeated code.
    for (size_t i = 1; i < qx_video_error_info_count; ++i)
        EXPECT_LT(qx_video_error_info[i - 1].code, qx_video_error_info[i].code);
    EXPECT_EQ(qx_video_error_info[0].code, 0);
    // With 67 rows, index 66 is the last one, so 10006 is the highest code in the table.
    EXPECT_EQ(qx_video_error_info[66].code, 10006);
    // The gaps of the run 100 to 157 are not rows.
    for (int gap : {117, 127, 128, 148, 149}) EXPECT_STREQ(FindVideoError(gap).name, "UNKNOWN_ERROR_CODE") << gap;
    // 137 lies among the gaps but has a row, so a lookup still finds its own name there.
    EXPECT_STREQ(FindVideoError(137).name, "QX_VIDEO_E_CAMERA_BUSY");
    // Two blanks after the first full stop.
    EXPECT_NE(std::string(FindVideoError(136).message).find("detected.  Please"), std::string::npos);
    // Both texts are checked as substrings, so only the double blank after the full stop is
    // pinned, not the whole message.
    EXPECT_NE(std::string(FindVideoError(141).message).find("invalid.  Timestamps"), std::string::npos);
}

// An exception made from a code alone takes its text from the table. A code with no row gets the
// fixed text "Unknown error code", whether it falls in a gap (117) or below the range (-1). That
// text differs from the row name UNKNOWN_ERROR_CODE checked above.
TEST(VideoErrorTable, ExceptionTakesTheTableMessage)
{
    // Each case pairs a code with the exact text the exception must carry.
    const struct {
        int code;
        const char* message;
    } cases[] = {
        {102, "Invalid camera object."},
        {0, "No errors or warnings."},
        {10006, "The channel name is incorrect, hasn't been opened, or is closed."},
        {117, "Unknown error code"},
        {-1, "Unknown error code"},
    };
    for (const auto& c : cases) {
        // what() and the message member are compared separately, so both must hold the same text.
        VideoException e(c.code);
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.message, c.message);
    }
    // The two-argument form carries the text it is given as what().
    VideoException named(101, "Object pointer was NULL.");
    EXPECT_STREQ(named.what(), "Object pointer was NULL.");
    // Caught as the engines' common exception.
    try {
        // The catch names only the base QuelixException, so the test passes only if VideoException
        // derives from it and its code is readable through the base.
        throw VideoException(153);
    } catch (const Quelix::QuelixException& e) {
        EXPECT_EQ(e.code, 153);
    }
}

// The version calls need no engine handle; the number and the string must name the same release.
TEST(VideoInterface, VersionWithoutHandle)
{
    EXPECT_EQ(qx_video_get_version(), 6100301);
    EXPECT_STREQ(qx_video_get_version_string(), "Quelix Video Library, version 6.10.3.1 r164470");
}

// Every function with a null handle: 101, -1, -1.0 or null, and no crash.
TEST(VideoInterface, NullHandleGivesTheFailureValueOfEachKind)
{
    // A null engine handle, passed to every call below.
    qx_video_t* n = nullptr;
    // Non-null camera, results and configuration pointers that were never created. With a null
    // engine each call must give up on the handle without crashing on these.
    qx_video_camera_t* camera = reinterpret_cast<qx_video_camera_t*>(0x10);
    qx_video_results_t* results = reinterpret_cast<qx_video_results_t*>(0x20);
    qx_video_external_camera_config_t* config = reinterpret_cast<qx_video_external_camera_config_t*>(0x30);
    // 77 is a sentinel: a failing getter that wrote its count would change it, and the check at
    // the end would see it.
    uint64_t count = 77;
    // A one-byte buffer gives the frame and profile calls a non-null pointer and a non-zero
    // length, so only the engine handle is wrong.
    const unsigned char byte = 0;
    // The last-error query answers 101 even without an engine, while the details query gives null
    // rather than a text.
    EXPECT_EQ(qx_video_get_last_error(n), 101);
    EXPECT_EQ(qx_video_get_last_error_details(n), nullptr);
    // Destroying a null engine must simply return.
    qx_video_destroy(n);
    // Every call that returns a status code; the entries run in order while the array is built.
    const int codes[] = {
        qx_video_camera_open(n, camera),
        qx_video_camera_close(n, camera),
        qx_video_camera_set_property_index(n, camera, QX_VIDEO_CAMERA_PROPERTY_ZOOM, 0),
        qx_video_camera_start_preview(n, camera),
        qx_video_camera_end_preview(n, camera),
        qx_video_camera_analyze_frame(n, camera, &byte, 1),
        qx_video_camera_analyze_frame_raw(n, camera, &byte, 1, QX_VIDEO_IMAGE_FORMAT_RAW_RGB, 1, 1),
        qx_video_camera_set_autocapture_mode(n, camera, QX_VIDEO_AUTOCAPTURE_MODE_ON),
        qx_video_camera_read_autocapture_profile(n, camera, &byte, 1),
        qx_video_camera_set_autocapture_minimum_frame_count(n, camera, 3),
        qx_video_camera_set_autocapture_lenient_frame_count(n, camera, 1),
        qx_video_camera_set_autocapture_minimum_evaluation_time(n, camera, 1),
        qx_video_camera_set_autocapture_minimum_compliance_time(n, camera, 1),
        qx_video_camera_set_timestamp(n, camera, 1),
        qx_video_set_preview_callback(n, nullptr, nullptr),
        qx_video_set_capture_callback(n, nullptr, nullptr),
        qx_video_set_device_status_callback(n, nullptr, nullptr),
        qx_video_external_camera_config_add_resolution(n, config, 1, 1),
        qx_video_external_camera_config_enable_synchronous_analysis(n, config, 1),
        qx_video_refresh_camera_list(n),
        qx_video_set_face_detection_size(n, 0.1, 1),
        qx_video_set_face_detection_sensitivity(n, 0.5),
        qx_video_set_face_detection_granularity(n, 0.5),
        qx_video_set_face_detection_mode(n, QX_VIDEO_FACE_DETECTION_MODE_FACE_ORDERING_BY_SIZE),
    };
    // Each returns 101, the same code the last-error query gave above.
    for (int code : codes) EXPECT_EQ(code, 101);
    // Getters whose answer is an int report failure as -1 instead of a code.
    const int values[] = {
        qx_video_camera_get_type(n, camera),
        qx_video_camera_get_property_index(n, camera, QX_VIDEO_CAMERA_PROPERTY_ZOOM),
        qx_video_camera_get_status(n, camera),
        qx_video_results_get_autocapture_status(n, results),
        qx_video_get_face_detection_mode(n),
    };
    for (int value : values) EXPECT_EQ(value, -1);
    // Double getters fail with -1.0; the exact comparison holds because -1.0 is exactly
    // representable.
    EXPECT_EQ(qx_video_get_face_detection_min_size(n), -1.0);
    EXPECT_EQ(qx_video_get_face_detection_max_size(n), -1.0);
    EXPECT_EQ(qx_video_get_face_detection_sensitivity(n), -1.0);
    EXPECT_EQ(qx_video_get_face_detection_granularity(n), -1.0);
    // Calls that return a pointer fail with null.
    EXPECT_EQ(qx_video_camera_get_name(n, camera), nullptr);
    EXPECT_EQ(qx_video_camera_get_property_values(n, camera, QX_VIDEO_CAMERA_PROPERTY_ZOOM, &count), nullptr);
    EXPECT_EQ(qx_video_camera_get_preview_frame(n, camera), nullptr);
    EXPECT_EQ(qx_video_camera_get_capture_frame(n, camera), nullptr);
    EXPECT_EQ(qx_video_create_external_camera_config(n), nullptr);
    EXPECT_EQ(qx_video_create_external_camera_from_config(n, config), nullptr);
    EXPECT_EQ(qx_video_results_get_drevant(n, results), nullptr);
    EXPECT_EQ(qx_video_results_get_autocapture_feedback(n, results, &count), nullptr);
    EXPECT_EQ(qx_video_get_autocapture_feedback_from_profile(n, &byte, 1, &count), nullptr);
    EXPECT_EQ(qx_video_get_camera_list(n, &count), nullptr);
    // Neither count-returning call may write the count when it fails.
    EXPECT_EQ(count, 77u);
    // The void calls have no failure value; they need only return without crashing.
    qx_video_camera_start_capture(n, camera);
    qx_video_camera_destroy(n, camera);
    qx_video_external_camera_config_destroy(n, config);
    qx_video_results_destroy(n, results);
}

// Each test starts with a reset fake, one engine and one external 64x48 camera built from a
// configuration. Only the engine is destroyed at the end, and the teardown checks that every fake
// engine and persisting profile is gone once deferred releases finish.
class VideoBadCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset comes first, so counters and settings from an earlier test do not carry over.
        fake::Reset();
        // Registers a profile under the key P, which the tests later read as the one-byte profile
        // "P".
        fake::SetProfile("P", fake::Profile{{4}, {}});
        video = qx_video_create();
        ASSERT_NE(video, nullptr);
        config = qx_video_create_external_camera_config(video);
        // 64x48 matches the good frames built in the tests; frames of another size are refused.
        ASSERT_EQ(qx_video_external_camera_config_add_resolution(video, config, 64, 48), 0);
        camera = qx_video_create_external_camera_from_config(video, config);
        ASSERT_NE(camera, nullptr);
    }
    void TearDown() override
    {
        // Only the engine is destroyed here; the camera and configuration are not destroyed on
        // their own.
        qx_video_destroy(video);
        // Some releases end on other threads, so the live counts below are read only after those
        // finish within the hang bound.
        ASSERT_TRUE(WaitForDeferredReleases(videotest::kHangBound));
        EXPECT_EQ(fake::LiveEngines(), 0);
        EXPECT_EQ(fake::LivePersistingProfiles(), 0);
    }
    // Expects the stored last error to be code and returns code unchanged.
    int Details(int code)
    {
        EXPECT_EQ(qx_video_get_last_error(video), code);
        return code;
    }

    qx_video_t* video = nullptr;
    qx_video_external_camera_config_t* config = nullptr;
    qx_video_camera_t* camera = nullptr;
};

// Each case makes one bad call and checks the returned code, the stored last error and its table
// text. A good call (get_type, which answers 5 for this camera) must then reset the error to 0
// with empty details, so no case sees the previous one's error.
TEST_F(VideoBadCalls, TableOfCodesAndTexts)
{
    // NaN and infinity check that the range tests reject non-finite values; every comparison with
    // NaN is false, so a test written only as "below 0 or above 1" would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Pointers the engine never handed out; each call must reject them when it looks them up.
    qx_video_camera_t* unknown = reinterpret_cast<qx_video_camera_t*>(0x1234);
    qx_video_results_t* noResults = reinterpret_cast<qx_video_results_t*>(0x5678);
    // Two frames in layout 11: one of the camera's 64x48 and one of half that in each direction.
    const std::vector<uint8_t> good = videotest::Frame(64, 48, 11, 1);
    const std::vector<uint8_t> wrongSize = videotest::Frame(32, 24, 11, 1);
    // Eight bytes that are neither a readable profile nor an image.
    const unsigned char garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // what labels the trace. call returns the code under test, or turns a getter's failure value
    // into the expected code.
    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
    };
    const std::vector<Case> cases = {
        {"unknown camera", [&] { return qx_video_camera_start_preview(video, unknown); }, 102},
        {"unknown camera (getter)", [&] { return qx_video_camera_get_type(video, unknown) == -1 ? 102 : 0; }, 102},
        {"frame before preview",
         [&] {
             // In SetUp the camera is open but not previewing, so analysis is refused with 103.
             return qx_video_camera_analyze_frame_raw(video, camera, good.data(), good.size(),
                                                      QX_VIDEO_IMAGE_FORMAT_RAW_RGB, 64, 48);
         },
         103},
        {"end preview while open", [&] { return qx_video_camera_end_preview(video, camera); }, 103},
        {"mode before profile",
         [&] { return qx_video_camera_set_autocapture_mode(video, camera, QX_VIDEO_AUTOCAPTURE_MODE_ON); }, 133},
        {"profile not readable",
         [&] { return qx_video_camera_read_autocapture_profile(video, camera, garbage, sizeof garbage); }, 114},
        {"frame count 0", [&] { return qx_video_camera_set_autocapture_minimum_frame_count(video, camera, 0); }, 115},
        {"lenient count 3 of 3", [&] { return qx_video_camera_set_autocapture_lenient_frame_count(video, camera, 3); },
         157},
        {"negative evaluation time",
         [&] { return qx_video_camera_set_autocapture_minimum_evaluation_time(video, camera, -1); }, 116},
        {"evaluation time NaN",
         [&] { return qx_video_camera_set_autocapture_minimum_evaluation_time(video, camera, nan); }, 116},
        {"compliance time infinite",
         [&] { return qx_video_camera_set_autocapture_minimum_compliance_time(video, camera, inf); }, 116},
        {"timestamp on an asynchronous camera", [&] { return qx_video_camera_set_timestamp(video, camera, 1); }, 140},
        // Values that are not numbers, or infinite, are out of (0, 1] like any other.
        {"minimum NaN", [&] { return qx_video_set_face_detection_size(video, nan, 0.5); }, 118},
        {"maximum NaN", [&] { return qx_video_set_face_detection_size(video, 0.1, nan); }, 119},
        {"maximum infinite", [&] { return qx_video_set_face_detection_size(video, 0.1, inf); }, 119},
        {"sensitivity NaN", [&] { return qx_video_set_face_detection_sensitivity(video, nan); }, 121},
        {"sensitivity infinite", [&] { return qx_video_set_face_detection_sensitivity(video, inf); }, 121},
        {"granularity NaN", [&] { return qx_video_set_face_detection_granularity(video, nan); }, 122},
        {"granularity -inf", [&] { return qx_video_set_face_detection_granularity(video, -inf); }, 122},
        {"minimum 0", [&] { return qx_video_set_face_detection_size(video, 0, 0.5); }, 118},
        {"minimum 1.5 before the relation", [&] { return qx_video_set_face_detection_size(video, 1.5, 0.5); }, 118},
        {"maximum 1.5", [&] { return qx_video_set_face_detection_size(video, 0.5, 1.5); }, 119},
        {"maximum below minimum", [&] { return qx_video_set_face_detection_size(video, 0.6, 0.5); }, 120},
        {"sensitivity 0", [&] { return qx_video_set_face_detection_sensitivity(video, 0); }, 121},
        {"granularity 1.0001", [&] { return qx_video_set_face_detection_granularity(video, 1.0001); }, 122},
        {"mode 4",
         [&] { return qx_video_set_face_detection_mode(video, static_cast<qx_video_face_detection_mode_t>(4)); }, 155},
        {"mode 8",
         [&] { return qx_video_set_face_detection_mode(video, static_cast<qx_video_face_detection_mode_t>(8)); }, 155},
        {"mode -1",
         [&] { return qx_video_set_face_detection_mode(video, static_cast<qx_video_face_detection_mode_t>(-1)); }, 155},
        {"mode 7 on the mobile classifiers",
         [&] { return qx_video_set_face_detection_mode(video, QX_VIDEO_FACE_DETECTION_MODE_OBSCURED_FACE); }, 411},
        {"unknown results", [&] { return qx_video_results_get_autocapture_status(video, noResults) == -1 ? 113 : 0; },
         113},
        {"unknown configuration",
         [&] {
             // 0x99 stands for a configuration that was never created.
             return qx_video_external_camera_config_add_resolution(
                 video, reinterpret_cast<qx_video_external_camera_config_t*>(0x99), 1, 1);
         },
         130},
        {"refresh", [&] { return qx_video_refresh_camera_list(video); }, 999},
        {"property 22",
         [&] {
             // The getter's -1 is replaced by the stored last error, so the row checks that the
             // getter itself set 110.
             return qx_video_camera_get_property_index(video, camera, static_cast<qx_video_camera_property_t>(22)) == -1
                        ? qx_video_get_last_error(video)
                        : 0;
         },
         110},
        {"exposure on an external camera",
         [&] { return qx_video_camera_set_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_EXPOSURE, 0); }, 410},
        {"preview index outside",
         [&] { return qx_video_camera_set_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_PREVIEW_WIDTH, 5); },
         111},
        {"profile feedback of a bad profile",
         [&] {
             uint64_t count = 0;
             // A null result means refusal; the row then reports 114, and the loop checks that the
             // stored error agrees.
             return qx_video_get_autocapture_feedback_from_profile(video, garbage, sizeof garbage, &count) ? 0 : 114;
         },
         114},
    };
    // All cases run in list order on one engine, each judged right after its own call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.code);
        EXPECT_EQ(qx_video_get_last_error(video), c.code);
        EXPECT_STREQ(qx_video_get_last_error_details(video), FindVideoError(c.code).message);
        // A later good call clears it.
        EXPECT_EQ(qx_video_camera_get_type(video, camera), 5);
        EXPECT_EQ(qx_video_get_last_error(video), 0);
        EXPECT_STREQ(qx_video_get_last_error_details(video), "");
    }
    // Nothing refused was stored.
    EXPECT_EQ(qx_video_get_face_detection_min_size(video), 0.1);
    // 1.0, 0.7, 0.2 and mode 0 are what the engine held before the cases, and every setting call
    // in the cases was refused; any other value would mean a refused value was stored.
    EXPECT_EQ(qx_video_get_face_detection_max_size(video), 1.0);
    EXPECT_EQ(qx_video_get_face_detection_sensitivity(video), 0.7);
    EXPECT_EQ(qx_video_get_face_detection_granularity(video), 0.2);
    EXPECT_EQ(qx_video_get_face_detection_mode(video), 0);

    // Frames of the wrong size, layout or length, once previewing.
    ASSERT_EQ(qx_video_camera_read_autocapture_profile(video, camera, reinterpret_cast<const unsigned char*>("P"), 1),
              0);
    // Preview must be running, or each frame below would be refused with 103 before its size,
    // layout or length is examined.
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    // Each row gives the bytes, their count, a layout number, the claimed size and the expected
    // code.
    const struct {
        const char* what;
        const unsigned char* bytes;
        uint64_t size;
        int format, width, height, code;
    } frames[] = {
        {"other size", wrongSize.data(), wrongSize.size(), 11, 32, 24, 153},
        {"layout 0", good.data(), good.size(), 0, 64, 48, 152},
        {"layout 12", good.data(), good.size(), 12, 64, 48, 152},
        {"layout 99", good.data(), good.size(), 99, 64, 48, 152},
        {"one byte short", good.data(), good.size() - 1, 11, 64, 48, 139},
        {"BGRA bytes for RGB size of BGRA", good.data(), good.size(), 24, 64, 48, 139},
        {"no bytes", nullptr, 0, 11, 64, 48, 139},
        {"NV21 short", good.data(), 10, 25, 64, 48, 139},
    };
    // Size mismatch gives 153, an unknown layout gives 152 and too few bytes give 139. For
    // example, layout 24 needs 4 bytes per pixel, 64*48*4 = 12288, but the RGB frame has 64*48*3 =
    // 9216 bytes. Likewise NV21 needs 1.5 bytes per pixel, 4608, but gets 10.
    for (const auto& f : frames) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(qx_video_camera_analyze_frame_raw(video, camera, f.bytes, f.size,
                                                    static_cast<qx_video_image_format_t>(f.format), f.width, f.height),
                  f.code);
    }
    // A frame in the JPEG layout that is no JPEG: the codec's own error passes.
    const int codec =
        qx_video_camera_analyze_frame_raw(video, camera, good.data(), good.size(), QX_VIDEO_IMAGE_FORMAT_JPG, 64, 48);
    // Only non-zero is required, because the code comes from the codec rather than from this
    // table.
    EXPECT_NE(codec, 0);
    // The details must still hold some text.
    EXPECT_GT(std::strlen(qx_video_get_last_error_details(video)), 0u);
    // analyze_frame takes no layout, and answers 139 both for garbage and for no bytes, the same
    // code as a short raw frame.
    EXPECT_EQ(qx_video_camera_analyze_frame(video, camera, garbage, sizeof garbage), 139);
    EXPECT_EQ(qx_video_camera_analyze_frame(video, camera, nullptr, 0), 139);
    // A JPEG cut inside its coded data: the header reads, but libjpeg only warns
    // and fills the rest grey; both JPEG inputs refuse it.
    {
        // A repeatable pattern gives the JPEG real coded data to cut; for example, i = 1 gives
        // 7919 mod 251 = 138.
        std::vector<uint8_t> pattern(64 * 48 * 3);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t((i * 7919) % 251);
        // The pattern is encoded to JPEG with qxic; the buffer from qxic_write_image is copied
        // before qxic_free releases it.
        qxic_t* ctx = qxic_create();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(qxic_read_raw_image(ctx, 64, 48, 24, "raw", pattern.data(), pattern.size()), 0);
        unsigned char* out = nullptr;
        uint64_t size = 0;
        ASSERT_EQ(qxic_write_image(ctx, "jpg", &out, &size), 0);
        const std::vector<uint8_t> jpeg(out, out + size);
        qxic_free(out);
        qxic_destroy(ctx);
        // Finds the first FF DA pair, the JPEG start-of-scan marker where the coded data begins.
        // scan stays 0 when there is none, which the assert rejects.
        size_t scan = 0;
        for (size_t i = 0; i + 1 < jpeg.size() && scan == 0; ++i)
            if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scan = i;
        ASSERT_GT(scan, 0u);
        // Keeps the headers and half of the coded data. For example, with the marker at 600 of
        // 3000 bytes the cut keeps 600 + 1200 = 1800 bytes.
        const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + long(scan + (jpeg.size() - scan) / 2));
        // analyze_frame reports the cut JPEG as 139; the raw path with the JPEG layout only has to
        // give a non-zero code.
        EXPECT_EQ(qx_video_camera_analyze_frame(video, camera, cut.data(), cut.size()), 139);
        EXPECT_NE(
            qx_video_camera_analyze_frame_raw(video, camera, cut.data(), cut.size(), QX_VIDEO_IMAGE_FORMAT_JPG, 64, 48),
            0);
    }
    // A byte count no buffer can hold.
    EXPECT_EQ(qx_video_camera_analyze_frame(video, camera, garbage, uint64_t(1) << 63), 100);
    EXPECT_STREQ(qx_video_get_last_error_details(video), "Could not allocate memory.");
    // The sizes stayed: a good frame goes through.
    EXPECT_EQ(qx_video_camera_analyze_frame_raw(video, camera, good.data(), good.size(), QX_VIDEO_IMAGE_FORMAT_RAW_RGB,
                                                64, 48),
              0);
}

// While the classifiers are not loaded, 132 comes before every other check. Even the never-created
// camera 0x77 gets 132 instead of 102, and the profile feedback call fails too.
TEST_F(VideoBadCalls, ClassifiersNotLoadedComeBeforeTheCameraLookUp)
{
    fake::SetClassifierLoaded(false);
    EXPECT_EQ(qx_video_camera_start_preview(video, reinterpret_cast<qx_video_camera_t*>(0x77)), 132);
    EXPECT_EQ(qx_video_camera_start_preview(video, camera), 132);
    EXPECT_EQ(qx_video_camera_read_autocapture_profile(video, camera, reinterpret_cast<const unsigned char*>("P"), 1),
              132);
    // 5 is a sentinel: the refused call must leave the count untouched.
    uint64_t count = 5;
    EXPECT_EQ(
        qx_video_get_autocapture_feedback_from_profile(video, reinterpret_cast<const unsigned char*>("P"), 1, &count),
        nullptr);
    EXPECT_EQ(qx_video_get_last_error(video), 132);
    EXPECT_EQ(count, 5u);
    // Once the classifiers load again the same camera starts previewing, so the earlier refusals
    // left nothing behind.
    fake::SetClassifierLoaded(true);
    EXPECT_EQ(qx_video_camera_start_preview(video, camera), 0);
}

// The failing call runs on its own thread while the main thread's call succeeds. If the last error
// were shared, one thread could read the other's result.
TEST_F(VideoBadCalls, LastErrorIsKeptPerThread)
{
    // One thread fails, another succeeds at the same time: each reads its own.
    std::thread failing([&] {
        EXPECT_EQ(qx_video_set_face_detection_sensitivity(video, 2), 121);
        // yield gives the main thread's successful call a chance to land between this thread's
        // failure and its read.
        std::this_thread::yield();
        EXPECT_EQ(qx_video_get_last_error(video), 121);
    });
    EXPECT_EQ(qx_video_set_face_detection_sensitivity(video, 0.5), 0);
    failing.join();
    // The main thread, whose only call succeeded, reads 0 despite the other thread's failure.
    EXPECT_EQ(qx_video_get_last_error(video), 0);
}

// A fake version of 6100300, which differs from the library's 6100301, makes create return null
// and write a message to stderr. After Reset restores the fake, create succeeds again.
TEST(VideoInterface, CreateFailsOnAnotherFaceQualityVersion)
{
    fake::Reset();
    fake::SetVersion(6100300);
    // Capture must start before create, or the message would not be caught.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qx_video_create(), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Cannot create Video library. Drevant library version does not match Video library version"),
              std::string::npos);
    fake::Reset();
    qx_video_t* v = qx_video_create();
    ASSERT_NE(v, nullptr);
    qx_video_destroy(v);
}
