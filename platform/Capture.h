// Cameras of the platform stand-in (AVFoundation's role), together with the
// little of UIKit the camera needs (a view and a preview layer), the screen's
// brightness and the bundle's resource folder.
//
// CaptureDevice: one camera at a position, filming a FrameSource, with torch,
// zoom, focus and frame-duration settings that need lockForConfiguration().
// The cameras of the device are listed in CaptureDevice::registry(), which the
// host fills (a phone with a front and a back camera, a test rig without any).
// CaptureSession: inputs (device inputs) and outputs (video data outputs); while
// running it takes a frame from its input's camera at the camera's frame rate
// (a TimerService timer), copies it into a PixelBuffer whose rows are padded
// (paddedBytesPerRow) and hands a SampleBuffer to each output's delegate on the
// output's queue, one frame at a time (a frame that arrives while the previous
// one is still with the delegate is dropped, as late frames are).
//
// Thread safety: every operation may run on any thread.
#pragma once

#include "Clock.h"
#include "Dispatch.h"
#include "FrameSource.h"
#include "PixelBuffer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Platform {

enum class CaptureDevicePosition { unspecified = 0, back = 1, front = 2 };
enum class CaptureDeviceType { builtInWideAngleCamera, builtInTelephotoCamera, builtInDualCamera };
enum class TorchMode { off = 0, on = 1, automatic = 2 };
enum class FocusMode { locked = 0, autoFocus = 1, continuousAutoFocus = 2 };

// A failure of a platform operation (a refused lock, an input that cannot be made).
class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CaptureDevice {
public:
    struct Description {
        std::string uniqueID;
        CaptureDevicePosition position = CaptureDevicePosition::front;
        CaptureDeviceType type = CaptureDeviceType::builtInWideAngleCamera;
        int formatWidth = 640;  // the active format's video dimensions
        int formatHeight = 480;
        bool hasTorch = false;
        double maxZoom = 1.0;
        bool focusPointOfInterestSupported = true;
        bool continuousAutoFocusSupported = true;
        bool lockRefused = false;   // another client holds the camera
        bool inputRefused = false;  // no capture input can be made for it
        // How the sensor is mounted: 90 (a phone's cameras) delivers landscape
        // frames showing the upright scene turned a quarter counterclockwise,
        // which the capture turns back; 0 films the scene as it is.
        int sensorRotation = 90;
    };
    CaptureDevice(Description description, std::shared_ptr<FrameSource> source);

    // The device's cameras, in discovery order.
    static std::vector<std::shared_ptr<CaptureDevice>>& registry();
    static std::mutex& registryMutex();
    static std::vector<std::shared_ptr<CaptureDevice>> devices();
    static std::vector<std::shared_ptr<CaptureDevice>> discover(const std::vector<CaptureDeviceType>& types,
                                                                CaptureDevicePosition position);

    const Description& description() const { return description_; }
    CaptureDevicePosition position() const { return description_.position; }
    const std::string& uniqueID() const { return description_.uniqueID; }

    void lockForConfiguration();  // throws PlatformError when refused
    void unlockForConfiguration();
    bool isLockedForConfiguration() const;

    // Frame duration 1/fps (both the minimum and the maximum); needs the lock.
    void setActiveVideoFrameDuration(int32_t value, int32_t timescale);
    double activeVideoFrameDuration() const;

    bool hasTorch() const { return description_.hasTorch; }
    bool isTorchModeSupported(TorchMode mode) const { return description_.hasTorch || mode == TorchMode::off; }
    bool isTorchActive() const;
    TorchMode torchMode() const;
    float torchLevel() const;
    void setTorchModeOn(float level);   // needs the lock; throws PlatformError
    void setTorchMode(TorchMode mode);  // needs the lock

    double maxAvailableVideoZoomFactor() const { return description_.maxZoom; }
    double videoZoomFactor() const;
    void setVideoZoomFactor(double factor);  // needs the lock; clamped to [1, max]

    bool isFocusPointOfInterestSupported() const { return description_.focusPointOfInterestSupported; }
    bool isFocusModeSupported(FocusMode mode) const;
    void setFocusPointOfInterest(double x, double y);
    void setFocusMode(FocusMode mode);
    FocusMode focusMode() const;

    // The next frame of what the camera films, as the sensor delivers it; false
    // when the source has none or cannot make it (a reader that fails).
    bool nextFrame(int width, int height, std::vector<uint8_t>& bgra);

private:
    void requireLock(const char* what) const;

    Description description_;
    std::shared_ptr<FrameSource> source_;
    mutable std::mutex mutex_;
    bool locked_ = false;
    double frameDuration_ = 1.0 / 30.0;
    TorchMode torch_ = TorchMode::off;
    float torchLevel_ = 0.0f;
    double zoom_ = 1.0;
    FocusMode focus_ = FocusMode::locked;
    std::mutex sourceMutex_;
};

class CaptureDeviceInput {
public:
    explicit CaptureDeviceInput(std::shared_ptr<CaptureDevice> device);  // throws PlatformError
    const std::shared_ptr<CaptureDevice>& device() const { return device_; }

private:
    std::shared_ptr<CaptureDevice> device_;
};

class SampleBufferDelegate {
public:
    virtual ~SampleBufferDelegate() = default;
    virtual void captureOutputDidOutput(const SampleBuffer& sampleBuffer) = 0;
    virtual void captureOutputDidDrop(const SampleBuffer&) {}
};

class VideoDataOutput {
public:
    uint32_t pixelFormat = PixelBuffer::kPixelFormat32BGRA;
    // The delegate is held weakly; `queue` must outlive the output's use.
    void setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate, std::shared_ptr<Queue> queue);
    std::shared_ptr<Queue> sampleBufferCallbackQueue() const;

private:
    friend class CaptureSession;
    void deliver(const SampleBuffer& frame);

    mutable std::mutex mutex_;
    std::weak_ptr<SampleBufferDelegate> delegate_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    static constexpr const char* kPreset640x480 = "AVCaptureSessionPreset640x480";

    explicit CaptureSession(TimerService& timers = TimerService::shared());
    ~CaptureSession();

    std::string sessionPreset = kPreset640x480;
    bool canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const;
    void addInput(std::shared_ptr<CaptureDeviceInput> input);
    void removeInput(const std::shared_ptr<CaptureDeviceInput>& input);
    std::vector<std::shared_ptr<CaptureDeviceInput>> inputs() const;
    bool canAddOutput(const std::shared_ptr<VideoDataOutput>& output) const;
    void addOutput(std::shared_ptr<VideoDataOutput> output);
    std::vector<std::shared_ptr<VideoDataOutput>> outputs() const;
    void beginConfiguration() {}
    void commitConfiguration() {}

    void startRunning();
    // After it returns no frame is delivered (one under way has ended).
    void stopRunning();
    bool isRunning() const;
    // Frames delivered to the outputs so far.
    uint64_t framesDelivered() const { return delivered_.load(); }

private:
    void tick();
    static int presetWidth(const std::string& preset);
    static int presetHeight(const std::string& preset);

    TimerService& timers_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<CaptureDeviceInput>> inputs_;
    std::vector<std::shared_ptr<VideoDataOutput>> outputs_;
    uint64_t timer_ = 0;
    std::mutex tickMutex_;  // held while a frame is delivered
    std::atomic<uint64_t> delivered_{0};
};

// A rectangle of a view, in points.
struct ViewRect {
    double x = 0, y = 0, width = 0, height = 0;
};

class View {
public:
    ViewRect frame;
    std::atomic<bool> isHidden{true};
    std::shared_ptr<View> superview;
    std::string backgroundColor = "white";
    std::vector<std::string> sublayers;
};

class PreviewLayer {
public:
    std::shared_ptr<CaptureSession> session;
    ViewRect frame;
    std::string videoGravity = "AVLayerVideoGravityResizeAspect";
    bool isHidden = true;
    double transformScale = 1.0;
};

// The screen: brightness 0 to 1 (the hardware's range; other values are clamped)
// and its bounds in points.
class Screen {
public:
    static Screen& main();
    double brightness() const;
    void setBrightness(double value);
    ViewRect bounds() const;
    void setBounds(ViewRect bounds);
    bool wantsSoftwareDimming() const;
    void setWantsSoftwareDimming(bool value);
    // Every brightness set, in order (what a person would have seen the screen do).
    std::vector<double> brightnessChanges() const;
    void clearBrightnessChanges();

private:
    mutable std::mutex mutex_;
    double brightness_ = 0.5;
    bool wantsSoftwareDimming_ = false;
    std::vector<double> changes_;
    ViewRect bounds_{0, 0, 375, 812};
};

// Resources of a bundle: files of one folder given by the host. Names may not
// contain "/" or ".." (nothing outside the folder is reached).
class Bundle {
public:
    explicit Bundle(std::string folder) : folder_(std::move(folder)) {}
    // The main bundle: the folder set last, else the installed data folder of the
    // library (<prefix>/share/lumivex beside <prefix>/lib/libLumivex.so) when it
    // exists, else the current folder.
    static Bundle main();
    static void setMainFolder(const std::string& folder);
    // The main bundle's folder before any is set, for the library file at
    // `libraryFile` (its absolute path); the file of the object holding this code.
    static std::string defaultMainFolder(const std::string& libraryFile);
    // The installed data folder of the library file at `libraryFile`
    // (<prefix>/share/lumivex beside <prefix>/lib/libLumivex.so) when it exists;
    // none for a library that is not installed (the build tree).
    static std::optional<std::string> installedDataFolder(const std::string& libraryFile);
    static std::string libraryFile();
    // Bundles found by identifier: the folder registered for it, else none.
    static std::optional<Bundle> withIdentifier(const std::string& identifier);
    static void registerIdentifier(const std::string& identifier, const std::string& folder);
    // The file's path, or none when it is missing or the name is refused.
    std::optional<std::string> path(const std::string& name, const std::string& type) const;
    std::optional<std::vector<uint8_t>> contents(const std::string& name, const std::string& type) const;
    // An information value: a top-level member of the folder's "Info.json" that is
    // a text; none when the file, the member or a text is missing.
    std::optional<std::string> informationText(const std::string& key) const;
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

}  // namespace Platform
