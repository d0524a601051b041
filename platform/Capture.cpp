/*
 * Simulates cameras, capture sessions, the screen and resource bundles behind the platform's
 * camera interface. A CaptureSession keeps one CaptureDeviceInput and any VideoDataOutputs.
 * startRunning schedules a TimerService timer whose tick pulls a frame from the input's
 * CaptureDevice (turning a 90-degree sensor's frame upright), wraps it in a PixelBuffer and calls
 * each output's deliver, which queues it to that output's delegate. Camera settings are kept under
 * each device's mutex and most setters need lockForConfiguration first. Screen and Bundle are
 * process-wide state under their own mutexes; Bundle resolves names only inside its folder and
 * reads a nesting-checked Info.json.
 */
#include "Capture.h"

#include <json/json.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

namespace Platform {

// CaptureDevice --------------------------------------------------------------------

CaptureDevice::CaptureDevice(Description description, std::shared_ptr<FrameSource> source)
    : description_(std::move(description)), source_(std::move(source))
{}

// Allocated once and never deleted, so the vector stays usable even from other statics'
// destructors at exit; readers go through devices(), which holds registryMutex().
std::vector<std::shared_ptr<CaptureDevice>>& CaptureDevice::registry()
{
    static auto* devices = new std::vector<std::shared_ptr<CaptureDevice>>();
    return *devices;
}

std::mutex& CaptureDevice::registryMutex()
{
    static auto* mutex = new std::mutex();
    return *mutex;
}

// Returns a copy taken under the registry lock, so callers can iterate without holding it while
// the host changes the registry.
std::vector<std::shared_ptr<CaptureDevice>> CaptureDevice::devices()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    return registry();
}

// Example: types {telephoto, wide}, registry [wideFront, teleBack, wideBack], position back gives
// [teleBack, wideBack]; a type listed twice yields its cameras twice.
std::vector<std::shared_ptr<CaptureDevice>> CaptureDevice::discover(const std::vector<CaptureDeviceType>& types,
                                                                    CaptureDevicePosition position)
{
    // Ordered by the requested types, then by registry order.
    std::vector<std::shared_ptr<CaptureDevice>> found;
    std::vector<std::shared_ptr<CaptureDevice>> all = devices();
    for (CaptureDeviceType type : types) {
        for (const auto& d : all) {
            if (d->description_.type == type &&
                (position == CaptureDevicePosition::unspecified || d->position() == position))
                found.push_back(d);
        }
    }
    return found;
}

// The lock is a flag, not a count: one unlockForConfiguration clears it however many times it was
// taken.
void CaptureDevice::lockForConfiguration()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (description_.lockRefused) throw PlatformError("The camera is in use by another client");
    locked_ = true;
}

void CaptureDevice::unlockForConfiguration()
{
    std::lock_guard<std::mutex> lock(mutex_);
    locked_ = false;
}

bool CaptureDevice::isLockedForConfiguration() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return locked_;
}

// Callers already hold mutex_, so this reads locked_ directly; locking again here would deadlock
// on the non-recursive mutex.
void CaptureDevice::requireLock(const char* what) const
{
    if (!locked_) throw PlatformError(std::string(what) + " needs lockForConfiguration");
}

// Example: value 1 and timescale 30 store about 0.0333 seconds; a running session keeps the period
// it read in startRunning.
void CaptureDevice::setActiveVideoFrameDuration(int32_t value, int32_t timescale)
{
    std::lock_guard<std::mutex> lock(mutex_);
    requireLock("frame duration");
    if (value <= 0 || timescale <= 0) throw PlatformError("invalid frame duration");
    frameDuration_ = static_cast<double>(value) / timescale;
}

double CaptureDevice::activeVideoFrameDuration() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frameDuration_;
}

bool CaptureDevice::isTorchActive() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return torch_ == TorchMode::on;
}

TorchMode CaptureDevice::torchMode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return torch_;
}

float CaptureDevice::torchLevel() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return torchLevel_;
}

void CaptureDevice::setTorchModeOn(float level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    requireLock("torch");
    if (!description_.hasTorch) throw PlatformError("the camera has no torch");
    // Written as a negated range so that NaN is refused too.
    if (!(level > 0.0f && level <= 1.0f)) throw PlatformError("torch level outside (0, 1]");
    torch_ = TorchMode::on;
    torchLevel_ = level;
}

// Setting on or automatic keeps the previous level, which is 0 until setTorchModeOn has run; off
// resets the level to 0.
void CaptureDevice::setTorchMode(TorchMode mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    requireLock("torch");
    if (mode != TorchMode::off && !description_.hasTorch) throw PlatformError("the camera has no torch");
    torch_ = mode;
    if (mode == TorchMode::off) torchLevel_ = 0.0f;
}

double CaptureDevice::videoZoomFactor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return zoom_;
}

void CaptureDevice::setVideoZoomFactor(double factor)
{
    std::lock_guard<std::mutex> lock(mutex_);
    requireLock("zoom");
    if (!std::isfinite(factor)) throw PlatformError("invalid zoom factor");
    // The upper bound is at least 1 so clamp's bounds stay ordered even when maxZoom is below 1;
    // example: factor 5 with maxZoom 3 stores 3, factor 0.5 stores 1.
    zoom_ = std::clamp(factor, 1.0, std::max(1.0, description_.maxZoom));
}

bool CaptureDevice::isFocusModeSupported(FocusMode mode) const
{
    return mode != FocusMode::continuousAutoFocus || description_.continuousAutoFocusSupported;
}

// Only enforces the lock; the point itself is not stored.
void CaptureDevice::setFocusPointOfInterest(double, double)
{
    std::lock_guard<std::mutex> lock(mutex_);
    requireLock("focus");
}

// The mode is stored without checking isFocusModeSupported.
void CaptureDevice::setFocusMode(FocusMode mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    requireLock("focus");
    focus_ = mode;
}

FocusMode CaptureDevice::focusMode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return focus_;
}

// sourceMutex_ is separate from mutex_, so settings calls never wait while a source makes a frame;
// frames themselves are serialized.
bool CaptureDevice::nextFrame(int width, int height, std::vector<uint8_t>& bgra)
{
    std::lock_guard<std::mutex> lock(sourceMutex_);
    if (!source_) return false;
    // A frame the source cannot make (its reader failed, memory ran out) is a
    // camera fault like a source without a further frame: no frame this time.
    // Nothing thrown leaves the camera's thread.
    std::vector<uint8_t> scene;
    try {
        // For a 90-degree sensor the source is asked for the scene upright, with width and height
        // swapped (640x480 asks for 480x640).
        if (description_.sensorRotation != 90) return source_->next(width, height, bgra);
        if (!source_->next(height, width, scene)) return false;
    } catch (...) {
        return false;
    }
    // The upright scene (height x width), turned a quarter counterclockwise: the
    // frame's top row is the scene's right column read downwards.
    bgra.resize(static_cast<size_t>(width) * height * 4);
    const size_t sceneWidth = static_cast<size_t>(height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Trace for 640x480: frame (0,0) takes scene row 0, column 479; frame (1,0) takes row
            // 1, column 479; frame (0,1) takes row 0, column 478.
            const uint8_t* from = &scene[(static_cast<size_t>(x) * sceneWidth + (sceneWidth - 1 - y)) * 4];
            std::copy(from, from + 4, &bgra[(static_cast<size_t>(y) * width + x) * 4]);
        }
    }
    return true;
}

CaptureDeviceInput::CaptureDeviceInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device))
{
    // A null device or one whose description refuses inputs cannot become an input.
    if (!device_ || device_->description().inputRefused) throw PlatformError("Cannot make a capture input");
}

// VideoDataOutput ---------------------------------------------------------------

void VideoDataOutput::setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                                              std::shared_ptr<Queue> queue)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping leaves the earlier delegate and queue in the parameters, which are released
        // when the function returns, after the lock is gone.
        std::swap(delegate_, delegate);
        std::swap(queue_, queue);
    }
    // The earlier queue (when this was its last owner) ends here, outside the lock.
}

std::shared_ptr<Queue> VideoDataOutput::sampleBufferCallbackQueue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_;
}

void VideoDataOutput::deliver(const SampleBuffer& frame)
{
    // Queued under the lock: once a new delegate or queue is set (none, when the
    // camera goes), no delivery reaches the earlier queue any more.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::weak_ptr<SampleBufferDelegate>& weak = delegate_;
    const std::shared_ptr<Queue>& queue = queue_;
    if (!queue) return;
    // The flag is shared with the queued task so the task can clear it even if this output is
    // destroyed first.
    std::shared_ptr<std::atomic<bool>> busy = busy_;
    // Only the delivering task clears the flag; a drop notification leaves it set.
    if (busy->exchange(true)) {
        // The previous frame is still with the delegate: this one is late and dropped.
        if (auto d = weak.lock())
            queue->async([weak, frame] {
                if (auto delegate = weak.lock()) delegate->captureOutputDidDrop(frame);
            });
        return;
    }
    queue->async([weak, frame, busy] {
        if (auto delegate = weak.lock()) delegate->captureOutputDidOutput(frame);
        busy->store(false);
    });
}

// CaptureSession -------------------------------------------------------------------

CaptureSession::CaptureSession(TimerService& timers) : timers_(timers) {}

// The timer is cancelled outside mutex_; a callback already under way finds the weak pointer
// expired once destruction has begun.
CaptureSession::~CaptureSession()
{
    uint64_t timer = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer = std::exchange(timer_, 0);
    }
    if (timer) timers_.cancel(timer);
}

bool CaptureSession::canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A null input is never addable.
    return input && inputs_.empty();  // one camera at a time
}

void CaptureSession::addInput(std::shared_ptr<CaptureDeviceInput> input)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!input || !inputs_.empty()) throw PlatformError("the session cannot add the input");
    inputs_.push_back(std::move(input));
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureDeviceInput>& input)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_.erase(std::remove(inputs_.begin(), inputs_.end(), input), inputs_.end());
}

std::vector<std::shared_ptr<CaptureDeviceInput>> CaptureSession::inputs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
}

bool CaptureSession::canAddOutput(const std::shared_ptr<VideoDataOutput>& output) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return output && std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

// Does not check for duplicates or null; canAddOutput is the check.
void CaptureSession::addOutput(std::shared_ptr<VideoDataOutput> output)
{
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(std::move(output));
}

std::vector<std::shared_ptr<VideoDataOutput>> CaptureSession::outputs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

int CaptureSession::presetWidth(const std::string& preset)
{
    // Every other preset string, including unknown ones, gives 640x480.
    return preset == "AVCaptureSessionPreset1280x720" ? 1280 : 640;
}
int CaptureSession::presetHeight(const std::string& preset)
{
    return preset == "AVCaptureSessionPreset1280x720" ? 720 : 480;
}

void CaptureSession::startRunning()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (timer_) return;
    // Without an input the timer still runs at 30 per second; tick then returns at once.
    double period = 1.0 / 30.0;
    if (!inputs_.empty()) period = inputs_.front()->device()->activeVideoFrameDuration();
    // The session must be owned by a shared_ptr: otherwise the weak pointer is empty and no tick
    // ever runs.
    std::weak_ptr<CaptureSession> weak = weak_from_this();
    timer_ = timers_.schedule(period, period, nullptr, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void CaptureSession::stopRunning()
{
    uint64_t timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing timer_ first makes any tick that starts later return at its check of timer_.
        timer = std::exchange(timer_, 0);
    }
    if (timer) timers_.cancel(timer);
    // A frame being delivered now ends before stopRunning returns: after it no
    // output's queue is touched (the queues may go).
    std::lock_guard<std::mutex> ticking(tickMutex_);
}

bool CaptureSession::isRunning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return timer_ != 0;
}

// tickMutex_ is held for the whole tick while mutex_ is held only to copy the input's camera, the
// outputs and the preset, so session calls do not wait while a frame is made.
void CaptureSession::tick()
{
    std::lock_guard<std::mutex> ticking(tickMutex_);
    std::shared_ptr<CaptureDevice> device;
    std::vector<std::shared_ptr<VideoDataOutput>> outputs;
    std::string preset;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!timer_ || inputs_.empty() || outputs_.empty()) return;
        device = inputs_.front()->device();
        outputs = outputs_;
        preset = sessionPreset;
    }
    int width = presetWidth(preset), height = presetHeight(preset);
    SampleBuffer frame;
    try {
        std::vector<uint8_t> bgra;
        if (!device->nextFrame(width, height, bgra)) return;
        // The packed frame is copied into a buffer with padded rows; any failure there, as in
        // nextFrame, skips the tick.
        frame.imageBuffer = PixelBuffer::fromPackedBgra(bgra.data(), width, height, paddedBytesPerRow(width));
    } catch (...) {
        return;  // a frame that cannot be made is dropped, as a late one is
    }
    // The timestamp is taken after the frame is made, not when the tick began.
    frame.presentationTime = timers_.clock().uptime();
    for (const auto& output : outputs) output->deliver(frame);
    // Counts ticks that reached the outputs, including frames an output then dropped as late.
    delivered_.fetch_add(1);
}

// Screen and bundle ----------------------------------------------------------------

Screen& Screen::main()
{
    // Never deleted, so it remains valid during static destruction.
    static Screen* screen = new Screen();
    return *screen;
}

double Screen::brightness() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return brightness_;
}

void Screen::setBrightness(double value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Non-finite values change nothing and are not recorded; others are recorded after clamping,
    // so 1.4 is stored and recorded as 1.0.
    if (!std::isfinite(value)) return;
    brightness_ = std::clamp(value, 0.0, 1.0);
    changes_.push_back(brightness_);
}

std::vector<double> Screen::brightnessChanges() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

void Screen::clearBrightnessChanges()
{
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.clear();
}

bool Screen::wantsSoftwareDimming() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wantsSoftwareDimming_;
}

void Screen::setWantsSoftwareDimming(bool value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wantsSoftwareDimming_ = value;
}

ViewRect Screen::bounds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bounds_;
}

void Screen::setBounds(ViewRect bounds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bounds_ = bounds;
}

namespace {
std::mutex bundleMutex;
// Computed on first use; every caller already holds bundleMutex, and setMainFolder computes the
// default before overwriting it.
std::string& mainFolder()
{
    static auto* folder = new std::string(Bundle::defaultMainFolder(Bundle::libraryFile()));
    return *folder;
}
}  // namespace

std::string Bundle::libraryFile()
{
    Dl_info info{};
    // Looks up this library's own function, giving the path of the object it was loaded from; an
    // empty string when the lookup fails.
    if (::dladdr(reinterpret_cast<void*>(&Bundle::libraryFile), &info) && info.dli_fname) return info.dli_fname;
    return {};
}

std::optional<std::string> Bundle::installedDataFolder(const std::string& libraryFile)
{
#ifdef LUMIVEX_DATA_FROM_LIBDIR
    // The installed layout: <prefix>/<libdir>/libLumivex.so beside <prefix>/<datadir>/lumivex.
    size_t slash = libraryFile.rfind('/');
    if (slash != std::string::npos) {
        std::error_code error;
        std::filesystem::path data = std::filesystem::path(libraryFile.substr(0, slash)) / LUMIVEX_DATA_FROM_LIBDIR;
        // The error_code overload makes an unreadable path count as missing instead of throwing;
        // lexically_normal collapses the ".." steps the relative part may contain.
        if (std::filesystem::is_directory(data, error)) return data.lexically_normal().string();
    }
#else
    (void)libraryFile;
#endif
    return std::nullopt;
}

std::string Bundle::defaultMainFolder(const std::string& libraryFile)
{
    return installedDataFolder(libraryFile).value_or(".");
}

Bundle Bundle::main()
{
    std::lock_guard<std::mutex> lock(bundleMutex);
    return Bundle(mainFolder());
}

void Bundle::setMainFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(bundleMutex);
    mainFolder() = folder;
}

namespace {
std::map<std::string, std::string>& bundleIdentifiers()
{
    // Shares bundleMutex with the main folder; callers lock it before using the map.
    static std::map<std::string, std::string> identifiers;
    return identifiers;
}
}  // namespace

std::optional<Bundle> Bundle::withIdentifier(const std::string& identifier)
{
    std::lock_guard<std::mutex> lock(bundleMutex);
    auto found = bundleIdentifiers().find(identifier);
    if (found == bundleIdentifiers().end()) return std::nullopt;
    return Bundle(found->second);
}

void Bundle::registerIdentifier(const std::string& identifier, const std::string& folder)
{
    std::lock_guard<std::mutex> lock(bundleMutex);
    // Registering an identifier again replaces its folder.
    bundleIdentifiers()[identifier] = folder;
}

std::optional<std::string> Bundle::path(const std::string& name, const std::string& type) const
{
    // Either part containing "/", ".." anywhere (so "a..b" too) or a NUL byte is refused.
    for (const std::string* part : {&name, &type}) {
        if (part->find('/') != std::string::npos || part->find("..") != std::string::npos ||
            part->find('\0') != std::string::npos)
            return std::nullopt;
    }
    if (name.empty()) return std::nullopt;
    // Example: name "Info", type "json" gives <folder>/Info.json; an empty type uses the name
    // alone.
    std::filesystem::path file = std::filesystem::path(folder_) / (type.empty() ? name : name + "." + type);
    std::error_code error;
    // A directory or missing file gives none, as does an error reading its status.
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    return file.string();
}

std::optional<std::vector<uint8_t>> Bundle::contents(const std::string& name, const std::string& type) const
{
    std::optional<std::string> file = path(name, type);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads the whole file into memory in one pass.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {
// Levels of arrays and objects in `value`, the outermost being 1.
unsigned jsonLevels(const Json::Value& value)
{
    // Example: a scalar gives 0, an empty array 1, {"a":[1]} gives 2.
    if (!value.isArray() && !value.isObject()) return 0;
    unsigned deepest = 0;
    for (const Json::Value& member : value) deepest = std::max(deepest, jsonLevels(member));
    return deepest + 1;
}
}  // namespace

std::optional<std::string> Bundle::informationText(const std::string& key) const
{
    std::optional<std::vector<uint8_t>> bytes = contents("Info", "json");
    if (!bytes) return std::nullopt;
    Json::CharReaderBuilder builder;
    // The host's file: nested no deeper than the library's bound on JSON from
    // outside (Quelix::JsonUtil::kMaxNestingDepth, 64 levels, the outermost being
    // 1); a deeper one reads as no file. JsonCpp counts the value inside the
    // deepest array or object as a level too, but not an empty one: its limit
    // keeps the recursion bounded, the count below is exact.
    builder["stackLimit"] = 65;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const char* begin = reinterpret_cast<const char*>(bytes->data());
    try {
        // Only a top-level object counts; the parser can throw when the stack limit is passed,
        // which is caught below as no file.
        if (!reader->parse(begin, begin + bytes->size(), &root, &errors) || !root.isObject()) return std::nullopt;
    } catch (const Json::Exception&) {
        return std::nullopt;
    }
    if (jsonLevels(root) > 64) return std::nullopt;
    // Looks the key up by its byte range, so a key containing a NUL byte is matched in full.
    const Json::Value* value = root.find(key.data(), key.data() + key.size());
    if (!value || !value->isString()) return std::nullopt;
    return value->asString();
}

}  // namespace Platform
