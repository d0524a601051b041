/*
 * Wraps the platform capture devices and drives one camera with them. Thin wrappers list devices,
 * find one by position or unique ID, set a frame rate under a configuration lock, and report a
 * resolution oriented to the screen. IOSCamera::initCam builds a 640x480 session and picks a
 * device through cameraWithPosition. It then adds that device's input and a 32-bit BGRA output,
 * whose sample-buffer delegate is the camera, held weakly, on a serial queue, and shows the
 * preview layer in the given view. start and stop run the session and set the capturing flag,
 * which captureOutputDidOutput checks before handing each sample buffer to the stored frame
 * callback; shared fields are read and written under the mutex.
 */
#include "Lumivex/CameraModel.h"

#include <algorithm>
#include <utility>

namespace Lumivex {

using Platform::CaptureDevicePosition;

// Maps each error case to its name; the trailing return covers a value that matches none of the
// listed cases.
const char* CameraModelException::what() const noexcept
{
    switch (error_) {
    case CameraModelError::noError: return "noError";
    case CameraModelError::videoRecordingNotSupported: return "videoRecordingNotSupported";
    case CameraModelError::couldNotConfigureDevice: return "couldNotConfigureDevice";
    case CameraModelError::noInputFromCamera: return "noInputFromCamera";
    case CameraModelError::internalError: return "internalError";
    }
    return "CameraModelError";
}

// Wrappers ---------------------------------------------------------------------------

std::vector<AnyCaptureDevice> AnyCaptureDevice::devices()
{
    std::vector<AnyCaptureDevice> out;
    for (auto& d : Platform::CaptureDevice::devices()) out.emplace_back(d);
    return out;
}

// Returns the first device in the platform's order whose position matches; unspecified matches any
// device, and an empty device list gives nullopt.
std::optional<AnyCaptureDevice> AnyCaptureDevice::defaultDevice(CaptureDevicePosition position)
{
    for (auto& d : Platform::CaptureDevice::devices())
        if (position == CaptureDevicePosition::unspecified || d->position() == position) return AnyCaptureDevice(d);
    return std::nullopt;
}

std::optional<AnyCaptureDevice> AnyCaptureDevice::withUniqueID(const std::string& uniqueID)
{
    for (auto& d : Platform::CaptureDevice::devices())
        if (d->uniqueID() == uniqueID) return AnyCaptureDevice(d);
    return std::nullopt;
}

AnyCaptureDevice::AnyDiscoverySession::AnyDiscoverySession(std::vector<Platform::CaptureDeviceType> deviceTypes,
                                                           CaptureDevicePosition position)
    : types_(std::move(deviceTypes)), position_(position)
{}

std::vector<AnyCaptureDevice> AnyCaptureDevice::AnyDiscoverySession::devices() const
{
    std::vector<AnyCaptureDevice> out;
    for (auto& d : Platform::CaptureDevice::discover(types_, position_)) out.emplace_back(d);
    return out;
}

// The frame duration is 1/fps seconds, e.g. fps 30 gives 1/30 s; the device is unlocked on both
// the normal and the throwing path, and the exception is rethrown.
void AnyCaptureDevice::setFrameRate(int32_t fps)
{
    source->lockForConfiguration();
    try {
        source->setActiveVideoFrameDuration(1, fps);
    } catch (...) {
        source->unlockForConfiguration();
        throw;
    }
    source->unlockForConfiguration();
}

// Width and height are swapped unless the main screen is taller than wide, e.g. a 640x480 format
// on a landscape or square screen gives {480, 640}.
Resolution AnyCaptureDevice::videoResolution() const
{
    int w = source->description().formatWidth, h = source->description().formatHeight;
    Platform::ViewRect screen = Platform::Screen::main().bounds();
    if (screen.width < screen.height) return {w, h};
    return {h, w};
}

AnyCaptureDeviceInput::AnyCaptureDeviceInput(const AnyCaptureDevice& device)
{
    source = std::make_shared<Platform::CaptureDeviceInput>(device.source);
}

// IOSCamera --------------------------------------------------------------------------

std::shared_ptr<IOSCamera> IOSCamera::create(Platform::TimerService& timers, Platform::Queue* mainQueue)
{
    // A null main queue falls back to the shared main queue, so mainQueue_ is never null.
    return std::shared_ptr<IOSCamera>(new IOSCamera(timers, mainQueue ? mainQueue : &Platform::MainQueue::shared()));
}

IOSCamera::IOSCamera(Platform::TimerService& timers, Platform::Queue* mainQueue)
    : timers_(timers), mainQueue_(mainQueue)
{}

IOSCamera::~IOSCamera() = default;

std::shared_ptr<Platform::View> IOSCamera::displayView() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return displayView_;
}

std::optional<AnyCaptureSessionContainer> IOSCamera::captureSession() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return captureSession_;
}

std::optional<AnyCaptureDevice> IOSCamera::captureDevice() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return captureDevice_;
}

std::shared_ptr<Platform::Queue> IOSCamera::displayQueue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return displayQueue_;
}

// Discovery is asked for dual, telephoto and wide-angle cameras, and the position is filtered
// again here. Only the first matching device is tried: if setting its frame rate fails, nullopt is
// returned without trying the rest. A found device is also stored as captureDevice_.
std::optional<AnyCaptureDevice> IOSCamera::cameraWithPosition(CaptureDevicePosition position)
{
    AnyCaptureDevice::AnyDiscoverySession discovery(
        {Platform::CaptureDeviceType::builtInDualCamera, Platform::CaptureDeviceType::builtInTelephotoCamera,
         Platform::CaptureDeviceType::builtInWideAngleCamera},
        position);
    for (const AnyCaptureDevice& device : discovery.devices()) {
        if (device.position() != position) continue;
        AnyCaptureDevice found = device;
        try {
            found.setFrameRate(inputFrameRate);
        } catch (...) {
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        captureDevice_ = found;
        return found;
    }
    return std::nullopt;
}

void IOSCamera::initCam(std::shared_ptr<Platform::View> imageView, FrameCallback callback,
                        CaptureDevicePosition position)
{
    // The session is stored before a device is looked up, so captureSession() returns it even when
    // initCam later throws.
    AnyCaptureSessionContainer session(timers_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frameCallback_ = std::move(callback);
        session.setSessionPreset(Platform::CaptureSession::kPreset640x480);
        captureSession_ = session;
    }
    // No device marks the camera unavailable and throws videoRecordingNotSupported; a failure
    // while making or adding the input or setting the rate throws noInputFromCamera instead.
    std::optional<AnyCaptureDevice> device = cameraWithPosition(position);
    if (!device) {
        isCameraAvailable_.set(false);
        throw CameraModelException(CameraModelError::videoRecordingNotSupported);
    }
    try {
        auto input = std::make_shared<AnyCaptureDeviceInput>(*device);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            captureInput_ = input;
        }
        // An input the session refuses is still kept as captureInput_.
        if (session.canAddInput(*input)) session.addInput(*input);
        device->setFrameRate(inputFrameRate);
        std::lock_guard<std::mutex> lock(mutex_);
        captureDevice_ = device;
    } catch (...) {
        isCameraAvailable_.set(false);
        throw CameraModelException(CameraModelError::noInputFromCamera);
    }
    AnyCaptureVideoDataOutput output;
    output.source->pixelFormat = Platform::PixelBuffer::kPixelFormat32BGRA;
    auto queue = std::make_shared<Platform::SerialQueue>("ManCamQueue");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        displayQueue_ = queue;
        displayView_ = imageView;
    }
    // weak_from_this is empty unless the camera is owned by a shared_ptr, as create arranges.
    output.setSampleBufferDelegate(weak_from_this(), queue);
    if (session.canAddOutput(output)) session.addOutput(output);
    // The preview layer shows the session in the display view.
    previewLayer_->session = session.source;
    previewLayer_->videoGravity = "AVLayerVideoGravityResize";
    previewLayer_->isHidden = false;
    if (imageView) {
        previewLayer_->frame = {0, 0, imageView->frame.width, imageView->frame.height};
        imageView->sublayers.push_back("AVCaptureVideoPreviewLayer");
        if (imageView->superview) imageView->superview->backgroundColor = "clear";
        imageView->isHidden = false;
    }
    // The camera counts as available only after input, output and preview are set up.
    isCameraAvailable_.set(true);
}

// Returns an empty string on every path that does not throw. A missing session throws
// internalError, a missing or unlockable device couldNotConfigureDevice; failures inside the
// configuration transaction are swallowed.
std::string IOSCamera::switchCamera(CaptureDevicePosition position, bool withBrightness, double cameraZoom)
{
    std::optional<AnyCaptureSessionContainer> session = captureSession();
    if (!session) throw CameraModelException(CameraModelError::internalError);
    std::optional<AnyCaptureDevice> device = cameraWithPosition(position);
    if (!device) throw CameraModelException(CameraModelError::couldNotConfigureDevice);
    try {
        device->lockForConfiguration();
    } catch (...) {
        throw CameraModelException(CameraModelError::couldNotConfigureDevice);
    }
    double zoom = 1.0;
    // Only the back camera checks torch support when brightness is asked for and clamps the zoom,
    // e.g. cameraZoom 5 with a maximum of 3 gives 3; other positions keep zoom 1.
    if (position == CaptureDevicePosition::back) {
        if (withBrightness && !device->isTorchModeSupported(Platform::TorchMode::on)) {
            device->unlockForConfiguration();  // the lock is not left held on this failure
            throw CameraModelException(CameraModelError::couldNotConfigureDevice);
        }
        zoom = std::min(cameraZoom, device->maxAvailableVideoZoomFactor());
    }
    // Records whether beginConfiguration ran, so commitConfiguration below is called only to pair
    // with it.
    bool configuring = false;
    try {
        auto input = std::make_shared<AnyCaptureDeviceInput>(*device);
        session->beginConfiguration();
        configuring = true;
        std::shared_ptr<AnyCaptureDeviceInput> current;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            current = captureInput_;
        }
        // With no current input the throw jumps to the swallowing catch, so no input is swapped
        // and zoom, focus and frame rate are left unchanged.
        if (!current) throw Platform::PlatformError("no current input");
        session->removeInput(*current);
        // If the new input is refused the old one is put back so the session keeps a camera;
        // captureInput_ changes only when the new input is added.
        if (session->canAddInput(*input)) {
            session->addInput(*input);
            std::lock_guard<std::mutex> lock(mutex_);
            captureInput_ = input;
        } else if (session->canAddInput(*current)) {
            session->addInput(*current);
        }
        device->setVideoZoomFactor(zoom);
        if (device->isFocusPointOfInterestSupported()) device->setFocusPointOfInterest(0.5, 0.5);
        if (device->isFocusModeSupported(Platform::FocusMode::continuousAutoFocus))
            device->setFocusMode(Platform::FocusMode::continuousAutoFocus);
        device->source->setActiveVideoFrameDuration(1, inputFrameRate);
    } catch (...) {
        // Swallowed as the camera's contract says; the configuration and the lock
        // are closed rather than left open.
    }
    if (configuring) session->commitConfiguration();
    device->unlockForConfiguration();
    return std::string();
}

// Without a session nothing happens. The flag is set before the session runs, so
// captureOutputDidOutput does not drop the first frames; the view is unhidden on the main queue.
void IOSCamera::start()
{
    std::optional<AnyCaptureSessionContainer> session = captureSession();
    if (!session) return;
    isCapturing_.set(true);
    previewLayer_->isHidden = false;
    session->startRunning();
    std::shared_ptr<Platform::View> view = displayView();
    mainQueue_->async([view] {
        if (view) view->isHidden = false;
    });
}

// Clearing the flag before stopping makes captureOutputDidOutput drop any frame delivered after
// this point.
void IOSCamera::stop()
{
    std::optional<AnyCaptureSessionContainer> session = captureSession();
    if (!session) return;
    isCapturing_.set(false);
    session->stopRunning();
}

void IOSCamera::hide()
{
    if (std::shared_ptr<Platform::View> view = displayView()) view->isHidden = true;
}

Resolution IOSCamera::getCaptureResolution() const
{
    std::optional<AnyCaptureDevice> device = captureDevice();
    return device ? device->videoResolution() : Resolution{0, 0};
}

void IOSCamera::resizePreview()
{
    if (std::shared_ptr<Platform::View> view = displayView())
        previewLayer_->frame = {0, 0, view->frame.width, view->frame.height};
}

// Does nothing without a device or with the torch already on; a failing lock returns unchanged,
// and a failure while setting the torch still unlocks the device.
void IOSCamera::flashOn()
{
    std::optional<AnyCaptureDevice> device = captureDevice();
    if (!device || device->isTorchActive()) return;
    try {
        device->lockForConfiguration();
    } catch (...) {
        return;
    }
    try {
        if (device->isTorchModeSupported(Platform::TorchMode::on)) device->setTorchModeOn(1.0f);
    } catch (...) {}
    device->unlockForConfiguration();
}

// Mirrors flashOn: only acts when the torch is on, and unlocks even if switching it off throws.
void IOSCamera::flashOff()
{
    std::optional<AnyCaptureDevice> device = captureDevice();
    if (!device || !device->isTorchActive()) return;
    try {
        device->lockForConfiguration();
    } catch (...) {
        return;
    }
    try {
        if (device->isTorchModeSupported(Platform::TorchMode::on)) device->setTorchMode(Platform::TorchMode::off);
    } catch (...) {}
    device->unlockForConfiguration();
}

// Runs on the display queue; the callback is copied under the lock and called outside it, so the
// callback may use the camera's locking accessors without deadlock.
void IOSCamera::captureOutputDidOutput(const Platform::SampleBuffer& sampleBuffer)
{
    if (!isCapturing_.get()) return;
    FrameCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = frameCallback_;
    }
    if (callback) callback(sampleBuffer);
}

}  // namespace Lumivex
