// The face-quality and video bindings over the real engines: every method
// reaches its engine function (same result, or the same code as a direct call
// in the same state), engine errors arrive typed with the raw code kept, the
// mirrors agree with the engines' headers, and the wrappers' lifetimes follow
// the binding rules.

// GCC 12 warns about std::function members inside <regex> that are set before use;
// the warning is given where <functional> is first included, so it is turned off
// for this file before any include.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "Lumivex/Drevant.h"
#include "Lumivex/Scoring.h"
#include "Lumivex/Video.h"

#include "qx_drevant.h"
#include "qx_scoring.h"
#include "qx_video.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

using namespace Lumivex;

namespace {

// Reads the whole file into one string; a path that cannot be opened yields an empty string, which
// the callers then see as no matching rows or as bytes the engine rejects.
std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bytes of the file exactly as read, for engine calls that take image or profile data.
Bytes readBytes(const std::string& path)
{
    std::string text = readText(path);
    return Bytes(text.begin(), text.end());
}

// Every "PREFIX<NAME> = <value>" of a header, compared with the mirror.
template <class E> void expectMirrorMatchesHeader(const std::string& header, const std::string& prefix, size_t expected)
{
    // The headers are read from the source tree, so this check follows whatever the engines'
    // headers declare at build time.
    std::string text = readText(std::string(LUMIVEX_SOURCE_DIR) + "/include/" + header);
    // Group 1 is a whole enumerator name that begins with the prefix (\b keeps a longer identifier
    // that merely contains the prefix from matching), and group 2 is its integer value, possibly
    // negative. For example, a row "QX_VIDEO_E_X = -4" gives the name "QX_VIDEO_E_X" and the value
    // -4.
    std::regex row("\\b(" + prefix + "[A-Z0-9_]+)\\s*=\\s*(-?[0-9]+)");
    size_t seen = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1];
        int value = std::stoi((*it)[2]);
        // Counts every matching row, including any that appears twice in the header. The count is
        // compared with `expected` after the loop.
        ++seen;
        // Looks up the mirror's case by the header's exact spelling and checks that its raw value
        // equals the header's number.
        E mirrored = fromString<E>(name);
        EXPECT_EQ(rawValue(mirrored), value) << name;
    }
    // Both counts must equal `expected`: the header rows seen, and the mirror's cases. A case
    // present on only one side therefore shows up as a count mismatch, even when every name that
    // was found agrees.
    EXPECT_EQ(seen, expected) << header;
    EXPECT_EQ(allCases<E>().size(), expected);
}

// The process's classifier data file (the built-in light model), set once.
void useMobileModel()
{
    // The classifier data file can be set only once per process, and the tests run in one process,
    // so a later call failing with PREVIOUSLY_SET is accepted. Any other error is a fatal failure,
    // which in a helper returns only from the helper; the test itself goes on.
    try {
        Drevant::setClassifierDataFile("mobile");
    } catch (const DrevantError& e) {
        ASSERT_EQ(e.code(), DrevantErrorInfo::ErrorCode::QX_DREVANT_E_CLASSIFIER_DATA_FILE_PREVIOUSLY_SET);
    }
}

}  // namespace

TEST(LumivexBindings, ErrorMirrorsMatchTheEngines)
{
    // Each expected count is the number of enumerators the mirror must have for that engine.
    expectMirrorMatchesHeader<DrevantErrorInfo::ErrorCode>("qx_drevant_types.h", "QX_DREVANT_E_", 113);
    expectMirrorMatchesHeader<VideoErrorInfo::ErrorCode>("qx_video.h", "QX_VIDEO_E_", 67);
    expectMirrorMatchesHeader<ScoringErrorInfo::ErrorCode>("qx_scoring.h", "QX_SCORING_E_", 16);
}

// Each row: the binding's call, and the same engine function called directly in
// the same state. Both must fail with the same code (or both succeed).
TEST(LumivexBindings, DrevantMethodsReachTheirEngineFunctions)
{
    useMobileModel();
    auto d = Drevant::create();
    // A second engine, made directly, that receives the same calls as the binding's engine.
    // Because the two are separate, the binding's failures never touch this handle's last error.
    qx_drevant_t* h = qx_drevant_create();
    using D = Drevant;
    // Receives the output counts of direct calls that report a size. Its value only matters for
    // the category comparison after the loop.
    size_t n = 0;
    // Three bytes, too short for any image, profile or record used below.
    Bytes junk{1, 2, 3};
    struct Row {
        const char* name;
        std::function<void()> binding;
        std::function<void()> direct;
    } rows[] = {
        {"setImageFormatted junk", [&] { d->setImageFormatted(junk, 0); },
         [&] { qx_drevant_set_image_formatted(h, junk.data(), 3, 0); }},
        {"setImageRaw bad size", [&] { d->setImageRaw(junk, D::ColorFormat::BGRA, 2, 2, 8, 0); },
         [&] { qx_drevant_set_image_raw(h, junk.data(), 3, QX_DREVANT_COLOR_FORMAT_BGRA, 2, 2, 8, 0); }},
        {"setImageRaw rotation", [&] { d->setImageRaw(Bytes(16), D::ColorFormat::BGRA, 2, 2, 8, 45); },
         [&] {
             // The buffer fits a 2 x 2 image with 8-byte rows (2 x 8 = 16 bytes), so the rotation
             // of 45 is the only unusual argument in this row.
             Bytes b(16);
             qx_drevant_set_image_raw(h, b.data(), 16, QX_DREVANT_COLOR_FORMAT_BGRA, 2, 2, 8, 45);
         }},
        {"getImageFormatted", [&] { d->getImageFormatted(D::ImageFormat::JPEG, false); },
         [&] { qx_drevant_get_image_formatted(h, QX_DREVANT_IMAGE_FORMAT_JPEG, 0, &n); }},
        {"setImageProperty", [&] { d->setImageProperty(static_cast<D::ImageProperty>(9), 1); },
         [&] { qx_drevant_set_image_property(h, static_cast<qx_drevant_image_property_t>(9), 1); }},
        {"getMetricUnit", [&] { d->getMetricUnit(static_cast<D::Metric>(99)); },
         [&] { qx_drevant_get_metric_unit(h, static_cast<qx_drevant_metric_t>(99)); }},
        {"getMetricMinimum", [&] { d->getMetricMinimum(static_cast<D::Metric>(0)); },
         [&] { qx_drevant_get_metric_minimum(h, static_cast<qx_drevant_metric_t>(0)); }},
        {"getMetricMaximum", [&] { d->getMetricMaximum(static_cast<D::Metric>(63)); },
         [&] { qx_drevant_get_metric_maximum(h, static_cast<qx_drevant_metric_t>(63)); }},
        {"getMetricCorrectableMinimum", [&] { d->getMetricCorrectableMinimum(D::Metric::IMAGE_WIDTH); },
         [&] { qx_drevant_get_metric_correctable_minimum(h, QX_DREVANT_METRIC_IMAGE_WIDTH); }},
        {"getMetricCorrectableMaximum", [&] { d->getMetricCorrectableMaximum(D::Metric::IMAGE_WIDTH); },
         [&] { qx_drevant_get_metric_correctable_maximum(h, QX_DREVANT_METRIC_IMAGE_WIDTH); }},
        {"getCategoryMetrics", [&] { d->getCategoryMetrics(static_cast<D::MetricsCategory>(9)); },
         [&] { qx_drevant_get_category_metrics(h, static_cast<qx_drevant_metrics_category_t>(9), &n); }},
        {"setFaceDetectionSize", [&] { d->setFaceDetectionSize(0.5, 0.1); },
         [&] { qx_drevant_set_face_detection_size(h, 0.5, 0.1); }},
        {"setFaceDetectionSensitivity", [&] { d->setFaceDetectionSensitivity(-3); },
         [&] { qx_drevant_set_face_detection_sensitivity(h, -3); }},
        {"setFaceDetectionGranularity", [&] { d->setFaceDetectionGranularity(-3); },
         [&] { qx_drevant_set_face_detection_granularity(h, -3); }},
        {"setFaceDetectionMode", [&] { d->setFaceDetectionMode(static_cast<D::FaceDetectionMode>(5)); },
         [&] { qx_drevant_set_face_detection_mode(h, static_cast<qx_drevant_face_detection_mode_t>(5)); }},
        {"getFaceCount", [&] { d->getFaceCount(); }, [&] { qx_drevant_get_face_count(h); }},
        {"addUndetectedFace",
         [&] {
             // The same two points the direct call receives as four numbers: (10, 10) and (20,
             // 10).
             d->addUndetectedFace({10, 10}, {20, 10});
         },
         [&] { qx_drevant_add_undetected_face(h, 10, 10, 20, 10); }},
        {"getFace", [&] { d->getFace(0); }, [&] { qx_drevant_get_face(h, 0); }},
        {"readProfile", [&] { d->readProfile(junk, 0); },
         [&] { qx_drevant_read_profile(h, reinterpret_cast<const char*>(junk.data()), 3, 0); }},
        {"getProfileErrors", [&] { d->getProfileErrors(junk); },
         [&] { qx_drevant_get_profile_errors(h, reinterpret_cast<const char*>(junk.data()), 3, &n); }},
        {"encodeDataRecord", [&] { d->encodeDataRecord(D::DataRecordFormat::ISO_19794_5_2005, "{}", ""); },
         [&] { qx_drevant_encode_data_record(h, QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, "{}", "", &n); }},
        {"decodeDataRecord", [&] { d->decodeDataRecord(D::DataRecordFormat::INCITS_385_2004, junk, ""); },
         [&] { qx_drevant_decode_data_record(h, QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004, junk.data(), 3, ""); }},
    };
    for (const Row& row : rows) {
        // Stays 0 when the binding does not throw, so a call that succeeds on both sides compares
        // 0 with the engine's last error.
        int bindingCode = 0;
        try {
            row.binding();
        } catch (const DrevantError& e) {
            bindingCode = e.rawValue();
        }
        int status = 0;
        // The direct call runs after the binding's call, and the last error is read right after
        // it, so the status belongs to this row's direct call alone.
        row.direct();
        status = qx_drevant_get_last_error(h);
        EXPECT_EQ(bindingCode, status) << row.name;
        // (the engine takes any metric number for a unit and any category number)
        std::string name = row.name;
        // Every row except these two is built to fail, so a binding that silently returns without
        // reaching the engine would show here as code 0.
        if (name != "getMetricUnit" && name != "getCategoryMetrics") { EXPECT_NE(bindingCode, 0) << row.name; }
    }
    // Successful calls give the engine's values.
    EXPECT_EQ(d->getFaceDetectionMinSize(), qx_drevant_get_face_detection_min_size(h));
    EXPECT_EQ(d->getFaceDetectionMaxSize(), qx_drevant_get_face_detection_max_size(h));
    EXPECT_EQ(d->getFaceDetectionSensitivity(), qx_drevant_get_face_detection_sensitivity(h));
    EXPECT_EQ(d->getFaceDetectionGranularity(), qx_drevant_get_face_detection_granularity(h));
    EXPECT_EQ(rawValue(d->getFaceDetectionMode()), qx_drevant_get_face_detection_mode(h));
    EXPECT_EQ(d->getMetricUnit(D::Metric::EYE_SEPARATION), D::MetricUnit::PIXELS);
    EXPECT_EQ(d->getMetricMaximum(D::Metric::MASK_LIKELIHOOD),
              qx_drevant_get_metric_maximum(h, QX_DREVANT_METRIC_MASK_LIKELIHOOD));
    // `n` is set by this call and is then used both as the expected size and as the loop bound.
    const qx_drevant_metric_t* geometry =
        qx_drevant_get_category_metrics(h, QX_DREVANT_METRICS_CATEGORY_IMAGE_GEOMETRY, &n);
    std::vector<D::Metric> bound = d->getCategoryMetrics(D::MetricsCategory::IMAGE_GEOMETRY);
    // Fatal, so the element loop below never indexes past the shorter list.
    ASSERT_EQ(bound.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(rawValue(bound[i]), geometry[i]);
    EXPECT_EQ(Drevant::getVersion(), 6100301);
    EXPECT_EQ(Drevant::getVersionString(), "Quelix Drevant Library, version 6.10.3.1 r164470");
    // Each engine is released by its own side: the direct handle with the engine call, the binding
    // through its wrapper.
    qx_drevant_destroy(h);
    d->dispose();
}

TEST(LumivexBindings, VideoMethodsReachTheirEngineFunctions)
{
    useMobileModel();
    auto v = Video::create();
    qx_video_t* h = qx_video_create();
    using V = Video;
    // A camera of each engine, from a configuration with one resolution.
    auto config = v->createExternalCameraConfig();
    config->addResolution(640, 480);
    auto camera = v->createExternalCameraFromConfig(*config);
    qx_video_external_camera_config_t* hConfig = qx_video_create_external_camera_config(h);
    qx_video_external_camera_config_add_resolution(h, hConfig, 640, 480);
    qx_video_camera_t* hCamera = qx_video_create_external_camera_from_config(h, hConfig);
    // A configuration with no resolution, for the row that expects camera creation from it to
    // fail.
    auto emptyConfig = v->createExternalCameraConfig();
    qx_video_external_camera_config_t* hEmptyConfig = qx_video_create_external_camera_config(h);
    uint64_t n = 0;
    Bytes junk{1, 2, 3};
    // A BGRA frame sized for the camera's one resolution, 640 x 480 x 4 bytes.
    Bytes frame(640 * 480 * 4);
    struct Row {
        const char* name;
        std::function<void()> binding;
        // Engine functions that return a value instead of a status code return -1 here, and the
        // loop then reads the engine's last error in place of the code.
        std::function<int()> direct;  // the code, or -1: read the last error
    } rows[] = {
        {"setFaceDetectionSize", [&] { v->setFaceDetectionSize(0, 2); },
         [&] { return qx_video_set_face_detection_size(h, 0, 2); }},
        {"setFaceDetectionSensitivity", [&] { v->setFaceDetectionSensitivity(-1); },
         [&] { return qx_video_set_face_detection_sensitivity(h, -1); }},
        {"setFaceDetectionGranularity", [&] { v->setFaceDetectionGranularity(-1); },
         [&] { return qx_video_set_face_detection_granularity(h, -1); }},
        {"setFaceDetectionMode", [&] { v->setFaceDetectionMode(static_cast<V::FaceDetectionMode>(4)); },
         [&] { return qx_video_set_face_detection_mode(h, static_cast<qx_video_face_detection_mode_t>(4)); }},
        {"refreshCameraList", [&] { v->refreshCameraList(); }, [&] { return qx_video_refresh_camera_list(h); }},
        {"getAutocaptureFeedbackFromProfile", [&] { v->getAutocaptureFeedbackFromProfile(junk); },
         [&] {
             qx_video_get_autocapture_feedback_from_profile(h, junk.data(), 3, &n);
             return -1;
         }},
        {"createExternalCameraFromConfig empty", [&] { v->createExternalCameraFromConfig(*emptyConfig); },
         [&] {
             qx_video_create_external_camera_from_config(h, hEmptyConfig);
             return -1;
         }},
        {"endPreview", [&] { camera->endPreview(); }, [&] { return qx_video_camera_end_preview(h, hCamera); }},
        {"analyzeFrameRaw", [&] { camera->analyzeFrameRaw(frame, V::ImageFormat::RAW_BGRA, 640, 480); },
         [&] {
             return qx_video_camera_analyze_frame_raw(h, hCamera, frame.data(), frame.size(),
                                                      QX_VIDEO_IMAGE_FORMAT_RAW_BGRA, 640, 480);
         }},
        {"analyzeFrame", [&] { camera->analyzeFrame(junk); },
         [&] { return qx_video_camera_analyze_frame(h, hCamera, junk.data(), 3); }},
        {"setAutocaptureMode", [&] { camera->setAutocaptureMode(V::AutocaptureMode::ON); },
         [&] { return qx_video_camera_set_autocapture_mode(h, hCamera, QX_VIDEO_AUTOCAPTURE_MODE_ON); }},
        {"readAutocaptureProfile", [&] { camera->readAutocaptureProfile(junk); },
         [&] { return qx_video_camera_read_autocapture_profile(h, hCamera, junk.data(), 3); }},
        {"setAutocaptureMinimumFrameCount", [&] { camera->setAutocaptureMinimumFrameCount(0); },
         [&] { return qx_video_camera_set_autocapture_minimum_frame_count(h, hCamera, 0); }},
        {"setAutocaptureLenientFrameCount", [&] { camera->setAutocaptureLenientFrameCount(7); },
         [&] { return qx_video_camera_set_autocapture_lenient_frame_count(h, hCamera, 7); }},
        {"setAutocaptureMinimumEvaluationTime", [&] { camera->setAutocaptureMinimumEvaluationTime(-1); },
         [&] { return qx_video_camera_set_autocapture_minimum_evaluation_time(h, hCamera, -1); }},
        {"setAutocaptureMinimumComplianceTime", [&] { camera->setAutocaptureMinimumComplianceTime(-1); },
         [&] { return qx_video_camera_set_autocapture_minimum_compliance_time(h, hCamera, -1); }},
        {"setTimestamp", [&] { camera->setTimestamp(1.0); },
         [&] { return qx_video_camera_set_timestamp(h, hCamera, 1.0); }},
        {"setPropertyIndex", [&] { camera->setPropertyIndex(static_cast<V::CameraProperty>(99), 0); },
         [&] {
             return qx_video_camera_set_property_index(h, hCamera, static_cast<qx_video_camera_property_t>(99), 0);
         }},
        {"getPropertyIndex", [&] { camera->getPropertyIndex(static_cast<V::CameraProperty>(99)); },
         [&] {
             qx_video_camera_get_property_index(h, hCamera, static_cast<qx_video_camera_property_t>(99));
             return -1;
         }},
        {"getPropertyValues", [&] { camera->getPropertyValues(static_cast<V::CameraProperty>(99)); },
         [&] {
             qx_video_camera_get_property_values(h, hCamera, static_cast<qx_video_camera_property_t>(99), &n);
             return -1;
         }},
    };
    for (const Row& row : rows) {
        int bindingCode = 0;
        try {
            row.binding();
        } catch (const VideoError& e) {
            bindingCode = e.rawValue();
        }
        int code = row.direct();
        // Reads the last error only for the -1 rows, right after their direct call.
        if (code == -1) code = qx_video_get_last_error(h);
        EXPECT_EQ(bindingCode, code) << row.name;
        // Unlike the face-quality rows, every row in this table must fail.
        EXPECT_NE(bindingCode, 0) << row.name;
    }
    // Values pass through unchanged.
    EXPECT_EQ(v->getFaceDetectionMinSize(), qx_video_get_face_detection_min_size(h));
    EXPECT_EQ(v->getFaceDetectionMaxSize(), qx_video_get_face_detection_max_size(h));
    EXPECT_EQ(v->getFaceDetectionSensitivity(), qx_video_get_face_detection_sensitivity(h));
    EXPECT_EQ(v->getFaceDetectionGranularity(), qx_video_get_face_detection_granularity(h));
    v->setFaceDetectionMode(V::FaceDetectionMode::LOCKED_FACE_BY_SIZE);
    // The raw value is read straight from the binding's own engine handle, so this checks what the
    // binding actually set, not just what it reports back.
    EXPECT_EQ(qx_video_get_face_detection_mode(v->GetObject()), 5);
    EXPECT_EQ(v->getFaceDetectionMode(), V::FaceDetectionMode::LOCKED_FACE_BY_SIZE);
    EXPECT_EQ(camera->getType(), V::CameraType::EXTERNAL);
    EXPECT_EQ(camera->getName(), std::string(qx_video_camera_get_name(h, hCamera)));
    EXPECT_EQ(camera->getStatus(), static_cast<V::DeviceStatus>(qx_video_camera_get_status(h, hCamera)));
    std::vector<int32_t> widths = camera->getPropertyValues(V::CameraProperty::CAPTURE_WIDTH);
    int32_t* direct = qx_video_camera_get_property_values(h, hCamera, QX_VIDEO_CAMERA_PROPERTY_CAPTURE_WIDTH, &n);
    // The property list is compared element by element with the engine's array of length `n`.
    EXPECT_EQ(widths, std::vector<int32_t>(direct, direct + n));
    EXPECT_TRUE(v->getCameraList().empty());  // external cameras are not listed
    EXPECT_EQ(Video::getVersion(), 6100301);
    EXPECT_EQ(Video::getVersionString(), "Quelix Video Library, version 6.10.3.1 r164470");
    qx_video_destroy(h);
    v->dispose();
}

// The face methods of construction, enhancement and face records against direct
// calls on the same engine.
TEST(LumivexBindings, FaceOutputsReachTheirEngineFunctions)
{
    // Faces are found with the process-wide classifier file, which must be set before the image is
    // given.
    useMobileModel();
    using D = Drevant;
    auto d = Drevant::create();
    // The test photo must yield at least one detected face, since face 0 is used throughout.
    d->setImageFormatted(readBytes("/usr/lib/python3/dist-packages/skimage/data/astronaut.png"), 0);
    ASSERT_GE(d->getFaceCount(), 1);
    auto face = d->getFace(0);
    auto profile = d->readProfile(readBytes(std::string(LUMIVEX_SOURCE_DIR) + "/apps/demo/icao_profile.xml"), 0);
    // The binding's own handle, so the direct calls below act on the same engine and the same face
    // as the wrapper.
    qx_drevant_t* h = d->GetObject();

    Bytes record = face->encodeDataRecord(D::DataRecordFormat::ISO_19794_5_2005, D::ImageFormat::JPEG, "{}", "");
    size_t n = 0;
    const unsigned char* direct = qx_drevant_face_encode_data_record(
        h, face->handle(), QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, QX_DREVANT_IMAGE_FORMAT_JPEG, "{}", "", &n);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(record, Bytes(direct, direct + n));
    // A round trip: the record decoded to text and encoded again from that text must reproduce the
    // face's record byte for byte.
    const std::string text = d->decodeDataRecord(D::DataRecordFormat::ISO_19794_5_2005, record, "");
    EXPECT_EQ(text, std::string(qx_drevant_decode_data_record(h, QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005,
                                                              record.data(), record.size(), "")));
    EXPECT_EQ(record, d->encodeDataRecord(D::DataRecordFormat::ISO_19794_5_2005, text, ""));
    // A record with a BMP image must fail with the format code, arriving as a DrevantError that
    // keeps the raw value.
    try {
        face->encodeDataRecord(D::DataRecordFormat::ISO_19794_5_2005, D::ImageFormat::BMP, "{}", "");
        ADD_FAILURE();
    } catch (const DrevantError& e) {
        EXPECT_EQ(e.rawValue(), QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED);
    }

    try {
        // A maximum level of 11 is rejected with its own code, while level 0 just below is
        // accepted.
        face->autoEnhance(*profile, 11);
        ADD_FAILURE();
    } catch (const DrevantError& e) {
        EXPECT_EQ(e.rawValue(), QX_DREVANT_E_INVALID_MAX_LEVEL_ENHANCE);
    }
    face->autoEnhance(*profile, 0);

    // Construction: the same outcome as a direct call; a made face belongs to
    // the same parent and is destroyed with its wrapper.
    int bindingCode = 0;
    // Stays empty when construction fails, which skips the ownership checks below.
    std::shared_ptr<D::Face> made;
    try {
        made = face->constructImage(*profile);
    } catch (const DrevantError& e) {
        bindingCode = e.rawValue();
    }
    // Run after the binding's construction, so the last error read next belongs to this direct
    // call.
    qx_drevant_face_t* directFace = qx_drevant_face_construct_image(h, face->handle(), profile->handle());
    EXPECT_EQ(bindingCode, qx_drevant_get_last_error(h));
    // A face the binding made has the same parent as the face it came from, but its own handle,
    // distinct from the direct result; the two are destroyed separately.
    if (made) {
        EXPECT_EQ(made->parent(), d);
        EXPECT_NE(made->handle(), directFace);
        made->dispose();
        qx_drevant_face_destroy(h, directFace);
    }
    d->dispose();
}

TEST(LumivexBindings, DisposalAndChildren)
{
    useMobileModel();
    auto a = Video::create();
    auto b = Video::create();
    // Each wrapper gets its own id, which is the key of the instance registry checked below.
    EXPECT_NE(a->objectId(), b->objectId());
    auto config = a->createExternalCameraConfig();
    a->dispose();
    // A second dispose does not throw.
    a->dispose();
    EXPECT_TRUE(Video::instances().contains(b->objectId()));
    EXPECT_FALSE(Video::instances().contains(a->objectId()));
    // After disposal, the parent's methods, a child made before disposal, and making a new child
    // from the disposed parent all fail with the null-object code.
    for (auto call : std::vector<std::function<void()>>{
             [&] { a->getFaceDetectionMode(); }, [&] { a->setFaceDetectionSensitivity(0.5); },
             [&] { config->addResolution(1, 1); }, [&] { Video::ExternalCameraConfig::create(a); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const VideoError& e) {
            EXPECT_EQ(e.code(), VideoErrorInfo::ErrorCode::QX_VIDEO_E_NULL_VIDEO_OBJ);
        }
    }
    config->dispose();  // the engine released it: nothing to destroy
    b->dispose();

    auto d = Drevant::create();
    // A wrapper over an existing engine pointer, made with the flag false: it gets id 0 and its
    // disposal does not destroy the engine it wraps.
    auto foreign = Drevant::InternalUtil::createDrevantFromInternalPointer(d->GetObject(), false);
    EXPECT_EQ(foreign->objectId(), 0);
    foreign->dispose();
    foreign.reset();
    EXPECT_NO_THROW(d->getFaceDetectionMinSize());  // the engine lives on
    d->dispose();
    // Once the owning wrapper is disposed, calls fail with the null-object code instead of
    // reaching a destroyed engine.
    try {
        d->getFaceCount();
        ADD_FAILURE();
    } catch (const DrevantError& e) {
        EXPECT_EQ(e.code(), DrevantErrorInfo::ErrorCode::QX_DREVANT_E_NULL_DREVANT_OBJ);
    }
}
