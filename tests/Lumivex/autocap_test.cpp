// The autocapture model end to end: the platform camera films a real photo
// (python3-skimage's astronaut, moved a little every frame), its frames go
// through the frame conversion into the model, the video engine analyses them
// with the face-quality engine, and the model reports status texts and, on a
// capture, "Captured" with BMP bytes of face 0's image that OpenCV decodes
// and in which its frontal-face cascade finds the face upright.

// GCC 12 warns about std::function members inside <regex> that are set before use;
// the warning is given where <functional> is first included, so it is turned off
// for this file before any include.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "Lumivex/AutocapModel.h"
#include "Lumivex/CameraModel.h"
#include "Lumivex/ImageConversion.h"

#include "qx_drevant.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <chrono>
#include <condition_variable>
#include <regex>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

using namespace Lumivex;

namespace {

const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// A lenient profile: the photo's face complies.
const char* kProfile = R"(<?xml version="1.0" encoding="utf-8" ?>
<profile version="6000000">
<image_geometry>
	<image_width units="pixels" min="100"/>
	<eye_separation units="pixels" min="10" pref="60"/>
	<eye_axis_location_ratio min="0.1" pref="0.6" max="0.95"/>
	<centerline_location_ratio min="0.1" pref="0.5" max="0.9"/>
	<image_width_to_head_width_ratio min="1.0" pref="1.75" max="8.0"/>
	<head_height_to_image_height_ratio min="0.1" pref="0.7" max="1.0"/>
</image_geometry>
<image_storage>
	<image_format min="1" pref="14" max="14"/>
</image_storage>
</profile>
)";

Bytes profileBytes() { return Bytes(kProfile, kProfile + std::strlen(kProfile)); }

struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
    std::vector<std::pair<std::string, Bytes>> captures;
    template <class F> bool waitFor(F done, double seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(); });
    }
};

VideoSettings settings()
{
    VideoSettings s;
    s.faceDetectionMinSize = 0.1;
    s.faceDetectionMaxSize = 1.0;
    s.faceDetectionGranularity = 0.2;
    s.faceDetectionSensitivity = 0.7;
    s.faceDetectionMode = "DOMINANT_FACE_BY_SIZE";
    s.compliantFramesBeforeCollection = 3;
    s.jpegQualityLevel = 90;
    return s;
}

}  // namespace

TEST(LumivexAutocap, SyntheticCameraToOneCapture)
{
    // The camera rig: one front camera filming the photo, on a manual clock.
    Platform::ManualClock clock(0.0, 1.7e9);
    Platform::TimerService timers(clock);
    Platform::SerialQueue main("main");
    std::vector<std::shared_ptr<Platform::CaptureDevice>> saved;
    {
        std::lock_guard<std::mutex> lock(Platform::CaptureDevice::registryMutex());
        saved = Platform::CaptureDevice::registry();
        Platform::CaptureDevice::Description front;
        front.uniqueID = "front";
        Platform::CaptureDevice::registry() = {std::make_shared<Platform::CaptureDevice>(
            front, std::make_shared<Platform::SyntheticSource>(kPhoto, 3, 2.0))};
    }

    AutocapModel::initClassifier("mobile");
    EXPECT_GE(qx_drevant_get_classifier_count(), 4);
    auto events = std::make_shared<Events>();
    auto model = AutocapModelLiveness::create(settings());
    model->setUp(
        [events](const std::string& text) {
            std::lock_guard<std::mutex> lock(events->mutex);
            events->statuses.push_back(text);
            events->changed.notify_all();
        },
        [](const std::string&) {},
        [events](const std::string& text, const Bytes& bytes) {
            std::lock_guard<std::mutex> lock(events->mutex);
            events->captures.emplace_back(text, bytes);
            events->changed.notify_all();
        },
        [events](const std::string& text) {
            std::lock_guard<std::mutex> lock(events->mutex);
            events->errors.push_back(text);
        },
        [](bool, const Rect&) {}, settings());
    model->setCameraPreviewConfig(640, 480);
    EXPECT_THROW(model->setCameraPreviewConfig(640, 480), CaptureError<ExternalCameraConfigError>);
    EXPECT_FALSE(model->feedFrame(Bytes(640 * 480 * 4), 640, 480, 32));  // not live: the engine is not called
    model->setExternalCamera(profileBytes(), Video::AutocaptureMode::OBSERVER);

    auto camera = IOSCamera::create(timers, &main);
    camera->initCam(
        nullptr,
        [model](const Platform::SampleBuffer& frame) {
            int64_t w = 0, h = 0;
            if (auto bytes = ImageConversion::convertSampleBufferTo32BitBuffer(frame, w, h))
                model->feedFrame(*bytes, w, h, 32);
        },
        Platform::CaptureDevicePosition::front);
    // Camera frames until `done`: the engine takes the frames it has time for, so
    // how many it takes to get there follows the machine's speed. The bound is for
    // an engine that would never get there, not a speed requirement.
    auto runFrames = [&](auto done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        while (!done() && std::chrono::steady_clock::now() < until) {
            clock.advance(1.0 / 30.0 + 1e-6);
            camera->displayQueue()->sync([] {});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };

    // Forced capture in observer mode: every status is the forced text.
    model->setAutocapIsForced(true);
    ASSERT_EQ(model->startPreview(Bytes(), Video::AutocaptureMode::OBSERVER), "SUCCESS");
    EXPECT_EQ(model->startPreview(Bytes(), Video::AutocaptureMode::OBSERVER),
              "FAIL: Attempt to re-startPreview during live capture");
    EXPECT_THROW(model->setExternalCamera(profileBytes(), Video::AutocaptureMode::OBSERVER),
                 CaptureError<SetExternalCameraError>);
    camera->start();
    // Frame by frame, as a host that paces its camera by the engine: once no frame
    // awaits an answer, every frame handed over has been reported (here each with
    // the forced status) and none was dropped.
    for (size_t frame = 1; frame <= 3; ++frame) {
        clock.advance(1.0 / 30.0 + 1e-6);
        camera->displayQueue()->sync([] {});
        // Bounded for an engine that would never answer, not a speed requirement.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        while (model->framesAwaitingAnswer() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(model->framesAwaitingAnswer(), 0) << frame;
        std::lock_guard<std::mutex> lock(events->mutex);
        EXPECT_EQ(events->statuses.size(), frame);
    }
    EXPECT_TRUE(model->endPreview());
    camera->displayQueue()->sync([] {});
    {
        std::lock_guard<std::mutex> lock(events->mutex);
        for (const std::string& s : events->statuses) EXPECT_EQ(s, "COMPLIANT_IMAGE, CAPTURE_IMAGE, ");
        events->statuses.clear();
    }

    // Autocapture on: the engine captures a compliant frame by itself.
    model->setAutocapIsForced(false);
    ASSERT_EQ(model->startPreview(Bytes(), Video::AutocaptureMode::ON), "SUCCESS");
    runFrames([&] { return events->waitFor([&] { return !events->captures.empty(); }, 0.0); });
    if (!events->waitFor([&] { return !events->captures.empty(); }, 0.0)) {
        std::lock_guard<std::mutex> lock(events->mutex);
        std::string seen;
        for (size_t i = 0; i < events->statuses.size() && i < 40; ++i) seen += "[" + events->statuses[i] + "] ";
        FAIL() << events->statuses.size() << " statuses, no capture: " << seen;
    }
    camera->stop();
    camera->displayQueue()->sync([] {});
    EXPECT_FALSE(model->isCaptureLive());
    EXPECT_FALSE(model->feedFrame(Bytes(640 * 480 * 4), 640, 480, 32));  // after the capture: not live

    std::lock_guard<std::mutex> lock(events->mutex);
    ASSERT_EQ(events->captures.size(), 1u);
    EXPECT_EQ(events->captures[0].first, "Captured");
    const Bytes& bmp = events->captures[0].second;
    ASSERT_GT(bmp.size(), 54u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    cv::Mat crop = cv::imdecode(bmp, cv::IMREAD_COLOR);
    ASSERT_FALSE(crop.empty());
    // Face 0's image: the face-quality engine keeps the frame turned upright
    // (480 x 640) as the image of its faces, not the landscape camera frame.
    EXPECT_EQ(crop.cols, 480);
    EXPECT_EQ(crop.rows, 640);
    cv::CascadeClassifier cascade("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
    ASSERT_FALSE(cascade.empty());
    cv::Mat grey;
    cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Rect> faces;
    cascade.detectMultiScale(grey, faces, 1.1, 3, 0, cv::Size(24, 24));
    EXPECT_FALSE(faces.empty());
    // Status texts: feedback names, each followed by one space.
    std::regex form("^([A-Z0-9_]+ )+$");
    for (const std::string& s : events->statuses) {
        EXPECT_TRUE(std::regex_match(s, form)) << s;
        std::istringstream names(s);
        std::string name;
        while (names >> name) EXPECT_NO_THROW(fromString<Video::AutocaptureFeedback>(name)) << name;
    }
    EXPECT_TRUE(events->errors.empty()) << events->errors.front();

    // Destroying the model empties the classifier pool: the next capture needs the face model again.
    EXPECT_TRUE(model->destroy());
    EXPECT_EQ(qx_drevant_get_inactive_classifier_count(), 0);
    EXPECT_TRUE(model->destroy());
    AutocapModel::initClassifier("mobile");  // the data file stays set; the pool is filled again
    EXPECT_GE(qx_drevant_get_inactive_classifier_count(), 4);

    std::lock_guard<std::mutex> registry(Platform::CaptureDevice::registryMutex());
    Platform::CaptureDevice::registry() = saved;
}

TEST(LumivexAutocap, JpegEncodingAndProfileValues)
{
    AutocapModel::initClassifier("mobile");
    auto model = AutocapModelLiveness::create(settings());
    // A 64 x 48 BGRA frame; the JPEG is turned a quarter clockwise (48 x 64).
    Bytes frame(64 * 48 * 4);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i % 251);
    Bytes jpeg = model->getQuelixJPEGasData(frame, 64, 48, 32);
    cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.cols, 48);
    EXPECT_EQ(decoded.rows, 64);
    EXPECT_TRUE(model->getQuelixJPEGasData(Bytes(10), 64, 48, 32).empty());

    // The value the face-quality binding reads from the same profile.
    auto drevant = Drevant::create();
    double expected = drevant->readProfile(profileBytes(), 0)
                          ->getValue(Drevant::Metric::EYE_SEPARATION, Drevant::MetricConstraint::MIN);
    drevant->dispose();
    EXPECT_EQ(model->getDrevantMetricFromProfile(profileBytes(), Drevant::Metric::EYE_SEPARATION,
                                                 Drevant::MetricConstraint::MIN),
              expected);
    try {
        model->getDrevantMetricFromProfile(Bytes{'x'}, Drevant::Metric::EYE_SEPARATION, Drevant::MetricConstraint::MIN);
        ADD_FAILURE();
    } catch (const CaptureError<AutocapModelError>& e) {
        EXPECT_EQ(e.error(), AutocapModelError::couldNotReadProfile);
    }
    // Set-up with a mode name that names no mode: setupFailed.
    VideoSettings bad = settings();
    bad.faceDetectionMode = "NOT_A_MODE";
    try {
        model->setUp([](const std::string&) {}, [](const std::string&) {}, [](const std::string&, const Bytes&) {},
                     [](const std::string&) {}, [](bool, const Rect&) {}, bad);
        ADD_FAILURE();
    } catch (const CaptureError<AutocapModelError>& e) {
        EXPECT_EQ(e.error(), AutocapModelError::setupFailed);
    }
    EXPECT_EQ(model->startPreview(Bytes(), Video::AutocaptureMode::ON), "FAIL: Failed to start preview");
    EXPECT_TRUE(model->endPreview());  // no camera: nothing to end
    model->destroy();
    AutocapModel::initClassifier("mobile");
}
