/*
 * Wraps a video capture engine and its camera so that raw frames fed in are analysed for automatic
 * capture, and reports the results through callbacks set in setUp. The calls must come in order:
 * setUp, then setCameraPreviewConfig, setExternalCamera and startPreview, then feedFrame for each
 * frame. The engine answers on its own threads through onPreview, which reports status and face
 * boxes, and onCapture, which delivers the final image and ends the live capture. The engine, the
 * camera and the callbacks are guarded by one mutex and are copied out before use, so no engine
 * call runs while the lock is held. A liveness subclass only adds one camera setting.
 */
#include "Lumivex/AutocapModel.h"

#include "Lumivex/ImageConversion.h"

#include <chrono>
#include <limits>
#include <thread>

namespace Lumivex {

// Indexes the table by the enumerator's integer value, so the names must stay in enumerator order
// and an out-of-range value reads past the table.
const char* errorName(AutocapModelError e)
{
    // The position of each name must match its enumerator's value.
    static const char* const names[] = {"noError",
                                        "drevantException",
                                        "generalException",
                                        "setupFailed",
                                        "setOrInitClassifierPoolFailed",
                                        "clearClassifierPoolFailed",
                                        "faceDetectionSettingsFailed",
                                        "noProfile",
                                        "couldNotReadProfile",
                                        "couldNotRetrieveMetric",
                                        "setCameraPreviewConfigFailed",
                                        "setExternalCameraFailed",
                                        "getDrevantMetricFailed"};
    return names[static_cast<int>(e)];
}

// Looks up the name by the enumerator's integer value, in the same way as the function above.
const char* errorName(SetExternalCameraError e)
{
    static const char* const names[] = {"liveCaptureActive",     "setExternalCameraFailed",  "setPropertyFailed",
                                        "enableFaceEventFailed", "autocaptureSettingFailed", "enableAlgorithmFailed"};
    return names[static_cast<int>(e)];
}

// Looks up the name by the enumerator's integer value, in the same way as the function above.
const char* errorName(ExternalCameraConfigError e)
{
    static const char* const names[] = {"configAlreadySet", "couldNotCreateConfig", "videoObjectNil",
                                        "noResolutionsAdded"};
    return names[static_cast<int>(e)];
}

namespace {

// True on a thread that runs one of the engine callbacks of a model: a disposal
// of the engine from there would wait for the callback itself.
thread_local bool insideEngineCallback = false;

// Sets the flag for the lifetime of one callback invocation and clears it afterwards, so destroy
// can tell that it is running on a callback thread.
struct CallbackScope {
    CallbackScope() { insideEngineCallback = true; }
    ~CallbackScope() { insideEngineCallback = false; }
};

// The live tag a status or capture callback on this thread reports under.
thread_local uint64_t reportingTagHere = 0;

// Saves and restores the previous tag, so a nested scope leaves the outer callback's tag in place
// when it ends.
struct TagScope {
    explicit TagScope(uint64_t tag) : previous(reportingTagHere) { reportingTagHere = tag; }
    ~TagScope() { reportingTagHere = previous; }
    uint64_t previous;
};

// Wall-clock time as fractional seconds since the Unix epoch, taken once per preview for logging.
double secondsSince1970()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Construction and set-up ----------------------------------------------------------

AutocapModel::AutocapModel(const VideoSettings& settings) : videoSettings_(settings) {}

// Releases the classifier pool, camera and engine through destroy, which does nothing more on a
// later call once the handles are empty.
AutocapModel::~AutocapModel() { destroy(); }

// Returns a shared_ptr so that weak_from_this in the callback factories works; on an object not
// owned by a shared_ptr those callbacks would never reach the model.
std::shared_ptr<AutocapModelLiveness> AutocapModelLiveness::create(const VideoSettings& settings)
{
    return std::shared_ptr<AutocapModelLiveness>(new AutocapModelLiveness(settings));
}

AutocapModelLiveness::~AutocapModelLiveness() = default;

// Returns a copy taken under the lock, so the caller keeps the engine alive even if destroy clears
// the member at the same time.
std::shared_ptr<Video> AutocapModel::video() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return video_;
}

std::shared_ptr<Video::Camera> AutocapModel::camera() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return iCamera;
}

Bytes AutocapModel::profileData() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return profileData_;
}

VideoSettings AutocapModel::videoSettings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return videoSettings_;
}

// The settings are stored before the engine exists, so videoSettings() reflects them even when
// creation fails.
void AutocapModel::setUp(StatusCallback status, StatusCallback deviceStatus, CaptureCallback capture,
                         StatusCallback error, FaceCallback face, const VideoSettings& settings)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        videoSettings_ = settings;
    }
    try {
        std::shared_ptr<Video> engine = Video::create();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The engine is published before the callbacks are installed, so a callback that fires
            // early can already see video_.
            video_ = engine;
        }
        // The callbacks hold only a weak reference, so the engine owning them does not keep this
        // model alive.
        engine->setPreviewCallback(makePreviewCallback());
        engine->setCaptureCallback(makeCaptureCallback());
        try {
            engine->setFaceDetectionSize(settings.faceDetectionMinSize, settings.faceDetectionMaxSize);
            engine->setFaceDetectionGranularity(settings.faceDetectionGranularity);
            engine->setFaceDetectionSensitivity(settings.faceDetectionSensitivity);
            engine->setFaceDetectionMode(fromString<Video::FaceDetectionMode>(settings.faceDetectionMode));
        } catch (...) {
            throw CaptureError<AutocapModelError>(AutocapModelError::faceDetectionSettingsFailed);
        }
    } catch (...) {
        throw CaptureError<AutocapModelError>(AutocapModelError::setupFailed);
    }
    // The user callbacks are stored last; a preview that arrives before this point copies empty
    // callbacks and reports nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    imageFormat = Video::ImageFormat::RAW_BGRA;
    autoCapStatusCallback = std::move(status);
    deviceStatusCallback = std::move(deviceStatus);
    captureCallback = std::move(capture);
    errorCallback = std::move(error);
    faceCallback = std::move(face);
}

// Only one pending config may exist, and setExternalCamera consumes it. The config is stored
// before addResolution runs, so if adding the resolution fails the stored config still blocks a
// later call.
void AutocapModel::setCameraPreviewConfig(uint32_t width, uint32_t height)
{
    std::shared_ptr<Video> engine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (externalCameraConfig)
            throw CaptureError<ExternalCameraConfigError>(ExternalCameraConfigError::couldNotCreateConfig);
        engine = video_;
    }
    // Must follow setUp, because the config comes from the engine.
    if (!engine) throw CaptureError<ExternalCameraConfigError>(ExternalCameraConfigError::videoObjectNil);
    try {
        std::shared_ptr<Video::ExternalCameraConfig> config = engine->createExternalCameraConfig();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            externalCameraConfig = config;
        }
        config->addResolution(width, height);
    } catch (...) {
        throw CaptureError<ExternalCameraConfigError>(ExternalCameraConfigError::couldNotCreateConfig);
    }
}

// Refused while a capture is live. The camera is made once from the pending config and reused on
// later calls. The camera calls run outside the lock on a copied handle.
void AutocapModel::setExternalCamera(const Bytes& profile, Video::AutocaptureMode mode)
{
    if (isCaptureLive()) throw CaptureError<SetExternalCameraError>(SetExternalCameraError::liveCaptureActive);
    std::shared_ptr<Video::Camera> camera;
    VideoSettings settings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings = videoSettings_;
        if (!iCamera) {
            if (!video_ || !externalCameraConfig)
                throw CaptureError<SetExternalCameraError>(SetExternalCameraError::setExternalCameraFailed);
            try {
                iCamera = video_->createExternalCameraFromConfig(*externalCameraConfig);
            } catch (...) {
                throw CaptureError<SetExternalCameraError>(SetExternalCameraError::setExternalCameraFailed);
            }
            // The config is consumed here, so if the camera is dropped a new config is needed
            // before another camera can be made.
            externalCameraConfig.reset();
        }
        camera = iCamera;
    }
    try {
        // Rotation, width and frame count are set before the profile is read.
        camera->setPropertyIndex(Video::CameraProperty::ROTATION_ANGLE, 1);
        std::vector<int32_t> widths = camera->getPropertyValues(Video::CameraProperty::CAPTURE_WIDTH);
        int32_t index = 0;
        // Picks the first 640 entry, for example index 1 for {320, 640, 1280}. If no entry is 640
        // it keeps index 0, the first width offered.
        for (size_t i = 0; i < widths.size(); ++i) {
            if (widths[i] == 640) {
                index = static_cast<int32_t>(i);
                break;
            }
        }
        camera->setPropertyIndex(Video::CameraProperty::CAPTURE_WIDTH, index);
        // The same index is used for the preview width, so the preview matches the capture width.
        camera->setPropertyIndex(Video::CameraProperty::PREVIEW_WIDTH, index);
        // A count outside the engine's 32-bit range is refused like a count the
        // engine refuses.
        int64_t frames = settings.compliantFramesBeforeCollection;
        // Zero is accepted here, while applySettings requires at least 1.
        if (frames < 0 || frames > std::numeric_limits<uint32_t>::max())
            throw CaptureError<SetExternalCameraError>(SetExternalCameraError::setPropertyFailed);
        camera->setAutocaptureMinimumFrameCount(static_cast<uint32_t>(frames));
        camera->readAutocaptureProfile(profile);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stored only after the engine has accepted the profile, so profileData() never holds
            // a profile the camera rejected.
            profileData_ = profile;
        }
        setExternalCameraAutocaptureSettings(mode);
        // A virtual hook: the base model does nothing here and the liveness model adds its
        // setting.
        setExternalCameraAlgorithms();
        // The optional times are left at the engine's values when they are not set.
        if (settings.evaluationTimeBeforeCollection)
            camera->setAutocaptureMinimumEvaluationTime(*settings.evaluationTimeBeforeCollection);
        if (settings.complianceTimeBeforeCollection)
            camera->setAutocaptureMinimumComplianceTime(*settings.complianceTimeBeforeCollection);
    } catch (...) {
        throw CaptureError<SetExternalCameraError>(SetExternalCameraError::setPropertyFailed);
    }
}

// Does nothing when no camera exists yet, so startPreview still runs its own camera check
// afterwards.
void AutocapModel::setExternalCameraAutocaptureSettings(Video::AutocaptureMode mode)
{
    std::shared_ptr<Video::Camera> cam = camera();
    if (!cam) return;
    try {
        cam->setAutocaptureMode(mode);
    } catch (...) {
        throw CaptureError<SetExternalCameraError>(SetExternalCameraError::autocaptureSettingFailed);
    }
}

void AutocapModel::setExternalCameraAlgorithms() {}

// Sets the lenient frame count to 1 on the camera; a failure is reported as enableAlgorithmFailed.
void AutocapModelLiveness::setExternalCameraAlgorithms()
{
    std::shared_ptr<Video::Camera> cam = camera();
    if (!cam) return;
    try {
        cam->setAutocaptureLenientFrameCount(1);
    } catch (...) {
        throw CaptureError<SetExternalCameraError>(SetExternalCameraError::enableAlgorithmFailed);
    }
}

// Without a camera it returns without error and keeps the old profile. With a camera, any failure,
// including one from the mode setting, is reported as setExternalCameraFailed.
void AutocapModel::updateProfile(const Bytes& profile, Video::AutocaptureMode mode)
{
    try {
        if (std::shared_ptr<Video::Camera> cam = camera()) {
            cam->readAutocaptureProfile(profile);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                profileData_ = profile;
            }
            setExternalCameraAutocaptureSettings(mode);
        }
    } catch (...) {
        throw CaptureError<SetExternalCameraError>(SetExternalCameraError::setExternalCameraFailed);
    }
}

// Each part is applied only if it exists: the face settings need the engine and the frame count
// and times need the camera. The frame count must be between 1 and the 32-bit unsigned maximum.
void AutocapModel::applySettings(const VideoSettings& settings)
{
    std::shared_ptr<Video> engine;
    std::shared_ptr<Video::Camera> cam;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        engine = video_;
        cam = iCamera;
    }
    if (engine) {
        try {
            engine->setFaceDetectionSize(settings.faceDetectionMinSize, settings.faceDetectionMaxSize);
            engine->setFaceDetectionGranularity(settings.faceDetectionGranularity);
            engine->setFaceDetectionSensitivity(settings.faceDetectionSensitivity);
            engine->setFaceDetectionMode(fromString<Video::FaceDetectionMode>(settings.faceDetectionMode));
        } catch (...) {
            throw CaptureError<AutocapModelError>(AutocapModelError::faceDetectionSettingsFailed);
        }
    }
    if (cam) {
        try {
            int64_t frames = settings.compliantFramesBeforeCollection;
            if (frames < 1 || frames > std::numeric_limits<uint32_t>::max())
                throw CaptureError<SetExternalCameraError>(SetExternalCameraError::setPropertyFailed);
            cam->setAutocaptureMinimumFrameCount(static_cast<uint32_t>(frames));
            if (settings.evaluationTimeBeforeCollection)
                cam->setAutocaptureMinimumEvaluationTime(*settings.evaluationTimeBeforeCollection);
            if (settings.complianceTimeBeforeCollection)
                cam->setAutocaptureMinimumComplianceTime(*settings.complianceTimeBeforeCollection);
        } catch (...) {
            throw CaptureError<SetExternalCameraError>(SetExternalCameraError::setPropertyFailed);
        }
    }
}

// Returns a copy taken under the lock.
std::optional<std::vector<Algorithm>> AutocapModel::lastOnDeviceAlgorithmsResult() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastOnDeviceAlgorithmsResult_;
}

void AutocapModel::setLastOnDeviceAlgorithmsResult(std::optional<std::vector<Algorithm>> result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lastOnDeviceAlgorithmsResult_ = std::move(result);
}

// Capture ---------------------------------------------------------------------------

void AutocapModel::dropCamera()
{
    std::lock_guard<std::mutex> lock(mutex_);
    iCamera.reset();
}

// The profile argument is not read, because the profile was loaded in setExternalCamera. The
// method returns a status string and does not throw.
std::string AutocapModel::startPreview(const Bytes&, Video::AutocaptureMode mode)
{
    if (isCaptureLive()) return "FAIL: Attempt to re-startPreview during live capture";
    try {
        setExternalCameraAutocaptureSettings(mode);
    } catch (...) {
        return "FAIL: Could not set autocapture settings.";
    }
    std::shared_ptr<Video::Camera> cam = camera();
    if (!cam) return "FAIL: Failed to start preview";
    Video::DeviceStatus status;
    try {
        cam->startPreview();
        status = cam->getStatus();
    } catch (...) {
        // On failure the camera is dropped. Since the config was consumed, setCameraPreviewConfig
        // must run again before setExternalCamera can make a new camera.
        dropCamera();
        return "FAIL: Start Preview or GetStatus failed.";
    }
    if (status != Video::DeviceStatus::PREVIEWING) {
        dropCamera();
        return "FAIL: Failed to start preview";
    }
    // Marked live only once the camera reports PREVIEWING, which also resets the count of frames
    // awaiting an answer.
    setIsCaptureLive(true);
    return "SUCCESS";
}

// Returns true when the frame was handed over, when no camera exists, or when the engine says the
// preview has not started. Otherwise it reports through the error callback and returns false. The
// last argument is not read.
bool AutocapModel::feedFrame(const Bytes& buffer, int64_t width, int64_t height, int64_t)
{
    if (!isCaptureLive()) return false;
    std::shared_ptr<Video::Camera> cam;
    Video::ImageFormat format;
    StatusCallback onError;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cam = iCamera;
        format = imageFormat;
        onError = errorCallback;
    }
    if (!cam) return true;
    // Counted before the engine has the frame, whose answer may come at once.
    ++awaitingAnswer_;
    try {
        // Sizes beyond the engine's 32-bit range are refused as the engine refuses a frame.
        if (width < 0 || height < 0 || width > std::numeric_limits<int32_t>::max() ||
            height > std::numeric_limits<int32_t>::max())
            throw VideoError(VideoErrorInfo::ErrorCode::QX_VIDEO_E_INVALID_WIDTH_OR_HEIGHT);
        cam->analyzeFrameRaw(buffer, format, static_cast<int32_t>(width), static_cast<int32_t>(height));
        return true;
    } catch (const VideoError& e) {
        // The engine will never answer this frame, so the count is taken back.
        frameAnswered();
        if (e.code() == VideoErrorInfo::ErrorCode::QX_VIDEO_E_PREVIEW_NOT_STARTED) return true;
    } catch (...) {
        frameAnswered();
    }
    if (onError) onError("[feedFrame] FAIL");
    return false;
}

// Outside a status or capture callback this is 0, the value the thread started with.
uint64_t AutocapModel::reportingTag() { return reportingTagHere; }

// Starting or ending a capture discards the count of unanswered frames from the previous capture.
void AutocapModel::setIsCaptureLive(bool live)
{
    awaitingAnswer_.store(0);
    _isCaptureLive.set(live);
}

// Decrements without going below zero. compare_exchange_weak reloads the value when it fails, so
// the loop retries. An answer that arrives after setIsCaptureLive reset the count leaves it at 0
// instead of making it -1.
void AutocapModel::frameAnswered()
{
    int64_t awaiting = awaitingAnswer_.load();
    while (awaiting > 0 && !awaitingAnswer_.compare_exchange_weak(awaiting, awaiting - 1)) {}
}

// The tag is cleared first, so previews still in flight report under tag 0. The method returns
// false only when the engine throws, and an already stopped camera counts as success.
bool AutocapModel::endPreview()
{
    liveTag_.store(0);
    setIsCaptureLive(false);
    std::shared_ptr<Video::Camera> cam = camera();
    if (!cam) return true;
    try {
        if (cam->getStatus() != Video::DeviceStatus::PREVIEWING) return true;
        cam->endPreview();
        return true;
    } catch (...) {
        return false;
    }
}

// CallbackScope is declared before the locked model, so the model is released while the flag is
// still set. If that was the last reference, destroy moves disposal to another thread.
Video::PreviewCallback AutocapModel::makePreviewCallback()
{
    std::weak_ptr<AutocapModel> weak = weak_from_this();
    return [weak](std::shared_ptr<Video::Camera>, std::shared_ptr<Video::Results> results, int32_t) {
        CallbackScope scope;
        if (std::shared_ptr<AutocapModel> model = weak.lock()) model->onPreview(results);
    };
}

Video::CaptureCallback AutocapModel::makeCaptureCallback()
{
    std::weak_ptr<AutocapModel> weak = weak_from_this();
    return [weak](std::shared_ptr<Video::Camera>, std::shared_ptr<Video::Results> results, int32_t) {
        CallbackScope scope;
        if (std::shared_ptr<AutocapModel> model = weak.lock()) model->onCapture(results);
    };
}

// Runs on an engine thread for each analysed preview frame.
void AutocapModel::onPreview(const std::shared_ptr<Video::Results>& results)
{
    // Answered once everything below has returned.
    struct Answer {
        AutocapModel& model;
        // Runs on every exit, including the early return and the exceptions, so each fed frame is
        // counted as answered exactly once.
        ~Answer() { model.frameAnswered(); }
    } answer{*this};
    if (!isCaptureLive()) return;
    // Read before the results: when the preview ended or began anew since,
    // the results refuse to be read and nothing is reported under the tag.
    TagScope tag(liveTag_.load());
    StatusCallback onStatus, onError;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onStatus = autoCapStatusCallback;
        onError = errorCallback;
    }
    double now = secondsSince1970();
    try {
        std::vector<Video::AutocaptureFeedback> feedback = results->getAutocaptureFeedback();
        std::string text;
        // Forcing replaces the real feedback with a fixed compliant text, but the face hook below
        // still receives the real feedback.
        if (isAutocapForced.get()) {
            text = "COMPLIANT_IMAGE, CAPTURE_IMAGE, ";
        } else {
            // Each item is followed by a space; with no items the text stays empty and no status
            // is sent.
            for (Video::AutocaptureFeedback f : feedback) text += nameOrNumber(f) + " ";
        }
        if (!text.empty() && onStatus) onStatus(text);
        std::shared_ptr<Drevant> drevant = results->getDrevant();
        previewCallbackImageCompressionTest(drevant);
        previewCallbackFace(drevant, feedback);
        previewCallbackLogging(now, results);
    } catch (const VideoError& e) {
        // A preview that has not started or has already ended is not reported as an error.
        if (e.code() != VideoErrorInfo::ErrorCode::QX_VIDEO_E_PREVIEW_NOT_STARTED && onError)
            onError("Error: " + e.description());
    } catch (const std::exception& e) {
        if (onError) onError(std::string("Error: ") + e.what());
    }
    // Reached after either handled exception, so the results are released even when reading them
    // failed.
    results->dispose();
}

// Runs on an engine thread once automatic capture completes.
void AutocapModel::onCapture(const std::shared_ptr<Video::Results>& results)
{
    // exchange consumes the tag, so only one capture report is made under it and later previews
    // report under 0.
    TagScope tag(liveTag_.exchange(0));
    setIsCaptureLive(false);
    CaptureCallback onCaptured;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onCaptured = captureCallback;
    }
    try {
        std::shared_ptr<Drevant> drevant = results->getDrevant();
        Bytes image;
        // With no face found, the whole frame is returned as BMP; otherwise only the first face's
        // image is returned.
        if (drevant->getFaceCount() < 1) {
            image = drevant->getImageFormatted(Drevant::ImageFormat::BMP, false);
        } else {
            std::shared_ptr<Drevant::Face> face = drevant->getFace(0);
            image = face->getImage(Drevant::ImageFormat::BMP, false);
            face->dispose();
        }
        if (onCaptured) onCaptured("Captured", image);
    } catch (const std::exception& e) {
        // On failure the callback still runs, with an error text and empty bytes.
        if (onCaptured) onCaptured(std::string("Error: ") + e.what(), Bytes());
    }
    results->dispose();
}

// Encoding, profile values, classifier pool ---------------------------------------------

Bytes AutocapModel::getQuelixJPEGasData(const Bytes& buffer, int64_t width, int64_t height, int64_t)
{
    std::shared_ptr<Drevant> drevant;
    Bytes jpeg;
    try {
        // Width is capped at a quarter of INT32_MAX so that the row stride of width * 4 fits. For
        // example, a width of 600000000 is over 536870911, so the result is empty.
        if (width < 0 || height < 0 || width > std::numeric_limits<int32_t>::max() / 4 ||
            height > std::numeric_limits<int32_t>::max())
            return Bytes();
        drevant = Drevant::create();
        drevant->setImageRaw(buffer, Drevant::ColorFormat::BGRA, static_cast<uint32_t>(width),
                             static_cast<uint32_t>(height), static_cast<uint32_t>(width * 4), 90);
        drevant->setImageProperty(Drevant::ImageProperty::JPEG_QUALITY_LEVEL,
                                  static_cast<double>(videoSettings().jpegQualityLevel));
        jpeg = drevant->getImageFormatted(Drevant::ImageFormat::JPEG, false);
    } catch (...) {
        jpeg.clear();
    }
    // The image object is released on both the success and the failure path.
    if (drevant) drevant->dispose();
    return jpeg;
}

// Reads a profile in a temporary object and returns one metric from it. Creation and parsing
// failures are reported as couldNotReadProfile, and a failed lookup as couldNotRetrieveMetric.
double AutocapModel::getDrevantMetricFromProfile(const Bytes& profile, Drevant::Metric metric,
                                                 Drevant::MetricConstraint constraint)
{
    std::shared_ptr<Drevant> drevant;
    try {
        drevant = Drevant::create();
    } catch (...) {
        throw CaptureError<AutocapModelError>(AutocapModelError::couldNotReadProfile);
    }
    std::shared_ptr<Drevant::Profile> parsed;
    try {
        parsed = drevant->readProfile(profile, 0);
    } catch (...) {
        drevant->dispose();
        throw CaptureError<AutocapModelError>(AutocapModelError::couldNotReadProfile);
    }
    double value;
    try {
        value = parsed->getValue(metric, constraint);
    } catch (...) {
        // The parsed profile is released before the object that produced it, on both the failure
        // and the success path.
        parsed.reset();
        drevant->dispose();
        throw CaptureError<AutocapModelError>(AutocapModelError::couldNotRetrieveMetric);
    }
    parsed.reset();
    drevant->dispose();
    return value;
}

// Sets the classifier data file and starts the pool. A file that was already set is accepted, so
// calling this again only re-initialises the pool.
void AutocapModel::initClassifier(const std::string& classifierDataFile)
{
    try {
        Drevant::setClassifierDataFile(classifierDataFile);
    } catch (const DrevantError& e) {
        if (e.code() != DrevantErrorInfo::ErrorCode::QX_DREVANT_E_CLASSIFIER_DATA_FILE_PREVIOUSLY_SET)
            throw CaptureError<AutocapModelError>(AutocapModelError::setOrInitClassifierPoolFailed);
    }
    try {
        Drevant::initClassifierPool(4);
    } catch (...) {
        throw CaptureError<AutocapModelError>(AutocapModelError::setOrInitClassifierPoolFailed);
    }
}

// Any failure becomes clearClassifierPoolFailed; destroy ignores it.
void AutocapModel::deinitClassifierPool()
{
    try {
        Drevant::clearClassifierPool();
    } catch (...) {
        throw CaptureError<AutocapModelError>(AutocapModelError::clearClassifierPoolFailed);
    }
}

// Always returns true. The handles are moved out under the lock, so a repeated call finds them
// empty and returns early, although clearing the pool is still attempted each time.
bool AutocapModel::destroy()
{
    try {
        deinitClassifierPool();
    } catch (...) {}
    std::shared_ptr<Video::Camera> cam;
    std::shared_ptr<Video> engine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cam = std::move(iCamera);
        externalCameraConfig.reset();
        engine = std::move(video_);
    }
    if (!cam && !engine) return true;
    // Disposes the camera before the engine that created it, and drops its own camera reference
    // before ending the engine.
    auto release = [cam, engine]() mutable {
        if (cam) cam->dispose();
        cam.reset();
        if (engine) engine->dispose();
    };
    if (insideEngineCallback) {
        // The engine waits for its callbacks to return before it ends: end it from
        // another thread.
        std::thread(release).detach();
    } else {
        release();
    }
    return true;
}

// Hooks of the base model -----------------------------------------------------------

void AutocapModel::previewCallbackFace(const std::shared_ptr<Drevant>& drevant,
                                       const std::optional<std::vector<Video::AutocaptureFeedback>>& feedback)
{
    FaceCallback onFace;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onFace = faceCallback;
    }
    if (drevant->getFaceCount() < 1) {
        if (onFace) onFace(false, Rect{});
        return;
    }
    std::shared_ptr<Drevant::Face> face = drevant->getFace(0);
    PointF tl = face->getFeatureLocation(Drevant::FaceFeature::FACE_OUTLINE_TOP_LEFT);
    PointF br = face->getFeatureLocation(Drevant::FaceFeature::FACE_OUTLINE_BOTTOM_RIGHT);
    bool compliant = false;
    if (feedback) {
        for (auto f : *feedback) compliant = compliant || f == Video::AutocaptureFeedback::COMPLIANT_IMAGE;
    }
    // The box is x, y, width, height from the outline corners. For example, top-left (100, 50) and
    // bottom-right (300, 250) give {100, 50, 200, 200}.
    if (onFace) onFace(compliant, Rect{tl.X, tl.Y, double(br.X) - tl.X, double(br.Y) - tl.Y});
}

// Runs for every preview frame, so it adds nine JPEG quality passes to each preview.
void AutocapModel::previewCallbackImageCompressionTest(const std::shared_ptr<Drevant>& drevant)
{
    // A comparison of encodings that keeps nothing.
    Bytes bmp = drevant->getImageFormatted(Drevant::ImageFormat::BMP, false);
    // If decoding fails, the platform encodings are skipped but the engine's JPEG encodings still
    // run.
    std::optional<Platform::Image> image = ImageConversion::decodeImage(bmp);
    drevant->setImageProperty(Drevant::ImageProperty::JPEG_QUALITY_LEVEL,
                              static_cast<double>(videoSettings().jpegQualityLevel));
    // Quality runs 10, 20, up to 90, so the object is left set to 90 and not to the configured
    // level set just above.
    for (int quality = 10; quality <= 90; quality += 10) {
        if (image) {
            ImageConversion::convertUIImageToJpegBytes(*image, quality / 100.0);
            ImageConversion::convertUIImageToPNGBytes(*image);
        }
        drevant->setImageProperty(Drevant::ImageProperty::JPEG_QUALITY_LEVEL, quality);
        drevant->getImageFormatted(Drevant::ImageFormat::JPEG, false);
    }
}

}  // namespace Lumivex
