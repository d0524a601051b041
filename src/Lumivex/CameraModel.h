// The platform camera of one capture (IOSCamera): a capture session at the
// 640x480 preset with one camera input and one video data output that hands
// every frame, as 32-bit BGRA, to the frame callback on the serial queue
// "ManCamQueue"; a preview layer in the display view; the torch; the zoom of a
// camera switch. The platform objects are held in thin wrappers (Any...) that
// forward to the stand-ins of platform/Capture.h.
//
// Failures of initCam and switchCamera are thrown as CameraModelException
// (CameraModelError); everything else is swallowed as the camera's contract says.
//
// Thread safety: isCapturing and isCameraAvailable are guarded values; the
// other fields are set by initCam/switchCamera on the host's thread while no
// frames flow and read under the object's lock.
#pragma once

#include "Capture.h"
#include "Lumivex/QxAtomic.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Lumivex {

enum class CameraModelError {
    noError = 0,
    videoRecordingNotSupported = 1,
    couldNotConfigureDevice = 2,
    noInputFromCamera = 3,
    internalError = 4
};

class CameraModelException : public std::exception {
public:
    explicit CameraModelException(CameraModelError error) : error_(error) {}
    CameraModelError error() const noexcept { return error_; }
    const char* what() const noexcept override;

private:
    CameraModelError error_;
};

struct Resolution {
    int width = 0, height = 0;
};

class AnyCaptureDevice {
public:
    explicit AnyCaptureDevice(std::shared_ptr<Platform::CaptureDevice> source) : source(std::move(source)) {}
    static std::vector<AnyCaptureDevice> devices();
    static std::optional<AnyCaptureDevice> defaultDevice(Platform::CaptureDevicePosition position);
    static std::optional<AnyCaptureDevice> withUniqueID(const std::string& uniqueID);

    class AnyDiscoverySession {
    public:
        AnyDiscoverySession(std::vector<Platform::CaptureDeviceType> deviceTypes,
                            Platform::CaptureDevicePosition position);
        std::vector<AnyCaptureDevice> devices() const;

    private:
        std::vector<Platform::CaptureDeviceType> types_;
        Platform::CaptureDevicePosition position_;
    };

    // Locks, sets both frame durations to 1/fps, unlocks; throws the platform error.
    void setFrameRate(int32_t fps);
    // The active format's size, portrait (width < height screen bounds) or turned.
    Resolution videoResolution() const;
    double maxAvailableVideoZoomFactor() const { return source->maxAvailableVideoZoomFactor(); }
    double videoZoomFactor() const { return source->videoZoomFactor(); }
    void setVideoZoomFactor(double f) { source->setVideoZoomFactor(f); }
    bool hasTorch() const { return source->hasTorch(); }
    bool isTorchActive() const { return source->isTorchActive(); }
    bool isTorchModeSupported(Platform::TorchMode m) const { return source->isTorchModeSupported(m); }
    void setTorchModeOn(float level) { source->setTorchModeOn(level); }
    void setTorchMode(Platform::TorchMode m) { source->setTorchMode(m); }
    bool isFocusPointOfInterestSupported() const { return source->isFocusPointOfInterestSupported(); }
    bool isFocusModeSupported(Platform::FocusMode m) const { return source->isFocusModeSupported(m); }
    void setFocusPointOfInterest(double x, double y) { source->setFocusPointOfInterest(x, y); }
    void setFocusMode(Platform::FocusMode m) { source->setFocusMode(m); }
    void lockForConfiguration() { source->lockForConfiguration(); }
    void unlockForConfiguration() { source->unlockForConfiguration(); }
    const std::string& uniqueID() const { return source->uniqueID(); }
    Platform::CaptureDevicePosition position() const { return source->position(); }

    std::shared_ptr<Platform::CaptureDevice> source;
};

class AnyCaptureInput {
public:
    virtual ~AnyCaptureInput() = default;
    std::shared_ptr<Platform::CaptureDeviceInput> source;
};

class AnyCaptureDeviceInput : public AnyCaptureInput {
public:
    // Throws the platform error when no input can be made for the device.
    explicit AnyCaptureDeviceInput(const AnyCaptureDevice& device);
};

class AnyCaptureVideoDataOutput {
public:
    AnyCaptureVideoDataOutput() : source(std::make_shared<Platform::VideoDataOutput>()) {}
    void setSampleBufferDelegate(std::weak_ptr<Platform::SampleBufferDelegate> delegate,
                                 std::shared_ptr<Platform::Queue> queue)
    {
        source->setSampleBufferDelegate(std::move(delegate), std::move(queue));
    }
    std::shared_ptr<Platform::Queue> sampleBufferCallbackQueue() const { return source->sampleBufferCallbackQueue(); }
    std::shared_ptr<Platform::VideoDataOutput> source;
};

class AnyCaptureSessionContainer {
public:
    explicit AnyCaptureSessionContainer(Platform::TimerService& timers = Platform::TimerService::shared())
        : source(std::make_shared<Platform::CaptureSession>(timers))
    {}
    explicit AnyCaptureSessionContainer(std::shared_ptr<Platform::CaptureSession> s) : source(std::move(s)) {}
    std::string sessionPreset() const { return source->sessionPreset; }
    void setSessionPreset(const std::string& p) { source->sessionPreset = p; }
    bool canAddInput(const AnyCaptureInput& i) const { return source->canAddInput(i.source); }
    void addInput(const AnyCaptureInput& i) { source->addInput(i.source); }
    void removeInput(const AnyCaptureInput& i) { source->removeInput(i.source); }
    size_t inputCount() const { return source->inputs().size(); }
    bool canAddOutput(const AnyCaptureVideoDataOutput& o) const { return source->canAddOutput(o.source); }
    void addOutput(const AnyCaptureVideoDataOutput& o) { source->addOutput(o.source); }
    void beginConfiguration() { source->beginConfiguration(); }
    void commitConfiguration() { source->commitConfiguration(); }
    bool isRunning() const { return source->isRunning(); }
    void startRunning() { source->startRunning(); }
    void stopRunning() { source->stopRunning(); }
    std::shared_ptr<Platform::CaptureSession> source;
};

class IOSCamera : public Platform::SampleBufferDelegate, public std::enable_shared_from_this<IOSCamera> {
public:
    using FrameCallback = std::function<void(const Platform::SampleBuffer&)>;

    static std::shared_ptr<IOSCamera> create(Platform::TimerService& timers = Platform::TimerService::shared(),
                                             Platform::Queue* mainQueue = nullptr);
    ~IOSCamera() override;

    void initCam(std::shared_ptr<Platform::View> imageView, FrameCallback callback,
                 Platform::CaptureDevicePosition position);
    std::optional<AnyCaptureDevice> cameraWithPosition(Platform::CaptureDevicePosition position);
    std::string switchCamera(Platform::CaptureDevicePosition position, bool withBrightness, double cameraZoom);
    void start();
    void stop();
    void hide();
    Resolution getCaptureResolution() const;
    void resizePreview();
    void flashOn();
    void flashOff();

    void captureOutputDidOutput(const Platform::SampleBuffer& sampleBuffer) override;
    void captureOutputDidDrop(const Platform::SampleBuffer&) override {}

    bool isCameraAvailable() const { return isCameraAvailable_.get(); }
    bool isCapturing() const { return isCapturing_.get(); }
    std::shared_ptr<Platform::PreviewLayer> previewLayer() const { return previewLayer_; }
    std::shared_ptr<Platform::View> displayView() const;
    std::optional<AnyCaptureSessionContainer> captureSession() const;
    std::optional<AnyCaptureDevice> captureDevice() const;
    std::shared_ptr<Platform::Queue> displayQueue() const;

    const int32_t inputFrameRate = 30;

private:
    IOSCamera(Platform::TimerService& timers, Platform::Queue* mainQueue);

    Platform::TimerService& timers_;
    Platform::Queue* mainQueue_;
    mutable std::mutex mutex_;
    std::shared_ptr<Platform::PreviewLayer> previewLayer_ = std::make_shared<Platform::PreviewLayer>();
    std::shared_ptr<Platform::View> displayView_;
    std::optional<AnyCaptureSessionContainer> captureSession_;
    std::optional<AnyCaptureDevice> captureDevice_;
    std::shared_ptr<AnyCaptureDeviceInput> captureInput_;
    std::shared_ptr<Platform::Queue> displayQueue_;
    FrameCallback frameCallback_ = [](const Platform::SampleBuffer&) {};
    QxAtomic<bool> isCameraAvailable_{false};
    QxAtomic<bool> isCapturing_{false};
};

}  // namespace Lumivex
